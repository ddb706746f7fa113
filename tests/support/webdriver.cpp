#include "support/webdriver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "support/helpers.hpp"

extern char** environ;

namespace oskavel_tests::webdriver {

namespace process = oskavel_core::base::process;
namespace files = oskavel_core::base::files;
using namespace std::chrono_literals;

namespace {

bool executable(const char* path) { return access(path, X_OK) == 0; }

constexpr const char* xvfb = "/usr/bin/Xvfb";
constexpr const char* driver = "/usr/bin/WebKitWebDriver";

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

const json::Value* member(const json::Value& object, std::string_view key) {
    for (const auto& m : object.members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::string decode_chunked(std::string_view body) {
    std::string out;
    while (!body.empty()) {
        auto line_end = body.find("\r\n");
        if (line_end == std::string_view::npos) break;
        std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
        if (size == 0) break;
        out += body.substr(line_end + 2, size);
        body.remove_prefix(std::min(body.size(), line_end + 2 + size + 2));
    }
    return out;
}


}  // namespace

void WindowTest::open_window() {
    static const std::string test_app = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_desktop_test";
    std::string why;
    if (!display) display = VirtualDisplay::start(why);
    ASSERT_TRUE(display) << why;
    session = Session::start(*display, test_app, {"--data-dir", data, "--runtime-dir", runtime}, why, launcher);
    ASSERT_TRUE(session) << why;
    ASSERT_TRUE(session->wait_until("document.querySelector('.device-card') &&"
                                    " !document.querySelector('.history [data-action=\"refresh-history\"]').disabled",
                                    60s));
}

void WindowTest::close_as_a_person() {
    ASSERT_TRUE(display);
    process::Command command;
    command.program = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_test_close_window";
    command.args = {display->name(), "Oskavel"};
    auto sent = process::run(std::move(command), std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_TRUE(sent->status.success()) << sent->stderr_bytes;
}

void WindowTest::screenshot(const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(OSKAVEL_BUILD_DIR) / "ui-screenshots";
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    EXPECT_FALSE(failed) << "could not make " << folder << ": " << failed.message();
    session->screenshot((folder / ("window-" + name + ".png")).string());
}

std::string to_json(const json::Value& value) { return dump(value); }

std::string js_string(std::string_view text) { return json_text(text); }

std::optional<std::string> missing_tools() {
    if (!executable(xvfb)) return "Xvfb is not installed (Debian package xvfb)";
    if (!executable(driver)) return "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
    return std::nullopt;
}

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
    command.args = {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1200x24", "-noreset"};
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    command.pass_fds = {{write_end.get(), 3}};
    command.own_process_group = true;
    auto child = process::spawn(std::move(command));
    write_end.reset();
    if (!child) {
        why = "Xvfb did not start: " + child.error().message;
        return std::nullopt;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + hang_guard(20s);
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
    display.server_ = std::move(*child);
    return display;
}

std::optional<Response> http(int port, const std::string& method, const std::string& path, const std::string& body) {
    files::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n";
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
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) return std::nullopt;
    std::string head = raw.substr(0, head_end);
    std::string content = raw.substr(head_end + 4);
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower_head.find("transfer-encoding: chunked") != std::string::npos) content = decode_chunked(content);
    Response response;
    response.status = std::atoi(raw.c_str() + 9);
    auto parsed = json::parse(content);
    if (parsed) response.body = std::move(*parsed);
    return response;
}

std::optional<Session> Session::start(const VirtualDisplay& display, const std::string& binary,
                                      const std::vector<std::string>& args, std::string& why,
                                      const std::vector<std::string>& launcher) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int port = free_port();
        process::Command command;
        command.program = driver;
        command.args = {"--port=" + std::to_string(port)};
        if (!launcher.empty()) {
            command.program = launcher.front();
            command.args.assign(launcher.begin() + 1, launcher.end());
            command.args.push_back(driver);
            command.args.push_back("--port=" + std::to_string(port));
        }
        // The application the driver starts inherits this: its own display, no accessibility bus,
        // no leak report for what GTK keeps until exit, and no false type-check report where
        // JavaScriptCore calls a library helper our sanitized build also holds.
        command.environment = environment_with({{"DISPLAY", display.name()},
                                                {"WAYLAND_DISPLAY", ""},
                                                {"NO_AT_BRIDGE", "1"},
                                                {"ASAN_OPTIONS", "detect_leaks=0"},
                                                {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=" OSKAVEL_FIXTURES_DIR
                                                                  "/ubsan-webkit.supp"}});
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        command.own_process_group = true;
        auto child = process::spawn(std::move(command));
        if (!child) {
            why = "WebKitWebDriver did not start: " + child.error().message;
            return std::nullopt;
        }
        bool ready = false;
        const auto answers_by = std::chrono::steady_clock::now() + hang_guard(10s);
        while (!ready && std::chrono::steady_clock::now() < answers_by) {
            auto status = child->try_wait();
            if (status && status->has_value()) break;
            ready = http(port, "GET", "/status", "").has_value();
            if (!ready) std::this_thread::sleep_for(100ms);
        }
        if (!ready) continue;

        json::Writer capabilities;
        capabilities.begin_object().key("capabilities").begin_object().key("alwaysMatch").begin_object();
        capabilities.key("webkitgtk:browserOptions").begin_object().key("binary").string(binary).key("args");
        capabilities.begin_array();
        for (const auto& arg : args) capabilities.string(arg);
        capabilities.end_array().end_object().end_object().end_object().end_object();
        auto created = http(port, "POST", "/session", capabilities.take());
        const json::Value* value = created ? member(created->body, "value") : nullptr;
        const json::Value* id = value != nullptr ? member(*value, "sessionId") : nullptr;
        if (id == nullptr || id->kind != json::Kind::String) {
            why = "WebDriver session was not created: " + (created ? to_json(created->body) : std::string("no answer"));
            return std::nullopt;
        }
        Session session;
        session.port_ = port;
        session.id_ = id->text;
        session.driver_ = std::move(*child);
        return session;
    }
    why = "WebKitWebDriver did not answer on any port tried";
    return std::nullopt;
}

Session::~Session() {
    if (!driver_) return;
    if (!id_.empty()) http(port_, "DELETE", "/session/" + id_, "");
    // Dropping the driver's handle kills its whole process group, the application with it.
}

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

json::Value Session::execute_async(const std::string& script) {
    json::Writer body;
    body.begin_object().key("script").string(script).key("args").begin_array().end_array().end_object();
    return command("POST", "/execute/async", body.take());
}

json::Value Session::execute(const std::string& script) {
    json::Writer body;
    body.begin_object().key("script").string(script).key("args").begin_array().end_array().end_object();
    return command("POST", "/execute/sync", body.take());
}

bool Session::wait_until(const std::string& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + hang_guard(timeout);
    // One script polls for a while in the page; each stays well inside the driver's script timeout.
    const std::string script = "const done = arguments[0]; const end = Date.now() + 10000;"
                               "const check = () => { let met = false; try { met = Boolean(" + condition + "); } catch (e) {}"
                               " if (met) done(true); else if (Date.now() > end) done(false);"
                               " else setTimeout(check, 25); }; check();";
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
    json::Value clicked = execute("const e = document.querySelector(" + selector.take() +
                                  "); if (!e || e.disabled) return false; e.scrollIntoView({block: 'center'});"
                                  " e.click(); return true;");
    if (clicked.kind != json::Kind::Boolean || !clicked.boolean) ADD_FAILURE() << "nothing to click at " << css;
}

std::string Session::text_of(const std::string& css) {
    json::Value text = execute("const e = document.querySelector(" + js_string(css) + ");"
                               "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;");
    return text.kind == json::Kind::String ? text.text : "(none: " + css + ")";
}

void Session::script_dialog(const std::vector<std::string>& paths) {
    std::string answers;
    for (const auto& path : paths) answers += (answers.empty() ? "" : ",") + js_string(path);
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
        execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        json::Value png = command("GET", "/screenshot");
        if (png.kind != json::Kind::String) return false;
        std::string taken = base64_decode(png.text);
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
    json::Value typed = execute("const e = document.querySelector(" + js_string(css) + "); if (!e) return false;"
                                " e.focus(); e.value = " + js_string(text) + ";"
                                " e.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    if (typed.kind != json::Kind::Boolean || !typed.boolean) ADD_FAILURE() << "nothing to type into at " << css;
}

}  // namespace oskavel_tests::webdriver
