// The two listings the interface chooses sources from: every mounted local volume, and every
// physical whole disk with the volumes that live on it. Both run every tool again and return
// fresh records; nothing is cached between listings. Within one listing the tools answer from
// one look at the system (ToolRunner::hold_view), and the inventories are taken once per look.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/volumes/macos_inventory.hpp"

namespace oskavel_desktop::volumes::macos_inventory {

// One volume from its disk information and the inventories of the same listing.
VolumeResult<DiscoveredVolume> discovered_from_info(const Host& host, const Record& info, const MountInventory& mounts,
                                                    const std::vector<Record>& all_disks,
                                                    const HardwareIdentityMap& hardware);

// What every volume of one listing is built from: the mounted volumes, the record of every disk and
// partition, and the hardware identities.
struct Inventories {
    MountInventory mounts;
    std::vector<Record> all_disks;
    HardwareIdentityMap hardware;
};

// The tools asked again; but under a hold whose runner names its look (ToolRunner::held_look),
// asked once per look, so that the checks of one step that resolve folder after folder answer
// from the step's one reading.
VolumeResult<std::shared_ptr<const Inventories>> take_inventories(const Host& host);

// The mounted local volumes: removable first, then by label. Never empty: no volume at all is
// an error.
VolumeResult<std::vector<DiscoveredVolume>> list_discovered_volumes(const Host& host);

// The physical whole disks, each with its attached volumes: removable first, then ready ones,
// then by label. May be empty.
VolumeResult<std::vector<DiscoveredDevice>> list_discovered_devices(const Host& host);

// The whole-disk names of `diskutil list -plist physical`, sorted, without repeats.
std::vector<std::string> parse_physical_disk_identifiers(const json::Value& listing);

// What a disk the system lists but cannot describe is reported as.
DiscoveredDevice unavailable_device(const std::string& whole_disk_identifier);

}  // namespace oskavel_desktop::volumes::macos_inventory
