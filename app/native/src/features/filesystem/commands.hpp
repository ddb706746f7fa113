// Filesystem analysis and undelete: the three commands the page calls, their requests, and the
// parts they are built from (fingerprint, report, workspace, record, stored analyses).
#pragma once

#include <expected>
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

namespace oskavel_desktop::filesystem {

struct StartFilesystemAnalysisRequest {
    sources::RecoverySourceRef source;
    // Needed for a live source and refused for a disk image, whose analysis is kept under the
    // application's own jobs directory.
    std::optional<std::string> workspace_path;
    // Matters only for a live source marked as the system disk or system volume, whose start is
    // refused without it. A disk image's start never looks at it.
    bool acknowledge_system_volume_risk = false;
    // Picks the second TestDisk run: true plans a Search, false an Analyze. The partition listing
    // runs first in both cases.
    bool thorough = true;
    static oskavel_core::base::json::Result<StartFilesystemAnalysisRequest> read(
        const oskavel_core::base::json::Value& value);
    bool operator==(const StartFilesystemAnalysisRequest&) const = default;
};

// Carries no source of its own, only the ids of an analysis and of a candidate, so the disk or
// image has to come from what that analysis stored.
struct StartFilesystemUndeleteRequest {
    std::string analysis_job_id;
    std::string candidate_id;
    std::string destination_path;
    std::optional<std::string> workspace_path;
    bool acknowledge_system_volume_risk = false;
    static oskavel_core::base::json::Result<StartFilesystemUndeleteRequest> read(
        const oskavel_core::base::json::Value& value);
    bool operator==(const StartFilesystemUndeleteRequest&) const = default;
};

// Told when the map of cancel flags cannot be locked, and handed to the refusal text when an
// analysis cannot register its flag.
inline constexpr std::string_view kRecoveryStateUnavailable = "Filesystem recovery state is unavailable";
// Keeps two kinds of flag apart in one map. An analysis registers under its bare job id, so for
// job "x" the keys "x" and "filesystem-recovery:x" can stand side by side.
inline constexpr std::string_view kUndeleteCancelPrefix = "filesystem-recovery:";

// The body behind the undelete command (the analysis's is with its job).
errors::Result<std::string> start_filesystem_undelete_inner(const host::AppHandle& app,
                                                            const volumes::tools::Host& host,
                                                            const state::AppState& state,
                                                            const StartFilesystemUndeleteRequest& request);

// The string is the job id. It comes back as soon as the worker has started, so an error here
// means that no analysis is running; how a started one ends is told by its "filesystem-complete"
// event.
std::expected<std::string, errors::FrontendError> start_filesystem_analysis(const host::AppHandle& app,
                                                                            const volumes::tools::Host& host,
                                                                            const state::AppState& state,
                                                                            const StartFilesystemAnalysisRequest& request);
std::expected<std::string, errors::FrontendError> start_filesystem_undelete(const host::AppHandle& app,
                                                                            const volumes::tools::Host& host,
                                                                            const state::AppState& state,
                                                                            const StartFilesystemUndeleteRequest& request);
// Raises the flag under exactly `job_id`, else under "filesystem-recovery:" + `job_id`.
errors::Result<bool> cancel_filesystem_operation(const state::AppState& state, const std::string& job_id);

}  // namespace oskavel_desktop::filesystem
