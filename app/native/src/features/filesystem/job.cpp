/*
 * Carries a filesystem analysis from the request to its final event. The start hands a live source
 * this process cannot read to the broker; otherwise it records a catalog job, makes its directory,
 * registers a cancel flag and, for a live disk, takes the source offline before a detached thread
 * takes over. That thread has TestDisk list the partitions and then search or analyse, gives the
 * source back, saves a completed analysis and reports. What the thread needs sits in one shared
 * AnalysisThread, whose guard must be restored however the run ends.
 */
#include "features/filesystem/job.hpp"

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "domain/events.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/filesystem/engine_exit.hpp"
#include "domain/filesystem/live_access.hpp"
#include "domain/filesystem/record.hpp"
#include "domain/filesystem/report.hpp"
#include "domain/filesystem/workspace.hpp"
#include "domain/jobs.hpp"
#include "features/filesystem/broker_route.hpp"
#include "features/filesystem/requests.hpp"

namespace oskavel_desktop::filesystem {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace testdisk = oskavel_core::engines::testdisk;
using testdisk::TestDiskRunResult;
using testdisk::TestDiskRunStatus;
using Clock = std::chrono::steady_clock;

namespace {

using Run = errors::Result<TestDiskRunResult>;

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// The paths are taken out one after another, each from the text the last one left. An empty list,
// as an image has, changes nothing.
std::string redact(std::string text, const std::vector<std::string>& private_paths) {
    for (const auto& path : private_paths) text = redact_private_device_path(text, path);
    return text;
}

TestDiskRunResult redact(TestDiskRunResult result, const std::vector<std::string>& private_paths) {
    for (const auto& path : private_paths) result = redact_testdisk_result(std::move(result), path);
    return result;
}

}  // namespace

// Only the code comes from `error`; the text is the caller's, so that it can be redacted first. An
// I/O error also keeps its system code, a missing permission becomes PermissionDenied, and the
// rest become Io.
errors::Failure testdisk_failure(const testdisk::TestDiskError& error, std::string text) {
    if (const auto* io = error.as<testdisk::TestDiskError::Io>()) {
        return refuse_system(Code::Io, text, io->error.os_code).error();
    }
    if (error.as<testdisk::TestDiskError::PermissionRequired>()) return {Code::PermissionDenied, std::move(text)};
    return {Code::Io, std::move(text)};
}

// A volume is judged by its own system mark; the disk it lies on is not asked here.
bool needs_system_acknowledgement(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? source.device()->device.system_disk : source.volume()->volume.system_volume;
}

namespace {

// False sends the start down the broker's route instead of running TestDisk from this process.
bool can_read_raw_device(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? source.device()->device.can_read_raw_device
                              : source.volume()->volume.can_read_raw_device;
}

// TestDisk's status lines can name the device, so they are redacted before they leave. The result
// of the emit is ignored: a lost progress event must not end the run.
void send_progress(const AnalysisRunContext& context, std::string phase, std::optional<std::string> message) {
    if (message) message = redact(std::move(*message), context.private_device_paths);
    (void)context.app.emit("filesystem-progress",
                           events::FilesystemProgressEvent{context.job_id, std::move(phase), std::move(message)}.to_json());
}

// Everything the thread owns. Shared with the command only until the thread is running, so that a
// refused thread leaves the guard with the command to restore.
struct AnalysisThread {
    // Holds plain pointers to `live_source` and `guard` below. Once they are set, the struct must
    // stay where it was allocated; a copy or a move would leave them pointing at the old members.
    AnalysisRunContext context;
    state::AppState state;
    PreparedAnalysisSource source;
    packaged_engines::VerifiedEngine engine;
    std::string job_directory_path;
    // The plan of the run that follows the partition listing.
    testdisk::TestDiskPlan second_plan;
    jobs::CancelRegistration cancel;
    // Empty for an image. For a live disk it is the source as found when the disk was taken
    // offline, not as first resolved.
    std::optional<sources::ResolvedLiveSource> live_source;
    // Set only for a live source. It is declared after `live_source`, so it is also destroyed
    // before it.
    std::optional<volumes::DeviceAccessGuard> guard;
};

// Best effort: when the catalog cannot be locked or refuses the write, the status is lost and the
// caller still goes on to send its event.
void set_final_status(const state::AppState& state, const std::string& job_id, catalog::JobStatus status,
                      const std::optional<std::string>& message) {
    auto catalog = state.catalog->lock();
    if (!catalog) return;
    (void)(*catalog)->set_status(job_id, status, message);
}

// Returns nothing on success. The output directories are checked before and after the record is
// written, so that a directory exchanged during the write makes the save fail instead of passing
// for a good one.
std::optional<errors::Failure> save_analysis(AnalysisThread& job, const TestDiskRunResult& result) {
    const auto& context = job.context;
    auto analysis = StoredFilesystemAnalysis::create(context.host, job.source.fingerprint, result.candidates);
    if (!analysis) return analysis.error();
    const destinations::InventoryStep step(context.host);  // the checks around the record's write
    if (auto valid = destinations::validate_output_lifecycle(context.host, context.root_identity, context.job_directory,
                                                             context.source_medium);
        !valid) {
        return valid.error();
    }
    if (auto saved = persist_analysis_record(context.host, context.root_identity.canonical_path, context.job_id, *analysis);
        !saved) {
        return saved.error();
    }
    if (auto valid = destinations::validate_output_lifecycle(context.host, context.root_identity, context.job_directory,
                                                             context.source_medium);
        !valid) {
        return valid.error();
    }
    // Comes last, so a record that failed a check is never cached. The record is on disk by now,
    // so a cache that cannot be locked does not fail the save.
    if (auto cache = job.state.filesystem_analyses->lock()) insert_analysis_cache(**cache, context.job_id, std::move(*analysis));
    return std::nullopt;
}

// Does nothing for an image, which has no guard. The guard stays in the job afterwards, so
// run_analysis_thread can reach it again when something throws.
std::optional<errors::Failure> give_source_back(AnalysisThread& job) {
    if (!job.guard) return std::nullopt;
    return give_back_after_testdisk(job.context.host, job.live_source ? &*job.live_source : nullptr, *job.guard);
}

// `completion_sent` is set just before the one "filesystem-complete" goes out. The flag goes before
// the event: a request the page makes as soon as it hears of the end must not find the job running.
void analyse_and_report(AnalysisThread& job, bool& completion_sent) {
    const auto& context = job.context;
    destinations::InventoryStep step(context.host);
    auto ran = run_analysis(context, job.source.testdisk_source_path, job.engine, job.job_directory_path,
                            job.second_plan, job.source.live, job.source.source_volume_roots, step);
    // A live source is probed and mounted again: the save's checks must see the machine after that.
    // An image has nothing to give back, and the save continues the step of TestDisk's end.
    if (job.source.live) step.end();
    // Runs before the outcome is looked at, so a failed or cancelled run gives its disk back just
    // as a completed one does.
    const std::optional<errors::Failure> restore_error = give_source_back(job);
    // Texts from the checks may name the device node, which the page and history never show.
    auto shown = [&](const errors::Failure& failure) {
        return failure.retold(redact(failure.text(), context.private_device_paths));
    };
    std::optional<errors::Failure> job_error;
    // Without a result there is no report, and the event carries the error alone. A failed restore
    // is joined to the run's own text, so that neither hides the other.
    if (!ran) {
        job_error = shown(restore_error ? ran.error().joined(restore_error->text()) : ran.error());
        set_final_status(job.state, context.job_id, catalog::JobStatus::Failed, job_error->text());
        completion_sent = true;
        job.cancel.release();
        (void)context.app.emit("filesystem-complete",
                               FilesystemCompleteEvent{context.job_id, std::nullopt, job_error->record()}.to_json());
        return;
    }
    // A failed restore is enough to fail the job, even when TestDisk completed and its analysis is
    // saved below.
    job_error = restore_error;
    // Only a completed run is stored. A cancelled or failed one still reaches the page in the
    // report, but leaves no analysis record behind.
    if (ran->status == TestDiskRunStatus::Completed) {
        if (auto unsaved = save_analysis(job, *ran)) {
            // The restore failure stays: the user must still learn that the volumes are not back.
            errors::Failure failure =
                unsaved->retold("Filesystem analysis completed but could not be saved safely: " + unsaved->text());
            job_error = restore_error ? failure.joined(restore_error->text()) : std::move(failure);
        }
    }
    step.end();
    // Redacted once more after the texts are joined, since the save's and the restore's messages
    // may name the device too.
    if (job_error) job_error = shown(*job_error);
    // The job's error outranks TestDisk's own status: a completed run whose disk could not be
    // given back is Failed in history.
    if (job_error) {
        set_final_status(job.state, context.job_id, catalog::JobStatus::Failed, job_error->text());
    } else if (ran->status == TestDiskRunStatus::Completed) {
        set_final_status(job.state, context.job_id, catalog::JobStatus::Ready, std::nullopt);
    } else if (ran->status == TestDiskRunStatus::Cancelled) {
        set_final_status(job.state, context.job_id, catalog::JobStatus::Cancelled, std::nullopt);
    } else {
        set_final_status(job.state, context.job_id, catalog::JobStatus::Failed, std::string(kAnalysisFailed));
    }
    // The report goes out even beside an error, so the page can still show what TestDisk found
    // when only the save or the restore failed.
    FilesystemCompleteEvent event{context.job_id,
                                  filesystem_report(job.source.display_path, *ran, job.source.undelete_limitation_override),
                                  std::nullopt};
    if (job_error) event.error = job_error->record();
    completion_sent = true;
    job.cancel.release();
    (void)context.app.emit("filesystem-complete", event.to_json());
}

// An exception escaping a detached thread would end the application; the job fails instead, with
// its source given back, its one event and its flag released.
void run_analysis_thread(AnalysisThread& job) noexcept {
    // Passed by reference so that its value survives a throw and tells the handlers below whether
    // the page already has its answer.
    bool completion_sent = false;
    std::string message(kAnalysisStoppedUnexpectedly);
    try {
        analyse_and_report(job, completion_sent);
        return;
    } catch (const std::exception& error) {
        message += std::string(": ") + error.what();
    } catch (...) {
    }
    // The clean-up can throw as well. Leaving a noexcept function that way would end the
    // application, so it has a try of its own.
    try {
        if (auto restore_error = give_source_back(job)) message += " " + restore_error->text();
        // Once the page has its answer, history already holds the same one.
        if (!completion_sent) {
            message = redact(std::move(message), job.context.private_device_paths);
            set_final_status(job.state, job.context.job_id, catalog::JobStatus::Failed, message);
            completion_sent = true;
            job.cancel.release();
            (void)job.context.app.emit(
                "filesystem-complete",
                FilesystemCompleteEvent{job.context.job_id, std::nullopt, errors::FrontendError(errors::Code::Io, message)}
                    .to_json());
        }
    } catch (...) {
    }
    // The block above may have thrown before it reached its release. Without this one the id could
    // stay in the flag map after its thread is gone.
    try {
        job.cancel.release();
    } catch (...) {
    }
}

// The source half of the direct route: the fingerprint and what the job needs to know of it.
errors::Result<PreparedAnalysisSource> prepare_analysis_source(const volumes::tools::Host& host,
                                                               const state::AppState& state,
                                                               const StartFilesystemAnalysisRequest& request) {
    // Resolves the source again rather than taking the start's first answer, which served only to
    // choose the route.
    auto resolved = resolve_live_analysis_source(host, request.source, *state.source_token_secret);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    PreparedAnalysisSource prepared;
    // An empty answer means the source is not a live one, which leaves the disk image as the one
    // kind accepted here.
    if (!*resolved) {
        const auto* image = std::get_if<sources::DiskImageSource>(&request.source.value());
        if (image == nullptr) {
            return refuse(Code::Io, "Filesystem analysis requires a disk image or live storage source");
        }
        if (request.workspace_path)
            return refuse(Code::Io, "A separate filesystem-analysis workspace is used only for live physical disks");
        auto fingerprint = AnalysisSourceFingerprint::capture(image->path);
        if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
        // For an image this one path is TestDisk's argument, the shown name and the catalog's
        // entry, so it is refused rather than altered. A live disk can use a lossy copy below
        // because that copy serves history only.
        if (!text::is_valid_utf8(fingerprint->canonical_path)) {
            return refuse(Code::Io, "The disk-image path is not valid Unicode");
        }
        prepared.testdisk_source_path = fingerprint->canonical_path;
        prepared.display_path = fingerprint->canonical_path;
        prepared.catalog_source_path = fingerprint->canonical_path;
        prepared.job_root = *state.jobs_dir;
        prepared.catalog_kind = "filesystem";
        prepared.fingerprint = std::move(*fingerprint);
        return prepared;
    }
    auto& live = **resolved;
    const auto& source = live.source;
    // The refusals go from the source to the workspace: a disk that cannot be analysed at all is
    // turned down before the user is asked for a confirmation or a folder.
    if (!supported_for_analysis(source))
        return refuse(Code::Io, "Read-only filesystem analysis is unavailable for " + source.label() +
                      ". Refresh the device list for details");
    if (needs_system_acknowledgement(source) && !request.acknowledge_system_volume_risk)
        return refuse(Code::Io,
            "Confirm the system-volume warning before scanning this live disk. The operating system may keep changing "
            "it during a read-only recovery scan");
    if (!request.workspace_path) {
        return refuse(Code::Io, "Choose a workspace on another physical disk before filesystem analysis");
    }
    // The returned path, not the one in the request, becomes the job root below.
    auto workspace = validated_external_workspace(host, *request.workspace_path, source);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto fingerprint = AnalysisSourceFingerprint::capture_live_source(host, source);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    prepared.fingerprint = std::move(*fingerprint);
    // TestDisk is given the inventory's name of the whole disk; the driver maps it to the node. The
    // name is taken again when the disk is taken offline, in case it changed meanwhile.
    prepared.testdisk_source_path = whole_disk_raw_path(source);
    prepared.display_path = live.display_name;
    // History names the analysis by the disk's node, as the fingerprint recorded it.
    prepared.catalog_source_path = text::utf8_lossy(prepared.fingerprint.canonical_path);
    prepared.job_root = std::move(*workspace);
    prepared.catalog_kind = "filesystem-device";
    // Left empty when the encryption state is known and nothing is encrypted; otherwise this note
    // goes into the report.
    prepared.undelete_limitation_override = undelete_limitation_override(source);
    prepared.live = true;
    prepared.source_volume_roots = source_mount_points(source);
    return prepared;
}

// Work after the catalog job exists: a failure marks it failed with its text at once, so that
// history never shows a running job that no thread serves.
struct CreatedJob {
    // Both members refer to the start function's own variables, so this must not outlive that call
    // or be taken into the worker.
    const state::AppState& state;
    const std::string& job_id;
    // Returns std::unexpected rather than a Result, so that one `return created.fail(...)` fits
    // functions and lambdas with different value types.
    std::unexpected<errors::Failure> fail(errors::Failure failure) const {
        jobs::mark_catalog_failed(*state.catalog, job_id, failure.text());
        return std::unexpected(std::move(failure));
    }
};

}  // namespace

// Unknown is told apart from encrypted. A device with an incomplete inventory gets the unverified
// note even if an encrypted volume was already seen, because completeness is asked first. For a
// volume, an empty value gives the unverified note, true the encrypted note, and false none.
std::optional<std::string> undelete_limitation_override(const sources::ResolvedLiveSource& source) {
    if (const auto* d = source.device()) {
        if (!d->device.encryption_inventory_complete) return std::string(kUnverifiedSourceNote);
        if (d->device.contains_encrypted_volume) return std::string(kEncryptedSourceNote);
        return std::nullopt;
    }
    const auto& encrypted = source.volume()->volume.encrypted;
    if (!encrypted) return std::string(kUnverifiedSourceNote);
    if (*encrypted) return std::string(kEncryptedSourceNote);
    return std::nullopt;
}

errors::Result<std::string> start_filesystem_analysis_inner(const host::AppHandle& app,
                                                            const volumes::tools::Host& host,
                                                            const state::AppState& state,
                                                            const StartFilesystemAnalysisRequest& request,
                                                            const AnalysisSeams& seams) {
    // The checks up to the job directory's creation look at one moment: nothing among them changes
    // the storage. The source is taken offline later, under a reading of its own.
    destinations::InventoryStep setting_up(host);
    auto first = resolve_live_analysis_source(host, request.source, *state.source_token_secret);
    if (!first) return std::unexpected(std::move(first.error()));
    // A live source this process cannot read is analysed by the privileged broker.
    if (*first && !can_read_raw_device((*first)->source)) {
        // Ends the shared reading before leaving, so that it does not stretch over the broker's
        // route.
        setting_up.end();
        return start_privileged_filesystem_analysis(app, host, state, request, **first, seams);
    }
    // Dropped so that the source prepared next is the only one in use from here on.
    first = {};

    auto prepared_source = prepare_analysis_source(host, state, request);
    if (!prepared_source) return std::unexpected(std::move(prepared_source.error()));
    auto& source = *prepared_source;
    // Looked up before the catalog job is made, so a missing engine leaves no failed job in
    // history.
    auto engine = find_testdisk(app);
    if (!engine) return refuse(Code::EngineUnavailable, "The packaged TestDisk filesystem engine is unavailable");

    // One id serves as the catalog key, the name of the job's directory, the key of the cancel
    // flag and the string returned to the page.
    const std::string job_id = jobs::make_job_id("filesystem", jobs::next_job_sequence(state));
    if (auto created = jobs::create_catalog_job(state, job_id, source.catalog_source_path, source.catalog_kind); !created)
        return std::unexpected(std::move(created.error()));
    const CreatedJob created{state, job_id};

    // A failure has already been marked in the catalog when this returns, so the callers pass it
    // on without calling `created.fail` again.
    auto synced = [&](const std::string& directory) -> errors::Result<void> {
        auto done = seams.sync_directory ? seams.sync_directory(directory) : files::sync_directory(directory);
        if (!done) {
            return created.fail(refuse_system(Code::Io,
                                              "Could not create the filesystem analysis workspace: " + done.error().text(),
                                              done.error().os_code)
                                    .error());
        }
        return {};
    };
    // Names the source disk for the output checks. It stays empty for an image.
    std::optional<destinations::SourceMedium> medium;
    if (!source.live) {
        std::error_code error;
        // `made` is false without an error when the directory was already there, and then its
        // parent has no new entry to sync.
        const bool made = std::filesystem::create_directories(source.job_root, error);
        if (error) {
            return created.fail(refuse_system(Code::Io,
                                              "Could not create the filesystem analysis workspace: " + error.message(),
                                              error.value())
                                    .error());
        }
        // Its name in the data directory must last as the records written into it do.
        if (const auto parent = paths::parent(source.job_root); made && parent)
            if (auto done = synced(std::string(*parent)); !done) return std::unexpected(std::move(done.error()));
    } else {
        if (!source.fingerprint.media_identity) return created.fail({Code::Io, "The physical-device analysis identity is incomplete"});
        medium = destinations::SourceMedium{*source.fingerprint.media_identity, source.fingerprint.size};
        // One lock covers both writes below. Their failures therefore set the status through the
        // guard in hand, while `created.fail` would go to the catalog anew.
        auto catalog = state.catalog->lock();
        // With no catalog to write to, the job cannot be marked failed either, so this refusal
        // goes out directly.
        if (!catalog) return refuse(Code::Io, state::catalog_unavailable);
        if (auto set = (*catalog)->set_source_media_identity(job_id, medium->media_identity, medium->capacity_bytes); !set) {
            const std::string message = set.error().to_string();
            (void)(*catalog)->set_status(job_id, catalog::JobStatus::Failed, message);
            return std::unexpected(errors::Failure::catalog(message));
        }
        if (auto set = (*catalog)->set_output_paths(job_id, text::utf8_lossy(source.job_root), std::nullopt); !set) {
            const std::string message = set.error().to_string();
            (void)(*catalog)->set_status(job_id, catalog::JobStatus::Failed, message);
            return std::unexpected(errors::Failure::catalog(message));
        }
    }
    // Taken once and carried into the job: the later checks compare the workspace with this
    // identity, not merely with its path.
    auto root = destinations::capture_recovery_destination_identity(host, source.job_root);
    if (!root) return created.fail(root.error());
    // Built on the canonical root, because run_analysis compares this path with the canonical path
    // recorded for the created directory.
    const std::string job_directory_path = paths::join(root->canonical_path, job_id);
    auto job_directory = destinations::create_private_output_child(host, *root, job_directory_path, medium);
    if (!job_directory) return created.fail(job_directory.error());
    // The record is synced into this directory later; without its own entry synced too, a power loss
    // could keep the record and lose the directory that names it.
    if (auto done = synced(root->canonical_path); !done) return std::unexpected(std::move(done.error()));
    setting_up.end();

    // From here a cancel can find the job. The failures below must release the flag before they
    // return, or the id would be held by a job that never ran.
    auto cancel = jobs::register_cancel_flag(state, job_id);
    if (!cancel) return created.fail({Code::Io, std::string(jobs::refusal_text(cancel.error(), kRecoveryStateUnavailable))});

    // The initialisers run in the order written, so the context takes the flag from `cancel`
    // before `cancel` itself is moved into the job. The context's two pointers start out null
    // because their targets are filled in only after the struct has its final place on the heap.
    auto job = std::make_shared<AnalysisThread>(AnalysisThread{
        .context = AnalysisRunContext{.app = app,
                                      .host = host,
                                      .job_id = job_id,
                                      .root_identity = std::move(*root),
                                      .job_directory = std::move(*job_directory),
                                      .source_medium = medium,
                                      .live_source = nullptr,
                                      .guard = nullptr,
                                      .cancel = cancel->flag(),
                                      .private_device_paths = {},
                                      .after_launch = seams.after_launch},
        .state = state,
        .source = std::move(source),
        .engine = std::move(*engine),
        .job_directory_path = job_directory_path,
        .second_plan = request.thorough ? testdisk::TestDiskPlan{testdisk::TestDiskPlan::Search{}}
                                        : testdisk::TestDiskPlan{testdisk::TestDiskPlan::Analyze{}},
        .cancel = std::move(*cancel),
        .live_source = std::nullopt,
        .guard = std::nullopt,
    });
    if (job->source.live) {
        // Left until the catalog entry, the directory and the flag exist, so that a refusal over
        // any of those leaves the disk untouched.
        auto access = prepare_testdisk_device_access(host, job->source.fingerprint, job->source.job_root, std::nullopt);
        if (!access) {
            job->cancel.release();
            return created.fail(access.error());
        }
        // The disk as found now, which the guard has unmounted, is the one TestDisk reads.
        job->source.testdisk_source_path = std::move(access->testdisk_source_path);
        job->source.source_volume_roots = std::move(access->testdisk_roots);
        job->live_source = std::move(access->source);
        job->guard = std::move(access->guard);
        // One disk can go by up to three names, and each distinct one is listed once. With source
        // path A, node B and device path A, the list becomes A, B. Without a node mapper the node
        // equals the source path and adds nothing.
        auto& paths_to_hide = job->context.private_device_paths;
        paths_to_hide.push_back(job->source.testdisk_source_path);
        const std::string node = host.nodes ? host.nodes->node_path(job->source.testdisk_source_path)
                                            : job->source.testdisk_source_path;
        if (node != job->source.testdisk_source_path) paths_to_hide.push_back(node);
        if (access->device_path != node && access->device_path != job->source.testdisk_source_path)
            paths_to_hide.push_back(std::move(access->device_path));
        // Taken only after the moves into the job, so both point at the members the worker will
        // use. They stay good as long as the shared job lives.
        job->context.live_source = &*job->live_source;
        job->context.guard = &*job->guard;
    }

    if (auto refused = start_worker_thread(seams.start_thread, [job]() mutable { run_analysis_thread(*job); })) {
        std::string message = "The filesystem analysis worker could not start: " + *refused;
        job->cancel.release();
        // The worker never ran, so nothing else would bring the volumes back. A restore that fails
        // too is added to the message, not put in place of the first reason.
        if (job->guard) {
            if (auto restored = job->guard->restore(); !restored) message += " " + restored.error().message;
        }
        return created.fail({Code::Io, std::move(message)});
    }
    // The worker may still be running, or may already have sent its final event, when the caller
    // receives this id.
    return job_id;
}

// Returns the reason when no thread could be started; std::thread reports that by throwing
// std::system_error. `body` is moved away on the attempt, so a caller that needs something back
// after a refusal must keep its own hold on it, as the analysis start does with its shared job.
std::optional<std::string> start_worker_thread(const ThreadStarter& starter, std::move_only_function<void()> body) {
    try {
        if (starter)
            starter(std::move(body));
        else
            std::thread(std::move(body)).detach();
    } catch (const std::exception& error) {
        return error.what();
    }
    return std::nullopt;
}

// Runs TestDisk once in a nested directory of its own and polls it to the end. A cancel that
// succeeds comes back as a result, not as an error. The caller's `step` is ended before the launch
// and begun again only when TestDisk ends by itself, so after a cancel or a failure it is left
// ended.
Run run_testdisk_analysis_job(const AnalysisRunContext& context, const testdisk::TestDiskSidecar& sidecar,
                              const testdisk::TestDiskJob& job, destinations::InventoryStep& step) {
    const auto& hidden = context.private_device_paths;
    auto driver_text = [&](const testdisk::TestDiskError& error) { return redact(error.text(), hidden); };
    auto run_directory = destinations::create_private_nested_output_child(
        context.host, context.root_identity, context.job_directory, job.job_directory, context.source_medium);
    if (!run_directory) return std::unexpected(std::move(run_directory.error()));
    auto nested_check = [&]() {
        return destinations::validate_nested_output_lifecycle(context.host, context.root_identity, context.job_directory,
                                                              *run_directory, context.source_medium);
    };
    if (auto valid = nested_check(); !valid) return std::unexpected(std::move(valid.error()));
    step.end();  // what TestDisk's start may change is seen by a reading of its own

    auto launched = sidecar.launch(job);
    if (!launched) return std::unexpected(testdisk_failure(launched.error(), driver_text(launched.error())));
    // Kept in an optional so that TestDisk can be stopped at a chosen point with reset(), before
    // the directory check that follows.
    std::optional<testdisk::TestDiskProcess> process(std::move(*launched));
    EngineExitWatch engine_exit(process->engine_id());
    if (context.after_launch) context.after_launch(process->engine_id());
    // Dropping the process stops TestDisk.
    if (auto valid = nested_check(); !valid) return std::unexpected(std::move(valid.error()));

    // Asks nothing of the host, unlike the full checks, so it can run on every turn. The outer
    // path is checked on both sides of the run directory, so that an exchange while the inner one
    // is being looked at is noticed.
    auto cheap_checks = [&]() -> errors::Result<void> {
        if (auto v = destinations::validate_output_path_lifecycle(context.root_identity, context.job_directory); !v) return v;
        if (auto v = destinations::validate_output_directory_identity(*run_directory); !v) return v;
        return destinations::validate_output_path_lifecycle(context.root_identity, context.job_directory);
    };
    // An image has no live source, and a source whose presence cannot be tracked is not probed:
    // its silence would say nothing about the disk.
    const bool tracked = context.live_source != nullptr && presence_is_tracked(*context.live_source);
    // Kept across the probes: `record` judges from the answers so far whether the disk is gone.
    AbsentAnswers absent;
    // The nested check has just passed, so the first full check can wait one interval. The
    // presence probe is due on the first turn.
    auto next_full_check = Clock::now() + kFullCheckInterval;
    auto next_probe = Clock::now();
    for (;;) {
        if (auto valid = cheap_checks(); !valid) return std::unexpected(std::move(valid.error()));
        if (Clock::now() >= next_full_check) {
            if (auto valid = destinations::validate_nested_output_runtime_lifecycle(context.host, context.root_identity,
                                                                                    context.job_directory, *run_directory);
                !valid) {
                return std::unexpected(std::move(valid.error()));
            }
            // Free space can shrink while TestDisk runs, through it or through others, so it is
            // asked for again with each full check.
            if (auto space = destinations::ensure_destination_free_space(context.root_identity.canonical_path, 0); !space)
                return std::unexpected(std::move(space.error()));
            next_full_check = Clock::now() + kFullCheckInterval;
        }
        if (tracked && Clock::now() >= next_probe) {
            const bool gone = absent.record(context.live_source->presence(context.host));
            // Counted from the end of the probe, so that a slow answer does not make the next
            // probe due at once.
            next_probe = Clock::now() + kFullCheckInterval;
            if (gone) {
                // The guard is told here, before give_source_back uses it to restore a disk that
                // is no longer there.
                if (context.guard != nullptr) context.guard->mark_source_disconnected();
                // TestDisk is stopped first, so that the check below looks at a directory it no
                // longer writes to.
                process.reset();
                if (auto valid = nested_check(); !valid) return std::unexpected(std::move(valid.error()));
                return refuse(Code::SourceUnavailable, kSourceDisconnected);
            }
        }
        // Relaxed order is enough: the flag carries no other data, and seeing it late costs one
        // more turn. The directory checks above come first, so their failure wins over a cancel
        // raised at the same time.
        if (context.cancel->load(std::memory_order_relaxed)) {
            auto cancelled = std::move(*process).cancel();
            process.reset();
            if (!cancelled) return std::unexpected(testdisk_failure(cancelled.error(), driver_text(cancelled.error())));
            auto result = redact(std::move(*cancelled), hidden);
            if (auto valid = nested_check(); !valid) return std::unexpected(std::move(valid.error()));
            return result;
        }
        auto progress = process->poll();
        if (!progress) return std::unexpected(testdisk_failure(progress.error(), driver_text(progress.error())));
        // The phase speaks of this one TestDisk process. "analysis" is sent during the partition
        // listing too, and "complete" can therefore arrive twice in a job: after the listing and
        // after the second run.
        const char* phase = progress->state == testdisk::TestDiskProcessState::Running      ? "analysis"
                            : progress->state == testdisk::TestDiskProcessState::ExitedZero ? "complete"
                                                                                            : "failed";
        send_progress(context, phase, std::move(progress->status_line));
        if (progress->state == testdisk::TestDiskProcessState::Running) {
            if (auto valid = cheap_checks(); !valid) return std::unexpected(std::move(valid.error()));
            engine_exit.wait(kTestDiskPollInterval);
            continue;
        }
        // TestDisk has ended: the checks before and after collecting its result are one step, which
        // the caller's next checks continue.
        step.begin_next();
        if (auto valid = nested_check(); !valid) return std::unexpected(std::move(valid.error()));
        // `wait` consumes the process, which has already ended, and collects its result. The
        // failing exit of TestDisk is a result as well, whose status the caller reads.
        auto waited = std::move(*process).wait();
        process.reset();
        if (!waited) return std::unexpected(testdisk_failure(waited.error(), driver_text(waited.error())));
        auto result = redact(std::move(*waited), hidden);
        if (auto valid = nested_check(); !valid) return std::unexpected(std::move(valid.error()));
        return result;
    }
}

// Lists the partitions first, then runs `second_plan`, and merges the two. A listing that fails,
// is cancelled or does not complete is returned as it stands, and the second run never starts.
Run run_analysis(const AnalysisRunContext& context, const std::string& testdisk_source,
                 const packaged_engines::VerifiedEngine& engine, const std::string& job_directory_path,
                 const testdisk::TestDiskPlan& second_plan, bool live, const std::vector<std::string>& roots,
                 destinations::InventoryStep& step) {
    // Nothing between this check and the listing's set-up changes the machine: they share the
    // caller's step, as the listing's end and the second run's set-up do.
    if (auto valid = destinations::validate_output_lifecycle(context.host, context.root_identity, context.job_directory,
                                                             context.source_medium);
        !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The path was built when the job started. If it no longer equals the canonical path of the
    // directory that was created, TestDisk would be sent to write elsewhere.
    if (!paths::equal(job_directory_path, context.job_directory.canonical_path))
        return refuse(Code::Io, "The filesystem analysis directory changed location");
    // With no packaged directories and no search path, the engine found at the start is the only
    // one that can be chosen.
    auto sidecar = testdisk::TestDiskSidecar::discover(
        testdisk::TestDiskDiscovery{.packaged_directories = {}, .explicit_path = engine.path(), .search_path = false});
    if (!sidecar) return std::unexpected(testdisk_failure(sidecar.error(), sidecar.error().text()));
    // What runs is the copy whose digest was checked, never the file now at the path.
    sidecar->use_sealed_image(oskavel_core::engines::SealedImage{engine.launch_path(), engine.image()});
    // The lambda holds `nodes` by value and so does not depend on `context`. Without a mapper the
    // sidecar is given none.
    if (context.host.nodes) {
        sidecar->use_device_nodes([nodes = context.host.nodes](const std::string& path) { return nodes->node_path(path); });
    }

    // The two runs get separate directories, "partition-list" and "analysis", so their files
    // cannot mix.
    auto listing = run_testdisk_analysis_job(
        context, *sidecar,
        analysis_job(testdisk_source, paths::join(job_directory_path, "partition-list"),
                     testdisk::TestDiskPlan{testdisk::TestDiskPlan::PartitionList{}}, live, roots),
        step);
    if (!listing) return listing;
    if (listing->status != TestDiskRunStatus::Completed) return listing;
    // Catches a cancel raised after the listing's last look at the flag, before TestDisk is
    // launched again. The listing itself completed, so its status is rewritten and its exit code
    // removed, which would otherwise speak of a finished run.
    if (context.cancel->load(std::memory_order_relaxed)) {
        listing->status = TestDiskRunStatus::Cancelled;
        listing->exit_code.reset();
        return listing;
    }
    auto analysis = run_testdisk_analysis_job(
        context, *sidecar,
        analysis_job(testdisk_source, paths::join(job_directory_path, "analysis"), second_plan, live, roots), step);
    // Only an error drops the listing. A second run that came back cancelled or failed is still a
    // result and is merged with it below.
    if (!analysis) return analysis;
    return merge_partition_listing_with_analysis(std::move(*listing), std::move(*analysis));
}


}  // namespace oskavel_desktop::filesystem
