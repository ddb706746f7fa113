/*
 * Checks the path from raw PhotoRec screen output to progress values. Bytes are fed to a small
 * terminal model, whose text is compared with what a real screen would show. The parsing tests
 * then read percent, pass and remaining time from such text, and the reader test checks how
 * successive parses are merged. The last test replays a stored capture through a shared helper.
 */
#include "engines/photorec/terminal.hpp"

#include "support/engine_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace oskavel_core::engines::photorec;

// Starts from an empty screen each time and feeds all bytes in one call. The text leaves out
// trailing blanks and whole blank rows, so something drawn on row 5 appears directly below row 1.
std::string screen_after(std::string_view bytes) {
    ProgressTerminal terminal;
    terminal.feed(bytes);
    return terminal.text();
}

struct ScreenCase {
    std::string name;
    std::string bytes;
    std::string text;
};

// Positions in sequences count from 1, and 0 or a missing number means 1. Moving the cursor erases
// nothing: in the tab case X lands on b, the tab then passes over c to column 8, and c stays
// visible. Text past column 256 does not wrap to a new row.
TEST(ProgressTerminal, DrawsWhatTheBytesSay) {
    const std::string full(300, 'x');
    const std::vector<ScreenCase> cases = {
        {"plain", "ab\r\ncd", "ab\ncd"},
        {"line feed keeps the column", "ab\ncd", "ab\n  cd"},
        {"backspace and tab", "abc\b\bX\tY", "aXc     Y"},
        {"past the last column", full, std::string(256, 'x')},
        {"erase all keeps the cursor", "hello\x1b[2Jab", "     ab"},
        {"erase below from the cursor", "abcdef\r\nghi\x1b[1;3H\x1b[J", "ab"},
        {"erase below, no parameter 0", "abcdef\r\nghi\x1b[1;3H\x1b[0J", "ab"},
        {"erase above through the cursor", "abcdef\r\nghi\x1b[1;3H\x1b[1J", "   def\nghi"},
        {"erase with another value does nothing", "abc\x1b[3J", "abc"},
        {"stale digits are cleared", "Pass 1 - Reading sector 979840/1000000\x1b[H\x1b[JPass 2 - Reading sector 79840",
         "Pass 2 - Reading sector 79840"},
        {"erase line to end", "abcdef\x1b[1;3H\x1b[K", "ab"},
        {"erase line start", "abcdef\x1b[1;3H\x1b[1K", "   def"},
        {"erase line all", "abcdef\x1b[1;3H\x1b[2K", ""},
        {"cursor position", "ab\x1b[5;10Hx", "ab\n         x"},
        {"home", "ab\x1b[Hc\x1b[0;0Hd", "db"},
        {"row only", "ab\x1b[3dz", "ab\n  z"},
        {"column", "abc\x1b[2GZ\x1b[GY", "YZc"},
        {"moves", "\x1b[2B\x1b[3Cx\x1b[A\x1b[2Dy\x1bMz", "   z\n  y\n   x"},
        {"plus sign", "ab\x1b[+2;+3Hq", "ab\n  q"},
        {"private sequence consumed", "a\x1b[?25lb", "ab"},
        {"charset designation leaves its letter", "\x1b(Ba", "Ba"},
        {"utf-8 bytes leave nothing", "a\xc3\xa9" "b", "ab"},
        {"other controls ignored", "a\x0f\x07\x7f" "b", "ab"},
        {"huge parameters are capped", "\x1b[99999999999999999999;99999999H\x1b[99999Cx", std::string(255, ' ') + "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(screen_after(c.bytes), c.text) << c.name;
}

// The screen has 64 rows and 256 columns, while the cursor is reported from 0, so the limits are
// 63 and 255 and the sequence for 5;10 gives 4 and 9.
TEST(ProgressTerminal, ClampsTheCursorToTheScreen) {
    ProgressTerminal terminal;
    terminal.feed("\x1b[99d");
    EXPECT_EQ(terminal.cursor_row(), 63u);
    terminal.feed(std::string(100, '\n'));
    terminal.feed("a\r\x1b[999C");
    EXPECT_EQ(terminal.cursor_row(), 63u);
    EXPECT_EQ(terminal.cursor_column(), 255u);
    terminal.feed("\x1b[5;10H");
    EXPECT_EQ(terminal.cursor_row(), 4u);
    EXPECT_EQ(terminal.cursor_column(), 9u);
    terminal.feed("\x1b[2J");
    EXPECT_EQ(terminal.cursor_row(), 4u);
    EXPECT_EQ(terminal.cursor_column(), 9u);
}

// Leading zeros and the semicolon count toward the limit: 61 zeros plus the three bytes of 1;3
// make exactly 64, and the row still reads as 1.
TEST(ProgressTerminal, AbandonsASequenceAtItsSixtyFifthParameterByte) {
    // 64 parameter bytes still make a sequence.
    EXPECT_EQ(screen_after("\x1b[" + std::string(61, '0') + "1;3Hx"), "  x");
    // The 65th is dropped with the sequence; the rest is text.
    EXPECT_EQ(screen_after("\x1b[" + std::string(64, '1') + "2;5Hx"), ";5Hx");
}

struct PercentCase {
    std::string line;
    std::optional<float> percent;
};

// A candidate that is out of range or too long to read is passed over, not fatal: 150% is skipped
// and 1/4 gives 25. A fraction needs a nonzero total no smaller than its first number, and chains
// such as 12/34/56 are no fraction at all.
TEST(ProgressText, ReadsPercents) {
    const std::vector<PercentCase> cases = {
        {"Pass 1 - Reading sector 123/1000", 12.3f},
        {"45.5%", 45.5f},
        {"150% 1/4", 25.0f},
        {std::string(40, '9') + "% 1/4", 25.0f},
        {std::string(40, '9') + "%", std::nullopt},
        {"x%", std::nullopt},
        {"%", std::nullopt},
        {"12/34/56", std::nullopt},
        {"1.2.3%", std::nullopt},
        {".%", std::nullopt},
        {"100%", 100.0f},
        {"5/0", std::nullopt},
        {"7/5", std::nullopt},
        {"(3/4)", 75.0f},
        {"no numbers", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_percent(c.line);
        // Comparing presence first, with an assertion that stops the test, keeps the dereference
        // of the expected value below from touching an empty optional.
        ASSERT_EQ(got.has_value(), c.percent.has_value()) << c.line;
        if (got) {
            EXPECT_FLOAT_EQ(*got, *c.percent) << c.line;
        }
    }
}

// Units must run from hours down without repeats, and a bare number or a value ending in minutes
// is refused. The last hour count times 3,600 is 18,446,744,073,709,551,600 seconds, which just
// fits in 64 bits, but turning it into milliseconds overflows, so the result is empty.
TEST(ProgressText, ReadsDurationsAndNumbers) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> durations = {
        {"0h01m05", 65000},  {"0h00m00", 0},         {"2m5", 125000},       {"30s", 30000},
        {"45", std::nullopt}, {"90m", std::nullopt}, {"1m1h", std::nullopt}, {"1h1h", std::nullopt},
        {"h", std::nullopt},  {"", std::nullopt},    {"1h5s7", 3607000},    {"5s7", std::nullopt},
        {"99999999999999999999h", std::nullopt},     {"5124095576030431h", std::nullopt},
    };
    for (const auto& [text, ms] : durations) EXPECT_EQ(parse_photorec_duration_ms(text), ms) << text;
    EXPECT_EQ(parse_number_after_word(" 2 - Reading"), 2u);
    EXPECT_EQ(parse_number_after_word("word"), std::nullopt);
    // The largest 32-bit value is accepted; one more gives no number instead of wrapping to 0.
    EXPECT_EQ(parse_number_after_word("x4294967295"), 4294967295u);
    EXPECT_EQ(parse_number_after_word("x4294967296"), std::nullopt);
}

// Each value is searched for separately from the bottom up, so the remaining time can come from a
// different line than the status: 10 minutes and 5 seconds give 605,000 ms.
TEST(ProgressText, ReadsTheLowestStatusOfAScreen) {
    const auto parsed = parse_progress_text(
        "PhotoRec 7.1\nEstimated time to completion 0h10m05\nPass 2 - Reading sector 500/1000, 3 files found");
    EXPECT_EQ(parsed.status_line, "Pass 2 - Reading sector 500/1000, 3 files found");
    ASSERT_TRUE(parsed.percent);
    EXPECT_FLOAT_EQ(*parsed.percent, 50.0f);
    EXPECT_EQ(parsed.pass, 2u);
    EXPECT_EQ(parsed.estimated_remaining_ms, 605000u);

    const auto nothing = parse_progress_text("PhotoRec 7.1\nDisk identification, please wait...");
    EXPECT_FALSE(nothing.status_line || nothing.percent || nothing.pass || nothing.estimated_remaining_ms);

    // A key word without a value does not stop the search above it.
    const auto above = parse_progress_text("Estimated time to completion 0h00m09\nEstimated time to completion soon");
    EXPECT_EQ(above.estimated_remaining_ms, 9000u);

    // The line is 628 characters long, well over the limit, so the stored status has to be cut.
    std::string long_line = "Pass 1 - Reading sector 1/2 " + std::string(600, 'y');
    EXPECT_EQ(parse_progress_text(long_line).status_line->size(), max_status_line_characters);
}

// The second parse has no estimate, so the 9,000 ms of the first stay while pass and percent move
// on. Only `reset()` empties the values.
TEST(ProgressText, ReaderKeepsWhatANewParseLacks) {
    ProgressLogReader reader;
    reader.update(parse_progress_text("Pass 1 - Reading sector 1/4\nEstimated time to completion 0h00m09"));
    reader.update(parse_progress_text("Pass 2 - Reading sector 2/4"));
    EXPECT_EQ(reader.pass, 2u);
    EXPECT_FLOAT_EQ(*reader.percent, 50.0f);
    EXPECT_EQ(reader.estimated_remaining_ms, 9000u);
    reader.reset();
    EXPECT_FALSE(reader.status_line || reader.percent || reader.pass || reader.estimated_remaining_ms);
}

TEST(ProgressText, ReplaysARealCaptureWithoutStaleDigits) {
    // Binary mode matters, since the carriage returns and line feeds of the capture steer the
    // cursor and must arrive unchanged.
    std::ifstream file(std::string(OSKAVEL_FIXTURES_DIR) + "/engines/photorec-sparse-6g.stdout", std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream bytes;
    bytes << file.rdbuf();
    oskavel_tests::engine_fixtures::expect_only_drawn_states(bytes.str(), 100, 15);
    oskavel_tests::engine_fixtures::expect_only_drawn_states(bytes.str(), 7, 15);
    oskavel_tests::engine_fixtures::expect_only_drawn_states(bytes.str(), bytes.str().size(), 1);
}

}  // namespace
