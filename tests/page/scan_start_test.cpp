// start_scan over a recorded machine: the folder lies on CAM (A); the Backup volume reports
// failing media.
#include "features/scanning/scan_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include "admin_prompt/pkexec.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/jobs.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/discovery.hpp"
#include "features/scanning/deep_scan.hpp"
#include "features/scanning/deep_scan_run.hpp"
#include "generated/oskavel_build_config.hpp"
#include "page/commands/source_listing.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace scan_start = oskavel_desktop::scanning::scan_start;
namespace listing = oskavel_desktop::commands::source_listing;
namespace catalog = oskavel_desktop::catalog;
namespace json = oskavel_core::base::json;
namespace volumes = oskavel_desktop::volumes;
namespace sources = oskavel_desktop::sources;

// Checks both accepted JSON shapes of a start request, then the reader's refusals. The array form
// takes the fields by position: source, scanKind, outputPath, imageWorkspacePath, then the two
// acknowledgements. Four elements are accepted, three are refused as too short, and a seventh
// counts as trailing characters.
TEST(StartScanRequestReader, StrictObjectAndArrayForms) {
    // The result of json::parse is unwrapped unchecked, so each text here must be well-formed
    // JSON. What comes back, good or bad, is then the verdict of the request reader and not of the
    // JSON parser.
    auto read = [](std::string_view text) { return scan_start::StartScanRequest::read(json::parse(text).value()); };
    auto full = read(R"({"source":{"kind":"diskImage","path":"/i.dmg"},"scanKind":"deep","outputPath":"/o",)"
                     R"("imageWorkspacePath":null,"acknowledgeSystemVolumeRisk":true})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->output_path, "/o");
    // A null path reads the same as an absent one. The acknowledgement flags differ: one left out
    // reads as false (checked two lines below), while an explicit null is refused in the cases
    // further down.
    EXPECT_FALSE(full->image_workspace_path);
    EXPECT_TRUE(full->acknowledge_system_volume_risk);
    EXPECT_FALSE(full->acknowledge_unknown_encryption_whole_media_carve);
    auto array = read(R"([["diskImage","/i.dmg"],"quick",null,null])");
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->scan_kind, "quick");

    struct Case {
        std::string_view text, error;
    };
    // Each error is compared as a prefix, so the reader may go on to list the expected fields or a
    // position without breaking a case. The folder case puts its extra key inside the nested
    // source, which shows that strictness reaches below the top level.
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

// Fixture for starts from a folder. SetUp places real temporary folders on recorded volumes and
// resolves one of them as the page would, leaving its volume id and token in the members.
// folder_request falls back to those two members, so a test that changes the source or its
// recorded data must renew them before it builds a request.
class ScanStart : public testing::Test {
protected:
    void SetUp() override {
        state = oskavel_tests::open_state(temp.mkdirs("data"));
        // Folders are kept in canonical form because the job records that form: a request for the
        // folder with a trailing slash is expected to come back with source_path equal to this
        // member.
        folder = oskavel_core::base::paths::canonicalize(temp.mkdirs("card/DCIM")).value();
        // The folder really lies in the temporary directory; this makes the recorded tools report
        // it on disk4s1. It has to come before resolve_source_volume below, which asks those tools
        // where the folder lives.
        machine.tools->place(folder, "/dev/disk4s1", "/Volumes/CAM (A)");
        failing = oskavel_core::base::paths::canonicalize(temp.mkdirs("backup")).value();
        machine.tools->place(failing, "/dev/disk6s2", "/Volumes/Backup");
        // The one file in the folder. The quick scan's expected item count of 1 depends on it, and
        // the refusal table uses it as a source that is a file and not a folder.
        oskavel_tests::write_file(folder + "/IMG_1.png",
                                  oskavel_test::fixtures::as_string(oskavel_test::fixtures::png_grey()));
        auto resolved = listing::resolve_source_volume(machine.host, {folder}, state);
        ASSERT_TRUE(resolved) << resolved.error();
        volume_id = resolved->volume.id;
        // The token belongs to this state, which holds the secret used to make it. A token made
        // with another AppState's secret would not stand in for it here.
        token = *resolved->volume.selection_token;
    }

    // An empty expected value leaves its key out.
    std::string folder_request(const std::string& path, const std::string& kind = "quick",
                               std::optional<std::string> expected_token = {},
                               std::optional<std::string> expected_volume = {}) const {
        json::Writer out;
        out.begin_object().key("source").begin_object().key("kind").string("folder").key("path").string(path);
        // Three inputs are told apart: no value falls back to the fixture's volume id, an empty
        // string drops the key, and other text is sent as given, which is how a stale or altered
        // token gets into a request. The token on the next line follows the same pattern.
        const std::string volume = expected_volume.value_or(volume_id);
        const std::string selection = expected_token.value_or(token);
        if (!volume.empty()) out.key("expectedVolumeId").string(volume);
        if (!selection.empty()) out.key("expectedSelectionToken").string(selection);
        out.end_object();
        out.key("scanKind").string(kind).end_object();
        return out.take();
    }

    // Reads the request through the real reader and passes it to start_scan_inner, with an app
    // handle whose events land in sink. A returned id means that the scan was started, not that it
    // has ended; tests that need the outcome wait for scan-complete.
    std::expected<std::string, oskavel_desktop::errors::Failure> start(const std::string& request_json) {
        auto request = scan_start::StartScanRequest::read(json::parse(request_json).value());
        EXPECT_TRUE(request) << request.error().to_string();
        return scan_start::start_scan_inner(oskavel_desktop::host::AppHandle(sink, {}), machine.host, std::move(*request),
                                            state);
    }

    // The value the next identifier will carry, read without drawing it. A fresh state gives 1,
    // the first scan's id then ends in -00000001, and the counter stands at 2. Tests use it to
    // tell refusals made before the draw from those made after it.
    std::uint64_t next_sequence() const { return state.job_sequence->load(); }

    // Takes the catalog lock just for the listing and returns a copy, so a scan still running in
    // the background can go on writing to its job once this returns.
    std::vector<catalog::JobSummary> jobs() {
        auto held = state.catalog->lock();
        return (*held)->list_jobs(100).value();
    }

    // Declared first and therefore destroyed last: the state below is opened on a directory inside
    // it and must be gone before the directory's owner is.
    oskavel_tests::TempDir temp;
    oskavel_desktop::state::AppState state;
    // The tests change this machine through its tools and nodes members. start_scan_inner and the
    // resolver are both given the same host, so an edit to a recorded reply is seen by both.
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    std::string folder, failing, volume_id, token;
};

TEST_F(ScanStart, AQuickScanOfAFolderRunsToReady) {
    // The added slash checks that the path is normalised: the job below must record the folder
    // without it.
    auto started = start(folder_request(folder + "/"));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(started->starts_with("scan-"));
    EXPECT_TRUE(started->ends_with("-00000001"));
    // The scan goes on after start has returned, so the job is read after this event; without the
    // wait its status and item count could still be those of a running scan.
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
    // The medium and the volume are recorded with separate sizes. The whole card holds 63864569856
    // bytes and its volume 63862472704, which is 2097152 bytes less, so a mix-up of the two would
    // show here.
    EXPECT_EQ(job.source_identity.media_capacity_bytes, 63864569856u);
    EXPECT_EQ(job.source_identity.volume_uuid, "0e239bc6-f960-3107-89cf-1c97f78bb46b");
    EXPECT_EQ(job.source_identity.volume_capacity_bytes, 63862472704u);
}

// Each case must be refused with its exact text, without drawing an identifier or making a job.
// That covers bad scan kinds, misplaced consent, unusable paths, missing or stale selection data,
// and a device id that matches nothing.
TEST_F(ScanStart, RefusalsBeforeAnythingIsMade) {
    const std::string no_volume = folder_request(folder, "quick", std::nullopt, "");
    const std::string no_token = folder_request(folder, "quick", "");
    const std::string volume_ref = R"({"kind":"logicalVolume","volumeId":")" + volume_id + R"(","selectionToken":")" + token + "\"}";
    struct Case {
        std::string name, request, error;
    };
    // Some cases also fix the order of the checks. The folder on the other volume is sent with the
    // card's id and token, yet the answer names the changed volume, so the volume is compared
    // before the token. The NUL case gives the length 6 explicitly, since a plain literal would
    // end at its first byte and leave the path unchanged.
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
        {"deep scan of a device that is not there",
         R"({"source":{"kind":"physicalDevice","deviceId":"d","selectionToken":"t"},"scanKind":"deep","outputPath":"/"})",
         "The physical-device identifier is invalid"},
    };
    for (const Case& c : cases) {
        auto refused = start(c.request);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
    // One look after the loop is enough, because the counter is not reset between cases: a single
    // draw by one of them would leave it above 1.
    EXPECT_EQ(next_sequence(), 1u) << "no job identifier was drawn";
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ScanStart, AnInventoryRefusalKeepsItsCodeWhateverTheFolderIsCalled) {
    // The disk tool's complaint quotes the folder, whose name is the user's word, not a locked volume.
    const std::string unlock = oskavel_core::base::paths::canonicalize(temp.mkdirs("card/Unlock later")).value();
    // Writes a failing df reply for this one path instead of placing the folder on a volume. The
    // request still carries the card's id and token, but the inventory fails before they can be
    // compared.
    machine.tools->df[unlock] = oskavel_test::Reply{.code = 1, .err = "df: " + unlock + ": Input/output error\n"};
    auto refused = start(folder_request(unlock));
    ASSERT_FALSE(refused.has_value());
    // The code has to stay io. A classifier that searched the whole message for words such as
    // "unlock" would find one in the quoted folder name and report a locked source instead.
    EXPECT_EQ(refused.error().record(),
              oskavel_desktop::errors::FrontendError(
                  "io", "Could not inspect the selected volume: df: " + unlock + ": Input/output error", true));
}

TEST_F(ScanStart, FailingMediaIsRefusedForQuickScans) {
    auto resolved = listing::resolve_source_volume(machine.host, {failing}, state);
    ASSERT_TRUE(resolved) << resolved.error();
    // Replaces the fixture's defaults with the Backup volume's own id and token. With the card's
    // values the request would be refused for mapping to a different volume, and the health check
    // would not be reached.
    volume_id = resolved->volume.id;
    token = *resolved->volume.selection_token;
    EXPECT_EQ(start(folder_request(failing)).error(),
              "The selected media reports a failing, critical, or predictive-failure health state. Do not run a "
              "recursive live scan; create a fault-tolerant resumable image first");
    // The health refusal of a quick scan comes before the identifier is drawn. A deep scan treats
    // such media differently, as the deep-scan tests below show.
    EXPECT_EQ(next_sequence(), 1u);
}

TEST_F(ScanStart, IdentitiesAreRequiredAndUseTheSequence) {
    // A reference into the recorded reply itself, so the edits below change what the host reports
    // next, and assigning the saved copy later restores it.
    std::string& info = machine.tools->info["disk4s1"].out;
    const std::string recorded = info;
    // 21 is the length of the replaced tag: 5 for the opening key tag, 10 for VolumeUUID and 6 for
    // the closing tag. Renaming the key hides the UUID while its value keeps a key and the
    // property list stays well formed.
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
    // The token has to be taken again, because the UUID is back and the one made without it no
    // longer matches.
    token = *listing::resolve_source_volume(machine.host, {folder}, state)->volume.selection_token;
    auto started = start(folder_request(folder));
    ASSERT_TRUE(started) << started.error().text();
    // The refused attempt used up number 1 and it is not given back. Sequence numbers may
    // therefore have gaps, and a gap does not mean that a job is missing.
    EXPECT_TRUE(started->ends_with("-00000002"));
    ASSERT_TRUE(sink->wait_for("scan-complete"));
}

// The cancel flags are needed after the job has been written to the catalog, so poisoning them
// makes a start fail in between. The caller gets the error, the job must carry the same text as
// Failed, and no event is sent because no scan began.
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

// Deep scans of live sources of the recorded machine: the flags loop devices cannot show (the
// startup disk, known encryption, failing media, a device listed without approval to read it).
class DeepScanStart : public ScanStart {
protected:
    void SetUp() override {
        ScanStart::SetUp();
        // The skip returns from this SetUp alone. A derived fixture goes on with its own SetUp
        // unless it asks IsSkipped, as SmallCard does; the folders below stay unplaced when the
        // test is skipped.
        if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
        // Three folders on three physical disks. With the card (disk4) as the source, output on
        // disk5 and workspace on disk6 are acceptable, while on_card shares the source's disk and
        // serves as the forbidden destination.
        output = place("output", "/dev/disk5s1", "/Volumes/Installer");
        workspace = place("workspace", "/dev/disk6s2", "/Volumes/Backup");
        on_card = place("card-output", "/dev/disk4s1", "/Volumes/CAM (A)");
    }

    // Makes a temporary folder, has the recorded tools report it on the given device and mount
    // point, and returns its canonical path, which is the key under which it was placed.
    std::string place(const std::string& name, const std::string& device, const std::string& mounted_on) {
        const std::string path = oskavel_core::base::paths::canonicalize(temp.mkdirs(name)).value();
        machine.tools->place(path, device, mounted_on);
        return path;
    }

    // A deep scan of the whole card (disk4) in a catalog job "scan-card", set up as a start would.
    std::optional<oskavel_desktop::scanning::deep_scan::DeepScanSetup> card_scan() {
        // The devices are listed at the time of the call, so a test sets machine.nodes first; what
        // it changes there afterwards alters what the run meets and not what the setup was built
        // from.
        const auto listed = volumes::macos_inventory::list_discovered_devices(machine.host).value();
        const auto card = std::find_if(listed.begin(), listed.end(), [](const auto& d) { return d.whole_disk_identifier == "disk4"; });
        auto engine = oskavel_desktop::packaged_engines::find_photorec(app);
        if (card == listed.end() || !engine) return std::nullopt;
        namespace destinations = oskavel_desktop::destinations;
        auto setup = oskavel_desktop::scanning::deep_scan::live_source_setup(
            *engine, sources::ResolvedLiveSource(*card), card->device.label,
            destinations::capture_recovery_destination_identity(machine.host, workspace).value(),
            destinations::capture_recovery_destination_identity(machine.host, output).value(), 1, false, false);
        // run_deep_scan is called directly with the id "scan-card" and does not go through
        // start_scan_inner, so the catalog row it reports on has to be made here.
        if (!oskavel_desktop::jobs::create_catalog_job(state, "scan-card", setup.source_label, "device")) return std::nullopt;
        return setup;
    }

    // The reference the page would send for the listed volume or device with that locator.
    std::string volume_ref(const std::string& locator) {
        const auto listed = volumes::macos_inventory::list_discovered_volumes(machine.host).value();
        for (const auto& v : listed) {
            if (v.native_locator != locator) continue;
            // The token is made with the state's own secret over the volume as listed now. After
            // editing recorded data, a test also calls resolve_source_volume, so that the sources
            // held in the state agree with the reference built here.
            return R"({"kind":"logicalVolume","volumeId":")" + v.volume.id + R"(","selectionToken":")" +
                   sources::ResolvedLiveSource(v).selection_token(*state.source_token_secret) + "\"}";
        }
        // Records the failure without leaving the function: the fatal gtest macros need a function
        // that returns void, and this one returns a string.
        ADD_FAILURE() << "no volume " << locator;
        return {};
    }
    std::string device_ref(const std::string& disk) {
        const auto listed = volumes::macos_inventory::list_discovered_devices(machine.host).value();
        for (const auto& d : listed) {
            if (d.whole_disk_identifier != disk) continue;
            return R"({"kind":"physicalDevice","deviceId":")" + d.device.id + R"(","selectionToken":")" +
                   sources::ResolvedLiveSource(d).selection_token(*state.source_token_secret) + "\"}";
        }
        ADD_FAILURE() << "no device " << disk;
        return {};
    }

    // Puts the request together as text. A path without a value leaves its key out, and extra goes
    // in just before the closing brace, so it must start with a comma. For a source S and output
    // /o alone the result is {"source":S,"scanKind":"deep","outputPath":"/o"}.
    static std::string deep(const std::string& source, const std::optional<std::string>& out,
                            const std::optional<std::string>& work, const std::string& extra = "") {
        std::string request = R"({"source":)" + source + R"(,"scanKind":"deep")";
        if (out) request += R"(,"outputPath":)" + json_text(*out);
        if (work) request += R"(,"imageWorkspacePath":)" + json_text(*work);
        return request + extra + "}";
    }

    // Quotes and escapes through the JSON writer, so a path with a quote or backslash in it cannot
    // break the text the callers join by hand.
    static std::string json_text(const std::string& text) {
        json::Writer out;
        out.string(text);
        return out.take();
    }

    // The deep counterpart of start: it uses the app built on the build directory and also passes
    // the broker launcher, which is null unless the test has set one.
    std::expected<std::string, oskavel_desktop::errors::Failure> start_deep(const std::string& request_json) {
        auto request = scan_start::StartScanRequest::read(json::parse(request_json).value());
        EXPECT_TRUE(request) << request.error().to_string();
        return scan_start::start_scan_inner(app, machine.host, std::move(*request), state, broker_launcher);
    }

    // Can use sink in its initialiser because base class members are constructed first; events of
    // deep scans land in the same recorder as those of quick scans.
    oskavel_desktop::host::AppHandle app = oskavel_tests::make_app(sink, {std::nullopt, OSKAVEL_BUILD_DIR});
    std::shared_ptr<const oskavel_desktop::pkexec::BrokerLauncher> broker_launcher;
    std::string output, workspace, on_card;
};

TEST_F(DeepScanStart, RefusalsOfLiveSources) {
    const std::string folder_deep = folder_request(folder, "deep");
    const auto with = [&](const std::string& out, const std::optional<std::string>& work) {
        // Cuts off the final brace of the finished folder request, appends the destination keys
        // and closes it again. This works because folder_request ends in exactly one brace that
        // belongs to the outer object.
        std::string request = folder_deep.substr(0, folder_deep.size() - 1) + R"(,"outputPath":)" + json_text(out);
        if (work) request += R"(,"imageWorkspacePath":)" + json_text(*work);
        return request + "}";
    };
    struct Case {
        std::string name, request, error, code;
    };
    // The codes matter as much as the texts: sourceLocked and unsafeDestination stand apart from
    // the general io. The case for disk5s1 swaps output and workspace, since the usual output
    // folder lies on that source. In the startup case the risk is acknowledged and the scan is
    // still refused, so the flag does not lift that rule.
    const Case cases[] = {
        {"no output", deep(volume_ref("disk4s1"), std::nullopt, workspace),
         "Choose a recovery destination before starting a deep scan", "io"},
        {"a volume that cannot be acquired", deep(volume_ref("disk5s1"), workspace, output),
         "Whole-source signature recovery is unavailable for Installer. Refresh the device list or choose filesystem "
         "analysis",
         "io"},
        {"the startup volume, risk acknowledged",
         deep(volume_ref("disk3s1s1"), output, workspace, R"(,"acknowledgeSystemVolumeRisk":true)"),
         "Image-first recovery of the running startup disk is not supported. Shut down this computer and attach the "
         "disk to another machine before acquiring it",
         "io"},
        {"a device with known encrypted storage", deep(device_ref("disk0"), output, workspace),
         "Whole-media carving cannot recover file contents from known encrypted physical blocks. Unlock and acquire a "
         "logical volume instead",
         "sourceLocked"},
        {"output on the folder's own card", with(on_card, workspace),
         "Choose a destination on a different physical drive. Recovering onto any partition of the source can "
         "overwrite deleted data",
         "unsafeDestination"},
        {"output on the device itself", deep(device_ref("disk4"), on_card, workspace),
         "Choose a destination on a different physical drive. Recovering onto any partition of the source can "
         "overwrite deleted data",
         "unsafeDestination"},
        {"no workspace", with(output, std::nullopt),
         "Choose a separate image workspace before starting an image-first deep scan", "io"},
        {"workspace on the source's card", with(output, on_card),
         "Choose a recovery destination on a different physical drive from the source", "unsafeDestination"},
    };
    std::uint64_t sequence = next_sequence();
    for (const Case& c : cases) {
        auto refused = start_deep(c.request);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
        EXPECT_EQ(refused.error().record().code, c.code) << c.name;
        // Each refusal costs exactly one number: the counter starts at 1 and stands at 9 after the
        // eight cases. A check moved ahead of the draw would leave it one behind and fail here.
        EXPECT_EQ(next_sequence(), ++sequence) << c.name << ": the identifier is drawn before the deep-scan checks";
    }
    EXPECT_TRUE(jobs().empty());
}

TEST_F(DeepScanStart, FailingMediaIsImagedAndTheSourceCacheDecides) {
    // A failing disk is not refused for its health: it gets as far as the room its image needs
    // (the recorded disk is far larger than this machine's free space) or as asking for approval.
    auto failing_disk = start_deep(deep(device_ref("disk6"), output, workspace));
    ASSERT_FALSE(failing_disk);
    // Just the absence of the health wording is checked, because the refusal that does come
    // depends on the free space of the machine running the test.
    EXPECT_EQ(failing_disk.error().text().find("failing"), std::string::npos) << failing_disk.error().text();

    // The page's cached device is what the token is checked against; a poisoned cache refuses a
    // device, while a folder's volume is then resolved afresh.
    const std::string card = device_ref("disk4");
    oskavel_tests::poison(*state.live_sources);
    EXPECT_EQ(start_deep(deep(card, output, workspace)).error(), "The selected source cache is unavailable");
    const std::string folder_deep = folder_request(folder, "deep");
    auto folder_refused =
        start_deep(folder_deep.substr(0, folder_deep.size() - 1) + R"(,"outputPath":)" + json_text(on_card) + "}");
    // Reaching the destination refusal proves that the folder's volume was resolved in spite of
    // the poisoned cache. The request names no workspace either, so the output is checked before a
    // missing workspace is reported.
    EXPECT_EQ(folder_refused.error(),
              "Choose a destination on a different physical drive. Recovering onto any partition of the source can "
              "overwrite deleted data");
    EXPECT_TRUE(jobs().empty());
}

// A volume whose size the system does not state: the broker could not be told what to image, so
// nothing is asked of the administrator and no job is made.
TEST_F(DeepScanStart, AVolumeWithoutAStatedSizeIsNotSentToTheBroker) {
    std::string& info = machine.tools->info["disk4s1"].out;
    const std::string size = "<key>TotalSize</key>";
    const auto at = info.find(size);
    ASSERT_NE(at, std::string::npos);
    // Removes everything from the key up to and including the end tag of its integer. Taking out
    // the key alone would leave a value without a key and spoil the property list, testing
    // something other than a missing size.
    info.erase(at, info.find("</integer>", at) + std::string("</integer>").size() - at);
    ASSERT_TRUE(listing::resolve_source_volume(machine.host, {folder}, state));
    auto refused = start_deep(deep(volume_ref("disk4s1"), output, workspace));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "The selected source has no stable acquisition capacity");
    EXPECT_TRUE(jobs().empty());
    // The refusal must also come before an image file is made, or an empty one would be left in
    // the user's workspace.
    EXPECT_TRUE(std::filesystem::is_empty(workspace));
}

// A volume small enough for this machine's free space: it passes every check up to the choice of
// imaging.
class SmallCard : public DeepScanStart {
protected:
    void SetUp() override {
        DeepScanStart::SetUp();
        // A skip in the base SetUp returns to this point, so without the check the code below
        // would go on preparing a test that is not going to run.
        if (IsSkipped()) return;
        std::string& info = machine.tools->info["disk4s1"].out;
        const std::string size = "<integer>63862472704</integer>";
        // Shrinks the card's volume from 63862472704 bytes to 33554432, which is 32 MiB, so that
        // the free-space check can pass on an ordinary machine.
        info.replace(info.find(size), size.size(), "<integer>33554432</integer>");
        // The page is shown the card as it is now.
        ASSERT_TRUE(listing::resolve_source_volume(machine.host, {folder}, state));
    }
};

// A volume this process cannot read: its image and checkpoint are made and bound for the broker
// before the administrator is asked. A prompt the user dismisses imaged nothing: the job fails with
// that cause, and neither the empty files nor a resume of them is left.
TEST_F(SmallCard, AVolumeThisProcessCannotReadIsPreparedForTheBroker) {
    // Stands in for the approval prompt: it writes the cancellation message to standard error and
    // exits with 1, as if the user had dismissed the dialog.
    const std::string dismissing = oskavel_tests::engine_fixtures::write_script(
        temp.path() + "/dismissing-prompt", "echo 'execution error: User canceled. (-128)' >&2\nexit 1\n");
    // Must be set before start_deep, which hands the launcher on. The user id 1000 is fixed, and
    // is not root's 0, so the approval step is taken whichever account runs the tests.
    broker_launcher = std::make_shared<const oskavel_desktop::pkexec::BrokerLauncher>(
        oskavel_desktop::pkexec::ElevationSeams{.approval_program = dismissing, .effective_uid = 1000});
    auto started = start_deep(deep(volume_ref("disk4s1"), output, workspace));
    // The start itself succeeds and returns an id. The dismissal happens later, inside the run,
    // and so arrives in the scan-complete event and in the job and not as an error from this call.
    ASSERT_TRUE(started) << started.error().text();
    const std::string& job_id = *started;
    const auto complete = sink->wait_for("scan-complete");
    ASSERT_TRUE(complete);
    EXPECT_NE(complete->payload.find(R"("message":"Administrator approval was cancelled")"), std::string::npos)
        << complete->payload;
    const auto first = sink->wait_for("scan-progress");
    ASSERT_TRUE(first);
    EXPECT_NE(first->payload.find(R"("phase":"Waiting for administrator approval")"), std::string::npos)
        << first->payload;
    // The progress total is twice the volume's size: 2 × 33554432 = 67108864.
    EXPECT_NE(first->payload.find(R"("totalBytes":67108864)"), std::string::npos) << first->payload;

    const auto all = jobs();
    ASSERT_EQ(all.size(), 1u);
    const catalog::JobSummary& job = all.front();
    EXPECT_EQ(job.id, job_id);
    EXPECT_EQ(job.status, catalog::JobStatus::Failed);
    EXPECT_EQ(job.error_message, "Administrator approval was cancelled");
    // The binding to the image has to go along with the file. A job that kept the path or offered
    // a resume would point at something that is no longer in the workspace.
    EXPECT_FALSE(job.acquisition_binding.image_path);
    EXPECT_FALSE(job.acquisition_progress.status);
    EXPECT_FALSE(job.acquisition_progress.resume_available);
    // Nothing: the control directory went with the dismissed prompt, the empty files after it.
    EXPECT_TRUE(std::filesystem::is_empty(workspace));
}

// A start refused after the job exists: failed at once, with the output it planned.
TEST_F(SmallCard, ARefusalAfterTheJobExistsLeavesItFailedWithItsPlannedOutput) {
    // With the volume's raw node readable, the process can open the source itself and the broker
    // is not needed. The second half of the test empties this list to take the other route to the
    // same refusal.
    machine.nodes->readable = {"/dev/rdisk4s1"};
    ASSERT_TRUE(listing::resolve_source_volume(machine.host, {folder}, state));
    oskavel_tests::poison(*state.cancel_flags);
    EXPECT_EQ(start_deep(deep(volume_ref("disk4s1"), output, workspace)).error().text(), "Scan state is unavailable");
    const auto all = jobs();
    ASSERT_EQ(all.size(), 1u);
    const catalog::JobSummary& job = all.front();
    EXPECT_EQ(job.status, catalog::JobStatus::Failed);
    EXPECT_EQ(job.error_message, "Scan state is unavailable");
    EXPECT_EQ(job.source_kind, "device");
    // For a deep scan source_path holds the volume's label, whereas a quick scan of a folder
    // records the real path there. Code that reads the field has to look at source_kind first.
    EXPECT_EQ(job.source_path, "CAM (A)");
    ASSERT_TRUE(job.final_output_path);
    EXPECT_TRUE(job.final_output_path->starts_with(output + "/Oskavel Scan ")) << *job.final_output_path;
    EXPECT_TRUE(job.final_output_path->ends_with("-00000001"));
    EXPECT_FALSE(job.working_output_path);
    EXPECT_EQ(job.source_identity.media_identity, "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304");
    EXPECT_FALSE(job.source_identity.volume_uuid) << "a deep scan records the medium only";
    EXPECT_TRUE(sink->events().empty());

    // The same refusal once the image and checkpoint were bound for the broker: nothing was
    // imaged, so they go rather than stay queued, or paused for a resume of nothing.
    machine.nodes->readable = {};
    ASSERT_TRUE(listing::resolve_source_volume(machine.host, {folder}, state));
    EXPECT_EQ(start_deep(deep(volume_ref("disk4s1"), output, workspace)).error().text(), "Scan state is unavailable");
    const auto both = jobs();
    ASSERT_EQ(both.size(), 2u);
    // Picks the new job by excluding the id of the first, so the test does not depend on the order
    // in which the catalog lists them.
    const catalog::JobSummary& bound = both.front().id == job.id ? both.back() : both.front();
    EXPECT_EQ(bound.status, catalog::JobStatus::Failed);
    EXPECT_FALSE(bound.acquisition_binding.image_path);
    EXPECT_FALSE(bound.acquisition_progress.resume_available);
    EXPECT_TRUE(std::filesystem::is_empty(workspace));
    EXPECT_TRUE(sink->events().empty());
}

TEST_F(SmallCard, AnOutputFolderWhoseNameIsNotUnicodeIsRefusedBeforeTheRunStarts) {
    // The page can only send Unicode: a link leads to the folder whose name is not.
    machine.nodes->readable = {"/dev/rdisk4s1"};
    ASSERT_TRUE(listing::resolve_source_volume(machine.host, {folder}, state));
    // The byte 0xff cannot occur in valid UTF-8, so this name has no Unicode form. It is placed on
    // the output disk so that the disk checks pass and the name alone is at fault.
    const std::string odd = place("out-\xff", "/dev/disk5s1", "/Volumes/Installer");
    const std::string link = temp.path() + "/out-link";
    std::filesystem::create_symlink(odd, link);
    auto refused = start_deep(deep(volume_ref("disk4s1"), link, workspace));
    ASSERT_FALSE(refused);
    const std::string text = "The deep-scan output path is not valid Unicode and cannot be resumed safely";
    EXPECT_EQ(refused.error().text(), text);
    const auto all = jobs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front().status, catalog::JobStatus::Failed);
    EXPECT_EQ(all.front().error_message, text);
    // Unlike the refusal in the test above, this one leaves no planned output on the job, since
    // the path could not be stored as text.
    EXPECT_FALSE(all.front().final_output_path);
    EXPECT_TRUE(sink->events().empty()) << "no run began";
}

TEST_F(DeepScanStart, ADiskThatWillNotGoOfflineIsBusyWhateverItsVolumesAreCalled) {
    machine.nodes->readable = {"/dev/rdisk4"};
    auto setup = card_scan();
    ASSERT_TRUE(setup);

    // The disk tool's refusal quotes the user's volume name, which is no locked storage.
    machine.tools->action = [](const std::vector<std::string>& argv) {
        // The handler looks at the first argument, the tool's verb. Refusing unmountDisk alone
        // lets the other calls succeed, so the failure can come from nowhere but taking the disk
        // offline.
        if (argv.front() == "unmountDisk")
            return oskavel_test::Reply{1, "", "Unmount of disk4 failed: at least one volume could not be unmounted\n"
                                              "Unmount failed for /Volumes/Locked Photos\n"};
        return oskavel_test::Reply{};
    };
    std::atomic<bool> cancel{false};
    // Runs on the test's own thread and returns its failure directly, so there is no event to wait
    // for. cancel stays false throughout, which rules out cancellation as the cause.
    auto report = oskavel_desktop::scanning::deep_scan_run::run_deep_scan(app, machine.host, "scan-card", *setup, cancel,
                                                                      *state.catalog);
    ASSERT_FALSE(report);
    const auto record = report.error().record();
    // The tool wrote "Unmount of disk4 failed"; in the message shown to the user the device name
    // has become "[physical device]".
    EXPECT_TRUE(record.message.starts_with("Could not temporarily unmount the source. Close files and apps using it, "
                                           "then try again: Unmount of [physical device] failed"))
        << record.message;
    EXPECT_EQ(record.code, "busy") << record.message;
}

TEST_F(DeepScanStart, ASourceThatCannotBeMountedAgainIsNamedAfterTheFailure) {
    machine.nodes->readable = {"/dev/rdisk4"};
    auto setup = card_scan();
    ASSERT_TRUE(setup);

    // Taken offline, then refused by the system, then not mountable again.
    machine.nodes->readable.clear();
    machine.nodes->denied = {"/dev/rdisk4"};
    machine.tools->action = [](const std::vector<std::string>& argv) {
        if (argv.front() == "mount") return oskavel_test::Reply{1, "", "Volume on disk4s1 failed to mount\n"};
        return oskavel_test::Reply{};
    };
    std::atomic<bool> cancel{false};
    auto report = oskavel_desktop::scanning::deep_scan_run::run_deep_scan(app, machine.host, "scan-card", *setup, cancel,
                                                                      *state.catalog);
    ASSERT_FALSE(report);
    const std::string opened = "Could not open the selected source for read-only acquisition: Permission denied (os error 13)";
    const auto record = report.error().record();
    EXPECT_TRUE(record.message.starts_with(opened + " ")) << record.message;
    EXPECT_GT(record.message.size(), opened.size() + 1) << "the restore's own text follows";
    // The code comes from the first failure, the denied open. The failed remount adds text to the
    // message but must not replace the cause.
    EXPECT_EQ(record.code, "permissionDenied");
    EXPECT_EQ(machine.tools->calls_of("diskutil unmountDisk").size(), 1u);
    EXPECT_FALSE(setup->access_guard) << "the guard was used up";
    EXPECT_FALSE(jobs().front().acquisition_progress.status) << "nothing was bound before the source opened";
}
