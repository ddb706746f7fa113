/*
 * Checks the UTF-8 helpers: replacing invalid bytes, trimming white space, folding ASCII case, and
 * counting or cutting by code point or byte. Malformed input is part of the contract, so many
 * cases hold broken sequences and fix how they are split.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace text = oskavel_core::base::text;

namespace {

const std::string fffd = "\xEF\xBF\xBD";

struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    // One mark stands for the longest prefix that could still have become a character. E2 82 is
    // such a prefix and gives one mark; after ED only 80..9F may follow, so in ED A0 80 each byte
    // fails alone and gives three.
    const LossyCase cases[] = {
        {"ascii unchanged", "plain.txt", "plain.txt"},
        {"valid multibyte unchanged", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + fffd + "z"},
        {"two lone continuations are two subparts", "\x80\x80", fffd + fffd},
        {"truncated three-byte sequence is one subpart", "\xE2\x82z", fffd + "z"},
        {"truncated four-byte at end", "x\xF0\x9F\x98", "x" + fffd},
        {"overlong lead C0", "\xC0\xAF", fffd + fffd},
        {"surrogate ED A0 80 is three subparts", "\xED\xA0\x80", fffd + fffd + fffd},
        {"E0 needs A0..BF second byte", "\xE0\x80\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"F5 is never a lead", "\xF5", fffd},
        {"invalid then valid", "\xFF\xC3\xA9", fffd + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::utf8_lossy(c.input), c.expected) << c.name;
        // Input and expected text are equal exactly when nothing was replaced, so the same table
        // also settles validity.
        EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.expected) << c.name;
    }
}

TEST(Whitespace, TrimsUnicodeWhiteSpaceOnly) {
    // In the last row the space goes but the stray 80 stays: an invalid byte is not white space.
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0no-break\xC2\xA0", "no-break"},
        {"\xE3\x80\x80ideographic\xE2\x80\xA8", "ideographic"},
        {"\xE2\x80\x8Bzero-width-space-is-not-white\xE2\x80\x8B",
         "\xE2\x80\x8Bzero-width-space-is-not-white\xE2\x80\x8B"},
        {"\xC2\x85next-line\xC2\x85", "next-line"},
        {"   ", ""},
        {"\x80 ", "\x80"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(text::trim(input), expected) << input;
    EXPECT_EQ(text::trim_start("  a "), "a ");
    EXPECT_EQ(text::trim_end("  a "), "  a");
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(text::ascii_lowercase("JPEG \xC3\x89t\xC3\xA9 I"), "jpeg \xC3\x89t\xC3\xA9 i");
    EXPECT_EQ(text::ascii_uppercase("docx \xC3\xA9"), "DOCX \xC3\xA9");
    EXPECT_TRUE(text::ascii_equal_ignore_case("IMG_0001.JPG", "img_0001.jpg"));
    EXPECT_FALSE(text::ascii_equal_ignore_case("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(text::ascii_starts_with_ignore_case("~$Report.docx", "~$REP"));
    EXPECT_TRUE(text::ascii_ends_with_ignore_case("a.TMP", ".tmp"));
    // The suffix is longer than the text, which must give false and not a comparison from before
    // its start.
    EXPECT_FALSE(text::ascii_ends_with_ignore_case("tmp", ".tmp"));
}

TEST(CodePoints, CountsAndCutsWithoutSplittingSequences) {
    // The characters take 1, 2, 3, 4 and 1 bytes, so cuts may fall only after byte 1, 3, 6, 10 or
    // 11. A limit of 5 therefore falls back to 3, and 9 falls back to 6.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(text::code_point_count(s), 5u);
    EXPECT_EQ(text::code_point_count("\xFF\xFF"), 2u);
    EXPECT_EQ(text::truncate_code_points(s, 0), "");
    EXPECT_EQ(text::truncate_code_points(s, 2), "a\xC3\xA9");
    EXPECT_EQ(text::truncate_code_points(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(text::truncate_code_points(s, 99), s);

    // Byte limits: a sequence that does not fit whole is left out whole.
    EXPECT_EQ(text::truncate_bytes(s, 0), "");
    EXPECT_EQ(text::truncate_bytes(s, 2), "a");
    EXPECT_EQ(text::truncate_bytes(s, 5), "a\xC3\xA9");
    EXPECT_EQ(text::truncate_bytes(s, 9), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(text::truncate_bytes(s, 10), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(text::truncate_bytes(s, 99), s);
    EXPECT_EQ(text::truncate_bytes("a\xE2\x82", 2), "a");  // a cut-off sequence is one unit
}

}  // namespace
