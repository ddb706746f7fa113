/*
 * Turns a request to scan into a catalog job with a detached thread of its own, and returns the
 * job's id while the scan runs. start_scan_inner checks the request, has the source resolved and
 * its selection token checked, then goes one of three ways: a disk image, a live deep scan or a
 * quick scan. Each way plans and refuses as much as it can before the job's row exists; after that
 * a refusal also marks the job failed, because no thread will close it. The shared AppState
 * supplies the catalog, the source cache, the token secret and the job numbers.
 */
#include "features/scanning/scan_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/destinations.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/jobs.hpp"
#include "domain/live_sources.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/source_identity.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "domain/volumes/resolution.hpp"
#include "features/scanning/broker_imaging.hpp"
#include "features/scanning/deep_scan.hpp"
#include "features/scanning/scan_thread.hpp"

namespace oskavel_desktop::scanning::scan_start {

namespace json = oskavel_core::base::json;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using sources::ResolvedLiveSource;

namespace {

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// A verified source. Quick scans: the canonical folder or mount point to walk, and the volume
// that holds it. Deep scans: the text the job is labelled with (a folder's path, a volume's or a
// device's label) and the volume or device to image.
struct VerifiedSource {
    // For a quick scan this is the exact path to walk. For a deep scan it is only a label, and a
    // folder's may have been changed by the lossy conversion to UTF-8, so it must not be opened as
    // a path.
    std::string path;
    ResolvedLiveSource source;
};

// The source the page was last shown under `key`; an error when the cache's lock is poisoned.
errors::Result<std::optional<ResolvedLiveSource>> cached_source(const state::AppState& state, const std::string& key) {
    auto held = state.live_sources->lock();
    if (!held) return refuse(Code::Io, state::source_cache_unavailable);
    const auto found = (*held)->find(key);
    // An entry that holds nothing counts the same as a missing key. What is returned is a copy, so
    // the caller can use it after the cache's lock has been let go.
    if (found == (*held)->end() || !found->second) return std::nullopt;
    return *found->second;
}

// A cached logical volume; a poisoned cache counts as none.
std::optional<ResolvedLiveSource> cached_volume(const state::AppState& state, const std::string& key) {
    auto cached = cached_source(state, key);
    // A device found under the key is turned away too. In all these cases the caller resolves the
    // volume afresh, so a cache that cannot be used does not end the scan by itself.
    if (!cached || !*cached || (*cached)->is_device()) return std::nullopt;
    return std::move(**cached);
}

// Ties the folder to the volume the page showed for it. The path is made canonical and must be a
// directory, the request must carry both a volume id and a token, and the token is then checked
// against a cached volume (deep scans only) or one resolved from the path now.
errors::Result<VerifiedSource> verify_folder(const volumes::Host& host, const sources::FolderSource& folder, bool deep,
                                             const state::AppState& state) {
    const state::SourceTokenSecret& key = *state.source_token_secret;
    auto canonical = paths::canonicalize(folder.path);
    if (!canonical) {
        return refuse_system(Code::Io,
                             "The selected folder is unavailable: " + volumes::macos_inventory::system_text(canonical.error()),
                             canonical.error().os_code);
    }
    struct stat status {};
    if (::stat(canonical->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return refuse(Code::Io, "The selected source is not a readable folder");
    }
    // Both values are required before any volume is looked up: the id is the cache key and the
    // value compared below, and the token is checked on both ways out. The code reads them without
    // further checks from here on.
    if (!folder.expected_volume_id) {
        return refuse(Code::SourceChanged,
                      "The folder selection token is missing its volume identity. Refresh the source list and "
                      "explicitly reselect this folder");
    }
    if (!folder.expected_selection_token) {
        return refuse(
            Code::SourceChanged,
            "The folder selection token is missing. Refresh the source list and explicitly reselect this folder");
    }
    // A deep scan images the volume the page showed, when it still holds the token.
    if (deep) {
        if (auto cached = cached_volume(state, *folder.expected_volume_id)) {
            // A token that does not match the cached volume ends the request. It does not fall
            // through to the fresh lookup, which serves only when no usable volume is cached.
            if (auto token = cached->validate_selection_token(*folder.expected_selection_token, key); !token) {
                return std::unexpected(std::move(token.error()));
            }
            return VerifiedSource{text::utf8_lossy(*canonical), std::move(*cached)};
        }
    }
    auto resolved = volumes::resolve_source_path(host, *canonical);
    if (!resolved) return std::unexpected(sources::volume_failure(std::move(resolved.error())));
    // The volume that holds the folder now must have the id the page was given. Something else
    // mounted at the same path since then is refused here, before the token is looked at.
    if (auto same = volumes::validate_resolved_volume_id(folder.expected_volume_id, resolved->discovered_volume.volume.id);
        !same) {
        return std::unexpected(sources::volume_failure(std::move(same.error())));
    }
    ResolvedLiveSource volume(std::move(resolved->discovered_volume));
    if (auto token = volume.validate_selection_token(*folder.expected_selection_token, key); !token) {
        return std::unexpected(std::move(token.error()));
    }
    // Only discovered_volume was moved out of resolved, so selected_path can still be read. The
    // deep scan needs text for a label, while the quick scan gets the canonical path byte for
    // byte, because it will open it.
    if (deep) return VerifiedSource{text::utf8_lossy(resolved->selected_path), std::move(volume)};
    return VerifiedSource{std::move(*canonical), std::move(volume)};
}

// The cached source when there is one of the right kind, else the reference resolved afresh;
// then the selection token checked against it.
errors::Result<ResolvedLiveSource> checked_source(const volumes::Host& host,
                                                  const sources::RecoverySourceRef& reference,
                                                  std::optional<ResolvedLiveSource> cached, std::string_view token,
                                                  const state::AppState& state) {
    // A cached source saves only the lookup. The token is checked in either case, so a source from
    // the cache has to pass the same test as one just resolved.
    if (!cached) {
        auto resolved = ResolvedLiveSource::resolve(host, reference);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        cached.emplace(std::move(*resolved));
    }
    if (auto checked = cached->validate_selection_token(token, *state.source_token_secret); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::move(*cached);
}

errors::Result<VerifiedSource> verify_volume(const volumes::Host& host, const sources::RecoverySourceRef& reference,
                                             const sources::LogicalVolumeSource& chosen, bool deep,
                                             const state::AppState& state) {
    // A quick scan always resolves afresh, whatever the page was shown.
    auto source = checked_source(host, reference, deep ? cached_volume(state, chosen.volume_id) : std::nullopt,
                                 chosen.selection_token, state);
    if (!source) return std::unexpected(std::move(source.error()));
    // The deep scan returns before the mount point is asked for, since it images the volume and
    // does not walk it. An unmounted volume can therefore be deep scanned but not quick scanned.
    if (deep) return VerifiedSource{source->label(), std::move(*source)};
    const volumes::DiscoveredVolume* volume = source->volume();
    if (volume == nullptr || !volume->volume.mount_point) {
        return refuse(Code::Io, "This logical volume is not mounted, so visible-file recovery is unavailable");
    }
    // The walk starts from the mount point, so this is the path that goes into the result, made
    // canonical first. The volume's label serves deep scans only.
    auto canonical = paths::canonicalize(*volume->volume.mount_point);
    if (!canonical) {
        return refuse_system(Code::Io,
                             "The selected volume is unavailable: " + volumes::macos_inventory::system_text(canonical.error()),
                             canonical.error().os_code);
    }
    return VerifiedSource{std::move(*canonical), std::move(*source)};
}

errors::Result<VerifiedSource> verify_device(const volumes::Host& host, const sources::RecoverySourceRef& reference,
                                             const sources::PhysicalDeviceSource& chosen,
                                             const state::AppState& state) {
    // Unlike cached_volume, this passes a poisoned cache on as a failure and does not resolve the
    // device afresh.
    auto cached = cached_source(state, chosen.device_id);
    if (!cached) return std::unexpected(std::move(cached.error()));
    // A volume cached under the device's id is dropped, which makes checked_source resolve the
    // reference as if nothing had been cached.
    if (*cached && !(*cached)->is_device()) cached->reset();
    auto source = checked_source(host, reference, std::move(*cached), chosen.selection_token, state);
    if (!source) return std::unexpected(std::move(source.error()));
    return VerifiedSource{source->label(), std::move(*source)};
}

// The canonical path of an image PhotoRec can read. An image PhotoRec cannot open would end as
// an empty "ready" scan, so it is opened here as PhotoRec will, read-only, without waiting on a
// FIFO or following a link.
errors::Result<std::string> verify_disk_image(const std::string& path) {
    auto canonical = paths::canonicalize(path);
    if (!canonical)
        return refuse_system(Code::Io,
                             "The disk image is unavailable: " + volumes::macos_inventory::system_text(canonical.error()),
                             canonical.error().os_code);
    struct stat status {};
    // The type is checked by path before the file is opened, so a folder or a FIFO is refused
    // without an open.
    if (::stat(canonical->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return refuse(Code::Io, "The selected disk image is not a readable file");
    }
    auto opened = oskavel_core::base::files::open_no_follow(*canonical);
    // The type is checked again on the opened file's own status, because the path may have come to
    // name something else since the stat. The size below is read from that same status.
    if (!opened || !S_ISREG(opened->status.st_mode))
        return refuse(Code::Io, "The selected disk image is not a readable file");
    if (opened->status.st_size == 0) return refuse(Code::Io, "The disk image is empty");
    return std::move(*canonical);
}

// What every deep scan needs first: the packaged engine and the verified output destination.
struct DeepScanBasics {
    packaged_engines::VerifiedEngine photorec;
    destinations::RecoveryDestinationIdentity output;
};

std::expected<DeepScanBasics, errors::Failure> prepare_deep_scan_basics(const host::AppHandle& app,
                                                                        const volumes::Host& host,
                                                                        const state::AppState& state,
                                                                        const StartScanRequest& request) {
    auto photorec = packaged_engines::find_photorec(app);
    if (!photorec) return refuse(Code::EngineUnavailable, "The packaged PhotoRec recovery engine is unavailable");
    if (!request.output_path) return refuse(Code::Io, "Choose a recovery destination before starting a deep scan");
    // There are three outcomes: a failure ends the request, an identity is used as it is, and an
    // empty result means that nothing was preselected for this path. Only the last has the
    // destination captured now.
    auto preselected = destinations::preselected_recovery_destination_identity(state, *request.output_path);
    if (!preselected) return std::unexpected(std::move(preselected.error()));
    std::optional<destinations::RecoveryDestinationIdentity> output = std::move(*preselected);
    if (!output) {
        auto captured = destinations::capture_recovery_destination_identity(host, *request.output_path);
        if (!captured) return std::unexpected(std::move(captured.error()));
        output = std::move(*captured);
    }
    return DeepScanBasics{std::move(*photorec), std::move(*output)};
}

// The plan of a disk image's deep scan; writes nothing.
std::expected<scanning::deep_scan::DeepScanSetup, errors::Failure> prepare_disk_image_scan(const host::AppHandle& app,
                                                                                  const volumes::Host& host,
                                                                                  const state::AppState& state,
                                                                                  const StartScanRequest& request,
                                                                                  const std::string& image,
                                                                                  std::uint64_t sequence) {
    auto basics = prepare_deep_scan_basics(app, host, state, request);
    if (!basics) return std::unexpected(std::move(basics.error()));
    return scanning::deep_scan::disk_image_setup(std::move(basics->photorec), image, basics->output, sequence);
}

// The plan of an image-first deep scan of a live source; writes nothing. The whole-source rules,
// the output and the workspace off the source's medium, and room for the image and the carve.
std::expected<scanning::deep_scan::DeepScanSetup, errors::Failure> prepare_live_scan(const host::AppHandle& app,
                                                                            const volumes::Host& host,
                                                                            const state::AppState& state,
                                                                            const StartScanRequest& request,
                                                                            const VerifiedSource& verified,
                                                                            const std::string& job_id,
                                                                            std::uint64_t sequence) {
    auto basics = prepare_deep_scan_basics(app, host, state, request);
    if (!basics) return std::unexpected(std::move(basics.error()));
    const destinations::RecoveryDestinationIdentity& output = basics->output;
    const ResolvedLiveSource& source = verified.source;
    // One of these two is expected to be set. The code below takes a null volume to mean a device
    // and then reads device without a check.
    const volumes::DiscoveredVolume* volume = source.volume();
    const volumes::DiscoveredDevice* device = source.device();

    bool assumed_unknown = false;
    if (volume != nullptr) {
        if (!volume->volume.acquisition_supported) {
            return refuse(Code::Io, "Whole-source signature recovery is unavailable for " + volume->volume.label +
                                        ". Refresh the device list or choose filesystem analysis");
        }
    } else {
        // Only a device can have its encryption assumed unknown; for a volume the value stays
        // false. It is worked out here and travels with the setup, apart from the consent that the
        // policy check takes.
        assumed_unknown = scanning::deep_scan::encryption_assumed_unknown(source);
        if (auto allowed = live_sources::validate_physical_acquisition_policy(
                source, request.acknowledge_unknown_encryption_whole_media_carve);
            !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
    }
    // The user's acknowledgement of the system volume's risk does not lift this.
    if ((volume != nullptr && volume->volume.system_volume) || (device != nullptr && device->device.system_disk)) {
        return refuse(Code::Io,
                      "Image-first recovery of the running startup disk is not supported. Shut down this computer and "
                      "attach the disk to another machine before acquiring it");
    }

    const auto& media_identity = source.media_identity();
    const auto media_capacity = source.media_capacity_bytes();
    // The output counts as being on the source's medium only when identity and capacity both
    // match. A source lacking either value is not compared here, but start_live_deep_scan refuses
    // it before it creates the job.
    if (media_identity && output.media_identity == *media_identity && media_capacity &&
        output.media_capacity_bytes == *media_capacity) {
        return refuse(Code::UnsafeDestination,
                      "Choose a destination on a different physical drive. Recovering onto any partition of the source "
                      "can overwrite deleted data");
    }

    if (!request.image_workspace_path) {
        return refuse(Code::Io, "Choose a separate image workspace before starting an image-first deep scan");
    }
    auto workspace = destinations::capture_recovery_destination_identity(host, *request.image_workspace_path);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    std::optional<destinations::SourceMedium> medium;
    // The workspace is held to the source's medium only when both values are known. The same
    // source that skips the comparison above leaves medium empty here, and is refused later for
    // the same reason.
    if (media_identity && media_capacity) medium = destinations::SourceMedium{*media_identity, *media_capacity};
    if (auto ok = destinations::validate_recovery_destination_identity(host, *workspace, medium); !ok) {
        return std::unexpected(std::move(ok.error()));
    }

    // The space needed at the output is worked out from the source's capacity together with the
    // workspace and the output. Without a known capacity this check is skipped, but a source that
    // needs the broker is then refused below.
    if (const auto capacity = source.token_capacity_bytes()) {
        auto need = destinations::deep_scan_output_space_requirement(*capacity, *workspace, output);
        if (!need) return std::unexpected(std::move(need.error()));
        if (auto room = destinations::ensure_destination_free_space(output.canonical_path, *need); !room) {
            return std::unexpected(std::move(room.error()));
        }
    }

    // This decides who makes the image. If this process can read the raw device, operation stays
    // empty and the imaging is done here; otherwise the broker is asked to do it, which needs a
    // source identity and a known capacity.
    const bool readable = volume != nullptr ? volume->volume.can_read_raw_device : device->device.can_read_raw_device;
    std::optional<protocol::BrokerOperation> operation;
    if (!readable) {
        auto identity = source_identity::source_identity_for(source);
        if (!identity) return std::unexpected(std::move(identity.error()));
        const auto capacity = source.token_capacity_bytes();
        if (!capacity) return refuse(Code::Io, "The selected source has no stable acquisition capacity");
        // The broker refuses to image into a workspace without room for the image and a second
        // copy's worth besides, counted after this process has made its files there; asking the
        // administrator first only to be refused helps no one.
        auto need = destinations::acquisition_workspace_requirement(*capacity, *capacity, true);
        if (!need) return std::unexpected(std::move(need.error()));
        if (auto room = destinations::ensure_destination_free_space(workspace->canonical_path, *need); !room) {
            return std::unexpected(std::move(room.error()));
        }
        // The job's id is part of the broker's operation. That is why the id is made before the
        // plan, even though the job's row is created only after the plan has succeeded.
        operation = scanning::broker_imaging::acquire_image_operation(
            job_id, source, std::move(*identity), *workspace, *capacity, false,
            request.acknowledge_system_volume_risk, request.acknowledge_unknown_encryption_whole_media_carve);
    }

    auto setup = scanning::deep_scan::live_source_setup(std::move(basics->photorec), source, verified.path, *workspace, output,
                                              sequence, request.acknowledge_unknown_encryption_whole_media_carve,
                                              assumed_unknown);
    if (operation) {
        // The broker takes the source offline itself; this process never opens it.
        setup.source_roots.clear();
        // The presence of this operation steers the later steps: start_live_deep_scan attaches the
        // launcher only when it is set, and prepare_broker_artifacts creates the image and
        // checkpoint only then.
        setup.privileged_operation = std::move(operation);
    }
    return setup;
}

// Registers the job's cancel flag and hands the work to the job's own thread.
std::expected<void, errors::Failure> start_thread(const host::AppHandle& app, const volumes::Host& host,
                                                  const state::AppState& state, const std::string& job_id,
                                                  decltype(scanning::scan_thread::ScanThreadInputs::work) work) {
    // The flag is registered before the thread exists, so the scan has a flag to watch from its
    // first step. If registering is refused, no thread is started and the caller closes the job.
    auto registration = jobs::register_cancel_flag(state, job_id);
    if (!registration) return refuse(Code::Io, jobs::refusal_text(registration.error(), state::scan_state_unavailable));
    // The registration and the work are moved into the inputs, and the inputs into the thread. The
    // thread is detached and nothing joins it, so it must not depend on locals of this function.
    scanning::scan_thread::ScanThreadInputs inputs{app, host, job_id, std::move(work), std::move(*registration), state.catalog};
    try {
        std::thread(scanning::scan_thread::run_scan_thread, std::move(inputs)).detach();
    } catch (const std::system_error&) {
        // The setup worker itself is lost; the job must not stay scanning meanwhile.
        jobs::mark_catalog_failed(*state.catalog, job_id, "failed to spawn thread");
        // This is thrown, not returned, so it passes by the callers' handling of refusals. The job
        // has to be marked failed before it, and start_live_deep_scan catches it to clear up its
        // bound files.
        throw std::runtime_error("failed to spawn thread");
    }
    return {};
}

// Everything that happens once the job row exists; its refusals leave the job failed.
std::expected<void, errors::Failure> start_job(const host::AppHandle& app, const volumes::Host& host,
                                               const state::AppState& state, const std::string& job_id,
                                               const live_sources::LiveSourceMediaIdentity& source) {
    {
        // Each write takes the lock in a block of its own, and neither block is open when
        // start_thread is called. That matters because its failure path hands the same mutex to
        // mark_catalog_failed.
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto stored = (*held)->set_source_media_identity(job_id, source.media_identity, source.media_capacity_bytes);
            !stored) {
            return std::unexpected(errors::Failure::catalog(stored.error().to_string()));
        }
    }
    {
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto stored = (*held)->set_source_volume_identity(job_id, source.volume_uuid, source.volume_capacity_bytes);
            !stored) {
            return std::unexpected(errors::Failure::catalog(stored.error().to_string()));
        }
    }
    // The thread starts only after both identities are stored, so a job whose identities could not
    // be recorded never begins to scan.
    return start_thread(app, host, state, job_id, source);
}

std::expected<std::string, errors::Failure> start_disk_image_scan(const host::AppHandle& app, const volumes::Host& host,
                                                                  const state::AppState& state,
                                                                  const StartScanRequest& request,
                                                                  const std::string& image) {
    const std::uint64_t sequence = jobs::next_job_sequence(state);
    const std::string job_id = jobs::make_job_id("scan", sequence);
    // The plan is made before the job's row. A missing engine or an unsuitable destination is thus
    // refused without leaving a failed job in the catalog.
    auto setup = prepare_disk_image_scan(app, host, state, request, image, sequence);
    if (!setup) return std::unexpected(std::move(setup.error()));
    const std::string source_label = setup->source_label;
    auto started = jobs::create_catalog_job(state, job_id, source_label, "disk_image");
    // Each step runs only if the one before it succeeded, and started carries the first failure
    // down to the single place that marks the job failed and returns it.
    if (started) started = start_thread(app, host, state, job_id, std::move(*setup));
    if (!started) {
        jobs::mark_catalog_failed(*state.catalog, job_id, started.error().text());
        return std::unexpected(std::move(started.error()));
    }
    return job_id;
}

// The records of a new image-first job: the planned output folder when it lies outside the image
// workspace (a resume finds it there), then the medium it images.
std::expected<void, errors::Failure> record_live_scan(const state::AppState& state, const std::string& job_id,
                                                      const scanning::deep_scan::DeepScanSetup& setup,
                                                      const std::string& media_identity, std::uint64_t media_capacity) {
    if (destinations::deep_scan_output_path_must_be_persisted(setup.workspace_identity.canonical_path,
                                                              setup.output_identity.canonical_path)) {
        // A path that is not valid UTF-8 is refused, not converted. A lossy copy could name a
        // different folder, and a resume would then look for the output in the wrong place.
        if (!text::is_valid_utf8(setup.output_path)) {
            return refuse(Code::Io, "The deep-scan output path is not valid Unicode and cannot be resumed safely");
        }
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto stored = (*held)->set_output_paths(job_id, std::nullopt, setup.output_path); !stored) {
            return std::unexpected(errors::Failure::catalog(stored.error().to_string()));
        }
    }
    {
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto stored = (*held)->set_source_media_identity(job_id, media_identity, media_capacity); !stored) {
            return std::unexpected(errors::Failure::catalog(stored.error().to_string()));
        }
    }
    return {};
}

// The broker's image and checkpoint, created in the workspace by this process (so that they are
// the user's own files) and bound to the job before the broker is asked to fill them. True when
// they were bound.
std::expected<bool, errors::Failure> prepare_broker_artifacts(const volumes::Host& host, const state::AppState& state,
                                                              const std::string& job_id,
                                                              scanning::deep_scan::DeepScanSetup& setup) {
    // False means that nothing was bound and so nothing needs releasing. That is the answer when
    // this process does the imaging, when the operation is not an image acquisition, and when it
    // is a resume.
    if (!setup.privileged_operation || !setup.live_source) return false;
    auto* operation = std::get_if<protocol::BrokerOperation::AcquireImage>(&setup.privileged_operation->value);
    if (operation == nullptr || operation->resume) return false;
    // The callback takes the catalog's lock itself, so prepare_broker_artifacts must not be called
    // with that lock held. Its failures are passed back through the preparation.
    const imaging::BindArtifacts bind = [&](const catalog::AcquisitionBindingFields& fields) -> imaging::Checked<void> {
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto bound = (*held)->bind_acquisition(job_id, fields); !bound) {
            return std::unexpected(errors::Failure::catalog(bound.error().to_string()));
        }
        return {};
    };
    auto binding = imaging::prepare_privileged_acquisition_artifacts(
        host, job_id, *setup.live_source, setup.workspace_identity, destinations::ensure_destination_free_space, bind);
    if (!binding) return std::unexpected(std::move(binding.error()));
    // The operation was planned before the files existed, so their identity and the source's
    // fingerprint are filled in now. This must happen before start_thread, which takes the setup
    // away.
    operation->artifact_identity = binding->artifact_identity;
    operation->source_fingerprint = binding->source_fingerprint;
    return true;
}

std::expected<std::string, errors::Failure> start_live_deep_scan(
    const host::AppHandle& app, const volumes::Host& host, const state::AppState& state,
    const StartScanRequest& request, const VerifiedSource& verified,
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher) {
    const std::uint64_t sequence = jobs::next_job_sequence(state);
    const std::string job_id = jobs::make_job_id("scan", sequence);
    auto setup = prepare_live_scan(app, host, state, request, verified, job_id, sequence);
    if (!setup) return std::unexpected(std::move(setup.error()));
    if (setup->privileged_operation) setup->broker_launcher = std::move(broker_launcher);
    const auto& media_identity = verified.source.media_identity();
    // The plan accepts a source without a medium identity or capacity, but the job's records need
    // both. They are checked here, ahead of create_catalog_job, so that a refusal leaves no row
    // behind.
    if (!media_identity)
        return refuse(Code::SourceUnavailable,
                      "The source media identity is unavailable; refresh and reselect the source");
    const auto media_capacity = verified.source.media_capacity_bytes();
    if (!media_capacity)
        return refuse(Code::SourceUnavailable,
                      "The source media capacity is unavailable; refresh and reselect the source");

    const std::string source_label = setup->source_label;
    auto started = jobs::create_catalog_job(state, job_id, source_label, "device");
    if (started) started = record_live_scan(state, job_id, *setup, *media_identity, *media_capacity);
    // Remembers whether the broker's files were bound to the job. Without it the clearing up below
    // would also run for scans that this process images, which have bound nothing at this point.
    bool bound = false;
    if (started) {
        auto prepared = prepare_broker_artifacts(host, state, job_id, *setup);
        if (prepared) bound = *prepared;
        else started = std::unexpected(std::move(prepared.error()));
    }
    if (started) {
        // A run that never starts imaged nothing: its bound image and checkpoint go with it.
        const std::string workspace_path = setup->workspace_identity.canonical_path;
        // The path and the capacity are copied first because start_thread is given the setup by
        // move. pause_bound runs after that and must not read from it.
        const std::optional<std::uint64_t> capacity = setup->source_capacity_bytes;
        const auto pause_bound = [&] {
            if (bound) {
                // The acquisition is paused first and then released, the same order image_directly
                // uses for a new run that failed.
                scanning::deep_scan::pause_unfinished_acquisition(*state.catalog, job_id, workspace_path, capacity,
                                                        imaging::journal_file_name(job_id));
                scanning::deep_scan::release_unimaged_acquisition(host, *state.catalog, job_id);
            }
        };
        try {
            started = start_thread(app, host, state, job_id, std::move(*setup));
        } catch (...) {
            // start_thread reports a thread that could not be created by throwing, and has marked
            // the job failed by then. Only the bound files are left to deal with before the
            // exception goes on.
            pause_bound();
            throw;
        }
        if (!started) pause_bound();
    }
    // Takes in a failure of any step since the plan: the row, the records, the broker's files or
    // the thread. Bound files have already been released by now, so only the job itself is left to
    // close.
    if (!started) {
        // No thread will ever close this job: close it now, as the next start-up would.
        jobs::mark_catalog_failed(*state.catalog, job_id, started.error().text());
        return std::unexpected(std::move(started.error()));
    }
    return job_id;
}

}  // namespace

json::Result<StartScanRequest> StartScanRequest::read(const json::Value& value) {
    StartScanRequest request;
    // A repeated key keeps its last value and an unknown key is refused. The two acknowledgements
    // have defaults and come last, which is what lets the array form leave them out.
    static constexpr json::Record kRecord{.name = "struct StartScanRequest",
                                          .duplicates = json::Duplicates::KeepLast,
                                          .unknown_keys = json::UnknownKeys::Refuse,
                                          .optional_trailing_values = true};
    // The four fields without a default must be present in the array form: three values are
    // refused here, while four are let through and the acknowledgements keep their defaults.
    if (value.kind == json::Kind::Array && value.items.size() < 4) {
        return json::fail(json::invalid_length(value.items.size(), "struct StartScanRequest with 6 elements", value.end));
    }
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

std::expected<std::string, errors::Failure> start_scan_inner(
    const host::AppHandle& app, const volumes::Host& host, StartScanRequest request, const state::AppState& state,
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher) {
    if (request.scan_kind != "quick" && request.scan_kind != "deep")
        return refuse(Code::Io, "scanKind must be either quick or deep");
    const bool deep = request.scan_kind == "deep";
    const auto& reference = request.source.value();
    // Consent to image media of unknown encryption is refused for anything but a physical device,
    // before a source is looked up. refresh_live_source applies the same rule again when the
    // imaging starts.
    if (request.acknowledge_unknown_encryption_whole_media_carve &&
        !std::holds_alternative<sources::PhysicalDeviceSource>(reference)) {
        return refuse(
            Code::Io,
            "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device");
    }

    // Starts as a refusal, so a reference that none of the branches below handles ends as an
    // unavailable source.
    errors::Result<VerifiedSource> verified = refuse(Code::SourceUnavailable, "The selected source is unavailable");
    if (const auto* folder = std::get_if<sources::FolderSource>(&reference)) {
        verified = verify_folder(host, *folder, deep, state);
    } else if (const auto* volume = std::get_if<sources::LogicalVolumeSource>(&reference)) {
        verified = verify_volume(host, request.source, *volume, deep, state);
    } else if (const auto* device = std::get_if<sources::PhysicalDeviceSource>(&reference)) {
        // Refusing devices here is also what lets the quick scan below rely on its source being a
        // volume.
        if (!deep) {
            return refuse(Code::Io,
                          "Quick recovery is unavailable for a physical device. Analyze its filesystems or explicitly "
                          "choose whole-media deep recovery");
        }
        verified = verify_device(host, request.source, *device, state);
    } else if (const auto* image = std::get_if<sources::DiskImageSource>(&reference)) {
        if (!deep) return refuse(Code::Io, "Disk images require a deep recovery scan");
        auto canonical = verify_disk_image(image->path);
        if (!canonical) return std::unexpected(std::move(canonical.error()));
        // A disk image leaves here by its own way. It has no live volume or device to put into
        // verified, and its job needs no medium identity.
        return start_disk_image_scan(app, host, state, request, *canonical);
    }
    if (!verified) return std::unexpected(std::move(verified.error()));
    // Failing media is imaged, never walked: a deep scan is what such media needs.
    if (deep) return start_live_deep_scan(app, host, state, request, *verified, std::move(broker_launcher));
    // The pointer is read without a check: devices were refused for quick scans, verify_folder
    // wraps a volume, and verify_volume refuses a quick scan when there is none.
    const volumes::DiscoveredVolume& volume = *verified->source.volume();

    if (volume.volume.failing_media) {
        return refuse(Code::SourceUnsupported,
                      "The selected media reports a failing, critical, or predictive-failure health state. Do not run "
                      "a recursive live scan; create a fault-tolerant resumable image first");
    }

    const std::uint64_t sequence = jobs::next_job_sequence(state);
    const std::string job_id = jobs::make_job_id("scan", sequence);
    const std::string source_label = text::utf8_lossy(verified->path);

    // The medium's identity and capacity and the volume's UUID and capacity must all be known
    // before the job is created. They are stored with the job, and a walk that was not cancelled
    // has its source validated against them at the end.
    if (!volume.media_identity)
        return refuse(Code::SourceUnavailable,
                      "The source media identity is unavailable; refresh and reselect the source");
    if (!volume.media_capacity_bytes) {
        return refuse(Code::SourceUnavailable,
                      "The source media capacity is unavailable; refresh and reselect the source");
    }
    if (!volume.volume_uuid)
        return refuse(Code::SourceUnavailable,
                      "The source volume identity is unavailable; refresh and reselect the source");
    // A capacity of zero is treated like a missing one, since it could not serve to recognise the
    // volume again.
    if (!volume.volume.capacity_bytes || *volume.volume.capacity_bytes == 0) {
        return refuse(Code::SourceUnavailable,
                      "The source volume capacity is unavailable; refresh and reselect the source");
    }
    // The walk gets the exact path, while the job's label is the lossy text made above. The four
    // values can be read directly, because each was checked just before.
    const live_sources::LiveSourceMediaIdentity source{verified->path, *volume.media_identity, *volume.volume_uuid,
                                                       *volume.media_capacity_bytes, *volume.volume.capacity_bytes};

    // The quick scan's job is created only now, with every check on the source behind it.
    // start_job then stores the identities and starts the thread.
    auto started = jobs::create_catalog_job(state, job_id, source_label, "folder");
    if (started) started = start_job(app, host, state, job_id, source);
    if (!started) {
        // No thread will ever close this job: close it now, as the next start-up would.
        jobs::mark_catalog_failed(*state.catalog, job_id, started.error().text());
        return std::unexpected(std::move(started.error()));
    }
    return job_id;
}

}  // namespace oskavel_desktop::scanning::scan_start
