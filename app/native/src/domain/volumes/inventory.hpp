// The device and volume inventory: the records it reports about physical disks and mounted
// volumes, the single error type of the inventory, and the pure helpers every part of it shares
// (identifiers and media identities, UUID spelling, filesystem capabilities, free space).
//
// The operations that run the disk tools live in volumes/macos_inventory.hpp (disk, mount and registry
// inventories, classification), volumes/discovery.hpp (volume and device listings),
// volumes/resolution.hpp (folders, identifiers, preflights, destination checks),
// volumes/presence.hpp (presence probes) and volumes/guard.hpp (taking a disk offline and the
// durable remount record).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "domain/errors.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::volumes {

namespace json = oskavel_core::base::json;
using tools::Host;

// ---------------------------------------------------------------------------------------------
// Errors

using errors::Code;

// Whether the folder asked about lies on a local disk at all: to a caller asking where a
// destination lies, the one refusal that is an answer.
enum class VolumeErrorKind : std::uint8_t { Other = 0, NotLocalDisk = 1 };

// A complete English message, shown as it is, and the page's code for it, named where the refusal
// is made: the words are never read for it, so a volume label or folder name inside them cannot
// change it.
struct VolumeError {
    std::string message;
    Code code = Code::Io;
    VolumeErrorKind kind = VolumeErrorKind::Other;

    static VolumeError of(Code code, std::string message) { return {std::move(message), code}; }
    // For a message that ends with the system's words for a failed call (errors::system_code).
    static VolumeError system(Code otherwise, std::string message, int os_code) {
        return {std::move(message), errors::system_code(otherwise, os_code)};
    }
    static VolumeError not_local_disk(std::string message) {
        return {std::move(message), Code::Io, VolumeErrorKind::NotLocalDisk};
    }
    const std::string& to_string() const { return message; }
    bool operator==(const VolumeError&) const = default;
};

template <typename T>
using VolumeResult = std::expected<T, VolumeError>;

inline std::unexpected<VolumeError> fail(VolumeError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<VolumeError> fail(Code code, std::string message) {
    return std::unexpected(VolumeError::of(code, std::move(message)));
}
inline std::unexpected<VolumeError> fail_system(Code otherwise, std::string message, int os_code) {
    return std::unexpected(VolumeError::system(otherwise, std::move(message), os_code));
}

// ---------------------------------------------------------------------------------------------
// Records

// A volume mounted when an inventory was taken. Compared and ordered as paths, component by
// component (device path first).
struct MountedVolume {
    std::string device_path;
    std::string mount_point;

    bool operator==(const MountedVolume& other) const;
    std::strong_ordering operator<=>(const MountedVolume& other) const;
};

enum class TrimRisk : std::uint8_t { Likely = 0, Unlikely = 1, Unknown = 2 };
std::string_view trim_risk_text(TrimRisk risk);

// One mounted volume as the interface sees it. Written, never read.
struct SourceVolume {
    std::string id;
    std::string physical_device_id;
    std::optional<std::string> selection_token;
    std::string label;
    std::optional<std::string> mount_point;
    std::vector<std::string> mount_points;
    std::optional<std::string> filesystem;
    std::optional<std::uint64_t> capacity_bytes;
    bool removable = false;
    std::optional<bool> internal;
    std::optional<bool> solid_state;
    bool system_volume = false;
    bool read_only = false;
    std::optional<bool> encrypted;
    bool failing_media = false;
    bool acquisition_supported = false;
    bool raw_scan_supported = false;
    bool deleted_space_scan_supported = false;
    bool can_read_raw_device = false;
    bool requires_elevation = false;
    std::string permission_detail;
    TrimRisk trim_risk = TrimRisk::Unknown;
    std::string scan_scope_description;
    std::string safety_detail;
    // Not part of the JSON: the normalised volume UUID, bound by selection tokens.
    std::optional<std::string> volume_uuid;

    // The 24 keys in their fixed order, compact.
    void write_json(json::Writer& out) const;
    std::string to_json() const;

    bool operator==(const SourceVolume&) const = default;
};

enum class BackingEncryption : std::uint8_t { None = 0, Present = 1, Undetermined = 2 };

// One mounted volume with what only the application and the broker may see.
struct DiscoveredVolume {
    SourceVolume volume;
    std::string native_locator;           // disk3s1
    std::string raw_device_path;          // /dev/rdisk3s1
    std::string backing_raw_device_path;  // /dev/rdisk0
    std::string backing_locator;          // macos:disk0
    std::vector<std::string> mount_paths;  // mount points without "/"
    std::vector<MountedVolume> mounted_volumes;
    std::optional<std::string> volume_uuid;
    std::optional<std::string> media_identity;
    std::optional<std::uint64_t> media_capacity_bytes;
    BackingEncryption backing_encryption = BackingEncryption::Undetermined;

    bool operator==(const DiscoveredVolume&) const = default;
};

// One physical whole disk as the commands turn it into the interface's device record.
struct SourceDevice {
    std::optional<std::uint64_t> capacity_bytes;
    std::string id;
    std::string label;
    std::string encryption_detail;
    std::string availability_detail;
    std::string permission_detail;
    std::vector<std::string> mount_points;
    std::vector<SourceVolume> volumes;
    std::string safety_detail;
    std::optional<std::string> media_identity;
    bool removable = false;
    bool system_disk = false;
    bool read_only = false;
    bool failing_media = false;
    bool acquisition_supported = false;
    bool contains_encrypted_volume = false;
    bool encryption_inventory_complete = false;
    bool recovery_ready = false;
    bool whole_device_carve_supported = false;
    bool analysis_supported = false;
    bool can_read_raw_device = false;
    bool requires_elevation = false;
    std::optional<bool> internal;
    std::optional<bool> solid_state;
    std::uint8_t availability = 0;

    bool operator==(const SourceDevice&) const = default;
};

struct DiscoveredDevice {
    SourceDevice device;
    std::optional<std::uint64_t> media_capacity_bytes;
    std::string raw_device_path;  // /dev/rdisk4
    std::vector<std::string> mount_paths;
    std::string native_locator;         // macos:disk4
    std::string whole_disk_identifier;  // disk4
    std::vector<MountedVolume> mounted_volumes;
    std::optional<std::string> media_identity;

    bool operator==(const DiscoveredDevice&) const = default;
};

// Whether a whole disk can be offered for raw work, and the text that says why not.
enum class DeviceAvailability : std::uint8_t {
    Ready = 0,
    NoMedia = 1,
    CapacityUnknown = 2,
    Offline = 3,
    Locked = 4,
    Composite = 5,
    Virtual = 6,
    NoStableIdentity = 7,
    Unsupported = 8,
};

struct Classification {
    DeviceAvailability code = DeviceAvailability::Unsupported;
    std::string text;
    bool operator==(const Classification&) const = default;
};

// "{label} is unavailable for physical-device recovery: {availability detail}", coded by the
// availability: no media, locked storage, or a source that raw recovery does not take.
VolumeError device_unavailable(const SourceDevice& device);

enum class EncryptionState : std::uint8_t { No = 0, Yes = 1, Undetermined = 2 };

enum class RawDevicePresence : std::uint8_t { Present = 0, Disconnected = 1, Unknown = 2 };

// ---------------------------------------------------------------------------------------------
// Identifiers and media identity

inline constexpr std::string_view platform_word = "macos";

// "macos:volume:" and 32 hex digits of a tagged digest of the volume's identifier (disk3s1).
std::string opaque_volume_id(std::string_view platform, std::string_view native_volume_identifier);
// "macos:device:" and 32 hex digits of a tagged digest of the locator (macos:disk4).
std::string opaque_physical_device_id(std::string_view platform, std::string_view native_device_locator);
// The syntax of either kind of opaque identifier; says nothing about whether it exists.
bool valid_volume_id(std::string_view candidate);

// A digest over the normalised stable values and the capacity; none when no value remains.
std::optional<std::string> stable_media_identity_hash(std::string_view platform, std::optional<std::uint64_t> capacity,
                                                      std::span<const std::string_view> values);
std::optional<std::string> stable_media_identity_hash(std::string_view platform, std::optional<std::uint64_t> capacity,
                                                      std::span<const std::string> values);

// 36 characters, lower-case hex with dashes at 8, 13, 18 and 23; none when the text is no UUID.
std::optional<std::string> normalize_volume_uuid(std::optional<std::string_view> text);

// ---------------------------------------------------------------------------------------------
// Capabilities

// Filesystems whose unallocated space alone can be carved.
bool deleted_space_scan_supported(const std::optional<std::string>& filesystem);
// Opens the node read-only and closes it at once.
bool can_open_for_read(tools::DeviceNodes& nodes, const std::string& path);
std::string permission_detail(bool can_read_raw_device);

// Bytes available to unprivileged users on the filesystem holding `path`; none when the path
// cannot be asked about or the product does not fit 64 bits.
std::optional<std::uint64_t> available_space_bytes(const std::string& path);
// The same for the filesystem an open file is on, whatever its path names by now.
std::optional<std::uint64_t> available_space_bytes_of(int fd);

}  // namespace oskavel_desktop::volumes
