// The broker's result file: how its one operation ended, either with the result record of that
// operation or with the broker's error record. Written once by the broker as one compact object
// and read back whole by the application; a refused file is described with the fault and its
// line and column, which the user is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "engines/testdisk/records.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::artifacts {

namespace json = oskavel_core::base::json;
using oskavel_core::engines::testdisk::TestDiskRunResult;
using protocol::BrokerErrorDto;
using protocol::PrivilegedSourceKind;

enum class BrokerTerminalStatus { Completed, Cancelled, Failed };

struct BrokerAcquisitionResult {
    BrokerTerminalStatus status = BrokerTerminalStatus::Failed;
    std::string image_path;
    std::string map_path;
    std::string artifact_identity;
    std::string source_fingerprint;
    std::uint64_t source_capacity_bytes = 0;
    std::uint64_t recovered_bytes = 0;
    std::uint64_t unreadable_bytes = 0;
    std::uint64_t pending_bytes = 0;
    std::uint8_t pass = 0;
    std::optional<std::string> error_message;
    // The cause of a failed run, as the broker knew it where the run failed. A file written before
    // the broker gave one has none; its failure reads as io, the code of a failure whose cause is
    // not known, rather than being refused: the image it names is still the user's to resume.
    std::optional<protocol::BrokerErrorCode> error_code;
    bool operator==(const BrokerAcquisitionResult&) const = default;
};

struct BrokerPhotoRecResult {
    BrokerTerminalStatus status = BrokerTerminalStatus::Failed;
    std::optional<std::int32_t> exit_code;
    std::string output_directory;
    std::uint64_t recovered_files = 0;
    std::uint64_t recovered_bytes = 0;
    std::uint64_t processed_bytes = 0;  // 0 when the file leaves it out
    std::optional<std::uint64_t> source_size;
    bool scanned_whole_volume = false;
    std::vector<std::string> diagnostics;
    bool operator==(const BrokerPhotoRecResult&) const = default;
};

// The analysed source as the broker saw it.
struct BrokerSourceFingerprint {
    std::string canonical_path;
    std::uint64_t size = 0;
    std::string sample_sha256;
    PrivilegedSourceKind source_kind = PrivilegedSourceKind::LogicalVolume;
    std::string source_id;
    std::string backing_device_id;
    std::string media_identity;
    bool operator==(const BrokerSourceFingerprint&) const = default;
};

struct BrokerTestDiskAnalysisResult {
    TestDiskRunResult result;
    BrokerSourceFingerprint fingerprint;
    bool operator==(const BrokerTestDiskAnalysisResult&) const = default;
};

struct BrokerTestDiskUndeleteResult {
    TestDiskRunResult result;
    std::string destination;
    bool operator==(const BrokerTestDiskUndeleteResult&) const = default;
};

// Tagged by "kind"; the variant's record keys stand beside the tag. Answers the operation of the
// same position in the request.
struct BrokerOperationResult {
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    std::variant<BrokerAcquisitionResult, BrokerPhotoRecResult, BrokerTestDiskAnalysisResult,
                 BrokerTestDiskUndeleteResult, Cancelled>
        value;
    bool operator==(const BrokerOperationResult&) const = default;
};

// Tagged by "kind".
struct BrokerTerminal {
    struct Success {
        BrokerOperationResult result;
        bool operator==(const Success&) const = default;
    };
    struct Failure {
        BrokerErrorDto error;
        bool operator==(const Failure&) const = default;
    };
    std::variant<Success, Failure> value;
    bool operator==(const BrokerTerminal&) const = default;
};

struct BrokerResultEnvelope {
    std::uint16_t protocol_version = 0;
    std::string request_id;
    BrokerTerminal terminal;
    bool operator==(const BrokerResultEnvelope&) const = default;
};

// Ill-formed UTF-8 in any of its texts is written as U+FFFD: writing a result cannot fail.
void write(json::Writer& out, const BrokerResultEnvelope& result);
std::string to_json(const BrokerResultEnvelope& result);

void write_entry(json::Writer& out, std::string_view key, const BrokerTerminal& terminal);
void write_entry(json::Writer& out, std::string_view key, const BrokerOperationResult& result);
void write_entry(json::Writer& out, std::string_view key, BrokerTerminalStatus status);
void write_entry(json::Writer& out, std::string_view key, const BrokerSourceFingerprint& fingerprint);

// What the buffered tree of one result may hold (json::ParseOptions::max_kept_bytes). The file is at
// most 8 MiB; the largest a broker writes, an analysis of 4096 partitions, keeps about 24 MiB.
inline constexpr std::size_t max_result_tree_bytes = 32 << 20;

// The whole file: the envelope, or the first fault, described and placed ("… at line L column C").
// It checks nothing beyond the reading: the version and the request are the caller's to compare.
json::Result<BrokerResultEnvelope> read_result(std::string_view text);

// Readers of values the terminal buffered; failures are described, not placed.
json::Result<BrokerOperationResult> operation_result_from_buffered(json::Value&& value);  // consumes `value`
json::Result<BrokerAcquisitionResult> acquisition_result_from_buffered(const json::Value& value);
json::Result<BrokerPhotoRecResult> photorec_result_from_buffered(const json::Value& value);
json::Result<BrokerTestDiskAnalysisResult> analysis_result_from_buffered(const json::Value& value);
json::Result<BrokerTestDiskUndeleteResult> undelete_result_from_buffered(const json::Value& value);
json::Result<BrokerSourceFingerprint> fingerprint_from_buffered(const json::Value& value);
json::Result<BrokerTerminalStatus> terminal_status_from_buffered(const json::Value& value);

}  // namespace oskavel_desktop::artifacts
