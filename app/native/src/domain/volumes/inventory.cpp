/*
 * Gives volumes and media the forms the rest of the program compares, shows and passes on:
 * path-based ordering, JSON, hashed identifiers, availability errors and free-space figures.
 * Native identifiers go in as text and come out as tagged SHA-256 values, so equal input gives
 * equal ids and the native text does not appear in them. The functions keep no state between calls
 * and need no call order. Input that cannot be used comes back as an empty optional or false,
 * while an unavailable device becomes an error value for the caller to return.
 */
#include "domain/volumes/inventory.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

#include "base/digest.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::volumes {

namespace digest = oskavel_core::base::digest;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

// ---------------------------------------------------------------------------------------------
// MountedVolume

bool MountedVolume::operator==(const MountedVolume& other) const {
    // Both paths go through the same helper family as the ordering below. Keep the two operators
    // in step: sorting followed by removal of equal neighbours relies on them agreeing.
    return paths::equal(device_path, other.device_path) && paths::equal(mount_point, other.mount_point);
}

// The device path decides first, so volumes of one device sort next to each other; the mount point
// only breaks ties.
std::strong_ordering MountedVolume::operator<=>(const MountedVolume& other) const {
    if (auto order = paths::compare(device_path, other.device_path); order != 0) return order;
    return paths::compare(mount_point, other.mount_point);
}

// ---------------------------------------------------------------------------------------------
// SourceVolume

std::string_view trim_risk_text(TrimRisk risk) {
    switch (risk) {
        case TrimRisk::Likely: return "likely";
        case TrimRisk::Unlikely: return "unlikely";
        // Leaves the switch for the shared return, which also answers for a value outside the
        // enumerators.
        case TrimRisk::Unknown: break;
    }
    return "unknown";
}


// Writes one complete object into the caller's writer, so it can also stand as an element of a
// larger document. The key names are what readers of the JSON depend on; renaming a field here
// does not rename its key.
void SourceVolume::write_json(json::Writer& out) const {
    out.begin_object();
    out.key("id").string(id);
    out.key("physicalDeviceId").string(physical_device_id);
    out.key("selectionToken").optional_string(selection_token);
    out.key("label").string(label);
    out.key("mountPoint").optional_string(mount_point);
    out.key("mountPoints").begin_array();
    for (const auto& point : mount_points) out.string(point);
    out.end_array();
    out.key("filesystem").optional_string(filesystem);
    out.key("capacityBytes").optional_unsigned(capacity_bytes);
    out.key("removable").boolean(removable);
    out.key("internal").optional_boolean(internal);
    out.key("solidState").optional_boolean(solid_state);
    out.key("systemVolume").boolean(system_volume);
    out.key("readOnly").boolean(read_only);
    out.key("encrypted").optional_boolean(encrypted);
    out.key("failingMedia").boolean(failing_media);
    out.key("acquisitionSupported").boolean(acquisition_supported);
    out.key("rawScanSupported").boolean(raw_scan_supported);
    out.key("deletedSpaceScanSupported").boolean(deleted_space_scan_supported);
    out.key("canReadRawDevice").boolean(can_read_raw_device);
    out.key("requiresElevation").boolean(requires_elevation);
    out.key("permissionDetail").string(permission_detail);
    out.key("trimRisk").string(trim_risk_text(trim_risk));
    out.key("scanScopeDescription").string(scan_scope_description);
    out.key("safetyDetail").string(safety_detail);
    out.end_object();
}

std::string SourceVolume::to_json() const {
    json::Writer out;
    write_json(out);
    return out.take();
}

// ---------------------------------------------------------------------------------------------
// Availability

VolumeError device_unavailable(const SourceDevice& device) {
    std::string message = device.label + " is unavailable for physical-device recovery: " + device.availability_detail;
    // The stored value is cast before it is matched, and whatever is neither missing media nor a
    // lock falls to the unsupported code. Each branch returns, so the message is moved from once.
    switch (static_cast<DeviceAvailability>(device.availability)) {
        case DeviceAvailability::NoMedia: return VolumeError::of(Code::NoMedia, std::move(message));
        case DeviceAvailability::Locked: return VolumeError::of(Code::SourceLocked, std::move(message));
        default: return VolumeError::of(Code::SourceUnsupported, std::move(message));
    }
}

// ---------------------------------------------------------------------------------------------
// Identifiers

namespace {

// The zero byte after the platform keeps its end distinct from the start of the native text, which
// comes last and so needs no length. The kind is not hashed; the callers' different tags separate
// volumes from devices with the same native text. Of the 64 hex digits 32 are kept, 128 bits.
// Changing a tag changes every id made with it.
std::string opaque_id(std::string_view tag, std::string_view platform, std::string_view kind, std::string_view native) {
    std::string hex =
        digest::TaggedSha256(tag, digest::TagEnd::WithZeroByte).zero_terminated(platform).raw(native).finish_hex();
    return std::string(platform) + ":" + std::string(kind) + ":" + hex.substr(0, 32);
}

// Capitals are refused, so that an id has a single accepted spelling.
bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string opaque_volume_id(std::string_view platform, std::string_view native_volume_identifier) {
    return opaque_id("Oskavel logical volume attachment id v1", platform, "volume", native_volume_identifier);
}

std::string opaque_physical_device_id(std::string_view platform, std::string_view native_device_locator) {
    return opaque_id("Oskavel physical attachment id v1", platform, "device", native_device_locator);
}

// Checks the form only, not whether such a volume exists.
bool valid_volume_id(std::string_view candidate) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Splits at every colon and keeps empty pieces: "macos:volume:" gives three, the last empty
    // and refused by its length, while "macos:disk4" gives two and fails the count.
    for (;;) {
        auto colon = candidate.find(':', start);
        pieces.push_back(candidate.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (pieces.size() != 3) return false;
    if (pieces[0] != "macos" && pieces[0] != "windows") return false;
    if (pieces[1] != "volume" && pieces[1] != "device") return false;
    return pieces[2].size() == 32 && std::all_of(pieces[2].begin(), pieces[2].end(), is_lower_hex_digit);
}

// Order, letter case, surrounding blanks and repeats do not affect the hash: " ABC ", "abc", ""
// and "X1" reduce to "abc" and "x1".
std::optional<std::string> stable_media_identity_hash(std::string_view platform, std::optional<std::uint64_t> capacity,
                                                      std::span<const std::string_view> values) {
    std::vector<std::string> normalized;
    for (std::string_view value : values) {
        std::string_view trimmed = text::trim(value);
        if (trimmed.empty()) continue;
        normalized.push_back(text::ascii_lowercase(trimmed));
    }
    std::sort(normalized.begin(), normalized.end());
    // Removes only equal neighbours, so it has to follow the sort.
    normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
    // Without a single usable value there is no identity; capacity alone would make different
    // media of one size look the same.
    if (normalized.empty()) return std::nullopt;
    digest::TaggedSha256 hash("Oskavel physical media identity v1", digest::TagEnd::WithZeroByte);
    // An unknown capacity hashes like a capacity of 0.
    hash.zero_terminated(platform).u64_le(capacity.value_or(0));
    // The length before each value keeps "ab", "c" apart from "a", "bc".
    for (const auto& value : normalized) hash.length_prefixed(value);
    return hash.finish_hex();
}

std::optional<std::string> stable_media_identity_hash(std::string_view platform, std::optional<std::uint64_t> capacity,
                                                      std::span<const std::string> values) {
    // The views borrow the caller's strings, which outlive this call.
    std::vector<std::string_view> views(values.begin(), values.end());
    return stable_media_identity_hash(platform, capacity, std::span<const std::string_view>(views));
}

// Takes a UUID bare, in braces, or in braces within longer text such as "Volume{…}", and returns
// it in lower case without them.
std::optional<std::string> normalize_volume_uuid(std::optional<std::string_view> input) {
    if (!input) return std::nullopt;
    std::string_view trimmed = text::trim(*input);
    if (trimmed.empty()) return std::nullopt;
    std::string_view inner = trimmed;
    if (auto open = trimmed.find('{'); open != std::string_view::npos) {
        // Without a closing brace after the opening one the whole text stays, and the loops below
        // strip braces left at either end.
        if (auto close = trimmed.find('}', open + 1); close != std::string_view::npos)
            inner = trimmed.substr(open + 1, close - open - 1);
    }
    while (!inner.empty() && (inner.front() == '{' || inner.front() == '}')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == '{' || inner.back() == '}')) inner.remove_suffix(1);
    // 32 hex digits and 4 hyphens, grouped 8-4-4-4-12, which puts the hyphens at indexes 8, 13, 18
    // and 23.
    if (inner.size() != 36) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
        out.push_back(text::ascii_lower(c));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Capabilities

bool deleted_space_scan_supported(const std::optional<std::string>& filesystem) {
    if (!filesystem) return false;
    const std::string lower = text::ascii_lowercase(*filesystem);
    auto contains = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (contains("ntfs") || contains("exfat")) return true;
    const std::string_view trimmed = text::trim(lower);
    // These short names must match whole, unlike the forms searched for within the text: "MS-DOS
    // FAT32" passes through the loop below, but a longer name merely containing "fat" does not
    // pass here.
    if (trimmed == "vfat" || trimmed == "fat") return true;
    for (std::string_view form : {"fat12", "fat16", "fat32", "ms-dos", "ext2", "ext3", "ext4"})
        if (contains(form)) return true;
    return false;
}

bool can_open_for_read(tools::DeviceNodes& nodes, const std::string& path) {
    // The opened result is dropped at the end of the statement, so this answers for the moment
    // only; a later open can still fail.
    return nodes.open_read_only(path).has_value();
}

std::string permission_detail(bool can_read_raw_device) {
    return can_read_raw_device ? "Ready for a raw recovery scan that does not request source writes"
                               : "Oskavel will ask macOS for administrator approval when raw recovery starts";
}

namespace {

// What users may still write: root may go on into the filesystem's reserved blocks, which this
// does not count.
std::optional<std::uint64_t> available_bytes(const struct statvfs& stats) {
    const std::uint64_t blocks = stats.f_bavail;
    // POSIX counts f_bavail in units of f_frsize, not f_bsize: 1000 blocks of 4096 give 4,096,000
    // bytes.
    const std::uint64_t size = stats.f_frsize;
    // Dividing the limit tests for overflow without causing it. The check for zero comes first to
    // avoid a division by zero; a size of 0 then yields 0 bytes.
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::nullopt;
    return blocks * size;
}

}  // namespace

// Measures the filesystem of the open descriptor, whatever its path leads to by now. No value
// means the query failed or the product overflowed, which differs from 0, a full filesystem.
std::optional<std::uint64_t> available_space_bytes_of(int fd) {
    struct statvfs stats {};
    if (::fstatvfs(fd, &stats) != 0) return std::nullopt;
    return available_bytes(stats);
}

std::optional<std::uint64_t> available_space_bytes(const std::string& path) {
    // c_str() would end at an embedded zero byte, and the filesystem of the shortened path would
    // be measured instead.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs stats {};
    if (::statvfs(path.c_str(), &stats) != 0) return std::nullopt;
    return available_bytes(stats);
}

}  // namespace oskavel_desktop::volumes
