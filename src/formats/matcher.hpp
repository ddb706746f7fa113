// Questions asked of the format registry: which rows an extension may stand for, and which rows a
// bounded prefix of a file's bytes matches, most specific first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/types.hpp"

namespace oskavel_core::formats::matcher {

using types::Bytes;
using types::FormatSpec;

struct Candidate {
    const FormatSpec* format = nullptr;
    std::uint64_t specificity = 0;  // matched signature bytes, or 20 for a transport-stream layout
};

struct MpegTsLayout {
    std::uint64_t packet_size = 0;  // 188, 192 or 204
    std::uint64_t offset = 0;       // first sync byte
    std::uint64_t specificity = 20;
};

// A view over the compiled-in rows; free to make and drop anywhere.
class FormatRegistry {
public:
    FormatRegistry() : rows_(types::all_formats()) {}

    std::span<const FormatSpec> rows() const { return rows_; }

    // Rows listing the extension (leading dots ignored, ASCII case folded), in registry order.
    std::vector<const FormatSpec*> by_extension(std::string_view extension) const;
    // Rows the prefix matches: higher specificity first, then by id; stable.
    std::vector<Candidate> identify_prefix(Bytes prefix) const;

private:
    std::span<const FormatSpec> rows_;
};

// Whether a transport-stream packet header stands at `position`: sync byte 0x47, no transport
// error, adaptation-field control not zero. The caller makes sure four bytes are there.
bool valid_ts_header(Bytes bytes, std::uint64_t position);

// The packet layout at the start of the prefix: five valid headers at 188, 192 (after a 4-byte
// prefix) or 204-byte spacing, tried in that order.
std::optional<MpegTsLayout> mpeg_ts_layout(Bytes prefix);

}  // namespace oskavel_core::formats::matcher
