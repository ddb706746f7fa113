// Arbitrary bytes through the pull reader and the tree parser side by side: both take the same
// texts, build the same trees at the same positions, and the pull reader's refusals are placed
// inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json.hpp"
#include "base/json_pull.hpp"
#include "fuzz_checks.hpp"
#include "json_bound.hpp"

namespace json = oskavel_core::base::json;

using fuzz_checks::require;

namespace {

bool same(const json::Value& a, const json::Value& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.unsigned_integer != b.unsigned_integer ||
        a.negative_integer != b.negative_integer || a.text != b.text || a.begin != b.begin || a.end != b.end ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
        return false;
    }
    if (a.kind == json::Kind::Float && std::memcmp(&a.floating, &b.floating, sizeof a.floating) != 0) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) return false;
    }
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        const json::Member& x = a.members[i];
        const json::Member& y = b.members[i];
        if (x.key != y.key || x.key_end != y.key_end || x.before_colon != y.before_colon || !same(x.value, y.value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_checks::text_of(data, size);
    auto tree = json::parse(text);
    json::PullReader reader(text);
    auto pulled = reader.value();
    json::Result<void> end = pulled ? reader.finish() : json::Result<void>(json::fail(pulled.error()));
    require(tree.has_value() == (pulled.has_value() && end.has_value()));
    // Bounded, the pull reader keeps and refuses what the tree parser does, at the same place.
    for (std::size_t i = 0; i < json_bound::bound_count; ++i) {
        const json::ParseOptions bounded{.max_kept_bytes = json_bound::bounds_for(tree, i)};
        auto by_tree = json::parse(text, bounded);
        json::PullReader bounded_reader(text, bounded);
        auto by_pull = bounded_reader.value();
        if (by_pull && !bounded_reader.finish()) continue;  // a fault after the value: told apart above
        require(by_tree.has_value() == by_pull.has_value());
        if (!by_tree && by_tree.error().problem == json::Problem::TooLarge) require(by_pull.error() == by_tree.error());
    }
    if (tree) {
        require(same(*tree, *pulled));
        return 0;
    }
    const json::ReadError& error = pulled ? end.error() : pulled.error();
    require(!error.description.empty());
    require(error.position.offset <= text.size());
    return 0;
}
