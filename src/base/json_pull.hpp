// A pull reader over the same tokenizer as parse(): the caller walks the text one value, key or
// element at a time, so a record with a long list (an extent map of a million entries) is read
// into its own types without a tree of the whole text. Small parts can still be taken as a Value
// and read with the record readers of json.hpp; their trees, positions and refusals are those
// parse() gives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace oskavel_core::base::json {

struct PulledKey {
    std::string name;
    Position key_end;       // just after the closing quote
    Position before_colon;  // where a refused key is reported
};

class PullReader {
public:
    explicit PullReader(std::string_view text, ParseOptions options = {});
    ~PullReader();
    PullReader(const PullReader&) = delete;
    PullReader& operator=(const PullReader&) = delete;

    // The kind of the next value, without reading it (Object and Array for the containers).
    Result<Kind> peek();
    // The next value as a tree.
    Result<Value> value();
    // Enters the next value, which peek() said is an object or an array; returns where it begins.
    Result<Position> enter();
    // Inside an object: the next member's key (its value comes next), or none once the object is
    // closed.
    Result<std::optional<PulledKey>> next_key();
    // Inside an array: true when an element comes next, false once the array is closed.
    Result<bool> next_element();
    // Just after the last byte read: the end of a container just closed.
    Position position() const;
    // After the outermost value: nothing but whitespace may follow.
    Result<void> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A member of a record read from the pull reader: `read` takes exactly one value.
struct PulledField {
    std::string_view key;
    std::function<Result<void>(PullReader&)> read;
};

// A Value field (json.hpp's field()) read from the pull reader: its value is taken as a tree.
PulledField pulled(Field field);

// The next value as a record, an object or an array of its values in field order, as read_record()
// does with a Value. Every field is required, and a repeated key is refused whatever the record
// says: values are taken as they come, so an earlier one cannot be passed over.
Result<void> read_record(PullReader& reader, const Record& record, std::span<const PulledField> fields);

}  // namespace oskavel_core::base::json
