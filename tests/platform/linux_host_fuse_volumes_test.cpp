// What root takes from an ntfs-3g driver's process before it gives its volume back, and what it
// refuses: a driver someone else started, an option it cannot vouch for, a program others can change.
#include "platform/linux_host/fuse_volumes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/root_folder.hpp"

namespace {

namespace fuse_volumes = oskavel_desktop::linux_host::fuse_volumes;

struct DriverCase {
    const char* name;
    fuse_volumes::Daemon daemon;
    std::vector<std::string> options;  // when given back
    std::string refusal;               // otherwise, a part of why not
};

fuse_volumes::Daemon daemon(std::vector<std::string> argv, std::array<uid_t, 4> uids = {0, 0, 0, 0},
                            bool runs_program = true) {
    return {1234, uids, runs_program, std::move(argv)};
}

class DriverOptions : public testing::TestWithParam<DriverCase> {};

TEST_P(DriverOptions, AreGivenBackOrRefused) {
    const DriverCase& c = GetParam();
    const auto options = fuse_volumes::driver_options(c.daemon);
    if (c.refusal.empty()) {
        ASSERT_TRUE(options) << options.error();
        EXPECT_EQ(*options, c.options);
    } else {
        ASSERT_FALSE(options) << "given back with " << options->size() << " options";
        EXPECT_NE(options.error().find(c.refusal), std::string::npos) << options.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, DriverOptions,
    testing::Values(
        // As mount(8) starts it for the desktop's user; the mount's flags stay the mount table's.
        DriverCase{"ForAUser",
                   daemon({"/sbin/mount.ntfs-3g", "/dev/sdb1", "/media/me/Disk", "-o",
                           "rw,nosuid,nodev,uid=1000,gid=1000,fmask=0133,dmask=0022,windows_names,locale=en_US.UTF-8"}),
                   {"uid=1000", "gid=1000", "fmask=0133", "dmask=0022", "windows_names", "locale=en_US.UTF-8"},
                   ""},
        // As this program gives it back: options first, then the held directory.
        DriverCase{"GivenBackBefore",
                   daemon({"/usr/bin/ntfs-3g", "-o", "ro,noatime,umask=027", "-o", "permissions", "/dev/loop0p2",
                           "/proc/self/fd/3"}),
                   {"umask=027", "permissions"},
                   ""},
        // ntfs-3g is set-user-id root: a user's own driver runs with root's saved id only.
        DriverCase{"StartedByAUser",
                   daemon({"ntfs-3g", "/dev/sdb1", "/home/me/m", "-o", "uid=0"}, {65534, 65534, 0, 65534}),
                   {},
                   "started by user 65534, not by the administrator"},
        DriverCase{"OtherProgram", daemon({"ntfs-3g", "/dev/sdb1", "/m"}, {0, 0, 0, 0}, false), {}, "not the system's ntfs-3g"},
        // Options that name a file, rewrite the volume or reach past the mount.
        DriverCase{"FileNamed", daemon({"ntfs-3g", "/dev/sdb1", "/m", "-o", "usermapping=/tmp/map"}), {},
                   "the option usermapping=/tmp/map"},
        DriverCase{"RewritesTheVolume", daemon({"ntfs-3g", "/dev/sdb1", "/m", "-o", "uid=1,remove_hiberfile"}), {},
                   "the option remove_hiberfile"},
        DriverCase{"SourceName", daemon({"ntfs-3g", "/dev/sdb1", "/m", "-o", "fsname=/dev/sda1"}), {},
                   "the option fsname=/dev/sda1"},
        DriverCase{"MaskNotOctal", daemon({"ntfs-3g", "/dev/sdb1", "/m", "-o", "umask=0999"}), {}, "the option umask=0999"},
        DriverCase{"LocaleClimbs", daemon({"ntfs-3g", "/dev/sdb1", "/m", "-o", "locale=../../x"}), {},
                   "the option locale=../../x"},
        DriverCase{"UserIdNamed", daemon({"ntfs-3g", "/dev/sdb1", "/m", "-o", "uid=me"}), {}, "the option uid=me"},
        // Arguments that are not the two paths and options.
        DriverCase{"OtherSwitch", daemon({"ntfs-3g", "-s", "/dev/sdb1", "/m"}), {}, "cannot be read back"},
        DriverCase{"ThirdPath", daemon({"ntfs-3g", "/dev/sdb1", "/m", "/n"}), {}, "cannot be read back"},
        DriverCase{"OptionsWithoutValue", daemon({"ntfs-3g", "/dev/sdb1", "/m", "-o"}), {}, "cannot be read back"}),
    [](const testing::TestParamInfo<DriverCase>& info) { return info.param.name; });

// Programs root would run as the driver. Made in a folder of root's own, wherever the checkout
// lives: the system's temporary folder is one every user can change.
TEST(DriverProgram, OnlyRootsOwnIsRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator, to own the programs it makes";
    namespace fs = std::filesystem;
    const oskavel_tests::RootFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string& made = folder.path();
    struct Program {
        const char* name;
        uid_t owner;
        mode_t mode;
        const char* refusal;  // empty: run
    };
    for (const Program& p : {Program{"roots", 0, 0755, ""},
                             Program{"a-users", 65534, 0755, "is not owned by the administrator"},
                             Program{"writable-by-others", 0, 0757, "can be changed by other users"},
                             Program{"writable-by-its-group", 0, 0775, "can be changed by other users"}}) {
        const std::string path = made + "/" + p.name;
        std::ofstream(path) << "#!/bin/sh\n";
        ASSERT_EQ(::chown(path.c_str(), p.owner, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), p.mode), 0);
        const auto why = fuse_volumes::untrusted_program(path);
        if (*p.refusal == '\0') EXPECT_FALSE(why) << p.name << ": " << *why;
        else EXPECT_NE(why.value_or("").find(p.refusal), std::string::npos) << p.name << ": " << why.value_or("run");
    }
    // A link, and a folder others can change on the way.
    fs::create_symlink(made + "/roots", made + "/link");
    EXPECT_NE(fuse_volumes::untrusted_program(made + "/link").value_or("").find("is not a regular file"), std::string::npos);
    fs::create_directory(made + "/open");
    ::chmod((made + "/open").c_str(), 0777);
    std::ofstream(made + "/open/ntfs-3g") << "#!/bin/sh\n";
    ::chmod((made + "/open/ntfs-3g").c_str(), 0755);
    EXPECT_NE(fuse_volumes::untrusted_program(made + "/open/ntfs-3g").value_or("").find(made + "/open can be changed"),
              std::string::npos);
}

}  // namespace
