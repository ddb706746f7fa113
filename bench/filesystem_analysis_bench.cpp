// The filesystem analysis command, from its start to "filesystem-complete" (both TestDisk runs under
// the job's supervision, the merge, the stored record), against the same two runs of TestDisk
// started by hand: `testdisk -lu IMAGE`, then `testdisk /log /cmd IMAGE analyze,search`, on a 2 GiB
// sparse image, so that the deep search reads the whole disk, its pages dropped from the cache
// before every run. Rounds alternate, medians compared; the ratio should stay at or below 1.1.
// Needs root: the application's data lives on a loop disk.
// Usage: filesystem_analysis_bench [WORK_DIR] [ROUNDS]     (defaults: /var/tmp, 3)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engines/launch.hpp"
#include "filesystem.hpp"
#include "host.hpp"
#include "linux_host/disk_tools.hpp"
#include "state.hpp"

namespace fs = std::filesystem;
namespace filesystem = oskavel_desktop::filesystem;
using bench_support::Clock;
using bench_support::die;
using bench_support::median;
using bench_support::run;
using bench_support::seconds_since;

namespace {

// TestDisk by hand as the driver starts it.
double by_hand(const std::vector<std::string>& args, const std::string& directory) {
    return bench_support::engine_by_hand("/usr/bin/testdisk", args, directory, directory);
}

// Drops the image's pages from the page cache, so that every run reads the disk as a first analysis
// does (a warm 2 GiB sparse image is searched in a fraction of a second).
void evict(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("cannot evict " + image);
    ::close(fd);
}

// Remembers when "filesystem-complete" arrives.
class CompletionSink final : public oskavel_desktop::host::EventSink {
public:
    std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
        if (event != "filesystem-complete") return {};
        std::lock_guard lock(mutex_);
        payload_ = std::move(payload);
        done_ = true;
        arrived_.notify_all();
        return {};
    }
    std::string wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return done_; });
        done_ = false;
        return payload_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool done_ = false;
    std::string payload_;
};

}  // namespace

int run_bench(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string work = base + "/oskavel-filesystem-analysis-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string image = work + "/disk.img";
    run("/usr/bin/truncate", {"-s", "2G", image});
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // The application keeps its catalog and job directories on a volume the disk inventory knows.
    std::optional<bench_support::LoopFilesystem> data(std::in_place, work, "data", 256ull << 20);
    auto opened = oskavel_desktop::state::AppState::open(data->path() + "/recovery-catalog.sqlite3");
    if (!opened) die("cannot open the catalog: " + opened.error().message);
    std::optional<oskavel_desktop::state::AppState> state(std::move(*opened));
    auto sink = std::make_shared<CompletionSink>();
    const oskavel_desktop::host::AppHandle app(sink, oskavel_desktop::host::program_directories());
    const auto host = oskavel_desktop::linux_host::disk_tools::host();
    filesystem::StartFilesystemAnalysisRequest request;
    request.source = oskavel_desktop::sources::RecoverySourceRef(oskavel_desktop::sources::DiskImageSource{image});

    std::vector<double> command_times, hand_times;
    for (int round = 0; round < rounds; ++round) {
        evict(image);
        auto start = Clock::now();
        auto started = filesystem::start_filesystem_analysis_inner(app, host, *state, request);
        if (!started) {
            std::fprintf(stderr, "filesystem_analysis_bench: the analysis did not start: %s\n", started.error().c_str());
            state.reset();
            data.reset();
            return 1;
        }
        const std::string payload = sink->wait();
        command_times.push_back(seconds_since(start));
        if (payload.find(R"("error":null)") == std::string::npos) die("the analysis failed: " + payload);

        const std::string hand = work + "/hand-" + std::to_string(round);
        evict(image);
        hand_times.push_back(by_hand({"-lu", image}, hand + "/list") +
                             by_hand({"/logname", hand + "/search/testdisk.log", "/log", "/cmd", image, "analyze,search"},
                                     hand + "/search"));
        std::printf("round %d: command %.2f s, by hand %.2f s\n", round + 1, command_times.back(), hand_times.back());
    }
    const double command = median(command_times), hand = median(hand_times);
    std::printf("analysis to filesystem-complete: median %.2f s; testdisk -lu + analyze,search by hand: median %.2f s; "
                "ratio %.3fx (limit 1.1x)\n",
                command, hand, command / hand);
    state.reset();
    data.reset();
    fs::remove_all(work);
    return 0;
}

int main(int argc, char** argv) {
    return bench_support::report_failure("filesystem_analysis_bench", [&] { return run_bench(argc, argv); });
}
