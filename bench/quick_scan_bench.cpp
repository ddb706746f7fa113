// Quick scan of a real tree (walk, inspection of every candidate file, found files handed to a
// sink that discards them) against its peer in the same run: `find` listing every file with an
// extension the format registry knows and `head -c 262144` reading each of them. Both run warm,
// in alternating rounds; the medians are compared.
// Usage: quick_scan_bench [ROOT] [ROUNDS]     (defaults: /usr/share, 7)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/process.hpp"
#include "bench_support.hpp"
#include "found_files/scan.hpp"

namespace process = oskavel_core::base::process;
namespace scan = oskavel_core::found_files::scan;
using Clock = std::chrono::steady_clock;

namespace {

process::Command peer_command(const std::string& root) {
    const std::string pattern = ".*\\." + bench_support::known_extensions_alternation();
    process::Command command;
    command.program = "/usr/bin/find";
    command.args = {root, "-type", "f", "-regextype", "posix-extended", "-iregex", pattern,
                    "-exec", "/usr/bin/head", "-c", "262144", "{}", "+"};
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    return command;
}

double run_peer(const std::string& root) {
    const auto start = Clock::now();
    auto ran = process::run(peer_command(root));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ran) {
        std::fprintf(stderr, "find could not run: %s\n", ran.error().message.c_str());
        std::exit(1);
    }
    return seconds;
}

struct ScanRun {
    double seconds = 0;
    oskavel_core::found_files::models::DirectoryScanSummary summary;
};

ScanRun run_scan(const std::string& root) {
    std::atomic<bool> cancel{false};
    std::uint64_t received = 0;
    auto progress = [](const oskavel_core::found_files::models::ScanProgress&) {};
    auto sink = [&](std::span<const oskavel_core::found_files::models::RecoveryItem> batch)
        -> oskavel_core::base::errors::IoResult<void> {
        received += batch.size();
        return {};
    };
    scan::ScanLimits limits;
    limits.max_entries = 10'000'000;
    const auto start = Clock::now();
    auto summary = scan::scan_directory_impl(root, limits, cancel, 1000, progress, sink, 1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!summary) {
        std::fprintf(stderr, "the scan failed: %s\n", summary.error().message.c_str());
        std::exit(1);
    }
    return {seconds, std::move(*summary)};
}

// Empties the page cache so the next run reads from the disk; false when we may not.
bool drop_caches() {
    ::sync();
    std::FILE* control = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!control) return false;
    const bool written = std::fputs("3\n", control) >= 0;
    return std::fclose(control) == 0 && written;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = argc > 1 ? argv[1] : "/usr/share";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    // One untimed run of each, so both read from a warm cache.
    run_peer(root);
    const ScanRun warm = run_scan(root);

    std::vector<double> ours;
    std::vector<double> peer;
    for (int i = 0; i < rounds; ++i) {
        peer.push_back(run_peer(root));
        ours.push_back(run_scan(root).seconds);
    }
    const double ours_median = median(ours);
    const double peer_median = median(peer);
    std::printf("quick scan of %s: %llu entries, %llu found files, %llu bytes examined, %llu warnings\n",
                root.c_str(), static_cast<unsigned long long>(warm.summary.scanned_entries),
                static_cast<unsigned long long>(warm.summary.discovered_items),
                static_cast<unsigned long long>(warm.summary.bytes_examined),
                static_cast<unsigned long long>(warm.summary.warning_count));
    std::printf("  quick scan          %8.3f s (median of %d)\n", ours_median, rounds);
    std::printf("  find + head         %8.3f s (median of %d)\n", peer_median, rounds);
    std::printf("  ratio quick scan / find + head: %.2fx warm (goal <= 1.5x)\n", ours_median / peer_median);

    // Cold: each run after the page cache was emptied (needs root).
    std::vector<double> ours_cold;
    std::vector<double> peer_cold;
    for (int i = 0; i < 3 && drop_caches(); ++i) {
        peer_cold.push_back(run_peer(root));
        if (!drop_caches()) break;
        ours_cold.push_back(run_scan(root).seconds);
    }
    if (ours_cold.size() == peer_cold.size() && !ours_cold.empty()) {
        std::printf("  quick scan, cold    %8.3f s (median of %zu)\n", median(ours_cold), ours_cold.size());
        std::printf("  find + head, cold   %8.3f s (median of %zu)\n", median(peer_cold), peer_cold.size());
        std::printf("  ratio quick scan / find + head: %.2fx cold\n", median(ours_cold) / median(peer_cold));
    } else {
        std::printf("  (no cold figures: emptying the page cache needs root)\n");
    }
    return 0;
}
