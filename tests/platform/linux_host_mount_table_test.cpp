/*
 * Parses one hand-written mountinfo text and checks the entries that come back, in the order of
 * their lines: which lines are kept, how escaped paths are decoded, and how the read-only and FUSE
 * answers follow from the fields.
 */
#include "platform/linux_host/mount_table.hpp"

#include <gtest/gtest.h>

namespace {

namespace mount_table = oskavel_desktop::linux_host::mount_table;

TEST(Mountinfo, FieldsEscapesAndOptionalTags) {
    const auto mounts = mount_table::parse_mountinfo(
        "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
        "46 28 259:0 / /media/my\\040disk\\012two ro,nosuid master:3 propagate_from:2 - ext4 /dev/loop0p1 rw\n"
        "47 28 7:1 /sub\\134dir /srv/bind rw - ext4 /dev/loop1 ro,errors=continue\n"
        "60 28 0:52 / /mnt/ntfs rw - fuseblk /dev/loop2 rw,user_id=0\n"
        "61 28 0:53 / /mnt/cloud rw - fuse.sshfs me@host:/x rw\n"
        "not a mountinfo line\n"
        "62 28 x:1 / /bad rw - ext4 /dev/x rw\n"
        "6x 28 7:3 / /bad-id rw - ext4 /dev/x rw\n"
        "63 28 0:54 / /mnt/tmp rw - tmpfs tmpfs rw");
    // Nine lines go in and three are dropped without losing the others: the plain sentence, the
    // major number x, and the id 6x, which must not pass as 6.
    ASSERT_EQ(mounts.size(), 6u);
    EXPECT_EQ(mounts[0].major, 254u);
    EXPECT_EQ(mounts[0].mount_point, "/");
    EXPECT_EQ(mounts[0].source, "/dev/vda");
    EXPECT_FALSE(mounts[0].read_only());

    EXPECT_EQ(mounts[1].id, 46u) << "what statx's mount identifier is compared with";
    EXPECT_EQ(mounts[1].minor, 0u);
    EXPECT_EQ(mounts[1].mount_point, "/media/my disk\ntwo");
    // Two optional tags precede the lone dash here, so the type has no fixed position.
    EXPECT_EQ(mounts[1].fstype, "ext4");
    EXPECT_TRUE(mounts[1].read_only()) << "per-mount ro";

    EXPECT_EQ(mounts[2].root, "/sub\\dir");
    EXPECT_TRUE(mounts[2].read_only()) << "filesystem mounted ro";

    EXPECT_TRUE(mounts[3].fuse());
    EXPECT_TRUE(mounts[4].fuse());
    EXPECT_FALSE(mounts[5].fuse());
    EXPECT_EQ(mounts[5].mount_point, "/mnt/tmp") << "a last line without a line feed counts";
}

}  // namespace
