// PhotoRec's progress, read from its screen: the captured standard output is fed to a small
// 64 × 256 screen model, and the screen's text is parsed for the status line, the percent, the
// pass and the remaining time. Pure computation on bytes and text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskavel_core::engines::photorec {

class ProgressTerminal {
public:
    static constexpr std::size_t rows = 64;
    static constexpr std::size_t columns = 256;
    static constexpr std::size_t max_parameter_bytes = 64;

    ProgressTerminal();

    void feed(std::string_view bytes);
    void feed(char byte);
    // Rows top to bottom without their trailing spaces, empty rows left out, joined by line feeds.
    std::string text() const;

    std::size_t cursor_row() const { return row_; }
    std::size_t cursor_column() const { return column_; }

private:
    enum class State { Ground, Escape, ControlSequence };
    void execute(char final_byte);
    void blank(std::size_t row, std::size_t from, std::size_t to);  // columns [from, to)

    std::array<std::array<char, columns>, rows> screen_;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    State state_ = State::Ground;
    std::string parameters_;
};

struct ParsedProgress {
    std::optional<std::string> status_line;
    std::optional<float> percent;
    std::optional<std::uint32_t> pass;
    std::optional<std::uint64_t> estimated_remaining_ms;
};

// The last known value of each field; a parse that yields nothing for a field keeps the old one.
struct ProgressLogReader {
    std::optional<std::string> status_line;
    std::optional<float> percent;
    std::optional<std::uint32_t> pass;
    std::optional<std::uint64_t> estimated_remaining_ms;

    void update(const ParsedProgress& parsed);
    void reset() { *this = ProgressLogReader{}; }
};

inline constexpr std::size_t max_status_line_characters = 512;

ParsedProgress parse_progress_text(std::string_view text);
// "45.5%" or the first fraction "123/1000" of a line, as a percent from 0 to 100.
std::optional<float> parse_percent(std::string_view line);
// The first run of digits in `text` as a 32-bit number.
std::optional<std::uint32_t> parse_number_after_word(std::string_view text);
// "0h01m05", "2m5", "30s" in milliseconds.
std::optional<std::uint64_t> parse_photorec_duration_ms(std::string_view text);

}  // namespace oskavel_core::engines::photorec
