/*
 * Exercises a runtime that runs blocking work on its own threads and hands the outcome to a
 * continuation on a task thread. A value, a thrown exception and a cancellation all reach the
 * continuation as a WorkResult. The lambdas capture the tests' locals by reference, so a test
 * waits for its continuations through a future, wait_idle or the runtime's destructor before it
 * checks what they left.
 */
#include "page/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using oskavel_desktop::runtime::Runtime;
using oskavel_desktop::runtime::WorkResult;

TEST(Runtime, ContinuationReceivesTheWorksValueOnATaskThread) {
    Runtime runtime;
    std::promise<std::pair<int, bool>> done;
    const auto caller = std::this_thread::get_id();
    // Written by the work and read by the continuation without a lock, which relies on the work
    // ending before its continuation starts.
    std::thread::id worker;
    runtime.spawn_blocking<int>(
        [&] {
            worker = std::this_thread::get_id();
            return 42;
        },
        [&](WorkResult<int> result) {
            // Evaluated inside the continuation, because only there does get_id name the thread
            // that runs it. It must differ from both the test's thread and the worker's.
            const bool other_thread = std::this_thread::get_id() != caller && std::this_thread::get_id() != worker;
            done.set_value({result.value_or(-1), other_thread});
        });
    const auto [value, other_thread] = done.get_future().get();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(other_thread);
}

// The page is told "io": the exception's words (here the name of a volume) do not pick the code.
TEST(Runtime, AThrowingWorkIsReportedWithItsText) {
    Runtime runtime;
    std::promise<WorkResult<void>> done;
    runtime.spawn_blocking<void>([] { throw std::runtime_error("/Volumes/Locked Busy vanished"); },
                                 [&](WorkResult<void> result) { done.set_value(std::move(result)); });
    const auto result = done.get_future().get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description, "the work ended by a fatal error: /Volumes/Locked Busy vanished");
    // failure() puts its argument in front of the description, and record() gives the code and the
    // joined message.
    EXPECT_EQ(result.error().failure("The preview worker stopped: ").record(),
              oskavel_desktop::errors::FrontendError(
                  "io", "The preview worker stopped: the work ended by a fatal error: /Volumes/Locked Busy vanished", true));
}

TEST(Runtime, BlockingWorkDoesNotHoldUpTasksOrOtherBlockingWork) {
    // Two task threads, and more long-running blocking jobs than that: every job must be running
    // at once, and a plain task must still run meanwhile.
    Runtime runtime(Runtime::Options{.task_threads = 2});
    // Six jobs against two task threads: if the jobs took the task threads, two would start and
    // the latch would stay at four.
    constexpr int kJobs = 6;
    std::latch all_running(kJobs);
    std::promise<void> release;
    // Each job holds its own copy of the shared future, so a single set_value lets all six go.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i) {
        runtime.spawn_blocking<int>(
            [&, released] {
                all_running.count_down();
                released.wait();
                return 1;
            },
            [&](WorkResult<int> result) { finished += result.value_or(0); });
    }
    all_running.wait();  // would hang if a job waited for another to end
    std::promise<void> task_ran;
    // The six jobs are still blocked at this point, so the task can only finish on a thread that
    // none of them holds.
    runtime.spawn([&] { task_ran.set_value(); });
    task_ran.get_future().get();
    release.set_value();
    // The counter is raised in the continuations, so the jobs' own end is not enough to wait for.
    // A failed job adds 0 and would leave the sum below six.
    runtime.wait_idle();
    EXPECT_EQ(finished.load(), kJobs);
}

TEST(Runtime, ShutdownReportsUnstartedWorkAsCancelledAndRunsItsContinuation) {
    std::vector<std::string> outcomes;
    std::mutex outcomes_mutex;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch first_running(1);
    {
        // Declared in an inner scope so that its destructor does the shutdown while the outcomes,
        // the mutex and the promise still exist.
        Runtime runtime(Runtime::Options{.task_threads = 1, .max_blocking_threads = 1});
        auto record = [&](WorkResult<int> result) {
            std::lock_guard hold(outcomes_mutex);
            outcomes.push_back(result ? std::to_string(*result)
                                      : result.error().description + " (" +
                                            result.error().failure("").record().code + ")");
            // The cancelled job's report comes while shutdown waits for the running one.
            if (!result) release.set_value();
        };
        runtime.spawn_blocking<int>(
            [&, released] {
                first_running.count_down();
                released.wait();
                return 1;
            },
            record);
        // Without this wait, shutdown could begin before the first job has started and cancel that
        // one too.
        first_running.wait();
        runtime.spawn_blocking<int>([] { return 2; }, record);  // queued behind the only worker
    }
    // The cancelled job reports first, since its report releases the running one; sorting puts "1"
    // ahead of "the work...", so the check does not depend on arrival order.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"1", "the work was cancelled before it ran (cancelled)"}));
}

TEST(Runtime, IdleWorkersEndAndTheNextWorkStartsANewOne) {
    // A worker may idle for 1 ms and each round then sleeps 5 ms, so the next round's work
    // normally finds no worker left.
    Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_keep_alive = std::chrono::milliseconds(1)});
    for (int round = 0; round < 3; ++round) {
        std::promise<int> done;
        runtime.spawn_blocking<int>([round] { return round; },
                                    [&](WorkResult<int> result) { done.set_value(result.value_or(-1)); });
        EXPECT_EQ(done.get_future().get(), round);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace
