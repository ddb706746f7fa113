// The authorized run: starting the broker, relaying its changed statuses, forwarding the cancel once
// and deciding the outcome when it ends, against scripted brokers and the test broker.
#include "client/client.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>

#include "client/client_fixture.hpp"
#include "client/session_fixture.hpp"

namespace {

namespace client = oskavel_desktop::client;
namespace protocol = oskavel_desktop::protocol;
namespace artifacts = oskavel_desktop::artifacts;
namespace fs = std::filesystem;
using namespace client_fixture;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The run loop

class RunLoop : public session_fixture::SessionWorkspace {
protected:
    // A scripted broker: a shell script that works in the control directory of the request it is
    // given, as the broker does.
    class Script {
    public:
        Script(RunLoop& test) : test_(test) {}
        // Publishes `frame` as the status, staged and renamed, then waits until the run has read
        // it: staged with its access time at the epoch, the first read moves it to now.
        Script& status(const std::string& frame) {
            body_ += "cp '" + file(frame) + "' \"$d/.status.tmp\" && touch -a -d @0 \"$d/.status.tmp\" && " +
                     "mv -f \"$d/.status.tmp\" \"$d/status.json\"\n" +
                     "i=0; while [ \"$(stat -c %X \"$d/status.json\")\" = 0 ] && [ $i -lt 2000 ]; do " +
                     "sleep 0.01; i=$((i+1)); done\n";
            return *this;
        }
        Script& result(const std::string& json) {
            body_ += "cp '" + file(json) + "' \"$d/result.json\"\n";
            return *this;
        }
        Script& pause(double seconds) {
            body_ += "sleep " + std::to_string(seconds) + "\n";
            return *this;
        }
        Script& run(const std::string& lines) {
            body_ += lines + "\n";
            return *this;
        }
        // Written as it is, quotes included, then the exit.
        Script& end(const std::string& error_output, int code) {
            body_ += "cat '" + file(error_output) + "' >&2\nexit " + std::to_string(code) + "\n";
            return *this;
        }
        std::string program() const {
            return script(test_.scratch, "broker-" + std::to_string(++test_.scripts),
                          "d=$(dirname \"$2\")\necho $$ > '" + test_.scratch.file("pid") + "'\n" + body_);
        }

    private:
        std::string file(const std::string& bytes) {
            return test_.scratch.write("frame-" + std::to_string(++test_.frames), bytes);
        }
        RunLoop& test_;
        std::string body_;
    };

    struct Run {
        client::Outcome<artifacts::BrokerResultEnvelope> outcome;
        std::vector<protocol::BrokerJobStatus> relayed;
    };

    Run run(const client::BrokerClientSession& made, const pkexec::BrokerLauncher& launcher,
            std::atomic<bool>* cancel_on_first_status = nullptr, const std::atomic<bool>* cancel = nullptr) {
        static const std::atomic<bool> never{false};
        std::vector<protocol::BrokerJobStatus> relayed;
        auto outcome = client::run_authorized(
            made, cancel ? *cancel : (cancel_on_first_status ? *cancel_on_first_status : never),
            [&](const protocol::BrokerJobStatus& status) {
                relayed.push_back(status);
                if (cancel_on_first_status) *cancel_on_first_status = true;
            },
            launcher);
        return {std::move(outcome), std::move(relayed)};
    }

    int scripts = 0;
    int frames = 0;
};

std::vector<std::uint64_t> processed_of(const std::vector<protocol::BrokerJobStatus>& statuses) {
    std::vector<std::uint64_t> out;
    for (const auto& status : statuses) out.push_back(status.progress.processed_bytes);
    return out;
}

TEST_F(RunLoop, RelaysEachChangedStatusOnceAndReturnsTheResult) {
    auto made = session();
    const std::string id = made.request_id();
    const std::string program = Script(*this)
                                    .pause(0.5)  // the prompt is still open: no status yet
                                    .status(status_frame(id, 1))
                                    .status(status_frame(id, 1))  // rewritten with the same bytes
                                    .status(status_frame(id, 2))
                                    .status(completed_frame(id))
                                    .status(status_frame(id, 2))  // the same as before the completion
                                    .result(result_json(id))
                                    .end("", 0)
                                    .program();
    Run ran = run(made, direct(program));
    ASSERT_TRUE(ran.outcome) << ran.outcome.error();
    EXPECT_EQ(ran.outcome->request_id, id);
    EXPECT_EQ(processed_of(ran.relayed), (std::vector<std::uint64_t>{1, 2, 2}));
    made.cleanup();
    EXPECT_FALSE(fs::exists(made.control_directory()));
}

TEST_F(RunLoop, TheEndIsDecidedByTheResultThenTheErrorOutput) {
    struct Case {
        std::string name;
        bool result;
        std::string error_output;
        int code;
        std::string expected;  // empty: the result
        std::string page_code;  // the page's code for the failure
        std::optional<std::string> detail = {};  // the raw words kept beside a shortened message
    };
    const std::string no_policy_service =
        "Could not ask the system for administrator approval: the system's policy service (polkit) is not running. "
        "Start it, or ask your administrator to, then try again";
    const std::string unreachable_bus =
        "(pkexec:41): GLib-GIO-WARNING **: 10:12:13.456: Error creating proxy: GDBus.Error:org.freedesktop.DBus."
        "Error.ServiceUnknown: The name is not activatable\n"
        "Error getting authority: Error initializing authority: Error calling StartServiceByName for "
        "org.freedesktop.PolicyKit1: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
        "org.freedesktop.PolicyKit1 was not provided by any .service files";
    const std::string no_agent =
        "Error creating textual authentication agent: Error opening current controlling terminal for the process "
        "(`/dev/tty'): No such device or address";
    // A refusal or a cancel keeps the prompt's words as its detail; a prompt that could not ask says
    // what is missing in the product's words, and keeps the prompt's behind them.
    const Case cases[] = {
        {"result despite the code", true, "warning: something", 3, "", ""},
        {"prompt dismissed", false, "0:1: execution error: User canceled. (-128)", 1,
         "Administrator approval was cancelled", "permissionDenied", "0:1: execution error: User canceled. (-128)"},
        {"any case", false, "USER CANCELED", 1, "Administrator approval was cancelled", "permissionDenied",
         "USER CANCELED"},
        {"the Linux prompt dismissed", false, "Error executing command as another user: Request dismissed", 126,
         "Administrator approval was cancelled", "permissionDenied",
         "Error executing command as another user: Request dismissed"},
        {"the Linux prompt refused by the system's policy", false,
         "Error executing command as another user: Not authorized\n\nThis incident has been reported.", 127,
         "Administrator approval was cancelled", "permissionDenied",
         "Error executing command as another user: Not authorized\n\nThis incident has been reported."},
        {"the Linux prompt without an agent to ask with", false, no_agent, 127,
         "Could not ask the system for administrator approval: no authentication agent is running in your desktop "
         "session to ask for the administrator's password. Log in to a desktop session that starts one, or start "
         "your desktop's polkit authentication agent, then try again",
         "permissionDenied", no_agent},
        {"the Linux prompt without its policy service", false,
         "Error getting authority: Error initializing authority: Could not connect: No such file or directory", 127,
         no_policy_service, "permissionDenied",
         "Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
        {"the Linux prompt without its policy service, after the library's warnings", false, unreachable_bus + "\n",
         127, no_policy_service, "permissionDenied", unreachable_bus},
        {"the Linux prompt failing otherwise", false, "pkexec: something unforeseen", 127,
         "Could not ask the system for administrator approval: the system's prompt ended without asking. Check that "
         "polkit and a polkit authentication agent are running in your desktop session, then try again",
         "permissionDenied", "pkexec: something unforeseen"},
        {"a failing broker", false, "  disk went away \n", 2,
         "The privileged recovery broker stopped before returning a result: disk went away", "io"},
        // Its words name the user's volume: they do not make it a locked or busy source.
        {"a failing broker naming a volume", false, "/Volumes/Locked Busy went away", 2,
         "The privileged recovery broker stopped before returning a result: /Volumes/Locked Busy went away", "io"},
        {"a silent broker", false, "", 1, std::string(client::broker_left_no_result_text), "io"},
        {"a silent broker that says it succeeded", false, "", 0, std::string(client::broker_left_no_result_text),
         "io"},
    };
    for (const Case& c : cases) {
        auto made = session();
        Script script(*this);
        if (c.result) script.result(result_json(made.request_id()));
        Run ran = run(made, direct(script.end(c.error_output, c.code).program()));
        if (c.expected.empty()) {
            ASSERT_TRUE(ran.outcome) << c.name << ": " << ran.outcome.error();
        } else {
            ASSERT_FALSE(ran.outcome) << c.name;
            EXPECT_EQ(ran.outcome.error(), c.expected) << c.name;
            EXPECT_EQ(ran.outcome.error().record().code, c.page_code) << c.name;
            EXPECT_EQ(ran.outcome.error().record().detail, c.detail) << c.name;
        }
        made.cleanup();
    }
}

// The cancel flag stays set for many cycles; the marker is asked for once. The broker removes the
// marker it saw and fails if it comes back.
TEST_F(RunLoop, ACancelSetMidRunIsForwardedOnce) {
    auto made = session();
    const std::string program =
        Script(*this)
            .status(status_frame(made.request_id(), 1))
            .run("i=0; while [ ! -f \"$d/cancel\" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n"
                 "[ \"$(cat \"$d/cancel\")\" = cancel ] || { echo 'no marker' >&2; exit 8; }\n"
                 "rm \"$d/cancel\"")
            .pause(1.2)
            .run("[ -e \"$d/cancel\" ] && { echo 'marker written twice' >&2; exit 9; }")
            .result(result_json(made.request_id()))
            .end("", 0)
            .program();
    std::atomic<bool> cancel{false};
    Run ran = run(made, direct(program), &cancel);
    ASSERT_TRUE(ran.outcome) << ran.outcome.error();
    EXPECT_TRUE(cancel);
    made.cleanup();
}

// Swaps two directories in one step, so that a check never finds the workspace missing halfway
// through a replacement (a move and a mkdir leave a moment with no directory at all).
constexpr const char* kExchange =
    "/usr/bin/python3 -c 'import ctypes, os, sys; libc = ctypes.CDLL(None, use_errno=True); "
    "sys.exit(0 if libc.renameat2(-100, os.fsencode(sys.argv[1]), -100, os.fsencode(sys.argv[2]), 2) == 0 "
    "else os.strerror(ctypes.get_errno()))'";

// A check that fails after the start returns at once; the broker it started runs to its end and is
// reaped without being signalled.
TEST_F(RunLoop, AWorkspaceReplacedWhileThePromptIsOpenEndsTheRunButNotTheBroker) {
    auto made = session();
    const std::string finished = scratch.file("finished");
    const std::string program = Script(*this)
                                    .run("mkdir '" + root + ".new' && " + kExchange + " '" + root + ".new' '" + root + "'")
                                    .pause(1)
                                    .run("echo done > '" + finished + "'")
                                    .end("", 0)
                                    .program();
    Run ran = run(made, direct(program));
    ASSERT_FALSE(ran.outcome);
    EXPECT_EQ(ran.outcome.error(), oskavel_desktop::destinations::kDestinationDirectoryChanged);
    EXPECT_FALSE(fs::exists(finished)) << "the run waited for the broker";
    ASSERT_TRUE(eventually([&] { return fs::exists(scratch.file("pid")); }));
    const pid_t pid = std::stoi(slurp(scratch.file("pid")));
    EXPECT_TRUE(eventually([&] { return slurp(finished) == "done\n"; }));
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "the broker stayed a zombie";
}

// The run gives up on a status file the broker could not have written (a FIFO the requester left in
// its place), and the clean-up cannot remove the control directory around it: the broker, which
// nobody follows now, stops at once instead of working on as root to its end.
TEST_F(RunLoop, ABrokerWhoseRunWasGivenUpStops) {
    auto made = session("cancel-wait");
    const std::string status = made.control_directory() + "/status.json";
    const std::string result = made.control_directory() + "/result.json";
    static const std::atomic<bool> never{false};
    bool planted = false;
    auto outcome = client::run_authorized(
        made, never,
        [&](const protocol::BrokerJobStatus&) {
            if (std::exchange(planted, true)) return;
            fs::remove(status);
            EXPECT_EQ(::mkfifo(status.c_str(), 0600), 0);
        },
        direct(broker_fixture::kTestBroker));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The broker file is not a safe bounded regular file");
    made.cleanup();
    ASSERT_TRUE(fs::exists(made.control_directory())) << "the FIFO should have kept the control directory";
    // A broker that stopped ends cancelled; one that worked on ends only when its own wait for a
    // cancel runs out, failed for want of one.
    ASSERT_TRUE(eventually([&] { return fs::exists(result); }, oskavel_tests::hang_guard(20s) + oskavel_tests::kStepGuard))
        << "the broker never ended";
    auto ended = artifacts::read_result(slurp(result));
    ASSERT_TRUE(ended) << ended.error().to_string();
    const auto* success = std::get_if<artifacts::BrokerTerminal::Success>(&ended->terminal.value);
    ASSERT_TRUE(success) << "the broker went on working for a run given up";
    EXPECT_TRUE(std::holds_alternative<artifacts::BrokerOperationResult::Cancelled>(success->result.value));
    fs::remove_all(made.control_directory());
}

TEST_F(RunLoop, ALaunchFailureStartsNothing) {
    auto made = session();
    Run ran = run(made, prompting("/nonexistent/approve", "/bin/true"));
    ASSERT_FALSE(ran.outcome);
    EXPECT_EQ(ran.outcome.error(),
              std::string(pkexec::approval_failure_lead) + "No such file or directory (os error 2)");
    made.cleanup();
}

// The test broker: the real intake, status, cancel and result code with a scripted operation.
TEST_F(RunLoop, TheTestBrokerReportsInOrderAndHonoursTheCancel) {
    {
        auto made = session("status-40");
        Run ran = run(made, direct(broker_fixture::kTestBroker));
        ASSERT_TRUE(ran.outcome) << ran.outcome.error();
        ASSERT_TRUE(std::holds_alternative<artifacts::BrokerTerminal::Success>(ran.outcome->terminal.value));
        const auto processed = processed_of(ran.relayed);
        EXPECT_GE(processed.size(), 2u);
        EXPECT_TRUE(std::ranges::is_sorted(processed)) << "statuses arrived out of order";
        EXPECT_EQ(std::ranges::adjacent_find(processed), processed.end());
        made.cleanup();
        EXPECT_FALSE(fs::exists(made.control_directory()));
    }
    {
        auto made = session("cancel-wait");
        std::atomic<bool> cancel{false};
        Run ran = run(made, direct(broker_fixture::kTestBroker), &cancel);
        ASSERT_TRUE(ran.outcome) << ran.outcome.error();
        const auto* success = std::get_if<artifacts::BrokerTerminal::Success>(&ran.outcome->terminal.value);
        ASSERT_TRUE(success);
        EXPECT_TRUE(std::holds_alternative<artifacts::BrokerOperationResult::Cancelled>(success->result.value));
        EXPECT_EQ(slurp(made.control_directory() + "/cancel"), "cancel\n");
        made.cleanup();
        EXPECT_FALSE(fs::exists(made.control_directory()));
    }
}

}  // namespace
