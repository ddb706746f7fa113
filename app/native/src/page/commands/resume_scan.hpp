// resume_scan: continues a deep scan whose live source was being imaged. A completed image is
// carved without imaging again; a paused acquisition is imaged on from its checkpoint and then
// carved. Everything the continuation depends on is found and verified again, the job goes back
// to scanning, and a thread of its own runs the deep scan exactly as a fresh start would. The reply
// is the job identifier; progress and the end reach the page as events.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "admin_prompt/pkexec.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::commands::resume_scan {

inline constexpr std::size_t kMaxJobIdBytes = 128;

// Starts the thread that runs `body`; throws std::system_error when the system cannot create it.
// A seam, so that tests can refuse the thread.
using ThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

// The job identifier once the resumed run has started, or the refusal. A refusal before the job
// goes back to scanning changes nothing; one after it leaves the job failed with its text and the
// acquisition as it was, so that the job can be resumed again. `broker_launcher` starts the broker
// for a source this process cannot read: unset, the system's administrator prompt.
std::expected<std::string, errors::Failure> resume_scan_inner(
    const host::AppHandle& app, const volumes::tools::Host& inventory, const state::AppState& state,
    const std::string& job_id, const ThreadStarter& start_thread = start_detached_thread,
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher = {});

// The output folder of the resumed run and the verified identity of its parent: the folder the
// scan start planned when it recorded one, else "Oskavel Scan {job id}" in the image directory.
// Neither creates nor inspects the folder itself.
errors::Result<std::pair<destinations::RecoveryDestinationIdentity, std::string>> resume_deep_scan_output(
    const volumes::tools::Host& inventory, const catalog::JobSummary& job,
    const destinations::RecoveryDestinationIdentity& image_directory, std::string_view folder_suffix);

}  // namespace oskavel_desktop::commands::resume_scan
