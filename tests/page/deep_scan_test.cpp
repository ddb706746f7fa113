// Deep scans of disk images at the commands level: the build's pinned PhotoRec carves raw images
// made here (pictures at sector boundaries between zeros); the output destination and the images
// lie on a volume of the recorded machine.
#include "features/scanning/deep_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "domain/carved_files.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/jobs.hpp"
#include "features/scanning/deep_scan_run.hpp"
#include "features/scanning/quick_scan.hpp"
#include "features/scanning/scan_outcome.hpp"
#include "features/scanning/scan_start.hpp"
#include "generated/oskavel_build_config.hpp"
#include "page/commands/keep_everything.hpp"
#include "page/commands/recovery.hpp"
#include "page/commands/results.hpp"
#include "page/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace deep_scan = oskavel_desktop::scanning::deep_scan;
namespace deep_scan_run = oskavel_desktop::scanning::deep_scan_run;
namespace carved = oskavel_desktop::carved_files;
namespace scan_start = oskavel_desktop::scanning::scan_start;
namespace keep = oskavel_desktop::commands::keep_everything;
namespace recovery = oskavel_desktop::commands::recovery;
namespace results = oskavel_desktop::commands::results;
namespace jobs = oskavel_desktop::jobs;
namespace catalog = oskavel_desktop::catalog;
namespace json = oskavel_core::base::json;
namespace models = oskavel_core::found_files::models;
namespace photorec = oskavel_core::engines::photorec;
namespace fs = std::filesystem;
using oskavel_tests::member;
using oskavel_tests::json_text;
using oskavel_tests::read_file;
using oskavel_tests::sha256_of;

// A picture drawn by ImageMagick, in the format its name says.
std::string picture(const std::string& directory, const std::string& name, const std::string& drawing) {
    // The two install places of ImageMagick are tried in turn, so one failed run is tolerated and
    // the expectation only fails when neither path works. The result is the encoded file's bytes,
    // not its path.
    const std::string path = directory + "/" + name;
    auto made = oskavel_tests::loop_devices::run_tool("/usr/local/bin/convert", {"-size", "96x64", drawing, path});
    if (!made) made = oskavel_tests::loop_devices::run_tool("/usr/bin/convert", {"-size", "96x64", drawing, path});
    EXPECT_TRUE(made) << made.error();
    return read_file(path);
}

// A raw image of `bytes` zeros with each piece written at its offset.
void raw_image(const std::string& path, std::uint64_t bytes, const std::vector<std::pair<std::uint64_t, std::string>>& pieces,
               unsigned mode = 0644) {
    {
        // The inner braces close the stream, and so flush it, before the mode is changed. A mode
        // without write permission therefore cannot get in the way of the writes above it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // One zero byte at the last offset sets the length, and the skipped range reads back as
        // zeros. For 2 << 20 bytes the byte lands at offset 2,097,151. `bytes` must be at least 1,
        // since 0 - 1 wraps to a huge offset; that is why empty images are made with one byte and
        // truncated afterwards.
        out.seekp(static_cast<std::streamoff>(bytes - 1));
        out.put('\0');
        // Pieces go in after the length is set, so they overwrite zeros. A piece running past
        // `bytes` would make the file longer than asked.
        for (const auto& [offset, piece] : pieces) {
            out.seekp(static_cast<std::streamoff>(offset));
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    ::chmod(path.c_str(), mode);
}

// Builds a PhotoRec record by hand, with no file behind it: the path lies under /out, which
// nothing here creates. Times are in seconds, so the default 1,700,000,000 must come out of the
// conversion as 1,700,000,000,000 milliseconds.
photorec::PhotoRecRecoveredFile record(const std::string& name, std::optional<std::string> extension,
                                       std::optional<std::uint64_t> modified = 1'700'000'000) {
    photorec::PhotoRecRecoveredFile file;
    file.relative_path = "recovered.1/" + name;
    file.id = "photorec:" + file.relative_path;
    file.path = "/out/" + file.relative_path;
    file.file_name = name;
    file.extension = std::move(extension);
    file.size_bytes = 1234;
    file.modified_unix_seconds = modified;
    // The marker follows from the first letter of the name in either case, so a test picks it by
    // naming the file. The name must not be empty, because front() of an empty string is
    // undefined.
    switch (name.front()) {
        case 'f': case 'F': file.kind = photorec::PhotoRecNamePrefix::F; break;
        case 'b': case 'B': file.kind = photorec::PhotoRecNamePrefix::B; break;
        case 't': case 'T': file.kind = photorec::PhotoRecNamePrefix::T; break;
        default: file.kind = photorec::PhotoRecNamePrefix::Other;
    }
    return file;
}

// Each case passes through `record` and then `photorec_item`. The extension settles format, kind
// and preview, while the first letter settles confidence and evidence: compare f0000100.jpg with
// x0000107.jpg, which differ in nothing but the last two.
TEST(CarvedRows, EachRecordBecomesOneFoundFile) {
    // An empty `format_name` and a null `format_id` do not always mean that the value must be
    // absent; the loop decides below which of them are compared.
    struct Case {
        std::string name;
        std::optional<std::string> extension;
        std::optional<std::string> format_id;
        std::string format_name, kind;
        models::PreviewKind preview;
        models::Confidence confidence;
        std::string evidence;
    };
    // The three sentences pair with the marker: F gives this one with medium confidence, B the
    // damaged one with low, and a letter that is neither, such as x, the unknown one, also with
    // low.
    const std::string complete = "PhotoRec recovered a complete candidate by file signature";
    const std::string damaged = "PhotoRec marked this candidate as damaged or incomplete";
    const std::string unknown = "PhotoRec produced a candidate with an unknown result marker";
    using P = models::PreviewKind;
    using C = models::Confidence;
    const Case cases[] = {
        {"f0000100.jpg", "jpg", "jpeg", "JPEG image", "still-image", P::Image, C::Medium, complete},
        {"F0000101.png", "png", "png", "PNG image", "still-image", P::Image, C::Medium, complete},
        {"b0000102.pdf", "pdf", "pdf", "", "document", P::Document, C::Low, damaged},
        {"f0000103.txt", "txt", std::nullopt, "", "document", P::Text, C::Medium, complete},
        {"f0000104.zip", "zip", std::nullopt, "", "archive", P::Unsupported, C::Medium, complete},
        {"f0000105.xyz", "xyz", std::nullopt, "XYZ", "other", P::Unsupported, C::Medium, complete},
        {"f0000106", std::nullopt, std::nullopt, "Recovered file", "other", P::Unsupported, C::Medium, complete},
        {"x0000107.jpg", "jpg", "jpeg", "JPEG image", "still-image", P::Image, C::Low, unknown},
    };
    for (const Case& c : cases) {
        const models::RecoveryItem item = carved::photorec_item(record(c.name, c.extension));
        EXPECT_EQ(item.id, "photorec:recovered.1/" + c.name) << c.name;
        EXPECT_EQ(item.source_path, "/out/recovered.1/" + c.name) << c.name;
        EXPECT_EQ(item.display_name, c.name);
        EXPECT_EQ(item.extension, c.extension) << c.name;
        // A null id in the table has two meanings. For txt and zip the id is left unchecked,
        // whereas for xyz and the name without an extension the next condition demands that there
        // is none.
        if (c.format_id) {
            EXPECT_EQ(item.format_id, c.format_id) << c.name;
        }
        if (c.extension == "xyz" || !c.extension) {
            EXPECT_EQ(item.format_id, std::nullopt) << c.name;
        }
        // Cases with an empty name, such as pdf, skip this comparison. An unknown extension is
        // expected in capitals (xyz gives XYZ), and a missing one gives "Recovered file".
        if (!c.format_name.empty()) {
            EXPECT_EQ(item.format_name, c.format_name) << c.name;
        }
        EXPECT_EQ(item.kind, c.kind) << c.name;
        EXPECT_EQ(item.preview_kind, c.preview) << c.name;
        EXPECT_EQ(item.confidence, c.confidence) << c.name;
        EXPECT_EQ(item.evidence, std::vector<std::string>{c.evidence}) << c.name;
        EXPECT_EQ(item.origin, models::RecoveryOrigin::Carved);
        EXPECT_TRUE(item.recoverable);
        EXPECT_EQ(item.size, 1234u);
        EXPECT_EQ(item.modified_unix_ms, 1'700'000'000'000u);
    }
    // 2^60 seconds times 1000 is about 1.15e21, past the 64-bit limit of about 1.8e19. An
    // unchecked product would wrap to a false date, so no date is the expected answer.
    EXPECT_EQ(carved::photorec_item(record("f1.jpg", "jpg", std::uint64_t{1} << 60)).modified_unix_ms, std::nullopt)
        << "a time that overflows in milliseconds is left out";
    EXPECT_EQ(carved::photorec_item(record("f1.jpg", "jpg", std::nullopt)).modified_unix_ms, std::nullopt);
}

TEST(CarvedRows, TheReportOfARunByItsEnd) {
    // One summary serves all the cases, with just its outcome and exit code changed per case. The
    // diagnostic is there every time, so the completed and cancelled cases also prove that it is
    // dropped from their warnings.
    photorec::PhotoRecRunSummary summary;
    summary.diagnostics = {"PhotoRec: Unable to open file or device [physical device]"};
    summary.recovered_files = 7;
    struct Case {
        photorec::PhotoRecOutcome outcome;
        std::optional<int> code;
        std::vector<std::string> warnings;
        bool cancelled;
        std::string source;
    };
    const std::string diagnostic = summary.diagnostics.front();
    const Case cases[] = {
        {photorec::PhotoRecOutcome::Completed, 0, {}, false, "/Volumes/Installer/card.img"},
        {photorec::PhotoRecOutcome::Cancelled, std::nullopt, {}, true, "/Volumes/CAM (A)/disk2-loop0.img"},
        {photorec::PhotoRecOutcome::Failed, 1,
         {diagnostic, "PhotoRec stopped with exit code Some(1); partial results remain available"}, false,
         "/Volumes/Installer/card.img"},
        {photorec::PhotoRecOutcome::Failed, std::nullopt,
         {diagnostic, "PhotoRec stopped with exit code None; partial results remain available"}, false, "Untitled"},
    };
    // For a failed run the diagnostics come first and the exit sentence last. A missing code is
    // written as None and a code of 1 as Some(1).
    for (const Case& c : cases) {
        summary.outcome = c.outcome;
        summary.exit_code = c.code;
        const models::ScanReport report = carved::photorec_report(c.source, 4096, summary);
        EXPECT_EQ(report.source, c.source);
        EXPECT_EQ(report.warnings, c.warnings);
        EXPECT_EQ(report.cancelled, c.cancelled);
        // The number of entries scanned is taken from the files recovered (7), and the bytes
        // examined from the size passed in (4096).
        EXPECT_EQ(report.scanned_entries, 7u);
        EXPECT_EQ(report.bytes_examined, 4096u);
        // The report carries totals without rows; the rows reach the catalog through `CarvingSink`
        // while the carve runs.
        EXPECT_TRUE(report.items.empty());
    }
}

// The device paths a deep scan's texts must not show. On this host the engine is handed the
// node behind a path (/dev/loop0p1 for /dev/rdisk3s1), so those nodes are hidden too.
class MappedNodes final : public oskavel_desktop::volumes::tools::DeviceNodes {
public:
    // Opening fails with ENOENT for every path, so what the redaction test gets from this host can
    // rest on path translation alone.
    oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> open_read_only(const std::string&) override {
        return oskavel_core::base::errors::fail(oskavel_core::base::errors::from_errno(ENOENT));
    }
    oskavel_core::base::errors::IoResult<void> examine(const std::string&) override { return {}; }
    // Paths outside the two mapped ones come back unchanged, so a path may be its own node.
    std::string node_path(const std::string& path) override {
        if (path == "/dev/rdisk3s1") return "/dev/loop0p1";
        if (path == "/dev/rdisk3") return "/dev/loop0";
        return path;
    }
};

// A scan's folder is named by the second and the application's count of jobs; a run ended in its
// first second leaves that name taken for the next application's first scan.
TEST(PlannedOutput, ANameAlreadyTakenIsNotPlannedAgain) {
    // The name is made of the second and the job number padded to eight digits, with " 2", " 3"
    // and so on added while the name is taken. Planning creates nothing, which is why the test has
    // to make the folder itself before asking again.
    oskavel_tests::TempDir destination;
    const std::string first = destination.path() + "/Oskavel Scan 100-00000001";
    EXPECT_EQ(deep_scan::planned_output_path(destination.path(), 100, 1), first);
    ASSERT_TRUE(std::filesystem::create_directory(first));
    EXPECT_EQ(deep_scan::planned_output_path(destination.path(), 100, 1), first + " 2");
    // The unnamed stream is destroyed at the end of this statement, so the file is closed and in
    // place before the next call.
    std::ofstream(first + " 2") << "a file, not a folder, still takes the name";
    // The link points nowhere, so a check that follows links would find the name " 3" free. The
    // expected " 4" holds only if the link itself is seen.
    std::filesystem::create_symlink("/nowhere", first + " 3");
    EXPECT_EQ(deep_scan::planned_output_path(destination.path(), 100, 1), first + " 4");
    // Another second gives another name, so the suffix starts afresh even though job number 1 is
    // the same.
    EXPECT_EQ(deep_scan::planned_output_path(destination.path(), 101, 1),
              destination.path() + "/Oskavel Scan 101-00000001");
}

TEST(DeviceRedaction, EveryFormOfTheSourcePathsAndNothingElse) {
    // The volume comes before its disk because the disk's path is a prefix of the volume's.
    // Replacing /dev/rdisk3 first would turn /dev/rdisk3s1 into "[physical device]s1".
    const std::vector<std::string> volume = {"/dev/rdisk3s1", "/dev/rdisk3"};
    struct Case {
        std::string name, in;
        std::vector<std::string> device_paths;
        std::string out;
    };
    // Matching is by substring, as the disk listed twice shows: with no path for the partition,
    // /dev/rdisk4s2 keeps its "s2". The empty path needs its own case because an empty string
    // matches at every position in a text.
    const Case cases[] = {
        {"volume and its disk", "read error on /dev/rdisk3s1 (/dev/rdisk3)", volume,
         "read error on [physical device] ([physical device])"},
        {"backslash form", "open \\dev\\rdisk3 failed", volume, "open [physical device] failed"},
        {"block-device form stays", "mounted /dev/disk3s1", volume, "mounted /dev/disk3s1"},
        {"nothing to replace", "Pass 1 - Reading sector 100/200", volume, "Pass 1 - Reading sector 100/200"},
        {"a disk listed twice", "/dev/rdisk4 and /dev/rdisk4s2", {"/dev/rdisk4", "/dev/rdisk4"},
         "[physical device] and [physical device]s2"},
        {"no paths", "/dev/rdisk3s1", {}, "/dev/rdisk3s1"},
        {"empty path ignored", "a/b", {""}, "a/b"},
        {"linux nodes, partition before disk", "Unable to open /dev/loop0p1 on /dev/loop0",
         {"/dev/rdisk3s1", "/dev/rdisk3", "/dev/loop0p1", "/dev/loop0"},
         "Unable to open [physical device] on [physical device]"},
    };
    for (const Case& c : cases) EXPECT_EQ(carved::redact_device_paths(c.in, c.device_paths), c.out) << c.name;

    // Through a setup: a disk image has no device paths; a volume brings its own and, on this
    // host, the nodes behind them.
    oskavel_desktop::volumes::tools::Host host;
    host.nodes = std::make_shared<MappedNodes>();
    // A setup without a live source stands for a disk image, so the message keeps the image's
    // path: the user chose that file and needs to see its name.
    deep_scan::DeepScanSetup image;
    const std::string named = "Unable to open file or device /images/disk2-loop0.img: Permission denied";
    EXPECT_EQ(deep_scan::redact_deep_scan_message(named, image, host), named);

    oskavel_desktop::volumes::DiscoveredVolume discovered;
    discovered.raw_device_path = "/dev/rdisk3s1";
    discovered.backing_raw_device_path = "/dev/rdisk3";
    deep_scan::DeepScanSetup live;
    live.live_source = oskavel_desktop::sources::ResolvedLiveSource(discovered);
    // The list holds the volume, its disk, and then their nodes in the same order. Both pairs thus
    // keep the longer path ahead of its prefix.
    EXPECT_EQ(deep_scan::redaction_paths(live, host),
              (std::vector<std::string>{"/dev/rdisk3s1", "/dev/rdisk3", "/dev/loop0p1", "/dev/loop0"}));
    EXPECT_EQ(deep_scan::redact_deep_scan_message("/dev/loop0p1: short read at /dev/rdisk3", live, host),
              "[physical device]: short read at [physical device]");
}

// Fixture for real carves. `start` hands a request to the application, the scan then reports
// through `sink` and stores its rows in `state.catalog`, and `carve` waits for both before a test
// looks at the job. Tests about the run itself bypass `start` and call `run_deep_scan` directly.
class DeepScan : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the members left unset below are not used.
        if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
        // The root is resolved up front because the tests compare stored paths with strings built
        // from it. A temporary directory reached through a link would otherwise make equal places
        // look different.
        root = oskavel_core::base::paths::canonicalize(temp.path()).value();
        // Output and images share one recorded device, so an ordinary carve here writes to the
        // volume its image lies on. `elsewhere` is on a second device, for copies that must leave
        // that volume.
        output = make_on("output", "/dev/disk5s1", "/Volumes/Installer");
        images = make_on("images", "/dev/disk5s1", "/Volumes/Installer");
        elsewhere = make_on("elsewhere", "/dev/disk4s1", "/Volumes/CAM (A)");
        state = oskavel_tests::open_state(temp.mkdirs("data"));
        pictures = temp.mkdirs("pictures");
        // `png` and `jpeg` hold the bytes of the pictures rather than their paths. The same bytes
        // are written into the images and compared with what is carved and recovered.
        png = picture(pictures, "a.png", "plasma:fractal");
        jpeg = picture(pictures, "b.jpg", "gradient:red-blue");
    }

    std::string make_on(const std::string& name, const std::string& device, const std::string& mount_point) {
        const std::string path = root + "/" + name;
        fs::create_directories(path);
        // The directory is real but its device and mount point are told to the recorded machine. A
        // path that was not placed has no such answer, which matters for folders a scan creates
        // later.
        machine.tools->place(path, device, mount_point);
        return path;
    }

    // A 2 MiB image with the PNG at sector 128 and the JPEG at sector 1024.
    std::string two_pictures(const std::string& name, unsigned mode = 0644) {
        const std::string path = images + "/" + name;
        // The PNG starts at byte 65,536 and the JPEG at byte 524,288, which leaves the PNG 458,752
        // bytes before it would run into the JPEG. Moving either one changes the file names that
        // PhotoRec gives and the tests expect.
        raw_image(path, 2 << 20, {{128 * 512, png}, {1024 * 512, jpeg}}, mode);
        return path;
    }

    static std::string image_request(const std::string& image, const std::optional<std::string>& out,
                                     const std::string& kind = "deep", const std::string& extra = "") {
        // `kind` and `extra` go in as raw text, unlike the paths, which are quoted by `json_text`.
        // `extra` must begin with its own comma, and the closing brace is added after it.
        std::string request = R"({"source":{"kind":"diskImage","path":)" + json_text(image) + R"(},"scanKind":")" + kind + "\"";
        // Without an output the key is left out altogether, so the request differs from one with
        // an empty path.
        if (out) request += R"(,"outputPath":)" + json_text(*out);
        return request + extra + "}";
    }

    std::expected<std::string, oskavel_desktop::errors::Failure> start(const std::string& request_json,
                                                                       const oskavel_desktop::host::AppHandle& with) {
        // The request goes through the same JSON reader as one from the page, so field names and
        // kinds are tested along with the scan. The application is a parameter so that a test can
        // start from an installation without an engine.
        auto request = scan_start::StartScanRequest::read(json::parse(request_json).value());
        EXPECT_TRUE(request) << request.error().to_string();
        return scan_start::start_scan_inner(with, machine.host, std::move(*request), state);
    }
    std::expected<std::string, oskavel_desktop::errors::Failure> start(const std::string& request_json) {
        return start(request_json, app);
    }

    // Starts a carve of `image` into the output folder and waits for its end; the job.
    catalog::JobSummary carve(const std::string& image) {
        // Taken before the start, because a quick scan may send its own completion before the loop
        // below runs. Counting up to this point leaves that event out.
        const std::size_t before = sink->events().size();
        auto started = start(image_request(image, output));
        EXPECT_TRUE(started) << started.error().text();
        // A refused start gives back an empty summary, so the caller's own checks on status or
        // output folder fail instead of the wait running to its limit.
        if (!started) return {};
        std::size_t completes = 0;
        for (std::size_t i = 0; i < before; ++i) completes += sink->events()[i].name == "scan-complete";
        // The second argument picks which completion to wait for, counted from 0. With one earlier
        // scan in the test `completes` is 1, so the wait is for the second event and is not
        // satisfied by the old one.
        auto complete = sink->wait_for("scan-complete", completes, std::chrono::seconds(60));
        EXPECT_TRUE(complete);
        // The thread lets go of the job just after its last event.
        EXPECT_TRUE(oskavel_tests::eventually([&] { return !running(*started); })) << "the scan never let go of its job";
        // Read after the job is let go, so the copy has the status and counts the scan ended with.
        // Tests later compare it with a fresh read to show that a refusal changed nothing.
        catalog::JobSummary done = job(*started);
        // The recorded machine answers for the paths it was told of: the new folder is on the
        // output's volume.
        if (done.working_output_path) machine.tools->place(*done.working_output_path, "/dev/disk5s1", "/Volumes/Installer");
        return done;
    }

    // recover_selected of `selection` (its JSON) from the job into `destination`, waited for.
    std::expected<recovery::RecoveryRunReport, oskavel_desktop::errors::Failure> recover(
        const std::string& job_id, const std::string& selection, const std::string& destination) {
        // `selection` is inserted as raw JSON, so it must be a complete object such as the one
        // `one` builds.
        const std::string request = R"({"jobId":)" + json_text(job_id) + R"(,"selection":)" + selection +
                                    R"(,"destinationPath":)" + json_text(destination) + "}";
        auto parsed = recovery::RecoverRequest::read(json::parse(request).value());
        EXPECT_TRUE(parsed) << parsed.error().to_string();
        std::promise<std::expected<recovery::RecoveryRunReport, oskavel_desktop::errors::Failure>> replied;
        // The reply comes through a callback, and the promise turns it into a plain return value.
        // The callback refers to the local promise, which is sound because the function does not
        // return before the reply has arrived.
        recovery::recover_selected(runtime, app, machine.host, state, std::move(*parsed),
                                   [&](auto reply) { replied.set_value(std::move(reply)); });
        return replied.get_future().get();
    }
    static std::string one(const models::RecoveryItem& item) {
        return R"({"kind":"explicit","ids":[)" + json_text(item.id) + "]}";
    }

    bool running(const std::string& id) {
        // A job is running for as long as its id is in this map; the flag stored under it tells
        // whether a cancel was asked. Tests use this to make a finished job look busy by adding an
        // entry.
        auto flags = state.cancel_flags->lock();
        return (*flags)->contains(id);
    }

    catalog::JobSummary job(const std::string& id) {
        // The lock lasts until the return, and the summary is handed out by value, so callers hold
        // no lock afterwards. The two value() calls unwrap first the read and then the row, and a
        // missing job throws.
        auto held = state.catalog->lock();
        return (*held)->get_job(id).value().value();
    }
    std::vector<catalog::JobSummary> all_jobs() {
        auto held = state.catalog->lock();
        return (*held)->list_jobs(100).value();
    }
    std::vector<models::RecoveryItem> items(const std::string& id) {
        auto held = state.catalog->lock();
        // An empty filter and a default start ask for the first page of all rows. The limit of
        // 1000 is far above the two or three files a job holds here.
        catalog::ResultFilter filter;
        auto page = (*held)->page_results(id, filter, {}, 1000).value();
        std::vector<models::RecoveryItem> out;
        for (auto& result : page.results) out.push_back(std::move(result.item));
        return out;
    }
    const models::RecoveryItem* by_extension(const std::vector<models::RecoveryItem>& found, const std::string& extension) {
        // The first match wins. The pointer leads into the caller's vector, so the result of
        // `items` has to be kept in a named variable for as long as the row is used.
        for (const auto& item : found) {
            if (item.extension == extension) return &item;
        }
        return nullptr;
    }
    std::vector<std::string> scan_folders() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(output)) {
            if (entry.path().filename().string().starts_with("Oskavel Scan ")) out.push_back(entry.path().string());
        }
        // Directory iteration has no set order, so the names are sorted to make the list the same
        // on each run.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first, so it is destroyed last: the catalog, the application and the runtime below
    // are gone before the directory they work in.
    oskavel_tests::TempDir temp;
    std::string root, output, images, elsewhere, pictures, png, jpeg;
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    oskavel_desktop::state::AppState state;
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    // The build directory is what lets the application find its engine. The refusal test makes an
    // application from the sink alone and gets "engineUnavailable".
    oskavel_desktop::host::AppHandle app = oskavel_tests::make_app(sink, {std::nullopt, OSKAVEL_BUILD_DIR});
    oskavel_desktop::runtime::Runtime runtime;
};

TEST_F(DeepScan, RefusalsAtTheStartLeaveNothingBehind) {
    const std::string image = two_pictures("card.img");
    // An empty image takes two steps, since `raw_image` cannot make a file of length 0: one byte
    // is written, then cut off.
    const std::string empty = images + "/empty.img";
    raw_image(empty, 1, {});
    ::truncate(empty.c_str(), 0);
    ::chmod(empty.c_str(), 0444);
    // Opening a pipe with no writer normally blocks. The start has to turn it down by its file
    // type, or this case would hang instead of failing.
    const std::string fifo = images + "/pipe.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // `uses_sequence` marks the refusals that come after a job number was taken. Those about the
    // image or the scan kind come before it, and those about the destination come after.
    struct Case {
        std::string name, request, error;
        bool uses_sequence;
    };
    const Case cases[] = {
        {"quick scan", image_request(image, output, "quick"), "Disk images require a deep recovery scan", false},
        {"unknown-encryption consent", image_request(image, output, "deep", R"(,"acknowledgeUnknownEncryptionWholeMediaCarve":true)"),
         "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device", false},
        {"missing image", image_request(images + "/gone.img", output),
         "The disk image is unavailable: No such file or directory (os error 2)", false},
        {"a directory", image_request(images, output), "The selected disk image is not a readable file", false},
        {"a FIFO", image_request(fifo, output), "The selected disk image is not a readable file", false},
        {"the null device", image_request("/dev/null", output), "The selected disk image is not a readable file", false},
        {"an empty file", image_request(empty, output), "The disk image is empty", false},
        {"no output", image_request(image, std::nullopt), "Choose a recovery destination before starting a deep scan", true},
        {"missing output", image_request(image, output + "/gone"),
         "The recovery destination could not be verified: No such file or directory (os error 2)", true},
    };
    // A fresh state has 1 as its next number. The case without an output moves it to 2 and the one
    // with a missing output to 3, while the others leave it as it was.
    std::uint64_t expected_sequence = 1;
    for (const Case& c : cases) {
        auto refused = start(c.request);
        ASSERT_FALSE(refused.has_value()) << c.name;
        // The exact sentence is compared, so a case that is refused at an earlier check than
        // intended fails here.
        EXPECT_EQ(refused.error(), c.error) << c.name;
        expected_sequence += c.uses_sequence;
        EXPECT_EQ(state.job_sequence->load(), expected_sequence) << c.name;
    }

    // An installation whose directories hold no engine.
    auto no_engine = start(image_request(image, output), oskavel_tests::make_app(sink));
    ASSERT_FALSE(no_engine.has_value());
    const auto record = no_engine.error().record();
    EXPECT_EQ(record.message, "The packaged PhotoRec recovery engine is unavailable");
    EXPECT_EQ(record.code, "engineUnavailable");
    // Trying again cannot supply a missing engine, so the failure is not marked retryable, unlike
    // the io failures of a carve.
    EXPECT_FALSE(record.retryable);

    // Checked once after all the refusals, so a job, folder or event left by any one of them shows
    // up here.
    EXPECT_TRUE(all_jobs().empty());
    EXPECT_TRUE(scan_folders().empty());
    EXPECT_TRUE(sink->events().empty());
}

TEST_F(DeepScan, AnImageIsCarvedIntoTheCatalogAndKeptUnchanged) {
    const std::string image = two_pictures("card.img");
    const auto digest = sha256_of(image);
    ASSERT_TRUE(digest) << digest.error();
    // Through a link, kept under the image's own path; the output on the image's own volume.
    const std::string link = elsewhere + "/card-link.img";
    fs::create_symlink(image, link);

    std::vector<std::uint64_t> scanned;
    auto started = start(image_request(link, output));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(started->ends_with("-00000001"));
    const auto complete = sink->wait_for("scan-complete", 0, std::chrono::seconds(60));
    ASSERT_TRUE(complete);
    const json::Value payload = json::parse(complete->payload).value();
    EXPECT_EQ(member(payload, "error").kind, json::Kind::Null) << complete->payload;
    EXPECT_TRUE(member(payload, "warnings").items.empty()) << complete->payload;

    const catalog::JobSummary done = job(*started);
    EXPECT_EQ(done.source_kind, "disk_image");
    // The request named the link, yet the job stores the image it leads to.
    EXPECT_EQ(done.source_path, image);
    EXPECT_EQ(done.status, catalog::JobStatus::Ready);
    // A disk image is known by its path, so the identity fields of its job stay at their defaults.
    EXPECT_EQ(done.source_identity, catalog::JobSourceIdentity{});
    EXPECT_EQ(done.item_count, 2u);
    EXPECT_EQ(done.scanned_entries, 2u);
    // The whole image counts as examined, 2,097,152 bytes, although only two small ranges in it
    // hold anything but zeros.
    EXPECT_EQ(done.bytes_examined, 2u << 20);
    EXPECT_EQ(done.warning_count, 0u);
    ASSERT_TRUE(done.working_output_path);
    // The final path stays empty after a scan; Keep Everything is what sets it.
    EXPECT_EQ(done.final_output_path, std::nullopt);
    const std::string folder = *done.working_output_path;
    EXPECT_EQ(fs::path(folder).parent_path().string(), output);
    const std::string name = fs::path(folder).filename().string();
    EXPECT_TRUE(name.starts_with("Oskavel Scan ") && name.ends_with("-00000001")) << name;
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // The mask drops the file-type bits. Mode 0700 keeps the carved files, which may be anyone's
    // deleted data, from other users of the machine.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // PhotoRec read the image without the right to write it, and carved it whole: every family,
    // damaged files kept, no partition chosen.
    const std::string log = read_file(folder + "/photorec.log");
    EXPECT_NE(log.find("(RO)"), std::string::npos);
    EXPECT_NE(log.find(" " + image + " partition_none,options,keep_corrupted_file,fileopt,everything,enable,wholespace,search\n"),
              std::string::npos)
        << log.substr(0, 400);
    EXPECT_EQ(sha256_of(image).value_or("(unreadable)"), *digest);

    // The events: a bar that only moves forward and ends with the engine's exit.
    std::vector<json::Value> progress;
    for (const auto& event : sink->events()) {
        if (event.name == "scan-progress") progress.push_back(member(json::parse(event.payload).value(), "progress"));
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(member(progress.back(), "phase").text, "Deep scan complete");
    // The comparison is "not less", so steps that repeat a count pass. In a carve each file is
    // both an entry and an item, hence the two counts must agree at every step. The byte position
    // is held only to the size of the image.
    std::uint64_t previous = 0;
    for (const json::Value& step : progress) {
        const std::string& phase = member(step, "phase").text;
        EXPECT_TRUE(phase == "Starting PhotoRec" || phase == "Recovering by file signature" ||
                    phase == "Deep scan complete")
            << phase;
        EXPECT_GE(member(step, "scannedEntries").unsigned_integer, previous);
        previous = member(step, "scannedEntries").unsigned_integer;
        EXPECT_EQ(member(step, "discoveredItems").unsigned_integer, previous);
        EXPECT_EQ(member(step, "totalBytes").unsigned_integer, 2u << 20);
        EXPECT_LE(member(step, "processedBytes").unsigned_integer, 2u << 20);
    }

    // The rows, and their bytes exactly the pictures'.
    const auto found = items(*started);
    ASSERT_EQ(found.size(), 2u);
    const auto* png_row = by_extension(found, "png");
    const auto* jpeg_row = by_extension(found, "jpg");
    ASSERT_TRUE(png_row && jpeg_row);
    // PhotoRec numbers a file by the sector it starts at: byte 65,536 / 512 = 128 gives f0000128,
    // and byte 524,288 / 512 = 1024 gives f0001024.
    EXPECT_EQ(png_row->id, "photorec:recovered.1/f0000128.png");
    EXPECT_EQ(jpeg_row->id, "photorec:recovered.1/f0001024.jpg");
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents of both
    // files.
    EXPECT_TRUE(read_file(png_row->source_path) == png);
    EXPECT_TRUE(read_file(jpeg_row->source_path) == jpeg);
    EXPECT_EQ(png_row->origin, models::RecoveryOrigin::Carved);

    // A second start in the same second gets another folder.
    const catalog::JobSummary second = carve(image);
    ASSERT_TRUE(second.working_output_path);
    // The job number in the name differs even when the second does not, so the two folders cannot
    // meet.
    EXPECT_NE(*second.working_output_path, folder);
    EXPECT_TRUE(second.working_output_path->ends_with("-00000002"));
}

TEST_F(DeepScan, AnImagePhotoRecCannotOpenEndsReadyWithItsDiagnostics) {
    // The start refuses an empty image; a setup made for one shows what the run does when
    // PhotoRec exits 1.
    const std::string empty = images + "/empty.img";
    raw_image(empty, 1, {});
    ::truncate(empty.c_str(), 0);
    // The run receives the identity of the destination as captured here, before the carve, rather
    // than a bare path that could come to mean another place.
    auto destination = oskavel_desktop::destinations::capture_recovery_destination_identity(machine.host, output);
    ASSERT_TRUE(destination) << destination.error();
    auto engine = oskavel_desktop::packaged_engines::find_photorec(app);
    ASSERT_TRUE(engine);
    deep_scan::DeepScanSetup setup = deep_scan::disk_image_setup(*engine, empty, *destination, 7);
    // The catalog row has to exist before the run, since the report is stored under this id
    // further down.
    const std::string id = "scan-exit-one";
    ASSERT_TRUE(jobs::create_catalog_job(state, id, empty, "disk_image"));
    std::atomic<bool> cancel{false};
    // Called directly, the run works on this thread and hands back its report, so there is no
    // event to wait for and storing the report is left to the test.
    auto report = deep_scan_run::run_deep_scan(app, machine.host, id, setup, cancel, *state.catalog);
    ASSERT_TRUE(report) << report.error().text();
    // At least one line of the engine's own and the exit sentence, which is added last and
    // therefore found at the back.
    ASSERT_GE(report->warnings.size(), 2u);
    EXPECT_EQ(report->warnings.back(), "PhotoRec stopped with exit code Some(1); partial results remain available");
    bool named = false;
    for (const auto& line : report->warnings) named |= line.find("Unable to open file or device") != std::string::npos;
    EXPECT_TRUE(named) << "the engine's own words are kept";
    EXPECT_FALSE(report->cancelled);
    EXPECT_EQ(report->source, empty) << "the report names what was carved";
    // A non-zero exit still ends as ready: whatever was carved up to then can be used, and the
    // warnings tell the rest.
    auto stored = oskavel_desktop::scanning::scan_outcome::persist_scan_report(*state.catalog, id, *report);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->status, catalog::JobStatus::Ready);

    // Its output folder now exists: a second run of the same plan must not reuse it.
    auto again = deep_scan_run::run_deep_scan(app, machine.host, id, setup, cancel, *state.catalog);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The private output directory already exists");
}

// PhotoRec refuses what it was given to carve: the failure is io by its kind, whatever words the
// image's name holds.
TEST_F(DeepScan, APhotoRecThatRefusesTheSourceIsIoWhateverTheImageIsCalled) {
    auto destination = oskavel_desktop::destinations::capture_recovery_destination_identity(machine.host, output);
    ASSERT_TRUE(destination) << destination.error();
    auto engine = oskavel_desktop::packaged_engines::find_photorec(app);
    ASSERT_TRUE(engine);
    struct Case {
        std::string name, error;
        bool directory;  // else the image is gone by the time the carve starts
    };
    // The names hold words that a search through the message could take for a locked, cancelled or
    // unsupported result. "{}" stands for the image's path, which is known only inside the loop.
    const Case cases[] = {
        {"Locked card.img", "failed to resolve PhotoRec source image at \"{}\": No such file or directory (os error 2)",
         false},
        {"Trip (cancelled).img",
         "failed to resolve PhotoRec source image at \"{}\": No such file or directory (os error 2)", false},
        {"unsupported.img", "invalid source \"{}\": disk-image source must be a regular file", true},
    };
    std::uint64_t sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = images + "/" + c.name;
        if (c.directory) fs::create_directory(image);
        else two_pictures(c.name);
        // The setup is made while the image is still there and the removal follows, as when a file
        // vanishes between start and carve. Each case takes its own number, so none can fail on an
        // output folder left by the one before.
        deep_scan::DeepScanSetup setup = deep_scan::disk_image_setup(*engine, image, *destination, sequence++);
        if (!c.directory) fs::remove(image);
        const std::string id = "scan-refused-" + std::to_string(sequence);
        ASSERT_TRUE(jobs::create_catalog_job(state, id, image, "disk_image"));
        std::atomic<bool> cancel{false};
        auto report = deep_scan_run::run_deep_scan(app, machine.host, id, setup, cancel, *state.catalog);
        ASSERT_FALSE(report);
        const auto record = report.error().record();
        std::string expected = c.error;
        // Replaces the two characters of the placeholder with the full path, which brings the
        // misleading word into the expected message as well.
        expected.replace(expected.find("{}"), 2, image);
        EXPECT_EQ(record.message, expected);
        EXPECT_EQ(record.code, "io");
        EXPECT_TRUE(record.retryable);
    }
}

TEST_F(DeepScan, ACancelAnsweredAsPhotoRecExitsEndsTheJobCancelled) {
    // The carve's last progress event comes after its last look at the flag: a cancel raised
    // there is answered true, so the job must not end ready.
    std::atomic<int> answered{-1};
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        if (event.name != "scan-progress") return;
        const json::Value payload = json::parse(event.payload).value();
        // Earlier progress events are let through, since a cancel raised there would stop the
        // carve itself and leave the late case untested.
        if (member(member(payload, "progress"), "phase").text != "Deep scan complete") return;
        auto raised = jobs::cancel_scan(state, member(payload, "jobId").text);
        answered = raised ? int(*raised) : -2;
    };
    const catalog::JobSummary done = carve(two_pictures("card.img"));
    // The callback refers to locals of this test, so it is taken off before they go out of scope.
    sink->on_event = nullptr;
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(done.status, catalog::JobStatus::Cancelled);
    EXPECT_EQ(done.item_count, 2u) << "what was carved stays";
    EXPECT_FALSE(running(done.id));
}

TEST_F(DeepScan, CarvedFilesAreReadOnlyAsPlainFilesOfTheOutput) {
    const std::string image = two_pictures("card.img");
    const catalog::JobSummary done = carve(image);
    ASSERT_EQ(done.status, catalog::JobStatus::Ready);
    const auto found = items(done.id);
    const auto* png_row = by_extension(found, "png");
    const auto* jpeg_row = by_extension(found, "jpg");
    ASSERT_TRUE(png_row && jpeg_row);

    // The preview finds the file through the job and the row's id, so it passes the checks on the
    // output folder that the end of this test then provokes.
    auto preview = results::preview_recovery_file_inner(machine.host, state, done.id, png_row->id);
    ASSERT_TRUE(preview) << preview.error().text();
    ASSERT_TRUE(preview->data_url);
    EXPECT_TRUE(preview->data_url->starts_with("data:image/png;base64,"));

    // Recovery into the output folder itself is refused; byte for byte onto another volume and
    // onto the image's own.
    auto inside = recover(done.id, one(*png_row), *done.working_output_path);
    ASSERT_FALSE(inside);
    EXPECT_NE(inside.error().text().find("recovery destination cannot be inside the scanned source"), std::string::npos)
        << inside.error().text();
    const struct {
        const models::RecoveryItem* row;
        std::string destination;
        // A reference to the fixture's own `png` or `jpeg`, which outlive the loop, so the bytes
        // are not copied.
        const std::string& bytes;
    } copies[] = {{png_row, elsewhere, png}, {jpeg_row, images, jpeg}};
    for (const auto& copy : copies) {
        auto recovered = recover(done.id, one(*copy.row), copy.destination);
        ASSERT_TRUE(recovered) << recovered.error().text();
        EXPECT_EQ(recovered->recovered_count, 1u);
        EXPECT_TRUE(read_file(copy.destination + "/" + copy.row->display_name) == copy.bytes) << copy.destination;
    }

    // A carved file swapped for a link, or given a second name, is not read.
    const std::string jpeg_path = jpeg_row->source_path;
    // The link leads to the very same bytes in the same folder. Reading through it would succeed,
    // so only a check of the entry itself can refuse it.
    fs::rename(jpeg_path, jpeg_path + ".moved");
    fs::create_symlink(jpeg_path + ".moved", jpeg_path);
    auto linked = results::preview_recovery_file_inner(machine.host, state, done.id, jpeg_row->id);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "The recovered file is not a regular file inside the verified deep-scan output");
    // This removes the link and not its target, after which the carved file gets its name back.
    fs::remove(jpeg_path);
    fs::rename(jpeg_path + ".moved", jpeg_path);
    // Although the recorded machine calls `elsewhere` another volume, it really lies under the
    // same temporary root, which is what makes a hard link possible. The carved file then has a
    // link count of 2 where 1 is expected.
    fs::create_hard_link(png_row->source_path, elsewhere + "/second-name.png");
    auto hard = results::preview_recovery_file_inner(machine.host, state, done.id, png_row->id);
    ASSERT_FALSE(hard);
    EXPECT_EQ(hard.error(), "The recovered file has an unexpected hard-link count and cannot be read safely");
}

// Carved files gone from the folder the scan kept them in. All of them gone, the folder left
// empty: the scan is not listed, counted, kept or saved from, and each says where the files were.
// Some gone: all are listed, the gone ones marked and not choosable, and a save of everything
// copies the rest and fails only the gone ones, each for that reason.
TEST_F(DeepScan, CarvedFilesGoneFromTheKeptFolderAreNotOfferedForSaving) {
    const catalog::JobSummary emptied = carve(two_pictures("emptied.img"));
    ASSERT_EQ(emptied.status, catalog::JobStatus::Ready);
    ASSERT_EQ(items(emptied.id).size(), 2u);
    // Only the files go; their rows stay in the catalog and the folder stays in place. `items`
    // therefore still returns both rows further down, where one of them is asked for.
    for (const models::RecoveryItem& item : items(emptied.id)) fs::remove(item.source_path);
    ASSERT_TRUE(fs::is_directory(*emptied.working_output_path));
    const std::string gone = "The files this scan recovered are no longer where it kept them: " +
                             *emptied.working_output_path +
                             ". Reconnect the drive that held that folder and try again, or scan the source again "
                             "to find the files anew.";
    const auto listed = results::list_scan_results(state, {.job_id = emptied.id});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), gone);
    const auto counted = results::summarize_scan_results(state, {.job_id = emptied.id, .filter = {}});
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().text(), gone);
    EXPECT_EQ(keep::keep_everything_inner(machine.host, state, emptied.id).error(), gone);
    const auto saved = recover(emptied.id, one(items(emptied.id).front()), elsewhere);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), gone);
    // The whole summary is compared, so none of the refused calls may have touched the status, the
    // counts or the final path.
    EXPECT_EQ(job(emptied.id), emptied);

    const catalog::JobSummary halved = carve(two_pictures("halved.img"));
    const auto found = items(halved.id);
    const auto* png_row = by_extension(found, "png");
    const auto* jpeg_row = by_extension(found, "jpg");
    ASSERT_TRUE(png_row && jpeg_row);
    fs::remove(png_row->source_path);
    const std::string gone_file = "This file is no longer in the folder where the scan kept it";
    const auto page = results::list_scan_results(state, {.job_id = halved.id});
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->results.size(), 2u);
    for (const catalog::CatalogItem& result : page->results) {
        // The JPEG is the file still on disk, so its row must stay choosable with no reason given,
        // and the PNG's row must be the opposite.
        const bool kept = result.item.id == jpeg_row->id;
        EXPECT_EQ(result.item.recoverable, kept) << result.item.display_name;
        EXPECT_EQ(result.unavailable, kept ? std::nullopt : std::optional(gone_file))
            << result.item.display_name;
    }
    // The page sees the JSON and not the struct, so the reason must also be written out under this
    // key.
    EXPECT_NE(catalog::to_json(*page).find(R"("unavailable":")" + gone_file + "\""), std::string::npos);
    // Keeping the folder keeps what it still holds, and says no more.
    const auto kept = keep::keep_everything_inner(machine.host, state, halved.id);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->recovered_count, 1u);
    EXPECT_EQ(kept->total_bytes, jpeg.size());

    // The selection matches both rows, the missing one included. The run must go on past that
    // failure, and it works although the job was kept just before.
    const auto everything = recover(halved.id, R"({"kind":"allMatching","filter":{},"excludedIds":[]})", elsewhere);
    ASSERT_TRUE(everything) << everything.error().text();
    EXPECT_EQ(everything->recovered_count, 1u);
    EXPECT_EQ(everything->failed_count, 1u);
    EXPECT_EQ(everything->first_failure, gone_file);
    EXPECT_TRUE(read_file(elsewhere + "/" + jpeg_row->display_name) == jpeg);
    {
        // The braces give the catalog back before the next carve, whose scan has to store its rows
        // there.
        auto held = state.catalog->lock();
        const auto png_after = (*held)->get_item(halved.id, png_row->id).value().value();
        EXPECT_EQ(png_after.recovery.state, catalog::RecoveryState::Failed);
        EXPECT_EQ(png_after.recovery.error, gone_file);
    }

    // The folder swapped for an empty one of the same name while saving, after the first copy:
    // the second file is not in the new folder, but it is not gone from the scan's, and is not
    // failed for it. The run stops, and that file waits to be saved again.
    const catalog::JobSummary swapped = carve(two_pictures("swapped.img"));
    const std::string folder = *swapped.working_output_path;
    bool moved = false;
    sink->on_event = [&](const oskavel_tests::SentEvent& sent) {
        // `exchange` returns the old value while setting the new one, so the swap happens at the
        // first progress event and later ones pass by. A second swap would move the replacement
        // folder too.
        if (sent.name != "recovery-progress" || std::exchange(moved, true)) return;
        fs::rename(folder, folder + " (moved)");
        fs::create_directory(folder);
    };
    const auto stopped = recover(swapped.id, R"({"kind":"allMatching","filter":{},"excludedIds":[]})", images);
    sink->on_event = nullptr;
    // Without this check a run that sent no progress event would fail below for the wrong reason.
    ASSERT_TRUE(moved);
    ASSERT_FALSE(stopped) << "a run whose folder was swapped reported success";
    // Held to the end of the test, so nothing after this line may go through `job`, `items` or
    // `carve`, which need the same lock.
    auto held = state.catalog->lock();
    const catalog::RecoveryCounts after = (*held)->recovery_counts(swapped.id).value();
    // The two files are spread over the three counts: the one copied before the swap is recovered,
    // none has failed, and the other is still pending.
    EXPECT_EQ(after.recovered, 1u);
    EXPECT_EQ(after.failed, 0u);
    EXPECT_EQ(after.pending, 1u);
}

TEST_F(DeepScan, KeepEverythingKeepsTheWholeOutputOnce) {
    const std::string image = two_pictures("card.img");
    const catalog::JobSummary done = carve(image);
    ASSERT_EQ(done.status, catalog::JobStatus::Ready);

    // A scan still running: its folder is not final yet, and nothing changes.
    {
        // An entry in this map is what makes a job count as running, so adding one imitates a scan
        // under way. The braces release the lock, which Keep Everything needs for its own check.
        auto flags = state.cancel_flags->lock();
        (**flags)[done.id] = std::make_shared<std::atomic<bool>>(false);
    }
    EXPECT_EQ(keep::keep_everything_inner(machine.host, state, done.id).error(), "This recovery job is already running");
    EXPECT_EQ(job(done.id), done);
    {
        auto flags = state.cancel_flags->lock();
        (*flags)->erase(done.id);
    }

    auto kept = keep::keep_everything_inner(machine.host, state, done.id);
    ASSERT_TRUE(kept) << kept.error();
    // The exact text is compared, which fixes the names and order of the keys. The total is the
    // sum of the two pictures' sizes.
    EXPECT_EQ(kept->to_json(), R"({"jobId":)" + json_text(done.id) + R"(,"destinationPath":)" +
                                   json_text(*done.working_output_path) + R"(,"recoveredCount":2,"totalBytes":)" +
                                   std::to_string(png.size() + jpeg.size()) + "}");
    const catalog::JobSummary after = job(done.id);
    EXPECT_EQ(after.status, catalog::JobStatus::Completed);
    // Keeping copies nothing: the folder the scan worked in becomes the final one.
    EXPECT_EQ(after.final_output_path, done.working_output_path);
    // A job already completed answers with the same report again, so a repeated request does no
    // harm.
    auto twice = keep::keep_everything_inner(machine.host, state, done.id);
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(*twice, *kept);

    EXPECT_EQ(keep::keep_everything_inner(machine.host, state, "scan-none").error(), "Recovery job was not found");
    ASSERT_TRUE(jobs::create_catalog_job(state, "scan-quick", output, "folder"));
    {
        // A running quick scan is refused for what it is, before anything else is looked at.
        auto flags = state.cancel_flags->lock();
        (**flags)["scan-quick"] = std::make_shared<std::atomic<bool>>(false);
    }
    EXPECT_EQ(keep::keep_everything_inner(machine.host, state, "scan-quick").error(),
              "Keep Everything is available only for deep recovery scans");

    // The folder replaced by another of the same name.
    const catalog::JobSummary other = carve(image);
    // The old folder is renamed rather than deleted. It goes on existing, so the new folder cannot
    // be given its inode number and pass for it; the path alone is the same.
    fs::rename(*other.working_output_path, *other.working_output_path + " (old)");
    fs::create_directory(*other.working_output_path);
    EXPECT_EQ(keep::keep_everything_inner(machine.host, state, other.id).error(),
              "The deep-scan output no longer matches the originally created directory and storage media");
    EXPECT_EQ(job(other.id), other);

    // The folder gone with the drive that held it: said so, not blamed on a destination.
    const catalog::JobSummary gone = carve(image);
    fs::remove_all(*gone.working_output_path);
    EXPECT_EQ(keep::keep_everything_inner(machine.host, state, gone.id).error(),
              "The files this scan recovered are no longer where it kept them: " + *gone.working_output_path +
                  ". Reconnect the drive that held that folder and try again, or scan the source again to find the "
                  "files anew.");
    EXPECT_EQ(job(gone.id), gone);
}

TEST_F(DeepScan, KeepEverythingReportsTheJobAsItsScanLeftIt) {
    const catalog::JobSummary done = carve(two_pictures("card.img"));
    ASSERT_EQ(done.status, catalog::JobStatus::Ready);

    // Keep Everything is asked while the scan stores its last file; the scan ends before the
    // running check, and the reply must count that file.
    std::future<oskavel_desktop::errors::Result<keep::KeepEverythingReport>> kept;
    // `record` puts its path under /out, so the path is replaced by a real one in the scan's
    // folder. The file gets as many bytes as the row claims (1234), so that row and disk agree.
    models::RecoveryItem last = carved::photorec_item(record("f0002000.jpg", "jpg"));
    last.source_path = *done.working_output_path + "/f0002000.jpg";
    oskavel_tests::write_file(last.source_path, std::string(last.size, 'j'));
    {
        // This lock is held until the end of the block. It keeps Keep Everything waiting at its
        // running check while the last file is stored and the job is let go.
        auto flags = state.cancel_flags->lock();
        (**flags)[done.id] = std::make_shared<std::atomic<bool>>(false);
        // Holds the kernel's id of the other thread, and 0 until that thread has started. The wait
        // below tests for 0 first, so it never looks up a thread that is not there yet.
        std::atomic<pid_t> keeper{0};
        kept = std::async(std::launch::async, [&] {
            keeper = ::gettid();
            return keep::keep_everything_inner(machine.host, state, done.id);
        });
        // Its first look at the job made, it waits for the running check, whose lock is held here.
        EXPECT_TRUE(oskavel_tests::eventually([&] { return keeper != 0 && oskavel_tests::waits_on_lock(keeper); }))
            << "Keep Everything never reached the running check";
        // The catalog is taken while the flags are held. This works only because Keep Everything
        // does not keep the catalog locked while it waits for the flags; otherwise both threads
        // would wait for each other.
        auto held = state.catalog->lock();
        EXPECT_TRUE((*held)->insert_items(done.id, std::span(&last, 1)));
        (*flags)->erase(done.id);
    }
    // Collected after the block, since the other thread cannot finish until the lock on the flags
    // is released.
    auto report = kept.get();
    ASSERT_TRUE(report) << report.error();
    // Two pictures from the carve and the one stored late. A reply built from the first look at
    // the job would say 2.
    EXPECT_EQ(report->recovered_count, 3u);
    EXPECT_EQ(report->total_bytes, png.size() + jpeg.size() + last.size);
    EXPECT_EQ(job(done.id).status, catalog::JobStatus::Completed);
}

TEST_F(DeepScan, TheSinkStoresFiveHundredAtATime) {
    ASSERT_TRUE(jobs::create_catalog_job(state, "scan-sink", output, "disk_image"));
    const std::string folder = output + "/carved";
    fs::create_directory(folder);
    auto destination = oskavel_desktop::destinations::capture_recovery_destination_identity(machine.host, output);
    ASSERT_TRUE(destination);
    auto made = oskavel_desktop::destinations::capture_output_directory_identity(folder);
    ASSERT_TRUE(made) << made.error();
    // The sink is given the destination and the folder's identity as captured now, which later
    // lets it notice that another folder has taken the name. The records fed to it have no files
    // on disk, so storing a row does not depend on opening the file.
    carved::CarvingSink sink_under_test(*state.catalog, "scan-sink", *destination, *made);
    auto stored = [&] { return job("scan-sink").item_count; };
    // A record marked T is accepted but not kept: after it and 499 others the buffer holds 499,
    // not 500.
    ASSERT_TRUE(sink_under_test.accept(record("t0000001.jpg", "jpg")));
    for (int i = 0; i < 499; ++i) {
        // The names run from f1000 to f1498. A row's id is made from its name, so each must be
        // different to count as a row of its own.
        ASSERT_TRUE(sink_under_test.accept(record("f" + std::to_string(1000 + i) + ".jpg", "jpg")));
    }
    EXPECT_EQ(stored(), 0u) << "499 wait for the end";
    EXPECT_EQ(sink_under_test.buffered(), 499u);
    ASSERT_TRUE(sink_under_test.accept(record("f2000.jpg", "jpg")));
    EXPECT_EQ(stored(), 500u) << "the 500th makes one insert";
    EXPECT_EQ(sink_under_test.buffered(), 0u);
    // A single file after the full batch stays in the buffer, and only `flush` stores it. A caller
    // that leaves out the last flush would lose the remainder.
    ASSERT_TRUE(sink_under_test.accept(record("f2001.png", "png")));
    ASSERT_TRUE(sink_under_test.flush());
    EXPECT_EQ(stored(), 501u);

    // Every 128 files the output folder is checked: a replaced folder stops the drain.
    fs::rename(folder, folder + ".old");
    // The new folder has the same path but is not the directory whose identity the sink was given.
    fs::create_directory(folder);
    oskavel_desktop::errors::Result<void> accepted;
    // Any 128 calls in a row include one that checks the folder, wherever the count stands, and
    // the loop ends at the first refusal. The buffer was just emptied and 128 is below 500, so the
    // refusal cannot come from a batch being stored.
    for (int i = 0; i < 128 && accepted; ++i) accepted = sink_under_test.accept(record("f3" + std::to_string(i) + ".jpg", "jpg"));
    EXPECT_FALSE(accepted);
}

}  // namespace
