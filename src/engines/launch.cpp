#include "engines/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/vfs.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/files.hpp"

extern char** environ;

namespace oskavel_core::engines {

namespace errors = base::errors;
namespace process = base::process;

DeviceNodeMapping identity_device_nodes() {
    return [](const std::string& path) { return path; };
}

std::vector<EnvironmentEntry> engine_environment() {
    return {{"LC_ALL", "C"}, {"LANG", "C"}, {"TERM", "vt100"}, {"COLUMNS", "80"}, {"LINES", "24"}};
}

std::vector<std::string> environment_with(std::span<const EnvironmentEntry> entries) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced =
            std::any_of(entries.begin(), entries.end(), [&](const EnvironmentEntry& set) { return set.first == name; });
        if (!replaced) result.emplace_back(text);
    }
    for (const auto& [name, value] : entries) result.push_back(name + "=" + value);
    return result;
}

std::vector<std::string> environment_of(std::span<const EnvironmentEntry> entries) {
    std::vector<std::string> result{"PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : entries) {
        if (name != "PATH") result.push_back(name + "=" + value);
    }
    return result;
}

std::optional<std::string> entries_open_to_others(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return "the folder could not be inspected: " + errors::from_errno(errno).message;
    if (status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0) return "the folder's volume could not be inspected: " + errors::from_errno(errno).message;
#ifdef __linux__
    constexpr decltype(volume.f_type) kFat = 0x4d44, kExFat = 0x2011bab0;
    if (volume.f_type == kFat || volume.f_type == kExFat) return std::nullopt;
#else
    const std::string_view type(volume.f_fstypename);
    if (type == "msdos" || type == "exfat") return std::nullopt;
#endif
    return "other users can change what is in it, and a link they put there would take the writes of an engine run "
           "as administrator anywhere; choose a destination on a volume that keeps owners and permissions, or on a "
           "FAT or exFAT volume";
}

#ifdef __linux__

errors::IoResult<void> prepare_private_view(process::Command& command, int directory_fd) {
    struct stat held {};
    if (::fstat(directory_fd, &held) != 0) return errors::fail_errno(errno, "inspect the engine's directory");
    if (!S_ISDIR(held.st_mode)) return errors::fail_errno(ENOTDIR, "inspect the engine's directory");
    // The child enters the held directory by descriptor before its set-up, so "." below is that
    // directory as the copied mount table knows it (a descriptor opened before the copy names a
    // mount of the old table, which the kernel refuses to attach).
    command.working_directory_fd = directory_fd;
    command.working_directory.reset();
    // Each step's number is its place in the list of texts below.
    command.child_setup = [held] {
        // Private first: nothing mounted below may reach the system's table.
        if (::unshare(CLONE_NEWNS) != 0) return 1;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
        // Under the view lies an empty tmpfs of root's: whatever became of the attached directory, no
        // path the engine builds can lead into the system's world-writable /tmp.
        if (::mount("oskavel-engine", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") != 0)
            return 3;
        if (::mkdir(private_view_path.data(), 0700) != 0) return 4;
        if (::mount(".", private_view_path.data(), nullptr, MS_BIND, nullptr) != 0) return 5;
        struct stat seen {};
        if (::stat(private_view_path.data(), &seen) != 0) return 6;
        if (seen.st_dev != held.st_dev || seen.st_ino != held.st_ino) {
            errno = 0;
            return 7;
        }
        if (::chdir(private_view_path.data()) != 0) return 8;
        return 0;
    };
    command.child_setup_steps = {"give the engine a mount table of its own",
                                 "make the engine's mount table private",
                                 "mount the engine's private /tmp",
                                 "make the engine's view",
                                 "attach the engine's directory to its view",
                                 "inspect the engine's view",
                                 "the engine's view shows another directory",
                                 "enter the engine's view"};
    return {};
}

#else

errors::IoResult<void> prepare_private_view(process::Command&, int) {
    return errors::fail(errors::make(errors::IoErrorKind::Unsupported,
                                     "this system cannot give an engine a private view of its directory"));
}

#endif

}  // namespace oskavel_core::engines
