/*
 * Writes a scan report into the catalog under one hold of its lock and returns the job as the
 * catalog then has it. The status goes to Indexing first, then come the items, the counts and any
 * stop reason, and the closing status is last, so a job does not read as Ready or Cancelled before
 * its data is stored. read_job takes the catalog and not its mutex, so it can be called while the
 * lock is held.
 */
#include "features/scanning/scan_outcome.hpp"

#include <algorithm>
#include <span>

#include "domain/state.hpp"
#include "features/scanning/quick_scan.hpp"

namespace oskavel_desktop::scanning::scan_outcome {

namespace models = oskavel_core::found_files::models;
using CatalogMutex = oskavel_core::base::sync::Mutex<catalog::Catalog>;
using errors::Code;
using errors::refuse;

namespace {

constexpr std::string_view kJobDisappeared = "Recovery job disappeared while it was being indexed";

}  // namespace

std::expected<catalog::JobSummary, errors::Failure> read_job(catalog::Catalog& catalog, const std::string& job_id) {
    auto job = catalog.get_job(job_id);
    if (!job) return std::unexpected(errors::Failure::catalog(job.error().to_string()));
    if (!*job) return refuse(Code::Io, kJobDisappeared);
    return std::move(**job);
}

std::expected<catalog::JobSummary, errors::Failure> persist_scan_report(CatalogMutex& catalog, const std::string& job_id,
                                                                        const models::ScanReport& report) {
    auto held = catalog.lock();
    if (!held) return refuse(Code::Io, state::catalog_unavailable);
    catalog::Catalog& store = **held;
    if (auto indexing = store.set_status(job_id, catalog::JobStatus::Indexing, std::nullopt); !indexing) {
        return std::unexpected(errors::Failure::catalog(indexing.error().to_string()));
    }
    const std::span<const models::RecoveryItem> items(report.items);
    // Items go in by batches of kCatalogBatchSize, which is 1000: a report of 2500 items is stored
    // as 1000, 1000 and 500, the minimum keeping the last subspan inside the list. A report
    // without items skips the loop and its job is still closed. A failed batch returns at once,
    // before the closing status is set.
    for (std::size_t start = 0; start < items.size(); start += scanning::quick_scan::kCatalogBatchSize) {
        const auto chunk = items.subspan(start, std::min<std::size_t>(scanning::quick_scan::kCatalogBatchSize, items.size() - start));
        if (auto inserted = store.insert_items(job_id, chunk); !inserted) {
            return std::unexpected(errors::Failure::catalog(inserted.error().to_string()));
        }
    }
    if (auto counted = store.update_progress(job_id, report.scanned_entries, report.bytes_examined, report.warnings.size());
        !counted) {
        return std::unexpected(errors::Failure::catalog(counted.error().to_string()));
    }
    // Kept with the job, so that a reopened job says why it ended early, as the event does.
    if (report.stopped_early) {
        if (auto marked = store.set_stop_reason(job_id, *report.stopped_early); !marked) {
            return std::unexpected(errors::Failure::catalog(marked.error().to_string()));
        }
    }
    const auto final_status = report.cancelled ? catalog::JobStatus::Cancelled : catalog::JobStatus::Ready;
    if (auto closed = store.set_status(job_id, final_status, std::nullopt); !closed) {
        return std::unexpected(errors::Failure::catalog(closed.error().to_string()));
    }
    return read_job(store, job_id);
}

}  // namespace oskavel_desktop::scanning::scan_outcome
