// Arbitrary bytes as a stored extent map: read, judged, and a map that passes is written again and
// reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imaging/map_json.hpp"

namespace acq = oskavel_core::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto map = acq::decode_map(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!map) {
        if (map.error().kind != acq::AcquisitionMapError::Kind::Json) std::abort();
        return 0;
    }
    if (!map->validate()) return 0;
    const std::string written = acq::encode_map(*map);
    auto again = acq::decode_map(written);
    if (!again || !(*again == *map) || !again->validate()) std::abort();
    if (acq::encode_map(*again) != written) std::abort();
    // Updates on any valid map keep it valid.
    acq::AcquisitionProgress progress;
    for (const auto& extent : map->extents) {
        if (extent.state.kind == acq::AcquisitionExtentState::Kind::Pending) progress.pending_bytes += extent.length;
        else if (extent.state.kind == acq::AcquisitionExtentState::Kind::Recovered) progress.recovered_bytes += extent.length;
        else progress.unreadable_bytes += extent.length;
    }
    const std::uint64_t capacity = map->source.capacity_bytes;
    const std::uint64_t offset = capacity / 3;
    if (map->set_state_with_progress(offset, (capacity - offset) / 2, acq::AcquisitionExtentState::unreadable(1),
                                     progress) &&
        !map->validate()) {
        std::abort();
    }
    return 0;
}
