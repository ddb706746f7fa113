// The broker's status as a filesystem job's "filesystem-progress": the phase as its word, and the
// broker's message.
#pragma once

#include <string>
#include <string_view>

#include "domain/host.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::filesystem {

// The phase as "filesystem-progress" spells it.
std::string_view filesystem_phase_word(protocol::BrokerJobPhase phase);

// What the job says while the administrator prompt is up, before the broker runs: the phase word of
// a broker that is authorizing, and what administrator access is used for.
inline constexpr std::string_view kAnalysisApprovalWait =
    "Administrator access is limited to read-only partition analysis";
inline constexpr std::string_view kUndeleteApprovalWait =
    "Administrator access is limited to copying deleted files elsewhere";

// The payload built from one status.
std::string filesystem_progress_payload(std::string_view job_id, const protocol::BrokerJobStatus& status);

struct FilesystemRelay {
    host::AppHandle app;
    std::string job_id;
    void send(const protocol::BrokerJobStatus& status) const;
    // Sent before the prompt is shown: no status file exists until the broker runs.
    void awaiting_approval(std::string_view message) const;
};

}  // namespace oskavel_desktop::filesystem
