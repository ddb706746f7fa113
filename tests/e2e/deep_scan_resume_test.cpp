// Deep scans of a live device that stop before they end and are resumed, through the headless
// command driver as root: the source is a read-only 128 MiB loop device holding a FAT filesystem
// with known JPEGs (a sparse 600 MiB one where the size matters), the image workspace and the
// output folder lie on an ext4 filesystem of another loop device. A scan is cancelled while it
// images, its driver is killed while it images or carves, and two resumes race; every resume must
// go on from where the run stopped and end with an image equal to the source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "generated/oskavel_build_config.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/slow_reads.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
using oskavel_tests::InvokeSession;
using oskavel_tests::member;
using namespace std::chrono_literals;
using oskavel_tests::dump;
using oskavel_tests::json_text;
using oskavel_tests::read_file;
using oskavel_tests::same_bytes;

constexpr std::uint64_t MiB = 1 << 20;
// How fast a driver whose run the test stops reads the source: slow enough that no machine ends
// the imaging before the test acts on it (the 600 MiB source in nearly 5 s, the 128 MiB one in 4 s;
// the killed run's in nearly 10 s, as its kill waits for the first checkpoint's 256 MiB).
constexpr std::uint64_t kLargeSourceRate = 128 * MiB;
constexpr std::uint64_t kKilledSourceRate = 64 * MiB;
constexpr std::uint64_t kSmallSourceRate = 32 * MiB;
constexpr std::string_view kImagingPhase = "Creating a safe, resumable source image";
constexpr std::string_view kIncomplete = "The source image is incomplete but safely checkpointed and can be resumed";
constexpr std::string_view kInterrupted =
    "Oskavel closed before this operation finished. Reopen the job to review durable results or retry recovery.";

std::uint64_t count_of(const json::Value& object, std::string_view key) {
    return json::as_u64(member(object, key)).value_or(0);
}

std::string picture(const std::string& directory, const std::string& name, const std::string& drawing) {
    auto drawn = loops::draw_picture(directory + "/" + name, "320x240", drawing);
    EXPECT_TRUE(drawn) << drawn.error();
    return drawn.value_or("");
}

class DeepScanResume : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
        auto disk = loops::ext4_disk(scratch.path() + "/work.img", 2048 * MiB, "work");
        ASSERT_TRUE(disk) << disk.error();
        work_disk.emplace(std::move(*disk));
        work = scratch.mkdirs("work");
        auto mounted = loops::Mounted::mount(work_disk->node(), work);
        ASSERT_TRUE(mounted) << mounted.error();
        work_mount.emplace(std::move(*mounted));
        workspace = work + "/images";
        output = work + "/output";
        fs::create_directories(workspace);
        fs::create_directories(output);
        data = scratch.mkdirs("data");
        const std::string pictures = scratch.mkdirs("pictures");
        jpegs = {picture(pictures, "a.jpg", "plasma:fractal"), picture(pictures, "b.jpg", "gradient:red-blue"),
                 picture(pictures, "c.jpg", "plasma:green-yellow")};
    }

    // The source: `bytes` of a sparse image with a FAT filesystem holding the JPEGs at its start,
    // attached read-only.
    void attach_source(std::uint64_t bytes) {
        source_image = scratch.path() + "/resume-source-" + std::to_string(::getpid()) + ".img";
        ASSERT_TRUE(loops::make_image(source_image, bytes));
        const std::string fat = scratch.path() + "/fat.img";
        std::vector<loops::DeletedFile> kept;
        for (std::size_t i = 0; i < jpegs.size(); ++i) kept.push_back({"PHOTO" + std::to_string(i) + ".JPG", jpegs[i]});
        auto made = loops::make_fat16(fat, 120'000, kept, {});
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(loops::copy_into(source_image, fat, 0));
        ASSERT_EQ(::chmod(source_image.c_str(), 0444), 0);
        auto attached = loops::LoopDevice::attach(source_image, {.read_only = true});
        ASSERT_TRUE(attached) << attached.error();
        source.emplace(std::move(*attached));
    }

    void start_driver(const std::vector<std::string>& launcher = {}) {
        auto started = InvokeSession::start(data, launcher);
        ASSERT_TRUE(started) << started.error();
        driver.emplace(std::move(*started));
    }

    // A driver that reads the source at `rate`, so that its imaging still runs when the test stops it.
    void start_slow_driver(std::uint64_t rate) {
        auto slowed = oskavel_tests::slow_where_possible(slow, source->node(), rate);
        ASSERT_TRUE(slowed) << slowed.error();
        start_driver(slow ? slow->launcher() : std::vector<std::string>{});
    }
    // The source read at full speed again, by the slowed driver too.
    void stop_slowing() {
        if (!slow) return;
        auto lifted = slow->slow(source->node(), 0);
        ASSERT_TRUE(lifted) << lifted.error();
    }

    // The start_scan request for the source device as the driver lists it now.
    std::string deep_request() {
        auto devices = driver->call("list_recovery_sources", "{}");
        EXPECT_TRUE(devices.ok) << devices.text;
        const std::string name = fs::path(source_image).filename().string();
        for (const auto& device : devices.value.items) {
            if (member(device, "label").text.find(name) == std::string::npos ||
                !loops::attached_here(member(device, "id").text))
                continue;
            const bool consent = member(device, "encryptionInventoryComplete").kind != json::Kind::Boolean ||
                                 !member(device, "encryptionInventoryComplete").boolean;
            return R"({"request":{"source":{"kind":"physicalDevice","deviceId":)" + json_text(member(device, "id").text) +
                   R"(,"selectionToken":)" + json_text(member(device, "selectionToken").text) +
                   R"(},"scanKind":"deep","outputPath":)" + json_text(output) + R"(,"imageWorkspacePath":)" +
                   json_text(workspace) + R"(,"acknowledgeUnknownEncryptionWholeMediaCarve":)" +
                   (consent ? "true" : "false") + "}}";
        }
        ADD_FAILURE() << "the source is not listed: " << devices.text;
        return {};
    }

    std::string start_deep_scan() {
        auto started = driver->call("start_scan", deep_request());
        EXPECT_TRUE(started.ok) << started.text;
        return started.value.text;
    }

    json::Value summary(const std::string& job) {
        auto answer = driver->call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.value;
    }

    // Waits for the job's next "scan-complete"; its payload.
    json::Value completion(std::chrono::seconds timeout = 300s) {
        auto complete = driver->wait_event("scan-complete", timeout);
        EXPECT_TRUE(complete) << "no scan-complete";
        return complete ? *complete : json::Value{};
    }

    // Waits for progress of the given phase; its record.
    std::optional<json::Value> progress_of(std::string_view phase, std::chrono::seconds timeout = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = driver->wait_event("scan-progress", 60s);
            if (!event) return std::nullopt;
            const json::Value& record = member(*event, "progress");
            if (member(record, "phase").text == phase) return record;
        }
        return std::nullopt;
    }

    // Kills the driver, as a crash would, at the first progress record that `now` accepts, and
    // starts a new one on the same data directory.
    void kill_and_restart_at(const std::function<bool(const json::Value& record)>& now) {
        for (;;) {
            auto event = driver->wait_event("scan-progress", 120s);
            ASSERT_TRUE(event) << "the run stopped reporting before the kill";
            if (now(member(*event, "progress"))) break;
        }
        driver->kill();
        driver.reset();
        start_driver();
    }

    std::vector<json::Value> progress_since(std::size_t first) {
        auto all = driver->events("scan-progress");
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
    }

    // Resumes the job and checks that it ends ready with an image equal to the source and the
    // pictures carved whole.
    void resume_to_the_end(const std::string& job, std::uint64_t checkpoint, bool expect_imaging) {
        const std::size_t before = driver->events("scan-progress").size();
        auto resumed = driver->call("resume_scan", R"({"jobId":)" + json_text(job) + "}");
        ASSERT_TRUE(resumed.ok) << resumed.text;
        EXPECT_EQ(resumed.value.text, job);
        const json::Value done = completion();
        ASSERT_EQ(member(done, "error").kind, json::Kind::Null) << dump(done);
        const auto events = progress_since(before);
        ASSERT_FALSE(events.empty());
        bool first_imaging = true;
        bool imaged = false;
        for (const auto& event : events) {
            const json::Value& record = member(event, "progress");
            if (member(record, "phase").text != kImagingPhase) continue;
            imaged = true;
            if (first_imaging) {
                EXPECT_GE(count_of(record, "processedBytes"), checkpoint) << "the resume read the source again";
                first_imaging = false;
            }
        }
        EXPECT_EQ(imaged, expect_imaging);
        const json::Value job_summary = summary(job);
        EXPECT_EQ(member(job_summary, "status").text, "ready") << dump(job_summary);
        EXPECT_EQ(member(job_summary, "acquisitionStatus").text, "completed") << dump(job_summary);
        const std::string image = workspace + "/.Oskavel Acquisition " + job + ".img";
        struct stat status {};
        ASSERT_EQ(::stat(image.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0400u);
        EXPECT_TRUE(same_bytes(image, source->node())) << "the image differs from the source";
        std::set<std::string> carved;
        for (const auto& entry : fs::recursive_directory_iterator(output)) {
            if (entry.is_regular_file() && entry.path().extension() == ".jpg") carved.insert(read_file(entry.path()));
        }
        for (const auto& jpeg : jpegs) EXPECT_TRUE(carved.contains(jpeg)) << "a picture was not carved whole";
    }

    oskavel_tests::TempDir scratch;
    std::optional<loops::LoopDevice> work_disk;
    std::optional<loops::Mounted> work_mount;
    std::optional<loops::LoopDevice> source;
    std::string work, workspace, output, data, source_image;
    std::vector<std::string> jpegs;
    std::optional<InvokeSession> driver;
    std::optional<oskavel_tests::SlowReads> slow;

    void TearDown() override {
        // The driver goes before the disks it may still hold open.
        driver.reset();
        slow.reset();
        source.reset();
        work_mount.reset();
    }
};

// Cancelled while it images: the scan ends cancelled with its image paused, and the resume goes on
// from the checkpoint.
TEST_F(DeepScanResume, CancelledWhileImagingThenResumedFromTheCheckpoint) {
    attach_source(600 * MiB);
    ASSERT_NO_FATAL_FAILURE(start_slow_driver(kLargeSourceRate));
    const std::string job = start_deep_scan();
    ASSERT_FALSE(job.empty());
    // Once some of the source is copied, so that the checkpoint holds something.
    for (;;) {
        auto record = progress_of(kImagingPhase);
        ASSERT_TRUE(record) << "the imaging ended before it could be cancelled";
        if (count_of(*record, "processedBytes") > 0) break;
    }
    auto cancelled = driver->call("cancel_scan", R"({"jobId":)" + json_text(job) + "}");
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    const json::Value stopped = completion();
    ASSERT_EQ(member(stopped, "error").kind, json::Kind::Null) << dump(stopped);
    ASSERT_FALSE(member(stopped, "warnings").items.empty()) << dump(stopped);
    EXPECT_EQ(member(stopped, "warnings").items[0].text, kIncomplete);
    const json::Value paused = summary(job);
    EXPECT_EQ(member(paused, "status").text, "cancelled") << dump(paused);
    EXPECT_EQ(member(paused, "acquisitionStatus").text, "paused") << dump(paused);
    EXPECT_TRUE(member(paused, "acquisitionResumeAvailable").boolean) << dump(paused);
    const std::uint64_t checkpoint =
        count_of(paused, "acquisitionRecoveredBytes") + count_of(paused, "acquisitionUnreadableBytes");
    EXPECT_GT(checkpoint, 0u) << dump(paused);
    ASSERT_NO_FATAL_FAILURE(stop_slowing());
    resume_to_the_end(job, checkpoint, true);
}

// The driver killed once the imaging passed its first checkpoint: the next start fails the job as
// interrupted and keeps its acquisition paused at the checkpoint; the resume reads on from there.
TEST_F(DeepScanResume, KilledWhileImagingThenResumedByTheNextStart) {
    attach_source(600 * MiB);
    // Only the first driver reads slowly: the next start resumes at full speed.
    ASSERT_NO_FATAL_FAILURE(start_slow_driver(kKilledSourceRate));
    const std::string job = start_deep_scan();
    ASSERT_FALSE(job.empty());
    kill_and_restart_at([](const json::Value& record) {
        EXPECT_EQ(member(record, "phase").text, kImagingPhase) << "the imaging ended before the kill";
        return count_of(record, "processedBytes") > 268'435'456;
    });
    const json::Value interrupted = summary(job);
    EXPECT_EQ(member(interrupted, "status").text, "failed") << dump(interrupted);
    EXPECT_EQ(member(interrupted, "errorMessage").text, kInterrupted);
    EXPECT_EQ(member(interrupted, "acquisitionStatus").text, "paused") << dump(interrupted);
    EXPECT_TRUE(member(interrupted, "acquisitionResumeAvailable").boolean);
    const std::uint64_t recovered = count_of(interrupted, "acquisitionRecoveredBytes");
    EXPECT_GE(recovered, 268'435'456u) << dump(interrupted);
    resume_to_the_end(job, recovered + count_of(interrupted, "acquisitionUnreadableBytes"), true);
}

// The driver killed while PhotoRec carves: the image is complete, but the carve had already bound
// its output folder, whose results stay in the catalog. Such a job is reviewed, not carved again.
TEST_F(DeepScanResume, KilledWhileCarvingKeepsTheImageAndIsNotCarvedAgain) {
    attach_source(128 * MiB);
    start_driver();
    const std::string job = start_deep_scan();
    ASSERT_FALSE(job.empty());
    kill_and_restart_at([](const json::Value& record) { return member(record, "phase").text != kImagingPhase; });
    const json::Value interrupted = summary(job);
    EXPECT_EQ(member(interrupted, "status").text, "failed") << dump(interrupted);
    EXPECT_EQ(member(interrupted, "errorMessage").text, kInterrupted);
    EXPECT_EQ(member(interrupted, "acquisitionStatus").text, "completed") << dump(interrupted);
    EXPECT_FALSE(member(interrupted, "acquisitionResumeAvailable").boolean) << dump(interrupted);
    const std::size_t before = driver->events("scan-progress").size();
    auto refused = driver->call("resume_scan", R"({"jobId":)" + json_text(job) + "}");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(member(refused.value, "message").text, "This recovery job has no safely resumable acquisition stage")
        << refused.text;
    EXPECT_EQ(driver->events("scan-progress").size(), before);
    const std::string image = workspace + "/.Oskavel Acquisition " + job + ".img";
    EXPECT_TRUE(same_bytes(image, source->node())) << "the complete image was not kept";
}

// Two resume_scan calls at once: exactly one run starts, the other is refused.
TEST_F(DeepScanResume, TwoResumesAtOnceStartOneRun) {
    attach_source(128 * MiB);
    ASSERT_NO_FATAL_FAILURE(start_slow_driver(kSmallSourceRate));
    const std::string job = start_deep_scan();
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(progress_of(kImagingPhase));
    ASSERT_TRUE(driver->call("cancel_scan", R"({"jobId":)" + json_text(job) + "}").ok);
    (void)completion();
    ASSERT_NO_FATAL_FAILURE(stop_slowing());

    const std::string args = R"({"jobId":)" + json_text(job) + "}";
    const auto answers = driver->call_together({{"resume_scan", args}, {"resume_scan", args}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].ok, answers[1].ok) << answers[0].text << " / " << answers[1].text;
    const auto& refused = answers[0].ok ? answers[1] : answers[0];
    const std::string text = refused.value.kind == json::Kind::String ? refused.value.text : member(refused.value, "message").text;
    EXPECT_TRUE(text == "This recovery job is already running" ||
                text == "invalid catalog argument: this acquisition has no safely resumable stage")
        << refused.text;
    const json::Value done = completion();
    EXPECT_EQ(member(done, "error").kind, json::Kind::Null) << dump(done);
    EXPECT_FALSE(driver->wait_event("scan-complete", 3s)) << "the refused resume ran too";
    EXPECT_EQ(member(summary(job), "status").text, "ready");
}

}  // namespace
