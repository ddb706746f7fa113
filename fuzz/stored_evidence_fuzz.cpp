// A catalog file can be tampered with: whatever its evidence column holds, the in-place reader
// takes only what the full parser takes, and reads it to the same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "domain/catalog/store.hpp"
#include "fuzz_checks.hpp"

namespace json = oskavel_core::base::json;
namespace store = oskavel_desktop::catalog::store;

using fuzz_checks::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_checks::text_of(data, size);
    auto plain = store::plain_evidence_lines(text);
    if (!plain) return 0;
    auto parsed = json::parse(text);
    require(parsed.has_value());
    auto lines = json::as_strings(*parsed);
    require(lines.has_value() && *lines == *plain);
    return 0;
}
