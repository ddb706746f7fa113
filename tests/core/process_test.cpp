#include "base/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"

namespace {

namespace process = oskavel_core::base::process;
namespace files = oskavel_core::base::files;
using oskavel_core::base::errors::IoErrorKind;
using namespace std::chrono_literals;

process::Command shell(std::string script) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", std::move(script)};
    return command;
}

// True once `pid` has terminated: gone, or a zombie waiting for a parent that is not us.
bool terminated(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// `limit` is what a quiet machine needs; only a hang may pass the guard made of it.
bool terminates_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(limit);
    while (!terminated(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Opens `path` at exactly descriptor `number`, without close-on-exec; invalid when that number
// is already taken in this process.
files::UniqueFd open_at_number(const std::string& path, int number) {
    if (::fcntl(number, F_GETFD) != -1) return files::UniqueFd();
    files::UniqueFd opened(::open(path.c_str(), O_RDONLY));
    if (!opened) return files::UniqueFd();
    return files::UniqueFd(::dup2(opened.get(), number));
}

// How a child can be started: by posix_spawn, or by fork where it must be bound to its starter
// (a parent-death signal) or held until released. The forked ways must start the child exactly as
// posix_spawn does.
enum class Way { Spawned, DeathSignal, Held };

std::expected<process::Child, oskavel_core::base::errors::IoError> start(process::Command command, Way way) {
    if (way == Way::DeathSignal) command.parent_death_signal = SIGKILL;
    if (way == Way::Held) command.held = true;
    auto child = process::spawn(std::move(command));
    if (!child) return std::unexpected(child.error());
    if (auto ran = child->release_hold(); !ran) return std::unexpected(ran.error());
    return std::move(*child);
}

TEST(Process, ForkedChildrenStartAsSpawnedOnesDo) {
    auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
    files::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    const std::string token = dir + "/oskavel-token-" + std::to_string(::getpid());
    std::ofstream(token) << "token";
    // A stray descriptor without close-on-exec, a blocked signal and an ignored one: the child must
    // inherit none of them.
    files::UniqueFd stray = open_at_number("/dev/null", 40);
    sigset_t blocked, mask_before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);
    process::ignore_sigpipe();

    std::string spawned;  // what a child posix_spawn starts sees
    for (Way way : {Way::Spawned, Way::DeathSignal, Way::Held}) {
        SCOPED_TRACE(static_cast<int>(way));
        files::UniqueFd handed(::open(token.c_str(), O_RDONLY));  // no close-on-exec
        ASSERT_TRUE(handed);
        auto command = shell("cat <&7; echo; pwd; echo \"$OSKAVEL_A\"; i=3; while [ $i -lt 64 ]; do "
                             "[ -e /proc/self/fd/$i ] && echo fd$i; i=$((i+1)); done; "
                             "grep -E '^(SigBlk|SigIgn)' /proc/self/status");
        command.pass_fds = {{handed.get(), 7}};
        command.working_directory_fd = directory.get();
        command.environment = std::vector<std::string>{"OSKAVEL_A=one", "PATH=/usr/bin:/bin"};
        command.own_process_group = true;
        auto child = start(std::move(command), way);
        ASSERT_TRUE(child) << child.error().text();
        EXPECT_EQ(::getpgid(child->pid()), child->pid());
        auto result = child->communicate(std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_TRUE(result->status.success()) << result->stderr_bytes;
        // The C library's own two signals (32 and 33) aside, which posix_spawn leaves ignored and
        // exec sets back anyway.
        std::string seen = result->stdout_bytes;
        const auto ignored_at = seen.find("SigIgn:\t");
        ASSERT_NE(ignored_at, std::string::npos) << seen;
        const auto ignored = std::stoull(seen.substr(ignored_at + 8), nullptr, 16) & ~0x180000000ULL;
        seen = seen.substr(0, ignored_at) + "SigIgn: " + std::to_string(ignored);
        if (way == Way::Spawned) {
            spawned = seen;
            EXPECT_EQ(spawned, "token\n" + dir + "\none\nfd7\nSigBlk:\t0000000000000000\nSigIgn: 0");
        } else {
            EXPECT_EQ(seen, spawned);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    std::filesystem::remove(token);
}

// A held child runs nothing until it is released; let go of first, it ends without running. A
// program it cannot run is reported at the release.
TEST(Process, HeldChildRunsOnlyOnceReleased) {
    const std::string mark =
        (std::filesystem::temp_directory_path() / ("oskavel-held-" + std::to_string(::getpid()))).string();
    auto command = shell("echo ran > '" + mark + "'");
    command.held = true;
    pid_t dropped = -1;
    {
        auto child = process::spawn(command);
        ASSERT_TRUE(child) << child.error().text();
        dropped = child->pid();
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(std::filesystem::exists(mark)) << "ran before its release";
    }
    EXPECT_TRUE(terminated(dropped));
    EXPECT_FALSE(std::filesystem::exists(mark)) << "ran after it was let go of";

    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error().text();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(mark));
    ASSERT_TRUE(child->release_hold());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_TRUE(std::filesystem::exists(mark));
    std::filesystem::remove(mark);
    EXPECT_TRUE(child->release_hold()) << "a second release does nothing";

    struct Case {
        const char* label;
        std::function<void(process::Command&)> change;
        IoErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"missing program", [](auto& c) { c.program = "/nonexistent/tool"; }, IoErrorKind::NotFound},
        {"missing working directory", [](auto& c) { c.working_directory = "/nonexistent/dir"; }, IoErrorKind::NotFound},
        {"a directory", [](auto& c) { c.program = "/"; }, IoErrorKind::PermissionDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto failing = shell("true");
        failing.held = true;
        c.change(failing);
        auto held = process::spawn(std::move(failing));
        ASSERT_TRUE(held) << held.error().text();
        auto released = held->release_hold();
        ASSERT_FALSE(released);
        EXPECT_EQ(released.error().kind, c.kind) << released.error().text();
        auto status = held->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 127);
    }
}

// A held child whose set-up fails says why and ends without waiting for its release: a release
// that comes after it ended still reports that reason, not the closed hold.
TEST(Process, AReleaseAfterAFailedSetUpEndedTheChildReportsTheSetUpsError) {
    auto command = shell("true");
    command.held = true;
    command.working_directory = "/nonexistent/dir";
    auto held = process::spawn(std::move(command));
    ASSERT_TRUE(held) << held.error().text();
    std::optional<process::ExitStatus> ended;
    for (auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(10s);
         !ended && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
        auto seen = held->observe_exit();
        ASSERT_TRUE(seen) << seen.error().text();
        ended = *seen;
    }
    ASSERT_TRUE(ended) << "the set-up did not end the child";
    auto released = held->release_hold();
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().kind, IoErrorKind::NotFound) << released.error().text();
    EXPECT_EQ(ended->code, 127);
}

// A held child whose starter dies before letting it go ends without running, with no parent-death
// signal to end it: its hold comes to an end of file, so no copy of the hold's other end may stay
// open anywhere else (the held child's own included).
TEST(Process, AHeldChildWhoseStarterDiesNeverRuns) {
    const std::string mark =
        (std::filesystem::temp_directory_path() / ("oskavel-orphan-" + std::to_string(::getpid()))).string();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    if (owner == 0) {
        ::close(report[0]);
        auto command = shell("echo ran > '" + mark + "'");
        command.held = true;
        auto child = process::spawn(std::move(command));
        const pid_t id = child ? child->pid() : -1;
        (void)!::write(report[1], &id, sizeof id);
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t held = -1;
    ASSERT_EQ(::read(report[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
    ::close(report[0]);
    ASSERT_GT(held, 0);
    ASSERT_FALSE(terminated(held)) << "it waits for its release";
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    const bool ended = terminates_within(held, 5000ms);
    if (!ended) ::kill(held, SIGKILL);  // ours: started by the owner this test forked
    EXPECT_TRUE(ended) << "still waiting after its starter died";
    EXPECT_FALSE(std::filesystem::exists(mark)) << "ran after its starter died";
    std::filesystem::remove(mark);
}

// The kernel kills a child bound by a parent-death signal when the thread that started it ends,
// though the process goes on.
TEST(Process, DeathSignalFollowsTheStartingThread) {
    std::optional<process::Child> child;
    std::thread starter([&] {
        auto command = shell("exec sleep 600");
        command.parent_death_signal = SIGKILL;
        auto started = process::spawn(std::move(command));
        ASSERT_TRUE(started) << started.error().text();
        child.emplace(std::move(*started));
    });
    starter.join();
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Process, ReportsExitCodeOrSignal) {
    struct Case {
        const char* script;
        process::ExitStatus status;
    };
    const Case cases[] = {
        {"exit 0", {0, std::nullopt}},
        {"exit 7", {7, std::nullopt}},
        {"kill -TERM $$", {std::nullopt, SIGTERM}},
        {"kill -KILL $$", {std::nullopt, SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto result = process::run(shell(c.script));
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->status.success(), c.status.code == 0);
        EXPECT_FALSE(result->timed_out);
    }
}

TEST(Process, DrainsBothOutputsAtOnce) {
    // Each writer blocks once its pipe is full; reading one stream to the end before the
    // other would deadlock.
    auto result = process::run(shell("head -c 1048576 /dev/zero | tr '\\0' o & "
                                     "head -c 1048576 /dev/zero | tr '\\0' e >&2; wait"));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->status.success());
    EXPECT_TRUE(result->stdout_bytes == std::string(1 << 20, 'o')) << result->stdout_bytes.size();
    EXPECT_TRUE(result->stderr_bytes == std::string(1 << 20, 'e')) << result->stderr_bytes.size();
}

TEST(Process, FeedsInputWhileDrainingOutput) {
    std::string input(8 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 4096);
    auto command = shell("cat; echo done >&2");
    command.stdin_source = process::Bytes{input};
    auto result = process::run(std::move(command));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->status.success());
    EXPECT_TRUE(result->stdout_bytes == input) << result->stdout_bytes.size();
    EXPECT_EQ(result->stderr_bytes, "done\n");
}

TEST(Process, ChildLeavingBeforeItsInputIsWrittenIsNoError) {
    // Without SIGPIPE ignored the rest of the 8 MiB would kill this test program.
    for (const char* script : {"exit 3", "head -c 1000 >/dev/null; exit 3"}) {
        SCOPED_TRACE(script);
        auto command = shell(script);
        command.stdin_source = process::Bytes{std::string(8 << 20, 'x')};
        auto result = process::run(std::move(command), std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->status.code, 3);
        EXPECT_FALSE(result->timed_out);
    }
}

TEST(Process, ChildStartsWithSigpipeAtItsDefault) {
    // With SIGPIPE inherited as ignored, `yes` would complain about a broken pipe and go on.
    process::ignore_sigpipe();
    auto result = process::run(shell("yes | head -c 1 >/dev/null"));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stderr_bytes, "");
}

TEST(Process, DeadlineKillsTheChild) {
    struct Case {
        const char* label;
        const char* script;
        bool own_group;
    };
    const Case cases[] = {
        // The grandchild shares the child's group and must go with it.
        {"group with a grandchild", "sleep 1000 & echo $!; wait", true},
        // The streams close long before the child ends.
        {"silent child", "echo $$; exec >/dev/null 2>&1; exec sleep 1000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto command = shell(c.script);
        command.own_process_group = c.own_group;
        const auto start = std::chrono::steady_clock::now();
        auto result = process::run(std::move(command), start + 500ms);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_TRUE(result->timed_out);
        EXPECT_EQ(result->status.signal, SIGKILL);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        const pid_t reported = static_cast<pid_t>(std::atoi(result->stdout_bytes.c_str()));
        ASSERT_GT(reported, 0) << "output: " << result->stdout_bytes;
        EXPECT_TRUE(terminates_within(reported, 5s)) << "pid " << reported << " still runs";
    }
}

TEST(Process, OnlyHandedDescriptorsReachTheChild) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // no close-on-exec on either end
    files::UniqueFd read_end(ends[0]);
    files::UniqueFd write_end(ends[1]);
    ASSERT_TRUE(files::write_all(write_end.get(), std::string_view("token")));
    write_end.reset();
    // An ordinary descriptor left without close-on-exec, as third-party code might.
    files::UniqueFd stray = open_at_number("/dev/null", 40);
    if (!stray) GTEST_SKIP() << "descriptor 40 is already in use";

    auto command = shell("cat <&7; echo; i=3; while [ $i -lt 64 ]; do "
                         "[ -e /proc/self/fd/$i ] && echo fd$i; i=$((i+1)); done; true");
    command.pass_fds = {{read_end.get(), 7}};
    auto result = process::run(std::move(command));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->status.success()) << result->stderr_bytes;
    EXPECT_EQ(result->stdout_bytes, "token\nfd7\n");
}

TEST(Process, HandedDescriptorsMaySwapNumbers) {
    // Our descriptors 5 and 6 become the child's 6 and 5: a naive dup2 order would hand the
    // same file twice.
    auto temp = std::filesystem::temp_directory_path();
    std::string b_path = (temp / ("oskavel-swap-" + std::to_string(::getpid()))).string();
    std::ofstream(b_path) << "bee";
    files::UniqueFd a = open_at_number("/dev/null", 5);
    files::UniqueFd b = open_at_number(b_path, 6);
    if (!a || !b) {
        std::filesystem::remove(b_path);
        GTEST_SKIP() << "descriptor 5 or 6 is already in use";
    }

    auto command = shell("cat <&5; echo; cat <&6");
    command.pass_fds = {{5, 6}, {6, 5}};
    auto result = process::run(std::move(command));
    std::filesystem::remove(b_path);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->stdout_bytes, "bee\n");
}

TEST(Process, AppliesWorkingDirectoryAndEnvironment) {
    process::Command env;
    env.program = "/usr/bin/env";
    env.environment = std::vector<std::string>{"OSKAVEL_A=1", "OSKAVEL_B=two words"};
    auto listed = process::run(env);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->stdout_bytes, "OSKAVEL_A=1\nOSKAVEL_B=two words\n");

    auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
    process::Command pwd;
    pwd.program = "/bin/pwd";
    pwd.working_directory = dir;
    auto printed = process::run(pwd);
    ASSERT_TRUE(printed) << printed.error().text();
    EXPECT_EQ(printed->stdout_bytes, dir + "\n");
}

TEST(Process, RoutesStreamsToDescriptorsAndTheNullDevice) {
    std::string out_path =
        (std::filesystem::temp_directory_path() / ("oskavel-route-" + std::to_string(::getpid()))).string();
    files::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    auto command = shell("cat; echo err >&2");
    command.stdin_source = process::NullDevice{};
    command.stdout_target = process::UseFd{out.get()};
    command.stderr_target = process::NullDevice{};
    auto result = process::run(std::move(command));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->stdout_bytes, "");
    EXPECT_EQ(result->stderr_bytes, "");

    auto echo = shell("echo to-file");
    echo.stdout_target = process::UseFd{out.get()};
    ASSERT_TRUE(process::run(std::move(echo)));
    std::stringstream written;
    written << std::ifstream(out_path).rdbuf();
    std::filesystem::remove(out_path);
    EXPECT_EQ(written.str(), "to-file\n");
}

TEST(Process, RefusesBadCommands) {
    struct Case {
        const char* label;
        process::Command command;
        IoErrorKind kind;
    };
    auto with = [](auto change) {
        process::Command command = shell("true");
        change(command);
        return command;
    };
    const std::vector<Case> cases = {
        {"relative program", with([](auto& c) { c.program = "sh"; }), IoErrorKind::InvalidInput},
        {"missing program", with([](auto& c) { c.program = "/nonexistent/tool"; }), IoErrorKind::NotFound},
        {"NUL in an argument", with([](auto& c) { c.args.push_back(std::string("a\0b", 3)); }),
         IoErrorKind::InvalidInput},
        {"handed over a standard stream", with([](auto& c) { c.pass_fds = {{0, 1}}; }), IoErrorKind::InvalidInput},
        {"one child number twice", with([](auto& c) { c.pass_fds = {{0, 5}, {0, 5}}; }), IoErrorKind::InvalidInput},
        {"closed descriptor", with([](auto& c) { c.pass_fds = {{1000, 5}}; }), IoErrorKind::Other},
        {"missing working directory", with([](auto& c) { c.working_directory = "/nonexistent/dir"; }),
         IoErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto child = process::spawn(c.command);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().kind, c.kind) << child.error().text();
    }
}

TEST(Process, ChildHandleCanBePolledAndSignalled) {
    auto command = shell("sleep 1000");
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    command.own_process_group = true;
    auto child = process::spawn(std::move(command));
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(child->process_group(), child->pid());
    EXPECT_EQ(::getpgid(child->pid()), child->pid());

    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill_group(SIGTERM));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    auto again = child->try_wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, status.value());
    // Reaped: the ids may belong to others now, so signalling is a no-op.
    EXPECT_TRUE(child->kill(SIGKILL));
    EXPECT_TRUE(child->kill_group(SIGKILL));

    auto plain = process::spawn(shell("exit 0"));
    ASSERT_TRUE(plain);
    auto refused = plain->kill_group(SIGTERM);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
    EXPECT_TRUE(plain->wait());
}

// An observed exit leaves the child a zombie, so its group id cannot be reused until it is reaped.
TEST(Process, ObservingAnExitDoesNotReap) {
    auto command = shell("sleep 1000 & exit 3");
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    command.own_process_group = true;
    auto child = process::spawn(std::move(command));
    ASSERT_TRUE(child);
    auto seen = child->wait_observed();
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(seen->code, 3);
    auto polled = child->observe_exit();
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, *seen);
    EXPECT_TRUE(std::ifstream("/proc/" + std::to_string(child->pid()) + "/stat").good());  // a zombie, not gone
    EXPECT_TRUE(terminated(child->pid()));
    // Still ours: the group can be signalled, the left-behind sleep dies, and the reap gives the same status.
    ASSERT_TRUE(child->kill_group(SIGKILL));
    auto reaped = child->wait();
    ASSERT_TRUE(reaped);
    EXPECT_EQ(*reaped, *seen);

    auto running = process::spawn(shell("sleep 1000"));
    ASSERT_TRUE(running);
    auto nothing = running->observe_exit();
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
}

TEST(Process, DroppedHandleKillsAndReapsItsGroup) {
    auto command = shell("sleep 1000 & sleep 1000");
    command.own_process_group = true;
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    pid_t pid = -1;
    std::vector<pid_t> descendants;
    {
        auto child = process::spawn(std::move(command));
        ASSERT_TRUE(child) << child.error().text();
        pid = child->pid();
        const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        for (auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(10s);
             descendants.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
            std::ifstream list(children);
            for (pid_t found; list >> found;) descendants.push_back(found);
        }
        process::Child moved = std::move(*child);  // ownership moves with the handle
        EXPECT_EQ(moved.pid(), pid);
    }
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(terminated(pid));
    ASSERT_FALSE(descendants.empty());
    for (pid_t descendant : descendants) EXPECT_TRUE(terminates_within(descendant, 5s)) << descendant << " still runs";
}

}  // namespace
