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

// The payload built from one status.
std::string filesystem_progress_payload(std::string_view job_id, const protocol::BrokerJobStatus& status);

struct FilesystemRelay {
    host::AppHandle app;
    std::string job_id;
    void send(const protocol::BrokerJobStatus& status) const;
};

}  // namespace oskavel_desktop::filesystem
