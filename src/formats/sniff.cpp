/*
 * Classifies a file from a sample of its first bytes and, if wanted, its last ones. Control runs
 * from sniff_file, which opens and checks the path, to sniff_open_file, which reads the samples,
 * to sniff_samples, which decides. Registry signatures are tried first; a ZIP match goes on to a
 * scan for member names in both samples, and the text tests run when none of the four queried
 * signatures matched. Nothing is kept between calls. The samples are passed as views, so the
 * vectors in sniff_open_file must outlive the classification.
 */
#include "formats/sniff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "formats/matcher.hpp"

namespace oskavel_core::formats::sniff {

namespace errors = base::errors;
namespace files = base::files;

namespace {

// Tab, line feed, form feed and carriage return count as text, as does U+0020 upwards except
// U+007F to U+009F. NUL therefore counts against text.
bool textual(char32_t c) {
    if (c == 9 || c == 10 || c == 12 || c == 13) return true;
    return c >= 0x20 && (c < 0x7F || c >= 0xA0);
}

// Integer arithmetic keeps the 92 % limit exact. With 12 characters and one bad one, 1100 < 1104
// fails; with 13 and one bad, 1200 >= 1196 passes.
bool passes_threshold(std::size_t textual_count, std::size_t judged, std::size_t min_chars) {
    if (judged < min_chars) return false;
    return textual_count * 100 >= judged * 92;
}

// There is no bounds check here: the caller must have made sure that at + 1 lies inside the bytes.
std::uint16_t u16le(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

bool starts_with(Bytes b, std::string_view prefix) {
    return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// A member name as stored, if it is one we can trust to name a part.
bool acceptable_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        const auto d = base::text::decode_at(name, i);
        if (!d.valid) return false;
        const char32_t c = d.code_point;
        if (c == 0 || (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) return false;
        i += d.length;
    }
    return true;
}

// Brings stored names to the one form classify_zip looks up, so "\Word\Document.xml" is entered as
// "word/document.xml". The set drops duplicates, such as a name seen in both the local and the
// central header.
void add_name(std::string_view raw, std::set<std::string>& names) {
    if (!acceptable_name(raw)) return;
    std::size_t start = 0;
    while (start < raw.size() && (raw[start] == '/' || raw[start] == '\\')) ++start;
    std::string name(raw.substr(start));
    for (char& c : name) {
        if (c == '\\') c = '/';
        else c = base::text::ascii_lower(c);
    }
    names.insert(std::move(name));
}

// The name of a ZIP header at `i`, if a plausible one stands there.
std::string_view header_name_at(Bytes b, std::size_t i) {
    const std::size_t len = b.size();
    // Subtracting from len after the first test avoids the wrap-around that at + count could
    // suffer.
    auto fits = [&](std::size_t at, std::size_t count) { return at <= len && count <= len - at; };
    auto plausible = [](std::uint16_t version, std::uint16_t method) {
        return version >= 10 && version <= 63 && (method == 0 || method == 8);
    };
    // Reading i + 2 and i + 3 before any fits() call relies on the caller keeping i <= len - 4.
    if (b[i + 2] == 0x01 && b[i + 3] == 0x02) {  // central directory
        if (!fits(i, 46)) return {};
        if (!plausible(u16le(b, i + 6), u16le(b, i + 10))) return {};
        const std::size_t name = u16le(b, i + 28);
        const std::size_t extra = u16le(b, i + 30);
        const std::size_t comment = u16le(b, i + 32);
        // The variable fields must lie wholly in the sample too, so a header cut off by the
        // sample's edge yields no name.
        if (name < 1 || name > 4096 || !fits(i + 46, name + extra + comment)) return {};
        return {reinterpret_cast<const char*>(b.data() + i + 46), name};
    }
    if (b[i + 2] == 0x03 && b[i + 3] == 0x04) {  // local header
        if (!fits(i, 30)) return {};
        if (!plausible(u16le(b, i + 4), u16le(b, i + 8))) return {};
        const std::size_t name = u16le(b, i + 26);
        const std::size_t extra = u16le(b, i + 28);
        if (name < 1 || name > 4096 || !fits(i + 30, name + extra)) return {};
        return {reinterpret_cast<const char*>(b.data() + i + 30), name};
    }
    return {};
}

SniffResult classify_zip(Bytes head, Bytes tail) {
    std::set<std::string> names;
    collect_zip_member_names(head, names);
    collect_zip_member_names(tail, names);
    const bool content_types = names.contains("[content_types].xml");
    // The main part alone makes a package likely; together with the content-types member it
    // becomes strong.
    const std::uint8_t strong = content_types ? 2 : 1;
    const bool word = names.contains("word/document.xml");
    const bool sheet = names.contains("xl/workbook.xml") || names.contains("xl/workbook.bin");
    const bool slide = names.contains("ppt/presentation.xml");
    // Exactly one of the three main parts must be present. With two of them the type is ambiguous
    // and the weaker tests below decide.
    if (slide && !word && !sheet) return {strong, SniffKind::PresentationPackage};
    if (!slide && word && !sheet) return {strong, SniffKind::WordPackage};
    if (!slide && sheet && !word) return {strong, SniffKind::SpreadsheetPackage};
    const bool office_parts = std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.starts_with("word/") || n.starts_with("xl/") || n.starts_with("ppt/");
    });
    if (office_parts) return {1, content_types ? SniffKind::OfficePackage : SniffKind::ZipArchive};
    if (content_types && names.contains("_rels/.rels")) return {1, SniffKind::OfficePackage};
    // The ZIP signature matched but no member name was readable: the kind is still reported, with
    // certainty 0.
    return {static_cast<std::uint8_t>(names.empty() ? 0 : 1), SniffKind::ZipArchive};
}

// The text test over the first 16 KiB of the head.
SniffResult sniff_text(Bytes head, HeadEnd head_end) {
    const Bytes window = head.first(std::min(head.size(), kTextWindow));
    // A window shorter than the head, or a head shorter than the file, ends at an arbitrary byte.
    const bool cut = window.size() < head.size() || head_end == HeadEnd::Cut;
    constexpr SniffResult kNone{0, SniffKind::Unrecognized};
    if (starts_with(window, "\xEF\xBB\xBF")) {
        return utf8_text(window.subspan(3), 1, cut) ? SniffResult{1, SniffKind::Utf8Text} : kNone;
    }
    if (starts_with(window, "\xFF\xFE")) {
        return utf16_text(window.subspan(2), true, cut) ? SniffResult{1, SniffKind::Utf16LeText} : kNone;
    }
    if (starts_with(window, "\xFE\xFF")) {
        return utf16_text(window.subspan(2), false, cut) ? SniffResult{1, SniffKind::Utf16BeText} : kNone;
    }
    // Without a byte order mark at least 8 characters are needed, against 1 after a UTF-8 mark.
    // ASCII stored as UTF-16 is valid UTF-8, but half of it is NUL, so it fails the 92 % limit and
    // reaches the test below.
    if (utf8_text(window, 8, cut)) return {1, SniffKind::Utf8Text};
    if (head.size() >= 8) {
        std::size_t zero_odd = 0;
        std::size_t zero_even = 0;
        for (std::size_t i = 0; i < window.size(); ++i) {
            if (window[i] == 0) ++(i % 2 ? zero_odd : zero_even);
        }
        const std::size_t bound = window.size() & ~std::size_t{1};
        // Latin text in little-endian order has its zero bytes at odd offsets. At least a fifth of
        // the window must be such zeros: 20 of 100 bytes.
        if (zero_odd * 5 >= bound && utf16_text(window, true, cut)) return {1, SniffKind::Utf16LeText};
        if (zero_even * 5 >= bound && utf16_text(window, false, cut)) return {1, SniffKind::Utf16BeText};
    }
    return kNone;
}

}  // namespace

bool is_text(SniffKind kind) {
    return kind == SniffKind::Utf8Text || kind == SniffKind::Utf16LeText || kind == SniffKind::Utf16BeText;
}

bool utf8_text(Bytes bytes, std::size_t min_chars, bool cut_at_end) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t judged = 0;
    std::size_t textual_count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = base::text::decode_at(text, i);
        if (!d.valid) {
            // The start of a character whose remaining bytes lie beyond the sample.
            const auto lead = static_cast<unsigned char>(text[i]);
            const bool incomplete = i + d.length == text.size() && lead >= 0xC2 && lead <= 0xF4;
            if (cut_at_end && incomplete) break;
            return false;
        }
        // Characters past the limit are no longer counted, yet the loop goes on, so an invalid
        // sequence anywhere still rejects the input.
        if (judged < kTextWindow) {
            ++judged;
            if (textual(d.code_point)) ++textual_count;
        }
        i += d.length;
    }
    return passes_threshold(textual_count, judged, min_chars);
}

bool utf16_text(Bytes bytes, bool little_endian, bool cut_at_end) {
    // An odd last byte is dropped by the division and never judged.
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t k) -> char32_t {
        const std::uint8_t a = bytes[2 * k];
        const std::uint8_t b = bytes[2 * k + 1];
        return little_endian ? char32_t(a | (b << 8)) : char32_t((a << 8) | b);
    };
    std::size_t judged = 0;
    std::size_t textual_count = 0;
    for (std::size_t k = 0; k < units; ++k) {
        char32_t c = unit(k);
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (k + 1 == units) {
                if (cut_at_end) break;
                return false;
            }
            const char32_t low = unit(k + 1);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // For example, D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++k;
        }
        if (judged < kTextWindow) {
            ++judged;
            if (textual(c)) ++textual_count;
        }
    }
    return passes_threshold(textual_count, judged, 2);
}

void collect_zip_member_names(Bytes bytes, std::set<std::string>& names) {
    const std::size_t len = bytes.size();
    std::size_t i = 0;
    while (names.size() < kMaxZipNames && len >= 4 && i <= len - 4) {
        // Every header starts "PK"; jump between candidates rather than testing each byte.
        const void* hit = std::memchr(bytes.data() + i, 'P', len - 3 - i);
        if (!hit) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
        if (bytes[i + 1] == 'K') {
            const std::string_view name = header_name_at(bytes, i);
            if (!name.empty()) add_name(name, names);
        }
        // Moves one byte on rather than past the header, because its lengths are unproven and
        // could skip a real header.
        ++i;
    }
}

SniffResult sniff_samples(Bytes head, Bytes tail, HeadEnd head_end) {
    Bytes signature_head = head;
    // Signatures are matched behind a UTF-8 byte order mark, but sniff_text gets the full head,
    // since it needs the mark itself.
    if (starts_with(head, "\xEF\xBB\xBF")) signature_head = head.subspan(3);
    const auto candidates = formats::matcher::FormatRegistry().identify_prefix(signature_head);
    auto candidate = [&](std::string_view id) {
        return std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.format->id == id; });
    };
    if (candidate("zip")) return classify_zip(head, tail);
    if (candidate("ole-document")) return {2, SniffKind::OleCompound};
    if (candidate("rtf")) return {2, SniffKind::RichText};
    if (candidate("pdf")) return {2, SniffKind::Pdf};
    return sniff_text(head, head_end);
}

errors::IoResult<SniffResult> sniff_open_file(int fd, std::uint64_t size, std::size_t head_limit,
                                              std::size_t tail_limit) {
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(head_limit, size)));
    auto got = files::read_at(fd, head, 0);
    if (!got) return errors::fail(std::move(got.error()));
    // A read may return less than asked for; without the shrink, the zero-filled rest would be
    // judged as content.
    head.resize(*got);

    std::vector<std::uint8_t> tail;
    if (tail_limit > 0 && head.size() < size) {
        const std::uint64_t want = std::min<std::uint64_t>(tail_limit, size);
        tail.resize(static_cast<std::size_t>(want));
        // The tail may overlap the head. With size 100, a head of 80 and a tail limit of 50, it
        // starts at offset 50.
        auto tail_got = files::read_at(fd, tail, size - want);
        if (!tail_got) return errors::fail(std::move(tail_got.error()));
        tail.resize(*tail_got);
    }
    const HeadEnd end = head.size() < size ? HeadEnd::Cut : HeadEnd::EndOfFile;
    return sniff_samples(head, tail, end);
}

errors::IoResult<SniffResult> sniff_file(const std::string& path, std::size_t head_limit, std::size_t tail_limit) {
    auto opened = files::open_no_follow(path);
    if (!opened) {
        // O_NOFOLLOW reports a link at the last component as ELOOP; say so plainly, but keep a
        // real loop among the parents as the system reported it.
        struct stat status {};
        if (opened.error().os_code == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "refusing to inspect a symbolic link"));
        }
        return errors::fail(std::move(opened.error()));
    }
    // The status comes from the opened file, so the check applies to the same file that is read
    // below.
    if (!S_ISREG(opened->status.st_mode)) {
        return errors::fail(
            errors::make(errors::IoErrorKind::InvalidInput, "checkpoint candidate is not a regular file"));
    }
    return sniff_open_file(opened->fd.get(), static_cast<std::uint64_t>(opened->status.st_size), head_limit,
                           tail_limit);
}

}  // namespace oskavel_core::formats::sniff
