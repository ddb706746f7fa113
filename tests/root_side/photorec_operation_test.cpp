// The broker's carving operation in the test process, as root: its checks and pieces on their own
// (the approved scope, the source's state, progress, diagnostics, the manifest sink), and runs on a
// read-only FAT loop device carved into a destination on an ext4 filesystem of another loop device,
// by the build's PhotoRec or by a stand-in engine where a run must be steered (1,200 files sealed at
// once, a source that never ends, a folder swapped while the engine runs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "domain/carved_files.hpp"
#include "domain/destinations.hpp"
#include "domain/packaged_engines.hpp"
#include "found_files/models.hpp"
#include "generated/oskavel_build_config.hpp"
#include "records/protocol/errors.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/operation_fixture.hpp"
#include "root_side/photorec.hpp"
#include "root_side/revalidation.hpp"
#include "support/engine_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace operation_fixture;
namespace engines = oskavel_desktop::packaged_engines;
namespace files = oskavel_core::base::files;
namespace fs = std::filesystem;
namespace models = oskavel_core::found_files::models;
namespace photorec = oskavel_core::engines::photorec;
using protocol::PhotoRecScanScope;
using Status = artifacts::BrokerTerminalStatus;

constexpr std::uint64_t MiB = 1 << 20;

// ---------------------------------------------------------------------------------------------
// Checks and pieces

TEST(CarvingChecks, TheApprovedScopeAgainstTheFreshSource) {
    constexpr auto kNotWidened =
        "Deleted-space scanning is no longer supported for the freshly resolved source. Refresh the drive list, "
        "reselect the source, and retry; Oskavel did not widen the approved scan to the whole volume";
    constexpr auto kMismatch = "The approved PhotoRec scope does not match the freshly resolved source kind";
    struct Case {
        PhotoRecScanScope scope;
        bool device, deleted_space;
        std::optional<broker::PhotoRecScanArea> area;
        const char* refused = nullptr;
        BrokerErrorCode code = BrokerErrorCode::Internal;
        bool retryable = false;
    };
    const Case cases[] = {
        {PhotoRecScanScope::WholeVolume, false, false, broker::PhotoRecScanArea::WholeSource},
        {PhotoRecScanScope::WholeMedia, true, false, broker::PhotoRecScanArea::WholeSource},
        {PhotoRecScanScope::DeletedSpace, false, true, broker::PhotoRecScanArea::DeletedSpace},
        {PhotoRecScanScope::DeletedSpace, false, false, std::nullopt, kNotWidened, BrokerErrorCode::SourceChanged, true},
        {PhotoRecScanScope::DeletedSpace, true, true, std::nullopt, kNotWidened, BrokerErrorCode::SourceChanged, true},
        {PhotoRecScanScope::WholeVolume, true, false, std::nullopt, kMismatch, BrokerErrorCode::InvalidRequest},
        {PhotoRecScanScope::WholeMedia, false, true, std::nullopt, kMismatch, BrokerErrorCode::InvalidRequest},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(static_cast<int>(c.scope)) + (c.device ? " device" : " volume");
        auto area = broker::validated_photorec_scan_area(c.scope, c.device, c.deleted_space);
        if (c.area) {
            ASSERT_TRUE(area) << what << ": " << area.error().message;
            EXPECT_EQ(*area, *c.area) << what;
            continue;
        }
        expect_refused(area, c.refused, c.code, c.retryable, what);
    }
}

struct SourceState {
    bool device = true;
    bool failing = false;
    bool inventory_complete = true;
    bool carve_supported = true;
    bool raw_scan = true;
};

sources::ResolvedLiveSource source_in(const SourceState& s) {
    if (s.device) {
        volumes::DiscoveredDevice d;
        d.device.recovery_ready = true;
        d.device.failing_media = s.failing;
        d.device.encryption_inventory_complete = s.inventory_complete;
        d.device.whole_device_carve_supported = s.carve_supported;
        return sources::ResolvedLiveSource(d);
    }
    volumes::DiscoveredVolume v;
    v.volume.failing_media = s.failing;
    v.volume.raw_scan_supported = s.raw_scan;
    return sources::ResolvedLiveSource(v);
}

TEST(CarvingChecks, TheSourcesStateAndTheConsentItCallsFor) {
    constexpr auto kFailing =
        "The source now reports a failing, critical, or predictive-failure health state; create a fault-tolerant "
        "resumable image before recovery";
    constexpr auto kVolumeConsent =
        "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device";
    constexpr auto kNoRawScan = "Whole-source signature recovery is unavailable for the freshly resolved source";
    constexpr auto kConfirm = "Confirm that encryption status is unknown before carving this entire physical device";
    struct Case {
        const char* what;
        SourceState state;
        bool consent = false;
        const char* refused = nullptr;
        BrokerErrorCode code = BrokerErrorCode::UnsupportedSource;
    };
    const Case cases[] = {
        {"a device", {}},
        {"a failing device", {.failing = true}, false, kFailing},
        {"a failing volume", {.device = false, .failing = true}, false, kFailing},
        {"unknown encryption without consent", {.inventory_complete = false}, false, kConfirm},
        {"unknown encryption with consent", {.inventory_complete = false}, true},
        {"a volume with the consent", {.device = false}, true, kVolumeConsent, BrokerErrorCode::InvalidRequest},
        {"a volume without raw scanning", {.device = false, .raw_scan = false}, false, kNoRawScan},
        {"a volume", {.device = false}},
    };
    for (const Case& c : cases) {
        protocol::BrokerOperation::PhotoRecScan request;
        request.acknowledge_unknown_encryption_whole_media_carve = c.consent;
        expect_verdict(broker::check_source_for_carving(source_in(c.state), request), c.refused, c.code, c.what);
    }
}

TEST(CarvingChecks, ProcessedBytesFollowThePercentageOfAKnownTotal) {
    struct Case {
        std::optional<float> percent;
        std::optional<std::uint64_t> total;
        std::uint64_t processed;
    };
    const Case cases[] = {
        {50.0f, 1000, 500},   {25.5f, 1000, 255},    {150.0f, 1000, 1000}, {-4.0f, 1000, 0},
        {50.0f, std::nullopt, 0}, {std::nullopt, 1000, 0}, {100.0f, 64 * MiB, 64 * MiB},
        {std::numeric_limits<float>::quiet_NaN(), 1000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(broker::photorec_processed_bytes(c.percent, c.total), c.processed)
            << c.percent.value_or(-1) << " of " << c.total.value_or(0);
    }
}

TEST(CarvingChecks, DiagnosticsPutTheStopMessageFirstAndKeep120Entries) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) lines.push_back("line " + std::to_string(i));
    auto hide = [](std::string_view line) {
        std::string out(line);
        if (auto at = out.find("/dev/rdisk9"); at != std::string::npos) out.replace(at, 11, "[physical device]");
        return out;
    };
    auto out = broker::photorec_result_diagnostics(std::string(600, 'x'), lines, hide);
    ASSERT_EQ(out.size(), 120u);
    EXPECT_EQ(out.front(), std::string(512, 'x'));
    EXPECT_EQ(out[1], "line 0");
    EXPECT_EQ(out.back(), "line 118");

    // Decoded before they are redacted and cut: a line that is not UTF-8 cannot reach the client.
    out = broker::photorec_result_diagnostics(std::nullopt, {"stderr: read /dev/rdisk9 \xff\xfe", std::string(700, 'y')}, hide);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "stderr: read [physical device] \xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(out[1], std::string(512, 'y'));
}

// ---------------------------------------------------------------------------------------------
// Real runs

// A stand-in engine: a shell script, found and sealed as the build's engine would be. It is
// started with PhotoRec's command line: /logname LOG /log /d BASE /cmd SOURCE COMMANDS.
engines::VerifiedEngine stand_in(const oskavel_tests::TempDir& dir, const std::string& body) {
    const std::string path = oskavel_tests::engine_fixtures::write_script(dir.file("photorec"), body);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto verified = engines::verify_engine(path, oskavel_core::base::digest::hex_lower(oskavel_core::base::digest::sha256(bytes)));
    EXPECT_TRUE(verified);
    return *verified;
}

class BrokerCarving : public OperationTest {
protected:
    static constexpr const char* kJob = "carve-1";

    void SetUp() override {
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        // A FAT16 card of 16 MiB with two pictures on it, read-only.
        const std::string label = "oskavel-broker-carving-" + std::to_string(::getpid());
        const std::string card = scratch.path() + "/" + label + ".img";
        std::vector<support::DeletedFile> kept;
        for (int i = 0; i < 2; ++i) {
            const std::string name = "IMG_" + std::to_string(i) + ".jpg";
            auto drawn = support::draw_picture(scratch.file(name), std::to_string(160 + 40 * i) + "x120", "plasma:fractal");
            ASSERT_TRUE(drawn) << drawn.error();
            kept.push_back({name, *drawn});
        }
        ASSERT_TRUE(support::make_fat16(card, 32768, kept, {}));
        pictures = kept;
        ASSERT_NO_FATAL_FAILURE(attach_source(card, {.read_only = true}));

        ASSERT_NO_FATAL_FAILURE(mount_work_disk(160 * MiB, "dest"));
        root = mount_dir + "/recovered";
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(root, 0755));
        control = root + "/" + kControlName;
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(control, 0700));
        source = listed_device(host, label);
        ASSERT_TRUE(source);
        ASSERT_NO_FATAL_FAILURE(capture_root_identity());
        context = make_context();
    }

    std::unique_ptr<broker::BrokerContext> make_context() {
        auto media = broker::source_output_media(*source);
        EXPECT_TRUE(media);
        return context_for(kJob, {
            .workspace = root_identity,
            .source_medium = media.value_or(destinations::SourceMedium{}),
            // Every publication reads the clock first: the status it replaces is kept.
            .clock =
                [this]() -> std::expected<std::uint64_t, std::string> {
                    std::ifstream in(control + "/status.json");
                    std::string before((std::istreambuf_iterator<char>(in)), {});
                    if (!before.empty()) replaced_statuses.push_back(std::move(before));
                    if (on_publish) on_publish();
                    return 1765548000000;
                },
        });
    }

    protocol::BrokerRequestEnvelope request(const std::string& job_id = kJob) const {
        protocol::BrokerOperation::PhotoRecScan scan;
        scan.job = job_on_source(job_id);
        scan.destination_root = root;
        scan.destination_identity = scan.job.workspace_identity;
        scan.scan_scope = PhotoRecScanScope::WholeMedia;
        scan.acknowledge_unknown_encryption_whole_media_carve = !source->device()->device.encryption_inventory_complete;
        return request_for({scan});
    }
    static protocol::BrokerOperation::PhotoRecScan& scan_of(protocol::BrokerRequestEnvelope& envelope) {
        return std::get<protocol::BrokerOperation::PhotoRecScan>(envelope.operation.value);
    }

    static artifacts::BrokerPhotoRecResult record_of(const broker::OperationOutcome& outcome) {
        return operation_fixture::record_of<artifacts::BrokerPhotoRecResult>(outcome);
    }

    std::string folder(const std::string& job_id = kJob) const { return root + "/Oskavel Scan " + job_id; }
    std::string manifest() const { return control + "/recovered-files.jsonl"; }

    std::vector<models::RecoveryItem> manifest_items() const {
        std::vector<models::RecoveryItem> items;
        std::ifstream in(manifest());
        for (std::string line; std::getline(in, line);) {
            auto item = models::read_recovery_item(line);
            EXPECT_TRUE(item) << line;
            if (item) items.push_back(std::move(*item));
        }
        return items;
    }

    std::string last_status() const {
        std::ifstream in(control + "/status.json");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    void cancel() const {
        const std::string marker = control + "/cancel";
        std::ofstream(marker).flush();
        ::chown(marker.c_str(), kRequester, kRequester);
    }

    oskavel_tests::TempDir engines_dir;
    std::vector<support::DeletedFile> pictures;
    std::vector<std::string> replaced_statuses;
    std::function<void()> on_publish;
};

TEST_F(BrokerCarving, RequestsRefusedBeforeTheSourceIsTakenOffline) {
    constexpr auto kNotWidened =
        "Deleted-space scanning is no longer supported for the freshly resolved source. Refresh the drive list, "
        "reselect the source, and retry; Oskavel did not widen the approved scan to the whole volume";
    struct Case {
        const char* what;
        std::function<void(protocol::BrokerOperation::PhotoRecScan&)> change;
        const char* refused;
        BrokerErrorCode code;
        bool retryable;
        bool folder_made;  // the output folder was created before the refusal, and stays
    };
    const Case cases[] = {
        {"no destination identity, and a custom format list",
         [](auto& scan) {
             scan.destination_identity.reset();
             scan.format_selection = {protocol::PhotoRecFormatSelection::Explicit{{"jpg"}}};
         },
         "The recovery destination identity is missing", BrokerErrorCode::InvalidRequest, false, false},
        {"a custom format list, for a source that no longer exists",
         [](auto& scan) {
             scan.format_selection = {protocol::PhotoRecFormatSelection::Explicit{{"jpg"}}};
             scan.job.source_id = "gone";
         },
         "Custom PhotoRec format sets are not enabled in this broker version", BrokerErrorCode::InvalidRequest, false,
         false},
        {"a destination that is gone", [](auto& scan) { scan.destination_root = "/nonexistent-destination"; },
         "The recovery destination is unavailable", BrokerErrorCode::UnsafeDestination, false, false},
        {"deleted space of a device", [](auto& scan) { scan.scan_scope = PhotoRecScanScope::DeletedSpace; },
         kNotWidened, BrokerErrorCode::SourceChanged, true, true},
        {"a volume's scope for a device", [](auto& scan) { scan.scan_scope = PhotoRecScanScope::WholeVolume; },
         "The approved PhotoRec scope does not match the freshly resolved source kind", BrokerErrorCode::InvalidRequest,
         false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string job_id = "refused-" + std::to_string(++n);
        auto envelope = request(job_id);
        c.change(scan_of(envelope));
        expect_refused(execute(envelope), c.refused, c.code, c.retryable, c.what);
        EXPECT_EQ(fs::exists(folder(job_id)), c.folder_made) << c.what;
        EXPECT_FALSE(fs::exists(manifest())) << c.what;
    }

    // Free space below the reserve: refused once the folder exists, which stays.
    broker::PhotoRecWorld full;
    full.free_space = [](int, std::uint64_t needed) -> destinations::Checked<std::uint64_t> {
        EXPECT_EQ(needed, 0u);
        return oskavel_desktop::errors::refuse(oskavel_desktop::errors::Code::Io, "Not enough free space at the recovery destination");
    };
    auto outcome = broker::execute_photorec_scan(*context, request("full"), full);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Not enough free space at the recovery destination");
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::Io);
    EXPECT_FALSE(outcome.error().retryable);
    EXPECT_TRUE(fs::is_directory(folder("full")));
    EXPECT_EQ(status_of(folder("full")).st_mode & 07777, 0700u);
}

// A check that refuses once root has made the folder hands it, still empty, to the requester; a
// refusal before the folder is made leaves one already at that name, and what is in it, root's.
TEST_F(BrokerCarving, AFolderMadeBeforeACheckRefusesGoesToTheRequester) {
    auto tools = std::make_shared<ToolHook>(host.tools);
    host.tools = tools;
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> arrange;
        const char* refused;
        bool handed_back;
    };
    const Case cases[] = {
        {"the destination's identity unreadable once the folder exists",
         [&](const std::string& path) {
             tools->when = [&, path](const volumes::tools::Invocation& call) {
                 struct stat made {};
                 return call.args == std::vector<std::string>{"-P", root} && ::lstat(path.c_str(), &made) == 0 &&
                        made.st_uid == 0;
             };
             tools->action = [] {};
             tools->fail = true;
         },
         "The recovery destination's local volume identity could not be verified: Could not inspect the selected "
         "volume: unreadable volume",
         true},
        {"a folder of root's already at that name",
         [](const std::string& path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             std::ofstream(path + "/kept") << "root's";
         },
         "The private output directory already exists", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string job_id = "made-" + std::to_string(++n);
        ASSERT_NO_FATAL_FAILURE(c.arrange(folder(job_id)));
        const auto outcome = execute(request(job_id));
        EXPECT_FALSE(tools->action) << "the check never refused";
        tools->when = nullptr;
        tools->action = nullptr;
        tools->fail = false;
        expect_refused(outcome, c.refused, BrokerErrorCode::UnsafeDestination, true, c.what);
        ASSERT_TRUE(fs::is_directory(folder(job_id)));
        EXPECT_EQ(status_of(folder(job_id)).st_mode & 07777, 0700u);
        if (c.handed_back) {
            EXPECT_TRUE(fs::is_empty(folder(job_id))) << "refused before anything ran in it";
            expect_requesters(folder(job_id));
        } else {
            EXPECT_EQ(status_of(folder(job_id)).st_uid, 0u);
            EXPECT_EQ(status_of(folder(job_id) + "/kept").st_uid, 0u);
            std::ifstream kept(folder(job_id) + "/kept");
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "root's");
        }
        EXPECT_FALSE(fs::exists(manifest()));
    }
}

// The build's PhotoRec on the card: every carved file but previews is one manifest line naming a
// file in the folder, the pictures are among them, and the folder is the requester's.
TEST_F(BrokerCarving, ACompletedScanListsEveryCarvedFileForTheRequester) {
    if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
    const auto result = record_of(execute(request()));
    EXPECT_EQ(result.status, Status::Completed);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output_directory, folder());
    EXPECT_EQ(result.source_size, 16 * MiB);
    EXPECT_EQ(result.processed_bytes, 16 * MiB);
    EXPECT_TRUE(result.scanned_whole_volume);

    const auto items = manifest_items();
    std::set<std::string> listed, contents;
    for (const auto& item : items) {
        listed.insert(item.source_path);
        EXPECT_TRUE(item.source_path.starts_with(folder() + "/recovered.")) << item.source_path;
        std::ifstream in(item.source_path, std::ios::binary);
        contents.insert(std::string((std::istreambuf_iterator<char>(in)), {}));
    }
    std::set<std::string> carved;
    std::uint64_t previews = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder())) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || !entry.path().parent_path().filename().string().starts_with("recovered.") ||
            name == "report.xml") {
            continue;
        }
        if (name.starts_with("t")) ++previews; else carved.insert(entry.path().string());
    }
    EXPECT_EQ(listed, carved);
    EXPECT_EQ(items.size(), carved.size());
    EXPECT_EQ(result.recovered_files, carved.size() + previews);
    for (const auto& picture : pictures) EXPECT_TRUE(contents.contains(picture.bytes)) << picture.path;
    expect_requesters(folder());
    EXPECT_EQ(status_of(manifest()).st_uid, kRequester);
    EXPECT_EQ(status_of(manifest()).st_mode & 07777, 0600u);

    const std::string final_status = last_status();
    EXPECT_NE(final_status.find(R"("state":"completed")"), std::string::npos) << final_status;
    EXPECT_NE(final_status.find("Finalizing recovered files"), std::string::npos) << final_status;
    ASSERT_FALSE(replaced_statuses.empty());
    EXPECT_NE(replaced_statuses.back().find("Reconnecting the source volume"), std::string::npos);
}

// 1,200 files sealed between two polls reach the manifest in three drains of the same cycle; the
// cancel marker then ends the run as cancelled, with nothing put before PhotoRec's own lines.
TEST_F(BrokerCarving, SealedFilesStreamInDrainsOf500AndTheCancelMarkerEndsTheRun) {
    broker::PhotoRecWorld world;
    world.engine = stand_in(engines_dir, R"sh(mkdir "$5.1" || exit 3
i=0
while [ $i -lt 1200 ]; do echo $i > "$5.1/f$i.txt"; i=$((i+1)); done
mkdir "$5.2"
exec sleep 600
)sh");
    std::vector<std::uint64_t> drains;
    std::uint64_t total = 0;
    world.drained = [&](std::uint64_t files) {
        drains.push_back(files);
        total += files;
        if (total == 1200 && files > 0) cancel();
    };
    const auto result = record_of(broker::execute_photorec_scan(*context, request(), world));
    EXPECT_EQ(result.status, Status::Cancelled);
    EXPECT_TRUE(result.diagnostics.empty()) << result.diagnostics.front();
    EXPECT_EQ(result.processed_bytes, 0u) << "PhotoRec printed no percentage";

    std::vector<std::uint64_t> batches;
    for (std::uint64_t files : drains) {
        if (files > 0 || !batches.empty()) batches.push_back(files);
        if (batches.size() == 3) break;
    }
    EXPECT_EQ(batches, (std::vector<std::uint64_t>{500, 500, 200}));
    EXPECT_EQ(manifest_items().size(), 1200u);
    EXPECT_EQ(result.recovered_files, 1200u);
    expect_requesters(folder());
}

// A source that answers absent three times: the scan stops, the guard forgets the volumes, and the
// partial results are finalized under the disconnection text.
TEST_F(BrokerCarving, ASourceAbsentThreeTimesStopsTheScanAsDisconnected) {
    broker::PhotoRecWorld world;
    world.engine = stand_in(engines_dir, R"sh(echo "reading $7 $(printf '\377')" >&2
mkdir "$5.1" && echo one > "$5.1/f1.txt" && mkdir "$5.2"
exec sleep 600
)sh");
    int probes = 0;
    world.presence = [&](const sources::ResolvedLiveSource&) {
        ++probes;
        return volumes::RawDevicePresence::Disconnected;
    };
    tick = std::chrono::seconds(2);  // every check is due at every cycle
    const auto result = record_of(broker::execute_photorec_scan(*context, request(), world));
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(result.status, Status::Failed);
    ASSERT_GE(result.diagnostics.size(), 2u);
    EXPECT_EQ(result.diagnostics[0],
              "The source drive was disconnected. The scan stopped safely and partial recovered files remain available");
    EXPECT_EQ(result.diagnostics[1], "stderr: reading [physical device] \xef\xbf\xbd");
    ASSERT_FALSE(replaced_statuses.empty());
    EXPECT_NE(replaced_statuses.back().find("Source disconnected; finalizing partial results"), std::string::npos);
    EXPECT_NE(last_status().find(R"("state":"failed")"), std::string::npos);
    EXPECT_EQ(manifest_items().size(), 1u);
}

// A destination out of room stops the scan, whether the free-space check finds it or PhotoRec asks
// for another destination: failed, the reason first in the application's words, and the manifest
// keeps what was carved.
TEST_F(BrokerCarving, ADestinationOutOfRoomStopsTheScanWithItsReasonAndWhereTheFilesAre) {
    const struct {
        const char* name;
        const char* asks;  // what the engine writes on its screen once it carved two files
        bool space_runs_out;
        std::string reason;
    } cases[] = {
        {"the free-space check", "", true, "Not enough free space at the recovery destination"},
        {"PhotoRec asking for another destination", "echo 'Please select a destination to save the recovered files.'",
         false, std::string(oskavel_desktop::carved_files::kDestinationFull)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            // The control directory of a new request: the last run's manifest and status gone.
            std::filesystem::remove(manifest());
            std::filesystem::remove(control + "/status.json");
            context = make_context();
        }
        broker::PhotoRecWorld world;
        world.engine = stand_in(engines_dir, std::string(R"sh(mkdir "$5.1" && echo one > "$5.1/f1.txt" && echo two > "$5.1/f2.txt"
mkdir "$5.2"
)sh") + c.asks + "\nexec sleep 600\n");
        int asked = 0;
        const std::string job = std::string(kJob) + "-" + std::to_string(&c - cases);
        // Asked of the folder PhotoRec writes to, through the descriptor held on it.
        world.free_space = [&](int folder_fd, std::uint64_t) -> destinations::Checked<std::uint64_t> {
            struct stat asked_of {};
            EXPECT_EQ(::fstat(folder_fd, &asked_of), 0);
            EXPECT_EQ(asked_of.st_ino, status_of(folder(job)).st_ino);
            if (++asked == 1 || !c.space_runs_out) return 1 << 30;
            return oskavel_desktop::errors::refuse(oskavel_desktop::errors::Code::Io, "Not enough free space at the recovery destination");
        };
        // Each status moves the clock on, so that the next cycle's periodic checks are due.
        on_publish = [&] { skew += std::chrono::seconds(10); };
        const auto result = record_of(broker::execute_photorec_scan(*context, request(job), world));
        EXPECT_EQ(result.status, Status::Failed);
        ASSERT_FALSE(result.diagnostics.empty());
        EXPECT_EQ(result.diagnostics[0], c.reason + ", so the deep scan stopped early. The files found before it "
                                                    "stopped are kept in “" + folder(job) + "”.");
        EXPECT_EQ(manifest_items().size(), 2u);
    }
}

// The folder renamed away and replaced with a link while the engine runs: the engine still writes
// into the folder it was started in, nothing reaches the link's target, and the run fails.
TEST_F(BrokerCarving, AFolderSwappedForALinkNeverReceivesCarvedFiles) {
    const std::string victim = scratch.mkdirs("victim");
    const std::string moved = root + "/moved";
    broker::PhotoRecWorld world;
    world.engine = stand_in(engines_dir, R"sh(while [ ! -e go ]; do sleep 0.02; done
mkdir "$5.1" && echo carved > "$5.1/f1.txt" && echo logged > "$2"
mkdir "$5.2"
exec sleep 600
)sh");
    bool swapped = false;
    world.drained = [&](std::uint64_t) {
        if (std::exchange(swapped, true)) return;
        EXPECT_EQ(::rename(folder().c_str(), moved.c_str()), 0);
        EXPECT_EQ(::symlink(victim.c_str(), folder().c_str()), 0);
        std::ofstream(moved + "/go").flush();
        // The run goes on only once the engine has written its file and then its log.
        EXPECT_TRUE(oskavel_tests::eventually(
            [&] { return oskavel_tests::read_file(moved + "/photorec.log") == "logged\n"; }, std::chrono::seconds(60)))
            << "the engine wrote nothing into the folder it was started in";
    };
    auto outcome = broker::execute_photorec_scan(*context, request(), world);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::UnsafeDestination);
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_TRUE(fs::exists(moved + "/recovered.1/f1.txt"));
    std::ifstream log(moved + "/photorec.log");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(log)), {}), "logged\n");
}

// ---------------------------------------------------------------------------------------------
// The manifest sink

class ManifestSinkTest : public BrokerCarving {
protected:
    void SetUp() override {
        BrokerCarving::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        output_path = root + "/out";
        ASSERT_EQ(::mkdir(output_path.c_str(), 0700), 0);
        auto captured = destinations::capture_output_directory_identity(output_path);
        ASSERT_TRUE(captured) << captured.error();
        output = *captured;
    }

    static photorec::PhotoRecRecoveredFile carved(int n, photorec::PhotoRecNamePrefix kind) {
        photorec::PhotoRecRecoveredFile file;
        file.file_name = (kind == photorec::PhotoRecNamePrefix::T ? "t" : "f") + std::to_string(n) + ".jpg";
        file.relative_path = "recovered.1/" + file.file_name;
        file.id = "photorec:" + file.relative_path;
        file.path = "/out/" + file.relative_path;
        file.extension = "jpg";
        file.size_bytes = 1000;
        file.kind = kind;
        return file;
    }

    std::string output_path;
    destinations::OutputDirectoryIdentity output;
};

// The 128th line checks the folder's path (previews in between do not count), and the 500th
// flushes what the buffer holds.
TEST_F(ManifestSinkTest, PreviewsAreLeftOutAndTheLinesPaceTheChecksAndFlushes) {
    const int fd = ::open(manifest().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    broker::ManifestWriter writer{files::UniqueFd(fd)};
    broker::ManifestSink sink(writer, root_identity, output, context->control_identity());
    std::uint64_t line_bytes = 0;
    for (int n = 0; n < 127; ++n) {
        ASSERT_TRUE(sink.accept(carved(n, photorec::PhotoRecNamePrefix::F)));
        line_bytes += models::to_json(oskavel_desktop::carved_files::photorec_item(
                                          carved(n, photorec::PhotoRecNamePrefix::F)))
                          .size() + 1;
    }
    ASSERT_EQ(::rename(output_path.c_str(), (output_path + ".moved").c_str()), 0);
    for (int n = 0; n < 10; ++n) EXPECT_TRUE(sink.accept(carved(n, photorec::PhotoRecNamePrefix::T)));
    auto refused = sink.accept(carved(127, photorec::PhotoRecNamePrefix::F));
    ASSERT_FALSE(refused) << "the 128th line checks the folder";
    ASSERT_EQ(::rename((output_path + ".moved").c_str(), output_path.c_str()), 0);

    // Lines 129 to 500: nothing is held back once the 500th is written.
    for (int n = 128; n < 500; ++n) ASSERT_TRUE(sink.accept(carved(n, photorec::PhotoRecNamePrefix::F)));
    std::ifstream in(manifest());
    std::uint64_t lines = 0, bytes = 0;
    for (std::string line; std::getline(in, line); ++lines) bytes += line.size() + 1;
    EXPECT_EQ(lines, 500u);
    EXPECT_GT(bytes, line_bytes);
    ASSERT_TRUE(sink.accept(carved(500, photorec::PhotoRecNamePrefix::F)));
    EXPECT_EQ(static_cast<std::uint64_t>(status_of(manifest()).st_size), bytes) << "the 501st line waits in the buffer";
    ASSERT_TRUE(writer.close());
    EXPECT_GT(static_cast<std::uint64_t>(status_of(manifest()).st_size), bytes);
}

// A record that cannot be written and a line feed that cannot are told apart; both carry the
// system's reason. A record as large as the buffer goes out at once; one that fills it exactly
// leaves the line feed to meet the full disk.
TEST_F(ManifestSinkTest, AManifestThatCannotBeWrittenRefusesTheFileWithTheSystemsReason) {
    struct Case {
        const char* name;
        std::size_t record_bytes;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"the record", broker::manifest_buffer_bytes + 1, "Could not encode a recovered-file record: "},
        {"the line feed", broker::manifest_buffer_bytes, "Could not write the recovery manifest: "},
    };
    for (const Case& c : cases) {
        const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        broker::ManifestWriter writer{files::UniqueFd(fd)};
        broker::ManifestSink sink(writer, root_identity, output, context->control_identity());
        auto file = carved(1, photorec::PhotoRecNamePrefix::F);
        const auto record_size = [&] {
            return models::to_json(oskavel_desktop::carved_files::photorec_item(file)).size();
        };
        file.path += std::string(c.record_bytes - record_size(), 'p');
        ASSERT_EQ(record_size(), c.record_bytes) << c.name;
        auto refused = sink.accept(file);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_TRUE(refused.error().starts_with(c.refusal)) << c.name << ": " << refused.error();
        EXPECT_NE(refused.error().find("(os error 28)"), std::string::npos) << c.name << ": " << refused.error();
    }
}

// ---------------------------------------------------------------------------------------------
// A run that fails once PhotoRec runs

// The folder and what was carved into it go back to the requester, who could otherwise neither
// read nor remove them, and the lines streamed so far stay in the manifest; the failure is still
// the outcome. A folder swapped meanwhile is not handed back: what now stands at its path stays
// as it was.
TEST_F(BrokerCarving, AFailedRunHandsBackTheFolderOnlyWhileItIsStillThere) {
    enum class Swap { None, Link, Directory };
    struct Case {
        const char* what;
        Swap swap;
        const char* failure;  // checked when given
        BrokerErrorCode code;
    };
    const Case cases[] = {
        {"every status refused", Swap::None, "The broker status staging file already exists", BrokerErrorCode::Io},
        {"the folder swapped for a link", Swap::Link, nullptr, BrokerErrorCode::UnsafeDestination},
        {"the folder swapped for another directory", Swap::Directory, nullptr, BrokerErrorCode::UnsafeDestination},
    };
    broker::PhotoRecWorld world;
    world.engine = stand_in(engines_dir, R"sh(mkdir "$5.1" && echo carved > "$5.1/f1.txt" && mkdir "$5.2"
exec sleep 600
)sh");
    int n = 0;
    for (const Case& c : cases) {
        const std::string job_id = "failed-" + std::to_string(++n);
        // On the destination's filesystem, where a swap is a rename.
        const std::string elsewhere = root + "/elsewhere-" + job_id;
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
        std::ofstream(elsewhere + "/kept").flush();
        bool failed_once = false;
        world.drained = [&](std::uint64_t files) {
            if (files == 0 || std::exchange(failed_once, true)) return;
            const std::string path = folder(job_id);
            switch (c.swap) {
                case Swap::None: std::ofstream(control + "/.status.tmp").flush(); break;
                case Swap::Link:
                    ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
                    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
                    break;
                case Swap::Directory:
                    ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
                    ASSERT_EQ(::rename(elsewhere.c_str(), path.c_str()), 0);
                    break;
            }
        };
        auto outcome = broker::execute_photorec_scan(*context, request(job_id), world);
        ASSERT_TRUE(failed_once) << c.what;
        ASSERT_FALSE(outcome) << c.what;
        if (c.failure) {
            EXPECT_EQ(outcome.error().message, c.failure) << c.what;
        }
        EXPECT_EQ(outcome.error().code, c.code) << c.what << ": " << outcome.error().message;
        switch (c.swap) {
            case Swap::None:
                expect_requesters(folder(job_id));
                EXPECT_TRUE(fs::exists(folder(job_id) + "/recovered.1/f1.txt")) << c.what;
                EXPECT_EQ(manifest_items().size(), 1u) << c.what;
                break;
            case Swap::Link:
                EXPECT_EQ(status_of(elsewhere).st_uid, 0u) << c.what;
                EXPECT_EQ(status_of(elsewhere + "/kept").st_uid, 0u) << c.what;
                break;
            case Swap::Directory:
                EXPECT_EQ(status_of(folder(job_id)).st_uid, 0u) << c.what;
                EXPECT_EQ(status_of(folder(job_id) + "/kept").st_uid, 0u) << c.what;
                break;
        }
        fs::remove(control + "/.status.tmp");
        fs::remove(manifest());
    }
}

// The folder was handed over, then the final status cannot be published: the folder is not walked
// a second time on the way out, and an entry that turned up in it after the hand-over (it could be
// a second name of anything of root's) stays root's.
TEST_F(BrokerCarving, AFailureAfterTheHandOverDoesNotWalkTheFolderAgain) {
    broker::PhotoRecWorld world;
    world.engine = stand_in(engines_dir, R"sh(mkdir "$5.1" && echo carved > "$5.1/f1.txt" && mkdir "$5.2"
exec sleep 600
)sh");
    world.drained = [&](std::uint64_t files) {
        if (files > 0) cancel();
    };
    bool late = false;
    on_publish = [&] {
        struct stat status {};
        if (late || ::lstat(folder().c_str(), &status) != 0 || status.st_uid != kRequester) return;
        late = true;
        std::ofstream(folder() + "/late") << "root's";
        std::ofstream(control + "/.status.tmp").flush();
    };
    auto outcome = broker::execute_photorec_scan(*context, request(), world);
    ASSERT_TRUE(late) << "the folder was never handed over";
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "The broker status staging file already exists");
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::Io);
    EXPECT_EQ(status_of(folder() + "/late").st_uid, 0u) << "the folder was walked again";
    EXPECT_EQ(status_of(folder() + "/recovered.1/f1.txt").st_uid, kRequester);
    EXPECT_EQ(manifest_items().size(), 1u);
}

}  // namespace
