/*
 * Turns an analysis request into a live source bound to its selection token, then guards the
 * handover of that disk to TestDisk and back. Before a run the source is resolved anew from the
 * stored fingerprint, sampled again and compared with the places of the outputs, all while it is
 * still mounted. The unmount comes after those checks, so a refusal by them leaves the volumes
 * alone. The guard then travels in PreparedTestDiskAccess until the caller passes it to
 * give_back_after_testdisk.
 */
#include "domain/filesystem/live_access.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/destinations.hpp"
#include "domain/filesystem/workspace.hpp"
#include "domain/volumes/resolution.hpp"

namespace oskavel_desktop::filesystem {

namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using sources::ResolvedLiveSource;

namespace {

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// `volume()` is dereferenced without a null check, so `is_device()` has to be asked first.
bool failing_media(const ResolvedLiveSource& source) {
    return source.is_device() ? source.device()->device.failing_media : source.volume()->volume.failing_media;
}

}  // namespace

// A device needs both flags, while a volume is judged by raw_scan_supported alone.
bool supported_for_analysis(const ResolvedLiveSource& source) {
    if (const auto* d = source.device()) return d->device.recovery_ready && d->device.analysis_supported;
    return source.volume()->volume.raw_scan_supported;
}

// An empty optional is a success that says the request names a disk image. A live source is
// returned only after `validate_selection_token` accepted the token that came with the request.
errors::Result<std::optional<LiveAnalysisSource>> resolve_live_analysis_source(
    const volumes::tools::Host& host, const sources::RecoverySourceRef& reference, const sources::SourceTokenKey& key) {
    using Result = std::optional<LiveAnalysisSource>;
    const auto& value = reference.value();
    if (std::holds_alternative<sources::DiskImageSource>(value)) return Result{};
    if (const auto* folder = std::get_if<sources::FolderSource>(&value)) {
        // The path is resolved as it lies now, and the volume found must still carry the expected
        // id, since the same path can lead to another volume after a remount.
        auto resolved = volumes::resolve_source_path(host, folder->path);
        if (!resolved) return std::unexpected(sources::volume_failure(std::move(resolved.error())));
        if (auto same = volumes::validate_resolved_volume_id(folder->expected_volume_id,
                                                             resolved->discovered_volume.volume.id);
            !same) {
            return std::unexpected(sources::volume_failure(std::move(same.error())));
        }
        // A folder without a token is refused here with its own advice; the optional is
        // dereferenced just below.
        if (!folder->expected_selection_token)
            return refuse(Code::Io,
                          "Refresh the source list and explicitly reselect this folder before filesystem analysis");
        // Moves the volume out of `resolved` but leaves `selected_path`, which the return still
        // reads for the display name.
        ResolvedLiveSource source(std::move(resolved->discovered_volume));
        if (auto token = source.validate_selection_token(*folder->expected_selection_token, key); !token)
            return std::unexpected(std::move(token.error()));
        return Result(LiveAnalysisSource{std::move(source), text::utf8_lossy(resolved->selected_path)});
    }
    auto source = ResolvedLiveSource::resolve(host, reference);
    if (!source) return std::unexpected(std::move(source.error()));
    // A missing token is passed on as an empty view, so the decision stays with
    // `validate_selection_token`.
    const auto presented = reference.expected_selection_token();
    if (auto token = source->validate_selection_token(presented.value_or(std::string_view()), key); !token)
        return std::unexpected(std::move(token.error()));
    // Taken before the move: the braces below evaluate left to right, so a `label()` call inside
    // them would read a source already moved from.
    std::string label = source->label();
    return Result(LiveAnalysisSource{std::move(*source), std::move(label)});
}

// Failing health is tested first, so a disk that is both failing and unsupported gets the advice
// to image it.
errors::Result<void> check_live_health(const ResolvedLiveSource& source) {
    if (failing_media(source)) return refuse(Code::SourceUnsupported, kFailingHealth);
    if (!supported_for_analysis(source)) return refuse(Code::SourceUnsupported, kUnsupportedMedia);
    return {};
}

errors::Result<void> check_live_encryption(const ResolvedLiveSource& source) {
    if (const auto* device = source.device()) {
        // An incomplete inventory is refused before the encrypted flag is read, since a false flag
        // would then prove nothing.
        if (!device->device.encryption_inventory_complete) {
            return refuse(Code::SourceUnsupported, kUnverifiedSourceNote);
        }
        if (device->device.contains_encrypted_volume) return refuse(Code::SourceUnsupported, kEncryptedSourceNote);
        return {};
    }
    // A volume has three states: no value is refused as unverified, true is refused as encrypted,
    // and a known false passes.
    const auto& encrypted = source.volume()->volume.encrypted;
    if (!encrypted) return refuse(Code::SourceUnsupported, kUnverifiedSourceNote);
    if (*encrypted) return refuse(Code::SourceUnsupported, kEncryptedSourceNote);
    return {};
}

std::vector<std::string> testdisk_roots_after_quiesce(bool unmounted, const std::vector<std::string>& mount_points) {
    if (unmounted) return {};
    return mount_points;
}

const std::vector<std::string>& source_mount_points(const ResolvedLiveSource& source) {
    return source.is_device() ? source.device()->device.mount_points : source.volume()->volume.mount_points;
}

bool presence_is_tracked(const ResolvedLiveSource& source) {
    // Compared with true so that an unreported `internal` counts as external and the device is
    // watched.
    if (const auto* d = source.device()) return d->device.removable || d->device.internal != true;
    const auto& v = source.volume()->volume;
    return v.removable || v.internal != true;
}

errors::Result<PreparedTestDiskAccess> prepare_testdisk_device_access(
    const volumes::tools::Host& host, const AnalysisSourceFingerprint& stored, const std::string& workspace,
    const std::optional<std::string>& destination) {
    // The checks before the unmount share one reading of the machine.
    destinations::InventoryStep looking(host);
    // Starts from the stored identity and not from a device name, because names can be reassigned
    // between the analysis and this run.
    auto source = AnalysisSourceFingerprint::resolve_current_live_source(host, stored);
    if (!source) return std::unexpected(std::move(source.error()));
    if (failing_media(*source)) return refuse(Code::SourceUnsupported, kFailingHealth);
    if (!supported_for_analysis(*source)) return refuse(Code::SourceUnsupported, kUnsupportedMedia);
    // The match ties the freshly resolved source to the analysed one, and canonical_path of this
    // capture is the reference for the node check further down.
    auto fresh = AnalysisSourceFingerprint::capture_live_source(host, *source);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!stored.matches_current(*fresh)) return refuse(Code::SourceChanged, kDiskNoLongerMatches);
    // An error here means the place of the workspace could not be determined, which stops the run
    // just as a positive answer does.
    auto workspace_on_source = path_is_on_source_device(host, workspace, *source);
    if (!workspace_on_source) return std::unexpected(std::move(workspace_on_source.error()));
    if (*workspace_on_source)
        return refuse(Code::UnsafeDestination,
            "The analysis workspace is on the source physical disk. Choose another drive so deleted data is not "
            "overwritten");
    if (destination) {
        auto destination_on_source = path_is_on_source_device(host, *destination, *source);
        if (!destination_on_source) return std::unexpected(std::move(destination_on_source.error()));
        if (*destination_on_source)
            return refuse(Code::UnsafeDestination,
                "The recovery destination is on the source physical disk. Choose another drive so recovered files do "
                "not overwrite deleted data");
    }
    // A disk named anew since the request was checked (rdisk4 now rdisk5) is read, and unmounted,
    // under the name found now, which must still lead to the node just sampled.
    std::string name = whole_disk_raw_path(*source);
    // `host.nodes`, when set, maps the inventory name to a path on this host before it is
    // canonicalized; otherwise the name is used as it is.
    auto node = paths::canonicalize(host.nodes ? host.nodes->node_path(name) : name);
    if (!node || !paths::equal(*node, fresh->canonical_path)) return refuse(Code::SourceChanged, kDiskNoLongerMatches);
    // Only now, with every check passed, is anything unmounted.
    looking.end();
    auto guard = source->prepare_for_scan(host);
    if (!guard) return std::unexpected(sources::volume_failure(std::move(guard.error())));
    // Worked out before the guard and the source are moved into the result, since it reads both.
    auto roots = testdisk_roots_after_quiesce(guard->quiesced(), source_mount_points(*source));
    return PreparedTestDiskAccess{std::move(*source), std::move(name), std::move(fresh->canonical_path),
                                  std::move(*guard), std::move(roots)};
}

std::optional<errors::Failure> give_back_after_testdisk(const volumes::tools::Host& host,
                                                        const ResolvedLiveSource* source,
                                                        volumes::DeviceAccessGuard& guard) {
    // The mark must be on the guard before `restore()` runs, or the restore would treat the source
    // as still there. A null or untracked source skips the presence check.
    if (source != nullptr && presence_is_tracked(*source) &&
        source->presence(host) == volumes::RawDevicePresence::Disconnected) {
        guard.mark_source_disconnected();
    }
    if (auto restored = guard.restore(); !restored) return errors::Failure(Code::Io, std::move(restored.error().message));
    return std::nullopt;
}

errors::Result<bool> validate_device_identity_for_dispatch(const volumes::tools::Host& host,
                                                           const AnalysisSourceFingerprint& stored,
                                                           bool can_read_raw_device,
                                                           const ResolvedLiveSource& source) {
    // Without access to the raw device no sample can be taken here, so true is returned with
    // nothing compared. With access, a match gives false and a mismatch is a failure.
    if (!can_read_raw_device) return true;
    auto fresh = AnalysisSourceFingerprint::capture_live_source(host, source);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!stored.matches_current(*fresh)) return refuse(Code::SourceChanged, kDiskNoLongerMatches);
    return false;
}

std::optional<packaged_engines::VerifiedEngine> find_testdisk(const host::AppHandle& app) {
    return packaged_engines::find_testdisk(app);
}

}  // namespace oskavel_desktop::filesystem
