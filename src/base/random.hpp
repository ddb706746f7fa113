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

// getrandom(2), looping on short and interrupted calls.
class SystemRandom final : public RandomSource {
public:
    errors::IoResult<void> fill(std::span<std::uint8_t> out) override;
};

}  // namespace oskavel_core::base::random
