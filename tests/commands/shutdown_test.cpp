// The stop of running scans when the window closes: their flags are raised, recoveries are left
// alone, and the wait ends when the scans' threads have let go of their flags or the time is up.
#include "commands/shutdown.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "commands/jobs.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace jobs = oskavel_desktop::commands::jobs;
namespace shutdown = oskavel_desktop::commands::shutdown;
using namespace std::chrono_literals;

// A scan thread that stops a while after its flag is raised, and lets go of the flag last.
std::thread scan_thread(jobs::CancelRegistration registration, std::chrono::milliseconds wind_down) {
    return std::thread([registration = std::move(registration), wind_down]() mutable {
        while (!registration.cancelled()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(wind_down);
        registration.release();
    });
}

TEST(StopRunningScans, RaisesTheScansFlagsAndWaitsForTheirThreads) {
    const auto state = oskavel_tests::make_state_without_catalog();
    auto recovery = jobs::register_cancel_flag(state, jobs::recovery_cancel_key("scan-1")).value();
    std::thread imaging = scan_thread(jobs::register_cancel_flag(state, "scan-1").value(), 300ms);
    std::thread carving = scan_thread(jobs::register_cancel_flag(state, "scan-2").value(), 50ms);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(shutdown::stop_running_scans(state, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the slower scan was waited for";
    imaging.join();
    carving.join();
    EXPECT_FALSE(recovery.cancelled()) << "a recovery is not a scan";
    auto flags = state.cancel_flags->lock();
    EXPECT_EQ((*flags)->size(), 1u);
}

TEST(StopRunningScans, AScanThatDoesNotStopInTimeIsLeftToTheProcessEnd) {
    const auto state = oskavel_tests::make_state_without_catalog();
    auto stuck = jobs::register_cancel_flag(state, "scan-stuck").value();
    std::thread quick = scan_thread(jobs::register_cancel_flag(state, "scan-quick").value(), 0ms);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(shutdown::stop_running_scans(state, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(stuck.cancelled());
    quick.join();

    // A flag taken over by a later owner (a resume) counts as the stopped scan's flag gone.
    std::optional<jobs::CancelRegistration> replaced;
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        replaced = jobs::replace_cancel_flag(state, "scan-stuck").value();
    });
    EXPECT_TRUE(shutdown::stop_running_scans(state, 5s));
    later.join();
    EXPECT_FALSE(replaced->cancelled());
    replaced.reset();

    // Nothing running: nothing to wait for; a poisoned map stops nothing.
    stuck.release();
    EXPECT_TRUE(shutdown::stop_running_scans(state, 0ms));
    oskavel_tests::poison(*state.cancel_flags);
    EXPECT_FALSE(shutdown::stop_running_scans(state, 0ms));
}

}  // namespace
