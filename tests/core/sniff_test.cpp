/*
 * Checks how the first and last bytes of a file are classified as text, an office package, a ZIP
 * archive or another document format, and with what certainty. Two tables feed made-up samples
 * straight to sniff_samples, and shown turns each answer into one string to compare. A separate
 * test fills an archive past the limit on collected member names. The last one goes through
 * sniff_file with real paths, where read limits, links, pipes and folders matter.
 */
#include "formats/sniff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/format_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace sniff = oskavel_core::formats::sniff;
namespace fx = oskavel_test::fixtures;

namespace {

using fx::Bytes;
using sniff::HeadEnd;
using sniff::SniffKind;
using sniff::SniffResult;

// The kind's numeric value is the index into kNames, so the names must stay in the enum's order: a
// kind added in the middle shifts the later names, and one past the end reads outside the array.
std::string shown(const SniffResult& r) {
    static constexpr const char* kNames[] = {"Utf8Text",      "Utf16LeText",        "Utf16BeText", "WordPackage",
                                             "SpreadsheetPackage", "PresentationPackage", "OfficePackage",
                                             "ZipArchive",    "OleCompound",        "RichText",    "Pdf",
                                             "Unrecognized"};
    return std::string(kNames[static_cast<int>(r.kind)]) + "/" + std::to_string(r.certainty);
}

// Writes each code unit as it stands, without pairing surrogates, so a sample can hold a lone
// half. 0x0068 becomes 68 00 in little-endian order and 00 68 in big-endian.
Bytes utf16(std::u16string_view text, bool little_endian, bool mark) {
    Bytes out;
    if (mark) out = little_endian ? Bytes{0xFF, 0xFE} : Bytes{0xFE, 0xFF};
    for (char16_t unit : text) {
        const auto low = static_cast<std::uint8_t>(unit & 0xFF);
        const auto high = static_cast<std::uint8_t>(unit >> 8);
        if (little_endian) out.insert(out.end(), {low, high});
        else out.insert(out.end(), {high, low});
    }
    return out;
}

Bytes repeat(std::string_view text, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), text.begin(), text.end());
    return out;
}

// A local header by hand, so version, method and name can be anything.
Bytes local_header(std::string_view name, std::uint16_t version = 20, std::uint16_t method = 0) {
    Bytes out = {'P', 'K', 3, 4, static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8), 0, 0,
                 static_cast<std::uint8_t>(method), static_cast<std::uint8_t>(method >> 8)};
    // Zeros fill the time, date, checksum and size fields up to offset 26, where the name length
    // belongs. With a size of zero the next header can follow the name directly, so the tests can
    // join headers.
    out.resize(26, 0);
    // Name length, low byte first, then an extra field length of zero, so the name begins at
    // offset 30. For "word/document.xml" these bytes are 17, 0, 0, 0.
    out.insert(out.end(), {static_cast<std::uint8_t>(name.size()), static_cast<std::uint8_t>(name.size() >> 8), 0, 0});
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

TEST(SniffSamples, TextEncodings) {
    struct Case {
        const char* name;
        Bytes head;
        // Whether more bytes may follow the head (Cut) or the file stops there (EndOfFile): an
        // unfinished last character is forgiven only in the first case.
        HeadEnd end;
        std::string expected;
    };
    const std::string letters(100, 'a');
    // These two stand on either side of the limit for control characters: 20 of 200 is 10 % and no
    // longer text, 20 of 300 is about 6.7 % and still is.
    Bytes mostly_controls = repeat("abcdefghi\x01", 20);  // 10 % control characters
    Bytes few_controls = repeat("abcdefghijklmn\x01", 20);  // under 8 %
    Bytes c1_controls = repeat("abcdefgh\xC2\x85", 20);   // NEL counts against text
    // Over 16 KiB of two-byte characters: the window ends inside one of them.
    Bytes long_accented = repeat("caf\xC3\xA9 ", 4000);
    // C3 opens a two-byte character, so it may be the start of one that was cut. FF, in a row
    // below, occurs in no UTF-8 sequence and is refused even in a cut head.
    Bytes cut_mid_character = fx::concat({fx::bytes_of(letters), fx::bytes("\xC3")});
    Bytes utf16_cut_surrogate = fx::concat({utf16(u"plain text here", true, true), Bytes{0x3D, 0xD8}});
    // In the long accented sample a round is 6 bytes, and 16384 is 2730 times 6 plus 4, so a 16
    // KiB window ends right after C3. That row says EndOfFile, so a cut made by the window itself
    // must be forgiven too.
    const Case cases[] = {
        {"100 ASCII letters", fx::bytes_of(letters), HeadEnd::EndOfFile, "Utf8Text/1"},
        {"seven letters", fx::bytes("abcdefg"), HeadEnd::EndOfFile, "Unrecognized/0"},
        {"eight letters", fx::bytes("abcdefgh"), HeadEnd::EndOfFile, "Utf8Text/1"},
        {"byte-order mark and one letter", fx::bytes("\xEF\xBB\xBF" "a"), HeadEnd::EndOfFile, "Utf8Text/1"},
        {"byte-order mark then UTF-16 text is not tried as UTF-16",
         fx::concat({fx::bytes("\xEF\xBB\xBF"), utf16(u"hello world", true, false)}), HeadEnd::EndOfFile,
         "Unrecognized/0"},
        {"UTF-16LE without a mark", utf16(u"hello world, plain text", true, false), HeadEnd::EndOfFile,
         "Utf16LeText/1"},
        {"UTF-16BE without a mark", utf16(u"hello world, plain text", false, false), HeadEnd::EndOfFile,
         "Utf16BeText/1"},
        {"UTF-16BE with its mark", utf16(u"hello world", false, true), HeadEnd::EndOfFile, "Utf16BeText/1"},
        {"UTF-16LE with its mark", utf16(u"h\u00e9llo", true, true), HeadEnd::EndOfFile, "Utf16LeText/1"},
        {"UTF-16 mark and a lone low surrogate", utf16(u"ab\xDC00" "cd", true, true), HeadEnd::EndOfFile,
         "Unrecognized/0"},
        {"10 % control characters", mostly_controls, HeadEnd::EndOfFile, "Unrecognized/0"},
        {"under 8 % control characters", few_controls, HeadEnd::EndOfFile, "Utf8Text/1"},
        {"C1 controls count against text", c1_controls, HeadEnd::EndOfFile, "Unrecognized/0"},
        {"accented text longer than the window", long_accented, HeadEnd::EndOfFile, "Utf8Text/1"},
        {"character cut where the sample ends", cut_mid_character, HeadEnd::Cut, "Utf8Text/1"},
        {"character cut at the end of the file", cut_mid_character, HeadEnd::EndOfFile, "Unrecognized/0"},
        {"invalid byte where the sample ends", fx::concat({fx::bytes_of(letters), fx::bytes("\xFF")}), HeadEnd::Cut,
         "Unrecognized/0"},
        {"high surrogate cut where the sample ends", utf16_cut_surrogate, HeadEnd::Cut, "Utf16LeText/1"},
        {"high surrogate at the end of the file", utf16_cut_surrogate, HeadEnd::EndOfFile, "Unrecognized/0"},
        {"binary zeros", Bytes(64, 0), HeadEnd::EndOfFile, "Unrecognized/0"},
        {"empty", Bytes{}, HeadEnd::EndOfFile, "Unrecognized/0"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(sniff::sniff_samples(c.head, {}, c.end)), c.expected) << c.name;
}

TEST(SniffSamples, PackagesAndDocuments) {
    struct Case {
        const char* name;
        Bytes head;
        Bytes tail;
        std::string expected;
    };
    fx::ZipMembers no_types = fx::word_package();
    no_types.erase(no_types.begin());
    fx::ZipMembers both = fx::word_package();
    both.emplace_back("xl/workbook.xml", "<workbook/>");
    const fx::ZipMembers slides = {{"[Content_Types].xml", "x"}, {"ppt/presentation.xml", "x"}};
    // Comes out as a Word package only if leading separators are dropped, backslashes count as
    // slashes and case is ignored.
    const fx::ZipMembers backslashes = {{"\\[Content_Types].xml", "x"}, {"/Word\\Document.XML", "x"}};
    const fx::ZipMembers binary_sheet = {{"[Content_Types].xml", "x"}, {"xl/workbook.bin", "x"}};
    const fx::ZipMembers rels_only = {{"[Content_Types].xml", "x"}, {"_rels/.rels", "x"}};
    const fx::ZipMembers word_parts_only = {{"word/styles.xml", "x"}};
    const fx::ZipMembers unrelated = {{"photos/a.jpg", "x"}, {"notes.txt", "y"}};
    const Bytes pdf_with_zip = fx::concat({fx::bytes("%PDF-1.7\n"), fx::python_zip(fx::word_package())});
    // Each name only in the central directory at the end: the head alone has no names.
    const Bytes deflated = fx::python_zip(fx::word_package(), true);
    // For ZIP data the certainty follows the names: 0 when none could be read, 1 when they are
    // unrelated or only part of the evidence, 2 for an office main part together with content
    // types. The handmade headers have no central directory, so their names come from the local
    // headers alone.
    const Case cases[] = {
        {"word package with content types", fx::python_zip(fx::word_package()), {}, "WordPackage/2"},
        {"word package without content types", fx::python_zip(no_types), {}, "WordPackage/1"},
        {"deflated members", deflated, {}, "WordPackage/2"},
        {"word and spreadsheet parts", fx::python_zip(both), {}, "OfficePackage/1"},
        {"spreadsheet package", fx::python_zip(fx::spreadsheet_package()), {}, "SpreadsheetPackage/2"},
        {"binary workbook", fx::python_zip(binary_sheet), {}, "SpreadsheetPackage/2"},
        {"presentation package", fx::python_zip(slides), {}, "PresentationPackage/2"},
        {"backslashes, leading separators and capitals", fx::python_zip(backslashes), {}, "WordPackage/2"},
        {"content types and package relationships only", fx::python_zip(rels_only), {}, "OfficePackage/1"},
        {"office folder without content types", fx::python_zip(word_parts_only), {}, "ZipArchive/1"},
        {"unrelated members", fx::python_zip(unrelated), {}, "ZipArchive/1"},
        {"no header can be parsed", fx::concat({fx::bytes("PK\x03\x04"), Bytes(40, 0xEE)}), {}, "ZipArchive/0"},
        {"names in the tail sample", fx::cut(fx::python_zip(fx::word_package()), 4),
         fx::python_zip(fx::word_package()), "WordPackage/2"},
        {"method 12 and version 9 are not trusted",
         fx::concat({local_header("[Content_Types].xml", 20, 12), local_header("word/document.xml", 9)}), {},
         "ZipArchive/0"},
        {"version 63 and deflate are trusted",
         fx::concat({local_header("[Content_Types].xml", 63, 8), local_header("word/document.xml")}), {},
         "WordPackage/2"},
        {"a name with a control character is skipped",
         fx::concat({local_header("[Content_Types].xml"), local_header("word/document.xml\x01")}), {},
         "ZipArchive/1"},
        {"PDF that contains ZIP headers", pdf_with_zip, {}, "Pdf/2"},
        {"compound document", fx::concat({fx::bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), Bytes(504, 0)}), {},
         "OleCompound/2"},
        {"RTF", fx::bytes("{\\rtf1\\ansi hello}"), {}, "RichText/2"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(sniff::sniff_samples(c.head, c.tail, HeadEnd::Cut)), c.expected) << c.name;
}

// The archive has 1 + 4200 + 1 = 4202 members, and the one that would make it a Word package comes
// last, beyond the limit. The plain archive result shows that sniff_samples is bound by the limit
// as well as the collector.
TEST(SniffSamples, MemberNamesStopAt4096) {
    fx::ZipMembers members = {{"[Content_Types].xml", ""}};
    for (int i = 0; i < 4200; ++i) members.emplace_back("m/" + std::to_string(i), "");
    members.emplace_back("word/document.xml", "");
    const Bytes archive = fx::python_zip(members);
    std::set<std::string> names;
    sniff::collect_zip_member_names(archive, names);
    EXPECT_EQ(names.size(), 4096u);
    EXPECT_FALSE(names.contains("word/document.xml"));
    EXPECT_EQ(shown(sniff::sniff_samples(archive, {}, HeadEnd::EndOfFile)), "ZipArchive/1");
}

TEST(SniffFile, ReadsHeadAndTailOfRegularFilesOnly) {
    oskavel_tests::TempDir dir;
    const Bytes package = fx::python_zip(fx::word_package());
    const std::string docx = dir.write("a.docx", fx::as_string(package));
    // A head too short to hold any name: the central directory in the tail decides.
    auto from_tail = sniff::sniff_file(docx, 4, 65557);
    ASSERT_TRUE(from_tail) << from_tail.error().message;
    EXPECT_EQ(shown(*from_tail), "WordPackage/2");
    // A tail limit of 0 leaves just the 4 signature bytes: enough for a ZIP archive, but with
    // certainty 0 because no name was seen.
    auto without_tail = sniff::sniff_file(docx, 4, 0);
    ASSERT_TRUE(without_tail);
    EXPECT_EQ(shown(*without_tail), "ZipArchive/0");

    // Text cut by the head limit inside a character is still text.
    const std::string notes = dir.write("notes.txt", std::string(30, 'a') + "\xC3\xA9" + std::string(30, 'b'));
    // 30 letters and C3 make 31 bytes, so A9 stays unread. The answer is text only if sniff_file
    // reports the head as cut.
    auto cut_text = sniff::sniff_file(notes, 31, 0);
    ASSERT_TRUE(cut_text);
    EXPECT_EQ(shown(*cut_text), "Utf8Text/1");

    // The link leads to a package accepted above, so its refusal is due to the link and not to the
    // content.
    ASSERT_EQ(::symlink(docx.c_str(), dir.file("link.docx").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    struct Refusal {
        std::string path;
        std::string message;
    };
    const Refusal refusals[] = {
        {dir.file("link.docx"), "refusing to inspect a symbolic link"},
        {dir.file("pipe"), "checkpoint candidate is not a regular file"},  // must not wait for a writer
        {dir.path(), "checkpoint candidate is not a regular file"},
    };
    for (const Refusal& r : refusals) {
        auto refused = sniff::sniff_file(r.path, 262144, 65557);
        ASSERT_FALSE(refused) << r.path;
        EXPECT_EQ(refused.error().message, r.message) << r.path;
        EXPECT_EQ(refused.error().kind, oskavel_core::base::errors::IoErrorKind::InvalidInput) << r.path;
    }
    // A path that does not exist has its own error kind, so a caller can tell it from one refused
    // for its type.
    auto missing = sniff::sniff_file(dir.file("missing"), 16, 16);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
}

}  // namespace
