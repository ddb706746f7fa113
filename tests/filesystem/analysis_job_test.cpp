// The filesystem analysis job with the real TestDisk on disk images: both runs on MBR and GPT
// disks holding FAT16 and NTFS, the stored record and the cache, the refusals that must leave no
// catalog job behind, a cancelled deep search, a thread the system refuses, and the merge of the
// two runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <future>
#include <stdexcept>
#include <system_error>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/jobs.hpp"
#include "domain/packaged_engines.hpp"
#include "features/filesystem/requests.hpp"
#include "fixtures.hpp"
#include "page/commands/filesystem_jobs.hpp"
#include "page/registry.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
namespace json = oskavel_core::base::json;
namespace testdisk = oskavel_core::engines::testdisk;
namespace loops = oskavel_tests::loop_devices;
namespace disk_tools = oskavel_desktop::linux_host::disk_tools;
using oskavel_tests::member;
using oskavel_tests::sha256_of;

// The literal is an int, 1048576, but the constant is 64 bits wide, so products made with it are
// computed in 64 bits. The largest here, 2048 * MiB, is 2147483648, one more than a 32-bit int can
// hold.
constexpr std::uint64_t MiB = 1 << 20;

using filesystem_tests::json_text;
using filesystem_tests::text_of;

// Asks for TestDisk through the same program directories that SetUp gives the registry's app, so
// the decision to skip and the job's own lookup concern the same engine. No event is sent on the
// way, hence the null sink.
bool engines_built() { return fs::find_testdisk(oskavel_tests::make_app(nullptr, oskavel_desktop::host::program_directories())).has_value(); }

// A catalog and jobs directory on a mounted ext4 disk of their own, and the registry the page calls.
class AnalysisJob : public ::testing::Test {
protected:
    using registry_reply = oskavel_desktop::registry::Reply;

    // Builds the layers from the bottom up: loop device, mount, state, registry. A skip or a fatal
    // failure here keeps googletest from running the test's body, so the bodies may use the
    // optionals without checking them. The two skips come first, before any device is attached.
    void SetUp() override {
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (!engines_built()) GTEST_SKIP() << "the build has no packaged TestDisk";
        auto disk = loops::ext4_disk(scratch.path() + "/data.img", 160 * MiB, "data");
        ASSERT_TRUE(disk) << disk.error();
        data_disk.emplace(std::move(*disk));
        data_dir = scratch.mkdirs("data");
        auto mounted = loops::Mounted::mount(data_disk->node(), data_dir);
        ASSERT_TRUE(mounted) << mounted.error();
        data_mount.emplace(std::move(*mounted));
        // The state opens only after the mount. Opened earlier, its files would go into the plain
        // scratch directory and then be hidden beneath the mounted disk, and the tests that grow
        // that disk would have nothing of the job's on it.
        state.emplace(oskavel_tests::open_state(data_dir));
        registry.emplace(runtime, oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories()),
                         disk_tools::host());
        registry->manage(*state);
    }

    // Turns the registry's callback into a plain return value by waiting on a promise. The
    // callback refers to the promise on this stack frame, which holds because the function stays
    // here until the reply is set. There is no time limit: a command that does not reply blocks
    // the test.
    registry_reply call(std::string_view command, const std::string& args) {
        std::promise<oskavel_desktop::registry::Reply> reply;
        registry->invoke_json(command, args, [&](oskavel_desktop::registry::Reply r) { reply.set_value(std::move(r)); });
        return reply.get_future().get();
    }

    // Starts an analysis of `image` and answers its job identifier.
    std::string start_image(const std::string& image, std::string_view extra = "") {
        // `extra` is pasted in behind the closing brace of the source object, so it has to bring
        // its own leading comma: `,"thorough":false` gives
        // {"request":{"source":{...},"thorough":false}}. An empty `extra` leaves the request with
        // its source alone.
        auto reply = call("start_filesystem_analysis", R"({"request":{"source":{"kind":"diskImage","path":)" +
                                                           json_text(image) + "}" + std::string(extra) + "}}");
        // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and this
        // function has one to return. After a refusal the caller gets an empty identifier unless
        // the reply is a JSON string.
        EXPECT_TRUE(reply.ok) << reply.json;
        auto id = json::parse(reply.json);
        return id && id->kind == json::Kind::String ? id->text : std::string();
    }

    // The "filesystem-complete" payload of `job_id`, the only one it sends.
    json::Value completion(const std::string& job_id, std::chrono::seconds limit = std::chrono::seconds(120)) {
        // The counter goes up with each call, so a test that runs several jobs in turn asks for
        // the next completion and not for the first one again. This relies on the jobs running one
        // after another; the jobId comparison below catches an event that belongs to a different
        // one.
        auto event = sink->wait_for("filesystem-complete", completions_seen++, limit);
        if (!event) {
            ADD_FAILURE() << "no filesystem-complete for " << job_id;
            return {};
        }
        auto payload = json::parse(event->payload);
        EXPECT_TRUE(payload);
        EXPECT_EQ(text_of(member(*payload, "jobId")), job_id);
        return payload ? std::move(*payload) : json::Value{};
    }

    // Lists at most 100 jobs, far more than a test here creates. The catalog stays locked until
    // the return, so callers get a snapshot of their own and hold no lock while they check it.
    std::vector<oskavel_desktop::catalog::JobSummary> jobs() {
        auto catalog = state->catalog->lock();
        auto listed = (*catalog)->list_jobs(100);
        EXPECT_TRUE(listed);
        return listed ? std::move(*listed) : std::vector<oskavel_desktop::catalog::JobSummary>{};
    }

    // A failed lookup and an unknown identifier both come back as an empty optional. Tests that
    // need to tell a missing job from a wrong status assert on the optional before they read it.
    std::optional<oskavel_desktop::catalog::JobSummary> job(const std::string& id) {
        auto catalog = state->catalog->lock();
        auto found = (*catalog)->get_job(id);
        return found ? *found : std::nullopt;
    }

    // Takes the same lock as the job's thread and the cancel command. Do not call it from code
    // that already holds `cancel_flags`.
    bool flag_registered(const std::string& id) {
        auto flags = state->cancel_flags->lock();
        return (*flags)->contains(id);
    }

    // The thread removes its flag before its last event, which completion() has waited for.
    bool flag_removed(const std::string& id) { return !flag_registered(id); }

    // The order of these members matters, as they are destroyed from the last to the first: the
    // registry and the state go before the mount, the mount before its loop device, and the device
    // before the scratch directory holding its image. Moving the state above the mount would leave
    // it open on a disk being unmounted.
    oskavel_tests::TempDir scratch;
    std::optional<loops::LoopDevice> data_disk;
    std::optional<loops::Mounted> data_mount;
    std::string data_dir;
    std::optional<oskavel_desktop::state::AppState> state;
    // Shared, because the registry's app and the apps that some tests make for themselves send to
    // the same sink. That is how completion() also sees jobs started without the registry.
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::runtime::Runtime runtime;
    std::optional<oskavel_desktop::registry::CommandRegistry> registry;
    std::size_t completions_seen = 0;
};

// Finds the listing's own row for a start sector. A deep search may report the same place again,
// and such a row is passed over because its `foundBy` differs. The result points into
// `candidates`, which must outlive it; null means that the listing has no partition there.
const json::Value* candidate_at(const json::Value& candidates, std::uint64_t start) {
    for (const auto& c : candidates.items)
        if (member(c, "startSector").unsigned_integer == start && member(c, "foundBy").text == "partition-list") return &c;
    return nullptr;
}

TEST_F(AnalysisJob, FindsBothPartitionsOfMbrAndGptImages) {
    if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
    for (const bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "GPT" : "MBR");
        const std::string image = scratch.path() + (gpt ? "/gpt.img" : "/mbr.img");
        auto disk = loops::make_fat_ntfs_disk(image, gpt);
        ASSERT_TRUE(disk) << disk.error();
        // An image with write permission is refused before a job exists, so each image meant to be
        // analysed is made read-only first.
        ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
        // Taken before the job starts and compared at the end of the pass, to show that two runs
        // of the real engine left the image's bytes alone.
        const auto before = sha256_of(image);
        ASSERT_TRUE(before) << before.error();

        const std::string id = start_image(image);
        ASSERT_TRUE(id.starts_with("filesystem-")) << id;
        // The flag is there by the time the start command has replied, so a cancel sent straight
        // after the reply has something to set. Both TestDisk runs still lie between this point
        // and the flag's removal.
        EXPECT_TRUE(flag_registered(id));
        const auto done = completion(id);
        EXPECT_EQ(member(done, "error").kind, json::Kind::Null) << member(member(done, "error"), "message").text;
        const auto& report = member(done, "report");
        EXPECT_EQ(text_of(member(report, "sourcePath")), image);
        EXPECT_EQ(text_of(member(report, "status")), "completed");
        EXPECT_EQ(text_of(member(report, "detectedPartitionTable")), gpt ? "GPT" : "MBR");
        EXPECT_EQ(member(report, "sectorSize").unsigned_integer, 512u);

        const auto& candidates = member(report, "candidates");
        // The expected sectors come from the values the disk was made with and not from constants,
        // so the same checks serve both partition tables although their layouts may differ.
        const json::Value* fat = candidate_at(candidates, disk->fat_start);
        ASSERT_NE(fat, nullptr) << report.text;
        EXPECT_EQ(member(*fat, "index").unsigned_integer, 1u);
        EXPECT_EQ(text_of(member(*fat, "filesystem")), "FAT16");
        EXPECT_EQ(text_of(member(*fat, "label")), "FATPART");
        EXPECT_EQ(member(*fat, "sectorCount").unsigned_integer, disk->fat_sectors);
        // Undelete is decided by filesystem: the FAT16 row must refuse it and give a reason, while
        // the NTFS row below must offer it with a null limitation. Exactly one of the two fields
        // carries the answer in each case.
        EXPECT_FALSE(member(*fat, "undeleteSupported").boolean);
        EXPECT_TRUE(text_of(member(*fat, "undeleteLimitation")).starts_with("TestDisk documents undelete for this filesystem only"));
        const json::Value* ntfs = candidate_at(candidates, disk->ntfs_start);
        ASSERT_NE(ntfs, nullptr);
        EXPECT_EQ(member(*ntfs, "index").unsigned_integer, 2u);
        EXPECT_EQ(text_of(member(*ntfs, "filesystem")), "NTFS") << "GPT rows name the type, not the filesystem";
        EXPECT_EQ(text_of(member(*ntfs, "label")), "DATA");
        EXPECT_EQ(member(*ntfs, "sectorCount").unsigned_integer, disk->ntfs_sectors);
        EXPECT_TRUE(member(*ntfs, "undeleteSupported").boolean);
        EXPECT_EQ(member(*ntfs, "undeleteLimitation").kind, json::Kind::Null);
        // Rows from the deep search may or may not appear, so their number is not checked. Those
        // that do must have neither a partition number nor undelete.
        for (const auto& c : candidates.items) {
            if (text_of(member(c, "foundBy")) == "partition-list") continue;
            EXPECT_EQ(member(c, "index").kind, json::Kind::Null) << "a searched partition has no number";
            EXPECT_FALSE(member(c, "undeleteSupported").boolean);
        }
        // Device paths must not reach the page in any event, progress included. The sink keeps its
        // events, so the second pass goes over those of the MBR job once more.
        for (const auto& event : sink->events())
            EXPECT_EQ(event.payload.find("/dev/"), std::string::npos) << event.name << ": " << event.payload;

        const auto summary = job(id);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->status, oskavel_desktop::catalog::JobStatus::Ready);
        EXPECT_EQ(summary->source_kind, "filesystem");
        EXPECT_EQ(summary->source_path, image);
        auto cached = fs::lookup_analysis_cache(*state, id);
        // Two levels are checked: the outer value fails when the lookup itself fails, the inner
        // pointer is null when nothing is cached for the job. Both must hold before `**cached` is
        // read below.
        ASSERT_TRUE(cached && *cached);
        auto stored = fs::load_analysis_record_unvalidated(*state->jobs_dir, id);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(*stored, **cached) << "the record reads back as cached";
        EXPECT_EQ(stored->candidates().size(), candidates.items.size());
        struct stat directory {};
        ASSERT_EQ(::stat((*state->jobs_dir + "/" + id).c_str(), &directory), 0);
        // The mask drops the file-type bits from st_mode and keeps the permission, set-id and
        // sticky bits. What is left must be 0700: the job's directory is open to its owner only.
        EXPECT_EQ(directory.st_mode & 07777, 0700u);
        EXPECT_TRUE(flag_removed(id));
        // If the image cannot be read, value_or puts in a text that no digest equals, so a failed
        // hash fails the comparison too.
        EXPECT_EQ(sha256_of(image).value_or("(unreadable)"), *before) << "the image is never written";
    }
}

TEST_F(AnalysisJob, ProgressNamesThePhaseAndEndsComplete) {
    const std::string image = scratch.path() + "/blank.img";
    ASSERT_TRUE(loops::make_image(image, 8 * MiB));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    // A request made on hearing of the end must not be refused as if the analysis still ran.
    std::atomic<bool> running_at_end{false};
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        if (event.name != "filesystem-complete") return;
        auto flags = state->cancel_flags->lock();
        // Looks at the whole map and not at one identifier, as the identifier may not have reached
        // the test when the event is sent. With one job in this test, an empty map means that its
        // flag is gone.
        running_at_end = !(*flags)->empty();
    };
    // Turning "thorough" off leaves out the deep search but not the second run, so two runs still
    // report progress, and the "analysis" directory checked below must exist.
    const std::string id = start_image(image, R"(,"thorough":false)");
    const auto done = completion(id);
    EXPECT_FALSE(running_at_end) << "the cancel flag outlived the completion event";
    std::vector<std::string> phases;
    for (const auto& event : sink->events()) {
        if (event.name != "filesystem-progress") continue;
        auto payload = json::parse(event.payload);
        ASSERT_TRUE(payload);
        EXPECT_EQ(text_of(member(*payload, "jobId")), id);
        phases.push_back(text_of(member(*payload, "phase")));
    }
    // Two is the least that two runs can give with one event each. The exact number depends on how
    // many rounds TestDisk takes, so only the lower bound, the allowed phases and the last phase
    // are fixed.
    ASSERT_GE(phases.size(), 2u) << "one event per round of each run";
    EXPECT_EQ(phases.back(), "complete");
    for (const auto& phase : phases) EXPECT_TRUE(phase == "analysis" || phase == "complete") << phase;
    EXPECT_TRUE(std::filesystem::exists(*state->jobs_dir + "/" + id + "/analysis")) << "thorough false still analyses";
    EXPECT_EQ(sink->events().back().name, "filesystem-complete");
    (void)done;
}

// Each request breaks a single rule and must be refused in the command's own reply. The catalog
// and the disk are then looked at once, after all the refusals, so a single job left by any of
// them would show.
TEST_F(AnalysisJob, RefusalsBeforeTheJobLeaveNoCatalogJob) {
    const std::string writable = scratch.write("writable.img", std::string(4096, 'x'));
    const std::string directory = scratch.mkdirs("folder.img");
    const std::string read_only = scratch.write("ro.img", std::string(4096, 'x'));
    ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
    const std::string empty = scratch.write("empty.img", "");
    ASSERT_EQ(::chmod(empty.c_str(), 0444), 0);
    struct Case {
        std::string request;
        std::string message;
    };
    auto image_source = [](const std::string& path) { return R"({"kind":"diskImage","path":)" + json_text(path) + "}"; };
    // Messages are compared by their beginning, because the one for a missing image goes on with
    // the system's reason. folder.img is not made read-only and still gets the message about
    // regular files, so the kind of file is judged before its permissions. The last case uses the
    // valid ro.img, which leaves the workspace as the only thing to refuse.
    const Case cases[] = {
        {R"({"source":)" + image_source(writable) + "}", "Make the disk image read-only before filesystem analysis or recovery"},
        {R"({"source":)" + image_source("relative.img") + "}", "The disk image path must be absolute"},
        {R"({"source":)" + image_source(directory) + "}", "The filesystem source must be a regular disk-image file"},
        {R"({"source":)" + image_source(scratch.path() + "/missing.img") + "}", "Could not resolve the disk image: "},
        {R"({"source":)" + image_source(empty) + "}", "The disk image is empty"},
        {R"({"source":)" + image_source(read_only) + R"(,"workspacePath":)" + json_text(data_dir) + "}",
         "A separate filesystem-analysis workspace is used only for live physical disks"},
    };
    for (const auto& c : cases) {
        const auto reply = call("start_filesystem_analysis", R"({"request":)" + c.request + "}");
        ASSERT_FALSE(reply.ok) << c.request;
        auto error = json::parse(reply.json);
        ASSERT_TRUE(error);
        EXPECT_TRUE(text_of(member(*error, "message")).starts_with(c.message)) << reply.json;
    }
    EXPECT_TRUE(jobs().empty());
    // The jobs directory is made by the first job that gets as far as needing it, so its absence
    // shows that no refusal got that far.
    EXPECT_FALSE(std::filesystem::exists(*state->jobs_dir)) << "no directory is made for a refused job";
}

TEST_F(AnalysisJob, ImagesWithoutPartitionsEndWithoutHanging) {
    const std::string zeros = scratch.path() + "/zeros.img";
    ASSERT_TRUE(loops::make_image(zeros, 4 * MiB));
    ASSERT_EQ(::chmod(zeros.c_str(), 0444), 0);
    // A single byte is less than one 512-byte sector, the smallest image that passes the check for
    // emptiness. The engine must come to an end on it just as on 4 MiB of zeros.
    const std::string tiny = scratch.write("tiny.img", "x");
    ASSERT_EQ(::chmod(tiny.c_str(), 0444), 0);
    for (const auto& image : {zeros, tiny}) {
        SCOPED_TRACE(image);
        const std::string id = start_image(image);
        const auto done = completion(id);
        const auto summary = job(id);
        ASSERT_TRUE(summary);
        const auto& report = member(done, "report");
        // Finding nothing is a result and not a failure: the job is Ready, the error is null, and
        // the report is there with a null partition table and an empty list. A failure would show
        // the reverse, an error and no report.
        EXPECT_EQ(summary->status, oskavel_desktop::catalog::JobStatus::Ready);
        EXPECT_EQ(member(done, "error").kind, json::Kind::Null);
        EXPECT_EQ(text_of(member(report, "status")), "completed");
        EXPECT_EQ(member(report, "detectedPartitionTable").kind, json::Kind::Null);
        EXPECT_TRUE(member(report, "candidates").items.empty()) << "nothing is found, and that is a finished analysis";
        EXPECT_TRUE(flag_removed(id));
    }
}

TEST_F(AnalysisJob, CancelDuringTheDeepSearchStoresNothing) {
    const std::string image = scratch.path() + "/large.img";
    ASSERT_TRUE(loops::make_image(image, 2048 * MiB));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    // The search's TestDisk, the second launch, is held stopped until the cancel has been sent: a
    // sparse image's search may otherwise end before the cancel arrives. Shared with the job's
    // thread, which may still launch after a failed test has ended.
    struct Launches {
        // `count` numbers the launches, `held` is the process stopped by the hook or 0 while there
        // is none, and `released` tells the hook not to stop anything more. They are atomic
        // because the job's thread and the test's thread both use them.
        std::atomic<int> count{0};
        std::atomic<pid_t> held{0};
        std::atomic<bool> released{false};
    };
    const auto launches = std::make_shared<Launches>();
    // However the test ends, a search still held goes on, and none is held afterwards.
    struct Release {
        std::shared_ptr<Launches> launches;
        // The order of the two steps matters. This sets `released` and then reads `held`, while
        // the hook sets `held` and then reads `released`. With sequentially consistent atomics at
        // least one side sees the other's write, so a stopped search gets its SIGCONT from one of
        // them or from both. A second SIGCONT does no harm.
        ~Release() {
            launches->released = true;
            if (const pid_t pid = launches->held.load(); pid > 0) ::kill(pid, SIGCONT);
        }
    } release{launches};
    fs::AnalysisSeams seams;
    seams.after_launch = [launches](pid_t pid) {
        // The first launch is the listing and must run through; the second is the deep search.
        // `released` is tested before the stop, so a search launched after the test has ended is
        // left running, and `held` is set only if the signal could be sent.
        if (++launches->count == 2 && !launches->released && ::kill(pid, SIGSTOP) == 0) {
            launches->held = pid;
            // Released meanwhile: the release may have looked before this was held.
            if (launches->released) ::kill(pid, SIGCONT);
        }
    };
    fs::StartFilesystemAnalysisRequest request;
    request.source = oskavel_desktop::sources::RecoverySourceRef(oskavel_desktop::sources::DiskImageSource{image});
    const auto app = oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories());
    // Called directly because the hooks in `seams` are an argument of this function and the
    // registry's command has no place for them. The cancel below still goes through the registry,
    // which works on the same state.
    auto started = fs::start_filesystem_analysis_inner(app, disk_tools::host(), *state, request, seams);
    ASSERT_TRUE(started) << started.error();
    const std::string id = *started;
    // The cancel must wait for this: sent earlier, it could end the job during the listing, and
    // the deep search would not be tested at all.
    ASSERT_TRUE(oskavel_tests::eventually([&] { return launches->held.load() > 0; })) << "the deep search never started";
    const auto cancelled = call("cancel_filesystem_operation", R"({"jobId":)" + json_text(id) + "}");
    EXPECT_TRUE(cancelled.ok);
    // The command answers with the JSON text true, because the job's flag was still registered
    // when the cancel arrived.
    EXPECT_EQ(cancelled.json, "true");
    const auto done = completion(id);
    // A stopped process does not act on SIGTERM until it is continued, whereas SIGKILL ends it at
    // once. The hook's SIGCONT has not been sent at this point, so the cancel has to end a process
    // that cannot cooperate.
    EXPECT_FALSE(oskavel_tests::engine_fixtures::running(launches->held.load())) << "the stopped search outlived its cancel";
    EXPECT_EQ(member(done, "error").kind, json::Kind::Null);
    // A cancel is an outcome of its own: the error is null and the report says "cancelled".
    // Neither the record nor a cache entry may remain, so a part of a search cannot be taken for a
    // finished analysis later.
    EXPECT_EQ(text_of(member(member(done, "report"), "status")), "cancelled");
    EXPECT_EQ(job(id)->status, oskavel_desktop::catalog::JobStatus::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(*state->jobs_dir + "/" + id + "/" + std::string(fs::kAnalysisRecordName)));
    auto cached = fs::lookup_analysis_cache(*state, id);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, nullptr);
    EXPECT_TRUE(flag_removed(id));
}

// A cancel that arrives as the listing ends stops the job before the second run begins.
TEST_F(AnalysisJob, ACancelAsTheListingEndsSkipsTheSecondRun) {
    const std::string image = scratch.path() + "/blank.img";
    ASSERT_TRUE(loops::make_image(image, 8 * MiB));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    // The callback runs inside the job's thread, so the flag is set before the job can go on from
    // the listing's last event. It sets every registered flag, which here is the one job's, and
    // locks the map itself: the job must not hold that lock while it sends.
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        if (event.name != "filesystem-progress" || event.payload.find(R"("phase":"complete")") == std::string::npos) return;
        auto flags = state->cancel_flags->lock();
        for (auto& [id, flag] : **flags) flag->store(true);
    };
    const std::string id = start_image(image);
    const auto done = completion(id);
    EXPECT_EQ(member(done, "error").kind, json::Kind::Null);
    EXPECT_EQ(text_of(member(member(done, "report"), "status")), "cancelled");
    EXPECT_EQ(job(id)->status, oskavel_desktop::catalog::JobStatus::Cancelled);
    // Each run makes its own directory, which is how the test tells the runs apart:
    // "partition-list" shows that the listing ran, and the missing "analysis" that the second run
    // did not begin.
    EXPECT_TRUE(std::filesystem::exists(*state->jobs_dir + "/" + id + "/partition-list"));
    EXPECT_FALSE(std::filesystem::exists(*state->jobs_dir + "/" + id + "/analysis"));
    EXPECT_TRUE(flag_removed(id));
}

// Each run's end is a step of its own: the disk holding the jobs directory grows as the second run
// ends (only the volume inventory shows it), and the check after TestDisk's exit sees it, before
// anything is saved.
TEST_F(AnalysisJob, TheJobsDiskChangingDuringARunIsSeenAsTheRunEnds) {
    const std::string image = scratch.path() + "/blank.img";
    ASSERT_TRUE(loops::make_image(image, 8 * MiB));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    int runs_ended = 0;
    // Has three states: empty while the callback has not done its work, "" after losetup
    // succeeded, otherwise losetup's error. The ASSERT on "" after the completion therefore also
    // fails if the second run's end was not seen.
    std::optional<std::string> grown;
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        // The counter is the last operand, so it goes up only for "complete" progress events. The
        // listing's end makes it 1 and returns; the second run's end makes it 2 and goes on to
        // grow the disk.
        if (event.name != "filesystem-progress" || event.payload.find(R"("phase":"complete")") == std::string::npos ||
            ++runs_ended != 2)
            return;
        // The backing file grows from 160 to 200 MiB, and `losetup -c` makes the loop device take
        // up the new size. The ext4 filesystem on it is not resized, so the directory, its files
        // and the mount all look as before.
        std::filesystem::resize_file(scratch.path() + "/data.img", 200 * MiB);
        auto ran = loops::run_tool("/usr/sbin/losetup", {"-c", data_disk->node()});
        grown = ran ? "" : ran.error();
    };
    const std::string id = start_image(image);
    const auto done = completion(id);
    ASSERT_EQ(grown, "");
    EXPECT_EQ(member(member(done, "error"), "message").text,
              "The recovery destination could not be verified as the originally selected directory and volume");
    EXPECT_EQ(job(id)->status, oskavel_desktop::catalog::JobStatus::Failed);
    // The changed disk is noticed between the run's exit and the save, so no record may exist even
    // though both runs ended.
    EXPECT_FALSE(std::filesystem::exists(*state->jobs_dir + "/" + id + "/" + std::string(fs::kAnalysisRecordName)));
    EXPECT_TRUE(flag_removed(id));
}

// The checks before a launch share one reading, which ends as TestDisk starts: the disk holding the
// jobs directory grows just after the listing is launched, and the check after the launch sees it.
TEST_F(AnalysisJob, TheJobsDiskChangingAsTestDiskStartsIsSeenAfterTheLaunch) {
    const std::string image = scratch.path() + "/blank.img";
    ASSERT_TRUE(loops::make_image(image, 8 * MiB));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    std::optional<std::string> grown;
    int launches = 0;
    fs::AnalysisSeams seams;
    seams.after_launch = [&](pid_t) {
        // Only the first launch grows the disk, but every launch is counted. The check of the
        // count at the end then shows whether the job went on to a second TestDisk after the
        // change.
        if (++launches != 1) return;
        std::filesystem::resize_file(scratch.path() + "/data.img", 200 * MiB);
        auto ran = loops::run_tool("/usr/sbin/losetup", {"-c", data_disk->node()});
        grown = ran ? "" : ran.error();
    };
    fs::StartFilesystemAnalysisRequest request;
    request.source = oskavel_desktop::sources::RecoverySourceRef(oskavel_desktop::sources::DiskImageSource{image});
    const auto app = oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories());
    auto started = fs::start_filesystem_analysis_inner(app, disk_tools::host(), *state, request, seams);
    ASSERT_TRUE(started) << started.error();
    const auto done = completion(*started);
    ASSERT_EQ(grown, "");
    EXPECT_EQ(launches, 1) << "the listing's check after its launch ends the job";
    // The same message as when the disk changes at a run's end: both moments come to the same
    // comparison with the volume that was first captured.
    EXPECT_EQ(member(member(done, "error"), "message").text,
              "The recovery destination could not be verified as the originally selected directory and volume");
    EXPECT_EQ(job(*started)->status, oskavel_desktop::catalog::JobStatus::Failed);
    EXPECT_TRUE(flag_removed(*started));
}

// The second run is a deep search unless the request turns "thorough" off; TestDisk's log records
// the commands it was given.
TEST_F(AnalysisJob, TheSecondRunSearchesUnlessThoroughIsOff) {
    const std::string image = scratch.path() + "/blank.img";
    ASSERT_TRUE(loops::make_image(image, 4 * MiB));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    struct Case {
        std::string_view extra;
        bool search;
    };
    // The first case leaves the field out and must behave like an explicit true, which fixes the
    // default. The image is the same for all three, so the logs differ only through the request.
    for (const Case c : {Case{"", true}, Case{R"(,"thorough":true)", true}, Case{R"(,"thorough":false)", false}}) {
        SCOPED_TRACE(c.extra);
        const std::string id = start_image(image, c.extra);
        const auto done = completion(id);
        EXPECT_EQ(text_of(member(member(done, "report"), "status")), "completed");
        std::ifstream in(*state->jobs_dir + "/" + id + "/analysis/testdisk.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Found in both kinds of run, this shows that the log was read and holds the commands.
        // Without it, a missing log would pass the `false` case below, which expects
        // "analyze,search" to be absent.
        ASSERT_NE(log.find("analyze"), std::string::npos) << log;
        EXPECT_EQ(log.find("analyze,search") != std::string::npos, c.search) << log;
    }
}

// Anything thrown inside the job's thread fails the job with one "filesystem-complete" instead of
// ending the application.
TEST_F(AnalysisJob, AFaultInsideTheThreadFailsTheJob) {
    const std::string image = scratch.path() + "/blank.img";
    ASSERT_TRUE(loops::make_image(image, 8 * MiB));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    // Only progress events throw. The completion event must still get through the same sink, as it
    // is the one that reports the fault.
    sink->on_event = [](const oskavel_tests::SentEvent& event) {
        if (event.name == "filesystem-progress") throw std::runtime_error("the window went away");
    };
    const std::string id = start_image(image);
    const auto done = completion(id);
    EXPECT_EQ(member(done, "report").kind, json::Kind::Null);
    const std::string message = text_of(member(member(done, "error"), "message"));
    // The text is a fixed beginning, then ": " and the exception's what(). The catalog has to keep
    // the same text as the event, so history and page tell the same reason.
    EXPECT_EQ(message, std::string(fs::kAnalysisStoppedUnexpectedly) + ": the window went away");
    EXPECT_EQ(job(id)->status, oskavel_desktop::catalog::JobStatus::Failed);
    EXPECT_EQ(job(id)->error_message, message);
    EXPECT_TRUE(flag_removed(id));
    // An extra completion would come after the one already received, so the test gives it 200 ms
    // to turn up before counting. The sum below adds 1 for each event with that name.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t completions = 0;
    for (const auto& event : sink->events()) completions += event.name == "filesystem-complete";
    EXPECT_EQ(completions, 1u);
}

TEST_F(AnalysisJob, ARefusedThreadFailsTheJobAndDropsItsFlag) {
    const std::string image = scratch.write("ro.img", std::string(65536, 'x'));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    fs::StartFilesystemAnalysisRequest request;
    request.source = oskavel_desktop::sources::RecoverySourceRef(oskavel_desktop::sources::DiskImageSource{image});
    // The two ways in which starting a std::thread is known to fail: a system_error when the
    // system has no resources for it, and bad_alloc when memory runs out. They share no base but
    // std::exception, so catching system_error alone would let the second through.
    const std::function<void()> refusals[] = {
        [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
        [] { throw std::bad_alloc(); },
    };
    const auto app = oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories());
    for (std::size_t i = 0; i < std::size(refusals); ++i) {
        SCOPED_TRACE(i);
        fs::AnalysisSeams seams;
        // Takes over the job's function and throws without running it, which is what a refused
        // thread looks like to the caller. The function is destroyed unused, so nothing of the job
        // runs.
        seams.start_thread = [&](std::move_only_function<void()>) { refusals[i](); };
        auto started = fs::start_filesystem_analysis_inner(app, disk_tools::host(), *state, request, seams);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().text().starts_with("The filesystem analysis worker could not start: ")) << started.error();
        const auto listed = jobs();
        // The catalog keeps the failed job of each round, so there is one after the first and two
        // after the second. A refused start returns no identifier, which is why the job is looked
        // up by its error message.
        ASSERT_EQ(listed.size(), i + 1);
        const auto failed = std::ranges::find(listed, started.error().text(), &oskavel_desktop::catalog::JobSummary::error_message);
        ASSERT_NE(failed, listed.end());
        EXPECT_EQ(failed->status, oskavel_desktop::catalog::JobStatus::Failed);
        EXPECT_FALSE(flag_registered(failed->id));
    }
    // The caller already has the error as its reply. A completion event as well would tell the
    // page twice, about a job whose identifier it did not receive.
    EXPECT_TRUE(sink->events().empty());
}

// A set-up step that fails after the catalog job exists marks it failed at once, so that history
// never shows a running analysis that no thread serves.
TEST_F(AnalysisJob, ASetUpFailureAfterTheJobExistsMarksItFailed) {
    // A regular file now stands where the jobs directory belongs, so making the directory fails.
    // The catalog lies elsewhere and still works, so the job is created first and the failure
    // comes after it.
    oskavel_tests::write_file(*state->jobs_dir, "not a directory");
    const std::string image = scratch.write("ro.img", std::string(65536, 'x'));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const auto reply = call("start_filesystem_analysis", R"({"request":{"source":{"kind":"diskImage","path":)" +
                                                             json_text(image) + "}}}");
    ASSERT_FALSE(reply.ok);
    auto error = json::parse(reply.json);
    const std::string message = text_of(member(*error, "message"));
    EXPECT_TRUE(message.starts_with("Could not create the filesystem analysis workspace: ")) << message;
    // The refusal leaves exactly one job, already Failed, with the message that the caller got. No
    // event is sent, because no thread was started.
    const auto listed = jobs();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, oskavel_desktop::catalog::JobStatus::Failed);
    EXPECT_EQ(listed[0].error_message, message);
    EXPECT_TRUE(sink->events().empty());
}

// The job's directory and the jobs folder made for it are each synced into their parent once made,
// so that a power loss cannot keep a record whose directory it lost; a sync that fails stops the
// analysis before it starts.
TEST_F(AnalysisJob, TheJobDirectoryIsSyncedIntoItsParent) {
    const std::string image = scratch.write("ro.img", std::string(65536, 'x'));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    fs::StartFilesystemAnalysisRequest request;
    request.source = oskavel_desktop::sources::RecoverySourceRef(oskavel_desktop::sources::DiskImageSource{image});
    const auto app = oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories());
    // Resolved first, since the paths that reach the hook are compared with this one as plain text
    // and a link in the temporary path would make them differ.
    const std::string jobs_dir = oskavel_core::base::paths::canonicalize(data_dir).value() + "/recovery-jobs";

    std::vector<std::string> synced;
    // Shows the order of making and syncing, which the list of paths alone cannot: an entry synced
    // before it was made would give a lower count.
    std::vector<std::size_t> entries_then;  // the jobs folder's entries as each sync ran
    fs::AnalysisSeams seams;
    seams.sync_directory = [&](const std::string& directory) -> oskavel_core::base::errors::IoResult<void> {
        synced.push_back(directory);
        std::error_code ignored;
        // With an error code the iterator for a missing folder equals the end iterator, so the
        // distance is 0 and nothing is thrown into the job's code. The expected counts are 0 as
        // the jobs folder is synced into its parent, and 1 as the job's directory is synced into
        // the jobs folder.
        entries_then.push_back(static_cast<std::size_t>(std::distance(
            std::filesystem::directory_iterator(jobs_dir, ignored), std::filesystem::directory_iterator())));
        return oskavel_core::base::files::sync_directory(directory);
    };
    auto started = fs::start_filesystem_analysis_inner(app, disk_tools::host(), *state, request, seams);
    ASSERT_TRUE(started) << started.error();
    // Waits for the first job to end before the second start, so the two do not work in the jobs
    // folder at the same time.
    completion(*started);
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_TRUE(oskavel_core::base::paths::equal(synced[0], data_dir)) << synced[0];
    EXPECT_EQ(synced[1], jobs_dir);
    EXPECT_EQ(entries_then, (std::vector<std::size_t>{0, 1})) << "the job's directory exists when its parent is synced";

    synced.clear();
    // Fails the sync without doing it. The jobs folder is left from the first start, so only the
    // new job's directory needs a sync into it; that first failure must end the start, and
    // `synced` holds a single path.
    seams.sync_directory = [&](const std::string& directory) -> oskavel_core::base::errors::IoResult<void> {
        synced.push_back(directory);
        return oskavel_core::base::errors::fail_errno(EIO);
    };
    auto refused = fs::start_filesystem_analysis_inner(app, disk_tools::host(), *state, request, seams);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not create the filesystem analysis workspace: Input/output error (os error 5)");
    EXPECT_EQ(synced, std::vector<std::string>{jobs_dir}) << "the jobs folder exists already";
    const auto listed = jobs();
    const auto failed = std::ranges::find(listed, refused.error().text(), &oskavel_desktop::catalog::JobSummary::error_message);
    ASSERT_NE(failed, listed.end());
    // The job was already in the catalog when the sync failed, so it has to be marked Failed and
    // its flag dropped, as for any other failure during set-up.
    EXPECT_EQ(failed->status, oskavel_desktop::catalog::JobStatus::Failed);
    EXPECT_FALSE(flag_registered(failed->id));
}

TEST_F(AnalysisJob, AnEngineWithTheWrongDigestIsUnavailable) {
    oskavel_tests::TempDir resources;
    const std::string engines = resources.mkdirs("engines/macos");
    // Starts from a working TestDisk, so that the digest is the only thing wrong with the copy.
    std::filesystem::copy_file("/usr/bin/testdisk", engines + "/testdisk");
    std::filesystem::permissions(engines + "/testdisk", std::filesystem::perms::owner_all);
    // Appending needs the write permission given above. The temporary stream closes at the end of
    // the statement, so the added bytes are on the file before the engine is looked up.
    std::ofstream(engines + "/testdisk", std::ios::app) << "changed";
    const std::string image = scratch.write("ro.img", std::string(65536, 'x'));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    fs::StartFilesystemAnalysisRequest request;
    request.source = oskavel_desktop::sources::RecoverySourceRef(oskavel_desktop::sources::DiskImageSource{image});
    const auto app = oskavel_tests::make_app(sink, oskavel_desktop::host::Directories{resources.path(), std::nullopt});
    auto started = oskavel_desktop::commands::filesystem_jobs::start_filesystem_analysis(app, disk_tools::host(), *state, request);
    ASSERT_FALSE(started);
    // Compares the whole record, code and flag included, and not only the message. The empty
    // catalog below shows that the engine is checked before a job is created.
    EXPECT_EQ(started.error().record(), oskavel_desktop::errors::FrontendError(
                                   "engineUnavailable", "The packaged TestDisk filesystem engine is unavailable", false));
    EXPECT_TRUE(jobs().empty());
}

TEST_F(AnalysisJob, AnImageTouchedAfterTheAnalysisNoLongerMatches) {
    const std::string image = scratch.write("touched.img", std::string(4 * MiB, '\0'));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const std::string id = start_image(image, R"(,"thorough":false)");
    (void)completion(id);
    ASSERT_EQ(job(id)->status, oskavel_desktop::catalog::JobStatus::Ready);
    auto cached = fs::lookup_analysis_cache(*state, id);
    ASSERT_TRUE(cached && *cached);
    // The pair is access time, then modification time. UTIME_OMIT leaves the first alone; the
    // second becomes 1,000,000,000 seconds after the epoch, which lies in 2001. The bytes and the
    // size stay the same, so it is the file's times alone that make the image a different source.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), later, 0), 0);
    // Both ways to an old result must refuse it: first the fingerprint held in the cache, then the
    // record read from disk by load_analysis_record, which compares it with the source as it is
    // now.
    EXPECT_EQ((*cached)->fingerprint().validate_current(disk_tools::host()).error(), fs::kSourceNoLongerMatches);
    auto stored = fs::load_analysis_record(disk_tools::host(), *state->jobs_dir, id);
    ASSERT_FALSE(stored) << "after a restart the record is read again and refused";
    EXPECT_EQ(stored.error().record(),
              oskavel_desktop::errors::FrontendError("sourceChanged", std::string(fs::kSourceNoLongerMatches), true));
}

// A listing that does not complete ends the analysis there: TestDisk is not started a second time
// and no "analysis" directory is made. The engine is a verified stand-in that fails as told and
// notes each start.
TEST_F(AnalysisJob, AFailedListingSkipsTheSecondRun) {
    const std::string image = scratch.path() + "/blank.img";
    ASSERT_TRUE(loops::make_image(image, 4 * MiB));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const auto host = disk_tools::host();
    // run_analysis is called directly, below the step that makes the jobs directory, so the test
    // makes it. Its identity is captured once and serves all three cases.
    ASSERT_EQ(::mkdir(state->jobs_dir->c_str(), 0777), 0);
    auto root = oskavel_desktop::destinations::capture_recovery_destination_identity(host, *state->jobs_dir);
    ASSERT_TRUE(root) << root.error();
    struct Case {
        std::string_view name;
        std::string_view ending;  // of the stand-in's script
    };
    // Three ways for an engine to fail: a plain non-zero status, a status with a reason on
    // standard error, and an end by signal. In the last, `$$` is the shell's own process number,
    // so it kills itself and leaves no exit status.
    const Case cases[] = {
        {"exits with status 1", "exit 1"},
        {"says why and exits with status 3", "echo 'Cannot open disk image' >&2; exit 3"},
        {"is killed", "kill -KILL $$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oskavel_tests::TempDir engine_dir;
        // Noted on its standard error: an engine writes nothing outside its job folder.
        const std::string script = "#!/bin/sh\necho \"start: $*\" >&2\n" + std::string(c.ending) + "\n";
        const std::string engine_path = engine_dir.path() + "/testdisk";
        oskavel_tests::write_file(engine_path, script, 0755);
        // The expected digest is computed from the script just written, so the script passes the
        // same verification as a packaged engine and can be launched like one.
        auto engine = oskavel_desktop::packaged_engines::verify_engine(
            engine_path, oskavel_core::base::digest::hex_lower(oskavel_core::base::digest::sha256(script)));
        ASSERT_TRUE(engine);

        const std::string job_id = oskavel_desktop::jobs::make_job_id(
            "filesystem", oskavel_desktop::jobs::next_job_sequence(*state));
        const std::string job_directory = *state->jobs_dir + "/" + job_id;
        auto directory = oskavel_desktop::destinations::create_private_output_child(host, *root, job_directory,
                                                                                               std::nullopt);
        ASSERT_TRUE(directory) << directory.error();
        // Describes a job on an image file: no source medium, no live source and no guard, and a
        // cancel flag that stays false, so a cancel cannot be the reason why the second run is
        // missing.
        const fs::AnalysisRunContext context{.app = oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories()),
                                             .host = host,
                                             .job_id = job_id,
                                             .root_identity = *root,
                                             .job_directory = *directory,
                                             .source_medium = std::nullopt,
                                             .live_source = nullptr,
                                             .guard = nullptr,
                                             .cancel = std::make_shared<std::atomic<bool>>(false),
                                             .private_device_paths = {}};
        oskavel_desktop::destinations::InventoryStep step(host);
        // The plan asks for a deep search as the second run, which would make the "analysis"
        // directory if the listing had completed.
        const auto ran = fs::run_analysis(context, image, *engine, job_directory,
                                          testdisk::TestDiskPlan{testdisk::TestDiskPlan::Search{}}, false, {}, step);
        // A failed engine is a result and not an error of the call: `ran` holds a value, and its
        // status is Failed.
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->status, testdisk::TestDiskRunStatus::Failed);
        std::ifstream in(job_directory + "/partition-list/testdisk.stderr.log");
        const std::string started((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The first and the last match are at the same place only if the text occurs once. They
        // would also agree if it did not occur at all, which the search for "-lu" rules out, as
        // that comes from the arguments the script echoes after "start: ".
        EXPECT_EQ(started.find("start: "), started.rfind("start: ")) << started;
        EXPECT_NE(started.find("-lu"), std::string::npos) << started;
        EXPECT_TRUE(std::filesystem::exists(job_directory + "/partition-list"));
        EXPECT_FALSE(std::filesystem::exists(job_directory + "/analysis"));
    }
}

// An Unknown answer neither counts nor resets, while Present starts the count again. Two absences,
// a Present and two more end at 2 and go on; three absences with Unknown between them reach 3 and
// stop.
TEST(AbsentAnswers, OnlyThreeInARowStopTheRun) {
    using P = oskavel_desktop::volumes::RawDevicePresence;
    struct Case {
        std::vector<P> answers;
        bool stops;
    };
    const Case cases[] = {
        {{P::Disconnected, P::Disconnected, P::Disconnected}, true},
        {{P::Disconnected, P::Disconnected, P::Present, P::Disconnected, P::Disconnected}, false},
        {{P::Disconnected, P::Unknown, P::Disconnected, P::Unknown, P::Disconnected}, true},
        {{P::Unknown, P::Unknown, P::Unknown, P::Unknown}, false},
    };
    for (const auto& c : cases) {
        fs::AbsentAnswers absent;
        bool stopped = false;
        // Each answer overwrites the last, so what is compared is the decision after the whole
        // sequence.
        for (P answer : c.answers) stopped = absent.record(answer);
        EXPECT_EQ(stopped, c.stops) << c.answers.size();
    }
}

// The merge keeps the listing's candidates first and whole; what only the second run found follows,
// without a partition number.
TEST(AnalysisMerge, ListingWinsAndTheSecondRunLosesItsNumbers) {
    // The id is made from start and length only, so two candidates at the same place share it
    // whatever their numbers or origin: both rows at 2048 are "testdisk:2048:100".
    auto candidate = [](std::uint64_t start, std::uint64_t count, std::optional<std::uint32_t> index,
                        testdisk::TestDiskCandidateSource found_by) {
        testdisk::TestDiskPartitionCandidate c;
        c.id = "testdisk:" + std::to_string(start) + ":" + std::to_string(count);
        c.index = index;
        c.start_sector = start;
        c.sector_count = count;
        c.found_by = found_by;
        return c;
    };
    using Source = testdisk::TestDiskCandidateSource;
    testdisk::TestDiskRunResult listing;
    listing.status = testdisk::TestDiskRunStatus::Completed;
    listing.detected_partition_table = testdisk::TestDiskDetectedPartitionTable::Mbr;
    listing.sector_size = 512;
    // Both runs leave out a table entry past the end of the source and say so: once, ahead of the rest.
    const std::string left_out = std::string(testdisk::own_note_prefix) + "TestDisk reported a partition at sectors 9";
    const std::string also_left_out = std::string(testdisk::own_note_prefix) + "TestDisk reported a partition at sectors 11";
    listing.diagnostics = {left_out, "listing"};
    listing.capture_truncated = true;
    // Two rows for the same place, with the numbers 1 and 2, and a third elsewhere. The merge
    // keeps the first of the two, so this list gives two candidates.
    listing.candidates = {candidate(2048, 100, 1, Source::PartitionList), candidate(2048, 100, 2, Source::PartitionList),
                          candidate(4096, 100, 3, Source::PartitionList)};
    testdisk::TestDiskRunResult search;
    search.status = testdisk::TestDiskRunStatus::Failed;
    search.exit_code = 1;
    search.plan = testdisk::TestDiskPlan{testdisk::TestDiskPlan::Search{}};
    search.diagnostics = {left_out, also_left_out, "search"};
    // The first repeats the listing's row at 4096 under another number and must be dropped. The
    // other two are the same new place, with and without a number, and must become one candidate
    // without any. Six rows in all therefore merge into three.
    search.candidates = {candidate(4096, 100, 7, Source::Search), candidate(8192, 50, 4, Source::Search),
                         candidate(8192, 50, std::nullopt, Source::Search)};
    const auto merged = fs::merge_partition_listing_with_analysis(listing, search);
    ASSERT_EQ(merged.candidates.size(), 3u);
    EXPECT_EQ(merged.candidates[0], listing.candidates[0]);
    EXPECT_EQ(merged.candidates[1], listing.candidates[2]) << "the listing's own duplicate is dropped too";
    EXPECT_EQ(merged.candidates[2].start_sector, 8192u);
    EXPECT_EQ(merged.candidates[2].index, std::nullopt);
    // Status, exit code and plan are those of the second run, even though the listing completed.
    // The partition table and sector size come from the listing here, as the search gives none.
    EXPECT_EQ(merged.status, testdisk::TestDiskRunStatus::Failed);
    EXPECT_EQ(merged.exit_code, 1);
    EXPECT_EQ(merged.plan, search.plan);
    EXPECT_EQ(merged.detected_partition_table, testdisk::TestDiskDetectedPartitionTable::Mbr);
    EXPECT_EQ(merged.sector_size, 512u);
    // The engine layer's own notes, known by their prefix, move to the front and appear once:
    // `left_out` is in both runs. The other lines follow, the listing's before the search's, so
    // five lines become four.
    EXPECT_EQ(merged.diagnostics, (std::vector<std::string>{left_out, also_left_out, "listing", "search"}));
    // Set by the listing alone: output cut short in either run has to show in the merged result.
    EXPECT_TRUE(merged.capture_truncated);

    // Now both runs name a table and a sector size, and the second run's must win: GPT over MBR,
    // and 4096 over 512.
    search.detected_partition_table = testdisk::TestDiskDetectedPartitionTable::Gpt;
    search.sector_size = 4096;
    listing.candidates.clear();
    // Fills the list to its limit with rows that start at different sectors, so none is dropped as
    // a duplicate. The limit must then turn away the search's rows and keep all the listing's,
    // while the search's diagnostics still come through.
    for (std::uint64_t i = 0; i < fs::kMaxCandidates; ++i)
        listing.candidates.push_back(candidate(10 + i, 1, static_cast<std::uint32_t>(i + 1), Source::PartitionList));
    const auto full = fs::merge_partition_listing_with_analysis(listing, search);
    EXPECT_EQ(full.candidates.size(), fs::kMaxCandidates) << "no room is left for the search";
    EXPECT_EQ(full.candidates.back().found_by, Source::PartitionList);
    EXPECT_EQ(full.detected_partition_table, testdisk::TestDiskDetectedPartitionTable::Gpt);
    EXPECT_EQ(full.sector_size, 4096u);
    EXPECT_EQ(full.diagnostics.back(), "search");
}

// What the second run read from the filesystem at a listed partition's place is that partition's:
// the listing names no filesystem behind some GPT types and shows an entry's name in its brackets.
TEST(AnalysisMerge, TheListingTakesWhatTheSecondRunReadThere) {
    using FS = testdisk::TestDiskFilesystemKind;
    using Confidence = testdisk::TestDiskCandidateConfidence;
    auto candidate = [](std::uint64_t start, FS filesystem, std::optional<std::string> label) {
        testdisk::TestDiskPartitionCandidate c;
        c.id = "testdisk:" + std::to_string(start) + ":100";
        c.index = 1;
        c.start_sector = start;
        c.sector_count = 100;
        c.filesystem = filesystem;
        // Confidence follows from the filesystem, as the final check expects it to: when the merge
        // takes a filesystem over, the confidence has to move from Low to Medium with it.
        c.confidence = filesystem == FS::Unknown ? Confidence::Low : Confidence::Medium;
        c.label = std::move(label);
        return c;
    };
    struct Case {
        std::string name;
        testdisk::TestDiskPartitionCandidate listed, read;
        FS filesystem;
        std::optional<std::string> label;
    };
    // The second run's filesystem and label are taken when the listing named no filesystem, except
    // for NTFS. With the same filesystem in both runs only the label follows, even to none: "Basic
    // data partition" becomes empty. If the runs name different filesystems, the listing stays as
    // it is.
    const std::vector<Case> cases = {
        {"a type the listing reads nothing behind", candidate(2048, FS::Unknown, "home"),
         candidate(2048, FS::Ext4, "linuxdata"), FS::Ext4, "linuxdata"},
        {"an entry's name where the filesystem has no label", candidate(2048, FS::Ntfs, "Basic data partition"),
         candidate(2048, FS::Ntfs, std::nullopt), FS::Ntfs, std::nullopt},
        {"the listing's filesystem stays", candidate(2048, FS::Ntfs, "DATA"), candidate(2048, FS::Fat32, "DATA"),
         FS::Ntfs, "DATA"},
        // TestDisk's undelete refuses an entry its listing showed without a filesystem.
        {"an NTFS that only the second run read", candidate(2048, FS::Unknown, "Recovery"),
         candidate(2048, FS::Ntfs, "RECOV"), FS::Unknown, "Recovery"},
        {"a second run that read nothing there changes nothing", candidate(2048, FS::Unknown, "home"),
         candidate(2048, FS::Unknown, "other"), FS::Unknown, "home"},
        {"nor does one at another place", candidate(2048, FS::Unknown, "home"), candidate(4096, FS::Ext4, "x"),
         FS::Unknown, "home"},
    };
    for (const auto& c : cases) {
        testdisk::TestDiskRunResult listing, search;
        listing.candidates = {c.listed};
        search.candidates = {c.read};
        const auto merged = fs::merge_partition_listing_with_analysis(listing, search);
        ASSERT_FALSE(merged.candidates.empty()) << c.name;
        // The listed row stays first in each case. For the one read at 4096 the merge also has
        // that second candidate, which is not looked at here.
        const auto& kept = merged.candidates[0];
        EXPECT_EQ(kept.filesystem, c.filesystem) << c.name;
        EXPECT_EQ(kept.label, c.label) << c.name;
        EXPECT_EQ(kept.confidence, c.filesystem == FS::Unknown ? Confidence::Low : Confidence::Medium) << c.name;
        // Taking over what was read must not make the row look like a searched one: its number and
        // its origin stay the listing's.
        EXPECT_EQ(kept.index, 1u) << c.name;
        EXPECT_EQ(kept.found_by, testdisk::TestDiskCandidateSource::PartitionList) << c.name;
    }
}

}  // namespace
