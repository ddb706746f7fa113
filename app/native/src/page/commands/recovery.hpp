// recover_selected: copies the chosen results of one scan into a destination and replies only when
// the copy has ended, with the run's report. The set-up (checks, the recovery's cancel flag, the
// rebuilt queue, the job marked recovering) runs on a task thread; only the copy loop goes to the
// pool of blocking workers. A second recovery of the same scan is refused while one runs.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/jobs.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "features/copy_out/copy_loop.hpp"
#include "features/copy_out/recovery_selection.hpp"
#include "page/runtime.hpp"

namespace oskavel_desktop::commands::recovery {

using copy_out::copy_loop::RecoveryRunReport;

// The "request": {"jobId", "selection", "destinationPath"} (other keys ignored), or an array of
// exactly those three values.
struct RecoverRequest {
    std::string job_id;
    copy_out::recovery_selection::RecoverSelection selection;
    std::string destination_path;  // used exactly as sent

    static oskavel_core::base::json::Result<RecoverRequest> read(const oskavel_core::base::json::Value& value);
};

// What the set-up leaves: the recovery's flag registration, and either the report of a run with
// nothing to copy or the copy loop's inputs.
struct PreparedRecovery {
    jobs::CancelRegistration registration;
    std::variant<RecoveryRunReport, copy_out::copy_loop::CopyLoopInputs> next;
};

std::expected<PreparedRecovery, errors::Failure> prepare_recovery(const host::AppHandle& app,
                                                                  const volumes::tools::Host& inventory,
                                                                  const state::AppState& state,
                                                                  const RecoverRequest& request);

// After the copy loop: releases the flag, records the job's final status, and gives the reply.
std::expected<RecoveryRunReport, errors::Failure> finish_recovery(
    const state::AppState& state, const std::string& job_id, jobs::CancelRegistration registration,
    runtime::WorkResult<std::expected<RecoveryRunReport, errors::Failure>> outcome);

// The whole command: the set-up on the calling (task) thread, the copy loop on the runtime's pool,
// then `done` with the reply, from a task thread.
void recover_selected(runtime::Runtime& runtime, host::AppHandle app, volumes::tools::Host inventory,
                      state::AppState state, RecoverRequest request,
                      std::move_only_function<void(std::expected<RecoveryRunReport, errors::Failure>)> done);

}  // namespace oskavel_desktop::commands::recovery
