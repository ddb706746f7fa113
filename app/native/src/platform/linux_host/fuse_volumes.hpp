// NTFS volumes mounted through ntfs-3g, a FUSE driver: what it takes to take one offline and give
// it back as it was. The kernel keeps none of the driver's own options (owner, masks, names): they
// live only in the driver's command line. Root reads them from there only where the driver is
// root's own: the system's ntfs-3g, run by root, holding the very device of the mount. A driver a
// user started (ntfs-3g is set-user-id root, and FUSE lets users mount) could otherwise choose
// what root mounts and how; such a volume, and one whose options are not all plainly harmless,
// is refused and left mounted.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "domain/volumes/tools.hpp"
#include "platform/linux_host/mount_table.hpp"

namespace oskavel_desktop::linux_host::fuse_volumes {

// The filesystem type the mount listing names such a volume with, and its remount record keeps:
// mounting it again runs the system's ntfs-3g, never a program the device or anyone else names.
inline constexpr std::string_view ntfs3g_type = volumes::tools::ntfs3g_type;

struct Settings {
    std::string program = "/usr/bin/ntfs-3g";
    std::string proc = "/proc";
};

// Whether root may run `path` as the driver: a regular file owned by root that neither its
// group nor others can write, in folders owned by root that neither can write, no link on the
// way. Why not, otherwise.
std::optional<std::string> untrusted_program(const std::string& path);

// What /proc shows of a driver process.
struct Daemon {
    pid_t pid = 0;
    std::array<uid_t, 4> uids{};  // real, effective, saved, filesystem
    bool runs_program = false;    // its executable is the program's very file
    std::vector<std::string> argv;
};

// The driver's own options from its command line (`ntfs-3g [-o OPTIONS] DEVICE MOUNTPOINT`, in
// any order, "-o" repeatable), read-only and the restrictions left to the mount table; or why the
// volume cannot be given back from them.
std::expected<std::vector<std::string>, std::string> driver_options(const Daemon& daemon);

// The driver serving `mount`: its process and own options.
struct Served {
    pid_t pid = 0;
    std::vector<std::string> options;
};

// Finds the process that holds the mount's block device open and runs the program, and judges
// it (driver_options); why not, when there is none or more than one. Needs root to see other
// users' processes; without, no driver is found.
std::expected<Served, std::string> served_by_ntfs3g(const mount_table::Mount& mount, const Settings& settings = {});

// A hold on a driver process, taken before its volume is unmounted: the unmount ends it, and
// only once it has ended has it let go of the device. Empty when the process is gone or is no
// longer that driver.
oskavel_core::base::files::UniqueFd hold_driver(const mount_table::Mount& mount, const Served& served,
                                                const Settings& settings = {});
// Waits for the held driver to end; whether it did within `limit`.
bool wait_for_driver_end(const oskavel_core::base::files::UniqueFd& held, std::chrono::milliseconds limit);

}  // namespace oskavel_desktop::linux_host::fuse_volumes
