// Content sniffing from bounded samples of a file's first and last bytes: plain text in UTF-8 or
// UTF-16, office document packages, ZIP, compound documents, RTF and PDF. A second opinion behind
// the registry's signatures; it reads at most the two samples and never writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/errors.hpp"
#include "formats/types.hpp"

namespace oskavel_core::formats::sniff {

using formats::types::Bytes;

enum class SniffKind : std::uint8_t {
    Utf8Text,
    Utf16LeText,
    Utf16BeText,
    WordPackage,
    SpreadsheetPackage,
    PresentationPackage,
    OfficePackage,  // an office package whose document type is not determined
    ZipArchive,
    OleCompound,
    RichText,
    Pdf,
    Unrecognized,
};

struct SniffResult {
    std::uint8_t certainty = 0;  // 2 strong, 1 likely, 0 none
    SniffKind kind = SniffKind::Unrecognized;

    bool operator==(const SniffResult&) const = default;
};

bool is_text(SniffKind kind);

// Whether the head sample is the whole file from its start or stops short of the file's end. A
// sample cut short may end inside a multi-byte character, which must not count against text.
enum class HeadEnd : std::uint8_t { EndOfFile, Cut };

inline constexpr std::size_t kTextWindow = 16384;
inline constexpr std::size_t kMaxZipNames = 4096;

// Reads at most `head_limit` bytes from the start and, when the head does not reach the end,
// at most `tail_limit` from the end, then classifies them. Refuses a symbolic link and anything
// but a regular file; never blocks on a FIFO.
base::errors::IoResult<SniffResult> sniff_file(const std::string& path, std::size_t head_limit,
                                               std::size_t tail_limit);
// The same on a file already opened and checked to be regular, `size` being its size then.
base::errors::IoResult<SniffResult> sniff_open_file(int fd, std::uint64_t size, std::size_t head_limit,
                                                    std::size_t tail_limit);

SniffResult sniff_samples(Bytes head, Bytes tail, HeadEnd head_end);

// Adds the member names of every plausible ZIP local or central header found at any offset,
// normalised (no leading separators, "/" separators, ASCII lower case), up to 4,096 names.
void collect_zip_member_names(Bytes bytes, std::set<std::string>& names);

// Whether the bytes read as text: at least `min_chars` characters, at least 92 % of them textual.
// With `cut_at_end`, an incomplete final character (or a trailing lone high surrogate) is taken
// as the sample's edge rather than as invalid text.
bool utf8_text(Bytes bytes, std::size_t min_chars, bool cut_at_end = false);
bool utf16_text(Bytes bytes, bool little_endian, bool cut_at_end = false);

}  // namespace oskavel_core::formats::sniff
