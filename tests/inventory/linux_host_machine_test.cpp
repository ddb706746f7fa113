// The machine kept between looks on the live system: after each change a loop device can go
// through, the kept machine shows that device and its mounts exactly as a fresh read does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "linux_host/machine.hpp"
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
        out += d.name + " size " + std::to_string(d.size_bytes) + " ro " + std::to_string(d.read_only);
        if (d.loop) {
            out += " backing " + d.loop->file + " offset " + std::to_string(d.loop->offset) + " inode " +
                   std::to_string(d.loop->file_inode.value_or(0));
        }
        out += "\n";
    }
    for (const auto& mount : m.disk_mounts())
        if (ours(*mount.device)) out += mount.device->name + " on " + mount.mount->mount_point + "\n";
    return out;
}

TEST(LiveMachine, EveryChangeOfALoopDeviceShowsAsAFreshReadShowsIt) {
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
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
        {"unmounted", [&] { run("/bin/umount", {mount_dir}); }},
        {"grown", [&] {
             run("/usr/bin/truncate", {"-s", "24M", image});
             run("/usr/sbin/losetup", {"-c", loop->node()});
         }},
        {"made read-only", [&] { run("/usr/sbin/blockdev", {"--setro", loop->node()}); }},
        {"made writable", [&] { run("/usr/sbin/blockdev", {"--setrw", loop->node()}); }},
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

}  // namespace
