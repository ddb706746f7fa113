// Arbitrary bytes as /proc/self/cgroup, whose group names a user with groups of its own chooses:
// each membership read back comes from one line of it, and the mount found for it shows its group.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/paths.hpp"
#include "platform/linux_host/cgroups.hpp"

namespace cgroups = oskavel_desktop::linux_host::cgroups;
namespace mount_table = oskavel_desktop::linux_host::mount_table;
namespace paths = oskavel_core::base::paths;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto mounts = mount_table::parse_mountinfo(
        "31 30 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
        "36 1 0:27 /user.slice /srv/part rw - cgroup2 cgroup2 rw\n"
        "33 30 0:29 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
        "34 30 0:30 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,xattr,name=systemd\n"
        "35 1 0:31 /docker/abc /srv/freezer rw - cgroup cgroup rw,freezer\n");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto memberships = cgroups::parse_memberships(text);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (memberships.size() > lines) std::abort();
    for (const auto& membership : memberships) {
        if (membership.hierarchy.empty() || !membership.path.starts_with('/')) std::abort();
        if (membership.path.find('\n') != std::string::npos) std::abort();
        const auto* mount = cgroups::mount_of(mounts, membership);
        if (mount != nullptr && !paths::starts_with(membership.path, mount->root)) std::abort();
    }
    return 0;
}
