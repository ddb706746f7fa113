// A real workspace for broker runs: an ext4 filesystem on a loop device, mounted for the test, with
// a workspace directory owned by the requester (user 65534) and control directories made as the
// application makes them. Runs the scripted test broker (or the shipped executable) as root, and
// the requester's programs through setpriv.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "domain/destinations.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "records/protocol/frames.hpp"
#include "records/protocol/records.hpp"
#include "records/valid_requests.hpp"
#include "root_side/broker.hpp"
#include "root_side/broker_context.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace broker_fixture {

namespace protocol = oskavel_desktop::protocol;
namespace process = oskavel_core::base::process;
namespace loops = oskavel_tests::loop_devices;
using namespace std::chrono_literals;

inline constexpr uid_t kRequester = 65534;
inline const std::string kApp = std::string(OSKAVEL_BUILD_DIR) + "/oskavel_desktop";
inline const std::string kTestBroker = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_test_broker";
inline const std::string kUnusable = "Oskavel could not open the privileged recovery request: ";

inline std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    (void)oskavel_core::base::random::fill_from_system(raw);
    return oskavel_core::base::digest::hex_lower(raw);
}

inline std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Writes `bytes` to `path` with `mode`, owned by `uid`:`uid`.
inline void put_file(const std::string& path, std::string_view bytes, mode_t mode, uid_t uid) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_TRUE(oskavel_core::base::files::write_all(fd, bytes));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::fchown(fd, uid, uid), 0);
    ::close(fd);
}

inline std::string read_file(const std::string& path) {
    auto opened = oskavel_core::base::files::open_no_follow(path);
    if (!opened) return {};
    return oskavel_core::base::files::read_to_end(opened->fd.get()).value_or("");
}

// `directory` and everything below it belong to the requester, user and group, as the broker hands
// over what it made. Links are judged themselves, never followed.
inline void expect_requesters(const std::string& directory) {
    struct stat status {};
    ASSERT_EQ(::lstat(directory.c_str(), &status), 0) << directory;
    EXPECT_EQ(status.st_uid, kRequester) << directory;
    EXPECT_EQ(status.st_gid, kRequester) << directory;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0) << entry.path();
        EXPECT_EQ(status.st_uid, kRequester) << entry.path();
        EXPECT_EQ(status.st_gid, kRequester) << entry.path();
    }
}

// A broker context over the control directory `dir`, pinned as intake pins it; `parts` give the
// rest. A test failure when the directory cannot be pinned.
inline std::unique_ptr<oskavel_desktop::broker::BrokerContext> context_over(
    const std::string& dir, oskavel_desktop::broker::BrokerContext::Parts parts) {
    namespace destinations = oskavel_desktop::destinations;
    auto identity = destinations::capture_output_directory_identity(dir);
    EXPECT_TRUE(identity) << identity.error();
    auto opened = oskavel_core::base::files::open_directory(dir);
    EXPECT_TRUE(opened) << dir;
    parts.control = identity.value_or(destinations::OutputDirectoryIdentity{});
    parts.control_fd = opened ? std::move(opened->fd) : oskavel_core::base::files::UniqueFd();
    return std::make_unique<oskavel_desktop::broker::BrokerContext>(std::move(parts));
}

// A control directory of the requester's in a scratch directory, for a broker context over it.
class ControlDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
        dir = scratch.mkdirs(".oskavel-broker-0123456789abcdef01234567");
        ::chmod(dir.c_str(), 0700);
        ASSERT_EQ(::chown(dir.c_str(), kRequester, kRequester), 0);
    }

    oskavel_tests::TempDir scratch;
    std::string dir;
    std::unique_ptr<oskavel_desktop::broker::BrokerContext> context;
};

// The status last published in the control directory `dir`, and the request it was published for;
// none when nothing was published, and none after a test failure when it is not a status frame.
struct Published {
    std::string request_id;
    protocol::BrokerJobStatus status;
};
inline std::optional<Published> published_status(const std::string& dir) {
    const std::string bytes = read_file(dir + "/status.json");
    if (bytes.empty()) return std::nullopt;
    auto frame = protocol::decode_event_frame(bytes);
    EXPECT_TRUE(frame) << (frame ? "" : frame.error().to_string());
    if (!frame) return std::nullopt;
    auto* status = std::get_if<protocol::BrokerEvent::Status>(&frame->event.value);
    EXPECT_TRUE(status);
    if (!status) return std::nullopt;
    return Published{frame->request_id, status->status};
}

struct Outcome {
    int code = -1;
    std::string out, err;
    std::chrono::milliseconds took{0};
};

inline Outcome run_program(const std::string& program, std::vector<std::string> args, bool as_requester = false,
                       std::chrono::seconds limit = 60s) {
    process::Command command;
    if (as_requester) {
        command.program = "/usr/bin/setpriv";
        command.args = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
        command.args.insert(command.args.end(), args.begin(), args.end());
    } else {
        command.program = program;
        command.args = std::move(args);
    }
    command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    const auto start = std::chrono::steady_clock::now();
    auto result = process::run(std::move(command), start + oskavel_tests::hang_guard(limit));
    Outcome run;
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    if (!result) return run;
    EXPECT_FALSE(result->timed_out) << program;
    run.code = result->status.code.value_or(-1);
    run.out = std::move(result->stdout_bytes);
    run.err = std::move(result->stderr_bytes);
    return run;
}

// Every entry below `root` (the root included) with its bytes, owner, group, mode and times.
using Tree = std::map<std::string, std::string>;

inline Tree snapshot(const std::string& root) {
    Tree tree;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return;
        std::string description = std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " " +
                                  std::to_string(status.st_mode) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                                  std::to_string(status.st_mtim.tv_nsec);
        if (S_ISREG(status.st_mode)) description += " " + read_file(path);
        tree[path] = description;
        if (!S_ISDIR(status.st_mode)) return;
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        for (const auto& name : names) walk(path + "/" + name);
    };
    walk(root);
    return tree;
}

// The paths whose entry differs between two snapshots, or that only one of them has.
inline std::vector<std::string> changed_paths(const Tree& before, const Tree& after) {
    std::vector<std::string> changed;
    for (const auto& [path, description] : before) {
        const auto now = after.find(path);
        if (now == after.end() || now->second != description) changed.push_back(path);
    }
    for (const auto& [path, description] : after) {
        if (!before.contains(path)) changed.push_back(path);
    }
    return changed;
}

inline bool alive(process::Child& child) {
    auto ended = child.observe_exit();
    return ended && !ended->has_value();
}

// The requester's attack program (the test broker with one of its attack switches), started as
// 65534 and stopped by its own process id. It is
// running, as that user, once its marker `ready` is there.
inline process::Child start_attack(std::vector<std::string> args, const std::string& ready) {
    std::filesystem::remove(ready);
    args.push_back(ready);
    process::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=65534", "--regid=65534", "--clear-groups", kTestBroker};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    auto child = process::spawn(std::move(command));
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(10s);
    struct stat marker {};
    while (::lstat(ready.c_str(), &marker) != 0 && alive(*child) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(::lstat(ready.c_str(), &marker), 0) << "the attack never ran";
    EXPECT_EQ(marker.st_uid, kRequester) << "the attack ran as another user";
    return std::move(*child);
}

// Stops an attack that must still be running: one that ended early attacked nothing.
inline void stop(process::Child& attack) {
    EXPECT_TRUE(alive(attack)) << "the attack ended before it was stopped";
    (void)attack.kill(SIGKILL);
    (void)attack.wait();
}

// A root-owned directory holding what an attack would like root to write over, remove or give away.
// "shared" may be written by anyone, so even a system with link protection lets the requester
// link it into a tree being handed back.
inline std::string make_victim(const std::string& path) {
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 0755);
    for (const char* name : {"status.json", ".status.tmp", "result.json", "cancel", "request.json"}) {
        put_file(path + "/" + name, std::string("root's ") + name, 0644, 0);
    }
    put_file(path + "/shared", "root's shared", 0666, 0);
    std::filesystem::create_directory(path + "/sub");
    ::chmod((path + "/sub").c_str(), 0755);
    put_file(path + "/sub/kept", "root's kept", 0644, 0);
    return path;
}

// Puts a directory back where a swap attack may have left it aside or replaced by a link.
inline void put_back(const std::string& dir) {
    std::error_code ignored;
    if (std::filesystem::is_symlink(dir, ignored)) std::filesystem::remove(dir, ignored);
    if (std::filesystem::exists(dir + ".aside", ignored) && !std::filesystem::exists(dir, ignored)) {
        std::filesystem::rename(dir + ".aside", dir, ignored);
    }
}

// Why the real-workspace tests cannot run here, or none.
inline std::optional<std::string> unavailable() {
    if (auto why = loops::unavailable()) return why;
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
    return std::nullopt;
}

class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = unavailable()) GTEST_SKIP() << *why;
        auto disk = loops::ext4_disk(scratch.path() + "/workspace.img", workspace_bytes, "work");
        ASSERT_TRUE(disk) << disk.error();
        loop.emplace(std::move(*disk));
        const std::string mount_point = scratch.mkdirs("mnt");
        auto mounted = loops::Mounted::mount(loop->node(), mount_point);
        ASSERT_TRUE(mounted) << mounted.error();
        mount.emplace(std::move(*mounted));
        root = mount_point + "/work";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::chown(root.c_str(), kRequester, kRequester), 0);
        // The scratch directory itself must be reachable by the requester.
        ::chmod(scratch.path().c_str(), 0755);
        ::chmod(mount_point.c_str(), 0755);
        auto identity = oskavel_desktop::destinations::capture_recovery_destination_identity(inventory, root);
        ASSERT_TRUE(identity) << identity.error();
        auto snapshot = identity->protocol_snapshot();
        ASSERT_TRUE(snapshot) << snapshot.error();
        workspace_snapshot = *snapshot;
        token = random_hex(32);
    }

    // A request for `job_id` whose workspace is this one.
    protocol::BrokerRequestEnvelope request(const std::string& job_id) const {
        protocol::PrivilegedJob job = valid_requests::device_job();
        job.job_id = job_id;
        job.workspace_root = root;
        job.workspace_identity = workspace_snapshot;
        return protocol::BrokerRequestEnvelope{protocol::BROKER_PROTOCOL_VERSION, "request-" + token.substr(0, 24),
                                               now_ms() + 600'000, {token},
                                               {protocol::BrokerOperation::TestDiskAnalyze{job, false}}};
    }

    // A private control directory in `parent` (the workspace by default) holding `frame` as its
    // request, both the requester's; returns the request path.
    std::string control(const std::string& frame, std::optional<std::string> parent = std::nullopt,
                        std::string digits = "", mode_t mode = 0700) {
        if (digits.empty()) digits = random_hex(12);
        const std::string dir = parent.value_or(root) + "/.oskavel-broker-" + digits;
        EXPECT_EQ(::mkdir(dir.c_str(), mode), 0) << dir;
        ::chmod(dir.c_str(), mode);
        EXPECT_EQ(::chown(dir.c_str(), kRequester, kRequester), 0);
        put_file(dir + "/request.json", frame, 0600, kRequester);
        return dir + "/request.json";
    }
    std::string control_for(const std::string& job_id) { return control(protocol::to_json(request(job_id))); }

    Outcome broker(const std::string& request_path, std::optional<std::string> with_token = std::nullopt) {
        return run_program(kTestBroker, {"--privileged-broker", request_path, with_token.value_or(token)});
    }

    // The test broker started on `request_path`, once its first status is there or it has ended.
    process::Child start_until_status(const std::string& request_path) {
        process::Command command{.program = kTestBroker, .args = {"--privileged-broker", request_path, token}};
        command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
        auto child = process::spawn(std::move(command));
        EXPECT_TRUE(child) << (child ? "" : child.error().message);
        const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(20s);
        const std::string status = dir_of(request_path) + "/status.json";
        auto running = [&] {
            auto ended = child->observe_exit();
            return ended && !ended->has_value();
        };
        while (!std::filesystem::exists(status) && running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        return std::move(*child);
    }

    static std::string dir_of(const std::string& request_path) {
        return request_path.substr(0, request_path.rfind('/'));
    }

    oskavel_tests::TempDir scratch;
    std::uint64_t workspace_bytes = 32 << 20;  // a fixture may ask for more before SetUp
    std::optional<loops::LoopDevice> loop;
    std::optional<loops::Mounted> mount;
    oskavel_desktop::volumes::tools::Host inventory = oskavel_desktop::linux_host::disk_tools::host();
    std::string root;
    protocol::PrivilegedWorkspaceIdentity workspace_snapshot;
    std::string token;
};

}  // namespace broker_fixture
