/*
 * Turns the page's scan request into a running job, or into a refusal the user can read.
 * start_scan_inner sorts the request by source: a disk image gets a deep-scan plan, while a folder
 * or mounted volume is resolved afresh and matched with its selection token for a quick scan.
 * These checks come before the job row, so a refusal among them creates no job. After that the
 * order is row, source identities for a live source, cancel flag, thread, and a failure on the way
 * marks the job failed. The returned job id means that the thread was started, not that the scan
 * succeeded.
 */
#include "commands/scan_start.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "commands/deep_scan.hpp"
#include "commands/destinations.hpp"
#include "commands/engines.hpp"
#include "commands/jobs.hpp"
#include "commands/quick_scan.hpp"
#include "volumes/platform.hpp"
#include "volumes/resolution.hpp"

namespace oskavel_desktop::commands::scan_start {

namespace json = oskavel_core::base::json;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using sources::ResolvedLiveSource;

namespace {

// The string error converts to errors::Failure where a caller returns that, so the same helper
// serves both kinds of result here.
std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// A verified quick-scan source: the canonical folder to walk and the volume that holds it.
struct DirectorySource {
    std::string path;
    volumes::DiscoveredVolume volume;
};

// Returns the folder only when it is still on the volume the user picked it from; the page must
// send back both the volume id and the selection token.
std::expected<DirectorySource, std::string> verify_folder(const volumes::Host& host, const sources::FolderSource& folder,
                                                          bool deep, const state::SourceTokenSecret& key) {
    // Links are resolved once here, and the later checks and the walk use this canonical path
    // instead of the one the page sent.
    auto canonical = paths::canonicalize(folder.path);
    if (!canonical) {
        return refuse("The selected folder is unavailable: " + volumes::platform::system_text(canonical.error()));
    }
    struct stat status {};
    if (::stat(canonical->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return refuse("The selected source is not a readable folder");
    }
    // A missing id or token is a refusal, not a skipped check: the path alone cannot show that
    // another volume has not been mounted there since.
    if (!folder.expected_volume_id) {
        return refuse("The folder selection token is missing its volume identity. Refresh the source list and "
                      "explicitly reselect this folder");
    }
    if (!folder.expected_selection_token) {
        return refuse("The folder selection token is missing. Refresh the source list and explicitly reselect this folder");
    }
    // Placed after the checks for a missing id or token, so those are reported first, and before
    // the volume is looked up, which a deep request would not use.
    if (deep) return refuse(kDeepScansUnavailable);
    auto resolved = volumes::resolve_source_path(host, *canonical);
    if (!resolved) return std::unexpected(resolved.error().to_string());
    // The id is compared with the volume that holds the folder now; the token is then checked
    // against that same fresh volume with the application's key.
    if (auto same = volumes::validate_resolved_volume_id(folder.expected_volume_id, resolved->discovered_volume.volume.id);
        !same) {
        return std::unexpected(same.error().to_string());
    }
    // The volume is not moved into this temporary, because the return below still needs it.
    if (auto token = ResolvedLiveSource(resolved->discovered_volume).validate_selection_token(*folder.expected_selection_token, key);
        !token) {
        return std::unexpected(std::move(token.error()));
    }
    return DirectorySource{std::move(*canonical), std::move(resolved->discovered_volume)};
}

// Turns a mounted volume into a folder to walk, its mount point, so volumes and folders share the
// rest of the start.
std::expected<DirectorySource, std::string> verify_volume(const volumes::Host& host,
                                                          const sources::RecoverySourceRef& reference,
                                                          const sources::LogicalVolumeSource& chosen, bool deep,
                                                          const state::SourceTokenSecret& key) {
    if (deep) return refuse(kDeepScansUnavailable);
    // A quick scan always resolves afresh, whatever the page was shown.
    auto resolved = ResolvedLiveSource::resolve(host, reference);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (auto token = resolved->validate_selection_token(chosen.selection_token, key); !token) {
        return std::unexpected(std::move(token.error()));
    }
    const volumes::DiscoveredVolume* volume = resolved->volume();
    // The resolved source may hold no volume, and an unmounted one has no directory tree for a
    // quick scan to walk.
    if (volume == nullptr || !volume->volume.mount_point) {
        return refuse("This logical volume is not mounted, so visible-file recovery is unavailable");
    }
    auto canonical = paths::canonicalize(*volume->volume.mount_point);
    if (!canonical) {
        return refuse("The selected volume is unavailable: " + volumes::platform::system_text(canonical.error()));
    }
    // The volume is copied because the pointer leads into `resolved`, which ends with this
    // function.
    return DirectorySource{std::move(*canonical), *volume};
}

// The canonical path of an image PhotoRec can read. An image PhotoRec cannot open would end as
// an empty "ready" scan, so it is opened here as PhotoRec will, read-only, without waiting on a
// FIFO or following a link.
std::expected<std::string, std::string> verify_disk_image(const std::string& path) {
    auto canonical = paths::canonicalize(path);
    if (!canonical) return refuse("The disk image is unavailable: " + volumes::platform::system_text(canonical.error()));
    struct stat status {};
    // This first look turns away folders, FIFOs and devices before an open is tried.
    if (::stat(canonical->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return refuse("The selected disk image is not a readable file");
    }
    auto opened = oskavel_core::base::files::open_no_follow(*canonical);
    // The type is checked again on the opened file, since the path may have come to name something
    // else after the stat above.
    if (!opened || !S_ISREG(opened->status.st_mode)) return refuse("The selected disk image is not a readable file");
    // The size comes from the opened file too, so type and size describe the same one.
    if (opened->status.st_size == 0) return refuse("The disk image is empty");
    return std::move(*canonical);
}

// The plan of a disk image's deep scan; writes nothing.
std::expected<deep_scan::DeepScanSetup, errors::Failure> prepare_disk_image_scan(const host::AppHandle& app,
                                                                                  const volumes::Host& host,
                                                                                  const state::AppState& state,
                                                                                  const StartScanRequest& request,
                                                                                  const std::string& image,
                                                                                  std::uint64_t sequence) {
    // The engine is looked up first, so a missing one is reported before the destination is
    // examined.
    auto photorec = engines::find_photorec(app);
    if (!photorec) return refuse("The packaged PhotoRec recovery engine is unavailable");
    if (!request.output_path) return refuse("Choose a recovery destination before starting a deep scan");
    // Two layers: an outer error ends the start, while an empty value inside means no identity was
    // preselected for this path, and it is captured now.
    auto preselected = destinations::preselected_recovery_destination_identity(state, *request.output_path);
    if (!preselected) return std::unexpected(std::move(preselected.error()));
    std::optional<destinations::RecoveryDestinationIdentity> output = std::move(*preselected);
    if (!output) {
        auto captured = destinations::capture_recovery_destination_identity(host, *request.output_path);
        if (!captured) return std::unexpected(std::move(captured.error()));
        output = std::move(*captured);
    }
    return deep_scan::disk_image_setup(std::move(*photorec), image, *output, sequence);
}

// Registers the job's cancel flag and hands the work to the job's own thread.
std::expected<void, errors::Failure> start_thread(const host::AppHandle& app, const volumes::Host& host,
                                                  const state::AppState& state, const std::string& job_id,
                                                  decltype(quick_scan::ScanThreadInputs::work) work) {
    // Registered before the thread exists, so a cancel request finds the job from the moment it
    // can run. A refusal here is handled by the callers, which mark the job failed.
    auto registration = jobs::register_cancel_flag(state, job_id);
    if (!registration) return refuse(state::scan_state_unavailable);
    quick_scan::ScanThreadInputs inputs{app, host, job_id, std::move(work), std::move(*registration), state.catalog};
    try {
        // Nobody joins the thread. It gets the inputs moved into it, the registration among them,
        // so they do not depend on this call's stack.
        std::thread(quick_scan::run_scan_thread, std::move(inputs)).detach();
    } catch (const std::system_error&) {
        // The setup worker itself is lost; the job must not stay scanning meanwhile.
        jobs::mark_catalog_failed(*state.catalog, job_id, "failed to spawn thread");
        throw std::runtime_error("failed to spawn thread");
    }
    return {};
}

// Everything that happens once the job row exists; its refusals leave the job failed.
std::expected<void, errors::Failure> start_job(const host::AppHandle& app, const volumes::Host& host,
                                               const state::AppState& state, const std::string& job_id,
                                               const live_sources::LiveSourceMediaIdentity& source) {
    {
        // The lock lives only in this block. It must be free before the next block takes it, and
        // before start_thread, whose new thread and failure path also work with the catalog.
        auto held = state.catalog->lock();
        if (!held) return refuse(state::catalog_unavailable);
        if (auto stored = (*held)->set_source_media_identity(job_id, source.media_identity, source.media_capacity_bytes);
            !stored) {
            return std::unexpected(errors::Failure::catalog(stored.error().to_string()));
        }
    }
    {
        auto held = state.catalog->lock();
        if (!held) return refuse(state::catalog_unavailable);
        // Both identities are stored before the thread starts, so the row already says which
        // medium and volume the scan belongs to.
        if (auto stored = (*held)->set_source_volume_identity(job_id, source.volume_uuid, source.volume_capacity_bytes);
            !stored) {
            return std::unexpected(errors::Failure::catalog(stored.error().to_string()));
        }
    }
    // The whole identity, canonical path included, becomes the thread's work.
    return start_thread(app, host, state, job_id, source);
}

std::expected<std::string, errors::Failure> start_disk_image_scan(const host::AppHandle& app, const volumes::Host& host,
                                                                  const state::AppState& state,
                                                                  const StartScanRequest& request,
                                                                  const std::string& image) {
    // The number is taken before the plan because the plan needs it for the output folder's name;
    // the job id and the folder share it. A refused plan just leaves a gap in the numbering.
    const std::uint64_t sequence = jobs::next_job_sequence(state);
    const std::string job_id = jobs::make_job_id("scan", sequence);
    auto setup = prepare_disk_image_scan(app, host, state, request, image, sequence);
    if (!setup) return std::unexpected(std::move(setup.error()));
    // Copied out now, since the setup is moved into the thread's inputs below.
    const std::string source_label = setup->source_label;
    auto started = jobs::create_catalog_job(state, job_id, source_label, "disk_image");
    if (started) started = start_thread(app, host, state, job_id, std::move(*setup));
    // Reached when either the row or the thread failed. The error text is read for the row first
    // and only then moved to the caller.
    if (!started) {
        jobs::mark_catalog_failed(*state.catalog, job_id, started.error().text());
        return std::unexpected(std::move(started.error()));
    }
    return job_id;
}

}  // namespace

// Reads the request from an object or from an array by position. Unknown keys are refused, and of
// repeated keys the last one counts.
json::Result<StartScanRequest> StartScanRequest::read(const json::Value& value) {
    StartScanRequest request;
    static constexpr json::Record kRecord{.name = "struct StartScanRequest",
                                          .duplicates = json::Duplicates::KeepLast,
                                          .unknown_keys = json::UnknownKeys::Refuse,
                                          .optional_trailing_values = true};
    // The first four values are required in an array and the two acknowledgements may be left off
    // its end: 3 items are refused here, 4 or 5 go on to the reader.
    if (value.kind == json::Kind::Array && value.items.size() < 4) {
        return json::fail(json::invalid_length(value.items.size(), "struct StartScanRequest with 6 elements", value.end));
    }
    // The order of the fields is also their order in an array, so moving one changes what such a
    // request means. The two defaulted fields keep their initial value when absent.
    auto read = json::read_record(
        value, kRecord,
        {json::field("source", request.source, sources::RecoverySourceRef::read),
         json::field("scanKind", request.scan_kind), json::field("outputPath", request.output_path),
         json::field("imageWorkspacePath", request.image_workspace_path),
         json::defaulted_field("acknowledgeSystemVolumeRisk", request.acknowledge_system_volume_risk),
         json::defaulted_field("acknowledgeUnknownEncryptionWholeMediaCarve",
                               request.acknowledge_unknown_encryption_whole_media_carve)});
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

std::expected<std::string, errors::Failure> start_scan_inner(const host::AppHandle& app, const volumes::Host& host,
                                                             StartScanRequest request, const state::AppState& state) {
    if (request.scan_kind != "quick" && request.scan_kind != "deep") return refuse("scanKind must be either quick or deep");
    const bool deep = request.scan_kind == "deep";
    const auto& reference = request.source.value();
    // Consent given for any other source is refused instead of ignored, so a mix-up on the page is
    // noticed before anything starts.
    if (request.acknowledge_unknown_encryption_whole_media_carve &&
        !std::holds_alternative<sources::PhysicalDeviceSource>(reference)) {
        return refuse("Unknown-encryption whole-media consent is valid only for an explicitly selected physical device");
    }

    const state::SourceTokenSecret& key = *state.source_token_secret;
    // Starts as a refusal that the folder and volume branches replace. A deep request for a
    // physical device passes its branch without setting it, so this text is the answer it gets.
    std::expected<DirectorySource, std::string> verified = refuse(kDeepScansUnavailable);
    if (const auto* folder = std::get_if<sources::FolderSource>(&reference)) {
        verified = verify_folder(host, *folder, deep, key);
    } else if (const auto* volume = std::get_if<sources::LogicalVolumeSource>(&reference)) {
        verified = verify_volume(host, request.source, *volume, deep, key);
    } else if (std::holds_alternative<sources::PhysicalDeviceSource>(reference)) {
        if (!deep) {
            return refuse("Quick recovery is unavailable for a physical device. Analyze its filesystems or explicitly "
                          "choose whole-media deep recovery");
        }
    } else if (const auto* image = std::get_if<sources::DiskImageSource>(&reference)) {
        if (!deep) return refuse("Disk images require a deep recovery scan");
        auto canonical = verify_disk_image(image->path);
        if (!canonical) return std::unexpected(std::move(canonical.error()));
        // An image returns here because it has no volume: the health and identity checks below
        // concern live sources only.
        return start_disk_image_scan(app, host, state, request, *canonical);
    }
    if (!verified) return std::unexpected(std::move(verified.error()));
    const volumes::DiscoveredVolume& volume = verified->volume;

    // Asked before any job exists: walking a whole tree puts load on a drive that is already
    // reported as failing.
    if (volume.volume.failing_media) {
        return refuse("The selected media reports a failing, critical, or predictive-failure health state. Do not run "
                      "a recursive live scan; create a fault-tolerant resumable image first");
    }

    // From here a refusal only uses up the number, as the row is created further down.
    const std::uint64_t sequence = jobs::next_job_sequence(state);
    const std::string job_id = jobs::make_job_id("scan", sequence);
    // The label is for display and may have replaced invalid bytes; the scan itself uses the exact
    // path in `source`.
    const std::string source_label = text::utf8_lossy(verified->path);

    // The identity record has no empty values, so each part must be known before it is built; the
    // optionals are opened below without another test.
    if (!volume.media_identity) return refuse("The source media identity is unavailable; refresh and reselect the source");
    if (!volume.media_capacity_bytes) {
        return refuse("The source media capacity is unavailable; refresh and reselect the source");
    }
    if (!volume.volume_uuid) return refuse("The source volume identity is unavailable; refresh and reselect the source");
    // A capacity of zero counts as unknown, since it could not tell one volume from another.
    if (!volume.volume.capacity_bytes || *volume.volume.capacity_bytes == 0) {
        return refuse("The source volume capacity is unavailable; refresh and reselect the source");
    }
    const live_sources::LiveSourceMediaIdentity source{verified->path, *volume.media_identity, *volume.volume_uuid,
                                                       *volume.media_capacity_bytes, *volume.volume.capacity_bytes};

    // A mounted volume is recorded as "folder" too, because both were reduced to a path to walk.
    auto started = jobs::create_catalog_job(state, job_id, source_label, "folder");
    // Runs only when the row was created, since start_job stores the identities under this job id.
    if (started) started = start_job(app, host, state, job_id, source);
    if (!started) {
        // No thread will ever close this job: close it now, as the next start-up would.
        jobs::mark_catalog_failed(*state.catalog, job_id, started.error().text());
        return std::unexpected(std::move(started.error()));
    }
    return job_id;
}

}  // namespace oskavel_desktop::commands::scan_start
