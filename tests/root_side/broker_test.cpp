// The broker command line: which launches are broker runs, and the exit codes the real executable
// ends with, before and without any window.
#include "root_side/broker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.hpp"
#include "root_side/broker_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace broker = oskavel_desktop::broker;
namespace process = oskavel_core::base::process;
using namespace std::chrono_literals;

const std::string app = std::string(OSKAVEL_BUILD_DIR) + "/oskavel_desktop";
const std::string token(64, 'a');

TEST(BrokerArguments, OnlyTheExactSwitchesMakeABrokerLaunch) {
    struct Case {
        std::vector<std::string> args;
        broker::Launch expected;
    };
    const Case cases[] = {
        {{"oskavel"}, broker::NotBroker{}},
        {{}, broker::NotBroker{}},
        {{"oskavel", "--privileged-broker-daemon"}, broker::ExitWith{78}},
        {{"oskavel", "--privileged-broker-daemon", "/a/request.json", token, "extra"}, broker::ExitWith{78}},
        {{"oskavel", "--privileged-broker"}, broker::ExitWith{64}},
        {{"oskavel", "--privileged-broker", "/a/request.json"}, broker::ExitWith{64}},
        {{"oskavel", "--privileged-broker", "/a/request.json", token, "extra"}, broker::ExitWith{64}},
        {{"oskavel", "--privileged-broker", "/a/request.json", "t\xffoken"}, broker::ExitWith{64}},
        // The request path is any path the system accepts; only the token must be text.
        {{"oskavel", "--privileged-broker", "/a/\xff/request.json", token},
         broker::OneShot{"/a/\xff/request.json", token}},
        {{"oskavel", "--privileged-broker", "", ""}, broker::OneShot{"", ""}},
        {{"oskavel", "--Privileged-Broker", "/a/request.json", token}, broker::NotBroker{}},
        {{"oskavel", "--privileged-broker ", "/a/request.json", token}, broker::NotBroker{}},
        {{"oskavel", "--privileged-brokers", "/a/request.json", token}, broker::NotBroker{}},
        {{"oskavel", "/a/request.json", "--privileged-broker"}, broker::NotBroker{}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) shown += " [" + arg + "]";
        EXPECT_EQ(broker::classify(c.args), c.expected) << shown;
    }
}

// Only a broker launch ends before the window; any other command line goes on to it.
TEST(BrokerArguments, EntryEndsOnlyBrokerLaunches) {
    const std::vector<std::string> plain = {"oskavel"};
    const std::vector<std::string> window_switches = {"oskavel", "--automation"};
    const std::vector<std::string> daemon = {"oskavel", "--privileged-broker-daemon"};
    const std::vector<std::string> short_broker = {"oskavel", "--privileged-broker", "/a/request.json"};
    EXPECT_EQ(broker::entry(plain), std::nullopt);
    EXPECT_EQ(broker::entry(window_switches), std::nullopt);
    EXPECT_EQ(broker::entry(daemon), 78);
    EXPECT_EQ(broker::entry(short_broker), 64);
}

struct Launch {
    std::vector<std::string> args;
    int code;
};

// No display: a launch that tried to open the window would fail differently.
broker_fixture::Outcome run_app(std::vector<std::string> args, bool as_nobody = false) {
    return broker_fixture::run_program(app, std::move(args), as_nobody);
}

TEST(BrokerLaunch, EndsWithTheBrokersCodeWithoutAWindowOrOutput) {
    std::vector<Launch> launches = {
        {{"--privileged-broker-daemon"}, 78},
        {{"--privileged-broker-daemon", "anything"}, 78},
        {{"--privileged-broker", "/nonexistent/request.json"}, 64},
        {{"--privileged-broker", "/nonexistent/request.json", token, "extra"}, 64},
        {{"--privileged-broker", "/nonexistent/request.json", "\xc3("}, 64},
    };
    for (const Launch& launch : launches) {
        auto result = run_app(launch.args);
        EXPECT_EQ(result.code, launch.code) << launch.args[0];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
}

// Root gets past the user check and finds no request: one line on standard error, 65.
TEST(BrokerLaunch, RequestThatCannotBeOpenedEndsWith65AndOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to get past the broker's user check";
    auto result = run_app({"--privileged-broker", "/nonexistent/request.json", token});
    EXPECT_EQ(result.code, 65);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Oskavel could not open the privileged recovery request: The broker request could not be opened: No "
              "such file or directory (os error 2)\n");
}

TEST(BrokerLaunch, BrokerThatIsNotRootEndsWith77BeforeTouchingAnything) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the broker as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    if (access(app.c_str(), R_OK | X_OK) != 0) GTEST_SKIP() << "the executable is not reachable";
    // A FIFO as the request: a broker that opened it would wait there for a writer. A writer that
    // finds it open for reading says so and lets it go on.
    oskavel_tests::TempDir dir;
    const std::string fifo = dir.file("request.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chmod(dir.path().c_str(), 0755);
    std::atomic<bool> ended{false}, opened{false};
    std::thread writer([&] {
        while (!ended && !opened) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                opened = true;
                ::close(fd);
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
    });
    auto result = run_app({"--privileged-broker", fifo, token}, true);
    ended = true;
    writer.join();
    if (result.code == 126 || result.code == 127) {
        GTEST_SKIP() << "the build directory is not reachable for user 65534";
    }
    EXPECT_FALSE(opened) << "the broker opened its request before checking its user";
    EXPECT_EQ(result.code, 77);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

}  // namespace
