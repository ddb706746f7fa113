/*
 * Carries an NTFS undelete from the page's request to its completion event. start_undelete loads
 * and checks the analysis, creates the output folders and hands an UndeleteWork to a worker
 * thread; a live source that this process cannot read goes to the broker instead. The worker calls
 * run_undelete, which launches TestDisk and polls it while checking that the folders are still
 * those captured at the start. Then the source is given back, the restored files are counted and
 * the completion event is sent. The work owns the cancel flag and the source guard throughout.
 */
#include "features/filesystem/undelete.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>

#include "base/errors.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/events.hpp"
#include "domain/filesystem/engine_exit.hpp"
#include "domain/filesystem/live_access.hpp"
#include "domain/filesystem/record.hpp"
#include "domain/filesystem/report.hpp"
#include "domain/filesystem/workspace.hpp"
#include "engines/testdisk/process.hpp"
#include "engines/testdisk/sidecar.hpp"
#include "features/filesystem/broker_route.hpp"
#include "features/filesystem/job.hpp"
#include "features/filesystem/requests.hpp"

namespace oskavel_desktop::filesystem {

namespace base_errors = oskavel_core::base::errors;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using namespace oskavel_core::engines::testdisk;

namespace {

using Checked = errors::Result<void>;

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// The first failure of a sequence of checks.
template <typename... Checks>
Checked first_failure(Checks&&... checks) {
    // A default result means success. The fold runs from left to right and calls a check only
    // while the result is still good, so a later check may rely on the earlier ones: if the second
    // of three fails, the third is not called and the second's error is returned.
    Checked result;
    ((result ? (void)(result = checks()) : (void)0), ...);
    return result;
}

// Every form of the live disk's path that TestDisk's texts may carry.
std::string hide_device_paths(std::string text, const std::vector<std::string>& private_paths) {
    // Each pass works on the text left by the one before, so a line naming the disk in two forms
    // loses both.
    for (const auto& path : private_paths) text = redact_private_device_path(text, path);
    return text;
}

}  // namespace

// Answers with the canonical path of an existing directory. Free space and the relation to the
// source disk are not judged here; those checks come later in the start and during the run.
errors::Result<std::string> validated_recovery_destination(const std::string& path) {
    if (!paths::is_absolute(path)) return refuse(Code::Io, "The recovery destination path must be absolute");
    struct stat status {};
    // lstat describes a link rather than its target, so a link to a directory is refused below.
    // Links further up in the path are accepted and resolved by canonicalize.
    if (::lstat(path.c_str(), &status) != 0) {
        return refuse(Code::DestinationUnverified,
                      "The selected recovery destination is unavailable: " + base_errors::from_errno(errno).text());
    }
    if (!S_ISDIR(status.st_mode)) return refuse(Code::Io, "Choose a real, existing directory for recovered files");
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        return refuse_system(Code::Io,
                             "Could not resolve the recovery destination: " + canonical.error().text(),
                             canonical.error().os_code);
    }
    return std::move(*canonical);
}

// The full check, along both chains: workspace, analysis, working and capture directory, then
// destination and output folder. It needs the capture directory, so it can be used only after
// run_undelete has created that.
Checked validate_testdisk_undelete_outputs(const volumes::tools::Host& host, const UndeleteOutputs& o) {
    // Spans all three checks, so that they judge the storage at one moment.
    const destinations::InventoryStep step(host);
    return first_failure(
        [&] {
            return destinations::validate_nested_output_lifecycle(host, o.workspace, o.analysis_directory,
                                                                  o.working_directory, o.source_medium);
        },
        [&] {
            return destinations::validate_nested_output_lifecycle(host, o.workspace, o.working_directory,
                                                                  o.capture_directory, o.source_medium);
        },
        [&] { return destinations::validate_output_lifecycle(host, o.destination, o.output_folder, o.source_medium); });
}

// The form without a host: it compares paths and directory identities and asks nothing about
// volumes, which is why the poll loop can run it twice a turn.
Checked validate_testdisk_undelete_output_paths(const UndeleteOutputs& o) {
    // Each nested directory between two looks at its parent, so that a swap of either shows.
    return first_failure(
        [&] { return destinations::validate_output_path_lifecycle(o.workspace, o.analysis_directory); },
        [&] { return destinations::validate_output_directory_identity(o.working_directory); },
        [&] { return destinations::validate_output_path_lifecycle(o.workspace, o.analysis_directory); },
        [&] { return destinations::validate_output_path_lifecycle(o.workspace, o.working_directory); },
        [&] { return destinations::validate_output_directory_identity(o.capture_directory); },
        [&] { return destinations::validate_output_path_lifecycle(o.workspace, o.working_directory); },
        [&] { return destinations::validate_output_path_lifecycle(o.destination, o.output_folder); });
}

// The form for the running engine, used at the slower check interval. It consults the host like
// the full check but is not given the source medium, which the full check covers before, after and
// at the end of the run.
Checked validate_testdisk_undelete_runtime_outputs(const volumes::tools::Host& host, const UndeleteOutputs& o) {
    const destinations::InventoryStep step(host);
    return first_failure(
        [&] {
            return destinations::validate_nested_output_runtime_lifecycle(host, o.workspace, o.analysis_directory,
                                                                          o.working_directory);
        },
        [&] {
            return destinations::validate_nested_output_runtime_lifecycle(host, o.workspace, o.working_directory,
                                                                          o.capture_directory);
        },
        [&] { return destinations::validate_output_runtime_lifecycle(host, o.destination, o.output_folder); });
}

// ---------------------------------------------------------------------------------------------
// The run

errors::Result<TestDiskRunResult> run_undelete(UndeleteWork& work, const UndeleteTiming& timing) {
    // A reference into the work: the capture directory created below is stored there for the
    // caller as well. The guard is not given back on any return from here; run_undelete_worker
    // does that.
    auto& outputs = work.outputs;
    const auto& host = work.host;
    // Covers the checks from here to the creation of the capture directory.
    destinations::InventoryStep before_launch(host);
    // Written out instead of calling validate_testdisk_undelete_outputs, because the capture
    // directory does not exist yet.
    if (auto ok = first_failure(
            [&] {
                return destinations::validate_nested_output_lifecycle(host, outputs.workspace, outputs.analysis_directory,
                                                                      outputs.working_directory, outputs.source_medium);
            },
            [&] {
                return destinations::validate_output_lifecycle(host, outputs.destination, outputs.output_folder,
                                                               outputs.source_medium);
            });
        !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (!paths::equal(work.working_directory, outputs.working_directory.canonical_path) ||
        !paths::equal(work.output_folder, outputs.output_folder.canonical_path)) {
        // The work has its own copies of these two paths. If they no longer name the directories
        // whose identity is checked, TestDisk would write where no check looks.
        return refuse(Code::Io, kUndeleteOutputMoved);
    }

    auto executable = validate_executable(work.testdisk.path(), ExecutableOrigin::Explicit);
    if (!executable) return std::unexpected(testdisk_failure(executable.error(), executable.error().text()));
    TestDiskSidecar sidecar(std::move(*executable));
    sidecar.use_sealed_image(oskavel_core::engines::SealedImage{work.testdisk.launch_path(), work.testdisk.image()});
    if (host.nodes) sidecar.use_device_nodes([nodes = host.nodes](const std::string& path) { return nodes->node_path(path); });

    // Created only after its parents have been checked. It is kept in the outputs so that each
    // later check includes it.
    auto capture = destinations::create_private_nested_output_child(
        host, outputs.workspace, outputs.working_directory,
        paths::join(outputs.working_directory.canonical_path, kUndeleteCaptureName), outputs.source_medium);
    if (!capture) return std::unexpected(std::move(capture.error()));
    outputs.capture_directory = std::move(*capture);
    // With the capture directory in place the full check can run for the first time.
    if (auto ok = validate_testdisk_undelete_outputs(host, outputs); !ok) return std::unexpected(std::move(ok.error()));
    // Ended before the launch, so that the checks after it look at the storage anew and not at a
    // reading from before TestDisk ran.
    before_launch.end();

    TestDiskJob job;
    job.source = work.source_path;
    // TestDisk's own job files go into the capture directory, while the recovered files go to the
    // output folder set below. This keeps the two apart when restored files are counted.
    job.job_directory = outputs.capture_directory.canonical_path;
    job.source_volume_roots = work.source_volume_roots;
    job.recovery_destination = work.output_folder;
    job.plan = TestDiskPlan{TestDiskPlan::UndeleteAll{TestDiskUndeleteRequest{work.filesystem, work.partition_number}}};
    job.source_is_device = work.live;
    if (work.whole_filesystem_image) {
        // start_undelete cannot set both flags, as each requires a different source kind of the
        // job. The test holds for any other way of filling in the work.
        if (work.live) return refuse(Code::Io, "A whole-filesystem NTFS image cannot be dispatched as a live device");
        // The image is the filesystem: TestDisk is given no partition number.
        job.partition_table = TestDiskTableType::None;
    }
    // Empty for a disk image; only a live disk has device paths to hide.
    const auto& hidden = work.private_device_paths;
    // The driver's failure by its kind: its words carry the user's folder names.
    auto failed = [&](const TestDiskError& error) {
        return std::unexpected(testdisk_failure(error, hide_device_paths(error.text(), hidden)));
    };

    auto launched = sidecar.launch(job);
    if (!launched) return failed(launched.error());
    // Dropping the process on any return below kills TestDisk's whole process group.
    TestDiskProcess process = std::move(*launched);
    EngineExitWatch engine_exit(process.engine_id());
    if (work.seam.after_launch) work.seam.after_launch(process.engine_id());
    // The folders could have been swapped between the last check and the launch, so they are
    // judged again with TestDisk already running.
    if (auto ok = validate_testdisk_undelete_outputs(host, outputs); !ok) return std::unexpected(std::move(ok.error()));

    // Both a normal end and a cancelled run leave through here. Device paths are removed from the
    // result first, then the folders are checked once more: if one was swapped, the run counts as
    // failed even when TestDisk itself succeeded.
    auto finished = [&](TestDiskResult<TestDiskRunResult> result) -> errors::Result<TestDiskRunResult> {
        if (!result) return failed(result.error());
        auto run = std::move(*result);
        for (const auto& path : hidden) run = redact_testdisk_result(std::move(run), path);
        if (auto ok = validate_testdisk_undelete_outputs(host, outputs); !ok) return std::unexpected(std::move(ok.error()));
        return run;
    };

    using Clock = std::chrono::steady_clock;
    // A disk image has no source in the work, so it is never probed.
    const bool probe_presence = work.source && presence_is_tracked(*work.source);
    // The first runtime check waits a full interval, because the full check has just passed. The
    // first presence probe below is due at once.
    auto next_check = Clock::now() + timing.check;
    auto next_presence = Clock::now();
    int disconnected = 0;
    while (true) {
        // Runs every turn regardless of the timers, so a swapped folder ends the run without
        // waiting for the next slower check.
        if (auto ok = validate_testdisk_undelete_output_paths(outputs); !ok) return std::unexpected(std::move(ok.error()));
        if (Clock::now() >= next_check) {
            if (auto ok = validate_testdisk_undelete_runtime_outputs(host, outputs); !ok)
                return std::unexpected(std::move(ok.error()));
            // Free space shrinks while TestDisk writes, so it is measured again at each runtime
            // check and a shortfall ends the run.
            if (auto space = destinations::ensure_destination_free_space(outputs.output_folder.canonical_path, 0); !space)
                return std::unexpected(std::move(space.error()));
            // Counted from now and not from the previous deadline, so slow checks do not pile up
            // and run back to back.
            next_check = Clock::now() + timing.check;
        }
        if (probe_presence && Clock::now() >= next_presence) {
            // A sighting clears the count and an unknown answer leaves it as it is. Disconnected,
            // unknown, disconnected, disconnected counts to 3 and stops the run; disconnected,
            // disconnected, present is back at 0.
            switch (work.source->presence(host)) {
                case volumes::RawDevicePresence::Present: disconnected = 0; break;
                case volumes::RawDevicePresence::Disconnected: ++disconnected; break;
                case volumes::RawDevicePresence::Unknown: break;
            }
            next_presence = Clock::now() + timing.check;
            // It takes a third miss without a sighting in between, so one or two failed looks at a
            // slow disk do not end the run.
            if (disconnected > 2) {
                // The guard has to know before this function returns, because the worker then uses
                // it to give the source back.
                if (work.guard) work.guard->mark_source_disconnected();
                { TestDiskProcess stopped = std::move(process); }
                // The block above has destroyed the process, so TestDisk is stopped before the
                // folders are judged. A folder failure is reported in place of the lost disk.
                if (auto ok = validate_testdisk_undelete_outputs(host, outputs); !ok)
                    return std::unexpected(std::move(ok.error()));
                return refuse(Code::SourceUnavailable, kUndeleteSourceDisconnected);
            }
        }
        // Looked at before polling, so a request to cancel wins over an engine that ends in the
        // same turn. cancel() consumes the process, and its result goes through the same redaction
        // and checks as any other.
        if (work.cancel.cancelled()) return finished(std::move(process).cancel());
        auto progress = process.poll();
        if (!progress) return failed(progress.error());
        // An event goes to the page every turn; without a status line from TestDisk it carries no
        // message.
        std::optional<std::string> message;
        if (progress->status_line) message = hide_device_paths(*progress->status_line, hidden);
        (void)work.app.emit("filesystem-progress",
                            events::FilesystemProgressEvent{work.job_id, "undelete", std::move(message)}.to_json());
        if (progress->state != TestDiskProcessState::Running) {
            // TestDisk has ended: the checks before and after collecting its result are one step.
            const destinations::InventoryStep ended(host);
            if (auto ok = validate_testdisk_undelete_outputs(host, outputs); !ok)
                return std::unexpected(std::move(ok.error()));
            return finished(std::move(process).wait());
        }
        // Looked at once more before the pause, so a swap made during the poll shows in this turn.
        if (auto ok = validate_testdisk_undelete_output_paths(outputs); !ok) return std::unexpected(std::move(ok.error()));
        // timing.poll sets the pace of the loop, and so how soon a cancel request or a swapped
        // folder is noticed.
        engine_exit.wait(timing.poll);
    }
}

// ---------------------------------------------------------------------------------------------
// The worker

std::optional<std::uint64_t> count_restored_files(const std::string& folder) {
    namespace stdfs = std::filesystem;
    // Error codes are used throughout, so the walk itself reports trouble without throwing. Any
    // trouble gives no count at all, since a partial number would look like a complete one.
    std::error_code error;
    // The iterator does not enter linked directories by default, so files outside the folder are
    // not counted.
    stdfs::recursive_directory_iterator walk(folder, error);
    if (error) return std::nullopt;
    std::uint64_t count = 0;
    for (const stdfs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) return std::nullopt;
        // Judges the entry and not what it points to: a link to a file does not count as a
        // restored file.
        if (walk->symlink_status(error).type() == stdfs::file_type::regular) ++count;
        if (error) return std::nullopt;
    }
    // A failed increment moves the iterator to the end, which leaves the loop before the test
    // inside it can run. Without this line such a walk would pass for a complete one.
    if (error) return std::nullopt;
    return count;
}

// Reads the error and cancelled fields of the event, so both must be set before this is called.
// The count goes into the event even when the catalog cannot be reached.
void record_restored_files(const state::AppState& state, const std::string& destination,
                           FilesystemRecoveryCompleteEvent& event) {
    // The folder's name, not the engine's or the broker's word for it: only what this job made is counted.
    const std::string folder = paths::join(destination, std::string(kUndeleteOutputPrefix) + event.job_id);
    event.restored_count = count_restored_files(folder);
    const bool succeeded = !event.error && !event.cancelled;
    // An unknown count is not stored, and a zero is stored only for a run that succeeded. A run
    // cancelled after 12 files stores 12, one cancelled with none leaves the history as it was,
    // and a successful run that found nothing stores 0.
    if (!event.restored_count || (*event.restored_count == 0 && !succeeded) || !state.catalog) return;
    // History without the count is the worse outcome, never a reason to fail what was restored.
    if (auto catalog = state.catalog->lock())
        (void)(*catalog)->record_restored_files(event.analysis_job_id, *event.restored_count, text::utf8_lossy(folder));
}

// How much is passed on depends on the outcome: everything TestDisk said when the run failed, only
// the lines with own_note_prefix when it completed, and nothing when it was cancelled.
std::vector<std::string> undelete_warnings(const TestDiskRunResult& run) {
    if (run.status == TestDiskRunStatus::Failed) return run.diagnostics;
    std::vector<std::string> notes;
    if (run.status == TestDiskRunStatus::Completed)
        std::ranges::copy_if(run.diagnostics, std::back_inserter(notes), [](const std::string& line) {
            return line.starts_with(own_note_prefix);
        });
    return notes;
}

// Owns the work until the end of the function. There is no early return: a failed check, a failed
// run and a failed restore all lead to the same completion event, which the page waits for.
void run_undelete_worker(UndeleteWork work) {
    // A placeholder, needed because the type has no empty state. Each branch below replaces it,
    // with a failed check or with the outcome of run_undelete.
    errors::Result<TestDiskRunResult> run = errors::refuse(errors::Code::Io, "");
    bool ran = false;
    if (!work.live) {
        // The image may have changed since the start looked at it; TestDisk must not read another.
        const auto& fingerprint = work.analysis.fingerprint();
        if (auto current = fingerprint.validate_current(work.host); !current) run = std::unexpected(current.error());
        else if (auto valid = validate_partition_candidates(work.analysis.candidates(), fingerprint.size); !valid)
            run = std::unexpected(valid.error());
        else ran = true;
    } else {
        // A live source was prepared against its fingerprint by start_undelete just before this
        // thread was started, and has been held by the guard since.
        ran = true;
    }
    if (ran) run = run_undelete(work);

    std::optional<errors::Failure> restore_error;
    // run_undelete has returned, so TestDisk no longer runs and the source can be given back. A
    // failure is kept for the event instead of ending the worker here.
    if (work.guard) {
        restore_error = give_back_after_testdisk(work.host, work.source ? &*work.source : nullptr, *work.guard);
        // Destroyed now and not with the work, so the guard is gone before the page hears of the
        // end.
        work.guard.reset();
    }

    FilesystemRecoveryCompleteEvent event;
    event.job_id = work.job_id;
    event.analysis_job_id = work.analysis_job_id;
    if (!run) {
        event.destination = text::utf8_lossy(work.output_folder);
        // Both failures are reported together, as the user must also learn that the disk did not
        // come back.
        event.error = (restore_error ? run.error().joined(restore_error->text()) : run.error()).record();
    } else {
        // The engine's own word for the folder is preferred where it gives one; otherwise the
        // folder created at the start is named.
        event.destination = run->recovery_destination ? *run->recovery_destination : text::utf8_lossy(work.output_folder);
        event.cancelled = run->status == TestDiskRunStatus::Cancelled;
        event.warnings = undelete_warnings(*run);
        // A failed restore takes the place of the general failure message. It can also stand
        // beside a cancelled run, which is not an error in itself.
        if (restore_error) event.error = restore_error->record();
        else if (run->status == TestDiskRunStatus::Failed)
            event.error = errors::FrontendError(errors::Code::Io, std::string(kUndeleteFailed));
    }
    // Placed after the error and cancelled fields are settled, because it reads them, and before
    // the event is sent, because it adds the count.
    record_restored_files(work.state, work.outputs.destination.canonical_path, event);
    // Released first: an undelete the page asks for on hearing of the end must not be refused.
    work.cancel.release();
    (void)work.app.emit("filesystem-recovery-complete", event.to_json());
}

// ---------------------------------------------------------------------------------------------
// The start

namespace {

// Keeps three failures apart: the catalog cannot be locked, the query fails, or the query succeeds
// and finds no job. The lock is held only for this one read, so the caller gets a copy that may go
// out of date.
errors::Result<catalog::JobSummary> read_job(const state::AppState& state, const std::string& job_id) {
    auto catalog = state.catalog->lock();
    if (!catalog) return refuse(Code::Io, state::catalog_unavailable);
    auto job = (*catalog)->get_job(job_id);
    if (!job) return std::unexpected(errors::Failure::catalog(job.error().to_string()));
    if (!*job) return refuse(Code::Io, "The filesystem analysis job was not found");
    return std::move(**job);
}

// The reselected workspace of a live analysis, or the saved one; every failure is the user's to mend.
errors::Result<std::string> live_workspace(const state::AppState& state, const catalog::JobSummary& job,
                                           const std::optional<std::string>& reselected) {
    // Without a new choice the job's saved workspace is used. Its failures are wrapped like the
    // others here, so each of them reaches the page as an unavailable workspace.
    if (!reselected) {
        auto root = analysis_root_for_job(*state.jobs_dir, job);
        if (!root) return std::unexpected(workspace_unavailable(root.error().text()));
        return root;
    }
    const std::string& path = *reselected;
    if (!paths::is_absolute(path))
        return std::unexpected(workspace_unavailable("The reselected analysis workspace path must be absolute"));
    struct stat status {};
    // Does not follow a link in the last place; the comparison with the canonical path below
    // catches links further up.
    if (::lstat(path.c_str(), &status) != 0) {
        return std::unexpected(workspace_unavailable("The reselected analysis workspace is unavailable: " +
                                                     base_errors::from_errno(errno).text()));
    }
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(workspace_unavailable("The reselected analysis workspace is not a safe directory"));
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        return std::unexpected(
            workspace_unavailable("Could not resolve the reselected analysis workspace: " + canonical.error().text()));
    }
    // Stricter than the recovery destination, which accepts the resolved path. If /a/link leads to
    // /b, then /a/link/ws resolves to /b/ws and is refused.
    if (!paths::equal(*canonical, path))
        return std::unexpected(workspace_unavailable("The reselected analysis workspace changed identity"));
    return std::move(*canonical);
}

// What the live steps leave for the rest of the start.
struct LiveStart {
    std::string workspace;
    StoredFilesystemAnalysis analysis;
    // Set when this process cannot read the source: the whole undelete goes to the broker.
    std::optional<sources::ResolvedLiveSource> brokered_source;
};

// Goes from the workspace to the record to the disk, and the first failure ends the start. No
// output folder has been created yet, so a refusal leaves nothing behind.
errors::Result<LiveStart> start_live(const state::AppState& state, const volumes::tools::Host& host,
                                     const catalog::JobSummary& job,
                                     const StartFilesystemUndeleteRequest& request) {
    auto workspace = live_workspace(state, job, request.workspace_path);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    // Loaded without comparing it to the source, because the live disk is resolved and judged step
    // by step below.
    auto analysis = load_analysis_record_unvalidated(*workspace, job.id);
    if (!analysis) {
        return std::unexpected(workspace_unavailable(
            "The selected workspace does not contain a valid analysis for this job: " + analysis.error().text()));
    }
    // A directory chosen by hand may hold a record with the right job id and other contents, so
    // the record is compared with the job in the catalog.
    if (auto belongs = validate_analysis_record_against_job(*analysis, job); !belongs) {
        return std::unexpected(workspace_unavailable("The selected workspace belongs to another or altered analysis: " +
                                                     belongs.error().text()));
    }
    // The disk is looked up anew from the fingerprint, since a device can have another name after
    // it is plugged in again.
    auto source = AnalysisSourceFingerprint::resolve_current_live_source(host, analysis->fingerprint());
    if (!source) return std::unexpected(std::move(source.error()));
    // Working files written to the source disk could overwrite the very data that is to be
    // recovered.
    if (auto separate = verify_analysis_workspace_is_separate(host, *workspace, *source); !separate)
        return std::unexpected(std::move(separate.error()));
    if (!text::is_valid_utf8(*workspace))
        return std::unexpected(workspace_unavailable("The reselected workspace path is not valid Unicode"));
    if (auto healthy = check_live_health(*source); !healthy) return std::unexpected(std::move(healthy.error()));
    // Comes after the health check, so the user is not asked to confirm a disk that would be
    // refused anyway.
    if (needs_system_acknowledgement(*source) && !request.acknowledge_system_volume_risk) {
        return refuse(Code::Io, kLiveSystemVolumeUnconfirmed);
    }
    if (auto clear = check_live_encryption(*source); !clear) return std::unexpected(std::move(clear.error()));
    // Whether this process itself may read the raw device; the dispatch check below uses it to
    // choose between a run here and the broker.
    const bool readable = source->is_device() ? source->device()->device.can_read_raw_device
                                              : source->volume()->volume.can_read_raw_device;
    auto brokered = validate_device_identity_for_dispatch(host, analysis->fingerprint(), readable, *source);
    if (!brokered) return std::unexpected(std::move(brokered.error()));
    // Handing the source over is the signal for the broker. The workspace is not saved with the
    // job on this path.
    if (*brokered) return LiveStart{std::move(*workspace), std::move(*analysis), std::move(*source)};
    // Saved only after all the checks have passed, so a refused workspace does not replace the one
    // the job already has.
    if (auto saved = persist_device_analysis_workspace(state, job, *workspace, *analysis); !saved)
        return std::unexpected(std::move(saved.error()));
    return LiveStart{std::move(*workspace), std::move(*analysis), std::nullopt};
}

// The analysis of a disk image is loaded and validated afresh against the image and the job: either may
// have changed since the analysis completed.
errors::Result<StoredFilesystemAnalysis> load_image_analysis(const state::AppState& state,
                                                             const volumes::tools::Host& host,
                                                             const catalog::JobSummary& first) {
    // Resolved here only to fail early; the value is dropped, and the root is worked out again
    // below from the job as it is read then.
    if (auto root = analysis_root_for_job(*state.jobs_dir, first); !root) return std::unexpected(std::move(root.error()));
    if (!is_valid_analysis_job_id(first.id)) return refuse(Code::Io, "The filesystem analysis job id is invalid");
    auto job = read_job(state, first.id);
    if (!job) return std::unexpected(std::move(job.error()));
    if (auto completed = validate_completed_analysis_job(*job); !completed)
        return std::unexpected(std::move(completed.error()));
    // Three outcomes: the cache could not be read, which ends the start, the analysis is in it, or
    // it is not and has to come from disk.
    auto cached = lookup_analysis_cache(state, job->id);
    if (!cached) return std::unexpected(std::move(cached.error()));
    auto root = analysis_root_for_job(*state.jobs_dir, *job);
    if (!root) return std::unexpected(std::move(root.error()));
    std::optional<StoredFilesystemAnalysis> analysis;
    if (*cached) {
        // A copy, because the cached analysis stays in use for later starts while this one is
        // moved into the work.
        analysis = **cached;
    } else {
        auto loaded = load_analysis_record(host, *root, job->id);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        analysis = std::move(*loaded);
    }
    // Applies to both ways of getting the analysis, so a cached one is not taken on without being
    // checked again.
    if (auto valid = validate_analysis_against_job(host, *analysis, *job); !valid)
        return std::unexpected(std::move(valid.error()));
    // Stored only after validation, and locked only now, so that other users of the cache do not
    // wait while the record is read from disk.
    if (!*cached) {
        auto cache = state.filesystem_analyses->lock();
        if (!cache) return refuse(Code::Io, kAnalysisStateUnavailable);
        insert_analysis_cache(**cache, job->id, *analysis);
    }
    return std::move(*analysis);
}

}  // namespace

// Returns the new job id once the worker thread has started; how the undelete went is told by the
// completion event. The order is reading and checking, then the folders, then the cancel flag,
// then the live source, then the thread. Each failure undoes the flag and the source as far as
// they were taken, while folders already created stay.
errors::Result<std::string> start_undelete(const host::AppHandle& app, const state::AppState& state,
                                           const volumes::tools::Host& host,
                                           const StartFilesystemUndeleteRequest& request,
                                           const UndeleteSeam& seam) {
    // The checks up to the working directory's creation look at one moment: nothing among them
    // changes the storage. The source is taken offline later, under a reading of its own.
    destinations::InventoryStep setting_up(host);
    auto job = read_job(state, request.analysis_job_id);
    if (!job) return std::unexpected(std::move(job.error()));
    if (auto completed = validate_completed_analysis_job(*job); !completed)
        return std::unexpected(std::move(completed.error()));

    const bool live = job->source_kind == "filesystem-device";
    std::string root;
    std::optional<StoredFilesystemAnalysis> analysis;
    if (live) {
        auto started = start_live(state, host, *job, request);
        if (!started) return std::unexpected(std::move(started.error()));
        if (started->brokered_source) {
            // The reading for this start ends before the broker's part begins, since that part
            // goes on to change the storage.
            setting_up.end();
            return start_privileged_filesystem_undelete(app, host, state, request, *job, started->analysis,
                                                        *started->brokered_source, started->workspace, seam);
        }
        root = std::move(started->workspace);
        analysis = std::move(started->analysis);
    } else {
        auto loaded = load_image_analysis(state, host, *job);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        analysis = std::move(*loaded);
        auto found_root = analysis_root_for_job(*state.jobs_dir, *job);
        if (!found_root) return std::unexpected(std::move(found_root.error()));
        root = std::move(*found_root);
    }

    // Points into the analysis, which is moved into the work further down. Whatever is needed from
    // the candidate is copied out before that.
    const TestDiskPartitionCandidate* candidate = nullptr;
    for (const auto& c : analysis->candidates())
        if (c.id == request.candidate_id) {
            candidate = &c;
            break;
        }
    if (!candidate) return refuse(Code::Io, "The selected virtual partition was not found in this analysis");
    auto partition_number = verified_undelete_partition_number(*candidate);
    if (!partition_number) return std::unexpected(std::move(partition_number.error()));
    // Two refusals follow: a filesystem with no undelete at all, and one that has an undelete this
    // automatic run does not offer. Only NTFS passes both.
    const auto filesystem = undelete_filesystem(candidate->filesystem);
    if (!filesystem) {
        return refuse(Code::Io, "Automatic undelete is unavailable for " +
                                    std::string(display_word(candidate->filesystem)) +
                                    ". The virtual partition remains read-only.");
    }
    if (*filesystem != TestDiskUndeleteFilesystem::Ntfs) return refuse(Code::Io, kInteractiveUndeleteOnly);

    // Looked up before any folder is created, so a missing engine does not leave an empty one
    // behind.
    auto testdisk = find_testdisk(app);
    if (!testdisk) return refuse(Code::EngineUnavailable, "The packaged TestDisk filesystem engine is unavailable");
    auto destination_path = validated_recovery_destination(request.destination_path);
    if (!destination_path) return std::unexpected(std::move(destination_path.error()));

    UndeleteOutputs outputs;
    // Kept for the live preparation below, which runs after the outputs have been moved into the
    // work.
    const std::string outputs_destination_path = *destination_path;
    // The identities are captured before anything is created inside these directories; all later
    // checks compare against them.
    auto destination = destinations::capture_recovery_destination_identity(host, *destination_path);
    if (!destination) return std::unexpected(std::move(destination.error()));
    outputs.destination = std::move(*destination);
    auto workspace = destinations::capture_recovery_destination_identity(host, root);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    outputs.workspace = std::move(*workspace);
    auto analysis_directory = destinations::capture_output_directory_identity(paths::join(root, request.analysis_job_id));
    if (!analysis_directory) return std::unexpected(std::move(analysis_directory.error()));
    outputs.analysis_directory = std::move(*analysis_directory);
    const auto& fingerprint = analysis->fingerprint();
    // Set for a live source with a known medium, so the checks can tell when an output lies on the
    // disk being recovered. For a disk image it stays empty.
    if (fingerprint.is_live() && fingerprint.media_identity)
        outputs.source_medium = destinations::SourceMedium{*fingerprint.media_identity, fingerprint.size};
    if (auto ok = destinations::validate_output_lifecycle(host, outputs.workspace, outputs.analysis_directory,
                                                          outputs.source_medium);
        !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    const bool whole_filesystem_image =
        job->source_kind == "filesystem-image" && job->acquisition_binding.scope == "logical_volume";

    // The same id names the output folder and the working directory, and record_restored_files
    // builds the folder's name from it again to count the files.
    const std::string job_id = jobs::make_job_id("filesystem-recovery", jobs::next_job_sequence(state));
    auto output_folder = destinations::create_private_output_child(
        host, outputs.destination, paths::join(outputs.destination.canonical_path, std::string(kUndeleteOutputPrefix) + job_id),
        outputs.source_medium);
    if (!output_folder) return std::unexpected(std::move(output_folder.error()));
    outputs.output_folder = std::move(*output_folder);
    // Nested in the analysis directory, so that one must be captured and checked first.
    auto working = destinations::create_private_nested_output_child(
        host, outputs.workspace, outputs.analysis_directory,
        paths::join(outputs.analysis_directory.canonical_path, job_id), outputs.source_medium);
    if (!working) return std::unexpected(std::move(working.error()));
    outputs.working_directory = std::move(*working);
    setting_up.end();

    // Registered after the folders, so their failures have no flag to release. From here until the
    // worker takes over, a failing path must release it.
    auto cancel = jobs::register_cancel_flag(state, jobs::filesystem_recovery_cancel_key(job_id));
    if (!cancel) return refuse(Code::Io, jobs::refusal_text(cancel.error(), kRecoveryStateUnavailable));

    // Members are initialized in their declared order, and this code depends on it. source_path
    // reads the fingerprint, which refers into the analysis, before the analysis is moved; the two
    // folder paths are copied before the outputs are moved. Declaring a moved member earlier would
    // read emptied values.
    UndeleteWork work{
        .app = app,
        .host = host,
        .job_id = job_id,
        .analysis_job_id = request.analysis_job_id,
        .source_path = fingerprint.canonical_path,
        .testdisk = std::move(*testdisk),
        .working_directory = outputs.working_directory.canonical_path,
        .output_folder = outputs.output_folder.canonical_path,
        .outputs = std::move(outputs),
        .partition_number = *partition_number,
        .filesystem = *filesystem,
        .live = live,
        .whole_filesystem_image = whole_filesystem_image,
        .source_volume_roots = {},
        .source = std::nullopt,
        .guard = std::nullopt,
        .analysis = std::move(*analysis),
        .cancel = std::move(*cancel),
        .private_device_paths = {},
        .seam = seam,
        .state = state,
    };
    if (live) {
        // This takes the source offline, so it comes after everything that can be refused without
        // touching the disk. If it fails, no worker will run, and the cancel flag is released
        // here.
        auto access = prepare_testdisk_device_access(host, work.analysis.fingerprint(), root,
                                                     outputs_destination_path);
        if (!access) {
            work.cancel.release();
            return std::unexpected(std::move(access.error()));
        }
        // TestDisk is named the whole disk as the inventory names it; the host maps that to its node.
        const auto& source = access->source;
        work.source_path = source.is_device() ? source.device()->raw_device_path : source.volume()->backing_raw_device_path;
        auto& hidden = work.private_device_paths;
        hidden.push_back(work.source_path);
        // The disk can be known by its inventory name, its node and the path opened for access.
        // Names that coincide are listed once.
        const std::string node = host.nodes ? host.nodes->node_path(work.source_path) : work.source_path;
        for (const std::string& path : {node, access->device_path})
            if (std::find(hidden.begin(), hidden.end(), path) == hidden.end()) hidden.push_back(path);
        work.source_volume_roots = std::move(access->testdisk_roots);
        // The local reference above refers to this object, so the move comes after its last use.
        work.source = std::move(access->source);
        work.guard = std::move(access->guard);
    }
    // The work stays owned here until the thread runs: should the system refuse the thread, the flag
    // is released and the source remounted here, where a failed remount can still be reported.
    auto owned = std::make_unique<UndeleteWork>(std::move(work));
    // The thread body gets a plain pointer on purpose. If it owned the work, a refused thread
    // would destroy the guard and the flag along with the body, and the branch below could no
    // longer restore the source.
    UndeleteWork* handed = owned.get();
    auto body = [handed]() mutable {
        // Takes ownership first, so the work is freed however the worker ends.
        std::unique_ptr<UndeleteWork> work(handed);
        if (work->seam.before_worker) work->seam.before_worker();
        run_undelete_worker(std::move(*work));
    };
    if (auto refused = start_worker_thread(seam.start_thread, std::move(body))) {
        // No worker will end this undelete: the folders stay, the flag goes, the source is mounted again.
        std::string message = "The filesystem undelete worker could not start: " + *refused;
        owned->cancel.release();
        if (owned->guard) {
            // A failed remount is added to the thread's refusal and does not replace it, so the
            // user sees both.
            if (auto restored = owned->guard->restore(); !restored) message += " " + restored.error().message;
        }
        return refuse(Code::Io, message);
    }
    // release() merely forgets the pointer. The worker may have finished and freed the work
    // already, so nothing may look into it after a successful start; the id returned below is a
    // separate copy.
    owned.release();  // the worker owns it now
    return job_id;
}

}  // namespace oskavel_desktop::filesystem
