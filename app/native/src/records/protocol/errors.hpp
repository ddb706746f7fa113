// The one error type of the broker exchange's frames and checks, and the limits both sides apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace oskavel_desktop::protocol {

inline constexpr std::uint16_t BROKER_PROTOCOL_VERSION = 6;
inline constexpr std::size_t MAX_PROTOCOL_FRAME_BYTES = 1'048'576;  // a frame of exactly this size is accepted
inline constexpr std::uint64_t MAX_REQUEST_LIFETIME_MS = 1'800'000;

enum class ProtocolErrorKind : std::uint8_t {
    FrameTooLarge = 0,
    MalformedFrame = 1,
    UnsupportedVersion = 2,
    Expired = 3,
    ExpiryTooFar = 4,
    InvalidField = 5,
    TooManyItems = 6,
};

struct ProtocolError {
    std::string message;               // never repeats the path or the offending value
    std::optional<std::string> field;  // dotted path in the envelope's JSON form; absent for the frame as a whole
    ProtocolErrorKind kind = ProtocolErrorKind::InvalidField;

    // "{field}: {message}", or the message alone. The kind is not shown.
    std::string to_string() const;
    bool operator==(const ProtocolError&) const = default;
};

}  // namespace oskavel_desktop::protocol
