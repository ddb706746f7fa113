// Filesystem analyses of a live disk the application may not read, end to end. A client runs as
// nobody (65534) through setpriv, writes its request into a workspace on a disk nobody owns and
// asks the test prompt for approval; the prompt's root harness starts the broker, which runs the
// packaged TestDisk on the loop disk (its first partition ext4 and mounted, its second NTFS) and
// hands the job directory back to nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "client/approval_harness.hpp"
#include "domain/source_identity.hpp"
#include "e2e/live_journey.hpp"
#include "generated/oskavel_build_config.hpp"
#include "root_side/broker_fixture.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
namespace protocol = oskavel_desktop::protocol;
using approval_harness::Harness;
using broker_fixture::expect_requesters;
using broker_fixture::kRequester;
using broker_fixture::kTestBroker;
using oskavel_tests::member;
using namespace std::chrono_literals;

// What the client printed.
struct ClientRun {
    std::vector<int> phases;
    json::Value result;  // the result file, when one came back
    std::string last;    // the "result-json …" or "error …" line
    bool source_seen_offline = false;
};

class BrokerAnalysisJourney : public oskavel_tests::journeys::LiveJourney {
protected:
    void SetUp() override {
        if (auto why = broker_fixture::unavailable()) GTEST_SKIP() << *why;
        if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
        if (oskavel_desktop::build_config::testdisk_sha256.empty()) GTEST_SKIP() << "no pinned TestDisk in this build";
        ::chmod(scratch.path().c_str(), 0755);
        auto disk = loops::make_ext4_ntfs_disk(scratch.path() + "/" + image_name() + ".img", "analysis1");
        ASSERT_TRUE(disk) << disk.error();
        layout = *disk;
        auto attached =
            loops::LoopDevice::attach(scratch.path() + "/" + image_name() + ".img", {.read_only = false, .partitions = true});
        ASSERT_TRUE(attached) << attached.error();
        auto first = attached->partition(1);
        ASSERT_TRUE(first) << first.error();
        auto second = attached->partition(2);
        ASSERT_TRUE(second) << second.error();
        ntfs_node = *second;
        source_node = attached->node();
        disks.push_back(std::move(*attached));
        first_dir = fs::canonical(scratch.mkdirs("live-part1")).string();
        mount(*first, first_dir, {oskavel_tests::journeys::kOwnMountOptions});

        auto work_disk = loops::ext4_disk(scratch.path() + "/work.img", 160 << 20, "analysiswork");
        ASSERT_TRUE(work_disk) << work_disk.error();
        const std::string work_dir = fs::canonical(scratch.mkdirs("work")).string();
        mount(work_disk->node(), work_dir);
        disks.push_back(std::move(*work_disk));
        workspace = work_dir + "/workspace";
        ASSERT_EQ(::mkdir(workspace.c_str(), 0755), 0);
        ASSERT_EQ(::chown(workspace.c_str(), kRequester, kRequester), 0);
        harness.emplace(scratch, kTestBroker, kRequester);
        harness->accept_requests_under(workspace);
    }

    // The request the application would send for an analysis of the source disk.
    std::string request_file(const std::string& job_id) {
        // By its label: its volumes need not be mounted.
        auto device = loops::device_labelled(inventory, image_name());
        EXPECT_TRUE(device) << device.error();
        if (!device) return {};
        protocol::PrivilegedJob job;
        job.job_id = job_id;
        job.source_kind = protocol::PrivilegedSourceKind::PhysicalDevice;
        job.source_id = device->id();
        job.source_identity = oskavel_desktop::source_identity::source_identity_for(*device).value();
        job.workspace_root = workspace;
        const protocol::BrokerRequestEnvelope request{protocol::BROKER_PROTOCOL_VERSION,
                                                      "request-0123456789abcdef01234567",
                                                      0,
                                                      {"unused"},
                                                      {protocol::BrokerOperation::TestDiskAnalyze{job, false}}};
        const std::string path = scratch.path() + "/" + job_id + ".request.json";
        broker_fixture::put_file(path, protocol::to_json(request), 0644, 0);
        return path;
    }

    // Runs the client as nobody to its end, watching the source's first partition meanwhile.
    ClientRun client(const std::string& job_id, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--operation-client", request_file(job_id), harness->program()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::atomic<bool> done{false};
        broker_fixture::Outcome ran;
        std::thread worker([&] {
            ran = broker_fixture::run_program(kTestBroker, args, true, 180s);
            done = true;
        });
        ClientRun run;
        while (!done) {
            run.source_seen_offline = run.source_seen_offline || loops::mount_id(first_dir).empty();
            std::this_thread::sleep_for(10ms);
        }
        worker.join();
        EXPECT_EQ(ran.code, 0) << ran.err;
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("status ")) {
                run.phases.push_back(std::stoi(line.substr(7)));
            } else if (!line.starts_with("control ")) {
                run.last = line;
            }
        }
        if (run.last.starts_with("result-json ")) {
            auto parsed = json::parse(run.last.substr(12));
            EXPECT_TRUE(parsed) << run.last;
            if (parsed) run.result = std::move(*parsed);
        }
        return run;
    }

    // The operation's result record inside the result file, or null.
    static const json::Value& operation_result(const ClientRun& run) {
        return member(member(run.result, "terminal"), "result");
    }

    // Named for this process: journeys run side by side, each with its own disk.
    static std::string image_name() { return "oskavel-broker-analysis-" + std::to_string(::getpid()); }

    loops::Ext4NtfsDisk layout;
    std::string source_node, ntfs_node, first_dir, workspace;
    std::optional<Harness> harness;
    oskavel_desktop::volumes::tools::Host inventory = oskavel_desktop::linux_host::disk_tools::host();
};

TEST_F(BrokerAnalysisJourney, TheNtfsPartitionIsFoundAndTheJobDirectoryIsNobodys) {
    const loops::MountState before = loops::mount_state(first_dir);
    ASSERT_NE(before.filesystem_options.find("commit=17"), std::string::npos) << before;
    const ClientRun run = client("filesystem-e2e-1");
    ASSERT_TRUE(run.last.starts_with("result-json ")) << run.last;
    EXPECT_EQ(harness->exit_codes(), std::vector<int>{0});
    const json::Value& analysis = operation_result(run);
    EXPECT_EQ(member(analysis, "kind").text, "testDiskAnalyze") << run.last;
    const json::Value& result = member(analysis, "result");
    EXPECT_EQ(member(result, "status").text, "completed") << run.last;
    int listed_ntfs = 0;
    for (const json::Value& candidate : member(result, "candidates").items) {
        if (member(candidate, "startSector").unsigned_integer != layout.ntfs_start) continue;
        if (member(candidate, "foundBy").text != "partitionList") continue;
        ++listed_ntfs;
        EXPECT_EQ(member(candidate, "filesystem").text, "ntfs");
        EXPECT_EQ(member(candidate, "index").unsigned_integer, 2u);
    }
    EXPECT_EQ(listed_ntfs, 1) << run.last;
    for (const json::Value& line : member(result, "diagnostics").items) {
        EXPECT_EQ(line.text.find(source_node), std::string::npos) << line.text;
    }
    EXPECT_EQ(member(member(analysis, "fingerprint"), "sourceKind").text, "physicalDevice");

    const std::string job_dir = workspace + "/filesystem-e2e-1";
    EXPECT_TRUE(fs::is_regular_file(job_dir + "/filesystem-analysis-v1.json"));
    expect_requesters(job_dir);
    EXPECT_FALSE(run.phases.empty());
    EXPECT_TRUE(std::ranges::find(run.phases, static_cast<int>(protocol::BrokerJobPhase::AnalyzingPartitions)) !=
                run.phases.end());

    // The mounted partition was taken down while TestDisk read the disk, and mounted again as it was.
    EXPECT_TRUE(run.source_seen_offline);
    EXPECT_EQ(loops::mount_state(first_dir), before);
}

// The desktop mounts an NTFS volume for its user through ntfs-3g, a FUSE driver: the inventory
// cannot list it, its owner and modes live in the driver's process, not in any option the kernel
// keeps, and the driver writes the disk while it runs. The run is refused before TestDisk starts,
// naming the volume, whether the disk's other volume is mounted (the unmount refuses) or not (the
// disk cannot be held); every volume stays as it was.
TEST_F(BrokerAnalysisJourney, AVolumeMountedThroughAFuseDriverIsRefusedAndLeftAsItWas) {
    const std::string ntfs_dir = fs::canonical(scratch.mkdirs("live-ntfs")).string();
    mount(ntfs_node, ntfs_dir, {"uid=65534,gid=65534,fmask=0133,dmask=0022"});
    ASSERT_FALSE(HasFatalFailure());
    // As its owner meets it: a file of theirs, and the modes the masks give.
    const std::string kept = ntfs_dir + "/kept.txt";
    ASSERT_EQ(broker_fixture::run_program("/usr/bin/touch", {kept}, true).code, 0);
    auto as_owner = [&] { return broker_fixture::run_program("/usr/bin/stat", {"-c", "%u:%g %a", ntfs_dir, kept}, true).out; };
    ASSERT_EQ(as_owner(), "65534:65534 755\n65534:65534 644\n");
    const loops::MountState ntfs_before = loops::mount_state(ntfs_dir);
    ASSERT_EQ(ntfs_before.type, "fuseblk") << ntfs_before;

    for (const bool ext4_mounted : {true, false}) {
        if (!ext4_mounted) ASSERT_TRUE(loops::run_tool("/bin/umount", {first_dir}));
        const loops::MountState ext4_before = loops::mount_state(first_dir);
        const std::string job = ext4_mounted ? "filesystem-e2e-fuse-1" : "filesystem-e2e-fuse-2";
        const ClientRun run = client(job);
        ASSERT_TRUE(run.last.starts_with("result-json ")) << run.last;
        EXPECT_NE(run.last.find("\"failure\""), std::string::npos) << run.last;
        EXPECT_NE(run.last.find(ntfs_dir + " is a FUSE mount"), std::string::npos) << run.last;
        EXPECT_FALSE(fs::exists(workspace + "/" + job + "/partition-list")) << "TestDisk ran";
        EXPECT_EQ(loops::mount_state(ntfs_dir), ntfs_before);
        EXPECT_EQ(as_owner(), "65534:65534 755\n65534:65534 644\n");
        EXPECT_EQ(loops::mount_state(first_dir), ext4_before);
    }
}

TEST_F(BrokerAnalysisJourney, ACancelDuringTheListingEndsCancelledAndRecordsNothing) {
    // Asked at the first status, while the source is validated; the broker waits for the cancel
    // before it goes on, so the listing's first cycle finds it however quickly TestDisk lists.
    const std::string job = "after-cancel-filesystem-e2e-2";
    const ClientRun run = client(job, {"cancel-at-phase",
                                       std::to_string(static_cast<int>(protocol::BrokerJobPhase::ValidatingSource))});
    ASSERT_TRUE(run.last.starts_with("result-json ")) << run.last;
    const json::Value& result = member(operation_result(run), "result");
    EXPECT_EQ(member(result, "status").text, "cancelled") << run.last;
    const std::string job_dir = workspace + "/" + job;
    EXPECT_TRUE(fs::exists(job_dir + "/partition-list"));
    EXPECT_FALSE(fs::exists(job_dir + "/analysis")) << "no second run";
    EXPECT_FALSE(fs::exists(job_dir + "/filesystem-analysis-v1.json"));
    expect_requesters(job_dir);
    EXPECT_TRUE(loops::is_mount_point(first_dir));
}

}  // namespace
