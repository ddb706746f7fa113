/*
 * Checks the layer that runs system tools and vets the words passed to them. Real shell scripts
 * put the process runner under load: full pipes, unread input, a hang and a missing program.
 * Tables then fix which mount options and filesystem types are let through, and two more tests
 * cover opening device nodes and the runner that answers one plutil conversion itself and passes
 * other invocations to the next runner.
 */
#include "domain/volumes/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "domain/volumes/plist.hpp"

namespace {

namespace tools = oskavel_desktop::volumes::tools;
namespace plist = oskavel_desktop::volumes::plist;
using namespace std::chrono_literals;

// Runs the script through /bin/sh with no input set; a test that needs input adds it to the
// returned invocation. The 30 second default only keeps a stuck test from waiting forever.
tools::Invocation shell(std::string script, std::chrono::milliseconds limit = 30s) {
    tools::Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.args = {"-c", std::move(script)};
    invocation.time_limit = limit;
    return invocation;
}

// A megabyte per stream is far more than a pipe usually holds. The script fills stdout and then
// stderr, so a runner that read stdout to its end first would wait forever: the shell would be
// stuck writing stderr with stdout still open.
TEST(ProcessToolRunner, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
    tools::ProcessToolRunner runner;
    auto out = runner.run(shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 3"));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_FALSE(out->timed_out);
    // A non-zero exit is a result and not an error: the output is complete and only success()
    // turns false.
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->stdout_bytes.size(), 1048576u);
    EXPECT_EQ(out->stderr_bytes.size(), 1048576u);
}

TEST(ProcessToolRunner, ToolThatExitsBeforeReadingItsInputEndsNormally) {
    tools::ProcessToolRunner runner;
    auto invocation = shell("echo done; exit 0");
    // Too much for a pipe to take in, so the runner is still writing when the shell exits. The
    // broken pipe that follows must neither end the test process nor turn a successful run into a
    // failure.
    invocation.input = std::string(4 * 1024 * 1024, 'x');
    auto out = runner.run(invocation);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->stdout_bytes, "done\n");
}

// cat returns what it reads, so input and output must move together. Writing all 3 MiB first would
// stall once the output pipe filled, because cat would then stop reading.
TEST(ProcessToolRunner, FeedsInputWhileDrainingOutput) {
    tools::ProcessToolRunner runner;
    auto invocation = shell("cat; cat /dev/null >&2");
    invocation.input = std::string(3 * 1024 * 1024, 'p');
    auto out = runner.run(invocation);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->stdout_bytes, *invocation.input);
}

TEST(ProcessToolRunner, KillsAToolThatHangsPastItsLimit) {
    tools::ProcessToolRunner runner;
    auto started = std::chrono::steady_clock::now();
    // The grandchild holds the pipe open too: killing the tool alone would leave us waiting.
    auto out = runner.run(shell("echo partial; sleep 30 & sleep 30", 300ms));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // Both sleeps last 30 seconds, so finishing sooner proves that the runner did not wait for
    // them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "waited for the tool's own end";
    EXPECT_TRUE(out->timed_out);
    EXPECT_FALSE(out->success());
    // What the tool wrote before it was killed is kept, so a timeout can still be reported with
    // its partial output.
    EXPECT_EQ(out->stdout_bytes, "partial\n");
}

// A program that cannot be started gives an error with the system's text, unlike a tool that ran
// and failed, which gives an output with a status.
TEST(ProcessToolRunner, MissingToolIsAnErrorWithTheSystemText) {
    tools::ProcessToolRunner runner;
    tools::Invocation invocation;
    invocation.program = "/nonexistent/diskutil";
    invocation.time_limit = 5s;
    auto out = runner.run(invocation);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().message.find("No such file or directory"), std::string::npos) << out.error().message;
}

TEST(ToolTimeLimitText, NamesTheToolAndTheLimit) {
    tools::Invocation invocation;
    invocation.program = "/usr/sbin/diskutil";
    invocation.time_limit = 120s;
    // Only the last part of the program's path is shown, and the limit is given in whole seconds.
    EXPECT_EQ(tools::time_limit_text(invocation), "diskutil did not finish within 120 seconds");
}

// Root hands these words back to mount: only the options listed for the volume's type, with values
// of their kind, and the mount's own rules for every type; never a word that makes the mount tool
// act (a loop device, a helper, a folder made or chowned), names a device or file for the mount to
// use, undoes a restriction, or could smuggle a second option in. A refusal says which it is.
TEST(MountOptionWords, OnlyTheOptionsListedForTheTypePass) {
    // Used when the option itself is not listed for the type: uid=1000 passes for vfat but gets
    // this text for ext4.
    const std::string unknown = "it is not one of the options Oskavel gives back to ";
    // Used when the option is listed but its value does not fit: uid=me for vfat, fmask=0999
    // because 9 is no octal digit, or commit without a number. A comma after a good value, as in
    // uid=1000,suid, ends here too, so one word cannot carry two options.
    const std::string other_value = "its value is not one Oskavel gives back to ";
    const struct {
        std::string_view type;
        std::string_view word;
        // The full expected text. A type that is merely unlisted, such as f2fs, is still named in
        // it; only an empty type becomes "volumes of a type not known".
        std::optional<std::string> refused;  // none: given back
    } cases[] = {
        // Each type's own options, with values of their kind.
        {"vfat", "uid=1000", {}},
        {"vfat", "fmask=0077", {}},
        {"vfat", "iocharset=utf8", {}},
        {"vfat", "shortname=mixed", {}},
        {"vfat", "errors=remount-ro", {}},
        {"vfat", "time_offset=-60", {}},
        {"msdos", "noowners", {}},
        {"exfat", "dmask=0022", {}},
        {"ext4", "commit=17", {}},
        {"ext4", "nodelalloc", {}},
        {"ext4", "noauto_da_alloc", {}},
        {"ext4", "data=ordered", {}},
        {"xfs", "logbsize=32k", {}},
        {"btrfs", "subvol=/", {}},
        {"btrfs", "compress=zstd:3", {}},
        // Words the kernel adds of its own: for journalled data, a backup superblock, a read-only
        // mount that left the log alone.
        {"ext4", "nodioread_nolock", {}},
        {"ext2", "sb=8193", {}},
        {"btrfs", "rescue=nologreplay:ignorebadroots", {}},
        {"ntfs3", "windows_names", {}},
        {"fuseblk.ntfs3g", "locale=en_US.UTF-8", {}},
        {"fuseblk.ntfs3g", "permissions", {}},
        // The mount's own rules, whatever the type, known or not.
        {"ext4", "relatime", {}},
        {"f2fs", "strictatime", {}},
        {"", "nosymfollow", {}},
        {"apfs", "nobrowse", {}},
        {"ext4", "context=system_u:object_r:removable_t:s0", {}},
        // A value of another kind than the option takes.
        {"vfat", "uid=me", other_value + "vfat volumes"},
        {"vfat", "fmask=0999", other_value + "vfat volumes"},
        {"ext4", "data=unordered", other_value + "ext4 volumes"},
        {"ext4", "commit", other_value + "ext4 volumes"},
        {"btrfs", "subvol=/home", other_value + "btrfs volumes"},
        {"fuseblk.ntfs3g", "locale=../../x", other_value + "fuseblk.ntfs3g volumes"},
        {"vfat", "uid=1000,suid", other_value + "vfat volumes"},
        {"vfat", "uid=1000)", other_value + "vfat volumes"},
        // Another type's option, one that names a device or file, one the mount tool acts on, one
        // that describes the mount, and read-only, the restrictions and their opposites.
        {"ext4", "uid=1000", unknown + "ext4 volumes"},
        {"xfs", "commit=17", unknown + "xfs volumes"},
        {"f2fs", "uid=1000", unknown + "f2fs volumes"},
        {"", "uid=1000", unknown + "volumes of a type not known"},
        {"ext4", "journal_path=/dev/sdb", unknown + "ext4 volumes"},
        {"xfs", "logdev=/dev/sdc", unknown + "xfs volumes"},
        {"btrfs", "device=/dev/sdd", unknown + "btrfs volumes"},
        {"fuseblk.ntfs3g", "usermapping=/tmp/map", unknown + "fuseblk.ntfs3g volumes"},
        {"fuseblk.ntfs3g", "remove_hiberfile", unknown + "fuseblk.ntfs3g volumes"},
        {"fuseblk.ntfs3g", "fsname=/dev/sda1", unknown + "fuseblk.ntfs3g volumes"},
        {"ext4", "loop=/dev/loop9", unknown + "ext4 volumes"},
        {"vfat", "helper=udisks2", unknown + "vfat volumes"},
        {"vfat", "x-mount.mkdir", unknown + "vfat volumes"},
        {"vfat", "X-mount.owner=0", unknown + "vfat volumes"},
        {"ext4", "user", unknown + "ext4 volumes"},
        {"ext4", "defaults", unknown + "ext4 volumes"},
        {"ext4", "remount", unknown + "ext4 volumes"},
        {"ext4", "verity.hashdevice=/x", unknown + "ext4 volumes"},
        {"apfs", "local", unknown + "apfs volumes"},
        {"hfs", "journaled", unknown + "hfs volumes"},
        {"msdos", "mounted by alice", unknown + "msdos volumes"},
        {"ext4", "read-only", unknown + "ext4 volumes"},
        {"ext4", "ro", unknown + "ext4 volumes"},
        {"fuseblk.ntfs3g", "rw", unknown + "fuseblk.ntfs3g volumes"},
        {"ext4", "nosuid", unknown + "ext4 volumes"},
        {"ext4", "suid", unknown + "ext4 volumes"},
        {"ext4", "exec", unknown + "ext4 volumes"},
        {"ext4", "", unknown + "ext4 volumes"},
        {"vfat", "-o", unknown + "vfat volumes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::string(c.word));
        EXPECT_EQ(tools::mount_option_refusal(c.type, c.word), c.refused);
        // The yes-or-no form must agree with the refusal on each row, so that callers of either
        // one reach the same decision.
        EXPECT_EQ(tools::mount_option_word(c.type, c.word), !c.refused);
    }
}

// Digits are allowed, as in ext4 and ntfs3. Commas, spaces, slashes, capitals and the empty word
// are not, so a type cannot bring in an option or a path.
TEST(FilesystemTypeWords, OnlyPlainLowercaseNames) {
    for (std::string_view type : {"ext4", "msdos", "exfat", "ntfs3", "vfat"}) EXPECT_TRUE(tools::filesystem_type_word(type));
    for (std::string_view type : {"", "ext4,ro", "fuse blk", "../x", "EXT4"}) EXPECT_FALSE(tools::filesystem_type_word(type));
}

// /dev/null exists on each Unix system and can be opened without special rights, so no disk is
// needed.
TEST(DirectDeviceNodes, OpensReadOnlyAndTellsMissingNodes) {
    tools::DirectDeviceNodes nodes;
    EXPECT_TRUE(nodes.open_read_only("/dev/null").has_value());
    EXPECT_TRUE(nodes.examine("/dev/null").has_value());
    auto missing = nodes.examine("/dev/rdisk-that-is-not-there");
    ASSERT_FALSE(missing.has_value());
    // Callers can tell a missing node by the kind of the error, without matching its text.
    EXPECT_EQ(missing.error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
}

// A runner that records what reached it.
class Recorder final : public tools::ToolRunner {
public:
    oskavel_core::base::errors::IoResult<tools::Output> run(const tools::Invocation& invocation) override {
        // Only the program is noted, which is enough to tell whether an invocation was passed on.
        seen.push_back(invocation.program);
        tools::Output out;
        out.status.code = 0;
        out.stdout_bytes = "next";
        return out;
    }
    std::vector<std::string> seen;
};

// The conversion is recognised by program and arguments together. Anything else, even for plutil
// itself, must go to the next runner.
TEST(PlutilAnsweringRunner, AnswersOnlyTheExactConversion) {
    auto next = std::make_shared<Recorder>();
    plist::PlutilAnsweringRunner runner(next);

    tools::Invocation conversion;
    conversion.program = "/usr/bin/plutil";
    conversion.args = {"-convert", "json", "-o", "-", "-"};
    conversion.input = "<plist><dict><key>A</key><true/></dict></plist>";
    auto answered = runner.run(conversion);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->success());
    EXPECT_EQ(answered->stdout_bytes, R"({"A":true})");

    // Binary data has no JSON form. The runner answers with exit status 1 and an error text on
    // stderr, as a result and not as a runner error, so callers handle it like a tool that failed.
    conversion.input = "<plist><data>AAAA</data></plist>";
    answered = runner.run(conversion);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status.code, 1);
    EXPECT_EQ(answered->stderr_bytes, "<stdin>: invalid object in plist for destination format\n");

    // Copies the program and input and changes only the target format from json to xml1, so the
    // arguments alone decide that it is passed on.
    tools::Invocation other = conversion;
    other.args = {"-convert", "xml1", "-o", "-", "-"};
    ASSERT_TRUE(runner.run(other).has_value());
    // A single entry shows that the two conversions above never reached the next runner and that
    // this one did, once.
    EXPECT_EQ(next->seen, std::vector<std::string>{"/usr/bin/plutil"});
}

}  // namespace
