/*
 * Builds hex SHA-256 fingerprints that tie an acquisition to its source. The sampled form hashes a
 * tag, the identifying values and the capacity, then the offset, length and outcome of each
 * window, so a media change inside a window shows up. Its descriptor overload only wraps pread and
 * hands over to the callback one. The bound form hashes identifying values alone under a different
 * tag, so the two kinds are not interchangeable.
 */
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/digest.hpp"
#include "domain/imaging/imaging.hpp"

namespace oskavel_desktop::imaging {

namespace digest = oskavel_core::base::digest;
namespace errors = oskavel_core::base::errors;

namespace {

constexpr std::uint64_t kAlignment = 512;

// The byte recorded for a window whose read failed.
std::uint8_t failure_code(const errors::IoError& error) {
    // These values go into the hash, so changing one changes the fingerprint of a source with such
    // a failure. Kinds without their own case share 0xFF and cannot be told apart.
    switch (error.kind) {
        case errors::IoErrorKind::NotFound: return 0x01;
        case errors::IoErrorKind::PermissionDenied: return 0x02;
        case errors::IoErrorKind::NotConnected: return 0x03;
        case errors::IoErrorKind::UnexpectedEof: return 0x04;
        case errors::IoErrorKind::TimedOut: return 0x05;
        default: return 0xFF;
    }
}

}  // namespace

std::vector<std::uint64_t> fingerprint_window_offsets(std::uint64_t capacity) {
    const std::uint64_t window = std::min(capacity, kFingerprintWindowBytes);
    const std::uint64_t half = capacity / 2;
    // Centres the window; the guard keeps the unsigned subtraction from wrapping. For 1,048,576
    // bytes the middle is 524,288 - 32,768 = 491,520 and the end 983,040.
    const std::uint64_t middle = half < window / 2 ? 0 : half - window / 2;
    const std::uint64_t end = capacity < window ? 0 : capacity - window;
    std::vector<std::uint64_t> offsets{0};
    for (std::uint64_t candidate : {middle / kAlignment * kAlignment, end / kAlignment * kAlignment}) {
        // Rounding down can make candidates coincide, and this drops repeats. A capacity of 66,048
        // gives middle 256, rounded to 0, and end 512, so the result is {0, 512}.
        if (candidate > offsets.back()) offsets.push_back(candidate);
    }
    return offsets;
}

std::string source_fingerprint(const SampleRead& read, std::string_view scope, std::string_view media_identity,
                               std::uint64_t capacity) {
    digest::TaggedSha256 hash("Oskavel acquisition source v1", digest::TagEnd::WithZeroByte);
    hash.length_prefixed(scope).length_prefixed(media_identity).u64_le(capacity);
    const std::uint64_t window = std::min(capacity, kFingerprintWindowBytes);
    for (std::uint64_t offset : fingerprint_window_offsets(capacity)) {
        const std::uint64_t length = std::min(capacity - offset, window);
        hash.u64_le(offset).u64_le(length);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length), 0);
        std::size_t filled = 0;
        std::optional<errors::IoError> failed;
        while (filled < buffer.size()) {
            auto got = read(offset + filled, std::span<std::uint8_t>(buffer).subspan(filled));
            if (!got) {
                failed = std::move(got.error());  // an interrupted read too: it is not repeated
                break;
            }
            if (*got == 0) {
                failed = errors::make(errors::IoErrorKind::UnexpectedEof, "source sample ended early");
                break;
            }
            // Short reads are added up until the window is full; the clamp keeps a count larger
            // than the request from pushing the offset past the buffer.
            filled += std::min(*got, buffer.size() - filled);
        }
        if (failed) {
            // Bytes read before the failure are left out, so how far a failing read got does not
            // matter. The leading 0x00 sets this record apart from a good window, which starts
            // with 0x01.
            const std::uint8_t code[2] = {0x00, failure_code(*failed)};
            hash.raw(std::span<const std::uint8_t>(code));
        } else {
            const std::uint8_t marker = 0x01;
            hash.raw(std::span<const std::uint8_t>(&marker, 1)).raw(std::span<const std::uint8_t>(buffer));
        }
    }
    return hash.finish_hex();
}

std::string source_fingerprint(int fd, std::string_view scope, std::string_view media_identity,
                               std::uint64_t capacity) {
    const SampleRead read = [fd](std::uint64_t offset, std::span<std::uint8_t> buffer) -> errors::IoResult<std::size_t> {
        // The read is positional, so the descriptor's own file offset stays where it was.
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0) return errors::fail_errno(errno);
        return static_cast<std::size_t>(got);
    };
    return source_fingerprint(read, scope, media_identity, capacity);
}

std::string bound_source_fingerprint(std::string_view scope, std::string_view media_identity, std::uint64_t capacity,
                                     const std::optional<std::string>& volume_uuid) {
    digest::TaggedSha256 hash("Oskavel privileged acquisition binding v1", digest::TagEnd::WithZeroByte);
    hash.length_prefixed(scope).length_prefixed(media_identity).length_prefixed(volume_uuid.value_or(""));
    return hash.u64_le(capacity).finish_hex();
}

}  // namespace oskavel_desktop::imaging
