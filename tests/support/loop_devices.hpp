// Real block devices for tests: image files attached as loop devices, their partitions, ext4
// filesystems and mounts. Needs root; everything made here is taken down again by destructors,
// so a failing assertion leaves no loop device, node or mount behind. Keep the images in a
// TempDir declared before the devices and mounts, so that it goes last. Attach every loop device
// of a test through LoopDevice: test processes holding loop devices share the machine, and a test
// that must not see another's devices come and go holds it alone (ExclusiveLoopDevices).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "domain/sources.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_tests::loop_devices {

using Result = std::expected<void, std::string>;

// Why loop devices cannot be used here (not root, no loop driver, no tools), or none.
std::optional<std::string> unavailable();

// Runs a system tool by absolute path; its standard output, or a text naming the tool, its exit
// and its error output.
std::expected<std::string, std::string> run_tool(const std::string& program, const std::vector<std::string>& args);

// A picture drawn by ImageMagick ("plasma:fractal", "gradient:red-blue"…) of `size` ("96x64")
// at `path`, in the format its extension names; its bytes.
std::expected<std::string, std::string> draw_picture(const std::string& path, const std::string& size,
                                                     const std::string& drawing);

// A sparse image file of `bytes`.
Result make_image(const std::string& path, std::uint64_t bytes);
// An image file of `bytes` (whole MiB) in which every byte depends on its offset, so that a copy
// that skipped, shifted or repeated a block cannot compare equal.
Result write_pattern(const std::string& path, std::uint64_t bytes);
// sfdisk with this script on its standard input.
Result run_sfdisk(const std::string& image, const std::string& script);
// A GPT partition table with partitions of the given sizes in MiB, one after another.
Result write_partition_table(const std::string& image, const std::vector<std::uint64_t>& sizes_mib);
// One entry of an MBR partition table, in 512-byte sectors; no size runs to the end of the disk.
struct MbrPartition {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> sectors;
    std::string type;  // hexadecimal type, "6" for FAT16, "7" for NTFS
};
// An MBR ("dos") partition table with these entries in order.
Result write_mbr(const std::string& image, const std::vector<MbrPartition>& partitions);
// One entry of a GPT partition table, in 512-byte sectors; the type is a GUID.
struct GptPartition {
    std::uint64_t start = 0;
    std::uint64_t sectors = 0;
    std::string type;
};
inline constexpr std::string_view microsoft_basic_data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// A GPT ("gpt") partition table with these entries in order.
Result write_gpt(const std::string& image, const std::vector<GptPartition>& partitions);
// Copies the whole file `part` into `image` at `offset` bytes, leaving the rest of the image alone.
Result copy_into(const std::string& image, const std::string& part, std::uint64_t offset);

// A file as it stood before it was deleted, by its path relative to the filesystem's root.
struct DeletedFile {
    std::string path;
    std::string bytes;
};
// Why NTFS images with deleted files cannot be made here, or none.
std::optional<std::string> ntfs_unavailable();
// The system's ntfs-3g processes serving the device `node`.
std::vector<pid_t> ntfs_drivers_of(const std::string& node);
// A new file of `sectors` 512-byte sectors holding NTFS (labelled "DATA", geometry 255 × 63, its
// boot sector saying it starts `partition_start` sectors into its disk) on which five files were
// written, the filesystem unmounted and mounted again, and the five deleted: a 300 kB file, a
// 10-byte file kept inside its record, "Été à Paris.jpg", a 160 KiB file written in turns with
// filler files (about 20 fragments) and one in a subdirectory; with `small_files`, that many files
// of 4 KiB more, "many/f1.bin" on, deleted too. Returns the deleted files.
std::expected<std::vector<DeletedFile>, std::string> make_ntfs_with_deleted_files(const std::string& path,
                                                                                   std::uint64_t sectors,
                                                                                   std::uint64_t partition_start,
                                                                                   std::size_t small_files = 0);
// A new file of `sectors` sectors holding FAT16 (two sectors a cluster, 2048 hidden sectors,
// labelled "FATPART") with `kept` copied in and `deleted` copied in and deleted again; never mounted.
Result make_fat16(const std::string& path, std::uint64_t sectors, const std::vector<DeletedFile>& kept,
                  const std::vector<DeletedFile>& deleted);

// A 32 MiB disk with an MBR or a GPT table: partition 1 FAT16 (sectors 2048 to 26623, one file kept
// and one deleted), partition 2 NTFS from sector 26624 to the end of the table's usable space, with
// the deleted files of make_ntfs_with_deleted_files (`small_files` as there). The image is left
// writable.
struct FatNtfsDisk {
    std::uint64_t fat_start = 2048;
    std::uint64_t fat_sectors = 24576;
    std::uint64_t ntfs_start = 26624;
    std::uint64_t ntfs_sectors = 0;
    std::vector<DeletedFile> ntfs_deleted;
};
std::expected<FatNtfsDisk, std::string> make_fat_ntfs_disk(const std::string& image, bool gpt,
                                                           std::size_t small_files = 0);

// A disk of `sectors` sectors with an MBR table: partition 1 ext4 (labelled `ext4_label`, sectors
// 2048 to 34815), partition 2 NTFS from sector 34816 to the end, with the deleted files of
// make_ntfs_with_deleted_files: a live disk with a volume that can be mounted and one to undelete
// from. The image is left writable.
struct Ext4NtfsDisk {
    std::uint64_t ext4_start = 2048;
    std::uint64_t ext4_sectors = 32768;
    std::uint64_t ntfs_start = 34816;
    std::uint64_t ntfs_sectors = 0;
    std::vector<DeletedFile> ntfs_deleted;
};
std::expected<Ext4NtfsDisk, std::string> make_ext4_ntfs_disk(const std::string& image, const std::string& ext4_label,
                                                             std::uint64_t sectors = 98304);

// An ext4 filesystem on a device node or an image file.
Result make_ext4(const std::string& target, const std::string& label);

// While one lives, no other test process holds a loop device: for checks of the machine's whole
// listing, or of a name that another test could take as soon as it is free. Made before the
// test's first loop device (a fixture's first member).
class ExclusiveLoopDevices {
public:
    ExclusiveLoopDevices();
    ~ExclusiveLoopDevices();
    ExclusiveLoopDevices(const ExclusiveLoopDevices&) = delete;
    ExclusiveLoopDevices& operator=(const ExclusiveLoopDevices&) = delete;
};

class LoopDevice {
public:
    struct Options {
        bool read_only = false;
        bool partitions = false;  // ask the kernel for the partition table's devices
    };
    static std::expected<LoopDevice, std::string> attach(const std::string& image, Options options);
    static std::expected<LoopDevice, std::string> attach(const std::string& image) { return attach(image, Options{}); }

    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&&) = delete;
    LoopDevice(const LoopDevice&) = delete;
    ~LoopDevice();

    const std::string& node() const { return node_; }  // /dev/loopN
    std::string name() const;                          // loopN
    // The partition's node, made with mknod where no device manager made it.
    std::expected<std::string, std::string> partition(int number);
    // Unmounts what is mounted from the device, removes its partitions and detaches it.
    void detach();

private:
    explicit LoopDevice(std::string node) : node_(std::move(node)) {}
    std::string node_;
    std::vector<std::string> made_nodes_;
};

// A loop device over a new image file of `bytes` that holds one ext4 filesystem on the whole disk.
std::expected<LoopDevice, std::string> ext4_disk(const std::string& image, std::uint64_t bytes, const std::string& label,
                                                 LoopDevice::Options options = {});

// A loop device over a new image file of `bytes` that holds one NTFS filesystem, labelled `label`,
// on the whole disk (see ntfs_unavailable).
std::expected<LoopDevice, std::string> ntfs_disk(const std::string& image, std::uint64_t bytes, const std::string& label);

// A loop device over a new image file of `bytes` with a GPT partition table whose partitions have
// the given sizes in MiB, each holding an ext4 filesystem labelled `label_prefix` and its number
// ("part1", "part2"): a disk whose volumes share one drive.
struct PartitionedDisk {
    LoopDevice device;
    std::vector<std::string> partitions;  // the partitions' nodes, in order
};
std::expected<PartitionedDisk, std::string> partitioned_ext4_disk(const std::string& image, std::uint64_t bytes,
                                                                  const std::vector<std::uint64_t>& sizes_mib,
                                                                  const std::string& label_prefix);
// A loop device over the existing disk image `image`, writable, with the nodes of its first
// `count` partitions.
std::expected<PartitionedDisk, std::string> attach_partitioned(const std::string& image, int count);

// A filesystem mounted for the length of a test; with a type, one that no device holds
// ("tmpfs", "overlay") can be mounted too, `node` then naming its source.
class Mounted {
public:
    static std::expected<Mounted, std::string> mount(const std::string& node, const std::string& directory,
                                                     const std::vector<std::string>& options = {},
                                                     const std::string& type = {});
    Mounted(Mounted&& other) noexcept : directory_(std::move(other.directory_)) { other.directory_.clear(); }
    Mounted& operator=(Mounted&&) = delete;
    ~Mounted();
    const std::string& directory() const { return directory_; }

private:
    explicit Mounted(std::string directory) : directory_(std::move(directory)) {}
    std::string directory_;
};

// Whether something is mounted at exactly this path.
bool is_mount_point(const std::string& path);
// The options of the topmost mount at exactly this path ("ro,nosuid,nodev,relatime"); empty when
// nothing is mounted there.
std::string mount_options(const std::string& path);
// The filesystem's own options of that mount ("ro,commit=17"); empty when nothing is mounted there.
std::string super_options(const std::string& path);
// How a volume is mounted at exactly this path, as a user meets it: the filesystem type, the
// mount's and the filesystem's options, and the owner and modes of its top folder and of each
// entry in it (ordered by name). Two readings compare equal when it came back as it was.
struct MountState {
    std::string type;
    std::string options;
    std::string filesystem_options;
    std::vector<std::string> owners_and_modes;  // "NAME UID:GID MODE" (octal), "." first

    bool operator==(const MountState&) const = default;
};
std::ostream& operator<<(std::ostream& out, const MountState& state);
// Nothing mounted there is an empty type.
MountState mount_state(const std::string& path);
// Where the block device at `node` is mounted, in the mount table's order.
std::vector<std::string> mount_points_of(const std::string& node);
// The identifier of the mount at exactly this path, a new one after every mount where the kernel
// gives one that is never reused (so an unchanged one shows the filesystem was never taken down);
// empty when none.
std::string mount_id(const std::string& path);

// The disks of the live-source tests, made below `folder`: a 48 MiB source disk with two 16 MiB
// ext4 partitions ("part1", "part2") mounted at first/ and second/, and a 16 MiB ext4 disk
// ("other") mounted at other/.
struct LiveDisks {
    LoopDevice other;
    LoopDevice source;
    std::vector<std::string> partitions;  // the source's partition nodes, in order
    std::string first_dir, second_dir, other_dir;
    std::vector<Mounted> mounts;  // declared last, so unmounted before the devices go
};
std::expected<LiveDisks, std::string> live_disks(const std::string& folder);

// Takes down what test processes that were killed left in their TempDirs below `temp_root`: the
// mounts there, the loop devices over images there, then the folders. Only folders whose process
// has ended are touched; the first TempDir of each process runs it.
void take_down_abandoned(const std::string& temp_root);

// Whether the inventory's device with this id is a loop device this process attached. Test
// processes running side by side attach images of the same names, which the inventory's labels
// then share: a device found by its label must be checked with this.
bool attached_here(std::string_view device_id);

// The listed physical device, attached by this process, whose label contains `label`, or why there
// is none.
std::expected<oskavel_desktop::sources::ResolvedLiveSource, std::string> device_labelled(
    const oskavel_desktop::volumes::Host& host, std::string_view label);

// The listed physical device that holds the volume mounted at `directory`, or none.
std::optional<oskavel_desktop::sources::ResolvedLiveSource> device_at(const oskavel_desktop::volumes::Host& host,
                                                                      const std::string& directory);

}  // namespace oskavel_tests::loop_devices
