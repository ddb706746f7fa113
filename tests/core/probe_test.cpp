/*
 * Runs the structural probes for JPEG, PNG, ISO boxes, RIFF, AIFF and MPEG transport streams over
 * small byte strings and compares the reports they return. A case names a format row and gives its
 * bytes and the full expected report; check() sends it through run(), which looks the row up and
 * calls the probe. Offsets are part of the expectation, so the tests pin how far a file is valid,
 * how many bytes a cut file needs and where parsing failed. The last test instead takes images
 * found on the machine, lets ImageMagick choose the sound ones and compares verdicts only.
 */
#include "formats/probe.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/format_fixtures.hpp"

namespace types = oskavel_core::formats::types;
namespace probe = oskavel_core::formats::probe;
namespace fx = oskavel_test::fixtures;

namespace {

using probe::BoundaryKind;
using probe::ProbeReport;
using probe::ProbeVerdict;
using fx::Bytes;

// row_id must be an id that find_format knows, because the row it returns is dereferenced to call
// the probe. The row matters as much as the bytes: the same ftyp box is Invalid for "heif" and
// Plausible for "iso-bmff".
ProbeReport run(std::string_view row_id, const Bytes& bytes) {
    const types::FormatSpec* row = types::find_format(row_id);
    EXPECT_NE(row, nullptr) << row_id;
    return probe::probe(*row, bytes);
}

// Message comes before failure here, the reverse of the order in ProbeReport, so that failure can
// be left out. Leaving it out expects a report with no failure offset, which differs from an
// offset of 0: a missing PNG signature has none, while a bad RIFF size fails at 0.
ProbeReport report(ProbeVerdict verdict, BoundaryKind kind, std::uint64_t offset, std::string_view message,
                   std::optional<std::uint64_t> failure = std::nullopt) {
    // Braced initialisation goes by position: verdict, then the boundary as a kind and offset
    // pair, then failure and message. Reordering the fields of ProbeReport means changing this
    // line too.
    return {verdict, {kind, offset}, failure, message};
}

struct Case {
    // Used only to label a failed comparison; row is the id that selects the probe.
    const char* name;
    const char* row;
    Bytes bytes;
    ProbeReport expected;
};

// Compares whole reports, so a changed message text or offset fails a case even when the verdict
// still agrees. EXPECT_EQ does not stop the loop, and one run lists all mismatches in the table.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const ProbeReport got = run(c.row, c.bytes);
        EXPECT_EQ(got, c.expected) << c.name << "\n  got:      " << got << "\n  expected: " << c.expected;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(JpegProbe, Verdicts) {
    const Bytes good = fx::jpeg({.frame = true, .scan = true});
    const Bytes table_instead_of_frame = fx::jpeg({.frame = false, .scan = true});
    // The length field counts its own two bytes, so 2 is the smallest legal value and 1 must be
    // refused. It starts at offset 4, after SOI and the APP0 marker, which is the failure offset
    // expected below.
    Bytes bad_length = fx::bytes("\xFF\xD8\xFF\xE0\x00\x01");
    // Length 7 covers the length field, the precision, the height and the width, and leaves no
    // room for the component count.
    Bytes short_frame = fx::bytes("\xFF\xD8\xFF\xC0\x00\x07\x08\x00\x01\x00\x01");
    // Length 5 covers the length field, a component count of 1 and that component's two bytes. The
    // three bytes that must close a scan header are missing.
    Bytes short_scan = fx::bytes("\xFF\xD8\xFF\xDA\x00\x05\x01\x01\x00");
    Bytes in_entropy = good;
    in_entropy.resize(in_entropy.size() - 2);  // EOI cut off inside the scan
    // A final FF could begin a marker or a stuffed data byte, so the probe has to ask for one byte
    // more. Without the FF, the expected need is just the current size.
    Bytes ff_at_end = in_entropy;
    ff_at_end.push_back(0xFF);
    Bytes trailing_fill = good;
    // JPEG allows extra FF bytes ahead of a marker code. The scan now ends in FF FF FF D9, and the
    // closing offset must move with the two added bytes.
    trailing_fill.insert(trailing_fill.end() - 2, {0xFF, 0xFF});  // fill bytes before EOI in the scan
    // NeedsBytes carries a total length counted from the start, not the number of bytes missing.
    // In "segment longer than the bytes" the length field at offset 4 holds 0x10, so 4 + 16 = 20
    // bytes are needed although 7 are present. In "second SOI" the failure offset 4 is that of the
    // D8 code, past the fill byte at 3.
    check({
        {"nothing", "jpeg", {}, report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "missing JPEG SOI marker")},
        {"SOI alone", "jpeg", fx::bytes("\xFF\xD8"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 2, "JPEG ended before EOI")},
        {"SOI EOI", "jpeg", fx::bytes("\xFF\xD8\xFF\xD9"),
         report(ProbeVerdict::Suspect, BoundaryKind::ClosedAt, 4, "JPEG EOI found, but a frame or scan header is missing")},
        {"frame, scan, stuffing and restart markers", "jpeg", good,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, good.size(), "JPEG frame and scan structures close with EOI")},
        {"trailing bytes after EOI are outside the file", "camera-thumbnail", [&] {
             Bytes b = good;
             b.insert(b.end(), {1, 2, 3});
             return b;
         }(),
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, good.size(), "JPEG frame and scan structures close with EOI")},
        {"fill bytes inside the scan", "jpeg", trailing_fill,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, trailing_fill.size(),
                "JPEG frame and scan structures close with EOI")},
        {"a table segment instead of a frame header", "jpeg", table_instead_of_frame,
         report(ProbeVerdict::Suspect, BoundaryKind::ClosedAt, table_instead_of_frame.size(),
                "JPEG EOI found, but a frame or scan header is missing")},
        {"segment length 1", "jpeg", bad_length,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid JPEG segment length", 4)},
        {"frame header of 7 bytes", "jpeg", short_frame,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "JPEG frame header is too short", 4)},
        {"scan header of 5 bytes", "jpeg", short_scan,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "JPEG scan header is too short", 4)},
        {"second SOI", "jpeg", fx::bytes("\xFF\xD8\xFF\xFF\xD8"),
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "duplicate JPEG SOI marker", 4)},
        {"no marker prefix", "jpeg", fx::bytes("\xFF\xD8\x00"),
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "expected JPEG marker prefix", 2)},
        {"fill bytes up to the end", "jpeg", fx::bytes("\xFF\xD8\xFF\xFF"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 5, "truncated JPEG marker")},
        {"segment after the last byte", "jpeg", fx::bytes("\xFF\xD8\xFF\xE0\x00\x04\x00\x00"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 9, "truncated JPEG marker")},
        {"length cut", "jpeg", fx::bytes("\xFF\xD8\xFF\xE0\x00"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 6, "truncated JPEG segment length")},
        {"segment longer than the bytes", "jpeg", fx::bytes("\xFF\xD8\xFF\xE0\x00\x10\x00"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 20, "JPEG segment exceeds available bytes")},
        {"ends inside entropy-coded data", "jpeg", in_entropy,
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, in_entropy.size(), "JPEG ended before EOI")},
        {"ends on FF inside entropy-coded data", "jpeg", ff_at_end,
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, ff_at_end.size() + 1, "truncated JPEG entropy marker")},
    });
}

TEST(PngProbe, Verdicts) {
    const Bytes good = fx::png_grey();
    Bytes bad_crc = good;
    // Flipping a data bit leaves the chunk lengths intact, so the walk still reaches IEND. That is
    // why the case expects Suspect with a boundary at the full size and not Invalid.
    bad_crc[fx::png_idat_data_offset(good)] ^= 0x01;  // one data byte of the IDAT
    // Colour type 3 stores palette indexes and therefore needs a PLTE chunk. The two zero bytes in
    // IDAT are the filter byte and the single 8-bit sample of a 1x1 image.
    const Bytes palette_missing = fx::png({fx::ihdr(1, 1, 8, 3), fx::chunk("IDAT", fx::zlib_stored({0, 0})), fx::iend()});
    const Bytes with_palette =
        fx::png({fx::ihdr(1, 1, 8, 3), fx::chunk("PLTE", Bytes(3, 0)), fx::chunk("IDAT", fx::zlib_stored({0, 0})), fx::iend()});
    const Bytes second_ihdr = fx::png({fx::ihdr(1, 1, 8, 0), fx::ihdr(1, 1, 8, 0), fx::iend()});
    // The case of the first letter tells whether a decoder may skip an unknown chunk: lower-case
    // "abCd" is ancillary and passes, while upper-case "AbCd" in the next fixture is critical and
    // must be refused.
    const Bytes ancillary = fx::png({fx::ihdr(1, 1, 8, 0), fx::chunk("abCd", {1}), fx::chunk("IDAT", fx::zlib_stored({0, 0})), fx::iend()});
    const Bytes critical = fx::png({fx::ihdr(1, 1, 8, 0), fx::chunk("AbCd", {1}), fx::iend()});
    // IDAT chunks have to follow one another directly. The text chunk is legal in itself, but its
    // place between two IDATs breaks that rule; the boundary is still found, so the verdict is
    // Suspect.
    const Bytes split_idat = fx::png({fx::ihdr(1, 1, 8, 0), fx::chunk("IDAT", {0x78}), fx::chunk("teXt", {'a', 0, 'b'}),
                                      fx::chunk("IDAT", {0x01}), fx::iend()});
    // Colour type 2 permits only depths 8 and 16.
    const Bytes bad_depth = fx::png({fx::ihdr(1, 1, 3, 2), fx::iend()});
    const Bytes zero_width = fx::png({fx::ihdr(0, 1, 8, 0), fx::iend()});
    // PNG forbids a palette for greyscale, so a well-formed PLTE of one entry is still an error
    // here.
    const Bytes palette_for_grey =
        fx::png({fx::ihdr(1, 1, 8, 0), fx::chunk("PLTE", Bytes(3, 0)), fx::iend()});
    const Bytes first_not_ihdr = fx::png({fx::chunk("IDAT", {1}), fx::iend()});
    const Bytes digit_type = fx::png({fx::ihdr(1, 1, 8, 0), fx::chunk("ID4T", {1}), fx::iend()});
    Bytes cut_last = good;
    cut_last.resize(cut_last.size() - 1);
    // Failure offsets point at the start of the offending chunk. The first chunk starts at 8,
    // after the signature; an IHDR takes 4 + 4 + 13 + 4 = 25 bytes, so the second starts at 33. An
    // empty IEND adds 12, which gives the 45 in "no image data". "No signature" holds the first
    // seven signature bytes and is expected to be Invalid, not Truncated.
    check({
        {"minimal greyscale image", "png", good,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, good.size(), "PNG chunks and CRCs close with IEND")},
        {"one IDAT byte changed", "png", bad_crc,
         report(ProbeVerdict::Suspect, BoundaryKind::ClosedAt, good.size(), "PNG boundary found but structural or CRC checks failed")},
        {"palette image without PLTE", "png", palette_missing,
         report(ProbeVerdict::Suspect, BoundaryKind::ClosedAt, palette_missing.size(),
                "PNG boundary found but structural or CRC checks failed")},
        {"palette image with PLTE", "png", with_palette,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, with_palette.size(), "PNG chunks and CRCs close with IEND")},
        {"image data split by an ancillary chunk", "png", split_idat,
         report(ProbeVerdict::Suspect, BoundaryKind::ClosedAt, split_idat.size(),
                "PNG boundary found but structural or CRC checks failed")},
        {"no image data", "png", fx::png({fx::ihdr(1, 1, 8, 0), fx::iend()}),
         report(ProbeVerdict::Suspect, BoundaryKind::ClosedAt, 45, "PNG boundary found but structural or CRC checks failed")},
        {"second IHDR", "png", second_ihdr,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "duplicate or malformed PNG IHDR", 33)},
        {"lower-case ancillary chunk accepted", "png", ancillary,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, ancillary.size(), "PNG chunks and CRCs close with IEND")},
        {"unknown critical chunk", "png", critical,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "unknown critical PNG chunk", 33)},
        {"chunk type with a digit", "png", digit_type,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid PNG chunk type", 33)},
        {"depth 3 for colour type 2", "png", bad_depth,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid PNG IHDR fields", 8)},
        {"zero width", "png", zero_width,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid PNG IHDR fields", 8)},
        {"palette in a greyscale image", "png", palette_for_grey,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid PNG palette placement or length", 33)},
        {"first chunk not IHDR", "png", first_not_ihdr,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "PNG does not begin with a valid IHDR", 8)},
        {"signature only", "png", Bytes(good.begin(), good.begin() + 8),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 16, "truncated PNG chunk header")},
        {"last chunk cut short", "png", cut_last,
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, good.size(), "PNG chunk exceeds available bytes")},
        {"no signature", "png", fx::bytes("\x89PNG\r\n\x1a"),
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "missing PNG signature")},
    });
}

// A good result here is Plausible, not Closed: box sizes show how far the file is well formed, but
// nothing in the container marks its end as IEND or EOI does.
TEST(IsoProbe, VerdictsAndBrands) {
    const Bytes heic = fx::box("ftyp", fx::bytes("heic\0\0\0\0mif1heic"));
    const Bytes other_brand = fx::box("ftyp", fx::bytes("isom\0\0\0\0isomavc1"));
    const Bytes movie = fx::concat({other_brand, fx::box("moov", Bytes(8, 0)), fx::box("mdat", Bytes(5, 1))});
    // A 32-bit size of 1 means that the real size follows the type as 64 bits. Here it is 0x14 =
    // 20, made up of the 16-byte header and 4 data bytes.
    Bytes extended = fx::concat({other_brand, fx::bytes("\0\0\0\x01mdat\0\0\0\0\0\0\0\x14"), Bytes(4, 0)});
    // A size of 0 lets the box run to the end of the file, so no end offset can be given and the
    // report is OpenEnded. The same box ahead of an ftyp is Invalid.
    Bytes open_ended = fx::concat({other_brand, fx::bytes("\0\0\0\0mdat"), Bytes(50, 0)});
    Bytes open_ended_first = fx::bytes("\0\0\0\0mdat");
    // The literal is split because a hex escape takes in all hex digits that follow: "\x04free"
    // would read the f as part of the number. The other split literals whose next letter is a to
    // f, in either case, need it for the same reason.
    Bytes small_box = fx::concat({other_brand, fx::bytes("\0\0\0\x04" "free")});
    Bytes big_box = fx::concat({other_brand, fx::bytes("\0\0\x10\0free")});
    // Two bytes cannot hold a box header. After a valid ftyp the verdict stays Plausible up to the
    // end of the last whole box; the "header cut" case, with no ftyp before it, is Truncated
    // instead.
    Bytes trailing = fx::concat({movie, fx::bytes("\0\0")});
    // The size of 8 is valid but the type is not printable text. The walk stops before this box
    // and reports the boundary at the end of the movie.
    Bytes binary_type = fx::concat({movie, fx::bytes("\0\0\0\x08\x01\x02\x03\x04")});
    const Bytes short_payload = fx::box("ftyp", fx::bytes("isom"));
    // An ftyp payload is a major brand, a minor version and a list of four-byte brands. Ten bytes
    // leave 2 after the first 8, which is no whole brand.
    const Bytes ten_byte_payload = fx::box("ftyp", fx::bytes("isom\0\0\0\0ab"));
    const Bytes cr3 = fx::box("ftyp", fx::bytes("crx \0\0\0\x01" "crx isom"));
    // The major brand is mif1, so the AVIF row can match only through the list of compatible
    // brands.
    const Bytes avif_compatible = fx::box("ftyp", fx::bytes("mif1\0\0\0\0avifmiaf"));
    const std::string kBounded = "top-level ISO boxes are bounded; media/item graphs still require validation";
    // In "box beyond the bytes" the size 0x1000 counts from the start of the box, so the need is
    // the length of the ftyp box plus 4096. In "no ftyp" the failure offset 16 is where the walk
    // ended, after one 8-byte header and 8 bytes of payload.
    check({
        {"HEIF brand for the HEIF row", "heif", heic,
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, heic.size(), kBounded)},
        {"other brand for the HEIF row", "heif", other_brand,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid ISO ftyp payload or unexpected brand", 0)},
        {"same box for the generic row", "iso-bmff", other_brand,
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, other_brand.size(), kBounded)},
        {"AVIF as a compatible brand", "avif", avif_compatible,
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, avif_compatible.size(), kBounded)},
        {"CR3 brand with its trailing space", "canon-cr3", cr3,
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, cr3.size(), kBounded)},
        {"12-byte ftyp", "iso-bmff", short_payload,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid ISO ftyp payload or unexpected brand", 0)},
        {"10-byte payload", "iso-bmff", ten_byte_payload,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid ISO ftyp payload or unexpected brand", 0)},
        {"ftyp, moov and mdat", "iso-video", movie,
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, movie.size(), kBounded)},
        {"64-bit box size", "iso-bmff", extended,
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, extended.size(), kBounded)},
        {"box to the end of the file", "iso-bmff", open_ended,
         report(ProbeVerdict::Plausible, BoundaryKind::OpenEnded, 0, "ISO box extends to the source's external EOF")},
        {"box to the end before any ftyp", "iso-bmff", open_ended_first,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "zero-sized ISO box appears before a valid ftyp", 0)},
        {"box smaller than its header", "iso-bmff", small_box,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "ISO box is smaller than its header", other_brand.size())},
        {"box beyond the bytes", "iso-bmff", big_box,
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, other_brand.size() + 4096, "ISO box exceeds available bytes")},
        {"trailing bytes", "iso-bmff", trailing,
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, movie.size(),
                "valid ISO boxes precede trailing or incomplete bytes")},
        {"binary type ends the walk", "iso-bmff", binary_type,
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, movie.size(), kBounded)},
        {"extended size cut", "iso-bmff", fx::bytes("\0\0\0\x01" "ftyp\0\0"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 16, "truncated extended ISO box size")},
        {"header cut", "iso-bmff", fx::bytes("\0\0\0\x18" "ft"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 8, "truncated ISO box header")},
        {"no ftyp", "iso-bmff", fx::box("moov", Bytes(8, 0)),
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "no valid ISO ftyp box", 16)},
        {"empty", "iso-bmff", {}, report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "no valid ISO ftyp box", 0)},
    });
    // The brand check on its own, with a header longer than 8 bytes.
    const Bytes large = fx::bytes("\0\0\0\x01" "ftyp\0\0\0\0\0\0\0\x20" "mjp2\0\0\0\0isomisom");
    // The box is 0x20 = 32 bytes long with a 16-byte header, so the brand must be read at offset
    // 16 and not at 8. The last call gives a header of 40 bytes, more than the whole box, and has
    // to return false.
    EXPECT_TRUE(probe::valid_ftyp_for("motion-jpeg-2000", large, 32, 16));
    EXPECT_FALSE(probe::valid_ftyp_for("avif", large, 32, 16));
    EXPECT_FALSE(probe::valid_ftyp_for("iso-bmff", large, 32, 40));
}

TEST(RiffAndAiffProbes, Verdicts) {
    // The size field says 100 and excludes the 8 bytes of marker and size, so the whole chunk
    // needs 108 bytes.
    Bytes wav = fx::riff("WAVE", 100);
    wav.resize(50);
    // The size field says 5, giving 8 + 5 = 13 bytes. A missing pad byte at the end of the data is
    // accepted and the file closes at 13; with the pad it closes at 14.
    const Bytes odd = fx::riff("WAVE", 5);           // odd size: a pad byte follows when present
    const Bytes odd_padded = fx::concat({odd, {0}});  // with its pad byte
    // Large AVI files continue in further RIFF chunks of form AVIX, and the probe has to follow
    // them. The parts take 20, 15 + 1 pad and 16 bytes, 52 in all; without the pad byte the third
    // chunk would start at an odd offset.
    const Bytes avi = fx::concat({fx::riff("AVI ", 12), fx::riff("AVIX", 7), {0}, fx::riff("AVIX", 8)});
    // Only AVIX continues an AVI, so the boundary stays at 20 and the WAVE chunk counts as lying
    // outside the file.
    const Bytes avi_then_other = fx::concat({fx::riff("AVI ", 12), fx::riff("WAVE", 8)});
    // The need covers the whole file: 20 bytes of AVI plus 8 + 40 for the extension make 68.
    const Bytes avi_cut = fx::concat({fx::riff("AVI ", 12), fx::cut(fx::riff("AVIX", 40), 20)});
    // AIFF sizes are big-endian, unlike those of RIFF. The 12 covers the form type and 8 bytes of
    // data, so the file closes at 8 + 12 = 20.
    const Bytes aiff = fx::concat({fx::bytes("FORM\0\0\0\x0c" "AIFF"), Bytes(8, 0)});
    // "Size below 4" is Invalid because the size must at least cover the four-byte form type. A
    // wrong form fails at offset 8, where the form type is stored.
    check({
        {"size says 100 in 50 bytes", "wav", wav,
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 108, "RIFF chunk exceeds available bytes")},
        {"complete, odd size, no pad byte present", "wav", odd,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, 13, "RIFF size fields provide a closed boundary")},
        {"complete, odd size, pad byte present", "wav", odd_padded,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, 14, "RIFF size fields provide a closed boundary")},
        {"AVI with two extension chunks", "avi", avi,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, avi.size(), "RIFF size fields provide a closed boundary")},
        {"AVI followed by another RIFF form", "avi", avi_then_other,
         report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, 20, "RIFF size fields provide a closed boundary")},
        {"AVI extension cut short", "avi", avi_cut,
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 68, "RIFF chunk exceeds available bytes")},
        {"WebP form for the WAVE row", "wav", fx::riff("WEBP", 4),
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "RIFF form does not match the requested format", 8)},
        {"size below 4", "webp", fx::bytes("RIFF\x03\0\0\0WEBP"),
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid RIFF size", 0)},
        {"header cut", "wav", fx::bytes("RIFF\x10\0\0\0WA"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 12, "truncated RIFF header")},
        {"no RIFF marker", "avi", fx::bytes("RIFX"), report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "missing RIFF marker")},
        {"AIFF", "aiff", aiff, report(ProbeVerdict::Closed, BoundaryKind::ClosedAt, 20, "AIFF FORM size provides a closed boundary")},
        {"AIFF cut", "aiff", Bytes(aiff.begin(), aiff.begin() + 15),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 20, "AIFF FORM exceeds available bytes")},
        {"AIFF header cut", "aiff", fx::bytes("FORM"),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 12, "truncated FORM header")},
        {"not AIFF", "aiff", fx::bytes("FORM\0\0\0\x04WAVE"),
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "invalid AIFF FORM header")},
    });
}

TEST(MpegTsProbe, Verdicts) {
    const Bytes packets = fx::ts_packets(6);
    Bytes interrupted = packets;
    // Breaks the sync byte of the sixth packet, at 5 * 188 = 940. Five good headers come before
    // it, so this checks that packets after the fifth are still examined when they are present.
    interrupted[5 * 188] = 0x00;
    // At 800 bytes the buffer has room for five headers, so the missing repetition must count as
    // Invalid and not as Truncated. Byte 3 is set to 0x10, payload only, so that the first header
    // is valid by itself.
    Bytes lone_first = Bytes(800, 0);
    lone_first[0] = 0x47;
    lone_first[3] = 0x10;
    // Five headers at a spacing of 188 need 4 * 188 + 4 = 756 bytes, so 755 is one short. Of 1,000
    // bytes only the five whole packets count, which gives 940. Packets of 192 bytes carry 4 bytes
    // ahead of the sync byte, so the need becomes 4 * 192 + 8 = 776.
    check({
        {"755 bytes of packets", "mpeg-ts", Bytes(packets.begin(), packets.begin() + 755),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 756,
                "MPEG transport stream ended before five coherent packet headers")},
        {"1,000 bytes of packets", "mpeg-ts", Bytes(packets.begin(), packets.begin() + 1000),
         report(ProbeVerdict::Plausible, BoundaryKind::ValidThrough, 940,
                "validated repeated MPEG transport-stream packet headers in the bounded prefix")},
        {"sixth header broken", "mpeg-ts", interrupted,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "MPEG transport-stream packet synchronization was interrupted",
                940)},
        {"one header and no repetition", "mpeg-ts", lone_first,
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "missing repeated MPEG transport-stream packet synchronization")},
        {"192-byte packet cut short", "mpeg-ts", fx::cut(fx::ts_packets(5, 192, true), 300),
         report(ProbeVerdict::Truncated, BoundaryKind::NeedsBytes, 776,
                "MPEG transport stream ended before five coherent packet headers")},
        {"a lone sync byte", "mpeg-ts", Bytes{0x47},
         report(ProbeVerdict::Invalid, BoundaryKind::Absent, 0, "missing repeated MPEG transport-stream packet synchronization")},
    });
}

// The input is a run of transport-stream packets for all these rows, so a probe chosen by content
// and not by row would show up here. A row that gains a probe has to leave this list.
TEST(Probe, RowsWithoutAProbe) {
    const ProbeReport none =
        report(ProbeVerdict::NotImplemented, BoundaryKind::Absent, 0, "bounded structural probe not implemented");
    for (const char* row : {"mpeg-ps", "gif", "tiff", "zip", "pdf", "matroska", "flac", "rf64-wave", "dv"}) {
        EXPECT_EQ(run(row, fx::ts_packets(6)), none) << row;
    }
}

// Every PNG and JPEG on the machine that ImageMagick decodes without a warning must probe as a
// closed file: real encoders write markers, fill bytes and chunk orders our fixtures do not.
TEST(Probe, AgreesWithImageMagickOnSystemImages) {
    namespace fs = std::filesystem;
    const std::string identify = "/usr/bin/identify";
    if (::access(identify.c_str(), X_OK) != 0) GTEST_SKIP() << "ImageMagick's identify is not installed";
    if (!fs::is_directory("/usr/share")) GTEST_SKIP() << "no /usr/share";

    // Found by signature, whatever their names.
    std::vector<std::string> found;
    std::error_code ec;
    // The error_code overloads keep the walk from throwing. If the directory cannot be opened the
    // iterator equals the end at once, and the test is skipped below for lack of files.
    for (auto it = fs::recursive_directory_iterator("/usr/share", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // is_regular_file follows links, so a link to an image would pass it; the second check
        // drops such links, and an image is not listed again under a link's name.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        char head[8] = {};
        in.read(head, sizeof head);
        // gcount guards against short files: a PNG needs all 8 signature bytes, a JPEG just 3.
        if ((in.gcount() == 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) ||
            (in.gcount() >= 3 && std::memcmp(head, "\xFF\xD8\xFF", 3) == 0)) {
            found.push_back(it->path().string());
        }
    }
    if (found.empty()) GTEST_SKIP() << "no PNG or JPEG files under /usr/share";

    // "%#" hashes the decoded pixels, so identify reads each image whole instead of its header.
    std::set<std::string> accepted;
    // Batches keep the argument list of one process bounded. With 1,000 files the runs take 400,
    // 400 and 200.
    for (std::size_t start = 0; start < found.size(); start += 400) {
        oskavel_core::base::process::Command command;
        command.program = identify;
        // Each output line is the pixel hash, two spaces and the input path, which the parsing
        // below relies on.
        command.args = {"-regard-warnings", "-format", "%#  %i\n"};
        for (std::size_t i = start; i < std::min(found.size(), start + 400); ++i) command.args.push_back(found[i]);
        command.stderr_target = oskavel_core::base::process::NullDevice{};
        // Only a failure to run the command stops the test; no exit status is looked at here, and
        // the accepted files are taken from the lines printed on stdout.
        auto ran = oskavel_core::base::process::run(std::move(command));
        ASSERT_TRUE(ran) << ran.error().message;
        std::istringstream lines(ran->stdout_bytes);
        for (std::string line; std::getline(lines, line);) {
            // Cuts at the first double space. The hash contains no spaces, so a path with double
            // spaces of its own stays whole. The set keeps one entry for a path that is printed
            // more than once.
            if (auto at = line.find("  "); at != std::string::npos) accepted.insert(line.substr(at + 2));
        }
    }
    // Images were found, so an empty set means that identify or the parsing did not work. Without
    // this check the loop below would pass without testing anything.
    ASSERT_FALSE(accepted.empty());

    std::size_t checked = 0;
    for (const std::string& path : accepted) {
        auto opened = oskavel_core::base::files::open_no_follow(path);
        ASSERT_TRUE(opened) << path;
        auto contents = oskavel_core::base::files::read_to_end(opened->fd.get());
        ASSERT_TRUE(contents) << path;
        const Bytes data(contents->begin(), contents->end());
        // The first byte exists and is enough to choose the row, because the accepted paths come
        // from files that matched one of the two signatures: PNG starts with 0x89 and JPEG with
        // 0xFF.
        const char* row = data[0] == 0x89 ? "png" : "jpeg";
        const ProbeReport got = run(row, data);
        // Compares the verdict alone, since the closing offset differs from file to file and may
        // lie before the end when bytes follow the image.
        EXPECT_EQ(got.verdict, ProbeVerdict::Closed) << path << ": " << got;
        ++checked;
    }
    // Puts the count in the test report, where a run that covered only a few images can be
    // noticed.
    RecordProperty("images_checked", static_cast<int>(checked));
}

}  // namespace
