/*
 * Waits on a Linux pidfd, which poll reports readable once the process ends, and sleeps when there
 * is none.
 */
#include "domain/filesystem/engine_exit.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace oskavel_desktop::filesystem {

using Clock = std::chrono::steady_clock;

EngineExitWatch::EngineExitWatch(pid_t pid) {
    // The process is not reaped while it is watched, so its id cannot name another meanwhile.
    if (pid > 0) pidfd_ = oskavel_core::base::files::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void EngineExitWatch::wait(std::chrono::milliseconds interval) {
    if (!pidfd_) {
        std::this_thread::sleep_for(interval);
        return;
    }
    const auto until = Clock::now() + interval;
    for (;;) {
        // Rounded up, because a remaining 0.4 ms cut to 0 would end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        pollfd watched{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0) return;
        // An interrupted poll goes round again with the time left; other errors sleep out the
        // interval, so the caller's loop does not spin.
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_until(until);
            return;
        }
    }
}

}  // namespace oskavel_desktop::filesystem
