// The real window under test: a private Xvfb display, WebKitWebDriver on a free port, and a
// WebDriver session that starts the test build of the application and runs scripts in its page.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

namespace oskavel_tests::webdriver {

namespace json = oskavel_core::base::json;

// Why the window tests cannot run here, or nothing when Xvfb and WebKitWebDriver are installed.
std::optional<std::string> missing_tools();

// Our environment with these entries set (or, with an empty value, removed).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

class VirtualDisplay {
public:
    // Starts Xvfb on a display number it picks itself; empty on failure, with the reason in `why`.
    static std::optional<VirtualDisplay> start(std::string& why);
    const std::string& name() const { return name_; }  // ":N"

private:
    VirtualDisplay() = default;
    std::optional<oskavel_core::base::process::Child> server_;
    std::string name_;
};

struct Response {
    int status = 0;
    json::Value body;
};

class Session {
public:
    // Starts WebKitWebDriver on `display` and a session running `binary` with `args`. With a
    // `launcher` (setpriv and its options), the driver and so the application run through it.
    // An `attachable` application is started by the test itself and reached through its inspector
    // port, so that a new session can reach it after the driver ended one (it does when the
    // page's process ends).
    static std::optional<Session> start(const VirtualDisplay& display, const std::string& binary,
                                        const std::vector<std::string>& args, std::string& why,
                                        const std::vector<std::string>& launcher = {}, bool attachable = false);
    Session(Session&&) = default;
    Session& operator=(Session&&) = default;
    ~Session();

    // The command's "value"; a WebDriver error fails the calling test with its message.
    json::Value command(const std::string& method, const std::string& path, const std::string& body = "{}");
    json::Value title() { return command("GET", "/title"); }
    // Runs `script` as a function body; `arguments[0]` is the callback that ends it.
    json::Value execute_async(const std::string& script);
    json::Value execute(const std::string& script);
    // Runs `script`, which ends the page or its window, without asking for its answer: the window
    // may go before the driver hears back, which the driver then reports as an error.
    void execute_ending(const std::string& script);

    // Whether the JavaScript expression `condition` became true in the page within `timeout`, the
    // time a quiet machine needs at most, widened as a hang guard.
    bool wait_until(const std::string& condition, std::chrono::milliseconds timeout);
    // Like wait_until, while the page may be gone or loading again: the driver's failures until
    // then are no test failure, and a session the driver ended is opened again (attachable only).
    bool wait_through_reload(const std::string& condition, std::chrono::milliseconds timeout);
    // The WebKit page processes (WebKitWebProcess) of the application the driver started.
    std::vector<pid_t> page_processes() const;
    // Ends the page's one process as a crash would; its pid, or 0 (with a test failure) when the
    // window has none or several.
    pid_t end_page();
    // Whether a page process other than `ended` came up.
    bool page_came_back(pid_t ended);
    // What the application wrote to its error output so far (attachable only).
    std::string app_log() const;
    // A click on, or typing into, the first element matching `css` (a test failure when none
    // matches, or the button is disabled).
    void click(const std::string& css);
    void type(const std::string& css, const std::string& text);
    // The text of the first element matching `css`, white space collapsed; "(none: css)" when none.
    std::string text_of(const std::string& css);
    // The next answers of the test build's scripted open dialog, in order.
    void script_dialog(const std::vector<std::string>& paths);
    // The window as it is now, as PNG bytes written to `path`; false (with a test failure) if not.
    bool screenshot(const std::string& path);

private:
    Session() = default;
    bool open(std::string& failure);
    int port_ = 0;
    std::string id_;
    std::string capabilities_;
    std::optional<oskavel_core::base::process::Child> driver_;
    std::optional<oskavel_core::base::process::Child> app_;  // when attachable
    oskavel_core::base::files::UniqueFd app_log_;             // its error output, when attachable
};

// A test of the test build's window: its display and WebDriver session, and the application's data
// and runtime folders, which the test sets before it opens the window.
class WindowTest : public testing::Test {
protected:
    // The window goes before the filesystems it may still hold open.
    void TearDown() override {
        session.reset();
        display.reset();
    }

    // Opens the window (on the display of an earlier one, if any) and waits until the page has
    // listed the drives and loaded its history.
    void open_window();
    void script_dialog(const std::vector<std::string>& paths) { session->script_dialog(paths); }
    // Closes the window as a person does with its close button: the window manager's request,
    // which the application may answer by asking first (WebDriver's own close skips that).
    void close_as_a_person();
    // Whether the window answered a window manager's ping within `limit`: a window manager marks a
    // window whose application leaves it unanswered for a few seconds "not responding". Empty when
    // it answered, else why not ("no shown window is titled …" once it is gone).
    std::string unanswered_ping(std::chrono::seconds limit);
    std::string text_of(const std::string& css) { return session->text_of(css); }
    // Saves the window as ui-screenshots/window-`name`.png in the build folder, for a person to look at.
    void screenshot(const std::string& name);

    std::string data, runtime;
    // How the application is started: empty for the test's own user, else setpriv and its options.
    std::vector<std::string> launcher;
    // Whether a session can reach the application again after its page's process ended.
    bool attachable = false;
    std::optional<VirtualDisplay> display;
    std::optional<Session> session;
};

// One HTTP/1.1 request to 127.0.0.1:port, Connection: close.
std::optional<Response> http(int port, const std::string& method, const std::string& path, const std::string& body);

// A JSON value as compact text, for messages and comparisons.
std::string to_json(const json::Value& value);
// A JavaScript (JSON) string literal of `text`.
std::string js_string(std::string_view text);

}  // namespace oskavel_tests::webdriver
