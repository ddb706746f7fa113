// Disk images of each partition-table kind for the filesystem journeys, laid out as partitioning
// tools and operating systems lay them out, with what an analysis must report about each partition.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// A folder that nothing an undelete does may change, made under `parent` with a file in it (which
// a crafted name may aim at); removed with all it holds.
class MarkedFolder {
public:
    explicit MarkedFolder(const std::string& parent) {
        std::string name = parent + "/oskavel-marked-XXXXXX";
        if (::mkdtemp(name.data()) != nullptr) path_ = name;
        std::ofstream(path_ + "/pwned.txt") << "must stay as it is";
    }
    MarkedFolder(const MarkedFolder&) = delete;
    MarkedFolder& operator=(const MarkedFolder&) = delete;
    ~MarkedFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What lies below each of `roots`: every entry's path with its kind and, for a file, its bytes;
// the output folders an undelete makes ("Oskavel Recovery …") are left out.
inline std::map<std::string, std::string> snapshot(const std::vector<std::string>& roots) {
    std::map<std::string, std::string> seen;
    for (const auto& root : roots) {
        std::error_code error;
        for (auto entry = std::filesystem::recursive_directory_iterator(root, error);
             !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
            if (entry->path().filename().string().starts_with("Oskavel Recovery ")) {
                entry.disable_recursion_pending();
                continue;
            }
            const auto kind = entry->symlink_status().type();
            std::string what = kind == std::filesystem::file_type::directory ? "folder"
                               : kind == std::filesystem::file_type::regular ? "file: "
                                                                               : "other";
            if (kind == std::filesystem::file_type::regular) {
                std::ifstream in(entry->path(), std::ios::binary);
                what.append(std::istreambuf_iterator<char>(in), {});
            }
            seen[entry->path().string()] = std::move(what);
        }
        if (error) seen[root] = "unreadable: " + error.message();
    }
    return seen;
}

// Rewrites, in every MFT record of the NTFS in `path`, a $FILE_NAME named `from` to `to` (as many
// ASCII characters): the records of deleted files are where an undelete finds their names. The
// record's update-sequence fixups are undone for the edit and made again.
inline loops::Result rename_in_records(const std::string& path, const std::vector<std::pair<std::string, std::string>>& renames) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto u16 = [](const std::string& r, std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(r[at]) | static_cast<unsigned char>(r[at + 1]) << 8);
    };
    auto u32 = [&](const std::string& r, std::size_t at) { return u16(r, at) | u16(r, at + 2) << 16; };
    std::vector<int> found(renames.size(), 0);
    for (std::size_t at = 0; at + 1024 <= bytes.size(); at += 1024) {
        if (bytes.compare(at, 4, "FILE") != 0) continue;
        std::string record = bytes.substr(at, 1024);
        const std::size_t usa = u16(record, 4), sectors = u16(record, 6);
        for (std::size_t i = 1; i < sectors; ++i) record.replace(i * 512 - 2, 2, record, usa + 2 * i, 2);
        bool changed = false;
        for (std::size_t attribute = u16(record, 0x14); attribute + 16 <= 1024;) {
            const std::size_t type = u32(record, attribute), length = u32(record, attribute + 4);
            if (type == 0xffffffff || length == 0) break;
            if (type == 0x30 && record[attribute + 8] == 0) {
                const std::size_t value = attribute + u16(record, attribute + 0x14);
                const std::size_t characters = static_cast<unsigned char>(record[value + 0x40]);
                for (std::size_t r = 0; r < renames.size(); ++r) {
                    const auto& [from, to] = renames[r];
                    if (from.size() != characters || to.size() != characters) continue;
                    bool same = true;
                    for (std::size_t c = 0; c < characters; ++c)
                        same = same && record[value + 0x42 + 2 * c] == from[c] && record[value + 0x43 + 2 * c] == 0;
                    if (!same) continue;
                    for (std::size_t c = 0; c < characters; ++c) record[value + 0x42 + 2 * c] = to[c];
                    changed = true;
                    ++found[r];
                }
            }
            attribute += length;
        }
        if (!changed) continue;
        for (std::size_t i = 1; i < sectors; ++i) {
            record.replace(usa + 2 * i, 2, record, i * 512 - 2, 2);
            record.replace(i * 512 - 2, 2, record, usa, 2);
        }
        bytes.replace(at, 1024, record);
    }
    for (std::size_t r = 0; r < renames.size(); ++r)
        if (found[r] == 0) return std::unexpected("no record of " + path + " is named " + renames[r].first);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) return std::unexpected("cannot write " + path);
    return {};
}

// The names a crafted disk holds in place of the ones its files were written under.
struct CraftedDisk {
    Disk disk;
    std::string climbing;  // "../" many times, then the path from the root to `climb_to`
};

// A 16 MiB MBR disk whose partition 1 holds NTFS "DATA" with deleted files: plain ones (in
// disk.ntfs_deleted) and four whose names were then rewritten on the disk to names no system
// would give a file: one that climbs out of any folder to the file `climb_to`, "in/side.txt" with a
// "/" inside, "escape.txt" in a deleted directory named "..", and "/abs.txt".
inline std::expected<CraftedDisk, std::string> crafted_names_disk(const std::string& image, const std::string& climb_to) {
    constexpr std::uint64_t start = 2048, sectors = 30720;
    CraftedDisk crafted{Disk{"MBR", {{start, 1, "primary", "NTFS", "DATA", true}}, start,
                             {{"plain.txt", "plain deleted contents"},
                              {"big.bin", std::string(40000, 'b') + "end"},
                              {"kept/inner.dat", "inside a folder that stays"}}},
                        {}};
    for (int i = 0; i < 24; ++i) crafted.climbing += "../";
    crafted.climbing += climb_to.substr(1);
    if (crafted.climbing.size() > 255) return std::unexpected("the climbing name is too long for NTFS");
    const std::string climbing_stand_in(crafted.climbing.size(), 'C');
    const std::string part = image + ".ntfs";
    auto laid = detail::lay_out(
        image, start + sectors, "label: dos\nstart=2048, type=7\n",
        {{start, [&](const std::string& path) -> loops::Result {
              if (auto made = loops::make_image(path, sectors * 512); !made) return made;
              if (auto made = loops::run_tool("/usr/sbin/mkntfs", {"-F", "-Q", "-q", "-p", std::to_string(start), "-H",
                                                                   "255", "-S", "63", "-L", "DATA", path});
                  !made)
                  return std::unexpected(made.error());
              const std::string at = path + ".mnt";
              std::filesystem::create_directory(at);
              auto mount = [&] { return loops::run_tool("/usr/bin/ntfs-3g", {path, at}); };
              auto unmount = [&] { return loops::run_tool("/usr/bin/umount", {at}); };
              auto put = [&](const std::string& name, const std::string& bytes) {
                  std::ofstream(at + "/" + name, std::ios::binary) << bytes;
              };
              std::string failed;
              if (auto mounted = mount(); !mounted) return std::unexpected(mounted.error());
              std::filesystem::create_directory(at + "/kept");
              std::filesystem::create_directory(at + "/DD");
              for (const auto& file : crafted.disk.ntfs_deleted) put(file.path, file.bytes);
              put(climbing_stand_in, "climbs out");
              put("inXside.txt", "slash inside");
              put("DD/escape.txt", "beside the folder");
              put("Yabs.txt", "from the root");
              if (auto done = unmount(); !done) failed = done.error();
              // Deleted in a second mount, as a person deletes files written earlier.
              if (auto mounted = mount(); failed.empty() && mounted) {
                  for (const auto& file : crafted.disk.ntfs_deleted) std::filesystem::remove(at + "/" + file.path);
                  for (const auto& name : {climbing_stand_in, std::string("inXside.txt"), std::string("Yabs.txt")})
                      std::filesystem::remove(at + "/" + name);
                  std::filesystem::remove_all(at + "/DD");
                  if (auto done = unmount(); !done) failed = done.error();
              } else if (failed.empty()) {
                  failed = mounted.error();
              }
              if (!failed.empty()) ::umount2(at.c_str(), MNT_DETACH);
              std::filesystem::remove(at);
              if (!failed.empty()) return std::unexpected(failed);
              return rename_in_records(path, {{climbing_stand_in, crafted.climbing},
                                              {"inXside.txt", "in/side.txt"},
                                              {"DD", ".."},
                                              {"Yabs.txt", "/abs.txt"}});
          }}});
    if (!laid) return std::unexpected(laid.error());
    return crafted;
}

}  // namespace oskavel_tests::filesystem_disks
