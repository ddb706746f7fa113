/*
 * Drives the command registry the way a page does: a command name and argument text go in through
 * invoke_json, and a Reply with an ok flag and JSON text comes back through a callback. Some
 * commands reply before invoke_json returns and others reply from the runtime's pool; looking at a
 * future without waiting tells the two apart. The fixture owns the state, runtime and registry,
 * and its call helper turns the callback into a plain return value. Other tests use
 * reply_after_pool_work directly to check how results, refusals and exceptions become replies.
 * Many callbacks refer to locals, so a test has to collect its replies before it returns.
 */
#include "page/registry.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>

#include "domain/jobs.hpp"
#include "support/app_fixture.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace registry = oskavel_desktop::registry;
namespace runtime = oskavel_desktop::runtime;
using registry::Reply;

class Registry : public testing::Test {
protected:
    Registry() : app_(oskavel_tests::make_app(sink_)), registry_(runtime_, app_, oskavel_test::recorded_machine().host) {
        // Commands that need the state refuse until manage has been called, as
        // CommandsNeedingTheStateWaitForSetup shows.
        registry_.manage(state_);
    }

    // Invokes and waits for the one reply; `synchronous` tells whether it came before invoke returned.
    Reply call(std::string_view command, std::string_view args_json, bool* synchronous = nullptr) {
        std::promise<Reply> reply;
        auto future = reply.get_future();
        // The callback shares ownership of the counter, so a late second reply can still count
        // itself after this function has returned.
        auto replies = std::make_shared<std::atomic<int>>(0);
        registry_.invoke_json(command, args_json, [&reply, replies](Reply r) {
            // Only the first reply touches the promise, which lives on this stack frame; setting
            // it twice would throw. Further replies just raise the counter.
            if (replies->fetch_add(1) == 0) reply.set_value(std::move(r));
        });
        // A wait of zero seconds only looks: ready means the reply was already there when
        // invoke_json came back.
        if (synchronous != nullptr) {
            *synchronous = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
        Reply got = future.get();
        // Work still in the pool may send a second reply, so the count is read only once the
        // runtime is idle.
        runtime_.wait_idle();
        EXPECT_EQ(replies->load(), 1) << command << ": exactly one reply";
        return got;
    }

    // Adds the quotes but escapes nothing, so it suits only text that has no quotes, backslashes
    // or control characters.
    static std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

    // The order of these members matters. Each is built after the ones it uses: state_ opens
    // inside dir_, app_ takes sink_, and registry_ takes runtime_ and app_. They are destroyed in
    // reverse, so the registry goes before the runtime and the directory goes last.
    oskavel_tests::TempDir dir_;
    oskavel_desktop::state::AppState state_ = oskavel_tests::open_state(dir_.path());
    std::shared_ptr<oskavel_tests::RecordingSink> sink_ = std::make_shared<oskavel_tests::RecordingSink>();
    runtime::Runtime runtime_;
    oskavel_desktop::host::AppHandle app_;
    registry::CommandRegistry registry_;
};

TEST_F(Registry, OnlyTheExactNamesAreCommandsAndOthersAreNotReadAtAll) {
    // On the window's thread only what touches no disk and runs no disk tool.
    const char* synchronous[] = {"get_app_status", "get_macos_helper_status", "register_macos_helper",
                                 "open_macos_login_items_settings", "cancel_scan", "cancel_recovery",
                                 "cancel_filesystem_operation"};
    const char* asynchronous[] = {"list_recovery_sources", "list_source_volumes", "resolve_source_volume",
                                  "delete_scan_job", "start_filesystem_analysis", "start_filesystem_undelete",
                                  "start_scan", "resume_scan", "preview_recovery_file", "list_scan_jobs",
                                  "get_scan_summary", "list_scan_results", "summarize_scan_results",
                                  "keep_everything", "recover_selected"};
    // Only the timing is checked. With "{}" the cancel commands are refused for their missing
    // jobId, and that refusal must come at once too.
    for (const char* name : synchronous) {
        bool sync = false;
        call(name, "{}", &sync);
        EXPECT_TRUE(sync) << name << " replies on the calling thread";
    }
    for (const char* name : asynchronous) {
        EXPECT_TRUE(registry::is_command(name)) << name;
        // The arguments may be refused here; what counts is that call sees exactly one reply.
        call(name, "{}");
    }
    // The byte 0xFF never occurs in UTF-8. It must come back as U+FFFD, the bytes EF BF BD, or the
    // reply would not be valid JSON text. The hex escape ends before the "s", which is not a hex
    // digit.
    const Reply invalid_name = call("start\xffscan", "{}");
    EXPECT_EQ(invalid_name.json, "\"Command start\xEF\xBF\xBDscan not found\"") << "still valid UTF-8";
    // Near misses in case, spaces, separators and length, so neither trimming, case folding nor
    // prefix matching can slip in. The empty name gives "Command  not found" with two spaces.
    for (const char* name : {"Start_scan", "start_scan ", " start_scan", "startScan", "start-scan", "START_SCAN",
                             "", "cancel", "get_app_status2"}) {
        bool sync = false;
        // Arguments that cannot be read prove that none are read.
        const Reply reply = call(name, "not json", &sync);
        EXPECT_TRUE(sync);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, quoted("Command " + std::string(name) + " not found"));
    }
}

TEST_F(Registry, HelperCommandsAlwaysFailWithTheSameText) {
    for (const char* name : {"register_macos_helper", "open_macos_login_items_settings"}) {
        // The last text is not JSON, so getting the same answer for it shows that these commands
        // do not look at their arguments.
        for (const char* args : {"{}", R"({"anything":1})", "not json"}) {
            const Reply reply = call(name, args);
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.json, R"("This build does not include the signed macOS recovery helper")");
        }
    }
    // Unlike the two commands above, the status query succeeds and reports the missing helper as
    // data.
    const Reply status = call("get_macos_helper_status", "not json");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.json.find(R"("status":"unavailable")") != std::string::npos, true);
}

TEST_F(Registry, ArgumentErrorsNameKeyCommandAndReason) {
    struct Case {
        const char* command;
        const char* args;
        const char* expected;
    };
    // An array has no keys, so "[]" reads as a missing jobId, while text that is not JSON counts
    // as a bytes payload. 18446744073709551616 is 2^64, one too many for a u64, so it is read as
    // floating point and printed with rounded digits as 18446744073709552000. The last row reports
    // the null request and says nothing of the jobId beside it.
    const Case cases[] = {
        {"cancel_scan", "{}",
         "invalid args `jobId` for command `cancel_scan`: command cancel_scan missing required key jobId"},
        {"cancel_scan", "[]",
         "invalid args `jobId` for command `cancel_scan`: command cancel_scan missing required key jobId"},
        {"cancel_scan", R"({"jobId":5})",
         "invalid args `jobId` for command `cancel_scan`: invalid type: integer `5`, expected a string"},
        {"cancel_scan", R"({"jobId":null})",
         "invalid args `jobId` for command `cancel_scan`: invalid type: null, expected a string"},
        {"cancel_recovery", "\x01\x02 raw",
         "invalid args `jobId` for command `cancel_recovery`: command cancel_recovery expected a value for key jobId "
         "but the IPC call used a bytes payload"},
        {"list_scan_jobs", R"({"limit":-1})",
         "invalid args `limit` for command `list_scan_jobs`: invalid value: integer `-1`, expected u64"},
        {"list_scan_jobs", R"({"limit":2.5})",
         "invalid args `limit` for command `list_scan_jobs`: invalid type: floating point `2.5`, expected u64"},
        {"list_scan_jobs", R"({"limit":"5"})",
         "invalid args `limit` for command `list_scan_jobs`: invalid type: string \"5\", expected u64"},
        {"list_scan_jobs", R"({"limit":18446744073709551616})",
         "invalid args `limit` for command `list_scan_jobs`: invalid type: floating point `18446744073709552000`, "
         "expected u64"},
        // The six commands with structured failures still refuse arguments with plain text.
        {"start_scan", "{}",
         "invalid args `request` for command `start_scan`: command start_scan missing required key request"},
        {"preview_recovery_file", R"({"jobId":"scan-1"})",
         "invalid args `itemId` for command `preview_recovery_file`: command preview_recovery_file missing "
         "required key itemId"},
        {"start_filesystem_analysis", R"({"request":null,"jobId":1})",
         "invalid args `request` for command `start_filesystem_analysis`: invalid type: null, expected struct "
         "StartFilesystemAnalysisRequest"},
    };
    for (const auto& c : cases) {
        const Reply reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
        // The expected text goes through the JSON writer because some of it needs escaping, such
        // as the quotes around "5".
        oskavel_core::base::json::Writer expected;
        expected.string(c.expected);
        EXPECT_EQ(reply.json, expected.str()) << c.command << " " << c.args;
    }
}

TEST_F(Registry, OptionalCountAcceptsAbsentNullAndAnyUnsigned) {
    // 18446744073709551615 is 2^64 - 1, the largest value a u64 holds; the test above shows the
    // next number refused. A bare 7 is no object, so it has no limit key and counts as absent.
    for (const char* args : {"{}", R"({"limit":null})", R"({"limit":5})", R"({"limit":0})",
                             R"({"limit":18446744073709551615})", "7"}) {
        const Reply reply = call("list_scan_jobs", args);
        // Past its arguments: what answers is the body.
        EXPECT_EQ(reply.json.find("invalid args"), std::string::npos) << args << " " << reply.json;
    }
}

TEST_F(Registry, CancelCommandsReplyBooleansAndIgnoreStateAndAppMembers) {
    namespace jobs = oskavel_desktop::jobs;
    // This registers the flag a running scan would have; cancel_scan finds it through the shared
    // state.
    auto scan = jobs::register_cancel_flag(state_, "scan-1");
    ASSERT_TRUE(scan);
    EXPECT_EQ(call("cancel_scan", R"({"jobId":"scan-1","state":5,"app":"x"})").json, "true");
    // The registry and this handle must see the same flag: a reply of true without this would mean
    // the scan never hears of it.
    EXPECT_TRUE(scan->cancelled());
    // An unknown job is not an error, just false.
    EXPECT_EQ(call("cancel_scan", R"({"jobId":"scan-2"})").json, "false");
    // The flag registered for the scan is out of cancel_recovery's reach, even under the same id.
    EXPECT_EQ(call("cancel_recovery", R"({"jobId":"scan-1"})").json, "false");
    // A repeated member counts by its last value.
    EXPECT_EQ(call("cancel_scan", R"({"jobId":"scan-2","jobId":"scan-1"})").json, "true");
}

// These commands' refusals carry a code inside, but the page reads their failures as bare text.
TEST_F(Registry, DeleteAndSourceRefusalsReachThePageAsTheirText) {
    namespace jobs = oskavel_desktop::jobs;
    // The job gets both a catalog row and a registered cancel flag; the flag is what makes it
    // count as running, so that the deletion is refused.
    ASSERT_TRUE(jobs::create_catalog_job(state_, "scan-1", "/src", "folder"));
    auto running = jobs::register_cancel_flag(state_, "scan-1");
    ASSERT_TRUE(running);
    // The arguments are a std::string because one row is built at run time from the temporary
    // directory's path.
    struct Case {
        const char* command;
        std::string args;
        const char* text;
    };
    // The last path lies in the test's own directory and was never created, so the lookup ends in
    // ENOENT, which is error 2 on Linux and macOS.
    const Case cases[] = {
        {"delete_scan_job", R"({"jobId":"scan-1"})", "A running recovery job cannot be deleted"},
        {"resolve_source_volume", R"({"request":{"sourcePath":"relative"}})", "The selected source path must be absolute"},
        {"resolve_source_volume", R"({"request":{"sourcePath":)" + quoted(dir_.path() + "/gone") + "}}",
         "The selected source is unavailable or unreadable: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
        oskavel_core::base::json::Writer expected;
        expected.string(c.text);
        EXPECT_EQ(reply.json, expected.str()) << c.command << " " << c.args;
    }
}

TEST_F(Registry, CommandsNeedingTheStateWaitForSetup) {
    runtime::Runtime runtime;
    // manage is left out on purpose. The jobId is valid, so the refusal can only be about the
    // state.
    registry::CommandRegistry unset(runtime, app_, oskavel_test::recorded_machine().host);
    std::promise<Reply> reply;
    unset.invoke_json("cancel_scan", R"({"jobId":"a"})", [&](Reply r) { reply.set_value(std::move(r)); });
    EXPECT_EQ(reply.get_future().get().json,
              R"("invalid args `state` for command `cancel_scan`: the application state is not registered")");
}

// Two throwing bodies, one for each failure form. The message is built from the given prefix, then
// "the work ended by a fatal error: ", then the exception's own text; Record wraps it in an object
// with code and retryable, Plain sends it as a bare string.
TEST_F(Registry, LostPoolWorkIsReportedByItsCommandAndTheLockItHeldStaysPoisoned) {
    std::promise<Reply> record_reply;
    registry::reply_after_pool_work(
        runtime_, "The scan setup worker stopped: ", registry::FailureForm::Record,
        [state = state_]() -> registry::BodyResult {
            // The guard has to be a named local so that the lock is still held when the exception
            // is thrown; unwinding through it is what poisons the map. The captured copy of the
            // state shares its cancel flags with state_, so the fixture's registry meets the same
            // poisoned lock.
            auto held = state.cancel_flags->lock();
            throw std::runtime_error("Permission denied reading the catalog");
        },
        [&](Reply r) { record_reply.set_value(std::move(r)); });
    const Reply record = record_reply.get_future().get();
    EXPECT_FALSE(record.ok);
    // A fatal error is "io" whatever its text says: an exception's text may name the user's files.
    EXPECT_EQ(record.json,
              R"({"code":"io","message":"The scan setup worker stopped: the work ended by a fatal )"
              R"(error: Permission denied reading the catalog","retryable":true})");
    // The registry repairs nothing: the next command sees the poisoned map.
    EXPECT_EQ(call("cancel_scan", R"({"jobId":"scan-1"})").json, R"("Scan state is unavailable")");

    // This body takes no lock, so the poisoned map left by the first half does not affect it.
    std::promise<Reply> plain_reply;
    registry::reply_after_pool_work(
        runtime_, "The job-history worker stopped: ", registry::FailureForm::Plain,
        []() -> registry::BodyResult { throw std::logic_error("bad row"); },
        [&](Reply r) { plain_reply.set_value(std::move(r)); });
    EXPECT_EQ(plain_reply.get_future().get().json,
              R"("The job-history worker stopped: the work ended by a fatal error: bad row")");
}

// recover_selected prepares its run on the task before it hands anything to the pool; a fault
// there must still reach the page, which otherwise waits for the reply for good.
TEST_F(Registry, ARecoverySetUpThatFaultsStillReplies) {
    // The fault is thrown rather than returned as a failed IoResult, so it leaves the set-up as an
    // exception and not as an ordinary refusal.
    struct BrokenTools final : oskavel_desktop::volumes::tools::ToolRunner {
        oskavel_core::base::errors::IoResult<oskavel_desktop::volumes::tools::Output> run(
            const oskavel_desktop::volumes::tools::Invocation&) override {
            throw std::runtime_error("the disk tools broke");
        }
    };
    // This is a copy, so replacing the tools leaves the recorded machine as it is for other tests.
    auto inventory = oskavel_test::recorded_machine().host;
    inventory.tools = std::make_shared<BrokenTools>();
    registry::CommandRegistry broken(runtime_, app_, inventory);
    broken.manage(state_);
    std::promise<Reply> reply;
    auto future = reply.get_future();
    broken.invoke_json("recover_selected",
                       R"({"request":{"jobId":"scan-1","selection":{"kind":"explicit","ids":["a"]},"destinationPath":)" +
                           quoted(dir_.path()) + "}}",
                       [&](Reply r) { reply.set_value(std::move(r)); });
    // A timed wait turns a lost reply into a failed test, where a bare get would block for good.
    ASSERT_EQ(future.wait_for(oskavel_tests::kStepGuard), std::future_status::ready) << "no reply";
    const Reply got = future.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, R"({"code":"io","message":"Recovery worker stopped unexpectedly: the work ended by a fatal )"
                        R"(error: the disk tools broke","retryable":true})");
    // Cleaning up may go on after the reply, so the flags are looked at only when the runtime is
    // idle. A set-up that failed must leave no cancel flag behind.
    runtime_.wait_idle();
    EXPECT_TRUE((*state_.cancel_flags->lock())->empty());
}

// Disk tools that answer only once the test lets them, as they do while a disk hangs.
class HeldTools final : public oskavel_desktop::volumes::tools::ToolRunner {
public:
    explicit HeldTools(std::shared_ptr<oskavel_desktop::volumes::tools::ToolRunner> real) : real_(std::move(real)) {}
    ~HeldTools() override { release(); }

    // Each run counts itself, wakes holding and then sleeps until release. released_ is never set
    // back, so runs that start after the release pass straight through to the real tools.
    oskavel_core::base::errors::IoResult<oskavel_desktop::volumes::tools::Output> run(
        const oskavel_desktop::volumes::tools::Invocation& invocation) override {
        {
            std::unique_lock hold(mutex_);
            ++waiting_;
            changed_.notify_all();
            // The condition is checked again at every wake-up, because other runs notify the same
            // variable when they arrive.
            changed_.wait(hold, [&] { return released_; });
        }
        // The mutex is let go before the real tools run, so released runs do not queue behind one
        // another.
        return real_->run(invocation);
    }
    // These two calls are passed on without waiting; only run is held.
    oskavel_desktop::volumes::tools::ViewHold hold_view() override { return real_->hold_view(); }
    std::optional<std::uint64_t> held_look() override { return real_->held_look(); }

    // Whether `count` runs are held at once before the guard's time.
    bool holding(int count) {
        std::unique_lock hold(mutex_);
        // waiting_ is never lowered, so it counts the runs that have arrived so far. If too few
        // arrive in time, this returns false and does not throw.
        return changed_.wait_for(hold, oskavel_tests::kStepGuard, [&] { return waiting_ >= count; });
    }
    void release() {
        // The flag is changed under the mutex so that a run which has just checked it, but is not
        // yet asleep, cannot miss the wake-up.
        std::lock_guard hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<oskavel_desktop::volumes::tools::ToolRunner> real_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool released_ = false;
};

// A disk that does not answer holds only the commands that asked about it: the window's thread
// goes on answering, and every held command still replies once the disk answers.
TEST_F(Registry, CommandsThatWaitOnTheDiskToolsLeaveTheWindowsThreadFree) {
    auto inventory = oskavel_test::recorded_machine().host;
    // The recorded tools are wrapped before they are replaced, so the held runs still get real
    // answers after the release.
    auto tools = std::make_shared<HeldTools>(inventory.tools);
    inventory.tools = tools;
    // The workers hold the tools too: a failed assertion must not leave them waiting for good.
    const std::shared_ptr<void> release_at_end(nullptr, [tools](void*) { tools->release(); });
    registry::CommandRegistry held(runtime_, app_, inventory);
    held.manage(state_);
    // The two listings must stay first: the loop at the end tells by index which replies have to
    // succeed.
    const std::pair<const char*, std::string> asked[] = {
        {"list_recovery_sources", "{}"},
        {"list_source_volumes", "{}"},
        {"resolve_source_volume", R"({"request":{"sourcePath":)" + quoted(dir_.path()) + "}}"},
        {"start_filesystem_analysis",
         R"({"request":{"source":{"kind":"physicalDevice","deviceId":"macos:device:00000000000000000000000000000000",)"
         R"("selectionToken":"00"},"workspacePath":)" + quoted(dir_.path()) + "}}"},
    };
    // Each callback shares ownership of its promise, so a reply that arrives after a failed
    // assertion has ended the test still has somewhere to go.
    std::vector<std::shared_ptr<std::promise<Reply>>> promises;
    std::vector<std::future<Reply>> replies;
    for (const auto& [command, args] : asked) {
        promises.push_back(std::make_shared<std::promise<Reply>>());
        replies.push_back(promises.back()->get_future());
        held.invoke_json(command, args, [promise = promises.back()](Reply r) { promise->set_value(std::move(r)); });
    }
    // Waits for four held runs, as many as there are commands. Without this the checks below could
    // pass simply because the pool had not reached the disk tools yet.
    ASSERT_TRUE(tools->holding(static_cast<int>(std::size(asked)))) << "every command waits on the disk tools";

    // Sends a command through the same registry while the others are stuck and expects the reply
    // to be there already when invoke_json returns.
    const auto answered_at_once = [&](std::string_view command, std::string_view args) {
        std::promise<Reply> reply;
        auto future = reply.get_future();
        held.invoke_json(command, args, [&](Reply r) { reply.set_value(std::move(r)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << command;
        return future.get();
    };
    EXPECT_TRUE(answered_at_once("get_app_status", "{}").ok);
    // No job is registered, so false is the right answer; the point is that it comes at once.
    EXPECT_EQ(answered_at_once("cancel_scan", R"({"jobId":"scan-1"})").json, "false");
    // The four commands must still be waiting, or the quick answers above would prove nothing
    // about a held disk.
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i].wait_for(std::chrono::seconds(0)), std::future_status::timeout) << asked[i].first;

    tools->release();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].wait_for(oskavel_tests::kStepGuard), std::future_status::ready) << asked[i].first;
        const Reply reply = replies[i].get();
        // The last two commands may be refused, so only having a reply is required of them.
        EXPECT_FALSE(reply.json.empty()) << asked[i].first;
        if (i < 2) {
            EXPECT_TRUE(reply.ok) << asked[i].first << ": " << reply.json;  // the listings
        }
    }
    // Lets the pool finish before the local registry and tools are destroyed.
    runtime_.wait_idle();
}

TEST_F(Registry, PoolWorkResultsAndFailuresTakeTheCommandsForm) {
    struct Case {
        registry::BodyResult result;
        registry::FailureForm form;
        Reply expected;
    };
    // A successful body is passed on as it stands. A refusal becomes an object with code, message
    // and retryable in the Record form, and a bare JSON string in the Plain form.
    const Case cases[] = {
        {registry::BodyResult("[1,2]"), registry::FailureForm::Record, {true, "[1,2]"}},
        {oskavel_desktop::errors::refuse(oskavel_desktop::errors::Code::SourceUnavailable,
                                          "The selected source is no longer mounted"),
         registry::FailureForm::Record,
         {false, R"({"code":"sourceUnavailable","message":"The selected source is no longer mounted","retryable":true})"}},
        {std::unexpected(oskavel_desktop::errors::Failure::catalog("catalog job not found: scan-9")),
         registry::FailureForm::Plain,
         {false, R"("catalog job not found: scan-9")"}},
    };
    for (const auto& c : cases) {
        std::promise<Reply> reply;
        // The result is copied into the work, which runs on the pool. Nothing throws here, so the
        // prefix "lost: " must not show up in any reply.
        registry::reply_after_pool_work(
            runtime_, "lost: ", c.form, [result = c.result] { return result; },
            [&](Reply r) { reply.set_value(std::move(r)); });
        const Reply got = reply.get_future().get();
        EXPECT_EQ(got.ok, c.expected.ok);
        EXPECT_EQ(got.json, c.expected.json);
    }
}

TEST_F(Registry, PoolRepliesArriveInTheOrderTheWorkEnds) {
    std::mutex order_mutex;
    std::vector<std::string> order;
    std::promise<void> second_done;
    // Shared, so that the work's lambda can be copied along with its future.
    auto second_done_future = second_done.get_future().share();
    std::latch both(2);
    auto record = [&](Reply r) {
        {
            std::lock_guard hold(order_mutex);
            // The reply is noted before second_done is set, so "second" is already in the list
            // when the first body is allowed to end.
            order.push_back(r.json);
        }
        if (r.json == R"("second")") second_done.set_value();
        both.count_down();
    };
    // Handed over first, but it cannot end until the second reply has been delivered. This needs
    // two pool threads at once, and a pool that sent replies in the order of submission would hang
    // here.
    registry::reply_after_pool_work(
        runtime_, "", registry::FailureForm::Plain,
        [second_done_future]() -> registry::BodyResult {
            second_done_future.wait();
            return R"("first")";
        },
        record);
    registry::reply_after_pool_work(
        runtime_, "", registry::FailureForm::Plain, []() -> registry::BodyResult { return R"("second")"; }, record);
    // The callbacks refer to locals of this test, so it must not go on before both have run. After
    // that nothing writes to order, and it can be read without the mutex.
    both.wait();
    EXPECT_EQ(order, (std::vector<std::string>{R"("second")", R"("first")"}));
}

}  // namespace
