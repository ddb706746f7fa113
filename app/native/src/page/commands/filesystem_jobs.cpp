/*
 * Passes the page's analysis and undelete commands on to the filesystem feature and cancels either
 * kind of job by its id. The two starts only pack the broker launcher and forward the rest, so
 * their checks and refusals come from the inner functions. Cancelling works through the flag map
 * in the shared state, under its lock.
 */
#include "page/commands/filesystem_jobs.hpp"

#include "features/filesystem/job.hpp"
#include "features/filesystem/undelete.hpp"

namespace oskavel_desktop::commands::filesystem_jobs {

// The launcher is taken by value and moved into the seams, so an unset one travels on as null.
errors::Result<std::string> start_filesystem_analysis(const host::AppHandle& app, const volumes::tools::Host& host,
                                                      const state::AppState& state,
                                                      const filesystem::StartFilesystemAnalysisRequest& request,
                                                      std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher) {
    return filesystem::start_filesystem_analysis_inner(
        app, host, state, request, filesystem::AnalysisSeams{.broker_launcher = std::move(broker_launcher)});
}

errors::Result<std::string> start_filesystem_undelete(const host::AppHandle& app, const volumes::tools::Host& host,
                                                      const state::AppState& state,
                                                      const filesystem::StartFilesystemUndeleteRequest& request,
                                                      std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher) {
    return filesystem::start_filesystem_undelete_inner(
        app, host, state, request, filesystem::UndeleteSeam{.broker_launcher = std::move(broker_launcher)});
}

// True means that a flag was raised, not that the job has stopped, since nothing here waits for
// it. An id with no entry under either key gives false rather than an error. Repeating the call
// while the entry remains is harmless and gives true again.
errors::Result<bool> cancel_filesystem_operation(const state::AppState& state, const std::string& job_id) {
    auto flags = state.cancel_flags->lock();
    if (!flags) return errors::refuse(errors::Code::Io, filesystem::kRecoveryStateUnavailable);
    auto found = (*flags)->find(job_id);
    if (found == (*flags)->end()) found = (*flags)->find(std::string(filesystem::kUndeleteCancelPrefix) + job_id);
    if (found == (*flags)->end()) return false;
    found->second->store(true);
    return true;
}

}  // namespace oskavel_desktop::commands::filesystem_jobs
