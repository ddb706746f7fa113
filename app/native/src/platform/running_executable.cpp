/*
 * Finds the running program's file and hands out either its path or a descriptor open for reading.
 * On macOS open() goes through path(); on Linux it opens the kernel's link to the running file, so
 * it still works where path() reports ENOENT. System failures come back as errno values in the
 * result.
 */
#include "platform/running_executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/paths.hpp"

namespace oskavel_desktop::running_executable {

namespace errors = oskavel_core::base::errors;

errors::IoResult<std::string> path() {
#ifdef __APPLE__
    std::uint32_t size = PATH_MAX;
    std::string raw(size, '\0');
    // A failed call stores the length it needs in `size`, so the second try has a buffer that
    // fits.
    if (_NSGetExecutablePath(raw.data(), &size) != 0) {
        raw.assign(size, '\0');
        if (_NSGetExecutablePath(raw.data(), &size) != 0) return errors::fail_errno(ENAMETOOLONG);
    }
    // Cuts the zero padding, which would otherwise stay part of the string.
    raw.resize(std::char_traits<char>::length(raw.c_str()));
    auto resolved = oskavel_core::base::paths::canonicalize(raw);
    if (!resolved) return errors::fail_errno(resolved.error().os_code != 0 ? resolved.error().os_code : ENOENT);
    return *resolved;
#else
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return errors::fail_errno(errno);
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // counts as truncated.
    if (static_cast<std::size_t>(length) >= path.size()) return errors::fail_errno(ENAMETOOLONG);
    path.resize(static_cast<std::size_t>(length));
    // The link names a deleted executable with a suffix; the file under that name, if any, is
    // another program. Only the same file as the one running counts.
    struct stat running {};
    struct stat named {};
    if (::stat("/proc/self/exe", &running) != 0) return errors::fail_errno(errno);
    // Device and inode together identify a file; a match on one alone proves nothing.
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
        return errors::fail_errno(ENOENT);
    }
    return path;
#endif
}

oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> open() {
#ifdef __APPLE__
    auto found = path();
    if (!found) return std::unexpected(std::move(found.error()));
    const std::string& name = *found;
#else
    const std::string name = "/proc/self/exe";
#endif
    oskavel_core::base::files::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errors::fail_errno(errno);
    return fd;
}

}  // namespace oskavel_desktop::running_executable
