/*
 * Translates between the page's JSON messages and the native side's types. The injected script
 * posts a message, parse_message sorts it into one of three requests, and the result returns as an
 * envelope that the script's post function turns into a resolved or rejected promise. Events take
 * the opposite path, through a script that calls __deliver. The state behind a Reply is shared by
 * its copies and lets a single envelope through for each call.
 */
#include "window/webview_bridge.hpp"

#include <atomic>

#include "base/text.hpp"

namespace oskavel_desktop::webview_bridge {

namespace {

// Defined with defineProperty so that page code cannot replace the object the native side talks
// to; `invoke` and friends are arrow functions, so callers may take them off the object.
constexpr std::string_view host_source = R"JS((() => {
  'use strict';
  if (window.__OSKAVEL_HOST__) return;
  const handler = window.webkit.messageHandlers.oskavel;
  const listeners = new Map();
  const post = (message) =>
    handler.postMessage(JSON.stringify(message)).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
      throw reply.error;
    });
  const host = {
    invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args ?? {} }),
    listen: (event, callback) => {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => callback(payload);
      set.add(entry);
      return Promise.resolve(() => { set.delete(entry); });
    },
    dialog: Object.freeze({ open: (options) => post({ kind: 'dialog', options: options ?? {} }) }),
    window: Object.freeze({ close: () => post({ kind: 'close' }) }),
    __deliver: (event, payloadText) => {
      const set = listeners.get(event);
      if (!set || set.size === 0) return;
      const payload = JSON.parse(payloadText);
      for (const entry of [...set]) {
        try { entry(payload); } catch (error) { setTimeout(() => { throw error; }); }
      }
    },
  };
  Object.defineProperty(window, '__OSKAVEL_HOST__', {
    value: Object.freeze(host), writable: false, enumerable: false, configurable: false,
  });
})();
)JS";

json::Result<FileFilter> read_filter(const json::Value& value) {
    FileFilter filter;
    auto read = json::read_record(value, {"struct DialogFilter"},
                                  {json::field("name", filter.name), json::field("extensions", filter.extensions)});
    if (!read) return json::fail(std::move(read.error()));
    return filter;
}

// Fields are read into optionals first, so whatever stays unset takes its default:
// {"multiple":true} gives several files, no folder choice, no title and no filters. The result is
// built only after the whole record was accepted.
json::Result<DialogOptions> read_options(const json::Value& value) {
    std::optional<bool> directory;
    std::optional<bool> multiple;
    std::optional<std::string> title;
    std::optional<std::vector<FileFilter>> filters;
    auto read_filters = [](const json::Value& v) { return json::as_array(v, read_filter); };
    auto read = json::read_record(value, {"struct OpenDialogOptions"},
                                  {json::field("directory", directory), json::field("multiple", multiple),
                                   json::field("title", title), json::field("filters", filters, read_filters)});
    if (!read) return json::fail(std::move(read.error()));
    DialogOptions options;
    options.directory = directory.value_or(false);
    options.multiple = multiple.value_or(false);
    options.title = std::move(title);
    if (filters) options.filters = std::move(*filters);
    return options;
}

// When a key occurs twice the last one wins, as with JSON.parse in the page. The pointer leads
// into `object` and is valid only as long as that value lives.
const json::Value* member(const json::Value& object, std::string_view key) {
    const json::Value* found = nullptr;
    for (const auto& m : object.members) {
        if (m.key == key) found = &m.value;
    }
    return found;
}

}  // namespace

std::string_view host_script() { return host_source; }

// dispatchEvent returns after the listeners have run, so defaultPrevented is final when it is
// read. A listener that calls preventDefault later, for instance after an await, no longer keeps
// the window open. Without `cancelable` the call would have no effect at all.
std::string_view close_request_script() {
    return "(() => { const asked = new Event('oskavel-close-requested', { cancelable: true });"
           " window.dispatchEvent(asked); return asked.defaultPrevented; })()";
}

// Each field's JSON kind is checked before its text is used, and the first problem found ends the
// parse with its reason. The returned message holds its own copies, since the parsed tree ends
// with this call.
std::expected<Message, std::string> parse_message(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected("unreadable host message: " + parsed.error().to_string());
    const json::Value& root = *parsed;
    if (root.kind != json::Kind::Object) return std::unexpected(std::string("unreadable host message: not an object"));
    const json::Value* kind = member(root, "kind");
    if (kind == nullptr || kind->kind != json::Kind::String) {
        return std::unexpected(std::string("unreadable host message: no kind"));
    }
    if (kind->text == "invoke") {
        const json::Value* command = member(root, "command");
        if (command == nullptr || command->kind != json::Kind::String) {
            return std::unexpected(std::string("unreadable host message: no command name"));
        }
        InvokeMessage invoke{command->text, {}};
        invoke.args.kind = json::Kind::Object;
        if (const json::Value* args = member(root, "args")) invoke.args = *args;
        return invoke;
    }
    if (kind->text == "dialog") {
        DialogOptions options;
        // Missing and null options both mean the defaults; any other value has to read as an
        // options record.
        if (const json::Value* given = member(root, "options"); given != nullptr && given->kind != json::Kind::Null) {
            auto read = read_options(*given);
            if (!read) return std::unexpected("invalid dialog options: " + read.error().to_string());
            options = std::move(*read);
        }
        return DialogMessage{std::move(options)};
    }
    if (kind->text == "close") return CloseMessage{};
    return std::unexpected("unreadable host message: unknown kind " + kind->text);
}

// Cancelled gives null, one path gives a string, several give an array, and an empty list gives
// []. A single name that is not UTF-8 refuses the whole selection, so the page does not get a list
// that is silently shorter than what the user chose.
std::expected<std::string, std::string> dialog_answer_json(const DialogAnswer& answer) {
    namespace text = oskavel_core::base::text;
    json::Writer writer;
    if (std::holds_alternative<std::monostate>(answer)) {
        writer.null();
    } else if (const auto* path = std::get_if<std::string>(&answer)) {
        if (!text::is_valid_utf8(*path)) return std::unexpected(std::string("The chosen path cannot be used: its name is not valid UTF-8"));
        writer.string(*path);
    } else {
        writer.begin_array();
        for (const std::string& each : std::get<std::vector<std::string>>(answer)) {
            if (!text::is_valid_utf8(each)) return std::unexpected(std::string("The chosen path cannot be used: its name is not valid UTF-8"));
            writer.string(each);
        }
        writer.end_array();
    }
    return writer.take();
}

// The value is inserted unchecked and must already be JSON: 42 gives {"ok":42}, while an empty
// text gives {"ok":}, which the page cannot parse.
std::string ok_envelope(std::string_view value_json) {
    std::string out = "{\"ok\":";
    out += value_json;
    out += '}';
    return out;
}

// The page tests only for "ok" and otherwise throws the "error" member, so an envelope must carry
// one or the other.
std::string error_envelope(std::string_view value_json) {
    std::string out = "{\"error\":";
    out += value_json;
    out += '}';
    return out;
}

// The result includes its quotes. Invalid UTF-8 is replaced here, unlike in dialog_answer_json,
// where an altered path would name a different file.
std::string json_string(std::string_view text) {
    json::Writer writer;
    writer.string(oskavel_core::base::text::utf8_lossy(text));
    return writer.take();
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// The payload is JSON encoded once more as a string: {"n":1} is passed as "{\"n\":1}", and
// __deliver parses it back. It thus enters the script as a string literal, not as source. The
// leading test makes the script do nothing in a page where the host object is not defined.
std::string deliver_script(std::string_view event, std::string_view payload_json) {
    std::string script = "window.__OSKAVEL_HOST__&&window.__OSKAVEL_HOST__.__deliver(";
    script += json_string(event);
    script += ',';
    script += json_string(payload_json);
    script += ");";
    return script;
}

// Shared by the copies of one Reply and destroyed with the last of them. The sink must hold a
// callable, because the destructor may have to call it and an exception there would end the
// process.
struct Reply::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    void send(std::string envelope) {
        // The exchange sets the flag and returns its old value in one step, so of two threads
        // answering together only one sees false and goes on to the sink.
        if (answered.exchange(true)) return;
        sink(std::move(envelope));
    }
    // Runs on whichever thread drops the last copy, so the sink can be called there too. No other
    // owner is left by then, and a plain load is enough.
    ~State() {
        if (!answered.load()) sink(error_envelope(json_string("Command " + command + " ended without a reply")));
    }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

// The envelope is built before send looks at the flag; a late answer costs that work and is then
// dropped.
void Reply::ok(std::string_view value_json) const { state_->send(ok_envelope(value_json)); }
void Reply::error(std::string_view value_json) const { state_->send(error_envelope(value_json)); }
void Reply::error_text(std::string_view message) const { error(json_string(message)); }
// True as soon as an answer has been claimed, which is just before the sink runs; it does not say
// that the page has received it.
bool Reply::answered() const { return state_->answered.load(); }

}  // namespace oskavel_desktop::webview_bridge
