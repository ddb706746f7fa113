/*
 * Passes the page's scan request on to the scanning feature, moving the request and the launcher
 * into start_scan_inner and returning its identifier or refusal unchanged.
 */
#include "page/commands/scan_start.hpp"

#include <utility>

namespace oskavel_desktop::commands::scan_start {

errors::Result<std::string> start_scan(const host::AppHandle& app, const volumes::tools::Host& inventory,
                                       scanning::scan_start::StartScanRequest request, const state::AppState& state,
                                       std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher) {
    return scanning::scan_start::start_scan_inner(app, inventory, std::move(request), state, std::move(broker_launcher));
}

}  // namespace oskavel_desktop::commands::scan_start
