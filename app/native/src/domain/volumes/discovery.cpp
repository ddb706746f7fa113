/*
 * Turns macOS disk metadata into the mounted volumes and physical devices offered as recovery
 * sources. Both listings start from one set of inventories (mounts, disk records, hardware
 * hashes), which is kept per thread and reused while the tool runner reports the same look.
 * Volumes are built first; the device listing then attaches them to the whole disks that diskutil
 * names, matching by backing locator and media identity. A failed inventory read or a mounted
 * record without a valid identifier fails the entire listing, whereas a listed disk without a
 * record still appears, as an unavailable device.
 */
#include "domain/volumes/discovery.hpp"

#include <algorithm>
#include <set>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::volumes::macos_inventory {

namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

namespace {

// The result points into `records`, so it lasts no longer than that vector. A record without the
// key never matches, because an empty optional is unequal to a string.
const Record* find_record(const std::vector<Record>& records, std::string_view identifier) {
    for (const Record& record : records)
        if (string_field(record, "DeviceIdentifier") == identifier) return &record;
    return nullptr;
}

// A primary that is false or absent falls through to the secondary, so either key can raise the
// flag: RemovableMedia false with Ejectable true gives true. With both absent the answer is false.
bool flag_or(const Record& record, std::string_view primary, std::string_view secondary) {
    if (bool_field(record, primary) == true) return true;
    return bool_field(record, secondary).value_or(false);
}

// Component-wise sort without repeats.
void sort_paths(std::vector<std::string>& list) {
    // std::unique drops neighbouring repeats alone, so the sort must come first and order by the
    // same notion of a path. Being stable, it lets the first of several equal spellings survive.
    std::stable_sort(list.begin(), list.end(),
                     [](const std::string& a, const std::string& b) { return paths::compare(a, b) < 0; });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const std::string& a, const std::string& b) { return paths::equal(a, b); }),
               list.end());
}

constexpr std::string_view kStartupSafety =
    "This is the live startup disk. The operating system and Oskavel catalog continue writing to it, so recoverable "
    "deleted blocks can be overwritten even though the selected recovery workflow does not request source writes. "
    "For the safest recovery, scan it from another computer or an offline startup environment";
constexpr std::string_view kVolumeSafety =
    "The selected recovery workflow does not request source writes. Save working files and recovered files to a "
    "different physical drive";

}  // namespace

// Combines two records: `info` describes the volume itself, while the record of its backing
// medium, looked up in `all_disks`, supplies encryption, health, media identity and the two
// support classifications. Without a backing record those steps are skipped and the rest is still
// filled in.
VolumeResult<DiscoveredVolume> discovered_from_info(const Host& host, const Record& info, const MountInventory& mounts,
                                                    const std::vector<Record>& all_disks,
                                                    const HardwareIdentityMap& hardware) {
    const auto identifier = string_field(info, "DeviceIdentifier");
    if (!identifier) return fail(Code::Io, "Disk metadata did not include a device identifier");
    // The identifier is built into device paths below, so its form is checked before anything uses
    // it.
    if (!is_disk_identifier(*identifier)) return fail(Code::Io, "Disk metadata contained an invalid device identifier");

    DiscoveredVolume out;
    SourceVolume& v = out.volume;
    out.native_locator = *identifier;
    // On macOS the "r" prefix names the raw character device: disk4s1 becomes /dev/rdisk4s1.
    out.raw_device_path = "/dev/r" + *identifier;
    const std::string backing = backing_identifier(info);
    out.backing_raw_device_path = "/dev/r" + backing;
    out.backing_locator = "macos:" + backing;

    const Record* backing_record = find_record(all_disks, backing);
    // The size of the medium is preferred. The volume's own size stands in when the backing record
    // is missing or carries none.
    out.media_capacity_bytes = backing_record ? u64_field(*backing_record) : std::nullopt;
    if (!out.media_capacity_bytes) out.media_capacity_bytes = u64_field(info);

    bool composite = false, locked = false, failing = false;
    if (backing_record) {
        composite = macos_composite_media(*backing_record, backing, all_disks);
        locked = macos_locked_media(*backing_record, backing, all_disks);
        // Completeness is tested first because an incomplete inventory cannot prove that
        // encryption is absent. It gives Undetermined even where an encrypted volume has already
        // been seen.
        if (!macos_encryption_inventory_complete(backing, all_disks)) out.backing_encryption = BackingEncryption::Undetermined;
        else if (macos_contains_encrypted_volume(*backing_record, backing, all_disks))
            out.backing_encryption = BackingEncryption::Present;
        else out.backing_encryption = BackingEncryption::None;
        failing = macos_reports_failing_health(*backing_record);
        auto entry = hardware.find(backing);
        out.media_identity = macos_media_identity(*backing_record, out.media_capacity_bytes,
                                                  entry == hardware.end() ? nullptr : &entry->second);
        // Must precede the classifications below, which are handed this identity and so get none
        // for composite media.
        if (composite) out.media_identity.reset();
    }

    std::vector<std::string> points;
    // Keeps the first spelling of each mount point, comparing as paths rather than as text.
    auto take = [&](const std::string& point) {
        for (const auto& seen : points)
            if (paths::equal(seen, point)) return;
        points.push_back(point);
    };
    // Gathers the mounts of the entire backing medium, not just this volume's. A volume at
    // /Volumes/Data therefore counts as a system volume when another volume on the same medium is
    // mounted at "/".
    for (const auto& [record, record_info] : mounts)
        if (backing_identifier(record_info) == backing) take(record.mount_point);
    // Added separately so that the volume's own mount point is present even if no mount record
    // carried it.
    const auto own_mount = string_field(info, "MountPoint");
    if (own_mount) take(*own_mount);
    v.system_volume = std::any_of(points.begin(), points.end(), [](const std::string& p) { return paths::equal(p, "/"); });
    sort_paths(points);
    for (const auto& point : points) {
        // Two lists with different uses: `mount_points` holds valid UTF-8 for display, where odd
        // bytes may be replaced, while `mount_paths` keeps the exact path and leaves out "/".
        v.mount_points.push_back(text::utf8_lossy(point));
        if (!paths::equal(point, "/")) out.mount_paths.push_back(point);
    }

    v.removable = flag_or(info, "RemovableMedia", "Ejectable");
    v.read_only = flag_or(info, "MediaReadOnly", "VolumeReadOnly");
    v.internal = bool_field(info, "Internal");
    v.solid_state = bool_field(info, "SolidState");
    // The first key present wins. The support check below works from this value, so the fallbacks
    // must run before it.
    v.filesystem = string_field(info, "FilesystemName");
    if (!v.filesystem) v.filesystem = string_field(info, "FilesystemType");
    if (!v.filesystem) v.filesystem = string_field(info, "Content");
    v.deleted_space_scan_supported = deleted_space_scan_supported(v.filesystem);
    auto uuid_text = string_field(info, "VolumeUUID");
    if (!uuid_text) uuid_text = string_field(info, "APFSVolumeUUID");
    out.volume_uuid = normalize_volume_uuid(uuid_text ? std::optional<std::string_view>(*uuid_text) : std::nullopt);
    v.volume_uuid = out.volume_uuid;
    v.capacity_bytes = u64_field(info);
    // Falls back from the volume name to the media name and finally to the identifier, so a label
    // is available even for unnamed storage.
    v.label = string_field(info, "VolumeName").value_or(string_field(info, "MediaName").value_or(*identifier));
    // A volume without a mount point of its own shows the first of the sorted list, which covers
    // the whole medium.
    v.mount_point = own_mount ? own_mount : (v.mount_points.empty() ? std::nullopt : std::optional(v.mount_points.front()));
    // Anything but an explicit Yes leaves this false, so false does not prove that the volume is
    // unencrypted.
    v.encrypted = macos_explicit_encryption_state(info) == EncryptionState::Yes;
    v.failing_media = failing;

    // An unreported medium type stays Unknown instead of being taken for a rotating disk. For
    // solid state the removable flag decides: fixed gives Likely, removable gives Unknown.
    if (!v.solid_state) v.trim_risk = TrimRisk::Unknown;
    else if (!*v.solid_state) v.trim_risk = TrimRisk::Unlikely;
    else v.trim_risk = v.removable ? TrimRisk::Unknown : TrimRisk::Likely;

    if (backing_record) {
        const auto capacity = out.media_capacity_bytes;
        // The two classifications differ only in their last argument: true decides direct
        // scanning, false decides imaging. Keeping them apart lets a source be accepted for a
        // resumable image although it is refused for a raw scan.
        v.raw_scan_supported = classify_macos_device_with_health_policy(backing, *backing_record, capacity, composite,
                                                                        locked, out.media_identity, true)
                                   .code == DeviceAvailability::Ready;
        v.acquisition_supported = classify_macos_device_with_health_policy(backing, *backing_record, capacity,
                                                                           composite, locked, out.media_identity, false)
                                      .code == DeviceAvailability::Ready;
    }
    // Probes the node of the volume, not that of its backing medium.
    v.can_read_raw_device = can_open_for_read(*host.nodes, out.raw_device_path);
    // An unreadable node asks for elevation only where acquisition is possible, so no approval is
    // requested for a source that is refused anyway.
    v.requires_elevation = v.acquisition_supported && !v.can_read_raw_device;

    // The order matters: the third text is reached only when direct scanning is refused but
    // imaging is not, and the last one when both are refused.
    if (v.raw_scan_supported && v.can_read_raw_device)
        v.permission_detail = "Ready for a raw recovery scan that does not request source writes";
    else if (v.raw_scan_supported)
        v.permission_detail = "Oskavel will ask macOS for administrator approval when raw recovery starts";
    else if (v.acquisition_supported)
        v.permission_detail = "Oskavel will create a fault-tolerant resumable image before scanning this source";
    else
        v.permission_detail =
            "Raw recovery is disabled because macOS could not establish a safe, stable single-media source identity";

    // Failing media is handled before the filesystem is considered, since imaging comes first
    // there whatever the filesystem supports.
    if (v.acquisition_supported && failing)
        v.scan_scope_description =
            "Oskavel first creates a fault-tolerant resumable image on another physical drive, then scans that image "
            "without keeping recovery engines elevated";
    else if (v.deleted_space_scan_supported)
        v.scan_scope_description =
            "Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a "
            "source hint because carved deleted files usually no longer retain a reliable folder path";
    else
        v.scan_scope_description =
            "This filesystem cannot expose only unallocated space to PhotoRec, so deep recovery scans the entire "
            "containing volume and may also rediscover files that still exist. The selected folder is only a source "
            "hint";
    v.safety_detail = std::string(v.system_volume ? kStartupSafety : kVolumeSafety);

    v.id = opaque_volume_id(platform_word, *identifier);
    // Made from the same "macos:" locator as the device identifiers, so a volume backed by disk2
    // carries the very identifier under which the device listing reports disk2.
    v.physical_device_id = opaque_physical_device_id(platform_word, out.backing_locator);
    out.mounted_volumes = mounted_volumes_for_backing(mounts, backing);
    return out;
}

namespace {

// Mounts and disk records are required, and the first failure ends the read. The hardware hashes
// have no error path here: a disk missing from that map is later given a null hash when its media
// identity is worked out.
VolumeResult<Inventories> read_inventories(const Host& host) {
    Inventories inventories;
    auto mounts = mounted_disk_inventory(host);
    if (!mounts) return fail(std::move(mounts.error()));
    inventories.mounts = std::move(*mounts);
    auto all = all_disk_info_inventory(host);
    if (!all) return fail(std::move(all.error()));
    inventories.all_disks = std::move(*all);
    inventories.hardware = macos_hardware_identity_hashes(host);
    return inventories;
}

// This thread's last inventories, with the runner and the look they were taken from.
struct KeptInventories {
    // Compared but never followed; it does not keep the runner alive.
    const tools::ToolRunner* runner = nullptr;
    std::uint64_t look = 0;
    std::shared_ptr<const Inventories> inventories;
};

// One copy per thread, so it needs no lock. It stays until it is replaced, cleared or the thread
// ends.
thread_local KeptInventories kept;

}  // namespace

// Returns the kept inventories if they came from this runner and this look, otherwise reads new
// ones. The result is shared and immutable, so a caller may go on using it after the kept copy has
// been replaced.
VolumeResult<std::shared_ptr<const Inventories>> take_inventories(const Host& host) {
    const tools::ViewHold view = host.tools->hold_view();
    // The look is taken by the first run, so it is named after the inventories are read and
    // before they are kept: an action meanwhile renames it and they are not kept.
    const auto before = host.tools->held_look();
    // With no look taken yet, nothing shows that the kept inventories are current, so they are
    // read again.
    if (before && kept.inventories && kept.runner == host.tools.get() && kept.look == *before) return kept.inventories;
    auto inventories = read_inventories(host);
    if (!inventories) return fail(std::move(inventories.error()));
    auto shared = std::make_shared<const Inventories>(std::move(*inventories));
    const auto after = host.tools->held_look();
    // A look of 7 before and after keeps the result, as does none before and 7 after. With 7
    // before and 8 after, the kept copy is cleared, yet the caller still receives what was read.
    if (after && (!before || *before == *after)) kept = KeptInventories{host.tools.get(), *after, shared};
    else kept = {};
    return shared;
}

namespace {

// One volume per mounted identifier, the first mount record winning.
VolumeResult<std::vector<DiscoveredVolume>> build_volumes(const Host& host, const Inventories& inventories) {
    std::vector<DiscoveredVolume> volumes;
    std::set<std::string> seen;
    for (const auto& [record, info] : inventories.mounts) {
        // Built before the duplicate check because the identifier comes from the finished volume.
        // A bad record thus fails the listing even if it would have been a repeat.
        auto volume = discovered_from_info(host, info, inventories.mounts, inventories.all_disks, inventories.hardware);
        if (!volume) return fail(std::move(volume.error()));
        // Dropping a repeated volume loses no mount point, as the first one already gathered all
        // mounts of its medium.
        if (!seen.insert(volume->volume.id).second) continue;
        volumes.push_back(std::move(*volume));
    }
    return volumes;
}

}  // namespace

// Volumes are rebuilt on each call even from kept inventories, so whether a raw device can be read
// is probed afresh. Finding no volume is an error here, while the device listing accepts it.
VolumeResult<std::vector<DiscoveredVolume>> list_discovered_volumes(const Host& host) {
    const tools::ViewHold view = host.tools->hold_view();
    auto inventories = take_inventories(host);
    if (!inventories) return fail(std::move(inventories.error()));
    auto volumes = build_volumes(host, **inventories);
    if (!volumes) return fail(std::move(volumes.error()));
    if (volumes->empty()) return fail(Code::Io, "No mounted local recovery volumes were found");
    // Removable volumes come first, then labels in byte order, so "Zebra" precedes "apple". Equal
    // ones keep the order of the mount records.
    std::stable_sort(volumes->begin(), volumes->end(), [](const DiscoveredVolume& a, const DiscoveredVolume& b) {
        if (a.volume.removable != b.volume.removable) return a.volume.removable;
        return a.volume.label < b.volume.label;
    });
    return volumes;
}

// Entries that are not whole-disk identifiers are skipped rather than refused, and a listing
// without a WholeDisks array gives an empty result.
std::vector<std::string> parse_physical_disk_identifiers(const json::Value& listing) {
    std::vector<std::string> identifiers;
    if (const json::Value* whole = member(listing, "WholeDisks"); whole && whole->kind == json::Kind::Array)
        for (const json::Value& item : whole->items)
            if (item.kind == json::Kind::String && is_whole_disk_identifier(item.text)) identifiers.push_back(item.text);
    // Plain text order, in which disk10 comes before disk2. It also settles ties in the device
    // listing, whose sort is stable.
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
    return identifiers;
}

DiscoveredDevice unavailable_device(const std::string& whole_disk_identifier) {
    DiscoveredDevice out;
    out.native_locator = "macos:" + whole_disk_identifier;
    out.whole_disk_identifier = whole_disk_identifier;
    out.raw_device_path = "/dev/r" + whole_disk_identifier;
    SourceDevice& d = out.device;
    d.id = opaque_physical_device_id(platform_word, out.native_locator);
    d.label = "Unavailable physical device";
    d.encryption_detail = "macOS could not determine whether this unavailable device contains encrypted storage";
    d.availability_detail = "macOS listed this physical attachment but could not inspect its media. Reconnect it, then refresh";
    d.permission_detail = d.availability_detail;
    d.safety_detail = "Recovery is disabled until macOS can inspect this physical media";
    d.availability = static_cast<std::uint8_t>(DeviceAvailability::Offline);
    return out;
}

namespace {

// `volumes` must be built from the same `inventories`: attaching them relies on locators and media
// identities worked out from the same records and hardware hashes.
DiscoveredDevice device_from_info(const Host& host, const std::string& identifier, const Record& record,
                                  const Inventories& inventories, const std::vector<DiscoveredVolume>& volumes) {
    const auto& all = inventories.all_disks;
    DiscoveredDevice out;
    SourceDevice& d = out.device;
    out.native_locator = "macos:" + identifier;
    d.id = opaque_physical_device_id(platform_word, out.native_locator);
    out.whole_disk_identifier = identifier;
    out.raw_device_path = "/dev/r" + identifier;
    d.capacity_bytes = u64_field(record);
    out.media_capacity_bytes = d.capacity_bytes;
    auto entry = inventories.hardware.find(identifier);
    out.media_identity = macos_media_identity(record, d.capacity_bytes,
                                              entry == inventories.hardware.end() ? nullptr : &entry->second);
    d.media_identity = out.media_identity;

    const bool composite = macos_composite_media(record, identifier, all);
    const bool locked = macos_locked_media(record, identifier, all);
    d.contains_encrypted_volume = macos_contains_encrypted_volume(record, identifier, all);
    d.encryption_inventory_complete = macos_encryption_inventory_complete(identifier, all);

    d.label = string_field(record, "MediaName").value_or(string_field(record, "IORegistryEntryName").value_or("Physical device"));
    d.removable = flag_or(record, "RemovableMedia", "Ejectable");
    d.read_only = bool_field(record, "MediaReadOnly").value_or(false);
    d.internal = bool_field(record, "Internal");
    d.solid_state = bool_field(record, "SolidState");
    d.failing_media = macos_reports_failing_health(record);

    // Encryption is reported as present or absent only from a complete inventory. An incomplete
    // one gets the last text, even if an encrypted volume was seen.
    if (d.encryption_inventory_complete && d.contains_encrypted_volume)
        d.encryption_detail =
            "This disk contains FileVault-encrypted storage. Whole-device carving would read encrypted physical "
            "blocks, so use an unlocked logical volume for file carving; read-only partition analysis remains "
            "available";
    else if (d.encryption_inventory_complete)
        d.encryption_detail = "macOS reports no FileVault-encrypted volumes on this disk";
    else
        d.encryption_detail =
            "macOS cannot prove that media with no visible partition is unencrypted. Read-only partition analysis "
            "remains available, and an explicit-consent whole-media signature scan can still be attempted";

    // The stricter classification supplies the availability code, its text and analysis support;
    // the other decides acquisition alone. A device can therefore be ready for recovery while its
    // availability code is not Ready.
    const Classification with_policy = classify_macos_device_with_health_policy(
        identifier, record, d.capacity_bytes, composite, locked, out.media_identity, true);
    const Classification without_policy = classify_macos_device_with_health_policy(
        identifier, record, d.capacity_bytes, composite, locked, out.media_identity, false);
    d.availability = static_cast<std::uint8_t>(with_policy.code);
    d.availability_detail = with_policy.text;
    d.analysis_supported = with_policy.code == DeviceAvailability::Ready;
    d.acquisition_supported = without_policy.code == DeviceAvailability::Ready;
    d.recovery_ready = d.analysis_supported || d.acquisition_supported;
    // Carving the whole device needs proof that nothing on it is encrypted, so an incomplete
    // inventory blocks it just as a known encrypted volume does.
    d.whole_device_carve_supported =
        d.acquisition_supported && d.encryption_inventory_complete && !d.contains_encrypted_volume;
    // Here the classification is Ready and its text would not explain why carving is refused, so
    // the encryption text replaces it. Where analysis is refused too, the classification's own
    // reason stays.
    if (!d.whole_device_carve_supported && d.analysis_supported) d.availability_detail = d.encryption_detail;

    // The support test comes first, so the node of a device that cannot be acquired is not probed
    // at all.
    d.can_read_raw_device = d.acquisition_supported && can_open_for_read(*host.nodes, out.raw_device_path);
    d.requires_elevation = d.acquisition_supported && !d.can_read_raw_device;
    if (d.whole_device_carve_supported) d.permission_detail = permission_detail(d.can_read_raw_device);
    else d.permission_detail = d.recovery_ready ? d.encryption_detail : d.availability_detail;

    std::vector<std::string> mount_points;
    for (const DiscoveredVolume& volume : volumes) {
        if (volume.backing_locator != out.native_locator) continue;
        // A device with an identity takes only volumes that carry the same one, and a volume
        // without any does not match it. For a device without an identity the locator alone
        // decides.
        if (out.media_identity && volume.media_identity != out.media_identity) continue;
        d.volumes.push_back(volume.volume);
        d.system_disk = d.system_disk || volume.volume.system_volume;
        mount_points.insert(mount_points.end(), volume.volume.mount_points.begin(), volume.volume.mount_points.end());
        out.mount_paths.insert(out.mount_paths.end(), volume.mount_paths.begin(), volume.mount_paths.end());
    }
    // Each volume lists the mounts of its whole medium, so repeats are normal: two volumes at
    // /Volumes/A and /Volumes/B contribute four entries, of which two remain.
    std::sort(mount_points.begin(), mount_points.end());
    mount_points.erase(std::unique(mount_points.begin(), mount_points.end()), mount_points.end());
    d.mount_points = std::move(mount_points);
    sort_paths(out.mount_paths);
    // Read from the mount records, not from the volumes attached above, so a mounted volume left
    // out by the identity check still counts.
    out.mounted_volumes = mounted_volumes_for_backing(inventories.mounts, identifier);
    // Tested first because a startup disk has mounted volumes as well and would otherwise be
    // described as one that can be unmounted for a while.
    if (d.system_disk)
        d.safety_detail =
            "This device contains the live macOS startup volume. It cannot be quiesced while macOS is running; scan it "
            "from another computer or an offline startup environment for the safest recovery";
    else if (!out.mounted_volumes.empty())
        d.safety_detail =
            "Mounted volumes on this device will be temporarily unmounted during recovery and only the volumes that "
            "were originally mounted will be restored afterward. Save recovered files to a different physical device";
    else
        d.safety_detail =
            "No mounted filesystem needs to be disconnected. Keep this source attached and save recovered files to a "
            "different physical device";
    return out;
}

}  // namespace

// The diskutil listing decides which disks appear, and the inventories describe them. A volume
// that cannot be built fails this listing too.
VolumeResult<std::vector<DiscoveredDevice>> list_discovered_devices(const Host& host) {
    // Held until the return, so the diskutil run below falls under the same view as the
    // inventories.
    const tools::ViewHold view = host.tools->hold_view();
    auto inventories = take_inventories(host);
    if (!inventories) return fail(std::move(inventories.error()));
    auto volumes = build_volumes(host, **inventories);
    if (!volumes) return fail(std::move(volumes.error()));

    // The "physical" filter leaves out disks that macOS synthesizes, such as APFS containers, and
    // attached disk images.
    auto ran = run_disk_tool(host, tools::diskutil_path, {"list", "-plist", "physical"}, "list physical devices");
    if (!ran) return fail(std::move(ran.error()));
    auto listing = plist_to_json(host, ran->stdout_bytes);
    if (!listing) return fail(std::move(listing.error()));

    std::vector<DiscoveredDevice> devices;
    for (const std::string& identifier : parse_physical_disk_identifiers(*listing)) {
        // Points into the shared inventories, which the local `inventories` keeps alive for the
        // whole loop.
        const Record* record = find_record((*inventories)->all_disks, identifier);
        devices.push_back(record ? device_from_info(host, identifier, *record, **inventories, *volumes)
                                 : unavailable_device(identifier));
    }
    // Removable comes before ready: a removable device that cannot be recovered still precedes an
    // internal one that can. Within each group ready devices lead, then labels decide.
    std::stable_sort(devices.begin(), devices.end(), [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
        if (a.device.removable != b.device.removable) return a.device.removable;
        if (a.device.recovery_ready != b.device.recovery_ready) return a.device.recovery_ready;
        return a.device.label < b.device.label;
    });
    return devices;
}

}  // namespace oskavel_desktop::volumes::macos_inventory
