/*
 * Turns a broker status into the progress record of a scan, on two scales: carving fills the whole
 * bar, source imaging only its first half. The relays hold the app handle and job id, build the
 * record and send it at once as an event. Nothing is kept between statuses, so the bar goes back
 * if the broker's numbers do.
 */
#include "features/scanning/broker_progress.hpp"

#include <algorithm>
#include <limits>

#include "domain/events.hpp"

namespace oskavel_desktop::scanning::broker_progress {

namespace models = oskavel_core::found_files::models;
using protocol::BrokerJobPhase;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Stops at the largest 64-bit value instead of wrapping, which would throw the percentage back to
// an arbitrary small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? u64_max : product;
}

}  // namespace

std::string_view scan_phase_text(BrokerJobPhase phase) {
    switch (phase) {
        case BrokerJobPhase::Authorizing: return "Waiting for administrator approval";
        case BrokerJobPhase::ValidatingSource: return "Validating the source volume";
        case BrokerJobPhase::PreparingWorkspace: return "Preparing the recovery workspace";
        case BrokerJobPhase::QuiescingSource: return "Preparing the source volume";
        case BrokerJobPhase::AcquiringImage: return "Creating a safe source image";
        case BrokerJobPhase::Scanning: return "Recovering by file signature";
        case BrokerJobPhase::AnalyzingPartitions: return "Analyzing partitions";
        case BrokerJobPhase::Recovering: return "Recovering deleted files";
        case BrokerJobPhase::WritingManifest: return "Indexing recovered files";
        case BrokerJobPhase::RemountingSource: return "Reconnecting the source volume";
        case BrokerJobPhase::Finalizing: return "Finalizing recovery";
    }
    // Reached when no case matches, for instance with a value cast from an integer.
    return "Finalizing recovery";
}

models::ScanProgress deep_scan_progress(const protocol::BrokerJobStatus& status) {
    const protocol::BrokerProgress& progress = status.progress;
    models::ScanProgress out;
    out.phase = std::string(scan_phase_text(status.phase));
    out.scanned_entries = progress.recovered_files;
    out.discovered_items = progress.recovered_files;
    out.current_path = progress.message;
    out.processed_bytes = progress.processed_bytes;
    out.total_bytes = progress.total_bytes;
    out.estimated_remaining_ms = progress.estimated_remaining_ms;
    // A missing or zero total leaves the fraction at its default and avoids a division by zero.
    // 150 of 100 bytes would give 150 percent, hence the cap at 100.
    if (progress.total_bytes && *progress.total_bytes != 0) {
        const std::uint64_t percent = saturating_mul(progress.processed_bytes, 100) / *progress.total_bytes;
        out.fraction = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, percent));
    }
    return out;
}

models::ScanProgress source_preparation_progress(const protocol::BrokerJobStatus& status,
                                                 std::uint64_t source_capacity) {
    const protocol::BrokerProgress& progress = status.progress;
    const std::uint64_t capacity = source_capacity;
    // Doubled so that imaging ends in the middle of the bar: with a capacity of 1000 and 500 bytes
    // done, 500 * 100 / 2000 gives 25, and the full 1000 gives 50. A capacity too large to double
    // is used as it is.
    const std::uint64_t total = capacity > u64_max / 2 ? capacity : capacity * 2;
    // A broker count beyond the capacity is cut to it, so the bytes shown cannot run into the
    // second half.
    const std::uint64_t processed = std::min(capacity, progress.processed_bytes);
    models::ScanProgress out;
    out.phase = std::string(scan_phase_text(status.phase));
    out.current_path = progress.message;
    out.processed_bytes = processed;
    out.total_bytes = total;
    out.estimated_remaining_ms = progress.estimated_remaining_ms;
    if (capacity != 0) {
        const std::uint64_t percent = saturating_mul(processed, 100) / total;
        out.fraction = static_cast<std::uint8_t>(std::min<std::uint64_t>(50, percent));
    }
    return out;
}

void DeepScanRelay::send(const protocol::BrokerJobStatus& status) const {
    events::ScanProgressEvent{job_id, deep_scan_progress(status)}.send(app);
}
// The scale comes from the relay's capacity; the total in the status itself is not used for
// imaging.
void SourcePreparationRelay::send(const protocol::BrokerJobStatus& status) const {
    events::ScanProgressEvent{job_id, source_preparation_progress(status, source_capacity)}.send(app);
}

}  // namespace oskavel_desktop::scanning::broker_progress
