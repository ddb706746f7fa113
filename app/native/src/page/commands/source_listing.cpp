/*
 * Answers the page's questions about disks, volumes and a chosen folder. Each listing asks the
 * inventory, replaces its own kind of entry in the shared live-source cache, and then shapes the
 * records for the page, adding selection tokens made with the state's secret and the elevation
 * hints. Resolving a path adds a single volume to the same cache. Inventory failures are returned
 * as errors, while a poisoned cache only goes without its update.
 */
#include "page/commands/source_listing.hpp"

#include <memory>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/destinations.hpp"
#include "domain/volumes/discovery.hpp"

namespace oskavel_desktop::commands::source_listing {

namespace json = oskavel_core::base::json;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using sources::ResolvedLiveSource;

namespace {

// Indexed by the availability number: 0 gives "ready", 4 gives "locked". The position is the
// meaning, so entries must not be sorted or have their repeated words merged.
constexpr std::string_view kAvailabilityWords[] = {
    "ready", "noMedia", "unreadable", "offline", "locked", "unsupportedComposite", "unsupported", "unreadable", "unsupported",
};

// Numbers past the end of the table, 9 and up, read as "unsupported" instead of reaching outside
// it.
std::string_view availability_word(std::uint8_t availability) {
    return availability < std::size(kAvailabilityWords) ? kAvailabilityWords[availability] : "unsupported";
}

// Only the blank test trims; a detail with text keeps its surrounding spaces.
std::optional<std::string> unless_blank(const std::string& detail) {
    if (text::trim(detail).empty()) return std::nullopt;
    return detail;
}

// Replaces every cached entry of one kind by the fresh listing; the other kind stays. A poisoned
// cache is left alone: the listing is still answered.
template <typename Record>
void refresh_cache(const state::AppState& state, const std::vector<Record>& listed) {
    auto cache = state.live_sources->lock();
    if (!cache) return;
    // Erasing first drops sources that have since been unplugged. The lock is held until the new
    // entries are in, so no reader sees the cache half filled.
    std::erase_if(**cache, [](const auto& entry) { return std::holds_alternative<Record>(entry.second->record()); });
    for (const Record& record : listed) {
        auto source = std::make_shared<const ResolvedLiveSource>(record);
        (**cache)[source->id()] = std::move(source);
    }
}

}  // namespace

void PhysicalDeviceDto::write_json(json::Writer& out) const {
    out.begin_object();
    out.key("id").string(id);
    out.key("selectionToken").string(selection_token);
    out.key("label").string(label);
    // Written as null so that the key is still present, as with connection below.
    out.key("model").null();
    out.key("capacityBytes").optional_unsigned(capacity_bytes);
    out.key("removable").boolean(removable);
    out.key("internal").optional_boolean(internal);
    out.key("solidState").optional_boolean(solid_state);
    out.key("systemDisk").boolean(system_disk);
    out.key("readOnly").boolean(read_only);
    out.key("containsEncryptedVolume").boolean(contains_encrypted_volume);
    out.key("encryptionInventoryComplete").boolean(encryption_inventory_complete);
    out.key("encryptionDetail").optional_string(encryption_detail);
    out.key("failingMedia").boolean(failing_media);
    out.key("acquisitionSupported").boolean(acquisition_supported);
    out.key("unknownEncryptionCarveEligible").boolean(unknown_encryption_carve_eligible);
    out.key("connection").null();
    out.key("availability").string(availability);
    out.key("availabilityDetail").optional_string(availability_detail);
    out.key("analysisSupported").boolean(analysis_supported);
    out.key("wholeDeviceCarveSupported").boolean(whole_device_carve_supported);
    out.key("canReadRawDevice").boolean(can_read_raw_device);
    out.key("requiresElevation").boolean(requires_elevation);
    out.key("permissionDetail").optional_string(permission_detail);
    out.key("mountPoints").begin_array();
    for (const std::string& mount_point : mount_points) out.string(mount_point);
    out.end_array();
    out.key("volumes").begin_array();
    for (const volumes::SourceVolume& volume : volumes) volume.write_json(out);
    out.end_array();
    out.end_object();
}

std::string devices_json(const std::vector<PhysicalDeviceDto>& devices) {
    json::Writer out;
    out.begin_array();
    for (const PhysicalDeviceDto& device : devices) device.write_json(out);
    out.end_array();
    return out.take();
}

std::string volumes_json(const std::vector<volumes::SourceVolume>& list) {
    json::Writer out;
    out.begin_array();
    for (const volumes::SourceVolume& volume : list) volume.write_json(out);
    out.end_array();
    return out.take();
}

PhysicalDeviceDto physical_device_for_frontend(const volumes::DiscoveredDevice& discovered,
                                               const state::SourceTokenSecret& key) {
    const volumes::SourceDevice& d = discovered.device;
    PhysicalDeviceDto dto;
    dto.id = d.id;
    // The token is made from the full discovered record, which the DTO does not carry.
    dto.selection_token = ResolvedLiveSource(discovered).selection_token(key);
    dto.label = d.label;
    dto.capacity_bytes = d.capacity_bytes;
    dto.removable = d.removable;
    dto.internal = d.internal;
    dto.solid_state = d.solid_state;
    dto.system_disk = d.system_disk;
    dto.read_only = d.read_only;
    dto.contains_encrypted_volume = d.contains_encrypted_volume;
    dto.encryption_inventory_complete = d.encryption_inventory_complete;
    dto.encryption_detail = unless_blank(d.encryption_detail);
    dto.failing_media = d.failing_media;
    dto.acquisition_supported = d.acquisition_supported;
    // Two ways in, both requiring an incomplete encryption inventory and no known encrypted
    // volume. A ready, healthy disk without volumes qualifies by the first; a disk with volumes
    // can qualify only by the second, when acquisition is supported.
    dto.unknown_encryption_carve_eligible =
        (d.recovery_ready && !d.failing_media && !d.contains_encrypted_volume && d.volumes.empty() &&
         !d.encryption_inventory_complete) ||
        (d.acquisition_supported && !d.encryption_inventory_complete && !d.contains_encrypted_volume);
    dto.availability = std::string(availability_word(d.availability));
    dto.availability_detail = unless_blank(d.availability_detail);
    dto.analysis_supported = d.analysis_supported;
    dto.whole_device_carve_supported = d.whole_device_carve_supported;
    dto.can_read_raw_device = d.can_read_raw_device;
    // Elevation is asked for only if raw access would make some work possible. A disk that
    // supports none of the three is not marked, even when it cannot be read.
    const bool raw_work = d.acquisition_supported || d.analysis_supported || d.whole_device_carve_supported;
    dto.requires_elevation = raw_work && !d.can_read_raw_device;
    // When elevation is needed, its fixed text takes the place of the disk's own permission
    // detail.
    dto.permission_detail = dto.requires_elevation ? std::optional<std::string>(kElevationDetail)
                                                   : unless_blank(d.permission_detail);
    dto.mount_points = d.mount_points;
    // Copied on purpose: the token is set on the copy, which is then moved into the DTO, and the
    // discovered record stays as it was.
    for (volumes::SourceVolume volume : d.volumes) {
        // Bound to the disk that holds the volume, as the volume listing binds it.
        volume.selection_token = sources::source_selection_token(key, false, volume.id, discovered.native_locator,
                                                                 volume.capacity_bytes, discovered.media_identity,
                                                                 volume.volume_uuid);
        dto.volumes.push_back(source_volume_for_frontend(std::move(volume)));
    }
    return dto;
}

// Sets the elevation flag either way, overwriting what the volume came with. The permission text
// is replaced only when elevation is needed. The selection token is left alone, so callers may set
// it beforehand.
volumes::SourceVolume source_volume_for_frontend(volumes::SourceVolume volume) {
    if ((volume.acquisition_supported || volume.raw_scan_supported) && !volume.can_read_raw_device) {
        volume.permission_detail = std::string(kElevationDetail);
        volume.requires_elevation = true;
    } else {
        volume.requires_elevation = false;
    }
    return volume;
}

Checked<std::vector<PhysicalDeviceDto>> list_recovery_sources(const volumes::Host& host, const state::AppState& state) {
    auto devices = volumes::macos_inventory::list_discovered_devices(host);
    if (!devices) return std::unexpected(sources::volume_failure(std::move(devices.error())));
    // Done before the reply is built, so the identifiers the page receives can already be looked
    // up in the cache.
    refresh_cache(state, *devices);
    std::vector<PhysicalDeviceDto> out;
    out.reserve(devices->size());
    for (const volumes::DiscoveredDevice& device : *devices) {
        out.push_back(physical_device_for_frontend(device, *state.source_token_secret));
    }
    return out;
}

Checked<std::vector<volumes::SourceVolume>> list_source_volumes(const volumes::Host& host, const state::AppState& state) {
    auto listed = volumes::macos_inventory::list_discovered_volumes(host);
    if (!listed) return std::unexpected(sources::volume_failure(std::move(listed.error())));
    refresh_cache(state, *listed);
    std::vector<volumes::SourceVolume> out;
    out.reserve(listed->size());
    for (const volumes::DiscoveredVolume& discovered : *listed) {
        volumes::SourceVolume volume = discovered.volume;
        // A volume listed on its own gets its token from its discovered record, then its elevation
        // hints.
        volume.selection_token = ResolvedLiveSource(discovered).selection_token(*state.source_token_secret);
        out.push_back(source_volume_for_frontend(std::move(volume)));
    }
    return out;
}

Checked<volumes::ResolvedSourceVolume> resolve_source_volume(const volumes::Host& host,
                                                             const volumes::ResolveSourceVolumeRequest& request,
                                                             const state::AppState& state) {
    auto resolved = volumes::resolve_source_path(host, request.source_path);
    if (!resolved) return std::unexpected(sources::volume_failure(std::move(resolved.error())));
    // The volume is copied out of resolved here, and the selected path below, because resolved is
    // moved into the reply afterwards.
    auto source = std::make_shared<const ResolvedLiveSource>(resolved->discovered_volume);
    const std::string token = source->selection_token(*state.source_token_secret);
    // Adds or replaces this one volume and erases nothing, unlike the listings.
    if (auto cache = state.live_sources->lock()) (**cache)[source->id()] = source;
    const std::string canonical = resolved->selected_path;
    volumes::ResolvedSourceVolume reply = volumes::ResolvedSourceVolume::from(std::move(*resolved));
    // Set after the conversion, which builds a new reply.
    reply.volume.selection_token = token;
    reply.volume = source_volume_for_frontend(std::move(reply.volume));
    const std::string& disk = reply.volume.physical_device_id;
    // With source disk "disk4", a folder on "disk2" counts as off the source and one on "disk4"
    // does not. An empty disk identifier cannot show that the folder lies elsewhere, so it is not
    // probed either. Without a source disk in the request, there is nothing to protect.
    const bool off_source = !request.source_disk_id || (!disk.empty() && disk != *request.source_disk_id);
    if (request.check_writable.value_or(false) && off_source) {
        // A folder that cannot be written is still a resolved folder: the refusal travels as text
        // in the reply, not as a failure of the call.
        if (auto writable = destinations::probe_writable(canonical, "this folder"); !writable) {
            reply.write_refusal = writable.error().text();
        }
    }
    return reply;
}

}  // namespace oskavel_desktop::commands::source_listing
