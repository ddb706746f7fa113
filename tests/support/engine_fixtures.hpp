// Helpers of the engine-driver tests: stand-in engines written as shell scripts, process checks
// that ignore zombies, and the check of status lines read from a real capture.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engines/launch.hpp"
#include "engines/process_tree.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace oskavel_tests::engine_fixtures {

// Writes an executable "#!/bin/sh" script with `body` at `path`; returns the path.
std::string write_script(const std::string& path, const std::string& body);

// The program at `path`, held open and started by its descriptor, as the application starts the
// engines it verified: reachable however the engine's view of the file system hides its path.
oskavel_core::engines::SealedImage sealed(const std::string& path);

// The account root's engine runs for a requester take: the tests' set-up makes it, as the
// application's does (scripts/engine-account). Why there is none, otherwise.
std::expected<oskavel_core::engines::EngineAccount, std::string> engine_account();

// `sidecar`, run as the engine account whenever root starts it for a requester, as the broker has it.
template <typename Sidecar>
Sidecar with_engine_account(Sidecar sidecar) {
    if (::geteuid() != 0) return sidecar;
    auto account = engine_account();
    EXPECT_TRUE(account) << account.error();
    if (account) sidecar.use_account(*account);
    return sidecar;
}

// What a driver test contains its engine with to watch it with strace: strace (`options`, writing
// `trace`) is attached to the engine while it waits, held, to run its program, and then the watchdog
// as ever. strace so follows the engine from its first instruction in whatever view it runs, with
// nothing of the test's to reach from there. `tracer` keeps strace, for the test to wait for once the
// engine has ended.
oskavel_core::engines::process_tree::Containment traced_containment(
    const std::string& options, const std::string& trace,
    std::shared_ptr<std::optional<oskavel_core::base::process::Child>> tracer);

// The lines of `env` output from a stand-in script, sorted, without the PWD the shell adds itself.
std::string without_shell_entries(const std::string& environment);

// realpath(3) of `path`, empty when it does not resolve.
std::string canonical(const std::string& path);

// How long a process may take to be seen started, stopped or gone: a killed process ends, and a
// shell starts its children, in the machine's own time, which under load is seconds. Only a hang
// reaches this, well short of the stand-ins' ten-minute sleeps.
inline constexpr std::chrono::seconds kProcessGuard{60};

// True while `pid` exists and is not a zombie.
bool running(pid_t pid);
// Waits up to `limit` for `pid` to stop running.
bool stops_within(pid_t pid, std::chrono::milliseconds limit = kProcessGuard);
// Process ids of the members of process group `group` that are still running.
std::vector<pid_t> running_members(pid_t group);
// Waits until at least `count` members of `group` run; whether they do.
bool wait_for_members(pid_t group, std::size_t count);
// Waits until no member of `group` runs; whether none does. A group sent its kill is gone only
// once each member has been scheduled to die.
bool group_gone(pid_t group);
// The single-letter state of `pid` from /proc, or 0 when it is gone.
char process_state(pid_t pid);

// The base of the tests that run a stand-in engine script from a scratch folder. The script runs
// in the job directory "job"; one that waits with kWaitForGo carries on once go() is called.
class StandInEngineTest : public ::testing::Test {
protected:
    static constexpr const char* kWaitForGo = "while [ ! -e go ]; do sleep 0.02; done";

    // Writes the script `name` with `body` in the scratch folder; its path.
    std::string script(const std::string& body, const std::string& name = "engine.sh") const {
        return write_script(dir.file(name), body);
    }
    std::string in_job(const std::string& relative) const { return base + "/job/" + relative; }
    void go() const { std::ofstream(in_job("go")).flush(); }

    // Runs `cancel` (a cancel of the run of `engine`, which waits with kWaitForGo) while the run's
    // `watchdog` is held stopped, and lets the engine end (go()) only once the cancel has looked
    // at it and waits for the watchdog: an engine that ends between a cancel's look and its kill.
    // The cancel's result.
    template <typename Cancel>
    auto cancel_as_the_engine_ends(pid_t engine, pid_t watchdog, Cancel cancel) const {
        EXPECT_EQ(::kill(watchdog, SIGSTOP), 0);
        struct Resume {
            pid_t watchdog;
            ~Resume() { ::kill(watchdog, SIGCONT); }
        } resume{watchdog};
        std::atomic<pid_t> canceller{0};
        auto cancelling = std::async(std::launch::async, [&] {
            canceller = ::gettid();
            return cancel();
        });
        EXPECT_TRUE(eventually([&] { return canceller != 0 && kernel_wait_of(canceller) == "do_wait"; }, kProcessGuard))
            << "the cancel never waited for the watchdog";
        go();
        EXPECT_TRUE(eventually([&] { return process_state(engine) == 'Z'; }, kProcessGuard)) << "the engine did not end";
        ::kill(watchdog, SIGCONT);
        return cancelling.get();
    }

    TempDir dir;
    std::string base = canonical(dir.path());  // the scratch folder, links resolved
    std::string image;                         // the source the subclass writes
};

// Polls `process` every 10 ms until `done` holds for its progress; that progress. A failed poll
// fails the test and ends the wait, as does a hang.
template <typename Process, typename Done>
auto poll_progress_until(Process& process, Done done) {
    using Progress = std::remove_cvref_t<decltype(*process.poll())>;
    for (const auto guard = std::chrono::steady_clock::now() + kProcessGuard; std::chrono::steady_clock::now() < guard;) {
        auto progress = process.poll();
        EXPECT_TRUE(progress) << progress.error().text();
        if (!progress || done(*progress)) return progress.value_or(Progress{});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the awaited progress never came";
    return Progress{};
}

// Launches, through `launch` given the script's body, an engine that leaves a child of its own
// running, lets go of the run without waiting, and checks that nothing of its process group is
// left running or unreaped.
template <typename Launch>
void expect_released_run_leaves_nothing(Launch launch) {
    pid_t engine = -1;
    {
        auto process = launch("sleep 600 & exec sleep 601");
        ASSERT_TRUE(process);
        engine = process->engine_id();
        ASSERT_TRUE(wait_for_members(engine, 2));
        ASSERT_EQ(running_members(engine).size(), 2u);
    }
    EXPECT_TRUE(group_gone(engine));
    EXPECT_EQ(process_state(engine), 0);
}

// Feeds `capture` to a terminal `poll_bytes` at a time and checks every status line read: well
// formed, its sector within the total and its pass never going back; at least `minimum_states`
// different lines.
void expect_only_drawn_states(const std::string& capture, std::size_t poll_bytes, std::size_t minimum_states);

}  // namespace oskavel_tests::engine_fixtures
