/*
 * Ties a catalog job to the source it scanned, so that a path now leading to other media is
 * refused instead of read. The stored identity is drawn from the job as one value holding path,
 * media and volume, and the live check takes that same type, resolves the path afresh and compares
 * what it finds. A separate policy check decides whether a whole physical device may be acquired.
 * No state is kept between calls, so an accepted source is vouched for only as it was when
 * resolved.
 */
#include "domain/live_sources.hpp"

#include "domain/volumes/inventory.hpp"
#include "domain/volumes/resolution.hpp"

namespace oskavel_desktop::live_sources {

namespace {

using errors::Code;
using errors::refuse;

}  // namespace

// Needs both halves of the identity, since the later comparison uses both. A job with an identity
// but no capacity is refused like one with neither, only with another text.
Checked<StoredMedia> required_source_media_identity(const catalog::JobSummary& job) {
    if (!job.source_identity.media_identity) {
        return refuse(Code::SourceUnavailable,
                      "The scanned source is unavailable because this scan has no durable source identity. Start a new "
                      "scan before copying files");
    }
    if (!job.source_identity.media_capacity_bytes) {
        return refuse(Code::SourceUnavailable,
                      "The scanned source is unavailable because this scan has an incomplete source identity. Start a "
                      "new scan before copying files");
    }
    return StoredMedia{*job.source_identity.media_identity, *job.source_identity.media_capacity_bytes};
}

// Volume counterpart of the media check: one medium can hold several volumes, so the media
// identity alone would not tell which of them was scanned.
Checked<StoredVolume> required_source_volume_identity(const catalog::JobSummary& job) {
    if (!job.source_identity.volume_uuid) {
        return refuse(Code::SourceUnavailable,
                      "The scanned source is unavailable because this scan has no durable logical-volume identity. "
                      "Start a new scan before reading files");
    }
    if (!job.source_identity.volume_capacity_bytes) {
        return refuse(Code::SourceUnavailable,
                      "The scanned source is unavailable because this scan has an incomplete logical-volume identity. "
                      "Start a new scan before reading files");
    }
    return StoredVolume{*job.source_identity.volume_uuid, *job.source_identity.volume_capacity_bytes};
}

// Separates "cannot tell" from "is different": a current value that is absent gives
// SourceUnavailable, one that differs gives SourceChanged. A reported capacity of 0 counts as
// present and is compared.
Checked<void> validate_current_source_media(const std::string& stored_identity, std::uint64_t stored_capacity,
                                            const std::optional<std::string>& current_identity,
                                            std::optional<std::uint64_t> current_capacity) {
    if (!current_identity) {
        return refuse(Code::SourceUnavailable,
                      "The scanned source is unavailable because its physical-media identity could not be verified. "
                      "Refresh the source list and try again");
    }
    if (!current_capacity) {
        return refuse(Code::SourceUnavailable,
                      "The scanned source is unavailable because its physical-media capacity could not be verified. "
                      "Refresh the source list and try again");
    }
    // Both must match exactly, with no tolerance. Stored "A" with 1000 bytes against current "A"
    // with 1001 bytes is refused as changed, although the identity is equal.
    if (*current_identity != stored_identity || *current_capacity != stored_capacity) {
        return refuse(Code::SourceChanged,
                      "The source changed identity or contains replacement media since this scan. Reconnect the "
                      "original source or start a new scan");
    }
    return {};
}

Checked<void> validate_current_source_volume(const std::string& stored_uuid, std::uint64_t stored_capacity,
                                             const std::optional<std::string>& current_uuid,
                                             std::optional<std::uint64_t> current_capacity) {
    if (!current_uuid) {
        return refuse(Code::SourceUnavailable,
                      "The scanned source is unavailable because its logical-volume identity could not be verified. "
                      "Refresh the source list and try again");
    }
    if (!current_capacity) {
        return refuse(Code::SourceUnavailable,
                      "The scanned source is unavailable because its logical-volume capacity could not be verified. "
                      "Refresh the source list and try again");
    }
    if (*current_uuid != stored_uuid || *current_capacity != stored_capacity) {
        return refuse(Code::SourceChanged,
                      "The source changed identity or the selected logical volume was replaced since this scan. "
                      "Reconnect the original volume or start a new scan");
    }
    return {};
}

// The order decides which refusal is reported: resolution, then media, then volume, then health. A
// replaced disk that is also failing is therefore reported as changed, not as failing.
Checked<void> validate_live_source_path(const volumes::tools::Host& host, const LiveSourceMediaIdentity& source) {
    auto resolved = volumes::resolve_source_path(host, source.source_path);
    if (!resolved) {
        // Only PermissionDenied keeps its code; any other resolution error becomes
        // SourceUnavailable, with its own text kept in the message.
        const Code code =
            resolved.error().code == Code::PermissionDenied ? Code::PermissionDenied : Code::SourceUnavailable;
        return refuse(code, "The scanned source is unavailable: " + resolved.error().to_string());
    }
    const volumes::DiscoveredVolume& volume = resolved->discovered_volume;
    if (auto media = validate_current_source_media(source.media_identity, source.media_capacity_bytes,
                                                   volume.media_identity, volume.media_capacity_bytes);
        !media) {
        return media;
    }
    if (auto same = validate_current_source_volume(source.volume_uuid, source.volume_capacity_bytes, volume.volume_uuid,
                                                   volume.volume.capacity_bytes);
        !same) {
        return same;
    }
    // Matching identity is not enough: a source that is still the scanned one is refused for live
    // reading once it reports failing media.
    if (volume.volume.failing_media) {
        return refuse(Code::SourceUnsupported,
                      "The source now reports a failing, critical, or predictive-failure health state. Stop reading it "
                      "live and create a fault-tolerant resumable image first");
    }
    return {};
}

Checked<void> validate_physical_acquisition_policy(const sources::ResolvedLiveSource& source,
                                                   bool acknowledged_unknown_encryption) {
    const volumes::DiscoveredDevice* device = source.device();
    // Must stay first, as every check below dereferences the device.
    if (device == nullptr)
        return refuse(Code::Io, "Whole-media acquisition requires an explicitly selected physical device");
    if (!device->device.acquisition_supported) {
        return refuse(Code::Io, "The physical device cannot be safely identified and quiesced for acquisition");
    }
    if (!device->media_capacity_bytes || !device->media_identity) {
        return refuse(Code::Io,
                      "The physical device has no stable capacity or media identity. Refresh the source list before "
                      "acquiring it");
    }
    // With a complete inventory the answer is known and the acknowledgement is not consulted:
    // passing true does not lift the refusal for a known encrypted volume, and passing false does
    // not block a device without one.
    if (device->device.encryption_inventory_complete) {
        if (device->device.contains_encrypted_volume) {
            return refuse(Code::SourceLocked,
                          "Whole-media carving cannot recover file contents from known encrypted physical blocks. "
                          "Unlock and acquire a logical volume instead");
        }
        return {};
    }
    // Reached only when the inventory is incomplete, where the caller's explicit acknowledgement
    // stands in for the missing answer.
    if (!acknowledged_unknown_encryption) {
        return refuse(
            Code::Io,
            "Confirm that encryption status is unknown before acquiring and carving this entire physical device");
    }
    return {};
}

// Media is checked before volume, so a job lacking both gets the media refusal. The path is copied
// as stored and not resolved here.
Checked<LiveSourceMediaIdentity> stored_live_source(const catalog::JobSummary& job) {
    auto media = required_source_media_identity(job);
    if (!media) return std::unexpected(std::move(media.error()));
    auto volume = required_source_volume_identity(job);
    if (!volume) return std::unexpected(std::move(volume.error()));
    // The values are positional: two identities, then two capacities, media before volume in each
    // pair. Swapping a pair would compare media against volume values. Each move empties only the
    // string, so the capacities can still be read afterwards.
    return LiveSourceMediaIdentity{job.source_path, std::move(media->media_identity), std::move(volume->volume_uuid),
                                   media->capacity_bytes, volume->capacity_bytes};
}

}  // namespace oskavel_desktop::live_sources
