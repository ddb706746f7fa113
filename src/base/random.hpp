// The system random source behind one seam, so that tests can make it fail or repeat.
#pragma once

#include <cstdint>
#include <span>

#include "base/errors.hpp"

namespace oskavel_core::base::random {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual errors::IoResult<void> fill(std::span<std::uint8_t> out) = 0;
};

// Fills `out` from the system's cryptographic random source, looping on short and interrupted
// calls: getrandom(2) on Linux, getentropy(3) on macOS (at most 256 bytes a call there). Blocks
// only early after boot, until the system has gathered enough entropy; fails only when the
// system has no such source.
errors::IoResult<void> fill_from_system(std::span<std::uint8_t> out);

// As fill_from_system, but never waits: early after boot, before the system has gathered enough
// entropy, it fails (leaving `out` partly filled) where fill_from_system would block. For callers
// that only want values unlikely to repeat and have a fallback, never for secrets.
errors::IoResult<void> fill_if_ready(std::span<std::uint8_t> out);

// fill_from_system.
class SystemRandom final : public RandomSource {
public:
    errors::IoResult<void> fill(std::span<std::uint8_t> out) override;
};

}  // namespace oskavel_core::base::random
