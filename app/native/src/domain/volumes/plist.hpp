// XML property lists to JSON, the conversion the inventory asks "/usr/bin/plutil -convert json
// -o - -" for, done in-process where that tool does not exist.
//
// It converts as that conversion does: dict to object, array to array, string and key text to
// strings, integer to an integer, real to a number, true and false to booleans. JSON has no
// bytes and no dates, so a <data> or <date> anywhere in the list fails the whole conversion
// ("invalid object in plist for destination format"), exactly as the tool refuses it; a
// non-finite real fails the same way. Nothing is converted lossily behind the reader's back: a
// provider that wants a value read must present it as a string or a number.
//
// Only XML property lists are read (binary and old-style ones are refused). A repeated key keeps
// its last value, at the place of its first. Nesting deeper than max_depth is refused, so that a
// hostile list cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::volumes::plist {

// Arrays and dictionaries nested in one another, the outermost counting as one. The inventory
// reads the JSON back with the same limit.
inline constexpr std::size_t max_depth = 512;

// The JSON text, compact; or the converter's failure text as the tool would print it.
std::expected<std::string, std::string> xml_to_json(std::string_view bytes);

// True for exactly the plutil invocation above.
bool is_json_conversion(const tools::Invocation& invocation);

// Answers the plutil invocation as the tool would: exit 0 with the JSON on standard output, or
// exit 1 with the failure text on standard error.
tools::Output convert_as_plutil(std::string_view bytes);

// A runner that answers the plutil invocation itself and hands every other one to `next`.
class PlutilAnsweringRunner final : public tools::ToolRunner {
public:
    explicit PlutilAnsweringRunner(std::shared_ptr<tools::ToolRunner> next) : next_(std::move(next)) {}
    oskavel_core::base::errors::IoResult<tools::Output> run(const tools::Invocation& invocation) override;
    tools::ViewHold hold_view() override { return next_->hold_view(); }
    std::optional<std::uint64_t> held_look() override { return next_->held_look(); }

private:
    std::shared_ptr<tools::ToolRunner> next_;
};

}  // namespace oskavel_desktop::volumes::plist
