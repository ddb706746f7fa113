// The compiled-in format registry: one immutable row per file format the recovery core knows,
// with the extensions and byte signatures that identify it and the structural probe that checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace oskavel_core::formats::types {

using Bytes = std::span<const std::uint8_t>;

// Found-file kinds; the text forms are stored and shown, so their spelling is fixed.
enum class FormatKind : std::uint8_t { StillImage, RawImage, Video, Audio, Document, Archive, Project, Other };

std::string_view text(FormatKind kind);
std::string to_string(FormatKind kind);
std::ostream& operator<<(std::ostream& out, FormatKind kind);

// How a row takes part in prefix matching.
enum class EvidenceMode : std::uint8_t {
    Signature,          // a candidate when one of its signature alternatives matches
    ExtensionOnly,      // never a candidate
    RepeatedStructure,  // a candidate only through a repeated-packet test (transport streams alone)
    Heuristic,          // no safe signature; never a candidate
};

enum class ProbeKind : std::uint8_t {
    Text, Jpeg, Png, Gif, Tiff, IsoBmff, Riff, Aiff, Rf64, Ebml, Mxf, MpegStream, Zip, Pdf, None,
};

enum class FormatFamily : std::uint8_t {
    Jpeg, Png, Gif, Tiff, Ciff, IsoBmff, Riff, Ebml, Mxf, MpegTs, MpegPs, Asf, Ogg, Flv, Realmedia, Dv, Zip,
    Ole, Pdf, Psd, Exr, JpegXl, Qoi, Raf, X3f, Mrw, R3d, Braw, Arriraw, Cine, MpegElementary, Generic,
};

// `bytes` must stand at `offset` from the start of the file.
struct SignaturePart {
    std::string_view bytes;
    std::uint64_t offset = 0;
};

// One alternative: it matches only when all its parts do.
struct Signature {
    std::span<const SignaturePart> parts;
};

struct FormatSpec {
    std::string_view id;    // unique, lower case; the found file's formatId
    std::string_view name;  // the found file's formatName
    std::span<const std::string_view> extensions;  // lower case, no leading dot
    std::span<const std::string_view> mime_types;  // descriptive only
    std::span<const Signature> signatures;
    std::string_view note;  // what identifying the format would still need; never shown
    FormatFamily family;
    ProbeKind probe_kind;
    FormatKind kind;
    EvidenceMode evidence;
    // Only formats whose probe proves the exact end of the file can earn high confidence.
    bool validated_boundary;

    // The best score among the matching signature alternatives (the sum of their parts' lengths),
    // or none. A prefix too short for a part fails that alternative.
    std::optional<std::uint64_t> best_matching_specificity(Bytes prefix) const;
};

// Every row, in registry order.
std::span<const FormatSpec> all_formats();

// The row with this id, or null.
const FormatSpec* find_format(std::string_view id);

}  // namespace oskavel_core::formats::types
