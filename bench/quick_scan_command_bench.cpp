// The whole quick scan as the page starts it (the command registry, start_scan, the scan thread,
// the catalog with its full-text index, the events) until "scan-complete", against its peer in
// the same run: `find` listing the entries the scan visits (the same walk order, cut where the
// scan's entry limit cuts it) and `head -c 262144` reading every one with an extension the format
// registry knows. Rounds alternate which goes first; medians are compared. Also printed: how the
// time splits between the walk, the inspection of files, building the rows and the catalog, and
// the peak resident size of each run above the process's size before it.
//
// Two trees, each on an ext4 filesystem of its own on a loop device: FILES small files made by the
// benchmark (1000 to a folder: PNG, JPEG and text files, and a quarter that no format claims), and
// a copy of /usr/share. Needs root.
// Usage: quick_scan_command_bench [FILES] [ROUNDS] [WORK_DIR] [TREES]
//        defaults: 1000000, 5, /var/tmp, both; TREES is made, share or both.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "bench_support.hpp"
#include "catalog/catalog.hpp"
#include "commands/quick_scan.hpp"
#include "host.hpp"
#include "mvp/scan.hpp"
#include "registry.hpp"
#include "runtime.hpp"
#include "startup.hpp"
#include "state.hpp"

namespace process = oskavel_core::base::process;
namespace json = oskavel_core::base::json;
namespace scan = oskavel_core::mvp::scan;
namespace models = oskavel_core::mvp::models;
namespace fs = std::filesystem;
namespace desktop = oskavel_desktop;
using Clock = std::chrono::steady_clock;

namespace {

using bench_support::die;
using bench_support::Failure;
using bench_support::LoopFilesystem;
using bench_support::run;

// The member of a parsed object; a null value when it is absent.
const json::Value& member(const json::Value& object, std::string_view key) {
    static const json::Value none;
    for (const json::Member& m : object.members) {
        if (m.key == key) return m.value;
    }
    return none;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

// --- the peer

// find lists the entries in the walk's order (the root first, then depth first in directory
// order), head keeps as many as the scan visited, grep keeps the regular files with a known
// extension, and head reads each of them. `tail` replaces the reading (to count the files).
std::string peer_script(const std::string& root, std::uint64_t entries, const std::string& tail) {
    return "/usr/bin/find '" + root + "' -printf '%y %p\\0' | /usr/bin/head -z -n " + std::to_string(entries) +
           " | /bin/grep -z -i -E '^f .*\\." + bench_support::known_extensions_alternation() + "$' | /bin/sed -z 's/^f //' | " + tail;
}

double run_peer(const std::string& script) {
    const auto start = Clock::now();
    run("/bin/sh", {"-c", script});
    return seconds_since(start);
}

// --- resident size

// Hands freed heap back to the system (so that a run cannot hide its growth in memory an earlier
// one freed), then resets the process's peak resident size to its current size.
void reset_peak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5\n";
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
    explicit Product(const std::string& data_dir)
        : sink_(std::make_shared<Events>()),
          app_(sink_, {}),
          registry_(runtime_, app_, desktop::startup::inventory_host()) {
        auto state = desktop::state::AppState::open(data_dir + "/recovery-catalog.sqlite3");
        if (!state) die("the application state cannot be opened");
        registry_.manage(std::move(*state));
    }

    // The folder reference the page sends after resolving `folder`.
    std::string folder_source(const std::string& folder) {
        const json::Value volume = member(call("resolve_source_volume",
                                                     R"({"request":{"sourcePath":)" + quoted(folder) + "}}"),
                                                "volume");
        return R"({"kind":"folder","path":)" + quoted(folder) + R"(,"expectedVolumeId":)" +
               quoted(member(volume, "id").text) + R"(,"expectedSelectionToken":)" +
               quoted(member(volume, "selectionToken").text) + "}";
    }

    struct Scan {
        double seconds = 0;
        std::uint64_t peak_kib = 0;  // above the size before the scan
        std::uint64_t scanned_entries = 0;
        std::uint64_t items = 0;
        std::uint64_t events = 0;
    };

    // start_scan until its "scan-complete".
    Scan quick_scan(const std::string& source) {
        sink_->reset();
        reset_peak();
        const std::uint64_t before = status_kib("VmRSS:");
        const auto start = Clock::now();
        const json::Value job = call("start_scan", R"({"request":{"source":)" + source + R"(,"scanKind":"quick"}})");
        const json::Value complete = sink_->wait_complete();
        Scan result;
        result.seconds = seconds_since(start);
        const std::uint64_t peak = status_kib("VmHWM:");
        result.peak_kib = peak > before ? peak - before : 0;
        if (member(complete, "jobId").text != job.text) die("another job completed");
        const json::Value& summary = member(complete, "summary");
        if (member(summary, "status").text != "ready") die("the scan did not end ready");
        result.scanned_entries = member(summary, "scannedEntries").unsigned_integer;
        result.items = member(summary, "itemCount").unsigned_integer;
        result.events = sink_->count();
        // The job goes, so that every round writes into a catalog of the same size. Its thread
        // lets go of the job just after the event.
        for (int attempt = 0;; ++attempt) {
            auto deleted = try_call("delete_scan_job", R"({"jobId":)" + quoted(job.text) + "}");
            if (deleted.ok) break;
            if (attempt == 1000) die("the job cannot be deleted: " + deleted.json);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return result;
    }

private:
    struct Events final : desktop::host::EventSink {
        std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
            std::lock_guard lock(mutex);
            ++events;
            if (event == "scan-complete") {
                complete = std::move(payload);
                changed.notify_all();
            }
            return {};
        }
        void reset() {
            std::lock_guard lock(mutex);
            complete.clear();
            events = 0;
        }
        std::uint64_t count() {
            std::lock_guard lock(mutex);
            return events;
        }
        json::Value wait_complete() {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, std::chrono::minutes(30), [&] { return !complete.empty(); })) {
                die("no scan-complete");
            }
            return json::parse(complete).value();
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::string complete;
        std::uint64_t events = 0;
    };

    static std::string quoted(std::string_view text) {
        json::Writer out;
        out.string(text);
        return out.take();
    }

    desktop::registry::Reply try_call(std::string_view command, const std::string& args) {
        std::promise<desktop::registry::Reply> replied;
        registry_.invoke_json(command, args, [&](desktop::registry::Reply reply) { replied.set_value(std::move(reply)); });
        return replied.get_future().get();
    }

    json::Value call(std::string_view command, const std::string& args) {
        auto reply = try_call(command, args);
        if (!reply.ok) die(std::string(command) + " failed: " + reply.json);
        return json::parse(reply.json).value();
    }

    std::shared_ptr<Events> sink_;
    desktop::runtime::Runtime runtime_;
    desktop::host::AppHandle app_;
    desktop::registry::CommandRegistry registry_;
};

// --- the split

struct Split {
    double walk = 0, inspection = 0, rows = 0, catalog = 0;
};

// The walk alone, over as many entries as the scan visits.
double time_walk(const std::string& root, std::uint64_t entries) {
    const auto start = Clock::now();
    scan::DirectoryWalker walker(root, desktop::commands::quick_scan::kMaxDepth);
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
    const scan::ScanLimits limits{.max_entries = desktop::commands::quick_scan::kMaxEntries,
                                  .max_depth = desktop::commands::quick_scan::kMaxDepth,
                                  .include_unrecognized = false};
    const auto start = Clock::now();
    auto summary = scan::scan_directory_impl(root, limits, cancel, desktop::commands::quick_scan::kCatalogBatchSize,
                                             progress, sink, desktop::commands::quick_scan::kKeptWarnings);
    if (!summary) die("the scan failed: " + summary.error().message);
    return seconds_since(start);
}

// The found files stored in batches on a fresh catalog, and the rows built from them alone.
void time_storing(const std::string& dir, const std::vector<models::RecoveryItem>& found, Split& split) {
    fs::remove_all(dir);
    auto opened = desktop::catalog::Catalog::open(dir + "/catalog.sqlite3");
    if (!opened || !opened->create_job({"bench", "/bench", "folder"})) die("cannot open a fresh catalog");
    const std::span<const models::RecoveryItem> all(found);
    const std::size_t batch = desktop::commands::quick_scan::kCatalogBatchSize;
    auto start = Clock::now();
    // With the settings the command puts on for its batches, and the checkpoint that ends them.
    if (!opened->begin_bulk_inserts()) die("bulk settings failed");
    for (std::size_t at = 0; at < all.size(); at += batch) {
        if (!opened->insert_items("bench", all.subspan(at, std::min(batch, all.size() - at)))) die("insert failed");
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::uint64_t median(std::vector<std::uint64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void measure(Product& product, const std::string& name, const std::string& root, const std::string& scratch,
             int rounds) {
    const std::string source = product.folder_source(root);
    // One untimed run of each, so that both read from a warm cache; the scan says how far it goes.
    const Product::Scan warm = product.quick_scan(source);
    const std::string peer = peer_script(root, warm.scanned_entries, "/usr/bin/xargs -0 -r /usr/bin/head -c 262144 >/dev/null");
    run_peer(peer);
    const std::string listed = run("/bin/sh", {"-c", peer_script(root, warm.scanned_entries, "/usr/bin/tr -cd '\\0' | /usr/bin/wc -c")});

    std::vector<double> ours, theirs;
    std::vector<std::uint64_t> peaks;
    for (int round = 0; round < rounds; ++round) {
        auto scan_once = [&] {
            const auto scanned = product.quick_scan(source);
            ours.push_back(scanned.seconds);
            peaks.push_back(scanned.peak_kib);
        };
        if (round % 2 == 0) {
            scan_once();
            theirs.push_back(run_peer(peer));
        } else {
            theirs.push_back(run_peer(peer));
            scan_once();
        }
    }
    Split split;
    std::vector<models::RecoveryItem> found;
    std::vector<double> walks, inspections;
    for (int round = 0; round < std::max(1, rounds / 2); ++round) {
        walks.push_back(time_walk(root, warm.scanned_entries));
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
                static_cast<unsigned long long>(warm.scanned_entries), static_cast<unsigned long long>(warm.items),
                listed.substr(0, listed.find_last_not_of('\n') + 1).c_str(),
                static_cast<unsigned long long>(warm.events));
    if (warm.scanned_entries >= desktop::commands::quick_scan::kMaxEntries) {
        std::printf("  the scan's entry limit (%llu) cut the walk short: every figure is for that many entries\n",
                    static_cast<unsigned long long>(desktop::commands::quick_scan::kMaxEntries));
    }
    auto samples = [](const char* label, const std::vector<double>& values) {
        std::printf("  %-20s", label);
        for (double v : values) std::printf(" %.3f", v);
        std::printf("\n");
    };
    samples("quick scan, s", ours);
    samples("find + head, s", theirs);
    // Each round's scan and peer run back to back, so the median of the rounds' own ratios holds
    // better than the ratio of the medians when other work on the machine comes and goes.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < ours.size(); ++round) ratios.push_back(ours[round] / theirs[round]);
    std::printf("  quick scan %.3f s, find + head %.3f s, ratio %.2fx (goal <= 3x); median of the rounds' ratios %.2fx\n",
                ours_median, peer_median, ours_median / peer_median, median(ratios));
    std::printf("  split: walk %.3f s, inspection %.3f s, row building %.3f s, catalog %.3f s\n", split.walk,
                split.inspection, split.rows, split.catalog);
    std::printf("  peak resident size above the start: %.1f MiB (median; %llu found files)\n",
                median(peaks) / 1024.0, static_cast<unsigned long long>(warm.items));
}

}  // namespace

int main(int argc, char** argv) try {
    if (::geteuid() != 0) die("quick_scan_command_bench needs root for its loop devices");
    const std::uint64_t files = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string base = argc > 3 ? argv[3] : "/var/tmp";
    const std::string trees = argc > 4 ? argv[4] : "both";
    if (trees != "made" && trees != "share" && trees != "both") die("TREES is made, share or both");
    struct WorkDir {
        std::string path;
        ~WorkDir() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } work_dir{base + "/oskavel-scan-bench-" + std::to_string(::getpid())};
    const std::string& work = work_dir.path;
    fs::create_directories(work + "/data");

    Product product(work + "/data");
    if (trees != "made") {
        LoopFilesystem share(work, "share", 4ULL << 30, 200'000);
        auto start = Clock::now();
        run("/bin/cp", {"-a", "/usr/share/.", share.path()});
        run("/bin/sync", {});
        std::printf("copied /usr/share in %.1f s\n", seconds_since(start));
        measure(product, "copy of /usr/share", share.path(), work + "/split", rounds);
    }
    if (trees != "share") {
        // 4 KiB a file, and room for the folders.
        LoopFilesystem made(work, "made", std::max<std::uint64_t>(1ULL << 30, files * 6144), files + files / 500 + 1000);
        const auto start = Clock::now();
        make_tree(made.path(), files);
        run("/bin/sync", {});
        std::printf("made %llu files in %.1f s\n", static_cast<unsigned long long>(files), seconds_since(start));
        measure(product, "made tree of " + std::to_string(files) + " files", made.path(), work + "/split", rounds);
    }
    return 0;
} catch (const Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.message.c_str());
    return 1;
}
