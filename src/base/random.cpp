/*
 * Fills a caller's buffer with system random bytes; both free functions and the class's override
 * end in one shared loop, differing only in whether it may wait.
 */
#include "base/random.hpp"

#include <sys/random.h>
#if defined(__APPLE__)
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace oskavel_core::base::random {

namespace {

// getentropy(3) does not block once the system is up; `wait` matters on Linux only.
errors::IoResult<void> fill(std::span<std::uint8_t> out, [[maybe_unused]] bool wait) {
    std::size_t filled = 0;
    // An empty span succeeds without any system call.
    while (filled < out.size()) {
#if defined(__APPLE__)
        // getentropy rejects larger requests, so 600 bytes go as 256, 256 and 88.
        const std::size_t want = std::min<std::size_t>(out.size() - filled, 256);
        if (::getentropy(out.data() + filled, want) != 0) return errors::fail_errno(errno);
        filled += want;
#else
        // With GRND_NONBLOCK an unready pool gives EAGAIN, which is returned below as an error
        // instead of being retried.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, wait ? 0u : GRND_NONBLOCK);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errors::fail_errno(errno);
        }
        // A call may deliver fewer bytes than asked, so advance by its count only.
        filled += static_cast<std::size_t>(n);
#endif
    }
    return {};
}

}  // namespace

errors::IoResult<void> fill_from_system(std::span<std::uint8_t> out) { return fill(out, true); }

errors::IoResult<void> fill_if_ready(std::span<std::uint8_t> out) { return fill(out, false); }

errors::IoResult<void> SystemRandom::fill(std::span<std::uint8_t> out) { return fill_from_system(out); }

}  // namespace oskavel_core::base::random
