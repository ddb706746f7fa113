// The diskN / diskNsM names under which Linux block devices appear to the inventory, and the way
// back from those names (and from the /dev/diskN… and /dev/rdiskN… paths built on them) to the
// Linux device nodes.
//
// A whole disk is "disk" followed by its kernel disk sequence number (/sys/block/X/diskseq); a
// partition adds "s" and its partition number. The kernel gives every disk it attaches, and every
// new medium in a disk (a loop device bound to another file, another card in a reader), a
// sequence number it does not hand out again until reboot. So a name stays with its device for
// as long as the device is attached, whatever else comes and goes, and every run of the program
// computes the same name without keeping any state; a detached and re-attached device gets a new
// name, as a new attachment does on macOS, and is recognised again by its media identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux_host/block_devices.hpp"

namespace oskavel_desktop::linux_host::disk_names {

struct DiskName {
    std::uint64_t disk = 0;                // the whole disk's sequence number
    std::optional<std::uint32_t> slice;    // the partition number
    bool operator==(const DiskName&) const = default;
};

// "disk12", "disk12s1", and the same behind "/dev/" or "/dev/r". Nothing else.
std::optional<DiskName> parse(std::string_view text);

std::string identifier(const DiskName& name);  // "disk12s1"

// The name of a device; none for a device without a sequence number (kernels before 5.15).
std::optional<DiskName> name_of(const block_devices::BlockDevice& device);

const block_devices::BlockDevice* find(const block_devices::Snapshot& snapshot, const DiskName& name);

// The Linux node for an inventory path: "/dev/rdisk12" and "/dev/disk12" give "/dev/loop0",
// "/dev/disk12s1" gives "/dev/loop0p1". A path of that form that names no attached device, and
// every other path, comes back unchanged: the inventory then finds nothing there, which is the
// truth.
std::string linux_node(std::string_view path, const block_devices::Snapshot& snapshot,
                       std::string_view dev_root = "/dev");

}  // namespace oskavel_desktop::linux_host::disk_names
