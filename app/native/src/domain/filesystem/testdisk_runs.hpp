// The TestDisk pieces that the application's own runs and the privileged broker's runs share: the
// job of one analysis run and the merge of the partition listing with the analysis that follows
// it, the count of a watched source's absent answers that stops a run, which filesystems an
// undelete can restore, and the name of an undelete's output folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/volumes/inventory.hpp"
#include "engines/testdisk/job.hpp"
#include "engines/testdisk/records.hpp"

namespace oskavel_desktop::filesystem {

using oskavel_core::engines::testdisk::TestDiskFilesystemKind;
using oskavel_core::engines::testdisk::TestDiskUndeleteFilesystem;

inline constexpr std::string_view kSourceDisconnected =
    "The source drive was disconnected. TestDisk stopped safely, and Oskavel will not restore a stale device "
    "identifier.";
inline constexpr int kAbsentAnswersToStop = 3;

// The presence answers of a watched source: absent ones in a row count, a present one starts the
// count again, an undecided one changes nothing.
class AbsentAnswers {
public:
    // True once the source has been absent `kAbsentAnswersToStop` times in a row.
    bool record(volumes::RawDevicePresence answer);

private:
    int absent_ = 0;
};

oskavel_core::engines::testdisk::TestDiskJob analysis_job(const std::string& source, const std::string& run_directory,
                                                          oskavel_core::engines::testdisk::TestDiskPlan plan,
                                                          bool device, const std::vector<std::string>& roots);

oskavel_core::engines::testdisk::TestDiskRunResult merge_partition_listing_with_analysis(
    oskavel_core::engines::testdisk::TestDiskRunResult listing, oskavel_core::engines::testdisk::TestDiskRunResult analysis);

inline constexpr std::string_view kUndeleteOutputPrefix = "Oskavel Recovery ";
inline constexpr std::string_view kInteractiveUndeleteOnly =
    "TestDisk documents undelete for this filesystem only through interactive file and destination selection; "
    "Oskavel will not synthesize terminal input";

// The filesystem TestDisk would undelete on a partition of this kind; none for the rest.
std::optional<TestDiskUndeleteFilesystem> undelete_filesystem(TestDiskFilesystemKind filesystem);

}  // namespace oskavel_desktop::filesystem
