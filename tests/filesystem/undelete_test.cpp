// Undeletes with the real TestDisk from disk images whose completed analysis is written as the
// analysis job leaves it (a ready catalog job and its record), into a loop-mounted ext4: the
// refusals before anything is made, the files restored byte for byte, and runs disturbed while
// TestDisk is held stopped (cancel, a moved output folder, a full destination).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "domain/catalog/catalog.hpp"
#include "domain/jobs.hpp"
#include "features/filesystem/requests.hpp"
#include "features/filesystem/undelete.hpp"
#include "fixtures.hpp"
#include "page/commands/filesystem_jobs.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
namespace stdfs = std::filesystem;
namespace support = oskavel_tests::loop_devices;
namespace json = oskavel_core::base::json;
namespace testdisk = oskavel_core::engines::testdisk;
using oskavel_desktop::errors::FrontendError;
using oskavel_tests::member;
using namespace std::chrono_literals;
using oskavel_tests::sha256_of;

constexpr std::uint64_t MiB = 1 << 20;

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : stdfs::directory_iterator(directory, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

testdisk::TestDiskPartitionCandidate listed(std::uint64_t start, std::uint64_t count, std::optional<std::uint32_t> index,
                                            testdisk::TestDiskFilesystemKind filesystem) {
    auto c = filesystem_tests::candidate(start, count, index);
    c.filesystem = filesystem;
    return c;
}

// A read-only disk image: FAT16 as partition 1, NTFS with deleted files as partition 2.
struct RecoveryDisk {
    std::string image;
    support::FatNtfsDisk layout;
};

std::expected<RecoveryDisk, std::string> recovery_disk(const std::string& image, bool gpt) {
    auto made = support::make_fat_ntfs_disk(image, gpt);
    if (!made) return std::unexpected(made.error());
    if (::chmod(image.c_str(), 0444) != 0) return std::unexpected("cannot make " + image + " read-only");
    return RecoveryDisk{image, std::move(*made)};
}

std::string ntfs_id(const RecoveryDisk& disk) {
    return "testdisk:" + std::to_string(disk.layout.ntfs_start) + ":" + std::to_string(disk.layout.ntfs_sectors);
}

// The images every test shares: built once, never written again.
struct Disks {
    oskavel_tests::TempDir dir;
    RecoveryDisk mbr, gpt;
};
std::unique_ptr<Disks> disks;
std::string unavailable_reason;

const std::string kBuildDir = OSKAVEL_BUILD_DIR;

class Undelete : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto why = support::unavailable()) unavailable_reason = *why;
        else if (::access((kBuildDir + "/resources/engines/macos/testdisk").c_str(), X_OK) != 0)
            unavailable_reason = "the packaged TestDisk is missing";
        else if (auto ntfs = support::ntfs_unavailable()) unavailable_reason = *ntfs;
        if (!unavailable_reason.empty() || disks != nullptr) return;
        auto made = std::make_unique<Disks>();
        auto mbr = recovery_disk(made->dir.file("mbr.img"), false);
        auto gpt = recovery_disk(made->dir.file("gpt.img"), true);
        if (!mbr || !gpt) {
            unavailable_reason = "cannot build the test disks: " + (mbr ? gpt.error() : mbr.error());
            return;
        }
        made->mbr = std::move(*mbr);
        made->gpt = std::move(*gpt);
        disks = std::move(made);
    }
    // The images are a few dozen MiB a run: a suite that ends must take its folder with it.
    static void TearDownTestSuite() { disks.reset(); }

    void SetUp() override {
        if (!unavailable_reason.empty()) GTEST_SKIP() << unavailable_reason;
        auto target = support::ext4_disk(scratch.file("target.img"), 160 * MiB, "target");
        ASSERT_TRUE(target) << target.error();
        target_disk.emplace(std::move(*target));
        target_dir = scratch.mkdirs("target");
        auto mounted = support::Mounted::mount(target_disk->node(), target_dir);
        ASSERT_TRUE(mounted) << mounted.error();
        target_mount.emplace(std::move(*mounted));
        destination = target_dir + "/restored";
        ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
        // The jobs directory lies beside the catalog, and its volume must be one the inventory can name.
        state = oskavel_tests::open_state(target_dir + "/data");
    }

    // A ready analysis of `disk` with its record in the jobs directory, as a completed analysis leaves them.
    std::string completed_analysis(const RecoveryDisk& disk,
                                   std::vector<testdisk::TestDiskPartitionCandidate> candidates = {}) {
        if (candidates.empty()) {
            const auto& l = disk.layout;
            candidates = {listed(l.fat_start, l.fat_sectors, 1, testdisk::TestDiskFilesystemKind::Fat16),
                          listed(l.ntfs_start, l.ntfs_sectors, 2, testdisk::TestDiskFilesystemKind::Ntfs)};
        }
        const std::string job_id =
            oskavel_desktop::jobs::make_job_id("filesystem", oskavel_desktop::jobs::next_job_sequence(state));
        {
            auto catalog = state.catalog->lock();
            EXPECT_TRUE(catalog);
            EXPECT_TRUE((*catalog)->create_job({job_id, disk.image, "filesystem"}));
            EXPECT_TRUE((*catalog)->set_status(job_id, oskavel_desktop::catalog::JobStatus::Ready, std::nullopt));
        }
        ::mkdir(state.jobs_dir->c_str(), 0777);
        EXPECT_EQ(::mkdir((*state.jobs_dir + "/" + job_id).c_str(), 0700), 0);
        auto fingerprint = fs::AnalysisSourceFingerprint::capture(disk.image);
        EXPECT_TRUE(fingerprint) << fingerprint.error();
        auto analysis = fs::StoredFilesystemAnalysis::create(host, *fingerprint, std::move(candidates));
        EXPECT_TRUE(analysis) << analysis.error();
        auto persisted = fs::persist_analysis_record(host, *state.jobs_dir, job_id, *analysis);
        EXPECT_TRUE(persisted) << persisted.error();
        return job_id;
    }

    std::expected<std::string, FrontendError> start(const std::string& analysis, const std::string& candidate,
                                                    std::optional<std::string> to = std::nullopt,
                                                    const fs::UndeleteSeam& seam = {}) {
        fs::StartFilesystemUndeleteRequest request{analysis, candidate, to.value_or(destination), std::nullopt, false};
        auto started = fs::start_undelete(app, state, host, request, seam);
        if (!started) return std::unexpected(started.error().record());
        return std::move(*started);
    }

    // The completion event of `job_id`, after which its cancel flag must be gone.
    json::Value completion(const std::string& job_id, std::chrono::milliseconds timeout = 60s, std::size_t index = 0) {
        auto event = sink->wait_for("filesystem-recovery-complete", index, timeout);
        EXPECT_TRUE(event) << "no completion";
        if (!event) return json::Value();
        auto payload = json::parse(event->payload);
        EXPECT_TRUE(payload);
        EXPECT_EQ(member(*payload, "jobId").text, job_id);
        // The flag goes before the event is sent.
        EXPECT_FALSE(flag_present(job_id)) << "the cancel flag outlived the event";
        return *payload;
    }

    bool flag_present(const std::string& job_id) {
        auto flags = state.cancel_flags->lock();
        return flags && (*flags)->contains("filesystem-recovery:" + job_id);
    }

    std::size_t completions() const {
        std::size_t count = 0;
        for (const auto& e : sink->events()) count += e.name == "filesystem-recovery-complete";
        return count;
    }

    oskavel_tests::TempDir scratch;
    std::optional<support::LoopDevice> target_disk;
    std::optional<support::Mounted> target_mount;
    std::string target_dir;
    std::string destination;
    oskavel_desktop::volumes::Host host = oskavel_desktop::linux_host::disk_tools::host();
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::host::AppHandle app = oskavel_tests::make_app(sink, {std::nullopt, kBuildDir});
    oskavel_desktop::state::AppState state;
};

std::map<std::string, std::string> files_below(const std::string& root) {
    std::map<std::string, std::string> found;
    for (const auto& entry : stdfs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) found[stdfs::relative(entry.path(), root).string()] = slurp(entry.path());
    return found;
}

TEST_F(Undelete, RestoresEveryDeletedFileOfPartitionTwo) {
    for (const auto* disk : {&disks->mbr, &disks->gpt}) {
        SCOPED_TRACE(disk->image);
        const auto before = sha256_of(disk->image);
        ASSERT_TRUE(before) << before.error();
        const std::string analysis = completed_analysis(*disk);
        const std::size_t earlier = completions();
        // A second undelete asked for on hearing of the end must not be refused as still running.
        std::atomic<bool> running_at_end{false};
        sink->on_event = [&](const oskavel_tests::SentEvent& sent) {
            if (sent.name != "filesystem-recovery-complete") return;
            auto flags = state.cancel_flags->lock();
            for (const auto& [key, flag] : **flags)
                if (key.starts_with("filesystem-recovery:")) running_at_end = true;
        };
        auto started = start(analysis, ntfs_id(*disk));
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_TRUE(started->starts_with("filesystem-recovery-")) << *started;
        auto event = sink->wait_for("filesystem-recovery-complete", earlier, 60s);
        sink->on_event = nullptr;
        ASSERT_TRUE(event);
        auto payload = json::parse(event->payload);
        ASSERT_TRUE(payload);
        const std::string output = destination + "/Oskavel Recovery " + *started;
        const fs::FilesystemRecoveryCompleteEvent expected{
            *started, analysis, output, false, {}, std::nullopt, disk->layout.ntfs_deleted.size()};
        EXPECT_EQ(event->payload, expected.to_json());
        {
            // History reads the analysis's row, across restarts: it tells what came back, and where.
            auto catalog = state.catalog->lock();
            ASSERT_TRUE(catalog);
            auto row = (*catalog)->get_job(analysis);
            ASSERT_TRUE(row && *row);
            EXPECT_EQ((*row)->recoverable_count, disk->layout.ntfs_deleted.size());
            EXPECT_EQ((*row)->final_output_path, output);
            EXPECT_EQ((*row)->status, oskavel_desktop::catalog::JobStatus::Ready) << "a second undelete stays possible";
        }

        struct stat status {};
        ASSERT_EQ(::lstat(output.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        const std::string working = *state.jobs_dir + "/" + analysis + "/" + *started;
        EXPECT_EQ(entries(working), std::vector<std::string>{"capture"});
        EXPECT_FALSE(entries(working + "/capture").empty()) << "TestDisk keeps its log and captures there";

        const auto restored = files_below(output);
        EXPECT_EQ(restored.size(), disk->layout.ntfs_deleted.size());
        for (const auto& file : disk->layout.ntfs_deleted) {
            auto found = restored.find(file.path);
            ASSERT_NE(found, restored.end()) << file.path;
            EXPECT_TRUE(found->second == file.bytes) << file.path << " differs";
        }
        EXPECT_EQ(sha256_of(disk->image).value_or("(unreadable)"), *before);

        std::size_t progress = 0;
        for (const auto& e : sink->events()) {
            if (e.name != "filesystem-progress") continue;
            auto p = json::parse(e.payload);
            ASSERT_TRUE(p);
            if (member(*p, "jobId").text != *started) continue;
            ++progress;
            EXPECT_EQ(member(*p, "phase").text, "undelete");
        }
        EXPECT_GE(progress, 1u);
        EXPECT_FALSE(running_at_end) << "the cancel flag outlived the completion event";
        EXPECT_FALSE(flag_present(*started));
    }
    EXPECT_EQ(completions(), 2u);
}

TEST_F(Undelete, RefusesBeforeMakingAnything) {
    using FS = testdisk::TestDiskFilesystemKind;
    const std::string image = filesystem_tests::image(scratch, "pattern.img", 4 * MiB);
    auto searched = listed(3000, 100, std::nullopt, FS::Ntfs);
    searched.found_by = testdisk::TestDiskCandidateSource::Search;
    const std::string analysis = completed_analysis(
        {image, {}},
        {listed(2048, 512, 2, FS::Ntfs), listed(100, 100, 1, FS::Fat16), searched, listed(3200, 10, std::nullopt, FS::Ntfs),
         listed(3300, 10, 3, FS::Ext4), listed(3400, 10, 4, FS::HfsPlus), listed(3500, 10, 5, FS::Unknown),
         listed(3600, 10, 6, FS::ExFat)});
    std::string scanning = "filesystem-0000000000001-00000001-00000099";
    {
        auto catalog = state.catalog->lock();
        ASSERT_TRUE((*catalog)->create_job({scanning, image, "filesystem"}));
        ASSERT_TRUE((*catalog)->set_status(scanning, oskavel_desktop::catalog::JobStatus::Scanning, std::nullopt));
    }
    ASSERT_EQ(::symlink(destination.c_str(), scratch.file("linked").c_str()), 0);
    const std::string a_file = scratch.write("plain-file", "x");
    const std::string ntfs = "testdisk:2048:512";
    const std::string interactive(fs::kInteractiveUndeleteOnly);
    struct Case {
        std::string name;
        std::string analysis;
        std::string candidate;
        std::string to;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown job", "filesystem-nothing", ntfs, destination, "The filesystem analysis job was not found"},
        {"running analysis", scanning, ntfs, destination,
         "Only a completed filesystem analysis can be used for undelete; run analysis again"},
        {"unknown candidate", analysis, "testdisk:1:1", destination,
         "The selected virtual partition was not found in this analysis"},
        {"search only", analysis, "testdisk:3000:100", destination,
         "Automatic undelete requires a current partition-table candidate; search-only virtual partitions remain "
         "read-only"},
        {"no number", analysis, "testdisk:3200:10", destination,
         "TestDisk did not provide a safe current partition number for this candidate"},
        {"fat16", analysis, "testdisk:100:100", destination, interactive},
        {"exfat", analysis, "testdisk:3600:10", destination, interactive},
        {"ext4", analysis, "testdisk:3300:10", destination,
         "Automatic undelete is unavailable for ext4. The virtual partition remains read-only."},
        {"hfs+", analysis, "testdisk:3400:10", destination,
         "Automatic undelete is unavailable for HFS+. The virtual partition remains read-only."},
        {"unknown", analysis, "testdisk:3500:10", destination,
         "Automatic undelete is unavailable for Unknown filesystem. The virtual partition remains read-only."},
        {"relative", analysis, ntfs, "restored", "The recovery destination path must be absolute"},
        {"missing", analysis, ntfs, target_dir + "/missing",
         "The selected recovery destination is unavailable: No such file or directory (os error 2)"},
        {"link", analysis, ntfs, scratch.file("linked"), "Choose a real, existing directory for recovered files"},
        {"file", analysis, ntfs, a_file, "Choose a real, existing directory for recovered files"},
    };
    for (const auto& c : cases) {
        auto refused = start(c.analysis, c.candidate, c.to);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message, c.message) << c.name;
    }
    // Without the packaged engine.
    app = oskavel_tests::make_app(sink, {});
    auto no_engine = start(analysis, ntfs);
    ASSERT_FALSE(no_engine);
    EXPECT_EQ(no_engine.error(),
              FrontendError("engineUnavailable", "The packaged TestDisk filesystem engine is unavailable", false));

    EXPECT_TRUE(entries(destination).empty());
    EXPECT_EQ(entries(*state.jobs_dir + "/" + analysis), std::vector<std::string>{std::string(fs::kAnalysisRecordName)});
    EXPECT_EQ(completions(), 0u);
    {
        auto flags = state.cancel_flags->lock();
        EXPECT_TRUE((*flags)->empty());
    }
}

// The analysed image touched afterwards: refused whether the analysis was cached or read again
// after a restart, and caught by the worker when it changes after the start.
TEST_F(Undelete, ATouchedImageIsNoLongerTheAnalysedSource) {
    oskavel_tests::TempDir images;
    const std::string image = images.file("copy.img");
    stdfs::copy_file(disks->mbr.image, image);
    ::chmod(image.c_str(), 0444);
    RecoveryDisk copy = disks->mbr;
    copy.image = image;
    const std::string analysis = completed_analysis(copy);
    const std::string ntfs = ntfs_id(copy);
    auto touch = [&] {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
        times[1].tv_sec += 1;
        static long step = 0;
        times[1].tv_nsec = ++step;
        ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
    };

    // A change between the start and the worker's first step.
    auto started = start(analysis, ntfs, std::nullopt, {.before_worker = touch});
    ASSERT_TRUE(started) << started.error().message;
    auto event = completion(*started);
    const auto& error = member(event, "error");
    EXPECT_EQ(member(error, "code").text, "sourceChanged") << member(error, "message").text;
    EXPECT_FALSE(member(event, "cancelled").boolean);
    const std::string output = destination + "/Oskavel Recovery " + *started;
    EXPECT_EQ(member(event, "destination").text, output);
    EXPECT_TRUE(entries(output).empty()) << "TestDisk never ran";
    EXPECT_TRUE(entries(*state.jobs_dir + "/" + analysis + "/" + *started).empty()) << "no capture was made";

    // Cached by that start, then after a restart with an empty cache.
    touch();
    auto cached = start(analysis, ntfs);
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error().code, "sourceChanged") << cached.error().message;
    state = oskavel_tests::open_state(target_dir + "/data");
    auto restarted = start(analysis, ntfs);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().code, "sourceChanged") << restarted.error().message;
    EXPECT_EQ(completions(), 1u);
}

// The system refuses the worker's thread: the start fails with its reason, the cancel flag goes and
// no completion follows, since no worker exists to send one.
TEST_F(Undelete, ARefusedWorkerThreadFailsTheStart) {
    const std::string analysis = completed_analysis(disks->mbr);
    fs::UndeleteSeam seam;
    seam.start_thread = [](std::move_only_function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto refused = start(analysis, ntfs_id(disks->mbr), std::nullopt, seam);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("The filesystem undelete worker could not start: "))
        << refused.error().message;
    {
        auto flags = state.cancel_flags->lock();
        EXPECT_TRUE((*flags)->empty());
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(completions(), 0u);
}

// TestDisk refuses to start (something was left in the output folder): the failure is io by its kind,
// whatever words the name of the folder the user chose holds.
TEST_F(Undelete, ATestDiskThatRefusesToStartIsIoWhateverTheDestinationIsCalled) {
    const std::string analysis = completed_analysis(disks->mbr);
    const std::string ntfs = ntfs_id(disks->mbr);
    std::size_t index = 0;
    for (const std::string name : {"Locked photos", "unsupported", "Trip (cancelled)"}) {
        SCOPED_TRACE(name);
        const std::string chosen = target_dir + "/" + name;
        ASSERT_EQ(::mkdir(chosen.c_str(), 0755), 0);
        fs::UndeleteSeam seam;
        seam.before_worker = [&] {
            for (const auto& output : stdfs::directory_iterator(chosen)) std::ofstream(output.path() / "left over") << "x";
        };
        auto started = start(analysis, ntfs, chosen, seam);
        ASSERT_TRUE(started) << started.error().message;
        const auto error = member(completion(*started, 60s, index++), "error");
        EXPECT_EQ(member(error, "message").text, "invalid recovery destination \"" + chosen + "/Oskavel Recovery " +
                                                      *started + "\": directory must be empty for a new TestDisk operation");
        EXPECT_EQ(member(error, "code").text, "io");
        EXPECT_TRUE(member(error, "retryable").boolean);
    }
}

// The checks before the launch share one reading of the machine, which ends as TestDisk starts:
// the disk holding the destination and the workspace grows just after the launch (only the volume
// inventory shows it), and the check after the launch sees it instead of answering from before.
TEST_F(Undelete, TheTargetDiskChangingAsTestDiskStartsIsSeenAfterTheLaunch) {
    const std::string analysis = completed_analysis(disks->mbr);
    std::optional<std::string> grown;
    fs::UndeleteSeam seam;
    seam.after_launch = [&](pid_t) {
        stdfs::resize_file(scratch.file("target.img"), 200 * MiB);
        auto ran = support::run_tool("/usr/sbin/losetup", {"-c", target_disk->node()});
        grown = ran ? "" : ran.error();
    };
    auto started = start(analysis, ntfs_id(disks->mbr), std::nullopt, seam);
    ASSERT_TRUE(started) << started.error().message;
    auto event = completion(*started);
    ASSERT_EQ(grown, "");
    EXPECT_EQ(member(member(event, "error"), "message").text,
              "The recovery destination could not be verified as the originally selected directory and volume");
    EXPECT_FALSE(member(event, "cancelled").boolean);
}

// ---------------------------------------------------------------------------------------------
// Runs disturbed while TestDisk is held stopped, so that the run lasts as long as the test needs.


class DisturbedUndelete : public Undelete {
protected:
    // Starts an undelete of the MBR disk and stops TestDisk as soon as it is launched.
    std::string start_held() {
        fs::UndeleteSeam seam;
        seam.after_launch = [this](pid_t pid) {
            if (::kill(pid, SIGSTOP) == 0) held = pid;
        };
        analysis = completed_analysis(disks->mbr);
        auto started = start(analysis, ntfs_id(disks->mbr), std::nullopt, seam);
        EXPECT_TRUE(started) << started.error().message;
        EXPECT_TRUE(oskavel_tests::eventually([&] { return held.load() > 0; })) << "TestDisk was not launched";
        return started.value_or("");
    }
    std::atomic<pid_t> held{0};
    std::string analysis;
};

TEST_F(DisturbedUndelete, CancelByTheBareIdentifier) {
    const std::string job = start_held();
    ASSERT_GT(held.load(), 0);
    EXPECT_EQ(oskavel_desktop::commands::filesystem_jobs::cancel_filesystem_operation(state, job), true);
    // The finish kills TestDisk and checks the destination, which takes seconds on a busy machine.
    auto event = completion(job);
    EXPECT_TRUE(member(event, "cancelled").boolean);
    EXPECT_TRUE(member(event, "warnings").items.empty());
    EXPECT_TRUE(member(event, "error").kind == json::Kind::Null);
    EXPECT_FALSE(oskavel_tests::engine_fixtures::running(held.load())) << "TestDisk outlived its cancel";
}

// TestDisk ends without success: what it last wrote becomes the warnings beside the failure.
TEST_F(DisturbedUndelete, ATestDiskThatDiesFailsTheRunWithItsDiagnostics) {
    const std::string job = start_held();
    ASSERT_GT(held.load(), 0);
    // Its last words, as TestDisk would have written them before it died.
    const std::string errors = *state.jobs_dir + "/" + analysis + "/" + job + "/capture/testdisk.stderr.log";
    {
        std::ofstream file(errors, std::ios::app);
        ASSERT_TRUE(file) << errors;
        file << "Read error at 2048\n";
    }
    ASSERT_EQ(::kill(held.load(), SIGKILL), 0);
    auto event = completion(job, 60s);
    const auto& error = member(event, "error");
    ASSERT_FALSE(error.kind == json::Kind::Null);
    EXPECT_EQ(member(error, "message").text, fs::kUndeleteFailed);
    EXPECT_FALSE(member(event, "cancelled").boolean);
    const auto& warnings = member(event, "warnings").items;
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().text, "stderr: Read error at 2048");
}

TEST_F(DisturbedUndelete, AMovedOutputFolderStopsTheRun) {
    const std::string job = start_held();
    ASSERT_GT(held.load(), 0);
    const std::string output = destination + "/Oskavel Recovery " + job;
    ASSERT_EQ(::rename(output.c_str(), (destination + "/moved").c_str()), 0);
    ASSERT_EQ(::mkdir(output.c_str(), 0700), 0);
    // TestDisk is held stopped: only the directory check can end this run.
    auto event = completion(job);
    const auto& error = member(event, "error");
    ASSERT_FALSE(error.kind == json::Kind::Null);
    EXPECT_FALSE(member(event, "cancelled").boolean);
    EXPECT_EQ(member(error, "message").text, "The output directory no longer matches the originally created directory");
}

TEST_F(DisturbedUndelete, ADestinationBelowItsReserveStopsTheRunBeforeItEnds) {
    const std::string job = start_held();
    ASSERT_GT(held.load(), 0);
    struct statvfs space {};
    ASSERT_EQ(::statvfs(destination.c_str(), &space), 0);
    const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    ASSERT_GT(available, 80 * MiB);
    const int fd = ::open((target_dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const auto filled_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(available - 32 * MiB)), 0);
    ::close(fd);
    // TestDisk is held stopped, so the run cannot end by itself: only the periodic free-space
    // check can end it, and the message says that check did.
    auto event = completion(job);
    // On a quiet machine: the 3 s between checks, plus the directory checks that come first in that
    // round (three volume inventories). Only a check that never comes round, or far too seldom, fails.
    EXPECT_LE(std::chrono::steady_clock::now() - filled_at, oskavel_tests::hang_guard(7s));
    const auto& error = member(event, "error");
    ASSERT_FALSE(error.kind == json::Kind::Null);
    EXPECT_TRUE(member(error, "message").text.starts_with("The recovery destination is low on space ("))
        << member(error, "message").text;
}

}  // namespace
