// The broker's undelete in the test process, as root: the source checks on records the inventory
// can report, the live partition match, the removal of the transient validation directory, and
// real runs of TestDisk on a loop disk whose second partition is NTFS with deleted files, into a
// destination on an ext4 filesystem of another loop device: the files restored, a saved partition
// that is not where the disk now has it, the refusals of the preparation, none of which leaves
// anything in the destination, and the folders the broker made (the analysis's job folder with
// them) handed to the requester whatever refuses after they were made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "domain/destinations.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/filesystem/fingerprint.hpp"
#include "domain/filesystem/record.hpp"
#include "root_side/operation_fixture.hpp"
#include "root_side/undelete.hpp"
#include "support/engine_fixtures.hpp"
#include "support/unopened_nodes.hpp"

namespace {

using namespace operation_fixture;
namespace files = oskavel_core::base::files;
namespace filesystem = oskavel_desktop::filesystem;
namespace fs = std::filesystem;
namespace testdisk = oskavel_core::engines::testdisk;
using testdisk::TestDiskCandidateSource;
using testdisk::TestDiskFilesystemKind;

constexpr std::uint64_t MiB = 1 << 20;

// ---------------------------------------------------------------------------------------------
// The fresh source

TEST(UndeleteSourceCheck, HealthSupportAndEncryption) {
    constexpr auto kFailing =
        "This source now reports a failing, critical, or predictive-failure health state. Stop reading it live and "
        "create a fault-tolerant resumable image first.";
    constexpr auto kUnsupported =
        "Read-only filesystem analysis is unavailable for the freshly resolved source because its current "
        "physical-media state is unsupported.";
    constexpr auto kUnverified =
        "Automatic filesystem undelete is unavailable because Oskavel could not verify that this live source is free "
        "of FileVault or BitLocker encryption. Refresh the device inventory or use deep carving on an unlocked "
        "logical volume.";
    constexpr auto kEncrypted =
        "Automatic filesystem undelete is unavailable because this live source traverses FileVault- or "
        "BitLocker-encrypted physical data. TestDisk analysis remains read-only and virtual; use deep carving on the "
        "unlocked logical volume instead.";
    struct Device {
        bool failing = false, ready = true, supported = true, complete = true, encrypted = false;
    };
    auto device = [](Device f) {
        volumes::DiscoveredDevice d;
        d.device.failing_media = f.failing;
        d.device.recovery_ready = f.ready;
        d.device.analysis_supported = f.supported;
        d.device.encryption_inventory_complete = f.complete;
        d.device.contains_encrypted_volume = f.encrypted;
        return sources::ResolvedLiveSource(d);
    };
    auto volume = [](bool failing, bool raw, std::optional<bool> encrypted) {
        volumes::DiscoveredVolume v;
        v.volume.failing_media = failing;
        v.volume.raw_scan_supported = raw;
        v.volume.encrypted = encrypted;
        return sources::ResolvedLiveSource(v);
    };
    const struct {
        const char* what;
        sources::ResolvedLiveSource source;
        const char* refused;
    } cases[] = {
        {"a healthy, unencrypted device", device({}), nullptr},
        {"a failing device, though unsupported too", device({.failing = true, .supported = false}), kFailing},
        {"a device not ready for physical recovery", device({.ready = false}), kUnsupported},
        {"a device not supported for analysis", device({.supported = false}), kUnsupported},
        {"an incomplete inventory with no encrypted volume known", device({.complete = false}), kUnverified},
        {"an incomplete inventory, an encrypted volume known", device({.complete = false, .encrypted = true}),
         kUnverified},
        {"an encrypted volume on the device", device({.encrypted = true}), kEncrypted},
        {"an unencrypted volume", volume(false, true, false), nullptr},
        {"a failing volume", volume(true, true, false), kFailing},
        {"a volume without raw reading", volume(false, false, false), kUnsupported},
        {"a volume of unknown encryption", volume(false, true, std::nullopt), kUnverified},
        {"an encrypted volume", volume(false, true, true), kEncrypted},
    };
    for (const auto& c : cases) {
        expect_verdict(broker::check_source_for_undelete(c.source), c.refused, BrokerErrorCode::UnsupportedSource,
                       c.what);
    }
}

// ---------------------------------------------------------------------------------------------
// The live match

testdisk::TestDiskPartitionCandidate candidate(std::uint64_t start, std::uint64_t count, TestDiskFilesystemKind kind,
                                               TestDiskCandidateSource found_by, std::uint32_t index) {
    testdisk::TestDiskPartitionCandidate c;
    c.id = "testdisk:" + std::to_string(start) + ":" + std::to_string(count);
    c.index = index;
    c.status = testdisk::TestDiskCandidateStatus::Primary;
    c.filesystem = kind;
    c.start_sector = start;
    c.sector_count = count;
    c.end_sector = start + count - 1;
    c.sector_size = 512;
    c.byte_offset = start * 512;
    c.byte_length = count * 512;
    c.found_by = found_by;
    c.description = "partition " + std::to_string(index);
    return c;
}

TEST(LivePartitionMatch, SameSectorsAndFilesystemAmongTheListedOnly) {
    using enum TestDiskCandidateSource;
    const auto saved = candidate(26624, 38912, TestDiskFilesystemKind::Ntfs, PartitionList, 2);
    auto found_by_search = saved;
    found_by_search.found_by = Search;
    found_by_search.index = std::nullopt;
    const struct {
        const char* what;
        testdisk::TestDiskPartitionCandidate saved;
        std::vector<testdisk::TestDiskPartitionCandidate> live;
        std::optional<std::uint32_t> matched;  // the matched candidate's number
    } cases[] = {
        {"the same partition", saved, {candidate(2048, 24576, TestDiskFilesystemKind::Fat16, PartitionList, 1), saved},
         2},
        {"a saved candidate only the deep search found", found_by_search,
         {candidate(26624, 38912, TestDiskFilesystemKind::Ntfs, PartitionList, 3)}, 3},
        {"the live one found by the analysis, not the listing", saved,
         {candidate(26624, 38912, TestDiskFilesystemKind::Ntfs, Analyze, 2)}, std::nullopt},
        {"moved by one sector", saved, {candidate(26625, 38912, TestDiskFilesystemKind::Ntfs, PartitionList, 2)},
         std::nullopt},
        {"shrunk by one sector", saved, {candidate(26624, 38911, TestDiskFilesystemKind::Ntfs, PartitionList, 2)},
         std::nullopt},
        {"reformatted", saved, {candidate(26624, 38912, TestDiskFilesystemKind::ExFat, PartitionList, 2)}, std::nullopt},
        {"the first of two at the same place", saved,
         {candidate(26624, 38912, TestDiskFilesystemKind::Ntfs, PartitionList, 5),
          candidate(26624, 38912, TestDiskFilesystemKind::Ntfs, PartitionList, 6)},
         5},
        {"an empty listing", saved, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto live = broker::find_live_partition(c.live, c.saved);
        ASSERT_EQ(live.has_value(), c.matched.has_value()) << c.what;
        if (live) {
            EXPECT_EQ(live->index, c.matched) << c.what;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Real runs

std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool exists_no_follow(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

uid_t owner_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_uid;
}

// The paths below `directory` (and the directory) that are not the requester's.
std::vector<std::string> not_requesters(const std::string& directory) {
    std::vector<std::string> others;
    if (owner_of(directory) != kRequester) others.push_back(directory);
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (owner_of(entry.path()) != kRequester) others.push_back(entry.path());
    }
    return others;
}

class BrokerUndelete : public OperationTest {
protected:
    static constexpr const char* kJob = "filesystem-recovery-1";
    static constexpr const char* kAnalysis = "filesystem-analysis-1";

    void SetUp() override {
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        if (auto why = support::ntfs_unavailable()) GTEST_SKIP() << *why;
        tools = std::make_shared<ToolHook>(host.tools);
        host.tools = tools;
        const std::string label = "oskavel-broker-undelete-" + std::to_string(::getpid());
        const std::string image = scratch.path() + "/" + label + ".img";
        auto made = support::make_fat_ntfs_disk(image, false, small_files);
        ASSERT_TRUE(made) << made.error();
        disk = std::move(*made);
        // With its partitions, so that the inventory knows every filesystem on it and with that
        // that nothing on it is encrypted.
        ASSERT_NO_FATAL_FAILURE(attach_source(image, {.read_only = true, .partitions = true}));

        ASSERT_NO_FATAL_FAILURE(mount_work_disk(160 * MiB, "work"));
        root = mount_dir + "/workspace";
        destination = mount_dir + "/out";
        analysis_dir = root + "/" + kAnalysis;
        control = root + "/" + kControlName;
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(root, 0755));
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(destination, 0755));
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(analysis_dir, 0700));
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(control, 0700));

        source = listed_device(host, label);
        ASSERT_TRUE(source);
        ASSERT_NO_FATAL_FAILURE(capture_root_identity());
        auto destination_identity = destinations::capture_recovery_destination_identity(host, destination);
        ASSERT_TRUE(destination_identity) << destination_identity.error();
        destination_snapshot = destination_identity->protocol_snapshot().value();
        context = context_for(kJob);
    }

    // The saved analysis of the source: the FAT partition and the NTFS one (or `ntfs` in its place).
    std::string save_analysis(std::optional<testdisk::TestDiskPartitionCandidate> ntfs = std::nullopt) {
        auto fingerprint = filesystem::AnalysisSourceFingerprint::capture_live_source(host, *source);
        EXPECT_TRUE(fingerprint) << fingerprint.error();
        if (!fingerprint) return {};
        std::vector<testdisk::TestDiskPartitionCandidate> candidates{
            candidate(disk.fat_start, disk.fat_sectors, TestDiskFilesystemKind::Fat16, TestDiskCandidateSource::PartitionList, 1),
            ntfs.value_or(ntfs_candidate()),
            candidate(disk.ntfs_start + disk.ntfs_sectors / 2, 2048, TestDiskFilesystemKind::Ext4,
                      TestDiskCandidateSource::Search, 3),
        };
        auto saved = filesystem::persist_analysis_record(
            host, workspace, kAnalysis, filesystem::StoredFilesystemAnalysis::unvalidated(*fingerprint, candidates));
        EXPECT_TRUE(saved) << saved.error();
        return fingerprint->sample_sha256;
    }

    testdisk::TestDiskPartitionCandidate ntfs_candidate() const {
        return candidate(disk.ntfs_start, disk.ntfs_sectors, TestDiskFilesystemKind::Ntfs,
                         TestDiskCandidateSource::PartitionList, 2);
    }

    protocol::BrokerOperation::TestDiskUndelete request(const std::string& sample, const std::string& candidate_id) const {
        return {job_on_source(kJob), kAnalysis, candidate_id, sample, destination, destination_snapshot};
    }

    using OperationTest::execute;
    broker::OperationOutcome execute(const protocol::BrokerOperation::TestDiskUndelete& operation) {
        return execute(request_for({operation}));
    }

    static artifacts::BrokerTestDiskUndeleteResult record_of(const broker::OperationOutcome& outcome) {
        return operation_fixture::record_of<artifacts::BrokerTestDiskUndeleteResult>(outcome);
    }

    std::string output_folder() const { return destination + "/Oskavel Recovery " + kJob; }
    std::string transient() const { return analysis_dir + "/.undelete-partition-validation-" + kJob; }
    std::string scratch_folder() const { return analysis_dir + "/" + kJob; }

    // `folder` holds every deleted file of the NTFS partition, byte for byte, and nothing else, all of
    // it the requester's.
    void expect_restored_into(const std::string& folder) const {
        std::map<std::string, std::string> restored;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            EXPECT_EQ(owner_of(entry.path()), kRequester) << entry.path();
            if (entry.is_regular_file()) restored[fs::relative(entry.path(), folder).string()] = contents_of(entry.path());
        }
        EXPECT_EQ(restored.size(), disk.ntfs_deleted.size());
        for (const auto& file : disk.ntfs_deleted) {
            const auto found = restored.find(file.path);
            ASSERT_NE(found, restored.end()) << file.path;
            EXPECT_TRUE(found->second == file.bytes) << file.path << " differs";
        }
    }

    // Neither the output folder nor anything of the run is left: only the saved record.
    void expect_nothing_made() const {
        EXPECT_TRUE(fs::is_empty(destination)) << destination;
        EXPECT_FALSE(exists_no_follow(transient()));
        EXPECT_FALSE(exists_no_follow(analysis_dir + "/" + kJob));
    }

    // Small files deleted from the NTFS partition besides its five (make_fat_ntfs_disk).
    std::size_t small_files = 0;
    support::FatNtfsDisk disk;
    // The fixture's root is the workspace.
    const std::string& workspace = root;
    std::string destination, analysis_dir;
    protocol::PrivilegedWorkspaceIdentity destination_snapshot;
    std::shared_ptr<ToolHook> tools;
};

TEST_F(BrokerUndelete, DeletedFilesAreRestoredIntoANewFolderOfTheRequester) {
    const std::string sample = save_analysis();
    const auto record = record_of(execute(request(sample, ntfs_candidate().id)));
    EXPECT_EQ(record.result.status, testdisk::TestDiskRunStatus::Completed);
    EXPECT_EQ(record.destination, output_folder());
    expect_restored_into(output_folder());
    struct stat folder {};
    ASSERT_EQ(::lstat(output_folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, kRequester);
    // The validation listing left nothing; the undelete's own run stays in the analysis, handed over.
    EXPECT_FALSE(exists_no_follow(transient()));
    struct stat scratch_dir {};
    ASSERT_EQ(::lstat((analysis_dir + "/" + kJob + "/undelete").c_str(), &scratch_dir), 0);
    EXPECT_EQ(scratch_dir.st_uid, kRequester);
    const auto status = published();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, protocol::BrokerJobState::Completed);
    EXPECT_EQ(status->phase, protocol::BrokerJobPhase::Finalizing);
    EXPECT_EQ(status->progress.processed_bytes, 0u);
    EXPECT_EQ(status->progress.total_bytes, std::nullopt);
    EXPECT_EQ(status->progress.message, "Filesystem undelete finished");
    for (const auto& line : record.result.diagnostics) EXPECT_EQ(line.find("/dev/"), std::string::npos) << line;
}

TEST_F(BrokerUndelete, ASavedPartitionTheDiskNoLongerHasThereIsRefused) {
    // The analysis saw the NTFS partition eight sectors further on than the disk now has it.
    auto moved = candidate(disk.ntfs_start + 8, disk.ntfs_sectors - 8, TestDiskFilesystemKind::Ntfs,
                           TestDiskCandidateSource::PartitionList, 2);
    const std::string sample = save_analysis(moved);
    const auto outcome = execute(request(sample, moved.id));
    expect_refused(outcome, "The selected partition is no longer present in the current disk layout",
                   BrokerErrorCode::SourceChanged, false);
    expect_nothing_made();
}

TEST_F(BrokerUndelete, RefusalsOfThePreparationLeaveNothing) {
    const std::string sample = save_analysis();
    std::string upper = sample;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, sample);
    const auto fat_id = "testdisk:" + std::to_string(disk.fat_start) + ":" + std::to_string(disk.fat_sectors);
    const auto ext4_id = "testdisk:" + std::to_string(disk.ntfs_start + disk.ntfs_sectors / 2) + ":2048";
    using Op = protocol::BrokerOperation::TestDiskUndelete;
    const struct {
        const char* what;
        std::function<void(Op&)> change;
        std::string refused;
        BrokerErrorCode code;
        bool retryable = false;
        bool text_leads = false;  // the text is followed by the system's own words
    } cases[] = {
        {"no destination identity", [](Op& op) { op.destination_identity.reset(); },
         "The recovery destination identity is missing", BrokerErrorCode::InvalidRequest},
        {"no workspace identity", [](Op& op) { op.job.workspace_identity.reset(); },
         "The recovery workspace identity is missing", BrokerErrorCode::InvalidRequest},
        {"an analysis the workspace does not have", [](Op& op) { op.analysis_id = "filesystem-analysis-2"; },
         "The output directory could not be resolved: ", BrokerErrorCode::UnsafeDestination, true, true},
        {"the saved digest in capitals", [&](Op& op) { op.expected_source_sample_sha256 = upper; },
         "The saved filesystem analysis changed after it was selected", BrokerErrorCode::SourceChanged},
        {"a candidate the analysis does not have", [](Op& op) { op.candidate_id = "testdisk:1:2"; },
         "The selected partition candidate is not in the saved analysis", BrokerErrorCode::InvalidRequest},
        {"the FAT partition", [&](Op& op) { op.candidate_id = fat_id; },
         "TestDisk documents undelete for this filesystem only through interactive file and destination "
         "selection; Oskavel will not synthesize terminal input",
         BrokerErrorCode::InvalidRequest},
        {"an ext4 candidate", [&](Op& op) { op.candidate_id = ext4_id; },
         "Automatic undelete is unavailable for this filesystem", BrokerErrorCode::InvalidRequest},
    };
    for (const auto& c : cases) {
        Op op = request(sample, ntfs_candidate().id);
        c.change(op);
        const auto outcome = execute(op);
        ASSERT_FALSE(outcome) << c.what;
        if (c.text_leads) {
            EXPECT_TRUE(outcome.error().message.starts_with(c.refused)) << c.what << ": " << outcome.error().message;
        } else {
            EXPECT_EQ(outcome.error().message, c.refused) << c.what;
        }
        EXPECT_EQ(outcome.error().code, c.code) << c.what;
        EXPECT_EQ(outcome.error().retryable, c.retryable) << c.what;
        expect_nothing_made();
    }
}

// The record lies in a folder the requester writes to. Edited to name anything but the disk the
// request names, another disk or, as a disk image, a FIFO whose open would block, a device, a
// socket, a folder or a file only root can read, it is refused with one text, and root never
// opens the node: nothing tells what such a node is or holds.
TEST_F(BrokerUndelete, ARecordNamingAnythingButTheRequestedDiskIsRefusedUnopened) {
    const std::string sample = save_analysis();
    const std::string record_path = analysis_dir + "/" + std::string(filesystem::kAnalysisRecordName);
    auto saved = filesystem::decode_analysis_record(contents_of(record_path));
    ASSERT_TRUE(saved) << saved.error();
    oskavel_tests::TempDir dir;
    oskavel_tests::UnopenedNodes nodes(dir);
    std::vector<std::pair<std::string, filesystem::DurableAnalysisSource>> cases;
    filesystem::DurableAnalysisSource other_disk = saved->source;
    other_disk.media_identity = std::string(64, 'e');
    cases.emplace_back("another disk", other_disk);
    for (const auto& node : nodes.all()) {
        cases.emplace_back(node.what, filesystem::DurableAnalysisSource{
                                          .canonical_path = node.path,
                                          .size = saved->source.size,
                                          .modified_unix_nanos = "1700000000000000000",
                                          .sample_sha256 = sample,
                                      });
    }
    for (const auto& [what, source] : cases) {
        filesystem::DurableFilesystemAnalysis edited = *saved;
        edited.source = source;
        std::ofstream(record_path, std::ios::trunc | std::ios::binary) << edited.to_json();
        std::optional<broker::OperationOutcome> outcome;
        nodes.bounded([&] {
            outcome = execute(request(sample, ntfs_candidate().id));
            return std::string();
        });
        ASSERT_TRUE(outcome) << what;
        expect_refused(*outcome, "The saved filesystem analysis belongs to another physical disk",
                       BrokerErrorCode::SourceChanged, false, what);
        expect_nothing_made();
    }
    EXPECT_EQ(nodes.opened(), std::vector<std::string>{});
}

// A validation listing that does not complete. Cancelled, it is the operation's result; failed
// (here on a leftover run directory put into the transient directory just before TestDisk starts),
// it is the failure. Either way the last status says which, and nothing is left.
TEST_F(BrokerUndelete, AnUnfinishedValidationListingSaysSoAndLeavesNothing) {
    const std::string sample = save_analysis();
    const std::string listing = transient() + "/partition-list";
    const std::string cancel = control + "/cancel";
    const struct {
        const char* what;
        std::function<void()> arrange;
        protocol::BrokerJobState state;
        const char* message;
        const char* failure;  // none: the operation's result is the listing's
    } cases[] = {
        {"cancelled",
         [&] {
             on_clock_read = [&] {
                 if (exists_no_follow(listing) && !exists_no_follow(cancel)) std::ofstream(cancel).flush();
             };
         },
         protocol::BrokerJobState::Cancelled, "Live partition validation was cancelled", nullptr},
        {"failed",
         [&] {
             tools->when = [&](const volumes::tools::Invocation&) {
                 return exists_no_follow(transient()) && !exists_no_follow(listing);
             };
             tools->action = [&] { ASSERT_EQ(::mkdir(listing.c_str(), 0700), 0); };
         },
         protocol::BrokerJobState::Failed, "Live partition validation failed",
         "The nested output directory already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const auto outcome = execute(request(sample, ntfs_candidate().id));
        on_clock_read = nullptr;
        tools->when = nullptr;
        if (c.failure) {
            expect_refused(outcome, c.failure, BrokerErrorCode::UnsafeDestination, true);
        } else {
            const auto record = record_of(outcome);
            EXPECT_EQ(record.result.status, testdisk::TestDiskRunStatus::Cancelled);
            EXPECT_EQ(record.result.plan, testdisk::TestDiskPlan{testdisk::TestDiskPlan::PartitionList{}});
            EXPECT_EQ(record.destination, output_folder()) << "named, though never made";
        }
        const auto status = published();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, c.state);
        EXPECT_EQ(status->phase, protocol::BrokerJobPhase::Finalizing);
        EXPECT_EQ(status->progress.processed_bytes, 0u);
        EXPECT_EQ(status->progress.total_bytes, source->token_capacity_bytes());
        EXPECT_EQ(status->progress.message, c.message);
        expect_nothing_made();
        std::filesystem::remove(cancel);
    }
}

// The requester renames the destination while TestDisk undeletes: the run fails, and both folders,
// with what TestDisk left in them, are still given to the requester, who could otherwise neither
// open nor remove them.
TEST_F(BrokerUndelete, AFailedRunStillHandsBothFoldersToTheRequester) {
    const std::string sample = save_analysis();
    const std::string moved = destination + ".moved";
    on_clock_read = [&] {
        if (exists_no_follow(scratch_folder() + "/undelete") && !exists_no_follow(moved)) {
            ASSERT_EQ(::rename(destination.c_str(), moved.c_str()), 0);
        }
    };
    const auto outcome = execute(request(sample, ntfs_candidate().id));
    on_clock_read = nullptr;
    ASSERT_TRUE(exists_no_follow(moved)) << "the destination was never moved";
    // The run's own failure, not a later one of the clean-up.
    expect_refused(outcome,
                   "The recovery destination directory could not be verified: No such file or directory (os error 2)",
                   BrokerErrorCode::UnsafeDestination, true);
    const std::string folder = moved + "/Oskavel Recovery " + kJob;
    EXPECT_TRUE(exists_no_follow(folder));
    expect_requesters(folder);
    EXPECT_TRUE(exists_no_follow(scratch_folder() + "/undelete/testdisk.stdout.log"));
    expect_requesters(scratch_folder());
}

// The output folder cannot be made: the scratch folder, made just before it, goes to the requester.
TEST_F(BrokerUndelete, AnOutputFolderThatExistsGivesTheScratchFolderBack) {
    const std::string sample = save_analysis();
    ASSERT_NO_FATAL_FAILURE(make_requesters_directory(output_folder(), 0755));
    const auto outcome = execute(request(sample, ntfs_candidate().id));
    expect_refused(outcome, "The private output directory already exists", BrokerErrorCode::UnsafeDestination, true);
    EXPECT_TRUE(fs::is_empty(output_folder()));
    EXPECT_TRUE(exists_no_follow(scratch_folder()));
    expect_requesters(scratch_folder());
}

// After the checks that precede the scratch folder's hand-over, the requester swaps a directory of
// root's in under its name: that directory, and what is in it, stay root's. The output folder,
// already handed over, is not walked a second time on the way out: a file of root's put in it
// afterwards stays root's. (A second walk would give away whatever is there then, a second name
// the requester made for a file of root's included.)
TEST_F(BrokerUndelete, ADirectorySwappedInBeforeTheHandOverIsNotGivenAway) {
    const std::string sample = save_analysis();
    const std::string victim = workspace + "/victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    std::ofstream(victim + "/secret") << "root's";
    // The destination's inventory look of the checks between the two hand-overs comes after the
    // scratch folder's own check.
    tools->when = [&](const volumes::tools::Invocation& call) {
        return call.args == std::vector<std::string>{"-P", destination} && exists_no_follow(output_folder()) &&
               owner_of(output_folder()) == kRequester;
    };
    tools->action = [&] {
        ASSERT_EQ(::rename(scratch_folder().c_str(), (scratch_folder() + ".aside").c_str()), 0);
        ASSERT_EQ(::rename(victim.c_str(), scratch_folder().c_str()), 0);
        std::ofstream(output_folder() + "/late") << "root's";
    };
    const auto outcome = execute(request(sample, ntfs_candidate().id));
    ASSERT_FALSE(tools->action) << "the swap was never made";
    expect_refused(outcome, "The output directory no longer matches the originally created directory",
                   BrokerErrorCode::UnsafeDestination, true);
    EXPECT_EQ(owner_of(scratch_folder()), 0u);
    EXPECT_EQ(owner_of(scratch_folder() + "/secret"), 0u);
    EXPECT_EQ(not_requesters(output_folder()), std::vector<std::string>{output_folder() + "/late"});
}

// A check refuses once the broker has made a folder (the volume inventory's look at the folder's
// root fails as soon as the folder is there): the refusal is that check's own, and the folder,
// made by root with mode 0700, goes to the requester, who could otherwise not even remove it. A
// folder made before it goes back too.
TEST_F(BrokerUndelete, AFolderMadeBeforeACheckRefusesGoesToTheRequester) {
    const std::string sample = save_analysis();
    const auto undelete = request_for({request(sample, ntfs_candidate().id)});
    const auto analysis = request_for({protocol::BrokerOperation::TestDiskAnalyze{job_on_source(kJob), false}});
    const struct {
        const char* what;
        protocol::BrokerRequestEnvelope request;
        std::string folder;
        std::string root;  // the verified root the folder is in, or whose child it is in
        std::vector<std::string> made_before;
    } cases[] = {
        {"the transient validation folder", undelete, transient(), workspace, {}},
        {"the scratch folder", undelete, scratch_folder(), workspace, {}},
        {"the output folder", undelete, output_folder(), destination, {scratch_folder()}},
        {"the analysis job folder", analysis, workspace + "/" + kJob, workspace, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tools->when = [&](const volumes::tools::Invocation& call) {
            return call.args == std::vector<std::string>{"-P", c.root} && exists_no_follow(c.folder) &&
                   owner_of(c.folder) == 0;
        };
        tools->action = [] {};
        tools->fail = true;
        const auto outcome = execute(c.request);
        ASSERT_FALSE(tools->action) << "the check never refused";
        tools->when = nullptr;
        expect_refused(outcome,
                       "The recovery destination's local volume identity could not be verified: Could not inspect the "
                       "selected volume: unreadable volume",
                       BrokerErrorCode::UnsafeDestination, true);
        EXPECT_TRUE(fs::is_empty(c.folder)) << "refused before anything ran in it";
        expect_requesters(c.folder);
        for (const auto& before : c.made_before) expect_requesters(before);
        fs::remove_all(c.folder);
        for (const auto& before : c.made_before) fs::remove_all(before);
        expect_nothing_made();
    }
}

// A partition with 300 small deleted files more: TestDisk's writes last long enough for swaps to
// fall among them.
class BrokerUndeleteUnderAttack : public BrokerUndelete {
protected:
    BrokerUndeleteUnderAttack() { small_files = 300; }
};

// The requester swaps a folder the broker made for a link to a folder of root's, again and again,
// through whole undelete runs; in turns the output folder, into which TestDisk (as root) writes
// every file by a path it builds from its working directory, and the scratch folder that holds
// TestDisk's own. The output folder is swapped once TestDisk has written its first file (it then
// knows where it is), with the link in place 20 ms of every 21: an engine that builds its paths from
// the folder's name writes the rest into root's folder. The scratch folder is swapped from its
// making, in place 40 ms and the link 1 ms, so that most runs get past the checks before TestDisk
// starts. Nothing of root's changes, nothing of the engine's mounts reaches the system's table, and
// each run either restores every file into the folder it made or stops with its refusal.
TEST_F(BrokerUndeleteUnderAttack, FoldersSwappedForLinksNeverLeadRootsWritesOutside) {
    if (auto why = broker_fixture::unavailable()) GTEST_SKIP() << *why;
    const std::string sample = save_analysis();
    const std::string victim = broker_fixture::make_victim(mount_dir + "/victim");
    const broker_fixture::Tree before = broker_fixture::snapshot(victim);
    const auto own_table = fs::read_symlink("/proc/thread-self/ns/mnt");
    // One of the requester's processes per folder, held stopped while it is not its turn and while
    // the test looks and clears up.
    const std::vector<std::string> folders = {output_folder(), scratch_folder()};
    std::vector<broker_fixture::process::Child> attacks;
    auto halt = [](broker_fixture::process::Child& attack) {
        ASSERT_TRUE(attack.kill(SIGSTOP));
        while (oskavel_tests::engine_fixtures::process_state(attack.pid()) != 'T') std::this_thread::yield();
    };
    const std::vector<std::vector<std::string>> pacing = {{"--once-written", "--paced", "1000", "20000"},
                                                          {"--paced", "40000", "1000"}};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::vector<std::string> args{"--attack-swap"};
        args.insert(args.end(), pacing[i].begin(), pacing[i].end());
        args.insert(args.end(), {folders[i], victim});
        attacks.push_back(broker_fixture::start_attack(args, workspace + "/attack-ready"));
        halt(attacks.back());
    }
    std::map<std::string, int> outcomes;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; round < 20 && std::chrono::steady_clock::now() < until; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", " + folders[round % 2] + " swapped");
        auto& attack = attacks[round % 2];
        ASSERT_TRUE(attack.kill(SIGCONT));
        const auto outcome = execute(request(sample, ntfs_candidate().id));
        halt(attack);
        for (const auto& folder : folders) broker_fixture::put_back(folder);
        ASSERT_EQ(broker_fixture::changed_paths(before, broker_fixture::snapshot(victim)), std::vector<std::string>{})
            << "root changed what a link pointed at";
        if (outcome) {
            EXPECT_EQ(record_of(outcome).result.status, testdisk::TestDiskRunStatus::Completed);
            expect_restored_into(output_folder());
            ++outcomes["completed"];
        } else {
            EXPECT_EQ(outcome.error().code, BrokerErrorCode::UnsafeDestination) << outcome.error().message;
            EXPECT_TRUE(outcome.error().retryable) << outcome.error().message;
            ++outcomes[outcome.error().message];
        }
        for (const auto& made : {output_folder(), scratch_folder(), transient()}) fs::remove_all(made);
    }
    for (auto& attack : attacks) {
        (void)attack.kill(SIGCONT);
        broker_fixture::stop(attack);
    }
    std::string summary;
    for (const auto& [said, count] : outcomes) summary += " [" + said + "] x" + std::to_string(count);
    RecordProperty("outcomes", summary);
    std::ifstream mounts("/proc/self/mountinfo");
    const std::string table{std::istreambuf_iterator<char>(mounts), {}};
    EXPECT_EQ(table.find("oskavel-output"), std::string::npos) << "the engine's view is in the system's mount table";
    EXPECT_EQ(fs::read_symlink("/proc/thread-self/ns/mnt"), own_table) << "the broker stayed in the engine's table";
}

// ---------------------------------------------------------------------------------------------
// The transient directory's release

class TransientRelease : public BrokerUndelete {
protected:
    broker::TransientValidationDirectory make_transient() {
        auto analysis = destinations::capture_output_directory_identity(analysis_dir);
        EXPECT_TRUE(analysis) << analysis.error();
        auto made = destinations::create_private_nested_output_child(host, root_identity, *analysis, transient(), media());
        EXPECT_TRUE(made) << made.error();
        return {root_identity, *analysis, transient(), made.value_or(destinations::OutputDirectoryIdentity{}), media()};
    }

    destinations::SourceMedium media() const {
        return {source->media_identity().value_or(""), source->media_capacity_bytes().value_or(0)};
    }
};

TEST_F(TransientRelease, RemovesTheTreeWithoutFollowingLinks) {
    auto directory = make_transient();
    // What TestDisk and the requester may leave in it: nested runs, files, links out of it.
    const std::string outside = destination + "/keep.txt";
    std::ofstream(outside) << "keep";
    fs::create_directories(transient() + "/partition-list/deeper");
    std::ofstream(transient() + "/partition-list/testdisk.log") << "log";
    fs::create_symlink(outside, transient() + "/partition-list/deeper/link");
    fs::create_directory_symlink(destination, transient() + "/out");
    ASSERT_TRUE(broker::release_transient_job_directory(host, directory, {kRequester, kRequester}));
    EXPECT_FALSE(exists_no_follow(transient()));
    EXPECT_EQ(contents_of(outside), "keep");
    EXPECT_TRUE(exists_no_follow(analysis_dir));
}

TEST_F(TransientRelease, AReplacedOrMovedDirectoryIsLeftAlone) {
    {
        // Replaced by a file of the requester's.
        auto directory = make_transient();
        ASSERT_EQ(::rmdir(transient().c_str()), 0);
        std::ofstream(transient()) << "mine";
        const auto released = broker::release_transient_job_directory(host, directory, {kRequester, kRequester});
        ASSERT_FALSE(released);
        EXPECT_EQ(released.error().code, BrokerErrorCode::UnsafeDestination);
        EXPECT_EQ(contents_of(transient()), "mine");
        ASSERT_EQ(::unlink(transient().c_str()), 0);
    }
    {
        // Renamed away and a link to another directory put in its place.
        auto directory = make_transient();
        std::ofstream(transient() + "/inside") << "inside";
        const std::string aside = workspace + "/aside";
        ASSERT_EQ(::rename(transient().c_str(), aside.c_str()), 0);
        fs::create_directory_symlink(aside, transient());
        const auto released = broker::release_transient_job_directory(host, directory, {kRequester, kRequester});
        ASSERT_FALSE(released);
        EXPECT_EQ(released.error().code, BrokerErrorCode::UnsafeDestination);
        EXPECT_EQ(contents_of(aside + "/inside"), "inside");
    }
}

// A release refused before the removal leaves the transient directory, and what TestDisk left in
// it, to the requester; the refusal is the check's own.
TEST_F(TransientRelease, ARefusedReleaseHandsTheDirectoryToTheRequester) {
    const struct {
        const char* what;
        std::function<void(broker::TransientValidationDirectory&)> change;
        const char* refused;
    } cases[] = {
        {"the workspace now on the source's drive",
         [](broker::TransientValidationDirectory& t) {
             t.media = {t.workspace.media_identity, t.workspace.media_capacity_bytes};
         },
         "Choose a recovery destination on a different physical drive from the source"},
        {"the workspace's volume no longer the one verified",
         [](broker::TransientValidationDirectory& t) { t.workspace.volume_capacity_bytes += 1; },
         "The recovery destination could not be verified as the originally selected directory and volume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto directory = make_transient();
        fs::create_directories(transient() + "/partition-list");
        std::ofstream(transient() + "/partition-list/testdisk.log") << "log";
        c.change(directory);
        expect_refused(broker::release_transient_job_directory(host, directory, {kRequester, kRequester}), c.refused,
                       BrokerErrorCode::UnsafeDestination, true);
        EXPECT_EQ(contents_of(transient() + "/partition-list/testdisk.log"), "log") << "left in place";
        expect_requesters(transient());
        fs::remove_all(transient());
    }
}

// A removal that fails is tried once more, after the tree was handed to the requester, and only
// while the name still holds the directory that was checked.
TEST_F(TransientRelease, AFailedRemovalIsTriedOnceMoreAfterTheHandOver) {
    const std::string victim = workspace + "/victim";
    const std::string aside = workspace + "/aside";
    const std::string log = transient() + "/partition-list/testdisk.log";
    const struct {
        const char* what;
        int failures;  // removals that fail before the real one runs
        bool swap;     // after the first failure, the requester swaps a directory of root's in
        const char* refused;
        BrokerErrorCode code = BrokerErrorCode::Io;
        bool retryable = false;
    } cases[] = {
        {"fails once", 1, false, nullptr},
        {"fails twice", 2, false, "Could not remove the temporary partition-validation directory"},
        {"fails once, another directory swapped in", 1, true,
         "The output directory no longer matches the originally created directory", BrokerErrorCode::UnsafeDestination,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto directory = make_transient();
        fs::create_directories(transient() + "/partition-list");
        std::ofstream(log) << "log";
        int removals = 0;
        std::vector<uid_t> owners_at_retry;
        auto remove = [&](int dir_fd, const std::string& name,
                          const struct stat& checked) -> oskavel_core::base::errors::IoResult<void> {
            if (removals++ < c.failures) {
                if (c.swap) {
                    EXPECT_EQ(::mkdir(victim.c_str(), 0700), 0);
                    std::ofstream(victim + "/secret") << "root's";
                    EXPECT_EQ(::rename(transient().c_str(), aside.c_str()), 0);
                    EXPECT_EQ(::rename(victim.c_str(), transient().c_str()), 0);
                }
                return oskavel_core::base::errors::fail_errno(EBUSY);
            }
            owners_at_retry = {owner_of(transient()), owner_of(log)};
            return files::remove_same_tree_at(dir_fd, name, checked);
        };
        const auto released =
            broker::release_transient_job_directory(host, directory, {kRequester, kRequester}, remove);
        if (!c.refused) {
            EXPECT_TRUE(released) << released.error().message;
            EXPECT_EQ(removals, 2);
            EXPECT_EQ(owners_at_retry, (std::vector<uid_t>{kRequester, kRequester})) << "handed over first";
            EXPECT_FALSE(exists_no_follow(transient()));
            continue;
        }
        expect_refused(released, c.refused, c.code, c.retryable);
        if (c.swap) {
            EXPECT_EQ(removals, 1);
            EXPECT_EQ(owner_of(transient()), 0u);
            EXPECT_EQ(owner_of(transient() + "/secret"), 0u);
            fs::remove_all(aside);
        } else {
            EXPECT_EQ(removals, 2);
            EXPECT_EQ(owner_of(log), kRequester) << "handed over before the second try";
        }
        fs::remove_all(transient());
    }
}

}  // namespace
