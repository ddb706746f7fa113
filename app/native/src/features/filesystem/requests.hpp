// Filesystem analysis and undelete: the requests the page sends to start them, and the parts the
// jobs are built from (fingerprint, report, workspace, record, stored analyses).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "domain/errors.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/filesystem/fingerprint.hpp"
#include "domain/filesystem/live_access.hpp"
#include "domain/filesystem/record.hpp"
#include "domain/filesystem/report.hpp"
#include "domain/filesystem/workspace.hpp"
#include "domain/host.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "features/filesystem/job.hpp"
#include "features/filesystem/undelete.hpp"

namespace oskavel_desktop::filesystem {

// The page's keys are camelCase, such as workspacePath, and are mapped to these members in read;
// renaming a member does not change what the page must send.
struct StartFilesystemAnalysisRequest {
    sources::RecoverySourceRef source;
    std::optional<std::string> workspace_path;
    // Off by default, so that a request without the key never counts as consent.
    bool acknowledge_system_volume_risk = false;
    // On by default: the page has to send false to get the shorter analysis.
    bool thorough = true;
    static oskavel_core::base::json::Result<StartFilesystemAnalysisRequest> read(
        const oskavel_core::base::json::Value& value);
    bool operator==(const StartFilesystemAnalysisRequest&) const = default;
};

// Names an earlier analysis instead of a source; the source is taken from that analysis and its
// catalog entry.
struct StartFilesystemUndeleteRequest {
    std::string analysis_job_id;
    std::string candidate_id;
    // Has to be an absolute path to an existing directory that is not itself a link. Recovered
    // files go into a new folder inside it.
    std::string destination_path;
    // Read for live devices only, where it replaces the saved workspace of the analysis. An
    // undelete from a disk image does not look at it.
    std::optional<std::string> workspace_path;
    // Needed only when the live source calls for it; without it such a start is refused.
    bool acknowledge_system_volume_risk = false;
    static oskavel_core::base::json::Result<StartFilesystemUndeleteRequest> read(
        const oskavel_core::base::json::Value& value);
    bool operator==(const StartFilesystemUndeleteRequest&) const = default;
};

// The fallback text used when the cancel flag of a new undelete cannot be registered.
inline constexpr std::string_view kRecoveryStateUnavailable = "Filesystem recovery state is unavailable";
inline constexpr std::string_view kUndeleteCancelPrefix = "filesystem-recovery:";

// The body behind the undelete command (the analysis's is with its job).
errors::Result<std::string> start_filesystem_undelete_inner(const host::AppHandle& app,
                                                            const volumes::tools::Host& host,
                                                            const state::AppState& state,
                                                            const StartFilesystemUndeleteRequest& request,
                                                            const UndeleteSeam& seam = {});

}  // namespace oskavel_desktop::filesystem
