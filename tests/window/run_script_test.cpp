// scripts/run as its users meet it: root in its own checkout, root in a checkout another user owns
// or built, another user in root's built checkout, and a user in a checkout of their own who cannot
// install the administrator's side. The checkout holds the real script; the steps it calls (the two
// installers, cmake) and the program it starts are stand-ins that note who ran them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = oskavel_core::base::process;

constexpr uid_t kUser = 65534;

class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator, to run the script as root and as another user";
        // The user reaches every folder on the way to the checkout and writes the log.
        ::chmod(scratch.path().c_str(), 0755);
        log = scratch.write("log", "");
        ::chmod(log.c_str(), 0666);
        stand_in(scratch.file("bin/cmake"),
                 "echo \"cmake $(id -u)\" >> '" + log + "'\n"
                 "if [ \"$1\" = --build ]; then mkdir -p \"$2\" && cp scripts/program \"$2/oskavel_desktop\"; fi");
    }

    // A checkout named `name` holding the script, with its steps and its program as stand-ins.
    std::string checkout(const std::string& name, bool built) {
        const std::string at = scratch.mkdirs(name);
        fs::create_directories(at + "/scripts");
        fs::copy_file(std::string(OSKAVEL_FIXTURES_DIR) + "/../../scripts/run", at + "/scripts/run");
        ::chmod((at + "/scripts/run").c_str(), 0755);
        stand_in(at + "/scripts/install-deps", "echo \"install-deps $(id -u)\" >> '" + log + "'");
        stand_in(at + "/scripts/install-broker",
                 "echo \"install-broker $(id -u)\" >> '" + log + "'\n[ ! -e \"$(dirname \"$0\")/no-rights\" ]");
        stand_in(at + "/scripts/program", "echo \"program $(id -u)\" >> '" + log + "'");
        if (built) {
            fs::create_directories(at + "/build/release");
            fs::copy_file(at + "/scripts/program", at + "/build/release/oskavel_desktop");
        }
        return at;
    }

    // The script of `at`, run by `uid` with a display, so that it starts the program itself.
    process::RunResult run(const std::string& at, uid_t uid) {
        process::Command command{.program = "/usr/bin/setpriv",
                                 .args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                          "--clear-groups", "--", at + "/scripts/run"}};
        command.environment = std::vector<std::string>{"PATH=" + scratch.file("bin") + ":/usr/bin:/bin",
                                                       "DISPLAY=:99", "HOME=/"};
        auto ran = process::run(std::move(command), std::chrono::steady_clock::now() + std::chrono::minutes(1));
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().text());
        return ran ? std::move(*ran) : process::RunResult{};
    }

    std::string ran_steps() {
        const std::string steps = oskavel_tests::read_file(log);
        std::ofstream(log, std::ios::trunc).close();
        return steps;
    }

    static void stand_in(const std::string& path, const std::string& body) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }

    static void give(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

    oskavel_tests::TempDir scratch;
    std::string log;
};

TEST_F(RunScript, RootBuildsAndStartsOnlyItsOwnCheckout) {
    const std::string own = checkout("own", false);
    auto ran = run(own, 0);
    EXPECT_TRUE(ran.status.success()) << ran.stderr_bytes;
    EXPECT_EQ(ran_steps(), "install-deps 0\ncmake 0\ncmake 0\ninstall-broker 0\nprogram 0\n");

    // Another user's build, a checkout of theirs not built yet, one everyone can change, and one in
    // a folder of theirs (which they could swap for their own): their commands would run as root.
    const struct {
        const char* name;
        bool built;
        const char* theirs;  // from the checkout
        bool open;           // open to everyone's writes, rather than given to the user
    } cases[] = {{"their-build", true, "build/release", false},
                 {"their-checkout", false, ".", false},
                 {"open-checkout", true, ".", true},
                 {"their-folder/checkout", true, "..", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = checkout(c.name, c.built);
        if (c.open) ASSERT_EQ(::chmod((at + "/" + c.theirs).c_str(), 01777), 0);
        else give(at + "/" + c.theirs, kUser);
        ran = run(at, 0);
        EXPECT_FALSE(ran.status.success());
        EXPECT_NE(ran.stderr_bytes.find("neither builds nor starts a checkout another user can change"),
                  std::string::npos)
            << ran.stderr_bytes;
        EXPECT_EQ(ran_steps(), "") << "root ran part of another user's checkout";
    }
}

TEST_F(RunScript, AnotherUserStartsRootsBuildAsItIs) {
    const std::string built = checkout("built", true);
    auto ran = run(built, kUser);
    EXPECT_TRUE(ran.status.success()) << ran.stderr_bytes;
    EXPECT_EQ(ran_steps(), "program 65534\n") << "nothing is built or installed in a checkout of root's";

    ran = run(checkout("not-built", false), kUser);
    EXPECT_FALSE(ran.status.success());
    EXPECT_NE(ran.stderr_bytes.find("has not been built in it yet"), std::string::npos) << ran.stderr_bytes;
    EXPECT_EQ(ran_steps(), "");
}

// The command the administrator is told to run names the folders exactly, whatever they are called.
TEST_F(RunScript, AUserWhoCannotInstallTheAdministratorsSideIsToldHow) {
    const std::string own = checkout("Oskavel's $HOME copy", false);
    stand_in(own + "/scripts/no-rights", "");
    for (const auto& entry : fs::recursive_directory_iterator(own)) give(entry.path(), kUser);
    give(own, kUser);
    auto ran = run(own, kUser);
    EXPECT_TRUE(ran.status.success()) << ran.stderr_bytes;
    EXPECT_EQ(ran_steps(), "install-deps 65534\ncmake 65534\ncmake 65534\ninstall-broker 65534\nprogram 65534\n");

    const std::string lead = "run this as the administrator, then start Oskavel again: ";
    const auto at = ran.stderr_bytes.find(lead);
    ASSERT_NE(at, std::string::npos) << ran.stderr_bytes;
    const std::string told = ran.stderr_bytes.substr(at + lead.size(), ran.stderr_bytes.find('\n', at) - at - lead.size());
    // Read back as the shell reads a pasted line.
    auto words = process::run({.program = "/bin/bash", .args = {"-c", "printf '%s\\n' " + told}});
    ASSERT_TRUE(words) << words.error().text();
    EXPECT_EQ(words->stdout_bytes, own + "/scripts/install-broker\n" + own + "/build/release\n") << told;
}

}  // namespace
