// Status frames through their decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol_frames.hpp"
#include "records/protocol/frames.hpp"

namespace protocol = oskavel_desktop::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The encoder runs only on an envelope the decoder accepted, and its frame is decoded again
    // and compared. Unlike the request decoder, this one is given no time.
    protocol_frames::check(
        data, size, [](std::string_view bytes) { return protocol::decode_event_frame(bytes); },
        [](const protocol::BrokerEventEnvelope& status) { return protocol::encode_json_frame(status); });
    return 0;
}
