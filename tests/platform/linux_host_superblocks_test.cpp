#include "platform/linux_host/superblocks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/stuck_reads.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace superblocks = oskavel_desktop::linux_host::superblocks;
namespace support = oskavel_tests::loop_devices;
using oskavel_tests::eventually;

void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::string_view data) {
    std::memcpy(bytes.data() + at, data.data(), data.size());
}

constexpr std::string_view uuid_bytes = "\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef";
constexpr const char* uuid_text = "12345678-9abc-def0-0123-456789abcdef";

// Filesystems made by their own tools, so the offsets are checked against the real layouts.
TEST(Superblocks, FilesystemsMadeByTheirTools) {
    oskavel_tests::TempDir scratch;
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        superblocks::Facts expected;
    };
    const Case cases[] = {
        {"/usr/sbin/mkfs.ext4", {"-q", "-F", "-U", uuid_text, "-L", "Photos 2024"}, {"ext4", uuid_text, "Photos 2024", {}}},
        {"/usr/sbin/mkfs.ext3", {"-q", "-F", "-U", uuid_text}, {"ext3", uuid_text, {}, {}}},
        {"/usr/sbin/mkfs.ext2", {"-q", "-F", "-U", uuid_text, "-L", "old"}, {"ext2", uuid_text, "old", {}}},
        {"/usr/sbin/mkfs.vfat", {"-n", "CARD"}, {"vfat", {}, "CARD", {}}},
        {"/usr/sbin/mkfs.vfat", {"-F", "32"}, {"vfat", {}, {}, {}}},  // "NO NAME" is no label
        // NTFS names its volume in a record of its master file table, in UTF-16.
        {"/usr/sbin/mkntfs", {"-F", "-Q", "-q", "-L", "Été 📷 2024"}, {"ntfs", {}, "Été 📷 2024", {}}},
        {"/usr/sbin/mkntfs", {"-F", "-Q", "-q"}, {"ntfs", {}, {}, {}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string image = scratch.path() + "/fs" + std::to_string(index++) + ".img";
        ASSERT_TRUE(support::make_image(image, 40 << 20));
        auto args = c.args;
        args.push_back(image);
        auto made = support::run_tool(c.tool, args);
        ASSERT_TRUE(made) << made.error();
        auto facts = superblocks::read_facts(image);
        ASSERT_TRUE(facts) << c.tool;
        EXPECT_EQ(facts->type, c.expected.type) << c.tool;
        EXPECT_EQ(facts->uuid, c.expected.uuid) << c.tool;
        EXPECT_EQ(facts->label, c.expected.label) << c.tool;
        EXPECT_EQ(facts->encryption, std::nullopt) << c.tool;
    }
}

// An NTFS volume's name is taken only from an intact $Volume record where its boot sector says it
// lies: a torn write, another file's record, or figures that are not NTFS's give no name at all.
TEST(Superblocks, AnNtfsNameComesOnlyFromItsIntactRecord) {
    oskavel_tests::TempDir scratch;
    const std::string image = scratch.path() + "/ntfs.img";
    ASSERT_TRUE(support::make_image(image, 16 << 20));
    auto made = support::run_tool("/usr/sbin/mkntfs", {"-F", "-Q", "-q", "-L", "Archive", image});
    ASSERT_TRUE(made) << made.error();
    const std::string bytes = oskavel_tests::read_file(image);
    const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + superblocks::head_bytes);
    const auto where = superblocks::ntfs_volume_record(head);
    ASSERT_TRUE(where);
    const std::vector<std::uint8_t> record(bytes.begin() + static_cast<std::ptrdiff_t>(where->offset),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(where->offset + where->size));
    ASSERT_EQ(superblocks::ntfs_volume_name(record), "Archive");

    struct Change {
        const char* name;
        std::size_t at;
        std::uint8_t value;
    };
    for (const Change& c : {Change{"a stride torn in its last bytes", 510, 0x5A},
                            Change{"the record of another file", 0x2C, 4},
                            Change{"a record no longer in use", 0x16, 0},
                            Change{"fewer bytes in use than its attributes take", 0x18, 0x80}}) {
        auto changed = record;
        changed[c.at] = c.value;
        EXPECT_EQ(superblocks::ntfs_volume_name(changed), std::nullopt) << c.name;
    }
    for (const Change& c : {Change{"records of 8 KiB", 0x40, static_cast<std::uint8_t>(-13)},
                            Change{"sectors of 3 bytes", 0x0B, 3},
                            Change{"the table past the volume's end", 0x37, 0x10}}) {
        auto changed = head;
        changed[c.at] = c.value;
        EXPECT_EQ(superblocks::ntfs_volume_record(changed), std::nullopt) << c.name;
    }
}

// Binds the loop device at `node` to `image` in place, as another holder of the device could at any time.
testing::AssertionResult rebind(const std::string& node, const std::string& image) {
    namespace files = oskavel_core::base::files;
    const files::UniqueFd loop(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    const files::UniqueFd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (loop.get() < 0 || file.get() < 0) return testing::AssertionFailure() << "open: " << std::strerror(errno);
    if (::ioctl(loop.get(), LOOP_CHANGE_FD, file.get()) != 0)
        return testing::AssertionFailure() << "LOOP_CHANGE_FD: " << std::strerror(errno);
    return testing::AssertionSuccess();
}

// A loop device bound to another file after a look named it, before its node is opened or while its
// head is being read: the new medium's head is not told as the looked-at one's, while the new
// medium, asked for by its own sequence number, still is read.
TEST(Superblocks, ADeviceBoundAnewSinceTheLookIsNotReadAsTheOldOne) {
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
    oskavel_tests::TempDir scratch;
    const std::string first = scratch.path() + "/first.img", second = scratch.path() + "/second.img";
    for (const auto& [image, label] : {std::pair{first, "FIRST"}, std::pair{second, "SECOND"}}) {
        ASSERT_TRUE(support::make_image(image, 8 << 20));
        auto made = support::run_tool("/usr/sbin/mkfs.ext4", {"-q", "-F", "-L", label, image});
        ASSERT_TRUE(made) << made.error();
    }
    auto device = support::LoopDevice::attach(first, {.read_only = true});
    ASSERT_TRUE(device) << device.error();
    const auto sequence = [&] {
        std::uint64_t value = 0;
        std::ifstream("/sys/block/" + device->name() + "/diskseq") >> value;
        return value;
    };
    const std::uint64_t looked_at = sequence();
    if (looked_at == 0) GTEST_SKIP() << "this kernel gives block devices no sequence number";
    auto before = superblocks::read_facts(device->node(), looked_at);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->label, "FIRST");

    // Bound anew before the open: the kernel counts a new sequence number for the new medium.
    ASSERT_TRUE(rebind(device->node(), second));
    ASSERT_NE(sequence(), looked_at);
    auto stale = superblocks::read_facts(device->node(), looked_at);
    EXPECT_FALSE(stale) << "the new medium was read as the old one: " << stale->label.value_or("");
    const std::uint64_t second_look = sequence();
    auto now = superblocks::read_facts(device->node(), second_look);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->label, "SECOND");

    // Bound anew after the open, while the head is read: the descriptor already open reads the new
    // medium, which only a second look at the number after the read gives away.
    bool rebound = false;
    auto mid_read = superblocks::read_facts_via(
        device->node(), second_look,
        [&](int fd, std::span<std::uint8_t> into, std::uint64_t offset) -> std::optional<std::size_t> {
            rebound = rebind(device->node(), first);
            auto got = oskavel_core::base::files::read_at(fd, into, offset);
            if (!got) return std::nullopt;
            return *got;
        });
    ASSERT_TRUE(rebound);
    EXPECT_FALSE(mid_read) << "the new medium was read as the old one: " << mid_read->label.value_or("");
}

TEST(Superblocks, HeadersWrittenByHand) {
    std::vector<std::uint8_t> xfs(superblocks::head_bytes, 0);
    put(xfs, 0, "XFSB");
    put(xfs, 32, uuid_bytes);
    put(xfs, 108, std::string_view("backup\0\0\0\0\0\0", 12));

    std::vector<std::uint8_t> btrfs(superblocks::head_bytes, 0);
    put(btrfs, 65536 + 0x40, "_BHRfS_M");
    put(btrfs, 65536 + 0x20, uuid_bytes);
    put(btrfs, 65536 + 0x12B, "home");

    std::vector<std::uint8_t> luks(4096, 0);
    put(luks, 0, std::string_view("LUKS\xba\xbe\x00\x02", 8));

    std::vector<std::uint8_t> null_uuid(4096, 0);  // ext with an unset UUID
    null_uuid[1024 + 0x38] = 0x53;
    null_uuid[1024 + 0x39] = 0xEF;

    std::vector<std::uint8_t> journal = null_uuid;  // an external ext journal holds no files
    journal[1024 + 0x60] = 0x08;

    std::vector<std::uint8_t> short_ext(1024 + 0x40, 0);  // cut before the UUID: not read past its end

    const std::pair<std::vector<std::uint8_t>, superblocks::Facts> cases[] = {
        {xfs, {"xfs", uuid_text, "backup", {}}},
        {btrfs, {"btrfs", uuid_text, "home", {}}},
        {luks, {{}, {}, {}, "LUKS"}},
        {null_uuid, {"ext2", {}, {}, {}}},
        {journal, {}},
        {short_ext, {}},
        {{}, {}},
    };
    for (const auto& [bytes, expected] : cases) {
        auto facts = superblocks::identify(bytes);
        EXPECT_EQ(facts.type, expected.type);
        EXPECT_EQ(facts.uuid, expected.uuid);
        EXPECT_EQ(facts.label, expected.label);
        EXPECT_EQ(facts.encryption, expected.encryption);
    }
}

// A read that hangs costs its caller the limit once; later callers are not held by it, nor is a
// thread started again for its disk while it hangs; once it returns the disk is read again.
TEST(BoundedReader, AHangingReadCostsOneLimitAndHoldsNoLaterCaller) {
    using namespace std::chrono_literals;
    oskavel_tests::StuckReads reads({"/stuck1", "/stuck2"},
                                    [](const std::string& node) { return superblocks::Facts{.label = node}; });
    superblocks::BoundedReader reader(reads.read(), 2);
    const auto label = [&](const std::string& node, const std::string& disk, std::chrono::milliseconds limit) {
        auto facts = reader.read(node, disk, limit);
        return facts ? facts->label : std::nullopt;
    };

    EXPECT_EQ(label("/dev/fast1", "fast#1", 60s), "/dev/fast1");
    EXPECT_EQ(label("/dev/stuck1", "stuck#2", 50ms), std::nullopt);
    EXPECT_EQ(reader.stuck(), 1u);

    // Generous limits now: a caller that waited on the hanging read would take them in full.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(label("/dev/stuck1", "stuck#2", 60s), std::nullopt);
    EXPECT_EQ(label("/dev/stuck2", "stuck#2", 60s), std::nullopt) << "another device of the hanging disk";
    EXPECT_EQ(label("/dev/fast2", "fast#1", 60s), "/dev/fast2") << "other disks are still read";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "a caller waited on the hanging read";
    EXPECT_EQ(reads.calls("/dev/stuck1"), 1);
    EXPECT_EQ(reads.calls("/dev/stuck2"), 0);

    // The same node holding a new medium is read again, up to the bound on hanging reads.
    EXPECT_EQ(label("/dev/stuck1", "stuck#3", 50ms), std::nullopt);
    EXPECT_EQ(reader.stuck(), 2u);
    EXPECT_EQ(label("/dev/fast3", "fast#4", 60s), std::nullopt) << "no thread beyond the bound";
    EXPECT_EQ(reads.calls("/dev/fast3"), 0);

    reads.release();
    EXPECT_TRUE(eventually([&] { return reader.stuck() == 0; })) << "the released reads never returned";
    EXPECT_EQ(label("/dev/stuck1", "stuck#2", 60s), "/dev/stuck1");
    EXPECT_EQ(reads.calls("/dev/stuck1"), 3);
    EXPECT_EQ(label("/dev/fast3", "fast#4", 60s), "/dev/fast3");
}

// Which thread served each read. Its state outlives the test's copy, as a worker may outlive the test.
// Threads are told apart by a number of their own: the library gives an ended thread's id to the next.
class ServingThreads {
public:
    superblocks::BoundedReader::Read around(superblocks::BoundedReader::Read read) const {
        return [state = state_, read = std::move(read)](const std::string& node, std::optional<std::uint64_t> sequence) {
            static std::atomic<int> threads_seen{0};
            thread_local const int serial = ++threads_seen;
            {
                std::lock_guard hold(state->mutex);
                state->by_node[node] = serial;
            }
            return read(node, sequence);
        };
    }
    int of(const std::string& node) const {
        std::lock_guard hold(state_->mutex);
        return state_->by_node.at(node);
    }

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, int> by_node;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The threads of this process, sorted.
std::vector<pid_t> threads_of_this_process() {
    std::vector<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.push_back(std::stoi(entry.path().filename().string()));
    std::ranges::sort(threads);
    return threads;
}

// Reads one after another share a worker. A worker held by a hanging read is given no other read:
// a read of another disk goes to another worker at once, not into a queue behind the hanging one.
TEST(BoundedReader, AHangingReadHoldsOnlyItsOwnWorker) {
    using namespace std::chrono_literals;
    oskavel_tests::StuckReads reads({"/stuck"}, [](const std::string& node) { return superblocks::Facts{.label = node}; });
    ServingThreads threads;
    superblocks::BoundedReader reader(threads.around(reads.read()));
    const auto label = [&](const std::string& node, const std::string& disk, std::chrono::milliseconds limit) {
        auto facts = reader.read(node, disk, limit);
        return facts ? facts->label : std::nullopt;
    };

    EXPECT_EQ(label("/dev/a", "a#1", 60s), "/dev/a");
    EXPECT_EQ(label("/dev/b", "b#2", 60s), "/dev/b");
    EXPECT_EQ(threads.of("/dev/a"), threads.of("/dev/b")) << "a thread started for each read";

    EXPECT_EQ(label("/dev/stuck", "stuck#3", 50ms), std::nullopt);
    ASSERT_TRUE(eventually([&] { return reads.calls("/dev/stuck") == 1; })) << "the read never started";
    EXPECT_EQ(label("/dev/c", "c#4", 60s), "/dev/c") << "waited behind the hanging read";

    reads.release();
    EXPECT_TRUE(eventually([&] { return reader.stuck() == 0; })) << "the released read never returned";
    EXPECT_EQ(label("/dev/stuck", "stuck#3", 60s), "/dev/stuck");
}

// Reads in flight together each answer their own caller.
TEST(BoundedReader, OverlappingReadsAnswerTheirOwnCallers) {
    using namespace std::chrono_literals;
    oskavel_tests::StuckReads reads({"-held"}, [](const std::string& node) { return superblocks::Facts{.label = node}; });
    superblocks::BoundedReader reader(reads.read());
    constexpr int callers = 4;
    const auto node = [](int caller) { return "/dev/disk" + std::to_string(caller) + "-held"; };
    std::vector<std::optional<superblocks::Facts>> got(callers);
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller)
        threads.emplace_back([&, caller] { got[caller] = reader.read(node(caller), "disk#" + std::to_string(caller), 60s); });
    const auto all_started = [&] {
        for (int caller = 0; caller < callers; ++caller)
            if (reads.calls(node(caller)) != 1) return false;
        return true;
    };
    EXPECT_TRUE(eventually(all_started)) << "every read in a worker of its own before any returns";
    reads.release();
    for (auto& thread : threads) thread.join();
    for (int caller = 0; caller < callers; ++caller) {
        ASSERT_TRUE(got[caller]) << caller;
        EXPECT_EQ(got[caller]->label, node(caller));
    }
}

// A child forked while a worker waits for reads starts workers of its own: the inherited one is
// not there to take its reads, and the wake-up it waits for counts a waiter that is not there either.
TEST(BoundedReader, AForkedChildReadsWithWorkersOfItsOwn) {
    using namespace std::chrono_literals;
    superblocks::BoundedReader reader([](const std::string& node, std::optional<std::uint64_t>) {
        return std::optional<superblocks::Facts>(superblocks::Facts{.label = node});
    });
    const auto others = threads_of_this_process();
    ASSERT_TRUE(reader.read("/dev/a", "a#1", 60s));
    // The worker back to waiting for the next read: having answered, it has no lock left to wait for
    // but the one of its wait.
    std::vector<pid_t> workers;
    std::ranges::set_difference(threads_of_this_process(), others, std::back_inserter(workers));
    ASSERT_FALSE(workers.empty()) << "no worker read";
    EXPECT_TRUE(eventually([&] { return std::ranges::all_of(workers, oskavel_tests::waits_on_lock); }))
        << "the worker never went back to waiting";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto facts = reader.read("/dev/b", "b#2", oskavel_tests::kStepGuard);
        ::_exit(facts && facts->label == "/dev/b" ? 0 : 1);
    }
    int status = 0;
    pid_t seen = 0;
    // Longer than the child's own limit: a child that found no worker says so itself.
    eventually([&] { return (seen = ::waitpid(child, &status, WNOHANG)) != 0; }, 2 * oskavel_tests::kStepGuard);
    if (seen == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(seen, child) << "the child's read never came back";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's read found no worker";
}

// Callers asking for the same device at once share one read.
TEST(BoundedReader, SimultaneousCallersShareARead) {
    using namespace std::chrono_literals;
    oskavel_tests::StuckReads reads({"/slow"}, [](const std::string& node) { return superblocks::Facts{.label = node}; });
    superblocks::BoundedReader reader(reads.read());
    std::optional<superblocks::Facts> first;
    std::thread caller([&] { first = reader.read("/dev/slow", "slow#1", 60s); });
    EXPECT_TRUE(eventually([&] { return reads.calls("/dev/slow") == 1; })) << "the first caller's read never started";
    EXPECT_EQ(reader.read("/dev/slow", "slow#1", 50ms), std::nullopt);
    EXPECT_EQ(reads.calls("/dev/slow"), 1) << "the second caller waited on the first one's read";
    reads.release();
    caller.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->label, "/dev/slow");
}

}  // namespace
