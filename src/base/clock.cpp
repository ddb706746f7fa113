/*
 * Reads wall time and steady time from the system, or from values set by hand under a mutex, so
 * several threads may share one manual clock.
 */
#include "base/clock.hpp"

namespace oskavel_core::base::clock {

std::optional<std::uint64_t> SystemClock::unix_ms() const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Compared before the cast, which rounds a reading just before the epoch up to 0.
    if (since_epoch < std::chrono::system_clock::duration::zero()) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

std::optional<std::uint64_t> ManualClock::unix_ms() const {
    std::lock_guard hold(mutex_);
    return unix_ms_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard hold(mutex_);
    // Starts at the time point's zero, so these readings compare only with each other, not with
    // the system's steady clock.
    return std::chrono::steady_clock::time_point{} + steady_offset_;
}

void ManualClock::set_unix_ms(std::uint64_t unix_ms) {
    std::lock_guard hold(mutex_);
    unix_ms_ = unix_ms;
}

void ManualClock::set_before_epoch() {
    std::lock_guard hold(mutex_);
    unix_ms_.reset();
}

void ManualClock::advance(std::chrono::milliseconds by) {
    std::lock_guard hold(mutex_);
    if (unix_ms_) *unix_ms_ += static_cast<std::uint64_t>(by.count());
    // Steady time moves even while wall time is unset, and setting the wall time leaves it alone,
    // so deadlines do not jump.
    steady_offset_ += by;
}

}  // namespace oskavel_core::base::clock
