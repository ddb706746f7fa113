// A user's way through the real window, driven through WebKitWebDriver under Xvfb, on folders of
// real ext4 filesystems on loop devices. The open dialog is the test build's scripted one; every
// other step is a click or key press on the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/format_fixtures.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = oskavel_core::base::json;
namespace loops = oskavel_tests::loop_devices;
namespace wd = oskavel_tests::webdriver;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1 << 20;
const std::string test_app = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_desktop_test";

// A JavaScript string literal of `text`.
std::string js(std::string_view text) {
    json::Writer out;
    out.string(text);
    return out.take();
}

class WindowJourney : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (auto missing = wd::missing_tools()) GTEST_SKIP() << *missing;
        source = attach_ext4("source", "photos");
        data = scratch.mkdirs("app-data");
        runtime = scratch.mkdirs("app-run");
    }

    void TearDown() override {
        // The window goes before the filesystems it may still hold open.
        session.reset();
        display.reset();
    }

    // A new disk with one ext4 filesystem, mounted at a folder named `name`; the folder.
    std::string attach_ext4(const std::string& name, const std::string& label) {
        const std::string image = scratch.path() + "/" + name + ".img";
        EXPECT_TRUE(loops::make_image(image, 64 * MiB));
        EXPECT_TRUE(loops::make_ext4(image, label));
        auto disk = loops::LoopDevice::attach(image);
        EXPECT_TRUE(disk) << disk.error();
        if (!disk) return {};
        const std::string directory = scratch.mkdirs(name);
        auto mounted = loops::Mounted::mount(disk->node(), directory);
        EXPECT_TRUE(mounted) << mounted.error();
        disks.push_back(std::move(*disk));
        if (mounted) mounts.emplace(directory, std::move(*mounted));
        return directory;
    }

    // Pictures and notes in nested folders: enough entries for the scan to report progress several
    // times before it ends.
    void write_tree(int count) {
        namespace fx = oskavel_test::fixtures;
        const std::string png = fx::as_string(fx::png_grey());
        for (int i = 0; i < count; ++i) {
            const std::string folder = source + "/DCIM/set" + std::to_string(i % 5);
            fs::create_directories(folder);
            std::ofstream(folder + "/IMG_" + std::to_string(i) + ".png", std::ios::binary) << png;
            std::ofstream(folder + "/note" + std::to_string(i) + ".txt") << "note number " << i << "\n";
        }
    }

    // Opens the window and waits until the page has listed the drives and loaded its history.
    void open_window() {
        std::string why;
        display = wd::VirtualDisplay::start(why);
        ASSERT_TRUE(display) << why;
        session = wd::Session::start(*display, test_app, {"--data-dir", data, "--runtime-dir", runtime}, why);
        ASSERT_TRUE(session) << why;
        ASSERT_TRUE(session->wait_until("document.querySelector('.device-card') &&"
                                        " !document.querySelector('.history [data-action=\"refresh-history\"]').disabled",
                                        60s));
    }

    // The next answers of the open dialog.
    void script_dialog(const std::vector<std::string>& paths) {
        std::string answers;
        for (const auto& path : paths) answers += (answers.empty() ? "" : ",") + js(path);
        json::Value done = session->execute_async(
            "const done = arguments[0];"
            "window.__OSKAVEL_HOST__.invoke('test_script_dialog', {answers: [" + answers + "]})"
            ".then(() => done(true), (e) => done(String(e)));");
        ASSERT_EQ(wd::to_json(done), "true");
    }

    std::string text_of(const std::string& css) {
        json::Value text = session->execute("const e = document.querySelector(" + js(css) + ");"
                                            "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;");
        return text.kind == json::Kind::String ? text.text : "(none: " + css + ")";
    }

    // Chooses `folder` as the source through the dialog and starts a quick scan of it.
    void start_quick_scan(const std::string& folder) {
        script_dialog({folder});
        session->click("[data-action=\"choose-folder\"]");
        ASSERT_TRUE(session->wait_until("document.querySelector('.chosen input[name=\"scan-kind\"][value=\"quick\"]')", 30s))
            << text_of("#toast-root");
        EXPECT_EQ(text_of(".chosen-text .muted"), folder);
        session->click(".chosen input[name=\"scan-kind\"][value=\"quick\"]");
        session->click("[data-action=\"start-scan\"]");
    }

    oskavel_tests::TempDir scratch;
    std::vector<loops::LoopDevice> disks;
    std::map<std::string, loops::Mounted> mounts;
    std::string source, data, runtime;
    std::optional<wd::VirtualDisplay> display;
    std::optional<wd::Session> session;
};

TEST_F(WindowJourney, QuickScanOfAFolderShowsProgressThenTheJobInHistory) {
    write_tree(400);
    open_window();
    EXPECT_EQ(text_of(".history .muted"), "Completed scans will appear here so their durable results can be reopened.");
    // What the scan screen shows, each time it changes.
    session->execute(
        "window.__shown = [];"
        "new MutationObserver(() => {"
        "  const screen = document.querySelector('[data-scan-screen]');"
        "  if (!screen) return;"
        "  const figure = (ref) => screen.querySelector(`[data-ref=\"${ref}\"]`).textContent;"
        "  const seen = [figure('title'), figure('found'), figure('percent')].join(' | ');"
        "  if (window.__shown.at(-1) !== seen) window.__shown.push(seen);"
        "}).observe(document.getElementById('app'), {subtree: true, childList: true, characterData: true});"
        "return null;");
    start_quick_scan(source + "/DCIM");

    ASSERT_TRUE(session->wait_until("document.querySelector('.results-screen')", 120s)) << text_of("main");
    EXPECT_EQ(text_of(".results-screen .eyebrow"), "Scan complete");
    EXPECT_EQ(text_of(".results-screen .lead"), "800 files were found in total.");
    // The scan screen followed the walk: files found while it was still reading, then the end.
    json::Value shown = session->execute("return window.__shown;");
    ASSERT_EQ(shown.kind, json::Kind::Array);
    std::vector<std::string> seen;
    for (const auto& line : shown.items) seen.push_back(line.text);
    ASSERT_FALSE(seen.empty());
    bool midway = false;
    for (const auto& line : seen) {
        if (line.starts_with("Reading accessible folders | ") && !line.starts_with("Reading accessible folders | 0 |") &&
            !line.starts_with("Reading accessible folders | 800 |")) {
            midway = true;
        }
    }
    EXPECT_TRUE(midway) << wd::to_json(shown);
    EXPECT_EQ(seen.back(), "Verifying what can be recovered | 800 | 100%") << wd::to_json(shown);

    session->click("[data-action=\"new-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry')", 30s)) << text_of(".history");
    EXPECT_EQ(text_of(".history-entry strong"), "DCIM");
    const std::string line = text_of(".history-entry .history-text .muted");
    EXPECT_TRUE(line.starts_with("Ready to review · ")) << line;
    EXPECT_TRUE(line.ends_with(" · 800 items")) << line;
    EXPECT_EQ(wd::to_json(session->execute("return document.querySelector('.history-entry [data-action=\"reopen-job\"]').disabled")),
              "false");
}

}  // namespace
