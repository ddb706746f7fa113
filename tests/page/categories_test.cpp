// The category tabs of the results screen against a real quick scan: one file of every kind the
// scan stores, listed, counted and recovered under the tab that shows it. The kind-to-tab table is
// the one the web interface's tests read too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/jobs.hpp"
#include "features/scanning/scan_thread.hpp"
#include "page/commands/recovery.hpp"
#include "page/commands/results.hpp"
#include "support/app_fixture.hpp"
#include "support/format_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fx = oskavel_test::fixtures;
namespace jobs = oskavel_desktop::jobs;
namespace live = oskavel_desktop::live_sources;
namespace scan_thread = oskavel_desktop::scanning::scan_thread;
namespace recovery = oskavel_desktop::commands::recovery;
namespace results = oskavel_desktop::commands::results;
namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
using oskavel_tests::read_file;

// Runs one quick scan over eight small files and then compares three views of each tab: the paged
// listing, the summary and the files a recovery really copies. The expected names per tab come
// from joining the files' stored kinds with the shared kind-to-tab table. SetUp makes the job and
// its source identity, scan() fills the catalog, and listed() and recover() read it back, so files
// must be written before scan() and tabs checked after it.
constexpr const char* kJob = "scan-1700000000000-00000001-00000001";
// The card the recorded machine shows at /Volumes/CAM (A).
constexpr const char* kMedia = "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304";
constexpr const char* kVolume = "0e239bc6-f960-3107-89cf-1c97f78bb46b";
constexpr std::uint64_t kMediaBytes = 63864569856;
// The volume is 2097152 bytes smaller than its medium, so a mix-up of the two sizes would be
// noticed.
constexpr std::uint64_t kVolumeBytes = 63862472704;
const std::string kTabs[] = {"photo", "video", "document", "audio", "archive", "other"};

// Stored kind to the tab that shows it.
std::map<std::string, std::string> kind_tabs() {
    // An unreadable table fails here but still returns an empty map; the test then stops at its
    // first look-up of a kind.
    const auto table = json::parse(read_file(std::string(OSKAVEL_FIXTURES_DIR) + "/category-tabs.json"));
    EXPECT_TRUE(table);
    std::map<std::string, std::string> out;
    if (table) {
        for (const auto& m : table->members) out[m.key] = m.value.text;
    }
    return out;
}

// Lowest byte first: 8000 is 0x1F40 and becomes 40 1F 00 00. The braces build the string from
// characters, so zero bytes are kept.
std::string u32le(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// One small file of each kind the quick scan stores, by file name, with the kind it is stored as.
std::map<std::string, std::pair<std::string, std::string>> one_of_every_kind() {
    // The lengths are given because a string made from a bare literal ends at its first zero byte.
    // The same holds for the other binary literals below.
    const std::string wave_format = std::string("\x01\x00\x01\x00", 4) + u32le(8000) + u32le(8000) + std::string("\x01\x00\x08\x00", 4);
    const std::string samples(100, '\x80');
    // The RIFF size counts what follows it: 4 for "WAVE", 8 + 16 for the format chunk and 8 + 100
    // for the data chunk, 136 in all. Change the number of samples and both 100s must follow.
    const std::string wave = "RIFF" + u32le(4 + 8 + 16 + 8 + 100) + "WAVEfmt " + u32le(16) + wave_format + "data" +
                             u32le(100) + samples;
    // The boxes hold almost nothing but zeros: enough to be stored as a video, not to be played.
    const std::string movie = fx::as_string(fx::concat({fx::box("ftyp", fx::bytes("isom\0\0\x02\0isomiso2mp41")),
                                                        fx::box("mdat", fx::Bytes(32, 0)),
                                                        fx::box("moov", fx::box("mvhd", fx::Bytes(100, 0)))}));
    const std::string layers = std::string("8BPS\0\x01", 6) + std::string(6, '\0') +
                               std::string("\0\x03\0\0\0\x01\0\0\0\x01\0\x08\0\x03", 14) + std::string(20, '\0');
    const std::string asf = std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16) +
                            std::string(100, '\0');
    // The file name is the key by which the listing and the recovered copies are matched later, so
    // names must be unique and must survive the scan and the recovery unchanged.
    return {
        {"photo.png", {"still-image", fx::as_string(fx::png_grey())}},
        {"camera.crw", {"raw-image", std::string("II\x1a\0\0\0HEAPCCDR", 14) + std::string(200, '\0')}},
        {"clip.mp4", {"video", movie}},
        {"sound.wav", {"audio", wave}},
        {"notes.txt", {"document", "hello notes\n"}},
        {"bundle.zip", {"archive", fx::as_string(fx::python_zip({{"a.txt", "hello"}}))}},
        {"layers.psd", {"project", layers}},
        {"stream.asf", {"other", asf}},
    };
}

class Categories : public testing::Test {
protected:
    void SetUp() override {
        state = oskavel_tests::open_state(temp.mkdirs("data"));
        const std::string root = oskavel_core::base::paths::canonicalize(temp.path()).value();
        folder = root + "/card";
        fs::create_directories(folder);
        machine.tools->place(folder, "/dev/disk4s1", "/Volumes/CAM (A)");
        destination = root + "/saved";
        fs::create_directories(destination);
        machine.tools->place(destination, "/dev/disk5s1", "/Volumes/Installer");
        // The job has to exist before the identities below can be set on it.
        ASSERT_TRUE(jobs::create_catalog_job(state, kJob, folder, "folder"));
        // What the scan start records of the source, for the recovery's check of it.
        auto held = state.catalog->lock();
        // The same four values go into the source that scan() hands to the thread, so the job and
        // the scan agree on which card this is.
        ASSERT_TRUE((*held)->set_source_media_identity(kJob, kMedia, kMediaBytes));
        ASSERT_TRUE((*held)->set_source_volume_identity(kJob, kVolume, kVolumeBytes));
    }

    void scan() {
        // The flag is registered under the job's identifier before the thread starts, since the
        // thread takes it over as one of its inputs.
        auto cancel = jobs::register_cancel_flag(state, kJob);
        ASSERT_TRUE(cancel);
        live::LiveSourceMediaIdentity source{folder, kMedia, kVolume, kMediaBytes, kVolumeBytes};
        scan_thread::ScanThreadInputs inputs{oskavel_desktop::host::AppHandle(sink, {}), machine.host, kJob,
                                             std::move(source), std::move(*cancel), state.catalog};
        // Joining at once makes the scan synchronous: when scan() returns, the thread is done and
        // the catalog can be read without waiting for an event.
        std::thread(scan_thread::run_scan_thread, std::move(inputs)).join();
    }

    // Every file of the job listed under `tab`, by name, a page of two at a time.
    std::set<std::string> listed(const std::string& tab) {
        // A limit of 2 makes a tab with three or more files need a second page, so the cursor is
        // used as well as the filter.
        results::ListScanResultsRequest request{.job_id = kJob, .limit = 2};
        request.filter.category = tab;
        // The fixture files are ordinary files that still exist, so the listing must ask for
        // existing files to be included.
        request.filter.include_existing_files = true;
        std::set<std::string> names;
        for (bool more = true; more;) {
            auto page = results::list_scan_results(state, request);
            EXPECT_TRUE(page) << page.error().text();
            // A failed page ends the loop; otherwise the same request would be repeated without
            // end.
            if (!page) break;
            for (const auto& result : page->results) names.insert(result.item.display_name);
            more = page->has_more;
            // The next request differs from the last one only in its cursor, so job and filter
            // stay the same across pages.
            request.cursor = page->next_cursor;
        }
        return names;
    }

    // Recovers all that one tab shows, with no file picked by hand. The request is written as the
    // page's JSON and read back by RecoverRequest::read, so the category filter is tested through
    // the parser too. The call blocks until the reply callback runs.
    std::expected<oskavel_desktop::copy_out::copy_loop::RecoveryRunReport, oskavel_desktop::errors::Failure> recover(const std::string& tab,
                                                                                             const std::string& into) {
        json::Writer out;
        out.begin_object().key("jobId").string(kJob).key("selection").begin_object();
        out.key("kind").string("allMatching").key("filter").begin_object().key("category").string(tab);
        out.key("includeExistingFiles").boolean(true).end_object().key("excludedIds").begin_array().end_array();
        out.end_object().key("destinationPath").string(into).end_object();
        auto request = recovery::RecoverRequest::read(json::parse(out.take()).value());
        EXPECT_TRUE(request) << request.error().to_string();
        std::promise<std::expected<oskavel_desktop::copy_out::copy_loop::RecoveryRunReport, oskavel_desktop::errors::Failure>> replied;
        recovery::recover_selected(runtime, oskavel_desktop::host::AppHandle(sink, {}), machine.host, state,
                                   std::move(*request), [&](auto reply) { replied.set_value(std::move(reply)); });
        return replied.get_future().get();
    }

    // The temporary folder is declared first and so removed last, after the state that keeps its
    // catalog inside it. The runtime comes last and so goes first, while the sink, machine and
    // state its work may use still exist.
    oskavel_tests::TempDir temp;
    oskavel_desktop::state::AppState state;
    std::string folder, destination;
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::runtime::Runtime runtime;
};

TEST_F(Categories, EveryKindIsListedCountedAndRecoveredUnderTheTabThatShowsIt) {
    const auto tabs = kind_tabs();
    const auto files = one_of_every_kind();
    std::map<std::string, std::set<std::string>> expected;  // tab to file names
    for (const auto& [name, kind_and_bytes] : files) {
        oskavel_tests::write_file(folder + "/" + name, kind_and_bytes.second);
        // A kind missing from the table fails with its name here; at() on the next line would only
        // throw.
        ASSERT_TRUE(tabs.contains(kind_and_bytes.first)) << kind_and_bytes.first;
        expected[tabs.at(kind_and_bytes.first)].insert(name);
    }
    scan();
    {
        // The fixture files are stored as the kinds they stand for.
        results::ListScanResultsRequest all{.job_id = kJob, .limit = 100};
        // A limit of 100 fits all eight files on one page, so has_more need not be followed.
        all.filter.include_existing_files = true;
        auto page = results::list_scan_results(state, all);
        ASSERT_TRUE(page) << page.error().text();
        // Equal counts mean that nothing extra was stored and nothing was left out; the loop then
        // looks each name up, and an unknown name would throw.
        ASSERT_EQ(page->results.size(), files.size());
        for (const auto& result : page->results) {
            EXPECT_EQ(result.item.kind, files.at(result.item.display_name).first) << result.item.display_name;
        }
    }

    // Every tab is visited, even one that no file belongs to: expected[tab] then creates an empty
    // set, and the listing must be empty and the totals zero.
    for (const std::string& tab : kTabs) {
        SCOPED_TRACE(tab);
        EXPECT_EQ(listed(tab), expected[tab]);
        results::SummarizeScanResultsRequest totals{.job_id = kJob};
        totals.filter.category = tab;
        totals.filter.include_existing_files = true;
        auto summary = results::summarize_scan_results(state, totals);
        ASSERT_TRUE(summary) << summary.error().text();
        std::uint64_t bytes = 0;
        for (const auto& name : expected[tab]) bytes += files.at(name).second.size();
        // Both counts must equal the number of files under the tab, and the bytes must be the sum
        // of the sizes as written. A tab holding only notes.txt would give 1, 1 and 12.
        EXPECT_EQ(*summary, (oskavel_desktop::catalog::ResultSummary{expected[tab].size(), expected[tab].size(), bytes}));

        // Each tab gets its own folder, so a file copied for the wrong tab cannot hide among those
        // of an earlier one.
        const std::string into = destination + "/" + tab;
        fs::create_directory(into);
        // The new folder has to be placed on the recorded machine as well, on the same device as
        // its parent, before a recovery can be aimed at it.
        machine.tools->place(into, "/dev/disk5s1", "/Volumes/Installer");
        auto report = recover(tab, into);
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->recovered_count, expected[tab].size());
        std::set<std::string> copied;
        for (const auto& entry : fs::directory_iterator(into)) {
            const std::string name = entry.path().filename().string();
            copied.insert(name);
            // The copy is compared byte for byte with what was written to the source, not just by
            // name and size.
            EXPECT_EQ(read_file(entry.path().string()), files.at(name).second) << name;
        }
        EXPECT_EQ(copied, expected[tab]);
    }
}

}  // namespace
