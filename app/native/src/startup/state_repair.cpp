/*
 * Turns a catalog path into a complete application state, or into the first failure met. The
 * repairs work on the bare catalog, one after another, before a mutex wraps it and the state
 * shares it. An error at any step returns at once, and nothing here undoes the steps before it.
 * Unfinished deletions are only listed during the repairs; they are handed on last, when every
 * field set here is in place.
 */
#include "startup/state_repair.hpp"

#include <utility>

#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/imaging/imaging.hpp"

namespace oskavel_desktop::state_repair {

namespace paths = oskavel_core::base::paths;
namespace clock = oskavel_core::base::clock;
namespace random = oskavel_core::base::random;

namespace {

// The jobs directory sits beside the catalog: "/data/c.sqlite3" gives "/data/recovery-jobs". A
// path without a parent falls back to the current directory.
std::string jobs_dir_for(const std::string& catalog_path) {
    const auto parent = paths::parent(catalog_path);
    if (!parent) return paths::join(".", "recovery-jobs");
    return paths::join(*parent, "recovery-jobs");
}

std::unexpected<OpenFailure> catalog_failure(const catalog::CatalogError& error) {
    return std::unexpected(OpenFailure{OpenFailure::Kind::Catalog, error.to_string()});
}

}  // namespace

std::expected<state::AppState, OpenFailure> open_state(const std::string& catalog_path) {
    // May live on the stack: the other overload draws from it during the call and keeps no
    // reference, while the clock is shared with the catalog.
    random::SystemRandom random;
    return open_state(catalog_path, std::make_shared<clock::SystemClock>(), random);
}

std::expected<state::AppState, OpenFailure> open_state(const std::string& catalog_path,
                                                       std::shared_ptr<const clock::Clock> clock,
                                                       random::RandomSource& random) {
    std::string jobs_dir = jobs_dir_for(catalog_path);

    auto opened = catalog::Catalog::open(catalog_path, clock);
    if (!opened) return catalog_failure(opened.error());
    // An alias into `opened`, valid for use only until the catalog is moved into the mutex below.
    catalog::Catalog& store = *opened;
    if (auto shown = store.show_jobs_with_unremoved_images(); !shown) return catalog_failure(shown.error());
    if (auto marked = store.mark_interrupted_jobs(); !marked) return catalog_failure(marked.error());
    if (auto reconciled = imaging::reconcile_interrupted_acquisitions(store); !reconciled) {
        return catalog_failure(reconciled.error());
    }
    const std::uint64_t cutoff = catalog::startup_prune_cutoff_ms(clock->now_unix_ms());
    if (auto pruned = store.prune_finished_jobs(cutoff, catalog::kStartupKeepCount); !pruned) {
        return catalog_failure(pruned.error());
    }
    // Deletions the last run did not finish go on once the state is built.
    auto unfinished = store.jobs_being_deleted();
    if (!unfinished) return catalog_failure(unfinished.error());

    state::AppState state;
    state.catalog = std::make_shared<state::sync::Mutex<catalog::Catalog>>(std::move(store));
    state.cancel_flags = std::make_shared<state::sync::Mutex<state::CancelFlagMap>>();
    state.filesystem_analyses = std::make_shared<state::sync::Mutex<state::FilesystemAnalysisMap>>();
    state.live_sources = std::make_shared<state::sync::Mutex<state::LiveSourceMap>>();
    state.jobs_dir = std::make_shared<const std::string>(std::move(jobs_dir));
    // Starts at 1 again in each run, so the number alone does not tell runs apart.
    state.job_sequence = std::make_shared<std::atomic<std::uint64_t>>(1);

    auto secret = std::make_shared<state::SourceTokenSecret>();
    // Filled before any deletion is resumed, so a failed draw returns with none started.
    if (auto drawn = random.fill(*secret); !drawn) {
        return std::unexpected(OpenFailure{OpenFailure::Kind::TokenSecret,
                                           "initialize the source-selection token secret: " + drawn.error().message});
    }
    state.source_token_secret = std::move(secret);
    if (!unfinished->empty()) state::finish_deletions(state, std::move(*unfinished));
    return state;
}

}  // namespace oskavel_desktop::state_repair
