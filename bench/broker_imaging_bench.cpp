// Imaging a whole device through the privileged broker against its peers in the same run: 1 GiB of
// random data attached read-only as a loop device, copied by the broker (this program started
// again with the broker switch, as the application starts itself: the request and control
// directory written by the client, the source re-resolved, the prepared image and checkpoint
// journal filled, the image sealed, the result read back), by GNU ddrescue (followed by `sync` of
// its output) and by `dd bs=1M conv=fsync`, with cold caches and warm. One untimed broker copy
// comes first; then each row is measured ROUNDS times, the order of the rows rotating from one
// round to the next, and every output is compared with the source after its timing. After its
// set-up (the last output removed, the cache dropped for a cold one), every copy by default
// starts with all free memory but 4 GiB backed again at once, untimed, right before it, as on a
// desktop ("settled" instead waits until the memory freed has gone back to the host and starts
// so; see bench_support's MemoryState). Beside each row's samples, the MiB handed back to the host
// during each copy (the whole machine's count); a row some of whose copies saw more go back than
// was backed beyond what they fill is flagged.
// The broker's time runs from the client's session to its verified result. Throughput in MB/s as
// the median of the rounds with each row's spread, and the ratio of the broker to each peer, of
// the medians and as the median of the ratios within a round; the goal is at least 0.9. Last, what
// the application's checks through the inventory cost it per broker run.
// The copies land on an ext4 on a loop device with direct I/O over a backing file written in full
// first, for the reasons imaging_bench gives; with the source, WORK_DIR needs 5 GiB free.
// With the default 5 rounds a run takes about 6 minutes on a quiet machine.
// Needs root (the loop device, dropping caches; the broker is started directly, as it is for an
// administrator); skips with its reason otherwise.
// Usage: broker_imaging_bench [WORK_DIR [ROUNDS [backed|settled]]]     (default /var/tmp, 5, backed;
//        ROUNDS is odd, so that the median is one of the samples)
// SIGINT, SIGTERM or SIGHUP stops it before its next copy, taking down what it set up.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "client/client.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/source_identity.hpp"
#include "domain/volumes/discovery.hpp"
#include "features/scanning/broker_imaging.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "root_side/broker.hpp"

namespace fs = std::filesystem;
namespace client = oskavel_desktop::client;
namespace artifacts = oskavel_desktop::artifacts;
using bench_support::die;
using bench_support::median;
using bench_support::run;

namespace {

constexpr std::uint64_t kSourceBytes = 1ULL << 30;
constexpr int kDefaultRounds = 5;

// One broker run per copy, as a deep scan of a device the application cannot read makes it: the
// image and journal prepared in the workspace, the request built and handed to the broker.
class BrokerRun {
public:
    BrokerRun(const std::string& backing_name, const std::string& workspace)
        : listed_(bench_support::listed_source(backing_name, kSourceBytes, workspace)) {
        // Count what the application's side of each run costs in checks of its workspace and source.
        counting_ = std::make_shared<bench_support::CountingTools>(listed_.host.tools);
        listed_.host.tools = counting_;
    }

    void copy(const std::string& out) {
        const std::string job = "bench-" + std::to_string(++runs_);
        counting_->take();
        auto binding =
            oskavel_desktop::imaging::prepare_privileged_acquisition_artifacts(host_, job, *source_, workspace_);
        if (!binding) die("artifacts: " + binding.error().text());
        auto identity = oskavel_desktop::source_identity::source_identity_for(*source_);
        if (!identity) die("source identity: " + identity.error().text());
        // Random bytes show no partition and no encryption inventory: whole-media consent.
        auto operation = oskavel_desktop::scanning::broker_imaging::acquire_image_operation(
            job, *source_, std::move(*identity), workspace_, kSourceBytes, false, false, true);
        auto& acquire = std::get<oskavel_desktop::protocol::BrokerOperation::AcquireImage>(operation.value);
        acquire.artifact_identity = binding->artifact_identity;
        acquire.source_fingerprint = binding->source_fingerprint;
        auto session = client::BrokerClientSession::create(host_, operation);
        if (!session) die("session: " + session.error().text());
        const std::atomic<bool> cancel{false};
        auto ended = client::run_authorized(session.value(), cancel, client::StatusRelay([](const auto&) {}));
        if (!ended) die("broker: " + ended.error().text());
        const auto* success = std::get_if<artifacts::BrokerTerminal::Success>(&ended->terminal.value);
        if (success == nullptr) {
            die("broker failed: " + std::get<artifacts::BrokerTerminal::Failure>(ended->terminal.value).error.message);
        }
        const auto* result = std::get_if<artifacts::BrokerAcquisitionResult>(&success->result.value);
        if (result == nullptr || result->status != artifacts::BrokerTerminalStatus::Completed) {
            die("the broker did not complete the image");
        }
        auto checked = oskavel_desktop::scanning::broker_imaging::verify_broker_acquisition(host_, job, workspace_,
                                                                                       kSourceBytes, *result);
        if (!checked) die("result: " + checked.error().text());
        if (session->validate_full()) session->cleanup_path_bound();
        tallies_.push_back(counting_->take());
        fs::rename(binding->image_path, out);
        fs::remove(binding->map_path);
    }

    // What the application's checks through the inventory cost each run: the artifacts, the session
    // and its request, following the broker, the result's checks and the clean-up.
    void print_inventory_cost() const {
        if (!tallies_.empty()) bench_support::print_inventory_cost("broker run, application side", tallies_);
    }

private:
    bench_support::ListedSource listed_;
    oskavel_desktop::volumes::tools::Host& host_ = listed_.host;
    std::optional<oskavel_desktop::sources::ResolvedLiveSource>& source_ = listed_.source;
    oskavel_desktop::destinations::RecoveryDestinationIdentity& workspace_ = listed_.workspace;
    std::shared_ptr<bench_support::CountingTools> counting_;
    std::vector<bench_support::CountingTools::Tally> tallies_;
    int runs_ = 0;
};

int run_bench(int argc, char** argv) {
    const auto setup = bench_support::imaging_setup(
        "broker_imaging_bench", argc, argv, kDefaultRounds, "for its loop devices, to drop caches and to run the broker");
    if (const int* code = std::get_if<int>(&setup)) return *code;
    const auto& [base, rounds, memory, ddrescue] = std::get<bench_support::ImagingSetup>(setup);
    // Before any thread starts; a signal ends the run before its next copy, through the teardown below.
    const bench_support::StopSignals stop;
    const bench_support::ScratchDirectory work_dir(base + "/oskavel-broker-imaging-bench-" +
                                                   std::to_string(::getpid()));
    const std::string& work = work_dir.path;
    const std::string source_file = work + "/oskavel-broker-bench-source.bin";
    bench_support::write_random(source_file, kSourceBytes);
    stop.stop_if_signalled();
    const bench_support::ReadOnlyLoop loop(source_file);
    // The broker only writes into a workspace whose volume it can verify: an ext4 disk of its own,
    // with room for the image, the broker's allowance of a second one and the journal.
    const bench_support::LoopFilesystem target_disk(work, "target", kSourceBytes * 4, 0, bench_support::LoopCache::Direct);
    const std::string& target = target_disk.path();
    BrokerRun broker("oskavel-broker-bench-source.bin", target + "/workspace");

    std::vector<bench_support::ImagingRow> rows = {
        {"broker (request, journal, sealed image)",
         [&](const std::string&, const std::string& out) { broker.copy(out); }},
    };
    for (auto& peer : bench_support::imaging_peers(ddrescue)) rows.push_back(std::move(peer));
    const std::string out = target + "/out.img";
    // Runs before every copy and once at the end: the place to stop between copies.
    bench_support::measure_imaging_rows(rows, rounds, loop.device(), source_file, kSourceBytes, out, memory, [&] {
        for (const std::string& leftover : {out, out + ".map"}) fs::remove(leftover);
        stop.stop_if_signalled();
    });
    const int status = bench_support::print_imaging_rows(
        rows, 1, std::string("1 GiB read-only loop device into an image file on an ext4 on a ") +
            (target_disk.direct() ? "direct-I/O" : "buffered") + " loop device, " +
            bench_support::memory_state_text(memory),
        rounds);
    bench_support::print_settling(rows, 1);
    broker.print_inventory_cost();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Started again with the broker switch, this program is the broker it measures.
    const std::vector<std::string> args(argv, argv + argc);
    if (auto code = oskavel_desktop::broker::entry(args)) return *code;
    return bench_support::report_failure("broker_imaging_bench", [&] { return run_bench(argc, argv); });
}
