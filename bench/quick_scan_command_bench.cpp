// The whole quick scan as the page starts it (the command registry, start_scan, the scan thread,
// the catalog with its full-text index, the events) until "scan-complete", against its peer in
// the same run: `find` listing the entries the scan visits (the same walk order, cut where the
// scan's entry limit cuts it) and `head -c 262144` reading every one with an extension the format
// registry knows. Rounds alternate which goes first; medians are compared. Each side, and the
// catalog's share of the split below, starts with all free memory but 4 GiB backed again, untimed,
// as a desktop's is (see bench_support's back_free_memory). Also printed: how the time splits
// between the walk, the inspection of files, building the rows and the catalog, and the peak
// resident size of each run above the process's size before it, with the part of it that is
// SQLite's own heap; and, before anything else, the process's peak after ten scans of the first
// tree against its peak after one, to show that memory does not grow from scan to scan.
//
// Two trees, each on an ext4 filesystem of its own on a loop device: FILES small files made by the
// benchmark (1000 to a folder: PNG, JPEG and text files, and a quarter that no format claims), and
// a copy of /usr/share. Needs root.
// Usage: quick_scan_command_bench [FILES[,FILES...]] [ROUNDS] [WORK_DIR] [TREES]
//        defaults: 1000000, 5, /var/tmp, both; TREES is made, share or both. With several sizes a
//        tree of each is made and measured in turn, and a closing table sets the peak resident
//        sizes side by side. The command walks 250,000 entries at most: for a made tree larger than
//        that, the walk and the catalog on their own go on over the whole tree and the peak is read
//        at every 100,000th found file and after the closing checkpoint, to show whether the scan's
//        memory grows with the files found.
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "bench_support.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/jobs.hpp"
#include "features/scanning/quick_scan.hpp"
#include "found_files/scan.hpp"

namespace json = oskavel_core::base::json;
namespace scan = oskavel_core::found_files::scan;
namespace models = oskavel_core::found_files::models;
namespace fs = std::filesystem;
namespace desktop = oskavel_desktop;

namespace {

using bench_support::Clock;
using bench_support::die;
using bench_support::LoopFilesystem;
using bench_support::median;
using bench_support::member;
using bench_support::run;
using bench_support::seconds_since;

void write_bytes(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("cannot write " + path);
    ::close(fd);
}

// `files` small files, 1000 to a folder, 100 folders to a parent.
void make_tree(const std::string& root, std::uint64_t files) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0\x90\x91\x68\x36", 33);
    const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xd9", 22);
    for (std::uint64_t i = 0; i < files; ++i) {
        const std::string folder = root + "/p" + std::to_string(i / 100'000) + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) fs::create_directories(folder);
        const std::string name = folder + "/f" + std::to_string(i);
        switch (i % 4) {
            case 0: write_bytes(name + ".png", png + std::to_string(i)); break;
            case 1: write_bytes(name + ".jpg", jpeg + std::to_string(i)); break;
            case 2: write_bytes(name + ".txt", "note " + std::to_string(i) + "\n"); break;
            default: write_bytes(name + ".bin3", "data " + std::to_string(i)); break;
        }
    }
}

// The fresh pages a scan can fill with its catalog, its log and SQLite's heap: well under this.
constexpr std::uint64_t kScanFillBytes = 1ULL << 30;

// --- the peer

// find lists the entries in the walk's order (the root first, then depth first in directory
// order), head keeps as many as the scan visited, grep keeps the regular files with a known
// extension, and head reads each of them. `tail` replaces the reading (to count the files).
std::string peer_script(const std::string& root, std::uint64_t entries, const std::string& tail) {
    return "/usr/bin/find '" + root + "' -printf '%y %p\\0' | /usr/bin/head -z -n " + std::to_string(entries) +
           " | /bin/grep -z -i -E '^f .*\\." + bench_support::known_extensions_alternation() + "$' | /bin/sed -z 's/^f //' | " + tail;
}

// Started from a thread of its own, as the scan runs on threads the command starts.
double run_peer(const std::string& script) {
    double seconds = 0;
    bench_support::on_own_thread([&] {
        const auto start = Clock::now();
        run("/bin/sh", {"-c", script});
        seconds = seconds_since(start);
    });
    return seconds;
}

// --- resident size

// Hands freed heap back to the system (so that a run cannot hide its growth in memory an earlier
// one freed), then resets the process's peak resident size to its current size, and SQLite's
// record of the most heap it held.
void reset_peak() {
    ::malloc_trim(0);
    // Unreset, the peak read after this run would be the highest of every run before it.
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5\n" << std::flush;
    if (!refs) die("cannot reset the peak resident size (/proc/self/clear_refs)");
    sqlite3_int64 current = 0, highest = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 1);
    sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &current, &highest, 1);
}

// What SQLite's page caches hold on its heap now and at their most since the last call (or
// reset_peak), in KiB; the record of their most starts again from what they hold now.
std::pair<std::uint64_t, std::uint64_t> sqlite_page_cache_kib() {
    sqlite3_int64 current = 0, highest = 0;
    sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &current, &highest, 1);
    return {static_cast<std::uint64_t>(current) / 1024, static_cast<std::uint64_t>(highest) / 1024};
}

// SQLite's heap now and at its most since reset_peak, in KiB: its page caches, statements and
// the full-text index's pending terms, all of which the catalog bounds.
std::pair<std::uint64_t, std::uint64_t> sqlite_heap_kib() {
    sqlite3_int64 current = 0, highest = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0);
    return {static_cast<std::uint64_t>(current) / 1024, static_cast<std::uint64_t>(highest) / 1024};
}

// "VmHWM" or "VmRSS" of this process, in KiB.
std::uint64_t status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

// --- the product

class Product {
public:
    explicit Product(const std::string& data_dir) : driver_(data_dir, {}) {}

    // The folder reference the page sends after resolving `folder`.
    std::string folder_source(const std::string& folder) {
        using bench_support::json_text;
        const json::Value volume =
            member(driver_.call("resolve_source_volume", R"({"request":{"sourcePath":)" + json_text(folder) + "}}"),
                   "volume");
        return R"({"kind":"folder","path":)" + json_text(folder) + R"(,"expectedVolumeId":)" +
               json_text(member(volume, "id").text) + R"(,"expectedSelectionToken":)" +
               json_text(member(volume, "selectionToken").text) + "}";
    }

    struct Scan {
        bench_support::CommandDriver::Completed done;
        std::uint64_t peak_kib = 0;  // above the size before the scan
        std::uint64_t peak_total_kib = 0;
        std::uint64_t sqlite_peak_kib = 0;  // SQLite's own heap at its most, above its size before
    };

    // start_scan until its "scan-complete"; the job is deleted afterwards.
    Scan quick_scan(const std::string& source) {
        reset_peak();
        const std::uint64_t before = status_kib("VmRSS:");
        const std::uint64_t sqlite_before = sqlite_heap_kib().first;
        const auto done =
            driver_.scan_until_complete(R"({"source":)" + source + R"(,"scanKind":"quick"})", std::chrono::minutes(30));
        const std::uint64_t peak = status_kib("VmHWM:");
        const std::uint64_t sqlite_peak = sqlite_heap_kib().second;
        Scan result{done, peak > before ? peak - before : 0, peak,
                    sqlite_peak > sqlite_before ? sqlite_peak - sqlite_before : 0};
        driver_.delete_last_job();
        return result;
    }

    // The process's peak resident size after each of `scans` scans of `source` run one after
    // another, in KiB: nothing is handed back or reset in between, as nothing is in a window that
    // scans again and again. Each job is deleted before the next scan starts.
    std::vector<std::uint64_t> peaks_over_scans(const std::string& source, int scans) {
        std::vector<std::uint64_t> peaks;
        for (int i = 0; i < scans; ++i) {
            (void)driver_.scan_until_complete(R"({"source":)" + source + R"(,"scanKind":"quick"})",
                                              std::chrono::minutes(30));
            driver_.delete_last_job();
            peaks.push_back(status_kib("VmHWM:"));
        }
        return peaks;
    }

private:
    bench_support::CommandDriver driver_;
};

// --- the split

// A job id made as the command makes its own ("scan-", the time, the process and a sequence): every
// row's key starts with it, so a shorter one would understate the catalog's size and writes.
std::string split_job_id() { return desktop::jobs::make_job_id("scan", 0); }

struct Split {
    double walk = 0, inspection = 0, rows = 0, catalog = 0;
};

// The walk alone, over as many entries as the scan visits.
double time_walk(const std::string& root, std::uint64_t entries) {
    const auto start = Clock::now();
    scan::DirectoryWalker walker(root, desktop::scanning::quick_scan::kMaxDepth);
    for (std::uint64_t seen = 0; seen < entries;) {
        const auto step = walker.next();
        if (step == scan::DirectoryWalker::Step::Done) break;
        if (step == scan::DirectoryWalker::Step::Entry) ++seen;
    }
    return seconds_since(start);
}

// The walk and inspection as the command's limits set them; the found files are kept only when
// `keep` is given, so that the timed runs copy none of them.
double time_inspection(const std::string& root, std::vector<models::RecoveryItem>* keep) {
    std::atomic<bool> cancel{false};
    if (keep != nullptr) keep->clear();
    auto progress = [](const models::ScanProgress&) {};
    auto sink = [&](std::span<const models::RecoveryItem> batch) -> oskavel_core::base::errors::IoResult<void> {
        if (keep != nullptr) keep->insert(keep->end(), batch.begin(), batch.end());
        return {};
    };
    const scan::ScanLimits limits{.max_entries = desktop::scanning::quick_scan::kMaxEntries,
                                  .max_depth = desktop::scanning::quick_scan::kMaxDepth,
                                  .include_unrecognized = false};
    const auto start = Clock::now();
    auto summary = scan::scan_directory_impl(root, limits, cancel, desktop::scanning::quick_scan::kCatalogBatchSize,
                                             progress, sink, desktop::scanning::quick_scan::kKeptWarnings);
    if (!summary) die("the scan failed: " + summary.error().message);
    return seconds_since(start);
}

// The found files stored in batches on a fresh catalog, and the rows built from them alone.
void time_storing(const std::string& dir, const std::vector<models::RecoveryItem>& found, Split& split) {
    fs::remove_all(dir);
    auto opened = desktop::catalog::Catalog::open(dir + "/catalog.sqlite3");
    const std::string job_id = split_job_id();
    if (!opened || !opened->create_job({job_id, "/bench", "folder"})) die("cannot open a fresh catalog");
    const std::span<const models::RecoveryItem> all(found);
    const std::size_t batch = desktop::scanning::quick_scan::kCatalogBatchSize;
    bench_support::back_free_memory(kScanFillBytes);  // as the command's scans start
    auto start = Clock::now();
    // With the settings the command puts on for its batches, and the checkpoint that ends them.
    if (!opened->begin_bulk_inserts()) die("bulk settings failed");
    for (std::size_t at = 0; at < all.size(); at += batch) {
        if (!opened->insert_items(job_id, all.subspan(at, std::min(batch, all.size() - at)))) die("insert failed");
    }
    if (!opened->end_bulk_inserts()) die("bulk settings failed");
    const double storing = seconds_since(start);
    start = Clock::now();
    std::uint64_t bytes = 0;
    desktop::catalog::ItemRow row;
    for (const models::RecoveryItem& item : found) {
        if (!desktop::catalog::encode_item_row(item, row)) die("a row cannot be built");
        bytes += row.evidence_json.size();
    }
    split.rows = seconds_since(start);
    split.catalog = storing - split.rows;
    if (bytes == 0) die("no rows");
}

// The scan's memory past the command's entry limit, which stops the command's walk at 250,000
// entries whatever the tree: the same walk over the whole tree, every batch stored in a fresh
// catalog under the command's bulk settings (on one thread, without the command around it), and the
// peak resident size read at every `step`th found file and once more after the closing checkpoint.
// SQLite's page cache fills first; after that SQLite's part still rises, slowly and more slowly
// (about +2 MiB from 100,000 to 750,000 found), and the rest is what would show growth with the
// files found.
struct Mark {
    std::uint64_t found = 0;
    std::uint64_t peak_kib = 0;        // above the size before the walk
    std::uint64_t sqlite_kib = 0;      // SQLite's own heap at its most, above its size before
    std::uint64_t page_cache_kib = 0;  // its page caches at their most since the previous mark, above before
    bool closing = false;              // taken after the closing checkpoint
};

std::vector<Mark> memory_past_limit(const std::string& root, const std::string& dir, std::uint64_t step) {
    fs::remove_all(dir);
    std::vector<Mark> marks;
    {
        auto opened = desktop::catalog::Catalog::open(dir + "/catalog.sqlite3");
        const std::string job_id = split_job_id();
        if (!opened || !opened->create_job({job_id, "/bench", "folder"})) die("cannot open a fresh catalog");
        reset_peak();
        const std::uint64_t before = status_kib("VmRSS:");
        const std::uint64_t sqlite_before = sqlite_heap_kib().first;
        const std::uint64_t page_cache_before = sqlite_page_cache_kib().first;
        auto mark = [&](std::uint64_t found, bool closing) {
            const std::uint64_t peak = status_kib("VmHWM:"), sqlite_peak = sqlite_heap_kib().second;
            const std::uint64_t page_cache_peak = sqlite_page_cache_kib().second;
            marks.push_back({found, peak > before ? peak - before : 0,
                             sqlite_peak > sqlite_before ? sqlite_peak - sqlite_before : 0,
                             page_cache_peak > page_cache_before ? page_cache_peak - page_cache_before : 0, closing});
        };
        std::atomic<bool> cancel{false};
        std::uint64_t found = 0;
        auto progress = [](const models::ScanProgress&) {};
        auto sink = [&](std::span<const models::RecoveryItem> batch) -> oskavel_core::base::errors::IoResult<void> {
            if (!opened->insert_items(job_id, batch)) die("insert failed");
            if ((found + batch.size()) / step != found / step) mark(found + batch.size(), false);
            found += batch.size();
            return {};
        };
        const scan::ScanLimits limits{.max_entries = std::numeric_limits<std::uint64_t>::max(),
                                      .max_depth = desktop::scanning::quick_scan::kMaxDepth,
                                      .include_unrecognized = false};
        if (!opened->begin_bulk_inserts()) die("bulk settings failed");
        auto summary = scan::scan_directory_impl(root, limits, cancel, desktop::scanning::quick_scan::kCatalogBatchSize,
                                                 progress, sink, desktop::scanning::quick_scan::kKeptWarnings);
        if (!summary) die("the scan failed: " + summary.error().message);
        if (!opened->end_bulk_inserts()) die("bulk settings failed");
        // Always, even where the last batch ended on a step: the checkpoint belongs in the last figure.
        mark(found, true);
    }
    fs::remove_all(dir);
    return marks;
}

void print_marks(const std::vector<Mark>& marks) {
    std::printf("  the whole tree past the entry limit (the walk storing into a catalog on one thread, without the "
                "command): peak resident size above the start, SQLite's part of it (its page caches' part at their most "
                "since the previous line), after\n");
    for (const Mark& at : marks) {
        std::printf("    %8llu found: %6.1f MiB, SQLite %6.1f MiB (page cache %5.1f MiB), the rest %5.1f MiB%s\n",
                    static_cast<unsigned long long>(at.found), at.peak_kib / 1024.0, at.sqlite_kib / 1024.0,
                    at.page_cache_kib / 1024.0, (at.peak_kib > at.sqlite_kib ? at.peak_kib - at.sqlite_kib : 0) / 1024.0,
                    at.closing ? "   (after the closing checkpoint)" : "");
    }
    // By the second mark the catalog is several times SQLite's 32 MiB page cache, which is full.
    // SQLite's part still gains a little after it (about +2 MiB up to 750,000 found, less with each
    // mark); what the rest gains is what grows with the files found.
    if (marks.size() >= 3) {
        const Mark& from = marks[1];
        const Mark& to = marks.back();
        const double found = static_cast<double>(to.found - from.found);
        const double gained = (static_cast<double>(to.peak_kib) - static_cast<double>(from.peak_kib)) / 1024.0;
        const double sqlite = (static_cast<double>(to.sqlite_kib) - static_cast<double>(from.sqlite_kib)) / 1024.0;
        std::printf("  from %llu to %llu found the peak gained %+.1f MiB (%+.2f KiB per 1000 files; SQLite %+.1f MiB, "
                    "the rest %+.1f MiB)\n",
                    static_cast<unsigned long long>(from.found), static_cast<unsigned long long>(to.found), gained,
                    gained * 1024.0 / found * 1000.0, sqlite, gained - sqlite);
    }
    std::fflush(stdout);
}

std::uint64_t median_kib(std::vector<std::uint64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What one tree's scans held at their peak (medians), for the closing table.
struct Held {
    std::string name;
    std::uint64_t found = 0, peak_kib = 0, sqlite_kib = 0;
};

// Whether memory stays bounded over many scans in one run: the peak after the tenth scan against the
// peak after the first, in a process that has scanned nothing before.
void print_peaks_over_scans(Product& product, const std::string& name, const std::string& root) {
    const auto peaks = product.peaks_over_scans(product.folder_source(root), 10);
    std::printf("%s, ten quick scans in one process: peak resident size %.1f MiB after the first, %.1f MiB after "
                "the tenth (%+.1f MiB; after each:",
                name.c_str(), peaks.front() / 1024.0, peaks.back() / 1024.0,
                (static_cast<double>(peaks.back()) - static_cast<double>(peaks.front())) / 1024.0);
    for (const std::uint64_t peak : peaks) std::printf(" %.0f", peak / 1024.0);
    std::printf(")\n");
    std::fflush(stdout);
}

Held measure(Product& product, const std::string& name, const std::string& root, const std::string& scratch,
             int rounds, const bench_support::StopSignals& stop) {
    const std::string source = product.folder_source(root);
    // One untimed run of each, so that both read from a warm cache; the scan says how far it goes.
    const Product::Scan warm = product.quick_scan(source);
    const std::string peer = peer_script(root, warm.done.scanned_entries, "/usr/bin/xargs -0 -r /usr/bin/head -c 262144 >/dev/null");
    run_peer(peer);
    const std::string listed = run("/bin/sh", {"-c", peer_script(root, warm.done.scanned_entries, "/usr/bin/tr -cd '\\0' | /usr/bin/wc -c")});

    std::vector<double> ours, theirs;
    std::vector<std::uint64_t> peaks, totals, sqlite_peaks;
    // Each side starts with the free memory backed, as a desktop's is (bench_support's
    // back_free_memory says why); the peer fills next to no fresh pages.
    for (int round = 0; round < rounds; ++round) {
        stop.stop_if_signalled();
        auto scan_once = [&] {
            bench_support::back_free_memory(kScanFillBytes);
            const auto scanned = product.quick_scan(source);
            ours.push_back(scanned.done.seconds);
            peaks.push_back(scanned.peak_kib);
            totals.push_back(scanned.peak_total_kib);
            sqlite_peaks.push_back(scanned.sqlite_peak_kib);
        };
        auto peer_once = [&] {
            bench_support::back_free_memory(0);
            theirs.push_back(run_peer(peer));
        };
        if (round % 2 == 0) {
            scan_once();
            peer_once();
        } else {
            peer_once();
            scan_once();
        }
    }
    Split split;
    std::vector<models::RecoveryItem> found;
    std::vector<double> walks, inspections;
    for (int round = 0; round < std::max(1, rounds / 2); ++round) {
        walks.push_back(time_walk(root, warm.done.scanned_entries));
        inspections.push_back(time_inspection(root, nullptr));
    }
    (void)time_inspection(root, &found);
    split.walk = median(walks);
    split.inspection = std::max(0.0, median(inspections) - split.walk);
    time_storing(scratch, found, split);
    found.clear();
    found.shrink_to_fit();

    const double ours_median = median(ours), peer_median = median(theirs);
    std::printf("%s: %llu entries, %llu found files (peer reads %s files), %llu events\n", name.c_str(),
                static_cast<unsigned long long>(warm.done.scanned_entries), static_cast<unsigned long long>(warm.done.items),
                listed.substr(0, listed.find_last_not_of('\n') + 1).c_str(),
                static_cast<unsigned long long>(warm.done.events));
    if (warm.done.scanned_entries >= desktop::scanning::quick_scan::kMaxEntries) {
        std::printf("  the scan's entry limit (%llu) cut the walk short: every figure is for that many entries\n",
                    static_cast<unsigned long long>(desktop::scanning::quick_scan::kMaxEntries));
    }
    bench_support::print_samples("quick scan, s", ours);
    bench_support::print_samples("find + head, s", theirs);
    std::printf("  quick scan %.3f s, find + head %.3f s, ratio %.2fx (goal <= 3x); median of the rounds' ratios %.2fx\n",
                ours_median, peer_median, ours_median / peer_median,
                median(bench_support::round_ratios(ours, theirs)));
    std::printf("  split: walk %.3f s, inspection %.3f s, row building %.3f s, catalog %.3f s\n", split.walk,
                split.inspection, split.rows, split.catalog);
    std::printf("  peak resident size of the process while scanning: %.1f MiB above its size at the start, %.1f MiB "
                "in all (medians; %llu found files)\n",
                median_kib(peaks) / 1024.0, median_kib(totals) / 1024.0, static_cast<unsigned long long>(warm.done.items));
    // The catalog's page cache is held to 32 MiB while a scan stores its batches: once the catalog
    // outgrows it, SQLite's peak rises only slowly with more files found (about +2 MiB from 100,000
    // to 750,000 found, less with each 100,000).
    std::printf("  of which SQLite's own heap at its peak: %.1f MiB above its size at the start (median)\n",
                median_kib(sqlite_peaks) / 1024.0);
    std::fflush(stdout);
    return {name, warm.done.items, median_kib(peaks), median_kib(sqlite_peaks)};
}

int usage() {
    std::fprintf(stderr, "usage: quick_scan_command_bench [FILES[,FILES...]] [ROUNDS] [WORK_DIR] [TREES]   (defaults "
                         "1000000, 5, /var/tmp, both; FILES are counts from 1 to 100000000, ROUNDS a count from 1 to 1000, TREES "
                         "is made, share or both)\n");
    return 2;
}

// A positive count written in decimal digits alone; nullopt for anything else.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// Sizes of the made trees: "N" or "N,M,..."; nullopt when one of them is not a count or is past
// 100,000,000 files, where the filesystem's size arithmetic below would no longer hold.
std::optional<std::vector<std::uint64_t>> tree_sizes(std::string_view list) {
    std::vector<std::uint64_t> sizes;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const auto size = parse_count(list.substr(at, comma - at));
        if (!size || *size > 100'000'000) return std::nullopt;
        sizes.push_back(*size);
        at = comma + 1;
    }
    return sizes;
}

int run_bench(int argc, char** argv) {
    if (argc > 5) return usage();
    const auto sizes = tree_sizes(argc > 1 ? argv[1] : "1000000");
    const auto rounds = argc > 2 ? parse_count(argv[2]) : std::optional<std::uint64_t>(5);
    if (!sizes || !rounds || *rounds > 1000) return usage();
    const std::string base = argc > 3 ? argv[3] : "/var/tmp";
    const std::string trees = argc > 4 ? argv[4] : "both";
    if (trees != "made" && trees != "share" && trees != "both") return usage();
    if (::geteuid() != 0) die("quick_scan_command_bench needs root for its loop devices");
    // Before any thread starts; a signal ends the run before its next round, through the teardown below.
    const bench_support::StopSignals stop;
    const bench_support::ScratchDirectory work_dir(base + "/oskavel-scan-bench-" + std::to_string(::getpid()));
    const std::string& work = work_dir.path;
    fs::create_directories(work + "/data");

    Product product(work + "/data");
    std::vector<Held> held;
    if (trees != "made") {
        LoopFilesystem share(work, "share", 4ULL << 30, 200'000);
        auto start = Clock::now();
        run("/bin/cp", {"-a", "/usr/share/.", share.path()});
        run("/bin/sync", {});
        std::printf("copied /usr/share in %.1f s\n", seconds_since(start));
        // First, while the process has run no scan yet.
        print_peaks_over_scans(product, "copy of /usr/share", share.path());
        held.push_back(
            measure(product, "copy of /usr/share", share.path(), work + "/split", static_cast<int>(*rounds), stop));
    }
    if (trees != "share") {
        for (const std::uint64_t files : *sizes) {
            // 4 KiB a file, and room for the folders.
            LoopFilesystem made(work, "made", std::max<std::uint64_t>(1ULL << 30, files * 6144),
                                files + files / 500 + 1000);
            const auto start = Clock::now();
            make_tree(made.path(), files);
            run("/bin/sync", {});
            stop.stop_if_signalled();
            std::printf("made %llu files in %.1f s\n", static_cast<unsigned long long>(files), seconds_since(start));
            std::fflush(stdout);
            if (held.empty()) print_peaks_over_scans(product, "made tree of " + std::to_string(files) + " files", made.path());
            held.push_back(
                measure(product, "made tree of " + std::to_string(files) + " files", made.path(), work + "/split",
                        static_cast<int>(*rounds), stop));
            // Past the entry limit the command walks no further, so what more files would cost is
            // measured on the walk and the catalog themselves.
            if (files + files / 1000 > desktop::scanning::quick_scan::kMaxEntries) {
                print_marks(memory_past_limit(made.path(), work + "/split", 100'000));
            }
        }
    }
    if (held.size() > 1) {
        std::printf("peak resident size of each scan above the process's size at its start (medians):\n");
        for (const Held& tree : held) {
            std::printf("  %-34s %8llu found: %6.1f MiB, SQLite %6.1f MiB, the rest %5.1f MiB\n", tree.name.c_str(),
                        static_cast<unsigned long long>(tree.found), tree.peak_kib / 1024.0, tree.sqlite_kib / 1024.0,
                        (tree.peak_kib > tree.sqlite_kib ? tree.peak_kib - tree.sqlite_kib : 0) / 1024.0);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench_support::report_failure("quick_scan_command_bench", [&] { return run_bench(argc, argv); });
}
