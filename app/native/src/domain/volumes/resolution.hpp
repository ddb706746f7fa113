// Turning what the user chose into inventory records, and checking paths against sources:
// folders to the volume that holds them, opaque identifiers to fresh records, raw-read
// preflights, and whether a destination lies on a source's physical medium. Every call runs
// the disk tools again, except that the resolutions made under one hold share its inventories
// (macos_inventory::take_inventories).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/volumes/inventory.hpp"

namespace oskavel_desktop::volumes {

// A volume found for a folder.
struct ResolvedSource {
    DiscoveredVolume discovered_volume;
    std::string selected_path;  // canonical
};

VolumeResult<ResolvedSource> resolve_source_path(const Host& host, std::string_view path);
// Passes without an expected identifier; otherwise it must be well formed and byte-equal.
VolumeResult<void> validate_resolved_volume_id(const std::optional<std::string>& expected, std::string_view resolved);

VolumeResult<DiscoveredDevice> resolve_device_id(const Host& host, std::string_view device_id);
VolumeResult<DiscoveredVolume> resolve_volume_id(const Host& host, std::string_view volume_id);

// Opens the raw node read-only and closes it again; PermissionDenied when the system refuses.
VolumeResult<void> preflight_raw_read(const Host& host, const DiscoveredVolume& volume);
VolumeResult<void> preflight_physical_device_read(const Host& host, const DiscoveredDevice& device);

// False for a destination that is not on a local disk at all.
VolumeResult<bool> destination_is_on_device(const Host& host, std::string_view destination,
                                            const DiscoveredDevice& device);
VolumeResult<bool> destination_is_on_source(const Host& host, std::string_view destination,
                                            const DiscoveredVolume& source);

// The argument of `resolve_source_volume`: {"sourcePath": …, "checkWritable": optional flag,
// "sourceDiskId": optional text} (other keys ignored) or ["…"]. A folder chosen for work to write
// into asks for the write check; a folder chosen as a source never does. With the physical disk of
// the source named, the check is made only in a folder known to lie on another disk: nothing, not
// even a trial file, is written on the source.
struct ResolveSourceVolumeRequest {
    std::string source_path;
    std::optional<bool> check_writable;
    std::optional<std::string> source_disk_id;
    static json::Result<ResolveSourceVolumeRequest> read(const json::Value& value);
};

// The reply of `resolve_source_volume`.
struct ResolvedSourceVolume {
    std::string selected_path;
    std::optional<std::string> folder_hint;
    bool path_filter_available = false;
    std::optional<std::uint64_t> available_bytes;
    SourceVolume volume;
    // Why no file can be saved in the folder, when the request asked for the write check.
    std::optional<std::string> write_refusal;

    static ResolvedSourceVolume from(ResolvedSource resolved);
    std::string body() const;
};

namespace macos_inventory {

// The volume behind an already canonical path, found through `df -P`.
VolumeResult<ResolvedSource> resolve_canonical_source(const Host& host, const std::string& canonical);

}  // namespace macos_inventory

}  // namespace oskavel_desktop::volumes
