// Control groups for tests: the hierarchies this process sees, groups made for a test (handed to a
// user as a desktop hands one the groups of its session) and taken down with their members when
// the test ends, processes started inside them, and writes into them as that user.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "platform/linux_host/cgroups.hpp"

namespace oskavel_tests::control_groups {

namespace cgroups = oskavel_desktop::linux_host::cgroups;

// A hierarchy as this process sees it: its own group there and the mount that shows it.
struct Hierarchy {
    cgroups::Membership own;
    oskavel_desktop::linux_host::mount_table::Mount mount;

    // "unified", or the controllers ("freezer", "cpu,cpuacct").
    std::string name() const { return own.unified() ? "unified" : own.controllers; }
    // The folder of the group at `path`.
    std::string folder(std::string_view path) const;
    // Where a process sits in it, from the text of its /proc/<pid>/cgroup; none when not listed.
    std::optional<std::string> group_in(std::string_view listing) const;
};

// The hierarchies a mount shows, the unified one first.
std::vector<Hierarchy> hierarchies();
// The one named `name` ("unified", "freezer"), when it is mounted.
std::optional<Hierarchy> hierarchy(std::string_view name);

// A group made below this process's own in a hierarchy, with a name no other run uses. Its members
// are thawed and killed and it is removed when it goes; so are groups made below it first.
class Group {
public:
    // Handed to `owner`, when given: its folder and every file in it, as a user's own group is.
    static std::expected<Group, std::string> make(const Hierarchy& hierarchy, std::optional<uid_t> owner);
    // The same below this group.
    std::expected<Group, std::string> below(std::optional<uid_t> owner) const;

    Group(Group&& other) noexcept;
    Group& operator=(Group&&) = delete;
    Group(const Group&) = delete;
    ~Group();

    const Hierarchy& hierarchy() const { return hierarchy_; }
    const std::string& path() const { return path_; }  // as /proc/<pid>/cgroup shows it
    std::string file(std::string_view name) const { return folder_ + "/" + std::string(name); }
    // The processes in it.
    std::vector<pid_t> members() const;

private:
    Group(Hierarchy hierarchy, std::string path, std::string folder)
        : hierarchy_(std::move(hierarchy)), path_(std::move(path)), folder_(std::move(folder)) {}
    static std::expected<Group, std::string> make_at(const Hierarchy& hierarchy, const std::string& parent,
                                                     std::optional<uid_t> owner);

    Hierarchy hierarchy_;
    std::string path_;
    std::string folder_;
};

// Starts `command` with its process in `groups` from its first instruction, as one started from a
// process inside them is; `then`, when given, runs in it once it is in them, before the program
// (between fork and exec: only system calls on what it holds already; not 0 for a failure).
std::expected<oskavel_core::base::process::Child, std::string> spawn_inside(
    oskavel_core::base::process::Command command, const std::vector<const Group*>& groups,
    std::function<int()> then = {});

// Writes `value` into `file` as user and group `uid`, from a process of that user's: none when the
// write took, else why not.
std::optional<std::string> write_as(uid_t uid, const std::string& file, const std::string& value);

// The text of /proc/<pid>/cgroup; empty once the process is gone.
std::string listing_of(pid_t pid);

}  // namespace oskavel_tests::control_groups
