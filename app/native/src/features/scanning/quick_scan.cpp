#include "features/scanning/quick_scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "domain/errors.hpp"
#include "domain/events.hpp"
#include "domain/state.hpp"
#include "features/scanning/scan_outcome.hpp"
#include "found_files/scan.hpp"

namespace oskavel_desktop::scanning::quick_scan {

namespace models = oskavel_core::found_files::models;
namespace scan = oskavel_core::found_files::scan;
namespace io = oskavel_core::base::errors;
using CatalogMutex = oskavel_core::base::sync::Mutex<catalog::Catalog>;

namespace {

using errors::Code;
using errors::refuse;

// The catalog's settings for a long run of batches while the walk lasts, however it ends. They
// only make storing faster, so neither putting them on nor taking them off can fail the scan.
class BulkInserts {
public:
    explicit BulkInserts(CatalogMutex& catalog) : catalog_(catalog) {
        if (auto held = catalog_.lock()) begun_ = (*held)->begin_bulk_inserts().has_value();
    }
    ~BulkInserts() {
        if (!begun_) return;
        if (auto held = catalog_.lock()) (void)(*held)->end_bulk_inserts();
    }
    BulkInserts(const BulkInserts&) = delete;
    BulkInserts& operator=(const BulkInserts&) = delete;

private:
    CatalogMutex& catalog_;
    bool begun_ = false;
};

// Stores the walk's batches on a thread of its own, so that the walk reads the next files while the
// catalog writes the batch before them. Batches are stored one at a time, in the walk's order; one
// more may wait while the walk fills the next, so memory holds three batches at most. A failed batch
// stops the storing: the walk learns of it when it hands over its next batch (or at the end) and
// ends with it.
//
// The walk's progress goes out as if each batch were stored the moment it is handed over: a record
// waits until every batch handed over before it is stored, and goes (in order) with the catalog
// holding exactly those batches. Records made after a batch that failed never go, nor does the
// closing one unless everything is stored, so that no event tells of files the catalog lacks.
class BatchWriter {
public:
    using Store = std::function<io::IoResult<void>(std::span<const models::RecoveryItem>)>;
    using Send = std::function<void(const models::ScanProgress&)>;

    BatchWriter(Store store, Send send)
        : store_(std::move(store)), send_(std::move(send)), thread_([this] { run(); }) {}
    ~BatchWriter() { (void)finish(); }
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Takes `batch`'s items once the batch before it has been taken up; fails with the failure of
    // an earlier one.
    io::IoResult<void> submit(std::span<models::RecoveryItem> batch) {
        std::unique_lock lock(mutex_);
        taken_.wait(lock, [&] { return !waiting_ || failure_; });
        if (failure_) return io::fail(*failure_);
        next_.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        waiting_ = true;
        ++handed_count_;
        handed_.notify_one();
        return {};
    }

    // Sends `record` now if every batch handed over is stored, else keeps it for the writer to
    // send; drops it once storing failed.
    void report(const models::ScanProgress& record) {
        std::unique_lock lock(mutex_);
        // A walk far ahead of the catalog waits rather than piling up records.
        sent_.wait(lock, [&] { return held_.size() < kMaxHeld || failure_; });
        if (failure_) return;
        if (held_.empty() && committed_ == handed_count_) {
            send_(record);
            return;
        }
        held_.push_back({handed_count_, record});
    }

    // Waits until every batch handed over is stored (or one failed) and ends the thread. Records
    // still kept go out only when all is stored.
    io::IoResult<void> finish() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        handed_.notify_one();
        if (thread_.joinable()) thread_.join();
        if (failure_) return io::fail(*failure_);
        for (const Held& held : held_) send_(held.record);
        held_.clear();
        return {};
    }

private:
    struct Held {
        std::uint64_t after;  // batches handed over when the record was made
        models::ScanProgress record;
    };
    static constexpr std::size_t kMaxHeld = 32;  // a few batches' worth at one record per 128 entries

    static io::IoError unexpected(const char* what) {
        return io::make(io::IoErrorKind::Other, what == nullptr ? std::string("The scan stopped unexpectedly")
                                                                : std::string("The scan stopped unexpectedly: ") + what);
    }

    void run() {
        std::vector<models::RecoveryItem> writing;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                handed_.wait(lock, [&] { return waiting_ || ending_; });
                if (!waiting_) return;
                writing.swap(next_);
                waiting_ = false;
            }
            taken_.notify_one();
            io::IoResult<void> stored = [&]() -> io::IoResult<void> {
                try {
                    return store_(writing);
                } catch (const std::exception& error) {
                    return io::fail(unexpected(error.what()));
                } catch (...) {
                    return io::fail(unexpected(nullptr));
                }
            }();
            writing.clear();
            {
                std::lock_guard lock(mutex_);
                if (stored) stored = send_stored();
                if (!stored) {
                    failure_ = std::move(stored.error());
                    held_.clear();
                }
            }
            sent_.notify_one();
            if (!stored) {
                taken_.notify_one();
                return;
            }
        }
    }

    // With the lock held: counts the batch just stored and sends the records that waited for it.
    io::IoResult<void> send_stored() {
        ++committed_;
        try {
            std::size_t sent = 0;
            while (sent < held_.size() && held_[sent].after <= committed_) send_(held_[sent++].record);
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(sent));
        } catch (const std::exception& error) {
            return io::fail(unexpected(error.what()));
        } catch (...) {
            return io::fail(unexpected(nullptr));
        }
        return {};
    }

    Store store_;
    Send send_;
    std::mutex mutex_;
    std::condition_variable handed_;  // a batch is waiting, or the walk has ended
    std::condition_variable taken_;   // the waiting batch was taken up, or storing failed
    std::condition_variable sent_;    // kept records went out, or storing failed
    std::vector<models::RecoveryItem> next_;
    bool waiting_ = false;
    bool ending_ = false;
    std::uint64_t handed_count_ = 0;
    std::uint64_t committed_ = 0;  // batches stored
    std::deque<Held> held_;        // records waiting for their batches, in the walk's order
    std::optional<io::IoError> failure_;
    std::thread thread_;  // last: it starts once everything it uses is in place
};

}  // namespace

std::expected<scan_outcome::ScanOutcome, errors::Failure> run_quick_scan_streaming(const host::AppHandle& app,
                                                                     const volumes::tools::Host& inventory,
                                                                     const std::string& job_id,
                                                                     const live_sources::LiveSourceMediaIdentity& source,
                                                                     const std::atomic<bool>& cancel,
                                                                     CatalogMutex& catalog) {
    auto progress = [&](const models::ScanProgress& record) {
        events::ScanProgressEvent{job_id, record}.send(app);
    };
    // The writer's thread holds the catalog's lock for one batch at a time while the walk reads on;
    // the walk never takes it. A failed insert ends the walk; the catalog's failure is kept to be
    // reported as such. Only the writer's thread sets it, and it is read once that thread has ended.
    std::optional<errors::Failure> stored_failure;
    auto store_batch = [&](std::span<const models::RecoveryItem> batch) -> io::IoResult<void> {
        auto held = catalog.lock();
        if (!held) return io::fail(io::make(io::IoErrorKind::Other, std::string(state::catalog_unavailable)));
        if (auto inserted = (*held)->insert_items(job_id, batch); !inserted) {
            stored_failure = errors::Failure::catalog(inserted.error().to_string());
            return io::fail(io::make(io::IoErrorKind::Other, stored_failure->text()));
        }
        return {};
    };
    const scan::ScanLimits limits{.max_entries = kMaxEntries, .max_depth = kMaxDepth, .include_unrecognized = false};
    auto walked = [&]() -> io::IoResult<models::DirectoryScanSummary> {
        const BulkInserts bulk(catalog);
        BatchWriter writer(store_batch, progress);
        auto report = [&](const models::ScanProgress& record) { writer.report(record); };
        auto sink = [&](std::span<models::RecoveryItem> batch) { return writer.submit(batch); };
        auto summary = scan::scan_directory_impl(source.source_path, limits, cancel, kCatalogBatchSize, report,
                                                 sink, kKeptWarnings);
        // Every batch is stored before the walk counts as done (and before the settings go).
        if (auto stored = writer.finish(); !stored && summary) return io::fail(std::move(stored.error()));
        return summary;
    }();
    if (!walked) {
        if (stored_failure) return std::unexpected(std::move(*stored_failure));
        return errors::refuse_system(errors::Code::Io, walked.error().message, walked.error().os_code);
    }

    // A cancelled walk read only part of the tree and is kept as such; a complete one must still
    // have been reading the source it was asked for.
    if (!walked->cancelled) {
        if (auto same = live_sources::validate_live_source_path(inventory, source); !same) {
            return std::unexpected(std::move(same.error()));
        }
    }

    auto held = catalog.lock();
    if (!held) return refuse(Code::Io, state::catalog_unavailable);
    catalog::Catalog& store = **held;
    if (auto indexing = store.set_status(job_id, catalog::JobStatus::Indexing, std::nullopt); !indexing) {
        return std::unexpected(errors::Failure::catalog(indexing.error().to_string()));
    }
    if (auto counted = store.update_progress(job_id, walked->scanned_entries, walked->bytes_examined, walked->warning_count);
        !counted) {
        return std::unexpected(errors::Failure::catalog(counted.error().to_string()));
    }
    auto job = scan_outcome::read_job(store, job_id);
    if (!job) return std::unexpected(std::move(job.error()));
    if (job->item_count != walked->discovered_items) {
        return refuse(Code::Io, "Directory scan discovered " + std::to_string(walked->discovered_items) +
                                    " items, but the catalog contains " + std::to_string(job->item_count) +
                                    " unique items");
    }
    const auto final_status = walked->cancelled ? catalog::JobStatus::Cancelled : catalog::JobStatus::Ready;
    if (auto closed = store.set_status(job_id, final_status, std::nullopt); !closed) {
        return std::unexpected(errors::Failure::catalog(closed.error().to_string()));
    }
    auto summary = scan_outcome::read_job(store, job_id);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return scan_outcome::ScanOutcome{std::move(*summary), std::move(walked->warnings)};
}

}  // namespace oskavel_desktop::scanning::quick_scan
