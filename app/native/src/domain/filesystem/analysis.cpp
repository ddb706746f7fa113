/*
 * Decides whether TestDisk's partition candidates and the fingerprint of their source may be
 * stored or used, and keeps accepted analyses in a small cache. The candidate rules need only the
 * source's size, while the checks against the source read it again. The job checks then tie the
 * fingerprint to the catalog row, by path for images and by identifier and media identity for
 * devices. Each check stops at its first failure and returns it. The cache hands out shared
 * pointers, so an entry can be evicted while a reader still uses it.
 */
#include "domain/filesystem/analysis.hpp"

#include <charconv>
#include <unordered_set>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"

namespace oskavel_desktop::filesystem {

namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using oskavel_core::engines::testdisk::TestDiskCandidateSource;

namespace {

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// The id repeats the range: start sector 2048 with 4096 sectors gives "testdisk:2048:4096". A
// record whose sectors were altered without its id, or the reverse, is therefore refused.
std::string expected_id(const TestDiskPartitionCandidate& candidate) {
    return "testdisk:" + std::to_string(candidate.start_sector) + ":" + std::to_string(candidate.sector_count);
}

// The limit counts code points, not bytes, so a label of 256 accented letters passes although it
// takes more than 256 bytes.
bool valid_text(std::string_view value) {
    return value.find('\0') == std::string_view::npos && text::code_point_count(value) <= 256;
}

// The multiplication makes the order count. With a bare XOR, (a, b) and (b, a) would collide and
// every pair of equal numbers would hash to 0.
struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& pair) const {
        return std::hash<std::uint64_t>{}(pair.first) ^ (std::hash<std::uint64_t>{}(pair.second) * 0x9e3779b97f4a7c15ull);
    }
};

// Call only with sector_size set, as it is dereferenced unchecked. With 512-byte sectors, start
// 2048 and count 4096 must come with byte offset 1048576 and length 2097152, and the source must
// hold at least 3145728 bytes. A missing offset or length never equals the computed one, so it is
// refused too.
errors::Result<void> check_byte_range(const TestDiskPartitionCandidate& c, std::uint64_t source_size) {
    constexpr std::string_view kInvalidRange = "A filesystem candidate has an invalid byte range for this image";
    const std::uint64_t sector_size = *c.sector_size;
    // A power of two has a single bit set, which n & (n - 1) clears: 4096 & 4095 is 0, while 1536
    // & 1535 leaves 1024.
    if (sector_size < 512 || sector_size > 65536 || (sector_size & (sector_size - 1)) != 0)
        return refuse(Code::Io, "A filesystem candidate has an invalid sector size");
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end = 0;
    // The products and the sum are checked for overflow, since a wrapped value could look like a
    // small range inside the source. `end` is computed only after both products are known to be
    // good.
    if (__builtin_mul_overflow(c.start_sector, sector_size, &offset) ||
        __builtin_mul_overflow(c.sector_count, sector_size, &length) || c.byte_offset != offset ||
        c.byte_length != length || __builtin_add_overflow(offset, length, &end) || end > source_size) {
        return refuse(Code::Io, kInvalidRange);
    }
    return {};
}

}  // namespace

errors::Result<StoredFilesystemAnalysis> StoredFilesystemAnalysis::create(
    const volumes::tools::Host& host, AnalysisSourceFingerprint fingerprint,
    std::vector<TestDiskPartitionCandidate> candidates) {
    // Runs first because it needs no I/O; the source is read only for candidates that could be
    // kept.
    if (auto valid = validate_partition_candidates(candidates, fingerprint.size); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (auto current = fingerprint.validate_current(host); !current) return std::unexpected(std::move(current.error()));
    return StoredFilesystemAnalysis(std::move(fingerprint), std::move(candidates));
}

errors::Result<void> validate_partition_candidates(std::span<const TestDiskPartitionCandidate> candidates,
                                                   std::uint64_t source_size) {
    // Tested before the sets below reserve room for that many entries.
    if (candidates.size() > kMaxCandidates) {
        return refuse(Code::Io, "The filesystem analysis produced too many partition candidates");
    }
    // Holds views into the candidates' own ids, so the candidates must not change while the loop
    // runs.
    std::unordered_set<std::string_view> ids(candidates.size());
    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> ranges(candidates.size());
    std::unordered_set<std::uint32_t> numbers(candidates.size());
    for (const auto& c : candidates) {
        if (c.id.empty() || c.id.size() > 128 || c.id != expected_id(c))
            return refuse(Code::Io, "A filesystem candidate has an invalid identity");
        if (!ids.insert(c.id).second || !ranges.insert({c.start_sector, c.sector_count}).second)
            return refuse(Code::Io, "The filesystem analysis contains duplicate candidates");
        // Partition numbers are optional. Those present start at 1 and are unique; any number of
        // candidates may have none.
        if (c.index && (*c.index == 0 || !numbers.insert(*c.index).second))
            return refuse(Code::Io, "A filesystem candidate has an invalid partition number");
        // end_sector is inclusive: start 2048 and count 4096 end at 6143, and 6143 - 2048 is 4095.
        // The two tests in front keep the unsigned subtractions from wrapping, and comparing
        // differences avoids an overflow in start + count.
        if (c.sector_count == 0 || c.end_sector < c.start_sector || c.end_sector - c.start_sector != c.sector_count - 1)
            return refuse(Code::Io, "A filesystem candidate has an invalid sector range");
        if (!c.virtual_only) return refuse(Code::Io, "A persisted filesystem candidate must remain virtual-only");
        if (c.found_by != TestDiskCandidateSource::PartitionList && c.found_by != TestDiskCandidateSource::Analyze &&
            c.found_by != TestDiskCandidateSource::Search) {
            return refuse(Code::Io, "A filesystem candidate came from an unexpected operation");
        }
        if (c.description.empty() || !valid_text(c.description) || (c.label && !valid_text(*c.label)))
            return refuse(Code::Io, "A filesystem candidate contains invalid text");
        // Without a sector size the range cannot be turned into bytes or held against source_size,
        // so byte values must then be absent as well.
        if (c.sector_size) {
            if (auto range = check_byte_range(c, source_size); !range) return range;
        } else if (c.byte_offset || c.byte_length) {
            return refuse(Code::Io, "A filesystem candidate has byte offsets without a sector size");
        }
    }
    return {};
}

errors::Result<void> validate_analysis_against_job(const volumes::tools::Host& host,
                                                   const StoredFilesystemAnalysis& analysis,
                                                   const catalog::JobSummary& job) {
    if (auto current = analysis.fingerprint().validate_current(host); !current) return current;
    if (auto valid = validate_partition_candidates(analysis.candidates(), analysis.fingerprint().size); !valid)
        return valid;
    return validate_analysis_record_against_job(analysis, job);
}

namespace {

// Empty parts are kept: "a::b" gives three parts and an empty text gives one. The parts are views,
// valid only as long as the text they were cut from.
std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(':', start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Does not read the source's content, but both image cases resolve the cataloged path on disk and
// fail if it no longer resolves. A source kind that is neither "filesystem-image" nor
// "filesystem-device" is compared as a disk image through source_path.
errors::Result<void> validate_analysis_record_against_job(const StoredFilesystemAnalysis& analysis,
                                                          const catalog::JobSummary& job) {
    const auto& fp = analysis.fingerprint();
    if (job.source_kind == "filesystem-image") {
        if (!job.acquisition_binding.image_path) {
            return refuse(Code::Io, "The image-first filesystem analysis has no cataloged source image");
        }
        auto image = paths::canonicalize(*job.acquisition_binding.image_path);
        if (!image) {
            return refuse_system(Code::Io,
                                 "Could not resolve the cataloged source image: " + image.error().text(),
                                 image.error().os_code);
        }
        // An image fingerprint has none of the live-source fields, so one that carries any is
        // refused even when the path matches.
        if (!paths::equal(*image, fp.canonical_path) || fp.volume_id || fp.source_kind || fp.media_identity)
            return refuse(Code::Io, "The persisted analysis does not match the cataloged read-only source image");
        return {};
    }
    if (job.source_kind == "filesystem-device") {
        // The row names the disk's node; rows of earlier builds hold the source's opaque identifier.
        const bool same_source = fp.volume_id && (*fp.volume_id == job.source_path ||
                                                  (paths::is_absolute(job.source_path) &&
                                                   paths::equal(job.source_path, fp.canonical_path)));
        if (!same_source) return refuse(Code::Io, "The persisted analysis does not match the cataloged physical device");
        // same_source holds only when volume_id is set, so the dereference is valid here.
        const auto parts = split_colons(*fp.volume_id);
        // The identifier must agree with the recorded kind: "macos:volume:x" fits a logical volume
        // and "macos:device:x" a physical device. The size test comes before the indexing, and a
        // further colon would make four parts and fail.
        const bool kind_fits =
            fp.source_kind && parts.size() == 3 && (parts[0] == "macos" || parts[0] == "windows") &&
            parts[1] == (*fp.source_kind == PrivilegedSourceKind::LogicalVolume ? "volume" : "device");
        if (!kind_fits) {
            return refuse(Code::Io, "The persisted analysis source kind does not match the cataloged storage source");
        }
        if (fp.media_identity != job.source_identity.media_identity || job.source_identity.media_capacity_bytes != fp.size)
            return refuse(Code::Io, "The persisted analysis media identity does not match the catalog");
        return {};
    }
    auto image = paths::canonicalize(job.source_path);
    if (!image) {
        return refuse_system(Code::Io,
                             "Could not resolve the cataloged disk image: " + image.error().text(),
                             image.error().os_code);
    }
    if (!paths::equal(*image, fp.canonical_path)) {
        return refuse(Code::Io, "The persisted analysis does not match the cataloged disk image");
    }
    return {};
}

void insert_analysis_cache(state::FilesystemAnalysisMap& cache, std::string job_id, StoredFilesystemAnalysis analysis) {
    auto entry = std::make_shared<const StoredFilesystemAnalysis>(std::move(analysis));
    // Evicts whichever entry the map iterates first, with no regard to age or use. With 16
    // entries, storing a known job again evicts nothing. The key is looked up before the next line
    // moves it away.
    if (cache.size() >= kAnalysisCacheCapacity && !cache.contains(job_id)) cache.erase(cache.begin());
    cache.insert_or_assign(std::move(job_id), std::move(entry));
}

// A job with no cached analysis is a success holding a null pointer, so callers test the pointer
// as well as the result.
errors::Result<std::shared_ptr<const StoredFilesystemAnalysis>> lookup_analysis_cache(
    const state::AppState& state, const std::string& job_id) {
    auto cache = state.filesystem_analyses->lock();
    if (!cache) return refuse(Code::Io, kAnalysisStateUnavailable);
    auto found = (*cache)->find(job_id);
    if (found == (*cache)->end()) return std::shared_ptr<const StoredFilesystemAnalysis>();
    return found->second;
}

}  // namespace oskavel_desktop::filesystem
