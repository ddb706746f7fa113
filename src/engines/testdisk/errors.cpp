/*
 * Gives each kind of TestDisk driver failure its user-facing text and builds the two kinds that
 * carry a converted path. The text is chosen by visiting the stored variant, so a message is put
 * together only when it is asked for. Paths pass through display_path on the way in, and the
 * stored error holds its own string instead of a view into the caller's buffer.
 */
#include "engines/testdisk/errors.hpp"

#include "base/text.hpp"

namespace oskavel_core::engines::testdisk {

std::string TestDiskError::text() const {
    // One overload for each alternative and no catch-all, so std::visit stops compiling if the
    // variant gains a kind that no overload here accepts.
    struct Display {
        std::string operator()(const InvalidJob& failure) const { return failure.message; }
        std::string operator()(const UndeleteUnavailable& failure) const {
            return "noninteractive TestDisk undelete is unavailable for " + std::string(debug_name(failure.filesystem)) +
                   ": " + failure.reason;
        }
        std::string operator()(const InvalidPath& failure) const { return invalid_path_text(failure); }
        std::string operator()(const NotFound& failure) const { return not_found_text("TestDisk", failure); }
        std::string operator()(const PermissionRequired& failure) const {
            return "administrator permission is required to read physical device " +
                   base::text::debug_quoted(failure.path);
        }
        std::string operator()(const Io& failure) const { return io_text(failure); }
        std::string operator()(const Runtime& failure) const { return failure.message; }
    };
    return std::visit(Display{}, value_);
}

TestDiskError invalid_path(std::string label, std::string_view path, std::string reason) {
    return InvalidPath{std::move(label), display_path(path), std::move(reason)};
}

TestDiskError io_error(std::optional<std::string_view> path, std::string action, base::errors::IoError error) {
    std::optional<std::string> shown;
    if (path) shown = display_path(*path);
    return Io{std::move(shown), std::move(action), std::move(error)};
}

}  // namespace oskavel_core::engines::testdisk
