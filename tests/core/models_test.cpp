/*
 * Fixes the JSON form of the found-file records: the exact text written, what the reader accepts,
 * and the full wording and column of its errors. Most tests start from one of two sources, a fully
 * populated item for writing and a valid line with replaceable members for reading. The round-trip
 * test joins the two sides by reading back what was written and comparing whole items. Progress
 * and preview records are only written here, and the confidence filter is only read, from an
 * already parsed value. One test uses a real file descriptor to see how a failed write is
 * reported.
 */
#include "found_files/models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace models = oskavel_core::found_files::models;
namespace json = oskavel_core::base::json;

namespace {

// Every optional member is set, and the values are chosen to strain the writer: quotes, a
// backslash and a newline in the path, a tab in the evidence, UTF-8 in the display name, and the
// largest 64-bit size. Tests that need null members reset them on their own copy.
models::RecoveryItem full_item() {
    return {
        .id = "file-0c9671e98158f219",
        .source_path = "/Volumes/Card/DCIM/\"odd\"\\name\n.jpg",
        .display_name = "caf\xc3\xa9.jpg",
        .extension = "jpg",
        .format_id = "jpeg",
        .format_name = "JPEG image",
        .kind = "still-image",
        .size = 18446744073709551615ULL,
        .modified_unix_ms = 1700000000000ULL,
        .confidence = models::Confidence::Medium,
        .origin = models::RecoveryOrigin::OfficeCheckpoint,
        .preview_kind = models::PreviewKind::Image,
        .recoverable = false,
        .evidence = {"Matched JPEG image byte signature", "tab\there"},
    };
}

// A complete, valid line in which the named members are replaced (or left out when the
// replacement is empty), so a case states only its change.
std::string line_with(std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
    // The order here is the field order of the record, and the error columns expected in the
    // reader cases depend on it and on each text length. With no changes the line is exactly 300
    // bytes long.
    const std::pair<std::string_view, std::string_view> members[] = {
        {"id", R"("id":"file-1")"},
        {"sourcePath", R"("sourcePath":"/a/b.txt")"},
        {"displayName", R"("displayName":"b.txt")"},
        {"extension", R"("extension":"txt")"},
        {"formatId", R"("formatId":"plain-text-document")"},
        {"formatName", R"("formatName":"Plain-text and source document")"},
        {"kind", R"("kind":"document")"},
        {"size", R"("size":12)"},
        {"modifiedUnixMs", R"("modifiedUnixMs":5)"},
        {"confidence", R"("confidence":"high")"},
        {"origin", R"("origin":"carved")"},
        {"previewKind", R"("previewKind":"text")"},
        {"recoverable", R"("recoverable":true)"},
        {"evidence", R"("evidence":["x"])"},
    };
    std::string out = "{";
    for (const auto& [key, text] : members) {
        std::string_view chosen = text;
        // A replacement is the whole member text, key included, so it can also smuggle in a second
        // member, such as an unknown "extra" or a repeated "id". A name that is not in the table
        // is ignored silently, and if one name is given twice the last replacement wins.
        for (const auto& [changed, replacement] : changes) {
            if (changed == key) chosen = replacement;
        }
        if (chosen.empty()) continue;
        // The size is above 1 once something follows the opening brace, so leaving out the first
        // member does not leave a stray comma behind.
        if (out.size() > 1) out += ',';
        out += chosen;
    }
    return out + "}";
}

// Reduces a read to one string, so success and each error can stand in the same column of a case
// table.
std::string outcome(std::string_view text) {
    auto item = models::read_recovery_item(text);
    return item ? "ok" : item.error().to_string();
}

TEST(RecoveryItemJson, WritesEveryKeyInOrderCompactly) {
    // The display name sits in an ordinary literal because a raw one would keep \xc3\xa9 as eight
    // characters. In the raw parts \n and \t are the two-character JSON escapes that must appear
    // in the output, while the UTF-8 bytes pass through unescaped.
    EXPECT_EQ(models::to_json(full_item()),
              R"({"id":"file-0c9671e98158f219","sourcePath":"/Volumes/Card/DCIM/\"odd\"\\name\n.jpg",)"
              "\"displayName\":\"caf\xc3\xa9.jpg\","
              R"("extension":"jpg","formatId":"jpeg","formatName":"JPEG image","kind":"still-image",)"
              R"("size":18446744073709551615,"modifiedUnixMs":1700000000000,"confidence":"medium",)"
              R"("origin":"officeCheckpoint","previewKind":"image","recoverable":false,)"
              R"("evidence":["Matched JPEG image byte signature","tab\there"]})");

    models::RecoveryItem bare = full_item();
    // Empty optionals must still be written as null and an empty list as [], so the set of keys in
    // a line never varies. The reader is more lenient and also accepts the optional keys being
    // absent.
    bare.extension.reset();
    bare.format_id.reset();
    bare.modified_unix_ms.reset();
    bare.evidence.clear();
    const std::string text = models::to_json(bare);
    EXPECT_NE(text.find(R"("extension":null,"formatId":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("modifiedUnixMs":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("evidence":[]})"), std::string::npos) << text;
}

TEST(RecoveryItemJson, ReadsBackWhatItWrites) {
    models::RecoveryItem bare = full_item();
    bare.extension.reset();
    bare.format_id.reset();
    bare.modified_unix_ms.reset();
    // The first item has all optionals set and the second has three of them empty, so both forms
    // pass through the same comparison.
    for (const models::RecoveryItem& item : {full_item(), bare}) {
        auto back = models::read_recovery_item(models::to_json(item));
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, item);
    }
    // Every enumeration value survives the round trip.
    for (auto origin : {models::RecoveryOrigin::ExistingFile, models::RecoveryOrigin::OfficeCheckpoint,
                        models::RecoveryOrigin::Carved, models::RecoveryOrigin::FilesystemUndelete}) {
        // Four origins times five preview kinds give 20 combinations, each compared as a whole
        // item.
        for (auto preview : {models::PreviewKind::Image, models::PreviewKind::Video, models::PreviewKind::Text,
                             models::PreviewKind::Document, models::PreviewKind::Unsupported}) {
            models::RecoveryItem item = full_item();
            item.origin = origin;
            item.preview_kind = preview;
            item.confidence = models::Confidence::Low;
            auto back = models::read_recovery_item(models::to_json(item));
            ASSERT_TRUE(back) << back.error().to_string();
            EXPECT_EQ(*back, item);
        }
    }
}

TEST(RecoveryItemJson, ReaderRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // "ok" or the full error text
    };
    // The column is counted from 1 and points at the last byte of the value at fault. For the
    // negative size, the text through the colon after "size" takes 183 bytes, so -1 ends at column
    // 185 and 1.5 at 186. A missing field is noticed at the closing brace: dropping evidence and
    // its comma takes 17 bytes from 300, hence 283. When two are missing, the record's order
    // decides which is named, not the order of the changes. An array is refused before it is
    // entered, at column 0. Numbers with a fraction, an exponent or more than 64 bits count as
    // floating point.
    const Case cases[] = {
        {"valid line", line_with({}), "ok"},
        {"whitespace around the object", " \t\r\n" + line_with({}) + "\n \t", "ok"},
        {"optional keys absent", line_with({{"extension", ""}, {"formatId", ""}, {"modifiedUnixMs", ""}}), "ok"},
        {"unknown key with a nested value",
         line_with({{"kind", R"("kind":"document","extra":{"a":[1,{"b":null}],"c":-1.5e9})"}}), "ok"},
        {"unknown key holding null", line_with({{"kind", R"("kind":"document","extra":null)"}}), "ok"},
        {"evidence may be empty", line_with({{"evidence", R"("evidence":[])"}}), "ok"},
        {"size zero", line_with({{"size", R"("size":0)"}}), "ok"},
        {"largest size", line_with({{"size", R"("size":18446744073709551615)"}}), "ok"},
        {"extension null", line_with({{"extension", R"("extension":null)"}}), "ok"},
        {"modification time null", line_with({{"modifiedUnixMs", R"("modifiedUnixMs":null)"}}), "ok"},
        {"evidence missing", line_with({{"evidence", ""}}), "missing field `evidence` at line 1 column 283"},
        {"first missing key named in field order", line_with({{"size", ""}, {"kind", ""}}),
         "missing field `kind` at line 1 column 272"},
        {"id twice with equal values", line_with({{"id", R"("id":"file-1","id":"file-1")"}}),
         "duplicate field `id` at line 1 column 19"},
        {"confidence in the wrong case", line_with({{"confidence", R"("confidence":"High")"}}),
         "unknown variant `High`, expected one of `high`, `medium`, `low` at line 1 column 224"},
        {"origin spelled the catalog's way", line_with({{"origin", R"("origin":"existing_file")"}}),
         "unknown variant `existing_file`, expected one of `existingFile`, `officeCheckpoint`, `carved`, "
         "`filesystemUndelete` at line 1 column 249"},
        {"negative size", line_with({{"size", R"("size":-1)"}}),
         "invalid value: integer `-1`, expected u64 at line 1 column 185"},
        {"fractional size", line_with({{"size", R"("size":1.5)"}}),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 186"},
        {"exponent size", line_with({{"size", R"("size":1e3)"}}),
         "invalid type: floating point `1000`, expected u64 at line 1 column 186"},
        {"size as a string", line_with({{"size", R"("size":"12")"}}),
         "invalid type: string \"12\", expected u64 at line 1 column 187"},
        {"size beyond 64 bits", line_with({{"size", R"("size":18446744073709551616)"}}),
         "invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 203"},
        {"null display name", line_with({{"displayName", R"("displayName":null)"}}),
         "invalid type: null, expected a string at line 1 column 57"},
        {"recoverable as a number", line_with({{"recoverable", R"("recoverable":1)"}}),
         "invalid type: integer `1`, expected a boolean at line 1 column 279"},
        {"evidence with a number", line_with({{"evidence", R"("evidence":["a",2])"}}),
         "invalid type: integer `2`, expected a string at line 1 column 300"},
        {"a second object after the first", line_with({}) + line_with({}),
         "trailing characters at line 1 column 301"},
        {"an array is not a found file", "[]", "invalid type: sequence, expected struct RecoveryItem at line 1 column 0"},
        {"syntax error", R"({"id":)", "EOF while parsing a value at line 1 column 6"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.name << "\n" << c.text;
}

TEST(RecoveryItemJson, AbsentAndNullOptionalsReadAlike) {
    auto absent = models::read_recovery_item(line_with({{"extension", ""}}));
    auto null = models::read_recovery_item(line_with({{"extension", R"("extension":null)"}}));
    // Both reads must have succeeded before either result is dereferenced.
    ASSERT_TRUE(absent && null);
    EXPECT_EQ(*absent, *null);
    EXPECT_FALSE(absent->extension.has_value());
}

TEST(RecoveryItemJson, FileWriterKeepsWhatWasWrittenBeforeAnError) {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char dir[] = "/tmp/oskavel-models-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/manifest";
    // O_EXCL makes the open fail if the file already exists, so the content read at the end can
    // only come from this test.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(models::write_recovery_item(fd, full_item()));
    ::close(fd);
    // A read-only descriptor makes the write fail with the system's error.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor is valid but not open for writing, which the system reports as EBADF; the
    // error has to carry that code through unchanged.
    auto refused = models::write_recovery_item(fd, full_item());
    ::close(fd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, EBADF);

    // Opening the file again starts reading at offset zero.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    const auto got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // The buffer is not NUL-terminated, so the length comes from read(). The exact comparison also
    // shows that the writer adds no newline after the object and that the refused write left
    // nothing behind.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), models::to_json(full_item()));
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(ScanProgressAndPreviewJson, WriteEveryKeyInOrder) {
    // Optionals without a value come out as null, not as zero or a missing key, so a reader can
    // tell "unknown" from "none left".
    EXPECT_EQ(models::to_json(models::ScanProgress{.phase = "Scanning files", .scanned_entries = 128,
                                                   .discovered_items = 3, .current_path = "/a/b",
                                                   .fraction = {}, .processed_bytes = 9, .total_bytes = {},
                                                   .estimated_remaining_ms = {}}),
              R"({"phase":"Scanning files","scannedEntries":128,"discoveredItems":3,"currentPath":"/a/b",)"
              R"("fraction":null,"processedBytes":9,"totalBytes":null,"estimatedRemainingMs":null})");
    // Counters that are not set default to 0. An optional that holds 0 is written as 0, unlike the
    // empty one above, and a fraction of 100 is written without a decimal point.
    EXPECT_EQ(models::to_json(models::ScanProgress{.phase = "Scan complete", .current_path = {}, .fraction = 100,
                                                   .total_bytes = 7, .estimated_remaining_ms = 0}),
              R"({"phase":"Scan complete","scannedEntries":0,"discoveredItems":0,"currentPath":null,)"
              R"("fraction":100,"processedBytes":0,"totalBytes":7,"estimatedRemainingMs":0})");
    EXPECT_EQ(models::to_json(models::Preview{.path = "/p.txt", .kind = models::PreviewKind::Text,
                                              .mime_type = "text/plain", .data_url = {}, .text = "a\u0001",
                                              .truncated = true, .warning = "w"}),
              R"({"path":"/p.txt","kind":"text","mimeType":"text/plain","dataUrl":null,"text":"a\u0001",)"
              R"("truncated":true,"warning":"w"})");
}

TEST(ConfidenceFilter, ReadsFromAValueTree) {
    struct Case {
        const char* text;
        std::string expected;
    };
    // JSON null is a successful read with no filter, not an error. The spelling is case-sensitive,
    // and errors give the same kind of column as the record reader: "Low" with its quotes ends at
    // column 5, and an array is refused at column 0.
    const Case cases[] = {
        {"null", "none"},
        {R"("high")", "high"},
        {R"("medium")", "medium"},
        {R"("low")", "low"},
        {R"("Low")", "unknown variant `Low`, expected one of `high`, `medium`, `low` at line 1 column 5"},
        {"3", "invalid type: integer `3`, expected enum Confidence at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected enum Confidence at line 1 column 4"},
        {"[]", "invalid type: sequence, expected enum Confidence at line 1 column 0"},
    };
    for (const Case& c : cases) {
        // The text is parsed first and only the value is passed on, so the position in an error
        // has to come from the parsed value.
        auto value = json::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        auto read = models::read_optional_confidence(*value);
        // There are two layers to unwrap: the outer one says whether the read succeeded, the inner
        // one whether a confidence was given. The order of the tests matters, since *read is valid
        // only after a success.
        std::string got = !read ? read.error().to_string() : *read ? std::string(models::spelling(**read)) : "none";
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

}  // namespace
