// The bound on what a parsed tree keeps (json::ParseOptions::max_kept_bytes), checked from outside:
// what a tree holds, counted the way the readers count it, and what a bounded read must give.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_checks.hpp"

namespace json_bound {

namespace json = oskavel_core::base::json;

// A string by its decoded bytes, a key likewise; a number's text only when written with a fraction
// or an exponent ("-0" is kept as a float but read as an integer).
inline std::size_t kept_by(const json::Value& value, bool member = false, std::size_t key_bytes = 0) {
    std::size_t text = 0;
    if (value.kind == json::Kind::String) text = value.text.size();
    if (value.kind == json::Kind::Float && value.text != "-0") text = value.text.size();
    std::size_t kept = json::kept_bytes(member, key_bytes + text);
    for (const json::Value& item : value.items) kept += kept_by(item);
    for (const json::Member& m : value.members) kept += kept_by(m.value, true, m.key.size());
    return kept;
}

// The bounds worth trying for a text: at and just under what its tree keeps, and a small one.
inline std::size_t bounds_for(const json::Result<json::Value>& whole, std::size_t which) {
    const std::size_t kept = whole ? kept_by(*whole) : 64 * json::kept_bytes(false, 0);
    switch (which) {
        case 0: return kept;
        case 1: return kept - 1;
        default: return 3 * json::kept_bytes(false, 0);
    }
}
inline constexpr std::size_t bound_count = 3;

// A bounded read of a text whose unbounded read gave `whole`: accepted exactly when the whole tree
// fits, and otherwise refused for its size no later than the unbounded read refused it, or for the
// same fault.
inline void require_bounded(const json::Result<json::Value>& whole, const json::Result<json::Value>& bounded,
                            std::size_t bound) {
    using fuzz_checks::require;
    if (whole && kept_by(*whole) <= bound) {
        require(bounded.has_value());
        return;
    }
    require(!bounded.has_value());
    const json::ReadError& error = bounded.error();
    if (error.problem != json::Problem::TooLarge) {
        require(!whole && error == whole.error());
        return;
    }
    require(error.description == "too large to keep");
    if (!whole) require(error.position.offset <= whole.error().position.offset);
}

}  // namespace json_bound
