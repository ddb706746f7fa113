// The time source behind one seam, so that pruning, identifiers and deadlines can be tested with a
// fixed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace oskavel_core::base::clock {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch (wall time, as stored in records); none while the clock
    // reads before the epoch, which no stored time may stand for.
    virtual std::optional<std::uint64_t> unix_ms() const = 0;
    // The same with a reading before the epoch taken as 0, for names and cutoffs that allow it.
    std::uint64_t now_unix_ms() const { return unix_ms().value_or(0); }
    // Monotonic time for deadlines and periodic checks.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::optional<std::uint64_t> unix_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t unix_ms) : unix_ms_(unix_ms) {}

    std::optional<std::uint64_t> unix_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void set_unix_ms(std::uint64_t unix_ms);
    // Wall time before the epoch, until the next set_unix_ms; advancing keeps it there.
    void set_before_epoch();
    void advance(std::chrono::milliseconds by);

private:
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> unix_ms_;
    std::chrono::steady_clock::duration steady_offset_{};
};

}  // namespace oskavel_core::base::clock
