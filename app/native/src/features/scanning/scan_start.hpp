// The start of a scan: checks the request, proves that the source is still the one the user
// selected, plans the work, creates the job, registers its cancel flag, starts the job's scan
// thread and answers at once with the job identifier. Progress and the end of the scan reach the
// page as events from the thread. Proving the source runs the disk tools and may wait on the disk.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "admin_prompt/pkexec.hpp"
#include "base/json.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::scanning::scan_start {

// The "request". Strict: a key it does not define is refused. Also read as an array of four to six
// values in field order (the two flags may be left off the end).
struct StartScanRequest {
    sources::RecoverySourceRef source;
    std::string scan_kind;  // exactly "quick" or "deep"
    std::optional<std::string> output_path;
    std::optional<std::string> image_workspace_path;
    bool acknowledge_system_volume_risk = false;
    bool acknowledge_unknown_encryption_whole_media_carve = false;

    static oskavel_core::base::json::Result<StartScanRequest> read(const oskavel_core::base::json::Value& value);
};

// The job identifier of the started scan, or the refusal. A refusal after the job row exists
// leaves the job failed with the refusal as its message. `broker_launcher` starts the broker for a
// source this process cannot read: unset, the system's administrator prompt.
std::expected<std::string, errors::Failure> start_scan_inner(
    const host::AppHandle& app, const volumes::tools::Host& inventory, StartScanRequest request,
    const state::AppState& state, std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher = {});

}  // namespace oskavel_desktop::scanning::scan_start
