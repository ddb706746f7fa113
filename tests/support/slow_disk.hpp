// A disk that hangs when the test says so, as a failing drive or a stuck USB bridge does: a loop
// device over a file that oskavel_test_slow_disk serves through FUSE. Needs root, loop devices and
// FUSE. Everything is taken down again by the destructor, which first lets every held read go, so
// that nothing is left waiting on the disk.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace oskavel_tests {

class SlowDisk {
public:
    // Why such a disk cannot be made here, or none.
    static std::optional<std::string> unavailable();
    // Serves `image` through a FUSE mount on the empty folder `directory` and attaches it, read-only.
    static std::expected<SlowDisk, std::string> attach(const std::string& image, const std::string& directory);

    SlowDisk(SlowDisk&&) noexcept;
    SlowDisk& operator=(SlowDisk&&) = delete;
    ~SlowDisk();

    const std::string& node() const;  // /dev/loopN
    // From now on no read is answered until release(); false when the server did not say so in time.
    bool hold();
    bool release();
    // Whether a read has reached the disk while it hangs, within `timeout`.
    bool read_waiting(std::chrono::milliseconds timeout);

private:
    struct State;
    explicit SlowDisk(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace oskavel_tests
