// The application as the window tests drive it: the same start-up, setup and commands as the
// shipped program, plus WebKit automation for WebDriver, data and runtime directories of the test's
// own, a dialog answered by script and a few commands that only tests call.
//
//   oskavel_desktop_test [--automation] --data-dir DIR --runtime-dir DIR
//
// Test commands: test_echo {value} replies value; test_fail {value} fails with value;
// test_emit_events {event, count, payload} sends count events, each with payload or else
// {"seq": i}, from a worker thread, then replies from there; test_script_dialog
// {answers: [null | path | [paths]]} queues the dialog's answers (none left: cancelled);
// test_hide_window hides the window "main".
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "root_side/broker.hpp"
#include "startup/startup.hpp"
#include "window/webview.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace webview = oskavel_desktop::webview;
namespace bridge = oskavel_desktop::webview_bridge;
namespace dialog = oskavel_desktop::webview_dialog;

// One instance is shared by the window options, which open it, and the command handler, which
// fills its queue; the mutex guards that queue between the two.
class ScriptedDialog final : public dialog::OpenDialog {
public:
    void open(const dialog::DialogOptions&, GtkWindow*, std::function<void(dialog::DialogAnswer)> done) override {
        dialog::DialogAnswer answer;
        {
            // The lock covers just the queue and is released before done runs, so a callback that
            // calls open or script again does not deadlock on this non-recursive mutex.
            std::lock_guard hold(mutex_);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        // The answer is delivered synchronously, before open returns. With an empty queue it is
        // still the default-constructed one, which stands for a cancelled dialog.
        done(std::move(answer));
    }
    void script(std::deque<dialog::DialogAnswer> answers) {
        std::lock_guard hold(mutex_);
        // A new script replaces the queue, so answers left over from an earlier one are dropped.
        answers_ = std::move(answers);
    }

private:
    std::mutex mutex_;
    std::deque<dialog::DialogAnswer> answers_;
};

// Returns the first member with this key, or nullptr if there is none. The pointer refers into
// object and is valid only while object lives unchanged.
const json::Value* member(const json::Value& object, std::string_view key) {
    for (const auto& m : object.members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}


// A missing member is written as JSON null, so test_echo without a value replies null.
std::string to_json(const json::Value* value) {
    json::Writer writer;
    if (value == nullptr) {
        writer.null();
    } else {
        writer.value(*value);
    }
    return writer.take();
}

// Wraps next: the test commands are handled here and return true, and other names pass through
// with next's own result. The handler keeps a reference to host, which must outlive it, but shares
// ownership of scripted.
bridge::CommandHandler test_commands(webview::Host& host, std::shared_ptr<ScriptedDialog> scripted,
                                     bridge::CommandHandler next) {
    return [&host, scripted, next](const std::string& command, const json::Value& args, const bridge::Reply& reply) {
        if (command == "test_echo") {
            reply.ok(to_json(member(args, "value")));
        } else if (command == "test_fail") {
            reply.error(to_json(member(args, "value")));
        } else if (command == "test_emit_events") {
            const json::Value* event = member(args, "event");
            const json::Value* count = member(args, "count");
            std::string name = event != nullptr ? event->text : "test-event";
            std::uint64_t total = count != nullptr ? count->unsigned_integer : 0;
            const json::Value* payload = member(args, "payload");
            // Serialised before the thread starts, because args is a reference the thread must not
            // rely on after this call. An explicit null payload still counts as given and is sent
            // as null, not as a sequence number.
            std::optional<std::string> given = payload != nullptr ? std::optional(to_json(payload)) : std::nullopt;
            // The thread copies everything but host, which must stay alive until the loop and
            // reply are done. A count of 2 without payload emits {"seq":0} and {"seq":1}; a
            // missing count emits nothing and still replies.
            std::thread([&host, name, total, given, reply] {
                for (std::uint64_t i = 0; i < total; ++i) {
                    host.emit(name, given ? *given : "{\"seq\":" + std::to_string(i) + "}");
                }
                reply.ok("true");
            }).detach();
        } else if (command == "test_script_dialog") {
            std::deque<dialog::DialogAnswer> answers;
            if (const json::Value* list = member(args, "answers")) {
                // For example, [null, "/a", ["/b", "/c"]] queues a cancelled answer, a single path
                // and a list of two paths, in that order.
                for (const auto& item : list->items) {
                    if (item.kind == json::Kind::String) {
                        answers.emplace_back(item.text);
                    } else if (item.kind == json::Kind::Array) {
                        std::vector<std::string> paths;
                        for (const auto& path : item.items) paths.push_back(path.text);
                        answers.emplace_back(std::move(paths));
                    } else {
                        answers.emplace_back();
                    }
                }
            }
            // Without an answers list the deque is empty, which clears the earlier script.
            scripted->script(std::move(answers));
            reply.ok("true");
        } else if (command == "test_hide_window") {
            host.hide_main_window();
            reply.ok("true");
        } else {
            return next(command, args, reply);
        }
        return true;
    };
}

}  // namespace

int main(int argc, char** argv) {
    namespace broker = oskavel_desktop::broker;
    const std::vector<std::string> args(argv, argv + argc);
    // The broker sees the arguments first; if it returns an exit code, the process ends here and
    // no window options are built.
    if (auto code = broker::entry(args)) std::_Exit(*code);

    webview::Options options = oskavel_desktop::startup::shell_options(args);
    // Set whether or not --automation was passed, so the loop below just skips that flag.
    options.automation = true;
    auto scripted = std::make_shared<ScriptedDialog>();
    options.dialog = scripted;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--automation") continue;
        // A flag in last place has no value to take, so it falls through to the unknown-argument
        // error and exit code 64.
        if (args[i] == "--data-dir" && i + 1 < args.size()) {
            options.data_dir = args[++i];
        } else if (args[i] == "--runtime-dir" && i + 1 < args.size()) {
            options.runtime_dir = args[++i];
        } else {
            std::cerr << "oskavel_desktop_test: unknown argument " << args[i] << '\n';
            std::_Exit(64);
        }
    }
    int code = oskavel_desktop::startup::run(
        std::move(options),
        [scripted](webview::Host& host, bridge::CommandHandler next) {
            return test_commands(host, scripted, std::move(next));
        },
        webview::create_host);
    // _Exit does not flush stdio buffers or run static destructors, so pending output has to be
    // written first.
    std::fflush(nullptr);
    std::_Exit(code);
}
