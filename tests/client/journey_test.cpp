// Whole runs with nothing played but the prompt: the client as an ordinary user (65534) makes its
// session in its own workspace and starts the broker through the test prompt, whose root harness
// runs the test broker as root; and the same client as root, which starts the broker itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "client/approval_harness.hpp"
#include "client/client_fixture.hpp"
#include "root_side/broker_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using approval_harness::Harness;
using broker_fixture::kTestBroker;

// The client program's output sorted by kind, so that a test can check progress, control directory
// and outcome separately.
struct Lines {
    std::vector<std::uint64_t> statuses;
    std::string control;
    std::string last;  // the "result …" or "error …" line
};

// Sorts by prefix: "status 12" loses its first 7 characters and is stored as 12. A status that is
// not a number makes stoull throw, which fails the test.
Lines parse(const std::string& out) {
    Lines lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("status ")) {
            lines.statuses.push_back(std::stoull(line.substr(7)));
        } else if (line.starts_with("control ")) {
            lines.control = line.substr(8);
        } else {
            // Each unprefixed line replaces the one before, so only the final one is kept.
            lines.last = line;
        }
    }
    return lines;
}

class Journey : public broker_fixture::Workspace {
protected:
    void SetUp() override {
        broker_fixture::Workspace::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked again here.
        if (IsSkipped() || HasFatalFailure()) return;
        harness.accept_requests_under(root);
    }
    // Exit code 0 is expected even when the run ends in an error, which the tests read from the
    // last line instead. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    Lines client(const std::string& job, bool as_requester = true, bool cancel_on_status = false) {
        std::vector<std::string> args = {"--client", root, job, harness.program()};
        if (cancel_on_status) args.push_back("cancel-on-status");
        auto ran = broker_fixture::run_program(kTestBroker, args, as_requester, std::chrono::seconds(90));
        EXPECT_EQ(ran.code, 0) << ran.err;
        return parse(ran.out);
    }
    Harness harness{scratch, kTestBroker};
};

TEST_F(Journey, StatusesArriveInOrderAndCleanupLeavesNothing) {
    const Lines run = client("status-40");
    EXPECT_EQ(run.last, "result completed");
    EXPECT_GE(run.statuses.size(), 2u);
    EXPECT_TRUE(std::ranges::is_sorted(run.statuses));
    EXPECT_EQ(harness.exit_codes(), std::vector<int>{0});
    // An empty path does not exist either, so without this stop the next check would pass with no
    // control directory reported.
    ASSERT_FALSE(run.control.empty());
    EXPECT_FALSE(fs::exists(run.control));
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Journey, ACancelMidRunEndsWithTheBrokersCancelledResult) {
    const Lines run = client("cancel-wait", true, true);
    EXPECT_EQ(run.last, "result cancelled");
    EXPECT_EQ(run.statuses.size(), 1u);
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Journey, ADismissedPromptRunsNoBroker) {
    harness.set_mode(Harness::Mode::Dismiss);
    const Lines run = client("status-3");
    EXPECT_EQ(run.last, "error Administrator approval was cancelled");
    // One request and no exit code together show that the prompt was reached but ran nothing.
    EXPECT_EQ(harness.requests(), 1);
    EXPECT_TRUE(harness.exit_codes().empty());
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Journey, ABrokerThatCannotTakeTheRequestInSaysWhy) {
    harness.set_mode(Harness::Mode::DamageRequest);
    const Lines run = client("status-3");
    EXPECT_TRUE(run.last.starts_with("error The privileged recovery broker stopped before returning a result: " +
                                     broker_fixture::kUnusable))
        << run.last;
    EXPECT_EQ(harness.exit_codes(), std::vector<int>{65});
}

// The client gives up at its next check; the broker approved meanwhile still runs to its end.
TEST_F(Journey, AWorkspaceReplacedWhileThePromptIsOpenIsNoticed) {
    // The new directory has the same path and the requester as its owner, so the path alone does
    // not reveal the swap. A failed ASSERT leaves only this lambda, and the client's run goes on.
    harness.before_run([&] {
        ASSERT_EQ(::rename(root.c_str(), (root + ".old").c_str()), 0);
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::chown(root.c_str(), broker_fixture::kRequester, broker_fixture::kRequester), 0);
        // Holds the prompt open after the swap, so that the client can check the workspace before
        // the broker starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
    const Lines run = client("status-3");
    EXPECT_EQ(run.last, "error " + std::string(oskavel_desktop::destinations::kDestinationDirectoryChanged));
    // The client can return before the broker has ended, so its exit code is waited for, not read
    // at once.
    EXPECT_TRUE(client_fixture::eventually([&] { return harness.exit_codes().size() == 1; }));
}

TEST_F(Journey, AsRootTheBrokerStartsWithoutAPrompt) {
    const Lines run = client("status-10", false);
    EXPECT_EQ(run.last, "result completed");
    // The harness program is still passed to the client, so zero requests means that it was not
    // used.
    EXPECT_EQ(harness.requests(), 0);
    EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
