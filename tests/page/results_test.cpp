/*
 * Checks how the result commands read their JSON requests, and what they return or refuse when run
 * on a real catalog. The parsing test needs no state. The other tests share a fixture that opens a
 * catalog, stores three jobs and gives two of them items. A recorded machine says which volume a
 * folder lies on, so a test can move the source elsewhere without touching a disk. Poisoning the
 * catalog stays at the end of its test, because reads after it are refused.
 */
#include "page/commands/results.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/paths.hpp"
#include "support/app_fixture.hpp"
#include "support/format_fixtures.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace results = oskavel_desktop::commands::results;
namespace catalog = oskavel_desktop::catalog;
namespace json = oskavel_core::base::json;
namespace models = oskavel_core::found_files::models;
namespace fs = std::filesystem;

TEST(ResultRequests, DefaultsFormsAndRefusals) {
    // The inner value() throws on malformed JSON, so each text here has to be valid JSON; what is
    // tested is the step from JSON value to request.
    auto page = [](std::string_view text) { return results::ListScanResultsRequest::read(json::parse(text).value()); };
    // Only the job is required. The unknown key is ignored, and the absent filter, cursor and
    // limit become an empty filter, 0 and 200.
    auto only_job = page(R"({"jobId":"scan-1","unknown":true})");
    ASSERT_TRUE(only_job) << only_job.error().to_string();
    EXPECT_EQ(only_job->filter, catalog::ResultFilter{});
    EXPECT_EQ(only_job->cursor.row_id, 0u);
    EXPECT_EQ(only_job->limit, 200u);

    // The array form goes by position: job, filter, cursor, limit. Here 17 is therefore the cursor
    // and 5 the page size.
    auto array = page(R"(["scan-1",{"search":"cat"},17,5])");
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->filter.search, "cat");
    EXPECT_EQ(array->cursor.row_id, 17u);
    EXPECT_EQ(array->limit, 5u);

    struct Case {
        std::string_view text, error;
    };
    // An absent field takes its default, but an explicit null is refused for filter and limit
    // alike. The array with a fifth element shows that the positional form accepts four at most.
    const Case cases[] = {
        {R"({"filter":{}})", "missing field `jobId`"},
        {R"({"jobId":"j","filter":null})", "invalid type: null, expected struct ResultFilter"},
        {R"({"jobId":"j","cursor":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"jobId":"j","limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"jobId":"j","limit":null})", "invalid type: null, expected u64"},
        {R"({"jobId":5})", "invalid type: integer `5`, expected a string"},
        {R"(["j",{},0,200,1])", "trailing characters"},
        {R"("j")", "invalid type: string \"j\", expected struct ListScanResultsRequest"},
    };
    for (const Case& c : cases) {
        auto refused = page(c.text);
        ASSERT_FALSE(refused.has_value()) << c.text;
        // Only the start of the description is compared, so text may follow the part given in the
        // table.
        EXPECT_TRUE(refused.error().description.starts_with(c.error)) << c.text << ": " << refused.error().description;
    }

    auto summary = results::SummarizeScanResultsRequest::read(json::parse(R"(["scan-1"])").value());
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->job_id, "scan-1");
    EXPECT_FALSE(results::SummarizeScanResultsRequest::read(json::parse(R"({"jobId":"j","filter":null})").value()));
}

// The jobs differ in what a preview can find: scan-1 has a source identity and 450 items, scan-2
// has no items, and scan-deep has one item but no output bound to it.
class Results : public testing::Test {
protected:
    void SetUp() override {
        state = oskavel_tests::open_state(temp.mkdirs("data"));
        // The canonical path is used for the jobs, the items and the recorded volume alike, so a
        // temporary directory reached through a link cannot make them disagree.
        folder = oskavel_core::base::paths::canonicalize(temp.mkdirs("card")).value();
        machine.tools->place(folder, "/dev/disk4s1", "/Volumes/CAM (A)");
        auto held = state.catalog->lock();
        catalog::Catalog& store = **held;
        ASSERT_TRUE(store.create_job({"scan-1", folder, "folder"}));
        // Media and volume identity are stored for scan-1 only, the one job whose preview is
        // expected to succeed.
        ASSERT_TRUE(store.set_source_media_identity("scan-1", "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304",
                                                    63864569856));
        ASSERT_TRUE(store.set_source_volume_identity("scan-1", "0e239bc6-f960-3107-89cf-1c97f78bb46b", 63862472704));
        ASSERT_TRUE(store.create_job({"scan-2", folder, "folder"}));
        ASSERT_TRUE(store.create_job({"scan-deep", "Disk", "device"}));

        const std::string picture = folder + "/IMG_1.png";
        // This is the only item with a file behind it. The other 449 are catalog rows whose paths
        // do not exist, which is enough for paging and counting.
        oskavel_tests::write_file(picture, oskavel_test::fixtures::as_string(oskavel_test::fixtures::png_grey()));
        std::vector<models::RecoveryItem> items;
        for (int i = 0; i < 450; ++i) {
            models::RecoveryItem item;
            item.id = "file-" + std::to_string(i);
            item.source_path = i == 0 ? picture : folder + "/f" + std::to_string(i);
            item.display_name = "f" + std::to_string(i);
            item.kind = "still-image";
            item.format_name = "PNG";
            item.size = 10;
            // Odd numbers are existing files and even ones carved, so the 450 items split into 225
            // of each; the summary test relies on that half.
            item.origin = i % 2 ? models::RecoveryOrigin::ExistingFile : models::RecoveryOrigin::Carved;
            items.push_back(item);
        }
        ASSERT_TRUE(store.insert_items("scan-1", items));
        // The deep job also holds file-0, so its refused preview comes from the absent output
        // binding and not from an unknown item.
        ASSERT_TRUE(store.insert_items("scan-deep", std::span(items).first(1)));
    }

    oskavel_tests::TempDir temp;
    oskavel_desktop::state::AppState state;
    std::string folder;
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
};

TEST_F(Results, CatalogReaders) {
    {
        auto held = state.catalog->lock();
        // With the three jobs of the fixture this makes 28, more than the 20 returned when no
        // limit is given.
        for (int i = 0; i < 25; ++i) ASSERT_TRUE((*held)->create_job({"more-" + std::to_string(i), "/x", "folder"}));
    }
    EXPECT_EQ(results::list_scan_jobs(state, std::nullopt)->size(), 20u);
    EXPECT_EQ(results::list_scan_jobs(state, 5)->size(), 5u);
    // 0 and 101 lie just outside the accepted range on either side.
    EXPECT_EQ(results::list_scan_jobs(state, 0).error(), "invalid result page size 0; expected 1..=100");
    EXPECT_EQ(results::list_scan_jobs(state, 101).error(), "invalid result page size 101; expected 1..=100");

    EXPECT_EQ(results::get_scan_summary(state, "scan-1")->item_count, 450u);
    // The identifier is looked up as received: a leading space makes it another, unknown job.
    EXPECT_EQ(results::get_scan_summary(state, " scan-1").error(), "Recovery job was not found");

    results::ListScanResultsRequest request;
    request.job_id = "scan-1";
    // With existing files included all 450 items match, so the default page of 200 is full and
    // more remain.
    request.filter.include_existing_files = true;
    auto first = results::list_scan_results(state, request);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->results.size(), 200u);
    EXPECT_TRUE(first->has_more);
    request.job_id = "scan-9";
    EXPECT_EQ(results::list_scan_results(state, request).error(), "catalog job not found: scan-9");

    // The empty filter leaves existing files out.
    EXPECT_EQ(results::summarize_scan_results(state, {.job_id = "scan-1", .filter = {}})->item_count, 225u);
    EXPECT_EQ(results::summarize_scan_results(state, {.job_id = "scan-9", .filter = {}}).error(), "catalog job not found: scan-9");

    oskavel_tests::poison(*state.catalog);
    EXPECT_EQ(results::list_scan_jobs(state, std::nullopt).error(), "Recovery catalog is unavailable");
}

TEST_F(Results, PreviewChecksTheSourceBeforeReading) {
    auto preview = results::preview_recovery_file_inner(machine.host, state, "scan-1", "file-0");
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ(preview->kind, models::PreviewKind::Image);
    EXPECT_TRUE(preview->data_url->starts_with("data:image/png;base64,"));

    struct Case {
        std::string job, item, error;
    };
    // Each row gets one step further: no such job, a job without items, a job with items but not
    // this one, and a job that has the item but no bound output.
    const Case cases[] = {
        {"scan-9", "file-0", "Recovery job was not found"},
        {"scan-2", "file-0", "The requested file is not part of this scan"},
        {"scan-1", "file-X", "The requested file is not part of this scan"},
        {"scan-deep", "file-0", "This deep scan has no durable output binding. Start a new scan before reading recovered files"},
    };
    for (const Case& c : cases) {
        auto refused = results::preview_recovery_file_inner(machine.host, state, c.job, c.item);
        ASSERT_FALSE(refused.has_value()) << c.job << " " << c.item;
        EXPECT_EQ(refused.error(), c.error);
    }

    // The card was taken out: the folder is no longer on a local volume.
    machine.tools->place(folder, "//user@nas.local/share", "/Volumes/share");
    EXPECT_EQ(results::preview_recovery_file_inner(machine.host, state, "scan-1", "file-0").error(),
              "The scanned source is unavailable: The selected folder is not on a local disk that supports deleted-file "
              "scanning");
}

}  // namespace
