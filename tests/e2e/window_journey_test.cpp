// A user's way through the real window, driven through WebKitWebDriver under Xvfb, on folders of
// real ext4 filesystems on loop devices and on disk images. The open dialog is the test build's
// scripted one; every other step is a click or key press on the page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/window_journey.hpp"
#include "features/filesystem/undelete.hpp"
#include "generated/oskavel_build_config.hpp"
#include "support/format_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = oskavel_core::base::json;
namespace loops = oskavel_tests::loop_devices;
namespace wd = oskavel_tests::webdriver;
using namespace std::chrono_literals;
using namespace oskavel_tests::window_journeys;
using oskavel_tests::json_text;
using oskavel_tests::read_file;
using oskavel_tests::sha256_of;

class WindowJourney : public WindowJourneyTest {
protected:
    void SetUp() override {
        WindowJourneyTest::SetUp();
        if (IsSkipped()) return;
        source = attach_ext4("source", "photos");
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

    // The texts of the elements `css` selects, as a JSON list.
    std::string texts_of(const std::string& css) {
        return wd::to_json(session->execute("return [...document.querySelectorAll(" + json_text(css) +
                                            ")].map((e) => e.textContent.replace(/\\s+/g, ' ').trim());"));
    }

    // Chooses `path` as the source through the dialog the button of `action` opens, and the scan
    // of kind `kind` for it.
    void choose_source(const std::string& action, const std::string& path, const std::string& kind) {
        script_dialog({path});
        session->click("[data-action=\"" + action + "\"]");
        const std::string option = ".chosen input[name=\"scan-kind\"][value=\"" + kind + "\"]";
        ASSERT_TRUE(session->wait_until("document.querySelector(" + json_text(option) + ")", 30s)) << text_of("#toast-root");
        EXPECT_EQ(text_of(".chosen-text .muted"), path);
        session->click(option);
        // A disabled option ignores the click, and the scan started next would be of another kind.
        ASSERT_TRUE(session->wait_until("document.querySelector(" + json_text(option + ":checked") + ")", 10s))
            << kind << " is not chosen: " << text_of(".chosen");
    }

    // Chooses `folder` as the source through the dialog and starts a quick scan of it.
    void start_quick_scan(const std::string& folder) {
        ASSERT_NO_FATAL_FAILURE(choose_source("choose-folder", folder, "quick"));
        session->click("[data-action=\"start-scan\"]");
    }

    std::string source;
};

TEST_F(WindowJourney, QuickScanOfAFolderShowsProgressThenTheJobInHistory) {
    write_tree(400);
    ASSERT_NO_FATAL_FAILURE(open_window());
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
    ASSERT_NO_FATAL_FAILURE(start_quick_scan(source + "/DCIM"));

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

// The page's process may end while a job is on screen (a crash, its bus connection gone). The page
// comes back to that job as the application holds it, and goes on from there.
TEST_F(WindowJourney, AnEndedPageComesBackToTheFinishedScanItShowed) {
    write_tree(20);
    attachable = true;
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(start_quick_scan(source + "/DCIM"));
    ASSERT_TRUE(session->wait_until("document.querySelector('.results-screen .result-row')", 120s)) << text_of("main");
    const std::string eyebrow = text_of(".results-screen .eyebrow");
    const std::string lead = text_of(".results-screen .lead");
    const std::string names = wd::to_json(result_names());
    session->execute("window.__earlier_page = true; return null");

    const pid_t ended = session->end_page();
    ASSERT_NE(ended, 0);
    ASSERT_TRUE(session->page_came_back(ended));
    ASSERT_TRUE(session->wait_through_reload(
        "!window.__earlier_page && document.querySelector('.results-screen .result-row')", 60s))
        << page_and_toasts();
    EXPECT_EQ(text_of(".results-screen .eyebrow"), eyebrow);
    EXPECT_EQ(text_of(".results-screen .lead"), lead);
    EXPECT_EQ(wd::to_json(result_names()), names);

    session->click("[data-action=\"new-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry')", 30s)) << text_of(".history");
    EXPECT_EQ(text_of(".history-entry strong"), "DCIM");
}

TEST_F(WindowJourney, AnEndedPageComesBackToTheRunningScanAndCanStopIt) {
    if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
    // 64 GiB of nothing, which PhotoRec reads through once before its main pass: a scan that
    // runs for as long as the test needs.
    const std::string image = scratch.path() + "/blank-" + std::to_string(::getpid()) + ".img";
    ASSERT_TRUE(loops::make_image(image, 64ull << 30));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const std::string output = attach_ext4("carve", "carve", 128 * MiB);
    ASSERT_FALSE(output.empty());
    attachable = true;
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(choose_source("choose-image", image, "deep"));
    script_dialog({output});
    session->click("[data-action=\"start-scan\"]");
    const std::string running = "document.querySelector('[data-scan-screen]')"
                                " && !document.querySelector('[data-action=\"cancel-scan\"]').disabled"
                                " && document.querySelector('[data-ref=\"percent\"]').textContent !== '0%'";
    ASSERT_TRUE(session->wait_until(running, 120s)) << page_and_toasts();
    session->execute("window.__earlier_page = true; return null");

    const pid_t ended = session->end_page();
    ASSERT_NE(ended, 0);
    ASSERT_TRUE(session->page_came_back(ended));
    // Back on the scan screen, which the job's progress moves on.
    ASSERT_TRUE(session->wait_through_reload("!window.__earlier_page && " + running, 120s)) << page_and_toasts();

    session->click("[data-action=\"cancel-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.modal h2')?.textContent === 'Stop this scan?'", 30s));
    session->click("[data-action=\"confirm-cancel-scan\"]");
    ASSERT_TRUE(session->wait_until("!document.querySelector('[data-scan-screen]')", 120s)) << page_and_toasts();
    session->click("[data-action=\"refresh-history\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry')?.textContent.includes('Cancelled')", 30s))
        << text_of(".history");
}

TEST_F(WindowJourney, QuickScanFilterPreviewAndRecoverThreeFilesToAnotherDisk) {
    namespace fx = oskavel_test::fixtures;
    const std::string png = fx::as_string(fx::png_grey());
    const std::string jpeg = fx::as_string(fx::jpeg({}));
    for (int i = 0; i < 6; ++i) {
        const std::string folder = source + "/DCIM/" + std::to_string(100 + i % 2);
        fs::create_directories(folder);
        std::ofstream(folder + "/IMG_" + std::to_string(i) + ".png", std::ios::binary) << png;
        std::ofstream(folder + "/DSC_" + std::to_string(i) + ".jpg", std::ios::binary) << jpeg << "frame " << i;
        std::ofstream(folder + "/notes" + std::to_string(i) + ".txt") << "shot list " << i << "\n";
    }
    // The recovery needs room for the copies above a 64 MiB reserve.
    const std::string other = attach_ext4("other", "backup", 160 * MiB);
    ASSERT_FALSE(other.empty());
    const std::string destination = other + "/Recovered";
    fs::create_directory(destination);
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(start_quick_scan(source + "/DCIM"));
    ASSERT_TRUE(session->wait_until("document.querySelectorAll('.result-row').length === 18", 120s)) << text_of("main");
    EXPECT_EQ(text_of(".results-screen h1"), "18 files shown");
    EXPECT_EQ(wd::to_json(session->execute("return [...document.querySelectorAll('.result-group h3')].map((h) => h.textContent.replace(/\\s+/g, ' ').trim())")),
              R"(["Photos 12","Documents 6"])");

    session->click("[data-category=\"photo\"]");
    ASSERT_TRUE(session->wait_until("document.querySelectorAll('.result-row').length === 12 &&"
                                    " document.querySelector('[data-ref=\"page-summary\"]').textContent.includes('12 matching')",
                                    30s))
        << text_of("[data-ref=\"page-summary\"]");
    EXPECT_EQ(text_of(".results-screen h1"), "12 files shown");

    // Open a PNG's preview: a checked copy of its bytes, shown inline. (The pictures are listed in
    // the walk's order, which the filesystem decides; the JPEGs carry bytes after their end marker,
    // so their previews are refused.)
    const json::Value png_row = session->execute(
        "return [...document.querySelectorAll('.result-row')]"
        ".findIndex((row) => row.querySelector('.row-text strong').textContent.endsWith('.png')) + 1;");
    ASSERT_EQ(png_row.kind, json::Kind::Unsigned);
    ASSERT_GE(png_row.unsigned_integer, 1u);
    const std::string row_css = ".result-row:nth-child(" + std::to_string(png_row.unsigned_integer) + ")";
    const std::string second = text_of(row_css + " .row-text strong");
    ASSERT_NO_FATAL_FAILURE(open_picture_preview(row_css, second));

    std::vector<std::string> chosen;
    for (int row = 1; row <= 3; ++row) {
        const std::string css = ".result-row:nth-child(" + std::to_string(row) + ")";
        chosen.push_back(text_of(css + " .row-text strong"));
        session->click(css + " [data-result-check]");
    }
    EXPECT_EQ(text_of("[data-ref=\"footer\"] strong"), "3 files selected");
    ASSERT_NO_FATAL_FAILURE(choose_destination(destination));
    EXPECT_EQ(text_of(".destination-text .path"), destination);
    ASSERT_NO_FATAL_FAILURE(recover(destination));
    EXPECT_EQ(text_of(".success-screen h1"), "3 files are safe.");
    EXPECT_EQ(text_of(".success-figures div:nth-child(3) dd"), "0");

    // The copies hold exactly the bytes of their originals, found anywhere below the folder.
    std::map<std::string, std::string> copies;
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        if (entry.is_regular_file()) copies[entry.path().filename().string()] = read_file(entry.path().string());
    }
    EXPECT_EQ(copies.size(), 3u);
    for (const std::string& name : chosen) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(copies.contains(name));
        const std::string folder = source + "/DCIM/" + std::to_string(100 + (name[name.find('_') + 1] - '0') % 2);
        EXPECT_EQ(copies.at(name), read_file(folder + "/" + name));
    }
}

// A folder that takes no file: one made immutable (chattr +i, which even root obeys) on another
// ext4 disk. It is refused where it is chosen; one that becomes immutable after it was chosen is
// refused by the recovery before anything is copied, and the reason stays beside the destination.
TEST_F(WindowJourney, AnUnwritableDestinationIsRefusedWhenChosenAndWhenRecovering) {
    namespace fx = oskavel_test::fixtures;
    fs::create_directories(source + "/DCIM");
    for (int i = 0; i < 3; ++i) std::ofstream(source + "/DCIM/IMG_" + std::to_string(i) + ".png", std::ios::binary) << fx::as_string(fx::png_grey());
    const std::string other = attach_ext4("other", "backup", 160 * MiB);
    ASSERT_FALSE(other.empty());
    const std::string locked = other + "/locked", later = other + "/later";
    fs::create_directories(locked);
    fs::create_directories(later);
    struct Unlock {
        std::vector<std::string> paths;
        ~Unlock() {
            for (const auto& path : paths) (void)loops::run_tool("/usr/bin/chattr", {"-i", path});
        }
    } unlock{{locked, later}};
    ASSERT_TRUE(loops::run_tool("/usr/bin/chattr", {"+i", locked}));

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(start_quick_scan(source + "/DCIM"));
    ASSERT_TRUE(session->wait_until("document.querySelectorAll('.result-row').length === 3", 120s)) << text_of("main");
    for (int row = 1; row <= 3; ++row) session->click(".result-row:nth-child(" + std::to_string(row) + ") [data-result-check]");
    session->click("[data-action=\"continue-destination\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.destination-screen')", 30s));

    script_dialog({locked});
    session->click("[data-action=\"choose-destination\"]");
    ASSERT_TRUE(session->wait_until("[...document.querySelectorAll('.destination-screen .alert')].some((a) => a.textContent.includes('can’t save files'))", 30s))
        << page_and_toasts();
    EXPECT_EQ(text_of(".destination-screen .alert strong"), "Oskavel can’t save files in this folder");
    EXPECT_EQ(text_of(".destination-screen .alert p"),
              "Oskavel can’t save files in this folder: Operation not permitted (os error 1). Choose another folder.");
    EXPECT_TRUE(session->execute("return document.querySelector('[data-action=\"start-recovery\"]').disabled;").boolean);
    EXPECT_TRUE(fs::is_empty(locked));

    // A folder that took the trial file, then was made immutable before the recovery started.
    script_dialog({later});
    session->click("[data-action=\"choose-destination\"]");
    ASSERT_TRUE(session->wait_until("!document.querySelector('[data-action=\"start-recovery\"]').disabled", 30s)) << page_and_toasts();
    EXPECT_TRUE(fs::is_empty(later)) << "the trial file is gone";
    ASSERT_TRUE(loops::run_tool("/usr/bin/chattr", {"+i", later}));
    session->click("[data-action=\"start-recovery\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.destination-screen [data-folder-refusal]')", 60s)) << page_and_toasts();
    EXPECT_EQ(text_of("[data-folder-refusal] strong"), "This recovery destination can’t be used");
    EXPECT_EQ(text_of("[data-folder-refusal] p"),
              "Oskavel can’t save files in the recovery destination: Operation not permitted (os error 1). Choose another "
              "folder.");
    EXPECT_EQ(session->execute("return document.querySelectorAll('.success-screen').length;").unsigned_integer, 0u);
    EXPECT_TRUE(fs::is_empty(later));
}

// A disk image chosen through the dialog, carved by PhotoRec into an output folder on one disk,
// three carved pictures recovered to another, then the whole output kept from the history.
TEST_F(WindowJourney, DeepScanOfADiskImageThenKeepEverything) {
    const std::string convert = ::access("/usr/local/bin/convert", X_OK) == 0 ? "/usr/local/bin/convert" : "/usr/bin/convert";
    for (const std::string& needed : {convert, std::string("/usr/sbin/mkfs.vfat"), std::string("/usr/bin/mcopy")}) {
        if (::access(needed.c_str(), X_OK) != 0) GTEST_SKIP() << needed << " is not installed";
    }
    // Pictures on a FAT image in the source folder; each distinct, so a copy names its original.
    const std::string staging = scratch.mkdirs("pictures");
    const std::string image = source + "/card.img";
    ASSERT_TRUE(loops::run_tool("/usr/sbin/mkfs.vfat", {"-C", image, "16384"}));
    std::map<std::string, std::string> originals;  // bytes to name
    for (int i = 0; i < 6; ++i) {
        const std::string name = "IMG_" + std::to_string(i) + (i % 2 ? ".jpg" : ".png");
        const std::string path = staging + "/" + name;
        const std::string size = std::to_string(80 + 21 * i) + "x" + std::to_string(60 + 13 * i);
        ASSERT_TRUE(loops::run_tool(convert, {"-size", size, "-seed", std::to_string(i + 3), "plasma:fractal", path}));
        ASSERT_TRUE(loops::run_tool("/usr/bin/mcopy", {"-i", image, path, "::/" + name}));
        originals[read_file(path)] = name;
    }
    ::chmod(image.c_str(), 0444);
    const std::string carve_disk = attach_ext4("carve", "carve", 128 * MiB);
    ASSERT_FALSE(carve_disk.empty());
    const std::string other = attach_ext4("other", "backup", 160 * MiB);
    ASSERT_FALSE(other.empty());
    const std::string destination = other + "/Recovered";
    fs::create_directory(destination);

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(choose_source("choose-image", image, "deep"));
    script_dialog({carve_disk});
    session->click("[data-action=\"start-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.results-screen') && document.querySelector('.result-row')", 120s))
        << page_and_toasts();

    // The carved pictures by the rows that show them.
    const json::Value rows = result_names();
    ASSERT_EQ(rows.kind, json::Kind::Array);
    std::vector<std::size_t> pictures;
    std::size_t png_row = 0;
    for (std::size_t i = 0; i < rows.items.size(); ++i) {
        const std::string& name = rows.items[i].text;
        if (name.starts_with("f") && (name.ends_with(".png") || name.ends_with(".jpg"))) pictures.push_back(i + 1);
        if (png_row == 0 && name.starts_with("f") && name.ends_with(".png")) png_row = i + 1;
    }
    ASSERT_GE(pictures.size(), 3u) << wd::to_json(rows);
    ASSERT_NE(png_row, 0u);
    const std::string png_css = ".result-row:nth-child(" + std::to_string(png_row) + ")";
    const std::string png_name = text_of(png_css + " .row-text strong");
    ASSERT_NO_FATAL_FAILURE(open_picture_preview(png_css, png_name));

    std::vector<std::string> chosen;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string css = ".result-row:nth-child(" + std::to_string(pictures[i]) + ")";
        chosen.push_back(text_of(css + " .row-text strong"));
        session->click(css + " [data-result-check]");
    }
    EXPECT_EQ(text_of("[data-ref=\"footer\"] strong"), "3 files selected");
    ASSERT_NO_FATAL_FAILURE(choose_destination(destination));
    ASSERT_NO_FATAL_FAILURE(recover(destination));
    EXPECT_EQ(text_of(".success-screen h1"), "3 files are safe.");

    // Each copy holds exactly the bytes of one of the pictures written to the image.
    std::set<std::string> matched;
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::find(chosen.begin(), chosen.end(), name) != chosen.end()) << name;
        const auto original = originals.find(read_file(entry.path().string()));
        ASSERT_NE(original, originals.end()) << name << " matches no picture on the image";
        matched.insert(original->second);
    }
    EXPECT_EQ(matched.size(), 3u);

    // Reopened from the history, the whole output folder is kept.
    session->click("[data-action=\"new-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry [data-action=\"reopen-job\"]')", 30s))
        << text_of(".history");
    session->click(".history-entry [data-action=\"reopen-job\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.results-screen [data-action=\"keep-everything\"]')", 60s))
        << page_and_toasts();
    session->click("[data-action=\"keep-everything\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.success-screen')", 60s)) << page_and_toasts();
    const std::string kept = text_of(".success-screen .destination-text .path");
    EXPECT_TRUE(kept.starts_with(carve_disk + "/Oskavel Scan ")) << kept;

    // With the folder that held the carved files gone, reopening says where they were instead of
    // listing files that can no longer be saved, and offers no saving.
    fs::remove_all(kept);
    session->click("[data-action=\"new-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry [data-action=\"reopen-job\"]')", 30s))
        << text_of(".history");
    session->click(".history-entry [data-action=\"reopen-job\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.list-body [role=\"alert\"]')", 60s)) << page_and_toasts();
    EXPECT_EQ(text_of(".list-body [role=\"alert\"] p"),
              "The files this scan recovered are no longer where it kept them: " + kept +
                  ". Reconnect the drive that held that folder and try again, or scan the source again to find the "
                  "files anew.");
    EXPECT_EQ(wd::to_json(session->execute("return document.querySelectorAll('.result-row').length")), "0");
    EXPECT_EQ(wd::to_json(session->execute(
                  "return document.querySelectorAll('[data-action=\"keep-everything\"], .results-footer').length")),
              "0");
}

// The source list names each volume by its filesystem's label, as it is written, and shows where it
// is mounted; an NTFS volume that ntfs-3g serves, through FUSE, is a mounted volume to choose like
// the others, and a deep scan of it takes it offline while it is imaged and gives it back as it was.
TEST_F(WindowJourney, EachVolumeIsListedByItsLabelAndAFuseOneIsTakenOfflineWhileItIsImaged) {
    if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
    if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
    // A label is the disk's to choose: it is shown as text, never read as markup.
    const std::string label = "Camera <b>&amp;</b>";
    auto attached = loops::ntfs_disk(scratch.path() + "/camera.img", 32 * MiB, label);
    ASSERT_TRUE(attached) << attached.error();
    const std::string camera = scratch.mkdirs("camera");
    auto mounted = loops::Mounted::mount(attached->node(), camera);
    disks.push_back(std::move(*attached));
    ASSERT_TRUE(mounted) << mounted.error();
    mounts.emplace(camera, std::move(*mounted));
    const loops::MountState before = loops::mount_state(camera);
    ASSERT_EQ(before.type, "fuseblk") << before;
    const std::string first_mount = loops::mount_id(camera);
    // The output folder and the image workspace, with room for the image, the carve and the
    // checkpoint allowance.
    const std::string work = attach_ext4("work", "work", 384 * MiB);
    ASSERT_FALSE(work.empty());
    const std::string output = work + "/out", images = work + "/images";
    fs::create_directories(output);
    fs::create_directories(images);

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_TRUE(session->wait_until("[...document.querySelectorAll('.volume-facts')].some((f) => f.textContent.includes(" +
                                        json_text(camera) + "))",
                                    60s))
        << text_of(".inventory, main");
    // Each volume row: its name, what the row tells of it, what choosing it does, the elements in
    // its name and the volume it chooses.
    const json::Value rows = session->execute(
        "return [...document.querySelectorAll('.volume-button')].map((row) => [row.querySelector('.volume-name "
        "strong').textContent.trim(), row.querySelector('.volume-facts').textContent.trim(), "
        "row.querySelector('.volume-action').textContent.trim(), "
        "String(row.querySelector('.volume-name strong').children.length), row.dataset.volumeId]);");
    // Found by their mount points: other tests' disks may be listed too, under the same labels.
    auto row_at = [&](const std::string& mount_point) -> std::vector<std::string> {
        for (const json::Value& row : rows.items)
            if (row.items[1].text.ends_with(" · " + mount_point))
                return {row.items[0].text, row.items[1].text, row.items[2].text, row.items[3].text, row.items[4].text};
        return {};
    };
    const auto camera_row = row_at(camera);
    ASSERT_EQ(camera_row.size(), 5u) << wd::to_json(rows);
    EXPECT_EQ(camera_row[0], label);
    EXPECT_EQ(camera_row[3], "0") << "the label was read as markup";
    EXPECT_TRUE(camera_row[1].starts_with("ntfs · ")) << camera_row[1];
    EXPECT_EQ(camera_row[2], "Choose volume");
    const auto photos_row = row_at(source);
    ASSERT_EQ(photos_row.size(), 5u) << wd::to_json(rows);
    EXPECT_EQ(photos_row[0], "photos");
    EXPECT_TRUE(photos_row[1].starts_with("ext4 · ")) << photos_row[1];
    screenshot("volumes-by-label");

    session->click("[data-action=\"select-logical-volume\"][data-volume-id=" + json_text(camera_row[4]) + "]");
    const std::string deep = ".chosen input[name=\"scan-kind\"][value=\"deep\"]";
    ASSERT_TRUE(session->wait_until("document.querySelector(" + json_text(deep) + ")", 30s)) << page_and_toasts();
    session->click(deep);
    ASSERT_TRUE(session->wait_until("document.querySelector(" + json_text(deep + ":checked") + ")", 10s))
        << text_of(".chosen");
    script_dialog({output, images});
    session->click("[data-action=\"start-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.results-screen')", 300s)) << page_and_toasts();
    EXPECT_EQ(loops::mount_state(camera), before) << "not given back as it was";
    EXPECT_NE(loops::mount_id(camera), first_mount) << "imaged without being taken offline";
}

// An MBR disk image with FAT16 and NTFS on which files were deleted, searched for its lost
// partitions; the NTFS one is undeleted into a folder on another disk, and the image stays as it was.
TEST_F(WindowJourney, LostPartitionsOfADiskImageThenUndeleteTheNtfsOne) {
    if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
    const std::string image = scratch.path() + "/disk.img";
    auto disk = loops::make_fat_ntfs_disk(image, false);
    ASSERT_TRUE(disk) << disk.error();
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const auto before = sha256_of(image);
    ASSERT_TRUE(before) << before.error();
    const std::string other = attach_ext4("other", "backup", 128 * MiB);
    ASSERT_FALSE(other.empty());
    const std::string destination = other + "/Restored";
    fs::create_directory(destination);
    // The analysis keeps its records beside the application's data, which must lie on a volume
    // whose identity can be verified: here the disk that receives the files.
    data = other + "/app-data";
    fs::create_directory(data);

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(choose_source("choose-image", image, "filesystem"));
    EXPECT_EQ(text_of(".chosen label:has(input[value=\"filesystem\"]) strong"), "Recover names and folders");
    session->click("[data-action=\"start-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.partitions-screen') ||"
                                    " document.querySelector('main').textContent.includes('Scan stopped')",
                                    180s))
        << page_and_toasts();
    ASSERT_TRUE(session->execute("return document.querySelector('.partition-card') !== null;").boolean)
        << page_and_toasts();

    EXPECT_EQ(text_of(".partitions-screen .eyebrow"), "Lost partitions");
    EXPECT_EQ(text_of(".partitions-screen h1"), "2 possible partitions found");
    EXPECT_EQ(text_of(".partitions-screen .lead"), "Oskavel found an MBR layout without changing the disk image.");
    EXPECT_EQ(texts_of(".partition-card strong"), R"(["FATPART","DATA"])");
    // The first card is the active one: FAT16 is not undeleted here, so a deep scan is offered.
    EXPECT_EQ(texts_of(".partition-card[aria-pressed=\"true\"] strong"), R"(["FATPART"])");
    EXPECT_EQ(text_of(".results-footer .button.primary"), "Try a deep scan");
    EXPECT_EQ(wd::to_json(session->execute("return document.querySelector('[data-action=\"deep-scan-instead\"]').disabled")),
              "false");

    session->click(".partition-card:not([aria-pressed=\"true\"])");
    ASSERT_TRUE(session->wait_until("document.querySelector('[data-action=\"recover-partition\"]')", 30s))
        << text_of(".partitions-screen");
    EXPECT_EQ(texts_of(".partition-card[aria-pressed=\"true\"] strong"), R"(["DATA"])");
    EXPECT_EQ(text_of(".results-footer .button.primary"), "Choose recovery folder");
    script_dialog({destination});
    session->click("[data-action=\"recover-partition\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.success-screen')", 180s))
        << page_and_toasts();
    EXPECT_EQ(text_of(".success-screen h1"), "Your recovered files are ready.");
    EXPECT_EQ(text_of(".success-screen .lead"), "Oskavel saved the copies without changing the source image.");

    // The copies sit in a folder of their own, named after the undelete's job id.
    const std::string output = text_of(".success-screen .destination-text .path");
    const std::string prefix = destination + "/" + std::string(oskavel_desktop::filesystem::kUndeleteOutputPrefix);
    ASSERT_TRUE(output.starts_with(prefix)) << output;
    EXPECT_TRUE(std::regex_match(output.substr(prefix.size()),
                                 std::regex("filesystem-recovery-[0-9]{13,}-[0-9a-f]{8}-[0-9a-f]{8,}")))
        << output;
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(destination)) made.push_back(entry.path().string());
    EXPECT_EQ(made, std::vector<std::string>{output});
    std::map<std::string, std::string> restored;
    for (const auto& entry : fs::recursive_directory_iterator(output))
        if (entry.is_regular_file()) restored[fs::relative(entry.path(), output).string()] = read_file(entry.path());
    EXPECT_EQ(restored.size(), disk->ntfs_deleted.size());
    for (const auto& file : disk->ntfs_deleted) {
        const auto found = restored.find(file.path);
        ASSERT_NE(found, restored.end()) << file.path;
        EXPECT_TRUE(found->second == file.bytes) << file.path << " differs from its original";
    }
    const auto after = sha256_of(image);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *before);
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0444u);

    // The end says how many files came back; history reads that back from the catalog, with the folder.
    const std::string count = std::to_string(disk->ntfs_deleted.size()) + " files restored";
    EXPECT_EQ(text_of(".success-screen [data-ref=\"restored-count\"]"), count + " to this folder");
    screenshot("undelete-count");
    session->click("[data-action=\"new-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry .history-text')", 30s)) << page_and_toasts();
    const std::string line = text_of(".history-entry .history-text");
    screenshot("history-restored");
    EXPECT_NE(line.find(" · " + count), std::string::npos) << line;
    EXPECT_NE(line.find("In " + output), std::string::npos) << line;
}

}  // namespace
