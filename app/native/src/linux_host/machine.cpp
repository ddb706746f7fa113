#include "linux_host/machine.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/files.hpp"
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

namespace {

namespace files = oskavel_core::base::files;

bool live_sources(const Sources& sources) {
    const Sources live;
    return sources.sysfs == live.sysfs && sources.mountinfo == live.mountinfo && sources.dev == live.dev;
}

// The attribute's bytes as one read finds them (sysfs answers in one piece), or a mark when it
// cannot be read, so that it appearing later counts as a change too.
void append_attribute(std::string& stamp, const std::string& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char bytes[4096];
    ssize_t got = -1;
    if (fd) {
        do {
            got = ::read(fd.get(), bytes, sizeof bytes);
        } while (got < 0 && errno == EINTR);
    }
    stamp += std::to_string(got);
    stamp += ':';
    if (got > 0) stamp.append(bytes, static_cast<std::size_t>(got));
}

std::vector<std::string> sorted_entries(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The disks below /sys/block and each one's partitions (the kernel names them after their disk).
// Both change only with a uevent.
struct Layout {
    std::vector<std::pair<std::string, std::vector<std::string>>> disks;
};

Layout read_layout(const Sources& sources) {
    Layout layout;
    const std::string block = paths::join(sources.sysfs, "block");
    for (std::string& disk : sorted_entries(block)) {
        std::vector<std::string> partitions;
        for (std::string& child : sorted_entries(paths::join(block, disk)))
            if (child.size() > disk.size() && child.starts_with(disk)) partitions.push_back(std::move(child));
        layout.disks.emplace_back(std::move(disk), std::move(partitions));
    }
    return layout;
}

// What may change on the live system without a uevent, read in full: every size and read-only
// flag, a loop device's backing file (its name and what the name leads to now) and offset, and a
// SCSI disk's state.
std::string silent_values(const Sources& sources, const Layout& layout) {
    std::string stamp;
    const std::string block = paths::join(sources.sysfs, "block");
    for (const auto& [disk, partitions] : layout.disks) {
        const std::string dir = paths::join(block, disk);
        stamp += disk;
        stamp += '\n';
        append_attribute(stamp, paths::join(dir, "size"));
        append_attribute(stamp, paths::join(dir, "ro"));
        if (disk.starts_with("loop")) {
            append_attribute(stamp, paths::join(dir, "loop/offset"));
            const std::size_t from = stamp.size();
            append_attribute(stamp, paths::join(dir, "loop/backing_file"));
            std::string backing = stamp.substr(std::min(stamp.size(), stamp.find(':', from) + 1));
            if (backing.ends_with('\n')) backing.pop_back();
            struct stat status {};
            if (paths::is_absolute(backing) && backing.find('\0') == std::string::npos &&
                ::lstat(backing.c_str(), &status) == 0) {
                stamp += std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                         std::to_string(status.st_mode);
            }
        } else {
            append_attribute(stamp, paths::join(dir, "device/state"));
        }
        for (const std::string& partition : partitions) {
            stamp += partition;
            stamp += '\n';
            append_attribute(stamp, paths::join(paths::join(dir, partition), "size"));
            append_attribute(stamp, paths::join(paths::join(dir, partition), "ro"));
        }
    }
    return stamp;
}

// The live system's last look and what tells whether it still holds.
class LiveMachine {
public:
    errors::IoResult<std::shared_ptr<const Machine>> current(const Sources& sources) {
        std::lock_guard hold(mutex_);
        if (!watching()) return fresh(sources);
        const bool announced = drain_uevents() || mounts_changed();
        if (last_ && !announced && silent_values(sources, layout_) == stamp_) return last_;
        // Watched from here on: whatever changes while the machine is read shows at the next look.
        last_.reset();
        if (!reopen_mountinfo(sources)) return fresh(sources);
        (void)drain_uevents();
        layout_ = read_layout(sources);
        std::string stamp = silent_values(sources, layout_);
        auto machine = Machine::read(sources);
        if (!machine) return errors::fail(std::move(machine.error()));
        last_ = std::make_shared<const Machine>(std::move(*machine));
        stamp_ = std::move(stamp);
        return last_;
    }

private:
    static errors::IoResult<std::shared_ptr<const Machine>> fresh(const Sources& sources) {
        auto machine = Machine::read(sources);
        if (!machine) return errors::fail(std::move(machine.error()));
        return std::make_shared<const Machine>(std::move(*machine));
    }

    // Without the kernel's announcements nothing is kept.
    bool watching() {
        if (uevents_) return true;
        if (gave_up_) return false;
        files::UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own uevents
        if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            gave_up_ = true;
            return false;
        }
        uevents_ = std::move(socket);
        return true;
    }

    // True when any uevent arrived (or some were lost) since the last drain.
    bool drain_uevents() {
        bool any = false;
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::recv(uevents_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got >= 0) {
                any = true;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return any;
            any = true;  // ENOBUFS: announcements were lost
            if (errno != ENOBUFS) return true;
        }
    }

    // mountinfo reports every change of the mount table to a poll of an open descriptor.
    bool mounts_changed() {
        if (!mountinfo_) return true;
        pollfd watched{.fd = mountinfo_.get(), .events = POLLPRI, .revents = 0};
        int ready;
        do {
            ready = ::poll(&watched, 1, 0);
        } while (ready < 0 && errno == EINTR);
        return ready != 0;
    }

    // A descriptor remembers the mount table's generation when it is opened.
    bool reopen_mountinfo(const Sources& sources) {
        mountinfo_.reset(::open(sources.mountinfo.c_str(), O_RDONLY | O_CLOEXEC));
        return static_cast<bool>(mountinfo_);
    }

    std::mutex mutex_;
    files::UniqueFd uevents_;
    files::UniqueFd mountinfo_;
    bool gave_up_ = false;
    std::shared_ptr<const Machine> last_;
    Layout layout_;
    std::string stamp_;
};

}  // namespace

errors::IoResult<std::shared_ptr<const Machine>> Machine::current(const Sources& sources) {
    if (!live_sources(sources)) {
        auto machine = read(sources);
        if (!machine) return errors::fail(std::move(machine.error()));
        return std::make_shared<const Machine>(std::move(*machine));
    }
    static LiveMachine* const live = new LiveMachine();  // lives as long as the process
    return live->current(sources);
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
