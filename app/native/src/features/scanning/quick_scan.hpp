// The quick scan: the folder walked into the catalog in batches as it goes, with its progress,
// the source checked again and the job closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/live_sources.hpp"
#include "domain/volumes/tools.hpp"
#include "features/scanning/scan_outcome.hpp"
#include "found_files/models.hpp"

namespace oskavel_desktop::scanning::quick_scan {

// What the walk is given.
inline constexpr std::uint64_t kMaxEntries = 250'000;
inline constexpr std::uint64_t kMaxDepth = 64;
inline constexpr std::uint64_t kCatalogBatchSize = 1000;
inline constexpr std::uint64_t kKeptWarnings = 1000;

// Walks the source into the catalog in batches, with "scan-progress" as it goes, then checks the
// source again (unless cancelled) and closes the job as ready or cancelled.
std::expected<scan_outcome::ScanOutcome, errors::Failure> run_quick_scan_streaming(const host::AppHandle& app,
                                                                     const volumes::tools::Host& inventory,
                                                                     const std::string& job_id,
                                                                     const live_sources::LiveSourceMediaIdentity& source,
                                                                     const std::atomic<bool>& cancel,
                                                                     oskavel_core::base::sync::Mutex<catalog::Catalog>& catalog);

}  // namespace oskavel_desktop::scanning::quick_scan
