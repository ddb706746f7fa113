// Deep scans through the real window, driven through WebKitWebDriver under Xvfb. A whole device:
// the source is a read-only loop device whose ext4 filesystem is mounted, the output and the
// image workspace lie on an ext4 filesystem of another loop device. The window is closed while the
// device is imaged; the filesystem must be mounted again when the application has ended, and the
// job, found again in the history of the next start, resumes, carves and recovers a picture whole.
// A disk image: the window is closed by its close button while PhotoRec carves. A whole device
// closed by its close button, as it is imaged from a disk as slow as a failing one, and as PhotoRec
// carves its image: the window says what it waits for, never stops answering, closes once the scan
// has stopped, and the next start's history offers what the question promised; ended by a signal,
// it takes its window down before it waits. A card image carved by a person without administrator
// rights into a destination too small for it: the scan stops early and says why, live and when
// reopened.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/window_journey.hpp"
#include "generated/oskavel_build_config.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/slow_reads.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = oskavel_core::base::json;
namespace loops = oskavel_tests::loop_devices;
namespace wd = oskavel_tests::webdriver;
using namespace std::chrono_literals;
using namespace oskavel_tests::window_journeys;
using oskavel_tests::read_file;

// A process that still works in one of `folders` or holds a file there ("{pid} holds {path}"),
// after waiting for them to let go; empty when none is left.
std::string released(const std::vector<std::string>& folders) {
    const auto holding = [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ignored;
            std::vector<fs::path> used{fs::read_symlink(entry.path() / "cwd", ignored)};
            // A process may end while it is read: every step takes its error instead of throwing.
            for (fs::directory_iterator fd(entry.path() / "fd", ignored), end; !ignored && fd != end; fd.increment(ignored)) {
                used.push_back(fs::read_symlink(fd->path(), ignored));
                ignored.clear();
            }
            for (const auto& path : used) {
                for (const auto& folder : folders) {
                    if (path.string().starts_with(folder + "/")) return entry.path().filename().string() + " holds " + path.string();
                }
            }
        }
        return std::string();
    };
    std::string left = holding();
    const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(30s);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        left = holding();
    }
    return left;
}

class WindowDeepScan : public WindowJourneyTest {
protected:
    void SetUp() override {
        if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
        WindowJourneyTest::SetUp();
    }

    // A read-only device of `size` whose ext4 filesystem, holding a picture or more, is mounted
    // read-only; its backing file is named after `name` and this process.
    struct LiveSource {
        std::string image, mounted_at;
        std::map<std::string, std::string> originals;  // picture bytes -> name
        std::optional<loops::LoopDevice> device;
        std::optional<loops::Mounted> mount;
    };
    void make_live_source(LiveSource& source, const std::string& name, std::uint64_t size, int pictures) {
        const std::string staging = scratch.mkdirs(name + "-staging");
        source.image = scratch.path() + "/" + name + "-" + std::to_string(::getpid()) + ".img";
        const char* drawings[] = {"plasma:fractal", "gradient:red-blue", "gradient:green-yellow", "plasma:red-blue"};
        for (int i = 0; i < pictures; ++i) {
            const std::string picture = "IMG_" + std::to_string(i) + ".jpg";
            auto drawn = loops::draw_picture(staging + "/" + picture, "240x180", drawings[i % 4]);
            ASSERT_TRUE(drawn) << drawn.error();
            source.originals[*drawn] = picture;
        }
        ASSERT_TRUE(loops::make_image(source.image, size));
        ASSERT_TRUE(loops::run_tool("/usr/sbin/mkfs.ext4", {"-q", "-F", "-L", "card", "-d", staging, source.image}));
        ASSERT_EQ(::chmod(source.image.c_str(), 0444), 0);
        auto attached = loops::LoopDevice::attach(source.image, {.read_only = true});
        ASSERT_TRUE(attached) << attached.error();
        source.device.emplace(std::move(*attached));
        source.mounted_at = scratch.mkdirs(name);
        auto mounted = loops::Mounted::mount(source.device->node(), source.mounted_at, {"ro"});
        ASSERT_TRUE(mounted) << mounted.error();
        source.mount.emplace(std::move(*mounted));
    }

    // Chooses the whole device behind `image` (by its backing file's name) and starts its deep
    // scan, which images it into `workspace` first, into `output`.
    void start_image_first_scan(const std::string& image, const std::string& output, const std::string& workspace) {
        const std::string name = fs::path(image).filename().string();
        const json::Value device_id = session->execute(
            "const card = [...document.querySelectorAll('.device-card')].find((c) => c.textContent.includes(" +
            wd::js_string(name) +
            "));"
            "return card ? card.querySelector('[data-action=\"select-physical-device\"]').dataset.deviceId : null;");
        ASSERT_EQ(device_id.kind, json::Kind::String) << text_of(".inventory");
        session->click("[data-action=\"select-physical-device\"][data-device-id=" + wd::js_string(device_id.text) + "]");
        ASSERT_TRUE(session->wait_until("document.querySelector('.chosen input[name=\"scan-kind\"][value=\"deep\"]')", 30s))
            << page_and_toasts();
        session->click(".chosen input[name=\"scan-kind\"][value=\"deep\"]");
        // The page draws the deep choice and its risk box, when the disk needs one, in one render.
        ASSERT_TRUE(session->wait_until("document.querySelector('.chosen .scan-option.selected input[value=\"deep\"]')", 30s))
            << page_and_toasts();
        if (session->execute("return Boolean(document.querySelector('input[name=\"unknown-encryption-carve-risk\"]'));")
                .boolean) {
            session->click("input[name=\"unknown-encryption-carve-risk\"]");
        }
        script_dialog({output, workspace});
        session->click("[data-action=\"start-scan\"]");
    }

    // Whether the application that showed the window has gone: its instance socket, which goes
    // when the window does, and every file it held in `folders`.
    void expect_ended(const std::vector<std::string>& folders) {
        const fs::path socket = fs::path(runtime) / "app.oskavel.desktop.sock";
        EXPECT_TRUE(oskavel_tests::eventually([&] { return !fs::exists(socket); }, oskavel_tests::hang_guard(60s)))
            << "the window stayed open: " << page_and_toasts();
        EXPECT_EQ(released(folders), "") << "the stopped scan still runs after the window closed";
    }

    // Closing asks the scan's question, which says `promise`; "Stop and close" then shows what the
    // stop waits for, `waits` where the stop takes long enough to be seen, and the window answers a
    // window manager's ping meanwhile.
    void stop_and_close(const std::string& promise, const std::optional<std::string>& waits, const std::string& shot) {
        ASSERT_NO_FATAL_FAILURE(close_as_a_person());
        ASSERT_TRUE(session->wait_until("document.querySelector('.modal h2')?.textContent === 'Stop this scan?'", 30s))
            << page_and_toasts();
        // The question follows the scan: it may change as the carving begins.
        EXPECT_TRUE(session->wait_until("document.querySelector('.modal p')?.textContent === " + wd::js_string(promise), 30s))
            << text_of(".modal p");
        screenshot(shot + "-question");
        session->click("[data-action=\"confirm-close-scan\"]");
        if (!waits) return;
        ASSERT_TRUE(session->wait_until("document.querySelector('.modal-status')", 30s)) << page_and_toasts();
        EXPECT_EQ(text_of("#modal-text"), *waits);
        screenshot(shot + "-stopping");
        EXPECT_EQ(unanswered_ping(5s), "") << "the window stopped answering while the scan stopped";
    }

    // The one entry of the history, once the application started again on the same data.
    void open_history_entry(const std::string& shot) {
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry')", 30s)) << text_of(".history");
        EXPECT_EQ(session->execute("return document.querySelectorAll('.history-entry').length;").unsigned_integer, 1u);
        session->execute("document.querySelector('.history-entry').scrollIntoView(); return null;");
        screenshot(shot + "-history");
    }

    // Chooses the disk image `image` through the dialog and starts its deep scan into `output`.
    void start_deep_scan(const std::string& image, const std::string& output) {
        script_dialog({image});
        session->click("[data-action=\"choose-image\"]");
        const std::string deep = ".chosen input[name=\"scan-kind\"][value=\"deep\"]";
        ASSERT_TRUE(session->wait_until("document.querySelector(" + wd::js_string(deep) + ")", 30s))
            << page_and_toasts();
        session->click(deep);
        ASSERT_TRUE(session->wait_until("document.querySelector(" + wd::js_string(deep + ":checked") + ")", 10s));
        script_dialog({output});
        session->click("[data-action=\"start-scan\"]");
    }
};

TEST_F(WindowDeepScan, ClosedWhileImagingThenResumedFromHistoryAndRecovered) {
    // The source: an ext4 filesystem made with pictures in it on a whole 1 GiB device, large enough
    // for its imaging to be seen and interrupted.
    LiveSource card;
    ASSERT_NO_FATAL_FAILURE(make_live_source(card, "window-source", 1024 * MiB, 4));
    const std::string mounted_at = card.mounted_at;
    const std::map<std::string, std::string>& originals = card.originals;

    const std::string work = attach_ext4("work", "work", 3072 * MiB);
    ASSERT_FALSE(work.empty());
    const std::string output = work + "/output", workspace = work + "/images", destination = work + "/Recovered";
    for (const auto& folder : {output, workspace, destination}) fs::create_directories(folder);

    // The first run reads the source at a slow disk's pace, so that it is still imaging when the
    // window closes, however fast this machine's disks are; the resume reads at full speed.
    std::optional<oskavel_tests::SlowReads> slow;
    auto slowed = oskavel_tests::slow_where_possible(slow, card.device->node(), 64 * MiB);
    ASSERT_TRUE(slowed) << slowed.error();
    if (slow) launcher = slow->launcher();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(start_image_first_scan(card.image, output, workspace));
    // The first of the scan's phases is the source image; its share of the bar is the first half.
    ASSERT_TRUE(session->wait_until(
        "(() => { const s = document.querySelector('[data-scan-screen]');"
        " const percent = s && parseInt(s.querySelector('[data-ref=\"percent\"]').textContent, 10);"
        " return s && s.querySelector('[data-ref=\"phase-state-0\"]').textContent === 'In progress'"
        " && percent > 0 && percent < 50; })()",
        60s))
        << page_and_toasts();
    // While it images, the filesystem is offline.
    EXPECT_FALSE(loops::is_mount_point(mounted_at));

    // Closing the window ends the application; it first stops the imaging, which puts the
    // filesystem back.
    session->command("DELETE", "/window");
    bool remounted = false;
    const auto remounted_by = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(30s);
    while (!remounted && std::chrono::steady_clock::now() < remounted_by) {
        remounted = loops::is_mount_point(mounted_at);
        if (!remounted) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(remounted) << "the source stayed unmounted after the window closed";
    auto found = loops::run_tool("/usr/bin/findmnt", {"-n", "-o", "SOURCE", mounted_at});
    ASSERT_TRUE(found) << found.error();
    EXPECT_NE(found->find(card.device->node()), std::string::npos) << *found;
    // The application marks the job paused on its way out: the next start, a first launch again,
    // must not find it still running.
    EXPECT_EQ(released({data}), "") << "the application still runs after the window closed";
    session.reset();

    launcher.clear();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry [data-action=\"resume-job\"]')", 30s))
        << text_of(".history");
    session->click(".history-entry [data-action=\"resume-job\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.results-screen') && document.querySelector('.result-row')", 300s))
        << page_and_toasts();

    // One carved picture, recovered to the work disk and compared with what was written.
    const json::Value rows = result_names();
    ASSERT_EQ(rows.kind, json::Kind::Array);
    std::size_t picture_row = 0;
    for (std::size_t i = 0; i < rows.items.size() && picture_row == 0; ++i) {
        if (rows.items[i].text.ends_with(".jpg")) picture_row = i + 1;
    }
    ASSERT_NE(picture_row, 0u) << wd::to_json(rows);
    session->click(".result-row:nth-child(" + std::to_string(picture_row) + ") [data-result-check]");
    ASSERT_NO_FATAL_FAILURE(choose_destination(destination));
    ASSERT_NO_FATAL_FAILURE(recover(destination));
    std::size_t copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        if (!entry.is_regular_file()) continue;
        ++copies;
        EXPECT_TRUE(originals.contains(read_file(entry.path().string())))
            << entry.path() << " matches no picture written to the source";
    }
    EXPECT_EQ(copies, 1u);
    session.reset();
}

// Closing the window while PhotoRec carves a disk image, as a person does with the window's close
// button: the scan's own question comes first and says what closing keeps. Keeping the scan keeps
// the window; stopping it ends the application, and the next start lists the job as stopped. With
// nothing running the window closes at once.
TEST_F(WindowDeepScan, ClosingTheWindowDuringACarveAsksFirst) {
    // 64 GiB of nothing, which PhotoRec reads through once before it starts its main pass: long
    // enough to close on.
    const std::string image = scratch.path() + "/blank-" + std::to_string(::getpid()) + ".img";
    ASSERT_TRUE(loops::make_image(image, 64ull << 30));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const std::string output = attach_ext4("carve", "carve", 128 * MiB);
    ASSERT_FALSE(output.empty());
    const fs::path socket = fs::path(runtime) / "app.oskavel.desktop.sock";
    const auto ended = [&] { return oskavel_tests::eventually([&] { return !fs::exists(socket); }, oskavel_tests::hang_guard(60s)); };

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(start_deep_scan(image, output));
    // PhotoRec is at work once the page has heard of the job and its first progress.
    ASSERT_TRUE(session->wait_until("document.querySelector('[data-scan-screen]')"
                                    " && !document.querySelector('[data-action=\"cancel-scan\"]').disabled"
                                    " && document.querySelector('[data-ref=\"percent\"]').textContent !== '0%'",
                                    120s))
        << page_and_toasts();
    const std::string question = "document.querySelector('.modal h2')?.textContent === 'Stop this scan?'";

    ASSERT_NO_FATAL_FAILURE(close_as_a_person());
    ASSERT_TRUE(session->wait_until(question, 30s)) << page_and_toasts();
    EXPECT_EQ(text_of(".modal p"),
              "Closing Oskavel stops the scan. The files found so far stay available to review, but the file search "
              "can’t be resumed: a new deep scan starts it again.");
    // Keeping the scan keeps the window and the carve.
    session->click("[data-action=\"dismiss-modal\"]");
    ASSERT_TRUE(session->wait_until("!document.querySelector('.modal')", 10s));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(fs::is_socket(socket)) << "the application ended although the scan was kept";
    EXPECT_EQ(text_of("[data-action=\"cancel-scan\"]"), "Cancel scan");

    ASSERT_NO_FATAL_FAILURE(close_as_a_person());
    ASSERT_TRUE(session->wait_until(question, 30s)) << page_and_toasts();
    session->click("[data-action=\"confirm-close-scan\"]");
    ASSERT_TRUE(ended()) << "the application still runs after the scan was stopped to close it";
    // Nothing may be left working in the output folder (PhotoRec works inside it) or holding the
    // data folder (the catalog, where the job is marked stopped). The window may close before a slow
    // stop has ended, which the application finishes on its way out.
    EXPECT_EQ(released({output, data}), "") << "the stopped scan still runs after the window closed";
    session.reset();

    // The next start lists the job as stopped, not as failed.
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry')", 30s)) << text_of(".history");
    EXPECT_TRUE(text_of(".history-entry").starts_with(fs::path(image).filename().string() + " Cancelled · "))
        << text_of(".history-entry");

    // Nothing runs now: the window closes without a question.
    ASSERT_NO_FATAL_FAILURE(close_as_a_person());
    ASSERT_TRUE(ended()) << page_and_toasts();
    session.reset();
}

constexpr std::string_view kResumable =
    "Closing Oskavel stops the scan. The source image copied so far is checkpointed: resume it from Recent recovery "
    "jobs when you open Oskavel again.";
constexpr std::string_view kNotResumable =
    "Closing Oskavel stops the scan. The files found so far stay available to review, but the file search can’t be "
    "resumed: a new deep scan starts it again.";

// A process whose command line holds the argument `argument` followed by one that begins with
// `next`; 0 while none runs.
pid_t running_with(const std::string& argument, const std::string& next) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command;
        try {
            command = read_file(entry.path().string() + "/cmdline");
        } catch (const std::exception&) {
            continue;  // it ended while it was read
        }
        if (command.find(argument + '\0' + next) != std::string::npos) return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

// Closing while a whole device is imaged from a disk whose reads crawl as a failing disk's do: the
// question promises the resume, the window says what the stop waits for and answers meanwhile, it
// closes once the imaging has checkpointed and the filesystem is mounted again, and the next
// start's history offers the resume. Ended by a termination signal while the resume images, the
// application takes its window down at once and the source back before it ends.
TEST_F(WindowDeepScan, ClosedWhileASlowDiskIsImagedKeepsItsPromiseOfAResume) {
    if (auto why = oskavel_tests::SlowReads::unavailable()) GTEST_SKIP() << *why;
    auto slow = oskavel_tests::SlowReads::make(256 * 1024);
    ASSERT_TRUE(slow) << slow.error();
    LiveSource card;
    ASSERT_NO_FATAL_FAILURE(make_live_source(card, "slow-source", 256 * MiB, 1));
    ASSERT_TRUE(slow->slow(card.device->node()));
    const std::string work = attach_ext4("work", "work", 1024 * MiB);
    ASSERT_FALSE(work.empty());
    const std::string output = work + "/output", workspace = work + "/images";
    for (const auto& folder : {output, workspace}) fs::create_directories(folder);

    // The application, and all it starts, reads the source at the disk's pace.
    launcher = slow->launcher();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(start_image_first_scan(card.image, output, workspace));
    ASSERT_TRUE(session->wait_until("(() => { const s = document.querySelector('[data-scan-screen]');"
                                    " return s && parseFloat(s.querySelector('[data-ref=\"percent\"]').textContent) > 0; })()",
                                    120s))
        << page_and_toasts();
    EXPECT_FALSE(loops::is_mount_point(card.mounted_at));

    ASSERT_NO_FATAL_FAILURE(stop_and_close(
        std::string(kResumable),
        "Waiting for the source image to reach a safe checkpoint and for the source to be put back as it was.",
        "slow-imaging"));
    ASSERT_NO_FATAL_FAILURE(expect_ended({data, workspace}));
    EXPECT_TRUE(loops::is_mount_point(card.mounted_at)) << "the source was not mounted again";
    session.reset();

    launcher.clear();
    ASSERT_NO_FATAL_FAILURE(open_history_entry("slow-imaging"));
    EXPECT_TRUE(text_of(".history-entry").starts_with(fs::path(card.image).filename().string() + " Cancelled · "))
        << text_of(".history-entry");
    EXPECT_EQ(text_of(".history-entry [data-action=\"resume-job\"]"), "Resume imaging") << text_of(".history-entry");
    EXPECT_NE(text_of(".history-entry").find(" safely checkpointed"), std::string::npos) << text_of(".history-entry");
    session.reset();

    // Resumed, then the application is asked to end, as a logout does, while it images: the window
    // goes at once, although the process still waits for the imaging to stop and the source to be
    // put back; the resume is offered again.
    launcher = slow->launcher();
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry [data-action=\"resume-job\"]')", 30s));
    session->click(".history-entry [data-action=\"resume-job\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('[data-ref=\"path\"]')?.textContent === "
                                    "'Copying the source into a resumable read-only image'",
                                    120s))
        << page_and_toasts();
    const pid_t app = running_with("--data-dir", data);
    ASSERT_NE(app, 0);
    // The disk all but stops answering, so the imaging cannot stop before the test has seen the
    // window go, however loaded the machine.
    ASSERT_TRUE(slow->slow(card.device->node(), 1));
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    // Until it goes, a window on screen answers.
    std::string ping;
    EXPECT_TRUE(oskavel_tests::eventually([&] { return !(ping = unanswered_ping(5s)).empty(); }));
    EXPECT_NE(ping.find("no shown window"), std::string::npos) << "the window stayed on screen, unanswering: " << ping;
    EXPECT_EQ(::kill(app, 0), 0) << "the scan had already stopped when the window went";
    ASSERT_TRUE(slow->slow(card.device->node()));
    EXPECT_TRUE(oskavel_tests::eventually([&] { return ::kill(app, 0) != 0; }, oskavel_tests::hang_guard(60s)))
        << "the application never ended";
    EXPECT_TRUE(loops::is_mount_point(card.mounted_at)) << "the source was not mounted again";
    session.reset();
    launcher.clear();
    ASSERT_NO_FATAL_FAILURE(open_history_entry("slow-imaging-ended"));
    EXPECT_EQ(text_of(".history-entry [data-action=\"resume-job\"]"), "Resume imaging") << text_of(".history-entry");
    session.reset();
}

// Closing while PhotoRec carves a whole device's image, which it reads from a slow disk so that it
// is still at work when the question is answered: the question says the scan cannot be resumed,
// the window closes once PhotoRec has stopped, and the next start's history offers no resume.
TEST_F(WindowDeepScan, ClosedWhilePhotoRecCarvesALiveSourceSaysItCannotBeResumed) {
    if (auto why = oskavel_tests::SlowReads::unavailable()) GTEST_SKIP() << *why;
    auto slow = oskavel_tests::SlowReads::make(1024 * 1024);
    ASSERT_TRUE(slow) << slow.error();
    LiveSource card;
    ASSERT_NO_FATAL_FAILURE(make_live_source(card, "carved-source", 1024 * MiB, 2));
    const std::string work = attach_ext4("work", "work", 3072 * MiB);
    ASSERT_FALSE(work.empty());
    ASSERT_TRUE(slow->slow(disks.back().node()));
    const std::string output = work + "/output", workspace = work + "/images";
    for (const auto& folder : {output, workspace}) fs::create_directories(folder);

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(start_image_first_scan(card.image, output, workspace));
    // Once the image is complete PhotoRec reads it, from the work disk at the slow disk's pace: the
    // copy the imaging left in memory is dropped.
    pid_t photorec = 0;
    ASSERT_TRUE(oskavel_tests::eventually([&] { return (photorec = running_with("/cmd", workspace + "/")) != 0; },
                                          oskavel_tests::hang_guard(120s)))
        << page_and_toasts();
    ASSERT_TRUE(slow->add(photorec));
    for (const auto& entry : fs::directory_iterator(workspace)) {
        if (entry.path().extension() != ".img") continue;
        oskavel_core::base::files::UniqueFd image(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(image) << entry.path();
        EXPECT_EQ(::posix_fadvise(image.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    }

    // PhotoRec ends at once when it is stopped, even in the middle of a slow read.
    ASSERT_NO_FATAL_FAILURE(stop_and_close(std::string(kNotResumable), std::nullopt, "carving"));
    ASSERT_NO_FATAL_FAILURE(expect_ended({data, output}));
    session.reset();

    ASSERT_NO_FATAL_FAILURE(open_history_entry("carving"));
    EXPECT_TRUE(text_of(".history-entry").starts_with(fs::path(card.image).filename().string() + " Cancelled · "))
        << text_of(".history-entry");
    EXPECT_FALSE(session->execute("return Boolean(document.querySelector('.history-entry [data-action=\"resume-job\"]'));")
                     .boolean)
        << text_of(".history-entry");
    session.reset();
}

// A card image carved into a destination with little more room than the reserve the page asks to
// keep free, by a person without administrator rights: the carve fills the destination and stops.
// The page leads with the reason and where the files found so far are kept, on the results it
// opens by itself and on the job reopened from the history.
TEST_F(WindowDeepScan, AFullDestinationStopsTheScanAndSaysWhyLiveAndReopened) {
    for (const char* needed : {"setpriv", "env", "mkfs.vfat", "mcopy", "mdel"}) {
        if (oskavel_tests::tool(needed).empty()) GTEST_SKIP() << needed << " is not installed";
    }
    constexpr uid_t nobody = 65534;
    // The card: pictures, and a large deleted file of noise whose carved remains outgrow the
    // destination.
    const std::string image = scratch.path() + "/card-" + std::to_string(::getpid()) + ".img";
    ASSERT_TRUE(loops::run_tool(oskavel_tests::tool("mkfs.vfat"), {"-F", "32", "-C", image, "163840"}));
    const std::string staging = scratch.mkdirs("staging");
    const char* drawings[] = {"plasma:fractal", "gradient:red-blue", "plasma:green-yellow"};
    for (int i = 0; i < 3; ++i) {
        const std::string picture = staging + "/IMG_" + std::to_string(i) + ".jpg";
        auto drawn = loops::draw_picture(picture, "320x240", drawings[i]);
        ASSERT_TRUE(drawn) << drawn.error();
        ASSERT_TRUE(loops::run_tool(oskavel_tests::tool("mcopy"), {"-i", image, picture, "::/"}));
    }
    {
        std::string noise(120'000'000, '\0');
        std::mt19937_64 random(61);
        for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(noise.data() + i, &value, 8);
        }
        std::ofstream(staging + "/noise.bin", std::ios::binary) << noise;
    }
    ASSERT_TRUE(loops::run_tool(oskavel_tests::tool("mcopy"), {"-i", image, staging + "/noise.bin", "::/"}));
    ASSERT_TRUE(loops::run_tool(oskavel_tests::tool("mdel"), {"-i", image, "::/noise.bin"}));
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);

    // Everything the application uses belongs to nobody, who runs it.
    const std::string destination = attach_ext4("small", "small", 96 * MiB);
    ASSERT_FALSE(destination.empty());
    const std::string home = scratch.mkdirs("home");
    for (const auto& folder : {destination, data, runtime, home}) ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    // The folders root's environment may name are not nobody's: the desktop's defaults under HOME
    // and /tmp stand in for them.
    launcher = {oskavel_tests::tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                oskavel_tests::tool("env"), "-u", "XDG_RUNTIME_DIR", "-u", "XDG_CACHE_HOME", "-u", "XDG_CONFIG_HOME",
                "-u", "XDG_DATA_HOME", "-u", "XDG_STATE_HOME", "-u", "TMPDIR", "HOME=" + home};

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(start_deep_scan(image, destination));
    ASSERT_TRUE(session->wait_until("document.querySelector('[data-scan-screen], .results-screen')", 30s))
        << page_and_toasts();

    std::string reason;
    const auto leads_with_the_reason = [&](const std::string& when) {
        ASSERT_TRUE(session->wait_until("document.querySelector('.results-screen [data-scan-outcome]')", 120s))
            << when << ": " << page_and_toasts();
        EXPECT_EQ(text_of(".results-screen .eyebrow"), "Scan stopped early") << when;
        const std::string said = text_of("[data-scan-outcome] strong");
        EXPECT_TRUE(oskavel_tests::says_the_destination_is_full(said)) << when << ": " << said;
        // The job reopened says what stopped it live.
        if (reason.empty()) reason = said;
        EXPECT_EQ(said, reason) << when;
        const std::string kept = text_of("[data-scan-outcome] p");
        const std::string where = "The files found before it stopped are kept in “" + destination + "/Oskavel Scan ";
        EXPECT_TRUE(kept.starts_with(where)) << when << ": " << kept;
        // The list is fetched after the screen is drawn.
        EXPECT_TRUE(session->wait_until("document.querySelectorAll('.result-row').length > 0", 30s))
            << when << ": the files found before the stop are listed";
    };
    ASSERT_NO_FATAL_FAILURE(leads_with_the_reason("live"));
    screenshot("full-destination-live");

    session->click("[data-action=\"new-scan\"]");
    ASSERT_TRUE(session->wait_until("document.querySelector('.history-entry [data-action=\"reopen-job\"]')", 30s))
        << text_of(".history");
    session->click(".history-entry [data-action=\"reopen-job\"]");
    ASSERT_NO_FATAL_FAILURE(leads_with_the_reason("reopened"));
    // Reopened from a history scrolled down to the job: the results start at their top.
    EXPECT_TRUE(session->execute("return window.scrollY === 0;").boolean);
    screenshot("full-destination-reopened");
    session.reset();
}

}  // namespace
