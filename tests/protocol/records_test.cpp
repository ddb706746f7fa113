/*
 * Checks the JSON writers and readers of requests, statuses and results against fixtures that pair
 * a record with its exact bytes. Each pair goes full circle: record to bytes, bytes to record, and
 * that record to bytes again. Two further tests start from statuses with keys left out and from
 * message texts that are awkward to escape. They edit only copies of the fixture records.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/records_fixtures.hpp"

namespace {

using namespace protocol_fixtures;
namespace json = oskavel_core::base::json;

TEST(ProtocolGolden, RequestsWriteTheirBytesAndReadBack) {
    for (const auto& g : requests()) {
        EXPECT_EQ(protocol::to_json(g.record), g.bytes) << g.name;
        auto read = protocol::read_request(g.bytes);
        // An ASSERT leaves the whole test, so fixtures after the first unreadable one are not
        // tried. It has to come before read is dereferenced below.
        ASSERT_TRUE(read.has_value()) << g.name << ": " << read.error().to_string();
        EXPECT_EQ(*read, g.record) << g.name;
        // Writing the record just read would also show a difference that its equality operator
        // does not compare.
        EXPECT_EQ(protocol::to_json(*read), g.bytes) << g.name;
    }
}

TEST(ProtocolGolden, StatusesWriteTheirBytesAndReadBack) {
    for (const auto& g : statuses()) {
        EXPECT_EQ(protocol::to_json(g.record), g.bytes) << g.name;
        auto read = protocol::read_status(g.bytes);
        ASSERT_TRUE(read.has_value()) << g.name << ": " << read.error().to_string();
        EXPECT_EQ(*read, g.record) << g.name;
        EXPECT_EQ(protocol::to_json(*read), g.bytes) << g.name;
        EXPECT_EQ(protocol::to_json(g.record), protocol::to_json(g.record)) << "the same record, the same bytes";
    }
}

TEST(ProtocolGolden, ResultsWriteTheirBytesAndReadBack) {
    for (const auto& g : results()) {
        EXPECT_EQ(artifacts::to_json(g.record), g.bytes) << g.name;
        auto read = artifacts::read_result(g.bytes);
        ASSERT_TRUE(read.has_value()) << g.name << ": " << read.error().to_string();
        EXPECT_EQ(*read, g.record) << g.name;
        EXPECT_EQ(artifacts::to_json(*read), g.bytes) << g.name;
    }
}

// The client decides whether a status changed by its bytes: one read without its optional keys
// must write them back, as null, in their places.
TEST(ProtocolGolden, StatusReadWithoutOptionalKeysWritesThemAsNull) {
    // The keys are out of order as well, with status before kind and progress before jobId, so the
    // comparison below also proves that the writer uses its own fixed order and not that of the
    // input.
    const std::string sparse = kStatusHead +
                               R"({"status":{"progress":{"recoveredFiles":0,"processedBytes":5},"jobId":"j",)"
                               R"("updatedAtUnixMs":9,"phase":"scanning","state":"running"},"kind":"status"}})";
    auto read = protocol::read_status(sparse);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(protocol::to_json(*read),
              kStatusHead + R"({"kind":"status","status":{"jobId":"j","state":"running","phase":"scanning",)"
                            R"("progress":{"processedBytes":5,"totalBytes":null,"recoveredFiles":0,)"
                            R"("estimatedRemainingMs":null,"message":null},"updatedAtUnixMs":9}}})");
    const std::string no_field = kStatusHead + R"({"kind":"failed","jobId":"j","error":{"code":"io","message":"m",)"
                                               R"("retryable":true}}})";
    auto failed = protocol::read_status(no_field);
    ASSERT_TRUE(failed.has_value()) << failed.error().to_string();
    EXPECT_TRUE(protocol::to_json(*failed).ends_with(R"("retryable":true,"field":null}}})"));
}

// Every text the writers are given comes back unchanged: they never write what the reader refuses.
TEST(ProtocolGolden, TextsAreEscapedOnlyWhereJsonNeedsItAndReadBackUnchanged) {
    // Built character by character because it starts with a NUL, at which a string made from a
    // plain literal would end.
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
    const std::string texts[] = {every_ascii, "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\xb7 / \\ \"", ""};
    for (const std::string& text : texts) {
        // The fixture at index 3 must stay a Failed event: std::get throws on any other
        // alternative.
        auto record = statuses()[3].record;
        std::get<protocol::BrokerEvent::Failed>(record.event.value).error.message = text;
        const std::string written = protocol::to_json(record);
        auto read = protocol::read_status(written);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(*read, record);
    }
    auto record = statuses()[3].record;
    std::get<protocol::BrokerEvent::Failed>(record.event.value).error.message = "\b\t\n\f\r\x01\x1f\x7f/\"\\\xc3\xa9";
    EXPECT_NE(protocol::to_json(record).find(R"("message":"\b\t\n\f\r\u0001\u001f)"
                                             "\x7f"
                                             R"(/\"\\é")"),
              std::string::npos)
        << protocol::to_json(record);
}

}  // namespace
