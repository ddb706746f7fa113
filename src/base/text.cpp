/*
 * Decodes UTF-8 one sequence at a time and builds checking, repair, trimming, counting and cutting
 * on that step. decode_at is the centre: the functions that walk a text add its length to their
 * index, and since that length is at least 1 even for invalid input, their loops come to an end.
 * The ASCII case helpers and debug_quoted work on bytes instead. Nothing is kept between calls;
 * the trimming and truncating functions return views into the caller's bytes, which must outlive
 * them.
 */
#include "base/text.hpp"

namespace oskavel_core::base::text {

namespace {

// Where char is signed, a byte such as 0xC2 is negative and would compare wrongly with the
// hexadecimal bounds below, hence the cast.
unsigned char byte_at(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// The allowed range of the second byte after each lead byte (Unicode's table of well-formed
// sequences); every later byte must be 80..BF.
struct LeadRule {
    int continuation_count;
    unsigned char second_low;
    unsigned char second_high;
    char32_t initial;
};

// Gives nothing for bytes that cannot start a multi-byte sequence: 80..BF are continuation bytes,
// C0 and C1 could only begin overlong forms, and F5..FF lie beyond U+10FFFF.
std::optional<LeadRule> lead_rule(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return LeadRule{1, 0x80, 0xBF, char32_t(lead & 0x1F)};
    // A second byte under A0 would spell a value below U+0800, which has a shorter form.
    if (lead == 0xE0) return LeadRule{2, 0xA0, 0xBF, char32_t(lead & 0x0F)};
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
        return LeadRule{2, 0x80, 0xBF, char32_t(lead & 0x0F)};
    // ED A0 would begin the surrogates at U+D800, so the second byte stops at 9F.
    if (lead == 0xED) return LeadRule{2, 0x80, 0x9F, char32_t(lead & 0x0F)};
    if (lead == 0xF0) return LeadRule{3, 0x90, 0xBF, char32_t(lead & 0x07)};
    if (lead >= 0xF1 && lead <= 0xF3) return LeadRule{3, 0x80, 0xBF, char32_t(lead & 0x07)};
    // F4 8F BF BF is U+10FFFF, the last code point, so a second byte of 90 is already too high.
    if (lead == 0xF4) return LeadRule{3, 0x80, 0x8F, char32_t(lead & 0x07)};
    return std::nullopt;
}

}  // namespace

Decoded decode_at(std::string_view bytes, std::size_t offset) {
    const unsigned char lead = byte_at(bytes, offset);
    if (lead < 0x80) return {lead, 1, true};
    const auto rule = lead_rule(lead);
    if (!rule) return {replacement_character, 1, false};
    char32_t value = rule->initial;
    std::size_t length = 1;
    // E2 82 AC starts from 0x2, becomes 0x82 after the second byte and 0x20AC after the third,
    // with length 3.
    for (int i = 0; i < rule->continuation_count; ++i) {
        const std::size_t at = offset + length;
        if (at >= bytes.size()) return {replacement_character, length, false};
        const unsigned char c = byte_at(bytes, at);
        const unsigned char low = i == 0 ? rule->second_low : 0x80;
        const unsigned char high = i == 0 ? rule->second_high : 0xBF;
        // The offending byte is left out of the length, so the next decode starts on it: E2 41
        // gives one invalid byte and then the letter A.
        if (c < low || c > high) return {replacement_character, length, false};
        value = (value << 6) | (c & 0x3F);
        ++length;
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_at(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

// Picks the shortest form by range; U+20AC is under 0x10000 and becomes E2 82 AC. Surrogates are
// not filtered here, so utf16_lossy replaces unpaired ones first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf16_lossy(std::span<const std::uint8_t> bytes, bool little_endian, bool cut) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t k) -> char32_t {
        const std::uint8_t a = bytes[2 * k];
        const std::uint8_t b = bytes[2 * k + 1];
        return little_endian ? char32_t(a | (b << 8)) : char32_t((a << 8) | b);
    };
    for (std::size_t k = 0; k < units; ++k) {
        char32_t c = unit(k);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (k + 1 == units && cut) break;
            // Zero stands for a missing next unit; it is no low surrogate, so the high one is
            // replaced.
            const char32_t low = k + 1 < units ? unit(k + 1) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. Only a matched pair skips
                // the second unit; otherwise the next round judges that unit on its own.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++k;
            } else {
                c = replacement_character;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = replacement_character;
        }
        append_utf8(out, c);
    }
    if (bytes.size() % 2 != 0 && !cut) append_utf8(out, replacement_character);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t run_start = 0;  // valid bytes are copied in runs rather than re-encoded
    std::size_t i = 0;
    // For the bytes 61 FF 62, the run 61 is copied at FF, U+FFFD follows, and the new run starts
    // at 62, which the append after the loop copies. Valid text is thus copied in one piece.
    while (i < bytes.size()) {
        if (byte_at(bytes, i) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode_at(bytes, i);
        if (d.valid) {
            i += d.length;
            continue;
        }
        out.append(bytes.substr(run_start, i - run_start));
        append_utf8(out, replacement_character);
        i += d.length;
        run_start = i;
    }
    out.append(bytes.substr(run_start));
    return out;
}

bool is_unicode_whitespace(char32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode_at(text, i);
        if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last sequence: at most three continuation bytes.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (byte_at(text, start) & 0xC0) == 0x80) --start;
        // The sequence must end exactly at `end`: for the bytes 20 80 the step back lands on the
        // space, whose length of 1 does not reach the stray 80, so nothing is trimmed.
        const Decoded d = decode_at(text, start);
        if (!d.valid || start + d.length != end || !is_unicode_whitespace(d.code_point)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_uppercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ascii_starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_equal_ignore_case(text.substr(0, prefix.size()), prefix);
}

bool ascii_ends_with_ignore_case(std::string_view text, std::string_view suffix) {
    // Tested first, or the subtraction below would wrap round for a suffix longer than the text;
    // an empty suffix matches any text.
    return text.size() >= suffix.size() &&
           ascii_equal_ignore_case(text.substr(text.size() - suffix.size()), suffix);
}

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_at(text, i).length;
    return count;
}

std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_code_points && i < text.size(); ++n) i += decode_at(text, i).length;
    return text.substr(0, i);
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = decode_at(text, i).length;
        // No wrap-around here: i never passes max_bytes. With a limit of 3, the letter a followed
        // by the three bytes of U+20AC keeps only the a, as 3 exceeds the 2 left.
        if (length > max_bytes - i) break;
        i += length;
    }
    return text.substr(0, i);
}

std::string debug_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Writes a code below 0x100 in hexadecimal without a leading zero: 0x1B gives 1b between the
    // braces and 0x07 gives 7.
    auto braced = [](std::string& out, unsigned code) {
        out += "\\u{";
        if (code >= 0x10) out.push_back(kHex[code >> 4]);
        out.push_back(kHex[code & 0xF]);
        out.push_back('}');
    };
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            braced(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            braced(out, static_cast<unsigned char>(text[++i]));  // U+0080..U+009F
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace oskavel_core::base::text
