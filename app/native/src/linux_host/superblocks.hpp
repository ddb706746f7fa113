// What a device's first bytes say about the filesystem on it: its type, its UUID and its label,
// for the filesystems that keep a UUID of their own (ext2/3/4, XFS, Btrfs), the type and label of
// FAT, the type of exFAT and NTFS, and whether it is a LUKS container. FAT, exFAT and NTFS keep a
// short serial number instead of a UUID, so they have none here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace oskavel_desktop::linux_host::superblocks {

// Enough to reach the Btrfs superblock at 64 KiB.
inline constexpr std::size_t head_bytes = 65536 + 4096;

struct Facts {
    std::optional<std::string> type;   // as the kernel names the filesystem: "ext4", "vfat", "xfs"
    std::optional<std::string> uuid;   // 36 lowercase characters with dashes
    std::optional<std::string> label;
    std::optional<std::string> encryption;  // "LUKS" for a LUKS header
};

// Judges the first bytes of a device; `head` may be shorter than head_bytes for a small device.
Facts identify(std::span<const std::uint8_t> head);

// Reads the first bytes of a device node (read-only, no-follow) and judges them; nothing when the
// node cannot be opened or read, which for most users is every disk.
std::optional<Facts> read_facts(const std::string& node);

// The UUID of the filesystem mounted at `mount_point`, asked of the kernel, which needs no access
// to the device; for ext2/3/4 the same UUID the superblock holds.
std::optional<std::string> mounted_filesystem_uuid(const std::string& mount_point);

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

}  // namespace oskavel_desktop::linux_host::superblocks
