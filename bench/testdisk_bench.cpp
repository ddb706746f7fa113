// TestDisk through its driver (launch, then wait) against TestDisk started by hand with the same
// arguments, environment and output files: the partition listing followed by the analysis with its
// search on an 8 GiB sparse disk (FAT16 and NTFS behind an MBR), and the undelete of a 511 MiB NTFS
// partition of a 1 GiB disk whose 2,000 small and five 30 MiB files were all deleted. Warm cache,
// rounds alternate, medians compared. Also prints the cost of one poll over three full captures.
// Usage: testdisk_bench [WORK_DIR] [ROUNDS]     (defaults: /var/tmp, 5)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engines/testdisk/sidecar.hpp"

namespace testdisk = oskavel_core::engines::testdisk;
namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::die;
using bench_support::median;
using bench_support::run;

namespace {

const char* const kTestDisk = "/usr/bin/testdisk";

// FAT16 at sector 2048 and NTFS from 18432 on a 32 MiB disk, then grown sparse to 8 GiB.
void make_listing_disk(const std::string& image, const std::string& work) {
    run("/usr/bin/truncate", {"-s", "32M", image});
    run("/usr/sbin/sfdisk", {"--quiet", image}, "label: dos\nstart=2048, size=16384, type=6\nstart=18432, type=7\n");
    const std::string fat = work + "/fat.part", ntfs = work + "/ntfs.part";
    bench_support::make_fat16_partition(fat, 16384);
    run("/usr/bin/truncate", {"-s", std::to_string(47104 * 512), ntfs});
    run("/usr/sbin/mkntfs", {"-F", "-Q", "-q", "-p", "18432", "-H", "255", "-S", "63", ntfs});
    bench_support::write_partition(image, fat, 2048);
    bench_support::write_partition(image, ntfs, 18432);
    run("/usr/bin/truncate", {"-s", "8G", image});
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

void make_undelete_disk(const std::string& image, const std::string& work) {
    const std::string ntfs = work + "/big-ntfs.part";
    const std::uint64_t sectors = 511ull * 2048;
    bench_support::make_deleted_ntfs(ntfs, sectors, 2048, work + "/mnt");
    run("/usr/bin/truncate", {"-s", "1G", image});
    run("/usr/sbin/sfdisk", {"--quiet", image}, "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=7\n");
    run("/bin/dd", {"if=" + ntfs, "of=" + image, "bs=1M", "seek=1", "conv=notrunc", "status=none"});
    fs::remove(ntfs);
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

double by_hand(const std::vector<std::string>& args, const std::string& job, const std::string& cwd) {
    return bench_support::engine_by_hand(kTestDisk, args, job, cwd);
}

double through_driver(const testdisk::TestDiskSidecar& sidecar, const testdisk::TestDiskJob& job) {
    const auto start = Clock::now();
    auto process = sidecar.launch(job);
    if (!process) die(process.error().text());
    auto result = std::move(*process).wait();
    const double seconds = bench_support::seconds_since(start);
    if (!result || result->status != testdisk::TestDiskRunStatus::Completed) die("the driver's run failed");
    return seconds;
}

void compare(const std::string& name, int rounds, const std::function<double()>& hand,
             const std::function<double()>& driver) {
    hand();  // warm: the disk in the page cache, TestDisk and the driver loaded once
    driver();
    const auto [a, b] = bench_support::alternate(rounds, hand, driver);
    std::printf("%s: driver %.3f s, by hand %.3f s, ratio %.3fx (goal <= 1.1x)\n", name.c_str(), median(b), median(a),
                median(b) / median(a));
    std::fflush(stdout);
}

}  // namespace

int run_bench(int argc, char** argv) {
    const std::string work = (argc > 1 ? std::string(argv[1]) : std::string("/var/tmp")) + "/oskavel-testdisk-bench";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (::access(kTestDisk, X_OK) != 0) die("TestDisk is not installed");
    const bench_support::ScratchDirectory work_dir(work);
    const std::string disk = work + "/disk.img", ntfs_disk = work + "/ntfs.img";
    std::printf("making the disks...\n");
    std::fflush(stdout);
    make_listing_disk(disk, work);
    make_undelete_disk(ntfs_disk, work);

    auto sidecar = testdisk::TestDiskSidecar::discover({{}, std::string(kTestDisk), false});
    if (!sidecar) die(sidecar.error().text());
    int n = 0;
    auto fresh = [&](const std::string& stem) {
        const std::string path = work + "/" + stem + std::to_string(++n);
        fs::remove_all(path);
        return path;
    };
    auto job_for = [&](testdisk::TestDiskPlan plan, const std::string& source) {
        testdisk::TestDiskJob job;
        job.source = source;
        job.job_directory = fresh("driver");
        job.plan = std::move(plan);
        return job;
    };

    // The callers list a disk, then search it: the pair is what is compared; its two parts follow.
    auto list_by_hand = [&] { const auto j = fresh("hand"); return by_hand({"-lu", disk}, j, j); };
    auto search_by_hand = [&] {
        const auto j = fresh("hand");
        return by_hand(bench_support::testdisk_script(j, disk, "analyze,search"), j, j);
    };
    auto list_by_driver = [&] {
        return through_driver(*sidecar, job_for({testdisk::TestDiskPlan::PartitionList{}}, disk));
    };
    auto search_by_driver = [&] { return through_driver(*sidecar, job_for({testdisk::TestDiskPlan::Search{}}, disk)); };
    compare("listing, then analysis and search, of an 8 GiB disk", rounds,
            [&] { return list_by_hand() + search_by_hand(); }, [&] { return list_by_driver() + search_by_driver(); });
    compare("  the listing alone", rounds, list_by_hand, list_by_driver);
    compare("  the analysis and search alone", rounds, search_by_hand, search_by_driver);
    compare(
        "undelete of 2,005 NTFS files", rounds,
        [&] {
            const auto j = fresh("hand");
            const auto out = fresh("restored");
            fs::create_directories(out);
            const double seconds =
                by_hand(bench_support::testdisk_script(j, ntfs_disk, "advanced,1,undelete,allundelete"), j, out);
            fs::remove_all(out);  // 280 MB a round
            return seconds;
        },
        [&] {
            auto job = job_for({testdisk::TestDiskPlan::UndeleteAll{{testdisk::TestDiskUndeleteFilesystem::Ntfs, 1}}},
                               ntfs_disk);
            job.recovery_destination = fresh("restored");
            const double seconds = through_driver(*sidecar, job);
            fs::remove_all(*job.recovery_destination);
            return seconds;
        });

    // One poll over three full captures of 64 KiB each, on a finished run: blank lines in stderr,
    // so that the poll reads on through the screen and the log, its costliest path.
    testdisk::TestDiskJob polled = job_for({testdisk::TestDiskPlan::Search{}}, disk);
    auto process = sidecar->launch(polled);
    if (!process) die(process.error().text());
    auto fill = [](const std::string& line) {
        std::string capture;
        while (capture.size() + line.size() <= testdisk::capture_tail_bytes) capture += line;
        return capture + std::string(testdisk::capture_tail_bytes - capture.size(), '\n');
    };
    const std::string screen_line = "\x1b[6;22H" + std::string(60, 'x') + "\r\n";
    auto timed_poll = [&] {
        const auto start = Clock::now();
        if (!process->poll()) die("poll failed");
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> first, later;
    for (int round = 0; round < 20; ++round) {
        // 64 KiB more in each: the next poll reads every tail whole and feeds the screen anew.
        for (const auto& [name, line] : {std::pair{"/testdisk.stderr.log", std::string(80, ' ') + "\n"},
                                         std::pair{"/testdisk.stdout.log", screen_line},
                                         std::pair{"/testdisk.log", std::string(80, 'x') + "\n"}})
            std::ofstream(polled.job_directory + name, std::ios::binary | std::ios::app) << fill(line);
        first.push_back(timed_poll());
        for (int i = 0; i < 10; ++i) later.push_back(timed_poll());
    }
    std::printf("one poll over three full 64 KiB captures: %.3f ms with the screen fed, %.3f ms after\n",
                median(first), median(later));
    (void)std::move(*process).wait();
    return 0;
}

int main(int argc, char** argv) {
    return bench_support::report_failure("testdisk_bench", [&] { return run_bench(argc, argv); });
}
