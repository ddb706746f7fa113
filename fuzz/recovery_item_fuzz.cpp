// Manifest lines come from another process: whatever bytes arrive, the reader either refuses them
// with a placed reason or returns a found file that writes back to a line reading as the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mvp/models.hpp"

namespace models = oskavel_core::mvp::models;
namespace json = oskavel_core::base::json;

namespace {
void require(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto item = models::read_recovery_item(text);
    if (!item) {
        require(!item.error().description.empty());
        require(item.error().position.offset <= text.size());
        return 0;
    }
    const std::string written = models::to_json(*item);
    auto again = models::read_recovery_item(written);
    require(again.has_value() && *again == *item);
    require(models::to_json(*again) == written);

    if (auto value = json::parse(text); value) {
        for (const json::Member& member : value->members) {
            if (member.key == "confidence") (void)models::read_optional_confidence(member.value);
        }
    }
    return 0;
}
