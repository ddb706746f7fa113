// A deep scan's carving run: PhotoRec carves the plan's source (a disk image, never a live device)
// into a private output folder on the verified destination, the carved files streaming into the
// catalog and its progress into "scan-progress", the destination checked all the while.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/volumes/tools.hpp"
#include "features/scanning/deep_scan.hpp"
#include "found_files/models.hpp"

namespace oskavel_desktop::scanning::carving {

// One carving run from discovery to report; the failure that ends the job otherwise.
std::expected<oskavel_core::found_files::models::ScanReport, errors::Failure> carve(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
    const deep_scan::DeepScanSetup& setup, const std::atomic<bool>& cancel, deep_scan::CatalogMutex& catalog);

}  // namespace oskavel_desktop::scanning::carving
