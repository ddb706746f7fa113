// The broker's frames are decoded across a privilege boundary: whatever bytes arrive, the decoder
// either refuses them (a malformed frame says only where reading stopped), or returns an envelope
// that encodes to a frame decoding as the same envelope.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_checks.hpp"
#include "records/protocol/errors.hpp"

namespace protocol_frames {

using fuzz_checks::require;

namespace protocol = oskavel_desktop::protocol;

// Digits up to `end` or the text's end, at least one; returns where they stop.
inline std::size_t digits(std::string_view text, std::size_t at) {
    const std::size_t start = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    require(at > start);
    return at;
}

inline void require_sound_refusal(const protocol::ProtocolError& error, std::size_t size) {
    require(!error.message.empty());
    if (error.kind == protocol::ProtocolErrorKind::FrameTooLarge) require(size > protocol::MAX_PROTOCOL_FRAME_BYTES);
    if (error.kind != protocol::ProtocolErrorKind::MalformedFrame) return;
    require(!error.field.has_value());
    if (size == 0) {
        require(error.message == "the JSON protocol frame is empty");
        return;
    }
    constexpr std::string_view kLine = "the JSON protocol frame is invalid at line ";
    constexpr std::string_view kColumn = ", column ";
    const std::string_view text = error.message;
    require(text.starts_with(kLine));
    const std::size_t line_end = digits(text, kLine.size());
    require(text.substr(line_end, kColumn.size()) == kColumn);
    require(digits(text, line_end + kColumn.size()) == text.size());
}

template <typename Decode, typename Encode>
void check(const std::uint8_t* data, std::size_t size, const Decode& decode, const Encode& encode) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = decode(bytes);
    if (!decoded) {
        require_sound_refusal(decoded.error(), size);
        return;
    }
    auto frame = encode(*decoded);
    require(frame.has_value());
    auto again = decode(*frame);
    require(again.has_value() && *again == *decoded);
}

}  // namespace protocol_frames
