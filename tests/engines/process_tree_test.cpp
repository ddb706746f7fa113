#include "engines/process_tree.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/launch.hpp"
#include "support/engine_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace process = oskavel_core::base::process;
using oskavel_core::base::errors::IoErrorKind;
using oskavel_core::engines::process_tree::ProcessTree;
using namespace oskavel_tests::engine_fixtures;
using namespace std::chrono_literals;

// Processes orphaned by a killed helper become our children, so that CI's PID 1, which may never
// reap, does not leave them counted; running_members() ignores the zombies they turn into.
class ProcessTreeTest : public ::testing::Test {
protected:
    void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
};

process::Child start_engine(const std::string& script) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    command.own_process_group = true;
    auto child = process::spawn(std::move(command));
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
}

std::string read_link(const std::string& path) {
    char buffer[256];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

TEST_F(ProcessTreeTest, StartsItsWatchdogWithExactlyTheSocketAndNullOutputs) {
    auto engine = start_engine("exec sleep 600");
    auto tree = ProcessTree::attach(engine);
    ASSERT_TRUE(tree) << tree.error().text();
    const pid_t watchdog = tree->watchdog_id();

    std::string argv;
    EXPECT_TRUE(oskavel_tests::eventually(
        [&] {
            std::ifstream cmdline("/proc/" + std::to_string(watchdog) + "/cmdline", std::ios::binary);
            std::stringstream bytes;
            bytes << cmdline.rdbuf();
            argv = bytes.str();
            return !argv.empty();
        },
        kProcessGuard));
    const std::string expected = std::string("/bin/sh") + '\0' + "-c" + '\0' +
                                 "trap '' INT TERM HUP QUIT; while read -r _; do :; done; kill -KILL -\"$1\" 2>/dev/null || true" +
                                 '\0' + "oskavel-engine-watchdog" + '\0' + std::to_string(engine.pid()) + '\0';
    EXPECT_EQ(argv, expected);
    EXPECT_EQ(::getpgid(watchdog), watchdog);  // a group of its own
    // One process: killing it on terminate orphans nothing.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running_members(watchdog), std::vector<pid_t>{watchdog});

    const std::string socket = read_link("/proc/" + std::to_string(watchdog) + "/fd/0");
    EXPECT_TRUE(socket.starts_with("socket:")) << socket;
    EXPECT_EQ(read_link("/proc/" + std::to_string(watchdog) + "/fd/1"), "/dev/null");
    EXPECT_EQ(read_link("/proc/" + std::to_string(watchdog) + "/fd/2"), "/dev/null");
    // We keep no copy of the watchdog's end, or it would never see end of file.
    DIR* ours = ::opendir("/proc/self/fd");
    ASSERT_NE(ours, nullptr);
    while (const dirent* entry = ::readdir(ours))
        EXPECT_NE(read_link(std::string("/proc/self/fd/") + entry->d_name), socket);
    ::closedir(ours);

    ASSERT_TRUE(tree->terminate());
    EXPECT_TRUE(stops_within(engine.pid()));
    EXPECT_TRUE(tree->terminate());  // a second time: nothing to do
    EXPECT_FALSE(tree->armed());
}

TEST_F(ProcessTreeTest, RefusesWhatItCannotContain) {
    auto out_of_range = ProcessTree::attach(std::int64_t{1} << 40);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(out_of_range.error().text(), "child process ID is out of range");

    process::Command command;
    command.program = "/bin/sleep";
    command.args = {"600"};
    auto in_our_group = process::spawn(std::move(command));
    ASSERT_TRUE(in_our_group);
    EXPECT_FALSE(ProcessTree::attach(*in_our_group));
}

TEST_F(ProcessTreeTest, TerminatingOneTreeLeavesAnotherRunning) {
    auto first = start_engine("sleep 600 & exec sleep 601");
    auto second = start_engine("sleep 600 & exec sleep 601");
    auto first_tree = ProcessTree::attach(first);
    auto second_tree = ProcessTree::attach(second);
    ASSERT_TRUE(first_tree && second_tree);
    ASSERT_TRUE(wait_for_members(first.pid(), 2) && wait_for_members(second.pid(), 2));
    ASSERT_EQ(running_members(first.pid()).size(), 2u);

    ASSERT_TRUE(first_tree->terminate());
    EXPECT_TRUE(group_gone(first.pid()));
    EXPECT_EQ(running_members(second.pid()).size(), 2u);
    ASSERT_TRUE(second_tree->terminate());
    EXPECT_TRUE(group_gone(second.pid()));
}

TEST_F(ProcessTreeTest, TerminateAfterTheEngineEndedSucceeds) {
    auto engine = start_engine("exit 0");
    auto tree = ProcessTree::attach(engine);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(engine.wait());
    EXPECT_TRUE(tree->terminate());
}

// Closing early lets the watchdog kill the group, but the engine may only be reaped once the kill
// was sent, or its group's number could go to another group first: terminate() must still wait.
TEST_F(ProcessTreeTest, TerminateAfterCloseNowStillWaitsForTheKill) {
    auto engine = start_engine("sleep 600 & exec sleep 601");
    auto tree = ProcessTree::attach(engine);
    ASSERT_TRUE(tree) << tree.error().text();
    ASSERT_TRUE(wait_for_members(engine.pid(), 2));
    ASSERT_EQ(running_members(engine.pid()).size(), 2u);
    const pid_t watchdog = tree->watchdog_id();

    tree->close_now();
    EXPECT_TRUE(tree->armed());
    ASSERT_TRUE(tree->terminate());
    EXPECT_EQ(process_state(watchdog), 0);  // the watchdog has ended and been reaped
    // The kill was sent before terminate returned: the group goes (and a regression fails here
    // rather than waiting on the engine's sleep).
    ASSERT_TRUE(group_gone(engine.pid()));
    auto status = engine.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, std::optional<int>(SIGKILL));
    EXPECT_FALSE(tree->armed());
}

TEST_F(ProcessTreeTest, AWatchdogKilledWhileArmedIsReplaced) {
    auto engine = start_engine("sleep 600 & exec sleep 601");
    auto tree = ProcessTree::attach(engine);
    ASSERT_TRUE(tree) << tree.error().text();
    ASSERT_TRUE(wait_for_members(engine.pid(), 2));
    const pid_t first = tree->watchdog_id();
    ASSERT_TRUE(tree->renew_if_lost());
    EXPECT_EQ(tree->watchdog_id(), first) << "a running watchdog stays";

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(stops_within(first));
    ASSERT_TRUE(tree->renew_if_lost());
    const pid_t second = tree->watchdog_id();
    EXPECT_NE(second, first);
    EXPECT_TRUE(running(second));
    EXPECT_EQ(running_members(engine.pid()).size(), 2u);
    ASSERT_TRUE(tree->terminate());
    EXPECT_TRUE(group_gone(engine.pid()));
}

// The engine waits before its first instruction until the containment has been attached; when the
// containment fails, or the program cannot run, nothing of it is left.
TEST_F(ProcessTreeTest, StartContainedRunsTheEngineOnlyOnceContained) {
    oskavel_tests::TempDir dir;
    const std::string mark = dir.file("ran");
    auto engine_command = [&](std::string program = "/bin/sh") {
        process::Command command;
        command.program = std::move(program);
        command.args = {"-c", "echo ran > '" + mark + "'; exec sleep 600"};
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        return command;
    };
    using Stage = oskavel_core::engines::process_tree::StartFailure::Stage;

    bool ran_before_containment = true;
    auto started = oskavel_core::engines::process_tree::start_contained(
        engine_command(), [&](const process::Child& engine) {
            std::this_thread::sleep_for(100ms);
            ran_before_containment = std::filesystem::exists(mark);
            return ProcessTree::attach(engine);
        });
    ASSERT_TRUE(started) << started.error().error.text();
    EXPECT_FALSE(ran_before_containment);
    EXPECT_EQ(::getpgid(started->engine.pid()), started->engine.pid());
    EXPECT_TRUE(oskavel_tests::eventually([&] { return std::filesystem::exists(mark); }, kProcessGuard));
    ASSERT_TRUE(started->tree.terminate());
    EXPECT_TRUE(group_gone(started->engine.pid()));
    std::filesystem::remove(mark);

    pid_t refused_engine = -1;
    auto refused = oskavel_core::engines::process_tree::start_contained(
        engine_command(), [&](const process::Child& engine) -> oskavel_core::base::errors::IoResult<ProcessTree> {
            refused_engine = engine.pid();
            return oskavel_core::base::errors::fail(
                oskavel_core::base::errors::make(IoErrorKind::Other, "no watchdog"));
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, Stage::Contain);
    EXPECT_EQ(refused.error().error.text(), "no watchdog");
    EXPECT_EQ(process_state(refused_engine), 0);  // killed and reaped
    EXPECT_FALSE(std::filesystem::exists(mark));

    pid_t watchdog = -1;
    auto missing = oskavel_core::engines::process_tree::start_contained(
        engine_command("/nonexistent/engine"), [&](const process::Child& engine) {
            auto tree = ProcessTree::attach(engine);
            if (tree) watchdog = tree->watchdog_id();
            return tree;
        });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, Stage::Launch);
    EXPECT_EQ(missing.error().error.kind, IoErrorKind::NotFound);
    EXPECT_EQ(process_state(watchdog), 0);
}

// An owner that dies between starting its engine and containing it leaves nothing running: the
// engine, still waiting for its watchdog, ends with it.
TEST_F(ProcessTreeTest, AnOwnerDyingBeforeContainmentTakesItsEngineAlong) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    if (owner == 0) {
        ::close(report[0]);
        process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", "exec sleep 600"};
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        (void)oskavel_core::engines::process_tree::start_contained(std::move(command), [&](const process::Child& engine)
                                                                  -> oskavel_core::base::errors::IoResult<ProcessTree> {
            const pid_t id = engine.pid();
            (void)!::write(report[1], &id, sizeof id);
            for (;;) ::pause();
        });
        ::_exit(1);
    }
    ::close(report[1]);
    pid_t engine = -1;
    ASSERT_EQ(::read(report[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
    ::close(report[0]);
    ASSERT_TRUE(running(engine));
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(stops_within(engine));
}

// An engine lives on when the thread that asked for it ends: the kernel's kill at a thread's end
// must come only with the process.
TEST_F(ProcessTreeTest, AnEngineOutlivesTheThreadThatStartedIt) {
    std::optional<oskavel_core::engines::process_tree::ContainedEngine> started;
    std::thread([&] {
        process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", "exec sleep 600"};
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        auto engine = oskavel_core::engines::process_tree::start_contained(
            std::move(command), oskavel_core::engines::process_tree::watchdog_containment());
        ASSERT_TRUE(engine) << engine.error().error.text();
        started.emplace(std::move(*engine));
    }).join();
    ASSERT_TRUE(started);
    EXPECT_FALSE(stops_within(started->engine.pid(), 500ms)) << "killed as the thread that started it ended";
    ASSERT_TRUE(started->tree.terminate());
    EXPECT_TRUE(group_gone(started->engine.pid()));
}

// A start whose child is stuck short of its program (its set-up blocked, as on a disk that stopped
// answering) holds up no other start, fails as timed out once its limit has passed, and leaves
// nothing running.
TEST_F(ProcessTreeTest, AStuckStartEndsAtItsLimitAndHoldsUpNoOther) {
    namespace tree = oskavel_core::engines::process_tree;
    auto command = [](std::string script) {
        process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", std::move(script)};
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        return command;
    };
    process::Command stuck = command("exit 0");
    stuck.child_setup = [] {
        for (;;) ::pause();
        return 0;
    };
    std::atomic<pid_t> stuck_engine{-1};
    std::optional<std::expected<tree::ContainedEngine, tree::StartFailure>> stuck_result;
    std::thread stuck_start([&] {
        stuck_result.emplace(tree::start_contained(std::move(stuck), [&](const process::Child& engine) {
            stuck_engine = engine.pid();
            return ProcessTree::attach(engine);
        }, 3000ms));
    });
    ASSERT_TRUE(oskavel_tests::eventually([&] { return stuck_engine > 0; }, kProcessGuard));

    auto other = tree::start_contained(command("exec sleep 600"), tree::watchdog_containment());
    ASSERT_TRUE(other) << other.error().error.text();
    EXPECT_FALSE(stuck_result.has_value()) << "the other start waited for the stuck one";
    ASSERT_TRUE(other->tree.terminate());

    stuck_start.join();
    ASSERT_TRUE(stuck_result && !*stuck_result);
    const tree::StartFailure& failure = stuck_result->error();
    EXPECT_EQ(failure.stage, tree::StartFailure::Stage::Launch);
    EXPECT_EQ(failure.error.kind, IoErrorKind::TimedOut);
    EXPECT_EQ(failure.error.text(),
              "it did not start within 3 s: a disk it needs may have stopped answering. Check that the source and "
              "the destination respond, then try again");
    EXPECT_EQ(process_state(stuck_engine), 0);  // killed and reaped
}

// A child that sets up a mount table of its own does so itself: the thread that starts engines keeps
// the process's working directory and file mode mask, which the next engine then starts with.
TEST_F(ProcessTreeTest, AStartInAPrivateViewLeavesTheStartingThreadAsTheProcessIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount table needs root";
    namespace tree = oskavel_core::engines::process_tree;
    oskavel_tests::TempDir dir;
    const std::string viewed = dir.mkdirs("viewed"), elsewhere = dir.mkdirs("elsewhere");
    auto run = [&](const std::string& script, const std::function<void(process::Command&)>& adjust) {
        process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", script};
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        adjust(command);
        auto started = tree::start_contained(std::move(command), tree::watchdog_containment());
        EXPECT_TRUE(started) << started.error().error.text();
        if (!started) return;
        auto ended = started->engine.wait();
        EXPECT_TRUE(ended && ended->success());
        (void)started->tree.terminate();
    };
    oskavel_core::base::files::UniqueFd held(::open(viewed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    run("pwd > where.txt", [&](process::Command& command) {
        ASSERT_TRUE(oskavel_core::engines::prepare_private_view(command, held.get()));
    });
    std::ifstream where(viewed + "/where.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(where), {}), "/tmp/oskavel-output\n");

    const std::string before = std::filesystem::current_path();
    const mode_t mask = ::umask(027);
    std::filesystem::current_path(elsewhere);
    run("{ umask; pwd; } > " + dir.file("seen.txt"), [](process::Command&) {});
    std::filesystem::current_path(before);
    ::umask(mask);
    std::ifstream seen(dir.file("seen.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}), "0027\n" + elsewhere + "\n");
}

// Other volumes, mounted when the engine starts and unmounted while it runs, are gone as they are
// everywhere: their disks can be held alone (as a run taking one offline holds it), while the
// volume the engine writes to stays in its view. So is one mounted after the engine's start was
// planned and before it began (another run giving its volume back meanwhile).
TEST_F(ProcessTreeTest, AVolumeUnmountedWhileAPrivateViewRunsLeavesItsDiskFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount table needs root";
    if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
    namespace loops = oskavel_tests::loop_devices;
    namespace tree = oskavel_core::engines::process_tree;
    oskavel_tests::TempDir dir;
    auto other = loops::ext4_disk(dir.file("other.img"), 16 << 20, "otherdisk");
    ASSERT_TRUE(other) << other.error();
    auto written = loops::ext4_disk(dir.file("written.img"), 16 << 20, "writtendisk");
    ASSERT_TRUE(written) << written.error();
    std::optional<loops::Mounted> other_mount(loops::Mounted::mount(other->node(), dir.mkdirs("other")).value());
    const loops::Mounted written_mount = loops::Mounted::mount(written->node(), dir.mkdirs("written")).value();
    oskavel_core::base::files::UniqueFd held(::open(written_mount.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    oskavel_core::base::files::UniqueFd gate_read(gate[0]), gate_write(gate[1]);

    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "echo up > up.txt; read line <&3; echo still > still.txt"};
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    command.pass_fds.push_back({gate_read.get(), 3});
    ASSERT_TRUE(oskavel_core::engines::prepare_private_view(command, held.get()));
    auto late = loops::ext4_disk(dir.file("late.img"), 16 << 20, "latedisk");
    ASSERT_TRUE(late) << late.error();
    std::optional<loops::Mounted> late_mount(loops::Mounted::mount(late->node(), dir.mkdirs("late")).value());
    auto started = tree::start_contained(std::move(command), tree::watchdog_containment());
    ASSERT_TRUE(started) << started.error().error.text();
    gate_read.reset();
    EXPECT_TRUE(oskavel_tests::eventually([&] { return std::filesystem::exists(written_mount.directory() + "/up.txt"); }));

    other_mount.reset();
    late_mount.reset();
    for (const auto* disk : {&*other, &*late}) {
        oskavel_core::base::files::UniqueFd alone(::open(disk->node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        EXPECT_TRUE(alone) << "the engine's view keeps the unmounted volume of " << disk->node() << ": "
                           << std::strerror(errno);
    }
    gate_write.reset();
    auto ended = started->engine.wait();
    EXPECT_TRUE(ended && ended->success());
    (void)started->tree.terminate();
    EXPECT_TRUE(std::filesystem::exists(written_mount.directory() + "/still.txt"));
}

// Whatever an engine is made to write, only its folder and its log change: each action runs in an
// engine confined to `inside` with its log at descriptor 3, as root, who may otherwise write anywhere.
TEST_F(ProcessTreeTest, AConfinedEngineChangesNothingButItsFolderAndItsLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root could write everywhere the actions aim";
    oskavel_tests::TempDir dir;
    const std::string inside = dir.mkdirs("inside"), outside = dir.mkdirs("outside");
    const std::string kept = dir.write("outside/kept", "kept"), log = dir.write("job.log", "");
    struct Case {
        std::string action;
        bool allowed;
    };
    const std::string out = outside;
    const std::vector<Case> cases = {
        {"echo made > new.txt && mkdir -p a/b && mv new.txt a/b/moved && ln -s moved a/b/link && rm -r a", true},
        {"echo logged > /dev/fd/3", true},
        {"echo x > " + out + "/new", false},
        {"echo x > ../outside/new", false},
        {": > " + kept, false},
        {"truncate -s 0 " + kept, false},
        {"echo x >> " + kept, false},
        {"mkdir " + out + "/d", false},
        {"ln -s x " + out + "/link", false},
        {"rm " + kept, false},
        {"echo x > m && mv m " + out + "/m", false},
        {"mv " + kept + " taken", false},
        {"ln " + kept + " hard && echo x > hard", false},
        {"ln -s " + kept + " soft && echo x > soft", false},
        {"mkfifo " + out + "/fifo", false},
        // A disk's node inside would lead writes to the disk.
        {"mknod disk b 7 0", false},
        {"mknod null c 1 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        oskavel_core::base::files::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(log_fd);
        process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", c.action};
        command.working_directory = inside;
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        command.pass_fds.push_back({log_fd.get(), 3});
        ASSERT_TRUE(oskavel_core::engines::confine_writes(command, {3}, true));
        auto ran = process::run(std::move(command));
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(ran->status.success(), c.allowed);
        EXPECT_EQ(oskavel_tests::names_in(outside), std::set<std::string>{"kept"});
        std::ifstream still(kept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), "kept");
    }
    std::ifstream logged(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(logged), {}), "logged\n");
}

// A helper process leading a group of its own owns one contained engine and reports the ids.
struct Helper {
    pid_t pid = -1;
    pid_t engine = -1;
    pid_t escaped = -1;  // the grandchild that left the engine's group
};

Helper start_helper(const std::string& escaped_pid_file) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::close(report[0]);
        process::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", "setsid sh -c 'echo $$ > " + escaped_pid_file +
                                  "; exec sleep 602' & sleep 600 & exec sleep 601"};
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        command.own_process_group = true;
        auto engine = process::spawn(std::move(command));
        if (!engine) ::_exit(1);
        auto tree = ProcessTree::attach(*engine);
        if (!tree) ::_exit(2);
        const pid_t id = engine->pid();
        (void)!::write(report[1], &id, sizeof id);
        for (;;) ::pause();
    }
    ::close(report[1]);
    Helper helper;
    helper.pid = pid;
    EXPECT_EQ(::read(report[0], &helper.engine, sizeof helper.engine), static_cast<ssize_t>(sizeof helper.engine));
    ::close(report[0]);
    (void)oskavel_tests::eventually(
        [&] {
            std::ifstream file(escaped_pid_file);
            file >> helper.escaped;
            return helper.escaped > 0;
        },
        kProcessGuard);
    return helper;
}

TEST_F(ProcessTreeTest, TheOwnersDeathKillsTheEngineGroupWhateverSignalItsGroupGets) {
    oskavel_tests::TempDir dir;
    for (int signal : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string escaped_file = dir.file("escaped-" + std::to_string(signal));
        Helper helper = start_helper(escaped_file);
        ASSERT_GT(helper.engine, 0);
        ASSERT_GT(helper.escaped, 0);
        ASSERT_TRUE(wait_for_members(helper.engine, 2));
        ASSERT_EQ(running_members(helper.engine).size(), 2u);

        // The whole group of the owner, as a terminal's Ctrl-C or a stopping session sends it.
        ASSERT_EQ(::kill(-helper.pid, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(helper.pid, &status, 0), helper.pid);
        EXPECT_TRUE(group_gone(helper.engine));
        // A process that made a session of its own is out of reach, as intended.
        EXPECT_TRUE(running(helper.escaped));
        ::kill(helper.escaped, SIGKILL);
    }
}

}  // namespace
