/*
 * Checks the status records the page shows, as complete JSON text. The application status is asked
 * for without engines, then with real engine copies laid out in a temporary resource directory,
 * then after those copies were overwritten. The engine copies come from the build directory, so
 * that test is skipped when the build has no digests for them. The helper status needs no
 * application at all.
 */
#include "page/commands/status.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>

#include "base/process.hpp"
#include "generated/oskavel_build_config.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace status = oskavel_desktop::commands::status;
using oskavel_tests::TempDir;

// Serves for absent engines and for engines with a wrong digest alike: a refused file is reported
// just as a missing one, with a null path.
constexpr const char* kNoEngines =
    R"({"version":"0.1.0","platform":"macos",)"
    R"("engine":{"available":false,"name":"PhotoRec","path":null,)"
    R"("detail":"Quick recovery works; deep disk-image recovery needs the packaged PhotoRec sidecar"},)"
    R"("filesystemEngine":{"available":false,"name":"TestDisk","path":null,)"
    R"("detail":"Filesystem-aware recovery needs the packaged TestDisk sidecar"},)"
    R"("privacy":"All scanning and recovery runs locally on this computer"})";

bool have_engines() {
    return !oskavel_desktop::build_config::photorec_sha256.empty() &&
           !oskavel_desktop::build_config::testdisk_sha256.empty();
}

// Returns void because a fatal GoogleTest assertion can only be used in such a function; a failure
// leaves this helper, not the test that called it.
void copy_engine(const std::string& from, const std::string& to) {
    namespace process = oskavel_core::base::process;
    process::Command command;
    command.program = "/bin/cp";
    command.args = {from, to};
    ASSERT_TRUE(process::run(command));
}

TEST(AppStatus, WithoutPackagedEnginesBothAreUnavailable) {
    const auto app = oskavel_tests::make_app(std::make_shared<oskavel_tests::RecordingSink>());
    EXPECT_EQ(status::get_app_status(app).to_json(), kNoEngines);
}

TEST(AppStatus, ReportsFoundEnginesAndRefusesAWrongDigest) {
    if (!have_engines()) GTEST_SKIP() << "the testdisk package was missing when the build was configured";
    TempDir r;
    // An invalid UTF-8 byte in the resource directory shows as U+FFFD in the reported path.
    const std::string resources = r.file("Res\xff");
    const std::string engines_dir = resources + "/engines";
    ASSERT_EQ(::mkdir(resources.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(engines_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((engines_dir + "/macos").c_str(), 0755), 0);
    const std::string build = OSKAVEL_BUILD_DIR;
    // One engine goes directly into the engines folder and the other into its macos subfolder, so
    // that both places are shown to be searched.
    copy_engine(build + "/resources/engines/macos/photorec", engines_dir + "/photorec");
    copy_engine(build + "/resources/engines/macos/testdisk", engines_dir + "/macos/testdisk");
    const auto app = oskavel_tests::make_app(std::make_shared<oskavel_tests::RecordingSink>(), {resources, std::nullopt});

    // Only the expected text uses this spelling; the folder on disk keeps its invalid byte, and
    // the engines must be found through it.
    const std::string shown = r.file("Res\xEF\xBF\xBD/engines");
    EXPECT_EQ(status::get_app_status(app).to_json(),
              R"({"version":"0.1.0","platform":"macos",)"
              R"("engine":{"available":true,"name":"PhotoRec","path":")" + shown + R"(/photorec",)"
              R"("detail":"External recovery engine is ready"},)"
              R"("filesystemEngine":{"available":true,"name":"TestDisk","path":")" + shown + R"(/macos/testdisk",)"
              R"("detail":"Read-only partition and filesystem analysis is ready"},)"
              R"("privacy":"All scanning and recovery runs locally on this computer"})");

    // The same files with one byte changed are not the packaged engines.
    oskavel_tests::write_file(engines_dir + "/photorec", "not photorec", 0755);
    // The overwritten files stay in place and executable, so the digest is what rules them out.
    // The same application object is asked again, so a result remembered from the first call would
    // show here.
    copy_engine(engines_dir + "/photorec", engines_dir + "/macos/testdisk");
    EXPECT_EQ(status::get_app_status(app).to_json(), kNoEngines);
}

// The call takes no application or state, so the record cannot depend on what is installed or
// running.
TEST(MacosHelperStatus, IsTheFixedRecord) {
    EXPECT_EQ(status::get_macos_helper_status().to_json(),
              R"({"supported":true,"packaged":false,"status":"unavailable","requiresApproval":false,)"
              R"("detail":"This build does not include the signed macOS recovery helper."})");
}

}  // namespace
