// Saves cut short by SIGKILL at random moments: whatever survives loads as a valid map of the last
// acknowledged generation or the one after it, never as an error.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "base/files.hpp"
#include "imaging/map_fixtures.hpp"
#include "imaging/map_store.hpp"
#include "support/temp_dir.hpp"

namespace acq = oskavel_core::imaging;
namespace files = oskavel_core::base::files;
using oskavel_tests::TempDir;

namespace {

constexpr int kKills = 200;
constexpr std::uint64_t kStarted = ~std::uint64_t{0};

// Maps of 1,000, 2,000 and 5,000 extents over one source: in the sanitized test build their saves
// take some tens of milliseconds, long enough for kills to land in every step.
const std::vector<acq::AcquisitionMap>& sizes() {
    static const std::vector<acq::AcquisitionMap> maps = [] {
        std::vector<acq::AcquisitionMap> out;
        for (std::size_t count : {1'000, 2'000, 5'000}) {
            acq::AcquisitionMap map = oskavel_test::imaging::striped_map(count, 512 * 30'000 / count);
            out.push_back(std::move(map));
        }
        return out;
    }();
    return maps;
}

std::size_t extents_of(std::uint64_t generation) { return sizes()[generation % 3].extents.size(); }

// What the saving child tells the parent: that it began a generation's save, or that the save returned.
struct Report {
    std::uint64_t generation = 0;
    bool saved = false;
};

struct Round {
    std::optional<std::uint64_t> acknowledged;  // the last generation whose save returned
    std::optional<std::uint64_t> interrupted;   // the generation whose save the kill cut short
};

// Forks a child that saves generations from `first` upwards through the store `open_store` gives
// it, reporting each save's start and return through a pipe; kills it after `delay`.
Round save_until_killed(const std::function<std::unique_ptr<acq::AcquisitionMapStore>()>& open_store,
                        std::uint64_t first, std::chrono::microseconds delay) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        auto store = open_store();
        auto report = [&](Report r) {
            if (::write(pipe_fds[1], &r, sizeof r) != sizeof r) ::_exit(3);
        };
        report({kStarted, false});
        for (std::uint64_t generation = first;; ++generation) {
            acq::AcquisitionMap map = sizes()[generation % 3];
            map.generation = generation;
            report({generation, false});
            if (!store->save_map(map)) ::_exit(2);
            report({generation, true});
        }
    }
    ::close(pipe_fds[1]);
    // The delay runs from the child's start: a fork of a large process takes a while itself.
    Report report;
    EXPECT_EQ(::read(pipe_fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
    EXPECT_EQ(report.generation, kStarted);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the saving child stopped on its own with " << status;
    Round round;
    while (::read(pipe_fds[0], &report, sizeof report) == sizeof report) {
        if (report.saved) round.acknowledged = report.generation;
        round.interrupted = report.saved ? std::nullopt : std::optional(report.generation);
    }
    ::close(pipe_fds[0]);
    return round;
}

void kill_repeatedly(acq::AcquisitionMapStore& reader,
                     const std::function<std::unique_ptr<acq::AcquisitionMapStore>()>& open_store) {
    std::mt19937 random(1212);
    std::optional<std::uint64_t> acknowledged;
    std::array<int, 3> interrupted_by_size{};
    // Kills come within this many microseconds of the child's start; doubled after a round that
    // saved nothing, so that a long save is eventually completed too.
    std::uint32_t reach = 20'000;
    for (int kill = 0; kill < kKills; ++kill) {
        const std::uint64_t first = acknowledged ? *acknowledged + 1 : 0;
        const auto delay = std::chrono::microseconds(random() % reach);
        const Round round = save_until_killed(open_store, first, delay);
        reach = round.acknowledged ? 20'000 : reach * 2;
        if (round.acknowledged) acknowledged = round.acknowledged;
        if (round.interrupted) ++interrupted_by_size[*round.interrupted % 3];

        auto loaded = reader.load_map();
        ASSERT_TRUE(loaded) << "kill " << kill << ": " << loaded.error().to_string();
        if (!*loaded) {
            ASSERT_FALSE(acknowledged) << "kill " << kill << ": absent after an acknowledged save";
            continue;
        }
        const acq::AcquisitionMap& map = **loaded;
        const std::uint64_t floor = acknowledged ? *acknowledged : 0;
        ASSERT_TRUE(map.generation == floor || map.generation == floor + 1 || (!acknowledged && map.generation == 0))
            << "kill " << kill << ": generation " << map.generation << " after " << floor;
        ASSERT_EQ(map.extents.size(), extents_of(map.generation));
        ASSERT_TRUE(map.validate());
        // The next child continues after what is stored, as a resumed run does.
        acknowledged = map.generation;
    }
    // The kills must have cut saves of every size short, and often, however fast the machine saves;
    // the doubled reach makes the run move on through the generations meanwhile.
    ASSERT_TRUE(acknowledged);
    for (std::size_t size = 0; size < interrupted_by_size.size(); ++size)
        EXPECT_GE(interrupted_by_size[size], kKills / 20) << extents_of(size) << " extents";
    std::cout << "generations saved through " << kKills << " kills: " << *acknowledged << "; saves cut short by size: "
              << interrupted_by_size[0] << ", " << interrupted_by_size[1] << ", " << interrupted_by_size[2] << "\n";
}

TEST(KilledSaves, JsonFileKeepsTheLastAcknowledgedMap) {
    TempDir dir;
    sizes();
    const std::string path = dir.file(".Oskavel Acquisition 1.map.json");
    acq::FileAcquisitionMapStore reader(path);
    kill_repeatedly(reader, [&] { return std::make_unique<acq::FileAcquisitionMapStore>(path); });

    std::size_t pending = 0;
    DIR* d = ::opendir(dir.path().c_str());
    while (dirent* e = ::readdir(d)) pending += std::string_view(e->d_name).ends_with(".pending");
    ::closedir(d);
    // Left by saves killed between creating the temporary file and the rename; removing them is
    // start-up reconciliation's work.
    std::cout << "temporary files left by " << kKills << " kills: " << pending << "\n";
    RecordProperty("pending_files", static_cast<int>(pending));
}

TEST(KilledSaves, JournalKeepsTheLastAcknowledgedMap) {
    TempDir dir;
    sizes();
    const std::string path = dir.file(".Oskavel Acquisition 1.map.bin");
    auto created = files::create_exclusive(path, 0600, O_RDWR);
    ASSERT_TRUE(created);
    ASSERT_TRUE(acq::FileHandleAcquisitionMapStore::initialize(std::move(*created)));
    acq::FileAcquisitionMapStore reader(path);
    kill_repeatedly(reader, [&]() -> std::unique_ptr<acq::AcquisitionMapStore> {
        auto store = acq::FileHandleAcquisitionMapStore::from_existing(files::UniqueFd(::open(path.c_str(), O_RDWR)));
        if (!store) ::_exit(4);
        return std::make_unique<acq::FileHandleAcquisitionMapStore>(std::move(*store));
    });
}

}  // namespace
