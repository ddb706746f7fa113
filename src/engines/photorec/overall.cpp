#include "engines/photorec/overall.hpp"

#include <algorithm>
#include <cmath>

namespace oskavel_core::engines::photorec {

namespace {

constexpr double kSamplingShare = 10.0;  // pass 0
constexpr double kMainEnd = 90.0;        // pass 1 ends here

}  // namespace

double overall_percent(std::uint32_t pass, double percent) {
    const double within = std::clamp(std::isnan(percent) ? 0.0 : percent, 0.0, 100.0) / 100.0;
    if (pass == 0) return kSamplingShare * within;
    if (pass == 1) return kSamplingShare + (kMainEnd - kSamplingShare) * within;
    // Pass k (2 or more) runs from 100 - 10 / 2^(k-2) to 100 - 10 / 2^(k-1); passes past the 22nd
    // share the last step, which a double still tells apart from 100.
    const double left = (100.0 - kMainEnd) * std::ldexp(1.0, -static_cast<int>(std::min<std::uint32_t>(pass - 2, 20)));
    return 100.0 - left + left / 2.0 * within;
}

OverallProgress::Reading OverallProgress::update(const PhotoRecProgress& progress) {
    std::optional<double> now;
    if (progress.percent) now = overall_percent(progress.pass.value_or(1), static_cast<double>(*progress.percent));
    if (progress.phase == PhotoRecPhase::Succeeded) now = 100.0;
    if (now) highest_ = std::max(highest_.value_or(0.0), *now);
    Reading reading;
    reading.percent = highest_;
    // The estimate covers PhotoRec's current pass only; "nothing left" while it still works is
    // no estimate at all.
    if (progress.estimated_remaining_ms && *progress.estimated_remaining_ms > 0 &&
        progress.phase == PhotoRecPhase::Running) {
        reading.remaining_ms = progress.estimated_remaining_ms;
    }
    return reading;
}

}  // namespace oskavel_core::engines::photorec
