// The headless command driver that end-to-end tests run commands through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.hpp"
#include "domain/catalog/catalog.hpp"
#include "support/app_fixture.hpp"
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
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             R"({"reply":true})",
                             R"({"reply":false})",
                             R"({"error":"invalid args `jobId` for command `cancel_scan`: command cancel_scan missing required key jobId"})",
                             R"({"error":"Command startScan not found"})",
                             R"({"timeout":"scan-complete"})",
                             R"({"error":"usage: wait EVENT SECONDS"})",
                             // asynchronous: answered after the input ended
                             R"({"error":"invalid args `limit` for command `list_scan_jobs`: invalid type: floating point `2.5`, expected u64"})",
                         }));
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
