// The filesystem analysis command, from its start to "filesystem-complete" (both TestDisk runs under
// the job's supervision, the merge, the stored record), against the same two runs of TestDisk
// started by hand: `testdisk -lu IMAGE`, then `testdisk /log /cmd IMAGE analyze,search`, on a 2 GiB
// sparse image, so that the deep search reads the whole disk, its pages dropped from the cache
// before every run and all free memory but 4 GiB backed again right before it, as a desktop's is.
// The two sides take turns at going first; the ratio of the medians and the median of the rounds'
// own ratios should each stay at or below 1.1.
// "warm" leaves the image in the cache instead (read once before the first round) and starts each
// side at once: the search then takes a fraction of a second, so what the command adds shows
// instead of hiding in the cache refill, whose cost on a virtual machine varies from run to run.
// Also printed: where the command's time goes (its set-up until the command returns; from there
// until each run's exit is seen, so that what the job does before a run (its thread's start, or
// collecting the run before, then the checks and the launch) counts with that run; the end from
// the last exit to the event) beside the two runs by hand, and how many volume resolutions the
// command's checks made per job, and their time.
// Needs root: the application's data lives on a loop disk.
// Usage: filesystem_analysis_bench [WORK_DIR] [ROUNDS] [cold|warm]     (defaults: /var/tmp, 5, cold)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "domain/host.hpp"
#include "domain/state.hpp"
#include "startup/state_repair.hpp"
#include "engines/launch.hpp"
#include "features/filesystem/requests.hpp"
#include "platform/linux_host/disk_tools.hpp"

namespace fs = std::filesystem;
namespace filesystem = oskavel_desktop::filesystem;
using bench_support::Clock;
using bench_support::die;
using bench_support::median;
using bench_support::run;
using bench_support::seconds_since;

namespace {

constexpr std::uint64_t kImageBytes = 2ULL << 30;  // sparse: the deep search reads it all

// TestDisk by hand as the driver starts it.
double by_hand(const std::vector<std::string>& args, const std::string& directory) {
    return bench_support::engine_by_hand("/usr/bin/testdisk", args, directory, directory);
}

// Drops the image's pages from the page cache, so that every run reads the disk as a first analysis
// does (a warm 2 GiB sparse image is searched in a fraction of a second), then backs all free
// memory but 4 GiB again (bench_support's back_free_memory says why): the search refills the cache
// with the whole image, and on a virtual machine whose host takes freed memory back, a side would
// otherwise be timed on pages the host still backs or on pages it took, by luck; a desktop's are
// always at hand.
void start_cold(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("cannot evict " + image);
    ::close(fd);
    bench_support::back_free_memory(kImageBytes);
}

// Remembers when "filesystem-complete" arrives, and when each run's exit was seen (its progress
// event with the phase "complete").
class CompletionSink final : public oskavel_desktop::host::EventSink {
public:
    std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (event == "filesystem-progress" && payload.find(R"("phase":"complete")") != std::string::npos)
            runs_ended_.push_back(now);
        if (event != "filesystem-complete") return {};
        payload_ = std::move(payload);
        done_ = true;
        arrived_.notify_all();
        return {};
    }
    // The payload of "filesystem-complete", and the moments each run's exit was seen.
    std::pair<std::string, std::vector<Clock::time_point>> wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return done_; });
        done_ = false;
        return {payload_, std::exchange(runs_ended_, {})};
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool done_ = false;
    std::string payload_;
    std::vector<Clock::time_point> runs_ended_;
};

double milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

}  // namespace

int run_bench(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string mode = argc > 3 ? argv[3] : "cold";
    if (mode != "cold" && mode != "warm") die("the mode is cold or warm");
    const bool cold = mode == "cold";
    const std::string work = base + "/oskavel-filesystem-analysis-bench";
    // Before any thread starts; a signal ends the run before its next round, through the teardown below.
    const bench_support::StopSignals stop;
    const bench_support::ScratchDirectory work_dir(work);
    const std::string image = work + "/disk.img";
    run("/usr/bin/truncate", {"-s", std::to_string(kImageBytes), image});
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // The application keeps its catalog and job directories on a volume the disk inventory knows.
    std::optional<bench_support::LoopFilesystem> data(std::in_place, work, "data", 256ull << 20);
    auto opened = oskavel_desktop::state_repair::open_state(data->path() + "/recovery-catalog.sqlite3");
    if (!opened) die("cannot open the catalog: " + opened.error().message);
    std::optional<oskavel_desktop::state::AppState> state(std::move(*opened));
    auto sink = std::make_shared<CompletionSink>();
    const oskavel_desktop::host::AppHandle app(sink, oskavel_desktop::host::program_directories());
    const auto [host, counting] = bench_support::counted_host();
    std::vector<bench_support::CountingTools::Tally> tallies;
    filesystem::StartFilesystemAnalysisRequest request;
    request.source = oskavel_desktop::sources::RecoverySourceRef(oskavel_desktop::sources::DiskImageSource{image});

    std::vector<double> command_times, hand_times;
    // Milliseconds: the command's set-up, its two runs and its end; the two runs by hand.
    std::vector<double> set_up, listing, search, end, hand_listing, hand_search;
    auto command_side = [&] {
        if (cold) start_cold(image);
        (void)counting->take();
        auto start = Clock::now();
        auto started = filesystem::start_filesystem_analysis_inner(app, host, *state, request);
        const auto returned = Clock::now();
        if (!started) die("the analysis did not start: " + started.error().text());
        const auto [payload, runs_ended] = sink->wait();
        const auto completed = Clock::now();
        command_times.push_back(seconds_since(start));
        tallies.push_back(counting->take());
        if (payload.find(R"("error":null)") == std::string::npos) die("the analysis failed: " + payload);
        if (runs_ended.size() != 2) die("the analysis did not run TestDisk twice");
        set_up.push_back(milliseconds(returned - start));
        listing.push_back(milliseconds(runs_ended[0] - returned));
        search.push_back(milliseconds(runs_ended[1] - runs_ended[0]));
        end.push_back(milliseconds(completed - runs_ended[1]));
    };
    auto hand_side = [&](int round) {
        const std::string hand = work + "/hand-" + std::to_string(round);
        if (cold) start_cold(image);
        // Both runs from a thread of their own, as the job starts its two runs from its thread.
        bench_support::on_own_thread([&] {
            hand_listing.push_back(1000 * by_hand({"-lu", image}, hand + "/list"));
            hand_search.push_back(1000 * by_hand({"/logname", hand + "/search/testdisk.log", "/log", "/cmd", image,
                                                  "analyze,search"},
                                                 hand + "/search"));
        });
        hand_times.push_back((hand_listing.back() + hand_search.back()) / 1000);
    };
    if (!cold) {  // the whole image into the cache
        const std::string warming = work + "/hand-warming";
        (void)by_hand({"/logname", warming + "/testdisk.log", "/log", "/cmd", image, "analyze,search"}, warming);
    }
    for (int round = 0; round < rounds; ++round) {
        stop.stop_if_signalled();
        if (round % 2 == 0) {
            command_side();
            hand_side(round);
        } else {
            hand_side(round);
            command_side();
        }
        std::printf("round %d (%s first): command %.3f s, by hand %.3f s\n", round + 1, round % 2 == 0 ? "command" : "hand",
                    command_times.back(), hand_times.back());
        std::fflush(stdout);
    }
    const double command = median(command_times), hand = median(hand_times);
    std::printf("%s: analysis to filesystem-complete: median %.3f s; testdisk -lu + analyze,search by hand: median %.3f s; "
                "excess %.3f s, ratio %.3fx; median of the rounds' ratios %.3fx (limit 1.1x for each)\n",
                mode.c_str(), command, hand, command - hand, command / hand,
                median(bench_support::round_ratios(command_times, hand_times)));
    std::printf("where the command's time goes, medians: set-up to the command's return %.0f ms; from there to the "
                "listing's exit %.0f ms (the listing by hand %.0f ms); from there to the search's exit %.0f ms (the "
                "search by hand %.0f ms); the end to the event %.0f ms\n",
                median(set_up), median(listing), median(hand_listing), median(search), median(hand_search),
                median(end));
    bench_support::print_inventory_cost("the analysis's checks", tallies);
    state.reset();
    data.reset();
    return 0;
}

int main(int argc, char** argv) {
    return bench_support::report_failure("filesystem_analysis_bench", [&] { return run_bench(argc, argv); });
}
