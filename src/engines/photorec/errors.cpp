/*
 * Builds the PhotoRec driver's error values and words them for display: the helpers wrap their
 * arguments in one alternative of the variant, and text() picks the wording by the alternative
 * held.
 */
#include "engines/photorec/errors.hpp"

namespace oskavel_core::engines::photorec {

std::string PhotoRecError::text() const {
    struct Display {
        std::string operator()(const InvalidJob& failure) const { return failure.message; }
        std::string operator()(const InvalidPath& failure) const { return invalid_path_text(failure); }
        std::string operator()(const NotFound& failure) const { return not_found_text("PhotoRec", failure); }
        std::string operator()(const Io& failure) const { return io_text(failure); }
        std::string operator()(const Runtime& failure) const { return failure.message; }
    };
    // The visit compiles only while Display can take each alternative of Value, so a new
    // alternative needs its own overload above.
    return std::visit(Display{}, value_);
}

PhotoRecError invalid_path(std::string label, std::string_view path, std::string reason) {
    return InvalidPath{std::move(label), display_path(path), std::move(reason)};
}

PhotoRecError io_error(std::optional<std::string_view> path, std::string action, base::errors::IoError error) {
    std::optional<std::string> shown;
    // An absent path stays absent and does not turn into an empty string.
    if (path) shown = display_path(*path);
    return Io{std::move(shown), std::move(action), std::move(error)};
}

PhotoRecError runtime_error(std::string message) { return Runtime{std::move(message)}; }

}  // namespace oskavel_core::engines::photorec
