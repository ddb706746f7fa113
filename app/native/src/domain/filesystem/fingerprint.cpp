/*
 * Records what identifies an analysed source, either a disk-image file or a live disk, and later
 * tells whether the same source is still there. Both kinds are reduced to a size and a hash of
 * sampled windows; an image adds its path and modification time, a live disk its kind and media
 * identity. validate_current() captures the source again by the route for its kind and leaves the
 * verdict to matches_current(). A change in how a capture is made therefore makes stored
 * fingerprints stop matching.
 */
#include "domain/filesystem/fingerprint.hpp"

#include <sys/stat.h>

#include <vector>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/resolution.hpp"

namespace oskavel_desktop::filesystem {

namespace digest = oskavel_core::base::digest;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace io = oskavel_core::base::errors;

namespace {

using Captured = errors::Result<AnalysisSourceFingerprint>;

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// Goes into each sample hash first; another text here would change every sample and fail the
// comparison with stored ones.
constexpr std::string_view kSampleTag = "Oskavel filesystem-analysis source v1";
constexpr std::string_view kImageChanged = "The disk image changed while its identity was being checked";

// The whole window is held in memory, so `length` must stay small; both callers pass kSampleWindow
// at most.
errors::Result<void> hash_window(digest::TaggedSha256& hash, int fd, std::uint64_t offset,
                                 std::uint64_t length) {
    std::vector<std::uint8_t> window(static_cast<std::size_t>(length));
    if (auto read = files::read_exact_at(fd, window, offset); !read)
        return refuse_system(Code::Io, "Could not read the disk image: " + read.error().text(), read.error().os_code);
    hash.raw(std::span<const std::uint8_t>(window));
    return {};
}

// The image's facts as one inspection saw them; a time before the epoch has no value.
struct ImageFacts {
    std::uint64_t size = 0;
    std::optional<u128> modified;
    mode_t mode = 0;
};

ImageFacts facts_of(const struct stat& status) {
    ImageFacts facts{static_cast<std::uint64_t>(status.st_size), std::nullopt, status.st_mode};
    if (status.st_mtim.tv_sec >= 0 && status.st_mtim.tv_nsec >= 0) {
        // Widened before multiplying, so the product is computed in 128 bits: 1700000000 s and 5
        // ns become 1700000000000000005.
        facts.modified = static_cast<u128>(status.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(status.st_mtim.tv_nsec);
    }
    return facts;
}

// Checks 4 to 7 of the first inspection.
errors::Result<u128> judge_image(const ImageFacts& facts) {
    if (!S_ISREG(facts.mode)) return refuse(Code::Io, "The filesystem source must be a regular disk-image file");
    // 0222 covers the write bits of owner, group and others: mode 0644 leaves 0200 and is refused,
    // 0444 leaves 0 and passes. This looks at the mode only, not at whether this process could
    // write.
    if ((facts.mode & 0222) != 0) {
        return refuse(Code::Io, "Make the disk image read-only before filesystem analysis or recovery");
    }
    if (facts.size == 0) return refuse(Code::Io, "The disk image is empty");
    if (!facts.modified) return refuse(Code::Io, "The disk-image modification time predates the Unix epoch");
    return *facts.modified;
}

std::optional<PrivilegedSourceKind> kind_of(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? PrivilegedSourceKind::PhysicalDevice : PrivilegedSourceKind::LogicalVolume;
}

}  // namespace

// For a volume this is the disk behind it, so volumes and devices alike are sampled over the whole
// disk.
const std::string& whole_disk_raw_path(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? source.device()->raw_device_path : source.volume()->backing_raw_device_path;
}

errors::Result<std::string> whole_disk_node(const volumes::tools::Host& host, const sources::ResolvedLiveSource& source) {
    const std::string& raw = whole_disk_raw_path(source);
    // With host.nodes set, the raw path is first mapped to the node to use; without it the path is
    // taken as it stands.
    auto canonical = paths::canonicalize(host.nodes ? host.nodes->node_path(raw) : raw);
    if (!canonical) {
        return refuse_system(Code::Io,
                             "Could not resolve the physical disk: " + canonical.error().text(),
                             canonical.error().os_code);
    }
    return std::move(*canonical);
}

// Hashes the size, the first window and, for a larger source, the tail's offset and the last
// window. With a window of W bytes, a source of 1.5 W has its tail start at 0.5 W, so the windows
// overlap and cover it all. Beyond 2 W the bytes between them are not read. The order of these
// steps is part of the result.
errors::Result<std::string> source_sample_sha256(int fd, std::uint64_t size) {
    digest::TaggedSha256 hash(kSampleTag, digest::TagEnd::WithZeroByte);
    hash.u64_le(size);
    // The smaller of the two, so that a source shorter than the window is not read past its end.
    if (auto head = hash_window(hash, fd, 0, std::min(size, kSampleWindow)); !head) {
        return std::unexpected(std::move(head.error()));
    }
    if (size > kSampleWindow) {
        const std::uint64_t tail = size - kSampleWindow;
        hash.u64_le(tail);
        if (auto read = hash_window(hash, fd, tail, kSampleWindow); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return hash.finish_hex();
}

namespace {

// The image is reached without being opened and judged by what that handle says; only a regular
// file is then opened for reading, through the same handle, so no other object can be swapped in
// between the look and the open, and a device, FIFO or socket named there is never opened at all.
// A stored fingerprint's path may have been edited since it was captured: anything but a regular
// file there now is simply the wrong source.
Captured capture_image(const std::string& image_path, const CaptureSeam& seam, bool stored) {
    if (!paths::is_absolute(image_path)) return refuse(Code::Io, "The disk image path must be absolute");
    auto canonical = paths::canonicalize(image_path);
    if (!canonical) {
        return refuse_system(Code::Io,
                             "Could not resolve the disk image: " + canonical.error().text(),
                             canonical.error().os_code);
    }
    auto held = files::hold_no_follow(*canonical);
    if (!held) {
        return refuse_system(Code::Io, "Could not inspect the disk image: " + held.error().text(), held.error().os_code);
    }
    if (stored && !S_ISREG(held->status.st_mode)) return refuse(Code::SourceChanged, kSourceNoLongerMatches);
    // What the file is decides before whether it opens.
    const ImageFacts first = facts_of(held->status);
    auto modified = judge_image(first);
    if (!modified) return std::unexpected(std::move(modified.error()));
    auto opened = files::reopen_for_reading(*held);
    if (!opened) {
        return refuse_system(Code::Io,
                             "Could not open the disk image read-only: " + opened.error().text(),
                             opened.error().os_code);
    }
    held->fd.reset();
    // Runs after the first look and before the sample, so a change made here must be caught by the
    // second look.
    if (seam.between_inspections) seam.between_inspections();
    // The sample and the second look both use this one descriptor, so they concern the same file
    // even if the path is given to another meanwhile.
    auto sample = source_sample_sha256(opened->fd.get(), first.size);
    if (!sample) return std::unexpected(std::move(sample.error()));
    struct stat again {};
    if (::fstat(opened->fd.get(), &again) != 0) {
        // Saved at once, since the calls that build the message may overwrite errno.
        const int code = errno;
        return refuse_system(Code::Io, "Could not reinspect the disk image: " + io::from_errno(code).text(), code);
    }
    const ImageFacts second = facts_of(again);
    // Repeats the first look's conditions: a file made writable, resized or written to during
    // sampling would leave a hash that fits neither state. The first time is known to be present,
    // so a missing second one counts as a change.
    if (!S_ISREG(second.mode) || (second.mode & 0222) != 0 || second.size != first.size ||
        second.modified != first.modified) {
        return refuse(Code::SourceChanged, kImageChanged);
    }
    AnalysisSourceFingerprint fingerprint;
    fingerprint.canonical_path = std::move(*canonical);
    fingerprint.size = first.size;
    fingerprint.modified_unix_nanos = *modified;
    fingerprint.sample_sha256 = std::move(*sample);
    return fingerprint;
}

}  // namespace

Captured AnalysisSourceFingerprint::capture(const std::string& image_path, const CaptureSeam& seam) {
    return capture_image(image_path, seam, false);
}

// Goes from the preflight and the reported size to opening and sampling the whole disk. The
// modification time is left at its default, as matches_current() does not compare it for live
// sources.
Captured AnalysisSourceFingerprint::capture_live_source(const volumes::tools::Host& host,
                                                        const sources::ResolvedLiveSource& source) {
    auto preflight = source.is_device() ? volumes::preflight_physical_device_read(host, *source.device())
                                        : volumes::preflight_raw_read(host, *source.volume());
    if (!preflight) return std::unexpected(sources::volume_failure(std::move(preflight.error())));
    // Taken from the resolved source, because the st_size of a device node does not give the
    // disk's capacity.
    const auto capacity = source.media_capacity_bytes();
    if (!capacity) {
        return refuse(Code::Io, "The physical disk size is unavailable, so its identity cannot be checked safely");
    }
    if (*capacity == 0) return refuse(Code::Io, "The physical disk reported an invalid zero-byte size");
    auto canonical = whole_disk_node(host, source);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    auto opened = files::open_no_follow(*canonical, O_RDONLY);
    if (!opened) {
        if (opened.error().kind == io::IoErrorKind::PermissionDenied) {
            // PermissionDenied is also the fallback code, so it holds even for an os_code that
            // system_code() does not map to it.
            return refuse_system(Code::PermissionDenied,
                "macOS denied read-only access to the physical disk. Enable Oskavel in System Settings > Privacy & "
                "Security > Full Disk Access, quit the app, and try again (" +
                opened.error().text() + ")", opened.error().os_code);
        }
        return refuse_system(Code::Io,
                             "Could not open the physical disk read-only: " + opened.error().text(),
                             opened.error().os_code);
    }
    auto sample = source_sample_sha256(opened->fd.get(), *capacity);
    if (!sample) return std::unexpected(std::move(sample.error()));
    // A capture without an identity would be of no use later: resolve_current_live_source()
    // refuses a fingerprint that lacks one.
    if (!source.media_identity())
        return refuse(
            Code::Io,
            "The physical disk did not report a stable media identity; reconnect it and refresh the device list");
    AnalysisSourceFingerprint fingerprint;
    fingerprint.canonical_path = std::move(*canonical);
    fingerprint.size = *capacity;
    fingerprint.sample_sha256 = std::move(*sample);
    fingerprint.source_kind = kind_of(source);
    fingerprint.volume_id = source.id();
    fingerprint.backing_device_id = source.native_locator();
    fingerprint.media_identity = source.media_identity();
    return fingerprint;
}

// Looks the disk up by kind, media identity and size. The stored path and identifiers are not
// passed on, so a disk that came back under another node can still be found.
errors::Result<sources::ResolvedLiveSource> AnalysisSourceFingerprint::resolve_current_live_source(
    const volumes::tools::Host& host, const AnalysisSourceFingerprint& stored) {
    if (!stored.source_kind) return refuse(Code::Io, "The saved physical-device source kind is incomplete");
    if (!stored.media_identity) return refuse(Code::Io, "The saved physical-media identity is incomplete");
    return sources::ResolvedLiveSource::resolve_analysis_media(
        host, *stored.source_kind == PrivilegedSourceKind::PhysicalDevice, *stored.media_identity, stored.size);
}

// For live sources, size, sample, kind and media identity decide; path and identifiers may differ,
// since node names can change when a disk is reconnected. An image must also keep its path and
// modification time, so an identical copy elsewhere does not match.
bool AnalysisSourceFingerprint::matches_current(const AnalysisSourceFingerprint& current) const {
    if (size != current.size || sample_sha256 != current.sample_sha256 || source_kind != current.source_kind ||
        media_identity != current.media_identity) {
        return false;
    }
    if (is_live()) return current.is_live();
    return !current.is_live() && modified_unix_nanos == current.modified_unix_nanos &&
           paths::equal(canonical_path, current.canonical_path) && backing_device_id == current.backing_device_id;
}

// A capture that fails keeps its own code and message, such as a missing file or denied access.
// SourceChanged is added here only when the capture succeeds but differs.
errors::Result<void> AnalysisSourceFingerprint::validate_current(const volumes::tools::Host& host) const {
    Captured fresh;
    if (is_live()) {
        auto source = resolve_current_live_source(host, *this);
        if (!source) return std::unexpected(std::move(source.error()));
        fresh = capture_live_source(host, *source);
    } else {
        fresh = capture_image(canonical_path, {}, true);
    }
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!matches_current(*fresh)) return refuse(Code::SourceChanged, std::string(kSourceNoLongerMatches));
    return {};
}

}  // namespace oskavel_desktop::filesystem
