// start_scan: the page's request handed to the scan start of the scanning jobs, which proves the
// source, plans the scan and starts its thread. It may wait on the source's disk and the disk
// tools, so it runs on a worker, never on the window's thread.
#pragma once

#include <memory>
#include <string>

#include "admin_prompt/pkexec.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "features/scanning/scan_start.hpp"

namespace oskavel_desktop::commands::scan_start {

// The started scan's job identifier, or its refusal. `broker_launcher` starts the broker for a
// source this process cannot read: unset, the system's administrator prompt.
errors::Result<std::string> start_scan(const host::AppHandle& app, const volumes::tools::Host& inventory,
                                       scanning::scan_start::StartScanRequest request, const state::AppState& state,
                                       std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher = {});

}  // namespace oskavel_desktop::commands::scan_start
