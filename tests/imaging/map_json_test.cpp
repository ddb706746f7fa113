/*
 * Checks the text form of an acquisition map in both directions. One small sample, held as an
 * object and as its exact text, anchors the tests: encoding must give that text byte for byte, and
 * edited copies must either decode to an equal object or fail with a message that describes the
 * fault. Decoding and validation are separate steps, so a text can decode and still break the
 * map's rules. A large striped map makes the trip both ways.
 */
#include "imaging/map_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "imaging/map_fixtures.hpp"

namespace acq = oskavel_core::imaging;
using oskavel_test::imaging::fresh_map;
using State = acq::AcquisitionExtentState;

namespace {

// Stops right after the extents key, so a test appends kExtents and a closing brace to get the
// whole text. The block size, retry size and pass limit have to equal the defaults that fresh_map
// takes, because sample() leaves them untouched.
const std::string kHead =
    R"({"formatVersion":1,"generation":7,"source":{"mediaId":"disk-media-1","capacityBytes":4096,)"
    R"("logicalSectorSize":512,"fingerprint":"source-fingerprint"},"destination":{"artifactId":"image-artifact",)"
    R"("expectedSizeBytes":4096},"blockSize":1048576,"minimumRetrySize":4096,"configuredRetryPasses":3,)"
    R"("completedRetryPasses":1,"extents":)";
// The three extents join end to end over the 4096 bytes: 0 to 1024, 1024 to 1536 and 1536 to 4096.
// Each kind of state occurs once, so an edit can aim at one of them.
const std::string kExtents =
    R"([{"offset":0,"length":1024,"state":"recovered"},{"offset":1024,"length":512,"state":{"unreadable":{"attempts":3}}},)"
    R"({"offset":1536,"length":2560,"state":"pending"}])";

// The object that kHead and kExtents spell out; a change to one side needs the same change on the
// other, or the writing and reading tests fail.
acq::AcquisitionMap sample() {
    acq::AcquisitionMap map = fresh_map(4096);
    map.generation = 7;
    map.completed_retry_passes = 1;
    map.extents = {{0, 1024, State::recovered()}, {1024, 512, State::unreadable(3)}, {1536, 2560, State::pending()}};
    return map;
}

TEST(AcquisitionMapJson, WritesCompactInKeyOrder) { EXPECT_EQ(acq::encode_map(sample()), kHead + kExtents + "}"); }

// Replaces the first occurrence of `from` in the sample text.
std::string edited(const std::string& from, const std::string& to) {
    std::string text = kHead + kExtents + "}";
    const auto at = text.find(from);
    // Stops on a pattern that no longer occurs; otherwise the unedited text would pass as an
    // accepted spelling.
    if (at == std::string::npos) throw std::logic_error("no " + from);
    return text.replace(at, from.size(), to);
}

TEST(AcquisitionMapJson, ReadsEveryAcceptedSpelling) {
    // Keys such as "tries" and "note" are skipped inside the unreadable state, whereas the
    // refusals below include unknown keys in the map, the source and an extent. Positional lists
    // give the values in the order of the keys.
    const std::string accepted[] = {
        kHead + kExtents + "}",
        " \t\r\n" + kHead + kExtents + "}\n \t\r",
        edited(R"("state":"recovered")", R"("state":{"recovered":null})"),
        edited(R"("state":"pending")", R"("state":{"pending":null})"),
        edited(R"({"attempts":3})", R"({"tries":9,"attempts":3,"note":{"x":[1]}})"),
        edited(R"({"attempts":3})", "[3]"),
        edited(R"({"offset":1024,"length":512,"state":{"unreadable":{"attempts":3}}})", R"([1024,512,{"unreadable":[3]}])"),
        // Positional forms of the source, the destination and the whole map.
        edited(R"({"mediaId":"disk-media-1","capacityBytes":4096,"logicalSectorSize":512,"fingerprint":"source-fingerprint"})",
               R"(["disk-media-1",4096,512,"source-fingerprint"])"),
        edited(R"({"artifactId":"image-artifact","expectedSizeBytes":4096})", R"(["image-artifact",4096])"),
        R"([1,7,["disk-media-1",4096,512,"source-fingerprint"],["image-artifact",4096],1048576,4096,3,1,)" + kExtents + "]",
    };
    for (const std::string& text : accepted) {
        auto map = acq::decode_map(text);
        ASSERT_TRUE(map) << text << "\n" << map.error().to_string();
        EXPECT_EQ(*map, sample()) << text;
    }
}

TEST(AcquisitionMapJson, RefusesWithTheRecordNamed) {
    struct Case {
        std::string text;
        std::string fault;  // a part of the description
    };
    // Several edits keep the brackets balanced, so that the intended fault is the one met: putting
    // "destination":5,"y":{ for "destination":{ leaves the old object as the value of y. The
    // numeric cases lie one past the range of their type: 65536 for u16, 256 for u8, 4294967296
    // for u32 and -1 for u64.
    const Case cases[] = {
        {edited(R"({"unreadable":{"attempts":3}})", R"("unreadable")"),
         "expected struct variant AcquisitionExtentState::Unreadable"},
        {edited(R"("state":"pending")", R"("state":"lost")"), "unknown variant `lost`"},
        {edited(R"("state":"pending")", R"("state":7)"), "expected variant identifier"},
        {edited(R"("state":"pending")", R"("state":{"pending":1})"), "expected unit"},
        {edited(R"({"attempts":3})", R"({"attempts":3,"attempts":4})"), "duplicate field `attempts`"},
        {edited(R"({"attempts":3})", R"({})"), "missing field `attempts`"},
        {edited(R"({"attempts":3})", R"({"attempts":65536})"), "expected u16"},
        {edited(R"({"attempts":3})", R"(3)"), "expected struct variant AcquisitionExtentState::Unreadable"},
        {edited(R"("generation":7,)", R"("generation":7,"extra":1,)"), "unknown field `extra`"},
        {edited(R"("generation":7,)", R"("generation":7,"generation":8,)"), "duplicate field `generation`"},
        {edited(R"("generation":7,)", ""), "missing field `generation`"},
        {edited(R"("fingerprint")", R"("fingerprint":"x","colour")"), "unknown field `colour`"},
        {edited(R"("expectedSizeBytes":4096)", R"("expectedSizeBytes":-1)"), "expected u64"},
        {edited(R"("length":512,)", R"("length":512,"why":0,)"), "unknown field `why`"},
        {edited(R"("configuredRetryPasses":3)", R"("configuredRetryPasses":256)"), "expected u8"},
        {edited(R"("logicalSectorSize":512)", R"("logicalSectorSize":4294967296)"), "expected u32"},
        {edited(R"("formatVersion":1)", R"("formatVersion":"1")"), "expected u32"},
        {edited(R"("source":{)", R"("source":[)"), ""},
        {edited(R"("extents":)", R"("extents":{},"x":)"), "expected a sequence"},
        {edited(R"("destination":{)", R"("destination":5,"y":{)"), "expected struct AcquisitionDestinationIdentity"},
        {edited(R"("source":{)", R"("source":true,"z":{)"), "expected struct AcquisitionSourceIdentity"},
        {edited(R"([{"offset":0)", R"([7,{"offset":0)"), "expected struct AcquisitionExtent"},
        {"3", "expected struct AcquisitionMap"},
        {kHead + kExtents + "}x", "trailing characters at line 1 column"},
        {kHead + kExtents + "}{}", "trailing characters"},
        {kHead + kExtents, "EOF while parsing an object"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // Ignored keys are skipped, but a state padded with a long list is refused rather than kept.
        {edited(R"({"attempts":3})", R"({"attempts":3,"note":[0)" + [] {
             // With the leading 0 this makes a list of 100,001 numbers under the note key.
             std::string zeros;
             for (int i = 0; i < 100'000; ++i) zeros += ",0";
             return zeros;
         }() + "]}"),
         "too large to keep"},
    };
    for (const Case& c : cases) {
        auto map = acq::decode_map(c.text);
        ASSERT_FALSE(map) << c.text;
        EXPECT_EQ(map.error().kind, acq::AcquisitionMapError::Kind::Json) << c.text;
        const std::string shown = map.error().to_string();
        EXPECT_TRUE(shown.starts_with("acquisition map is not valid JSON: ")) << shown;
        // Looking for a part of the message leaves most positions out of the table, as they shift
        // with the edit.
        EXPECT_NE(shown.find(c.fault), std::string::npos) << c.text << "\n" << shown;
        EXPECT_NE(shown.find(" at line "), std::string::npos) << shown;
    }

    // Read, then judged by the map's rules.
    auto seventeen = acq::decode_map(edited(R"("configuredRetryPasses":3)", R"("configuredRetryPasses":17)"));
    // 17 fits in u8 and therefore decodes; the limit of 16 belongs to validate(). The zero
    // attempts below fit in u16 and decode for the same reason.
    ASSERT_TRUE(seventeen);
    EXPECT_EQ(seventeen->validate().error().to_string(),
              "acquisition map is invalid: retry pass count exceeds the safety limit");
    auto zero = acq::decode_map(edited(R"({"attempts":3})", R"({"attempts":0})"));
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->validate());
}

TEST(AcquisitionMapJson, LargeMapsRoundTrip) {
    // 65535 is the largest attempt count a u16 holds, and 50,000 extents of 4096 bytes give a
    // capacity of 204,800,000.
    acq::AcquisitionMap map = oskavel_test::imaging::striped_map(50'000, 4096, 65535);
    const std::string text = acq::encode_map(map);
    auto back = acq::decode_map(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, map);
    EXPECT_TRUE(back->validate());
}

}  // namespace
