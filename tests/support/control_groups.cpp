/*
 * Makes short-lived control groups for tests, starts processes inside them and removes them again.
 * The test's own memberships are paired with the mounted hierarchies, and new groups are created
 * below the test's own group or below another Group. A Group owns its directory, and its
 * destructor kills the members and removes the whole tree. Names carry the maker's PID, so each
 * creation first clears what ended processes left in the same parent. Set-up in a child reports a
 * failed step by a number counted from 1, in the order of the step labels.
 */
#include "support/control_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/digest.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "support/helpers.hpp"

namespace oskavel_tests::control_groups {

namespace paths = oskavel_core::base::paths;
namespace process = oskavel_core::base::process;
namespace mount_table = oskavel_desktop::linux_host::mount_table;

namespace {

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Best effort: a file that cannot be opened or a refused value is passed over silently, and no
// file is created.
void put(const std::string& path, std::string_view value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, value.data(), value.size());
    ::close(fd);
}

std::vector<pid_t> members_of(const std::string& folder) {
    std::vector<pid_t> out;
    std::istringstream listed(read_file(folder + "/cgroup.procs"));
    for (pid_t pid; listed >> pid;) out.push_back(pid);
    return out;
}

// Takes down the group at `folder` and every group below it: thawed, its members killed, removed.
void take_down(const std::string& folder) {
    // Child groups go first, since rmdir refuses a group that still has groups below it. A folder
    // that cannot be listed simply yields no entries.
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
        if (entry.is_directory(failed) && !entry.is_symlink(failed)) take_down(entry.path().string());
    }
    // Thawing has to come before the kill: a member frozen through freezer.state does not act on
    // SIGKILL until it is thawed.
    if (exists(folder + "/cgroup.freeze")) put(folder + "/cgroup.freeze", "0");
    if (exists(folder + "/freezer.state")) put(folder + "/freezer.state", "THAWED");
    (void)eventually([&] {
        // Where cgroup.kill exists, one write reaches the whole group. Otherwise the member list
        // is read afresh on every attempt, which also catches processes forked since the last one.
        if (exists(folder + "/cgroup.kill")) {
            put(folder + "/cgroup.kill", "1");
        } else {
            for (pid_t pid : members_of(folder)) ::kill(pid, SIGKILL);
        }
        // Killed members take a moment to leave, and rmdir fails until they have, hence the
        // retries. ENOENT counts as success because the group is already gone.
        return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
    });
}

// Groups are named for the PID namespace and the process that made them, so that what a killed
// test left can be told from what a running one holds: "oskavel-test-NAMESPACE-PID-…".
std::string namespace_prefix() {
    // The link reads like "pid:[4026531836]", which gives the prefix "oskavel-test-4026531836-".
    // If it cannot be read or has no brackets, the number is "0".
    std::error_code failed;
    const std::string space = std::filesystem::read_symlink("/proc/self/ns/pid", failed).string();
    const auto open = space.find('['), close = space.find(']');
    const std::string number =
        open == std::string::npos || close == std::string::npos ? "0" : space.substr(open + 1, close - open - 1);
    return "oskavel-test-" + number + "-";
}

// Six random bytes become twelve hex digits, which keep apart the groups made by one process.
std::string unique_name() {
    std::vector<std::uint8_t> raw(6);
    (void)oskavel_core::base::random::fill_from_system(raw);
    return namespace_prefix() + std::to_string(::getpid()) + "-" + oskavel_core::base::digest::hex_lower(raw);
}

// Takes down the groups in `folder` that a process of this PID namespace made and that has ended.
void sweep_abandoned(const std::string& folder) {
    const std::string common = namespace_prefix();
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(common)) continue;
        const std::string rest = name.substr(common.size());
        const auto dash = rest.find('-');
        // The text before the first dash must be digits alone: for "812-0a1b2c3d4e5f" both
        // searches give 3 and the maker is 812, while "8x2-0a" gives 1 against 3 and is skipped.
        if (dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
        const pid_t maker = std::stoi(rest.substr(0, dash));
        // Signal 0 delivers nothing and only asks whether the process exists. Just ESRCH counts as
        // ended; EPERM means it runs under another user, so its group stays. The answer holds only
        // within one PID namespace, which is why the prefix was compared first.
        if (::kill(maker, 0) != 0 && errno == ESRCH) take_down(entry.path().string());
    }
}

}  // namespace

// Turns a path within the hierarchy into a directory under its mount point, for mounts that show
// only part of the tree. With root "/a" and mount point "/sys/fs/cgroup", "/a/b/c" becomes
// "/sys/fs/cgroup/b/c". The leading parts are dropped by count and not compared, so the path must
// lie below the mount's root.
std::string Hierarchy::folder(std::string_view path) const {
    std::string out = mount.mount_point;
    const auto all = paths::components(path);
    for (std::size_t i = paths::components(mount.root).size(); i < all.size(); ++i) out += "/" + std::string(all[i]);
    return out;
}

// Finds the group that a process with this /proc listing has in the present hierarchy, matched by
// hierarchy number; empty when the listing has no such entry.
std::optional<std::string> Hierarchy::group_in(std::string_view listing) const {
    for (const auto& membership : cgroups::parse_memberships(listing))
        if (membership.hierarchy == own.hierarchy) return membership.path;
    return std::nullopt;
}

// A membership whose hierarchy has no mount here is left out, and an unreadable mount table gives
// an empty list. The unified hierarchy is moved to the front, and the others keep their order.
std::vector<Hierarchy> hierarchies() {
    std::vector<Hierarchy> out;
    auto mounts = mount_table::read_mountinfo("/proc/self/mountinfo");
    if (!mounts) return out;
    for (const auto& membership : cgroups::parse_memberships(read_file("/proc/self/cgroup"))) {
        if (const auto* mount = cgroups::mount_of(*mounts, membership)) out.push_back(Hierarchy{membership, *mount});
    }
    std::stable_partition(out.begin(), out.end(), [](const Hierarchy& h) { return h.own.unified(); });
    return out;
}

std::optional<Hierarchy> hierarchy(std::string_view name) {
    for (auto& found : hierarchies())
        if (found.name() == name) return found;
    return std::nullopt;
}

std::expected<Group, std::string> Group::make(const Hierarchy& hierarchy, std::optional<uid_t> owner) {
    return make_at(hierarchy, hierarchy.own.path, owner);
}

std::expected<Group, std::string> Group::below(std::optional<uid_t> owner) const {
    return make_at(hierarchy_, path_, owner);
}

std::expected<Group, std::string> Group::make_at(const Hierarchy& hierarchy, const std::string& parent,
                                                 std::optional<uid_t> owner) {
    sweep_abandoned(hierarchy.folder(parent));
    const std::string path = paths::join(parent, unique_name());
    const std::string folder = hierarchy.folder(path);
    if (::mkdir(folder.c_str(), 0755) != 0) return std::unexpected("mkdir " + folder + ": " + std::strerror(errno));
    // Built right after mkdir so that the directory has an owner: an error return further down
    // destroys this object and takes the group away again.
    Group made(hierarchy, path, folder);
    // A new group of the cpuset hierarchy takes no member until it has processors and memory.
    if (hierarchy.mount.fstype == "cgroup" && hierarchy.mount.has_super_option("cpuset")) {
        for (const char* name : {"cpuset.cpus", "cpuset.mems"})
            put(made.file(name), read_file(hierarchy.folder(parent) + "/" + name));
    }
    if (owner) {
        std::error_code failed;
        // The directory and the files directly in it both change hands: the first lets the owner
        // create groups below, the second lets it write the control files. The user number also
        // serves as the group number.
        std::vector<std::string> entries = {folder};
        for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) entries.push_back(entry.path());
        for (const std::string& entry : entries) {
            if (::lchown(entry.c_str(), *owner, *owner) != 0)
                return std::unexpected("chown " + entry + ": " + std::strerror(errno));
        }
    }
    return made;
}

// The source's folder is cleared explicitly because a moved-from string has no guaranteed content,
// and an empty folder is what tells the destructor to do nothing. Without it, returning a Group
// from make_at could take down the group just made.
Group::Group(Group&& other) noexcept
    : hierarchy_(std::move(other.hierarchy_)), path_(std::move(other.path_)), folder_(std::move(other.folder_)) {
    other.folder_.clear();
}

Group::~Group() {
    if (!folder_.empty()) take_down(folder_);
}

std::vector<pid_t> Group::members() const { return members_of(folder_); }

// Starts the command as a member of all the given groups, joined in list order, and then runs the
// optional extra step. The command should come without set-up of its own: child_setup is replaced,
// and the numbers returned match the labels only if these labels are first. With two groups, 1 and
// 2 are failed joins and 3 is a failed extra step.
std::expected<process::Child, std::string> spawn_inside(process::Command command, const std::vector<const Group*>& groups,
                                                        std::function<int()> then) {
    std::vector<std::string> member_lists;
    for (const Group* group : groups) {
        member_lists.push_back(group->file("cgroup.procs"));
        command.child_setup_steps.push_back("joining " + group->path() + " (" + group->hierarchy().name() + ")");
    }
    command.child_setup_steps.push_back("the set-up once in its groups");
    // Written "0": the writer itself joins.
    command.child_setup = [member_lists = std::move(member_lists), then = std::move(then)]() -> int {
        for (std::size_t i = 0; i < member_lists.size(); ++i) {
            const int fd = ::open(member_lists[i].c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return static_cast<int>(i) + 1;
            const bool joined = ::write(fd, "0", 1) == 1;
            // Saved before close(), which may overwrite it, so that the caller sees why the join
            // failed.
            const int failure = errno;
            ::close(fd);
            if (!joined) {
                errno = failure;
                return static_cast<int>(i) + 1;
            }
        }
        if (then && then() != 0) return static_cast<int>(member_lists.size()) + 1;
        return 0;
    };
    auto child = process::spawn(std::move(command));
    if (!child) return std::unexpected(child.error().message);
    return std::move(*child);
}

// Tries the write from a child that has become another user, so the test process keeps its own
// identity. An empty result means the whole value was written; otherwise the text describes the
// failure. The program itself does nothing, since all the work happens in the set-up.
std::optional<std::string> write_as(uid_t uid, const std::string& file, const std::string& value) {
    process::Command command{.program = "/bin/true"};
    command.child_setup_steps = {"becoming user " + std::to_string(uid), "opening " + file, "writing " + file};
    // Capturing by reference works because run() returns only with the child's exit status, while
    // both strings are still alive.
    command.child_setup = [uid, &file, &value]() -> int {
        // Groups are dropped before the user, because a process that has given up root may no
        // longer change them. The raw calls affect the calling thread alone, unlike the glibc
        // wrappers, which change all threads of a process.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            return 1;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return 2;
        const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        const int failure = errno;
        ::close(fd);
        errno = failure;
        return written ? 0 : 3;
    };
    auto ran = process::run(std::move(command));
    if (!ran) return ran.error().message;
    if (!ran->status.success()) return "the writer ended with " + std::to_string(ran->status.code.value_or(-1));
    return std::nullopt;
}

// The result is in the form that Hierarchy::group_in() takes, so the two together tell which group
// a process is in.
std::string listing_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cgroup"); }

}  // namespace oskavel_tests::control_groups
