// The one reading of the system clock that both sides of the broker exchange stamp and check
// records with: milliseconds since the Unix epoch, refused when the clock is out of the records'
// range.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace oskavel_desktop::protocol {

// Milliseconds since the Unix epoch, from the system clock itself.
std::expected<std::uint64_t, std::string> unix_time_millis();
// The same for a time given as its distance from the epoch, in any unit.
std::expected<std::uint64_t, std::string> unix_time_millis_since_epoch(
    std::chrono::duration<long double, std::milli> since_epoch);

}  // namespace oskavel_desktop::protocol
