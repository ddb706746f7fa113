// Recovery of files found by a quick scan (the whole recover_selected path: set-up, the copy loop
// with its checks, claims, outcomes and progress events) against its peers in the same run, on
// real filesystems: one 1 GiB file against `cp` followed by `sync`, and 10,000 small files against
// `rsync --fsync`, which also makes every file durable. Source and destination are ext4 filesystems
// on two loop devices, as a card and a backup disk would be. Rounds alternate; medians compared.
// Needs root (loop devices and mounts).
// Usage: copy_out_bench [WORK_DIR] [ROUNDS]     (defaults: /var/tmp, 5)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/host.hpp"
#include "domain/state.hpp"
#include "startup/state_repair.hpp"
#include "domain/volumes/tools.hpp"
#include "page/commands/recovery.hpp"
#include "page/runtime.hpp"
#include "platform/inventory_host.hpp"

namespace {

using bench_support::Clock;
using bench_support::die;
using bench_support::LoopFilesystem;
using bench_support::median;
using bench_support::run;
using bench_support::seconds_since;
namespace models = oskavel_core::found_files::models;
namespace fs = std::filesystem;
namespace desktop = oskavel_desktop;

// The arguments are taken by value and moved on, and the clock starts before the launch, so the
// program's start-up is part of the measured time.
double timed(const std::string& program, std::vector<std::string> args) {
    const auto start = Clock::now();
    run(program, std::move(args));
    return seconds_since(start);
}

// The generator is the caller's and moves on with each call, so files differ from one another
// while a fixed seed repeats the sequence. Each pass refills the whole 1 MiB block (131,072 words
// of 8 bytes), even when a small file needs only its first kilobytes.
void write_random(const std::string& path, std::uint64_t bytes, std::mt19937_64& random) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& word : block) word = random();
        // Trims the last block to what remains: 1.5 MiB goes out as 1 MiB and then 0.5 MiB. A size
        // of 0 skips the loop and leaves an empty file.
        const std::uint64_t take = std::min<std::uint64_t>(bytes - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
        written += take;
    }
}

// Every regular file below `root` as a found file of a quick scan.
std::vector<models::RecoveryItem> found_files(const std::string& root) {
    std::vector<models::RecoveryItem> items;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        models::RecoveryItem item;
        // Numbered from the list's length before the push, so every list starts at "file-0". Ids
        // are unique within one list only; the big and small lists share some, but are stored
        // under different job ids.
        item.id = "file-" + std::to_string(items.size());
        item.source_path = entry.path().string();
        item.display_name = entry.path().filename().string();
        item.format_name = "Data";
        item.kind = "other";
        item.size = entry.file_size();
        items.push_back(std::move(item));
    }
    return items;
}

// Stands in for the running application: it owns the state, the event sink and the runtime that
// recover_selected needs. Call make_job first, then recover with the id it returns. The source's
// identity is captured once, at construction, and written into each job, so the source must
// already be mounted by then.
class Product {
public:
    Product(const std::string& data_dir, const std::string& source)
        : state_(desktop::state_repair::open_state(data_dir + "/recovery-catalog.sqlite3").value()),
          app_(std::make_shared<NullSink>(), {}) {
        auto identity = desktop::destinations::capture_recovery_destination_identity(host_, source);
        if (!identity) die("the source cannot be identified: " + identity.error().text());
        source_ = *identity;
    }

    // A ready quick-scan job of `root` holding `items`.
    std::string make_job(const std::string& root, const std::vector<models::RecoveryItem>& items) {
        // The counter rises for each job, so every round gets a new id (bench-1, bench-2 and so
        // on) although all the jobs share one catalog.
        const std::string id = "bench-" + std::to_string(++jobs_);
        // Held until the function returns, so the job's rows and its results go in under one lock,
        // and it is released before recover starts. The job is marked ready before its results are
        // inserted, which is sound only while this lock is held.
        auto held = state_.catalog->lock();
        auto& store = **held;
        if (!store.create_job({id, root, "folder"}) ||
            !store.set_source_media_identity(id, source_.media_identity, source_.media_capacity_bytes) ||
            !store.set_source_volume_identity(id, source_.volume_uuid, source_.volume_capacity_bytes) ||
            !store.set_status(id, desktop::catalog::JobStatus::Ready, std::nullopt)) {
            die("could not make the job");
        }
        // Stores at most 1000 results per call: the 10,000 small files take ten calls, the single
        // large file takes one chunk of 1. An empty list makes no call.
        for (std::size_t start = 0; start < items.size(); start += 1000) {
            const auto chunk = std::span(items).subspan(start, std::min<std::size_t>(1000, items.size() - start));
            if (!store.insert_items(id, chunk)) die("could not store the found files");
        }
        return id;
    }

    // recover_selected of every result into `destination`; seconds until the reply.
    double recover(const std::string& job, const std::string& destination) {
        desktop::commands::recovery::RecoverRequest request;
        request.job_id = job;
        // The files on the source were never deleted, so the filter has to let existing files in.
        request.selection.value = desktop::copy_out::recovery_selection::AllMatchingSelection{
            .filter = {.include_existing_files = true}, .excluded_ids = {}};
        request.destination_path = destination;
        // The callback refers to this local promise, which stays alive because the function waits
        // for the reply below. The callback must run exactly once: a second set_value would throw,
        // and no call at all would leave the wait hanging.
        std::promise<std::expected<desktop::copy_out::copy_loop::RecoveryRunReport, desktop::errors::Failure>> replied;
        const auto start = Clock::now();
        desktop::commands::recovery::recover_selected(runtime_, app_, host_, state_, std::move(request),
                                                      [&](auto reply) { replied.set_value(std::move(reply)); });
        auto reply = replied.get_future().get();
        const double seconds = seconds_since(start);
        if (!reply) die("the recovery failed: " + reply.error().text());
        // A run with failed copies would have timed less work than its peer, so it is not accepted
        // as a sample.
        if (reply->failed_count != 0) die("some copies failed");
        return seconds;
    }

private:
    struct NullSink final : desktop::host::EventSink {
        std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
    };
    // Members are built in this order and destroyed in reverse: the constructor body needs host_
    // ready, and runtime_ goes before the app, state and host that recoveries were given.
    desktop::volumes::tools::Host host_ = desktop::inventory_host::host();
    desktop::state::AppState state_;
    desktop::host::AppHandle app_;
    desktop::runtime::Runtime runtime_;
    desktop::destinations::RecoveryDestinationIdentity source_;
    int jobs_ = 0;
};

// The sync comes after the removal so that the deletion's write-back is not left to the next timed
// copy. Callers run this before starting their clock.
void fresh(const std::string& directory) {
    fs::remove_all(directory);
    run("/bin/sync", {});
    fs::create_directories(directory);
}

int run_bench(int argc, char** argv) {
    if (::geteuid() != 0) die("copy_out_bench needs root for its loop devices");
    if (!fs::exists("/usr/bin/rsync")) die("copy_out_bench needs rsync (scripts/install-deps bench)");
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    // Text that is not a number reads as 0 and is raised to 1, so there is always at least one
    // sample for the medians.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // Before any thread starts; a signal ends the run before its next round, through the teardown below.
    const bench_support::StopSignals stop;
    const bench_support::ScratchDirectory work_dir(base + "/oskavel-copy-bench-" + std::to_string(::getpid()));
    const std::string& work = work_dir.path;

    // Declared outside the block so that the result outlives the product and both filesystems,
    // which are destroyed before the return.
    int status = 0;
    {
        LoopFilesystem source(work, "source", 3ULL << 30);
        // The two destinations are emptied separately, so both 1 GiB copies can be here at once;
        // the size must leave room for that.
        LoopFilesystem target(work, "target", 3ULL << 30);
        std::mt19937_64 random(1);
        fs::create_directories(source.path() + "/big");
        write_random(source.path() + "/big/large.bin", 1ULL << 30, random);
        fs::create_directories(source.path() + "/small");
        std::uniform_int_distribution<std::uint64_t> size(1024, 32 * 1024);
        for (int i = 0; i < 10'000; ++i) {
            // Spreads the files evenly, 200 to a folder: d0 gets f0, f50, f100 and so on.
            const std::string folder = source.path() + "/small/d" + std::to_string(i % 50);
            fs::create_directories(folder);
            write_random(folder + "/f" + std::to_string(i) + ".dat", size(random), random);
        }
        // Writes the new source files out now, so that their write-back does not fall into the
        // first round.
        run("/bin/sync", {});
        // Warm: both sides read the source from the page cache.
        run("/bin/dd", {"if=" + source.path() + "/big/large.bin", "of=/dev/null", "bs=1M", "status=none"});

        Product product(work, source.path());
        const auto big = found_files(source.path() + "/big");
        const auto small = found_files(source.path() + "/small");
        const std::string ours = target.path() + "/ours";
        const std::string peer = target.path() + "/peer";

        std::vector<double> big_ours, big_peer, small_ours, small_peer;
        // Each side goes first in every other round, so that neither always meets the other's
        // write-back still draining.
        for (int round = 0; round < rounds; ++round) {
            stop.stop_if_signalled();
            // Only recover is timed; emptying the destination and filling the catalog stay outside
            // the measurement.
            auto ours_big = [&] {
                fresh(ours);
                const std::string job = product.make_job(source.path() + "/big", big);
                big_ours.push_back(product.recover(job, ours));
            };
            auto peer_big = [&] {
                fresh(peer);
                const auto start = Clock::now();
                run("/bin/cp", {source.path() + "/big/large.bin", peer + "/"});
                // cp may return while data is still only in the page cache, so the flush belongs
                // inside the timed span.
                run("/bin/sync", {});
                big_peer.push_back(seconds_since(start));
            };
            auto ours_small = [&] {
                fresh(ours);
                const std::string job = product.make_job(source.path() + "/small", small);
                small_ours.push_back(product.recover(job, ours));
            };
            auto peer_small = [&] {
                fresh(peer);
                // The trailing slash on the source makes rsync copy the folder's contents, so d0
                // to d49 land directly in the destination.
                small_peer.push_back(timed("/usr/bin/rsync", {"-a", "--fsync", source.path() + "/small/", peer + "/"}));
            };
            if (round % 2 == 0) {
                // The comma operator runs these strictly left to right.
                ours_big(), peer_big(), ours_small(), peer_small();
            } else {
                peer_big(), ours_big(), peer_small(), ours_small();
            }
        }
        fresh(ours);
        fresh(peer);

        bench_support::print_samples("recover 1 GiB", big_ours, 22);
        bench_support::print_samples("cp + sync", big_peer, 22);
        bench_support::print_samples("recover small files", small_ours, 22);
        bench_support::print_samples("rsync --fsync", small_peer, 22);
        // Divides the two medians rather than taking the median of per-round ratios: 2.5 s against
        // 2.0 s gives 1.25.
        const double big_ratio = median(big_ours) / median(big_peer);
        const double small_ratio = median(small_ours) / median(small_peer);
        std::printf("one 1 GiB file:       recover_selected %.3f s, cp + sync %.3f s, ratio %.2f (goal <= 1.30)\n",
                    median(big_ours), median(big_peer), big_ratio);
        std::printf("10,000 small files:   recover_selected %.3f s, rsync --fsync %.3f s, ratio %.2f (goal <= 1.30)\n",
                    median(small_ours), median(small_peer), small_ratio);
        // Both goals must be met for exit status 0, otherwise it is 2. The unrounded ratio
        // decides, so 1.304 prints as 1.30 and still misses.
        status = big_ratio <= 1.3 && small_ratio <= 1.3 ? 0 : 2;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return bench_support::report_failure("copy_out_bench", [&] { return run_bench(argc, argv); });
}
