// A deep scan run on its job's scan thread: the image first when the source is live, then the
// carving, then the source's guard restored, and the report stored with the job closed.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/jobs.hpp"
#include "domain/volumes/tools.hpp"
#include "features/scanning/deep_scan.hpp"
#include "features/scanning/scan_outcome.hpp"
#include "found_files/models.hpp"

namespace oskavel_desktop::scanning::deep_scan_run {

// The whole deep scan of the setup: the image first when the source is live, then the carving,
// then the source's guard restored; the report, or the failure that ends the job. A paused image
// gives the incomplete-image report (cancelled, no items).
std::expected<oskavel_core::found_files::models::ScanReport, errors::Failure> run_deep_scan(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
    deep_scan::DeepScanSetup& setup, const std::atomic<bool>& cancel, deep_scan::CatalogMutex& catalog);

// The scan thread's body for a deep scan: the carve, then its report stored and the job closed as
// the carve ended. `cancel` is the job's flag.
std::expected<scanning::scan_outcome::ScanOutcome, errors::Failure> run_deep_scan_thread_body(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
    deep_scan::DeepScanSetup& setup, const jobs::CancelRegistration& cancel, deep_scan::CatalogMutex& catalog);

}  // namespace oskavel_desktop::scanning::deep_scan_run
