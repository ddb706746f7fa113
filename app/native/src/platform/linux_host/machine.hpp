// One look at the machine's storage: the block devices from sysfs and the mounts from
// mountinfo, read together, with the relations the disk tools answer from: which whole disk
// physically holds a device, which device a mount is of, and which mounts can be named to the
// inventory and mounted again after they were taken down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/linux_host/block_devices.hpp"
#include "platform/linux_host/disk_names.hpp"
#include "platform/linux_host/mount_table.hpp"

namespace oskavel_desktop::linux_host::machine {

using block_devices::BlockDevice;
using mount_table::Mount;

// Where the machine's facts are read from; tests point them at trees of their own.
struct Sources {
    std::string sysfs = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string dev = "/dev";
    // Names this boot: device sequence numbers start again with each one.
    std::string boot_id = "/proc/sys/kernel/random/boot_id";
};

// A mount of a block device, as the inventory may see it.
struct DiskMount {
    const Mount* mount = nullptr;
    const BlockDevice* device = nullptr;
    disk_names::DiskName name;
    // The mount point is valid UTF-8 on one line and outside /dev, so the mount tool's line
    // format carries it and no device path reaches the interface through it.
    bool nameable = false;
    // Served by a FUSE driver (ntfs-3g), a process, rather than by the kernel.
    bool fuse = false;
};

class Machine {
public:
    static oskavel_core::base::errors::IoResult<Machine> read(const Sources& sources);
    // The machine as it is now, as `read` would find it. On the live system (the default
    // sources), in the machine's own user namespace, the last look is kept while no uevent arrived
    // since and a cheap look reads the same: the disks and partitions listed again, each disk's
    // sequence number, device numbers, sizes, read-only flags, block sizes and rotational flags,
    // loop backing files (and what their names lead to) and offsets, SCSI disk states, what mapper
    // and md disks are stacked on, and the whole mount table. What only a uevent tells of (hardware
    // names, mapper uuids, partition names) relies on the kernel sending one. Anywhere else, or
    // when uevents cannot be received, every call outside a hold reads afresh.
    static oskavel_core::base::errors::IoResult<std::shared_ptr<const Machine>> current(const Sources& sources);

    // While a hold lives, `current` on the thread that took it answers with the look it gave
    // first for the same sources, so that the many listings of one inventory agree and the
    // system is read once for all of them. Holds nest; the outermost one's end lets go of the
    // look. A hold must end on the thread that took it.
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
    };
    // Drops the held look, after an action changed the machine (a mount, an unmount), so that the
    // next answer reads it again; the holds stay.
    static void forget_held();
    // Names the look this thread's hold keeps for `sources`: a number never given to another
    // look. None outside a hold, before its first look, or when it keeps a look at other sources.
    static std::optional<std::uint64_t> held_reading(const Sources& sources);

    const block_devices::Snapshot& devices() const { return devices_; }
    const std::vector<Mount>& mounts() const { return mounts_; }
    const Sources& sources() const { return sources_; }

    // Hardware on a bus and loop devices stand for physical media; mapper, md and other software
    // devices are virtual.
    static bool physical(const BlockDevice& device);

    // The devices a mapper or md disk finally rests on (partitions or disks that are not stacked
    // themselves), in slave order; empty for anything else.
    std::vector<const BlockDevice*> physical_stores(const BlockDevice& device) const;

    // The whole disk that physically holds the device: for a stacked device the disk of its first
    // physical store, otherwise its own disk.
    const BlockDevice* backing_disk(const BlockDevice& device) const;

    // The block device a mount is of; none for FUSE, network and memory filesystems.
    const BlockDevice* device_of(const Mount& mount) const;
    // The block device a FUSE mount serves (ntfs-3g's "fuseblk"); none for any other mount.
    const BlockDevice* fuse_device_of(const Mount& mount) const;

    // Mounts of named block devices, in mountinfo order: by the kernel's filesystems and through
    // FUSE, whose volumes are on the disk and hold it all the same.
    std::vector<DiskMount> disk_mounts() const;

    // The Linux node for an inventory device path ("/dev/rdisk12" → "/dev/loop0").
    std::string linux_node(std::string_view path) const;
    std::string node_of(const BlockDevice& device) const;

private:
    Sources sources_;
    block_devices::Snapshot devices_;
    std::vector<Mount> mounts_;
};

// Whether a mount point can be shown to the inventory (see DiskMount::nameable).
bool nameable_mount_point(const std::string& mount_point);

}  // namespace oskavel_desktop::linux_host::machine
