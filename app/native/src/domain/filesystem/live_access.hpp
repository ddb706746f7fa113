// Reading a live disk with TestDisk: the source of an analysis request resolved and bound to the
// token the page was given, the proof before a run that the disk is still the one analysed, healthy
// and separate from every output, the disk taken offline for the run, and the packaged TestDisk.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/filesystem/fingerprint.hpp"
#include "domain/host.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/guard.hpp"

namespace oskavel_desktop::filesystem {

inline constexpr std::string_view kFailingHealth =
    "This source now reports a failing, critical, or predictive-failure health state. Stop reading it live and create "
    "a fault-tolerant resumable image first.";
inline constexpr std::string_view kUnsupportedMedia =
    "Read-only filesystem analysis is unavailable for the freshly resolved source because its current physical-media "
    "state is unsupported.";

// The two refusals of a live source whose encryption forbids or cannot rule out undelete.
inline constexpr std::string_view kEncryptedSourceNote =
    "Automatic filesystem undelete is unavailable because this live source traverses FileVault- or "
    "BitLocker-encrypted physical data. TestDisk analysis remains read-only and virtual; use deep carving on the "
    "unlocked logical volume instead.";
inline constexpr std::string_view kUnverifiedSourceNote =
    "Automatic filesystem undelete is unavailable because Oskavel could not verify that this live source is free "
    "of FileVault or BitLocker encryption. Refresh the device inventory or use deep carving on an unlocked logical "
    "volume.";

inline constexpr std::string_view kDiskNoLongerMatches =
    "The physical disk no longer matches the completed analysis; run analysis again";

// A live source and the text the report shows for it (its label, or the chosen folder).
struct LiveAnalysisSource {
    sources::ResolvedLiveSource source;
    std::string display_name;
};

// None for a disk image.
errors::Result<std::optional<LiveAnalysisSource>> resolve_live_analysis_source(
    const volumes::tools::Host& host, const sources::RecoverySourceRef& reference, const sources::SourceTokenKey& key);

struct PreparedTestDiskAccess {
    sources::ResolvedLiveSource source;
    // The inventory's name of the whole disk as resolved now, the form TestDisk's driver is given.
    std::string testdisk_source_path;
    // The canonical node of the whole disk, as the fresh fingerprint found it.
    std::string device_path;
    volumes::DeviceAccessGuard guard;
    // Mount points TestDisk's outputs must stay off; empty once the guard unmounted the source.
    std::vector<std::string> testdisk_roots;
};

errors::Result<PreparedTestDiskAccess> prepare_testdisk_device_access(
    const volumes::tools::Host& host, const AnalysisSourceFingerprint& stored, const std::string& workspace,
    const std::optional<std::string>& destination);

// Whether the inventory offers the source for filesystem analysis.
bool supported_for_analysis(const sources::ResolvedLiveSource& source);
// A freshly resolved source may be read live: not failing, and supported for analysis.
errors::Result<void> check_live_health(const sources::ResolvedLiveSource& source);
// Its physical data is known to carry no encrypted volume, as an automatic undelete needs.
errors::Result<void> check_live_encryption(const sources::ResolvedLiveSource& source);

std::vector<std::string> testdisk_roots_after_quiesce(bool unmounted, const std::vector<std::string>& mount_points);

// The mount points the inventory recorded for the source.
const std::vector<std::string>& source_mount_points(const sources::ResolvedLiveSource& source);
// Removable, or not reported internal: a disk that can vanish during a run, so it is watched.
bool presence_is_tracked(const sources::ResolvedLiveSource& source);

// After TestDisk: the source's volumes mounted again where they were, except that a watched source
// now absent gets nothing remounted under a device name that may belong to another disk by now.
// Why some stay unmounted; always io, since the reason names the user's folders, whose words must
// not choose the code.
std::optional<errors::Failure> give_back_after_testdisk(const volumes::tools::Host& host,
                                                        const sources::ResolvedLiveSource* source,
                                                        volumes::DeviceAccessGuard& guard);

// True when the undelete must go through the privileged broker.
errors::Result<bool> validate_device_identity_for_dispatch(const volumes::tools::Host& host,
                                                           const AnalysisSourceFingerprint& stored,
                                                           bool can_read_raw_device,
                                                           const sources::ResolvedLiveSource& source);

// The packaged TestDisk whose bytes match the built-in digest; the job launches its sealed copy.
std::optional<packaged_engines::VerifiedEngine> find_testdisk(const host::AppHandle& app);

}  // namespace oskavel_desktop::filesystem
