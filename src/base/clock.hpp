// The time source behind one seam, so that pruning, identifiers and deadlines can be tested with a
// fixed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace oskavel_core::base::clock {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch (wall time, as stored in records).
    virtual std::uint64_t now_unix_ms() const = 0;
    // Monotonic time for deadlines and periodic checks.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t now_unix_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t unix_ms) : unix_ms_(unix_ms) {}

    std::uint64_t now_unix_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void set_unix_ms(std::uint64_t unix_ms);
    void advance(std::chrono::milliseconds by);

private:
    mutable std::mutex mutex_;
    std::uint64_t unix_ms_;
    std::chrono::steady_clock::duration steady_offset_{};
};

}  // namespace oskavel_core::base::clock
