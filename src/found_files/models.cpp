/*
 * Turns found-file items, scan progress and previews into JSON text, and reads an item or an
 * optional confidence back. Small tables pair enum values with their text: the writers look up
 * text by value, while the readers hand the same tables to the JSON layer to go from text to
 * value. The write_json overloads append one object to a caller's writer, and to_json runs them on
 * a fresh writer to get a standalone string. Read failures come back as error results, not as
 * half-filled records.
 */
#include "found_files/models.hpp"

#include <array>

#include "base/files.hpp"

namespace oskavel_core::found_files::models {

namespace json = base::json;

namespace {

// Serves both directions, so editing a text changes what is written and what is accepted at once,
// and items stored with the old text stop matching. A new enumerator needs a row here and a larger
// array size.
constexpr std::array<json::Spelling<Confidence>, 3> kConfidence{{
    {"high", Confidence::High},
    {"medium", Confidence::Medium},
    {"low", Confidence::Low},
}};

constexpr std::array<json::Spelling<RecoveryOrigin>, 4> kOrigin{{
    {"existingFile", RecoveryOrigin::ExistingFile},
    {"officeCheckpoint", RecoveryOrigin::OfficeCheckpoint},
    {"carved", RecoveryOrigin::Carved},
    {"filesystemUndelete", RecoveryOrigin::FilesystemUndelete},
}};

// Shared by an item's previewKind and a preview's kind, which keeps the two spellings the same.
constexpr std::array<json::Spelling<PreviewKind>, 5> kPreviewKind{{
    {"image", PreviewKind::Image},
    {"video", PreviewKind::Video},
    {"text", PreviewKind::Text},
    {"document", PreviewKind::Document},
    {"unsupported", PreviewKind::Unsupported},
}};

// Compares values row by row and returns the first match: Confidence::Medium fails against the
// "high" row, then yields "medium". The view points into a table that lives as long as the
// program, so callers may keep it.
template <typename Table, typename E>
std::string_view spelling_in(const Table& table, E value) {
    for (const auto& entry : table) {
        if (entry.value == value) return entry.text;
    }
    // A value without a row gives empty text instead of an error, and the writers would pass that
    // on as it is.
    return {};
}

}  // namespace

std::string_view spelling(Confidence value) { return spelling_in(kConfidence, value); }
std::string_view spelling(RecoveryOrigin value) { return spelling_in(kOrigin, value); }
std::string_view spelling(PreviewKind value) { return spelling_in(kPreviewKind, value); }

// ---------------------------------------------------------------------------------------------
// Writing

void write_json(json::Writer& w, const RecoveryItem& item) {
    // These keys must stay in step with the field list in read_recovery_item; a key renamed on one
    // side only breaks the round trip.
    w.begin_object();
    w.key("id").string(item.id);
    w.key("sourcePath").string(item.source_path);
    w.key("displayName").string(item.display_name);
    w.key("extension").optional_string(item.extension);
    w.key("formatId").optional_string(item.format_id);
    w.key("formatName").string(item.format_name);
    w.key("kind").string(item.kind);
    w.key("size").unsigned_integer(item.size);
    w.key("modifiedUnixMs").optional_unsigned(item.modified_unix_ms);
    w.key("confidence").string(spelling(item.confidence));
    w.key("origin").string(spelling(item.origin));
    w.key("previewKind").string(spelling(item.preview_kind));
    w.key("recoverable").boolean(item.recoverable);
    w.key("evidence").begin_array();
    // Keeps the order of the evidence lines; with none, the key is still written with an empty
    // array.
    for (const std::string& line : item.evidence) w.string(line);
    w.end_array();
    w.end_object();
}

void write_json(json::Writer& w, const ScanProgress& progress) {
    w.begin_object();
    w.key("phase").string(progress.phase);
    w.key("scannedEntries").unsigned_integer(progress.scanned_entries);
    w.key("discoveredItems").unsigned_integer(progress.discovered_items);
    w.key("currentPath").optional_string(progress.current_path);
    // Goes through the unsigned writer, so it is a whole number and not a decimal between 0 and 1.
    w.key("fraction").optional_unsigned(progress.fraction);
    w.key("processedBytes").unsigned_integer(progress.processed_bytes);
    w.key("totalBytes").optional_unsigned(progress.total_bytes);
    w.key("estimatedRemainingMs").optional_unsigned(progress.estimated_remaining_ms);
    w.end_object();
}

void write_json(json::Writer& w, const Preview& preview) {
    w.begin_object();
    w.key("path").string(preview.path);
    w.key("kind").string(spelling(preview.kind));
    w.key("mimeType").optional_string(preview.mime_type);
    w.key("dataUrl").optional_string(preview.data_url);
    w.key("text").optional_string(preview.text);
    w.key("truncated").boolean(preview.truncated);
    w.key("warning").optional_string(preview.warning);
    w.end_object();
}

namespace {
// The record's type picks the write_json overload, so a new record type needs its own overload
// before it can be used here.
template <typename Record>
std::string written(const Record& record) {
    json::Writer w;
    write_json(w, record);
    return w.take();
}
}  // namespace

std::string to_json(const RecoveryItem& item) { return written(item); }
std::string to_json(const ScanProgress& progress) { return written(progress); }
std::string to_json(const Preview& preview) { return written(preview); }

base::errors::IoResult<void> write_recovery_item(int fd, const RecoveryItem& item) {
    // The whole object is built in memory before any byte is written. No newline or separator
    // follows it, so a caller putting several items on one descriptor has to delimit them.
    return base::files::write_all(fd, to_json(item));
}

// ---------------------------------------------------------------------------------------------
// Reading

json::Result<RecoveryItem> read_recovery_item(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return json::fail(std::move(value.error()));
    // Only the object form: a bare array of values is not a found file, whatever it holds.
    if (value->kind != json::Kind::Object) return json::fail(json::invalid_type(*value, "struct RecoveryItem"));

    // The fields below are bound to this local's members and filled in place. If any of them
    // fails, the error is returned and the partly filled item is dropped.
    RecoveryItem item;
    auto read = json::read_record(*value, {.name = "struct RecoveryItem"},
                                  {
                                      json::field("id", item.id),
                                      json::field("sourcePath", item.source_path),
                                      json::field("displayName", item.display_name),
                                      json::field("extension", item.extension),
                                      json::field("formatId", item.format_id),
                                      json::field("formatName", item.format_name),
                                      json::field("kind", item.kind),
                                      json::field("size", item.size),
                                      json::field("modifiedUnixMs", item.modified_unix_ms),
                                      json::field("confidence", item.confidence, kConfidence),
                                      json::field("origin", item.origin, kOrigin),
                                      json::field("previewKind", item.preview_kind, kPreviewKind),
                                      json::field("recoverable", item.recoverable),
                                      json::field("evidence", item.evidence),
                                  });
    if (!read) return json::fail(std::move(read.error()));
    return item;
}

// Null is a success holding no confidence, which callers must tell apart from a failed result:
// null gives an empty optional, "low" gives Confidence::Low, and the number 5 gives a type error.
json::Result<std::optional<Confidence>> read_optional_confidence(const json::Value& value) {
    switch (value.kind) {
        case json::Kind::Null: return std::nullopt;
        case json::Kind::String:
        // Objects take the same path as strings, leaving as_enum to judge them and word the error.
        case json::Kind::Object: {
            auto confidence = json::as_enum(value, kConfidence);
            if (!confidence) return json::fail(std::move(confidence.error()));
            return *confidence;
        }
        default: return json::fail(json::invalid_type(value, "enum Confidence"));
    }
}

}  // namespace oskavel_core::found_files::models
