#include "startup.hpp"

#include "base/paths.hpp"
#include "catalog.hpp"

namespace oskavel_desktop::startup {

namespace webview = linux_host::webview;
namespace bridge = linux_host::webview_bridge;

webview::Options shell_options() {
    webview::Options options;
    options.app_id = std::string(app_id);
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

std::expected<void, std::string> setup(webview::Host& host) {
    auto data_dir = host.app_data_dir();
    if (!data_dir) return std::unexpected("Could not locate the app data directory: " + data_dir.error());
    std::string catalog_path = oskavel_core::base::paths::join(*data_dir, catalog_file_name);
    // Opening the catalog here stands for opening the whole application state until that exists.
    auto catalog = catalog::Catalog::open(catalog_path);
    if (!catalog) return std::unexpected("Could not open the recovery catalog: " + catalog.error().to_string());
    return {};
}

int run(webview::Options options, HandlerDecorator around) {
    // Lives to the end of the process: job threads may still emit through it after the window closed.
    auto* host = new webview::Host(std::move(options));
    bridge::CommandHandler handler = [](const std::string&, const bridge::json::Value&, const bridge::Reply&) {
        return false;
    };
    if (around) handler = around(*host, std::move(handler));
    return host->run([](webview::Host& app) { return setup(app); }, std::move(handler));
}

}  // namespace oskavel_desktop::startup
