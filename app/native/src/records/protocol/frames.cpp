#include "records/protocol/frames.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "records/protocol/validation.hpp"

namespace oskavel_desktop::protocol {

namespace {

namespace text = oskavel_core::base::text;

std::unexpected<ProtocolError> frame_error(std::string message, ProtocolErrorKind kind) {
    return std::unexpected(ProtocolError{std::move(message), std::nullopt, kind});
}

std::unexpected<ProtocolError> too_large() {
    return frame_error("protocol frames cannot exceed " + std::to_string(MAX_PROTOCOL_FRAME_BYTES) + " bytes",
                       ProtocolErrorKind::FrameTooLarge);
}

std::expected<std::string, ProtocolError> finish(std::string frame) {
    // The writer copies texts as they are; a record text that is not UTF-8 would make a frame the
    // other side refuses, so it is refused here, before the size.
    if (!text::is_valid_utf8(frame)) {
        return frame_error("the protocol value could not be encoded as JSON", ProtocolErrorKind::MalformedFrame);
    }
    if (frame.size() > MAX_PROTOCOL_FRAME_BYTES) return too_large();
    return frame;
}

// Steps common to both decoders: the size, the empty frame, then the reader. The reader's own
// description is not kept, only where it stopped.
template <typename Record, typename Read>
std::expected<Record, ProtocolError> read_frame(std::string_view bytes, const Read& read) {
    if (bytes.size() > MAX_PROTOCOL_FRAME_BYTES) return too_large();
    if (bytes.empty()) return frame_error("the JSON protocol frame is empty", ProtocolErrorKind::MalformedFrame);
    auto record = read(bytes);
    if (!record) {
        const auto& at = record.error().position;
        return frame_error("the JSON protocol frame is invalid at line " + std::to_string(at.line) + ", column " +
                               std::to_string(at.column),
                           ProtocolErrorKind::MalformedFrame);
    }
    return std::move(*record);
}

}  // namespace

std::expected<std::string, ProtocolError> encode_json_frame(const BrokerRequestEnvelope& request) {
    return finish(to_json(request));
}

std::expected<std::string, ProtocolError> encode_json_frame(const BrokerEventEnvelope& status) {
    return finish(to_json(status));
}

std::expected<BrokerRequestEnvelope, ProtocolError> decode_request_frame(std::string_view bytes,
                                                                         std::uint64_t now_unix_ms) {
    auto request = read_frame<BrokerRequestEnvelope>(bytes, [](std::string_view text) { return read_request(text); });
    if (!request) return request;
    if (auto checked = validate_at(*request, now_unix_ms); !checked) return std::unexpected(std::move(checked.error()));
    return request;
}

std::expected<BrokerEventEnvelope, ProtocolError> decode_event_frame(std::string_view bytes) {
    auto status = read_frame<BrokerEventEnvelope>(bytes, [](std::string_view text) { return read_status(text); });
    if (!status) return status;
    if (auto checked = validate_status(*status); !checked) return std::unexpected(std::move(checked.error()));
    return status;
}

}  // namespace oskavel_desktop::protocol
