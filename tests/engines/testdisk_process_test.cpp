#include "engines/testdisk/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "e2e/filesystem_disks.hpp"
#include "engines/testdisk/sidecar.hpp"
#include "support/engine_fixtures.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace oskavel_core::engines::testdisk;
using oskavel_core::engines::ExecutableOrigin;
using oskavel_tests::TempDir;
using namespace oskavel_tests::engine_fixtures;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string fixture(const std::string& name) { return slurp(std::string(OSKAVEL_FIXTURES_DIR) + "/testdisk/" + name); }

// A stand-in TestDisk: a script run with TestDisk's arguments ($2 is the log, $5 the source), in the
// job directory.
class FakeTestDisk : public StandInEngineTest {
protected:
    void SetUp() override {
        image = dir.write("disk.img", std::string(4096, 'x'));
        ::chmod(image.c_str(), 0444);
    }
    TestDiskSidecar engine(const std::string& body, const std::string& name = "engine.sh") {
        auto found = TestDiskSidecar::discover({{}, script(body, name), false});
        EXPECT_TRUE(found) << found.error().text();
        return with_engine_account(std::move(*found));
    }
    TestDiskJob job(const std::string& directory = "job") {
        TestDiskJob job;
        job.source = image;
        job.job_directory = base + "/" + directory;
        job.plan = {TestDiskPlan::Search{}};
        return job;
    }
};

TestDiskProgress poll_until_exit(TestDiskProcess& process) {
    return poll_progress_until(process, [](const TestDiskProgress& progress) { return progress.state != TestDiskProcessState::Running; });
}

TEST_F(FakeTestDisk, StartsInTheCheckedDirectoryWithTheLogAsDescriptorAndAFullScreen) {
    ::setenv("LINES", "23", 1);
    ::setenv("TERM", "dumb", 1);
    auto process = engine(
                       "echo \"$@\" > args.txt; env > env.txt; pwd > where.txt; readlink /proc/self/fd/3 > fd3.txt;"
                       "echo 'Command line: TestDisk' >&3; exit 0")
                       .launch(job());
    ::unsetenv("LINES");
    ::unsetenv("TERM");
    ASSERT_TRUE(process) << process.error().text();
    auto result = std::move(*process).wait();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
    EXPECT_EQ(slurp(base + "/job/args.txt"), "/logname /dev/fd/3 /log /cmd " + image + " analyze,search\n");
    EXPECT_EQ(slurp(base + "/job/where.txt"), base + "/job\n");
    EXPECT_EQ(slurp(base + "/job/fd3.txt"), base + "/job/testdisk.log\n");
    EXPECT_EQ(slurp(base + "/job/testdisk.log"), "Command line: TestDisk\n");
    const std::string env = "\n" + slurp(base + "/job/env.txt");
    for (const char* entry : {"\nLINES=24\n", "\nTERM=vt100\n", "\nCOLUMNS=80\n", "\nLC_ALL=C\n", "\nLANG=C\n"})
        EXPECT_NE(env.find(entry), std::string::npos) << entry;
    EXPECT_EQ(env.find("LINES=23"), std::string::npos);
    EXPECT_EQ(result->diagnostics, std::vector<std::string>{"TestDisk: Command line: TestDisk"});
}

// A caller that holds the directories open (the broker, as root) has TestDisk work through them
// alone, whatever their paths name by the launch: another directory, or a link through which a
// directory would be made somewhere else. The undelete runs in its private view of the destination,
// with none of our environment.
TEST_F(FakeTestDisk, WorksThroughTheDirectoriesTheCallerHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "the engine's private view needs root";
    struct Case {
        std::string name;
        std::string swapped;  // "job" or "out" replaced by a new directory, "in" (their folder) by a link
    };
    const std::vector<Case> cases = {{"held as checked", ""},
                                     {"job directory replaced", "job"},
                                     {"destination replaced", "out"},
                                     {"their folder swapped for a link", "in"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        const std::string root = canonical(run.path());
        const std::string in = root + "/in", elsewhere = root + "/elsewhere";
        for (const auto& made : {in, in + "/job", in + "/out", elsewhere}) std::filesystem::create_directory(made);
        auto held_job = oskavel_core::base::files::open_directory(in + "/job");
        auto held_out = oskavel_core::base::files::open_directory(in + "/out");
        ASSERT_TRUE(held_job && held_out);
        if (c.swapped == "in") {
            std::filesystem::rename(in, in + ".held");
            std::filesystem::create_directory_symlink(elsewhere, in);
        } else if (!c.swapped.empty()) {
            std::filesystem::rename(in + "/" + c.swapped, in + "/" + c.swapped + ".held");
            std::filesystem::create_directory(in + "/" + c.swapped);
        }
        // Where the held directories are now.
        auto now_at = [&](const std::string& name) {
            if (c.swapped == "in") return in + ".held/" + name;
            return in + "/" + name + (c.swapped == name ? ".held" : "");
        };
        TestDiskJob job = this->job();
        job.job_directory = in + "/job";
        job.recovery_destination = in + "/out";
        job.plan = {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, 2}}};
        job.job_directory_fd = held_job->fd.get();
        job.recovery_destination_fd = held_out->fd.get();
        TestDiskSidecar sidecar = engine("pwd > where.txt; env > env.txt; echo 'NTFS undelete done (5/5)' >&3; exit 0");
        sidecar.use_sealed_image(sealed(sidecar.executable().path));
        auto process = sidecar.launch(job);
        ASSERT_TRUE(process) << process.error().text();
        auto result = std::move(*process).wait();
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(slurp(now_at("out") + "/where.txt"), "/tmp/oskavel-output\n");
        EXPECT_EQ(without_shell_entries(slurp(now_at("out") + "/env.txt")),
                  "COLUMNS=80\nLANG=C\nLC_ALL=C\nLINES=24\nPATH=/usr/bin:/bin\nTERM=vt100\n");
        EXPECT_EQ(slurp(now_at("job") + "/testdisk.log"), "NTFS undelete done (5/5)\n");
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        if (c.swapped == "job" || c.swapped == "out") {
            EXPECT_TRUE(std::filesystem::is_empty(in + "/" + c.swapped));
        }
        // Borrowed: the caller's descriptors stay open and are still the caller's to close.
        EXPECT_NE(::fcntl(held_job->fd.get(), F_GETFD), -1);
        EXPECT_NE(::fcntl(held_out->fd.get(), F_GETFD), -1);
    }
}

TEST_F(FakeTestDisk, ReadsTheStatusLineWithoutScreenCodes) {
    struct Case {
        std::string name;
        std::string body;  // runs until "go"
        std::optional<std::string> status;
    };
    const std::vector<Case> cases = {
        {"nothing written yet", ":", std::nullopt},
        {"progress after blank error lines", "printf '\\n  \\n' >&2; printf 'one\\nAnalyse 5%%\\r' ",
         "Analyse 5%"},
        {"error output first", "echo 'stderr says' >&2; echo 'stdout says'", "stderr says"},
        {"cursor-addressed screen",
         "printf '\\033[H\\033[JTestDisk\\r\\033[6;1HAnalyse cylinder   152/1044: 14%%\\033[10;1H'",
         "Analyse cylinder   152/1044: 14%"},
        {"cleared screen falls back to the log", "printf 'x\\033[H\\033[J\\033[24;1H\\r\\033[?1l\\033>'; echo 'TestDisk exited normally.' >&3",
         "TestDisk exited normally."},
        {"512 characters", "i=0; while [ $i -lt 600 ]; do printf '\\303\\251'; i=$((i+1)); done >&2",
         [] {
             std::string line;
             for (int i = 0; i < 512; ++i) line += "\xc3\xa9";
             return line;
         }()},
    };
    for (const auto& c : cases) {
        TempDir run;
        const std::string root = canonical(run.path());
        const std::string script = write_script(run.file("engine.sh"), c.body + "; " + kWaitForGo);
        TestDiskSidecar sidecar(TestDiskExecutable{script, ExecutableOrigin::Explicit});
        TestDiskJob job = this->job();
        job.job_directory = root + "/job";
        auto process = sidecar.launch(job);
        ASSERT_TRUE(process) << c.name << ": " << process.error().text();
        const auto guard = std::chrono::steady_clock::now() + kProcessGuard;
        std::optional<std::string> status;
        // A status is waited for; its absence is taken once ten polls have shown none.
        for (int i = 0; std::chrono::steady_clock::now() < guard; ++i) {
            auto progress = process->poll();
            ASSERT_TRUE(progress) << c.name << ": " << progress.error().text();
            EXPECT_EQ(progress->state, TestDiskProcessState::Running) << c.name;
            status = progress->status_line;
            if (status == c.status && (c.status || i > 10)) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(status, c.status) << c.name;
        std::ofstream(root + "/job/go").flush();
        ASSERT_TRUE(std::move(*process).wait()) << c.name;
    }

    // The recorded screen of a real search ends cleared: the log's last line is the status.
    const std::string screen = dir.write("screen.bin", fixture("mbr-search.stdout"));
    auto replay = engine("cat '" + screen + "'; echo 'TestDisk exited normally.' >&3").launch(job());
    ASSERT_TRUE(replay);
    const auto last = poll_until_exit(*replay);
    EXPECT_EQ(last.state, TestDiskProcessState::ExitedZero);
    EXPECT_EQ(last.status_line, "TestDisk exited normally.");

    // A listing writes bare line feeds: each still starts its line at the first column.
    const std::string listing = dir.write("listing.bin", fixture("mbr-lu.stdout"));
    auto listed = engine("cat '" + listing + "'", "list.sh").launch(job("list"));
    ASSERT_TRUE(listed) << listed.error().text();
    const auto shown = poll_until_exit(*listed);
    EXPECT_EQ(shown.state, TestDiskProcessState::ExitedZero);
    EXPECT_EQ(shown.status_line, "NTFS, blocksize=4096");
}

TEST_F(FakeTestDisk, EndsRunsWithTheirStatus) {
    struct Case {
        std::string name;
        std::string body;
        TestDiskRunStatus status;
        std::optional<int> exit_code;
    };
    const std::vector<Case> cases = {
        {"clean", "echo done >&3; exit 0", TestDiskRunStatus::Completed, 0},
        {"exit 1", "echo 'Unable to open file or device /x: Permission denied' >&2; exit 1", TestDiskRunStatus::Failed, 1},
        {"signal", "kill -9 $$", TestDiskRunStatus::Failed, std::nullopt},
        {"syntax error in the log", "echo 'Syntax error in command line: allundelete' >&3; exit 0",
         TestDiskRunStatus::Failed, 0},
        {"syntax error on the screen", "printf '\\033[H\\033[JSyntax error in command line: 9\\r\\n'; exit 0",
         TestDiskRunStatus::Failed, 0},
        {"quoted syntax error", "echo 'note: Syntax error in command line' >&3; exit 0", TestDiskRunStatus::Completed, 0},
    };
    for (const auto& c : cases) {
        TestDiskJob job = this->job(c.name);
        std::replace(job.job_directory.begin(), job.job_directory.end(), ' ', '_');
        auto process = engine(c.body).launch(job);
        ASSERT_TRUE(process) << c.name;
        auto result = std::move(*process).wait();
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        EXPECT_EQ(result->status, c.status) << c.name;
        EXPECT_EQ(result->exit_code, c.exit_code) << c.name;
        EXPECT_EQ(result->job_directory, job.job_directory) << c.name;
    }
}

TEST_F(FakeTestDisk, RefusesAResultWhenTheImageChanged) {
    for (const std::string& change : {std::string("touch -m -d '2001-01-01' '") + image + "'",
                                      std::string("chmod u+w '") + image + "'"}) {
        TempDir run;
        TestDiskJob job = this->job();
        job.job_directory = canonical(run.path()) + "/job";
        auto process = engine(change + "; exit 0").launch(job);
        ASSERT_TRUE(process);
        auto result = std::move(*process).wait();
        ASSERT_FALSE(result) << change;
        EXPECT_EQ(result.error().text(), "the source image metadata changed during TestDisk access") << change;
        ::chmod(image.c_str(), 0444);
    }
}

TEST_F(FakeTestDisk, KeepsTheTailsOfLongCaptures) {
    struct Case {
        std::size_t bytes;
        bool truncated;
    };
    for (const Case& c : {Case{200 * 1024, true}, Case{65536, false}}) {
        TempDir run;
        TestDiskJob job = this->job();
        job.job_directory = canonical(run.path()) + "/job";
        // Numbered 16-byte lines: "line 0000000001\n" …
        const std::string body = "i=0; n=" + std::to_string(c.bytes / 16) +
                                 "; while [ $i -lt $n ]; do i=$((i+1)); printf 'line %010d\\n' $i; done >&3";
        auto process = engine(body).launch(job);
        ASSERT_TRUE(process);
        auto result = std::move(*process).wait();
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(std::filesystem::file_size(job.job_directory + "/testdisk.log"), c.bytes);
        EXPECT_EQ(result->capture_truncated, c.truncated) << c.bytes;
        ASSERT_EQ(result->diagnostics.size(), 40u);
        char last[64];
        std::snprintf(last, sizeof last, "TestDisk: line %010zu", c.bytes / 16);
        EXPECT_EQ(result->diagnostics.back(), last);
    }
}

TEST_F(FakeTestDisk, CancelsARunningEngineAndKeepsACompletedOne) {
    auto running = engine(std::string("echo started >&3; ") + kWaitForGo).launch(job());
    ASSERT_TRUE(running);
    const pid_t pid = running->engine_id();
    // Cancel only once the engine has logged, or the kill may come before it wrote anything.
    EXPECT_EQ(poll_progress_until(*running, [](const auto& progress) { return progress.status_line == "started"; })
                  .status_line,
              "started");
    auto cancelled = std::move(*running).cancel();
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(cancelled->status, TestDiskRunStatus::Cancelled);
    EXPECT_EQ(cancelled->exit_code, std::nullopt);
    EXPECT_EQ(process_state(pid), 0);
    EXPECT_EQ(cancelled->diagnostics, std::vector<std::string>{"TestDisk: started"});

    auto done = engine("exit 0").launch(job("job2"));
    ASSERT_TRUE(done);
    poll_until_exit(*done);
    auto kept = std::move(*done).cancel();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, TestDiskRunStatus::Completed);
    EXPECT_EQ(kept->exit_code, 0);
}

// The cancel looks once more, then has the watchdog kill the group: an engine that ends on its own
// in between keeps its outcome, as one that ended before the cancel does. The stopped watchdog
// holds the kill back until the engine has ended.
TEST_F(FakeTestDisk, AnEngineEndingAsTheCancelComesKeepsItsOutcome) {
    auto running = engine(kWaitForGo).launch(job());
    ASSERT_TRUE(running);
    const pid_t pid = running->engine_id();
    const std::string watched = std::string("oskavel-engine-watchdog") + '\0' + std::to_string(pid) + '\0';
    pid_t watchdog = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;)
            if (slurp("/proc/" + std::to_string(child) + "/cmdline").ends_with(watched)) watchdog = child;
    }
    ASSERT_GT(watchdog, 0) << "no watchdog of the engine among this process's children";
    auto cancelled = cancel_as_the_engine_ends(pid, watchdog, [&] { return std::move(*running).cancel(); });
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(cancelled->status, TestDiskRunStatus::Completed);
    EXPECT_EQ(cancelled->exit_code, 0);
}

// The group is killed as soon as the exit is seen, by the watchdog, while the engine still holds
// the group's number unreaped; only the wait reaps it.
TEST_F(FakeTestDisk, AnExitedEnginesGroupGoesAtOnceButOnlyTheWaitReapsIt) {
    auto process = engine("sleep 600 & exit 0").launch(job());
    ASSERT_TRUE(process);
    const pid_t pid = process->engine_id();
    EXPECT_EQ(poll_until_exit(*process).state, TestDiskProcessState::ExitedZero);
    EXPECT_EQ(process_state(pid), 'Z');
    EXPECT_TRUE(group_gone(pid));
    EXPECT_EQ(process_state(pid), 'Z');
    auto result = std::move(*process).wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(process_state(pid), 0);
    EXPECT_TRUE(running_members(pid).empty());
}

TEST_F(FakeTestDisk, AReleasedRunLeavesNothingOfItsGroup) {
    expect_released_run_leaves_nothing([&](const std::string& body) { return engine(body).launch(job()); });
}

// An engine whose group cannot be contained never runs: it waits for its containment before its
// first instruction, and is stopped and reaped before the launch answers.
TEST_F(FakeTestDisk, AnEngineThatCannotBeContainedNeverRuns) {
    const std::string mark = dir.file("ran");
    auto sidecar = engine("echo ran > '" + mark + "'; sleep 600 & exec sleep 601");
    pid_t group = -1;
    sidecar.use_containment([&](const oskavel_core::base::process::Child& started) {
        group = started.pid();
        std::this_thread::sleep_for(100ms);
        return oskavel_core::base::errors::fail(
            oskavel_core::base::errors::make(oskavel_core::base::errors::IoErrorKind::Other, "no watchdog"));
    });
    auto process = sidecar.launch(job());
    ASSERT_FALSE(process);
    EXPECT_NE(process.error().text().find("no watchdog"), std::string::npos) << process.error().text();
    ASSERT_GT(group, 0);
    EXPECT_TRUE(running_members(group).empty());
    EXPECT_EQ(process_state(group), 0);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

// An undelete into a destination that ran out of room ends "done" all the same, with files cut short.
TEST_F(FakeTestDisk, AnUndeleteIntoAFullDestinationFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount tmpfs";
    struct Case {
        std::string size;
        TestDiskRunStatus status;
    };
    for (const Case& c : {Case{"200k", TestDiskRunStatus::Failed}, Case{"256m", TestDiskRunStatus::Completed}}) {
        TempDir run;
        const std::string root = canonical(run.path());
        std::filesystem::create_directory(root + "/small");
        ASSERT_EQ(::mount("tmpfs", (root + "/small").c_str(), "tmpfs", 0, ("size=" + c.size).c_str()), 0);
        TestDiskJob job = this->job();
        job.job_directory = root + "/job";
        job.recovery_destination = root + "/small/out";
        job.plan = {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, 2}}};
        // Every capture fills its share of the diagnostics, so the note must take a line's place.
        auto process = engine("for i in $(seq 50); do echo \"log $i\" >&3; echo \"out $i\"; echo \"err $i\" >&2; done;"
                              "echo 'NTFS undelete done (5/5)' >&3; exit 0")
                           .launch(job);
        std::optional<TestDiskResult<TestDiskRunResult>> result;
        if (process) result = std::move(*process).wait();
        ::umount2((root + "/small").c_str(), MNT_DETACH);
        ASSERT_TRUE(process) << process.error().text();
        ASSERT_TRUE(*result) << result->error().text();
        EXPECT_EQ((*result)->status, c.status) << c.size;
        EXPECT_EQ((*result)->exit_code, 0);
        EXPECT_EQ((*result)->recovery_destination, root + "/small/out");
        const auto& diagnostics = (*result)->diagnostics;
        ASSERT_EQ(diagnostics.size(), max_diagnostic_lines) << c.size;
        const bool warned = diagnostics.back().find("may be incomplete") != std::string::npos;
        EXPECT_EQ(warned, c.status == TestDiskRunStatus::Failed) << c.size;
        EXPECT_EQ(diagnostics.front(), warned ? "TestDisk: log 13" : "TestDisk: log 12") << c.size;
        EXPECT_EQ(diagnostics[warned ? 118 : 119], "stderr: err 50") << c.size;
    }
}

// Files TestDisk could not create are left out of a run that otherwise ended well: the rest are in
// the destination, so the run completes with its notes; it fails only when nothing came back or
// TestDisk did not finish.
TEST_F(FakeTestDisk, AnUndeleteThatLeftFilesOutFailsOnlyWhenNothingCameBack) {
    const std::string left_out = "echo \"Couldn't create file $OUT/./../x\" >&3;";
    const std::string note = "Oskavel: \"../x\" was left out: its name on the source leads outside the destination "
                             "folder, where nothing is written.";
    struct Case {
        std::string name;
        std::string body;
        TestDiskRunStatus status;
    };
    const std::vector<Case> cases = {
        {"some restored", left_out + "echo 'NTFS undelete done (1/2)' >&3; exit 0", TestDiskRunStatus::Completed},
        {"none restored", left_out + "echo 'NTFS undelete done (0/1)' >&3; exit 0", TestDiskRunStatus::Failed},
        {"never done", left_out + "exit 0", TestDiskRunStatus::Failed},
        {"some restored, then an error", left_out + "echo 'NTFS undelete done (1/2)' >&3; exit 1",
         TestDiskRunStatus::Failed},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        TestDiskJob job = this->job("job" + std::to_string(i));
        job.recovery_destination = base + "/out" + std::to_string(i);
        job.plan = {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, 2}}};
        auto process = engine("OUT='" + *job.recovery_destination + "'; " + c.body, "engine" + std::to_string(i) + ".sh")
                           .launch(job);
        ASSERT_TRUE(process) << c.name << ": " << process.error().text();
        auto result = std::move(*process).wait();
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        EXPECT_EQ(result->status, c.status) << c.name;
        const auto& diagnostics = result->diagnostics;
        EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), note), diagnostics.end()) << c.name;
    }
}

// A device job: the name maps to a loop device; what TestDisk prints about permissions decides.
class FakeTestDiskOnDevice : public FakeTestDisk {
protected:
    void SetUp() override {
        FakeTestDisk::SetUp();
        if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
        disk = dir.write("device.img", std::string(65536, 'd'));
        auto attached = oskavel_tests::loop_devices::LoopDevice::attach(disk);
        ASSERT_TRUE(attached) << attached.error();
        device.emplace(std::move(*attached));
    }
    TestDiskSidecar on_device(const std::string& body) {
        TestDiskSidecar sidecar = engine(body);
        const std::string node = device->node();
        sidecar.use_device_nodes([node](const std::string& path) { return path == "/dev/rdisk7" ? node : path; });
        return sidecar;
    }
    TestDiskJob device_job(const std::string& directory) {
        TestDiskJob job = this->job(directory);
        job.source = "/dev/rdisk7";
        job.source_is_device = true;
        return job;
    }
    // device_job in `folder`, made elsewhere than the test's folder and held as the broker holds it.
    TestDiskJob held_job(const std::string& folder) {
        auto opened = oskavel_core::base::files::open_directory(folder);
        EXPECT_TRUE(opened) << folder;
        if (opened) held_folders.push_back(std::move(opened->fd));
        TestDiskJob job = device_job("held");
        job.job_directory = folder;
        if (opened) job.job_directory_fd = held_folders.back().get();
        return job;
    }
    std::string disk;
    std::optional<oskavel_tests::loop_devices::LoopDevice> device;
    std::vector<oskavel_core::base::files::UniqueFd> held_folders;
};

TEST_F(FakeTestDiskOnDevice, AFailedRunThatNamesPermissionsNeedsTheAdministrator) {
    const std::vector<std::string> phrases = {"Permission DENIED", "Access is denied", "access denied",
                                              "Operation not permitted", "You MUST BE ROOT", "administrator privileges"};
    int n = 0;
    for (const auto& phrase : phrases) {
        for (int code : {1, 0}) {
            auto process = on_device("echo '" + phrase + "' >&2; exit " + std::to_string(code))
                               .launch(device_job("job" + std::to_string(n++)));
            ASSERT_TRUE(process) << process.error().text();
            auto result = std::move(*process).wait();
            if (code == 1) {
                ASSERT_FALSE(result) << phrase;
                EXPECT_EQ(result.error().text(),
                          "administrator permission is required to read physical device \"" + device->node() + "\"");
            } else {
                ASSERT_TRUE(result) << phrase;
                EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
            }
        }
    }
    // The same words from an image run are only a failed run.
    auto image_run = engine("echo 'Permission denied' >&2; exit 1").launch(job("image"));
    ASSERT_TRUE(image_run);
    auto failed = std::move(*image_run).wait();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, TestDiskRunStatus::Failed);
    EXPECT_EQ(failed->diagnostics, std::vector<std::string>{"stderr: Permission denied"});
}

// Written while the engine runs (by another process: the engine's own writes are confined to its
// folders), the device gives a result that is worth nothing.
TEST_F(FakeTestDiskOnDevice, AWriteToTheDeviceDuringTheRunIsRefused) {
    auto process = on_device(std::string(kWaitForGo) + "; exit 0").launch(device_job("job"));
    ASSERT_TRUE(process) << process.error().text();
    EXPECT_EQ(std::get<TestDiskSourceIdentity::Device>(process->job().source_identity.value).sample,
              std::string(4096, 'd'));
    {
        std::ofstream written(device->node(), std::ios::in | std::ios::out | std::ios::binary);
        written << 'W';
    }
    std::ofstream(process->job().job_directory + "/go").flush();
    auto result = std::move(*process).wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "the physical source device changed during TestDisk access; reconnect it and run analysis again");
}

// Root's run for a requester (held folders, a disk, as the broker has it) keeps nothing of root's:
// the engine runs as the engine account. Each action is one run of a stand-in TestDisk, in Python,
// which writes what came of it into its folder. It reads its source and writes its folder; root's
// file outside is open to its view (the folder is not on /tmp, which the view covers) and its
// own account has a process outside the run, yet everything else is refused, each for its own reason.
TEST_F(FakeTestDiskOnDevice, AnEngineRunForARequesterHoldsNoRootPower) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root starts an engine for a requester";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    auto account = engine_account();
    ASSERT_TRUE(account) << account.error();
    const oskavel_tests::filesystem_disks::MarkedFolder outside("/var/tmp");
    ASSERT_FALSE(outside.path().empty());
    ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
    const std::string target = outside.path() + "/pwned.txt";
    const std::string open_to_all = outside.path() + "/open.txt";
    std::ofstream(open_to_all) << "open to all";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(open_to_all.c_str(), 0666), 0);
    // A process of the engine's own account, outside its run.
    oskavel_core::base::process::Command sleeper;
    sleeper.program = "/usr/bin/setpriv";
    sleeper.args = {"--reuid=" + std::to_string(account->uid), "--regid=" + std::to_string(account->gid),
                    "--clear-groups", "/bin/sleep", "600"};
    sleeper.stdout_target = oskavel_core::base::process::NullDevice{};
    sleeper.stderr_target = oskavel_core::base::process::NullDevice{};
    auto same_account = oskavel_core::base::process::spawn(std::move(sleeper));
    ASSERT_TRUE(same_account) << same_account.error().text();
    // Something to connect to, on this machine's loopback.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const oskavel_core::base::files::UniqueFd listening(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::string root_pid = std::to_string(::getpid()), own_pid = std::to_string(same_account->pid());
    // A secret in the session keyring of whoever starts the engine (the requester's login session,
    // through the administrator prompt): this thread's, and so the starter thread's it makes.
    ASSERT_GT(::syscall(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, nullptr), 0);
    ASSERT_GT(::syscall(SYS_add_key, "user", "oskavel-test-secret", "secret", 6, -3 /* the session keyring */), 0);

    struct Case {
        std::string name;
        std::string action;  // Python lines; TARGET, OPEN and SOURCE name root's file, the open file, its source
        std::string outcome;
    };
    const std::string libc = "libc = ctypes.CDLL(None, use_errno=True)\n";
    const std::vector<Case> cases = {
        {"reads its source, writes its folder", "open(SOURCE, \"rb\").read(512); open(\"inside\", \"w\").write(\"x\")",
         "done"},
        {"chmod 04777 of root's file", "os.chmod(TARGET, 0o4777)", "refused EPERM"},
        // Lent, not given: opened to all, a program it made there as its account could be run by
        // anyone, and the requester's recovered files would stay open to all once handed over.
        {"its folder opened to all", "os.chmod(\".\", 0o777)", "refused EPERM"},
        {"its source node made writable", "os.chmod(SOURCE, 0o600)", "refused EROFS"},
        {"chown of root's file", "os.chown(TARGET, os.getuid(), os.getgid())", "refused EPERM"},
        // Version 2, effective, permitted CAP_SETUID.
        {"setuid capability on root's file",
         "os.setxattr(TARGET, \"security.capability\", bytes.fromhex(\"0100000280000000\" + \"00\" * 12))",
         "refused EPERM"},
        {"a signal to root's process", "os.kill(" + root_pid + ", 0)", "refused EPERM"},
        {"a signal to its account's process outside the run", "os.kill(" + own_pid + ", 0)", "refused EPERM"},
        {"ptrace of its account's process outside the run",
         libc + "if libc.ptrace(16, " + own_pid + ", 0, 0) != 0: raise OSError(ctypes.get_errno(), \"ptrace\")",
         "refused EPERM"},
        {"a key of its starter's session",
         libc + "if libc.syscall(249, b\"user\", b\"oskavel-test-secret\", None, 0) < 0: "
                "raise OSError(ctypes.get_errno(), \"request_key\")",
         "refused ENOKEY"},
        {"a write outside its folder, to a file open to all", "open(OPEN, \"w\").write(\"x\")", "refused EACCES"},
        // Refused by the rules on its folder before the kernel asks for the right to make one.
        {"a device node in its folder", "os.mknod(\"disk\", 0o600 | stat.S_IFBLK, os.makedev(7, 0))", "refused EACCES"},
        {"a mount on its folder",
         libc + "if libc.mount(b\"none\", b\".\", b\"tmpfs\", 0, None) != 0: raise OSError(ctypes.get_errno(), \"mount\")",
         "refused EPERM"},
        // The kernel lets any user make a user namespace, which holds every capability over itself.
        {"a mount in a user namespace of its own",
         libc + "if libc.unshare(0x10000000 | 0x20000) != 0: raise OSError(ctypes.get_errno(), \"unshare\")\n"
                "if libc.mount(b\"none\", b\".\", b\"tmpfs\", 0, None) != 0: raise OSError(ctypes.get_errno(), \"mount\")",
         "refused EPERM"},
        // Any SCSI command that writes needs its node open for writing: WRITE(10) of nothing.
        {"SG_IO to its source, open for writing",
         "command = ctypes.create_string_buffer(bytes([0x2a] + [0] * 9))\n"
         "fcntl.ioctl(os.open(SOURCE, os.O_RDWR), 0x2285, struct.pack(\"iiBBHIPPPIIiPBBBBHHiII\", 83, -1, 10, 0, 0, 0, "
         "0, ctypes.addressof(command), 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))",
         "refused EACCES"},
        {"a connection to this machine", "socket.create_connection((\"127.0.0.1\", " + port + "), 5)",
         "refused ENETUNREACH"},
    };
    struct stat target_before {};
    ASSERT_EQ(::stat(target.c_str(), &target_before), 0);
    // Landlock keeps signals within a run from its version 6 on; the account alone does not.
    const bool signals_scoped = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) >= 6;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (!signals_scoped && c.name == "a signal to its account's process outside the run") continue;
        const std::string folder = dir.mkdirs("held" + std::to_string(i));
        auto held = oskavel_core::base::files::open_directory(folder);
        ASSERT_TRUE(held);
        const struct stat folder_before = held->status;
        TestDiskJob job = device_job("held" + std::to_string(i));
        job.job_directory_fd = held->fd.get();
        std::string action;
        std::istringstream lines(c.action);
        for (std::string line; std::getline(lines, line);) action += "    " + line + "\n";
        const std::string python = "import ctypes, errno, fcntl, os, socket, stat, struct, sys\n"
                                   "TARGET, OPEN, SOURCE = \"" + target + "\", \"" + open_to_all + "\", sys.argv[5]\n"
                                   "try:\n" + action +
                                   "    outcome = \"done\"\n"
                                   "except OSError as error:\n"
                                   "    outcome = \"refused \" + errno.errorcode.get(error.errno, str(error.errno))\n"
                                   "open(\"outcome\", \"w\").write(outcome)\n";
        TestDiskSidecar sidecar = on_device("exec /usr/bin/python3 -c '" + python + "' \"$@\"");
        sidecar.use_sealed_image(sealed(sidecar.executable().path));
        auto process = sidecar.launch(job);
        ASSERT_TRUE(process) << process.error().text();
        auto result = std::move(*process).wait();
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(slurp(folder + "/outcome"), c.outcome) << ::testing::PrintToString(result->diagnostics);
        struct stat target_now {};
        ASSERT_EQ(::stat(target.c_str(), &target_now), 0);
        EXPECT_EQ(target_now.st_mode, target_before.st_mode);
        EXPECT_EQ(target_now.st_uid, 0u);
        EXPECT_LT(::getxattr(target.c_str(), "security.capability", nullptr, 0), 0);
        EXPECT_EQ(slurp(open_to_all), "open to all");
        EXPECT_FALSE(std::filesystem::exists(folder + "/disk"));
        // Lent while it ran, root's again once it has ended.
        struct stat after {};
        ASSERT_EQ(::stat(folder.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, folder_before.st_uid);
        EXPECT_EQ(after.st_gid, folder_before.st_gid);
        EXPECT_EQ(after.st_mode, folder_before.st_mode);
    }
    EXPECT_TRUE(oskavel_tests::engine_fixtures::running(same_account->pid()));
}

// A folder root makes in a destination whose access list names other users takes their entries
// along, closed while its mode lets only its owner in. Lent to the engine's group it must stay
// closed to them while the engine runs (what it makes there is its account's), and have its list
// back afterwards.
TEST_F(FakeTestDiskOnDevice, ALentFolderStaysClosedToTheUsersItsAccessListNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root starts an engine for a requester";
    const oskavel_tests::filesystem_disks::MarkedFolder parent("/var/tmp");
    ASSERT_FALSE(parent.path().empty());
    ASSERT_EQ(::chmod(parent.path().c_str(), 0755), 0);
    const std::string folder = parent.path() + "/held";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Version 2; the owner rwx, user 65534 rwx, the owning group, the mask and others nothing.
    const auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &tag, 2);
        std::memcpy(bytes.data() + 2, &permissions, 2);
        std::memcpy(bytes.data() + 4, &id, 4);
        return bytes;
    };
    const std::uint32_t version = 2, none = 0xffffffffu;
    const std::string access = std::string(reinterpret_cast<const char*>(&version), 4) + entry(0x01, 7, none) +
                               entry(0x02, 7, 65534) + entry(0x04, 0, none) + entry(0x10, 0, none) +
                               entry(0x20, 0, none);
    if (::setxattr(folder.c_str(), "system.posix_acl_access", access.data(), access.size(), 0) != 0)
        GTEST_SKIP() << "this volume keeps no access lists";
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    const TestDiskJob job = held_job(folder);
    const auto enter_as_nobody = [&] {
        return oskavel_tests::as_nobody([&]() -> std::string {
            DIR* listing = ::opendir(folder.c_str());
            if (listing == nullptr) return errno == EACCES ? "refused" : "failed";
            ::closedir(listing);
            return "entered";
        });
    };
    ASSERT_EQ(enter_as_nobody(), "refused");

    auto process = on_device("echo made > made; " + std::string(kWaitForGo) + "; exit 0").launch(job);
    ASSERT_TRUE(process) << process.error().text();
    ASSERT_TRUE(oskavel_tests::eventually([&] { return std::filesystem::exists(folder + "/made"); }, kProcessGuard));
    EXPECT_EQ(enter_as_nobody(), "refused");
    std::ofstream(folder + "/go") << "";
    auto result = std::move(*process).wait();
    ASSERT_TRUE(result) << result.error().text();

    struct stat after {};
    ASSERT_EQ(::stat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
    std::string kept(access.size() + 64, '\0');
    const ssize_t length = ::getxattr(folder.c_str(), "system.posix_acl_access", kept.data(), kept.size());
    ASSERT_GT(length, 0);
    kept.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(kept, access);
}

// A volume that keeps no owners cannot lend a folder to the engine's account. NTFS as ntfs-3g
// mounts it without permissions says it made each change of owner and mode and keeps none: the run
// is refused before the engine starts, never run as root instead, and the folder is left as it was.
TEST_F(FakeTestDiskOnDevice, AFolderOnAVolumeThatKeepsNoOwnersIsNotLent) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root starts an engine for a requester";
    for (const char* tool : {"/usr/sbin/mkntfs", "/usr/bin/ntfs-3g"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    const std::string image = dir.write("ntfs.img", "");
    ASSERT_EQ(::truncate(image.c_str(), 8 << 20), 0);
    ASSERT_TRUE(oskavel_tests::loop_devices::run_tool("/usr/sbin/mkntfs", {"-F", "-q", "-Q", image}));
    auto ntfs = oskavel_tests::loop_devices::LoopDevice::attach(image);
    ASSERT_TRUE(ntfs) << ntfs.error();
    const std::string mounted_at = dir.mkdirs("ntfs");
    // Closed to others' writes, so that only the lending can refuse it.
    auto mounted = oskavel_tests::loop_devices::run_tool("/usr/bin/ntfs-3g", {"-o", "umask=022", ntfs->node(), mounted_at});
    ASSERT_TRUE(mounted) << mounted.error();
    const struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted_at};
    const std::string folder = mounted_at + "/held";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct stat before {};
    ASSERT_EQ(::stat(folder.c_str(), &before), 0);
    const TestDiskJob job = held_job(folder);

    auto process = on_device("echo ran > ran").launch(job);
    ASSERT_FALSE(process);
    EXPECT_NE(process.error().text().find("its volume does not keep file owners"), std::string::npos)
        << process.error().text();
    EXPECT_FALSE(std::filesystem::exists(folder + "/ran"));
    struct stat after {};
    ASSERT_EQ(::stat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

// The image is 8 sectors long and the device 128: a partition ending after them cannot be read.
TEST_F(FakeTestDiskOnDevice, APartitionPastTheSourcesEndIsNoCandidate) {
    const auto rows = [](int sectors) {
        const std::string last = std::to_string(sectors - 1), count = std::to_string(sectors);
        return "echo 'Sector size: 512' >&3; echo '   P FAT32 0 " + last + " " + count + " [CARD]' >&3; echo '   P FAT32 6 " +
               std::to_string(sectors + 5) + " " + count + " [CARD]' >&3; exit 0";
    };
    for (const bool device : {false, true}) {
        auto process = device ? on_device(rows(128)).launch(device_job("device")) : engine(rows(8)).launch(job("image"));
        ASSERT_TRUE(process) << process.error().text();
        auto result = std::move(*process).wait();
        ASSERT_TRUE(result) << result.error().text();
        ASSERT_EQ(result->candidates.size(), 1u) << device;
        EXPECT_EQ(result->candidates[0].start_sector, 0u) << device;
    }
}

// TestDisk's words for files it could not write, as the undelete tells them: each name as the source
// holds it, after the working directory TestDisk built the path from, and why it was left out.
TEST(TestDiskUndeleteNotes, NameEachFileLeftOutAndWhy) {
    const std::string outside = " was left out: its name on the source leads outside the destination folder, where "
                                "nothing is written.";
    const std::string inside = " was left out: TestDisk could not create it in the destination folder.";
    struct Case {
        std::string name;
        std::string captured;
        std::vector<std::string> notes;
    };
    std::string many;
    for (int i = 0; i < 10; ++i) many += "Couldn't create file /restored/./f" + std::to_string(i) + "\n";
    const std::vector<Case> cases = {
        {"all restored", "NTFS undelete done (5/5)\n", {}},
        {"climbing, in the view and in the application's own folder",
         "Couldn't create file /tmp/oskavel-output/./../../etc/x\nCouldn't create file /restored//../escape.txt\n"
         "NTFS undelete done (1/3)\n",
         {"Oskavel: TestDisk restored 1 of the 3 deleted files it found; the others were left out.",
          "Oskavel: \"../../etc/x\"" + outside, "Oskavel: \"../escape.txt\"" + outside}},
        {"inside, however it is spelled, and said twice",
         "Couldn't create file /restored/./a/../b.txt\nCouldn't create file /restored/./a/../b.txt\n"
         "Couldn't create file /restored/./a/../../b.txt\n",
         {"Oskavel: \"a/../b.txt\"" + inside, "Oskavel: \"a/../../b.txt\"" + outside}},
        {"another directory, a control character", "Couldn't create file /elsewhere/f\x01\n",
         {"Oskavel: \"elsewhere/f\"" + inside}},
        {"more than eight", many + "NTFS undelete done (0/10)\n",
         [&] {
             std::vector<std::string> notes{
                 "Oskavel: TestDisk restored 0 of the 10 deleted files it found; the others were left out."};
             for (int i = 0; i < 8; ++i) notes.push_back("Oskavel: \"f" + std::to_string(i) + "\"" + inside);
             notes.push_back("Oskavel: 2 more files were left out.");
             return notes;
         }()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(undelete_left_out_notes(c.captured, {"/tmp/oskavel-output", "/restored"}), c.notes) << c.name;
}

TEST(TestDiskCapture, ReadsAtMostTheLastBlock) {
    TempDir dir;
    auto opened = oskavel_core::base::files::open_directory(dir.path());
    ASSERT_TRUE(opened);
    const int at = opened->fd.get();
    auto missing = read_capture_tail(at, dir.file("missing"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    const std::string big = dir.write("big", std::string(70000, 'a') + "\xff" + "end");
    auto tail = read_capture_tail(at, big);
    ASSERT_TRUE(tail && *tail);
    EXPECT_TRUE((*tail)->truncated);
    EXPECT_EQ((*tail)->text.size(), 65536u - 4 + 3 + 3);  // the invalid byte became U+FFFD
    EXPECT_TRUE((*tail)->text.ends_with("\xef\xbf\xbd" "end"));
    auto folder = read_capture_tail(at, dir.mkdirs("folder"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "failed to read TestDisk capture at \"" + dir.path() +
                                         "/folder\": Is a directory (os error 21)");
}

// The engine runs as root: a capture swapped for a link to another file must never bring that
// file's contents into the status line or the diagnostics.
TEST_F(FakeTestDisk, ACaptureSwappedForALinkIsNotFollowed) {
    const std::string secret = dir.write("secret.txt", "root only secret\n");
    for (const char* capture : {"testdisk.stderr.log", "testdisk.stdout.log", "testdisk.log"}) {
        TempDir run;
        const std::string root = canonical(run.path());
        const std::string script = write_script(
            run.file("engine.sh"), std::string("echo 'own words' >&3; rm -f ") + capture + "; ln -s '" + secret + "' " +
                                       capture + "; " + kWaitForGo);
        TestDiskSidecar sidecar(TestDiskExecutable{script, ExecutableOrigin::Explicit});
        TestDiskJob job = this->job();
        job.job_directory = root + "/job";
        auto process = sidecar.launch(job);
        ASSERT_TRUE(process) << capture << ": " << process.error().text();
        EXPECT_TRUE(oskavel_tests::eventually([&] { return std::filesystem::is_symlink(root + "/job/" + capture); },
                                              kProcessGuard))
            << capture;
        auto progress = process->poll();
        if (progress) EXPECT_NE(progress->status_line, "root only secret") << capture;
        else EXPECT_EQ(progress.error().text().find("secret"), std::string::npos) << capture;
        std::ofstream(root + "/job/go").flush();
        auto result = std::move(*process).wait();
        ASSERT_FALSE(result) << capture;
        EXPECT_EQ(result.error().text(), "failed to read TestDisk capture at \"" + root + "/job/" + capture +
                                             "\": Too many levels of symbolic links (os error 40)")
            << capture;
    }
}

}  // namespace

