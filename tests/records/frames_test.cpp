// Request and status files as frames: the size limit before any look at the content, reading
// faults reduced to where reading stopped, then the request or status checks.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/protocol/frames.hpp"
#include "records/valid_requests.hpp"

namespace {

namespace protocol = oskavel_desktop::protocol;
using namespace valid_requests;
using protocol::ProtocolError;
using protocol::ProtocolErrorKind;

// 1024 * 1024 bytes. The expected error messages below spell the same number out, so they change
// together with it.
constexpr std::size_t kLimit = 1'048'576;

// Several tests edit this text by searching for acquireImage, the request id request-1 and
// protocol version 6. If the first operation loses one of them, find gives npos and the replace
// throws std::out_of_range.
std::string valid_request_frame() { return protocol::to_json(every_operation()[0]); }

// Tells a fault met while reading from one found by the later checks: it names no field, and its
// whole message is the fixed sentence with a position. Lines count from 1, but a column may be 0.
bool is_positional(const ProtocolError& error) {
    static const std::regex text("the JSON protocol frame is invalid at line [1-9][0-9]*, column [0-9]+");
    return error.kind == ProtocolErrorKind::MalformedFrame && !error.field && std::regex_match(error.message, text);
}

TEST(ProtocolFrames, EnvelopesEncodeToTheirRecordBytesAndDecodeEqual) {
    for (const auto& r : every_operation()) {
        auto frame = protocol::encode_json_frame(r);
        ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
        EXPECT_EQ(*frame, protocol::to_json(r));
        EXPECT_FALSE(frame->ends_with('\n'));
        // Decoding a request takes the current time because its expiry is checked against it;
        // decoding an event takes none.
        auto decoded = protocol::decode_request_frame(*frame, kNow);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        EXPECT_EQ(*decoded, r);
    }
    for (const auto& s : every_event()) {
        auto frame = protocol::encode_json_frame(s);
        ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
        EXPECT_EQ(*frame, protocol::to_json(s));
        auto decoded = protocol::decode_event_frame(*frame);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        EXPECT_EQ(*decoded, s);
    }
}

TEST(ProtocolFrames, EncodingRefusesFramesOverTheLimitAndTextsThatAreNotUtf8) {
    // A status padded through its message to exactly the limit, then one byte more.
    auto padded = [](std::size_t size) {
        // The message starts as an empty string and not as an absent one, so that its two quotes
        // are already counted in base. An absent message is written as null, which is two bytes
        // longer, and the padding would then miss its size.
        auto s = status({protocol::BrokerEvent::Status{
            {"job-1", protocol::BrokerJobState::Running, protocol::BrokerJobPhase::Scanning, {0, {}, 0, {}, ""}, kNow}}});
        const std::size_t base = protocol::to_json(s).size();
        // The letter m needs no escaping, so each one adds exactly one byte to the frame. The size
        // asked for must not be below base, or the unsigned subtraction wraps round.
        std::get<protocol::BrokerEvent::Status>(s.event.value).status.progress.message = std::string(size - base, 'm');
        return s;
    };
    auto at_limit = protocol::encode_json_frame(padded(kLimit));
    ASSERT_TRUE(at_limit.has_value());
    // The limit is inclusive: a frame of 1048576 bytes is accepted and one of 1048577 is not.
    EXPECT_EQ(at_limit->size(), kLimit);
    auto over = protocol::encode_json_frame(padded(kLimit + 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), (ProtocolError{"protocol frames cannot exceed 1048576 bytes", std::nullopt,
                                           ProtocolErrorKind::FrameTooLarge}));

    // A path of bytes that are not UTF-8 would make a frame the broker refuses.
    auto request = every_operation()[0];
    std::get<protocol::BrokerOperation::AcquireImage>(request.operation.value).job.workspace_root = "/Volumes/\xff";
    auto refused = protocol::encode_json_frame(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (ProtocolError{"the protocol value could not be encoded as JSON", std::nullopt,
                                              ProtocolErrorKind::MalformedFrame}));
    auto event = every_event()[3];
    // A lead byte with nothing after it: a sequence cut short is refused just like the byte 0xFF
    // above, which UTF-8 never uses.
    std::get<protocol::BrokerEvent::Failed>(event.event.value).error.message = "caf\xc3";
    EXPECT_EQ(protocol::encode_json_frame(event).error().kind, ProtocolErrorKind::MalformedFrame);
}

TEST(ProtocolFrames, SizeIsTestedBeforeTheContent) {
    const ProtocolError too_large{"protocol frames cannot exceed 1048576 bytes", std::nullopt,
                                  ProtocolErrorKind::FrameTooLarge};
    // The text is both too long and not JSON, so the error shows which test comes first. Without
    // its first byte it is exactly at the limit, passes the size test and fails in reading
    // instead.
    const std::string garbage(kLimit + 1, 'x');
    EXPECT_EQ(protocol::decode_request_frame(garbage, kNow).error(), too_large);
    EXPECT_EQ(protocol::decode_event_frame(garbage).error(), too_large);
    EXPECT_TRUE(is_positional(protocol::decode_request_frame(garbage.substr(1), kNow).error()));

    // A valid frame with trailing whitespace up to the limit decodes; one byte more does not.
    std::string frame = valid_request_frame();
    frame.resize(kLimit, ' ');
    EXPECT_TRUE(protocol::decode_request_frame(frame, kNow).has_value());
    frame.push_back('\n');
    EXPECT_EQ(protocol::decode_request_frame(frame, kNow).error(), too_large);
}

TEST(ProtocolFrames, ReadingFaultsAreMalformedFramesPlacedWhereReadingStopped) {
    const std::string good = valid_request_frame();
    EXPECT_EQ(protocol::decode_request_frame("", kNow).error(),
              (ProtocolError{"the JSON protocol frame is empty", std::nullopt, ProtocolErrorKind::MalformedFrame}));
    EXPECT_EQ(protocol::decode_event_frame("").error().message, "the JSON protocol frame is empty");
    // Blank input is not the same as empty input: it is read to its end, two spaces past the line
    // feed, and the error carries that position.
    EXPECT_EQ(protocol::decode_request_frame("  \n  ", kNow).error().message,
              "the JSON protocol frame is invalid at line 2, column 2");
    EXPECT_TRUE(protocol::decode_request_frame(good + "\n", kNow).has_value());
    EXPECT_TRUE(protocol::decode_request_frame("\r\n\t " + good + " \r\n", kNow).has_value());

    std::string repeated_id = good;
    // Position 1 is just after the opening brace. The added key has the same value as the one
    // already there, so the repetition alone must be refused.
    repeated_id.insert(1, R"("requestId":"request-1",)");
    std::string extra_key = good;
    extra_key.insert(1, R"("note":"x",)");
    std::string unknown_kind = good;
    unknown_kind.replace(unknown_kind.find("acquireImage"), 12, "acquireDisk");
    std::string wrong_type = good;
    wrong_type.replace(wrong_type.find("\"protocolVersion\":6"), 19, "\"protocolVersion\":\"6\"");
    std::string too_deep = good;
    too_deep.pop_back();
    // The outer object is one level and the 127 arrays inside it bring the depth to 128. The
    // closing brace removed above is put back at the end, so the brackets still balance.
    too_deep += R"(,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    std::string missing_key = good;
    missing_key.replace(missing_key.find(R"("requestId":"request-1",)"), 24, "");
    // Apart from the empty array, each entry is the valid request with one change, so nothing else
    // in it can be blamed for the refusal. The first text only labels a failure; the message that
    // comes back gives a position and not the reason.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"second object", good + "{}"},
        {"comma after", good + ","},
        {"syntax", good.substr(0, good.size() - 1)},
        {"repeated requestId", repeated_id},
        {"key the record does not define", extra_key},
        {"unknown operation", unknown_kind},
        {"wrong type", wrong_type},
        {"missing key", missing_key},
        {"nested 128 deep", too_deep},
        {"not an object", "[]"},
        {"byte order mark", "\xef\xbb\xbf" + good},
    };
    for (const auto& [name, bytes] : faults) {
        auto decoded = protocol::decode_request_frame(bytes, kNow);
        ASSERT_FALSE(decoded.has_value()) << name;
        EXPECT_TRUE(is_positional(decoded.error())) << name << ": " << decoded.error().to_string();
    }
    auto status_fault = protocol::decode_event_frame(R"({"protocolVersion":6,"requestId":"r","event":{"kind":"x"}})");
    ASSERT_FALSE(status_fault.has_value());
    EXPECT_TRUE(is_positional(status_fault.error())) << status_fault.error().to_string();
}

TEST(ProtocolFrames, ChecksRunAfterReadingAndTheirErrorsPassUnchanged) {
    auto old = every_operation()[4];
    // The number 5 has the right type, so the frame is read in full and only the version check
    // refuses it. The quoted "6" in the test above already fails in reading, with a position in
    // place of a field name.
    old.protocol_version = 5;
    auto version = protocol::decode_request_frame(protocol::to_json(old), kNow);
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().to_string(),
              "protocolVersion: unsupported privileged-broker protocol version 5; expected 6");
    EXPECT_EQ(version.error().kind, ProtocolErrorKind::UnsupportedVersion);

    const std::string frame = valid_request_frame();
    const std::uint64_t expiry = every_operation()[0].expires_at_unix_ms;
    // A request is good only while the time is before its expiry: one millisecond earlier it
    // decodes, and at the very millisecond it has expired.
    EXPECT_TRUE(protocol::decode_request_frame(frame, expiry - 1).has_value());
    EXPECT_EQ(protocol::decode_request_frame(frame, expiry).error().kind, ProtocolErrorKind::Expired);
    // Here 1,800,001 ms are left, one more than thirty minutes, and the request is refused for
    // expiring too late. The expiry in the fixture must be larger than that number, or the
    // unsigned subtraction wraps round.
    EXPECT_EQ(protocol::decode_request_frame(frame, expiry - 1'800'001).error().kind, ProtocolErrorKind::ExpiryTooFar);

    // Two bytes processed out of a total of one: well formed as JSON, so it is the check after
    // reading that objects, and its error names the field by its full path.
    auto overrun = status({protocol::BrokerEvent::Status{
        {"job-1", protocol::BrokerJobState::Running, protocol::BrokerJobPhase::Scanning, {2, 1, 0, {}, {}}, kNow}}});
    auto decoded = protocol::decode_event_frame(protocol::to_json(overrun));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), "status.progress.processedBytes: processed bytes cannot exceed total bytes");
}

}  // namespace
