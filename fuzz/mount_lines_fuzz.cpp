// Arbitrary bytes as the mount tool's output: every record read back must be a piece of one of
// the lines, in order, with a device that names a disk and flags and options a remount can repeat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "domain/volumes/macos_inventory.hpp"

namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output = oskavel_core::base::text::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(data), size));
    std::size_t position = 0;
    for (const macos_inventory::MountRecord& record : macos_inventory::parse_mount_records(output)) {
        if (!record.device.starts_with("/dev/disk")) std::abort();
        if (record.device.find('\n') != std::string::npos || record.mount_point.find('\n') != std::string::npos)
            std::abort();
        const std::string head = record.device + " on " + record.mount_point + " (";
        const std::size_t found = output.find(head, position);
        if (found == std::string::npos) std::abort();
        position = found + record.device.size();
        // Only the words a remount repeats, each once, in order.
        const auto& restrictions = record.flags.restrictions;
        for (std::size_t i = 0; i < restrictions.size(); ++i) {
            if (restrictions[i] != "noatime" && restrictions[i] != "nodev" && restrictions[i] != "noexec" &&
                restrictions[i] != "nosuid")
                std::abort();
            if (i > 0 && restrictions[i - 1] >= restrictions[i]) std::abort();
        }
        // A filesystem option is handed back to mount as one -o word: never a list or a blank.
        for (const auto& option : record.flags.filesystem_options)
            if (option.empty() || option.find_first_of(", \t") != std::string::npos) std::abort();
        if (record.flags.filesystem_type.find(',') != std::string::npos) std::abort();
    }
    return 0;
}
