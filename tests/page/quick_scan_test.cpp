// The scan thread over real folders, the source volume answered by a recorded machine.
#include "features/scanning/quick_scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "catalog/catalog_fixture.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/events.hpp"
#include "domain/jobs.hpp"
#include "features/scanning/scan_outcome.hpp"
#include "features/scanning/scan_thread.hpp"
#include "found_files/scan.hpp"
#include "support/app_fixture.hpp"
#include "support/format_fixtures.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace quick_scan = oskavel_desktop::scanning::quick_scan;
namespace scan_outcome = oskavel_desktop::scanning::scan_outcome;
namespace scan_thread = oskavel_desktop::scanning::scan_thread;
namespace jobs = oskavel_desktop::jobs;
namespace live = oskavel_desktop::live_sources;
namespace catalog = oskavel_desktop::catalog;
namespace json = oskavel_core::base::json;
namespace models = oskavel_core::found_files::models;
namespace fs = std::filesystem;
namespace scan = oskavel_core::found_files::scan;
namespace io = oskavel_core::base::errors;

// The same id names the job's row in the catalog and keys the scan's cancel flag; the events carry
// it back as jobId.
constexpr const char* kJob = "scan-1700000000000-00000001-00000001";

// The events of one name, in the order sent.
std::vector<oskavel_tests::SentEvent> named(const oskavel_tests::RecordingSink& sink, std::string_view name) {
    std::vector<oskavel_tests::SentEvent> out;
    for (const auto& e : sink.events())
        if (e.name == name) out.push_back(e);
    return out;
}

// Gives the first member with this key as a pointer into the object, or null when there is none.
// The pointer lives only as long as the object it was taken from, and the callers dereference it
// at once, so a missing key ends the test program rather than failing one check.
const json::Value* member(const json::Value& object, std::string_view key) {
    for (const auto& m : object.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// Holds one folder job over a recorded machine. A test fills the folder, calls run(), and then
// reads the outcome from two places: the job's row through job() and the sent events through the
// sink.
class QuickScan : public testing::Test {
protected:
    void SetUp() override {
        state = oskavel_tests::open_state(temp.mkdirs("data"));
        // One canonical spelling goes to the recorded mount, the job row and the source identity,
        // so that all three name the folder by the same text.
        folder = oskavel_core::base::paths::canonicalize(temp.mkdirs("card/DCIM")).value();
        machine.tools->place(folder, "/dev/disk4s1", "/Volumes/CAM (A)");
        ASSERT_TRUE(jobs::create_catalog_job(state, kJob, folder, "folder"));
    }

    void add_pictures(int count, const std::string& below = "") {
        // The pictures share their bytes and differ in name only; a count of 3 gives IMG_0.png to
        // IMG_2.png. The text in `below` is pasted straight before the name, so a subfolder has to
        // end in a slash.
        const auto png = oskavel_test::fixtures::as_string(oskavel_test::fixtures::png_grey());
        for (int i = 0; i < count; ++i) temp.write("card/DCIM/" + below + "IMG_" + std::to_string(i) + ".png", png);
    }

    // Runs the thread to its end, as the scan start would hand it over.
    void run(live::LiveSourceMediaIdentity source) {
        auto cancel = jobs::register_cancel_flag(state, kJob);
        ASSERT_TRUE(cancel);
        // Taken before the registration is moved into the inputs below, after which `cancel` no
        // longer holds it.
        flag = cancel->flag();
        // The registration moves into the inputs and so belongs to the thread. That is why the
        // tests can expect cancel_scan to answer false once the thread has ended.
        scan_thread::ScanThreadInputs inputs{oskavel_desktop::host::AppHandle(sink, {}), machine.host, kJob,
                                             std::move(source), std::move(*cancel), state.catalog};
        // Joined at once, so the rows and events of the scan are complete when run() returns and
        // the tests read them without racing the thread.
        std::thread(scan_thread::run_scan_thread, std::move(inputs)).join();
    }
    void run() { run(cam_source()); }

    // The identity the recorded machine gives for /dev/disk4s1, where SetUp places the folder.
    // Placing the folder on another device while keeping these values makes the source check fail.
    live::LiveSourceMediaIdentity cam_source() const {
        return {folder, "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304",
                "0e239bc6-f960-3107-89cf-1c97f78bb46b", 63864569856, 63862472704};
    }

    // Unwraps twice: the lookup itself, then the row, which may be absent. The lock is held only
    // inside this call, and what comes back is a copy.
    catalog::JobSummary job() {
        auto held = state.catalog->lock();
        return (*held)->get_job(kJob).value().value();
    }

    json::Value completion() {
        const auto complete = named(*sink, "scan-complete");
        EXPECT_EQ(complete.size(), 1u);
        // A missing event is already counted as a failure above; parsing null then avoids calling
        // front() on an empty vector.
        return json::parse(complete.empty() ? "null" : complete.front().payload).value();
    }

    // Declared first and so destroyed last: the state closes its catalog before the directory that
    // holds the file is removed.
    oskavel_tests::TempDir temp;
    oskavel_desktop::state::AppState state;
    std::string folder;
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::state::CancelFlag flag;
};

TEST_F(QuickScan, WalksIntoTheCatalogInBatchesAndEndsReady) {
    add_pictures(1500);
    // At every progress event, what the catalog already holds: whole batches only.
    std::set<std::uint64_t> stored_while_walking;
    // Runs while the scan is still at work and takes the catalog lock itself, so it depends on
    // events being sent without that lock held.
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        if (event.name == "scan-complete") {
            // Sent once the flag is gone: a recovery or resume the page asks for at once is not
            // refused as if the scan still ran.
            EXPECT_EQ(jobs::cancel_scan(state, kJob), false);
            return;
        }
        // Other phases are passed over. By the closing event the last 500 pictures may be stored
        // too, and 1500 would join the set.
        if (event.payload.find("\"Scanning files\"") == std::string::npos) return;
        auto held = state.catalog->lock();
        stored_while_walking.insert((*held)->get_job(kJob).value()->item_count);
    };
    run();

    // With batches of 1000, the events see 0 stored until the first batch is in and 1000 after it.
    // The remaining 500 form a short batch that is stored only when the walk is over, so no count
    // in between may appear.
    EXPECT_EQ(stored_while_walking, (std::set<std::uint64_t>{0, 1000}));
    const catalog::JobSummary summary = job();
    EXPECT_EQ(summary.status, catalog::JobStatus::Ready);
    EXPECT_EQ(summary.item_count, 1500u);
    EXPECT_GE(summary.scanned_entries, 1500u);
    EXPECT_FALSE(summary.error_message.has_value());

    const auto progress = named(*sink, "scan-progress");
    ASSERT_FALSE(progress.empty());
    // One event for each 128 entries and one at the end. For 1500 entries that is 1500 / 128 = 11,
    // plus 1, so 12; an extra entry for the folder itself would not change it.
    EXPECT_EQ(progress.size(), summary.scanned_entries / 128 + 1);
    const json::Value last = json::parse(progress.back().payload).value();
    EXPECT_EQ(member(last, "jobId")->text, kJob);
    EXPECT_EQ(member(*member(last, "progress"), "phase")->text, "Scan complete");

    const json::Value done = completion();
    EXPECT_EQ(member(done, "jobId")->text, kJob);
    EXPECT_EQ(member(done, "error")->kind, json::Kind::Null);
    EXPECT_EQ(member(*member(done, "summary"), "itemCount")->unsigned_integer, 1500u);
    EXPECT_EQ(member(*member(done, "summary"), "status")->text, "ready");
    EXPECT_EQ(jobs::cancel_scan(state, kJob), false) << "the flag leaves with the thread";
}

TEST_F(QuickScan, CancelledWalkKeepsWhatItFoundAndSkipsTheSourceCheck) {
    // More than 128 files are needed, since the first progress event comes only after that many;
    // with 300, the walk still has files ahead of it when the cancel arrives.
    add_pictures(300);
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        if (event.name == "scan-progress") {
            // A later progress event would ask again and still get true, because the flag stays
            // registered until the thread ends.
            EXPECT_EQ(jobs::cancel_scan(state, kJob), true);
        }
    };
    // Were the source checked, the folder would be found on another medium.
    machine.tools->place(folder, "/dev/disk5s1", "/Volumes/Installer");
    run();

    const catalog::JobSummary summary = job();
    EXPECT_EQ(summary.status, catalog::JobStatus::Cancelled);
    EXPECT_LT(summary.item_count, 300u);
    const json::Value done = completion();
    EXPECT_EQ(member(done, "error")->kind, json::Kind::Null);
    EXPECT_EQ(member(*member(done, "summary"), "status")->text, "cancelled");
    // The source check would ask df for the folder's device, so an empty list of calls shows that
    // it was never reached.
    EXPECT_TRUE(machine.tools->calls_of("df").empty());
}

TEST_F(QuickScan, FailuresEndTheJobFailedWithTheirText) {
    add_pictures(3);
    // One way for the scan to fail. `arrange` prepares the failure and returns the source identity
    // to scan with; `items_kept` is what the job's row must still count afterwards.
    struct Case {
        std::string name;
        std::function<live::LiveSourceMediaIdentity()> arrange;
        std::string message, code;
        std::uint64_t items_kept;
    };
    const Case cases[] = {
        {"source now on another medium",
         [&] {
             // The three pictures stay in the catalog although the scan fails, because the medium
             // is compared only after the walk has stored them.
             machine.tools->place(folder, "/dev/disk5s1", "/Volumes/Installer");
             return cam_source();
         },
         "The source changed identity or contains replacement media since this scan. Reconnect the original source "
         "or start a new scan",
         "sourceChanged", 3},
        {"not a directory",
         [&] {
             auto source = cam_source();
             // Only the identity handed to the thread points at the plain file; the job row still
             // names the folder. The walk is refused at its start, so nothing is stored.
             source.source_path = temp.write("not-a-folder", "x");
             return source;
         },
         "scan source must be a directory", "io", 0},
        {"catalog holds another file too",
         [&] {
             models::RecoveryItem stray;
             stray.id = "file-0000000000000000";
             stray.source_path = "/elsewhere";
             stray.display_name = "elsewhere";
             auto held = state.catalog->lock();
             // A row the walk did not find, put in before it starts. The walk then discovers 3
             // while the catalog counts 3 + 1 = 4, and the mismatch fails the job.
             EXPECT_TRUE((*held)->insert_items(kJob, std::span(&stray, 1)));
             return cam_source();
         },
         "Directory scan discovered 3 items, but the catalog contains 4 unique items", "io", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // completion() expects exactly one scan-complete event, so each case needs an empty sink.
        // It has to be replaced before run(), which hands the current one to the thread.
        sink = std::make_shared<oskavel_tests::RecordingSink>();
        // Puts the folder back on its own medium, since the first case moves it to another.
        machine.tools->place(folder, "/dev/disk4s1", "/Volumes/CAM (A)");
        {
            // The inner block gives the lock back before the job is created again in the same
            // catalog. Deleting first lets each case start from zero items under the same id.
            auto held = state.catalog->lock();
            ASSERT_TRUE((*held)->delete_job(kJob).value());
        }
        ASSERT_TRUE(jobs::create_catalog_job(state, kJob, folder, "folder"));
        // The arranging happens here, after the new job exists, because the stray row is inserted
        // under that job.
        run(c.arrange());

        const catalog::JobSummary summary = job();
        EXPECT_EQ(summary.status, catalog::JobStatus::Failed);
        EXPECT_EQ(summary.error_message, c.message);
        EXPECT_EQ(summary.item_count, c.items_kept);
        const json::Value done = completion();
        // A failed scan sends an error and a null summary; a finished or cancelled one sends the
        // reverse.
        EXPECT_EQ(member(done, "summary")->kind, json::Kind::Null);
        EXPECT_TRUE(member(done, "warnings")->items.empty());
        EXPECT_EQ(member(*member(done, "error"), "message")->text, c.message);
        EXPECT_EQ(member(*member(done, "error"), "code")->text, c.code);
        EXPECT_EQ(jobs::cancel_scan(state, kJob), false);
    }
}

TEST_F(QuickScan, PoisonedCatalogStopsTheWalkAndStillReports) {
    add_pictures(2);
    // From here on the catalog lock is unusable, job() included, so the outcome is read from the
    // event and the cancel flag alone.
    oskavel_tests::poison(*state.catalog);
    run();
    const json::Value done = completion();
    EXPECT_EQ(member(*member(done, "error"), "message")->text, "Recovery catalog is unavailable");
    EXPECT_EQ(jobs::cancel_scan(state, kJob), false);
}

// The progress payloads of a walk over the folder whose batches are stored as they are handed
// over, the first `stored_batches` of them successfully: what the scan must send.
std::vector<std::string> progress_of_walk(const std::string& folder, std::uint64_t stored_batches) {
    std::vector<std::string> payloads;
    std::uint64_t handed = 0;
    const std::atomic<bool> never{false};
    // These limits and the batch size are the quick scan's own constants. With other values the
    // batches would end at other files and the expected events would no longer line up.
    const scan::ScanLimits limits{.max_entries = quick_scan::kMaxEntries,
                                  .max_depth = quick_scan::kMaxDepth,
                                  .include_unrecognized = false};
    (void)scan::scan_directory_impl(
        folder, limits, never, quick_scan::kCatalogBatchSize,
        [&](const models::ScanProgress& record) {
            payloads.push_back(oskavel_desktop::events::ScanProgressEvent{kJob, record}.payload());
        },
        [&](std::span<const models::RecoveryItem>) -> io::IoResult<void> {
            // Counts the batch first and then compares: with stored_batches at 1, batch 1 passes
            // and batch 2 fails, which ends the walk there. Storing happens in step with the walk
            // here, so no event can follow a failed batch.
            if (++handed > stored_batches) return io::fail(io::make(io::IoErrorKind::Other, "full"));
            return {};
        },
        quick_scan::kKeptWarnings);
    // The result of the walk is dropped above, because ending on the refused batch is one of the
    // expected outcomes.
    return payloads;
}

std::vector<std::string> payloads(const std::vector<oskavel_tests::SentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.payload);
    return out;
}

// Batches are stored behind the walk; its progress still goes out as each batch's storing allows,
// and a batch that fails takes with it every event made after it was handed over.
TEST_F(QuickScan, ProgressGoesOutOnlyForWhatIsStored) {
    // Makes three batches of 1000, 1000 and 500.
    add_pictures(2500);
    const std::string catalog_file = temp.path() + "/data/recovery-catalog.sqlite3";
    {
        oskavel_tests::catalog::RawDb raw(catalog_file);
        // Checked before each inserted row: the first 1000 rows see counts of 0 to 999 and pass,
        // and the first row of the second batch sees 1000 and aborts it.
        raw.exec(
            "CREATE TRIGGER full_disk BEFORE INSERT ON results WHEN (SELECT count(*) FROM results) >= 1000 "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    }
    run();

    const catalog::JobSummary failed = job();
    EXPECT_EQ(failed.status, catalog::JobStatus::Failed);
    EXPECT_EQ(failed.item_count, 1000u) << "the batches before the failed one are kept whole";
    ASSERT_TRUE(failed.error_message.has_value());
    EXPECT_NE(failed.error_message->find("database or disk is full"), std::string::npos) << *failed.error_message;
    EXPECT_EQ(member(*member(completion(), "error"), "message")->text, *failed.error_message);

    const auto sent = payloads(named(*sink, "scan-progress"));
    EXPECT_EQ(sent, progress_of_walk(folder, 1));
    // Reports fall at 128, 256 and so on up to 15 × 128 = 1920. The next would be at 2048, after
    // the second batch was full at 2000.
    ASSERT_EQ(sent.size(), 15u) << "every 128th file before the second batch was handed over";
    for (const std::string& payload : sent) {
        // Copies the member out, as the parsed document is a temporary that ends with this
        // statement.
        const json::Value progress = *member(json::parse(payload).value(), "progress");
        EXPECT_EQ(member(progress, "phase")->text, "Scanning files");
        EXPECT_LT(member(progress, "discoveredItems")->unsigned_integer, 2000u);
    }

    // Without the failure, the events are those of the walk storing each batch as it went.
    {
        oskavel_tests::catalog::RawDb raw(catalog_file);
        raw.exec("DROP TRIGGER full_disk");
    }
    sink = std::make_shared<oskavel_tests::RecordingSink>();
    {
        auto held = state.catalog->lock();
        // Removes the 1000 rows kept from the failed run, so the count of 2500 below comes from
        // the second run alone.
        ASSERT_TRUE((*held)->delete_job(kJob).value());
    }
    ASSERT_TRUE(jobs::create_catalog_job(state, kJob, folder, "folder"));
    run();
    EXPECT_EQ(job().status, catalog::JobStatus::Ready);
    EXPECT_EQ(job().item_count, 2500u);
    // All three batches are stored this time, so the expected list runs on to the closing event.
    const auto expected = progress_of_walk(folder, 3);
    EXPECT_EQ(payloads(named(*sink, "scan-progress")), expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_NE(expected.back().find("\"Scan complete\""), std::string::npos);
}

TEST_F(QuickScan, DeepScanReportIsStoredInChunks) {
    models::ScanReport report;
    for (int i = 0; i < 2500; ++i) {
        models::RecoveryItem item;
        item.id = "file-" + std::to_string(i);
        item.source_path = "/out/f" + std::to_string(i) + ".jpg";
        item.display_name = "f" + std::to_string(i) + ".jpg";
        item.origin = models::RecoveryOrigin::Carved;
        item.size = 10;
        report.items.push_back(item);
    }
    report.items.push_back(report.items.front());  // the catalog keeps one of a repeated file
    report.warnings = {"one", "two"};
    report.scanned_entries = 7;
    report.bytes_examined = 4096;
    // Called directly, without a thread, on the job SetUp created.
    auto stored = scan_outcome::persist_scan_report(*state.catalog, kJob, report);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->status, catalog::JobStatus::Ready);
    EXPECT_EQ(stored->item_count, 2500u);
    // 2500 files of 10 bytes each: the repeated file adds neither to the count nor to the bytes.
    EXPECT_EQ(stored->total_bytes, 25000u);
    EXPECT_EQ(stored->warning_count, 2u);
    EXPECT_EQ(stored->scanned_entries, 7u);

    report.items.clear();
    // The flag alone turns the same kind of report into a cancelled job, even with no items left
    // in it.
    report.cancelled = true;
    EXPECT_EQ(scan_outcome::persist_scan_report(*state.catalog, kJob, report)->status, catalog::JobStatus::Cancelled);
    EXPECT_EQ(scan_outcome::persist_scan_report(*state.catalog, "scan-unknown", report).error(),
              "catalog job not found: scan-unknown");
}

}  // namespace
