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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "domain/imaging/imaging.hpp"
#include "e2e/live_journey.hpp"
#include "imaging/map_store.hpp"
#include "root_side/broker_fixture.hpp"
#include "support/slow_reads.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
namespace process = oskavel_core::base::process;
using namespace oskavel_tests;
using namespace oskavel_tests::journeys;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCardCapacity = 128 * MiB;
// Large enough that the broker is still copying when the test acts on it.
constexpr std::uint64_t kLargeCapacity = 2048 * MiB;
// How fast the broker reads a source the test acts on while it is copied: the whole 2 GiB in 16 s,
// however fast this machine's disks are.
constexpr std::uint64_t kCopyRate = 128 * MiB;
// How far apart the broker's checkpoints are.
constexpr std::uint64_t kCheckpointInterval = 256 * MiB;
constexpr std::string_view kApprovalPhase = "Waiting for administrator approval";
constexpr std::string_view kImagingPhase = "Creating a safe source image";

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

    // The source read by the brokers started from now on at `kCopyRate`, as a slow disk is read,
    // so that a copy is still running when the test acts on it. Where the kernel cannot slow reads
    // the copy runs at the disk's own pace.
    void slow_the_source() {
        auto slowed = slow_where_possible(slow_reads, source_node, kCopyRate);
        ASSERT_TRUE(slowed) << slowed.error();
        if (slow_reads) harness->run_brokers_with(slow_reads->launcher());
    }
    // The source read at the disk's own pace again, by a copy already running too.
    void stop_slowing_the_source() {
        if (!slow_reads) return;
        auto lifted = slow_reads->slow(source_node, 0);
        ASSERT_TRUE(lifted) << lifted.error();
    }

    // Starts the deep scan of the named device, read slowly, and waits until the broker copies;
    // the job, or empty when the copy never began.
    std::string start_copying(InvokeSession& session, std::string_view image_name) {
        slow_the_source();
        if (HasFatalFailure()) return {};
        std::string job = start_deep_scan(session, image_name);
        if (!wait_for_imaging(session)) {
            ADD_FAILURE() << "the broker never began to copy";
            return {};
        }
        return job;
    }

    // The output folder and the image workspace each on a disk of its own, so that the workspace's
    // room is counted alone.
    void make_output_and_work_disks(std::uint64_t output_bytes, std::uint64_t work_bytes) {
        output = nobodys_disk("out", output_bytes) + "/out";
        work = nobodys_disk("work", work_bytes);
        workspace = work + "/images";
        make_folder(output);
        make_folder(workspace);
        harness->accept_requests_under(workspace);
    }

    // The large device, and a work disk with room for its image and the broker's allowance besides.
    void make_large_device_and_roomy_work_disk() {
        make_work_disk(6144 * MiB);
        make_large_device();
    }

    // Waits for the first relayed status of the copy itself that counts at least `processed` bytes.
    static std::optional<json::Value> wait_for_imaging(InvokeSession& session, std::uint64_t processed = 0) {
        const auto until = Clock::now() + std::chrono::seconds(300);
        while (Clock::now() < until) {
            auto event = session.wait_event("scan-progress", std::chrono::seconds(300));
            if (!event) return std::nullopt;
            const json::Value& progress = member(*event, "progress");
            if (member(progress, "phase").text == kImagingPhase &&
                member(progress, "processedBytes").unsigned_integer >= processed) {
                return event;
            }
        }
        return std::nullopt;
    }

    // Kills the one broker running for the workspace outright, as a crash or a power cut would end
    // it, and waits for the scan to end with the failure that leaves.
    void kill_broker(InvokeSession& session) {
        const auto brokers = brokers_under(workspace);
        ASSERT_EQ(brokers.size(), 1u);
        ASSERT_EQ(::kill(brokers[0], SIGKILL), 0);
        const auto failed = session.wait_event("scan-complete", std::chrono::seconds(120));
        ASSERT_TRUE(failed);
        EXPECT_NE(member(*failed, "error").kind, json::Kind::Null) << dump(*failed);
    }

    // The requester's attack program (the test broker's --attack-swap, as nobody), swapping
    // `target` for a link to `victim` and back, the link left for `linger_ms` each time; running
    // once it has made its marker.
    process::Child start_swapping(const std::string& target, const std::string& victim, int linger_ms) {
        return broker_fixture::start_attack(
            {"--attack-swap", "--paced", "0", std::to_string(linger_ms * 1000), target, victim}, work + "/attack-ready");
    }

    // Resumes the job; whether it then completed without an error.
    static bool resume_to_success(InvokeSession& session, const std::string& job) {
        const auto resumed = session.call("resume_scan", job_args(job));
        EXPECT_TRUE(resumed.ok) << resumed.text;
        return resumed.ok && wait_for_success(session, std::chrono::seconds(600));
    }

    std::string image_of(const std::string& job) const { return workspace + "/.Oskavel Acquisition " + job + ".img"; }

    // Fills the filesystem holding `directory` (with a file there) until exactly `bytes`, a
    // multiple of its block size, are available to its users.
    static void leave_available(const std::string& directory, std::uint64_t bytes) {
        const std::string filler = directory + "/filler";
        for (int round = 0; round < 8; ++round) {
            struct statvfs room {};
            ASSERT_EQ(::statvfs(directory.c_str(), &room), 0);
            const std::uint64_t available = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
            if (available == bytes) return;
            struct stat status {};
            const std::uint64_t size = ::stat(filler.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
            if (available > bytes) {
                run("fallocate", {"-o", std::to_string(size), "-l", std::to_string(available - bytes), filler});
            } else {
                run("truncate", {"-s", std::to_string(size - std::min(size, bytes - available)), filler});
            }
        }
        FAIL() << "could not leave exactly " << bytes << " bytes available in " << directory;
    }

    // The image is the device's exact copy, sealed and still nobody's.
    void expect_sealed_copy(const std::string& job) {
        struct stat status {};
        ASSERT_EQ(::stat(image_of(job).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0400u);
        EXPECT_EQ(status.st_uid, kNobody);
        EXPECT_TRUE(same_bytes(image_of(job), source_node)) << "the image differs from the device";
    }

    std::optional<loops::Mounted> swapped_media;
    std::optional<SlowReads> slow_reads;
};

TEST_F(BrokerImagingJourney, TheBrokerImagesAndTheApplicationCarves) {
    make_work_disk(704 * MiB);
    make_card();
    ASSERT_FALSE(HasFatalFailure());
    // Read slowly, so that the copy lasts long enough for the application to relay it.
    ASSERT_NO_FATAL_FAILURE(slow_the_source());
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

    // A resume asks the administrator only when the workspace holds what is still to copy, the
    // broker's allowance of one image besides and the exchange with the broker.
    const std::uint64_t still_to_copy = member(summary, "acquisitionPendingBytes").unsigned_integer +
                                        member(summary, "acquisitionUnreadableBytes").unsigned_integer;
    struct statvfs room {};
    ASSERT_EQ(::statvfs(workspace.c_str(), &room), 0);
    const std::uint64_t available = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    const std::uint64_t needed = still_to_copy + kLargeCapacity + 4 * MiB + 64 * MiB;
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
    ASSERT_NO_FATAL_FAILURE(stop_slowing_the_source());

    ASSERT_TRUE(resume_to_success(session, job));
    expect_sealed_copy(job);
    summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "ready") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "completed") << dump(summary);
    EXPECT_EQ(harness->exit_codes().size(), 2u);
}

// The broker needs room for the image and as much again in the workspace. A workspace on its own
// volume with room for one image passes the output's check but not the broker's, and must be
// refused before the administrator is asked, not after.
TEST_F(BrokerImagingJourney, AWorkspaceTooSmallForTheBrokerIsRefusedBeforeApproval) {
    make_large_device();
    make_output_and_work_disks(2560 * MiB, 3072 * MiB);
    ASSERT_FALSE(HasFatalFailure());

    InvokeSession session = start_driver();
    const json::Value device = device_named(session, "oskavel-broker-large");
    const auto refused = session.call("start_scan", deep_request(device, output, workspace));
    ASSERT_FALSE(refused.ok) << refused.text;
    const std::string& text = member(refused.value, "message").text;
    EXPECT_TRUE(text.starts_with("The recovery destination is low on space (")) << text;
    EXPECT_TRUE(text.ends_with(" bytes available; " + std::to_string(2 * kLargeCapacity + 134'217'856 + 4 * MiB) +
                               " bytes plus a 67108864 byte safety reserve required)"))
        << text;
    EXPECT_EQ(harness->requests(), 0);
    EXPECT_TRUE(fs::is_empty(workspace));
    const auto history = session.call("list_scan_jobs", "{}");
    EXPECT_TRUE(history.value.items.empty()) << history.text;
}

// The broker counts its room once the application has made its files in the workspace (the empty
// image, the checkpoint journal, the control directory with the request) and the broker its first
// status. The application counts them too: with exactly what it asks for the broker images, and
// anything less, even all the broker itself counts, is refused before the administrator is asked.
TEST_F(BrokerImagingJourney, TheSpaceCheckBeforeApprovalCountsWhatIsMadeBeforeTheBrokerLooks) {
    // Larger than the checkpoint journal, so that the broker's count of two copies is more than the
    // room the application's making of the image and journal needs by itself.
    constexpr std::uint64_t capacity = 256 * MiB;
    source_node = LiveJourney::make_card("oskavel-broker-card", capacity, {180, 140, 23});
    make_output_and_work_disks(704 * MiB, 1024 * MiB);
    ASSERT_FALSE(HasFatalFailure());

    constexpr std::uint64_t reserve = 64 * MiB, journal = 134'217'856, exchange = 4 * MiB, block = 4096;
    const std::uint64_t boundary = (2 * capacity + journal + exchange + reserve + block - 1) / block * block;
    InvokeSession session = start_driver();
    const json::Value device = device_named(session, "oskavel-broker-card");
    const struct {
        const char* name;
        std::uint64_t available;
    } refused[] = {{"all the broker counts", 2 * capacity + reserve},
                   {"a block short of what the application counts", boundary - block}};
    for (const auto& c : refused) {
        leave_available(work, c.available);
        ASSERT_FALSE(HasFatalFailure());
        const auto answer = session.call("start_scan", deep_request(device, output, workspace));
        ASSERT_FALSE(answer.ok) << c.name << ": " << answer.text;
        EXPECT_TRUE(member(answer.value, "message")
                        .text.starts_with("The recovery destination is low on space (" + std::to_string(c.available) +
                                          " bytes available; "))
            << c.name << ": " << answer.text;
        EXPECT_EQ(harness->requests(), 0) << c.name;
        EXPECT_TRUE(fs::is_empty(workspace)) << c.name;
    }
    leave_available(work, boundary);
    ASSERT_FALSE(HasFatalFailure());
    const std::string job = start_deep_scan(session, "oskavel-broker-card");
    ASSERT_TRUE(wait_for_success(session, std::chrono::seconds(300)));
    EXPECT_EQ(harness->requests(), 1);
    expect_sealed_copy(job);
}

// The broker takes a mounted partition of the device offline while it copies and mounts it again
// after, as it was, with its type and its filesystem's own options. Killed outright past its first
// checkpoint, it leaves the partition offline; the resumed run first mounts it again from the
// broker's remount record, exactly as it was, takes it offline again before it reads on, and gives
// it back once more at the end. While it copies, the partition cannot be mounted by anyone.
TEST_F(BrokerImagingJourney, AKilledBrokerLeavesARecordTheResumeReplays) {
    make_work_disk(6144 * MiB);
    // Writable: only the mount's options keep the partition from being written.
    const std::string mounted = scratch.mkdirs("parted-1");
    const std::string partition = make_mounted_partition("oskavel-broker-prt", kLargeCapacity, 1024, mounted,
                                                         "ro,nosuid,nodev,noexec,commit=17,nodelalloc,noauto_da_alloc");
    ASSERT_FALSE(HasFatalFailure());
    const loops::MountState before = loops::mount_state(mounted);
    const std::string options = loops::mount_options(mounted), filesystem_options = loops::super_options(mounted);
    ASSERT_EQ(options, "ro,nosuid,nodev,noexec,relatime");
    for (const char* option : {"commit=17", "nodelalloc", "noauto_da_alloc"})
        ASSERT_NE(filesystem_options.find(option), std::string::npos) << filesystem_options;
    const std::string elsewhere = scratch.mkdirs("elsewhere");
    auto mount_fails_while_copying = [&](const char* when) {
        EXPECT_FALSE(loops::run_tool("/bin/mount", {"-o", "ro", partition, elsewhere}).has_value())
            << "the partition was mounted while the broker copies, " << when;
        EXPECT_FALSE(loops::is_mount_point(elsewhere)) << when;
    };

    // Read slowly, so that the kill comes while it copies and the resumed copy reports on its way.
    ASSERT_NO_FATAL_FAILURE(slow_the_source());
    InvokeSession session = start_driver();
    const std::string job = start_deep_scan(session, "oskavel-broker-prt");
    ASSERT_TRUE(wait_for_imaging(session, kCheckpointInterval + 64 * MiB)) << "the copy never passed its first checkpoint";
    EXPECT_FALSE(loops::is_mount_point(mounted)) << "the partition is still mounted while the broker copies";
    mount_fails_while_copying("first run");
    kill_broker(session);
    ASSERT_FALSE(HasFatalFailure());
    json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "failed") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "paused") << dump(summary);
    EXPECT_FALSE(loops::is_mount_point(mounted)) << "nothing but the broker mounts it again";

    while (session.wait_event("scan-progress", std::chrono::seconds(0))) {
    }
    const auto resumed = session.call("resume_scan", job_args(job));
    ASSERT_TRUE(resumed.ok) << resumed.text;
    // Each status of the copy seen well before its end finds the partition offline.
    int offline_while_copying = 0;
    while (auto event = session.wait_event("scan-progress", std::chrono::seconds(300))) {
        const json::Value& progress = member(*event, "progress");
        if (member(progress, "phase").text != kImagingPhase) {
            if (offline_while_copying > 0) break;
            continue;
        }
        const std::uint64_t processed = member(progress, "processedBytes").unsigned_integer;
        if (processed > kLargeCapacity * 3 / 4) break;
        EXPECT_FALSE(loops::is_mount_point(mounted)) << "mounted while the resumed copy reads, at " << processed;
        if (offline_while_copying++ == 0) mount_fails_while_copying("resumed run");
    }
    EXPECT_GT(offline_while_copying, 0);
    ASSERT_TRUE(wait_for_success(session, std::chrono::seconds(600)));
    EXPECT_EQ(loops::mount_options(mounted), options) << "the partition did not come back as it was";
    EXPECT_EQ(loops::super_options(mounted), filesystem_options) << "the filesystem's options did not come back";
    EXPECT_EQ(loops::mount_state(mounted), before);
    expect_sealed_copy(job);
    summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "completed") << dump(summary);
    for (const std::string& name : names_in(workspace)) {
        EXPECT_FALSE(name.starts_with(".Oskavel Restore")) << "the remount record is left: " << name;
    }
}

// The requester owns the folder that holds the partition's mount point, and while the partition
// is offline keeps swapping the mount point for a link to a folder only root may enter. Each time
// the partition is mounted again, at the end of the run and when its record is replayed, it goes
// onto the folder it was taken from (under whichever name the requester gave that folder) or stays
// offline, never through the link: the root-only folder stays as it was.
TEST_F(BrokerImagingJourney, AMountPointSwappedForALinkIsNeverMountedThrough) {
    make_work_disk(2048 * MiB);
    const std::string media = scratch.mkdirs("media");
    ASSERT_EQ(::chown(media.c_str(), kNobody, kNobody), 0);
    const std::string card = media + "/card";
    make_folder(card);
    const std::string partition = make_mounted_partition("oskavel-broker-lnk", 512 * MiB, 256, card, "ro,nosuid,nodev");
    ASSERT_FALSE(HasFatalFailure());
    const std::string victim = scratch.mkdirs("victim");
    ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
    std::ofstream(victim + "/root-only") << "root's own";
    const auto victim_before = names_in(victim);

    // Every mount of the partition, watched for the whole journey.
    std::atomic<bool> watching{true};
    std::set<std::string> mounted_at;
    std::thread watcher([&] {
        while (watching) {
            for (const std::string& point : loops::mount_points_of(partition)) mounted_at.insert(point);
            if (loops::is_mount_point(victim)) mounted_at.insert(victim);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto stop_watching = [&] {
        watching = false;
        if (watcher.joinable()) watcher.join();
    };
    struct Joined {
        const std::function<void()> join;
        ~Joined() { join(); }
    } joined{stop_watching};

    InvokeSession session = start_driver();
    process::Child attack = start_swapping(card, victim, 3);
    const std::string job = start_deep_scan(session, "oskavel-broker-lnk");
    // How each run under attack ended, for the log: its error's message, or "completed".
    std::string ends;
    const auto ended = [&]() -> std::optional<bool> {
        auto complete = session.wait_event("scan-complete", std::chrono::seconds(600));
        if (!complete) return std::nullopt;
        const json::Value& error = member(*complete, "error");
        ends += (ends.empty() ? "" : " / ") + (error.kind == json::Kind::Null ? "completed" : member(error, "message").text);
        return error.kind == json::Kind::Null;
    };
    auto done = ended();
    ASSERT_TRUE(done);
    if (!*done) {
        // Offline still, with its record: the resume replays it under the same attack.
        const auto resumed = session.call("resume_scan", job_args(job));
        ASSERT_TRUE(resumed.ok) << resumed.text;
        done = ended();
        ASSERT_TRUE(done);
    }
    RecordProperty("runs_under_attack", ends);
    std::printf("runs under attack: %s\n", ends.c_str());
    (void)attack.kill(SIGKILL);
    (void)attack.wait();
    std::error_code ignored;
    if (fs::is_symlink(card, ignored)) fs::remove(card, ignored);
    if (!loops::is_mount_point(card + ".aside")) fs::rename(card + ".aside", card, ignored);
    // Left alone, the resume puts the partition back where it was.
    if (!*done) {
        EXPECT_FALSE(loops::is_mount_point(card));
        ASSERT_TRUE(resume_to_success(session, job));
    }
    stop_watching();

    for (const std::string& point : mounted_at) {
        EXPECT_TRUE(point == card || point == card + ".aside") << "the partition was mounted at " << point;
    }
    EXPECT_EQ(loops::mount_points_of(partition).size(), 1u);
    EXPECT_EQ(names_in(victim), victim_before);
    EXPECT_EQ(read_file(victim + "/root-only"), "root's own");
    expect_sealed_copy(job);
}

// Media swapped while the prompt is open: the broker refuses before it takes anything offline, and
// the job, which imaged nothing, keeps neither the empty image nor a resume of it.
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
    const std::string mount_before = loops::mount_id(mounted);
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
    EXPECT_EQ(loops::mount_id(mounted), mount_before) << "the partition was taken offline";
    const json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "failed") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").kind, json::Kind::Null) << dump(summary);
    EXPECT_FALSE(member(summary, "acquisitionResumeAvailable").boolean) << dump(summary);
    EXPECT_FALSE(fs::exists(workspace + "/.Oskavel Acquisition " + job + ".img"));
    EXPECT_FALSE(fs::exists(workspace + "/.Oskavel Acquisition " + job + ".map.bin"));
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
    while (harness->exit_codes().empty() && Clock::now() - renamed_at < hang_guard(std::chrono::seconds(20))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto stopped_after = Clock::now() - renamed_at;
    ASSERT_EQ(harness->exit_codes(), std::vector<int>{74});
    // Its journal shows where it stopped: short of the end, so its own check stopped it, not the
    // end of the copy. The time to its exit, which a busy machine stretches with the journal's last
    // save, is only kept from growing without bound.
    auto journal = oskavel_core::imaging::FileAcquisitionMapStore(moved + "/" + acq::journal_file_name(job)).load();
    ASSERT_TRUE(journal && *journal) << (journal ? "no journal" : journal.error().to_string());
    EXPECT_GT(acq::map_progress(**journal).pending_bytes, 0u) << "the broker went on copying to the end";
    EXPECT_LT(stopped_after, hang_guard(std::chrono::milliseconds(3500))) << "the broker went on copying";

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
