/*
 * Recovers deleted files from one NTFS partition of a live disk with root rights, while the
 * requester can still rename or swap the folders involved. Control runs from
 * execute_testdisk_undelete through prepare_and_run, which checks the request and takes the source
 * offline, to run_testdisk_undelete, which lists the partitions, makes the folders and runs
 * TestDisk. UndeleteWork carries the verified values between the two, and the device guard is
 * shared so that device access can be restored on the way out. Folders are checked by device and
 * inode and reached through open descriptors, so a path alone does not decide what root changes.
 */
#include "root_side/undelete.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/filesystem/live_access.hpp"
#include "domain/filesystem/record.hpp"
#include "domain/filesystem/report.hpp"
#include "domain/filesystem/testdisk_runs.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/revalidation.hpp"
#include "root_side/testdisk.hpp"

namespace oskavel_desktop::broker {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace testdisk = oskavel_core::engines::testdisk;
using protocol::BrokerErrorCode;
using protocol::BrokerJobPhase;
using protocol::BrokerJobState;

namespace {

constexpr std::string_view destination_identity_missing_text = "The recovery destination identity is missing";
constexpr std::string_view analysis_changed_text = "The saved filesystem analysis changed after it was selected";
constexpr std::string_view candidate_missing_text = "The selected partition candidate is not in the saved analysis";
constexpr std::string_view no_undelete_form_text = "Automatic undelete is unavailable for this filesystem";
// Covers more than a move: release_transient_job_directory also passes this text to
// hold_analysis_directory, so an analysis directory that cannot be opened, or is no longer the
// verified one, is reported with it too.
constexpr std::string_view transient_moved_text = "The temporary partition-validation directory changed location";
constexpr std::string_view transient_uninspectable_text = "Could not inspect the temporary partition-validation directory";
constexpr std::string_view transient_replaced_text = "The temporary partition-validation directory changed identity";
constexpr std::string_view transient_not_removed_text = "Could not remove the temporary partition-validation directory";
constexpr std::string_view validation_failed_text = "Live partition validation failed";
constexpr std::string_view validation_cancelled_text = "Live partition validation was cancelled";
constexpr std::string_view validation_unfinalized_text = "Could not finalize live partition validation";

// Failed leaves the switch and shares the last return, so a status value outside the three cases
// also becomes Failed instead of running off the end of the function.
BrokerJobState job_state(testdisk::TestDiskRunStatus status) {
    switch (status) {
        case testdisk::TestDiskRunStatus::Completed: return BrokerJobState::Completed;
        case testdisk::TestDiskRunStatus::Cancelled: return BrokerJobState::Cancelled;
        case testdisk::TestDiskRunStatus::Failed: break;
    }
    return BrokerJobState::Failed;
}

// Callers return a failure to publish as the outcome of the whole operation, in place of the
// result or error they were about to give. Device access is therefore restored before this is
// called.
Step<void> finalizing_status(BrokerContext& context, BrokerJobState state, std::optional<std::uint64_t> total,
                             std::string_view message) {
    return context.status_with_estimate(state, BrokerJobPhase::Finalizing, 0, total, 0, std::nullopt,
                                        std::string(message));
}

// The verified directory `identity`, a direct child of the verified root held by `root_fd`,
// opened without following a link and required to be the directory that was verified.
Step<files::UniqueFd> open_verified_child(int root_fd, const std::string& name,
                                          const destinations::OutputDirectoryIdentity& identity,
                                          std::string_view changed_text) {
    // The name has to be one plain entry of the root. O_NOFOLLOW guards only the last component,
    // so "x/y" could still pass through a link at x, and ".." would leave the root altogether.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return unsafe(changed_text);
    }
    // A link in the last place makes the open fail instead of being followed, and O_CLOEXEC keeps
    // the descriptor out of programs started later, TestDisk included.
    const int raw = ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return unsafe(changed_text);
    files::UniqueFd directory(raw);
    struct stat opened {};
    // Identity is read from the open descriptor, not from the path, so a rename after the open
    // cannot change the answer. If inode 131 was verified and the name now leads to inode 977 on
    // the same device, the pair differs and the open is refused.
    if (::fstat(directory.get(), &opened) != 0 ||
        destinations::DirectoryIdentity{destinations::widen_device_number(opened.st_dev),
                                        static_cast<std::uint64_t>(opened.st_ino)} != identity.directory()) {
        return unsafe(changed_text);
    }
    return directory;
}

// The analysis directory, held: the verified workspace pinned, and the analysis directory opened
// in it without following a link and required to be the directory that was verified.
Step<files::UniqueFd> hold_analysis_directory(const destinations::RecoveryDestinationIdentity& workspace,
                                              const destinations::OutputDirectoryIdentity& analysis_directory,
                                              std::string_view changed_text) {
    auto root = PinnedOutputRoot::pin(workspace);
    if (!root) return std::unexpected(std::move(root.error()));
    const auto name = paths::file_name(analysis_directory.canonical_path);
    const auto parent = paths::parent(analysis_directory.canonical_path);
    // Only a direct child of the workspace is accepted, because one openat step is all that
    // follows. With workspace /w, the path /w/a1 gives name a1 and parent /w and passes; /w/x/a1
    // gives parent /w/x and is refused.
    if (!name || !parent || !paths::equal(*parent, workspace.canonical_path)) return unsafe(changed_text);
    // The returned descriptor stands on its own: the pinned root is needed only for this open and
    // is let go when the function returns.
    return open_verified_child(root->fd(), std::string(*name), analysis_directory, changed_text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checks

Step<void> check_source_for_undelete(const sources::ResolvedLiveSource& source) {
    // Health is judged before encryption, so a source that fails both is refused with the health
    // text. The two refusals share one error code and differ only in their text.
    if (auto healthy = filesystem::check_live_health(source); !healthy) {
        return refuse(BrokerErrorCode::UnsupportedSource, healthy.error().text());
    }
    if (auto clear = filesystem::check_live_encryption(source); !clear) {
        return refuse(BrokerErrorCode::UnsupportedSource, clear.error().text());
    }
    return {};
}

std::optional<testdisk::TestDiskPartitionCandidate> find_live_partition(
    std::span<const testdisk::TestDiskPartitionCandidate> live, const testdisk::TestDiskPartitionCandidate& saved) {
    for (const auto& candidate : live) {
        // A candidate found in another way does not count, even at the same sectors. For a saved
        // NTFS partition at sector 2048 with 204800 sectors, a listed one at 2048 with 204801
        // sectors is no match, so a resized partition ends in nullopt.
        if (candidate.found_by == testdisk::TestDiskCandidateSource::PartitionList &&
            candidate.start_sector == saved.start_sector && candidate.sector_count == saved.sector_count &&
            candidate.filesystem == saved.filesystem) {
            return candidate;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The transient validation directory

Step<void> release_transient_job_directory(const volumes::tools::Host& host,
                                           const TransientValidationDirectory& transient, const Requester& requester,
                                           const RemoveCheckedTree& remove) {
    // An empty function, which is the default argument, selects the real removal; a caller's
    // function replaces it for both attempts below.
    const RemoveCheckedTree remove_tree =
        remove ? remove : [](int dir_fd, const std::string& name, const struct stat& checked) {
            return files::remove_same_tree_at(dir_fd, name, checked);
        };
    // Everything below goes through descriptors: the verified workspace, the analysis directory in
    // it, and the transient directory's own entry there. The analysis directory is held before the
    // checks so that a refusal can still give the transient directory, made by root with mode 0700,
    // to the requester, who could otherwise not even remove it; that walk is made once at most.
    const auto transient_name = paths::file_name(transient.path);
    const std::string name(transient_name.value_or(""));
    // A failure to hold the directory is not returned yet. It stays in analysis while the
    // lifecycle and path checks run, so their refusals come first, and it is reported only after
    // they pass.
    auto analysis = hold_analysis_directory(transient.workspace, transient.analysis_directory, transient_moved_text);
    bool handed_over = false;
    auto hand_over = [&]() -> Step<void> {
        // The order of the conditions matters: exchange runs last, so the one attempt is used up
        // only when there is a descriptor and a name to work with. A skipped hand-over counts as
        // success.
        if (!analysis || name.empty() || std::exchange(handed_over, true)) return {};
        return normalize_output_ownership_at(analysis->get(), name, transient.directory.directory(), requester);
    };
    // The result of the hand-over is dropped on purpose, so the caller sees the refusal that
    // started it and not a later ownership error.
    auto refused = [&](std::unexpected<BrokerFailure> refusal) {
        (void)hand_over();
        return refusal;
    };

    if (auto valid = destinations::validate_output_lifecycle(host, transient.workspace, transient.directory,
                                                             transient.media);
        !valid) {
        return refused(unsafe(valid.error().text()));
    }
    auto canonical = paths::canonicalize(transient.path);
    // Both the resolved path and the path as built must match the recorded one. If /w/a1 has
    // become a link to /x/a1, then /w/a1/t resolves to /x/a1/t; whichever of the two was recorded,
    // one comparison fails.
    if (!canonical || paths::components(*canonical) != paths::components(transient.directory.canonical_path) ||
        paths::components(transient.path) != paths::components(transient.directory.canonical_path)) {
        return refused(unsafe(transient_moved_text));
    }
    if (auto same = destinations::validate_output_directory_identity(transient.directory); !same) {
        return refused(unsafe(same.error().text()));
    }

    // Without a name or a held directory there is nothing the hand-over could reach, so these two
    // refusals return directly instead of going through refused.
    if (!transient_name) return unsafe(transient_moved_text);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    auto status = files::status_no_follow_at(analysis->get(), name);
    if (!status) return refuse(BrokerErrorCode::Io, transient_uninspectable_text);
    // The status was taken without following links, so a link put under the name shows up as a
    // link and fails the directory test. Nothing is handed over here, because the entry is no
    // longer known to be the tree root made.
    if (!S_ISDIR(status->st_mode) ||
        destinations::DirectoryIdentity{destinations::widen_device_number(status->st_dev),
                                        static_cast<std::uint64_t>(status->st_ino)} != transient.directory.directory()) {
        return refuse(BrokerErrorCode::Io, transient_replaced_text);
    }

    // Removed only through the directory checked above: the requester may swap another one in
    // under the name, and root must not empty that.
    const struct stat checked = *status;
    // Both attempts get the status recorded above, never a fresh one, so a directory swapped in
    // between them is still measured against the one that was checked.
    if (auto removed = remove_tree(analysis->get(), name, checked); !removed) {
        // What the requester put there may not be root's to remove as it is: hand it over, then
        // try once more.
        if (auto same = destinations::validate_output_directory_identity(transient.directory); !same) {
            return refused(unsafe(same.error().text()));
        }
        if (auto handed = hand_over(); !handed) return std::unexpected(std::move(handed.error()));
        if (auto again = remove_tree(analysis->get(), name, checked); !again) {
            return refuse(BrokerErrorCode::Io, transient_not_removed_text);
        }
    }
    // The transient directory is gone by now and can no longer be validated, so only the workspace
    // around it is checked a last time.
    return or_unsafe(destinations::validate_recovery_destination_identity(host, transient.workspace, transient.media));
}

// ---------------------------------------------------------------------------------------------
// The body

OperationOutcome run_testdisk_undelete(BrokerContext& context, const sources::ResolvedLiveSource& source,
                                       volumes::DeviceAccessGuard& guard, const UndeleteWork& work) {
    // An inventory must exist here. execute_testdisk_undelete refuses a context without one before
    // the work starts, and this dereference relies on that.
    const volumes::tools::Host& host = *context.inventory();
    auto sidecar = broker_testdisk_sidecar(work.engine, host, context.requester());
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    const std::optional<std::uint64_t> capacity = source.token_capacity_bytes();
    const std::string& disk = filesystem::whole_disk_raw_path(source);

    // The validation listing, in a transient directory of the analysis.
    TransientValidationDirectory transient{
        work.workspace, work.analysis_directory,
        paths::join(work.analysis_directory.canonical_path, std::string(transient_validation_prefix) + work.job_id),
        {}, work.media};
    // Held only to give back a transient directory whose creation is refused after it was made; the
    // creation's own checks speak for the analysis directory.
    auto analysis_held = hold_analysis_directory(work.workspace, work.analysis_directory, destinations::kOutputChanged);
    auto created = destinations::make_private_nested_output_child(host, work.workspace, work.analysis_directory,
                                                                  transient.path, work.media);
    if (!created) {
        // A hold that failed is passed on as -1, and the creation error remains the one that is
        // reported.
        return unsafe_handing_back(analysis_held ? analysis_held->get() : -1, created.error(), context.requester());
    }
    // The identity stays empty until the directory has been made. It has to be filled in before
    // the release below, which compares the entry on disk with it.
    transient.directory = std::move(*created);
    // Only the workspace side is described, since the listing writes nothing to the destination;
    // the undelete's own lifecycle further down adds the destination as a second root.
    const BrokerTestDiskOutputLifecycle listing_lifecycle{
        .destination_root = work.workspace,
        .output_directory = transient.directory,
        .source_media = work.media,
        .nested_parent = work.analysis_directory,
    };
    auto listing = run_testdisk_job(
        context, *sidecar,
        analysis_job(disk, paths::join(transient.path, std::string(partition_list_run_name)),
                     testdisk::TestDiskPlan{testdisk::TestDiskPlan::PartitionList{}}, work.source_volume_roots),
        BrokerJobPhase::AnalyzingPartitions, source, guard, listing_lifecycle);
    // Runs before the listing is looked at, so a failed or cancelled listing also has its
    // directory removed. For job j7 that is the entry .undelete-partition-validation-j7 in the
    // analysis directory.
    auto released = release_transient_job_directory(host, transient, context.requester());

    if (!listing || !released) {
        if (auto restored = restore_device_access(host, source, guard); !restored) {
            return std::unexpected(std::move(restored.error()));
        }
        // Message and error are chosen separately. A failed listing alone gives the failed text
        // and its own error; a failed release alone gives the unfinalized text and the release
        // error; if both fail, the failed text is published but the release error is returned.
        const auto message = listing ? validation_unfinalized_text : validation_failed_text;
        if (auto published = finalizing_status(context, BrokerJobState::Failed, capacity, message); !published) {
            return std::unexpected(std::move(published.error()));
        }
        return std::unexpected(std::move(released ? listing.error() : released.error()));
    }
    const std::string destination_text = text::utf8_lossy(work.output_path);
    // A cancel that came while the listing was ending found TestDisk already done: it still stops
    // the undelete before anything is made in the destination.
    if (listing->status == testdisk::TestDiskRunStatus::Completed && context.cancelled()) {
        // Rewriting the status sends the finished listing into the branch below, where it is
        // treated like one that was stopped midway. The exit code is dropped so that the cancelled
        // result does not carry the code of a completed run.
        listing->status = testdisk::TestDiskRunStatus::Cancelled;
        listing->exit_code.reset();
    }
    if (listing->status != testdisk::TestDiskRunStatus::Completed) {
        if (auto restored = restore_device_access(host, source, guard); !restored) {
            return std::unexpected(std::move(restored.error()));
        }
        auto result = sanitize_testdisk_result(std::move(*listing), source, host);
        // Read from the sanitized result, because the listing itself was moved into it on the line
        // before.
        const bool cancelled = result.status == testdisk::TestDiskRunStatus::Cancelled;
        if (auto published = finalizing_status(context, job_state(result.status), capacity,
                                               cancelled ? validation_cancelled_text : validation_failed_text);
            !published) {
            return std::unexpected(std::move(published.error()));
        }
        return artifacts::BrokerOperationResult{
            artifacts::BrokerTestDiskUndeleteResult{std::move(result), destination_text}};
    }

    // The saved partition must still be where the analysis found it.
    const auto live = find_live_partition(listing->candidates, work.candidate);
    // Plain returns are enough from here until the first folder is made: the transient directory
    // is already gone, and prepare_and_run passes the outcome to finish_with_restoration with the
    // guard.
    if (!live) return refuse(BrokerErrorCode::SourceChanged, undelete_partition_gone_text);
    // The number comes from the live candidate, not the saved one: the match compares sectors and
    // filesystem only, so the same partition may carry another number now, and TestDisk is told
    // which one to open by number.
    auto partition_number = filesystem::verified_undelete_partition_number(*live);
    if (!partition_number) return refuse(BrokerErrorCode::SourceChanged, partition_number.error().text());

    // Held before anything is made in them: the requester can rename the entries of both, so what
    // root makes there is found again, and handed over, only through these descriptors.
    auto held_analysis = hold_analysis_directory(work.workspace, work.analysis_directory, destinations::kOutputChanged);
    if (!held_analysis) return std::unexpected(std::move(held_analysis.error()));
    auto held_destination = PinnedOutputRoot::pin(work.destination);
    if (!held_destination) return std::unexpected(std::move(held_destination.error()));
    // Holds what a later hand-over needs to find a folder again. parent_fd is borrowed from
    // held_analysis or held_destination, which are declared earlier and so outlive every use of
    // it.
    struct Made {
        int parent_fd = -1;
        std::string name;
        destinations::DirectoryIdentity identity;
        bool walked = false;
    };
    // Empty means the folder was not made, which hand_over treats as nothing to do. That lets
    // give_back be called at any later point without knowing how far the work got.
    std::optional<Made> output_made, scratch_made;
    // Each folder is walked once at most, whatever that walk gave: after it the requester may own
    // part of the tree and could race a second walk's changes of ownership by name.
    auto hand_over = [&](std::optional<Made>& made) -> Step<void> {
        if (!made || made->walked) return {};
        made->walked = true;
        return normalize_output_ownership_at(made->parent_fd, made->name, made->identity, context.requester());
    };
    // Both are made by root with mode 0700: whatever ends the undelete from here, they and what
    // TestDisk left in them go to the requester, who could otherwise not even open them; a folder
    // whose hand-over was already tried is left as that left it. The first failure is the outcome;
    // the dispatch restores the source once more and reports its failure.
    auto give_back = [&](BrokerFailure failure) -> OperationOutcome {
        (void)restore_device_access(host, source, guard);
        (void)hand_over(output_made);
        (void)hand_over(scratch_made);
        return std::unexpected(std::move(failure));
    };

    auto scratch = destinations::make_private_nested_output_child(host, work.workspace, work.analysis_directory,
                                                                  work.scratch_path, work.media);
    // scratch_made is still empty here, so give_back would have nothing to hand over; the analysis
    // descriptor goes along with the creation error instead.
    if (!scratch) return unsafe_handing_back(held_analysis->get(), scratch.error(), context.requester());
    scratch_made = Made{held_analysis->get(), std::string(paths::file_name(work.scratch_path).value_or("")),
                        scratch->directory()};
    auto output = destinations::make_private_output_child(host, work.destination, work.output_path, work.media);
    if (!output) {
        // Creation can be refused after the folder already exists. The error then names what was
        // made, and recording it lets give_back reach that folder too.
        if (const auto& made = output.error().made) output_made = Made{held_destination->fd(), made->name, made->directory};
        return give_back(unsafe(output.error().failure.text()).error());
    }
    output_made = Made{held_destination->fd(), std::string(paths::file_name(work.output_path).value_or("")),
                       output->directory()};
    const BrokerTestDiskOutputLifecycle lifecycle{
        .destination_root = work.workspace,
        .output_directory = *scratch,
        .source_media = work.media,
        .nested_parent = work.analysis_directory,
        .second_root = work.destination,
        .second_output_directory = *output,
    };
    // The two folders were made one after the other, so both sides are checked together once more
    // before TestDisk starts writing.
    if (auto valid = lifecycle.validate_parent(host); !valid) return give_back(std::move(valid.error()));

    // The two folders serve different ends: the run's own job directory lies in the scratch
    // directory, while recovered files go to the output folder.
    testdisk::TestDiskJob job;
    job.source = disk;
    job.job_directory = paths::join(scratch->canonical_path, std::string(undelete_run_name));
    job.source_volume_roots = work.source_volume_roots;
    job.recovery_destination = output->canonical_path;
    job.plan = testdisk::TestDiskPlan{
        testdisk::TestDiskPlan::UndeleteAll{testdisk::TestDiskUndeleteRequest{work.filesystem, *partition_number}}};
    job.source_is_device = true;
    auto run = run_testdisk_job(context, *sidecar, std::move(job), BrokerJobPhase::Recovering, source, guard, lifecycle);
    if (!run) return give_back(std::move(run.error()));

    // A run that ended as cancelled or failed, but without an error, continues here as well, so
    // the requester still receives what was copied. Access is restored before the ownership walks,
    // so the source does not stay offline for them.
    if (auto restored = restore_device_access(host, source, guard); !restored) {
        return give_back(std::move(restored.error()));
    }
    // The parents are checked before each walk, because the first takes time in which the second
    // could be moved. If the output walk fails, give_back skips it as already walked and still
    // hands over the scratch directory.
    for (std::optional<Made>* handed : {&output_made, &scratch_made}) {
        if (auto valid = lifecycle.validate_parent(host); !valid) return give_back(std::move(valid.error()));
        if (auto done = hand_over(*handed); !done) return give_back(std::move(done.error()));
    }
    // Both folders have been walked and access restored, so give_back would have nothing left to
    // do for them and a plain return is enough.
    if (auto valid = lifecycle.validate_parent(host); !valid) return std::unexpected(std::move(valid.error()));

    auto result = sanitize_testdisk_result(std::move(*run), source, host);
    // The text is the same for each status; the job state beside it tells a completed run from a
    // cancelled or failed one.
    if (auto published = finalizing_status(context, job_state(result.status), std::nullopt, undelete_finished_text);
        !published) {
        return std::unexpected(std::move(published.error()));
    }
    return artifacts::BrokerOperationResult{artifacts::BrokerTestDiskUndeleteResult{std::move(result), destination_text}};
}

// ---------------------------------------------------------------------------------------------
// The preparation

namespace {

OperationOutcome prepare_and_run(BrokerContext& context, const volumes::tools::Host& host,
                                 const protocol::BrokerOperation::TestDiskUndelete& request) {
    if (!request.destination_identity) return refuse(BrokerErrorCode::InvalidRequest, destination_identity_missing_text);
    auto source = resolve_and_validate_source(host, request.job);
    if (!source) return std::unexpected(std::move(source.error()));
    if (auto eligible = check_source_for_undelete(*source); !eligible) return std::unexpected(std::move(eligible.error()));
    auto media = source_output_media(*source);
    if (!media) return std::unexpected(std::move(media.error()));
    if (!request.job.workspace_identity) {
        return refuse(BrokerErrorCode::InvalidRequest, workspace_identity_missing_text);
    }
    const uid_t requester = context.requester().uid;
    auto workspace = capture_verified_output_root(host, request.job.workspace_root, *request.job.workspace_identity,
                                                  *source, requester);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (auto gave = give_back_left_offline(host, *workspace, request.job, *source); !gave) {
        return std::unexpected(std::move(gave.error()));
    }
    auto destination = capture_verified_output_root(host, request.destination_root, *request.destination_identity,
                                                    *source, requester);
    if (!destination) return std::unexpected(std::move(destination.error()));

    auto analysis_directory =
        destinations::capture_output_directory_identity(paths::join(workspace->canonical_path, request.analysis_id));
    if (!analysis_directory) return unsafe(analysis_directory.error().text());
    if (auto valid = validate_broker_output(host, *workspace, *analysis_directory, *media); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The record's source is judged against the disk resolved above, never by opening what the
    // record names: the requester can write the record.
    auto analysis = filesystem::load_analysis_record_unvalidated(workspace->canonical_path, request.analysis_id);
    if (!analysis) return refuse(BrokerErrorCode::SourceChanged, analysis.error().text());
    // Repeats the check made before the load. A directory exchanged while the record was being
    // read could have supplied a different record, and checking on both sides of the read catches
    // one that is still in place.
    if (auto valid = validate_broker_output(host, *workspace, *analysis_directory, *media); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // Exact: the digest the user's selection was made from, not one that only reads the same.
    if (analysis->fingerprint().sample_sha256 != request.expected_source_sample_sha256) {
        return refuse(BrokerErrorCode::SourceChanged, analysis_changed_text);
    }
    // The digest comparison shows only that this is the record the user chose. This step ties it
    // to the disk resolved above, and both have to hold.
    auto fingerprint = check_recorded_source(host, analysis->fingerprint(), *source);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    const testdisk::TestDiskPartitionCandidate* chosen = nullptr;
    for (const auto& candidate : analysis->candidates()) {
        // The first candidate with the requested id is taken, so a record that repeats an id still
        // gives one definite choice.
        if (candidate.id == request.candidate_id) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) return refuse(BrokerErrorCode::InvalidRequest, candidate_missing_text);
    const auto form = filesystem::undelete_filesystem(chosen->filesystem);
    if (!form) return refuse(BrokerErrorCode::InvalidRequest, no_undelete_form_text);
    // A filesystem without an undelete form was refused just above; one that has a form other than
    // NTFS gets its own text, as it is not offered by this automatic path.
    if (*form != testdisk::TestDiskUndeleteFilesystem::Ntfs) {
        return refuse(BrokerErrorCode::InvalidRequest, filesystem::kInteractiveUndeleteOnly);
    }
    auto engine = find_packaged_testdisk();
    if (!engine) {
        return refuse(BrokerErrorCode::EngineUnavailable,
                      packaged_engines::refusal_text(engine.error(), testdisk_unavailable_text));
    }
    // Copied while the analysis is still in place: chosen points into its candidates, and the
    // analysis is moved into the work below.
    testdisk::TestDiskPartitionCandidate candidate = *chosen;

    // Initializers run in the order written, which must follow the order of the members. Both
    // paths are therefore built before the destination and analysis directory they read are moved
    // from. With destination /d, analysis directory /w/a1 and job j7 they become /d/Oskavel
    // Recovery j7 and /w/a1/j7.
    UndeleteWork work{
        .engine = std::move(*engine),
        .output_path = paths::join(destination->canonical_path,
                                   std::string(filesystem::kUndeleteOutputPrefix) + request.job.job_id),
        .scratch_path = paths::join(analysis_directory->canonical_path, request.job.job_id),
        .destination = std::move(*destination),
        .workspace = std::move(*workspace),
        .analysis_directory = std::move(*analysis_directory),
        .media = std::move(*media),
        .analysis = std::move(*analysis),
        .candidate = std::move(candidate),
        .filesystem = *form,
        .fingerprint = std::move(*fingerprint),
        .source_volume_roots = {},
        .job_id = request.job.job_id,
    };
    // Comes after all the checks above, so a refused request leaves the source's volumes as they
    // were. The workspace is read from work because the local one has been moved.
    auto offline = take_source_offline(host, work.workspace, *source);
    if (!offline) return std::unexpected(std::move(offline.error()));
    volumes::DeviceAccessGuard& guard = offline->guard;
    // Filled in only now because the roots depend on what the guard quiesced, which is not known
    // until the source is offline.
    work.source_volume_roots =
        filesystem::testdisk_roots_after_quiesce(guard.quiesced(), filesystem::source_mount_points(*source));
    auto outcome = run_testdisk_undelete(context, *source, guard, work);
    // Each outcome of the body passes through here, early refusals included, so its returns need
    // not all restore the source themselves.
    return finish_with_restoration(std::move(outcome), host, *source, guard);
}

}  // namespace

OperationOutcome execute_testdisk_undelete(BrokerContext& context,
                                           const protocol::BrokerOperation::TestDiskUndelete& request) {
    if (!context.inventory()) return refuse(BrokerErrorCode::Internal, "The broker has no device inventory");
    return prepare_and_run(context, *context.inventory(), request);
}

}  // namespace oskavel_desktop::broker
