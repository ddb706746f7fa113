// The control groups of the calling process, and its move out of any that someone besides root
// can change. Whoever can write a group's files can freeze everything in it, kill it all at a
// moment of their choosing or hold it to limits, and, where a user was handed a subtree, move its
// processes around inside that subtree; a group below one of theirs is theirs to reach as well.
// Root's processes must not sit in such a group: what they start (the engines, mount, and a
// volume's driver that stays after them) is then in it too.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux_host/mount_table.hpp"

namespace oskavel_desktop::linux_host::cgroups {

// One line of /proc/<pid>/cgroup: the hierarchy's number ("0" for the unified hierarchy), its
// controllers as listed there (none for the unified one, "cpu,cpuacct" or "name=systemd" for
// the others) and the group's path in it.
struct Membership {
    std::string hierarchy;
    std::string controllers;
    std::string path;

    bool unified() const { return hierarchy == "0" && controllers.empty(); }
};

// Lines without the "number:controllers:path" shape are skipped.
std::vector<Membership> parse_memberships(std::string_view text);

// The mount that shows `membership`'s group: a cgroup2 mount for the unified hierarchy, a cgroup
// mount whose options name the first controller for the others, whose root lies on the group's
// path; of several, the one whose root is highest (the hierarchy's own root where that is
// mounted), and of those one that is not read-only. None when no mount shows it.
const mount_table::Mount* mount_of(std::span<const mount_table::Mount> mounts, const Membership& membership);

// The group root's processes go to, directly below each hierarchy's root. Made once, by the first
// run that needs it (owner root, mode 0755), and never removed: a volume's driver started from it
// stays in it after the run, and the kernel keeps a group with members from being removed anyway.
inline constexpr std::string_view roots_group = "oskavel-broker";

// Leaves, in every hierarchy, a group that someone besides root can change, or that lies below
// one, for `group`, made where missing. A user's login slice ("/user.slice/user-1000.slice") is
// that user's to change: the login manager stops or kills what is in it when the user asks. A
// group that only root can change, below groups only root can change and outside login slices, is
// kept. A hierarchy mounted nowhere in this process's view is left alone when the process sits at
// its root, where no one else can have put it. Why it could not, in words for the person who asked
// for the work; the process may then have left some of its groups already.
std::optional<std::string> leave_others_groups(std::string_view group = roots_group);

}  // namespace oskavel_desktop::linux_host::cgroups
