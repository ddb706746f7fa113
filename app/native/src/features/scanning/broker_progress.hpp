// The broker's status as a scan's "scan-progress": the words of each phase, and the bar of a
// broker run that images a source first (its first half) or carves (all of it; the broker's
// PhotoRec operation, which the application does not call).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/host.hpp"
#include "found_files/models.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::scanning::broker_progress {

// The phase as "scan-progress" shows it.
std::string_view scan_phase_text(protocol::BrokerJobPhase phase);

// The payloads built from one status.
oskavel_core::found_files::models::ScanProgress deep_scan_progress(const protocol::BrokerJobStatus& status);
oskavel_core::found_files::models::ScanProgress source_preparation_progress(const protocol::BrokerJobStatus& status,
                                                                            std::uint64_t source_capacity);

struct DeepScanRelay {
    host::AppHandle app;
    std::string job_id;
    void send(const protocol::BrokerJobStatus& status) const;
};
struct SourcePreparationRelay {
    host::AppHandle app;
    std::string job_id;
    std::uint64_t source_capacity = 0;
    void send(const protocol::BrokerJobStatus& status) const;
};

}  // namespace oskavel_desktop::scanning::broker_progress
