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

#include "base/process.hpp"
#include "engines/launch.hpp"
#include "filesystem.hpp"
#include "host.hpp"
#include "linux_host/disk_tools.hpp"
#include "state.hpp"

namespace process = oskavel_core::base::process;
namespace fs = std::filesystem;
namespace filesystem = oskavel_desktop::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "filesystem_analysis_bench: %s\n", message.c_str());
    std::exit(1);
}

std::string run(const std::string& program, std::vector<std::string> args, const std::string& input = {},
                const std::optional<std::string>& directory = std::nullopt) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    if (directory) command.working_directory = *directory;
    if (!input.empty()) command.stdin_source = process::Bytes{input};
    auto ran = process::run(command);
    if (!ran || !ran->status.success()) die(program + " failed: " + (ran ? ran->stderr_bytes : ran.error().message));
    return ran->stdout_bytes;
}

// The application keeps its catalog and job directories on a volume the disk inventory knows: an
// ext4 loop disk mounted for the run (needs root).
struct DataDisk {
    std::string image, mount_point, node;
    DataDisk(const std::string& work) : image(work + "/data-disk.img"), mount_point(work + "/data") {
        run("/usr/bin/truncate", {"-s", "256M", image});
        run("/usr/sbin/mkfs.ext4", {"-q", "-F", image});
        node = run("/usr/sbin/losetup", {"--find", "--show", image});
        while (!node.empty() && node.back() == '\n') node.pop_back();
        fs::create_directories(mount_point);
        run("/bin/mount", {node, mount_point});
    }
    ~DataDisk() {
        run("/bin/umount", {"-l", mount_point});
        run("/usr/sbin/losetup", {"-d", node});
    }
};

// TestDisk by hand as the driver starts it: its engine environment, no input, its outputs in files
// (the deep search runs far faster when its output is a pipe, which no run of the application has).
double by_hand(const std::vector<std::string>& args, const std::string& directory) {
    fs::create_directories(directory);
    const int out = ::open((directory + "/testdisk.stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = ::open((directory + "/testdisk.stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    process::Command command;
    command.program = "/usr/bin/testdisk";
    command.args = args;
    command.environment = oskavel_core::engines::environment_with(oskavel_core::engines::engine_environment());
    command.working_directory = directory;
    command.stdin_source = process::NullDevice{};
    command.stdout_target = process::UseFd{out};
    command.stderr_target = process::UseFd{err};
    const auto start = Clock::now();
    auto child = process::spawn(std::move(command));
    if (!child) die("testdisk: " + child.error().message);
    auto status = child->wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(out);
    ::close(err);
    if (!status || !status->success()) die("testdisk by hand failed");
    return seconds;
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string work = base + "/oskavel-filesystem-analysis-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string image = work + "/disk.img";
    run("/usr/bin/truncate", {"-s", "2G", image});
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    std::optional<DataDisk> data(std::in_place, work);
    auto opened = oskavel_desktop::state::AppState::open(data->mount_point + "/recovery-catalog.sqlite3");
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
