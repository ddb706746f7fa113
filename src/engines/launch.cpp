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

namespace {

constexpr const char* kPrivateTmp = "/tmp";

// The private mount table's set-up, on the calling thread, which has already left the process's
// mount table: `directory` (the thread's working directory, carried into the new table) attached at
// the view's path above a fresh tmpfs.
errors::IoResult<void> attach_view(const struct stat& held) {
    // Private first: nothing mounted below may reach the system's table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errors::fail_errno(errno, "make the engine's mount table private");
    }
    // Under the view lies an empty tmpfs of root's: whatever became of the attached directory, no
    // path the engine builds can lead into the system's world-writable /tmp.
    if (::mount("oskavel-engine", kPrivateTmp, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") != 0) {
        return errors::fail_errno(errno, "mount the engine's private /tmp");
    }
    const std::string view(private_view_path);
    if (::mkdir(view.c_str(), 0700) != 0) return errors::fail_errno(errno, "make the engine's view");
    // "." is the held directory as this table knows it; a descriptor opened before the table was
    // copied names a mount of the old table, which the kernel refuses to attach.
    if (::mount(".", view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return errors::fail_errno(errno, "attach the engine's directory to its view");
    }
    struct stat seen {};
    if (::stat(view.c_str(), &seen) != 0) return errors::fail_errno(errno, "inspect the engine's view");
    if (seen.st_dev != held.st_dev || seen.st_ino != held.st_ino) {
        return errors::fail(errors::make(errors::IoErrorKind::Other, "the engine's view shows another directory"));
    }
    return {};
}

}  // namespace

errors::IoResult<process::Child> spawn_in_private_view(process::Command command, int directory_fd) {
    struct stat held {};
    if (::fstat(directory_fd, &held) != 0) return errors::fail_errno(errno, "inspect the engine's directory");
    if (!S_ISDIR(held.st_mode)) return errors::fail_errno(ENOTDIR, "inspect the engine's directory");
    base::files::UniqueFd own_table(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
    if (!own_table) return errors::fail_errno(errno, "open this thread's mount table");
    base::files::UniqueFd own_directory(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!own_directory) return errors::fail_errno(errno, "open this thread's working directory");
    // The thread's working directory becomes its own before it moves: the other threads keep theirs.
    if (::unshare(CLONE_FS) != 0) return errors::fail_errno(errno, "separate this thread's working directory");
    if (::fchdir(directory_fd) != 0) return errors::fail_errno(errno, "enter the engine's directory");

    errors::IoResult<process::Child> started =
        errors::fail(errors::make(errors::IoErrorKind::Other, "the engine was not started"));
    if (::unshare(CLONE_NEWNS) != 0) {
        started = errors::fail_errno(errno, "give the engine a mount table of its own");
    } else {
        if (auto attached = attach_view(held); !attached) {
            started = errors::fail(attached.error());
        } else {
            command.working_directory = std::string(private_view_path);
            command.working_directory_fd.reset();
            started = process::spawn(std::move(command));
        }
        // A thread left in the engine's table would mount and unmount the source where no one else
        // sees it and take that for done, and one left inside the requester's folder would resolve
        // its relative names there: neither can go on soundly.
        if (::setns(own_table.get(), CLONE_NEWNS) != 0) std::abort();
    }
    if (::fchdir(own_directory.get()) != 0) std::abort();
    return started;
}

#else

errors::IoResult<process::Child> spawn_in_private_view(process::Command, int) {
    return errors::fail(errors::make(errors::IoErrorKind::Unsupported,
                                     "this system cannot give an engine a private view of its directory"));
}

#endif

}  // namespace oskavel_core::engines
