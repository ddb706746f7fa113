// A filesystem analysis through the headless command driver, as the page runs it: read-only images
// of an MBR disk with FAT16 and NTFS, and of one disk of each table kind, the application's data on
// a loop disk of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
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
namespace loops = oskavel_tests::loop_devices;
namespace disks = oskavel_tests::filesystem_disks;
using oskavel_tests::InvokeSession;
using oskavel_tests::member;
using oskavel_tests::json_text;

// A 64-bit constant, so sizes such as 160 * MiB are computed in 64 bits: 160 * 1048576 = 167772160
// bytes.
constexpr std::uint64_t MiB = 1 << 20;

// The driver on a data disk of its own.
class FilesystemAnalysisEndToEnd : public ::testing::Test {
protected:
    // Builds the chain the driver needs from the bottom up: an ext4 image on a loop device, its
    // mount at data, then the session started on that folder. A missing prerequisite skips the
    // test, while a failing step stops it here, before later members are filled.
    void SetUp() override {
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
        auto disk = loops::ext4_disk(scratch.path() + "/data.img", 160 * MiB, "data");
        ASSERT_TRUE(disk) << disk.error();
        data_disk.emplace(std::move(*disk));
        const std::string data = scratch.mkdirs("data");
        auto mounted = loops::Mounted::mount(data_disk->node(), data);
        ASSERT_TRUE(mounted) << mounted.error();
        data_mount.emplace(std::move(*mounted));
        auto started = InvokeSession::start(data);
        ASSERT_TRUE(started) << started.error();
        session.emplace(std::move(*started));
    }

    // The declaration order matters: members are destroyed in reverse, so the session goes before
    // the mount, the mount before the loop device, and the device before the scratch folder that
    // holds data.img and the mount point.
    oskavel_tests::TempDir scratch;
    std::optional<loops::LoopDevice> data_disk;
    std::optional<loops::Mounted> data_mount;
    std::optional<InvokeSession> session;
};

TEST_F(FilesystemAnalysisEndToEnd, AnImageOfTwoPartitionsThroughTheDriver) {
    const std::string image = scratch.path() + "/mbr.img";
    auto disk = loops::make_fat_ntfs_disk(image, false);
    ASSERT_TRUE(disk) << disk.error();
    // Must come before the analysis request, because the driver refuses an image that can still be
    // written, as the next call shows.
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);

    // The file is 4096 bytes of 'x' without a chmod, so the refusal comes for its write
    // permission. It arrives as the direct answer to the call, with no event to wait for.
    const auto writable = session->call("start_filesystem_analysis",
                                        R"({"request":{"source":{"kind":"diskImage","path":)" +
                                            json_text(scratch.write("rw.img", std::string(4096, 'x'))) + "}}}");
    EXPECT_FALSE(writable.ok);
    EXPECT_EQ(member(writable.value, "message").text, "Make the disk image read-only before filesystem analysis or recovery");

    // A successful start answers at once with the job's identifier as a plain string; the report
    // comes later in the filesystem-complete event, whose jobId must be the same string.
    const auto started = session->call("start_filesystem_analysis",
                                       R"({"request":{"source":{"kind":"diskImage","path":)" + json_text(image) + "}}}");
    ASSERT_TRUE(started.ok) << started.text;
    const auto done = session->wait_event("filesystem-complete", std::chrono::seconds(120));
    ASSERT_TRUE(done);
    EXPECT_EQ(member(*done, "jobId").text, started.value.text);
    EXPECT_EQ(member(*done, "error").kind, json::Kind::Null);
    const auto& report = member(*done, "report");
    EXPECT_EQ(member(report, "detectedPartitionTable").text, "MBR");
    std::size_t listed = 0;
    for (const auto& candidate : member(report, "candidates").items) {
        // Only rows from the table's own listing are counted; candidates found by other means are
        // passed over, so they cannot disturb the count of two.
        if (member(candidate, "foundBy").text != "partition-list") continue;
        ++listed;
        // The start sector tells the two rows apart: the one at ntfs_start must be number 2 and
        // offer undelete, and any other listed row is held to the FAT16 expectations of number 1.
        const bool ntfs = member(candidate, "startSector").unsigned_integer == disk->ntfs_start;
        EXPECT_EQ(member(candidate, "index").unsigned_integer, ntfs ? 2u : 1u);
        EXPECT_EQ(member(candidate, "filesystem").text, ntfs ? "NTFS" : "FAT16");
        EXPECT_EQ(member(candidate, "undeleteSupported").boolean, ntfs);
    }
    EXPECT_EQ(listed, 2u);
    EXPECT_FALSE(session->events("filesystem-progress").empty());

    // The limit of 10 leaves room for more than the one expected row, so a job made by the refused
    // request would show up here.
    const auto jobs = session->call("list_scan_jobs", R"({"limit":10})");
    ASSERT_TRUE(jobs.ok) << jobs.text;
    ASSERT_EQ(jobs.value.items.size(), 1u) << "the refused image made no job";
    EXPECT_EQ(member(jobs.value.items[0], "status").text, "ready");
    EXPECT_EQ(member(jobs.value.items[0], "sourceKind").text, "filesystem");
}

// Every partition of a GPT disk whose entries carry names, of an MBR disk with logical partitions
// and of a card without a table comes with its number, filesystem and label from the table's
// listing; the NTFS partitions, and only they, offer undelete.
TEST_F(FilesystemAnalysisEndToEnd, EveryTableKindListsItsPartitions) {
    // The three builders share one signature, so the pointer type taken from card fits them all,
    // and the name doubles as image file name and as the key for the special cases below.
    const std::vector<std::pair<std::string, decltype(&disks::card)>> kinds = {
        {"gpt", &disks::gpt_disk}, {"mbr-logical", &disks::mbr_logical_disk}, {"card", &disks::card}};
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        const std::string image = scratch.path() + "/" + name + ".img";
        auto disk = make(image);
        ASSERT_TRUE(disk) << disk.error();
        ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
        const auto started = session->call("start_filesystem_analysis",
                                           R"({"request":{"source":{"kind":"diskImage","path":)" + json_text(image) + "}}}");
        ASSERT_TRUE(started.ok) << started.text;
        const auto done = session->wait_event("filesystem-complete", std::chrono::seconds(180));
        ASSERT_TRUE(done);
        EXPECT_EQ(member(*done, "error").kind, json::Kind::Null) << member(member(*done, "error"), "message").text;
        const auto& report = member(*done, "report");
        EXPECT_EQ(member(report, "status").text, "completed");
        EXPECT_EQ(member(report, "detectedPartitionTable").text, disk->table);
        // Holds pointers into the report inside `done`, which stays unchanged until the end of
        // this pass, so they remain valid for the lookups below.
        std::vector<const json::Value*> listed;
        for (const auto& candidate : member(report, "candidates").items) {
            if (member(candidate, "foundBy").text == "partition-list") listed.push_back(&candidate);
            // Applies to candidates however they were found. An extended partition is only a
            // container, and mbr_logical_disk itself expects "Unknown filesystem" for it, so it is
            // exempt, as are rows marked "other".
            if (member(candidate, "status").text != "extended" && member(candidate, "status").text != "other") {
                EXPECT_NE(member(candidate, "filesystem").text, "Unknown filesystem") << member(candidate, "id").text;
            }
        }
        for (const auto& partition : disk->partitions) {
            SCOPED_TRACE(partition.start);
            // Rows are matched by start sector and not by position, so the order of the listing
            // does not matter. The assertion after the search must precede the dereference of the
            // iterator.
            const auto at = std::find_if(listed.begin(), listed.end(), [&](const json::Value* candidate) {
                return member(*candidate, "startSector").unsigned_integer == partition.start;
            });
            ASSERT_NE(at, listed.end()) << "not in the listing";
            const auto& candidate = **at;
            // The card has no table and thus no partition number: its index must be JSON null, not
            // 0. The label is checked in the same way for the extended partition.
            if (partition.index) EXPECT_EQ(member(candidate, "index").unsigned_integer, *partition.index);
            else EXPECT_EQ(member(candidate, "index").kind, json::Kind::Null);
            EXPECT_EQ(member(candidate, "status").text, partition.status);
            EXPECT_EQ(member(candidate, "filesystem").text, partition.filesystem);
            if (partition.label) EXPECT_EQ(member(candidate, "label").text, *partition.label);
            else EXPECT_EQ(member(candidate, "label").kind, json::Kind::Null);
            EXPECT_EQ(member(candidate, "undeleteSupported").boolean, partition.undelete);
        }
        // Only the extended partition's inner link adds a row of its own to the listing.
        EXPECT_EQ(listed.size(), disk->partitions.size() + (name == "mbr-logical" ? 1 : 0));
        // Counts all candidates, whatever foundBy says, so the card's filesystem may not turn up a
        // second time by another route.
        if (name == "card") {
            EXPECT_EQ(member(report, "candidates").items.size(), 1u) << "one card, one candidate";
        }
    }
}

}  // namespace
