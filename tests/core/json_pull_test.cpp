/*
 * Holds the pull reader against the tree parser: the same text goes through both, and either the
 * trees with their positions or the error texts must match. The second test does this for records,
 * where fields are read straight from the text on one side and from a parsed tree on the other.
 * Error texts carry line and column, so comparing them compares the place as well.
 */
#include "base/json_pull.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace json = oskavel_core::base::json;

namespace {

::testing::AssertionResult same_tree(const json::Value& a, const json::Value& b) {
    // Sizes are compared before any element, so the loops below can index b by the length of a.
    if (a.kind != b.kind || a.boolean != b.boolean || a.unsigned_integer != b.unsigned_integer ||
        a.negative_integer != b.negative_integer || a.text != b.text || a.begin != b.begin || a.end != b.end ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
        return ::testing::AssertionFailure() << "differ at offset " << a.begin.offset;
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        // The failure is passed up unchanged, so the message names the innermost value or member
        // that differs.
        if (auto same = same_tree(a.items[i], b.items[i]); !same) return same;
    }
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        const auto& x = a.members[i];
        const auto& y = b.members[i];
        // Members are matched by position and not by key, so their order and repeated keys have to
        // agree too.
        if (x.key != y.key || x.key_end != y.key_end || x.before_colon != y.before_colon) {
            return ::testing::AssertionFailure() << "member " << x.key << " differs";
        }
        if (auto same = same_tree(x.value, y.value); !same) return same;
    }
    return ::testing::AssertionSuccess();
}

json::Result<json::Value> pull_whole(std::string_view text) {
    json::PullReader reader(text);
    auto value = reader.value();
    if (!value) return value;
    // value() reads one value and finish() then demands that only blanks follow; parse() covers
    // both in one call. Without it "1 2" would pass here as 1.
    if (auto end = reader.finish(); !end) return json::fail(end.error());
    return value;
}

// The pull reader takes what parse() takes, with the same trees and positions, and refuses what it
// refuses, at the same place for faults of structure.
TEST(JsonPullReader, AgreesWithTheTreeParser) {
    // Includes the largest unsigned 64-bit integer and the number just above it, a surrogate pair,
    // and an object with the same key twice.
    const char* accepted[] = {
        "0", " -0 ", "-12", "1.5e3", "18446744073709551615", "18446744073709551616", "true", "null",
        "\"a\\u00e9\\ud83d\\ude00\"", "[]", "{}", "[1,[2,{\"a\":[]}],\"x\"]",
        "\n{ \"k\" :\t1 ,\r\n \"k\":{\"z\":null}}\n", "[\"\xC4\x81\"]",
    };
    for (const char* text : accepted) {
        auto tree = json::parse(text);
        ASSERT_TRUE(tree) << text;
        auto pulled = pull_whole(text);
        ASSERT_TRUE(pulled) << text << ": " << pulled.error().to_string();
        EXPECT_TRUE(same_tree(*tree, *pulled)) << text;
    }
    // The byte order mark is split from the "1" because a hex escape takes in every hex digit that
    // follows it.
    const char* refused_alike[] = {
        "", "   ", "[", "[1", "[1,", "[1,]", "[1 2]", "{", "{\"a\"", "{\"a\":", "{\"a\":1,}", "{\"a\" 1}",
        "{1:2}", "{\"a\":1 \"b\":2}", "1 2", "[01]", "01", "]", "[}", "{\"a\":}", "\xEF\xBB\xBF" "1",
        "[\"abc", "tru", "nul]", "-", "[-]", "1e999",
    };
    std::vector<std::string> refused(std::begin(refused_alike), std::end(refused_alike));
    // The length is spelled out here, as a string made from the bare literal would end at the NUL
    // and become a valid "[1]".
    refused.push_back(std::string("[1]\0", 4));  // the tokenizer alone would stop at the NUL
    refused.push_back(std::string("[\0]", 3));
    for (const std::string& text : refused) {
        auto tree = json::parse(text);
        ASSERT_FALSE(tree) << text;
        auto pulled = pull_whole(text);
        ASSERT_FALSE(pulled) << text;
        EXPECT_EQ(pulled.error().to_string(), tree.error().to_string()) << text;
    }
    // Deeper than the limit.
    EXPECT_FALSE(pull_whole(std::string(128, '[') + std::string(128, ']')));
    // Nesting of 127 arrays passes and 128 fails, which pins the limit from both sides.
    EXPECT_TRUE(pull_whole(std::string(127, '[') + std::string(127, ']')));
    // A tree past its bound: refused at the same value, the same place.
    const std::string text = "{\"a\":[1,-0,2.5e1,\"x\\u00e9\"],\"bb\":{\"c\":null}}";
    int kept = 0;
    // The bound grows in small steps, so the refusal falls on different values of the text, and
    // both readers must give up at the same one.
    for (std::size_t bound = 0; bound < 10 * json::kept_bytes(true, 0); bound += 7) {
        auto tree = json::parse(text, {.max_kept_bytes = bound});
        json::PullReader reader(text, {.max_kept_bytes = bound});
        auto pulled = reader.value();
        ASSERT_EQ(tree.has_value(), pulled.has_value()) << bound;
        kept += tree.has_value();
        if (!tree) {
            EXPECT_EQ(pulled.error().to_string(), tree.error().to_string()) << bound;
        }
    }
    // At least one bound has to let the tree through; otherwise the loop would have compared
    // nothing but refusals.
    EXPECT_GT(kept, 0);
}

TEST(JsonPullReader, RecordsReadAsTheyCome) {
    std::uint64_t a = 0;
    std::string b;
    // The fields refer to a and b, which all rows share and overwrite, so the rows compare only
    // error texts and not values.
    const std::array fields = {json::pulled(json::field("a", a)), json::pulled(json::field("b", b))};
    const json::Record record{"struct Pair", json::Duplicates::Refuse, json::UnknownKeys::Refuse};
    struct Case {
        const char* text;
        const char* expected;  // empty when accepted
    };
    // A record may come as an object in any key order or as an array in field order. Positions are
    // where the fault is known: the missing `b` at the closing brace, column 7, and the repeated
    // `a` at the closing quote of its second key, column 18.
    const Case cases[] = {
        {"{\"b\":\"x\",\"a\":7}", ""},
        {"[7,\"x\"]", ""},
        {"{\"a\":7}", "missing field `b` at line 1 column 7"},
        {"{\"a\":7,\"b\":\"x\",\"a\":8}", "duplicate field `a` at line 1 column 18"},
        {"{\"a\":7,\"c\":1}", "unknown field `c`, expected `a` or `b` at line 1 column 10"},
        {"[7]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
        {"[7,\"x\",9]", "trailing characters at line 1 column 8"},
        {"{\"a\":-1,\"b\":\"x\"}", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
        {"5", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
    };
    for (const Case& c : cases) {
        json::PullReader reader(c.text);
        auto read = json::read_record(reader, record, fields);
        // finish() runs only after a good read, so the first error is not overwritten.
        if (read) read = reader.finish();
        EXPECT_EQ(read ? "" : read.error().to_string(), c.expected) << c.text;
        // The tree reader says the same of the same text.
        auto tree = json::parse(c.text);
        ASSERT_TRUE(tree);
        auto by_tree = json::read_record(*tree, record, {json::field("a", a), json::field("b", b)});
        EXPECT_EQ(by_tree ? "" : by_tree.error().to_string(), c.expected) << c.text;
    }
    // Unknown keys may be skipped, whole values and all.
    json::PullReader reader("{\"z\":{\"deep\":[1,{}]},\"a\":1,\"b\":\"y\"}");
    const json::Record lenient{"struct Pair", json::Duplicates::Refuse, json::UnknownKeys::Ignore};
    // The unknown value has to be passed over whole, nested array and object included, or the
    // reader would not stand at "a" next. No earlier row sets a to 1 or b to "y", so old values
    // cannot satisfy the checks.
    ASSERT_TRUE(json::read_record(reader, lenient, fields));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, "y");
}

}  // namespace
