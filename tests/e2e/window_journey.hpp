// What the journeys through the real window share: the disks they make, and the page's steps from
// a list of results to recovered copies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace oskavel_tests::window_journeys {

inline constexpr std::uint64_t MiB = 1 << 20;

class WindowJourneyTest : public webdriver::WindowTest {
protected:
    void SetUp() override {
        if (auto why = loop_devices::unavailable()) GTEST_SKIP() << *why;
        if (auto missing = webdriver::missing_tools()) GTEST_SKIP() << *missing;
        data = scratch.mkdirs("app-data");
        runtime = scratch.mkdirs("app-run");
    }

    // A new disk with one ext4 filesystem, mounted at a folder named `name`; the folder, or ""
    // (after a test failure) when the disk could not be made or mounted.
    std::string attach_ext4(const std::string& name, const std::string& label, std::uint64_t size = 64 * MiB) {
        auto disk = loop_devices::ext4_disk(scratch.path() + "/" + name + ".img", size, label);
        EXPECT_TRUE(disk) << disk.error();
        if (!disk) return {};
        const std::string directory = scratch.mkdirs(name);
        auto mounted = loop_devices::Mounted::mount(disk->node(), directory);
        EXPECT_TRUE(mounted) << mounted.error();
        disks.push_back(std::move(*disk));
        if (!mounted) return {};
        mounts.emplace(directory, std::move(*mounted));
        return directory;
    }

    // What the page shows and what its toasts say, for failure messages.
    std::string page_and_toasts() { return text_of("main") + " | toasts: " + text_of("#toast-root"); }

    // The names the result rows show, in order.
    webdriver::json::Value result_names() {
        return session->execute(
            "return [...document.querySelectorAll('.result-row')].map((row) => row.querySelector('.row-text "
            "strong').textContent.trim());");
    }

    // Opens the preview of the row `row_css`, named `name`, and waits for the picture in it.
    void open_picture_preview(const std::string& row_css, const std::string& name) {
        session->click(row_css + " [data-result-open]");
        ASSERT_TRUE(session->wait_until("document.querySelector('.preview-title').textContent === " + json_text(name) +
                                            " && document.querySelector('.preview-picture img')?.src.startsWith('data:image/')",
                                        std::chrono::seconds(30)))
            << text_of("[data-ref=\"preview-panel\"]") << " | toasts: " << text_of("#toast-root");
    }

    // From the chosen results on to the destination screen, choosing `destination` there, until the
    // recovery may start. After a deep scan the screen already offers the scan's own folder, and a
    // chosen folder that is refused leaves Recover enabled on that one: the wait is for the chosen one.
    void choose_destination(const std::string& destination) {
        session->click("[data-action=\"continue-destination\"]");
        ASSERT_TRUE(session->wait_until("document.querySelector('.destination-screen')", std::chrono::seconds(30)));
        script_dialog({destination});
        session->click("[data-action=\"choose-destination\"]");
        ASSERT_TRUE(session->wait_until("document.querySelector('.destination-text .path')?.textContent.trim() === " +
                                            json_text(destination) +
                                            " && !document.querySelector('[data-action=\"start-recovery\"]').disabled",
                                        std::chrono::seconds(30)))
            << text_of(".destination-screen") << " | toasts: " << text_of("#toast-root");
    }

    // Starts the recovery and waits for its success screen, which names `destination`.
    void recover(const std::string& destination) {
        session->click("[data-action=\"start-recovery\"]");
        ASSERT_TRUE(session->wait_until("document.querySelector('.success-screen')", std::chrono::seconds(120)))
            << page_and_toasts();
        EXPECT_EQ(text_of(".success-screen .destination-text .path"), destination);
    }

    TempDir scratch;
    std::vector<loop_devices::LoopDevice> disks;
    std::map<std::string, loop_devices::Mounted> mounts;
};

}  // namespace oskavel_tests::window_journeys
