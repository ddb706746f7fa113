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

#include "base/clock.hpp"
#include "base/errors.hpp"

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

private:
    Catalog(std::unique_ptr<store::Connection> connection,
            std::shared_ptr<const oskavel_core::base::clock::Clock> clock);

    // Now in milliseconds, refused with `overflow_name` when SQLite cannot store it.
    CatalogResult<std::int64_t> now_ms(std::string_view overflow_name = "time") const;
    CatalogResult<void> require_transaction_job(std::string_view job_id);
    CatalogResult<void> touch_transaction_job(std::string_view job_id);
    CatalogResult<std::vector<JobSummary>> query_jobs(std::string_view sql_tail,
                                                      std::optional<std::int64_t> limit);

    std::unique_ptr<store::Connection> connection_;
    std::shared_ptr<const oskavel_core::base::clock::Clock> clock_;
};

}  // namespace oskavel_desktop::catalog
