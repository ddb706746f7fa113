#include "startup/startup.hpp"

#include <cstdio>
#include <memory>

#include "base/paths.hpp"
#include "domain/host.hpp"
#include "page/commands/shutdown.hpp"
#include "page/registry.hpp"
#include "page/runtime.hpp"
#include "platform/inventory_host.hpp"
#include "startup/state_repair.hpp"
#include "window/webview_module.hpp"

namespace oskavel_desktop::startup {

namespace webview = webview;
namespace bridge = webview_bridge;

namespace {

// Commands and jobs broadcast through the window.
class WindowEvents final : public host::EventSink {
public:
    explicit WindowEvents(webview::Host& window) : window_(window) {}
    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
        window_.emit(event, payload_json);
        return {};
    }

private:
    webview::Host& window_;
};

}  // namespace

webview::Options shell_options(std::vector<std::string> process_args) {
    webview::Options options;
    options.app_id = std::string(app_id);
    options.process_args = std::move(process_args);
    options.window = webview::WindowConfig{
        .label = "main",
        .title = std::string(product_name),
        .url = "oskavel://app/index.html",
        .width = 1240,
        .height = 800,
        .min_width = 980,
        .min_height = 660,
    };
    return options;
}

std::expected<void, webview::SetupFailure> setup(webview::Host& window, registry::CommandRegistry& commands) {
    auto data_dir = window.app_data_dir();
    if (!data_dir) return std::unexpected(webview::SetupFailure{"Could not locate the app data directory: " + data_dir.error()});
    auto state = state_repair::open_state(oskavel_core::base::paths::join(*data_dir, catalog_file_name));
    if (!state) {
        if (state.error().kind == state_repair::OpenFailure::Kind::Catalog) {
            return std::unexpected(webview::SetupFailure{"Could not open the recovery catalog: " + state.error().message});
        }
        return std::unexpected(webview::SetupFailure{state.error().message, true});
    }
    commands.manage(std::move(*state));
    return {};
}

int run(webview::Options options, HandlerDecorator around, webview::HostFactory create) {
    host::Directories directories = host::program_directories();
    if (!create) {
        auto loaded = webview_module::load(directories.resource_dir.value_or(""));
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().c_str());
            return 1;
        }
        create = std::move(*loaded);
    }
    // These live to the end of the process: job threads and runtime tasks may still use them after
    // the window has closed, and the process waits for nothing but the scans' stop.
    auto* window = create(std::move(options)).release();
    auto* runtime = new runtime::Runtime();
    auto* commands = new registry::CommandRegistry(
        *runtime, host::AppHandle(std::make_shared<WindowEvents>(*window), std::move(directories)),
        inventory_host::host());

    bridge::CommandHandler handler = [commands](const std::string& command, const bridge::json::Value& args,
                                                const bridge::Reply& reply) {
        commands->invoke(command, args, [reply](registry::Reply answer) {
            if (answer.ok) {
                reply.ok(answer.json);
            } else {
                reply.error(answer.json);
            }
        });
        return true;
    };
    if (around) handler = around(*window, std::move(handler));
    const int code = window->run([commands](webview::Host& app) { return setup(app, *commands); }, std::move(handler));
    // The window is gone; a later launch waits for this process to end. Scans that took a source
    // offline put it back as they stop, which may take a while on a busy machine: the process waits
    // for them. Only a scan that is stuck is left behind, and the next start marks its job. Nothing
    // is written to the standard streams: the application keeps no log.
    if (auto state = commands->managed_state()) {
        namespace shutdown = oskavel_desktop::commands::shutdown;
        shutdown::stop_running_scans(*state, shutdown::kStuckScanWait);
    }
    return code;
}

}  // namespace oskavel_desktop::startup
