// PhotoRec never outlives the application that runs it. A deep scan of an image made here is cut
// short again and again, at random moments from PhotoRec's start to the end of its carve: the
// application is killed, or first the engine's watchdog and later the application. Whatever it
// started ends by the containment's kill, not by carving on to its own end, and the next start
// finds the scan failed as one the application did not finish, or ready when the carve had ended
// first, and recovers what it had found. Processes are found by parentage alone (this test adopts
// what the application leaves behind), never by name: other tests run engines on the same machine.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "domain/catalog/jobs.hpp"
#include "generated/oskavel_build_config.hpp"
#include "support/engine_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
using oskavel_tests::InvokeSession;
using oskavel_tests::json_text;
using oskavel_tests::member;
using oskavel_tests::engine_fixtures::process_state;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1 << 20;

std::string read_link(const std::string& path) {
    char buffer[512];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

// The running children of `pid`, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        std::ifstream list(it->path() / "children");
        for (pid_t child; list >> child;) found.push_back(child);
    }
    return found;
}

// A child of ours that ended, by its id, name and wait status.
struct Ended {
    pid_t pid = 0;
    std::string name;
    int status = 0;
};

// Reaps every child of ours that has ended, adding each to `ended`; whether one still runs.
bool reap_and_look(std::vector<pid_t>& running, std::vector<Ended>& ended) {
    for (;;) {
        siginfo_t info{};
        // Looked at before it is reaped, while its name is still there to read.
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
        Ended child;
        child.pid = info.si_pid;
        std::ifstream comm("/proc/" + std::to_string(info.si_pid) + "/comm");
        std::getline(comm, child.name);
        if (::waitpid(info.si_pid, &child.status, 0) != info.si_pid) break;
        ended.push_back(std::move(child));
    }
    running = children_of(::getpid());
    return !running.empty();
}

// The watchdog among the application's children: the one reading a socket.
std::optional<pid_t> watchdog_of(pid_t app) {
    for (pid_t child : children_of(app))
        if (read_link("/proc/" + std::to_string(child) + "/fd/0").starts_with("socket:")) return child;
    return std::nullopt;
}

enum class Cut {
    None,            // the carve runs to its end
    AppAsItStarts,   // the application, just as PhotoRec is being started
    AppWhileRunning, // the application, at a random moment of the carve
    WatchdogThenApp, // the watchdog at a random moment, the application a little later
};

const char* name_of(Cut cut) {
    switch (cut) {
        case Cut::None: return "no cut";
        case Cut::AppAsItStarts: return "application killed as PhotoRec starts";
        case Cut::AppWhileRunning: return "application killed while PhotoRec carves";
        case Cut::WatchdogThenApp: return "watchdog killed, then the application";
    }
    return "";
}

class EngineContainment : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
        if (oskavel_tests::tool("convert").empty()) GTEST_SKIP() << "convert is not installed";
        // What the application leaves behind when it dies becomes ours, so that it can be found by
        // parentage and reaped.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        auto disk = loops::ext4_disk(scratch.path() + "/output.img", 256 * MiB, "carved");
        ASSERT_TRUE(disk) << disk.error();
        output_disk.emplace(std::move(*disk));
        output = scratch.mkdirs("output");
        auto mounted = loops::Mounted::mount(output_disk->node(), output);
        ASSERT_TRUE(mounted) << mounted.error();
        output_mount.emplace(std::move(*mounted));
        data = scratch.mkdirs("app-data");
        image = make_image();
    }

    // A sparse image with a few pictures near its end. PhotoRec reads it twice over, slowly enough
    // that the carve lasts seconds: a cut can fall anywhere in it and leave it more than a second to
    // run on. It takes no room on the disk.
    std::string make_image() {
        const std::string path = scratch.path() + "/source.img";
        constexpr std::uint64_t kSize = 2048 * MiB;
        auto made = loops::make_image(path, kSize);
        EXPECT_TRUE(made) << made.error();
        for (int i = 0; i < 4; ++i) {
            const std::string picture = scratch.path() + "/picture" + std::to_string(i) + ".jpg";
            auto drawn = loops::draw_picture(picture, std::to_string(200 + 7 * i) + "x150", "plasma:fractal");
            EXPECT_TRUE(drawn) << drawn.error();
            auto copied = loops::copy_into(path, picture, kSize - (2 + 9 * static_cast<std::uint64_t>(i)) * MiB);
            EXPECT_TRUE(copied) << copied.error();
        }
        return path;
    }

    std::string start_deep_scan(InvokeSession& session) {
        const auto started = session.call("start_scan", R"({"request":{"source":{"kind":"diskImage","path":)" +
                                                            json_text(image) + R"(},"scanKind":"deep","outputPath":)" +
                                                            json_text(output) + "}}");
        EXPECT_TRUE(started.ok) << started.text;
        return started.ok ? started.value.text : std::string();
    }

    // Whether the output folder of a scan holds PhotoRec's capture yet: written just before PhotoRec
    // is started.
    bool engine_starting() const {
        std::error_code error;
        for (fs::directory_iterator it(output, error), end; !error && it != end; it.increment(error))
            if (fs::exists(it->path() / "photorec.stdout.log", error)) return true;
        return false;
    }

    oskavel_tests::TempDir scratch;
    std::optional<loops::LoopDevice> output_disk;
    std::optional<loops::Mounted> output_mount;
    std::string output, data, image;
};

TEST_F(EngineContainment, NoEngineOutlivesTheApplicationWhereverItIsCut) {
    const unsigned seed = std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto at_random = [&](std::chrono::milliseconds upto) {
        return std::chrono::milliseconds(std::uniform_int_distribution<long>(0, upto.count())(random));
    };
    std::vector<Cut> cuts{Cut::None};
    for (int round = 0; round < 3; ++round)
        for (Cut cut : {Cut::AppAsItStarts, Cut::AppWhileRunning, Cut::WatchdogThenApp}) cuts.push_back(cut);
    std::chrono::milliseconds carve{2000};  // PhotoRec's run, once the uncut run has measured it
    int unseen_carves = 0;

    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const Cut cut = cuts[i];
        SCOPED_TRACE(std::to_string(i) + ": " + name_of(cut));
        std::optional<InvokeSession> session;
        {
            auto started_session = InvokeSession::start(data);
            ASSERT_TRUE(started_session) << started_session.error();
            session.emplace(std::move(*started_session));
        }
        const pid_t app = session->pid();
        const std::string job = start_deep_scan(*session);
        ASSERT_FALSE(job.empty());
        // PhotoRec runs from the moment its watchdog does until the scan completes. A scan that
        // completes before its watchdog was seen ends the wait, with what it said: a failed one
        // fails the test, and a carve that ended unseen on a busy machine has its cut tried again.
        std::optional<json::Value> completed_unseen;
        auto running_watchdog = [&]() -> std::optional<pid_t> {
            for (const auto guard = Clock::now() + oskavel_tests::hang_guard(60s); Clock::now() < guard;) {
                if (auto watchdog = watchdog_of(app)) return watchdog;
                // Its wait for the scan's events is the pause between looks: a tighter loop would
                // take a core from the application on a small machine.
                if (auto complete = session->wait_event("scan-complete", 2ms)) {
                    if (member(*complete, "error").kind == json::Kind::Null)
                        completed_unseen = std::move(complete);
                    else
                        ADD_FAILURE() << "the scan failed before PhotoRec was seen running: "
                                      << oskavel_tests::dump(*complete);
                    return std::nullopt;
                }
            }
            ADD_FAILURE() << "PhotoRec never started";
            return std::nullopt;
        };
        // Whether the cut can still come while PhotoRec carves; when the carve was over first, the
        // same cut gets another round.
        auto carving = [&](const std::optional<pid_t>& watchdog) {
            if (watchdog) return true;
            if (++unseen_carves < 4)
                cuts.push_back(cut);
            else
                ADD_FAILURE() << "the carve kept ending before PhotoRec was seen running";
            return false;
        };

        // The application is held still for its cut, so that what had ended by itself while it
        // lived (PhotoRec at the end of its carve, waiting to be reaped) is told from what outlived it.
        std::set<pid_t> ended_before_the_cut;
        auto cut_the_application = [&] {
            ::kill(app, SIGSTOP);
            EXPECT_TRUE(oskavel_tests::eventually([&] { return process_state(app) == 'T'; }))
                << "the application did not stop";
            for (pid_t child : children_of(app))
                if (process_state(child) == 'Z') ended_before_the_cut.insert(child);
            session->kill();
        };

        switch (cut) {
            case Cut::None: {
                const auto watchdog = running_watchdog();
                if (!watchdog && !completed_unseen) return;
                if (!watchdog) break;  // the carve's length stays as it was guessed
                const auto engine_started = Clock::now();
                while (watchdog_of(app)) std::this_thread::sleep_for(1ms);
                const auto complete = session->wait_event("scan-complete", 300s);
                ASSERT_TRUE(complete);
                EXPECT_EQ(member(*complete, "error").kind, json::Kind::Null) << oskavel_tests::dump(*complete);
                carve = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - engine_started);
                EXPECT_TRUE(children_of(app).empty()) << "a finished carve leaves nothing running";
                break;
            }
            case Cut::AppAsItStarts: {
                // PhotoRec's capture is made just before it is started: the cut falls within a few
                // milliseconds of the start, before its watchdog may be there.
                const auto until = Clock::now() + oskavel_tests::hang_guard(60s);
                // Looked for every 200 µs: a tighter loop would take a core from the application on a
                // small machine.
                while (!engine_starting() && Clock::now() < until) std::this_thread::sleep_for(200us);
                ASSERT_TRUE(engine_starting());
                std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, 3000)(random)));
                cut_the_application();
                break;
            }
            case Cut::AppWhileRunning: {
                const auto watchdog = running_watchdog();
                if (!watchdog && !completed_unseen) return;
                if (carving(watchdog)) std::this_thread::sleep_for(at_random(carve));
                cut_the_application();
                break;
            }
            case Cut::WatchdogThenApp: {
                const auto watchdog = running_watchdog();
                if (!watchdog && !completed_unseen) return;
                if (carving(watchdog)) {
                    // Early enough that PhotoRec still has seconds to carve when the application goes.
                    std::this_thread::sleep_for(at_random(carve / 3));
                    ::kill(*watchdog, SIGKILL);
                    std::this_thread::sleep_for(at_random(300ms));
                }
                cut_the_application();
                break;
            }
        }
        session.reset();

        // Everything the application started and that still ran at the cut ends, killed: an engine
        // the containment missed would carve on to the end of its run and exit by itself. Only the
        // watchdog's shell ends by itself, once it has sent the kill, and an engine not yet started,
        // which gives up before exec (127) when its starter's end of the hold closes. The guard only
        // stops a hang.
        std::vector<pid_t> running;
        std::vector<Ended> ended;
        const auto guard = Clock::now() + oskavel_tests::hang_guard(carve + 60s);
        while (reap_and_look(running, ended) && Clock::now() < guard) std::this_thread::sleep_for(5ms);
        if (!running.empty()) {
            std::string names;
            for (pid_t pid : running) {
                std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
                std::string name;
                std::getline(comm, name);
                names += " " + std::to_string(pid) + " (" + name + ")";
                ::kill(pid, SIGKILL);  // ours: adopted when the application died
            }
            ADD_FAILURE() << "still running long after the application ended:" << names;
            while (reap_and_look(running, ended)) std::this_thread::sleep_for(5ms);
        }
        for (const Ended& child : ended) {
            if (ended_before_the_cut.contains(child.pid)) continue;
            if (WIFEXITED(child.status) && (child.name == "sh" || WEXITSTATUS(child.status) == 127)) continue;
            EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL)
                << child.name << " outlived the application and ended by itself (wait status " << child.status << ")";
        }

        auto restarted = InvokeSession::start(data);
        ASSERT_TRUE(restarted) << restarted.error();
        const auto summary = restarted->call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
        ASSERT_TRUE(summary.ok) << summary.text;
        const std::string status = member(summary.value, "status").text;
        if (status == "failed") {
            EXPECT_EQ(member(summary.value, "errorMessage").text, oskavel_desktop::catalog::kInterruptedJobMessage);
        } else {
            EXPECT_EQ(status, "ready") << oskavel_tests::dump(summary.value);
        }
        // Cut before PhotoRec found anything, the scan has no output to read and nothing to recover.
        if (member(summary.value, "recoverableCount").unsigned_integer == 0) continue;
        // What the scan held went with it: the next start recovers every file it had found, with
        // nothing refused as still running and nothing left claimed.
        const std::string destination = output + "/recovered-" + std::to_string(i);
        fs::create_directory(destination);
        const auto recovered = restarted->call(
            "recover_selected", R"({"request":{"jobId":)" + json_text(job) +
                                    R"(,"selection":{"kind":"allMatching"},"destinationPath":)" + json_text(destination) +
                                    "}}",
            120s);
        ASSERT_TRUE(recovered.ok) << recovered.text;
        EXPECT_EQ(member(recovered.value, "recoveredCount").unsigned_integer,
                  member(summary.value, "recoverableCount").unsigned_integer)
            << recovered.text;
        const auto after = restarted->call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
        ASSERT_TRUE(after.ok) << after.text;
        EXPECT_EQ(member(after.value, "status").text, "completed") << after.text;
    }
}

// A recovery of a deep scan's results waits for the scan to end: asked for while PhotoRec still
// carves it is refused and the scan goes on to its end; asked for afterwards it copies the files.
TEST_F(EngineContainment, ARecoveryOfADeepScanWaitsForTheScanToEnd) {
    auto session = InvokeSession::start(data);
    ASSERT_TRUE(session) << session.error();
    const std::string job = start_deep_scan(*session);
    ASSERT_FALSE(job.empty());
    // Beside the scan's output folder, on the output disk.
    const std::string destination = output + "/recovered";
    fs::create_directory(destination);
    auto recover = [&] {
        return session->call("recover_selected", R"({"request":{"jobId":)" + json_text(job) +
                                                     R"(,"selection":{"kind":"allMatching"},"destinationPath":)" +
                                                     json_text(destination) + "}}",
                             120s);
    };
    const auto early = recover();
    ASSERT_FALSE(early.ok) << early.text;
    EXPECT_EQ(member(early.value, "message").text, "This recovery job is already running") << early.text;
    EXPECT_TRUE(session->events("scan-complete").empty()) << "refused while the scan ran";

    const auto complete = session->wait_event("scan-complete", 300s);
    ASSERT_TRUE(complete);
    EXPECT_EQ(member(*complete, "error").kind, json::Kind::Null) << oskavel_tests::dump(*complete);
    EXPECT_EQ(member(member(*complete, "summary"), "status").text, "ready");

    const auto late = recover();
    ASSERT_TRUE(late.ok) << late.text;
    EXPECT_GT(member(late.value, "recoveredCount").unsigned_integer, 0u) << late.text;
    const auto summary = session->call("get_scan_summary", R"({"jobId":)" + json_text(job) + "}");
    ASSERT_TRUE(summary.ok) << summary.text;
    EXPECT_EQ(member(summary.value, "status").text, "completed");
}

}  // namespace
