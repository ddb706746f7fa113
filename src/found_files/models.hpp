// The records every part of the product shares about found files and scans, and their JSON forms.
// A found file crosses process and file boundaries (result pages, the broker's manifest lines), so
// its key names, key order, null handling and reading rules are a fixed format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/json.hpp"

namespace oskavel_core::found_files::models {

enum class Confidence : std::uint8_t { High, Medium, Low };

enum class RecoveryOrigin : std::uint8_t {
    ExistingFile,        // found where it lies in a mounted tree
    OfficeCheckpoint,    // found in a mounted tree, in a place or under a name office autosaves use
    Carved,              // cut out of raw sectors by a deep scan
    FilesystemUndelete,  // recovered from a filesystem's deleted entries
};

enum class PreviewKind : std::uint8_t { Image, Video, Text, Document, Unsupported };

// The JSON spellings ("high", "existingFile", "unsupported", …); the same in both directions.
std::string_view spelling(Confidence value);
std::string_view spelling(RecoveryOrigin value);
std::string_view spelling(PreviewKind value);

// One recoverable file. Fields are in key order.
struct RecoveryItem {
    std::string id;                                 // unique within its job
    std::string source_path;                        // where the bytes can be read now
    std::string display_name;                       // the file's name, or "Recovered file"
    std::optional<std::string> extension;           // lower case, without the dot
    std::optional<std::string> format_id;           // registry row, when one applies
    std::string format_name;
    std::string kind;                               // format kind word; kept as text, not checked
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified_unix_ms;
    Confidence confidence = Confidence::Low;
    RecoveryOrigin origin = RecoveryOrigin::ExistingFile;
    PreviewKind preview_kind = PreviewKind::Unsupported;
    bool recoverable = true;
    std::vector<std::string> evidence;              // why it was classified so, in order found

    bool operator==(const RecoveryItem&) const = default;
};

// Progress of a running scan, the "progress" member of a "scan-progress" event.
struct ScanProgress {
    std::string phase;
    std::uint64_t scanned_entries = 0;
    std::uint64_t discovered_items = 0;
    std::optional<std::string> current_path;
    std::optional<std::uint8_t> fraction;  // whole percent, 0 to 100
    std::uint64_t processed_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> estimated_remaining_ms;

    bool operator==(const ScanProgress&) const = default;
};

// The reply of the preview command.
struct Preview {
    std::string path;
    PreviewKind kind = PreviewKind::Unsupported;
    std::optional<std::string> mime_type;
    std::optional<std::string> data_url;
    std::optional<std::string> text;
    bool truncated = false;
    std::optional<std::string> warning;

    bool operator==(const Preview&) const = default;
};

// The result of copying one found file out.
struct RecoveredFile {
    std::string item_id;
    std::string path;
    std::uint64_t bytes_copied = 0;

    bool operator==(const RecoveredFile&) const = default;
};

// The result of one quick-scan walk.
struct DirectoryScanSummary {
    std::string root;
    std::vector<std::string> warnings;  // the kept ones, capped by the walk
    std::uint64_t scanned_entries = 0;
    std::uint64_t discovered_items = 0;
    std::uint64_t bytes_examined = 0;
    std::uint64_t warning_count = 0;  // every warning raised, kept or not
    bool cancelled = false;

    bool operator==(const DirectoryScanSummary&) const = default;
};

// The result of one deep-scan run.
struct ScanReport {
    std::string source;  // the job's source text
    std::vector<RecoveryItem> items;
    std::vector<std::string> warnings;
    std::uint64_t scanned_entries = 0;
    std::uint64_t bytes_examined = 0;
    bool cancelled = false;
    // Why the run ended before the whole source was read, for a reason of its own (a destination
    // out of room) rather than a cancel; what it found so far stands.
    std::optional<std::string> stopped_early;

    bool operator==(const ScanReport&) const = default;
};

// Compact JSON, every key present in the fixed order, null for what is absent.
std::string to_json(const RecoveryItem& item);
std::string to_json(const ScanProgress& progress);
std::string to_json(const Preview& preview);
// Appends the same text to a writer, for records that embed one of these as a member.
void write_json(base::json::Writer& writer, const RecoveryItem& item);
void write_json(base::json::Writer& writer, const ScanProgress& progress);
void write_json(base::json::Writer& writer, const Preview& preview);

// Writes the found file's JSON object to a file descriptor (no line framing). A write error ends
// the record; what was written before it stays in the file.
base::errors::IoResult<void> write_recovery_item(int fd, const RecoveryItem& item);

// One found file from one JSON text: unknown keys are skipped, repeated keys refused, the eleven
// required keys named when missing, and nothing but whitespace may follow the object.
base::json::Result<RecoveryItem> read_recovery_item(std::string_view text);

// A confidence filter from a parsed value: null gives none, a spelling gives its value.
base::json::Result<std::optional<Confidence>> read_optional_confidence(const base::json::Value& value);

}  // namespace oskavel_core::found_files::models
