// What the kernel says about its block devices, read from sysfs: every whole disk with its
// partitions, their sizes and flags, what kind of thing stands behind each disk (hardware on a
// bus, a loop device over a file, a device-mapper or md device stacked on others), and the
// hardware's own names and serial numbers where sysfs exposes them. Everything here is readable
// without privileges, so the app and the privileged broker see the same facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace oskavel_desktop::linux_host::block_devices {

// What stands behind a whole disk.
enum class Origin {
    Hardware,  // a driver for a device on a bus (sysfs gives the disk a "device" link)
    Loop,      // a loop device bound to a backing file
    Mapper,    // device-mapper (LVM, dm-crypt, multipath)
    Raid,      // md software RAID
    Software,  // anything else without hardware: zram, ram disks, network block devices
};

// The bus a hardware disk hangs on, judged from its sysfs device path.
enum class Transport { Unknown, Usb, Sata, Nvme, Scsi, SecureDigital, Mmc, VirtIo, Iscsi, FibreChannel };

struct LoopBacking {
    std::string file;  // the backing file as sysfs names it (it says " (deleted)" once unlinked)
    std::uint64_t offset = 0;
    // The backing file's st_dev and st_ino; absent when the file cannot be examined (deleted,
    // renamed away, or behind a directory this user may not search).
    std::optional<std::uint64_t> file_device;
    std::optional<std::uint64_t> file_inode;
};

struct BlockDevice {
    std::string name;  // kernel name: sda, nvme0n1p2, loop3p1
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string disk;  // kernel name of the whole disk; the device's own name for a disk
    std::optional<std::uint32_t> partition;  // partition number, for a partition
    // The whole disk's sequence number: the kernel counts up for every disk it attaches and for
    // every new medium (a re-bound loop device, another card in a reader) and never reuses one
    // until reboot.
    std::optional<std::uint64_t> diskseq;
    std::uint64_t size_bytes = 0;
    bool read_only = false;
    bool removable = false;  // the whole disk's removable-media flag
    std::optional<std::uint32_t> logical_block_size;
    std::optional<bool> rotational;
    bool offline = false;  // a SCSI disk the kernel set offline
    Origin origin = Origin::Software;
    Transport transport = Transport::Unknown;
    // Hardware names of the whole disk; empty when sysfs has none.
    std::string vendor;
    std::string model;
    std::string serial;
    std::string usb_serial;
    std::string wwid;
    std::string partition_name;  // GPT partition name, for a partition
    std::optional<LoopBacking> loop;
    std::vector<std::string> slaves;  // devices a mapper or md disk is stacked on, by kernel name
    std::string mapper_uuid;          // device-mapper's uuid ("CRYPT-LUKS2-…", "LVM-…")

    bool whole() const { return !partition.has_value(); }
};

struct Snapshot {
    // Disks in name order, each followed by its partitions in partition-number order. Hidden
    // disks and loop devices without a backing file, or whose backing file can no longer be
    // examined, are left out: nothing can be read there.
    std::vector<BlockDevice> devices;

    const BlockDevice* find(std::string_view name) const;
    const BlockDevice* find(std::uint32_t major, std::uint32_t minor) const;
    const BlockDevice* disk_of(const BlockDevice& device) const { return find(device.disk); }
};

// The names in `directory`, sorted; none when it cannot be listed.
std::vector<std::string> entries(const std::string& directory);
// A disk's partitions below its sysfs directory, sorted: the kernel names each one after its disk
// ("sda1", "nvme0n1p2") and gives it a directory, so the disk's many attribute files need not each
// be opened as a candidate.
std::vector<std::string> partition_entries(const std::string& disk_dir, std::string_view disk_name);

// Reads /sys/block below `sysfs_root` ("/sys" on a live system).
oskavel_core::base::errors::IoResult<Snapshot> read_snapshot(const std::string& sysfs_root);

}  // namespace oskavel_desktop::linux_host::block_devices
