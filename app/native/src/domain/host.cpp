/*
 * Works out the running program's directories and hands events to the window's sink once their
 * text is valid UTF-8.
 */
#include "domain/host.hpp"

#include <unistd.h>

#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "generated/oskavel_build_config.hpp"

namespace oskavel_desktop::host {

namespace text = oskavel_core::base::text;
namespace paths = oskavel_core::base::paths;

Directories program_directories() {
    Directories directories;
    // The kernel's link names the running executable, so the result depends neither on the working
    // directory nor on how the program was started. If it cannot be resolved, `resource_dir` stays
    // unset and the build-tree directory is still filled in.
    if (auto executable = paths::canonicalize("/proc/self/exe")) {
        if (auto parent = paths::parent(*executable); parent && !parent->empty()) {
            directories.resource_dir = std::string(*parent);
        }
    }
    directories.build_tree_dir = std::string(build_config::engine_build_tree_dir);
    return directories;
}

AppHandle::AppHandle(std::shared_ptr<EventSink> sink, Directories directories)
    : sink_(std::move(sink)), directories_(std::move(directories)) {}

std::expected<void, std::string> AppHandle::emit(std::string_view event, std::string payload_json) const {
    // A handle built without a sink reports an error text here, ahead of the dereference below.
    if (!sink_) return std::unexpected(std::string("no window is listening for events"));
    // JSON's structure is ASCII, so replacing invalid sequences keeps the text valid JSON.
    if (!text::is_valid_utf8(payload_json)) payload_json = text::utf8_lossy(payload_json);
    return sink_->emit(event, std::move(payload_json));
}

}  // namespace oskavel_desktop::host
