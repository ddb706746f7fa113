// Imaging first, in this process: the live source checked afresh against what the scan start
// verified, taken offline, opened read-only and copied into a resumable image in the workspace.
#pragma once

#include <atomic>
#include <string>

#include "domain/host.hpp"
#include "domain/volumes/tools.hpp"
#include "features/scanning/deep_scan.hpp"

namespace oskavel_desktop::scanning::direct_imaging {

// Images the setup's live source and gives the source back (its guard restored). A complete image
// becomes what the setup carves; an incomplete one gives the incomplete-image report. A run that
// failed leaves its acquisition paused for a resume, or released when it was new and imaged nothing.
deep_scan::SourceImaging image_directly(const host::AppHandle& app, const volumes::tools::Host& inventory,
                                        const std::string& job_id, deep_scan::DeepScanSetup& setup,
                                        const std::atomic<bool>& cancel, deep_scan::CatalogMutex& catalog);

}  // namespace oskavel_desktop::scanning::direct_imaging
