// Maps for the imaging tests: a valid identity, and maps with many extents.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/map.hpp"

namespace oskavel_test::imaging {

namespace acq = oskavel_core::imaging;

// Only the capacity and the sector size vary, so two maps built from equal sizes describe the same
// source.
inline acq::AcquisitionSourceIdentity source_of(std::uint64_t capacity, std::uint32_t sector = 512) {
    return {"disk-media-1", capacity, sector, "source-fingerprint"};
}

// Builds the map through create() with default options. The capacity also serves as the
// destination's expected size, because a map whose two sizes differ is refused.
inline acq::AcquisitionMap fresh_map(std::uint64_t capacity, std::uint32_t sector = 512) {
    auto map = acq::AcquisitionMap::create(source_of(capacity, sector), {"image-artifact", capacity},
                                           acq::AcquisitionOptions{});
    // ASSERT_TRUE needs a void function and this helper returns a value; the throw still fails the
    // calling test with the map's own message.
    if (!map) throw std::runtime_error(map.error().to_string());
    return std::move(*map);
}

// `count` extents of `unit` bytes each, alternating pending and recovered, with every seventh
// extent unreadable after `attempts` tries, so that no two neighbours share a state.
inline acq::AcquisitionMap striped_map(std::size_t count, std::uint64_t unit = 2, std::uint16_t attempts = 1) {
    // The capacity is count times unit, so the extents cover it exactly: 5 extents of 2 bytes span
    // 10, as pending, recovered, pending, unreadable, pending.
    acq::AcquisitionMap map = fresh_map(count * unit);
    std::vector<acq::AcquisitionExtent> extents;
    extents.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        acq::AcquisitionExtentState state = i % 2 == 0 ? acq::AcquisitionExtentState::pending()
                                                       : acq::AcquisitionExtentState::recovered();
        if (i % 7 == 3) state = acq::AcquisitionExtentState::unreadable(attempts);
        extents.push_back({i * unit, unit, state});
    }
    map.extents = acq::ExtentList(extents);
    return map;
}

// Adds the lengths up from scratch, so that tests can hold counters moved along step by step
// against a full recount.
inline acq::AcquisitionProgress progress_of(const acq::AcquisitionMap& map) {
    acq::AcquisitionProgress progress;
    progress.capacity_bytes = map.source.capacity_bytes;
    for (const auto& extent : map.extents) {
        switch (extent.state.kind) {
            case acq::AcquisitionExtentState::Kind::Pending: progress.pending_bytes += extent.length; break;
            case acq::AcquisitionExtentState::Kind::Recovered: progress.recovered_bytes += extent.length; break;
            case acq::AcquisitionExtentState::Kind::Unreadable: progress.unreadable_bytes += extent.length; break;
        }
    }
    return progress;
}

}  // namespace oskavel_test::imaging
