/*
 * Turns the drivers' failure values into sentences and path bytes into valid UTF-8. The functions
 * keep no state; the engine's name and the action come from the caller or the failure itself.
 */
#include "engines/driver_errors.hpp"

#include "base/text.hpp"

namespace oskavel_core::engines {

using base::text::debug_quoted;

std::string display_path(std::string_view path) { return base::text::utf8_lossy(path); }

std::string invalid_path_text(const InvalidPath& failure) {
    return "invalid " + failure.label + " " + debug_quoted(failure.path) + ": " + failure.reason;
}

std::string not_found_text(std::string_view engine, const NotFound& failure) {
    std::string text = std::string(engine) + " executable was not found";
    if (failure.tried.empty()) return text;
    text += " (checked ";
    for (std::size_t i = 0; i < failure.tried.size(); ++i) {
        if (i > 0) text += ", ";
        // Added unquoted and unescaped; discover_engine has already passed its candidates through
        // display_path.
        text += failure.tried[i];
    }
    text += ")";
    return text;
}

std::string io_text(const Io& failure) {
    std::string text = "failed to " + failure.action;
    if (failure.path) text += " at " + debug_quoted(*failure.path);
    return text + ": " + failure.error.text();
}

}  // namespace oskavel_core::engines
