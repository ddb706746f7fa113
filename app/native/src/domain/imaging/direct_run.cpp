/*
 * Copies a live device or volume into an image file in a workspace and keeps a checkpoint map
 * beside it, so that a paused job can go on later. A run checks source and workspace, prepares a
 * new image or reopens the paused one, and hands the engine a source, a target, a map store and a
 * progress callback. The source wrapper turns read failures into a disconnect once the medium is
 * gone, and the target wrapper rechecks the workspace while writing. The catalog holds the binding
 * a resume is compared with, so it is written before the copy starts. When the engine returns, its
 * report or error becomes the job status that decides whether the job can be resumed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <limits>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/events.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_desktop::imaging {

namespace files = oskavel_core::base::files;
namespace errors = oskavel_core::base::errors;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using catalog::AcquisitionJobStatus;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using ::oskavel_desktop::errors::Code;
using ::oskavel_desktop::errors::Failure;
using ::oskavel_desktop::errors::refuse;
using ::oskavel_desktop::errors::refuse_system;

// A null clock means system time. The classes below call their clock without a null check, so they
// all take it through here.
std::shared_ptr<const clock::Clock> clock_or_system(const std::shared_ptr<const clock::Clock>& clock) {
    if (clock) return clock;
    return std::make_shared<clock::SystemClock>();
}

// Compares against the room left above a, because a + b could wrap before it is tested. With a =
// kMax - 5 and b = 10 the room is 5, so the result stays at kMax.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Writes the counters and status, as long as the catalog can be locked; a failure is the caller's
// to report or ignore.
catalog::CatalogResult<void> record_progress(const CatalogHandle& handle, const std::string& job_id,
                                             AcquisitionJobStatus status, const core::AcquisitionProgress& progress,
                                             bool* poisoned = nullptr) {
    // The guard lives until the return, so the catalog stays locked during the update.
    auto held = handle->lock();
    if (!held) {
        // A failed lock returns success and is told only through this flag. Callers that pass no
        // pointer cannot tell it from a completed write.
        if (poisoned) *poisoned = true;
        return {};
    }
    return (*held)->update_acquisition_progress(job_id, status, progress.recovered_bytes, progress.unreadable_bytes,
                                                progress.pending_bytes, progress.pass);
}

// The paused job must be bound to exactly this medium, volume and capacity.
bool binding_matches(const catalog::JobSummary& job, const sources::ResolvedLiveSource& source, std::string_view scope,
                     const std::string& media_identity, std::uint64_t capacity) {
    // The checks run against what prepare_new stored, and a single difference refuses the resume.
    // Only a Paused job passes, so a job recorded as Failed or Completed cannot be continued here.
    const catalog::JobAcquisitionBinding& binding = job.acquisition_binding;
    if (text::trim(job.id).empty()) return false;
    if (job.acquisition_progress.status != AcquisitionJobStatus::Paused) return false;
    if (binding.scope != scope) return false;
    if (job.source_identity.media_identity != media_identity) return false;
    if (job.source_identity.media_capacity_bytes != source.media_capacity_bytes()) return false;
    // The stored capacity is signed, so its sign is tested before the cast. Without that, -1 would
    // turn into the largest unsigned value.
    if (!binding.source_capacity_bytes || *binding.source_capacity_bytes <= 0 ||
        static_cast<std::uint64_t>(*binding.source_capacity_bytes) != capacity) {
        return false;
    }
    // A whole device is bound without a volume UUID, as in prepare_new, so for a device the stored
    // value must be absent too.
    const std::optional<std::string> uuid = source.is_device() ? std::nullopt : source.volume_uuid();
    return binding.source_volume_uuid == uuid;
}

// What the run works on once it is set up, new or resumed.
struct Prepared {
    std::string image_path;
    std::string map_path;
    // Owns the open image until run_direct_acquisition moves it into the guarded target.
    files::UniqueFd image;
    // Taken from the map when a checkpoint exists, otherwise built from the source's values and
    // the fingerprint in the binding.
    core::AcquisitionSourceIdentity identity;
    std::string artifact_identity;
};

// Reopens the image of a paused job and decides between continuing and starting over. The binding
// must match first, then the image on disk must be the bound one, and then the map must agree with
// both. Nothing in the image is changed unless there is no map and the image holds no data. The
// caller must have set paused_job, which is dereferenced at once.
Checked<Prepared> prepare_resume(const DirectAcquisitionRequest& request, const sources::ResolvedLiveSource& source,
                                 std::string_view scope, const std::string& media_identity, std::uint64_t capacity) {
    const catalog::JobSummary& job = *request.paused_job;
    if (!binding_matches(job, source, scope, media_identity, capacity)) {
        return refuse(Code::Io, "The paused acquisition is not bound to this exact physical medium and logical volume");
    }
    const catalog::JobAcquisitionBinding& binding = job.acquisition_binding;
    auto image_path = validate_resume_binding(binding.image_path, "image path");
    if (!image_path) return std::unexpected(std::move(image_path.error()));
    auto map_path = validate_resume_binding(binding.map_path, "checkpoint path");
    if (!map_path) return std::unexpected(std::move(map_path.error()));
    auto artifact = validate_resume_binding(binding.artifact_identity, "image identity");
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    auto fingerprint = validate_resume_binding(binding.source_fingerprint, "source fingerprint");
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));

    const volumes::tools::Host& host = request.inventory;
    if (auto ok = validate_existing_artifact(host, request.workspace, *image_path, "acquisition image"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Opened for reading and writing without following a link, so a symbolic link put in place of
    // the image is refused, not written through.
    auto opened = files::open_no_follow(*image_path, O_RDWR);
    if (!opened) {
        return refuse_system(
            Code::Io,
            "Could not reopen the acquisition image: " + volumes::macos_inventory::system_text(opened.error()),
            opened.error().os_code);
    }
    // The identity is read from the open descriptor, not from the path, so the file compared here
    // is the same one the run will write to.
    auto identity = image_artifact_identity(opened->fd.get());
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (*identity != *artifact) return refuse(Code::Io, "The acquisition image was replaced after it was checkpointed");

    // A run stopped between its binding and its first checkpoint leaves no map; the check of a map
    // that is not there comes with its load.
    auto map_present = artifact_exists(*map_path, "acquisition checkpoint");
    if (!map_present) return std::unexpected(std::move(map_present.error()));
    if (*map_present) {
        if (auto ok = validate_existing_artifact(host, request.workspace, *map_path, "acquisition checkpoint"); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    // Loading has three results: an error, no map, or a map. The first ends the resume, the second
    // leads to the restart below, the third to the comparison after it.
    auto loaded = core::FileAcquisitionMapStore(*map_path).load();
    if (!loaded) return std::unexpected(failure_of(loaded.error(), "Could not load the acquisition checkpoint: "));

    // The descriptor moves out of opened here, so later steps use prepared.image. The status taken
    // at opening stays readable in opened.
    Prepared prepared{*image_path, *map_path, std::move(opened->fd), {}, *artifact};
    if (!*loaded) {
        // Nothing was ever checkpointed: the image is still empty, or sized and not yet written to
        // under a checkpoint. Start it again as new, under the binding the catalog already holds.
        // A sized image that already holds data was checkpointed once and lost its map: starting
        // again would throw the copied data away.
        const auto length = static_cast<std::uint64_t>(opened->status.st_size);
        // For a capacity of 1,048,576 bytes, a length of 0 restarts, and so does a length of
        // 1,048,576 without data. A length of 4,096 is refused, as is a full-length image that
        // holds data.
        if (length != 0 && (length != capacity || holds_data(prepared.image.get(), opened->status))) {
            return refuse(Code::Io, "The acquisition checkpoint is missing");
        }
        // The image restarts from nothing, so room for the full capacity is required, as for a new
        // job.
        if (auto ok = destinations::ensure_destination_free_space(request.workspace.canonical_path, capacity); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        // Cuts the image back to zero length, and the sync after it comes before the engine gets
        // the file. errno is saved first because building the message may change it.
        if (::ftruncate(prepared.image.get(), 0) != 0) {
            const int code = errno;
            return refuse_system(Code::Io,
                                 "Could not reopen the acquisition image: " +
                                     volumes::macos_inventory::system_text(errors::from_errno(code)),
                                 code);
        }
        if (auto synced = files::sync_data(prepared.image.get()); !synced) {
            return refuse_system(
                Code::Io, "Could not reopen the acquisition image: " + volumes::macos_inventory::system_text(synced.error()),
                synced.error().os_code);
        }
        // Uses the fingerprint already in the catalog instead of computing a new one. A later
        // resume compares the map's fingerprint with that stored value, so the two must stay
        // equal.
        prepared.identity = {media_identity, capacity, kImagingSectorSize, *fingerprint};
        return prepared;
    }
    const core::AcquisitionMap& map = **loaded;
    // Source medium, capacity, fingerprint, image identity and expected size must all agree. A map
    // from another source or image would mark the wrong regions as already copied.
    const bool matches = map.source.media_id == media_identity && map.source.capacity_bytes == capacity &&
                         map.source.fingerprint == *fingerprint && map.destination.artifact_id == *artifact &&
                         map.destination.expected_size_bytes == capacity;
    if (!matches) return refuse(Code::Io, "The acquisition checkpoint does not match the reconnected source and image");
    const core::AcquisitionProgress counters = map_progress(map);
    // Tested by subtraction, so the sum passed to the space check below cannot wrap to a small
    // number and let a full disk through.
    if (counters.pending_bytes > kMax - counters.unreadable_bytes) {
        return refuse(Code::Io, "The acquisition checkpoint byte count overflowed");
    }
    // Recovered bytes are already in the image and need no further room, while unreadable regions
    // may still be filled by a retry. With 600 bytes recovered, 100 unreadable and 300 pending,
    // room for 400 is required.
    if (auto ok = destinations::ensure_destination_free_space(request.workspace.canonical_path,
                                                              counters.pending_bytes + counters.unreadable_bytes);
        !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    prepared.identity = map.source;
    return prepared;
}

// Creates the image for a new job and binds it in the catalog. source_fd is only borrowed for the
// fingerprint; the caller keeps it and passes it to the engine's source later. The binding comes
// last, after the image's location, its identity and the workspace have been checked, so the
// catalog never names an image that failed one of these checks.
Checked<Prepared> prepare_new(const DirectAcquisitionRequest& request, const sources::ResolvedLiveSource& source,
                              int source_fd, std::string_view scope, const std::string& media_identity,
                              std::uint64_t capacity, const std::optional<SourceMedium>& medium) {
    const volumes::tools::Host& host = request.inventory;
    const RecoveryDestinationIdentity& workspace = request.workspace;
    if (auto ok = destinations::ensure_destination_free_space(workspace.canonical_path, capacity); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    const std::string fingerprint = source_fingerprint(source_fd, scope, media_identity, capacity);
    core::AcquisitionSourceIdentity identity{media_identity, capacity, kImagingSectorSize, fingerprint};
    const std::string image_path = paths::join(workspace.canonical_path, image_file_name(request.job_id));
    const std::string map_path = paths::join(workspace.canonical_path, json_map_file_name(request.job_id));
    // Both names are checked before either file exists, so a conflict over the map name is found
    // before an image has been created.
    if (auto ok = validate_new_artifact(host, workspace, image_path); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_new_artifact(host, workspace, map_path); !ok) return std::unexpected(std::move(ok.error()));
    auto image = create_private_image(image_path);
    if (!image) return std::unexpected(std::move(image.error()));
    // Covers each early return from here to keep(). Until the binding is stored no catalog entry
    // refers to this image, so a failure in between must not leave it behind as if it belonged to
    // a job.
    UnboundArtifact unbound(image_path, image->get());
    auto canonical = paths::canonicalize(image_path);
    if (!canonical) {
        return refuse_system(
            Code::Io,
            "Could not resolve the new acquisition image: " + volumes::macos_inventory::system_text(canonical.error()),
            canonical.error().os_code);
    }
    // The resolved path must equal the requested one and its parent must be the workspace. A link
    // or a moved directory along the way would make them differ.
    const auto parent = paths::parent(*canonical);
    if (!paths::equal(*canonical, image_path) || !parent || !paths::equal(*parent, workspace.canonical_path)) {
        return refuse(Code::Io, "The new acquisition image changed location during creation");
    }
    auto artifact = image_artifact_identity(image->get());
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    // The caller checked the workspace before the image was created. This second check catches one
    // that was replaced or unmounted in between.
    if (auto ok = destinations::validate_recovery_destination_identity(host, workspace, medium); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    catalog::AcquisitionBindingFields binding;
    binding.scope = std::string(scope);
    binding.image_path = text::utf8_lossy(image_path);
    binding.map_path = text::utf8_lossy(map_path);
    binding.artifact_identity = *artifact;
    binding.source_fingerprint = fingerprint;
    binding.source_capacity_bytes = capacity;
    if (!source.is_device()) binding.source_volume_uuid = source.volume_uuid();
    {
        // The inner block limits how long the catalog is locked to the binding call alone.
        auto held = request.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto bound = (*held)->bind_acquisition(request.job_id, binding); !bound) {
            return std::unexpected(Failure::catalog(bound.error().to_string()));
        }
    }
    // From here the catalog refers to the image, so it must outlive this function even if the copy
    // fails later.
    unbound.keep();
    return Prepared{image_path, map_path, std::move(*image), std::move(identity), std::move(*artifact)};
}

// Checkpoint temporaries of this job's map left by a run that stopped mid-save; only this job runs
// in the workspace now, so none of them is in use.
void sweep_stale_temporaries(const RecoveryDestinationIdentity& workspace, const std::string& map_path) {
    // Best effort: each failure just returns, since leftover temporaries do not prevent the run.
    const auto map_name = paths::file_name(map_path);
    if (!map_name) return;
    auto directory = files::open_directory(workspace.canonical_path);
    if (!directory) return;
    // The directory is compared by device and inode with the recorded workspace, and the sweep
    // then works through that descriptor. If another directory now sits at the same path, nothing
    // in it is touched.
    if (destinations::widen_device_number(directory->status.st_dev) != workspace.directory_device ||
        static_cast<std::uint64_t>(directory->status.st_ino) != workspace.directory_inode) {
        return;
    }
    (void)sweep_map_temporaries(directory->fd.get(), *map_name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The guarded target

GuardedImageTarget::GuardedImageTarget(files::UniqueFd image, volumes::tools::Host host,
                                       RecoveryDestinationIdentity workspace, std::optional<SourceMedium> source_medium,
                                       std::shared_ptr<const clock::Clock> clock)
    : image_(std::move(image)),
      host_(std::move(host)),
      workspace_(std::move(workspace)),
      source_medium_(std::move(source_medium)),
      clock_(clock_or_system(clock)),
      due_(clock_->steady_now() + kRevalidationInterval) {}

// Throttled check shared by writing, resizing and syncing. Between due times it costs one clock
// reading. A failure is kept in refusal_, because the engine sees only a generic I/O error and
// run_direct_acquisition needs the original code. due_ is not moved on failure, so the next call
// checks again.
errors::IoResult<void> GuardedImageTarget::revalidate_if_due(std::uint64_t bytes) {
    if (clock_->steady_now() < due_) return {};
    if (auto ok = destinations::validate_recovery_destination_identity(host_, workspace_, source_medium_); !ok) {
        refusal_ = ok.error();
        return errors::fail(errors::make(errors::IoErrorKind::Other, ok.error().text()));
    }
    if (auto ok = destinations::ensure_destination_free_space(workspace_.canonical_path, bytes); !ok) {
        refusal_ = ok.error();
        return errors::fail(errors::make(errors::IoErrorKind::Other, ok.error().text()));
    }
    // The clock is read again after the checks, so the next interval starts when they end and a
    // slow check does not use it up.
    due_ = clock_->steady_now() + kRevalidationInterval;
    return {};
}

// The check comes before the write, so a refusal leaves the image as it was. The size passed on is
// that of this one write, not of the rest of the copy.
errors::IoResult<void> GuardedImageTarget::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (auto ok = revalidate_if_due(bytes.size()); !ok) return ok;
    return image_.write_all_at(offset, bytes);
}

errors::IoResult<std::uint64_t> GuardedImageTarget::length() { return image_.length(); }

errors::IoResult<void> GuardedImageTarget::set_len(std::uint64_t length) {
    if (auto ok = revalidate_if_due(length); !ok) return ok;
    return image_.set_len(length);
}

errors::IoResult<void> GuardedImageTarget::sync_data() {
    // A sync adds no data, so the check asks for no extra room, but the workspace identity is
    // still verified when due.
    if (auto ok = revalidate_if_due(0); !ok) return ok;
    return image_.sync_data();
}

// ---------------------------------------------------------------------------------------------
// The space-bounded target

SpaceBoundedTarget::SpaceBoundedTarget(core::AcquisitionTarget& inner, Reading available, Now now)
    : inner_(inner), available_(std::move(available)), now_(std::move(now)) {}

// Free space is measured only when the refresh time has come or a write exceeds the remaining
// budget; other writes just draw the budget down. With 100 bytes left, a write of 60 leaves 40,
// and a second write of 60 then forces a new measurement.
errors::IoResult<void> SpaceBoundedTarget::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const auto now = now_();
    if (now >= budget_.next_refresh || bytes.size() > budget_.remaining_bytes) {
        auto room = destinations::free_space_verdict(available_(), bytes.size());
        // A refused verdict and a failed refresh end up in the same result, so one branch records
        // and reports both.
        auto refreshed = room ? budget_.refreshed(*room, now) : Checked<void>(std::unexpected(room.error()));
        if (!refreshed) {
            refusal_ = refreshed.error();
            return errors::fail(errors::make(errors::IoErrorKind::Other, refreshed.error().text()));
        }
    }
    // The budget is charged before the write and not refunded if it fails, which at worst brings
    // the next measurement forward.
    budget_.remaining_bytes -= bytes.size();
    return inner_.write_all_at(offset, bytes);
}

// ---------------------------------------------------------------------------------------------
// The presence-checked source

errors::IoResult<std::size_t> PresenceCheckedSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // Reads pass straight through, and the medium is probed only after a failure. Bad sectors and
    // an unplugged device can both show up as read errors, and the probe tells them apart.
    auto got = inner_.read_at(offset, buffer);
    if (got) {
        // A read that returned data arms an immediate probe for the next failure. A read of zero
        // bytes does not, since it does not show that the medium still delivers data.
        if (*got > 0) probe_next_failure_ = true;
        return got;
    }
    const errors::IoError& error = got.error();
    // The engine repeats interrupted reads and ends the run on fatal ones by itself.
    if (error.kind == errors::IoErrorKind::Interrupted || core::source_error_is_fatal(error)) return got;
    const auto now = clock_->steady_now();
    // The first failure after a good read is probed at once, and further failures in a row at most
    // once per kProbeInterval. Without the limit, a long damaged region would add a probe to each
    // failed read.
    if (!probe_next_failure_ && now - last_probe_ < kProbeInterval) return got;
    probe_next_failure_ = false;
    last_probe_ = now;
    // Only a definite Disconnected replaces the error. Any other answer passes the original read
    // error on, so an unclear probe does not end the copy of a damaged medium.
    if (probe_() != volumes::RawDevicePresence::Disconnected) return got;
    return errors::fail(
        errors::make(errors::IoErrorKind::NotConnected, "the source medium is no longer connected (" + error.message + ")"));
}

// ---------------------------------------------------------------------------------------------
// Progress

oskavel_core::found_files::models::ScanProgress imaging_scan_progress(const core::AcquisitionProgress& progress) {
    // The total is twice the capacity, so the copy alone fills at most half of the scale. With a
    // capacity of 1,000, 800 bytes recovered and 200 unreadable, processed is 1,000 of 2,000 and
    // the fraction is 50. If doubling would overflow, the capacity itself is the total.
    const std::uint64_t c = progress.capacity_bytes;
    const std::uint64_t total = c > kMax / 2 ? c : 2 * c;
    const std::uint64_t processed = saturating_add(progress.recovered_bytes, progress.unreadable_bytes);
    std::optional<std::uint8_t> fraction;
    // A zero capacity leaves the fraction unset, which also avoids dividing by zero. The product
    // is capped before it can wrap, and the result is limited to 100 before it is narrowed to
    // eight bits.
    if (c != 0) {
        const std::uint64_t scaled = processed > kMax / 100 ? kMax : processed * 100;
        fraction = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, scaled / total));
    }
    std::string detail;
    // Unreadable bytes take priority over the pass number, so a retry pass shows the retry text
    // only while nothing is marked unreadable.
    if (progress.unreadable_bytes > 0) {
        detail = std::to_string(progress.unreadable_bytes) +
                 " bytes are currently unreadable; the image records those regions explicitly";
    } else if (progress.pass > 0) {
        detail = "Retrying difficult regions (pass " + std::to_string(progress.pass) + ")";
    } else {
        detail = "Copying the source into a resumable read-only image";
    }
    oskavel_core::found_files::models::ScanProgress out;
    out.phase = std::string(kImagingPhase);
    out.current_path = std::move(detail);
    out.fraction = fraction;
    out.processed_bytes = processed;
    out.total_bytes = total;
    return out;
}

void emit_progress(const host::AppHandle& app, std::string_view job_id, const core::AcquisitionProgress& progress) {
    events::ScanProgressEvent{std::string(job_id), imaging_scan_progress(progress)}.send(app);
}

DirectRunProgress::DirectRunProgress(host::AppHandle app, std::string job_id, CatalogHandle catalog,
                                     std::shared_ptr<const clock::Clock> clock, std::uint64_t capacity)
    : app_(std::move(app)), job_id_(std::move(job_id)), catalog_(std::move(catalog)), clock_(clock_or_system(clock)) {
    // Starts with everything pending, so a run that fails before its first report still has
    // sensible counters to store.
    latest_ = {capacity, 0, 0, capacity, 0};
    const auto now = clock_->steady_now();
    // Both times are set one interval back, so the first report is written and sent without
    // waiting.
    last_catalog_ = now - kCatalogInterval;
    last_event_ = now - kEventInterval;
}

void DirectRunProgress::operator()(const core::AcquisitionProgress& progress) {
    // Stored before any throttling, so latest() returns the newest counters even when this report
    // is neither written nor sent.
    latest_ = progress;
    const auto now = clock_->steady_now();
    // With nothing pending, both throttles are bypassed so the last counters are not dropped. The
    // status written is still Acquiring; run_direct_acquisition sets the final one.
    const bool finished = progress.pending_bytes == 0;
    auto sent = now;
    if (finished || now - last_catalog_ >= kCatalogInterval) {
        (void)record_progress(catalog_, job_id_, AcquisitionJobStatus::Acquiring, progress);
        last_catalog_ = now;
        // The event goes out after the write: a slow write must not bring the next event closer.
        sent = clock_->steady_now();
        if (finished) {
            emit_progress(app_, job_id_, progress);
            last_event_ = sent;
            return;
        }
    }
    if (sent - last_event_ < kEventInterval) return;
    emit_progress(app_, job_id_, progress);
    last_event_ = sent;
}

// ---------------------------------------------------------------------------------------------
// The run

AcquisitionJobStatus status_after_engine_failure(const core::AcquisitionError& error) {
    using Kind = core::AcquisitionError::Kind;
    // Paused is kept for failures that may pass, such as a lost source, a failed read or write, or
    // an I/O error on the map. Other map errors and the remaining kinds give Failed, which
    // binding_matches will not resume.
    switch (error.kind) {
        case Kind::SourceUnavailable:
        case Kind::SourceRead:
        case Kind::ImageWrite: return AcquisitionJobStatus::Paused;
        case Kind::Map:
            return error.map.kind == core::AcquisitionMapError::Kind::Io ? AcquisitionJobStatus::Paused
                                                                         : AcquisitionJobStatus::Failed;
        default: return AcquisitionJobStatus::Failed;
    }
}

// Takes ownership of source_fd and runs one acquisition to completion, pause or error. A refusal
// before the engine starts returns without writing a status to the catalog; after that, both
// outcomes record one.
Checked<DirectAcquisitionOutcome> run_direct_acquisition(const sources::ResolvedLiveSource& source,
                                                        files::UniqueFd source_fd,
                                                        const DirectAcquisitionRequest& request) {
    const auto capacity = source.token_capacity_bytes();
    // A partial last sector cannot be addressed in whole sectors, so the capacity must be a
    // multiple of kImagingSectorSize. The zero test is needed as well, because 0 passes the
    // remainder test.
    if (!capacity || *capacity == 0 || *capacity % kImagingSectorSize != 0) {
        return refuse(Code::Io, "The selected source did not report a positive sector-aligned acquisition capacity");
    }
    const auto& media_identity = source.media_identity();
    if (!media_identity) {
        return refuse(Code::Io,
                      "The selected source has no stable physical-media identity. Refresh and explicitly reselect it");
    }
    // Stays empty when the source reports no media capacity, and the workspace checks then run
    // without a source medium to compare with.
    std::optional<SourceMedium> medium;
    if (const auto media_capacity = source.media_capacity_bytes()) medium = SourceMedium{*media_identity, *media_capacity};
    if (auto ok = destinations::validate_recovery_destination_identity(request.inventory, request.workspace, medium); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    const std::string_view scope = source_scope(source);
    auto prepared = request.paused_job
                        ? prepare_resume(request, source, scope, *media_identity, *capacity)
                        : prepare_new(request, source, source_fd.get(), scope, *media_identity, *capacity, medium);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    sweep_stale_temporaries(request.workspace, prepared->map_path);

    // The descriptor is handed over only now, because prepare_new still needed it for the
    // fingerprint.
    auto file_source = core::FileAcquisitionSource::create(std::move(source_fd), prepared->identity);
    if (!file_source) return std::unexpected(failure_of(file_source.error()));
    const auto clock = clock_or_system(request.clock);
    // A probe given by the caller wins. The default one captures copies of the source and the
    // host, so it does not depend on the lifetime of the arguments.
    PresenceProbe probe = request.presence;
    if (!probe) {
        probe = [source, host = request.inventory] { return source.presence(host); };
    }
    PresenceCheckedSource checked_source(*file_source, std::move(probe), clock);
    // The image descriptor moves into the target, so the final step asks the target for it and not
    // prepared.
    GuardedImageTarget target(std::move(prepared->image), request.inventory, request.workspace, medium, clock);
    core::FileAcquisitionMapStore store(prepared->map_path);
    const core::AcquisitionDestinationIdentity destination{prepared->artifact_identity, *capacity};
    DirectRunProgress progress(request.app, request.job_id, request.catalog, clock, *capacity);
    // A missing flag means the run cannot be cancelled. The flag carries no other data between
    // threads, so a relaxed load is enough.
    const state::CancelFlag cancel = request.cancel;

    auto report = core::acquire(
        checked_source, target, store, destination, kImagingOptions,
        [cancel] { return cancel && cancel->load(std::memory_order_relaxed); },
        [&progress](const core::AcquisitionProgress& snapshot) { progress(snapshot); });

    if (!report) {
        // The reloaded checkpoint is preferred over the last report, since a resume continues from
        // the map and may be behind what was reported. The report is used when no map can be read.
        core::AcquisitionProgress counters = progress.latest();
        if (auto reloaded = store.load(); reloaded && *reloaded) counters = map_progress(**reloaded);
        AcquisitionJobStatus status = status_after_engine_failure(report.error());
        // A workspace moved or unmounted during the copy makes the checkpoint or the image look
        // wrong by path; the job is then waiting for its workspace, not broken.
        using Kind = core::AcquisitionError::Kind;
        const Kind kind = report.error().kind;
        // The workspace is checked again only for a Failed verdict from a map or image length
        // error, as these can come from a path that no longer leads to the workspace.
        if (status == AcquisitionJobStatus::Failed && (kind == Kind::Map || kind == Kind::ImageLengthChanged) &&
            !destinations::validate_recovery_destination_identity(request.inventory, request.workspace, medium)) {
            status = AcquisitionJobStatus::Paused;
        }
        (void)record_progress(request.catalog, request.job_id, status, counters);
        // A refused check of the workspace reaches the engine as a failed write: its code is the check's.
        if (target.refusal()) return std::unexpected(target.refusal()->retold(report.error().to_string()));
        return std::unexpected(failure_of(report.error()));
    }

    using ReportStatus = core::AcquisitionReportStatus;
    // A report that is neither form of completed means the engine stopped early, so the job stays
    // resumable.
    const AcquisitionJobStatus status = report->status == ReportStatus::Completed ? AcquisitionJobStatus::Completed
                                        : report->status == ReportStatus::CompletedWithUnreadableRegions
                                            ? AcquisitionJobStatus::CompletedWithUnreadableRegions
                                            : AcquisitionJobStatus::Paused;
    const core::AcquisitionProgress final_counters{report->capacity_bytes, report->recovered_bytes,
                                                   report->unreadable_bytes, report->pending_bytes, report->pass};
    bool poisoned = false;
    // Unlike the updates during the copy, this one must succeed: a catalog error or a failed lock
    // turns the result into an error, because the caller would otherwise be told of an outcome the
    // catalog does not hold.
    if (auto recorded = record_progress(request.catalog, request.job_id, status, final_counters, &poisoned); !recorded) {
        return std::unexpected(Failure::catalog(recorded.error().to_string()));
    }
    if (poisoned) return refuse(Code::Io, state::catalog_unavailable);
    emit_progress(request.app, request.job_id, final_counters);
    // A paused image stays writable, since a resume opens it for writing again. Only a finished
    // one is made read-only below.
    if (report->status == ReportStatus::Paused) return DirectAcquisitionOutcome{};
    if (auto sealed = make_image_handle_read_only(target.image_fd()); !sealed) return std::unexpected(std::move(sealed.error()));
    // Both completed forms return the same kind; a nonzero unreadable count tells the caller that
    // the image has gaps.
    return DirectAcquisitionOutcome{DirectAcquisitionOutcome::Kind::Completed, prepared->image_path,
                                    report->unreadable_bytes};
}

}  // namespace oskavel_desktop::imaging
