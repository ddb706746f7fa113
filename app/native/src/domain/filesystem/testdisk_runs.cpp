#include "domain/filesystem/testdisk_runs.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "domain/filesystem/analysis.hpp"
#include "engines/testdisk/process.hpp"

namespace oskavel_desktop::filesystem {

namespace testdisk = oskavel_core::engines::testdisk;
using testdisk::TestDiskRunResult;

bool AbsentAnswers::record(volumes::RawDevicePresence answer) {
    switch (answer) {
        case volumes::RawDevicePresence::Present: absent_ = 0; break;
        case volumes::RawDevicePresence::Disconnected: ++absent_; break;
        case volumes::RawDevicePresence::Unknown: break;
    }
    return absent_ >= kAbsentAnswersToStop;
}

testdisk::TestDiskJob analysis_job(const std::string& source, const std::string& run_directory, testdisk::TestDiskPlan plan,
                                   bool device, const std::vector<std::string>& roots) {
    return testdisk::TestDiskJob{.source = source,
                                 .job_directory = run_directory,
                                 .source_volume_roots = roots,
                                 .recovery_destination = std::nullopt,
                                 .plan = std::move(plan),
                                 .source_is_device = device,
                                 .partition_table = testdisk::TestDiskTableType::Automatic};
}

TestDiskRunResult merge_partition_listing_with_analysis(TestDiskRunResult listing, TestDiskRunResult analysis) {
    using Extent = std::pair<std::uint64_t, std::uint64_t>;
    // The listing names no filesystem for some table types (a GPT "Linux filesys. data" or "EFI
    // System" entry) and shows a GPT entry's name where the filesystem has no label; the analysis
    // read the filesystem itself at the same place, so what it found there is the partition's.
    std::map<Extent, const testdisk::TestDiskPartitionCandidate*> read_by_analysis;
    for (const auto& candidate : analysis.candidates)
        if (candidate.filesystem != testdisk::TestDiskFilesystemKind::Unknown)
            read_by_analysis.try_emplace(Extent{candidate.start_sector, candidate.sector_count}, &candidate);
    std::set<Extent> seen;
    std::vector<testdisk::TestDiskPartitionCandidate> merged;
    merged.reserve(std::min(listing.candidates.size() + analysis.candidates.size(), kMaxCandidates));
    for (auto& candidate : listing.candidates) {
        if (merged.size() >= kMaxCandidates) break;
        if (!seen.insert({candidate.start_sector, candidate.sector_count}).second) continue;
        const auto read = read_by_analysis.find({candidate.start_sector, candidate.sector_count});
        // TestDisk undeletes only an entry its listing recognised as NTFS (it refuses a GPT
        // "Windows Recovery Env" entry holding one): such an entry stays as listed, so that no
        // undelete is offered that TestDisk would refuse.
        const bool ntfs_unlisted = read != read_by_analysis.end() &&
                                   candidate.filesystem == testdisk::TestDiskFilesystemKind::Unknown &&
                                   read->second->filesystem == testdisk::TestDiskFilesystemKind::Ntfs;
        if (read != read_by_analysis.end() && !ntfs_unlisted) {
            if (candidate.filesystem == testdisk::TestDiskFilesystemKind::Unknown) {
                candidate.filesystem = read->second->filesystem;
                candidate.confidence = read->second->confidence;
            }
            candidate.label = read->second->label;
        }
        merged.push_back(std::move(candidate));
    }
    for (auto& candidate : analysis.candidates) {
        if (merged.size() >= kMaxCandidates) break;
        candidate.index.reset();
        if (!seen.insert({candidate.start_sector, candidate.sector_count}).second) continue;
        merged.push_back(std::move(candidate));
    }
    analysis.candidates = std::move(merged);
    if (!analysis.detected_partition_table) analysis.detected_partition_table = listing.detected_partition_table;
    if (!analysis.sector_size) analysis.sector_size = listing.sector_size;
    // Oskavel's own notes lead, each once (both runs leave out a table entry past the end of the
    // source), then what each run printed.
    std::vector<std::string> diagnostics;
    std::vector<std::string> printed;
    for (auto* lines : {&listing.diagnostics, &analysis.diagnostics}) {
        for (auto& line : *lines) {
            if (!line.starts_with(testdisk::own_note_prefix)) printed.push_back(std::move(line));
            else if (std::find(diagnostics.begin(), diagnostics.end(), line) == diagnostics.end())
                diagnostics.push_back(std::move(line));
        }
    }
    diagnostics.insert(diagnostics.end(), std::make_move_iterator(printed.begin()), std::make_move_iterator(printed.end()));
    analysis.diagnostics = std::move(diagnostics);
    analysis.capture_truncated = analysis.capture_truncated || listing.capture_truncated;
    return analysis;
}

std::optional<TestDiskUndeleteFilesystem> undelete_filesystem(TestDiskFilesystemKind filesystem) {
    switch (filesystem) {
        case TestDiskFilesystemKind::Ntfs: return TestDiskUndeleteFilesystem::Ntfs;
        case TestDiskFilesystemKind::ExFat: return TestDiskUndeleteFilesystem::ExFat;
        case TestDiskFilesystemKind::Fat12: return TestDiskUndeleteFilesystem::Fat12;
        case TestDiskFilesystemKind::Fat16: return TestDiskUndeleteFilesystem::Fat16;
        case TestDiskFilesystemKind::Fat32: return TestDiskUndeleteFilesystem::Fat32;
        case TestDiskFilesystemKind::Ext2: return TestDiskUndeleteFilesystem::Ext2;
        default: return std::nullopt;
    }
}

}  // namespace oskavel_desktop::filesystem
