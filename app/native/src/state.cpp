/*
 * Computes the time 90 days before a given one, held at 0 so the unsigned subtraction cannot wrap.
 */
#include "state.hpp"

namespace oskavel_desktop::state {

namespace {
constexpr std::uint64_t kRetentionMs = 7'776'000ULL * 1000;  // 90 days
}

std::uint64_t retention_cutoff_ms(std::uint64_t now_unix_ms) {
    return now_unix_ms < kRetentionMs ? 0 : now_unix_ms - kRetentionMs;
}

}  // namespace oskavel_desktop::state
