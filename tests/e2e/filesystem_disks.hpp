// Disk images of each partition-table kind for the filesystem journeys, laid out as partitioning
// tools and operating systems lay them out, with what an analysis must report about each partition.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loop_devices.hpp"

namespace oskavel_tests::filesystem_disks {

namespace loops = oskavel_tests::loop_devices;

// A partition of the table as the analysis report must show it.
struct Partition {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> index;
    std::string status;      // the report's words
    std::string filesystem;
    std::optional<std::string> label;
    bool undelete = false;
};

struct Disk {
    std::string table;                   // the report's word for the partition table
    std::vector<Partition> partitions;   // in the table's order
    std::uint64_t ntfs_start = 0;        // the NTFS with deleted files, where the disk has one
    std::vector<loops::DeletedFile> ntfs_deleted;
};

// The table's number of the NTFS partition with deleted files.
inline std::uint64_t ntfs_index(const Disk& disk) {
    for (const auto& partition : disk.partitions)
        if (partition.start == disk.ntfs_start && partition.index) return *partition.index;
    return 0;
}

namespace detail {

// A filesystem made in a file of its own, to be copied into the image at its start sector.
struct Placed {
    std::uint64_t start = 0;
    std::function<loops::Result(const std::string& part)> make;
};

// An image of `sectors` sectors, partitioned by the sfdisk `script`, with each filesystem in place.
inline loops::Result lay_out(const std::string& image, std::uint64_t sectors, const std::string& script,
                             const std::vector<Placed>& filesystems) {
    if (auto made = loops::make_image(image, sectors * 512); !made) return made;
    if (auto table = loops::run_sfdisk(image, script); !table) return table;
    const std::string part = image + ".part";
    for (const auto& filesystem : filesystems) {
        auto placed = filesystem.make(part);
        if (placed) placed = loops::copy_into(image, part, filesystem.start * 512);
        std::remove(part.c_str());
        if (!placed) return placed;
    }
    return {};
}

inline loops::Result fat16(const std::string& path) {
    return loops::make_fat16(path, 16384, {{"KEPT.TXT", "kept on the FAT partition"}}, {});
}

inline loops::Result ext4(const std::string& path, std::uint64_t sectors, const std::string& label) {
    if (auto made = loops::make_image(path, sectors * 512); !made) return made;
    return loops::make_ext4(path, label);
}

// The NTFS "DATA" with the deleted files of make_ntfs_with_deleted_files, kept in `disk`.
inline Placed ntfs(Disk& disk, std::uint64_t start, std::uint64_t sectors) {
    return {start, [&disk, start, sectors](const std::string& path) -> loops::Result {
                auto deleted = loops::make_ntfs_with_deleted_files(path, sectors, start);
                if (!deleted) return std::unexpected(deleted.error());
                disk.ntfs_start = start;
                disk.ntfs_deleted = std::move(*deleted);
                return {};
            }};
}

}  // namespace detail

// loop_devices' 32 MiB MBR disk: FAT16 "FATPART" as partition 1, NTFS "DATA" with deleted files as 2.
inline std::expected<Disk, std::string> mbr_disk(const std::string& image) {
    auto made = loops::make_fat_ntfs_disk(image, false);
    if (!made) return std::unexpected(made.error());
    return Disk{"MBR",
                {{made->fat_start, 1, "primary", "FAT16", "FATPART", false},
                 {made->ntfs_start, 2, "primary", "NTFS", "DATA", true}},
                made->ntfs_start,
                made->ntfs_deleted};
}

// 50 MiB with a GPT whose entries carry names, as Windows and Linux installers name them: an EFI
// system partition holding FAT16 "FATPART", NTFS "DATA" with deleted files in the "Basic data
// partition", and ext4 "linuxdata" in "home".
inline std::expected<Disk, std::string> gpt_disk(const std::string& image) {
    Disk disk{"GPT",
              {{2048, 1, "primary", "FAT16", "FATPART", false},
               {18432, 2, "primary", "NTFS", "DATA", true},
               {67584, 3, "primary", "ext4", "linuxdata", false}}};
    auto laid = detail::lay_out(
        image, 102400,
        "label: gpt\n"
        "start=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system partition\"\n"
        "start=18432, size=49152, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic data partition\"\n"
        "start=67584, size=32768, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=home\n",
        {{2048, detail::fat16},
         detail::ntfs(disk, 18432, 49152),
         {67584, [](const std::string& part) { return detail::ext4(part, 32768, "linuxdata"); }}});
    if (!laid) return std::unexpected(laid.error());
    return disk;
}

// 36 MiB with an MBR: FAT16 "FATPART" as partition 1, and an extended partition 2 holding NTFS
// "DATA" with deleted files as logical partition 5 and ext4 "logical6" as logical partition 6.
inline std::expected<Disk, std::string> mbr_logical_disk(const std::string& image) {
    Disk disk{"MBR",
              {{2048, 1, "primary", "FAT16", "FATPART", false},
               {18432, 2, "extended", "Unknown filesystem", std::nullopt, false},
               {20480, 5, "logical", "NTFS", "DATA", true},
               {55296, 6, "logical", "ext4", "logical6", false}}};
    auto laid = detail::lay_out(image, 73728,
                                "label: dos\nstart=2048, size=16384, type=6\nstart=18432, type=5\n"
                                "start=20480, size=32768, type=7\nstart=55296, size=16384, type=83\n",
                                {{2048, detail::fat16},
                                 detail::ntfs(disk, 20480, 32768),
                                 {55296, [](const std::string& part) { return detail::ext4(part, 16384, "logical6"); }}});
    if (!laid) return std::unexpected(laid.error());
    return disk;
}

// A 40 MiB card formatted whole as cameras format it: FAT32 "CAMERA" from its first sector, no table.
inline std::expected<Disk, std::string> card(const std::string& image) {
    Disk disk{"Unpartitioned", {{0, std::nullopt, "primary", "FAT32", "CAMERA", false}}};
    if (auto made = loops::make_image(image, 81920 * 512); !made) return std::unexpected(made.error());
    auto formatted = loops::run_tool("/usr/sbin/mkfs.fat", {"-F", "32", "-s", "1", "-n", "CAMERA", image});
    if (!formatted) return std::unexpected(formatted.error());
    return disk;
}

}  // namespace oskavel_tests::filesystem_disks
