// Imaging runs killed at random points spread over the whole run (its start-up, its first pass, its
// retry passes, after its last checkpoint) and at chosen ones: after every kill the stored map loads
// valid and no older than the last checkpoint the run reported, and resuming until the run
// completes leaves an image equal to the source outside its unreadable extents, which hold zeros.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "imaging/engine.hpp"
#include "imaging/engine_fixtures.hpp"
#include "imaging/map_fixtures.hpp"
#include "imaging/map_json.hpp"
#include "imaging/map_store.hpp"

namespace acq = oskavel_core::imaging;
namespace files = oskavel_core::base::files;
using namespace oskavel_test::imaging;

namespace {

constexpr int kKills = 200;
constexpr std::uint64_t kCapacity = 64 * 1'048'576;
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
    InFirstSaveBeforeRename,      // the first save's temporary file is complete, no map exists yet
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

// What a child tells the parent, as it happens; the parent decides from these when to kill it.
struct Message {
    enum Kind : std::uint32_t { Started, Progress, FirstSave, Saved, Finished };
    Kind kind = Started;
    std::uint32_t pass = 0;   // Progress: 0 for the first pass, then the retry pass
    std::uint64_t value = 0;  // Progress: bytes processed, recovered or not; Saved: the generation
};

void send(int pipe_fd, const Message& message) {
    // Far below PIPE_BUF: every message is written, and read, whole.
    if (::write(pipe_fd, &message, sizeof message) != sizeof message) ::_exit(3);
}

// Tells the parent about every checkpoint the engine saved, and kills the process at a save when
// asked. A new run's first save waits for the parent's word, so that a kill the parent meant for
// the start-up lands before the first checkpoint however slowly the parent was scheduled, and one
// meant for the first save is timed from its start.
class ReportingStore final : public acq::AcquisitionMapStore {
public:
    ReportingStore(acq::AcquisitionMapStore& inner, int pipe_fd, int release_fd, KillPoint point,
                   const std::string& map_path)
        : inner_(inner), pipe_fd_(pipe_fd), release_fd_(release_fd), point_(point), map_path_(map_path) {}

    acq::MapResult<std::optional<acq::AcquisitionMap>> load_map() override { return inner_.load_map(); }
    acq::MapResult<void> save_map(const acq::AcquisitionMap& map) override {
        ++saves_;
        if (map.generation == 0) {
            send(pipe_fd_, {Message::FirstSave, 0, 0});
            char word = 0;
            if (::read(release_fd_, &word, 1) != 1) ::_exit(3);
        }
        const bool in_save = point_ == KillPoint::InFirstSaveBeforeRename ||
                             point_ == KillPoint::AfterTemporaryBeforeRename ||
                             point_ == KillPoint::AfterRenameBeforeDirSync;
        if (in_save && saves_ == (point_ == KillPoint::InFirstSaveBeforeRename ? 1 : 5)) {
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
        send(pipe_fd_, {Message::Saved, 0, map.generation});
        return saved;
    }

private:
    acq::AcquisitionMapStore& inner_;
    int pipe_fd_;
    int release_fd_;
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
// checkpoint) starts again from an empty image. Reports its progress and checkpoints; once the run
// completed it says so and waits for the parent's word (its end of the pipe closed, or a kill)
// before it exits 0.
void child_run(const Round& round, int pipe_fd, int release_fd, KillPoint point) {
    send(pipe_fd, {Message::Started, 0, 0});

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
    ReportingStore reporting(*store, pipe_fd, release_fd, point, round.map_path);
    auto result = acq::acquire(
        source, target, reporting, {"image-artifact", kCapacity}, kill_options(), [] { return false; },
        [point, pipe_fd](const acq::AcquisitionProgress& progress) {
            if (point == KillPoint::InRetryPass && progress.pass == 2) ::raise(SIGKILL);
            send(pipe_fd, {Message::Progress, progress.pass, progress.recovered_bytes + progress.unreadable_bytes});
        });
    if (!result) {
        std::cerr << "child run failed: " << result.error().to_string() << "\n";
        ::_exit(1);
    }
    if (result->status == acq::AcquisitionReportStatus::Paused) ::_exit(2);
    send(pipe_fd, {Message::Finished, 0, 0});
    char word = 0;
    (void)::read(release_fd, &word, 1);
    ::_exit(0);
}

// An exception must end the child, never unwind into the test framework's copy of the parent.
[[noreturn]] void run_child(const Round& round, int pipe_fd, int release_fd, KillPoint point) {
    try {
        child_run(round, pipe_fd, release_fd, point);
    } catch (...) {
    }
    ::_exit(9);
}

// A point of a run, in the order a run passes them: a delay from the child's start (its first
// save held back until the kill), a delay from the start of its first save, a byte count of the
// first pass, the nth report of a retry pass, or its end (completed, after its last checkpoint,
// before it exits). A child is killed a drawn delay after its first report at or past its point,
// and at its end at the latest; a child without a point is left to complete.
struct KillAt {
    enum Phase { StartUp, FirstSave, FirstPass, RetryPass, End };
    Phase phase = End;
    std::uint32_t pass = 0;   // RetryPass: 1 to 3
    std::uint64_t value = 0;  // StartUp, FirstSave: microseconds; FirstPass: bytes; RetryPass: the report
    std::chrono::microseconds delay{0};  // FirstPass, RetryPass: from the report that reached the point
    auto operator<=>(const KillAt&) const = default;
};

struct ChildEnd {
    bool killed = false;
    int exit_code = 0;
    std::optional<std::uint64_t> last_saved;
    std::uint32_t last_pass = 0;  // of its last progress report
    bool finished = false;
    std::map<std::uint32_t, std::uint64_t> reports;  // progress reports by pass
    std::chrono::microseconds until_first_save{0};    // from its start, when it saved at all
    std::chrono::microseconds first_save{0};          // how long its first save took, when it made one
    std::map<std::uint32_t, std::chrono::microseconds> report_interval;  // mean, by pass, where it made two
};

using Clock = std::chrono::steady_clock;

// A child that said nothing for this long is stuck: it is killed and the test fails.
constexpr auto kSilence = std::chrono::seconds(30);

// The child and the parent's ends of its pipes; a run_once that throws still kills and reaps it.
struct ChildProcess {
    pid_t pid = -1;
    files::UniqueFd reports;
    files::UniqueFd release;
    ~ChildProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap();
        }
    }
    int reap() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }
};

// Runs one child and kills it at `at`; what it reported before it ended comes back.
ChildEnd run_once(const Round& round, KillPoint point, std::optional<KillAt> at = std::nullopt) {
    int reports[2], release[2];
    if (::pipe2(reports, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    files::UniqueFd reports_write(reports[1]);
    ChildProcess child;
    child.reports = files::UniqueFd(reports[0]);
    if (::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    files::UniqueFd release_read(release[0]);
    child.release = files::UniqueFd(release[1]);
    child.pid = ::fork();
    if (child.pid < 0) throw std::runtime_error("fork failed");
    if (child.pid == 0) {
        // The child holds only its own ends: the parent closing its end of the release pipe is its word.
        child.reports.reset();
        child.release.reset();
        run_child(round, reports_write.get(), release_read.get(), point);
    }
    reports_write.reset();
    release_read.reset();

    bool sent = false;
    auto kill_it = [&] {
        if (!sent) ::kill(child.pid, SIGKILL);
        sent = true;
    };
    std::optional<Clock::time_point> kill_due;  // a kill decided on, and when it is sent
    auto kill_after = [&](std::chrono::microseconds delay) {
        if (!sent && !kill_due) kill_due = Clock::now() + delay;
    };
    // Everything the child wrote until it ended; it may run on past the report that decided its
    // kill, and what it reported then counts as where the kill landed.
    ChildEnd end;
    Clock::time_point started{}, first_save_asked{};
    bool asked_first_save = false;
    std::map<std::uint32_t, std::pair<Clock::time_point, Clock::time_point>> report_span;
    Clock::time_point heard = Clock::now();
    std::string last_heard = "its fork";
    for (;;) {
        auto now = Clock::now();
        if (kill_due && now >= *kill_due) {
            kill_it();
            kill_due.reset();
        }
        if (now - heard >= kSilence)
            throw std::runtime_error("the imaging child said nothing for " + std::to_string(kSilence.count()) +
                                     " s after " + last_heard);
        const Clock::time_point wake = kill_due ? std::min(*kill_due, heard + kSilence) : heard + kSilence;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
        const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd readable{child.reports.get(), POLLIN, 0};
        const int ready = ::ppoll(&readable, 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed on the imaging child's reports");
        if (ready <= 0) continue;
        Message message;
        const ssize_t got = ::read(child.reports.get(), &message, sizeof message);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) break;  // the child ended
        if (got != sizeof message) throw std::runtime_error("a torn report from the imaging child");
        now = heard = Clock::now();
        switch (message.kind) {
            case Message::Started:
                last_heard = "its start";
                started = now;
                if (at && at->phase == KillAt::StartUp) kill_due = started + std::chrono::microseconds(at->value);
                break;
            case Message::FirstSave:
                last_heard = "asking to save its first checkpoint";
                asked_first_save = true;
                first_save_asked = now;
                if (at && at->phase == KillAt::StartUp) break;  // held back until the kill
                if (::write(child.release.get(), "", 1) != 1) throw std::runtime_error("cannot let the imaging child save");
                if (at && at->phase == KillAt::FirstSave) kill_after(std::chrono::microseconds(at->value));
                break;
            case Message::Progress: {
                end.last_pass = message.pass;
                const std::uint64_t nth = ++end.reports[message.pass];
                last_heard = "report " + std::to_string(nth) + " of pass " + std::to_string(message.pass);
                auto& [first, last] = report_span[message.pass];
                if (nth == 1) first = now;
                last = now;
                if (!at) break;
                // A point the resumed run has already passed: its first save was made before.
                if (at->phase == KillAt::FirstSave && !asked_first_save) kill_it();
                if ((at->phase == KillAt::FirstPass && (message.pass > 0 || message.value >= at->value)) ||
                    (at->phase == KillAt::RetryPass &&
                     (message.pass > at->pass || (message.pass == at->pass && nth >= at->value))))
                    kill_after(at->delay);
                break;
            }
            case Message::Saved:
                last_heard = "checkpoint " + std::to_string(message.value);
                if (!end.last_saved)
                    end.until_first_save = std::chrono::duration_cast<std::chrono::microseconds>(now - started);
                if (asked_first_save && !end.last_saved)
                    end.first_save = std::chrono::duration_cast<std::chrono::microseconds>(now - first_save_asked);
                end.last_saved = message.value;
                break;
            case Message::Finished:
                last_heard = "its completion";
                end.finished = true;
                if (at)
                    kill_it();
                else
                    child.release.reset();
                break;
        }
    }
    child.release.reset();
    child.reports.reset();
    const int status = child.reap();
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (const auto& [pass, span] : report_span) {
        const std::uint64_t count = end.reports[pass];
        if (count > 1)
            end.report_interval[pass] =
                std::chrono::duration_cast<std::chrono::microseconds>(span.second - span.first) / (count - 1);
    }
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
    void SetUp() override {
        // A child that died before the parent's word was written must fail the test, not end it.
        oskavel_core::base::process::ignore_sigpipe();
        source_bytes_ = pattern(kCapacity, 64);
    }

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

// Where a kill landed, from the stored map and what the child reported before it died, whichever
// is further on: a child may run on past its last report, and its checkpoint past it.
enum class Landing { BeforeFirstCheckpoint, BetweenCheckpoints, InRetryPass, AfterLastCheckpoint };

Landing landing_of(const ChildEnd& end, const std::optional<acq::AcquisitionMap>& stored) {
    if (end.finished) return Landing::AfterLastCheckpoint;
    if (!stored) return Landing::BeforeFirstCheckpoint;
    if (stored->completed_retry_passes == stored->configured_retry_passes) return Landing::AfterLastCheckpoint;
    const bool first_pass_done = std::ranges::none_of(stored->extents, [](const acq::AcquisitionExtent& extent) {
        return extent.state.kind == acq::AcquisitionExtentState::Kind::Pending;
    });
    if (end.last_pass > 0 || first_pass_done) return Landing::InRetryPass;
    return Landing::BetweenCheckpoints;
}

TEST_P(EngineKills, RandomKillsNeverLoseACheckpoint) {
    ScratchDir dir;
    std::mt19937 random(2604);
    int rounds = 0;
    Round round = fresh_round(dir, rounds);
    // One whole run first, to learn how long its start-up and its first save last, how many
    // reports each retry pass makes and how far apart they come.
    const ChildEnd whole = run_once(round, KillPoint::None);
    ASSERT_EQ(whole.exit_code, 0);
    ASSERT_TRUE(whole.finished && whole.last_saved);
    expect_complete_image(round, source_bytes_, "the whole run");
    const std::uint64_t start_up = std::max<std::int64_t>(whole.until_first_save.count(), 1);
    const std::uint64_t first_save = std::max<std::int64_t>(whole.first_save.count(), 1);
    ASSERT_TRUE(whole.report_interval.contains(0));
    std::vector<std::pair<std::uint32_t, std::uint64_t>> retry_passes;
    for (const auto& [pass, reports] : whole.reports)
        if (pass > 0) retry_passes.emplace_back(pass, reports);
    ASSERT_FALSE(retry_passes.empty());
    // A delay drawn over one report interval of the pass (the first pass's where it reported once).
    auto delay_in = [&](std::uint32_t pass) {
        const auto interval = whole.report_interval.contains(pass) ? whole.report_interval.at(pass)
                                                                   : whole.report_interval.at(0);
        return std::chrono::microseconds(random() % std::max<std::int64_t>(interval.count(), 1));
    };

    // Each round of a run is killed at points drawn over the whole run and taken in the order the
    // run passes them, so that every child moves the run on: a few in its start-up and its first
    // save, most in the first pass, some in the retry passes, one at its end; then it is resumed to
    // completion. A point the resumed child has already passed kills it soon after it resumed.
    auto plan_round = [&] {
        std::vector<KillAt> points;
        for (auto n = 1 + random() % 2; n > 0; --n)
            points.push_back({.phase = KillAt::StartUp, .value = random() % start_up});
        for (auto n = random() % 3; n > 0; --n)
            points.push_back({.phase = KillAt::FirstSave, .value = random() % first_save});
        for (auto n = 6 + random() % 7; n > 0; --n)
            points.push_back({.phase = KillAt::FirstPass, .value = random() % kCapacity, .delay = delay_in(0)});
        for (auto n = 2 + random() % 5; n > 0; --n) {
            const auto& [pass, reports] = retry_passes[random() % retry_passes.size()];
            points.push_back({.phase = KillAt::RetryPass, .pass = pass, .value = 1 + random() % reports,
                              .delay = delay_in(pass)});
        }
        points.push_back({.phase = KillAt::End});
        std::sort(points.begin(), points.end());
        return points;
    };

    constexpr Landing kPhases[] = {Landing::BeforeFirstCheckpoint, Landing::BetweenCheckpoints, Landing::InRetryPass,
                                   Landing::AfterLastCheckpoint};
    std::map<Landing, int> landings;
    int in_first_save = 0;  // of those before the first checkpoint, kills timed from the first save's start
    // Where a kill lands depends on how fast the machine runs now, not when the whole run was
    // timed: kills go on until every phase has its share, up to a bound that only guards a planner
    // that no longer reaches some phase.
    int kills = 0;
    auto enough = [&] {
        return kills >= 4 * kKills ||
               (kills >= kKills && std::ranges::all_of(kPhases, [&](Landing l) { return landings[l] >= kKills / 20; }));
    };
    const auto began = std::chrono::steady_clock::now();
    while (!enough()) {
        round = fresh_round(dir, ++rounds);
        std::optional<std::uint64_t> acknowledged;
        for (const KillAt& at : plan_round()) {
            if (enough()) break;
            const ChildEnd end = run_once(round, KillPoint::None, at);
            const std::string label = "round " + std::to_string(rounds) + ", kill " + std::to_string(kills);
            ASSERT_TRUE(end.killed) << label << " (exit " << end.exit_code << ")";
            ++kills;
            if (end.last_saved) acknowledged = std::max(acknowledged.value_or(0), *end.last_saved);
            const auto stored = check_stored(round, acknowledged, label);
            if (HasFailure()) return;
            const Landing landing = landing_of(end, stored);
            ++landings[landing];
            in_first_save += at.phase == KillAt::FirstSave && landing == Landing::BeforeFirstCheckpoint;
            if (landing == Landing::AfterLastCheckpoint) break;
        }
        const ChildEnd end = run_once(round, KillPoint::None);
        ASSERT_EQ(end.exit_code, 0) << "round " << rounds;
        expect_complete_image(round, source_bytes_, "round " + std::to_string(rounds));
        if (HasFailure()) return;
    }

    std::cout << kills << " kills over " << rounds << " runs in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
              << " s: " << landings[Landing::BeforeFirstCheckpoint] << " before the first checkpoint (" << in_first_save << " in the first save), "
              << landings[Landing::BetweenCheckpoints] << " between checkpoints of the first pass, "
              << landings[Landing::InRetryPass] << " in retry passes, " << landings[Landing::AfterLastCheckpoint]
              << " after the last checkpoint\n";
    // Every phase of a run takes its share of the kills.
    for (const Landing landing : kPhases) {
        EXPECT_GE(landings[landing], kKills / 20) << "too few kills landed in phase " << static_cast<int>(landing);
    }
}

TEST_P(EngineKills, ChosenKillPointsResumeAndComplete) {
    const KillPoint points[] = {KillPoint::AfterSizingBeforeFirstSave, KillPoint::InFirstSaveBeforeRename,
                                KillPoint::AfterTemporaryBeforeRename, KillPoint::AfterRenameBeforeDirSync,
                                KillPoint::InRetryPass};
    ScratchDir dir;
    int number = 0;
    for (KillPoint point : points) {
        // The temporary-file points belong to the JSON file store.
        if (GetParam() == StoreKind::Journal &&
            (point == KillPoint::InFirstSaveBeforeRename || point == KillPoint::AfterTemporaryBeforeRename ||
             point == KillPoint::AfterRenameBeforeDirSync))
            continue;
        const std::string label = "kill point " + std::to_string(static_cast<int>(point));
        const Round round = fresh_round(dir, ++number);
        const ChildEnd killed = run_once(round, point);
        ASSERT_TRUE(killed.killed) << label << " was not reached (exit " << killed.exit_code << ")";
        std::optional<std::uint64_t> acknowledged = killed.last_saved;
        const auto stored = check_stored(round, acknowledged, label);
        // The unfinished save's map is the stored one once it was renamed into place, never before.
        if (point == KillPoint::AfterTemporaryBeforeRename || point == KillPoint::AfterRenameBeforeDirSync) {
            ASSERT_TRUE(stored && killed.last_saved) << label;
            EXPECT_EQ(stored->generation, *killed.last_saved + (point == KillPoint::AfterRenameBeforeDirSync)) << label;
        }
        if (point == KillPoint::InFirstSaveBeforeRename) {
            EXPECT_FALSE(stored || killed.last_saved) << label;
        }
        const ChildEnd resumed = run_once(round, KillPoint::None);
        ASSERT_EQ(resumed.exit_code, 0) << label;
        expect_complete_image(round, source_bytes_, label);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, EngineKills, ::testing::Values(StoreKind::Json, StoreKind::Journal),
                         [](const auto& info) { return info.param == StoreKind::Json ? "Json" : "Journal"; });

}  // namespace
