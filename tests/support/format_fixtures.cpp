/*
 * Builds small sample files in memory: JPEG, PNG, RIFF, TIFF, length-prefixed boxes and
 * transport-stream packets byte by byte, and ZIP packages through a Python child process. The
 * builders return Bytes and so nest: for a PNG, zlib_stored wraps the pixels, chunk adds length
 * and checksum, and png puts the signature in front. Each call fills its own buffer and nothing is
 * shared. Most lengths, offsets and checksums are worked out from the content, while riff writes
 * the size its caller gives.
 */
#include "support/format_fixtures.hpp"

#include <cstring>
#include <stdexcept>

#include "base/json.hpp"
#include "base/process.hpp"

namespace oskavel_test::fixtures {

namespace {

// Most significant byte first: 0x01020304 is appended as 01 02 03 04, where put_le32 appends 04 03
// 02 01.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_le32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Bitwise, independent of the table-driven one under test.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        c ^= data[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied just when the bit shifted out is 1.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes cut(const Bytes& bytes, std::size_t length) {
    // The length is clamped, so asking for more than there is returns the whole input instead of
    // reading past its end.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(length, bytes.size())));
}

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes jpeg(JpegOptions options) {
    Bytes out = {0xFF, 0xD8};
    // A baseline frame header for a 1×1 single-component image, or a table of the same length.
    out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(options.frame ? 0xC0 : 0xC4), 0x00, 0x0B, 0x08, 0x00,
                           0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00});
    if (options.scan) out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    // Scan data with two sequences that must not end it: FF 00 is a stuffed FF data byte, and FF
    // D3 is a restart marker.
    out.insert(out.end(), {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD3, 0x78, 0x9A});
    // Two bytes are kept back for the end marker, so the result has exactly the size asked for.
    // With a scan the unpadded image takes 36 bytes: a size of 100 pads to 98 and ends at 100,
    // while 36 or less adds no padding.
    if (options.size > out.size() + 2) out.resize(options.size - 2, 0x5A);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

Bytes chunk(std::string_view type, const Bytes& data) {
    Bytes out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The checksum covers type and data but not the length field, hence the start at offset 4. The
    // added 4 relies on type having four characters. An empty chunk comes to 12 bytes.
    put_be32(out, crc32(out.data() + 4, data.size() + 4));
    return out;
}

Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour_type) {
    Bytes data;
    put_be32(data, width);
    put_be32(data, height);
    // After depth and colour type come compression, filter and interlace methods, all zero, which
    // makes the 13 bytes an IHDR needs.
    data.insert(data.end(), {depth, colour_type, 0, 0, 0});
    return chunk("IHDR", data);
}

Bytes iend() { return chunk("IEND", {}); }

Bytes zlib_stored(const Bytes& data) {
    // Two bytes of zlib header, then a block header that marks a final, stored block, so the data
    // follows uncompressed.
    Bytes out = {0x78, 0x01, 0x01};
    // A stored block has a 16-bit length and a single block is written, so data may hold at most
    // 65535 bytes.
    const auto n = static_cast<std::uint16_t>(data.size());
    // The length is followed by its complement, both low byte first: two bytes of data give 02 00
    // FD FF.
    out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
    out.insert(out.end(), data.begin(), data.end());
    std::uint32_t a = 1, b = 0;
    // Adler-32 of the uncompressed data. For the bytes 00 80, a goes 1, 1, 129 and b goes 0, 1,
    // 130, so the trailer is 00 82 00 81.
    for (std::uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(out, (b << 16) | a);
    return out;
}

Bytes png(std::initializer_list<Bytes> chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// The one scanline is a filter byte of 0 followed by a single grey sample, 0x80.
Bytes png_grey() { return png({ihdr(1, 1, 8, 0), chunk("IDAT", zlib_stored({0, 0x80})), iend()}); }

std::size_t png_idat_data_offset(const Bytes& png) {
    // The search starts behind the 8-byte signature. In png_grey the IHDR chunk takes 25 bytes and
    // the next length field 4, so the type is at 37 and the result is 41; 0 can therefore stand
    // for no IDAT.
    for (std::size_t i = 8; i + 4 <= png.size(); ++i) {
        if (std::memcmp(png.data() + i, "IDAT", 4) == 0) return i + 4;
    }
    return 0;
}

Bytes box(std::string_view type, const Bytes& payload) {
    Bytes out;
    // A box's size counts its own 8-byte header, so an empty payload gives 8.
    put_be32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes riff(std::string_view form, std::uint32_t size) {
    Bytes out = {'R', 'I', 'F', 'F'};
    put_le32(out, size);
    out.insert(out.end(), form.begin(), form.end());
    // The RIFF size includes the four bytes of the form but not the first eight of the file: a
    // size of 12 adds 8 zeros, 20 bytes in total. The check keeps a size below 4 from wrapping
    // round.
    out.resize(out.size() + (size >= 4 ? size - 4 : 0), 0);
    return out;
}

Bytes tiff(const TiffOptions& options) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type;  // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG
        std::uint32_t count;
        Bytes value;         // already in the file's byte order
    };
    const bool be = options.big_endian;
    auto u16 = [be](std::uint32_t v) {
        return be ? Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}
                  : Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    };
    auto u32 = [be](std::uint32_t v) {
        Bytes out;
        if (be) put_be32(out, v);
        else put_le32(out, v);
        return out;
    };
    auto ascii = [](const std::string& text) {
        Bytes out(text.begin(), text.end());
        out.push_back(0);
        return out;
    };
    constexpr std::uint32_t side = 4;  // a 4 × 4 greyscale strip
    // TIFF wants directory entries in ascending tag order, so the optional ones are pushed at
    // their place in the sequence; a new tag must keep to it.
    std::vector<Entry> entries = {
        {256, 3, 1, u16(side)}, {257, 3, 1, u16(side)}, {258, 3, 1, u16(8)}, {259, 3, 1, u16(1)},
        {262, 3, 1, u16(1)},
    };
    if (!options.make.empty()) entries.push_back({271, 2, static_cast<std::uint32_t>(options.make.size() + 1), ascii(options.make)});
    if (!options.model.empty()) entries.push_back({272, 2, static_cast<std::uint32_t>(options.model.size() + 1), ascii(options.model)});
    entries.push_back({273, 4, 1, {}});  // the strip's offset, known once the layout is
    entries.push_back({277, 3, 1, u16(1)});
    entries.push_back({278, 3, 1, u16(side)});
    entries.push_back({279, 4, 1, u32(side * side)});
    if (options.dng) entries.push_back({50706, 1, 4, Bytes{1, 4, 0, 0}});

    const std::uint32_t directory = 8;
    // An entry count of 2 bytes, 12 bytes per entry and a 4-byte link to the next directory. Nine
    // entries take 114 bytes, so the data after them starts at 122.
    const auto directory_size = static_cast<std::uint32_t>(2 + entries.size() * 12 + 4);
    std::uint32_t data_at = directory + directory_size;
    Bytes data;
    std::vector<std::uint32_t> offsets(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Values of up to four bytes stay in their entry and keep offset 0. The strip's still
        // empty value falls in this group too, as its final four bytes will fit.
        if (entries[i].value.size() <= 4) continue;
        offsets[i] = data_at + static_cast<std::uint32_t>(data.size());
        data.insert(data.end(), entries[i].value.begin(), entries[i].value.end());
        if (data.size() % 2 != 0) data.push_back(0);  // values start on a word boundary
    }
    // The pixels follow the out-of-line values. With a make of five letters and no other option,
    // ten entries put the data at 134, its 6 bytes end at 140, and the strip starts there.
    const std::uint32_t strip_at = data_at + static_cast<std::uint32_t>(data.size());
    for (auto& entry : entries)
        if (entry.tag == 273) entry.value = u32(strip_at);

    Bytes out = be ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    const Bytes first = u32(directory);
    out.insert(out.end(), first.begin(), first.end());
    const Bytes count = u16(static_cast<std::uint32_t>(entries.size()));
    out.insert(out.end(), count.begin(), count.end());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        for (const Bytes& field : {u16(entry.tag), u16(entry.type), u32(entry.count)}) out.insert(out.end(), field.begin(), field.end());
        // Offset 0 can mean an inline value because out-of-line data lies behind the header and
        // directory.
        Bytes value = offsets[i] != 0 ? u32(offsets[i]) : entry.value;
        value.resize(4, 0);  // a value of up to four bytes sits in the entry, left-justified
        out.insert(out.end(), value.begin(), value.end());
    }
    const Bytes next = u32(0);
    out.insert(out.end(), next.begin(), next.end());
    out.insert(out.end(), data.begin(), data.end());
    for (std::uint32_t i = 0; i < side * side; ++i) out.push_back(static_cast<std::uint8_t>(i * 16));
    return out;
}

Bytes ts_packets(std::size_t count, std::size_t packet_size, bool four_byte_prefix) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        // The filler differs from the sync byte 0x47, so sync bytes appear only at the intended
        // spacing. A packet needs room for the four header bytes, plus four more with the prefix.
        Bytes packet(packet_size, 0xAA);
        const std::size_t at = four_byte_prefix ? 4 : 0;
        packet[at] = 0x47;
        // These two bytes hold the packet identifier 0x100; the 0x10 below marks payload without
        // an adaptation field, continuity counter 0.
        packet[at + 1] = 0x01;
        packet[at + 2] = 0x00;
        packet[at + 3] = 0x10;
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

Bytes python_zip(const ZipMembers& members, bool deflate) {
    namespace process = oskavel_core::base::process;
    oskavel_core::base::json::Writer request;
    request.begin_array();
    for (const auto& [name, data] : members) request.begin_array().string(name).string(data).end_array();
    request.end_array();
    process::Command command;
    command.program = "/usr/bin/python3";
    // The fixed timestamp keeps the archive's bytes from depending on the clock. Members arrive as
    // JSON on standard input, so names and contents need no shell or Python quoting.
    command.args = {"-c", R"(
import io, json, sys, zipfile
members = json.load(sys.stdin)
method = zipfile.ZIP_DEFLATED if sys.argv[1] == "deflate" else zipfile.ZIP_STORED
out = io.BytesIO()
with zipfile.ZipFile(out, "w", method) as archive:
    for name, data in members:
        archive.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data.encode("utf-8", "surrogateescape"), compress_type=method)
sys.stdout.buffer.write(out.getvalue())
)",
                    deflate ? "deflate" : "store"};
    command.stdin_source = process::Bytes{request.take()};
    auto ran = process::run(std::move(command));
    // Either Python could not be run or it exited with an error; the exception carries its
    // standard error in the second case.
    if (!ran || !ran->status.success()) {
        throw std::runtime_error("python3 could not build a ZIP: " + (ran ? ran->stderr_bytes : ran.error().message));
    }
    return bytes_of(ran->stdout_bytes);
}

// This package and the spreadsheet one differ only in their third member, so the part's name is
// what tells them apart.
ZipMembers word_package() {
    return {{"[Content_Types].xml", "<Types/>"},
            {"_rels/.rels", "<Relationships/>"},
            {"word/document.xml", "<w:document/>"}};
}

ZipMembers spreadsheet_package() {
    return {{"[Content_Types].xml", "<Types/>"},
            {"_rels/.rels", "<Relationships/>"},
            {"xl/workbook.xml", "<workbook/>"}};
}

}  // namespace oskavel_test::fixtures
