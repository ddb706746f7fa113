// The machine kept between looks on the live system: after each change a loop device can go
// through, the kept machine shows that device, its partitions and its mounts exactly as a fresh
// read does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux_host/machine.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace machine = oskavel_desktop::linux_host::machine;
namespace support = oskavel_tests::loop_devices;

constexpr std::uint64_t MiB = 1 << 20;

// What the machine says of the loop disks over files below `directory`, their partitions and
// where they are mounted (other programs may take a freed loop device's name at any time).
std::string seen(const machine::Machine& m, const std::string& directory) {
    auto ours = [&](const oskavel_desktop::linux_host::block_devices::BlockDevice& device) {
        const auto* disk = m.devices().disk_of(device);
        return disk != nullptr && disk->loop && disk->loop->file.starts_with(directory + "/");
    };
    std::string out;
    for (const auto& d : m.devices().devices) {
        if (!ours(d)) continue;
        out += d.name + " diskseq " + std::to_string(d.diskseq.value_or(0)) + " size " + std::to_string(d.size_bytes) +
               " ro " + std::to_string(d.read_only);
        if (d.loop) {
            out += " backing " + d.loop->file + " offset " + std::to_string(d.loop->offset) + " inode " +
                   std::to_string(d.loop->file_inode.value_or(0));
        }
        out += "\n";
    }
    for (const auto& mount : m.disk_mounts())
        if (ours(*mount.device))
            out += mount.device->name + " on " + mount.mount->mount_point + (mount.mount->read_only() ? " ro" : " rw") + "\n";
    return out;
}

TEST(LiveMachine, EveryChangeOfALoopDeviceShowsAsAFreshReadShowsIt) {
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
    // A name freed here must come back to the same file.
    const support::ExclusiveLoopDevices alone;
    oskavel_tests::TempDir scratch;
    const std::string image = scratch.path() + "/disk.img";
    const std::string mount_dir = scratch.mkdirs("mnt");
    std::optional<support::LoopDevice> loop;
    auto run = [](const std::string& program, std::vector<std::string> args) {
        auto ran = support::run_tool(program, args);
        ASSERT_TRUE(ran) << program << ": " << ran.error();
    };
    struct Step {
        std::string what;
        std::function<void()> change;
        bool listed = true;  // the device is still there to be seen
    };
    const Step steps[] = {
        {"attached",
         [&] {
             auto made = support::ext4_disk(image, 16 * MiB, "kept");
             ASSERT_TRUE(made) << made.error();
             loop.emplace(std::move(*made));
         }},
        {"mounted", [&] { run("/bin/mount", {loop->node(), mount_dir}); }},
        {"remounted read-only", [&] { run("/bin/mount", {"-o", "remount,ro", mount_dir}); }},
        {"unmounted", [&] { run("/bin/umount", {mount_dir}); }},
        {"grown", [&] {
             run("/usr/bin/truncate", {"-s", "24M", image});
             run("/usr/sbin/losetup", {"-c", loop->node()});
         }},
        {"made read-only", [&] { run("/usr/sbin/blockdev", {"--setro", loop->node()}); }},
        {"made writable", [&] { run("/usr/sbin/blockdev", {"--setrw", loop->node()}); }},
        // Name, file, offset and size as before (the kernel hands out the lowest free name): only
        // the disk's sequence number tells the new medium apart.
        {"detached, given a partition table and the same file attached again", [&] {
             loop.reset();
             auto written = support::write_partition_table(image, {4, 4});
             ASSERT_TRUE(written) << written.error();
             auto attached = support::LoopDevice::attach(image);
             ASSERT_TRUE(attached) << attached.error();
             loop.emplace(std::move(*attached));
         }},
        {"its partitions added", [&] { run("/usr/bin/partx", {"-a", loop->node()}); }},
        {"a partition removed", [&] { run("/usr/bin/partx", {"-d", "--nr", "2", loop->node()}); }},
        {"its partitions removed", [&] { run("/usr/bin/partx", {"-d", loop->node()}); }},
        {"its file renamed", [&] { std::filesystem::rename(image, image + ".moved"); }},
        {"its file deleted", [&] { std::filesystem::remove(image + ".moved"); }, false},
        {"detached", [&] { loop.reset(); }, false},
    };
    ASSERT_TRUE(machine::Machine::current({}));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        auto kept = machine::Machine::current({});
        auto fresh = machine::Machine::read({});
        ASSERT_TRUE(kept && fresh);
        EXPECT_EQ(seen(**kept, scratch.path()), seen(*fresh, scratch.path()));
        EXPECT_EQ(!seen(*fresh, scratch.path()).empty(), step.listed) << seen(*fresh, scratch.path());
    }
}

// While nothing changes the kept machine itself is handed out again, not a new read; outside the
// machine's own user namespace, where uevents do not arrive, every look reads afresh. Other
// programs change the machine now and then, so a few tries are allowed.
TEST(LiveMachine, AnUnchangedMachineIsKept) {
    // Other tests' loop devices would change the machine between the looks.
    const support::ExclusiveLoopDevices alone;
    std::ifstream map_file("/proc/self/uid_map");
    std::string inside, outside, count, more;
    map_file >> inside >> outside >> count;
    const bool initial = inside == "0" && outside == "0" && count == "4294967295" && !(map_file >> more);
    bool kept = false;
    for (int attempt = 0; attempt < 50 && !kept; ++attempt) {
        auto first = machine::Machine::current({});
        auto second = machine::Machine::current({});
        ASSERT_TRUE(first && second);
        kept = first->get() == second->get();
        if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(kept, initial);
}

}  // namespace
