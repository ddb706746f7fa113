// The thread of one started scan: it walks the folder into the catalog as it goes, re-checks the
// source, closes the job and reports. Whatever happens, the job ends with a final status, exactly
// one "scan-complete" is sent, and only then does the job's cancel flag leave the map (so a cancel
// that arrives in between still finds it).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync.hpp"
#include "catalog/catalog.hpp"
#include "commands/deep_scan.hpp"
#include "jobs.hpp"
#include "commands/live_sources.hpp"
#include "errors.hpp"
#include "host.hpp"
#include "mvp/models.hpp"
#include "volumes/tools.hpp"

namespace oskavel_desktop::commands::quick_scan {

using CatalogHandle = std::shared_ptr<oskavel_core::base::sync::Mutex<catalog::Catalog>>;

// What the walk is given.
inline constexpr std::uint64_t kMaxEntries = 250'000;
inline constexpr std::uint64_t kMaxDepth = 64;
inline constexpr std::uint64_t kCatalogBatchSize = 1000;
inline constexpr std::uint64_t kKeptWarnings = 1000;

struct ScanOutcome {
    catalog::JobSummary summary;
    std::vector<std::string> warnings;
};

// Everything the scan thread owns; moved into it when it starts.
struct ScanThreadInputs {
    host::AppHandle app;
    volumes::tools::Host inventory;
    std::string job_id;
    // The folder a quick scan walks, or the plan of a deep scan.
    std::variant<live_sources::LiveSourceMediaIdentity, deep_scan::DeepScanSetup> work;
    jobs::CancelRegistration cancel;  // the job's flag; its entry leaves the map when the thread ends
    CatalogHandle catalog;
};

// The thread's body. Never throws.
void run_scan_thread(ScanThreadInputs inputs);

// Walks the source into the catalog in batches, with "scan-progress" as it goes, then checks the
// source again (unless cancelled) and closes the job as ready or cancelled.
std::expected<ScanOutcome, errors::Failure> run_quick_scan_streaming(const host::AppHandle& app,
                                                                     const volumes::tools::Host& inventory,
                                                                     const std::string& job_id,
                                                                     const live_sources::LiveSourceMediaIdentity& source,
                                                                     const std::atomic<bool>& cancel,
                                                                     oskavel_core::base::sync::Mutex<catalog::Catalog>& catalog);

// Stores a deep-scan run's report and closes the job as ready or cancelled.
std::expected<catalog::JobSummary, errors::Failure> persist_scan_report(
    oskavel_core::base::sync::Mutex<catalog::Catalog>& catalog, const std::string& job_id,
    const oskavel_core::mvp::models::ScanReport& report);

}  // namespace oskavel_desktop::commands::quick_scan
