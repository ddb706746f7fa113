/*
 * Runs partition analysis and undelete of a live disk through a broker started with administrator
 * approval. Each set-up checks the request, registers a cancel flag and hands a work object to a
 * thread, then returns the job id without waiting. The worker runs the broker, checks that the
 * answer belongs to the requested operation, records the outcome and sends one completion event on
 * which the page can act. The catalog, the analysis cache and the cancel flags are shared with the
 * rest of the application, so a flag is released before its event goes out.
 */
#include "features/filesystem/broker_route.hpp"

#include <memory>

#include "admin_prompt/pkexec.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "client/client.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/filesystem/workspace.hpp"
#include "domain/jobs.hpp"
#include "domain/source_identity.hpp"
#include "features/filesystem/broker_progress.hpp"
#include "features/filesystem/requests.hpp"

namespace oskavel_desktop::filesystem {

namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace artifacts = artifacts;
namespace client = client;
namespace protocol = protocol;
using oskavel_core::engines::testdisk::TestDiskRunStatus;

namespace {

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// Used both for the job sent to the broker and for the subject its answer is compared with, so the
// two cannot disagree about the kind.
PrivilegedSourceKind kind_of(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? PrivilegedSourceKind::PhysicalDevice : PrivilegedSourceKind::LogicalVolume;
}

// Both operations describe their source through this one function. The workspace path becomes
// UTF-8 text for the broker, so bytes that are not valid UTF-8 do not survive unchanged.
protocol::PrivilegedJob privileged_job(std::string job_id, const sources::ResolvedLiveSource& source,
                                       protocol::PrivilegedSourceIdentity identity, const std::string& workspace,
                                       bool acknowledged) {
    return protocol::PrivilegedJob{.job_id = std::move(job_id),
                                   .source_kind = kind_of(source),
                                   .source_id = source.id(),
                                   .source_identity = std::move(identity),
                                   .workspace_root = text::utf8_lossy(workspace),
                                   .workspace_identity = std::nullopt,
                                   .system_volume_acknowledged = acknowledged};
}

// One broker run on the worker's thread: the session in the workspace, the wait for approval said
// first, approval and the run with its status relayed as "filesystem-progress" for `job_id`, then
// the control directory goes while it is provably the one created.
BrokerEnded run_broker(const volumes::tools::Host& host, const pkexec::BrokerLauncher* launcher,
                       const host::AppHandle& app, const std::string& job_id, protocol::BrokerOperation& operation,
                       const std::atomic<bool>& cancel) {
    // Without a session there is nothing to clean up and no prompt is shown, so the error goes
    // straight back and the worker reports it like any other broker error.
    auto session = client::BrokerClientSession::create(host, operation);
    if (!session) return std::unexpected(std::move(session.error()));
    // Used when the caller passed no launcher. It is declared outside the try so that it outlives
    // the run that borrows it by reference.
    const pkexec::BrokerLauncher system_prompt;
    // A placeholder that lets the result outlive the try block. It is not returned: either
    // run_authorized replaces it or the exception is passed on.
    BrokerEnded ended = errors::refuse(errors::Code::Io, "");
    try {
        const FilesystemRelay relay{app, job_id};
        relay.awaiting_approval(std::holds_alternative<protocol::BrokerOperation::TestDiskUndelete>(operation.value)
                                    ? kUndeleteApprovalWait
                                    : kAnalysisApprovalWait);
        ended = client::run_authorized(*session, cancel, [&](const auto& status) { relay.send(status); },
                                       launcher != nullptr ? *launcher : system_prompt);
    } catch (...) {
        // Repeats the clean-up of the normal path, since an exception would skip it, and then
        // rethrows so that the worker can put the exception's text into the job's error.
        if (session->validate_full()) session->cleanup_path_bound();
        throw;
    }
    if (session->validate_full()) session->cleanup_path_bound();
    return ended;
}

// The broker's operation result, or the error of a run that gave none.
std::expected<const artifacts::BrokerOperationResult*, errors::FrontendError> operation_result(
    const BrokerEnded& ended) {
    // Two kinds of failure become one error type here: a run that ended without an answer, and an
    // answer in which the broker itself reports an error. On success the pointer leads into
    // `ended`, which must stay alive while the result is read.
    if (!ended) return std::unexpected(ended.error().record());
    if (const auto* failure = std::get_if<artifacts::BrokerTerminal::Failure>(&ended->terminal.value))
        return std::unexpected(client::frontend_error(failure->error));
    return &std::get<artifacts::BrokerTerminal::Success>(ended->terminal.value).result;
}

// Checks the form only: 64 characters from 0-9 and a-f. A digest with an uppercase A is refused,
// and nothing is hashed here.
bool is_lowercase_sha256(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Best effort: if the catalog cannot be locked or refuses the change, the worker carries on to its
// event. The lock ends with this function, so it is not held while an event is sent.
void set_job_status(const state::AppState& state, const std::string& job_id, catalog::JobStatus status,
                    const std::optional<std::string>& message) {
    auto catalog = state.catalog->lock();
    if (!catalog) return;
    (void)(*catalog)->set_status(job_id, status, message);
}

// ---------------------------------------------------------------------------------------------
// The analysis worker

struct BrokerAnalysisWork {
    host::AppHandle app;
    volumes::tools::Host host;
    state::AppState state;
    std::string job_id;
    // Fixed by the set-up before the prompt appears; the broker's fingerprint has to match it
    // before the analysis is accepted.
    BrokerAnalysisSubject subject;
    std::string display_name;
    protocol::BrokerOperation operation;
    // Owned by the work object, so the flag the broker run watches stays registered for as long as
    // the worker needs it.
    jobs::CancelRegistration cancel;
    std::optional<std::string> limitation_override;
    // Shared, because the thread may still use the launcher after the set-up has returned. Null
    // means the system's own prompt.
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher;
};

// Each end releases the flag before its event: a request the page makes on hearing of the end must
// not find the job still running.
void end_analysis_with_error(BrokerAnalysisWork& work, const errors::FrontendError& error) {
    // The failed status is written while the flag is still held, so whoever finds the flag gone
    // can already read the failure in the catalog.
    set_job_status(work.state, work.job_id, catalog::JobStatus::Failed, error.message);
    work.cancel.release();
    (void)work.app.emit("filesystem-complete", FilesystemCompleteEvent{work.job_id, std::nullopt, error}.to_json());
}

void analyse_through_broker(BrokerAnalysisWork& work, bool& completion_sent) {
    const BrokerEnded ended = run_broker(work.host, work.broker_launcher.get(), work.app, work.job_id, work.operation,
                                         *work.cancel.flag());
    auto outcome = read_broker_analysis(ended, work.subject);
    if (!outcome) {
        // Set before the event is sent, not after: if sending throws, run_analysis_worker sees the
        // end as already reported and does not send a second one.
        completion_sent = true;
        end_analysis_with_error(work, outcome.error());
        return;
    }
    // An answer that was read correctly can still tell of a cancelled or failed TestDisk run. All
    // three cases send the same event with a report and no error; they differ in the catalog
    // status, and only a completed run puts its partitions into the cache.
    switch (outcome->run.status) {
        case TestDiskRunStatus::Completed:
            // The cache first and on its own: no two of the shared locks are ever held at once.
            if (auto cache = work.state.filesystem_analyses->lock())
                insert_analysis_cache(**cache, work.job_id, std::move(outcome->analysis));
            // Ready comes after the cache insert, so a page that sees the status and asks for the
            // partitions does not arrive ahead of them. Only `analysis` was moved away; `run` is
            // still whole for the report below.
            set_job_status(work.state, work.job_id, catalog::JobStatus::Ready, std::nullopt);
            break;
        case TestDiskRunStatus::Cancelled:
            set_job_status(work.state, work.job_id, catalog::JobStatus::Cancelled, std::nullopt);
            break;
        case TestDiskRunStatus::Failed:
            set_job_status(work.state, work.job_id, catalog::JobStatus::Failed, std::string(kAnalysisFailed));
            break;
    }
    completion_sent = true;
    work.cancel.release();
    (void)work.app.emit(
        "filesystem-complete",
        FilesystemCompleteEvent{work.job_id, filesystem_report(work.display_name, outcome->run, work.limitation_override),
                                std::nullopt}
            .to_json());
}

// An exception escaping a detached thread would end the application: the job fails instead, with
// its one event, and its flag goes either way.
void run_analysis_worker(BrokerAnalysisWork& work) noexcept {
    // Three separate try blocks, so that a failure in one does not skip the next: the job, its
    // error event if none was sent, and the flag. An exception with the text "disk gone" ends up
    // in the message after a colon; one of an unknown type leaves the message as it is.
    bool completion_sent = false;
    std::string message(kAnalysisStoppedUnexpectedly);
    try {
        analyse_through_broker(work, completion_sent);
    } catch (const std::exception& error) {
        message += std::string(": ") + error.what();
    } catch (...) {
    }
    try {
        if (!completion_sent) end_analysis_with_error(work, errors::FrontendError(errors::Code::Io, message));
    } catch (...) {
    }
    try {
        // On most paths the flag is already released by now, so release has to tolerate being
        // called again.
        work.cancel.release();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// The undelete worker

struct BrokerUndeleteWork {
    host::AppHandle app;
    volumes::tools::Host host;
    state::AppState state;
    std::string job_id;
    // The earlier analysis this undelete builds on, with an id of its own. `job_id` above names
    // the undelete run, and the completion event carries both.
    catalog::JobSummary analysis_job;
    StoredFilesystemAnalysis analysis;
    std::string workspace;
    std::string destination;  // canonical
    protocol::BrokerOperation operation;
    jobs::CancelRegistration cancel;
    // Carries the optional launcher, the thread starter and a hook that runs on the worker just
    // before the broker does.
    UndeleteSeam seam;
};

void undelete_through_broker(BrokerUndeleteWork& work, bool& completion_sent) {
    const BrokerEnded ended = run_broker(work.host, work.seam.broker_launcher.get(), work.app, work.job_id,
                                         work.operation, *work.cancel.flag());
    const auto outcome = read_broker_undelete(ended);
    // Starts as success and stays so when the broker gave no result, since there is nothing to
    // record then. The completion looks at `outcome` first, so that success is not mistaken for a
    // finished undelete.
    errors::Result<void> recorded;
    // An outcome means only that the broker answered with an undelete result. The analysis is
    // therefore recorded for cancelled and failed TestDisk runs too.
    if (outcome) recorded = persist_device_analysis_workspace(work.state, work.analysis_job, work.workspace, work.analysis);
    auto event = broker_undelete_completion(work.job_id, work.analysis_job.id, work.destination, outcome, recorded);
    // Done before the flag is released and the event is sent, so a request the page makes in reply
    // comes after this step.
    if (outcome) record_restored_files(work.state, work.destination, event);
    completion_sent = true;
    work.cancel.release();
    (void)work.app.emit("filesystem-recovery-complete", event.to_json());
}

void run_undelete_worker(BrokerUndeleteWork& work) noexcept {
    // The same three stages as run_analysis_worker, but there is no catalog status to set: the
    // event alone tells how the undelete ended.
    bool completion_sent = false;
    std::string message = "The filesystem undelete stopped unexpectedly";
    try {
        // Inside the try, so an exception from the hook becomes the job's error event like one
        // from the broker run.
        if (work.seam.before_worker) work.seam.before_worker();
        undelete_through_broker(work, completion_sent);
    } catch (const std::exception& error) {
        message += std::string(": ") + error.what();
    } catch (...) {
    }
    try {
        if (!completion_sent) {
            // Shaped like a broker error so that broker_undelete_completion builds this event too.
            // The empty `recorded` passed with it is not looked at, because a missing outcome
            // returns first.
            const std::expected<artifacts::BrokerTestDiskUndeleteResult, errors::FrontendError> failed =
                std::unexpected(errors::FrontendError(errors::Code::Io, message));
            work.cancel.release();
            (void)work.app.emit("filesystem-recovery-complete",
                                broker_undelete_completion(work.job_id, work.analysis_job.id, work.destination, failed, {})
                                    .to_json());
        }
    } catch (...) {
    }
    try {
        work.cancel.release();
    } catch (...) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading what the broker answered

std::expected<BrokerAnalysis, errors::FrontendError> read_broker_analysis(const BrokerEnded& ended,
                                                                          const BrokerAnalysisSubject& subject) {
    auto result = operation_result(ended);
    if (!result) return std::unexpected(std::move(result.error()));
    // The result is a variant over the broker's operations. An undelete result in answer to an
    // analysis is refused here instead of being misread.
    const auto* analysis = std::get_if<artifacts::BrokerTestDiskAnalysisResult>(&(*result)->value);
    if (analysis == nullptr)
        return std::unexpected(errors::FrontendError(errors::Code::Io, std::string(kWrongBrokerAnalysisResult)));
    const artifacts::BrokerSourceFingerprint& seen = analysis->fingerprint;
    // The identity seen by the broker must equal the one taken before the prompt: if the disk at
    // this address was swapped while the user was typing a password, its media identity differs
    // and the partitions are refused. A zero size is refused as well, since the candidates are
    // checked against it next.
    if (seen.source_kind != subject.source_kind || seen.source_id != subject.source_id ||
        seen.backing_device_id != subject.backing_device_id || seen.media_identity != subject.media_identity ||
        seen.size == 0 || !is_lowercase_sha256(seen.sample_sha256)) {
        return std::unexpected(errors::FrontendError(errors::Code::Io, std::string(kInvalidBrokerDiskIdentity)));
    }
    if (!paths::is_absolute(seen.canonical_path))
        return std::unexpected(errors::FrontendError(errors::Code::Io, std::string(kInvalidBrokerDevicePath)));
    // The bounds come from the size the broker measured, which the checks above have already found
    // to be non-zero.
    if (auto valid = validate_partition_candidates(analysis->result.candidates, seen.size); !valid)
        return std::unexpected(valid.error().record());
    // The record the broker wrote holds the same; the application only keeps it in its cache.
    AnalysisSourceFingerprint fingerprint;
    // Path, size and sample come from the broker. The kind and the ids are taken from the subject,
    // which makes no difference after the comparison above. The modification time is fixed at zero
    // for a device.
    fingerprint.canonical_path = seen.canonical_path;
    fingerprint.size = seen.size;
    fingerprint.modified_unix_nanos = 0;
    fingerprint.sample_sha256 = seen.sample_sha256;
    fingerprint.source_kind = subject.source_kind;
    fingerprint.volume_id = subject.source_id;
    fingerprint.backing_device_id = subject.backing_device_id;
    fingerprint.media_identity = subject.media_identity;
    return BrokerAnalysis{analysis->result,
                          StoredFilesystemAnalysis::unvalidated(std::move(fingerprint), analysis->result.candidates)};
}

std::expected<artifacts::BrokerTestDiskUndeleteResult, errors::FrontendError> read_broker_undelete(
    const BrokerEnded& ended) {
    auto result = operation_result(ended);
    if (!result) return std::unexpected(std::move(result.error()));
    const auto* undelete = std::get_if<artifacts::BrokerTestDiskUndeleteResult>(&(*result)->value);
    if (undelete == nullptr)
        return std::unexpected(errors::FrontendError(errors::Code::Io, std::string(kWrongBrokerUndeleteResult)));
    // Returns a copy, because the pointer leads into `ended` and the result has to be usable
    // without it.
    return *undelete;
}

// Builds the one event for each way an undelete can end. Without an outcome it carries the error
// and the destination that was asked for; with one it carries the broker's destination and the
// warnings, plus an error if recording or TestDisk failed.
FilesystemRecoveryCompleteEvent broker_undelete_completion(
    std::string job_id, std::string analysis_job_id, const std::string& destination,
    const std::expected<artifacts::BrokerTestDiskUndeleteResult, errors::FrontendError>& outcome,
    const errors::Result<void>& recorded) {
    FilesystemRecoveryCompleteEvent event;
    event.job_id = std::move(job_id);
    event.analysis_job_id = std::move(analysis_job_id);
    if (!outcome) {
        event.destination = text::utf8_lossy(destination);
        event.error = outcome.error();
        return event;
    }
    const TestDiskRunStatus status = outcome->result.status;
    event.destination = outcome->destination;
    // A failed recording outranks a cancellation: if the user cancelled but the workspace could
    // not be recorded, the event says cancelled = false and carries the recording error, so the
    // page does not show a plain cancel.
    event.cancelled = recorded && status == TestDiskRunStatus::Cancelled;
    event.warnings = undelete_warnings(outcome->result);
    if (!recorded)
        event.error = recorded.error().record();
    else if (status == TestDiskRunStatus::Failed)
        event.error = errors::FrontendError(errors::Code::Io, std::string(kUndeleteFailed));
    return event;
}

// ---------------------------------------------------------------------------------------------
// The set-ups

namespace {

// History names the analysis by the disk's node, canonical as the broker's record will hold it
// where this process can resolve it.
std::string history_name(const volumes::tools::Host& host, const sources::ResolvedLiveSource& source) {
    // The resolved node comes first. Failing that, the raw path is used, translated by the host's
    // node lookup where there is one and taken as it stands otherwise.
    if (auto node = whole_disk_node(host, source)) return text::utf8_lossy(*node);
    const std::string& raw = whole_disk_raw_path(source);
    return text::utf8_lossy(host.nodes ? host.nodes->node_path(raw) : raw);
}

}  // namespace

errors::Result<std::string> start_privileged_filesystem_analysis(const host::AppHandle& app,
                                                                 const volumes::tools::Host& host,
                                                                 const state::AppState& state,
                                                                 const StartFilesystemAnalysisRequest& request,
                                                                 const LiveAnalysisSource& live,
                                                                 const AnalysisSeams& seams) {
    const sources::ResolvedLiveSource& source = live.source;
    // Everything up to the identity is checked before a job exists, so a refusal here leaves no
    // entry in the history and no flag to release.
    if (!supported_for_analysis(source))
        return refuse(Code::Io, "Read-only filesystem analysis is unavailable for " + source.label() +
                      ". Refresh the device list for details");
    if (needs_system_acknowledgement(source) && !request.acknowledge_system_volume_risk)
        return refuse(Code::Io, "Confirm the system-volume warning before scanning this live disk");
    if (!request.workspace_path) {
        return refuse(Code::Io, "Choose a workspace on another physical disk before filesystem analysis");
    }
    // The returned path, not the one in the request, is used from here on, both for the catalog
    // and for the broker's job.
    auto workspace = validated_external_workspace(host, *request.workspace_path, source);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    // The broker runs its own packaged copy; a build without one here would have none there either.
    if (!find_testdisk(app)) {
        return refuse(Code::EngineUnavailable, "The packaged TestDisk filesystem engine is unavailable");
    }
    auto identity = source_identity::source_identity_for(source);
    if (!identity) return std::unexpected(std::move(identity.error()));

    const std::string job_id = jobs::make_job_id("filesystem", jobs::next_job_sequence(state));
    if (auto created = jobs::create_catalog_job(state, job_id, history_name(host, source), "filesystem-device"); !created)
        return std::unexpected(std::move(created.error()));
    // From here on a refusal fails the job at once: history must never show a running analysis
    // that no worker serves.
    auto fail = [&](errors::Failure failure) {
        jobs::mark_catalog_failed(*state.catalog, job_id, failure.text());
        return std::unexpected(std::move(failure));
    };
    // The media identity and capacity are stored with the job below, so both must be known. The
    // job already exists, which is why these refusals go through `fail`.
    const std::optional<std::string>& media_identity = source.media_identity();
    if (!media_identity) return fail({Code::SourceUnavailable, "The source media identity is unavailable"});
    const std::optional<std::uint64_t> capacity = source.media_capacity_bytes();
    if (!capacity) {
        return fail(
            {Code::SourceUnavailable, "The source media capacity is unavailable, so analysis cannot start safely"});
    }
    {
        // The braces end the lock before the flag is registered and the thread starts. Inside them
        // the failed status is written through the held lock, because `fail` hands over the mutex
        // itself, which this thread already holds.
        auto catalog = state.catalog->lock();
        if (!catalog) return refuse(Code::Io, state::catalog_unavailable);
        // The paths are saved only if the identity was. Either error lands in one text, which goes
        // into the catalog first and is then moved into the reply.
        std::optional<std::string> refused;
        if (auto set = (*catalog)->set_source_media_identity(job_id, *media_identity, *capacity); !set)
            refused = set.error().to_string();
        else if (auto saved = (*catalog)->set_output_paths(job_id, text::utf8_lossy(*workspace), std::nullopt); !saved)
            refused = saved.error().to_string();
        if (refused) {
            (void)(*catalog)->set_status(job_id, catalog::JobStatus::Failed, *refused);
            return std::unexpected(errors::Failure::catalog(std::move(*refused)));
        }
    }

    // Registered before the thread starts, so a cancel that arrives before the worker's first step
    // already finds a flag to set.
    auto cancel = jobs::register_cancel_flag(state, job_id);
    if (!cancel) return fail({Code::Io, std::string(jobs::refusal_text(cancel.error(), kRecoveryStateUnavailable))});
    // Shared between the thread's closure and this function: the registration has been moved into
    // the work, so if the thread does not start, the flag can only be released through it.
    auto work = std::make_shared<BrokerAnalysisWork>(BrokerAnalysisWork{
        .app = app,
        .host = host,
        .state = state,
        .job_id = job_id,
        .subject = BrokerAnalysisSubject{.source_kind = kind_of(source),
                                         .source_id = source.id(),
                                         .backing_device_id = identity->backing_device_id,
                                         .media_identity = identity->media_identity},
        .display_name = live.display_name,
        .operation = protocol::BrokerOperation{protocol::BrokerOperation::TestDiskAnalyze{
            .job = privileged_job(job_id, source, *identity, *workspace, request.acknowledge_system_volume_risk),
            .thorough = request.thorough}},
        .cancel = std::move(*cancel),
        .limitation_override = undelete_limitation_override(source),
        .broker_launcher = seams.broker_launcher,
    });
    // A returned text means that the thread did not start. The flag is then given up here, since
    // no worker will do it, and the job is marked failed.
    if (auto refused = start_worker_thread(seams.start_thread, [work] { run_analysis_worker(*work); })) {
        work->cancel.release();
        return fail({Code::Io, "The filesystem analysis worker could not start: " + *refused});
    }
    // The worker may already be running, or even be done, when the caller gets this id; its events
    // carry the same id.
    return job_id;
}

errors::Result<std::string> start_privileged_filesystem_undelete(
    const host::AppHandle& app, const volumes::tools::Host& host, const state::AppState& state,
    const StartFilesystemUndeleteRequest& request, const catalog::JobSummary& job,
    const StoredFilesystemAnalysis& analysis, const sources::ResolvedLiveSource& source, const std::string& workspace,
    const UndeleteSeam& seam) {
    // The partitions come from an earlier job, so that job must have completed before its
    // candidates can be used.
    if (auto completed = validate_completed_analysis_job(job); !completed) {
        return std::unexpected(std::move(completed.error()));
    }
    if (needs_system_acknowledgement(source) && !request.acknowledge_system_volume_risk)
        return refuse(Code::Io, kLiveSystemVolumeUnconfirmed);
    if (!find_testdisk(app)) {
        return refuse(Code::EngineUnavailable, "The packaged TestDisk filesystem engine is unavailable");
    }
    auto destination = validated_recovery_destination(request.destination_path);
    if (!destination) return std::unexpected(std::move(destination.error()));
    // Compares the canonical destination with the source disk, because files restored onto that
    // disk could overwrite the deleted data still to be recovered. If the question cannot be
    // answered, the undelete is refused too.
    auto on_source = path_is_on_source_device(host, *destination, source);
    if (!on_source) return std::unexpected(std::move(on_source.error()));
    if (*on_source) return refuse(Code::Io, kDestinationOnSourceDisk);

    // Unlike the analysis, no catalog job is created for this id, so the refusals below simply
    // return and have no history entry to mark as failed.
    const std::string job_id = jobs::make_job_id("filesystem-recovery", jobs::next_job_sequence(state));
    auto identity = source_identity::source_identity_for(source);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // The sample digest of the earlier analysis travels with the request as the expected one,
    // which ties the undelete to the disk content the candidates were found on. The destination is
    // copied as text here, before the path itself is moved into the work below.
    protocol::BrokerOperation operation{protocol::BrokerOperation::TestDiskUndelete{
        .job = privileged_job(job_id, source, std::move(*identity), workspace, request.acknowledge_system_volume_risk),
        .analysis_id = request.analysis_job_id,
        .candidate_id = request.candidate_id,
        .expected_source_sample_sha256 = analysis.fingerprint().sample_sha256,
        .destination_root = text::utf8_lossy(*destination),
        .destination_identity = std::nullopt}};
    // Registered under a key derived from the id, not under the id itself as for an analysis; a
    // cancel request has to build the same key to reach this flag.
    auto cancel = jobs::register_cancel_flag(state, jobs::filesystem_recovery_cancel_key(job_id));
    if (!cancel) return refuse(Code::Io, jobs::refusal_text(cancel.error(), kRecoveryStateUnavailable));

    auto work = std::make_shared<BrokerUndeleteWork>(BrokerUndeleteWork{
        .app = app,
        .host = host,
        .state = state,
        .job_id = job_id,
        .analysis_job = job,
        .analysis = analysis,
        .workspace = workspace,
        .destination = std::move(*destination),
        .operation = std::move(operation),
        .cancel = std::move(*cancel),
        .seam = seam,
    });
    // If the thread does not start, releasing the flag is the only undoing needed: the broker has
    // not run and nothing has been recorded.
    if (auto refused = start_worker_thread(seam.start_thread, [work] { run_undelete_worker(*work); })) {
        work->cancel.release();
        return refuse(Code::Io, "The filesystem undelete worker could not start: " + *refused);
    }
    return job_id;
}

}  // namespace oskavel_desktop::filesystem
