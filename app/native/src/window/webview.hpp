// The desktop web-view shell on Linux: one GTK window, labelled "main", showing the embedded web
// interface in a WebKit view. It serves the assets, carries the page's command calls to a handler
// and their replies back, delivers events from any thread in order, answers the open dialog and
// keeps a single running instance per user.
//
// The window is built as a module of its own (webview_module.hpp loads it): the executable is also
// the privileged broker, which must start without loading GTK, WebKit and their many libraries.
// Nothing in this header needs them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generated/oskavel_window_entry.hpp"
#include "window/webview_bridge.hpp"
#include "window/webview_dialog.hpp"

namespace oskavel_desktop::webview {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 0;  // initial inner size, logical pixels
    int height = 0;
    int min_width = 0;  // the view refuses to become smaller than this
    int min_height = 0;
};

struct Options {
    std::string app_id;  // names the data directory and keys the single-instance socket
    WindowConfig window;
    // The process arguments (argv), which a second launch hands to the instance already running.
    std::vector<std::string> process_args;
    // Test builds only: their own data and runtime directories, a dialog that answers by script,
    // and WebKit automation for WebDriver. The shipped program leaves them at their defaults.
    std::optional<std::string> data_dir;
    std::optional<std::string> runtime_dir;
    std::shared_ptr<webview_dialog::OpenDialog> dialog;
    bool automation = false;
};

class Host;

// Why the setup step failed; start-up ends with the text.
struct SetupFailure {
    std::string text;
    // A fatal error raised inside the step ends start-up with its own text, not as a failed step.
    bool raised = false;
};

// Runs once the window exists, before any command is served.
using SetupStep = std::function<std::expected<void, SetupFailure>(Host&)>;

// The application as commands and jobs see it. It lives until the process ends: job threads may
// still hold it when the window closes.
class Host {
public:
    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    virtual ~Host() = default;

    // Builds the shell and runs the window's event loop on this thread; returns the exit code of
    // the process: 0 when another instance took the launch or the user quit, 1 after a fatal
    // start-up error, whose text has then been written to standard error.
    virtual int run(SetupStep setup, webview_bridge::CommandHandler handler) = 0;

    // Any thread. Broadcasts an event to the page; events reach it in the order they were sent.
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;

    // The per-user application data directory of the application identifier.
    virtual std::expected<std::string, std::string> app_data_dir() const = 0;

    // Window thread. Unminimizes, shows and focuses the window "main"; nothing when there is none.
    virtual void present_main_window() = 0;
    virtual void hide_main_window() = 0;
};

using HostFactory = std::function<std::unique_ptr<Host>(Options options)>;

// The GTK window. Defined in the window module: the program reaches it through
// webview_module::load(), tests of the window link the module.
std::unique_ptr<Host> create_host(Options options);

}  // namespace oskavel_desktop::webview

// The one symbol the module exports for the program: a new window host built from `options`, which
// it takes from. Its name carries the build's interface stamp (oskavel_window_entry.hpp).
extern "C" oskavel_desktop::webview::Host* OSKAVEL_WINDOW_ENTRY(
    oskavel_desktop::webview::Options* options);
