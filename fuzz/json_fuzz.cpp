// Arbitrary bytes through the strict reader: failures must be explained and placed inside the text,
// accepted trees must carry consistent positions, survive the record readers, and come back
// unchanged after being written out and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fuzz_checks.hpp"
#include "json_bound.hpp"

namespace json = oskavel_core::base::json;

using fuzz_checks::require;

namespace {

// The match is exact against a closed list, so a reworded or new parser message fails the check
// until it is added here. The size refusal "too large to keep" is not listed: only the unbounded
// parse is tested against this list.
bool known_description(std::string_view d) {
    static constexpr std::string_view kSyntax[] = {
        "EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
        "EOF while parsing a value", "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
        "expected ident", "expected value", "invalid escape", "invalid number", "number out of range",
        "invalid unicode code point", "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string", "lone leading surrogate in hex escape", "trailing comma", "trailing characters",
        "unexpected end of hex escape", "recursion limit exceeded",
    };
    for (std::string_view known : kSyntax) {
        if (d == known) return true;
    }
    return false;
}

json::Position naive_position(std::string_view text, std::size_t offset) {
    json::Position p{offset, 1, 0};
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') ++p.line, p.column = 0;
        else ++p.column;
    }
    return p;
}

// Walks the tree beside the text it was parsed from. A value spans the half-open range from begin
// to end, so its last byte is at end minus one.
void check_positions(std::string_view text, const json::Value& v) {
    // Comes first because the lookups of the first and last byte below index the text with these
    // offsets.
    require(v.begin.offset < v.end.offset && v.end.offset <= text.size());
    require(v.begin == naive_position(text, v.begin.offset));
    require(v.end == naive_position(text, v.end.offset));
    const char first = text[v.begin.offset];
    const char last = text[v.end.offset - 1];
    switch (v.kind) {
        case json::Kind::Array: require(first == '[' && last == ']'); break;
        case json::Kind::Object: require(first == '{' && last == '}'); break;
        case json::Kind::String: require(first == '"' && last == '"'); break;
        case json::Kind::Float:
            // The number's source spelling must be kept byte for byte, since write() puts this
            // text back out raw.
            require(v.text == text.substr(v.begin.offset, v.end.offset - v.begin.offset));
            break;
        default: break;
    }
    for (const json::Value& item : v.items) check_positions(text, item);
    for (const json::Member& m : v.members) {
        // key_end lies just past the closing quote, while before_colon is the offset of the colon
        // itself. In {"a" : 1} they are 4 and 5, and the value begins at 7.
        require(text[m.key_end.offset - 1] == '"' && text[m.before_colon.offset] == ':');
        require(m.key_end.offset <= m.before_colon.offset && m.before_colon.offset < m.value.begin.offset);
        require(m.key_end == naive_position(text, m.key_end.offset));
        require(m.before_colon == naive_position(text, m.before_colon.offset));
        check_positions(text, m.value);
    }
}

// Recurses in stored order, so a key that is stored twice is written twice and the member lists
// still line up when same() compares them.
void write(json::Writer& w, const json::Value& v) {
    switch (v.kind) {
        case json::Kind::Null: w.null(); break;
        case json::Kind::Boolean: w.boolean(v.boolean); break;
        case json::Kind::Unsigned: w.unsigned_integer(v.unsigned_integer); break;
        case json::Kind::Negative: w.integer(v.negative_integer); break;
        // Writing the kept text rather than the parsed double avoids any reformatting that could
        // change the digits on the second read.
        case json::Kind::Float: w.raw(v.text); break;
        case json::Kind::String: w.string(v.text); break;
        case json::Kind::Array:
            w.begin_array();
            for (const json::Value& item : v.items) write(w, item);
            w.end_array();
            break;
        case json::Kind::Object:
            w.begin_object();
            for (const json::Member& m : v.members) {
                w.key(m.key);
                write(w, m.value);
            }
            w.end_object();
            break;
    }
}

// Positions are left out on purpose: the rewritten text may space or escape things differently, so
// offsets can move while the content stays equal.
bool same(const json::Value& a, const json::Value& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.unsigned_integer != b.unsigned_integer ||
        a.negative_integer != b.negative_integer || a.text != b.text || a.items.size() != b.items.size() ||
        a.members.size() != b.members.size()) {
        return false;
    }
    // Comparing bytes tells 0.0 from -0.0, which == would treat as equal.
    if (a.kind == json::Kind::Float && std::memcmp(&a.floating, &b.floating, sizeof a.floating) != 0) return false;
    // The sizes were found equal above, so one index is valid in both lists.
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) return false;
    }
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].key != b.members[i].key || !same(a.members[i].value, b.members[i].value)) return false;
    }
    return true;
}

enum class Phase { Queued, Done };
constexpr json::Spelling<Phase> kPhases[] = {{"queued", Phase::Queued}, {"done", Phase::Done}};

// Runs the tree through four mixes of duplicate, unknown-key and trailing-value rules. Values that
// are read are not checked; only a refusal is, and its position must fit the text that root was
// parsed from.
void read_records(std::string_view text, const json::Value& root) {
    const json::Record records[] = {
        {.name = "struct A"},
        {.name = "struct B", .unknown_keys = json::UnknownKeys::Refuse},
        {.name = "struct C", .duplicates = json::Duplicates::KeepLast},
        {.name = "struct D", .duplicates = json::Duplicates::KeepLast, .unknown_keys = json::UnknownKeys::Refuse,
         .optional_trailing_values = true},
    };
    for (const json::Record& record : records) {
        // Declared inside the loop so that nothing read under one record's rules carries over to
        // the next. The types differ in width and sign: 300, for example, does not fit level.
        std::string id;
        std::uint64_t size = 0;
        std::optional<std::uint8_t> level;
        std::optional<std::int64_t> delta;
        std::optional<bool> flag;
        std::optional<std::vector<std::string>> tags;
        std::optional<Phase> phase;
        auto done = json::read_record(root, record,
                                      {
                                          json::field("id", id),
                                          json::field("size", size),
                                          json::field("level", level),
                                          json::field("delta", delta),
                                          json::field("flag", flag),
                                          json::field("tags", tags),
                                          json::field("phase", phase, kPhases),
                                      });
        if (!done) {
            require(!done.error().description.empty());
            require(done.error().position == naive_position(text, done.error().position.offset));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_checks::text_of(data, size);
    auto value = json::parse(text);
    // For an accepted text the bounds are the exact kept size, which must pass, one less, which
    // must be refused as too large, and a small fixed one.
    for (std::size_t i = 0; i < json_bound::bound_count; ++i) {
        const std::size_t bound = json_bound::bounds_for(value, i);
        json_bound::require_bounded(value, json::parse(text, {.max_kept_bytes = bound}), bound);
    }
    if (!value) {
        const json::ReadError& error = value.error();
        require(known_description(error.description));
        require(error.position == naive_position(text, error.position.offset));
        // Beyond what the library refuses, only the byte order mark, the depth limit and bytes
        // after a NUL are ours to refuse.
        if (nlohmann::json::accept(text.begin(), text.end())) {
            // These answer to the three exceptions in turn; any other description would mean the
            // two parsers disagree about the grammar.
            require(error.description == "expected value" || error.description == "recursion limit exceeded" ||
                    error.description == "trailing characters");
        }
        return 0;
    }
    // The converse check: nothing the library refuses may be accepted here.
    require(nlohmann::json::accept(text.begin(), text.end()));
    check_positions(text, *value);
    read_records(text, *value);

    json::Writer first;
    write(first, *value);
    // The second read takes the written text, not the input, so what is tested is that writing
    // loses nothing.
    auto again = json::parse(first.str());
    require(again.has_value() && same(*value, *again));
    json::Writer second;
    write(second, *again);
    // Compared with the first output because the input's own spacing need not survive; after one
    // pass, writing must be stable.
    require(second.str() == first.str());
    return 0;
}
