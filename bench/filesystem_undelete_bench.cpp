// The undelete command from its start to "filesystem-recovery-complete" against TestDisk started
// by hand with `advanced,2,undelete,allundelete` on the same disk: a 1 GiB MBR disk with a small
// FAT16 first and, as partition 2, a 511 MiB NTFS whose 2,000 small and five 30 MiB files were all
// deleted. The command's side has a completed analysis of the disk (its catalog job and record);
// every round restores into a fresh folder. Warm cache, the sides take turns at going first,
// medians compared; the excess is what the command adds (its checks, the supervision loop's
// polling, the event). Also printed: how long the command took to return (its checks and the
// folders it makes before the worker starts), and how many volume resolutions its checks made per
// undelete, and their time.
// Usage: filesystem_undelete_bench [WORK_DIR] [ROUNDS]     (defaults: /var/tmp, 5)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/host.hpp"
#include "domain/jobs.hpp"
#include "domain/state.hpp"
#include "startup/state_repair.hpp"
#include "engines/launch.hpp"
#include "features/filesystem/requests.hpp"
#include "features/filesystem/undelete.hpp"
#include "page/commands/filesystem_jobs.hpp"
#include "platform/linux_host/disk_tools.hpp"

namespace testdisk = oskavel_core::engines::testdisk;
namespace ofs = oskavel_desktop::filesystem;
namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::die;
using bench_support::median;
using bench_support::run;

namespace {

const char* const kTestDisk = "/usr/bin/testdisk";
constexpr std::uint64_t kNtfsStart = 18432;
constexpr std::uint64_t kNtfsSectors = 511ull * 2048;

void make_disk(const std::string& image, const std::string& work) {
    const std::string fat = work + "/fat.part", ntfs = work + "/ntfs.part";
    bench_support::make_fat16_partition(fat, 16384);
    bench_support::make_deleted_ntfs(ntfs, kNtfsSectors, kNtfsStart, work + "/mnt");
    run("/usr/bin/truncate", {"-s", "1G", image});
    run("/usr/sbin/sfdisk", {"--quiet", image},
        "label: dos\nstart=2048, size=16384, type=6\nstart=18432, size=" + std::to_string(kNtfsSectors) + ", type=7\n");
    bench_support::write_partition(image, fat, 2048);
    bench_support::write_partition(image, ntfs, kNtfsStart);
    fs::remove(fat);
    fs::remove(ntfs);
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

double by_hand(const std::string& image, const std::string& job, const std::string& out) {
    return bench_support::engine_by_hand(
        kTestDisk, bench_support::testdisk_script(job, image, "advanced,2,undelete,allundelete"), job, out);
}

// Waits for each undelete's completion event.
class CompletionSink final : public oskavel_desktop::host::EventSink {
public:
    std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
        if (event != "filesystem-recovery-complete") return {};
        std::lock_guard hold(mutex_);
        payloads_.push_back(std::move(payload));
        arrived_.notify_all();
        return {};
    }
    std::string wait(std::size_t index) {
        std::unique_lock hold(mutex_);
        arrived_.wait(hold, [&] { return payloads_.size() > index; });
        return payloads_[index];
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> payloads_;
};

}  // namespace

int run_bench(int argc, char** argv) {
    const std::string work = (argc > 1 ? std::string(argv[1]) : std::string("/var/tmp")) + "/oskavel-undelete-bench";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (::access(kTestDisk, X_OK) != 0) die("TestDisk is not installed");
    // Before any thread starts; a signal ends the run before its next round, through the teardown below.
    const bench_support::StopSignals stop;
    const bench_support::ScratchDirectory work_dir(work);
    const std::string disk = work + "/disk.img";
    std::printf("making the disk...\n");
    std::fflush(stdout);
    make_disk(disk, work);

    // The catalog, its jobs directory and the recovered files on an ext4 disk of their own, whose
    // volume the inventory can name.
    const bench_support::LoopFilesystem data_disk(work, "data", 2ull << 30);
    const std::string& data = data_disk.path();
    auto state = oskavel_desktop::state_repair::open_state(data + "/app/recovery-catalog.sqlite3");
    if (!state) die("cannot open the catalog: " + state.error().message);
    const auto [host, counting] = bench_support::counted_host();
    std::vector<bench_support::CountingTools::Tally> tallies;
    auto sink = std::make_shared<CompletionSink>();
    const oskavel_desktop::host::AppHandle app(sink, oskavel_desktop::host::program_directories());
    if (!oskavel_desktop::packaged_engines::find_testdisk(app)) die("the packaged TestDisk is missing from the build");

    // The completed analysis the command undeletes from.
    const std::string analysis_id = oskavel_desktop::jobs::make_job_id(
        "filesystem", oskavel_desktop::jobs::next_job_sequence(*state));
    {
        auto catalog = state->catalog->lock();
        if (!catalog || !(*catalog)->create_job({analysis_id, disk, "filesystem"}) ||
            !(*catalog)->set_status(analysis_id, oskavel_desktop::catalog::JobStatus::Ready, std::nullopt))
            die("cannot record the analysis job");
    }
    fs::create_directories(*state->jobs_dir + "/" + analysis_id);
    testdisk::TestDiskPartitionCandidate ntfs{
        .id = "testdisk:" + std::to_string(kNtfsStart) + ":" + std::to_string(kNtfsSectors),
        .index = 2,
        .status = testdisk::TestDiskCandidateStatus::Primary,
        .filesystem = testdisk::TestDiskFilesystemKind::Ntfs,
        .label = std::nullopt,
        .start_sector = kNtfsStart,
        .end_sector = kNtfsStart + kNtfsSectors - 1,
        .sector_count = kNtfsSectors,
        .sector_size = 512,
        .byte_offset = kNtfsStart * 512,
        .byte_length = kNtfsSectors * 512,
        .confidence = testdisk::TestDiskCandidateConfidence::High,
        .found_by = testdisk::TestDiskCandidateSource::PartitionList,
        .virtual_only = true,
        .description = "NTFS partition",
    };
    auto fingerprint = ofs::AnalysisSourceFingerprint::capture(disk);
    if (!fingerprint) die(fingerprint.error().text());
    auto analysis = ofs::StoredFilesystemAnalysis::create(host, *fingerprint, {ntfs});
    if (!analysis) die(analysis.error().text());
    if (auto saved = ofs::persist_analysis_record(host, *state->jobs_dir, analysis_id, *analysis); !saved)
        die(saved.error().text());

    int n = 0;
    auto fresh = [&](const std::string& stem) {
        const std::string path = work + "/" + stem + std::to_string(++n);
        fs::remove_all(path);
        return path;
    };
    std::size_t undeletes = 0;
    std::vector<double> set_up;  // milliseconds to the command's return
    auto command = [&] {
        const std::string destination = data + "/restored" + std::to_string(++n);
        fs::create_directories(destination);
        const ofs::StartFilesystemUndeleteRequest request{analysis_id, ntfs.id, destination, std::nullopt, false};
        (void)counting->take();
        const auto start = Clock::now();
        auto started =
            oskavel_desktop::commands::filesystem_jobs::start_filesystem_undelete(app, host, *state, request);
        set_up.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!started) die("the undelete did not start: " + started.error().text());
        const std::string payload = sink->wait(undeletes++);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        tallies.push_back(counting->take());
        if (payload.find("\"error\":null") == std::string::npos || payload.find("\"cancelled\":false") == std::string::npos)
            die("the undelete failed: " + payload);
        fs::remove_all(destination);
        return seconds;
    };
    auto hand = [&] {
        stop.stop_if_signalled();
        const std::string out = fresh("restored");
        double seconds = 0;
        // From a thread of its own, as the undelete's worker starts TestDisk from its thread.
        bench_support::on_own_thread([&] { seconds = by_hand(disk, fresh("hand"), out); });
        fs::remove_all(out);
        return seconds;
    };

    hand();  // warms the cache
    const auto [a, b] = bench_support::alternate(rounds, hand, command);
    std::printf("undelete of 2,005 NTFS files: command %.3f s, by hand %.3f s, excess %.3f s, ratio %.3fx\n", median(b),
                median(a), median(b) - median(a), median(b) / median(a));
    std::printf("the command's set-up to its return, median: %.0f ms\n", median(set_up));
    bench_support::print_inventory_cost("the undelete's checks", tallies);
    return 0;
}

int main(int argc, char** argv) {
    return bench_support::report_failure("filesystem_undelete_bench", [&] { return run_bench(argc, argv); });
}
