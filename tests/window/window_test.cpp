// The real application window under Xvfb, driven through WebKitWebDriver: what the page sees of
// the window, the command bridge, events, the open dialog, the content security policy, the
// single-instance hand-over and start-up failures.
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <map>
#include <vector>
#include <thread>

#include "base/process.hpp"
#include "domain/catalog/catalog.hpp"
#include "support/helpers.hpp"
#include "support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = oskavel_core::base::process;
namespace wd = oskavel_tests::webdriver;
namespace json = oskavel_core::base::json;
using namespace std::chrono_literals;

const std::string test_app = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_desktop_test";
const std::string shipped_app = std::string(OSKAVEL_BUILD_DIR) + "/oskavel_desktop";

fs::path fresh_directory(const std::string& name) {
    fs::path dir = fs::temp_directory_path() /
                   ("oskavel-window-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto missing = wd::missing_tools()) GTEST_SKIP() << *missing;
        dir_ = fresh_directory(testing::UnitTest::GetInstance()->current_test_info()->name());
        runtime_dir_ = dir_ / "run";
        std::string why;
        display_ = wd::VirtualDisplay::start(why);
        ASSERT_TRUE(display_) << why;
        session_ = wd::Session::start(
            *display_, test_app, {"--data-dir", (dir_ / "data").string(), "--runtime-dir", runtime_dir_.string()},
            why, {}, attachable_);
        ASSERT_TRUE(session_) << why;
    }
    void TearDown() override {
        session_.reset();
        display_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs `body` (JavaScript with `host` bound to the host object) and returns the page's JSON
    // text of what it resolves to, or of {"rejected": reason}.
    std::string call(const std::string& body) {
        std::string script = "const done = arguments[0]; const host = window.__OSKAVEL_HOST__;"
                             "Promise.resolve().then(async () => { " + body +
                             " }).then((v) => done(JSON.stringify(v === undefined ? null : v)),"
                             " (e) => done(JSON.stringify({rejected: e})));";
        json::Value text = session_->execute_async(script);
        return text.kind == json::Kind::String ? text.text : wd::to_json(text);
    }

    bool attachable_ = false;  // see wd::Session::start
    fs::path dir_;
    fs::path runtime_dir_;
    std::optional<wd::VirtualDisplay> display_;
    std::optional<wd::Session> session_;
};

TEST_F(WindowTest, ShowsThePageInTheWindowMainAtItsSize) {
    EXPECT_EQ(wd::to_json(session_->title()), "\"Oskavel\"");
    EXPECT_EQ(wd::to_json(session_->command("GET", "/url")), "\"oskavel://app/index.html\"");
    // The host object exists before the page's script runs, so the page starts in native mode;
    // the style sheet was accepted although WebKit checks its type strictly.
    EXPECT_EQ(wd::to_json(session_->execute("return [innerWidth, innerHeight, typeof window.__OSKAVEL_HOST__,"
                                            " document.styleSheets.length > 0"
                                            " && document.styleSheets[0].cssRules.length > 0]")),
              "[1240,800,\"object\",true]");

    session_->command("POST", "/window/rect", R"({"width":500,"height":400})");
    EXPECT_EQ(wd::to_json(session_->execute("return [innerWidth >= 980, innerHeight >= 660]")), "[true,true]");
}

TEST_F(WindowTest, PageCallsCommandsAndReceivesRepliesAndFailures) {
    struct Case {
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"return await host.invoke('test_echo', {value: {a: [1, 2.5, 'x'], b: null}})", R"({"a":[1,2.5,"x"],"b":null})"},
        {"return await host.invoke('test_echo', {value: 'naïve ✓'})", R"("naïve ✓")"},
        // Taken off the object, as the page does.
        {"const invoke = host.invoke; return await invoke('test_echo', {value: 7})", "7"},
        {"return await host.invoke('test_fail', {value: 'plain failure'})", R"({"rejected":"plain failure"})"},
        {"return await host.invoke('test_fail', {value: {code: 'busy', message: 'm', retryable: true}})",
         R"({"rejected":{"code":"busy","message":"m","retryable":true}})"},
        {"return await host.invoke('Test_echo', {value: 1})", R"({"rejected":"Command Test_echo not found"})"},
        // The application's own commands, through its registry.
        {"const status = await host.invoke('get_app_status', {}); return typeof status === 'object' && status !== null",
         "true"},
        {"return await host.invoke('cancel_scan', {})",
         R"({"rejected":"invalid args `jobId` for command `cancel_scan`: command cancel_scan missing required key jobId"})"},
        {"return await host.invoke('cancel_scan', {jobId: 'scan-none', state: 1})", "false"},
        {"return await host.invoke('register_macos_helper')",
         R"({"rejected":"This build does not include the signed macOS recovery helper"})"},
        {"return await host.invoke('startScan', {})", R"({"rejected":"Command startScan not found"})"},
        {"return await host.invoke('test_echo ', {})", R"({"rejected":"Command test_echo  not found"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.body), c.expected) << c.body;
}

TEST_F(WindowTest, OpenDialogAnswersAPathSeveralOrNothing) {
    EXPECT_EQ(call("await host.invoke('test_script_dialog', {answers: ['/tmp/a b', ['/x', '/y'], null]});"
                   "return [await host.dialog.open({directory: true, multiple: false, title: 'Choose'}),"
                   "        await host.dialog.open({multiple: true, filters: [{name: 'Images', extensions: ['dmg']}]}),"
                   "        await host.dialog.open({directory: false}),"
                   "        await host.dialog.open({})]"),
              R"(["/tmp/a b",["/x","/y"],null,null])");
    EXPECT_EQ(call("return await host.dialog.open({directory: 'yes'}).catch((e) => e.startsWith("
                   "'invalid dialog options: invalid type: string \"yes\", expected a boolean at line 1 column '))"),
              "true");
    EXPECT_EQ(call("return typeof host.dialog.save"), "\"undefined\"");
}

TEST_F(WindowTest, EventsFromAWorkerThreadArriveInOrder) {
    // 400 events from a thread of the application; the listener removed afterwards hears nothing.
    EXPECT_EQ(call("window.seen = []; window.other = [];"
                   "window.stopTicks = await host.listen('tick', (p) => seen.push(p.seq));"
                   "await host.listen('tock', (p) => other.push(p.seq));"
                   "await host.invoke('test_emit_events', {event: 'tick', count: 400});"),
              "null");
    ASSERT_TRUE(session_->wait_until("window.seen.length >= 400", 12s));
    // The ticks sent after the listener went come before the tocks: by the tocks, they were not heard.
    EXPECT_EQ(call("stopTicks();"
                   "await host.invoke('test_emit_events', {event: 'tick', count: 3});"
                   "await host.invoke('test_emit_events', {event: 'tock', count: 2});"),
              "null");
    ASSERT_TRUE(session_->wait_until("window.other.length >= 2", 12s));
    EXPECT_EQ(call("return [seen.length, seen.every((v, i) => v === i), other];"), "[400,true,[0,1]]");
}

TEST_F(WindowTest, PolicyRefusesInlineScriptsAndRemoteLoads) {
    EXPECT_EQ(call("const refused = [];"
                   "document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective));"
                   "const script = document.createElement('script');"
                   "script.textContent = 'window.inlineRan = true';"
                   "document.head.appendChild(script);"
                   "const image = await new Promise((resolve) => {"
                   "  const img = new Image(); img.onload = () => resolve('loaded'); img.onerror = () => resolve('refused');"
                   "  img.src = 'http://127.0.0.1:9/remote.png'; });"
                   "window.refused = refused;"
                   "return [window.inlineRan === undefined, image];"),
              R"([true,"refused"])");
    // Each refusal is reported by an event of its own, which may come after the load's end.
    ASSERT_TRUE(session_->wait_until("window.refused.length >= 2", 12s));
    EXPECT_EQ(call("return window.refused.sort();"), R"(["img-src","script-src-elem"])");

    const std::string policy =
        "default-src 'self'; img-src 'self' data: asset: oskavel://app; media-src 'self' asset: oskavel://app; "
        "style-src 'self' 'unsafe-inline'; connect-src ipc: oskavel://app";
    EXPECT_EQ(call("const page = await fetch('/index.html'); const missing = await fetch('/assets/missing.js');"
                   "return [page.status, page.headers.get('content-type'), page.headers.get('content-security-policy'),"
                   "        missing.status, missing.headers.get('content-security-policy')]"),
              "[200,\"text/html\",\"" + policy + "\",404,\"" + policy + "\"]");
}

TEST_F(WindowTest, SecondLaunchHandsOverAndTheWindowComesBack) {
    EXPECT_EQ(call("await host.invoke('test_hide_window', {});"), "null");
    EXPECT_TRUE(session_->wait_until("document.visibilityState === 'hidden'", 12s));

    process::Command second;
    second.program = test_app;
    second.args = {"--data-dir", (dir_ / "second").string(), "--runtime-dir", runtime_dir_.string()};
    second.environment = wd::environment_with({{"DISPLAY", display_->name()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    auto result = process::run(std::move(second), std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status.code, 0);
    EXPECT_EQ(result->stdout_bytes, "");
    EXPECT_EQ(result->stderr_bytes, "");
    EXPECT_FALSE(fs::exists(dir_ / "second"));

    EXPECT_TRUE(session_->wait_until("document.visibilityState === 'visible'", 12s)) << "the window did not come back";
}

TEST_F(WindowTest, ClosingThePageQuitsAndRemovesTheInstanceSocket) {
    fs::path socket = runtime_dir_ / "app.oskavel.desktop.sock";
    ASSERT_TRUE(fs::is_socket(socket));
    session_->execute_ending("setTimeout(() => window.close(), 0); return null");
    const auto gone_by = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(10s);
    while (fs::exists(socket) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(socket));
}

// The page closes its window through the host, which WebKit's own window.close() does not do once
// the page has followed a link within itself (its skip link, say).
TEST_F(WindowTest, PageClosesItsWindowAfterAnInPageLink) {
    fs::path socket = runtime_dir_ / "app.oskavel.desktop.sock";
    ASSERT_TRUE(fs::is_socket(socket));
    session_->click("a.skip-link");
    ASSERT_TRUE(session_->wait_until("history.length === 2", 12s));
    session_->execute_ending("setTimeout(() => window.__OSKAVEL_HOST__.window.close(), 0); return null");
    EXPECT_TRUE(oskavel_tests::eventually([&] { return !fs::exists(socket); }, oskavel_tests::hang_guard(10s)))
        << "the window stayed open";
}

// The page's process may end under the window (a crash, or its system bus connection gone with
// the bus). The page is loaded again and answers as before; a page that ends again right away is
// not reloaded in a loop: the window says so and offers the reload.
class PageEndTest : public WindowTest {
protected:
    PageEndTest() { attachable_ = true; }
    // The start screen as it reads the application's state: drives listed, history loaded.
    static constexpr const char* start_screen =
        "document.querySelector('.device-card') && window.__OSKAVEL_HOST__"
        " && !document.querySelector('.history [data-action=\"refresh-history\"]').disabled";
    // Ends the page, and the page loaded again at once, until the window says it stopped.
    void end_page_twice() {
        ASSERT_TRUE(session_->wait_until(start_screen, 60s));
        session_->execute("window.__earlier_page = true; return null");
        const pid_t first = session_->end_page();
        ASSERT_NE(first, 0);
        ASSERT_TRUE(session_->page_came_back(first));
        // A page process killed in its first instant, before it has told the web engine its id, takes
        // the whole application down inside the engine's own launcher; a page that ends on its own
        // has long been running. So the reloaded page is ended once it runs scripts.
        ASSERT_TRUE(session_->wait_through_reload("!window.__earlier_page", 60s)) << session_->app_log();
        const pid_t second = session_->end_page();
        ASSERT_NE(second, 0);
        ASSERT_TRUE(session_->page_came_back(second)) << session_->app_log();
        ASSERT_TRUE(session_->wait_through_reload("document.querySelector('[data-window-stopped]')", 60s))
            << session_->text_of("body");
    }
};

TEST_F(PageEndTest, AnEndedPageComesBackAndAnswers) {
    ASSERT_TRUE(session_->wait_until(start_screen, 60s));
    session_->execute("window.__earlier_page = true; return null");
    const pid_t ended = session_->end_page();
    ASSERT_NE(ended, 0);
    ASSERT_TRUE(session_->page_came_back(ended));
    ASSERT_TRUE(session_->wait_through_reload(std::string(start_screen) + " && !window.__earlier_page", 60s))
        << session_->text_of("body");
    EXPECT_EQ(wd::to_json(session_->command("GET", "/url")), "\"oskavel://app/index.html\"");
    // Clicks and commands reach the application again.
    session_->script_dialog({"/tmp/card.img"});
    session_->click("[data-action=\"choose-image\"]");
    EXPECT_TRUE(session_->wait_until("document.querySelector('.chosen-text .muted')?.textContent === '/tmp/card.img'", 30s))
        << session_->text_of("main");
    EXPECT_EQ(call("return await host.invoke('test_echo', {value: 'back'})"), "\"back\"");
}

// A filesystem analysis that runs when the page ends is followed again as an analysis, and its
// end, sent once the page is back, opens its report.
TEST_F(PageEndTest, AnEndedPageComesBackToTheRunningAnalysisAndTakesItsReport) {
    ASSERT_TRUE(session_->wait_until(start_screen, 60s));
    const std::string job = "filesystem-0000000000001-00000001-00000001";
    {
        namespace catalog = oskavel_desktop::catalog;
        auto held = catalog::Catalog::open_existing((dir_ / "data" / "recovery-catalog.sqlite3").string());
        ASSERT_TRUE(held) << held.error().to_string();
        ASSERT_TRUE(held->create_job({job, "/tmp/card.img", "filesystem"}));
        ASSERT_TRUE(held->set_status(job, catalog::JobStatus::Scanning, std::nullopt));
    }
    // The page as it was when it ended: following the analysis, which its address names.
    const std::string following =
        "document.querySelector('[data-scan-screen] [data-ref=\"title\"]')?.textContent === 'Looking for lost folders'";
    session_->execute("history.replaceState(null, '', '#job=" + job + "'); location.reload(); return null");
    ASSERT_TRUE(session_->wait_through_reload(following, 60s)) << session_->text_of("main");
    session_->execute("window.__earlier_page = true; return null");
    const pid_t ended = session_->end_page();
    ASSERT_NE(ended, 0);
    ASSERT_TRUE(session_->page_came_back(ended));
    ASSERT_TRUE(session_->wait_through_reload(following + " && !window.__earlier_page", 60s))
        << session_->text_of("main");

    EXPECT_EQ(call("return await host.invoke('test_emit_events', {event: 'filesystem-complete', count: 1, payload: {"
                   "jobId: '" + job + "', error: null, report: {sourcePath: '/tmp/card.img', status: 'completed',"
                   " detectedPartitionTable: 'GPT', sectorSize: 512, diagnostics: [], captureTruncated: false,"
                   " candidates: [{id: 'p-ntfs', filesystem: 'NTFS', label: 'DATA', confidence: 'high',"
                   " byteLength: 2000000000, status: 'primary', undeleteSupported: true}]}}})"),
              "true");
    EXPECT_TRUE(session_->wait_until("document.querySelector('.partitions-screen [data-partition=\"p-ntfs\"]')", 30s))
        << session_->text_of("main");
}

TEST_F(PageEndTest, APageThatEndsAgainAtOnceGivesTheMessageAndItsReload) {
    ASSERT_NO_FATAL_FAILURE(end_page_twice());
    EXPECT_EQ(session_->text_of("h1"), "Oskavel's window stopped working");
    EXPECT_EQ(session_->text_of("[data-action=\"reload-window\"]"), "Reload window");

    session_->click("[data-action=\"reload-window\"]");
    ASSERT_TRUE(session_->wait_through_reload(start_screen, 60s)) << session_->text_of("body");
    EXPECT_EQ(call("return await host.invoke('test_echo', {value: 'back'})"), "\"back\"");
}

// A page process that ends each time it starts must not be started over without end: once the
// window says the page stopped, an end of that message right away is logged and left.
TEST_F(PageEndTest, AMessageThatEndsAtOnceIsLeftAndEachEndIsLogged) {
    ASSERT_NO_FATAL_FAILURE(end_page_twice());
    ASSERT_NE(session_->end_page(), 0);

    const std::string left = "the window is left as it is, close it to quit";
    EXPECT_TRUE(oskavel_tests::eventually([&] { return session_->app_log().contains(left); },
                                          oskavel_tests::hang_guard(10s)))
        << session_->app_log();
    const std::string log = session_->app_log();
    EXPECT_TRUE(log.contains("the page process ended (it crashed or lost its connection); the page is loaded again"))
        << log;
    EXPECT_TRUE(log.contains("it ended right after a reload, so the window says so")) << log;
}

// Without any display the program cannot build its window and says so, and nothing else.
TEST(WindowStartup, NoDisplayEndsWithTheRuntimeFailure) {
    fs::path dir = fresh_directory("nodisplay");
    process::Command command;
    command.program = shipped_app;
    command.environment = wd::environment_with(
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", dir.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    auto result = process::run(std::move(command), std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status.code, 1);
    EXPECT_EQ(result->stdout_bytes, "");
    EXPECT_EQ(result->stderr_bytes, "Oskavel desktop runtime failed: cannot open the display\n");
    // It had become the running instance before it failed, and gave the socket up again.
    EXPECT_FALSE(fs::exists(dir / "app.oskavel.desktop.sock"));
    fs::remove_all(dir);
}

// The executable is also the privileged broker, which must start without the window's libraries:
// GTK and WebKit come with the window module, loaded only by the application.
TEST(WindowModule, TheExecutableItselfLoadsNoWindowLibrary) {
    process::Command command;
    command.program = "/usr/bin/ldd";
    command.args = {shipped_app};
    auto result = process::run(std::move(command), std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->status.code, 0) << result->stderr_bytes;
    for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup-3"}) {
        EXPECT_EQ(result->stdout_bytes.find(library), std::string::npos) << library << " in\n" << result->stdout_bytes;
    }
}

// A program whose window module is missing, or is one from another build, says so, names it, and
// does nothing else; the broker, the same program, never needs the module.
TEST(WindowModule, MissingModuleEndsWithTheRuntimeFailure) {
    struct Case {
        const char* name;
        const char* module;  // copied beside the program as its module; none when empty
        const char* reason;
    };
    const std::string stale = std::string(OSKAVEL_BUILD_DIR) + "/tests/libstale_window_module.so";
    for (const Case& c : {Case{"missing", "", ": "}, Case{"stale", stale.c_str(), " is not Oskavel's window module\n"}}) {
        SCOPED_TRACE(c.name);
        fs::path dir = fresh_directory(std::string("nomodule-") + c.name);
        fs::copy_file(shipped_app, dir / "oskavel_desktop");
        const fs::path module = dir / "liboskavel_window.so";
        if (*c.module != 0) fs::copy_file(c.module, module);
        process::Command command;
        command.program = (dir / "oskavel_desktop").string();
        command.environment =
            wd::environment_with({{"XDG_RUNTIME_DIR", dir.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
        auto result = process::run(std::move(command), std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status.code, 1);
        EXPECT_EQ(result->stdout_bytes, "");
        const std::string expected =
            "Oskavel desktop runtime failed: the window could not be loaded: " + module.string() + c.reason;
        EXPECT_TRUE(result->stderr_bytes.starts_with(expected)) << result->stderr_bytes;
        EXPECT_FALSE(fs::exists(dir / "app.oskavel.desktop.sock"));

        // The broker answers a request path it refuses with its own text and exit code.
        process::Command broker;
        broker.program = (dir / "oskavel_desktop").string();
        broker.args = {"--privileged-broker", "request.json", std::string(64, 'a')};
        broker.environment = wd::environment_with({{"ASAN_OPTIONS", "detect_leaks=0"}});
        auto refused = process::run(std::move(broker), std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(refused) << refused.error().message;
        if (::geteuid() == 0) {
            EXPECT_EQ(refused->status.code, 65);
            EXPECT_EQ(refused->stderr_bytes,
                      "Oskavel could not open the privileged recovery request: The broker request path is invalid\n");
        } else {
            EXPECT_EQ(refused->status.code, 77);  // a broker that is not root leaves at once
        }
        EXPECT_EQ(refused->stdout_bytes, "");
        fs::remove_all(dir);
    }
}

}  // namespace

namespace {

// Asked to stop by a signal, the application quits like from its window and gives up its socket.
// Both the test program, which links the window, and the shipped one, which loads the module
// beside it, quit on a termination signal and give their instance socket up.
TEST(WindowStartup, TerminationSignalQuitsAndRemovesTheInstanceSocket) {
    if (auto missing = wd::missing_tools()) GTEST_SKIP() << *missing;
    for (bool shipped : {false, true}) {
        SCOPED_TRACE(shipped ? "shipped program" : "test program");
        fs::path dir = fresh_directory("signal");
        std::string why;
        auto display = wd::VirtualDisplay::start(why);
        ASSERT_TRUE(display) << why;
        process::Command command;
        std::map<std::string, std::string> environment = {
            {"DISPLAY", display->name()}, {"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        fs::path data = dir / "data";
        if (shipped) {
            // It takes no arguments: its directories come from the environment.
            command.program = shipped_app;
            environment["XDG_RUNTIME_DIR"] = (dir / "run").string();
            environment["XDG_DATA_HOME"] = (dir / "share").string();
            data = dir / "share" / "app.oskavel.desktop";
        } else {
            command.program = test_app;
            command.args = {"--data-dir", data.string(), "--runtime-dir", (dir / "run").string()};
        }
        command.environment = wd::environment_with(environment);
        auto child = process::spawn(std::move(command));
        ASSERT_TRUE(child) << child.error().message;
        fs::path socket = dir / "run" / "app.oskavel.desktop.sock";
        // The catalog exists once setup has run, and the socket before that.
        fs::path catalog = data / "recovery-catalog.sqlite3";
        const auto set_up_by = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(20s);
        while (!fs::exists(catalog) && std::chrono::steady_clock::now() < set_up_by) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(fs::exists(catalog));
        ASSERT_TRUE(fs::is_socket(socket));
        ASSERT_TRUE(child->kill(SIGTERM));
        auto result = child->communicate(std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status.code, 0) << result->stderr_bytes;
        EXPECT_EQ(result->stdout_bytes, "");
        EXPECT_FALSE(fs::exists(socket));
        fs::remove_all(dir);
    }
}

TEST(WindowStartup, UnusableCatalogEndsWithTheSetupFailure) {
    if (auto missing = wd::missing_tools()) GTEST_SKIP() << *missing;
    fs::path dir = fresh_directory("catalog");
    fs::path data = dir / "data";
    fs::create_directories(data / "recovery-catalog.sqlite3");  // a folder where the file belongs
    auto expected = oskavel_desktop::catalog::Catalog::open((data / "recovery-catalog.sqlite3").string());
    ASSERT_FALSE(expected);

    std::string why;
    auto display = wd::VirtualDisplay::start(why);
    ASSERT_TRUE(display) << why;
    process::Command command;
    command.program = test_app;
    command.args = {"--data-dir", data.string(), "--runtime-dir", (dir / "run").string()};
    command.environment = wd::environment_with(
        {{"DISPLAY", display->name()}, {"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    auto result = process::run(std::move(command), std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status.code, 1);
    EXPECT_EQ(result->stdout_bytes, "");
    EXPECT_EQ(result->stderr_bytes, "Failed to setup app: error encountered during setup hook: "
                                    "Could not open the recovery catalog: " + expected.error().to_string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "run" / "app.oskavel.desktop.sock"));
    fs::remove_all(dir);
}

}  // namespace
