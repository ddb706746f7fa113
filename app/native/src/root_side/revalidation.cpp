/*
 * Checks the world again just before privileged work, and gives the device back afterwards. A
 * request's source is looked up by id, compared with the identity the request carries, and probed
 * for readability; the resolved source then feeds the output checks, so that a destination on the
 * same drive can be refused. Output roots go from path to verified identity to held descriptor,
 * and engines from candidate paths to a sealed copy. Failures travel as a BrokerFailure whose
 * retryable flag says whether trying again can help. Restoration comes last and is folded into the
 * operation's own outcome, whichever way that ended.
 */
#include "root_side/revalidation.hpp"

#include <sys/stat.h>

#include "base/paths.hpp"
#include "domain/carved_files.hpp"
#include "domain/volumes/presence.hpp"
#include "domain/volumes/resolution.hpp"
#include "generated/oskavel_build_config.hpp"
#include "platform/running_executable.hpp"
#include "root_side/broker_context.hpp"

namespace oskavel_desktop::broker {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
using protocol::BrokerErrorCode;

namespace {

// What an availability code other than ready means for raw work on the whole device.
std::unexpected<BrokerFailure> unavailable_device(std::uint8_t availability) {
    // Expects a nonzero code. A 0 would land in the default branch and be refused as locked, so
    // the caller has to let ready devices through before it asks.
    switch (availability) {
        case 1:
            return refuse(BrokerErrorCode::NoMedia, "The selected device no longer contains readable media");
        case 3:
            return refuse(BrokerErrorCode::SourceUnavailable, "The selected device is offline");
        case 2:
        case 5:
        case 6:
        case 7:
        case 8:
            return refuse(BrokerErrorCode::UnsupportedSource,
                          "The selected device is not eligible for safe whole-device recovery");
        default:  // 4 and every code added later
            return refuse(BrokerErrorCode::Locked, "The selected device is locked; Oskavel will not attempt to unlock it");
    }
}

// A device is judged by its disk's flag and a volume by its own, so which record is read depends
// on how the source was resolved.
bool system_source(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? source.device()->device.system_disk : source.volume()->volume.system_volume;
}

// The raw nodes whose names must not leave the broker: the whole disk's twice for a device; a
// volume's own and its disk's.
std::vector<std::string> raw_nodes(const sources::ResolvedLiveSource& source, const volumes::tools::Host& host) {
    std::vector<std::string> nodes;
    if (const volumes::DiscoveredDevice* device = source.device()) {
        nodes = {device->raw_device_path, device->raw_device_path};
    } else {
        nodes = {source.volume()->raw_device_path, source.volume()->backing_raw_device_path};
    }
    if (host.nodes) {
        // The count is fixed before the loop because the loop appends to the same vector;
        // otherwise the appended system names would be looked up in turn. Two names that both
        // translate to something else give four entries, while a name that translates to itself
        // adds nothing.
        for (std::size_t i = 0, named = nodes.size(); i < named; ++i) {
            if (std::string system = host.nodes->node_path(nodes[i]); system != nodes[i]) nodes.push_back(std::move(system));
        }
    }
    return nodes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The source

Step<sources::ResolvedLiveSource> resolve_and_validate_source(const volumes::tools::Host& host,
                                                              const protocol::PrivilegedJob& job) {
    // Filled by exactly one of the two branches below, so the checks after them can treat a device
    // and a volume alike.
    std::optional<sources::ResolvedLiveSource> resolved;
    if (job.source_kind == protocol::PrivilegedSourceKind::PhysicalDevice) {
        auto device = sources::ResolvedLiveSource::resolve_physical_id(host, job.source_id);
        // A failed lookup is marked retryable, since a device that is missing now may be back on
        // the next attempt.
        if (!device) return refuse(BrokerErrorCode::SourceUnavailable, device.error().text(), true);
        // The availability code carries the health verdict too; a failing disk that can still be
        // imaged goes on, since imaging is the way to read it and the other operations refuse
        // failing media themselves, each with its own advice.
        const volumes::SourceDevice& record = device->device()->device;
        const bool failing_but_readable = record.failing_media && record.acquisition_supported;
        // For example, code 6 on a disk that is failing but supports acquisition goes on, while
        // code 6 on a healthy disk, or on a failing one that cannot be imaged, is refused as
        // unsupported.
        if (record.availability != 0 && !failing_but_readable) return unavailable_device(record.availability);
        resolved.emplace(std::move(*device));
    } else {
        auto volume = volumes::resolve_volume_id(host, job.source_id);
        if (!volume) return refuse(BrokerErrorCode::SourceUnavailable, volume.error().message, true);
        resolved.emplace(std::move(*volume));
    }
    const sources::ResolvedLiveSource& source = *resolved;

    // A device never has a volume UUID, so a device request carrying one fails here too.
    const protocol::PrivilegedSourceIdentity& expected = job.source_identity;
    // The expected capacity and media identity are wrapped in optionals, so a source that cannot
    // report one of them compares unequal and is refused instead of matching by default. One
    // difference among the four is enough: the same disk id with another capacity counts as
    // changed media.
    if (source.native_locator() != expected.backing_device_id ||
        source.media_capacity_bytes() != std::optional<std::uint64_t>(expected.capacity_bytes) ||
        source.media_identity() != std::optional<std::string>(expected.media_identity) ||
        source.volume_uuid() != expected.volume_uuid) {
        return refuse(BrokerErrorCode::SourceChanged, source_changed_text, true);
    }
    // Asked after the identity check, so the acknowledgement is weighed against the very source
    // the request named. It is not retryable, because the same request would fail in the same way.
    if (system_source(source) && !job.system_volume_acknowledged) {
        return refuse(BrokerErrorCode::InvalidRequest, "Confirm the live system-volume warning before recovery");
    }
    // The preflights also gate on capabilities judged with the health policy. A failing source
    // that can still be imaged is judged here only on whether its node opens; each operation
    // decides about failing media itself.
    volumes::VolumeResult<void> readable;
    if (const volumes::DiscoveredDevice* device = source.device()) {
        // The flags are raised on a copy that lives just for the preflight. The source handed back
        // keeps its real flags, and later steps such as check_source_for_testdisk still see that
        // the media is failing.
        volumes::DiscoveredDevice judged = *device;
        if (judged.device.failing_media && judged.device.acquisition_supported) {
            judged.device.recovery_ready = judged.device.analysis_supported = true;
        }
        readable = volumes::preflight_physical_device_read(host, judged);
    } else {
        volumes::DiscoveredVolume judged = *source.volume();
        if (judged.volume.failing_media && judged.volume.acquisition_supported) judged.volume.raw_scan_supported = true;
        readable = volumes::preflight_raw_read(host, judged);
    }
    if (!readable) {
        // Denied access gets its own code so that the client can tell a permission problem from a
        // read error; other preflight failures are reported as Io. Both may be retried.
        const bool denied = readable.error().code == volumes::Code::PermissionDenied;
        return refuse(denied ? BrokerErrorCode::PermissionDenied : BrokerErrorCode::Io, readable.error().message, true);
    }
    // The reference `source` points into this value, so the move has to be the last thing done
    // with it.
    return std::move(*resolved);
}

Step<filesystem::AnalysisSourceFingerprint> check_recorded_source(const volumes::tools::Host& host,
                                                                  const filesystem::AnalysisSourceFingerprint& recorded,
                                                                  const sources::ResolvedLiveSource& source) {
    // Comes before the capture, so a record that is not of a live disk is turned away without
    // reading anything.
    if (!recorded.is_live()) return refuse(BrokerErrorCode::SourceChanged, analysis_of_other_disk_text);
    auto current = filesystem::AnalysisSourceFingerprint::capture_live_source(host, source);
    if (!current) {
        // The capture error can name the raw node, so its text is redacted before it leaves. It is
        // retryable, unlike a mismatch, which would come out the same for this pair of disks.
        return refuse(BrokerErrorCode::SourceChanged, redact_source(current.error().text(), source, host), true);
    }
    if (!recorded.matches_current(*current)) return refuse(BrokerErrorCode::SourceChanged, analysis_of_other_disk_text);
    return std::move(*current);
}

Step<destinations::SourceMedium> source_output_media(const sources::ResolvedLiveSource& source) {
    const std::optional<std::string>& identity = source.media_identity();
    // Both values are required because later output checks compare against them; a missing one
    // ends the operation here instead of weakening those checks.
    if (!identity) return refuse(BrokerErrorCode::SourceChanged, "The source physical-media identity is unavailable", true);
    const std::optional<std::uint64_t> capacity = source.media_capacity_bytes();
    if (!capacity) return refuse(BrokerErrorCode::SourceChanged, "The source physical-media capacity is unavailable", true);
    return destinations::SourceMedium{*identity, *capacity};
}

// ---------------------------------------------------------------------------------------------
// Output roots

Step<destinations::RecoveryDestinationIdentity> capture_verified_output_root(
    const volumes::tools::Host& host, const std::string& root, const protocol::PrivilegedWorkspaceIdentity& expected,
    const sources::ResolvedLiveSource& source, uid_t requester) {
    // Refusals that a retry cannot mend.
    const auto unusable = [](std::string_view message) {
        return refuse(BrokerErrorCode::UnsafeDestination, message);
    };
    if (!paths::is_absolute(root)) return unusable("The recovery destination must be absolute");
    // Looks at the name itself without following a final link, so a link to a directory fails the
    // S_ISDIR test below. The owner is read from this same status.
    auto status = files::status_no_follow(root);
    if (!status) return unusable("The recovery destination is unavailable");
    if (!S_ISDIR(status->st_mode)) return unusable("Choose a real, existing recovery destination directory");
    if (status->st_uid != requester) {
        return refuse(BrokerErrorCode::Unauthorized, "The recovery destination is not owned by the requesting user");
    }
    auto canonical = paths::canonicalize(root);
    if (!canonical) return unusable("The recovery destination could not be resolved");
    // A link in a parent component survives the check above but shows up here: if /a/link/out
    // resolves to /b/out, the two paths differ and the root is refused. From here on the path is
    // known to be canonical as given.
    if (!paths::equal(*canonical, root)) return unusable("The recovery destination changed identity");
    // The answer has two layers: an error means that the drive could not be determined, and true
    // means that it is the source's own. Both refuse, so an undecided case never counts as a
    // different drive.
    auto on_source = source.is_device() ? volumes::destination_is_on_device(host, *canonical, *source.device())
                                        : volumes::destination_is_on_source(host, *canonical, *source.volume());
    if (!on_source) return unusable(on_source.error().message);
    if (*on_source) return unusable("Choose a destination on a different physical drive from the source");
    auto identity = destinations::capture_recovery_destination_identity(host, *canonical);
    if (!identity) return unsafe(identity.error().text());
    // The snapshot comes from the identity just captured, not from the request. A difference goes
    // through unsafe(), which makes it retryable, unlike the refusals made by `unusable`.
    auto snapshot = identity->protocol_snapshot();
    if (!snapshot) return unsafe(snapshot.error().text());
    if (*snapshot != expected) return unsafe(output_root_changed_text);
    return std::move(*identity);
}

Step<PinnedOutputRoot> PinnedOutputRoot::pin(const destinations::RecoveryDestinationIdentity& root) {
    auto opened = files::open_directory(root.canonical_path);
    // Device and inode are read from the opened descriptor, not from a second look at the path, so
    // what is compared is the directory that will be held. The device number is widened first to
    // have the same form as the captured one.
    if (!opened || destinations::widen_device_number(opened->status.st_dev) != root.directory_device ||
        static_cast<std::uint64_t>(opened->status.st_ino) != root.directory_inode) {
        return unsafe(output_root_changed_text);
    }
    return PinnedOutputRoot(root, std::move(opened->fd));
}

Step<void> validate_broker_output(const volumes::tools::Host& host, const destinations::RecoveryDestinationIdentity& root,
                                  const destinations::OutputDirectoryIdentity& output,
                                  const destinations::SourceMedium& media) {
    if (auto valid = destinations::validate_output_lifecycle(host, root, output, media); !valid) {
        return unsafe(valid.error().text());
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Engines

std::vector<std::string> engine_candidates(std::string_view name, const std::optional<std::string>& executable_path) {
    std::vector<std::string> out;
    std::optional<std::string_view> directory;
    if (executable_path) directory = paths::parent(*executable_path);
    // Without a folder to start from, the list stays empty and the lookup has nothing to try; no
    // fallback location is added.
    if (!directory || directory->empty()) return out;
    // Joined as text: a ".." must stay, so that a bundle's layout is looked at where it is.
    for (std::string_view below : {"../Resources/resources/engines", "../Resources/engines", "resources/engines",
                                   "engines"}) {
        // With the executable at /Apps/O.app/Contents/MacOS/o and the name photorec, the first
        // candidate is /Apps/O.app/Contents/MacOS/../Resources/resources/engines/macos/photorec.
        // The order matters, since the first file with the right digest wins.
        out.push_back(paths::join(paths::join(paths::join(*directory, below), "macos"), name));
    }
    return out;
}

std::vector<std::string> engine_candidates(std::string_view name) {
    auto executable = running_executable::path();
    return engine_candidates(name, executable ? std::optional<std::string>(*executable) : std::nullopt);
}

packaged_engines::EngineLookup find_packaged_engine(std::span<const std::string> candidates,
                                                   std::string_view expected_hex) {
    return packaged_engines::seal_first_engine(candidates, expected_hex, {}, packaged_engines::Reach::WithoutLinks);
}

packaged_engines::EngineLookup find_packaged_photorec() {
    return find_packaged_engine(engine_candidates("photorec"), build_config::photorec_sha256);
}

packaged_engines::EngineLookup find_packaged_testdisk() {
    return find_packaged_engine(engine_candidates("testdisk"), build_config::testdisk_sha256);
}

Step<oskavel_core::engines::EngineAccount> engine_account(const Requester& requester) {
    auto account = oskavel_core::engines::system_engine_account();
    // Sharing either id is enough to reject the account: with a requester of uid 501 and gid 20,
    // an account of uid 300 and gid 20 is refused. The account is then replaced by an error text,
    // so this case and a missing account end in the one refusal below.
    if (account && (account->uid == requester.uid || account->gid == requester.gid)) {
        account = std::unexpected("the account \"" + std::string(oskavel_core::engines::engine_account_name) +
                                  "\" has the user or group ID of the user who asked for this work");
    }
    if (!account) {
        return refuse(BrokerErrorCode::EngineUnavailable,
                      "Oskavel runs PhotoRec and TestDisk for administrator work under an account of its own, without "
                      "administrator rights, and " + account.error() +
                          ". Set it up with ./scripts/install-broker in Oskavel's folder, which ./scripts/run also does "
                          "each time it builds Oskavel, then try again");
    }
    return *account;
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string redact_source(std::string_view input, const sources::ResolvedLiveSource& source,
                          const volumes::tools::Host& host) {
    return carved_files::redact_device_paths(input, raw_nodes(source, host));
}

// ---------------------------------------------------------------------------------------------
// Giving the device back

Step<void> restore_device_access(const volumes::tools::Host& host, const sources::ResolvedLiveSource& source,
                                 volumes::DeviceAccessGuard& guard) {
    const auto [removable, internal] =
        source.is_device() ? std::pair(source.device()->device.removable, source.device()->device.internal)
                           : std::pair(source.volume()->volume.removable, source.volume()->volume.internal);
    // `internal` may be unknown, and an empty optional does not equal true, so an unknown disk is
    // treated like an external one and asked whether it is still there. The mark has to precede
    // restore(), which acts on it. A fixed disk known to be internal goes straight to restore().
    if (removable || internal != std::optional<bool>(true)) {
        if (source.presence(host) == volumes::RawDevicePresence::Disconnected) guard.mark_source_disconnected();
    }
    if (auto restored = guard.restore(); !restored) return refuse(BrokerErrorCode::Io, restored.error().message, true);
    return {};
}

OperationOutcome finish_with_restoration(OperationOutcome outcome, const volumes::tools::Host& host,
                                         const sources::ResolvedLiveSource& source, volumes::DeviceAccessGuard& guard) {
    // Runs whether the operation succeeded or failed. A success is returned unchanged only if this
    // works too; otherwise the result is dropped in favour of the restoration failure.
    auto restored = restore_device_access(host, source, guard);
    if (restored) return outcome;
    if (outcome) return std::unexpected(std::move(restored.error()));
    BrokerFailure combined = std::move(outcome.error());
    // The operation may itself have failed on restoring; the same failure is not told twice.
    if (combined.message == restored.error().message) return std::unexpected(std::move(combined));
    // The operation's error code is kept and only the text grows: "A" and "B" become "A Source
    // restoration also failed: B", passed through bounded_message. The combined failure is
    // retryable if either part was.
    combined.message =
        bounded_message(combined.message + " Source restoration also failed: " + restored.error().message);
    combined.retryable = combined.retryable || restored.error().retryable;
    return std::unexpected(std::move(combined));
}

}  // namespace oskavel_desktop::broker
