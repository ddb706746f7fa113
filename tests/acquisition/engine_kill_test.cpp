// Imaging runs killed at random moments and at chosen ones: after every kill the stored map loads
// valid and no older than the last checkpoint the run reported, and resuming until the run
// completes leaves an image equal to the source outside its unreadable extents, which hold zeros.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "acquisition/engine.hpp"
#include "acquisition/engine_fixtures.hpp"
#include "acquisition/map_fixtures.hpp"
#include "acquisition/map_json.hpp"
#include "acquisition/map_store.hpp"
#include "base/files.hpp"

namespace acq = oskavel_core::acquisition;
namespace files = oskavel_core::base::files;
using namespace oskavel_test::acquisition;

namespace {

constexpr int kKills = 200;
constexpr std::uint64_t kCapacity = 64 * 1'048'576;
constexpr std::uint64_t kStarted = ~std::uint64_t{0};
constexpr std::uint64_t K = 1'024;
constexpr std::uint64_t M = 1'048'576;

acq::AcquisitionOptions kill_options() {
    acq::AcquisitionOptions options;
    options.block_size = 64 * K;
    options.minimum_retry_size = 4 * K;
    options.checkpoint_interval_bytes = M;
    return options;
}

// Bad spots that fail alike in every process: two that never heal, one that heals once the retry
// pieces are 16 KiB or smaller (pass 2), an ENXIO spot and a whole unreadable block.
std::vector<Fault> fault_table() {
    return {
        {4 * M + 4 * K, 4 * M + 8 * K, EIO},
        {20 * M + 512, 20 * M + 1 * K, EIO, kForever, 16 * K},
        {33 * M, 33 * M + 64 * K, ENXIO},
        {50 * M + 60 * K, 50 * M + 68 * K, EIO},
    };
}

enum class StoreKind { Json, Journal };

enum class KillPoint {
    None,
    AfterSizingBeforeFirstSave,   // the image has its length, no map exists yet
    AfterTemporaryBeforeRename,   // a save's temporary file is complete and not yet renamed
    AfterRenameBeforeDirSync,     // a save renamed its file and has not synced the directory
    InRetryPass,
};

struct Round {
    std::string source_path;
    std::string image_path;
    std::string map_path;
    StoreKind kind;
};

// Tells the parent about every checkpoint the engine saved, and kills the process at a save when asked.
class ReportingStore final : public acq::AcquisitionMapStore {
public:
    ReportingStore(acq::AcquisitionMapStore& inner, int pipe_fd, KillPoint point, const std::string& map_path)
        : inner_(inner), pipe_fd_(pipe_fd), point_(point), map_path_(map_path) {}

    acq::MapResult<std::optional<acq::AcquisitionMap>> load_map() override { return inner_.load_map(); }
    acq::MapResult<void> save_map(const acq::AcquisitionMap& map) override {
        ++saves_;
        if ((point_ == KillPoint::AfterTemporaryBeforeRename || point_ == KillPoint::AfterRenameBeforeDirSync) &&
            saves_ == 5) {
            // The save's own steps up to the chosen point: a complete, synced temporary file beside
            // the map, renamed over it or not, and the kill before anything further.
            const auto slash = map_path_.rfind('/');
            auto temporary = acq::create_map_temporary(map_path_.substr(0, slash), map_path_.substr(slash + 1));
            if (!temporary) ::_exit(5);
            if (!files::write_all(temporary->first.get(), acq::encode_map(map))) ::_exit(5);
            if (!files::sync_all(temporary->first.get())) ::_exit(5);
            if (point_ == KillPoint::AfterRenameBeforeDirSync &&
                ::rename(temporary->second.c_str(), map_path_.c_str()) != 0)
                ::_exit(5);
            ::raise(SIGKILL);
        }
        auto saved = inner_.save_map(map);
        if (!saved) return saved;
        if (::write(pipe_fd_, &map.generation, sizeof map.generation) != sizeof map.generation) ::_exit(3);
        return saved;
    }

private:
    acq::AcquisitionMapStore& inner_;
    int pipe_fd_;
    KillPoint point_;
    const std::string& map_path_;
    int saves_ = 0;
};

class KillingTarget final : public acq::AcquisitionTarget {
public:
    KillingTarget(acq::AcquisitionTarget& inner, KillPoint point) : inner_(inner), point_(point) {}
    errors::IoResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        return inner_.write_all_at(offset, bytes);
    }
    errors::IoResult<std::uint64_t> length() override { return inner_.length(); }
    errors::IoResult<void> set_len(std::uint64_t length) override {
        auto ok = inner_.set_len(length);
        if (point_ == KillPoint::AfterSizingBeforeFirstSave && length > 0) ::raise(SIGKILL);
        return ok;
    }
    errors::IoResult<void> sync_data() override { return inner_.sync_data(); }

private:
    acq::AcquisitionTarget& inner_;
    KillPoint point_;
};

// One run in a child process, resuming what is stored as the application does: a map that is
// absent beside an image of length 0 or of the capacity (a run stopped before its first
// checkpoint) starts again from an empty image. Exits 0 when the run completed.
void child_run(const Round& round, int pipe_fd, KillPoint point) {
    const std::uint64_t started = kStarted;
    if (::write(pipe_fd, &started, sizeof started) != sizeof started) ::_exit(3);

    std::unique_ptr<acq::AcquisitionMapStore> store;
    if (round.kind == StoreKind::Json) {
        store = std::make_unique<acq::FileAcquisitionMapStore>(round.map_path);
    } else {
        auto journal = acq::FileHandleAcquisitionMapStore::from_existing(files::UniqueFd(::open(round.map_path.c_str(), O_RDWR | O_CLOEXEC)));
        if (!journal) ::_exit(4);
        store = std::make_unique<acq::FileHandleAcquisitionMapStore>(std::move(*journal));
    }
    acq::FileAcquisitionTarget file(open_or_throw(round.image_path, O_RDWR | O_CREAT));
    auto stored = store->load_map();
    if (!stored) ::_exit(6);
    if (!*stored) {
        auto length = file.length();
        if (!length || (*length != 0 && *length != kCapacity)) ::_exit(7);
        if (!file.set_len(0) || !file.sync_data()) ::_exit(7);
    }

    FaultySource source(round.source_path, source_of(kCapacity), fault_table());
    KillingTarget target(file, point);
    ReportingStore reporting(*store, pipe_fd, point, round.map_path);
    auto result = acq::acquire(
        source, target, reporting, {"image-artifact", kCapacity}, kill_options(), [] { return false; },
        [point](const acq::AcquisitionProgress& progress) {
            if (point == KillPoint::InRetryPass && progress.pass == 2) ::raise(SIGKILL);
        });
    if (!result) {
        std::cerr << "child run failed: " << result.error().to_string() << "\n";
        ::_exit(1);
    }
    ::_exit(result->status == acq::AcquisitionReportStatus::Paused ? 2 : 0);
}

// An exception must end the child, never unwind into the test framework's copy of the parent.
[[noreturn]] void run_child(const Round& round, int pipe_fd, KillPoint point) {
    try {
        child_run(round, pipe_fd, point);
    } catch (...) {
    }
    ::_exit(9);
}

struct ChildEnd {
    bool killed = false;
    int exit_code = 0;
    std::optional<std::uint64_t> last_saved;
};

// Runs one child; kills it after `delay` unless it is to run until it ends (or kills itself).
ChildEnd run_once(const Round& round, KillPoint point, std::optional<std::chrono::microseconds> delay) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        run_child(round, pipe_fds[1], point);
    }
    ::close(pipe_fds[1]);
    std::uint64_t generation = 0;
    if (::read(pipe_fds[0], &generation, sizeof generation) != sizeof generation || generation != kStarted)
        throw std::runtime_error("the imaging child did not start");
    if (delay) {
        std::this_thread::sleep_for(*delay);
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildEnd end;
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (::read(pipe_fds[0], &generation, sizeof generation) == sizeof generation) end.last_saved = generation;
    ::close(pipe_fds[0]);
    return end;
}

// The stored map after a stop: valid, and no older than the last checkpoint the run reported.
std::optional<acq::AcquisitionMap> check_stored(const Round& round, std::optional<std::uint64_t>& acknowledged,
                                                const std::string& label) {
    acq::FileAcquisitionMapStore reader(round.map_path);  // reads a journal too
    auto loaded = reader.load();
    EXPECT_TRUE(loaded) << label << ": " << loaded.error().to_string();
    if (!loaded) return std::nullopt;
    if (!*loaded) {
        EXPECT_FALSE(acknowledged) << label << ": the map is gone after a reported checkpoint";
        return std::nullopt;
    }
    EXPECT_TRUE((*loaded)->validate()) << label;
    if (acknowledged) {
        EXPECT_GE((*loaded)->generation, *acknowledged) << label << ": the map went back";
    }
    acknowledged = (*loaded)->generation;
    return std::move(**loaded);
}

void expect_complete_image(const Round& round, const std::string& source_bytes, const std::string& label) {
    acq::FileAcquisitionMapStore reader(round.map_path);
    auto loaded = reader.load();
    ASSERT_TRUE(loaded && *loaded) << label;
    const acq::AcquisitionMap& map = **loaded;
    auto image_fd = open_or_throw(round.image_path, O_RDONLY);
    auto image = files::read_to_end(image_fd.get());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->size(), kCapacity) << label;
    std::uint64_t unreadable = 0;
    for (const acq::AcquisitionExtent& extent : map.extents) {
        const std::string_view got(image->data() + extent.offset, extent.length);
        ASSERT_NE(extent.state.kind, acq::AcquisitionExtentState::Kind::Pending) << label;
        if (extent.state.kind == acq::AcquisitionExtentState::Kind::Recovered) {
            ASSERT_TRUE(got == std::string_view(source_bytes).substr(extent.offset, extent.length))
                << label << ": the image differs from the source in " << extent.offset << "+" << extent.length;
        } else {
            unreadable += extent.length;
            ASSERT_EQ(got.find_first_not_of('\0'), std::string_view::npos) << label << ": unreadable bytes hold data";
        }
    }
    // The bad spots as the passes narrow them: 8 KiB at 4 MiB, the ENXIO block and 8 KiB of the
    // spot across two blocks at 50 MiB; the spot at 20 MiB healed in pass 2.
    EXPECT_EQ(unreadable, 8 * K + 64 * K + 8 * K) << label;
    EXPECT_EQ(map.completed_retry_passes, 3) << label;
}

// A directory on tmpfs where it has room for the source and two rounds' images and maps: a kill
// keeps the page cache, so syncs to a disk would only slow the runs down (and with them the
// kills' reach) without testing anything more. Elsewhere the test's temporary directory.
class ScratchDir {
public:
    ScratchDir() {
        struct statvfs shm {};
        const bool roomy = ::access("/dev/shm", W_OK) == 0 && ::statvfs("/dev/shm", &shm) == 0 &&
                           static_cast<std::uint64_t>(shm.f_bavail) * shm.f_frsize >= 4 * kCapacity;
        std::string pattern = (roomy ? std::string("/dev/shm/") : ::testing::TempDir()) + "oskavel-kills-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class EngineKills : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override { source_bytes_ = pattern(kCapacity, 64); }

    // A fresh image and map beside the shared source; the broker's journal is sized first.
    Round fresh_round(const ScratchDir& dir, int number) {
        const std::string source = dir.file("source");
        if (::access(source.c_str(), F_OK) != 0) {
            auto fd = open_or_throw(source, O_WRONLY | O_CREAT | O_EXCL);
            if (!files::write_all(fd.get(), source_bytes_)) throw std::runtime_error("cannot write the source");
        }
        // The previous round's files go, so that tmpfs holds two images at most.
        const std::string previous = std::to_string(number - 1);
        std::error_code ignored;
        std::filesystem::remove(dir.file("image" + previous), ignored);
        std::filesystem::remove(dir.file(".image" + previous + ".map"), ignored);
        const std::string n = std::to_string(number);
        Round round{source, dir.file("image" + n), dir.file(".image" + n + ".map"), GetParam()};
        if (round.kind == StoreKind::Journal) {
            auto created = files::create_exclusive(round.map_path, 0600, O_RDWR);
            EXPECT_TRUE(created && acq::FileHandleAcquisitionMapStore::initialize(std::move(*created)));
        }
        return round;
    }

    std::string source_bytes_;
};

TEST_P(EngineKills, RandomKillsNeverLoseACheckpoint) {
    ScratchDir dir;
    std::mt19937 random(2604);
    int rounds = 0;
    Round round = fresh_round(dir, rounds);
    // One whole run first: the kills then fall uniformly within a fifth of its length from each
    // child's start, so that a run takes about ten kills and they land in every phase.
    const auto start = std::chrono::steady_clock::now();
    const ChildEnd whole = run_once(round, KillPoint::None, std::nullopt);
    const auto reach = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 5;
    ASSERT_EQ(whole.exit_code, 0);
    expect_complete_image(round, source_bytes_, "the whole run");

    std::optional<std::uint64_t> acknowledged;
    round = fresh_round(dir, ++rounds);
    for (int kills = 0; kills < kKills;) {
        const auto delay = std::chrono::microseconds(random() % reach.count());
        const ChildEnd end = run_once(round, KillPoint::None, delay);
        const std::string label = "round " + std::to_string(rounds) + ", kill " + std::to_string(kills);
        if (end.last_saved) acknowledged = std::max(acknowledged.value_or(0), *end.last_saved);
        if (!end.killed) {
            ASSERT_EQ(end.exit_code, 0) << label;
            expect_complete_image(round, source_bytes_, label);
            acknowledged.reset();
            round = fresh_round(dir, ++rounds);
            continue;
        }
        ++kills;
        check_stored(round, acknowledged, label);
        if (HasFailure()) return;
    }
    // Resume the last round to its end.
    const ChildEnd end = run_once(round, KillPoint::None, std::nullopt);
    ASSERT_EQ(end.exit_code, 0);
    expect_complete_image(round, source_bytes_, "the last round");
    std::cout << kKills << " kills over " << rounds << " runs, each killed within " << reach.count() / 1000 << " ms\n";
}

TEST_P(EngineKills, ChosenKillPointsResumeAndComplete) {
    const KillPoint points[] = {KillPoint::AfterSizingBeforeFirstSave, KillPoint::AfterTemporaryBeforeRename,
                                KillPoint::AfterRenameBeforeDirSync, KillPoint::InRetryPass};
    ScratchDir dir;
    int number = 0;
    for (KillPoint point : points) {
        // The temporary-file points belong to the JSON file store.
        if (GetParam() == StoreKind::Journal &&
            (point == KillPoint::AfterTemporaryBeforeRename || point == KillPoint::AfterRenameBeforeDirSync))
            continue;
        const std::string label = "kill point " + std::to_string(static_cast<int>(point));
        const Round round = fresh_round(dir, ++number);
        const ChildEnd killed = run_once(round, point, std::nullopt);
        ASSERT_TRUE(killed.killed) << label << " was not reached (exit " << killed.exit_code << ")";
        std::optional<std::uint64_t> acknowledged = killed.last_saved;
        const auto stored = check_stored(round, acknowledged, label);
        // The unfinished save's map is the stored one once it was renamed into place, never before.
        if (point == KillPoint::AfterTemporaryBeforeRename || point == KillPoint::AfterRenameBeforeDirSync) {
            ASSERT_TRUE(stored && killed.last_saved) << label;
            EXPECT_EQ(stored->generation, *killed.last_saved + (point == KillPoint::AfterRenameBeforeDirSync)) << label;
        }
        const ChildEnd resumed = run_once(round, KillPoint::None, std::nullopt);
        ASSERT_EQ(resumed.exit_code, 0) << label;
        expect_complete_image(round, source_bytes_, label);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, EngineKills, ::testing::Values(StoreKind::Json, StoreKind::Journal),
                         [](const auto& info) { return info.param == StoreKind::Json ? "Json" : "Journal"; });

}  // namespace
