#include "domain/state.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/imaging/imaging.hpp"

namespace oskavel_desktop::state {

namespace paths = oskavel_core::base::paths;
namespace clock = oskavel_core::base::clock;
namespace random = oskavel_core::base::random;

namespace {

std::string jobs_dir_for(const std::string& catalog_path) {
    const auto parent = paths::parent(catalog_path);
    if (!parent) return paths::join(".", "recovery-jobs");
    return paths::join(*parent, "recovery-jobs");
}

std::unexpected<OpenFailure> catalog_failure(const catalog::CatalogError& error) {
    return std::unexpected(OpenFailure{OpenFailure::Kind::Catalog, error.to_string()});
}

}  // namespace

std::expected<AppState, OpenFailure> AppState::open(const std::string& catalog_path) {
    random::SystemRandom random;
    return open(catalog_path, std::make_shared<clock::SystemClock>(), random);
}

std::expected<AppState, OpenFailure> AppState::open(const std::string& catalog_path,
                                                    std::shared_ptr<const clock::Clock> clock,
                                                    random::RandomSource& random) {
    std::string jobs_dir = jobs_dir_for(catalog_path);

    auto opened = catalog::Catalog::open(catalog_path, clock);
    if (!opened) return catalog_failure(opened.error());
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

    AppState state;
    state.catalog = std::make_shared<sync::Mutex<catalog::Catalog>>(std::move(store));
    state.cancel_flags = std::make_shared<sync::Mutex<CancelFlagMap>>();
    state.filesystem_analyses = std::make_shared<sync::Mutex<FilesystemAnalysisMap>>();
    state.live_sources = std::make_shared<sync::Mutex<LiveSourceMap>>();
    state.jobs_dir = std::make_shared<const std::string>(std::move(jobs_dir));
    state.job_sequence = std::make_shared<std::atomic<std::uint64_t>>(1);

    auto secret = std::make_shared<SourceTokenSecret>();
    if (auto drawn = random.fill(*secret); !drawn) {
        return std::unexpected(OpenFailure{OpenFailure::Kind::TokenSecret,
                                           "initialize the source-selection token secret: " + drawn.error().message});
    }
    state.source_token_secret = std::move(secret);
    if (!unfinished->empty()) finish_deletions(state, std::move(*unfinished));
    return state;
}

void finish_deletions(const AppState& state, std::vector<std::string> job_ids) {
    auto work = [catalog = state.catalog, job_ids = std::move(job_ids)] {
        for (const std::string& job_id : job_ids) catalog::finish_job_deletion(*catalog, job_id);
    };
    try {
        std::thread(work).detach();
    } catch (const std::system_error&) {
        work();
    }
}

}  // namespace oskavel_desktop::state
