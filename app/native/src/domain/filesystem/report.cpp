/*
 * Turns the result of a TestDisk run into the report and event JSON that the page receives.
 * filesystem_report copies the run's fields and passes its candidates through
 * filesystem_candidate_with_limitation, which decides whether undelete is offered and, if not,
 * which reason to show. That decision and verified_undelete_partition_number rest on the same
 * unread-NTFS test, so an offer is not made for a partition whose number would then be refused.
 * Redaction is a separate step: report building copies diagnostics as they are, so
 * redact_testdisk_result has to run first where the device path must stay private.
 */
#include "domain/filesystem/report.hpp"

#include <array>

#include "domain/filesystem/testdisk_runs.hpp"

namespace oskavel_desktop::filesystem {

namespace json = oskavel_core::base::json;
using testdisk::TestDiskCandidateSource;
using testdisk::TestDiskFilesystemKind;

namespace {

// Indexed by the enumerations' declaration order, so every value has its word.
constexpr std::array<std::string_view, 16> kFilesystemWords{
    "NTFS", "exFAT", "FAT12", "FAT16", "FAT32", "ext2", "ext3", "ext4",
    "HFS",  "HFS+",  "APFS",  "Btrfs", "XFS",   "ReiserFS", "Linux swap", "Unknown filesystem"};
constexpr std::array<std::string_view, 7> kTableWords{"MBR", "GPT", "Apple partition map", "Unpartitioned",
                                                      "Sun", "Xbox", "Humax"};
constexpr std::array<std::string_view, 3> kRunStatusWords{"completed", "cancelled", "failed"};

// The array size is not tied to the enumeration at compile time. A value beyond the table makes
// at() throw std::out_of_range instead of reading past the end, so a new enumerator needs its word
// added at the matching position.
template <std::size_t N, typename E>
std::string_view word(const std::array<std::string_view, N>& words, E value) {
    return words.at(static_cast<std::size_t>(value));
}

constexpr std::string_view kApfsLimitation =
    "Automatic filesystem undelete is unavailable for APFS. If FileVault is enabled, the physical disk stores "
    "encrypted blocks, so a raw physical-disk analysis may not reveal usable files; use deep carving on the "
    "unlocked logical volume instead.";

// NTFS that only the table's type names: the parse leaves it low until TestDisk reads NTFS there,
// and TestDisk's undelete cannot open a partition whose boot sector does not read.
bool unread_ntfs(const testdisk::TestDiskPartitionCandidate& c) {
    return c.filesystem == TestDiskFilesystemKind::Ntfs && c.confidence == testdisk::TestDiskCandidateConfidence::Low;
}

// The first matching reason wins, so the order of the tests matters. A filesystem that
// undelete_filesystem does not know, such as ext4, usually ends with no reason at all, although
// undelete is not offered for it either.
std::optional<std::string> limitation(const testdisk::TestDiskPartitionCandidate& c, bool completed) {
    const bool undeletable = undelete_filesystem(c.filesystem).has_value();
    // Tested ahead of completion, so the APFS explanation also appears for cancelled and failed
    // runs. undelete_filesystem has no entry for APFS, so the later tests would give it no reason.
    if (c.filesystem == TestDiskFilesystemKind::Apfs) return std::string(kApfsLimitation);
    if (!completed) {
        if (undeletable) return "Complete the filesystem analysis before starting undelete";
        return std::nullopt;
    }
    // A FAT32 candidate from a deep search stops here even if it carries an index, because only
    // the partition list confirms an entry of the current table.
    if (c.found_by != TestDiskCandidateSource::PartitionList && undeletable) {
        return "This partition was found only by analysis/search. Automatic undelete requires a partition confirmed "
               "in the current on-disk partition table.";
    }
    // Has to come before the index test: an unread NTFS entry with index 2 would otherwise return
    // no reason there, while verified_undelete_partition_number still refuses it.
    if (unread_ntfs(c)) return std::string(kUnreadNtfsBootSector);
    if (c.index) {
        // An ext2 or FAT entry with a number gets this text, since
        // filesystem_candidate_with_limitation offers the automatic undelete for NTFS alone.
        if (undeletable && c.filesystem != TestDiskFilesystemKind::Ntfs) return std::string(kInteractiveUndeleteOnly);
        return std::nullopt;
    }
    if (undeletable) return "TestDisk did not provide an unambiguous current partition number";
    return std::nullopt;
}

// Writes exactly one value in either case, so the caller must already have written the key.
void write_error(json::Writer& out, const std::optional<errors::FrontendError>& error) {
    if (error) error->write(out);
    else out.null();
}

}  // namespace

// The status, confidence and found-by words come from the tables shared with the analysis record,
// so editing one of those changes more than the display. The other three tables are local to the
// page's wording.
std::string_view display_word(testdisk::TestDiskCandidateStatus status) { return word(kCandidateStatusWords, status); }
std::string_view display_word(TestDiskFilesystemKind filesystem) { return word(kFilesystemWords, filesystem); }
std::string_view display_word(testdisk::TestDiskCandidateConfidence confidence) {
    return word(kConfidenceWords, confidence);
}
std::string_view display_word(TestDiskCandidateSource found_by) { return word(kFoundByWords, found_by); }
std::string_view display_word(testdisk::TestDiskDetectedPartitionTable table) { return word(kTableWords, table); }
std::string_view display_word(testdisk::TestDiskRunStatus status) { return word(kRunStatusWords, status); }

// Does not test for NTFS itself: a listed ext2 candidate with index 2 returns 2. Callers that need
// NTFS must check the filesystem as well, as filesystem_candidate_with_limitation does.
errors::Result<std::uint32_t> verified_undelete_partition_number(
    const testdisk::TestDiskPartitionCandidate& candidate) {
    if (candidate.found_by != TestDiskCandidateSource::PartitionList) {
        return errors::refuse(errors::Code::Io,
                              "Automatic undelete requires a current partition-table candidate; search-only virtual "
                              "partitions remain read-only");
    }
    if (unread_ntfs(candidate)) return errors::refuse(errors::Code::Io, kUnreadNtfsBootSector);
    // An index of 0 is refused in the same way as a missing one.
    if (candidate.index && *candidate.index != 0) return *candidate.index;
    return errors::refuse(errors::Code::Io, "TestDisk did not provide a safe current partition number for this candidate");
}

FilesystemPartitionCandidate filesystem_candidate_with_limitation(const testdisk::TestDiskPartitionCandidate& c,
                                                                  bool completed,
                                                                  const std::optional<std::string>& limitation_override) {
    FilesystemPartitionCandidate view{.candidate = c};
    // An override replaces the computed reason and returns early, leaving undelete_supported at
    // its default of false, so an overridden candidate is never offered for undelete.
    if (limitation_override) {
        view.undelete_limitation = limitation_override;
        return view;
    }
    view.undelete_limitation = limitation(c, completed);
    view.undelete_supported = completed && c.filesystem == TestDiskFilesystemKind::Ntfs &&
                              verified_undelete_partition_number(c).has_value();
    return view;
}

FilesystemAnalysisReport filesystem_report(std::string source_path, const testdisk::TestDiskRunResult& result,
                                           const std::optional<std::string>& limitation_override) {
    FilesystemAnalysisReport report{
        .source_path = std::move(source_path),
        .status = std::string(display_word(result.status)),
        .detected_partition_table = std::nullopt,
        .sector_size = result.sector_size,
        .candidates = {},
        .diagnostics = result.diagnostics,
        .capture_truncated = result.capture_truncated,
    };
    if (result.detected_partition_table)
        report.detected_partition_table = std::string(display_word(*result.detected_partition_table));
    // Cancelled and failed runs still report the candidates they found, but none of them can be
    // offered for undelete.
    const bool completed = result.status == testdisk::TestDiskRunStatus::Completed;
    report.candidates.reserve(result.candidates.size());
    for (const auto& c : result.candidates)
        report.candidates.push_back(filesystem_candidate_with_limitation(c, completed, limitation_override));
    return report;
}

std::string redact_private_device_path(std::string_view text, const std::optional<std::string>& device_path) {
    // An empty path must leave here: find would match it at the same position each time, from
    // would not advance, and the loop below would never end.
    if (!device_path || device_path->empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    // from is the first input position not yet copied. With "/dev/disk4" in "open /dev/disk4: ok",
    // the match is at 5, "open " and the placeholder are appended, from becomes 15, and ": ok"
    // follows as the tail. The match is plain text, so "/dev/disk4s1" becomes "[physical
    // device]s1".
    std::size_t from = 0;
    for (auto at = text.find(*device_path); at != std::string_view::npos; at = text.find(*device_path, from)) {
        out.append(text.substr(from, at - from)).append("[physical device]");
        from = at + device_path->size();
    }
    // Copies the whole text when nothing matched. A match at the very end leaves from equal to the
    // size, for which substr gives an empty view.
    out.append(text.substr(from));
    return out;
}

// Rewrites the diagnostics only; candidates and the other fields pass through unchanged.
testdisk::TestDiskRunResult redact_testdisk_result(testdisk::TestDiskRunResult result,
                                                   const std::optional<std::string>& device_path) {
    for (auto& line : result.diagnostics) line = redact_private_device_path(line, device_path);
    return result;
}

void FilesystemPartitionCandidate::write(json::Writer& out) const {
    out.begin_object();
    // The candidate's fields go into the object opened above, beside the undelete keys, not into a
    // nested one. The generic lambda is needed because an overloaded name cannot be passed as an
    // argument; it picks display_word by each value's type.
    testdisk::write_fields(out, candidate, testdisk::CandidateKeys::Result, [](auto value) { return display_word(value); });
    out.key("undeleteSupported").boolean(undelete_supported);
    out.key("undeleteLimitation").optional_string(undelete_limitation);
    out.end_object();
}

// Writes one complete object, so it serves both as the whole document in to_json and as the
// "report" value inside FilesystemCompleteEvent.
void FilesystemAnalysisReport::write(json::Writer& out) const {
    out.begin_object();
    out.key("sourcePath").string(source_path);
    out.key("status").string(status);
    out.key("detectedPartitionTable").optional_string(detected_partition_table);
    out.key("sectorSize").optional_unsigned(sector_size);
    out.key("candidates").begin_array();
    for (const auto& c : candidates) c.write(out);
    out.end_array();
    out.key("diagnostics").begin_array();
    for (const auto& line : diagnostics) out.string(line);
    out.end_array();
    out.key("captureTruncated").boolean(capture_truncated);
    out.end_object();
}

std::string FilesystemAnalysisReport::to_json() const {
    json::Writer out;
    write(out);
    return out.take();
}

// Both "report" and "error" are present in each payload, with null for the one that is not set.
std::string FilesystemCompleteEvent::to_json() const {
    json::Writer out;
    out.begin_object().key("jobId").string(job_id).key("report");
    if (report) report->write(out);
    else out.null();
    out.key("error");
    write_error(out, error);
    out.end_object();
    return out.take();
}

std::string FilesystemRecoveryCompleteEvent::to_json() const {
    json::Writer out;
    out.begin_object().key("jobId").string(job_id).key("analysisJobId").string(analysis_job_id);
    out.key("destination").string(destination).key("cancelled").boolean(cancelled).key("warnings").begin_array();
    for (const auto& w : warnings) out.string(w);
    out.end_array().key("error");
    write_error(out, error);
    // Tests whether a count exists, not its value, so a run that restored 0 files still writes the
    // key.
    if (restored_count) out.key("restoredCount").unsigned_integer(*restored_count);
    out.end_object();
    return out.take();
}

}  // namespace oskavel_desktop::filesystem
