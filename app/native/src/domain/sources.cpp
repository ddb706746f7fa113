/*
 * Parses a JSON reference to a recovery source and resolves a volume or device reference to a
 * record from the device inventory, which later work then uses. RecoverySourceRef::read gives one
 * of four typed variants; resolve takes only the id from it, so comparing the selection token is a
 * separate call to validate_selection_token on the resolved source. A ResolvedLiveSource holds
 * either a device or a volume, and its accessors pick the matching field for each role. Tokens,
 * policy checks and preparation read that held record, not the hardware, so noticing a replaced
 * medium takes a newly resolved source.
 */
#include "domain/sources.hpp"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <span>

#include "base/digest.hpp"
#include "base/paths.hpp"
#include "domain/volumes/discovery.hpp"
#include "domain/volumes/presence.hpp"
#include "domain/volumes/resolution.hpp"

namespace oskavel_desktop::sources {

namespace digest = oskavel_core::base::digest;
namespace paths = oskavel_core::base::paths;
using volumes::DiscoveredDevice;
using volumes::DiscoveredVolume;
using errors::Code;
using errors::refuse;

// ---------------------------------------------------------------------------------------------
// Source references

namespace {

// Describes one variant to the parser, so that object and array input share the same rules on
// names, order and required fields. The required keys must come first, because `required` is a
// length and not a set of flags.
struct VariantShape {
    std::string_view kind;
    std::string_view type_name;
    // The position of a key here is also its slot in the array that build consumes, and its
    // position in array input after the tag.
    std::array<std::string_view, 3> keys;  // in field order; empty past the end
    std::size_t required;                  // the first `required` keys must be present
    std::size_t count;
};

// The index of an entry is the variant number that variant_of returns and build switches on, so
// the order here and the cases there must change together. For folder, 1 and 3 mean that a path
// alone is enough and two more fields may follow.
constexpr VariantShape kShapes[] = {
    {"folder", "RecoverySourceRef::Folder", {"path", "expectedVolumeId", "expectedSelectionToken"}, 1, 3},
    {"logicalVolume", "RecoverySourceRef::LogicalVolume", {"volumeId", "selectionToken", ""}, 2, 2},
    {"physicalDevice", "RecoverySourceRef::PhysicalDevice", {"deviceId", "selectionToken", ""}, 2, 2},
    {"diskImage", "RecoverySourceRef::DiskImage", {"path", "", ""}, 1, 1},
};
// Used only to list the accepted names in the unknown-variant error; matching goes through
// kShapes. A new variant has to be added to both.
constexpr std::string_view kKinds[] = {"folder", "logicalVolume", "physicalDevice", "diskImage"};

// Moves the collected strings into the variant's type. The required slots are dereferenced without
// a check, so the caller must have filled them: slot 0 for every variant, and slot 1 too for the
// logical volume and the physical device. `f` is left moved-from.
RecoverySourceRef build(std::size_t variant, std::array<std::optional<std::string>, 3>& f) {
    switch (variant) {
        case 0: return RecoverySourceRef(FolderSource{std::move(*f[0]), std::move(f[1]), std::move(f[2])});
        case 1: return RecoverySourceRef(LogicalVolumeSource{std::move(*f[0]), std::move(*f[1])});
        case 2: return RecoverySourceRef(PhysicalDeviceSource{std::move(*f[0]), std::move(*f[1])});
        default: return RecoverySourceRef(DiskImageSource{std::move(*f[0])});
    }
}

// A field's value: a string, or null for an optional field (absent then).
json::Result<std::optional<std::string>> field_value(const json::Value& value, bool required) {
    if (value.kind == json::Kind::String) return std::optional<std::string>(value.text);
    // Null counts as absent for an optional field only. For a required one it falls through to the
    // type error, so a null path is reported as a wrong type and not as a missing field.
    if (value.kind == json::Kind::Null && !required) return std::optional<std::string>();
    return json::fail(json::invalid_type(value, "a string"));
}

// Finds the variant number for a tag by exact, case-sensitive comparison. A tag that is not a
// string is a type error, while an unknown string is reported with the accepted names.
json::Result<std::size_t> variant_of(const json::Value& kind) {
    if (kind.kind != json::Kind::String) return json::fail(json::invalid_type(kind, "variant identifier"));
    for (std::size_t i = 0; i < std::size(kShapes); ++i)
        if (kShapes[i].kind == kind.text) return i;
    return json::fail(json::unknown_variant(kind.text, kKinds, kind.end));
}

}  // namespace

// Accepts two shapes: an object tagged by "kind", or an array whose first item is the tag and
// whose other items are the fields in kShapes order. Both fill the same slots and end in build.
// Anything else is a type error.
json::Result<RecoverySourceRef> RecoverySourceRef::read(const json::Value& value) {
    std::array<std::optional<std::string>, 3> fields;
    if (value.kind == json::Kind::Object) {
        // As a parsed map: each key once with its last value, visited in byte order of the keys.
        std::map<std::string, const json::Member*> members;
        // An earlier duplicate is replaced without being looked at, so a path given first as 1 and
        // then as "/a" reads as "/a" with no error. The pointers borrow from `value`, which
        // outlives the map.
        for (const json::Member& member : value.members) members[member.key] = &member;
        // The tag is looked up before any other key, so it may stand anywhere in the object, and a
        // bad tag is reported ahead of any bad field.
        auto kind = members.find("kind");
        if (kind == members.end()) return json::fail(json::missing_field("kind", value.end));
        auto variant = variant_of(kind->second->value);
        if (!variant) return json::fail(std::move(variant.error()));
        const VariantShape& shape = kShapes[*variant];
        // Cut to `count`, so that the unused places at the end of the key table can neither match
        // an input key nor appear in the unknown-field error.
        std::span<const std::string_view> keys(shape.keys.data(), shape.count);
        // The first failure ends the visit, and the map's order decides which is first: with
        // unknown keys "zeta" and then "alpha" in the input, "alpha" is the one reported.
        for (const auto& [key, member] : members) {
            if (key == "kind") continue;
            auto slot = std::find(keys.begin(), keys.end(), key);
            if (slot == keys.end()) return json::fail(json::unknown_field(key, keys, member->before_colon));
            const auto index = static_cast<std::size_t>(slot - keys.begin());
            auto read = field_value(member->value, index < shape.required);
            if (!read) return json::fail(std::move(read.error()));
            fields[index] = std::move(*read);
        }
        // Only absence can be found here, since a null or wrongly typed required field has already
        // failed above. This check is what makes the dereferences in build valid.
        for (std::size_t i = 0; i < shape.required; ++i)
            if (!fields[i]) return json::fail(json::missing_field(keys[i], value.end));
        return build(*variant, fields);
    }
    if (value.kind == json::Kind::Array) {
        if (value.items.empty()) return json::fail(json::missing_field("kind", value.end));
        auto variant = variant_of(value.items[0]);
        if (!variant) return json::fail(std::move(variant.error()));
        const VariantShape& shape = kShapes[*variant];
        // The tag is not counted: ["folder", "/a"] gives 1, which meets the folder's minimum of 1
        // and leaves its two optional fields absent. The subtraction cannot wrap, because an empty
        // array was refused above.
        const std::size_t given = value.items.size() - 1;
        auto elements = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); };
        // Fields are read in order before the count is judged, so a field of the wrong type is
        // reported even when the array is also too short or too long.
        for (std::size_t i = 0; i < std::min(given, shape.count); ++i) {
            auto read = field_value(value.items[i + 1], i < shape.required);
            if (!read) return json::fail(std::move(read.error()));
            fields[i] = std::move(*read);
        }
        // The message names the full field count and not the minimum: ["folder"] has 0 fields
        // where 1 is required, and the error speaks of 3 elements. Passing this check also means
        // that every required slot is filled, as build needs.
        if (given < shape.required)
            return json::fail(json::invalid_length(
                given, "struct variant " + std::string(shape.type_name) + " with " + elements(shape.count), value.end));
        // Surplus items are counted but their types are not examined. A disk image with two fields
        // fails here with "1 element in sequence".
        if (given > shape.count)
            return json::fail(json::invalid_length(given, elements(shape.count) + " in sequence", value.end));
        return build(*variant, fields);
    }
    return json::fail(json::invalid_type(value, "internally tagged enum RecoverySourceRef"));
}

// The token the reference carries, if it has one: a volume or device always does, a folder only
// when it was supplied, a disk image never. The view points into this reference and must not
// outlive it.
std::optional<std::string_view> RecoverySourceRef::expected_selection_token() const {
    if (const auto* v = std::get_if<LogicalVolumeSource>(&value_)) return v->selection_token;
    if (const auto* d = std::get_if<PhysicalDeviceSource>(&value_)) return d->selection_token;
    if (const auto* f = std::get_if<FolderSource>(&value_); f && f->expected_selection_token)
        return *f->expected_selection_token;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Selection tokens

std::string source_selection_token(const SourceTokenKey& key, bool physical_device, std::string_view opaque_id,
                                   std::string_view native_locator, std::optional<std::uint64_t> capacity_bytes,
                                   const std::optional<std::string>& media_identity,
                                   const std::optional<std::string>& volume_uuid) {
    // One byte that separates the two roles, so a volume and a device whose other values were all
    // equal would still get different tokens.
    const char kind = physical_device ? 2 : 1;
    digest::TaggedSha256 hash("oskavel/source-selection/v1", digest::TagEnd::WithoutZeroByte);
    // The key goes in ahead of the source's values, so the same source gives another token under
    // another key. The order and encoding of everything hashed here are part of the token:
    // changing any of it makes tokens already handed out fail validation.
    hash.raw(std::span<const std::uint8_t>(key)).raw(std::string_view(&kind, 1));
    // Length prefixes fix where one value ends and the next begins. Without them "ab" followed by
    // "c" would hash the same as "a" followed by "bc".
    hash.length_prefixed(opaque_id).length_prefixed(native_locator);
    // An absent value still takes up its own length-prefixed place, so a volume UUID cannot be
    // taken for a media identity.
    hash.length_prefixed(media_identity.value_or("")).length_prefixed(volume_uuid.value_or(""));
    // An absent capacity is hashed as 0, which keeps this last part at a fixed width.
    hash.u64_le(capacity_bytes.value_or(0));
    return hash.finish_hex();
}

// ---------------------------------------------------------------------------------------------
// Live sources: what each role takes from the record

const std::string& ResolvedLiveSource::id() const {
    return is_device() ? device()->device.id : volume()->volume.id;
}
const std::string& ResolvedLiveSource::label() const {
    return is_device() ? device()->device.label : volume()->volume.label;
}
// For a volume this is the locator of the disk behind it, not of the volume, so volumes on one
// disk share it. resolve_analysis_media relies on that to tell disks apart.
const std::string& ResolvedLiveSource::native_locator() const {
    return is_device() ? device()->native_locator : volume()->backing_locator;
}
const std::optional<std::string>& ResolvedLiveSource::media_identity() const {
    return is_device() ? device()->media_identity : volume()->media_identity;
}
// For a volume this is its own size, so a resized volume no longer matches its old token. With a
// 400 GB volume on a 1 TB disk, this gives 400 GB and media_capacity_bytes gives 1 TB.
std::optional<std::uint64_t> ResolvedLiveSource::token_capacity_bytes() const {
    return is_device() ? device()->media_capacity_bytes : volume()->volume.capacity_bytes;
}
std::optional<std::uint64_t> ResolvedLiveSource::media_capacity_bytes() const {
    return is_device() ? device()->media_capacity_bytes : volume()->media_capacity_bytes;
}
std::optional<std::string> ResolvedLiveSource::volume_uuid() const {
    return is_device() ? std::nullopt : volume()->volume_uuid;
}
const std::string& ResolvedLiveSource::raw_device_path() const {
    return is_device() ? device()->raw_device_path : volume()->raw_device_path;
}

// Rebuilds the token from the held record alone. Issuing and checking both need this same set of
// values, so a field added here changes the token of every source.
std::string ResolvedLiveSource::selection_token(const SourceTokenKey& key) const {
    return source_selection_token(key, is_device(), id(), native_locator(), token_capacity_bytes(), media_identity(),
                                  volume_uuid());
}

// ---------------------------------------------------------------------------------------------
// Resolution

ResolvedLiveSource::Resolved ResolvedLiveSource::resolve(const Host& host, const RecoverySourceRef& reference) {
    // Only volumes and devices can be live sources here; a folder or a disk image reaches the
    // refusal below. The token inside the reference is not compared at this point.
    if (const auto* v = std::get_if<LogicalVolumeSource>(&reference.value())) return resolve_logical_id(host, v->volume_id);
    if (const auto* d = std::get_if<PhysicalDeviceSource>(&reference.value())) return resolve_physical_id(host, d->device_id);
    return refuse(Code::Io, "The selected source is not a live storage device");
}

ResolvedLiveSource::Resolved ResolvedLiveSource::resolve_logical_id(const Host& host, std::string_view volume_id) {
    auto volume = volumes::resolve_volume_id(host, volume_id);
    if (!volume) return std::unexpected(volume_failure(std::move(volume.error())));
    return ResolvedLiveSource(std::move(*volume));
}

ResolvedLiveSource::Resolved ResolvedLiveSource::resolve_physical_id(const Host& host, std::string_view device_id) {
    auto device = volumes::resolve_device_id(host, device_id);
    if (!device) return std::unexpected(volume_failure(std::move(device.error())));
    return ResolvedLiveSource(std::move(*device));
}

// Finds the medium of an earlier analysis by media identity and capacity, not by id. Both must be
// equal, and an entry that reports neither or only one of them cannot match. A device is returned
// for a physical analysis, otherwise one volume on the matching disk.
ResolvedLiveSource::Resolved ResolvedLiveSource::resolve_analysis_media(const Host& host, bool physical_device,
                                                                        std::string_view media_identity,
                                                                        std::uint64_t capacity_bytes) {
    constexpr std::string_view kDuplicates =
        "More than one connected device matches this analysis; disconnect duplicates and refresh";
    if (physical_device) {
        auto devices = volumes::macos_inventory::list_discovered_devices(host);
        if (!devices) return std::unexpected(volume_failure(std::move(devices.error())));
        std::vector<DiscoveredDevice> kept;
        for (auto& d : *devices)
            if (d.media_identity == media_identity && d.media_capacity_bytes == capacity_bytes) kept.push_back(std::move(d));
        if (kept.empty()) return refuse(Code::Io, "The physical medium from this analysis is not connected");
        if (kept.size() > 1) return refuse(Code::Io, kDuplicates);
        return ResolvedLiveSource(std::move(kept.front()));
    }
    auto listed = volumes::macos_inventory::list_discovered_volumes(host);
    if (!listed) return std::unexpected(volume_failure(std::move(listed.error())));
    std::vector<DiscoveredVolume> kept;
    for (auto& v : *listed)
        if (v.media_identity == media_identity && v.media_capacity_bytes == capacity_bytes) kept.push_back(std::move(v));
    // Sorting makes the volume returned below independent of the order in which the inventory
    // lists them: the lowest locator comes first, then the lowest id, both compared as text.
    std::stable_sort(kept.begin(), kept.end(), [](const DiscoveredVolume& a, const DiscoveredVolume& b) {
        if (a.backing_locator != b.backing_locator) return a.backing_locator < b.backing_locator;
        return a.volume.id < b.volume.id;
    });
    // Ambiguity is judged by disk and not by volume. Two matching volumes on one disk leave one
    // locator and the first is returned; matching volumes on two disks leave two locators and are
    // refused.
    std::vector<std::string> locators;
    for (const auto& v : kept)
        if (std::find(locators.begin(), locators.end(), v.backing_locator) == locators.end())
            locators.push_back(v.backing_locator);
    if (locators.empty())
        return refuse(Code::Io,
                      "The physical medium from this analysis is not connected or has no visible logical volume");
    if (locators.size() > 1) return refuse(Code::Io, kDuplicates);
    return ResolvedLiveSource(std::move(kept.front()));
}

// Finds the source of a paused acquisition, more strictly than for an analysis: the source's own
// size counts as well, and a second match is refused even when it is on the same disk.
ResolvedLiveSource::Resolved ResolvedLiveSource::resolve_acquisition_media(const Host& host, std::string_view scope,
                                                                           std::string_view media_identity,
                                                                           std::uint64_t media_capacity_bytes,
                                                                           std::uint64_t source_capacity_bytes,
                                                                           const std::optional<std::string>& volume_uuid) {
    std::vector<ResolvedLiveSource> kept;
    if (scope == "logical_volume") {
        // Must come before the comparison below: two absent optionals compare equal, so without
        // this refusal volumes that report no UUID could match.
        if (!volume_uuid)
            return refuse(Code::Io, "The paused logical-volume acquisition has no durable volume UUID");
        auto listed = volumes::macos_inventory::list_discovered_volumes(host);
        if (!listed) return std::unexpected(volume_failure(std::move(listed.error())));
        for (auto& v : *listed)
            if (v.media_identity == media_identity && v.media_capacity_bytes == media_capacity_bytes &&
                v.volume_uuid == volume_uuid && v.volume.capacity_bytes == source_capacity_bytes)
                kept.emplace_back(std::move(v));
    } else if (scope == "physical_device" && !volume_uuid) {
        // A whole device is its own medium, so its two stored capacities must be equal. If they
        // differ, nothing is kept and the result is the "not connected" refusal. A device scope
        // stored with a volume UUID goes to the invalid-binding branch instead.
        auto devices = volumes::macos_inventory::list_discovered_devices(host);
        if (!devices) return std::unexpected(volume_failure(std::move(devices.error())));
        for (auto& d : *devices)
            if (d.media_identity == media_identity && d.media_capacity_bytes == media_capacity_bytes &&
                media_capacity_bytes == source_capacity_bytes)
                kept.emplace_back(std::move(d));
    } else {
        return refuse(Code::Io, "The paused acquisition has an invalid source scope binding");
    }
    if (kept.empty())
        return refuse(Code::Io, "The exact medium and volume for this paused acquisition are not connected");
    if (kept.size() > 1)
        return refuse(
            Code::Io,
            "More than one connected source matches this paused acquisition; disconnect duplicates and refresh");
    return std::move(kept.front());
}

// ---------------------------------------------------------------------------------------------
// Working on a source

volumes::RawDevicePresence ResolvedLiveSource::presence(const Host& host) const {
    return is_device() ? volumes::macos_inventory::physical_device_presence_impl(host, *device())
                       : volumes::macos_inventory::raw_device_presence(host, *volume());
}

// Opens the source's own raw path, so for a volume it is not the backing device path that
// prepare_for_scan passes on. `held` selects which of the host's two ways of opening is used; the
// caller owns the returned descriptor.
oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> ResolvedLiveSource::open_for_acquisition(
    const Host& host, bool held) const {
    return held ? host.nodes->open_held(raw_device_path()) : host.nodes->open_read_only(raw_device_path());
}

volumes::VolumeResult<volumes::DeviceAccessGuard> ResolvedLiveSource::prepare_for_scan(
    const Host& host, const std::optional<volumes::RestoreRecordPlace>& record) const {
    const DiscoveredDevice* d = device();
    // Refused before any record is built or the device is prepared. A volume has no matching check
    // in this method.
    if (d && !d->device.recovery_ready) return volumes::fail(volumes::device_unavailable(d->device));
    const auto& mounted = d ? d->mounted_volumes : volume()->mounted_volumes;
    std::optional<std::pair<volumes::RestoreRecordPlace, volumes::DurableRestoreRecord>> durable;
    // Built before the device is prepared, so that a record that cannot be made stops the scan
    // first. It carries the same locator, media identity and medium capacity that
    // restore_interrupted_acquisition passes later to find its way back to this medium.
    if (record) {
        auto built = volumes::durable_restore_record(native_locator(), media_identity(), media_capacity_bytes(), mounted);
        if (!built) return volumes::fail(std::move(built.error()));
        durable.emplace(*record, std::move(*built));
    }
    if (d) {
        return volumes::macos_inventory::prepare_macos_device(host, d->device.system_disk, d->raw_device_path, mounted,
                                                       std::move(durable));
    }
    // A volume is prepared through the disk behind it, with that disk's raw path, but the system
    // flag is the volume's own.
    return volumes::macos_inventory::prepare_macos_device(host, volume()->volume.system_volume,
                                                   volume()->backing_raw_device_path, mounted, std::move(durable));
}

// Unlike prepare_for_scan, the restore record is mandatory here, and the whole discovered entry is
// handed on.
volumes::VolumeResult<volumes::DeviceAccessGuard> ResolvedLiveSource::prepare_for_privileged_acquisition(
    const Host& host, const volumes::RestoreRecordPlace& record) const {
    if (const DiscoveredDevice* d = device())
        return volumes::prepare_physical_device_for_acquisition(host, *d, record);
    return volumes::prepare_live_device_for_acquisition(host, *volume());
}

volumes::VolumeResult<std::vector<volumes::RemountVolume>> ResolvedLiveSource::restore_interrupted_acquisition(
    const Host& host, const volumes::RestoreRecordPlace& record) const {
    return volumes::restore_interrupted_acquisition(host, record, native_locator(), media_identity(),
                                                    media_capacity_bytes());
}

// Decides whether a whole device may be carved; the order of the checks matters. Consent means
// "encryption status is unknown" and is accepted only in that state: with an incomplete inventory
// and no listed volumes it is required, while on a device known to be unencrypted the same consent
// is refused. It never overrides an unready or failing device or a known encrypted volume.
errors::Result<void> ResolvedLiveSource::validate_whole_media_carve_policy(bool consent) const {
    constexpr std::string_view kUnavailable = "Whole-media recovery is unavailable for the freshly inspected physical device state";
    const DiscoveredDevice* d = device();
    if (!d)
        return refuse(Code::Io,
                      consent ? "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device"
                              : "Whole-media recovery requires an explicitly selected physical device");
    const volumes::SourceDevice& dev = d->device;
    if (!dev.recovery_ready || dev.failing_media) return refuse(Code::Io, kUnavailable);
    // Tested before the completeness of the inventory, because one encrypted volume already found
    // settles the matter even if the rest is unknown.
    if (dev.contains_encrypted_volume)
        return refuse(Code::SourceLocked,
                      "Whole-media carving cannot recover file contents from known encrypted physical blocks. Unlock "
                      "and scan a logical volume instead");
    if (!dev.encryption_inventory_complete) {
        // Volumes that are listed while the inventory is incomplete are a state that consent does
        // not cover.
        if (!dev.volumes.empty()) return refuse(Code::Io, kUnavailable);
        if (consent) return {};
        return refuse(Code::Io, "Confirm that encryption status is unknown before carving this entire physical device");
    }
    if (dev.whole_device_carve_supported) {
        if (!consent) return {};
        return refuse(Code::Io,
                      "Unknown-encryption consent does not match this freshly inspected, known-unencrypted device");
    }
    // Reached when the inventory is complete and shows no encrypted volume, yet the device is not
    // marked as supporting a whole-device carve.
    return refuse(Code::Io, kUnavailable);
}

// Recomputes the token from this source and compares it with the presented one. It detects a
// change only if this source was resolved after the change, and `key` must be the one the token
// was issued under.
errors::Result<void> ResolvedLiveSource::validate_selection_token(std::string_view presented,
                                                                  const SourceTokenKey& key) const {
    const std::string expected = selection_token(key);
    // Compared in constant time, so that the duration does not show how much of a guessed token
    // was right.
    if (digest::constant_time_equal(presented, expected)) return {};
    return refuse(Code::SourceChanged,
                  "The selected source contains replacement media or changed since it was selected. Refresh the device "
                  "list and explicitly reselect it");
}

// Keeps the code and the message, so a refusal from the volume layer reaches callers in the same
// form as those made here.
errors::Failure volume_failure(volumes::VolumeError error) {
    return errors::Failure(error.code, std::move(error.message));
}

// Picks the cached volume with the longest mount point that leads to `path`. For /Volumes/A/x, the
// mount points / (length 1) and /Volumes/A (length 10) both match, and the second wins. Devices
// and unmounted volumes are skipped.
std::optional<volumes::DiscoveredVolume> cached_volume_for_path(const state::LiveSourceMap& cache, std::string_view path) {
    const volumes::DiscoveredVolume* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& [id, source] : cache) {
        const volumes::DiscoveredVolume* volume = source->volume();
        if (volume == nullptr || !volume->volume.mount_point) continue;
        const std::string& mount_point = *volume->volume.mount_point;
        if (!paths::starts_with(path, mount_point)) continue;
        // With equal lengths the later entry in the map's order replaces the earlier one.
        if (best == nullptr || mount_point.size() >= best_length) {
            best = volume;
            best_length = mount_point.size();
        }
    }
    if (best == nullptr) return std::nullopt;
    // Returned as a copy, so the result stays valid after the cache changes; `best` itself points
    // into the cache.
    return *best;
}

}  // namespace oskavel_desktop::sources
