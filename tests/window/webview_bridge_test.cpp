// The messages between the page and the window, without a window: what the page may post, how
// answers and events are framed, and that every call gets exactly one answer.
#include "window/webview_bridge.hpp"
#include "window/webview_dialog.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace bridge = oskavel_desktop::webview_bridge;
namespace dialog = oskavel_desktop::webview_dialog;

// Checks the text that crosses between page and window, as plain functions on strings. Incoming
// text goes through parse_message, which gives a variant of invoke or dialog message, or an error
// text. Outgoing text is built by dialog_answer_json, deliver_script and Reply, which hands
// finished envelopes to a sink the test supplies. The last test covers the file patterns built for
// the dialog's extension filters. The tests share no state and can run in any order.
TEST(WebviewBridge, InvokeMessagesCarryTheNameAndArgumentsUnchanged) {
    struct Case {
        const char* text;
        const char* command;
        bridge::json::Kind args_kind;
        // Counts object members only, so the array [1] expects 0 although it holds an element.
        std::size_t members;
    };
    const Case cases[] = {
        {R"({"kind":"invoke","command":"cancel_scan","args":{"jobId":"scan-1","state":1}})", "cancel_scan",
         bridge::json::Kind::Object, 2},
        {R"({"kind":"invoke","command":"get_app_status","args":{}})", "get_app_status", bridge::json::Kind::Object, 0},
        // No arguments at all reads as an empty object; anything else is the registry's to judge.
        {R"({"kind":"invoke","command":"get_app_status"})", "get_app_status", bridge::json::Kind::Object, 0},
        {R"({"kind":"invoke","command":"x","args":[1]})", "x", bridge::json::Kind::Array, 0},
        {R"({"kind":"invoke","command":"Start_scan ","args":null})", "Start_scan ", bridge::json::Kind::Null, 0},
    };
    for (const Case& c : cases) {
        auto message = bridge::parse_message(c.text);
        ASSERT_TRUE(message) << c.text << ": " << message.error();
        auto* invoke = std::get_if<bridge::InvokeMessage>(&*message);
        ASSERT_NE(invoke, nullptr) << c.text;
        // Compared exactly: "Start_scan " keeps its capital and its trailing space, so a near miss
        // is not turned into a known command here.
        EXPECT_EQ(invoke->command, c.command);
        EXPECT_EQ(invoke->args.kind, c.args_kind) << c.text;
        EXPECT_EQ(invoke->args.members.size(), c.members) << c.text;
    }
}

TEST(WebviewBridge, DialogMessagesReadTheirOptions) {
    auto message = bridge::parse_message(
        R"({"kind":"dialog","options":{"directory":false,"multiple":true,"title":"Choose a disk image",)"
        R"("filters":[{"name":"Disk images","extensions":["dmg","img"]}],"defaultPath":"/ignored"}})");
    ASSERT_TRUE(message) << message.error();
    // The text's defaultPath has no counterpart here: an unknown option must be ignored, not
    // refused.
    bridge::DialogOptions expected{false, true, "Choose a disk image", {{"Disk images", {"dmg", "img"}}}};
    EXPECT_EQ(std::get<bridge::DialogMessage>(*message).options, expected);

    // A null option counts as absent, so the result equals default-constructed options.
    auto defaults = bridge::parse_message(R"({"kind":"dialog","options":{"directory":null}})");
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(std::get<bridge::DialogMessage>(*defaults).options, bridge::DialogOptions{});
}

TEST(WebviewBridge, UnusableMessagesAreRefusedWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "unreadable host message: "},
        {"[]", "unreadable host message: not an object"},
        {R"({"command":"x"})", "unreadable host message: no kind"},
        {R"({"kind":"invoke","command":5})", "unreadable host message: no command name"},
        {R"({"kind":"emit","command":"x"})", "unreadable host message: unknown kind emit"},
        {R"({"kind":"dialog","options":{"multiple":"yes"}})",
         "invalid dialog options: invalid type: string \"yes\", expected a boolean"},
        {R"({"kind":"dialog","options":{"filters":[{"name":"x"}]}})", "invalid dialog options: missing field `extensions`"},
    };
    for (const auto& [text, reason] : cases) {
        auto message = bridge::parse_message(text);
        ASSERT_FALSE(message) << text;
        // Only the start is compared, because parser detail may follow the fixed part, as with
        // "not json", whose expected text stops after the colon.
        EXPECT_TRUE(message.error().starts_with(reason)) << text << " gave " << message.error();
    }
}

TEST(WebviewBridge, DialogAnswersBecomeJsonAndPathsThatAreNotUtf8AreRefused) {
    EXPECT_EQ(bridge::dialog_answer_json(std::monostate{}).value(), "null");
    EXPECT_EQ(bridge::dialog_answer_json(std::string("/Volumes/Data \"x\"")).value(), R"("/Volumes/Data \"x\"")");
    EXPECT_EQ(bridge::dialog_answer_json(std::vector<std::string>{"/a", "/b"}).value(), R"(["/a","/b"])");
    // An empty list stays [] and is distinct from null, the answer when there is no path at all.
    EXPECT_EQ(bridge::dialog_answer_json(std::vector<std::string>{}).value(), "[]");
    // Replacing the bad byte would hand the page a path that names another file.
    EXPECT_FALSE(bridge::dialog_answer_json(std::string("/tmp/caf\xe9")));
    // One bad path refuses the whole list; "/ok" is not returned without its neighbour.
    EXPECT_FALSE(bridge::dialog_answer_json(std::vector<std::string>{"/ok", "/bad\xff"}));
}

TEST(WebviewBridge, EventScriptsPassNameAndPayloadAsStringLiterals) {
    // The payload is JSON text passed as a string, so its quotes are escaped once more:
    // {"jobId":"a"} becomes "{\"jobId\":\"a\"}". The && makes the script do nothing on a page
    // without the host object.
    EXPECT_EQ(bridge::deliver_script("scan-progress", R"({"jobId":"a"})"),
              R"(window.__OSKAVEL_HOST__&&window.__OSKAVEL_HOST__.__deliver("scan-progress","{\"jobId\":\"a\"}");)");
    // Quotes, backslashes and line ends stay inside the literals.
    EXPECT_EQ(bridge::deliver_script("x\");alert(1);//", "\"\\\n"),
              R"(window.__OSKAVEL_HOST__&&window.__OSKAVEL_HOST__.__deliver("x\");alert(1);//","\"\\\n");)");
}

TEST(WebviewBridge, ReplyAnswersOnceFromAnyThreadAndNeverLeavesACallHanging) {
    std::mutex mutex;
    std::vector<std::string> sent;
    auto sink = [&](std::string envelope) {
        // The sink may run on whichever thread answers, so the vector is guarded.
        std::lock_guard hold(mutex);
        sent.push_back(std::move(envelope));
    };
    {
        bridge::Reply reply("get_app_status", sink);
        bridge::Reply copy = reply;
        // Copies share one answer state. join() makes the worker's ok() come first, so the
        // error_text("late") below must be dropped, and the original reports answered although
        // only its copy was used.
        std::thread([copy] { copy.ok(R"({"engine":null})"); }).join();
        reply.error_text("late");
        EXPECT_TRUE(reply.answered());
    }
    { bridge::Reply reply("cancel_scan", sink); }
    {
        bridge::Reply reply("x", sink);
        reply.error(R"({"code":"busy","message":"m","retryable":true})");
    }
    // The blocks above end each Reply before this check. That yields the second envelope, sent
    // when an unanswered Reply is destroyed, and fixes the order. The third shows error()
    // embedding its JSON as an object, not as a quoted string.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"ok":{"engine":null}})",
                        R"({"error":"Command cancel_scan ended without a reply"})",
                        R"({"error":{"code":"busy","message":"m","retryable":true}})",
                    }));
    EXPECT_EQ(bridge::command_not_found("startScan"), "Command startScan not found");
}

TEST(WebviewDialog, ExtensionFiltersMatchEitherCaseAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"dmg", "*.[dD][mM][gG]"}, {"E01", "*.[eE]01"}, {"*", "*"}, {"a*b", "*.[aA][*][bB]"}, {"", "*."},
    };
    // Each letter becomes a bracket pair and digits stay, so E01 gives *.[eE]01. A lone * matches
    // everything, but a star inside an extension is bracketed as [*] to match only itself.
    for (const auto& [extension, pattern] : cases) EXPECT_EQ(dialog::case_insensitive_pattern(extension), pattern);
}

}  // namespace
