// Analysis and undelete of live sources this process cannot read, up to and around the privileged
// broker: what the application believes of the broker's answer, and, over a recorded inventory
// whose volumes cannot be read, what is refused before any administrator prompt, what the request
// carries, and how each worker ends. The approval program stands in for the prompt: it records the
// request, then dismisses the prompt or puts a result of the test's making in the broker's place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "admin_prompt/pkexec.hpp"
#include "base/json.hpp"
#include "domain/catalog/catalog.hpp"
#include "features/filesystem/broker_progress.hpp"
#include "features/filesystem/broker_route.hpp"
#include "features/filesystem/requests.hpp"
#include "features/filesystem/undelete.hpp"
#include "fixtures.hpp"
#include "page/commands/filesystem_jobs.hpp"
#include "recorded_live.hpp"
#include "records/protocol/errors.hpp"
#include "records/protocol/records.hpp"
#include "support/engine_fixtures.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
namespace json = oskavel_core::base::json;
namespace artifacts = oskavel_desktop::artifacts;
namespace protocol = oskavel_desktop::protocol;
namespace testdisk = oskavel_core::engines::testdisk;
namespace catalog = oskavel_desktop::catalog;
using oskavel_desktop::errors::Code;
using oskavel_desktop::errors::FrontendError;
using filesystem_tests::json_text;

// Digests are 64 lower-case hexadecimal characters. Two different letters are used so that a
// mix-up of the media identity and the sample digest would show.
const std::string kMedia(64, 'c');
const std::string kSample(64, 'a');

// What the request named. An answer is compared with these four values, and they are also the ones
// expected in the stored fingerprint.
const fs::BrokerAnalysisSubject kSubject{.source_kind = fs::PrivilegedSourceKind::LogicalVolume,
                                         .source_id = "macos:volume:00112233445566778899aabbccddeeff",
                                         .backing_device_id = "macos:disk4s1",
                                         .media_identity = kMedia};

// One run shape shared by the analysis and undelete answers. Only a cancelled run lacks an exit
// code; a failed one still carries 0, so the outcome has to be read from the status.
testdisk::TestDiskRunResult run_result(testdisk::TestDiskRunStatus status, testdisk::TestDiskPlan plan) {
    testdisk::TestDiskRunResult run;
    run.status = status;
    run.exit_code = status == testdisk::TestDiskRunStatus::Cancelled ? std::nullopt : std::optional<std::int32_t>(0);
    run.plan = std::move(plan);
    run.job_directory = "/workspace/filesystem-1/analysis";
    run.detected_partition_table = testdisk::TestDiskDetectedPartitionTable::Gpt;
    run.sector_size = 512;
    // The second candidate ends at (8192 + 4096) * 512 = 6,291,456 bytes, well inside the 64 MiB
    // source used below. Shrinking the source to 8192 * 512 bytes cuts it off while the first
    // still fits.
    run.candidates = {filesystem_tests::candidate(2048, 2048, 1), filesystem_tests::candidate(8192, 4096, 2)};
    run.diagnostics = {"Disk [physical device] - 64 MB"};
    return run;
}

// Copies the identifiers from kSubject, so the answer is believed as it stands and a test has to
// spoil something to have it refused.
artifacts::BrokerTestDiskAnalysisResult analysis_result(testdisk::TestDiskRunStatus status) {
    return {run_result(status, testdisk::TestDiskPlan{testdisk::TestDiskPlan::Search{}}),
            artifacts::BrokerSourceFingerprint{.canonical_path = "/dev/disk4",
                                               .size = 64 << 20,
                                               .sample_sha256 = kSample,
                                               .source_kind = kSubject.source_kind,
                                               .source_id = kSubject.source_id,
                                               .backing_device_id = kSubject.backing_device_id,
                                               .media_identity = kSubject.media_identity}};
}

// The destination is a folder the broker made below the chosen one, so a test can tell which of
// the two a completion reports.
artifacts::BrokerTestDiskUndeleteResult undelete_result(testdisk::TestDiskRunStatus status) {
    return {run_result(status, testdisk::TestDiskPlan{testdisk::TestDiskPlan::UndeleteAll{
                                   {testdisk::TestDiskUndeleteFilesystem::Ntfs, 2}}}),
            "/Volumes/Installer/restored/Oskavel Recovery filesystem-recovery-2"};
}

// The request id is not known when a test writes its answer. The placeholder is replaced by the
// approval script in answer_with; the table tests that never run a broker leave it in place.
artifacts::BrokerResultEnvelope success(artifacts::BrokerOperationResult result) {
    return {protocol::BROKER_PROTOCOL_VERSION, "@REQUEST@",
            artifacts::BrokerTerminal{artifacts::BrokerTerminal::Success{std::move(result)}}};
}

artifacts::BrokerResultEnvelope failure(protocol::BrokerErrorDto error) {
    return {protocol::BROKER_PROTOCOL_VERSION, "@REQUEST@",
            artifacts::BrokerTerminal{artifacts::BrokerTerminal::Failure{std::move(error)}}};
}

// The result as the application reads it: written as the broker writes it, then read back.
fs::BrokerEnded as_read(const artifacts::BrokerResultEnvelope& envelope) {
    // Going through the JSON form means the tables judge what survives writing and reading, not an
    // object the application could never receive.
    auto read = artifacts::read_result(artifacts::to_json(envelope));
    EXPECT_TRUE(read) << read.error().to_string();
    // An unreadable envelope is reported above and then turned into a refusal, so the rest of the
    // table can still be built.
    return read ? fs::BrokerEnded(std::move(*read)) : oskavel_desktop::errors::refuse(Code::Io, read.error().to_string());
}

// Starts from an answer that would be believed and applies one change, so a refusal can be traced
// to that change.
artifacts::BrokerResultEnvelope forged_analysis(const std::function<void(artifacts::BrokerTestDiskAnalysisResult&)>& change) {
    auto result = analysis_result(testdisk::TestDiskRunStatus::Completed);
    change(result);
    return success({result});
}

// Each identifier is spoiled in turn, along with the digest's case, length and letters, the size,
// the path and the candidates. A failure sent by the broker keeps its own message and retry flag,
// and a result of the wrong kind is refused even when it is a plain cancellation.
TEST(BrokerAnalysisOutcome, IsBelievedOnlyWhenItNamesTheRequestedDisk) {
    const auto wrong = FrontendError("io", std::string(fs::kWrongBrokerAnalysisResult), true);
    const auto identity = FrontendError("io", std::string(fs::kInvalidBrokerDiskIdentity), true);
    using Result = artifacts::BrokerTestDiskAnalysisResult;
    struct Case {
        std::string name;
        fs::BrokerEnded ended;
        // Compared as a whole, so the code and the retry flag count as much as the message.
        std::optional<FrontendError> refusal;  // none: believed
    };
    const Case cases[] = {
        {"as the broker answers", as_read(forged_analysis([](Result&) {})), std::nullopt},
        {"a cancelled run", as_read(forged_analysis([](Result& r) { r.result.status = testdisk::TestDiskRunStatus::Cancelled; })),
         std::nullopt},
        {"the broker's failure",
         as_read(failure({protocol::BrokerErrorCode::SourceChanged, "The source changed", false, "job.sourceIdentity"})),
         FrontendError("sourceChanged", "The source changed", false)},
        {"a retryable failure", as_read(failure({protocol::BrokerErrorCode::Internal, "Broker trouble", true, std::nullopt})),
         FrontendError("unknown", "Broker trouble", true)},
        {"an acquisition result", as_read(success({artifacts::BrokerAcquisitionResult{}})), wrong},
        {"an undelete result", as_read(success({undelete_result(testdisk::TestDiskRunStatus::Completed)})), wrong},
        {"a bare cancelled", as_read(success({artifacts::BrokerOperationResult::Cancelled{}})), wrong},
        {"upper-case digest",
         as_read(forged_analysis([](Result& r) { r.fingerprint.sample_sha256 = std::string(64, 'A'); })), identity},
        {"short digest", as_read(forged_analysis([](Result& r) { r.fingerprint.sample_sha256.pop_back(); })), identity},
        {"digest of other letters",
         as_read(forged_analysis([](Result& r) { r.fingerprint.sample_sha256 = std::string(64, 'g'); })), identity},
        {"size 0", as_read(forged_analysis([](Result& r) { r.fingerprint.size = 0; })), identity},
        {"media identity one character off",
         as_read(forged_analysis([](Result& r) { r.fingerprint.media_identity.back() = 'd'; })), identity},
        {"another source kind",
         as_read(forged_analysis([](Result& r) { r.fingerprint.source_kind = fs::PrivilegedSourceKind::PhysicalDevice; })),
         identity},
        {"another source",
         as_read(forged_analysis([](Result& r) { r.fingerprint.source_id = "macos:volume:ffeeddccbbaa99887766554433221100"; })),
         identity},
        {"another backing device", as_read(forged_analysis([](Result& r) { r.fingerprint.backing_device_id = "macos:disk5s1"; })),
         identity},
        {"a relative path", as_read(forged_analysis([](Result& r) { r.fingerprint.canonical_path = "dev/disk4"; })),
         FrontendError("io", std::string(fs::kInvalidBrokerDevicePath), true)},
        {"a duplicate candidate",
         as_read(forged_analysis([](Result& r) { r.result.candidates.push_back(r.result.candidates.front()); })),
         FrontendError("io", "The filesystem analysis contains duplicate candidates", true)},
        {"a candidate past the end of the disk",
         as_read(forged_analysis([](Result& r) { r.fingerprint.size = 8192 * 512; })),
         FrontendError("io", "A filesystem candidate has an invalid byte range for this image", true)},
        {"no result", oskavel_desktop::errors::refuse(Code::PermissionDenied, "Administrator approval was cancelled"),
         FrontendError(Code::PermissionDenied, "Administrator approval was cancelled")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = fs::read_broker_analysis(c.ended, kSubject);
        if (c.refusal) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.refusal);
            // A refused row has no analysis to inspect, so the checks below are for believed rows.
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        // Unpacks the envelope the row sent: the terminal must be a success and its result an
        // analysis. Any other shape makes std::get throw, which would mean that the reader had
        // believed the wrong kind of answer.
        const auto& sent = std::get<artifacts::BrokerTestDiskAnalysisResult>(
            std::get<artifacts::BrokerTerminal::Success>(c.ended->terminal.value).result.value);
        EXPECT_EQ(read->run, sent.result);
        // The stored fingerprint: the broker's view of the bytes, the request's identifiers.
        const fs::AnalysisSourceFingerprint& stored = read->analysis.fingerprint();
        EXPECT_EQ(stored.canonical_path, "/dev/disk4");
        EXPECT_EQ(stored.size, 64u << 20);
        EXPECT_EQ(stored.sample_sha256, kSample);
        // The broker's fingerprint carries no modification time, so the stored one stays at 0.
        EXPECT_EQ(stored.modified_unix_nanos, 0u);
        EXPECT_EQ(stored.source_kind, kSubject.source_kind);
        EXPECT_EQ(stored.volume_id, kSubject.source_id);
        EXPECT_EQ(stored.backing_device_id, kSubject.backing_device_id);
        EXPECT_EQ(stored.media_identity, kSubject.media_identity);
        EXPECT_EQ(read->analysis.candidates(), sent.result.candidates);
    }
}

// Whatever comes back, the page gets one completion naming both jobs. The folder is the broker's
// when an undelete result was read, and the chosen destination when there was none.
TEST(BrokerUndeleteOutcome, EndsWithOneEventForEveryAnswer) {
    using Status = testdisk::TestDiskRunStatus;
    const std::string chosen = "/Volumes/Installer/restored";
    const std::string broker_folder = undelete_result(Status::Completed).destination;
    const std::vector<std::string> diagnostics = undelete_result(Status::Failed).result.diagnostics;
    // A note with this prefix is shown as a warning even after a completed run, while TestDisk's
    // own diagnostic lines appear only when the run failed.
    const std::string note = "Oskavel: \"../escape.txt\" was left out: its name on the source leads outside the "
                             "destination folder, where nothing is written.";
    auto left_out = undelete_result(Status::Completed);
    // The ordinary diagnostic stays behind the note, so the row also proves that it is filtered
    // out of the warnings.
    left_out.result.diagnostics.insert(left_out.result.diagnostics.begin(), note);
    // A default result means that the workspace was recorded.
    const oskavel_desktop::errors::Result<void> recorded;
    const oskavel_desktop::errors::Result<void> unrecorded =
        oskavel_desktop::errors::refuse(oskavel_desktop::errors::Code::Io, "Recovery catalog is unavailable");
    struct Case {
        std::string name;
        fs::BrokerEnded ended;
        oskavel_desktop::errors::Result<void> recorded;
        std::string destination;
        bool cancelled;
        std::vector<std::string> warnings;
        std::optional<FrontendError> error;
    };
    // Failing to record the workspace outranks the run's own outcome. A cancelled run is then
    // reported as an error with the cancelled mark off, and a failed run shows the catalog's
    // message in place of its own but keeps its diagnostics.
    const Case cases[] = {
        {"completed", as_read(success({undelete_result(Status::Completed)})), recorded, broker_folder, false, {}, std::nullopt},
        {"cancelled", as_read(success({undelete_result(Status::Cancelled)})), recorded, broker_folder, true, {}, std::nullopt},
        {"completed, a file left out", as_read(success({left_out})), recorded, broker_folder, false, {note}, std::nullopt},
        {"failed", as_read(success({undelete_result(Status::Failed)})), recorded, broker_folder, false, diagnostics,
         FrontendError("io", std::string(fs::kUndeleteFailed), true)},
        {"cancelled, the workspace not saved", as_read(success({undelete_result(Status::Cancelled)})), unrecorded,
         broker_folder, false, {}, FrontendError("io", "Recovery catalog is unavailable", true)},
        {"failed, the workspace not saved", as_read(success({undelete_result(Status::Failed)})), unrecorded,
         broker_folder, false, diagnostics, FrontendError("io", "Recovery catalog is unavailable", true)},
        {"the broker's failure", as_read(failure({protocol::BrokerErrorCode::UnsafeDestination, "Not there", false, "destinationRoot"})),
         recorded, chosen, false, {}, FrontendError("unsafeDestination", "Not there", false)},
        {"an analysis result", as_read(success({analysis_result(Status::Completed)})), recorded, chosen, false, {},
         FrontendError("io", std::string(fs::kWrongBrokerUndeleteResult), true)},
        {"a bare cancelled", as_read(success({artifacts::BrokerOperationResult::Cancelled{}})), recorded, chosen, false, {},
         FrontendError("io", std::string(fs::kWrongBrokerUndeleteResult), true)},
        {"approval dismissed", oskavel_desktop::errors::refuse(Code::PermissionDenied, "Administrator approval was cancelled"),
         recorded, chosen, false, {}, FrontendError(Code::PermissionDenied, "Administrator approval was cancelled")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading the answer and building the event are separate steps, and the outcome of the
        // catalog write is passed in, so the event can be checked without a catalog.
        const auto event = fs::broker_undelete_completion("filesystem-recovery-2", "filesystem-1", chosen,
                                                          fs::read_broker_undelete(c.ended), c.recorded);
        EXPECT_EQ(event.job_id, "filesystem-recovery-2");
        EXPECT_EQ(event.analysis_job_id, "filesystem-1");
        EXPECT_EQ(event.destination, c.destination);
        EXPECT_EQ(event.cancelled, c.cancelled);
        EXPECT_EQ(event.warnings, c.warnings);
        EXPECT_EQ(event.error, c.error);
    }
}

// ---------------------------------------------------------------------------------------------
// Over the recorded inventory

class BrokerRoute : public filesystem_tests::RecordedLiveSources {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so no test runs without the program it
        // depends on.
        if (!fs::find_testdisk(app_)) GTEST_SKIP() << "the build has no packaged TestDisk";
        // The workspace and the destination lie on disks other than the card's, as the refusal
        // rules demand. The third directory is on /dev/disk4s1, the card itself, and serves the
        // cases that must be refused.
        workspace_ = place("workspace", "/dev/disk6s2", "/Volumes/Backup");
        destination_ = place("restored", "/dev/disk5s1", "/Volumes/Installer");
        on_card_ = place("on-card", "/dev/disk4s1", "/Volumes/CAM (A)");
        requests_ = dir_.mkdirs("requests");
        // The flags still held as each completion goes out: a request the page makes on hearing of
        // the end must not find the job running.
        sink_->on_event = [this](const oskavel_tests::SentEvent& event) {
            // Other events may rightly go out while the flag is held; the two completions are the
            // ones that must find it gone.
            if (event.name != "filesystem-complete" && event.name != "filesystem-recovery-complete") return;
            // The flag map is locked before held_at_end_mutex_. wait_for_release lets go of the
            // map before it takes the mutex, so the two places cannot block each other.
            auto flags = state_.cancel_flags->lock();
            std::lock_guard held(held_at_end_mutex_);
            for (const auto& [key, flag] : **flags) held_at_end_.insert(key);
        };
    }

    std::string place(const std::string& name, const std::string& device, const std::string& mounted_on) {
        // Made canonical because the tests compare these strings with the canonical paths in the
        // request's workspace and destination identities.
        const std::string path = std::filesystem::canonical(dir_.mkdirs(name)).string();
        machine_.tools->place(path, device, mounted_on);
        return path;
    }

    // The approval program: keeps a copy of each request it is shown, then runs `answer`.
    void approve_with(const std::string& answer) {
        // Each script gets a new number, so choosing another answer never overwrites a program an
        // earlier launcher may still use.
        const std::string program = oskavel_tests::engine_fixtures::write_script(
            dir_.path() + "/approval-" + std::to_string(++programs_),
            "cp \"$2\" " + requests_ + "/\"$(basename \"$(dirname \"$2\")\")\".json\n" + answer);
        launcher_ = std::make_shared<const oskavel_desktop::pkexec::BrokerLauncher>(
            oskavel_desktop::pkexec::ElevationSeams{.approval_program = program, .effective_uid = 1000});
    }
    // The line on standard error comes back as the error's detail, while the message shown to the
    // user is the application's own.
    void dismiss() { approve_with("echo 'execution error: User canceled. (-128)' >&2\nexit 1\n"); }
    // The broker's place taken: `envelope` becomes the result of whatever request comes.
    void answer_with(const artifacts::BrokerResultEnvelope& envelope) {
        // Uses the number that approve_with is about to assign, so the forged result and its
        // script carry the same one.
        const std::string forged = dir_.write("forged-" + std::to_string(programs_ + 1) + ".json", artifacts::to_json(envelope));
        // The request id is taken from the control directory's name: for ".oskavel-broker-ab12"
        // the script strips the prefix and writes "request-ab12" over the placeholder. The result
        // lands beside the request, and the script then ends with sed's exit status.
        approve_with("d=$(dirname \"$2\"); n=$(basename \"$d\")\nsed \"s/@REQUEST@/request-${n#.oskavel-broker-}/\" " +
                     forged + " > \"$d/result.json\"\n");
    }

    // The requests the approval program was shown.
    std::vector<protocol::BrokerRequestEnvelope> requests() const {
        std::vector<protocol::BrokerRequestEnvelope> out;
        // The directory is read in no particular order, so callers check that there is exactly one
        // request before they take the first.
        for (const auto& entry : std::filesystem::directory_iterator(requests_)) {
            auto read = protocol::read_request(oskavel_tests::read_file(entry.path().string()));
            EXPECT_TRUE(read) << read.error().to_string();
            if (read) out.push_back(std::move(*read));
        }
        return out;
    }

    // Control directories left in `directory`.
    static std::vector<std::string> control_directories(const std::string& directory) {
        // The session makes such a directory for each exchange. Tests expect none to be left,
        // neither after an ended job nor after a refusal.
        std::vector<std::string> out;
        for (const auto& name : oskavel_tests::names_in(directory))
            if (name.starts_with(".oskavel-broker-")) out.push_back(name);
        return out;
    }

    oskavel_desktop::errors::Result<std::string> analyse(const std::string& label, const std::string& extra,
                                                         const fs::AnalysisSeams& seams = {}) {
        // The request is read from JSON as the page sends it, so its reader and defaults are
        // covered too. `extra` is raw text put after the source and must begin with a comma, as in
        // `,"thorough":false`.
        auto request = fs::StartFilesystemAnalysisRequest::read(
            json::parse(R"({"source":)" + reference(label) + extra + "}").value());
        EXPECT_TRUE(request) << request.error().to_string();
        // The caller's seams are copied so that the current launcher can be added without losing a
        // replaced thread starter.
        fs::AnalysisSeams with_launcher = seams;
        with_launcher.broker_launcher = launcher_;
        return fs::start_filesystem_analysis_inner(app_, machine_.host, state_, *request, with_launcher);
    }
    std::string with_workspace(const std::string& workspace) const {
        // The leading comma lets the text follow the source member directly, and further members
        // can be appended to it.
        return R"(,"workspacePath":)" + json_text(workspace);
    }

    std::optional<catalog::JobSummary> job(const std::string& id) {
        auto held = state_.catalog->lock();
        auto found = (*held)->get_job(id);
        // A failed lookup and an unknown id both come back as none; the callers assert that there
        // is a job before they read it.
        return found ? *found : std::nullopt;
    }
    std::vector<catalog::JobSummary> jobs() {
        auto held = state_.catalog->lock();
        return (*held)->list_jobs(50).value();
    }
    // An analysis is held under its job id, an undelete under "filesystem-recovery:" followed by
    // its id.
    bool flag_held(const std::string& key) {
        auto flags = state_.cancel_flags->lock();
        return (*flags)->contains(key);
    }
    bool cached(const std::string& id) {
        auto cache = state_.filesystem_analyses->lock();
        return (*cache)->contains(id);
    }

    json::Value completion(std::string_view name, std::size_t index = 0) {
        // Completions are sent from the worker, so the test has to wait. `index` counts events of
        // this name from 0 over the whole test, so an earlier run's completion has to be counted
        // in.
        auto event = sink_->wait_for(name, index);
        if (!event) {
            ADD_FAILURE() << "no " << name;
            // Returning an empty value lets the caller's own checks run and report after the
            // missing event is noted.
            return {};
        }
        return json::parse(event->payload).value_or(json::Value{});
    }
    // The first event of `job_id`: the wait for approval, said before the prompt is up, since no
    // status exists until the broker runs. The ending that follows keeps the prompt's own words.
    void expect_approval_wait_then_dismissal(const std::string& job_id, std::string_view wait, const json::Value& done) {
        std::optional<json::Value> first;
        for (const auto& event : sink_->events()) {
            auto payload = json::parse(event.payload);
            // Events of other jobs are passed over, since one test may start several.
            if (!payload || oskavel_tests::member(*payload, "jobId").text != job_id) continue;
            EXPECT_EQ(event.name, "filesystem-progress");
            first = std::move(*payload);
            break;
        }
        // A failed assertion here leaves this helper but not the test that called it.
        ASSERT_TRUE(first);
        EXPECT_EQ(oskavel_tests::member(*first, "phase").text, "authorizing");
        EXPECT_EQ(oskavel_tests::member(*first, "message").text, wait);
        const json::Value& error = oskavel_tests::member(done, "error");
        EXPECT_EQ(oskavel_tests::member(error, "code").text, "permissionDenied");
        EXPECT_EQ(oskavel_tests::member(error, "detail").text, "execution error: User canceled. (-128)");
    }
    // The worker lets its flag go before its last event.
    void wait_for_release(const std::string& key) {
        // Two looks at the same key: it must be free now, and the callback must not have seen it
        // when the completion went out. Call this after completion(), which makes sure that the
        // event has been sent.
        EXPECT_FALSE(flag_held(key)) << key;
        std::lock_guard held(held_at_end_mutex_);
        EXPECT_FALSE(held_at_end_.contains(key)) << key << " was still held as its completion went out";
    }

    // The sink comes from the base class, which is built first, so it can be handed over here. The
    // real program directories let SetUp find the packaged TestDisk.
    oskavel_desktop::host::AppHandle app_ = oskavel_tests::make_app(sink_, oskavel_desktop::host::program_directories());
    std::string workspace_, destination_, on_card_, requests_;
    // The sink's callback runs on the worker's thread while the test reads the set from its own.
    std::mutex held_at_end_mutex_;
    // Keys are collected over the whole test and never cleared, which works because each job has a
    // key of its own.
    std::set<std::string> held_at_end_;
    int programs_ = 0;
    // The approval program's launcher; none until a test chooses how the prompt answers.
    std::shared_ptr<const oskavel_desktop::pkexec::BrokerLauncher> launcher_;
};

using oskavel_tests::member;

// All four requests fail on what is known beforehand: a source that cannot be analysed, an
// unconfirmed system volume, no workspace, and a workspace on the card being scanned. The checks
// at the end show that nothing was left behind by any of them.
TEST_F(BrokerRoute, AnalysisRefusalsComeBeforeAnyJobOrPrompt) {
    dismiss();
    struct Case {
        std::string label, extra, message;
    };
    const Case cases[] = {
        {"Backup", with_workspace(destination_),
         "Read-only filesystem analysis is unavailable for Backup. Refresh the device list for details"},
        {"Macintosh HD", with_workspace(workspace_), "Confirm the system-volume warning before scanning this live disk"},
        {"CAM (A)", "", "Choose a workspace on another physical disk before filesystem analysis"},
        {"CAM (A)", with_workspace(on_card_),
         "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so deleted "
         "data is not overwritten"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + c.extra);
        const auto refused = analyse(c.label, c.extra);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.message);
    }
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(requests().empty()) << "no prompt";
    EXPECT_TRUE(control_directories(workspace_).empty());
    EXPECT_TRUE(control_directories(on_card_).empty());
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(BrokerRoute, ADismissedPromptFailsTheAnalysisAfterTheRequestNamedTheVolume) {
    dismiss();
    // `thorough` is sent as false so that the request can be seen to carry the page's choice.
    const auto started = analyse("CAM (A)", with_workspace(workspace_) + R"(,"thorough":false)");
    ASSERT_TRUE(started) << started.error();
    const std::string& job_id = *started;
    const json::Value done = completion("filesystem-complete");
    EXPECT_EQ(member(done, "jobId").text, job_id);
    EXPECT_EQ(member(done, "report").kind, json::Kind::Null);
    EXPECT_EQ(member(member(done, "error"), "message").text, "Administrator approval was cancelled");
    // Covers both ends of the exchange: the waiting message before the prompt and the prompt's own
    // words in the final error.
    expect_approval_wait_then_dismissal(job_id, fs::kAnalysisApprovalWait, done);
    wait_for_release(job_id);

    const auto stored = job(job_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->source_kind, "filesystem-device");
    EXPECT_EQ(stored->status, catalog::JobStatus::Failed);
    EXPECT_EQ(stored->error_message, "Administrator approval was cancelled");
    EXPECT_EQ(stored->working_output_path, workspace_);
    EXPECT_FALSE(cached(job_id));
    EXPECT_TRUE(control_directories(workspace_).empty());
    EXPECT_FALSE(std::filesystem::exists(workspace_ + "/" + job_id)) << "the broker makes the job directory";

    // Although the prompt was dismissed, the program had been shown a complete request, so what
    // the broker would have received can be checked here.
    const auto shown = requests();
    ASSERT_EQ(shown.size(), 1u);
    const auto* analyze = std::get_if<protocol::BrokerOperation::TestDiskAnalyze>(&shown.front().operation.value);
    ASSERT_NE(analyze, nullptr);
    // From here on the request is held against the catalog's job. Both must describe the same
    // medium with the same identity and capacity, or a later undelete could not be matched to its
    // analysis.
    EXPECT_FALSE(analyze->thorough);
    const protocol::PrivilegedJob& sent = analyze->job;
    EXPECT_EQ(sent.job_id, job_id);
    EXPECT_EQ(sent.source_kind, protocol::PrivilegedSourceKind::LogicalVolume);
    EXPECT_TRUE(sent.source_id.starts_with("macos:volume:")) << sent.source_id;
    EXPECT_EQ(stored->source_path, "/dev/rdisk4") << "history names the volume's disk by its node";
    EXPECT_EQ(sent.source_identity.media_identity, stored->source_identity.media_identity);
    EXPECT_EQ(sent.source_identity.capacity_bytes, stored->source_identity.media_capacity_bytes);
    EXPECT_TRUE(sent.source_identity.volume_uuid);
    EXPECT_EQ(sent.workspace_root, workspace_);
    ASSERT_TRUE(sent.workspace_identity) << "the session fills it";
    EXPECT_EQ(sent.workspace_identity->canonical_path, workspace_);
    // The page sent no acknowledgement, and the request must not claim one.
    EXPECT_FALSE(sent.system_volume_acknowledged);
}

// The broker's answer decides the job: believed, it is cached and the job ready; forged, nothing is
// cached, the job fails with its text and no undelete can use it.
TEST_F(BrokerRoute, TheAnalysisEndsAsTheBrokersAnswerIsBelieved) {
    // The answer must name the volume the request names, so the table is filled from the first request.
    dismiss();
    // This run is dismissed on purpose. It serves to learn the identifiers the application gives
    // the card, which the forged answers have to repeat.
    ASSERT_TRUE(analyse("CAM (A)", with_workspace(workspace_)));
    completion("filesystem-complete");
    const auto first = requests();
    ASSERT_EQ(first.size(), 1u);
    const protocol::PrivilegedJob& named = *protocol::job_of(first.front().operation);
    // Makes an answer that fits the request and applies the row's change last, so that the change
    // can override a matching field.
    auto answer = [&](testdisk::TestDiskRunStatus status, const std::function<void(artifacts::BrokerTestDiskAnalysisResult&)>& change) {
        auto result = analysis_result(status);
        result.fingerprint.source_id = named.source_id;
        result.fingerprint.backing_device_id = named.source_identity.backing_device_id;
        result.fingerprint.media_identity = named.source_identity.media_identity;
        // The capacity replaces the fixture's 64 MiB, since the size has to agree with the
        // recorded volume and not with the fixture.
        result.fingerprint.size = named.source_identity.capacity_bytes;
        change(result);
        return success({result});
    };
    using Status = testdisk::TestDiskRunStatus;
    struct Case {
        std::string name;
        artifacts::BrokerResultEnvelope envelope;
        catalog::JobStatus status;
        std::optional<std::string> message;
        // Says whether a report goes out. Completed, cancelled and failed runs all bring one, as
        // the broker's answer was believed; the job's status is a separate matter.
        bool report;
    };
    const Case cases[] = {
        {"completed", answer(Status::Completed, [](auto&) {}), catalog::JobStatus::Ready, std::nullopt, true},
        {"cancelled", answer(Status::Cancelled, [](auto&) {}), catalog::JobStatus::Cancelled, std::nullopt, true},
        {"failed", answer(Status::Failed, [](auto&) {}), catalog::JobStatus::Failed,
         std::string("TestDisk analysis did not complete successfully"), true},
        {"upper-case digest", answer(Status::Completed, [](auto& r) { r.fingerprint.sample_sha256 = std::string(64, 'A'); }),
         catalog::JobStatus::Failed, std::string(fs::kInvalidBrokerDiskIdentity), false},
        {"a bare cancelled", success({artifacts::BrokerOperationResult::Cancelled{}}), catalog::JobStatus::Failed,
         std::string(fs::kWrongBrokerAnalysisResult), false},
        {"the broker's refusal", failure({protocol::BrokerErrorCode::Busy, "Another broker runs", true, std::nullopt}),
         catalog::JobStatus::Failed, std::string("Another broker runs"), false},
    };
    // The dismissed run above already used completion 0.
    std::size_t index = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The launcher is exchanged before each start, so each job meets its own row's answer.
        answer_with(c.envelope);
        const auto started = analyse("CAM (A)", with_workspace(workspace_));
        ASSERT_TRUE(started) << started.error();
        const json::Value done = completion("filesystem-complete", index++);
        EXPECT_EQ(member(done, "jobId").text, *started);
        wait_for_release(*started);
        const auto stored = job(*started);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, c.status);
        EXPECT_EQ(stored->error_message, c.message);
        // Being cached goes with being ready. A cancelled or failed run sends its report but is
        // not kept for an undelete.
        EXPECT_EQ(cached(*started), c.status == catalog::JobStatus::Ready);
        EXPECT_TRUE(control_directories(workspace_).empty());
        if (c.report) {
            // A failed run is told through the job's status and message; the event itself has a
            // report and no error.
            EXPECT_EQ(member(done, "error").kind, json::Kind::Null);
            EXPECT_EQ(member(member(done, "report"), "sourcePath").text, "CAM (A)");
            EXPECT_EQ(member(member(done, "report"), "candidates").items.size(), 2u);
        } else {
            EXPECT_EQ(member(done, "report").kind, json::Kind::Null);
            EXPECT_EQ(member(member(done, "error"), "message").text, c.message);
            // Asks for a candidate that the usual answer contains, so the refusal comes from the
            // unfinished analysis and not from an unknown partition.
            const fs::StartFilesystemUndeleteRequest later{*started, "testdisk:2048:2048", destination_, std::nullopt, false};
            const auto refused = oskavel_desktop::commands::filesystem_jobs::start_filesystem_undelete(
                app_, machine_.host, state_, later, launcher_);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().record().message, "Only a completed filesystem analysis can be used for undelete; run analysis again");
        }
    }
}

TEST_F(BrokerRoute, ARefusedWorkerThreadFailsTheAnalysisWithoutAPrompt) {
    dismiss();
    // Throws what std::thread throws when the system has no thread to give, without having to
    // exhaust the machine.
    fs::AnalysisSeams seams{.start_thread = [](std::move_only_function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }};
    const auto refused = analyse("CAM (A)", with_workspace(workspace_), seams);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("The filesystem analysis worker could not start: ")) << refused.error();
    const auto all = jobs();
    // The catalog job is made before the worker, so it exists by now and has to be closed by the
    // code that failed to start it.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front().status, catalog::JobStatus::Failed);
    EXPECT_EQ(all.front().error_message, refused.error());
    // No worker will ever release the flag, so the failed start has to do it.
    EXPECT_FALSE(flag_held(all.front().id));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(sink_->events().empty());
}

// A set-up that fails after its catalog job exists fails the job at once instead of leaving it
// scanning until the next start.
TEST_F(BrokerRoute, ASetUpFailureAfterTheJobExistsFailsTheJob) {
    dismiss();
    // The flag map is used after the job has been written to the catalog, so poisoning it makes
    // the set-up fail between the two.
    oskavel_tests::poison(*state_.cancel_flags);
    const auto refused = analyse("CAM (A)", with_workspace(workspace_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Filesystem recovery state is unavailable");
    const auto all = jobs();
    ASSERT_EQ(all.size(), 1u);
    // The job carries the same message that the caller was given.
    EXPECT_EQ(all.front().status, catalog::JobStatus::Failed);
    EXPECT_EQ(all.front().error_message, "Filesystem recovery state is unavailable");
    EXPECT_TRUE(requests().empty());
}

TEST_F(BrokerRoute, UndeleteRefusalsComeBeforeAnyPrompt) {
    dismiss();
    struct Case {
        std::string label, destination, message;
    };
    // The card's row sends the output back to the disk being recovered, and the system volume's
    // row has a valid destination but no confirmation, so each fails for one reason.
    const Case cases[] = {
        {"CAM (A)", on_card_, std::string(fs::kDestinationOnSourceDisk)},
        {"Macintosh HD", destination_, std::string(fs::kLiveSystemVolumeUnconfirmed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Puts a finished analysis in place without running one, and returns its job and a
        // candidate to recover.
        const auto [job_id, candidate] = filesystem_tests::completed_live_analysis(state_, machine_.host, c.label, workspace_);
        ASSERT_FALSE(job_id.empty());
        const fs::StartFilesystemUndeleteRequest request{job_id, candidate, c.destination, std::nullopt, false};
        const auto refused = oskavel_desktop::commands::filesystem_jobs::start_filesystem_undelete(
            app_, machine_.host, state_, request, launcher_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().record().message, c.message);
        // A refusal must leave the destination as it was, without an output folder.
        EXPECT_TRUE(std::filesystem::is_empty(c.destination));
    }
    EXPECT_TRUE(requests().empty()) << "no prompt";
    EXPECT_TRUE(control_directories(workspace_).empty());
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(BrokerRoute, TheUndeleteIsHandedToTheBrokerWhole) {
    const auto [job_id, candidate] = filesystem_tests::completed_live_analysis(state_, machine_.host, "CAM (A)", workspace_);
    ASSERT_FALSE(job_id.empty());
    // The same request is used twice, first against a dismissed prompt and then against an answer,
    // so the differences between the two endings come from the broker's side alone.
    const fs::StartFilesystemUndeleteRequest request{job_id, candidate, destination_, std::nullopt, false};

    dismiss();
    const auto dismissed = oskavel_desktop::commands::filesystem_jobs::start_filesystem_undelete(
        app_, machine_.host, state_, request, launcher_);
    ASSERT_TRUE(dismissed) << dismissed.error().record().message;
    EXPECT_TRUE(dismissed->starts_with("filesystem-recovery-"));
    json::Value done = completion("filesystem-recovery-complete");
    EXPECT_EQ(member(done, "jobId").text, *dismissed);
    EXPECT_EQ(member(done, "analysisJobId").text, job_id);
    // No broker folder exists after a dismissal, so the chosen destination is reported.
    EXPECT_EQ(member(done, "destination").text, destination_);
    // Dismissing the prompt counts as an error. The cancelled mark is kept for a run that was
    // started and then stopped, as in the second half.
    EXPECT_FALSE(member(done, "cancelled").boolean);
    EXPECT_TRUE(member(done, "warnings").items.empty());
    EXPECT_EQ(member(member(done, "error"), "message").text, "Administrator approval was cancelled");
    expect_approval_wait_then_dismissal(*dismissed, fs::kUndeleteApprovalWait, done);
    wait_for_release("filesystem-recovery:" + *dismissed);
    EXPECT_TRUE(std::filesystem::is_empty(destination_)) << "the broker makes the output folder";
    EXPECT_FALSE(cached(job_id)) << "nothing came back to keep";
    EXPECT_EQ(oskavel_tests::names_in(workspace_ + "/" + job_id).size(), 1u) << "only the record";
    EXPECT_TRUE(control_directories(workspace_).empty());

    // Read before the second start, while there is still exactly one request to look at.
    const auto shown = requests();
    ASSERT_EQ(shown.size(), 1u);
    const auto* undelete = std::get_if<protocol::BrokerOperation::TestDiskUndelete>(&shown.front().operation.value);
    ASSERT_NE(undelete, nullptr);
    // The job sent is the recovery's own, and the analysis is named separately, so the broker can
    // tell the new run from the record it builds on.
    EXPECT_EQ(undelete->job.job_id, *dismissed);
    EXPECT_EQ(undelete->job.source_kind, protocol::PrivilegedSourceKind::LogicalVolume);
    EXPECT_EQ(undelete->job.workspace_root, workspace_);
    EXPECT_EQ(undelete->analysis_id, job_id);
    EXPECT_EQ(undelete->candidate_id, candidate);
    // The digest comes from the stored analysis and tells the broker which source content the
    // candidate was found on.
    EXPECT_EQ(undelete->expected_source_sample_sha256, std::string(64, 'a'));
    EXPECT_EQ(undelete->destination_root, destination_);
    ASSERT_TRUE(undelete->destination_identity) << "the session fills it";
    EXPECT_EQ(undelete->destination_identity->canonical_path, destination_);

    // A result: the broker's folder is reported and the workspace kept as the analysis's.
    auto cancelled = undelete_result(testdisk::TestDiskRunStatus::Cancelled);
    // Moved below this test's own destination, since the fixture's folder belongs to a path that
    // does not exist here.
    cancelled.destination = destination_ + "/Oskavel Recovery of the broker";
    answer_with(success({cancelled}));
    const auto answered = oskavel_desktop::commands::filesystem_jobs::start_filesystem_undelete(
        app_, machine_.host, state_, request, launcher_);
    ASSERT_TRUE(answered) << answered.error().record().message;
    // Index 1, as the dismissed run sent the first completion of this name.
    done = completion("filesystem-recovery-complete", 1);
    EXPECT_EQ(member(done, "jobId").text, *answered);
    EXPECT_EQ(member(done, "destination").text, cancelled.destination);
    EXPECT_TRUE(member(done, "cancelled").boolean);
    // A run the broker reports as cancelled is a proper ending, so no error goes with it.
    EXPECT_EQ(member(done, "error").kind, json::Kind::Null);
    wait_for_release("filesystem-recovery:" + *answered);
    // The result brought a workspace back, and it is kept under the analysis's id and not the
    // recovery's, so the next undelete can find it.
    EXPECT_TRUE(cached(job_id));
}

TEST_F(BrokerRoute, ARefusedUndeleteWorkerLeavesNoFlagAndNoPrompt) {
    const auto [job_id, candidate] = filesystem_tests::completed_live_analysis(state_, machine_.host, "CAM (A)", workspace_);
    ASSERT_FALSE(job_id.empty());
    dismiss();
    // The seam is given to start_undelete directly, because the page's command takes a launcher
    // but no thread starter.
    fs::UndeleteSeam seam{.start_thread = [](std::move_only_function<void()>) {
                              throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                          },
                          .broker_launcher = launcher_};
    const auto refused = fs::start_undelete(app_, state_, machine_.host,
                                            fs::StartFilesystemUndeleteRequest{job_id, candidate, destination_, std::nullopt, false},
                                            seam);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("The filesystem undelete worker could not start: ")) << refused.error();
    auto flags = state_.cancel_flags->lock();
    // Looks at the whole map instead of one key, since a refused start returns no id to look up.
    EXPECT_TRUE((*flags)->empty());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(job(job_id)->status, catalog::JobStatus::Ready) << "the analysis stays usable";
}

}  // namespace
