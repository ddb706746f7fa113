// The imaging engine over real files, with read faults, broken writes and failing saves injected
// through its source, target and store.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "imaging/engine.hpp"
#include "imaging/engine_fixtures.hpp"
#include "imaging/map_fixtures.hpp"
#include "imaging/map_store.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace acq = oskavel_core::imaging;
namespace files = oskavel_core::base::files;
using namespace oskavel_test::imaging;
using oskavel_tests::TempDir;
using Status = acq::AcquisitionReportStatus;
using State = acq::AcquisitionExtentState;

namespace {

constexpr std::uint64_t M = 1'048'576;
constexpr std::uint64_t K = 1'024;

int thread_count() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
    return count;
}

// One run over a source file of `capacity` pattern bytes, into an image beside a JSON map.
struct Bench {
    TempDir dir;
    std::uint64_t capacity;
    std::string data;
    std::string source_path;
    std::string image_path;
    acq::FileAcquisitionMapStore json;
    acq::AcquisitionOptions options;

    explicit Bench(std::uint64_t capacity_bytes = 4 * M)
        : capacity(capacity_bytes),
          data(pattern(capacity_bytes)),
          source_path(dir.write("source", data)),
          image_path(dir.file("image")),
          json(dir.file("image.map.json")) {}

    acq::AcquisitionSourceIdentity identity() const { return source_of(capacity); }
    acq::AcquisitionDestinationIdentity destination() const { return {"image-artifact", capacity}; }

    struct Outcome {
        acq::AcquisitionResult<acq::AcquisitionReport> result;
        std::vector<acq::AcquisitionProgress> snapshots;
    };
    Outcome run(FaultySource& source, RecordingTarget& target, acq::AcquisitionMapStore& store,
                const acq::AcquisitionCancel& cancel = {}) const {
        std::vector<acq::AcquisitionProgress> snapshots;
        auto result = acq::acquire(source, target, store, destination(), options, cancel,
                                   [&](const acq::AcquisitionProgress& progress) { snapshots.push_back(progress); });
        return {std::move(result), std::move(snapshots)};
    }

    std::optional<acq::AcquisitionMap> stored() {
        auto loaded = json.load();
        if (!loaded) throw std::runtime_error(loaded.error().to_string());
        return std::move(*loaded);
    }
    std::string image() const {
        auto fd = open_or_throw(image_path, O_RDONLY);
        auto bytes = files::read_to_end(fd.get());
        return bytes ? *bytes : std::string("<unreadable>");
    }
};

std::string extents_text(const acq::ExtentList& extents) {
    std::string out;
    for (const acq::AcquisitionExtent& extent : extents) {
        const char* kind = extent.state.kind == State::Kind::Pending     ? "P"
                           : extent.state.kind == State::Kind::Recovered ? "R"
                                                                         : "U";
        out += "{" + std::to_string(extent.offset) + "," + std::to_string(extent.length) + "," + kind;
        if (extent.state.kind == State::Kind::Unreadable) out += std::to_string(extent.state.attempts);
        out += "}";
    }
    return out;
}
std::string extents_text(const std::vector<acq::AcquisitionExtent>& extents) {
    return extents_text(acq::ExtentList(extents));
}
std::string extents_text(std::initializer_list<acq::AcquisitionExtent> extents) {
    return extents_text(std::vector<acq::AcquisitionExtent>(extents));
}

// The image holds the source's bytes where the map says recovered and, once the run completed,
// zeros where unreadable (a run that failed after its last checkpoint may have recovered more).
void expect_image_matches(const Bench& bench, const acq::AcquisitionMap& map, bool completed, const std::string& label) {
    const std::string image = bench.image();
    ASSERT_EQ(image.size(), bench.capacity) << label;
    for (const acq::AcquisitionExtent& extent : map.extents) {
        const std::string_view got(image.data() + extent.offset, extent.length);
        if (extent.state.kind == State::Kind::Recovered) {
            EXPECT_TRUE(got == std::string_view(bench.data).substr(extent.offset, extent.length))
                << label << ": recovered bytes differ at " << extent.offset;
        } else if (completed && extent.state.kind == State::Kind::Unreadable) {
            EXPECT_EQ(got.find_first_not_of('\0'), std::string_view::npos) << label << ": unreadable bytes not zero at " << extent.offset;
        }
    }
}

struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::uint8_t retry_passes = 3;
    std::optional<std::uint64_t> zero_write_at = std::nullopt;
    std::optional<std::uint64_t> throw_on_write_at = std::nullopt;
    int fail_at_save = 0;
    // Expected: the error's text, or the report's status and pass.
    std::string error = {};
    Status status = Status::Completed;
    std::uint8_t pass = 0;
    // The stored map's generation (the report's too) and extents; no extents: nothing stored.
    std::uint64_t generation = 0;
    std::vector<acq::AcquisitionExtent> extents = {};
    std::uint8_t completed_passes = 0;
};

acq::AcquisitionExtent R(std::uint64_t offset, std::uint64_t length) { return {offset, length, State::recovered()}; }
acq::AcquisitionExtent P(std::uint64_t offset, std::uint64_t length) { return {offset, length, State::pending()}; }
acq::AcquisitionExtent U(std::uint64_t offset, std::uint64_t length, std::uint16_t attempts) {
    return {offset, length, State::unreadable(attempts)};
}

TEST(Acquire, FaultTable) {
    const std::string unavailable = "the acquisition source became unavailable: ";
    const std::string unreadable = "could not read the acquisition source: ";
    const std::string save_failed = "acquisition map I/O failed: No space left on device (os error 28)";
    const std::uint64_t bad = M + 4 * K;  // a bad spot in the second block, after 4 KiB good bytes
    const Case cases[] = {
        {.name = "clean copy", .status = Status::Completed, .pass = 1, .generation = 1, .extents = {R(0, 4 * M)}},
        {.name = "interrupted reads are repeated", .faults = {{0, 512, EINTR, 3}}, .pass = 1, .generation = 1,
         .extents = {R(0, 4 * M)}},
        {.name = "EIO on the first read", .faults = {{0, 512, EIO}}, .retry_passes = 0,
         .status = Status::CompletedWithUnreadableRegions, .generation = 1, .extents = {U(0, M, 1), R(M, 3 * M)}},
        {.name = "512 good bytes then EIO", .faults = {{512, 1024, EIO}}, .retry_passes = 0,
         .status = Status::CompletedWithUnreadableRegions, .generation = 1,
         .extents = {R(0, 512), U(512, 1'048'064, 1), R(M, 3 * M)}},
        {.name = "ENXIO", .faults = {{2 * M, 2 * M + 512, ENXIO}}, .retry_passes = 0,
         .status = Status::CompletedWithUnreadableRegions, .generation = 1,
         .extents = {R(0, 2 * M), U(2 * M, M, 1), R(3 * M, M)}},
        {.name = "ENODEV", .faults = {{2 * M, 2 * M + 512, ENODEV}}, .retry_passes = 0,
         .status = Status::CompletedWithUnreadableRegions, .generation = 1,
         .extents = {R(0, 2 * M), U(2 * M, M, 1), R(3 * M, M)}},
        {.name = "ENOENT", .faults = {{2 * M, 2 * M + 512, ENOENT}},
         .error = unavailable + "No such file or directory (os error 2)", .generation = 1,
         .extents = {R(0, 2 * M), P(2 * M, 2 * M)}},
        {.name = "ENOTCONN", .faults = {{2 * M, 2 * M + 512, ENOTCONN}},
         .error = unavailable + "Transport endpoint is not connected (os error 107)", .generation = 1,
         .extents = {R(0, 2 * M), P(2 * M, 2 * M)}},
        {.name = "EACCES", .faults = {{2 * M, 2 * M + 512, EACCES}}, .error = unreadable + "Permission denied (os error 13)",
         .generation = 1, .extents = {R(0, 2 * M), P(2 * M, 2 * M)}},
        {.name = "a 0-byte read", .faults = {{2 * M, 2 * M + 512, kZeroRead}},
         .error = unavailable + "source returned zero bytes before its advertised capacity", .generation = 1,
         .extents = {R(0, 2 * M), P(2 * M, 2 * M)}},
        {.name = "a read longer than asked", .faults = {{2 * M, 2 * M + 512, kLongRead}},
         .error = unreadable + "source reader reported more bytes than requested", .generation = 1,
         .extents = {R(0, 2 * M), P(2 * M, 2 * M)}},
        {.name = "EIO that heals in pass 1", .faults = {{0, 512, EIO, 1}}, .pass = 2, .generation = 2,
         .extents = {R(0, 4 * M)}, .completed_passes = 1},
        {.name = "EIO that heals in pass 2", .faults = {{bad, bad + 4 * K, EIO, 2}}, .pass = 3, .generation = 3,
         .extents = {R(0, 4 * M)}, .completed_passes = 2},
        {.name = "EIO that stays", .faults = {{bad, bad + 4 * K, EIO}}, .status = Status::CompletedWithUnreadableRegions,
         .pass = 3, .generation = 4, .extents = {R(0, bad), U(bad, 131'072, 4), R(bad + 131'072, 4 * M - bad - 131'072)},
         .completed_passes = 3},
        {.name = "a target that writes 0 bytes", .zero_write_at = M,
         .error = "could not write the acquisition image: could not write acquisition image", .generation = 0,
         .extents = {P(0, 4 * M)}},
        {.name = "a writer that breaks", .throw_on_write_at = M,
         .error = "could not write the acquisition image: the acquisition destination writer stopped unexpectedly",
         .generation = 0, .extents = {P(0, 4 * M)}},
        {.name = "the first save fails", .fail_at_save = 1, .error = save_failed},
        {.name = "the final save fails", .fail_at_save = 2, .error = save_failed, .generation = 0,
         .extents = {P(0, 4 * M)}},
        {.name = "a save in a retry pass fails", .faults = {{0, 512, EIO}}, .fail_at_save = 3, .error = save_failed,
         .generation = 1, .extents = {U(0, 524'288, 2), R(524'288, 4 * M - 524'288)}, .completed_passes = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.options.retry_passes = c.retry_passes;
        FaultySource source(bench.source_path, bench.identity(), c.faults);
        RecordingTarget target(bench.image_path);
        target.zero_write_at = c.zero_write_at;
        target.throw_on_write_at = c.throw_on_write_at;
        CheckingStore store(bench.json, &target, c.fail_at_save);
        const int threads = thread_count();

        const auto [result, snapshots] = bench.run(source, target, store);

        EXPECT_EQ(thread_count(), threads) << "the writer outlived the run";
        EXPECT_EQ(store.unsynced_saves, 0) << "a checkpoint claimed bytes before they were synced";
        for (std::size_t i = 0; i < store.asked.size(); ++i) EXPECT_EQ(store.asked[i], i) << "save " << i;
        for (const acq::AcquisitionProgress& progress : snapshots) {
            EXPECT_EQ(progress.recovered_bytes + progress.unreadable_bytes + progress.pending_bytes, bench.capacity);
        }
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->status, c.status);
            EXPECT_EQ(result->pass, c.pass);
            EXPECT_EQ(result->generation, c.generation);
        } else {
            ASSERT_FALSE(result) << "status " << static_cast<int>(result->status);
            EXPECT_EQ(result.error().to_string(), c.error);
        }
        const auto stored = bench.stored();
        if (c.extents.empty()) {
            EXPECT_FALSE(stored);
            EXPECT_EQ(bench.image().size(), 0u) << "an image without a map must be empty";
            continue;
        }
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->generation, c.generation);
        EXPECT_EQ(extents_text(stored->extents), extents_text(c.extents));
        EXPECT_EQ(stored->completed_retry_passes, c.completed_passes);
        expect_image_matches(bench, *stored, c.error.empty(), c.name);
        if (c.error.empty()) {
            // The sink saw the final counters (its pass may lag: a pass that finds nothing reports nothing).
            acq::AcquisitionProgress last = snapshots.back();
            last.pass = c.pass;
            EXPECT_EQ(last, acq::progress_with_pass(*stored, c.pass));
        }
    }
}

// Reads of a block that stays bad: the whole block first, then halves, quarters and eighths.
TEST(Acquire, RetryPassesReadSmallerPieces) {
    Bench bench(2 * M);
    FaultySource source(bench.source_path, bench.identity(), {{0, M, EIO}});
    RecordingTarget target(bench.image_path);
    ASSERT_TRUE(bench.run(source, target, bench.json).result);
    std::vector<std::size_t> sizes;
    for (const auto& [offset, size] : source.reads) {
        if (offset < M) sizes.push_back(size);
    }
    std::vector<std::size_t> expected = {M};
    for (std::size_t piece : {524'288u, 262'144u, 131'072u}) expected.insert(expected.end(), M / piece, piece);
    EXPECT_EQ(sizes, expected);
}

// Every target call of the first pass is made by one writer thread, checkpoint syncs included,
// with two buffers at most; the calling thread sizes the image and makes the final sync.
TEST(Acquire, FirstPassWritesOnTheWriterThread) {
    Bench bench(4 * M);
    bench.options.block_size = 64 * K;
    bench.options.checkpoint_interval_bytes = M;
    bench.options.retry_passes = 0;
    // A partial last chunk, so that its synchronous writes go through the writer too.
    FaultySource source(bench.source_path, bench.identity(), {{4 * M - 64 * K + 512, 4 * M, EIO}});
    RecordingTarget target(bench.image_path);
    const auto outcome = bench.run(source, target, bench.json);
    ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
    // Checkpoints after each mebibyte processed and at the end.
    EXPECT_EQ(outcome.result->generation, 5u);

    const std::thread::id caller = std::this_thread::get_id();
    std::set<std::thread::id> writers;
    std::set<const std::uint8_t*> buffers;
    std::string caller_ops;
    int writer_syncs = 0;
    for (const RecordingTarget::Call& call : target.calls()) {
        if (call.thread == caller) {
            caller_ops += call.op;
            continue;
        }
        writers.insert(call.thread);
        if (call.op == 's') ++writer_syncs;
        if (call.op == 'w') buffers.insert(call.data);
    }
    EXPECT_EQ(caller_ops, "lts" "s");  // length, size, sync; the final checkpoint's sync
    EXPECT_EQ(writers.size(), 1u);
    EXPECT_EQ(writer_syncs, 4);
    EXPECT_LE(buffers.size(), 2u);
}

TEST(Acquire, CheckpointsWhenTheIntervalIsReachedAndAtTheEnd) {
    Bench bench(M);
    bench.options.block_size = 64 * K;
    bench.options.checkpoint_interval_bytes = M;
    FaultySource source(bench.source_path, bench.identity());
    RecordingTarget target(bench.image_path);
    const auto outcome = bench.run(source, target, bench.json);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->generation, 2u);
    EXPECT_EQ(outcome.result->pass, 1u);
    EXPECT_EQ(bench.stored()->completed_retry_passes, 0u);
}

// A stored map and image made by hand, as a run that stopped would leave them.
void store_by_hand(Bench& bench, const std::vector<acq::AcquisitionExtent>& extents, std::uint64_t generation = 3,
                   std::uint8_t completed = 0) {
    auto map = acq::AcquisitionMap::create(bench.identity(), bench.destination(), bench.options);
    ASSERT_TRUE(map);
    map->extents = acq::ExtentList(extents);
    map->generation = generation;
    map->completed_retry_passes = completed;
    ASSERT_TRUE(bench.json.save(*map));
    auto image = open_or_throw(bench.image_path, O_RDWR | O_CREAT);
    ASSERT_EQ(::ftruncate(image.get(), static_cast<off_t>(bench.capacity)), 0);
}

using Advice = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// While a first-pass checkpoint syncs the image, the source is asked to read ahead from where the
// reader goes on (the chunk after the checkpoint is already read) to the end of its range. Only
// while every read came back whole (an interrupted read that is repeated says nothing about the
// medium): none after a failed or short read, for the rest of the run, and none at all on a resume
// over bytes already unreadable, so once the medium has shown a bad area the advice is never the
// first to touch the next one. The retry passes never ask.
TEST(Acquire, FirstPassCheckpointsReadAheadOnlyWhileEveryReadCameBackWhole) {
    struct AheadCase {
        const char* name;
        std::vector<Fault> faults;
        std::vector<acq::AcquisitionExtent> stored;  // empty: a new run
        Advice expected;
    };
    const std::vector<AheadCase> cases = {
        {"clean", {}, {}, {{M + 64 * K, 3 * M - 64 * K}, {2 * M + 64 * K, 2 * M - 64 * K}, {3 * M + 64 * K, M - 64 * K}}},
        {"interrupted read",
         {{64 * K, 64 * K + 512, EINTR, 2}},
         {},
         {{M + 64 * K, 3 * M - 64 * K}, {2 * M + 64 * K, 2 * M - 64 * K}, {3 * M + 64 * K, M - 64 * K}}},
        // The chunk read when the 2 MiB checkpoint comes fails once and heals in a retry pass.
        {"failed read", {{2 * M, 2 * M + 512, EIO, 1}}, {}, {{M + 64 * K, 3 * M - 64 * K}}},
        // A read stops short before a sector that the next, smaller read gets whole.
        {"short read", {{516 * K, 520 * K, EIO, kForever, 60 * K}}, {}, {}},
        {"resumed over unreadable bytes", {{0, 512, EIO}}, {U(0, 64 * K, 1), P(64 * K, 4 * M - 64 * K)}, {}},
    };
    for (const AheadCase& c : cases) {
        Bench bench(4 * M);
        bench.options.block_size = 64 * K;
        bench.options.checkpoint_interval_bytes = M;
        if (!c.stored.empty()) store_by_hand(bench, c.stored);
        FaultySource source(bench.source_path, bench.identity(), c.faults);
        RecordingTarget target(bench.image_path);
        const auto outcome = bench.run(source, target, bench.json);
        ASSERT_TRUE(outcome.result) << c.name << ": " << outcome.result.error().to_string();
        EXPECT_EQ(source.ahead, c.expected) << c.name;
    }
}

// The advice stops at the end of the range being read and asks for 128 MiB at most. A sparse
// source of 200 MiB, pending in [0, 2 MiB) and from 4 MiB on; the run stops after the advice
// that the first chunk of the second range brings.
TEST(Acquire, ReadAheadStaysWithinItsRangeAndAsksForAtMost128MiB) {
    Bench bench(M);
    bench.capacity = 200 * M;
    ASSERT_EQ(::truncate(bench.source_path.c_str(), static_cast<off_t>(bench.capacity)), 0);
    bench.options.block_size = 64 * K;
    bench.options.checkpoint_interval_bytes = M;
    store_by_hand(bench, {P(0, 2 * M), R(2 * M, 2 * M), P(4 * M, 196 * M)});
    FaultySource source(bench.source_path, bench.identity());
    RecordingTarget target(bench.image_path);
    const auto outcome =
        bench.run(source, target, bench.json, [&] { return !source.ahead.empty() && source.ahead.back().first > 4 * M; });
    ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
    EXPECT_EQ(outcome.result->status, Status::Paused);
    EXPECT_EQ(source.ahead, (Advice{{M + 64 * K, M - 64 * K}, {4 * M + 64 * K, 128 * M}}));
}

// A run being cancelled asks for nothing: not from the checkpoint that finishing the write in
// flight brings about, nor when the cancel came after the chunk's own check.
TEST(Acquire, ACancelledRunAsksForNoReadAhead) {
    // The 1 MiB checkpoint comes with the 17th read; the cancel test is true from the Nth read on.
    const std::pair<std::size_t, std::size_t> cases[] = {{16, 0}, {17, 0}, {18, 1}};
    for (const auto& [cancel_at, advised] : cases) {
        Bench bench(4 * M);
        bench.options.block_size = 64 * K;
        bench.options.checkpoint_interval_bytes = M;
        FaultySource source(bench.source_path, bench.identity());
        RecordingTarget target(bench.image_path);
        const auto outcome = bench.run(source, target, bench.json, [&] { return source.reads.size() >= cancel_at; });
        ASSERT_TRUE(outcome.result) << cancel_at;
        EXPECT_EQ(outcome.result->status, Status::Paused) << cancel_at;
        EXPECT_EQ(source.ahead.size(), advised) << cancel_at;
    }
}

// The advice comes after the writer was sent the sync and before the reader waits for it, so that
// it overlaps the flush even where the advice itself waits for its reads. Each side waits for the
// other: advice given first never sees the sync start, a reader waiting first starves the sync.
TEST(Acquire, ReadAheadIsAskedWhileTheCheckpointSyncs) {
    Bench bench(2 * M);
    bench.options.block_size = 64 * K;
    bench.options.checkpoint_interval_bytes = M;
    FaultySource source(bench.source_path, bench.identity());
    RecordingTarget target(bench.image_path);
    std::mutex mutex;
    std::condition_variable changed;
    bool sync_started = false, advised = false, advice_before_sync = false, sync_without_advice = false;
    bool wanted_while_syncing = false;
    const std::thread::id caller = std::this_thread::get_id();
    bool first_writer_sync = true;
    target.on_sync = [&] {
        std::unique_lock hold(mutex);
        if (std::this_thread::get_id() == caller || !std::exchange(first_writer_sync, false)) return;
        sync_started = true;
        changed.notify_all();
        sync_without_advice = !changed.wait_for(hold, oskavel_tests::kStepGuard, [&] { return advised; });
    };
    source.on_read_ahead = [&](const std::function<bool()>& go_on) {
        std::unique_lock hold(mutex);
        advice_before_sync = !changed.wait_for(hold, oskavel_tests::kStepGuard, [&] { return sync_started; });
        wanted_while_syncing = go_on();  // the sync is held until `advised`: the steps must go on
        advised = true;
        changed.notify_all();
    };
    const auto outcome = bench.run(source, target, bench.json);
    ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
    EXPECT_EQ(source.ahead, (Advice{{M + 64 * K, M - 64 * K}}));
    EXPECT_FALSE(advice_before_sync) << "the advice came before the sync was sent";
    EXPECT_FALSE(sync_without_advice) << "the reader waited for the sync before giving the advice";
    EXPECT_TRUE(wanted_while_syncing) << "the advice was told to stop while the sync still ran";
}

// The advice stops before its next step once the sync has answered, or once the run is being
// cancelled while the sync still runs: a medium that reads slowly then holds the run up no longer
// than the sync does, and a cancel by one step at most.
TEST(Acquire, ReadAheadStopsOnceTheSyncAnswersOrTheRunIsCancelled) {
    for (const bool cancel : {false, true}) {
        Bench bench(2 * M);
        bench.options.block_size = 64 * K;
        bench.options.checkpoint_interval_bytes = M;
        FaultySource source(bench.source_path, bench.identity());
        RecordingTarget target(bench.image_path);
        std::mutex mutex;
        std::condition_variable changed;
        bool advised = false, cancelled = false, stopped = false;
        const std::thread::id caller = std::this_thread::get_id();
        // To be cancelled, the run's sync waits for the advice: only the cancel can stop it then.
        if (cancel)
            target.on_sync = [&] {
                std::unique_lock hold(mutex);
                if (std::this_thread::get_id() != caller)
                    changed.wait_for(hold, oskavel_tests::kStepGuard, [&] { return advised; });
            };
        source.on_read_ahead = [&](const std::function<bool()>& go_on) {
            if (cancel) {
                std::lock_guard hold(mutex);
                cancelled = true;
            }
            stopped = oskavel_tests::eventually([&] { return !go_on(); });
            std::lock_guard hold(mutex);
            advised = true;
            changed.notify_all();
        };
        const auto outcome = bench.run(source, target, bench.json, [&] {
            std::lock_guard hold(mutex);
            return cancelled;
        });
        ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
        EXPECT_EQ(outcome.result->status, cancel ? Status::Paused : Status::Completed) << cancel;
        EXPECT_EQ(source.ahead.size(), 1u) << cancel;
        EXPECT_TRUE(stopped) << (cancel ? "a cancel did not stop the advice" : "the sync's answer did not stop the advice");
    }
}

// The bytes processed since the last checkpoint carry from the first pass into the retry pass:
// 1 MiB in the first pass and the first 32 KiB retry piece reach the interval, so the pass
// checkpoints once in its middle (generation 1), once at its end (2) and the run at its end (3).
// A counter reset between the passes would skip the first of them.
TEST(Acquire, ProcessedBytesCarryIntoTheRetryPasses) {
    Bench bench(M);
    bench.options.block_size = 64 * K;
    bench.options.checkpoint_interval_bytes = M + 32 * K;
    bench.options.retry_passes = 1;
    FaultySource source(bench.source_path, bench.identity(), {{0, 512, EIO}});
    RecordingTarget target(bench.image_path);
    CheckingStore store(bench.json, &target);
    const auto outcome = bench.run(source, target, store);
    ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
    EXPECT_EQ(outcome.result->status, Status::CompletedWithUnreadableRegions);
    EXPECT_EQ(outcome.result->generation, 3u);
    EXPECT_EQ(extents_text(bench.stored()->extents), extents_text({U(0, 32 * K, 2), R(32 * K, M - 32 * K)}));
}

// A failed save leaves the generation raised, so the next checkpoint never reuses a generation
// that a save which failed late (after its rename) may have left on disk.
TEST(Acquire, CheckpointKeepsTheRaisedGenerationWhenTheSaveFails) {
    Bench bench(M);
    RecordingTarget target(bench.image_path);
    CheckingStore store(bench.json, &target, 1);
    auto map = acq::AcquisitionMap::create(bench.identity(), bench.destination(), bench.options);
    ASSERT_TRUE(map);
    map->generation = 3;
    const auto failed = acq::checkpoint(target, store, *map);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "acquisition map I/O failed: No space left on device (os error 28)");
    EXPECT_EQ(map->generation, 4u);
    ASSERT_FALSE(target.calls().empty());
    EXPECT_EQ(target.calls().front().op, 's') << "the image is synced before the map is saved";
    ASSERT_TRUE(acq::checkpoint(target, store, *map));
    EXPECT_EQ(store.asked, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(bench.stored()->generation, 5u);
}

TEST(Acquire, CancelledInTheFirstPassResumesWhereItStopped) {
    Bench bench;
    int chunks = 0;
    {
        FaultySource source(bench.source_path, bench.identity());
        RecordingTarget target(bench.image_path);
        const auto outcome = bench.run(source, target, bench.json, [&] { return ++chunks > 2; });
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->status, Status::Paused);
        EXPECT_EQ(outcome.result->pass, 0u);
        EXPECT_EQ(outcome.result->recovered_bytes, 2 * M);
        EXPECT_EQ(outcome.result->generation, 1u);
    }
    FaultySource source(bench.source_path, bench.identity());
    RecordingTarget target(bench.image_path);
    const auto outcome = bench.run(source, target, bench.json);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->status, Status::Completed);
    EXPECT_EQ(source.reads.front().first, 2 * M) << "the resumed run read again what was recovered";
    EXPECT_EQ(outcome.snapshots.front().recovered_bytes, 2 * M);
    EXPECT_EQ(bench.image(), bench.data);
}

TEST(Acquire, CancelledInARetryPassRepeatsThatPass) {
    Bench bench(2 * M);
    const std::vector<Fault> bad = {{0, 512, EIO}};
    {
        FaultySource source(bench.source_path, bench.identity(), bad);
        RecordingTarget target(bench.image_path);
        bool in_pass_2 = false;
        std::vector<acq::AcquisitionProgress> seen;
        auto result = acq::acquire(
            source, target, bench.json, bench.destination(), bench.options, [&] { return in_pass_2; },
            [&](const acq::AcquisitionProgress& progress) { in_pass_2 = progress.pass == 2; });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, Status::Paused);
        EXPECT_EQ(result->pass, 2u);
        const auto stored = bench.stored();
        EXPECT_EQ(stored->completed_retry_passes, 1u);
        EXPECT_EQ(extents_text(stored->extents),
                  extents_text({U(0, 262'144, 3), U(262'144, 262'144, 2), R(524'288, 2 * M - 524'288)}));
    }
    FaultySource source(bench.source_path, bench.identity(), bad);
    RecordingTarget target(bench.image_path);
    const auto outcome = bench.run(source, target, bench.json);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->status, Status::CompletedWithUnreadableRegions);
    EXPECT_EQ(outcome.result->pass, 3u);
    // Pass 2 ran again over both ranges: the first gained an attempt there and one in pass 3.
    EXPECT_EQ(extents_text(bench.stored()->extents), extents_text({U(0, 131'072, 5), R(131'072, 2 * M - 131'072)}));
}

// A resumed run over an image whose pending part holds old bytes (0xFF here, as a reused file
// would): what stays unreadable is written as zeros, never left as it was.
TEST(Acquire, UnreadableBytesOfAResumedRunAreZero) {
    Bench bench(2 * M);
    store_by_hand(bench, {R(0, M), P(M, M)});
    {
        std::string old_image = bench.data.substr(0, M) + std::string(M, '\xff');
        auto image = open_or_throw(bench.image_path, O_WRONLY);
        ASSERT_TRUE(files::write_all(image.get(), old_image));
    }
    const std::uint64_t bad = M + 4 * K;
    FaultySource source(bench.source_path, bench.identity(), {{bad, bad + 4 * K, EIO}});
    RecordingTarget target(bench.image_path);
    const auto outcome = bench.run(source, target, bench.json);
    ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
    EXPECT_EQ(outcome.result->status, Status::CompletedWithUnreadableRegions);
    const auto stored = bench.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(extents_text(stored->extents),
              extents_text({R(0, bad), U(bad, 131'072, 4), R(bad + 131'072, 2 * M - bad - 131'072)}));
    std::string expected = bench.data;
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(bad), 131'072, '\0');
    EXPECT_TRUE(bench.image() == expected) << "the image is not the source with zeros where unreadable";
}

TEST(Acquire, AttemptsStopAtTheirLimit) {
    Bench bench(2 * M);
    store_by_hand(bench, {U(0, M, 65'535), R(M, M)});
    FaultySource source(bench.source_path, bench.identity(), {{0, 512, EIO}});
    RecordingTarget target(bench.image_path);
    ASSERT_TRUE(bench.run(source, target, bench.json).result);
    EXPECT_EQ(extents_text(bench.stored()->extents), extents_text({U(0, 131'072, 65'535), R(131'072, 2 * M - 131'072)}));
}

TEST(Acquire, GenerationOverflowFailsTheCheckpoint) {
    Bench bench(M);
    store_by_hand(bench, {R(0, M)}, std::numeric_limits<std::uint64_t>::max(), 3);
    FaultySource source(bench.source_path, bench.identity());
    RecordingTarget target(bench.image_path);
    const auto outcome = bench.run(source, target, bench.json);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().to_string(), "acquisition map is invalid: acquisition map generation overflowed");
}

// What a resume refuses before anything is read, leaving the map and the image as they were.
TEST(Acquire, ResumeRefusesWhatNoLongerMatches) {
    struct Refusal {
        const char* name;
        void (*change)(Bench&, acq::AcquisitionSourceIdentity&, acq::AcquisitionDestinationIdentity&);
        std::string error;
    };
    const Refusal refusals[] = {
        {"another block size", [](Bench& b, auto&, auto&) { b.options.block_size = 512 * K; },
         "acquisition map is invalid: acquisition options differ from the existing checkpoint"},
        {"another retry count", [](Bench& b, auto&, auto&) { b.options.retry_passes = 2; },
         "acquisition map is invalid: acquisition options differ from the existing checkpoint"},
        {"another fingerprint", [](Bench&, auto& s, auto&) { s.fingerprint = "other"; },
         "the selected source no longer matches the acquisition checkpoint"},
        {"another artifact", [](Bench&, auto&, auto& d) { d.artifact_id = "other"; },
         "the image destination no longer matches the acquisition checkpoint"},
        {"a longer image", [](Bench& b, auto&, auto&) { ASSERT_EQ(::truncate(b.image_path.c_str(), 4 * M + 1), 0); },
         "the acquisition image length changed (expected 4194304 bytes, found 4194305)"},
        {"another checkpoint interval", [](Bench& b, auto&, auto&) { b.options.checkpoint_interval_bytes = M; }, ""},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        Bench bench;
        store_by_hand(bench, {R(0, M), P(M, 3 * M)});
        acq::AcquisitionSourceIdentity identity = bench.identity();
        acq::AcquisitionDestinationIdentity destination = bench.destination();
        refusal.change(bench, identity, destination);
        FaultySource source(bench.source_path, identity);
        RecordingTarget target(bench.image_path);
        const auto result = acq::acquire(source, target, bench.json, destination, bench.options, {}, {});
        if (refusal.error.empty()) {
            EXPECT_TRUE(result) << result.error().to_string();
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), refusal.error);
        EXPECT_TRUE(source.reads.empty());
        EXPECT_EQ(bench.stored()->generation, 3u);
    }
}

TEST(Acquire, NewRunRefusesAnImageThatIsNotEmpty) {
    Bench bench;
    files::UniqueFd image = open_or_throw(bench.image_path, O_RDWR | O_CREAT);
    ASSERT_EQ(::write(image.get(), "x", 1), 1);
    FaultySource source(bench.source_path, bench.identity());
    RecordingTarget target(bench.image_path);
    const auto outcome = bench.run(source, target, bench.json);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind, acq::AcquisitionError::Kind::NonEmptyImageWithoutCheckpoint);
    EXPECT_EQ(bench.image(), "x");
    EXPECT_FALSE(bench.stored());
}

TEST(FileAcquisitionSource, RefusesAnInvalidIdentityAndClosesItsDescriptor) {
    TempDir dir;
    files::UniqueFd fd = open_or_throw(dir.write("source", "abc"), O_RDONLY);
    const int raw = fd.get();
    auto identity = source_of(M);
    identity.media_id.clear();
    EXPECT_FALSE(acq::FileAcquisitionSource::create(std::move(fd), identity));
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(FileAcquisitionTarget, WriteLoopFailures) {
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    auto nothing = [](const std::uint8_t*, std::size_t, std::uint64_t) -> ssize_t { return 0; };
    auto one_byte = [](const std::uint8_t*, std::size_t, std::uint64_t) -> ssize_t { return 1; };
    auto zero = acq::write_image_at(nothing, 0, bytes);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, errors::IoErrorKind::WriteZero);
    EXPECT_EQ(zero.error().text(), "could not write acquisition image");
    auto overflow = acq::write_image_at(one_byte, std::numeric_limits<std::uint64_t>::max(), bytes);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().text(), "image write offset overflow");
}

}  // namespace
