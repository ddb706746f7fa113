// The inventory on real loop devices through the Linux disk tools: a read-only device holding a
// mounted ext4 filesystem, and a device with a partition table whose two ext4 partitions are
// mounted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "domain/destinations.hpp"
#include "domain/volumes/discovery.hpp"
#include "domain/volumes/resolution.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace disk_tools = oskavel_desktop::linux_host::disk_tools;
namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;
namespace tools = oskavel_desktop::volumes::tools;
namespace volumes = oskavel_desktop::volumes;
namespace support = oskavel_tests::loop_devices;

// The mount's own options and its filesystem's, as the mount table has them.
std::pair<std::string, std::string> both_options(const std::string& directory) {
    return {support::mount_options(directory), support::super_options(directory)};
}
namespace files = oskavel_core::base::files;

constexpr std::uint64_t MiB = 1 << 20;

class LoopMachine : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        auto a_loop = support::ext4_disk(scratch.path() + "/a.img", 32 * MiB, "alpha", {.read_only = true});
        ASSERT_TRUE(a_loop) << a_loop.error();
        a.emplace(std::move(*a_loop));

        auto b_disk = support::partitioned_ext4_disk(scratch.path() + "/b.img", 64 * MiB, {24, 24}, "beta");
        ASSERT_TRUE(b_disk) << b_disk.error();
        b.emplace(std::move(b_disk->device));
        b_partitions = b_disk->partitions;

        a_dir = scratch.mkdirs("a");
        b1_dir = scratch.mkdirs("b1");
        b2_dir = scratch.mkdirs("b2");
        mount(a->node(), a_dir, {"ro"});
        mount(b_partitions[0], b1_dir);
        mount(b_partitions[1], b2_dir, {"ro,nosuid,nodev"});
    }

    void mount(const std::string& node, const std::string& directory, const std::vector<std::string>& options = {}) {
        auto mounted = support::Mounted::mount(node, directory, options);
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.push_back(std::move(*mounted));
    }

    // The listed device one of whose volumes is mounted at `directory`.
    static const volumes::DiscoveredDevice* device_at(const std::vector<volumes::DiscoveredDevice>& devices,
                                                      const std::string& directory) {
        for (const auto& device : devices)
            for (const auto& volume : device.device.volumes)
                if (volume.mount_point == directory) return &device;
        return nullptr;
    }

    static const volumes::SourceVolume* volume_at(const volumes::DiscoveredDevice& device, const std::string& directory) {
        for (const auto& volume : device.device.volumes)
            if (volume.mount_point == directory) return &volume;
        return nullptr;
    }

    std::string mount_listing() {
        auto out = host.tools->run(tools::Invocation{std::string(tools::mount_path), {}, std::nullopt, {}, std::nullopt});
        EXPECT_TRUE(out);
        return out ? out->stdout_bytes : std::string();
    }

    // Through one host, as a device guard keeps one from unmounting to remounting.
    tools::Output diskutil(std::vector<std::string> args, std::optional<int> directory_fd = std::nullopt) {
        auto out = host.tools->run(
            tools::Invocation{std::string(tools::diskutil_path), std::move(args), std::nullopt, {}, directory_fd});
        EXPECT_TRUE(out);
        return out ? *out : tools::Output{};
    }

    // `diskutil mount [FLAGS…] -mountPoint MOUNTPOINT DEVICE` with the mount point held open, as the
    // device guard asks for it.
    tools::Output mount_again(const volumes::MountedVolume& volume, std::vector<std::string> flags = {}) {
        auto held = files::open_directory_without_links(volume.mount_point);
        EXPECT_TRUE(held) << held.error().text();
        if (!held) return tools::Output{};
        std::vector<std::string> args{"mount"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {"-mountPoint", volume.mount_point, volume.device_path});
        return diskutil(std::move(args), held->fd.get());
    }

    // Listings are compared whole, and a detached device's name must stay free.
    support::ExclusiveLoopDevices alone;
    oskavel_tests::TempDir scratch;
    tools::Host host = disk_tools::host();
    std::optional<support::LoopDevice> a;
    std::optional<support::LoopDevice> b;
    std::vector<std::string> b_partitions;
    std::string a_dir, b1_dir, b2_dir;
    std::vector<support::Mounted> mounts;  // declared last: unmounted before the devices go
};

TEST_F(LoopMachine, ListsTheDevicesWithTheirVolumesCapacitiesAndStableIdentities) {
    auto devices = macos_inventory::list_discovered_devices(disk_tools::host());
    ASSERT_TRUE(devices) << devices.error().message;

    const auto* a_device = device_at(*devices, a_dir);
    ASSERT_NE(a_device, nullptr);
    EXPECT_EQ(a_device->media_capacity_bytes, 32 * MiB);
    EXPECT_EQ(a_device->device.label, "a.img");
    EXPECT_TRUE(a_device->device.read_only);
    EXPECT_EQ(a_device->device.availability, 0) << a_device->device.availability_detail;
    EXPECT_TRUE(a_device->device.can_read_raw_device);
    ASSERT_TRUE(a_device->media_identity);
    const auto* alpha = volume_at(*a_device, a_dir);
    EXPECT_EQ(alpha->label, "alpha");
    EXPECT_EQ(alpha->filesystem, "ext4");
    EXPECT_EQ(alpha->capacity_bytes, 32 * MiB);
    EXPECT_TRUE(alpha->read_only);
    EXPECT_TRUE(alpha->volume_uuid);

    const auto* b_device = device_at(*devices, b1_dir);
    ASSERT_NE(b_device, nullptr);
    EXPECT_EQ(b_device->media_capacity_bytes, 64 * MiB);
    ASSERT_EQ(b_device->device.volumes.size(), 2u) << "both partitions belong to the one device";
    for (const auto& [directory, label] : {std::pair{b1_dir, "beta1"}, std::pair{b2_dir, "beta2"}}) {
        const auto* volume = volume_at(*b_device, directory);
        ASSERT_NE(volume, nullptr) << directory;
        EXPECT_EQ(volume->physical_device_id, b_device->device.id);
        EXPECT_EQ(volume->label, label);
        EXPECT_EQ(volume->capacity_bytes, 24 * MiB);
        EXPECT_TRUE(volume->volume_uuid);
    }
    EXPECT_NE(a_device->device.id, b_device->device.id);
    EXPECT_NE(a_device->media_identity, b_device->media_identity);
    EXPECT_EQ(b_device->mounted_volumes.size(), 2u);

    // The device holding the running system is the startup disk, and no other is.
    for (const auto& device : *devices) {
        const auto& points = device.device.mount_points;
        EXPECT_EQ(device.device.system_disk, std::find(points.begin(), points.end(), "/") != points.end())
            << device.device.label;
    }

    // Nothing meant for the interface names a device node.
    for (const auto& device : *devices) {
        std::string shown = device.device.id + device.device.label + device.device.availability_detail +
                            device.device.permission_detail + device.device.encryption_detail +
                            device.device.safety_detail;
        for (const auto& point : device.device.mount_points) shown += point;
        for (const auto& volume : device.device.volumes) shown += volume.to_json();
        EXPECT_EQ(shown.find("/dev/"), std::string::npos) << shown;
    }

    // A second listing, and one by a new host that starts from nothing as a restarted program
    // does, give the same records.
    auto again = macos_inventory::list_discovered_devices(disk_tools::host());
    ASSERT_TRUE(again);
    for (const auto* device : {a_device, b_device}) {
        const auto* listed = device_at(*again, device->device.volumes.front().mount_point.value());
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(*listed, *device);
    }
    auto volumes_listed = macos_inventory::list_discovered_volumes(disk_tools::host());
    ASSERT_TRUE(volumes_listed) << volumes_listed.error().message;
    int on_b = 0;
    for (const auto& volume : *volumes_listed)
        if (volume.backing_locator == b_device->native_locator) {
            ++on_b;
            EXPECT_EQ(volume.media_identity, b_device->media_identity);
        }
    EXPECT_EQ(on_b, 2);

    // df names the partition holding a folder as the mount inventory does.
    std::filesystem::create_directories(b1_dir + "/photos");
    auto df = disk_tools::host().tools->run(tools::Invocation{std::string(tools::df_path), {"-P", b1_dir + "/photos"}, std::nullopt, {}});
    ASSERT_TRUE(df);
    const std::string line = df->stdout_bytes.substr(df->stdout_bytes.find('\n') + 1);
    auto inventory = macos_inventory::mounted_disk_inventory(disk_tools::host());
    ASSERT_TRUE(inventory);
    const auto* record = macos_inventory::find_mount_record(*inventory, line.substr(0, line.find(' ')));
    ASSERT_NE(record, nullptr) << line;
    EXPECT_EQ(record->first.mount_point, b1_dir);
}

TEST_F(LoopMachine, UnmountDiskTakesTheDiskOfflineAndMountBringsItsVolumesBack) {
    auto devices = macos_inventory::list_discovered_devices(disk_tools::host());
    ASSERT_TRUE(devices);
    const auto* b_device = device_at(*devices, b1_dir);
    ASSERT_NE(b_device, nullptr);
    const std::string target = "/dev/" + b_device->whole_disk_identifier;

    // The mount table lists how each volume is mounted, in the words a remount takes back.
    auto listed = macos_inventory::parse_mount_records(mount_listing());
    std::map<std::string, macos_inventory::MountFlags> flags;
    for (const auto& record : listed) flags[record.mount_point] = record.flags;
    EXPECT_EQ(flags[b1_dir].read_only, false);
    EXPECT_EQ(flags[b1_dir].restrictions, std::vector<std::string>{});
    EXPECT_EQ(flags[b2_dir].read_only, true);
    EXPECT_EQ(flags[b2_dir].restrictions, (std::vector<std::string>{"nodev", "nosuid"}));
    for (const auto& dir : {b1_dir, b2_dir}) {
        EXPECT_EQ(flags[dir].filesystem_type, "ext4");
        ASSERT_FALSE(flags[dir].filesystem_options.empty());
        EXPECT_EQ(flags[dir].filesystem_options[0], "relatime") << "the access-time rule comes back too";
    }
    const std::string b2_options = support::mount_options(b2_dir);

    auto down = diskutil({"unmountDisk", target});
    EXPECT_EQ(down.status.code, 0) << down.stderr_bytes;
    EXPECT_FALSE(support::is_mount_point(b1_dir));
    EXPECT_FALSE(support::is_mount_point(b2_dir));
    EXPECT_TRUE(support::is_mount_point(a_dir)) << "another disk is left alone";

    // A mount point not held open is not looked up by its name.
    const volumes::MountedVolume b1{b_device->mounted_volumes[0]}, b2{b_device->mounted_volumes[1]};
    ASSERT_EQ(b1.mount_point, b1_dir);
    auto by_name = diskutil({"mount", "-mountPoint", b1_dir, b1.device_path});
    EXPECT_EQ(by_name.status.code, 1);
    EXPECT_NE(by_name.stderr_bytes.find("needs its mount point held open"), std::string::npos) << by_name.stderr_bytes;
    EXPECT_EQ(mount_again(b1, {"-mountOptions", "nodev,exec"}).status.code, 1) << "an option it does not know";
    EXPECT_FALSE(support::is_mount_point(b1_dir));

    // Each comes back as it was: the one mounted read-only, nosuid and nodev so, not writable.
    auto up = mount_again(b1);
    EXPECT_EQ(up.status.code, 0) << up.stderr_bytes;
    EXPECT_TRUE(support::is_mount_point(b1_dir));
    EXPECT_TRUE(support::mount_options(b1_dir).starts_with("rw,")) << support::mount_options(b1_dir);
    up = mount_again(b2, {"readOnly", "-mountOptions", "nodev,nosuid"});
    EXPECT_EQ(up.status.code, 0) << up.stderr_bytes;
    EXPECT_EQ(support::mount_options(b2_dir), b2_options);
    EXPECT_EQ(mount_again(b2, {"readOnly", "-mountOptions", "nodev,nosuid"}).status.code, 0) << "already in place";

    // The volume goes onto the directory held open, whatever its name leads to by then.
    ASSERT_EQ(diskutil({"unmountDisk", target}).status.code, 0);
    const std::string victim = scratch.mkdirs("victim");
    auto held = files::open_directory_without_links(b1_dir);
    ASSERT_TRUE(held);
    std::filesystem::rename(b1_dir, b1_dir + ".moved");
    std::filesystem::create_directory_symlink(victim, b1_dir);
    auto onto_held = diskutil({"mount", "-mountPoint", b1_dir, b1.device_path}, held->fd.get());
    EXPECT_EQ(onto_held.status.code, 0) << onto_held.stderr_bytes;
    EXPECT_TRUE(support::is_mount_point(b1_dir + ".moved"));
    EXPECT_FALSE(support::is_mount_point(victim));
    ASSERT_EQ(diskutil({"unmountDisk", target}).status.code, 0);
    std::filesystem::remove(b1_dir);
    std::filesystem::rename(b1_dir + ".moved", b1_dir);
    for (const auto& volume : b_device->mounted_volumes) EXPECT_EQ(mount_again(volume).status.code, 0);

    // A busy volume stops the unmount; what was taken down already is for the caller to restore.
    {
        files::UniqueFd held(::open((b1_dir + "/held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(held);
        auto busy = diskutil({"unmountDisk", target});
        EXPECT_EQ(busy.status.code, 1);
        EXPECT_NE(busy.stderr_bytes.find("at least one volume could not be unmounted: " + b1_dir + ": Device or resource busy"),
                  std::string::npos)
            << busy.stderr_bytes;
        EXPECT_TRUE(support::is_mount_point(b1_dir));
    }
    for (const auto& volume : b_device->mounted_volumes) EXPECT_EQ(mount_again(volume).status.code, 0);
    EXPECT_TRUE(support::is_mount_point(b2_dir));

    // A folder of the disk shown elsewhere could not be put back as it was: nothing is unmounted.
    std::filesystem::create_directories(b1_dir + "/sub");
    const std::string bind_dir = scratch.mkdirs("bind");
    mount(b1_dir + "/sub", bind_dir, {"bind"});
    auto refused = diskutil({"unmountDisk", target});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_NE(refused.stderr_bytes.find("shows only a folder of its filesystem"), std::string::npos) << refused.stderr_bytes;
    EXPECT_TRUE(support::is_mount_point(b1_dir));
    EXPECT_TRUE(support::is_mount_point(b2_dir));
}

// A volume is mounted again as the type it was mounted as, with every option of its own, by a
// mount tool whose file mode mask is not the caller's (FAT and exFAT take their modes from it).
// Each set of options is as a user mounts ext4, and the kernel then shows more words of its own
// (journalled data shows "nodioread_nolock"; a volume read through a backup superblock, "sb=").
TEST_F(LoopMachine, MountGivesBackTheTypeAndEveryOptionWithAFixedMask) {
    for (const std::string mounted_with :
         {"ro,nosuid,nodev,commit=17,nodelalloc,noauto_da_alloc", "ro,nosuid,data=journal", "ro,sb=8193"}) {
        SCOPED_TRACE(mounted_with);
        ASSERT_TRUE(support::run_tool("/bin/umount", {b2_dir}));
        mounts.pop_back();
        mount(b_partitions[1], b2_dir, {mounted_with});
        ASSERT_FALSE(HasFatalFailure());
        const auto before = both_options(b2_dir);
        auto devices = macos_inventory::list_discovered_devices(disk_tools::host());
        ASSERT_TRUE(devices);
        const auto* b_device = device_at(*devices, b2_dir);
        ASSERT_NE(b_device, nullptr);
        const std::string target = "/dev/" + b_device->whole_disk_identifier;
        macos_inventory::MountFlags listed;
        for (const auto& record : macos_inventory::parse_mount_records(mount_listing()))
            if (record.mount_point == b2_dir) listed = record.flags;
        ASSERT_EQ(listed.filesystem_type, "ext4");

        // The mount tool records the mask it runs with, then mounts.
        const std::string mask_file = scratch.path() + "/mask";
        const std::string wrapper =
            scratch.write("mount.sh", "#!/bin/sh\numask > '" + mask_file + "'\nexec /bin/mount \"$@\"\n");
        ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
        tools::Host masked = disk_tools::host({.mount_program = wrapper});
        const volumes::MountedVolume b2{b_device->mounted_volumes[1]};
        ASSERT_EQ(b2.mount_point, b2_dir);
        std::string joined;
        for (const auto* words : {&listed.restrictions, &listed.filesystem_options})
            for (const auto& word : *words) joined += (joined.empty() ? "" : ",") + word;
        auto mount_as = [&](std::optional<std::string> type) {
            auto held = files::open_directory_without_links(b2_dir);
            EXPECT_TRUE(held);
            tools::Invocation invocation{std::string(tools::diskutil_path),
                                         {"mount", "readOnly", "-mountOptions", joined, "-mountPoint", b2_dir, b2.device_path},
                                         std::nullopt, {}, held ? std::optional<int>(held->fd.get()) : std::nullopt};
            invocation.filesystem_type = std::move(type);
            auto out = masked.tools->run(invocation);
            EXPECT_TRUE(out);
            return out ? *out : tools::Output{};
        };

        auto down = diskutil({"unmountDisk", target});
        ASSERT_EQ(down.status.code, 0) << down.stderr_bytes;
        // Not another type, whatever the device reads as, and no FUSE program.
        for (const char* other : {"xfs", "fuseblk"}) {
            EXPECT_EQ(mount_as(other).status.code, 1) << other;
            EXPECT_FALSE(support::is_mount_point(b2_dir)) << other;
        }
        const mode_t caller_mask = ::umask(0);
        auto up = mount_as("ext4");
        ::umask(caller_mask);
        EXPECT_EQ(up.status.code, 0) << up.stderr_bytes;
        EXPECT_EQ(both_options(b2_dir), before) << "the volume did not come back as it was";
        std::ifstream recorded(mask_file);
        std::string mask;
        recorded >> mask;
        EXPECT_EQ(mask, "0022") << "the mount tool ran with the caller's mask";
        ASSERT_EQ(diskutil({"unmountDisk", target}).status.code, 0);
        for (const auto& volume : b_device->mounted_volumes) EXPECT_EQ(mount_again(volume).status.code, 0);
        ASSERT_TRUE(support::is_mount_point(b2_dir));
    }
}

// A record written before types were kept names none, so mount(8) finds the type on the device,
// which the requester may have rewritten while it was off. What it reads as must not pick a
// program for root to run: an NTFS signature there would start the FUSE driver as root.
TEST_F(LoopMachine, AnUntypedMountRunsNoProgramTheDeviceChooses) {
    if (auto why = support::ntfs_unavailable()) GTEST_SKIP() << *why;
    auto devices = macos_inventory::list_discovered_devices(disk_tools::host());
    ASSERT_TRUE(devices);
    const auto* b_device = device_at(*devices, b2_dir);
    ASSERT_NE(b_device, nullptr);
    const volumes::MountedVolume b2{b_device->mounted_volumes[1]};
    ASSERT_EQ(b2.mount_point, b2_dir);
    ASSERT_EQ(diskutil({"unmountDisk", "/dev/" + b_device->whole_disk_identifier}).status.code, 0);
    ASSERT_TRUE(support::run_tool("/usr/sbin/mkntfs", {"-F", "-Q", "-q", b_partitions[1]}));

    auto out = mount_again(b2, {"readOnly", "-mountOptions", "nodev,noexec,nosuid"});
    EXPECT_EQ(out.status.code, 1) << out.stdout_bytes;
    EXPECT_FALSE(support::is_mount_point(b2_dir)) << "mounted through " << support::super_options(b2_dir);
    EXPECT_EQ(mount_again(b_device->mounted_volumes[0]).status.code, 0);
}

// The requester (nobody) owns a folder on the way to a volume's mount point and changes it after
// the mount table was read (the table is kept from before, so the change lands in that window
// every time): root unmounts nothing, neither another mount the changed path now leads to nor
// the volume, and says why.
TEST_F(LoopMachine, UnmountDiskTakesDownNothingThroughAPathTheRequesterChanged) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    auto devices = macos_inventory::list_discovered_devices(disk_tools::host());
    ASSERT_TRUE(devices);
    const std::string target = "/dev/" + device_at(*devices, b1_dir)->whole_disk_identifier;
    ASSERT_EQ(diskutil({"unmountDisk", target}).status.code, 0);

    // B's first volume is mounted again at user/mnt/a, where user is nobody's; A's is at ./a, so a
    // link at user/mnt to the scratch folder makes the old path name A's mount.
    const std::string user = scratch.mkdirs("user");
    ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string point = scratch.mkdirs("user/mnt/a");
    mount(b_partitions[0], point);
    std::ifstream live("/proc/self/mountinfo");
    const std::string table = scratch.write("mountinfo", std::string(std::istreambuf_iterator<char>(live), {}));
    tools::Host before_the_change = disk_tools::host({.sources = {.mountinfo = table}});
    const std::string a_mount = support::mount_id(a_dir), b_mount = support::mount_id(point);

    const std::pair<const char*, const char*> changes[] = {
        {"a folder on the way swapped for a link", R"(mv "$1/mnt" "$1/mnt.away" && ln -s "$2" "$1/mnt")"},
        {"the volume's folder moved away, an empty one in its place",
         R"(mv "$1/mnt" "$1/mnt.away" && mkdir -p "$1/mnt/a")"},
    };
    for (const auto& [name, change] : changes) {
        // The folders go back on every way out of this round, a failed assertion included, so that
        // the mount made above is where the fixture takes it down, and nothing else is.
        struct PutBack {
            std::string user;
            ~PutBack() {
                std::error_code ignored;
                if (!std::filesystem::exists(user + "/mnt.away", ignored)) return;
                std::filesystem::remove_all(user + "/mnt", ignored);
                std::filesystem::rename(user + "/mnt.away", user + "/mnt", ignored);
            }
        } put_back{user};
        oskavel_core::base::process::Command as_nobody;
        as_nobody.program = "/usr/bin/setpriv";
        as_nobody.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", change, "sh",
                          user, scratch.path()};
        auto changed = oskavel_core::base::process::run(std::move(as_nobody));
        ASSERT_TRUE(changed && changed->status.success()) << name << ": " << (changed ? changed->stderr_bytes : "");

        auto out = before_the_change.tools->run(
            tools::Invocation{std::string(tools::diskutil_path), {"unmountDisk", target}, std::nullopt, {}, std::nullopt});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.code, 1) << name;
        EXPECT_NE(out->stderr_bytes.find(point + ": the path no longer leads to this volume"), std::string::npos)
            << name << ": " << out->stderr_bytes;
        EXPECT_EQ(support::mount_id(a_dir), a_mount) << name << ": another disk's mount was taken down";
        EXPECT_EQ(support::mount_id(user + "/mnt.away/a"), b_mount) << name;
    }
    EXPECT_EQ(diskutil({"unmountDisk", target}).status.code, 0) << "unchanged, the path is followed as it is";
    EXPECT_FALSE(support::is_mount_point(point));
}

// A volume goes by its filesystem's label where it has one: ext4, NTFS (mounted through ntfs-3g, a
// FUSE driver, and listed with its mount point all the same) and FAT; one without keeps the name
// of its partition. A user who cannot read the disk still has the labels the kernel tells of.
TEST(LoopVolumes, AreNamedByTheirLabels) {
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
    if (auto why = support::ntfs_unavailable()) GTEST_SKIP() << *why;
    oskavel_tests::TempDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);  // so that nobody reaches the mount points
    const std::string image = scratch.path() + "/labels.img";
    ASSERT_TRUE(support::make_image(image, 64 * MiB));
    ASSERT_TRUE(support::write_mbr(image, {{2048, 24576, "83"}, {26624, 32768, "7"}, {59392, 32768, "6"},
                                           {92160, 24576, "83"}}));
    auto disk = support::LoopDevice::attach(image, {.partitions = true});
    ASSERT_TRUE(disk) << disk.error();
    std::vector<std::string> nodes;
    for (int number = 1; number <= 4; ++number) {
        auto node = disk->partition(number);
        ASSERT_TRUE(node) << node.error();
        nodes.push_back(*node);
    }
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"/usr/sbin/mkfs.ext4", {"-q", "-F", "-L", "Holiday", nodes[0]}},
             {"/usr/sbin/mkntfs", {"-F", "-Q", "-q", "-L", "Archiv Été", nodes[1]}},
             {"/usr/sbin/mkfs.vfat", {"-n", "CARD", nodes[2]}},
             {"/usr/sbin/mkfs.ext4", {"-q", "-F", nodes[3]}}}) {
        auto made = support::run_tool(tool, args);
        ASSERT_TRUE(made) << made.error();
    }
    // FAT cannot be mounted here: it is named from its disk information alone, as a listing names
    // every volume.
    const std::string holiday = scratch.mkdirs("holiday"), archive = scratch.mkdirs("archive"),
                      plain = scratch.mkdirs("plain");
    std::vector<support::Mounted> mounts;
    for (const auto& [node, directory] : {std::pair{nodes[0], holiday}, std::pair{nodes[1], archive}, std::pair{nodes[3], plain}}) {
        auto mounted = support::Mounted::mount(node, directory);
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.push_back(std::move(*mounted));
    }
    ASSERT_EQ(support::mount_state(archive).type, "fuseblk");
    const tools::Host host = disk_tools::host();

    // Each listed volume as "mount point: label (filesystem)", and the identifier of the one at `plain`.
    auto named = [&] {
        auto listed = macos_inventory::list_discovered_volumes(disk_tools::host());
        if (!listed) return "listing failed: " + listed.error().message;
        std::string out;
        for (const auto& volume : *listed) {
            const std::string point = volume.volume.mount_point.value_or("");
            if (point == plain) out += "plain is " + volume.native_locator + " named " + volume.volume.label + "\n";
            else if (point == holiday || point == archive)
                out += point + ": " + volume.volume.label + " (" + volume.volume.filesystem.value_or("") + ")\n";
        }
        return out;
    };
    const std::string listed = named();
    EXPECT_NE(listed.find(holiday + ": Holiday (ext4)\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find(archive + ": Archiv Été (ntfs)\n"), std::string::npos) << listed;
    const auto plain_at = listed.find("plain is disk");
    ASSERT_NE(plain_at, std::string::npos) << listed;
    const std::string plain_name = listed.substr(plain_at + 9, listed.find(' ', plain_at + 9) - plain_at - 9);
    EXPECT_TRUE(plain_name.ends_with("s4")) << listed;
    EXPECT_NE(listed.find("plain is " + plain_name + " named " + plain_name + "\n"), std::string::npos) << listed;

    auto inventories = macos_inventory::take_inventories(host);
    ASSERT_TRUE(inventories) << inventories.error().message;
    const std::string fat_path = "/dev/" + plain_name.substr(0, plain_name.size() - 1) + "3";
    auto fat_info = macos_inventory::disk_info(host, fat_path);
    ASSERT_TRUE(fat_info) << fat_info.error().message;
    auto fat = macos_inventory::discovered_from_info(host, *fat_info, (*inventories)->mounts, (*inventories)->all_disks,
                                                     (*inventories)->hardware);
    ASSERT_TRUE(fat) << fat.error().message;
    EXPECT_EQ(fat->volume.label, "CARD");

    // The disk holds the NTFS volume mounted: taking it offline is to unmount it too.
    auto devices = macos_inventory::list_discovered_devices(host);
    ASSERT_TRUE(devices) << devices.error().message;
    const volumes::DiscoveredDevice* device = nullptr;
    for (const auto& listed_device : *devices)
        for (const auto& volume : listed_device.device.volumes)
            if (volume.mount_point == archive) device = &listed_device;
    ASSERT_NE(device, nullptr);
    EXPECT_NE(std::find_if(device->mounted_volumes.begin(), device->mounted_volumes.end(),
                           [&](const volumes::MountedVolume& volume) { return volume.mount_point == archive; }),
              device->mounted_volumes.end());
    EXPECT_TRUE(device->device.safety_detail.starts_with("Mounted volumes on this device will be temporarily unmounted"))
        << device->device.safety_detail;

    // Nobody reads no disk here: the kernel tells the ext4 label, and ntfs-3g is not asked (a FUSE
    // driver may never answer), so the NTFS volume, listed and mounted still, keeps its partition's name.
    const std::string as_nobody = oskavel_tests::as_nobody(named);
    EXPECT_NE(as_nobody.find(holiday + ": Holiday (ext4)\n"), std::string::npos) << as_nobody;
    EXPECT_NE(as_nobody.find(archive + ": " + plain_name.substr(0, plain_name.size() - 1) + "2 ("), std::string::npos)
        << as_nobody;
    EXPECT_NE(as_nobody.find("plain is " + plain_name + " named " + plain_name + "\n"), std::string::npos) << as_nobody;
}

// A FUSE filesystem's driver is a process that may never answer. A user who cannot read a disk
// is told the label and UUID the kernel keeps for its mounted volume, but not by way of a FUSE
// filesystem over the folder that holds the mount point: the driver would be asked to look the
// name up. This test is that driver; it answers only the start of its filesystem.
TEST(LoopVolumes, NoFuseDriverIsAskedOnTheWayToAMountedVolume) {
    if (auto why = support::unavailable()) GTEST_SKIP() << *why;
    if (::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "there is no FUSE device (/dev/fuse)";
    oskavel_tests::TempDir scratch;
    auto disk = support::ext4_disk(scratch.path() + "/covered.img", 32 * MiB, "Covered");
    ASSERT_TRUE(disk) << disk.error();
    const std::string outer = scratch.mkdirs("outer"), inner = scratch.mkdirs("outer/inner");
    auto mounted = support::Mounted::mount(disk->node(), inner);
    ASSERT_TRUE(mounted) << mounted.error();

    const tools::Host host = disk_tools::host();
    auto listed = host.tools->run(tools::Invocation{std::string(tools::mount_path), {}, std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(listed);
    const std::string line_end = " on " + inner + " (ext4";
    const auto at = listed->stdout_bytes.find(line_end);
    ASSERT_NE(at, std::string::npos) << listed->stdout_bytes;
    const std::string device = listed->stdout_bytes.substr(listed->stdout_bytes.rfind('\n', at) + 1,
                                                           at - listed->stdout_bytes.rfind('\n', at) - 1);

    struct Driver {
        files::UniqueFd fd;
        std::string point;
        ~Driver() {
            fd.reset();  // the connection ends: whatever waits for an answer gets an error
            if (!point.empty()) ::umount2(point.c_str(), MNT_DETACH);
        }
    } driver{files::UniqueFd(::open("/dev/fuse", O_RDWR | O_CLOEXEC)), {}};
    ASSERT_TRUE(driver.fd) << "/dev/fuse: " << std::strerror(errno);
    const std::string options = "fd=" + std::to_string(driver.fd.get()) + ",rootmode=40755,user_id=0,group_id=0";
    ASSERT_EQ(::mount("oskavel-test", outer.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << std::strerror(errno);
    driver.point = outer;
    // The start, which the kernel asks of the driver first.
    std::vector<char> request(1 << 17);
    const ssize_t got = ::read(driver.fd.get(), request.data(), request.size());
    ASSERT_GE(got, static_cast<ssize_t>(sizeof(fuse_in_header) + sizeof(fuse_init_in)));
    fuse_in_header header{};
    std::memcpy(&header, request.data(), sizeof header);
    ASSERT_EQ(header.opcode, FUSE_INIT);
    struct {
        fuse_out_header header;
        fuse_init_out init;
    } started{};
    started.header.len = sizeof started;
    started.header.unique = header.unique;
    started.init.major = FUSE_KERNEL_VERSION;
    started.init.minor = FUSE_KERNEL_MINOR_VERSION;
    started.init.max_write = 4096;
    ASSERT_EQ(::write(driver.fd.get(), &started, sizeof started), static_cast<ssize_t>(sizeof started))
        << std::strerror(errno);

    // As for a user who cannot read the disk: its superblock says nothing.
    disk_tools::Settings settings;
    settings.superblock_reader = std::make_shared<oskavel_desktop::linux_host::superblocks::BoundedReader>(
        [](const std::string&, std::optional<std::uint64_t>) { return std::optional<oskavel_desktop::linux_host::superblocks::Facts>(); });
    const files::UniqueFd answered(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(answered);
    std::optional<oskavel_core::base::errors::IoResult<tools::Output>> info;
    std::thread asking([&] {
        info = disk_tools::LinuxDiskTools(settings).run(
            tools::Invocation{std::string(tools::diskutil_path), {"info", "-plist", device}, std::nullopt, {}, std::nullopt});
        const std::uint64_t one = 1;
        (void)::write(answered.get(), &one, sizeof one);
    });
    pollfd waiting[2] = {{answered.get(), POLLIN, 0}, {driver.fd.get(), POLLIN, 0}};
    while (::poll(waiting, 2, -1) < 0 && errno == EINTR) {
    }
    if ((waiting[1].revents & POLLIN) != 0) {
        const ssize_t asked = ::read(driver.fd.get(), request.data(), request.size());
        if (asked >= static_cast<ssize_t>(sizeof header)) std::memcpy(&header, request.data(), sizeof header);
        ADD_FAILURE() << "the FUSE driver was asked (request " << header.opcode << ") on the way to " << inner;
        driver.fd.reset();
    }
    asking.join();
    ASSERT_TRUE(info && *info);
    const std::string& plist = (*info)->stdout_bytes;
    EXPECT_NE(plist.find("<string>" + inner + "</string>"), std::string::npos) << plist;
    EXPECT_EQ(plist.find("VolumeName"), std::string::npos) << plist;
    EXPECT_EQ(plist.find("VolumeUUID"), std::string::npos) << plist;
}

TEST_F(LoopMachine, InventoryPathsOpenTheLoopDevicesAndVanishWithThem) {
    auto devices = macos_inventory::list_discovered_devices(disk_tools::host());
    ASSERT_TRUE(devices);
    const volumes::DiscoveredDevice a_device = *device_at(*devices, a_dir);

    disk_tools::LinuxDeviceNodes nodes;
    auto through_inventory = nodes.open_read_only(a_device.raw_device_path);
    ASSERT_TRUE(through_inventory) << through_inventory.error().text();
    auto direct = files::open_no_follow(a->node());
    ASSERT_TRUE(direct);
    std::vector<std::uint8_t> one(4096), other(4096);
    ASSERT_TRUE(files::read_exact_at(through_inventory->get(), one, 1024));
    ASSERT_TRUE(files::read_exact_at(direct->fd.get(), other, 1024));
    EXPECT_EQ(one, other);
    through_inventory->reset();
    direct->fd.reset();

    a->detach();
    auto examined = nodes.examine(a_device.raw_device_path);
    ASSERT_FALSE(examined);
    EXPECT_EQ(examined.error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
    auto gone = diskutil({"info", "-plist", a_device.whole_disk_identifier});
    EXPECT_EQ(gone.status.code, 1);
    EXPECT_EQ(gone.stderr_bytes, "Could not find disk: " + a_device.whole_disk_identifier + "\n");

    // Attached again, the same image is a new attachment with the same medium.
    auto again = support::LoopDevice::attach(scratch.path() + "/a.img", {.read_only = true});
    ASSERT_TRUE(again) << again.error();
    auto relisted = macos_inventory::list_discovered_devices(disk_tools::host());
    ASSERT_TRUE(relisted);
    const volumes::DiscoveredDevice* found = nullptr;
    for (const auto& device : *relisted)
        if (device.media_identity == a_device.media_identity) found = &device;
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found->whole_disk_identifier, a_device.whole_disk_identifier);
}

// A folder on a memory filesystem or an overlay lies on the disk its writes reach: a tmpfs mount
// is a medium of its own for as long as it is mounted, an overlay lies on its upper layer's disk.
TEST_F(LoopMachine, AFolderOnAMemoryFilesystemOrAnOverlayLiesOnTheDiskItsWritesReach) {
    const tools::Host host = disk_tools::host();
    const std::string memory = scratch.mkdirs("memory");
    auto mount_memory = [&] {
        auto mounted = support::Mounted::mount("tmpfs", memory, {"size=16m"}, "tmpfs");
        EXPECT_TRUE(mounted) << mounted.error();
        return mounted ? std::optional(std::move(*mounted)) : std::nullopt;
    };
    std::optional<support::Mounted> tmpfs = mount_memory();
    std::filesystem::create_directories(memory + "/out");
    auto first = oskavel_desktop::destinations::capture_recovery_destination_identity(host, memory + "/out");
    if (!first && first.error().text() == "The recovery destination's local volume identity could not be verified: "
                                          "The selected folder is not on a local disk that supports deleted-file scanning")
        GTEST_SKIP() << "this kernel names no tmpfs with a UUID of its own";
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(oskavel_desktop::destinations::validate_recovery_destination_identity(host, *first, std::nullopt));
    // It is offered as no source.
    auto volumes_listed = macos_inventory::list_discovered_volumes(host);
    ASSERT_TRUE(volumes_listed) << volumes_listed.error().message;
    for (const auto& volume : *volumes_listed)
        for (const auto& point : volume.volume.mount_points) EXPECT_NE(point, memory);
    auto devices = macos_inventory::list_discovered_devices(host);
    ASSERT_TRUE(devices) << devices.error().message;
    for (const auto& device : *devices) EXPECT_NE(device.media_identity, first->media_identity);

    // Mounted again it is empty, a new medium: the same folder made there again is not taken for it.
    tmpfs.reset();
    auto again = mount_memory();
    ASSERT_TRUE(again);
    tmpfs.emplace(std::move(*again));
    std::filesystem::create_directories(memory + "/out");
    auto second = oskavel_desktop::destinations::capture_recovery_destination_identity(host, memory + "/out");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(second->media_identity, first->media_identity);
    EXPECT_NE(second->volume_uuid, first->volume_uuid);
    EXPECT_FALSE(oskavel_desktop::destinations::validate_recovery_destination_identity(host, *first, std::nullopt));

    // Overlays: on the disk of the upper layer, wherever the lower ones are; none without one, nor
    // where the layer's path now leads elsewhere than where the kernel writes: through a link, or
    // into a filesystem mounted over it since.
    const std::string upper = b1_dir + "/upper", work = b1_dir + "/work", lower = memory + "/lower";
    const std::string covered = b1_dir + "/covered", linked = scratch.path() + "/linked";
    for (const auto& made : {upper, work, lower, memory + "/upper", memory + "/work", covered + "/upper",
                             covered + "/work", b1_dir + "/linked/upper", b1_dir + "/linked/work"})
        std::filesystem::create_directories(made);
    std::filesystem::create_directory_symlink(b1_dir + "/linked", linked);
    struct Case {
        const char* name;
        std::string options;
        std::optional<std::string> on;  // the mount point of the volume it lies on
        std::string cover;              // a folder a memory filesystem is mounted over once the overlay is
    };
    const Case cases[] = {
        {"upper layer on a partition", "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work, b1_dir, {}},
        {"upper layer on a memory filesystem",
         "lowerdir=" + a_dir + ",upperdir=" + memory + "/upper,workdir=" + memory + "/work", memory, {}},
        {"no upper layer", "lowerdir=" + lower + ":" + a_dir, std::nullopt, {}},
        {"upper layer named through a link",
         "lowerdir=" + lower + ",upperdir=" + linked + "/upper,workdir=" + linked + "/work", std::nullopt, {}},
        {"upper layer's folder covered since",
         "lowerdir=" + lower + ",upperdir=" + covered + "/upper,workdir=" + covered + "/work", std::nullopt, covered},
    };
    for (const auto& c : cases) {
        const std::string merged = scratch.mkdirs(std::string("merged-") + std::to_string(&c - cases));
        auto overlay = support::Mounted::mount("overlay", merged, {c.options}, "overlay");
        ASSERT_TRUE(overlay) << c.name << ": " << overlay.error();
        std::optional<support::Mounted> cover;
        if (!c.cover.empty()) {
            auto mounted = support::Mounted::mount("tmpfs", c.cover, {"size=4m"}, "tmpfs");
            ASSERT_TRUE(mounted) << c.name << ": " << mounted.error();
            cover.emplace(std::move(*mounted));
            std::filesystem::create_directories(c.cover + "/upper");
        }
        auto resolved = volumes::resolve_source_path(host, merged);
        if (!c.on) {
            ASSERT_FALSE(resolved) << c.name;
            EXPECT_EQ(resolved.error().kind, volumes::VolumeErrorKind::NotLocalDisk) << c.name;
            continue;
        }
        ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().message;
        EXPECT_EQ(resolved->discovered_volume.volume.mount_point, *c.on) << c.name;
        auto on_source = volumes::resolve_source_path(host, *c.on);
        ASSERT_TRUE(on_source) << c.name;
        EXPECT_EQ(volumes::destination_is_on_source(host, merged, on_source->discovered_volume), true) << c.name;
    }
}

}  // namespace
