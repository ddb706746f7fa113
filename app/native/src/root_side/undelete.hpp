// The broker's undelete: every deleted file of one NTFS partition of a saved filesystem analysis is
// copied by TestDisk into a new folder of the destination, for a live disk the application cannot
// read itself.
//
// Nothing is written to the destination until the request is shown to still fit the disk: the
// saved record is the one the user picked and belongs to this very disk, the candidate is in it
// and NTFS, and a fresh partition listing, run in a transient directory of the analysis that is
// removed again whatever it gave, still shows the partition at the same sectors with the same
// filesystem. Only then are the scratch directory and the output folder made and the undelete run.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "domain/destinations.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/filesystem/fingerprint.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/guard.hpp"
#include "engines/testdisk/records.hpp"
#include "records/protocol/records.hpp"
#include "root_side/broker.hpp"

namespace oskavel_desktop::broker {

class BrokerContext;

inline constexpr std::string_view transient_validation_prefix = ".undelete-partition-validation-";
inline constexpr std::string_view undelete_partition_gone_text =
    "The selected partition is no longer present in the current disk layout";
inline constexpr std::string_view undelete_finished_text = "Filesystem undelete finished";

// Runs a testDiskUndelete request after the dispatch's first status was published.
OperationOutcome execute_testdisk_undelete(BrokerContext& context,
                                           const protocol::BrokerOperation::TestDiskUndelete& request);

// The freshly resolved source may be read live for an undelete, and its physical data is known to
// be free of encryption (unsupportedSource, not retryable).
Step<void> check_source_for_undelete(const sources::ResolvedLiveSource& source);

// The live candidate the saved one is: the first that the partition listing itself reported at
// the same start sector, with the same sector count and filesystem. How the saved one was found
// does not matter.
std::optional<oskavel_core::engines::testdisk::TestDiskPartitionCandidate> find_live_partition(
    std::span<const oskavel_core::engines::testdisk::TestDiskPartitionCandidate> live,
    const oskavel_core::engines::testdisk::TestDiskPartitionCandidate& saved);

// The transient directory of the validation listing, in the analysis directory of the workspace.
struct TransientValidationDirectory {
    destinations::RecoveryDestinationIdentity workspace;
    destinations::OutputDirectoryIdentity analysis_directory;
    std::string path;  // as it was built: the analysis directory's path and the name
    destinations::OutputDirectoryIdentity directory;
    destinations::SourceMedium media;
};

// How a checked tree is removed from an open directory (files::remove_same_tree_at); tests put
// faults here.
using RemoveCheckedTree = std::function<oskavel_core::base::files::IoResult<void>(
    int dir_fd, const std::string& name, const struct stat& checked)>;

// Removes the transient directory with everything in it, reached by descriptor from the verified
// workspace, links never followed; a directory that moved, was replaced or cannot be removed is
// refused and left. A removal that fails is tried once more after the tree was handed to the
// requester (what the requester put there may not be root's to remove as it is). A refusal while
// the analysis directory still holds the transient one under its name hands that tree to the
// requester too, once at most.
Step<void> release_transient_job_directory(const volumes::tools::Host& host,
                                           const TransientValidationDirectory& transient, const Requester& requester,
                                           const RemoveCheckedTree& remove = {});

// What the undelete body works on, as the preparation verified it.
struct UndeleteWork {
    packaged_engines::VerifiedEngine engine;
    std::string output_path;   // destination root / "Oskavel Recovery {jobId}", not made yet
    std::string scratch_path;  // analysis directory / jobId, not made yet
    destinations::RecoveryDestinationIdentity destination;
    destinations::RecoveryDestinationIdentity workspace;
    destinations::OutputDirectoryIdentity analysis_directory;
    destinations::SourceMedium media;
    filesystem::StoredFilesystemAnalysis analysis;
    oskavel_core::engines::testdisk::TestDiskPartitionCandidate candidate;
    oskavel_core::engines::testdisk::TestDiskUndeleteFilesystem filesystem =
        oskavel_core::engines::testdisk::TestDiskUndeleteFilesystem::Ntfs;
    filesystem::AnalysisSourceFingerprint fingerprint;
    std::vector<std::string> source_volume_roots;
    std::string job_id;
};

// The validation listing, the live match, then the undelete into the new output folder, both
// handed to the requester. An unfinished listing is a result (naming the folder it never made).
OperationOutcome run_testdisk_undelete(BrokerContext& context, const sources::ResolvedLiveSource& source,
                                       volumes::DeviceAccessGuard& guard, const UndeleteWork& work);

}  // namespace oskavel_desktop::broker
