// Starting the broker with administrator approval and following the started process.
#include "admin_prompt/pkexec.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "base/process.hpp"
#include "client/approval_harness.hpp"
#include "client/client.hpp"
#include "client/client_fixture.hpp"
#include "platform/running_executable.hpp"
#include "support/helpers.hpp"

namespace {

namespace pkexec = oskavel_desktop::pkexec;
namespace client = oskavel_desktop::client;
using namespace client_fixture;
using namespace std::chrono_literals;

const std::string kRequest = "/work/.oskavel-broker-0123/request.json";

// A root folder holding "oskavel_desktop", this test program installed as the set-up installs the
// broker; made once, as the program is large.
const approval_harness::RootFolder& installed_copy() {
    static const approval_harness::RootFolder folder;
    static const bool made = (folder.install("/proc/self/exe"), true);
    (void)made;
    return folder;
}

// A launcher for a user the system's prompt must ask, offered `executable` as the installed broker.
pkexec::BrokerLauncher system_prompt(const std::string& executable, std::optional<std::string> prompt = {}) {
    return pkexec::BrokerLauncher(
        {.executable = executable, .effective_uid = 1000, .prompt_program = std::move(prompt)});
}

TEST(ElevationPrompt, ArgumentsRunTheBrokerCommandLineWithAdministratorPrivileges) {
    const std::string line =
        R"(set brokerCommand to (quoted form of brokerPath) & " --privileged-broker " & (quoted form of requestPath) & " " & (quoted form of requestToken) & " 2>&1")";
    const std::vector<std::string> expected = {
        "-e", "on run argv",
        "-e", "if (count of argv) is not 3 then error number -1701",
        "-e", "set brokerPath to item 1 of argv",
        "-e", "set requestPath to item 2 of argv",
        "-e", "set requestToken to item 3 of argv",
        "-e", line,
        "-e", "do shell script brokerCommand with administrator privileges",
        "-e", "end run",
        "--", "/Applications/Oskavel.app/Contents/MacOS/Oskavel", kRequest, kToken};
    const auto args = pkexec::prompt_arguments("/Applications/Oskavel.app/Contents/MacOS/Oskavel", kRequest, kToken);
    EXPECT_EQ(args, expected);
    EXPECT_EQ(std::ranges::count(args, std::string("-e")), 8);
    EXPECT_EQ(line.size(), 153u);
    EXPECT_EQ(std::ranges::count(line, '"'), 6);
}

TEST(ElevationPrompt, RootStartsTheBrokerDirectlyAndOthersAreAsked) {
    const std::string exe = "/opt/oskavel/oskavel";
    const std::vector<std::string> broker_args = {"--privileged-broker", kRequest, kToken};
    auto as_root = direct(exe).plan(kRequest, kToken);
    ASSERT_TRUE(as_root) << as_root.error().text;
    EXPECT_EQ(*as_root, (pkexec::LaunchPlan{exe, broker_args}));
    // An approval program is not asked when there is nothing to approve.
    auto root_with_approval =
        pkexec::BrokerLauncher({.approval_program = "/t/approve", .executable = exe, .effective_uid = 0})
            .plan(kRequest, kToken);
    EXPECT_EQ(*root_with_approval, (pkexec::LaunchPlan{exe, broker_args}));

    auto approved = prompting("/t/approve", exe).plan(kRequest, kToken);
    EXPECT_EQ(*approved, (pkexec::LaunchPlan{"/t/approve", {exe, kRequest, kToken}}));

    // Without a stand-in the system's prompt is asked, and offered the installed copy.
    auto installed = pkexec::BrokerLauncher({.effective_uid = 1000}).plan(kRequest, kToken);
    if (installed) {
        EXPECT_EQ(installed->args.back(), kToken);
    } else {
        EXPECT_NE(installed.error().text.find(std::string(pkexec::installed_broker_path) + " "), std::string::npos)
            << installed.error().text;
    }
    if (::geteuid() != 0) return;
    const std::string copy = installed_copy().file("oskavel_desktop");
    auto system = system_prompt(copy).plan(kRequest, kToken);
    ASSERT_TRUE(system) << system.error().text;
#ifdef __APPLE__
    EXPECT_EQ(*system, (pkexec::LaunchPlan{"/usr/bin/osascript", pkexec::prompt_arguments(copy, kRequest, kToken)}));
#else
    EXPECT_EQ(*system, (pkexec::LaunchPlan{"/usr/bin/pkexec", {copy, "--privileged-broker", kRequest, kToken}}));
#endif
}

// The system's prompt runs the broker as root: only a file that no one but root can change, in
// folders no one else can change down from "/", holding this very build, is offered to it. A link
// is followed once, and the prompt given the file it leads to, not the link anyone could swap.
TEST(ElevationPrompt, TheSystemPromptRunsOnlyARootOwnedCopyOfThisBuild) {
    if (::geteuid() != 0) GTEST_SKIP() << "the installed copies must be root's";
    const std::string copy = installed_copy().file("oskavel_desktop");
    oskavel_tests::TempDir anyones;
    const std::string link = anyones.file("oskavel_desktop");
    ASSERT_EQ(::symlink(copy.c_str(), link.c_str()), 0);
    auto through_link = system_prompt(link).plan(kRequest, kToken);
    ASSERT_TRUE(through_link) << through_link.error().text;
    EXPECT_NE(std::ranges::find(through_link->args, copy), through_link->args.end());
    EXPECT_EQ(std::ranges::find(through_link->args, link), through_link->args.end());

    const approval_harness::RootFolder root;
    const auto place = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string path = script(anyones, name, "exit 0");
        const std::string target = root.file(name);
        std::filesystem::copy_file(path, target);
        EXPECT_EQ(::chown(target.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(target.c_str(), mode), 0);
        return target;
    };
    // A folder of `owner` with `mode`, holding a hard link to the good copy: only the folder differs.
    const auto folder_with_copy = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string folder = root.file(name);
        EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        const std::string linked = folder + "/oskavel_desktop";
        EXPECT_EQ(::link(copy.c_str(), linked.c_str()), 0) << std::strerror(errno);
        return linked;
    };
    const std::string others_change = "can be changed by users other than the administrator";
    const std::string users = "belongs to user 1000, not the administrator";
    const std::string fifo = root.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
    const std::string users_folder = folder_with_copy("users", 0755, 1000);
    const std::string open_folder = folder_with_copy("open", 01777, 0);
    const std::string other_build = root.file("other-build");
    std::filesystem::copy_file("/bin/true", other_build);
    ASSERT_EQ(::chmod(other_build.c_str(), 0755), 0);
    const struct {
        std::string path;
        std::string said;  // what follows the path in the refusal
    } cases[] = {
        {root.file("missing"), "does not exist"},
        {place("users-file", 0755, 1000), users},
        {place("group-writable", 0775, 0), others_change},
        {place("world-writable", 0757, 0), others_change},
        {place("not-executable", 0644, 0), "is not an executable file"},
        {root.path(), "is not an executable file"},
        {fifo, "is not an executable file"},
        {users_folder, "is in " + root.file("users") + ", which " + users},
        {open_folder, "is in " + root.file("open") + ", which " + others_change},
        {other_build, "is from another build of Oskavel than the one running"},
    };
    const std::string prompted = anyones.file("prompted");
    const std::string prompt = script(anyones, "pkexec", "touch '" + prompted + "'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto planned = system_prompt(c.path, prompt).launch(kRequest, kToken);
        ASSERT_FALSE(planned);
        EXPECT_EQ(planned.error().kind, pkexec::ElevationError::Kind::Message);
        EXPECT_NE(planned.error().text.find(", and " + c.path + " " + c.said + ". "), std::string::npos)
            << planned.error().text;
        EXPECT_FALSE(std::filesystem::exists(prompted)) << "the prompt was asked";
    }
    // The whole text, as the page shows it.
    auto refused = client::launch_platform_broker(system_prompt(root.file("missing"), prompt), kRequest, kToken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().record().code, "io");
    EXPECT_EQ(refused.error(),
              "Administrator work needs Oskavel's administrator side installed where only the administrator can change "
              "it, and " + root.file("missing") + " does not exist. Install it with ./scripts/install-broker in "
              "Oskavel's folder, which ./scripts/run also does each time it builds Oskavel, then try again");
}

TEST(ElevationPrompt, RefusesBadRequestsBeforeStartingAnything) {
    oskavel_tests::TempDir dir;
    const std::string started = dir.file("started");
    const std::string program = script(dir, "broker", "touch '" + started + "'");
    struct Case {
        std::string request;
        std::string token;
        std::optional<std::string> executable;
        std::string expected;  // empty: accepted
        pkexec::ElevationError::Kind kind = pkexec::ElevationError::Kind::Message;
    };
    const std::string upper(64, 'F');
    constexpr auto kAuthorization = pkexec::ElevationError::Kind::Authorization;
    const Case cases[] = {
        {"work/request.json", kToken, program, "the broker request path is invalid"},
        {"/work/other.json", kToken, program, "the broker request path is invalid"},
        {"/work/request.json/", kToken, program, "the broker request path is invalid"},
        {"/work/request.json", std::string(63, 'a'), program, "the broker authorization token is invalid", kAuthorization},
        {"/work/request.json", std::string(65, 'a'), program, "the broker authorization token is invalid", kAuthorization},
        {"/work/request.json", std::string(63, 'a') + "g", program, "the broker authorization token is invalid",
         kAuthorization},
        {"/work/request.json", kToken, "oskavel", "the Oskavel executable path is not absolute"},
        {"/work/request.json", upper, program, ""},
    };
    for (const Case& c : cases) {
        auto launched = direct(c.executable.value_or(program))
                            .launch(c.request, c.token);
        if (c.expected.empty()) {
            ASSERT_TRUE(launched) << launched.error().text;
            EXPECT_EQ(launched->wait(10s).value(), 0);
            EXPECT_TRUE(std::filesystem::exists(started));
            continue;
        }
        ASSERT_FALSE(launched) << c.request << " " << c.token;
        EXPECT_EQ(launched.error(), (pkexec::ElevationError{c.kind, c.expected}));
        // What the page is told: the token's refusal is about authorization, the rest is not.
        EXPECT_EQ(client::launch_platform_broker(direct(c.executable.value_or(program)), c.request, c.token)
                      .error()
                      .record()
                      .code,
                  c.kind == kAuthorization ? "permissionDenied" : "io");
        EXPECT_FALSE(std::filesystem::exists(started)) << c.request << " " << c.token;
    }
}

// The texts name whom the platform asks; a missing system prompt says what to install.
TEST(ElevationPrompt, LaunchFailuresNameWhatCouldNotBeDone) {
#ifdef __APPLE__
    const std::string lead = "Could not ask macOS for administrator approval: ";
    const std::string not_installed = lead + "No such file or directory (os error 2)";
#else
    const std::string lead = "Could not ask the system for administrator approval: ";
    const std::string not_installed =
        lead + "/nonexistent/pkexec is not installed. Install the pkexec package, then try again";
#endif
    auto missing = client::launch_platform_broker(prompting("/nonexistent/approve", "/bin/true"), kRequest, kToken);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), lead + "No such file or directory (os error 2)");
    if (::geteuid() == 0) {
        auto no_prompt = client::launch_platform_broker(
            system_prompt(installed_copy().file("oskavel_desktop"), "/nonexistent/pkexec"), kRequest, kToken);
        ASSERT_FALSE(no_prompt);
        EXPECT_EQ(no_prompt.error(), not_installed);
    }
    auto relative = client::launch_platform_broker(direct("bin/oskavel"), kRequest, kToken);
    EXPECT_EQ(relative.error(), "the Oskavel executable path is not absolute");
}

#ifndef __APPLE__
// The set-up of the README's run command installs the package that holds the prompt this layer
// calls, or a normal user meets a prompt that is not there.
TEST(ElevationPrompt, TheRunSetUpInstallsTheSystemPrompt) {
    namespace process = oskavel_core::base::process;
    const std::string prompt(pkexec::pkexec_program);
    auto owner = process::run({.program = "/usr/bin/dpkg-query", .args = {"--search", prompt}});
    ASSERT_TRUE(owner) << owner.error().message;
    ASSERT_TRUE(owner->status.success()) << "no installed package holds " << prompt << ": " << owner->stderr_bytes;
    const std::string package = owner->stdout_bytes.substr(0, owner->stdout_bytes.find(':'));

    // The packages of the run set-up, one word each, comments left out.
    const std::string script = oskavel_tests::read_file(std::string(OSKAVEL_FIXTURES_DIR) + "/../../scripts/install-deps");
    const std::string_view opening = "run_packages=(";
    auto begin = script.find(opening);
    ASSERT_NE(begin, std::string::npos) << "scripts/install-deps has no run packages";
    begin += opening.size();
    std::set<std::string> run_packages;
    std::istringstream lines(script.substr(begin, script.find("\n)", begin) - begin));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        for (std::string word; words >> word;) run_packages.insert(word);
    }
    EXPECT_TRUE(run_packages.contains(package)) << package << " (which holds " << prompt << ") is not installed by "
                                                << "scripts/install-deps run";
}

const std::string kInstaller = std::string(OSKAVEL_FIXTURES_DIR) + "/../../scripts/install-broker";

// Runs `body` in a child process with a mount namespace of its own, in which /usr/local is an empty
// folder of its own, so that what the set-up installs there never reaches the machine's. What went
// wrong, or nothing. `scratch` is the test's own folder, whose volumes the namespace keeps.
std::string in_a_private_usr_local(const std::string& scratch, const std::function<std::string()>& body) {
    return oskavel_tests::in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0) {
            return std::string("no private /usr/local: ") + std::strerror(errno);
        }
        // Other tests' volumes stay theirs to take offline while this copy of the table lives.
        if (std::system((std::string(OSKAVEL_FIXTURES_DIR) + "/leave-other-volumes.sh " + scratch).c_str()) != 0) {
            return "could not leave other tests' volumes";
        }
        return body();
    });
}

// A build folder as the set-up finds one: this test program as the executable, and the build's
// packaged engines, each linked in where the folders share a filesystem (the program is large),
// else copied. Empty when the build has no engines to lay out.
std::string lay_out_build(const oskavel_tests::TempDir& build) {
    const std::string engines = std::string(OSKAVEL_BUILD_DIR) + "/resources/engines/macos";
    for (const char* name : {"photorec", "testdisk"})
        if (!std::filesystem::is_regular_file(engines + "/" + name)) return {};
    build.mkdirs("resources/engines/macos");
    const auto place = [](const std::string& from, const std::string& to) {
        std::error_code apart;
        std::filesystem::create_hard_link(from, to, apart);
        if (apart) std::filesystem::copy_file(from, to);
    };
    place(std::filesystem::canonical("/proc/self/exe"), build.file("oskavel_desktop"));
    for (const char* name : {"photorec", "testdisk"})
        place(engines + "/" + name, build.file(std::string("resources/engines/macos/") + name));
    return std::filesystem::canonical(build.path());
}

// What scripts/install-broker leaves under /usr/local is what the system's prompt is then allowed to
// run, also where an earlier copy with the same bytes could be changed by others; the engines the
// broker looks up beside itself are installed with it. Each case runs in a private /usr/local.
TEST(ElevationPrompt, TheInstallScriptLeavesACopyThePromptAccepts) {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces and root's files need root";
    oskavel_tests::TempDir build;
    if (lay_out_build(build).empty()) GTEST_SKIP() << "this build has no packaged engines";
    const std::string exe = std::filesystem::canonical("/proc/self/exe");
    const std::string installed(pkexec::installed_broker_path);
    const std::string folder = std::filesystem::path(installed).parent_path();
    const std::string copy_first = "mkdir -p " + folder + " && cp " + exe + " " + installed + " && ";
    const struct {
        const char* name;
        std::string before;  // shell commands run in the namespace before the script
    } cases[] = {
        {"nothing-installed", "true"},
        {"same-bytes-in-an-open-folder", copy_first + "chmod 0777 " + folder},
        {"same-bytes-of-a-user", copy_first + "chown 1000 " + installed},
        {"same-bytes-writable-by-all", copy_first + "chmod 0777 " + installed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string said = build.file(std::string(c.name) + ".log");
        EXPECT_EQ(in_a_private_usr_local(build.path(), [&]() -> std::string {
                      if (std::system(c.before.c_str()) != 0) return "could not set the case up";
                      if (std::system((kInstaller + " " + build.path() + " >" + said + " 2>&1").c_str()) != 0)
                          return "the script failed: " + oskavel_tests::read_file(said);
                      auto planned = pkexec::BrokerLauncher({.effective_uid = 1000, .prompt_program = "/bin/true"})
                                         .plan(kRequest, kToken);
                      if (!planned) return planned.error().text;
                      if (planned->args.front() != installed) return "the prompt was offered " + planned->args.front();
                      for (const char* name : {"photorec", "testdisk"}) {
                          const std::string engine = folder + "/resources/engines/macos/" + name;
                          struct stat status {};
                          if (::lstat(engine.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
                              status.st_uid != 0 || (status.st_mode & 07777) != 0755 ||
                              oskavel_tests::read_file(engine) !=
                                  oskavel_tests::read_file(build.file(std::string("resources/engines/macos/") + name)))
                              return engine + " is not the build's, root's, mode 0755";
                      }
                      // Once all is in place, running it again changes nothing and asks for nothing.
                      if (std::system((kInstaller + " " + build.path() + " >" + said + " 2>&1").c_str()) != 0 ||
                          !oskavel_tests::read_file(said).empty())
                          return "the second run did something: " + oskavel_tests::read_file(said);
                      return {};
                  }),
                  "");
    }
}

// Root installs only regular files the build folder holds: a link anywhere below it (to a file only
// root may read, which would be published readable by all) or a special file (a FIFO, which would
// hold the copy for ever) is refused before anything is installed, with the path and the reason,
// and so is a build without one of its engines.
TEST(ElevationPrompt, TheInstallScriptRefusesWhatTheBuildDidNotMake) {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces and root's files need root";
    oskavel_tests::TempDir scratch;
    const std::string secret = scratch.write("secret", "root's alone\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string engines = "resources/engines/macos";
    const std::string not_made = ", and only files the build made are installed. Remove it and build Oskavel again.\n";
    const struct {
        const char* name;
        std::function<void(const std::string& build)> spoil;
        std::string refusal;  // after the build folder's path
    } cases[] = {
        {"executable-linked-to-a-secret",
         [&](const std::string& b) {
             std::filesystem::remove(b + "/oskavel_desktop");
             std::filesystem::create_symlink(secret, b + "/oskavel_desktop");
         },
         "/oskavel_desktop: it is a link" + not_made},
        {"executable-a-fifo",
         [](const std::string& b) {
             std::filesystem::remove(b + "/oskavel_desktop");
             ASSERT_EQ(::mkfifo((b + "/oskavel_desktop").c_str(), 0644), 0);
         },
         "/oskavel_desktop: it is not a regular file" + not_made},
        {"engine-linked-to-its-own-bytes",
         [&](const std::string& b) {
             std::filesystem::rename(b + "/" + engines + "/photorec", b + "/photorec");
             std::filesystem::create_symlink(b + "/photorec", b + "/" + engines + "/photorec");
         },
         "/" + engines + "/photorec: it is a link" + not_made},
        {"engines-folder-a-link",
         [&](const std::string& b) {
             std::filesystem::rename(b + "/resources/engines", b + "/elsewhere");
             std::filesystem::create_directory_symlink(b + "/elsewhere", b + "/resources/engines");
         },
         "/resources/engines: it is a link" + not_made},
        {"engine-a-folder",
         [&](const std::string& b) {
             std::filesystem::remove(b + "/" + engines + "/testdisk");
             std::filesystem::create_directory(b + "/" + engines + "/testdisk");
         },
         "/" + engines + "/testdisk: it is not a regular file" + not_made},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oskavel_tests::TempDir build;
        const std::string built = lay_out_build(build);
        if (built.empty()) GTEST_SKIP() << "this build has no packaged engines";
        ASSERT_NO_FATAL_FAILURE(c.spoil(built));
        const std::string said = build.file("said.log");
        EXPECT_EQ(in_a_private_usr_local(build.path(), [&]() -> std::string {
                      if (std::system((kInstaller + " " + build.path() + " >" + said + " 2>&1").c_str()) == 0)
                          return "the script installed it: " + oskavel_tests::read_file(said);
                      if (oskavel_tests::read_file(said) != "Refused to install " + built + c.refusal)
                          return "the script said: " + oskavel_tests::read_file(said);
                      if (std::filesystem::exists("/usr/local/libexec")) return "something was installed";
                      return {};
                  }),
                  "");
    }

    // An engine the build lacks is named, and nothing is installed without it.
    oskavel_tests::TempDir build;
    const std::string built = lay_out_build(build);
    ASSERT_FALSE(built.empty());
    std::filesystem::remove(build.file(engines + "/photorec"));
    const std::string said = build.file("said.log");
    EXPECT_EQ(in_a_private_usr_local(build.path(), [&]() -> std::string {
                  if (std::system((kInstaller + " " + build.path() + " >" + said + " 2>&1").c_str()) == 0)
                      return "the script installed it: " + oskavel_tests::read_file(said);
                  if (oskavel_tests::read_file(said) !=
                      built + "/" + engines + "/photorec is missing: this build has no photorec engine. Install "
                      "Debian's testdisk package (./scripts/install-deps run), then build Oskavel again.\n")
                      return "the script said: " + oskavel_tests::read_file(said);
                  if (std::filesystem::exists("/usr/local/libexec")) return "something was installed";
                  return {};
              }),
              "");
}
#endif

TEST(ElevationPrompt, TheRunningExecutableIsThisProgram) {
    auto exe = oskavel_desktop::running_executable::path();
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_EQ(std::filesystem::path(*exe), std::filesystem::canonical("/proc/self/exe"));
}

// Standard input is a pipe whose write end only the application holds: the broker's link to it.
TEST(ElevatedProcess, TheBrokerSeesTheApplicationsPipeTheNullDeviceAndItsArguments) {
    oskavel_tests::TempDir dir;
    const std::string program = script(dir, "broker",
                                       "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); echo \"$a\" >&2; echo \"$b\" >&2; "
                                       "echo \"$1 $2 $3\" >&2; ls /proc/self/fd | wc -l >&2; exit 3");
    auto launched = direct(program).launch(kRequest, kToken);
    ASSERT_TRUE(launched) << launched.error().text;
    ASSERT_EQ(launched->wait(10s).value(), 3);
    // Descriptors 0, 1, 2 and the one ls itself opens: nothing of ours leaked into the broker.
    const std::string detail = *launched->terminal_detail();
    EXPECT_TRUE(detail.starts_with("pipe:[")) << detail;
    EXPECT_TRUE(detail.ends_with("]\n/dev/null\n--privileged-broker " + kRequest + " " + kToken + "\n4")) << detail;
}

TEST(ElevatedProcess, WaitReportsTheEndOnceAndRemembersIt) {
    oskavel_tests::TempDir dir;
    const std::string go = dir.file("go");
    const std::string program =
        script(dir, "broker", "while [ ! -e '" + go + "' ]; do sleep 0.02; done; printf '  caf\\303\\251 \\377 \\n\\n' >&2; exit 7");
    auto launched = direct(program).launch(kRequest, kToken);
    ASSERT_TRUE(launched);
    const auto start = std::chrono::steady_clock::now();
    auto running = launched->wait(200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, std::nullopt);
    EXPECT_FALSE(launched->terminal_detail());
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, oskavel_tests::hang_guard(2s));

    ASSERT_TRUE(oskavel_core::base::files::write_whole(go, std::string_view(""), 0600));
    std::optional<int> code;
    ASSERT_TRUE(eventually([&] {
        auto waited = launched->wait(200ms);
        code = waited.value_or(std::nullopt);
        return code.has_value();
    }));
    EXPECT_EQ(*code, 7);
    EXPECT_EQ(*launched->terminal_detail(), "caf\u00e9 \uFFFD");
    EXPECT_EQ(client::platform_terminal_detail(*launched), "caf\u00e9 \uFFFD");
    // A remembered end comes back at once; a forgotten one would wait out the whole timeout.
    for (int i = 0; i < 3; ++i) {
        const auto again = std::chrono::steady_clock::now();
        EXPECT_EQ(launched->wait(30s).value(), 7);
        EXPECT_LT(std::chrono::steady_clock::now() - again, oskavel_tests::hang_guard(2s));
    }
}

TEST(ElevatedProcess, ASignalCountsAsOneAndSilenceGivesNoDetail) {
    oskavel_tests::TempDir dir;
    auto killed = direct(script(dir, "killed", "kill -9 $$")).launch(kRequest, kToken);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->wait(10s).value(), 1);
    EXPECT_EQ(killed->terminal_detail(), "");
    EXPECT_EQ(client::platform_terminal_detail(*killed), std::nullopt);
}

// The wait wakes when the error output closes, which normally means the end; a process that closes
// it early is still followed until it really ends.
TEST(ElevatedProcess, AnErrorOutputClosedEarlyIsNotTheEnd) {
    oskavel_tests::TempDir dir;
    const std::string go = dir.file("go");
    auto launched = direct(script(dir, "quiet",
                                  "printf 'early' >&2; exec 2>&-; while [ ! -e '" + go +
                                      "' ]; do sleep 0.02; done; exit 5"))
                        .launch(kRequest, kToken);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->wait(200ms).value(), std::nullopt);
    ASSERT_TRUE(oskavel_core::base::files::write_whole(go, std::string_view(""), 0600));
    std::optional<int> code;
    ASSERT_TRUE(eventually([&] {
        code = launched->wait(200ms).value_or(std::nullopt);
        return code.has_value();
    }));
    EXPECT_EQ(*code, 5);
    EXPECT_EQ(launched->terminal_detail(), "early");
}

TEST(ElevatedProcess, ALotOfErrorOutputNeverBlocksTheBroker) {
    oskavel_tests::TempDir dir;
    // Far more than a pipe holds; the broker could not end if nobody read it.
    auto launched = direct(script(dir, "chatty", "head -c 4194304 /dev/zero | tr '\\0' x >&2")).launch(kRequest, kToken);
    ASSERT_TRUE(launched);
    std::optional<int> code;
    ASSERT_TRUE(eventually([&] {
        code = launched->wait(200ms).value_or(std::nullopt);
        return code.has_value();
    }));
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(launched->terminal_detail()->size(), 4194304u);
}

TEST(ElevatedProcess, AHandleWithoutAProcessIsUnavailable) {
    oskavel_tests::TempDir dir;
    auto launched = direct(script(dir, "b", "exit 0")).launch(kRequest, kToken);
    ASSERT_TRUE(launched);
    pkexec::ElevatedBrokerProcess moved = std::move(*launched);
    auto waited = launched->wait(200ms);  // NOLINT(bugprone-use-after-move): the emptied handle is the case
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(),
              (pkexec::ElevationError{pkexec::ElevationError::Kind::Authorization, "the authorization process is unavailable"}));
    EXPECT_EQ(client::wait_platform_broker(*launched).error(), "the authorization process is unavailable");
    EXPECT_TRUE(eventually([&] { return moved.wait(200ms).value_or(std::nullopt).has_value(); }));
}

// A released handle never stops the broker: it runs to its end, output and all, and is reaped.
TEST(ElevatedProcess, AReleasedBrokerRunsToItsEndAndLeavesNoZombie) {
    oskavel_tests::TempDir dir;
    const std::string finished = dir.file("finished");
    const std::string program = script(
        dir, "broker", "sleep 0.5; head -c 200000 /dev/zero >&2; echo done > '" + finished + "'; sleep 0.2");
    pid_t pid = -1;
    {
        auto launched = direct(program).launch(kRequest, kToken);
        ASSERT_TRUE(launched);
        pid = launched->pid();
        EXPECT_EQ(launched->wait(50ms).value(), std::nullopt);
    }
    EXPECT_TRUE(process_exists(pid));
    EXPECT_TRUE(eventually([&] { return slurp(finished) == "done\n"; }));
    EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "the released broker stayed a zombie";
}

}  // namespace
