// Filesystem analyses of a live disk the application may not read, end to end. A client runs as
// nobody (65534) through setpriv, writes its request into a workspace on a disk nobody owns and
// asks the test prompt for approval; the prompt's root harness starts the broker, which runs the
// packaged TestDisk on the loop disk (its first partition ext4 and mounted, its second NTFS) and
// hands the job directory back to nobody. The same disk's NTFS volume, mounted through ntfs-3g
// for nobody, is taken offline by each of the broker's raw operations and given back as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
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
#include "domain/destinations.hpp"
#include "domain/imaging/imaging.hpp"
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

// The broker operation a request asks for.
enum class Operation { TestDisk, PhotoRec, Imaging };

// The broker processes started for requests below `root`.
std::vector<pid_t> brokers_of(const std::string& root) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string command = oskavel_tests::read_file(entry.path().string() + "/cmdline");
        if (command.find("--privileged-broker") != std::string::npos && command.find(root + "/") != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The signals the ntfs-3g processes serving `node` ignore, from their status ("SigIgn:" masks).
std::vector<std::string> ignored_by_drivers_of(const std::string& node) {
    std::vector<std::string> out;
    for (pid_t driver : loops::ntfs_drivers_of(node)) {
        const std::string status = oskavel_tests::read_file("/proc/" + std::to_string(driver) + "/status");
        const auto at = status.find("SigIgn:\t");
        if (at != std::string::npos) out.push_back(status.substr(at + 8, status.find('\n', at) - at - 8));
    }
    return out;
}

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
        auto attached = loops::attach_partitioned(scratch.path() + "/" + image_name() + ".img", 2);
        ASSERT_TRUE(attached) << attached.error();
        const std::string first = attached->partitions[0];
        ntfs_node = attached->partitions[1];
        source_node = attached->device.node();
        disks.push_back(std::move(attached->device));
        first_dir = fs::canonical(scratch.mkdirs("live-part1")).string();
        watched = first_dir;
        mount(first, first_dir, {oskavel_tests::journeys::kOwnMountOptions});

        // Room for an image of the source disk besides the work of the analyses.
        auto work_disk = loops::ext4_disk(scratch.path() + "/work.img", 320 << 20, "analysiswork");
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

    // The request the application would send for `operation` on the source disk: an analysis, a
    // carve of the whole disk into the workspace, or an image of it there.
    std::string request_file(const std::string& job_id, Operation operation = Operation::TestDisk) {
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
        const bool unknown_encryption = !device->device()->device.encryption_inventory_complete;
        protocol::BrokerOperation asked{protocol::BrokerOperation::TestDiskAnalyze{job, false}};
        if (operation == Operation::PhotoRec) {
            protocol::BrokerOperation::PhotoRecScan scan;
            scan.job = job;
            scan.destination_root = workspace;
            scan.scan_scope = protocol::PhotoRecScanScope::WholeMedia;
            scan.acknowledge_unknown_encryption_whole_media_carve = unknown_encryption;
            asked = {scan};
        } else if (operation == Operation::Imaging) {
            // The empty image and journal the application makes, as nobody, before it asks.
            auto identity = oskavel_desktop::destinations::capture_recovery_destination_identity(inventory, workspace);
            EXPECT_TRUE(identity) << identity.error();
            if (!identity) return {};
            auto bound = oskavel_desktop::imaging::prepare_privileged_acquisition_artifacts(inventory, job_id, *device,
                                                                                          *identity);
            EXPECT_TRUE(bound) << bound.error();
            if (!bound) return {};
            for (const std::string& made : {bound->image_path, bound->map_path})
                EXPECT_EQ(::chown(made.c_str(), kRequester, kRequester), 0) << made;
            protocol::BrokerOperation::AcquireImage image;
            image.job = job;
            image.destination_root = workspace;
            image.destination_identity = identity->protocol_snapshot().value();
            image.source_capacity_bytes = bound->source_capacity_bytes;
            image.artifact_identity = bound->artifact_identity;
            image.source_fingerprint = bound->source_fingerprint;
            image.acknowledge_unknown_encryption_whole_media_carve = unknown_encryption;
            asked = {image};
        }
        const protocol::BrokerRequestEnvelope request{protocol::BROKER_PROTOCOL_VERSION,
                                                      "request-0123456789abcdef01234567",
                                                      0,
                                                      {"unused"},
                                                      asked};
        const std::string path = scratch.path() + "/" + job_id + ".request.json";
        broker_fixture::put_file(path, protocol::to_json(request), 0644, 0);
        return path;
    }

    // Runs the client as nobody to its end, watching the watched volume meanwhile.
    ClientRun client(const std::string& job_id, std::vector<std::string> extra = {},
                     Operation operation = Operation::TestDisk) {
        std::vector<std::string> args = {"--operation-client", request_file(job_id, operation), harness->program()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::atomic<bool> done{false};
        broker_fixture::Outcome ran;
        std::thread worker([&] {
            ran = broker_fixture::run_program(kTestBroker, args, true, 180s);
            done = true;
        });
        ClientRun run;
        while (!done) {
            run.source_seen_offline = run.source_seen_offline || loops::mount_id(watched).empty();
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

    // How the NTFS volume's owner, nobody, meets the volume at `dir`: its top folder's and a file's
    // owners and modes. With `make`, nobody makes the file first.
    static std::string as_owner(const std::string& dir, bool make = false) {
        const std::string kept = dir + "/kept.txt";
        if (make) { EXPECT_EQ(broker_fixture::run_program("/usr/bin/touch", {kept}, true).code, 0); }
        return broker_fixture::run_program("/usr/bin/stat", {"-c", "%u:%g %a", dir, kept}, true).out;
    }
    // What the masks the volume is mounted with give it.
    static constexpr const char* kOwnersView = "65534:65534 755\n65534:65534 644\n";

    // Named for this process: journeys run side by side, each with its own disk.
    static std::string image_name() { return "oskavel-broker-analysis-" + std::to_string(::getpid()); }

    loops::Ext4NtfsDisk layout;
    std::string source_node, ntfs_node, first_dir, workspace;
    std::string watched;  // the volume a client run watches go offline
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

// The desktop mounts an NTFS volume for its user through ntfs-3g, a FUSE driver: its owner and
// modes live only in the driver's options, which the kernel does not keep. Each way the broker
// takes the disk offline (an image, a carve, an analysis, and a run killed while it held the disk,
// whose record the next run replays) gives the volume back through the system's ntfs-3g with the
// same options, and its user meets it as before.
TEST_F(BrokerAnalysisJourney, AnNtfsVolumeOfAUsersComesBackAsItWasAfterEveryWayOffline) {
    const std::string ntfs_dir = fs::canonical(scratch.mkdirs("live-ntfs")).string();
    mount(ntfs_node, ntfs_dir, {"uid=65534,gid=65534,fmask=0133,dmask=0022"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(as_owner(ntfs_dir, true), kOwnersView);
    const loops::MountState before = loops::mount_state(ntfs_dir);
    ASSERT_EQ(before.type, "fuseblk") << before;
    watched = ntfs_dir;
    auto record_left = [&] {
        for (const std::string& name : oskavel_tests::names_in(workspace))
            if (name.starts_with(".Oskavel Restore")) return true;
        return false;
    };

    struct Case {
        const char* name;
        std::optional<Operation> operation;  // none: the scripted run that holds the disk, killed
    };
    int number = 0;
    for (const Case& c : {Case{"imaging", Operation::Imaging}, Case{"carving", Operation::PhotoRec},
                          Case{"analysis", Operation::TestDisk}, Case{"a killed run's replay", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        const std::string job = (c.operation ? "ntfs-e2e-" : "offline-ntfs-e2e-") + std::to_string(++number);
        if (c.operation) {
            const ClientRun run = client(job, {}, *c.operation);
            ASSERT_TRUE(run.last.starts_with("result-json ")) << run.last;
            EXPECT_EQ(run.last.find("\"failure\""), std::string::npos) << run.last;
            EXPECT_TRUE(run.source_seen_offline);
        } else {
            std::thread held([&] {
                (void)broker_fixture::run_program(
                    kTestBroker, {"--operation-client", request_file(job), harness->program()}, true, 180s);
            });
            const bool offline = oskavel_tests::eventually(
                [&] { return !loops::is_mount_point(ntfs_dir) && record_left(); }, 60s);
            for (pid_t pid : brokers_of(workspace)) ::kill(pid, SIGKILL);
            held.join();
            ASSERT_TRUE(offline) << "the run never held the disk";
            ASSERT_FALSE(loops::is_mount_point(ntfs_dir)) << "nothing but a broker mounts it again";
            // The next run replays the record first; cancelled once it holds the disk again.
            const ClientRun next = client("offline-ntfs-next", {"cancel-at-phase", "0"});
            EXPECT_NE(next.last.find("\"cancelled\""), std::string::npos) << next.last;
            EXPECT_FALSE(record_left());
        }
        EXPECT_EQ(loops::mount_state(ntfs_dir), before);
        EXPECT_EQ(as_owner(ntfs_dir), kOwnersView);
        // Its driver handles a hang-up and an interrupt as one the system started does: the
        // broker's own ignoring of them is not handed down.
        const auto ignored = ignored_by_drivers_of(ntfs_node);
        ASSERT_EQ(ignored.size(), 1u);
        const unsigned long long mask = std::stoull(ignored.front(), nullptr, 16);
        EXPECT_EQ(mask & ((1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1))), 0u) << ignored.front();
    }
}

// The same volume mounted by nobody's own ntfs-3g (it is set-user-id root, and FUSE lets users
// mount): its options are nobody's to choose, so root will not mount it again from them. The run
// is refused before TestDisk starts, naming the volume, whether the disk's other volume is mounted
// or not; every volume stays as it was.
TEST_F(BrokerAnalysisJourney, AVolumeAUsersOwnFuseDriverServesIsRefusedAndLeftAsItWas) {
    const std::string ntfs_dir = fs::canonical(scratch.mkdirs("live-ntfs")).string();
    ASSERT_EQ(::chown(ntfs_dir.c_str(), kRequester, kRequester), 0);
    ASSERT_EQ(::chown(ntfs_node.c_str(), kRequester, kRequester), 0);
    const auto ran = broker_fixture::run_program("/usr/bin/ntfs-3g",
                                                 {"-o", "uid=65534,gid=65534,fmask=0133,dmask=0022", ntfs_node, ntfs_dir}, true);
    ASSERT_EQ(ran.code, 0) << ran.err;
    const struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{ntfs_dir};
    ASSERT_EQ(as_owner(ntfs_dir, true), kOwnersView);
    const loops::MountState ntfs_before = loops::mount_state(ntfs_dir);
    ASSERT_EQ(ntfs_before.type, "fuseblk") << ntfs_before;

    for (const bool ext4_mounted : {true, false}) {
        if (!ext4_mounted) {
            ASSERT_TRUE(loops::run_tool("/bin/umount", {first_dir}));
        }
        const loops::MountState ext4_before = loops::mount_state(first_dir);
        const std::string job = ext4_mounted ? "filesystem-e2e-fuse-1" : "filesystem-e2e-fuse-2";
        const ClientRun run = client(job);
        ASSERT_TRUE(run.last.starts_with("result-json ")) << run.last;
        EXPECT_NE(run.last.find("\"failure\""), std::string::npos) << run.last;
        EXPECT_NE(run.last.find(ntfs_dir + " is a FUSE mount whose driver was started by user 65534"), std::string::npos)
            << run.last;
        EXPECT_FALSE(fs::exists(workspace + "/" + job + "/partition-list")) << "TestDisk ran";
        EXPECT_EQ(loops::mount_state(ntfs_dir), ntfs_before);
        EXPECT_EQ(as_owner(ntfs_dir), kOwnersView);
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
