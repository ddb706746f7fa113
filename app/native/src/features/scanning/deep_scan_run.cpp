#include "features/scanning/deep_scan_run.hpp"

#include "features/scanning/broker_imaging.hpp"
#include "features/scanning/carving.hpp"
#include "features/scanning/direct_imaging.hpp"

namespace oskavel_desktop::scanning::deep_scan_run {

namespace models = oskavel_core::found_files::models;
using deep_scan::CatalogMutex;
using deep_scan::DeepScanSetup;
using deep_scan::kIncompleteImage;
using deep_scan::kUncarvedImage;
using Report = std::expected<models::ScanReport, errors::Failure>;
using errors::Code;
using errors::refuse;

namespace {

constexpr std::string_view kUnknownEncryptionWarning =
    "This explicit-consent scan treated encryption status as unknown because no logical partition was visible. It "
    "read the physical source without writing to it, but encrypted blocks cannot be decrypted and may produce no "
    "useful files or noisy false positives";

void restore_quietly(DeepScanSetup& setup) noexcept {
    if (!setup.access_guard) return;
    volumes::DeviceAccessGuard guard = std::move(*setup.access_guard);
    setup.access_guard.reset();
    try {
        (void)guard.restore();
    } catch (...) {
    }
}

// An image left paused or uncarved, whose report says only that it can be resumed; the run that
// carves it says the rest.
bool is_stopped_image(const models::ScanReport& report) {
    return report.cancelled && report.items.empty() && !report.warnings.empty() &&
           (report.warnings.front() == kIncompleteImage || report.warnings.front() == kUncarvedImage);
}

// The carving. The job's own source image is left uncarved when the stop was asked before the
// carve began: a carve binds its output to the job, and a job with a bound output is never carved
// again, so a carve begun only to be stopped would take away the resume that the image still has.
Report carve(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
             DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    if (setup.carves_acquisition && cancel.load(std::memory_order_relaxed)) return deep_scan::uncarved_image_report(setup);
    return carving::carve(app, inventory, job_id, setup, cancel, catalog);
}

// The image first when the source is live (through the broker when this process cannot read it),
// then the carving of the complete image.
Report image_then_carve(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
                        DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    auto imaged = setup.privileged_operation
                      ? broker_imaging::image_through_broker(app, inventory, job_id, setup, cancel, catalog)
                      : direct_imaging::image_directly(app, inventory, job_id, setup, cancel, catalog);
    if (!imaged) return std::unexpected(std::move(imaged.error()));
    if (*imaged) return std::move(**imaged);
    return carve(app, inventory, job_id, setup, cancel, catalog);
}

}  // namespace

Report run_deep_scan(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
                     DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    Report report = refuse(Code::Io, "");
    try {
        report = setup.image_first ? image_then_carve(app, inventory, job_id, setup, cancel, catalog)
                                   : carve(app, inventory, job_id, setup, cancel, catalog);
    } catch (...) {
        // The source goes back online before the caller reports the end and lets the process quit.
        restore_quietly(setup);
        throw;
    }
    std::optional<std::string> not_restored;
    if (setup.access_guard) {
        volumes::DeviceAccessGuard guard = std::move(*setup.access_guard);
        setup.access_guard.reset();
        if (auto restored = guard.restore(); !restored) not_restored = std::move(restored.error().message);
    }
    if (!report) {
        if (not_restored) return std::unexpected(report.error().joined(*not_restored));
        return report;
    }
    if (not_restored) report->warnings.push_back(std::move(*not_restored));
    if (is_stopped_image(*report)) return report;
    if (setup.encryption_assumed_unknown) report->warnings.emplace_back(kUnknownEncryptionWarning);
    if (setup.carried_warning) report->warnings.push_back(*setup.carried_warning);
    return report;
}

std::expected<scanning::scan_outcome::ScanOutcome, errors::Failure> run_deep_scan_thread_body(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id, DeepScanSetup& setup,
    const jobs::CancelRegistration& cancel, CatalogMutex& catalog) {
    auto report = run_deep_scan(app, inventory, job_id, setup, *cancel.flag(), catalog);
    if (!report) return std::unexpected(std::move(report.error()));
    // A cancel that arrived as PhotoRec exited was already answered true: the job ends cancelled.
    if (cancel.cancelled()) report->cancelled = true;
    auto summary = scanning::scan_outcome::persist_scan_report(catalog, job_id, *report);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return scanning::scan_outcome::ScanOutcome{std::move(*summary), std::move(report->warnings)};
}

}  // namespace oskavel_desktop::scanning::deep_scan_run
