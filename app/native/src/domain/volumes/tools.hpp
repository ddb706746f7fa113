// How the inventory reaches the system's disk tools and device nodes: one seam for running a tool
// (argv in; exit status, standard output and standard error out) and one for the device nodes it
// opens, so that tests and the Linux provider can stand behind the same calls as macOS.
//
// What the inventory asks of the tools, exactly (each argument one argv element, no shell;
// standard input is the null device unless said otherwise):
//
//   /usr/sbin/diskutil info -plist ID
//       ID is one of: a whole disk "disk4"; a partition or volume "disk3s1", "disk3s1s1";
//       a block node "/dev/disk5s1" (from a mount line) or "/dev/disk4"; a raw node
//       "/dev/rdisk4" or "/dev/rdisk4s2" (presence probes, run with a 2-second limit).
//       Out: an XML property list, one dictionary. Keys read: DeviceIdentifier, TotalSize,
//       MountPoint, Whole, MediaPresent, DevicePresent, VirtualOrPhysical, DiskImage,
//       BusProtocol, Protocol, SMARTStatus, Locked, APFSVolumeUnlocked, Encrypted, Encryption,
//       FileVault, Content, RAIDMaster, RAIDSet, Fusion, APFSPhysicalStore, APFSPhysicalStores
//       (array of dictionaries with APFSPhysicalStore), ParentWholeDisk, VolumeName, MediaName,
//       VolumeUUID, APFSVolumeUUID, FilesystemName, FilesystemType, RemovableMedia, Ejectable,
//       MediaReadOnly, VolumeReadOnly, Internal, SolidState, MediaUUID, DiskUUID, DeviceGUID,
//       DeviceTreePath, IORegistryEntryName.
//       A disk that is gone: exit 1 with "Could not find disk: ID" on standard error (the
//       probes match "could not find disk", "no such disk" and "unable to find disk").
//   /usr/sbin/diskutil list -plist
//       Out: a dictionary whose array AllDisks names every disk and partition ("disk4", "disk4s1").
//   /usr/sbin/diskutil list -plist physical
//       Out: a dictionary whose array WholeDisks names the physical whole disks.
//   /usr/sbin/diskutil unmountDisk /dev/diskN            (also /dev/diskNsM)
//   /usr/sbin/diskutil mount [readOnly] [-mountOptions OPTION,…] -mountPoint MOUNTPOINT /dev/diskNsM
//       OPTION is one of noatime, nodev, noexec, nosuid, then the filesystem's own options as the
//       mount listing showed them (mount_option_word for the volume's type). The mount point
//       comes held open (Invocation::directory_fd): the volume is mounted onto that directory,
//       and MOUNTPOINT only names it. Invocation::filesystem_type carries the type the volume
//       was mounted as, when known, for a tool that can be told it.
//       Actions: exit 0 on success; otherwise a message on standard error.
//   /usr/sbin/ioreg -art -c IOMedia
//       Out: an XML property list: an array (or one dictionary) of registry nodes, each with
//       IOObjectClass, IORegistryEntryName, IORegistryEntryChildren (array or dictionary), and
//       on media nodes Whole, "BSD Name" and Size; storage devices above them may carry
//       "Serial Number", "USB Serial Number", "Product Serial Number", NamespaceUUID,
//       "Namespace UUID", DeviceUUID, "Device UUID", DeviceGUID, "Device GUID", GUID, WWN,
//       "World Wide Name", "Product Name", "USB Product Name" and a "Device Characteristics"
//       dictionary with the same keys.
//   /usr/bin/plutil -convert json -o - -
//       Standard input: the property-list bytes of one of the outputs above.
//       Out: the same value as JSON. See volumes/plist.hpp for the converter that answers it
//       where there is no plutil.
//   /sbin/mount
//       Out: one line per mount, "DEVICE on MOUNTPOINT (TYPE, OPTIONS…)"; only devices that
//       begin "/dev/disk" are read. TYPE is the filesystem type; of the OPTIONS, "read-only"
//       and the restrictions are read as such and the words mount_option_word takes for TYPE as
//       the filesystem's own options.
//   /bin/df -P PATH
//       Out: a header line and one line whose first field is the device holding PATH
//       ("/dev/disk3s5"); a device that does not begin "/dev/disk" is not a local disk.
//
// Device nodes the inventory opens or examines (through DeviceNodes): "/dev/rdiskN" and
// "/dev/rdiskNsM…", read-only; nothing is ever opened for writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/process.hpp"

namespace oskavel_desktop::volumes::tools {

using oskavel_core::base::errors::IoResult;

inline constexpr std::string_view diskutil_path = "/usr/sbin/diskutil";
inline constexpr std::string_view ioreg_path = "/usr/sbin/ioreg";
inline constexpr std::string_view plutil_path = "/usr/bin/plutil";
inline constexpr std::string_view mount_path = "/sbin/mount";
inline constexpr std::string_view df_path = "/bin/df";

// The restrictions a volume can be mounted with, as `mount` lists them and `diskutil mount
// -mountOptions` takes them, in order.
inline constexpr std::string_view mount_restrictions[] = {"noatime", "nodev", "noexec", "nosuid"};

// The type the Linux mount listing gives an NTFS volume that the administrator's own ntfs-3g
// serves; mounted again, the system's ntfs-3g serves it, with the driver's options allowed below.
inline constexpr std::string_view ntfs3g_type = "fuseblk.ntfs3g";

// Why a word of the mount listing is not an option a volume of `type` is mounted again with, as a
// clause for after "which cannot be given back when it is mounted again"; none when it is. Only
// listed words pass: for each filesystem type given back, the options that act on that
// filesystem alone, with values of the kind each takes ("uid=1000", "commit=17",
// "errors=remount-ro"), and for every type the mount's own rules (access times, "nosymfollow",
// "noowners", ...). So no word that only describes the mount ("local", "journaled"), that the
// mount tool acts on itself (a loop device, a helper), that names a file or device for the mount
// to use ("journal_path=", "logdev="), or that no one looked at reaches root's mount. Read-only
// and the restrictions are flags of their own, never options. An empty type is one not known.
std::optional<std::string> mount_option_refusal(std::string_view type, std::string_view word);
bool mount_option_word(std::string_view type, std::string_view word);
// Whether a word can be a filesystem type for `mount -t` ("ext4", "msdos"): lowercase letters,
// digits, "_" and "." only.
bool filesystem_type_word(std::string_view word);

struct Invocation {
    std::string program;  // absolute path
    std::vector<std::string> args;
    std::optional<std::string> input;  // standard input bytes; none connects the null device
    std::chrono::milliseconds time_limit{0};  // the tool is killed when it runs longer
    // The directory an action works on, opened and checked by the caller: the tool acts on this
    // descriptor (a tool process finds it as its descriptor 3), never on a path looked up again.
    // Borrowed for the run.
    std::optional<int> directory_fd;
    // For `diskutil mount`: the filesystem type the volume was mounted as. A tool that can be told
    // the type mounts it as that and nothing else, never as what the device reads as by then (it
    // may have been rewritten while it was off); the system's own diskutil finds the type itself.
    std::optional<std::string> filesystem_type;
};

struct Output {
    oskavel_core::base::process::ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;  // killed at the time limit; the streams hold what came before

    bool success() const { return !timed_out && status.success(); }
};

// Runs one tool to its end, feeding its input while draining both outputs, so that no amount of
// output can stall either side. A tool that cannot be started (or waited for) is an error with
// the system's description; everything that ran, whatever its exit, is an Output.
// A hold on one look at the system (see ToolRunner::hold_view); none where the runner has none.
using ViewHold = std::shared_ptr<void>;

class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    virtual IoResult<Output> run(const Invocation& invocation) = 0;
    // While the hold lives, the runs this thread makes may all answer from the look at the system
    // the first of them took, so that the listings of one inventory agree and the system is read
    // once for them; an action among them (a mount, an unmount) makes the next run look again.
    // Runners that start the real tools have nothing to hold.
    virtual ViewHold hold_view() { return nullptr; }
    // Names the look at the system this thread's runs answer from under a hold: the same number
    // for as long as they answer from the same look, a number never given before once they look
    // again (a new hold, an action). None outside a hold and where the runner keeps no look, so
    // that what callers derive from the answers is kept exactly as long as the answers hold.
    virtual std::optional<std::uint64_t> held_look() { return std::nullopt; }
};

// The real thing: posix_spawn, pipes drained by poll, the tool killed at its time limit.
class ProcessToolRunner final : public ToolRunner {
public:
    IoResult<Output> run(const Invocation& invocation) override;
};

// The device nodes behind the inventory's raw paths ("/dev/rdisk4").
class DeviceNodes {
public:
    virtual ~DeviceNodes() = default;
    // open(2) read-only with no other flags.
    virtual IoResult<oskavel_core::base::files::UniqueFd> open_read_only(const std::string& path) = 0;
    // open(2) read-only, the device held for this descriptor alone where the system can hold it:
    // while it is open no filesystem of the device can be mounted, and a device a filesystem is
    // mounted from is refused (Busy). Where the system has no such hold, open_read_only.
    virtual IoResult<oskavel_core::base::files::UniqueFd> open_held(const std::string& path) {
        return open_read_only(path);
    }
    // lstat(2): whether something is at the path (NotFound when nothing is).
    virtual IoResult<void> examine(const std::string& path) = 0;
    // The node the system opens for `path`, for code that must name the node itself (its
    // canonical path binds a stored analysis); the path itself where the names are the system's.
    virtual std::string node_path(const std::string& path) { return path; }
};

// The paths as they are.
class DirectDeviceNodes final : public DeviceNodes {
public:
    IoResult<oskavel_core::base::files::UniqueFd> open_read_only(const std::string& path) override;
    IoResult<void> examine(const std::string& path) override;
};

// What the inventory runs its tools through and opens its nodes with. Cheap to copy; guards that
// must remount after their creator is gone keep a copy.
struct Host {
    std::shared_ptr<ToolRunner> tools;
    std::shared_ptr<DeviceNodes> nodes;
    // A hung tool must not hold the command that asked for good, yet a slow healthy disk can take
    // many seconds to answer.
    std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
};

// The tools at their system paths and the nodes as named. Where the system has no such tools
// (Linux), the program's start-up hands the inventory another provider instead.
Host system_host();

// A short description of a run that hit its time limit, for the step's own failure message.
std::string time_limit_text(const Invocation& invocation);

}  // namespace oskavel_desktop::volumes::tools
