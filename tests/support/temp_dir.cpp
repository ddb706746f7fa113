#include "support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/loop_devices.hpp"

namespace oskavel_tests {

namespace {

constexpr const char* kOwnerAttribute = "user.oskavel-test-owner";

// A process as it can be told apart from a later one given the same id: its id, its start time in
// clock ticks since boot and its PID namespace; empty when it has ended.
std::string process_identity(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos || after_name + 2 > line.size()) return {};
    std::istringstream fields(line.substr(after_name + 2));
    std::string field, start;
    // The fields after the name, from the state (3) on; the start time is field 22.
    for (int number = 3; number <= 22 && fields >> field; ++number)
        if (number == 22) start = field;
    if (start.empty()) return {};
    std::error_code error;
    const auto namespace_link = std::filesystem::read_symlink("/proc/" + pid + "/ns/pid", error);
    return pid + " " + start + " " + (error ? std::string("?") : namespace_link.string());
}

// Whether the open directory `fd` is the root of a mount or lies on another filesystem than
// `device`. A bind mount of a folder of the same filesystem keeps its device number: only the
// kernel's mount-root mark tells it apart.
bool another_mount(int fd, dev_t device) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) != 0) return true;
    if (::makedev(status.stx_dev_major, status.stx_dev_minor) != device) return true;
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Removes the entries below the open directory `fd` that lie on `device`; whether all went.
bool remove_below(int fd, dev_t device) {
    DIR* dir = ::fdopendir(::dup(fd));
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    bool all = true;
    for (const auto& name : names) {
        struct stat status {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(status.st_mode)) {
            all = ::unlinkat(fd, name.c_str(), 0) == 0 && all;
            continue;
        }
        // A test may leave directories it made unreadable; without root, removal needs them back.
        if ((status.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(fd, name.c_str(), (status.st_mode & 07777) | S_IRWXU, 0);
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Looked at once open, so that nothing mounted here in between is emptied: what is mounted
        // here is not ours to empty.
        if (child < 0 || another_mount(child, device)) {
            if (child >= 0) ::close(child);
            all = false;
            continue;
        }
        const bool emptied = remove_below(child, device);
        ::close(child);
        all = emptied && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 && all;
    }
    return all;
}

}  // namespace

TempDir::TempDir() {
    static std::once_flag swept;
    std::call_once(swept, [] { loop_devices::take_down_abandoned(::testing::TempDir()); });
    std::string pattern = ::testing::TempDir() + "oskavel-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
    // Where the filesystem keeps no such attributes, a killed test's folder stays for someone to remove.
    const std::string owner = process_identity(std::to_string(::getpid()));
    (void)::setxattr(path_.c_str(), kOwnerAttribute, owner.data(), owner.size(), 0);
}

TempDir::~TempDir() { remove_tree(path_); }

bool abandoned(const std::string& path) {
    char owner[256];
    const ssize_t length = ::lgetxattr(path.c_str(), kOwnerAttribute, owner, sizeof owner);
    if (length <= 0) return false;
    const std::string recorded(owner, static_cast<std::size_t>(length));
    const std::string ours = process_identity(std::to_string(::getpid()));
    const auto last = recorded.rfind(' ');
    // Only a process of our own PID namespace can be looked up by its id.
    if (last == std::string::npos || ours.empty() || recorded.substr(last) != ours.substr(ours.rfind(' '))) return false;
    const std::string pid = recorded.substr(0, recorded.find(' '));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    // Compared without the namespace, which another user's process does not show: it still runs.
    const std::string now = process_identity(pid);
    return now.substr(0, now.rfind(' ')) != recorded.substr(0, last);
}

void remove_tree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    const bool emptied = ::fstat(fd, &status) == 0 && !another_mount(fd, status.st_dev) && remove_below(fd, status.st_dev);
    ::close(fd);
    if (emptied) ::rmdir(path.c_str());
}

std::string TempDir::write(const std::string& name, std::string_view contents) const {
    const std::filesystem::path target = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) throw std::runtime_error("could not write " + target.string());
    return target.string();
}

std::string TempDir::mkdirs(const std::string& name) const {
    const std::filesystem::path target = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(target);
    return target.string();
}

}  // namespace oskavel_tests
