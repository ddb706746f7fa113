// PhotoRec's captured output, fed to the progress screen in arbitrary chunks, and the same bytes
// through the diagnostics cleaner: the screen holds only printable ASCII and a clamped cursor,
// feeding in chunks equals feeding at once, and every text read stays within its limits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "engines/output_text.hpp"
#include "engines/photorec/terminal.hpp"

namespace photorec = oskavel_core::engines::photorec;
namespace engines = oskavel_core::engines;
namespace text = oskavel_core::base::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the chunk size, the rest is the capture.
    const std::string_view capture(reinterpret_cast<const char*>(data + 1), size - 1);
    // At most about 64 polls per input, as a capture is read a few times a second.
    const std::size_t chunk = std::max<std::size_t>(1 + data[0] % 97, capture.size() / 64);

    photorec::ProgressTerminal whole;
    whole.feed(capture);
    photorec::ProgressTerminal pieces;
    photorec::ProgressLogReader reader;
    for (std::size_t at = 0; at < capture.size(); at += chunk) {
        pieces.feed(capture.substr(at, chunk));
        reader.update(photorec::parse_progress_text(pieces.text()));
        if (reader.status_line && text::code_point_count(*reader.status_line) > photorec::max_status_line_characters)
            std::abort();
        if (reader.percent && !(*reader.percent >= 0.0f && *reader.percent <= 100.0f)) std::abort();
    }
    const std::string screen = whole.text();
    if (screen != pieces.text()) std::abort();
    if (whole.cursor_row() >= photorec::ProgressTerminal::rows ||
        whole.cursor_column() >= photorec::ProgressTerminal::columns)
        std::abort();
    for (char c : screen)
        if (c != '\n' && (c < 0x20 || c > 0x7E)) std::abort();

    // The same bytes as text a parser may meet directly.
    const std::string lossy = text::utf8_lossy(capture);
    (void)photorec::parse_progress_text(lossy);
    (void)photorec::parse_percent(capture);
    (void)photorec::parse_photorec_duration_ms(capture);
    (void)photorec::parse_number_after_word(capture);

    const std::string stripped = engines::strip_terminal_controls(capture);
    for (char c : stripped)
        if (c == 0x1B || c == 0x7F || (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            std::abort();
    const auto lines = engines::tail_lines(capture, 20, 512);
    if (lines.size() > 20) std::abort();
    for (const auto& line : lines)
        if (line.empty() || !text::is_valid_utf8(line) || text::code_point_count(line) > 512) std::abort();
    return 0;
}
