// Arbitrary bytes as the start of a device: whatever is found must be well-formed, since it goes
// into property lists and on to the interface.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/text.hpp"
#include "platform/linux_host/superblocks.hpp"

namespace superblocks = oskavel_desktop::linux_host::superblocks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Short inputs reach the superblocks at 1 KiB and 64 KiB when placed there.
    // As an NTFS $Volume record, too, whose name is read from further into the device.
    if (const auto name = superblocks::ntfs_volume_name({data, size});
        name && (name->empty() || !oskavel_core::base::text::is_valid_utf8(*name)))
        std::abort();
    if (const auto record = superblocks::ntfs_volume_record({data, size}); record && (record->size < 512 || record->size > 4096))
        std::abort();
    for (std::size_t at : {std::size_t{0}, std::size_t{1024}, std::size_t{65536}}) {
        std::vector<std::uint8_t> head(at, 0);
        head.insert(head.end(), data, data + size);
        const auto facts = superblocks::identify(head);
        if (facts.uuid && facts.uuid->size() != 36) std::abort();
        if (facts.label && (facts.label->empty() || !oskavel_core::base::text::is_valid_utf8(*facts.label))) std::abort();
    }
    return 0;
}
