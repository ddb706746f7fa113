/*
 * Checks a mutex that owns its value and hands it out through a guard. An exception that leaves
 * while the guard is held poisons the mutex, and later locks come back empty, on whichever thread
 * they are tried.
 */
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace bsync = oskavel_core::base::sync;

namespace {

TEST(PoisoningMutex, NormalUseDoesNotPoison) {
    bsync::Mutex<std::vector<int>> values;
    for (int i = 0; i < 3; ++i) {
        auto guard = values.lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->push_back(i);
    }
    EXPECT_EQ((*values.lock())->size(), 3u);
    EXPECT_FALSE(values.is_poisoned());
}

TEST(PoisoningMutex, ExceptionThroughHeldGuardPoisonsForGood) {
    bsync::Mutex<int> value(1);
    EXPECT_THROW(
        {
            auto guard = value.lock();
            **guard = 2;
            throw std::runtime_error("worker died half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(value.is_poisoned());
    EXPECT_FALSE(value.lock().has_value());
    EXPECT_FALSE(value.lock().has_value());  // the failed lock released the mutex again
}

TEST(PoisoningMutex, GuardTakenDuringUnwindingOfAnOuterExceptionStaysClean) {
    // A destructor that locks while another exception is already in flight must not poison.
    bsync::Mutex<int> value(0);
    // The guard is taken and released inside the destructor, both while "outer" is in flight. A
    // guard that merely asked whether an exception is active would poison the mutex here.
    struct Cleanup {
        bsync::Mutex<int>& m;
        ~Cleanup() {
            if (auto g = m.lock()) **g = 7;
        }
    };
    try {
        Cleanup cleanup{value};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(**value.lock(), 7);
}

TEST(PoisoningMutex, PoisonFromAnotherThreadIsSeen) {
    bsync::Mutex<int> value(0);
    std::thread([&] {
        // The exception must be caught inside the thread, since one that escapes a thread function
        // ends the whole program.
        try {
            auto guard = value.lock();
            throw 1;
        } catch (int) {
        }
    }).join();
    EXPECT_FALSE(value.lock().has_value());
}

}  // namespace
