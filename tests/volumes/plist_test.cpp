/*
 * Checks plist::xml_to_json from both sides: which XML property lists become JSON, and with which
 * error text the others are turned away. Two tables drive the bulk of it, Converts for accepted
 * input and Refuses for rejected input, each fed through a parameterized test that makes one call
 * and compares the result. Accepted rows hold a bare value that wrap() places in a full document;
 * refused rows hold the complete input, so they can also break the envelope itself. Separate tests
 * cover a root value without a plist element and the nesting limit.
 */
#include "domain/volumes/plist.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace plist = oskavel_desktop::volumes::plist;

// Puts the XML declaration and the DOCTYPE in front of the body, so the converter has to get past
// both before it reaches the plist element.
std::string wrap(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
)" + body + "\n</plist>\n";
}

struct Converts {
    // Becomes the last part of the test's name, so it must be unique in its table and hold only
    // characters GoogleTest allows there.
    const char* name;
    std::string body;
    // Compared byte for byte, so it fixes the compact spacing and the order of keys as well as the
    // values.
    std::string json;
};

class PlistConverts : public testing::TestWithParam<Converts> {};

TEST_P(PlistConverts, ToTheSameJson) {
    auto out = plist::xml_to_json(wrap(GetParam().body));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, GetParam().json);
}

// Blanks around an integer are dropped, while those in a string are kept. IntegerForms covers both
// ends of the range, 18446744073709551615 (2^64 - 1) and -9223372036854775808 (-2^63), and has
// 0x1F come out as 31. Character reference 233 becomes the two UTF-8 bytes C3 A9. A real with a
// whole value is written without fraction or exponent, so 1e3 gives 1000.
INSTANTIATE_TEST_SUITE_P(
    Values, PlistConverts,
    testing::Values(
        Converts{"DiskRecord",
                 "<dict>\n\t<key>DeviceIdentifier</key>\n\t<string>disk4</string>\n\t<key>TotalSize</key>\n"
                 "\t<integer>500107862016</integer>\n\t<key>Whole</key>\n\t<true/>\n\t<key>Internal</key><false/>\n"
                 "\t<key>APFSPhysicalStores</key>\n\t<array>\n\t\t<dict><key>APFSPhysicalStore</key>"
                 "<string>disk0s2</string></dict>\n\t</array>\n</dict>",
                 R"({"DeviceIdentifier":"disk4","TotalSize":500107862016,"Whole":true,"Internal":false,)"
                 R"("APFSPhysicalStores":[{"APFSPhysicalStore":"disk0s2"}]})"},
        Converts{"EmptyContainers", "<dict><key>A</key><array/><key>B</key><dict/><key>C</key><string/></dict>",
                 R"({"A":[],"B":{},"C":""})"},
        Converts{"StringSpacingAndEscapes",
                 "<array><string>  padded  </string><string>Cam &amp; &lt;1&gt; &#233;</string>"
                 "<string><![CDATA[a<b]]> and c</string><string>line\nbreak\t\"q\"</string></array>",
                 "[\"  padded  \",\"Cam & <1> \xC3\xA9\",\"a<b and c\",\"line\\nbreak\\t\\\"q\\\"\"]"},
        Converts{"IntegerForms",
                 "<array><integer>0</integer><integer> 18446744073709551615 </integer><integer>-1</integer>"
                 "<integer>-9223372036854775808</integer><integer>0x1F</integer><integer>+7</integer></array>",
                 "[0,18446744073709551615,-1,-9223372036854775808,31,7]"},
        Converts{"Reals", "<array><real>1.5</real><real>2</real><real>-0.25</real><real>1e3</real></array>",
                 "[1.5,2,-0.25,1000]"},
        Converts{"RepeatedKeyKeepsLastValueAtFirstPlace",
                 "<dict><key>A</key><integer>1</integer><key>B</key><true/><key>A</key><integer>2</integer></dict>",
                 R"({"A":2,"B":true})"},
        Converts{"CommentsAreIgnored", "<dict><!-- note --><key>A</key><!-- x --><false/></dict>",
                 R"({"A":false})"}),
    [](const testing::TestParamInfo<Converts>& info) { return std::string(info.param.name); });

TEST(PlistConverts, ARootValueWithoutThePlistWrapper) {
    auto out = plist::xml_to_json("<dict><key>WholeDisks</key><array><string>disk0</string></array></dict>");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, R"({"WholeDisks":["disk0"]})");
}

struct Refuses {
    const char* name;
    std::string input;
    std::string error;  // exact, or a prefix when it ends in "…"
};

class PlistRefuses : public testing::TestWithParam<Refuses> {};

TEST_P(PlistRefuses, WithTheToolsText) {
    auto out = plist::xml_to_json(GetParam().input);
    ASSERT_FALSE(out.has_value()) << *out;
    std::string expected = GetParam().error;
    if (expected.ends_with("…")) {
        // The ellipsis is one character but several bytes in UTF-8, so its length is measured
        // rather than taken as 1.
        expected.resize(expected.size() - std::string("…").size());
        EXPECT_TRUE(out.error().starts_with(expected)) << out.error();
    } else {
        EXPECT_EQ(out.error(), expected);
    }
}

// Two kinds of refusal must stay apart. Data, dates and an infinite real are valid in a property
// list but have no JSON form, and share the "destination format" text; the rest are "Property List
// error" cases. Both overflow rows lie one step outside the accepted range, 2^64 and -2^63 - 1,
// and their texts differ.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PlistRefuses,
    testing::Values(
        Refuses{"Data", wrap("<dict><key>compatible</key><data>AAEC</data></dict>"),
                "<stdin>: invalid object in plist for destination format"},
        Refuses{"DateDeepInside", wrap("<array><dict><key>T</key><date>2024-01-01T00:00:00Z</date></dict></array>"),
                "<stdin>: invalid object in plist for destination format"},
        Refuses{"InfiniteReal", wrap("<real>inf</real>"), "<stdin>: invalid object in plist for destination format"},
        Refuses{"Empty", "", "<stdin>: Property List error: …"},
        Refuses{"Binary", "bplist00\x01\x02", "<stdin>: Property List error: only XML property lists…"},
        Refuses{"Malformed", "<plist><dict><key>A</key>", "<stdin>: Property List error: …"},
        Refuses{"KeyWithoutValue", wrap("<dict><key>A</key></dict>"),
                "<stdin>: Property List error: dictionary key \"A\" has no value"},
        Refuses{"ValueWithoutKey", wrap("<dict><string>A</string></dict>"),
                "<stdin>: Property List error: found <string> where a dictionary expects <key>"},
        Refuses{"IntegerOverflow", wrap("<integer>18446744073709551616</integer>"),
                "<stdin>: Property List error: invalid integer…"},
        Refuses{"NegativeOverflow", wrap("<integer>-9223372036854775809</integer>"),
                "<stdin>: Property List error: integer out of range…"},
        Refuses{"IntegerText", wrap("<integer>12abc</integer>"), "<stdin>: Property List error: invalid integer…"},
        Refuses{"TwoValues", "<plist><true/><false/></plist>",
                "<stdin>: Property List error: <plist> holds more than one value"},
        Refuses{"UnknownElement", wrap("<uid>1</uid>"), "<stdin>: Property List error: unknown element <uid>"},
        Refuses{"ElementInsideString", wrap("<string>a<b/></string>"),
                "<stdin>: Property List error: unexpected element <b> inside <string>"},
        Refuses{"TextInsideArray", wrap("<array>loose<true/></array>"),
                "<stdin>: Property List error: unexpected text inside <array>"}),
    [](const testing::TestParamInfo<Refuses>& info) { return std::string(info.param.name); });

TEST(PlistDepth, NestingUpToTheLimitConvertsAndBeyondIsRefused) {
    auto nested = [](std::size_t levels) {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += "<array>";
        for (std::size_t i = 0; i < levels; ++i) s += "</array>";
        return s;
    };
    // The arrays are not wrapped in a plist element, so the array count alone is measured against
    // max_depth. Testing the limit and the limit plus one catches an off-by-one in either
    // direction.
    EXPECT_TRUE(plist::xml_to_json(nested(plist::max_depth)).has_value());
    auto deep = plist::xml_to_json(nested(plist::max_depth + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "<stdin>: Property List error: nesting is too deep");
}

}  // namespace
