/*
 * Runs job deletions away from the caller, through a closure that owns its catalog handle and
 * identifiers.
 */
#include "domain/state.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "domain/catalog/catalog.hpp"

namespace oskavel_desktop::state {

void finish_deletions(const AppState& state, std::vector<std::string> job_ids) {
    auto work = [catalog = state.catalog, job_ids = std::move(job_ids)] {
        for (const std::string& job_id : job_ids) catalog::finish_job_deletion(*catalog, job_id);
    };
    try {
        // Passed as a copy, so `work` is still whole for the fallback below.
        std::thread(work).detach();
    } catch (const std::system_error&) {
        work();
    }
}

}  // namespace oskavel_desktop::state
