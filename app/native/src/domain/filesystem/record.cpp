/*
 * Saves a finished filesystem analysis as a JSON record in its job directory and reads it back.
 * Writing checks the source and the candidates, then publishes the bytes through a temporary file
 * renamed into place, never over an existing record. Reading goes the other way: the open
 * descriptor is checked for type and size, the bytes are parsed strictly, and
 * into_stored_unvalidated applies the rules on the values. That path does not look at the source
 * itself; load_analysis_record adds the comparison. Writer and reader share word tables and size
 * limits, so a change to the format has to fit both.
 */
#include "domain/filesystem/record.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/filesystem/report.hpp"
#include "domain/filesystem/workspace.hpp"

namespace oskavel_desktop::filesystem {

namespace json = oskavel_core::base::json;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace io = oskavel_core::base::errors;
namespace digest = oskavel_core::base::digest;
namespace text = oskavel_core::base::text;
namespace testdisk = oskavel_core::engines::testdisk;

namespace {

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// The record's filesystem words; its status, confidence and origin words are the page's.
constexpr std::array<std::string_view, 16> kFilesystemWords{
    "ntfs", "exfat", "fat12", "fat16", "fat32", "ext2", "ext3", "ext4",
    "hfs",  "hfs_plus", "apfs", "btrfs", "xfs", "reiserfs", "linux_swap", "unknown"};

// Refusals of a word the record does not know, in the order a candidate's words are checked.
constexpr std::array<std::string_view, 4> kUnknownWord{
    "The persisted candidate status is invalid", "The persisted candidate filesystem is invalid",
    "The persisted candidate confidence is invalid", "The persisted candidate source is invalid"};

// A candidate's enumeration as the record spells it, and its refusal in kUnknownWord.
struct StoredWords {
    // A word's position is the numeric value of its enumerator, so the words must follow the order
    // of the enum. Swapping two would change the meaning of records already stored.
    std::span<const std::string_view> words;
    std::size_t refusal = 0;
};
// The overloads are picked by the argument's type and its value is ignored, which lets the reader
// pass a member it has not filled yet just to find its table.
StoredWords stored_words(testdisk::TestDiskCandidateStatus) { return {kCandidateStatusWords, 0}; }
StoredWords stored_words(testdisk::TestDiskFilesystemKind) { return {kFilesystemWords, 1}; }
StoredWords stored_words(testdisk::TestDiskCandidateConfidence) { return {kConfidenceWords, 2}; }
StoredWords stored_words(testdisk::TestDiskCandidateSource) { return {kFoundByWords, 3}; }

// The inverse of the search in read_candidate. A new enumerator needs its word at the matching
// position, or the index runs past the table.
template <typename E>
std::string_view stored_word(E value) {
    return stored_words(value).words[static_cast<std::size_t>(value)];
}

// Takes digits from the low end and puts each in front: 305 gives "5", then "05", then "305". Zero
// needs its own case because the loop would not run and would leave an empty string, which
// parse_u128 refuses.
std::string decimal(u128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

// One optional "+", then one or more digits, no overflow of 128 bits.
std::optional<u128> parse_u128(std::string_view text) {
    // Drops a single sign, so "+5" reads as 5, while "+" alone is left empty and "++5" fails on
    // its second sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr u128 kMax = ~static_cast<u128>(0);
    u128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. The largest
        // value ends in 5: with all its other digits read, a last digit 5 gives a limit equal to
        // `value` and passes, while a 6 lowers the limit by one and is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The limit counts bytes, not characters. An embedded NUL is refused because C calls would stop
// there and see a shorter name than the one recorded.
bool bounded_identity(const std::string& value, std::size_t max_bytes) {
    return !value.empty() && value.size() <= max_bytes && value.find('\0') == std::string::npos;
}

bool is_sha256_hex(std::string_view value) { return value.size() == 64 && digest::is_lower_hex(value); }

// The order matters: persist_analysis_record_at indexes this table with a bool that is true for a
// physical device, so logicalVolume must stay at 0 and physicalDevice at 1.
constexpr std::string_view kSourceKindWords[] = {"logicalVolume", "physicalDevice"};

// A word the record does not know leaves its member as it was and names its refusal in
// `unknown_word`, the first of the candidate's in the order they are checked.
json::Result<TestDiskPartitionCandidate> read_candidate(const json::Value& value,
                                                        std::optional<std::size_t>& unknown_word) {
    TestDiskPartitionCandidate c;
    static constexpr json::Record kRecord{.name = "struct DurablePartitionCandidate",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Refuse};
    auto read = testdisk::read_fields(
        value, kRecord, c, testdisk::CandidateKeys::Stored,
        [&unknown_word](const json::Value& v, auto& member) -> json::Result<void> {
            // A value that is not a string fails the whole parse, unlike a string that is merely
            // unknown.
            auto word = json::as_string(v);
            if (!word) return json::fail(std::move(word.error()));
            const StoredWords stored = stored_words(member);
            const auto found = std::find(stored.words.begin(), stored.words.end(), *word);
            // The offset in the table is cast back to the enum, so "exfat", found at 1, becomes
            // the enumerator with value 1. Otherwise the lowest refusal wins: an unknown
            // confidence (2) met before an unknown status (0) leaves min(2, 0) = 0, the status
            // message, whatever order the words are met in.
            if (found != stored.words.end())
                member = static_cast<std::remove_cvref_t<decltype(member)>>(found - stored.words.begin());
            else unknown_word = std::min(unknown_word.value_or(stored.refusal), stored.refusal);
            return {};
        });
    // A candidate with an unknown word still counts as read. Its refusal waits until
    // into_stored_unvalidated has passed the version and job checks, so a record with another
    // version number is refused for that first.
    if (!read) return json::fail(std::move(read.error()));
    return c;
}

// Checks the shape only: duplicate and unknown keys are refused, while lengths, digests and the
// pairing of the identity members wait for into_stored_unvalidated.
json::Result<DurableAnalysisSource> read_source(const json::Value& value) {
    DurableAnalysisSource s;
    static constexpr json::Record kRecord{.name = "struct DurableAnalysisSource",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Refuse};
    auto read = json::read_record(
        value, kRecord,
        {json::field("canonical_path", s.canonical_path), json::field("size", s.size),
         json::field("modified_unix_nanos", s.modified_unix_nanos), json::field("sample_sha256", s.sample_sha256),
         json::field("source_kind", s.source_kind,
                     [](const json::Value& v) -> json::Result<std::string> {
                         // An unknown kind fails the parse at once, where an unknown candidate
                         // word is merely remembered. What is kept is the table's own word, so
                         // later code has just two spellings to tell apart.
                         auto index = json::variant_index(v, kSourceKindWords);
                         if (!index) return json::fail(std::move(index.error()));
                         return std::string(kSourceKindWords[*index]);
                     }),
         json::field("volume_id", s.volume_id), json::field("backing_device_id", s.backing_device_id),
         json::field("media_identity", s.media_identity)});
    if (!read) return json::fail(std::move(read.error()));
    return s;
}

// Serves to make the temporary file's name distinct; nothing stored in the record depends on it.
std::uint64_t now_unix_nanos() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A clock set before 1970 gives negative seconds, which the cast below would turn into a huge
    // number.
    if (now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

constexpr std::string_view kNotSafeFile = "The persisted filesystem-analysis record is not a safe file";

}  // namespace

// The keys must match those in `read`, which refuses unknown ones: a key added here alone would
// make new records unreadable. unknown_candidate_word is not written, being a finding of the
// reader.
std::string DurableFilesystemAnalysis::to_json() const {
    json::Writer out;
    out.begin_object().key("version").unsigned_integer(version).key("job_id").string(job_id);
    out.key("source").begin_object();
    out.key("canonical_path").string(source.canonical_path).key("size").unsigned_integer(source.size);
    // The modification time is a 128-bit count in the fingerprint, so it travels as decimal text,
    // made by `decimal` and turned back by parse_u128.
    out.key("modified_unix_nanos").string(source.modified_unix_nanos).key("sample_sha256").string(source.sample_sha256);
    out.key("source_kind").optional_string(source.source_kind).key("volume_id").optional_string(source.volume_id);
    out.key("backing_device_id").optional_string(source.backing_device_id);
    out.key("media_identity").optional_string(source.media_identity);
    out.end_object();
    out.key("candidates").begin_array();
    for (const auto& c : candidates) {
        out.begin_object();
        // The same key set as in read_candidate, CandidateKeys::Stored, has to be used here so
        // that both sides agree on the members.
        testdisk::write_fields(out, c, testdisk::CandidateKeys::Stored, [](auto value) { return stored_word(value); });
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

json::Result<DurableFilesystemAnalysis> DurableFilesystemAnalysis::read(const json::Value& value) {
    DurableFilesystemAnalysis record;
    static constexpr json::Record kRecord{.name = "struct DurableFilesystemAnalysis",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Refuse};
    auto read = json::read_record(value, kRecord,
                                  {json::field("version", record.version), json::field("job_id", record.job_id),
                                   json::field("source", record.source, &read_source),
                                   json::field("candidates", record.candidates, [&](const json::Value& v) {
                                       return json::as_array(v, [&](const json::Value& item) {
                                           std::optional<std::size_t> unknown;
                                           auto candidate = read_candidate(item, unknown);
                                           // Keeps the first candidate's finding: if the second
                                           // candidate has an unknown confidence and the third an
                                           // unknown status, the confidence is reported. The
                                           // candidate is still returned, with that member at its
                                           // default, and the finding later stops the record from
                                           // being used.
                                           if (unknown && !record.unknown_candidate_word)
                                               record.unknown_candidate_word = std::string(kUnknownWord[*unknown]);
                                           return candidate;
                                       });
                                   })});
    if (!read) return json::fail(std::move(read.error()));
    return record;
}

// Success means that the text parsed and has the right shape, not that it belongs to the expected
// job or holds usable values. The size of the parsed tree is capped separately from that of the
// file.
errors::Result<DurableFilesystemAnalysis> decode_analysis_record(std::string_view bytes) {
    auto value = json::parse(bytes, {.max_kept_bytes = kAnalysisRecordTreeLimit});
    if (!value) return refuse(Code::Io, "The filesystem-analysis record is invalid: " + value.error().to_string());
    auto record = DurableFilesystemAnalysis::read(*value);
    if (!record) return refuse(Code::Io, "The filesystem-analysis record is invalid: " + record.error().to_string());
    return std::move(*record);
}

errors::Result<StoredFilesystemAnalysis> DurableFilesystemAnalysis::into_stored_unvalidated(
    std::string_view expected_job_id) && {
    // The checks run before the strings are moved out, apart from the one on the candidates at the
    // end, whose failure leaves the record already spent. "Unvalidated" concerns the source, which
    // is not looked at here.
    if (!is_valid_analysis_job_id(expected_job_id)) {
        return refuse(Code::Io, "The filesystem analysis job id is invalid");
    }
    // Tested ahead of the other members, since their meaning depends on the version.
    if (version != 1) {
        return refuse(Code::SourceUnsupported,
                      "Unsupported filesystem-analysis record version " + std::to_string(version));
    }
    if (job_id != expected_job_id) return refuse(Code::Io, "The filesystem-analysis record belongs to a different job");
    // The same 32768-byte bound that persist_analysis_record_at applies, so a path that could be
    // written can be read back.
    if (!bounded_identity(source.canonical_path, 32768)) {
        return refuse(Code::Io, "The persisted disk-image path is invalid");
    }
    if (source.size == 0) return refuse(Code::Io, "The persisted disk-image size is invalid");
    const auto nanos = parse_u128(source.modified_unix_nanos);
    if (!nanos) return refuse(Code::Io, "The persisted disk-image modification time is invalid");
    if (!is_sha256_hex(source.sample_sha256)) {
        return refuse(Code::Io, "The persisted disk-image fingerprint is invalid");
    }
    // The volume id, the backing device id and the media identity come together or not at all.
    // This test and the one on media_identity below enforce it, both measured against volume_id,
    // whose presence is what makes a source live.
    if (source.volume_id.has_value() != source.backing_device_id.has_value())
        return refuse(Code::Io, "The persisted physical-device identity is incomplete");
    // The reverse is allowed: a live source without a kind passes, and its fingerprint keeps
    // source_kind empty.
    if (!source.volume_id && source.source_kind) {
        return refuse(Code::Io, "The persisted physical-device source kind is incomplete");
    }
    if (source.volume_id.has_value() != source.media_identity.has_value())
        return refuse(Code::Io, "The persisted physical-device media identity is incomplete; run analysis again");
    // By now the three are all present or all absent, so these tests bind a live source and let an
    // image through.
    if ((source.volume_id && !bounded_identity(*source.volume_id, 160)) ||
        (source.backing_device_id && !bounded_identity(*source.backing_device_id, 160)) ||
        (source.media_identity && !is_sha256_hex(*source.media_identity))) {
        return refuse(Code::Io, "The persisted physical-device identity is invalid");
    }
    // A live fingerprint carries 0 as its time, so another number contradicts the volume id beside
    // it.
    if (source.volume_id && *nanos != 0) return refuse(Code::Io, "The persisted physical-device timestamp is invalid");
    if (candidates.size() > kMaxCandidates) {
        return refuse(Code::Io, "The filesystem-analysis record has too many candidates");
    }
    if (unknown_candidate_word) return refuse(Code::Io, *unknown_candidate_word);
    // `size` is copied and source_kind is left in place, because the statement below still reads
    // the kind from `source`.
    AnalysisSourceFingerprint fingerprint{
        .canonical_path = std::move(source.canonical_path),
        .size = source.size,
        .modified_unix_nanos = *nanos,
        .sample_sha256 = std::move(source.sample_sha256),
        .source_kind = std::nullopt,
        .volume_id = std::move(source.volume_id),
        .backing_device_id = std::move(source.backing_device_id),
        .media_identity = std::move(source.media_identity),
    };
    if (source.source_kind) {
        // read_source lets in just the two words of kSourceKindWords, so whatever is not
        // physicalDevice is logicalVolume.
        fingerprint.source_kind = *source.source_kind == "physicalDevice" ? PrivilegedSourceKind::PhysicalDevice
                                                                          : PrivilegedSourceKind::LogicalVolume;
    }
    // Takes the size from the fingerprint as the bound, and comes before the candidates are moved
    // into the result.
    if (auto valid = validate_partition_candidates(candidates, fingerprint.size); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return StoredFilesystemAnalysis::unvalidated(std::move(fingerprint), std::move(candidates));
}

namespace {

// Everything by name inside the open job directory: a directory swapped at its path meanwhile
// receives nothing.
errors::Result<void> publish(int job_dir, const std::string& temporary, const std::string& bytes,
                             const RecordSeam& seam) {
    const std::string final_name(kAnalysisRecordName);
    // Exclusive creation fails if the name is taken, so a file or link already there is not
    // written through.
    auto created = files::create_exclusive_at(job_dir, temporary, 0600, O_WRONLY);
    if (!created) {
        return refuse_system(Code::Io,
                             "Could not create the analysis record: " + created.error().text(),
                             created.error().os_code);
    }
    // The mode must not depend on the umask of the moment.
    ::fchmod(created->get(), 0600);
    if (auto written = files::write_all(created->get(), bytes); !written)
        return refuse_system(Code::Io,
                             "Could not write the analysis record: " + written.error().text(),
                             written.error().os_code);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial record.
    if (auto synced = files::sync_all(created->get()); !synced)
        return refuse_system(Code::Io,
                             "Could not synchronize the analysis record: " + synced.error().text(),
                             synced.error().os_code);
    // Closed by hand because an error at this point would be lost in a destructor, and the rename
    // must not follow it.
    if (auto closed = created->close(); !closed)
        return refuse_system(Code::Io,
                             "Could not synchronize the analysis record: " + closed.error().text(),
                             closed.error().os_code);
    // Runs with the temporary file complete and closed but the final name not yet taken, the
    // moment at which another writer could step in.
    if (seam.before_publish) seam.before_publish();
    // Never over another file: a record that appeared since the look stays, and this write fails.
    if (auto renamed = files::rename_no_replace(job_dir, temporary, job_dir, final_name); !renamed) {
        // A lost race gets the same message as the earlier look in persist_analysis_record_at, so
        // callers see one refusal for both.
        if (renamed.error().kind == io::IoErrorKind::AlreadyExists)
            return refuse(Code::Io, "A filesystem-analysis record already exists for this job");
        return refuse_system(Code::Io,
                             "Could not publish the analysis record: " + renamed.error().text(),
                             renamed.error().os_code);
    }
    (void)files::sync_all(job_dir);
    // Looks at the final name without following a link, to confirm that what now stands there is a
    // regular file of the length written. The content is not read again.
    auto status = files::status_no_follow_at(job_dir, final_name);
    if (!status) {
        return refuse_system(Code::Io,
                             "Could not verify the analysis record: " + status.error().text(),
                             status.error().os_code);
    }
    if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) != bytes.size())
        return refuse(Code::Io, "The published filesystem-analysis record is invalid");
    return {};
}

}  // namespace

errors::Result<void> persist_analysis_record_at(const volumes::tools::Host& host, int job_directory,
                                                std::string_view job_id,
                                                const StoredFilesystemAnalysis& analysis,
                                                const RecordSeam& seam) {
    // `job_directory` is borrowed and stays open for the caller. The checks on the id, source,
    // candidates, path and size all come before a file is created, so a refusal by them leaves the
    // directory untouched.
    if (!is_valid_analysis_job_id(job_id)) return refuse(Code::Io, "The filesystem analysis job id is invalid");
    const auto& fp = analysis.fingerprint();
    // Captures the source again, so an analysis whose source changed during the run is not
    // recorded as if it still applied.
    if (auto current = fp.validate_current(host); !current) return std::unexpected(std::move(current.error()));
    if (auto valid = validate_partition_candidates(analysis.candidates(), fp.size); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The path goes into the record as a JSON string, which has to be valid Unicode, while a path
    // on disk may be arbitrary bytes.
    if (!text::is_valid_utf8(fp.canonical_path)) return refuse(Code::Io, "The disk-image path is not valid Unicode");
    if (fp.canonical_path.size() > 32768 || fp.canonical_path.find('\0') != std::string::npos)
        return refuse(Code::Io, "The disk-image path is too long or contains invalid data");
    DurableFilesystemAnalysis record;
    record.job_id = std::string(job_id);
    record.source = DurableAnalysisSource{
        .canonical_path = fp.canonical_path,
        .size = fp.size,
        .modified_unix_nanos = decimal(fp.modified_unix_nanos),
        .sample_sha256 = fp.sample_sha256,
        .source_kind = std::nullopt,
        .volume_id = fp.volume_id,
        .backing_device_id = fp.backing_device_id,
        .media_identity = fp.media_identity,
    };
    // The comparison yields false or true and is used as index 0 or 1 into kSourceKindWords.
    if (fp.source_kind)
        record.source.source_kind = std::string(kSourceKindWords[*fp.source_kind == PrivilegedSourceKind::PhysicalDevice]);
    record.candidates = analysis.candidates();
    const std::string bytes = record.to_json();
    // The loader refuses anything above the same limit, so a larger record would be written and
    // then never load.
    if (bytes.empty() || bytes.size() > kAnalysisRecordLimit)
        return refuse(Code::Io, "The filesystem-analysis record exceeds the safe size limit");

    // Success is the bad case here: something already has the name, even if it is a dangling link.
    // NotFound alone lets the write go on. The rename in `publish` repeats the test atomically, as
    // a record may still appear in between.
    auto existing = files::status_no_follow_at(job_directory, std::string(kAnalysisRecordName));
    if (existing) return refuse(Code::Io, "A filesystem-analysis record already exists for this job");
    if (existing.error().kind != io::IoErrorKind::NotFound)
        return refuse_system(Code::Io,
                             "Could not inspect the filesystem-analysis record path: " + existing.error().text(),
                             existing.error().os_code);
    // The process id separates concurrent processes and the time separates attempts within one:
    // process 4242 at nanosecond 1700000000000000005 gives a name ending in
    // ".tmp-4242-1700000000000000005".
    const std::string temporary = "." + std::string(kAnalysisRecordName) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(now_unix_nanos());
    auto published = publish(job_directory, temporary, bytes, seam);
    // Clears what a failure before the rename left behind. After the rename the temporary name is
    // gone and there is nothing to remove, so the result is dropped and the original failure is
    // returned.
    if (!published) (void)files::unlink_at(job_directory, temporary);
    return published;
}

errors::Result<void> persist_analysis_record(const volumes::tools::Host& host, const std::string& root,
                                             std::string_view job_id, const StoredFilesystemAnalysis& analysis,
                                             const RecordSeam& seam) {
    auto job_dir = validated_analysis_job_directory(root, job_id);
    if (!job_dir) return std::unexpected(std::move(job_dir.error()));
    auto opened = files::open_directory(*job_dir);
    if (!opened) {
        return refuse_system(Code::Io,
                             "Could not open the filesystem-analysis directory: " + opened.error().text(),
                             opened.error().os_code);
    }
    // `opened` owns the descriptor and must outlive this call, which receives the bare number.
    return persist_analysis_record_at(host, opened->fd.get(), job_id, analysis, seam);
}

// One open without following a link and without waiting on a FIFO; the descriptor is judged, so
// nothing swapped in at the name after a look can be read instead.
errors::Result<StoredFilesystemAnalysis> load_analysis_record_unvalidated(const std::string& root,
                                                                          std::string_view job_id,
                                                                          const RecordSeam& seam) {
    auto job_dir = validated_analysis_job_directory(root, job_id);
    if (!job_dir) return std::unexpected(std::move(job_dir.error()));
    const std::string path = paths::join(*job_dir, kAnalysisRecordName);
    auto opened = files::open_no_follow(path, O_RDONLY);
    if (!opened) {
        // ELOOP is how the system reports a link at the final name when links are not followed, so
        // it is refused like any other unsuitable file.
        if (opened.error().os_code == ELOOP) return refuse(Code::Io, kNotSafeFile);
        if (opened.error().kind == io::IoErrorKind::NotFound)
            return refuse_system(Code::Io,
                                 "The completed filesystem analysis could not be reopened: " + opened.error().text(),
                                 opened.error().os_code);
        return refuse_system(Code::Io,
                             "Could not open the filesystem-analysis record: " + opened.error().text(),
                             opened.error().os_code);
    }
    const auto& first = opened->status;
    // Bounds the size before anything is read. Testing for less than 1 first also keeps a negative
    // size from turning into a huge one in the cast.
    if (!S_ISREG(first.st_mode) || first.st_size < 1 || static_cast<std::uint64_t>(first.st_size) > kAnalysisRecordLimit)
        return refuse(Code::Io, kNotSafeFile);
    const auto size = static_cast<std::size_t>(first.st_size);
    // Runs between the two looks at the descriptor, so a change made here has to be caught by the
    // second.
    if (seam.after_open) seam.after_open();
    struct stat again {};
    if (::fstat(opened->fd.get(), &again) != 0) {
        // Saved at once, because building the message below may call functions that overwrite
        // errno.
        const int code = errno;
        return refuse_system(Code::Io,
                             "Could not inspect the open analysis record: " + io::from_errno(code).text(),
                             code);
    }
    // Detects a file that grew or shrank since it was opened. A rewrite of the same length passes
    // this test and is left to the parser and the later checks.
    if (!S_ISREG(again.st_mode) || static_cast<std::size_t>(again.st_size) != size)
        return refuse(Code::SourceChanged, "The filesystem-analysis record changed while being opened");
    // The size already checked is also the limit for the read, so a file growing meanwhile cannot
    // bring in more than was agreed.
    auto bytes = files::read_to_end(opened->fd.get(), size);
    if (!bytes) {
        if (bytes.error().kind == io::IoErrorKind::InvalidData)
            return refuse(Code::Io, "The filesystem-analysis record changed or exceeded its limit");
        return refuse_system(Code::Io,
                             "Could not read the filesystem-analysis record: " + bytes.error().text(),
                             bytes.error().os_code);
    }
    opened->fd.reset();
    // Covers the opposite case, a file cut short after the second look, which reads without an
    // error but yields fewer bytes.
    if (bytes->size() != size) return refuse(Code::Io, "The filesystem-analysis record changed or exceeded its limit");
    auto record = decode_analysis_record(*bytes);
    if (!record) return std::unexpected(std::move(record.error()));
    // Passing the requested id refuses a record copied in from another job's directory.
    return std::move(*record).into_stored_unvalidated(job_id);
}

// Use this when the result will be acted on: it reads the source again through `host`, so it fails
// if the disk or image is absent or has changed, where the unvalidated load would still succeed.
errors::Result<StoredFilesystemAnalysis> load_analysis_record(const volumes::tools::Host& host,
                                                              const std::string& root,
                                                              std::string_view job_id) {
    auto analysis = load_analysis_record_unvalidated(root, job_id);
    if (!analysis) return analysis;
    if (auto current = analysis->fingerprint().validate_current(host); !current) {
        return std::unexpected(std::move(current.error()));
    }
    if (auto valid = validate_partition_candidates(analysis->candidates(), analysis->fingerprint().size); !valid)
        return std::unexpected(std::move(valid.error()));
    return analysis;
}

}  // namespace oskavel_desktop::filesystem
