#include "domain/volumes/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "domain/volumes/plist.hpp"

namespace {

namespace tools = oskavel_desktop::volumes::tools;
namespace plist = oskavel_desktop::volumes::plist;
using namespace std::chrono_literals;

tools::Invocation shell(std::string script, std::chrono::milliseconds limit = 30s) {
    tools::Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.args = {"-c", std::move(script)};
    invocation.time_limit = limit;
    return invocation;
}

TEST(ProcessToolRunner, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
    tools::ProcessToolRunner runner;
    auto out = runner.run(shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 3"));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->stdout_bytes.size(), 1048576u);
    EXPECT_EQ(out->stderr_bytes.size(), 1048576u);
}

TEST(ProcessToolRunner, ToolThatExitsBeforeReadingItsInputEndsNormally) {
    tools::ProcessToolRunner runner;
    auto invocation = shell("echo done; exit 0");
    invocation.input = std::string(4 * 1024 * 1024, 'x');
    auto out = runner.run(invocation);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->stdout_bytes, "done\n");
}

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
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "waited for the tool's own end";
    EXPECT_TRUE(out->timed_out);
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->stdout_bytes, "partial\n");
}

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
    EXPECT_EQ(tools::time_limit_text(invocation), "diskutil did not finish within 120 seconds");
}

// Root hands these words back to mount: only options of the filesystem itself pass, never one
// that makes the mount tool act (a loop device, a helper, a folder made or chowned), undoes a
// restriction, or could smuggle a second option in.
TEST(MountOptionWords, PassOnlyTheFilesystemsOwnOptions) {
    for (std::string_view word : {"uid=1000", "gid=1000", "fmask=0077", "dmask=0077", "iocharset=utf8", "utf8",
                                  "shortname=mixed", "errors=remount-ro", "flush", "commit=17", "nodelalloc",
                                  "noauto_da_alloc", "relatime", "strictatime", "nosymfollow", "noowners",
                                  "context=system_u:object_r:removable_t:s0", "subvol=/home"})
        EXPECT_TRUE(tools::mount_option_word(word)) << word;
    for (std::string_view word : {"", "local", "journaled", "mounted by alice", "read-only", "ro", "rw", "exec", "suid",
                                  "dev", "atime", "loop", "loop=/dev/loop9", "offset=512", "helper=udisks2",
                                  "x-mount.mkdir", "X-mount.owner=0", "user", "owner", "defaults", "remount", "bind",
                                  "verity.hashdevice=/x", "uid=1000,suid", "a b", "a\\054b", "-o", "uid=1000)"})
        EXPECT_FALSE(tools::mount_option_word(word)) << word;
    for (std::string_view type : {"ext4", "msdos", "exfat", "ntfs3", "vfat"}) EXPECT_TRUE(tools::filesystem_type_word(type));
    for (std::string_view type : {"", "ext4,ro", "fuse blk", "../x", "EXT4"}) EXPECT_FALSE(tools::filesystem_type_word(type));
}

TEST(DirectDeviceNodes, OpensReadOnlyAndTellsMissingNodes) {
    tools::DirectDeviceNodes nodes;
    EXPECT_TRUE(nodes.open_read_only("/dev/null").has_value());
    EXPECT_TRUE(nodes.examine("/dev/null").has_value());
    auto missing = nodes.examine("/dev/rdisk-that-is-not-there");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
}

// A runner that records what reached it.
class Recorder final : public tools::ToolRunner {
public:
    oskavel_core::base::errors::IoResult<tools::Output> run(const tools::Invocation& invocation) override {
        seen.push_back(invocation.program);
        tools::Output out;
        out.status.code = 0;
        out.stdout_bytes = "next";
        return out;
    }
    std::vector<std::string> seen;
};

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

    conversion.input = "<plist><data>AAAA</data></plist>";
    answered = runner.run(conversion);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status.code, 1);
    EXPECT_EQ(answered->stderr_bytes, "<stdin>: invalid object in plist for destination format\n");

    tools::Invocation other = conversion;
    other.args = {"-convert", "xml1", "-o", "-", "-"};
    ASSERT_TRUE(runner.run(other).has_value());
    EXPECT_EQ(next->seen, std::vector<std::string>{"/usr/bin/plutil"});
}

}  // namespace
