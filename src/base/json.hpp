// JSON for the stored records: a deterministic compact writer, and a strict reader whose failures
// read the way the stored formats define them ("missing field `id` at line 1 column 2").
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace oskavel_core::base::json {

struct Value;

// ---------------------------------------------------------------------------------------------
// Writing: compact, no whitespace, commas and colons placed automatically. The same calls always
// give the same bytes.

class Writer {
public:
    Writer() = default;                               // writes into a string of its own
    explicit Writer(std::string& out) : out_(&out) {}  // appends to `out`
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& unsigned_integer(std::uint64_t value);
    Writer& integer(std::int64_t value);
    Writer& boolean(bool value);
    Writer& null();
    // A value already serialized, such as a nested record written by another writer.
    Writer& raw(std::string_view json);
    // A value read by parse(), written back compactly: members in their order, repeated keys kept,
    // numbers as they were written.
    Writer& value(const Value& value);
    // null when absent
    Writer& optional_string(const std::optional<std::string>& text);
    Writer& optional_unsigned(const std::optional<std::uint64_t>& value);
    template <std::unsigned_integral T>  // narrower fields such as a percent
    Writer& optional_unsigned(const std::optional<T>& value) {
        return value ? unsigned_integer(*value) : null();
    }
    Writer& optional_boolean(const std::optional<bool>& value);

    const std::string& str() const { return *out_; }
    std::string take() { return std::move(*out_); }  // the text written, moved out

private:
    void separate();

    std::string own_;
    std::string* out_ = &own_;
    bool need_comma_ = false;
};

// ---------------------------------------------------------------------------------------------
// Reading

// A point in the text. Columns count bytes since the last line feed, so the point just after the
// first byte of a line is column 1 and the start of the text is line 1 column 0.
struct Position {
    std::size_t offset = 0;
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

// What kind of fault a ReadError is, for the texts a user reads (plain()).
enum class Problem {
    Syntax,
    TooDeep,
    TooLarge,
    MissingKey,
    UnknownKey,
    RepeatedKey,
    WrongType,
    OutOfRange,
    UnknownValue,
};

struct ReadError {
    std::string description;
    Position position;
    Problem problem = Problem::Syntax;
    std::string key;  // the key concerned, when one is known

    std::string to_string() const;  // "{description} at line {L} column {C}"
    // The same fault in plain words, for a user: "\"pass\" is out of range at line {L} column {C}".
    std::string plain() const;
    bool operator==(const ReadError&) const = default;
};

template <typename T>
using Result = std::expected<T, ReadError>;

inline std::unexpected<ReadError> fail(ReadError error) { return std::unexpected(std::move(error)); }

enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

struct Member;

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;  // Unsigned: 0 ..= 2^64-1
    std::int64_t negative_integer = 0;   // Negative: -2^63 ..= -1
    double floating = 0;                 // Float: fractions, exponents, -0, integers beyond 64 bits
    std::string text;                    // String: the decoded text; Float: the number as written
    std::vector<Value> items;            // Array
    std::vector<Member> members;         // Object: every member in order, repeated keys included
    Position begin;                      // just before the first byte
    Position end;                        // just after the last byte
};

struct Member {
    std::string key;
    Position key_end;       // just after the closing quote of the key
    Position before_colon;  // past the whitespace after the key: where a refused key is reported
    Value value;
};

struct ParseOptions {
    std::size_t max_depth = 127;  // nested arrays and objects, the outermost counting as one
    // What one tree may hold, counted by kept_bytes(): a tree costs far more than its text (each
    // "0," of a list is a whole Value), so a reader of outside input bounds it and is refused as
    // soon as the tree would grow past the bound.
    std::size_t max_kept_bytes = static_cast<std::size_t>(-1);
};

// What one value costs a tree: its own size, a member's key and position besides, and its text.
constexpr std::size_t kept_bytes(bool member, std::size_t text_bytes) {
    return (member ? sizeof(Member) : sizeof(Value)) + text_bytes;
}

// Exactly one value, with optional space, tab, LF or CR around it. No byte order mark.
Result<Value> parse(std::string_view text, ParseOptions options = {});

// ---------------------------------------------------------------------------------------------
// Error texts for record readers, placed where the offending input ends (a map or sequence of the
// wrong type is placed where it starts).

ReadError invalid_type(const Value& value, std::string_view expected);
ReadError invalid_value(const Value& value, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected, Position at);
ReadError missing_field(std::string_view key, Position at);
ReadError duplicate_field(std::string_view key, Position at);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected, Position at);
ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                          Position at);

// ---------------------------------------------------------------------------------------------
// Typed readers

Result<std::string> as_string(const Value& value);
Result<std::uint64_t> as_u64(const Value& value);
Result<std::uint32_t> as_u32(const Value& value);
Result<std::uint16_t> as_u16(const Value& value);
Result<std::uint8_t> as_u8(const Value& value);
Result<std::int64_t> as_i64(const Value& value);
Result<std::int32_t> as_i32(const Value& value);
Result<bool> as_bool(const Value& value);
Result<std::vector<std::string>> as_strings(const Value& value);

// Every element through `read` (a callable taking a Value and returning Result<T>).
template <typename Reader>
auto as_array(const Value& value, const Reader& read)
    -> Result<std::vector<typename std::invoke_result_t<const Reader&, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<const Reader&, const Value&>::value_type;
    if (value.kind != Kind::Array) return fail(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
        auto element = read(item);
        if (!element) return fail(std::move(element.error()));
        out.push_back(std::move(*element));
    }
    return out;
}

// null gives nullopt; anything else goes through `read`.
template <typename Reader>
auto as_optional(const Value& value, const Reader& read)
    -> Result<std::optional<typename std::invoke_result_t<const Reader&, const Value&>::value_type>> {
    if (value.kind == Kind::Null) return std::nullopt;
    auto inner = read(value);
    if (!inner) return fail(std::move(inner.error()));
    return std::move(*inner);
}

// One spelling of an enumeration; spellings match with exact case.
template <typename E>
struct Spelling {
    std::string_view text;
    E value;
};

// Which spelling a value names: a string, or an object with a single member {"spelling": null}.
Result<std::size_t> variant_index(const Value& value, std::span<const std::string_view> spellings);

template <typename Table>
auto as_enum(const Value& value, const Table& table) -> Result<decltype(std::begin(table)->value)> {
    std::vector<std::string_view> spellings;
    for (const auto& spelling : table) spellings.push_back(spelling.text);
    auto index = variant_index(value, spellings);
    if (!index) return fail(std::move(index.error()));
    return std::begin(table)[*index].value;
}

// ---------------------------------------------------------------------------------------------
// Records: a JSON object, or an array of the values in field order.

enum class Duplicates { Refuse, KeepLast };  // KeepLast reads only the last of repeated keys
enum class UnknownKeys { Ignore, Refuse };

struct Record {
    std::string_view name;  // as errors name it: "struct RecoveryItem"
    Duplicates duplicates = Duplicates::Refuse;
    UnknownKeys unknown_keys = UnknownKeys::Ignore;
    // In the array form, values of optional fields may be left off the end.
    bool optional_trailing_values = false;
    // Read from a buffered value: an array with more values than fields is refused by its length
    // ("invalid length 11, expected 10 elements in sequence") rather than as trailing characters.
    bool buffered = false;
};

// One member of a record, bound to where its value goes. Optional fields (std::optional targets)
// may be absent, which leaves the target as it was; null resets them.
struct Field {
    std::string_view key;
    bool optional = false;
    std::function<Result<void>(const Value&)> read;
};

namespace detail {

template <typename T>
struct Target : std::false_type {
    using type = T;
};
template <typename T>
struct Target<std::optional<T>> : std::true_type {
    using type = T;
};

template <typename T>
inline constexpr bool kNoReader = false;

template <typename T>
Result<T> read_as(const Value& value) {
    if constexpr (std::is_same_v<T, std::string>) return as_string(value);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return as_u64(value);
    else if constexpr (std::is_same_v<T, std::uint32_t>) return as_u32(value);
    else if constexpr (std::is_same_v<T, std::uint16_t>) return as_u16(value);
    else if constexpr (std::is_same_v<T, std::uint8_t>) return as_u8(value);
    else if constexpr (std::is_same_v<T, std::int64_t>) return as_i64(value);
    else if constexpr (std::is_same_v<T, std::int32_t>) return as_i32(value);
    else if constexpr (std::is_same_v<T, bool>) return as_bool(value);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return as_strings(value);
    else static_assert(kNoReader<T>, "no reader for this type: pass one to field()");
}

template <typename T, typename Reader>
Field bind(std::string_view key, T& out, Reader read) {
    return Field{key, Target<T>::value, [&out, read = std::move(read)](const Value& value) -> Result<void> {
                     if constexpr (Target<T>::value) {
                         if (value.kind == Kind::Null) {
                             out.reset();
                             return {};
                         }
                     }
                     auto result = read(value);
                     if (!result) return fail(std::move(result.error()));
                     out = std::move(*result);
                     return {};
                 }};
}

}  // namespace detail

// The reader follows from the target's type (string, u64, u32, u16, u8, i64, bool, strings).
template <typename T>
Field field(std::string_view key, T& out) {
    return detail::bind(key, out, &detail::read_as<typename detail::Target<T>::type>);
}

// `how` is a callable (Value → Result<T>) or a static table of Spelling<E>.
template <typename T, typename How>
Field field(std::string_view key, T& out, const How& how) {
    if constexpr (std::is_invocable_v<const How&, const Value&>) {
        return detail::bind(key, out, how);
    } else {
        return detail::bind(key, out, [&how](const Value& value) { return as_enum(value, how); });
    }
}

// A field that may be left out (the target then keeps its default) but whose value, when given,
// is read as it is: null is refused like any other value of the wrong type. `how` as for field().
template <typename T, typename How>
Field defaulted_field(std::string_view key, T& out, const How& how) {
    Field defaulted = field(key, out, how);
    defaulted.optional = true;
    return defaulted;
}
template <typename T>
Field defaulted_field(std::string_view key, T& out) {
    return defaulted_field(key, out, &detail::read_as<T>);
}

// Reads the fields in the order they appear in the input, as a streaming reader would, so that the
// first fault in the text is the one reported; then names the first missing required field in
// field order.
Result<void> read_record(const Value& value, const Record& record, std::initializer_list<Field> fields);
// The same for fields built at run time, such as from a record's field list.
Result<void> read_record(const Value& value, const Record& record, std::span<const Field> fields);

// The record a read_record() call filled, or the failure that stopped it.
template <typename T>
Result<std::decay_t<T>> filled(Result<void> read, T&& record) {
    if (!read) return fail(std::move(read.error()));
    return std::forward<T>(record);
}

// ---------------------------------------------------------------------------------------------
// Buffered values. A tagged record ({"kind":…} with the tag anywhere among its keys) is parsed
// whole before its tag is known, so what it holds is read from that buffered tree. Such a reader
// describes a few refusals in its own words (below); where a refusal is placed is the caller's
// choice: where the reader of the text stood after the whole tagged record (after_whitespace).

// What a one-key object may hold for a variant without data: {"name":null}, or also {"name":{}}.
enum class UnitValue { Null, NullOrEmptyObject };

// The variant a buffered value names: a string, or an object with one member whose key is the
// name. `content` is that member's value, or nullptr for the string form. Other types are refused
// expecting "string or map", an object of no or several members as an invalid value expecting
// "map with a single key".
struct BufferedVariant {
    std::size_t index = 0;
    const Value* content = nullptr;
};
Result<BufferedVariant> buffered_variant(const Value& value, std::span<const std::string_view> names);
// The data of a variant that carries none: nothing (string form), or what `unit` allows.
Result<void> buffered_unit(const BufferedVariant& variant, UnitValue unit);
// A variant that carries a record, named by a bare string.
ReadError newtype_variant_without_value(const Value& value);

Result<std::size_t> buffered_variant_index(const Value& value, std::span<const std::string_view> spellings,
                                           UnitValue unit = UnitValue::Null);

template <typename Table>
auto as_buffered_enum(const Value& value, const Table& table, UnitValue unit = UnitValue::Null)
    -> Result<decltype(std::begin(table)->value)> {
    std::vector<std::string_view> spellings;
    for (const auto& spelling : table) spellings.push_back(spelling.text);
    auto index = buffered_variant_index(value, spellings, unit);
    if (!index) return fail(std::move(index.error()));
    return std::begin(table)[*index].value;
}

// How a tag may name its variant: only by name (a tag read from the text), or also by its
// position as an unsigned integer (a tag read from a buffered value).
enum class TagSpelling { Name, NameOrPosition };

// Takes the tag out of a tagged record: the member `tag_key` of an object (exactly once, anywhere),
// or the first element of an array. Returns the variant's index; `value` keeps the variant's own
// members or elements. `expecting` names the record for a value of another type
// ("internally tagged enum BrokerEvent").
Result<std::size_t> take_tag(Value& value, std::string_view tag_key, std::span<const std::string_view> names,
                             std::string_view expecting, TagSpelling spelling);

// Where a reader of `text` stands after the value ending at `at` once it has skipped whitespace.
Position after_whitespace(std::string_view text, Position at);

// ---------------------------------------------------------------------------------------------
// std::expected in g++ 12 has no and_then/transform.

namespace detail {
template <typename T, typename F>
struct Next {
    using type = std::invoke_result_t<F, T&&>;
};
template <typename F>
struct Next<void, F> {
    using type = std::invoke_result_t<F>;
};
}  // namespace detail

template <typename T, typename E, typename F>
typename detail::Next<T, F>::type and_then(std::expected<T, E> result, F&& next) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) return next();
    else return next(std::move(*result));
}

template <typename T, typename E, typename F>
std::expected<typename detail::Next<T, F>::type, E> transform(std::expected<T, E> result, F&& f) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) return f();
    else return f(std::move(*result));
}

}  // namespace oskavel_core::base::json
