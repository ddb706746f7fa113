// A deep scan: PhotoRec carves a disk image into a private output folder on the verified
// destination while the carved files stream into the catalog. The plan is made whole at the scan
// start (DeepScanSetup) and then belongs to the job's scan thread, which runs it here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "catalog/catalog.hpp"
#include "commands/destinations.hpp"
#include "commands/engines.hpp"
#include "errors.hpp"
#include "host.hpp"
#include "mvp/models.hpp"
#include "sources.hpp"
#include "volumes/tools.hpp"

namespace oskavel_desktop::commands::deep_scan {

using CatalogMutex = oskavel_core::base::sync::Mutex<catalog::Catalog>;

inline constexpr std::chrono::milliseconds kPollInterval{200};
inline constexpr std::chrono::seconds kPeriodicCheckInterval{3};

inline constexpr std::string_view kLiveDeepScansUnavailable =
    "Deep scans of drives and folders are not available in this build yet";
inline constexpr std::string_view kDestinationFull =
    "The recovery destination does not have enough free space for the next recovered file";

// The complete plan of one deep scan.
struct DeepScanSetup {
    std::optional<std::uint64_t> source_capacity_bytes;
    std::optional<std::uint64_t> progress_total_bytes;
    std::optional<sources::ResolvedLiveSource> live_source;  // none for a disk image
    engines::VerifiedEngine photorec;                        // the hashed bytes the carve runs
    std::string source_path;                                 // what PhotoRec carves
    std::string source_label;                                // the job's source text
    std::vector<std::string> source_roots;                   // the output must lie in none of them
    destinations::RecoveryDestinationIdentity workspace_identity;
    destinations::RecoveryDestinationIdentity output_identity;
    std::string output_path;  // "Oskavel Scan {seconds}-{sequence}" below the output destination
    std::optional<std::string> carried_warning;
    std::uint64_t progress_base_bytes = 0;
    bool image_first = false;
    bool deleted_space_only = false;
    bool acknowledge_unknown_encryption = false;
    bool encryption_assumed_unknown = false;
    bool resume = false;
};

// "Oskavel Scan {unix seconds}-{sequence, 8 digits}" below `destination`.
std::string planned_output_path(const std::string& destination, std::uint64_t unix_seconds, std::uint64_t sequence);

// The setup of a disk-image scan: `image` is the canonical path, `output` the verified destination.
DeepScanSetup disk_image_setup(engines::VerifiedEngine photorec, const std::string& image,
                               const destinations::RecoveryDestinationIdentity& output, std::uint64_t sequence);

// The device paths of the live source that texts must not show: none for a disk image. Where the
// host's nodes have other names than the inventory's paths, the nodes too.
std::vector<std::string> redaction_paths(const DeepScanSetup& setup, const volumes::tools::Host& inventory);
// A text of PhotoRec or its driver as the user may see it.
std::string redact_deep_scan_message(std::string_view text, const DeepScanSetup& setup,
                                     const volumes::tools::Host& inventory);

// The whole deep scan of the setup: the report, or the failure that ends the job.
std::expected<oskavel_core::mvp::models::ScanReport, errors::Failure> run_deep_scan(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id, DeepScanSetup& setup,
    const std::atomic<bool>& cancel, CatalogMutex& catalog);

// The carving run alone.
std::expected<oskavel_core::mvp::models::ScanReport, errors::Failure> run_deep_scan_inner(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
    const DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog);

}  // namespace oskavel_desktop::commands::deep_scan
