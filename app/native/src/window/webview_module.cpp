#include "window/webview_module.hpp"

#include <dlfcn.h>

#include "base/paths.hpp"

namespace oskavel_desktop::webview_module {

namespace paths = oskavel_core::base::paths;

std::expected<webview::HostFactory, std::string> load(std::string_view resource_dir) {
    const std::string failed = "Oskavel desktop runtime failed: the window could not be loaded: ";
    // Beside the executable itself, never through the library search path: whatever lies in a
    // directory named by the environment does not become part of the application.
    if (resource_dir.empty()) return std::unexpected(failed + "the program's own location is unknown");
    const std::string path = paths::join(resource_dir, file_name);

    // Never closed: job threads may still run code of the window when the process ends.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* error = ::dlerror();
        std::string reason = error != nullptr ? error : "unknown error";
        // The loader's text usually starts with the path already.
        if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
        return std::unexpected(failed + path + ": " + reason);
    }
    // A module from another build exports its entry under another stamp, so it is not found here.
    void* entry = ::dlsym(module, OSKAVEL_WINDOW_ENTRY_NAME);
    if (entry == nullptr) return std::unexpected(failed + path + " is not Oskavel's window module");
    auto* create = reinterpret_cast<decltype(&OSKAVEL_WINDOW_ENTRY)>(entry);
    return webview::HostFactory([create](webview::Options options) {
        return std::unique_ptr<webview::Host>(create(&options));
    });
}

}  // namespace oskavel_desktop::webview_module
