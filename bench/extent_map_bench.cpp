// Extent map at scale:
//   - the time of one range update at 1,000, 100,000 and 1,000,000 extents, side by side: splits
//     and merges in the middle of the map, as retry passes make them; the goal is a logarithmic
//     cost, the 1,000,000 figure within 3x the 1,000 one;
//   - encode+save and load of a 1,000,000-extent map, with time and peak memory, next to Python's
//     json.load of the same file.
// Usage: extent_map_bench [DIRECTORY]
//        extent_map_bench save FILE | load FILE   (one measured step, run as a child)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imaging/map.hpp"
#include "imaging/map_json.hpp"
#include "imaging/map_store.hpp"

namespace acq = oskavel_core::imaging;
using Clock = std::chrono::steady_clock;
using State = acq::AcquisitionExtentState;

namespace {

constexpr std::uint64_t kUnit = 4096;  // a 4 GB source for a million extents: 10-digit offsets

acq::AcquisitionMap striped(std::size_t count) {
    const std::uint64_t capacity = count * kUnit;
    auto map = acq::AcquisitionMap::create({"disk-media-0123456789", capacity, 512, "sha256:source-fingerprint"},
                                           {"artifact-0123456789", capacity}, acq::AcquisitionOptions{});
    if (!map) std::abort();
    std::vector<acq::AcquisitionExtent> extents;
    extents.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Recovered runs separated by unreadable ones, as a damaged disk leaves them after a pass.
        const State state = i % 2 == 0 ? State::recovered() : State::unreadable(static_cast<std::uint16_t>(1 + i % 4 / 2));
        extents.push_back({i * kUnit, kUnit, state});
    }
    map->extents = acq::ExtentList(extents);
    return std::move(*map);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A retry pass re-reads the middle of an unreadable run: a piece comes back (split in three) and
// the next update fails it again with the run's attempts (merged back into one).
double update_nanoseconds(std::size_t size) {
    const std::size_t count = size - 2;  // room for the split's two new extents under the cap
    acq::AcquisitionMap map = striped(count);
    acq::AcquisitionProgress progress;
    for (const auto& e : map.extents) {
        (e.state.kind == State::Kind::Recovered ? progress.recovered_bytes : progress.unreadable_bytes) += e.length;
    }
    std::mt19937_64 random(1);
    const std::size_t updates = 200'000;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < updates / 2; ++i) {
        const std::size_t index = (count / 4 + random() % (count / 2)) | 1;  // an unreadable extent
        const acq::AcquisitionExtent extent = map.extents[index];
        const std::uint64_t offset = extent.offset + 512 * (1 + random() % 6);
        if (auto ok = map.set_state_with_progress(offset, 512, State::recovered(), progress); !ok) {
            std::fprintf(stderr, "%s\n", ok.error().to_string().c_str());
            std::abort();
        }
        if (auto ok = map.set_state_with_progress(offset, 512, extent.state, progress); !ok) {
            std::fprintf(stderr, "%s\n", ok.error().to_string().c_str());
            std::abort();
        }
    }
    const double ns = seconds_since(start) * 1e9 / static_cast<double>(updates);
    if (auto ok = map.validate(); map.extents.size() != count || !ok) {
        std::fprintf(stderr, "%zu extents: %s\n", map.extents.size(), ok ? "valid" : ok.error().to_string().c_str());
        std::abort();
    }
    return ns;
}

struct Run {
    double seconds = 0;      // wall time
    double cpu_seconds = 0;  // user and system time: steadier on a busy machine
    long peak_kib = 0;
    bool ok = false;
};

Run run_child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {seconds_since(start), cpu, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

int child_step(const std::string& step, const std::string& file) {
    if (step == "save") {
        const acq::AcquisitionMap map = striped(1'000'000);
        return acq::FileAcquisitionMapStore(file).save(map) ? 0 : 1;
    }
    auto loaded = acq::FileAcquisitionMapStore(file).load();
    return loaded && *loaded && (*loaded)->extents.size() == 1'000'000 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) return child_step(argv[1], argv[2]);
    const std::string dir = argc > 1 ? argv[1] : "/tmp";

    std::printf("range update (split, then merge back) in the middle of the map\n");
    std::printf("%12s %12s %12s\n", "1,000", "100,000", "1,000,000");
    const double small = update_nanoseconds(1'000);
    const double middle = update_nanoseconds(100'000);
    const double large = update_nanoseconds(1'000'000);
    std::printf("%9.0f ns %9.0f ns %9.0f ns   (1,000,000 / 1,000: %.2fx, goal <= 3x)\n", small, middle, large,
                large / small);

    const std::string file = dir + "/extent_map_bench." + std::to_string(::getpid()) + ".map.json";
    const std::string self = "/proc/self/exe";
    char exe[4096];
    const ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
    if (n <= 0) return 1;
    exe[n] = '\0';

    const Run save = run_child({exe, "save", file});
    FILE* f = std::fopen(file.c_str(), "rb");
    long bytes = 0;
    if (f) {
        std::fseek(f, 0, SEEK_END);
        bytes = std::ftell(f);
        std::fclose(f);
    }
    const Run load = run_child({exe, "load", file});
    const Run python = run_child({"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", file});
    std::remove(file.c_str());
    if (!save.ok || !load.ok || !python.ok) {
        std::printf("a step failed\n");
        return 1;
    }
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("\n1,000,000-extent map, %.1f MiB of JSON (times include process start)\n", mib);
    std::printf("%-28s %8s %8s %10s %10s\n", "", "wall s", "cpu s", "peak MiB", "peak/file");
    for (const auto& [name, run] : {std::pair{"encode+save (with the map)", save}, std::pair{"load", load},
                                    std::pair{"python3 json.load", python}}) {
        std::printf("%-28s %8.2f %8.2f %10.0f %10.2f\n", name, run.seconds, run.cpu_seconds, run.peak_kib / 1024.0,
                    run.peak_kib / 1024.0 / mib);
    }
    std::printf("load vs python3: %.2fx the wall time, %.2fx the cpu time, %.2fx the memory\n",
                load.seconds / python.seconds, load.cpu_seconds / python.cpu_seconds,
                static_cast<double>(load.peak_kib) / static_cast<double>(python.peak_kib));
    return 0;
}
