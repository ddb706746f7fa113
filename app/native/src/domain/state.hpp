// The application-wide state: the recovery catalog, the registries of running work, the cache of
// live sources the page was shown, and three values fixed at start-up. Built once by start-up
// (startup/state_repair.hpp); every command gets it, and every worker and job thread a copy. A
// copy shares the handles (it never copies what they point to), so all copies see one catalog,
// one set of maps, one counter and one key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.hpp"

namespace oskavel_desktop::catalog {
class Catalog;
}
namespace oskavel_desktop::sources {
class ResolvedLiveSource;
}
namespace oskavel_desktop::filesystem {
class StoredFilesystemAnalysis;
}

namespace oskavel_desktop::state {

namespace sync = oskavel_core::base::sync;

// Raised by a cancel command, read by its owner between steps with relaxed loads.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Keyed by the job identifier (scans, resumed scans, filesystem analyses), "recovery:" + the
// scan's identifier (recoveries) or "filesystem-recovery:" + the undelete's identifier.
using CancelFlagMap = std::map<std::string, CancelFlag>;
// Entries are immutable and shared, so a command copies a pointer, not a whole device record,
// while it holds the lock.
using LiveSourceMap = std::map<std::string, std::shared_ptr<const sources::ResolvedLiveSource>>;
using FilesystemAnalysisMap = std::map<std::string, std::shared_ptr<const filesystem::StoredFilesystemAnalysis>>;
using SourceTokenSecret = std::array<std::uint8_t, 32>;

// The texts users of a poisoned lock report.
inline constexpr std::string_view catalog_unavailable = "Recovery catalog is unavailable";
inline constexpr std::string_view scan_state_unavailable = "Scan state is unavailable";
inline constexpr std::string_view recovery_state_unavailable = "Recovery state is unavailable";
inline constexpr std::string_view source_cache_unavailable = "The selected source cache is unavailable";
// The refusal of a scan or filesystem analysis that would start once the window has closed.
inline constexpr std::string_view application_closing = "The application is closing";

struct AppState {
    std::shared_ptr<sync::Mutex<catalog::Catalog>> catalog;
    std::shared_ptr<sync::Mutex<CancelFlagMap>> cancel_flags;
    // Raised once when the window closes, written and read under the cancel flags' lock: from then
    // on no scan, filesystem analysis or undelete registers a flag, so none can start and take a
    // source offline while the process ends.
    std::shared_ptr<std::atomic<bool>> scans_closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<sync::Mutex<FilesystemAnalysisMap>> filesystem_analyses;
    std::shared_ptr<sync::Mutex<LiveSourceMap>> live_sources;
    // "recovery-jobs" beside the catalog file; created on demand by the work that needs it.
    std::shared_ptr<const std::string> jobs_dir;
    // Starts at 1; each new job identifier takes the next value.
    std::shared_ptr<std::atomic<std::uint64_t>> job_sequence;
    // The per-run key of the selection tokens: drawn at start-up, never stored or shown.
    std::shared_ptr<const SourceTokenSecret> source_token_secret;
};

// Finishes deleting jobs that were hidden for deletion (catalog::finish_job_deletion) on a thread of
// its own, which nothing waits for: the process may end before it does, and the next start goes on.
// Where no thread can be had, it runs here.
void finish_deletions(const AppState& state, std::vector<std::string> job_ids);

}  // namespace oskavel_desktop::state
