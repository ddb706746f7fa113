// A scan remembers the physical medium and logical volume it read. Before files are read from a
// live source again (a preview, a recovery copy, the end of a quick scan) the source must still be
// that medium and that volume, as a fresh inventory reports them now. The checks fail closed: what
// the inventory cannot report counts as a refusal, never as a match.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::live_sources {

template <typename T>
using Checked = errors::Result<T>;

// What a scanned folder's source must still be.
struct LiveSourceMediaIdentity {
    std::string source_path;  // the canonical folder that was walked
    std::string media_identity;
    std::string volume_uuid;
    std::uint64_t media_capacity_bytes = 0;
    std::uint64_t volume_capacity_bytes = 0;  // never 0

    bool operator==(const LiveSourceMediaIdentity&) const = default;
};

struct StoredMedia {
    std::string media_identity;
    std::uint64_t capacity_bytes = 0;
};

struct StoredVolume {
    std::string volume_uuid;
    std::uint64_t capacity_bytes = 0;
};

// The job's stored source identities.
Checked<StoredMedia> required_source_media_identity(const catalog::JobSummary& job);
Checked<StoredVolume> required_source_volume_identity(const catalog::JobSummary& job);

// The stored identity against what the inventory reports now (byte for byte).
Checked<void> validate_current_source_media(const std::string& stored_identity, std::uint64_t stored_capacity,
                                            const std::optional<std::string>& current_identity,
                                            std::optional<std::uint64_t> current_capacity);
Checked<void> validate_current_source_volume(const std::string& stored_uuid, std::uint64_t stored_capacity,
                                             const std::optional<std::string>& current_uuid,
                                             std::optional<std::uint64_t> current_capacity);

// Resolves the folder afresh and checks medium, volume and health.
Checked<void> validate_live_source_path(const volumes::tools::Host& host, const LiveSourceMediaIdentity& source);

// Whether a physical device may be imaged whole: identifiable, and either known to hold no
// encrypted volume or with the user's word that its encryption status is unknown.
Checked<void> validate_physical_acquisition_policy(const sources::ResolvedLiveSource& source,
                                                   bool acknowledged_unknown_encryption);

// The identity a finished folder job must still match.
Checked<LiveSourceMediaIdentity> stored_live_source(const catalog::JobSummary& job);

}  // namespace oskavel_desktop::live_sources
