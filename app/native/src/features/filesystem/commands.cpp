/*
 * Turns the page's analysis and undelete requests from JSON into typed structs, starts the work
 * through the bodies behind the commands, and raises the cancel flag of a run. The start commands
 * pass their request to an inner function and reduce a failure to the record the page receives; a
 * success hands its string straight through. Cancelling meets the running jobs only in the flag
 * map of the application state, so it finds a job by its id and returns without waiting for the
 * run to end.
 */
#include "features/filesystem/commands.hpp"

#include "features/filesystem/undelete.hpp"

namespace oskavel_desktop::filesystem {

namespace json = oskavel_core::base::json;

json::Result<StartFilesystemAnalysisRequest> StartFilesystemAnalysisRequest::read(const json::Value& value) {
    StartFilesystemAnalysisRequest request;
    static constexpr json::Record kRecord{.name = "struct StartFilesystemAnalysisRequest",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Ignore,
                                          .optional_trailing_values = true};
    auto read = json::read_record(
        value, kRecord,
        {json::field("source", request.source, sources::RecoverySourceRef::read),
         json::field("workspacePath", request.workspace_path),
         json::defaulted_field("acknowledgeSystemVolumeRisk", request.acknowledge_system_volume_risk),
         json::defaulted_field("thorough", request.thorough)});
    // The fields are written straight into `request`, so a refused record may have filled some of
    // them. The half-read request is dropped here and only the error leaves.
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

json::Result<StartFilesystemUndeleteRequest> StartFilesystemUndeleteRequest::read(const json::Value& value) {
    StartFilesystemUndeleteRequest request;
    static constexpr json::Record kRecord{.name = "struct StartFilesystemUndeleteRequest",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Ignore,
                                          .optional_trailing_values = true};
    auto read = json::read_record(
        value, kRecord,
        {json::field("analysisJobId", request.analysis_job_id), json::field("candidateId", request.candidate_id),
         json::field("destinationPath", request.destination_path), json::field("workspacePath", request.workspace_path),
         json::defaulted_field("acknowledgeSystemVolumeRisk", request.acknowledge_system_volume_risk)});
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

errors::Result<std::string> start_filesystem_undelete_inner(const host::AppHandle& app,
                                                            const volumes::tools::Host& host,
                                                            const state::AppState& state,
                                                            const StartFilesystemUndeleteRequest& request) {
    return start_undelete(app, state, host, request);
}

std::expected<std::string, errors::FrontendError> start_filesystem_analysis(const host::AppHandle& app,
                                                                            const volumes::tools::Host& host,
                                                                            const state::AppState& state,
                                                                            const StartFilesystemAnalysisRequest& request) {
    auto started = start_filesystem_analysis_inner(app, host, state, request);
    if (!started) return std::unexpected(started.error().record());
    return std::move(*started);
}

std::expected<std::string, errors::FrontendError> start_filesystem_undelete(const host::AppHandle& app,
                                                                            const volumes::tools::Host& host,
                                                                            const state::AppState& state,
                                                                            const StartFilesystemUndeleteRequest& request) {
    auto started = start_filesystem_undelete_inner(app, host, state, request);
    if (!started) return std::unexpected(started.error().record());
    return std::move(*started);
}

errors::Result<bool> cancel_filesystem_operation(const state::AppState& state, const std::string& job_id) {
    // The guard lives until the return, so the entry stays in the map between its lookup and the
    // store below.
    auto flags = state.cancel_flags->lock();
    if (!flags) return errors::refuse(errors::Code::Io, kRecoveryStateUnavailable);
    auto found = (*flags)->find(job_id);
    // The bare id wins: while an analysis holds "x", a cancel of "x" reaches that analysis and not
    // an undelete registered as "filesystem-recovery:x".
    if (found == (*flags)->end()) found = (*flags)->find(std::string(kUndeleteCancelPrefix) + job_id);
    // An id nobody holds is no error. An analysis releases its flag just before its final event,
    // so a cancel that arrives too late ends here with false.
    if (found == (*flags)->end()) return false;
    // This only asks: an analysis looks at the flag on each turn of its polling loop and between
    // its two TestDisk runs.
    found->second->store(true);
    return true;
}

}  // namespace oskavel_desktop::filesystem
