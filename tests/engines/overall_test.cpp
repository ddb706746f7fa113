/*
 * Checks how the percent of each PhotoRec pass is folded into one overall percent that only rises,
 * and when a remaining time is passed on. Readings go through a single OverallProgress in order,
 * because it remembers the highest percent so far.
 */
#include "engines/photorec/overall.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace oskavel_core::engines::photorec;

PhotoRecProgress running(std::uint32_t pass, float percent, std::optional<std::uint64_t> remaining = std::nullopt) {
    PhotoRecProgress progress;
    progress.phase = PhotoRecPhase::Running;
    progress.pass = pass;
    progress.percent = percent;
    progress.estimated_remaining_ms = remaining;
    return progress;
}

TEST(OverallProgress, PassesShareOneBarThatNeverGoesBack) {
    struct Step {
        std::string name;
        PhotoRecProgress progress;
        double percent;
    };
    PhotoRecProgress done;
    done.phase = PhotoRecPhase::Succeeded;
    PhotoRecProgress between;  // the screen between passes shows no percent
    between.phase = PhotoRecPhase::Running;
    // Pass 0 fills 0 to 10 and pass 1 fills 10 to 90; each later pass takes half of what remains.
    // Pass 2 at 4 percent gives 90 + 0.04 * 5 = 90.2.
    const std::vector<Step> steps = {
        {"the sampling pass is the first tenth", running(0, 50.0f), 5.0},
        {"the main pass starts where it ended", running(1, 0.0f), 10.0},
        {"and runs to nine tenths", running(1, 50.0f), 50.0},
        {"no percent keeps the last", between, 50.0},
        {"a later pass restarting its percent does not pull the bar back", running(2, 4.0f), 90.2},
        {"pass 2 has half of what is left", running(2, 96.0f), 94.8},
        {"pass 3 half of the rest", running(3, 100.0f), 97.5},
        {"a smaller share read late is ignored", running(1, 99.0f), 97.5},
        {"finished is whole", done, 100.0},
    };
    OverallProgress overall;
    for (const Step& step : steps) {
        const auto reading = overall.update(step.progress);
        ASSERT_TRUE(reading.percent) << step.name;
        EXPECT_NEAR(*reading.percent, step.percent, 1e-9) << step.name;
    }
    // Halving alone would round to exactly 100 by pass 60, so the result must be held below it.
    EXPECT_LT(overall_percent(60, 100.0), 100.0) << "no pass fills the bar before PhotoRec is done";
    // A negative percent counts as zero, the start of pass 1.
    EXPECT_EQ(overall_percent(1, -5.0), 10.0);
    EXPECT_FALSE(OverallProgress().update(between).percent) << "nothing shown before PhotoRec shows a percent";
}

TEST(OverallProgress, AnEstimateOfNothingLeftIsNoEstimate) {
    OverallProgress overall;
    EXPECT_EQ(overall.update(running(1, 40.0f, 90'000)).remaining_ms, 90'000u);
    EXPECT_FALSE(overall.update(running(2, 96.0f, 0)).remaining_ms);
    // The earlier 90 seconds are not carried over either.
    EXPECT_FALSE(overall.update(running(2, 96.0f)).remaining_ms);
}

}  // namespace
