// From an analysis to undeleted files, through the headless command driver with the real TestDisk
// on real loop devices: the NTFS of an MBR disk, of a GPT disk whose entries carry names and of an
// MBR disk's logical partition, as images; of a loop disk whose first partition is a mounted ext4;
// and of the GPT disk as a read-only loop device; each undeleted into an ext4 filesystem on another
// disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "e2e/filesystem_disks.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
namespace disks = oskavel_tests::filesystem_disks;
using oskavel_tests::InvokeSession;
using oskavel_tests::member;
using namespace std::chrono_literals;
using oskavel_tests::json_text;
using oskavel_tests::read_file;
using oskavel_tests::sha256_of;

constexpr std::uint64_t MiB = 1 << 20;

class FilesystemUndeleteJourney : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
        // The catalog, the jobs directory and the recovered files share one disk of their own.
        auto disk = loops::ext4_disk(scratch.file("data.img"), 160 * MiB, "data");
        ASSERT_TRUE(disk) << disk.error();
        data_disk.emplace(std::move(*disk));
        data_dir = scratch.mkdirs("data");
        mount(data_disk->node(), data_dir);
        destination = data_dir + "/restored";
        ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
        auto session = InvokeSession::start(data_dir + "/app");
        ASSERT_TRUE(session) << session.error();
        driver.emplace(std::move(*session));
    }

    void mount(const std::string& node, const std::string& directory, const std::vector<std::string>& options = {}) {
        auto mounted = loops::Mounted::mount(node, directory, options);
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.push_back(std::move(*mounted));
    }

    // A disk of its own for a live analysis's workspace, mounted; its folder.
    std::string mount_workspace() {
        auto disk = loops::ext4_disk(scratch.file("workspace.img"), 64 * MiB, "workspace");
        EXPECT_TRUE(disk) << disk.error();
        if (!disk) return {};
        const std::string workspace = scratch.mkdirs("workspace");
        mount(disk->node(), workspace);
        disks_.push_back(std::move(*disk));
        return workspace;
    }

    // The analysis request of the first listed device that `is_it` picks, working in `workspace`.
    std::string device_request(const std::function<bool(const json::Value&)>& is_it, const std::string& workspace) {
        auto devices = driver->call("list_recovery_sources", "{}");
        EXPECT_TRUE(devices.ok) << devices.text;
        for (const auto& device : devices.value.items)
            if (is_it(device))
                return R"({"source":{"kind":"physicalDevice","deviceId":)" + json_text(member(device, "id").text) +
                       R"(,"selectionToken":)" + json_text(member(device, "selectionToken").text) +
                       R"(},"workspacePath":)" + json_text(workspace) + "}";
        ADD_FAILURE() << "no such device is listed: " << devices.text;
        return {};
    }

    // Runs an analysis of `source` to its end and answers its job and the NTFS candidate at `start`,
    // partition `index` of the table.
    std::pair<std::string, std::string> analyse(const std::string& request, std::uint64_t start,
                                                std::uint64_t index = 2) {
        auto started = driver->call("start_filesystem_analysis", R"({"request":)" + request + "}");
        EXPECT_TRUE(started.ok) << started.text;
        auto complete = driver->wait_event("filesystem-complete", 180s);
        EXPECT_TRUE(complete);
        if (!started.ok || !complete) return {};
        EXPECT_EQ(member(*complete, "jobId").text, started.value.text);
        EXPECT_EQ(member(*complete, "error").kind, json::Kind::Null) << member(member(*complete, "error"), "message").text;
        std::string candidate;
        for (const auto& c : member(member(*complete, "report"), "candidates").items) {
            if (member(c, "startSector").unsigned_integer != start || member(c, "foundBy").text != "partition-list")
                continue;
            EXPECT_EQ(member(c, "filesystem").text, "NTFS");
            EXPECT_EQ(member(c, "index").unsigned_integer, index);
            EXPECT_TRUE(member(c, "undeleteSupported").boolean);
            candidate = member(c, "id").text;
        }
        EXPECT_FALSE(candidate.empty()) << "no NTFS candidate at sector " << start;
        return {started.value.text, candidate};
    }

    // Undeletes the candidate into the destination and answers the output folder with the run's
    // completion.
    std::pair<std::string, json::Value> undelete_reported(const std::string& analysis, const std::string& candidate) {
        auto started = driver->call("start_filesystem_undelete",
                                    R"({"request":{"analysisJobId":)" + json_text(analysis) +
                                        R"(,"candidateId":)" + json_text(candidate) +
                                        R"(,"destinationPath":)" + json_text(destination) + "}}");
        EXPECT_TRUE(started.ok) << started.text;
        if (!started.ok) return {};
        auto complete = driver->wait_event("filesystem-recovery-complete", 180s);
        EXPECT_TRUE(complete);
        if (!complete) return {};
        const std::string output = destination + "/Oskavel Recovery " + started.value.text;
        EXPECT_EQ(member(*complete, "jobId").text, started.value.text);
        EXPECT_EQ(member(*complete, "analysisJobId").text, analysis);
        EXPECT_EQ(member(*complete, "destination").text, output);
        EXPECT_FALSE(member(*complete, "cancelled").boolean);
        return {output, *complete};
    }

    // The same, for a run that must end without an error.
    std::string undelete(const std::string& analysis, const std::string& candidate) {
        auto [output, complete] = undelete_reported(analysis, candidate);
        if (output.empty()) return {};
        EXPECT_EQ(member(complete, "error").kind, json::Kind::Null) << member(member(complete, "error"), "message").text;
        return output;
    }

    void expect_restored(const std::string& output, const std::vector<loops::DeletedFile>& deleted) {
        std::map<std::string, std::string> restored;
        for (const auto& entry : fs::recursive_directory_iterator(output))
            if (entry.is_regular_file()) restored[fs::relative(entry.path(), output).string()] = read_file(entry.path());
        EXPECT_EQ(restored.size(), deleted.size());
        for (const auto& file : deleted) {
            auto found = restored.find(file.path);
            ASSERT_NE(found, restored.end()) << file.path;
            EXPECT_TRUE(found->second == file.bytes) << file.path << " differs";
        }
    }

    oskavel_tests::TempDir scratch;
    std::optional<loops::LoopDevice> data_disk;
    std::vector<loops::LoopDevice> disks_;
    std::vector<loops::Mounted> mounts;
    std::string data_dir;
    std::string destination;
    std::optional<InvokeSession> driver;
};

TEST_F(FilesystemUndeleteJourney, TheNtfsOfEachTableKindFromAnImage) {
    const std::vector<std::pair<std::string, decltype(&disks::mbr_disk)>> cases = {
        {"mbr", &disks::mbr_disk}, {"gpt", &disks::gpt_disk}, {"mbr-logical", &disks::mbr_logical_disk}};
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        const std::string image = scratch.file(name + ".img");
        auto disk = make(image);
        ASSERT_TRUE(disk) << disk.error();
        ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
        const auto before = sha256_of(image);
        ASSERT_TRUE(before) << before.error();
        const auto [analysis, candidate] =
            analyse(R"({"source":{"kind":"diskImage","path":)" + json_text(image) + "}}", disk->ntfs_start,
                    disks::ntfs_index(*disk));
        ASSERT_FALSE(candidate.empty());
        const std::string output = undelete(analysis, candidate);
        ASSERT_FALSE(output.empty());
        struct stat status {};
        ASSERT_EQ(::lstat(output.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        expect_restored(output, disk->ntfs_deleted);
        const auto after = sha256_of(image);
        EXPECT_EQ(after.value_or(""), *before) << (after ? "" : after.error());
    }
}

// The GPT disk attached read-only, as a disk nothing on it is mounted from: the analysis works in
// a workspace on a second disk, and the files come back to a third.
TEST_F(FilesystemUndeleteJourney, TheNtfsOfAReadOnlyGptLoopDisk) {
    const std::string name = "oskavel-gpt-live-" + std::to_string(::getpid());
    const std::string image = scratch.file(name + ".img");
    auto disk = disks::gpt_disk(image);
    ASSERT_TRUE(disk) << disk.error();
    auto source = loops::LoopDevice::attach(image, {.read_only = true, .partitions = true});
    ASSERT_TRUE(source) << source.error();
    const std::string workspace = mount_workspace();
    ASSERT_FALSE(workspace.empty());
    const auto before = sha256_of(source->node());
    ASSERT_TRUE(before) << before.error();

    const std::string request = device_request(
        [&](const json::Value& device) { return member(device, "label").text.find(name) != std::string::npos; }, workspace);
    ASSERT_FALSE(request.empty());
    const auto [analysis, candidate] = analyse(request, disk->ntfs_start, disks::ntfs_index(*disk));
    ASSERT_FALSE(candidate.empty());
    const std::string output = undelete(analysis, candidate);
    ASSERT_FALSE(output.empty());
    expect_restored(output, disk->ntfs_deleted);
    const auto after = sha256_of(source->node());
    EXPECT_EQ(after.value_or(""), *before) << (after ? "" : after.error());
}

// A loop disk as the source: partition 1 ext4 and mounted, partition 2 NTFS; the analysis
// workspace on a second disk and the recovered files on a third.
TEST_F(FilesystemUndeleteJourney, PartitionTwoOfALiveLoopDisk) {
    constexpr std::uint64_t ext4_start = 2048, ext4_sectors = 32768, ntfs_start = 34816, disk_sectors = 98304;
    const std::string image = scratch.file("live.img");
    ASSERT_TRUE(loops::make_image(image, disk_sectors * 512));
    ASSERT_TRUE(loops::write_mbr(image, {{ext4_start, ext4_sectors, "83"}, {ntfs_start, std::nullopt, "7"}}));
    const std::string ext4_part = scratch.file("live.ext4"), ntfs_part = scratch.file("live.ntfs");
    ASSERT_TRUE(loops::make_image(ext4_part, ext4_sectors * 512));
    ASSERT_TRUE(loops::make_ext4(ext4_part, "livepart1"));
    auto deleted = loops::make_ntfs_with_deleted_files(ntfs_part, disk_sectors - ntfs_start, ntfs_start);
    ASSERT_TRUE(deleted) << deleted.error();
    ASSERT_TRUE(loops::copy_into(image, ext4_part, ext4_start * 512));
    ASSERT_TRUE(loops::copy_into(image, ntfs_part, ntfs_start * 512));
    auto source = loops::LoopDevice::attach(image, {.read_only = false, .partitions = true});
    ASSERT_TRUE(source) << source.error();
    auto first = source->partition(1);
    ASSERT_TRUE(first) << first.error();
    const std::string first_dir = scratch.mkdirs("live-part1");
    // Read-only, so that mounting it again writes nothing to the source.
    mount(*first, first_dir, {"ro"});
    const std::string workspace = mount_workspace();
    ASSERT_FALSE(workspace.empty());
    const auto before = sha256_of(source->node());
    ASSERT_TRUE(before) << before.error();

    const std::string request = device_request(
        [&](const json::Value& device) {
            const auto& points = member(device, "mountPoints").items;
            return std::any_of(points.begin(), points.end(), [&](const json::Value& point) { return point.text == first_dir; });
        },
        workspace);
    ASSERT_FALSE(request.empty());
    const auto [analysis, candidate] = analyse(request, ntfs_start);
    ASSERT_FALSE(candidate.empty());
    const std::string record = workspace + "/" + analysis + "/filesystem-analysis-v1.json";
    struct stat status {};
    ASSERT_EQ(::stat(record.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    const std::string written = read_file(record);
    EXPECT_NE(written.find(R"("source_kind":"physicalDevice")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("modified_unix_nanos":"0")"), std::string::npos) << written;
    EXPECT_TRUE(loops::is_mount_point(first_dir)) << "mounted again after the analysis";

    const std::string output = undelete(analysis, candidate);
    ASSERT_FALSE(output.empty());
    expect_restored(output, *deleted);
    for (const auto& progress : driver->events("filesystem-progress"))
        EXPECT_EQ(member(progress, "message").text.find("/dev/"), std::string::npos) << member(progress, "message").text;
    for (const auto& complete : driver->events("filesystem-recovery-complete")) {
        std::vector<std::string> texts{member(complete, "destination").text,
                                       member(member(complete, "error"), "message").text};
        for (const auto& warning : member(complete, "warnings").items) texts.push_back(warning.text);
        for (const auto& text : texts) EXPECT_EQ(text.find("/dev/"), std::string::npos) << text;
    }
    EXPECT_TRUE(loops::is_mount_point(first_dir)) << "mounted again at the same point after the undelete";
    const auto after = sha256_of(source->node());
    EXPECT_EQ(after.value_or(""), *before) << (after ? "" : after.error());
}

// Deleted files whose names on the source climb out ("../" many times to a file under /var/tmp, a
// directory named ".."), hold a "/" or start with one, undeleted by the application running as
// administrator: nothing outside the output folder changes, the plain files come back as they were,
// and the completed run names each file it left out, and why, and nothing else of TestDisk's log.
TEST_F(FilesystemUndeleteJourney, NamesOnTheSourceWriteNothingOutsideTheOutputFolder) {
    const disks::MarkedFolder under_var_tmp("/var/tmp"), beside(data_dir);
    ASSERT_FALSE(under_var_tmp.path().empty());
    const std::string image = scratch.file("crafted.img");
    auto crafted = disks::crafted_names_disk(image, under_var_tmp.path() + "/pwned.txt");
    ASSERT_TRUE(crafted) << crafted.error();
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const auto before = disks::snapshot({under_var_tmp.path(), beside.path(), destination});

    const auto [analysis, candidate] = analyse(R"({"source":{"kind":"diskImage","path":)" + json_text(image) + "}}",
                                               crafted->disk.ntfs_start, 1);
    ASSERT_FALSE(candidate.empty());
    const auto [output, complete] = undelete_reported(analysis, candidate);
    ASSERT_FALSE(output.empty());

    EXPECT_EQ(disks::snapshot({under_var_tmp.path(), beside.path(), destination}), before);
    auto restored = crafted->disk.ntfs_deleted;
    // A "/" inside a name or in front of it leads to a folder inside: the file comes back there.
    restored.push_back({"in/side.txt", "slash inside"});
    restored.push_back({"abs.txt", "from the root"});
    expect_restored(output, restored);
    EXPECT_EQ(member(complete, "error").kind, json::Kind::Null) << member(member(complete, "error"), "message").text;
    std::vector<std::string> warnings;
    for (const auto& warning : member(complete, "warnings").items) warnings.push_back(warning.text);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Oskavel: TestDisk restored 5 of the 7 deleted files it found; the others were left out.",
                  "Oskavel: \"" + crafted->climbing +
                      "\" was left out: its name on the source leads outside the destination folder, where nothing is "
                      "written.",
                  "Oskavel: \"../escape.txt\" was left out: its name on the source leads outside the destination "
                  "folder, where nothing is written."}));
}

}  // namespace
