// Imaging a whole device against its peers in the same run: 2 GiB of random data attached
// read-only as a loop device, copied into an image file by the engine (the system's options, the
// JSON map store and the file target), by the application's direct run (the source found by the
// inventory, its guarded target re-verifying the workspace, a catalog and throttled progress), by
// GNU ddrescue (followed by `sync` of its output) and by
// `dd bs=1M conv=fsync`, with cold caches (dropped before each copy) and warm. One untimed copy
// comes first; then each row is measured ROUNDS times, the order of the rows rotating from one
// round to the next so that no row is always first, and every output is compared with the source
// after its timing; a warm row has the source read into the cache right before it. After its
// set-up (the last output removed, the cache dropped for a cold one), every copy by default
// starts with all free memory but 4 GiB backed again at once, untimed, right before it, as on a
// desktop, whose free memory is always backed ("settled" instead waits until the memory freed has
// gone back to the host and starts so; see bench_support's MemoryState). Beside each row's
// samples, the MiB handed back to the host during each copy (the whole machine's count); a row
// some of whose copies saw more go back than was backed beyond what they fill is flagged.
// Throughput in MB/s as the median of the rounds, with each row's spread (one wider than a fifth
// of its median is flagged: the machine was not quiet enough for that row to settle), and the
// ratios of the engine and of the direct run to each peer, both of the medians and as the median
// of the ratios within one round, which drift on a shared machine disturbs least; the goal is at
// least 0.9. Last, what the direct run's checks through the inventory cost it per run.
// With the default 11 rounds a run takes about 22 minutes on a quiet machine and more on a busy
// one (88 timed copies of 2 GiB, each followed by its comparison): a row's samples still spread
// 10-70 % on this virtual machine, and fewer rounds left its medians to luck.
// The copies land on an ext4 whose loop device writes to its backing file with direct I/O, as a
// drive takes writes: buffered, a flush of the target also writes out the backing file's page
// cache, which a drive does not have; the engine would pay that at each checkpoint, a peer once at
// its end. Where the kernel refuses direct I/O, the run says so and its heading says buffered.
// That backing file is written in full before mkfs (the run prints how long it took), so that no copy pays for the host
// allocating blocks under it; with the source, WORK_DIR needs 5 GiB free.
// Needs root (the loop device, dropping caches); skips with its reason otherwise.
// Usage: imaging_bench [WORK_DIR [ROUNDS [backed|settled]]]     (default /var/tmp, 11, backed; ROUNDS
//        is odd, so that the median is one of the samples)
// SIGINT, SIGTERM or SIGHUP stops it before its next copy, taking down what it set up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "bench_support.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/volumes/discovery.hpp"
#include "imaging/engine.hpp"
#include "imaging/map_store.hpp"
#include "platform/linux_host/disk_tools.hpp"

namespace acq = oskavel_core::imaging;
namespace files = oskavel_core::base::files;
namespace process = oskavel_core::base::process;
namespace fs = std::filesystem;
using bench_support::die;
using bench_support::ReadOnlyLoop;
using bench_support::write_random;
using bench_support::run;

namespace {

constexpr std::uint64_t kSourceBytes = 2ULL << 30;
constexpr int kDefaultRounds = 11;

// The engine as the broker and the tests drive it: a file source, a file target, the JSON store.
void engine_copy(const std::string& device, const std::string& image, const std::string& map) {
    files::UniqueFd source_fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source_fd) die("cannot open " + device);
    auto source = acq::FileAcquisitionSource::create(std::move(source_fd),
                                                     {"bench-media", kSourceBytes, 512, "bench-fingerprint"});
    if (!source) die(source.error().to_string());
    files::UniqueFd image_fd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!image_fd) die("cannot create " + image);
    acq::FileAcquisitionTarget target(std::move(image_fd));
    acq::FileAcquisitionMapStore store(map);
    auto report = acq::acquire(*source, target, store, {"bench-image", kSourceBytes}, acq::AcquisitionOptions{},
                               [] { return false; }, [](const acq::AcquisitionProgress&) {});
    if (!report) die("acquire: " + report.error().to_string());
    if (report->status != acq::AcquisitionReportStatus::Completed) die("acquire did not complete");
}

// The application's own imaging run, as a deep scan starts it: the source as the inventory lists it,
// a verified workspace, a catalog job, events to a sink that drops them.
class DirectRun {
public:
    DirectRun(const std::string& backing_name, const std::string& workspace)
        : workspace_path_(workspace), listed_(bench_support::listed_source(backing_name, kSourceBytes, workspace)) {
        // Count what the run's checks of its workspace and source cost from here on.
        counting_ = std::make_shared<bench_support::CountingTools>(listed_.host.tools);
        listed_.host.tools = counting_;
        auto opened = oskavel_desktop::catalog::Catalog::open(workspace + "/catalog.sqlite3");
        if (!opened) die(opened.error().to_string());
        catalog_ = std::make_shared<oskavel_core::base::sync::Mutex<oskavel_desktop::catalog::Catalog>>(std::move(*opened));
    }

    void copy(const std::string& out) {
        const std::string job = "bench-" + std::to_string(++runs_);
        {
            auto held = catalog_->lock();
            if (!held) die("catalog lock");
            if (!(*held)->create_job({job, source_->raw_device_path(), "device"}) ||
                !(*held)->set_source_media_identity(job, *source_->media_identity(), *source_->media_capacity_bytes()))
                die("catalog job");
        }
        auto fd = source_->open_for_acquisition(host_);
        if (!fd) die("open source: " + fd.error().message);
        struct Quiet final : oskavel_desktop::host::EventSink {
            std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
        };
        oskavel_desktop::imaging::DirectAcquisitionRequest request{
            oskavel_desktop::host::AppHandle(std::make_shared<Quiet>(), {}), job, workspace_,
            std::make_shared<std::atomic<bool>>(false), catalog_, std::nullopt, host_, {}, {}};
        auto outcome = oskavel_desktop::imaging::run_direct_acquisition(*source_, std::move(*fd), request);
        if (!outcome) die("direct run: " + outcome.error().text());
        tallies_.push_back(counting_->take());
        if (outcome->kind != oskavel_desktop::imaging::DirectAcquisitionOutcome::Kind::Completed)
            die("the direct run did not complete");
        fs::rename(outcome->image_path, out);
        fs::remove(workspace_path_ + "/" + oskavel_desktop::imaging::json_map_file_name(job));
    }

    // What the checks through the inventory cost each run, set-up and guarded writes together.
    void print_inventory_cost() const {
        if (!tallies_.empty()) bench_support::print_inventory_cost("direct run", tallies_);
    }

private:
    std::string workspace_path_;
    bench_support::ListedSource listed_;
    oskavel_desktop::volumes::tools::Host& host_ = listed_.host;
    std::optional<oskavel_desktop::sources::ResolvedLiveSource>& source_ = listed_.source;
    oskavel_desktop::destinations::RecoveryDestinationIdentity& workspace_ = listed_.workspace;
    std::shared_ptr<oskavel_core::base::sync::Mutex<oskavel_desktop::catalog::Catalog>> catalog_;
    std::shared_ptr<bench_support::CountingTools> counting_;
    std::vector<bench_support::CountingTools::Tally> tallies_;
    int runs_ = 0;
};

int run_bench(int argc, char** argv) {
    const auto setup = bench_support::imaging_setup("imaging_bench", argc, argv, kDefaultRounds,
                                                    "for its read-only loop device and to drop caches");
    if (const int* code = std::get_if<int>(&setup)) return *code;
    const auto& [base, rounds, memory, ddrescue] = std::get<bench_support::ImagingSetup>(setup);
    // Before any thread starts; a signal ends the run before its next copy, through the teardown below.
    const bench_support::StopSignals stop;
    const bench_support::ScratchDirectory work_dir(base + "/oskavel-imaging-bench-" + std::to_string(::getpid()));
    const std::string& work = work_dir.path;

    const std::string source_file = work + "/oskavel-imaging-bench-source.bin";
    write_random(source_file, kSourceBytes);
    stop.stop_if_signalled();
    ReadOnlyLoop loop(source_file);
    // Every copy lands on one ext4 filesystem of its own: the direct run only writes into a
    // workspace whose volume it can verify (a UUID, a physical medium), which the system's
    // temporary directory may not offer.
    const bench_support::LoopFilesystem target_disk(work, "target", kSourceBytes * 3 / 2, 0, bench_support::LoopCache::Direct);
    const std::string& target = target_disk.path();
    DirectRun direct("oskavel-imaging-bench-source.bin", target + "/workspace");

    std::vector<bench_support::ImagingRow> rows = {
        {"engine (JSON store, file target)",
         [&](const std::string& device, const std::string& out) { engine_copy(device, out, out + ".map.json"); }},
        {"direct run (guarded target, catalog)",
         [&](const std::string&, const std::string& out) { direct.copy(out); }},
    };
    for (auto& peer : bench_support::imaging_peers(ddrescue)) rows.push_back(std::move(peer));

    const std::string out = target + "/out.img";
    // Runs before every copy and once at the end: the place to stop between copies.
    bench_support::measure_imaging_rows(rows, rounds, loop.device(), source_file, kSourceBytes, out, memory, [&] {
        for (const std::string& leftover : {out, out + ".map", out + ".map.json"}) fs::remove(leftover);
        stop.stop_if_signalled();
    });
    // Ours are the first two rows (the engine, the direct run); the peers follow.
    const int status = bench_support::print_imaging_rows(
        rows, 2, std::string("2 GiB read-only loop device into an image file on an ext4 on a ") +
            (target_disk.direct() ? "direct-I/O" : "buffered") + " loop device, " +
            bench_support::memory_state_text(memory),
        rounds);
    bench_support::print_settling(rows, 2);
    direct.print_inventory_cost();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return bench_support::report_failure("imaging_bench", [&] { return run_bench(argc, argv); });
}
