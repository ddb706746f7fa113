// The page's side of the window: the host object injected before any page script, the messages it
// posts to the native side, the replies it gets back and the events the native side delivers.
// Nothing here touches GTK, so the rules can be tested without a display.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace oskavel_desktop::webview_bridge {

namespace json = oskavel_core::base::json;

// The script-message handler the host object posts to.
inline constexpr std::string_view handler_name = "oskavel";

// The user script that defines window.__OSKAVEL_HOST__ at document start.
std::string_view host_script();

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    bool operator==(const FileFilter&) const = default;
};

struct DialogOptions {
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    bool operator==(const DialogOptions&) const = default;
};

struct InvokeMessage {
    std::string command;
    json::Value args;
};
struct DialogMessage {
    DialogOptions options;
};
// The page closes its window. WebKit honours the page's own window.close() only while the page has
// not navigated within itself (a followed "#…" link leaves an entry in its history): this message
// is honoured always.
struct CloseMessage {};
using Message = std::variant<InvokeMessage, DialogMessage, CloseMessage>;

// The page's message text, {"kind":"invoke",…}, {"kind":"dialog",…} or {"kind":"close"}; on
// refusal, the reason.
std::expected<Message, std::string> parse_message(std::string_view text);

// No choice (cancelled), one path, or several.
using DialogAnswer = std::variant<std::monostate, std::string, std::vector<std::string>>;
// The answer as JSON; a path that is not UTF-8 cannot travel as JSON text unchanged and is refused
// rather than handed on altered.
std::expected<std::string, std::string> dialog_answer_json(const DialogAnswer& answer);

// {"ok":value} or {"error":value}, from a value already in JSON form.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view value_json);
std::string json_string(std::string_view text);

// "Command {} not found": the answer when no handler takes a command.
std::string command_not_found(std::string_view command);

// The script that hands one event to the page's listeners.
std::string deliver_script(std::string_view event, std::string_view payload_json);

// The script the window runs when the user closes it: it asks the page with the cancelable event
// "oskavel-close-requested" and evaluates to true when the page keeps the window open (it asks
// the user about running work first, and closes the window itself afterwards, with
// window.__OSKAVEL_HOST__.window.close()).
std::string_view close_request_script();

// The one answer to a page call. Copies share it; the first answer wins and later ones are dropped.
// Any thread may answer: the sink is responsible for getting the envelope to the page. A call whose
// every copy is dropped unanswered is answered with an error, so the page's promise never hangs.
class Reply {
public:
    using Sink = std::function<void(std::string envelope)>;
    Reply(std::string command, Sink sink);

    void ok(std::string_view value_json) const;
    void error(std::string_view value_json) const;
    // A plain message, sent as a JSON string.
    void error_text(std::string_view message) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Takes a page call. Returns false when the command is not one it handles; it has then neither
// read the arguments nor answered.
using CommandHandler = std::function<bool(const std::string& command, const json::Value& args, const Reply& reply)>;

}  // namespace oskavel_desktop::webview_bridge
