#include "linux_host/machine.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::linux_host::machine {

namespace errors = oskavel_core::base::errors;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

errors::IoResult<Machine> Machine::read(const Sources& sources) {
    Machine machine;
    machine.sources_ = sources;
    auto devices = block_devices::read_snapshot(sources.sysfs);
    if (!devices) return errors::fail(std::move(devices.error()));
    machine.devices_ = std::move(*devices);
    auto mounts = mount_table::read_mountinfo(sources.mountinfo);
    if (!mounts) return errors::fail(std::move(mounts.error()));
    machine.mounts_ = std::move(*mounts);
    return machine;
}

bool Machine::physical(const BlockDevice& device) {
    return device.origin == block_devices::Origin::Hardware || device.origin == block_devices::Origin::Loop;
}

std::vector<const BlockDevice*> Machine::physical_stores(const BlockDevice& device) const {
    std::vector<const BlockDevice*> stores;
    const BlockDevice* disk = devices_.disk_of(device);
    if (disk == nullptr || disk->slaves.empty()) return stores;
    // Stacks are shallow (LVM on dm-crypt on a partition); the depth bound only guards a cycle.
    auto collect = [&](auto&& self, const BlockDevice& upper, int depth) -> void {
        if (depth > 16) return;
        for (const std::string& name : upper.slaves) {
            const BlockDevice* lower = devices_.find(name);
            if (lower == nullptr) continue;
            const BlockDevice* lower_disk = devices_.disk_of(*lower);
            if (lower_disk != nullptr && !lower_disk->slaves.empty()) {
                self(self, *lower_disk, depth + 1);
            } else if (std::find(stores.begin(), stores.end(), lower) == stores.end()) {
                stores.push_back(lower);
            }
        }
    };
    collect(collect, *disk, 0);
    return stores;
}

const BlockDevice* Machine::backing_disk(const BlockDevice& device) const {
    auto stores = physical_stores(device);
    if (!stores.empty()) return devices_.disk_of(*stores.front());
    return devices_.disk_of(device);
}

const BlockDevice* Machine::device_of(const Mount& mount) const {
    if (mount.fuse()) return nullptr;
    if (const BlockDevice* device = devices_.find(mount.major, mount.minor)) return device;
    // Btrfs reports an anonymous device number; its source names the block device. Other
    // filesystems without a device of their own (tmpfs, overlay) may carry any source name.
    if (mount.fstype != "btrfs" || !paths::is_absolute(mount.source) || mount.source.find('\0') != std::string::npos) return nullptr;
    struct stat status {};
    if (::stat(mount.source.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return nullptr;
    return devices_.find(::major(status.st_rdev), ::minor(status.st_rdev));
}

bool nameable_mount_point(const std::string& mount_point) {
    return text::is_valid_utf8(mount_point) && mount_point.find('\n') == std::string::npos &&
           paths::is_absolute(mount_point) && !paths::starts_with(mount_point, "/dev");
}

std::vector<DiskMount> Machine::disk_mounts() const {
    std::vector<DiskMount> out;
    for (const Mount& mount : mounts_) {
        const BlockDevice* device = device_of(mount);
        if (device == nullptr) continue;
        auto name = disk_names::name_of(*device);
        if (!name) continue;
        out.push_back(DiskMount{&mount, device, *name, nameable_mount_point(mount.mount_point)});
    }
    return out;
}

std::string Machine::linux_node(std::string_view path) const {
    return disk_names::linux_node(path, devices_, sources_.dev);
}

std::string Machine::node_of(const BlockDevice& device) const { return paths::join(sources_.dev, device.name); }

}  // namespace oskavel_desktop::linux_host::machine
