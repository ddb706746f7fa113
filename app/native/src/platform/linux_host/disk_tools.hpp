// The disk tools the inventory runs, answered on Linux from sysfs, /proc/self/mountinfo, statvfs
// and the devices' superblocks, in the shapes the macOS tools print (see volumes/tools.hpp for
// the invocations), together with the two actions the inventory takes: unmounting a whole disk's
// volumes and mounting one again.
//
// Which Linux value fills which key of `diskutil info -plist` (a key not listed, and a key whose
// value Linux does not know, is left out, so the inventory reads it as unknown):
//
//   DeviceIdentifier   "disk" + the whole disk's diskseq, + "s" + partition number (disk_names.hpp)
//   ParentWholeDisk    the whole disk's identifier
//   Whole              true for a disk, false for a partition
//   TotalSize          sysfs size × 512
//   DeviceBlockSize    queue/logical_block_size                   unknown when sysfs lacks it
//   MediaPresent       true when the size is above 0; false for a removable disk of size 0
//                                                                 unknown: size 0, not removable
//   DevicePresent      false when a SCSI disk's state is "offline", else true
//   RemovableMedia     the whole disk's sysfs removable flag
//   Ejectable          true on USB and in an SD-card slot         unknown elsewhere
//   Internal           true on a hardware bus other than USB, false on USB
//                                                                 unknown: loop, software, unknown bus
//   SolidState         queue/rotational is 0                      unknown when sysfs lacks it
//   MediaReadOnly      sysfs ro of the disk or partition
//   VirtualOrPhysical  "Physical" for hardware on a bus and for loop devices (on this platform the
//                      stand-in for an attached disk; the backing file is the medium), "Virtual"
//                      for device-mapper, md, zram, ram and network block devices
//   BusProtocol        USB, SATA, NVMe, SCSI, Secure Digital, MMC, VirtIO, iSCSI, Fibre Channel,
//                      from the sysfs device path                  unknown: loop, software, unknown bus
//   MediaName          disk: SCSI vendor and model, model (NVMe), card name (SD), the backing
//                      file's name (loop); partition: its GPT name  unknown when none
//   APFSPhysicalStores device-mapper and md devices: the partitions or disks they finally rest on
//   RAIDMaster         true for md devices
//   Encryption         "dm-crypt" for a crypt mapping, "LUKS" for a LUKS header
//                                                                 unknown: every other device
//   MountPoint         the device's first mount, a FUSE one (ntfs-3g) included, when its mount
//                      point can be named
//   FilesystemType     the mount's filesystem type; unmounted, or mounted through FUSE: from the
//                      superblock (ext2/3/4, xfs, btrfs, vfat, exfat, ntfs), else the mount's
//                      ("fuseblk")                                unknown otherwise
//   VolumeName         the superblock's label (ext2/3/4, xfs, btrfs, FAT), NTFS's from its $Volume
//                      record; for a mount by the kernel whose node this user cannot read, the
//                      kernel's FS_IOC_GETFSLABEL, asked only where no FUSE filesystem lies over
//                      the mount point or on the way to it        unknown: no label, node unreadable
//                                                                 or not answering in time
//   VolumeUUID         the superblock's UUID (ext2/3/4, xfs, btrfs); for a mounted one of these
//                      whose node this user cannot read, the kernel's FS_IOC_GETFSUUID (asked as
//                      the label is); for a
//                      filesystem without one (FAT, exFAT, NTFS, whose serials are no UUIDs, a
//                      UUID of zeros, a type the superblock reader does not know), one made from
//                      the boot id, the disk's diskseq, its major:minor, the partition number
//                      and the size                               unknown: no filesystem known,
//                                                                 a UUID of its own unreadable,
//                                                                 no boot id
//   VolumeReadOnly     the mount is read-only                     unknown when not mounted
//   Never reported (Linux cannot tell them): SMARTStatus, Locked, APFSVolumeUnlocked, Encrypted,
//   FileVault, Fusion, RAIDSet, Content, DiskImage, Protocol, MediaUUID, DiskUUID, DeviceGUID,
//   DeviceTreePath, IORegistryEntryName, APFSVolumeUUID, FilesystemName.
//
// `ioreg -art -c IOMedia`: one storage node (IOObjectClass "IOBlockStorageDevice") per physical
// whole disk, holding its IOMedia node (Whole, "BSD Name", Size = TotalSize). The storage node's
// stable values, which make the media identity:
//   "Serial Number"      device/serial (NVMe, SD), serial (virtio), or the SCSI unit serial page
//                        (SATA, SCSI, USB storage); for a loop device "backing file M:N inode I
//                        offset O": the backing file's device and inode and the loop's offset
//   "USB Serial Number"  the serial of the USB device a disk sits behind
//   "WWN"                wwid (NVMe) or device/wwid (SCSI)
//   "Product Name"       the model (so that a card reader or bridge is recognised as one)
// A disk without any of these has no media identity, and the inventory refuses raw work on it.
//
// Memory disks: a tmpfs mount whose filesystem the kernel names with a UUID of its own (drawn at
// each mount) and whose mount point can be named is a whole disk of its own, "disk" + 2^62 + the
// minor of its device number. It is Virtual and has no node; its `diskutil info` gives TotalSize
// (statvfs), MediaPresent, DevicePresent, RemovableMedia false, MediaReadOnly and VolumeReadOnly,
// MediaName and FilesystemType "tmpfs", MountPoint and the kernel's UUID as VolumeUUID; its
// registry node's "Serial Number" is "memory filesystem " + that UUID. So a folder there has a
// medium and a volume that last exactly as long as the mount, and it is no source: only `mount`
// lists volumes, and it has no line there.
//
// `diskutil list -plist [physical]`: AllDisks and WholeDisks, memory disks included; "physical"
// keeps only the disks that are Physical above, with their partitions.
//
// `mount`: "/dev/diskNsM on MOUNTPOINT (TYPE, local[, noatime][, nodev][, noexec][, nosuid]
// [, read-only])" for every mount of a named block device whose mount point can be named, with
// the mount's own options of those names; network and memory filesystems have no line. A FUSE
// mount of a block device has one too: for an NTFS volume that root's own ntfs-3g serves, the line
// names the type fuse_volumes::ntfs3g_type and carries the driver's own options
// (fuse_volumes.hpp); any other names the mount's type ("fuseblk") and no option of the driver's.
//
// `df -P PATH`: the header and one line for the filesystem holding PATH, with statvfs's figures
// in 1024-byte blocks; the device is the disk the filesystem's writes land on: "/dev/diskN…" for
// a block device's mount (FUSE on one included), a memory disk's name, for a writable overlay the
// disk of its upper layer (found by the layer's path as mounted, when it leads there without a
// link and through the mount that held it when the overlay was mounted); otherwise the mount's source (so a network or other FUSE filesystem is not a local
// disk). The source and mount point are written with the kernel's octal escapes, so no name can
// forge a line.
//
// `diskutil unmountDisk /dev/diskN`: unmounts, innermost first, every mount whose backing disk is
// diskN, exactly the volumes the inventory lists for it. It refuses, before unmounting anything,
// when one of them could not be mounted again as it was: a FUSE mount of the disk other than one
// root's own ntfs-3g serves, in one place, with options volumes::tools::mount_option_word takes for
// its type, a mount point that cannot be named, a mount of only a folder of a filesystem, a mount
// hidden under another, or one whose type or options mount(8) could not be given back
// (volumes::tools::mount_option_refusal, whose reason the answer gives with the option).
// Each is unmounted only where its mount point, walked without following any link, still leads to
// the root of that very mount (the mount table's identifier and device); otherwise it is left
// mounted and the answer says the path no longer leads to the volume. An ntfs-3g volume's driver
// ends once it is unmounted; the answer waits for it to end (the mount time limit), since only
// then has it let go of the device.
// `diskutil mount [readOnly] [-mountOptions OPTION,…] -mountPoint MOUNTPOINT /dev/diskNsM`:
// nothing when the device is mounted at MOUNTPOINT already, otherwise mount(8) with "ro" or "rw"
// and the options given (the restrictions noatime, nodev, noexec, nosuid, then the filesystem's
// own options, each one volumes::tools::mount_option_word takes for the type given, without one
// only the mount's own rules; any other is a usage error). With
// Invocation::filesystem_type mount(8) is given that type and uses its kernel driver, never a
// helper program nor what the device reads as by then (another FUSE type is a usage error); without,
// it finds the type. With fuse_volumes::ntfs3g_type, the system's ntfs-3g (checked to be root's,
// fuse_volumes::untrusted_program) runs instead of mount(8), with the options allowed for that
// type, a clean environment and the same mask, and the volume
// must then be mounted there through FUSE. mount(8) runs with the file mode mask 022, which FAT and exFAT take their
// modes from where no option sets them, whatever the caller's. The volume goes onto the directory the invocation holds open
// (Invocation::directory_fd, handed to mount(8) as its descriptor 3 and named /proc/self/fd/3,
// not canonicalized), never onto what the name MOUNTPOINT leads to by then; without one it is
// refused.
//
// Tools answer in-process. The one step that waits on a disk, reading a device's superblock for
// `diskutil info`, is held to the invocation's time limit (superblock_time_limit when it has
// none) through a BoundedReader: past it the device's filesystem, label and UUID are left out
// (unknown) and the answer goes on; a mount's own type and read-only flag still come from the
// mount table. Within an inventory (a held view whose `diskutil list -plist` names every device)
// the superblocks are read ahead, each disk on its own, and a device whose superblock has not come
// within Settings::inventory_read_patience is described without it: a disk that does not answer
// delays only its own devices, never the others, and while that read goes on no later inventory
// waits for that disk again. The other answers read only sysfs and the mount table.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "domain/volumes/tools.hpp"
#include "platform/linux_host/fuse_volumes.hpp"
#include "platform/linux_host/machine.hpp"
#include "platform/linux_host/superblocks.hpp"

namespace oskavel_desktop::linux_host::disk_tools {

struct Settings {
    machine::Sources sources;
    std::string mount_program = "/bin/mount";
    std::chrono::milliseconds mount_time_limit{std::chrono::minutes(2)};
    // Superblock reads; the process's shared reader unless a test gives its own.
    std::shared_ptr<superblocks::BoundedReader> superblock_reader = superblocks::BoundedReader::shared();
    // The limit of a superblock read when the invocation carries none, as every tool run has.
    std::chrono::milliseconds superblock_time_limit{std::chrono::minutes(2)};
    // How long an inventory waits for the superblock of one device before it describes the device
    // without it: a healthy disk answers in milliseconds, a sleeping one wakes within seconds.
    std::chrono::milliseconds inventory_read_patience{std::chrono::seconds(5)};
    // The NTFS driver that FUSE volumes are given back through (fuse_volumes.hpp).
    fuse_volumes::Settings fuse;
};

class LinuxDiskTools final : public volumes::tools::ToolRunner {
public:
    explicit LinuxDiskTools(Settings settings = {}) : settings_(std::move(settings)) {}
    // diskutil, ioreg, mount and df; any other program is reported as not found, as a missing
    // executable would be.
    oskavel_core::base::errors::IoResult<volumes::tools::Output> run(
        const volumes::tools::Invocation& invocation) override;
    volumes::tools::ViewHold hold_view() override;
    std::optional<std::uint64_t> held_look() override;

private:
    Settings settings_;
};

// The inventory's raw and block paths opened as the Linux nodes behind them.
class LinuxDeviceNodes final : public volumes::tools::DeviceNodes {
public:
    explicit LinuxDeviceNodes(machine::Sources sources = {}) : sources_(std::move(sources)) {}
    oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> open_read_only(
        const std::string& path) override;
    // O_EXCL on a block device: the kernel refuses it while the device or one of its partitions
    // is mounted, and refuses mounts while it is open.
    oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> open_held(
        const std::string& path) override;
    oskavel_core::base::errors::IoResult<void> examine(const std::string& path) override;
    std::string node_path(const std::string& path) override;

private:
    machine::Sources sources_;
};

// The inventory's host on Linux: these tools (and the property-list converter for plutil) and
// these nodes.
volumes::tools::Host host(Settings settings = {});

// The Linux node behind "/dev/rdiskN…" or "/dev/diskN…", for code that hands device paths to
// other programs (the engines) or opens them outside the inventory; other paths unchanged.
std::string linux_device_node(std::string_view path, const machine::Sources& sources = {});

}  // namespace oskavel_desktop::linux_host::disk_tools
