/*
 * Tests a JSON writer, parser, typed readers and record reader by comparing their results with
 * exact expected text. Texts are parsed into a tree of values, typed readers turn single values
 * into C++ types, and the record reader fills bound variables from an object or an array. Failures
 * are compared as whole messages with line and column, so wording and position are both part of
 * the checked behaviour. Small helpers flatten a result into one string, which lets most tests run
 * as tables of input and expected outcome. The reader tests build on the parser, so a fault in
 * parsing shows up in them too.
 */
#include "base/json.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace json = oskavel_core::base::json;

namespace {

using namespace std::string_literals;

// "ok:<value>" or the full error text, so a table row states the whole outcome.
template <typename T>
std::string outcome(const json::Result<T>& result) {
    // An error returns early, so the code below may dereference the result.
    if (!result) return result.error().to_string();
    // The choice has to be made at compile time, since std::to_string in the last branch does not
    // accept a string or a vector. The bool branch is needed because std::to_string(true) would
    // give "1" instead of "true".
    if constexpr (std::is_same_v<T, std::string>) return "ok:" + *result;
    else if constexpr (std::is_same_v<T, bool>) return *result ? "ok:true" : "ok:false";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        std::string joined = "ok:";
        // A separator follows every element, the last one too: ["a","b"] gives "ok:a;b;", while an
        // empty list gives plain "ok:".
        for (const auto& s : *result) joined += s + ";";
        return joined;
    } else return "ok:" + std::to_string(*result);
}

// For texts a test expects to be well formed. EXPECT is used because the ASSERT macros return
// without a value and so do not compile in a function that returns one. After a failure the caller
// goes on with a default Value.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    // The streamed part runs just when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(value.has_value()) << text << ": " << value.error().to_string();
    return value ? std::move(*value) : json::Value{};
}

// Drops the tree and keeps "ok" or the full message, for tests that care whether and where a text
// is refused.
std::string parse_outcome(std::string_view text) {
    auto value = json::parse(text);
    return value ? "ok" : value.error().to_string();
}

TEST(JsonWriter, WritesParsedValuesBackCompactly) {
    const std::pair<const char*, const char*> cases[] = {
        {R"( { "a" : [1, -2, 2.50e1, "x\u00e9", null, true, false], "a": {} } )",
         R"({"a":[1,-2,2.50e1,"xé",null,true,false],"a":{}})"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {R"([[], {}, [{"b":[]}]])", R"([[],{},[{"b":[]}]])"},
    };
    for (const auto& [text, expected] : cases) {
        json::Writer w;
        // The value is written as an array element, so value() is exercised inside an open
        // container; the expected text gets the same brackets.
        w.begin_array().value(parsed(text)).end_array();
        EXPECT_EQ(w.str(), "[" + std::string(expected) + "]") << text;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(JsonWriter, WritesExactBytes) {
    struct Case {
        const char* name;
        // A function rather than a finished text, so that the same calls can be replayed on a
        // second writer below.
        std::function<void(json::Writer&)> write;
        std::string expected;
    };
    const Case cases[] = {
        {"nested containers",
         [](json::Writer& w) {
             // No call writes a comma or colon: the writer places them from the order of the
             // calls. A key is followed by exactly one value, which may be a whole container.
             w.begin_object().key("a").unsigned_integer(1).key("b").begin_array().boolean(true).null().integer(-5);
             // The first end_array closes the empty inner array, the second closes the one under
             // "b"; after that the object accepts a key again.
             w.begin_array().end_array().end_array().key("c").begin_object().end_object().key("d").boolean(false);
             w.end_object();
         },
         R"({"a":1,"b":[true,null,-5,[]],"c":{},"d":false})"},
        {"short escapes and \\u00XX in lowercase",
         [](json::Writer& w) { w.string("q\"b\\s/\b\f\n\r\t\x01\x1f\x1b"); },
         R"("q\"b\\s/\b\f\n\r\t\u0001\u001f\u001b")"},
        {"NUL inside a string", [](json::Writer& w) { w.string("a\0b"s); }, R"("a\u0000b")"},
        {"DEL and non-ASCII unchanged", [](json::Writer& w) { w.string("\x7f\xc3\xa9\xe2\x80\xa8"); },
         "\"\x7f\xc3\xa9\xe2\x80\xa8\""},
        {"keys are escaped like strings", [](json::Writer& w) { w.begin_object().key("k\"\n").null().end_object(); },
         R"({"k\"\n":null})"},
        {"integer extremes",
         [](json::Writer& w) {
             // Both ends of the 64-bit ranges: the largest unsigned value does not fit a signed
             // integer, and the smallest signed value has no positive counterpart, so a writer
             // that negates it in the signed type would overflow.
             w.begin_array().unsigned_integer(0).unsigned_integer(std::numeric_limits<std::uint64_t>::max());
             w.integer(std::numeric_limits<std::int64_t>::min()).integer(0).end_array();
         },
         "[0,18446744073709551615,-9223372036854775808,0]"},
        {"raw nested record",
         [](json::Writer& w) {
             // A record finished in its own writer is spliced in as it stands. The outer writer
             // still counts it as an element, which is why a comma appears between the two copies.
             json::Writer inner;
             inner.begin_object().key("x").unsigned_integer(2).end_object();
             w.begin_array().raw(inner.str()).raw(inner.str()).end_array();
         },
         R"([{"x":2},{"x":2}])"},
        {"optional values",
         [](json::Writer& w) {
             w.begin_object().key("s").optional_string("v").key("t").optional_string(std::nullopt);
             w.key("u").optional_unsigned(7).key("v").optional_unsigned(std::nullopt);
             // An optional of a narrow type must come out as a number: the 8-bit value 100 is
             // written as 100, not as the character with that code.
             w.key("p").optional_unsigned(std::optional<std::uint8_t>(100)).key("q").optional_unsigned(std::optional<std::uint8_t>());
             w.key("b").optional_boolean(false).key("c").optional_boolean(std::nullopt).end_object();
         },
         R"({"s":"v","t":null,"u":7,"v":null,"p":100,"q":null,"b":false,"c":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json::Writer first;
        c.write(first);
        EXPECT_EQ(first.str(), c.expected);
        // str() and take() must deliver the same text. A second writer gets the same calls, so the
        // comparison does not depend on the state of the first one after it has been read.
        json::Writer second;
        c.write(second);
        EXPECT_EQ(second.take(), first.str());
    }
}

// The writer here works on the caller's string: it keeps what is already there and adds behind it.
// The check reads the string itself, so the text must have reached it without a call to str() or
// take(), and the string has to outlive the writer.
TEST(JsonWriter, AppendsToAGivenString) {
    std::string out = "prefix ";
    json::Writer w(out);
    w.begin_array().unsigned_integer(1).end_array();
    EXPECT_EQ(out, "prefix [1]");
}

TEST(JsonWriter, StringsReadBackUnchanged) {
    // The s suffix on the sample with a NUL matters: built from a plain literal, the string would
    // stop after "a". The samples cover control characters, quotes and backslashes, and UTF-8
    // sequences of two, three and four bytes.
    const std::string samples[] = {"", "\x01\x1f\x7f", "\"\\/", "a\0b"s, "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\b\f\n\r\t"};
    for (const std::string& sample : samples) {
        json::Writer w;
        w.string(sample);
        // Runs write, parse and read in turn, so escaping and unescaping must be exact inverses of
        // each other.
        EXPECT_EQ(outcome(json::as_string(parsed(w.str()))), "ok:" + sample) << w.str();
    }
}

// ---------------------------------------------------------------------------------------------

TEST(JsonParse, ClassifiesNumbers) {
    struct Case {
        const char* text;
        json::Kind kind;
        // Looks at the field that belongs to the expected kind: unsigned_integer, negative_integer
        // or floating. For floats and strings, text is checked as well.
        std::function<bool(const json::Value&)> holds;
    };
    using K = json::Kind;
    // The rows sit on the edges between kinds. 18446744073709551615 still fits 64 unsigned bits,
    // one more becomes a Float that keeps its digits in text. The same happens one below the
    // smallest signed value. A fraction or an exponent makes a Float even when the value is whole,
    // as with 1e2, and -0 is a Float because an integer cannot hold its sign.
    const Case cases[] = {
        {"0", K::Unsigned, [](const json::Value& v) { return v.unsigned_integer == 0; }},
        {"18446744073709551615", K::Unsigned,
         [](const json::Value& v) { return v.unsigned_integer == std::numeric_limits<std::uint64_t>::max(); }},
        {"18446744073709551616", K::Float,
         [](const json::Value& v) { return v.floating == 18446744073709551616.0 && v.text == "18446744073709551616"; }},
        {"-1", K::Negative, [](const json::Value& v) { return v.negative_integer == -1; }},
        {"-9223372036854775808", K::Negative,
         [](const json::Value& v) { return v.negative_integer == std::numeric_limits<std::int64_t>::min(); }},
        {"-9223372036854775809", K::Float, [](const json::Value& v) { return v.floating < -9.2e18; }},
        {"-0", K::Float, [](const json::Value& v) { return v.floating == 0 && std::signbit(v.floating) && v.text == "-0"; }},
        {"1.5", K::Float, [](const json::Value& v) { return v.floating == 1.5 && v.text == "1.5"; }},
        {" 1e2 ", K::Float, [](const json::Value& v) { return v.floating == 100 && v.text == "1e2"; }},
        {"[-2.5E-3]", K::Array,
         [](const json::Value& v) { return v.items.at(0).kind == K::Float && v.items.at(0).text == "-2.5E-3"; }},
        {"\"12\"", K::String, [](const json::Value& v) { return v.text == "12"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const json::Value v = parsed(c.text);
        EXPECT_EQ(v.kind, c.kind);
        // Comparing with zero does not tell -0 from 0, which is why that row also asks for the
        // sign bit.
        EXPECT_TRUE(c.holds(v));
    }
}

// The parser does not judge repeated keys: it keeps all members in text order. Which one counts,
// or whether a repeat is refused, is settled later by the record's duplicates policy.
TEST(JsonParse, KeepsRepeatedKeysInOrder) {
    const json::Value v = parsed(R"({"b":1,"a":2,"b":3})");
    // ASSERT stops the test here, since the lines below index three members and would read out of
    // bounds on a shorter list.
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[0].key, "b");
    EXPECT_EQ(v.members[1].key, "a");
    EXPECT_EQ(v.members[2].key, "b");
    EXPECT_EQ(v.members[2].value.unsigned_integer, 3u);
}

TEST(JsonParse, RefusesMalformedTextWithPosition) {
    struct Case {
        // A std::string and not a C string, because some rows hold a NUL byte and need their full
        // length to reach the parser.
        std::string text;
        std::string expected;
    };
    // The column is the count of bytes read on the line, including the one that is refused: in [1
    // 2] the stray 2 is the fourth byte, hence column 4. When the text ends too early it is the
    // last byte there, so "[1" gives 2 and an empty text gives 0. For 5e1844674407..., ten
    // exponent digits make 1844674407, which still fits; the eleventh does not, and with "5e"
    // before it that is column 13.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[,1]", "expected value at line 1 column 2"},
        {R"({"a":})", "expected value at line 1 column 6"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"[-01]", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        // An exponent is refused at the digit that takes it past 2^31-1.
        {"5e1844674407370955161651616", "number out of range at line 1 column 13"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        {R"("\u")", "EOF while parsing a string at line 1 column 4"},
        {R"("\uD800\u12")", "EOF while parsing a string at line 1 column 12"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        // Bytes that are not UTF-8 are reported at the closing quote, after any other fault.
        {"\"\xff\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xc3\\x\"", "invalid escape at line 1 column 4"},
        {"\"\xff\\n\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        // The lexer takes a NUL byte for the end of the text: what follows must still be refused.
        {"{}\0x"s, "trailing characters at line 1 column 3"},
        {"[1\0]"s, "expected `,` or `]` at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_outcome(c.text), c.expected);
    }
}

// Depth counts open arrays and objects together with their parents, not the scalars inside them:
// 127 objects around a 1 are accepted.
TEST(JsonParse, LimitsNestingTo127Levels) {
    auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    EXPECT_EQ(parse_outcome(arrays(127)), "ok");
    // The limit is noticed at the opening bracket that exceeds it, which for arrays is byte 128,
    // before any closing bracket is read.
    EXPECT_EQ(parse_outcome(arrays(128)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(parse_outcome(objects(127)), "ok");
    // Each level takes the five bytes {"a": so the 128th brace is byte 127 * 5 + 1 = 636.
    EXPECT_EQ(parse_outcome(objects(128)), "recursion limit exceeded at line 1 column 636");
    // The outer array plus 126 inside it makes 127. If leaving [1] did not give its level back,
    // the same text would count 128 and be refused.
    EXPECT_EQ(parse_outcome("[[1]," + arrays(126) + "]"), "ok");  // siblings do not add up
}

// Every value costs the tree its own size, a member its key besides, a text its bytes; the value
// that takes the tree past the bound is refused where its token ends, and nothing after it is read.
TEST(JsonParse, BoundsWhatTheTreeKeeps) {
    // Sizes are asked from the library rather than written as numbers, because the size of a value
    // may differ between platforms. The flag tells whether a key belongs to the value, the second
    // argument is the number of text bytes.
    const std::size_t item = json::kept_bytes(false, 0);
    // The array itself is charged as well, so three zeros cost four items. Integers keep no text
    // and add nothing more.
    const std::size_t zeros = 4 * item;  // [0,0,0]
    const std::size_t pair = item + json::kept_bytes(true, 2 + 3);  // {"ab":"xyz"}
    struct Case {
        std::string text;
        std::size_t bound;
        std::string expected;
    };
    // The bound is inclusive: the exact sum passes and one byte less fails. A container is charged
    // at its opening bracket, so in [[],[]] the second inner array is refused at column 5. A Float
    // also pays for its spelling, three bytes for 1.5, while the key and string in {"ab":"xyz"}
    // add 2 + 3.
    const Case cases[] = {
        {"[0,0,0]", zeros, "ok"},
        {"[0,0,0]", zeros - 1, "too large to keep at line 1 column 6"},
        {"[0,0,0", zeros - 1, "too large to keep at line 1 column 6"},  // before the missing bracket
        {R"({"ab":"xyz"})", pair, "ok"},
        {R"({"ab":"xyz"})", pair - 1, "too large to keep at line 1 column 11"},
        {"[[],[]]", 3 * item - 1, "too large to keep at line 1 column 5"},
        {"[1.5]", 2 * item + 3, "ok"},
        {"[1.5]", 2 * item + 2, "too large to keep at line 1 column 4"},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.text, {.max_kept_bytes = c.bound});
        EXPECT_EQ(value ? "ok" : value.error().to_string(), c.expected) << c.text << " within " << c.bound;
    }
    // A long list of small values is refused near its start.
    std::string zeros_text = "[0";
    for (int i = 0; i < 1'000'000; ++i) zeros_text += ",0";
    // With room for 100 items the array takes one and 99 zeros fit. The 100th zero is at offset
    // 199, so the parser stands at 200 when it gives up, although about two million bytes follow.
    auto refused = json::parse(zeros_text + "]", {.max_kept_bytes = 100 * item});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().problem, json::Problem::TooLarge);
    EXPECT_EQ(refused.error().position.offset, 200u);
}

TEST(JsonParse, PlacesValuesAndKeysByLineAndColumn) {
    const std::string text = "{\n  \"name\": \"disk\",\n  \"size\": 1024,\n  \"tags\": [true, null]\n}";
    const json::Value v = parsed(text);
    ASSERT_EQ(v.members.size(), 3u);
    struct Case {
        const char* what;
        json::Position actual;
        json::Position expected;
    };
    // A reference into the tree, so v has to stay alive and unchanged while the table is in use.
    const json::Value& tags = v.members[2].value;
    const Case cases[] = {
        {"object begin", v.begin, {0, 1, 0}},
        {"object end", v.end, {60, 5, 1}},
        {"key name", v.members[0].key_end, {10, 2, 8}},
        {"value disk begin", v.members[0].value.begin, {12, 2, 10}},
        {"value disk end", v.members[0].value.end, {18, 2, 16}},
        {"number end", v.members[1].value.end, {34, 3, 14}},
        {"array begin", tags.begin, {46, 4, 10}},
        {"array end", tags.end, {58, 4, 22}},
        {"true end", tags.items[0].end, {51, 4, 15}},
        {"null begin", tags.items[1].begin, {53, 4, 17}},
        {"null end", tags.items[1].end, {57, 4, 21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.actual, c.expected);
    }
    // A scalar of the wrong type is reported at its end, the same {34, 3, 14} as in the table
    // above.
    EXPECT_EQ(json::as_string(v.members[1].value).error().to_string(),
              "invalid type: integer `1024`, expected a string at line 3 column 14");
    std::string broken = text;
    // Replaces four bytes by four, so offsets elsewhere stay the same. The number now ends after
    // 10 and the x, the 13th byte of its line, is refused where a comma or brace could stand.
    broken.replace(broken.find("1024"), 4, "10x4");
    EXPECT_EQ(parse_outcome(broken), "expected `,` or `}` at line 3 column 13");
}

// ---------------------------------------------------------------------------------------------

TEST(JsonRead, TypedReadersFollowTheStoredFormatMessages) {
    struct Case {
        // Hides the result type of the reader, so readers of numbers, booleans, strings and lists
        // can share one table.
        std::function<std::string(const json::Value&)> read;
        std::string text;
        std::string expected;
    };
    auto u64 = [](const json::Value& v) { return outcome(json::as_u64(v)); };
    auto u8 = [](const json::Value& v) { return outcome(json::as_u8(v)); };
    auto u16 = [](const json::Value& v) { return outcome(json::as_u16(v)); };
    auto u32 = [](const json::Value& v) { return outcome(json::as_u32(v)); };
    auto i64 = [](const json::Value& v) { return outcome(json::as_i64(v)); };
    auto boolean = [](const json::Value& v) { return outcome(json::as_bool(v)); };
    auto string = [](const json::Value& v) { return outcome(json::as_string(v)); };
    auto strings = [](const json::Value& v) { return outcome(json::as_strings(v)); };
    // Three outcomes are told apart: null reads as an empty optional and becomes "ok:none", a
    // number is unwrapped, and an error is passed on.
    auto optional_u64 = [](const json::Value& v) {
        auto read = json::as_optional(v, json::as_u64);
        if (read && !*read) return "ok:none"s;
        // The optional may be dereferenced because the empty case has returned above; on an error
        // transform does not call the function.
        return outcome(json::transform(std::move(read), [](std::optional<std::uint64_t> n) { return *n; }));
    };
    // An integer that does not fit is an invalid value, while another kind of token is an invalid
    // type: 300 for u8 is the former, 1.5 the latter. Whole floats are not converted, so 1e2 is
    // refused and shown as 100. In a list the fault belongs to the element: in ["a",1] it is the
    // 1, at column 6.
    const Case cases[] = {
        {u64, "0", "ok:0"},
        {u64, "18446744073709551615", "ok:18446744073709551615"},
        {u64, "18446744073709551616",
         "invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 20"},
        {u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {u64, "1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
        {u64, "1e2", "invalid type: floating point `100`, expected u64 at line 1 column 3"},
        {u64, "\"12\"", "invalid type: string \"12\", expected u64 at line 1 column 4"},
        {u64, "null", "invalid type: null, expected u64 at line 1 column 4"},
        {u64, "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        // A sequence or map of the wrong type is placed where it starts.
        {u64, " [1]", "invalid type: sequence, expected u64 at line 1 column 1"},
        {u64, "{}", "invalid type: map, expected u64 at line 1 column 0"},
        {u8, "255", "ok:255"},
        {u8, "300", "invalid value: integer `300`, expected u8 at line 1 column 3"},
        {u8, "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {u16, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {u32, "4294967295", "ok:4294967295"},
        {u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {i64, "-9223372036854775808", "ok:-9223372036854775808"},
        {i64, "9223372036854775807", "ok:9223372036854775807"},
        {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {i64, "1.0", "invalid type: floating point `1`, expected i64 at line 1 column 3"},
        {boolean, "false", "ok:false"},
        {boolean, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {string, "\"\"", "ok:"},
        {string, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {strings, R"(["a","b"])", "ok:a;b;"},
        {strings, R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {strings, R"("a")", "invalid type: string \"a\", expected a sequence at line 1 column 3"},
        {optional_u64, "null", "ok:none"},
        {optional_u64, "7", "ok:7"},
        {optional_u64, "-7", "invalid value: integer `-7`, expected u64 at line 1 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.read(parsed(c.text)), c.expected);
    }
}

TEST(JsonRead, DescribesUnexpectedFloatsAndStringsLikeTheStoredFormat) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"1.5", "floating point `1.5`"},
        {"0.1", "floating point `0.1`"},
        {"123.456", "floating point `123.456`"},
        {"1e-7", "floating point `0.0000001`"},
        {"-2.5e-3", "floating point `-0.0025`"},
        {"-0", "floating point `-0`"},
        {"18446744073709551616", "floating point `18446744073709552000`"},
        {"1e300", "floating point `1" + std::string(300, '0') + "`"},
        {"1052730259603333.25", "floating point `1052730259603333.3`"},  // a tie rounds up
        {R"("a\"b\\c\n\t\u0000\u0001\u007f\u0085\u00e9'")", R"(string "a\"b\\c\n\t\0\u{1}\u{7f}\u{85})"
                                                                 "\xc3\xa9'\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const json::Value v = parsed(c.text);
        // Compares description, which is the message without its "at line ... column ..." part.
        EXPECT_EQ(json::invalid_type(v, "a boolean").description, "invalid type: " + c.shown + ", expected a boolean");
    }
}

// The numeric values are used by the tests: the enumeration test prints them, and item_outcome
// uses them as indexes into its own list of names. Adding or moving a phase means changing those
// places as well.
enum class Phase { Queued, Running, Done };
// The order here is the order in which messages list the accepted spellings.
constexpr json::Spelling<Phase> kPhases[] = {{"queued", Phase::Queued}, {"running", Phase::Running}, {"done", Phase::Done}};

// Spellings match exactly, letter case included. In the map form the key is judged like a string
// and reported at its end, its value must be null, and a second member is refused where the first
// one ended: column 12 for {"done":null,"x":1}.
TEST(JsonRead, ReadsEnumerationsFromTheirSpellings) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {R"("running")", "ok:1"},
        {R"("Running")", "unknown variant `Running`, expected one of `queued`, `running`, `done` at line 1 column 9"},
        {R"("")", "unknown variant ``, expected one of `queued`, `running`, `done` at line 1 column 2"},
        // Not a string: refused by its first byte.
        {"2", "expected value at line 1 column 1"},
        {" [1]", "expected value at line 1 column 2"},
        // The stored format also accepts a map holding the spelling as its only key, with null.
        {R"({ "done" : null })", "ok:2"},
        {R"({"dome":null})", "unknown variant `dome`, expected one of `queued`, `running`, `done` at line 1 column 7"},
        {R"({"done":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {R"({"done":null,"x":1})", "expected value at line 1 column 12"},
        {" {}", "expected value at line 1 column 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto phase = json::as_enum(parsed(c.text), kPhases);
        EXPECT_EQ(phase ? "ok:" + std::to_string(static_cast<int>(*phase)) : phase.error().to_string(), c.expected);
    }
}

TEST(JsonRead, ListsExpectedNamesTheStoredFormatWay) {
    using Names = std::vector<std::string_view>;
    struct Case {
        Names names;
        std::string field;
        std::string variant;
    };
    // The wording depends on how many names there are: none, one, two joined by "or", and from
    // three on a list after "one of". Unknown fields and unknown variants follow the same pattern.
    const Case cases[] = {
        {{}, "unknown field `x`, there are no fields", "unknown variant `x`, there are no variants"},
        {{"a"}, "unknown field `x`, expected `a`", "unknown variant `x`, expected `a`"},
        {{"a", "b"}, "unknown field `x`, expected `a` or `b`", "unknown variant `x`, expected `a` or `b`"},
        {{"a", "b", "c"}, "unknown field `x`, expected one of `a`, `b`, `c`",
         "unknown variant `x`, expected one of `a`, `b`, `c`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.size());
        EXPECT_EQ(json::unknown_field("x", c.names, {}).description, c.field);
        EXPECT_EQ(json::unknown_variant("x", c.names, {}).description, c.variant);
    }
}

// ---------------------------------------------------------------------------------------------
// A record as the product's readers write them.

struct Item {
    std::string id;
    std::uint64_t size = 0;
    Phase phase = Phase::Queued;
    // Being optional lets this field be absent or null; the three fields before it must be
    // present.
    std::optional<std::string> note;
};

// Binds the record's fields to a local item, which read_record fills in place. The order in the
// list is part of the format: it assigns the places of the array form, decides which missing field
// is named first, and orders the names in messages.
json::Result<Item> read_item(const json::Value& value, const json::Record& record) {
    Item item;
    // The item is handed out through transform, so a failed read yields the error and not a
    // half-filled item.
    return json::transform(json::read_record(value, record,
                                             {
                                                 json::field("id", item.id),
                                                 json::field("size", item.size),
                                                 json::field("phase", item.phase, kPhases),
                                                 json::field("note", item.note),
                                             }),
                           [&] { return item; });
}

// Puts all four fields on one line, for instance "ok:a,1,done,-". The dash stands for an absent
// note, so a row whose note is itself "-" could not be told apart.
std::string item_outcome(std::string_view text, const json::Record& record) {
    auto item = read_item(parsed(text), record);
    if (!item) return item.error().to_string();
    // Must list the names in the order of Phase, because the enumeration value is the index.
    const char* phases[] = {"queued", "running", "done"};
    return "ok:" + item->id + "," + std::to_string(item->size) + "," + phases[static_cast<int>(item->phase)] + "," +
           item->note.value_or("-");
}

TEST(JsonRecord, ReadsObjectsUnderEachPolicy) {
    // Sets no policy, so its rows show the defaults: unknown keys are skipped and repeated ones
    // refused.
    constexpr json::Record plain{.name = "struct Item"};
    constexpr json::Record strict{.name = "struct Item", .unknown_keys = json::UnknownKeys::Refuse};
    constexpr json::Record last{.name = "struct Item", .duplicates = json::Duplicates::KeepLast};
    struct Case {
        const char* what;
        // Refers to one of the three records above, which live until the end of the test.
        const json::Record& record;
        std::string text;
        std::string expected;
    };
    // Faults are reported in text order, missing fields last and at the closing brace. A refused
    // key is placed after the blanks that follow it: column 13 for "x": and 15 with two spaces in
    // between. Under keep-last an earlier value is not even type-checked: id 5 followed by id "b"
    // gives b, while the reverse order fails on the 5.
    const Case cases[] = {
        {"all fields", plain, R"({"id":"a","size":1,"phase":"done","note":"n"})", "ok:a,1,done,n"},
        {"optional absent", plain, R"({"phase":"running","size":2,"id":"b"})", "ok:b,2,running,-"},
        {"optional null", plain, R"({"id":"a","size":1,"phase":"done","note":null})", "ok:a,1,done,-"},
        {"unknown key ignored", plain, R"({"id":"a","size":1,"phase":"done","extra":[{}]})", "ok:a,1,done,-"},
        {"unknown key refused", strict, R"({"id":"a","x":1})",
         "unknown field `x`, expected one of `id`, `size`, `phase`, `note` at line 1 column 13"},
        {"duplicate refused", plain, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {"refused key placed past its trailing spaces", strict, R"({"id":"a","x"  :1})",
         "unknown field `x`, expected one of `id`, `size`, `phase`, `note` at line 1 column 15"},
        {"duplicate keeps the last, earlier ones unread", last, R"({"id":5,"size":1,"phase":"done","id":"b"})",
         "ok:b,1,done,-"},
        {"duplicates under keep-last are still read once", last, R"({"id":"a","id":5,"size":1,"phase":"done"})",
         "invalid type: integer `5`, expected a string at line 1 column 16"},
        {"first missing in field order", plain, R"({"note":"n","phase":"done"})",
         "missing field `id` at line 1 column 27"},
        {"missing after present ones", plain, R"({"id":"a"})", "missing field `size` at line 1 column 10"},
        {"first fault in the text wins", strict, R"({"size":"big","x":1,"id":"a","id":"b"})",
         "invalid type: string \"big\", expected u64 at line 1 column 13"},
        {"duplicate before a later bad value", plain, R"({"id":"a","id":"b","size":-1})",
         "duplicate field `id` at line 1 column 14"},
        {"spelling with other case", plain, R"({"id":"a","size":1,"phase":"Done"})",
         "unknown variant `Done`, expected one of `queued`, `running`, `done` at line 1 column 33"},
        {"variant that is not a string", plain, R"({"id":"a","size":1,"phase":2})", "expected value at line 1 column 28"},
        {"not a record", plain, R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
        {"not a record either", plain, R"(  [] )", "invalid length 0, expected struct Item with 4 elements at line 1 column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(item_outcome(c.text, c.record), c.expected);
    }
}

TEST(JsonRecord, ReadsTheArrayFormInFieldOrder) {
    constexpr json::Record exact{.name = "struct Item"};
    // Allows the array form to stop early, but only before fields that can do without a value.
    constexpr json::Record trailing{.name = "struct Item", .optional_trailing_values = true};
    struct Case {
        const json::Record& record;
        std::string text;
        std::string expected;
    };
    // A null in fourth place counts as a value, so it satisfies the exact form where leaving it
    // out does not. With trailing values optional, ["a",1,"done"] leaves just the note open and
    // passes; ["a",1] also lacks the phase and is refused. Values are read before the length is
    // judged, so ["a","1"] fails on the wrong type at column 8 and not on its length.
    const Case cases[] = {
        {exact, R"(["a",1,"done","n"])", "ok:a,1,done,n"},
        {exact, R"(["a",1,"done",null])", "ok:a,1,done,-"},
        {exact, R"(["a",1,"done"])", "invalid length 3, expected struct Item with 4 elements at line 1 column 14"},
        {exact, R"(["a",1,"done",null,5])", "trailing characters at line 1 column 20"},
        {exact, R"(["a","1"])", "invalid type: string \"1\", expected u64 at line 1 column 8"},
        {trailing, R"(["a",1,"done"])", "ok:a,1,done,-"},
        {trailing, R"(["a",1])", "invalid length 2, expected struct Item with 4 elements at line 1 column 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(item_outcome(c.text, c.record), c.expected);
    }
}

// A defaulted field differs from an optional one in its treatment of null: leaving it out keeps
// the value the variable already has, but an explicit null is read as a value of the wrong type.
TEST(JsonRecord, DefaultedFieldsMayBeLeftOutButNotNull) {
    constexpr json::Record record{.name = "struct Page", .optional_trailing_values = true};
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {R"({})", "ok:200,false"},
        {R"({"limit":5,"flag":true})", "ok:5,true"},
        {R"([7])", "ok:7,false"},
        {R"({"limit":null})", "invalid type: null, expected u64 at line 1 column 13"},
        {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
    };
    for (const Case& c : cases) {
        // The defaults live in the variables themselves, so they are set anew for each row;
        // otherwise a value read by one row would be the default of the next.
        std::uint64_t limit = 200;
        bool flag = false;
        auto read = json::read_record(json::parse(c.text).value(), record,
                                      {json::defaulted_field("limit", limit), json::defaulted_field("flag", flag)});
        const std::string outcome =
            read ? "ok:" + std::to_string(limit) + "," + (flag ? "true" : "false") : read.error().to_string();
        EXPECT_EQ(outcome, c.expected) << c.text;
    }
}

TEST(JsonRecord, ChainsReadsWithoutMonadicMembers) {
    // Chains parse and read_item into one result. If parsing fails, read_item is not called and
    // the parser's error comes out unchanged, as the second check shows with its missing bracket.
    auto size_of = [](std::string_view text) {
        return json::and_then(json::parse(text), [](json::Value v) { return read_item(v, {.name = "struct Item"}); });
    };
    EXPECT_EQ(outcome(json::transform(size_of(R"(["a",9,"done",null])"), [](Item item) { return item.size; })), "ok:9");
    EXPECT_EQ(size_of(R"(["a",9,"done",null)").error().to_string(), "EOF while parsing a list at line 1 column 18");
}

TEST(JsonRecord, ReadsNestedRecordsThroughCustomReaders) {
    // Reads a list of records and an optional record inside another record. The inner readers work
    // on values of the same tree, so their errors carry positions in the whole text and need no
    // adjustment.
    auto read_outer = [](std::string_view text) {
        // One reader serves both places: as_array applies it to each element, and the optional
        // field applies it to a value that is not null.
        auto read_one = [](const json::Value& v) { return read_item(v, {.name = "struct Item"}); };
        std::string name;
        std::vector<Item> items;
        std::optional<Item> main;
        auto done = json::read_record(
            parsed(text), {.name = "struct Outer"},
            {
                json::field("name", name),
                json::field("items", items, [&](const json::Value& v) { return json::as_array(v, read_one); }),
                json::field("main", main, read_one),
            });
        if (!done) return done.error().to_string();
        return name + ":" + std::to_string(items.size()) + ":" + (main ? main->id : "-");
    };
    // The two elements use different forms, one an array and one an object, which shows that the
    // form is chosen per value and not per list.
    EXPECT_EQ(read_outer(R"({"name":"n","items":[["a",1,"done",null],{"id":"b","size":2,"phase":"queued"}],"main":null})"),
              "n:2:-");
    EXPECT_EQ(read_outer(R"({"name":"n","items":[],"main":["m",1,"done",null]})"), "n:0:m");
    // The position is the closing brace of the inner object, column 51, not the end of the outer
    // record.
    EXPECT_EQ(read_outer(R"({"name":"n","items":[["a",1,"done",null],{"id":"b"}]})"),
              "missing field `size` at line 1 column 51");
    EXPECT_EQ(read_outer(R"({"name":"n","items":{}})"), "invalid type: map, expected a sequence at line 1 column 20");
}

// What a user reads of a refused file: the fault in plain words, the innermost key concerned, and
// where the reader stood.
TEST(JsonRecord, SaysEachFaultInPlainWords) {
    // Follows a text through both stages, parsing and then reading, and returns the plain wording
    // of whichever fails first. Syntax, depth and size faults come from the parser and name no
    // key.
    auto said = [](std::string_view text, json::ParseOptions options = {}) -> std::string {
        auto value = json::parse(text, options);
        if (!value) return value.error().plain();
        std::string name;
        std::vector<Item> items;
        std::vector<std::string> tags;
        auto read_one = [](const json::Value& v) { return read_item(v, {.name = "struct Item"}); };
        // Unknown keys are refused on the outer record alone; read_item gets a record with the
        // default policy.
        auto done = json::read_record(
            *value, {.name = "struct Outer", .unknown_keys = json::UnknownKeys::Refuse},
            {
                json::field("name", name),
                json::field("items", items, [&](const json::Value& v) { return json::as_array(v, read_one); }),
                json::field("tags", tags),
            });
        return done ? "ok" : done.error().plain();
    };
    const std::string item = R"({"id":"a","size":1,"phase":"done"})";
    const std::string items = R"("items":[)" + item + "]";
    struct Case {
        std::string text;
        std::string expected;
    };
    // The key named is the nearest one around the fault: "size" and not "items" for a bad number
    // inside an item. An array element has no key of its own, so a wrong element of tags is blamed
    // on "tags". A missing field is named itself, at the brace that closes its record, here byte
    // 57.
    const Case cases[] = {
        {R"({"name":"n",)" + items + R"(,"tags":[]})", "ok"},
        {R"({"name":"n",)" + items + "}", R"("tags" is missing at line 1 column 57)"},
        {R"({"name":"n","x":1})", R"("x" is not expected at line 1 column 15)"},
        {R"({"name":"n","name":"m"})", R"("name" is given twice at line 1 column 18)"},
        {R"({"name":1})", R"("name" is of the wrong kind at line 1 column 9)"},
        {R"({"tags":["a",2]})", R"("tags" is of the wrong kind at line 1 column 14)"},
        {R"({"items":[{"id":"a","size":-1}]})", R"("size" is out of range at line 1 column 29)"},
        {R"({"items":[{"id":"a","size":1,"phase":"late"}]})",
         R"("phase" is not one of the values allowed at line 1 column 43)"},
        {R"({"name":"n")", "it is not well-formed JSON at line 1 column 11"},
        {std::string(128, '['), "its values are nested too deeply at line 1 column 128"},
    };
    for (const Case& c : cases) EXPECT_EQ(said(c.text), c.expected) << c.text;
    // The bound has room for one bare value, which the array uses up, so the first zero at column
    // 2 is refused.
    EXPECT_EQ(said("[0,0]", {.max_kept_bytes = json::kept_bytes(false, 0)}),
              "it holds too much data to read at line 1 column 2");
}

TEST(JsonRecord, NamesTheFieldsOfSmallRecords) {
    bool flag = false;
    std::uint8_t level = 0;
    // The field list is a temporary that lasts until the call returns, which is long enough
    // because read_record finishes within it. flag and level are shared by all calls below.
    auto read = [&](std::string_view text, std::initializer_list<json::Field> fields) {
        const json::Record record{.name = "struct Small", .unknown_keys = json::UnknownKeys::Refuse};
        auto done = json::read_record(parsed(text), record, fields);
        return done ? "ok"s : done.error().to_string();
    };
    EXPECT_EQ(read(R"({"x":1})", {}), "unknown field `x`, there are no fields at line 1 column 4");
    EXPECT_EQ(read(R"({"x":1})", {json::field("flag", flag), json::field("level", level)}),
              "unknown field `x`, expected `flag` or `level` at line 1 column 4");
    // An empty array is too short even for one field, and the count is worded in the singular.
    EXPECT_EQ(read("[]", {json::field("flag", flag)}), "invalid length 0, expected struct Small with 1 element at line 1 column 2");
    // Keys may come in another order than the fields. The range is that of the bound variable, an
    // 8-bit integer, so 300 is refused right after its last digit at column 12.
    EXPECT_EQ(read(R"({"level":300,"flag":true})", {json::field("flag", flag), json::field("level", level)}),
              "invalid value: integer `300`, expected u8 at line 1 column 12");
    EXPECT_EQ(read(R"({"level":30,"flag":true})", {json::field("flag", flag), json::field("level", level)}), "ok");
    // Checked after the last, successful read, since "ok" alone does not show that the values
    // reached the variables.
    EXPECT_TRUE(flag);
    EXPECT_EQ(level, 30);
}

}  // namespace
