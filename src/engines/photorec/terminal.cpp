/*
 * Emulates a small text screen and reads progress figures out of screen text. ProgressTerminal
 * applies the bytes it is fed to a grid of characters, following a subset of terminal control
 * sequences, and text() returns the rows that are not blank. parse_progress_text takes screen text
 * apart into status line, percentage, pass and remaining time, and ProgressLogReader::update
 * merges such a result into the last known values. Cursor, parser state and collected parameters
 * persist between feeds, so output may be cut at any byte but has to be fed in order.
 */
#include "engines/photorec/terminal.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "base/text.hpp"

namespace oskavel_core::engines::photorec {

namespace text = base::text;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A whole text as a number of type T, nothing left over.
template <typename T>
std::optional<T> read_whole(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Trailing characters and a number too large for T both give no value, so "12x" is not read as
    // 12.
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// Needs value <= last. Comparing step with the room left avoids a sum that could overflow: from 20
// with last 24, a step of 10 exceeds the room of 4 and gives 24.
std::size_t capped_add(std::size_t value, std::uint64_t step, std::size_t last) {
    return step >= last - value ? last : value + static_cast<std::size_t>(step);
}

// Stops at 0 where unsigned subtraction would wrap: 3 less 5 gives 0.
std::size_t capped_sub(std::size_t value, std::uint64_t step) {
    return step >= value ? 0 : value - static_cast<std::size_t>(step);
}

}  // namespace

ProgressTerminal::ProgressTerminal() {
    // Cells start as spaces because text() recognises blank cells by that character.
    for (auto& line : screen_) line.fill(' ');
}

// Fills the half-open range from up to but not including to. Nothing is checked here, so row must
// be below rows and to at most columns.
void ProgressTerminal::blank(std::size_t row, std::size_t from, std::size_t to) {
    std::fill(screen_[row].begin() + static_cast<std::ptrdiff_t>(from),
              screen_[row].begin() + static_cast<std::ptrdiff_t>(to), ' ');
}

void ProgressTerminal::feed(std::string_view bytes) {
    for (char byte : bytes) feed(byte);
}

// A state machine that takes one byte at a time: Ground draws and moves, Escape follows an ESC
// byte, and ControlSequence collects parameters until a final byte runs execute.
void ProgressTerminal::feed(char byte) {
    const auto c = static_cast<unsigned char>(byte);
    switch (state_) {
        case State::Ground:
            if (c == 0x08) {
                column_ = capped_sub(column_, 1);
            } else if (c == 0x09) {
                // Moves to the next multiple of 8 without drawing, so column 10 goes to 16; the
                // last column is the limit.
                column_ = std::min<std::size_t>(column_ / 8 * 8 + 8, columns - 1);
            } else if (c == 0x0A) {
                // The column stays as it is, since a line feed alone does not return to column 0.
                // On the bottom row the cursor stays put and nothing scrolls.
                row_ = capped_add(row_, 1, rows - 1);
            } else if (c == 0x0D) {
                column_ = 0;
            } else if (c == 0x1B) {
                state_ = State::Escape;
            } else if (c >= 0x20 && c <= 0x7E) {
                screen_[row_][column_] = static_cast<char>(c);
                // There is no wrapping: in the last column the cursor stays, and the next
                // character overwrites that cell.
                column_ = capped_add(column_, 1, columns - 1);
            }
            return;
        case State::Escape:
            if (c == 'M') {
                row_ = capped_sub(row_, 1);
                state_ = State::Ground;
            } else if (c == '[') {
                parameters_.clear();
                state_ = State::ControlSequence;
            } else {
                state_ = State::Ground;
            }
            return;
        case State::ControlSequence:
            // Bytes from 0x40 to 0x7E end the sequence and name its action; others are collected
            // as parameters up to max_parameter_bytes, which bounds the memory a sequence without
            // an end can take.
            if (c >= 0x40 && c <= 0x7E) {
                execute(static_cast<char>(c));
                state_ = State::Ground;
            } else if (parameters_.size() < max_parameter_bytes) {
                parameters_.push_back(static_cast<char>(c));
            } else {
                state_ = State::Ground;
            }
            return;
    }
}

void ProgressTerminal::execute(char final_byte) {
    // rest and the pieces cut from it are views into buffer, so buffer has to live until the
    // parameters are read.
    std::string buffer = text::utf8_lossy(parameters_);
    std::string_view rest(buffer);
    while (!rest.empty() && (rest.front() == '?' || rest.front() == '<' || rest.front() == '>')) rest.remove_prefix(1);
    std::vector<std::uint64_t> parameters;
    for (;;) {
        const std::size_t semicolon = rest.find(';');
        std::string_view piece = rest.substr(0, semicolon);
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        // Missing or unreadable numbers count as 0 and keep their place: "12;40" gives 12 and 40,
        // ";5" gives 0 and 5. Empty text still gives one 0, so parameters[0] exists.
        parameters.push_back(read_whole<std::uint64_t>(piece).value_or(0));
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    const std::uint64_t p1 = parameters[0];
    // For relative moves a missing or zero count means one step.
    const std::uint64_t n = p1 >= 1 ? p1 : 1;
    // Positions arrive counted from 1 and are stored from 0, with 0 treated as 1: both 0 and 1
    // give index 0, 5 gives 4, and anything too large gives last.
    auto to_index = [](std::uint64_t value, std::size_t last) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(value, 1) - 1, last));
    };
    switch (final_byte) {
        case 'A': row_ = capped_sub(row_, n); break;
        case 'B': row_ = capped_add(row_, n, rows - 1); break;
        case 'C': column_ = capped_add(column_, n, columns - 1); break;
        case 'D': column_ = capped_sub(column_, n); break;
        case 'G': column_ = to_index(p1, columns - 1); break;
        case 'H':
        case 'f':
            row_ = to_index(p1, rows - 1);
            column_ = parameters.size() > 1 ? to_index(parameters[1], columns - 1) : 0;
            break;
        case 'J':
            // Erase in display; the cursor stays. The engines' screen library clears with it and
            // then skips blank cells, so a screen that ignored it would keep stale digits.
            if (p1 == 0) {
                blank(row_, column_, columns);
                for (std::size_t r = row_ + 1; r < rows; ++r) blank(r, 0, columns);
            } else if (p1 == 1) {
                for (std::size_t r = 0; r < row_; ++r) blank(r, 0, columns);
                // The cursor's own cell is erased too, hence the + 1, as blank leaves out its end.
                blank(row_, 0, column_ + 1);
            } else if (p1 == 2) {
                for (std::size_t r = 0; r < rows; ++r) blank(r, 0, columns);
            }
            break;
        case 'K':
            // Unlike 'J', an unknown parameter here acts like 0 and erases from the cursor to the
            // end of the row.
            if (p1 == 1) blank(row_, 0, column_ + 1);
            else if (p1 == 2) blank(row_, 0, columns);
            else blank(row_, column_, columns);
            break;
        case 'd': row_ = to_index(p1, rows - 1); break;
        default: break;
    }
}

std::string ProgressTerminal::text() const {
    std::string out;
    for (const auto& line : screen_) {
        std::string_view view(line.data(), line.size());
        const std::size_t end = view.find_last_not_of(' ');
        // Blank rows are left out entirely, so a line's position in the result does not tell its
        // row. Leading spaces are kept, trailing ones cut.
        if (end == std::string_view::npos) continue;
        if (!out.empty()) out.push_back('\n');
        out.append(view.substr(0, end + 1));
    }
    return out;
}

// A value missing from the new reading leaves the old one in place, so a half-drawn screen does
// not wipe known progress.
void ProgressLogReader::update(const ParsedProgress& parsed) {
    if (parsed.status_line) status_line = parsed.status_line;
    if (parsed.percent) percent = parsed.percent;
    if (parsed.pass) pass = parsed.pass;
    if (parsed.estimated_remaining_ms) estimated_remaining_ms = parsed.estimated_remaining_ms;
}

// Takes the number before the last percent sign, or failing that the first usable fraction:
// "Reading sector 500/2000" gives 25. A sign without a number before it ends the search with no
// value, while a number above 100 goes on to the fractions.
std::optional<float> parse_percent(std::string_view line) {
    const std::size_t sign = line.rfind('%');
    if (sign != std::string_view::npos) {
        if (sign == 0 || !(is_digit(line[sign - 1]) || line[sign - 1] == '.')) return std::nullopt;
        std::size_t start = sign;
        while (start > 0 && (is_digit(line[start - 1]) || line[start - 1] == '.')) --start;
        const std::string_view digits = line.substr(start, sign - start);
        float value = 0.0f;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (end != digits.data() + digits.size()) return std::nullopt;
        // Too large for a float is above 100 like any other: the fraction may still tell.
        if (error == std::errc() && value >= 0.0f && value <= 100.0f) return value;
        if (error != std::errc() && error != std::errc::result_out_of_range) return std::nullopt;
    }
    auto keep = [](char c) { return is_digit(c) || c == '/'; };
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t end = i;
        while (end < line.size() && !is_space(line[end])) ++end;
        // Brackets and punctuation around a word are stripped, so "(500/2000)," is read as
        // "500/2000".
        std::string_view piece = line.substr(i, end - i);
        i = end;
        while (!piece.empty() && !keep(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && !keep(piece.back())) piece.remove_suffix(1);
        const std::size_t slash = piece.find('/');
        if (slash == std::string_view::npos) continue;
        const auto done = read_whole<double>(piece.substr(0, slash));
        const auto total = read_whole<double>(piece.substr(slash + 1));
        // A total of 0 is refused before the division, and done may not exceed total, which keeps
        // the result between 0 and 100.
        if (done && total && *done >= 0.0 && *done <= *total && *total > 0.0)
            return static_cast<float>(*done * 100.0 / *total);
    }
    return std::nullopt;
}

// Skips to the first run of digits, whatever comes before it: " 1 - Reading" gives 1. No digits,
// or a number beyond 32 bits, gives no value.
std::optional<std::uint32_t> parse_number_after_word(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && !is_digit(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && is_digit(text[end])) ++end;
    return read_whole<std::uint32_t>(text.substr(start, end - start));
}

// Reads digits with the units h, m and s: "1h02m03s" is 62 minutes and 3 seconds, 3,723 seconds,
// thus 3,723,000 ms. The whole text has to fit the pattern, otherwise there is no value.
std::optional<std::uint64_t> parse_photorec_duration_ms(std::string_view text) {
    std::optional<std::uint64_t> hours, minutes, seconds;
    int last_unit = 0;  // 0 none, 1 h, 2 m, 3 s
    std::size_t digits_start = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (is_digit(c)) continue;
        const int unit = c == 'h' ? 1 : c == 'm' ? 2 : c == 's' ? 3 : 0;
        // Units must come in falling order and at most once, so "5m1h" and "1m2m" are refused.
        if (unit == 0 || unit <= last_unit) return std::nullopt;
        const auto value = read_whole<std::uint64_t>(text.substr(digits_start, i - digits_start));
        if (!value) return std::nullopt;
        (unit == 1 ? hours : unit == 2 ? minutes : seconds) = value;
        last_unit = unit;
        digits_start = i + 1;
    }
    if (digits_start < text.size()) {
        // Final digits without a unit are seconds, but only after hours or minutes: "5m30" gives
        // 330,000 ms, while a bare "45" is refused as ambiguous.
        if (!hours && !minutes) return std::nullopt;
        const auto value = read_whole<std::uint64_t>(text.substr(digits_start));
        if (!value) return std::nullopt;
        seconds = value;
    }
    if (!hours && !minutes && !seconds) return std::nullopt;
    const std::uint64_t h = hours.value_or(0), m = minutes.value_or(0), s = seconds.value_or(0);
    if (m > 59 || s > 59) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Each limit is tested before its multiplication, so an enormous hour count gives no value
    // instead of a wrapped small one.
    if (h > (max - m) / 60) return std::nullopt;
    const std::uint64_t total_minutes = h * 60 + m;
    if (total_minutes > (max - s) / 60) return std::nullopt;
    const std::uint64_t total_seconds = total_minutes * 60 + s;
    if (total_seconds > max / 1000) return std::nullopt;
    return total_seconds * 1000;
}

ParsedProgress parse_progress_text(std::string_view screen) {
    std::string cleaned;
    cleaned.reserve(screen.size());
    for (std::size_t i = 0; i < screen.size();) {
        const auto decoded = text::decode_at(screen, i);
        const char32_t c = decoded.valid ? decoded.code_point : text::replacement_character;
        // Tabs and line breaks survive, a carriage return starts a new line, and other control
        // characters become spaces so that they separate words. Bytes that cannot be decoded are
        // copied unchanged.
        if (c == '\t' || c == '\n') cleaned.push_back(static_cast<char>(c));
        else if (c == '\r') cleaned.push_back('\n');
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) cleaned.push_back(' ');
        else cleaned.append(screen.substr(i, decoded.length));
        i += decoded.length;
    }
    std::vector<std::string_view> lines;
    std::string_view rest(cleaned);
    for (;;) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }

    ParsedProgress parsed;
    // Searched from the bottom up, so the lowest matching line wins. A line with "pass " qualifies
    // only if it also holds a percentage or fraction.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::string lower = text::ascii_lowercase(*line);
        if (lower.find("reading sector") != std::string::npos ||
            (lower.find("pass ") != std::string::npos && parse_percent(*line))) {
            parsed.status_line = std::string(text::truncate_code_points(*line, max_status_line_characters));
            break;
        }
    }
    constexpr std::string_view completion = "estimated time to completion";
    // Each figure comes from the lowest line that yields it, so the three may stem from different
    // lines; the walk ends early once all are found.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (parsed.percent && parsed.pass && parsed.estimated_remaining_ms) break;
        const std::string lower = text::ascii_lowercase(*line);
        if (!parsed.percent) parsed.percent = parse_percent(*line);
        if (!parsed.pass) {
            // Lower-casing ASCII letters keeps byte positions, so an offset found in lower also
            // cuts the original line. The 4 is the length of "pass".
            if (const std::size_t at = lower.find("pass"); at != std::string::npos)
                parsed.pass = parse_number_after_word(line->substr(at + 4));
        }
        if (!parsed.estimated_remaining_ms) {
            if (const std::size_t at = lower.find(completion); at != std::string::npos) {
                std::string_view after = text::trim_start(line->substr(at + completion.size()));
                std::size_t length = 0;
                // Takes just the leading digits and unit letters, because
                // parse_photorec_duration_ms would refuse any text that follows the time.
                while (length < after.size() &&
                       (is_digit(after[length]) || after[length] == 'h' || after[length] == 'm' || after[length] == 's'))
                    ++length;
                parsed.estimated_remaining_ms = parse_photorec_duration_ms(after.substr(0, length));
            }
        }
    }
    return parsed;
}

}  // namespace oskavel_core::engines::photorec
