/*
 * Tests the file scanner at three levels: small helper functions, inspection of a single file, and
 * the walk over a directory tree. Inspection tests write fixture bytes into a temporary directory
 * and compare the result, rendered as text by one describe overload, with an expected row rendered
 * by the other. Scan tests go through walk, which passes the callbacks of a Recorder to
 * scan_directory_impl, and then check what the Recorder stored. The last two tests step a
 * DirectoryWalker by hand until Done. Modes, links, timestamps and watches must be set up before
 * the scanner runs, or the checks lose their meaning.
 */
#include "found_files/scan.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/format_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace scan = oskavel_core::found_files::scan;
namespace models = oskavel_core::found_files::models;
namespace fx = oskavel_test::fixtures;

namespace {

using fx::Bytes;
using models::Confidence;
using models::PreviewKind;

// Ends each line with a newline, the last one too, so an empty list gives an empty string. The
// order of the lines is kept, which makes the order of evidence part of every comparison built on
// this.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Helpers of the inspection

TEST(StableId, HashesPathComponentsSizeAndTime) {
    // The literal pins the hash itself: a change to the algorithm or to what is fed into it fails
    // here, even if identifiers still differ from one another as they should.
    EXPECT_EQ(scan::stable_id("photos/a.jpg", 1234, 1700000000000ULL), "file-0c9671e98158f219");
    // Separators and "." components that name the same path give the same identifier.
    for (const char* same : {"photos//a.jpg", "photos/./a.jpg", "photos/a.jpg/"}) {
        EXPECT_EQ(scan::stable_id(same, 1234, 1700000000000ULL), "file-0c9671e98158f219") << same;
    }
    // From here one input changes at a time, and the identifier must change with it.
    const std::string base = scan::stable_id("photos/a.jpg", 1234, 1700000000000ULL);
    // Dropping the separator joins two components into one. The hash must mark where a component
    // ends, or "photos" + "a.jpg" and "photosa.jpg" would collide.
    EXPECT_NE(scan::stable_id("photosa.jpg", 1234, 1700000000000ULL), base);
    EXPECT_NE(scan::stable_id("photos/a.jpg", 1235, 1700000000000ULL), base);
    EXPECT_NE(scan::stable_id("photos/a.jpg", 1234, std::nullopt), base);
    // A missing time and a time of zero are different inputs, so absence cannot simply be hashed
    // as 0.
    EXPECT_NE(scan::stable_id("photos/a.jpg", 1234, 0), scan::stable_id("photos/a.jpg", 1234, std::nullopt));
}

// Milliseconds are seconds * 1000 plus nanoseconds / 1000000, rounded down. A time before the
// epoch, or one whose result does not fit in 64 unsigned bits, gives no value instead of a wrapped
// one.
TEST(SystemTimeMillis, FitsOrIsNone) {
    struct Case {
        timespec time;
        std::optional<std::uint64_t> expected;
    };
    // The first row shows the rounding: 999999999 ns is 999 ms, not a full second. The last two
    // rows straddle the upper limit: 18446744073709551 * 1000 + 615 is exactly 2^64 - 1 and is
    // kept, while one millisecond more overflows and gives none. The time_t maximum already
    // overflows in the multiplication.
    const Case cases[] = {
        {{1700000000, 999999999}, 1700000000999ULL},
        {{0, 0}, 0},
        {{-1, 500000000}, std::nullopt},
        {{std::numeric_limits<time_t>::max(), 0}, std::nullopt},
        {{static_cast<time_t>(18446744073709551ULL), 615000000}, 18446744073709551615ULL},
        {{static_cast<time_t>(18446744073709551ULL), 616000000}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(scan::system_time_millis(c.time), c.expected) << c.time.tv_sec;
}

// The format kind decides first, and the extension refines the choice among documents: "md" and
// "ts" preview as text, "pdf" or no extension as a document. Audio shares the video preview. An
// "mp4" extension does not rescue a file whose kind is Other.
TEST(PreviewKindOf, KindAndExtension) {
    using K = oskavel_core::formats::types::FormatKind;
    struct Case {
        K kind;
        std::optional<std::string> extension;
        PreviewKind expected;
    };
    const Case cases[] = {
        {K::StillImage, "jpg", PreviewKind::Image}, {K::RawImage, "cr2", PreviewKind::Image},
        {K::Video, "mp4", PreviewKind::Video},      {K::Audio, "wav", PreviewKind::Video},
        {K::Document, "md", PreviewKind::Text},     {K::Document, "ts", PreviewKind::Text},
        {K::Document, "pdf", PreviewKind::Document}, {K::Document, std::nullopt, PreviewKind::Document},
        {K::Archive, "zip", PreviewKind::Unsupported}, {K::Project, "psd", PreviewKind::Unsupported},
        {K::Other, "mp4", PreviewKind::Unsupported},
    };
    // An absent extension prints as "-", so a failure on that row still names something.
    for (const Case& c : cases) EXPECT_EQ(scan::preview_kind(c.kind, c.extension), c.expected) << c.extension.value_or("-");
}

// ---------------------------------------------------------------------------------------------
// One file

struct Expected {
    // Empty when the scanner keeps a file without recognizing its format; describe prints it as
    // "-".
    std::optional<std::string> format_id;
    std::string format_name;
    std::string kind;
    PreviewKind preview;
    Confidence confidence;
    std::vector<std::string> evidence;
    // Last and with a default, so rows for ordinary files can leave it out of their braces. Rows
    // for recovery artifacts spell it out.
    models::RecoveryOrigin origin = models::RecoveryOrigin::ExistingFile;
};

// Flattens the fields under test into one string, so a single EXPECT_EQ shows all the differences
// at once. The layout must stay identical to that of the overload for Expected; a field added to
// one and not the other makes every case fail.
std::string describe(const scan::Inspection& got) {
    const auto& i = got.item;
    return i.format_id.value_or("-") + " | " + i.format_name + " | " + i.kind + " | " +
           std::string(models::spelling(i.preview_kind)) + " | " + std::string(models::spelling(i.confidence)) +
           " | " + std::string(models::spelling(i.origin)) + "\n" + joined(i.evidence);
}

// Mirror of the overload above, with the same field order, separators and newline before the
// evidence.
std::string describe(const Expected& e) {
    return e.format_id.value_or("-") + " | " + e.format_name + " | " + e.kind + " | " +
           std::string(models::spelling(e.preview)) + " | " + std::string(models::spelling(e.confidence)) + " | " +
           std::string(models::spelling(e.origin)) + "\n" + joined(e.evidence);
}

// Maps the three outcomes of inspect_file to distinct text: a failure gives "error: " and the
// message, a successful call that found nothing to report gives "nothing", and an item gives its
// description. The order of the checks matters, since *got may be read only after got is known to
// hold a value.
std::string describe_inspection(const std::string& path, const std::string& root, bool include_unrecognized = false) {
    auto got = scan::inspect_file(path, root, include_unrecognized);
    if (!got) return "error: " + got.error().message;
    if (!*got) return "nothing";
    return describe(**got);
}

// Builds a Word package that strains a bounded reader in two separate ways. member_size pushes the
// file length up through one large member; extra_members lengthens the central directory at the
// end of the ZIP through many empty members.
Bytes zip_with_big_member(std::size_t member_size, std::size_t extra_members) {
    fx::ZipMembers members = fx::word_package();
    members.emplace_back("word/media/big.bin", std::string(member_size, 'x'));
    for (std::size_t i = 0; i < extra_members; ++i) {
        // The padding is what makes the directory big. A central directory record is 46 bytes plus
        // the name, and these names are at least 219 bytes long, so 400 of them take over 106000
        // bytes although they hold no data.
        members.emplace_back("customXml/item" + std::to_string(i) + std::string(200, 'n') + ".xml", "");
    }
    return fx::python_zip(members);
}

TEST(InspectFile, ClassifiesByExtensionAndContent) {
    oskavel_tests::TempDir dir;
    const std::string signature = "Matched JPEG image byte signature";
    const std::string jpeg_closed = "JPEG frame and scan structures close with EOI";
    const std::string disagrees = "The filename extension does not agree with the detected file signature";
    const Bytes jpeg4k = fx::jpeg({.size = 4096});
    // 10 << 20 is 10485760 bytes, far beyond the 262144 that inspection reads. The end marker is
    // then out of sight rather than missing, which is why big.jpg expects Medium. cut.jpg is made
    // from a 102400-byte image that fits in the prefix, so there the missing EOI counts against
    // the file and the expectation is Low.
    const Bytes jpeg10m = fx::jpeg({.size = 10 << 20});
    const Bytes docx = fx::python_zip(fx::word_package());
    Bytes docx_cut = docx;
    // The record that ends a ZIP takes at least 22 bytes, so removing 10 leaves it incomplete. The
    // local header at the front is untouched and the signature still matches.
    docx_cut.resize(docx.size() - 10);
    // The movie and the audio file have the same box layout. The brands in "ftyp" and the filename
    // extension differ, and the outcome is iso-video for one and the generic iso-bmff, with a
    // disagreement line, for the other.
    const Bytes movie = fx::concat({fx::box("ftyp", fx::bytes("isom\0\0\0\0isomavc1")), fx::box("mdat", Bytes(4, 0))});
    const Bytes audio = fx::concat({fx::box("ftyp", fx::bytes("M4A \0\0\0\0M4A isom")), fx::box("mdat", Bytes(4, 0))});
    struct Case {
        std::string name;
        Bytes contents;
        Expected expected;
    };
    // The rows work in contrasts. One JPEG under .jpg and under .png shows that content wins over
    // the name and a mismatch costs confidence. Three .ts files separate source text, real packets
    // and neither. The same Word package under .docx, .xlsx and .thmx shows that its contents are
    // checked against the extension. For known extensions without the signature, old.doc drops to
    // Low while picture.bmp stays Medium.
    const std::vector<Case> cases = {
        {"photo.jpg", jpeg4k,
         {"jpeg", "JPEG image", "still-image", PreviewKind::Image, Confidence::High, {signature, jpeg_closed}}},
        {"photo.png", jpeg4k,
         {"jpeg", "JPEG image", "still-image", PreviewKind::Image, Confidence::Medium, {signature, jpeg_closed, disagrees}}},
        {"big.jpg", jpeg10m,
         {"jpeg", "JPEG image", "still-image", PreviewKind::Image, Confidence::Medium,
          {signature, "JPEG ended before EOI; only the bounded file prefix was inspected"}}},
        {"cut.jpg", fx::cut(fx::jpeg({.size = 100 << 10}), 100000),
         {"jpeg", "JPEG image", "still-image", PreviewKind::Image, Confidence::Low, {signature, "JPEG ended before EOI"}}},
        {"sound.wav", fx::riff("WAVE", 40),
         {"wav", "WAVE/Broadcast Wave audio", "audio", PreviewKind::Video, Confidence::Medium,
          {"Matched WAVE/Broadcast Wave audio byte signature", "RIFF size fields provide a closed boundary"}}},
        {"clip.mp4", movie,
         {"iso-video", "ISO Base Media/QuickTime video", "video", PreviewKind::Video, Confidence::Medium,
          {"Matched ISO Base Media/QuickTime container byte signature",
           "top-level ISO boxes are bounded; media/item graphs still require validation"}}},
        {"song.m4a", audio,
         {"iso-bmff", "ISO Base Media/QuickTime container", "other", PreviewKind::Unsupported, Confidence::Medium,
          {"Matched ISO Base Media/QuickTime container byte signature",
           "top-level ISO boxes are bounded; media/item graphs still require validation", disagrees}}},
        {"source.ts", fx::bytes("export const answer: number = 42;\n"),
         {"plain-text-document", "Plain-text and source document", "document", PreviewKind::Text, Confidence::Medium,
          {"The ambiguous .ts extension contains bounded plain-text content; classified as a source document rather "
           "than MPEG transport-stream video"}}},
        {"zeros.ts", Bytes(4096, 0),
         {std::nullopt, "TS", "other", PreviewKind::Unsupported, Confidence::Low,
          {"The ambiguous .ts extension was not treated as video because repeated MPEG transport-stream packet "
           "synchronization was not found"}}},
        {"stream.ts", fx::ts_packets(20),
         {"mpeg-ts", "MPEG transport stream/AVCHD", "video", PreviewKind::Video, Confidence::Medium,
          {"Matched the repeated packet structure used by MPEG transport stream/AVCHD",
           "validated repeated MPEG transport-stream packet headers in the bounded prefix"}}},
        {"letter.docx", fx::bytes("not a zip at all"),
         {"openxml", "Modern Office document", "document", PreviewKind::Document, Confidence::Low,
          {"Office extension is present, but the required ZIP signature is missing"}}},
        {"letter2.docx", docx,
         {"openxml", "Modern Office document", "document", PreviewKind::Document, Confidence::Medium,
          {"Matched the ZIP container signature used by modern Office files",
           "ZIP central-directory structure closes at the end of the file",
           "Office package type matched; member decompression and CRC validation remain pending"}}},
        {"sheet.xlsx", docx,
         {"openxml", "Modern Office document", "document", PreviewKind::Document, Confidence::Low,
          {"Matched the ZIP container signature used by modern Office files",
           "ZIP central-directory structure closes at the end of the file",
           "Office package contents do not agree with the filename extension"}}},
        {"theme.thmx", docx,
         {"openxml", "Modern Office document", "document", PreviewKind::Document, Confidence::Low,
          {"Matched the ZIP container signature used by modern Office files",
           "ZIP central-directory structure closes at the end of the file",
           "Office package contents do not agree with the filename extension"}}},
        {"cut.docx", docx_cut,
         {"openxml", "Modern Office document", "document", PreviewKind::Document, Confidence::Low,
          {"Matched the ZIP container signature used by modern Office files",
           "ZIP central directory is missing, truncated, or inconsistent"}}},
        {"large.docx", zip_with_big_member(400000, 0),
         {"openxml", "Modern Office document", "document", PreviewKind::Document, Confidence::Medium,
          {"Matched the ZIP container signature used by modern Office files",
           "ZIP central-directory structure closes at the end of the file",
           "Office package type matched; member decompression and CRC validation remain pending"}}},
        {"huge-directory.docx", zip_with_big_member(400000, 400),
         {"openxml", "Modern Office document", "document", PreviewKind::Document, Confidence::Medium,
          {"Matched the ZIP container signature used by modern Office files",
           "ZIP container was found, but the bounded check could not validate its complete central directory",
           "Office package type matched; member decompression and CRC validation remain pending"}}},
        {"notes.odt", fx::python_zip({{"mimetype", "application/vnd.oasis.opendocument.text"}}),
         {"opendocument", "OpenDocument file", "document", PreviewKind::Document, Confidence::Medium,
          {"Matched ZIP container byte signature", "bounded structural probe not implemented"}}},
        {"old.doc", fx::bytes("plain words, no compound header"),
         {"ole-document", "Legacy Office/OLE compound file", "document", PreviewKind::Document, Confidence::Low,
          {"Extension matches a supported format, but its required signature is missing"}}},
        {"picture.bmp", fx::bytes("BM...."),
         {"bmp", "Windows bitmap", "still-image", PreviewKind::Image, Confidence::Medium,
          {"Extension matches a supported format; structural integrity was not validated"}}},
        {"Unsaved Document 3", fx::bytes("some text"),
         {std::nullopt, "Unknown file", "other", PreviewKind::Unsupported, Confidence::Medium,
          {"Located in or named like an application recovery artifact"}, models::RecoveryOrigin::OfficeCheckpoint}},
        {"~WRL0001.tmp", fx::bytes("xx"),
         {std::nullopt, "TMP", "other", PreviewKind::Unsupported, Confidence::Medium,
          {"Located in or named like an application recovery artifact"}, models::RecoveryOrigin::OfficeCheckpoint}},
        {"Office/AUTORECOVERY/report.asd", fx::bytes("xx"),
         {"office-recovery-artifact", "Microsoft Office recovery/backup artifact", "document", PreviewKind::Document,
          Confidence::Medium,
          {"Located in or named like an application recovery artifact", "Extension matches a supported document family"},
          models::RecoveryOrigin::OfficeCheckpoint}},
        {"Library/UnsavedFiles/draft.bin", fx::bytes("xx"),
         {std::nullopt, "BIN", "other", PreviewKind::Unsupported, Confidence::Medium,
          {"Located in or named like an application recovery artifact"}, models::RecoveryOrigin::OfficeCheckpoint}},
    };
    for (const Case& c : cases) {
        // Names with slashes place the file in subdirectories of the root, and two recovery rows
        // rely on that: what marks report.asd and draft.bin is the directory they are in.
        const std::string path = dir.write(c.name, fx::as_string(c.contents));
        // Unrecognized files are not asked for here, yet zeros.ts and the recovery artifacts
        // without a format are still expected back. An ambiguous extension or a recovery name is
        // reason enough to keep a file.
        EXPECT_EQ(describe_inspection(path, dir.path()), describe(c.expected)) << c.name;
    }
}

// Camera raw files built on TIFF begin with a plain TIFF header: the extension names the format,
// and a TIFF signature agrees with it. Other contents still disagree with a raw extension.
TEST(InspectFile, CameraRawFilesBuiltOnTiff) {
    oskavel_tests::TempDir dir;
    const std::string tiff_signature = "Matched TIFF/BigTIFF image byte signature";
    const std::string no_probe = "bounded structural probe not implemented";
    const std::string disagrees = "The filename extension does not agree with the detected file signature";
    struct Case {
        std::string name;
        Bytes contents;
        Expected expected;
    };
    // Fills in what the raw rows have in common. The evidence holds the TIFF signature and the
    // probe note but no disagreement line, and that absence is the point of these rows.
    auto raw = [&](std::string id, std::string name) {
        return Expected{std::move(id), std::move(name), "raw-image", PreviewKind::Image, Confidence::Medium,
                        {tiff_signature, no_probe}};
    };
    // The tolerance covers TIFF content under a raw extension and nothing wider. A JPEG called
    // holiday.nef stays a JPEG and is marked as disagreeing, and a TIFF called photo.jpg stays a
    // TIFF with the same mark, even though its make is Nikon.
    const std::vector<Case> cases = {
        {"DSC_0001.NEF", fx::tiff({.big_endian = true, .make = "NIKON CORPORATION", .model = "NIKON D750"}),
         raw("nikon-raw", "Nikon RAW")},
        {"DSC01234.ARW", fx::tiff({.make = "SONY", .model = "ILCE-7M3"}), raw("sony-raw", "Sony RAW")},
        {"IMGP0042.PEF", fx::tiff({.big_endian = true, .make = "PENTAX", .model = "PENTAX K-1"}),
         raw("pentax-raw", "Pentax RAW")},
        // "dng" is listed by Leica and Pentax too; the format is the first row that names it.
        {"L1000001.DNG", fx::tiff({.make = "LEICA CAMERA AG", .model = "LEICA Q2", .dng = true}),
         raw("adobe-dng", "Adobe Digital Negative")},
        {"scan.tif", fx::tiff({.make = "EPSON", .model = "Perfection V600"}),
         {"tiff", "TIFF/BigTIFF image", "still-image", PreviewKind::Image, Confidence::Medium,
          {tiff_signature, no_probe}}},
        {"holiday.nef", fx::jpeg({.size = 4096}),
         {"jpeg", "JPEG image", "still-image", PreviewKind::Image, Confidence::Medium,
          {"Matched JPEG image byte signature", "JPEG frame and scan structures close with EOI", disagrees}}},
        {"photo.jpg", fx::tiff({.make = "NIKON CORPORATION"}),
         {"tiff", "TIFF/BigTIFF image", "still-image", PreviewKind::Image, Confidence::Medium,
          {tiff_signature, no_probe, disagrees}}},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write(c.name, fx::as_string(c.contents));
        EXPECT_EQ(describe_inspection(path, dir.path()), describe(c.expected)) << c.name;
    }
}

TEST(InspectFile, BuildsTheFoundFile) {
    oskavel_tests::TempDir dir;
    const Bytes jpeg = fx::jpeg({.size = 4096});
    const std::string path = dir.write("photos/a.jpg", fx::as_string(jpeg));
    // UTIME_OMIT leaves the access time alone. The modification time has to be set after the file
    // is written, because writing would replace it.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto got = scan::inspect_file(path, dir.path(), false);
    ASSERT_TRUE(got && *got);
    const models::RecoveryItem& item = (*got)->item;
    // The identifier is built from the path relative to the scanned root, not from the absolute
    // path, so it does not depend on where the temporary directory happens to be.
    EXPECT_EQ(item.id, scan::stable_id("photos/a.jpg", 4096, 1700000000123ULL));
    EXPECT_EQ(item.source_path, path);
    EXPECT_EQ(item.display_name, "a.jpg");
    EXPECT_EQ(item.extension, "jpg");
    EXPECT_EQ(item.size, 4096u);
    // 123456789 ns is cut to 123 ms.
    EXPECT_EQ(item.modified_unix_ms, 1700000000123ULL);
    EXPECT_TRUE(item.recoverable);
    // A file shorter than the prefix limit counts with its full size.
    EXPECT_EQ((*got)->prefix_bytes, 4096u);

    // Only the first 256 KiB count as examined.
    const std::string big = dir.write("b.JPG", fx::as_string(fx::jpeg({.size = 300000})));
    auto big_got = scan::inspect_file(big, dir.path(), false);
    ASSERT_TRUE(big_got && *big_got);
    // 256 * 1024 = 262144, less than the 300000 bytes of the file.
    EXPECT_EQ((*big_got)->prefix_bytes, 262144u);
    // The extension is lowercased from "JPG", while the file itself keeps its name.
    EXPECT_EQ((*big_got)->item.extension, "jpg");

    // A name that is not UTF-8.
    const std::string odd = dir.write("caf\xE9.txt", "hello there, plain text");
    auto odd_got = scan::inspect_file(odd, dir.path(), false);
    ASSERT_TRUE(odd_got && *odd_got);
    // Byte E9 followed by "." is not valid UTF-8. The display name falls back to a fixed text as a
    // whole, whereas the source path keeps its readable part and has the bad byte replaced by
    // U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ((*odd_got)->item.display_name, "Recovered file");
    EXPECT_EQ((*odd_got)->item.source_path, dir.path() + "/caf\xEF\xBF\xBD.txt");
}

TEST(InspectFile, UnknownExtensionsAreNotOpened) {
    oskavel_tests::TempDir dir;
    const std::string path = dir.write("data.bin", "0123456789");
    // Non-blocking, so that reading the watch when there are no events returns -1 at once instead
    // of hanging the test.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Added after the file was written; the open made by the writing must not be counted.
    ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
    auto skipped = scan::inspect_file(path, dir.path(), false);
    // Success with an empty value: skipping a file is not an error.
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->has_value());
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the file was opened";

    // With broad scanning the same file is kept, at Low confidence, and the evidence gives the
    // setting as the reason.
    EXPECT_EQ(describe_inspection(path, dir.path(), true),
              describe(Expected{std::nullopt, "BIN", "other", PreviewKind::Unsupported, Confidence::Low,
                                {"Unrecognized file retained because broad scanning was enabled"}}));
    // Also proves that the watch works. Without an event here, the -1 above could just mean that
    // opens were never reported.
    EXPECT_GT(::read(watch, events, sizeof events), 0) << "broad scanning reads the file";
    ::close(watch);

    // Links, FIFOs and directories are not found files, even with a known extension.
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link.jpg").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so the type has to be
    // checked before a plain open.
    ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder.jpg").c_str(), 0700), 0);
    for (const char* name : {"link.jpg", "pipe.txt", "folder.jpg"}) {
        // Broad scanning is on, so "nothing" can only come from the type of the entry, not from
        // its name or content.
        EXPECT_EQ(describe_inspection(dir.file(name), dir.path(), true), "nothing") << name;
    }
    // A path that does not exist is reported as an error, unlike an entry of the wrong type, which
    // is passed over quietly.
    EXPECT_EQ(describe_inspection(dir.file("gone.jpg"), dir.path()),
              "error: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------------------------
// The walk

struct Recorder {
    // Progress reports in the order they came. Tests read back() as the final report and check its
    // phase.
    std::vector<models::ScanProgress> events;
    // Keeps the size of each sink call, since items runs all batches together and loses the
    // boundaries.
    std::vector<std::size_t> batches;
    std::vector<models::RecoveryItem> items;
    // Runs after a batch has been stored and supplies the result of the sink, so a test can cancel
    // or fail the scan from inside it. Left empty, the sink succeeds.
    std::function<oskavel_core::base::errors::IoResult<void>()> after_batch;

    auto progress() {
        // Captures this, so the Recorder must stay where it is and outlive the scan that uses the
        // callback. The same holds for sink.
        return [this](const models::ScanProgress& p) { events.push_back(p); };
    }
    auto sink() {
        return [this](std::span<const models::RecoveryItem> batch) -> oskavel_core::base::errors::IoResult<void> {
            // Recorded before after_batch is asked, so a batch that the sink then refuses is still
            // counted.
            batches.push_back(batch.size());
            // The span is only a view, so the items are copied out for checking after the scan.
            items.insert(items.end(), batch.begin(), batch.end());
            return after_batch ? after_batch() : oskavel_core::base::errors::IoResult<void>{};
        };
    }
};

// Runs a scan with defaults that suit most tests, so a call names just the limits, batch size,
// warning cap or cancel flag it is about.
oskavel_core::base::errors::IoResult<models::DirectoryScanSummary> walk(
    const std::string& root, Recorder& recorder, scan::ScanLimits limits = {}, std::uint64_t batch = 1000,
    std::optional<std::uint64_t> cap = 1000, const std::atomic<bool>* cancel = nullptr) {
    // The scan gets a reference to a flag, so a null cancel needs a real object to stand in. It is
    // const and false, and shared between calls without harm.
    static const std::atomic<bool> never{false};
    return scan::scan_directory_impl(root, limits, cancel ? *cancel : never, batch, recorder.progress(),
                                     recorder.sink(), cap);
}

TEST(ScanDirectory, RefusesBadArguments) {
    oskavel_tests::TempDir dir;
    const std::string file = dir.write("a.txt", "x");
    Recorder r;
    struct Case {
        std::string root;
        scan::ScanLimits limits;
        std::uint64_t batch;
        std::string message;
    };
    // The batch sizes 0 and 1001 lie just outside the permitted range of 1 to 1000; the other rows
    // use 1000, so their errors come from the root or the limits. A regular file and a missing
    // path get the same message.
    const Case cases[] = {
        {file, {}, 1000, "scan source must be a directory"},
        {dir.file("missing"), {}, 1000, "scan source must be a directory"},
        {dir.path(), {.max_entries = 0}, 1000, "scan limits must be greater than zero"},
        {dir.path(), {.max_depth = 0}, 1000, "scan limits must be greater than zero"},
        {dir.path(), {}, 0, "scan batch size must be between 1 and 1000"},
        {dir.path(), {}, 1001, "scan batch size must be between 1 and 1000"},
    };
    for (const Case& c : cases) {
        auto result = walk(c.root, r, c.limits, c.batch);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().kind, oskavel_core::base::errors::IoErrorKind::InvalidInput);
    }
    // One Recorder serves all rows, so this shows that none of the refused scans reported
    // progress.
    EXPECT_TRUE(r.events.empty());
}

TEST(ScanDirectory, EmptyRoot) {
    oskavel_tests::TempDir dir;
    Recorder r;
    // The "/./" at the end must be normalized away, as the next check on the root shows.
    auto summary = walk(dir.path() + "/./", r);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->root, dir.path());
    // The root itself counts as an entry.
    EXPECT_EQ(summary->scanned_entries, 1u);
    // With no items the sink is not called at all, not even with an empty batch.
    EXPECT_TRUE(r.batches.empty());
    ASSERT_EQ(r.events.size(), 1u);
    // Compares the whole JSON text, which pins key order and spelling as well as the values. The
    // final report has a fraction of 100, no current path and no time remaining.
    EXPECT_EQ(models::to_json(r.events[0]),
              R"({"phase":"Scan complete","scannedEntries":1,"discoveredItems":0,"currentPath":null,"fraction":100,)"
              R"("processedBytes":0,"totalBytes":null,"estimatedRemainingMs":0})");
}

TEST(ScanDirectory, BatchesAndEntryLimit) {
    oskavel_tests::TempDir dir;
    for (int i = 0; i < 2500; ++i) dir.write("f" + std::to_string(i) + ".txt", "plain text content");
    dir.write("skip.bin", "not a known extension");
    Recorder r;
    auto summary = walk(dir.path(), r);
    ASSERT_TRUE(summary);
    // 2500 items in batches of 1000 leave a remainder of 500, which must be handed over at the end
    // of the walk.
    EXPECT_EQ(r.batches, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(summary->discovered_items, 2500u);
    // 2500 text files, skip.bin and the root. skip.bin counts as an entry but not as an item.
    EXPECT_EQ(summary->scanned_entries, 2502u);
    // "plain text content" is 18 bytes long. skip.bin adds nothing, because a file with an unknown
    // extension is not read.
    EXPECT_EQ(summary->bytes_examined, 2500u * 18);
    // 2502 / 128 is 19 in whole numbers, one report for each full 128 entries, plus the final one:
    // 20.
    EXPECT_EQ(r.events.size(), 2502u / 128 + 1);
    EXPECT_EQ(r.events.back().discovered_items, 2500u);

    Recorder limited;
    // The root uses up one of the 3 entries. Reaching the limit is not a cancellation: the scan
    // succeeds, leaves a warning and ends with the usual "Scan complete".
    auto stopped = walk(dir.path(), limited, {.max_entries = 3});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->scanned_entries, 3u);
    EXPECT_FALSE(stopped->cancelled);
    EXPECT_EQ(stopped->warnings, std::vector<std::string>{"Scan stopped at the configured 3 entry safety limit"});
    EXPECT_EQ(limited.events.back().phase, "Scan complete");
}

TEST(ScanDirectory, ProgressEvery128thEntryOfAnyKind) {
    // A chain of nested directories, so the 128th entry is a directory whatever the listing order.
    for (const int entries : {127, 128}) {
        oskavel_tests::TempDir dir;
        std::string path = dir.path();
        // Starts at 1 because the root is an entry too: 127 nested directories and the root make
        // 128.
        for (int i = 1; i < entries; ++i) path += "/d";
        std::filesystem::create_directories(path);
        Recorder r;
        // The chain goes deeper than the default depth limit, which would end the walk before the
        // 128th entry.
        auto summary = walk(dir.path(), r, {.max_depth = 200});
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->scanned_entries, static_cast<std::uint64_t>(entries));
        if (entries == 127) {
            // Below 128 entries there is no report along the way, just the final one.
            EXPECT_EQ(r.events.size(), 1u);
        } else {
            ASSERT_EQ(r.events.size(), 2u);
            EXPECT_EQ(r.events[0].phase, "Scanning files");
            EXPECT_EQ(r.events[0].scanned_entries, 128u);
            // The 128th entry is the innermost directory, so the report names the very entry that
            // triggered it.
            EXPECT_EQ(r.events[0].current_path, path);
            // While the walk is running the total is not known, so there is no fraction.
            EXPECT_EQ(r.events[0].fraction, std::nullopt);
        }
    }
}

TEST(ScanDirectory, NeverFollowsLinksAndStopsAtTheDepthLimit) {
    oskavel_tests::TempDir dir;
    const std::string real = dir.write("a.txt", "hello world text");
    ASSERT_EQ(::symlink(real.c_str(), dir.file("link.txt").c_str()), 0);
    // Points back to the root; a walk that followed it would meet the same files again.
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("loop").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);  // must not block the walk
    std::string deep = dir.path();
    for (int i = 0; i < 65; ++i) deep += "/d";
    std::filesystem::create_directories(deep);
    std::ofstream(deep + "/too-deep.txt") << "below the limit";
    // Each level "/d" is two characters, so cutting 4 goes up two levels, to depth 63. The file in
    // it is at depth 64, the deepest that is still visited.
    std::ofstream(deep.substr(0, deep.size() - 4) + "/deepest.txt") << "at the limit";

    Recorder r;
    auto summary = walk(dir.path(), r);
    ASSERT_TRUE(summary);
    std::set<std::string> found;
    for (const auto& item : r.items) found.insert(item.display_name);
    // link.txt and pipe.txt have a known extension and are still left out, because of what they
    // are.
    EXPECT_EQ(found, (std::set<std::string>{"a.txt", "deepest.txt"}));
    // The root, a.txt, link.txt, loop, pipe.txt, 64 levels of d (the 65th is not listed) and
    // deepest.txt at depth 64.
    EXPECT_EQ(summary->scanned_entries, 1u + 4 + 64 + 1);
    // Passing over links and FIFOs and stopping at the depth limit are normal outcomes and leave
    // no warning.
    EXPECT_TRUE(summary->warnings.empty()) << joined(summary->warnings);
}

TEST(ScanDirectory, CancellationAndSinkErrors) {
    oskavel_tests::TempDir dir;
    for (int i = 0; i < 5; ++i) dir.write("f" + std::to_string(i) + ".txt", "plain text content");

    std::atomic<bool> cancel{true};
    Recorder before;
    // The flag is raised before the call, so not even the root is counted. Cancellation is a
    // successful result with a mark on it, not an error, and it still sends a final report.
    auto cancelled = walk(dir.path(), before, {}, 1000, 1000, &cancel);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_EQ(cancelled->scanned_entries, 0u);
    ASSERT_EQ(before.events.size(), 1u);
    EXPECT_EQ(before.events[0].phase, "Scan cancelled");

    // Raised from the sink after the first item: the walk stops before the next entry and still
    // hands over what it holds.
    cancel = false;
    Recorder during;
    during.after_batch = [&] {
        cancel = true;
        return oskavel_core::base::errors::IoResult<void>{};
    };
    // A batch size of 1 makes the sink run after the first item, which gives the lambda its chance
    // to cancel with four files still to come.
    auto stopped = walk(dir.path(), during, {}, 1, 1000, &cancel);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->cancelled);
    EXPECT_EQ(during.items.size(), 1u);
    EXPECT_EQ(during.events.back().phase, "Scan cancelled");

    Recorder failing;
    failing.after_batch = [] {
        return oskavel_core::base::errors::IoResult<void>(std::unexpected(
            oskavel_core::base::errors::make(oskavel_core::base::errors::IoErrorKind::Other, "Recovery catalog is unavailable")));
    };
    // Batches of 2 make the sink fail with files left over. The error goes to the caller
    // unchanged, and the single recorded batch shows that the sink was not called again with the
    // rest.
    auto failed = walk(dir.path(), failing, {}, 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Recovery catalog is unavailable");
    EXPECT_EQ(failing.batches.size(), 1u);
    EXPECT_TRUE(failing.events.empty()) << "no final progress after an error";
}

using oskavel_tests::as_nobody;

TEST(ScanDirectory, UnreadableEntriesBecomeWarnings) {
    oskavel_tests::TempDir dir;
    // Lets the other user enter the temporary directory; otherwise the walk would fail at the root
    // and not at the three entries prepared below.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    dir.write("ok.txt", "readable text here");
    const std::string secret = dir.write("secret.txt", "nobody may read this");
    const std::string other = dir.write("other.txt", "nor this");
    const std::string locked = dir.mkdirs("locked");
    dir.write("locked/inside.txt", "hidden text");
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    ASSERT_EQ(::chmod(other.c_str(), 0), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

    auto run = [&](std::optional<std::uint64_t> cap) {
        // Permission bits do not hold back the superuser, so under root the files with mode 0
        // would be readable and no warning would appear.
        return as_nobody([&] {
            Recorder r;
            auto summary = walk(dir.path(), r, {}, 1000, cap);
            if (!summary) return "error: " + summary.error().message;
            // Directory listing order is not fixed, so the warnings are sorted before comparing. A
            // set would also hide duplicates, which is why the number printed comes from
            // warning_count.
            std::set<std::string> sorted(summary->warnings.begin(), summary->warnings.end());
            std::string out = std::to_string(summary->warning_count) + " warnings, found";
            for (const auto& item : r.items) out += " " + item.display_name;
            out += "\n";
            for (const auto& w : sorted) out += w + "\n";
            return out;
        });
    };
    // Without a cap all three warnings are kept. The file inside "locked" gets none of its own,
    // since the walk cannot list it. Sorting puts "Permission" before "Skipped" and "other" before
    // "secret".
    EXPECT_EQ(run(std::nullopt),
              "3 warnings, found ok.txt\n"
              "Permission denied: " + other + "\n"
              "Permission denied: " + secret + "\n"
              "Skipped an inaccessible entry: could not read directory " + locked +
                  ": Permission denied (os error 13)\n");
    // With a cap of 2 the second kept line makes room for the count of the rest.
    const std::string capped = run(2);
    // The cap limits the lines kept, not the count, which stays at 3.
    EXPECT_TRUE(capped.starts_with("3 warnings, found ok.txt\n")) << capped;
    // One warning is kept, so 3 - 1 = 2 are omitted. Which one survives depends on the listing
    // order, so the text is searched rather than compared in full. The leading newline works
    // because "2" sorts before the letters that begin the other lines.
    EXPECT_NE(capped.find("\n2 additional scan warnings omitted\n"), std::string::npos) << capped;
    // Three lines: the heading, the one warning kept and the count of the rest.
    EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 3) << capped;
}

TEST(DirectoryWalker, KeepsAtMostTenHandlesOpen) {
    oskavel_tests::TempDir dir;
    std::set<std::string> expected;
    std::string path = dir.path();
    for (int level = 0; level < 25; ++level) {
        path += "/level" + std::to_string(level);
        // path is absolute while write takes a name below the temporary directory, so the root and
        // its slash are cut off. The + 1 is for the slash.
        for (int i = 0; i < 3; ++i) expected.insert(dir.write(path.substr(dir.path().size() + 1) + "/f" + std::to_string(i), "x"));
        expected.insert(path);
    }
    // A second branch, so that the walk also has to return to a shallow level after or before the
    // long chain.
    expected.insert(dir.mkdirs("side/a/b"));
    expected.insert(dir.path() + "/side");
    expected.insert(dir.path() + "/side/a");
    expected.insert(dir.path());

    scan::DirectoryWalker walker(dir.path(), 100);
    std::set<std::string> seen;
    std::size_t most_open = 0;
    for (auto step = walker.next(); step != scan::DirectoryWalker::Step::Done; step = walker.next()) {
        // The description is evaluated only if the check fails, which is when there may be an
        // error to read.
        ASSERT_EQ(step, scan::DirectoryWalker::Step::Entry) << walker.error().description;
        // insert reports false for a path already seen. Together with the comparison of the sets
        // below, this shows that each entry is yielded exactly once.
        EXPECT_TRUE(seen.insert(walker.entry().path).second) << "twice: " << walker.entry().path;
        most_open = std::max(most_open, walker.open_handles());
    }
    EXPECT_EQ(seen, expected);
    // Equality tests both sides: the walker never goes above ten, and the tree of 25 levels really
    // drives it to the limit.
    EXPECT_EQ(most_open, 10u);
}

TEST(DirectoryWalker, StaysInTheTreeWhenADirectoryIsSwappedMidWalk) {
    enum class Swap { ForLink, ForDirectory };
    struct Case {
        std::string label;
        std::size_t max_open;
        std::uint64_t swap_at_depth;  // swapped when the first entry this deep is yielded
        Swap swap;
        bool read_ahead;  // the swapped directory's handle was closed before its next child
    };
    // With two handles, "a" is read ahead and closed by the time its first child's "deep/f" is
    // yielded; with ten it stays open throughout.
    const Case cases[] = {
        {"open, swapped for a link", 10, 1, Swap::ForLink, false},
        {"open, swapped for another directory", 10, 1, Swap::ForDirectory, false},
        {"read ahead, swapped for a link", 2, 4, Swap::ForLink, true},
        {"read ahead, swapped for another directory", 2, 4, Swap::ForDirectory, true},
    };
    for (const Case& c : cases) {
        // Adds the label to any failure in this round, since the four cases share the same lines.
        SCOPED_TRACE(c.label);
        oskavel_tests::TempDir dir;
        const std::string root = dir.mkdirs("root");
        for (const char* child : {"p", "q"}) {
            // Both trees use the child names "p" and "q", so a walker that went back to "a" by
            // name would find matching directories in the replacement. The differing file names
            // then reveal which tree was read.
            dir.write("root/a/" + std::string(child) + "/deep/f", "inside");
            dir.write("outside/" + std::string(child) + "/deep/secret", "outside the scanned tree");
        }
        const std::string a = root + "/a";

        scan::DirectoryWalker walker(root, 100, c.max_open);
        std::vector<std::string> errors;
        std::size_t inside_files = 0;
        bool swapped = false;
        for (auto step = walker.next(); step != scan::DirectoryWalker::Step::Done; step = walker.next()) {
            if (step == scan::DirectoryWalker::Step::Error) {
                errors.push_back(walker.error().description);
                // An error step carries no entry to examine, and the walk goes on after it.
                continue;
            }
            const std::string& path = walker.entry().path;
            EXPECT_EQ(path.find("secret"), std::string::npos) << path;
            if (path.ends_with("/deep/f")) ++inside_files;
            // The flag keeps the swap to one: with two handles a second file at depth 4 would
            // otherwise trigger it again if the walk went on to it.
            if (!swapped && walker.entry().depth == c.swap_at_depth) {
                swapped = true;
                ASSERT_EQ(::rename(a.c_str(), dir.file("moved-away").c_str()), 0);
                const std::string outside = dir.file("outside");
                // Can take the name "a" because the rename above has just freed it. Swapping in a
                // real directory is the harder case, as refusing to follow links would not detect
                // it.
                ASSERT_EQ(c.swap == Swap::ForLink ? ::symlink(outside.c_str(), a.c_str())
                                                  : ::rename(outside.c_str(), a.c_str()),
                          0);
            }
        }
        // Without a swap the checks below would describe an undisturbed walk.
        ASSERT_TRUE(swapped);
        if (c.read_ahead) {
            // The rest of the replaced directory is skipped, and said so once.
            EXPECT_EQ(inside_files, 1u);
            // The message names the path as it was listed, and the exact comparison rules out a
            // second error for the other child.
            EXPECT_EQ(errors, std::vector<std::string>{"could not read directory " + a +
                                                       ": it was replaced during the scan"});
        } else {
            // The open handle keeps to the directory that was listed, wherever it went.
            EXPECT_EQ(inside_files, 2u);
            EXPECT_TRUE(errors.empty()) << joined(errors);
        }
    }
}

}  // namespace
