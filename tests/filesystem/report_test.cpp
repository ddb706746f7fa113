/*
 * Checks what the user gets to see of a filesystem analysis. Tables of cases pin down when
 * undelete is offered for a candidate, which reason is given when it is not, and which partition
 * number may be used. Further tests fix the display words, the exact JSON of reports and events
 * with their key order, and the replacement of device paths in diagnostics. The inputs are built
 * in memory from the shared candidate helper, so no disk tool runs.
 */
#include <gtest/gtest.h>

#include "domain/events.hpp"
#include "domain/filesystem/report.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
using namespace filesystem_tests;
using testdisk::TestDiskCandidateSource;
using testdisk::TestDiskFilesystemKind;

// Offered as a reason even when the analysis failed, because finishing it would not make undelete
// available for APFS.
const std::string kApfs =
    "Automatic filesystem undelete is unavailable for APFS. If FileVault is enabled, the physical disk stores "
    "encrypted blocks, so a raw physical-disk analysis may not reveal usable files; use deep carving on the "
    "unlocked logical volume instead.";
const std::string kIncomplete = "Complete the filesystem analysis before starting undelete";
const std::string kSearchOnly =
    "This partition was found only by analysis/search. Automatic undelete requires a partition confirmed in the "
    "current on-disk partition table.";
const std::string kInteractive =
    "TestDisk documents undelete for this filesystem only through interactive file and destination selection; "
    "Oskavel will not synthesize terminal input";
const std::string kNoNumber = "TestDisk did not provide an unambiguous current partition number";

// The first matching rule decides: the override text, APFS, an unfinished analysis, an origin
// other than the partition table, NTFS of low confidence, a missing number, and last the
// filesystems with interactive undelete only. A FAT16 candidate without a number, for example,
// reports the missing number and not the interactive limit. Rows that match two rules are there to
// hold this order.
TEST(CandidateLimitation, RulesInOrder) {
    struct Case {
        const char* name;
        TestDiskFilesystemKind filesystem;
        TestDiskCandidateSource found_by;
        std::optional<std::uint32_t> index;
        bool completed;
        std::optional<std::string> override_text;
        bool supported;
        // No value together with supported == false is a valid outcome: ext4, HFS+, XFS and
        // unknown filesystems are unsupported without a reason being given, and so is NTFS with
        // partition number 0.
        std::optional<std::string> limitation;
        // Comes last with a default, so only the rows about low confidence have to name it.
        testdisk::TestDiskCandidateConfidence confidence = testdisk::TestDiskCandidateConfidence::High;
    };
    using F = TestDiskFilesystemKind;
    const std::string unread(fs::kUnreadNtfsBootSector);
    const auto low = testdisk::TestDiskCandidateConfidence::Low;
    using S = TestDiskCandidateSource;
    const Case cases[] = {
        {"supported NTFS", F::Ntfs, S::PartitionList, 2, true, {}, true, std::nullopt},
        {"override wins", F::Ntfs, S::PartitionList, 2, true, "Encrypted", false, "Encrypted"},
        {"override before APFS", F::Apfs, S::PartitionList, 1, true, "Encrypted", false, "Encrypted"},
        {"cancelled NTFS", F::Ntfs, S::PartitionList, 1, false, {}, false, kIncomplete},
        {"APFS when failed", F::Apfs, S::PartitionList, 1, false, {}, false, kApfs},
        {"APFS when completed", F::Apfs, S::PartitionList, 1, true, {}, false, kApfs},
        {"ext4 when failed", F::Ext4, S::PartitionList, 1, false, {}, false, std::nullopt},
        {"NTFS by deep search", F::Ntfs, S::Search, 1, true, {}, false, kSearchOnly},
        {"FAT32 by analysis", F::Fat32, S::Analyze, std::nullopt, true, {}, false, kSearchOnly},
        {"ext4 by deep search", F::Ext4, S::Search, 1, true, {}, false, std::nullopt},
        {"FAT32 numbered", F::Fat32, S::PartitionList, 3, true, {}, false, kInteractive},
        {"ext2 numbered", F::Ext2, S::PartitionList, 3, true, {}, false, kInteractive},
        {"exFAT numbered", F::ExFat, S::PartitionList, 3, true, {}, false, kInteractive},
        {"ext4 numbered", F::Ext4, S::PartitionList, 3, true, {}, false, std::nullopt},
        {"HFS+ numbered", F::HfsPlus, S::PartitionList, 3, true, {}, false, std::nullopt},
        {"unknown numbered", F::Unknown, S::PartitionList, 3, true, {}, false, std::nullopt},
        {"NTFS numbered 0", F::Ntfs, S::PartitionList, 0, true, {}, false, std::nullopt},
        {"NTFS unnumbered", F::Ntfs, S::PartitionList, std::nullopt, true, {}, false, kNoNumber},
        {"FAT16 unnumbered", F::Fat16, S::PartitionList, std::nullopt, true, {}, false, kNoNumber},
        {"XFS unnumbered", F::Xfs, S::PartitionList, std::nullopt, true, {}, false, std::nullopt},
        // NTFS that only the table's type names: TestDisk read no NTFS boot sector there.
        {"NTFS by its type alone", F::Ntfs, S::PartitionList, 2, true, {}, false, unread, low},
        {"NTFS by its type alone, unnumbered", F::Ntfs, S::PartitionList, std::nullopt, true, {}, false, unread, low},
        {"NTFS by its type alone, found by search", F::Ntfs, S::Search, 2, true, {}, false, kSearchOnly, low},
        {"exFAT of low confidence", F::ExFat, S::PartitionList, 2, true, {}, false, kInteractive, low},
    };
    for (const auto& c : cases) {
        // Position and size stay the same throughout; only the fields a case names can change the
        // outcome.
        auto input = candidate(2048, 2048, c.index);
        input.filesystem = c.filesystem;
        input.found_by = c.found_by;
        input.confidence = c.confidence;
        const auto view = fs::filesystem_candidate_with_limitation(input, c.completed, c.override_text);
        EXPECT_EQ(view.undelete_supported, c.supported) << c.name;
        EXPECT_EQ(view.undelete_limitation, c.limitation) << c.name;
    }
}

// This check stands apart from the limitation shown to the user and has its own wording. The
// origin is judged before the number: a search result without a number gets the search-only
// answer, not the one about an unsafe number.
TEST(VerifiedUndeletePartitionNumber, OnlyNumberedCandidatesOfTheCurrentTable) {
    const std::string search_only =
        "Automatic undelete requires a current partition-table candidate; search-only virtual partitions remain "
        "read-only";
    const std::string unsafe = "TestDisk did not provide a safe current partition number for this candidate";
    struct Case {
        TestDiskCandidateSource found_by;
        std::optional<std::uint32_t> index;
        std::expected<std::uint32_t, std::string> answer;
        testdisk::TestDiskCandidateConfidence confidence = testdisk::TestDiskCandidateConfidence::High;
    };
    // Zero is refused just like a missing number. The last row has a valid number and the right
    // origin, so its low confidence alone causes the refusal; the helper's candidate is NTFS by
    // default.
    const Case cases[] = {
        {TestDiskCandidateSource::PartitionList, 4, 4u},
        {TestDiskCandidateSource::PartitionList, 0, std::unexpected(unsafe)},
        {TestDiskCandidateSource::PartitionList, std::nullopt, std::unexpected(unsafe)},
        {TestDiskCandidateSource::Analyze, 4, std::unexpected(search_only)},
        {TestDiskCandidateSource::Search, std::nullopt, std::unexpected(search_only)},
        {TestDiskCandidateSource::List, 4, std::unexpected(search_only)},
        {TestDiskCandidateSource::Undelete, 4, std::unexpected(search_only)},
        {TestDiskCandidateSource::PartitionList, 4, std::unexpected(std::string(fs::kUnreadNtfsBootSector)),
         testdisk::TestDiskCandidateConfidence::Low},
    };
    for (const auto& c : cases) {
        auto input = candidate(2048, 2048, c.index);
        input.found_by = c.found_by;
        input.confidence = c.confidence;
        // Comparing the whole expected object checks both sides at once: the number on success and
        // the exact text on refusal.
        EXPECT_EQ(fs::verified_undelete_partition_number(input), c.answer);
    }
}

TEST(DisplayWords, EveryEnumerationValueHasItsWord) {
    // The position in the list is cast to the enumeration, so the words must stand in declaration
    // order. A value inserted in the middle shifts all later ones, while one added at the end goes
    // unchecked until its word is added here.
    const std::vector<std::string> filesystems{"NTFS", "exFAT", "FAT12", "FAT16", "FAT32", "ext2",
                                               "ext3", "ext4",  "HFS",   "HFS+",  "APFS",  "Btrfs",
                                               "XFS",  "ReiserFS", "Linux swap", "Unknown filesystem"};
    for (std::size_t i = 0; i < filesystems.size(); ++i)
        EXPECT_EQ(fs::display_word(static_cast<TestDiskFilesystemKind>(i)), filesystems[i]);
    const std::vector<std::string> found_by{"partition-list", "analysis", "deep-search", "file-list", "undelete"};
    for (std::size_t i = 0; i < found_by.size(); ++i)
        EXPECT_EQ(fs::display_word(static_cast<TestDiskCandidateSource>(i)), found_by[i]);
    // The fourth word belongs to the value None, meaning a disk that was examined and has no
    // partition table.
    const std::vector<std::string> tables{"MBR", "GPT", "Apple partition map", "Unpartitioned", "Sun", "Xbox", "Humax"};
    for (std::size_t i = 0; i < tables.size(); ++i)
        EXPECT_EQ(fs::display_word(static_cast<testdisk::TestDiskDetectedPartitionTable>(i)), tables[i]);
}

TEST(AnalysisReport, WritesEveryKeyInOrder) {
    testdisk::TestDiskRunResult run;
    // A cancelled run counts as not completed, which is where the limitation text in the expected
    // candidate comes from.
    run.status = testdisk::TestDiskRunStatus::Cancelled;
    run.detected_partition_table = testdisk::TestDiskDetectedPartitionTable::None;
    run.sector_size = 512;
    // With its optional fields cleared, the candidate must still write each key, as null. The
    // run's sector size of 512 is not copied into the candidate's empty one.
    auto c = candidate(2048, 2048, 1);
    c.label.reset();
    c.sector_size.reset();
    c.byte_offset.reset();
    c.byte_length.reset();
    run.candidates = {c};
    run.diagnostics = {"line"};
    run.capture_truncated = true;
    const auto report = fs::filesystem_report("/images/disk.img", run, std::nullopt);
    EXPECT_EQ(report.to_json(),
              R"({"sourcePath":"/images/disk.img","status":"cancelled","detectedPartitionTable":"Unpartitioned",)"
              R"("sectorSize":512,"candidates":[{"id":"testdisk:2048:2048","index":1,"status":"primary",)"
              R"("filesystem":"NTFS","label":null,"startSector":2048,"endSector":4095,"sectorCount":2048,)"
              R"("sectorSize":null,"byteOffset":null,"byteLength":null,"confidence":"high",)"
              R"("foundBy":"partition-list","virtualOnly":true,"description":"NTFS partition",)"
              R"("undeleteSupported":false,"undeleteLimitation":"Complete the filesystem analysis before starting )"
              R"(undelete"}],"diagnostics":["line"],"captureTruncated":true})");
    // No detected table at all stays empty in the report, unlike None above, which is shown as
    // "Unpartitioned".
    run.detected_partition_table.reset();
    EXPECT_EQ(fs::filesystem_report("x", run, std::nullopt).detected_partition_table, std::nullopt);
}

TEST(FilesystemEvents, PayloadsCarryEveryKeyInOrder) {
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces. An empty message is written as null, not left out.
    EXPECT_EQ((oskavel_desktop::events::FilesystemProgressEvent{"filesystem-1", "analysis", std::nullopt}.to_json()),
              R"({"jobId":"filesystem-1","phase":"analysis","message":null})");
    EXPECT_EQ((fs::FilesystemCompleteEvent{"filesystem-1", std::nullopt,
                                           oskavel_desktop::errors::FrontendError("internal", "Broken", false)}
                   .to_json()),
              R"({"jobId":"filesystem-1","report":null,"error":{"code":"internal","message":"Broken","retryable":false}})");
    // Cancellation has its own flag and leaves the error null, and warnings can still accompany
    // it.
    EXPECT_EQ((fs::FilesystemRecoveryCompleteEvent{"filesystem-recovery-2", "filesystem-1", "/out", true, {"w"},
                                                   std::nullopt}
                   .to_json()),
              R"({"jobId":"filesystem-recovery-2","analysisJobId":"filesystem-1","destination":"/out",)"
              R"("cancelled":true,"warnings":["w"],"error":null})");
}

TEST(DevicePathRedaction, ReplacesEveryOccurrenceWithoutOverlaps) {
    const std::optional<std::string> device = "/dev/rdisk4";
    struct Case {
        std::string text;
        std::optional<std::string> device;
        std::string redacted;
    };
    // The search runs from left to right and goes on after each match: in "aaa" the first two
    // letters are replaced and the third stays, since it cannot form a new match with one already
    // used. A partition suffix such as s1 survives because only the device path itself is matched,
    // and without a device the text comes back unchanged.
    const Case cases[] = {
        {"open /dev/rdisk4 then /dev/rdisk4 again", device, "open [physical device] then [physical device] again"},
        {"/dev/rdisk4s1", device, "[physical device]s1"},
        {"aaaa", std::string("aa"), "[physical device][physical device]"},
        {"aaa", std::string("aa"), "[physical device]a"},
        {"open /dev/rdisk4", std::nullopt, "open /dev/rdisk4"},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::redact_private_device_path(c.text, c.device), c.redacted) << c.text;

    testdisk::TestDiskRunResult run;
    // Holds the same path as the diagnostics to show that the replacement leaves this field alone.
    run.job_directory = "/dev/rdisk4";
    run.diagnostics = {"read /dev/rdisk4", "done"};
    const auto redacted = fs::redact_testdisk_result(run, device);
    EXPECT_EQ(redacted.diagnostics, (std::vector<std::string>{"read [physical device]", "done"}));
    EXPECT_EQ(redacted.job_directory, "/dev/rdisk4") << "only the diagnostics are redacted";
}

}  // namespace
