// The pause between supervision rounds ends as soon as the engine has ended, and an engine that
// has ended stays unreaped for its owner to collect.
#include "domain/filesystem/engine_exit.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/process.hpp"

namespace {

namespace process = oskavel_core::base::process;
using oskavel_desktop::filesystem::EngineExitWatch;

TEST(EngineExitWatch, AnEndedEngineEndsThePauseAndIsLeftToItsOwner) {
    auto child = process::spawn(
        {.program = "/bin/true", .stdout_target = process::NullDevice{}, .stderr_target = process::NullDevice{}});
    ASSERT_TRUE(child) << child.error().message;
    EngineExitWatch watch(child->pid());
    // A broken watch would sleep out the hour and the test would time out.
    watch.wait(std::chrono::hours(1));
    auto observed = child->observe_exit();
    ASSERT_TRUE(observed);
    ASSERT_TRUE(observed->has_value()) << "ended by the time the pause did";
    watch.wait(std::chrono::hours(1));
    auto status = child->wait();
    ASSERT_TRUE(status) << "still there to be reaped";
    EXPECT_TRUE(status->success());
}

}  // namespace
