// start_scan over a recorded machine: the folder lies on CAM (A); the Backup volume reports
// failing media.
#include "commands/scan_start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "commands/jobs.hpp"
#include "commands/source_listing.hpp"
#include "support/app_fixture.hpp"
#include "support/format_fixtures.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace scan_start = oskavel_desktop::commands::scan_start;
namespace listing = oskavel_desktop::commands::source_listing;
namespace catalog = oskavel_desktop::catalog;
namespace json = oskavel_core::base::json;

TEST(StartScanRequestReader, StrictObjectAndArrayForms) {
    auto read = [](std::string_view text) { return scan_start::StartScanRequest::read(json::parse(text).value()); };
    auto full = read(R"({"source":{"kind":"diskImage","path":"/i.dmg"},"scanKind":"deep","outputPath":"/o",)"
                     R"("imageWorkspacePath":null,"acknowledgeSystemVolumeRisk":true})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->output_path, "/o");
    EXPECT_FALSE(full->image_workspace_path);
    EXPECT_TRUE(full->acknowledge_system_volume_risk);
    EXPECT_FALSE(full->acknowledge_unknown_encryption_whole_media_carve);
    auto array = read(R"([["diskImage","/i.dmg"],"quick",null,null])");
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->scan_kind, "quick");

    struct Case {
        std::string_view text, error;
    };
    const Case cases[] = {
        {R"({"source":{"kind":"diskImage","path":"/i"},"scanKind":"quick","extra":1})", "unknown field `extra`, expected"},
        {R"({"source":{"kind":"diskImage","path":"/i"}})", "missing field `scanKind`"},
        {R"({"source":{"kind":"diskImage","path":"/i"},"scanKind":"quick","acknowledgeSystemVolumeRisk":null})",
         "invalid type: null, expected a boolean"},
        {R"({"source":{"kind":"folder","path":"/f","extra":1},"scanKind":"quick"})", "unknown field `extra`"},
        {R"([["diskImage","/i"],"quick",null])", "invalid length 3, expected struct StartScanRequest with 6 elements"},
        {R"([["diskImage","/i"],"quick",null,null,false,false,1])", "trailing characters"},
    };
    for (const Case& c : cases) {
        auto refused = read(c.text);
        ASSERT_FALSE(refused.has_value()) << c.text;
        EXPECT_TRUE(refused.error().description.starts_with(c.error)) << c.text << ": " << refused.error().description;
    }
}

class ScanStart : public testing::Test {
protected:
    void SetUp() override {
        state = oskavel_tests::open_state(temp.mkdirs("data"));
        folder = oskavel_core::base::paths::canonicalize(temp.mkdirs("card/DCIM")).value();
        machine.tools->place(folder, "/dev/disk4s1", "/Volumes/CAM (A)");
        failing = oskavel_core::base::paths::canonicalize(temp.mkdirs("backup")).value();
        machine.tools->place(failing, "/dev/disk6s2", "/Volumes/Backup");
        oskavel_tests::write_file(folder + "/IMG_1.png",
                                  oskavel_test::fixtures::as_string(oskavel_test::fixtures::png_grey()));
        auto resolved = listing::resolve_source_volume(machine.host, {folder}, state);
        ASSERT_TRUE(resolved) << resolved.error();
        volume_id = resolved->volume.id;
        token = *resolved->volume.selection_token;
    }

    // An empty expected value leaves its key out.
    std::string folder_request(const std::string& path, const std::string& kind = "quick",
                               std::optional<std::string> expected_token = {},
                               std::optional<std::string> expected_volume = {}) const {
        json::Writer out;
        out.begin_object().key("source").begin_object().key("kind").string("folder").key("path").string(path);
        const std::string volume = expected_volume.value_or(volume_id);
        const std::string selection = expected_token.value_or(token);
        if (!volume.empty()) out.key("expectedVolumeId").string(volume);
        if (!selection.empty()) out.key("expectedSelectionToken").string(selection);
        out.end_object();
        out.key("scanKind").string(kind).end_object();
        return out.take();
    }

    std::expected<std::string, oskavel_desktop::errors::Failure> start(const std::string& request_json) {
        auto request = scan_start::StartScanRequest::read(json::parse(request_json).value());
        EXPECT_TRUE(request) << request.error().to_string();
        return scan_start::start_scan_inner(oskavel_desktop::host::AppHandle(sink, {}), machine.host, std::move(*request),
                                            state);
    }

    std::uint64_t next_sequence() const { return state.job_sequence->load(); }

    std::vector<catalog::JobSummary> jobs() {
        auto held = state.catalog->lock();
        return (*held)->list_jobs(100).value();
    }

    oskavel_tests::TempDir temp;
    oskavel_desktop::state::AppState state;
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    std::string folder, failing, volume_id, token;
};

TEST_F(ScanStart, AQuickScanOfAFolderRunsToReady) {
    auto started = start(folder_request(folder + "/"));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(started->starts_with("scan-"));
    EXPECT_TRUE(started->ends_with("-00000001"));
    ASSERT_TRUE(sink->wait_for("scan-complete"));

    const auto all = jobs();
    ASSERT_EQ(all.size(), 1u);
    const catalog::JobSummary& job = all.front();
    EXPECT_EQ(job.id, *started);
    EXPECT_EQ(job.source_path, folder);
    EXPECT_EQ(job.source_kind, "folder");
    EXPECT_EQ(job.status, catalog::JobStatus::Ready);
    EXPECT_EQ(job.item_count, 1u);
    EXPECT_EQ(job.source_identity.media_identity, "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304");
    EXPECT_EQ(job.source_identity.media_capacity_bytes, 63864569856u);
    EXPECT_EQ(job.source_identity.volume_uuid, "0e239bc6-f960-3107-89cf-1c97f78bb46b");
    EXPECT_EQ(job.source_identity.volume_capacity_bytes, 63862472704u);
}

TEST_F(ScanStart, RefusalsBeforeAnythingIsMade) {
    const std::string no_volume = folder_request(folder, "quick", std::nullopt, "");
    const std::string no_token = folder_request(folder, "quick", "");
    const std::string volume_ref = R"({"kind":"logicalVolume","volumeId":")" + volume_id + R"(","selectionToken":")" + token + "\"}";
    struct Case {
        std::string name, request, error;
    };
    const Case cases[] = {
        {"scan kind in capitals", folder_request(folder, "Quick"), "scanKind must be either quick or deep"},
        {"scan kind with a blank", folder_request(folder, "deep "), "scanKind must be either quick or deep"},
        {"consent for a volume",
         R"({"source":)" + volume_ref + R"(,"scanKind":"quick","acknowledgeUnknownEncryptionWholeMediaCarve":true})",
         "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device"},
        {"quick scan of a device",
         R"({"source":{"kind":"physicalDevice","deviceId":"d","selectionToken":"t"},"scanKind":"quick",)"
         R"("acknowledgeUnknownEncryptionWholeMediaCarve":true})",
         "Quick recovery is unavailable for a physical device. Analyze its filesystems or explicitly choose whole-media "
         "deep recovery"},
        {"quick scan of a disk image", R"({"source":{"kind":"diskImage","path":"/i.dmg"},"scanKind":"quick"})",
         "Disk images require a deep recovery scan"},
        {"missing folder", folder_request(folder + "/gone"),
         "The selected folder is unavailable: No such file or directory (os error 2)"},
        {"a NUL in the path", folder_request(folder + std::string("\0/gone", 6)),
         "The selected folder is unavailable: Invalid argument (os error 22)"},
        {"a file", folder_request(folder + "/IMG_1.png"), "The selected source is not a readable folder"},
        {"no expected volume", no_volume,
         "The folder selection token is missing its volume identity. Refresh the source list and explicitly reselect "
         "this folder"},
        {"no expected token", no_token,
         "The folder selection token is missing. Refresh the source list and explicitly reselect this folder"},
        {"token of an earlier run", folder_request(folder, "quick", std::string(64, 'a')),
         "The selected source contains replacement media or changed since it was selected. Refresh the device list "
         "and explicitly reselect it"},
        {"token in capitals", folder_request(folder, "quick", oskavel_core::base::text::ascii_uppercase(token)),
         "The selected source contains replacement media or changed since it was selected. Refresh the device list "
         "and explicitly reselect it"},
        {"folder now on another volume", folder_request(failing),
         "The selected folder now maps to a different volume. Reselect it before scanning"},
        {"deep scan of a folder", folder_request(folder, "deep"),
         "Deep scans of drives and folders are not available in this build yet"},
        {"deep scan of a volume", R"({"source":)" + volume_ref + R"(,"scanKind":"deep"})",
         "Deep scans of drives and folders are not available in this build yet"},
        {"deep scan of a device", R"({"source":{"kind":"physicalDevice","deviceId":"d","selectionToken":"t"},)"
                                  R"("scanKind":"deep","outputPath":"/"})",
         "Deep scans of drives and folders are not available in this build yet"},
    };
    for (const Case& c : cases) {
        auto refused = start(c.request);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    EXPECT_EQ(next_sequence(), 1u) << "no job identifier was drawn";
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ScanStart, FailingMediaIsRefusedForQuickScans) {
    auto resolved = listing::resolve_source_volume(machine.host, {failing}, state);
    ASSERT_TRUE(resolved) << resolved.error();
    volume_id = resolved->volume.id;
    token = *resolved->volume.selection_token;
    EXPECT_EQ(start(folder_request(failing)).error(),
              "The selected media reports a failing, critical, or predictive-failure health state. Do not run a "
              "recursive live scan; create a fault-tolerant resumable image first");
    EXPECT_EQ(next_sequence(), 1u);
}

TEST_F(ScanStart, IdentitiesAreRequiredAndUseTheSequence) {
    std::string& info = machine.tools->info["disk4s1"].out;
    const std::string recorded = info;
    info.replace(info.find("<key>VolumeUUID</key>"), 21, "<key>SomethingElse</key>");
    // Without its UUID the volume's token changes too; take the one the page would now be shown.
    auto resolved = listing::resolve_source_volume(machine.host, {folder}, state);
    ASSERT_TRUE(resolved) << resolved.error();
    token = *resolved->volume.selection_token;
    EXPECT_EQ(start(folder_request(folder)).error(),
              "The source volume identity is unavailable; refresh and reselect the source");
    EXPECT_EQ(next_sequence(), 2u) << "the identifier was drawn before the identities were checked";
    EXPECT_TRUE(jobs().empty());

    info = recorded;
    token = *listing::resolve_source_volume(machine.host, {folder}, state)->volume.selection_token;
    auto started = start(folder_request(folder));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(started->ends_with("-00000002"));
    ASSERT_TRUE(sink->wait_for("scan-complete"));
}

TEST_F(ScanStart, ARefusalAfterTheJobExistsLeavesItFailedAtOnce) {
    oskavel_tests::poison(*state.cancel_flags);
    EXPECT_EQ(start(folder_request(folder)).error(), "Scan state is unavailable");
    const auto all = jobs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front().status, catalog::JobStatus::Failed);
    EXPECT_EQ(all.front().error_message, "Scan state is unavailable");
    EXPECT_TRUE(sink->events().empty());
}

}  // namespace
