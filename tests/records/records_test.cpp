/*
 * Holds the broker's wire records to fixed bytes. Each fixture row is written and compared with
 * its expected text, then that text is read back, compared with the record and written once more,
 * so writer and reader are checked against the fixture and against each other. The later tests
 * feed in sparse JSON or change one text in a fixture entry picked by its position, to cover
 * absent keys, escaping and ill-formed UTF-8. The tests share no changed state, since the fixture
 * functions build new rows on each call.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/records_fixtures.hpp"

namespace {

using namespace protocol_fixtures;
namespace json = oskavel_core::base::json;

TEST(ProtocolGolden, RequestsWriteTheirBytesAndReadBack) {
    for (const auto& g : requests()) {
        EXPECT_EQ(protocol::to_json(g.record), g.bytes) << g.name;
        auto read = protocol::read_request(g.bytes);
        // Stops on a failed read, since *read below needs a value.
        ASSERT_TRUE(read.has_value()) << g.name << ": " << read.error().to_string();
        EXPECT_EQ(*read, g.record) << g.name;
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
    // Besides leaving out totalBytes, estimatedRemainingMs and message, this puts the keys out of
    // order, with kind last, so the reader cannot rely on position.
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
    // An absent field must come back as the last key of the error, ahead of the three closing
    // braces.
    EXPECT_TRUE(protocol::to_json(*failed).ends_with(R"("retryable":true,"field":null}}})"));
}

// Every text the writers are given comes back unchanged: they never write what the reader refuses.
TEST(ProtocolGolden, TextsAreEscapedOnlyWhereJsonNeedsItAndReadBackUnchanged) {
    // Built one character at a time because it starts with NUL, which would end a plain literal.
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
    // The second text has two-, three- and four-byte UTF-8, including the line separator U+2028,
    // beside a slash, a backslash and a quote.
    const std::string texts[] = {every_ascii, "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\xb7 / \\ \"", ""};
    for (const std::string& text : texts) {
        // Entry 3 is the failed event, whose message is free text.
        auto record = statuses()[3].record;
        std::get<protocol::BrokerEvent::Failed>(record.event.value).error.message = text;
        const std::string written = protocol::to_json(record);
        auto read = protocol::read_status(written);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(*read, record);
    }
    auto record = statuses()[3].record;
    std::get<protocol::BrokerEvent::Failed>(record.event.value).error.message = "\b\t\n\f\r\x01\x1f\x7f/\"\\\xc3\xa9";
    // Control characters take the short escape where JSON has one and the four-digit form
    // otherwise; DEL, the slash and é pass through as they are. DEL sits in an ordinary literal
    // because a raw one would not turn the hex escape into a byte.
    EXPECT_NE(protocol::to_json(record).find(R"("message":"\b\t\n\f\r\u0001\u001f)"
                                             "\x7f"
                                             R"(/\"\\é")"),
              std::string::npos)
        << protocol::to_json(record);
}

// A path or a line of tool output may be any bytes; the result file is still one the reader takes,
// with U+FFFD for each ill-formed part and every other byte kept.
TEST(ProtocolGolden, ResultTextsWithIllFormedUtf8AreWrittenWithReplacementsAndReadBack) {
    const std::string fffd = "\xef\xbf\xbd";
    // C0 cannot start a sequence and AF cannot stand alone, so C0 AF becomes two replacements,
    // while the well-formed C3 A9 after it is kept.
    const struct {
        std::string bytes;
        std::string read_back;
    } texts[] = {
        {"/Volumes/x\xff", "/Volumes/x" + fffd},
        {"/Volumes/x\xc3", "/Volumes/x" + fffd},  // cut short
        {"/Volumes/x\xc0\xaf/\xc3\xa9", "/Volumes/x" + fffd + fffd + "/\xc3\xa9"},  // overlong '/'
    };
    using Result = artifacts::BrokerResultEnvelope;
    auto operation = [](Result& r) -> auto& {
        return std::get<artifacts::BrokerTerminal::Success>(r.terminal.value).result.value;
    };
    // golden is an index into results(), and text returns a reference into the record it is given.
    // errorMessage uses emplace because that member is unset in entry 0.
    const struct {
        std::string name;
        std::size_t golden;
        std::function<std::string&(Result&)> text;
    } places[] = {
        {"imagePath", 0, [&](Result& r) -> std::string& { return std::get<0>(operation(r)).image_path; }},
        {"errorMessage", 0, [&](Result& r) -> std::string& { return std::get<0>(operation(r)).error_message.emplace(); }},
        {"outputDirectory", 1, [&](Result& r) -> std::string& { return std::get<1>(operation(r)).output_directory; }},
        {"diagnostics", 1, [&](Result& r) -> std::string& { return std::get<1>(operation(r)).diagnostics[1]; }},
        {"canonicalPath", 2, [&](Result& r) -> std::string& { return std::get<2>(operation(r)).fingerprint.canonical_path; }},
        {"destination", 3, [&](Result& r) -> std::string& { return std::get<3>(operation(r)).destination; }},
        {"testdisk diagnostics", 3,
         [&](Result& r) -> std::string& { return std::get<3>(operation(r)).result.diagnostics[0]; }},
        {"error message", 5, [](Result& r) -> std::string& {
             return std::get<artifacts::BrokerTerminal::Failure>(r.terminal.value).error.message;
         }},
    };
    for (const auto& place : places) {
        for (const auto& text : texts) {
            // Both copies start from the same fresh entry, so they differ only in the one text
            // under test.
            Result record = results()[place.golden].record;
            Result expected = record;
            place.text(record) = text.bytes;
            place.text(expected) = text.read_back;
            auto read = artifacts::read_result(artifacts::to_json(record));
            ASSERT_TRUE(read.has_value()) << place.name << ": " << read.error().to_string();
            EXPECT_EQ(*read, expected) << place.name;
        }
    }
}

}  // namespace
