#include "engines/output_text.hpp"

#include <deque>

#include "base/text.hpp"

namespace oskavel_core::engines {

std::string strip_terminal_controls(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1B) {
            if (i + 1 >= bytes.size()) break;
            const char next = bytes[i + 1];
            if (next == '[') {
                // Parameters and intermediates (0x20..0x3F) up to the final byte 0x40..0x7E. Any
                // other byte ends an unfinished sequence and is read as text again, so a cut
                // sequence cannot swallow the line break and the message after it.
                std::size_t j = i + 2;
                while (j < bytes.size() && bytes[j] >= 0x20 && bytes[j] <= 0x3F) ++j;
                i = j < bytes.size() && bytes[j] >= 0x40 && bytes[j] <= 0x7E ? j + 1 : j;
            } else if (next == '(' || next == ')') {
                i = std::min(bytes.size(), i + 3);
            } else {
                i += 2;
            }
            continue;
        }
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

std::vector<std::string> tail_lines(std::string_view bytes, std::size_t max_lines, std::size_t max_characters) {
    std::string text = base::text::utf8_lossy(strip_terminal_controls(bytes));
    std::deque<std::string> kept;
    std::size_t start = 0;
    while (start <= text.size() && max_lines > 0) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = base::text::trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) {
            kept.emplace_back(base::text::truncate_code_points(line, max_characters));
            if (kept.size() > max_lines) kept.pop_front();
        }
        start = end + 1;
    }
    return {kept.begin(), kept.end()};
}

}  // namespace oskavel_core::engines
