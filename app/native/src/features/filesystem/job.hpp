// The filesystem analysis job: from a read request to its one "filesystem-complete" event. The
// command checks the source and the places it writes, creates the catalog job and the job's
// private directory and starts one thread; the thread runs TestDisk twice (the partition listing,
// then an analysis or a deep search) under a polling supervisor, merges the two runs, gives the
// source back, stores the completed analysis and tells the page.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_prompt/pkexec.hpp"
#include "domain/destinations.hpp"
#include "domain/filesystem/fingerprint.hpp"
#include "domain/filesystem/testdisk_runs.hpp"
#include "domain/host.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/guard.hpp"
#include "engines/testdisk/job.hpp"
#include "engines/testdisk/records.hpp"
#include "engines/testdisk/sidecar.hpp"

namespace oskavel_desktop::filesystem {

struct StartFilesystemAnalysisRequest;


inline constexpr std::string_view kAnalysisFailed = "TestDisk analysis did not complete successfully";
inline constexpr std::string_view kAnalysisStoppedUnexpectedly = "The filesystem analysis stopped unexpectedly";
inline constexpr std::chrono::milliseconds kTestDiskPollInterval{250};
inline constexpr std::chrono::seconds kFullCheckInterval{3};

// What the direct route prepared about its source, owned by the job's thread.
struct PreparedAnalysisSource {
    AnalysisSourceFingerprint fingerprint;
    std::string testdisk_source_path;
    std::string display_path;
    std::string catalog_source_path;
    std::string job_root;
    std::string catalog_kind;  // "filesystem" | "filesystem-device"
    std::optional<std::string> undelete_limitation_override;
    bool live = false;
    std::vector<std::string> source_volume_roots;
};

// Whether reading the live source needs the system warning confirmed.
bool needs_system_acknowledgement(const sources::ResolvedLiveSource& source);

// The limitation every candidate of a live source's report carries instead of its own, if any.
std::optional<std::string> undelete_limitation_override(const sources::ResolvedLiveSource& source);

// A TestDisk driver failure, told as `text` (its own text with paths hidden): a failed system call
// keeps what it says, an engine that cannot read the device without administrator rights says so.
errors::Failure testdisk_failure(const oskavel_core::engines::testdisk::TestDiskError& error, std::string text);

// Runs a body on a thread of its own; may throw std::system_error as std::thread does.
using ThreadStarter = std::function<void(std::move_only_function<void()>)>;

// Runs `body` on a detached thread, or through a test's `starter` when one is set. The system's
// refusal comes back as its text, and `body` has then not run: the caller still owns what it named.
std::optional<std::string> start_worker_thread(const ThreadStarter& starter, std::move_only_function<void()> body);

// Lets a test make the system refuse the job's thread.
struct AnalysisSeams {
    ThreadStarter start_thread;
    // Called with TestDisk's process id as each run has launched it.
    std::function<void(pid_t)> after_launch;
    // How a directory whose entries changed is made durable; files::sync_directory unless set.
    std::function<oskavel_core::base::errors::IoResult<void>(const std::string& directory)> sync_directory;
    // How the privileged broker is started: unset, the system's administrator prompt; a test driver
    // puts its approval program in place.
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher;
};

errors::Result<std::string> start_filesystem_analysis_inner(const host::AppHandle& app,
                                                            const volumes::tools::Host& host,
                                                            const state::AppState& state,
                                                            const StartFilesystemAnalysisRequest& request,
                                                            const AnalysisSeams& seams = {});

// What one supervised run needs besides its TestDisk job.
struct AnalysisRunContext {
    host::AppHandle app;
    volumes::tools::Host host;
    std::string job_id;
    destinations::RecoveryDestinationIdentity root_identity;
    destinations::OutputDirectoryIdentity job_directory;  // verified
    std::optional<destinations::SourceMedium> source_medium;  // live only
    const sources::ResolvedLiveSource* live_source = nullptr;
    volumes::DeviceAccessGuard* guard = nullptr;
    state::CancelFlag cancel;
    // Every name of the private device node, each shown as "[physical device]".
    std::vector<std::string> private_device_paths;
    std::function<void(pid_t)> after_launch;  // AnalysisSeams::after_launch
};

// One run under supervision. `step` is open on entry, and the run's set-up checks share its reading
// with the caller's checks before them; it is ended before TestDisk starts and, once TestDisk has
// ended, begun again for the checks around collecting the result, which the caller's checks right
// after the run may continue.
errors::Result<oskavel_core::engines::testdisk::TestDiskRunResult> run_testdisk_analysis_job(
    const AnalysisRunContext& context, const oskavel_core::engines::testdisk::TestDiskSidecar& sidecar,
    const oskavel_core::engines::testdisk::TestDiskJob& job, destinations::InventoryStep& step);

// Both runs: the listing, then (unless it did not complete or a cancel came) `second_plan`. `step`
// is open on entry and is passed through both runs as above.
errors::Result<oskavel_core::engines::testdisk::TestDiskRunResult> run_analysis(
    const AnalysisRunContext& context, const std::string& testdisk_source, const packaged_engines::VerifiedEngine& engine,
    const std::string& job_directory_path, const oskavel_core::engines::testdisk::TestDiskPlan& second_plan, bool live,
    const std::vector<std::string>& roots, destinations::InventoryStep& step);

}  // namespace oskavel_desktop::filesystem
