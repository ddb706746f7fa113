/*
 * Creates a control group with a per-device read limit, named after the process that made it, and
 * moves processes in and out by writing to the kernel's control files. Making a group first
 * removes those whose maker is gone, as the kernel keeps a group until it is removed. A group can
 * be removed only when no process is in it, so both the sweep and the destructor first move the
 * members to the root group. Limits are set per device after the group exists, and they bind only
 * the processes inside it.
 */
#include "support/slow_reads.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace oskavel_tests {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRoot = "/sys/fs/cgroup/blkio";
constexpr const char* kPrefix = "oskavel-test-slow-";

std::expected<void, std::string> write_to(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    // The flush hands the text to the kernel now, so that a refusal shows in the check below.
    // Otherwise it would surface only when the stream is destroyed.
    out << text << std::flush;
    if (!out) return std::unexpected("could not write \"" + text + "\" to " + file);
    return {};
}

std::vector<std::string> members(const std::string& group) {
    std::ifstream in(group + "/cgroup.procs");
    std::vector<std::string> pids;
    for (std::string pid; std::getline(in, pid);) {
        if (!pid.empty()) pids.push_back(pid);
    }
    return pids;
}

// Groups that a test process which has ended left behind (killed before its destructors ran).
void remove_abandoned() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(kRoot, ignored)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        // The maker's process id stands between the prefix and the next dash:
        // "oskavel-test-slow-1234-2" gives "1234".
        const std::string owner = name.substr(std::string_view(kPrefix).size(), name.find('-', std::string_view(kPrefix).size()) -
                                                                             std::string_view(kPrefix).size());
        // A live process with that id keeps the group, even if the id has since been reused.
        if (fs::exists("/proc/" + owner)) continue;
        // The kernel takes one process id per write, hence a write for each member.
        for (const auto& pid : members(entry.path().string())) (void)write_to(std::string(kRoot) + "/cgroup.procs", pid);
        ::rmdir(entry.path().c_str());
    }
}

}  // namespace

std::optional<std::string> SlowReads::unavailable() {
    if (::geteuid() != 0) return "slowing a disk's reads needs root";
    if (::access((std::string(kRoot) + "/blkio.throttle.read_bps_device").c_str(), W_OK) != 0) {
        return std::string("no block I/O throttle (cgroup v1 blkio) at ") + kRoot;
    }
    return std::nullopt;
}

std::expected<SlowReads, std::string> SlowReads::make(std::uint64_t bytes_per_second) {
    if (auto why = unavailable()) return std::unexpected(*why);
    remove_abandoned();
    static std::atomic<int> made{0};
    // The counter keeps several groups of one process apart, as "1234-1" and "1234-2".
    const std::string path = std::string(kRoot) + "/" + kPrefix + std::to_string(::getpid()) + "-" + std::to_string(++made);
    if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected("could not make the control group " + path);
    return SlowReads(path, bytes_per_second);
}

SlowReads::~SlowReads() {
    // A moved-from object has an empty path and no longer owns a group.
    if (path_.empty()) return;
    // A member may start a process while it is moved out, which then holds the group: moved in turn.
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (const auto& pid : members(path_)) (void)write_to(std::string(kRoot) + "/cgroup.procs", pid);
        // Only EBUSY, a group still in use, is worth another attempt; other errors would not
        // change.
        if (::rmdir(path_.c_str()) == 0 || errno != EBUSY) return;
        std::this_thread::yield();
    }
}

std::expected<void, std::string> SlowReads::slow(const std::string& node,
                                                 std::optional<std::uint64_t> bytes_per_second) const {
    struct stat status {};
    if (::stat(node.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return std::unexpected(node + " is no block device");
    std::ostringstream rule;
    // The rule reads "major:minor rate": block device 7:3 at 1000000 gives "7:3 1000000". A rate
    // passed as 0 is written as 0, not replaced by the group's.
    rule << major(status.st_rdev) << ':' << minor(status.st_rdev) << ' ' << bytes_per_second.value_or(rate_);
    return write_to(path_ + "/blkio.throttle.read_bps_device", rule.str());
}

std::expected<void, std::string> SlowReads::add(pid_t pid) const {
    return write_to(path_ + "/cgroup.procs", std::to_string(pid));
}

std::vector<std::string> SlowReads::launcher() const {
    // The shell receives the group's path as $0 and the caller's command as "$@". It joins the
    // group itself and then becomes the command under the same process id, so the command is
    // inside from its start. If joining fails, the command does not run.
    return {"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", path_};
}

std::expected<void, std::string> slow_where_possible(std::optional<SlowReads>& group, const std::string& node,
                                                     std::uint64_t bytes_per_second) {
    group.reset();
    if (auto why = SlowReads::unavailable()) {
        std::printf("The source is read at the disk's own pace: %s\n", why->c_str());
        return {};
    }
    auto made = SlowReads::make(bytes_per_second);
    if (!made) return std::unexpected(made.error());
    // The move empties the path in `made`, so its destructor leaves the group alone.
    group.emplace(std::move(*made));
    return group->slow(node);
}

}  // namespace oskavel_tests
