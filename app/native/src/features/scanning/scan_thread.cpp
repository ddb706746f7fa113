#include "features/scanning/scan_thread.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <exception>
#include <expected>

#include "domain/errors.hpp"
#include "domain/events.hpp"
#include "features/scanning/deep_scan_run.hpp"
#include "features/scanning/quick_scan.hpp"
#include "features/scanning/scan_outcome.hpp"

namespace oskavel_desktop::scanning::scan_thread {

using errors::Code;
using errors::refuse;
using scanning::scan_outcome::ScanOutcome;
using scanning::quick_scan::run_quick_scan_streaming;

namespace {

// A scan runs on threads of its own, and the C library gives new threads heaps of their own that
// keep what was freed in them: unless it is handed back when the scan ends, each scan leaves about
// its own peak behind, and memory grows with every scan until those heaps run out.
void hand_back_freed_heap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

void run_scan_thread(ScanThreadInputs inputs) {
    std::expected<ScanOutcome, errors::Failure> outcome = refuse(Code::Io, "The scan stopped before it began");
    try {
        if (auto* source = std::get_if<live_sources::LiveSourceMediaIdentity>(&inputs.work)) {
            outcome = run_quick_scan_streaming(inputs.app, inputs.inventory, inputs.job_id, *source,
                                               *inputs.cancel.flag(), *inputs.catalog);
        } else {
            outcome = scanning::deep_scan_run::run_deep_scan_thread_body(inputs.app, inputs.inventory, inputs.job_id,
                                                           std::get<scanning::deep_scan::DeepScanSetup>(inputs.work), inputs.cancel,
                                                           *inputs.catalog);
        }
    } catch (const std::exception& error) {
        // An escaping exception would end the whole application; the job fails instead.
        outcome = refuse(Code::Io, std::string("The scan stopped unexpectedly: ") + error.what());
    } catch (...) {
        outcome = refuse(Code::Io, "The scan stopped unexpectedly");
    }

    // The flag goes before the page hears of the end: a recovery or resume it asks for at once must
    // not find the scan still running. Nothing is left to cancel by then.
    try {
        if (!outcome) jobs::mark_catalog_failed(*inputs.catalog, inputs.job_id, outcome.error().text());
    } catch (...) {
    }
    inputs.cancel.release();
    try {
        if (outcome) {
            events::ScanCompleteEvent::finished(inputs.job_id, outcome->summary, std::move(outcome->warnings))
                .send(inputs.app);
        } else {
            events::ScanCompleteEvent::failed(inputs.job_id, outcome.error().record()).send(inputs.app);
        }
    } catch (...) {
        // Reporting is best effort.
    }
    hand_back_freed_heap();
}

}  // namespace oskavel_desktop::scanning::scan_thread
