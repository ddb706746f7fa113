// The direct imaging run end to end: a real read-only loop device found by the inventory, a
// workspace on an ext4 filesystem of another loop device, a real catalog file and the events the
// page would receive; then the ways a run stops and resumes: cancel, a replaced image, a moved
// workspace and a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/volumes/discovery.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace catalog = oskavel_desktop::catalog;
namespace destinations = oskavel_desktop::destinations;
namespace files = oskavel_core::base::files;
namespace fs = std::filesystem;
namespace support = oskavel_tests::loop_devices;
namespace volumes = oskavel_desktop::volumes;
using catalog::AcquisitionJobStatus;
using oskavel_tests::same_bytes;

constexpr std::uint64_t MiB = 1 << 20;
// 96 MiB is 100,663,296 bytes. The loop device, the finished image and the sum of the counters in
// every snapshot are held to this number.
constexpr std::uint64_t kCapacity = 96 * MiB;

// Unlike lstat, stat follows a link, so this gives the mode of the file finally reached.
mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// What the page saw, with what the catalog held at that moment.
struct Seen {
    std::chrono::steady_clock::time_point at;
    // Stays empty when the catalog could not be locked or the job was not found at that moment.
    std::optional<AcquisitionJobStatus> status;
    // Recovered, unreadable and pending bytes together. Work moves bytes between the three, so the
    // sum must equal the capacity in each snapshot.
    std::uint64_t sum = 0;
};

// Holds one source device, one mounted workspace and one catalog for a test that may call run()
// several times. create_job() has to come before run(), and on_event() records each event while
// the run is still going, which lets a test interfere through during_event.
class LoopImaging : public testing::Test {
public:
    void SetUp() override {
        // Without usable loop devices the test is skipped and not failed. Skipping in SetUp also
        // keeps the test body from running.
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        // The inventory lookup below finds the device by this file name, so the two strings must
        // change together.
        backing = scratch.path() + "/oskavel-pattern-source.img";
        ASSERT_TRUE(support::write_pattern(backing, kCapacity));
        auto attached = support::LoopDevice::attach(backing, {.read_only = true});
        ASSERT_TRUE(attached) << attached.error();
        source_loop.emplace(std::move(*attached));
        auto work_disk = support::ext4_disk(scratch.path() + "/work.img", 512 * MiB, "work");
        ASSERT_TRUE(work_disk) << work_disk.error();
        work_loop.emplace(std::move(*work_disk));
        const std::string mount_dir = scratch.mkdirs("work");
        auto mounted = support::Mounted::mount(work_loop->node(), mount_dir);
        ASSERT_TRUE(mounted) << mounted.error();
        work_mount.emplace(std::move(*mounted));
        // The workspace is a folder below the mount point, because a mount point itself cannot be
        // renamed and one test moves the workspace. The path is canonical, so links in the scratch
        // path do not enter it.
        workspace = oskavel_core::base::paths::canonicalize(mount_dir).value() + "/images";
        fs::create_directories(workspace);
        // The directory must exist by now, since the identity describes the one that is there.
        auto identity = destinations::capture_recovery_destination_identity(host, workspace);
        ASSERT_TRUE(identity) << identity.error();
        workspace_identity = *identity;

        auto listed = support::device_labelled(host, "oskavel-pattern-source");
        ASSERT_TRUE(listed) << listed.error();
        source.emplace(std::move(*listed));
        // Confirms that the inventory found the device made above at its full size before a run
        // relies on it.
        ASSERT_EQ(source->token_capacity_bytes(), kCapacity);
        ASSERT_TRUE(source->media_identity());
        state.emplace(oskavel_tests::open_state(scratch.path()));
        // The sink is shared with the app made for each run, so this one callback serves the first
        // run and the resumes alike.
        sink->on_event = [this](const oskavel_tests::SentEvent&) { on_event(); };
    }

    // Leaves the job as a run expects it: created, scanning, and bound to the medium and capacity
    // of the source. One lock covers the three writes.
    void create_job(const std::string& id) {
        auto held = state->catalog->lock();
        ASSERT_TRUE((*held)->create_job({id, source->raw_device_path(), "device"}));
        ASSERT_TRUE((*held)->set_status(id, catalog::JobStatus::Scanning, std::nullopt));
        ASSERT_TRUE((*held)->set_source_media_identity(id, *source->media_identity(), *source->media_capacity_bytes()));
    }
    // Hands back a summary of its own after the lock is released, so it shows the catalog at that
    // moment and does not follow later changes.
    catalog::JobSummary job(const std::string& id) {
        auto held = state->catalog->lock();
        return (*held)->get_job(id).value().value();
    }

    // Without a paused record the run starts fresh; with one it resumes that job from its stored
    // binding and checkpoint.
    acq::Checked<acq::DirectAcquisitionOutcome> run(const std::string& id, std::optional<catalog::JobSummary> paused = {},
                                                    std::shared_ptr<const oskavel_core::base::clock::Clock> clock = {}) {
        // on_event() looks up this id, so it must be set before the run can send its first event.
        current = id;
        // The descriptor is handed over to the run, so each call, a resume included, opens the
        // device again.
        auto fd = source->open_for_acquisition(host);
        if (!fd) return oskavel_desktop::errors::refuse(oskavel_desktop::errors::Code::Io, "open: " + fd.error().message);
        acq::DirectAcquisitionRequest request{oskavel_tests::make_app(sink), id, workspace_identity, cancel,
                                              state->catalog, std::move(paused), host, {}, std::move(clock)};
        return acq::run_direct_acquisition(*source, std::move(*fd), request);
    }

    void on_event() {
        // The time is taken before waiting for the catalog, so that reading the job does not
        // distort the intervals the throttling test measures.
        Seen seen{std::chrono::steady_clock::now(), std::nullopt, 0};
        // The catalog lock ends with this statement. The hook below therefore runs without it and
        // may take its time or use the catalog.
        if (auto held = state->catalog->lock()) {
            if (auto found = (*held)->get_job(current); found && *found) {
                const auto& p = (*found)->acquisition_progress;
                seen.status = p.status;
                seen.sum = p.recovered_bytes.value_or(0) + p.unreadable_bytes.value_or(0) + p.pending_bytes.value_or(0);
            }
        }
        std::lock_guard hold(seen_mutex);
        this->seen.push_back(seen);
        // The hook gets the number of events so far, starting at 1, and runs on the thread that
        // sent the event. The run waits for it, which is how a test acts at a known point. The
        // mutex is still held, so a hook must not lock it again.
        if (during_event) during_event(this->seen.size());
    }

    std::string image(const std::string& id) const { return workspace + "/" + acq::image_file_name(id); }

    // Members are destroyed in reverse order, so the mount goes before the loop devices beneath
    // it, and the scratch directory with their backing files goes last.
    oskavel_tests::TempDir scratch;
    std::string backing, workspace, current;
    std::optional<support::LoopDevice> source_loop, work_loop;
    std::optional<support::Mounted> work_mount;
    volumes::Host host = oskavel_desktop::linux_host::disk_tools::host();
    destinations::RecoveryDestinationIdentity workspace_identity;
    std::optional<oskavel_desktop::sources::ResolvedLiveSource> source;
    std::optional<oskavel_desktop::state::AppState> state;
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    // One flag serves every run of a test. After a cancel it stays set until the test clears it.
    oskavel_desktop::state::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::mutex seen_mutex;
    std::vector<Seen> seen;
    std::function<void(std::size_t)> during_event;
};

TEST_F(LoopImaging, ImagesTheDeviceIntoASealedCopyWithThrottledProgress) {
    create_job("scan-1");
    auto outcome = run("scan-1");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, acq::DirectAcquisitionOutcome::Kind::Completed);
    EXPECT_EQ(outcome->unreadable_bytes, 0u);
    EXPECT_TRUE(same_bytes(image("scan-1"), backing));
    EXPECT_EQ(mode_of(image("scan-1")), 0400u);
    EXPECT_EQ(job("scan-1").acquisition_progress.status, AcquisitionJobStatus::Completed);

    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().status, AcquisitionJobStatus::Acquiring) << "the first snapshot is stored before it is shown";
    EXPECT_EQ(seen.back().status, AcquisitionJobStatus::Completed);
    for (const Seen& s : seen) EXPECT_EQ(s.sum, kCapacity);
    // At most five a second: only the snapshot with nothing pending and the final report come
    // without waiting (the margin is for the time the recorder itself takes).
    for (std::size_t i = 1; i + 2 < seen.size(); ++i) {
        EXPECT_GE(seen[i].at - seen[i - 1].at, std::chrono::milliseconds(180)) << i;
    }
}

TEST_F(LoopImaging, CancelPausesAndTheResumeCompletes) {
    create_job("scan-1");
    // Sets the flag from the first event on, so the cancel arrives while the copy is under way.
    during_event = [this](std::size_t) { cancel->store(true); };
    auto paused = run("scan-1");
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(paused->kind, acq::DirectAcquisitionOutcome::Kind::Paused);
    // A paused image is not sealed: the resume still has to write to it.
    EXPECT_EQ(mode_of(image("scan-1")), 0600u);
    const auto record = job("scan-1");
    EXPECT_EQ(record.acquisition_progress.status, AcquisitionJobStatus::Paused);

    during_event = nullptr;
    // The flag is still set from the first run and would stop the resume as well.
    cancel->store(false);
    auto resumed = run("scan-1", record);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->kind, acq::DirectAcquisitionOutcome::Kind::Completed);
    EXPECT_TRUE(same_bytes(image("scan-1"), backing));

    // A copy put in the image's place is refused, and left alone.
    create_job("scan-2");
    // Set before the run starts, so it pauses at the first chance. All that is needed from it is
    // an image and a checkpoint to tamper with.
    cancel->store(true);
    auto second = run("scan-2");
    ASSERT_TRUE(second) << second.error();
    cancel->store(false);
    const std::string copy = workspace + "/x";
    // Copying and then renaming puts equal bytes at the image's path under a new inode, so the
    // refusal can only come from the identity stored with the checkpoint.
    ASSERT_TRUE(support::run_tool("/usr/bin/cp", {image("scan-2"), copy}));
    ASSERT_TRUE(support::run_tool("/usr/bin/mv", {copy, image("scan-2")}));
    EXPECT_EQ(run("scan-2", job("scan-2")).error(), "The acquisition image was replaced after it was checkpointed");
}

TEST_F(LoopImaging, AWorkspaceMovedDuringTheCopyPausesTheJob) {
    create_job("scan-1");
    // Stands still until the test advances it, so the periodic check of the workspace falls due at
    // a chosen moment and not by the speed of the machine.
    auto clock = std::make_shared<oskavel_core::base::clock::ManualClock>(1'700'000'000'000);
    // A sibling of the workspace on the same filesystem, so a rename is enough and the image stays
    // open and writable under its new path.
    const std::string moved = fs::path(workspace).parent_path().string() + "/moved";
    during_event = [&](std::size_t count) {
        // The move can happen once only; a second rename would find nothing at the old path and
        // throw.
        if (count != 1) return;
        fs::rename(workspace, moved);
        clock->advance(std::chrono::seconds(3));  // the next write is due for its check
    };
    auto stopped = run("scan-1", std::nullopt, clock);
    ASSERT_FALSE(stopped);
    // The compared prefix is 39 characters long, counting the space after the colon. The reason
    // that follows it is left open.
    EXPECT_EQ(stopped.error().text().substr(0, 39), "could not write the acquisition image: ") << stopped.error();
    // The run returns an error, yet the catalog says Paused, so the job can be resumed once the
    // workspace is back.
    EXPECT_EQ(job("scan-1").acquisition_progress.status, AcquisitionJobStatus::Paused);
}

TEST_F(LoopImaging, AKilledRunIsReconciledAtStartAndResumes) {
    create_job("scan-1");
    // The child writes to this pipe and the parent reads from it, so the kill waits for a real
    // event instead of a guessed delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its own catalog connection: the parent's must not cross a fork. Opened plainly, without
        // the start-up repair a new application state would run.
        ::close(ready[0]);
        // The pointer is replaced in the child's copy of the fixture only. run() and on_event()
        // both go through it, so everything the child does uses the new connection, while the file
        // is the same one the parent will read.
        state->catalog = std::make_shared<oskavel_core::base::sync::Mutex<catalog::Catalog>>(
            catalog::Catalog::open(scratch.path() + "/recovery-catalog.sqlite3").value());
        during_event = [&](std::size_t) {
            (void)!::write(ready[1], "x", 1);
            // Slows the child at every event, so it is still copying when the signal arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        (void)run("scan-1");
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the first event. The parent closed its own writing end above, so a child that
    // dies early makes this read return 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // Shows that the signal ended the child. Had it finished by itself, there would be no
    // interrupted run to repair.
    ASSERT_TRUE(WIFSIGNALED(status));

    {
        // Repeats by hand the repair the child's catalog skipped: first the jobs are marked as
        // interrupted, then their acquisitions are reconciled. The block gives the lock back
        // before job() takes it.
        auto held = state->catalog->lock();
        ASSERT_TRUE((*held)->mark_interrupted_jobs());
        ASSERT_TRUE(acq::reconcile_interrupted_acquisitions(**held));
    }
    const auto record = job("scan-1");
    EXPECT_EQ(record.acquisition_progress.status, AcquisitionJobStatus::Paused);
    auto resumed = run("scan-1", record);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->kind, acq::DirectAcquisitionOutcome::Kind::Completed);
    // Wherever the kill struck, the resumed image must equal the whole source, so nothing may be
    // counted as recovered that did not reach the file.
    EXPECT_TRUE(same_bytes(image("scan-1"), backing));
    EXPECT_EQ(job("scan-1").acquisition_progress.status, AcquisitionJobStatus::Completed);
}

// A disk unplugged mid-run: the source's backing file sits on a filesystem that stops answering
// (shut down, then detached with umount -l), so reads fail with EIO and the loop device's medium can
// no longer be named. The run pauses for a resume instead of marking the rest unreadable.
TEST(LoopImagingUnplugged, AMediumThatDisappearsPausesTheRun) {
    // Does not use the fixture, because here the source's backing file must lie on a filesystem
    // that the test can shut down without touching the workspace or the catalog.
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
    oskavel_tests::TempDir scratch;
    auto lower = support::ext4_disk(scratch.path() + "/lower.img", 96 * MiB, "lower");
    ASSERT_TRUE(lower) << lower.error();
    const std::string lower_dir = scratch.mkdirs("lower");
    auto lower_mount = support::Mounted::mount(lower->node(), lower_dir);
    ASSERT_TRUE(lower_mount) << lower_mount.error();
    const std::string backing = lower_dir + "/oskavel-unplug-source.img";
    {
        // The stream closes at the end of the block, so the file has its full 32 MiB, 33,554,432
        // bytes, before the loop device is attached to it.
        std::ofstream out(backing, std::ios::binary);
        const std::string block(MiB, 'u');
        for (int i = 0; i < 32; ++i) out << block;
    }
    auto source_loop = support::LoopDevice::attach(backing, {.read_only = true});
    ASSERT_TRUE(source_loop) << source_loop.error();
    auto work = support::ext4_disk(scratch.path() + "/work.img", 256 * MiB, "work");
    ASSERT_TRUE(work) << work.error();
    const std::string work_dir = scratch.mkdirs("work");
    auto work_mount = support::Mounted::mount(work->node(), work_dir);
    ASSERT_TRUE(work_mount) << work_mount.error();

    volumes::Host host = oskavel_desktop::linux_host::disk_tools::host();
    const std::string workspace = oskavel_core::base::paths::canonicalize(work_dir).value();
    auto workspace_identity = destinations::capture_recovery_destination_identity(host, workspace);
    ASSERT_TRUE(workspace_identity) << workspace_identity.error();
    std::optional<oskavel_desktop::sources::ResolvedLiveSource> source;
    auto devices = volumes::macos_inventory::list_discovered_devices(host);
    ASSERT_TRUE(devices) << devices.error().message;
    // The label alone could match a device with the same file name from elsewhere, so the device
    // must also be one attached by this process.
    for (auto& device : *devices)
        if (device.device.label.find("oskavel-unplug-source") != std::string::npos && support::attached_here(device.device.id))
            source.emplace(std::move(device));
    ASSERT_TRUE(source);
    // A baseline: the medium can be named now, so its later absence is caused by the unplugging
    // below.
    EXPECT_EQ(source->presence(host), volumes::RawDevicePresence::Present);

    auto state = oskavel_tests::open_state(scratch.path());
    {
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->create_job({"scan-1", source->raw_device_path(), "device"}));
        // The same 32 MiB as the file written above; the two must change together.
        ASSERT_TRUE((*held)->set_source_media_identity("scan-1", *source->media_identity(), 32 * MiB));
    }
    auto sink = std::make_shared<oskavel_tests::RecordingSink>();
    bool unplugged = false;
    sink->on_event = [&](const oskavel_tests::SentEvent&) {
        // Later events must not repeat this, since the directory is no longer the mounted
        // filesystem by then.
        if (unplugged) return;
        unplugged = true;
        // The shutdown request needs a descriptor on the filesystem itself, and the mount
        // directory provides one while it is still attached.
        const int fd = ::open(lower_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::uint32_t flags = 2;  // EXT4_GOING_FLAGS_NOLOGFLUSH
        EXPECT_EQ(::ioctl(fd, _IOR('X', 125, std::uint32_t), &flags), 0) << "EXT4_IOC_SHUTDOWN";
        ::close(fd);
        // The loop device still holds the backing file open, so a plain unmount would be refused
        // as busy. A detached one goes from the tree at once.
        EXPECT_EQ(::umount2(lower_dir.c_str(), MNT_DETACH), 0);
    };
    auto fd = source->open_for_acquisition(host);
    ASSERT_TRUE(fd) << fd.error().message;
    acq::DirectAcquisitionRequest request{oskavel_tests::make_app(sink), "scan-1", *workspace_identity,
                                          std::make_shared<std::atomic<bool>>(false), state.catalog, std::nullopt, host,
                                          {}, {}};
    auto stopped = acq::run_direct_acquisition(*source, std::move(*fd), request);
    // If no event had come, the source would never have been taken away and the outcome below
    // would prove nothing.
    ASSERT_TRUE(unplugged);
    ASSERT_FALSE(stopped);
    // The first 42 characters, up to and including the colon; the cause after it may vary.
    EXPECT_EQ(stopped.error().text().substr(0, 42), "the acquisition source became unavailable:") << stopped.error();
    auto held = state.catalog->lock();
    const auto job = (*held)->get_job("scan-1").value().value();
    EXPECT_EQ(job.acquisition_progress.status, AcquisitionJobStatus::Paused);
    EXPECT_EQ(job.acquisition_progress.unreadable_bytes, 0u) << "nothing was marked unreadable";
    // What was not read is still pending, so a resume has it left to copy.
    EXPECT_GT(job.acquisition_progress.pending_bytes.value_or(0), 0u);
}

}  // namespace
