/*
 * Turns a broker's status into the JSON text of a "filesystem-progress" event and sends it to the
 * page. The relay ties an application handle to one job id, so the wait for approval and the later
 * broker statuses reach the page as one series for the same job.
 */
#include "features/filesystem/broker_progress.hpp"

#include "domain/events.hpp"

namespace oskavel_desktop::filesystem {

using protocol::BrokerJobPhase;

std::string_view filesystem_phase_word(BrokerJobPhase phase) {
    switch (phase) {
        case BrokerJobPhase::Authorizing: return "authorizing";
        case BrokerJobPhase::ValidatingSource: return "validating";
        case BrokerJobPhase::PreparingWorkspace: return "preparing";
        case BrokerJobPhase::QuiescingSource: return "preparing-source";
        case BrokerJobPhase::AcquiringImage: return "imaging";
        case BrokerJobPhase::Scanning: return "scan";
        case BrokerJobPhase::AnalyzingPartitions: return "analysis";
        case BrokerJobPhase::Recovering: return "undelete";
        case BrokerJobPhase::WritingManifest: return "indexing";
        case BrokerJobPhase::RemountingSource: return "remounting";
        // A progress word only: the job's end is announced by a separate completion event, sent by
        // the worker in broker_route.cpp.
        case BrokerJobPhase::Finalizing: return "complete";
    }
    // Reached only by a value outside the listed phases. With no default label, a compiler can
    // still warn about a new phase that has no word.
    return "complete";
}

std::string filesystem_progress_payload(std::string_view job_id, const protocol::BrokerJobStatus& status) {
    return events::FilesystemProgressEvent{std::string(job_id), std::string(filesystem_phase_word(status.phase)),
                                               status.progress.message}
        .to_json();
}

void FilesystemRelay::send(const protocol::BrokerJobStatus& status) const {
    (void)app.emit("filesystem-progress", filesystem_progress_payload(job_id, status));
}

void FilesystemRelay::awaiting_approval(std::string_view message) const {
    const std::string phase(filesystem_phase_word(BrokerJobPhase::Authorizing));
    (void)app.emit("filesystem-progress", events::FilesystemProgressEvent{job_id, phase, std::string(message)}.to_json());
}

}  // namespace oskavel_desktop::filesystem
