/*
 * Looks up format rows by file extension or by the leading bytes of a file. Both lookups scan the
 * rows in registry order and return pointers into them, not copies. The byte lookup takes its
 * score from a row's own signature check or, for transport streams, from the packet-layout test at
 * the end, and then ranks the scores. The transport-stream probe uses the same layout and header
 * tests.
 */
#include "formats/matcher.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace oskavel_core::formats::matcher {

std::vector<const FormatSpec*> FormatRegistry::by_extension(std::string_view extension) const {
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    std::vector<const FormatSpec*> rows;
    for (const FormatSpec& row : rows_) {
        for (std::string_view candidate : row.extensions) {
            if (base::text::ascii_equal_ignore_case(candidate, extension)) {
                // One match is enough: the break keeps a row from appearing twice.
                rows.push_back(&row);
                break;
            }
        }
    }
    return rows;
}

std::vector<Candidate> FormatRegistry::identify_prefix(Bytes prefix) const {
    std::vector<Candidate> candidates;
    for (const FormatSpec& row : rows_) {
        if (row.evidence == types::EvidenceMode::Signature) {
            if (auto score = row.best_matching_specificity(prefix)) candidates.push_back({&row, *score});
        } else if (row.evidence == types::EvidenceMode::RepeatedStructure && row.id == "mpeg-ts") {
            if (auto layout = mpeg_ts_layout(prefix)) candidates.push_back({&row, layout->specificity});
        }
    }
    // A transport-stream match scores 20, so it ranks ahead of signature matches that score 19 or
    // less.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.specificity != b.specificity) return a.specificity > b.specificity;
        return a.format->id < b.format->id;
    });
    return candidates;
}

bool valid_ts_header(Bytes bytes, std::uint64_t position) {
    return bytes[position] == 0x47 && (bytes[position + 1] & 0x80) == 0 && (bytes[position + 3] & 0x30) != 0;
}

std::optional<MpegTsLayout> mpeg_ts_layout(Bytes prefix) {
    struct Layout {
        std::uint64_t packet_size;
        std::uint64_t offset;
    };
    static constexpr Layout kLayouts[] = {{188, 0}, {192, 4}, {204, 0}};
    for (const Layout& layout : kLayouts) {
        // The fifth header must fit whole, as valid_ts_header reads three bytes past its position:
        // 188-byte packets need 4 * 188 + 4 = 756 bytes.
        const std::uint64_t fifth = layout.offset + 4 * layout.packet_size;
        if (prefix.size() < fifth + 4) continue;
        bool all = true;
        for (std::uint64_t k = 0; k < 5 && all; ++k) all = valid_ts_header(prefix, layout.offset + k * layout.packet_size);
        if (all) return MpegTsLayout{layout.packet_size, layout.offset, 20};
    }
    return std::nullopt;
}

}  // namespace oskavel_core::formats::matcher
