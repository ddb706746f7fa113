// The mounts of this process's mount namespace, from /proc/self/mountinfo, with the kernel's
// octal escapes undone so that mount points are the real paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace oskavel_desktop::linux_host::mount_table {

struct Mount {
    std::uint64_t id = 0;     // the kernel's mount identifier, as statx's STATX_MNT_ID gives it
    std::uint32_t major = 0;  // st_dev of the mounted filesystem
    std::uint32_t minor = 0;
    std::string root;         // the directory of the filesystem that is mounted ("/" for all of it)
    std::string mount_point;
    std::string options;      // per-mount options ("rw,relatime")
    std::string fstype;       // "ext4", "fuseblk", "nfs4"
    std::string source;       // "/dev/loop0p1", "tmpfs", "server:/export"
    std::string super_options;

    bool read_only() const;
    bool fuse() const;  // FUSE filesystems run in user space, whatever device they name
    // Whether the per-mount options hold `option` ("nosuid").
    bool has_option(std::string_view option) const;
    // Whether the filesystem's own options hold `option` ("cpuset", "name=systemd").
    bool has_super_option(std::string_view option) const;
};

// Lines that do not have the mountinfo shape are skipped; mounts keep the kernel's order, in
// which a mount comes after the mounts it is stacked on.
std::vector<Mount> parse_mountinfo(std::string_view text);

oskavel_core::base::errors::IoResult<std::vector<Mount>> read_mountinfo(const std::string& path);

// Whether the descriptor `fd` reaches the root of exactly `mount` (its mount identifier and
// device): not a folder below it, nor another mount stacked on the same place since it was read.
bool is_root_of(int fd, const Mount& mount);

}  // namespace oskavel_desktop::linux_host::mount_table
