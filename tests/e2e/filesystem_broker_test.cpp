// Filesystem analysis and undelete of loop disks the application may not read, through the
// privileged broker, end to end with the real TestDisk. As root the driver is refused the source's
// node by its inventory and starts the broker directly; as nobody it asks the test prompt, whose
// root harness starts the broker. Either way the broker reads the disk, writes the analysis record
// and the recovered files, and the application only checks and reports what it answered.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "e2e/live_journey.hpp"
#include "records/artifacts.hpp"
#include "records/protocol/errors.hpp"
#include "support/engine_fixtures.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace artifacts = oskavel_desktop::artifacts;
namespace protocol = oskavel_desktop::protocol;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
using namespace std::chrono_literals;
using namespace oskavel_tests::journeys;
using oskavel_tests::dump;
using oskavel_tests::InvokeSession;
using oskavel_tests::json_text;
using oskavel_tests::member;
using oskavel_tests::read_file;
using oskavel_tests::sha256_of;

// Fixture for analysis and undelete through the broker. A test makes a source disk, starts a
// driver as root or nobody, and passes analysis_request to analyse; the job and candidate that
// come back feed undelete, whose output expect_restored compares with the files recorded in
// source_disk. The helpers share source_node, workspace and restored, so the disk and the folders
// must be settled before a driver or a request is made.
class FilesystemBrokerJourney : public BrokerJourney {
protected:
    void SetUp() override {
        BrokerJourney::SetUp();
        // A skip or fatal failure inside the base SetUp returns only from that function, so its
        // outcome is checked here before more disks are made.
        if (IsSkipped() || HasFatalFailure()) return;
        if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
        if (oskavel_desktop::build_config::testdisk_sha256.empty()) GTEST_SKIP() << "no pinned TestDisk in this build";
        // The workspace and the recovery destination get a disk each; `restored` holds the path of
        // the folder that undelete is given as its destination.
        make_work_disk(256 * MiB);
        restored = nobodys_disk("restored", 160 * MiB);
    }

    // A read-only loop disk of make_fat_ntfs_disk: FAT16 first, NTFS second, with deleted files.
    void make_source(const std::string& image_name, bool gpt) {
        const std::string image = scratch.path() + "/" + image_name + ".img";
        auto made = loops::make_fat_ntfs_disk(image, gpt);
        ASSERT_TRUE(made) << made.error();
        // Kept for the whole test: ntfs_start identifies the candidate later, and ntfs_deleted
        // holds the bytes the recovered files must match.
        source_disk = std::move(*made);
        auto attached = loops::LoopDevice::attach(image, {.read_only = true, .partitions = true});
        ASSERT_TRUE(attached) << attached.error();
        source_node = attached->node();
        // The node is copied out first because the device is moved here; the list keeps it
        // attached after this function returns.
        disks.push_back(std::move(*attached));
    }

    // The broker hands its files to the requester and writes only below folders the requester owns:
    // root's own workspace and destination, on the same two disks, for a driver that runs as root.
    void use_roots_folders() {
        // Call this once, before any request is built, since requests embed both paths and a
        // second call would append "/root" again. Both strings are changed before the loop copies
        // them, and mkdir makes only the last folder of each path, so the parents must already
        // exist.
        workspace = work + "/root-images";
        restored += "/root";
        for (const std::string& folder : {workspace, restored}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    }

    // The driver as root, its inventory refused the source's node.
    InvokeSession root_driver() {
        // source_node is read when the driver starts, so the source disk must exist by then. If
        // the start fails, value() throws and the test fails.
        return InvokeSession::start(data, {}, {"--unreadable-node", source_node}).value();
    }
    // setpriv switches to user and group 65534 and drops supplementary groups before the driver
    // runs, so no group of root's can open the disk. The approval program is fixed at launch,
    // which is why each kind of prompt needs a session of its own.
    InvokeSession nobody_driver(const std::string& approval_program) {
        return InvokeSession::start(data, {oskavel_tests::tool("setpriv"), "--reuid=65534", "--regid=65534",
                                           "--clear-groups"},
                                    {"--approval-program", approval_program})
            .value();
    }

    // Builds the request from the inventory of the same session that will receive it, so the
    // identifier and selection token are that session's own. `readable` states which route the
    // test means to take: true for a direct read, false for the broker.
    std::string analysis_request(InvokeSession& session, const std::string& image_name, bool readable,
                                 bool thorough = true) {
        const json::Value device = device_named(session, image_name);
        EXPECT_EQ(member(device, "canReadRawDevice").boolean, readable) << dump(device);
        return R"({"request":{"source":{"kind":"physicalDevice","deviceId":)" + json_text(member(device, "id").text) +
               R"(,"selectionToken":)" + json_text(member(device, "selectionToken").text) +
               R"(},"workspacePath":)" + json_text(workspace) + R"(,"thorough":)" + (thorough ? "true" : "false") +
               "}}";
    }

    // Starts an analysis and answers its job and its final event.
    std::pair<std::string, json::Value> analyse(InvokeSession& session, const std::string& request) {
        // Returns a value, so it cannot use the fatal ASSERT macros; on failure it records the
        // error and answers an empty pair, which callers detect by the empty job name. A failed
        // analysis is still returned as its event, for the caller to judge.
        const auto started = session.call("start_filesystem_analysis", request);
        EXPECT_TRUE(started.ok) << started.text;
        if (!started.ok) return {};
        auto done = session.wait_event("filesystem-complete", oskavel_tests::hang_guard(120s));
        EXPECT_TRUE(done) << "no filesystem-complete";
        if (!done) return {};
        EXPECT_EQ(member(*done, "jobId").text, started.value.text);
        return {started.value.text, std::move(*done)};
    }

    // The NTFS candidate of the partition listing.
    std::string ntfs_candidate(const json::Value& done) {
        // Both conditions are needed: the start sector picks the NTFS partition, and foundBy picks
        // the row of the table's listing, should another method report the same start. With no
        // match it records a failure and returns an empty identifier.
        for (const auto& c : member(member(done, "report"), "candidates").items)
            if (member(c, "startSector").unsigned_integer == source_disk.ntfs_start &&
                member(c, "foundBy").text == "partition-list") {
                EXPECT_TRUE(member(c, "undeleteSupported").boolean) << dump(c);
                return member(c, "id").text;
            }
        ADD_FAILURE() << "no NTFS candidate: " << dump(done);
        return {};
    }

    // The request names no disk: the analysis job and the candidate identifier from its report say
    // what to recover from. As in analyse, an empty pair means that the job did not start or did
    // not finish in time.
    std::pair<std::string, json::Value> undelete(InvokeSession& session, const std::string& analysis,
                                                 const std::string& candidate) {
        const auto started = session.call("start_filesystem_undelete",
                                          R"({"request":{"analysisJobId":)" + json_text(analysis) +
                                              R"(,"candidateId":)" + json_text(candidate) +
                                              R"(,"destinationPath":)" + json_text(restored) + "}}");
        EXPECT_TRUE(started.ok) << started.text;
        if (!started.ok) return {};
        auto done = session.wait_event("filesystem-recovery-complete", oskavel_tests::hang_guard(120s));
        EXPECT_TRUE(done) << "no filesystem-recovery-complete";
        if (!done) return {};
        EXPECT_EQ(member(*done, "jobId").text, started.value.text);
        return {started.value.text, std::move(*done)};
    }

    // Returns a copy because the listing it searches ends with the call. A job that is not among
    // the 50 rows asked for records a failure and gives an empty value.
    static json::Value job_row(InvokeSession& session, const std::string& id) {
        const auto listed = session.call("list_scan_jobs", R"({"limit":50})");
        EXPECT_TRUE(listed.ok) << listed.text;
        for (const auto& row : listed.value.items)
            if (member(row, "id").text == id) return row;
        ADD_FAILURE() << id << " is not listed: " << listed.text;
        return {};
    }

    // Looks at the names directly in the workspace. Each broker request uses a control folder with
    // this prefix there, and it must be gone once the job has ended, whatever the outcome.
    void expect_no_control_directory() {
        for (const auto& name : oskavel_tests::names_in(workspace))
            EXPECT_FALSE(name.starts_with(".oskavel-broker-")) << name << " was left";
    }

    // Every deleted file of the NTFS partition is in `folder`, byte for byte.
    void expect_restored(const std::string& folder) {
        // Maps each regular file's path relative to `folder` to its full path, so nested files
        // such as a/b.txt match by the same name as on the source. Comparing the counts first
        // means an extra recovered file fails as well as a missing one.
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) found[fs::relative(entry.path(), folder).string()] = entry.path().string();
        EXPECT_EQ(found.size(), source_disk.ntfs_deleted.size());
        for (const auto& file : source_disk.ntfs_deleted) {
            const auto at = found.find(file.path);
            ASSERT_NE(at, found.end()) << file.path;
            // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not the
            // contents of both files.
            EXPECT_TRUE(read_file(at->second) == file.bytes) << file.path << " differs";
        }
    }

    // The analysis row named by its disk's opaque identifier, as versions before the node was kept.
    void store_as_earlier_versions_did(const std::string& job, const std::string& device_id) {
        // Edits the catalog directly, so the caller runs it between two driver sessions, when none
        // has the database in use.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data + "/recovery-catalog.sqlite3").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE jobs SET source_path = ?1 WHERE id = ?2", -1, &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, device_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, job.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
        // An UPDATE that matches no row also ends with SQLITE_DONE, so the change count is what
        // proves that the job's row was rewritten. It is read before the connection closes, and
        // the statement is finalized first because sqlite3_close refuses while one is open.
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_close(db);
    }

    std::string restored;
    // The inventory's identifier for the source disk, noted in the root test so that the history
    // row can be put back to it.
    std::string device_id;
    loops::FatNtfsDisk source_disk;
};

// The broker's report equals the application's own run on the same disk; its record lies in the
// job's directory and a driver started afresh (an empty cache) undeletes from it.
TEST_F(FilesystemBrokerJourney, AnalysisAndUndeleteAsRootMatchTheDirectRun) {
    // Done once, ahead of the loop, so both passes share the same two folders.
    use_roots_folders();
    for (const bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "gpt" : "mbr");
        const std::string image_name = gpt ? "oskavel-fs-gpt" : "oskavel-fs-mbr";
        make_source(image_name, gpt);
        // Hashes the whole disk before any driver touches it; the assertion also guarantees a
        // value for the comparison at the end.
        const auto before = sha256_of(source_node);
        ASSERT_TRUE(before) << before.error();

        json::Value direct;
        {
            // Without the refused node, root's driver reads the disk itself, which gives the
            // reference report. The inner scope ends this session before the broker's run starts
            // on the same data folder.
            auto session = InvokeSession::start(data).value();
            direct = analyse(session, analysis_request(session, image_name, true)).second;
            ASSERT_EQ(member(direct, "error").kind, json::Kind::Null) << dump(direct);
        }
        std::string analysis, candidate;
        {
            auto session = root_driver();
            auto [job, done] = analyse(session, analysis_request(session, image_name, false));
            ASSERT_FALSE(job.empty());
            ASSERT_EQ(member(done, "error").kind, json::Kind::Null) << dump(done);
            const json::Value& report = member(done, "report");
            EXPECT_EQ(member(report, "status").text, "completed");
            // Comparing the serialised text covers nested values too, so a difference in any field
            // of any candidate shows up under "candidates".
            for (const char* key : {"sourcePath", "status", "detectedPartitionTable", "sectorSize", "candidates"})
                EXPECT_EQ(dump(member(report, key)), dump(member(member(direct, "report"), key))) << key;
            EXPECT_FALSE(session.events("filesystem-progress").empty());
            const json::Value row = job_row(session, job);
            EXPECT_EQ(member(row, "sourceKind").text, "filesystem-device");
            EXPECT_EQ(member(row, "status").text, "ready");
            EXPECT_EQ(member(row, "sourcePath").text, source_node) << "history names the disk by its node";
            device_id = member(device_named(session, image_name), "id").text;
            EXPECT_TRUE(fs::is_regular_file(workspace + "/" + job + "/filesystem-analysis-v1.json"));
            expect_no_control_directory();
            analysis = job;
            candidate = ntfs_candidate(done);
        }
        // The MBR pass ends with the analysis; undelete and the final hash comparison run for the
        // GPT disk only.
        if (!gpt) continue;
        ASSERT_FALSE(candidate.empty());
        // A restart: the analysis is read back from the broker's record, and its row, as an earlier
        // version wrote it under the disk's identifier, learns the node from it.
        store_as_earlier_versions_did(analysis, device_id);
        auto session = root_driver();
        // Checked before the undelete to show that starting the driver leaves the old row alone;
        // the same row is read again afterwards and must then hold the node.
        EXPECT_EQ(member(job_row(session, analysis), "sourcePath").text, device_id);
        const auto [undelete_job, done] = undelete(session, analysis, candidate);
        ASSERT_FALSE(undelete_job.empty());
        EXPECT_EQ(member(job_row(session, analysis), "sourcePath").text, source_node);
        EXPECT_EQ(member(done, "error").kind, json::Kind::Null) << dump(done);
        EXPECT_FALSE(member(done, "cancelled").boolean);
        const std::string folder = restored + "/Oskavel Recovery " + undelete_job;
        EXPECT_EQ(member(done, "destination").text, folder);
        expect_restored(folder);
        // The undelete's own working entry, named after its job inside the analysis folder, must
        // be removed when it finishes.
        EXPECT_FALSE(fs::exists(workspace + "/" + analysis + "/.undelete-partition-validation-" + undelete_job));
        expect_no_control_directory();
        const auto after = sha256_of(source_node);
        // If the second hash fails, the comparison is made with an empty string, so the test fails
        // and prints the hash error.
        EXPECT_EQ(after.value_or(""), *before) << (after ? "" : after.error());
    }
}

// The application as nobody: what the broker makes for it belongs to nobody.
TEST_F(FilesystemBrokerJourney, WhatTheBrokerMakesBelongsToTheRequester) {
    make_source("oskavel-fs-nobody", true);
    auto session = nobody_driver(harness->program());
    // The first false expects that nobody cannot read the disk, so the broker must do the work;
    // the second turns the thorough search off, as the partition listing is enough to find the
    // candidate.
    const auto [analysis, done] = analyse(session, analysis_request(session, "oskavel-fs-nobody", false, false));
    ASSERT_FALSE(analysis.empty());
    ASSERT_EQ(member(done, "error").kind, json::Kind::Null) << dump(done);
    const std::string candidate = ntfs_candidate(done);
    ASSERT_FALSE(candidate.empty());
    const auto [undelete_job, recovered] = undelete(session, analysis, candidate);
    ASSERT_EQ(member(recovered, "error").kind, json::Kind::Null) << dump(recovered);
    const std::string folder = restored + "/Oskavel Recovery " + undelete_job;
    expect_restored(folder);

    // Covers what both jobs leave behind: the analysis folder, the record in it and the recovery
    // folder, followed by everything below that folder.
    std::vector<std::string> owned = {workspace + "/" + analysis,
                                      workspace + "/" + analysis + "/filesystem-analysis-v1.json", folder};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) owned.push_back(entry.path().string());
    for (const auto& path : owned) {
        struct stat status {};
        // lstat reports on the entry itself, so a symbolic link would be checked for its own owner
        // and not for that of its target.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, kNobody) << path;
        EXPECT_EQ(status.st_gid, kNobody) << path;
    }
    expect_no_control_directory();
}

// A dismissed prompt ends both jobs with its text; a forged result is not believed.
TEST_F(FilesystemBrokerJourney, ADismissedPromptAndAForgedResult) {
    make_source("oskavel-fs-prompt", true);
    // Stands in for a prompt the user dismisses: it writes the cancellation text to standard error
    // and exits with 1 without starting a broker.
    const std::string dismissing = oskavel_tests::engine_fixtures::write_script(
        scratch.path() + "/dismissing-prompt", "echo 'execution error: User canceled. (-128)' >&2\nexit 1\n");
    ::chmod(dismissing.c_str(), 0755);
    {
        auto session = nobody_driver(dismissing);
        const auto [analysis, done] = analyse(session, analysis_request(session, "oskavel-fs-prompt", false));
        ASSERT_FALSE(analysis.empty());
        // The job did start, so the dismissal arrives in the completion event, with an error in
        // place of a report, and the history row keeps the same text.
        EXPECT_EQ(member(done, "report").kind, json::Kind::Null);
        EXPECT_EQ(member(member(done, "error"), "message").text, "Administrator approval was cancelled");
        const json::Value row = job_row(session, analysis);
        EXPECT_EQ(member(row, "status").text, "failed");
        EXPECT_EQ(member(row, "errorMessage").text, "Administrator approval was cancelled") << dump(row);
        expect_no_control_directory();
    }
    // The real analysis, then an undelete whose prompt is dismissed.
    std::string analysis, candidate;
    {
        // Undelete accepts only a completed analysis, so a real one is made first, through the
        // prompt that does start the broker.
        auto session = nobody_driver(harness->program());
        auto [job, done] = analyse(session, analysis_request(session, "oskavel-fs-prompt", false, false));
        ASSERT_EQ(member(done, "error").kind, json::Kind::Null) << dump(done);
        analysis = job;
        candidate = ntfs_candidate(done);
    }
    {
        auto session = nobody_driver(dismissing);
        const auto [undelete_job, done] = undelete(session, analysis, candidate);
        ASSERT_FALSE(undelete_job.empty());
        // Dismissing the prompt counts as a failure with a message, not as a cancelled job. The
        // destination reported is then the chosen folder itself, without the "Oskavel Recovery"
        // subfolder of a successful run.
        EXPECT_FALSE(member(done, "cancelled").boolean);
        EXPECT_EQ(member(member(done, "error"), "message").text, "Administrator approval was cancelled");
        EXPECT_EQ(member(done, "destination").text, restored);
    }
    // A prompt that writes its own answer: a bare cancelled, which no analysis is.
    const std::string forged_answer = scratch.write(
        "forged-result.json",
        artifacts::to_json(artifacts::BrokerResultEnvelope{
            protocol::BROKER_PROTOCOL_VERSION, "@REQUEST@",
            artifacts::BrokerTerminal{artifacts::BrokerTerminal::Success{{artifacts::BrokerOperationResult::Cancelled{}}}}}));
    // The script finds the control folder from its second argument and takes the request's
    // identifier from the folder's name: for .oskavel-broker-ab12 it puts request-ab12 in place of
    // @REQUEST@ and saves the answer as result.json. The envelope thus carries the expected
    // protocol version and request name, which leaves the kind of result as the thing to be
    // refused.
    const std::string forging = oskavel_tests::engine_fixtures::write_script(
        scratch.path() + "/forging-prompt",
        "d=$(dirname \"$2\"); n=$(basename \"$d\")\nsed \"s/@REQUEST@/request-${n#.oskavel-broker-}/\" " +
            forged_answer + " > \"$d/result.json\"\n");
    ::chmod(forging.c_str(), 0755);
    auto session = nobody_driver(forging);
    const auto [forged, done] = analyse(session, analysis_request(session, "oskavel-fs-prompt", false));
    ASSERT_FALSE(forged.empty());
    EXPECT_EQ(member(member(done, "error"), "message").text, "The privileged broker returned the wrong analysis result")
        << dump(done);
    // The rejected answer leaves a failed job in the history, and that state is what the undelete
    // below runs into.
    EXPECT_EQ(member(job_row(session, forged), "status").text, "failed");
    // The candidate comes from the real analysis of the same disk, while the job is the forged
    // one. The call is refused directly, so no undelete job starts and there is no event to wait
    // for.
    const auto refused = session.call("start_filesystem_undelete", R"({"request":{"analysisJobId":)" + json_text(forged) +
                                                                        R"(,"candidateId":)" + json_text(candidate) +
                                                                        R"(,"destinationPath":)" + json_text(restored) +
                                                                        "}}");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(member(refused.value, "message").text,
              "Only a completed filesystem analysis can be used for undelete; run analysis again")
        << refused.text;
}

// A cancel while the broker's deep search reads a large empty disk.
TEST_F(FilesystemBrokerJourney, ACancelStopsTheBrokersDeepSearch) {
    use_roots_folders();
    // The disk is 2 GiB but sparse, so it costs little space, while a thorough search still has
    // enough to read for the cancel to arrive in the middle.
    make_sparse_device("oskavel-fs-large", 2048 * MiB);
    auto session = root_driver();
    const auto started =
        session.call("start_filesystem_analysis", analysis_request(session, "oskavel-fs-large", false, true));
    ASSERT_TRUE(started.ok) << started.text;
    const std::string job = started.value.text;
    // Once the broker is at work on the disk, the user cancels.
    bool analysing = false;
    // Waits for the phase "analysis" because an earlier cancel could end the job before the broker
    // reads the disk. Each wait lasts at most one second, so 600 of them allow about ten minutes;
    // a wait without an event is simply repeated.
    for (int i = 0; i < 600 && !analysing; ++i) {
        auto progress = session.wait_event("filesystem-progress", 1s);
        analysing = progress && member(*progress, "phase").text == "analysis";
    }
    ASSERT_TRUE(analysing) << "the broker never reported its analysis";
    const auto cancelled = session.call("cancel_filesystem_operation", job_args(job));
    // Success here means only that the cancel was accepted; the job's end still comes as a
    // filesystem-complete event.
    EXPECT_TRUE(cancelled.ok) << cancelled.text;
    const auto done = session.wait_event("filesystem-complete", oskavel_tests::hang_guard(120s));
    ASSERT_TRUE(done);
    // A cancel is not an error: the event still carries a report, with the status "cancelled", and
    // the history row agrees. This differs from a dismissed prompt, which gives an error and no
    // report.
    EXPECT_EQ(member(*done, "error").kind, json::Kind::Null) << dump(*done);
    EXPECT_EQ(member(member(*done, "report"), "status").text, "cancelled") << dump(*done);
    EXPECT_EQ(member(job_row(session, job), "status").text, "cancelled");
    expect_no_control_directory();
}

}  // namespace
