#include "engines/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/vfs.h>
#include <sys/xattr.h>
#else
#include <sys/mount.h>
#include <sys/param.h>
#endif

#ifdef __linux__
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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
           "as administrator anywhere; choose a destination on a volume that keeps owners and permissions";
}

#ifdef __linux__

namespace {

// Whether `point` is `path` or a folder above it.
bool leads_to(std::string_view point, std::string_view path) {
    return path == point || (path.starts_with(point) && (point.ends_with('/') || path[point.size()] == '/'));
}

// How many bytes this process's mount table takes as text now.
std::size_t mount_table_size() {
    std::ifstream table("/proc/self/mountinfo", std::ios::binary);
    std::size_t size = 0;
    char chunk[65536];
    while (table.read(chunk, sizeof chunk) || table.gcount() > 0) size += static_cast<std::size_t>(table.gcount());
    return size;
}

// Runs in the child of a fork, in its own mount namespace: only calls that are safe there, no
// allocation. Detaches every volume on a block device that is not on the way to one of `needed`,
// reading the copied table itself, so that a volume mounted after the child was planned is left
// out too. Fails (false) only when the table does not fit `buffer`.
bool detach_unneeded_volumes(std::span<char> buffer, const std::vector<std::string>& needed) {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t used = 0;
    for (ssize_t got; used < buffer.size() && (got = ::read(fd, buffer.data() + used, buffer.size() - used)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (used == buffer.size()) {
        errno = E2BIG;
        return false;
    }
    char point[PATH_MAX + 1];
    std::string_view table(buffer.data(), used);
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
        // id, parent, major:minor, root, mount point: spaces in the point are written "\040".
        std::string_view fields[5];
        std::size_t count = 0;
        while (count < 5 && !line.empty()) {
            const std::size_t space = line.find(' ');
            fields[count++] = line.substr(0, space);
            line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        }
        if (count < 5 || fields[2].starts_with("0:")) continue;
        std::size_t length = 0, at = 0;
        const std::string_view escaped = fields[4];
        for (; at < escaped.size() && length < PATH_MAX; ++at) {
            const auto octal = [&](std::size_t i) { return escaped[i] >= '0' && escaped[i] <= '7'; };
            if (escaped[at] == '\\' && at + 3 < escaped.size() && octal(at + 1) && octal(at + 2) && octal(at + 3)) {
                point[length++] = static_cast<char>((escaped[at + 1] - '0') * 64 + (escaped[at + 2] - '0') * 8 +
                                                    (escaped[at + 3] - '0'));
                at += 3;
            } else {
                point[length++] = escaped[at];
            }
        }
        // Too long to be named: cut short, the name could lead to another mount, one that must stay.
        if (at < escaped.size()) continue;
        point[length] = '\0';
        const std::string_view mounted(point, length);
        if (mounted == "/") continue;
        if (std::any_of(needed.begin(), needed.end(), [&](const std::string& path) { return leads_to(mounted, path); }))
            continue;
        // One already gone with a mount above it is no failure.
        (void)::umount2(point, MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    return true;
}

}  // namespace

errors::IoResult<void> prepare_private_view(process::Command& command, int directory_fd,
                                            std::optional<ViewDevices> devices) {
    struct stat held {};
    if (::fstat(directory_fd, &held) != 0) return errors::fail_errno(errno, "inspect the engine's directory");
    if (!S_ISDIR(held.st_mode)) return errors::fail_errno(ENOTDIR, "inspect the engine's directory");
    // The node is made afresh in the view from what the host's node is now: its type and number.
    struct stat node {};
    if (devices && devices->source) {
        const std::string& path = *devices->source;
        if (!path.starts_with("/dev/") || path.size() >= PATH_MAX || path.find("/.") != std::string::npos ||
            path.find("//") != std::string::npos)
            return errors::fail(errors::make(errors::IoErrorKind::InvalidInput,
                                             "the engine's source is no device node of /dev: " + path));
        if (::stat(path.c_str(), &node) != 0) return errors::fail_errno(errno, "inspect the engine's source " + path);
        if (!S_ISBLK(node.st_mode) && !S_ISCHR(node.st_mode))
            return errors::fail(errors::make(errors::IoErrorKind::InvalidInput,
                                             "the engine's source is no device node: " + path));
    }
    // The engine's copy of the mount table would keep every volume mounted now alive for as long as
    // it runs, even once it is unmounted everywhere else: its disk could be neither taken offline by
    // another run nor removed safely. So the copy keeps only the volumes on the way to what the
    // engine is given (its folder, its program, the paths among its arguments); the root and the
    // system's own file systems without a device stay.
    std::vector<std::string> needed = {command.program};
    char through[64];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", directory_fd);
    std::error_code error;
    if (auto folder = std::filesystem::read_symlink(through, error); !error) needed.push_back(folder.string());
    for (const auto& arg : command.args)
        if (arg.starts_with('/')) {
            needed.push_back(arg);
            if (auto real = std::filesystem::weakly_canonical(arg, error); !error) needed.push_back(real.string());
        }
    // Read again in the child, as copied there: twice today's table leaves room for what is
    // mounted meanwhile.
    std::vector<char> table(2 * mount_table_size() + 65536);
    // The child enters the held directory by descriptor before its set-up, so "." below is that
    // directory as the copied mount table knows it (a descriptor opened before the copy names a
    // mount of the old table, which the kernel refuses to attach).
    command.working_directory_fd = directory_fd;
    command.working_directory.reset();
    // Each step's number is its place in the list of texts below.
    command.child_setup = [held, needed = std::move(needed), table = std::move(table), devices = std::move(devices),
                           node]() mutable {
        // Private first: nothing mounted below may reach the system's table.
        if (::unshare(CLONE_NEWNS) != 0) return 1;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
        // Only after that, or the system's own mounts would go.
        if (!detach_unneeded_volumes(table, needed)) return 3;
        // Under the view lies an empty tmpfs of root's: whatever became of the attached directory, no
        // path the engine builds can lead into the system's world-writable /tmp.
        if (::mount("oskavel-engine", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") != 0)
            return 4;
        if (::mkdir(private_view_path.data(), 0700) != 0) return 5;
        if (::mount(".", private_view_path.data(), nullptr, MS_BIND, nullptr) != 0) return 6;
        struct stat seen {};
        if (::stat(private_view_path.data(), &seen) != 0) return 7;
        if (seen.st_dev != held.st_dev || seen.st_ino != held.st_ino) {
            errno = 0;
            return 8;
        }
        if (::chdir(private_view_path.data()) != 0) return 9;
        if (!devices) return 0;
        // Root's own tmpfs, closed to the engine's writes: the node made here is the only device in it.
        if (::mount("oskavel-engine", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0) return 10;
        if (devices->source) {
            char path[PATH_MAX];
            const std::size_t length = devices->source->copy(path, sizeof path - 1);
            path[length] = '\0';
            for (std::size_t at = std::string_view("/dev/").size(); at < length; ++at) {
                if (path[at] != '/') continue;
                path[at] = '\0';
                if (::mkdir(path, 0755) != 0 && errno != EEXIST) return 11;
                path[at] = '/';
            }
            if (::mknod(path, (node.st_mode & S_IFMT) | 0400, node.st_rdev) != 0) return 11;
            if (::chown(path, devices->reader.uid, devices->reader.gid) != 0 || ::chmod(path, 0400) != 0) return 12;
        }
        // TestDisk writes its log through /dev/fd/3.
        if (::symlink("/proc/self/fd", "/dev/fd") != 0) return 13;
        // Read-only from here: the node is the engine's, which could otherwise make it writable.
        if (::mount(nullptr, "/dev", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NOEXEC, nullptr) != 0)
            return 14;
        return 0;
    };
    command.child_setup_steps = {"give the engine a mount table of its own",
                                 "make the engine's mount table private",
                                 "leave the other volumes out of the engine's mount table",
                                 "mount the engine's private /tmp",
                                 "make the engine's view",
                                 "attach the engine's directory to its view",
                                 "inspect the engine's view",
                                 "the engine's view shows another directory",
                                 "enter the engine's view"};
    if (devices) {
        for (const char* step : {"cover /dev in the engine's view", "make the engine's source node in its view",
                                 "give the engine its source node", "link /dev/fd in the engine's view",
                                 "close the engine's /dev to changes"})
            command.child_setup_steps.emplace_back(step);
    }
    return {};
}

errors::IoResult<void> run_as_account(process::Command& command, EngineAccount account) {
    if (::geteuid() != 0)
        return errors::fail(errors::make(errors::IoErrorKind::PermissionDenied,
                                         "only the administrator can start an engine as another account"));
    if (account.uid == 0 || account.gid == 0)
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput,
                                         "an engine may not run with the administrator's user or group ID"));
    // Runs in the child after its view; it only makes system calls, and sets its IDs by the system's
    // calls themselves: the C library's would try to reach the starter's other threads.
    command.child_setup = [before = std::move(command.child_setup), steps = command.child_setup_steps.size(),
                           account]() -> int {
        if (before)
            if (const int step = before(); step != 0) return step;
        const int first = static_cast<int>(steps);
        // No network but a loopback of its own, down: nothing to reach, abstract sockets included.
        if (::unshare(CLONE_NEWNET) != 0) return first + 1;
        // Changing IDs clears the kernel's kill on its starter's end: it is asked for again after.
        int death_signal = 0;
        if (::prctl(PR_GET_PDEATHSIG, &death_signal) != 0) return first + 2;
        const pid_t starter = ::getppid();
        constexpr unsigned long kCapabilities = 64;
        for (unsigned long capability = 0; capability < kCapabilities; ++capability)
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return first + 2;
        // The session keyring came with the fork (the requester's login session's, through the
        // prompt), and holding it is enough to read its keys: an empty one of its own instead,
        // root's, so that no quota of the account's limits how many runs start.
        constexpr int kJoinSessionKeyring = 1;
        if (::syscall(SYS_keyctl, kJoinSessionKeyring, nullptr) < 0 && errno != ENOSYS) return first + 5;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
            ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0)
            return first + 2;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capset, &header, sets) != 0) return first + 2;
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return first + 2;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return first + 2;
        // What the child now is, read back rather than assumed.
        uid_t ruid = 0, euid = 0, suid = 0;
        gid_t rgid = 0, egid = 0, sgid = 0;
        bool rootless = ::getresuid(&ruid, &euid, &suid) == 0 && ::getresgid(&rgid, &egid, &sgid) == 0 &&
                        ruid == account.uid && euid == account.uid && suid == account.uid && rgid == account.gid &&
                        egid == account.gid && sgid == account.gid && ::getgroups(0, nullptr) == 0;
        rootless = rootless && ::syscall(SYS_capget, &header, sets) == 0;
        for (const auto& set : sets)
            rootless = rootless && set.effective == 0 && set.permitted == 0 && set.inheritable == 0;
        for (unsigned long capability = 0; capability < kCapabilities; ++capability) {
            const int bounded = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
            rootless = rootless && (bounded == 0 || (bounded < 0 && errno == EINVAL));
        }
        if (!rootless) {
            errno = 0;
            return first + 3;
        }
        if (death_signal != 0) {
            if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) return first + 4;
            if (::getppid() != starter) {
                errno = 0;
                return first + 4;
            }
        }
        return 0;
    };
    for (const char* step : {"give the engine a network of its own",
                             "give up the administrator's rights for the engine", "the engine kept administrator rights",
                             "keep the engine bound to its starter", "give the engine a keyring of its own"})
        command.child_setup_steps.emplace_back(step);
    return {};
}

namespace {

// The kernel's Landlock interface, spelled out here: the system's headers may predate the rights
// that are asked for where the running kernel has them.
#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif
constexpr std::uint32_t kRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr std::uint64_t kWriteFile = 1ULL << 1, kRemoveDir = 1ULL << 4, kRemoveFile = 1ULL << 5,
                        kMakeChar = 1ULL << 6, kMakeDir = 1ULL << 7, kMakeReg = 1ULL << 8, kMakeSock = 1ULL << 9,
                        kMakeFifo = 1ULL << 10, kMakeBlock = 1ULL << 11, kMakeSym = 1ULL << 12,
                        kRefer = 1ULL << 13, kTruncate = 1ULL << 14, kIoctlDevice = 1ULL << 15;
constexpr std::uint64_t kScopeAbstractSockets = 1ULL << 0, kScopeSignals = 1ULL << 1;

// Later fields stay zero where the kernel does not know them, which it accepts.
struct RulesetAttributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

long landlock_version() { return ::syscall(SYS_landlock_create_ruleset, nullptr, std::size_t{0}, kRulesetVersion); }
struct PathBeneathAttributes {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

// Every right that changes the file system, and device controls, as far as the kernel's Landlock
// version knows them; 0 without Landlock. Reading and execution are never among them.
std::uint64_t handled_rights(long version) {
    if (version < 1) return 0;
    std::uint64_t rights = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg | kMakeSock |
                           kMakeFifo | kMakeBlock | kMakeSym;
    if (version >= 2) rights |= kRefer;
    if (version >= 3) rights |= kTruncate;
    if (version >= 5) rights |= kIoctlDevice;
    return rights;
}

}  // namespace

errors::IoResult<void> confine_writes(process::Command& command, std::vector<int> writable_files, bool complete,
                                      std::optional<std::string> device) {
    const long version = landlock_version();
    const std::uint64_t handled = handled_rights(version);
    if (handled == 0 || (complete && (handled & kTruncate) == 0))
        return errors::fail(errors::make(
            errors::IoErrorKind::Unsupported,
            handled == 0 ? "this system's kernel cannot keep an engine's writes inside its output folder (it offers "
                           "no Landlock)"
                         : "this system's kernel cannot keep an engine's writes inside its output folder (its Landlock "
                           "is too old to control truncation)"));
    const std::uint64_t scoped = version >= 6 ? kScopeAbstractSockets | kScopeSignals : 0;
    const std::uint64_t file_rights = handled & (kWriteFile | kTruncate);
    // No device node anywhere, the folder included: one made there for a disk would carry the
    // engine's writes to that disk, and no engine makes one.
    const std::uint64_t folder_rights = handled & ~(kMakeChar | kMakeBlock | kIoctlDevice);
    // The source's node alone takes the engine's device controls (its size, its sector size).
    const std::uint64_t device_rights = handled & kIoctlDevice;
    if (device_rights == 0) device.reset();
    // Runs in the child after any set-up before it (a private view), so "." is where the engine
    // runs; it only makes system calls.
    command.child_setup = [before = std::move(command.child_setup), steps = command.child_setup_steps.size(), handled,
                           scoped, folder_rights, file_rights, device_rights, device = std::move(device),
                           files = std::move(writable_files)]() -> int {
        if (before)
            if (const int step = before(); step != 0) return step;
        const RulesetAttributes attributes{handled, 0, scoped};
        const int ruleset =
            static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U));
        if (ruleset < 0) return static_cast<int>(steps) + 1;
        PathBeneathAttributes beneath{folder_rights, ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (beneath.parent_fd < 0) return static_cast<int>(steps) + 2;
        if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &beneath, 0U) != 0)
            return static_cast<int>(steps) + 2;
        ::close(beneath.parent_fd);
        for (const int fd : files) {
            const PathBeneathAttributes file{file_rights, fd};
            if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &file, 0U) != 0)
                return static_cast<int>(steps) + 3;
        }
        if (device) {
            PathBeneathAttributes node{device_rights, ::open(device->c_str(), O_PATH | O_CLOEXEC)};
            if (node.parent_fd < 0) return static_cast<int>(steps) + 4;
            if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &node, 0U) != 0)
                return static_cast<int>(steps) + 4;
            ::close(node.parent_fd);
        }
        // Landlock binds a process without privileges only once it can gain none by exec.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return static_cast<int>(steps) + 5;
        if (::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0) return static_cast<int>(steps) + 5;
        ::close(ruleset);
        return 0;
    };
    for (const char* step : {"make the engine's write rules", "allow the engine's writes in its directory",
                             "allow the engine's writes to its log", "allow the engine's controls of its source",
                             "confine the engine's writes"})
        command.child_setup_steps.emplace_back(step);
    return {};
}

errors::IoResult<base::files::UniqueFd> run_program_from_own_descriptor(process::Command& command) {
    base::files::UniqueFd program(::open(command.program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!program) return errors::fail_errno(errno, "open " + command.program);
    int number = 2;
    for (const auto& given : command.pass_fds) number = std::max(number, given.child);
    command.pass_fds.push_back({program.get(), number + 1});
    command.program = "/proc/self/fd/" + std::to_string(number + 1);
    return program;
}

#else

errors::IoResult<base::files::UniqueFd> run_program_from_own_descriptor(process::Command&) {
    return errors::fail(errors::make(errors::IoErrorKind::Unsupported, "this system has no /proc/self/fd"));
}

errors::IoResult<void> confine_writes(process::Command&, std::vector<int>, bool, std::optional<std::string>) {
    return errors::fail(errors::make(errors::IoErrorKind::Unsupported,
                                     "this system cannot keep an engine's writes inside its output folder"));
}

errors::IoResult<void> prepare_private_view(process::Command&, int, std::optional<ViewDevices>) {
    return errors::fail(errors::make(errors::IoErrorKind::Unsupported,
                                     "this system cannot give an engine a private view of its directory"));
}

errors::IoResult<void> run_as_account(process::Command&, EngineAccount) {
    return errors::fail(errors::make(errors::IoErrorKind::Unsupported,
                                     "this system cannot start an engine without the administrator's rights"));
}

#endif

namespace {

#ifdef __linux__
constexpr const char* kAccessList = "system.posix_acl_access";

// Removes the access list of `fd`, answering it (none when there is none, or the volume keeps none).
errors::IoResult<std::optional<std::string>> set_aside_access_list(int fd) {
    const ssize_t size = ::fgetxattr(fd, kAccessList, nullptr, 0);
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) return std::nullopt;
    if (size <= 0) return errors::fail_errno(size < 0 ? errno : EINVAL, "inspect what the engine is lent");
    std::string list(static_cast<std::size_t>(size), '\0');
    const ssize_t read = ::fgetxattr(fd, kAccessList, list.data(), list.size());
    if (read < 0) return errors::fail_errno(errno, "inspect what the engine is lent");
    list.resize(static_cast<std::size_t>(read));
    if (::fremovexattr(fd, kAccessList) != 0) return errors::fail_errno(errno, "lend the engine its folder");
    return list;
}

void restore_access_list(int fd, const std::string& list) {
    (void)::fsetxattr(fd, kAccessList, list.data(), list.size(), 0);
}
#else
errors::IoResult<std::optional<std::string>> set_aside_access_list(int) { return std::nullopt; }
void restore_access_list(int, const std::string&) {}
#endif

}  // namespace

errors::IoResult<LentToEngine> LentToEngine::lend(std::span<const int> descriptors, EngineAccount account) {
    LentToEngine lent;
    for (const int given : descriptors) {
        base::files::UniqueFd fd(::fcntl(given, F_DUPFD_CLOEXEC, 3));
        struct stat before {};
        if (!fd || ::fstat(fd.get(), &before) != 0) return errors::fail_errno(errno, "inspect what the engine is lent");
        // Through its group: the owner stays, so the engine can change neither the mode nor the owner
        // of what it is lent (a folder opened to all would show anyone what it makes there, a program
        // with the set-user-ID bit included, and stay open once handed over).
        const mode_t mode = S_ISDIR(before.st_mode) ? 0770 : 0660;
        lent.lent_.push_back({std::move(fd), before.st_gid, static_cast<mode_t>(before.st_mode & 07777), {}});
        Lent& lending = lent.lent_.back();
        const int lent_fd = lending.fd.get();
        // An access list taken from the destination's defaults names users whom only the mode keeps
        // out (its mask follows the group's bits): it is set aside while the group may write.
        auto list = set_aside_access_list(lent_fd);
        if (!list) return errors::fail(list.error());
        lending.access_list = std::move(*list);
        if ((::fchown(lent_fd, static_cast<uid_t>(-1), account.gid) != 0 && errno != EPERM) ||
            (::fchmod(lent_fd, mode) != 0 && errno != EPERM))
            return errors::fail_errno(errno, "lend the engine its folder");
        // Kept, or the volume does not keep owners: a refused change and one it ignores look alike.
        struct stat after {};
        const bool kept =
            ::fstat(lent_fd, &after) == 0 && after.st_gid == account.gid && (after.st_mode & 07777) == mode;
        if (!kept)
            return errors::fail(errors::make(
                errors::IoErrorKind::Unsupported,
                "its volume does not keep file owners (FAT or exFAT, for example), so the engine, which runs without "
                "administrator rights, cannot be given a folder there of its own; choose a destination on a volume "
                "that keeps owners and permissions"));
    }
    return lent;
}

void LentToEngine::give_back() noexcept {
    // The group first: changing it may clear the set-group-ID bit, which the mode then restores.
    for (auto& lent : lent_) {
        (void)::fchown(lent.fd.get(), static_cast<uid_t>(-1), lent.group);
        if (lent.access_list) restore_access_list(lent.fd.get(), *lent.access_list);
        (void)::fchmod(lent.fd.get(), lent.mode);
    }
    lent_.clear();
}

std::expected<LentToEngine, HandOverFailure> hand_to_engine_account(process::Command& command, std::string_view engine,
                                                                    const std::optional<EngineAccount>& account,
                                                                    int folder, std::span<const int> lend,
                                                                    std::optional<std::string> source_device) {
    const std::string name(engine);
    if (!account) {
        return std::unexpected(HandOverFailure{
            "run " + name + " as administrator",
            errors::make(errors::IoErrorKind::InvalidInput, "no account was given to run it as without administrator rights")});
    }
    auto lent = LentToEngine::lend(lend, *account);
    if (!lent) return std::unexpected(HandOverFailure{"give " + name + " its folder", lent.error()});
    if (auto viewed = prepare_private_view(command, folder, ViewDevices{*account, std::move(source_device)}); !viewed)
        return std::unexpected(HandOverFailure{"launch " + name + " in a private view of its folder", viewed.error()});
    if (auto dropped = run_as_account(command, *account); !dropped)
        return std::unexpected(HandOverFailure{"run " + name + " without administrator rights", dropped.error()});
    return std::move(*lent);
}

}  // namespace oskavel_core::engines
