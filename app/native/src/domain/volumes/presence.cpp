/*
 * Judges a recorded volume or device by asking ever more costly questions until one settles the
 * verdict. First the raw node is examined, then diskutil supplies the current record, whose
 * identifiers and capacity are compared with the recorded ones, and last the media identity is
 * recomputed and compared. Present comes only from that last comparison; matching names alone end
 * in Unknown. Both entry points keep one hold on the tool runner's view for the whole probe.
 */
#include "domain/volumes/presence.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace oskavel_desktop::volumes::macos_inventory {

namespace text = oskavel_core::base::text;
namespace errors = oskavel_core::base::errors;

namespace {

// A gone node says Disconnected; one that cannot be looked at says nothing.
std::optional<RawDevicePresence> node_verdict(const Host& host, const std::string& path) {
    // An empty result means the node exists and the probe must go on. A missing node settles the
    // matter without starting any tool.
    auto examined = host.nodes->examine(path);
    if (examined) return std::nullopt;
    return examined.error().kind == errors::IoErrorKind::NotFound ? RawDevicePresence::Disconnected
                                                                  : RawDevicePresence::Unknown;
}

RawDevicePresence failed_tool_verdict(const tools::Output& output) {
    // Both streams are searched, in lower case, and the newline between them keeps a phrase from
    // matching across the seam. "Could not find disk: disk9" gives Disconnected, while a failure
    // in other words stays Unknown.
    const std::string said =
        text::ascii_lowercase(text::utf8_lossy(output.stdout_bytes) + "\n" + text::utf8_lossy(output.stderr_bytes));
    for (std::string_view phrase : {"could not find disk", "no such disk", "unable to find disk"})
        if (said.find(phrase) != std::string::npos) return RawDevicePresence::Disconnected;
    return RawDevicePresence::Unknown;
}

// The current record behind `identifier`, or the verdict when there is none to read.
std::expected<Record, RawDevicePresence> probe_record(const Host& host, const std::string& identifier) {
    auto output = diskutil_presence_output(host, identifier);
    if (!output) return std::unexpected(RawDevicePresence::Unknown);
    if (!output->status.success()) return std::unexpected(failed_tool_verdict(*output));
    auto record = plist_to_json(host, output->stdout_bytes);
    if (!record) return std::unexpected(RawDevicePresence::Unknown);
    return std::move(*record);
}

// Recomputes the identity from the whole disk's current record, its size and its hardware hashes,
// then compares it with the recorded text. When no identity can be computed nothing is disproved,
// so the answer is Unknown.
RawDevicePresence compare_identity(const Host& host, const Record& whole_disk, const std::string& whole_disk_identifier,
                                   const std::string& recorded) {
    const auto hardware = macos_hardware_identity_hashes(host);
    auto entry = hardware.find(whole_disk_identifier);
    auto current = macos_media_identity(whole_disk, u64_field(whole_disk), entry == hardware.end() ? nullptr : &entry->second);
    if (!current) return RawDevicePresence::Unknown;
    return *current == recorded ? RawDevicePresence::Present : RawDevicePresence::Disconnected;
}

}  // namespace

std::optional<tools::Output> diskutil_presence_output(const Host& host, std::string_view identifier) {
    tools::Invocation invocation;
    invocation.program = std::string(tools::diskutil_path);
    invocation.args = {"info", "-plist", std::string(identifier)};
    invocation.time_limit = presence_time_limit;
    auto ran = host.tools->run(invocation);
    // A run cut off at the limit counts as no answer, so its partial output is never parsed.
    if (!ran || ran->timed_out) return std::nullopt;
    return std::move(*ran);
}

RawDevicePresence presence_from_disk_info(const Host& host, const Record& info, const DiscoveredVolume& volume) {
    if (!is_disk_identifier(volume.native_locator)) return RawDevicePresence::Unknown;
    auto identifier = string_field(info, "DeviceIdentifier");
    if (!identifier) return RawDevicePresence::Unknown;
    // The view points into identifier, which must outlive it. Stripping five characters turns
    // "/dev/disk4s1" into "disk4s1", the form the locator is recorded in.
    std::string_view bare = *identifier;
    while (bare.starts_with("/dev/")) bare.remove_prefix(5);
    if (bare != volume.native_locator) return RawDevicePresence::Disconnected;

    if (!volume.backing_locator.starts_with("macos:")) return RawDevicePresence::Unknown;
    // Six is the length of "macos:", so "macos:disk4" leaves "disk4".
    const std::string backing = volume.backing_locator.substr(6);
    if (backing_identifier(info) != backing) return RawDevicePresence::Disconnected;

    const auto current_capacity = u64_field(info);
    // A capacity missing on either side proves nothing, and the later checks decide.
    if (volume.volume.capacity_bytes && current_capacity && *volume.volume.capacity_bytes != *current_capacity)
        return RawDevicePresence::Disconnected;

    if (volume.volume_uuid) {
        auto uuid_text = string_field(info, "VolumeUUID");
        if (!uuid_text) uuid_text = string_field(info, "APFSVolumeUUID");
        auto current = normalize_volume_uuid(uuid_text ? std::optional<std::string_view>(*uuid_text) : std::nullopt);
        if (!current) return RawDevicePresence::Unknown;
        if (*current != *volume.volume_uuid) return RawDevicePresence::Disconnected;
    }

    if (!volume.media_identity) return RawDevicePresence::Unknown;
    // The record in hand describes the volume, but the identity belongs to the whole disk behind
    // it, hence a second probe. Its failure gives Unknown even when the tool reported no such
    // disk.
    auto whole = probe_record(host, "/dev/" + backing);
    if (!whole) return RawDevicePresence::Unknown;
    return compare_identity(host, *whole, backing, *volume.media_identity);
}

RawDevicePresence raw_device_presence(const Host& host, const DiscoveredVolume& volume) {
    const tools::ViewHold view = host.tools->hold_view();
    if (auto verdict = node_verdict(host, volume.raw_device_path)) return *verdict;
    auto info = probe_record(host, volume.raw_device_path);
    if (!info) return info.error();
    return presence_from_disk_info(host, *info, volume);
}

RawDevicePresence physical_device_presence_impl(const Host& host, const DiscoveredDevice& device) {
    const tools::ViewHold view = host.tools->hold_view();
    if (auto verdict = node_verdict(host, device.raw_device_path)) return *verdict;
    auto info = probe_record(host, device.raw_device_path);
    if (!info) return info.error();
    // Unlike the volume check, a current record without this field compares unequal and so yields
    // Disconnected.
    if (string_field(*info, "DeviceIdentifier") != device.whole_disk_identifier) return RawDevicePresence::Disconnected;
    if (device.native_locator != "macos:" + device.whole_disk_identifier) return RawDevicePresence::Disconnected;
    if (u64_field(*info) != device.media_capacity_bytes) return RawDevicePresence::Disconnected;
    if (!device.media_identity) return RawDevicePresence::Unknown;
    return compare_identity(host, *info, device.whole_disk_identifier, *device.media_identity);
}

}  // namespace oskavel_desktop::volumes::macos_inventory
