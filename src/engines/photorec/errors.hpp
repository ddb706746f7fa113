// The one error type of the PhotoRec driver. Callers show its text; they look at its kind only to
// tell a failed system call (Io, with the system's code) from the rest.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engines/driver_errors.hpp"

namespace oskavel_core::engines::photorec {

class PhotoRecError {
public:
    using InvalidJob = engines::InvalidJob;
    using InvalidPath = engines::InvalidPath;
    using NotFound = engines::NotFound;
    using Io = engines::Io;
    using Runtime = engines::Runtime;
    using Value = std::variant<InvalidJob, InvalidPath, NotFound, Io, Runtime>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    PhotoRecError(T&& value) : value_(std::forward<T>(value)) {}

    const Value& value() const { return value_; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }
    std::string text() const;
    bool operator==(const PhotoRecError&) const = default;

private:
    Value value_;
};

template <typename T>
using PhotoRecResult = std::expected<T, PhotoRecError>;

using engines::display_path;

// The InvalidPath variant with the path as text.
PhotoRecError invalid_path(std::string label, std::string_view path, std::string reason);
// The Io variant; an empty `path` leaves it out.
PhotoRecError io_error(std::optional<std::string_view> path, std::string action, base::errors::IoError error);
PhotoRecError runtime_error(std::string message);

}  // namespace oskavel_core::engines::photorec
