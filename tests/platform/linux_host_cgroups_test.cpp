#include "platform/linux_host/cgroups.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/paths.hpp"
#include "support/control_groups.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cgroups = oskavel_desktop::linux_host::cgroups;
namespace mount_table = oskavel_desktop::linux_host::mount_table;
namespace paths = oskavel_core::base::paths;
namespace groups = oskavel_tests::control_groups;

TEST(ControlGroups, MembershipLines) {
    const auto listed = cgroups::parse_memberships(
        "12:pids:/user.slice/user-1000.slice\n"
        "1:name=systemd:/\n"
        "0::/app.slice/a:b c.scope\n"
        "x:pids:/a\n"
        ":cpu:/a\n"
        "3:cpu:relative\n"
        "4:memory\n"
        "5:memory:\n"
        "\n");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].hierarchy, "12");
    EXPECT_EQ(listed[0].controllers, "pids");
    EXPECT_EQ(listed[0].path, "/user.slice/user-1000.slice");
    EXPECT_FALSE(listed[0].unified());
    EXPECT_EQ(listed[1].controllers, "name=systemd");
    EXPECT_EQ(listed[2].path, "/app.slice/a:b c.scope") << "a colon in the path is the path's";
    EXPECT_TRUE(listed[2].unified());
}

TEST(ControlGroups, TheMountThatShowsEachGroup) {
    // The cpuset mount comes before the cpu one: "cpu" must not be taken for the start of "cpuset".
    const auto mounts = mount_table::parse_mountinfo(
        "30 1 0:26 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "40 1 0:32 / /srv/pids-ro ro - cgroup cgroup rw,pids\n"
        "41 1 0:32 / /srv/pids rw - cgroup cgroup rw,pids\n"
        "33 30 0:29 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset,clone_children\n"
        "32 30 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
        "34 30 0:30 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,xattr,name=systemd\n"
        "36 1 0:27 /user.slice /srv/unified-part rw - cgroup2 cgroup2 rw\n"
        "31 30 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
        "35 1 0:31 /docker/abc /srv/freezer rw - cgroup cgroup rw,freezer\n");
    struct Case {
        const char* listed;
        const char* shown_at;  // nullptr: no mount shows it
    };
    const Case cases[] = {
        {"0::/user.slice/app.scope", "/sys/fs/cgroup/unified"},  // the whole hierarchy, not a part of it
        {"0::/system.slice", "/sys/fs/cgroup/unified"},
        {"3:cpu,cpuacct:/system.slice", "/sys/fs/cgroup/cpu,cpuacct"},
        {"4:cpuset:/", "/sys/fs/cgroup/cpuset"},
        {"6:name=systemd:/user.slice", "/sys/fs/cgroup/systemd"},
        {"7:freezer:/docker/abc/inner", "/srv/freezer"},  // only a part of it is mounted, and the group is in it
        {"7:freezer:/docker/abc", "/srv/freezer"},
        {"7:freezer:/docker/abcdef", nullptr},
        {"7:freezer:/", nullptr},
        {"8:pids:/user.slice", "/srv/pids"},  // of two whole ones, the one a group can be made in
        {"9:memory:/", nullptr},              // mounted nowhere
    };
    for (const Case& c : cases) {
        const auto membership = cgroups::parse_memberships(c.listed);
        ASSERT_EQ(membership.size(), 1u) << c.listed;
        const mount_table::Mount* found = cgroups::mount_of(mounts, membership.front());
        if (c.shown_at == nullptr) {
            EXPECT_EQ(found, nullptr) << c.listed << " shown at " << found->mount_point;
        } else {
            ASSERT_NE(found, nullptr) << c.listed;
            EXPECT_EQ(found->mount_point, c.shown_at) << c.listed;
        }
    }
    EXPECT_EQ(cgroups::mount_of({}, cgroups::parse_memberships("0::/").front()), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Real groups: a process started inside them leaves, or stays, and says where it is afterwards.
// The group root's processes go to has a name of this test's own.

struct Left {
    std::optional<std::string> refused;
    std::string listing;  // its /proc/self/cgroup afterwards
};

class LeavingGroups : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make control groups";
        // A mask that would take the group's read permissions away: it is made as every group is.
        umask_before = ::umask(077);
        all = groups::hierarchies();
        if (all.empty()) GTEST_SKIP() << "no control groups are mounted";
        roots = "oskavel-test-roots-" + std::to_string(::getpid());
    }
    void TearDown() override {
        for (const auto& hierarchy : all) ::rmdir(hierarchy.folder(target(hierarchy)).c_str());
        ::umask(umask_before);
    }

    std::string target(const groups::Hierarchy& hierarchy) const { return paths::join(hierarchy.mount.root, roots); }

    // Runs the leaving in a process that starts inside `inside`; `then`, when given, runs in it
    // first (not 0 for a failure).
    Left leave_from(const std::vector<const groups::Group*>& inside, const std::function<int()>& then = {}) const {
        const std::string text = oskavel_tests::in_child([&]() -> std::string {
            for (const groups::Group* group : inside) {
                const int fd = ::open(group->file("cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
                const bool joined = fd >= 0 && ::write(fd, "0", 1) == 1;
                if (fd >= 0) ::close(fd);
                if (!joined) return "could not join " + group->file("cgroup.procs");
            }
            if (then && then() != 0) return "the step before leaving failed";
            const auto refused = cgroups::leave_others_groups(roots);
            return (refused ? "refused " + *refused : std::string("left")) + "\n" +
                   oskavel_tests::read_file("/proc/self/cgroup");
        });
        EXPECT_TRUE(text.starts_with("refused ") || text.starts_with("left\n"))
            << "the process could not be set up in its groups: " << text;
        const auto newline = text.find('\n');
        Left left;
        if (text.starts_with("refused ")) left.refused = text.substr(8, newline - 8);
        left.listing = newline == std::string::npos ? "" : text.substr(newline + 1);
        return left;
    }

    // The first group from the hierarchy's top down to this test's own that someone besides root
    // can change, or none: a process started below it leaves, and cannot show staying.
    static std::optional<std::string> others_group_on_the_way(const groups::Hierarchy& hierarchy) {
        const auto names = paths::components(hierarchy.own.path);
        std::string path = hierarchy.mount.root;
        for (std::size_t next = paths::components(path).size();; ++next) {
            struct stat status {};
            if (::stat(hierarchy.folder(path).c_str(), &status) != 0 || status.st_uid != 0 ||
                (status.st_mode & 022) != 0)
                return path;
            if (next >= names.size()) return std::nullopt;
            path = paths::join(path, names[next]);
        }
    }

    std::vector<groups::Hierarchy> all;
    std::string roots;
    mode_t umask_before = 022;
};

// Groups of the requester's own in every hierarchy, and a group of root's below one of the
// requester's: the process ends up in root's group, which is root's alone.
TEST_F(LeavingGroups, AProcessInOrBelowGroupsAUserCanChangeMovesToRootsOwn) {
    std::vector<groups::Group> owned;
    for (const auto& hierarchy : all) {
        auto made = groups::Group::make(hierarchy, 65534);
        ASSERT_TRUE(made) << made.error();
        owned.push_back(std::move(*made));
    }
    auto inner = owned.front().below(std::nullopt);
    ASSERT_TRUE(inner) << inner.error();

    struct Case {
        const char* name;
        std::vector<const groups::Group*> inside;
    };
    std::vector<const groups::Group*> every;
    for (const auto& group : owned) every.push_back(&group);
    for (const Case& c : {Case{"in them", every}, Case{"below one", {&*inner}}}) {
        SCOPED_TRACE(c.name);
        const Left left = leave_from(c.inside);
        EXPECT_EQ(left.refused, std::nullopt);
        for (const groups::Group* group : c.inside) {
            const auto& hierarchy = group->hierarchy();
            EXPECT_EQ(hierarchy.group_in(left.listing), target(hierarchy)) << hierarchy.name() << "\n" << left.listing;
            struct stat made {};
            ASSERT_EQ(::stat(hierarchy.folder(target(hierarchy)).c_str(), &made), 0) << hierarchy.name();
            EXPECT_EQ(made.st_uid, 0u);
            EXPECT_EQ(made.st_mode & 07777, 0755u) << hierarchy.name();
        }
    }
}

// A group of root's, below groups of root's, is kept; and nothing is made. So is one of the memory
// hierarchy whose event file everyone may write, as older kernels make it in every group.
TEST_F(LeavingGroups, AProcessInRootsOwnGroupStaysThere) {
    struct Case {
        const char* name;
        std::optional<groups::Hierarchy> hierarchy;
        const char* open_to_everyone;  // a file of the group made writable by everyone, or none
    };
    const Case cases[] = {
        {"a group of root's", all.front(), nullptr},
        {"a memory group with its event file open to everyone", groups::hierarchy("memory"), "cgroup.event_control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.hierarchy) continue;  // not mounted here
        const auto& hierarchy = *c.hierarchy;
        if (auto path = others_group_on_the_way(hierarchy)) {
            GTEST_SKIP() << "this test runs in a group others can change: " << *path;
        }
        auto group = groups::Group::make(hierarchy, std::nullopt);
        ASSERT_TRUE(group) << group.error();
        if (c.open_to_everyone != nullptr) {
            ASSERT_EQ(::chmod(group->file(c.open_to_everyone).c_str(), 0222), 0);
        }
        const Left left = leave_from({&*group});
        EXPECT_EQ(left.refused, std::nullopt);
        EXPECT_EQ(hierarchy.group_in(left.listing), group->path()) << left.listing;
        EXPECT_FALSE(std::filesystem::exists(hierarchy.folder(target(hierarchy))));
    }
}

// Groups come and go beside a process all the time (the service manager's scopes, other runs): one
// that goes between the listing of its parent and the look at it is no reason to refuse, and hides
// nothing: a group whose member list the requester was handed is still left at every look.
TEST_F(LeavingGroups, GroupsMadeAndRemovedWhileItLooksDoNotStopIt) {
    const auto& hierarchy = all.front();
    if (auto path = others_group_on_the_way(hierarchy)) {
        GTEST_SKIP() << "this test runs in a group others can change: " << *path;
    }
    struct Case {
        const char* name;
        bool handed_to_requester;  // its cgroup.procs the requester's: every look must leave it
    };
    for (const Case c : {Case{"a group of root's", false}, Case{"its member list handed to the requester", true}}) {
        SCOPED_TRACE(c.name);
        auto group = groups::Group::make(hierarchy, std::nullopt);
        ASSERT_TRUE(group) << group.error();
        const std::string members = group->file("cgroup.procs");
        if (c.handed_to_requester) {
            ASSERT_EQ(::chown(members.c_str(), 65534, 65534), 0);
        }
        // A process of its own, not a thread: the looking process is forked, and a fork taken while
        // another thread holds the allocator's lock would hang. It ends with the test, however
        // that ends.
        const std::string passing = group->file("passing");
        const pid_t parent = ::getpid();
        const pid_t churn = ::fork();
        ASSERT_GE(churn, 0);
        if (churn == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
            for (;;) {
                ::mkdir(passing.c_str(), 0755);
                ::rmdir(passing.c_str());
            }
        }
        struct Stop {
            pid_t churn;
            const std::string& passing;
            void now() {
                if (churn <= 0) return;
                ::kill(churn, SIGKILL);
                ::waitpid(churn, nullptr, 0);
                ::rmdir(passing.c_str());
                churn = 0;
            }
            ~Stop() { now(); }
        } stop{churn, passing};
        const std::string expected = c.handed_to_requester ? target(hierarchy) : group->path();
        const Left left = leave_from({&*group}, [&] {
            for (int look = 0; look < 200; ++look) {
                // Back in the group for each look: a process that left looks from root's group.
                const int fd = ::open(members.c_str(), O_WRONLY | O_CLOEXEC);
                const bool joined = fd >= 0 && ::write(fd, "0", 1) == 1;
                if (fd >= 0) ::close(fd);
                if (!joined) return 1;
                if (auto refused = cgroups::leave_others_groups(roots)) {
                    std::fprintf(stderr, "refused at look %d: %s\n", look, refused->c_str());
                    return 1;
                }
                if (hierarchy.group_in(oskavel_tests::read_file("/proc/self/cgroup")) != expected) {
                    std::fprintf(stderr, "not in %s after look %d\n", expected.c_str(), look);
                    return 1;
                }
            }
            return 0;
        });
        stop.now();
        EXPECT_EQ(left.refused, std::nullopt);
        EXPECT_EQ(hierarchy.group_in(left.listing), expected) << left.listing;
    }
}

// A user's login slice is the user's to stop or kill through the login manager, though root owns
// its groups: a process in one of its sessions leaves for root's group; in root's own slice it
// stays. The slices are made inside a group of the test's, which a control group namespace and a
// mount of its own show as the top of the hierarchy.
TEST_F(LeavingGroups, AProcessInAUsersLoginSliceLeavesItThoughRootOwnsIt) {
    const auto hierarchy = groups::hierarchy("unified");
    if (!hierarchy) GTEST_SKIP() << "the unified hierarchy is not mounted";
    const oskavel_tests::TempDir scratch;
    const std::string shown_at = scratch.mkdirs("unified");
    struct Case {
        const char* slice;
        bool leaves;
    };
    for (const Case c : {Case{"user-65534.slice", true}, Case{"user-0.slice", false}}) {
        SCOPED_TRACE(c.slice);
        auto top = groups::Group::make(*hierarchy, std::nullopt);
        ASSERT_TRUE(top) << top.error();
        const std::string session = std::string("/user.slice/") + c.slice + "/session-1.scope";
        std::filesystem::create_directories(top->file(session.substr(1)));
        const std::string members = top->file(session.substr(1) + "/cgroup.procs");

        const Left left = leave_from({&*top}, [&]() -> int {
            if (::unshare(CLONE_NEWCGROUP | CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("cgroup2", shown_at.c_str(), "cgroup2", 0, nullptr) != 0)
                return 1;
            const int fd = ::open(members.c_str(), O_WRONLY | O_CLOEXEC);
            const bool joined = fd >= 0 && ::write(fd, "0", 1) == 1;
            if (fd >= 0) ::close(fd);
            return joined ? 0 : 1;
        });
        EXPECT_EQ(left.refused, std::nullopt);
        // As the namespace shows them, from the group of the test's.
        EXPECT_EQ(hierarchy->group_in(left.listing), c.leaves ? "/" + roots : session) << left.listing;
    }
}

// Root's group, when someone else can change it too (made by root with a file handed to a user),
// is no way out: the process stays where it was and says why.
TEST_F(LeavingGroups, ATargetAUserCanChangeIsRefused) {
    const auto& hierarchy = all.front();
    auto owned = groups::Group::make(hierarchy, 65534);
    ASSERT_TRUE(owned) << owned.error();
    const std::string folder = hierarchy.folder(target(hierarchy));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown((folder + "/cgroup.procs").c_str(), 65534, 65534), 0);

    const Left left = leave_from({&*owned});
    const std::string qualified = owned->path() + (hierarchy.own.unified() ? "" : " (" + hierarchy.own.controllers + ")");
    EXPECT_EQ(left.refused, "The administrator side runs in control group " + qualified +
                                ", where user 65534 can freeze, stop or limit it, and could not move to " +
                                target(hierarchy) + ": user 65534 can change that group too");
    EXPECT_EQ(hierarchy.group_in(left.listing), owned->path());
}

}  // namespace
