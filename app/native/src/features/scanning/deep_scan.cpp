/*
 * Builds the plan of a deep scan and changes it as the scan advances. A disk image gets a setup
 * that can be carved at once, while a live source gets one marked to be imaged first, which
 * apply_complete_image later rewrites in place so that the carving reads the image. A run stopped
 * between those stages yields a cancelled report without items. After a failed imaging run the job
 * is settled through the shared catalog: pause_unfinished_acquisition first, then
 * release_unimaged_acquisition, which acts only on an acquisition already paused.
 */
#include "features/scanning/deep_scan.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/carved_files.hpp"
#include "domain/imaging/imaging.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_desktop::scanning::deep_scan {

namespace models = oskavel_core::found_files::models;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

// Only proposes a name; nothing is created or reserved here. Sequence 7 at second 1700000000 gives
// "Oskavel Scan 1700000000-00000007", and "Oskavel Scan 1700000000-00000007 2" if that exists.
// Eight digits are a minimum width, so a larger sequence is written in full.
std::string planned_output_path(const std::string& destination, std::uint64_t unix_seconds, std::uint64_t sequence) {
    char sequence_digits[32];
    std::snprintf(sequence_digits, sizeof sequence_digits, "%08llu", static_cast<unsigned long long>(sequence));
    const std::string planned =
        paths::join(destination, "Oskavel Scan " + std::to_string(unix_seconds) + "-" + sequence_digits);
    // A run ended in its first second (the application killed or quit as it started) leaves its
    // folder, and the next start of the same sequence within that second would be refused for it.
    std::string free = planned;
    // lstat does not follow links, so even a dangling symbolic link counts as a taken name. The
    // last suffix tried is " 999".
    struct stat existing {};
    for (int n = 2; ::lstat(free.c_str(), &existing) == 0 && n < 1000; ++n) free = planned + " " + std::to_string(n);
    return free;
}

namespace {

// A clock set before 1970 gives 0 instead of a negative count wrapped into a huge unsigned one.
std::uint64_t unix_seconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return now.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())
                           : 0;
}

}  // namespace

// The one destination serves as both workspace and output, since no image has to be made.
// image_first stays false and live_source empty, so the run goes straight to carving and has no
// device path to redact.
DeepScanSetup disk_image_setup(packaged_engines::VerifiedEngine photorec, const std::string& image,
                               const destinations::RecoveryDestinationIdentity& output, std::uint64_t sequence) {
    DeepScanSetup setup;
    struct stat status {};
    // If stat fails, the capacity stays empty, and so does the progress total copied from it; the
    // setup is still returned.
    if (::stat(image.c_str(), &status) == 0) setup.source_capacity_bytes = static_cast<std::uint64_t>(status.st_size);
    setup.progress_total_bytes = setup.source_capacity_bytes;
    setup.photorec = std::move(photorec);
    setup.source_path = image;
    setup.source_label = text::utf8_lossy(image);
    setup.workspace_identity = output;
    setup.output_identity = output;
    setup.output_path = planned_output_path(output.canonical_path, unix_seconds_now(), sequence);
    return setup;
}

// A source that resolves to no device, such as a volume, answers false. One known volume or a
// complete encryption inventory is enough to do the same.
bool encryption_assumed_unknown(const sources::ResolvedLiveSource& source) {
    const volumes::DiscoveredDevice* device = source.device();
    if (device == nullptr) return false;
    const volumes::SourceDevice& d = device->device;
    return d.acquisition_supported && !d.failing_media && !d.contains_encrypted_volume && d.volumes.empty() &&
           !d.encryption_inventory_complete;
}

DeepScanSetup live_source_setup(packaged_engines::VerifiedEngine photorec, const sources::ResolvedLiveSource& source,
                                std::string label, const destinations::RecoveryDestinationIdentity& workspace,
                                const destinations::RecoveryDestinationIdentity& output, std::uint64_t sequence,
                                bool acknowledge_unknown_encryption, bool encryption_assumed) {
    DeepScanSetup setup;
    setup.source_capacity_bytes = source.token_capacity_bytes();
    // The source is passed over twice, once to image it and once to carve the image, so 500 bytes
    // make a total of 1000. The limit is 2^63 - 1, whose double still fits 64 unsigned bits; above
    // it the total stays empty rather than wrapping.
    if (setup.source_capacity_bytes && *setup.source_capacity_bytes <= kLargestTotal) {
        setup.progress_total_bytes = 2 * *setup.source_capacity_bytes;
    }
    setup.live_source = source;
    setup.photorec = std::move(photorec);
    setup.source_path = source.raw_device_path();
    setup.source_label = std::move(label);
    // Only a volume can ask for deleted space alone; a whole device keeps that flag false.
    if (const auto* volume = source.volume()) {
        setup.source_roots = volume->mount_paths;
        setup.deleted_space_only = volume->volume.deleted_space_scan_supported;
    } else if (const auto* device = source.device()) {
        setup.source_roots = device->mount_paths;
    }
    setup.workspace_identity = workspace;
    setup.output_identity = output;
    setup.output_path = planned_output_path(output.canonical_path, unix_seconds_now(), sequence);
    // Until the image is complete source_path names the live device, and this flag is what keeps
    // the run from carving it directly.
    setup.image_first = true;
    setup.acknowledge_unknown_encryption = acknowledge_unknown_encryption;
    setup.encryption_assumed_unknown = encryption_assumed;
    return setup;
}

// live_source is kept on purpose: redaction_paths still needs it to hide the device's paths while
// the image is carved.
void apply_complete_image(DeepScanSetup& setup, const std::string& image_path, std::uint64_t unreadable_bytes,
                          std::string_view image_name) {
    setup.source_path = image_path;
    setup.image_first = false;
    setup.carves_acquisition = true;
    // These were the mount paths of the live source; what is carved from here on is a file.
    setup.source_roots.clear();
    const auto capacity = setup.source_capacity_bytes;
    // With a capacity of 500 the carving starts at 500 of 1000. With an unknown capacity the base
    // is 0 and no total is set, the reset making sure that no earlier total survives.
    setup.progress_base_bytes = capacity.value_or(0);
    setup.progress_total_bytes.reset();
    if (capacity && *capacity <= kLargestTotal) setup.progress_total_bytes = 2 * *capacity;
    // A count of zero leaves a warning carried from before untouched.
    if (unreadable_bytes > 0) {
        setup.carried_warning = std::string(image_name) + " contains " + std::to_string(unreadable_bytes) +
                                " unreadable bytes recorded as explicit zero-filled gaps; recovered files that cross "
                                "those regions may be incomplete";
    }
}

namespace {

// run_deep_scan recognises such a report by its cancelled flag, its lack of items and this text as
// first warning, and then adds no encryption or carried warning. Another warning placed ahead of
// it would break that match.
models::ScanReport stopped_image_report(const DeepScanSetup& setup, std::string_view why) {
    models::ScanReport report;
    report.source = setup.source_label;
    report.warnings.emplace_back(why);
    report.cancelled = true;
    return report;
}

}  // namespace

models::ScanReport incomplete_image_report(const DeepScanSetup& setup) {
    return stopped_image_report(setup, kIncompleteImage);
}

models::ScanReport uncarved_image_report(const DeepScanSetup& setup) { return stopped_image_report(setup, kUncarvedImage); }

std::vector<std::string> redaction_paths(const DeepScanSetup& setup, const volumes::tools::Host& inventory) {
    if (!setup.live_source) return {};
    std::vector<std::string> out;
    if (const auto* volume = setup.live_source->volume()) {
        out = {volume->raw_device_path, volume->backing_raw_device_path};
    } else if (const auto* device = setup.live_source->device()) {
        out = {device->raw_device_path, device->raw_device_path};
    }
    // On this host the engine is handed the node itself, and may name it.
    if (inventory.nodes) {
        // The count is taken before the loop because the loop appends to the same vector;
        // otherwise the added nodes would be looked up in turn. A node equal to its path is not
        // added again.
        const std::size_t named = out.size();
        for (std::size_t i = 0; i < named; ++i) {
            std::string node = inventory.nodes->node_path(out[i]);
            if (node != out[i]) out.push_back(std::move(node));
        }
    }
    return out;
}

std::string redact_deep_scan_message(std::string_view message, const DeepScanSetup& setup,
                                     const volumes::tools::Host& inventory) {
    return carved_files::redact_device_paths(message, redaction_paths(setup, inventory));
}

// The catalog is locked twice, with the checkpoint read from disk in between, so that other
// threads do not wait on file access. A job that is neither queued nor acquiring is left as it is.
void pause_unfinished_acquisition(CatalogMutex& catalog, const std::string& job_id, const std::string& workspace_path,
                                  std::optional<std::uint64_t> source_capacity, const std::string& map_name) noexcept {
    try {
        std::optional<std::uint64_t> bound_capacity;
        {
            auto held = catalog.lock();
            if (!held) return;
            auto job = (*held)->get_job(job_id);
            if (!job || !*job) return;
            const auto status = (*job)->acquisition_progress.status;
            if (status != catalog::AcquisitionJobStatus::Queued && status != catalog::AcquisitionJobStatus::Acquiring) {
                return;
            }
            // The capacity bound to the job wins over the caller's. Only a positive value is
            // taken, so the cast to unsigned cannot turn a negative one into a huge size.
            if (const auto bound = (*job)->acquisition_binding.source_capacity_bytes; bound && *bound > 0) {
                bound_capacity = static_cast<std::uint64_t>(*bound);
            }
        }
        const std::uint64_t capacity = bound_capacity.value_or(source_capacity.value_or(0));
        // Used when no checkpoint can be loaded: for a capacity of 1000 nothing is recovered or
        // unreadable and all 1000 bytes are pending.
        oskavel_core::imaging::AcquisitionProgress counters{capacity, 0, 0, capacity, 0};
        const std::string map_path = paths::join(workspace_path, map_name);
        if (auto loaded = oskavel_core::imaging::FileAcquisitionMapStore(map_path).load(); loaded && *loaded) {
            counters = imaging::map_progress(**loaded);
        }
        auto held = catalog.lock();
        if (!held) return;
        (void)(*held)->update_acquisition_progress(job_id, catalog::AcquisitionJobStatus::Paused, counters.recovered_bytes,
                                                   counters.unreadable_bytes, counters.pending_bytes, counters.pass);
    } catch (...) {
    }
}

void release_unimaged_acquisition(const volumes::tools::Host& inventory, CatalogMutex& catalog,
                                  const std::string& job_id) noexcept {
    try {
        // The job is moved out of the locked block so that the files can be removed without
        // holding the catalog.
        std::optional<catalog::JobSummary> job;
        {
            auto held = catalog.lock();
            if (!held) return;
            auto found = (*held)->get_job(job_id);
            if (!found || !*found) return;
            job = std::move(**found);
        }
        const auto& progress = job->acquisition_progress;
        // Unreadable bytes count as work done too: an image with 0 recovered and 512 unreadable
        // bytes is kept for a resume.
        if (!job->acquisition_binding.image_path || progress.status != catalog::AcquisitionJobStatus::Paused ||
            progress.recovered_bytes != 0 || progress.unreadable_bytes != 0) {
            return;
        }
        // Files first: should the catalog then fail, it names removed files, which a removal of the
        // job accepts, rather than leaving files that nothing names. The files decide, not the
        // counts read above: a helper left running may have imaged since.
        if (!imaging::remove_acquisition_artifacts(inventory, *job, imaging::ArtifactRemoval::OnlyUnimaged))
            return;
        // Reached only once the removal has succeeded; if it declines or fails, the job keeps its
        // image and stays paused.
        auto held = catalog.lock();
        if (!held) return;
        (void)(*held)->forget_unimaged_acquisition(job_id);
    } catch (...) {
    }
}

// The setup's capacity is only a fallback here, used when the job's binding holds none.
void pause_unfinished_acquisition(CatalogMutex& catalog, const std::string& job_id, const DeepScanSetup& setup,
                                  const std::string& map_name) noexcept {
    scanning::deep_scan::pause_unfinished_acquisition(catalog, job_id, setup.workspace_identity.canonical_path,
                                            setup.source_capacity_bytes, map_name);
}

}  // namespace oskavel_desktop::scanning::deep_scan
