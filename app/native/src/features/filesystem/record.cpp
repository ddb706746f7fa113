/*
 * Turns a finished partition analysis into a JSON record inside its job directory and back again.
 * On the way out the source and candidates are checked, converted to plain words and numbers,
 * written under a temporary name, synchronized and renamed into place without replacing anything.
 * On the way in the file is opened once, its size is pinned, the bytes are decoded strictly, and
 * into_stored_unvalidated checks that the fields agree with each other before the typed analysis
 * is rebuilt. load_analysis_record then compares the result with the source as it is now; the
 * unvalidated loader leaves that comparison to its caller.
 */
#include "filesystem/record.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "filesystem/report.hpp"
#include "filesystem/workspace.hpp"

namespace oskavel_desktop::filesystem {

namespace json = oskavel_core::base::json;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace errors = oskavel_core::base::errors;
namespace digest = oskavel_core::base::digest;
namespace text = oskavel_core::base::text;
namespace testdisk = oskavel_core::engines::testdisk;

namespace {

// The text is taken by value so that a caller holding an error string can move it in. The result
// converts to whichever expected type the caller returns, as long as its error is a string.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The record's filesystem words; its status, confidence and origin words are the page's.
constexpr std::array<std::string_view, 16> kFilesystemWords{
    "ntfs", "exfat", "fat12", "fat16", "fat32", "ext2", "ext3", "ext4",
    "hfs",  "hfs_plus", "apfs", "btrfs", "xfs", "reiserfs", "linux_swap", "unknown"};

// The enum's numeric value is the index into the word table, so the table must list its words in
// the order of the enumerators. Changing one order without the other would write the wrong word
// without an error.
template <std::size_t N, typename E>
std::string word_of(const std::array<std::string_view, N>& words, E value) {
    // at() throws for an enumerator beyond the end of the table instead of reading past it.
    return std::string(words.at(static_cast<std::size_t>(value)));
}

// The inverse of word_of: the position of the matching word becomes the enum value. The match is
// exact, so "fat12", third in kFilesystemWords, gives the enumerator with value 2, while "FAT12"
// gives nothing.
template <typename E, std::size_t N>
std::optional<E> value_of(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) return static_cast<E>(i);
    return std::nullopt;
}

// Peels digits off the low end and puts each in front of those found before: 305 becomes "5", then
// "05", then "305". std::to_string has no 128-bit form. parse_u128 reads the result back.
std::string decimal(u128 value) {
    // The loop below yields no digit for zero, and parse_u128 refuses an empty string, so a zero
    // timestamp could not be read back without this line.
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
    // Just one sign is dropped: "+5" is 5, "+" alone is left empty and refused, and "++5" fails on
    // its second sign in the loop.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr u128 kMax = ~static_cast<u128>(0);
    u128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, because an unsigned overflow would wrap unnoticed. The
        // largest 128-bit value ends in 455: with the prefix ending in 45 a last digit 5 still
        // fits, while for a 6 the quotient ends in 44, the prefix is larger, and the text is
        // refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The limit counts bytes, not characters, and is inclusive. An embedded NUL is refused because
// system calls taking C strings would stop at it and see a shorter name than the one checked.
bool bounded_identity(const std::string& value, std::size_t max_bytes) {
    return !value.empty() && value.size() <= max_bytes && value.find('\0') == std::string::npos;
}

// A SHA-256 digest has 32 bytes and each takes two hex digits, hence exactly 64 characters.
bool is_sha256_hex(std::string_view value) { return value.size() == 64 && digest::is_lower_hex(value); }

// The order matters: persist_analysis_record_at picks a word with a comparison used as index 0 or
// 1. into_stored_unvalidated compares with the literal "physicalDevice", so a changed spelling
// must be changed there as well.
constexpr std::string_view kSourceKindWords[] = {"logicalVolume", "physicalDevice"};

// Status, filesystem, confidence and found_by stay plain strings here. Their vocabulary is checked
// later by into_candidate, which can then name the field that is wrong.
json::Result<DurablePartitionCandidate> read_candidate(const json::Value& value) {
    DurablePartitionCandidate c;
    // A repeated or unknown key fails the whole read. A key added to to_json must therefore be
    // added to this list too, or the program could not read its own records.
    static constexpr json::Record kRecord{.name = "struct DurablePartitionCandidate",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Refuse};
    auto read = json::read_record(
        value, kRecord,
        {json::field("id", c.id), json::field("index", c.index), json::field("status", c.status),
         json::field("filesystem", c.filesystem), json::field("label", c.label),
         json::field("start_sector", c.start_sector), json::field("end_sector", c.end_sector),
         json::field("sector_count", c.sector_count), json::field("sector_size", c.sector_size),
         json::field("byte_offset", c.byte_offset), json::field("byte_length", c.byte_length),
         json::field("confidence", c.confidence), json::field("found_by", c.found_by),
         json::field("virtual_only", c.virtual_only), json::field("description", c.description)});
    if (!read) return json::fail(std::move(read.error()));
    return c;
}

// Fills the fields one by one without comparing them; which of them must appear together is
// decided in into_stored_unvalidated.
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
                         // Going to an index and back means the string kept is one of the two
                         // table words. into_stored_unvalidated relies on this when it takes every
                         // kind other than "physicalDevice" for a logical volume.
                         auto index = json::variant_index(v, kSourceKindWords);
                         if (!index) return json::fail(std::move(index.error()));
                         return std::string(kSourceKindWords[*index]);
                     }),
         json::field("volume_id", s.volume_id), json::field("backing_device_id", s.backing_device_id),
         json::field("media_identity", s.media_identity)});
    if (!read) return json::fail(std::move(read.error()));
    return s;
}

// Used to make temporary file names distinct, not to date the record.
std::uint64_t now_unix_nanos() {
    // Zeroed first because the result of the clock call is not looked at: a failed call then gives
    // 0 instead of indeterminate bytes.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A clock set before 1970 has negative seconds, which the unsigned conversion below would turn
    // into a huge number.
    if (now.tv_sec < 0) return 0;
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005. The
    // result fits until the year 2554.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Shared by the two refusals of the loader: a symbolic link at the record's name, and a file that
// is not regular, is empty or is over the limit.
constexpr std::string_view kNotSafeFile = "The persisted filesystem-analysis record is not a safe file";

}  // namespace

// Enumerators become words and everything else is copied unchanged. Nothing is validated here;
// persist_analysis_record_at checks the candidates before it converts them.
DurablePartitionCandidate DurablePartitionCandidate::from_candidate(const TestDiskPartitionCandidate& c) {
    return DurablePartitionCandidate{
        .id = c.id,
        .index = c.index,
        .status = word_of(kCandidateStatusWords, c.status),
        .filesystem = word_of(kFilesystemWords, c.filesystem),
        .label = c.label,
        .start_sector = c.start_sector,
        .end_sector = c.end_sector,
        .sector_count = c.sector_count,
        .sector_size = c.sector_size,
        .byte_offset = c.byte_offset,
        .byte_length = c.byte_length,
        .confidence = word_of(kConfidenceWords, c.confidence),
        .found_by = word_of(kFoundByWords, c.found_by),
        .virtual_only = c.virtual_only,
        .description = c.description,
    };
}

// Consumes the object, since the strings are moved out. All four words are looked up before the
// first move, so a refused candidate is still whole. Sector and byte ranges are not judged here
// but by validate_partition_candidates once the entire list is converted.
std::expected<TestDiskPartitionCandidate, std::string> DurablePartitionCandidate::into_candidate() && {
    auto status = value_of<testdisk::TestDiskCandidateStatus>(kCandidateStatusWords, this->status);
    if (!status) return refuse("The persisted candidate status is invalid");
    auto fs = value_of<testdisk::TestDiskFilesystemKind>(kFilesystemWords, filesystem);
    if (!fs) return refuse("The persisted candidate filesystem is invalid");
    auto conf = value_of<testdisk::TestDiskCandidateConfidence>(kConfidenceWords, confidence);
    if (!conf) return refuse("The persisted candidate confidence is invalid");
    auto source = value_of<testdisk::TestDiskCandidateSource>(kFoundByWords, found_by);
    if (!source) return refuse("The persisted candidate source is invalid");
    return TestDiskPartitionCandidate{
        .id = std::move(id),
        .index = index,
        .status = *status,
        .filesystem = *fs,
        .label = std::move(label),
        .start_sector = start_sector,
        .end_sector = end_sector,
        .sector_count = sector_count,
        .sector_size = sector_size,
        .byte_offset = byte_offset,
        .byte_length = byte_length,
        .confidence = *conf,
        .found_by = *source,
        .virtual_only = virtual_only,
        .description = std::move(description),
    };
}

// The keys must match the field lists of the readers above, letter for letter, because those
// refuse any key they do not know.
std::string DurableFilesystemAnalysis::to_json() const {
    json::Writer out;
    out.begin_object().key("version").unsigned_integer(version).key("job_id").string(job_id);
    out.key("source").begin_object();
    out.key("canonical_path").string(source.canonical_path).key("size").unsigned_integer(source.size);
    // The modification time is written as a string of decimal digits because it is a 128-bit
    // value, wider than common JSON number types hold exactly.
    out.key("modified_unix_nanos").string(source.modified_unix_nanos).key("sample_sha256").string(source.sample_sha256);
    out.key("source_kind").optional_string(source.source_kind).key("volume_id").optional_string(source.volume_id);
    out.key("backing_device_id").optional_string(source.backing_device_id);
    out.key("media_identity").optional_string(source.media_identity);
    out.end_object();
    out.key("candidates").begin_array();
    for (const auto& c : candidates) {
        out.begin_object();
        out.key("id").string(c.id).key("index").optional_unsigned(c.index).key("status").string(c.status);
        out.key("filesystem").string(c.filesystem).key("label").optional_string(c.label);
        out.key("start_sector").unsigned_integer(c.start_sector).key("end_sector").unsigned_integer(c.end_sector);
        out.key("sector_count").unsigned_integer(c.sector_count).key("sector_size").optional_unsigned(c.sector_size);
        out.key("byte_offset").optional_unsigned(c.byte_offset).key("byte_length").optional_unsigned(c.byte_length);
        out.key("confidence").string(c.confidence).key("found_by").string(c.found_by);
        out.key("virtual_only").boolean(c.virtual_only).key("description").string(c.description);
        out.end_object();
    }
    out.end_array().end_object();
    return out.take();
}

// Checks the shape alone. A record of another version with the same fields passes here and is
// refused by into_stored_unvalidated with its version number; one with other fields already fails
// here.
json::Result<DurableFilesystemAnalysis> DurableFilesystemAnalysis::read(const json::Value& value) {
    DurableFilesystemAnalysis record;
    static constexpr json::Record kRecord{.name = "struct DurableFilesystemAnalysis",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Refuse};
    auto read = json::read_record(value, kRecord,
                                  {json::field("version", record.version), json::field("job_id", record.job_id),
                                   json::field("source", record.source, &read_source),
                                   json::field("candidates", record.candidates, [](const json::Value& v) {
                                       return json::as_array(v, &read_candidate);
                                   })});
    if (!read) return json::fail(std::move(read.error()));
    return record;
}

// Goes from bytes to the plain record and no further: the job, the version and the identities are
// still unchecked. Text that is not JSON and JSON of the wrong shape share one message prefix,
// followed by the parser's or reader's own words.
std::expected<DurableFilesystemAnalysis, std::string> decode_analysis_record(std::string_view bytes) {
    // The limit applies to the parsed tree, which can take far more memory than its text when that
    // consists of many tiny values.
    auto value = json::parse(bytes, {.max_kept_bytes = kAnalysisRecordTreeLimit});
    if (!value) return refuse("The filesystem-analysis record is invalid: " + value.error().to_string());
    auto record = DurableFilesystemAnalysis::read(*value);
    if (!record) return refuse("The filesystem-analysis record is invalid: " + record.error().to_string());
    return std::move(*record);
}

std::expected<StoredFilesystemAnalysis, std::string> DurableFilesystemAnalysis::into_stored_unvalidated(
    std::string_view expected_job_id) && {
    // From here on the record must be consistent in itself. A disk image has no volume id, backing
    // device id, media identity or source kind. A physical device has the first three, a zero
    // timestamp, and optionally a kind. The present state of the disk is not looked at.
    if (!is_valid_analysis_job_id(expected_job_id)) return refuse("The filesystem analysis job id is invalid");
    if (version != 1) return refuse("Unsupported filesystem-analysis record version " + std::to_string(version));
    if (job_id != expected_job_id) return refuse("The filesystem-analysis record belongs to a different job");
    if (!bounded_identity(source.canonical_path, 32768)) return refuse("The persisted disk-image path is invalid");
    if (source.size == 0) return refuse("The persisted disk-image size is invalid");
    const auto nanos = parse_u128(source.modified_unix_nanos);
    if (!nanos) return refuse("The persisted disk-image modification time is invalid");
    if (!is_sha256_hex(source.sample_sha256)) return refuse("The persisted disk-image fingerprint is invalid");
    // Comparing the two presence flags accepts both or neither. Together with the media identity
    // comparison below, the three device fields stand or fall as a group.
    if (source.volume_id.has_value() != source.backing_device_id.has_value())
        return refuse("The persisted physical-device identity is incomplete");
    // This rule runs one way: a kind without a volume id is refused, while a device record without
    // a kind is accepted and keeps an empty kind.
    if (!source.volume_id && source.source_kind) return refuse("The persisted physical-device source kind is incomplete");
    if (source.volume_id.has_value() != source.media_identity.has_value())
        return refuse("The persisted physical-device media identity is incomplete; run analysis again");
    // Reached with the three fields all present or all absent. The ids may have up to 160 bytes
    // each, so 160 passes and 161 does not, and the media identity has to be a SHA-256 digest.
    if ((source.volume_id && !bounded_identity(*source.volume_id, 160)) ||
        (source.backing_device_id && !bounded_identity(*source.backing_device_id, 160)) ||
        (source.media_identity && !is_sha256_hex(*source.media_identity))) {
        return refuse("The persisted physical-device identity is invalid");
    }
    // For a device the timestamp must be zero: "0" passes and "1" is refused. A disk image may
    // have any value that parses.
    if (source.volume_id && *nanos != 0) return refuse("The persisted physical-device timestamp is invalid");
    // Comes before the reserve below, so that the record cannot ask for more room than
    // kMaxCandidates entries need.
    if (candidates.size() > kMaxCandidates) return refuse("The filesystem-analysis record has too many candidates");
    std::vector<TestDiskPartitionCandidate> converted;
    converted.reserve(candidates.size());
    for (auto& c : candidates) {
        // Empties the record's own candidate. After a refusal halfway through, the record is
        // partly moved from, which the rvalue qualifier of this method allows.
        auto candidate = std::move(c).into_candidate();
        if (!candidate) return refuse(std::move(candidate.error()));
        converted.push_back(std::move(*candidate));
    }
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
    // source_kind is the one optional not moved into the fingerprint above, because its word still
    // has to be turned into the enum here.
    if (source.source_kind) {
        fingerprint.source_kind = *source.source_kind == "physicalDevice" ? PrivilegedSourceKind::PhysicalDevice
                                                                          : PrivilegedSourceKind::LogicalVolume;
    }
    // Measured against the size in the record, not the size of the disk today.
    // load_analysis_record repeats this once the source has been compared.
    if (auto valid = validate_partition_candidates(converted, fingerprint.size); !valid) return refuse(valid.error());
    return StoredFilesystemAnalysis::unvalidated(std::move(fingerprint), std::move(converted));
}

namespace {

// Everything by name inside the open job directory: a directory swapped at its path meanwhile
// receives nothing.
std::expected<void, std::string> publish(int job_dir, const std::string& temporary, const std::string& bytes,
                                         const RecordSeam& seam) {
    const std::string final_name(kAnalysisRecordName);
    // Exclusive creation fails if the name is already there, so an existing file or link under the
    // temporary name is never written through.
    auto created = files::create_exclusive_at(job_dir, temporary, 0600, O_WRONLY);
    if (!created) return refuse("Could not create the analysis record: " + created.error().text());
    // The mode must not depend on the umask of the moment.
    ::fchmod(created->get(), 0600);
    if (auto written = files::write_all(created->get(), bytes); !written)
        return refuse("Could not write the analysis record: " + written.error().text());
    // Synchronized before the rename: otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (auto synced = files::sync_all(created->get()); !synced)
        return refuse("Could not synchronize the analysis record: " + synced.error().text());
    // Closed by hand because some filesystems report a failed write only at close, and a
    // destructor could not pass that on.
    if (auto closed = created->close(); !closed)
        return refuse("Could not synchronize the analysis record: " + closed.error().text());
    // At this moment the temporary file is complete and the final name has not yet been claimed by
    // this write.
    if (seam.before_publish) seam.before_publish();
    // Never over another file: a record that appeared since the look stays, and this write fails.
    if (auto renamed = files::rename_no_replace(job_dir, temporary, job_dir, final_name); !renamed) {
        if (renamed.error().kind == errors::IoErrorKind::AlreadyExists)
            return refuse("A filesystem-analysis record already exists for this job");
        return refuse("Could not publish the analysis record: " + renamed.error().text());
    }
    (void)files::sync_all(job_dir);
    // Looks at what the final name holds now, without following a link. The file already has that
    // name, so a refusal from here on does not take it back; the caller's cleanup names the
    // temporary file alone.
    auto status = files::status_no_follow_at(job_dir, final_name);
    if (!status) return refuse("Could not verify the analysis record: " + status.error().text());
    if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) != bytes.size())
        return refuse("The published filesystem-analysis record is invalid");
    return {};
}

}  // namespace

std::expected<void, std::string> persist_analysis_record_at(const volumes::tools::Host& host, int job_directory,
                                                            std::string_view job_id,
                                                            const StoredFilesystemAnalysis& analysis,
                                                            const RecordSeam& seam) {
    // Everything that can be refused is refused before the first file is created. The directory
    // descriptor is borrowed: it is used for each file operation but not closed here.
    if (!is_valid_analysis_job_id(job_id)) return refuse("The filesystem analysis job id is invalid");
    const auto& fp = analysis.fingerprint();
    // The source must still match its fingerprint at the moment of writing, since loading makes
    // the same comparison and would refuse the record.
    if (auto current = fp.validate_current(host); !current) return refuse(std::move(current.error()));
    if (auto valid = validate_partition_candidates(analysis.candidates(), fp.size); !valid) return refuse(valid.error());
    // JSON strings are Unicode, so a path with other bytes could not be written and read back
    // unchanged.
    if (!text::is_valid_utf8(fp.canonical_path)) return refuse("The disk-image path is not valid Unicode");
    // The same bounds as in into_stored_unvalidated, so that a path accepted for writing is not
    // refused for its length or a NUL on reading.
    if (fp.canonical_path.size() > 32768 || fp.canonical_path.find('\0') != std::string::npos)
        return refuse("The disk-image path is too long or contains invalid data");
    // The version keeps the default of its type. It has to be 1 for the record to load, because
    // into_stored_unvalidated accepts no other.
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
    // The comparison serves as the index: false picks word 0, "logicalVolume", and true picks word
    // 1, "physicalDevice".
    if (fp.source_kind)
        record.source.source_kind = std::string(kSourceKindWords[*fp.source_kind == PrivilegedSourceKind::PhysicalDevice]);
    record.candidates.reserve(analysis.candidates().size());
    for (const auto& c : analysis.candidates()) record.candidates.push_back(DurablePartitionCandidate::from_candidate(c));
    const std::string bytes = record.to_json();
    // The loader refuses files over the same limit, so a larger record would be published but
    // could never be opened.
    if (bytes.empty() || bytes.size() > kAnalysisRecordLimit)
        return refuse("The filesystem-analysis record exceeds the safe size limit");

    // An early answer before anything is written; a record that appears after this look is still
    // caught by the rename in publish. Links are not followed, so even a dangling link counts as
    // an existing record.
    auto existing = files::status_no_follow_at(job_directory, std::string(kAnalysisRecordName));
    if (existing) return refuse("A filesystem-analysis record already exists for this job");
    // Only "not found" means the name is free. A permission or device error says nothing about it
    // and must not be taken for absence.
    if (existing.error().kind != errors::IoErrorKind::NotFound)
        return refuse("Could not inspect the filesystem-analysis record path: " + existing.error().text());
    // Process id and nanoseconds keep concurrent writers and repeated attempts apart. The file
    // lies in the job directory itself because a rename works only within one filesystem.
    const std::string temporary = "." + std::string(kAnalysisRecordName) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(now_unix_nanos());
    auto published = publish(job_directory, temporary, bytes, seam);
    // Best effort: the failure reported is the one from publish, whatever happens to the leftover.
    // If the rename had already happened, the temporary name no longer exists.
    if (!published) (void)files::unlink_at(job_directory, temporary);
    return published;
}

std::expected<void, std::string> persist_analysis_record(const volumes::tools::Host& host, const std::string& root,
                                                         std::string_view job_id, const StoredFilesystemAnalysis& analysis,
                                                         const RecordSeam& seam) {
    // The directory is validated by path once and then used through its descriptor. The opened
    // handle has to live until the call below returns, because that call merely borrows it.
    auto job_dir = validated_analysis_job_directory(root, job_id);
    if (!job_dir) return refuse(std::move(job_dir.error()));
    auto opened = files::open_directory(*job_dir);
    if (!opened) return refuse("Could not open the filesystem-analysis directory: " + opened.error().text());
    return persist_analysis_record_at(host, opened->fd.get(), job_id, analysis, seam);
}

// One open without following a link and without waiting on a FIFO; the descriptor is judged, so
// nothing swapped in at the name after a look can be read instead.
std::expected<StoredFilesystemAnalysis, std::string> load_analysis_record_unvalidated(const std::string& root,
                                                                                      std::string_view job_id,
                                                                                      const RecordSeam& seam) {
    auto job_dir = validated_analysis_job_directory(root, job_id);
    if (!job_dir) return refuse(std::move(job_dir.error()));
    const std::string path = paths::join(*job_dir, kAnalysisRecordName);
    auto opened = files::open_no_follow(path, O_RDONLY);
    if (!opened) {
        // ELOOP is what the system reports when a no-follow open meets a symbolic link as the last
        // part of the path.
        if (opened.error().os_code == ELOOP) return refuse(std::string(kNotSafeFile));
        if (opened.error().kind == errors::IoErrorKind::NotFound)
            return refuse("The completed filesystem analysis could not be reopened: " + opened.error().text());
        return refuse("Could not open the filesystem-analysis record: " + opened.error().text());
    }
    const auto& first = opened->status;
    // The lower bound is tested before the cast, as a negative size would turn into a huge
    // unsigned one. The upper bound caps how much is read into memory.
    if (!S_ISREG(first.st_mode) || first.st_size < 1 || static_cast<std::uint64_t>(first.st_size) > kAnalysisRecordLimit)
        return refuse(std::string(kNotSafeFile));
    const auto size = static_cast<std::size_t>(first.st_size);
    if (seam.after_open) seam.after_open();
    // Asks the same descriptor again, since the size seen at the open decides how much is read
    // below. A file that grew or shrank in between is refused before reading.
    struct stat again {};
    if (::fstat(opened->fd.get(), &again) != 0)
        return refuse("Could not inspect the open analysis record: " + errors::from_errno(errno).text());
    if (!S_ISREG(again.st_mode) || static_cast<std::size_t>(again.st_size) != size)
        return refuse("The filesystem-analysis record changed while being opened");
    auto bytes = files::read_to_end(opened->fd.get(), size);
    if (!bytes) {
        if (bytes.error().kind == errors::IoErrorKind::InvalidData)
            return refuse("The filesystem-analysis record changed or exceeded its limit");
        return refuse("Could not read the filesystem-analysis record: " + bytes.error().text());
    }
    opened->fd.reset();
    // Fewer bytes than expected mean the file was cut after the second look; a partial record is
    // not decoded.
    if (bytes->size() != size) return refuse("The filesystem-analysis record changed or exceeded its limit");
    auto record = decode_analysis_record(*bytes);
    if (!record) return refuse(std::move(record.error()));
    return std::move(*record).into_stored_unvalidated(job_id);
}

std::expected<StoredFilesystemAnalysis, std::string> load_analysis_record(const volumes::tools::Host& host,
                                                                          const std::string& root,
                                                                          std::string_view job_id) {
    // The hook argument keeps its default here. This step yields a record that is consistent in
    // itself, and the two checks below tie it to the source as it is now.
    auto analysis = load_analysis_record_unvalidated(root, job_id);
    if (!analysis) return analysis;
    // The source comes first: the candidate check uses the recorded size, which describes the
    // present source only after this comparison has passed.
    if (auto current = analysis->fingerprint().validate_current(host); !current) return refuse(std::move(current.error()));
    if (auto valid = validate_partition_candidates(analysis->candidates(), analysis->fingerprint().size); !valid)
        return refuse(valid.error());
    return analysis;
}

}  // namespace oskavel_desktop::filesystem
