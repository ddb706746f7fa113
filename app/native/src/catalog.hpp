// The recovery catalog: one SQLite file that keeps every job and every found file with its
// recovery state, so that a job can be reopened, resumed or recovered after a restart.
//
// A Catalog owns one connection opened without SQLite's own mutex: it must never be used by two
// threads at once. The application keeps the one Catalog behind a lock and holds it for the length
// of one call.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <span>
#include <variant>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "mvp/models.hpp"

namespace oskavel_desktop::catalog {

namespace store {
class Connection;
}

// ---------------------------------------------------------------------------------------------
// Errors

class CatalogError {
public:
    enum class Kind {
        Database,
        Filesystem,
        Serialization,
        JobNotFound,
        InvalidArgument,
        InvalidPageSize,
        InvalidBatchSize,
        IntegerOverflow,
        UnsupportedSchemaVersion,
    };

    // SQLite's failure text, or a row-conversion failure.
    static CatalogError database(std::string message);
    static CatalogError filesystem(oskavel_core::base::errors::IoError error);
    static CatalogError serialization(std::string message);
    static CatalogError job_not_found(std::string job_id);
    static CatalogError invalid_argument(std::string_view reason);
    static CatalogError invalid_page_size(std::uint64_t requested, std::uint64_t maximum);
    static CatalogError invalid_batch_size(std::uint64_t requested, std::uint64_t maximum);
    static CatalogError integer_overflow(std::string_view value_name);
    static CatalogError unsupported_schema_version(std::int64_t version);

    Kind kind() const { return kind_; }
    // The payload text: SQLite's or the I/O error's text, the job identifier, the reason or the
    // value name; empty for the size and version variants.
    const std::string& detail() const { return detail_; }
    std::uint64_t requested() const { return requested_; }
    std::uint64_t maximum() const { return maximum_; }
    std::int64_t schema_version() const { return version_; }

    // The display text, which is how catalog failures travel through the application.
    std::string to_string() const;

    bool operator==(const CatalogError&) const = default;

private:
    CatalogError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::uint64_t requested_ = 0;
    std::uint64_t maximum_ = 0;
    std::int64_t version_ = 0;
};

template <typename T>
using CatalogResult = std::expected<T, CatalogError>;

// ---------------------------------------------------------------------------------------------
// Jobs

inline constexpr std::int64_t kSchemaVersion = 7;
inline constexpr std::uint64_t kMaxJobListLimit = 100;
inline constexpr std::uint64_t kMaxPruneKeep = 100;
// What start-up keeps: finished jobs of the last 90 days, and never fewer than the newest 100.
inline constexpr std::uint64_t kRetentionMs = 7'776'000ULL * 1000;
inline constexpr std::uint64_t kStartupKeepCount = 100;
inline constexpr std::string_view kInterruptedJobMessage =
    "Oskavel closed before this operation finished. Reopen the job to review durable results or "
    "retry recovery.";

enum class JobStatus { Queued, Scanning, Indexing, Ready, Recovering, Completed, Cancelled, Failed };

std::string_view job_status_text(JobStatus status);
std::optional<JobStatus> job_status_from_text(std::string_view text);
bool is_finished(JobStatus status);

enum class AcquisitionJobStatus { Queued, Acquiring, Paused, Completed, CompletedWithUnreadableRegions, Failed };

// "completed_with_unreadable_regions" as stored, "completedWithUnreadableRegions" in JSON.
std::string_view acquisition_status_column_text(AcquisitionJobStatus status);
std::string_view acquisition_status_json_text(AcquisitionJobStatus status);
std::optional<AcquisitionJobStatus> acquisition_status_from_column(std::string_view text);

struct CreateJob {
    std::string id;
    std::string source_path;
    std::string source_kind;
};

// One job row. The identities and acquisition binding below the interface fields never leave the
// native side: the JSON form leaves them out.
struct JobSummary {
    std::string id;
    std::string source_path;
    std::string source_kind;
    JobStatus status = JobStatus::Queued;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::optional<std::uint64_t> finished_at_ms;
    std::uint64_t scanned_entries = 0;
    std::uint64_t bytes_examined = 0;
    std::uint64_t warning_count = 0;
    std::uint64_t item_count = 0;
    std::uint64_t recoverable_count = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> error_message;
    std::optional<std::string> working_output_path;
    std::optional<std::string> final_output_path;
    std::optional<AcquisitionJobStatus> acquisition_status;
    std::optional<std::uint64_t> acquisition_recovered_bytes;
    std::optional<std::uint64_t> acquisition_unreadable_bytes;
    std::optional<std::uint64_t> acquisition_pending_bytes;
    std::optional<std::uint8_t> acquisition_pass;
    bool acquisition_resume_available = false;

    std::optional<std::string> source_media_identity;
    std::optional<std::uint64_t> source_media_capacity_bytes;
    std::optional<std::string> source_volume_uuid;
    std::optional<std::uint64_t> source_volume_capacity_bytes;
    std::optional<std::string> output_directory_identity;
    std::optional<std::string> output_media_identity;
    std::optional<std::int64_t> output_media_capacity_bytes;
    std::optional<std::string> output_volume_uuid;
    std::optional<std::int64_t> output_volume_capacity_bytes;
    std::optional<std::string> acquisition_scope;
    std::optional<std::string> acquisition_image_path;
    std::optional<std::string> acquisition_map_path;
    std::optional<std::string> acquisition_artifact_identity;
    std::optional<std::string> acquisition_source_fingerprint;
    std::optional<std::int64_t> acquisition_source_capacity_bytes;
    std::optional<std::string> acquisition_source_volume_uuid;

    bool operator==(const JobSummary&) const = default;
};

// The compact JSON object the interface receives: 22 keys in fixed order, absent values as null.
std::string job_summary_json(const JobSummary& summary);
std::string job_summaries_json(const std::vector<JobSummary>& summaries);

// Trimmed, lower-cased, and 64 hexadecimal digits; none otherwise.
std::optional<std::string> normalize_media_identity(std::string_view text);
// 8-4-4-4-12 lower-case hexadecimal digits with dashes, nothing around them.
bool valid_normalized_volume_uuid(std::string_view text);

// The retention cutoff start-up prunes with: 90 days before `now_unix_ms`, 0 before that.
std::uint64_t startup_prune_cutoff_ms(std::uint64_t now_unix_ms);

// ---------------------------------------------------------------------------------------------
// Output and acquisition bindings

struct OutputIdentityFields {
    std::string directory_identity;
    std::string media_identity;
    std::uint64_t media_capacity_bytes = 0;
    std::string volume_uuid;
    std::uint64_t volume_capacity_bytes = 0;
};

struct AcquisitionBindingFields {
    std::string scope;  // "logical_volume" or "physical_device"
    std::string image_path;
    std::string map_path;
    std::string artifact_identity;
    std::string source_fingerprint;
    std::uint64_t source_capacity_bytes = 0;
    std::optional<std::string> source_volume_uuid;  // exactly for "logical_volume"
};

// ---------------------------------------------------------------------------------------------
// Found files

namespace models = oskavel_core::mvp::models;

inline constexpr std::uint64_t kMaxResultPageSize = 1000;
inline constexpr std::uint64_t kMaxRecoveryBatchSize = 1000;
inline constexpr std::size_t kMaxSearchWords = 16;

enum class RecoveryState { NotRequested, Pending, Claimed, Recovered, Failed, Skipped };

// The texts the catalog stores ("not_requested", "existing_file", …); they differ from the JSON
// spellings for the origin and the recovery state.
std::string_view database_value(RecoveryState state);
std::string_view database_value(models::Confidence confidence);
std::string_view database_value(models::RecoveryOrigin origin);
std::string_view database_value(models::PreviewKind kind);
std::optional<RecoveryState> recovery_state_from_database_value(std::string_view text);
std::optional<models::Confidence> confidence_from_database(std::string_view text);
std::optional<models::RecoveryOrigin> origin_from_database(std::string_view text);
std::optional<models::PreviewKind> preview_from_database(std::string_view text);
// "notRequested", "pending", …
std::string_view json_spelling(RecoveryState state);

// A row's place in its job's results: its row_id, which only grows. 0 is the start.
struct ResultCursor {
    std::uint64_t row_id = 0;
    bool operator==(const ResultCursor&) const = default;
};

struct ResultRecovery {
    RecoveryState state = RecoveryState::NotRequested;
    std::optional<std::string> error;
    std::optional<std::string> destination_path;
    std::uint64_t attempts = 0;
    std::optional<std::uint64_t> claimed_at_ms;
    bool operator==(const ResultRecovery&) const = default;
};

// One stored found file as the catalog hands it out.
struct CatalogItem {
    ResultCursor cursor;
    models::RecoveryItem item;
    ResultRecovery recovery;
    bool operator==(const CatalogItem&) const = default;
};

struct InsertItemsCounts {
    std::uint64_t attempted = 0;
    std::uint64_t inserted = 0;     // found files the job did not have yet
    std::uint64_t recoverable = 0;  // inserted ones that may be recovered
    std::uint64_t total_bytes = 0;  // sizes of the inserted ones
    bool operator==(const InsertItemsCounts&) const = default;
};

struct ResultFilter {
    std::optional<std::string> category;
    std::optional<models::Confidence> confidence;
    std::optional<std::string> search;
    std::optional<bool> recoverable;
    // Files a quick scan found where they still lie are hidden unless asked for.
    bool include_existing_files = false;
    bool operator==(const ResultFilter&) const = default;
};

struct ResultPage {
    std::vector<CatalogItem> results;
    ResultCursor next_cursor;
    bool has_more = false;
};

struct ResultSummary {
    std::uint64_t item_count = 0;
    std::uint64_t recoverable_count = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const ResultSummary&) const = default;
};

void write_json(oskavel_core::base::json::Writer& out, const ResultRecovery& recovery);
void write_json(oskavel_core::base::json::Writer& out, const CatalogItem& item);
std::string to_json(const ResultRecovery& recovery);
std::string to_json(const CatalogItem& item);
std::string to_json(const ResultPage& page);
std::string to_json(const ResultSummary& summary);

// From a request: an object (unknown keys skipped, repeated keys refused) or an array of four or
// five values in field order.
oskavel_core::base::json::Result<ResultFilter> read_result_filter(const oskavel_core::base::json::Value& value);
// A non-negative integer of at most 64 bits.
oskavel_core::base::json::Result<ResultCursor> read_result_cursor(const oskavel_core::base::json::Value& value);

// The full-text query for a search: its first 16 words (runs of non-white-space), each a quoted
// prefix term, joined by AND; none when the text has no word. No character can act as an operator.
std::optional<std::string> build_fts_query(std::string_view search);

// A statement being built: its text and its positional parameters in order.
struct SqlStatement {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t>> parameters;
};

// The stored format kinds that a category of the results screen shows: "photo" is still and raw
// images, "other" is other and project files, and any other word is the kind of that name.
std::vector<std::string_view> category_kinds(std::string_view category);

// Appends the filter's conditions (and the full-text condition, when `fts_query` is given).
void append_result_filters(SqlStatement& statement, const ResultFilter& filter,
                           const std::optional<std::string>& fts_query);
// The page and summary statements exactly as the catalog runs them.
CatalogResult<SqlStatement> result_page_statement(std::string_view job_id, const ResultFilter& filter,
                                                  ResultCursor cursor, std::uint64_t limit);
SqlStatement result_summary_statement(std::string_view job_id, const ResultFilter& filter);

// ---------------------------------------------------------------------------------------------
// Recovery queue

struct RecoveryOutcome {
    enum class Kind { Recovered, Failed, Skipped };
    Kind kind = Kind::Skipped;
    std::string item_id;
    // The destination path, the error text or the skip reason.
    std::optional<std::string> text;

    static RecoveryOutcome recovered(std::string item_id, std::string destination_path) {
        return {Kind::Recovered, std::move(item_id), std::move(destination_path)};
    }
    static RecoveryOutcome failed(std::string item_id, std::string error) {
        return {Kind::Failed, std::move(item_id), std::move(error)};
    }
    static RecoveryOutcome skipped(std::string item_id, std::optional<std::string> reason = std::nullopt) {
        return {Kind::Skipped, std::move(item_id), std::move(reason)};
    }
};

struct RecoveryClaimBatch {
    std::vector<CatalogItem> items;
    bool has_more = false;  // recoverable pending rows remain after this claim
};

struct QueueRecoveryCounts {
    std::uint64_t requested = 0;
    std::uint64_t queued = 0;
    std::uint64_t already_queued = 0;  // pending, claimed or recovered already
    std::uint64_t unavailable = 0;     // not in the job, or not recoverable
    bool operator==(const QueueRecoveryCounts&) const = default;
};

struct RecoveryUpdateCounts {
    std::uint64_t submitted = 0;
    std::uint64_t updated = 0;
    std::uint64_t recovered = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t stale = 0;  // not applied: the row was no longer claimed with the token
    bool operator==(const RecoveryUpdateCounts&) const = default;
};

// Over the job's recoverable rows only.
struct RecoveryCounts {
    std::uint64_t recoverable = 0;
    std::uint64_t not_requested = 0;
    std::uint64_t pending = 0;
    std::uint64_t claimed = 0;
    std::uint64_t recovered = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t recovered_bytes = 0;
    bool operator==(const RecoveryCounts&) const = default;
};

// ---------------------------------------------------------------------------------------------

class Catalog {
public:
    // Opens or creates the catalog file (and its directory) and brings the schema to the current
    // version, one transaction per migration step.
    static CatalogResult<Catalog> open(const std::string& path);
    // The same with the clock that stamps times; tests fix it.
    static CatalogResult<Catalog> open(const std::string& path,
                                       std::shared_ptr<const oskavel_core::base::clock::Clock> clock);

    Catalog(Catalog&&) noexcept;
    Catalog& operator=(Catalog&&) noexcept;
    ~Catalog();

    // --- start-up maintenance, once per application start before any command
    // Fails what the previous run left active, hands its claims back to the queue and pauses its
    // acquisitions. Returns the number of jobs marked failed.
    CatalogResult<std::uint64_t> mark_interrupted_jobs();
    // Deletes finished jobs without an acquisition image that finished before `cutoff_ms` or lie
    // beyond the newest `keep`. Returns the number deleted.
    CatalogResult<std::uint64_t> prune_finished_jobs(std::uint64_t cutoff_ms, std::uint64_t keep);

    // --- jobs
    CatalogResult<void> require_job(std::string_view job_id);
    CatalogResult<JobSummary> create_job(const CreateJob& job);
    CatalogResult<std::optional<JobSummary>> get_job(std::string_view job_id);
    CatalogResult<std::vector<JobSummary>> list_jobs(std::uint64_t limit);
    CatalogResult<bool> delete_job(std::string_view job_id);
    CatalogResult<void> set_status(std::string_view job_id, JobStatus status,
                                   const std::optional<std::string>& error_message);
    CatalogResult<void> update_progress(std::string_view job_id, std::uint64_t scanned_entries,
                                        std::uint64_t bytes_examined, std::uint64_t warning_count);
    CatalogResult<void> set_output_paths(std::string_view job_id, const std::optional<std::string>& working_output_path,
                                         const std::optional<std::string>& final_output_path);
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

private:
    Catalog(std::unique_ptr<store::Connection> connection,
            std::shared_ptr<const oskavel_core::base::clock::Clock> clock);

    // Now in milliseconds, refused with `overflow_name` when SQLite cannot store it.
    CatalogResult<std::int64_t> now_ms(std::string_view overflow_name = "time") const;
    CatalogResult<void> require_transaction_job(std::string_view job_id);
    CatalogResult<void> touch_transaction_job(std::string_view job_id);
    CatalogResult<std::uint64_t> move_batch(std::string_view job_id, std::uint64_t count, std::string_view sql);
    CatalogResult<std::vector<JobSummary>> query_jobs(std::string_view sql_tail,
                                                      std::optional<std::int64_t> limit);

    std::unique_ptr<store::Connection> connection_;
    std::shared_ptr<const oskavel_core::base::clock::Clock> clock_;
};

}  // namespace oskavel_desktop::catalog
