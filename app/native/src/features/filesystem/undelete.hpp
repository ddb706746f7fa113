// An undelete: TestDisk copies the deleted files of one NTFS partition that a completed analysis
// found into a new private folder of a destination the user chose. It has no catalog row: the job
// is its identifier, its cancel flag under "filesystem-recovery:{id}", its worker thread and its
// events. It never writes to the source; every directory it writes into is verified before the
// run, cheaply in every round and fully every 3 s, so that nothing lands on the source's disk or
// in a directory swapped in after the check.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_prompt/pkexec.hpp"
#include "domain/destinations.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/filesystem/report.hpp"
#include "domain/filesystem/testdisk_runs.hpp"
#include "domain/host.hpp"
#include "domain/jobs.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/guard.hpp"
#include "domain/volumes/tools.hpp"
#include "engines/testdisk/records.hpp"

namespace oskavel_desktop::filesystem {

struct StartFilesystemUndeleteRequest;

using oskavel_core::engines::testdisk::TestDiskFilesystemKind;
using oskavel_core::engines::testdisk::TestDiskRunResult;
using oskavel_core::engines::testdisk::TestDiskUndeleteFilesystem;

inline constexpr std::string_view kUndeleteCaptureName = "capture";
inline constexpr std::string_view kUndeleteOutputMoved = "The TestDisk recovery output changed location";
inline constexpr std::string_view kUndeleteFailed = "TestDisk could not complete NTFS undelete";
inline constexpr std::string_view kUndeleteSourceDisconnected =
    "The source drive was disconnected. TestDisk stopped safely, and Oskavel will not restore a stale device "
    "identifier.";
inline constexpr std::string_view kLiveSystemVolumeUnconfirmed =
    "Confirm the live system-volume warning before filesystem undelete";

// An absolute path to a real directory (a link is not one), as its canonical path.
errors::Result<std::string> validated_recovery_destination(const std::string& path);

// What an ended undelete shows beside its outcome: all of a failed run's diagnostics; of a
// complete one, only Oskavel's own notes (the files it left out, and why).
std::vector<std::string> undelete_warnings(const TestDiskRunResult& run);

// Where one undelete writes, as verified: the analysis root (W) with the analysis directory (A),
// the working directory (J) and its capture directory (K) below it; the destination (D) with the
// output folder (O) in it; and the source's medium (M), which no output may lie on.
struct UndeleteOutputs {
    destinations::RecoveryDestinationIdentity workspace;
    destinations::OutputDirectoryIdentity analysis_directory;
    destinations::OutputDirectoryIdentity working_directory;
    destinations::OutputDirectoryIdentity capture_directory;  // set once the worker made it
    destinations::RecoveryDestinationIdentity destination;
    destinations::OutputDirectoryIdentity output_folder;
    std::optional<destinations::SourceMedium> source_medium;
};

// Full checks, with the source medium.
errors::Result<void> validate_testdisk_undelete_outputs(const volumes::tools::Host& host,
                                                        const UndeleteOutputs& outputs);
// The cheap checks of every round: directory numbers only.
errors::Result<void> validate_testdisk_undelete_output_paths(const UndeleteOutputs& outputs);
// The periodic checks, without the source test.
errors::Result<void> validate_testdisk_undelete_runtime_outputs(const volumes::tools::Host& host,
                                                                const UndeleteOutputs& outputs);

// Lets a test hold the worker back, so that it can act between the start and the run, act on
// TestDisk as soon as it runs, and make the system refuse the worker's thread.
struct UndeleteSeam {
    std::function<void()> before_worker;
    std::function<void(pid_t)> after_launch;
    // Runs the body on a thread of its own; may throw std::system_error as std::thread does.
    std::function<void(std::move_only_function<void()>)> start_thread;
    // How the privileged broker is started: unset, the system's administrator prompt; a test driver
    // puts its approval program in place.
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher;
};

// What the start hands the worker thread; the thread owns it.
struct UndeleteWork {
    host::AppHandle app;
    volumes::tools::Host host;
    std::string job_id;
    std::string analysis_job_id;
    std::string source_path;  // what TestDisk reads
    packaged_engines::VerifiedEngine testdisk;
    std::string working_directory;
    std::string output_folder;
    UndeleteOutputs outputs;
    std::uint32_t partition_number = 0;
    TestDiskUndeleteFilesystem filesystem = TestDiskUndeleteFilesystem::Ntfs;
    bool live = false;
    bool whole_filesystem_image = false;
    std::vector<std::string> source_volume_roots;
    std::optional<sources::ResolvedLiveSource> source;
    std::optional<volumes::DeviceAccessGuard> guard;
    StoredFilesystemAnalysis analysis;
    jobs::CancelRegistration cancel;
    // A live disk's path as TestDisk and the host name it, hidden in every text that leaves the run.
    std::vector<std::string> private_device_paths;
    UndeleteSeam seam;
    state::AppState state;  // whose catalog keeps what was restored
};

// How often the supervision loop polls TestDisk and how often it runs the slower checks.
struct UndeleteTiming {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds check{3000};
};

// Runs TestDisk's NTFS undelete and supervises it until it ends; failures are redacted texts.
errors::Result<TestDiskRunResult> run_undelete(UndeleteWork& work, const UndeleteTiming& timing = {});

// The regular files below `folder`, links not followed; none when it cannot be read through.
std::optional<std::uint64_t> count_restored_files(const std::string& folder);

// Counts what the undelete `event` ends left in its output folder (`destination`'s child for
// `event.job_id`) into the event and, when files came or the run succeeded, onto the analysis's
// catalog row, which history is read from.
void record_restored_files(const state::AppState& state, const std::string& destination,
                           FilesystemRecoveryCompleteEvent& event);

// The worker thread's body: the image check, the run, the restore of device access, exactly one
// "filesystem-recovery-complete", then the cancel flag goes.
void run_undelete_worker(UndeleteWork work);

errors::Result<std::string> start_undelete(const host::AppHandle& app, const state::AppState& state,
                                           const volumes::tools::Host& host,
                                           const StartFilesystemUndeleteRequest& request,
                                           const UndeleteSeam& seam = {});

}  // namespace oskavel_desktop::filesystem
