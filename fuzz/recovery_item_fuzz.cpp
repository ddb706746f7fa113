// Manifest lines come from another process: whatever bytes arrive, the reader either refuses them
// with a placed reason or returns a found file that writes back to a line reading as the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "found_files/models.hpp"
#include "fuzz_checks.hpp"

namespace models = oskavel_core::found_files::models;
namespace json = oskavel_core::base::json;

using fuzz_checks::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_checks::text_of(data, size);
    auto item = models::read_recovery_item(text);
    if (!item) {
        require(!item.error().description.empty());
        require(item.error().position.offset <= text.size());
        return 0;
    }
    fuzz_checks::require_round_trip(*item, models::read_recovery_item,
                                    [](const models::RecoveryItem& i) { return models::to_json(i); });

    if (auto value = json::parse(text); value) {
        for (const json::Member& member : value->members) {
            if (member.key == "confidence") (void)models::read_optional_confidence(member.value);
        }
    }
    return 0;
}
