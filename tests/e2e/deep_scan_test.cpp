// Deep scans of disk images end to end, through the headless command driver as root: images of a
// FAT filesystem, an NTFS filesystem and a partitioned disk are made here, carved by the pinned
// PhotoRec into an ext4 disk, and the carved pictures, documents and archives are recovered to
// another ext4 disk and compared with what was written, deleted files included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "generated/oskavel_build_config.hpp"
#include "support/format_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
namespace fx = oskavel_test::fixtures;
using oskavel_tests::InvokeSession;
using oskavel_tests::member;
using Clock = std::chrono::steady_clock;
using oskavel_tests::dump;
using oskavel_tests::json_text;
using oskavel_tests::read_file;
using oskavel_tests::run;
using oskavel_tests::sha256;
using oskavel_tests::tool;

// Sizes below are products such as 192 * MiB; at 64 bits, such products cannot overflow the way
// int ones could.
constexpr std::uint64_t MiB = 1 << 20;
// Partition starts and the places of the loose pictures are given in sectors of this size and
// multiplied by it to get byte offsets: sector 2048 lies at byte 1,048,576.
constexpr std::uint64_t kSector = 512;

// Replaces any earlier content. The stream is a temporary that dies at the end of the statement,
// which flushes and closes the file, so a tool run right after it sees every byte.
void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A one-page PDF whose text stream makes it a few kilobytes: too large to live inside an NTFS
// file record, so that it lies in clusters of its own.
std::string pdf(int number) {
    // The text starts at (72, 720) with a leading of 14, and the ' operator that ends each string
    // below moves down one line before it shows the text.
    std::string body = "BT /F1 11 Tf 72 720 Td 14 TL";
    // Sixty strings of about 50 bytes make a stream of roughly 3,000 bytes. The last baseline
    // falls at 720 - 60 * 14 = -120, below the page: only the size and the distinct text matter,
    // not the look.
    for (int line = 0; line < 60; ++line) {
        body += " (Document " + std::to_string(number) + ", line " + std::to_string(line) + " of a carved test page) '";
    }
    body += " ET";
    // The element at index i becomes object i + 1, and the references such as "4 0 R" are written
    // out by hand, so inserting or reordering an object means renumbering them. /Length counts the
    // body alone, without the newline before endstream.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object's header is appended, because the cross-reference
        // table must point at its "N 0 obj". The first one is 9, the length of the header line
        // with its newline.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The table counts one entry more than there are objects, here 6 for 5, as entry 0 is the head
    // of the free list.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char entry[32];
        // Each entry must be exactly 20 bytes, since readers find entry n by multiplication: ten
        // digits, a space, five digits, a space, the letter, a space and the newline. The first
        // object gives "0000000009 00000 n ".
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    // startxref holds the byte offset of the word "xref", taken before the table was appended.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// One file written to an image; `deleted` ones are removed again after they were written.
struct Original {
    std::string name;
    // Kept in memory as the expected content; a recovered copy is matched by its digest, never by
    // its name.
    std::string bytes;
    // Only a mark: the code that fills an image does the deleting. A deleted file is expected back
    // just like the others.
    bool deleted = false;
};

// Fixture with two ext4 disks, one for what the scan carves and one for what is recovered from it,
// each mounted in the scratch folder. Tests build images under `images`, start a driver on `data`,
// then call carve() and expect_every_original_recovered(). Files are staged outside both disks, so
// building an image uses none of their space.
class DeepScanImages : public testing::Test {
protected:
    void SetUp() override {
        // Every skip comes before the first disk is made. Skipping returns from SetUp, and gtest
        // then leaves out the test body.
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
        for (const char* needed : {"mkfs.vfat", "mcopy", "mdel", "mmd", "convert"}) {
            if (tool(needed).empty()) GTEST_SKIP() << needed << " is not installed";
        }
        // The size is read here and not fixed earlier, so a derived fixture can change it in its
        // constructor, which runs before SetUp.
        auto output_disk = loops::ext4_disk(scratch.path() + "/output.img", output_size, "carved");
        ASSERT_TRUE(output_disk) << output_disk.error();
        disks.push_back(std::move(*output_disk));
        auto recovery_disk = loops::ext4_disk(scratch.path() + "/recovery.img", 96 * MiB, "recovered");
        ASSERT_TRUE(recovery_disk) << recovery_disk.error();
        disks.push_back(std::move(*recovery_disk));
        output = scratch.mkdirs("output");
        recovered = scratch.mkdirs("recovered");
        // disks[0] is the output and disks[1] the recovery disk; tests that add disks append them
        // after these. An assertion failing inside mount() returns only from mount(), but gtest
        // still does not run the test body after a fatal failure in SetUp.
        mount(disks[0].node(), output);
        mount(disks[1].node(), recovered);
        images = scratch.mkdirs("images");
        staging = scratch.mkdirs("staging");
        data = scratch.mkdirs("app-data");
    }

    // Keyed by directory so that a test can end one mount by erasing its entry and mount something
    // else in the same place.
    void mount(const std::string& node, const std::string& directory) {
        auto mounted = loops::Mounted::mount(node, directory);
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.emplace(directory, std::move(*mounted));
    }

    // Pictures from ImageMagick, documents and archives, each different; every third deleted.
    std::vector<Original> originals(const std::string& tag, int count) {
        std::vector<Original> out;
        // Gives each tag its own range of picture seeds and document numbers, so files made for
        // different tags differ. The remainder keeps the value below 100,000, well within int even
        // after i is added.
        const auto tag_number = static_cast<int>(std::hash<std::string>{}(tag) % 100'000);
        for (int i = 0; i < count; ++i) {
            const std::string stem = tag + std::to_string(i);
            // The dimensions grow with i, from 90x70 for i = 0 to 182x138 for i = 4, so the
            // pictures of one tag differ in size as well as in seed.
            const std::string size = std::to_string(90 + 23 * i) + "x" + std::to_string(70 + 17 * i);
            for (const char* extension : {"png", "jpg"}) {
                const std::string path = staging + "/" + stem + "." + extension;
                // The function returns a value, so a failing tool can only be noted with EXPECT;
                // the picture is still read and added.
                auto made = loops::run_tool(tool("convert"), {"-size", size, "-seed", std::to_string(tag_number + i),
                                                              "plasma:fractal", path});
                EXPECT_TRUE(made) << made.error();
                out.push_back({stem + "." + extension, read_file(path)});
            }
            out.push_back({stem + ".pdf", pdf(tag_number + i)});
            std::string filler;
            for (int line = 0; line < 120; ++line) filler += stem + " archived line " + std::to_string(line) + "\n";
            // Both members contain the stem, so no two archives of a test are equal. Equal
            // originals would break the later check for exactly one copy of each.
            out.push_back({stem + ".zip", fx::as_string(fx::python_zip({{stem + ".txt", filler}, {"README", stem}}))});
        }
        // Each i adds four files (png, jpg, pdf, zip), and a step of 3 moves through the kinds:
        // indices 0, 3, 6 and 9 are a png, a zip, a pdf and a jpg. With a count of 1 just the png
        // and the zip are marked, with a count of 5 it is 7 of 20 files.
        for (std::size_t i = 0; i < out.size(); i += 3) out[i].deleted = true;
        return out;
    }

    // A FAT image made with mkfs.vfat -C, filled with mcopy, its deleted files removed with mdel.
    std::string fat_image(const std::string& name, std::uint64_t kib, const std::vector<Original>& files,
                          const std::vector<std::string>& format_options = {}) {
        const std::string path = images + "/" + name;
        std::vector<std::string> args = format_options;
        // -C creates the image file itself and takes its size in KiB, so 32 * 1024 gives 32 MiB.
        // The extra options come before it, as in {"-F", "32"} for FAT32.
        args.insert(args.end(), {"-C", path, std::to_string(kib)});
        run("mkfs.vfat", args);
        run("mmd", {"-i", path, "::/DCIM"});
        for (const Original& file : files) {
            const std::string staged = staging + "/" + file.name;
            write_bytes(staged, file.bytes);
            run("mcopy", {"-i", path, staged, "::/DCIM/" + file.name});
        }
        // Deleting waits until every file has been copied. Done in the first loop, it would free
        // clusters that a later mcopy could take, and the deleted file's bytes would be
        // overwritten before the scan.
        for (const Original& file : files) {
            if (file.deleted) run("mdel", {"-i", path, "::/DCIM/" + file.name});
        }
        ::chmod(path.c_str(), 0444);
        return path;
    }

    // Starts a deep scan of `image` with its output on the output disk; the job, once complete.
    static std::string carve(InvokeSession& session, const std::string& image, const std::string& out) {
        const auto started = session.call("start_scan", R"({"request":{"source":{"kind":"diskImage","path":)" +
                                                            json_text(image) + R"(},"scanKind":"deep","outputPath":)" +
                                                            json_text(out) + "}}");
        // ASSERT macros need a function that returns void, so these checks are non-fatal, and the
        // event is read only if it arrived. A caller gets the answer's text as the job even after
        // a failed check.
        EXPECT_TRUE(started.ok) << started.text;
        const auto complete = session.wait_event("scan-complete", std::chrono::seconds(120));
        EXPECT_TRUE(complete.has_value());
        if (complete) {
            // Ties the completion to the scan started here, as one session may run several scans
            // in turn.
            EXPECT_EQ(member(*complete, "jobId").text, started.value.text);
            EXPECT_EQ(member(*complete, "error").kind, json::Kind::Null) << dump(*complete);
        }
        return started.value.text;
    }

    // Recovers every complete picture, document and archive the scan found into a new folder of
    // the recovery disk, and checks that each original has exactly one byte-identical copy.
    void expect_every_original_recovered(InvokeSession& session, const std::string& job,
                                         const std::vector<Original>& written, const std::string& folder) {
        // A single page of up to 1000 results is asked for and no further one is fetched, so the
        // images must stay small enough for all their files to be on it.
        const auto page = session.call("list_scan_results", R"({"request":{"jobId":)" + json_text(job) + R"(,"limit":1000}})");
        ASSERT_TRUE(page.ok) << page.text;
        std::string ids;
        for (const json::Value& result : member(page.value, "results").items) {
            const json::Value& item = member(result, "item");
            const std::string& name = member(item, "displayName").text;
            const std::string& extension = member(item, "extension").text;
            if (name.front() != 'f') continue;  // damaged candidates and other markers
            // Only the four kinds that originals() makes are selected; whatever else was carved
            // would add nothing to the comparison.
            if (extension != "png" && extension != "jpg" && extension != "pdf" && extension != "zip") continue;
            if (!ids.empty()) ids += ",";
            ids += json_text(member(item, "id").text);
        }
        // Each call needs a folder name of its own, because everything found in the folder is
        // counted below.
        const std::string destination = recovered + "/" + folder;
        fs::create_directory(destination);
        const auto copied = session.call("recover_selected", R"({"request":{"jobId":)" + json_text(job) +
                                                                 R"(,"selection":{"kind":"explicit","ids":[)" + ids +
                                                                 R"(]},"destinationPath":)" + json_text(destination) + "}}",
                                         std::chrono::seconds(120));
        ASSERT_TRUE(copied.ok) << copied.text;
        // Digests are compared because carved files do not keep their original names. A multiset
        // keeps duplicates: a count of 0 means a lost or altered file, 2 means the same file
        // recovered twice, and both fail. Extra files that match no original are ignored.
        std::multiset<std::string> copies;
        for (const auto& entry : fs::directory_iterator(destination)) copies.insert(sha256(read_file(entry.path())));
        for (const Original& file : written) {
            EXPECT_EQ(copies.count(sha256(file.bytes)), 1u) << file.name << (file.deleted ? " (deleted)" : "");
        }
    }

    // Room for what is carved. Derived fixtures assign it in their constructors to get a disk that
    // fills up or one that does not.
    std::uint64_t output_size = 192 * MiB;
    oskavel_tests::TempDir scratch;
    std::vector<loops::LoopDevice> disks;
    // Declared after `disks` and `scratch` on purpose: members are destroyed in reverse order, so
    // filesystems are unmounted before their loop devices go, and the folder with the backing
    // images goes last.
    std::map<std::string, loops::Mounted> mounts;
    std::string output, recovered, images, staging, data;
};

TEST_F(DeepScanImages, FatNtfsAndAPartitionedDiskAreCarvedWhole) {
    const auto fat_files = originals("fat", 5);
    const std::string fat = fat_image("card.img", 32 * 1024, fat_files);

    // NTFS, written through ntfs-3g on a loop device of the image.
    std::vector<Original> ntfs_files;
    // Stays empty when the NTFS tools are missing; the digest loop and the scan below then leave
    // this image out, while the FAT and partitioned images are still tested.
    std::string ntfs;
    if (!loops::ntfs_unavailable() && !tool("mkfs.ntfs").empty() && !tool("ntfs-3g").empty()) {
        ntfs_files = originals("ntfs", 4);
        ntfs = images + "/windows.img";
        ASSERT_TRUE(loops::make_image(ntfs, 64 * MiB));
        run("mkfs.ntfs", {"-F", "-Q", "-q", ntfs});
        {
            // The inner scope ends the loop device before the image is made read-only, hashed and
            // scanned.
            auto device = loops::LoopDevice::attach(ntfs);
            ASSERT_TRUE(device) << device.error();
            const std::string mounted = scratch.mkdirs("ntfs-mount");
            run("ntfs-3g", {device->node(), mounted});
            for (const Original& file : ntfs_files) write_bytes(mounted + "/" + file.name, file.bytes);
            ::sync();
            // The sync above comes first so that the data really is on the device. A file removed
            // while its data was still in the cache might never be written, and there would be
            // nothing to carve.
            for (const Original& file : ntfs_files) {
                if (file.deleted) fs::remove(mounted + "/" + file.name);
            }
            // The filesystem has to be unmounted while its device still exists; the device goes at
            // the end of this scope.
            run("umount", {mounted});
        }
        ::chmod(ntfs.c_str(), 0444);
    }

    // Two FAT partitions, a PNG in the gap before the first and a JPEG after the second.
    const auto first = originals("one", 2);
    const auto second = originals("two", 2);
    const auto loose = originals("gap", 1);
    const std::string disk = images + "/disk.img";
    ASSERT_TRUE(loops::make_image(disk, 64 * MiB));
    // Each partition is 40960 sectors, or 20 MiB, the exact size of the FAT images copied in
    // below. They cover sectors 2048 to 43007 and 45056 to 86015 of the disk's 131072.
    ASSERT_TRUE(loops::write_mbr(disk, {{2048, 40960, "6"}, {45056, 40960, "6"}}));
    ASSERT_TRUE(loops::copy_into(disk, fat_image("first.img", 20 * 1024, first), 2048 * kSector));
    ASSERT_TRUE(loops::copy_into(disk, fat_image("second.img", 20 * 1024, second), 45056 * kSector));
    {
        // Opened for reading and writing so that the existing image is kept; opened for output
        // alone, it would be truncated.
        std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
        // originals() puts the png first and the jpg second. The png goes to sector 64, with 1984
        // sectors (992 KiB) of room before the first partition; the jpg goes to sector 100000,
        // past the end of the second at 86016.
        out.seekp(64 * kSector).write(loose[0].bytes.data(), static_cast<std::streamsize>(loose[0].bytes.size()));
        out.seekp(100000 * kSector).write(loose[1].bytes.data(), static_cast<std::streamsize>(loose[1].bytes.size()));
    }
    ::chmod(disk.c_str(), 0444);
    std::vector<Original> on_disk = first;
    on_disk.insert(on_disk.end(), second.begin(), second.end());
    // Added without their `deleted` mark: these two were never files of a filesystem, so the mark
    // would only mislead in a failure message.
    on_disk.push_back({loose[0].name, loose[0].bytes});
    on_disk.push_back({loose[1].name, loose[1].bytes});

    // Taken before the driver starts and compared after all scans, to show that scanning leaves
    // the images unchanged.
    std::map<std::string, std::string> digests;
    for (const std::string& image : {fat, ntfs, disk}) {
        if (!image.empty()) digests[image] = sha256(read_file(image));
    }

    InvokeSession session = InvokeSession::start(data).value();
    // The job is kept because the end of the test goes on with it, after two more scans have run
    // in the same session.
    const std::string fat_job = carve(session, fat, output);
    expect_every_original_recovered(session, fat_job, fat_files, "fat");
    if (!ntfs.empty()) expect_every_original_recovered(session, carve(session, ntfs, output), ntfs_files, "ntfs");
    expect_every_original_recovered(session, carve(session, disk, output), on_disk, "disk");
    for (const auto& [image, digest] : digests) EXPECT_EQ(sha256(read_file(image)), digest) << image << " was written";

    const auto summary = session.call("get_scan_summary", R"({"jobId":)" + json_text(fat_job) + "}");
    ASSERT_TRUE(summary.ok) << summary.text;
    const std::string folder = member(summary.value, "workingOutputPath").text;
    // Keeping everything leaves the files where they were carved: the destination is the scan's
    // own working folder, and the count equals the recoverable count from the summary taken before
    // the call.
    const auto kept = session.call("keep_everything", R"({"jobId":)" + json_text(fat_job) + "}");
    ASSERT_TRUE(kept.ok) << kept.text;
    EXPECT_EQ(member(kept.value, "destinationPath").text, folder);
    EXPECT_EQ(member(kept.value, "recoveredCount").unsigned_integer,
              member(summary.value, "recoverableCount").unsigned_integer);
    const auto after = session.call("get_scan_summary", R"({"jobId":)" + json_text(fat_job) + "}");
    EXPECT_EQ(member(after.value, "status").text, "completed");
    EXPECT_EQ(member(after.value, "stopReason").kind, json::Kind::Null) << "a carve that ran to its end";
    EXPECT_EQ(member(after.value, "finalOutputPath").text, folder);
}

TEST_F(DeepScanImages, AnImageItsUserCannotReadIsRefusedAtTheStart) {
    const std::string image = images + "/private.img";
    // The content is only zeros because the scan must be refused before anything is carved.
    write_bytes(image, std::string(MiB, '\0'));
    ::chmod(image.c_str(), 0400);
    // The driver runs as nobody, who may use its data folder but not read root's image.
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(images.c_str(), 0755);
    ::chmod(data.c_str(), 0777);
    if (tool("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    // The groups are cleared as well as the user and group changed; otherwise the driver would
    // keep root's supplementary groups, which could still grant access.
    InvokeSession session =
        InvokeSession::start(data, {tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"}).value();
    const auto refused = session.call("start_scan", R"({"request":{"source":{"kind":"diskImage","path":)" +
                                                        json_text(image) + R"(},"scanKind":"deep","outputPath":)" +
                                                        json_text(output) + "}}");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(member(refused.value, "message").text, "The selected disk image is not a readable file") << refused.text;
    // The refusal comes before a job is recorded, so the history stays empty.
    const auto history = session.call("list_scan_jobs", "{}");
    EXPECT_TRUE(history.value.items.empty()) << history.text;
}

// A data folder and an output folder on a filesystem without a UUID (a virtual machine's root, a
// filesystem whose UUID was cleared), run by a user who cannot read the disk, so that only the
// kernel can say the filesystem has none: the scan runs, and the volume keeps the identity it was
// given only while it stays the same medium.
TEST_F(DeepScanImages, AFilesystemWithoutAUuidHoldsTheDataAndOutputFoldersOfItsUser) {
    if (tool("setpriv").empty() || tool("tune2fs").empty()) GTEST_SKIP() << "setpriv or tune2fs is not installed";
    // Two filesystems whose UUIDs read as none, each on a disk of its own.
    for (const char* name : {"plain", "swapped"}) {
        auto disk = loops::ext4_disk(scratch.path() + "/" + name + ".img", 160 * MiB, name);
        ASSERT_TRUE(disk) << disk.error();
        // The UUID is cleared on the device before it is mounted.
        run("tune2fs", {"-U", "clear", disk->node()});
        disks.push_back(std::move(*disk));
    }
    // The two new disks are the last entries of the vector, behind the output and recovery disks
    // from SetUp. The node names are copied, so they do not depend on the vector afterwards.
    const std::string plain = disks[disks.size() - 2].node(), swapped = disks.back().node();
    const std::string folder = scratch.mkdirs("plain");
    mount(plain, folder);
    ::chmod(folder.c_str(), 0777);
    const std::string home = folder + "/data", out = folder + "/out";
    for (const std::string& made : {home, out}) {
        fs::create_directory(made);
        ::chmod(made.c_str(), 0777);
    }
    const std::string image = fat_image("plain-card.img", 8 * 1024, originals("plain", 2));
    // The driver's user needs search permission on each folder leading to the image; the image
    // itself is already readable by all.
    for (const std::string& reachable : {scratch.path(), images}) ::chmod(reachable.c_str(), 0755);

    std::string job, item;
    {
        // This session lives in a scope of its own because its data folder is on the filesystem
        // that is unmounted below; it must be gone by then.
        InvokeSession session =
            InvokeSession::start(home, {tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"}).value();
        job = carve(session, image, out);
        const auto page = session.call("list_scan_results", R"({"request":{"jobId":)" + json_text(job) + "}}");
        ASSERT_TRUE(page.ok) << page.text;
        // Any png serves for the preview; the loop ends with the last one listed.
        for (const json::Value& result : member(page.value, "results").items)
            if (member(member(result, "item"), "extension").text == "png") item = member(member(result, "item"), "id").text;
        ASSERT_FALSE(item.empty()) << page.text;
        const std::string preview_args = R"({"jobId":)" + json_text(job) + R"(,"itemId":)" + json_text(item) + "}";
        const auto shown = session.call("preview_recovery_file", preview_args);
        EXPECT_TRUE(shown.ok) << shown.text;
        // A lost-partition analysis of the image works in the data folder.
        const auto analysis = session.call("start_filesystem_analysis", R"({"request":{"source":{"kind":"diskImage","path":)" +
                                                                            json_text(image) + R"(},"thorough":false}})");
        ASSERT_TRUE(analysis.ok) << analysis.text;
        const auto analysed = session.wait_event("filesystem-complete", std::chrono::seconds(120));
        ASSERT_TRUE(analysed);
        EXPECT_EQ(member(*analysed, "error").kind, json::Kind::Null) << dump(*analysed);
    }
    // Another filesystem without a UUID in its place, holding the same folders, is not taken for it.
    const std::string kept = scratch.mkdirs("kept");
    // -a keeps owners, modes and times, so the second filesystem offers the same folders and files
    // at the same path, and what differs is the medium under them.
    run("cp", {"-a", folder + "/.", kept});
    // Erasing the entry unmounts the first filesystem, which frees the path for the second.
    mounts.erase(folder);
    mount(swapped, folder);
    run("cp", {"-a", kept + "/.", folder});
    InvokeSession session =
        InvokeSession::start(home, {tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"}).value();
    // The same preview succeeded before the swap, and the catalog and carved files were copied
    // along, so the refusal is down to the changed filesystem.
    const auto refused = session.call("preview_recovery_file", R"({"jobId":)" + json_text(job) + R"(,"itemId":)" +
                                                                   json_text(item) + "}");
    EXPECT_FALSE(refused.ok) << refused.text;
}

// The data and output folders on a memory filesystem, and on an overlay whose upper layer is on
// the output disk: each is verified as lying where its writes go, and the scan runs.
TEST_F(DeepScanImages, AMemoryFilesystemOrAnOverlayHoldsTheDataAndOutputFolders) {
    const std::string memory = scratch.mkdirs("memory"), merged = scratch.mkdirs("merged");
    // An overlay needs its upper and work directories on one filesystem, so both are made on the
    // output disk; the lower one stays empty.
    const std::string lower = scratch.mkdirs("lower"), upper = output + "/upper", work = output + "/work";
    fs::create_directories(upper);
    fs::create_directories(work);
    struct Case {
        const char* type;
        std::string folder;
        std::string options;
    };
    const Case cases[] = {
        {"tmpfs", memory, "size=96m"},
        {"overlay", merged, "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work},
    };
    const std::string image = fat_image("layered-card.img", 8 * 1024, originals("layered", 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Declared before the session, so at the end of each round the driver is gone before the
        // filesystem holding its data folder is unmounted.
        auto mounted = loops::Mounted::mount(c.type, c.folder, {c.options}, c.type);
        ASSERT_TRUE(mounted) << mounted.error();
        const std::string home = c.folder + "/data", out = c.folder + "/out";
        fs::create_directories(home);
        fs::create_directories(out);
        InvokeSession session = InvokeSession::start(home).value();
        const std::string job = carve(session, image, out);
        const auto summary = session.call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
        EXPECT_EQ(member(summary.value, "status").text, "ready") << summary.text;
        EXPECT_GT(member(summary.value, "itemCount").unsigned_integer, 0u) << summary.text;
        // Checks the path as the driver reports it: it must still name the folder the test asked
        // for, not the layer that stores the writes.
        EXPECT_TRUE(member(summary.value, "workingOutputPath").text.starts_with(out + "/Oskavel Scan ")) << summary.text;
    }
}

// A destination that cannot hold the carve: PhotoRec asks for another one and would wait for ever.
class SmallOutputDisk : public DeepScanImages {
protected:
    // Less than the 160 MiB image scanned below, and ext4 takes part of it for its own structures.
    SmallOutputDisk() { output_size = 150 * MiB; }
};

TEST_F(SmallOutputDisk, AFullDestinationStopsTheScanWithWhatWasCarved) {
    const auto files = originals("full", 2);
    std::string noise(100'000'000, '\0');
    // A fixed seed gives the same bytes on every run. 100,000,000 is a multiple of 8, so the loop
    // fills the string to its last byte.
    std::mt19937_64 random(24);
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(noise.data() + i, &value, 8);
    }
    std::vector<Original> with_noise = files;
    // Marked as deleted, so fat_image() copies it in and then removes it, leaving about 100 MB of
    // random data in space the filesystem counts as free. The string is moved, so `noise` must not
    // be used after this.
    with_noise.push_back({"noise.bin", std::move(noise), true});
    const std::string image = fat_image("full.img", 160 * 1024, with_noise, {"-F", "32"});

    InvokeSession session = InvokeSession::start(data).value();
    const auto begun = Clock::now();
    const auto started = session.call("start_scan", R"({"request":{"source":{"kind":"diskImage","path":)" +
                                                        json_text(image) + R"(},"scanKind":"deep","outputPath":)" +
                                                        json_text(output) + "}}");
    ASSERT_TRUE(started.ok) << started.text;
    // PhotoRec's question is answered at once: only a scan left waiting on it would reach the limit.
    const auto complete = session.wait_event("scan-complete", oskavel_tests::hang_guard(std::chrono::seconds(60)));
    ASSERT_TRUE(complete);
    // A tighter limit than the wait above, counted from before the start request, so a scan that
    // ends but only slowly fails too.
    EXPECT_LT(Clock::now() - begun, oskavel_tests::hang_guard(std::chrono::seconds(10)));
    EXPECT_EQ(member(*complete, "error").kind, json::Kind::Null) << dump(*complete);
    // A full destination is not an error: the job ends ready, with a stop reason, and its files
    // can be used.
    EXPECT_EQ(member(member(*complete, "summary"), "status").text, "ready");
    const std::string reason = member(member(*complete, "summary"), "stopReason").text;
    EXPECT_TRUE(oskavel_tests::says_the_destination_is_full(reason)) << reason;
    // The reason comes first, with where the files found so far are; PhotoRec's own screen after it.
    const auto& warnings = member(*complete, "warnings").items;
    ASSERT_GE(warnings.size(), 1u) << dump(*complete);
    const std::string& headline = warnings.front().text;
    EXPECT_TRUE(headline.starts_with(reason + ", so the deep scan stopped early. The files found before it stopped are kept in “" +
                                     output + "/Oskavel Scan "))
        << headline;
    // Everything after the headline has to be marked as PhotoRec's own output, so that the user
    // can tell it from the driver's message.
    for (std::size_t i = 1; i < warnings.size(); ++i) {
        EXPECT_TRUE(warnings[i].text.starts_with("PhotoRec: ") || warnings[i].text.starts_with("stdout: ") ||
                    warnings[i].text.starts_with("stderr: "))
            << warnings[i].text;
    }
    EXPECT_GT(member(member(*complete, "summary"), "itemCount").unsigned_integer, 0u) << "the files so far are kept";

    // The job record keeps why it ended early, for a job reopened later, through the job's next steps.
    const std::string job = member(*complete, "jobId").text;
    // Moves the job from ready to completed; the stop reason read afterwards must be the same text
    // as before that step.
    const auto kept = session.call("keep_everything", R"({"jobId":)" + json_text(job) + "}");
    ASSERT_TRUE(kept.ok) << kept.text;
    const auto later = session.call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
    ASSERT_TRUE(later.ok) << later.text;
    EXPECT_EQ(member(later.value, "status").text, "completed");
    EXPECT_EQ(member(later.value, "stopReason").text, reason);
}

// A carve long enough to be interrupted: a 1 GiB FAT32 image holding pictures and random data,
// whose unrecognised space PhotoRec keeps as one large damaged file.
class LargeOutputDisk : public DeepScanImages {
protected:
    // More than the 1 GiB image, so the destination does not fill up and end the scan before the
    // test cancels it.
    LargeOutputDisk() { output_size = 1400 * MiB; }
};

TEST_F(LargeOutputDisk, ARunningScanIsNotKeptAndStopsWhenCancelled) {
    const std::string image = images + "/large.img";
    run("mkfs.vfat", {"-F", "32", "-C", image, std::to_string(1024 * 1024)});
    const auto files = originals("large", 3);
    // One generator serves all four rounds, so the noise files differ from each other; together
    // they hold 400 MB.
    std::mt19937_64 random(7);
    std::string noise(100'000'000, '\0');
    for (int n = 0; n < 4; ++n) {
        for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(noise.data() + i, &value, 8);
        }
        const std::string staged = staging + "/noise" + std::to_string(n) + ".bin";
        write_bytes(staged, noise);
        run("mcopy", {"-i", image, staged, "::/"});
        // Removed at once, so the staging folder holds no more than one 100 MB file at a time.
        fs::remove(staged);
    }
    for (const Original& file : files) {
        const std::string staged = staging + "/" + file.name;
        write_bytes(staged, file.bytes);
        run("mcopy", {"-i", image, staged, "::/"});
    }
    ::chmod(image.c_str(), 0444);

    InvokeSession session = InvokeSession::start(data).value();
    const auto started = session.call("start_scan", R"({"request":{"source":{"kind":"diskImage","path":)" +
                                                        json_text(image) + R"(},"scanKind":"deep","outputPath":)" +
                                                        json_text(output) + "}}");
    ASSERT_TRUE(started.ok) << started.text;
    const std::string job = started.value.text;
    // Waits until carving proper has begun, so that the refusal and the cancellation below meet a
    // scan at work. The 60 seconds apply to each event, not to the whole wait.
    for (;;) {
        const auto progress = session.wait_event("scan-progress", std::chrono::seconds(60));
        ASSERT_TRUE(progress) << "the carve never reached its signature pass";
        if (member(member(*progress, "progress"), "phase").text == "Recovering by file signature") break;
    }
    const auto kept = session.call("keep_everything", R"({"jobId":)" + json_text(job) + "}");
    EXPECT_FALSE(kept.ok);
    // This refusal is a plain string; others, such as that of an unreadable image, are objects
    // with a "message".
    EXPECT_EQ(kept.value.text, "This recovery job is already running") << kept.text;

    const auto cancelled = session.call("cancel_scan", R"({"jobId":)" + json_text(job) + "}");
    ASSERT_TRUE(cancelled.ok) << cancelled.text;
    EXPECT_TRUE(cancelled.value.boolean) << cancelled.text;
    const auto complete = session.wait_event("scan-complete", std::chrono::seconds(60));
    ASSERT_TRUE(complete);
    const json::Value& summary = member(*complete, "summary");
    EXPECT_EQ(member(summary, "status").text, "cancelled") << dump(*complete);

    // Every file PhotoRec finished is a result: all but its report and the extracted previews.
    const std::string folder = member(summary, "workingOutputPath").text;
    std::uint64_t carved = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string parent = entry.path().parent_path().filename().string();
        const std::string name = entry.path().filename().string();
        // Counts only regular files lying directly in a folder named "recovered." plus a suffix,
        // which leaves out anything else in the working folder.
        if (!entry.is_regular_file() || !parent.starts_with("recovered.")) continue;
        if (name == "report.xml" || name.front() == 't') continue;
        ++carved;
    }
    // Compares the job's count with the disk itself, so a file finished just before the
    // cancellation must not be missing from the results.
    EXPECT_EQ(member(summary, "itemCount").unsigned_integer, carved);
    // No PhotoRec is left writing there.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ignored;
        // The overload with an error code is needed because some entries of /proc are not
        // processes and a process may end during the loop. On an error the path is empty and
        // cannot equal the folder.
        const auto cwd = fs::read_symlink(entry.path() / "cwd", ignored);
        EXPECT_NE(cwd.string(), folder) << "process " << entry.path().filename() << " still works in the output";
    }
    // Cancelling a job that has already stopped is a valid call that answers false, where the
    // first one answered true.
    const auto again = session.call("cancel_scan", R"({"jobId":)" + json_text(job) + "}");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_FALSE(again.value.boolean);
}

}  // namespace
