/*
 * Has a live source imaged by a privileged broker process and turns the outcome into state the
 * scan can go on from. The request is taken out of the setup, a session is created for it, and the
 * broker's statuses are relayed as progress while it runs. What the broker claims is compared with
 * the image and map on disk before the catalog is touched, so an unverified result is not
 * recorded. A complete image changes the setup, a cancelled run yields a report, and an error goes
 * through the catalog's pause step.
 */
#include "features/scanning/broker_imaging.hpp"

#include <fcntl.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "client/client.hpp"
#include "domain/error_codes.hpp"
#include "domain/events.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/state.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "features/scanning/broker_progress.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_desktop::scanning::broker_imaging {

namespace models = oskavel_core::found_files::models;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using deep_scan::CatalogMutex;
using deep_scan::DeepScanSetup;
using deep_scan::apply_complete_image;
using deep_scan::incomplete_image_report;
using deep_scan::kLargestTotal;
using deep_scan::kSourceImage;
using deep_scan::pause_unfinished_acquisition;
using deep_scan::release_unimaged_acquisition;
using errors::Code;
using errors::refuse;

// Takes over `identity` and copies the rest. Fields of `AcquireImage` that are not assigned here
// keep their defaults.
protocol::BrokerOperation acquire_image_operation(const std::string& job_id,
                                                              const sources::ResolvedLiveSource& source,
                                                              protocol::PrivilegedSourceIdentity identity,
                                                              const destinations::RecoveryDestinationIdentity& workspace,
                                                              std::uint64_t capacity, bool resume,
                                                              bool system_volume_acknowledged,
                                                              bool acknowledge_unknown_encryption) {
    namespace protocol = protocol;
    // One text form of the workspace path serves as both workspace root and destination root, so
    // the two cannot disagree within a request.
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

// The doubled total makes imaging the first half of the bar, in line with
// `source_preparation_progress`: a 1000-byte source shows a total of 2000. Above `kLargestTotal`
// the total stays unset instead of being doubled; the fraction is 0 in either case.
models::ScanProgress approval_wait_progress(std::uint64_t capacity) {
    models::ScanProgress progress;
    progress.phase = "Waiting for administrator approval";
    progress.current_path = "Administrator access is limited to read-only source imaging";
    progress.fraction = 0;
    if (capacity <= kLargestTotal) progress.total_bytes = 2 * capacity;
    return progress;
}

// Goes from the result's claims to the files: names and capacity first, then the workspace
// directory, the image, and last the map. The first mismatch ends it with an error. The workspace
// has to be confirmed before paths beneath it are opened, or the files read could belong to
// another directory.
std::expected<oskavel_core::imaging::AcquisitionProgress, errors::Failure> verify_broker_acquisition(
    const volumes::tools::Host& inventory, const std::string& job_id,
    const destinations::RecoveryDestinationIdentity& workspace, std::uint64_t capacity,
    const artifacts::BrokerAcquisitionResult& result) {
    const std::string image = paths::join(workspace.canonical_path, imaging::image_file_name(job_id));
    const std::string map = paths::join(workspace.canonical_path, imaging::journal_file_name(job_id));
    // The expected paths are rebuilt from the job id and the workspace, and only those are opened
    // below; the broker's paths serve for comparison alone.
    if (paths::components(result.image_path) != paths::components(image) ||
        paths::components(result.map_path) != paths::components(map) || result.source_capacity_bytes != capacity) {
        return refuse(Code::Io, "The privileged broker returned unexpected acquisition artifacts");
    }
    if (auto same = destinations::validate_recovery_destination_identity(inventory, workspace, std::nullopt); !same) {
        return std::unexpected(std::move(same.error()));
    }
    // The identity is taken from the open descriptor and not from the path, so a change of the
    // name between the two steps cannot alter which file is examined.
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
    // Loading can succeed and still find no map: the outer result carries a read failure, the
    // inner one absence. Both are ruled out before the double dereference below.
    if (!*loaded) return refuse(Code::Io, "The acquisition map is missing");
    const oskavel_core::imaging::AcquisitionMap& checkpoint = **loaded;
    // The counters are recomputed from the map instead of being taken from the result. If the map
    // adds up to 900 recovered and 100 pending bytes while the broker reports 1000 recovered, the
    // two disagree and the run fails here.
    const auto counted = imaging::map_progress(checkpoint);
    if (checkpoint.source.capacity_bytes != capacity || checkpoint.source.fingerprint != result.source_fingerprint ||
        checkpoint.destination.artifact_id != result.artifact_identity ||
        counted.recovered_bytes != result.recovered_bytes || counted.unreadable_bytes != result.unreadable_bytes ||
        counted.pending_bytes != result.pending_bytes) {
        return refuse(Code::Io, "The acquired image, map, and broker accounting do not match");
    }
    return counted;
}

namespace {

// Wraps an existing `Failure` so it can be returned or assigned where a `BrokerImaging` is
// expected.
std::unexpected<errors::Failure> failed(errors::Failure failure) { return std::unexpected(std::move(failure)); }

using BrokerImaging = deep_scan::SourceImaging;

// From the broker's start to the catalog's record of its result.
BrokerImaging follow_broker(const host::AppHandle& app, const volumes::tools::Host& inventory,
                            const std::string& job_id, DeepScanSetup& setup, const std::atomic<bool>& cancel,
                            CatalogMutex& catalog, const client::BrokerClientSession& session,
                            std::uint64_t capacity) {
    namespace artifacts = artifacts;
    const pkexec::BrokerLauncher system_prompt;
    const broker_progress::SourcePreparationRelay relay{app, job_id, capacity};
    // Holds this thread until the broker's run has ended, relaying the statuses on the way. The
    // setup's own launcher is used when it has one, the system prompt otherwise.
    auto ended = client::run_authorized(session, cancel, [&](const auto& status) { relay.send(status); },
                                        setup.broker_launcher ? *setup.broker_launcher : system_prompt);
    if (!ended) return failed(std::move(ended.error()));
    // A run that ended can still lack a usable result: the broker may have answered with a
    // failure, or succeeded with a result of another kind. The failure is handled first because
    // `std::get` below throws if the terminal holds anything but a success.
    if (const auto* refused = std::get_if<artifacts::BrokerTerminal::Failure>(&ended->terminal.value)) {
        return std::unexpected(client::failure_of(refused->error));
    }
    const auto& success = std::get<artifacts::BrokerTerminal::Success>(ended->terminal.value);
    const auto* result = std::get_if<artifacts::BrokerAcquisitionResult>(&success.result.value);
    if (result == nullptr) return refuse(Code::Io, "The privileged broker returned the wrong acquisition result");
    auto counted = verify_broker_acquisition(inventory, job_id, setup.workspace_identity, capacity, *result);
    if (!counted) return std::unexpected(std::move(counted.error()));
    // Needed before the binding is built, which reads the live source's scope and, for a volume,
    // its UUID.
    if (!setup.live_source) return refuse(Code::SourceUnavailable, "The live acquisition source is unavailable");

    // The paths as the scan start bound them: the broker's spelling may differ by separators only.
    const std::string image = paths::join(setup.workspace_identity.canonical_path, imaging::image_file_name(job_id));
    // Ties the job to this one image, map and source. A whole device is bound without a volume
    // UUID.
    catalog::AcquisitionBindingFields binding{
        std::string(imaging::source_scope(*setup.live_source)),
        image,
        paths::join(setup.workspace_identity.canonical_path, imaging::journal_file_name(job_id)),
        result->artifact_identity,
        result->source_fingerprint,
        capacity,
        setup.live_source->is_device() ? std::nullopt : setup.live_source->volume_uuid()};
    // Paused stands for both a failed and a cancelled result, which leaves the job open to a
    // resume. A completed one is split by its unreadable bytes: 4096 give
    // `CompletedWithUnreadableRegions`, 0 give `Completed`.
    catalog::AcquisitionJobStatus status = catalog::AcquisitionJobStatus::Paused;
    if (result->status == artifacts::BrokerTerminalStatus::Completed) {
        status = counted->unreadable_bytes > 0 ? catalog::AcquisitionJobStatus::CompletedWithUnreadableRegions
                                               : catalog::AcquisitionJobStatus::Completed;
    }
    {
        // Binding and progress are written under one hold of the lock, so no other holder of the
        // catalog can step in between them. The hold ends before the status is acted on.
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
    // The catalog has been updated by now, so a failed or cancelled run has its binding and
    // counters on record before it is reported.
    switch (result->status) {
        case artifacts::BrokerTerminalStatus::Failed:
            // A result without a code was written by a broker that gave none: its cause is unknown.
            return failed(errors::Failure(
                error_codes::page_code(result->error_code.value_or(protocol::BrokerErrorCode::Io)),
                result->error_message.value_or("The privileged source acquisition stopped before completion")));
        // This is a value and not an error, so `image_through_broker` skips its pause step; the
        // job is already recorded as paused.
        case artifacts::BrokerTerminalStatus::Cancelled: return incomplete_image_report(setup);
        case artifacts::BrokerTerminalStatus::Completed: break;
    }
    // Reached only with a completed status. The empty return means that there is no report to give
    // yet and the scan can go on with the image.
    apply_complete_image(setup, image, counted->unreadable_bytes, kSourceImage);
    return std::nullopt;
}

}  // namespace

// The broker images the source after administrator approval; this process only reads back and
// checks what it wrote. The control directory goes only while it is provably the one created; a
// run that ended in an error leaves its acquisition paused for a resume.
deep_scan::SourceImaging image_through_broker(const host::AppHandle& app, const volumes::tools::Host& inventory,
                                              const std::string& job_id, DeepScanSetup& setup,
                                              const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    // The caller must have put a request in the setup. It is moved out and the slot emptied, so
    // the same request cannot be run twice from one setup.
    protocol::BrokerOperation operation = std::move(*setup.privileged_operation);
    setup.privileged_operation.reset();
    // Imaging is the only operation let through. The check comes before a session is created, so a
    // refusal returns directly, without the pause step.
    if (!std::holds_alternative<protocol::BrokerOperation::AcquireImage>(operation.value)) {
        return refuse(Code::Io, "The privileged request attempted to bypass source imaging");
    }
    // Worked out ahead of the `try`, since both the exception handler and the error path need it.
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
                // Sent before the launch, so the page has a phase to show until the broker's first
                // status replaces it.
                events::ScanProgressEvent{job_id, approval_wait_progress(capacity)}.send(app);
                outcome = follow_broker(app, inventory, job_id, setup, cancel, catalog, *session, capacity);
            } catch (...) {
                // The control directory must not outlive the run on this path either; a failure
                // while removing it must not hide what was thrown.
                try {
                    // Removal depends on the full validation; a directory that no longer passes it
                    // is left in place.
                    if (session->validate_full()) session->cleanup_path_bound();
                } catch (...) {
                }
                throw;
            }
            // The ordinary exit, taken for a complete image, a cancel and an error alike.
            if (session->validate_full()) session->cleanup_path_bound();
        }
    } catch (...) {
        // An exception bypasses the check of `outcome` below, so the pause is made here before it
        // travels on. Release is not attempted on this path.
        pause_unfinished_acquisition(catalog, job_id, setup, map_name);
        throw;
    }
    // Only an error enters here; a report or an empty value passes by. The pause comes first, then
    // the release, which is tried for a fresh run only: a resumed one builds on an earlier
    // acquisition that must survive a failed attempt.
    if (!outcome) {
        pause_unfinished_acquisition(catalog, job_id, setup, map_name);
        if (!setup.resume) release_unimaged_acquisition(inventory, catalog, job_id);
    }
    return outcome;
}

}  // namespace oskavel_desktop::scanning::broker_imaging
