// A deep scan of a card the user may not read, through the system's own administrator prompt. The
// command driver runs as nobody (65534) with the launcher of the shipped program: it asks pkexec to
// run a copy of the driver installed in a folder of root's, as the set-up installs the broker;
// pkexec asks the policy agent (polkitd) on the system message bus, and only then does the broker
// run as root, image the card into nobody's workspace and hand the image over; the driver carves
// it and recovers the pictures into a folder of nobody's. The bus and the agent are the test's
// own, in a mount and PID namespace of their own (tests/fixtures/policy-agent-stage.sh), with one
// rule for nobody: allow, deny, or ask for a password; or with neither, as on a system without them.
// A lost-partition analysis of the card asks through the same prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "client/approval_harness.hpp"
#include "e2e/live_journey.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;
using namespace oskavel_tests;
using namespace oskavel_tests::journeys;

constexpr std::uint64_t kCardCapacity = 128 * MiB;
const std::string kStage = std::string(OSKAVEL_FIXTURES_DIR) + "/policy-agent-stage.sh";
constexpr std::string_view kNoAgent =
    "Could not ask the system for administrator approval: no authentication agent is running in your desktop session "
    "to ask for the administrator's password. Log in to a desktop session that starts one, or start your desktop's "
    "polkit authentication agent, then try again";

class SystemPrompt : public NobodysJourney {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a bus and a policy agent of the test's own need root";
        struct stat prompt {};
        if (::stat("/usr/bin/pkexec", &prompt) != 0 || (prompt.st_mode & S_ISUID) == 0) {
            GTEST_SKIP() << "pkexec is not installed setuid (scripts/install-deps test installs it)";
        }
        for (const char* program : {"/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send"}) {
            if (::access(program, X_OK) != 0) {
                GTEST_SKIP() << program << " is not installed (scripts/install-deps test installs it)";
            }
        }
        if (tool("unshare").empty() || tool("setsid").empty()) GTEST_SKIP() << "unshare or setsid is not installed";
        NobodysJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        make_work_disk(704 * MiB);
        source_node = make_card("oskavel-prompt-card", kCardCapacity, {200, 150, 41});
        installed.emplace();
        installed_broker = installed->install(driver, "oskavel_invoke");
    }

    // The driver as nobody, with the system's prompt and the stage's `rule` for nobody. In a session
    // of its own, without a terminal: pkexec would otherwise ask for a password on the terminal the
    // tests were started from. Started with a system bus address the stage must not follow, as a
    // developer's environment may hold one that leads to the machine's own bus.
    InvokeSession start_driver(const std::string& rule) {
        const std::string elsewhere = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + scratch.path() + "/elsewhere";
        return InvokeSession::start(data, {tool("env"), elsewhere, tool("unshare"), "--mount", "--pid", "--fork",
                                           "--kill-child", "--mount-proc", "--propagation", "private", kStage,
                                           stage_log, rule, "nobody", scratch.path(), tool("setsid"), "--wait", tool("setpriv"),
                                           "--reuid=65534", "--regid=65534", "--clear-groups"},
                                     {"--installed-broker", installed_broker})
            .value();
    }

    // What the stage did, for failure messages.
    std::string stage() const { return " | stage: " + read_file(stage_log); }

    // The history's entry for `job`.
    json::Value history_entry(InvokeSession& session, const std::string& job) {
        const auto listed = session.call("list_scan_jobs", R"({"limit":20})");
        EXPECT_TRUE(listed.ok) << listed.text;
        for (const json::Value& entry : listed.value.items) {
            if (member(entry, "id").text == job) return entry;
        }
        ADD_FAILURE() << job << " is not in the history: " << listed.text;
        return {};
    }

    std::string stage_log = scratch.path() + "/policy-agent.log";
    std::optional<approval_harness::RootFolder> installed;
    std::string installed_broker;
};

TEST_F(SystemPrompt, AnAllowedUserGetsTheCardsPicturesBack) {
    InvokeSession session = start_driver("allow");
    const std::string job = start_deep_scan(session, "oskavel-prompt-card");
    ASSERT_FALSE(job.empty()) << stage();
    const auto complete = wait_for_success(session, std::chrono::seconds(300));
    ASSERT_TRUE(complete) << stage();
    const auto events = session.events("scan-progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(member(member(events.front(), "progress"), "phase").text, "Waiting for administrator approval");

    // Root made the image, a copy of the card that is now nobody's alone.
    const json::Value summary = job_summary(session, job);
    EXPECT_EQ(member(summary, "status").text, "ready") << dump(summary);
    EXPECT_EQ(member(summary, "acquisitionStatus").text, "completed") << dump(summary);
    const std::string image = workspace + "/.Oskavel Acquisition " + job + ".img";
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(status.st_mode & 07777, 0400u);
    EXPECT_TRUE(same_bytes(image, source_node)) << "the image differs from the card";
    EXPECT_EQ(names_in(workspace),
              (std::set<std::string>{".Oskavel Acquisition " + job + ".img", ".Oskavel Acquisition " + job + ".map.bin"}))
        << "the control directory outlived the run";

    // The carved pictures, recovered into nobody's folder: each of the card's, byte for byte, once.
    const auto page =
        session.call("list_scan_results", R"({"request":{"jobId":)" + json_text(job) + R"(,"limit":1000}})");
    ASSERT_TRUE(page.ok) << page.text;
    std::string ids;
    for (const json::Value& result : member(page.value, "results").items) {
        const json::Value& item = member(result, "item");
        if (member(item, "extension").text != "jpg") continue;
        ids += (ids.empty() ? "" : ",") + json_text(member(item, "id").text);
    }
    const std::string recovered = work + "/Recovered";
    make_folder(recovered);
    const auto copied = session.call("recover_selected",
                                     R"({"request":{"jobId":)" + json_text(job) +
                                         R"(,"selection":{"kind":"explicit","ids":[)" + ids +
                                         R"(]},"destinationPath":)" + json_text(recovered) + "}}",
                                     std::chrono::seconds(120));
    ASSERT_TRUE(copied.ok) << copied.text;
    std::multiset<std::string> copies;
    for (const auto& entry : fs::directory_iterator(recovered)) {
        ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, kNobody) << entry.path();
        copies.insert(sha256(read_file(entry.path())));
    }
    for (const auto& [name, bytes] : pictures) EXPECT_EQ(copies.count(sha256(bytes)), 1u) << name;
}

// Approval refused by the system's policy, a password asked for with no authentication agent to ask
// it, and a system without a policy agent: the scan ends with what to do next, the prompt's own
// words kept behind it, and its job stays in the history, failed with that text. Nothing was
// imaged, so nothing is offered for a resume and the empty image and checkpoint made for the
// broker are gone.
TEST_F(SystemPrompt, ARefusedOrUnaskableApprovalEndsTheScanAndStaysInTheHistory) {
    const struct {
        const char* rule;
        std::string message;
        const char* said;  // in the prompt's own words
    } cases[] = {
        {"deny", "Administrator approval was cancelled", "Not authorized"},
        {"ask", std::string(kNoAgent), "Error opening current controlling terminal for the process"},
        {"absent",
         "Could not ask the system for administrator approval: the system's policy service (polkit) is not running. "
         "Start it, or ask your administrator to, then try again",
         "Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        InvokeSession session = start_driver(c.rule);
        const std::string job = start_deep_scan(session, "oskavel-prompt-card");
        ASSERT_FALSE(job.empty()) << stage();
        const auto complete = session.wait_event("scan-complete", std::chrono::seconds(120));
        ASSERT_TRUE(complete) << stage();
        const json::Value& error = member(*complete, "error");
        EXPECT_EQ(member(error, "message").text, c.message) << dump(*complete) << stage();
        EXPECT_EQ(member(error, "code").text, "permissionDenied");
        EXPECT_TRUE(member(error, "retryable").boolean);
        EXPECT_NE(member(error, "detail").text.find(c.said), std::string::npos) << dump(error);

        const json::Value entry = history_entry(session, job);
        EXPECT_EQ(member(entry, "status").text, "failed") << dump(entry);
        EXPECT_EQ(member(entry, "errorMessage").text, c.message);
        EXPECT_EQ(member(entry, "acquisitionStatus").kind, json::Kind::Null) << dump(entry);
        EXPECT_FALSE(member(entry, "acquisitionResumeAvailable").boolean);
        EXPECT_EQ(names_in(workspace), std::set<std::string>{}) << "nothing of the refused run is left behind";
    }
}

// A lost-partition analysis of the card asks through the same prompt. While the prompt is up, the
// job says it waits for approval; with no agent to ask with, it ends saying what is missing and
// what to do, the prompt's own words kept behind that, and stays failed in the history.
TEST_F(SystemPrompt, AnAnalysisWaitsForApprovalAndSaysWhyNoneCouldBeAsked) {
    InvokeSession session = start_driver("ask");
    const json::Value device = device_named(session, "oskavel-prompt-card");
    const auto started = session.call(
        "start_filesystem_analysis",
        R"({"request":{"source":{"kind":"physicalDevice","deviceId":)" + json_text(member(device, "id").text) +
            R"(,"selectionToken":)" + json_text(member(device, "selectionToken").text) + R"(},"workspacePath":)" +
            json_text(workspace) + "}}");
    ASSERT_TRUE(started.ok) << started.text << stage();
    const auto done = session.wait_event("filesystem-complete", std::chrono::seconds(120));
    ASSERT_TRUE(done) << stage();
    const auto progress = session.events("filesystem-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(member(progress.front(), "jobId").text, started.value.text);
    EXPECT_EQ(member(progress.front(), "phase").text, "authorizing");
    EXPECT_EQ(member(progress.front(), "message").text,
              "Administrator access is limited to read-only partition analysis");

    const json::Value& error = member(*done, "error");
    EXPECT_EQ(member(*done, "report").kind, json::Kind::Null) << dump(*done);
    EXPECT_EQ(member(error, "message").text, kNoAgent) << dump(*done) << stage();
    EXPECT_EQ(member(error, "code").text, "permissionDenied");
    EXPECT_NE(member(error, "detail").text.find("Error opening current controlling terminal"), std::string::npos)
        << dump(error);
    const json::Value entry = history_entry(session, started.value.text);
    EXPECT_EQ(member(entry, "status").text, "failed") << dump(entry);
    EXPECT_EQ(member(entry, "errorMessage").text, kNoAgent);
}

}  // namespace
