// The thread of one started scan, quick or deep: it runs the scan (the folder walked into the
// catalog, or the deep scan's plan carved), closes the job and reports. Whatever happens, the job
// ends with a final status, exactly one "scan-complete" is sent, and only then does the job's
// cancel flag leave the map (so a cancel that arrives in between still finds it).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/host.hpp"
#include "domain/jobs.hpp"
#include "domain/live_sources.hpp"
#include "domain/volumes/tools.hpp"
#include "features/scanning/deep_scan.hpp"

namespace oskavel_desktop::scanning::scan_thread {

using CatalogHandle = std::shared_ptr<oskavel_core::base::sync::Mutex<catalog::Catalog>>;

// Everything the scan thread owns; moved into it when it starts.
struct ScanThreadInputs {
    host::AppHandle app;
    volumes::tools::Host inventory;
    std::string job_id;
    // The folder a quick scan walks, or the plan of a deep scan.
    std::variant<live_sources::LiveSourceMediaIdentity, scanning::deep_scan::DeepScanSetup> work;
    jobs::CancelRegistration cancel;  // the job's flag; its entry leaves the map when the thread ends
    CatalogHandle catalog;
};

// The thread's body. Never throws.
void run_scan_thread(ScanThreadInputs inputs);

}  // namespace oskavel_desktop::scanning::scan_thread
