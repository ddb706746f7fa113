#include "features/scanning/deep_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "client/client.hpp"
#include "domain/carved_files.hpp"
#include "domain/error_codes.hpp"
#include "domain/events.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/live_sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "engines/photorec/overall.hpp"
#include "engines/photorec/sidecar.hpp"
#include "features/scanning/broker_progress.hpp"
#include "features/scanning/quick_scan.hpp"
#include "features/scanning/scan_outcome.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_desktop::scanning::deep_scan {

namespace models = oskavel_core::found_files::models;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace photorec = oskavel_core::engines::photorec;
using Clock = std::chrono::steady_clock;
using Report = std::expected<models::ScanReport, errors::Failure>;
using errors::Code;
using errors::refuse;

namespace {

constexpr std::string_view kUnknownEncryptionWarning =
    "This explicit-consent scan treated encryption status as unknown because no logical partition was visible. It "
    "read the physical source without writing to it, but encrypted blocks cannot be decrypted and may produce no "
    "useful files or noisy false positives";

constexpr std::uint64_t kLargestTotal = 9'223'372'036'854'775'807ULL;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view phase_text(photorec::PhotoRecPhase phase) {
    switch (phase) {
        case photorec::PhotoRecPhase::Starting: return "Starting PhotoRec";
        case photorec::PhotoRecPhase::Running: return "Recovering by file signature";
        case photorec::PhotoRecPhase::Succeeded: return "Deep scan complete";
        case photorec::PhotoRecPhase::Failed: return "Deep scan stopped";
    }
    return "Deep scan stopped";
}

bool exited(photorec::PhotoRecPhase phase) {
    return phase == photorec::PhotoRecPhase::Succeeded || phase == photorec::PhotoRecPhase::Failed;
}

// The medium the output must stay off: the live source's, when it reports both halves.
std::optional<destinations::SourceMedium> source_medium(const DeepScanSetup& setup) {
    if (!setup.live_source) return std::nullopt;
    std::optional<std::string> identity;
    std::optional<std::uint64_t> capacity;
    if (const auto* volume = setup.live_source->volume()) {
        identity = volume->media_identity;
        capacity = volume->media_capacity_bytes;
    } else if (const auto* device = setup.live_source->device()) {
        identity = device->media_identity;
        capacity = device->media_capacity_bytes;
    }
    if (!identity || !capacity) return std::nullopt;
    return destinations::SourceMedium{*identity, *capacity};
}

// One carving run from discovery to report. Each failure drops the engine on the way out (its
// process group is killed) and becomes the run's error.
class CarvingRun {
public:
    CarvingRun(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
               const DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog)
        : app_(app), inventory_(inventory), job_id_(job_id), setup_(setup), cancel_(cancel), catalog_(catalog),
          redaction_(redaction_paths(setup, inventory)) {}

    Report run() {
        photorec::PhotoRecDiscovery discovery;
        discovery.explicit_path = setup_.photorec.path();
        auto sidecar = photorec::PhotoRecSidecar::discover(discovery);
        if (!sidecar) return fail(sidecar.error());
        // The bytes hashed at the start run, whatever lies at the path now.
        sidecar->use_sealed_image({setup_.photorec.launch_path(), setup_.photorec.image()});

        const auto medium = source_medium(setup_);
        const auto& destination = setup_.output_identity;
        auto output = destinations::create_private_output_child(inventory_, destination, setup_.output_path, medium);
        if (!output) return std::unexpected(std::move(output.error()));
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }
        if (auto room = destinations::ensure_destination_free_space(output->canonical_path, 0); !room) {
            return std::unexpected(std::move(room.error()));
        }
        if (auto bound = destinations::bind_catalog_output_identity(inventory_, catalog_, job_id_, destination, *output);
            !bound) {
            return std::unexpected(std::move(bound.error()));
        }

        photorec::PhotoRecJob job;
        job.source = setup_.source_path;
        job.output_directory = output->canonical_path;
        job.source_volume_roots = setup_.source_roots;
        job.file_selection = photorec::PhotoRecFileSelection::everything();
        // The whole source, every partition and the space between and after them: without this
        // PhotoRec carves only the first partition it finds.
        job.partition = photorec::PhotoRecPartition::none();
        job.source_is_device = false;
        job.free_space_only = setup_.deleted_space_only;
        job.keep_corrupted_files = true;
        auto process = sidecar->launch(job);
        if (!process) return fail(process.error());
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }

        carved_files::CarvingSink sink(catalog_, job_id_, destination, *output);
        photorec::PhotoRecSink driver_sink = sink.as_driver_sink();
        next_check_ = Clock::now() + kPeriodicCheckInterval;

        std::optional<std::string> stop_message;
        enum class End { Exited, Cancel } end = End::Exited;
        for (;;) {
            if (auto same = destinations::validate_output_path_lifecycle(destination, *output); !same) {
                return std::unexpected(std::move(same.error()));
            }
            if (Clock::now() >= next_check_) {
                if (auto same = destinations::validate_output_runtime_lifecycle(inventory_, destination, *output); !same) {
                    return std::unexpected(std::move(same.error()));
                }
                if (auto room = destinations::ensure_destination_free_space(output->canonical_path, 0); !room) {
                    stop_message = room.error().text();
                    end = End::Cancel;
                    break;
                }
                next_check_ = Clock::now() + kPeriodicCheckInterval;
            }
            if (cancel_.load(std::memory_order_relaxed)) {
                end = End::Cancel;
                break;
            }
            auto progress = process->poll();
            if (!progress) return fail(progress.error());
            // PhotoRec asks for another destination when the next file does not fit, and then
            // waits for an answer that never comes.
            if (progress->waiting_for_destination) {
                stop_message = std::string(carved_files::kDestinationFull);
                end = End::Cancel;
                break;
            }
            for (;;) {
                auto drained = process->drain_recovered_files(driver_sink);
                if (!drained) return fail_stream(drained.error(), sink);
                if (auto same = destinations::validate_output_path_lifecycle(destination, *output); !same) {
                    return std::unexpected(std::move(same.error()));
                }
                if (Clock::now() >= next_check_) {
                    if (auto same = destinations::validate_output_runtime_lifecycle(inventory_, destination, *output);
                        !same) {
                        return std::unexpected(std::move(same.error()));
                    }
                    next_check_ = Clock::now() + kPeriodicCheckInterval;
                }
                if (drained->caught_up) break;
            }
            if (auto same = destinations::validate_output_path_lifecycle(destination, *output); !same) {
                return std::unexpected(std::move(same.error()));
            }
            send_progress(*progress);
            if (exited(progress->phase)) break;
            std::this_thread::sleep_for(kPollInterval);
        }

        std::optional<photorec::PhotoRecStreamResult<photorec::PhotoRecRunSummary>> ended;
        if (end == End::Cancel) {
            ended = std::move(*process).cancel_with_sink(driver_sink);
        } else {
            if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
                return std::unexpected(std::move(same.error()));
            }
            ended = std::move(*process).wait_with_sink(driver_sink);
        }
        if (!*ended) return fail_stream(ended->error(), sink);
        photorec::PhotoRecRunSummary summary = std::move(**ended);

        for (std::string& line : summary.diagnostics) line = redact(line);
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }
        if (stop_message) summary.outcome = photorec::PhotoRecOutcome::Failed;
        if (auto stored = sink.flush(); !stored) return std::unexpected(std::move(stored.error()));
        const std::uint64_t examined =
            summary.outcome == photorec::PhotoRecOutcome::Completed && setup_.source_capacity_bytes
                ? *setup_.source_capacity_bytes
                : last_examined_;
        models::ScanReport report = carved_files::photorec_report(setup_.source_label, examined, summary);
        // Stopped here for a reason of ours: that reason, and what was kept, come first. PhotoRec's
        // captured screen follows as it was; its exit code only tells of our stop.
        if (stop_message) {
            report.warnings = summary.diagnostics;
            report.warnings.insert(report.warnings.begin(),
                                   carved_files::stopped_early_text(*stop_message, output->canonical_path));
            report.stopped_early = std::move(*stop_message);
        }
        return report;
    }

private:
    std::string redact(std::string_view message) const { return carved_files::redact_device_paths(message, redaction_); }

    // The driver's failure by its kind, never by its words, which carry the user's paths: a failed
    // system call keeps what its errno says, anything else is io.
    Report fail(const photorec::PhotoRecError& error, std::string_view lead = {}) const {
        std::string text = redact(std::string(lead) + error.text());
        if (const auto* io = error.as<photorec::PhotoRecError::Io>()) {
            return errors::refuse_system(errors::Code::Io, text, io->error.os_code);
        }
        return errors::refuse(errors::Code::Io, text);
    }

    Report fail_stream(const photorec::PhotoRecStreamError& error, const carved_files::CarvingSink& sink) const {
        if (const auto* refused = error.sink()) {
            std::string text = redact("recovered-file sink failed: " + refused->text);
            if (sink.refusal()) return std::unexpected(sink.refusal()->retold(std::move(text)));
            return errors::refuse(errors::Code::Io, text);
        }
        return fail(*error.engine(), "PhotoRec streaming failed: ");
    }

    void send_progress(const photorec::PhotoRecProgress& progress) {
        models::ScanProgress record;
        record.phase = std::string(phase_text(progress.phase));
        // The driver counts what it finds on disk; the bar's count never goes back.
        scanned_ = std::max(scanned_, progress.recovered_files);
        record.scanned_entries = scanned_;
        record.discovered_items = scanned_;
        if (progress.status_line) record.current_path = redact(*progress.status_line);
        // One share of the whole carve across PhotoRec's passes, which never goes back.
        const photorec::OverallProgress::Reading reading = overall_.update(progress);
        const std::optional<double> percent = reading.percent;
        if (percent) {
            record.fraction = static_cast<std::uint8_t>(*percent);
            if (setup_.source_capacity_bytes) {
                const double bytes = *percent * static_cast<double>(*setup_.source_capacity_bytes) / 100.0;
                last_examined_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes), *setup_.source_capacity_bytes);
            }
        }
        record.processed_bytes = saturating_add(setup_.progress_base_bytes, last_examined_);
        record.total_bytes = setup_.progress_total_bytes ? setup_.progress_total_bytes : setup_.source_capacity_bytes;
        if (record.total_bytes) record.processed_bytes = std::min(record.processed_bytes, *record.total_bytes);
        record.estimated_remaining_ms = reading.remaining_ms;
        events::ScanProgressEvent{job_id_, std::move(record)}.send(app_);
    }

    const host::AppHandle& app_;
    const volumes::tools::Host& inventory_;
    const std::string& job_id_;
    const DeepScanSetup& setup_;
    const std::atomic<bool>& cancel_;
    CatalogMutex& catalog_;
    std::vector<std::string> redaction_;
    Clock::time_point next_check_{};
    std::uint64_t scanned_ = 0;
    std::uint64_t last_examined_ = 0;
    photorec::OverallProgress overall_;
};

}  // namespace

std::string planned_output_path(const std::string& destination, std::uint64_t unix_seconds, std::uint64_t sequence) {
    char sequence_digits[32];
    std::snprintf(sequence_digits, sizeof sequence_digits, "%08llu", static_cast<unsigned long long>(sequence));
    return paths::join(destination, "Oskavel Scan " + std::to_string(unix_seconds) + "-" + sequence_digits);
}

namespace {

std::uint64_t unix_seconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return now.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())
                           : 0;
}

}  // namespace

DeepScanSetup disk_image_setup(packaged_engines::VerifiedEngine photorec, const std::string& image,
                               const destinations::RecoveryDestinationIdentity& output, std::uint64_t sequence) {
    DeepScanSetup setup;
    struct stat status {};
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
    if (setup.source_capacity_bytes && *setup.source_capacity_bytes <= kLargestTotal) {
        setup.progress_total_bytes = 2 * *setup.source_capacity_bytes;
    }
    setup.live_source = source;
    setup.photorec = std::move(photorec);
    setup.source_path = source.raw_device_path();
    setup.source_label = std::move(label);
    if (const auto* volume = source.volume()) {
        setup.source_roots = volume->mount_paths;
        setup.deleted_space_only = volume->volume.deleted_space_scan_supported;
    } else if (const auto* device = source.device()) {
        setup.source_roots = device->mount_paths;
    }
    setup.workspace_identity = workspace;
    setup.output_identity = output;
    setup.output_path = planned_output_path(output.canonical_path, unix_seconds_now(), sequence);
    setup.image_first = true;
    setup.acknowledge_unknown_encryption = acknowledge_unknown_encryption;
    setup.encryption_assumed_unknown = encryption_assumed;
    return setup;
}

void apply_complete_image(DeepScanSetup& setup, const std::string& image_path, std::uint64_t unreadable_bytes,
                          std::string_view image_name) {
    setup.source_path = image_path;
    setup.image_first = false;
    setup.source_roots.clear();
    const auto capacity = setup.source_capacity_bytes;
    setup.progress_base_bytes = capacity.value_or(0);
    setup.progress_total_bytes.reset();
    if (capacity && *capacity <= kLargestTotal) setup.progress_total_bytes = 2 * *capacity;
    if (unreadable_bytes > 0) {
        setup.carried_warning = std::string(image_name) + " contains " + std::to_string(unreadable_bytes) +
                                " unreadable bytes recorded as explicit zero-filled gaps; recovered files that cross "
                                "those regions may be incomplete";
    }
}

protocol::BrokerOperation acquire_image_operation(const std::string& job_id,
                                                              const sources::ResolvedLiveSource& source,
                                                              protocol::PrivilegedSourceIdentity identity,
                                                              const destinations::RecoveryDestinationIdentity& workspace,
                                                              std::uint64_t capacity, bool resume,
                                                              bool system_volume_acknowledged,
                                                              bool acknowledge_unknown_encryption) {
    namespace protocol = protocol;
    const std::string root = text::utf8_lossy(workspace.canonical_path);
    protocol::BrokerOperation::AcquireImage operation;
    operation.job.job_id = job_id;
    operation.job.source_kind =
        source.is_device() ? protocol::PrivilegedSourceKind::PhysicalDevice : protocol::PrivilegedSourceKind::LogicalVolume;
    operation.job.source_id = source.id();
    operation.job.source_identity = std::move(identity);
    operation.job.workspace_root = root;
    operation.job.system_volume_acknowledged = system_volume_acknowledged;
    operation.destination_root = root;
    operation.source_capacity_bytes = capacity;
    operation.resume = resume;
    operation.acknowledge_unknown_encryption_whole_media_carve = acknowledge_unknown_encryption;
    return protocol::BrokerOperation{std::move(operation)};
}

models::ScanProgress approval_wait_progress(std::uint64_t capacity) {
    models::ScanProgress progress;
    progress.phase = "Waiting for administrator approval";
    progress.current_path = "Administrator access is limited to read-only source imaging";
    progress.fraction = 0;
    if (capacity <= kLargestTotal) progress.total_bytes = 2 * capacity;
    return progress;
}

std::expected<oskavel_core::imaging::AcquisitionProgress, errors::Failure> verify_broker_acquisition(
    const volumes::tools::Host& inventory, const std::string& job_id,
    const destinations::RecoveryDestinationIdentity& workspace, std::uint64_t capacity,
    const artifacts::BrokerAcquisitionResult& result) {
    const std::string image = paths::join(workspace.canonical_path, imaging::image_file_name(job_id));
    const std::string map = paths::join(workspace.canonical_path, imaging::journal_file_name(job_id));
    if (paths::components(result.image_path) != paths::components(image) ||
        paths::components(result.map_path) != paths::components(map) || result.source_capacity_bytes != capacity) {
        return refuse(Code::Io, "The privileged broker returned unexpected acquisition artifacts");
    }
    if (auto same = destinations::validate_recovery_destination_identity(inventory, workspace, std::nullopt); !same) {
        return std::unexpected(std::move(same.error()));
    }
    auto opened = oskavel_core::base::files::open_no_follow(image, O_RDONLY);
    if (!opened) {
        return errors::refuse_system(
            Code::Io, "Could not verify the acquired image: " + volumes::macos_inventory::system_text(opened.error()),
            opened.error().os_code);
    }
    auto identity = imaging::image_artifact_identity(opened->fd.get());
    if (!identity || *identity != result.artifact_identity) {
        return refuse(Code::Io, "The acquired image identity does not match the broker result");
    }
    auto loaded = oskavel_core::imaging::FileAcquisitionMapStore(map).load();
    if (!loaded) return std::unexpected(imaging::failure_of(loaded.error(), "Could not verify the acquisition map: "));
    if (!*loaded) return refuse(Code::Io, "The acquisition map is missing");
    const oskavel_core::imaging::AcquisitionMap& checkpoint = **loaded;
    const auto counted = imaging::map_progress(checkpoint);
    if (checkpoint.source.capacity_bytes != capacity || checkpoint.source.fingerprint != result.source_fingerprint ||
        checkpoint.destination.artifact_id != result.artifact_identity ||
        counted.recovered_bytes != result.recovered_bytes || counted.unreadable_bytes != result.unreadable_bytes ||
        counted.pending_bytes != result.pending_bytes) {
        return refuse(Code::Io, "The acquired image, map, and broker accounting do not match");
    }
    return counted;
}

models::ScanReport incomplete_image_report(const DeepScanSetup& setup) {
    models::ScanReport report;
    report.source = setup.source_label;
    report.warnings.emplace_back(kIncompleteImage);
    report.cancelled = true;
    return report;
}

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

Report run_deep_scan_inner(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
                           const DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    return CarvingRun(app, inventory, job_id, setup, cancel, catalog).run();
}

namespace {

std::unexpected<errors::Failure> failed(errors::Failure failure) { return std::unexpected(std::move(failure)); }

// The source as a fresh inventory reports it now, held to what the scan start verified: the same
// medium (and volume), not the startup disk, still acquirable. Stores the fresh capacity, the
// free-space mode and the fresh source in the setup.
std::expected<void, errors::Failure> refresh_live_source(const volumes::tools::Host& inventory, DeepScanSetup& setup) {
    if (!setup.live_source) return refuse(Code::SourceUnavailable, "The live recovery source is unavailable");
    const sources::ResolvedLiveSource& chosen = *setup.live_source;
    auto fresh = chosen.is_device() ? sources::ResolvedLiveSource::resolve_physical_id(inventory, chosen.id())
                                    : sources::ResolvedLiveSource::resolve_logical_id(inventory, chosen.id());
    if (!fresh) return failed(std::move(fresh.error()));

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

    const auto* device = fresh->device();
    const auto* volume = fresh->volume();
    if ((device != nullptr && device->device.system_disk) || (volume != nullptr && volume->volume.system_volume)) {
        return refuse(Code::Io,
                      "The source is now part of the running startup disk. Shut down this computer and attach the disk "
                      "to another machine before acquiring it");
    }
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
    setup.access_guard.emplace(std::move(*guard));
    auto device = source.open_for_acquisition(inventory, setup.access_guard->quiesced());
    if (!device) {
        return errors::refuse_system(Code::Io,
                                     "Could not open the selected source for read-only acquisition: " +
                                         volumes::macos_inventory::system_text(device.error()),
                                     device.error().os_code);
    }
    std::optional<catalog::JobSummary> paused_job;
    if (setup.resume) {
        auto held = catalog.lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        auto job = (*held)->get_job(job_id);
        if (!job) return std::unexpected(errors::Failure::catalog(job.error().to_string()));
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
            if (const auto bound = (*job)->acquisition_binding.source_capacity_bytes; bound && *bound > 0) {
                bound_capacity = static_cast<std::uint64_t>(*bound);
            }
        }
        const std::uint64_t capacity = bound_capacity.value_or(source_capacity.value_or(0));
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
        std::optional<catalog::JobSummary> job;
        {
            auto held = catalog.lock();
            if (!held) return;
            auto found = (*held)->get_job(job_id);
            if (!found || !*found) return;
            job = std::move(**found);
        }
        const auto& progress = job->acquisition_progress;
        if (!job->acquisition_binding.image_path || progress.status != catalog::AcquisitionJobStatus::Paused ||
            progress.recovered_bytes != 0 || progress.unreadable_bytes != 0) {
            return;
        }
        // Files first: should the catalog then fail, it names removed files, which a removal of the
        // job accepts, rather than leaving files that nothing names. The files decide, not the
        // counts read above: a helper left running may have imaged since.
        if (!imaging::remove_acquisition_artifacts(inventory, *job, imaging::ArtifactRemoval::OnlyUnimaged))
            return;
        auto held = catalog.lock();
        if (!held) return;
        (void)(*held)->forget_unimaged_acquisition(job_id);
    } catch (...) {
    }
}

namespace {

void pause_unfinished_acquisition(CatalogMutex& catalog, const std::string& job_id, const DeepScanSetup& setup,
                                  const std::string& map_name) noexcept {
    scanning::deep_scan::pause_unfinished_acquisition(catalog, job_id, setup.workspace_identity.canonical_path,
                                            setup.source_capacity_bytes, map_name);
}

void restore_quietly(DeepScanSetup& setup) noexcept {
    if (!setup.access_guard) return;
    volumes::DeviceAccessGuard guard = std::move(*setup.access_guard);
    setup.access_guard.reset();
    try {
        (void)guard.restore();
    } catch (...) {
    }
}

bool is_incomplete_image(const models::ScanReport& report) {
    return report.cancelled && report.items.empty() && !report.warnings.empty() &&
           report.warnings.front() == kIncompleteImage;
}

// What broker imaging ended with: none when the image is complete (the setup now carves it), or
// the report of an image left paused.
using BrokerImaging = std::expected<std::optional<models::ScanReport>, errors::Failure>;

// From the broker's start to the catalog's record of its result.
BrokerImaging follow_broker(const host::AppHandle& app, const volumes::tools::Host& inventory,
                            const std::string& job_id, DeepScanSetup& setup, const std::atomic<bool>& cancel,
                            CatalogMutex& catalog, const client::BrokerClientSession& session,
                            std::uint64_t capacity) {
    namespace artifacts = artifacts;
    const pkexec::BrokerLauncher system_prompt;
    const broker_progress::SourcePreparationRelay relay{app, job_id, capacity};
    auto ended = client::run_authorized(session, cancel, [&](const auto& status) { relay.send(status); },
                                        setup.broker_launcher ? *setup.broker_launcher : system_prompt);
    if (!ended) return failed(std::move(ended.error()));
    if (const auto* refused = std::get_if<artifacts::BrokerTerminal::Failure>(&ended->terminal.value)) {
        return std::unexpected(client::failure_of(refused->error));
    }
    const auto& success = std::get<artifacts::BrokerTerminal::Success>(ended->terminal.value);
    const auto* result = std::get_if<artifacts::BrokerAcquisitionResult>(&success.result.value);
    if (result == nullptr) return refuse(Code::Io, "The privileged broker returned the wrong acquisition result");
    auto counted = verify_broker_acquisition(inventory, job_id, setup.workspace_identity, capacity, *result);
    if (!counted) return std::unexpected(std::move(counted.error()));
    if (!setup.live_source) return refuse(Code::SourceUnavailable, "The live acquisition source is unavailable");

    // The paths as the scan start bound them: the broker's spelling may differ by separators only.
    const std::string image = paths::join(setup.workspace_identity.canonical_path, imaging::image_file_name(job_id));
    catalog::AcquisitionBindingFields binding{
        std::string(imaging::source_scope(*setup.live_source)),
        image,
        paths::join(setup.workspace_identity.canonical_path, imaging::journal_file_name(job_id)),
        result->artifact_identity,
        result->source_fingerprint,
        capacity,
        setup.live_source->is_device() ? std::nullopt : setup.live_source->volume_uuid()};
    catalog::AcquisitionJobStatus status = catalog::AcquisitionJobStatus::Paused;
    if (result->status == artifacts::BrokerTerminalStatus::Completed) {
        status = counted->unreadable_bytes > 0 ? catalog::AcquisitionJobStatus::CompletedWithUnreadableRegions
                                               : catalog::AcquisitionJobStatus::Completed;
    }
    {
        auto held = catalog.lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto bound = (*held)->bind_acquisition(job_id, binding); !bound) {
            return std::unexpected(errors::Failure::catalog(bound.error().to_string()));
        }
        if (auto stored = (*held)->update_acquisition_progress(job_id, status, result->recovered_bytes,
                                                               result->unreadable_bytes, result->pending_bytes,
                                                               result->pass);
            !stored) {
            return std::unexpected(errors::Failure::catalog(stored.error().to_string()));
        }
    }
    switch (result->status) {
        case artifacts::BrokerTerminalStatus::Failed:
            // A result without a code was written by a broker that gave none: its cause is unknown.
            return failed(errors::Failure(
                error_codes::page_code(result->error_code.value_or(protocol::BrokerErrorCode::Io)),
                result->error_message.value_or("The privileged source acquisition stopped before completion")));
        case artifacts::BrokerTerminalStatus::Cancelled: return incomplete_image_report(setup);
        case artifacts::BrokerTerminalStatus::Completed: break;
    }
    apply_complete_image(setup, image, counted->unreadable_bytes, kSourceImage);
    return std::nullopt;
}

// The broker images the source after administrator approval; this process only reads back and
// checks what it wrote. The control directory goes only while it is provably the one created; a
// run that ended in an error leaves its acquisition paused for a resume.
BrokerImaging image_through_broker(const host::AppHandle& app, const volumes::tools::Host& inventory,
                                   const std::string& job_id, DeepScanSetup& setup, const std::atomic<bool>& cancel,
                                   CatalogMutex& catalog) {
    protocol::BrokerOperation operation = std::move(*setup.privileged_operation);
    setup.privileged_operation.reset();
    if (!std::holds_alternative<protocol::BrokerOperation::AcquireImage>(operation.value)) {
        return refuse(Code::Io, "The privileged request attempted to bypass source imaging");
    }
    const std::string map_name = imaging::journal_file_name(job_id);
    BrokerImaging outcome = refuse(Code::Io, "");  // set on every path below
    try {
        auto session = client::BrokerClientSession::create(inventory, operation);
        if (!session) {
            outcome = failed(std::move(session.error()));
        } else if (!setup.source_capacity_bytes) {
            outcome = refuse(Code::SourceUnavailable, "The source acquisition capacity is unavailable");
        } else {
            const std::uint64_t capacity = *setup.source_capacity_bytes;
            try {
                events::ScanProgressEvent{job_id, approval_wait_progress(capacity)}.send(app);
                outcome = follow_broker(app, inventory, job_id, setup, cancel, catalog, *session, capacity);
            } catch (...) {
                // The control directory must not outlive the run on this path either; a failure
                // while removing it must not hide what was thrown.
                try {
                    if (session->validate_full()) session->cleanup_path_bound();
                } catch (...) {
                }
                throw;
            }
            if (session->validate_full()) session->cleanup_path_bound();
        }
    } catch (...) {
        pause_unfinished_acquisition(catalog, job_id, setup, map_name);
        throw;
    }
    if (!outcome) {
        pause_unfinished_acquisition(catalog, job_id, setup, map_name);
        release_unimaged_acquisition(inventory, catalog, job_id);
    }
    return outcome;
}

// Direct imaging, then the carving of the complete image.
Report image_then_carve(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
                        DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    if (setup.privileged_operation) {
        auto imaged = image_through_broker(app, inventory, job_id, setup, cancel, catalog);
        if (!imaged) return std::unexpected(std::move(imaged.error()));
        if (*imaged) return std::move(**imaged);
        return run_deep_scan_inner(app, inventory, job_id, setup, cancel, catalog);
    }
    std::expected<imaging::DirectAcquisitionOutcome, errors::Failure> imaged = refuse(Code::Io, "");
    try {
        imaged = acquire_directly(app, inventory, job_id, setup, cancel, catalog);
    } catch (...) {
        pause_unfinished_acquisition(catalog, job_id, setup, imaging::json_map_file_name(job_id));
        throw;
    }
    if (!imaged) {
        pause_unfinished_acquisition(catalog, job_id, setup, imaging::json_map_file_name(job_id));
        return std::unexpected(std::move(imaged.error()));
    }
    if (setup.access_guard) {
        volumes::DeviceAccessGuard guard = std::move(*setup.access_guard);
        setup.access_guard.reset();
        if (auto restored = guard.restore(); !restored)
            return failed(sources::volume_failure(std::move(restored.error())));
    }
    if (imaged->kind != imaging::DirectAcquisitionOutcome::Kind::Completed) return incomplete_image_report(setup);
    apply_complete_image(setup, imaged->image_path, imaged->unreadable_bytes, kResumableSourceImage);
    return run_deep_scan_inner(app, inventory, job_id, setup, cancel, catalog);
}

}  // namespace

Report run_deep_scan(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
                     DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    Report report = refuse(Code::Io, "");
    try {
        report = setup.image_first ? image_then_carve(app, inventory, job_id, setup, cancel, catalog)
                                   : run_deep_scan_inner(app, inventory, job_id, setup, cancel, catalog);
    } catch (...) {
        // The source goes back online before the caller reports the end and lets the process quit.
        restore_quietly(setup);
        throw;
    }
    std::optional<std::string> not_restored;
    if (setup.access_guard) {
        volumes::DeviceAccessGuard guard = std::move(*setup.access_guard);
        setup.access_guard.reset();
        if (auto restored = guard.restore(); !restored) not_restored = std::move(restored.error().message);
    }
    if (!report) {
        if (not_restored) return std::unexpected(report.error().joined(*not_restored));
        return report;
    }
    if (not_restored) report->warnings.push_back(std::move(*not_restored));
    // A paused image says only that it can be resumed; the run that completes it says the rest.
    if (is_incomplete_image(*report)) return report;
    if (setup.encryption_assumed_unknown) report->warnings.emplace_back(kUnknownEncryptionWarning);
    if (setup.carried_warning) report->warnings.push_back(*setup.carried_warning);
    return report;
}

std::expected<scanning::scan_outcome::ScanOutcome, errors::Failure> run_deep_scan_thread_body(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id, DeepScanSetup& setup,
    const jobs::CancelRegistration& cancel, CatalogMutex& catalog) {
    auto report = run_deep_scan(app, inventory, job_id, setup, *cancel.flag(), catalog);
    if (!report) return std::unexpected(std::move(report.error()));
    // A cancel that arrived as PhotoRec exited was already answered true: the job ends cancelled.
    if (cancel.cancelled()) report->cancelled = true;
    auto summary = scanning::scan_outcome::persist_scan_report(catalog, job_id, *report);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return scanning::scan_outcome::ScanOutcome{std::move(*summary), std::move(report->warnings)};
}

}  // namespace oskavel_desktop::scanning::deep_scan
