// A completed filesystem analysis as the application and the broker hold it: the fingerprint of its
// source and the partition candidates TestDisk found, the rules every such analysis obeys before it
// is stored, cached or used, its re-validation against the source and the catalog job, and the
// bounded cache.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "domain/filesystem/fingerprint.hpp"
#include "domain/state.hpp"
#include "engines/testdisk/records.hpp"

namespace oskavel_desktop::catalog {
struct JobSummary;
}

namespace oskavel_desktop::filesystem {

using oskavel_core::engines::testdisk::TestDiskPartitionCandidate;

inline constexpr std::size_t kMaxCandidates = 4096;
inline constexpr std::size_t kAnalysisCacheCapacity = 16;

class StoredFilesystemAnalysis {
public:
    // Candidates first, then the source captured afresh must still match.
    static errors::Result<StoredFilesystemAnalysis> create(const volumes::tools::Host& host,
                                                           AnalysisSourceFingerprint fingerprint,
                                                           std::vector<TestDiskPartitionCandidate> candidates);
    // For a record already checked by its reader: no source check here.
    static StoredFilesystemAnalysis unvalidated(AnalysisSourceFingerprint fingerprint,
                                                std::vector<TestDiskPartitionCandidate> candidates) {
        return StoredFilesystemAnalysis(std::move(fingerprint), std::move(candidates));
    }

    const AnalysisSourceFingerprint& fingerprint() const { return fingerprint_; }
    const std::vector<TestDiskPartitionCandidate>& candidates() const { return candidates_; }

    bool operator==(const StoredFilesystemAnalysis&) const = default;

private:
    StoredFilesystemAnalysis(AnalysisSourceFingerprint fingerprint, std::vector<TestDiskPartitionCandidate> candidates)
        : fingerprint_(std::move(fingerprint)), candidates_(std::move(candidates)) {}
    AnalysisSourceFingerprint fingerprint_;
    std::vector<TestDiskPartitionCandidate> candidates_;
};

errors::Result<void> validate_partition_candidates(std::span<const TestDiskPartitionCandidate> candidates,
                                                   std::uint64_t source_size);

// The source afresh, the candidates, then the catalog comparison.
errors::Result<void> validate_analysis_against_job(const volumes::tools::Host& host,
                                                   const StoredFilesystemAnalysis& analysis,
                                                   const catalog::JobSummary& job);
// The catalog comparison alone.
errors::Result<void> validate_analysis_record_against_job(const StoredFilesystemAnalysis& analysis,
                                                          const catalog::JobSummary& job);

// With the cache's lock held by the caller: at capacity a new key evicts one other entry; an
// existing key is replaced in place.
void insert_analysis_cache(state::FilesystemAnalysisMap& cache, std::string job_id, StoredFilesystemAnalysis analysis);
// A shared handle to the cached entry, taken under the lock; entries are immutable.
errors::Result<std::shared_ptr<const StoredFilesystemAnalysis>> lookup_analysis_cache(
    const state::AppState& state, const std::string& job_id);

inline constexpr std::string_view kAnalysisStateUnavailable = "Filesystem analysis state is unavailable";

}  // namespace oskavel_desktop::filesystem
