// The recovery catalog: the one SQLite file that keeps every job and found file with its recovery state.
//
// It is what lets a job be reopened, resumed or recovered after a restart. A Catalog owns one
// connection opened without SQLite's own mutex: it must never be used by two threads at once. The
// application keeps the one Catalog behind a lock and holds it for the length of one call. Its
// vocabulary lives beside it: errors.hpp, jobs.hpp, results.hpp and queue.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/sync.hpp"
#include "domain/catalog/errors.hpp"
#include "domain/catalog/jobs.hpp"
#include "domain/catalog/queue.hpp"
#include "domain/catalog/results.hpp"

namespace oskavel_desktop::catalog {

namespace store {
class Connection;
}

// The schema version this build reads and writes; files are migrated up to it on open.
inline constexpr std::int64_t kSchemaVersion = 11;

class Catalog {
public:
    // Opens or creates the catalog file (and its directory) and brings the schema to the current
    // version, one transaction per migration step.
    static CatalogResult<Catalog> open(const std::string& path);
    // The same with the clock that stamps times; tests fix it.
    static CatalogResult<Catalog> open(const std::string& path,
                                       std::shared_ptr<const oskavel_core::base::clock::Clock> clock);

    // One more connection to a catalog file this process has opened (and so migrated) already: it
    // makes no file or folder and migrates nothing, and refuses a file of another schema version.
    // A catalog removed or moved meanwhile is never started afresh where it was. It serves work
    // that goes on beside the application's own, so its writes wait for the file's lock however
    // long another connection holds it (a scan's last checkpoint can hold it for seconds).
    static CatalogResult<Catalog> open_existing(const std::string& path);

    Catalog(Catalog&&) noexcept;
    Catalog& operator=(Catalog&&) noexcept;
    ~Catalog();

    // --- start-up maintenance, once per application start before any command
    // Fails what the previous run left active, hands its claims back to the queue and pauses its
    // acquisitions. Returns the number of jobs marked failed.
    CatalogResult<std::uint64_t> mark_interrupted_jobs();
    // Hides for deletion (as hide_job_for_deletion does) the finished jobs without an acquisition
    // image that finished before `cutoff_ms` or lie beyond the newest `keep`; jobs_being_deleted
    // then names them. Returns the number hidden.
    CatalogResult<std::uint64_t> prune_finished_jobs(std::uint64_t cutoff_ms, std::uint64_t keep);
    // Shows again each job hidden for deletion that still has its acquisition image bound: its
    // deletion stopped before the image was removed, so the job stays, with its image, for the
    // person to delete again. Run before the other maintenance, which then covers it. Returns the
    // number shown.
    CatalogResult<std::uint64_t> show_jobs_with_unremoved_images();

    // --- jobs
    CatalogResult<void> require_job(std::string_view job_id);
    CatalogResult<JobSummary> create_job(const CreateJob& job);
    CatalogResult<std::optional<JobSummary>> get_job(std::string_view job_id);
    CatalogResult<std::vector<JobSummary>> list_jobs(std::uint64_t limit);
    CatalogResult<bool> delete_job(std::string_view job_id);
    // A job with many found files is deleted in steps, so that no other caller waits long for the
    // catalog: hide_job_for_deletion hides it from every lookup at once (true when a visible job
    // was hidden), then delete_hidden_job_batch removes its found files `count` (at least one) at a
    // time, each batch in a transaction of its own, and the job itself last (true once no hidden job
    // of that identifier is left; a visible job is never touched). A deletion the process did not
    // finish stays hidden, and jobs_being_deleted names it.
    CatalogResult<bool> hide_job_for_deletion(std::string_view job_id);
    // Shows a hidden job again, for a deletion refused after the hide; true when one was shown.
    CatalogResult<bool> show_hidden_job(std::string_view job_id);
    // A job whose acquisition image is still bound loses nothing: a start shows it again whole, for
    // the person to delete again, rather than with part of its found files gone. While batches run
    // the search index merges only when merge_search_index asks it to, so that no batch's commit
    // takes on a large merge; the job's last transaction puts the automatic merging back.
    CatalogResult<bool> delete_hidden_job_batch(std::string_view job_id, std::uint64_t count);
    // Merges the search index's segments by about `pages` pages, as its automatic merging would
    // have after the writes since; nothing when no level has enough segments to merge.
    CatalogResult<void> merge_search_index(std::uint64_t pages);
    // Once the image and checkpoint of a job being deleted are removed: clears its acquisition
    // binding, which tells the next start that nothing of the job is left on disk. JobNotFound for
    // a job that is not being deleted.
    CatalogResult<void> forget_removed_acquisition(std::string_view job_id);
    // Once the empty image and checkpoint of an acquisition that never imaged a byte are removed:
    // clears its binding, so that the job offers no resume of nothing and names no removed file.
    // JobNotFound when the job has no such acquisition.
    CatalogResult<void> forget_unimaged_acquisition(std::string_view job_id);
    CatalogResult<std::vector<std::string>> jobs_being_deleted();
    CatalogResult<void> set_status(std::string_view job_id, JobStatus status,
                                   const std::optional<std::string>& error_message);
    CatalogResult<void> update_progress(std::string_view job_id, std::uint64_t scanned_entries,
                                        std::uint64_t bytes_examined, std::uint64_t warning_count);
    // Records why the scan ended early (a text of 1 to 4096 bytes); later status changes keep it.
    CatalogResult<void> set_stop_reason(std::string_view job_id, std::string_view reason);
    CatalogResult<void> set_output_paths(std::string_view job_id, const std::optional<std::string>& working_output_path,
                                         const std::optional<std::string>& final_output_path);
    // What the last undelete from a filesystem analysis placed in its folder: the number of files
    // (as the row's recoverable count) and the folder (as its final output path). JobNotFound for a
    // job that is not an analysis.
    CatalogResult<void> record_restored_files(std::string_view job_id, std::uint64_t count, std::string_view folder);
    // Names a live-device analysis by its disk's node in place of the opaque identifier that
    // earlier builds stored; its place in history stays. JobNotFound for any other job.
    CatalogResult<void> name_device_analysis_source(std::string_view job_id, std::string_view node);
    CatalogResult<void> set_source_media_identity(std::string_view job_id, std::string_view media_identity,
                                                  std::uint64_t capacity_bytes);
    CatalogResult<void> set_source_volume_identity(std::string_view job_id, std::string_view volume_uuid,
                                                   std::uint64_t capacity_bytes);

    // --- write-once bindings and acquisition progress
    CatalogResult<void> bind_output_identity(std::string_view job_id, std::string_view working_output_path,
                                             const OutputIdentityFields& fields);
    CatalogResult<void> bind_acquisition(std::string_view job_id, const AcquisitionBindingFields& fields);
    CatalogResult<void> update_acquisition_progress(std::string_view job_id, AcquisitionJobStatus status,
                                                    std::uint64_t recovered_bytes, std::uint64_t unreadable_bytes,
                                                    std::uint64_t pending_bytes, std::uint8_t pass);
    CatalogResult<std::vector<JobSummary>> list_paused_acquisition_jobs();
    CatalogResult<void> resume_acquisition_job(std::string_view job_id);

    // --- found files
    // One transaction: the rows the job does not have yet, and the job's totals. Nothing of the
    // batch stays when any of it fails.
    CatalogResult<InsertItemsCounts> insert_items(std::string_view job_id, std::span<const models::RecoveryItem> items);
    // Around a long run of insert_items calls (a scan storing batch after batch): a larger page
    // cache and write-ahead log checkpoints ten times further apart while it lasts, so that pages
    // of the indexes that every batch touches are read and checkpointed less often. The end puts
    // the settings in force before back and checkpoints the log down to nothing, without waiting
    // for readers. Meanwhile, on Linux, each stored batch starts writing the log back to the disk
    // while the next batches are built, so that a checkpoint's sync finds little left to flush.
    // Calls nest: only the outermost pair changes anything. Every begin that succeeded is matched
    // by one end.
    CatalogResult<void> begin_bulk_inserts();
    CatalogResult<void> end_bulk_inserts();
    CatalogResult<std::optional<CatalogItem>> get_item(std::string_view job_id, std::string_view item_id);
    CatalogResult<ResultPage> page_results(std::string_view job_id, const ResultFilter& filter, ResultCursor cursor,
                                           std::uint64_t limit);
    CatalogResult<ResultSummary> summarize_results(std::string_view job_id, const ResultFilter& filter);

    // --- recovery queue
    CatalogResult<QueueRecoveryCounts> queue_recovery_items(std::string_view job_id,
                                                            std::span<const std::string> item_ids);
    CatalogResult<std::uint64_t> queue_all_recoverable_batch(std::string_view job_id, std::uint64_t count);
    CatalogResult<std::uint64_t> requeue_failed_recovery_batch(std::string_view job_id, std::uint64_t count);
    CatalogResult<std::uint64_t> unqueue_pending_recovery_batch(std::string_view job_id, std::uint64_t count);
    CatalogResult<RecoveryClaimBatch> claim_recovery_batch(std::string_view job_id, std::string_view claim_token,
                                                           std::uint64_t count);
    CatalogResult<RecoveryUpdateCounts> update_recovery_batch(std::string_view job_id, std::string_view claim_token,
                                                              std::span<const RecoveryOutcome> outcomes);
    CatalogResult<std::uint64_t> reset_claimed_recovery_batch(std::string_view job_id,
                                                              const std::optional<std::string>& claim_token,
                                                              std::optional<std::uint64_t> cutoff_ms,
                                                              std::uint64_t count);
    CatalogResult<RecoveryCounts> recovery_counts(std::string_view job_id);

    // The file it was opened with.
    const std::string& path() const { return path_; }

private:
    Catalog(std::unique_ptr<store::Connection> connection, std::string path,
            std::shared_ptr<const oskavel_core::base::clock::Clock> clock);

    // Now in milliseconds; refused while the clock reads before the epoch, and with `overflow_name`
    // when SQLite cannot store it.
    CatalogResult<std::int64_t> now_ms(std::string_view overflow_name = "time") const;
    CatalogResult<void> require_transaction_job(std::string_view job_id);
    CatalogResult<void> touch_transaction_job(std::string_view job_id);
    CatalogResult<std::uint64_t> move_batch(std::string_view job_id, std::uint64_t count, std::string_view sql);
    CatalogResult<std::vector<JobSummary>> query_jobs(std::string_view sql_tail,
                                                      std::optional<std::int64_t> limit);
    // During a bulk run: asks the system to start writing the log's dirty pages back, without
    // waiting for the writes to finish. Only a hint: it changes nothing SQLite syncs or reports.
    void start_log_writeback() const;

    std::unique_ptr<store::Connection> connection_;
    std::string path_;
    std::shared_ptr<const oskavel_core::base::clock::Clock> clock_;
    // Bulk-insert runs in progress, and the pragmas that put back what was in force before them.
    int bulk_users_ = 0;
    std::string restore_pragmas_;
    // The log, opened read-only for the hint above while a bulk run lasts; closed when it ends. It
    // never syncs or waits for the writes to finish, so a writeback error it sets off is still
    // reported by SQLite's next sync of the log. SQLite locks the database and its shared memory,
    // never the log, so closing this descriptor cannot drop any of its locks (which would not hold
    // for the database file).
    oskavel_core::base::files::UniqueFd log_writeback_;
};

// A connection of its own to a catalog's file that only checkpoints the log. A long run of writes
// made batch by batch under the catalog's lock (a deletion) checkpoints through it between the
// batches, outside the lock: the log then never grows to the size at which the catalog's own
// connection checkpoints it inside a batch's commit, holding the lock through the checkpoint's
// syncs.
class LogCheckpoints {
public:
    // None when the file cannot be opened so: the catalog's own checkpoints then go on as before.
    static std::optional<LogCheckpoints> open(const std::string& path);
    LogCheckpoints(LogCheckpoints&&) noexcept;
    LogCheckpoints& operator=(LogCheckpoints&&) noexcept;
    ~LogCheckpoints();

    // Copies the log's pages into the database as far as no reader still needs them, without
    // waiting for anyone, and syncs. A failure is left to the next one, or to the catalog's own.
    void run();

private:
    explicit LogCheckpoints(std::unique_ptr<store::Connection> connection);
    std::unique_ptr<store::Connection> connection_;
};

// Finishes deleting the hidden job, one batch per transaction on a connection of its own to the
// catalog's file (on the catalog itself, one batch per hold of its lock, when that connection cannot
// be had), and between batches leaves the file's lock to writers waiting for it. A failure other
// than waiting for the lock, or a poisoned lock, ends it quietly: the job stays hidden and the next
// start finishes it.
void finish_job_deletion(oskavel_core::base::sync::Mutex<Catalog>& catalog, const std::string& job_id);

}  // namespace oskavel_desktop::catalog
