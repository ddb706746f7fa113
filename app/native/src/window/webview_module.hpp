// Loads the window. GTK and WebKit bring some 170 shared libraries, half a second of start-up that
// the privileged broker, the same executable, must not pay: the window is a module of its own,
// loaded only once the process knows it is the application.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "window/webview.hpp"

namespace oskavel_desktop::webview_module {

// The module's file, beside the executable.
inline constexpr std::string_view file_name = "liboskavel_window.so";

// Loads the module from `resource_dir`, the running executable's directory, and keeps it loaded to
// the end of the process; its host factory, or the text start-up ends with.
std::expected<webview::HostFactory, std::string> load(std::string_view resource_dir);

}  // namespace oskavel_desktop::webview_module
