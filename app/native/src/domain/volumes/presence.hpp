// Presence probes: is a recorded device or volume still attached, and still the same medium?
// A probe never fails and never waits long on a hung disk: it answers Unknown when it cannot tell.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "domain/volumes/macos_inventory.hpp"

namespace oskavel_desktop::volumes::macos_inventory {

// How long one probe waits for the disk tool before it kills it.
inline constexpr std::chrono::milliseconds presence_time_limit{2000};

// `diskutil info -plist ID` bounded by presence_time_limit, both pipes drained while it runs;
// none when it could not start or was killed at the limit.
std::optional<tools::Output> diskutil_presence_output(const Host& host, std::string_view identifier);

RawDevicePresence raw_device_presence(const Host& host, const DiscoveredVolume& volume);
RawDevicePresence physical_device_presence_impl(const Host& host, const DiscoveredDevice& device);
RawDevicePresence presence_from_disk_info(const Host& host, const Record& info, const DiscoveredVolume& volume);

}  // namespace oskavel_desktop::volumes::macos_inventory
