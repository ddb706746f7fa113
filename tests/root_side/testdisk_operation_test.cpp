// The broker's TestDisk analysis in the test process, as root: the checks of the fresh source and
// of what goes into the result, then real runs of the pinned TestDisk on a loop disk whose first
// partition (ext4) is mounted and whose second holds NTFS, with the workspace on an ext4 filesystem
// of another loop device: a completed analysis and a deep search, a job directory that exists
// already, a leftover run directory, a cancel during the listing, a job directory swapped for a
// link just before TestDisk starts, a replaced control directory, and a source that goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "domain/destinations.hpp"
#include "domain/filesystem/fingerprint.hpp"
#include "domain/filesystem/live_access.hpp"
#include "domain/filesystem/record.hpp"
#include "domain/volumes/guard.hpp"
#include "generated/oskavel_build_config.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/operation_fixture.hpp"
#include "root_side/revalidation.hpp"
#include "root_side/testdisk.hpp"
#include "support/loop_devices.hpp"

namespace {

using namespace operation_fixture;
namespace files = oskavel_core::base::files;
namespace filesystem = oskavel_desktop::filesystem;
namespace fs = std::filesystem;
namespace testdisk = oskavel_core::engines::testdisk;
using testdisk::TestDiskRunStatus;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// What the fresh source and the result records must satisfy

TEST(TestDiskSourceCheck, FailingHealthAndSupportEachWithTheirOwnText) {
    constexpr auto kFailing =
        "This source now reports a failing, critical, or predictive-failure health state. Stop reading it live and "
        "create a fault-tolerant resumable image first.";
    constexpr auto kUnsupported =
        "Read-only filesystem analysis is unavailable for the freshly resolved source because its current "
        "physical-media state is unsupported.";
    auto device = [](bool failing, bool ready, bool analysis) {
        volumes::DiscoveredDevice d;
        d.device.failing_media = failing;
        d.device.recovery_ready = ready;
        d.device.analysis_supported = analysis;
        return sources::ResolvedLiveSource(d);
    };
    auto volume = [](bool failing, bool raw) {
        volumes::DiscoveredVolume v;
        v.volume.failing_media = failing;
        v.volume.raw_scan_supported = raw;
        return sources::ResolvedLiveSource(v);
    };
    struct Case {
        const char* what;
        sources::ResolvedLiveSource source;
        const char* refused;
    };
    const Case cases[] = {
        {"a ready device", device(false, true, true), nullptr},
        {"a failing device, even if otherwise supported", device(true, true, true), kFailing},
        {"a device not available for recovery", device(false, false, true), kUnsupported},
        {"a device without analysis support", device(false, true, false), kUnsupported},
        {"a raw-scannable volume", volume(false, true), nullptr},
        {"a failing volume", volume(true, true), kFailing},
        {"a volume that cannot be scanned raw", volume(false, false), kUnsupported},
    };
    for (const Case& c : cases) {
        expect_verdict(broker::check_source_for_testdisk(c.source), c.refused, BrokerErrorCode::UnsupportedSource,
                       c.what);
    }
}

TEST(TestDiskFingerprintRecord, EveryMissingPartHasItsOwnText) {
    filesystem::AnalysisSourceFingerprint whole;
    whole.canonical_path = "/dev/loop7";
    whole.size = 50331648;
    whole.modified_unix_nanos = 0;
    whole.sample_sha256 = std::string(64, 'a');
    whole.source_kind = protocol::PrivilegedSourceKind::PhysicalDevice;
    whole.volume_id = "macos-device:disk7";
    whole.backing_device_id = "macos:disk7";
    whole.media_identity = "media-7";
    auto dto = broker::fingerprint_dto(whole);
    ASSERT_TRUE(dto) << dto.error().message;
    EXPECT_EQ(*dto, (artifacts::BrokerSourceFingerprint{"/dev/loop7", 50331648, std::string(64, 'a'),
                                                        protocol::PrivilegedSourceKind::PhysicalDevice,
                                                        "macos-device:disk7", "macos:disk7", "media-7"}));

    struct Case {
        std::function<void(filesystem::AnalysisSourceFingerprint&)> spoil;
        const char* text;
    };
    const Case cases[] = {
        // The path is judged first, the kind before the identifiers.
        {[](auto& f) {
             f.canonical_path = "/dev/\xff";
             f.source_kind.reset();
         },
         "The physical-device identity is not valid Unicode"},
        {[](auto& f) {
             f.source_kind.reset();
             f.volume_id.reset();
         },
         "The source kind is incomplete"},
        {[](auto& f) { f.volume_id.reset(); }, "The source identity is incomplete"},
        {[](auto& f) { f.backing_device_id.reset(); }, "The backing-device identity is incomplete"},
        {[](auto& f) { f.media_identity.reset(); }, "The media identity is incomplete"},
    };
    for (const Case& c : cases) {
        filesystem::AnalysisSourceFingerprint spoiled = whole;
        c.spoil(spoiled);
        auto refused = broker::fingerprint_dto(spoiled);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error(), broker::BrokerFailure::make(BrokerErrorCode::Internal, c.text));
    }
}

TEST(TestDiskResultSanitizing, DiagnosticsAreBoundedDecodedAndRedacted) {
    volumes::DiscoveredDevice device;
    device.raw_device_path = "/dev/rdisk9";
    const sources::ResolvedLiveSource source(device);
    const volumes::tools::Host host;  // no node mapping: only the inventory's names are hidden

    testdisk::TestDiskRunResult result;
    result.status = TestDiskRunStatus::Completed;
    result.job_directory = "/work/job/partition-list";
    result.diagnostics.push_back("TestDisk: Disk /dev/rdisk9 - 48 MB");
    result.diagnostics.push_back("stderr: cannot open \\dev\\rdisk9");
    result.diagnostics.push_back(std::string(600, 'e'));
    // 511 letters and a two-byte character: the cut keeps whole characters, 512 of them.
    result.diagnostics.push_back(std::string(511, 'x') + "\xc3\xa9" + "tail");
    result.diagnostics.push_back(std::string("label \xff\xfe end"));
    while (result.diagnostics.size() < 150) result.diagnostics.push_back("line " + std::to_string(result.diagnostics.size()));
    const auto before = result;

    const auto clean = broker::sanitize_testdisk_result(result, source, host);
    ASSERT_EQ(clean.diagnostics.size(), 120u);
    EXPECT_EQ(clean.diagnostics[0], "TestDisk: Disk [physical device] - 48 MB");
    EXPECT_EQ(clean.diagnostics[1], "stderr: cannot open [physical device]");
    EXPECT_EQ(clean.diagnostics[2], std::string(512, 'e'));
    EXPECT_EQ(clean.diagnostics[3], std::string(511, 'x') + "\xc3\xa9");
    EXPECT_EQ(clean.diagnostics[4], "label \xef\xbf\xbd\xef\xbf\xbd end");
    EXPECT_EQ(clean.diagnostics[119], "line 119");
    // Everything else is the run's own.
    auto rest = clean;
    rest.diagnostics = before.diagnostics;
    EXPECT_EQ(rest, before);
}

// ---------------------------------------------------------------------------------------------
// Real runs

// The system's device nodes, with an action run at the first name lookup for which `when` holds.
class NodesHook final : public volumes::tools::DeviceNodes {
public:
    explicit NodesHook(std::shared_ptr<volumes::tools::DeviceNodes> inner) : inner_(std::move(inner)) {}
    oskavel_core::base::errors::IoResult<files::UniqueFd> open_read_only(const std::string& path) override {
        return inner_->open_read_only(path);
    }
    oskavel_core::base::errors::IoResult<void> examine(const std::string& path) override { return inner_->examine(path); }
    std::string node_path(const std::string& path) override {
        if (action && when && when()) std::exchange(action, {})();
        return inner_->node_path(path);
    }
    std::function<bool()> when;
    std::function<void()> action;

private:
    std::shared_ptr<volumes::tools::DeviceNodes> inner_;
};

// The system's tools, with the presence probes ("diskutil info -plist" of the whole disk)
// answered from a script while it is armed: each answer once, then Disconnected.
class ProbeScript final : public volumes::tools::ToolRunner {
public:
    explicit ProbeScript(std::shared_ptr<volumes::tools::ToolRunner> inner) : inner_(std::move(inner)) {}
    oskavel_core::base::errors::IoResult<volumes::tools::Output> run(const volumes::tools::Invocation& call) override {
        const bool probe = call.args.size() == 3 && call.args[0] == "info" && call.args[1] == "-plist" &&
                           call.args[2] == disk;
        if (!probe || !armed || !armed()) return inner_->run(call);
        ++probes;
        const volumes::RawDevicePresence answer =
            answers.empty() ? volumes::RawDevicePresence::Disconnected : answers.front();
        if (!answers.empty()) answers.pop_front();
        volumes::tools::Output output;
        switch (answer) {
            case volumes::RawDevicePresence::Present: return inner_->run(call);
            case volumes::RawDevicePresence::Unknown: output.timed_out = true; break;
            case volumes::RawDevicePresence::Disconnected:
                output.status.code = 1;
                output.stderr_bytes = "Could not find disk: " + disk;
                break;
        }
        return output;
    }
    volumes::tools::ViewHold hold_view() override { return inner_->hold_view(); }

    std::string disk;
    std::function<bool()> armed;
    std::deque<volumes::RawDevicePresence> answers;
    int probes = 0;

private:
    std::shared_ptr<volumes::tools::ToolRunner> inner_;
};

// Whether this process holds a descriptor of the directory at `path`.
bool holds_descriptor_of(const std::string& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() == path) return true;
    }
    return false;
}

class BrokerTestDisk : public OperationTest {
protected:
    virtual std::uint64_t disk_sectors() const { return 98304; }  // 48 MiB

    void SetUp() override {
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        if (auto why = support::ntfs_unavailable()) GTEST_SKIP() << *why;
        if (oskavel_desktop::build_config::testdisk_sha256.empty()) GTEST_SKIP() << "no pinned TestDisk in this build";
        const std::string image = scratch.path() + "/oskavel-broker-testdisk.img";
        auto disk = support::make_ext4_ntfs_disk(image, "tdlive1", disk_sectors());
        ASSERT_TRUE(disk) << disk.error();
        layout = *disk;
        ASSERT_NO_FATAL_FAILURE(attach_source(image, {.read_only = false, .partitions = true}));
        auto first = source_loop->partition(1);
        ASSERT_TRUE(first) << first.error();
        first_dir = oskavel_core::base::paths::canonicalize(scratch.mkdirs("live-part1")).value();
        // Read-only, so that mounting it again writes nothing to the source.
        auto mounted = support::Mounted::mount(*first, first_dir, {"ro"});
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.push_back(std::move(*mounted));

        ASSERT_NO_FATAL_FAILURE(mount_work_disk(160 << 20, "tdwork"));
        root = mount_dir + "/workspace";
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(root, 0755));
        control = mount_dir + "/" + kControlName;
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(control, 0700));

        nodes = std::make_shared<NodesHook>(host.nodes);
        host.nodes = nodes;
        probes = std::make_shared<ProbeScript>(host.tools);
        host.tools = probes;
        source = support::device_at(host, first_dir);
        ASSERT_TRUE(source) << "the inventory does not list the source loop device";
        probes->disk = source->device()->raw_device_path;
        ASSERT_NO_FATAL_FAILURE(capture_root_identity());
        context = make_context();
    }

    std::unique_ptr<broker::BrokerContext> make_context() { return context_for("filesystem-1"); }

    protocol::BrokerRequestEnvelope request(const std::string& job_id, bool thorough = false) const {
        return request_for({protocol::BrokerOperation::TestDiskAnalyze{job_on_source(job_id), thorough}});
    }

    broker::OperationOutcome analyse(const std::string& job_id, bool thorough = false) {
        return execute(request(job_id, thorough));
    }

    static artifacts::BrokerTestDiskAnalysisResult analysis_of(const broker::OperationOutcome& outcome) {
        return record_of<artifacts::BrokerTestDiskAnalysisResult>(outcome);
    }

    support::Ext4NtfsDisk layout;
    // The source's first partition, mounted.
    std::vector<support::Mounted> mounts;
    std::string first_dir;
    std::shared_ptr<NodesHook> nodes;
    std::shared_ptr<ProbeScript> probes;
};

TEST_F(BrokerTestDisk, AnAnalysisFindsTheNtfsPartitionRecordsItAndHandsEverythingToTheRequester) {
    ASSERT_TRUE(broker::check_source_for_testdisk(*source)) << "the loop disk is not analysable here";
    auto fresh = filesystem::AnalysisSourceFingerprint::capture_live_source(host, *source);
    ASSERT_TRUE(fresh) << fresh.error();
    for (const bool thorough : {false, true}) {
        SCOPED_TRACE(thorough ? "deep search" : "analysis");
        const std::string job = thorough ? "filesystem-thorough" : "filesystem-quick";
        bool seen_offline = false;
        on_clock_read = [&] { seen_offline = seen_offline || !support::is_mount_point(first_dir); };
        auto analysis = analysis_of(analyse(job, thorough));
        on_clock_read = nullptr;
        EXPECT_TRUE(seen_offline) << "the mounted partition stays mounted while TestDisk reads the disk";
        EXPECT_TRUE(support::is_mount_point(first_dir)) << "mounted again afterwards";

        const auto& result = analysis.result;
        EXPECT_EQ(result.status, TestDiskRunStatus::Completed);
        EXPECT_EQ(result.plan, thorough ? testdisk::TestDiskPlan{testdisk::TestDiskPlan::Search{}}
                                        : testdisk::TestDiskPlan{testdisk::TestDiskPlan::Analyze{}});
        int listed_ntfs = 0;
        for (const auto& candidate : result.candidates) {
            if (candidate.found_by != testdisk::TestDiskCandidateSource::PartitionList) continue;
            if (candidate.start_sector != layout.ntfs_start) continue;
            ++listed_ntfs;
            EXPECT_EQ(candidate.filesystem, testdisk::TestDiskFilesystemKind::Ntfs);
            EXPECT_EQ(candidate.index, 2u);
        }
        EXPECT_EQ(listed_ntfs, 1);
        EXPECT_FALSE(result.diagnostics.empty());
        for (const auto& line : result.diagnostics) {
            EXPECT_EQ(line.find(source_loop->node()), std::string::npos) << line;
            EXPECT_LE(line.size(), 512u * 4);
        }
        EXPECT_EQ(analysis.fingerprint, broker::fingerprint_dto(*fresh).value());

        const std::string job_dir = root + "/" + job;
        auto stored = filesystem::load_analysis_record(host, root, job);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->candidates(), result.candidates);
        EXPECT_TRUE(stored->fingerprint().matches_current(*fresh));
        for (const char* run : {"partition-list", "analysis"}) {
            EXPECT_TRUE(fs::exists(job_dir + "/" + run + "/testdisk.stdout.log")) << run;
        }
        expect_requesters(job_dir);

        auto status = published();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, protocol::BrokerJobState::Completed);
        EXPECT_EQ(status->phase, protocol::BrokerJobPhase::Finalizing);
        EXPECT_EQ(status->progress.processed_bytes, fresh->size);
        EXPECT_EQ(status->progress.total_bytes, fresh->size);
        EXPECT_EQ(status->progress.message, "Filesystem analysis finished");
    }
}

TEST_F(BrokerTestDisk, AJobDirectoryThatExistsIsRefusedBeforeTheSourceGoesOffline) {
    const std::string job_dir = root + "/filesystem-again";
    ASSERT_EQ(::mkdir(job_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(job_dir.c_str(), kRequester, kRequester), 0);
    const std::string mounted_before = support::mount_id(first_dir);
    auto outcome = analyse("filesystem-again");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::UnsafeDestination);
    EXPECT_EQ(outcome.error().message, "The private output directory already exists");
    EXPECT_TRUE(outcome.error().retryable);
    EXPECT_EQ(support::mount_id(first_dir), mounted_before) << "the partition was never taken down";
    EXPECT_TRUE(fs::is_empty(job_dir));
    auto status = published();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->phase, protocol::BrokerJobPhase::ValidatingSource);
}

// The source cannot be taken offline, whatever the reason: the refusal's own text reaches the
// requester whole, as busy and retryable, so that the user closes what holds the disk and tries
// again. Nothing was taken down.
TEST_F(BrokerTestDisk, ASourceThatCannotBeTakenOfflineIsBusyWithTheRefusalsOwnText) {
    auto hook = std::make_shared<ToolHook>(host.tools);
    host.tools = hook;
    auto quiescing = [&] {
        const auto status = published();
        return status && status->phase == protocol::BrokerJobPhase::QuiescingSource;
    };
    auto listing_mounts = [&](const volumes::tools::Invocation& call) {
        return call.program == volumes::tools::mount_path && quiescing();
    };
    auto unmounting = [](const volumes::tools::Invocation& call) {
        return !call.args.empty() && call.args.front() == "unmountDisk";
    };
    const struct {
        const char* what;
        std::function<bool(const volumes::tools::Invocation&)> when;
        bool fail;
        int start_refused;
        std::string message;
    } cases[] = {
        {"the mounts cannot be listed", listing_mounts, true, 0, "Could not list mounted volumes: unreadable volume"},
        {"the unmount is not let start", unmounting, false, EACCES,
         "Could not temporarily unmount the source: Permission denied (os error 13)"},
        {"the disk is in use", unmounting, true, 0,
         "Could not temporarily unmount the source. Close files and apps using it, then try again: unreadable volume"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string mounted_before = support::mount_id(first_dir);
        hook->when = c.when;
        hook->action = [] {};
        hook->fail = c.fail;
        hook->start_refused = c.start_refused;
        const auto outcome = analyse("filesystem-offline-" + std::to_string(++round));
        ASSERT_FALSE(outcome) << c.what;
        // Whole: the partition is still mounted where it was, so nothing is said of restoring it.
        EXPECT_EQ(outcome.error().message, c.message) << c.what;
        EXPECT_EQ(outcome.error().code, BrokerErrorCode::Busy) << c.what;
        EXPECT_TRUE(outcome.error().retryable) << c.what;
        EXPECT_FALSE(hook->action) << c.what << ": the tool was never asked";
        EXPECT_EQ(support::mount_id(first_dir), mounted_before) << c.what << ": the partition was taken down";
    }
}

TEST_F(BrokerTestDisk, ALeftoverRunDirectoryStopsTheRunBeforeTestDiskStarts) {
    auto media = broker::source_output_media(*source);
    ASSERT_TRUE(media) << media.error().message;
    auto job_dir = destinations::create_private_output_child(host, root_identity, root + "/filesystem-left", *media);
    ASSERT_TRUE(job_dir) << job_dir.error();
    const std::string leftover = job_dir->canonical_path + "/partition-list";
    ASSERT_EQ(::mkdir(leftover.c_str(), 0700), 0);
    auto engine = broker::find_packaged_testdisk();
    ASSERT_TRUE(engine);
    auto sidecar = broker::broker_testdisk_sidecar(*engine, host, context->requester());
    ASSERT_TRUE(sidecar) << sidecar.error().message;
    volumes::DeviceAccessGuard guard(host, {}, std::nullopt, false);
    const broker::BrokerTestDiskOutputLifecycle lifecycle{root_identity, *job_dir, *media, std::nullopt, std::nullopt,
                                                          std::nullopt};
    auto run = broker::run_testdisk_job(
        *context, *sidecar,
        broker::analysis_job(filesystem::whole_disk_raw_path(*source), leftover,
                             testdisk::TestDiskPlan{testdisk::TestDiskPlan::PartitionList{}}, {}),
        protocol::BrokerJobPhase::AnalyzingPartitions, *source, guard, lifecycle);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, BrokerErrorCode::UnsafeDestination) << run.error().message;
    EXPECT_TRUE(run.error().retryable);
    EXPECT_TRUE(fs::is_empty(leftover)) << "TestDisk never started";
    EXPECT_FALSE(published()) << "no status was published for the run";
}

TEST_F(BrokerTestDisk, ACancelDuringTheListingEndsCancelledWithoutAnAnalysisOrRecord) {
    // At the first clock read after the listing started; its first cycle finds the marker.
    const std::string job_dir = root + "/filesystem-cancelled";
    on_clock_read = [&] {
        if (fs::exists(job_dir + "/partition-list") && !fs::exists(control + "/cancel")) {
            std::ofstream(control + "/cancel").flush();
        }
    };
    auto analysis = analysis_of(analyse("filesystem-cancelled"));
    on_clock_read = nullptr;
    EXPECT_EQ(analysis.result.status, TestDiskRunStatus::Cancelled);
    EXPECT_EQ(analysis.result.exit_code, std::nullopt);
    EXPECT_EQ(analysis.result.plan, testdisk::TestDiskPlan{testdisk::TestDiskPlan::PartitionList{}});
    EXPECT_TRUE(fs::exists(job_dir + "/partition-list"));
    EXPECT_FALSE(fs::exists(job_dir + "/analysis")) << "no second run";
    EXPECT_FALSE(fs::exists(job_dir + "/filesystem-analysis-v1.json"));
    expect_requesters(job_dir);
    EXPECT_TRUE(support::is_mount_point(first_dir));
    auto status = published();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, protocol::BrokerJobState::Cancelled);
    EXPECT_EQ(status->progress.message, "Filesystem analysis finished");
}

// The requester swaps the job directory for a link to a directory of theirs (holding an empty
// "partition-list", so that every path check passes there) after the broker checked the run
// directory and holds it, just as TestDisk is about to be started.
TEST_F(BrokerTestDisk, AJobDirectorySwappedForALinkGetsNoWriteFromTestDisk) {
    const std::string job_dir = root + "/filesystem-swapped";
    const std::string decoy = root + "/decoy";
    nodes->when = [&] { return holds_descriptor_of(job_dir + "/partition-list"); };
    nodes->action = [&] {
        ASSERT_EQ(::rename(job_dir.c_str(), (job_dir + ".aside").c_str()), 0);
        ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((decoy + "/partition-list").c_str(), 0755), 0);
        ASSERT_EQ(::symlink(decoy.c_str(), job_dir.c_str()), 0);
    };
    auto outcome = analyse("filesystem-swapped");
    ASSERT_FALSE(nodes->action) << "the swap was never made";
    ASSERT_FALSE(outcome);
    // TestDisk runs in the directory the broker holds, wherever its name has gone: what it wrote is
    // there, and nothing reached the link's target.
    EXPECT_TRUE(fs::is_empty(decoy + "/partition-list")) << "root wrote into the requester's link target";
    EXPECT_TRUE(support::is_mount_point(first_dir));
}

// The same swap once both runs are over, while the broker holds the job directory to write the
// record (the source's fresh look before the write): the record goes into the held directory, the
// link's target gets nothing, and root hands nothing it reaches to the requester.
TEST_F(BrokerTestDisk, AJobDirectorySwappedWhileTheRecordIsWrittenGetsNothingOutside) {
    const std::string job_dir = root + "/filesystem-record-swapped";
    const std::string decoy = root + "/decoy";
    ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
    nodes->when = [&] {
        return fs::exists(job_dir + "/analysis") && support::is_mount_point(first_dir) && holds_descriptor_of(job_dir);
    };
    nodes->action = [&] {
        ASSERT_EQ(::rename(job_dir.c_str(), (job_dir + ".aside").c_str()), 0);
        ASSERT_EQ(::symlink(decoy.c_str(), job_dir.c_str()), 0);
    };
    auto outcome = analyse("filesystem-record-swapped");
    ASSERT_FALSE(nodes->action) << "the swap was never made";
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::UnsafeDestination) << outcome.error().message;
    EXPECT_TRUE(fs::is_empty(decoy)) << "root wrote the record into the requester's link target";
    struct stat status {};
    ASSERT_EQ(::stat(decoy.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u) << "root handed the link's target to the requester";
    EXPECT_TRUE(fs::exists(job_dir + ".aside/filesystem-analysis-v1.json"));
    EXPECT_TRUE(support::is_mount_point(first_dir));
}

// The requester replaces the control directory while TestDisk lists: the broker can no longer
// speak to the application, stops TestDisk and says so.
TEST_F(BrokerTestDisk, AReplacedControlDirectoryStopsTestDisk) {
    on_clock_read = [&] {
        if (fs::exists(control + ".moved") || !fs::exists(root + "/filesystem-unheard/partition-list")) return;
        ASSERT_EQ(::rename(control.c_str(), (control + ".moved").c_str()), 0);
        ASSERT_EQ(::mkdir(control.c_str(), 0700), 0);
    };
    auto outcome = analyse("filesystem-unheard");
    on_clock_read = nullptr;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::UnsafeDestination) << outcome.error().message;
    EXPECT_FALSE(fs::exists(root + "/filesystem-unheard/analysis")) << "no second run";
    EXPECT_FALSE(fs::exists(control + "/status.json"));
    EXPECT_TRUE(support::is_mount_point(first_dir));
}

// TestDisk writes as root, which may go on into the blocks the filesystem keeps for root: the
// room is read every cycle, not only at the full checks seconds apart, and the run stops at the
// safety reserve with the reserve's own words.
TEST_F(BrokerTestDisk, TheWorkspaceFillingPastTheReserveStopsTestDisk) {
    constexpr std::uint64_t kReserve = 67'108'864;
    const std::string filler = mount_dir + "/filler";
    // The clock stands back a second at every reading, so the full checks never come round.
    tick = -1s;
    // Someone else fills the workspace once the analysis, the second run, has started.
    on_clock_read = [&] {
        if (fs::exists(filler) || !fs::exists(root + "/filesystem-full/analysis")) return;
        const std::uint64_t available = oskavel_desktop::volumes::available_space_bytes(root).value();
        ASSERT_GT(available, kReserve);
        files::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::fallocate(fd.get(), 0, 0, static_cast<off_t>(available - kReserve + (1 << 20))), 0);
    };
    auto outcome = analyse("filesystem-full");
    on_clock_read = nullptr;
    ASSERT_TRUE(fs::exists(filler)) << "the run ended before the workspace was filled";
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message.starts_with("The recovery destination is low on space ("))
        << outcome.error().message;
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::Io);
    EXPECT_TRUE(support::is_mount_point(first_dir));
}

// A disk large enough that a deep search outlasts the probes.
class BrokerTestDiskLargeSource : public BrokerTestDisk {
protected:
    std::uint64_t disk_sectors() const override { return 8388608; }  // 4 GiB
};

TEST_F(BrokerTestDiskLargeSource, TheThirdAbsentAnswerInARowStopsTheRun) {
    if (!filesystem::presence_is_tracked(*source)) GTEST_SKIP() << "the loop disk is reported internal and fixed";
    // Every clock read is three seconds later, so every cycle probes and re-validates.
    tick = 3s;
    const std::string analysis_dir = root + "/filesystem-unplugged/analysis";
    probes->armed = [&] { return fs::exists(analysis_dir); };
    using P = volumes::RawDevicePresence;
    // Present resets and Unknown neither counts nor resets, so the sixth answer is the third absent
    // one in a row (an Unknown that counted, or a Present that did not reset, would stop at the
    // fifth; an Unknown that reset would not stop at all).
    probes->answers = {P::Disconnected, P::Present, P::Disconnected, P::Unknown, P::Disconnected, P::Disconnected};
    auto outcome = analyse("filesystem-unplugged", true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message,
              "The source drive was disconnected. TestDisk stopped safely, and Oskavel will not restore a stale device "
              "identifier.");
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::SourceUnavailable);
    EXPECT_TRUE(outcome.error().retryable);
    // Six during the run, and the restoration's own probe, also absent.
    EXPECT_EQ(probes->probes, 7);
    EXPECT_FALSE(support::is_mount_point(first_dir)) << "nothing is mounted again under a stale device name";
    EXPECT_FALSE(fs::exists(root + "/filesystem-unplugged/filesystem-analysis-v1.json"));
}

// An analysis that fails once TestDisk has written into the job directory (the control directory
// replaced during the listing) still gives the directory, and everything in it, to the requester.
TEST_F(BrokerTestDisk, AFailedAnalysisStillHandsItsJobDirectoryToTheRequester) {
    const std::string job_dir = root + "/filesystem-failed";
    on_clock_read = [&] {
        if (fs::exists(control + ".moved") || !fs::exists(job_dir + "/partition-list")) return;
        ASSERT_EQ(::rename(control.c_str(), (control + ".moved").c_str()), 0);
        ASSERT_EQ(::mkdir(control.c_str(), 0700), 0);
    };
    auto outcome = analyse("filesystem-failed");
    on_clock_read = nullptr;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::UnsafeDestination) << outcome.error().message;
    EXPECT_TRUE(fs::exists(job_dir + "/partition-list/testdisk.stdout.log"));
    expect_requesters(job_dir);
}

// The job directory was handed over, then the requester replaces the control directory so that the
// final status fails: the directory is not walked a second time on the way out, so a file of root's
// put in it after the hand-over stays root's. (A second walk would give away whatever is there then,
// a second name the requester made for a file of root's included.)
TEST_F(BrokerTestDisk, AFailureAfterTheHandOverDoesNotWalkTheJobDirectoryAgain) {
    const std::string job_dir = root + "/filesystem-late";
    nodes->when = [&] {
        struct stat status {};
        return ::lstat(job_dir.c_str(), &status) == 0 && status.st_uid == kRequester;
    };
    nodes->action = [&] {
        std::ofstream(job_dir + "/late") << "root's";
        ASSERT_EQ(::rename(control.c_str(), (control + ".moved").c_str()), 0);
        ASSERT_EQ(::mkdir(control.c_str(), 0700), 0);
    };
    auto outcome = analyse("filesystem-late");
    ASSERT_FALSE(nodes->action) << "the control directory was never replaced";
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, BrokerErrorCode::UnsafeDestination) << outcome.error().message;
    struct stat status {};
    ASSERT_EQ(::lstat((job_dir + "/late").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u) << "the job directory was walked again";
    EXPECT_EQ(::lstat((job_dir + "/filesystem-analysis-v1.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kRequester);
}

}  // namespace
