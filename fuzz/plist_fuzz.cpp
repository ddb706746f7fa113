// Arbitrary bytes through the property-list converter: it either refuses with a text in the
// tool's frame, or gives JSON that our strict reader accepts at the same nesting limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "domain/volumes/plist.hpp"

namespace json = oskavel_core::base::json;
namespace plist = oskavel_desktop::volumes::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto converted = plist::xml_to_json(bytes);
    if (!converted) {
        if (!converted.error().starts_with("<stdin>: ")) std::abort();
        return 0;
    }
    auto parsed = json::parse(*converted, json::ParseOptions{.max_depth = plist::max_depth});
    if (!parsed) std::abort();
    return 0;
}
