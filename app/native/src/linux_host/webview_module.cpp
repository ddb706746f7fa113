#include "linux_host/webview_module.hpp"

#include <dlfcn.h>

#include "base/paths.hpp"

namespace oskavel_desktop::linux_host::webview_module {

namespace paths = oskavel_core::base::paths;

std::expected<webview::HostFactory, std::string> load() {
    const std::string failed = "Oskavel desktop runtime failed: the window could not be loaded: ";
    // Beside the executable itself, never through the library search path: whatever lies in a
    // directory named by the environment does not become part of the application.
    auto executable = paths::canonicalize("/proc/self/exe");
    if (!executable) return std::unexpected(failed + "the program's own location is unknown: " + executable.error().text());
    auto directory = paths::parent(*executable);
    if (!directory) return std::unexpected(failed + "the program's own location is unknown");
    const std::string path = paths::join(*directory, file_name);

    // Never closed: job threads may still run code of the window when the process ends.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        return std::unexpected(failed + (reason != nullptr ? std::string(reason) : path));
    }
    void* entry = ::dlsym(module, "oskavel_window_create_host");
    if (entry == nullptr) return std::unexpected(failed + path + " is not Oskavel's window module");
    auto* create = reinterpret_cast<decltype(&oskavel_window_create_host)>(entry);
    return webview::HostFactory([create](webview::Options options) {
        return std::unique_ptr<webview::Host>(create(&options));
    });
}

}  // namespace oskavel_desktop::linux_host::webview_module
