#include "records/protocol/clock.hpp"

#include <cmath>

namespace oskavel_desktop::protocol {

std::expected<std::uint64_t, std::string> unix_time_millis_since_epoch(
    std::chrono::duration<long double, std::milli> since_epoch) {
    const long double millis = since_epoch.count();
    if (std::isnan(millis) || millis < 0) return std::unexpected(std::string("The system clock predates the Unix epoch"));
    if (millis >= 18446744073709551616.0L) return std::unexpected(std::string("The system clock is out of range"));
    return static_cast<std::uint64_t>(std::floor(millis));
}

std::expected<std::uint64_t, std::string> unix_time_millis() {
    // Read from the system clock itself, with the protocol's own texts for a reading out of range.
    return unix_time_millis_since_epoch(std::chrono::system_clock::now().time_since_epoch());
}

}  // namespace oskavel_desktop::protocol
