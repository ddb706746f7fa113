/*
 * Walks the structure of a file held in memory and reports whether it closes, where it ends, or
 * what stops it. The entry point at the end picks a walker by the row's probe kind; the ISO and
 * RIFF walkers also take the row, since several formats share those containers. A walker moves an
 * offset from one marker, chunk, box or packet to the next and leaves through one of the small
 * report builders. The integer readers do no bounds checks, so a walker has to prove that a
 * structure fits before reading it. Nothing is kept between calls.
 */
#include "formats/probe.hpp"

#include <array>
#include <cstring>

#include "formats/matcher.hpp"

namespace oskavel_core::formats::probe {

namespace {

using types::ProbeKind;

// --- small readers; callers check that the bytes are there first

std::uint32_t be32(Bytes b, std::uint64_t at) {
    // Each byte is widened before the shift: a bare byte would be promoted to signed int, where a
    // top byte of 0x80 or more does not fit after a shift by 24.
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

std::uint64_t be64(Bytes b, std::uint64_t at) { return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

std::uint32_t le32(Bytes b, std::uint64_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

bool has_at(Bytes b, std::uint64_t at, std::string_view expected) {
    // Subtracting only after `at` is known to be in range keeps a huge offset from wrapping the
    // check. Too few bytes count as no match.
    return at <= b.size() && expected.size() <= b.size() - at && std::memcmp(b.data() + at, expected.data(), expected.size()) == 0;
}

// --- report builders, so each outcome reads as one line below

ProbeReport closed(std::uint64_t end, std::string_view message) {
    // The report holds a view of the message, so the text must outlive it; the walkers pass
    // literals or constants.
    return {ProbeVerdict::Closed, {BoundaryKind::ClosedAt, end}, std::nullopt, message};
}
ProbeReport suspect(std::uint64_t end, std::string_view message) {
    // Uses the same boundary kind as closed(): the end is known even though the content is in
    // doubt.
    return {ProbeVerdict::Suspect, {BoundaryKind::ClosedAt, end}, std::nullopt, message};
}
ProbeReport plausible_through(std::uint64_t end, std::string_view message) {
    return {ProbeVerdict::Plausible, {BoundaryKind::ValidThrough, end}, std::nullopt, message};
}
ProbeReport plausible_open_ended(std::string_view message) {
    return {ProbeVerdict::Plausible, {BoundaryKind::OpenEnded, 0}, std::nullopt, message};
}
ProbeReport truncated(std::uint64_t needs, std::string_view message) {
    // `needs` is an end offset from the start of the bytes, not a count of missing ones.
    return {ProbeVerdict::Truncated, {BoundaryKind::NeedsBytes, needs}, std::nullopt, message};
}
ProbeReport invalid(std::string_view message) {
    return {ProbeVerdict::Invalid, {BoundaryKind::Absent, 0}, std::nullopt, message};
}
ProbeReport invalid_at(std::uint64_t offset, std::string_view message) {
    return {ProbeVerdict::Invalid, {BoundaryKind::Absent, 0}, offset, message};
}
ProbeReport not_implemented(std::string_view message) {
    return {ProbeVerdict::NotImplemented, {BoundaryKind::Absent, 0}, std::nullopt, message};
}

// ---------------------------------------------------------------------------------------------
// JPEG

ProbeReport probe_jpeg(Bytes b) {
    // The walk has two states. Outside entropy-coded data, p must stand on a marker, and a segment
    // is skipped by its length field. After a scan header, bytes are searched for the next real
    // marker, which either ends the file or returns the walk to the first state, so files with
    // several scans work too.
    const std::uint64_t len = b.size();
    if (len < 2 || b[0] != 0xFF || b[1] != 0xD8) return invalid("missing JPEG SOI marker");
    if (len == 2) return truncated(2, "JPEG ended before EOI");

    bool frame = false;
    bool scan = false;
    bool entropy = false;
    std::uint64_t p = 2;
    // Reaching EOI fixes the end, but only a file with both a frame and a scan header counts as
    // closed; SOI followed directly by EOI is Suspect with end 4.
    auto finish = [&](std::uint64_t end) {
        if (frame && scan) return closed(end, "JPEG frame and scan structures close with EOI");
        return suspect(end, "JPEG EOI found, but a frame or scan header is missing");
    };
    for (;;) {
        if (entropy) {
            while (p < len) {
                if (b[p] != 0xFF) {
                    // Entropy-coded data is most of a JPEG; skip to the next FF in one call.
                    const void* next = std::memchr(b.data() + p, 0xFF, len - p);
                    p = next ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(next) - b.data()) : len;
                    continue;
                }
                if (p + 1 == len) return truncated(p + 2, "truncated JPEG entropy marker");
                const std::uint8_t next = b[p + 1];
                // FF 00 is a data byte of FF with its stuffing, and D0 to D7 are restart markers;
                // the scan goes on after both.
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                    p += 2;
                } else if (next == 0xFF) {
                    // A run of FF is fill. Moving by one byte lets the last FF pair with the
                    // marker code, so FF FF D9 is still seen as EOI.
                    p += 1;
                } else if (next == 0xD9) {
                    return finish(p + 2);
                } else {
                    // Some other marker ends the scan data. p stays on its FF, so the code below
                    // parses it as an ordinary marker.
                    entropy = false;
                    break;
                }
            }
            if (entropy) return truncated(p, "JPEG ended before EOI");
        }
        // A marker at p.
        if (p >= len) return truncated(p + 1, "truncated JPEG marker");
        if (b[p] != 0xFF) return invalid_at(p, "expected JPEG marker prefix");
        // Markers may be preceded by extra FF fill bytes; q ends on the marker code itself.
        std::uint64_t q = p;
        while (q < len && b[q] == 0xFF) ++q;
        if (q == len) return truncated(len + 1, "truncated JPEG marker");
        const std::uint8_t m = b[q];
        // These markers stand alone without a length field, so reading one here would take
        // unrelated bytes for a size.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            p = q + 1;
            continue;
        }
        if (m == 0xD8) return invalid_at(q, "duplicate JPEG SOI marker");
        if (m == 0xD9) return finish(q + 1);
        if (q + 3 > len) return truncated(q + 3, "truncated JPEG segment length");
        // The length counts its own two bytes but not the marker. With the code at q = 3 and a
        // length of 16, the segment ends at 3 + 1 + 16 = 20.
        const std::uint64_t length = (std::uint64_t{b[q + 1]} << 8) | b[q + 2];
        if (length < 2) return invalid_at(q + 1, "invalid JPEG segment length");
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // conditioning).
        const bool is_frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        // Eight bytes hold the length, precision, height, width and component count.
        if (is_frame && length < 8) return invalid_at(q + 1, "JPEG frame header is too short");
        if (m == 0xDA && length < 6) return invalid_at(q + 1, "JPEG scan header is too short");
        const std::uint64_t end = q + 1 + length;
        if (end > len) return truncated(end, "JPEG segment exceeds available bytes");
        frame = frame || is_frame;
        scan = scan || m == 0xDA;
        // Only a scan header is followed by entropy-coded data; after other segments the next
        // marker must come at once.
        entropy = m == 0xDA;
        p = end;
    }
}

// ---------------------------------------------------------------------------------------------
// PNG

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // This is the bit-reversed form of the CRC-32 polynomial, hence the right shifts and the
        // test of the lowest bit.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr auto kCrcTable = make_crc_table();

std::uint32_t crc32(Bytes bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    // The table entry stands for eight single-bit steps, so each byte costs one lookup.
    for (std::uint8_t byte : bytes) c = kCrcTable[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

bool is_ascii_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool valid_ihdr_fields(Bytes b, std::uint64_t p) {
    // The caller must have checked that the whole 13-byte IHDR chunk is present. With the chunk at
    // p, its data starts at p + 8: width, height, depth, colour type, compression, filter and
    // interlace.
    const std::uint8_t depth = b[p + 16];
    const std::uint8_t colour = b[p + 17];
    bool depth_ok = false;
    // The allowed depths depend on the colour type: greyscale takes 1 to 16 bits, palette images
    // stop at 8, and truecolour or alpha types need 8 or 16.
    switch (colour) {
        case 0: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case 2:
        case 4:
        case 6: depth_ok = depth == 8 || depth == 16; break;
        case 3: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
        default: depth_ok = false;
    }
    return be32(b, p + 8) != 0 && be32(b, p + 12) != 0 && depth_ok && b[p + 18] == 0 && b[p + 19] == 0 &&
           b[p + 20] <= 1;
}

ProbeReport probe_png(Bytes b) {
    const std::uint64_t len = b.size();
    // The signature holds no zero byte, so the literal converts to a view of its full eight bytes.
    if (!has_at(b, 0, "\x89PNG\r\n\x1a\n")) return invalid("missing PNG signature");

    std::uint64_t p = 8;
    std::uint8_t colour_type = 0;
    bool palette = false;
    bool image_data = false;
    bool image_run_broken = false;  // something came between image-data chunks
    // CRC errors and split image data are only remembered here. The walk goes on to IEND, so that
    // the report can still give an end offset as Suspect.
    bool damaged = false;
    for (std::uint64_t index = 0;; ++index) {
        if (p + 8 > len) return truncated(p + 8, "truncated PNG chunk header");
        for (std::uint64_t t = p + 4; t < p + 8; ++t) {
            if (!is_ascii_letter(b[t])) return invalid_at(p, "invalid PNG chunk type");
        }
        const std::uint64_t length = be32(b, p);
        // The 12 extra bytes are length, type and CRC, four each; an empty IEND at p therefore
        // ends at p + 12.
        const std::uint64_t end = p + length + 12;  // cannot wrap: p <= len and length < 2^32
        if (end < p) return invalid("PNG boundary overflow");
        if (end > len) return truncated(end, "PNG chunk exceeds available bytes");
        const std::string_view type(reinterpret_cast<const char*>(b.data() + p + 4), 4);
        // Later checks rely on IHDR coming first, because colour_type is set from it.
        if (index == 0 && (type != "IHDR" || length != 13)) {
            return invalid_at(p, "PNG does not begin with a valid IHDR");
        }
        bool last = false;
        if (type == "IHDR") {
            if (index != 0 || length != 13) return invalid_at(p, "duplicate or malformed PNG IHDR");
            if (!valid_ihdr_fields(b, p)) return invalid_at(p, "invalid PNG IHDR fields");
            colour_type = b[p + 17];
        } else if (type == "PLTE") {
            // A palette holds 1 to 256 entries of three bytes, hence at most 768. It must come
            // once, before the image data, and not in the greyscale types 0 and 4.
            if (palette || image_data || length == 0 || length > 768 || length % 3 != 0 || colour_type == 0 ||
                colour_type == 4) {
                return invalid_at(p, "invalid PNG palette placement or length");
            }
            palette = true;
        } else if (type == "IDAT") {
            // Image-data chunks must follow each other directly. IDAT, tEXt, IDAT sets the damage
            // flag, while tEXt after the last IDAT is harmless.
            if (image_data && image_run_broken) damaged = true;
            image_data = true;
        } else if (type == "IEND") {
            // The return waits until the CRC of IEND itself has been checked below.
            last = true;
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            return invalid_at(p, "unknown critical PNG chunk");
        } else if (image_data) {
            image_run_broken = true;
        }
        // The CRC covers the type and the data but not the length field, hence the start at p + 4
        // and the size of length + 4.
        if (crc32(b.subspan(p + 4, length + 4)) != be32(b, p + 8 + length)) damaged = true;
        if (last) {
            // Colour type 3 stores palette indexes, so without a PLTE chunk its pixels have no
            // colours.
            const bool sound = length == 0 && image_data && !damaged && (colour_type != 3 || palette);
            if (sound) return closed(end, "PNG chunks and CRCs close with IEND");
            return suspect(end, "PNG boundary found but structural or CRC checks failed");
        }
        p = end;
    }
}

// ---------------------------------------------------------------------------------------------
// ISO base media

bool printable(Bytes b, std::uint64_t at, std::uint64_t count) {
    // The caller makes sure that the range lies within the bytes.
    for (std::uint64_t i = at; i < at + count; ++i) {
        if (b[i] < 0x20 || b[i] > 0x7E) return false;
    }
    return true;
}

ProbeReport probe_iso(const FormatSpec& row, Bytes b) {
    constexpr std::string_view kNoFtyp = "no valid ISO ftyp box";
    constexpr std::string_view kBadFtyp = "invalid ISO ftyp payload or unexpected brand";
    const std::uint64_t len = b.size();
    if (len == 0) return invalid_at(0, kNoFtyp);

    std::uint64_t p = 0;
    std::uint64_t boxes = 0;
    bool ftyp_seen = false;
    while (p < len) {
        // At least one complete box turns a short tail into a stopping point; with none, the
        // header itself is what is missing.
        if (p + 8 > len) {
            if (boxes == 0) return truncated(8, "truncated ISO box header");
            return plausible_through(p, "valid ISO boxes precede trailing or incomplete bytes");
        }
        // A type that is not printable ASCII is taken as the end of the boxes, not as an error at
        // once; the checks after the loop decide.
        if (!printable(b, p + 4, 4)) break;
        const bool is_ftyp = has_at(b, p + 4, "ftyp");
        const std::uint32_t size32 = be32(b, p);
        std::uint64_t size = size32;
        std::uint64_t header = 8;
        // A 32-bit size of 1 means that the real size is a 64-bit number after the type, making
        // the header 16 bytes long.
        if (size32 == 1) {
            if (p + 16 > len) return truncated(p + 16, "truncated extended ISO box size");
            size = be64(b, p + 8);
            header = 16;
        } else if (size32 == 0) {
            if (is_ftyp) {
                if (!valid_ftyp_for(row.id, b.subspan(p), len - p, 8)) return invalid_at(p, kBadFtyp);
            } else if (!ftyp_seen) {
                return invalid_at(p, "zero-sized ISO box appears before a valid ftyp");
            }
            return plausible_open_ended("ISO box extends to the source's external EOF");
        }
        // This also keeps the loop moving: a 64-bit size of 0 would otherwise leave p where it is
        // for good.
        if (size < header) return invalid_at(p, "ISO box is smaller than its header");
        // A 64-bit size can be large enough for p + size to wrap and pass the length check below.
        if (size > UINT64_MAX - p) return invalid("ISO box size overflow");
        if (p + size > len) return truncated(p + size, "ISO box exceeds available bytes");
        if (is_ftyp) {
            if (!valid_ftyp_for(row.id, b.subspan(p, size), size, header)) return invalid_at(p, kBadFtyp);
            ftyp_seen = true;
        }
        ++boxes;
        p += size;
    }
    // Even a clean walk is only Plausible, since top-level sizes do not show that the last box is
    // the end of the file. Boxes of 24 and 1000 bytes followed by an unprintable type give
    // ValidThrough 1024.
    if (boxes > 0 && ftyp_seen) {
        return plausible_through(p, "top-level ISO boxes are bounded; media/item graphs still require validation");
    }
    return invalid_at(p, kNoFtyp);
}

// ---------------------------------------------------------------------------------------------
// RIFF and AIFF

ProbeReport probe_riff(const FormatSpec& row, Bytes b) {
    // The form is chosen before the length check, so a row without one gets NotImplemented even
    // for a short file, as long as it starts with RIFF.
    const std::uint64_t len = b.size();
    if (!has_at(b, 0, "RIFF")) return invalid("missing RIFF marker");
    std::string_view form;
    if (row.id == "webp") form = "WEBP";
    else if (row.id == "avi") form = "AVI ";
    else if (row.id == "wav") form = "WAVE";
    else return not_implemented("RIFF probe has no expected form for this catalog entry");
    if (len < 12) return truncated(12, "truncated RIFF header");
    if (!has_at(b, 8, form)) return invalid_at(8, "RIFF form does not match the requested format");
    const std::uint64_t size = le32(b, 4);
    // The size counts the four form bytes, so anything smaller contradicts the header.
    if (size < 4) return invalid_at(0, "invalid RIFF size");
    if (size + 8 > len) return truncated(size + 8, "RIFF chunk exceeds available bytes");
    // Chunks are padded to an even length, and the size field leaves out the pad byte: a size of 5
    // gives 5 + 8 + 1 = 14.
    std::uint64_t position = size + 8 + (size & 1);

    if (row.id == "avi") {
        // AVI files over 1 GiB continue in "AVIX" extension chunks after the first RIFF chunk.
        while (position <= len && len - position >= 12 && has_at(b, position, "RIFF")) {
            const std::uint64_t extension_size = le32(b, position + 4);
            if (extension_size < 4) return invalid_at(position, "invalid RIFF size");
            // Another RIFF form here is not a continuation, so the file ends before it.
            if (!has_at(b, position + 8, "AVIX")) break;
            if (extension_size + 8 > UINT64_MAX - position) return invalid("RIFF size overflow");
            const std::uint64_t end = position + 8 + extension_size;
            if (end > len) return truncated(end, "RIFF chunk exceeds available bytes");
            position = end + (end & 1);
        }
    }
    // The final pad byte may be absent: with a size of 5 and only 13 bytes, the end is 13 instead
    // of 14.
    return closed(position < len ? position : len, "RIFF size fields provide a closed boundary");
}

ProbeReport probe_aiff(Bytes b) {
    if (b.size() < 12) return truncated(12, "truncated FORM header");
    if (!has_at(b, 0, "FORM") || !(has_at(b, 8, "AIFF") || has_at(b, 8, "AIFC"))) {
        return invalid("invalid AIFF FORM header");
    }
    // The size is big-endian and leaves out the first eight bytes. Widening before the addition
    // keeps a size near 2^32 from wrapping.
    const std::uint64_t end = std::uint64_t{be32(b, 4)} + 8;
    if (end > b.size()) return truncated(end, "AIFF FORM exceeds available bytes");
    return closed(end, "AIFF FORM size provides a closed boundary");
}

// ---------------------------------------------------------------------------------------------
// MPEG transport stream

ProbeReport probe_mpeg_ts(Bytes b) {
    constexpr std::string_view kMissing = "missing repeated MPEG transport-stream packet synchronization";
    const std::uint64_t len = b.size();
    // Five good headers settle the spacing; the loop then holds every further header in the bytes
    // to it, so one bad header makes the whole result Invalid.
    if (auto layout = matcher::mpeg_ts_layout(b)) {
        const std::uint64_t size = layout->packet_size;
        for (std::uint64_t k = 0;; ++k) {
            // Tests by division that offset + k * size fits before it is computed.
            if (k > (UINT64_MAX - layout->offset) / size) {
                return invalid("MPEG transport-stream packet offset overflow");
            }
            const std::uint64_t at = layout->offset + k * size;
            if (at > len || len - at < 4) {
                // Only whole packets count. With 188-byte packets and 1000 bytes, the header at
                // 940 is checked, but the result is ValidThrough 5 * 188 = 940.
                return plausible_through(size * (len / size),
                                         "validated repeated MPEG transport-stream packet headers in the bounded prefix");
            }
            if (!matcher::valid_ts_header(b, at)) {
                return invalid_at(at, "MPEG transport-stream packet synchronization was interrupted");
            }
        }
    }
    // No layout matched. One good header at 0 or 4 suggests a packet size, which tells input too
    // short for five headers from input whose later headers are wrong.
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    if (len >= 4 && matcher::valid_ts_header(b, 0)) {
        size = 188;
    } else if (len >= 8 && matcher::valid_ts_header(b, 4)) {
        size = 192;
        offset = 4;
    } else {
        return invalid(kMissing);
    }
    // End of the fifth header: 756 bytes for a start at 0, or 4 + 768 + 4 = 776 for a start at 4.
    const std::uint64_t fifth = offset + 4 * size + 4;
    if (len < fifth) return truncated(fifth, "MPEG transport stream ended before five coherent packet headers");
    return invalid(kMissing);
}

}  // namespace

std::string_view name(ProbeVerdict verdict) {
    switch (verdict) {
        case ProbeVerdict::Closed: return "Closed";
        case ProbeVerdict::Plausible: return "Plausible";
        case ProbeVerdict::Suspect: return "Suspect";
        case ProbeVerdict::Truncated: return "Truncated";
        case ProbeVerdict::Invalid: return "Invalid";
        case ProbeVerdict::NotImplemented: return "NotImplemented";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

std::ostream& operator<<(std::ostream& out, const ProbeReport& report) {
    // Indexed by the numeric value of BoundaryKind, so the order must match its declaration.
    static constexpr std::string_view kBoundary[] = {"ClosedAt", "ValidThrough", "NeedsBytes", "OpenEnded", "Absent"};
    out << name(report.verdict) << ", " << kBoundary[static_cast<int>(report.boundary.kind)];
    if (report.boundary.kind != BoundaryKind::OpenEnded && report.boundary.kind != BoundaryKind::Absent) {
        out << ' ' << report.boundary.offset;
    }
    if (report.failure_offset) out << ", at " << *report.failure_offset;
    return out << ", \"" << report.message << '"';
}

bool valid_ftyp_for(std::string_view row_id, Bytes box, std::uint64_t box_length, std::uint64_t header_length) {
    // Checked in this order, the subtraction below cannot wrap and the payload stays inside the
    // box.
    if (header_length > box_length || box_length > box.size()) return false;
    const Bytes payload = box.subspan(header_length, box_length - header_length);
    // The major brand and minor version take eight bytes, and the compatible brands follow in
    // groups of four, so a payload of 18 bytes is refused.
    if (payload.size() < 8 || payload.size() % 4 != 0) return false;
    // Looks at the major brand, then at the compatible ones from offset 8; the minor version at 4
    // is skipped because it is a number, not a brand. A 16-byte payload is tested at 0, 8 and 12.
    auto present = [&](std::string_view brand) {
        if (has_at(payload, 0, brand)) return true;
        for (std::uint64_t at = 8; at < payload.size(); at += 4) {
            if (has_at(payload, at, brand)) return true;
        }
        return false;
    };
    auto any_present = [&](std::initializer_list<std::string_view> brands) {
        for (std::string_view brand : brands) {
            if (present(brand)) return true;
        }
        return false;
    };
    if (row_id == "avif") return any_present({"avif", "avis"});
    if (row_id == "heif") return any_present({"heic", "heix", "hevc", "hevx", "mif1", "msf1"});
    if (row_id == "motion-jpeg-2000") return any_present({"mjp2", "mj2s"});
    if (row_id == "canon-cr3") return present("crx ");
    // Rows without a brand list accept whatever major brand is printable.
    return printable(payload, 0, 4);
}

ProbeReport probe(const FormatSpec& row, Bytes bytes) {
    switch (row.probe_kind) {
        case ProbeKind::Jpeg: return probe_jpeg(bytes);
        case ProbeKind::Png: return probe_png(bytes);
        case ProbeKind::IsoBmff: return probe_iso(row, bytes);
        case ProbeKind::Riff: return probe_riff(row, bytes);
        case ProbeKind::Aiff: return probe_aiff(bytes);
        case ProbeKind::MpegStream:
            // Other families that share this probe kind fall through to NotImplemented.
            if (row.family == types::FormatFamily::MpegTs) return probe_mpeg_ts(bytes);
            break;
        default: break;
    }
    return not_implemented("bounded structural probe not implemented");
}

}  // namespace oskavel_core::formats::probe
