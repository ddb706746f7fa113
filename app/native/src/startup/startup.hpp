// Start-up of the desktop application: the compiled-in configuration, the setup step that opens
// the application state once the window exists, and the command handler the window hands every
// page call to.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "page/registry.hpp"
#include "window/webview.hpp"

namespace oskavel_desktop::startup {

inline constexpr std::string_view product_name = "Oskavel";
inline constexpr std::string_view version = "0.1.0";
inline constexpr std::string_view app_id = "app.oskavel.desktop";
inline constexpr std::string_view package_name = "oskavel-desktop";
inline constexpr std::string_view catalog_file_name = "recovery-catalog.sqlite3";

// The window "main" and everything else the shell is configured with; `process_args` is argv.
webview::Options shell_options(std::vector<std::string> process_args);

// Resolves the application data directory, opens the application state in it and hands it to
// the commands.
std::expected<void, webview::SetupFailure> setup(webview::Host& window,
                                                             registry::CommandRegistry& commands);

// The command registry's handler; `around` lets a test build put its own commands in front of it.
using HandlerDecorator = std::function<webview_bridge::CommandHandler(
    webview::Host&, webview_bridge::CommandHandler)>;

// Builds the shell and runs it; returns the process exit code. The window comes from the window
// module beside the executable unless `create` is given (test programs that link the module).
int run(webview::Options options, HandlerDecorator around = {},
        webview::HostFactory create = {});

}  // namespace oskavel_desktop::startup
