// Reads of chosen block devices slowed down, as a failing disk's are, for the processes a test puts
// in one group: a control group of the kernel's block I/O controller (version 1) with a read
// throttle per device. A process started in the group, and everything it starts, reads those
// devices at the given rate; reads already in the page cache are not slowed. The group goes with
// the object: its processes are moved back to the root group first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace oskavel_tests {

class SlowReads {
public:
    // Why reads cannot be slowed here (no block I/O throttle, not root), or none.
    static std::optional<std::string> unavailable();
    // A new, empty group whose throttled devices are read at `bytes_per_second`.
    static std::expected<SlowReads, std::string> make(std::uint64_t bytes_per_second);

    SlowReads(SlowReads&& other) noexcept : path_(std::move(other.path_)), rate_(other.rate_) { other.path_.clear(); }
    SlowReads& operator=(SlowReads&&) = delete;
    ~SlowReads();

    // Slows reads of the block device `node` ("/dev/loop3") in this group, to the group's rate or
    // to `bytes_per_second`; set again, the new rate holds for reads already waiting too.
    std::expected<void, std::string> slow(const std::string& node,
                                          std::optional<std::uint64_t> bytes_per_second = std::nullopt) const;
    // Moves the process `pid` into the group; what it starts later stays in it.
    std::expected<void, std::string> add(pid_t pid) const;
    // A launcher that runs its command inside the group (see webdriver::Session::start).
    std::vector<std::string> launcher() const;

private:
    SlowReads(std::string path, std::uint64_t rate) : path_(std::move(path)), rate_(rate) {}
    std::string path_;
    std::uint64_t rate_;
};

// Reads of the block device `node` slowed to `bytes_per_second` for the processes a test puts in
// `group`, made here. Where the kernel cannot slow reads, `group` stays empty and the test, told why
// on its output, runs at the disk's own pace.
std::expected<void, std::string> slow_where_possible(std::optional<SlowReads>& group, const std::string& node,
                                                     std::uint64_t bytes_per_second);

}  // namespace oskavel_tests
