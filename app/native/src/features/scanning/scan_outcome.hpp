// How a scan ends in the catalog: what the scan thread reports of a finished scan, quick or deep,
// and a deep-scan run's report stored with its job closed.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "found_files/models.hpp"

namespace oskavel_desktop::scanning::scan_outcome {

struct ScanOutcome {
    catalog::JobSummary summary;
    std::vector<std::string> warnings;
};

// The job as the catalog holds it now; a job that is gone is a failure that says so.
std::expected<catalog::JobSummary, errors::Failure> read_job(catalog::Catalog& catalog, const std::string& job_id);

// Stores a deep-scan run's report and closes the job as ready or cancelled.
std::expected<catalog::JobSummary, errors::Failure> persist_scan_report(
    oskavel_core::base::sync::Mutex<catalog::Catalog>& catalog, const std::string& job_id,
    const oskavel_core::found_files::models::ScanReport& report);

}  // namespace oskavel_desktop::scanning::scan_outcome
