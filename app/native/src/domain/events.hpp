// The broadcast events of scans and recoveries. Payloads are compact JSON with every key written,
// an absent value as null. Sending never fails the work: an event that cannot be delivered is
// dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "found_files/models.hpp"

namespace oskavel_desktop::events {

inline constexpr std::string_view scan_progress_event = "scan-progress";
inline constexpr std::string_view scan_complete_event = "scan-complete";
inline constexpr std::string_view recovery_progress_event = "recovery-progress";

// {"jobId":…,"progress":{…}}
struct ScanProgressEvent {
    std::string job_id;
    oskavel_core::found_files::models::ScanProgress progress;

    std::string payload() const;
    void send(const host::AppHandle& app) const;
};

// {"jobId":…,"summary":…,"warnings":[…],"error":…}: sent once when a scan thread ends. A scan
// that ended normally (cancelled included) carries its job summary and warnings and a null
// error; a failed one a null summary, no warnings and the error.
class ScanCompleteEvent {
public:
    static ScanCompleteEvent finished(std::string job_id, const catalog::JobSummary& summary,
                                      std::vector<std::string> warnings);
    static ScanCompleteEvent failed(std::string job_id, errors::FrontendError error);

    std::string payload() const;
    void send(const host::AppHandle& app) const;

private:
    ScanCompleteEvent() = default;
    std::string job_id_;
    std::optional<std::string> summary_json_;
    std::vector<std::string> warnings_;
    std::optional<errors::FrontendError> error_;
};

// {"jobId","phase","message"}: "filesystem-progress" of an analysis or an undelete.
struct FilesystemProgressEvent {
    std::string job_id;
    std::string phase;
    std::optional<std::string> message;
    std::string to_json() const;
};

// {"jobId","completed","total","bytesWritten","totalBytes","itemId","displayName"}
struct RecoveryProgressEvent {
    std::string job_id;
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t total_bytes = 0;
    std::string item_id;
    std::string display_name;

    std::string payload() const;
    void send(const host::AppHandle& app) const;
};

}  // namespace oskavel_desktop::events
