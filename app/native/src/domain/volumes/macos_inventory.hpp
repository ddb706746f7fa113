// The macOS side of the inventory: running the disk tools and reading their records, the
// all-disk and mount inventories, the whole-disk helpers, media identities from the I/O
// registry, and the classification of a whole disk. Everything here reads the tools afresh on
// every call and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/volumes/inventory.hpp"

namespace oskavel_desktop::volumes::macos_inventory {

// One disk information record: the JSON form of `diskutil info -plist`.
using Record = json::Value;

// ---------------------------------------------------------------------------------------------
// Tools, records and messages

// The last member named `key` when `record` is an object.
const json::Value* member(const json::Value& record, std::string_view key);
// Present only when the value is a JSON string.
std::optional<std::string> string_field(const json::Value& record, std::string_view key);
// "TotalSize" written as a non-negative integer that fits 64 bits; absent otherwise.
std::optional<std::uint64_t> u64_field(const json::Value& record);
// Present only when the value is a JSON boolean.
std::optional<bool> bool_field(const json::Value& record, std::string_view key);

// The system's description of a failed call, without our own context in front of it.
std::string system_text(const oskavel_core::base::errors::IoError& error);

// "Could not {what}: {trimmed, redacted error output}", or "Could not {what}" when that is blank.
VolumeError command_error(std::string_view what, std::string_view error_output);

// Every native device locator in `text` (macOS, Windows and Linux spellings) as "[physical device]".
std::string redact_native_device_locators(std::string_view text);
// One family: `prefix` (matched ignoring ASCII case) followed by a character that `next` accepts,
// then the longest run of ASCII letters, digits, ":" and "-".
std::string redact_identifier_family(std::string_view text, std::string_view prefix, bool (*next)(char));

// Runs a disk tool. Cannot start, or hangs past the host's limit: "Could not {what}: {reason}".
// Exits unsuccessfully: command_error(what, its error output).
VolumeResult<tools::Output> run_disk_tool(const Host& host, std::string_view program, std::vector<std::string> args,
                                          std::string_view what);

// Property-list bytes to a JSON value, through plutil.
VolumeResult<json::Value> plist_to_json(const Host& host, std::string_view bytes);
// `diskutil info -plist IDENTIFIER` as a record.
VolumeResult<Record> disk_info(const Host& host, std::string_view identifier);

// ---------------------------------------------------------------------------------------------
// Disk inventory and whole-disk helpers

// The record of every disk and partition the disk list names, in identifier order.
VolumeResult<std::vector<Record>> all_disk_info_inventory(const Host& host);
// "APFSPhysicalStore", then each "APFSPhysicalStores" element's, without repeats.
std::vector<std::string> physical_store_identifiers(const Record& record);
// disk3s1 → disk3; anything not "disk" and a digit stays as it is.
std::string strip_partition_suffix(std::string_view identifier);
// The whole disk that physically holds the record's volume, or "unknown".
std::string backing_identifier(const Record& record);
// "disk" followed by one or more ASCII digits.
bool is_whole_disk_identifier(std::string_view identifier);
// "disk" followed by one or more ASCII letters or digits: a disk, partition or volume (disk3s1s1).
bool is_disk_identifier(std::string_view identifier);

// ---------------------------------------------------------------------------------------------
// Mount inventory

// How a volume is mounted, as far as mounting it again the same way needs: whether it is
// read-only, which of the restrictions a remount can repeat the mount tool lists, its filesystem
// type (the first word) and the filesystem's own options as the mount tool takes them back (the
// other words, less those that only describe the mount: "local", "journaled", "mounted by …").
struct MountFlags {
    bool read_only = false;
    std::vector<std::string> restrictions;  // of tools::mount_restrictions, sorted
    std::string filesystem_type;            // empty when the line names none
    std::vector<std::string> filesystem_options;  // in the listing's order
    bool operator==(const MountFlags&) const = default;
};

struct MountRecord {
    std::string device;       // as printed; begins "/dev/disk"
    std::string mount_point;  // as printed; may be empty
    MountFlags flags;         // from the words in the parentheses: "read-only", "nodev", …
    bool operator==(const MountRecord&) const = default;
};

using MountInventory = std::vector<std::pair<MountRecord, Record>>;

// `mount` read line by line, each usable line paired with its device's record.
VolumeResult<MountInventory> mounted_disk_inventory(const Host& host);
// One line: the device before the first " on ", the mount point up to the last " (", and the
// flags among the comma-separated words after it.
std::optional<MountRecord> parse_mount_line(std::string_view line);
// Every usable line, in order ("\n" ends a line, a "\r" before it is dropped).
std::vector<MountRecord> parse_mount_records(std::string_view output);
// The mounted volumes whose backing disk is `whole_disk`, sorted, without repeats.
std::vector<MountedVolume> mounted_volumes_for_backing(const MountInventory& inventory, std::string_view whole_disk);
// The first pair whose device is exactly `device`.
const std::pair<MountRecord, Record>* find_mount_record(const MountInventory& inventory, std::string_view device);

// ---------------------------------------------------------------------------------------------
// Media identity from the I/O registry

struct IoregMediaIdentity {
    std::string identity_hash;
    bool direct_attachment = false;
    bool operator==(const IoregMediaIdentity&) const = default;
};

using HardwareIdentityMap = std::unordered_map<std::string, IoregMediaIdentity>;

std::optional<std::string> macos_media_identity(const Record& whole_disk, std::optional<std::uint64_t> capacity,
                                                const IoregMediaIdentity* hardware);
// Empty on any failure of the registry tool or its output.
HardwareIdentityMap macos_hardware_identity_hashes(const Host& host);
// The map built from an already converted registry listing.
HardwareIdentityMap hardware_identity_hashes_from(const json::Value& listing);
void walk_ioreg_identity_tree(const json::Value& node, std::vector<const json::Value*>& ancestors,
                              HardwareIdentityMap& map);
void collect_stable_registry_values(const json::Value& node, std::vector<std::string>& values);

// ---------------------------------------------------------------------------------------------
// Classification

Classification classify_macos_device_with_health_policy(std::string_view whole_disk_identifier, const Record& record,
                                                        std::optional<std::uint64_t> capacity, bool composite,
                                                        bool locked, const std::optional<std::string>& media_identity,
                                                        bool health_policy);
// Whether `entry` lies on `whole_disk`, directly or through an APFS physical store.
bool belongs_to(const Record& entry, std::string_view whole_disk);
bool macos_locked_media(const Record& whole_disk, std::string_view identifier, const std::vector<Record>& inventory);
bool macos_composite_media(const Record& whole_disk, std::string_view identifier, const std::vector<Record>& inventory);
EncryptionState macos_explicit_encryption_state(const Record& entry);
bool macos_contains_encrypted_volume(const Record& whole_disk, std::string_view identifier,
                                     const std::vector<Record>& inventory);
bool macos_encryption_inventory_complete(std::string_view identifier, const std::vector<Record>& inventory);
bool macos_reports_failing_health(const Record& entry);

}  // namespace oskavel_desktop::volumes::macos_inventory
