// The failures both engine drivers report, as values each driver's own error type carries:
// fixed texts, a path shown as text (invalid UTF-8 replaced) and the system error where there is one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace oskavel_core::engines {

struct InvalidJob {
    std::string message;
    bool operator==(const InvalidJob&) const = default;
};

struct InvalidPath {
    std::string label;   // which field, "output directory"
    std::string path;    // as text
    std::string reason;  // "path is not a directory"
    bool operator==(const InvalidPath&) const = default;
};

struct NotFound {
    std::vector<std::string> tried;  // candidates in the order they were tried
    bool operator==(const NotFound&) const = default;
};

struct Io {
    std::optional<std::string> path;
    std::string action;  // lower-case phrase after "failed to"
    base::errors::IoError error;
    bool operator==(const Io&) const = default;
};

struct Runtime {
    std::string message;
    bool operator==(const Runtime&) const = default;
};

// A path's bytes as text, every invalid UTF-8 sequence replaced.
std::string display_path(std::string_view path);

// "invalid {label} "{path}": {reason}", the path quoted with escapes.
std::string invalid_path_text(const InvalidPath& failure);
// "{engine} executable was not found", with " (checked a, b)" when anything was tried.
std::string not_found_text(std::string_view engine, const NotFound& failure);
// "failed to {action}: {error}" or "failed to {action} at "{path}": {error}".
std::string io_text(const Io& failure);

}  // namespace oskavel_core::engines
