// What binds a filesystem analysis to its source: the source's identity and a digest of a bounded
// sample of its bytes, captured from a disk-image file or a live physical disk. Every later use of
// a stored analysis captures the source again and requires a match.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "domain/errors.hpp"
#include "domain/volumes/tools.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::sources {
class ResolvedLiveSource;
}

namespace oskavel_desktop::filesystem {

using PrivilegedSourceKind = protocol::PrivilegedSourceKind;
using u128 = unsigned __int128;

// The window each end of the source contributes to the sample digest.
inline constexpr std::uint64_t kSampleWindow = 65536;

// SHA-256 over the domain tag, the size and the head (and, past one window, the tail) of the
// source behind `fd`, as 64 lowercase hex digits. A source shorter than `size` fails.
errors::Result<std::string> source_sample_sha256(int fd, std::uint64_t size);

// Lets a test act between the two inspections of an image capture.
struct CaptureSeam {
    std::function<void()> between_inspections;
};

// The inventory's name of the whole disk a live source lies on ("/dev/rdisk4").
const std::string& whole_disk_raw_path(const sources::ResolvedLiveSource& source);
// The canonical path of that disk's node on this host: what a live fingerprint records and what
// names a live analysis in history.
errors::Result<std::string> whole_disk_node(const volumes::tools::Host& host, const sources::ResolvedLiveSource& source);

struct AnalysisSourceFingerprint {
    std::string canonical_path;
    std::uint64_t size = 0;
    u128 modified_unix_nanos = 0;  // 0 for a live source
    std::string sample_sha256;
    std::optional<PrivilegedSourceKind> source_kind;
    std::optional<std::string> volume_id;  // present exactly for a live source
    std::optional<std::string> backing_device_id;
    std::optional<std::string> media_identity;

    bool is_live() const { return volume_id.has_value(); }

    static errors::Result<AnalysisSourceFingerprint> capture(const std::string& image_path,
                                                             const CaptureSeam& seam = {});
    static errors::Result<AnalysisSourceFingerprint> capture_live_source(
        const volumes::tools::Host& host, const sources::ResolvedLiveSource& source);
    static errors::Result<sources::ResolvedLiveSource> resolve_current_live_source(
        const volumes::tools::Host& host, const AnalysisSourceFingerprint& stored);

    // Whether `current` still describes this fingerprint's source.
    bool matches_current(const AnalysisSourceFingerprint& current) const;
    // Captures the source again and requires a match.
    errors::Result<void> validate_current(const volumes::tools::Host& host) const;

    bool operator==(const AnalysisSourceFingerprint&) const = default;
};

inline constexpr std::string_view kSourceNoLongerMatches =
    "The source no longer matches the completed filesystem analysis; reconnect or reselect it and run analysis "
    "again";

}  // namespace oskavel_desktop::filesystem
