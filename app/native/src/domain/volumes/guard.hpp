// Taking a source's disk offline for raw work and bringing back exactly what was mounted, with a
// durable record of what to remount that survives a crash or a power loss while the disk is
// offline, and its replay before the next run of the same job.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "domain/volumes/inventory.hpp"

namespace oskavel_desktop::volumes {

inline constexpr std::size_t restore_record_max_bytes = 65536;

// A volume to mount again: where it was mounted, and how, when it was taken offline. The
// requester may own the folders on the way to the mount point, so the volume is mounted only
// onto the directory its path's own names lead to, without a link, and only when that is the
// directory it was mounted over. What is not known (a record written by an earlier version) is
// taken the safe way: read-only, with nodev, noexec and nosuid, and without the identity check.
struct RemountVolume {
    std::string device_path;
    std::string mount_point;
    std::optional<bool> read_only;
    std::optional<std::vector<std::string>> restrictions;  // of tools::mount_restrictions, sorted
    // The identity ("unix:{device}:{inode}", hexadecimal) of the directory the volume was mounted
    // over, from its folder's entry for it while the volume still covered it.
    std::optional<std::string> mount_point_identity;
    // The filesystem type and its own options as the mount listing showed them; with a type, the
    // volume is mounted again as that type with these options, never as what the device reads as
    // by then. Without one (an earlier record), the mount tool finds the type.
    std::optional<std::string> filesystem_type;
    // One word each. A volume is mounted again only with options tools::mount_option_word takes
    // for its type; one an earlier version recorded that this one does not give back leaves the
    // volume unmounted, named for the user to mount.
    std::optional<std::vector<std::string>> filesystem_options;

    bool operator==(const RemountVolume&) const = default;
};

// ".Oskavel Restore {job}.json": which medium was taken offline and what was mounted where.
struct DurableRestoreRecord {
    std::uint32_t version = 1;
    std::string platform = "macos";
    std::string backing_device_id;  // macos:disk4
    std::string media_identity;
    std::uint64_t media_capacity_bytes = 0;
    std::vector<RemountVolume> mounted_volumes;
    std::vector<std::string> reconnect_roots;

    bool operator==(const DurableRestoreRecord&) const = default;
};

// The record's compact JSON; an error text when a path is not valid UTF-8. A volume's
// "readOnly", "mountOptions", "mountPointIdentity", "filesystemType" and "filesystemOptions" are
// written when known.
std::expected<std::string, std::string> encode_restore_record(const DurableRestoreRecord& record);
// Every key required, none unknown or repeated, no nulls; an array of the seven values in key
// order reads the same. A volume needs "devicePath" and "mountPoint" (or is an array of the two).
json::Result<DurableRestoreRecord> parse_restore_record(std::string_view text);

// Where a remount record lives. Root may write it in a directory the requesting user can rename;
// held by a directory descriptor, the record is created, replayed and removed in that directory
// whatever its path leads to by then. A place made from a path alone works through that path.
class RestoreRecordPlace {
public:
    // Implicit, so that a path is accepted wherever a place is.
    RestoreRecordPlace(std::string path) : path_(std::move(path)) {}
    RestoreRecordPlace(const char* path) : path_(path) {}
    // Keeps a descriptor of its own of the open directory `directory_fd`.
    static VolumeResult<RestoreRecordPlace> within(int directory_fd, std::string name, std::string path);

    const std::string& path() const { return path_; }
    // The directory descriptor and entry name for the *at calls: the held directory and the
    // name, or the current directory and the path.
    int directory_fd() const;
    const std::string& entry() const { return directory_ ? name_ : path_; }
    // Synchronises the directory holding the entry.
    oskavel_core::base::errors::IoResult<void> sync_directory() const;

private:
    std::shared_ptr<const oskavel_core::base::files::UniqueFd> directory_;
    std::string name_;
    std::string path_;
};

VolumeResult<DurableRestoreRecord> durable_restore_record(std::string backing_device_id,
                                                          std::optional<std::string> media_identity,
                                                          std::optional<std::uint64_t> media_capacity_bytes,
                                                          std::vector<MountedVolume> mounted_volumes);
VolumeResult<void> validate_restore_record(const DurableRestoreRecord& record);
// Created exclusively with mode 0600, synchronised, and its directory synchronised. The record
// comes back open and locked (flock) by the descriptor that created it: while that is held, no
// replay takes it for one left behind, whatever name the requester has moved it to and back.
VolumeResult<oskavel_core::base::files::UniqueFd> write_durable_restore_record(const RestoreRecordPlace& place,
                                                                             const DurableRestoreRecord& record);
// Replays a record left behind by an interrupted run of the caller's medium, read through one
// descriptor, which it locks and keeps until the record is removed; nothing there is nothing to
// do. A record another run holds is refused as Busy; one with another name besides this one (a
// hard link), as not root's own. The volumes it mounted again: the medium as the caller resolved
// it before does not show them mounted.
VolumeResult<std::vector<RemountVolume>> restore_interrupted_acquisition(const Host& host, const RestoreRecordPlace& place,
                                                   std::string_view backing_device_id,
                                                   const std::optional<std::string>& media_identity,
                                                   std::optional<std::uint64_t> media_capacity_bytes);

class DeviceAccessGuard;
namespace macos_inventory {
VolumeResult<DeviceAccessGuard> prepare_macos_device(const Host& host, bool system, std::string_view raw_device_path,
                                                     const std::vector<MountedVolume>& mounted_volumes,
                                                     std::optional<std::pair<RestoreRecordPlace, DurableRestoreRecord>> record);
}

// A source held offline. Dropping it runs restore() once and ignores the result; a moved-from
// guard does nothing.
class DeviceAccessGuard {
public:
    DeviceAccessGuard(Host host, std::vector<RemountVolume> mounted_volumes, std::optional<RestoreRecordPlace> record,
                      bool quiesced);
    DeviceAccessGuard(DeviceAccessGuard&& other) noexcept;
    DeviceAccessGuard& operator=(DeviceAccessGuard&& other) noexcept;
    DeviceAccessGuard(const DeviceAccessGuard&) = delete;
    DeviceAccessGuard& operator=(const DeviceAccessGuard&) = delete;
    ~DeviceAccessGuard();

    // Mounts every listed volume again, then removes the record. What fails stays for a later call;
    // so does a volume whose mount point is no longer the directory it was taken from, or whose
    // options are not all given back.
    VolumeResult<void> restore();
    // The source is gone: remount nothing, only remove the record.
    void mark_source_disconnected();

    bool quiesced() const { return quiesced_; }
    const std::vector<RemountVolume>& mounted_volumes() const { return mounted_volumes_; }
    std::optional<std::string> record_path() const;
    // The record as written or read, kept locked until restore() removes it; removed only while its
    // name still leads to this very file.
    void hold_record(oskavel_core::base::files::UniqueFd held) { record_held_ = std::move(held); }
    // The source's device, held exclusively while the disk is offline; let go when restore() starts,
    // so that its volumes can be mounted again.
    void hold_device(oskavel_core::base::files::UniqueFd held) { device_held_ = std::move(held); }

private:
    friend VolumeResult<DeviceAccessGuard> macos_inventory::prepare_macos_device(
        const Host&, bool, std::string_view, const std::vector<MountedVolume>&,
        std::optional<std::pair<RestoreRecordPlace, DurableRestoreRecord>>);
    void restore_quietly() noexcept;

    std::optional<Host> host_;
    std::vector<RemountVolume> mounted_volumes_;
    std::optional<RestoreRecordPlace> record_;
    oskavel_core::base::files::UniqueFd record_held_;
    oskavel_core::base::files::UniqueFd device_held_;
    bool quiesced_ = false;
};

// "{error}. Oskavel also could not restore the original source mount state: {restore}" when the
// restore failed; the error unchanged otherwise.
VolumeError merge_restore_failure(VolumeError error, const VolumeResult<void>& restored);

VolumeResult<DeviceAccessGuard> prepare_live_device_for_acquisition(const Host& host, const DiscoveredVolume& volume);
VolumeResult<DeviceAccessGuard> prepare_physical_device_for_acquisition(const Host& host, const DiscoveredDevice& device,
                                                                        const RestoreRecordPlace& record);

namespace macos_inventory {

// Unmounts the whole disk behind `raw_device_path` ("/dev/rdiskN…"), writing the record first
// when one is given. The guard (and the record) keep how each volume was mounted and the
// directory it was mounted over. The startup disk and a disk with nothing mounted give an empty guard.
// A refused unmount mounts again only the volumes it took down before it stopped; one that ran
// out of time, every volume.
VolumeResult<DeviceAccessGuard> prepare_macos_device(const Host& host, bool system, std::string_view raw_device_path,
                                                     const std::vector<MountedVolume>& mounted_volumes,
                                                     std::optional<std::pair<RestoreRecordPlace, DurableRestoreRecord>> record);

// The volumes it mounted again. `held`, when given, is the record's open and locked descriptor.
VolumeResult<std::vector<RemountVolume>> restore_durable_acquisition(const Host& host, DurableRestoreRecord record,
                                                                     RestoreRecordPlace place,
                                                                     oskavel_core::base::files::UniqueFd held = {});

}  // namespace macos_inventory

}  // namespace oskavel_desktop::volumes
