// Jobs as the catalog keeps them: their statuses and the texts those are stored and sent as, the
// job summary and its JSON form, the shapes the source, output and acquisition identities must
// have, and the write-once bindings a job takes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskavel_desktop::catalog {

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

// Where the job's source was when it started: its medium and, for a volume, the volume. Set apart
// from each other, as the source allows.
struct JobSourceIdentity {
    std::optional<std::string> media_identity;
    std::optional<std::uint64_t> media_capacity_bytes;
    std::optional<std::string> volume_uuid;
    std::optional<std::uint64_t> volume_capacity_bytes;
    bool operator==(const JobSourceIdentity&) const = default;
};

// The recovery destination the working output path was bound to, all present or none.
struct JobOutputBinding {
    std::optional<std::string> directory_identity;
    std::optional<std::string> media_identity;
    std::optional<std::int64_t> media_capacity_bytes;
    std::optional<std::string> volume_uuid;
    std::optional<std::int64_t> volume_capacity_bytes;
    bool operator==(const JobOutputBinding&) const = default;
};

// The acquisition's image, map and source, all present or none; the volume UUID only for a
// "logical_volume" scope.
struct JobAcquisitionBinding {
    std::optional<std::string> scope;
    std::optional<std::string> image_path;
    std::optional<std::string> map_path;
    std::optional<std::string> artifact_identity;
    std::optional<std::string> source_fingerprint;
    std::optional<std::int64_t> source_capacity_bytes;
    std::optional<std::string> source_volume_uuid;
    bool operator==(const JobAcquisitionBinding&) const = default;
};

// How far the acquisition has come; present exactly when it is bound.
struct JobAcquisitionProgress {
    std::optional<AcquisitionJobStatus> status;
    std::optional<std::uint64_t> recovered_bytes;
    std::optional<std::uint64_t> unreadable_bytes;
    std::optional<std::uint64_t> pending_bytes;
    std::optional<std::uint8_t> pass;
    // Derived from the job and acquisition statuses and the working output path, never stored.
    bool resume_available = false;
    bool operator==(const JobAcquisitionProgress&) const = default;
};

// One job row. The identities and bindings never leave the native side: the JSON form leaves them
// out and sends only the acquisition's progress.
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
    // For a filesystem analysis, which has no found files: the files its last undelete restored.
    std::uint64_t recoverable_count = 0;
    std::uint64_t total_bytes = 0;
    std::optional<std::string> error_message;
    std::optional<std::string> working_output_path;
    // For a filesystem analysis: the folder its last undelete restored into.
    std::optional<std::string> final_output_path;
    // Why a scan ended before reading the whole source while what it found stands (a destination
    // out of room); kept whatever the job's later status.
    std::optional<std::string> stop_reason;

    JobSourceIdentity source_identity;
    JobOutputBinding output_binding;
    JobAcquisitionBinding acquisition_binding;
    JobAcquisitionProgress acquisition_progress;

    bool operator==(const JobSummary&) const = default;
};

// The compact JSON object the interface receives: 23 keys in fixed order, absent values as null.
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

}  // namespace oskavel_desktop::catalog
