// Real PhotoRec runs on FAT card images made here, through the driver as the deep scan and the
// broker use it: launch, poll, drain into a sink, and end by waiting or cancelling.
#include "engines/photorec/sidecar.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/engine_fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace oskavel_core::engines::photorec;
using oskavel_core::engines::ExecutableOrigin;
using oskavel_tests::TempDir;
using oskavel_tests::loop_devices::run_tool;
using namespace oskavel_tests::engine_fixtures;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path comes from the build directory, and the fixture skips its tests when no executable is
// there.
const std::string kPhotoRec = std::string(OSKAVEL_BUILD_DIR) + "/resources/engines/macos/photorec";

// A file that cannot be opened gives an empty string and no error, so a check that some text is
// absent needs another one showing that the file had content.
std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A FAT image of `kib` KiB holding `count` pictures of `size` bytes; every `deleted_every`-th is
// deleted again.
std::string make_card(const TempDir& dir, const std::string& name, std::uint64_t kib, int count, std::size_t size,
                      int deleted_every) {
    const std::string image = dir.file(name);
    EXPECT_TRUE(run_tool("/usr/sbin/mkfs.vfat", {"-C", image, std::to_string(kib)}));
    const std::string pictures = dir.mkdirs(name + ".pictures");
    // The arguments are collected in the order mcopy wants: the image, then the sources, and the
    // destination folder last.
    std::vector<std::string> copy = {"-i", image};
    for (int i = 0; i < count; ++i) {
        // The requested sizes cycle through seven steps of 512 bytes. With a size of 20000,
        // picture 8 asks for 20000 + 1 * 512 = 20512 bytes.
        auto bytes = oskavel_test::fixtures::jpeg({.size = size + static_cast<std::size_t>(i % 7) * 512});
        const std::string path = pictures + "/p" + std::to_string(i) + ".jpg";
        // The temporary stream is closed at the end of this statement, so the picture is fully on
        // disk before mcopy reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        copy.push_back(path);
    }
    // In a folder: the root folder of a small FAT holds only a few hundred entries.
    EXPECT_TRUE(run_tool("/usr/bin/mmd", {"-i", image, "::pictures"}));
    copy.push_back("::pictures");
    EXPECT_TRUE(run_tool("/usr/bin/mcopy", copy));
    // Two entries are there from the start, so a size above two means there is something to
    // delete. With 24 pictures and a step of 3, pictures 0, 3 and so on up to 21 go, eight in all.
    // The step must be above zero or the loop would not advance.
    std::vector<std::string> remove = {"-i", image};
    for (int i = 0; i < count; i += deleted_every) remove.push_back("::pictures/p" + std::to_string(i) + ".jpg");
    if (remove.size() > 2) {
        EXPECT_TRUE(run_tool("/usr/bin/mdel", remove));
    }
    return image;
}

// Every regular file PhotoRec left in the result directories, report.xml aside, relative to the job.
std::multiset<std::string> carved_files(const std::string& job) {
    // Matches the type of Run::streamed, so comparing the two also catches a file that was
    // streamed twice.
    std::multiset<std::string> files;
    for (const auto& entry : fs::directory_iterator(job)) {
        // Logs and other entries beside the result directories are passed over; the dot keeps out
        // a directory named just "recovered".
        if (!entry.is_directory() || !entry.path().filename().string().starts_with("recovered.")) continue;
        for (const auto& file : fs::recursive_directory_iterator(entry.path()))
            if (file.is_regular_file() && file.path().filename() != "report.xml")
                files.insert(fs::relative(file.path(), job).string());
    }
    return files;
}

class PhotoRecRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a host without the tools reports
        // skipped tests and not failures.
        if (::access(kPhotoRec.c_str(), X_OK) != 0) GTEST_SKIP() << "the photorec package was missing at configure time";
        for (const char* tool : {"/usr/sbin/mkfs.vfat", "/usr/bin/mmd", "/usr/bin/mcopy", "/usr/bin/mdel"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }

    PhotoRecSidecar sidecar() {
        auto found = PhotoRecSidecar::discover({{}, kPhotoRec, false});
        EXPECT_TRUE(found) << found.error().text();
        return with_engine_account(std::move(*found));
    }

    // make_card formats the whole image as one filesystem, so the job asks for no partition. The
    // file selection keeps its default unless a test sets it.
    PhotoRecJob job(const std::string& source, const std::string& output) {
        PhotoRecJob job;
        job.source = source;
        job.output_directory = output;
        job.keep_corrupted_files = true;
        job.partition = PhotoRecPartition::none();
        return job;
    }

    // Polls and drains like the deep scan until PhotoRec exits (or `stop` says so), checking that
    // no directory PhotoRec may still write is read while it runs.
    struct Run {
        std::multiset<std::string> streamed;
        std::size_t streamed_while_running = 0;
        bool saw_running = false;
    };
    // Returns with the process still owned by the caller, which must end it by waiting or
    // cancelling. A failed ASSERT leaves only this helper and not the test, so the caller's next
    // lines still run.
    void follow(PhotoRecProcess& process, Run& run, PhotoRecSink& sink,
                const std::function<bool(const PhotoRecProgress&)>& stop = nullptr) {
        const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(120s);
        while (std::chrono::steady_clock::now() < until) {
            // The phase is read before draining. When it says PhotoRec has ended, the drain below
            // still runs once more before the return.
            auto progress = process.poll();
            ASSERT_TRUE(progress) << progress.error().text();
            if (progress->phase == PhotoRecPhase::Running) run.saw_running = true;
            // A drain may hand over only part of what is ready, so it is repeated until it reports
            // that it has caught up.
            for (;;) {
                auto batch = process.drain_recovered_files(sink);
                ASSERT_TRUE(batch) << batch.error().text();
                if (batch->caught_up) break;
            }
            if (progress->phase == PhotoRecPhase::Succeeded || progress->phase == PhotoRecPhase::Failed) return;
            // Asked only after a full drain. An empty function counts as false, and the loop then
            // runs until PhotoRec ends or time is up.
            if (stop && stop(*progress)) return;
            std::this_thread::sleep_for(50ms);
        }
        // Reached only when the deadline passes, since the other ways out return from inside the
        // loop.
        ADD_FAILURE() << "PhotoRec did not finish";
    }

    // The job directory and process id are copied because the process object is later moved from
    // while the sink is still in use. The run is held by reference and must outlive the sink.
    PhotoRecSink recording_sink(PhotoRecProcess& process, Run& run) {
        const std::string job = process.job().job_directory;
        const pid_t engine = process.engine_id();
        return [&run, job, engine](const PhotoRecRecoveredFile& file) -> std::expected<void, std::string> {
            run.streamed.insert(file.relative_path);
            // For "recovered.2/x.jpg" this keeps "recovered.2", whose number is read below.
            const std::string directory = file.relative_path.substr(0, file.relative_path.find('/'));
            // Zero and 'Z', a process that has exited but is not yet reaped, both mean that
            // PhotoRec can no longer write, so the directory check is needed only for other
            // states.
            const char state = process_state(engine);
            if (state != 0 && state != 'Z') {
                ++run.streamed_while_running;
                // A file from recovered.2 may be streamed during the run only if recovered.3
                // exists, since PhotoRec has then moved on and no longer fills the earlier
                // directory.
                const std::uint64_t index = std::stoull(directory.substr(std::string("recovered.").size()));
                EXPECT_TRUE(fs::is_directory(job + "/recovered." + std::to_string(index + 1)))
                    << file.relative_path << " was read while PhotoRec could still write it";
            }
            // An empty result tells the driver that the file was accepted; failures are recorded
            // by the expectations and do not stop the carve.
            return {};
        };
    }

    TempDir dir;
};

TEST_F(PhotoRecRunTest, StreamsEveryCarvedFileOfACardExactlyOnce) {
    const std::string image = make_card(dir, "card.img", 8192, 24, 20000, 3);
    auto process = sidecar().launch(job(image, dir.file("job")));
    ASSERT_TRUE(process) << process.error().text();
    // The id is kept now because waiting consumes the process object, and the check for leftover
    // processes needs it afterwards.
    const pid_t engine = process->engine_id();
    Run run;
    PhotoRecSink sink = recording_sink(*process, run);
    follow(*process, run, sink);
    const std::string job_directory = process->job().job_directory;
    // The last directory may only be handed over here, so the streamed names are compared with the
    // disk after this call and not after follow.
    auto summary = std::move(*process).wait_with_sink(sink);
    ASSERT_TRUE(summary) << summary.error().text();

    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Completed);
    EXPECT_EQ(summary->exit_code, 0);
    const auto carved = carved_files(job_directory);
    EXPECT_GE(carved.size(), 24u);  // the pictures, deleted ones included, and the FAT itself
    // Equality in both directions: nothing missed, nothing streamed twice and nothing reported
    // that is not on disk.
    EXPECT_EQ(run.streamed, carved);
    EXPECT_EQ(summary->recovered_files, carved.size());
    EXPECT_TRUE(fs::exists(job_directory + "/photorec.log"));
    EXPECT_FALSE(summary->diagnostics.empty());
    EXPECT_TRUE(summary->diagnostics.front().starts_with("PhotoRec: ")) << summary->diagnostics.front();
    EXPECT_TRUE(running_members(engine).empty());
    expect_only_drawn_states(slurp(job_directory + "/photorec.stdout.log"), 100, 0);
}

// Root's carve for a requester who can rename the folder it writes into (the broker's): PhotoRec
// never asks where it is and names everything it makes relative to the held folder it starts in,
// so the folder's name swapped for a link to another folder right after the launch leads nowhere.
// As root it reads a disk, as the broker's carve does, through its private view.
TEST_F(PhotoRecRunTest, AHeldOutputFolderIsWrittenOnlyByNamesRelativeToIt) {
    if (oskavel_tests::tool("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const bool root = ::geteuid() == 0;
    if (root)
        if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
    const std::string image = make_card(dir, "card.img", 8192, 24, 20000, 3);
    std::optional<oskavel_tests::loop_devices::LoopDevice> disk;
    if (root) {
        auto attached = oskavel_tests::loop_devices::LoopDevice::attach(image, {.read_only = true});
        ASSERT_TRUE(attached) << attached.error();
        disk.emplace(std::move(*attached));
    }
    const std::string trace = dir.file("trace");
    // Shared with the containment hook and empty at first, so the test can later wait for the
    // tracer that was started during the launch.
    auto tracer = std::make_shared<std::optional<oskavel_core::base::process::Child>>();
    PhotoRecSidecar engine = sidecar();
    engine.use_sealed_image(sealed(kPhotoRec));
    engine.use_containment(traced_containment("-f -qq -e trace=getcwd,openat,mkdir,rename,chdir", trace, tracer));
    // Left empty without root. The job then reads the image file itself and the mapping below is
    // not needed.
    const std::string node = disk ? disk->node() : "";
    // Only the made-up disk name is replaced by the loop node; other paths come back unchanged.
    engine.use_device_nodes([node](const std::string& path) { return path == "/dev/disk9" ? node : path; });
    const std::string output = dir.mkdirs("out/job");
    const std::string victim = dir.mkdirs("victim");
    auto held = oskavel_core::base::files::open_directory(output);
    ASSERT_TRUE(held);
    PhotoRecJob carve = job(root ? "/dev/disk9" : image, output);
    carve.source_is_device = root;
    // The job carries just the descriptor number. The variable held still owns it and stays open
    // to the end of the test.
    carve.output_directory_fd = held->fd.get();

    auto process = engine.launch(carve);
    ASSERT_TRUE(process) << process.error().text();
    // From here the original name leads to the victim folder, while the held descriptor still
    // refers to the renamed one.
    ASSERT_EQ(::rename(output.c_str(), (output + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), output.c_str()), 0);
    PhotoRecSink sink = [](const PhotoRecRecoveredFile&) -> std::expected<void, std::string> { return {}; };
    auto summary = std::move(*process).wait_with_sink(sink);
    // The tracer must have ended before its output is read, or the trace could lack its last
    // lines.
    if (*tracer) (void)(*tracer)->wait();
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Completed);

    EXPECT_TRUE(fs::is_empty(victim)) << "PhotoRec wrote through the swapped name";
    // The results sit under the new name, which shows that the carve followed the descriptor and
    // was not merely stopped.
    EXPECT_GE(carved_files(output + ".moved").size(), 24u);
    const std::string said = slurp(trace);
    EXPECT_EQ(said.find("getcwd("), std::string::npos) << said;
    // This proves that the trace did record PhotoRec, so the missing getcwd above is not just the
    // result of an empty file.
    EXPECT_NE(said.find("mkdir(\"recovered.1\""), std::string::npos) << said;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("recovered.") != std::string::npos) {
            // A quote followed by a slash is an absolute path argument. mkdir("recovered.1")
            // passes, while the same name with its full path in front would fail.
            EXPECT_EQ(line.find("\"/"), std::string::npos) << line;
        }
    }
}

// PhotoRec follows any link it meets among the folders it makes: a held output folder someone else
// can change (on a volume that ignores ownership, the folder's user) is refused before it starts.
TEST_F(PhotoRecRunTest, AHeldOutputFolderOthersCanChangeIsRefused) {
    const std::string image = make_card(dir, "card.img", 8192, 4, 20000, 3);
    const std::string output = dir.mkdirs("open/job");
    // Set with chmod because the umask would trim the mode of a newly made directory.
    ASSERT_EQ(::chmod(output.c_str(), 0777), 0);
    auto held = oskavel_core::base::files::open_directory(output);
    ASSERT_TRUE(held);
    PhotoRecJob carve = job(image, output);
    carve.output_directory_fd = held->fd.get();

    auto process = sidecar().launch(carve);
    ASSERT_FALSE(process);
    // Only part of the text is compared, so the rest of the message may change.
    EXPECT_NE(process.error().text().find("other users can change what is in it"), std::string::npos)
        << process.error().text();
    EXPECT_TRUE(fs::is_empty(output));
}

TEST_F(PhotoRecRunTest, FillsSeveralResultDirectoriesAndReadsEachOnlyWhenSealed) {
    // PhotoRec begins a new result directory after 500 files, so 1200 small pictures reach at
    // least recovered.3, and the sink sees directories completed while the run goes on.
    const std::string image = make_card(dir, "many.img", 32768, 1200, 3000, 10);
    auto process = sidecar().launch(job(image, dir.file("job")));
    ASSERT_TRUE(process) << process.error().text();
    Run run;
    PhotoRecSink sink = recording_sink(*process, run);
    follow(*process, run, sink);
    const std::string job_directory = process->job().job_directory;
    auto summary = std::move(*process).wait_with_sink(sink);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Completed);
    EXPECT_TRUE(fs::is_directory(job_directory + "/recovered.3"));
    EXPECT_EQ(run.streamed, carved_files(job_directory));
    EXPECT_GE(run.streamed.size(), 1200u);
}

TEST_F(PhotoRecRunTest, ACancelledCarveStreamsTheFilesItFinished) {
    // A card whose pictures sit in front of gigabytes of empty space: the carve goes on long after
    // the first files are written.
    const std::string image = make_card(dir, "slow.img", 6 * 1024 * 1024, 30, 20000, 4);
    auto process = sidecar().launch(job(image, dir.file("job")));
    ASSERT_TRUE(process) << process.error().text();
    Run run;
    PhotoRecSink sink = recording_sink(*process, run);
    // Stops at the first status line, which shows that PhotoRec is at work on the card and has not
    // yet ended.
    follow(*process, run, sink, [](const PhotoRecProgress& progress) { return progress.status_line.has_value(); });
    ASSERT_TRUE(run.saw_running);
    const std::string job_directory = process->job().job_directory;
    auto summary = std::move(*process).cancel_with_sink(sink);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Cancelled);
    // A cancelled run has no exit code at all, so callers must look at the outcome first.
    EXPECT_EQ(summary->exit_code, std::nullopt);
    // Cancelling still hands the remaining files to the sink, so the streamed names match what is
    // left on disk.
    EXPECT_EQ(run.streamed, carved_files(job_directory));
    expect_only_drawn_states(slurp(job_directory + "/photorec.stdout.log"), 100, 1);
}

TEST_F(PhotoRecRunTest, CarvesADiskThroughTheHostsDeviceNode) {
    if (auto reason = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *reason;
    const std::string image = make_card(dir, "card.img", 8192, 12, 20000, 3);
    auto loop = oskavel_tests::loop_devices::LoopDevice::attach(image, {.read_only = true});
    ASSERT_TRUE(loop) << loop.error();
    PhotoRecSidecar engine = sidecar();
    const std::string node = loop->node();
    engine.use_device_nodes([node](const std::string& path) { return path == "/dev/disk9" ? node : path; });

    // The loop node is a real device, but a caller may not ask for it by that name. The mapping
    // applies after the requested name has passed the macOS syntax check.
    PhotoRecJob direct = job(node, dir.file("refused"));
    direct.source_is_device = true;
    auto refused = engine.launch(direct);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("invalid source device \"" + node + "\"")) << refused.error().text();

    PhotoRecJob device = job("/dev/disk9", dir.file("job"));
    device.source_is_device = true;
    auto process = engine.launch(device);
    ASSERT_TRUE(process) << process.error().text();
    // The running job reports the node actually read, not the name that was asked for.
    EXPECT_EQ(process->job().source, node);
    Run run;
    PhotoRecSink sink = recording_sink(*process, run);
    follow(*process, run, sink);
    const std::string job_directory = process->job().job_directory;
    auto summary = std::move(*process).wait_with_sink(sink);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Completed);
    EXPECT_GE(run.streamed.size(), 12u);
    EXPECT_EQ(run.streamed, carved_files(job_directory));
}

// Matches the text anywhere in a line, so prefixes do not matter; an empty list gives false.
bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST_F(PhotoRecRunTest, RunsPhotoRecCannotDoEndFailed) {
    // With a step of 100 only picture 0 is deleted, which leaves one live picture on the card.
    const std::string card = make_card(dir, "card.img", 8192, 2, 20000, 100);

    // PhotoRec exits 0 after refusing a family it does not know.
    PhotoRecJob unknown = job(card, dir.file("unknown"));
    // The name is well formed, so the driver's own check lets it through and the launch succeeds;
    // the refusal comes from PhotoRec.
    unknown.file_selection = PhotoRecFileSelection::only({"xyz"});
    auto process = sidecar().launch(unknown);
    ASSERT_TRUE(process);
    PhotoRecSink ignore = [](const PhotoRecRecoveredFile&) -> std::expected<void, std::string> { return {}; };
    auto summary = std::move(*process).wait_with_sink(ignore);
    ASSERT_TRUE(summary);
    // The outcome cannot rest on the exit code alone, which is 0 here although nothing was carved.
    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Failed);
    EXPECT_EQ(summary->exit_code, 0);
    EXPECT_TRUE(has_line(summary->diagnostics, "stdout: PhotoRec syntax error: xyz")) << ::testing::PrintToString(summary->diagnostics);

    // An empty file is still a regular file and passes the source checks, so the failure shows
    // only once PhotoRec runs.
    const std::string empty = dir.write("empty.img", "");
    auto empty_run = sidecar().launch(job(empty, dir.file("empty")));
    ASSERT_TRUE(empty_run);
    summary = std::move(*empty_run).wait_with_sink(ignore);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Failed);
    EXPECT_EQ(summary->exit_code, 1);
    EXPECT_TRUE(has_line(summary->diagnostics, "Unable to open file or device")) << ::testing::PrintToString(summary->diagnostics);
    // Diagnostics must be plain text, free of the escape sequences that PhotoRec uses to draw its
    // screen.
    for (const auto& line : summary->diagnostics) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;

    // An image only its owner may read, carved by an engine without that right.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return;
    ::chmod(dir.path().c_str(), 0711);
    ::chmod(card.c_str(), 0600);
    // The script replaces itself with setpriv, which drops to user 65534 and then becomes
    // PhotoRec, so the launched process id stays the engine's.
    const std::string unprivileged =
        write_script(dir.file("unprivileged-photorec"),
                     "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + kPhotoRec + " \"$@\"");
    // Made beforehand and opened to all, since the unprivileged engine has to write its results
    // there. No held descriptor is given with this job, unlike in the test that refuses such a
    // folder.
    const std::string output = dir.mkdirs("unreadable");
    ::chmod(output.c_str(), 0777);
    // Built directly and not through sidecar(), so the account change comes only from the script.
    auto denied = PhotoRecSidecar(PhotoRecExecutable{unprivileged, ExecutableOrigin::Explicit}).launch(job(card, output));
    ASSERT_TRUE(denied) << denied.error().text();
    summary = std::move(*denied).wait_with_sink(ignore);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->outcome, PhotoRecOutcome::Failed);
    EXPECT_TRUE(has_line(summary->diagnostics, "Unable to open file or device")) << ::testing::PrintToString(summary->diagnostics);
}

}  // namespace
