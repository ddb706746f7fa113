// The sources the page may offer: physical devices with their volumes, mounted volumes, and the
// volume behind a folder the user picked. Each record the page receives carries a selection token
// that binds it to what the inventory reported in this run, and every listing refreshes the cache
// of live sources that a scan start and the destination checks read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/inventory.hpp"
#include "domain/volumes/resolution.hpp"

namespace oskavel_desktop::commands::source_listing {

template <typename T>
using Checked = errors::Result<T>;

inline constexpr std::string_view kElevationDetail =
    "Oskavel will ask macOS for administrator approval when raw recovery starts";

// One physical device as the page receives it.
struct PhysicalDeviceDto {
    std::string id;
    std::string selection_token;
    std::string label;
    std::optional<std::uint64_t> capacity_bytes;
    bool removable = false;
    std::optional<bool> internal;
    std::optional<bool> solid_state;
    bool system_disk = false;
    bool read_only = false;
    bool contains_encrypted_volume = false;
    bool encryption_inventory_complete = false;
    std::optional<std::string> encryption_detail;
    bool failing_media = false;
    bool acquisition_supported = false;
    bool unknown_encryption_carve_eligible = false;
    std::string availability;
    std::optional<std::string> availability_detail;
    bool analysis_supported = false;
    bool whole_device_carve_supported = false;
    bool can_read_raw_device = false;
    bool requires_elevation = false;
    std::optional<std::string> permission_detail;
    std::vector<std::string> mount_points;
    std::vector<volumes::SourceVolume> volumes;

    void write_json(oskavel_core::base::json::Writer& out) const;
};

std::string devices_json(const std::vector<PhysicalDeviceDto>& devices);
std::string volumes_json(const std::vector<volumes::SourceVolume>& volumes);

PhysicalDeviceDto physical_device_for_frontend(const volumes::DiscoveredDevice& device,
                                               const state::SourceTokenSecret& key);
volumes::SourceVolume source_volume_for_frontend(volumes::SourceVolume volume);

Checked<std::vector<PhysicalDeviceDto>> list_recovery_sources(const volumes::Host& host, const state::AppState& state);
Checked<std::vector<volumes::SourceVolume>> list_source_volumes(const volumes::Host& host, const state::AppState& state);
Checked<volumes::ResolvedSourceVolume> resolve_source_volume(const volumes::Host& host,
                                                             const volumes::ResolveSourceVolumeRequest& request,
                                                             const state::AppState& state);

}  // namespace oskavel_desktop::commands::source_listing
