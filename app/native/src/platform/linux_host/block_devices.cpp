/*
 * Builds a picture of the machine's block devices from sysfs. read_snapshot walks the block
 * directory in name order, lets read_disk decide whether a disk counts and fill it in, then places
 * the disk's partitions right behind it. The small readers at the top turn a missing or malformed
 * attribute into an empty text, no number or a false flag, so one odd device does not fail the
 * whole reading. A block directory that is not there is the one error reported. Nothing is cached
 * between calls.
 */
#include "platform/linux_host/block_devices.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::linux_host::block_devices {

namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace fs = std::filesystem;

namespace {

// Backs up the name test in read_disk: a disk is handled as a loop device only if its name starts
// with "loop" and its major number is this one.
constexpr std::uint32_t loop_major = 7;

// Attributes are a few bytes; a larger file is not one we know how to read.
constexpr std::size_t max_attribute_bytes = 4096;

// Every failure gives nullopt, so callers cannot tell a missing attribute from an unreadable one.
// Directories and device nodes are refused by the type check.
std::optional<std::string> read_raw(const std::string& path) {
    auto opened = files::open_no_follow(path);
    if (!opened || !S_ISREG(opened->status.st_mode)) return std::nullopt;
    auto bytes = files::read_to_end(opened->fd.get(), max_attribute_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Sysfs pads with spaces, line feeds and, in SCSI inquiry strings, NUL bytes.
std::string_view trim_padding(std::string_view value) {
    // Padding inside the value stays: " Ultra Fit \n" becomes "Ultra Fit". The result is a view
    // into the caller's buffer, which must outlive it.
    auto padding = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\0'; };
    while (!value.empty() && padding(value.front())) value.remove_prefix(1);
    while (!value.empty() && padding(value.back())) value.remove_suffix(1);
    return value;
}

// A missing attribute and a blank one both give an empty string, which callers take as the sign to
// try the next source.
std::string read_text(const std::string& path) {
    auto raw = read_raw(path);
    if (!raw) return {};
    return text::utf8_lossy(trim_padding(*raw));
}

// The whole value must be one number that fits T: "512\n" gives 512, while "8:0", an empty file or
// a value too large for T gives nullopt, never a shortened number.
template <typename T>
std::optional<T> read_number(const std::string& path) {
    auto raw = read_raw(path);
    if (!raw) return std::nullopt;
    std::string_view digits = trim_padding(*raw);
    T value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool read_flag(const std::string& path) { return read_number<unsigned>(path).value_or(0) == 1; }

bool exists(const std::string& path) {
    std::error_code ignored;
    // Looks at the entry itself, not its target, so a link that leads nowhere still exists; a
    // failed lookup counts as absent.
    return fs::exists(fs::symlink_status(path, ignored));
}

// Parses "major:minor", so "8:17\n" gives {8, 17}. Both halves must be used up completely: "8:"
// and "8:1:2" are refused.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_dev(const std::string& path) {
    auto raw = read_raw(path);
    if (!raw) return std::nullopt;
    std::string_view value = trim_padding(*raw);
    auto colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint32_t major = 0, minor = 0;
    auto left = value.substr(0, colon), right = value.substr(colon + 1);
    auto [e1, c1] = std::from_chars(left.data(), left.data() + left.size(), major);
    auto [e2, c2] = std::from_chars(right.data(), right.data() + right.size(), minor);
    if (c1 != std::errc() || c2 != std::errc() || e1 != left.data() + left.size() ||
        e2 != right.data() + right.size())
        return std::nullopt;
    return std::pair{major, minor};
}

// The bus, from the components of the resolved device path. USB comes first: a disk behind a
// USB bridge also shows SCSI hosts and targets below the USB device.
Transport transport_of(const std::string& device_path, const std::string& mmc_type) {
    bool usb = false, iscsi = false, fibre = false, nvme = false, mmc = false, virtio = false, ata = false,
         scsi = false;
    // Flags are collected over the whole path before anything is decided, because one path often
    // names several buses. The digit after "ata" lets "ata1" count but not "ata_port".
    for (std::string_view part : paths::components(device_path)) {
        if (part.starts_with("usb")) usb = true;
        else if (part.starts_with("session")) iscsi = true;
        else if (part.starts_with("rport-")) fibre = true;
        else if (part.starts_with("nvme")) nvme = true;
        else if (part.starts_with("mmc")) mmc = true;
        else if (part.starts_with("virtio")) virtio = true;
        else if (part.starts_with("ata") && part.size() > 3 && part[3] >= '0' && part[3] <= '9') ata = true;
        else if (part.starts_with("target") || part.starts_with("host")) scsi = true;
    }
    // The order is the ranking. A SATA disk also has host and target components below its ata
    // port, so plain SCSI must come last or it would hide the real bus.
    if (usb) return Transport::Usb;
    if (iscsi) return Transport::Iscsi;
    if (fibre) return Transport::FibreChannel;
    if (nvme) return Transport::Nvme;
    if (mmc) return mmc_type == "SD" ? Transport::SecureDigital : Transport::Mmc;
    if (virtio) return Transport::VirtIo;
    if (ata) return Transport::Sata;
    if (scsi) return Transport::Scsi;
    return Transport::Unknown;
}

// SCSI Unit Serial Number page: code 0x80, a 16-bit length, then the serial in ASCII.
std::string serial_from_vpd_page(const std::string& path) {
    auto raw = read_raw(path);
    if (!raw || raw->size() < 4 || static_cast<unsigned char>((*raw)[1]) != 0x80) return {};
    // The length is big-endian: bytes 0x00 0x14 mean 20 characters. If the page holds fewer than
    // it claims, substr stops at the end of the data.
    std::size_t length = (static_cast<unsigned char>((*raw)[2]) << 8) | static_cast<unsigned char>((*raw)[3]);
    std::string_view serial = std::string_view(*raw).substr(4, length);
    return text::utf8_lossy(trim_padding(serial));
}

// The USB device a disk sits behind is the nearest ancestor with a vendor id.
std::string usb_serial_above(const std::string& device_path, const std::string& sysfs_root) {
    std::string current = device_path;
    const std::string stop = paths::join(sysfs_root, "devices");
    while (paths::starts_with(current, stop) && !paths::equal(current, stop)) {
        // The search ends at the first device with a vendor id even if that one has no serial;
        // going on would return the serial of a hub further up.
        if (exists(paths::join(current, "idVendor"))) return read_text(paths::join(current, "serial"));
        auto up = paths::parent(current);
        if (!up) break;
        current = std::string(*up);
    }
    return {};
}

// The transport must be set first: the model fallback and the USB serial lookup below both depend
// on it.
void read_hardware(BlockDevice& disk, const std::string& disk_dir, const std::string& sysfs_root) {
    std::error_code error;
    const std::string device_link = paths::join(disk_dir, "device");
    // The link is resolved because only the real path names the buses. If that fails the path
    // stays empty and the USB lookup is skipped, but the attributes are still read through the
    // link.
    fs::path resolved = fs::canonical(device_link, error);
    const std::string device_path = error ? std::string() : resolved.string();
    const std::string mmc_type = read_text(paths::join(device_link, "type"));
    disk.transport = transport_of(device_path, mmc_type);

    disk.model = read_text(paths::join(device_link, "model"));
    if (disk.model.empty() && (disk.transport == Transport::SecureDigital || disk.transport == Transport::Mmc))
        disk.model = read_text(paths::join(device_link, "name"));
    // Only SCSI-style devices give a vendor name; elsewhere "vendor" is a PCI number.
    if (!read_text(paths::join(device_link, "model")).empty())
        disk.vendor = read_text(paths::join(device_link, "vendor"));

    // Drivers put the serial in different places, so the first non-empty one wins; the binary SCSI
    // page is the last resort.
    for (const char* candidate : {"device/serial", "serial"}) {
        disk.serial = read_text(paths::join(disk_dir, candidate));
        if (!disk.serial.empty()) break;
    }
    if (disk.serial.empty()) disk.serial = serial_from_vpd_page(paths::join(device_link, "vpd_pg80"));
    // Kept apart from disk.serial, since a USB bridge can report a serial other than that of the
    // drive behind it.
    if (disk.transport == Transport::Usb && !device_path.empty())
        disk.usb_serial = usb_serial_above(device_path, sysfs_root);
    for (const char* candidate : {"wwid", "device/wwid"}) {
        disk.wwid = read_text(paths::join(disk_dir, candidate));
        if (!disk.wwid.empty()) break;
    }
    disk.offline = read_text(paths::join(device_link, "state")) == "offline";
}

std::optional<LoopBacking> read_loop(const std::string& disk_dir) {
    const std::string loop_dir = paths::join(disk_dir, "loop");
    auto file = read_raw(paths::join(loop_dir, "backing_file"));
    if (!file) return std::nullopt;
    LoopBacking backing;
    // The kernel prints the path as it is, so only the final line feed is padding.
    backing.file = *file;
    // One line feed is removed and nothing else, because a file name may itself end in a space or
    // line feed: "/img/a \n" becomes "/img/a ".
    if (backing.file.ends_with('\n')) backing.file.pop_back();
    if (backing.file.empty()) return std::nullopt;
    backing.offset = read_number<std::uint64_t>(paths::join(loop_dir, "offset")).value_or(0);
    // A path that still resolves to a regular file or a block device is the file the loop device
    // reads (sysfs names the current path); one that was unlinked says so and tells nothing.
    struct stat status {};
    // A NUL inside the path would cut it short in c_str(), and lstat would then examine a
    // different file.
    if (!backing.file.ends_with(" (deleted)") && backing.file.find('\0') == std::string::npos &&
        ::lstat(backing.file.c_str(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
        // Device and inode together identify the backing file. read_disk drops a loop device for
        // which they were not set.
        backing.file_device = static_cast<std::uint64_t>(status.st_dev);
        backing.file_inode = static_cast<std::uint64_t>(status.st_ino);
    }
    return backing;
}

// Returning nullopt leaves the disk out of the snapshot, together with its partitions.
std::optional<BlockDevice> read_disk(const std::string& name, const std::string& sysfs_root) {
    const std::string dir = paths::join(paths::join(sysfs_root, "block"), name);
    // An idle loop device (no backing file, so no loop directory) holds no medium: nothing more of
    // it is read. A machine keeps many of them.
    std::optional<LoopBacking> loop;
    if (name.starts_with("loop")) {
        loop = read_loop(dir);
        if (!loop) return std::nullopt;
    }
    if (read_flag(paths::join(dir, "hidden"))) return std::nullopt;
    auto dev = read_dev(paths::join(dir, "dev"));
    if (!dev) return std::nullopt;
    BlockDevice disk;
    disk.name = name;
    // A whole disk names itself here and a partition names its parent, so this field groups a disk
    // with its partitions.
    disk.disk = name;
    disk.major = dev->first;
    disk.minor = dev->second;
    disk.diskseq = read_number<std::uint64_t>(paths::join(dir, "diskseq"));
    // Sysfs counts in units of 512 bytes whatever the logical block size: 2048 means 1048576
    // bytes, on a disk with 4096-byte blocks too. A missing size becomes 0.
    disk.size_bytes = read_number<std::uint64_t>(paths::join(dir, "size")).value_or(0) * 512;
    disk.read_only = read_flag(paths::join(dir, "ro"));
    disk.removable = read_flag(paths::join(dir, "removable"));
    disk.logical_block_size = read_number<std::uint32_t>(paths::join(dir, "queue/logical_block_size"));
    // Assigned only when the attribute could be read, so an unknown value is not mistaken for a
    // disk that does not rotate.
    if (auto rotational = read_number<unsigned>(paths::join(dir, "queue/rotational")))
        disk.rotational = *rotational == 1;

    if (loop && disk.major == loop_major) {
        disk.loop = std::move(loop);
        // An unbound loop device has no medium at all; nor has one whose backing file can no longer
        // be examined (deleted, or on a filesystem that was detached or stopped answering), as a
        // disk pulled out of its reader has none.
        if (!disk.loop || !disk.loop->file_device) return std::nullopt;
        disk.origin = Origin::Loop;
    } else if (exists(paths::join(dir, "dm"))) {
        disk.origin = Origin::Mapper;
        disk.mapper_uuid = read_text(paths::join(dir, "dm/uuid"));
    } else if (exists(paths::join(dir, "md"))) {
        disk.origin = Origin::Raid;
    } else if (exists(paths::join(dir, "device"))) {
        disk.origin = Origin::Hardware;
        read_hardware(disk, dir, sysfs_root);
    }
    // The slaves directory lists the devices that a mapper or RAID device is built on.
    if (disk.origin == Origin::Mapper || disk.origin == Origin::Raid) disk.slaves = entries(paths::join(dir, "slaves"));
    return disk;
}

std::string partition_name_of(const std::string& uevent) {
    std::string_view rest = uevent;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The name is not trimmed: the line "PARTNAME=EFI system" gives "EFI system", and spaces
        // at either end would be kept.
        if (line.starts_with("PARTNAME=")) return text::utf8_lossy(line.substr(9));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads keep this from throwing: a directory that cannot be opened gives an
    // empty list, and an error midway ends the list there.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    // The order is by bytes, not by number, so "sda10" comes before "sda2".
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> partition_entries(const std::string& disk_dir, std::string_view disk_name) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(disk_dir, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        std::error_code kind_error;
        // For "sda" this keeps directories such as "sda1" and passes over "queue" or "power". It
        // is only a first sieve; read_snapshot still asks for a partition number.
        if (name.size() <= disk_name.size() || !name.starts_with(disk_name) || !it->is_directory(kind_error)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The pointer refers into devices, so it is valid only while that vector is left unchanged. No
// match gives null.
const BlockDevice* Snapshot::find(std::string_view name) const {
    for (const auto& device : devices)
        if (device.name == name) return &device;
    return nullptr;
}

const BlockDevice* Snapshot::find(std::uint32_t major, std::uint32_t minor) const {
    for (const auto& device : devices)
        if (device.major == major && device.minor == minor) return &device;
    return nullptr;
}

errors::IoResult<Snapshot> read_snapshot(const std::string& sysfs_root) {
    const std::string block_dir = paths::join(sysfs_root, "block");
    std::error_code error;
    if (!fs::is_directory(block_dir, error))
        return errors::fail(errors::make(errors::IoErrorKind::NotFound, "no block devices at " + block_dir));
    Snapshot snapshot;
    for (const std::string& name : entries(block_dir)) {
        auto disk = read_disk(name, sysfs_root);
        if (!disk) continue;
        const std::string dir = paths::join(block_dir, name);
        std::vector<BlockDevice> partitions;
        for (const std::string& child : partition_entries(dir, name)) {
            const std::string child_dir = paths::join(dir, child);
            auto number = read_number<std::uint32_t>(paths::join(child_dir, "partition"));
            auto dev = read_dev(paths::join(child_dir, "dev"));
            // A directory that merely shares the disk's name prefix has no partition number and is
            // dropped here.
            if (!number || !dev) continue;
            BlockDevice part;
            part.name = child;
            part.disk = disk->name;
            part.partition = number;
            part.major = dev->first;
            part.minor = dev->second;
            // These values are taken from the parent disk. Model, serials and loop backing are not
            // copied and must be looked up through part.disk.
            part.diskseq = disk->diskseq;
            part.size_bytes = read_number<std::uint64_t>(paths::join(child_dir, "size")).value_or(0) * 512;
            part.read_only = read_flag(paths::join(child_dir, "ro"));
            part.removable = disk->removable;
            part.logical_block_size = disk->logical_block_size;
            part.rotational = disk->rotational;
            part.offline = disk->offline;
            part.origin = disk->origin;
            part.transport = disk->transport;
            if (auto uevent = read_raw(paths::join(child_dir, "uevent"))) part.partition_name = partition_name_of(*uevent);
            partitions.push_back(std::move(part));
        }
        // Sorting by number undoes the name order, so partition 2 precedes partition 10. The
        // dereference is sound because entries without a number were skipped above.
        std::sort(partitions.begin(), partitions.end(),
                  [](const BlockDevice& a, const BlockDevice& b) { return *a.partition < *b.partition; });
        // The disk is moved out only now, since the loop above still reads its fields.
        snapshot.devices.push_back(std::move(*disk));
        for (auto& part : partitions) snapshot.devices.push_back(std::move(part));
    }
    return snapshot;
}

}  // namespace oskavel_desktop::linux_host::block_devices
