/*
 * Turns a recorded job back into a running scan. resume_scan_inner checks the identifier, copies
 * the job out of the catalog and picks one of two builders by acquisition status. Both builders
 * return a DeepScanSetup and take their output folder from resume_deep_scan_output, but only the
 * one for a paused acquisition resolves the live source. hand_over then changes the job's status,
 * registers its cancel flag and starts the thread, in that order. The job's record is not changed
 * before hand_over, so a check that can refuse belongs ahead of it.
 */
#include "page/commands/resume_scan.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/jobs.hpp"
#include "domain/live_sources.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/source_identity.hpp"
#include "domain/sources.hpp"
#include "features/scanning/broker_imaging.hpp"
#include "features/scanning/deep_scan.hpp"
#include "features/scanning/scan_thread.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_desktop::commands::resume_scan {

namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using scanning::deep_scan::DeepScanSetup;
using destinations::RecoveryDestinationIdentity;

namespace {

// The largest capacity whose double still fits 64 unsigned bits: 2 * (2^63 - 1) is 2^64 - 2.
// progress_total relies on this bound.
constexpr std::uint64_t kLargestSignedCapacity = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using errors::Code;
using errors::refuse;

// Compares against the room left above a, so the test itself cannot wrap. With a two below the
// maximum and b = 5, 5 > 2 holds and the result is the maximum instead of a small wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The catalog keeps capacities signed. A negative one is treated like a missing one, because the
// cast would turn -1 into the largest unsigned value; zero passes through.
std::optional<std::uint64_t> stored_capacity(const std::optional<std::int64_t>& value) {
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

// Twice the capacity, the bar's whole length: imaging fills the first half, carving the second.
std::optional<std::uint64_t> progress_total(std::uint64_t capacity) {
    // A capacity too large to double gives no total rather than a wrapped one. A capacity of 100
    // gives 200.
    if (capacity > kLargestSignedCapacity) return std::nullopt;
    return capacity * 2;
}

// A non-empty parent of a recorded path; "/" counts, "" (a bare name) does not.
std::optional<std::string> parent_of(std::string_view path) {
    auto parent = paths::parent(path);
    if (!parent || parent->empty()) return std::nullopt;
    return std::string(*parent);
}

// What the broker still has to write: the checkpoint's pending and unreadable bytes (it retries
// the unreadable ones), or the whole source when no checkpoint can be read.
std::uint64_t still_to_image(const catalog::JobAcquisitionBinding& binding, std::uint64_t capacity) {
    // Without a map there is nothing to subtract, so the estimate errs on the large side. The same
    // holds when the map fails to load or loads as empty.
    if (!binding.map_path) return capacity;
    auto loaded = oskavel_core::imaging::FileAcquisitionMapStore(*binding.map_path).load();
    if (!loaded || !*loaded) return capacity;
    const auto counted = imaging::map_progress(**loaded);
    // With 30 bytes pending and 2 unreadable the answer is 32, whatever the capacity is; bytes
    // already recovered are not counted again.
    return saturating_add(counted.pending_bytes, counted.unreadable_bytes);
}

// Compares the paths component by component, not as raw text.
bool same_components(std::string_view a, std::string_view b) { return paths::components(a) == paths::components(b); }

// Builds the setup for carving an image that is already whole. The live source is neither resolved
// nor needed: the validated image stands in for it, so live_source, the privileged operation and
// the progress total stay unset.
std::expected<DeepScanSetup, errors::Failure> completed_image_setup(const volumes::tools::Host& inventory,
                                                                     const catalog::JobSummary& job,
                                                                     const std::string& job_id,
                                                                     packaged_engines::VerifiedEngine photorec) {
    auto completed = imaging::validate_completed_acquisition(inventory, job);
    if (!completed) return std::unexpected(std::move(completed.error()));
    // Read only after the acquisition has been validated. The capacity comes from the job's
    // binding, not from the image file's size.
    const auto capacity = stored_capacity(job.acquisition_binding.source_capacity_bytes);
    if (!capacity) return refuse(Code::Io, "The completed acquisition capacity is missing");
    auto output = resume_deep_scan_output(inventory, job, completed->destination, job_id);
    if (!output) return std::unexpected(std::move(output.error()));

    DeepScanSetup setup;
    setup.source_capacity_bytes = *capacity;
    setup.photorec = std::move(photorec);
    setup.source_label = job.source_path;
    setup.workspace_identity = completed->destination;
    setup.output_identity = std::move(output->first);
    setup.output_path = std::move(output->second);
    // Points the setup at the finished image and passes on how many of its bytes could not be
    // read. It takes the whole setup by reference, so keep it after the assignments above.
    scanning::deep_scan::apply_complete_image(setup, completed->image_path, completed->unreadable_bytes, scanning::deep_scan::kSourceImage);
    // No volume is resolved on this path, so the recorded scope decides. A job without a scope
    // compares unequal and gets false.
    setup.deleted_space_only = job.acquisition_binding.scope == imaging::kLogicalVolumeScope;
    return setup;
}

// Builds the setup for imaging on from a checkpoint. The order matters: first the recorded facts,
// then the reconnected source, then the destination, and last the operation for the broker, which
// needs all three. Each failure returns before the job has been touched.
std::expected<DeepScanSetup, errors::Failure> paused_acquisition_setup(const volumes::tools::Host& inventory,
                                                                        const catalog::JobSummary& job,
                                                                        const std::string& job_id,
                                                                        packaged_engines::VerifiedEngine photorec) {
    const auto& binding = job.acquisition_binding;
    // The next four checks guard the optionals dereferenced below. Without scope, media identity
    // and both capacities, a reconnected disk could not be matched to the one that was being
    // imaged.
    if (!binding.scope) return refuse(Code::Io, "The paused acquisition has no source scope binding");
    if (!job.source_identity.media_identity)
        return refuse(Code::Io, "The paused acquisition has no physical-media identity");
    if (!job.source_identity.media_capacity_bytes)
        return refuse(Code::Io, "The paused acquisition has no physical-media capacity");
    const auto capacity = stored_capacity(binding.source_capacity_bytes);
    if (!capacity) return refuse(Code::Io, "The paused acquisition has no source capacity");
    const std::string& media_identity = *job.source_identity.media_identity;
    const std::uint64_t media_capacity = *job.source_identity.media_capacity_bytes;

    // Looks the medium up by its recorded identity, capacities and volume UUID, not by the device
    // path of the earlier run, since a disk can come back under another path.
    auto source = sources::ResolvedLiveSource::resolve_acquisition_media(inventory, *binding.scope, media_identity,
                                                                         media_capacity, *capacity,
                                                                         binding.source_volume_uuid);
    if (!source) return std::unexpected(std::move(source.error()));
    // Both pointers refer into source. The code expects a whole device or a volume: where device
    // is null, volume is used. They must not be used once source has been moved into the setup.
    const volumes::DiscoveredDevice* device = source->device();
    const volumes::DiscoveredVolume* volume = source->volume();

    // Asked again on resume because the disk may have been attached to another machine, or started
    // from, since the pause.
    if ((device != nullptr && device->device.system_disk) || (volume != nullptr && volume->volume.system_volume)) {
        return refuse(Code::Io,
                      "The paused source is now part of the running startup disk. Attach it to another machine "
                      "before resuming");
    }
    // Whether the user must accept that encryption could not be ruled out: a resumed device is
    // refused only for what consent cannot answer.
    const bool unknown_encryption = device != nullptr && !device->device.encryption_inventory_complete;
    if (volume != nullptr && !volume->volume.acquisition_supported) {
        return refuse(Code::Io, "The reconnected logical volume is not safe to acquire");
    }
    // The physical policy applies to whole devices; a volume has already been judged by its own
    // acquisition_supported flag above.
    if (device != nullptr) {
        if (auto allowed = live_sources::validate_physical_acquisition_policy(*source, unknown_encryption); !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
    }

    if (!binding.image_path) return refuse(Code::Io, "The paused acquisition image path is missing");
    // The workspace is the folder that holds the partial image, so imaging goes on beside the data
    // already written. A bare file name has no such folder and is refused.
    const auto image_directory = parent_of(*binding.image_path);
    if (!image_directory) return refuse(Code::Io, "The paused acquisition image has no destination directory");
    auto workspace = destinations::capture_recovery_destination_identity(inventory, *image_directory);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    // The destination is checked against the source medium by identity and capacity, as the
    // folder's path alone does not show which disk lies behind it now.
    if (auto off_source = destinations::validate_recovery_destination_identity(
            inventory, *workspace, destinations::SourceMedium{media_identity, media_capacity});
        !off_source) {
        return std::unexpected(std::move(off_source.error()));
    }

    auto output = resume_deep_scan_output(inventory, job, *workspace, job_id);
    if (!output) return std::unexpected(std::move(output.error()));

    // Decides who reads the source. If this process can open the raw device, operation stays empty
    // and the scan thread needs no broker; otherwise the block below prepares the request for one.
    const bool raw_readable =
        device != nullptr ? device->device.can_read_raw_device : volume->volume.can_read_raw_device;
    std::optional<protocol::BrokerOperation> operation;
    if (!raw_readable) {
        auto identity = source_identity::source_identity_for(*source);
        if (!identity) return std::unexpected(std::move(identity.error()));
        // Artifact identity and fingerprint are demanded only here because only the broker's
        // request carries them, dereferenced below.
        if (!binding.artifact_identity) return refuse(Code::Io, "The paused acquisition image identity is missing");
        if (!binding.source_fingerprint) return refuse(Code::Io, "The paused acquisition fingerprint is missing");
        // The remaining bytes and the full capacity are passed separately: for a source of 100
        // units with 30 pending and 2 unreadable, the figures are 32 and 100. Space taken by
        // finished regions is therefore not asked for twice.
        auto need = destinations::acquisition_workspace_requirement(still_to_image(binding, *capacity), *capacity, false);
        if (!need) return std::unexpected(std::move(need.error()));
        if (auto room = destinations::ensure_destination_free_space(workspace->canonical_path, *need); !room) {
            return std::unexpected(std::move(room.error()));
        }
        operation = scanning::broker_imaging::acquire_image_operation(job_id, *source, std::move(*identity), *workspace, *capacity,
                                                       true, false, unknown_encryption);
        // The reference points into operation, so the two assignments below change the request
        // itself. They tie it to the recorded image and source, and must come before operation is
        // moved into the setup.
        auto& acquire = std::get<protocol::BrokerOperation::AcquireImage>(operation->value);
        acquire.artifact_identity = *binding.artifact_identity;
        acquire.source_fingerprint = *binding.source_fingerprint;
    }

    DeepScanSetup setup;
    setup.source_capacity_bytes = *capacity;
    setup.progress_total_bytes = progress_total(*capacity);
    setup.photorec = std::move(photorec);
    setup.source_path = source->raw_device_path();
    setup.source_label = job.source_path;
    setup.source_roots = device != nullptr ? device->mount_paths : volume->mount_paths;
    setup.workspace_identity = std::move(*workspace);
    setup.output_identity = std::move(output->first);
    setup.output_path = std::move(output->second);
    // Where the progress bar starts: with capacity 100, 60 bytes recovered and 2 unreadable, it
    // begins at 62 of a total of 200. Missing counts are taken as zero.
    setup.progress_base_bytes = saturating_add(job.acquisition_progress.recovered_bytes.value_or(0),
                                               job.acquisition_progress.unreadable_bytes.value_or(0));
    setup.image_first = true;
    // Here the volume found now decides, not the recorded scope; for a whole device it is false.
    setup.deleted_space_only = volume != nullptr && volume->volume.deleted_space_scan_supported;
    setup.acknowledge_unknown_encryption = unknown_encryption;
    setup.encryption_assumed_unknown = unknown_encryption;
    setup.resume = true;
    // Moved last, because device and volume above still point into source and are read for the
    // mount paths and the volume flag.
    setup.live_source = std::move(*source);
    if (operation) {
        setup.privileged_operation = std::move(operation);
    }
    return setup;
}

// Puts the job back to scanning and starts its thread. Once the job is scanning, every way out
// but the started thread leaves it failed with the reason: a job left scanning would refuse
// resume and deletion until the next start-up.
std::expected<void, errors::Failure> hand_over(const host::AppHandle& app, const volumes::tools::Host& inventory,
                                               const state::AppState& state, const std::string& job_id,
                                               DeepScanSetup setup, const ThreadStarter& start_thread) {
    // Declared outside the block so that the registration outlives the catalog lock and can be
    // moved into the thread's inputs.
    std::optional<jobs::CancelRegistration> registration;
    {
        // The job's return to scanning and its flag are one step under the catalog's lock, which a
        // delete checks the flags and hides the job under: it either finds this scan running or has
        // hidden the job, which then cannot be resumed. The return comes first: it succeeds for one
        // of two resumes at once only, and the other must not replace the flag of the one that runs.
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto resumed = (*held)->resume_acquisition_job(job_id); !resumed) {
            return std::unexpected(errors::Failure::catalog(resumed.error().to_string()));
        }
        auto registered = jobs::replace_cancel_flag(state, job_id);
        if (!registered) {
            // The job is already scanning at this point, so it is marked failed through the lock
            // still held. The status write's own result is dropped: the refusal is returned either
            // way.
            const auto reason = jobs::refusal_text(registered.error(), state::scan_state_unavailable);
            (void)(*held)->set_status(job_id, catalog::JobStatus::Failed, std::string(reason));
            return refuse(Code::Io, reason);
        }
        registration = std::move(*registered);
    }
    // Shared, because std::function needs a copyable callable, and because the catch below must
    // still reach the inputs after the lambda holding them has been handed away.
    auto inputs = std::make_shared<scanning::scan_thread::ScanThreadInputs>(scanning::scan_thread::ScanThreadInputs{
        app, inventory, job_id, std::move(setup), std::move(*registration), state.catalog});
    try {
        // The body moves the inputs out, so it may run once only.
        start_thread([inputs] { scanning::scan_thread::run_scan_thread(std::move(*inputs)); });
    } catch (const std::system_error&) {
        // The flag goes with the inputs that never reached a thread; the job must not stay scanning.
        inputs->cancel.release();
        // Takes the catalog itself, not the guard, which was let go at the end of the block above.
        // The failure leaves as an exception, not as a refusal, so callers of resume_scan_inner
        // must expect both.
        jobs::mark_catalog_failed(*state.catalog, job_id, "failed to spawn thread");
        throw std::runtime_error("failed to spawn thread");
    }
    return {};
}

}  // namespace

// A failed thread creation throws from the std::thread constructor, before detach, and reaches the
// catch in hand_over. Nobody joins the thread, so its body must own what it uses.
void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

errors::Result<std::pair<RecoveryDestinationIdentity, std::string>> resume_deep_scan_output(
    const volumes::tools::Host& inventory, const catalog::JobSummary& job,
    const RecoveryDestinationIdentity& image_directory, std::string_view folder_suffix) {
    // With no recorded plan, image directory "/mnt/out" and suffix "a1" give "/mnt/out/Oskavel
    // Scan a1". The identity already verified for the image directory is reused as the parent's.
    if (!job.final_output_path) {
        return std::pair{image_directory,
                         paths::join(image_directory.canonical_path, "Oskavel Scan " + std::string(folder_suffix))};
    }
    const std::string& planned = *job.final_output_path;
    const auto parent = parent_of(planned);
    if (!parent) return errors::refuse(errors::Code::Io, "The planned deep-scan output has no parent directory");
    auto captured = destinations::capture_recovery_destination_identity(inventory, *parent);
    if (!captured) return std::unexpected(std::move(captured.error()));
    // If the recorded parent "/mnt/out" now resolves to "/mnt/other", for instance through a
    // changed symbolic link, the resume is refused rather than writing somewhere the plan did not
    // name.
    if (!same_components(*parent, captured->canonical_path)) {
        return errors::refuse(errors::Code::Io, "The planned deep-scan output changed location");
    }
    return std::pair{std::move(*captured), planned};
}

std::expected<std::string, errors::Failure> resume_scan_inner(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const state::AppState& state,
    const std::string& job_id, const ThreadStarter& start_thread,
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher) {
    // Trimming serves only the blank test; the identifier is used as given. Its length counts in
    // bytes: 128 pass, 129 are refused.
    if (text::trim(job_id).empty() || job_id.size() > kMaxJobIdBytes) {
        return refuse(Code::Io, "The paused recovery job identifier is invalid");
    }
    {
        // An early answer for the common case. The lock is released at the end of the block, so
        // two resumes can both get past it; resume_acquisition_job in hand_over settles which one
        // goes on.
        auto flags = state.cancel_flags->lock();
        if (!flags) return refuse(Code::Io, state::scan_state_unavailable);
        if ((*flags)->contains(job_id)) return refuse(Code::Io, "This recovery job is already running");
    }
    // The job is copied out and the lock released, so the slow disk checks that follow do not hold
    // up the catalog.
    std::optional<catalog::JobSummary> job;
    {
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        auto found = (*held)->get_job(job_id);
        if (!found) return std::unexpected(errors::Failure::catalog(found.error().to_string()));
        job = std::move(*found);
    }
    if (!job) return refuse(Code::Io, "The paused recovery job was not found");
    if (!job->acquisition_progress.resume_available) {
        return refuse(Code::Io, "This recovery job has no safely resumable acquisition stage");
    }
    auto photorec = packaged_engines::find_photorec(app);
    if (!photorec) return refuse(Code::EngineUnavailable, "The packaged PhotoRec recovery engine is unavailable");

    // Starts as a refusal, which stands for every status that neither branch below handles.
    std::expected<DeepScanSetup, errors::Failure> setup =
        refuse(Code::Io, "This recovery job has no resumable acquisition state");
    using Status = catalog::AcquisitionJobStatus;
    const auto status = job->acquisition_progress.status;
    if (status == Status::Completed || status == Status::CompletedWithUnreadableRegions) {
        setup = completed_image_setup(inventory, *job, job_id, std::move(*photorec));
    } else if (status == Status::Paused) {
        setup = paused_acquisition_setup(inventory, *job, job_id, std::move(*photorec));
    }
    if (!setup) return std::unexpected(std::move(setup.error()));
    // The launcher matters only when the builder prepared work for the broker; a source this
    // process can read, or a finished image, leaves it unset.
    if (setup->privileged_operation) setup->broker_launcher = std::move(broker_launcher);

    if (auto started = hand_over(app, inventory, state, job_id, std::move(*setup), start_thread); !started) {
        return std::unexpected(std::move(started.error()));
    }
    return job_id;
}

}  // namespace oskavel_desktop::commands::resume_scan
