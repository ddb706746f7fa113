#include "platform/linux_host/cgroups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::linux_host::cgroups {

namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

namespace {

constexpr std::string_view own_groups = "/proc/self/cgroup";
constexpr std::string_view own_mounts = "/proc/self/mountinfo";
constexpr std::string_view subject = "The administrator side ";

// Who besides root can change a group ("user 1000", "group 100", "everyone"), or none.
using Changer = std::optional<std::string>;

// The names leading from `root` down to `path`; none when `path` does not lie at or below `root`.
std::optional<std::vector<std::string_view>> names_below(std::string_view root, std::string_view path) {
    if (!paths::starts_with(path, root)) return std::nullopt;
    const auto all = paths::components(path);
    return std::vector<std::string_view>(all.begin() + static_cast<std::ptrdiff_t>(paths::components(root).size()),
                                         all.end());
}

std::string shown(const Membership& membership, std::string_view path) {
    std::string out(path);
    if (!membership.controllers.empty()) out += " (" + membership.controllers + ")";
    return out;
}

// Who besides root can change the folder or file `status` describes.
Changer other_writer(const struct stat& status) {
    if (status.st_uid != 0) return "user " + std::to_string(status.st_uid);
    if ((status.st_mode & S_IWGRP) != 0) return "group " + std::to_string(status.st_gid);
    if ((status.st_mode & S_IWOTH) != 0) return std::string("everyone");
    return std::nullopt;
}

// Who besides root can change the group held at `dir`: through its folder or one of its files
// (freezing, killing, the member list, the limits). Its child groups are not looked at: what is
// done to one reaches only the child's own members.
std::expected<Changer, std::string> other_changer(int dir) {
    struct stat status {};
    if (::fstat(dir, &status) != 0) return std::unexpected(errors::system_message(errno));
    if (auto who = other_writer(status)) return who;
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::unexpected(errors::system_message(errno));
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        const int failure = errno;
        ::close(listing);
        return std::unexpected(errors::system_message(failure));
    }
    std::expected<Changer, std::string> judged = Changer{};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) {
            if (errno != 0) judged = std::unexpected(errors::system_message(errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type == DT_DIR) continue;
        struct stat file {};
        if (::fstatat(::dirfd(entries), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry gone since the listing can no longer be written: a child group where the
            // listing does not tell folders from files, a controller's files once the parent
            // stops handing that controller down, or all of them when the group itself goes.
            if (errno == ENOENT) continue;
            judged = std::unexpected(errors::system_message(errno));
            break;
        }
        if (S_ISDIR(file.st_mode)) continue;
        // Older kernels let everyone write this file of the memory controller in every group, its
        // root's too; a write only asks to be told of the group's events and changes nothing in it.
        if (name == "cgroup.event_control") continue;
        if (auto who = other_writer(file)) {
            judged = std::move(who);
            break;
        }
    }
    ::closedir(entries);
    return judged;
}

// The user whose login slice `path` is ("/user.slice/user-1000.slice" gives "user 1000"), or none.
// The login manager stops or kills every process of a user's slice, and of each of its sessions,
// whenever that user asks, root's among them, whoever owns the groups' files.
Changer login_user(std::string_view path) {
    const auto names = paths::components(path);
    if (names.size() != 3 || names[0] != "/" || names[1] != "user.slice") return std::nullopt;
    std::string_view slice = names[2];
    constexpr std::string_view head = "user-", tail = ".slice";
    if (!slice.starts_with(head) || !slice.ends_with(tail) || slice.size() <= head.size() + tail.size())
        return std::nullopt;
    slice = slice.substr(head.size(), slice.size() - head.size() - tail.size());
    uid_t uid = 0;
    const auto [end, failure] = std::from_chars(slice.data(), slice.data() + slice.size(), uid);
    if (failure != std::errc() || end != slice.data() + slice.size() || uid == 0) return std::nullopt;
    return "user " + std::to_string(uid);
}

// The system's words for what went wrong, without the step's own: the same words whichever step
// met it.
std::string reason(const errors::IoError& error) {
    return error.os_code != 0 ? errors::system_message(error.os_code) : error.message;
}

files::UniqueFd hold_group(int parent, const std::string& name) {
    return files::UniqueFd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<std::string, std::string> read_small(int dir, const std::string& name) {
    auto opened = files::open_no_follow_at(dir, name, O_RDONLY);
    if (!opened) return std::unexpected(reason(opened.error()));
    auto bytes = files::read_to_end(opened->fd.get(), 65536);
    if (!bytes) return std::unexpected(reason(bytes.error()));
    return std::move(*bytes);
}

std::optional<std::string> write_small(int dir, const std::string& name, std::string_view value) {
    auto opened = files::open_no_follow_at(dir, name, O_WRONLY);
    if (!opened) return reason(opened.error());
    if (auto written = files::write_all(opened->fd.get(), value); !written) return reason(written.error());
    return std::nullopt;
}

// A new group of the cpuset hierarchy has no processors and no memory nodes, and takes no member
// until it has some: it gets the root's.
std::optional<std::string> fill_cpuset(int root, int group) {
    for (const std::string name : {"cpuset.cpus", "cpuset.mems"}) {
        auto held = read_small(group, name);
        if (!held) return held.error();
        if (!text::trim(*held).empty()) continue;
        auto all = read_small(root, name);
        if (!all) return all.error();
        if (auto failed = write_small(group, name, *all)) return failed;
    }
    return std::nullopt;
}

// Moves this process into `name` directly below the hierarchy's root held at `root`, making it
// when missing; why not, otherwise.
std::optional<std::string> move_into(int root, const mount_table::Mount& mount, const std::string& name) {
    // A run that removes the group it made, between its making here and the move, would take it
    // away; it is made again.
    for (int attempt = 1;; ++attempt) {
        const bool again = attempt < 3;
        // Mode 0755 like every other group, whatever umask the process has.
        const mode_t umask_before = ::umask(0);
        const bool made = ::mkdirat(root, name.c_str(), 0755) == 0;
        const int failure = errno;
        ::umask(umask_before);
        if (!made && failure != EEXIST) return errors::system_message(failure);
        files::UniqueFd group = hold_group(root, name);
        if (!group) {
            if (errno == ENOENT && again) continue;
            return errors::system_message(errno);
        }
        auto judged = other_changer(group.get());
        if (!judged) return judged.error();
        if (*judged) return **judged + " can change that group too";
        if (mount.fstype == "cgroup" && mount.has_super_option("cpuset")) {
            if (auto failed = fill_cpuset(root, group.get())) return failed;
        }
        auto members = files::open_no_follow_at(group.get(), "cgroup.procs", O_WRONLY);
        if (!members) {
            if (members.error().os_code == ENOENT && again) continue;
            return reason(members.error());
        }
        auto written = files::write_all(members->fd.get(), std::to_string(::getpid()));
        if (written) return std::nullopt;
        if (written.error().os_code == ENODEV && again) continue;
        return reason(written.error());
    }
}

// Settles this process in `membership`'s hierarchy: the path it is to be found at afterwards when
// it moved, none when it stays, or why it could not.
std::expected<std::optional<std::string>, std::string> settle(std::span<const mount_table::Mount> mounts,
                                                              const Membership& membership,
                                                              const std::string& group) {
    const std::string ours = shown(membership, membership.path);
    const mount_table::Mount* mount = mount_of(mounts, membership);
    if (mount == nullptr) {
        if (paths::components(membership.path).size() <= 1) return std::nullopt;
        return std::unexpected(std::string(subject) + "runs in control group " + ours +
                               ", which is mounted nowhere here, so it cannot tell who else could freeze, stop "
                               "or limit it");
    }
    const auto names = names_below(mount->root, membership.path).value_or(std::vector<std::string_view>{});
    auto held = files::open_directory_without_links(mount->mount_point);
    if (!held || !mount_table::is_root_of(held->fd.get(), *mount)) {
        return std::unexpected(std::string(subject) + "could not reach the control groups mounted at " +
                               mount->mount_point + " to see who else could change " + ours);
    }
    const int root = held->fd.get();
    const std::string target = paths::join(mount->root, group);
    auto refuse = [&](std::string_view who, std::string_view through, std::string_view why) {
        std::string out = std::string(subject) + "runs in control group " + ours + ", where " +
                          std::string(who) + " can freeze, stop or limit it";
        if (!paths::equal(through, membership.path)) out += " (through " + std::string(through) + ")";
        return std::unexpected(out + ", and could not move to " + target + ": " + std::string(why));
    };
    auto unreadable = [&](std::string_view path, std::string_view why) {
        return std::unexpected(std::string(subject) + "could not tell who else can change control group " +
                               std::string(path) + " on the way to " + ours + ": " + std::string(why));
    };

    // Down from the root, the first group someone else can change is left, with all below it.
    std::string path = mount->root;
    files::UniqueFd below;
    int at = root;
    for (std::size_t depth = 0;; ++depth) {
        auto judged = other_changer(at);
        if (!judged) return unreadable(path, judged.error());
        if (!*judged) *judged = login_user(path);
        if (*judged) {
            if (depth == 0) return refuse(**judged, path, **judged + " can change " + path + " as well");
            if (auto failed = move_into(root, *mount, group)) return refuse(**judged, path, *failed);
            return target;
        }
        if (depth == names.size()) return std::nullopt;
        const std::string name(names[depth]);
        // A ".." leads out of what this process's view of the hierarchy shows.
        if (name == "..") {
            return std::unexpected(std::string(subject) + "runs in control group " + ours +
                                   ", outside the control groups it can see, so it cannot tell who else could "
                                   "freeze, stop or limit it");
        }
        path = paths::join(path, name);
        below = hold_group(at, name);
        if (!below) return unreadable(path, errors::system_message(errno));
        at = below.get();
    }
}

std::expected<std::vector<Membership>, std::string> read_own_groups() {
    auto listed = files::open_no_follow(std::string(own_groups));
    auto bytes = listed ? files::read_to_end(listed->fd.get()) : errors::IoResult<std::string>(std::unexpected(listed.error()));
    if (!bytes) {
        return std::unexpected(std::string(subject) + "could not read its control groups: " + reason(bytes.error()));
    }
    return parse_memberships(*bytes);
}

}  // namespace

std::vector<Membership> parse_memberships(std::string_view listing) {
    std::vector<Membership> out;
    while (!listing.empty()) {
        const auto newline = listing.find('\n');
        const std::string_view line = listing.substr(0, newline);
        listing.remove_prefix(newline == std::string_view::npos ? listing.size() : newline + 1);
        const auto first = line.find(':');
        if (first == std::string_view::npos || first == 0) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos || second + 1 >= line.size() || line[second + 1] != '/') continue;
        const std::string_view number = line.substr(0, first);
        if (number.find_first_not_of("0123456789") != std::string_view::npos) continue;
        out.push_back(Membership{std::string(number), std::string(line.substr(first + 1, second - first - 1)),
                                 std::string(line.substr(second + 1))});
    }
    return out;
}

const mount_table::Mount* mount_of(std::span<const mount_table::Mount> mounts, const Membership& membership) {
    const std::string_view first = std::string_view(membership.controllers).substr(0, membership.controllers.find(','));
    const mount_table::Mount* best = nullptr;
    for (const auto& mount : mounts) {
        const bool same_hierarchy = membership.unified()
                                        ? mount.fstype == "cgroup2"
                                        : mount.fstype == "cgroup" && !first.empty() && mount.has_super_option(first);
        if (!same_hierarchy || !paths::is_absolute(mount.root) || !names_below(mount.root, membership.path)) continue;
        if (best == nullptr) {
            best = &mount;
            continue;
        }
        const auto height = paths::components(mount.root).size(), best_height = paths::components(best->root).size();
        // Of two that show as much, one that can be written to, where a group may have to be made.
        if (height < best_height || (height == best_height && best->read_only() && !mount.read_only())) best = &mount;
    }
    return best;
}

std::optional<std::string> leave_others_groups(std::string_view group) {
    const std::string name(group);
    auto mounts = mount_table::read_mountinfo(std::string(own_mounts));
    if (!mounts) return std::string(subject) + "could not read its mounts: " + reason(mounts.error());
    auto before = read_own_groups();
    if (!before) return before.error();

    std::vector<std::pair<std::string, std::string>> moved;  // hierarchy, path now
    for (const Membership& membership : *before) {
        auto settled = settle(*mounts, membership, name);
        if (!settled) return settled.error();
        if (*settled) moved.emplace_back(membership.hierarchy, **settled);
    }
    if (moved.empty()) return std::nullopt;

    // Where the kernel now has it.
    auto after = read_own_groups();
    if (!after) return after.error();
    for (const auto& [hierarchy, path] : moved) {
        const auto found = std::find_if(after->begin(), after->end(),
                                        [&](const Membership& m) { return m.hierarchy == hierarchy; });
        if (found == after->end() || found->path != path) {
            return std::string(subject) + "moved to control group " + path + " but is not in it";
        }
    }
    return std::nullopt;
}

}  // namespace oskavel_desktop::linux_host::cgroups
