// What the page is told about an analysis: the report with one view per partition candidate
// (whether an automatic undelete may be offered, and why not), the display words of the TestDisk
// enumerations, the three filesystem event payloads, and the redaction of the private device path.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "domain/errors.hpp"
#include "engines/testdisk/records.hpp"

namespace oskavel_desktop::filesystem {

namespace testdisk = oskavel_core::engines::testdisk;

// Words shared with the analysis record, indexed by the enumerations' declaration order.
inline constexpr std::array<std::string_view, 6> kCandidateStatusWords{"bootable", "primary",  "logical",
                                                                       "extended", "deleted", "other"};
inline constexpr std::array<std::string_view, 3> kConfidenceWords{"low", "medium", "high"};
inline constexpr std::array<std::string_view, 5> kFoundByWords{"partition-list", "analysis", "deep-search",
                                                               "file-list", "undelete"};

std::string_view display_word(testdisk::TestDiskCandidateStatus status);
std::string_view display_word(testdisk::TestDiskFilesystemKind filesystem);
std::string_view display_word(testdisk::TestDiskCandidateConfidence confidence);
std::string_view display_word(testdisk::TestDiskCandidateSource found_by);
std::string_view display_word(testdisk::TestDiskDetectedPartitionTable table);
std::string_view display_word(testdisk::TestDiskRunStatus status);

// Why an NTFS partition of the table is not undeleted when TestDisk read no NTFS boot sector there.
inline constexpr std::string_view kUnreadNtfsBootSector =
    "TestDisk could not read an NTFS boot sector at the start of this partition, so automatic undelete is "
    "unavailable: the partition table marks it as NTFS, but its start may be damaged or hold another filesystem. "
    "A deep scan may still find its files.";

// The partition number an automatic undelete may use: only a candidate of the current partition
// table with a number other than 0, and for NTFS only where TestDisk read its boot sector.
errors::Result<std::uint32_t> verified_undelete_partition_number(
    const testdisk::TestDiskPartitionCandidate& candidate);

// The page's view of a candidate: the candidate in display words, and whether an automatic undelete
// may be offered for it.
struct FilesystemPartitionCandidate {
    testdisk::TestDiskPartitionCandidate candidate;
    bool undelete_supported = false;
    std::optional<std::string> undelete_limitation;

    void write(oskavel_core::base::json::Writer& out) const;
    bool operator==(const FilesystemPartitionCandidate&) const = default;
};

struct FilesystemAnalysisReport {
    std::string source_path;
    std::string status;
    std::optional<std::string> detected_partition_table;
    std::optional<std::uint32_t> sector_size;
    std::vector<FilesystemPartitionCandidate> candidates;
    std::vector<std::string> diagnostics;
    bool capture_truncated = false;

    void write(oskavel_core::base::json::Writer& out) const;
    std::string to_json() const;
    bool operator==(const FilesystemAnalysisReport&) const = default;
};

FilesystemPartitionCandidate filesystem_candidate_with_limitation(const testdisk::TestDiskPartitionCandidate& candidate,
                                                                  bool completed,
                                                                  const std::optional<std::string>& limitation_override);
FilesystemAnalysisReport filesystem_report(std::string source_path, const testdisk::TestDiskRunResult& result,
                                           const std::optional<std::string>& limitation_override);

// Every occurrence of `device_path`, left to right without overlaps, becomes "[physical device]".
std::string redact_private_device_path(std::string_view text, const std::optional<std::string>& device_path);
testdisk::TestDiskRunResult redact_testdisk_result(testdisk::TestDiskRunResult result,
                                                   const std::optional<std::string>& device_path);

struct FilesystemCompleteEvent {
    std::string job_id;
    std::optional<FilesystemAnalysisReport> report;
    std::optional<errors::FrontendError> error;
    std::string to_json() const;
};

struct FilesystemRecoveryCompleteEvent {
    std::string job_id;
    std::string analysis_job_id;
    std::string destination;
    bool cancelled = false;
    std::vector<std::string> warnings;
    std::optional<errors::FrontendError> error;
    // The files found in `destination` once the run ended; none (and no key) when it could not be read.
    std::optional<std::uint64_t> restored_count;
    std::string to_json() const;
};

}  // namespace oskavel_desktop::filesystem
