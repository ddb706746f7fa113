#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace oskavel_core::base::random {

errors::IoResult<void> SystemRandom::fill(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errors::fail_errno(errno);
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace oskavel_core::base::random
