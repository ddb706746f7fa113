// From choosing a folder to recovered files, through the headless command driver on real loop
// devices: the source is the first ext4 partition of one disk (its second partition is a
// destination on the same drive), recoveries go to an ext4 filesystem on another disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "domain/destinations.hpp"
#include "domain/volumes/inventory.hpp"
#include "domain/volumes/tools.hpp"
#include "platform/inventory_host.hpp"
#include "support/format_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
using oskavel_tests::InvokeSession;
using oskavel_tests::member;
using oskavel_tests::json_text;
using oskavel_tests::read_file;
using oskavel_tests::sha256;

// The shift is done in int and gives 1048576; the 64-bit type matters for the products made from
// it, such as `160 * MiB`, which are then computed in 64 bits.
constexpr std::uint64_t MiB = 1 << 20;

// Every regular file below `root` with the SHA-256 of its bytes.
std::map<std::string, std::string> tree_digests(const std::string& root) {
    std::map<std::string, std::string> out;
    // Directories leave no entry, so two trees compare equal when their files have the same
    // relative paths and contents, whatever empty folders lie beside them. A path that can't be
    // walked throws and fails the test.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // Keys are relative to `root`, which lets the same filesystem be compared before and after
        // a run and lets files directly in a folder appear under their bare names.
        out[fs::relative(entry.path(), root).string()] = sha256(read_file(entry.path().string()));
    }
    return out;
}

// Fixture that builds two loop disks and mounts their three filesystems for each test. A test body
// finds `source`, `sibling`, `destination` and `data` ready, and the destructors of the members
// take everything down again.
class RealDisks : public testing::Test {
protected:
    void SetUp() override {
        // Loop devices may not be available where the tests run; the skip returns from SetUp and
        // the test body is then not run.
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        auto source_disk = loops::partitioned_ext4_disk(scratch.path() + "/source.img", 96 * MiB, {48, 40}, "part");
        ASSERT_TRUE(source_disk) << source_disk.error();
        // The device moves into the fixture so that it outlives this function. The source disk has
        // to go in first: tests reach it as `disks.front()` and the other disk as `disks.back()`.
        disks.push_back(std::move(source_disk->device));
        const std::vector<std::string> partitions = source_disk->partitions;
        auto other_disk = loops::ext4_disk(scratch.path() + "/other.img", destination_size, "other");
        ASSERT_TRUE(other_disk) << other_disk.error();
        disks.push_back(std::move(*other_disk));

        source = scratch.mkdirs("source");
        sibling = scratch.mkdirs("sibling");
        destination_root = scratch.mkdirs("other");
        mount(partitions[0], source);
        mount(partitions[1], sibling);
        mount(disks.back().node(), destination_root);
        // A folder below the mount point rather than the mount point itself, so that a test can
        // rename it and can put a second folder next to it on the same filesystem.
        destination = destination_root + "/Recovered";
        fs::create_directory(destination);
        // The application's own state lives in the scratch folder, outside both loop disks, so
        // that it neither alters the source nor uses up space on the destination.
        data = scratch.mkdirs("app-data");
    }

    // Mounts `node` on `directory` and keeps the mount under the directory's name; erasing that
    // entry unmounts it. As `emplace` doesn't replace an existing key, a directory has to be
    // erased before it is mounted again. The function returns void because ASSERT_TRUE needs that.
    void mount(const std::string& node, const std::string& directory) {
        auto mounted = loops::Mounted::mount(node, directory);
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.emplace(directory, std::move(*mounted));
    }

    // 500 pictures of each of two kinds and 500 text files, in nested folders.
    void write_tree() {
        namespace fx = oskavel_test::fixtures;
        const std::string png = fx::as_string(fx::png_grey());
        const std::string jpeg = fx::as_string(fx::jpeg({}));
        for (int i = 0; i < 500; ++i) {
            // 7 and 3 share no factor, so the files spread over 21 folders; i = 10 goes to set3/1.
            // The number in the file name is unique for its kind, so a bare name identifies a file
            // even without its folder.
            const std::string folder = source + "/set" + std::to_string(i % 7) + "/" + std::to_string(i % 3);
            fs::create_directories(folder);
            // The temporary stream is closed at the end of the statement, so the bytes are written
            // out before a digest or a scan reads them. The PNGs are identical to each other,
            // which means equal contents must still give separate results.
            std::ofstream(folder + "/p" + std::to_string(i) + ".png", std::ios::binary) << png;
            // The number appended after the picture's own bytes gives each JPEG a digest of its
            // own, so a mix-up between two of them would show.
            std::ofstream(folder + "/j" + std::to_string(i) + ".jpg", std::ios::binary) << jpeg << i;
            std::ofstream(folder + "/t" + std::to_string(i) + ".txt") << "note number " << i << "\n";
        }
    }

    // The folder reference the page sends after resolving `folder` in this run.
    static std::string folder_source(InvokeSession& session, const std::string& folder) {
        const auto resolved = session.call("resolve_source_volume", R"({"request":{"sourcePath":)" + json_text(folder) + "}}");
        EXPECT_TRUE(resolved.ok) << resolved.text;
        // The identifier and the token come from this session's answer and are bound to it; the
        // first test shows that a later session refuses them.
        const json::Value& volume = member(resolved.value, "volume");
        return R"({"kind":"folder","path":)" + json_text(folder) + R"(,"expectedVolumeId":)" +
               json_text(member(volume, "id").text) + R"(,"expectedSelectionToken":)" +
               json_text(member(volume, "selectionToken").text) + "}";
    }

    // Starts a quick scan and waits for its end; the job identifier.
    static std::string quick_scan(InvokeSession& session, const std::string& source_ref) {
        // `source_ref` is already a JSON object and goes in as it stands; quoting it with
        // `json_text` would turn it into a string.
        const auto started =
            session.call("start_scan", R"({"request":{"source":)" + source_ref + R"(,"scanKind":"quick"}})");
        EXPECT_TRUE(started.ok) << started.text;
        const auto complete = session.wait_event("scan-complete", std::chrono::seconds(120));
        EXPECT_TRUE(complete.has_value());
        // EXPECT doesn't stop the function, so an event that didn't arrive within 120 seconds must
        // not be dereferenced here.
        if (complete) {
            EXPECT_EQ(member(*complete, "jobId").text, started.value.text);
            EXPECT_EQ(member(*complete, "error").kind, json::Kind::Null);
        }
        // The answer to `start_scan` is a bare JSON string, the job identifier, which the
        // completion event above has to repeat.
        return started.value.text;
    }

    // Every result of the job with existing files included: identifier to the result record.
    static std::map<std::string, json::Value> all_results(InvokeSession& session, const std::string& job) {
        std::map<std::string, json::Value> out;
        std::uint64_t cursor = 0;
        // Follows `nextCursor` until `hasMore` is false. With at most 1000 results asked for at a
        // time, the 1500 of `write_tree` need more than one page, so paging is tested too.
        for (bool more = true; more;) {
            const auto page = session.call("list_scan_results", R"({"request":{"jobId":)" + json_text(job) +
                                                                    R"(,"filter":{"includeExistingFiles":true},"cursor":)" +
                                                                    std::to_string(cursor) + R"(,"limit":1000}})");
            EXPECT_TRUE(page.ok) << page.text;
            // A failed page has no cursor to go on from; stopping here returns what was gathered
            // so far.
            if (!page.ok) break;
            for (const json::Value& result : member(page.value, "results").items) {
                // An identifier repeated on a later page would overwrite its entry, so a map of
                // the expected size also proves that the identifiers are distinct. The map's order
                // makes positions in a list built from it stable within a test.
                out[member(member(result, "item"), "id").text] = result;
            }
            more = member(page.value, "hasMore").boolean;
            cursor = member(page.value, "nextCursor").unsigned_integer;
        }
        return out;
    }

    // SetUp reads this when it creates the other disk, so a derived fixture has to change it in
    // its constructor.
    std::uint64_t destination_size = 160 * MiB;  // room for the copies above the reserve
    // The order of these three members matters. They are destroyed in reverse: first the mounts,
    // then the loop devices, and last the scratch folder that holds the disk images and the mount
    // points.
    oskavel_tests::TempDir scratch;
    std::vector<loops::LoopDevice> disks;
    std::map<std::string, loops::Mounted> mounts;
    std::string source, sibling, destination_root, destination, data;
};

// Scans and previews while the source is mounted, unmounts it under the running session to see
// both requests refused, then mounts it again and tries the old reference in a new session.
TEST_F(RealDisks, QuickScanPreviewAndTheSourceChecks) {
    write_tree();
    const auto before = tree_digests(source);
    std::string stale_reference;
    std::string job;
    {
        // The block ends this session before the next one starts on the same `data` folder; the
        // reference is declared outside because it has to outlive it.
        InvokeSession session = InvokeSession::start(data).value();
        stale_reference = folder_source(session, source);
        job = quick_scan(session, stale_reference);

        const auto summary = session.call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
        ASSERT_TRUE(summary.ok) << summary.text;
        EXPECT_EQ(member(summary.value, "status").text, "ready");
        EXPECT_EQ(member(summary.value, "itemCount").unsigned_integer, 1500u);
        EXPECT_EQ(member(summary.value, "sourceKind").text, "folder");

        const auto results = all_results(session, job);
        ASSERT_EQ(results.size(), 1500u);
        // Maps each extension to the format expected for it. An extension that isn't listed makes
        // `at` throw, which fails the test.
        const std::map<std::string, std::string> formats{{"png", "png"}, {"jpg", "jpeg"}, {"txt", "plain-text-document"}};
        std::string a_picture;
        for (const auto& [id, result] : results) {
            const json::Value& item = member(result, "item");
            const std::string& extension = member(item, "extension").text;
            EXPECT_EQ(member(item, "formatId").text, formats.at(extension)) << member(item, "sourcePath").text;
            // Nothing was deleted from the source, so a result with another origin would be a file
            // reported wrongly or twice.
            EXPECT_EQ(member(item, "origin").text, "existingFile");
            if (extension == "png") a_picture = id;
        }
        const auto preview = session.call("preview_recovery_file",
                                          R"({"jobId":)" + json_text(job) + R"(,"itemId":)" + json_text(a_picture) + "}");
        ASSERT_TRUE(preview.ok) << preview.text;
        EXPECT_EQ(member(preview.value, "kind").text, "image");

        // The whole volume by its reference, while it is mounted, then after it was taken away.
        const auto volumes = session.call("list_source_volumes", "{}");
        ASSERT_TRUE(volumes.ok) << volumes.text;
        std::string volume_reference;
        // The source is recognised by its mount point. If it isn't listed the reference stays
        // empty, and the assertion below prints the whole list.
        for (const json::Value& volume : volumes.value.items) {
            if (member(volume, "mountPoint").text == source) {
                volume_reference = R"({"kind":"logicalVolume","volumeId":)" + json_text(member(volume, "id").text) +
                                   R"(,"selectionToken":)" + json_text(member(volume, "selectionToken").text) + "}";
            }
        }
        ASSERT_FALSE(volume_reference.empty()) << volumes.text;
        // This has to come before the unmount: afterwards the same path shows the empty directory
        // beneath the mount.
        EXPECT_EQ(tree_digests(source), before) << "nothing was written to the source";
        // Destroying the entry unmounts the filesystem, while the loop device stays attached in
        // `disks` and can be mounted again below.
        mounts.erase(source);

        const auto unmounted =
            session.call("start_scan", R"({"request":{"source":)" + volume_reference + R"(,"scanKind":"quick"}})");
        EXPECT_FALSE(unmounted.ok);
        // `text` is the whole error envelope, so code, wording and the retry flag are compared at
        // once; `value`, used further down, is the object inside it.
        EXPECT_EQ(unmounted.text,
                  R"({"error":{"code":"sourceUnavailable","message":"That recovery volume is no longer mounted. )"
                  R"(Refresh the drive list and try again","retryable":true}})");
        const auto gone = session.call("preview_recovery_file",
                                       R"({"jobId":)" + json_text(job) + R"(,"itemId":)" + json_text(a_picture) + "}");
        // The folder is now only an empty directory on whatever holds the mount point.
        EXPECT_FALSE(gone.ok);
        const std::string& message = member(gone.value, "message").text;
        EXPECT_TRUE(message.starts_with("The scanned source is unavailable: ") ||
                    message == "The source changed identity or contains replacement media since this scan. Reconnect "
                               "the original source or start a new scan")
            << gone.text;
    }
    // A token handed out by an earlier run of the application means nothing now.
    mount(disks.front().partition(1).value(), source);
    // Same data folder, same volume, same mount point: what differs from the first session is the
    // run, so the refusal comes from the token.
    InvokeSession later = InvokeSession::start(data).value();
    const auto stale = later.call("start_scan", R"({"request":{"source":)" + stale_reference + R"(,"scanKind":"quick"}})");
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(member(stale.value, "code").text, "sourceChanged") << stale.text;
}

TEST_F(RealDisks, ChosenAndAllMatchingFilesAreRecoveredToAnotherDisk) {
    write_tree();
    const auto before = tree_digests(source);
    InvokeSession session = InvokeSession::start(data).value();
    const std::string job = quick_scan(session, folder_source(session, source));
    const auto results = all_results(session, job);
    ASSERT_EQ(results.size(), 1500u);
    std::vector<std::string> ids;
    // The positions picked below don't overlap: 3, 700 and 1400 are recovered first, 10 and 1200
    // are excluded later. The counts depend on that.
    for (const auto& [id, result] : results) ids.push_back(id);

    // `selection` is inserted as ready JSON, while `to` is a plain path and gets quoted here.
    auto recover = [&](const std::string& selection, const std::string& to) {
        return session.call("recover_selected", R"({"request":{"jobId":)" + json_text(job) + R"(,"selection":)" + selection +
                                                    R"(,"destinationPath":)" + json_text(to) + "}}",
                            std::chrono::seconds(120));
    };
    // Another partition of the source's own disk is refused.
    const auto same_drive = recover(R"({"kind":"explicit","ids":[)" + json_text(ids[0]) + "]}", sibling);
    // The sibling is a filesystem of its own, so comparing volumes would not be enough to refuse
    // it; the disk beneath has to be compared.
    EXPECT_EQ(same_drive.text,
              R"({"error":{"code":"unsafeDestination","message":"Choose a recovery destination on a different )"
              R"(physical drive from the source","retryable":true}})");

    const auto chosen = recover(R"({"kind":"explicit","ids":[)" + json_text(ids[3]) + "," + json_text(ids[700]) + "," +
                                    json_text(ids[1400]) + "]}",
                                destination);
    ASSERT_TRUE(chosen.ok) << chosen.text;
    EXPECT_EQ(member(chosen.value, "recoveredCount").unsigned_integer, 3u);
    EXPECT_EQ(member(chosen.value, "destinationPath").text, destination);
    const auto progress = session.events("recovery-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(member(progress.back(), "completed").unsigned_integer, 3u);

    // A second folder keeps the two runs apart for counting: 1500 results less 2 excluded and 3
    // already recovered leaves 1495.
    const std::string everything = destination_root + "/Everything";
    fs::create_directory(everything);
    const auto all = recover(R"({"kind":"allMatching","filter":{"includeExistingFiles":true},"excludedIds":[)" +
                                 json_text(ids[10]) + "," + json_text(ids[1200]) + "]}",
                             everything);
    ASSERT_TRUE(all.ok) << all.text;
    // The three recovered before count as done and are not copied again.
    EXPECT_EQ(member(all.value, "recoveredCount").unsigned_integer, 1495u);
    EXPECT_EQ(member(all.value, "failedCount").unsigned_integer, 0u);

    // Byte for byte what the source holds, named after it; the excluded ones are not there.
    std::map<std::string, std::string> by_name;
    // Drops the folders, so set3/1/p10.png becomes p10.png. No two files share a name, so no
    // digest is overwritten.
    for (const auto& [relative, digest] : before) by_name[fs::path(relative).filename().string()] = digest;
    auto copied = tree_digests(everything);
    EXPECT_EQ(copied.size(), 1495u);
    // `merge` leaves out names that are already present, so 1495 + 3 = 1498 holds only if no file
    // was copied in both runs.
    copied.merge(tree_digests(destination));
    EXPECT_EQ(copied.size(), 1498u);
    // `at` throws for a name the source doesn't have, so a renamed copy or one placed in a
    // subfolder fails as well as one with other bytes.
    for (const auto& [name, digest] : copied) EXPECT_EQ(digest, by_name.at(name)) << name;
    for (std::size_t excluded : {10u, 1200u}) {
        const auto name = fs::path(member(member(results.at(ids[excluded]), "item"), "sourcePath").text).filename();
        EXPECT_FALSE(copied.contains(name.string())) << name;
    }
    EXPECT_EQ(tree_digests(source), before) << "nothing was written to the source";

    const auto summary = session.call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
    // The scan left the job "ready"; the recoveries move it to "completed", with the folder of the
    // latest run as its output path.
    EXPECT_EQ(member(summary.value, "status").text, "completed");
    EXPECT_EQ(member(summary.value, "finalOutputPath").text, everything);
}

// Calls the destination checks directly, without a session, and starts with a destination that is
// accepted so that the refusals after it mean something.
TEST_F(RealDisks, DestinationChecksOnRealFilesystems) {
    namespace destinations = oskavel_desktop::destinations;
    const auto host = oskavel_desktop::inventory_host::host();
    auto identity = destinations::capture_recovery_destination_identity(host, destination);
    ASSERT_TRUE(identity) << identity.error();
    auto source_identity = destinations::capture_recovery_destination_identity(host, source);
    ASSERT_TRUE(source_identity) << source_identity.error();
    // The source is captured by the same function as a destination, and its medium is what the
    // validation compares against.
    const destinations::SourceMedium medium{source_identity->media_identity, source_identity->media_capacity_bytes};
    EXPECT_TRUE(destinations::validate_recovery_destination_identity(host, *identity, medium));

    auto same_drive = destinations::capture_recovery_destination_identity(host, sibling);
    ASSERT_TRUE(same_drive) << same_drive.error();
    // Different volumes on one drive: this shows that the refusal below is due to the shared drive
    // and not to a shared volume.
    EXPECT_NE(same_drive->volume_uuid, source_identity->volume_uuid);
    EXPECT_EQ(destinations::validate_recovery_destination_identity(host, *same_drive, medium).error(),
              "Choose a recovery destination on a different physical drive from the source");

    // Renaming keeps the old directory in existence, so the new one at the same path can't be
    // given its inode number. A check that went by the path alone would accept it.
    fs::rename(destination, destination + ".old");
    fs::create_directory(destination);
    EXPECT_EQ(destinations::validate_recovery_destination_directory(*identity).error(),
              "The recovery destination directory could not be verified as the originally selected directory");
    EXPECT_EQ(destinations::validate_recovery_destination_identity(host, *identity, medium).error(),
              "The recovery destination could not be verified as the originally selected directory and volume");
}

// The same disks with a destination small enough to run into the safety reserve; the constructor
// runs before SetUp uses the size.
class SmallDestination : public RealDisks {
protected:
    SmallDestination() { destination_size = 96 * MiB; }
};

// The reserve is 67108864 bytes, 64 MiB, so at most 96 - 64 = 32 MiB can be filled, even before
// the filesystem's own needs. The nine files take 36 MiB, so the run has to stop partway.
TEST_F(SmallDestination, AFullDestinationStopsWithTheReserveIntact) {
    // Nine files of 4 MiB: more than the 96 MiB destination holds above its reserve.
    std::mt19937_64 random(7);
    // The fixed seed makes the files the same on every run, and random bytes give each file a
    // digest of its own.
    for (int i = 0; i < 9; ++i) {
        std::string bytes(4 * MiB, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        const std::string path = source + "/block" + std::to_string(i) + ".txt";
        std::ofstream(path, std::ios::binary) << bytes;
        // An unchecked stream doesn't report a short write, so the size is verified before the
        // counts below rely on it.
        ASSERT_EQ(fs::file_size(path), 4 * MiB);
    }
    InvokeSession session = InvokeSession::start(data).value();
    const std::string job = quick_scan(session, folder_source(session, source));
    const auto run = session.call("recover_selected",
                                  R"({"request":{"jobId":)" + json_text(job) +
                                      R"(,"selection":{"kind":"allMatching","filter":{"includeExistingFiles":true}},)"
                                      R"("destinationPath":)" +
                                      json_text(destination) + "}}",
                                  std::chrono::seconds(120));
    ASSERT_FALSE(run.ok) << run.text;
    EXPECT_TRUE(member(run.value, "message").text.starts_with("The recovery destination is low on space (")) << run.text;
    // The free space in the middle of the message varies, so its start and end are compared. The
    // 4194304 bytes are one 4 MiB file, so the check is made for the next file and not for the
    // whole selection.
    EXPECT_TRUE(member(run.value, "message").text.ends_with(
        " bytes available; 4194304 bytes plus a 67108864 byte safety reserve required)"))
        << run.text;

    std::size_t recovered = 0, pending = 0;
    for (const auto& [id, result] : all_results(session, job)) {
        const std::string& state = member(member(result, "recovery"), "state").text;
        // The comparison adds 1 or 0. An item in another state is counted in neither sum, and the
        // total of nine below then fails.
        recovered += state == "recovered";
        pending += state == "pending";
    }
    const auto on_disk = tree_digests(destination);
    // At least one file got through, so the run stopped on the way and was not refused at the
    // start.
    EXPECT_GT(recovered, 0u);
    EXPECT_EQ(on_disk.size(), recovered) << "the written outcomes are kept";
    EXPECT_EQ(recovered + pending, 9u) << "the rest waits in the queue";
    // If the free space can't be read, `value_or(0)` makes this check fail instead of passing.
    EXPECT_GE(oskavel_desktop::volumes::available_space_bytes(destination).value_or(0), 67'108'864u) << "the reserve was not written into";

    const auto summary = session.call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
    // The job as a whole counts as failed even though the files recovered before the stop are
    // kept.
    EXPECT_EQ(member(summary.value, "status").text, "failed");
}

}  // namespace
