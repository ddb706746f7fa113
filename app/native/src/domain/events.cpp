/*
 * Renders scan, recovery and filesystem progress as JSON for the page and broadcasts the scan and
 * recovery events through the app handle. Key order is fixed by the order of the writer calls. A
 * scan's end is built by one of two factories, which fill either the summary or the error, and
 * payload() writes null for the side left empty.
 */
#include "domain/events.hpp"

#include <utility>

#include "base/json.hpp"

namespace oskavel_desktop::events {

namespace json = oskavel_core::base::json;

std::string ScanProgressEvent::payload() const {
    json::Writer out;
    out.begin_object();
    out.key("jobId").string(job_id);
    out.key("progress");
    oskavel_core::found_files::models::write_json(out, progress);
    out.end_object();
    return out.take();
}

// The cast drops emit's result on purpose: the scan goes on whether or not the page heard of it.
void ScanProgressEvent::send(const host::AppHandle& app) const { (void)app.emit(scan_progress_event, payload()); }

ScanCompleteEvent ScanCompleteEvent::finished(std::string job_id, const catalog::JobSummary& summary,
                                              std::vector<std::string> warnings) {
    ScanCompleteEvent event;
    event.job_id_ = std::move(job_id);
    // Rendered now, so the event keeps no tie to the caller's summary.
    event.summary_json_ = catalog::job_summary_json(summary);
    event.warnings_ = std::move(warnings);
    return event;
}

// Summary and warnings stay at their defaults, which payload() writes as null and [].
ScanCompleteEvent ScanCompleteEvent::failed(std::string job_id, errors::FrontendError error) {
    ScanCompleteEvent event;
    event.job_id_ = std::move(job_id);
    event.error_ = std::move(error);
    return event;
}

std::string ScanCompleteEvent::payload() const {
    json::Writer out;
    out.begin_object();
    out.key("jobId").string(job_id_);
    out.key("summary");
    // Already JSON text, so it goes in raw; string() would quote and escape it into one long
    // string.
    if (summary_json_) out.raw(*summary_json_);
    else out.null();
    out.key("warnings").begin_array();
    for (const std::string& warning : warnings_) out.string(warning);
    out.end_array();
    out.key("error");
    if (error_) error_->write(out);
    else out.null();
    out.end_object();
    return out.take();
}

void ScanCompleteEvent::send(const host::AppHandle& app) const { (void)app.emit(scan_complete_event, payload()); }

std::string RecoveryProgressEvent::payload() const {
    json::Writer out;
    out.begin_object();
    out.key("jobId").string(job_id);
    out.key("completed").unsigned_integer(completed);
    out.key("total").unsigned_integer(total);
    out.key("bytesWritten").unsigned_integer(bytes_written);
    out.key("totalBytes").unsigned_integer(total_bytes);
    out.key("itemId").string(item_id);
    out.key("displayName").string(display_name);
    out.end_object();
    return out.take();
}

void RecoveryProgressEvent::send(const host::AppHandle& app) const {
    (void)app.emit(recovery_progress_event, payload());
}

// Returns the text only; the caller sends it.
std::string FilesystemProgressEvent::to_json() const {
    json::Writer out;
    out.begin_object().key("jobId").string(job_id).key("phase").string(phase).key("message").optional_string(message);
    out.end_object();
    return out.take();
}

}  // namespace oskavel_desktop::events
