// Arbitrary bytes as /proc/self/mountinfo: each mount read back comes from one line of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux_host/mount_table.hpp"

namespace mount_table = oskavel_desktop::linux_host::mount_table;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto mounts = mount_table::parse_mountinfo(text);
    // One more than the newlines, so a last line without one is counted. "a\nb" gives 2, and so
    // does "a\n", which is harmless in an upper bound.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (mounts.size() > lines) std::abort();
    // Fields in mountinfo are separated by spaces, so a space here would mean neighbouring fields
    // were joined.
    for (const auto& mount : mounts)
        if (mount.options.find(' ') != std::string::npos || mount.fstype.empty()) std::abort();
    return 0;
}
