/*
 * Holds a fixed catalogue of recognisable formats and the small functions that read it. Byte
 * strings with offsets form parts, parts form alternative signatures, and each catalogue row
 * refers to those arrays beside its extensions, MIME types, a note and classification tags. The
 * tables are constexpr data with static storage, so the views and pointers handed out stay valid
 * for the whole program. A row is found by its id, while content matching calls
 * best_matching_specificity on one row with the first bytes of a file; comparing the scores of
 * several rows is left to the caller.
 */
#include "formats/types.hpp"

#include <cstring>

namespace oskavel_core::formats::types {

namespace {

using namespace std::string_view_literals;

// jpeg
constexpr std::string_view JpegExtensions[] = {"jpg", "jpeg", "jpe", "jfif"};
// The camera-thumbnail row lists the same type, so going from this MIME type back to a row gives
// two answers. The id is what tells rows apart.
constexpr std::string_view JpegMime[] = {"image/jpeg"};
// A part pairs bytes with the offset where they must stand. The sv suffix takes the length from
// the literal itself, while a length found by searching for a terminator would stop at the first
// zero byte, which many parts below contain. The score of a match is the number of bytes compared,
// here 3.
constexpr SignaturePart JpegSig0[] = {{"\xff\xd8\xff"sv, 0}};
// Each element of a Signature array is an alternative, and one match is enough; inside an
// alternative, all parts must match. Both levels are needed even for a single signature, because
// best_matching_specificity loops over alternatives and then over parts.
constexpr Signature JpegSignatures[] = {{JpegSig0}};

// png
constexpr std::string_view PngExtensions[] = {"png"};
constexpr std::string_view PngMime[] = {"image/png"};
// All eight bytes must be present and equal. A prefix of seven bytes fails even if those seven
// agree, since the part would run past its end.
constexpr SignaturePart PngSig0[] = {{"\x89\x50\x4e\x47\x0d\x0a\x1a\x0a"sv, 0}};
constexpr Signature PngSignatures[] = {{PngSig0}};

// gif
constexpr std::string_view GifExtensions[] = {"gif"};
constexpr std::string_view GifMime[] = {"image/gif"};
// Differs from GifSig1 in the fifth byte alone, 0x37 against 0x39. A file can match at most one of
// the two, and the score is 6 either way.
constexpr SignaturePart GifSig0[] = {{"\x47\x49\x46\x38\x37\x61"sv, 0}};
constexpr SignaturePart GifSig1[] = {{"\x47\x49\x46\x38\x39\x61"sv, 0}};
constexpr Signature GifSignatures[] = {{GifSig0}, {GifSig1}};

// tiff
constexpr std::string_view TiffExtensions[] = {"tif", "tiff", "btf", "tf8"};
constexpr std::string_view TiffMime[] = {"image/tiff"};
// The closing zero byte counts as part of the match; cut off there, the part would score 3 instead
// of 4. The canon-cr2 row starts with these same four bytes and adds four more, so it outscores
// this row on its own files.
constexpr SignaturePart TiffSig0[] = {{"\x49\x49\x2a\x00"sv, 0}};
// The same header in the other byte order: the two-byte number after the first pair is swapped, 2a
// 00 becoming 00 2a.
constexpr SignaturePart TiffSig1[] = {{"\x4d\x4d\x00\x2a"sv, 0}};
// Already differs from TiffSig0 in the third byte, 2b against 2a, so the longer form cannot match
// in addition to the short one. Comparing eight bytes lets it score 8.
constexpr SignaturePart TiffSig2[] = {{"\x49\x49\x2b\x00\x08\x00\x00\x00"sv, 0}};
// The counterpart of TiffSig2 in the other byte order: 2b 00 becomes 00 2b and 08 00 becomes 00
// 08, with the closing zeros alike.
constexpr SignaturePart TiffSig3[] = {{"\x4d\x4d\x00\x2b\x00\x08\x00\x00"sv, 0}};
// Two alternatives for each byte order. They all differ within their first four bytes, so at most
// one matches a given file and the row's result is 4 or 8, not a sum of several alternatives.
constexpr Signature TiffSignatures[] = {{TiffSig0}, {TiffSig1}, {TiffSig2}, {TiffSig3}};

// bmp
constexpr std::string_view BmpExtensions[] = {"bmp", "dib"};
// No signature array follows for this format and its row passes an empty list, so
// best_matching_specificity returns nullopt for it whatever the bytes are.
constexpr std::string_view BmpMime[] = {"image/bmp"};

// webp
constexpr std::string_view WebpExtensions[] = {"webp"};
constexpr std::string_view WebpMime[] = {"image/webp"};
// Two parts with a gap: bytes 4 to 7 hold the RIFF size, which varies from file to file, and are
// not compared. The prefix must therefore have at least 12 bytes, while the score counts just the
// 8 compared ones.
constexpr SignaturePart WebpSig0[] = {{"\x52\x49\x46\x46"sv, 0}, {"\x57\x45\x42\x50"sv, 8}};
// The part at offset 0 is shared with AviSig0 and WavSig0. The part at offset 8 is what separates
// the three rows; without it, each would match the others' files with a score of 4.
constexpr Signature WebpSignatures[] = {{WebpSig0}};

// heif
constexpr std::string_view HeifExtensions[] = {"heif", "heic", "heifs", "heics", "hif"};
constexpr std::string_view HeifMime[] = {"image/heif", "image/heic"};
// The first part stands at offset 4 because the four bytes before it are a box size that varies.
// The avif, canon-cr3, iso-bmff and motion-jpeg-2000 rows use the same part, so the bytes at
// offset 8 have to tell the formats apart.
constexpr SignaturePart HeifSig0[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x68\x65\x69\x63"sv, 8}};
constexpr SignaturePart HeifSig1[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x68\x65\x69\x78"sv, 8}};
constexpr SignaturePart HeifSig2[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x68\x65\x76\x63"sv, 8}};
constexpr SignaturePart HeifSig3[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x68\x65\x76\x78"sv, 8}};
constexpr SignaturePart HeifSig4[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x6d\x69\x66\x31"sv, 8}};
constexpr SignaturePart HeifSig5[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x6d\x73\x66\x31"sv, 8}};
// Six alternatives are listed because a part compares exact bytes and cannot express a choice. A
// file matching one of them scores 8 here and 4 in the iso-bmff row, which asks for the part at
// offset 4 alone.
constexpr Signature HeifSignatures[] = {{HeifSig0}, {HeifSig1}, {HeifSig2}, {HeifSig3}, {HeifSig4}, {HeifSig5}};

// avif
constexpr std::string_view AvifExtensions[] = {"avif", "avifs"};
constexpr std::string_view AvifMime[] = {"image/avif"};
// Shares its first part with the HEIF alternatives but has other bytes at offset 8, so one prefix
// cannot match both rows. Just this one position is compared: a brand that appears later in the
// same box has no effect on the match.
constexpr SignaturePart AvifSig0[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x61\x76\x69\x66"sv, 8}};
// The last byte is 0x73 where AvifSig0 has 0x66; the rest is the same, and so is the score of 8.
constexpr SignaturePart AvifSig1[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x61\x76\x69\x73"sv, 8}};
constexpr Signature AvifSignatures[] = {{AvifSig0}, {AvifSig1}};

// jpeg-xl
constexpr std::string_view JpegXlExtensions[] = {"jxl"};
constexpr std::string_view JpegXlMime[] = {"image/jxl"};
// Twelve bytes that begin with three zeros. If the length were found by looking for a terminator,
// it would be 0, and an empty part at offset 0 matches any prefix. The sv suffix is what keeps
// this row from matching everything.
constexpr SignaturePart JpegXlSig0[] = {{"\x00\x00\x00\x0c\x4a\x58\x4c\x20\x0d\x0a\x87\x0a"sv, 0}};
constexpr Signature JpegXlSignatures[] = {{JpegXlSig0}};

// photoshop-psd
constexpr std::string_view PhotoshopPsdExtensions[] = {"psd", "pdd"};
constexpr std::string_view PhotoshopPsdMime[] = {"image/vnd.adobe.photoshop"};
// Two adjacent parts, four bytes at offset 0 and two at offset 4, score 6 in total, just as one
// part of six bytes would. The second part is the one that differs from PhotoshopPsbSig0.
constexpr SignaturePart PhotoshopPsdSig0[] = {{"\x38\x42\x50\x53"sv, 0}, {"\x00\x01"sv, 4}};
constexpr Signature PhotoshopPsdSignatures[] = {{PhotoshopPsdSig0}};

// photoshop-psb
constexpr std::string_view PhotoshopPsbExtensions[] = {"psb"};
// The same type as in the photoshop-psd row. A MIME type cannot choose between the two rows, but
// the id, the extension and the second signature part can.
constexpr std::string_view PhotoshopPsbMime[] = {"image/vnd.adobe.photoshop"};
// Just the last compared byte differs from PhotoshopPsdSig0, 2 against 1. Without the part at
// offset 4, both rows would score 4 on the same file and a caller would have nothing to choose by.
constexpr SignaturePart PhotoshopPsbSig0[] = {{"\x38\x42\x50\x53"sv, 0}, {"\x00\x02"sv, 4}};
constexpr Signature PhotoshopPsbSignatures[] = {{PhotoshopPsbSig0}};

// openexr
constexpr std::string_view OpenexrExtensions[] = {"exr", "sxr", "mxr"};
constexpr std::string_view OpenexrMime[] = {"image/x-exr"};
// Four bytes are compared and whatever follows them is left open, so the match says nothing about
// the rest of the header.
constexpr SignaturePart OpenexrSig0[] = {{"\x76\x2f\x31\x01"sv, 0}};
constexpr Signature OpenexrSignatures[] = {{OpenexrSig0}};

// qoi
constexpr std::string_view QoiExtensions[] = {"qoi"};
constexpr std::string_view QoiMime[] = {"image/qoi"};
// Scores 4, as many rows do. Equal scores cause no clash between rows whose bytes differ at the
// same offset, because one file cannot match both.
constexpr SignaturePart QoiSig0[] = {{"\x71\x6f\x69\x66"sv, 0}};
constexpr Signature QoiSignatures[] = {{QoiSig0}};

// icon
constexpr std::string_view IconExtensions[] = {"ico", "cur"};
constexpr std::string_view IconMime[] = {"image/x-icon"};
// Three of these four bytes are zero, including the first, so the match depends on the explicit
// length. IconSig1 differs in the third byte, 2 against 1.
constexpr SignaturePart IconSig0[] = {{"\x00\x00\x01\x00"sv, 0}};
constexpr SignaturePart IconSig1[] = {{"\x00\x00\x02\x00"sv, 0}};
// Both alternatives score 4 and exclude each other, so the score does not reveal which of the two
// forms was found.
constexpr Signature IconSignatures[] = {{IconSig0}, {IconSig1}};

// gimp-xcf
constexpr std::string_view GimpXcfExtensions[] = {"xcf", "xcf.gz", "xcf.bz2"};
// The row's extensions include the compound suffixes xcf.gz and xcf.bz2. Files compressed that way
// begin with the compressor's bytes, so the signature below fits the plain form, and the
// compressed ones match the gzip or bzip2 row by content.
constexpr std::string_view GimpXcfMime[] = {"image/x-xcf"};
// The closing 0x20 is the ninth compared byte: a file with the same first eight bytes but another
// ninth is refused.
constexpr SignaturePart GimpXcfSig0[] = {{"\x67\x69\x6d\x70\x20\x78\x63\x66\x20"sv, 0}};
constexpr Signature GimpXcfSignatures[] = {{GimpXcfSig0}};

// targa
constexpr std::string_view TargaExtensions[] = {"tga", "icb", "vda", "vst"};
// There is no signature for this row. Its suffix vst is also listed for ole-document, so that
// suffix alone leaves two candidates; a match of the OLE signature speaks for the other row.
constexpr std::string_view TargaMime[] = {"image/x-tga"};

// svg
constexpr std::string_view SvgExtensions[] = {"svg", "svgz"};
// No fixed bytes at a fixed offset can stand for this format, because an XML declaration, a
// comment or white space may precede the root element. The row therefore has no signature.
constexpr std::string_view SvgMime[] = {"image/svg+xml"};

// camera-thumbnail
constexpr std::string_view CameraThumbnailExtensions[] = {"thm"};
// The same type as in the jpeg row and no signature of its own. By content, such a file matches
// the jpeg row with a score of 3; what leads to this row is the thm suffix.
constexpr std::string_view CameraThumbnailMime[] = {"image/jpeg"};

// canon-cr2
constexpr std::string_view CanonCr2Extensions[] = {"cr2"};
constexpr std::string_view CanonCr2Mime[] = {"image/x-canon-cr2"};
// The first part equals TiffSig0 and the second adds four bytes at offset 8. A CR2 file in this
// byte order thus scores 4 for tiff and 8 for canon-cr2, and the higher number lets a caller
// prefer the narrower format. Bytes 4 to 7 are not compared.
constexpr SignaturePart CanonCr2Sig0[] = {{"\x49\x49\x2a\x00"sv, 0}, {"\x43\x52\x02\x00"sv, 8}};
// Pairs the header of TiffSig1 with the same second part as CanonCr2Sig0, so the gain over the
// plain tiff row is again four points.
constexpr SignaturePart CanonCr2Sig1[] = {{"\x4d\x4d\x00\x2a"sv, 0}, {"\x43\x52\x02\x00"sv, 8}};
constexpr Signature CanonCr2Signatures[] = {{CanonCr2Sig0}, {CanonCr2Sig1}};

// canon-cr3
constexpr std::string_view CanonCr3Extensions[] = {"cr3"};
constexpr std::string_view CanonCr3Mime[] = {"image/x-canon-cr3"};
// Built like the HEIF alternatives: the common part at offset 4 and four bytes of its own at
// offset 8, the last being a space that must match too. It scores 8 where iso-bmff scores 4.
constexpr SignaturePart CanonCr3Sig0[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x63\x72\x78\x20"sv, 8}};
constexpr Signature CanonCr3Signatures[] = {{CanonCr3Sig0}};

// canon-crw
constexpr std::string_view CanonCrwExtensions[] = {"crw"};
constexpr std::string_view CanonCrwMime[] = {"image/x-canon-crw"};
// One part of fourteen bytes with zeros at positions 3 to 5. Cut at the first zero, it would
// compare three bytes instead of fourteen.
constexpr SignaturePart CanonCrwSig0[] = {{"\x49\x49\x1a\x00\x00\x00\x48\x45\x41\x50\x43\x43\x44\x52"sv, 0}};
constexpr Signature CanonCrwSignatures[] = {{CanonCrwSig0}};

// canon-crn
constexpr std::string_view CanonCrnExtensions[] = {"crn"};

// adobe-dng
constexpr std::string_view AdobeDngExtensions[] = {"dng", "gpr"};
// Files with the ordinary TIFF header match the tiff row by content, as this row has no signature.
// The suffix dng is listed for leica-raw and pentax-raw as well, so it leads to three rows.
constexpr std::string_view AdobeDngMime[] = {"image/x-adobe-dng"};

// nikon-raw
constexpr std::string_view NikonRawExtensions[] = {"nef", "nrw", "nefx"};
// Extension and MIME lists are not parallel: there are three suffixes here but two types. An index
// into one list must not be used for the other.
constexpr std::string_view NikonRawMime[] = {"image/x-nikon-nef", "image/x-nikon-nrw"};

// sony-raw
constexpr std::string_view SonyRawExtensions[] = {"arw", "arq", "srf", "sr2"};
// Three types for four suffixes; arq has no type of its own in this row.
constexpr std::string_view SonyRawMime[] = {"image/x-sony-arw", "image/x-sony-srf", "image/x-sony-sr2"};

// fujifilm-raf
constexpr std::string_view FujifilmRafExtensions[] = {"raf"};
constexpr std::string_view FujifilmRafMime[] = {"image/x-fuji-raf"};
// A single part of sixteen bytes without a zero byte, ending in a space that must match too. Its
// score of 16 is well above that of the common four-byte rows.
constexpr SignaturePart FujifilmRafSig0[] = {{"\x46\x55\x4a\x49\x46\x49\x4c\x4d\x43\x43\x44\x2d\x52\x41\x57\x20"sv, 0}};
constexpr Signature FujifilmRafSignatures[] = {{FujifilmRafSig0}};

// olympus-raw
constexpr std::string_view OlympusRawExtensions[] = {"orf", "ori"};
constexpr std::string_view OlympusRawMime[] = {"image/x-olympus-orf"};
// OlympusRawSig1 differs from this in the fourth byte alone, 53 against 4f. No tiff alternative
// can match at the same time, because the third byte here is 52 and not 2a or 2b.
constexpr SignaturePart OlympusRawSig0[] = {{"\x49\x49\x52\x4f\x08\x00\x00\x00"sv, 0}};
constexpr SignaturePart OlympusRawSig1[] = {{"\x49\x49\x52\x53\x08\x00\x00\x00"sv, 0}};
constexpr SignaturePart OlympusRawSig2[] = {{"\x4d\x4d\x4f\x52\x00\x00\x00\x00"sv, 0}};
// The row belongs to the Tiff family although none of these alternatives shares the first four
// bytes of a tiff signature. Family and signature are independent fields, so one cannot be derived
// from the other.
constexpr Signature OlympusRawSignatures[] = {{OlympusRawSig0}, {OlympusRawSig1}, {OlympusRawSig2}};

// panasonic-raw
constexpr std::string_view PanasonicRawExtensions[] = {"rw2"};
constexpr std::string_view PanasonicRawMime[] = {"image/x-panasonic-rw2"};
// The fifth byte, 0x18, is the one place where this differs from PanasonicLegacyRawSig0, which has
// 0x08. Shortened to the first four bytes, the two rows would match the same files with equal
// scores.
constexpr SignaturePart PanasonicRawSig0[] = {{"\x49\x49\x55\x00\x18\x00\x00\x00"sv, 0}};
constexpr Signature PanasonicRawSignatures[] = {{PanasonicRawSig0}};

// panasonic-legacy-raw
constexpr std::string_view PanasonicLegacyRawExtensions[] = {"raw"};
// The row's suffix raw is also listed for legacy-camera-raw. That row has no signature, so a
// content match can speak for this one alone.
constexpr std::string_view PanasonicLegacyRawMime[] = {"image/x-panasonic-rw"};
// Must keep its fifth byte to stay apart from PanasonicRawSig0. The zero at position 3 would end a
// terminator-based length before that byte is reached.
constexpr SignaturePart PanasonicLegacyRawSig0[] = {{"\x49\x49\x55\x00\x08\x00\x00\x00"sv, 0}};
constexpr Signature PanasonicLegacyRawSignatures[] = {{PanasonicLegacyRawSig0}};

// leica-raw
constexpr std::string_view LeicaRawExtensions[] = {"rwl", "dng"};
// This type says no more than that the content is bytes, so it cannot identify the row. The suffix
// rwl does; dng is shared with two other rows.
constexpr std::string_view LeicaRawMime[] = {"application/octet-stream"};

// pentax-raw
constexpr std::string_view PentaxRawExtensions[] = {"pef", "ptx", "dng"};
// One type for three suffixes, of which dng is also claimed by adobe-dng and leica-raw. Without a
// signature, the row adds nothing to a content match.
constexpr std::string_view PentaxRawMime[] = {"image/x-pentax-pef"};

// sigma-x3f
constexpr std::string_view SigmaX3fExtensions[] = {"x3f"};
// The row names a family of its own but has no signature, so best_matching_specificity cannot
// report it; the suffix x3f is what leads here.
constexpr std::string_view SigmaX3fMime[] = {"image/x-sigma-x3f"};

// hasselblad-raw
constexpr std::string_view HasselbladRawExtensions[] = {"3fr", "fff"};
// Both types belong to one row because the two suffixes share the family, the probe and the way
// their evidence is graded.
constexpr std::string_view HasselbladRawMime[] = {"image/x-hasselblad-3fr", "image/x-hasselblad-fff"};

// phase-one-raw
constexpr std::string_view PhaseOneRawExtensions[] = {"iiq", "cap", "tif"};
// The suffix tif is also in the tiff row, so a plain TIFF gets two candidates by extension. By
// content the tiff row alone can match, as this row has no signature.
constexpr std::string_view PhaseOneRawMime[] = {"image/x-phaseone-iiq"};

// phase-one-eip
constexpr std::string_view PhaseOneEipExtensions[] = {"eip"};
// The same type as in the zip row. An eip package matches that row by content, and its suffix is
// what adds this more exact one.
constexpr std::string_view PhaseOneEipMime[] = {"application/zip"};

// leaf-raw
constexpr std::string_view LeafRawExtensions[] = {"mos"};
// The rows for Leaf, Mamiya, Epson and Samsung follow one pattern: one suffix, one type, no
// signature, and Tiff as both family and probe. Their files can match the tiff row by content when
// they begin with its header.
constexpr std::string_view LeafRawMime[] = {"image/x-leaf-mos"};

// mamiya-raw
constexpr std::string_view MamiyaRawExtensions[] = {"mef"};
constexpr std::string_view MamiyaRawMime[] = {"image/x-mamiya-mef"};

// minolta-mrw
constexpr std::string_view MinoltaMrwExtensions[] = {"mrw"};
// Unlike the TIFF-based camera rows around it, this one has a family of its own and no probe, so
// the tiff row's signature is no substitute for the missing one here.
constexpr std::string_view MinoltaMrwMime[] = {"image/x-minolta-mrw"};

// epson-raw
constexpr std::string_view EpsonRawExtensions[] = {"erf"};
constexpr std::string_view EpsonRawMime[] = {"image/x-epson-erf"};

// samsung-raw
constexpr std::string_view SamsungRawExtensions[] = {"srw"};
constexpr std::string_view SamsungRawMime[] = {"image/x-samsung-srw"};

// kodak-raw
constexpr std::string_view KodakRawExtensions[] = {"dcr", "kdc", "dcs", "drf", "k25", "kc2"};
// Three types for six suffixes: dcs, drf and kc2 have none of their own. Although the family is
// Tiff, the probe kind is None, so do not assume that the two fields go together.
constexpr std::string_view KodakRawMime[] = {"image/x-kodak-dcr", "image/x-kodak-kdc", "image/x-kodak-k25"};

// legacy-camera-raw
constexpr std::string_view LegacyCameraRawExtensions[] = {"raw", "bay", "bmq", "cs1", "dc2", "ia", "pxn", "qtk", "rdc", "rwz"};

// minolta-mdc
constexpr std::string_view MinoltaMdcExtensions[] = {"mdc"};
// The row is graded Heuristic and has no signature, so neither this type nor the suffix says
// anything about the content of a file.
constexpr std::string_view MinoltaMdcMime[] = {"image/x-minolta-mdc"};

// sinar-sti
constexpr std::string_view SinarStiExtensions[] = {"sti"};
constexpr std::string_view SinarStiMime[] = {"image/x-sinar-sti"};

// iso-bmff
constexpr std::string_view IsoBmffExtensions[] = {"mp4", "mov", "qt", "m4v", "f4v", "3gp", "3g2", "lrv", "insv"};
// The type video/quicktime is repeated in the iso-video row, which also lists the same nine
// suffixes. The rows differ in kind, Other here and Video there, and in having a signature or not.
constexpr std::string_view IsoBmffMime[] = {"application/mp4", "video/quicktime"};
// A prefix of eight bytes is enough for this part. The HEIF, AVIF, CR3 and Motion JPEG 2000
// alternatives all contain it, so this row matches whenever one of them does, with 4 against their
// 8. A caller must compare scores rather than take the first match.
constexpr SignaturePart IsoBmffSig0[] = {{"\x66\x74\x79\x70"sv, 4}};
constexpr Signature IsoBmffSignatures[] = {{IsoBmffSig0}};

// iso-video
constexpr std::string_view IsoVideoExtensions[] = {"mp4", "mov", "qt", "m4v", "f4v", "3gp", "3g2", "lrv", "insv"};
// This row has no signature, so its files match iso-bmff by content. Giving it the same part would
// make both rows score 4 on the same file, with nothing to prefer one over the other.
constexpr std::string_view IsoVideoMime[] = {"video/mp4", "video/quicktime"};

// avi
constexpr std::string_view AviExtensions[] = {"avi", "divx"};
constexpr std::string_view AviMime[] = {"video/x-msvideo"};
// Follows the plan of WebpSig0: a shared first part, an unchecked size between, and four bytes of
// its own at offset 8. The final space belongs to the match.
constexpr SignaturePart AviSig0[] = {{"\x52\x49\x46\x46"sv, 0}, {"\x41\x56\x49\x20"sv, 8}};
constexpr Signature AviSignatures[] = {{AviSig0}};

// matroska
constexpr std::string_view MatroskaExtensions[] = {"mkv", "mk3d", "webm"};
// Two types for one signature. Files with the suffixes mkv and webm begin with the same four
// bytes, so a match confirms the container but not which of the two types applies.
constexpr std::string_view MatroskaMime[] = {"video/x-matroska", "video/webm"};
// Only the container's first four bytes are compared. The sizes and elements after them vary in
// length, so no further part could stand at a fixed offset.
constexpr SignaturePart MatroskaSig0[] = {{"\x1a\x45\xdf\xa3"sv, 0}};
constexpr Signature MatroskaSignatures[] = {{MatroskaSig0}};

// mxf
constexpr std::string_view MxfExtensions[] = {"mxf"};
constexpr std::string_view MxfMime[] = {"application/mxf"};
// Twelve bytes in one part and no gap, so the prefix needs exactly as many bytes as the score of
// 12 shows.
constexpr SignaturePart MxfSig0[] = {{"\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01"sv, 0}};
constexpr Signature MxfSignatures[] = {{MxfSig0}};

// mpeg-ts
constexpr std::string_view MpegTsExtensions[] = {"ts", "mts", "m2ts", "m2t", "tod", "tp", "trp"};
// The suffix ts is also in the plain-text-document row, so it cannot decide between video and
// source text. This row has no signature either and is graded RepeatedStructure: one matching byte
// or header is not taken as evidence.
constexpr std::string_view MpegTsMime[] = {"video/mp2t"};

// mpeg-ps
constexpr std::string_view MpegPsExtensions[] = {"mpg", "mpeg", "mpe", "vob", "vro", "mod", "ps", "m2p"};
constexpr std::string_view MpegPsMime[] = {"video/mpeg"};
// Begins with two zero bytes, so without the explicit length it would be an empty part that fits
// every file, as with JpegXlSig0. The fourth byte must be 0xba; a stream that starts with another
// code there is not matched.
constexpr SignaturePart MpegPsSig0[] = {{"\x00\x00\x01\xba"sv, 0}};
constexpr Signature MpegPsSignatures[] = {{MpegPsSig0}};

// asf-container
constexpr std::string_view AsfContainerExtensions[] = {"asf", "wmv", "wma", "dvr-ms"};
// Type of the bare container. The two Windows Media rows below name their own video and audio
// types.
constexpr std::string_view AsfContainerMime[] = {"application/vnd.ms-asf"};
// Sixteen bytes with zeros at positions 10 and 12, counted from 0. Cut at the first zero, ten
// bytes would be left and the score would drop from 16 to 10.
constexpr SignaturePart AsfContainerSig0[] = {{"\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c"sv, 0}};
constexpr Signature AsfContainerSignatures[] = {{AsfContainerSig0}};

// windows-media-video
constexpr std::string_view WindowsMediaVideoExtensions[] = {"asf", "wmv", "dvr-ms"};
// The suffixes asf, wmv and dvr-ms of this row and wma of the next make up the full list of
// asf-container. Each of the four thus leads to the container row and to exactly one of the two
// narrower rows.
constexpr std::string_view WindowsMediaVideoMime[] = {"video/x-ms-asf", "video/x-ms-wmv"};

// windows-media-audio
constexpr std::string_view WindowsMediaAudioExtensions[] = {"wma"};
// Like the video row, this one leaves the bytes to asf-container. Repeating the signature in all
// three rows would give three equal scores of 16 for one file.
constexpr std::string_view WindowsMediaAudioMime[] = {"audio/x-ms-wma"};

// flv
constexpr std::string_view FlvExtensions[] = {"flv"};
constexpr std::string_view FlvMime[] = {"video/x-flv"};
// The fourth byte, 0x01, is part of the match, so the same three leading bytes followed by another
// value are refused.
constexpr SignaturePart FlvSig0[] = {{"\x46\x4c\x56\x01"sv, 0}};
constexpr Signature FlvSignatures[] = {{FlvSig0}};

// ogg-container
constexpr std::string_view OggContainerExtensions[] = {"ogg", "oga", "ogv", "ogm", "ogx", "opus", "spx"};
constexpr std::string_view OggContainerMime[] = {"application/ogg"};
// One signature serves the whole family, since the ogg-video and ogg-audio rows have none. These
// four bytes do not tell what the stream carries, which fits the row's kind, Other.
constexpr SignaturePart OggContainerSig0[] = {{"\x4f\x67\x67\x53"sv, 0}};
constexpr Signature OggContainerSignatures[] = {{OggContainerSig0}};

// ogg-video
constexpr std::string_view OggVideoExtensions[] = {"ogv", "ogm", "ogx"};
// This row takes three of the container's seven suffixes and ogg-audio takes the other four. No
// suffix is in both, so a suffix leads to the container row and to one of the two narrower ones.
constexpr std::string_view OggVideoMime[] = {"video/ogg"};

// real-media
constexpr std::string_view RealMediaExtensions[] = {"rm", "rmvb"};
constexpr std::string_view RealMediaMime[] = {"application/vnd.rn-realmedia"};
// Scores 4 for both suffixes of the row; the bytes do not tell rm from rmvb.
constexpr SignaturePart RealMediaSig0[] = {{"\x2e\x52\x4d\x46"sv, 0}};
constexpr Signature RealMediaSignatures[] = {{RealMediaSig0}};

// dv
constexpr std::string_view DvExtensions[] = {"dv", "dif"};
// The suffix dif is also listed for plain-text-document, so it does not settle the format. As
// there is no signature, that takes a look at the repeating structure of the content.
constexpr std::string_view DvMime[] = {"video/dv"};

// elementary-video
constexpr std::string_view ElementaryVideoExtensions[] = {"h264", "264", "avc", "h265", "265", "hevc", "m1v", "m2v", "av1"};
// Nine suffixes but two types, so m1v, m2v and av1, for example, have no type of their own here.
constexpr std::string_view ElementaryVideoMime[] = {"video/h264", "video/h265"};

// ivf-video
constexpr std::string_view IvfVideoExtensions[] = {"ivf"};
constexpr std::string_view IvfVideoMime[] = {"video/x-ivf"};
// Matches the file header alone. The frames that follow are not examined by this table.
constexpr SignaturePart IvfVideoSig0[] = {{"\x44\x4b\x49\x46"sv, 0}};
constexpr Signature IvfVideoSignatures[] = {{IvfVideoSig0}};

// motion-jpeg-video
constexpr std::string_view MotionJpegVideoExtensions[] = {"mjpeg", "mjpg", "mjpe"};
// Such a stream begins with an ordinary JPEG frame, so by content it matches the jpeg row with a
// score of 3. This row has no signature because the first bytes cannot show whether a second frame
// follows.
constexpr std::string_view MotionJpegVideoMime[] = {"video/x-motion-jpeg"};

// motion-jpeg-2000
constexpr std::string_view MotionJpeg2000Extensions[] = {"mj2", "mjp2"};
constexpr std::string_view MotionJpeg2000Mime[] = {"video/mj2"};
// Uses the common part at offset 4, so a matching file scores 8 here and 4 in iso-bmff.
// MotionJpeg2000Sig1 departs from this one at the third byte of the second part, 32 against 70.
constexpr SignaturePart MotionJpeg2000Sig0[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x6d\x6a\x70\x32"sv, 8}};
constexpr SignaturePart MotionJpeg2000Sig1[] = {{"\x66\x74\x79\x70"sv, 4}, {"\x6d\x6a\x32\x73"sv, 8}};
constexpr Signature MotionJpeg2000Signatures[] = {{MotionJpeg2000Sig0}, {MotionJpeg2000Sig1}};

// magic-lantern-mlv
constexpr std::string_view MagicLanternMlvExtensions[] = {"mlv"};

// avchd-metadata
constexpr std::string_view AvchdMetadataExtensions[] = {"mpls", "clpi", "cpi", "bdmv"};

// red-r3d
constexpr std::string_view RedR3dExtensions[] = {"r3d"};

// blackmagic-braw
constexpr std::string_view BlackmagicBrawExtensions[] = {"braw"};

// canon-crm
constexpr std::string_view CanonCrmExtensions[] = {"crm"};

// arri-raw
constexpr std::string_view ArriRawExtensions[] = {"ari", "arx"};

// phantom-cine
constexpr std::string_view PhantomCineExtensions[] = {"cine"};

// gopro-360
constexpr std::string_view Gopro360Extensions[] = {"360", "insv", "lrv"};

// gxf
constexpr std::string_view GxfExtensions[] = {"gxf"};
// The rows from magic-lantern-mlv to gopro-360 above have no MIME type at all and pass an empty
// list. Code that reads the first type of a row must check for that case.
constexpr std::string_view GxfMime[] = {"application/gxf"};

// wav
constexpr std::string_view WavExtensions[] = {"wav", "bwf"};
// The rf64-wave row lists the same type, and both rows share the suffixes wav and bwf. For such a
// file just the first four bytes can tell the rows apart.
constexpr std::string_view WavMime[] = {"audio/wav"};
// The part at offset 8 also occurs in both Rf64Wave alternatives, where the part at offset 0 makes
// the difference. Against WebP and AVI it is the other way round: there the first part is shared.
// Both parts are therefore needed.
constexpr SignaturePart WavSig0[] = {{"\x52\x49\x46\x46"sv, 0}, {"\x57\x41\x56\x45"sv, 8}};
constexpr Signature WavSignatures[] = {{WavSig0}};

// rf64-wave
constexpr std::string_view Rf64WaveExtensions[] = {"rf64", "bw64", "wav", "bwf"};
constexpr std::string_view Rf64WaveMime[] = {"audio/wav"};
// Rf64WaveSig1 repeats the part at offset 8 and differs in the first two bytes. The four bytes
// between the parts are skipped, as in WavSig0.
constexpr SignaturePart Rf64WaveSig0[] = {{"\x52\x46\x36\x34"sv, 0}, {"\x57\x41\x56\x45"sv, 8}};
constexpr SignaturePart Rf64WaveSig1[] = {{"\x42\x57\x36\x34"sv, 0}, {"\x57\x41\x56\x45"sv, 8}};
// Neither alternative shares its first part with WavSig0, so a file can match wav or rf64-wave but
// not both, even though the suffixes wav and bwf lead to both rows.
constexpr Signature Rf64WaveSignatures[] = {{Rf64WaveSig0}, {Rf64WaveSig1}};

// aiff
constexpr std::string_view AiffExtensions[] = {"aif", "aiff", "aifc"};
constexpr std::string_view AiffMime[] = {"audio/aiff"};
// The two AIFF alternatives differ in their last byte, 46 here and 43 in AiffSig1. Bytes 4 to 7
// are the FORM size and stay unchecked, so a prefix of 12 bytes is needed for a score of 8.
constexpr SignaturePart AiffSig0[] = {{"\x46\x4f\x52\x4d"sv, 0}, {"\x41\x49\x46\x46"sv, 8}};
constexpr SignaturePart AiffSig1[] = {{"\x46\x4f\x52\x4d"sv, 0}, {"\x41\x49\x46\x43"sv, 8}};
constexpr Signature AiffSignatures[] = {{AiffSig0}, {AiffSig1}};

// caf
constexpr std::string_view CafExtensions[] = {"caf"};
constexpr std::string_view CafMime[] = {"audio/x-caf"};
// Six bytes with a zero in fifth place. Ended at that zero, the part would compare four bytes, and
// the two after them could hold anything.
constexpr SignaturePart CafSig0[] = {{"\x63\x61\x66\x66\x00\x01"sv, 0}};
constexpr Signature CafSignatures[] = {{CafSig0}};

// flac
constexpr std::string_view FlacExtensions[] = {"flac"};
constexpr std::string_view FlacMime[] = {"audio/flac"};
// The offset is fixed at 0 and there is no search, so the same four bytes further into a file,
// behind some other data, do not count as a match.
constexpr SignaturePart FlacSig0[] = {{"\x66\x4c\x61\x43"sv, 0}};
constexpr Signature FlacSignatures[] = {{FlacSig0}};

// mp3
constexpr std::string_view Mp3Extensions[] = {"mp3", "mp2", "mpa"};
// One type stands for the suffixes mp3, mp2 and mpa alike.
constexpr std::string_view Mp3Mime[] = {"audio/mpeg"};
// The alternatives describe an ID3 tag in front of the audio, not the audio itself. A stream that
// begins directly with a frame header therefore gives no result from this row's signatures.
constexpr SignaturePart Mp3Sig0[] = {{"\x49\x44\x33\x02"sv, 0}};
constexpr SignaturePart Mp3Sig1[] = {{"\x49\x44\x33\x03"sv, 0}};
constexpr SignaturePart Mp3Sig2[] = {{"\x49\x44\x33\x04"sv, 0}};
// Three alternatives are listed because the fourth byte may be 2, 3 or 4 and a part has no
// wildcard. Dropping that byte would accept any value and lower the score to 3.
constexpr Signature Mp3Signatures[] = {{Mp3Sig0}, {Mp3Sig1}, {Mp3Sig2}};

// aac
constexpr std::string_view AacExtensions[] = {"aac", "adts"};
// Without a signature, this row is not found by content matching; it is graded RepeatedStructure,
// like dv and mpeg-ts.
constexpr std::string_view AacMime[] = {"audio/aac"};

// iso-audio
constexpr std::string_view IsoAudioExtensions[] = {"m4a", "m4b", "m4p", "m4r", "3ga"};
// A file with the usual box header matches iso-bmff by content, yet none of this row's five
// suffixes is in that row's list. Extension and signature thus point to different rows for the
// same file, which is no contradiction.
constexpr std::string_view IsoAudioMime[] = {"audio/mp4"};

// camera-sidecars
constexpr std::string_view CameraSidecarsExtensions[] = {"rmd", "rtn", "sidecar"};

// ogg-audio
constexpr std::string_view OggAudioExtensions[] = {"ogg", "oga", "opus", "spx"};
// The counterpart of ogg-video: opus and spx are listed here, ogv, ogm and ogx there. The bytes of
// both match the ogg-container row.
constexpr std::string_view OggAudioMime[] = {"audio/ogg"};

// monkeys-audio
constexpr std::string_view MonkeysAudioExtensions[] = {"ape"};
constexpr std::string_view MonkeysAudioMime[] = {"audio/ape"};
// The space in fourth place is part of the match, so three equal bytes followed by something else
// score nothing.
constexpr SignaturePart MonkeysAudioSig0[] = {{"\x4d\x41\x43\x20"sv, 0}};
constexpr Signature MonkeysAudioSignatures[] = {{MonkeysAudioSig0}};

// wavpack
constexpr std::string_view WavpackExtensions[] = {"wv"};
constexpr std::string_view WavpackMime[] = {"audio/wavpack"};
// This matches the first block of the stream alone; whether more blocks follow is not visible to
// the table.
constexpr SignaturePart WavpackSig0[] = {{"\x77\x76\x70\x6b"sv, 0}};
constexpr Signature WavpackSignatures[] = {{WavpackSig0}};

// dsf
constexpr std::string_view DsfExtensions[] = {"dsf"};
constexpr std::string_view DsfMime[] = {"audio/dsf"};
// The same four bytes are the second part of DffSig0, at offset 12. Since a part is compared at
// its own offset and nowhere else, finding them at 0 points to dsf and at 12 to dff.
constexpr SignaturePart DsfSig0[] = {{"\x44\x53\x44\x20"sv, 0}};
constexpr Signature DsfSignatures[] = {{DsfSig0}};

// dff
constexpr std::string_view DffExtensions[] = {"dff"};
constexpr std::string_view DffMime[] = {"audio/dff"};
// The gap from byte 4 to byte 11 is twice as wide as in the RIFF rows, because the FRM8 size takes
// eight bytes. The second part therefore stands at 12 rather than 8, and a prefix of at least 16
// bytes is needed for the score of 8.
constexpr SignaturePart DffSig0[] = {{"\x46\x52\x4d\x38"sv, 0}, {"\x44\x53\x44\x20"sv, 12}};
constexpr Signature DffSignatures[] = {{DffSig0}};

// pdf
constexpr std::string_view PdfExtensions[] = {"pdf", "ai"};
// The row covers the suffix ai as well, so a content match does not tell an ai file from an
// ordinary PDF.
constexpr std::string_view PdfMime[] = {"application/pdf"};
// The bytes must stand at the very start of the prefix. sniff_samples drops a UTF-8 byte order
// mark before matching, so that one lead-in does no harm there; other leading data prevents the
// match.
constexpr SignaturePart PdfSig0[] = {{"\x25\x50\x44\x46\x2d"sv, 0}};
constexpr Signature PdfSignatures[] = {{PdfSig0}};

// zip
constexpr std::string_view ZipExtensions[] = {"zip", "zipx", "jar", "apk", "ipa", "epub", "kra", "ora"};
// The phase-one-eip row lists this type too. Its files, like those of other ZIP-based rows without
// a signature, are matched here by content.
constexpr std::string_view ZipMime[] = {"application/zip"};
// A score of 4 for any archive that starts with a local header. The row says no more than ZIP; in
// sniff.cpp, classify_zip tells office packages apart by their member names.
constexpr SignaturePart ZipSig0[] = {{"\x50\x4b\x03\x04"sv, 0}};
// The zeros after the first four bytes are part of the match, so one non-zero byte among them
// rejects the alternative. With a terminator-based length just the first four would be compared,
// and that condition would be lost.
constexpr SignaturePart ZipSig1[] = {{"\x50\x4b\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv, 0}};
// Both alternatives count as the zip row for a caller. For an archive that has no members, the
// scan in sniff.cpp collects no names and the certainty is 0.
constexpr Signature ZipSignatures[] = {{ZipSig0}, {ZipSig1}};

// openxml
constexpr std::string_view OpenxmlExtensions[] = {"docx", "docm", "dotx", "dotm", "xlsx", "xlsm", "xlsb", "xltx", "xltm", "xlam", "pptx", "pptm", "potx", "potm", "ppsx", "ppsm", "ppam", "sldx", "sldm", "vsdx", "vsdm", "vssx", "vssm", "vstx", "vstm", "thmx"};
// Far fewer types than suffixes, and the order of one list does not follow the other. Do not pair
// them by position.
constexpr std::string_view OpenxmlMime[] = {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/vnd.ms-excel.sheet.binary.macroenabled.12"};

// opendocument
constexpr std::string_view OpendocumentExtensions[] = {"odt", "ods", "odp", "odg", "odf", "odm", "ott", "ots", "otp", "otg", "fodt", "fods", "fodp", "fodg"};
constexpr std::string_view OpendocumentMime[] = {"application/vnd.oasis.opendocument.text"};

// office-recovery-artifact
constexpr std::string_view OfficeRecoveryArtifactExtensions[] = {"asd", "wbk", "xlk", "xar"};

// onenote
constexpr std::string_view OnenoteExtensions[] = {"one", "onepkg", "onetoc2"};
// One type for all three suffixes; the row has neither signature nor probe, so its evidence is the
// extension alone.
constexpr std::string_view OnenoteMime[] = {"application/onenote"};

// microsoft-access
constexpr std::string_view MicrosoftAccessExtensions[] = {"accdb", "accde", "accdt", "accdr", "mdb", "mde"};
// The accdb and mdb groups of suffixes share this row and its single type, so the row does not
// tell the two apart.
constexpr std::string_view MicrosoftAccessMime[] = {"application/vnd.ms-access"};

// outlook-data
constexpr std::string_view OutlookDataExtensions[] = {"pst", "ost"};
constexpr std::string_view OutlookDataMime[] = {"application/vnd.ms-outlook"};

// xps-document
constexpr std::string_view XpsDocumentExtensions[] = {"xps", "oxps"};
// The package is a ZIP, so by content a file matches the zip row; the suffixes xps and oxps lead
// to this one.
constexpr std::string_view XpsDocumentMime[] = {"application/oxps", "application/vnd.ms-xpsdocument"};

// apple-iwork
constexpr std::string_view AppleIworkExtensions[] = {"pages", "numbers", "key"};

// plain-text-document
constexpr std::string_view PlainTextDocumentExtensions[] = {"txt", "text", "log", "md", "markdown", "csv", "tsv", "json", "xml", "yaml", "yml", "toml", "ini", "tex", "rst", "slk", "dif", "ts"};
// Two suffixes of this row are claimed elsewhere: ts by mpeg-ts and dif by dv. Text has no fixed
// first bytes, so there is no signature to settle it; the character tests in sniff.cpp work on the
// content instead.
constexpr std::string_view PlainTextDocumentMime[] = {"text/plain", "text/typescript"};

// web-document
constexpr std::string_view WebDocumentExtensions[] = {"html", "htm", "mht", "mhtml", "webarchive"};
// Two types cover quite different layouts, plain markup and multipart archives, so the row has no
// common first bytes that a signature could name.
constexpr std::string_view WebDocumentMime[] = {"text/html", "multipart/related"};

// ole-document
constexpr std::string_view OleDocumentExtensions[] = {"doc", "dot", "xls", "xlt", "xla", "xlw", "ppt", "pps", "pot", "ppa", "mpp", "vsd", "vst", "vss", "pub", "msg"};
constexpr std::string_view OleDocumentMime[] = {"application/x-ole-storage"};
// sniff_samples asks for this row by the id ole-document and returns OleCompound with certainty 2.
// The eight bytes identify the container and not the application that wrote it, so doc, xls and
// msg files look alike here.
constexpr SignaturePart OleDocumentSig0[] = {{"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, 0}};
constexpr Signature OleDocumentSignatures[] = {{OleDocumentSig0}};

// rtf
constexpr std::string_view RtfExtensions[] = {"rtf"};
constexpr std::string_view RtfMime[] = {"application/rtf"};
// The five bytes stop before whatever version digit follows, so the match does not depend on it.
// sniff_samples relies on the id rtf; renaming it would send such files to the text test.
constexpr SignaturePart RtfSig0[] = {{"\x7b\x5c\x72\x74\x66"sv, 0}};
constexpr Signature RtfSignatures[] = {{RtfSig0}};

// rar
constexpr std::string_view RarExtensions[] = {"rar"};
constexpr std::string_view RarMime[] = {"application/vnd.rar"};
// Seven bytes, the last being a zero that must be compared: RarSig1 has 01 in that place. Without
// it, this alternative would also match the files meant for the other one.
constexpr SignaturePart RarSig0[] = {{"\x52\x61\x72\x21\x1a\x07\x00"sv, 0}};
constexpr SignaturePart RarSig1[] = {{"\x52\x61\x72\x21\x1a\x07\x01\x00"sv, 0}};
// The scores are 7 and 8, and since the seventh byte differs, one file cannot match both
// alternatives.
constexpr Signature RarSignatures[] = {{RarSig0}, {RarSig1}};

// 7zip
constexpr std::string_view N7zipExtensions[] = {"7z"};
constexpr std::string_view N7zipMime[] = {"application/x-7z-compressed"};
// The constants of this format start with N because a C++ identifier cannot begin with a digit.
// The id in the row is plain 7zip, and that is the string find_format needs.
constexpr SignaturePart N7zipSig0[] = {{"\x37\x7a\xbc\xaf\x27\x1c"sv, 0}};
constexpr Signature N7zipSignatures[] = {{N7zipSig0}};

// gzip
constexpr std::string_view GzipExtensions[] = {"gz", "tgz"};
constexpr std::string_view GzipMime[] = {"application/gzip"};
// Three bytes, so the score equals that of jpeg, the lowest in the table. The third byte is the
// compression method, and a stream with another value there is refused.
constexpr SignaturePart GzipSig0[] = {{"\x1f\x8b\x08"sv, 0}};
// A compressed tar with the suffix tgz matches here as well. The match looks at the outer stream
// alone, so the tar inside remains unseen.
constexpr Signature GzipSignatures[] = {{GzipSig0}};

// bzip2
constexpr std::string_view Bzip2Extensions[] = {"bz2", "tbz", "tbz2"};
constexpr std::string_view Bzip2Mime[] = {"application/x-bzip2"};
// The nine alternatives share three bytes, and the fourth runs from 0x31 to 0x39, the digits 1 to
// 9. Parts have no ranges, so each digit needs an entry of its own.
constexpr SignaturePart Bzip2Sig0[] = {{"\x42\x5a\x68\x31"sv, 0}};
constexpr SignaturePart Bzip2Sig1[] = {{"\x42\x5a\x68\x32"sv, 0}};
constexpr SignaturePart Bzip2Sig2[] = {{"\x42\x5a\x68\x33"sv, 0}};
constexpr SignaturePart Bzip2Sig3[] = {{"\x42\x5a\x68\x34"sv, 0}};
constexpr SignaturePart Bzip2Sig4[] = {{"\x42\x5a\x68\x35"sv, 0}};
constexpr SignaturePart Bzip2Sig5[] = {{"\x42\x5a\x68\x36"sv, 0}};
constexpr SignaturePart Bzip2Sig6[] = {{"\x42\x5a\x68\x37"sv, 0}};
constexpr SignaturePart Bzip2Sig7[] = {{"\x42\x5a\x68\x38"sv, 0}};
constexpr SignaturePart Bzip2Sig8[] = {{"\x42\x5a\x68\x39"sv, 0}};
// An entry missing from this list would make files with that digit unmatched. The entries exclude
// one another, so a matching file scores 4 whichever digit it has. Shortening them to one
// three-byte part would accept any fourth byte.
constexpr Signature Bzip2Signatures[] = {{Bzip2Sig0}, {Bzip2Sig1}, {Bzip2Sig2}, {Bzip2Sig3}, {Bzip2Sig4}, {Bzip2Sig5}, {Bzip2Sig6}, {Bzip2Sig7}, {Bzip2Sig8}};

// xz
constexpr std::string_view XzExtensions[] = {"xz", "txz"};
constexpr std::string_view XzMime[] = {"application/x-xz"};
// The sixth byte is a zero and must be compared. Without the explicit length, the part would be
// five bytes long and score 5 instead of 6.
constexpr SignaturePart XzSig0[] = {{"\xfd\x37\x7a\x58\x5a\x00"sv, 0}};
constexpr Signature XzSignatures[] = {{XzSig0}};

// zstd
constexpr std::string_view ZstdExtensions[] = {"zst", "zstd", "tzst"};
constexpr std::string_view ZstdMime[] = {"application/zstd"};
// Matches a stream that starts with an ordinary frame. As the row has a single alternative, any
// other opening bytes give nullopt.
constexpr SignaturePart ZstdSig0[] = {{"\x28\xb5\x2f\xfd"sv, 0}};
constexpr Signature ZstdSignatures[] = {{ZstdSig0}};

// tar
constexpr std::string_view TarExtensions[] = {"tar"};
// There is no signature for this row. The marker named in its note lies at offset 257, so a check
// for its five letters needs at least 262 bytes of the file, far more than any signature in this
// table.
constexpr std::string_view TarMime[] = {"application/x-tar"};

// One row per format, found by its id, so ids must stay unique: find_format returns the first
// match, and sniff_samples depends on zip, ole-document, rtf and pdf. The fields refer to the
// arrays above and do not own them. A row has signatures exactly when its evidence is
// EvidenceMode::Signature; keep both in step when editing. Suffixes and MIME types may repeat
// across rows. Only jpeg and png set validated_boundary. Designated initialisers must follow the
// order in which FormatSpec declares its members.
constexpr FormatSpec kFormats[] = {
    {.id = "jpeg",
     .name = "JPEG image",
     .extensions = JpegExtensions,
     .mime_types = JpegMime,
     .signatures = JpegSignatures,
     .note = "JPEG marker walking provides a bounded structural carve; embedded-thumbnail suppression follows validated outer-container ranges.",
     .family = FormatFamily::Jpeg,
     .probe_kind = ProbeKind::Jpeg,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = true},
    {.id = "png",
     .name = "PNG image",
     .extensions = PngExtensions,
     .mime_types = PngMime,
     .signatures = PngSignatures,
     .note = "Bounded chunk walking and CRC validation provide an exact IEND boundary.",
     .family = FormatFamily::Png,
     .probe_kind = ProbeKind::Png,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = true},
    {.id = "gif",
     .name = "GIF image",
     .extensions = GifExtensions,
     .mime_types = GifMime,
     .signatures = GifSignatures,
     .note = "The block walk must reach the trailer after at least one image descriptor before a boundary is known.",
     .family = FormatFamily::Gif,
     .probe_kind = ProbeKind::Gif,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "tiff",
     .name = "TIFF/BigTIFF image",
     .extensions = TiffExtensions,
     .mime_types = TiffMime,
     .signatures = TiffSignatures,
     .note = "IFD chains must be followed to the furthest strip or tile to bound the file.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "bmp",
     .name = "Windows bitmap",
     .extensions = BmpExtensions,
     .mime_types = BmpMime,
     .signatures = {},
     .note = "The header's declared file size and pixel offset must be checked against the available bytes.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "webp",
     .name = "WebP image",
     .extensions = WebpExtensions,
     .mime_types = WebpMime,
     .signatures = WebpSignatures,
     .note = "The RIFF size bounds the file; the image chunk inside still needs checking.",
     .family = FormatFamily::Riff,
     .probe_kind = ProbeKind::Riff,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "heif",
     .name = "HEIF image container",
     .extensions = HeifExtensions,
     .mime_types = HeifMime,
     .signatures = HeifSignatures,
     .note = "Item locations in the meta box must be resolved to bound the coded images.",
     .family = FormatFamily::IsoBmff,
     .probe_kind = ProbeKind::IsoBmff,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "avif",
     .name = "AVIF image",
     .extensions = AvifExtensions,
     .mime_types = AvifMime,
     .signatures = AvifSignatures,
     .note = "Item locations in the meta box must be resolved to bound the AV1 images.",
     .family = FormatFamily::IsoBmff,
     .probe_kind = ProbeKind::IsoBmff,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "jpeg-xl",
     .name = "JPEG XL image",
     .extensions = JpegXlExtensions,
     .mime_types = JpegXlMime,
     .signatures = JpegXlSignatures,
     .note = "The codestream box must be walked to its end to bound the image.",
     .family = FormatFamily::JpegXl,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "photoshop-psd",
     .name = "Adobe Photoshop document",
     .extensions = PhotoshopPsdExtensions,
     .mime_types = PhotoshopPsdMime,
     .signatures = PhotoshopPsdSignatures,
     .note = "The section lengths after the header must be followed to bound the document.",
     .family = FormatFamily::Psd,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Project,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "photoshop-psb",
     .name = "Adobe Photoshop large document",
     .extensions = PhotoshopPsbExtensions,
     .mime_types = PhotoshopPsbMime,
     .signatures = PhotoshopPsbSignatures,
     .note = "The large-document section lengths must be followed to bound the document.",
     .family = FormatFamily::Psd,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Project,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "openexr",
     .name = "OpenEXR image",
     .extensions = OpenexrExtensions,
     .mime_types = OpenexrMime,
     .signatures = OpenexrSignatures,
     .note = "The offset tables of every part must be read to find the last chunk.",
     .family = FormatFamily::Exr,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "qoi",
     .name = "Quite OK Image",
     .extensions = QoiExtensions,
     .mime_types = QoiMime,
     .signatures = QoiSignatures,
     .note = "The end marker must be found after decoding the pixel stream.",
     .family = FormatFamily::Qoi,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "icon",
     .name = "Windows icon",
     .extensions = IconExtensions,
     .mime_types = IconMime,
     .signatures = IconSignatures,
     .note = "The directory entries' image sizes and offsets must be checked to bound the file.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "gimp-xcf",
     .name = "GIMP image project",
     .extensions = GimpXcfExtensions,
     .mime_types = GimpXcfMime,
     .signatures = GimpXcfSignatures,
     .note = "Layer and channel offsets must be followed to bound the project.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Project,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "targa",
     .name = "Targa image",
     .extensions = TargaExtensions,
     .mime_types = TargaMime,
     .signatures = {},
     .note = "Targa has no magic number; the header fields and the optional footer must be validated together.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::Text,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Heuristic,
     .validated_boundary = false},
    {.id = "svg",
     .name = "SVG image",
     .extensions = SvgExtensions,
     .mime_types = SvgMime,
     .signatures = {},
     .note = "SVG is XML text; only a parsed root element identifies it.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::Text,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::Heuristic,
     .validated_boundary = false},
    {.id = "camera-thumbnail",
     .name = "Camera thumbnail",
     .extensions = CameraThumbnailExtensions,
     .mime_types = CameraThumbnailMime,
     .signatures = {},
     .note = "Camera thumbnails are JPEG streams recognised through their sidecar naming.",
     .family = FormatFamily::Jpeg,
     .probe_kind = ProbeKind::Jpeg,
     .kind = FormatKind::StillImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "canon-cr2",
     .name = "Canon RAW 2",
     .extensions = CanonCr2Extensions,
     .mime_types = CanonCr2Mime,
     .signatures = CanonCr2Signatures,
     .note = "The TIFF IFD chain and the embedded RAW data offsets must be followed to bound the file.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "canon-cr3",
     .name = "Canon RAW 3",
     .extensions = CanonCr3Extensions,
     .mime_types = CanonCr3Mime,
     .signatures = CanonCr3Signatures,
     .note = "The ISO box structure and the CRX tracks must be walked to bound the file.",
     .family = FormatFamily::IsoBmff,
     .probe_kind = ProbeKind::IsoBmff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "canon-crw",
     .name = "Canon RAW/CIFF",
     .extensions = CanonCrwExtensions,
     .mime_types = CanonCrwMime,
     .signatures = CanonCrwSignatures,
     .note = "The CIFF heap records must be walked to bound the file.",
     .family = FormatFamily::Ciff,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "canon-crn",
     .name = "Canon CRN RAW package",
     .extensions = CanonCrnExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "The package layout of CRN files must be identified before its contents can be trusted.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "adobe-dng",
     .name = "Adobe Digital Negative",
     .extensions = AdobeDngExtensions,
     .mime_types = AdobeDngMime,
     .signatures = {},
     .note = "DNG shares the TIFF header; the DNGVersion tag must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "nikon-raw",
     .name = "Nikon RAW",
     .extensions = NikonRawExtensions,
     .mime_types = NikonRawMime,
     .signatures = {},
     .note = "NEF shares the TIFF header; the maker note must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "sony-raw",
     .name = "Sony RAW",
     .extensions = SonyRawExtensions,
     .mime_types = SonyRawMime,
     .signatures = {},
     .note = "Sony RAW shares the TIFF header; the maker tags must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "fujifilm-raf",
     .name = "Fujifilm RAW",
     .extensions = FujifilmRafExtensions,
     .mime_types = FujifilmRafMime,
     .signatures = FujifilmRafSignatures,
     .note = "The RAF directory's offsets must be followed to bound the file.",
     .family = FormatFamily::Raf,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "olympus-raw",
     .name = "Olympus/OM System RAW",
     .extensions = OlympusRawExtensions,
     .mime_types = OlympusRawMime,
     .signatures = OlympusRawSignatures,
     .note = "The IFD chain after the Olympus header must be followed to bound the file.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "panasonic-raw",
     .name = "Panasonic RAW",
     .extensions = PanasonicRawExtensions,
     .mime_types = PanasonicRawMime,
     .signatures = PanasonicRawSignatures,
     .note = "The IFD chain after the Panasonic header must be followed to bound the file.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "panasonic-legacy-raw",
     .name = "Legacy Panasonic RAW",
     .extensions = PanasonicLegacyRawExtensions,
     .mime_types = PanasonicLegacyRawMime,
     .signatures = PanasonicLegacyRawSignatures,
     .note = "The IFD chain after the legacy Panasonic header must be followed to bound the file.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "leica-raw",
     .name = "Leica RAW",
     .extensions = LeicaRawExtensions,
     .mime_types = LeicaRawMime,
     .signatures = {},
     .note = "Leica RAW shares the TIFF header; the maker tags must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "pentax-raw",
     .name = "Pentax RAW",
     .extensions = PentaxRawExtensions,
     .mime_types = PentaxRawMime,
     .signatures = {},
     .note = "Pentax RAW shares the TIFF header; the maker tags must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "sigma-x3f",
     .name = "Sigma/Foveon RAW",
     .extensions = SigmaX3fExtensions,
     .mime_types = SigmaX3fMime,
     .signatures = {},
     .note = "The X3F directory at the end of the file must be read to bound it.",
     .family = FormatFamily::X3f,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "hasselblad-raw",
     .name = "Hasselblad/Imacon RAW",
     .extensions = HasselbladRawExtensions,
     .mime_types = HasselbladRawMime,
     .signatures = {},
     .note = "Hasselblad RAW shares the TIFF header; the maker tags must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "phase-one-raw",
     .name = "Phase One RAW/package",
     .extensions = PhaseOneRawExtensions,
     .mime_types = PhaseOneRawMime,
     .signatures = {},
     .note = "The IIQ directory must be parsed to tell it from a plain TIFF.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "phase-one-eip",
     .name = "Phase One Enhanced Image Package",
     .extensions = PhaseOneEipExtensions,
     .mime_types = PhaseOneEipMime,
     .signatures = {},
     .note = "The package is a ZIP whose members must be listed to confirm the image package.",
     .family = FormatFamily::Zip,
     .probe_kind = ProbeKind::Zip,
     .kind = FormatKind::Project,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "leaf-raw",
     .name = "Leaf RAW",
     .extensions = LeafRawExtensions,
     .mime_types = LeafRawMime,
     .signatures = {},
     .note = "Leaf RAW shares the TIFF header; the maker tags must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "mamiya-raw",
     .name = "Mamiya RAW",
     .extensions = MamiyaRawExtensions,
     .mime_types = MamiyaRawMime,
     .signatures = {},
     .note = "Mamiya RAW shares the TIFF header; the maker tags must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "minolta-mrw",
     .name = "Minolta RAW",
     .extensions = MinoltaMrwExtensions,
     .mime_types = MinoltaMrwMime,
     .signatures = {},
     .note = "The MRW block chain must be walked to bound the file.",
     .family = FormatFamily::Mrw,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "epson-raw",
     .name = "Epson RAW",
     .extensions = EpsonRawExtensions,
     .mime_types = EpsonRawMime,
     .signatures = {},
     .note = "Epson RAW shares the TIFF header; the maker tags must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "samsung-raw",
     .name = "Samsung RAW",
     .extensions = SamsungRawExtensions,
     .mime_types = SamsungRawMime,
     .signatures = {},
     .note = "Samsung RAW shares the TIFF header; the maker tags must be found to tell it apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::Tiff,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "kodak-raw",
     .name = "Kodak RAW",
     .extensions = KodakRawExtensions,
     .mime_types = KodakRawMime,
     .signatures = {},
     .note = "The Kodak variants differ in layout and must each be parsed to be told apart.",
     .family = FormatFamily::Tiff,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "legacy-camera-raw",
     .name = "Legacy camera RAW",
     .extensions = LegacyCameraRawExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "These older RAW variants share no signature and need per-model structure checks.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::Text,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Heuristic,
     .validated_boundary = false},
    {.id = "minolta-mdc",
     .name = "Minolta RD-175 RAW",
     .extensions = MinoltaMdcExtensions,
     .mime_types = MinoltaMdcMime,
     .signatures = {},
     .note = "RD-175 files carry no magic number; only their fixed layout can identify them.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::Text,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Heuristic,
     .validated_boundary = false},
    {.id = "sinar-sti",
     .name = "Sinar RAW",
     .extensions = SinarStiExtensions,
     .mime_types = SinarStiMime,
     .signatures = {},
     .note = "Sinar files carry no reliable magic number; only their layout can identify them.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::Text,
     .kind = FormatKind::RawImage,
     .evidence = EvidenceMode::Heuristic,
     .validated_boundary = false},
    {.id = "iso-bmff",
     .name = "ISO Base Media/QuickTime container",
     .extensions = IsoBmffExtensions,
     .mime_types = IsoBmffMime,
     .signatures = IsoBmffSignatures,
     .note = "A validated first ftyp box creates a generic candidate; brands, tracks, and items must classify audio, video, still images, and projects. Legacy QuickTime without ftyp needs a separate atom parser.",
     .family = FormatFamily::IsoBmff,
     .probe_kind = ProbeKind::IsoBmff,
     .kind = FormatKind::Other,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "iso-video",
     .name = "ISO Base Media/QuickTime video",
     .extensions = IsoVideoExtensions,
     .mime_types = IsoVideoMime,
     .signatures = {},
     .note = "Track handlers in the movie box must show a video track to confirm the classification.",
     .family = FormatFamily::IsoBmff,
     .probe_kind = ProbeKind::IsoBmff,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "avi",
     .name = "AVI video",
     .extensions = AviExtensions,
     .mime_types = AviMime,
     .signatures = AviSignatures,
     .note = "The RIFF size and any AVIX extension chunks bound the file.",
     .family = FormatFamily::Riff,
     .probe_kind = ProbeKind::Riff,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "matroska",
     .name = "Matroska/WebM video",
     .extensions = MatroskaExtensions,
     .mime_types = MatroskaMime,
     .signatures = MatroskaSignatures,
     .note = "The EBML segment size, or a cluster walk for live streams, must bound the file.",
     .family = FormatFamily::Ebml,
     .probe_kind = ProbeKind::Ebml,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "mxf",
     .name = "Material Exchange Format",
     .extensions = MxfExtensions,
     .mime_types = MxfMime,
     .signatures = MxfSignatures,
     .note = "The partition packs and the random index pack must be read to bound the file.",
     .family = FormatFamily::Mxf,
     .probe_kind = ProbeKind::Mxf,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "mpeg-ts",
     .name = "MPEG transport stream/AVCHD",
     .extensions = MpegTsExtensions,
     .mime_types = MpegTsMime,
     .signatures = {},
     .note = "Repeated 188/192/204-byte packet synchronization is implemented; a lone 0x47 byte is intentionally rejected.",
     .family = FormatFamily::MpegTs,
     .probe_kind = ProbeKind::MpegStream,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::RepeatedStructure,
     .validated_boundary = false},
    {.id = "mpeg-ps",
     .name = "MPEG program stream",
     .extensions = MpegPsExtensions,
     .mime_types = MpegPsMime,
     .signatures = MpegPsSignatures,
     .note = "Pack headers must be followed to the program end code to bound the stream.",
     .family = FormatFamily::MpegPs,
     .probe_kind = ProbeKind::MpegStream,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "asf-container",
     .name = "ASF/Windows Media container",
     .extensions = AsfContainerExtensions,
     .mime_types = AsfContainerMime,
     .signatures = AsfContainerSignatures,
     .note = "The header object's file size and the data object must be read to bound the file.",
     .family = FormatFamily::Asf,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Other,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "windows-media-video",
     .name = "Windows Media video",
     .extensions = WindowsMediaVideoExtensions,
     .mime_types = WindowsMediaVideoMime,
     .signatures = {},
     .note = "The stream properties in the ASF header must show a video stream.",
     .family = FormatFamily::Asf,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "windows-media-audio",
     .name = "Windows Media audio",
     .extensions = WindowsMediaAudioExtensions,
     .mime_types = WindowsMediaAudioMime,
     .signatures = {},
     .note = "The stream properties in the ASF header must show only audio streams.",
     .family = FormatFamily::Asf,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "flv",
     .name = "Flash video",
     .extensions = FlvExtensions,
     .mime_types = FlvMime,
     .signatures = FlvSignatures,
     .note = "The tag chain with its back-pointers must be walked to bound the file.",
     .family = FormatFamily::Flv,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "ogg-container",
     .name = "Ogg container",
     .extensions = OggContainerExtensions,
     .mime_types = OggContainerMime,
     .signatures = OggContainerSignatures,
     .note = "Page sequence numbers and the end-of-stream flag must be followed to bound the stream.",
     .family = FormatFamily::Ogg,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Other,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "ogg-video",
     .name = "Ogg video",
     .extensions = OggVideoExtensions,
     .mime_types = OggVideoMime,
     .signatures = {},
     .note = "The first page's codec header must show a video codec.",
     .family = FormatFamily::Ogg,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "real-media",
     .name = "RealMedia video",
     .extensions = RealMediaExtensions,
     .mime_types = RealMediaMime,
     .signatures = RealMediaSignatures,
     .note = "The chunk chain from the file header must be walked to bound the file.",
     .family = FormatFamily::Realmedia,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "dv",
     .name = "DV/DIF video",
     .extensions = DvExtensions,
     .mime_types = DvMime,
     .signatures = {},
     .note = "DIF blocks repeat in fixed sequences that must be found several times in a row.",
     .family = FormatFamily::Dv,
     .probe_kind = ProbeKind::MpegStream,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::RepeatedStructure,
     .validated_boundary = false},
    {.id = "elementary-video",
     .name = "Elementary video bitstream",
     .extensions = ElementaryVideoExtensions,
     .mime_types = ElementaryVideoMime,
     .signatures = {},
     .note = "Start codes and parameter sets must repeat coherently; a single start code proves nothing.",
     .family = FormatFamily::MpegElementary,
     .probe_kind = ProbeKind::MpegStream,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::RepeatedStructure,
     .validated_boundary = false},
    {.id = "ivf-video",
     .name = "IVF video container",
     .extensions = IvfVideoExtensions,
     .mime_types = IvfVideoMime,
     .signatures = IvfVideoSignatures,
     .note = "The frame headers after the file header must be walked to bound the stream.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "motion-jpeg-video",
     .name = "Motion JPEG video",
     .extensions = MotionJpegVideoExtensions,
     .mime_types = MotionJpegVideoMime,
     .signatures = {},
     .note = "Consecutive JPEG frames must each close with EOI to confirm the stream.",
     .family = FormatFamily::Jpeg,
     .probe_kind = ProbeKind::MpegStream,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::RepeatedStructure,
     .validated_boundary = false},
    {.id = "motion-jpeg-2000",
     .name = "Motion JPEG 2000 video",
     .extensions = MotionJpeg2000Extensions,
     .mime_types = MotionJpeg2000Mime,
     .signatures = MotionJpeg2000Signatures,
     .note = "The codestreams referenced by the movie box must be located to bound the file.",
     .family = FormatFamily::IsoBmff,
     .probe_kind = ProbeKind::IsoBmff,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "magic-lantern-mlv",
     .name = "Magic Lantern RAW video",
     .extensions = MagicLanternMlvExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "The MLV block chain must be walked to bound the file.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "avchd-metadata",
     .name = "AVCHD/Blu-ray clip metadata",
     .extensions = AvchdMetadataExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "Playlist and clip-information headers must be parsed to confirm the metadata.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Project,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "red-r3d",
     .name = "RED camera RAW video",
     .extensions = RedR3dExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "The R3D atom chain must be walked to bound each clip segment.",
     .family = FormatFamily::R3d,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "blackmagic-braw",
     .name = "Blackmagic RAW video",
     .extensions = BlackmagicBrawExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "The ISO-style box structure of BRAW files must be walked to bound the clip.",
     .family = FormatFamily::Braw,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "canon-crm",
     .name = "Canon Cinema RAW Light",
     .extensions = CanonCrmExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "The ISO-style box structure of CRM files must be walked to bound the clip.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "arri-raw",
     .name = "ARRIRAW sequence",
     .extensions = ArriRawExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "Each ARRIRAW frame header must be checked; sequences span many files.",
     .family = FormatFamily::Arriraw,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "phantom-cine",
     .name = "Phantom CINE video",
     .extensions = PhantomCineExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "The CINE header's image offsets must be followed to bound the file.",
     .family = FormatFamily::Cine,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "gopro-360",
     .name = "360-camera video",
     .extensions = Gopro360Extensions,
     .mime_types = {},
     .signatures = {},
     .note = "Track metadata in the movie box must show the 360-degree layout.",
     .family = FormatFamily::IsoBmff,
     .probe_kind = ProbeKind::IsoBmff,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "gxf",
     .name = "General eXchange Format",
     .extensions = GxfExtensions,
     .mime_types = GxfMime,
     .signatures = {},
     .note = "The packet headers of the GXF stream must be walked to bound the file.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Video,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "wav",
     .name = "WAVE/Broadcast Wave audio",
     .extensions = WavExtensions,
     .mime_types = WavMime,
     .signatures = WavSignatures,
     .note = "The RIFF size bounds the file; the format chunk still needs checking.",
     .family = FormatFamily::Riff,
     .probe_kind = ProbeKind::Riff,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "rf64-wave",
     .name = "RF64/BW64 audio",
     .extensions = Rf64WaveExtensions,
     .mime_types = Rf64WaveMime,
     .signatures = Rf64WaveSignatures,
     .note = "The ds64 chunk's 64-bit sizes must be read to bound the file.",
     .family = FormatFamily::Riff,
     .probe_kind = ProbeKind::Rf64,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "aiff",
     .name = "AIFF/AIFC audio",
     .extensions = AiffExtensions,
     .mime_types = AiffMime,
     .signatures = AiffSignatures,
     .note = "The FORM size bounds the file; the COMM chunk still needs checking.",
     .family = FormatFamily::Riff,
     .probe_kind = ProbeKind::Aiff,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "caf",
     .name = "Core Audio Format",
     .extensions = CafExtensions,
     .mime_types = CafMime,
     .signatures = CafSignatures,
     .note = "The chunk chain must be walked, and a data chunk of unknown size runs to the end of the file.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "flac",
     .name = "FLAC audio",
     .extensions = FlacExtensions,
     .mime_types = FlacMime,
     .signatures = FlacSignatures,
     .note = "Metadata blocks and frame headers must be walked to bound the stream.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "mp3",
     .name = "MP3 audio",
     .extensions = Mp3Extensions,
     .mime_types = Mp3Mime,
     .signatures = Mp3Signatures,
     .note = "After the ID3 tag, frame headers must repeat coherently to bound the stream.",
     .family = FormatFamily::MpegElementary,
     .probe_kind = ProbeKind::MpegStream,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "aac",
     .name = "AAC audio",
     .extensions = AacExtensions,
     .mime_types = AacMime,
     .signatures = {},
     .note = "ADTS frame headers must repeat coherently; a single sync word proves nothing.",
     .family = FormatFamily::MpegElementary,
     .probe_kind = ProbeKind::MpegStream,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::RepeatedStructure,
     .validated_boundary = false},
    {.id = "iso-audio",
     .name = "ISO Base Media audio",
     .extensions = IsoAudioExtensions,
     .mime_types = IsoAudioMime,
     .signatures = {},
     .note = "Track handlers in the movie box must show only audio tracks to confirm the classification.",
     .family = FormatFamily::IsoBmff,
     .probe_kind = ProbeKind::IsoBmff,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "camera-sidecars",
     .name = "Camera metadata sidecars",
     .extensions = CameraSidecarsExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "Sidecar files are small text or binary records that only their camera family's layout identifies.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::Text,
     .kind = FormatKind::Project,
     .evidence = EvidenceMode::Heuristic,
     .validated_boundary = false},
    {.id = "ogg-audio",
     .name = "Ogg audio",
     .extensions = OggAudioExtensions,
     .mime_types = OggAudioMime,
     .signatures = {},
     .note = "The first page's codec header must show an audio codec.",
     .family = FormatFamily::Ogg,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "monkeys-audio",
     .name = "Monkey's Audio",
     .extensions = MonkeysAudioExtensions,
     .mime_types = MonkeysAudioMime,
     .signatures = MonkeysAudioSignatures,
     .note = "The descriptor's frame counts must be read to bound the file.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "wavpack",
     .name = "WavPack audio",
     .extensions = WavpackExtensions,
     .mime_types = WavpackMime,
     .signatures = WavpackSignatures,
     .note = "Block headers must be walked to bound the stream.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::MpegStream,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "dsf",
     .name = "DSD Stream File",
     .extensions = DsfExtensions,
     .mime_types = DsfMime,
     .signatures = DsfSignatures,
     .note = "The chunk sizes in the DSD header must be followed to bound the file.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "dff",
     .name = "DSDIFF audio",
     .extensions = DffExtensions,
     .mime_types = DffMime,
     .signatures = DffSignatures,
     .note = "The FRM8 size bounds the file; its chunks still need checking.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Audio,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "pdf",
     .name = "PDF document",
     .extensions = PdfExtensions,
     .mime_types = PdfMime,
     .signatures = PdfSignatures,
     .note = "The cross-reference data and the last %%EOF marker must be found to bound the document.",
     .family = FormatFamily::Pdf,
     .probe_kind = ProbeKind::Pdf,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "zip",
     .name = "ZIP container",
     .extensions = ZipExtensions,
     .mime_types = ZipMime,
     .signatures = ZipSignatures,
     .note = "The end-of-central-directory record and the central directory must be read to bound the archive.",
     .family = FormatFamily::Zip,
     .probe_kind = ProbeKind::Zip,
     .kind = FormatKind::Archive,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "openxml",
     .name = "Modern Office document",
     .extensions = OpenxmlExtensions,
     .mime_types = OpenxmlMime,
     .signatures = {},
     .note = "ZIP members such as [Content_Types].xml identify the exact Office document type.",
     .family = FormatFamily::Zip,
     .probe_kind = ProbeKind::Zip,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "opendocument",
     .name = "OpenDocument file",
     .extensions = OpendocumentExtensions,
     .mime_types = OpendocumentMime,
     .signatures = {},
     .note = "The uncompressed mimetype member at the start of the ZIP names the document type.",
     .family = FormatFamily::Zip,
     .probe_kind = ProbeKind::Zip,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "office-recovery-artifact",
     .name = "Microsoft Office recovery/backup artifact",
     .extensions = OfficeRecoveryArtifactExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "AutoRecover and backup artifacts are discovered in app-specific locations and validated by content, not trusted by extension alone.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "onenote",
     .name = "Microsoft OneNote notebook",
     .extensions = OnenoteExtensions,
     .mime_types = OnenoteMime,
     .signatures = {},
     .note = "The OneNote file header's GUID must be checked to confirm the notebook.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "microsoft-access",
     .name = "Microsoft Access database",
     .extensions = MicrosoftAccessExtensions,
     .mime_types = MicrosoftAccessMime,
     .signatures = {},
     .note = "The database page header must be checked to confirm the engine version.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "outlook-data",
     .name = "Microsoft Outlook data",
     .extensions = OutlookDataExtensions,
     .mime_types = OutlookDataMime,
     .signatures = {},
     .note = "The PST header's magic and client signature must be checked to confirm the store.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "xps-document",
     .name = "XPS/OpenXPS document",
     .extensions = XpsDocumentExtensions,
     .mime_types = XpsDocumentMime,
     .signatures = {},
     .note = "The ZIP members must include a fixed-document sequence to confirm the document.",
     .family = FormatFamily::Zip,
     .probe_kind = ProbeKind::Zip,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "apple-iwork",
     .name = "Apple iWork document",
     .extensions = AppleIworkExtensions,
     .mime_types = {},
     .signatures = {},
     .note = "The package members must be listed to confirm the iWork document type.",
     .family = FormatFamily::Zip,
     .probe_kind = ProbeKind::Zip,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "plain-text-document",
     .name = "Plain-text and source document",
     .extensions = PlainTextDocumentExtensions,
     .mime_types = PlainTextDocumentMime,
     .signatures = {},
     .note = "Text has no universal raw-carving boundary; preserve known extents and use encoding/structure heuristics only for validation. The shared .ts suffix is classified as text only from bounded text evidence, because it can also mean MPEG transport stream.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::Text,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::Heuristic,
     .validated_boundary = false},
    {.id = "web-document",
     .name = "HTML/web archive document",
     .extensions = WebDocumentExtensions,
     .mime_types = WebDocumentMime,
     .signatures = {},
     .note = "Markup must be parsed, and MIME parts or archives followed, to confirm the document.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::ExtensionOnly,
     .validated_boundary = false},
    {.id = "ole-document",
     .name = "Legacy Office/OLE compound file",
     .extensions = OleDocumentExtensions,
     .mime_types = OleDocumentMime,
     .signatures = OleDocumentSignatures,
     .note = "The compound file's directory must be read to name the application stream inside.",
     .family = FormatFamily::Ole,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "rtf",
     .name = "Rich Text Format",
     .extensions = RtfExtensions,
     .mime_types = RtfMime,
     .signatures = RtfSignatures,
     .note = "Brace nesting must be followed to the closing brace to bound the document.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Document,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "rar",
     .name = "RAR archive",
     .extensions = RarExtensions,
     .mime_types = RarMime,
     .signatures = RarSignatures,
     .note = "The archive blocks must be walked to the end-of-archive block to bound the file.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Archive,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "7zip",
     .name = "7-Zip archive",
     .extensions = N7zipExtensions,
     .mime_types = N7zipMime,
     .signatures = N7zipSignatures,
     .note = "The start header's next-header offset and size bound the archive.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Archive,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "gzip",
     .name = "gzip stream",
     .extensions = GzipExtensions,
     .mime_types = GzipMime,
     .signatures = GzipSignatures,
     .note = "The deflate stream must be decoded to find the trailer that bounds the member.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Archive,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "bzip2",
     .name = "bzip2 stream",
     .extensions = Bzip2Extensions,
     .mime_types = Bzip2Mime,
     .signatures = Bzip2Signatures,
     .note = "The block stream must be decoded to find the end-of-stream marker.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Archive,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "xz",
     .name = "XZ stream",
     .extensions = XzExtensions,
     .mime_types = XzMime,
     .signatures = XzSignatures,
     .note = "The stream footer and index must be read to bound the stream.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Archive,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "zstd",
     .name = "Zstandard stream",
     .extensions = ZstdExtensions,
     .mime_types = ZstdMime,
     .signatures = ZstdSignatures,
     .note = "The frame headers and block sizes must be walked to bound the frame.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Archive,
     .evidence = EvidenceMode::Signature,
     .validated_boundary = false},
    {.id = "tar",
     .name = "TAR archive",
     .extensions = TarExtensions,
     .mime_types = TarMime,
     .signatures = {},
     .note = "ustar appears at offset 257 and must be paired with checksum validation.",
     .family = FormatFamily::Generic,
     .probe_kind = ProbeKind::None,
     .kind = FormatKind::Archive,
     .evidence = EvidenceMode::RepeatedStructure,
     .validated_boundary = false},
};

}  // namespace

// Maps a kind to a fixed lower-case name. The view refers to a string literal, so it stays valid
// for good and needs no allocation; the stream operator and to_string both go through here and
// therefore print the same names.
std::string_view text(FormatKind kind) {
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point out a kind added later without a name.
    switch (kind) {
        case FormatKind::StillImage: return "still-image";
        case FormatKind::RawImage: return "raw-image";
        case FormatKind::Video: return "video";
        case FormatKind::Audio: return "audio";
        case FormatKind::Document: return "document";
        case FormatKind::Archive: return "archive";
        case FormatKind::Project: return "project";
        case FormatKind::Other: return "other";
    }
    // Reached when the value is none of the enumerators above, for example after a cast from an
    // arbitrary number. Such a value prints like FormatKind::Other, and the function still returns
    // on every path.
    return "other";
}

// Makes an owning copy for callers that need a std::string; where a view is enough, text() avoids
// the copy.
std::string to_string(FormatKind kind) { return std::string(text(kind)); }

// Returns the stream so that output can be chained. The name is written from the view without
// building a temporary string.
std::ostream& operator<<(std::ostream& out, FormatKind kind) { return out << text(kind); }

// Scores one row against the first bytes of a file. Within an alternative, every part must match
// and the lengths add up; among alternatives, the highest sum wins. A CR2 prefix of 12 bytes gives
// 4 + 4 = 8 for canon-cr2 and 4 for tiff. The prefix is taken to start at byte 0 of the content,
// because part offsets are counted from there. A prefix that is too short just fails to match and
// is no error.
std::optional<std::uint64_t> FormatSpec::best_matching_specificity(Bytes prefix) const {
    // Stays empty until an alternative matches, which keeps no match distinct from a match with a
    // score of 0.
    std::optional<std::uint64_t> best;
    for (const Signature& alternative : signatures) {
        // An alternative without parts would pass the loop below with matched still true, and so
        // fit any file with a score of 0.
        if (alternative.parts.empty()) continue;
        std::uint64_t score = 0;
        bool matched = true;
        for (const SignaturePart& part : alternative.parts) {
            // The length is known to the view, so zero bytes inside a signature are counted and
            // compared like any other.
            const std::uint64_t length = part.bytes.size();
            // offset + length must neither overflow nor pass the end of the prefix
            if (part.offset > prefix.size() || length > prefix.size() - part.offset ||
                std::memcmp(prefix.data() + part.offset, part.bytes.data(), length) != 0) {
                // Reached when the part runs past the prefix or its bytes differ. With a prefix of
                // 10 bytes, a part of 4 at offset 8 fails because 4 > 10 - 8. The size tests come
                // before memcmp in the condition, so it does not read beyond the prefix.
                matched = false;
                // Leaves the loop over parts alone; the remaining alternatives of the row are
                // still tried.
                break;
            }
            // Counts compared bytes and not the span they cover: parts at offsets 0 and 8 with
            // four bytes each add up to 8, although 12 bytes of the prefix are needed.
            score += length;
        }
        // The matched flag must be tested here, because a failed alternative may have gathered a
        // partial score from its earlier parts. An AVI file, for instance, reaches 4 in the WebP
        // alternative before its second part fails.
        if (matched && (!best || score > *best)) best = score;
    }
    // Empty for a row without signatures, such as bmp, and for one whose alternatives all failed.
    // The two cases look the same to the caller, who can check the row's signatures to tell them
    // apart.
    return best;
}

// A view of the static table in its written order. No copy is made, and pointers to its rows may
// be kept.
std::span<const FormatSpec> all_formats() { return kFormats; }

// Goes through the table from the start and returns the address of the row, which stays valid for
// the whole program. The caller does not own it and must not free it.
const FormatSpec* find_format(std::string_view id) {
    for (const FormatSpec& spec : kFormats) {
        // The comparison is exact and case-sensitive: "PDF" or ".pdf" does not find the row with
        // the id pdf.
        if (spec.id == id) return &spec;
    }
    // An unknown id, including an empty one, ends here, so callers must test the pointer before
    // use.
    return nullptr;
}

}  // namespace oskavel_core::formats::types
