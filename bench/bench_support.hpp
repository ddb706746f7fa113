// What several benchmarks share: running a tool that must succeed, timing and medians, an ext4
// filesystem on a loop device for the length of a run, a read-only source device for imaging,
// TestDisk and PhotoRec started by hand as their drivers start them, a disk of deleted NTFS files,
// the extensions the format registry knows, scratch directories, and the application driven
// through its command registry.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/host.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "startup/state_repair.hpp"
#include "domain/volumes/discovery.hpp"
#include "engines/launch.hpp"
#include "formats/types.hpp"
#include "leftovers.hpp"
#include "page/registry.hpp"
#include "page/runtime.hpp"
#include "platform/inventory_host.hpp"
#include "platform/linux_host/disk_tools.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

// Thrown so that loop devices and mounts are taken down on the way out.
struct Failure {
    std::string message;
};

[[noreturn]] inline void die(const std::string& message) { throw Failure{message}; }

// A benchmark's body: a failure is printed after the name of the benchmark and ends it with 1, once
// what the body set up has been taken down.
inline int report_failure(const char* bench, const std::function<int()>& body) {
    try {
        return body();
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", bench, failure.message.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", bench, error.what());
        return 1;
    }
}

// SIGINT, SIGTERM and SIGHUP held back for the length of a run and noted by a thread of their own,
// so that a run stopped from outside still takes down its loop devices, mounts and files: the body
// asks stop_signal() between its steps and ends through its normal teardown. Construct it before
// any other thread starts, so that every thread inherits the mask; children start with an empty
// mask (base/process) and die of these signals as usual.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signal);
        ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        waiter_ = std::thread([this] {
            int signal = 0;
            while (::sigwait(&set_, &signal) == 0 && !closing_) {
                if (received_.exchange(signal) == 0)
                    std::fprintf(stderr, "%s: stopping after the current step\n", ::strsignal(signal));
            }
        });
    }
    ~StopSignals() {
        closing_ = true;
        ::pthread_kill(waiter_.native_handle(), SIGHUP);
        waiter_.join();
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first signal received, or 0.
    int stop_signal() const { return received_; }
    // Ends the run through its teardown once a signal has been received.
    void stop_if_signalled() const {
        if (const int signal = received_) die(std::string("stopped by ") + ::strsignal(signal));
    }

private:
    sigset_t set_{}, previous_{};
    std::atomic<bool> closing_{false};
    std::atomic<int> received_{0};
    std::thread waiter_;
};

inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The middle value; of an even count, the upper of the two.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each round's ratio of `a` to `b`. Both sides of a round run back to back, so the median of these
// holds better than the ratio of the medians while other work on the machine comes and goes.
inline std::vector<double> round_ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
    return ratios;
}

// `rounds` timings of each of two sides, the one that goes first alternating so that neither
// always runs in the other's wake.
inline std::pair<std::vector<double>, std::vector<double>> alternate(int rounds, const std::function<double()>& a,
                                                                     const std::function<double()>& b) {
    std::pair<std::vector<double>, std::vector<double>> times;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            times.first.push_back(a());
            times.second.push_back(b());
        } else {
            times.second.push_back(b());
            times.first.push_back(a());
        }
    }
    return times;
}

// The tool's standard output, `input` its standard input when given; anything but success is a failure.
// `extra_environment` ("NAME=value" each) is added to our own environment.
inline std::string run(const std::string& program, std::vector<std::string> args, const std::string& input = {},
                       const std::vector<std::string>& extra_environment = {}) {
    namespace process = oskavel_core::base::process;
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    if (!input.empty()) command.stdin_source = process::Bytes{input};
    if (!extra_environment.empty()) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        command.environment = std::move(environment);
    }
    auto ran = process::run(command);
    if (!ran || !ran->status.success()) {
        die(program + " failed: " + (ran ? ran->stderr_bytes : ran.error().message));
    }
    return ran->stdout_bytes;
}

// Unmounts `mount_point`, detaching it lazily where it is still busy, so that a failed run leaves
// no mount behind. For the way out: errors are ignored.
inline void unmount_quietly(const std::string& mount_point) {
    namespace process = oskavel_core::base::process;
    auto unmounted = process::run({.program = "/bin/umount", .args = {mount_point}});
    if (!unmounted || !unmounted->status.success())
        (void)process::run({.program = "/bin/umount", .args = {"-l", mount_point}});
}

// How a loop device reaches the file behind it. Buffered, a flush of the device writes back a
// second page cache, the backing file's, and writeback started on the device only fills that
// cache; direct, the device's writes go to the backing file's disk as they are issued, as a
// drive's would, and a flush costs what the drive's cache flush costs. Direct takes the host disk's
// logical sector size: on a 4 KiB-sector disk an image under 512 MiB (1 KiB ext4 blocks) will not mount.
enum class LoopCache { Buffered, Direct };

// An ext4 filesystem on a loop device, mounted for the length of the run; `inodes` 0 leaves their
// number to mkfs. A Buffered one lies on a sparse image. A Direct one lies on an image written in
// full first, as every block of a drive exists: over a hole, a write of the device makes the host's
// filesystem allocate blocks and convert them at completion, a cost that only the copies landing
// there first paid (mostly the untimed copy and the first round). Where the kernel or the filesystem holding the image
// refuses direct I/O, a Direct one says so on standard output and runs buffered.
class LoopFilesystem {
public:
    LoopFilesystem(const std::string& work, const std::string& name, std::uint64_t bytes, std::uint64_t inodes = 0,
                   LoopCache cache = LoopCache::Buffered) {
        namespace fs = std::filesystem;
        image_ = work + "/" + name + ".img";
        mount_point_ = work + "/" + name;
        // A step that fails takes down what the steps before it set up.
        try {
            { std::ofstream(image_).close(); }
            std::vector<std::string> mkfs{"-q", "-F", "-L", name, image_};
            if (inodes > 0) mkfs.insert(mkfs.begin(), {"-N", std::to_string(inodes)});
            if (cache == LoopCache::Direct) {
                write_zeros(work, bytes);
                // mkfs would punch its discards and zeroed ranges back into holes or unwritten
                // extents, and the kernel would zero the inode tables later, during the copies.
                mkfs.insert(mkfs.begin(), {"-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0"});
                run("/sbin/mkfs.ext4", mkfs, {}, {"UNIX_IO_NOZEROOUT=1"});
            } else {
                fs::resize_file(image_, bytes);
                run("/sbin/mkfs.ext4", mkfs);
            }
            if (cache == LoopCache::Direct) attach_direct();
            if (device_.empty()) device_ = trimmed(run("/sbin/losetup", {"-f", "--show", image_}));
            fs::create_directories(mount_point_);
            run("/bin/mount", {device_, mount_point_});
            mounted_ = true;
        } catch (...) {
            take_down();
            throw;
        }
    }
    ~LoopFilesystem() { take_down(); }
    LoopFilesystem(const LoopFilesystem&) = delete;
    LoopFilesystem& operator=(const LoopFilesystem&) = delete;
    const std::string& path() const { return mount_point_; }
    // Whether the loop device writes to its backing file with direct I/O.
    bool direct() const { return direct_; }

private:
    static std::string trimmed(std::string text) {
        text.erase(text.find_last_not_of('\n') + 1);
        return text;
    }

    // Fills the image with `bytes` of zeros past the page cache where the host allows it, and says
    // how long that took; refuses first when `work` lacks the room.
    void write_zeros(const std::string& work, std::uint64_t bytes) {
        namespace files = oskavel_core::base::files;
        struct statvfs room {};
        if (::statvfs(work.c_str(), &room) != 0) die("cannot query the free space of " + work);
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
        if (free_bytes < bytes)
            die(image_ + " needs " + std::to_string(bytes >> 20) + " MiB written in full, and " + work + " has " +
                std::to_string(free_bytes >> 20) + " MiB free");
        const auto start = Clock::now();
        const auto open_image = [&](int direct) {
            files::UniqueFd opened(::open(image_.c_str(), O_WRONLY | direct | O_CLOEXEC));
            if (!opened) die("cannot open " + image_ + ": " + std::strerror(errno));
            return opened;
        };
        bool direct = true;
        files::UniqueFd fd(::open(image_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
        if (!fd) {
            direct = false;
            fd = open_image(0);
        }
        constexpr std::size_t kChunk = 1 << 20;  // aligned for direct I/O
        std::unique_ptr<std::uint8_t, decltype(&std::free)> zeros(
            static_cast<std::uint8_t*>(std::aligned_alloc(4096, kChunk)), &std::free);
        if (!zeros) die("cannot allocate a buffer of zeros");
        std::memset(zeros.get(), 0, kChunk);
        for (std::uint64_t done = 0; done < bytes;) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - done));
            const auto written =
                files::write_all_at(fd.get(), std::span<const std::uint8_t>(zeros.get(), length), done);
            if (!written && direct && written.error().os_code == EINVAL) {
                // The host refuses this size or alignment past its cache: the rest goes through it.
                direct = false;
                fd = open_image(0);
                continue;
            }
            if (!written) die("cannot write " + image_ + ": " + written.error().message);
            done += length;
        }
        if (auto synced = files::sync_all(fd.get()); !synced)
            die("cannot sync " + image_ + ": " + synced.error().message);
        std::printf("%s: %llu MiB of zeros written in %.1f s before mkfs, so that no copy waits for the host "
                    "to allocate its blocks\n",
                    image_.c_str(), static_cast<unsigned long long>(bytes >> 20), seconds_since(start));
        std::fflush(stdout);
    }

    // Attaches with direct I/O, or leaves device_ empty for a buffered attach once it is refused. The
    // kernel refuses it at the attach (a backing filesystem without direct I/O) or, on some
    // kernels, drops it silently (sector sizes that do not line up), so the device's own flag
    // decides.
    void attach_direct() {
        namespace process = oskavel_core::base::process;
        auto attached = process::run({.program = "/sbin/losetup", .args = {"--direct-io=on", "-f", "--show", image_}});
        // Some losetup builds attach first and turn direct I/O on after, leaving the device
        // attached when that step fails: a device it printed is ours to use or detach.
        if (attached) device_ = trimmed(attached->stdout_bytes);
        if (device_.empty()) {
            std::string why = !attached                    ? attached.error().message
                              : attached->status.success() ? std::string("no device printed")
                                                           : trimmed(attached->stderr_bytes);
            std::printf("%s: attaching its loop device with direct I/O failed (%s); attaching buffered instead\n",
                        image_.c_str(), why.c_str());
            return;
        }
        const std::string flag_path = "/sys/block/" + std::filesystem::path(device_).filename().string() + "/loop/dio";
        std::string flag;
        std::getline(std::ifstream(flag_path), flag);
        direct_ = flag == "1";
        if (!direct_)
            std::printf("%s: the kernel attached %s without direct I/O; it runs buffered\n", image_.c_str(),
                        device_.c_str());
    }

    void take_down() {
        namespace process = oskavel_core::base::process;
        if (mounted_) unmount_quietly(mount_point_);
        if (!device_.empty()) {
            process::Command detach{.program = "/sbin/losetup", .args = {"-d", device_}};
            (void)process::run(detach);
        }
        std::error_code ignored;
        std::filesystem::remove(image_, ignored);
        std::filesystem::remove(mount_point_, ignored);
    }

    std::string image_, device_, mount_point_;
    bool mounted_ = false;
    bool direct_ = false;
};

// ---------------------------------------------------------------------------------------------
// Imaging a device: a source of random bytes attached read-only, cold caches, and the check that a
// copy equals its source.

inline constexpr char kDropCaches[] = "/proc/sys/vm/drop_caches";

inline std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// `bytes` of a fixed pseudo-random sequence, synced.
inline void write_random(const std::string& path, std::uint64_t bytes) {
    namespace files = oskavel_core::base::files;
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) die("cannot create " + path);
    std::mt19937_64 random(2026);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& word : block) word = random();
        if (!files::write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size() * 8)))
            die("cannot write " + path);
    }
    if (!files::sync_all(fd.get())) die("cannot sync " + path);
}

inline void drop_caches() {
    namespace files = oskavel_core::base::files;
    ::sync();
    files::UniqueFd fd(::open(kDropCaches, O_WRONLY | O_CLOEXEC));
    if (!fd || !files::write_all(fd.get(), std::string_view("3\n"))) die("cannot drop the page cache");
}

// The host's running count of the KiB of freed memory it was handed back, on a virtual machine
// that hands freed memory back to its host; nullopt where the machine does not say.
inline std::optional<std::uint64_t> handed_back_kib() {
    std::FILE* file = std::fopen("/sys/module/page_reporting/parameters/reported_kib", "r");
    if (file == nullptr) return std::nullopt;
    unsigned long long kib = 0;
    const bool read = std::fscanf(file, "%llu", &kib) == 1;
    std::fclose(file);
    if (!read) return std::nullopt;
    return kib;
}

// On a virtual machine that hands freed memory back to its host, the pages freed by dropping the
// cache or removing the last copy go back in passes of about half a GiB every two or three
// seconds, and filling a page the host took back costs several times more than filling one still
// at hand: a run started at once is fast until the host has taken them and slow after, and where
// that falls inside it is luck. So a run that is to start with its free memory handed back (a
// settled imaging copy) waits for the handing back to die down: at least 5 s, then until two 2.5 s
// waits in a row each hand back less than 64 MiB (a pass can come more than 2.5 s after the one
// before), at most a minute, said on stderr when reached; 4 s where the machine does not say.
// `between_waits` runs after each wait (a place to stop the run).
inline void settle_freed_memory(const std::function<void()>& between_waits = [] {}) {
    using namespace std::chrono_literals;
    auto before = handed_back_kib();
    if (!before) {
        std::this_thread::sleep_for(4s);
        between_waits();
        return;
    }
    int quiet = 0;
    for (int wait = 1; wait <= 24; ++wait) {
        std::this_thread::sleep_for(2500ms);
        between_waits();
        const auto now = handed_back_kib();
        if (!now) {
            if (wait >= 2) return;
            continue;
        }
        quiet = *now - *before < 64 * 1024 ? quiet + 1 : 0;
        if (quiet >= 2) return;
        before = now;
    }
    std::fprintf(stderr, "freed memory still going back to the host after a minute; this copy starts unsettled\n");
}

// The memory a timed copy starts in. Backed: all free memory but 4 GiB is backed again at once,
// right before it, whatever the host has taken back so far, as a desktop's free memory always is
// (see back_free_memory). Settled: the copy waits for the settle above to leave every free page
// handed back and starts so, which slows most the copies that fill the whole page cache with fresh
// pages before they flush, and which no desktop is in.
enum class MemoryState { Backed, Settled };

// How a heading names the state.
inline const char* memory_state_text(MemoryState memory) {
    return memory == MemoryState::Backed ? "free memory backed again right before each copy"
                                         : "free memory all handed back to the host before each copy (settled)";
}

// The value of `key` in a /proc file of "key value" lines (/proc/meminfo, /proc/vmstat), or
// nullopt when it cannot be read.
inline std::optional<std::uint64_t> proc_value(const char* path, std::string_view key) {
    std::ifstream file(path);
    std::string name, rest;
    std::uint64_t value = 0;
    while (file >> name >> value) {
        if (name == key) return value;
        std::getline(file, rest);
    }
    return std::nullopt;
}

// Pages the kernel has taken from the page cache and other processes to make room, so far.
inline std::uint64_t reclaimed_pages() {
    return proc_value("/proc/vmstat", "pgsteal_kswapd").value_or(0) +
           proc_value("/proc/vmstat", "pgsteal_direct").value_or(0);
}

// Backs free memory at once and returns how much: the back_memory program beside the benchmark maps
// anonymous memory, has every 4 KiB page of it written and exits, which frees it. Reported pages go
// back to the tail of the free lists and freed ones to their head, where the next allocations take
// them first; the host is handed them back only after its delay (about 2 s) and then in passes
// that take a share of what is free, from the same head. So all free memory but 4 GiB is backed,
// not just the `fill_bytes` of fresh pages the timed run can fill (a cold copy of a loop device,
// four times its size: the device's cache, the cache of the file behind it, the output's, and a
// fourth where the target's loop fell back to buffered): with only that much backed, the passes
// during a 2 GiB copy took pages it was about to fill (dd cold, 2 GiB, alternating: 8 GiB backed
// 510-657 MB/s, 14 GiB 868-1056). A run that outlasts the delay still sees passes go back while it
// runs (about 1.5 GiB during a 2 GiB copy), so the imaging benches count what went back during
// each copy and flag the copies that saw more go back than was backed beyond what they fill. The
// 4 GiB left alone keep the kernel's free-memory watermarks far off, so nothing of the cache (a
// warm source's among it) is reclaimed, and leave room for other work that starts meanwhile. Less
// than `fill_bytes`, or any cache reclaimed while backing, is said on stderr, as that run does not
// start in the state its bench says. Another process does the backing so that the benchmark never
// holds that memory (where the machine runs short, the out-of-memory killer takes the helper, not
// a benchmark with loop devices and mounts to take down); it is spawned, not forked from here:
// after a fork every page this process had written takes a fault at its next write (16,385 faults
// and about 250 ms to write 64 MiB again after a fork on this virtual machine, 0.3 ms without),
// which would slow only our own rows.
inline std::uint64_t back_free_memory(std::uint64_t fill_bytes) {
    constexpr std::uint64_t kHeadroom = 4ULL << 30, kPage = 4096;
    const std::optional<std::uint64_t> free_kib = proc_value("/proc/meminfo", "MemFree:");
    const std::uint64_t free_bytes = free_kib.value_or(0) << 10;
    const std::uint64_t bytes = (free_bytes > kHeadroom ? free_bytes - kHeadroom : 0) / kPage * kPage;
    if (bytes < fill_bytes) {
        std::fprintf(stderr, "backed only %llu MiB of the %llu MiB this run can fill: %s\n",
                     static_cast<unsigned long long>(bytes >> 20), static_cast<unsigned long long>(fill_bytes >> 20),
                     free_kib ? "too little free memory" : "cannot read MemFree in /proc/meminfo");
    }
    if (bytes == 0) return 0;
    const std::uint64_t reclaimed_before = reclaimed_pages();
    std::error_code error;
    const auto helper = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "back_memory";
    if (error || !std::filesystem::exists(helper)) {
        die("back_memory, which backs the free memory before each run, is not beside this benchmark (" +
            (error ? "/proc/self/exe: " + error.message() : helper.string()) + ")");
    }
    namespace process = oskavel_core::base::process;
    const auto backed = process::run({.program = helper.string(), .args = {std::to_string(bytes)}});
    if (!backed || !backed->status.success()) {
        std::string why = backed ? backed->stderr_bytes : backed.error().message;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        if (backed && backed->status.signal) {
            const int signal = *backed->status.signal;
            why = std::string("back_memory was stopped: ") + ::strsignal(signal) +
                  (signal == SIGKILL ? " (out of memory?)" : "");
        }
        die("cannot back " + std::to_string(bytes >> 20) + " MiB: " + why);
    }
    // The count is the whole machine's; a second reading that failed reads lower and says nothing.
    if (const std::uint64_t after = reclaimed_pages(); after > reclaimed_before) {
        std::fprintf(stderr, "%llu pages reclaimed on the machine while backing; a warm source may be partly cold "
                             "in this run\n", static_cast<unsigned long long>(after - reclaimed_before));
    }
    return bytes;
}

// A copy that is fast because it is wrong must not count: the output must equal the source.
inline void expect_same(const std::string& source, const std::string& out, std::uint64_t bytes) {
    namespace files = oskavel_core::base::files;
    files::UniqueFd a(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    files::UniqueFd b(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
    if (!a || !b) die("cannot open " + out + " to compare it with the source");
    struct stat status {};
    if (::fstat(b.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) != bytes)
        die(out + " does not have the source's length");
    std::vector<char> left(1 << 20), right(1 << 20);
    for (std::uint64_t at = 0; at < bytes; at += left.size()) {
        const auto offset = static_cast<off_t>(at);
        if (::pread(a.get(), left.data(), left.size(), offset) != static_cast<ssize_t>(left.size()) ||
            ::pread(b.get(), right.data(), right.size(), offset) != static_cast<ssize_t>(right.size()))
            die("cannot read " + out + " back");
        if (left != right) die(out + " differs from the source at " + std::to_string(at));
    }
}

// A file attached read-only, detached on the way out.
class ReadOnlyLoop {
public:
    explicit ReadOnlyLoop(const std::string& file) {
        device_ = run("/sbin/losetup", {"-r", "-f", "--show", file});
        device_.erase(device_.find_last_not_of('\n') + 1);
    }
    ~ReadOnlyLoop() {
        namespace process = oskavel_core::base::process;
        process::Command detach{.program = "/sbin/losetup", .args = {"-d", device_}};
        (void)process::run(detach);
    }
    ReadOnlyLoop(const ReadOnlyLoop&) = delete;
    ReadOnlyLoop& operator=(const ReadOnlyLoop&) = delete;
    const std::string& device() const { return device_; }

private:
    std::string device_;
};

// The source device as the inventory lists it (by the file name behind it) and a verified
// workspace, as an imaging run of the application is given them.
struct ListedSource {
    oskavel_desktop::volumes::tools::Host host = oskavel_desktop::linux_host::disk_tools::host();
    std::optional<oskavel_desktop::sources::ResolvedLiveSource> source;
    oskavel_desktop::destinations::RecoveryDestinationIdentity workspace;
};

inline ListedSource listed_source(const std::string& backing_name, std::uint64_t bytes, const std::string& workspace) {
    ListedSource out;
    std::filesystem::create_directories(workspace);
    auto devices = oskavel_desktop::volumes::macos_inventory::list_discovered_devices(out.host);
    if (!devices) die("inventory: " + devices.error().message);
    for (auto& device : *devices) {
        if (device.device.label.find(backing_name) != std::string::npos) out.source.emplace(std::move(device));
    }
    if (!out.source || out.source->token_capacity_bytes() != bytes) die("the inventory does not list the source");
    auto identity = oskavel_desktop::destinations::capture_recovery_destination_identity(out.host, workspace);
    if (!identity) die("workspace: " + identity.error().text());
    out.workspace = std::move(*identity);
    return out;
}

// One way of copying the source device into `out`, its throughput in MB/s per repetition, and the
// MiB of freed memory handed back to the host during each of those copies (negative where the
// machine does not say).
struct ImagingRow {
    std::string name;
    std::function<void(const std::string& device, const std::string& out)> copy;
    std::vector<double> cold = {};
    std::vector<double> warm = {};
    std::vector<double> cold_handed_back_mib = {};
    std::vector<double> warm_handed_back_mib = {};
    // Backed copies that saw more memory go back to the host than the backing held beyond what
    // they fill: those may have filled pages the host had taken.
    int short_backed = 0;
};

// The peers of every imaging benchmark: GNU ddrescue (its output synced, as an image is) and dd.
inline std::vector<ImagingRow> imaging_peers(const std::string& ddrescue) {
    return {
        {"ddrescue SRC out map; sync out",
         [ddrescue](const std::string& device, const std::string& out) {
             run(ddrescue, {device, out, out + ".map"});
             run(find_program("sync"), {out});
         }},
        {"dd bs=1M conv=fsync",
         [](const std::string& device, const std::string& out) {
             run(find_program("dd"), {"if=" + device, "of=" + out, "bs=1M", "conv=fsync"});
         }},
    };
}

// One untimed copy by the first row, then every row `repetitions` times with cold caches and with
// warm, the order of the rows rotating from one repetition to the next so that no row is always
// first. Every copy starts in `memory` (see MemoryState). `clear_out` removes what a copy left;
// every output is compared with `source_file` after its timing.
inline void measure_imaging_rows(std::vector<ImagingRow>& rows, int repetitions, const std::string& device,
                                 const std::string& source_file, std::uint64_t bytes, const std::string& out,
                                 MemoryState memory, const std::function<void()>& clear_out) {
    clear_out();
    rows.front().copy(device, out);
    expect_same(source_file, out, bytes);
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        std::vector<ImagingRow*> order;
        for (std::size_t i = 0; i < rows.size(); ++i) order.push_back(&rows[(i + repetition) % rows.size()]);
        for (const bool cold : {true, false}) {
            for (ImagingRow* row : order) {
                clear_out();
                if (cold) drop_caches();
                if (memory == MemoryState::Settled) settle_freed_memory(clear_out);  // stops between its waits too
                // Warm before every row, not once: the copies and comparisons before it move the
                // source's size through the cache twice and may have pushed some of it out.
                if (!cold) run(find_program("dd"), {"if=" + device, "of=/dev/null", "bs=1M"});
                // Nothing may come between the backing and the copy: the host takes the pages
                // back after its delay.
                std::uint64_t spare_bytes = 0;  // backed beyond what the copy can fill
                if (memory == MemoryState::Backed) {
                    clear_out();  // where a run stops after the warming, before the backing
                    const std::uint64_t backed = back_free_memory(4 * bytes);
                    spare_bytes = backed > 4 * bytes ? backed - 4 * bytes : 0;
                }
                const auto handed_back_before = handed_back_kib();
                const auto start = Clock::now();
                row->copy(device, out);
                const double seconds = seconds_since(start);
                const auto handed_back_after = handed_back_kib();
                (cold ? row->cold : row->warm).push_back(static_cast<double>(bytes) / 1e6 / seconds);
                // A count that went down (the counter reset) says nothing about this copy.
                const bool counted =
                    handed_back_before && handed_back_after && *handed_back_after >= *handed_back_before;
                const std::uint64_t went_back_kib = counted ? *handed_back_after - *handed_back_before : 0;
                (cold ? row->cold_handed_back_mib : row->warm_handed_back_mib)
                    .push_back(counted ? static_cast<double>(went_back_kib) / 1024 : -1);
                if (memory == MemoryState::Backed && counted && (went_back_kib << 10) > spare_bytes)
                    ++row->short_backed;
                expect_same(source_file, out, bytes);
            }
        }
    }
    clear_out();
}

// The table of medians and samples, then the ratio of each of the first `ours` rows to each peer
// after them; 2 when a ratio misses the goal of 0.9, else 0.
inline int print_imaging_rows(const std::vector<ImagingRow>& rows, std::size_t ours, const std::string& heading,
                              int repetitions) {
    std::printf("%s, MB/s, median of %d (samples)\n", heading.c_str(), repetitions);
    std::printf("  %-42s %10s %10s\n", "", "cold", "warm");
    auto samples = [](const std::vector<double>& values) {
        std::string text;
        char sample[32];
        for (double value : values) {
            if (!text.empty()) text += ' ';
            if (value < 0) {
                text += '?';
                continue;
            }
            std::snprintf(sample, sizeof sample, "%.0f", value);
            text += sample;
        }
        return text;
    };
    for (const ImagingRow& row : rows) {
        std::printf("  %-42s %10.1f %10.1f   (cold %s; warm %s)\n", row.name.c_str(), median(row.cold),
                    median(row.warm), samples(row.cold).c_str(), samples(row.warm).c_str());
        std::printf("  %-42s %21s   (cold %s; warm %s)\n", "", "MiB handed back:",
                    samples(row.cold_handed_back_mib).c_str(), samples(row.warm_handed_back_mib).c_str());
    }
    int status = 0;
    for (std::size_t o = 0; o < ours; ++o) {
        for (std::size_t i = ours; i < rows.size(); ++i) {
            const double cold_ratio = median(rows[o].cold) / median(rows[i].cold);
            const double warm_ratio = median(rows[o].warm) / median(rows[i].warm);
            std::printf("%s / %s: cold %.2f, warm %.2f (goal >= 0.90)\n", rows[o].name.c_str(), rows[i].name.c_str(),
                        cold_ratio, warm_ratio);
            if (cold_ratio < 0.9 || warm_ratio < 0.9) status = 2;
        }
    }
    return status;
}

// ROUNDS of an imaging benchmark: a positive odd count, so that each median is one of the samples;
// nullopt otherwise.
inline std::optional<int> parse_rounds(std::string_view text) {
    int rounds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rounds);
    if (error != std::errc() || end != text.data() + text.size() || rounds < 1 || rounds % 2 == 0) return std::nullopt;
    return rounds;
}

// What an imaging benchmark runs with: `bench [WORK_DIR [ROUNDS [backed|settled]]]`, and the
// ddrescue it races.
struct ImagingSetup {
    std::string work_base;
    int rounds = 0;
    MemoryState memory = MemoryState::Backed;
    std::string ddrescue;
};

// The setup, or the exit code once the usage (2) or the reason to skip (0) is printed: the
// benchmark needs root `root_for` and to drop caches, and GNU ddrescue.
inline std::variant<ImagingSetup, int> imaging_setup(const char* bench, int argc, char** argv, int default_rounds,
                                                     const char* root_for) {
    const std::optional<int> rounds = argc > 4 ? std::nullopt : argc > 2 ? parse_rounds(argv[2]) : default_rounds;
    const std::string_view state = argc > 3 ? argv[3] : "backed";
    if (!rounds || (state != "backed" && state != "settled")) {
        std::fprintf(stderr,
                     "usage: %s [WORK_DIR [ROUNDS [backed|settled]]]   (default /var/tmp, %d, backed)\n"
                     "  ROUNDS is a positive odd count, as the median of an even count is not one of the samples.\n"
                     "  backed:  every copy starts with all free memory but 4 GiB backed again at once, right\n"
                     "           before it, as a desktop's free memory always is;\n"
                     "  settled: every copy starts once the memory freed by its set-up has all gone back to the\n"
                     "           host, a state no desktop is in, which slows most the copies that fill the whole\n"
                     "           page cache before they flush.\n",
                     bench, default_rounds);
        return 2;
    }
    if (::geteuid() != 0) {
        std::printf("%s skipped: it needs root %s\n", bench, root_for);
        return 0;
    }
    ImagingSetup setup{argc > 1 ? argv[1] : "/var/tmp", *rounds,
                       state == "settled" ? MemoryState::Settled : MemoryState::Backed, find_program("ddrescue")};
    if (setup.ddrescue.empty()) {
        std::printf("%s skipped: GNU ddrescue is not installed (scripts/install-deps bench)\n", bench);
        return 0;
    }
    if (::access(kDropCaches, W_OK) != 0) {
        std::printf("%s skipped: %s is not writable here, so no copy could start with cold caches\n", bench, kDropCaches);
        return 0;
    }
    return setup;
}

// A spread above this share of the median is flagged: the machine was not quiet enough for the row
// to settle.
inline constexpr double kWideSpread = 0.2;

// (max - min) / median of a row's samples.
inline double spread(const std::vector<double>& samples) {
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    return (*high - *low) / median(samples);
}

// Each row's spread, flagged when wide or when a backed copy saw more memory go back to the host
// than was backed beyond what it fills, then the median over the rounds of each of the first `ours`
// rows' ratio to each peer timed in the same round, which drift on a shared machine disturbs least.
inline void print_settling(const std::vector<ImagingRow>& rows, std::size_t ours) {
    std::printf("spread of the samples, (max - min) / median:\n");
    for (const auto& row : rows) {
        const double cold = spread(row.cold), warm = spread(row.warm);
        std::printf("  %-42s cold %3.0f%%  warm %3.0f%%%s", row.name.c_str(), cold * 100, warm * 100,
                    cold > kWideSpread || warm > kWideSpread ? "   <- wide: judge this row's median with care" : "");
        if (row.short_backed > 0)
            std::printf("   <- %d of its %zu copies saw more go back to the host than was backed beyond what they fill",
                        row.short_backed, row.cold.size() + row.warm.size());
        std::printf("\n");
    }
    for (std::size_t o = 0; o < ours; ++o) {
        for (std::size_t i = ours; i < rows.size(); ++i) {
            std::printf("%s / %s, median of the ratios within a round: cold %.2f, warm %.2f\n", rows[o].name.c_str(),
                        rows[i].name.c_str(), median(round_ratios(rows[o].cold, rows[i].cold)),
                        median(round_ratios(rows[o].warm, rows[i].warm)));
        }
    }
}

// An engine started by hand as its driver starts it: the engines' environment, the null device as
// input, its outputs in files NAME.stdout.log and NAME.stderr.log of `job` (NAME the program's file
// name; the deep search runs far faster when its output is a pipe, which no run of the application
// has), working in `directory`. The seconds from its start to its end; anything but success is a failure.
inline double engine_by_hand(const std::string& program, const std::vector<std::string>& args, const std::string& job,
                             const std::string& directory) {
    namespace process = oskavel_core::base::process;
    namespace engines = oskavel_core::engines;
    const std::string name = std::filesystem::path(program).filename().string();
    std::filesystem::create_directories(job);
    std::filesystem::create_directories(directory);
    const int out = ::open((job + "/" + name + ".stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = ::open((job + "/" + name + ".stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    process::Command command;
    command.program = program;
    command.args = args;
    command.environment = engines::environment_with(engines::engine_environment());
    command.working_directory = directory;
    command.stdin_source = process::NullDevice{};
    command.stdout_target = process::UseFd{out};
    command.stderr_target = process::UseFd{err};
    const auto start = Clock::now();
    auto child = process::spawn(std::move(command));
    if (!child) {
        ::close(out);
        ::close(err);
        die(name + ": " + child.error().message);
    }
    auto status = child->wait();
    const double seconds = seconds_since(start);
    ::close(out);
    ::close(err);
    if (!status || !status->success()) die(name + " by hand failed");
    return seconds;
}

// Runs `work` on a thread of its own and waits for it: for the runs by hand of a command that
// starts its engine from a job thread. A new process starts near the thread that spawns it, and on
// a virtual machine whose host has other work its processors can differ in speed by about 30% at
// any moment, so runs spawned from the long-lived main thread would stay near its processors while
// the job's land anywhere. A failure inside is rethrown here: leaving the thread, it would end the
// benchmark without its message and without its teardown.
inline void on_own_thread(const std::function<void()>& work) {
    std::exception_ptr failed;
    std::thread runner([&] {
        try {
            work();
        } catch (...) {
            failed = std::current_exception();
        }
    });
    runner.join();
    if (failed) std::rethrow_exception(failed);
}

// TestDisk's arguments for a scripted run of `tokens` on `image`, logging into the job directory.
inline std::vector<std::string> testdisk_script(const std::string& job, const std::string& image,
                                                const std::string& tokens) {
    return {"/logname", job + "/testdisk.log", "/log", "/cmd", image, tokens};
}

// PhotoRec by hand as a deep scan starts it: every format, corrupted files kept, the whole space of
// an unpartitioned image, carved into `job`/recovered.*.
inline double photorec_by_hand(const std::string& program, const std::string& image, const std::string& job) {
    return engine_by_hand(program,
                          {"/logname", job + "/photorec.log", "/log", "/d", job + "/recovered", "/cmd", image,
                           "partition_none,options,keep_corrupted_file,fileopt,everything,enable,wholespace,search"},
                          job, job);
}

// The NTFS of the undelete benchmarks, in the partition file `ntfs` of `sectors` sectors that will
// start at `start_sector` of its disk: 2,000 files of 4 to 120 kB and five of 30 MiB, written,
// remounted and all deleted. Mounted at `mount` meanwhile.
inline void make_deleted_ntfs(const std::string& ntfs, std::uint64_t sectors, std::uint64_t start_sector,
                              const std::string& mount) {
    namespace fs = std::filesystem;
    std::mt19937_64 random(11);
    auto write_random = [&random](const std::string& path, std::size_t size) {
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    run("/usr/bin/truncate", {"-s", std::to_string(sectors * 512), ntfs});
    run("/usr/sbin/mkntfs", {"-F", "-Q", "-q", "-p", std::to_string(start_sector), "-H", "255", "-S", "63", ntfs});
    fs::create_directories(mount);
    // A step that fails while the filesystem is mounted unmounts it on the way out.
    struct Mounted {
        const std::string& at;
        bool mounted = false;
        ~Mounted() {
            if (mounted) unmount_quietly(at);
        }
    } mounted{mount};
    run("/usr/bin/ntfs-3g", {ntfs, mount});
    mounted.mounted = true;
    for (int i = 0; i < 2000; ++i) write_random(mount + "/f" + std::to_string(i) + ".bin", 4000 + random() % 116000);
    for (int i = 0; i < 5; ++i) write_random(mount + "/large" + std::to_string(i) + ".bin", 30u << 20);
    run("/bin/umount", {mount});
    mounted.mounted = false;
    run("/usr/bin/ntfs-3g", {ntfs, mount});
    mounted.mounted = true;
    for (const auto& entry : fs::directory_iterator(mount))
        if (entry.is_regular_file()) fs::remove(entry.path());
    run("/bin/umount", {mount});
    mounted.mounted = false;
}

// "(ext|ext|…)": every extension the registry knows as one alternation of an extended regular
// expression, dots escaped. One expression, because a chain of ~190 -iname tests would make find
// itself the slow part and flatter the scan.
inline std::string known_extensions_alternation() {
    std::set<std::string_view> extensions;
    for (const auto& row : oskavel_core::formats::types::all_formats()) {
        extensions.insert(row.extensions.begin(), row.extensions.end());
    }
    std::string pattern = "(";
    bool first = true;
    for (std::string_view extension : extensions) {
        if (!first) pattern += '|';
        first = false;
        for (char c : extension) {
            if (c == '.') pattern += '\\';
            pattern += c;
        }
    }
    return pattern + ")";
}

// The partitions of the TestDisk benchmarks' disk images, made apart and written into place.
// A FAT16 partition file of `sectors` sectors: two sectors a cluster, 2048 hidden sectors.
inline void make_fat16_partition(const std::string& path, std::uint64_t sectors) {
    run("/usr/bin/truncate", {"-s", std::to_string(sectors * 512), path});
    run("/usr/sbin/mkfs.fat", {"-F", "16", "-s", "2", "-h", "2048", path});
}
// Writes the file `part` into `image` from sector `start` on, leaving the rest of the image as it was.
inline void write_partition(const std::string& image, const std::string& part, std::uint64_t start) {
    run("/bin/dd", {"if=" + part, "of=" + image, "bs=512", "seek=" + std::to_string(start), "conv=notrunc", "status=none"});
}

// --- scratch space, samples, and the application driven through its command registry
// (quick_scan_command_bench, deep_scan_bench, copy_out_bench)

// A working directory, empty at the start and removed with everything in it on the way out. It is
// marked as this run's, so that when the run is killed (SIGKILL runs no teardown) the next one
// takes down the mounts and loop devices it left there; that sweep of the folders beside it comes
// first. A folder of the same name that a run still uses is refused, not emptied.
struct ScratchDirectory {
    std::string path;
    explicit ScratchDirectory(std::string where) : path(std::move(where)) {
        switch (oskavel_leftovers::claim(path)) {
        case oskavel_leftovers::Claim::Made: return;
        case oskavel_leftovers::Claim::InUse:
            die(path + " is the work directory of a run that has not ended: wait for it, or give another work directory");
        case oskavel_leftovers::Claim::NotEmptied:
            die(path + " cannot be emptied (something may be mounted in it): unmount or remove it, then run again");
        }
    }
    ~ScratchDirectory() { oskavel_leftovers::remove_tree(path); }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
};

// One line: the label, then every round's value.
inline void print_samples(const char* label, const std::vector<double>& values, int width = 20) {
    std::printf("  %-*s", width, label);
    for (double v : values) std::printf(" %.3f", v);
    std::printf("\n");
}

// The member of a parsed object; a null value when it is absent.
inline const oskavel_core::base::json::Value& member(const oskavel_core::base::json::Value& object,
                                                     std::string_view key) {
    static const oskavel_core::base::json::Value none;
    for (const auto& m : object.members) {
        if (m.key == key) return m.value;
    }
    return none;
}

// `text` as a JSON string.
inline std::string json_text(std::string_view text) {
    oskavel_core::base::json::Writer out;
    out.string(text);
    return out.take();
}

// The application as the page reaches it: the command registry over the state in `data_dir`,
// its events counted and its "scan-complete" kept.
class CommandDriver {
public:
    CommandDriver(const std::string& data_dir, oskavel_desktop::host::Directories directories)
        : sink_(std::make_shared<Events>()),
          app_(sink_, std::move(directories)),
          registry_(runtime_, app_, oskavel_desktop::inventory_host::host()) {
        auto state = oskavel_desktop::state_repair::open_state(data_dir + "/recovery-catalog.sqlite3");
        if (!state) die("the application state cannot be opened");
        registry_.manage(std::move(*state));
    }

    oskavel_desktop::registry::Reply try_call(std::string_view command, const std::string& args) {
        std::promise<oskavel_desktop::registry::Reply> replied;
        registry_.invoke_json(command, args,
                              [&](oskavel_desktop::registry::Reply reply) { replied.set_value(std::move(reply)); });
        return replied.get_future().get();
    }

    // The reply of a command that must succeed.
    oskavel_core::base::json::Value call(std::string_view command, const std::string& args) {
        auto reply = try_call(command, args);
        if (!reply.ok) die(std::string(command) + " failed: " + reply.json);
        return oskavel_core::base::json::parse(reply.json).value();
    }

    struct Completed {
        double seconds = 0;            // from the command to its "scan-complete"
        std::uint64_t scanned_entries = 0;
        std::uint64_t items = 0;
        std::uint64_t events = 0;      // since the scan started, its "scan-complete" included
    };

    // start_scan with `request` (the request object's JSON), until its "scan-complete", which must
    // say the job is ready.
    Completed scan_until_complete(const std::string& request, std::chrono::minutes patience) {
        sink_->reset();
        const auto start = Clock::now();
        const auto job = call("start_scan", R"({"request":)" + request + "}");
        const auto complete = sink_->wait_complete(patience);
        Completed done;
        done.seconds = seconds_since(start);
        if (member(complete, "jobId").text != job.text) die("another job completed");
        const auto& summary = member(complete, "summary");
        if (member(summary, "status").text != "ready") die("the scan did not end ready");
        done.scanned_entries = member(summary, "scannedEntries").unsigned_integer;
        done.items = member(summary, "itemCount").unsigned_integer;
        done.events = sink_->count();
        last_job_ = job.text;
        return done;
    }

    // Deletes the job the last scan made, so that every round writes into a catalog of the same
    // size. Its thread lets go of the job just after the event, so a refusal is tried again. Returns
    // once its found files are gone too, which the command leaves to a thread of its own: a round
    // must not share the catalog with the last one's deletion.
    void delete_last_job() {
        for (int attempt = 0;; ++attempt) {
            auto deleted = try_call("delete_scan_job", R"({"jobId":)" + json_text(last_job_) + "}");
            if (deleted.ok) break;
            if (attempt == 2000) die("the job cannot be deleted: " + deleted.json);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto state = registry_.managed_state();
        if (!state) die("the application state is gone");
        for (;;) {
            {
                auto catalog = state->catalog->lock();
                if (!catalog) die("the catalog is unavailable");
                auto left = (*catalog)->jobs_being_deleted();
                if (!left) die("the deletion cannot be followed: " + left.error().to_string());
                if (left->empty()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    struct Events final : oskavel_desktop::host::EventSink {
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
        oskavel_core::base::json::Value wait_complete(std::chrono::minutes patience) {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, patience, [&] { return !complete.empty(); })) die("no scan-complete");
            return oskavel_core::base::json::parse(complete).value();
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::string complete;
        std::uint64_t events = 0;
    };

    std::shared_ptr<Events> sink_;
    oskavel_desktop::runtime::Runtime runtime_;
    oskavel_desktop::host::AppHandle app_;
    oskavel_desktop::registry::CommandRegistry registry_;
    std::string last_job_;
};

// ---------------------------------------------------------------------------------------------
// What the disk inventory costs a command: the host's tool runs counted and timed, so that a bench
// can tell how much of its excess over the peer went into checks of where it writes. Every volume
// resolution runs `df` once (the resolutions of one step share the rest of their inventory); all
// tools answer in-process, so their time is the inventory's.

class CountingTools final : public oskavel_desktop::volumes::tools::ToolRunner {
public:
    explicit CountingTools(std::shared_ptr<oskavel_desktop::volumes::tools::ToolRunner> next) : next_(std::move(next)) {}
    oskavel_core::base::errors::IoResult<oskavel_desktop::volumes::tools::Output> run(
        const oskavel_desktop::volumes::tools::Invocation& invocation) override {
        const auto start = Clock::now();
        auto output = next_->run(invocation);
        const double seconds = seconds_since(start);
        std::lock_guard hold(mutex_);
        ++runs_;
        if (invocation.program == oskavel_desktop::volumes::tools::df_path) ++resolutions_;
        seconds_ += seconds;
        return output;
    }
    oskavel_desktop::volumes::tools::ViewHold hold_view() override { return next_->hold_view(); }
    std::optional<std::uint64_t> held_look() override { return next_->held_look(); }

    struct Tally {
        std::uint64_t runs = 0, resolutions = 0;
        double seconds = 0;
    };
    // What was counted since the last take.
    Tally take() {
        std::lock_guard hold(mutex_);
        Tally tally{runs_, resolutions_, seconds_};
        runs_ = resolutions_ = 0;
        seconds_ = 0;
        return tally;
    }

private:
    std::shared_ptr<oskavel_desktop::volumes::tools::ToolRunner> next_;
    std::mutex mutex_;
    std::uint64_t runs_ = 0, resolutions_ = 0;
    double seconds_ = 0;
};

// The Linux host with its tool runs counted.
inline std::pair<oskavel_desktop::volumes::tools::Host, std::shared_ptr<CountingTools>> counted_host() {
    auto host = oskavel_desktop::linux_host::disk_tools::host();
    auto counting = std::make_shared<CountingTools>(host.tools);
    host.tools = counting;
    return {host, counting};
}

// Medians of the tallies of a command's runs, as one line.
inline void print_inventory_cost(const char* what, const std::vector<CountingTools::Tally>& tallies) {
    std::vector<double> runs, resolutions, seconds;
    for (const auto& tally : tallies) {
        runs.push_back(static_cast<double>(tally.runs));
        resolutions.push_back(static_cast<double>(tally.resolutions));
        seconds.push_back(tally.seconds);
    }
    std::printf("%s, median per run: %.0f volume resolutions, %.0f tool runs, %.3f s inside the tools\n", what,
                median(resolutions), median(runs), median(seconds));
}

}  // namespace bench_support
