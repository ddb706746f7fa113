#include "platform/linux_host/machine.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>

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

bool same_sources(const Sources& a, const Sources& b) {
    return a.sysfs == b.sysfs && a.mountinfo == b.mountinfo && a.dev == b.dev && a.boot_id == b.boot_id;
}

bool live_sources(const Sources& sources) { return same_sources(sources, Sources{}); }

// The file's bytes as reads find them, or a mark when it cannot be read, so that it appearing
// later counts as a change too. A sysfs attribute's text (at most a page) comes whole from one
// read that leaves room in the buffer, so `attribute` spends no read on learning the end: a look
// opens some fifty of them. Other files, the mount table among them, are read to their end.
void append_file(std::string& stamp, const std::string& path, bool attribute) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        stamp += "-:";
        return;
    }
    char bytes[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) stamp += "!";
        if (got <= 0) break;
        stamp.append(bytes, static_cast<std::size_t>(got));
        if (attribute && static_cast<std::size_t>(got) < sizeof bytes) break;
    }
    stamp += ':';
}

// Only a process in the machine's own user namespace is sent the kernel's uevents.
bool in_initial_user_namespace() {
    files::UniqueFd fd(::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    auto map = files::read_to_end(fd.get(), 4096);
    if (!map) return false;
    std::istringstream fields(*map);
    std::string inside, outside, count, more;
    fields >> inside >> outside >> count;
    return inside == "0" && outside == "0" && count == "4294967295" && !(fields >> more);
}

// Everything a look at the machine depends on that is cheap to read, taken in full every time:
// the disks below /sys/block and each one's partitions, each disk's sequence number (a new one for
// every new medium or binding), every device number, size and read-only flag, block size and
// rotational flag, a loop device's backing file (its name and what the name leads to now) and
// offset, a SCSI disk's state, what a mapper or md disk is stacked on, and the whole mount table.
std::string look(const Sources& sources) {
    std::string stamp;
    const std::string block = paths::join(sources.sysfs, "block");
    for (const std::string& disk : block_devices::entries(block)) {
        const std::string dir = paths::join(block, disk);
        stamp += disk;
        stamp += '\n';
        // A loop device with no backing file holds no medium and is left out of every reading:
        // its backing file is all there is to compare (binding one shows there), and the many idle
        // loop devices of a machine cost one read each.
        std::string backing;
        if (disk.starts_with("loop")) {
            const std::size_t from = stamp.size();
            append_file(stamp, paths::join(dir, "loop/backing_file"), true);
            backing = stamp.substr(from, stamp.size() - from - 1);
            if (backing.ends_with('\n')) backing.pop_back();
            if (backing.empty() || backing == "-") continue;
        }
        for (const char* attribute : {"dev", "diskseq", "size", "ro", "hidden", "queue/logical_block_size",
                                      "queue/rotational"})
            append_file(stamp, paths::join(dir, attribute), true);
        if (disk.starts_with("loop")) {
            append_file(stamp, paths::join(dir, "loop/offset"), true);
            struct stat status {};
            if (paths::is_absolute(backing) && backing.find('\0') == std::string::npos &&
                ::lstat(backing.c_str(), &status) == 0) {
                stamp += std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                         std::to_string(status.st_mode);
            }
        } else {
            append_file(stamp, paths::join(dir, "device/state"), true);
            for (const std::string& slave : block_devices::entries(paths::join(dir, "slaves"))) stamp += slave + ',';
        }
        for (const std::string& partition : block_devices::partition_entries(dir, disk)) {
            const std::string partition_dir = paths::join(dir, partition);
            stamp += partition;
            stamp += '\n';
            for (const char* attribute : {"partition", "dev", "size", "ro"})
                append_file(stamp, paths::join(partition_dir, attribute), true);
        }
    }
    stamp += '\n';
    append_file(stamp, sources.mountinfo, false);
    return stamp;
}

// The live system's last look and what tells whether it still holds.
class LiveMachine {
public:
    errors::IoResult<std::shared_ptr<const Machine>> current(const Sources& sources) {
        std::lock_guard hold(mutex_);
        if (!watching()) return fresh(sources);
        const bool announced = drain_uevents();
        std::string stamp = look(sources);
        if (last_ && !announced && stamp == stamp_) return last_;
        // Whatever changes from here on shows at the next look, as a uevent or in the look. The
        // look just taken already stands for this moment unless an announcement came during it.
        last_.reset();
        if (drain_uevents()) stamp = look(sources);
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

    // Without the kernel's announcements nothing is kept: they cover what the look does not read
    // (mapper tables, a disk's names).
    bool watching() {
        if (uevents_) return true;
        if (gave_up_) return false;
        gave_up_ = true;
        if (!in_initial_user_namespace()) return false;
        files::UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own uevents
        if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return false;
        uevents_ = std::move(socket);
        gave_up_ = false;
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

    std::mutex mutex_;
    files::UniqueFd uevents_;
    bool gave_up_ = false;
    std::shared_ptr<const Machine> last_;
    std::string stamp_;
};

// This thread's holds and the look they keep.
struct Held {
    int depth = 0;
    Sources sources;
    std::shared_ptr<const Machine> machine;
    std::uint64_t reading = 0;  // names `machine`
};

thread_local Held held;

std::atomic<std::uint64_t> readings{0};

errors::IoResult<std::shared_ptr<const Machine>> unheld_current(const Sources& sources) {
    if (!live_sources(sources)) {
        auto machine = Machine::read(sources);
        if (!machine) return errors::fail(std::move(machine.error()));
        return std::make_shared<const Machine>(std::move(*machine));
    }
    static LiveMachine* const live = new LiveMachine();  // lives as long as the process
    return live->current(sources);
}

}  // namespace

Machine::Hold::Hold() { ++held.depth; }

Machine::Hold::~Hold() {
    if (--held.depth == 0) held.machine.reset();
}

void Machine::forget_held() { held.machine.reset(); }

std::optional<std::uint64_t> Machine::held_reading(const Sources& sources) {
    if (held.depth == 0 || !held.machine || !same_sources(held.sources, sources)) return std::nullopt;
    return held.reading;
}

errors::IoResult<std::shared_ptr<const Machine>> Machine::current(const Sources& sources) {
    if (held.depth == 0) return unheld_current(sources);
    if (held.machine && same_sources(held.sources, sources)) return held.machine;
    auto machine = unheld_current(sources);
    if (!machine) return machine;
    // The first look of a hold is kept; a look at other sources meanwhile is only answered.
    if (!held.machine) {
        held.sources = sources;
        held.machine = *machine;
        held.reading = ++readings;
    }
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

const BlockDevice* Machine::fuse_device_of(const Mount& mount) const {
    // A FUSE filesystem of its own (not "fuseblk") has an anonymous device number, which no block
    // device has.
    return mount.fuse() ? devices_.find(mount.major, mount.minor) : nullptr;
}

bool nameable_mount_point(const std::string& mount_point) {
    return text::is_valid_utf8(mount_point) && mount_point.find('\n') == std::string::npos &&
           paths::is_absolute(mount_point) && !paths::starts_with(mount_point, "/dev");
}

std::vector<DiskMount> Machine::disk_mounts() const {
    std::vector<DiskMount> out;
    for (const Mount& mount : mounts_) {
        const BlockDevice* device = mount.fuse() ? fuse_device_of(mount) : device_of(mount);
        if (device == nullptr) continue;
        auto name = disk_names::name_of(*device);
        if (!name) continue;
        out.push_back(DiskMount{&mount, device, *name, nameable_mount_point(mount.mount_point), mount.fuse()});
    }
    return out;
}

std::string Machine::linux_node(std::string_view path) const {
    return disk_names::linux_node(path, devices_, sources_.dev);
}

std::string Machine::node_of(const BlockDevice& device) const { return paths::join(sources_.dev, device.name); }

}  // namespace oskavel_desktop::linux_host::machine
