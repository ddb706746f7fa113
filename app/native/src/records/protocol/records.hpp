// The records of the files the application and its privileged broker exchange: the request the
// application writes and the status the broker keeps up to date. Each writes itself as one compact
// JSON object with its keys in a fixed order and every optional key present (null when absent),
// so the same record always gives the same bytes. Reading is strict: keys a record does not
// define, repeated keys, missing required keys and values of the wrong kind are refused. A tagged
// record ("kind" anywhere among its keys) is parsed whole first, and what it holds is then read
// from that buffered value; a fault found there is placed where the reader stood after the tagged
// record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace oskavel_desktop::protocol {

namespace json = oskavel_core::base::json;

// ---------------------------------------------------------------------------------------------
// Request

enum class PrivilegedSourceKind { LogicalVolume, PhysicalDevice };
enum class PhotoRecScanScope { WholeVolume, WholeMedia, DeletedSpace };

struct PrivilegedSourceIdentity {
    std::string backing_device_id;
    std::uint64_t capacity_bytes = 0;
    std::string media_identity;
    std::optional<std::string> volume_uuid;  // a logical volume's only
    bool operator==(const PrivilegedSourceIdentity&) const = default;
};

// A snapshot of a directory and the storage under it.
struct PrivilegedWorkspaceIdentity {
    std::string canonical_path;
    std::string directory_identity;  // "{device:016x}:{inode:016x}"
    std::string media_identity;
    std::uint64_t media_capacity_bytes = 0;
    std::string volume_uuid;
    std::uint64_t volume_capacity_bytes = 0;
    bool operator==(const PrivilegedWorkspaceIdentity&) const = default;
};

struct PrivilegedJob {
    std::string job_id;
    PrivilegedSourceKind source_kind = PrivilegedSourceKind::LogicalVolume;
    std::string source_id;
    PrivilegedSourceIdentity source_identity;
    std::string workspace_root;
    std::optional<PrivilegedWorkspaceIdentity> workspace_identity;
    bool system_volume_acknowledged = false;
    bool operator==(const PrivilegedJob&) const = default;
};

// Tagged by "mode".
struct PhotoRecFormatSelection {
    struct AllSupported {
        bool operator==(const AllSupported&) const = default;
    };
    struct Explicit {
        std::vector<std::string> format_ids;
        bool operator==(const Explicit&) const = default;
    };
    std::variant<AllSupported, Explicit> value;
    bool operator==(const PhotoRecFormatSelection&) const = default;
};

struct BrokerAuth {
    std::string token_hex;
    bool operator==(const BrokerAuth&) const = default;
};

// The variants of BrokerOperation, defined apart so that their default values are usable inside it.
namespace operations {

struct AcquireImage {
    PrivilegedJob job;
    std::string destination_root;
    std::optional<PrivilegedWorkspaceIdentity> destination_identity;
    std::uint64_t source_capacity_bytes = 0;
    bool resume = false;
    std::string artifact_identity;
    std::string source_fingerprint;
    bool acknowledge_unknown_encryption_whole_media_carve = false;
    bool operator==(const AcquireImage&) const = default;
};
struct PhotoRecScan {
    PrivilegedJob job;
    std::string destination_root;
    std::optional<PrivilegedWorkspaceIdentity> destination_identity;
    PhotoRecScanScope scan_scope = PhotoRecScanScope::WholeVolume;
    bool acknowledge_unknown_encryption_whole_media_carve = false;
    PhotoRecFormatSelection format_selection;
    bool operator==(const PhotoRecScan&) const = default;
};
struct TestDiskAnalyze {
    PrivilegedJob job;
    bool thorough = false;
    bool operator==(const TestDiskAnalyze&) const = default;
};
struct TestDiskUndelete {
    PrivilegedJob job;
    std::string analysis_id;
    std::string candidate_id;
    std::string expected_source_sample_sha256;
    std::string destination_root;
    std::optional<PrivilegedWorkspaceIdentity> destination_identity;
    bool operator==(const TestDiskUndelete&) const = default;
};
struct Cancel {
    std::string target_job_id;
    bool operator==(const Cancel&) const = default;
};

}  // namespace operations

// Tagged by "kind".
struct BrokerOperation {
    using AcquireImage = operations::AcquireImage;
    using PhotoRecScan = operations::PhotoRecScan;
    using TestDiskAnalyze = operations::TestDiskAnalyze;
    using TestDiskUndelete = operations::TestDiskUndelete;
    using Cancel = operations::Cancel;
    std::variant<AcquireImage, PhotoRecScan, TestDiskAnalyze, TestDiskUndelete, Cancel> value;
    bool operator==(const BrokerOperation&) const = default;
};

// The operation's job; none for a cancel, which has none.
const PrivilegedJob* job_of(const BrokerOperation& operation);
PrivilegedJob* job_of(BrokerOperation& operation);

struct BrokerRequestEnvelope {
    std::uint16_t protocol_version = 0;
    std::string request_id;
    std::uint64_t expires_at_unix_ms = 0;
    BrokerAuth auth;
    BrokerOperation operation;
    bool operator==(const BrokerRequestEnvelope&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Status

enum class BrokerJobState { Pending, Running, Cancelling, Cancelled, Completed, Failed };
enum class BrokerJobPhase {
    Authorizing,
    ValidatingSource,
    PreparingWorkspace,
    QuiescingSource,
    AcquiringImage,
    Scanning,
    AnalyzingPartitions,
    Recovering,
    WritingManifest,
    RemountingSource,
    Finalizing,
};
enum class BrokerArtifactKind { RecoveryManifest, FilesystemAnalysis, UndeleteManifest };
enum class BrokerErrorCode {
    InvalidRequest,
    UnsupportedProtocol,
    Unauthorized,
    ExpiredRequest,
    ApprovalRequired,
    SourceUnavailable,
    Locked,
    UnsupportedSource,
    NoMedia,
    VolumeUnavailable,
    SourceChanged,
    UnsafeDestination,
    PermissionDenied,
    EngineUnavailable,
    Busy,
    Cancelled,
    Io,
    Internal,
};

// The code as the records spell it: "invalidRequest", …, "internal".
std::string_view spelling(BrokerErrorCode code);

struct BrokerProgress {
    std::uint64_t processed_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t recovered_files = 0;
    std::optional<std::uint64_t> estimated_remaining_ms;
    std::optional<std::string> message;
    bool operator==(const BrokerProgress&) const = default;
};

struct BrokerJobStatus {
    std::string job_id;
    BrokerJobState state = BrokerJobState::Pending;
    BrokerJobPhase phase = BrokerJobPhase::Authorizing;
    BrokerProgress progress;
    std::uint64_t updated_at_unix_ms = 0;
    bool operator==(const BrokerJobStatus&) const = default;
};

struct BrokerArtifactDto {
    BrokerArtifactKind kind = BrokerArtifactKind::RecoveryManifest;
    std::string relative_path;
    std::uint64_t record_count = 0;
    std::string sha256_hex;
    bool operator==(const BrokerArtifactDto&) const = default;
};

struct BrokerCompletionSummary {
    std::uint64_t processed_bytes = 0;
    std::uint64_t recovered_files = 0;
    std::optional<BrokerArtifactDto> artifact;
    bool operator==(const BrokerCompletionSummary&) const = default;
};

struct BrokerErrorDto {
    BrokerErrorCode code = BrokerErrorCode::Internal;
    std::string message;
    bool retryable = false;
    std::optional<std::string> field;  // dotted path of the request field concerned
    bool operator==(const BrokerErrorDto&) const = default;
};

// Tagged by "kind".
struct BrokerEvent {
    struct Status {
        BrokerJobStatus status;
        bool operator==(const Status&) const = default;
    };
    struct ArtifactReady {
        std::string job_id;
        BrokerArtifactDto artifact;
        bool operator==(const ArtifactReady&) const = default;
    };
    struct Completed {
        std::string job_id;
        BrokerCompletionSummary summary;
        bool operator==(const Completed&) const = default;
    };
    struct Failed {
        std::string job_id;
        BrokerErrorDto error;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Status, ArtifactReady, Completed, Failed> value;
    bool operator==(const BrokerEvent&) const = default;
};

struct BrokerEventEnvelope {
    std::uint16_t protocol_version = 0;
    std::string request_id;
    BrokerEvent event;
    bool operator==(const BrokerEventEnvelope&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Writing: one compact object per record, keys in declaration order, optional keys as null.

void write(json::Writer& out, const BrokerRequestEnvelope& request);
void write(json::Writer& out, const BrokerEventEnvelope& status);
void write(json::Writer& out, const BrokerErrorDto& error);

// A key with a nested value, through that value's writer (a comma first unless it opens its object).
void write_entry(json::Writer& out, std::string_view key, const PrivilegedJob& job);
void write_entry(json::Writer& out, std::string_view key, const PrivilegedSourceIdentity& identity);
void write_entry(json::Writer& out, std::string_view key, const std::optional<PrivilegedWorkspaceIdentity>& identity);
void write_entry(json::Writer& out, std::string_view key, PrivilegedSourceKind kind);
void write_entry(json::Writer& out, std::string_view key, PhotoRecScanScope scope);
void write_entry(json::Writer& out, std::string_view key, const BrokerAuth& auth);
void write_entry(json::Writer& out, std::string_view key, const BrokerOperation& operation);
void write_entry(json::Writer& out, std::string_view key, const PhotoRecFormatSelection& selection);
void write_entry(json::Writer& out, std::string_view key, const BrokerEvent& event);
void write_entry(json::Writer& out, std::string_view key, const BrokerJobStatus& status);
void write_entry(json::Writer& out, std::string_view key, BrokerJobState state);
void write_entry(json::Writer& out, std::string_view key, BrokerJobPhase phase);
void write_entry(json::Writer& out, std::string_view key, const BrokerProgress& progress);
void write_entry(json::Writer& out, std::string_view key, const BrokerArtifactDto& artifact);
void write_entry(json::Writer& out, std::string_view key, const std::optional<BrokerArtifactDto>& artifact);
void write_entry(json::Writer& out, std::string_view key, BrokerArtifactKind kind);
void write_entry(json::Writer& out, std::string_view key, const BrokerCompletionSummary& summary);
void write_entry(json::Writer& out, std::string_view key, const BrokerErrorDto& error);
void write_entry(json::Writer& out, std::string_view key, BrokerErrorCode code);

std::string to_json(const BrokerRequestEnvelope& request);
std::string to_json(const BrokerEventEnvelope& status);

// ---------------------------------------------------------------------------------------------
// Reading whole files: the record or the first fault, described and placed in the text.

// What the buffered tree of one request or status may hold (json::ParseOptions::max_kept_bytes).
// Either file is at most 1 MiB, and a tree costs far more than its text; a real one keeps a few
// kilobytes (a request's longest part is its list of format identifiers).
inline constexpr std::size_t max_frame_tree_bytes = 4 << 20;

json::Result<BrokerRequestEnvelope> read_request(std::string_view text);
json::Result<BrokerEventEnvelope> read_status(std::string_view text);

// The source kind on its own, read from JSON text (a record outside the broker's files keeps it).
json::Result<PrivilegedSourceKind> read_source_kind(const json::Value& value);

// Readers of values a tagged record buffered. Their failures are described, not placed: the
// caller places them after the tagged record it read from the text.
json::Result<PrivilegedJob> job_from_buffered(const json::Value& value);
json::Result<PrivilegedSourceIdentity> source_identity_from_buffered(const json::Value& value);
json::Result<std::optional<PrivilegedWorkspaceIdentity>> workspace_identity_from_buffered(const json::Value& value);
json::Result<PrivilegedSourceKind> source_kind_from_buffered(const json::Value& value);
json::Result<PhotoRecScanScope> scan_scope_from_buffered(const json::Value& value);
json::Result<PhotoRecFormatSelection> format_selection_from_buffered(json::Value&& value);  // consumes `value`
json::Result<BrokerJobStatus> job_status_from_buffered(const json::Value& value);
json::Result<BrokerProgress> progress_from_buffered(const json::Value& value);
json::Result<BrokerCompletionSummary> summary_from_buffered(const json::Value& value);
json::Result<BrokerArtifactDto> artifact_from_buffered(const json::Value& value);
json::Result<BrokerErrorDto> error_from_buffered(const json::Value& value);
json::Result<BrokerErrorCode> error_code_from_buffered(const json::Value& value);
json::Result<BrokerJobState> job_state_from_buffered(const json::Value& value);
json::Result<BrokerJobPhase> job_phase_from_buffered(const json::Value& value);
json::Result<BrokerArtifactKind> artifact_kind_from_buffered(const json::Value& value);

// Reads a tagged record found in the text: takes its tag (which must be a name), reads the
// variant with `read_variant` from what is left, and places a fault of that second step where the
// reader of `text` stood after the record. `value` is consumed.
template <typename T, typename ReadVariant>
json::Result<T> read_tagged_from_text(std::string_view text, json::Value& value, std::string_view tag_key,
                                      std::span<const std::string_view> names, std::string_view expecting,
                                      const ReadVariant& read_variant) {
    const json::Position after = json::after_whitespace(text, value.end);
    auto index = json::take_tag(value, tag_key, names, expecting, json::TagSpelling::Name);
    if (!index) return json::fail(std::move(index.error()));
    json::Result<T> read = read_variant(*index, value);
    if (!read) read.error().position = after;
    return read;
}

}  // namespace oskavel_desktop::protocol
