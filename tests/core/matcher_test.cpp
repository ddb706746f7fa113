/*
 * Checks the format table and the three lookups over it: by filename extension, by the leading
 * bytes of a file, and by transport-stream packet spacing. The table test fixes the row count, the
 * form of the extensions and the signature sizes. The extension and prefix lookups return ordered
 * results, so helpers flatten them into strings and whole vectors are compared: a changed order
 * fails just as a changed set does. Inputs are built in memory and no state passes from one test
 * to the next.
 */
#include "formats/matcher.hpp"

#include <map>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/format_fixtures.hpp"

namespace types = oskavel_core::formats::types;
namespace matcher = oskavel_core::formats::matcher;

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Keeps the order of the rows, because the order of the matches is part of what the extension
// cases compare. Every pointer is dereferenced, so the lookup must not hand back a null row.
std::vector<std::string> ids(const std::vector<const types::FormatSpec*>& rows) {
    std::vector<std::string> out;
    for (const auto* row : rows) out.emplace_back(row->id);
    return out;
}

// "id:specificity" for each candidate, in order.
std::vector<std::string> candidates(const Bytes& prefix) {
    std::vector<std::string> out;
    for (const auto& c : matcher::FormatRegistry().identify_prefix(prefix)) {
        // The specificity is part of the text so that a case checks the weight as well as the
        // rank, as in "canon-cr2:8" ahead of "tiff:4".
        out.push_back(std::string(c.format->id) + ":" + std::to_string(c.specificity));
    }
    return out;
}

TEST(FormatRegistry, TableIsConsistent) {
    const auto rows = types::all_formats();
    // The mode counts below add up to this total: 52 + 42 + 6 + 7 = 107. A new row therefore
    // changes this number and one of those four. The check is fatal, which also keeps front() and
    // back() from running on an empty table.
    ASSERT_EQ(rows.size(), 107u);
    std::set<std::string_view> seen;
    std::map<types::EvidenceMode, int> modes;
    for (const auto& row : rows) {
        // insert() gives false in its second member when the id is already in the set, so the
        // later row of a duplicate pair is the one reported.
        EXPECT_TRUE(seen.insert(row.id).second) << "duplicate id " << row.id;
        EXPECT_FALSE(row.name.empty()) << row.id;
        EXPECT_FALSE(row.note.empty()) << row.id;
        EXPECT_FALSE(row.extensions.empty()) << row.id;
        for (std::string_view ext : row.extensions) {
            // The table side holds lower case without a leading dot, while callers may pass "JPG"
            // or ".jpg". A dot inside an extension is allowed, which "xcf.gz" needs.
            EXPECT_FALSE(ext.starts_with('.')) << row.id;
            for (char c : ext) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.id << " " << ext;
        }
        ++modes[row.evidence];
        // Only signature rows carry signatures, and every part is 2 to 20 bytes.
        EXPECT_EQ(row.evidence == types::EvidenceMode::Signature, !row.signatures.empty()) << row.id;
        for (const auto& alternative : row.signatures) {
            EXPECT_FALSE(alternative.parts.empty()) << row.id;
            for (const auto& part : alternative.parts) {
                EXPECT_GE(part.bytes.size(), 2u) << row.id;
                EXPECT_LE(part.bytes.size(), 20u) << row.id;
            }
        }
        // This is an equality, so it fails both when one of these two rows loses the flag and when
        // another row gains it.
        EXPECT_EQ(row.validated_boundary, row.id == "jpeg" || row.id == "png") << row.id;
    }
    EXPECT_EQ(modes[types::EvidenceMode::Signature], 52);
    EXPECT_EQ(modes[types::EvidenceMode::ExtensionOnly], 42);
    EXPECT_EQ(modes[types::EvidenceMode::RepeatedStructure], 6);
    EXPECT_EQ(modes[types::EvidenceMode::Heuristic], 7);
    EXPECT_EQ(rows.front().id, "jpeg");
    EXPECT_EQ(rows.back().id, "tar");
    EXPECT_EQ(types::find_format("mpeg-ts")->family, types::FormatFamily::MpegTs);
    EXPECT_EQ(types::find_format("plain-text-document")->kind, types::FormatKind::Document);
    // An unknown id yields a null pointer, so a caller has to test the result before dereferencing
    // it.
    EXPECT_EQ(types::find_format("nope"), nullptr);
}

TEST(FormatRegistry, KindTexts) {
    const std::pair<types::FormatKind, std::string> cases[] = {
        {types::FormatKind::StillImage, "still-image"}, {types::FormatKind::RawImage, "raw-image"},
        {types::FormatKind::Video, "video"},            {types::FormatKind::Audio, "audio"},
        {types::FormatKind::Document, "document"},      {types::FormatKind::Archive, "archive"},
        {types::FormatKind::Project, "project"},        {types::FormatKind::Other, "other"},
    };
    // The stream operator is checked against the same text as to_string, so the two cannot drift
    // apart.
    for (const auto& [kind, expected] : cases) {
        EXPECT_EQ(types::to_string(kind), expected);
        std::ostringstream shown;
        shown << kind;
        EXPECT_EQ(shown.str(), expected);
    }
}

TEST(FormatRegistry, ByExtension) {
    struct Case {
        std::string extension;
        std::vector<std::string> expected;
    };
    // Case and leading dots are ignored, however many dots there are, and nothing but dots matches
    // no row. A compound extension is matched whole: "gz" gives gzip, but "xcf.gz" gives only
    // gimp-xcf. Several rows may share an extension, and then all of them come back in a fixed
    // order.
    const Case cases[] = {
        {"JPG", {"jpeg"}},
        {".jpg", {"jpeg"}},
        {"..jpg", {"jpeg"}},
        {"", {}},
        {".", {}},
        {"ts", {"mpeg-ts", "plain-text-document"}},
        {"dng", {"adobe-dng", "leica-raw", "pentax-raw"}},
        {"mp4", {"iso-bmff", "iso-video"}},
        {"3g2", {"iso-bmff", "iso-video"}},
        {"lrv", {"iso-bmff", "iso-video", "gopro-360"}},
        {"insv", {"iso-bmff", "iso-video", "gopro-360"}},
        {"tif", {"tiff", "phase-one-raw"}},
        {"vst", {"targa", "ole-document"}},
        {"dif", {"dv", "plain-text-document"}},
        {"wav", {"wav", "rf64-wave"}},
        {"bwf", {"wav", "rf64-wave"}},
        {"raw", {"panasonic-legacy-raw", "legacy-camera-raw"}},
        {"dvr-ms", {"asf-container", "windows-media-video"}},
        {"wma", {"asf-container", "windows-media-audio"}},
        {"ogg", {"ogg-container", "ogg-audio"}},
        {"ogv", {"ogg-container", "ogg-video"}},
        {"gz", {"gzip"}},
        {"xcf.gz", {"gimp-xcf"}},
        {"XCF.BZ2", {"gimp-xcf"}},
        {"docx", {"openxml"}},
        {"j\xc3\xa9pg", {}},
    };
    const matcher::FormatRegistry registry;
    for (const Case& c : cases) EXPECT_EQ(ids(registry.by_extension(c.extension)), c.expected) << c.extension;
}

TEST(FormatRegistry, IdentifyPrefix) {
    struct Case {
        const char* name;
        Bytes prefix;
        std::vector<std::string> expected;
    };
    const Bytes ts = oskavel_test::fixtures::ts_packets(5);
    // The sv suffix keeps the NUL bytes inside a literal; without it the text would end at the
    // first one. Specificity is the number of bytes matched: "RIFF" and "WAVE" give 4 + 4 = 8,
    // with the four size bytes between them not counted. One byte less and the WAVE row drops out
    // entirely. The HEIC literal is split after \x18 because the "f" of "ftyp" would otherwise be
    // read as another hex digit.
    const Case cases[] = {
        {"RIFF WAVE header", bytes("RIFF\x10\0\0\0WAVE"sv), {"wav:8"}},
        {"the same cut to 11 bytes", bytes("RIFF\x10\0\0\0WAV"sv), {}},
        {"Canon CR2 before TIFF", bytes("II*\0\x10\0\0\0CR\x02\0"sv), {"canon-cr2:8", "tiff:4"}},
        {"HEIC brand before the generic box", bytes("\0\0\0\x18" "ftypheic"sv), {"heif:8", "iso-bmff:4"}},
        {"icon", bytes("\0\0\x01\0\0\0"sv), {"icon:4"}},
        {"JPEG", bytes("\xff\xd8\xff\xe0"), {"jpeg:3"}},
        {"ZIP end record of an empty archive", Bytes{0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {"zip:20"}},
        {"nothing", bytes("hello world"), {}},
        {"empty", Bytes{}, {}},
        {"transport stream", ts, {"mpeg-ts:20"}},
    };
    for (const Case& c : cases) EXPECT_EQ(candidates(c.prefix), c.expected) << c.name;
}

TEST(MpegTsLayout, NeedsFiveCoherentHeaders) {
    struct Case {
        const char* name;
        Bytes prefix;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;  // packet size, offset
    };
    Bytes cleared = oskavel_test::fixtures::ts_packets(5);
    // The third packet starts at 2 * 188 = 376, so this is byte 379, the fourth byte of its
    // header.
    cleared[2 * 188 + 3] = 0x00;  // adaptation-field control zero in the third header
    Bytes transport_error = oskavel_test::fixtures::ts_packets(5);
    // The top bit of the second header byte is the transport error flag. The fifth packet starts
    // at 752, which makes this byte 753.
    transport_error[4 * 188 + 1] = 0x80;
    Bytes mixed = oskavel_test::fixtures::ts_packets(5, 204);  // 188-spaced headers absent, 204-spaced present
    const Bytes five = oskavel_test::fixtures::ts_packets(5);
    // The fifth header starts at 4 * 188 = 752 and is four bytes long, so 756 bytes are just
    // enough and 755 are not. One bad header among the five is enough to reject the layout.
    const Case cases[] = {
        {"755 bytes of 188-byte packets", Bytes(five.begin(), five.begin() + 755), std::nullopt},
        {"756 bytes of 188-byte packets", Bytes(five.begin(), five.begin() + 756),
         std::pair{188u, 0u}},
        {"192-byte packets after a 4-byte prefix", oskavel_test::fixtures::ts_packets(5, 192, true), std::pair{192u, 4u}},
        {"204-byte packets", mixed, std::pair{204u, 0u}},
        {"a lone sync byte", Bytes{0x47}, std::nullopt},
        {"third header without payload or adaptation", cleared, std::nullopt},
        {"transport error in the fifth header", transport_error, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto layout = matcher::mpeg_ts_layout(c.prefix);
        ASSERT_EQ(layout.has_value(), c.expected.has_value()) << c.name;
        // Both sides are known to be empty here, so there is nothing further to compare.
        if (!layout) continue;
        EXPECT_EQ(layout->packet_size, c.expected->first) << c.name;
        EXPECT_EQ(layout->offset, c.expected->second) << c.name;
        EXPECT_EQ(layout->specificity, 20u) << c.name;
    }
}

}  // namespace
