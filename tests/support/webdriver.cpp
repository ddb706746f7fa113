/*
 * Runs the application's window on a private X display and drives its page over the WebDriver
 * protocol. A display has to exist first; a session then starts WebKitWebDriver on a free port,
 * waits until it answers, and asks it to start the application or to attach to one already
 * running. From then on page work travels as JSON over one short HTTP connection per command,
 * addressed by the session id that opening stored. Checks on the page are scripts that poll inside
 * it, repeated from here until a deadline. The process side, finding and killing page processes,
 * goes through /proc instead of the driver.
 */
#include "support/webdriver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "support/helpers.hpp"

// POSIX leaves this declaration to the program; environment_with reads the array.
extern char** environ;

namespace oskavel_tests::webdriver {

namespace process = oskavel_core::base::process;
namespace files = oskavel_core::base::files;
using namespace std::chrono_literals;

namespace {

bool executable(const char* path) { return access(path, X_OK) == 0; }

constexpr const char* xvfb = "/usr/bin/Xvfb";
constexpr const char* driver = "/usr/bin/WebKitWebDriver";

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket closes on return, so the number is free but not reserved: another process may take it
// before it is used, and Session::start therefore tries again with new ports. The result is 0 when
// the bind fails.
int free_port() {
    files::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    socklen_t length = sizeof address;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The result points into `object`, which must outlive it, and is null when the key is absent. Of
// duplicate keys the first wins.
const json::Value* member(const json::Value& object, std::string_view key) {
    for (const auto& m : object.members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

// Joins the chunks of a chunked HTTP body. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1,
// five bytes are taken from offset 3, and 1 + 2 + 5 + 2 = 10 bytes are dropped; the next size is
// 0, which ends the body with "hello". The number parser stops at the first character that is not
// a hex digit, so a chunk extension after the size is ignored.
std::string decode_chunked(std::string_view body) {
    std::string out;
    while (!body.empty()) {
        auto line_end = body.find("\r\n");
        if (line_end == std::string_view::npos) break;
        std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
        if (size == 0) break;
        out += body.substr(line_end + 2, size);
        // remove_prefix must not go past the end of the view, which a last chunk cut short would
        // otherwise cause.
        body.remove_prefix(std::min(body.size(), line_end + 2 + size + 2));
    }
    return out;
}


}  // namespace

// `data`, `runtime`, `launcher` and `attachable` are read here, so they must be set before the
// call. An ASSERT that fails leaves only this function: a caller that goes on to use `session` has
// to check for the fatal failure itself.
void WindowTest::open_window() {
    static const std::string test_app = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_desktop_test";
    std::string why;
    if (!display) display = VirtualDisplay::start(why);
    ASSERT_TRUE(display) << why;
    session = Session::start(*display, test_app, {"--data-dir", data, "--runtime-dir", runtime}, why, launcher, attachable);
    ASSERT_TRUE(session) << why;
    // While the refresh button is not in the page yet, reading its `disabled` throws; the polling
    // script counts that as not met and tries again.
    ASSERT_TRUE(session->wait_until("document.querySelector('.device-card') &&"
                                    " !document.querySelector('.history [data-action=\"refresh-history\"]').disabled",
                                    60s));
}

// A helper program does the closing, given the display and the window's title. Its success says
// the request was sent, not that the window has gone, since the application may ask first.
void WindowTest::close_as_a_person() {
    ASSERT_TRUE(display);
    process::Command command;
    command.program = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_test_close_window";
    command.args = {display->name(), "Oskavel"};
    auto sent = process::run(std::move(command), std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(sent->status.success()) << sent->stderr_bytes;
}

std::string WindowTest::unanswered_ping(std::chrono::seconds limit) {
    if (!display) return "no display";
    process::Command command;
    command.program = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_test_close_window";
    command.args = {"--ping", std::to_string(limit.count()), display->name(), "Oskavel"};
    // The helper gets `limit` for the ping and the process 30 s more, so that its own verdict
    // comes before the outer deadline: a limit of 5 s gives the run 35 s.
    auto sent = process::run(std::move(command), std::chrono::steady_clock::now() + limit + 30s);
    if (!sent) return sent.error().message;
    return sent->status.success() ? std::string() : sent->stderr_bytes;
}

// Needs an open session. A folder that already exists is no error, and one that cannot be made
// fails the test without ending it.
void WindowTest::screenshot(const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(OSKAVEL_BUILD_DIR) / "ui-screenshots";
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    EXPECT_FALSE(failed) << "could not make " << folder << ": " << failed.message();
    session->screenshot((folder / ("window-" + name + ".png")).string());
}

std::string to_json(const json::Value& value) { return dump(value); }

std::string js_string(std::string_view text) { return json_text(text); }

// Looks at the very paths that the display and the session start, not at PATH, so a tool installed
// elsewhere counts as missing.
std::optional<std::string> missing_tools() {
    if (!executable(xvfb)) return "Xvfb is not installed (Debian package xvfb)";
    if (!executable(driver)) return "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
    return std::nullopt;
}

// Every inherited entry named in `changes` is left out first and the new values are added after,
// so a changed name never appears twice. {"DISPLAY", ":5"} replaces the entry, while
// {"WAYLAND_DISPLAY", ""} only removes it.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto name = std::string(text.substr(0, text.find('=')));
        if (!changes.contains(name)) out.emplace_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) out.push_back(name + "=" + value);
    }
    return out;
}

// With -displayfd the server picks a free display number itself and writes it, ended by a newline,
// to the given descriptor once it is ready. Reading that line from a pipe thus both names the
// display and waits for the server.
std::optional<VirtualDisplay> VirtualDisplay::start(std::string& why) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return std::nullopt;
    }
    files::UniqueFd read_end(pipe_fds[0]);
    files::UniqueFd write_end(pipe_fds[1]);
    process::Command command;
    command.program = xvfb;
    // -noreset keeps the server from resetting when its last client leaves, so one display can
    // serve several windows in turn.
    command.args = {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1200x24", "-noreset"};
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    // The 3 here must match the number after -displayfd above.
    command.pass_fds = {{write_end.get(), 3}};
    command.own_process_group = true;
    auto child = process::spawn(std::move(command));
    // Our copy of the write end has to go before the reading starts: while it is open, a server
    // that dies early would give no end of file, and the loop below would wait out its whole
    // deadline.
    write_end.reset();
    if (!child) {
        why = "Xvfb did not start: " + child.error().message;
        return std::nullopt;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + hang_guard(20s);
    // The number may come in pieces, and only the newline shows that it is whole: "1" followed by
    // "2\n" is display :12, not :1. The short poll lets the deadline be looked at even when
    // nothing arrives.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{read_end.get(), POLLIN, 0};
        if (poll(&wait, 1, 200) <= 0) continue;
        char buffer[16];
        ssize_t got = read(read_end.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    if (number.find('\n') == std::string::npos) {
        why = "Xvfb did not report its display";
        return std::nullopt;
    }
    VirtualDisplay display;
    display.name_ = ":" + number.substr(0, number.find('\n'));
    // The display takes over the server's handle, so the server stays up as long as this object
    // holds it.
    display.server_ = std::move(*child);
    return display;
}

// Gives an answer for any HTTP status, errors included; callers judge the status. Nothing comes
// back when the connection or the write fails, or when no complete header arrived.
std::optional<Response> http(int port, const std::string& method, const std::string& path, const std::string& body) {
    files::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    // A GET or DELETE sends neither length nor content, so `body` is ignored for them.
    if (method != "GET" && method != "DELETE") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    if (method != "GET" && method != "DELETE") request += body;
    if (!files::write_all(fd.get(), request)) return std::nullopt;

    std::string raw;
    // Creating a session starts the application and waits for its page: slow on a busy machine.
    auto deadline = std::chrono::steady_clock::now() + hang_guard(90s);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd.get(), POLLIN, 0};
        if (poll(&wait, 1, 500) <= 0) continue;
        char buffer[8192];
        ssize_t got = read(fd.get(), buffer, sizeof buffer);
        // The request asked for Connection: close, so the server's end of file marks the end of
        // the answer and Content-Length need not be read.
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    auto head_end = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters, the least that holds a status; the code starts at offset 9,
    // after "HTTP/1.1 ".
    if (head_end == std::string::npos || raw.size() < 12) return std::nullopt;
    std::string head = raw.substr(0, head_end);
    std::string content = raw.substr(head_end + 4);
    // Header names are case-insensitive, so the search runs on a lower-case copy.
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower_head.find("transfer-encoding: chunked") != std::string::npos) content = decode_chunked(content);
    Response response;
    response.status = std::atoi(raw.c_str() + 9);
    auto parsed = json::parse(content);
    // Content that is not JSON leaves the body at its default, while the status still counts.
    if (parsed) response.body = std::move(*parsed);
    return response;
}

std::optional<Session> Session::start(const VirtualDisplay& display, const std::string& binary,
                                      const std::vector<std::string>& args, std::string& why,
                                      const std::vector<std::string>& launcher, bool attachable) {
    // The application the driver starts inherits this: its own display, no accessibility bus,
    // no leak report for what GTK keeps until exit, and no false type-check report where
    // JavaScriptCore calls a library helper our sanitized build also holds.
    std::map<std::string, std::string> environment = {
        {"DISPLAY", display.name()},
        {"WAYLAND_DISPLAY", ""},
        {"NO_AT_BRIDGE", "1"},
        {"ASAN_OPTIONS", "detect_leaks=0"},
        {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=" OSKAVEL_FIXTURES_DIR "/ubsan-webkit.supp"}};
    // `program` with `args`, through the launcher, quiet and in a process group of its own.
    const auto spawn = [&](const std::string& program, std::vector<std::string> program_args,
                           const std::map<std::string, std::string>& changes,
                           process::OutputTarget errors = process::NullDevice{}) {
        process::Command command;
        command.program = program;
        command.args = std::move(program_args);
        // The launcher's first word becomes the program and the real program one of its arguments.
        // The later insert lands in front of the earlier one: launcher {L, -x}, program P and
        // argument a give L -x P a.
        if (!launcher.empty()) {
            command.program = launcher.front();
            command.args.insert(command.args.begin(), program);
            command.args.insert(command.args.begin(), launcher.begin() + 1, launcher.end());
        }
        command.environment = environment_with(changes);
        command.stdout_target = process::NullDevice{};
        command.stderr_target = errors;
        command.own_process_group = true;
        return process::spawn(std::move(command));
    };
    // Only a driver that never answers is worth another attempt, with new ports; a process that
    // fails to start or a session that is refused ends the whole start at once. An attempt that is
    // given up drops its Session and the processes that it holds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Session session;
        json::Writer options;
        options.begin_object();
        if (attachable) {
            // Started by the test and reached through its inspector port, the application outlives
            // a session, which the driver ends when the page's process ends.
            const std::string target = "127.0.0.1:" + std::to_string(free_port());
            // The inspector address goes into a copy, so only the application gets it and the
            // driver started below does not.
            auto app_environment = environment;
            app_environment["WEBKIT_INSPECTOR_SERVER"] = target;
            // An anonymous memory file collects the error output: unlike a pipe, it needs no
            // reader to keep the application from blocking. If it cannot be made, the output is
            // discarded.
            session.app_log_.reset(::memfd_create("oskavel-app-log", MFD_CLOEXEC));
            auto started = spawn(binary, args, app_environment,
                                 session.app_log_ ? process::OutputTarget(process::UseFd{session.app_log_.get()})
                                                  : process::OutputTarget(process::NullDevice{}));
            if (!started) {
                why = "the application did not start: " + started.error().message;
                return std::nullopt;
            }
            session.app_ = std::move(*started);
            options.key("targetAddress").string(target);
        } else {
            options.key("binary").string(binary).key("args").begin_array();
            for (const auto& arg : args) options.string(arg);
            options.end_array();
        }
        options.end_object();
        session.capabilities_ = "{\"capabilities\":{\"alwaysMatch\":{\"webkitgtk:browserOptions\":" + options.take() + "}}}";

        session.port_ = free_port();
        auto child = spawn(driver, {"--port=" + std::to_string(session.port_)}, environment);
        if (!child) {
            why = "WebKitWebDriver did not start: " + child.error().message;
            return std::nullopt;
        }
        bool ready = false;
        const auto answers_by = std::chrono::steady_clock::now() + hang_guard(10s);
        while (!ready && std::chrono::steady_clock::now() < answers_by) {
            auto status = child->try_wait();
            // A driver that has already exited will never answer, so the wait ends early.
            if (status && status->has_value()) break;
            ready = http(session.port_, "GET", "/status", "").has_value();
            if (!ready) std::this_thread::sleep_for(100ms);
        }
        session.driver_ = std::move(*child);
        if (!ready) continue;
        // An application started by the test may not listen yet.
        const auto listening_by = std::chrono::steady_clock::now() + hang_guard(attachable ? 10s : 0s);
        std::string failure;
        // open runs before the clock is looked at, so it is tried at least once even with no time
        // allowed for waiting.
        while (!session.open(failure) && std::chrono::steady_clock::now() < listening_by) {
            std::this_thread::sleep_for(100ms);
        }
        if (session.id_.empty()) {
            why = "WebDriver session was not created: " + failure;
            return std::nullopt;
        }
        return session;
    }
    why = "WebKitWebDriver did not answer on any port tried";
    return std::nullopt;
}

// An answer such as {"value":{"sessionId":"abc"}} sets `id_` to "abc". On failure `id_` keeps its
// earlier value and `failure` gets the driver's whole answer, or "no answer".
bool Session::open(std::string& failure) {
    auto created = http(port_, "POST", "/session", capabilities_);
    const json::Value* value = created ? member(created->body, "value") : nullptr;
    const json::Value* id = value != nullptr ? member(*value, "sessionId") : nullptr;
    if (id == nullptr || id->kind != json::Kind::String) {
        failure = created ? to_json(created->body) : std::string("no answer");
        return false;
    }
    id_ = id->text;
    return true;
}

Session::~Session() {
    if (!driver_) return;
    // The driver must still be running to receive this, so the session is ended here, before the
    // members are destroyed.
    if (!id_.empty()) http(port_, "DELETE", "/session/" + id_, "");
    // Dropping the driver's handle kills its whole process group, the application with it.
}

// `path` is what follows the session id, such as "/title". After a failure the result is a default
// value, so callers check its kind before they use it.
json::Value Session::command(const std::string& method, const std::string& path, const std::string& body) {
    auto response = http(port_, method, "/session/" + id_ + path, body);
    if (!response) {
        ADD_FAILURE() << method << ' ' << path << ": no answer from WebKitWebDriver";
        return {};
    }
    const json::Value* value = member(response->body, "value");
    if (response->status != 200 || value == nullptr) {
        ADD_FAILURE() << method << ' ' << path << ": " << response->status << ' ' << to_json(response->body);
        return {};
    }
    return *value;
}

// The script gets no arguments of its own, which is why the driver's callback, always added last,
// is `arguments[0]`.
json::Value Session::execute_async(const std::string& script) {
    json::Writer body;
    body.begin_object().key("script").string(script).key("args").begin_array().end_array().end_object();
    return command("POST", "/execute/async", body.take());
}

// The answer is what the script returns, so a script without a return statement gives null.
json::Value Session::execute(const std::string& script) {
    json::Writer body;
    body.begin_object().key("script").string(script).key("args").begin_array().end_array().end_object();
    return command("POST", "/execute/sync", body.take());
}

// Goes to http directly, because command would turn the expected error into a test failure.
void Session::execute_ending(const std::string& script) {
    json::Writer body;
    body.begin_object().key("script").string(script).key("args").begin_array().end_array().end_object();
    (void)http(port_, "POST", "/session/" + id_ + "/execute/sync", body.take());
}

namespace {

// One script polls for a while in the page; each stays well inside the driver's script timeout.
std::string polling_script(const std::string& condition) {
    // The condition is pasted in as an expression, and one that throws counts as not met. The
    // script gives up with false after 10 s, so a longer wait is made of several scripts, and one
    // sent just before the caller's deadline can run about 10 s past it.
    return "const done = arguments[0]; const end = Date.now() + 10000;"
           "const check = () => { let met = false; try { met = Boolean(" + condition + "); } catch (e) {}"
           " if (met) done(true); else if (Date.now() > end) done(false);"
           " else setTimeout(check, 25); }; check();";
}

}  // namespace

bool Session::wait_through_reload(const std::string& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + hang_guard(timeout);
    json::Writer body;
    body.begin_object().key("script").string(polling_script(condition)).key("args").begin_array().end_array().end_object();
    const std::string request = body.take();
    while (std::chrono::steady_clock::now() < deadline) {
        auto response = http(port_, "POST", "/session/" + id_ + "/execute/async", request);
        const json::Value* met = response && response->status == 200 ? member(response->body, "value") : nullptr;
        if (met != nullptr && met->kind == json::Kind::Boolean && met->boolean) return true;
        // The page answered but the condition was not met; the script has already waited inside
        // the page, so it is sent again without a pause.
        if (met != nullptr) continue;
        // The driver ends its session with the page's process; the application stays and is
        // reached by a new one. A page on its way back answers nothing useful for a moment.
        const json::Value* value = response ? member(response->body, "value") : nullptr;
        const json::Value* error = value != nullptr ? member(*value, "error") : nullptr;
        std::string ignored;
        // Only an application the test started outlives its session. When the new session cannot
        // be opened yet, the old id stays, so the next round gets the same error and tries again.
        if (app_ && error != nullptr && error->text == "invalid session id") open(ignored);
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Takes a snapshot of every process's parent first, then climbs from each process towards the root
// to see whether it descends from ours.
std::vector<pid_t> Session::page_processes() const {
    std::map<pid_t, pid_t> parents;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read: its stat is then empty, not an exception.
        files::UniqueFd fd(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        auto read = fd.get() >= 0 ? files::read_to_end(fd.get()) : files::IoResult<std::string>(std::string());
        const std::string stat = read ? *read : std::string();
        // The command name in parentheses may hold anything; the parent follows the last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        pid_t parent = 0;
        char state = 0;
        // For "812 (a) b) S 700 1" the text after the last ')' is " S 700 1", which gives state S
        // and parent 700.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2) parents[std::stoi(name)] = parent;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
        bool ours = false;
        // With 812 under 700 and 700 under the driver 650, the climb goes 700, 650 and stops. It
        // also ends at process 1, or at a parent missing from the snapshot, which reads as 0.
        for (pid_t up = parent; up > 1 && !ours; up = parents.contains(up) ? parents[up] : 0) {
            // An application started by the test is not a child of the driver, so the climb has to
            // look for the application itself.
            ours = up == (app_ ? app_->pid() : driver_->pid());
        }
        if (!ours) continue;
        std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", failed);
        // The link cannot be read when the process has ended meanwhile or belongs to a user we may
        // not inspect; such a process is skipped. The name leaves out the other descendants, such
        // as the application itself.
        if (!failed && exe.filename() == "WebKitWebProcess") found.push_back(pid);
    }
    return found;
}

std::string Session::app_log() const {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // pread keeps its own position. The descriptor shares its file offset with the application's
    // error output, so a plain read would move the place where the application writes next.
    for (off_t at = 0; app_log_ && (got = ::pread(app_log_.get(), buffer, sizeof buffer, at)) > 0; at += got) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

pid_t Session::end_page() {
    std::vector<pid_t> pages;
    // The lambda stores each look in `pages`, so after the wait it holds the last list seen, for
    // the message and for the kill.
    const bool one = eventually([&] { return (pages = page_processes()).size() == 1; }, hang_guard(10s));
    EXPECT_TRUE(one) << pages.size() << " page processes";
    if (!one) return 0;
    EXPECT_EQ(::kill(pages.front(), SIGKILL), 0);
    return pages.front();
}

bool Session::page_came_back(pid_t ended) {
    return eventually(
        [&] {
            auto pages = page_processes();
            // During the change there may be no page process, or the old and the new one side by
            // side; both cases keep waiting until a single new one is left.
            return pages.size() == 1 && pages.front() != ended;
        },
        hang_guard(30s));
}

// Running out of time only returns false, so the caller has to assert the result.
bool Session::wait_until(const std::string& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + hang_guard(timeout);
    const std::string script = polling_script(condition);
    while (std::chrono::steady_clock::now() < deadline) {
        json::Value met = execute_async(script);
        if (met.kind == json::Kind::Boolean && met.boolean) return true;
        if (met.kind != json::Kind::Boolean) return false;  // the driver failed; the failure is reported
    }
    return false;
}

// Clicks and typing are dispatched by script in the page. WebKitWebDriver's own element commands
// run its automation scripts in the application's process, whose JavaScript engine then releases
// them through the sanitizer build's instrumented C++ library and stops it with a false report.
void Session::click(const std::string& css) {
    json::Writer selector;
    selector.string(css);
    // Calling click() on a disabled control silently does nothing, so it is refused here instead
    // of being taken for a click. Elements without a `disabled` property count as enabled.
    json::Value clicked = execute("const e = document.querySelector(" + selector.take() +
                                  "); if (!e || e.disabled) return false; e.scrollIntoView({block: 'center'});"
                                  " e.click(); return true;");
    if (clicked.kind != json::Kind::Boolean || !clicked.boolean) ADD_FAILURE() << "nothing to click at " << css;
}

std::string Session::text_of(const std::string& css) {
    // A missing element gives null, which is not a string and so becomes the "(none: ...)" text.
    // The text "  Disk\n  A " comes back as "Disk A".
    json::Value text = execute("const e = document.querySelector(" + js_string(css) + ");"
                               "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;");
    return text.kind == json::Kind::String ? text.text : "(none: " + css + ")";
}

void Session::script_dialog(const std::vector<std::string>& paths) {
    std::string answers;
    for (const auto& path : paths) answers += (answers.empty() ? "" : ",") + js_string(path);
    // A rejected promise answers with the error's text instead of true, so the comparison below
    // fails and shows the reason.
    json::Value done = execute_async("const done = arguments[0];"
                                     "window.__OSKAVEL_HOST__.invoke('test_script_dialog', {answers: [" + answers + "]})"
                                     ".then(() => done(true), (e) => done(String(e)));");
    EXPECT_EQ(to_json(done), "true") << "the dialog was not scripted";
}

bool Session::screenshot(const std::string& path) {
    // The window's picture can go on changing for several frames after the page's checks pass (a
    // preview still being drawn, a busy machine's slow paint): it is taken again, two frames apart,
    // until two in a row agree. A page that never stops moving keeps the last one.
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + hang_guard(4s);
    for (;;) {
        // A frame callback runs before its frame is painted, so the second, nested one comes only
        // after the first frame has had its turn.
        execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        json::Value png = command("GET", "/screenshot");
        // A failed command has already failed the test, so no second failure is added.
        if (png.kind != json::Kind::String) return false;
        std::string taken = base64_decode(png.text);
        // `bytes` is empty in the first round, so at least two pictures are taken unless time runs
        // out. Two empty results do not count as agreement.
        const bool settled = !taken.empty() && taken == bytes;
        bytes = std::move(taken);
        if (settled || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (bytes.empty() || !files::write_whole(path, bytes, 0644)) {
        ADD_FAILURE() << "could not save the window's picture to " << path;
        return false;
    }
    return true;
}

void Session::type(const std::string& css, const std::string& text) {
    // Replaces the whole value rather than adding to it, and sends no key events. A value set by
    // script fires no event by itself, so the input event is sent by hand; it bubbles so that
    // listeners on enclosing elements hear it too.
    json::Value typed = execute("const e = document.querySelector(" + js_string(css) + "); if (!e) return false;"
                                " e.focus(); e.value = " + js_string(text) + ";"
                                " e.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    if (typed.kind != json::Kind::Boolean || !typed.boolean) ADD_FAILURE() << "nothing to type into at " << css;
}

}  // namespace oskavel_tests::webdriver
