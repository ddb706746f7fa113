// Any bytes through every structural probe and the prefix matcher: no read outside the input, and
// every report pairs its verdict with the boundary callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/matcher.hpp"
#include "formats/probe.hpp"
#include "fuzz_checks.hpp"

namespace probe = oskavel_core::formats::probe;
namespace types = oskavel_core::formats::types;

using fuzz_checks::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const types::Bytes bytes(data, size);
    for (const auto& candidate : oskavel_core::formats::matcher::FormatRegistry().identify_prefix(bytes)) {
        // On empty input no specificity can satisfy both limits, so there must be no candidates at
        // all.
        require(candidate.specificity > 0 && candidate.specificity <= size);
    }
    // Each format is probed whether or not its prefix matched, so probes also meet bytes of quite
    // other kinds.
    for (const types::FormatSpec& row : types::all_formats()) {
        const probe::ProbeReport report = probe::probe(row, bytes);
        require(!report.message.empty());
        // The verdict fixes which boundary kind is allowed and where its offset may lie. With 10
        // input bytes, ClosedAt 10 passes because a file may end exactly at the input's end, while
        // NeedsBytes 9 fails because those bytes are already there.
        switch (report.verdict) {
            case probe::ProbeVerdict::Closed:
            case probe::ProbeVerdict::Suspect:
                require(report.boundary.kind == probe::BoundaryKind::ClosedAt && report.boundary.offset <= size);
                break;
            case probe::ProbeVerdict::Truncated:
                require(report.boundary.kind == probe::BoundaryKind::NeedsBytes && report.boundary.offset >= size);
                break;
            case probe::ProbeVerdict::Plausible:
                require(report.boundary.kind == probe::BoundaryKind::OpenEnded ||
                        (report.boundary.kind == probe::BoundaryKind::ValidThrough && report.boundary.offset <= size));
                break;
            case probe::ProbeVerdict::Invalid:
            case probe::ProbeVerdict::NotImplemented:
                require(report.boundary.kind == probe::BoundaryKind::Absent);
                break;
        }
        // This holds one way only: an Invalid report may leave the offset out, but no other
        // verdict may carry one.
        if (report.failure_offset) require(report.verdict == probe::ProbeVerdict::Invalid && *report.failure_offset <= size);
    }
    return 0;
}
