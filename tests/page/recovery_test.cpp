// recover_selected and its copy loop over real files, the volumes answered by a recorded machine:
// the source folder lies on CAM (A), the destination on Installer, another medium.
#include "page/commands/recovery.hpp"
#include "page/commands/results.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace recovery = oskavel_desktop::commands::recovery;
namespace results = oskavel_desktop::commands::results;
namespace copy_loop = oskavel_desktop::copy_out::copy_loop;
namespace jobs = oskavel_desktop::jobs;
namespace catalog = oskavel_desktop::catalog;
namespace json = oskavel_core::base::json;
namespace models = oskavel_core::found_files::models;
namespace fs = std::filesystem;
using Reply = std::expected<copy_loop::RecoveryRunReport, oskavel_desktop::errors::Failure>;
using oskavel_tests::read_file;

// The running recovery's cancel flag is kept under "recovery:" plus this id. Some tests swap the
// id inside a request by its length of 6 characters, so a longer id would break them.
constexpr const char* kJob = "scan-1";

// Sets up a finished scan whose source and destination lie on different recorded media. Most tests
// call run() for the whole command; those that must step in between call prepare_recovery,
// run_copy_loop and finish_recovery themselves, in that order.
class Recovery : public testing::Test {
protected:
    void SetUp() override {
        // Canonical, so that the paths given to the recorded machine read the same as paths
        // resolved later.
        root = oskavel_core::base::paths::canonicalize(temp.path()).value();
        source = make_on("source", "/dev/disk4s1", "/Volumes/CAM (A)");
        destination = make_on("destination", "/dev/disk5s1", "/Volumes/Installer");
        state = oskavel_tests::open_state(temp.mkdirs("data"));
        auto held = state.catalog->lock();
        catalog::Catalog& store = **held;
        ASSERT_TRUE(store.create_job({kJob, source, "folder"}));
        // The identity of the medium at /dev/disk4s1, where the source was placed above. A
        // recovery compares the source with it, so the two have to agree.
        ASSERT_TRUE(store.set_source_media_identity(kJob, "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304",
                                                    63864569856));
        ASSERT_TRUE(store.set_source_volume_identity(kJob, "0e239bc6-f960-3107-89cf-1c97f78bb46b", 63862472704));
        // A finished scan is the starting point; tests of refusals check that the job is still
        // Ready afterwards.
        ASSERT_TRUE(store.set_status(kJob, catalog::JobStatus::Ready, std::nullopt));
    }

    // Creates the directory under the temporary root and tells the recorded machine which device
    // and mount point answer for it. Two names on one device thus lie on the same disk.
    std::string make_on(const std::string& name, const std::string& device, const std::string& mount_point) {
        const std::string path = root + "/" + name;
        fs::create_directories(path);
        machine.tools->place(path, device, mount_point);
        return path;
    }

    // A found file in the source with these contents.
    void add_file(const std::string& id, const std::string& contents, bool recoverable = true) {
        // The id becomes the file name, so the copy of "a" is expected at a.txt in the
        // destination.
        const std::string path = source + "/" + id + ".txt";
        oskavel_tests::write_file(path, contents);
        add_item(id, path, contents.size(), recoverable);
    }
    // Writes only the catalog row and never looks at the file, so the path may name something made
    // separately. The origin keeps its default, and the select-all requests in these tests
    // therefore ask for existing files too.
    void add_item(const std::string& id, const std::string& path, std::uint64_t size, bool recoverable = true) {
        models::RecoveryItem item;
        item.id = id;
        item.source_path = path;
        // Keeps what follows the last slash; without a slash, rfind gives npos, and adding 1 wraps
        // to 0 and keeps the whole path.
        item.display_name = path.substr(path.rfind('/') + 1);
        item.kind = "document";
        item.format_name = "Text";
        item.size = size;
        item.recoverable = recoverable;
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->insert_items(kJob, std::span(&item, 1)));
    }

    std::string request(const std::string& selection, const std::string& dest) const {
        json::Writer out;
        // The selection is put in as it stands and must already be JSON. The destination is
        // written as a string value, so odd characters such as a NUL are escaped and reach the
        // reader.
        out.begin_object().key("jobId").string(kJob).key("selection").raw(selection).key("destinationPath").string(dest);
        out.end_object();
        return out.take();
    }
    std::string request(const std::string& selection) const { return request(selection, destination); }

    Reply run(const std::string& request_json) {
        auto parsed = recovery::RecoverRequest::read(json::parse(request_json).value());
        EXPECT_TRUE(parsed) << parsed.error().to_string();
        // recover_selected answers through a callback, and the future turns that into a plain
        // return value. The callback refers to the local promise, so this call must not return
        // before the reply; if no reply came, it would wait forever.
        std::promise<Reply> replied;
        recovery::recover_selected(runtime, oskavel_desktop::host::AppHandle(sink, {}), machine.host, state,
                                   std::move(*parsed), [&](Reply reply) { replied.set_value(std::move(reply)); });
        return replied.get_future().get();
    }

    catalog::JobSummary job() {
        auto held = state.catalog->lock();
        return (*held)->get_job(kJob).value().value();
    }
    catalog::RecoveryState state_of(const std::string& id) {
        auto held = state.catalog->lock();
        return (*held)->get_item(kJob, id).value()->recovery.state;
    }
    catalog::RecoveryCounts counts() {
        auto held = state.catalog->lock();
        return (*held)->recovery_counts(kJob).value();
    }
    bool flag_registered() {
        auto flags = state.cancel_flags->lock();
        // Reads the table of flags directly, under its lock, and changes nothing, whereas asking
        // for a cancel would set the flag.
        return (*flags)->contains("recovery:scan-1");
    }

    oskavel_tests::TempDir temp;
    std::string root, source, destination;
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    oskavel_desktop::state::AppState state;
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    // Declared last and so destroyed first, while the sink, the state and the machine that its
    // work refers to still exist.
    oskavel_desktop::runtime::Runtime runtime;
};

TEST(RecoverRequestReader, FormsAndRefusals) {
    auto read = [](std::string_view text) { return recovery::RecoverRequest::read(json::parse(text).value()); };
    auto array = read(R"(["scan-1",{"kind":"explicit","ids":["a"]}," /dest "])");
    ASSERT_TRUE(array) << array.error().to_string();
    // The destination is kept exactly as sent, spaces included; whether it is usable is decided
    // later by the command.
    EXPECT_EQ(array->destination_path, " /dest ");
    struct Case {
        std::string_view text, error;
    };
    // Missing fields are reported in the order jobId, selection, destinationPath, so an object
    // lacking the first two names only jobId. An array has to have exactly three elements.
    const Case cases[] = {
        {R"({"destinationPath":"/d"})", "missing field `jobId`"},
        {R"({"jobId":"j","destinationPath":"/d"})", "missing field `selection`"},
        {R"({"jobId":"j","selection":{"kind":"explicit","ids":[]}})", "missing field `destinationPath`"},
        {R"(["j",{"kind":"explicit","ids":[]}])", "invalid length 2, expected struct RecoverRequest with 3 elements"},
        {R"(["j",{"kind":"explicit","ids":[]},"/d",1])", "invalid length 4, expected struct RecoverRequest with 3 elements"},
        {R"("j")", "invalid type: string \"j\", expected struct RecoverRequest"},
    };
    for (const Case& c : cases) {
        auto refused = read(c.text);
        ASSERT_FALSE(refused.has_value()) << c.text;
        EXPECT_TRUE(refused.error().description.starts_with(c.error)) << c.text << ": " << refused.error().description;
    }
}

TEST_F(Recovery, ChosenFilesAreCopiedAndTheJobCompletes) {
    add_file("a", "alpha");
    add_file("b", "bravo bravo");
    add_file("c", "charlie");
    add_file("d", "delta");
    const Reply reply = run(request(R"({"kind":"explicit","ids":["a","b","d"]})"));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->job_id, kJob);
    EXPECT_EQ(reply->destination_path, destination);
    EXPECT_EQ(reply->recovered_count, 3u);
    EXPECT_EQ(reply->failed_count, 0u);
    // 5 bytes for a, 11 for b and 5 for d.
    EXPECT_EQ(reply->total_bytes, 21u);
    EXPECT_FALSE(reply->cancelled);
    EXPECT_EQ(read_file(destination + "/a.txt"), "alpha");
    EXPECT_EQ(read_file(destination + "/b.txt"), "bravo bravo");
    EXPECT_FALSE(fs::exists(destination + "/c.txt"));

    const catalog::JobSummary finished = job();
    EXPECT_EQ(finished.status, catalog::JobStatus::Completed);
    EXPECT_EQ(finished.final_output_path, destination);
    EXPECT_EQ(counts().recovered, 3u);
    EXPECT_EQ(state_of("c"), catalog::RecoveryState::NotRequested);
    EXPECT_FALSE(flag_registered());

    // A fast run reports its first and its last file.
    const auto events = sink->events();
    // How many events come in between depends on the speed of the run, so only the first and the
    // last are compared. The last gives 21 bytes written out of 28: the total also counts the 7
    // bytes of c, which was not chosen.
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events.front().payload.starts_with(R"({"jobId":"scan-1","completed":1,"total":3,)")) << events.front().payload;
    EXPECT_TRUE(events.back().payload.starts_with(
        R"({"jobId":"scan-1","completed":3,"total":3,"bytesWritten":21,"totalBytes":28,)"))
        << events.back().payload;
}

TEST_F(Recovery, SetUpRefusals) {
    add_file("a", "alpha");
    const std::string one = R"({"kind":"explicit","ids":["a"]})";
    auto startup = make_on("startup", "/dev/disk3s1s1", "/");
    {
        auto held = state.catalog->lock();
        // A second job over the same folder, bound to the identity of the startup drive. It is
        // used only for the refusal at the end, where the source moves to that drive.
        ASSERT_TRUE((*held)->create_job({"scan-startup", source, "folder"}));
        ASSERT_TRUE((*held)->set_source_media_identity(
            "scan-startup", "52d65e1b6e2419991e11fd4eb9d57c674d2c20b577e80d1e0d94bc71af3ae994", 500277790720));
        ASSERT_TRUE((*held)->set_source_volume_identity("scan-startup", "0e239bc6-f960-3107-89cf-1c97f78bb46b", 63862472704));
    }
    struct Case {
        std::string name, request, error;
    };
    // For the NUL case the string is built with its length, 11, since a plain literal would stop
    // at the NUL it begins with. The other cases differ from a good request in one part each.
    const Case cases[] = {
        {"blank destination", request(one, " \t "), "Choose a recovery destination"},
        {"spaces are part of the path", request(one, " " + destination),
         "The recovery destination could not be verified: No such file or directory (os error 2)"},
        {"a NUL in the path", request(one, destination + std::string("\0/elsewhere", 11)),
         "The recovery destination could not be verified: Invalid argument (os error 22)"},
        {"unknown job", R"({"jobId":"scan-9","selection":)" + one + R"(,"destinationPath":")" + destination + "\"}",
         "Recovery job was not found"},
        {"too many files", request(R"({"kind":"explicit","ids":["a","a"]})"), "The recovery selection contains duplicate files"},
    };
    for (const Case& c : cases) {
        const Reply reply = run(c.request);
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
        // Each refusal has to give back the recovery flag, or the next attempt would be turned
        // away as already running.
        EXPECT_FALSE(flag_registered()) << c.name;
    }
    // The queue is left empty and the job as it was.
    EXPECT_EQ(counts().pending, 0u);
    EXPECT_EQ(job().status, catalog::JobStatus::Ready);

    // Source and destination on one physical drive.
    oskavel_tests::write_file(startup + "/placeholder", "");
    std::string on_source = request(one, startup);
    // The job id is the first field of the request, so the first match is the one to change.
    on_source.replace(on_source.find(kJob), 6, "scan-startup");
    // Both folders are now on disk3, as different volumes of one drive. The stored volume identity
    // is changed along with it below, so that the refusal is about the shared drive and not about
    // a changed source.
    machine.tools->place(source, "/dev/disk3s5", "/System/Volumes/Data");
    {
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->set_source_volume_identity("scan-startup", "c0ffee00-1234-4abc-9def-00112233aabb", 494384795648));
    }
    // Nothing may be written there on the way to the refusal, not even a trial file made and removed.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Covers entries made, removed or changed directly in this directory. Events queue up in the
    // kernel, so even a file that is gone again by the time of the read leaves a trace.
    ASSERT_GE(inotify_add_watch(watch, startup.c_str(), IN_CREATE | IN_DELETE | IN_MODIFY), 0);
    const Reply refused = run(on_source);
    char events[4096];
    // An empty queue makes the read fail with −1, which is the wanted result; a positive count
    // means something was written.
    const ssize_t seen = read(watch, events, sizeof events);
    close(watch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Choose a recovery destination on a different physical drive from the source");
    EXPECT_LT(seen, 0) << "something was written in a destination on the source";
}

// A deep scan reopened after the drive that held its carved files was replaced: its candidates are
// not listed as if they could still be saved, and a save says where those files were, not that
// the destination chosen now is at fault, and queues nothing.
TEST_F(Recovery, AFinishedDeepScanWhoseFilesAreGoneSaysSoNotThatTheDestinationFailed) {
    const std::string kept = make_on("carved", "/dev/disk6s1", "/Volumes/Scratch");
    {
        auto held = state.catalog->lock();
        catalog::Catalog& store = **held;
        ASSERT_TRUE(store.create_job({"scan-deep", "/dev/disk7", "disk_image"}));
        // Records the folder that received the carved files. Listing, counting and saving later
        // check that this folder is still there.
        ASSERT_TRUE(store.bind_output_identity(
            "scan-deep", kept, {"unix:1:2", std::string(64, 'c'), 500, "0e239bc6-f960-3107-89cf-1c97f78bb46b", 250}));
        ASSERT_TRUE(store.set_status("scan-deep", catalog::JobStatus::Ready, std::nullopt));
        models::RecoveryItem item;
        item.id = "f1";
        item.source_path = kept + "/recup_dir.1/f0001.jpg";
        fs::create_directories(kept + "/recup_dir.1");
        oskavel_tests::write_file(item.source_path, "jpeg!");
        item.display_name = "f0001.jpg";
        item.kind = "image";
        item.format_name = "JPEG";
        item.size = 5;
        item.recoverable = true;
        ASSERT_TRUE(store.insert_items("scan-deep", std::span(&item, 1)));
    }
    // Shows that the refusals below come from removing the folder and not from the way the job was
    // set up.
    ASSERT_TRUE(results::list_scan_results(state, {.job_id = "scan-deep"})) << "listed while its files are there";
    fs::remove_all(kept);
    const std::string gone = "The files this scan recovered are no longer where it kept them: " + kept +
                             ". Reconnect the drive that held that folder and try again, or scan the source again "
                             "to find the files anew.";
    const auto listed = results::list_scan_results(state, {.job_id = "scan-deep"});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), gone);
    const auto counted = results::summarize_scan_results(state, {.job_id = "scan-deep", .filter = {}});
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().text(), gone);

    std::string asked = request(R"({"kind":"explicit","ids":["f1"]})");
    // Points the request at the deep scan; the destination stays the ordinary one and has nothing
    // wrong with it.
    asked.replace(asked.find(kJob), 6, "scan-deep");
    const Reply reply = run(asked);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(), gone);
    EXPECT_EQ(reply.error().code(), oskavel_desktop::errors::Code::Io) << "the source itself is still as it was";
    auto held = state.catalog->lock();
    // The candidate was not queued before the missing folder was noticed, and the job stays Ready
    // for another try.
    EXPECT_EQ((*held)->recovery_counts("scan-deep").value().pending, 0u);
    EXPECT_EQ((*held)->get_job("scan-deep").value()->status, catalog::JobStatus::Ready);
}

TEST_F(Recovery, ASecondRecoveryOfTheSameScanIsRefused) {
    add_file("a", "alpha");
    // Registering the flag by hand stands for a recovery in progress; no copy loop is needed for
    // the refusal.
    auto running = jobs::register_cancel_flag(state, "recovery:scan-1");
    ASSERT_TRUE(running);
    const Reply reply = run(request(R"({"kind":"explicit","ids":["a"]})"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "A recovery is already running for this scan");
    EXPECT_TRUE(flag_registered()) << "the running recovery keeps its flag";
    // The refused request must not cancel the running one either.
    EXPECT_FALSE(running->cancelled());
}

// A recovery asked for while the scan still runs is refused and changes nothing; once the scan has
// ended it runs.
TEST_F(Recovery, ARecoveryWaitsUntilItsScanHasEnded) {
    add_file("a", "alpha");
    // The scan's flag has the bare job id as its key, without the "recovery:" prefix, so a
    // recovery has to look for both.
    auto scanning = jobs::register_cancel_flag(state, kJob);
    ASSERT_TRUE(scanning);
    const Reply refused = run(request(R"({"kind":"explicit","ids":["a"]})"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "This recovery job is already running");
    EXPECT_FALSE(flag_registered());
    EXPECT_FALSE(scanning->cancelled()) << "the scan goes on";
    EXPECT_EQ(counts().pending, 0u);
    EXPECT_EQ(job().status, catalog::JobStatus::Ready);
    EXPECT_FALSE(fs::exists(destination + "/a.txt"));

    // Removes the flag as the end of a scan does. The same request then goes through, which shows
    // that the flag was the only obstacle.
    scanning->release();
    const Reply after = run(request(R"({"kind":"explicit","ids":["a"]})"));
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->recovered_count, 1u);
    EXPECT_EQ(read_file(destination + "/a.txt"), "alpha");
    EXPECT_EQ(job().status, catalog::JobStatus::Completed);
}

// A delete and a recovery of one scan asked for at the same moment: whichever looks first goes on
// and the other is refused, never both. Here the recovery is asked for while the delete clears the
// job's acquisition folder (a checkpoint's leftover there makes it look at the folder's disk).
TEST_F(Recovery, ADeleteAndARecoveryAskedForTogetherNeverBothGoOn) {
    add_file("a", "alpha");
    // On the same recorded device as the destination; it matters only as the folder the delete has
    // to clear.
    const std::string workspace = make_on("workspace", "/dev/disk5s1", "/Volumes/Installer");
    {
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->bind_acquisition(kJob, {"physical_device", workspace + "/image.img", workspace + "/image.map",
                                                     "unix:1:2", std::string(64, 'b'), 4096, std::nullopt}));
    }
    oskavel_tests::write_file(workspace + "/.image.map.1.2.3.pending", "");
    bool asked = false;
    std::optional<Reply> recovered;
    // Called when the recorded machine is asked something, which puts the recovery in the middle
    // of the delete. The guard is needed because the recovery may ask the machine too and would
    // otherwise start another one from inside itself.
    machine.tools->on_call = [&](const std::string&) {
        if (std::exchange(asked, true)) return;
        // Waits for the recovery's reply while the delete stands still, so the delete must not be
        // holding a lock that the recovery needs.
        recovered = run(request(R"({"kind":"explicit","ids":["a"]})"));
    };
    const auto deleted = jobs::delete_scan_job(machine.host, state, kJob);
    // The callback refers to locals of this test and is taken away before they go.
    machine.tools->on_call = nullptr;
    ASSERT_TRUE(recovered) << "the delete looked at no disk";
    EXPECT_EQ(deleted, true);
    ASSERT_FALSE(recovered->has_value()) << "the recovery went on as the job was deleted";
    // The delete came first, so to the recovery the job is already gone although the delete has
    // not returned.
    EXPECT_EQ(recovered->error(), "Recovery job was not found");
    EXPECT_FALSE(fs::exists(destination + "/a.txt"));
    EXPECT_FALSE(flag_registered());
}

TEST_F(Recovery, NothingPendingCompletesAtOnce) {
    add_file("a", "alpha");
    ASSERT_TRUE(run(request(R"({"kind":"explicit","ids":["a"]})")));
    // The same directory spelled differently: the report must give back the path as it was sent,
    // not a tidied one.
    const std::string as_sent = destination + "//";
    const Reply again = run(request(R"({"kind":"explicit","ids":["a"]})", as_sent));
    ASSERT_TRUE(again) << again.error().text();
    // The file is already recovered, so nothing is queued and the loop has no work. The other
    // fields keep their defaults: no files, no bytes, not cancelled.
    EXPECT_EQ(*again, (copy_loop::RecoveryRunReport{.job_id = kJob, .destination_path = as_sent}));
    EXPECT_EQ(job().status, catalog::JobStatus::Completed);
    EXPECT_FALSE(flag_registered());
}

TEST_F(Recovery, AVanishedSourceFileFailsAloneAndTheRunGoesOn) {
    add_file("a", "alpha");
    add_file("b", "bravo");
    // Removed after its row was written, so the failure shows up only when the copy is tried.
    fs::remove(source + "/a.txt");
    const Reply reply = run(request(R"({"kind":"allMatching","filter":{"includeExistingFiles":true}})"));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->recovered_count, 1u);
    EXPECT_EQ(reply->failed_count, 1u);
    // The reply says why, not only how many.
    ASSERT_TRUE(reply->first_failure);
    EXPECT_NE(reply->first_failure->find("No such file or directory"), std::string::npos) << *reply->first_failure;
    EXPECT_EQ(reply->first_failure_count, 1u);
    // The failure has to survive into the JSON reply as well, as an object with its message and
    // count.
    const auto written = json::parse(reply->to_json()).value();
    const json::Value& first = oskavel_tests::member(written, "firstFailure");
    EXPECT_EQ(oskavel_tests::member(first, "message").text, *reply->first_failure);
    EXPECT_EQ(oskavel_tests::member(first, "count").unsigned_integer, 1u);
    EXPECT_EQ(state_of("a"), catalog::RecoveryState::Failed);
    EXPECT_EQ(state_of("b"), catalog::RecoveryState::Recovered);
    // One failed file does not fail the job.
    EXPECT_EQ(job().status, catalog::JobStatus::Completed);
}

TEST_F(Recovery, CancelBeforeTheLoopCopiesNothing) {
    add_file("a", "alpha");
    auto parsed = recovery::RecoverRequest::read(json::parse(request(R"({"kind":"explicit","ids":["a"]})")).value());
    // Everything up to the copying: the selection is queued, the flag registered and the job set
    // to Recovering. Calling the steps one by one leaves a gap in which to cancel.
    auto prepared = recovery::prepare_recovery(oskavel_desktop::host::AppHandle(sink, {}), machine.host, state, *parsed);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(job().status, catalog::JobStatus::Recovering);
    EXPECT_EQ(jobs::cancel_recovery(state, kJob), true);
    // `next` holds either the inputs of the loop or another outcome; with a file pending it is the
    // inputs, and std::get would throw otherwise.
    auto& inputs = std::get<copy_loop::CopyLoopInputs>(prepared->next);
    const Reply reply = recovery::finish_recovery(state, kJob, std::move(prepared->registration),
                                                  copy_loop::run_copy_loop(inputs));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(reply->cancelled);
    EXPECT_EQ(reply->recovered_count, 0u);
    // The file stays queued, so a later recovery can still take it.
    EXPECT_EQ(state_of("a"), catalog::RecoveryState::Pending);
    EXPECT_EQ(job().status, catalog::JobStatus::Cancelled);
    EXPECT_FALSE(flag_registered());
}

TEST_F(Recovery, CancelDuringALargeCopyLeavesItPendingAndNothingPartial) {
    add_file("a", "alpha");
    const std::string large = source + "/large.bin";
    std::ofstream(large).close();
    // Sets the size to 768 MiB without writing any data. The file costs little to make, yet
    // copying it takes long enough to be caught halfway.
    ASSERT_EQ(::truncate(large.c_str(), 768LL << 20), 0);
    add_item("large", large, 768ULL << 20);
    std::thread watcher;
    std::atomic<bool> returned{false}, seen{false};
    // The first event comes once the small file is done, just as the large one is next. A joinable
    // watcher means it was already started, so later events do nothing.
    sink->on_event = [&](const oskavel_tests::SentEvent&) {
        if (watcher.joinable()) return;
        watcher = std::thread([&] {
            // Looks for the partial file until it shows up or the run is over. Without the second
            // condition a copy that was too quick would leave the thread looping and the join
            // below waiting.
            while (!returned) {
                for (const auto& entry : fs::directory_iterator(destination)) {
                    if (entry.path().filename().string().ends_with(".oskavel-partial")) {
                        seen = true;
                        EXPECT_EQ(jobs::cancel_recovery(state, kJob), true);
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    };
    const Reply reply = run(request(R"({"kind":"explicit","ids":["a","large"]})"));
    returned = true;
    // Must come before the ASSERTs: they return from the test, and destroying a thread that was
    // not joined ends the program.
    if (watcher.joinable()) watcher.join();
    ASSERT_TRUE(seen) << "the copy ended before its partial file was seen";
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(reply->cancelled);
    EXPECT_EQ(reply->recovered_count, 1u);
    EXPECT_EQ(state_of("a"), catalog::RecoveryState::Recovered);
    EXPECT_EQ(state_of("large"), catalog::RecoveryState::Pending);
    EXPECT_EQ(job().status, catalog::JobStatus::Cancelled);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(destination)) left.push_back(entry.path().filename().string());
    // The finished copy stays, and the partial one is removed with the cancel.
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt"}));
}

// A copy that comes back interrupted is a cancellation only when the user cancelled; otherwise it
// is that file's failure and the run goes on with the others.
TEST_F(Recovery, AnInterruptedCopyIsSettledByTheCancelFlag) {
    // The expected states of three files copied in order, of which the second comes back
    // interrupted, and the expected counts of the reply.
    struct Case {
        std::string name;
        bool cancel_first;
        catalog::RecoveryState first, second, third;
        std::uint64_t recovered, failed;
        bool cancelled;
        catalog::JobStatus status;
    };
    using S = catalog::RecoveryState;
    // Without a cancel, the second file fails and the third is still copied: 2 recovered, 1
    // failed. With one, the second and third stay pending and nothing counts as failed.
    const Case cases[] = {
        {"no cancel", false, S::Recovered, S::Failed, S::Recovered, 2, 1, false, catalog::JobStatus::Completed},
        {"cancelled", true, S::Recovered, S::Pending, S::Pending, 1, 0, true, catalog::JobStatus::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run in the same job, so each takes names of its own and finds no file already
        // settled by the other.
        const std::string first = c.name + "-1", second = c.name + "-2", third = c.name + "-3";
        for (const std::string& id : {first, second, third}) add_file(id, "contents of " + id);
        auto parsed = recovery::RecoverRequest::read(json::parse(request(
            R"({"kind":"explicit","ids":[")" + first + R"(",")" + second + R"(",")" + third + R"("]})")).value());
        auto prepared = recovery::prepare_recovery(oskavel_desktop::host::AppHandle(sink, {}), machine.host, state, *parsed);
        ASSERT_TRUE(prepared) << prepared.error().text();
        auto& inputs = std::get<copy_loop::CopyLoopInputs>(prepared->next);
        // The loop's own flag, held apart from the inputs so that the replaced copy step can raise
        // it as a user's cancel would.
        const auto flag = inputs.cancel;
        // Replaces the copying of the second file only; the others go through the real session, so
        // their copies do exist.
        inputs.copy_file = [&](auto& session, const models::RecoveryItem& item, const std::atomic<bool>& cancel,
                               std::uint64_t limit) -> oskavel_core::base::errors::IoResult<models::RecoveredFile> {
            if (item.id != second) return session.recover(item, &cancel, limit);
            if (c.cancel_first) flag->store(true);
            return oskavel_core::base::errors::fail(oskavel_core::base::errors::make(
                oskavel_core::base::errors::IoErrorKind::Interrupted,
                "the partial copy was removed by another recovery before it was locked"));
        };
        const Reply reply = recovery::finish_recovery(state, kJob, std::move(prepared->registration),
                                                      copy_loop::run_copy_loop(inputs));
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->recovered_count, c.recovered);
        EXPECT_EQ(reply->failed_count, c.failed);
        EXPECT_EQ(reply->cancelled, c.cancelled);
        EXPECT_EQ(state_of(first), c.first);
        EXPECT_EQ(state_of(second), c.second);
        EXPECT_EQ(state_of(third), c.third);
        EXPECT_EQ(job().status, c.status);
        // Whatever the ending, no file may stay claimed, as no later run would pick it up.
        EXPECT_EQ(counts().claimed, 0u);
        EXPECT_FALSE(flag_registered());
    }
}

TEST_F(Recovery, ASwappedDestinationStopsTheRun) {
    for (int i = 0; i < 5; ++i) add_file("f" + std::to_string(i), "file " + std::to_string(i));
    bool swapped = false;
    // Fires after f0 is copied and does its work once. The new directory has the old path but is
    // another directory, so comparing paths alone would not notice the swap.
    sink->on_event = [&](const oskavel_tests::SentEvent&) {
        if (std::exchange(swapped, true)) return;
        fs::rename(destination, destination + ".moved");
        fs::create_directory(destination);
    };
    const Reply reply = run(request(R"({"kind":"allMatching","filter":{"includeExistingFiles":true}})"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "The recovery destination directory could not be verified as the originally selected directory");
    const catalog::JobSummary failed = job();
    EXPECT_EQ(failed.status, catalog::JobStatus::Failed);
    EXPECT_EQ(failed.error_message, reply.error().text());
    // The one file copied before the swap went with the chosen directory and is recorded as
    // recovered; the others go back to the queue, and nothing was written into the newcomer.
    EXPECT_EQ(state_of("f0"), catalog::RecoveryState::Recovered);
    EXPECT_EQ(read_file(destination + ".moved/f0.txt"), "file 0");
    EXPECT_EQ(counts().claimed, 0u);
    // Of five files one is recorded as recovered, and the four claims left go back to pending.
    EXPECT_EQ(counts().pending, 4u);
    EXPECT_TRUE(fs::is_empty(destination));
    EXPECT_FALSE(flag_registered());

    sink->on_event = nullptr;
    // A new request chooses the directory now at that path, so the newcomer is accepted. It copies
    // the four that are left, which makes 5 recovered in all.
    const Reply again = run(request(R"({"kind":"allMatching","filter":{"includeExistingFiles":true}})"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->recovered_count, 4u);
    EXPECT_EQ(counts().recovered, 5u);
}

// A step that fails after a batch's files are copied fails the run, but the copies' rows say
// where they are and the claims without a copy go back to the queue: the next run copies only
// what is missing, and no file is copied twice.
TEST_F(Recovery, AFailureAfterCopyingKeepsTheCopiesRecorded) {
    using Step = copy_loop::BatchStep;
    // Names the step that fails and how the batch stands when it does. The name also starts the
    // ids of the case's files, so the cases do not meet in the shared job and destination.
    struct Case {
        std::string name;
        Step step;
        bool stop_after_first;  // the batch stops early: two claims are left without an outcome
        bool persists = false;  // the step fails every time it is tried, not just once
        bool throws = false;    // instead of a failed step, the copy of the second file throws
    };
    // "all-sync" has to come before "all-sync-again": its prefix "all-sync-" also matches the
    // other's file names, which would be counted with its own if they were there first.
    const Case cases[] = {
        {"all-recheck", Step::RecheckDestination, false},
        {"one-recheck", Step::RecheckDestination, true},
        {"all-sync", Step::SyncNames, false},
        {"one-sync", Step::SyncNames, true},
        {"all-sync-again", Step::SyncNames, false, true},
        {"all-write", Step::WriteBack, false},
        {"one-write", Step::WriteBack, true},
        {"one-thrown", Step::WriteBack, true, false, true},
    };
    const auto names_in_destination = [&](const std::string& prefix) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(destination)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix)) names.push_back(name);
        }
        // Directory listings come in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> ids{c.name + "-1", c.name + "-2", c.name + "-3"};
        for (const std::string& id : ids) add_file(id, "contents of " + id);
        const std::string chosen =
            request(R"({"kind":"explicit","ids":[")" + ids[0] + R"(",")" + ids[1] + R"(",")" + ids[2] + R"("]})");
        auto parsed = recovery::RecoverRequest::read(json::parse(chosen).value());
        auto prepared = recovery::prepare_recovery(oskavel_desktop::host::AppHandle(sink, {}), machine.host, state, *parsed);
        ASSERT_TRUE(prepared) << prepared.error().text();
        auto& inputs = std::get<copy_loop::CopyLoopInputs>(prepared->next);
        const auto flag = inputs.cancel;
        const std::string fault = "the " + c.name + " step failed";
        if (c.stop_after_first) {
            // Lets the first file through and stops at the second, either by throwing or by a
            // cancel that comes back as interrupted. One copy then has its outcome and two claims
            // have none.
            inputs.copy_file = [&](auto& session, const models::RecoveryItem& item, const std::atomic<bool>& cancel,
                                   std::uint64_t limit) -> oskavel_core::base::errors::IoResult<models::RecoveredFile> {
                if (item.id != ids[1]) return session.recover(item, &cancel, limit);
                if (c.throws) throw std::runtime_error(fault);
                flag->store(true);
                return oskavel_core::base::errors::fail(
                    oskavel_core::base::errors::make(oskavel_core::base::errors::IoErrorKind::Interrupted, "cancelled"));
            };
        }
        bool failed_once = false;
        inputs.fail_step = [&](Step step) -> std::optional<std::string> {
            // The order of the tests matters: failed_once is set only when the wanted step is
            // reached. The first try then fails and a second succeeds, unless `persists` makes
            // each try fail. When the copy itself throws, no step is failed on top of it.
            if (c.throws || step != c.step || (std::exchange(failed_once, true) && !c.persists)) return std::nullopt;
            return fault;
        };
        // As the worker does: an exception out of the loop becomes lost work.
        oskavel_desktop::runtime::WorkResult<Reply> outcome = std::unexpected(oskavel_desktop::runtime::LostWork{});
        try {
            outcome = Reply(copy_loop::run_copy_loop(inputs));
        } catch (...) {
            outcome = std::unexpected(oskavel_desktop::runtime::lost_by_exception(std::current_exception()));
        }
        // Settles the job whichever way the loop ended: it takes the loop's result or the lost
        // work, and with the registration also the duty to drop the flag.
        const Reply reply = recovery::finish_recovery(state, kJob, std::move(prepared->registration), std::move(outcome));
        ASSERT_FALSE(reply.has_value());
        // A failed step reports its own text. An exception is reported as a stopped worker, with
        // the text of the exception at the end.
        const std::string reported =
            c.throws ? "Recovery worker stopped unexpectedly: the work ended by a fatal error: " + fault : fault;
        EXPECT_EQ(reply.error(), reported);
        EXPECT_EQ(job().status, catalog::JobStatus::Failed);
        EXPECT_EQ(job().error_message, reported);
        EXPECT_EQ(counts().claimed, 0u);

        // One copy when the batch stopped at the second file, otherwise all three, even though the
        // run itself failed.
        const std::size_t copied = c.stop_after_first ? 1 : 3;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto held = state.catalog->lock();
            const catalog::ResultRecovery recorded = (*held)->get_item(kJob, ids[i]).value()->recovery;
            if (i < copied) {
                EXPECT_EQ(recorded.state, catalog::RecoveryState::Recovered) << ids[i];
                // The row has to say where the copy lies, or the next run could not know that the
                // file is done.
                EXPECT_EQ(recorded.destination_path, destination + "/" + ids[i] + ".txt");
            } else {
                EXPECT_EQ(recorded.state, catalog::RecoveryState::Pending) << ids[i];
            }
        }
        EXPECT_EQ(names_in_destination(c.name + "-").size(), copied);

        // Goes through the whole command, without the hooks set above. The chosen ids include
        // files already recovered, which are accepted and not queued again.
        const Reply again = run(chosen);
        ASSERT_TRUE(again) << again.error().text();
        // 3 − 3 = 0 after a full batch and 3 − 1 = 2 after a stopped one.
        EXPECT_EQ(again->recovered_count, ids.size() - copied);
        for (const std::string& id : ids) EXPECT_EQ(state_of(id), catalog::RecoveryState::Recovered) << id;
        // The exact list shows that no file was copied a second time under another ending.
        EXPECT_EQ(names_in_destination(c.name + "-"),
                  (std::vector<std::string>{ids[0] + ".txt", ids[1] + ".txt", ids[2] + ".txt"}));
    }
}

TEST_F(Recovery, ALostCopyLoopFailsTheJobWithTheLostWorkerText) {
    add_file("a", "alpha");
    auto parsed = recovery::RecoverRequest::read(json::parse(request(R"({"kind":"explicit","ids":["a"]})")).value());
    auto prepared = recovery::prepare_recovery(oskavel_desktop::host::AppHandle(sink, {}), machine.host, state, *parsed);
    ASSERT_TRUE(prepared) << prepared.error().text();
    // The loop is never run: lost work is handed over in place of its result, as when a worker
    // ends without an answer.
    const Reply reply = recovery::finish_recovery(state, kJob, std::move(prepared->registration),
                                                  std::unexpected(oskavel_desktop::runtime::LostWork{"it ended"}));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "Recovery worker stopped unexpectedly: it ended");
    EXPECT_EQ(job().error_message, reply.error().text());
    // Preparing had set the job to Recovering; without this last step it would stay that way, with
    // its flag still registered.
    EXPECT_EQ(job().status, catalog::JobStatus::Failed);
    EXPECT_FALSE(flag_registered());
}

}  // namespace
