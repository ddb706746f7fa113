/*
 * Checks how the identity of a source is captured and how a stored identity is later compared with
 * the present one. The digest tests pin the sample hash, the capture tests cover refusals and a
 * change during the capture, and the matching tests compare fingerprints built by hand. The
 * validation tests join both halves, taking a stored capture back to its path. Capture refuses an
 * image with any write bit, so images meant to pass are made with mode 0444, and tests that alter
 * one must lift and restore that mode.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/filesystem/fingerprint.hpp"
#include "fixtures.hpp"
#include "support/unopened_nodes.hpp"

namespace {

using oskavel_desktop::filesystem::AnalysisSourceFingerprint;
using oskavel_desktop::filesystem::CaptureSeam;
using oskavel_desktop::filesystem::PrivilegedSourceKind;
using oskavel_desktop::filesystem::source_sample_sha256;
using namespace filesystem_tests;

// Digests computed outside the code with Python's hashlib over the same bytes.
TEST(SourceSampleDigest, MatchesVectorsComputedIndependently) {
    oskavel_tests::TempDir dir;
    struct Case {
        std::size_t size;
        const char* digest;
    };
    // The sizes lie at one byte, at 65536, one past it and at twice it, where a window wrong by
    // one byte in offset or length would give another digest.
    const Case cases[] = {
        {1, "7db98a50bb1270cfd619bf231a387da98f7c1aab214b16d1cedf28fba2a68cd3"},
        {65536, "8267bee3fbf002791a8f31886334a2375276d3fbdc69095e65e1fa4529a774da"},
        {65537, "359eb1c0820cf494836ff40a875ef600f683a7be7e634d15400d887c81aa0384"},  // windows overlap
        {131072, "0d47662d8239f7a95a7bc1997fa992ed4c378d8d7523c4a15bb324800ee7acbc"},
    };
    for (const auto& c : cases) {
        // The size is part of the name, so no row has to overwrite the read-only image of an
        // earlier one.
        const std::string path = image(dir, "image-" + std::to_string(c.size), c.size);
        auto captured = AnalysisSourceFingerprint::capture(path);
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_EQ(captured->sample_sha256, c.digest) << c.size;
        EXPECT_EQ(captured->size, c.size);
    }
}

// One GiB is 1073741824 bytes. The test hashes through a descriptor and an explicit size, so the
// file's write bit does not matter here as it would for a capture.
TEST(SourceSampleDigest, SparseGibibyteReadsOnlyItsTwoWindows) {
    oskavel_tests::TempDir dir;
    const std::string path = dir.file("sparse.img");
    const std::uint64_t size = 1ull << 30;
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Writing the last four bytes, at offsets 1073741820 to 1073741823, gives the file its
        // full length. Everything before them is a hole that reads as zeros, so the marker enters
        // the digest only if the end of the source is sampled.
        ASSERT_EQ(::pwrite(fd, "END!", 4, static_cast<off_t>(size - 4)), 4);
        ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto digest = source_sample_sha256(fd, size);
    ::close(fd);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, "9e1c5cffa753be289e61c24230aa5a9cdc50c8faac209de7e6a0b06e14043df5");
}

// One byte is claimed beyond the 1000 that exist. That must end in an error, not in a digest of
// the bytes that could be read.
TEST(SourceSampleDigest, SourceShorterThanItsClaimedSizeFails) {
    oskavel_tests::TempDir dir;
    const std::string path = image(dir, "short.img", 1000);
    // The descriptor is closed before the assertions, because a failing ASSERT leaves the test at
    // once.
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto digest = source_sample_sha256(fd, 1001);
    ::close(fd);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().text().starts_with("Could not read the disk image: ")) << digest.error();
}

// Each path is prepared to fail at one particular check, with the earlier ones satisfied where
// that matters.
TEST(ImageCapture, RefusalsInOrder) {
    oskavel_tests::TempDir dir;
    const std::string writable = dir.write("writable.img", "data");
    ::chmod(writable.c_str(), 0644);
    // Mode 0464 lets the group write but not the owner, so a check of the owner's bit alone would
    // miss it.
    const std::string group_writable = dir.write("group.img", "data");
    ::chmod(group_writable.c_str(), 0464);
    // Made read-only so that its emptiness, not a write bit, is what gets it refused.
    const std::string empty = dir.write("empty.img", "");
    ::chmod(empty.c_str(), 0444);
    const std::string old = image(dir, "old.img", 10);
    // Ten seconds before the epoch, 23:59:50 UTC on 31 December 1969. The image is otherwise
    // acceptable.
    struct timespec times[2] = {{-10, 0}, {-10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0444), 0);
    struct Case {
        std::string path;
        std::string text;
    };
    // Texts are compared as prefixes because the failure to resolve a path continues with its
    // cause.
    const Case cases[] = {
        {"relative.img", "The disk image path must be absolute"},
        {dir.file("missing.img"), "Could not resolve the disk image: "},
        {dir.path(), "The filesystem source must be a regular disk-image file"},
        {fifo, "The filesystem source must be a regular disk-image file"},  // judged unopened, never waited on
        {writable, "Make the disk image read-only before filesystem analysis or recovery"},
        {group_writable, "Make the disk image read-only before filesystem analysis or recovery"},
        {empty, "The disk image is empty"},
        {old, "The disk-image modification time predates the Unix epoch"},
    };
    for (const auto& c : cases) {
        auto captured = AnalysisSourceFingerprint::capture(c.path);
        ASSERT_FALSE(captured) << c.path;
        EXPECT_TRUE(captured.error().text().starts_with(c.text)) << c.path << ": " << captured.error();
    }
}

// The mode bits decide, not whether the caller could write: root's 0644 file is refused even for a
// user who may only read it.
TEST(ImageCapture, WriteBitRefusedAlsoForUserWhoCannotWrite) {
    oskavel_tests::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.write("root-owned.img", "data");
    ::chmod(path.c_str(), 0644);  // only root may write
    // The directory was opened to 0755 so that this user can reach the file. Both outcomes are
    // turned into text, so an unexpected success would show up as "captured".
    const std::string answer = as_nobody([&] {
        auto captured = AnalysisSourceFingerprint::capture(path);
        return captured ? std::string("captured") : captured.error().text();
    });
    EXPECT_EQ(answer, "Make the disk image read-only before filesystem analysis or recovery");
}

TEST(ImageCapture, FollowsLinksToTheCanonicalImageAndRecordsNanoseconds) {
    oskavel_tests::TempDir dir;
    const std::string path = image(dir, "disk.img", 4096);
    // The first entry is the access time and the second the modification time. Seconds and
    // nanoseconds join into 1700000000123456789, so a capture that kept only whole seconds would
    // fail.
    struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link.img").c_str()), 0);
    auto captured = AnalysisSourceFingerprint::capture(dir.file("link.img"));
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->canonical_path, path);
    EXPECT_TRUE(captured->modified_unix_nanos == static_cast<oskavel_desktop::filesystem::u128>(1'700'000'000'123'456'789ull));
    // These four fields describe live sources and stay unset for an image.
    EXPECT_FALSE(captured->volume_id || captured->source_kind || captured->backing_device_id || captured->media_identity);
}

TEST(ImageCapture, ImageTouchedBetweenInspectionsIsReportedAsChanged) {
    oskavel_tests::TempDir dir;
    const std::string path = image(dir, "disk.img", 4096);
    // The seam runs its callback between the capture's two looks at the file. Only the
    // modification time moves; the access time is left alone and the bytes stay the same, so the
    // time by itself must be enough to report a change.
    CaptureSeam seam{[&] {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1'800'000'000, 5}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }};
    auto captured = AnalysisSourceFingerprint::capture(path, seam);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), "The disk image changed while its identity was being checked");
}

// A whole device of 1 MiB with every live field filled. The digest and the media identity use
// different letters, so that mixing them up would show.
AnalysisSourceFingerprint live(std::string volume_id, std::string path) {
    AnalysisSourceFingerprint fp;
    fp.canonical_path = std::move(path);
    fp.size = 1 << 20;
    fp.sample_sha256 = std::string(64, 'a');
    fp.source_kind = PrivilegedSourceKind::PhysicalDevice;
    fp.volume_id = std::move(volume_id);
    fp.backing_device_id = "macos:disk4";
    fp.media_identity = std::string(64, 'b');
    return fp;
}

// Images are held to their path, modification time and sample. Live sources are held to size, kind
// and media identity, while their node and identifiers may differ.
TEST(FingerprintMatching, FollowsTheTableForImagesAndLiveSources) {
    AnalysisSourceFingerprint stored_image;
    stored_image.canonical_path = "/images/disk.img";
    stored_image.size = 4096;
    stored_image.modified_unix_nanos = 7;
    stored_image.sample_sha256 = std::string(64, 'c');
    const AnalysisSourceFingerprint stored_live = live("macos:device:disk4", "/dev/loop4");

    // Takes the fingerprint by value, so each row edits a copy and the stored original stays as it
    // was.
    auto changed = [](AnalysisSourceFingerprint fp, const std::function<void(AnalysisSourceFingerprint&)>& edit) {
        edit(fp);
        return fp;
    };
    struct Case {
        const char* name;
        // A reference to one of the two fingerprints above, which must outlive the table.
        const AnalysisSourceFingerprint& stored;
        AnalysisSourceFingerprint current;
        bool matches;
    };
    // Image paths are compared by their parts, not as text: "/images//disk.img/" still names
    // "/images/disk.img". The resized device goes from 1048576 to 1049088 bytes, one 512-byte
    // step.
    const Case cases[] = {
        {"same image", stored_image, stored_image, true},
        {"image path spelled with extra separators", stored_image,
         changed(stored_image, [](auto& f) { f.canonical_path = "/images//disk.img/"; }), true},
        {"image moved", stored_image, changed(stored_image, [](auto& f) { f.canonical_path = "/images/other.img"; }), false},
        {"image touched", stored_image, changed(stored_image, [](auto& f) { f.modified_unix_nanos = 8; }), false},
        {"image resampled differently", stored_image,
         changed(stored_image, [](auto& f) { f.sample_sha256 = std::string(64, 'd'); }), false},
        {"image against live", stored_image, stored_live, false},
        {"live against image", stored_live, stored_image, false},
        {"live under a new node, number and identifiers", stored_live,
         changed(stored_live,
                 [](auto& f) {
                     // Node and disk number may change when a device is attached again, so all
                     // three change together here and the match must hold.
                     f.canonical_path = "/dev/loop9";
                     f.volume_id = "macos:device:disk9";
                     f.backing_device_id = "macos:disk9";
                 }),
         true},
        {"live of another size", stored_live, changed(stored_live, [](auto& f) { f.size += 512; }), false},
        {"live of another kind", stored_live,
         changed(stored_live, [](auto& f) { f.source_kind = PrivilegedSourceKind::LogicalVolume; }), false},
        {"live of another medium", stored_live,
         changed(stored_live, [](auto& f) { f.media_identity = std::string(64, 'e'); }), false},
        {"live with and without media identity", stored_live,
         changed(stored_live, [](auto& f) { f.media_identity.reset(); }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.stored.matches_current(c.current), c.matches) << c.name;
    // An absent media identity equals another absent one, whereas the table's last row shows that
    // absent against present does not match.
    auto without = [&](AnalysisSourceFingerprint f) {
        f.media_identity.reset();
        return f;
    };
    EXPECT_TRUE(without(stored_live).matches_current(without(stored_live))) << "both without media identity";
}

TEST(FingerprintValidation, ChangedImageNoLongerMatches) {
    oskavel_tests::TempDir dir;
    const std::string path = image(dir, "disk.img", 4096);
    auto stored = AnalysisSourceFingerprint::capture(path);
    ASSERT_TRUE(stored) << stored.error();
    // The untouched image must match first; otherwise the refusal below would prove nothing.
    EXPECT_TRUE(stored->validate_current(image_host()));
    ::chmod(path.c_str(), 0644);
    {
        // Replaces the first pattern byte, 7, with an X and keeps the size. The write bit is
        // lifted only for this, since an image left writable would be refused for its mode before
        // any comparison.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
        ::close(fd);
    }
    ::chmod(path.c_str(), 0444);
    // Sets a modification time that surely differs from the captured one, without relying on how
    // finely the filesystem's clock ticks.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    times[1].tv_sec = 1'600'000'000;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    auto again = stored->validate_current(image_host());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "The source no longer matches the completed filesystem analysis; reconnect or reselect it and run "
              "analysis again");
}

// A stored image path is the user's to edit. Whatever else it names now, a device, a FIFO that
// would block an open, a socket or a directory, is the wrong source, told with the same words, and
// is judged without being opened; chosen as a new image it is refused as no disk image.
TEST(FingerprintValidation, APathNamingAnythingButARegularFileIsNeverOpened) {
    oskavel_tests::TempDir dir;
    // Starts from a real capture, so that the path is the only thing wrong in each edited copy.
    auto stored = AnalysisSourceFingerprint::capture(image(dir, "disk.img", 4096));
    ASSERT_TRUE(stored) << stored.error();
    oskavel_tests::UnopenedNodes nodes(dir);
    for (const auto& node : nodes.special()) {
        // A fresh copy for each node keeps one edit from carrying over to the next.
        AnalysisSourceFingerprint edited = *stored;
        edited.canonical_path = node.path;
        EXPECT_EQ(nodes.bounded([&] {
            auto current = edited.validate_current(image_host());
            return current ? std::string("matched") : current.error().text();
        }),
                  oskavel_desktop::filesystem::kSourceNoLongerMatches)
            << node.what;
        EXPECT_EQ(nodes.bounded([&] {
            auto captured = AnalysisSourceFingerprint::capture(node.path);
            return captured ? std::string("captured") : captured.error().text();
        }),
                  "The filesystem source must be a regular disk-image file")
            << node.what;
    }
    // Checked after the loop, so it covers both the validation and the new capture of every node.
    EXPECT_EQ(nodes.opened(), std::vector<std::string>{});
}

}  // namespace
