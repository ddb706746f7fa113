// The durable record of a completed analysis, "filesystem-analysis-v1.json" in the job's analysis
// directory: written once per job through a synced temporary file that is published without ever
// replacing another file, and read back bounded, through one descriptor, then checked strictly.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "domain/filesystem/analysis.hpp"

namespace oskavel_desktop::filesystem {

inline constexpr std::string_view kAnalysisRecordName = "filesystem-analysis-v1.json";
inline constexpr std::size_t kAnalysisRecordLimit = 4 * 1024 * 1024;
// What the parsed tree of one record may hold (json::ParseOptions::max_kept_bytes). The broker reads
// the record as root from a folder the requester writes to, and a tree costs far more than its
// text; the largest real record, 4096 candidates at the size limit, keeps about 20 MiB.
inline constexpr std::size_t kAnalysisRecordTreeLimit = 32 << 20;

struct DurableAnalysisSource {
    std::string canonical_path;
    std::uint64_t size = 0;
    std::string modified_unix_nanos;  // decimal digits
    std::string sample_sha256;
    std::optional<std::string> source_kind;  // "logicalVolume" | "physicalDevice"
    std::optional<std::string> volume_id;
    std::optional<std::string> backing_device_id;
    std::optional<std::string> media_identity;
    bool operator==(const DurableAnalysisSource&) const = default;
};

struct DurableFilesystemAnalysis {
    std::uint32_t version = 1;
    std::string job_id;
    DurableAnalysisSource source;
    // Stored with the record's words for their enumerations and its own keys.
    std::vector<TestDiskPartitionCandidate> candidates;
    // The refusal for the first candidate word the record does not know, kept until the candidates
    // are checked so that it is told in the candidate's own words rather than as malformed JSON.
    std::optional<std::string> unknown_candidate_word;

    std::string to_json() const;
    // Strict: unknown and repeated keys, missing required keys, wrong types and trailing text fail.
    static oskavel_core::base::json::Result<DurableFilesystemAnalysis> read(const oskavel_core::base::json::Value& value);
    // The record checks and the conversion, without looking at the source.
    errors::Result<StoredFilesystemAnalysis> into_stored_unvalidated(std::string_view expected_job_id) &&;
    bool operator==(const DurableFilesystemAnalysis&) const = default;
};

// "The filesystem-analysis record is invalid: {reason} at line L column C", or the record.
errors::Result<DurableFilesystemAnalysis> decode_analysis_record(std::string_view bytes);

// Lets a test act at the points where another process could.
struct RecordSeam {
    std::function<void()> before_publish;  // after the temporary file is synced and closed
    std::function<void()> after_open;      // reading: between the open and the second status
};

// The job's directory found under `root` by path and opened, then written as below.
errors::Result<void> persist_analysis_record(const volumes::tools::Host& host, const std::string& root,
                                             std::string_view job_id, const StoredFilesystemAnalysis& analysis,
                                             const RecordSeam& seam = {});
// Written inside the open `job_directory` only, so that a directory renamed or replaced at its
// path receives nothing; for a directory another user can change.
errors::Result<void> persist_analysis_record_at(const volumes::tools::Host& host, int job_directory,
                                                std::string_view job_id,
                                                const StoredFilesystemAnalysis& analysis,
                                                const RecordSeam& seam = {});
errors::Result<StoredFilesystemAnalysis> load_analysis_record_unvalidated(const std::string& root,
                                                                          std::string_view job_id,
                                                                          const RecordSeam& seam = {});
// Then the source afresh and the candidates against its size.
errors::Result<StoredFilesystemAnalysis> load_analysis_record(const volumes::tools::Host& host,
                                                              const std::string& root,
                                                              std::string_view job_id);

}  // namespace oskavel_desktop::filesystem
