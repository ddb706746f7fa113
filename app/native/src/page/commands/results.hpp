// Reading back what scans found: the job history, one job, pages and counts of its results, and a
// safe preview of one found file. The readers hold the catalog lock only for their one call; the
// preview proves that the file still belongs to the scanned source before it reads anything.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "found_files/models.hpp"

namespace oskavel_desktop::commands::results {

template <typename T>
using Checked = std::expected<T, errors::Failure>;

inline constexpr std::uint64_t kDefaultJobListLimit = 20;
inline constexpr std::uint64_t kDefaultPageSize = 200;

// The "request" of list_scan_results: an object (unknown keys ignored, a repeated key counts with
// its last value) or an array of its values in this order, trailing ones left to their defaults.
struct ListScanResultsRequest {
    std::string job_id;
    catalog::ResultFilter filter;  // "filter": an object or an array; null is refused
    catalog::ResultCursor cursor;
    std::uint64_t limit = kDefaultPageSize;

    static oskavel_core::base::json::Result<ListScanResultsRequest> read(const oskavel_core::base::json::Value& value);
};

// The "request" of summarize_scan_results, read by the same rules.
struct SummarizeScanResultsRequest {
    std::string job_id;
    catalog::ResultFilter filter;

    static oskavel_core::base::json::Result<SummarizeScanResultsRequest> read(
        const oskavel_core::base::json::Value& value);
};

Checked<std::vector<catalog::JobSummary>> list_scan_jobs(const state::AppState& state, std::optional<std::uint64_t> limit);
Checked<catalog::JobSummary> get_scan_summary(const state::AppState& state, const std::string& job_id);
Checked<catalog::ResultPage> list_scan_results(const state::AppState& state, const ListScanResultsRequest& request);
Checked<catalog::ResultSummary> summarize_scan_results(const state::AppState& state,
                                                       const SummarizeScanResultsRequest& request);

// The preview of one found file of one job, after the job's source has been checked again.
Checked<oskavel_core::found_files::models::Preview> preview_recovery_file_inner(const volumes::tools::Host& host,
                                                                       const state::AppState& state,
                                                                       const std::string& job_id,
                                                                       const std::string& item_id);

}  // namespace oskavel_desktop::commands::results
