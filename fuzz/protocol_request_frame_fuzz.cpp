// Request frames through their decoder at a fixed time inside the seeds' validity window.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol_frames.hpp"
#include "records/protocol/frames.hpp"

namespace protocol = oskavel_desktop::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kNow = 1765547000000;
    protocol_frames::check(
        data, size, [](std::string_view bytes) { return protocol::decode_request_frame(bytes, kNow); },
        [](const protocol::BrokerRequestEnvelope& request) { return protocol::encode_json_frame(request); });
    return 0;
}
