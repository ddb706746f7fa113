// The file work of a recovery: claims the job's pending results in batches, copies each into the
// verified destination, writes the outcomes back and reports progress, until nothing is pending,
// the user cancels or a check fails. Runs alone on one worker thread; the catalog is locked only
// around each claim, write-back and release, never during a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/live_sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "found_files/recover.hpp"

namespace oskavel_desktop::copy_out::copy_loop {

inline constexpr std::uint64_t kClaimBatch = 128;
inline constexpr std::chrono::milliseconds kFullCheckInterval{2000};
inline constexpr std::chrono::milliseconds kEventInterval{100};

// The reply of recover_selected.
struct RecoveryRunReport {
    std::string job_id;
    std::string destination_path;
    std::uint64_t recovered_count = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t skipped_count = 0;  // nothing records a skipped result
    std::uint64_t total_bytes = 0;
    bool cancelled = false;
    std::uint64_t duration_ms = 0;
    // Why copies failed: the first failed copy's text and how many failed copies had that text,
    // so that the page can say why, not only how many ("firstFailure": {"message", "count"}).
    std::optional<std::string> first_failure{};
    std::uint64_t first_failure_count = 0;

    std::string to_json() const;
    bool operator==(const RecoveryRunReport&) const = default;
};

// Copies one claimed file through the session, reading the cancel flag and writing no more than
// the byte limit.
using CopyFile = std::function<oskavel_core::base::errors::IoResult<oskavel_core::found_files::models::RecoveredFile>(
    oskavel_core::found_files::recover::RecoverySession& session, const oskavel_core::found_files::models::RecoveryItem& item,
    const std::atomic<bool>& cancel, std::uint64_t max_bytes)>;

// The steps that report a batch once its files are copied: the destination is checked again, the
// copies' names are made durable, the outcomes are written to the catalog.
enum class BatchStep { RecheckDestination, SyncNames, WriteBack };

// What the recovery set-up verified and hands over.
struct CopyLoopInputs {
    host::AppHandle app;
    volumes::tools::Host inventory;
    destinations::RecoveryDestinationIdentity destination;
    std::string job_id;
    std::optional<live_sources::LiveSourceMediaIdentity> live_source{};  // scans of live folders
    std::optional<destinations::SourceMedium> source_medium{};           // scans of live sources
    // Deep scans: the bound output folder the carved files are read from.
    std::optional<destinations::RecoveryDestinationIdentity> output{};
    std::string source_root{};  // the destination must not lie inside it
    state::CancelFlag cancel;
    std::shared_ptr<oskavel_core::base::sync::Mutex<catalog::Catalog>> catalog;
    std::uint64_t total = 0;        // pending results when the run began
    std::uint64_t total_bytes = 0;  // the job's total bytes when the run began
    CopyFile copy_file{};           // empty: the session's own copy (tests put failing ones here)
    // Asked before each reporting step, and before the names' last sync when the run ends; a
    // text fails that step with it. Empty in the application: tests fail the steps here.
    std::function<std::optional<std::string>(BatchStep)> fail_step{};
};

// Whatever ends the run, a failure or an exception, the outcomes of the files it copied are
// written back and the claims it holds without an outcome go back to the queue, so that no copied
// file is copied again by the next run. An exception is passed on once that is done (or tried).
// Copies are recorded only once their names are durable, except when the run ends while that
// could not be made so: the names get one more sync, and the copies are recorded whether it
// succeeds or not, so a power loss soon after may still leave a recorded copy without its name.
std::expected<RecoveryRunReport, errors::Failure> run_copy_loop(const CopyLoopInputs& inputs);

}  // namespace oskavel_desktop::copy_out::copy_loop
