// The shipped broker started from inside control groups its requester (user 65534) owns, as a
// desktop starts it from the user's own session. Whoever owns a group can freeze what is in it,
// kill it or hold it to limits; the broker leaves such groups before it takes the request in, so
// nothing it starts (TestDisk, mount, the volume driver that stays after it) can be reached
// through them. Where it cannot leave, it refuses before it touches anything.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/errors.hpp"
#include "base/paths.hpp"
#include "domain/source_identity.hpp"
#include "generated/oskavel_build_config.hpp"
#include "records/artifacts.hpp"
#include "root_side/broker_fixture.hpp"
#include "support/control_groups.hpp"

namespace {

using namespace broker_fixture;
namespace fs = std::filesystem;
namespace groups = oskavel_tests::control_groups;
namespace cgroups = oskavel_desktop::linux_host::cgroups;
namespace artifacts = oskavel_desktop::artifacts;
namespace paths = oskavel_core::base::paths;

// A process as its /proc/<pid>/stat shows it: "pid (name) state ppid pgrp session tty tpgid flags
// …", where the name may hold blanks and parentheses.
struct Listed {
    std::string name;
    pid_t parent = 0;
    bool exiting = false;  // an exiting process shows the roots of the older hierarchies as its groups
};
std::optional<Listed> listed(pid_t pid) {
    const std::string stat = oskavel_tests::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, terminal = 0, foreground = 0;
    unsigned long flags = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal >> foreground >> flags)) return std::nullopt;
    constexpr unsigned long exiting_flag = 0x4;
    return Listed{stat.substr(open + 1, close - open - 1), static_cast<pid_t>(parent),
                  state == "Z" || state == "X" || (flags & exiting_flag) != 0};
}

// The processes that descend from `ancestor` now, `ancestor` among them: read from each one's
// list of children, which is quick enough to catch an engine that runs for milliseconds.
std::vector<pid_t> descendants(pid_t ancestor) {
    std::vector<pid_t> out;
    std::vector<pid_t> next = {ancestor};
    while (!next.empty()) {
        const pid_t pid = next.back();
        next.pop_back();
        out.push_back(pid);
        // A process that ends while its threads are listed stops the listing, not the test.
        std::error_code gone;
        for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", gone);
             !gone && task != fs::directory_iterator(); task.increment(gone)) {
            std::istringstream children(oskavel_tests::read_file(task->path().string() + "/children"));
            for (pid_t child; children >> child;) next.push_back(child);
        }
    }
    return out;
}

class RequestersGroups : public Workspace {
protected:
    void SetUp() override {
        workspace_bytes = 96 << 20;  // room for the analysis beside the free space it keeps
        Workspace::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
        if (oskavel_desktop::build_config::testdisk_sha256.empty()) GTEST_SKIP() << "no pinned TestDisk in this build";
        // The levers a desktop hands its user: the unified hierarchy's groups, and the freezer,
        // pids and memory groups of the older hierarchies where those are mounted.
        for (const char* name : {"unified", "freezer", "pids", "memory"}) {
            auto hierarchy = groups::hierarchy(name);
            if (!hierarchy) continue;
            had_roots_group.push_back(fs::exists(hierarchy->folder(roots_group(*hierarchy))));
            auto made = groups::Group::make(*hierarchy, kRequester);
            ASSERT_TRUE(made) << made.error();
            requesters.push_back(std::move(*made));
        }
        if (requesters.empty()) GTEST_SKIP() << "no control groups are mounted";

        // The source: an ext4 volume, and an NTFS volume its user has through root's ntfs-3g.
        const std::string image_name = "oskavel-groups-" + std::to_string(::getpid());
        const std::string image = scratch.path() + "/" + image_name + ".img";
        auto disk = loops::make_ext4_ntfs_disk(image, "groups");
        ASSERT_TRUE(disk) << disk.error();
        auto attached = loops::attach_partitioned(image, 2);
        ASSERT_TRUE(attached) << attached.error();
        ntfs_node = attached->partitions[1];
        source.emplace(std::move(*attached));
        ext4_dir = fs::canonical(scratch.mkdirs("ext4")).string();
        ntfs_dir = fs::canonical(scratch.mkdirs("ntfs")).string();
        auto ext4 = loops::Mounted::mount(source->partitions[0], ext4_dir);
        ASSERT_TRUE(ext4) << ext4.error();
        ext4_mount.emplace(std::move(*ext4));
        auto ntfs = loops::Mounted::mount(ntfs_node, ntfs_dir, {"uid=65534,gid=65534,fmask=0133,dmask=0022"});
        ASSERT_TRUE(ntfs) << ntfs.error();
        ntfs_mount.emplace(std::move(*ntfs));

        // An analysis of the disk, which takes its volumes offline, runs TestDisk and gives them back.
        auto device = loops::device_labelled(inventory, image_name);
        ASSERT_TRUE(device) << device.error();
        protocol::PrivilegedJob job = valid_requests::device_job();
        job.job_id = "groups-analysis";
        job.source_kind = protocol::PrivilegedSourceKind::PhysicalDevice;
        job.source_id = device->id();
        job.source_identity = oskavel_desktop::source_identity::source_identity_for(*device).value();
        job.workspace_root = root;
        job.workspace_identity = workspace_snapshot;
        request_path = control(protocol::to_json(protocol::BrokerRequestEnvelope{
            protocol::BROKER_PROTOCOL_VERSION, "request-" + token.substr(0, 24), now_ms() + 600'000, {token},
            {protocol::BrokerOperation::TestDiskAnalyze{job, false}}}));
    }

    void TearDown() override {
        ntfs_mount.reset();
        ext4_mount.reset();
        source.reset();
        // Root's group stays for the drivers it holds; one this test made is taken away once its
        // driver has ended, unless another run's processes are in it by then.
        if (!ntfs_node.empty()) (void)oskavel_tests::eventually([&] { return loops::ntfs_drivers_of(ntfs_node).empty(); });
        for (std::size_t i = 0; i < requesters.size(); ++i) {
            const auto& hierarchy = requesters[i].hierarchy();
            if (!had_roots_group[i]) ::rmdir(hierarchy.folder(roots_group(hierarchy)).c_str());
        }
    }

    static std::string roots_group(const groups::Hierarchy& hierarchy) {
        return paths::join(hierarchy.mount.root, cgroups::roots_group);
    }

    std::vector<const groups::Group*> all_requesters() const {
        std::vector<const groups::Group*> out;
        for (const auto& group : requesters) out.push_back(&group);
        return out;
    }

    // The shipped broker on this test's request, started inside `inside`.
    std::expected<process::Child, std::string> start_broker(const std::vector<const groups::Group*>& inside,
                                                            std::function<int()> then = {}) {
        process::Command command{.program = kApp, .args = {"--privileged-broker", request_path, token}};
        command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
        return groups::spawn_inside(std::move(command), inside, std::move(then));
    }

    // What the requester writes to freeze and kill everything in its groups: file and value.
    std::vector<std::pair<std::string, std::string>> levers() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& group : requesters) {
            if (group.hierarchy().own.unified()) {
                out.emplace_back(group.file("cgroup.freeze"), "1");
                out.emplace_back(group.file("cgroup.kill"), "1");
            } else if (group.hierarchy().name() == "freezer") {
                out.emplace_back(group.file("freezer.state"), "FROZEN");
            }
        }
        return out;
    }

    // The requester pulls them once: the failures.
    std::vector<std::string> pull_levers() const {
        std::vector<std::string> failed;
        for (const auto& [file, value] : levers()) {
            if (auto refused = groups::write_as(kRequester, file, value)) failed.push_back(file + ": " + *refused);
        }
        return failed;
    }

    // The requester, as itself, pulling them every few milliseconds until it is stopped, saying
    // "pulled" each time; it ends at the first write that fails.
    process::Child keep_pulling_levers() const {
        process::Command command{.program = "/usr/bin/setpriv",
                                 .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                          "while :; do for lever; do echo \"${lever#*=}\" > \"${lever%%=*}\" || exit 1; "
                                          "done; echo pulled; sleep 0.005; done",
                                          "levers"}};
        for (const auto& [file, value] : levers()) command.args.push_back(file + "=" + value);
        command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
        auto child = process::spawn(std::move(command));
        EXPECT_TRUE(child) << (child ? "" : child.error().message);
        return std::move(*child);
    }

    std::vector<groups::Group> requesters;
    std::vector<bool> had_roots_group;
    std::optional<loops::PartitionedDisk> source;
    std::optional<loops::Mounted> ext4_mount, ntfs_mount;
    std::string ntfs_node, ext4_dir, ntfs_dir, request_path;
};

// Held beforehand to the one process it starts with, and frozen and killed again and again while
// the broker runs and after it: the run, TestDisk and the given-back volume's driver all go on,
// each in root's group in every hierarchy.
TEST_F(RequestersGroups, NothingTheBrokerStartsCanBeFrozenKilledOrHeldThroughThem) {
    const loops::MountState ext4_before = loops::mount_state(ext4_dir);
    const loops::MountState ntfs_before = loops::mount_state(ntfs_dir);
    ASSERT_EQ(ntfs_before.type, "fuseblk") << ntfs_before;
    for (const auto& group : requesters) {
        if (fs::exists(group.file("pids.max"))) {
            ASSERT_EQ(groups::write_as(kRequester, group.file("pids.max"), "1"), std::nullopt);
        }
    }

    auto broker = start_broker(all_requesters());
    ASSERT_TRUE(broker) << broker.error();
    const pid_t pid = broker->pid();
    // Pulled before the broker has left, the levers would stop a process that has touched nothing.
    ASSERT_TRUE(oskavel_tests::eventually([&] {
        const std::string listing = groups::listing_of(pid);
        return std::ranges::none_of(requesters, [&](const groups::Group& group) {
            return group.hierarchy().group_in(listing) == group.path();
        });
    })) << groups::listing_of(pid);

    struct Seen {
        std::set<std::string> names;
        std::string listing;  // read while it ran
        // TestDisk: its listing ("-lu") or its analysis (commands with "/cmd"); or, in
        // watched_engines, a process its watchdog names, which lives as long as it does: on a
        // loaded machine the engine may be seen only before its exec and as it ends, when its
        // command line reads empty.
        bool engine = false;
        std::string command;
    };
    std::map<pid_t, Seen> seen;
    std::set<pid_t> watched_engines;
    process::Child requester = keep_pulling_levers();
    std::atomic<bool> ended{false};
    std::thread watcher([&] {
        while (!ended) {
            for (pid_t process : descendants(pid)) {
                const std::string listing = groups::listing_of(process);
                const std::string command = read_file("/proc/" + std::to_string(process) + "/cmdline");
                const auto now = listed(process);
                if (!now || now->exiting || listing.empty()) continue;
                Seen& one = seen[process];
                one.names.insert(now->name);
                one.listing = listing;
                // Read as it execs or ends, the command line is empty: the sample before it stands.
                if (command.empty()) continue;
                one.command = command;
                const auto has = [&](const std::string& word) {
                    return command.find(std::string(1, '\0') + word + '\0') != std::string::npos;
                };
                one.engine = one.engine || has("/cmd") || has("-lu");
                const std::string watchdog = std::string(1, '\0') + "oskavel-engine-watchdog" + '\0';
                if (const auto at = command.find(watchdog); at != std::string::npos) {
                    const std::string watched = command.substr(at + watchdog.size());
                    watched_engines.insert(static_cast<pid_t>(std::atol(watched.c_str())));
                }
            }
            std::this_thread::yield();
        }
    });
    auto ran = broker->communicate(std::chrono::steady_clock::now() + oskavel_tests::hang_guard(std::chrono::seconds(60)));
    ended = true;
    watcher.join();
    EXPECT_TRUE(alive(requester)) << "a lever could not be pulled";
    (void)requester.kill(SIGKILL);
    const auto pulled = requester.communicate();
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_FALSE(ran->timed_out) << "the broker did not end";
    EXPECT_EQ(ran->status.code, 0) << ran->stderr_bytes << read_file(dir_of(request_path) + "/result.json");
    auto result = artifacts::read_result(read_file(dir_of(request_path) + "/result.json"));
    ASSERT_TRUE(result);
    const auto* success = std::get_if<artifacts::BrokerTerminal::Success>(&result->terminal.value);
    ASSERT_TRUE(success) << read_file(dir_of(request_path) + "/result.json");
    EXPECT_NE(read_file(dir_of(request_path) + "/result.json").find("\"completed\""), std::string::npos);

    ASSERT_TRUE(pulled);
    EXPECT_NE(pulled->stdout_bytes.find("pulled"), std::string::npos) << pulled->stderr_bytes;
    EXPECT_EQ(pulled->stderr_bytes, "");
    bool testdisk = false;
    for (const auto& [process, one] : seen) {
        testdisk = testdisk || one.engine || watched_engines.contains(process);
        for (const auto& group : requesters) {
            EXPECT_EQ(group.hierarchy().group_in(one.listing), roots_group(group.hierarchy()))
                << process << " " << *one.names.begin() << " in the " << group.hierarchy().name() << " hierarchy:\n"
                << one.listing;
        }
    }
    EXPECT_TRUE(testdisk) << "TestDisk was never seen running" << [&] {
        std::string all;
        for (const auto& [process, one] : seen) all += "\n" + std::to_string(process) + " " + *one.names.begin() + " " + one.command;
        return all;
    }();
    for (const auto& group : requesters) EXPECT_TRUE(group.members().empty()) << group.hierarchy().name();
    EXPECT_EQ(loops::mount_state(ext4_dir), ext4_before);
    EXPECT_EQ(loops::mount_state(ntfs_dir), ntfs_before);

    // The driver the broker gave the volume back through outlives it, in root's group too.
    const std::vector<pid_t> drivers = loops::ntfs_drivers_of(ntfs_node);
    ASSERT_EQ(drivers.size(), 1u);
    for (const auto& group : requesters) {
        EXPECT_EQ(group.hierarchy().group_in(groups::listing_of(drivers.front())), roots_group(group.hierarchy()));
    }
    EXPECT_EQ(pull_levers(), std::vector<std::string>{});
    for (const auto& group : requesters) {
        if (group.hierarchy().own.unified()) {
            EXPECT_NE(read_file(group.file("cgroup.events")).find("frozen 1"), std::string::npos) << "the lever did not hold";
        } else if (group.hierarchy().name() == "freezer") {
            EXPECT_EQ(read_file(group.file("freezer.state")), "FROZEN\n") << "the lever did not hold";
        }
    }
    // Its user still works on the volume: a frozen driver would leave this hanging, a killed one failing.
    const Outcome touched = run_program("/usr/bin/touch", {ntfs_dir + "/after-the-run"}, true);
    EXPECT_EQ(touched.code, 0) << touched.err;
    EXPECT_EQ(loops::ntfs_drivers_of(ntfs_node), drivers);
}

// Where the control groups are read-only in the broker's own view (a mount namespace of its own)
// while its requester reaches its group all the same, the broker cannot leave: it refuses before
// it takes the request in, with one line, and leaves no status or result and the volumes mounted.
TEST_F(RequestersGroups, ABrokerThatCannotLeaveRefusesBeforeItTouchesAnything) {
    const groups::Group& group = requesters.front();
    const auto& hierarchy = group.hierarchy();
    const std::string ext4_mount_id = loops::mount_id(ext4_dir);
    const std::string ntfs_mount_id = loops::mount_id(ntfs_dir);

    auto broker = start_broker({&group}, [mount_point = hierarchy.mount.mount_point]() -> int {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
        return ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(broker) << broker.error();
    auto ran = broker->communicate(std::chrono::steady_clock::now() + oskavel_tests::hang_guard(std::chrono::seconds(20)));
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status.code, oskavel_desktop::broker::exit_request_unusable);
    EXPECT_EQ(ran->stdout_bytes, "");
    const std::string qualified = group.path() + (hierarchy.own.unified() ? "" : " (" + hierarchy.own.controllers + ")");
    EXPECT_EQ(ran->stderr_bytes, kUnusable + "The administrator side runs in control group " + qualified +
                                     ", where user 65534 can freeze, stop or limit it, and could not move to " +
                                     roots_group(hierarchy) + ": " + oskavel_core::base::errors::system_message(EROFS) +
                                     "\n");
    EXPECT_FALSE(fs::exists(dir_of(request_path) + "/status.json"));
    EXPECT_FALSE(fs::exists(dir_of(request_path) + "/result.json"));
    EXPECT_EQ(loops::mount_id(ext4_dir), ext4_mount_id);
    EXPECT_EQ(loops::mount_id(ntfs_dir), ntfs_mount_id);
}

}  // namespace
