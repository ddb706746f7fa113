// Deep scans of live sources end to end, through the headless command driver as root: a 128 MiB
// read-only loop device holding a FAT filesystem with known pictures is imaged into a workspace on
// an ext4 disk of another loop device, and the image is carved there. Also a folder's volume that
// is mounted (and must be unmounted while it is imaged), and the refusals that need real disks.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e/live_journey.hpp"
#include "support/slow_reads.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
using namespace oskavel_tests;
using namespace oskavel_tests::journeys;

constexpr std::uint64_t kCapacity = 128 * MiB;
constexpr std::string_view kImagingPhase = "Creating a safe, resumable source image";
// How fast a folder's volume is read while it is imaged: its 64 MiB in 4 s, so that it is still
// offline when the test looks, however fast this machine's disks are.
constexpr std::uint64_t kFolderVolumeRate = 16 * MiB;
// And a whole 2 GiB device whose copy is cancelled: in 16 s.
constexpr std::uint64_t kLargeDeviceRate = 128 * MiB;

class LiveDeepScan : public LiveJourney {
protected:
    void SetUp() override {
        if (auto why = unavailable({"mkfs.vfat", "mcopy", "convert", "cmp", "findmnt"})) GTEST_SKIP() << *why;
        // The card: FAT on the whole 128 MiB device, three pictures written, read-only.
        make_card("oskavel-live-card", kCapacity, {200, 150, 11});
        ASSERT_FALSE(HasFatalFailure());

        // The work disk: the output folder and the image workspace, on one ext4 volume with room
        // for the image, the carve and the checkpoint allowance.
        auto work_disk = loops::ext4_disk(scratch.path() + "/work.img", 704 * MiB, "work");
        ASSERT_TRUE(work_disk) << work_disk.error();
        work = scratch.mkdirs("work");
        mount(work_disk->node(), work);
        disks.push_back(std::move(*work_disk));
        output = work + "/out";
        workspace = work + "/images";
        fs::create_directories(output);
        fs::create_directories(workspace);
        data = scratch.mkdirs("app-data");
    }

    // Starts a deep scan of a folder on a read-only ext4 volume mounted on the folder `mount_name`,
    // read slowly by the driver, and waits until it images (the volume then offline): sets
    // `mounted`, `folder` and `job`.
    void start_folder_scan(InvokeSession& session, const std::string& mount_name) {
        auto source_disk = loops::ext4_disk(scratch.path() + "/oskavel-live-folder.img", 64 * MiB, "livefolder");
        ASSERT_TRUE(source_disk) << source_disk.error();
        mounted = scratch.mkdirs(mount_name);
        {
            auto writable = loops::Mounted::mount(source_disk->node(), mounted);
            ASSERT_TRUE(writable) << writable.error();
            fs::create_directories(mounted + "/DCIM");
            std::ofstream(mounted + "/DCIM/" + pictures.begin()->first, std::ios::binary) << pictures.begin()->second;
        }
        // Read-only, so that mounting it again writes nothing to the source.
        mount(source_disk->node(), mounted, {"ro"});
        auto slowed = slow_where_possible(slow_reads, source_disk->node(), kFolderVolumeRate);
        ASSERT_TRUE(slowed) << slowed.error();
        if (slow_reads) {
            auto added = slow_reads->add(session.pid());
            ASSERT_TRUE(added) << added.error();
        }
        disks.push_back(std::move(*source_disk));
        folder = mounted + "/DCIM";

        const auto resolved =
            session.call("resolve_source_volume", R"({"request":{"sourcePath":)" + json_text(folder) + "}}");
        ASSERT_TRUE(resolved.ok) << resolved.text;
        const json::Value& volume = member(resolved.value, "volume");
        const auto started = session.call(
            "start_scan", R"({"request":{"source":{"kind":"folder","path":)" + json_text(folder) +
                              R"(,"expectedVolumeId":)" + json_text(member(volume, "id").text) +
                              R"(,"expectedSelectionToken":)" + json_text(member(volume, "selectionToken").text) +
                              R"(},"scanKind":"deep","outputPath":)" + json_text(output) + R"(,"imageWorkspacePath":)" +
                              json_text(workspace) + "}}");
        ASSERT_TRUE(started.ok) << started.text;
        job = started.value.text;
        const auto first = session.wait_event("scan-progress", std::chrono::seconds(120));
        ASSERT_TRUE(first);
        ASSERT_EQ(member(member(*first, "progress"), "phase").text, kImagingPhase) << dump(*first);
        EXPECT_FALSE(loops::run_tool(tool("findmnt"), {"--mountpoint", mounted}).has_value())
            << "the volume is still mounted while it is imaged";
    }

    std::string work, output, workspace, data;
    std::string mounted, folder, job;
    std::optional<SlowReads> slow_reads;
};

TEST_F(LiveDeepScan, ADeviceIsImagedThenCarvedAndItsDeletionTakesTheImageOnly) {
    InvokeSession session = InvokeSession::start(data).value();
    const json::Value device = device_named(session, "oskavel-live-card");
    ASSERT_EQ(member(device, "canReadRawDevice").boolean, true) << dump(device);
    const auto started = session.call("start_scan", deep_request(device, output, workspace));
    ASSERT_TRUE(started.ok) << started.text;
    const std::string job = started.value.text;
    const auto complete = wait_for_success(session, std::chrono::seconds(300));
    ASSERT_TRUE(complete);
    if (!member(device, "encryptionInventoryComplete").boolean) {
        const auto& warnings = member(*complete, "warnings").items;
        ASSERT_FALSE(warnings.empty());
        EXPECT_TRUE(warnings.back().text.starts_with("This explicit-consent scan treated encryption status as unknown"))
            << dump(*complete);
    }

    // The bar: the copy fills its first half from nothing, the carve its second up to the end.
    bool carving = false;
    std::vector<std::uint64_t> imaged, carved_so_far;
    std::uint64_t last_fraction = 0;
    for (const json::Value& event : session.events("scan-progress")) {
        const json::Value& progress = member(event, "progress");
        const std::uint64_t processed = member(progress, "processedBytes").unsigned_integer;
        ASSERT_EQ(member(progress, "totalBytes").unsigned_integer, 2 * kCapacity) << dump(event);
        last_fraction = member(progress, "fraction").unsigned_integer;
        if (member(progress, "phase").text == kImagingPhase) {
            EXPECT_FALSE(carving) << "an imaging event after the carve began: " << dump(event);
            EXPECT_LE(last_fraction, 50u);
            EXPECT_LE(processed, kCapacity);
            imaged.push_back(processed);
        } else {
            carving = true;
            EXPECT_GE(processed, kCapacity) << dump(event);
            EXPECT_LE(processed, 2 * kCapacity);
            if (!carved_so_far.empty()) {
                EXPECT_GE(processed, carved_so_far.back()) << "the bar went back: " << dump(event);
            }
            carved_so_far.push_back(processed);
        }
    }
    ASSERT_FALSE(imaged.empty());
    ASSERT_FALSE(carved_so_far.empty());
    EXPECT_EQ(imaged.front(), 0u);
    EXPECT_EQ(imaged.back(), kCapacity) << "the copy did not reach half of the bar";
    EXPECT_EQ(carved_so_far.back(), 2 * kCapacity) << "the carve did not fill the bar";
    EXPECT_EQ(last_fraction, 100u);
    EXPECT_EQ(session.events("scan-complete").size(), 1u);

    const json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "ready") << dump(summary);
    EXPECT_EQ(member(summary, "sourceKind").text, "device");
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "completed") << dump(summary);
    EXPECT_GT(member(summary, "itemCount").unsigned_integer, 0u);
    const std::string carved_folder = member(summary, "workingOutputPath").text;
    EXPECT_TRUE(carved_folder.starts_with(output + "/Oskavel Scan ")) << carved_folder;

    // The image is the device's exact, sealed copy; its pictures come back byte for byte.
    const std::string image = workspace + "/.Oskavel Acquisition " + job + ".img";
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0400u);
    EXPECT_TRUE(same_bytes(image, disks[0].node()));
    expect_pictures_carved(carved_folder);

    // Deleting the job takes its image and checkpoint and nothing else of the workspace.
    std::ofstream(workspace + "/notes.txt") << "kept";
    std::set<std::string> expected = names_in(workspace);
    expected.erase(".Oskavel Acquisition " + job + ".img");
    expected.erase(".Oskavel Acquisition " + job + ".map.json");
    const auto deleted = session.call("delete_scan_job", job_args(job));
    ASSERT_TRUE(deleted.ok) << deleted.text;
    EXPECT_TRUE(deleted.value.boolean);
    EXPECT_EQ(names_in(workspace), expected);
    EXPECT_TRUE(fs::is_directory(carved_folder)) << "the carved files stay";
}

TEST_F(LiveDeepScan, ACancelledImageIsPausedAndResumable) {
    // A sparse 2 GiB device imaged onto a sparse work disk with room for it.
    const std::string large = scratch.path() + "/oskavel-live-large.img";
    ASSERT_TRUE(loops::make_image(large, 2048 * MiB));
    auto large_device = loops::LoopDevice::attach(large, {.read_only = true});
    ASSERT_TRUE(large_device) << large_device.error();
    const std::string large_node = large_device->node();
    disks.push_back(std::move(*large_device));
    auto roomy_disk = loops::ext4_disk(scratch.path() + "/roomy.img", 6144 * MiB, "roomy");
    ASSERT_TRUE(roomy_disk) << roomy_disk.error();
    const std::string roomy = scratch.mkdirs("roomy");
    mount(roomy_disk->node(), roomy);
    disks.push_back(std::move(*roomy_disk));
    fs::create_directories(roomy + "/out");
    fs::create_directories(roomy + "/images");

    InvokeSession session = InvokeSession::start(data).value();
    // Read at a slow disk's pace, so that no machine copies it all before the cancel arrives.
    auto slowed = slow_where_possible(slow_reads, large_node, kLargeDeviceRate);
    ASSERT_TRUE(slowed) << slowed.error();
    if (slow_reads) {
        auto added = slow_reads->add(session.pid());
        ASSERT_TRUE(added) << added.error();
    }
    const json::Value device = device_named(session, "oskavel-live-large");
    const auto started = session.call("start_scan", deep_request(device, roomy + "/out", roomy + "/images"));
    ASSERT_TRUE(started.ok) << started.text;
    const std::string job = started.value.text;
    const auto first = session.wait_event("scan-progress", std::chrono::seconds(120));
    ASSERT_TRUE(first);
    ASSERT_EQ(member(member(*first, "progress"), "phase").text, kImagingPhase) << dump(*first);
    const auto cancelled = session.call("cancel_scan", job_args(job));
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    const auto complete = session.wait_event("scan-complete", std::chrono::seconds(120));
    ASSERT_TRUE(complete);
    EXPECT_EQ(member(*complete, "error").kind, json::Kind::Null) << dump(*complete);
    const auto& warnings = member(*complete, "warnings").items;
    ASSERT_EQ(warnings.size(), 1u) << dump(*complete);
    EXPECT_EQ(warnings[0].text, "The source image is incomplete but safely checkpointed and can be resumed");
    const auto progress_events = session.events("scan-progress");
    EXPECT_FALSE(progress_events.empty());
    for (const json::Value& event : progress_events) {
        EXPECT_EQ(member(member(event, "progress"), "phase").text, kImagingPhase) << "nothing was carved";
        EXPECT_LT(member(member(event, "progress"), "processedBytes").unsigned_integer, 2048 * MiB);
    }

    const json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "cancelled") << dump(summary);
    EXPECT_EQ(member(summary, "itemCount").unsigned_integer, 0u);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "paused") << dump(summary);
    EXPECT_TRUE(member(summary, "acquisitionResumeAvailable").boolean) << dump(summary);
    struct stat status {};
    ASSERT_EQ(::stat((roomy + "/images/.Oskavel Acquisition " + job + ".img").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "an incomplete image stays writable for the resume";
}

TEST_F(LiveDeepScan, AFolderVolumeIsOfflineWhileItIsImagedAndMountedAgainAfter) {
    InvokeSession session = InvokeSession::start(data).value();
    ASSERT_NO_FATAL_FAILURE(start_folder_scan(session, "live-folder"));

    const auto complete = session.wait_event("scan-complete", std::chrono::seconds(300));
    ASSERT_TRUE(complete);
    EXPECT_EQ(member(*complete, "error").kind, json::Kind::Null) << dump(*complete);
    EXPECT_TRUE(loops::run_tool(tool("findmnt"), {"--mountpoint", mounted}).has_value()) << "not mounted again";
    const json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "sourcePath").text, folder);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "completed") << dump(summary);
    EXPECT_TRUE(fs::exists(folder + "/" + pictures.begin()->first));
}

// The folder the volume was mounted on is replaced while it is imaged, so the volume stays
// unmounted: the scan fails with io, whatever words the folder's name holds.
TEST_F(LiveDeepScan, AVolumeLeftUnmountedAfterImagingIsIoWhateverItsFolderIsCalled) {
    InvokeSession session = InvokeSession::start(data).value();
    ASSERT_NO_FATAL_FAILURE(start_folder_scan(session, "Locked live-folder"));
    fs::rename(mounted, mounted + " (old)");
    fs::create_directory(mounted);

    const auto complete = session.wait_event("scan-complete", std::chrono::seconds(300));
    ASSERT_TRUE(complete);
    const json::Value& error = member(*complete, "error");
    EXPECT_NE(member(error, "message").text.find(" was left unmounted: the folder " + mounted + " is not the one"),
              std::string::npos)
        << dump(*complete);
    EXPECT_EQ(member(error, "code").text, "io") << dump(*complete);
    EXPECT_FALSE(loops::run_tool(tool("findmnt"), {"--mountpoint", mounted}).has_value()) << "mounted again";
}

// An NTFS volume mounted through ntfs-3g, a FUSE driver, is a mounted volume like any other: listed
// with its label and mount point, and a deep scan of it takes it offline while it is imaged and
// gives it back as it was, when the administrator's ntfs-3g serves it. One whose ntfs-3g a user
// started cannot be given back by root, so the scan is refused, saying why, before anything is
// read, and the volume stays mounted as it was.
TEST_F(LiveDeepScan, AnNtfsVolumeMountedThroughFuseIsImagedOnlyOffline) {
    if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
    auto attached = loops::ntfs_disk(scratch.path() + "/oskavel-live-ntfs.img", 48 * MiB, "Camera");
    ASSERT_TRUE(attached) << attached.error();
    const std::string node = attached->node();
    disks.push_back(std::move(*attached));
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);  // so that nobody reaches the mount point
    const std::string dir = scratch.mkdirs("live-ntfs");
    const std::string owners = "uid=65534,gid=65534,fmask=0133,dmask=0022";

    InvokeSession session = InvokeSession::start(data).value();
    // The volume listed at `dir`, with its label, filesystem and mount point.
    auto listed_volume = [&] {
        const auto listed = session.call("list_source_volumes", "{}");
        EXPECT_TRUE(listed.ok) << listed.text;
        for (const json::Value& volume : listed.value.items)
            if (member(volume, "mountPoint").kind == json::Kind::String && member(volume, "mountPoint").text == dir)
                return volume;
        ADD_FAILURE() << dir << " is not listed: " << listed.text;
        return json::Value{};
    };
    auto scan = [&](const json::Value& volume) {
        const auto started = session.call(
            "start_scan", R"({"request":{"source":{"kind":"logicalVolume","volumeId":)" + json_text(member(volume, "id").text) +
                              R"(,"selectionToken":)" + json_text(member(volume, "selectionToken").text) +
                              R"(},"scanKind":"deep","outputPath":)" + json_text(output) + R"(,"imageWorkspacePath":)" +
                              json_text(workspace) + "}}");
        EXPECT_TRUE(started.ok) << started.text;
        return started.value.text;
    };

    // The administrator's ntfs-3g, as the system mounts a disk for its user.
    mount(node, dir, {owners});
    ASSERT_FALSE(HasFatalFailure());
    const loops::MountState before = loops::mount_state(dir);
    ASSERT_EQ(before.type, "fuseblk") << before;
    const std::string first_mount = loops::mount_id(dir);
    const json::Value served = listed_volume();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(member(served, "label").text, "Camera");
    EXPECT_EQ(member(served, "filesystem").text, "ntfs");
    EXPECT_TRUE(member(served, "acquisitionSupported").boolean) << dump(served);
    const std::string served_job = scan(served);
    ASSERT_TRUE(wait_for_success(session, std::chrono::seconds(300)));
    EXPECT_EQ(loops::mount_state(dir), before) << "not given back as it was";
    EXPECT_NE(loops::mount_id(dir), first_mount) << "imaged without being taken offline";
    EXPECT_EQ(member(job_summary(session, served_job), "acquisitionStatus").text, "completed");

    // The same volume mounted by nobody's own ntfs-3g (it is set-user-id root, and FUSE lets users
    // mount): its options are nobody's to choose, so root will not mount it again from them.
    mounts.erase(dir);
    ASSERT_FALSE(loops::is_mount_point(dir));
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    // The loop device's node outlives this test: it goes back to its owner.
    struct stat node_status {};
    ASSERT_EQ(::stat(node.c_str(), &node_status), 0);
    const struct GiveBack {
        std::string node;
        struct stat status;
        ~GiveBack() { (void)::chown(node.c_str(), status.st_uid, status.st_gid); }
    } give_back{node, node_status};
    ASSERT_EQ(::chown(node.c_str(), kNobody, kNobody), 0);
    auto users = loops::run_tool("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                      "/usr/bin/ntfs-3g", "-o", owners, node, dir});
    ASSERT_TRUE(users) << users.error();
    const struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    const loops::MountState users_before = loops::mount_state(dir);
    ASSERT_EQ(users_before.type, "fuseblk") << users_before;
    const std::string users_mount = loops::mount_id(dir);
    const json::Value started_by_nobody = listed_volume();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(member(started_by_nobody, "label").text, "Camera");
    const std::string refused_job = scan(started_by_nobody);
    const auto complete = session.wait_event("scan-complete", std::chrono::seconds(120));
    ASSERT_TRUE(complete);
    EXPECT_EQ(member(*complete, "jobId").text, refused_job);
    const std::string message = member(member(*complete, "error"), "message").text;
    EXPECT_NE(message.find(dir + " is a FUSE mount whose driver was started by user 65534"), std::string::npos)
        << dump(*complete);
    EXPECT_EQ(message.find("/dev/"), std::string::npos) << message;
    for (const json::Value& event : session.events("scan-progress")) {
        if (member(event, "jobId").text == refused_job) {
            EXPECT_EQ(member(member(event, "progress"), "processedBytes").unsigned_integer, 0u) << dump(event);
        }
    }
    EXPECT_EQ(loops::mount_state(dir), users_before);
    EXPECT_EQ(loops::mount_id(dir), users_mount) << "taken down";
}

TEST_F(LiveDeepScan, RefusalsOfRealDisks) {
    // Two partitions of one device: the source volume on the first, the output on the second.
    auto shared = loops::partitioned_ext4_disk(scratch.path() + "/oskavel-live-shared.img", 160 * MiB, {48, 48}, "shared");
    ASSERT_TRUE(shared) << shared.error();
    const std::string first = scratch.mkdirs("shared-1"), second = scratch.mkdirs("shared-2");
    mount(shared->partitions[0], first, {"ro"});
    mount(shared->partitions[1], second);
    // A volume too small for an image, its carve and the checkpoint allowance together.
    auto small_disk = loops::ext4_disk(scratch.path() + "/small.img", 256 * MiB, "small");
    ASSERT_TRUE(small_disk) << small_disk.error();
    const std::string small = scratch.mkdirs("small");
    mount(small_disk->node(), small);

    InvokeSession session = InvokeSession::start(data).value();
    const auto resolved = session.call("resolve_source_volume", R"({"request":{"sourcePath":)" + json_text(first) + "}}");
    ASSERT_TRUE(resolved.ok) << resolved.text;
    const json::Value& volume = member(resolved.value, "volume");
    const auto on_partition = session.call(
        "start_scan", R"({"request":{"source":{"kind":"logicalVolume","volumeId":)" + json_text(member(volume, "id").text) +
                          R"(,"selectionToken":)" + json_text(member(volume, "selectionToken").text) +
                          R"(},"scanKind":"deep","outputPath":)" + json_text(second) + R"(,"imageWorkspacePath":)" +
                          json_text(workspace) + "}}");
    EXPECT_FALSE(on_partition.ok);
    EXPECT_EQ(member(on_partition.value, "message").text,
              "Choose a destination on a different physical drive. Recovering onto any partition of the source can "
              "overwrite deleted data")
        << on_partition.text;
    EXPECT_EQ(member(on_partition.value, "code").text, "unsafeDestination");

    const auto too_small = session.call("start_scan", deep_request(device_named(session, "oskavel-live-card"), small, small));
    EXPECT_FALSE(too_small.ok);
    const std::string& text = member(too_small.value, "message").text;
    EXPECT_TRUE(text.starts_with("The recovery destination is low on space (")) << too_small.text;
    EXPECT_TRUE(text.ends_with(" bytes available; " + std::to_string(2 * kCapacity + 134'217'856) +
                               " bytes plus a 67108864 byte safety reserve required)"))
        << text;

    const auto history = session.call("list_scan_jobs", "{}");
    EXPECT_TRUE(history.value.items.empty()) << history.text;
    EXPECT_TRUE(names_in(second).size() <= 1u) << "nothing was written next to the source (lost+found aside)";
}

}  // namespace
