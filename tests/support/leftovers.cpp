#include "leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/process.hpp"
#include "platform/linux_host/mount_table.hpp"

namespace oskavel_leftovers {

namespace {

namespace fs = std::filesystem;
namespace mount_table = oskavel_desktop::linux_host::mount_table;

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
    const auto namespace_link = fs::read_symlink("/proc/" + pid + "/ns/pid", error);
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

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Runs a system tool, for the way out: its failure is ignored.
void run_quietly(const char* program, const std::vector<std::string>& args) {
    namespace process = oskavel_core::base::process;
    process::Command command;
    command.program = program;
    command.args = args;
    (void)process::run(std::move(command), std::chrono::steady_clock::now() + std::chrono::minutes(2));
}

}  // namespace

void mark_ours(const std::string& folder) {
    const std::string owner = process_identity(std::to_string(::getpid()));
    (void)::setxattr(folder.c_str(), kOwnerAttribute, owner.data(), owner.size(), 0);
}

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

bool in_use(const std::string& folder) {
    return ::lgetxattr(folder.c_str(), kOwnerAttribute, nullptr, 0) > 0 && !abandoned(folder);
}

bool remove_tree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat status {};
    const bool emptied = ::fstat(fd, &status) == 0 && !another_mount(fd, status.st_dev) && remove_below(fd, status.st_dev);
    ::close(fd);
    return emptied && ::rmdir(path.c_str()) == 0;
}

namespace {

// The sweepers' lock on a root, the root folder itself, held while this lives; `wait` for a
// sweeper at work, else it is not taken.
class RootLock {
public:
    RootLock(const std::string& root, bool wait) : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        int locked = 0;
        while ((locked = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RootLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

void sweep(const std::string& root, const Detach& detach) {
    std::vector<std::string> folders;
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string path = it->path().string();
        if (it->path().filename().string().starts_with("oskavel-") && it->is_directory(error) &&
            !it->is_symlink(error) && abandoned(path)) {
            folders.push_back(path);
        }
    }
    if (folders.empty()) return;
    const auto below = [&](const std::string& path) {
        return std::any_of(folders.begin(), folders.end(),
                           [&](const std::string& folder) { return path.starts_with(folder + "/"); });
    };
    if (::geteuid() == 0) {
        // Deepest first; a busy one is detached lazily.
        auto mounts = mount_table::read_mountinfo("/proc/self/mountinfo");
        if (mounts)
            for (auto it = mounts->rbegin(); it != mounts->rend(); ++it)
                if (below(it->mount_point) && ::umount2(it->mount_point.c_str(), 0) != 0)
                    ::umount2(it->mount_point.c_str(), MNT_DETACH);
        std::vector<std::string> nodes;
        for (fs::directory_iterator it("/sys/block", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // "… (deleted)" once the image was unlinked: still below its folder.
            if (name.starts_with("loop") && below(read_line(it->path().string() + "/loop/backing_file")))
                nodes.push_back("/dev/" + name);
        }
        const auto detach_all = [&] {
            for (const auto& node : nodes) {
                run_quietly("/usr/bin/partx", {"--delete", node});
                run_quietly("/usr/sbin/losetup", {"--detach", node});
            }
        };
        if (!nodes.empty()) {
            if (detach) detach(detach_all);
            else detach_all();
        }
    }
    for (const auto& folder : folders) remove_tree(folder);
}

}  // namespace

void take_down_abandoned(const std::string& root, const Detach& detach) {
    // One sweeper at a time; one that finds another at work leaves the folders to it.
    if (const RootLock lock(root, false); lock) sweep(root, detach);
}

Claim claim(const std::string& folder) {
    const std::string root = fs::path(folder).parent_path().string();
    std::error_code error;
    fs::create_directories(root, error);
    // A sweeper at work may have found a dead run's folder of this name: made before it is done,
    // this run's folder would be taken down with it.
    const RootLock lock(root, true);
    if (!lock) return Claim::NotEmptied;
    sweep(root, {});
    if (in_use(folder)) return Claim::InUse;
    if (!remove_tree(folder) || !fs::create_directories(folder, error)) return Claim::NotEmptied;
    mark_ours(folder);
    return Claim::Made;
}

}  // namespace oskavel_leftovers
