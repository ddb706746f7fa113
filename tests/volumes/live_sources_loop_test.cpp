// Live sources on real loop devices through the Linux disk tools: destinations on the source's
// disk are refused, and a prepared source is taken offline and mounted again however its run ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/sources.hpp"
#include "domain/volumes/discovery.hpp"
#include "domain/volumes/guard.hpp"
#include "domain/volumes/resolution.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/root_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace disk_tools = oskavel_desktop::linux_host::disk_tools;
namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;
namespace volumes = oskavel_desktop::volumes;
namespace sources = oskavel_desktop::sources;
namespace support = oskavel_tests::loop_devices;

// The mount's own options and its filesystem's, as the mount table has them.
std::pair<std::string, std::string> both_options(const std::string& directory) {
    return {support::mount_options(directory), support::super_options(directory)};
}

constexpr std::uint64_t MiB = 1 << 20;

class LoopSources : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        auto made = support::live_disks(scratch.path());
        ASSERT_TRUE(made) << made.error();
        disks.emplace(std::move(*made));
        first_dir = disks->first_dir;
        second_dir = disks->second_dir;
        other_dir = disks->other_dir;
    }

    oskavel_tests::TempDir scratch;
    std::optional<support::LiveDisks> disks;
    std::string first_dir, second_dir, other_dir;
    volumes::Host host = disk_tools::host();
};

TEST_F(LoopSources, DestinationOnAnotherPartitionOfTheSourceDiskIsOnTheSource) {
    auto resolved = volumes::resolve_source_path(host, first_dir);
    ASSERT_TRUE(resolved) << resolved.error().message;
    const auto& volume = resolved->discovered_volume;
    EXPECT_EQ(volumes::destination_is_on_source(host, second_dir, volume), true);
    EXPECT_EQ(volumes::destination_is_on_source(host, first_dir, volume), true);
    EXPECT_EQ(volumes::destination_is_on_source(host, other_dir, volume), false);

    auto device = support::device_at(host, first_dir);
    ASSERT_TRUE(device);
    EXPECT_EQ(volumes::destination_is_on_device(host, second_dir, *device->device()), true);
    EXPECT_EQ(volumes::destination_is_on_device(host, other_dir, *device->device()), false);

    auto live = sources::ResolvedLiveSource::resolve_logical_id(host, volume.volume.id);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(live->presence(host), volumes::RawDevicePresence::Present);
    EXPECT_EQ(device->presence(host), volumes::RawDevicePresence::Present);
}

// Whether a lock that this process holds on the file at `path` is listed in /proc/locks ("1: FLOCK
// ADVISORY WRITE PID MAJOR:MINOR:INODE 0 EOF"; a waiter's line has "->" before the kind).
bool this_process_locks(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return false;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", ::major(file.st_dev), ::minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, where;
        fields >> number >> kind >> advisory >> mode >> pid >> where;
        if (kind != "->" && pid == std::to_string(::getpid()) && where == id) return true;
    }
    return false;
}

// Threads of one test process take and let go of the machine at once, as tests attaching devices
// on several threads do; once all have let go, this process holds no lock that keeps another out.
// (Taken once around them, so that the threads do not wait for other test processes each time the
// count falls to 0.) Other test processes may hold the machine for minutes on a busy machine, so
// the lock table says who holds it, not a try to take it.
TEST(LoopLabels, ThreadsOfOneProcessShareTheMachineAndLetItGoTogether) {
    const std::string lock = "/tmp/oskavel-tests-loop-devices.lock";
    {
        support::ExclusiveLoopDevices around;
        ASSERT_TRUE(this_process_locks(lock)) << "the lock table does not show the machine held";
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([] {
                for (int round = 0; round < 5000; ++round) support::ExclusiveLoopDevices alone;
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_FALSE(this_process_locks(lock)) << "the machine stayed held after every thread let go";
}

// A test process killed before its destructors ran (CTest's timeout, a crash) leaves its folder, a
// loop device over an image in it and a mount of that device; the next test process takes them all
// down, and nothing of a test process that still runs.
TEST(KilledTests, WhatOneLeftIsTakenDownByTheNext) {
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
    oskavel_tests::TempDir ours;
    const std::string kept = ours.mkdirs("mnt");
    auto own_disk = support::ext4_disk(ours.file("own.img"), 8 * MiB, "own");
    ASSERT_TRUE(own_disk) << own_disk.error();
    auto own_mount = support::Mounted::mount(own_disk->node(), kept);
    ASSERT_TRUE(own_mount) << own_mount.error();

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t killed = ::fork();
    if (killed == 0) {
        // Made on the heap and never freed: nothing of this process takes them down.
        auto* left = new oskavel_tests::TempDir;
        auto disk = support::ext4_disk(left->file("left.img"), 8 * MiB, "left");
        if (!disk) ::_exit(1);
        auto* device = new support::LoopDevice(std::move(*disk));
        auto mounted = support::Mounted::mount(device->node(), left->mkdirs("mnt"));
        if (!mounted) ::_exit(2);
        new support::Mounted(std::move(*mounted));
        const std::string path = left->path() + "\n";
        if (::write(report[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(3);
        // Killed by the test once it has seen what is left: any test process starting meanwhile
        // may take it all down as soon as this one has ended.
        for (;;) ::pause();
    }
    ::close(report[1]);
    std::string left;
    char buffer[256];
    for (ssize_t got; !left.ends_with('\n') && (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        left.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    const auto backed_below = [](const std::string& folder) {
        const std::string listed = support::run_tool("/usr/sbin/losetup", {"--list", "--noheadings", "--output",
                                                                          "BACK-FILE"}).value_or("");
        return listed.find(folder + "/") != std::string::npos;
    };
    if (!left.empty()) left.pop_back();
    const bool set_up = !left.empty() && support::is_mount_point(left + "/mnt") && backed_below(left);
    ::kill(killed, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(set_up) << "the killed test failed to set up: " << status;

    // Another sweeper may be at work and take them down itself: either way they go.
    const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(std::chrono::seconds(30));
    while (std::filesystem::exists(left) && std::chrono::steady_clock::now() < until) {
        support::take_down_abandoned(::testing::TempDir());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_FALSE(support::is_mount_point(left + "/mnt"));
    EXPECT_FALSE(backed_below(left));
    EXPECT_TRUE(support::is_mount_point(kept)) << "a running test's mount was taken down";
    EXPECT_TRUE(backed_below(ours.path())) << "a running test's loop device was detached";
}

// The folder of root's own below /var/lib that a killed test process left (an installed copy of the
// program, often) is taken down by the next one, and one still in use stays.
TEST(KilledTests, ARootsFolderOneLeftIsTakenDownByTheNext) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders below /var/lib need root";
    const std::string left = oskavel_tests::in_child([] {
        // Made on the heap and never freed: nothing of that process takes it down.
        const auto* folder = new oskavel_tests::RootFolder;
        folder->install("/bin/true");
        return folder->path();
    });
    ASSERT_TRUE(std::filesystem::exists(left + "/oskavel_desktop")) << "the killed test failed to set up: " << left;

    const oskavel_tests::RootFolder next;
    // Another sweeper may be at work and take it down itself: either way it goes.
    const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(std::chrono::seconds(30));
    while (std::filesystem::exists(left) && std::chrono::steady_clock::now() < until) {
        oskavel_leftovers::take_down_abandoned(oskavel_tests::RootFolder::kParent);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::is_directory(next.path())) << "a running test's folder was taken down";
}

// Only a folder whose maker has ended is another process's leftovers: not one of a process that
// still runs (though another user cannot see its namespace), of another PID namespace, unmarked
// or marked with something else.
TEST(KilledTests, OnlyAFolderWhoseMakerEndedIsAbandoned) {
    constexpr const char* kMark = "user.oskavel-test-owner";
    oskavel_tests::TempDir dir;
    char mark[256];
    const ssize_t length = ::lgetxattr(dir.path().c_str(), kMark, mark, sizeof mark);
    if (length <= 0) GTEST_SKIP() << "the test folder keeps no extended attributes";
    const std::string own(mark, static_cast<std::size_t>(length));
    const std::string pid = std::to_string(::getpid());
    const std::string ns = own.substr(own.rfind(' '));
    const std::string start = own.substr(pid.size() + 1, own.rfind(' ') - pid.size() - 1);
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    const struct {
        const char* name;
        std::optional<std::string> mark;
        bool abandoned;
    } cases[] = {
        {"made by this process", own, false},
        {"made by one that ended", std::to_string(ended) + " " + start + ns, true},
        {"made by an earlier holder of this id", pid + " 1" + ns, true},
        {"made in another PID namespace", std::to_string(ended) + " 1 pid:[1]", false},
        {"unmarked", std::nullopt, false},
        {"marked with one word", "garbage", false},
        {"marked with no process id", "../self 1" + ns, false},
    };
    for (const auto& c : cases) {
        const std::string folder = dir.mkdirs(c.name);
        if (c.mark) {
            ASSERT_EQ(::lsetxattr(folder.c_str(), kMark, c.mark->data(), c.mark->size(), 0), 0) << c.name;
        }
        EXPECT_EQ(oskavel_tests::abandoned(folder), c.abandoned) << c.name;
    }

    // Another user does not see this process's namespace; the folder is still in use.
    if (::geteuid() != 0) return;
    const std::string shown = dir.mkdirs("shown to all");
    ASSERT_EQ(::lsetxattr(shown.c_str(), kMark, own.data(), own.size(), 0), 0);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(shown.c_str(), 0755);
    EXPECT_EQ(oskavel_tests::as_nobody([&] { return oskavel_tests::abandoned(shown) ? "ended" : "runs"; }), "runs");
}

// Removing a folder empties nothing mounted in it or over it, even a folder of the same filesystem
// shown there, which a removal that only compares device numbers would walk into.
TEST(KilledTests, RemovingAFolderEmptiesNothingMountedInIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    oskavel_tests::TempDir elsewhere;
    const std::string kept = elsewhere.write("kept", "not the test's");
    for (const char* at : {"deep/bind", ""}) {
        oskavel_tests::TempDir scratch;
        const std::string target = *at ? scratch.mkdirs(at) : scratch.path();
        auto shown = support::Mounted::mount(elsewhere.path(), target, {"bind"});
        ASSERT_TRUE(shown) << shown.error();
        oskavel_tests::remove_tree(scratch.path());
        EXPECT_TRUE(std::filesystem::exists(kept)) << "emptied through a mount at '" << at << "'";
        EXPECT_TRUE(support::is_mount_point(target)) << at;
        ASSERT_TRUE(std::filesystem::exists(kept));
    }
}

// Marks `folder`, below `root`, as made by a process that has ended; false where no mark is kept.
bool mark_as_ended(const oskavel_tests::TempDir& root, const std::string& folder) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    if (::waitpid(ended, nullptr, 0) != ended) return false;
    char mark[256];
    const ssize_t length = ::lgetxattr(root.path().c_str(), "user.oskavel-test-owner", mark, sizeof mark);
    if (length <= 0) return false;
    const std::string own(mark, static_cast<std::size_t>(length));
    const std::string dead = std::to_string(ended) + own.substr(own.find(' '));
    return ::lsetxattr(folder.c_str(), "user.oskavel-test-owner", dead.data(), dead.size(), 0) == 0;
}

// A run's fixed-name work folder is made afresh only when no sweeper is at work beside it: one that
// found a dead run's folder of that name would take down what the new run made there. A live run's
// folder is refused and kept.
TEST(KilledTests, AFixedWorkFolderIsMadeOnlyWhenNoSweeperIsAtWork) {
    oskavel_tests::TempDir root;
    const std::string folder = root.path() + "/oskavel-fixed-bench";
    const std::string left = root.write("oskavel-fixed-bench/left", "a dead run's");
    if (!mark_as_ended(root, folder)) GTEST_SKIP() << "the test folder keeps no extended attributes";

    const int sweeper = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sweeper, 0);
    ASSERT_EQ(::flock(sweeper, LOCK_EX), 0);
    auto claimed = std::async(std::launch::async, [&] { return oskavel_leftovers::claim(folder); });
    EXPECT_EQ(claimed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "made while a sweeper was at work";
    ::close(sweeper);
    EXPECT_EQ(claimed.get(), oskavel_leftovers::Claim::Made);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(oskavel_leftovers::abandoned(folder));

    const std::string kept = root.write("oskavel-fixed-bench/kept", "a live run's");
    EXPECT_EQ(oskavel_leftovers::claim(folder), oskavel_leftovers::Claim::InUse);
    EXPECT_TRUE(std::filesystem::exists(kept));
}

// A test binary built before the sweep locked its folder itself holds another lock while it sweeps:
// a sweep beside it leaves the folders to it.
TEST(KilledTests, ASweepByAnOlderBuildIsLeftTheFolders) {
    oskavel_tests::TempDir root;
    const std::string left = root.write("oskavel-left/file", "a dead test's");
    const std::string folder = root.path() + "/oskavel-left";
    if (!mark_as_ended(root, folder)) GTEST_SKIP() << "the test folder keeps no extended attributes";

    const int older = ::open("/tmp/oskavel-tests-sweep.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(older, 0);
    ASSERT_EQ(::flock(older, LOCK_EX), 0);
    support::take_down_abandoned(root.path());
    EXPECT_TRUE(std::filesystem::exists(left)) << "swept beside an older build's sweep";
    ::close(older);
    // Another test's sweep may hold the lock a moment.
    const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(std::chrono::seconds(30));
    while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < until) {
        support::take_down_abandoned(root.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// Test processes side by side attach images of the same name, so the inventory lists devices that
// share a label: a test finds its own, whichever was attached first. The other process's device is
// played by one attached here without the support, and told apart by its size.
TEST(LoopLabels, ADeviceFoundByItsLabelIsTheOneThisProcessAttached) {
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
    for (const bool own_first : {true, false}) {
        SCOPED_TRACE(own_first ? "own device attached first" : "other device attached first");
        oskavel_tests::TempDir scratch;
        const std::string own_image = scratch.mkdirs("own") + "/oskavel-shared-label.img";
        const std::string other_image = scratch.mkdirs("other") + "/oskavel-shared-label.img";
        ASSERT_TRUE(support::make_image(own_image, 8 * MiB));
        ASSERT_TRUE(support::make_image(other_image, 4 * MiB));
        // Attached first, it holds this process's share of the loop devices throughout.
        ASSERT_TRUE(support::make_image(scratch.path() + "/share.img", MiB));
        auto share = support::LoopDevice::attach(scratch.path() + "/share.img");
        ASSERT_TRUE(share) << share.error();
        std::optional<support::LoopDevice> own;
        const auto attach_own = [&] {
            auto attached = support::LoopDevice::attach(own_image);
            ASSERT_TRUE(attached) << attached.error();
            own.emplace(std::move(*attached));
        };
        if (own_first) {
            ASSERT_NO_FATAL_FAILURE(attach_own());
        }
        auto other = support::run_tool("/usr/sbin/losetup", {"--find", "--show", other_image});
        ASSERT_TRUE(other) << other.error();
        struct Detach {
            std::string node;
            ~Detach() { (void)support::run_tool("/usr/sbin/losetup", {"--detach", node}); }
        } detach_other{other->substr(0, other->find('\n'))};
        if (!own_first) {
            ASSERT_NO_FATAL_FAILURE(attach_own());
        }
        const auto found = support::device_labelled(disk_tools::host(), "oskavel-shared-label");
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->media_capacity_bytes(), 8 * MiB);
    }
}

// A FUSE filesystem (ntfs-3g) has no block device of its own in the mount table, but it still
// lies on its disk: a destination on it must count as on the source.
TEST(LoopFuseDestination, OnAFuseMountOfTheSourceDiskIsOnTheSource) {
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
    constexpr const char* mkfs_ntfs = "/usr/sbin/mkfs.ntfs";
    constexpr const char* ntfs_3g = "/usr/bin/ntfs-3g";
    for (const char* tool : {mkfs_ntfs, ntfs_3g})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "there is no FUSE device (/dev/fuse)";

    oskavel_tests::TempDir scratch;
    const std::string image = scratch.path() + "/source.img";
    ASSERT_TRUE(support::make_image(image, 48 * MiB));
    ASSERT_TRUE(support::write_partition_table(image, {16, 16}));
    auto source = support::LoopDevice::attach(image, {.partitions = true});
    ASSERT_TRUE(source) << source.error();
    auto ext4 = source->partition(1);
    auto ntfs = source->partition(2);
    ASSERT_TRUE(ext4 && ntfs);
    ASSERT_TRUE(support::make_ext4(*ext4, "part1"));
    auto made = support::run_tool(mkfs_ntfs, {"--quick", "--force", *ntfs});
    ASSERT_TRUE(made) << made.error();
    const std::string ext4_dir = scratch.mkdirs("ext4");
    const std::string ntfs_dir = scratch.mkdirs("ntfs");
    auto mounted = support::Mounted::mount(*ext4, ext4_dir);
    ASSERT_TRUE(mounted) << mounted.error();
    // Detaching the loop device unmounts this too, however the test ends.
    auto fuse = support::run_tool(ntfs_3g, {*ntfs, ntfs_dir});
    ASSERT_TRUE(fuse) << fuse.error();

    volumes::Host host = disk_tools::host();
    auto resolved = volumes::resolve_source_path(host, ext4_dir);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(volumes::destination_is_on_source(host, ntfs_dir, resolved->discovered_volume), true);
    auto devices = macos_inventory::list_discovered_devices(host);
    ASSERT_TRUE(devices) << devices.error().message;
    for (const auto& device : *devices)
        if (device.native_locator == resolved->discovered_volume.backing_locator) {
            EXPECT_EQ(volumes::destination_is_on_device(host, ntfs_dir, device), true);
        }
}

TEST_F(LoopSources, PreparedSourceIsMountedAgainWhenTheGuardEnds) {
    auto device = support::device_at(host, first_dir);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->device()->device.recovery_ready) << device->device()->device.availability_detail;
    {
        auto guard = device->prepare_for_acquisition(host);
        ASSERT_TRUE(guard) << guard.error().message;
        EXPECT_TRUE(guard->quiesced());
        EXPECT_FALSE(support::is_mount_point(first_dir));
        EXPECT_FALSE(support::is_mount_point(second_dir));
        EXPECT_TRUE(support::is_mount_point(other_dir));
        auto fd = device->open_for_acquisition(host);
        EXPECT_TRUE(fd) << fd.error().message;
        // Held for a copy, the disk offline cannot be mounted from, by anyone, until it is let go.
        auto held = device->open_for_acquisition(host, true);
        ASSERT_TRUE(held) << held.error().message;
        const std::string elsewhere = scratch.mkdirs("elsewhere");
        EXPECT_FALSE(support::run_tool("/bin/mount", {"-o", "ro", disks->partitions[0], elsewhere}).has_value());
        EXPECT_FALSE(support::is_mount_point(elsewhere));
    }
    EXPECT_TRUE(support::is_mount_point(first_dir));
    EXPECT_TRUE(support::is_mount_point(second_dir));
    // A disk mounted from is not held, and says why.
    auto busy = device->open_for_acquisition(host, true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "the device is in use: one of its volumes is mounted, or another program holds it");

    // A run that fails halfway lets go of its guard on the way out.
    auto failing_run = [&]() -> std::expected<void, std::string> {
        auto volume = sources::ResolvedLiveSource::resolve(
            host, sources::RecoverySourceRef(sources::LogicalVolumeSource{
                      volumes::resolve_source_path(host, second_dir)->discovered_volume.volume.id, ""}));
        if (!volume) return std::unexpected(volume.error().text());
        auto guard = volume->prepare_for_scan(host);
        if (!guard) return std::unexpected(guard.error().message);
        if (support::is_mount_point(first_dir) || support::is_mount_point(second_dir))
            return std::unexpected(std::string("still mounted"));
        return std::unexpected(std::string("the engine failed"));
    };
    EXPECT_EQ(failing_run().error(), "the engine failed");
    EXPECT_TRUE(support::is_mount_point(first_dir));
    EXPECT_TRUE(support::is_mount_point(second_dir));
}

TEST_F(LoopSources, PrivilegedRunKeepsADurableRecordThatAReplayHonours) {
    // One volume mounted restricted and read-only, with options of its filesystem's own: the
    // guard, and the replay of its record, give it back exactly so.
    ASSERT_TRUE(support::run_tool("/bin/umount", {second_dir}));
    // Until every copy of the mount table lets go of it (another process's sandbox being set up
    // may hold one for a moment), the volume lives on with its old options and cannot be mounted
    // with others.
    ASSERT_TRUE(oskavel_tests::eventually([&] {
        const int fd = ::open(disks->partitions[1].c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    })) << disks->partitions[1] << " was still held after it was unmounted";
    const auto remounted = support::run_tool(
        "/bin/mount", {"-o", "ro,nosuid,nodev,noexec,commit=17,nodelalloc,noauto_da_alloc", disks->partitions[1], second_dir});
    ASSERT_TRUE(remounted) << remounted.error();
    const std::string first_options = support::mount_options(first_dir), second_options = support::mount_options(second_dir);
    ASSERT_EQ(second_options, "ro,nosuid,nodev,noexec,relatime");
    const auto first_table = both_options(first_dir), second_table = both_options(second_dir);
    for (const char* option : {"commit=17", "nodelalloc", "noauto_da_alloc"})
        ASSERT_NE(second_table.second.find(option), std::string::npos) << second_table.second;
    {
        auto device = support::device_at(host, first_dir);
        ASSERT_TRUE(device);
        auto guard = device->prepare_for_scan(host);
        ASSERT_TRUE(guard) << guard.error().message;
        EXPECT_FALSE(support::is_mount_point(second_dir));
    }
    EXPECT_EQ(both_options(first_dir), first_table);
    EXPECT_EQ(both_options(second_dir), second_table) << "the guard did not give the volume back as it was";
    auto device = support::device_at(host, first_dir);
    ASSERT_TRUE(device);
    const std::string record = scratch.path() + "/.Oskavel Restore scan-1.json";
    {
        auto guard = device->prepare_for_privileged_acquisition(host, record);
        ASSERT_TRUE(guard) << guard.error().message;
        EXPECT_TRUE(std::filesystem::exists(record));
        EXPECT_FALSE(support::is_mount_point(first_dir));
        // The run is interrupted: nothing in memory remembers what to mount again, and the
        // record is what is left on disk (the guard would remove it on its way out).
        guard->mark_source_disconnected();
        std::filesystem::copy_file(record, record + ".kept");
    }
    std::filesystem::rename(record + ".kept", record);
    EXPECT_FALSE(support::is_mount_point(first_dir));

    auto source_again = sources::ResolvedLiveSource::resolve_physical_id(host, device->id());
    ASSERT_TRUE(source_again) << source_again.error();
    auto replayed = source_again->restore_interrupted_acquisition(host, record);
    ASSERT_TRUE(replayed) << replayed.error().message;
    EXPECT_EQ(replayed->size(), 2u) << "the replay says what it mounted again";
    EXPECT_EQ(support::mount_options(first_dir), first_options);
    EXPECT_EQ(support::mount_options(second_dir), second_options);
    EXPECT_EQ(both_options(first_dir), first_table);
    EXPECT_EQ(both_options(second_dir), second_table) << "the replay did not give the volume back as it was";
    EXPECT_FALSE(std::filesystem::exists(record));

    // A record an earlier version wrote does not say how its volumes were mounted: they come back
    // read-only and restricted, never writable.
    auto mounted = sources::ResolvedLiveSource::resolve_physical_id(host, device->id());
    ASSERT_TRUE(mounted) << mounted.error();
    {
        auto guard = mounted->prepare_for_scan(host);
        ASSERT_TRUE(guard) << guard.error().message;
        guard->mark_source_disconnected();
    }
    auto earlier = volumes::durable_restore_record(mounted->native_locator(), mounted->media_identity(),
                                                   mounted->media_capacity_bytes(), mounted->device()->mounted_volumes);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(volumes::write_durable_restore_record(record, *earlier));
    replayed = mounted->restore_interrupted_acquisition(host, record);
    ASSERT_TRUE(replayed) << replayed.error().message;
    EXPECT_EQ(support::mount_options(first_dir), "ro,nosuid,nodev,noexec,relatime");
    EXPECT_EQ(support::mount_options(second_dir), "ro,nosuid,nodev,noexec,relatime");
}

}  // namespace
