// Small, well-formed (or deliberately broken) files built in memory for the format tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskavel_test::fixtures {

using Bytes = std::vector<std::uint8_t>;

// Every byte of a literal, embedded NULs included.
template <std::size_t N>
Bytes bytes(const char (&literal)[N]) {
    return Bytes(literal, literal + N - 1);
}
Bytes bytes_of(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes cut(const Bytes& bytes, std::size_t length);
std::string as_string(const Bytes& bytes);

// JPEG: SOI, a frame header (or a table in its place), a scan with stuffed and restart bytes in
// its entropy-coded data, EOI. `size` pads the entropy-coded data to make the file that long.
struct JpegOptions {
    bool frame = true;
    bool scan = true;
    std::size_t size = 0;
};
Bytes jpeg(JpegOptions options);

// PNG pieces; chunk() computes the CRC.
Bytes chunk(std::string_view type, const Bytes& data);
Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour_type);
Bytes iend();
Bytes zlib_stored(const Bytes& data);
Bytes png(std::initializer_list<Bytes> chunks);
Bytes png_grey();  // 1×1, 8-bit greyscale, complete
std::size_t png_idat_data_offset(const Bytes& png);

// An ISO box with a 32-bit size.
Bytes box(std::string_view type, const Bytes& payload);
// "RIFF", the size, the form and size − 4 zero bytes.
Bytes riff(std::string_view form, std::uint32_t size);
// Transport-stream packets with valid headers.
Bytes ts_packets(std::size_t count, std::size_t packet_size = 188, bool four_byte_prefix = false);

// A TIFF file as cameras lay out their raw files: the byte-order header, one directory with the
// image size, the maker and model names (and the DNG version for a DNG), and the strip it points to.
struct TiffOptions {
    bool big_endian = false;  // "MM" rather than "II"
    std::string make;
    std::string model;
    bool dng = false;
};
Bytes tiff(const TiffOptions& options);

// A ZIP archive written by Python's zipfile, members in the order given (deflated when asked).
using ZipMembers = std::vector<std::pair<std::string, std::string>>;
Bytes python_zip(const ZipMembers& members, bool deflate = false);
// The members of a minimal word-processing, spreadsheet or presentation package.
ZipMembers word_package();
ZipMembers spreadsheet_package();

}  // namespace oskavel_test::fixtures
