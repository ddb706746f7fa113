// A deep scan's plan: PhotoRec carves a disk image into a private output folder on the verified
// destination while the carved files stream into the catalog. A folder, volume or whole device is
// first copied into a resumable image in the image workspace, and that image is carved: never the
// live device. The plan is made whole at the scan start (DeepScanSetup) and then belongs to the
// job's scan thread, which runs it (deep_scan_run.hpp): imaging first (direct_imaging.hpp, or
// broker_imaging.hpp where this process cannot read the source), then the carving (carving.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_prompt/pkexec.hpp"
#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/errors.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/guard.hpp"
#include "domain/volumes/tools.hpp"
#include "found_files/models.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::scanning::deep_scan {

using CatalogMutex = oskavel_core::base::sync::Mutex<catalog::Catalog>;

inline constexpr std::chrono::milliseconds kPollInterval{200};
inline constexpr std::chrono::seconds kPeriodicCheckInterval{3};

// The largest capacity whose double still fits a progress total.
inline constexpr std::uint64_t kLargestTotal = 9'223'372'036'854'775'807ULL;

inline constexpr std::string_view kIncompleteImage =
    "The source image is incomplete but safely checkpointed and can be resumed";
inline constexpr std::string_view kUncarvedImage =
    "The source image is complete and safely kept; resume the scan to search it for files";

// The complete plan of one deep scan.
struct DeepScanSetup {
    std::optional<std::uint64_t> source_capacity_bytes;
    std::optional<std::uint64_t> progress_total_bytes;
    std::optional<sources::ResolvedLiveSource> live_source;  // none for a disk image
    packaged_engines::VerifiedEngine photorec;                        // the hashed bytes the carve runs
    std::string source_path;                                 // what PhotoRec carves
    std::string source_label;                                // the job's source text
    std::vector<std::string> source_roots;                   // the output must lie in none of them
    destinations::RecoveryDestinationIdentity workspace_identity;
    destinations::RecoveryDestinationIdentity output_identity;
    std::string output_path;  // "Oskavel Scan {seconds}-{sequence}" below the output destination
    // The source held offline while it is imaged in this process.
    std::optional<volumes::DeviceAccessGuard> access_guard;
    std::optional<std::string> carried_warning;
    // Present when the source cannot be read by this process: the broker's imaging request,
    // complete but for the workspace snapshots its session fills in. Taken out when it starts.
    std::optional<protocol::BrokerOperation> privileged_operation;
    // How that broker is started (the system's administrator prompt unless a test replaced it).
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher;
    std::uint64_t progress_base_bytes = 0;
    bool image_first = false;
    bool deleted_space_only = false;
    bool acknowledge_unknown_encryption = false;
    bool encryption_assumed_unknown = false;
    bool resume = false;
    // What is carved is the job's own source image, which the job can still carve on a resume
    // until a carve binds an output to it.
    bool carves_acquisition = false;
};

// "Oskavel Scan {unix seconds}-{sequence, 8 digits}" below `destination`, followed by " 2", " 3", …
// when that name is taken.
std::string planned_output_path(const std::string& destination, std::uint64_t unix_seconds, std::uint64_t sequence);

// The setup of a disk-image scan: `image` is the canonical path, `output` the verified destination.
DeepScanSetup disk_image_setup(packaged_engines::VerifiedEngine photorec, const std::string& image,
                               const destinations::RecoveryDestinationIdentity& output, std::uint64_t sequence);

// The setup of an image-first deep scan of a live source that this process images itself:
// `label` is the verified source's display text, `workspace` the image workspace's identity.
DeepScanSetup live_source_setup(packaged_engines::VerifiedEngine photorec, const sources::ResolvedLiveSource& source,
                                std::string label, const destinations::RecoveryDestinationIdentity& workspace,
                                const destinations::RecoveryDestinationIdentity& output, std::uint64_t sequence,
                                bool acknowledge_unknown_encryption, bool encryption_assumed_unknown);

// A failed imaging run, or a start that failed once the image and checkpoint were bound, must not
// leave its acquisition queued or acquiring: start-up repair pauses only the acquisitions of jobs
// still active, so this one would never become resumable. It is paused with what its checkpoint
// `map_name` in the workspace holds (nothing copied when there is none). Best effort.
void pause_unfinished_acquisition(CatalogMutex& catalog, const std::string& job_id, const std::string& workspace_path,
                                  std::optional<std::uint64_t> source_capacity, const std::string& map_name) noexcept;

// A new imaging run that ended in an error before a byte was imaged (approval declined or
// unavailable, the broker refusing, a run that never started, an image that could not take its
// size) leaves nothing to resume: the empty image and checkpoint go and the job lets go of them, so
// that it fails with its cause rather than offering to resume nothing. An acquisition that imaged
// anything, or files not provably the job's own, stay paused. Not for a resumed run: the paused
// acquisition the user kept stays paused for the next resume. Call after
// pause_unfinished_acquisition. Best effort.
void release_unimaged_acquisition(const volumes::tools::Host& inventory, CatalogMutex& catalog,
                                  const std::string& job_id) noexcept;

// pause_unfinished_acquisition for the setup's workspace and source capacity.
void pause_unfinished_acquisition(CatalogMutex& catalog, const std::string& job_id, const DeepScanSetup& setup,
                                  const std::string& map_name) noexcept;

// Whether a physical device is to be carved whole with its encryption status unknown: ready
// (health aside), not failing, with no known encrypted volume, no logical volume shown and an
// incomplete encryption inventory.
bool encryption_assumed_unknown(const sources::ResolvedLiveSource& source);

// How the unreadable-bytes warning names the image: one this process made, or one the broker
// made or a resume found complete.
inline constexpr std::string_view kResumableSourceImage = "The resumable source image";
inline constexpr std::string_view kSourceImage = "The source image";

// A complete image replaces the live source as what is carved (carves_acquisition), and the
// carving's progress follows the imaging's in the second half of the bar. Unreadable bytes become
// the carried warning "{image_name} contains {n} unreadable bytes …".
void apply_complete_image(DeepScanSetup& setup, const std::string& image_path, std::uint64_t unreadable_bytes,
                          std::string_view image_name);

// What an image-first scan reports when its image is not complete yet.
oskavel_core::found_files::models::ScanReport incomplete_image_report(const DeepScanSetup& setup);
// What it reports when it was stopped once its image was complete but before the carving began.
oskavel_core::found_files::models::ScanReport uncarved_image_report(const DeepScanSetup& setup);

// The device paths of the live source that texts must not show: none for a disk image. Where the
// host's nodes have other names than the inventory's paths, the nodes too.
std::vector<std::string> redaction_paths(const DeepScanSetup& setup, const volumes::tools::Host& inventory);
// A text of PhotoRec or its driver as the user may see it.
std::string redact_deep_scan_message(std::string_view text, const DeepScanSetup& setup,
                                     const volumes::tools::Host& inventory);

// What imaging the source first ended with: none when the image is complete (the setup now carves
// it), or the report of an image left paused.
using SourceImaging = std::expected<std::optional<oskavel_core::found_files::models::ScanReport>, errors::Failure>;

}  // namespace oskavel_desktop::scanning::deep_scan
