// Imaging first, through the privileged broker: where this process cannot read the source, the
// broker images it into the workspace after administrator approval, and this process only reads
// back and checks what it wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "domain/destinations.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/tools.hpp"
#include "features/scanning/deep_scan.hpp"
#include "found_files/models.hpp"
#include "imaging/map.hpp"
#include "records/artifacts.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::scanning::broker_imaging {

// The broker's imaging request for `source` into the workspace; its artifact identity and source
// fingerprint are those of the job's binding (empty until the binding exists).
protocol::BrokerOperation acquire_image_operation(const std::string& job_id,
                                                              const sources::ResolvedLiveSource& source,
                                                              protocol::PrivilegedSourceIdentity identity,
                                                              const destinations::RecoveryDestinationIdentity& workspace,
                                                              std::uint64_t capacity, bool resume,
                                                              bool system_volume_acknowledged,
                                                              bool acknowledge_unknown_encryption);

// The first "scan-progress" of broker imaging, sent before the administrator is asked.
oskavel_core::found_files::models::ScanProgress approval_wait_progress(std::uint64_t capacity);

// The broker's imaging result checked against the files in the workspace: the expected artifact
// paths (compared by component), the workspace still the chosen directory, the image's identity,
// and the checkpoint's binding and accounting. Returns the checkpoint's counters.
std::expected<oskavel_core::imaging::AcquisitionProgress, errors::Failure> verify_broker_acquisition(
    const volumes::tools::Host& inventory, const std::string& job_id,
    const destinations::RecoveryDestinationIdentity& workspace, std::uint64_t capacity,
    const artifacts::BrokerAcquisitionResult& result);

// Runs the setup's broker request (taken out of the setup) and records its result in the catalog.
// A complete image becomes what the setup carves; a cancelled one gives the incomplete-image
// report. The control directory goes only while it is provably the one created; a run that ended
// in an error leaves its acquisition paused for a resume, or released when it imaged nothing.
deep_scan::SourceImaging image_through_broker(const host::AppHandle& app, const volumes::tools::Host& inventory,
                                              const std::string& job_id, deep_scan::DeepScanSetup& setup,
                                              const std::atomic<bool>& cancel, deep_scan::CatalogMutex& catalog);

}  // namespace oskavel_desktop::scanning::broker_imaging
