// The request and status files as frames: each file's whole content is one compact JSON object.
// The codec does no input or output; the client and the broker hand it whole file contents. A
// frame is refused whole at the first failure, and nothing partly decoded is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "records/protocol/errors.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::protocol {

// The record's own compact bytes. Refused when a text in it is not UTF-8 (the other side could not
// read the frame) or when the frame would exceed MAX_PROTOCOL_FRAME_BYTES. Nothing else is checked.
std::expected<std::string, ProtocolError> encode_json_frame(const BrokerRequestEnvelope& request);
std::expected<std::string, ProtocolError> encode_json_frame(const BrokerEventEnvelope& status);

// The size is tested before any look at the content; then the JSON is read strictly (any reading
// fault is a MalformedFrame placed at the line and column where reading stopped); then the request
// checks at `now_unix_ms`, or the status checks.
std::expected<BrokerRequestEnvelope, ProtocolError> decode_request_frame(std::string_view bytes,
                                                                         std::uint64_t now_unix_ms);
std::expected<BrokerEventEnvelope, ProtocolError> decode_event_frame(std::string_view bytes);

}  // namespace oskavel_desktop::protocol
