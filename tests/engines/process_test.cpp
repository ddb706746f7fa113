/*
 * Drives the PhotoRec sidecar with shell scripts in place of the engine and checks what launching,
 * polling, waiting, cancelling and streaming report. A typical test writes a script, launches it
 * on a job in a temporary directory, then compares the files the script left with the progress and
 * the summary. Scripts that must not run ahead wait for a file named go, which the test makes once
 * its preparations are done. wait_with_sink is called on the moved process, so it comes after the
 * polls and cancels. The directory tally is also tested directly, without a process.
 */
#include "engines/photorec/sidecar.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "domain/packaged_engines.hpp"
#include "support/engine_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace oskavel_core::engines::photorec;
using oskavel_core::engines::ExecutableOrigin;
using oskavel_core::engines::SealedImage;
using oskavel_tests::TempDir;
using namespace oskavel_tests::engine_fixtures;
using namespace std::chrono_literals;

// Keeps the bytes as they are, NULs included, as the digest and the /proc command lines need. A
// file that cannot be opened gives an empty string, so it shows up as a failed comparison and not
// as an exception.
std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A stand-in PhotoRec: a script run in the job directory with PhotoRec's arguments.
class FakeEngineTest : public StandInEngineTest {
protected:
    // None of the scripts reads the contents of this image; it is there to be named as the job's
    // source.
    void SetUp() override { image = dir.write("card.img", std::string(4096, '\0')); }

    // Tests that build a PhotoRecSidecar themselves, as two below do, go without the
    // with_engine_account step.
    PhotoRecSidecar sidecar(const std::string& body) {
        return with_engine_account(PhotoRecSidecar(PhotoRecExecutable{script(body), ExecutableOrigin::Explicit}));
    }
    // The output directory is named but not made here: a test that needs to hold it open makes it
    // first, and otherwise the launch does. Keeping corrupted files is what puts
    // keep_corrupted_file into the expected command.
    PhotoRecJob job() {
        PhotoRecJob job;
        job.source = image;
        job.output_directory = base + "/job";
        job.keep_corrupted_files = true;
        return job;
    }
};

// Hands back the progress itself, so that a test can check the other fields of the same poll.
PhotoRecProgress poll_until(PhotoRecProcess& process, PhotoRecPhase phase) {
    return poll_progress_until(process, [phase](const PhotoRecProgress& progress) { return progress.phase == phase; });
}

// The sink holds a reference, so the vector must outlive it. It accepts each file, so a run is not
// stopped from this side, and the paths stay in the order they were streamed.
PhotoRecSink accept_all(std::vector<std::string>& into) {
    return [&into](const PhotoRecRecoveredFile& file) -> std::expected<void, std::string> {
        into.push_back(file.relative_path);
        return {};
    };
}

// The script writes its arguments one per line, and its environment, into its working directory.
// Our own TERM=dumb and COLUMNS=30 are there to be overridden: had they been inherited, the
// comparison at the end would fail.
TEST_F(FakeEngineTest, PassesThePreparedCommandAndAScreenItCanDrawOn) {
    // Puts TERM and COLUMNS back as they were, whatever the test does.
    struct SavedVariable {
        std::string name;
        // No value means the variable was not set, which differs from set but empty: the
        // destructor then removes it again.
        std::optional<std::string> value;
        explicit SavedVariable(std::string n) : name(std::move(n)) {
            if (const char* v = ::getenv(name.c_str())) value = v;
        }
        ~SavedVariable() {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    };
    // Must stand before the setenv calls, since the constructors read the values to restore. The
    // destructors run even when an ASSERT leaves the test early.
    const SavedVariable term("TERM"), columns("COLUMNS");
    ::setenv("TERM", "dumb", 1);
    ::setenv("COLUMNS", "30", 1);
    auto launched = sidecar("printf '%s\\n' \"$@\" > args; env > environment").launch(job());
    ASSERT_TRUE(launched) << launched.error().text();
    ASSERT_TRUE(launched->wait_for_exit());
    // Paths are taken from the job as launched, so the comparison holds even where the launch has
    // resolved them.
    const std::string job_directory = launched->job().job_directory;
    EXPECT_EQ(slurp(in_job("args")), "/logname\n" + job_directory + "/photorec.log\n/log\n/d\n" + job_directory + "/recovered\n/cmd\n" +
                                         launched->job().source +
                                         "\noptions,keep_corrupted_file,fileopt,everything,enable,wholespace,search\n");
    std::istringstream environment(slurp(in_job("environment")));
    // Just the screen and locale variables are compared, as the others depend on who runs the
    // test. A variable passed twice, once with our value and once with the engine's, would show as
    // an extra entry.
    std::vector<std::string> screen;
    for (std::string line; std::getline(environment, line);)
        if (line.starts_with("TERM=") || line.starts_with("COLUMNS=") || line.starts_with("LINES=") ||
            line.starts_with("LC_ALL=") || line.starts_with("LANG="))
            screen.push_back(line);
    // env promises no order, so the lines are sorted to match the list below.
    std::sort(screen.begin(), screen.end());
    EXPECT_EQ(screen, (std::vector<std::string>{"COLUMNS=80", "LANG=C", "LC_ALL=C", "LINES=24", "TERM=vt100"}));
}

// An output folder the caller holds open: the engine starts in it and is given names relative to
// it, so that its path may name something else by then; a descriptor of another folder is refused.
TEST_F(FakeEngineTest, AHeldOutputFolderIsWhereTheEngineRunsWithRelativeNames) {
    const std::string folder = dir.mkdirs("job");
    auto held = oskavel_core::base::files::open_directory(folder);
    ASSERT_TRUE(held);
    PhotoRecJob job = this->job();
    // The descriptor is lent: `held` still owns it and has to stay open through the launch.
    job.output_directory_fd = held->fd.get();
    auto launched = sidecar("printf '%s\\n' \"$@\" > args; pwd -P > where; env > environment").launch(job);
    ASSERT_TRUE(launched) << launched.error().text();
    ASSERT_TRUE(launched->wait_for_exit());
    EXPECT_EQ(slurp(in_job("args")), "/logname\nphotorec.log\n/log\n/d\nrecovered\n/cmd\n" + launched->job().source +
                                         "\noptions,keep_corrupted_file,fileopt,everything,enable,wholespace,search\n");
    // As root it runs in a private view of the folder, as the engine account.
    const bool root = ::geteuid() == 0;
    // pwd -P prints the path with its links resolved, so the folder is compared in canonical form
    // too.
    const std::string where = root ? std::string(oskavel_core::engines::private_view_path) : canonical(folder);
    EXPECT_EQ(slurp(in_job("where")), where + "\n");
    // Run for a requester: none of our environment (HOME above all) reaches the engine.
    EXPECT_EQ(without_shell_entries(slurp(in_job("environment"))),
              "COLUMNS=80\nLANG=C\nLC_ALL=C\nLINES=24\nPATH=/usr/bin:/bin\nTERM=vt100\n");
    // The script does not touch photorec.log, so a file there comes from the launch. lstat does
    // not follow links, so a link under that name would fail the check for a regular file.
    struct stat log {};
    ASSERT_EQ(::lstat(in_job("photorec.log").c_str(), &log), 0) << "made before the engine opens it by name";
    EXPECT_TRUE(S_ISREG(log.st_mode));

    auto elsewhere = oskavel_core::base::files::open_directory(dir.mkdirs("elsewhere"));
    ASSERT_TRUE(elsewhere);
    // The path now names job2 while the descriptor belongs to another folder, a mismatch the
    // launch has to notice by itself.
    job.output_directory = base + "/job2";
    job.output_directory_fd = elsewhere->fd.get();
    auto refused = sidecar("touch ran").launch(job);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("directory was replaced after it was checked"), std::string::npos)
        << refused.error().text();
    EXPECT_FALSE(std::filesystem::exists(base + "/job2/ran"));
}

// The destination swapped for a link after its folder was made and opened: the launch is refused
// and nothing is made where the link points, not even the folder's name.
TEST_F(FakeEngineTest, ADestinationSwappedForALinkBeforeTheLaunchGetsNothingMadeWhereItPoints) {
    const std::string destination = dir.mkdirs("destination");
    auto held = oskavel_core::base::files::open_directory(dir.mkdirs("destination/job"));
    ASSERT_TRUE(held);
    const std::string victim = dir.mkdirs("victim");
    // The rename has to come first, as symlink fails on a name that exists. The held descriptor
    // follows its folder to moved/job, while destination/job now leads into victim, where there is
    // no job.
    ASSERT_EQ(::rename(destination.c_str(), (base + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), destination.c_str()), 0);
    PhotoRecJob job = this->job();
    job.output_directory = base + "/destination/job";
    job.output_directory_fd = held->fd.get();
    auto refused = sidecar("touch ran").launch(job);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::filesystem::is_empty(victim));
    // The folder really held must stay empty as well: neither a log nor the script's mark may be
    // left by a refused launch.
    EXPECT_TRUE(std::filesystem::is_empty(base + "/moved/job"));
}

// The held folder renamed away and another put at its path while the engine runs: what is
// streamed and counted is what the engine carved in the held folder, never the other's files.
TEST_F(FakeEngineTest, CarvedFilesAreReadFromTheHeldFolderWhateverItsPathNamesNow) {
    auto held = oskavel_core::base::files::open_directory(dir.mkdirs("job"));
    ASSERT_TRUE(held);
    PhotoRecJob job = this->job();
    job.output_directory_fd = held->fd.get();
    // The script uses relative names, so it carves in the folder it was started in, wherever that
    // has been moved.
    auto process = sidecar(std::string(kWaitForGo) +
                           "; mkdir recovered.1 && echo carved > recovered.1/f1.jpg; mkdir recovered.2")
                       .launch(job);
    ASSERT_TRUE(process) << process.error().text();
    ASSERT_EQ(::rename((base + "/job").c_str(), (base + "/moved").c_str()), 0);
    // The decoy has one directory more and other file names. Read by path, f8 and f9 would give
    // two sealed files where the held folder gives one.
    dir.mkdirs("job/recovered.1");
    dir.mkdirs("job/recovered.2");
    dir.mkdirs("job/recovered.3");
    dir.write("job/recovered.1/f8.jpg", "decoy");
    dir.write("job/recovered.1/f9.jpg", "decoy");
    // Made under the new path, because that is where the waiting script now is; in the decoy
    // folder it would not be seen.
    std::ofstream(base + "/moved/go").flush();
    ASSERT_TRUE(process->wait_for_exit());
    // Polling is what counts the folder, so the inventory is read after a poll that follows the
    // exit.
    ASSERT_TRUE(process->poll());
    EXPECT_EQ(process->inventory().sealed_files, 1u);
    std::vector<std::string> streamed;
    PhotoRecSink sink = accept_all(streamed);
    auto summary = std::move(*process).wait_with_sink(sink);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(streamed, std::vector<std::string>{"recovered.1/f1.jpg"});
}

// The script has two stages, each released by a go of its own: it draws a progress screen, removes
// go, waits for a new one and then draws the prompt. This lets the test see Running before the
// prompt appears.
TEST_F(FakeEngineTest, ReportsPhasesProgressAndTheDestinationPrompt) {
    auto process = sidecar(std::string(kWaitForGo) +
                           "; printf 'Pass 1 - Reading sector 5/10\\r\\n\\033[1BEstimated time to completion 0h00m09'"
                           "; rm go; while [ ! -e go ]; do sleep 0.02; done"
                           "; printf '\\033[H\\033[JWarning: not enough free space available. Please select a "
                           "destination to save the recovered files to.'; sleep 600")
                       .launch(job());
    ASSERT_TRUE(process) << process.error().text();
    // The script is still waiting and has printed nothing, so the optional fields must be empty
    // and not zero.
    auto first = process->poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->phase, PhotoRecPhase::Starting);
    EXPECT_FALSE(first->percent || first->pass || first->status_line || first->estimated_remaining_ms);
    EXPECT_EQ(first->recovered_files, 0u);

    go();
    auto running = poll_until(*process, PhotoRecPhase::Running);
    // Sector 5 of 10 gives 50 percent, and 0h00m09 gives 9 s, or 9000 ms. The time is read
    // although its line follows a cursor movement and has no line end yet.
    EXPECT_EQ(running.status_line, "Pass 1 - Reading sector 5/10");
    EXPECT_FLOAT_EQ(running.percent.value_or(0), 50.0f);
    EXPECT_EQ(running.pass, 1u);
    EXPECT_EQ(running.estimated_remaining_ms, 9000u);
    EXPECT_FALSE(running.waiting_for_destination);

    // The second go may be made once the script has removed the first. Made earlier, it would be
    // the one removed, and the script would wait on without reaching the prompt.
    ASSERT_TRUE(oskavel_tests::eventually([&] { return !std::filesystem::exists(in_job("go")); }, kProcessGuard));
    go();
    EXPECT_TRUE(poll_progress_until(*process, [](const PhotoRecProgress& progress) {
                    return progress.waiting_for_destination;
                }).waiting_for_destination);

    auto cancelled = process->cancel_for_exit();
    ASSERT_TRUE(cancelled);
    // A run ended by a signal has no exit code; the signal is reported instead. The outcome tells
    // a cancel apart, while the phase is Failed as for other unsuccessful ends, and a later wait
    // still gives the stored status.
    EXPECT_EQ(cancelled->outcome, PhotoRecOutcome::Cancelled);
    EXPECT_EQ(cancelled->exit_code, std::nullopt);
    EXPECT_EQ(process->poll()->phase, PhotoRecPhase::Failed);
    auto again = process->wait_for_exit();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signal, SIGKILL);
}

// The text drops from 90 bytes to 27. A reader that went on from offset 90 would find nothing new
// and keep showing pass 1.
TEST_F(FakeEngineTest, ACaptureThatShrinksIsReadAgainFromItsStart) {
    auto process = sidecar(std::string("printf 'Pass 1 - Reading sector 1/2 with a long tail of text\\r\\n"
                                       "Estimated time to completion 0h00m09'; ") +
                           kWaitForGo + "; sleep 600")
                       .launch(job());
    ASSERT_TRUE(process);
    auto before = poll_until(*process, PhotoRecPhase::Running);
    EXPECT_EQ(before.estimated_remaining_ms, 9000u);
    // The script is still waiting for go, so it adds nothing to the rewritten file. The temporary
    // stream closes at the end of the statement, which puts the text in place before the poll.
    std::ofstream(process->job().stdout_path, std::ios::trunc) << "Pass 2 - Reading sector 3/4";
    auto after = process->poll();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status_line, "Pass 2 - Reading sector 3/4");
    EXPECT_EQ(after->pass, 2u);
    // The new text has no time in it, so the 9000 ms of the old screen must go and not linger.
    EXPECT_EQ(after->estimated_remaining_ms, std::nullopt);
}

TEST_F(FakeEngineTest, CountsResultsOncePerSecondWhileRunningAndEveryPollAfterTheExit) {
    auto process = sidecar(std::string(kWaitForGo) + "; exit 0").launch(job());
    ASSERT_TRUE(process);
    // Time moves by advance() alone, so the one-second limit is checked exactly and without
    // sleeping.
    oskavel_core::base::clock::ManualClock clock(0);
    process->use_clock(clock);
    // Plays the engine's part by putting files of a known size into the job directory, with their
    // parent directories.
    auto write = [&](const std::string& relative, std::size_t size) {
        std::filesystem::create_directories(std::filesystem::path(in_job(relative)).parent_path());
        std::ofstream(in_job(relative)) << std::string(size, 'x');
    };
    write("recovered.1/f1.jpg", 10);
    write("recovered.1/report.xml", 5);
    write("recovered.1/sub/f2.jpg", 20);
    // report.xml is left out and subdirectories are walked: f1 and f2 make 2 files, with 10 + 20 =
    // 30 bytes.
    EXPECT_EQ(process->poll()->recovered_files, 2u);
    write("recovered.1/f3.jpg", 1);
    clock.advance(800ms);
    // f3 exists by now, but 800 ms after the last count the old numbers are given again.
    auto throttled = process->poll();
    EXPECT_EQ(throttled->recovered_files, 2u);
    EXPECT_EQ(throttled->recovered_bytes, 30u);
    // 800 + 200 ms makes exactly one second, which is already enough for a new count.
    clock.advance(200ms);
    EXPECT_EQ(process->poll()->recovered_files, 3u);

    // recovered.2 a plain file, recovered.3 a directory: 1 is sealed with its three files.
    write("recovered.2", 1);
    write("recovered.3/f4.jpg", 4);
    clock.advance(1s);
    auto sealed = process->poll();
    // Three sealed files and f4 make 4; the plain file recovered.2 adds nothing. next_index passes
    // over that gap and stands at 4, one above recovered.3.
    EXPECT_EQ(sealed->recovered_files, 4u);
    EXPECT_EQ(process->inventory().sealed_files, 3u);
    EXPECT_EQ(process->inventory().next_index, 4u);
    std::filesystem::remove_all(in_job("recovered.1"));  // never walked again
    clock.advance(1s);
    EXPECT_EQ(process->poll()->recovered_files, 4u);

    go();
    poll_until(*process, PhotoRecPhase::Succeeded);
    // The clock has not moved since the last count, yet the new file must show: 3 sealed, f4 and
    // f5 make 5.
    write("recovered.3/f5.jpg", 5);
    EXPECT_EQ(process->poll()->recovered_files, 5u);  // no throttle once exited
}

TEST(ProgressDirectory, TalliesAtMost2048EntriesAndNeverGoesBack) {
    TempDir dir;
    // Of 3000 files of 2 bytes, 2048 are tallied, so 4096 bytes. `exact` is false to say that the
    // numbers are a lower bound.
    for (int i = 0; i < 3000; ++i) dir.write("big/f" + std::to_string(i), "ab");
    auto tally = scan_progress_directory(dir.file("big"));
    ASSERT_TRUE(tally);
    EXPECT_FALSE(tally->exact);
    EXPECT_EQ(tally->files, 2048u);
    EXPECT_EQ(tally->bytes, 4096u);

    // With report.xml this makes 2048 entries, right at the limit, and the tally is still exact.
    // The report takes up an entry without being counted as a file.
    for (int i = 0; i < 2047; ++i) dir.write("exact/f" + std::to_string(i), "a");
    dir.write("exact/report.xml", "report");
    tally = scan_progress_directory(dir.file("exact"));
    EXPECT_TRUE(tally->exact);
    EXPECT_EQ(tally->files, 2047u);

    // A missing directory is no error: it gives a tally that is merely not exact.
    EXPECT_FALSE(scan_progress_directory(dir.file("gone"))->exact);

    // A directory replaced by a link is not followed.
    dir.write("outside/f", "abc");
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("linked").c_str()), 0);
    tally = scan_progress_directory(dir.file("linked"));
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->files, 0u);
    EXPECT_FALSE(tally->exact);
}

// The background sleep stays in the engine's group after the shell has exited, which gives a
// finished engine with a member left running.
TEST_F(FakeEngineTest, AnEngineThatExitedStaysUnreapedUntilItsGroupIsKilled) {
    auto process = sidecar("sleep 600 & mkdir -p recovered.1 && echo x > recovered.1/f1.jpg; exit 0").launch(job());
    ASSERT_TRUE(process);
    // Kept in a variable because engine_id() gives -1 once the run has been ended.
    const pid_t engine = process->engine_id();
    auto exited = poll_until(*process, PhotoRecPhase::Succeeded);
    EXPECT_EQ(exited.recovered_files, 1u);
    // Its id, and with it the group id, stays ours while a left-behind member still runs.
    EXPECT_EQ(process_state(engine), 'Z');
    EXPECT_EQ(running_members(engine).size(), 1u);

    // A cancel that comes after the engine's exit changes nothing: the run stays Completed with
    // its exit code.
    auto ended = process->cancel_for_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->outcome, PhotoRecOutcome::Completed);
    EXPECT_EQ(ended->exit_code, 0);
    EXPECT_EQ(running_members(engine).size(), 1u);  // the tree was not touched

    std::vector<std::string> streamed;
    PhotoRecSink sink = accept_all(streamed);
    // Ending the run is what kills the leftover member and reaps the engine, so its state goes
    // from 'Z' to none.
    auto summary = std::move(*process).wait_with_sink(sink);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Completed);
    EXPECT_EQ(streamed, std::vector<std::string>{"recovered.1/f1.jpg"});
    EXPECT_EQ(process_state(engine), 0);
    EXPECT_TRUE(group_gone(engine));
    EXPECT_EQ(process->engine_id(), -1);
}

TEST_F(FakeEngineTest, EndsRunsWithTheirOutcomes) {
    struct Case {
        std::string name;
        std::string body;
        PhotoRecOutcome outcome;
        std::optional<int> exit_code;
    };
    // The exit code does not decide alone: a syntax error on the output or in the log fails a run
    // that exited with 0. The last case writes a log too, to show that a log without the error
    // does no harm. The killed shell is Failed, not Cancelled, as nobody cancelled it.
    const std::vector<Case> cases = {
        {"exit 1", "echo 'Unable to open file or device /x' >&2; exit 1", PhotoRecOutcome::Failed, 1},
        {"signal", "kill -9 $$", PhotoRecOutcome::Failed, std::nullopt},
        {"syntax error on stdout", "printf '\\033[?1l\\033>PhotoRec syntax error: xyz,enable\\n'; exit 0",
         PhotoRecOutcome::Failed, 0},
        {"syntax error in the log", "echo 'Syntax error in command line: xyz' > photorec.log; exit 0",
         PhotoRecOutcome::Failed, 0},
        {"clean", "echo done > photorec.log; exit 0", PhotoRecOutcome::Completed, 0},
    };
    for (const auto& c : cases) {
        // A folder for each case, so that the log of one run cannot decide the next. Declared
        // first, it outlives the process that uses it.
        TempDir run;
        const std::string engine = write_script(run.file("engine.sh"), c.body);
        PhotoRecJob job = this->job();
        job.output_directory = run.file("job");
        auto process = PhotoRecSidecar(PhotoRecExecutable{engine, ExecutableOrigin::Explicit}).launch(job);
        ASSERT_TRUE(process) << c.name;
        std::vector<std::string> streamed;
        PhotoRecSink sink = accept_all(streamed);
        auto summary = std::move(*process).wait_with_sink(sink);
        ASSERT_TRUE(summary) << c.name << ": " << summary.error().text();
        EXPECT_EQ(summary->outcome, c.outcome) << c.name;
        EXPECT_EQ(summary->exit_code, c.exit_code) << c.name;
    }
}

// The watchdog started for `engine`, found by its command line, or -1.
pid_t watchdog_of(pid_t engine) {
    // Arguments in cmdline each end in a NUL. With the name, a NUL and the number before the last
    // NUL, engine 123 matches neither 1234 nor 5123.
    const std::string tail = std::string("oskavel-engine-watchdog") + '\0' + std::to_string(engine) + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // /proc also holds entries that are not processes, and stoi would throw on their names.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ended during the walk reads as empty and does not match.
        if (slurp(entry.path() / "cmdline").ends_with(tail)) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

TEST_F(FakeEngineTest, CancellingStopsTheEngineAfterItsWatchdogWasKilled) {
    // exec makes the sleep the engine itself, so nothing would end this run for 600 seconds but
    // the cancel.
    auto process = sidecar("exec sleep 600").launch(job());
    ASSERT_TRUE(process) << process.error().text();
    const pid_t engine = process->engine_id();
    pid_t watchdog = -1;
    // Just after its start the watchdog may not yet show its own command line, so the search is
    // repeated.
    ASSERT_TRUE(oskavel_tests::eventually([&] { return (watchdog = watchdog_of(engine)) > 0; }, kProcessGuard));
    ASSERT_EQ(::kill(watchdog, SIGKILL), 0);

    // Run on another thread so that the test can limit the wait: a cancel relying on the dead
    // watchdog would block until the sleep is over.
    auto cancelling = std::async(std::launch::async, [&] { return process->cancel_for_exit(); });
    // A future from std::async waits in its destructor, so failing here without first ending the
    // engine would hang the test.
    if (cancelling.wait_for(kProcessGuard) != std::future_status::ready) {
        ::kill(-engine, SIGKILL);  // let the blocked wait return so the test can end
        cancelling.wait();
        FAIL() << "cancelling waited for the engine to end on its own";
    }
    auto cancelled = cancelling.get();
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(cancelled->outcome, PhotoRecOutcome::Cancelled);
    EXPECT_TRUE(group_gone(engine));
}

// An engine that ends on its own while the cancel is already on its way keeps its outcome, as one
// that ended before the cancel.
TEST_F(FakeEngineTest, AnEngineEndingAsTheCancelComesKeepsItsOutcome) {
    auto process = sidecar(std::string(kWaitForGo) + "; exit 0").launch(job());
    ASSERT_TRUE(process) << process.error().text();
    const pid_t engine = process->engine_id();
    pid_t watchdog = -1;
    ASSERT_TRUE(oskavel_tests::eventually([&] { return (watchdog = watchdog_of(engine)) > 0; }, kProcessGuard));
    // The cancel goes in as a callback, so the helper can time it against the engine's end.
    auto cancelled = cancel_as_the_engine_ends(engine, watchdog, [&] { return process->cancel_for_exit(); });
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(cancelled->outcome, PhotoRecOutcome::Completed);
    EXPECT_EQ(cancelled->exit_code, 0);
}

// The fixture supplies the script and checks what remains; this test adds just the way to launch
// it.
TEST_F(FakeEngineTest, AReleasedRunLeavesNothingRunning) {
    expect_released_run_leaves_nothing([&](const std::string& body) { return sidecar(body).launch(job()); });
}

// The order is the point: verify, hand over the sealed image, replace the file, then launch. A
// launch by path would leave "replaced" in the output.
TEST_F(FakeEngineTest, RunsTheVerifiedBytesAfterThePackagedFileIsReplaced) {
    const std::string packaged = write_script(dir.file("photorec"), "echo verified > which");
    const auto digest = oskavel_core::base::digest::hex_lower(oskavel_core::base::digest::sha256(slurp(packaged)));
    auto verified = oskavel_desktop::packaged_engines::verify_engine(packaged, digest);
    ASSERT_TRUE(verified);
    auto executable = validate_executable(verified->path(), ExecutableOrigin::Explicit);
    ASSERT_TRUE(executable);
    PhotoRecSidecar sidecar(*executable);
    sidecar.use_sealed_image(SealedImage{verified->launch_path(), verified->image()});
    write_script(packaged, "echo replaced > which");

    auto process = sidecar.launch(job());
    ASSERT_TRUE(process) << process.error().text();
    ASSERT_TRUE(process->wait_for_exit());
    EXPECT_EQ(slurp(in_job("which")), "verified\n");
    // Running from the sealed image does not change the path the sidecar reports, which is still
    // that of the packaged file.
    EXPECT_EQ(sidecar.executable().path, executable->path);
}

}  // namespace
