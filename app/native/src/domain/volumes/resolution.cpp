/*
 * Leads from a folder, or an identifier, to a record in the current inventory. A folder is made
 * canonical and checked to be a directory, then df names its device node, and the inventories
 * supply the record for that node. Destination checks take the same route from the canonical path
 * on, then compare backing locators, so a destination off the local disks is a plain false where a
 * source gets an error. Failures travel back as values with a code, which keeps refused access
 * distinct from a missing source. The request and reply types at the end carry folder resolution
 * in and out as JSON.
 */
#include "domain/volumes/resolution.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/volumes/discovery.hpp"

namespace oskavel_desktop::volumes {

namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace errors = oskavel_core::base::errors;
using macos_inventory::system_text;

namespace {

// Tests the raw errno values beside the kind, so the answer does not depend on how an errno was
// mapped to a kind.
bool permission_refused(const errors::IoError& error) {
    return error.kind == errors::IoErrorKind::PermissionDenied || error.os_code == EACCES || error.os_code == EPERM;
}

// A fixed set, so field splitting does not vary with the locale, and a negative char from a
// non-ASCII path is harmless here, which std::isspace does not promise.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first field of the last line that is not blank.
std::optional<std::string> df_device(std::string_view output) {
    // Remembers the latest line with text while the view shrinks from the front. For a heading
    // followed by "/dev/disk3s5 1000 ..." the result is "/dev/disk3s5". With the heading alone its
    // first word comes back, and the caller's "/dev/disk" test then refuses it.
    std::optional<std::string_view> last;
    while (!output.empty()) {
        const std::size_t newline = output.find('\n');
        // Without a newline the count is npos, which takes the rest of the text, so an
        // unterminated last line is still read.
        std::string_view line = output.substr(0, newline);
        if (!text::trim(line).empty()) last = line;
        if (newline == std::string_view::npos) break;
        output.remove_prefix(newline + 1);
    }
    if (!last) return std::nullopt;
    std::string_view line = *last;
    std::size_t start = 0;
    while (start < line.size() && is_ascii_space(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    if (end == start) return std::nullopt;
    // The result is copied because the views point into the caller's temporary string.
    return std::string(line.substr(start, end - start));
}

VolumeResult<bool> destination_backing_is(const Host& host, std::string_view destination, const std::string& locator) {
    // Symbolic links are resolved first, so a link that leads onto the source disk is judged by
    // where it ends.
    auto canonical = paths::canonicalize(destination);
    if (!canonical)
        return fail(Code::DestinationUnverified,
                    "The recovery destination is unavailable: " + system_text(canonical.error()));
    auto resolved = macos_inventory::resolve_canonical_source(host, *canonical);
    if (!resolved) {
        // A destination on no local disk cannot share the source's disk, so this one error becomes
        // false. Every other error is passed on, since false would tell the caller that the
        // destination had been checked.
        if (resolved.error().kind == VolumeErrorKind::NotLocalDisk) return false;
        return fail(std::move(resolved.error()));
    }
    // Backing locators are compared, not volumes: with "macos:disk4" behind both, a destination on
    // a sibling volume of the source also gives true.
    return resolved->discovered_volume.backing_locator == locator;
}

}  // namespace

namespace macos_inventory {

VolumeResult<ResolvedSource> resolve_canonical_source(const Host& host, const std::string& canonical) {
    // Taken before df runs, so that df and the inventories fall under the same hold.
    const tools::ViewHold view = host.tools->hold_view();
    auto ran = run_disk_tool(host, tools::df_path, {"-P", canonical}, "inspect the selected volume");
    if (!ran) return fail(std::move(ran.error()));
    auto device = df_device(text::utf8_lossy(ran->stdout_bytes));
    if (!device) return fail(Code::Io, "Could not identify the disk containing this folder");
    // Network shares and automounter maps appear in df under other names and stop here, before any
    // inventory is taken.
    if (!device->starts_with("/dev/disk"))
        return fail(VolumeError::not_local_disk("The selected folder is not on a local disk that supports deleted-file scanning"));

    // The checks of one step resolve folder after folder: they share the step's inventories.
    auto inventories = take_inventories(host);
    if (!inventories) return fail(std::move(inventories.error()));
    // These names refer into the shared inventories, so the inventories variable must stay alive
    // as long as they are used.
    const auto& [mounts, all, hardware] = **inventories;

    // A mounted device's record is copied out of the shared inventory. A node the mounts do not
    // list costs one more query of its own.
    Record info;
    if (const auto* pair = find_mount_record(mounts, *device)) {
        info = pair->second;
    } else {
        auto fresh = disk_info(host, *device);
        if (!fresh) return fail(std::move(fresh.error()));
        info = std::move(*fresh);
    }
    auto volume = discovered_from_info(host, info, mounts, all, hardware);
    if (!volume) return fail(std::move(volume.error()));
    return ResolvedSource{std::move(*volume), canonical};
}

}  // namespace macos_inventory

VolumeResult<ResolvedSource> resolve_source_path(const Host& host, std::string_view path) {
    // A relative path would depend on the process's working directory, so it is refused before the
    // file system is touched.
    if (!paths::is_absolute(path)) return fail(Code::Io, "The selected source path must be absolute");
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        // A refusal of access says so: the re-check of a scanned folder reports it as one.
        std::string message = "The selected source is unavailable or unreadable: " + system_text(canonical.error());
        return fail(permission_refused(canonical.error()) ? Code::PermissionDenied : Code::SourceUnavailable,
                    std::move(message));
    }
    struct stat status {};
    // A path that is a file, or that vanished after it was made canonical, fails here.
    if (::stat(canonical->c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return fail(Code::Io, "Select a mounted folder to resolve its recovery volume");
    return macos_inventory::resolve_canonical_source(host, *canonical);
}

VolumeResult<void> validate_resolved_volume_id(const std::optional<std::string>& expected, std::string_view resolved) {
    if (!expected) return {};
    // A malformed expected identifier takes the same way out as a mismatch: the caller sees
    // SourceChanged in both cases.
    if (valid_volume_id(*expected) && *expected == resolved) return {};
    return fail(Code::SourceChanged, "The selected folder now maps to a different volume. Reselect it before scanning");
}

VolumeResult<DiscoveredDevice> resolve_device_id(const Host& host, std::string_view device_id) {
    // The form is checked first, so a malformed identifier fails without running the disk tools.
    if (!valid_volume_id(device_id)) return fail(Code::Io, "The physical-device identifier is invalid");
    auto devices = macos_inventory::list_discovered_devices(host);
    if (!devices) return fail(std::move(devices.error()));
    for (DiscoveredDevice& device : *devices)
        if (device.device.id == device_id) return std::move(device);
    return fail(Code::SourceUnavailable,
                "That physical device is no longer available. Refresh the device list and try again");
}

VolumeResult<DiscoveredVolume> resolve_volume_id(const Host& host, std::string_view volume_id) {
    if (!valid_volume_id(volume_id)) return fail(Code::Io, "The recovery volume identifier is invalid");
    auto volumes = macos_inventory::list_discovered_volumes(host);
    if (!volumes) return fail(std::move(volumes.error()));
    // The list is local to this call, so the match can be moved out of it. An identifier from
    // before an unmount finds no match and ends in SourceUnavailable.
    for (DiscoveredVolume& volume : *volumes)
        if (volume.volume.id == volume_id) return std::move(volume);
    return fail(Code::SourceUnavailable,
                "That recovery volume is no longer mounted. Refresh the drive list and try again");
}

VolumeResult<void> preflight_raw_read(const Host& host, const DiscoveredVolume& volume) {
    const std::string& label = volume.volume.label;
    if (!volume.volume.raw_scan_supported)
        return fail(Code::Io, "Raw deleted-file scanning is unavailable for " + label);
    // Opening is the test itself: no sector is read, and nothing opened here is handed to the
    // caller.
    auto opened = host.nodes->open_read_only(volume.raw_device_path);
    if (opened) return {};
    // Refused access is kept apart because the user can grant it. Other failures carry the
    // system's error number along with the text.
    if (permission_refused(opened.error()))
        return fail(Code::PermissionDenied,
                    "macOS denied read-only access to deleted sectors from " + label +
                        ". Enable Oskavel in System Settings > Privacy & Security > Full Disk Access, quit the app, "
                        "and try again");
    return fail_system(Code::Io, "Could not open " + label + " for read-only recovery: " + system_text(opened.error()),
                       opened.error().os_code);
}

VolumeResult<void> preflight_physical_device_read(const Host& host, const DiscoveredDevice& device) {
    const SourceDevice& d = device.device;
    // The device must be ready and support at least one of the two uses, so one that offers
    // analysis without carving still passes. The rest are refused before the node is opened.
    if (!d.recovery_ready || !(d.whole_device_carve_supported || d.analysis_supported))
        return fail(device_unavailable(d));
    auto opened = host.nodes->open_read_only(device.raw_device_path);
    if (opened) return {};
    if (permission_refused(opened.error()))
        return fail(Code::PermissionDenied,
                    "macOS denied read-only access to " + d.label +
                        ". Enable Oskavel in System Settings > Privacy & Security > Full Disk Access, quit the app, "
                        "and try again");
    return fail_system(Code::Io,
                       "Could not open " + d.label + " for read-only physical-device recovery: " +
                           system_text(opened.error()),
                       opened.error().os_code);
}

VolumeResult<bool> destination_is_on_device(const Host& host, std::string_view destination,
                                            const DiscoveredDevice& device) {
    // A whole device's own locator has the same form as the backing locator of the volumes on it,
    // so one comparison serves both destination checks.
    return destination_backing_is(host, destination, device.native_locator);
}

VolumeResult<bool> destination_is_on_source(const Host& host, std::string_view destination,
                                            const DiscoveredVolume& source) {
    return destination_backing_is(host, destination, source.backing_locator);
}

json::Result<ResolveSourceVolumeRequest> ResolveSourceVolumeRequest::read(const json::Value& value) {
    ResolveSourceVolumeRequest request;
    // The request arrives as a parsed value: a longer array is a length error, after its path.
    if (value.kind == json::Kind::Array && value.items.size() > 1) {
        // A bad first element is reported ahead of the length: [5, 1] fails on the 5, while ["/a",
        // 1] fails for having two elements.
        if (auto path = json::as_string(value.items[0]); !path) return json::fail(std::move(path.error()));
        return json::fail(json::invalid_length(value.items.size(), "fewer elements in array", value.end));
    }
    static constexpr json::Record kRecord{.name = "struct ResolveSourceVolumeRequest",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Ignore,
                                          .optional_trailing_values = true};
    // The array form stops at one element, so checkWritable and sourceDiskId can be given only in
    // the object form.
    auto read = json::read_record(value, kRecord,
                                  {json::field("sourcePath", request.source_path),
                                   json::field("checkWritable", request.check_writable),
                                   json::field("sourceDiskId", request.source_disk_id)});
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

ResolvedSourceVolume ResolvedSourceVolume::from(ResolvedSource resolved) {
    ResolvedSourceVolume out;
    // Free space is asked with the original bytes, before the lossy conversion below, because
    // replaced characters would name a different path.
    out.available_bytes = available_space_bytes(resolved.selected_path);
    out.selected_path = text::utf8_lossy(resolved.selected_path);
    out.folder_hint = out.selected_path;
    out.path_filter_available = false;
    out.volume = std::move(resolved.discovered_volume.volume);
    return out;
}

std::string ResolvedSourceVolume::body() const {
    json::Writer out;
    out.begin_object();
    out.key("selectedPath").string(selected_path);
    out.key("folderHint").optional_string(folder_hint);
    out.key("pathFilterAvailable").boolean(path_filter_available);
    out.key("availableBytes").optional_unsigned(available_bytes);
    out.key("volume");
    volume.write_json(out);
    // This key is left out when there is no refusal, whereas folderHint and availableBytes keep
    // their keys even without a value.
    if (write_refusal) out.key("writeRefusal").string(*write_refusal);
    out.end_object();
    return out.take();
}

}  // namespace oskavel_desktop::volumes
