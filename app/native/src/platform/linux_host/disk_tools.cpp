#include "platform/linux_host/disk_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/digest.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "domain/volumes/plist.hpp"
#include "platform/linux_host/fuse_volumes.hpp"
#include "platform/linux_host/property_lists.hpp"
#include "platform/linux_host/superblocks.hpp"

namespace oskavel_desktop::linux_host::disk_tools {

namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace process = oskavel_core::base::process;
namespace text = oskavel_core::base::text;
namespace tools = volumes::tools;
using block_devices::BlockDevice;
using block_devices::Origin;
using block_devices::Transport;
using machine::Machine;
using property_lists::Document;

namespace {

tools::Output answer(int code, std::string out, std::string err = {}) {
    tools::Output output;
    output.status.code = code;
    output.stdout_bytes = std::move(out);
    output.stderr_bytes = std::move(err);
    return output;
}

tools::Output not_found(std::string_view what) { return answer(1, {}, "Could not find disk: " + std::string(what) + "\n"); }

tools::Output usage(std::string_view tool) { return answer(1, {}, "Usage error: " + std::string(tool) + " does not answer these arguments\n"); }

std::string identifier(const BlockDevice& device) { return disk_names::identifier(*disk_names::name_of(device)); }

const char* bus_protocol(Transport transport) {
    switch (transport) {
        case Transport::Usb: return "USB";
        case Transport::Sata: return "SATA";
        case Transport::Nvme: return "NVMe";
        case Transport::Scsi: return "SCSI";
        case Transport::SecureDigital: return "Secure Digital";
        case Transport::Mmc: return "MMC";
        case Transport::VirtIo: return "VirtIO";
        case Transport::Iscsi: return "iSCSI";
        case Transport::FibreChannel: return "Fibre Channel";
        case Transport::Unknown: break;
    }
    return nullptr;
}

std::string media_name(const BlockDevice& device, const BlockDevice& disk) {
    if (!device.whole()) return device.partition_name;
    if (disk.origin == Origin::Loop && disk.loop && !disk.loop->file.starts_with("/dev/") &&
        !disk.loop->file.ends_with(" (deleted)"))
        return std::string(paths::file_name(disk.loop->file).value_or(""));
    // "ATA" is what libata puts in the SCSI vendor field for every SATA disk.
    std::string name = disk.vendor == "ATA" ? std::string() : disk.vendor;
    if (!disk.model.empty()) name += (name.empty() ? "" : " ") + disk.model;
    return name;
}

// The mount that names a device in its disk information: the first one showing the whole
// filesystem, else the first at all.
const machine::DiskMount* first_mount(const std::vector<machine::DiskMount>& mounts, const BlockDevice& device) {
    const machine::DiskMount* first = nullptr;
    for (const auto& mount : mounts) {
        if (mount.device != &device || !mount.nameable) continue;
        if (mount.mount->root == "/") return &mount;
        if (first == nullptr) first = &mount;
    }
    return first;
}

// The head of a device that its disk information is read from, and the medium it lies on.
struct Head {
    std::string node;
    std::string medium;  // the whole disk and its sequence number
    std::optional<std::uint64_t> sequence;
};

// None for an empty device, nor for a disk with partitions, which starts with its partition table.
std::optional<Head> head_of(const Machine& machine, const BlockDevice& device) {
    if (device.size_bytes == 0) return std::nullopt;
    for (const auto& other : machine.devices().devices)
        if (device.whole() && !other.whole() && other.disk == device.name) return std::nullopt;
    const BlockDevice& disk = *machine.devices().disk_of(device);
    // The disk's sequence number tells a new medium in the same slot from the one that hung.
    return Head{machine.node_of(device), disk.name + "#" + std::to_string(disk.diskseq.value_or(0)), disk.diskseq};
}

// A head read ahead for an inventory; whoever asks for it waits until `answer_by` at most.
struct HeadArrival {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    std::optional<superblocks::Facts> facts;
    std::chrono::steady_clock::time_point answer_by;
};

using HeadKey = std::tuple<const superblocks::BoundedReader*, std::string, std::string>;

// The superblock facts read while a view is held: one inventory asks about the same device many
// times (its mounts, then every disk) and reads its head once. Keyed by reader, node and medium.
// `coming` holds the heads read ahead for the inventory, until they are asked for.
struct HeldFacts {
    int depth = 0;
    std::map<HeadKey, std::optional<superblocks::Facts>> read;
    std::map<HeadKey, std::shared_ptr<HeadArrival>> coming;

    void forget() {
        read.clear();
        coming.clear();
    }
};

thread_local HeldFacts held_facts;

// Within an inventory (a held view) no device's head is waited for longer than `patience`.
std::optional<superblocks::Facts> read_head(superblocks::BoundedReader& reader, const Head& head,
                                            std::chrono::milliseconds limit, std::chrono::milliseconds patience) {
    if (held_facts.depth == 0) return reader.read(head.node, head.medium, limit, head.sequence);
    auto key = std::make_tuple(&reader, head.node, head.medium);
    if (auto found = held_facts.read.find(key); found != held_facts.read.end()) return found->second;
    std::optional<superblocks::Facts> facts;
    if (auto ahead = held_facts.coming.find(key); ahead != held_facts.coming.end()) {
        const std::shared_ptr<HeadArrival> arrival = ahead->second;
        held_facts.coming.erase(ahead);
        std::unique_lock hold(arrival->mutex);
        // Past its time the device is described without what its head says; the read goes on, and
        // a later inventory finds the head it brought in the system's cache.
        if (arrival->arrived.wait_until(hold, arrival->answer_by, [&] { return arrival->done; })) facts = arrival->facts;
    } else {
        facts = reader.read(head.node, head.medium, patience, head.sequence);
    }
    held_facts.read.emplace(std::move(key), facts);
    return facts;
}

// The machine's look and the heads read under it, held together.
class HeldView {
public:
    HeldView() { ++held_facts.depth; }
    ~HeldView() {
        if (--held_facts.depth == 0) held_facts.forget();
    }
    HeldView(const HeldView&) = delete;
    HeldView& operator=(const HeldView&) = delete;

private:
    Machine::Hold machine_;
};

// The filesystems whose superblock UUID is read (superblocks::identify).
bool superblock_holds_uuid(std::string_view type) {
    return type == "ext2" || type == "ext3" || type == "ext4" || type == "xfs" || type == "btrfs";
}

// The kernel's name for this boot, or none when it cannot be read.
std::optional<std::string> boot_id(const machine::Sources& sources) {
    auto opened = files::open_no_follow(sources.boot_id);
    if (!opened) return std::nullopt;
    auto bytes = files::read_to_end(opened->fd.get(), 64);
    if (!bytes) return std::nullopt;
    std::string_view id = *bytes;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.remove_suffix(1);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

// A filesystem without a UUID of its own (FAT, exFAT, NTFS, one whose UUID reads as zero, one this
// user cannot read) is given one, as macOS gives such volumes one: made from the boot, the disk's
// sequence number, which is new for every medium in a boot, the partition number and the size. It
// stays the same while the medium stays attached, mounted or not, and belongs to no other medium:
// sequence numbers start again at each boot, so without the boot another card in the same reader
// could take it after a restart. None when the boot cannot be named.
std::optional<std::string> stand_in_volume_uuid(const Machine& machine, const BlockDevice& disk,
                                                const BlockDevice& device) {
    const auto boot = boot_id(machine.sources());
    if (!boot || !disk.diskseq) return std::nullopt;
    const std::string named = "oskavel stand-in volume " + *boot + " " + std::to_string(*disk.diskseq) + " " +
                              std::to_string(disk.major) + ":" + std::to_string(disk.minor) + " " +
                              std::to_string(device.partition.value_or(0)) + " " + std::to_string(device.size_bytes);
    const auto digest = oskavel_core::base::digest::sha256(named);
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x80);  // version 8: made by us
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // the RFC variant
    return superblocks::format_uuid(bytes);
}

// Whether reaching `mount`'s mount point would go through a FUSE filesystem, one mounted on the
// way to it or over it: looking a name up there, or the folder's status, asks its driver, a process
// that may never answer.
bool reached_through_fuse(const Machine& machine, const mount_table::Mount& mount) {
    return std::any_of(machine.mounts().begin(), machine.mounts().end(), [&](const mount_table::Mount& other) {
        return &other != &mount && other.fuse() && paths::starts_with(mount.mount_point, other.mount_point);
    });
}

// The root of `mount`, opened to ask the kernel about its filesystem; empty unless the mount
// point's own names, followed without a link, still lead to that very mount's root. The folders on
// the way may be a user's, who could put a link there to another filesystem, a FUSE one among them.
files::UniqueFd open_mount_root(const Machine& machine, const mount_table::Mount& mount) {
    if (reached_through_fuse(machine, mount)) return {};
    auto reached = files::open_directory_without_links(mount.mount_point);
    if (!reached) return {};
    // Not asked of the filesystem: a FUSE driver might never answer.
    struct statx status {};
    if (::statx(reached->fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0 || status.stx_mnt_id != mount.id ||
        (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
        return {};
    const std::string through = "/proc/self/fd/" + std::to_string(reached->fd.get());
    return files::UniqueFd(::open(through.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A memory filesystem lies on no disk. One the kernel names with a UUID of its own (tmpfs on
// recent kernels draws one at each mount) is given a disk of its own, named past any sequence
// number the kernel hands out and by its device number, so that a folder there can be verified
// like one on a disk; the UUID makes its medium, so a remount, which empties it, is a new one.
constexpr std::uint64_t kMemoryDisks = std::uint64_t{1} << 62;

struct MemoryDisk {
    const mount_table::Mount* mount = nullptr;  // a mount that shows the filesystem at its mount point
    disk_names::DiskName name;
    std::string uuid;
    std::uint64_t size_bytes = 0;
};

std::optional<MemoryDisk> memory_disk(const Machine& machine, const mount_table::Mount& mount) {
    if (mount.fstype != "tmpfs" || mount.major != 0 || !machine::nameable_mount_point(mount.mount_point))
        return std::nullopt;
    // Reached as any mount's root is asked about: no link followed, no FUSE driver asked, and a
    // mount point covered by a later mount does not answer for this one.
    const files::UniqueFd opened = open_mount_root(machine, mount);
    if (!opened) return std::nullopt;
    struct stat status {};
    struct statvfs stats {};
    if (::fstat(opened.get(), &status) != 0 || ::major(status.st_dev) != 0 || ::minor(status.st_dev) != mount.minor ||
        ::fstatvfs(opened.get(), &stats) != 0)
        return std::nullopt;
    auto asked = superblocks::filesystem_uuid_of(opened.get());
    if (!asked.uuid) return std::nullopt;
    return MemoryDisk{&mount, {kMemoryDisks + mount.minor, std::nullopt}, std::move(*asked.uuid),
                      static_cast<std::uint64_t>(static_cast<unsigned __int128>(stats.f_blocks) * stats.f_frsize)};
}

std::vector<MemoryDisk> memory_disks(const Machine& machine) {
    std::vector<MemoryDisk> out;
    for (const auto& mount : machine.mounts()) {
        if (std::any_of(out.begin(), out.end(), [&](const MemoryDisk& d) { return d.mount->minor == mount.minor; }))
            continue;
        if (auto disk = memory_disk(machine, mount)) out.push_back(std::move(*disk));
    }
    return out;
}

std::optional<MemoryDisk> find_memory_disk(const Machine& machine, const disk_names::DiskName& name) {
    if (name.disk < kMemoryDisks || name.slice) return std::nullopt;
    for (const auto& mount : machine.mounts())
        if (mount.major == 0 && kMemoryDisks + mount.minor == name.disk)
            if (auto disk = memory_disk(machine, mount)) return disk;
    return std::nullopt;
}

tools::Output memory_disk_info(const MemoryDisk& disk) {
    const std::string id = disk_names::identifier(disk.name);
    Document document(Document::Root::Dict);
    auto info = document.root();
    info.string("DeviceIdentifier", id);
    info.string("ParentWholeDisk", id);
    info.boolean("Whole", true);
    info.integer("TotalSize", disk.size_bytes);
    info.boolean("MediaPresent", true);
    info.boolean("DevicePresent", true);
    info.boolean("RemovableMedia", false);
    info.boolean("MediaReadOnly", disk.mount->read_only());
    info.string("VirtualOrPhysical", "Virtual");
    info.string("MediaName", disk.mount->fstype);
    info.string("MountPoint", disk.mount->mount_point);
    info.string("FilesystemType", disk.mount->fstype);
    info.boolean("VolumeReadOnly", disk.mount->read_only());
    info.string("VolumeUUID", disk.uuid);
    return answer(0, document.xml());
}

tools::Output diskutil_info(const Machine& machine, superblocks::BoundedReader& reader, std::chrono::milliseconds limit,
                            std::chrono::milliseconds patience, std::string_view target) {
    auto name = disk_names::parse(target);
    if (name)
        if (auto memory = find_memory_disk(machine, *name)) return memory_disk_info(*memory);
    const BlockDevice* device = name ? disk_names::find(machine.devices(), *name) : nullptr;
    if (device == nullptr) return not_found(target);
    const BlockDevice& disk = *machine.devices().disk_of(*device);
    const auto mounts = machine.disk_mounts();
    const machine::DiskMount* mounted = first_mount(mounts, *device);

    Document document(Document::Root::Dict);
    auto info = document.root();
    info.string("DeviceIdentifier", identifier(*device));
    info.string("ParentWholeDisk", identifier(disk));
    info.boolean("Whole", device->whole());
    info.integer("TotalSize", device->size_bytes);
    if (disk.logical_block_size) info.integer("DeviceBlockSize", *disk.logical_block_size);
    if (device->size_bytes > 0) info.boolean("MediaPresent", true);
    else if (disk.removable) info.boolean("MediaPresent", false);
    info.boolean("DevicePresent", !disk.offline);
    info.boolean("RemovableMedia", disk.removable);
    if (disk.origin == Origin::Hardware) {
        if (disk.transport == Transport::Usb || disk.transport == Transport::SecureDigital) info.boolean("Ejectable", true);
        if (disk.transport != Transport::Unknown) info.boolean("Internal", disk.transport != Transport::Usb);
    }
    if (disk.rotational) info.boolean("SolidState", !*disk.rotational);
    info.boolean("MediaReadOnly", device->read_only);
    info.string("VirtualOrPhysical", Machine::physical(disk) ? "Physical" : "Virtual");
    if (disk.origin == Origin::Hardware)
        if (const char* protocol = bus_protocol(disk.transport)) info.string("BusProtocol", protocol);
    if (auto media = media_name(*device, disk); !media.empty()) info.string("MediaName", media);
    if (auto stores = machine.physical_stores(*device); !stores.empty()) {
        auto list = info.array("APFSPhysicalStores");
        for (const BlockDevice* store : stores) {
            if (!disk_names::name_of(*store)) continue;
            list.add_dict().string("APFSPhysicalStore", identifier(*store));
        }
    }
    if (disk.origin == Origin::Raid) info.boolean("RAIDMaster", true);

    std::optional<superblocks::Facts> facts;
    if (const auto head = head_of(machine, *device)) facts = read_head(reader, *head, limit, patience);

    std::optional<std::string> encryption;
    if (disk.origin == Origin::Mapper && device->whole() && disk.mapper_uuid.starts_with("CRYPT-")) encryption = "dm-crypt";
    else if (facts && facts->encryption) encryption = facts->encryption;
    if (encryption) info.string("Encryption", *encryption);

    std::optional<std::string> fstype = facts ? facts->type : std::nullopt;
    std::optional<std::string> uuid = facts ? facts->uuid : std::nullopt;
    bool own_uuid_unread = false;
    std::optional<std::string> label = facts ? facts->label : std::nullopt;
    if (mounted != nullptr) {
        info.string("MountPoint", mounted->mount->mount_point);
        // FUSE's own type ("fuseblk") says nothing of the filesystem its driver serves.
        if (!mounted->fuse || !fstype) fstype = mounted->mount->fstype;
        info.boolean("VolumeReadOnly", mounted->mount->read_only());
        // Only for the filesystems whose superblock holds their UUID, which a user who can read the
        // node finds there: the kernel names some others that the superblock reader does not.
        const bool ask_uuid = !facts && superblock_holds_uuid(*fstype);
        // A user who cannot read the node still has the label from the kernel; never from a FUSE
        // driver, which may not answer.
        const bool ask_label = !facts && !mounted->fuse;
        const files::UniqueFd root = ask_uuid || ask_label ? open_mount_root(machine, *mounted->mount) : files::UniqueFd();
        if (ask_uuid) {
            auto asked = root ? superblocks::filesystem_uuid_of(root.get()) : superblocks::MountedUuid{};
            uuid = std::move(asked.uuid);
            own_uuid_unread = !asked.answered;
        }
        if (ask_label && root) label = superblocks::mounted_filesystem_label(root.get());
    }
    // A filesystem with a UUID of its own that could not be read gets none, not a stand-in that a
    // user who can read it would never see; one the kernel says has none gets the stand-in that
    // such a user sees.
    if (fstype && !uuid && !own_uuid_unread) uuid = stand_in_volume_uuid(machine, disk, *device);
    if (fstype) info.string("FilesystemType", *fstype);
    if (label) info.string("VolumeName", *label);
    if (uuid) info.string("VolumeUUID", *uuid);
    return answer(0, document.xml());
}

std::vector<const BlockDevice*> named_devices(const Machine& machine, bool physical_only) {
    std::vector<const BlockDevice*> out;
    for (const auto& device : machine.devices().devices) {
        if (!disk_names::name_of(device)) continue;
        if (physical_only && !Machine::physical(*machine.devices().disk_of(device))) continue;
        out.push_back(&device);
    }
    std::sort(out.begin(), out.end(), [](const BlockDevice* a, const BlockDevice* b) {
        return std::pair(*a->diskseq, a->partition.value_or(0)) < std::pair(*b->diskseq, b->partition.value_or(0));
    });
    return out;
}

// Under a hold, the mount listing and `diskutil list` are how an inventory begins: it asks next
// for the information of the mounted devices, then of every device listed, one after another.
// Their heads are read from now on, each disk's devices in turn on a thread of the disk's own and
// the disks side by side, so that a disk that is slow to answer, or does not answer at all, keeps
// only its own devices waiting, and those no longer than `patience`.
void read_heads_ahead(const Machine& machine, const std::shared_ptr<superblocks::BoundedReader>& reader,
                      std::chrono::milliseconds patience) {
    if (held_facts.depth == 0) return;
    struct Job {
        Head head;
        std::shared_ptr<HeadArrival> arrival;
    };
    std::map<std::string, std::vector<Job>> by_disk;
    const auto answer_by = std::chrono::steady_clock::now() + patience;
    for (const BlockDevice* device : named_devices(machine, false)) {
        auto head = head_of(machine, *device);
        if (!head) continue;
        auto key = std::make_tuple(reader.get(), head->node, head->medium);
        if (held_facts.read.contains(key) || held_facts.coming.contains(key)) continue;
        auto arrival = std::make_shared<HeadArrival>();
        arrival->answer_by = answer_by;
        held_facts.coming.emplace(std::move(key), arrival);
        by_disk[head->medium].push_back(Job{std::move(*head), std::move(arrival)});
    }
    for (auto& [medium, jobs] : by_disk) {
        try {
            std::thread([reader, answer_by, jobs]() {
                for (const Job& job : jobs) {
                    std::optional<superblocks::Facts> facts;
                    // No longer than the inventory waits: the reader then counts a read that has
                    // not come as hanging, and later inventories wait neither for its disk nor
                    // here. Past that time nobody takes an answer.
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        answer_by - std::chrono::steady_clock::now());
                    if (left.count() > 0) {
                        try {
                            facts = reader->read(job.head.node, job.head.medium, left, job.head.sequence);
                        } catch (...) {
                            // Out of memory: the device's facts stay unknown.
                        }
                    }
                    std::lock_guard hold(job.arrival->mutex);
                    job.arrival->facts = std::move(facts);
                    job.arrival->done = true;
                    job.arrival->arrived.notify_all();
                }
            }).detach();
        } catch (...) {
            // No thread to be had: these heads are read when asked for, as they are without a hold.
            for (const Job& job : jobs) held_facts.coming.erase(std::make_tuple(reader.get(), job.head.node, medium));
        }
    }
}

tools::Output diskutil_list(const Machine& machine, bool physical_only) {
    const auto devices = named_devices(machine, physical_only);
    Document document(Document::Root::Dict);
    const auto memory = physical_only ? std::vector<MemoryDisk>{} : memory_disks(machine);
    auto all = document.root().array("AllDisks");
    for (const BlockDevice* device : devices) all.add_string(identifier(*device));
    for (const MemoryDisk& disk : memory) all.add_string(disk_names::identifier(disk.name));
    auto whole = document.root().array("WholeDisks");
    for (const BlockDevice* device : devices)
        if (device->whole()) whole.add_string(identifier(*device));
    for (const MemoryDisk& disk : memory) whole.add_string(disk_names::identifier(disk.name));
    return answer(0, document.xml());
}

tools::Output ioreg(const Machine& machine) {
    Document document(Document::Root::Array);
    for (const BlockDevice* disk : named_devices(machine, true)) {
        if (!disk->whole()) continue;
        auto storage = document.root().add_dict();
        storage.string("IOObjectClass", "IOBlockStorageDevice");
        if (disk->origin == Origin::Loop && disk->loop && disk->loop->file_device && disk->loop->file_inode) {
            const auto device = static_cast<dev_t>(*disk->loop->file_device);
            storage.string("Serial Number", "backing file " + std::to_string(::major(device)) + ":" +
                                                std::to_string(::minor(device)) + " inode " +
                                                std::to_string(*disk->loop->file_inode) + " offset " +
                                                std::to_string(disk->loop->offset));
        }
        if (!disk->serial.empty()) storage.string("Serial Number", disk->serial);
        if (!disk->usb_serial.empty()) storage.string("USB Serial Number", disk->usb_serial);
        if (!disk->wwid.empty()) storage.string("WWN", disk->wwid);
        if (!disk->model.empty()) storage.string("Product Name", disk->model);
        auto media = storage.array("IORegistryEntryChildren").add_dict();
        media.string("IOObjectClass", "IOMedia");
        media.string("BSD Name", identifier(*disk));
        media.boolean("Whole", true);
        media.integer("Size", disk->size_bytes);
    }
    for (const MemoryDisk& disk : memory_disks(machine)) {
        auto storage = document.root().add_dict();
        storage.string("IOObjectClass", "IOBlockStorageDevice");
        storage.string("Serial Number", "memory filesystem " + disk.uuid);
        auto media = storage.array("IORegistryEntryChildren").add_dict();
        media.string("IOObjectClass", "IOMedia");
        media.string("BSD Name", disk_names::identifier(disk.name));
        media.boolean("Whole", true);
        media.integer("Size", disk.size_bytes);
    }
    return answer(0, document.xml());
}

std::vector<std::string_view> option_words(std::string_view options) {
    std::vector<std::string_view> words;
    while (!options.empty()) {
        const auto comma = options.find(',');
        if (comma != 0) words.push_back(options.substr(0, comma));
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return words;
}

bool restriction_word(std::string_view word) {
    return std::find(std::begin(tools::mount_restrictions), std::end(tools::mount_restrictions), word) !=
           std::end(tools::mount_restrictions);
}

// What mounting `mount` again as it is takes besides read-only and the restrictions: the mount's
// other flags (its access-time rule, nosymfollow, …) and the filesystem's own options, as
// mount(8) takes them. The kernel writes a comma, space or backslash inside a value in octal,
// so a word is never more than one option.
std::vector<std::string> filesystem_options(const mount_table::Mount& mount) {
    std::vector<std::string> words;
    auto add = [&](std::string_view word) {
        if (word == "ro" || word == "rw" || restriction_word(word)) return;
        if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
    };
    for (std::string_view word : option_words(mount.options)) add(word);
    // Without either word the mount updates access times always, which mount(8) no longer makes
    // the default.
    if (!mount.has_option("noatime") && !mount.has_option("relatime")) add("strictatime");
    for (std::string_view word : option_words(mount.super_options)) add(word);
    return words;
}

tools::Output mount_list(const Machine& machine, const Settings& settings) {
    std::string out;
    auto line = [&](const BlockDevice& device, const mount_table::Mount& mount, std::string_view type,
                     const std::vector<std::string>& options) {
        out += "/dev/" + identifier(device) + " on " + mount.mount_point + " (" + std::string(type) + ", local";
        for (std::string_view restriction : tools::mount_restrictions)
            if (mount.has_option(restriction)) out += ", " + std::string(restriction);
        out += std::string(mount.read_only() ? ", read-only" : "");
        for (const auto& option : options) out += ", " + option;
        out += ")\n";
    };
    for (const auto& mount : machine.disk_mounts()) {
        if (!mount.nameable) continue;
        if (!mount.fuse) {
            line(*mount.device, *mount.mount, mount.mount->fstype, filesystem_options(*mount.mount));
            continue;
        }
        // An NTFS volume served by root's own ntfs-3g can be given back with the driver's options.
        // Any other FUSE volume is mounted all the same and listed with its mount's flags alone:
        // unmountDisk refuses to take it offline, saying why.
        if (mount.mount->root == "/") {
            if (auto served = fuse_volumes::served_by_ntfs3g(*mount.mount, settings.fuse)) {
                line(*mount.device, *mount.mount, fuse_volumes::ntfs3g_type, served->options);
                continue;
            }
        }
        line(*mount.device, *mount.mount, mount.mount->fstype, {});
    }
    return answer(0, std::move(out));
}

// As mountinfo writes names: space, tab, line feed and backslash in octal.
std::string escaped(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            const auto byte = static_cast<unsigned char>(c);
            out += '\\';
            out += static_cast<char>('0' + (byte >> 6));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The mount that holds a canonical path: the deepest mount point above it, and of equal ones the
// last mounted, which hides the others.
const mount_table::Mount* holder_of(const Machine& machine, const std::string& canonical) {
    const mount_table::Mount* holder = nullptr;
    for (const auto& mount : machine.mounts()) {
        if (!paths::starts_with(canonical, mount.mount_point)) continue;
        if (holder == nullptr ||
            paths::components(mount.mount_point).size() >= paths::components(holder->mount_point).size())
            holder = &mount;
    }
    return holder;
}

// An overlay's upper layer, from its options as mountinfo writes them (commas, spaces and
// backslashes in octal); none for an overlay that cannot be written.
std::optional<std::string> overlay_upper(const mount_table::Mount& mount) {
    for (std::string_view word : option_words(mount.super_options)) {
        if (!word.starts_with("upperdir=")) continue;
        word.remove_prefix(9);
        std::string path;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '\\' && i + 3 < word.size() &&
                std::all_of(word.begin() + i + 1, word.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
                path.push_back(static_cast<char>((word[i + 1] - '0') * 64 + (word[i + 2] - '0') * 8 + (word[i + 3] - '0')));
                i += 3;
            } else {
                path.push_back(word[i]);
            }
        }
        return path;
    }
    return std::nullopt;
}

// The disk a mount's writes land on, as the inventory names it ("/dev/disk4s1"): its block
// device; for FUSE on a block device (ntfs-3g) that device; for a memory filesystem its own disk;
// for an overlay the disk of its upper layer, where everything written into it goes. None for a
// network filesystem and whatever else lies on no disk it can name.
std::optional<std::string> disk_of_mount(const Machine& machine, const mount_table::Mount& mount, int depth = 0) {
    const BlockDevice* block = machine.device_of(mount);
    if (block == nullptr) block = machine.fuse_device_of(mount);
    if (block != nullptr) {
        if (!disk_names::name_of(*block)) return std::nullopt;
        return "/dev/" + identifier(*block);
    }
    if (auto memory = memory_disk(machine, mount)) return "/dev/" + disk_names::identifier(memory->name);
    if (mount.fstype != "overlay" || depth >= 4) return std::nullopt;
    const auto upper = overlay_upper(mount);
    if (!upper || !paths::is_absolute(*upper)) return std::nullopt;
    // Only where the name still leads to the layer the kernel writes to: through the filesystem
    // that held it when the overlay was mounted, not one mounted over it since (later in the
    // table), and without a link anywhere on the way, which is not followed either (root answers
    // this too, and the folders on the way may be a user's).
    const auto& all = machine.mounts();
    const mount_table::Mount* holder = holder_of(machine, *upper);
    if (holder == nullptr || holder - all.data() >= &mount - all.data()) return std::nullopt;
    auto disk = disk_of_mount(machine, *holder, depth + 1);
    if (!disk) return std::nullopt;
    auto layer = files::open_directory_without_links(*upper);
    struct statx status {};
    if (!layer || ::statx(layer->fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0 || status.stx_mnt_id != holder->id)
        return std::nullopt;
    return disk;
}

tools::Output df(const Machine& machine, const std::string& path) {
    auto canonical = paths::canonicalize(path);
    if (!canonical) return answer(1, {}, "df: " + path + ": " + errors::system_message(canonical.error().os_code) + "\n");
    const mount_table::Mount* holder = holder_of(machine, *canonical);
    struct statvfs stats {};
    if (holder == nullptr || ::statvfs(canonical->c_str(), &stats) != 0) {
        const int code = holder == nullptr ? ENOENT : errno;
        return answer(1, {}, "df: " + path + ": " + errors::system_message(code) + "\n");
    }
    std::string device;
    if (auto disk = disk_of_mount(machine, *holder)) device = std::move(*disk);
    else device = holder->source.starts_with("/dev/disk") ? holder->fstype : holder->source;
    if (device.empty()) device = "none";

    const unsigned __int128 unit = stats.f_frsize;
    const auto kib = [&](unsigned __int128 blocks) { return static_cast<std::uint64_t>(blocks * unit / 1024); };
    const std::uint64_t total = kib(stats.f_blocks);
    const std::uint64_t used = kib(stats.f_blocks - std::min(stats.f_bfree, stats.f_blocks));
    const std::uint64_t available = kib(stats.f_bavail);
    const std::uint64_t share = used + available == 0 ? 0 : (used * 100 + used + available - 1) / (used + available);
    std::string out = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
    out += escaped(device) + " " + std::to_string(total) + " " + std::to_string(used) + " " +
           std::to_string(available) + " " + std::to_string(share) + "% " + escaped(holder->mount_point) + "\n";
    return answer(0, std::move(out));
}

// Why a mount of the disk could not be mounted again exactly as it was, if so.
// `driver` is the FUSE driver found for a FUSE mount.
std::optional<std::string> unrestorable(const Machine& machine, const mount_table::Mount& mount, bool nameable,
                                        const std::vector<const mount_table::Mount*>& ours,
                                        const std::expected<fuse_volumes::Served, std::string>* driver) {
    const std::string shown = text::utf8_lossy(escaped(mount.mount_point));
    if (driver != nullptr && !*driver) return shown + " is a FUSE mount " + driver->error() + "; unmount it first";
    if (!nameable) return shown + " has a mount point that cannot be named; unmount it first";
    if (mount.root != "/") return shown + " shows only a folder of its filesystem; unmount it first";
    if (driver == nullptr && !tools::filesystem_type_word(mount.fstype))
        return shown + " has a filesystem type that cannot be named to mount it again; unmount it first";
    if (driver == nullptr)
        for (const auto& option : filesystem_options(mount))
            if (auto why = tools::mount_option_refusal(mount.fstype, option))
                return shown + " has the option " + text::utf8_lossy(option) +
                       ", which cannot be given back when it is mounted again (" + *why + "); unmount it first";
    const auto& all = machine.mounts();
    const auto position = static_cast<std::size_t>(&mount - all.data());
    for (std::size_t later = position + 1; later < all.size(); ++later) {
        if (!paths::equal(all[later].mount_point, mount.mount_point)) continue;
        if (std::find(ours.begin(), ours.end(), &all[later]) == ours.end())
            return shown + " is hidden under another mount; unmount that first";
    }
    return std::nullopt;
}

// Unmounts exactly `mount`, or says why not. Its mount point may lie in folders the requester
// owns, where a folder on the way can be swapped for a link after the mount table was read; so
// the path is walked without following any link, and what it reaches must be the root of this
// very mount (mount identifier and device). The unmount then goes through the parent held open,
// naming only the last component, not followed: a descriptor of the mount itself would keep it
// busy.
std::optional<std::string> unmount_exactly(const mount_table::Mount& mount) {
    const auto parent = paths::parent(mount.mount_point);
    const auto name = paths::file_name(mount.mount_point);
    if (!parent || !name || parent->empty()) return "it is not a folder that can be unmounted";
    const std::string moved = "the path no longer leads to this volume (a folder on the way was moved or "
                              "replaced by a link), so it was left mounted";
    auto held = files::open_directory_without_links(std::string(*parent));
    if (!held) return moved;
    const std::string last(*name);
    files::UniqueFd reached(::openat(held->fd.get(), last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!reached || !mount_table::is_root_of(reached.get(), mount)) return moved;
    reached.reset();
    const std::string through = "/proc/self/fd/" + std::to_string(held->fd.get()) + "/" + last;
    if (::umount2(through.c_str(), UMOUNT_NOFOLLOW) != 0) return errors::system_message(errno);
    return std::nullopt;
}

tools::Output diskutil_unmount_disk(const Machine& machine, const Settings& settings, std::string_view target) {
    auto name = disk_names::parse(target);
    const BlockDevice* device = name ? disk_names::find(machine.devices(), *name) : nullptr;
    if (device == nullptr) return not_found(target);
    const BlockDevice* disk = machine.devices().disk_of(*device);
    const std::string disk_id = identifier(*disk);
    const std::string failed = "Unmount of " + disk_id + " failed: ";

    // The same mounts the inventory lists for this disk, FUSE mounts of its devices among them.
    std::vector<std::pair<const mount_table::Mount*, bool>> mine;
    for (const auto& mount : machine.disk_mounts())
        if (machine.backing_disk(*mount.device) == disk) mine.emplace_back(mount.mount, mount.nameable);
    std::sort(mine.begin(), mine.end());
    std::vector<const mount_table::Mount*> ours;
    for (const auto& [mount, nameable] : mine) ours.push_back(mount);
    // A FUSE driver ends once its volume is unmounted, and lets go of the device only then: each is
    // held from before the unmount, so that the disk is offline only once they all have ended.
    std::map<const mount_table::Mount*, files::UniqueFd> drivers;
    for (const auto& [mount, nameable] : mine) {
        std::optional<std::expected<fuse_volumes::Served, std::string>> driver;
        if (mount->fuse()) driver = fuse_volumes::served_by_ntfs3g(*mount, settings.fuse);
        if (auto why = unrestorable(machine, *mount, nameable, ours, driver ? &*driver : nullptr))
            return answer(1, {}, failed + *why + "\n");
        if (!driver) continue;
        // One driver serves one mount point: the same volume shown again elsewhere would come back
        // only once.
        if (std::count_if(ours.begin(), ours.end(), [&](const mount_table::Mount* other) {
                return other->fuse() && other->major == mount->major && other->minor == mount->minor;
            }) > 1)
            return answer(1, {}, failed + text::utf8_lossy(escaped(mount->mount_point)) +
                                     " is a FUSE mount shown in more than one place; unmount the others first\n");
        auto held = fuse_volumes::hold_driver(*mount, **driver, settings.fuse);
        if (!held)
            return answer(1, {}, failed + text::utf8_lossy(escaped(mount->mount_point)) +
                                     " is a FUSE mount whose driver ended or changed while it was looked at; try again\n");
        drivers.emplace(mount, std::move(held));
    }

    // Innermost first: a mount comes after the mounts it sits on.
    for (auto it = ours.rbegin(); it != ours.rend(); ++it) {
        if (auto why = unmount_exactly(**it))
            return answer(1, {}, failed + "at least one volume could not be unmounted: " + (*it)->mount_point + ": " +
                                     *why + "\n");
    }
    for (const auto& [mount, held] : drivers)
        if (!fuse_volumes::wait_for_driver_end(held, settings.mount_time_limit))
            return answer(1, {}, failed + "the driver of " + text::utf8_lossy(escaped(mount->mount_point)) +
                                     " did not let go of the device in time\n");
    return answer(0, "Unmount of all volumes on " + disk_id + " was successful\n");
}

// `mount [readOnly] [-mountOptions OPTION,…] -mountPoint MOUNTPOINT DEVICE`, split; none when the
// arguments have another shape, name an option no volume can be mounted with again, or the type
// is not one the kernel mounts by itself.
struct MountRequest {
    bool read_only = false;
    std::vector<std::string> restrictions;
    std::string mount_point;
    std::string target;
    std::string filesystem_type;       // Invocation::filesystem_type; empty: mount(8) finds it
    std::vector<std::string> options;  // the filesystem's own
};

std::optional<MountRequest> mount_request(const std::vector<std::string>& args,
                                          const std::optional<std::string>& filesystem_type) {
    MountRequest request;
    const bool ntfs3g = filesystem_type == fuse_volumes::ntfs3g_type;
    if (filesystem_type) {
        // The kernel's own driver by that name, or the system's ntfs-3g: any other FUSE type would
        // need a program of its own.
        if (!tools::filesystem_type_word(*filesystem_type) || (filesystem_type->starts_with("fuse") && !ntfs3g))
            return std::nullopt;
        request.filesystem_type = *filesystem_type;
    }
    std::size_t at = 1;
    if (at < args.size() && args[at] == "readOnly") {
        request.read_only = true;
        ++at;
    }
    if (at + 1 < args.size() && args[at] == "-mountOptions") {
        std::string_view options = args[at + 1];
        while (!options.empty()) {
            const auto comma = options.find(',');
            const std::string_view option = options.substr(0, comma);
            if (restriction_word(option)) request.restrictions.emplace_back(option);
            else if (tools::mount_option_word(request.filesystem_type, option))
                request.options.emplace_back(option);
            else return std::nullopt;
            if (comma == std::string_view::npos) break;
            options.remove_prefix(comma + 1);
        }
        at += 2;
    }
    if (args.size() != at + 3 || args[at] != "-mountPoint") return std::nullopt;
    request.mount_point = args[at + 1];
    request.target = args[at + 2];
    return request;
}

// Runs a program that mounts onto the held directory, handed to it as its descriptor 3, in its own
// process group; none when it mounted, otherwise the answer that says why not.
std::optional<tools::Output> run_mounting(const Settings& settings, process::Command command, int directory_fd,
                                          const std::string& id, std::string_view program_name) {
    command.pass_fds.push_back({directory_fd, 3});
    command.own_process_group = true;
    // Filesystems without owners of their own (FAT, exFAT) take the files' modes from the mounting
    // process's mask where no option sets them: never from whoever asked for this mount.
    // A driver that goes on serving the volume is started as the system starts one: the terminal
    // signals ignored here would keep it from installing its own handlers, which unmount cleanly.
    const bool driver = program_name == "ntfs-3g";
    command.child_setup = [driver] {
        ::umask(022);
        if (driver)
            for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGXFSZ})
                if (::signal(signal, SIG_DFL) == SIG_ERR) return 2;
        return 0;
    };
    command.child_setup_steps = {"set the file mode mask", "restore the default signal handling"};
    auto ran = process::run(std::move(command), std::chrono::steady_clock::now() + settings.mount_time_limit);
    if (!ran)
        return answer(1, {}, "Could not run " + std::string(program_name) + " for " + id + ": " + ran.error().text() + "\n");
    if (ran->timed_out) return answer(1, {}, "Mount of " + id + " did not finish in time\n");
    if (!ran->status.success()) {
        std::string detail(text::trim(text::utf8_lossy(ran->stderr_bytes)));
        return answer(1, {}, "Mount of " + id + " failed" + (detail.empty() ? "" : ": " + detail) + "\n");
    }
    return std::nullopt;
}

bool fuse_mounted_at(const Machine& machine, const BlockDevice& device, const std::string& mount_point) {
    for (const auto& mount : machine.disk_mounts())
        if (mount.fuse && mount.device == &device && mount.mount->root == "/" &&
            paths::equal(mount.mount->mount_point, mount_point))
            return true;
    return false;
}

// The system's ntfs-3g, run as mount(8) is, with a clean environment; then the mount is looked
// for, since the driver goes on in the background once it has mounted.
tools::Output ntfs3g_mount(const Settings& settings, const Machine& machine, const BlockDevice& device,
                           const std::string& id, const std::string& mount_point, const std::string& options,
                           int directory_fd) {
    if (auto why = fuse_volumes::untrusted_program(settings.fuse.program))
        return answer(1, {}, "Mount of " + id + " needs " + settings.fuse.program +
                                 ", which cannot be run by the administrator: " + *why + "\n");
    process::Command command;
    command.program = settings.fuse.program;
    command.args = {"-o", options, machine.node_of(device), "/proc/self/fd/3"};
    command.environment = std::vector<std::string>{};
    if (auto failed = run_mounting(settings, std::move(command), directory_fd, id, "ntfs-3g")) return *failed;
    Machine::forget_held();
    auto after = Machine::current(settings.sources);
    const BlockDevice* again = after ? (*after)->devices().find(device.major, device.minor) : nullptr;
    if (again == nullptr || !fuse_mounted_at(**after, *again, mount_point))
        return answer(1, {}, "Mount of " + id + " through ntfs-3g ended without the volume at " + mount_point + "\n");
    return answer(0, "Volume on " + id + " mounted\n");
}

tools::Output diskutil_mount(const Machine& machine, const Settings& settings, const MountRequest& request,
                             std::optional<int> directory_fd) {
    auto name = disk_names::parse(request.target);
    const BlockDevice* device = name ? disk_names::find(machine.devices(), *name) : nullptr;
    if (device == nullptr) return not_found(request.target);
    const std::string id = identifier(*device);
    const std::string& mount_point = request.mount_point;
    if (!paths::is_absolute(mount_point) || mount_point.find('\0') != std::string::npos)
        return answer(1, {}, "Mount point must be an absolute path: " + text::utf8_lossy(mount_point) + "\n");
    for (const auto& mount : machine.disk_mounts())
        if (!mount.fuse && mount.device == device && mount.mount->root == "/" &&
            paths::equal(mount.mount->mount_point, mount_point))
            return answer(0, "Volume on " + id + " is already mounted at " + mount_point + "\n");
    const bool ntfs3g = request.filesystem_type == fuse_volumes::ntfs3g_type;
    if (ntfs3g && fuse_mounted_at(machine, *device, mount_point))
        return answer(0, "Volume on " + id + " is already mounted at " + mount_point + "\n");
    // Root mounts here into folders the requester may own: a name looked up now could lead through
    // a link planted since the caller checked it, so only the directory it holds is mounted onto.
    if (!directory_fd) return answer(1, {}, "Mount of " + id + " needs its mount point held open\n");

    std::string options = request.read_only ? "ro" : "rw";
    for (const auto& restriction : request.restrictions) options += "," + restriction;
    for (const auto& option : request.options) options += "," + option;
    if (ntfs3g) return ntfs3g_mount(settings, machine, *device, id, mount_point, options, *directory_fd);
    process::Command command;
    command.program = settings.mount_program;
    // Not canonicalized: mount(8) would turn the descriptor's name back into a path. Always the
    // kernel's driver (-i), never a helper program: without a type (a record from before types were
    // kept) mount(8) probes the device, which the requester may have rewritten while it was off,
    // and would run as root whatever /sbin/mount.TYPE matches what it reads as now.
    command.args = {"--no-canonicalize", "-i"};
    // The type as it was mounted, not what the device reads as now.
    if (!request.filesystem_type.empty()) command.args.insert(command.args.end(), {"-t", request.filesystem_type});
    command.args.insert(command.args.end(), {"-o", options, machine.node_of(*device), "/proc/self/fd/3"});
    if (auto failed = run_mounting(settings, std::move(command), *directory_fd, id, "mount")) return *failed;
    return answer(0, "Volume on " + id + " mounted\n");
}

}  // namespace

errors::IoResult<tools::Output> LinuxDiskTools::run(const tools::Invocation& invocation) {
    const auto& program = invocation.program;
    const auto& args = invocation.args;
    const bool diskutil = program == tools::diskutil_path, ioreg_tool = program == tools::ioreg_path,
               mount_tool = program == tools::mount_path, df_tool = program == tools::df_path;
    if (!diskutil && !ioreg_tool && !mount_tool && !df_tool) return errors::fail_errno(ENOENT);

    auto current = Machine::current(settings_.sources);
    if (!current) return answer(1, {}, "Could not read the system's block devices: " + current.error().text() + "\n");
    const Machine* machine = current->get();

    const auto reader = settings_.superblock_reader ? settings_.superblock_reader : superblocks::BoundedReader::shared();
    const auto limit = invocation.time_limit.count() > 0 ? invocation.time_limit : settings_.superblock_time_limit;
    const auto patience = std::min(limit, settings_.inventory_read_patience);
    if (diskutil) {
        if (args.size() == 3 && args[0] == "info" && args[1] == "-plist")
            return diskutil_info(*machine, *reader, limit, patience, args[2]);
        if (args.size() == 2 && args[0] == "list" && args[1] == "-plist") {
            read_heads_ahead(*machine, reader, patience);
            return diskutil_list(*machine, false);
        }
        if (args.size() == 3 && args[0] == "list" && args[1] == "-plist" && args[2] == "physical")
            return diskutil_list(*machine, true);
        const bool unmount = args.size() == 2 && args[0] == "unmountDisk";
        const auto mounting = !args.empty() && args[0] == "mount" ? mount_request(args, invocation.filesystem_type) : std::nullopt;
        if (unmount || mounting) {
            auto acted = unmount ? diskutil_unmount_disk(*machine, settings_, args[1])
                                 : diskutil_mount(*machine, settings_, *mounting, invocation.directory_fd);
            // The mounts changed, or may have.
            Machine::forget_held();
            held_facts.forget();
            return acted;
        }
        return usage("diskutil");
    }
    if (ioreg_tool) {
        if (args == std::vector<std::string>{"-art", "-c", "IOMedia"}) return ioreg(*machine);
        return usage("ioreg");
    }
    if (mount_tool) {
        if (args.empty()) {
            read_heads_ahead(*machine, reader, patience);
            return mount_list(*machine, settings_);
        }
        return usage("mount");
    }
    if (args.size() == 2 && args[0] == "-P") return df(*machine, args[1]);
    return usage("df");
}

std::optional<std::uint64_t> LinuxDiskTools::held_look() {
    if (held_facts.depth == 0) return std::nullopt;
    return Machine::held_reading(settings_.sources);
}

volumes::tools::ViewHold LinuxDiskTools::hold_view() { return std::make_shared<HeldView>(); }

namespace {

// The node for an inventory path, checked to be the very device it names: a stale node left by
// hand at the kernel's name must not stand in for another device.
struct Resolved {
    std::string node;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
};

Resolved resolve(const std::string& path, const machine::Sources& sources) {
    auto current = Machine::current(sources);
    if (!current) return {path, std::nullopt};
    const Machine* machine = current->get();
    auto name = disk_names::parse(path);
    const BlockDevice* device = path.starts_with("/dev/") && name ? disk_names::find(machine->devices(), *name) : nullptr;
    if (device == nullptr) return {path, std::nullopt};
    return {machine->node_of(*device), std::pair{device->major, device->minor}};
}

bool matches(const struct stat& status, const Resolved& resolved) {
    if (!resolved.expected) return true;
    return S_ISBLK(status.st_mode) && ::major(status.st_rdev) == resolved.expected->first &&
           ::minor(status.st_rdev) == resolved.expected->second;
}

errors::IoError stale_node(const Resolved& resolved) {
    return errors::make(errors::IoErrorKind::NotFound, resolved.node + " is not the device it is named for");
}

}  // namespace

std::string LinuxDeviceNodes::node_path(const std::string& path) { return linux_device_node(path, sources_); }

static errors::IoResult<files::UniqueFd> open_node(const std::string& path, const machine::Sources& sources, int flags) {
    if (path.find('\0') != std::string::npos)
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "path contains a NUL byte"));
    const Resolved resolved = resolve(path, sources);
    int fd;
    do {
        fd = ::open(resolved.node.c_str(), O_RDONLY | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errors::fail_errno(errno);
    files::UniqueFd owned(fd);
    // What was opened is checked, not the name again.
    struct stat status {};
    if (::fstat(owned.get(), &status) != 0) return errors::fail_errno(errno);
    if (!matches(status, resolved)) return errors::fail(stale_node(resolved));
    return owned;
}

errors::IoResult<files::UniqueFd> LinuxDeviceNodes::open_read_only(const std::string& path) {
    return open_node(path, sources_, 0);
}

// Why each FUSE volume on the disk behind `path` holds it, such as an NTFS volume through ntfs-3g
// that a user started, which nothing took offline: one mounted since the disk was looked at.
static std::vector<std::string> fuse_mounts_on_disk_of(const std::string& path, const machine::Sources& sources) {
    std::vector<std::string> held_by;
    const Resolved resolved = resolve(path, sources);
    auto current = Machine::current(sources);
    if (!resolved.expected || !current) return held_by;
    const Machine* machine = current->get();
    const BlockDevice* device = machine->devices().find(resolved.expected->first, resolved.expected->second);
    if (device == nullptr) return held_by;
    const BlockDevice* disk = machine->backing_disk(*device);
    for (const auto& mount : machine->mounts()) {
        const BlockDevice* held = machine->fuse_device_of(mount);
        if (held == nullptr || machine->backing_disk(*held) != disk) continue;
        const auto served = fuse_volumes::served_by_ntfs3g(mount);
        held_by.push_back(text::utf8_lossy(escaped(mount.mount_point)) + " is a FUSE mount " +
                          (served ? std::string("that is still mounted") : served.error()));
    }
    return held_by;
}

errors::IoResult<files::UniqueFd> LinuxDeviceNodes::open_held(const std::string& path) {
    auto opened = open_node(path, sources_, O_EXCL);
    // A volume unmounted a moment ago can still be held by another process's copy of the mount
    // table while that copy is being set up (a sandbox starting copies every mount, then drops
    // them): such a holder lets go within moments, so the device is called busy only after two
    // seconds of it.
    for (int tries = 0; !opened && opened.error().os_code == EBUSY && tries < 40; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        opened = open_node(path, sources_, O_EXCL);
    }
    if (!opened && opened.error().os_code == EBUSY) {
        std::string why = "the device is in use: one of its volumes is mounted, or another program holds it";
        if (const auto held_by = fuse_mounts_on_disk_of(path, sources_); !held_by.empty()) {
            std::string named;
            for (const auto& one : held_by) named += (named.empty() ? "" : "; ") + one;
            why = "the device is in use: " + named + "; unmount it first";
        }
        return errors::fail(errors::make(errors::kind_from_errno(EBUSY), why));
    }
    return opened;
}

errors::IoResult<void> LinuxDeviceNodes::examine(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "path contains a NUL byte"));
    const Resolved resolved = resolve(path, sources_);
    struct stat status {};
    if (::lstat(resolved.node.c_str(), &status) != 0) return errors::fail_errno(errno);
    if (!matches(status, resolved)) return errors::fail(stale_node(resolved));
    return {};
}

tools::Host host(Settings settings) {
    tools::Host host;
    auto sources = settings.sources;
    host.tools = std::make_shared<volumes::plist::PlutilAnsweringRunner>(std::make_shared<LinuxDiskTools>(std::move(settings)));
    host.nodes = std::make_shared<LinuxDeviceNodes>(std::move(sources));
    return host;
}

std::string linux_device_node(std::string_view path, const machine::Sources& sources) {
    auto machine = Machine::current(sources);
    if (!machine) return std::string(path);
    return (*machine)->linux_node(path);
}

}  // namespace oskavel_desktop::linux_host::disk_tools
