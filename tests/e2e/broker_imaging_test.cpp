// Deep scans of devices the application may not read, end to end. The command driver runs as
// nobody (65534) through setpriv and asks the test prompt for approval; the prompt's root harness
// starts the broker (the same driver with the broker switch) as root, the broker images the
// device into the workspace on a work disk that nobody owns, and the application then carves the
// image itself, without any privilege.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/live_journey.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
using namespace oskavel_tests;
using namespace oskavel_tests::journeys;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCardCapacity = 128 * MiB;
// Large enough that the broker is still copying when the test acts on it.
constexpr std::uint64_t kLargeCapacity = 2048 * MiB;
constexpr std::string_view kApprovalPhase = "Waiting for administrator approval";
constexpr std::string_view kImagingPhase = "Creating a safe source image";

// The mount's identifier in this process's mount table: a new one after every mount, so an
// unchanged one shows that the filesystem was never taken down meanwhile. Empty when not mounted.
std::string mount_id(const std::string& directory) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (point == directory) return id;
    }
    return {};
}

// The broker processes started for requests below `root`.
std::vector<pid_t> brokers_under(const std::string& root) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = read_file(entry.path().string() + "/cmdline");
        if (command.find("--privileged-broker") != std::string::npos && command.find(root + "/") != std::string::npos) {
            out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return out;
}

class BrokerImagingJourney : public BrokerJourney {
protected:
    // The 128 MiB card with three pictures. Its node stays root's.
    void make_card() { source_node = LiveJourney::make_card("oskavel-broker-card", kCardCapacity, {180, 140, 23}); }
    // A sparse 2 GiB device, read-only.
    void make_large_device() { make_sparse_device("oskavel-broker-large", kLargeCapacity); }

    // Starts the deep scan of the named device and waits until the broker copies; the job, or
    // empty when the copy never began.
    std::string start_copying(InvokeSession& session, std::string_view image_name) {
        std::string job = start_deep_scan(session, image_name);
        if (!wait_for_imaging(session)) {
            ADD_FAILURE() << "the broker never began to copy";
            return {};
        }
        return job;
    }

    // The large device, and a work disk with room for its image and the broker's allowance besides.
    void make_large_device_and_roomy_work_disk() {
        make_work_disk(6144 * MiB);
        make_large_device();
    }

    // Waits for the first relayed status of the copy itself.
    static std::optional<json::Value> wait_for_imaging(InvokeSession& session) {
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (Clock::now() < until) {
            auto event = session.wait_event("scan-progress", std::chrono::seconds(120));
            if (!event) return std::nullopt;
            if (member(member(*event, "progress"), "phase").text == kImagingPhase) return event;
        }
        return std::nullopt;
    }

    // Resumes the job; whether it then completed without an error.
    static bool resume_to_success(InvokeSession& session, const std::string& job) {
        const auto resumed = session.call("resume_scan", job_args(job));
        EXPECT_TRUE(resumed.ok) << resumed.text;
        return resumed.ok && wait_for_success(session, std::chrono::seconds(600));
    }

    std::string image_of(const std::string& job) const { return workspace + "/.Oskavel Acquisition " + job + ".img"; }

    // The image is the device's exact copy, sealed and still nobody's.
    void expect_sealed_copy(const std::string& job) {
        struct stat status {};
        ASSERT_EQ(::stat(image_of(job).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0400u);
        EXPECT_EQ(status.st_uid, kNobody);
        EXPECT_TRUE(same_bytes(image_of(job), source_node)) << "the image differs from the device";
    }

    std::optional<loops::Mounted> swapped_media;
};

TEST_F(BrokerImagingJourney, TheBrokerImagesAndTheApplicationCarves) {
    make_work_disk(704 * MiB);
    make_card();
    ASSERT_FALSE(HasFatalFailure());
    InvokeSession session = start_driver();
    const std::string job = start_deep_scan(session, "oskavel-broker-card");
    const auto complete = wait_for_success(session, std::chrono::seconds(300));
    ASSERT_TRUE(complete);
    EXPECT_EQ(harness->exit_codes(), std::vector<int>{0});

    // First the wait for approval, then the broker's copy in the first half of the bar, then the
    // carve in the second.
    const auto events = session.events("scan-progress");
    ASSERT_FALSE(events.empty());
    const json::Value& first = member(events.front(), "progress");
    EXPECT_EQ(member(first, "phase").text, kApprovalPhase) << dump(events.front());
    EXPECT_EQ(member(first, "currentPath").text, "Administrator access is limited to read-only source imaging");
    EXPECT_EQ(member(first, "fraction").kind, json::Kind::Unsigned) << dump(events.front());
    EXPECT_EQ(member(first, "fraction").unsigned_integer, 0u);
    EXPECT_EQ(member(first, "processedBytes").kind, json::Kind::Unsigned) << dump(events.front());
    EXPECT_EQ(member(first, "processedBytes").unsigned_integer, 0u);
    EXPECT_EQ(member(first, "totalBytes").unsigned_integer, 2 * kCardCapacity);
    bool imaged = false, carving = false;
    for (const json::Value& event : events) {
        const json::Value& progress = member(event, "progress");
        EXPECT_EQ(member(progress, "totalBytes").unsigned_integer, 2 * kCardCapacity) << dump(event);
        const std::uint64_t processed = member(progress, "processedBytes").unsigned_integer;
        if (member(progress, "phase").text == kImagingPhase) {
            EXPECT_FALSE(carving) << "the copy went on after the carve began: " << dump(event);
            EXPECT_LE(member(progress, "fraction").unsigned_integer, 50u);
            EXPECT_LE(processed, kCardCapacity);
            imaged = true;
        } else if (processed > kCardCapacity) {
            carving = true;
        }
    }
    EXPECT_TRUE(imaged);
    EXPECT_TRUE(carving);

    expect_sealed_copy(job);
    const json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "ready") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "completed") << dump(summary);
    EXPECT_GT(member(summary, "itemCount").unsigned_integer, 0u);
    EXPECT_EQ(member(member(*complete, "summary"), "itemCount").unsigned_integer,
              member(summary, "itemCount").unsigned_integer);

    // The carve ran as nobody and found the pictures in the image.
    const std::string carved_folder = member(summary, "workingOutputPath").text;
    ASSERT_TRUE(carved_folder.starts_with(output + "/Oskavel Scan ")) << carved_folder;
    for (const auto& entry : fs::recursive_directory_iterator(carved_folder)) {
        if (!entry.is_regular_file()) continue;
        struct stat status {};
        ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, kNobody) << entry.path();
    }
    expect_pictures_carved(carved_folder);

    // The control directory is gone; the image and its checkpoint stay for the job.
    EXPECT_EQ(names_in(workspace),
              (std::set<std::string>{".Oskavel Acquisition " + job + ".img", ".Oskavel Acquisition " + job + ".map.bin"}));
}

TEST_F(BrokerImagingJourney, ACancelledCopyIsPausedAndAResumeCompletesIt) {
    make_large_device_and_roomy_work_disk();
    ASSERT_FALSE(HasFatalFailure());
    InvokeSession session = start_driver();
    const std::string job = start_copying(session, "oskavel-broker-large");
    ASSERT_FALSE(job.empty());
    const auto cancelled = session.call("cancel_scan", job_args(job));
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    const auto complete = wait_for_success(session, std::chrono::seconds(120));
    ASSERT_TRUE(complete);
    const auto& warnings = member(*complete, "warnings").items;
    ASSERT_EQ(warnings.size(), 1u) << dump(*complete);
    EXPECT_EQ(warnings[0].text, "The source image is incomplete but safely checkpointed and can be resumed");
    json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "cancelled") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "paused") << dump(summary);
    EXPECT_TRUE(member(summary, "acquisitionResumeAvailable").boolean) << dump(summary);
    EXPECT_LT(member(summary, "acquisitionRecoveredBytes").unsigned_integer, kLargeCapacity) << dump(summary);

    // A resume asks the administrator only when the workspace holds what is still to copy and the
    // broker's allowance of one image besides.
    const std::uint64_t still_to_copy = member(summary, "acquisitionPendingBytes").unsigned_integer +
                                        member(summary, "acquisitionUnreadableBytes").unsigned_integer;
    struct statvfs room {};
    ASSERT_EQ(::statvfs(workspace.c_str(), &room), 0);
    const std::uint64_t available = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    const std::uint64_t needed = still_to_copy + kLargeCapacity + 64 * MiB;
    ASSERT_GT(available, needed);
    const std::string filler = work + "/filler";
    run("fallocate", {"-l", std::to_string(available - needed + 16 * MiB), filler});
    const int requests_before = harness->requests();
    const auto crowded = session.call("resume_scan", job_args(job));
    ASSERT_FALSE(crowded.ok) << crowded.text;
    EXPECT_TRUE(member(crowded.value, "message").text.starts_with("The recovery destination is low on space ("))
        << crowded.text;
    EXPECT_EQ(harness->requests(), requests_before);
    fs::remove(filler);

    ASSERT_TRUE(resume_to_success(session, job));
    expect_sealed_copy(job);
    summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "ready") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "completed") << dump(summary);
    EXPECT_EQ(harness->exit_codes().size(), 2u);
}

// The broker needs room for the image and as much again in the workspace. A workspace on its own
// volume with room for one image passes the application's own check but not the broker's, and
// must be refused before the administrator is asked, not after.
TEST_F(BrokerImagingJourney, AWorkspaceTooSmallForTheBrokerIsRefusedBeforeApproval) {
    make_large_device();
    output = nobodys_disk("out", 2560 * MiB) + "/out";
    work = nobodys_disk("work", 3072 * MiB);
    workspace = work + "/images";
    make_folder(output);
    make_folder(workspace);
    harness->accept_requests_under(workspace);
    ASSERT_FALSE(HasFatalFailure());

    InvokeSession session = start_driver();
    const json::Value device = device_named(session, "oskavel-broker-large");
    const auto refused = session.call("start_scan", deep_request(device, output, workspace));
    ASSERT_FALSE(refused.ok) << refused.text;
    const std::string& text = member(refused.value, "message").text;
    EXPECT_TRUE(text.starts_with("The recovery destination is low on space (")) << text;
    EXPECT_TRUE(text.ends_with(" bytes available; " + std::to_string(2 * kLargeCapacity) +
                               " bytes plus a 67108864 byte safety reserve required)"))
        << text;
    EXPECT_EQ(harness->requests(), 0);
    EXPECT_TRUE(fs::is_empty(workspace));
    const auto history = session.call("list_scan_jobs", "{}");
    EXPECT_TRUE(history.value.items.empty()) << history.text;
}

// The broker takes a mounted partition of the device offline while it copies and mounts it again
// after. Killed outright after its first checkpoint, it leaves the partition offline; the resumed
// run first mounts it again from the broker's remount record, then completes the copy.
TEST_F(BrokerImagingJourney, AKilledBrokerLeavesARecordTheResumeReplays) {
    make_work_disk(6144 * MiB);
    // Attached read-only, so that no mount, whatever its options, changes what is compared.
    const std::string image = scratch.path() + "/oskavel-broker-parted.img";
    auto made = loops::partitioned_ext4_disk(image, kLargeCapacity, {1024}, "brk");
    ASSERT_TRUE(made) << made.error();
    made->device.detach();
    auto disk = loops::LoopDevice::attach(image, {.read_only = true, .partitions = true});
    ASSERT_TRUE(disk) << disk.error();
    auto partition = disk->partition(1);
    ASSERT_TRUE(partition) << partition.error();
    const std::string mounted = scratch.mkdirs("parted-1");
    mount(*partition, mounted, {"ro"});
    source_node = disk->node();
    disks.push_back(std::move(*disk));
    ASSERT_FALSE(HasFatalFailure());

    InvokeSession session = start_driver();
    const std::string job = start_copying(session, "oskavel-broker-parted");
    ASSERT_FALSE(job.empty());
    EXPECT_FALSE(loops::is_mount_point(mounted)) << "the partition is still mounted while the broker copies";
    // The journal holds a checkpoint as soon as the copy has begun.
    const auto brokers = brokers_under(workspace);
    ASSERT_EQ(brokers.size(), 1u);
    ASSERT_EQ(::kill(brokers[0], SIGKILL), 0);
    const auto failed = session.wait_event("scan-complete", std::chrono::seconds(120));
    ASSERT_TRUE(failed);
    EXPECT_NE(member(*failed, "error").kind, json::Kind::Null) << dump(*failed);
    json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "failed") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "paused") << dump(summary);
    EXPECT_FALSE(loops::is_mount_point(mounted)) << "nothing but the broker mounts it again";

    ASSERT_TRUE(resume_to_success(session, job));
    EXPECT_TRUE(loops::is_mount_point(mounted)) << "the partition was not mounted again";
    expect_sealed_copy(job);
    summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "completed") << dump(summary);
    for (const std::string& name : names_in(workspace)) {
        EXPECT_FALSE(name.starts_with(".Oskavel Restore")) << "the remount record is left: " << name;
    }
}

// Media swapped while the prompt is open: the broker refuses before it takes anything offline.
TEST_F(BrokerImagingJourney, ChangedMediaIsRefusedBeforeAnythingIsUnmounted) {
    make_work_disk(704 * MiB);
    const std::string image = scratch.path() + "/oskavel-broker-swapped.img";
    auto disk = loops::partitioned_ext4_disk(image, kCardCapacity, {64}, "swp");
    ASSERT_TRUE(disk) << disk.error();
    const std::string mounted = scratch.mkdirs("swapped-1");
    mount(disk->partitions[0], mounted, {"ro"});
    source_node = disk->device.node();
    disks.push_back(std::move(disk->device));
    ASSERT_FALSE(HasFatalFailure());
    const std::string mount_before = mount_id(mounted);
    ASSERT_FALSE(mount_before.empty());

    // Another file of the same size is mounted over the image's name: the device still reads the
    // image, but now reports other media.
    const std::string other = image + ".other";
    ASSERT_TRUE(loops::make_image(other, kCardCapacity));
    harness->before_run([&] {
        auto covered = loops::Mounted::mount(other, image, {"bind"});
        if (covered) swapped_media.emplace(std::move(*covered));
    });
    InvokeSession session = start_driver();
    const std::string job = start_deep_scan(session, "oskavel-broker-swapped");
    const auto complete = session.wait_event("scan-complete", std::chrono::seconds(120));
    ASSERT_TRUE(complete);
    const json::Value& error = member(*complete, "error");
    EXPECT_EQ(member(error, "code").text, "sourceChanged") << dump(*complete);
    EXPECT_EQ(member(error, "message").text,
              "The selected media changed identity while administrator approval was pending. Refresh the device list, "
              "reselect the source, and retry");
    ASSERT_TRUE(swapped_media) << "the media could not be swapped";
    EXPECT_EQ(mount_id(mounted), mount_before) << "the partition was taken offline";
    const json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "failed") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "paused") << dump(summary);
}

// The workspace renamed away while the broker copies into it, and a new folder of its name made in
// its place: the broker notices within its check interval and stops, writing nothing outside the
// moved directory, and the application refuses the folder that is not the one approved.
TEST_F(BrokerImagingJourney, AWorkspaceMovedAwayStopsTheBroker) {
    make_large_device_and_roomy_work_disk();
    ASSERT_FALSE(HasFatalFailure());
    InvokeSession session = start_driver();
    const std::string job = start_copying(session, "oskavel-broker-large");
    ASSERT_FALSE(job.empty());
    const std::string moved = work + "/moved";
    const auto before = names_in(work);
    make_folder(moved);
    ASSERT_FALSE(HasFatalFailure());
    // Exchanged in one step: a move and then a mkdir would leave a moment with nothing at the path.
    ASSERT_EQ(::renameat2(AT_FDCWD, workspace.c_str(), AT_FDCWD, moved.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    const auto renamed_at = Clock::now();
    while (harness->exit_codes().empty() && Clock::now() - renamed_at < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto stopped_after = Clock::now() - renamed_at;
    ASSERT_EQ(harness->exit_codes(), std::vector<int>{74});
    EXPECT_LT(stopped_after, std::chrono::milliseconds(3500)) << "the broker went on copying";

    const auto complete = session.wait_event("scan-complete", std::chrono::seconds(120));
    ASSERT_TRUE(complete);
    // The application's poll of the workspace names the move when it sees it first; when the broker's
    // exit is seen first, the check made on reading its result names it.
    const std::string message = member(member(*complete, "error"), "message").text;
    EXPECT_TRUE(message == "The recovery destination directory could not be verified as the originally selected directory" ||
                message == "The recovery destination could not be verified as the originally selected directory and volume")
        << dump(*complete);
    std::set<std::string> expected = before;
    expected.insert("moved");
    EXPECT_EQ(names_in(work), expected) << "something was written outside the moved workspace";
    EXPECT_TRUE(fs::is_empty(workspace)) << "something was written into the new folder";
    const json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "failed") << dump(summary);
}

}  // namespace
