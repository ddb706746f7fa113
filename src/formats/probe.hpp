// Bounded structural probes: walk a file's bytes far enough to say whether they form a
// well-closed file of the expected format, where it ends, or why it does not hold together.
// Probes only read the bytes they are given; they never fail and never allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "formats/types.hpp"

namespace oskavel_core::formats::probe {

using types::Bytes;
using types::FormatSpec;

enum class ProbeVerdict : std::uint8_t {
    Closed,          // the structure closes properly
    Plausible,       // consistent as far as checked, but no proof of a whole file
    Suspect,         // an end marker was found, but the structure before it is incomplete or corrupt
    Truncated,       // the bytes end before the structure does
    Invalid,         // the bytes contradict the format
    NotImplemented,  // no probe for this row
};

enum class BoundaryKind : std::uint8_t {
    ClosedAt,      // the file ends at `offset`
    ValidThrough,  // the structure is valid up to `offset`
    NeedsBytes,    // the structure needs the bytes up to `offset`
    OpenEnded,     // the last structure runs to the end of the file, whatever it is
    Absent,
};

struct ProbeBoundary {
    BoundaryKind kind = BoundaryKind::Absent;
    std::uint64_t offset = 0;  // meaningless for OpenEnded and Absent

    bool operator==(const ProbeBoundary&) const = default;
};

struct ProbeReport {
    ProbeVerdict verdict = ProbeVerdict::NotImplemented;
    ProbeBoundary boundary;
    std::optional<std::uint64_t> failure_offset;  // the offending structure, for some Invalid verdicts
    std::string_view message;                     // static English text

    bool operator==(const ProbeReport&) const = default;
};

std::string_view name(ProbeVerdict verdict);
std::ostream& operator<<(std::ostream& out, const ProbeReport& report);

// Probes `bytes` as the row's format: the row's probe kind (and, for transport streams, its
// family) selects the probe; rows without one get NotImplemented.
ProbeReport probe(const FormatSpec& row, Bytes bytes);

// Whether an ISO "ftyp" box fits the row: `box` holds the box from its first byte, `box_length`
// and `header_length` frame the payload (major brand, minor version, compatible brands).
bool valid_ftyp_for(std::string_view row_id, Bytes box, std::uint64_t box_length, std::uint64_t header_length);

}  // namespace oskavel_core::formats::probe
