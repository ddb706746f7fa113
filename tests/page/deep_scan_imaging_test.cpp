// The imaging half of a deep scan of a live source, at the commands level with real loop devices:
// what the run leaves behind when it stops in ways the driver cannot provoke.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/files.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/jobs.hpp"
#include "domain/volumes/discovery.hpp"
#include "features/scanning/scan_start.hpp"
#include "generated/oskavel_build_config.hpp"
#include "imaging/map_store.hpp"
#include "page/commands/resume_scan.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace catalog = oskavel_desktop::catalog;
namespace json = oskavel_core::base::json;
namespace resume_scan = oskavel_desktop::commands::resume_scan;
namespace scan_start = oskavel_desktop::scanning::scan_start;
namespace loops = oskavel_tests::loop_devices;
namespace fs = std::filesystem;
using oskavel_tests::json_text;

// Runs whole deep scans against a read-only loop device and checks the job, the workspace and the
// source's mount after each kind of stop. The fixture makes two ext4 disks: a small source, and a
// larger one for the image and the output. A test starts a scan from the page's JSON, disturbs it
// through an event handler, a resource limit or a full disk, and waits for its completion event.
// It then reads the job from the catalog, and where a resume matters it tries that too, first
// waiting for the earlier run to give up its cancel flag.
constexpr std::uint64_t MiB = 1 << 20;
// 67108864 bytes. The tests use it as the size of a finished image, as the bytes still pending
// when nothing is copied, and halved as a limit that such an image cannot fit in.
constexpr std::uint64_t kCapacity = 64 * MiB;

class LiveImaging : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so the
        // tests may rely on everything made below.
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
        // source_device() finds the loop device by this file name in its label, so the two must
        // change together.
        const std::string backing = scratch.path() + "/oskavel-imaging-source.img";
        {
            std::ofstream out(backing, std::ios::binary);
            std::vector<char> block(MiB);
            for (std::uint64_t m = 0; m < kCapacity / MiB; ++m) {
                // The value depends on the block as well as the position, so neighbouring blocks
                // differ: at i = 0, blocks 0, 1 and 2 start with 0, 1 and 3.
                for (std::uint64_t i = 0; i < MiB; ++i) block[i] = static_cast<char>((m * 7 + i * 13) >> 2);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        // A filesystem over the pattern, mounted read-only: the run must take it offline and bring it back.
        auto formatted = loops::make_ext4(backing, "imgsource");
        // Formatting comes after the pattern is written and before the device is attached
        // read-only; in another order the pattern would overwrite the filesystem, or the mount
        // would find none.
        ASSERT_TRUE(formatted) << formatted.error();
        auto source = loops::LoopDevice::attach(backing, {.read_only = true});
        ASSERT_TRUE(source) << source.error();
        source_mount = scratch.mkdirs("source");
        auto source_mounted = loops::Mounted::mount(source->node(), source_mount, {"ro"});
        ASSERT_TRUE(source_mounted) << source_mounted.error();
        // Moved into the fixture so the device and its mount outlive SetUp. The source goes in
        // first, which a later test relies on when it opens disks.front().
        disks.push_back(std::move(*source));
        mounts.push_back(std::move(*source_mounted));
        // Eight times the source's size, so a 64 MiB image and the carved output fit unless a test
        // takes the room away.
        auto work_disk = loops::ext4_disk(scratch.path() + "/work.img", 512 * MiB, "work");
        ASSERT_TRUE(work_disk) << work_disk.error();
        const std::string mount_dir = scratch.mkdirs("work");
        auto mounted = loops::Mounted::mount(work_disk->node(), mount_dir);
        ASSERT_TRUE(mounted) << mounted.error();
        disks.push_back(std::move(*work_disk));
        mounts.push_back(std::move(*mounted));
        const std::string root = oskavel_core::base::paths::canonicalize(mount_dir).value();
        output = root + "/out";
        workspace = root + "/images";
        fs::create_directories(output);
        fs::create_directories(workspace);
        // The state is an optional because it is opened only here, after the checks that may skip
        // the test.
        state.emplace(oskavel_tests::open_state(scratch.mkdirs("data")));
    }

    std::optional<oskavel_desktop::volumes::DiscoveredDevice> source_device() {
        const auto listed = oskavel_desktop::volumes::macos_inventory::list_discovered_devices(host).value();
        for (const auto& d : listed) {
            // The label alone is not enough: another process may have attached a file of the same
            // name, so the device must also be one attached here.
            if (d.device.label.find("oskavel-imaging-source") != std::string::npos && loops::attached_here(d.device.id))
                return d;
        }
        // The failure is recorded here, but the caller still gets an empty value and has to check
        // it before use.
        ADD_FAILURE() << "the source loop device is not listed";
        return std::nullopt;
    }

    // Builds the request the page would send for the source device: it must carry a selection
    // token made with this state's own secret, so it cannot be a fixed text. The acknowledgement
    // is true only when the device's encryption inventory is incomplete.
    std::string device_request() {
        const auto d = source_device();
        if (!d) return {};
        const oskavel_desktop::sources::ResolvedLiveSource source(*d);
        return R"({"source":{"kind":"physicalDevice","deviceId":)" + json_text(d->device.id) + R"(,"selectionToken":)" +
               json_text(source.selection_token(*state->source_token_secret)) +
               R"(},"scanKind":"deep","outputPath":)" + json_text(output) + R"(,"imageWorkspacePath":)" +
               json_text(workspace) + R"(,"acknowledgeUnknownEncryptionWholeMediaCarve":)" +
               (d->device.encryption_inventory_complete ? "false" : "true") + "}";
    }

    // Holds the catalog lock just for this one read. The tests close the scope of their own lock
    // before they call it. A missing job throws, since both the result and the optional are opened
    // unchecked.
    catalog::JobSummary job(const std::string& id) {
        auto held = state->catalog->lock();
        return (*held)->get_job(id).value().value();
    }

    // Destroyed from the bottom up: filesystems are unmounted before their loop devices go, and
    // the backing files in the scratch folder are removed last.
    oskavel_tests::TempDir scratch;
    std::vector<loops::LoopDevice> disks;
    std::vector<loops::Mounted> mounts;
    oskavel_desktop::volumes::Host host = oskavel_desktop::linux_host::disk_tools::host();
    std::optional<oskavel_desktop::state::AppState> state;
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    std::string output, workspace, source_mount;
};

TEST_F(LiveImaging, AnImagingRunEndedByAnExceptionLeavesItsAcquisitionResumable) {
    // The page's end of the bridge fails while the first imaging progress is shown: the run ends
    // with the acquisition marked acquiring and no engine result to record. The source's volume
    // must be mounted again before the end is reported, since the process may quit right after.
    std::atomic<bool> thrown{false}, offline_while_imaged{false}, mounted_at_end{false};
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        // The mount is looked at inside the handler, at the moment the end is announced. A look
        // after wait_for could pass although the volume came back late.
        if (event.name == "scan-complete") mounted_at_end = loops::is_mount_point(source_mount);
        // The exchange makes only the first progress event throw, so later ones pass normally.
        if (event.name == "scan-progress" && !thrown.exchange(true)) {
            // Read before the throw, because the clean-up that follows the exception mounts the
            // volume again.
            offline_while_imaged = !loops::is_mount_point(source_mount);
            throw std::runtime_error("the window went away");
        }
    };
    auto request = scan_start::StartScanRequest::read(json::parse(device_request()).value());
    ASSERT_TRUE(request) << request.error().to_string();
    const auto app = oskavel_tests::make_app(sink, {std::nullopt, OSKAVEL_BUILD_DIR});
    auto started = scan_start::start_scan_inner(app, host, std::move(*request), *state);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(sink->wait_for("scan-complete", 0, std::chrono::seconds(120)));
    EXPECT_TRUE(offline_while_imaged);
    EXPECT_TRUE(mounted_at_end) << "the source was not mounted again when the run ended";

    const catalog::JobSummary done = job(*started);
    // The job and its acquisition have separate states: the scan has failed, while the copy it was
    // making is only paused and can go on.
    EXPECT_EQ(done.status, catalog::JobStatus::Failed);
    // The exception's own text is kept behind a fixed opening, so the user sees the cause.
    EXPECT_EQ(done.error_message, "The scan stopped unexpectedly: the window went away");
    const auto& progress = done.acquisition_progress;
    EXPECT_EQ(progress.status, catalog::AcquisitionJobStatus::Paused);
    EXPECT_TRUE(progress.resume_available);
    // The counters are the checkpoint's, or nothing copied when there is none yet.
    acq::core::AcquisitionProgress expected{kCapacity, 0, 0, kCapacity, 0};
    const std::string map = workspace + "/" + acq::json_map_file_name(*started);
    // Two things are tested: that loading worked, and that it found a map. If either is not so,
    // the expected values stay at nothing copied, with all 67108864 bytes pending. How far the
    // copy got before the throw depends on timing, so no fixed count would do.
    if (auto loaded = oskavel_core::imaging::FileAcquisitionMapStore(map).load(); loaded && *loaded) {
        expected = acq::map_progress(**loaded);
    }
    // The catalog must agree with the checkpoint on disk; otherwise the page would show one amount
    // and a resume would go on from another.
    EXPECT_EQ(progress.recovered_bytes, expected.recovered_bytes);
    EXPECT_EQ(progress.unreadable_bytes, expected.unreadable_bytes);
    EXPECT_EQ(progress.pending_bytes, expected.pending_bytes);
    EXPECT_EQ(progress.pass, expected.pass);
}

// A file size limit below the source's capacity makes the new image fail to take its size before
// anything is copied or checkpointed. A run that imaged nothing leaves nothing to resume: the job
// fails with the cause, and neither its empty image nor a resume of it stays behind.
TEST_F(LiveImaging, ARunThatFailedBeforeCopyingAnythingLeavesNoImageAndNoResume) {
    const auto app = oskavel_tests::make_app(sink, {std::nullopt, OSKAVEL_BUILD_DIR});
    auto request = scan_start::StartScanRequest::read(json::parse(device_request()).value());
    ASSERT_TRUE(request) << request.error().to_string();
    std::string id;
    {
        // The limit is this process's own and is lifted before anything else is checked.
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        struct sigaction kept {}, ignore {};
        ignore.sa_handler = SIG_IGN;
        // Writing past the limit raises SIGXFSZ, which by default ends the process. With the
        // signal ignored the call fails with "File too large" instead, and that is the error the
        // job should report.
        ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &kept), 0);
        struct rlimit limited = before;
        // 33554432 bytes, half of what the image needs. Only the soft limit is lowered, so it can
        // be raised again without special rights.
        limited.rlim_cur = kCapacity / 2;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        auto started = scan_start::start_scan_inner(app, host, std::move(*request), *state);
        // The wait happens while the limit is still in force, because the imaging goes on after
        // start_scan_inner has returned. A refused start skips the wait, as no event would come.
        const bool ended = started && sink->wait_for("scan-complete", 0, std::chrono::seconds(120)).has_value();
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::sigaction(SIGXFSZ, &kept, nullptr);
        // Checked only after the limit and the signal handler are back, so a failure here cannot
        // leave them changed for the tests that follow.
        ASSERT_TRUE(started) << started.error().text();
        ASSERT_TRUE(ended);
        id = *started;
    }
    EXPECT_TRUE(loops::is_mount_point(source_mount)) << "the source was not mounted again";
    const catalog::JobSummary failed = job(id);
    EXPECT_EQ(failed.status, catalog::JobStatus::Failed);
    EXPECT_EQ(failed.error_message, "could not write the acquisition image: File too large (os error 27)");
    // No acquisition state at all, in contrast to the paused one in the test above: this is what
    // keeps a resume from being offered.
    EXPECT_FALSE(failed.acquisition_progress.status.has_value());
    EXPECT_FALSE(failed.acquisition_progress.resume_available);
    EXPECT_EQ(oskavel_tests::names_in(workspace), std::set<std::string>{}) << "the refused run left files behind";

    // A resume asked for anyway is refused before anything is made.
    auto resumed = resume_scan::resume_scan_inner(app, host, *state, id);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().text(), "This recovery job has no safely resumable acquisition stage");
    // The refused resume must not change the job, which still reads as failed.
    EXPECT_EQ(job(id).status, catalog::JobStatus::Failed);
    EXPECT_EQ(oskavel_tests::names_in(workspace), std::set<std::string>{});
}

// A paused acquisition that has imaged nothing yet is still the one the user kept: a resume that
// stops again before copying leaves it paused, and the next resume images and carves the source.
TEST_F(LiveImaging, AResumeOfAnAcquisitionThatImagedNothingStaysResumableWhenItStopsAgain) {
    const auto app = oskavel_tests::make_app(sink, {std::nullopt, OSKAVEL_BUILD_DIR});
    const auto device = source_device();
    ASSERT_TRUE(device);
    const std::string id = "scan-kept";
    {
        auto held = state->catalog->lock();
        // The job is made by hand, not by a scan start, so the imaging below can be run directly
        // with its cancel flag already raised.
        ASSERT_TRUE((*held)->create_job({id, device->device.label, "device"}));
        ASSERT_TRUE((*held)->set_source_media_identity(id, *device->media_identity, *device->media_capacity_bytes));
    }
    // Cancelled before its first block: the image is sized, the checkpoint holds nothing copied.
    auto workspace_identity = oskavel_desktop::destinations::capture_recovery_destination_identity(host, workspace);
    ASSERT_TRUE(workspace_identity) << workspace_identity.error();
    // The flag starts out true, so the run stops at its first check. The presence callback always
    // answers that the device is there, so the stop cannot be taken for an unplugged disk.
    acq::DirectAcquisitionRequest request{app, id, *workspace_identity, std::make_shared<std::atomic<bool>>(true),
                                          state->catalog, std::nullopt, host,
                                          [] { return oskavel_desktop::volumes::RawDevicePresence::Present; }, nullptr};
    // disks.front() is the source, the first disk SetUp stored. The descriptor is opened read-only
    // and its ownership passes to the run.
    oskavel_core::base::files::UniqueFd node(::open(disks.front().node().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(node);
    auto paused = acq::run_direct_acquisition(oskavel_desktop::sources::ResolvedLiveSource(*device), std::move(node),
                                              request);
    // A cancelled run returns a value, not an error: stopping on request is a normal end.
    ASSERT_TRUE(paused) << paused.error().text();
    {
        auto held = state->catalog->lock();
        // The imaging was called without the scan around it, so the test sets the job's own status
        // itself. The scope ends here so that job() can take the lock.
        ASSERT_TRUE((*held)->set_status(id, catalog::JobStatus::Cancelled, std::nullopt));
    }
    ASSERT_EQ(job(id).acquisition_progress.recovered_bytes, 0u);
    const std::string image = workspace + "/" + acq::image_file_name(id);

    // The workspace has no room left for the copy: the resumed run stops before it.
    const std::string filler = fs::path(workspace).parent_path().string() + "/filler";
    {
        struct statvfs room {};
        ASSERT_EQ(::statvfs(workspace.c_str(), &room), 0);
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so the product
        // is the room a normal write can use, in bytes.
        const auto free_bytes = static_cast<off_t>(room.f_bavail * room.f_frsize);
        oskavel_core::base::files::UniqueFd fill(::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fill);
        // Leaves about 32 MiB free for a 64 MiB copy: with 400 MiB free, the filler takes 368.
        // posix_fallocate reserves real blocks, where merely setting the size would leave a hole
        // that uses no room. It returns the error number itself, hence the comparison with 0.
        ASSERT_EQ(::posix_fallocate(fill.get(), 0, free_bytes - static_cast<off_t>(kCapacity / 2)), 0);
    }
    // The resume is accepted although the room is short; the lack of space shows up only as the
    // end of the run.
    auto resumed = resume_scan::resume_scan_inner(app, host, *state, id);
    ASSERT_TRUE(resumed) << resumed.error().text();
    ASSERT_TRUE(sink->wait_for("scan-complete", 0, std::chrono::seconds(120)));
    const catalog::JobSummary stopped = job(id);
    EXPECT_EQ(stopped.status, catalog::JobStatus::Failed);
    // Only the opening is compared. value_or keeps a job without a message from throwing here, so
    // the test fails with a readable line instead.
    EXPECT_TRUE(stopped.error_message.value_or("").starts_with("The recovery destination is low on space"))
        << stopped.error_message.value_or("");
    EXPECT_EQ(stopped.acquisition_progress.status, catalog::AcquisitionJobStatus::Paused);
    EXPECT_TRUE(stopped.acquisition_progress.resume_available);
    // The image stays although nothing was copied into it, unlike that of the refused first run in
    // the test above, because this acquisition was already paused when the run began.
    EXPECT_TRUE(fs::exists(image));

    ASSERT_TRUE(fs::remove(filler));
    // The completion event can arrive before the run has dropped its cancel flag. Until the flag
    // is gone the job still counts as running, so the next resume has to wait for that.
    ASSERT_TRUE(oskavel_tests::eventually([&] {
        auto flags = state->cancel_flags->lock();
        return !(*flags)->contains(id);
    })) << "the first resume never let go of the job";
    resumed = resume_scan::resume_scan_inner(app, host, *state, id);
    ASSERT_TRUE(resumed) << resumed.error().text();
    // Index 1, as the stopped resume sent completion 0. The longer limit covers both the copy and
    // the carve.
    ASSERT_TRUE(sink->wait_for("scan-complete", 1, std::chrono::seconds(240)));
    const catalog::JobSummary done = job(id);
    EXPECT_EQ(done.status, catalog::JobStatus::Ready) << done.error_message.value_or("");
    EXPECT_EQ(done.acquisition_progress.status, catalog::AcquisitionJobStatus::Completed);
}

// A stop asked as the imaging copies its last block: the image completes, and the carve that would
// have bound the job's output only to stop at once does not begin. The job ends cancelled with its
// complete image still to carve, and the resume carves it.
TEST_F(LiveImaging, AStopAskedAsTheImageCompletesLeavesItUncarvedAndResumable) {
    std::atomic<bool> asked{false};
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        // After the stop has been asked, further progress events are ignored, so it is asked just
        // once.
        if (event.name != "scan-progress" || asked) return;
        const json::Value payload = json::parse(event.payload).value();
        const json::Value& progress = oskavel_tests::member(payload, "progress");
        // Waits until the processed bytes reach the full 67108864, which is when the last block
        // has been copied. A missing or unreadable number counts as 0 and so does not trigger the
        // stop.
        if (json::as_u64(oskavel_tests::member(progress, "processedBytes")).value_or(0) < kCapacity) return;
        asked = true;
        // The job's identifier is taken from the event, because the handler may run before
        // start_scan_inner has returned it to the test.
        EXPECT_TRUE(oskavel_desktop::jobs::cancel_scan(*state, oskavel_tests::member(payload, "jobId").text).value_or(false));
    };
    auto request = scan_start::StartScanRequest::read(json::parse(device_request()).value());
    ASSERT_TRUE(request) << request.error().to_string();
    const auto app = oskavel_tests::make_app(sink, {std::nullopt, OSKAVEL_BUILD_DIR});
    auto started = scan_start::start_scan_inner(app, host, std::move(*request), *state);
    ASSERT_TRUE(started) << started.error().text();
    auto stopped = sink->wait_for("scan-complete", 0, std::chrono::seconds(120));
    ASSERT_TRUE(stopped);
    // Without this check the test could pass for the wrong reason, with a scan that ended before
    // the stop was ever asked.
    ASSERT_TRUE(asked) << "the imaging never reported its last block";
    EXPECT_TRUE(loops::is_mount_point(source_mount)) << "the source was not mounted again";
    const json::Value payload = json::parse(stopped->payload).value();
    // A stop the user asked for is no failure, so the event carries a null error.
    EXPECT_EQ(oskavel_tests::member(payload, "error").kind, json::Kind::Null) << stopped->payload;
    const catalog::JobSummary kept = job(*started);
    EXPECT_EQ(kept.status, catalog::JobStatus::Cancelled);
    // Job cancelled, acquisition completed: the pair that tells a resume to skip the copy and go
    // straight to carving.
    EXPECT_EQ(kept.acquisition_progress.status, catalog::AcquisitionJobStatus::Completed);
    // No output folder is bound to the job and none was made on disk, so the resume is free to
    // bind one of its own.
    EXPECT_FALSE(kept.working_output_path);
    EXPECT_TRUE(kept.acquisition_progress.resume_available);
    EXPECT_EQ(oskavel_tests::names_in(output), std::set<std::string>{}) << "the stopped scan made its output folder";

    sink->on_event = nullptr;
    // As in the test above, the flag must be gone before the same job can be started again.
    ASSERT_TRUE(oskavel_tests::eventually([&] {
        auto flags = state->cancel_flags->lock();
        return !(*flags)->contains(*started);
    })) << "the stopped scan never let go of the job";
    auto resumed = resume_scan::resume_scan_inner(app, host, *state, *started);
    ASSERT_TRUE(resumed) << resumed.error().text();
    ASSERT_TRUE(sink->wait_for("scan-complete", 1, std::chrono::seconds(240)));
    const catalog::JobSummary done = job(*started);
    EXPECT_EQ(done.status, catalog::JobStatus::Ready) << done.error_message.value_or("");
    // Now that the carve has really run, the job has its output folder.
    EXPECT_TRUE(done.working_output_path);
}

}  // namespace
