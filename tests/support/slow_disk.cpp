/*
 * Starts a helper process that serves a disk image as a file, puts a loop device over that file,
 * and steers the helper through two pipes. Each command is one line on the helper's input, and
 * success means the expected answer line came back on its output in time. All answers share one
 * buffer that is consumed in order, so waiting for one word discards the lines before it. Setup
 * runs server, "ready", loop device; teardown undoes it in reverse after letting held reads go.
 */
#include "support/slow_disk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"

namespace oskavel_tests {

namespace files = oskavel_core::base::files;
namespace process = oskavel_core::base::process;
using Clock = std::chrono::steady_clock;

struct SlowDisk::State {
    std::optional<process::Child> server;
    files::UniqueFd to_server;
    files::UniqueFd from_server;
    // Bytes read but not yet taken as lines. If one read ends in "hel", that part stays here until
    // a later read brings "d\n" and completes "held".
    std::string buffer;
    std::optional<loop_devices::LoopDevice> loop;

    // Waits for `word` among the server's lines; lines before it are passed over.
    bool heard(std::string_view word, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                // Lines behind the match stay buffered for the next call, but those before it are
                // gone: a "waiting" that nobody asked for is lost to the next hold() or release().
                if (line == word) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{from_server.get(), POLLIN, 0};
            // What the server said already is read even when the time is up.
            if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) {
                // An interrupted poll also lands here, so the wait ends only once the time is used
                // up.
                if (left <= 0) return false;
                continue;
            }
            char chunk[256];
            const ssize_t got = ::read(from_server.get(), chunk, sizeof chunk);
            // End of input means the server has ended, so no answer can come any more.
            if (got <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    bool say(std::string_view line, std::string_view answer) {
        if (!to_server || !files::write_all(to_server.get(), std::string(line) + "\n")) return false;
        return heard(answer, kStepGuard);
    }
};

std::optional<std::string> SlowDisk::unavailable() {
    if (auto why = loop_devices::unavailable()) return why;
    if (::access("/dev/fuse", F_OK) != 0) return "there is no FUSE device (/dev/fuse)";
    return std::nullopt;
}

std::expected<SlowDisk, std::string> SlowDisk::attach(const std::string& image, const std::string& directory) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the test's own ends out of the server. Were it to inherit the writing
    // end of its input, closing ours would never give it end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    files::UniqueFd server_in(in[0]), server_out(out[1]);
    auto state = std::make_unique<State>();
    state->to_server.reset(in[1]);
    state->from_server.reset(out[0]);
    process::Command command;
    command.program = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_test_slow_disk";
    command.args = {image, directory};
    command.stdin_source = process::UseFd{server_in.get()};
    command.stdout_target = process::UseFd{server_out.get()};
    command.stderr_target = process::NullDevice{};
    auto server = process::spawn(std::move(command));
    if (!server) return std::unexpected(server.error().message);
    state->server.emplace(std::move(*server));
    // From here the destructor owns the cleanup, so the failing returns below also end the server
    // and wait for it.
    SlowDisk disk(std::move(state));
    if (!disk.state_->heard("ready", kStepGuard)) return std::unexpected("the slow disk's server did not start");
    auto loop = loop_devices::LoopDevice::attach(directory + "/disk", {.read_only = true});
    if (!loop) return std::unexpected(loop.error());
    disk.state_->loop.emplace(std::move(*loop));
    return disk;
}

SlowDisk::SlowDisk(std::unique_ptr<State> state) : state_(std::move(state)) {}
SlowDisk::SlowDisk(SlowDisk&&) noexcept = default;

SlowDisk::~SlowDisk() {
    if (!state_) return;
    (void)release();
    // Detached while the server still runs, since the loop device's file is served by it.
    state_->loop.reset();
    // End of input: the server takes its filesystem away and ends.
    state_->to_server.reset();
    if (state_->server && state_->server->pid() > 0) (void)state_->server->wait();
}

const std::string& SlowDisk::node() const { return state_->loop->node(); }
bool SlowDisk::hold() { return state_->say("hold", "held"); }
bool SlowDisk::release() { return state_->say("release", "released"); }
bool SlowDisk::read_waiting(std::chrono::milliseconds timeout) { return state_->heard("waiting", timeout); }

}  // namespace oskavel_tests
