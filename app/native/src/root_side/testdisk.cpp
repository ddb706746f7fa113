/*
 * Runs TestDisk as root's helper against a raw disk and turns its output into a stored analysis.
 * execute_testdisk_analysis validates the request, creates the job directory and takes the source
 * offline; run_testdisk_analysis then makes a partition listing followed by an analysis or search,
 * each through run_testdisk_job. That function supervises one process in a polling loop, with
 * directory, space, presence and cancel checks around each poll. The BrokerTestDiskOutputLifecycle
 * holds the identities which those checks compare against. On the way out the source is restored
 * before the job directory goes to the requester, and engine text is redacted before it is
 * published or returned.
 */
#include "root_side/testdisk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/filesystem/engine_exit.hpp"
#include "domain/filesystem/live_access.hpp"
#include "domain/filesystem/record.hpp"
#include "domain/filesystem/testdisk_runs.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/revalidation.hpp"

namespace oskavel_desktop::broker {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace testdisk = oskavel_core::engines::testdisk;
using protocol::BrokerErrorCode;
using testdisk::TestDiskRunResult;
using testdisk::TestDiskRunStatus;

namespace {

constexpr std::string_view run_directory_moved_text =
    "The TestDisk working directory is no longer the directory that was checked";

// Rewraps a failure so that it can leave a function whose success type differs from that of the
// step that failed.
std::unexpected<BrokerFailure> pass_on(BrokerFailure failure) { return std::unexpected(std::move(failure)); }

// Engine text decoded first, so that nothing the client's reader refuses reaches a record.
std::string engine_text(std::string_view raw, const sources::ResolvedLiveSource& source,
                        const volumes::tools::Host& host) {
    return redact_source(text::utf8_lossy(raw), source, host);
}

// The source's own size, used as the progress total. For a volume this is the volume's capacity,
// whereas source_output_media describes the physical disk behind it.
std::optional<std::uint64_t> own_capacity(const sources::ResolvedLiveSource& source) {
    if (const auto* device = source.device()) return device->device.capacity_bytes;
    return source.volume()->volume.capacity_bytes;
}

// `target`, reached from the verified root one component at a time without following a link, and
// proved to be the directory that was checked.
Step<files::UniqueFd> pin_directory(const destinations::RecoveryDestinationIdentity& root,
                                    const destinations::OutputDirectoryIdentity& target) {
    auto pinned = PinnedOutputRoot::pin(root);
    if (!pinned) return pass_on(std::move(pinned.error()));
    const auto root_parts = paths::components(root.canonical_path);
    const auto target_parts = paths::components(target.canonical_path);
    // The target has to lie strictly below the root; the root itself is refused. Testing the
    // lengths first also keeps std::equal from reading past the end of the shorter target list.
    if (target_parts.size() <= root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), target_parts.begin())) {
        return unsafe(run_directory_moved_text);
    }
    // A duplicate is taken so that the walk can replace `current` at each step while `pinned`
    // keeps its own descriptor. The minimum of 3 stays clear of the standard streams, and the
    // close-on-exec flag keeps it out of a launched engine.
    files::UniqueFd current(::fcntl(pinned->fd(), F_DUPFD_CLOEXEC, 3));
    if (!current) return unsafe(run_directory_moved_text);
    struct stat status {};
    // With the root /w/out and the target /w/out/job1, one component, job1, is left to open. The
    // length check above guarantees at least one pass, so `status` is always filled before it is
    // compared.
    for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i) {
        auto next = files::open_no_follow_at(current.get(), std::string(target_parts[i]), O_RDONLY | O_DIRECTORY);
        if (!next || !S_ISDIR(next->status.st_mode)) return unsafe(run_directory_moved_text);
        // Each component is opened relative to the descriptor of the one before it, so renaming a
        // parent in the middle of the walk cannot redirect the remaining steps.
        current = std::move(next->fd);
        status = next->status;
    }
    // The directories in between need only be real directories; the last one must also have the
    // recorded device and inode. A different directory put under the same name passes the walk and
    // fails here.
    if (destinations::widen_device_number(status.st_dev) != target.directory_device ||
        static_cast<std::uint64_t>(status.st_ino) != target.directory_inode) {
        return unsafe(run_directory_moved_text);
    }
    return current;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The lifecycle

Step<void> BrokerTestDiskOutputLifecycle::validate_parent(const volumes::tools::Host& host) const {
    // A nested parent means that the output directory lies one level further down, so the root is
    // checked through that parent to the output. Without one, the output is checked directly below
    // the root.
    if (nested_parent) {
        if (auto valid = or_unsafe(destinations::validate_nested_output_lifecycle(host, destination_root, *nested_parent,
                                                                               output_directory, source_media));
            !valid) {
            return valid;
        }
    } else if (auto valid = or_unsafe(
                   destinations::validate_output_lifecycle(host, destination_root, output_directory, source_media));
               !valid) {
        return valid;
    }
    // The second output is checked only when both its root and its directory are set; otherwise
    // the first result stands alone.
    if (second_root && second_output_directory) {
        return or_unsafe(destinations::validate_output_lifecycle(host, *second_root, *second_output_directory, source_media));
    }
    return {};
}

Step<void> BrokerTestDiskOutputLifecycle::validate_parent_path() const {
    if (nested_parent) {
        // These variants take no host, so they can run in each polling cycle without the
        // inventory. The nested parent's path is checked before and after the output directory's
        // identity, so a parent swapped around the middle check is noticed.
        if (auto valid = or_unsafe(destinations::validate_output_path_lifecycle(destination_root, *nested_parent)); !valid)
            return valid;
        if (auto valid = or_unsafe(destinations::validate_output_directory_identity(output_directory)); !valid) return valid;
        if (auto valid = or_unsafe(destinations::validate_output_path_lifecycle(destination_root, *nested_parent)); !valid)
            return valid;
    } else if (auto valid = or_unsafe(destinations::validate_output_path_lifecycle(destination_root, output_directory));
               !valid) {
        return valid;
    }
    if (second_root && second_output_directory) {
        return or_unsafe(destinations::validate_output_path_lifecycle(*second_root, *second_output_directory));
    }
    return {};
}

Step<void> BrokerTestDiskOutputLifecycle::validate_engine_directory(
    const volumes::tools::Host& host, const destinations::OutputDirectoryIdentity& run_directory) const {
    // The parent is validated on both sides of the run directory. A result for the inner directory
    // means little if the outer one moved while it was being examined.
    if (auto valid = validate_parent(host); !valid) return valid;
    if (auto valid = or_unsafe(destinations::validate_nested_output_lifecycle(host, destination_root, output_directory,
                                                                           run_directory, source_media));
        !valid) {
        return valid;
    }
    return validate_parent(host);
}

Step<void> BrokerTestDiskOutputLifecycle::ensure_free_space(int run_directory_fd, int second_output_fd) const {
    // The held folders are what TestDisk writes into; their paths may name something else by now.
    if (auto room = destinations::ensure_destination_free_space_of(run_directory_fd, 0); !room) {
        return refuse(BrokerErrorCode::Io, room.error().text());
    }
    if (second_root) {
        // A negative descriptor means that the second directory is not held, and its root's path
        // is measured instead. The second root is measured even when no second output directory is
        // set.
        auto room = second_output_fd >= 0 ? destinations::ensure_destination_free_space_of(second_output_fd, 0)
                                          : destinations::ensure_destination_free_space(second_root->canonical_path, 0);
        if (!room) return refuse(BrokerErrorCode::Io, room.error().text());
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// One run

testdisk::TestDiskJob analysis_job(const std::string& source, const std::string& run_directory,
                                   testdisk::TestDiskPlan plan, const std::vector<std::string>& source_volume_roots) {
    return filesystem::analysis_job(source, run_directory, std::move(plan), true, source_volume_roots);
}

Step<testdisk::TestDiskSidecar> broker_testdisk_sidecar(const packaged_engines::VerifiedEngine& engine,
                                                        const volumes::tools::Host& host, const Requester& requester) {
    // The checks are made on the bytes that will run; the file at the packaged path may have
    // changed since it was hashed, and nothing here looks at it again.
    struct stat status {};
    // Any one execute bit will do: mode 0755 leaves 0111 after the mask and passes, while 0644
    // leaves 0 and is refused. An empty or non-regular image is refused with the same text.
    if (::fstat(engine.descriptor(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0 ||
        status.st_size == 0) {
        return refuse(BrokerErrorCode::EngineUnavailable, testdisk_launch_checks_text);
    }
    testdisk::TestDiskSidecar sidecar(
        testdisk::TestDiskExecutable{engine.path(), oskavel_core::engines::ExecutableOrigin::Explicit});
    // The packaged path given above identifies the engine, while the sealed image supplies the
    // bytes to launch. Leaving this call out would separate what was checked from what is run.
    sidecar.use_sealed_image(oskavel_core::engines::SealedImage{engine.launch_path(), engine.image()});
    auto account = engine_account(requester);
    if (!account) return std::unexpected(std::move(account.error()));
    // The account is set once on the sidecar, so each launch made from it uses the same one. If
    // there is no usable account, the function has already returned and no sidecar exists.
    sidecar.use_account(*account);
    if (host.nodes) {
        // Captures the `nodes` handle itself and not a reference to `host`, because the callback
        // is stored in the sidecar and is called after this function has returned.
        sidecar.use_device_nodes([nodes = host.nodes](const std::string& path) { return nodes->node_path(path); });
    }
    return sidecar;
}

TestDiskRunResult sanitize_testdisk_result(TestDiskRunResult result, const sources::ResolvedLiveSource& source,
                                           const volumes::tools::Host& host) {
    // Surplus lines are dropped first, so no time is spent decoding and redacting text that will
    // not be kept.
    if (result.diagnostics.size() > max_sanitized_diagnostics) result.diagnostics.resize(max_sanitized_diagnostics);
    for (std::string& line : result.diagnostics) {
        const std::string redacted = engine_text(line, source, host);
        // The cut comes after redaction. Done the other way round, a device path split by the
        // limit would no longer match and its first part would stay in the line.
        line = std::string(text::truncate_code_points(redacted, max_sanitized_line_characters));
    }
    return result;
}

Step<TestDiskRunResult> run_testdisk_job(BrokerContext& context, const testdisk::TestDiskSidecar& engine,
                                         testdisk::TestDiskJob job, protocol::BrokerJobPhase phase,
                                         const sources::ResolvedLiveSource& source, volumes::DeviceAccessGuard& guard,
                                         const BrokerTestDiskOutputLifecycle& lifecycle) {
    // Supervises one TestDisk process from the creation of its directory to its sanitized result.
    // The guard is touched here just to mark a vanished source; restoring access is left to the
    // callers. A cancelled or failed run can come back as a result with a status, while a
    // BrokerFailure means that the supervision itself had to stop.
    const volumes::tools::Host* host_pointer = context.inventory();
    if (!host_pointer) return refuse(BrokerErrorCode::Internal, "The broker has no volume inventory");
    const volumes::tools::Host& host = *host_pointer;
    const auto& root = lifecycle.destination_root;
    const auto& output = lifecycle.output_directory;
    const auto& media = lifecycle.source_media;

    // The parent is proved before anything is created in it, and run_checks then repeats that
    // proof around the new child before its path is used.
    if (auto valid = lifecycle.validate_parent(host); !valid) return pass_on(std::move(valid.error()));
    auto created = destinations::create_private_nested_output_child(host, root, output, job.job_directory, media);
    if (!created) return unsafe(created.error().text());
    const destinations::OutputDirectoryIdentity run_directory = std::move(*created);
    auto run_checks = [&]() -> Step<void> {
        if (auto valid = lifecycle.validate_parent(host); !valid) return valid;
        if (auto valid = or_unsafe(destinations::validate_nested_output_lifecycle(host, root, output, run_directory, media));
            !valid) {
            return valid;
        }
        return lifecycle.validate_parent(host);
    };
    if (auto valid = run_checks(); !valid) return pass_on(std::move(valid.error()));
    // Held from here on: TestDisk starts in this directory (the undelete in a private view of its
    // output folder) and its captures are made in it, so a path swapped after the checks cannot
    // send its writes, or root's, anywhere else.
    auto held_run = pin_directory(root, run_directory);
    if (!held_run) return pass_on(std::move(held_run.error()));
    job.job_directory = run_directory.canonical_path;
    // The job borrows this descriptor. `held_run` is declared before `process` and so destroyed
    // after it, which keeps the directory open for as long as TestDisk may be running.
    job.job_directory_fd = held_run->get();
    std::optional<files::UniqueFd> held_destination;
    // Applies to jobs that write recovered files to a second place. The analysis leaves these
    // fields empty, so nothing is pinned and `held_destination` stays empty.
    if (job.recovery_destination && lifecycle.second_root && lifecycle.second_output_directory) {
        auto pinned = pin_directory(*lifecycle.second_root, *lifecycle.second_output_directory);
        if (!pinned) return pass_on(std::move(pinned.error()));
        held_destination = std::move(*pinned);
        job.recovery_destination = lifecycle.second_output_directory->canonical_path;
        job.recovery_destination_fd = held_destination->get();
    }
    // `second` is fixed when the lambda is made, which is why this follows the pinning above.
    // Without a held destination it is -1, and ensure_free_space then goes by the second root's
    // path, if there is one.
    auto ensure_room = [&, second = held_destination ? held_destination->get() : -1] {
        return lifecycle.ensure_free_space(held_run->get(), second);
    };
    if (auto room = ensure_room(); !room) return pass_on(std::move(room.error()));

    // The room has been measured before this point, so a full destination is reported without
    // starting the engine.
    auto launched = engine.launch(job);
    if (!launched) {
        return refuse(BrokerErrorCode::EngineUnavailable, engine_text(launched.error().text(), source, host));
    }
    // Leaving this function any way drops the process, which kills TestDisk's whole group.
    std::optional<testdisk::TestDiskProcess> process(std::move(*launched));
    filesystem::EngineExitWatch engine_exit(process->engine_id());
    // Repeats the full validation once the engine is running, since the launch took time in which
    // paths could change. On failure the early return ends the process.
    if (auto valid = lifecycle.validate_engine_directory(host, run_directory); !valid) {
        return pass_on(std::move(valid.error()));
    }

    // Run twice per cycle, before the poll and again after the status is published, so a finished
    // run is not accepted on the strength of the earlier look alone.
    auto cheap_checks = [&]() -> Step<void> {
        if (auto valid = lifecycle.validate_parent_path(); !valid) return valid;
        if (auto valid = or_unsafe(destinations::validate_nested_output_path_lifecycle(root, output, run_directory));
            !valid) {
            return valid;
        }
        // TestDisk can write at disk speed (zeros for a file's sparse runs): the room is read
        // every cycle.
        return ensure_room();
    };
    // The costlier checks that need the inventory. They run once per testdisk_check_interval and
    // not in each cycle, with the cheap checks covering the time in between.
    auto full_checks = [&]() -> Step<void> {
        if (auto valid = or_unsafe(destinations::validate_recovery_destination_identity(host, root, media)); !valid)
            return valid;
        if (auto valid =
                or_unsafe(destinations::validate_nested_output_runtime_lifecycle(host, root, output, run_directory));
            !valid) {
            return valid;
        }
        if (auto valid = lifecycle.validate_parent_path(); !valid) return valid;
        return ensure_room();
    };
    auto io_failure = [&](const testdisk::TestDiskError& error) {
        return refuse(BrokerErrorCode::Io, engine_text(error.text(), source, host));
    };

    const bool watched = filesystem::presence_is_tracked(source);
    filesystem::AbsentAnswers absent;
    // The full check first falls due one interval from now, because the same ground was covered
    // right after the launch. The presence probe is due at once, so a source pulled during
    // start-up is looked for in the first cycle.
    auto next_full_check = context.steady_now() + testdisk_check_interval;
    auto next_probe = context.steady_now();
    const std::optional<std::uint64_t> total = own_capacity(source);
    for (;;) {
        if (auto valid = cheap_checks(); !valid) return pass_on(std::move(valid.error()));
        if (context.steady_now() >= next_full_check) {
            if (auto valid = full_checks(); !valid) return pass_on(std::move(valid.error()));
            // Counted from the end of the check, not from when it was due, so a slow check cannot
            // make the next one start immediately.
            next_full_check = context.steady_now() + testdisk_check_interval;
        }
        if (watched && context.steady_now() >= next_probe) {
            // The raw presence answer does not end the run by itself. It is fed to `absent`, which
            // keeps its state across cycles and decides when the source counts as gone.
            const bool gone = absent.record(source.presence(host));
            next_probe = context.steady_now() + testdisk_check_interval;
            if (gone) {
                // The device's name may belong to another disk by now: nothing is remounted under it.
                guard.mark_source_disconnected();
                // TestDisk is stopped before the directories are examined, so the final validation
                // describes a state that the engine no longer changes. A directory failure takes
                // precedence over the disconnect message.
                process.reset();
                if (auto valid = lifecycle.validate_engine_directory(host, run_directory); !valid) {
                    return pass_on(std::move(valid.error()));
                }
                return refuse(BrokerErrorCode::SourceUnavailable, filesystem::kSourceDisconnected, true);
            }
        }
        if (context.cancelled()) {
            // A cancel yields a result and not a failure, so the caller can still hand over what
            // the run left behind. The call consumes the process object, and reset() drops the
            // spent remainder before the last validation.
            auto cancelled = std::move(*process).cancel();
            process.reset();
            if (!cancelled) return io_failure(cancelled.error());
            TestDiskRunResult result = sanitize_testdisk_result(std::move(*cancelled), source, host);
            if (auto valid = lifecycle.validate_engine_directory(host, run_directory); !valid) {
                return pass_on(std::move(valid.error()));
            }
            return result;
        }
        auto progress = process->poll();
        if (!progress) return io_failure(progress.error());
        std::optional<std::string> message;
        if (progress->status_line) message = engine_text(*progress->status_line, source, host);
        // TestDisk's progress is not translated into bytes: the report stays at 0 of `total` for
        // the whole run, and the redacted status line is what changes. If publishing fails, the
        // function returns and the engine ends with it.
        if (auto published = context.status_with_estimate(protocol::BrokerJobState::Running, phase, 0, total, 0,
                                                          std::nullopt, std::move(message));
            !published) {
            return pass_on(std::move(published.error()));
        }
        if (auto valid = cheap_checks(); !valid) return pass_on(std::move(valid.error()));
        // Any state other than Running ends the loop. The directories are validated before the
        // output is collected and again afterwards, so a result is returned only if they held
        // throughout the collection.
        if (progress->state != testdisk::TestDiskProcessState::Running) {
            if (auto valid = lifecycle.validate_engine_directory(host, run_directory); !valid) {
                return pass_on(std::move(valid.error()));
            }
            auto waited = std::move(*process).wait();
            process.reset();
            if (!waited) return io_failure(waited.error());
            TestDiskRunResult result = sanitize_testdisk_result(std::move(*waited), source, host);
            if (auto valid = lifecycle.validate_engine_directory(host, run_directory); !valid) {
                return pass_on(std::move(valid.error()));
            }
            return result;
        }
        // The pause between cycles goes through the watch on the engine's id; without it the loop
        // would poll and check without a break.
        engine_exit.wait(testdisk_cycle);
    }
}

// ---------------------------------------------------------------------------------------------
// The analysis

Step<artifacts::BrokerSourceFingerprint> fingerprint_dto(const filesystem::AnalysisSourceFingerprint& fingerprint) {
    // The record sent to the client needs plain values where the fingerprint has optionals. Each
    // one is tested before it is dereferenced below, and a gap is reported as Internal because the
    // source was already validated.
    auto internal = [](std::string_view message) { return refuse(BrokerErrorCode::Internal, message); };
    if (!text::is_valid_utf8(fingerprint.canonical_path)) {
        return internal("The physical-device identity is not valid Unicode");
    }
    if (!fingerprint.source_kind) return internal("The source kind is incomplete");
    if (!fingerprint.volume_id) return internal("The source identity is incomplete");
    if (!fingerprint.backing_device_id) return internal("The backing-device identity is incomplete");
    if (!fingerprint.media_identity) return internal("The media identity is incomplete");
    return artifacts::BrokerSourceFingerprint{fingerprint.canonical_path, fingerprint.size, fingerprint.sample_sha256,
                                              *fingerprint.source_kind,   *fingerprint.volume_id,
                                              *fingerprint.backing_device_id, *fingerprint.media_identity};
}

namespace {

protocol::BrokerJobState final_state(TestDiskRunStatus status) {
    switch (status) {
        case TestDiskRunStatus::Completed: return protocol::BrokerJobState::Completed;
        case TestDiskRunStatus::Cancelled: return protocol::BrokerJobState::Cancelled;
        case TestDiskRunStatus::Failed: break;
    }
    // Reached for Failed and for a value outside the enumerators, so an unexpected status is never
    // reported as a success.
    return protocol::BrokerJobState::Failed;
}

// Both runs: the listing, then (unless it did not complete or a cancel came) the analysis.
Step<TestDiskRunResult> run_both(BrokerContext& context, const testdisk::TestDiskSidecar& sidecar,
                                 const TestDiskAnalysisRun& run, const BrokerTestDiskOutputLifecycle& lifecycle) {
    const std::string& disk = filesystem::whole_disk_raw_path(run.source);
    auto listing = run_testdisk_job(
        context, sidecar,
        analysis_job(disk, paths::join(run.job_directory.canonical_path, partition_list_run_name),
                     testdisk::TestDiskPlan{testdisk::TestDiskPlan::PartitionList{}}, run.source_volume_roots),
        protocol::BrokerJobPhase::AnalyzingPartitions, run.source, run.guard, lifecycle);
    if (!listing) return listing;
    // A listing that failed or was cancelled is returned as it stands and the second run is not
    // started. Its status decides what is published, and no record is stored for it.
    if (listing->status != TestDiskRunStatus::Completed) return listing;
    if (context.cancelled()) {
        // The listing itself did complete, so left alone it would be stored as a finished
        // analysis. The status is changed to Cancelled, and the exit code goes because it belongs
        // to a run that ended normally.
        listing->status = TestDiskRunStatus::Cancelled;
        listing->exit_code.reset();
        return listing;
    }
    const testdisk::TestDiskPlan second = run.thorough ? testdisk::TestDiskPlan{testdisk::TestDiskPlan::Search{}}
                                                       : testdisk::TestDiskPlan{testdisk::TestDiskPlan::Analyze{}};
    // The second run gets a directory of its own beside the listing's, so the two sets of engine
    // files do not mix.
    auto analysis = run_testdisk_job(
        context, sidecar,
        analysis_job(disk, paths::join(run.job_directory.canonical_path, analysis_run_name), second, run.source_volume_roots),
        protocol::BrokerJobPhase::AnalyzingPartitions, run.source, run.guard, lifecycle);
    if (!analysis) return analysis;
    // Reached even if the second run was cancelled or failed with a result, so the listing is
    // merged in those cases too; only a supervision failure discards it.
    return filesystem::merge_partition_listing_with_analysis(std::move(*listing), std::move(*analysis));
}

}  // namespace

OperationOutcome run_testdisk_analysis(BrokerContext& context, const TestDiskAnalysisRun& run) {
    const volumes::tools::Host* host_pointer = context.inventory();
    if (!host_pointer) return refuse(BrokerErrorCode::Internal, "The broker has no volume inventory");
    const volumes::tools::Host& host = *host_pointer;
    auto sidecar = broker_testdisk_sidecar(run.engine, host, context.requester());
    if (!sidecar) return pass_on(std::move(sidecar.error()));
    // The three empty optionals mean no nested parent and no second output, so the lifecycle
    // checks reduce to the job directory directly below the workspace.
    const BrokerTestDiskOutputLifecycle lifecycle{run.workspace, run.job_directory, run.source_media, std::nullopt,
                                                  std::nullopt, std::nullopt};

    auto result = run_both(context, *sidecar, run, lifecycle);
    // A failed run returns without restoring. finish_with_restoration in execute_testdisk_analysis
    // does that and joins the two failures if both occur.
    if (!result) return pass_on(std::move(result.error()));
    // The source goes back before anything is recorded; the dispatch tries once more at its end.
    if (auto restored = restore_device_access(host, run.source, run.guard); !restored) {
        return pass_on(std::move(restored.error()));
    }
    if (auto valid = lifecycle.validate_parent(host); !valid) return pass_on(std::move(valid.error()));
    // A record is written just for a completed run. Cancelled and failed results skip this block
    // but still go through the hand-over and the final status below.
    if (result->status == TestDiskRunStatus::Completed) {
        // Uses the fingerprint captured before the source was taken offline. A refusal here is
        // reported as SourceChanged, and nothing has been written yet.
        auto stored = filesystem::StoredFilesystemAnalysis::create(host, run.fingerprint, result->candidates);
        if (!stored) return refuse(BrokerErrorCode::SourceChanged, stored.error().text());
        if (auto valid = lifecycle.validate_parent(host); !valid) return pass_on(std::move(valid.error()));
        // The requester can rename the job directory: root writes the record only inside the one
        // pinned after the check, never by its path.
        auto job_directory = pin_directory(run.workspace, run.job_directory);
        if (!job_directory) return pass_on(std::move(job_directory.error()));
        if (auto persisted = filesystem::persist_analysis_record_at(host, job_directory->get(), run.job.job_id, *stored);
            !persisted) {
            return refuse(BrokerErrorCode::Io, persisted.error().text());
        }
        if (auto valid = lifecycle.validate_parent(host); !valid) return pass_on(std::move(valid.error()));
    }
    if (auto valid = lifecycle.validate_parent(host); !valid) return pass_on(std::move(valid.error()));
    // Comes after the record is stored, so that the record goes over together with the rest of the
    // directory. The validations on either side tie the hand-over to the directory that was
    // checked.
    if (auto handed = run.hand_over.hand_over(); !handed) return pass_on(std::move(handed.error()));
    if (auto valid = lifecycle.validate_parent(host); !valid) return pass_on(std::move(valid.error()));

    // Each run's diagnostics were already limited, but the merged result draws on two runs, so the
    // limit is applied again to the whole.
    TestDiskRunResult sanitized = sanitize_testdisk_result(std::move(*result), run.source, host);
    // Reports the full size as done whatever the outcome; the state, taken from the run's status,
    // is what tells a completed run from a cancelled or failed one.
    if (auto published = context.status_with_estimate(final_state(sanitized.status), protocol::BrokerJobPhase::Finalizing,
                                                      run.fingerprint.size, run.fingerprint.size, 0, std::nullopt,
                                                      std::string(analysis_finished_text));
        !published) {
        return pass_on(std::move(published.error()));
    }
    auto fingerprint = fingerprint_dto(run.fingerprint);
    if (!fingerprint) return pass_on(std::move(fingerprint.error()));
    return artifacts::BrokerOperationResult{
        artifacts::BrokerTestDiskAnalysisResult{std::move(sanitized), std::move(*fingerprint)}};
}

// ---------------------------------------------------------------------------------------------
// The preparation

Step<void> check_source_for_testdisk(const sources::ResolvedLiveSource& source) {
    // resolve_and_validate_source lets a failing disk through if it can still be imaged, so
    // TestDisk work has to make its own health decision here.
    if (auto healthy = filesystem::check_live_health(source); !healthy)
        return refuse(BrokerErrorCode::UnsupportedSource, healthy.error().text());
    return {};
}

OperationOutcome execute_testdisk_analysis(BrokerContext& context, const protocol::BrokerRequestEnvelope& request) {
    // A request holding a different operation gives a null pointer here and is refused before any
    // field of it is read.
    const auto* operation = std::get_if<protocol::BrokerOperation::TestDiskAnalyze>(&request.operation.value);
    if (!operation) return refuse(BrokerErrorCode::Internal, operation_unavailable_text);
    const volumes::tools::Host* host_pointer = context.inventory();
    if (!host_pointer) return refuse(BrokerErrorCode::Internal, "The broker has no volume inventory");
    const volumes::tools::Host& host = *host_pointer;
    const protocol::PrivilegedJob& job = operation->job;

    auto source = resolve_and_validate_source(host, job);
    if (!source) return pass_on(std::move(source.error()));
    // The checks from here to the engine lookup come before the job directory is made and before
    // this job takes the source offline, so a refusal among them leaves no directory to hand over.
    if (auto readable = check_source_for_testdisk(*source); !readable) return pass_on(std::move(readable.error()));
    auto media = source_output_media(*source);
    if (!media) return pass_on(std::move(media.error()));
    // The identity is optional in the request and is dereferenced in the next call, so its absence
    // has to be refused first.
    if (!job.workspace_identity) return refuse(BrokerErrorCode::InvalidRequest, workspace_identity_missing_text);
    auto workspace =
        capture_verified_output_root(host, job.workspace_root, *job.workspace_identity, *source, context.requester().uid);
    if (!workspace) return pass_on(std::move(workspace.error()));
    // Needs the verified workspace, and has to come before this job takes the source offline
    // itself further down.
    if (auto gave = give_back_left_offline(host, *workspace, job, *source); !gave) return pass_on(std::move(gave.error()));
    auto engine = find_packaged_testdisk();
    if (!engine) {
        return refuse(BrokerErrorCode::EngineUnavailable,
                      packaged_engines::refusal_text(engine.error(), testdisk_unavailable_text));
    }
    // Captured before the source goes offline. The same fingerprint gives the progress total, goes
    // into the stored record and is returned to the client.
    auto fingerprint = filesystem::AnalysisSourceFingerprint::capture_live_source(host, *source);
    if (!fingerprint) return refuse(BrokerErrorCode::Io, redact_source(fingerprint.error().text(), *source, host), true);
    // Held before the job directory is made in it: the requester can rename entries of the
    // workspace, so the directory is later found and handed over through this descriptor.
    auto held_workspace = PinnedOutputRoot::pin(*workspace);
    if (!held_workspace) return pass_on(std::move(held_workspace.error()));
    const std::string job_directory_path = paths::join(workspace->canonical_path, job.job_id);
    auto job_directory = destinations::make_private_output_child(host, *workspace, job_directory_path, *media);
    // Creation can fail after the directory already exists, so the refusal goes through the held
    // workspace and the requester rather than a plain return.
    if (!job_directory) return unsafe_handing_back(held_workspace->fd(), job_directory.error(), context.requester());
    // Made by root with mode 0700: whatever ends the operation from here, the directory and what
    // TestDisk left in it go to the requester, who could otherwise not even remove them; but only
    // while the name still holds that directory, or root would give away what was swapped in; and
    // once, the run's own hand-over included.
    OutputHandOver hand_over(held_workspace->fd(), job.job_id, job_directory->directory(), context.requester());
    // From here on each return is wrapped in this, early failures included; a bare return added
    // below would leave the directory with root. The hand-over borrows the workspace's descriptor,
    // so `held_workspace` has to outlive it.
    auto handing_back = [&](OperationOutcome outcome) { return hand_over.handing_back(std::move(outcome)); };
    if (auto valid = validate_broker_output(host, *workspace, *job_directory, *media); !valid) {
        return handing_back(pass_on(std::move(valid.error())));
    }
    if (auto published = context.status_with_estimate(protocol::BrokerJobState::Running,
                                                      protocol::BrokerJobPhase::QuiescingSource, 0, fingerprint->size,
                                                      0, std::nullopt, std::string(preparing_analysis_text));
        !published) {
        return handing_back(pass_on(std::move(published.error())));
    }
    auto offline = take_source_offline(host, *workspace, *source);
    // There is no guard to restore on this path, so only the directory is handed back.
    if (!offline) return handing_back(std::unexpected(std::move(offline.error())));
    volumes::DeviceAccessGuard& guard = offline->guard;
    // Worked out after the source went offline, since the roots depend on what the guard quiesced
    // as well as on the source's mount points.
    std::vector<std::string> roots =
        filesystem::testdisk_roots_after_quiesce(guard.quiesced(), filesystem::source_mount_points(*source));

    OperationOutcome outcome = run_testdisk_analysis(
        context, TestDiskAnalysisRun{*engine, *job_directory, *workspace, hand_over, *media, std::move(*fingerprint),
                                     *source, guard, operation->thorough, std::move(roots), job});
    // The inner call finishes first: access to the device is restored and any failure merged, and
    // only then does the directory go to the requester. The hand-over therefore also happens when
    // the run or the restoration failed.
    return handing_back(finish_with_restoration(std::move(outcome), host, *source, guard));
}

}  // namespace oskavel_desktop::broker
