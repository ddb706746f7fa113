#include "root_side/imaging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <variant>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/revalidation.hpp"

namespace oskavel_desktop::broker {

namespace core = oskavel_core::imaging;
namespace files = oskavel_core::base::files;
namespace errors = oskavel_core::base::errors;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using protocol::BrokerErrorCode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::string system_text(const errors::IoError& error) { return volumes::macos_inventory::system_text(error); }

// The fresh source's own capacity: a device's, or a volume's.
std::optional<std::uint64_t> own_capacity(const sources::ResolvedLiveSource& source) {
    if (const auto* device = source.device()) return device->device.capacity_bytes;
    return source.volume()->volume.capacity_bytes;
}

bool system_source(const sources::ResolvedLiveSource& source) {
    if (const auto* device = source.device()) return device->device.system_disk;
    return source.volume()->volume.system_volume;
}

bool acquisition_supported(const sources::ResolvedLiveSource& source) {
    if (const auto* device = source.device()) return device->device.acquisition_supported;
    return source.volume()->volume.acquisition_supported;
}

Step<void> check_encryption_consent(const sources::ResolvedLiveSource& source, bool consent) {
    if (const auto* device = source.device()) {
        if (device->device.encryption_inventory_complete) {
            if (device->device.contains_encrypted_volume) {
                return refuse(BrokerErrorCode::UnsupportedSource,
                              "Known encrypted physical blocks cannot be recovered by whole-media carving");
            }
            return {};
        }
        if (!consent) {
            return refuse(BrokerErrorCode::InvalidRequest,
                          "Unknown-encryption physical acquisition requires explicit consent");
        }
        return {};
    }
    if (consent) {
        return refuse(BrokerErrorCode::InvalidRequest,
                      "Unknown-encryption consent is valid only for physical acquisition");
    }
    return {};
}

}  // namespace

Step<void> check_source_for_imaging(const sources::ResolvedLiveSource& source,
                                    const protocol::BrokerOperation::AcquireImage& request) {
    // Imaging takes the disk offline: never the one the system runs from, acknowledged or not.
    if (system_source(source)) {
        return refuse(BrokerErrorCode::UnsupportedSource, "Image-first recovery of the running startup disk is not supported");
    }
    // A failing source is not refused: imaging is the way to read it.
    const auto capacity = own_capacity(source);
    if (!acquisition_supported(source) || !capacity || *capacity != request.source_capacity_bytes) {
        return refuse(BrokerErrorCode::UnsupportedSource,
                      "The freshly resolved source is not eligible for the bound acquisition");
    }
    return check_encryption_consent(source, request.acknowledge_unknown_encryption_whole_media_carve);
}

namespace {

// The three artifacts in the verified root: each path is built from the root and the job's name,
// and its parent must be the root itself, compared component by component.
struct ArtifactNames {
    std::string image_name, journal_name, record_name;
    std::string image_path, journal_path, record_path;
};

Step<ArtifactNames> artifact_names(const std::string& root, const std::string& job_id) {
    ArtifactNames names{imaging::image_file_name(job_id), imaging::journal_file_name(job_id),
                        imaging::restore_record_file_name(job_id), {}, {}, {}};
    names.image_path = paths::join(root, names.image_name);
    names.journal_path = paths::join(root, names.journal_name);
    names.record_path = paths::join(root, names.record_name);
    for (const std::string* path : {&names.image_path, &names.journal_path, &names.record_path}) {
        const auto parent = paths::parent(*path);
        if (!parent || paths::components(*parent) != paths::components(root)) {
            return refuse(BrokerErrorCode::InvalidRequest, "The acquisition artifact paths are invalid");
        }
    }
    // Every name is opened relative to the held root: it must be one entry of it.
    for (const std::string* name : {&names.image_name, &names.journal_name, &names.record_name}) {
        if (name->find('/') != std::string::npos || *name == "." || *name == "..") {
            return refuse(BrokerErrorCode::InvalidRequest, "The acquisition artifact paths are invalid");
        }
    }
    return names;
}

// The binding the run continues: its source identity and the bytes still to image.
struct Binding {
    core::AcquisitionSourceIdentity identity;
    std::uint64_t still_to_image = 0;
    bool empty_image_first = false;
};

Step<Binding> check_binding(const protocol::BrokerOperation::AcquireImage& request,
                            core::FileHandleAcquisitionMapStore& journal, int image_fd, const struct stat& image_status,
                            const std::string& image_identity, const std::string& media_identity) {
    auto loaded = journal.load();
    if (!loaded) return refuse(BrokerErrorCode::InvalidRequest, "The acquisition checkpoint is invalid");
    const std::uint64_t capacity = request.source_capacity_bytes;
    if (!*loaded) {
        Binding fresh{{media_identity, capacity, imaging::kImagingSectorSize, request.source_fingerprint},
                      capacity};
        const auto length = static_cast<std::uint64_t>(image_status.st_size);
        if (length == 0) return fresh;
        // The engine sizes a new image and saves its first checkpoint before it writes a byte, so a
        // broker stopped between the two leaves a sized image that is all holes: empty it and begin
        // again. Anything written was checkpointed once; starting over would throw it away.
        if (length != capacity || imaging::holds_data(image_fd, image_status)) {
            if (request.resume) {
                return refuse(BrokerErrorCode::SourceChanged, "The paused acquisition image has data but no checkpoint");
            }
            return refuse(BrokerErrorCode::InvalidRequest, "The new acquisition binding is not empty");
        }
        fresh.empty_image_first = true;
        return fresh;
    }
    const core::AcquisitionMap& map = **loaded;
    const bool matches = map.source.media_id == media_identity && map.source.capacity_bytes == capacity &&
                         map.source.fingerprint == request.source_fingerprint &&
                         map.destination.artifact_id == image_identity &&
                         map.destination.expected_size_bytes == capacity;
    if (!matches) {
        return refuse(BrokerErrorCode::SourceChanged, "The acquisition checkpoint no longer matches its source image");
    }
    const core::AcquisitionProgress counters = imaging::map_progress(map);
    return Binding{map.source, saturating_add(counters.pending_bytes, counters.unreadable_bytes)};
}

Step<void> empty_earlier_image(int image_fd) {
    if (::ftruncate(image_fd, 0) != 0) {
        return refuse(BrokerErrorCode::Io, "The earlier run's unwritten acquisition image could not be emptied", true);
    }
    if (!files::sync_data(image_fd)) {
        return refuse(BrokerErrorCode::Io,
                      "The earlier run's emptied acquisition image could not be synchronized", true);
    }
    return {};
}

// Root writes into these files: one hard-linked in from elsewhere, or owned by anyone but the
// requester, is not the requester's to have written.
bool owned_by_requester_alone(const struct stat& status, uid_t requester) {
    return status.st_nlink == 1 && status.st_uid == requester;
}

// The preparation up to the run; the run itself needs the source taken offline first.
OperationOutcome prepare_and_run(BrokerContext& context, const volumes::tools::Host& host,
                                 const protocol::BrokerOperation::AcquireImage& request,
                                 const imaging::FreeSpaceCheck& free_space) {
    if (!request.destination_identity) {
        return refuse(BrokerErrorCode::InvalidRequest, "The acquisition destination identity is missing");
    }
    // The source, the output root and their drives are checked at one moment: one reading of the
    // machine answers them all. It ends before the interrupted run's record is replayed, since that
    // may remount the source and its checks must see the machine as it is then.
    destinations::InventoryStep preparing(host);
    auto source = resolve_and_validate_source(host, request.job);
    if (!source) return std::unexpected(std::move(source.error()));
    if (auto eligible = check_source_for_imaging(*source, request); !eligible) {
        return std::unexpected(std::move(eligible.error()));
    }
    auto media = source_output_media(*source);
    if (!media) return std::unexpected(std::move(media.error()));
    const uid_t requester = context.requester().uid;
    auto verified =
        capture_verified_output_root(host, request.destination_root, *request.destination_identity, *source, requester);
    if (!verified) return std::unexpected(std::move(verified.error()));
    preparing.end();
    // Everything below is opened relative to the held root, so a path swapped later changes nothing.
    auto pinned = PinnedOutputRoot::pin(*verified);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    const int root_fd = pinned->fd();
    auto names = artifact_names(verified->canonical_path, context.job_id());
    if (!names) return std::unexpected(std::move(names.error()));
    auto record = volumes::RestoreRecordPlace::within(root_fd, names->record_name, names->record_path);
    if (!record) return refuse_for(record.error().code, record.error().message);
    // A record left by an earlier run that died with the disk offline comes back first.
    auto replayed = source->restore_interrupted_acquisition(host, *record);
    if (!replayed) {
        return refuse(BrokerErrorCode::Busy,
                      "The previous acquisition mount state could not be restored safely: " + replayed.error().message,
                      true);
    }
    if (!replayed->empty()) {
        // The source was resolved while its volumes were offline; what the replay mounted again
        // must be seen, to be taken offline before the copy reads, as on a first run.
        source = resolve_and_validate_source(host, request.job);
        if (!source) return std::unexpected(std::move(source.error()));
        if (auto eligible = check_source_for_imaging(*source, request); !eligible) {
            return std::unexpected(std::move(eligible.error()));
        }
    }
    auto image_status = files::status_no_follow_at(root_fd, names->image_name);
    if (!image_status) {
        return refuse(BrokerErrorCode::SourceUnavailable, "The catalog-bound acquisition image is unavailable", true);
    }
    if (!S_ISREG(image_status->st_mode)) {
        return refuse(BrokerErrorCode::InvalidRequest, "The catalog-bound acquisition image is not a regular file");
    }
    auto image = files::open_no_follow_at(root_fd, names->image_name, O_RDWR);
    if (!image) return refuse(BrokerErrorCode::Io, "The catalog-bound acquisition image could not be opened", true);
    if (!S_ISREG(image->status.st_mode)) {
        return refuse(BrokerErrorCode::InvalidRequest, "The catalog-bound acquisition image is not a regular file");
    }
    if (!owned_by_requester_alone(image->status, requester)) {
        return refuse(BrokerErrorCode::SourceChanged, "The catalog-bound acquisition image was replaced");
    }
    auto identity = imaging::image_artifact_identity(image->fd.get());
    if (!identity) return refuse(BrokerErrorCode::Io, identity.error().text());
    if (*identity != request.artifact_identity) {
        return refuse(BrokerErrorCode::SourceChanged, "The catalog-bound acquisition image was replaced");
    }
    // The length as it is now, after the identity matched.
    struct stat image_now {};
    if (::fstat(image->fd.get(), &image_now) != 0) {
        return refuse(BrokerErrorCode::Io, "The catalog-bound acquisition image could not be inspected", true);
    }
    auto journal_file = files::open_no_follow_at(root_fd, names->journal_name, O_RDWR);
    if (!journal_file) {
        return refuse(BrokerErrorCode::Io, "The prebound acquisition checkpoint could not be opened", true);
    }
    if (!S_ISREG(journal_file->status.st_mode) || !owned_by_requester_alone(journal_file->status, requester)) {
        return refuse(BrokerErrorCode::InvalidRequest, "The prebound acquisition checkpoint is invalid");
    }
    auto journal = core::FileHandleAcquisitionMapStore::from_existing(std::move(journal_file->fd));
    if (!journal) return refuse(BrokerErrorCode::InvalidRequest, "The prebound acquisition checkpoint is invalid");
    auto binding = check_binding(request, *journal, image->fd.get(), image_now, *identity, media->media_identity);
    if (!binding) return std::unexpected(std::move(binding.error()));
    // Room for what is still to image plus a full copy's worth.
    if (binding->still_to_image > kMax - request.source_capacity_bytes) {
        return refuse(BrokerErrorCode::Io, "The acquisition workspace size overflowed");
    }
    if (auto room = free_space(verified->canonical_path, binding->still_to_image + request.source_capacity_bytes);
        !room) {
        return refuse(BrokerErrorCode::Io, room.error().text());
    }
    // Only once the run can go ahead: a refused request leaves the image as it found it.
    if (binding->empty_image_first) {
        if (auto emptied = empty_earlier_image(image->fd.get()); !emptied) {
            return std::unexpected(std::move(emptied.error()));
        }
    }
    if (auto published = context.status_with_estimate(protocol::BrokerJobState::Running,
                                                      protocol::BrokerJobPhase::QuiescingSource, 0,
                                                      request.source_capacity_bytes, 0, std::nullopt,
                                                      std::string(preparing_source_text));
        !published) {
        return std::unexpected(std::move(published.error()));
    }
    auto guard = source->prepare_for_privileged_acquisition(host, *record);
    if (!guard) return refuse(BrokerErrorCode::Busy, guard.error().message, true);
    auto result = run_acquisition(context, AcquisitionRun{binding->identity, std::move(image->fd), *journal, *identity,
                                                          *source, request.source_capacity_bytes, *verified, *media,
                                                          names->image_path, names->journal_path,
                                                          guard->quiesced()});
    OperationOutcome outcome = result ? OperationOutcome(artifacts::BrokerOperationResult{std::move(*result)})
                                      : OperationOutcome(std::unexpected(std::move(result.error())));
    return finish_with_restoration(std::move(outcome), host, *source, *guard);
}

}  // namespace

OperationOutcome execute_acquisition(BrokerContext& context, const protocol::BrokerRequestEnvelope& request) {
    return execute_acquisition(context, request, destinations::ensure_destination_free_space);
}

OperationOutcome execute_acquisition(BrokerContext& context, const protocol::BrokerRequestEnvelope& request,
                                     const imaging::FreeSpaceCheck& free_space) {
    const auto* operation = std::get_if<protocol::BrokerOperation::AcquireImage>(&request.operation.value);
    if (!operation) return refuse(BrokerErrorCode::Internal, operation_unavailable_text);
    const volumes::tools::Host* host = context.inventory();
    if (!host) return refuse(BrokerErrorCode::Internal, "The broker has no volume inventory");
    return prepare_and_run(context, *host, *operation, free_space);
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

// What the two callbacks share for one run. Both are called on the thread that called the
// engine, so nothing here needs a lock.
struct ProgressState {
    std::optional<BrokerFailure> failure;  // set once, never replaced
    Clock::time_point next_revalidation;
    Clock::time_point next_status;

    void record(BrokerFailure made) {
        if (!failure) failure = std::move(made);
    }
};

// A domain failure as the broker reports it, its cause kept.
BrokerFailure passed_on(const oskavel_desktop::errors::Failure& made) {
    return refuse_for(made.code(), made.text()).error();
}

// The run's result, failed with `failure`'s text and code.
artifacts::BrokerAcquisitionResult failed_with(artifacts::BrokerAcquisitionResult result,
                                               const BrokerFailure& failure) {
    result.error_message = failure.message;
    result.error_code = failure.code;
    return result;
}

artifacts::BrokerAcquisitionResult result_from(const AcquisitionRun& run, const std::string& image_identity,
                                               artifacts::BrokerTerminalStatus status,
                                               const core::AcquisitionProgress& counters) {
    artifacts::BrokerAcquisitionResult result;
    result.status = status;
    result.image_path = text::utf8_lossy(run.image_path);
    result.map_path = text::utf8_lossy(run.journal_path);
    result.artifact_identity = image_identity;
    result.source_fingerprint = run.source_identity.fingerprint;
    result.source_capacity_bytes = run.source_capacity;
    result.recovered_bytes = counters.recovered_bytes;
    result.unreadable_bytes = counters.unreadable_bytes;
    result.pending_bytes = counters.pending_bytes;
    result.pass = counters.pass;
    return result;
}

}  // namespace

Step<artifacts::BrokerAcquisitionResult> run_acquisition(BrokerContext& context, AcquisitionRun run) {
    const volumes::tools::Host* host = context.inventory();
    if (!host) return refuse(BrokerErrorCode::Internal, "The broker has no volume inventory");
    auto node = run.source.open_for_acquisition(*host, run.hold_source);
    if (!node) {
        return refuse(BrokerErrorCode::Io, "Could not open the source for the copy: " + system_text(node.error()), true);
    }
    auto source = core::FileAcquisitionSource::create(std::move(*node), run.source_identity);
    if (!source) return refuse(BrokerErrorCode::SourceChanged, source.error().to_string());

    const auto start = context.steady_now();
    ProgressState state{std::nullopt, start + imaging_revalidation_interval, start};
    const std::optional<destinations::SourceMedium> no_media;
    const std::optional<destinations::SourceMedium> media = run.source_media;

    auto cancel = [&] { return state.failure.has_value() || context.cancelled(); };
    auto progress = [&](const core::AcquisitionProgress& report) {
        if (state.failure) return;
        const std::uint64_t processed = saturating_add(report.recovered_bytes, report.unreadable_bytes);
        const auto now = context.steady_now();
        if (report.pending_bytes > 0) {
            if (now >= state.next_revalidation) {
                if (auto same = destinations::validate_recovery_destination_identity(*host, run.destination, no_media);
                    !same) {
                    state.record(passed_on(same.error()));
                    return;
                }
                state.next_revalidation = context.steady_now() + imaging_revalidation_interval;
            }
            if (now < state.next_status) return;
        } else {
            // From the end of the first pass on every report is checked, now against the
            // source's own drive too.
            if (auto same = destinations::validate_recovery_destination_identity(*host, run.destination, media); !same) {
                state.record(passed_on(same.error()));
                return;
            }
            state.next_revalidation = context.steady_now() + imaging_revalidation_interval;
        }
        auto published = context.status_with_estimate(protocol::BrokerJobState::Running,
                                                      protocol::BrokerJobPhase::AcquiringImage, processed,
                                                      run.source_capacity, 0, std::nullopt,
                                                      std::string(creating_image_text));
        if (!published) {
            state.record(std::move(published.error()));
            return;
        }
        state.next_status = context.steady_now() + imaging_status_interval;
    };

    core::FileAcquisitionTarget target(std::move(run.image));
    // Root's writes stop at the reserve, as a recovery copy's do, not at the filesystem's end.
    imaging::SpaceBoundedTarget bounded(
        target, [fd = target.fd()] { return volumes::available_space_bytes_of(fd); },
        [&context] { return context.steady_now(); });
    const core::AcquisitionDestinationIdentity destination{run.image_identity, run.source_capacity};
    auto report = core::acquire(*source, bounded, run.journal, destination, imaging::kImagingOptions, cancel, progress);

    using Status = artifacts::BrokerTerminalStatus;
    if (report) {
        const core::AcquisitionProgress counters{report->capacity_bytes, report->recovered_bytes,
                                                 report->unreadable_bytes, report->pending_bytes, report->pass};
        if (state.failure) {
            return failed_with(result_from(run, run.image_identity, Status::Failed, counters), *state.failure);
        }
        if (report->status == core::AcquisitionReportStatus::Paused) {
            return result_from(run, run.image_identity, Status::Cancelled, counters);
        }
        if (auto sealed = imaging::make_image_handle_read_only(target.fd()); !sealed) {
            return refuse(BrokerErrorCode::Io, sealed.error().text());
        }
        return result_from(run, run.image_identity, Status::Completed, counters);
    }

    auto reloaded = run.journal.load();
    if (!reloaded) {
        return refuse(BrokerErrorCode::Io, "The acquisition failed before a valid checkpoint was available", true);
    }
    if (*reloaded) {
        const auto counters = imaging::map_progress(**reloaded);
        // A stop at the reserve reaches the engine as a failed write: the check's own text.
        if (bounded.refusal()) {
            return failed_with(result_from(run, run.image_identity, Status::Failed, counters),
                               passed_on(*bounded.refusal()));
        }
        // The text as the engine words it; the code as the application's own imaging gives it.
        return failed_with(result_from(run, run.image_identity, Status::Failed, counters),
                           passed_on(imaging::failure_of(report.error())));
    }
    // Nothing was checkpointed: the prepared empty binding is kept for the same request.
    if (::ftruncate(target.fd(), 0) != 0) {
        return refuse(BrokerErrorCode::Io,
                      "The acquisition failed before its first checkpoint and the empty image binding could not be "
                      "restored");
    }
    if (!files::sync_data(target.fd())) {
        return refuse(BrokerErrorCode::Io, "The restored empty acquisition image could not be synchronized");
    }
    return refuse(BrokerErrorCode::Io,
                  "The acquisition failed before its first durable checkpoint; the empty image binding was preserved "
                  "for retry",
                  true);
}

}  // namespace oskavel_desktop::broker
