// Filesystem analysis and undelete of a live source this process cannot read: the privileged broker
// runs TestDisk after administrator approval. The application checks what it can before asking
// (support, the system warning, the workspace and destination off the source disk), describes
// the job to the broker, follows the run on a worker thread of its own, believes the broker's
// answer only when it names the very disk that was asked for, and ends with the same events as its
// own runs. The broker writes the analysis record and the recovered files itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/filesystem/live_access.hpp"
#include "domain/filesystem/report.hpp"
#include "domain/host.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "engines/testdisk/records.hpp"
#include "features/filesystem/job.hpp"
#include "features/filesystem/undelete.hpp"
#include "records/artifacts.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::catalog {
struct JobSummary;
}

namespace oskavel_desktop::filesystem {

struct StartFilesystemAnalysisRequest;
struct StartFilesystemUndeleteRequest;

inline constexpr std::string_view kWrongBrokerAnalysisResult = "The privileged broker returned the wrong analysis result";
inline constexpr std::string_view kWrongBrokerUndeleteResult = "The privileged broker returned the wrong undelete result";
inline constexpr std::string_view kInvalidBrokerDiskIdentity =
    "The privileged broker returned an invalid physical-disk identity";
inline constexpr std::string_view kInvalidBrokerDevicePath = "The privileged broker returned an invalid physical-device path";
inline constexpr std::string_view kDestinationOnSourceDisk =
    "Choose a recovery destination on another physical drive from the source";

// The analysis of `live`, whose raw device this process cannot open, up to its worker's start.
errors::Result<std::string> start_privileged_filesystem_analysis(const host::AppHandle& app,
                                                                 const volumes::tools::Host& host,
                                                                 const state::AppState& state,
                                                                 const StartFilesystemAnalysisRequest& request,
                                                                 const LiveAnalysisSource& live,
                                                                 const AnalysisSeams& seams = {});

// The undelete of a live analysis whose source this process cannot open, after the live checks of
// the undelete's start. Creates no directory and leaves the candidate to the broker.
errors::Result<std::string> start_privileged_filesystem_undelete(
    const host::AppHandle& app, const volumes::tools::Host& host, const state::AppState& state,
    const StartFilesystemUndeleteRequest& request, const catalog::JobSummary& job,
    const StoredFilesystemAnalysis& analysis, const sources::ResolvedLiveSource& source, const std::string& workspace,
    const UndeleteSeam& seam = {});

// How a broker run ended: its result file, or why there is none.
using BrokerEnded = errors::Result<artifacts::BrokerResultEnvelope>;

// The disk the analysis request named; the broker's fingerprint must name the same.
struct BrokerAnalysisSubject {
    PrivilegedSourceKind source_kind = PrivilegedSourceKind::LogicalVolume;
    std::string source_id;
    std::string backing_device_id;
    std::string media_identity;
};

struct BrokerAnalysis {
    oskavel_core::engines::testdisk::TestDiskRunResult run;
    StoredFilesystemAnalysis analysis;  // the fingerprint bound to the subject
};

// The broker's analysis when it answers the request, else the error the job ends with.
std::expected<BrokerAnalysis, errors::FrontendError> read_broker_analysis(const BrokerEnded& ended,
                                                                          const BrokerAnalysisSubject& subject);
// The broker's undelete result when it is one, else the error the undelete ends with.
std::expected<artifacts::BrokerTestDiskUndeleteResult, errors::FrontendError> read_broker_undelete(
    const BrokerEnded& ended);

// The final event of a brokered undelete: `recorded` tells whether the workspace was saved as the
// analysis's after a result came; `destination` is the canonical destination the user chose.
FilesystemRecoveryCompleteEvent broker_undelete_completion(
    std::string job_id, std::string analysis_job_id, const std::string& destination,
    const std::expected<artifacts::BrokerTestDiskUndeleteResult, errors::FrontendError>& outcome,
    const errors::Result<void>& recorded);

}  // namespace oskavel_desktop::filesystem
