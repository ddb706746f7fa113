// The stop of running scans when the window closes: no new scan registers, the flags of the running
// scans and filesystem undeletes are raised, copy-out recoveries are left alone, and the wait ends
// when their threads have let go of their flags, however long that takes, or when one is taken to be
// stuck.
#include "page/commands/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domain/jobs.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"

namespace {

namespace jobs = oskavel_desktop::jobs;
namespace shutdown = oskavel_desktop::commands::shutdown;
namespace state = oskavel_desktop::state;
using namespace std::chrono_literals;

// A scan thread that stops a while after its flag is raised, and lets go of the flag last.
std::thread scan_thread(jobs::CancelRegistration registration, std::chrono::milliseconds wind_down) {
    return std::thread([registration = std::move(registration), wind_down]() mutable {
        while (!registration.cancelled()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(wind_down);
        registration.release();
    });
}

// An undelete of a live disk holds its volumes offline as an imaging scan does: it too is stopped
// and waited for.
TEST(StopRunningScans, RaisesTheScansFlagsAndWaitsForTheirThreads) {
    const auto state = oskavel_tests::make_state_without_catalog();
    auto recovery = jobs::register_cancel_flag(state, jobs::recovery_cancel_key("scan-1")).value();
    std::thread imaging = scan_thread(jobs::register_cancel_flag(state, "scan-1").value(), 300ms);
    std::thread carving = scan_thread(jobs::register_cancel_flag(state, "scan-2").value(), 50ms);
    auto undeleting = jobs::register_cancel_flag(state, jobs::filesystem_recovery_cancel_key("filesystem-recovery-3"));
    const state::CancelFlag undelete_flag = undeleting->flag();
    std::thread undelete = scan_thread(std::move(*undeleting), 500ms);
    std::vector<std::string> notices;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(shutdown::stop_running_scans(
        state, 10s, [&](const std::string& line) { notices.push_back(line); }, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms) << "the undelete was waited for";
    EXPECT_TRUE(undelete_flag->load()) << "the undelete was told to stop";
    undelete_flag->store(true);  // lets its thread end, whatever the wait did
    imaging.join();
    carving.join();
    undelete.join();
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices.front().find("filesystem-recovery-3"), std::string::npos) << notices.front();
    EXPECT_FALSE(recovery.cancelled()) << "a recovery is not a scan";
    auto flags = state.cancel_flags->lock();
    EXPECT_EQ((*flags)->size(), 1u);
}

// A stop slower than the old fixed wait of 10 s, as a busy machine makes it, is waited for to its
// end: a source put back after the process ended would stay unmounted. The log hears meanwhile
// what the end waits for.
TEST(StopRunningScans, AStopSlowerThanTenSecondsIsWaitedFor) {
    const auto state = oskavel_tests::make_state_without_catalog();
    std::thread imaging = scan_thread(jobs::register_cancel_flag(state, "scan-slow").value(), 11s);
    std::vector<std::string> notices;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(shutdown::stop_running_scans(state, shutdown::kStuckScanWait,
                                             [&](const std::string& line) { notices.push_back(line); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 11s);
    imaging.join();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(),
              "Oskavel is waiting for these jobs to stop and put their sources back: scan-slow.");
}

TEST(StopRunningScans, AScanThatDoesNotStopInTimeIsLeftToTheProcessEnd) {
    const auto state = oskavel_tests::make_state_without_catalog();
    auto stuck = jobs::register_cancel_flag(state, "scan-stuck").value();
    auto quick = jobs::register_cancel_flag(state, "scan-quick").value();
    std::vector<std::string> notices;

    // The quick scan lets go at the first notice, well inside the limit, whatever the machine's load.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(shutdown::stop_running_scans(
        state, 1s,
        [&](const std::string& line) {
            notices.push_back(line);
            if (quick.cancelled()) quick.release();
        },
        50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the limit was not kept";
    EXPECT_TRUE(stuck.cancelled());
    // The log names the scan given up on, and what is left to do.
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back(),
              "Oskavel stopped waiting for these jobs, which did not stop: scan-stuck. A source they took offline "
              "may still be offline: connect the disk again to mount its volumes.");

    // Once closed, no scan starts, not even as a resume taking over the stuck scan's key.
    EXPECT_EQ(jobs::replace_cancel_flag(state, "scan-stuck").error().kind, jobs::RegisterRefusal::Kind::Closing);

    // Nothing running: nothing to wait for; a poisoned map stops nothing.
    stuck.release();
    EXPECT_TRUE(shutdown::stop_running_scans(state, 0ms));
    oskavel_tests::poison(*state.cancel_flags);
    EXPECT_FALSE(shutdown::stop_running_scans(state, 0ms));
}

// A scan or resume whose setup still runs when the window closes must not start imaging while the
// process ends: its registration is refused with the closing text, whether it comes during the
// wait or after it, and a flag that reached the map anyway is raised and waited for too.
TEST(StopRunningScans, NoScanStartsOnceTheWindowHasClosed) {
    const auto state = oskavel_tests::make_state_without_catalog();
    auto running_registration = jobs::register_cancel_flag(state, "scan-running").value();
    const state::CancelFlag running_flag = running_registration.flag();
    std::atomic<bool> set_up{false};
    // The running scan holds its flag until the late setup is through, so that all of the setup
    // comes while the shutdown waits.
    std::thread running([&, registration = std::move(running_registration)]() mutable {
        EXPECT_TRUE(oskavel_tests::eventually([&] { return registration.cancelled(); }, 60s));
        EXPECT_TRUE(oskavel_tests::eventually([&] { return set_up.load(); }, 60s));
        registration.release();
    });
    std::optional<jobs::RegisterRefusal::Kind> fresh, resumed;
    std::optional<jobs::CancelRegistration> recovery;
    state::CancelFlag sneaked = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> sneaked_let_go{false};
    // The setup comes once the shutdown has closed the state and raised the running scan.
    std::thread setup([&] {
        EXPECT_TRUE(oskavel_tests::eventually([&] { return running_flag->load(); }, 60s))
            << "the running scan was not told to stop";
        auto started = jobs::register_cancel_flag(state, "scan-late");
        if (!started) fresh = started.error().kind;
        auto taken = jobs::replace_cancel_flag(state, "scan-running");
        if (!taken) resumed = taken.error().kind;
        recovery = jobs::register_cancel_flag(state, jobs::recovery_cancel_key("scan-older")).value();
        {
            auto flags = state.cancel_flags->lock();
            (*flags)->emplace("scan-sneaked", sneaked);
        }
        set_up = true;
    });
    std::thread sneaked_owner([&] {
        EXPECT_TRUE(oskavel_tests::eventually([&] { return sneaked->load(); }, 60s))
            << "the flag that reached the map was not raised";
        std::this_thread::sleep_for(600ms);
        sneaked_let_go = true;
        auto flags = state.cancel_flags->lock();
        (*flags)->erase("scan-sneaked");
    });

    EXPECT_TRUE(shutdown::stop_running_scans(state, 60s));
    EXPECT_TRUE(sneaked_let_go) << "the flag that reached the map was waited for";
    setup.join();
    running.join();
    sneaked_owner.join();
    EXPECT_EQ(fresh, jobs::RegisterRefusal::Kind::Closing);
    EXPECT_EQ(resumed, jobs::RegisterRefusal::Kind::Closing);
    EXPECT_EQ(jobs::refusal_text({jobs::RegisterRefusal::Kind::Closing}, "other"), "The application is closing");
    ASSERT_TRUE(recovery) << "recoveries still register";
    EXPECT_FALSE(recovery->cancelled());
    auto flags = state.cancel_flags->lock();
    EXPECT_EQ((*flags)->size(), 1u);
}

}  // namespace
