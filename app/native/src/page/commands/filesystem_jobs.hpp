// The filesystem analysis and undelete commands the page calls: each starts its job, or raises the
// job's cancel flag. A start answers with the job identifier or its refusal, which the page
// receives as its error record; it may wait on the source's disk and the disk tools, so it runs on
// a worker, never on the window's thread. A start's `broker_launcher` starts the broker for a
// source this process cannot read: unset, the system's administrator prompt.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "admin_prompt/pkexec.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "features/filesystem/requests.hpp"

namespace oskavel_desktop::commands::filesystem_jobs {

errors::Result<std::string> start_filesystem_analysis(
    const host::AppHandle& app, const volumes::tools::Host& host, const state::AppState& state,
    const filesystem::StartFilesystemAnalysisRequest& request,
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher = {});
errors::Result<std::string> start_filesystem_undelete(
    const host::AppHandle& app, const volumes::tools::Host& host, const state::AppState& state,
    const filesystem::StartFilesystemUndeleteRequest& request,
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher = {});
// Raises the flag under exactly `job_id`, else under "filesystem-recovery:" + `job_id`.
errors::Result<bool> cancel_filesystem_operation(const state::AppState& state, const std::string& job_id);

}  // namespace oskavel_desktop::commands::filesystem_jobs
