// The broker's TestDisk runs on a live source the application cannot read itself: one supervision
// routine for every run (its own new working directory, the directories it writes to checked every
// cycle, the source watched, the cancel marker honoured, TestDisk's last line published), and the
// partition analysis built on it.
//
// TestDisk runs as root inside directories the requester can rename. Each run's working directory
// is therefore held open by descriptor once it has been checked, reached from the verified root one
// component at a time without following links; TestDisk starts in that descriptor, is given only
// paths relative to it (its log is a descriptor too), and its captures are created exclusively in
// it. The undelete builds the path of every file it restores from its working directory's name, so
// it starts instead in a private view of the held output folder (engines/launch.hpp), a path no one
// but root can change. A directory swapped for a link afterwards makes the checks fail, never root
// write elsewhere.
// What runs is the sealed copy of the engine bytes whose digest was checked, not the file at the
// packaged path.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "domain/destinations.hpp"
#include "domain/filesystem/fingerprint.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/guard.hpp"
#include "engines/testdisk/job.hpp"
#include "engines/testdisk/records.hpp"
#include "engines/testdisk/sidecar.hpp"
#include "records/artifacts.hpp"
#include "records/protocol/records.hpp"
#include "root_side/broker.hpp"
#include "root_side/broker_context.hpp"

namespace oskavel_desktop::broker {

class BrokerContext;
class OutputHandOver;

inline constexpr std::string_view preparing_analysis_text = "Preparing the physical disk for read-only analysis";
inline constexpr std::string_view analysis_finished_text = "Filesystem analysis finished";
inline constexpr std::string_view testdisk_unavailable_text = "The signed packaged TestDisk engine is unavailable";
inline constexpr std::string_view testdisk_launch_checks_text = "The packaged TestDisk engine failed its launch checks";
inline constexpr std::string_view workspace_identity_missing_text = "The recovery workspace identity is missing";

// The run working directories, each created new inside the run's output directory.
inline constexpr std::string_view partition_list_run_name = "partition-list";
inline constexpr std::string_view analysis_run_name = "analysis";
inline constexpr std::string_view undelete_run_name = "undelete";

inline constexpr std::chrono::milliseconds testdisk_cycle{250};
inline constexpr std::chrono::seconds testdisk_check_interval{3};
inline constexpr std::size_t max_sanitized_diagnostics = 120;
inline constexpr std::size_t max_sanitized_line_characters = 512;

// A directory check's or creation's result as a step, its refusal's words as `unsafe`.
template <typename T>
Step<T> or_unsafe(errors::Result<T> checked) {
    if (!checked) return unsafe(checked.error().text());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*checked);
    }
}

// The directories one TestDisk run may write to, and their checks. Every refusal of a directory
// check is unsafeDestination, retryable.
struct BrokerTestDiskOutputLifecycle {
    destinations::RecoveryDestinationIdentity destination_root;
    // The run's working directory is created inside this one.
    destinations::OutputDirectoryIdentity output_directory;
    destinations::SourceMedium source_media;
    // A verified directory between the root and the output directory.
    std::optional<destinations::OutputDirectoryIdentity> nested_parent;
    // A second root and the output directory under it (TestDisk's undelete destination).
    std::optional<destinations::RecoveryDestinationIdentity> second_root;
    std::optional<destinations::OutputDirectoryIdentity> second_output_directory;

    // The full checks of the root, the output directory and the second root.
    Step<void> validate_parent(const volumes::tools::Host& host) const;
    // The cheap path-and-identity form of the same.
    Step<void> validate_parent_path() const;
    // The parent checks around the full check of the run directory.
    Step<void> validate_engine_directory(const volumes::tools::Host& host,
                                         const destinations::OutputDirectoryIdentity& run_directory) const;
    // Only the fixed reserve must be free on each root, read through the run directory and the
    // second output directory as held open (`second_output_fd` -1: not held, read by the second
    // root's path); io, not retryable.
    Step<void> ensure_free_space(int run_directory_fd, int second_output_fd) const;
};

// A TestDisk job of a partition listing, an analysis or a deep search of `source` (the inventory's
// name of the whole disk), run in `run_directory`, with no recovery destination and the table
// detected by TestDisk.
oskavel_core::engines::testdisk::TestDiskJob analysis_job(const std::string& source, const std::string& run_directory,
                                                          oskavel_core::engines::testdisk::TestDiskPlan plan,
                                                          const std::vector<std::string>& source_volume_roots);

// The launch handle of the broker's TestDisk runs: the verified sealed bytes, checked to be an
// executable regular file, launched under the candidate's path as the engine account, with disk
// names mapped to the host's nodes. "The packaged TestDisk engine failed its launch checks", or
// the engine account's refusal (engine_account), otherwise.
Step<oskavel_core::engines::testdisk::TestDiskSidecar> broker_testdisk_sidecar(
    const packaged_engines::VerifiedEngine& engine, const volumes::tools::Host& host, const Requester& requester);

// Runs one TestDisk process from the creation of its working directory (`job.job_directory`, a
// direct child of the lifecycle's output directory, which must not exist yet) to its sanitised
// result. A cancelled run is a result; everything that stops the run early is a failure, after
// which the TestDisk process group is already gone. With a second output directory in the
// lifecycle and a recovery destination in the job, TestDisk works in that directory, held open too.
Step<oskavel_core::engines::testdisk::TestDiskRunResult> run_testdisk_job(
    BrokerContext& context, const oskavel_core::engines::testdisk::TestDiskSidecar& engine,
    oskavel_core::engines::testdisk::TestDiskJob job, protocol::BrokerJobPhase phase,
    const sources::ResolvedLiveSource& source, volumes::DeviceAccessGuard& guard,
    const BrokerTestDiskOutputLifecycle& lifecycle);

// The first 120 diagnostic lines, each decoded as UTF-8 with replacement, redacted and cut to its
// first 512 characters; the rest unchanged.
oskavel_core::engines::testdisk::TestDiskRunResult sanitize_testdisk_result(
    oskavel_core::engines::testdisk::TestDiskRunResult result, const sources::ResolvedLiveSource& source,
    const volumes::tools::Host& host);

// The result's record of the analysed source; internal, not retryable, when a part is missing or
// the path is not UTF-8.
Step<artifacts::BrokerSourceFingerprint> fingerprint_dto(const filesystem::AnalysisSourceFingerprint& fingerprint);

// The freshly resolved source may be read by TestDisk: its health is not failing, and it is a
// device available for recovery and analysis, or a volume that can be scanned raw.
// unsupportedSource, not retryable, otherwise.
Step<void> check_source_for_testdisk(const sources::ResolvedLiveSource& source);

// What the analysis body is given by its preparation.
struct TestDiskAnalysisRun {
    const packaged_engines::VerifiedEngine& engine;
    destinations::OutputDirectoryIdentity job_directory;
    destinations::RecoveryDestinationIdentity workspace;
    OutputHandOver& hand_over;  // the job directory's, through the workspace held since before it was made
    destinations::SourceMedium source_media;
    filesystem::AnalysisSourceFingerprint fingerprint;
    const sources::ResolvedLiveSource& source;
    volumes::DeviceAccessGuard& guard;
    bool thorough = false;
    std::vector<std::string> source_volume_roots;
    const protocol::PrivilegedJob& job;
};

// The listing, then an analysis (or a deep search), merged; the source given back; the durable
// record of a completed analysis; the job directory handed to the requester through the run's
// `hand_over`, which then walks it no more.
OperationOutcome run_testdisk_analysis(BrokerContext& context, const TestDiskAnalysisRun& run);

// A testDiskAnalyze request after the dispatch's first status: its preparation in order, the body,
// and the source given back whatever the body returned.
OperationOutcome execute_testdisk_analysis(BrokerContext& context, const protocol::BrokerRequestEnvelope& request);

}  // namespace oskavel_desktop::broker
