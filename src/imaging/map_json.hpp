// The stored form of an extent map: compact JSON with keys in a fixed order, read element by
// element so that a map of a million extents never becomes a tree of a million values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "imaging/map.hpp"

namespace oskavel_core::imaging {

// The largest stored map, on writing and on reading.
inline constexpr std::uint64_t kMaxMapBytes = 67'108'864;

std::string encode_map(const AcquisitionMap& map);
// Reads the JSON form without judging the map's rules (validate() does that).
MapResult<AcquisitionMap> decode_map(std::string_view text);

}  // namespace oskavel_core::imaging
