// Sources as the interface names them (tagged references), the selection tokens that bind a
// listed source to what the inventory reported in this run, and live sources: a device or volume
// resolved again from a fresh inventory, with the operations that read it, watch it and take it
// offline.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/files.hpp"
#include "domain/errors.hpp"
#include "domain/state.hpp"
#include "domain/volumes/guard.hpp"
#include "domain/volumes/inventory.hpp"

namespace oskavel_desktop::sources {

namespace json = oskavel_core::base::json;
using volumes::Host;

// The per-run key of the selection tokens, drawn at start-up by the application state.
using SourceTokenKey = std::array<std::uint8_t, 32>;

struct FolderSource {
    std::string path;
    std::optional<std::string> expected_volume_id;
    std::optional<std::string> expected_selection_token;
    bool operator==(const FolderSource&) const = default;
};
struct LogicalVolumeSource {
    std::string volume_id;
    std::string selection_token;
    bool operator==(const LogicalVolumeSource&) const = default;
};
struct PhysicalDeviceSource {
    std::string device_id;
    std::string selection_token;
    bool operator==(const PhysicalDeviceSource&) const = default;
};
struct DiskImageSource {
    std::string path;
    bool operator==(const DiskImageSource&) const = default;
};

// {"kind": "folder" | "logicalVolume" | "physicalDevice" | "diskImage", …}, or an array of the
// kind and the fields in order. Texts are kept exactly as received.
class RecoverySourceRef {
public:
    using Variant = std::variant<FolderSource, LogicalVolumeSource, PhysicalDeviceSource, DiskImageSource>;

    RecoverySourceRef() = default;
    explicit RecoverySourceRef(Variant value) : value_(std::move(value)) {}

    // Unknown keys refused; a repeated key keeps its last value; kind problems first, then the
    // keys in byte order, then missing required keys.
    static json::Result<RecoverySourceRef> read(const json::Value& value);

    // The token the reference carries, if any.
    std::optional<std::string_view> expected_selection_token() const;

    const Variant& value() const { return value_; }
    bool operator==(const RecoverySourceRef&) const = default;

private:
    Variant value_;
};

// 64 lower-case hex digits of a keyed digest over what identifies the source in this run.
std::string source_selection_token(const SourceTokenKey& key, bool physical_device, std::string_view opaque_id,
                                   std::string_view native_locator, std::optional<std::uint64_t> capacity_bytes,
                                   const std::optional<std::string>& media_identity,
                                   const std::optional<std::string>& volume_uuid);

// A physical device or a mounted volume as a fresh inventory saw it. A snapshot: copy freely.
class ResolvedLiveSource {
public:
    using Record = std::variant<volumes::DiscoveredDevice, volumes::DiscoveredVolume>;
    using Resolved = errors::Result<ResolvedLiveSource>;

    explicit ResolvedLiveSource(Record record) : record_(std::move(record)) {}

    static Resolved resolve(const Host& host, const RecoverySourceRef& reference);
    static Resolved resolve_logical_id(const Host& host, std::string_view volume_id);
    static Resolved resolve_physical_id(const Host& host, std::string_view device_id);
    // The medium of a saved filesystem analysis, found again by media identity and capacity.
    static Resolved resolve_analysis_media(const Host& host, bool physical_device, std::string_view media_identity,
                                           std::uint64_t capacity_bytes);
    // The medium (and volume) of a paused acquisition.
    static Resolved resolve_acquisition_media(const Host& host, std::string_view scope, std::string_view media_identity,
                                              std::uint64_t media_capacity_bytes, std::uint64_t source_capacity_bytes,
                                              const std::optional<std::string>& volume_uuid);

    volumes::RawDevicePresence presence(const Host& host) const;
    // `held`: the device held for this descriptor alone (tools::DeviceNodes::open_held), for a
    // source taken offline, so that nothing mounts it again while it is copied.
    oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> open_for_acquisition(
        const Host& host, bool held = false) const;
    // With a record place, the durable remount record is written there before anything is unmounted.
    volumes::VolumeResult<volumes::DeviceAccessGuard> prepare_for_scan(
        const Host& host, const std::optional<volumes::RestoreRecordPlace>& record = std::nullopt) const;
    volumes::VolumeResult<volumes::DeviceAccessGuard> prepare_for_photorec_scan(const Host& host) const {
        return prepare_for_scan(host);
    }
    volumes::VolumeResult<volumes::DeviceAccessGuard> prepare_for_acquisition(const Host& host) const {
        return prepare_for_scan(host);
    }
    volumes::VolumeResult<volumes::DeviceAccessGuard> prepare_for_privileged_acquisition(
        const Host& host, const volumes::RestoreRecordPlace& record) const;
    volumes::VolumeResult<std::vector<volumes::RemountVolume>> restore_interrupted_acquisition(
        const Host& host, const volumes::RestoreRecordPlace& record) const;
    errors::Result<void> validate_whole_media_carve_policy(bool unknown_encryption_consent) const;
    errors::Result<void> validate_selection_token(std::string_view presented, const SourceTokenKey& key) const;

    bool is_device() const { return std::holds_alternative<volumes::DiscoveredDevice>(record_); }
    const volumes::DiscoveredDevice* device() const { return std::get_if<volumes::DiscoveredDevice>(&record_); }
    const volumes::DiscoveredVolume* volume() const { return std::get_if<volumes::DiscoveredVolume>(&record_); }
    const Record& record() const { return record_; }

    const std::string& id() const;
    const std::string& label() const;
    const std::string& native_locator() const;
    const std::optional<std::string>& media_identity() const;
    // What the selection token binds: the device's media capacity, or the volume's own capacity.
    std::optional<std::uint64_t> token_capacity_bytes() const;
    // The capacity of the whole medium.
    std::optional<std::uint64_t> media_capacity_bytes() const;
    std::optional<std::string> volume_uuid() const;
    const std::string& raw_device_path() const;
    // The token of this source under `key`, as the listings issue it.
    std::string selection_token(const SourceTokenKey& key) const;

    bool operator==(const ResolvedLiveSource&) const = default;

private:
    Record record_;
};

// A refusal of the volume inventory, with the code it was made with.
errors::Failure volume_failure(volumes::VolumeError error);

// The cached volume whose mount point is the longest that leads `path` (component by component;
// the last of equally long ones); devices and volumes without a mount point never match.
std::optional<volumes::DiscoveredVolume> cached_volume_for_path(const state::LiveSourceMap& cache, std::string_view path);

}  // namespace oskavel_desktop::sources
