/*
 * Copies a live source into an image in the workspace from within this process, before anything is
 * carved. image_directly drives the run. It calls acquire_directly, which has refresh_live_source
 * resolve the source again and compare it with the one chosen at the scan start, then takes the
 * source offline, opens it and runs the copy. All three work on one DeepScanSetup: the refresh
 * replaces its source, and it holds the access guard from the moment the source goes offline. A
 * run that fails or throws is paused in the catalog before the failure leaves.
 */
#include "features/scanning/direct_imaging.hpp"

#include "domain/imaging/imaging.hpp"
#include "domain/live_sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/macos_inventory.hpp"

namespace oskavel_desktop::scanning::direct_imaging {

using deep_scan::CatalogMutex;
using deep_scan::DeepScanSetup;
using deep_scan::apply_complete_image;
using deep_scan::incomplete_image_report;
using deep_scan::kResumableSourceImage;
using deep_scan::pause_unfinished_acquisition;
using deep_scan::release_unimaged_acquisition;
using errors::Code;
using errors::refuse;

namespace {

std::unexpected<errors::Failure> failed(errors::Failure failure) { return std::unexpected(std::move(failure)); }

// The source as a fresh inventory reports it now, held to what the scan start verified: the same
// medium (and volume), not the startup disk, still acquirable. Stores the fresh capacity, the
// free-space mode and the fresh source in the setup.
std::expected<void, errors::Failure> refresh_live_source(const volumes::tools::Host& inventory, DeepScanSetup& setup) {
    // The checks run on locals and on the fresh source, and the setup is written only after the
    // last one, so a refusal leaves it as the scan start made it.
    if (!setup.live_source) return refuse(Code::SourceUnavailable, "The live recovery source is unavailable");
    const sources::ResolvedLiveSource& chosen = *setup.live_source;
    auto fresh = chosen.is_device() ? sources::ResolvedLiveSource::resolve_physical_id(inventory, chosen.id())
                                    : sources::ResolvedLiveSource::resolve_logical_id(inventory, chosen.id());
    if (!fresh) return failed(std::move(fresh.error()));

    // Identity and capacity are both needed as the values to compare with. A source that lacked
    // either at the scan start is refused, because nothing could show that the fresh one is the
    // same medium.
    const auto& media_identity = chosen.media_identity();
    if (!media_identity) {
        return refuse(Code::Io, "The selected source has no durable physical-media identity. Refresh and explicitly reselect it");
    }
    const auto media_capacity = chosen.media_capacity_bytes();
    if (!media_capacity) {
        return refuse(Code::Io, "The selected source has no durable physical-media capacity. Refresh and explicitly reselect it");
    }
    if (auto same = live_sources::validate_current_source_media(*media_identity, *media_capacity, fresh->media_identity(),
                                                                fresh->media_capacity_bytes());
        !same) {
        return failed(std::move(same.error()));
    }
    // Matching the medium does not tell one volume on it from another, so a volume must also match
    // by its own UUID and capacity. For a device volume() is null and this step is skipped.
    if (const auto* volume = chosen.volume()) {
        if (!volume->volume_uuid) {
            return refuse(Code::Io, "The selected source has no durable logical-volume identity. Refresh and explicitly reselect it");
        }
        if (!volume->volume.capacity_bytes) {
            return refuse(Code::Io, "The selected source has no durable logical-volume capacity. Refresh and explicitly reselect it");
        }
        if (auto same = live_sources::validate_current_source_volume(*volume->volume_uuid, *volume->volume.capacity_bytes,
                                                                     fresh->volume_uuid(), fresh->token_capacity_bytes());
            !same) {
            return failed(std::move(same.error()));
        }
    }

    // These flags are read from the fresh source, not the chosen one, so a disk that has become
    // the startup disk since the scan start is still refused.
    const auto* device = fresh->device();
    const auto* volume = fresh->volume();
    if ((device != nullptr && device->device.system_disk) || (volume != nullptr && volume->volume.system_volume)) {
        return refuse(Code::Io,
                      "The source is now part of the running startup disk. Shut down this computer and attach the disk "
                      "to another machine before acquiring it");
    }
    // A source is taken to be either a device or a volume. The else branch relies on that and
    // reads volume without a null check.
    if (device != nullptr) {
        if (auto allowed = live_sources::validate_physical_acquisition_policy(*fresh, setup.acknowledge_unknown_encryption);
            !allowed) {
            return failed(std::move(allowed.error()));
        }
    } else {
        if (setup.acknowledge_unknown_encryption) {
            return refuse(Code::Io, "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device");
        }
        if (!volume->volume.acquisition_supported) {
            return refuse(Code::Io, "Whole-volume signature recovery is unavailable for the freshly inspected logical volume");
        }
    }
    // device and volume point into fresh, so what they tell is read before fresh is moved into the
    // setup. The last assignment also replaces the object that chosen refers to, so no comparison
    // can come after it. For a device deleted_space_only is false, as volume is null.
    setup.source_capacity_bytes = fresh->token_capacity_bytes();
    setup.deleted_space_only = volume != nullptr && volume->volume.deleted_space_scan_supported;
    setup.live_source = std::move(*fresh);
    return {};
}

// Steps up to and including the copy: the source checked, taken offline (the guard is kept in the
// setup), opened read-only and imaged into the workspace.
std::expected<imaging::DirectAcquisitionOutcome, errors::Failure> acquire_directly(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id, DeepScanSetup& setup,
    const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    // This comes before source is bound, so that the presence check, the guard, the opening and
    // the copy all use the fresh source and not the one from the scan start.
    if (auto fresh = refresh_live_source(inventory, setup); !fresh) return std::unexpected(std::move(fresh.error()));
    const sources::ResolvedLiveSource& source = *setup.live_source;
    switch (source.presence(inventory)) {
        case volumes::RawDevicePresence::Present: break;
        case volumes::RawDevicePresence::Disconnected:
            return refuse(Code::SourceChanged, "The source changed identity or was disconnected before the scan started");
        case volumes::RawDevicePresence::Unknown:
            return refuse(Code::SourceUnavailable, "The source is unavailable because its identity could not be verified before the scan started");
    }
    auto guard = source.prepare_for_acquisition(inventory);
    if (!guard) return failed(sources::volume_failure(std::move(guard.error())));
    // The guard goes into the setup before the source is opened. If the opening or the copy fails,
    // it therefore outlives this function and the source's access can still be restored through
    // the setup.
    setup.access_guard.emplace(std::move(*guard));
    auto device = source.open_for_acquisition(inventory, setup.access_guard->quiesced());
    if (!device) {
        return errors::refuse_system(Code::Io,
                                     "Could not open the selected source for read-only acquisition: " +
                                         volumes::macos_inventory::system_text(device.error()),
                                     device.error().os_code);
    }
    std::optional<catalog::JobSummary> paused_job;
    // Only a resume reads the job; a new run passes an empty paused_job. The catalog's lock ends
    // with this block, before the copy is handed the same mutex, so this thread does not hold it
    // during the copy.
    if (setup.resume) {
        auto held = catalog.lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        auto job = (*held)->get_job(job_id);
        if (!job) return std::unexpected(errors::Failure::catalog(job.error().to_string()));
        // A lookup can succeed and still find no row, so the error and the empty result are
        // checked separately.
        if (!*job) return refuse(Code::Io, "The paused recovery job was not found");
        paused_job = std::move(**job);
    }
    // The run only borrows the flag and the catalog for as long as it lasts, and never raises the
    // flag; the handles it takes own nothing.
    imaging::DirectAcquisitionRequest request{
        app,
        job_id,
        setup.workspace_identity,
        state::CancelFlag(std::shared_ptr<void>(), const_cast<std::atomic<bool>*>(&cancel)),
        imaging::CatalogHandle(std::shared_ptr<void>(), &catalog),
        std::move(paused_job),
        inventory,
        {},
        {}};
    auto imaged = imaging::run_direct_acquisition(source, std::move(*device), request);
    if (!imaged) {
        // A medium pulled out mid-copy has nothing left to remount.
        if (setup.access_guard && source.presence(inventory) == volumes::RawDevicePresence::Disconnected) {
            setup.access_guard->mark_source_disconnected();
        }
        return failed(std::move(imaged.error()));
    }
    return std::move(*imaged);
}

}  // namespace

deep_scan::SourceImaging image_directly(const host::AppHandle& app, const volumes::tools::Host& inventory,
                                        const std::string& job_id, DeepScanSetup& setup,
                                        const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    // A placeholder that the try block overwrites. It is declared out here because the result is
    // needed after the block, and its empty text is never returned: the block either assigns
    // imaged or throws.
    std::expected<imaging::DirectAcquisitionOutcome, errors::Failure> imaged = refuse(Code::Io, "");
    try {
        imaged = acquire_directly(app, inventory, job_id, setup, cancel, catalog);
    } catch (...) {
        // An exception passes on after the pause alone. The release below is reached only by a
        // failure that was returned.
        pause_unfinished_acquisition(catalog, job_id, setup, imaging::json_map_file_name(job_id));
        throw;
    }
    if (!imaged) {
        // The pause comes first for new and resumed runs alike. Only a new run goes on to the
        // release, since a resumed one may have an image from its earlier run that must be kept.
        pause_unfinished_acquisition(catalog, job_id, setup, imaging::json_map_file_name(job_id));
        if (!setup.resume) release_unimaged_acquisition(inventory, catalog, job_id);
        return std::unexpected(std::move(imaged.error()));
    }
    if (setup.access_guard) {
        // The guard is moved out and the setup's slot emptied before restore is called, so the
        // setup holds no guard afterwards, whether or not restoring succeeds. If it fails, that
        // failure is the result, even when the copy itself was complete.
        volumes::DeviceAccessGuard guard = std::move(*setup.access_guard);
        setup.access_guard.reset();
        if (auto restored = guard.restore(); !restored)
            return failed(sources::volume_failure(std::move(restored.error())));
    }
    // The outcome is looked at only after the source has been given back, so a paused copy returns
    // the source just as a completed one does.
    if (imaged->kind != imaging::DirectAcquisitionOutcome::Kind::Completed) return incomplete_image_report(setup);
    // From here the setup carves the image instead of the source. The empty result tells the
    // caller that there is no report yet and that the carving should follow.
    apply_complete_image(setup, imaged->image_path, imaged->unreadable_bytes, kResumableSourceImage);
    return std::nullopt;
}

}  // namespace oskavel_desktop::scanning::direct_imaging
