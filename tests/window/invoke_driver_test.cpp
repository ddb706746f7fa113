// The headless command driver that end-to-end tests run commands through.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "domain/catalog/catalog.hpp"
#include "support/app_fixture.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/slow_disk.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace process = oskavel_core::base::process;
using oskavel_tests::TempDir;

struct DriverRun {
    int code = -1;
    std::vector<std::string> lines;
    std::string errors;
};

DriverRun drive(const std::string& data_dir, std::string input) {
    process::Command command;
    command.program = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_invoke";
    command.args = {data_dir};
    command.stdin_source = process::Bytes{std::move(input)};
    auto ran = process::run(command, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    DriverRun out;
    if (!ran) {
        ADD_FAILURE() << ran.error().message;
        return out;
    }
    out.code = ran->status.code.value_or(-1);
    out.errors = ran->stderr_bytes;
    std::string::size_type start = 0;
    for (auto end = ran->stdout_bytes.find('\n'); end != std::string::npos; end = ran->stdout_bytes.find('\n', start)) {
        out.lines.push_back(ran->stdout_bytes.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, ran->stdout_bytes.size()) << "every line ends with a newline";
    return out;
}

TEST(InvokeDriver, RunsCommandsLineByLineAndWaitsForAnswersAtTheEnd) {
    TempDir dir;
    {
        auto catalog = oskavel_desktop::catalog::Catalog::open(dir.file("recovery-catalog.sqlite3"));
        ASSERT_TRUE(catalog);
        ASSERT_TRUE(catalog->create_job({"scan-1", "/src", "folder"}));
        ASSERT_TRUE(catalog->set_status("scan-1", oskavel_desktop::catalog::JobStatus::Ready, std::nullopt));
    }
    const DriverRun run = drive(dir.path(),
                          "delete_scan_job {\"jobId\":\"scan-1\"}\n"
                          "delete_scan_job {\"jobId\":\"scan-1\"}\r\n"
                          "\n"
                          "cancel_scan\n"
                          "startScan {}\n"
                          "wait scan-complete 0\n"
                          "wait scan-complete\n"
                          "list_scan_jobs {\"limit\":2.5}\n");
    EXPECT_EQ(run.code, 0) << run.errors;
    // The window's own commands answer in the order they were read; the others whenever their work
    // ends, the last of them after the input ended. Of the two deletions one finds the job.
    const std::multiset<std::string> later{
        R"({"reply":true})",
        R"({"reply":false})",
        R"({"error":"invalid args `limit` for command `list_scan_jobs`: invalid type: floating point `2.5`, expected u64"})",
    };
    std::vector<std::string> in_order;
    std::multiset<std::string> when_done;
    for (const std::string& line : run.lines) {
        if (later.contains(line)) when_done.insert(line);
        else in_order.push_back(line);
    }
    EXPECT_EQ(in_order, (std::vector<std::string>{
                            R"({"error":"invalid args `jobId` for command `cancel_scan`: command cancel_scan missing required key jobId"})",
                            R"({"error":"Command startScan not found"})",
                            R"({"timeout":"scan-complete"})",
                            R"({"error":"usage: wait EVENT SECONDS"})",
                        }));
    EXPECT_EQ(when_done, later);
}

// A disk that hangs, attached beside one that answers: the driver, standing in for the window,
// answers the command sent after the listing at once; the listing itself does not wait for the
// hanging disk's tools' limit, lists that disk with what is known without reading it, and keeps the
// name of the volume on the disk that answers.
TEST(InvokeDriver, AHangingDiskHoldsOnlyItsOwnRow) {
    namespace loops = oskavel_tests::loop_devices;
    if (auto why = oskavel_tests::SlowDisk::unavailable()) GTEST_SKIP() << *why;
    // Every listing on the machine meets the hanging disk: no other test lists meanwhile.
    loops::ExclusiveLoopDevices alone;
    constexpr std::uint64_t kMiB = 1 << 20;
    TempDir dir;
    auto answering = loops::ext4_disk(dir.file("answering.img"), 40 * kMiB, "ANSWERS");
    ASSERT_TRUE(answering) << answering.error();
    std::filesystem::create_directories(dir.file("answering"));
    auto mounted = loops::Mounted::mount(answering->node(), dir.file("answering"), {"ro"});
    ASSERT_TRUE(mounted) << mounted.error();
    ASSERT_TRUE(loops::make_image(dir.file("hanging.img"), 37 * kMiB));
    ASSERT_TRUE(loops::make_ext4(dir.file("hanging.img"), "SILENT"));
    std::filesystem::create_directories(dir.file("served"));
    auto hanging = oskavel_tests::SlowDisk::attach(dir.file("hanging.img"), dir.file("served"));
    ASSERT_TRUE(hanging) << hanging.error();
    ASSERT_TRUE(hanging->hold());

    std::filesystem::create_directories(dir.file("data"));
    auto session = oskavel_tests::InvokeSession::start(dir.file("data"));
    ASSERT_TRUE(session) << session.error();
    // A driver with a read still waiting on the disk may never end: the disk answers again before
    // the session ends, however the test ends.
    const std::shared_ptr<void> let_go(nullptr, [&](void*) { (void)hanging->release(); });
    // Less than the disk tools' limit: a listing that waited for the hanging disk fails here.
    const auto answers = session->call_together({{"list_recovery_sources", "{}"}, {"get_app_status", "{}"}},
                                                std::chrono::seconds(60));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(hanging->read_waiting(std::chrono::milliseconds(0))) << "the listing never asked the hanging disk";
    EXPECT_EQ(oskavel_tests::member(answers[0].value, "engine").kind, oskavel_core::base::json::Kind::Object)
        << "the status came first: " << answers[0].text;
    ASSERT_TRUE(answers[1].ok) << answers[1].text;
    bool answering_named = false, hanging_listed = false;
    for (const auto& device : answers[1].value.items) {
        for (const auto& volume : oskavel_tests::member(device, "volumes").items)
            answering_named = answering_named || oskavel_tests::member(volume, "label").text == "ANSWERS";
        hanging_listed = hanging_listed || oskavel_tests::member(device, "capacityBytes").unsigned_integer == 37 * kMiB;
    }
    EXPECT_TRUE(answering_named) << answers[1].text;
    EXPECT_TRUE(hanging_listed) << answers[1].text;
    EXPECT_TRUE(hanging->release());
}

TEST(InvokeDriver, AnUnusableCatalogEndsTheDriverWithTheReason) {
    TempDir dir;
    oskavel_tests::write_file(dir.file("recovery-catalog.sqlite3"), std::string(4096, 'x'));
    const DriverRun run = drive(dir.path(), "get_app_status\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(run.errors.rfind("Could not open the recovery catalog: catalog database error: ", 0), 0u) << run.errors;
}

}  // namespace
