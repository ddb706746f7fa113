// Text helpers with fixed, locale-free semantics: file names and tool output are bytes that may not
// be valid UTF-8, and every limit the product shows is counted in code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oskavel_core::base::text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One decoded code point and the bytes it took; `valid` is false for a maximal invalid subpart,
// which then stands for one U+FFFD.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// Decodes the sequence starting at `offset` (which must be inside `bytes`).
Decoded decode_at(std::string_view bytes, std::size_t offset);

bool is_valid_utf8(std::string_view bytes);

// Invalid bytes become U+FFFD, one per maximal invalid subpart (as WHATWG and Unicode advise).
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD. With `cut` (a sample cut off at its end),
// a high surrogate or odd byte at the end is left out as the edge of the sample; without, it
// becomes U+FFFD too.
std::string utf16_lossy(std::span<const std::uint8_t> bytes, bool little_endian, bool cut = false);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// Trimming of White_Space code points; expects valid UTF-8 (invalid bytes are never trimmed).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// ASCII-only case folding: other bytes are left as they are, whatever the locale.
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);
bool ascii_starts_with_ignore_case(std::string_view text, std::string_view prefix);
bool ascii_ends_with_ignore_case(std::string_view text, std::string_view suffix);

// Counts code points; each maximal invalid subpart counts as one.
std::size_t code_point_count(std::string_view text);

// The longest prefix with at most `max_code_points` code points, never cutting a sequence.
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points);

// The longest prefix of at most `max_bytes` bytes, never cutting a sequence (file-name limits are
// counted in bytes, and some file systems refuse a name that is not valid UTF-8).
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The text between double quotes, with a backslash before a quote or a backslash, \t \r \n \0
// for those characters and \u{hex} for the other control characters (C0, DEL and C1); error
// texts show paths and names this way so that a line break or an escape byte cannot hide in them.
std::string debug_quoted(std::string_view text);

}  // namespace oskavel_core::base::text
