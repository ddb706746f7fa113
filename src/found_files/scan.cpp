/*
 * Walks a directory tree, judges each regular file by its name and a bounded sample of its bytes,
 * and hands the resulting recovery items to a sink in batches. scan_directory checks the limits,
 * resolves the root and then pulls entries one at a time from DirectoryWalker. Each regular file
 * goes to inspect_file, which picks a format, collects evidence sentences and a confidence, and
 * sends Office extensions on to inspect_open_xml. The walker keeps a stack of directory frames
 * under a cap on open handles: when the cap is reached it reads an older listing into memory, and
 * it verifies a directory's identity if it must open it again. Problems with single entries become
 * warnings, while a bad argument or a failing sink ends the scan with an error.
 */
#include "found_files/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "formats/matcher.hpp"
#include "formats/probe.hpp"
#include "formats/sniff.hpp"

namespace oskavel_core::found_files::scan {

namespace errors = base::errors;
namespace files = base::files;
namespace text = base::text;
using formats::types::Bytes;
using formats::types::FormatKind;
using formats::types::FormatSpec;
using models::PreviewKind;
using models::RecoveryOrigin;

namespace {

// Compared with an extension that inspect_file has already lowercased, so entries here must be
// lowercase and carry no dot.
constexpr std::string_view kArtifactExtensions[] = {"asd", "wbk", "xlk", "tmp", "xar"};
// The separators on both sides make a marker match a whole directory name:
// "/home/u/AutoRecovery/a.doc" matches once lowercased, "/home/u/autorecovery-old/a.doc" does not.
// The backslash forms match names that contain literal backslashes.
constexpr std::string_view kArtifactPathMarkers[] = {"/autorecovery/", "\\autorecovery\\", "/unsavedfiles/",
                                                     "\\unsavedfiles\\"};

// Clamps at the maximum instead of wrapping. The test subtracts from the maximum because a + b
// itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Three independent signs, any one of which is enough: the extension, the start of the file name,
// or a marker directory anywhere in the path. The path is the full one, so directories above the
// scan root count as well, and a scan started inside such a directory marks all its files.
bool is_office_artifact(const std::optional<std::string>& extension, std::string_view file_name,
                        std::string_view path) {
    if (extension && std::find(std::begin(kArtifactExtensions), std::end(kArtifactExtensions), *extension) !=
                         std::end(kArtifactExtensions)) {
        return true;
    }
    // A name that is not valid UTF-8 becomes empty here and so matches neither prefix. The path
    // test below still applies to it, on a lossy conversion.
    const std::string name = text::is_valid_utf8(file_name) ? text::ascii_lowercase(file_name) : std::string();
    if (name.starts_with("autorecovery save of") || name.starts_with("unsaved")) return true;
    const std::string lowered = text::ascii_lowercase(text::utf8_lossy(path));
    return std::any_of(std::begin(kArtifactPathMarkers), std::end(kArtifactPathMarkers),
                       [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

// Row order decides when several rows pass. The plain function pointer means only lambdas without
// captures can be given; null means no row passed.
const FormatSpec* first_row(std::span<const FormatSpec* const> rows, bool (*test)(const FormatSpec&)) {
    for (const FormatSpec* row : rows) {
        if (test(*row)) return row;
    }
    return nullptr;
}

// No bounds check: the caller must know that at + 1 is inside the span, and for le32 that at + 3
// is.
std::uint16_t le16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t le32(Bytes b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

// Closed means the directory was walked and its entry count agrees with the record. Unvalidated
// means that the bytes in hand do not allow a verdict, which is not held against the file.
// Inconsistent means that the record is absent or contradicts the file.
enum class Directory { Closed, Unvalidated, Inconsistent };

// Finds the end-of-central-directory record in the tail and walks the central directory it names.
Directory judge_central_directory(Bytes prefix, Bytes tail, std::uint64_t size) {
    // The fixed part of the end record is 22 bytes, so a shorter tail cannot hold one. The check
    // also keeps the subtraction below from wrapping.
    if (tail.size() < 22) return Directory::Inconsistent;
    std::optional<std::size_t> record;
    // Counts down from the last position where a record fits, since the record sits at the end of
    // an archive. The decrement happens inside the test, so position 0 is tried too without the
    // unsigned index wrapping: a 22-byte tail starts at 1 and makes exactly one pass, with p equal
    // to 0.
    for (std::size_t p = tail.size() - 22 + 1; p-- > 0;) {
        // The signature alone is not enough, as the same four bytes can occur in a comment or in
        // file data. The record's own comment length at p + 20 must also lead exactly to the end
        // of the tail.
        if (tail[p] == 0x50 && tail[p + 1] == 0x4B && tail[p + 2] == 0x05 && tail[p + 3] == 0x06 &&
            p + 22 + le16(tail, p + 20) == tail.size()) {
            record = p;
            break;
        }
    }
    if (!record) return Directory::Inconsistent;
    const std::size_t p = *record;
    // Both disk numbers must be zero and the entry count for this disk must equal the total, which
    // rules out archives split over several volumes.
    if (le16(tail, p + 4) != 0 || le16(tail, p + 6) != 0 || le16(tail, p + 8) != le16(tail, p + 10)) {
        return Directory::Inconsistent;
    }
    const std::uint64_t total = le16(tail, p + 10);
    const std::uint64_t directory_size = le32(tail, p + 12);
    const std::uint64_t directory_offset = le32(tail, p + 16);
    if (total == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        return Directory::Unvalidated;  // ZIP64: the real values live in records we do not read
    }
    const std::uint64_t tail_start = size - tail.size();
    const std::uint64_t record_offset = tail_start + p;
    // The directory must end exactly where the record begins. With a 1000-byte file and no comment
    // the record is at 978, so an offset of 878 with a size of 100 passes, while a gap or cut
    // bytes between them fail. The sum cannot overflow, as both terms come from 32-bit fields.
    if (directory_offset + directory_size != record_offset) return Directory::Inconsistent;
    // An empty archive is consistent only when its directory takes no bytes; there is nothing to
    // walk.
    if (total == 0) return directory_size == 0 ? Directory::Closed : Directory::Inconsistent;

    Bytes directory;
    // The directory ends at the record, so if the prefix reaches that far it holds the whole
    // directory, and the file offset is the index. In the tail the offset must first be made
    // relative to tail_start. A directory that begins before the tail and ends beyond the prefix
    // is in neither sample as a whole and cannot be walked.
    if (record_offset <= prefix.size()) {
        directory = prefix.subspan(directory_offset, directory_size);
    } else if (directory_offset >= tail_start) {
        directory = tail.subspan(directory_offset - tail_start, directory_size);
    } else {
        return Directory::Unvalidated;
    }
    std::uint64_t count = 0;
    std::size_t at = 0;
    while (at < directory.size()) {
        // An entry header has 46 fixed bytes. Checking that they remain before looking at the
        // signature keeps the reads here and in the length sum below inside the span.
        if (directory.size() - at < 46 || directory[at] != 0x50 || directory[at + 1] != 0x4B ||
            directory[at + 2] != 0x01 || directory[at + 3] != 0x02) {
            return Directory::Inconsistent;
        }
        // The name, extra field and comment follow the fixed part, each with its own 16-bit
        // length. A name of 8 bytes with no extra field or comment gives 54, and the next header
        // must start there.
        const std::size_t length = 46 + std::size_t{le16(directory, at + 28)} + le16(directory, at + 30) +
                                   le16(directory, at + 32);
        // The length is compared with what remains before the position moves, so the position
        // never passes the end and the subtraction in the loop stays valid.
        if (length > directory.size() - at || ++count > 65535) return Directory::Inconsistent;
        at += length;
    }
    return count == total ? Directory::Closed : Directory::Inconsistent;
}

// Maps a lowercase extension to the package kind its contents should show. No value means that the
// extension promises nothing specific, and inspect_open_xml then goes by the sniffed kind alone.
std::optional<formats::sniff::SniffKind> expected_package(const std::optional<std::string>& extension) {
    using formats::sniff::SniffKind;
    static constexpr std::string_view kWord[] = {"docx", "docm", "dotx", "dotm"};
    static constexpr std::string_view kSheet[] = {"xlsx", "xlsm", "xlsb", "xltx", "xltm", "xlam"};
    static constexpr std::string_view kSlides[] = {"pptx", "pptm", "potx", "potm", "ppsx", "ppsm", "ppam", "sldx", "sldm"};
    if (!extension) return std::nullopt;
    auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), *extension) != std::end(list); };
    if (in(kWord)) return SniffKind::WordPackage;
    if (in(kSheet)) return SniffKind::SpreadsheetPackage;
    if (in(kSlides)) return SniffKind::PresentationPackage;
    return std::nullopt;
}

// Camera raw formats built on TIFF (NEF, ARW, PEF, DNG, …) begin with a plain TIFF header, so a
// TIFF signature is all their bytes can show at the start.
bool tiff_based(const FormatSpec& row) { return row.family == formats::types::FormatFamily::Tiff; }

// A row "agrees" with the signature when it names the same format or a known refinement of it.
bool agrees(const FormatSpec& row, const FormatSpec& matched) {
    if (row.id == matched.id) return true;
    if (matched.id == "zip") return row.id == "openxml" || row.id == "opendocument";
    if (matched.id == "iso-bmff") return row.id == "iso-video";
    if (matched.id == "tiff") return tiff_based(row);
    return false;
}

// The separator test keeps a root from matching a sibling with a longer name: with root "/data",
// "/data/a" gives "a", but "/database/a" comes back unchanged. The root "/" needs its own case
// because it already ends in the separator.
std::string relative_to(const std::string& path, const std::string& root) {
    if (root == "/" && path.starts_with('/')) return path.substr(1);
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
        return path.substr(root.size() + 1);
    }
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const FormatSpec* preferred_container_subtype(const FormatSpec& best,
                                              std::span<const FormatSpec* const> extension_rows) {
    // Many formats share these container signatures, so the bytes name only the container and the
    // extension rows choose the format inside it. Null means there is no better choice, and
    // inspect_file then keeps the matched container itself.
    if (best.id == "iso-bmff") {
        return first_row(extension_rows, [](const FormatSpec& r) { return r.kind == FormatKind::Video; });
    }
    if (best.id == "zip") {
        return first_row(extension_rows,
                         [](const FormatSpec& r) { return r.id == "opendocument" || r.id == "openxml"; });
    }
    if (best.id == "tiff") return first_row(extension_rows, tiff_based);
    return nullptr;
}

// The extension matters only for documents, where it separates plain text from the rest; it is
// expected in lowercase. Audio shares the video preview.
PreviewKind preview_kind(FormatKind kind, const std::optional<std::string>& extension) {
    static constexpr std::string_view kTextExtensions[] = {"md",  "ts",  "json", "yaml", "txt",
                                                           "csv", "tsv", "xml",  "yml",  "log"};
    switch (kind) {
        case FormatKind::StillImage:
        case FormatKind::RawImage: return PreviewKind::Image;
        case FormatKind::Video:
        case FormatKind::Audio: return PreviewKind::Video;
        case FormatKind::Document:
            if (extension && std::find(std::begin(kTextExtensions), std::end(kTextExtensions), *extension) !=
                                 std::end(kTextExtensions)) {
                return PreviewKind::Text;
            }
            return PreviewKind::Document;
        default: return PreviewKind::Unsupported;
    }
}

// Builds an identifier from path, size and modification time with fixed hasher arguments, so an
// unchanged file gets the same one in each scan. Changing the order or the width of what is
// written here changes the identifiers of all files.
std::string stable_id(std::string_view relative_path, std::uint64_t size, std::optional<std::uint64_t> modified_ms) {
    base::digest::SipHasher hasher(0, 0, 1, 3);
    // The path is hashed by components, so "a//b" and "a/./b" give the same identifier as "a/b".
    const std::string_view bytes = relative_path;
    // The components are written without separators, so "ab/c" and "a/bc" feed the hasher the same
    // bytes. This running value tells them apart because it mixes in each length in turn: it ends
    // as 2^62 + 2^61 for the first and 2^63 + 2^60 for the second.
    std::uint64_t hashed = 0;
    auto take = [&](std::string_view component) {
        hasher.write(component);
        hashed = std::rotr(hashed + component.size(), 2);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '/') continue;
        // An empty component, as between the slashes of "a//b", is skipped because i equals start.
        if (i > start) take(bytes.substr(start, i - start));
        start = i + 1;
        const std::string_view rest = bytes.substr(start);
        // Steps over a "." component after a slash. In "a/./b" the start moves from 2 to 3, the
        // slash at 3 then closes an empty component, and "b" follows. A "." at the very start of
        // the path is not reached by this and is hashed, and ".." is kept.
        if (rest == "." || rest.starts_with("./")) start += 1;
    }
    if (start < bytes.size()) take(bytes.substr(start));
    hasher.write_u64_le(hashed);
    hasher.write_u64_le(size);
    // The leading 1 or 0 keeps a file without a time apart from one whose time is 0.
    if (modified_ms) {
        hasher.write_u64_le(1);
        hasher.write_u64_le(*modified_ms);
    } else {
        hasher.write_u64_le(0);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "file-";
    const std::uint64_t digest = hasher.finish();
    // Sixteen digits from the highest nibble down, with leading zeros kept, so identifiers have a
    // fixed length.
    for (int shift = 60; shift >= 0; shift -= 4) id.push_back(kHex[(digest >> shift) & 0xF]);
    return id;
}

// Gives no value for times before 1970 or beyond 64 bits of milliseconds. Fractions are cut, not
// rounded: 5 s and 1,999,999 ns give 5001.
std::optional<std::uint64_t> system_time_millis(const struct timespec& time) {
    if (time.tv_sec < 0 || time.tv_nsec < 0) return std::nullopt;
    const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
    if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
    const std::uint64_t millis = static_cast<std::uint64_t>(time.tv_nsec) / 1000000;
    if (seconds * 1000 > std::numeric_limits<std::uint64_t>::max() - millis) return std::nullopt;
    return seconds * 1000 + millis;
}

// Appends evidence as each check is reached and stops at the first one that settles the matter.
// The result is Low or Medium, never High, because member data is not decompressed or checked. An
// error is returned only when reading the tail fails; a malformed package is a Low result.
IoResult<Confidence> inspect_open_xml(const std::string& path, int fd, std::uint64_t size, Bytes prefix,
                                      const std::optional<std::string>& extension,
                                      std::vector<std::string>& evidence) {
    (void)path;  // the open descriptor is what is read; the path only names it
    using formats::sniff::SniffKind;
    if (prefix.size() < 4 || prefix[0] != 0x50 || prefix[1] != 0x4B || prefix[2] != 0x03 || prefix[3] != 0x04) {
        evidence.emplace_back("Office extension is present, but the required ZIP signature is missing");
        return Confidence::Low;
    }
    evidence.emplace_back("Matched the ZIP container signature used by modern Office files");

    // The smaller of the two keeps the offset below from wrapping for short files; for those the
    // tail is the whole file and overlaps the prefix.
    const std::uint64_t tail_length = std::min(size, kOpenXmlTailLimit);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_length));
    auto got = files::read_at(fd, tail, size - tail_length);
    if (!got) return errors::fail(std::move(got.error()));
    // Keeps only the bytes actually read, so zero filler is not taken for file content.
    tail.resize(*got);

    // Only an inconsistent directory ends the check. An unvalidated one still goes on to the
    // contents, and can reach the same Medium as a closed one.
    switch (judge_central_directory(prefix, tail, size)) {
        case Directory::Inconsistent:
            evidence.emplace_back("ZIP central directory is missing, truncated, or inconsistent");
            return Confidence::Low;
        case Directory::Unvalidated:
            evidence.emplace_back(
                "ZIP container was found, but the bounded check could not validate its complete central directory");
            break;
        case Directory::Closed:
            evidence.emplace_back("ZIP central-directory structure closes at the end of the file");
            break;
    }

    // The head and tail are already in hand: sniff them rather than reading the file again. A
    // head that holds the whole file needs no tail.
    const bool whole = prefix.size() >= size;
    const auto sniffed = formats::sniff::sniff_samples(
        prefix, whole ? Bytes{} : Bytes(tail),
        whole ? formats::sniff::HeadEnd::EndOfFile : formats::sniff::HeadEnd::Cut);
    const auto expected = expected_package(extension);
    if (expected && sniffed.kind == *expected) {
        evidence.emplace_back("Office package type matched; member decompression and CRC validation remain pending");
        return Confidence::Medium;
    }
    // Reached only when the contents did not match the extension's own package kind, so a specific
    // kind here contradicts the name, while the general Office kind merely leaves it undecided.
    switch (sniffed.kind) {
        case SniffKind::WordPackage:
        case SniffKind::SpreadsheetPackage:
        case SniffKind::PresentationPackage:
            evidence.emplace_back("Office package contents do not agree with the filename extension");
            return Confidence::Low;
        case SniffKind::OfficePackage: return Confidence::Medium;
        default:
            evidence.emplace_back("ZIP contents do not establish a valid Office Open XML package");
            return Confidence::Low;
    }
}

// No value means the file is passed over without a warning: not a regular file, a link, or nothing
// of interest by name. An error means the file should have been examined but could not be, and
// scan_directory turns it into a warning.
IoResult<std::optional<Inspection>> inspect_file(const std::string& path, const std::string& root,
                                                 bool include_unrecognized) {
    struct stat status {};
    // Looks at the entry before opening it, so links, devices and the like are dropped early. The
    // type is tested again on the descriptor, since the path may have changed in between.
    if (::lstat(path.c_str(), &status) != 0) return errors::fail_errno(errno);
    if (!S_ISREG(status.st_mode)) return std::nullopt;

    const std::string_view file_name = base::paths::file_name(path).value_or(std::string_view());
    std::optional<std::string> extension;
    std::vector<const FormatSpec*> extension_rows;
    const formats::matcher::FormatRegistry registry;
    // An extension that is not valid UTF-8 is treated as no extension at all, so it finds no rows
    // and is not shown.
    if (auto raw = base::paths::extension(path); raw && text::is_valid_utf8(*raw)) {
        extension = text::ascii_lowercase(*raw);
        extension_rows = registry.by_extension(*extension);
    }
    const bool artifact = is_office_artifact(extension, file_name, path);
    // Decided by name alone, before the file is opened, so files that are not wanted cost no
    // reads.
    if (extension_rows.empty() && !include_unrecognized && !artifact) return std::nullopt;

    // Open once, without following a link swapped in since the walk listed the entry and without
    // waiting on a FIFO; from here on only the opened object is judged.
    auto opened = files::open_no_follow(path);
    if (!opened) {
        // A link now stands at the path. It is passed over like any other link and not reported as
        // a failure.
        if (opened.error().os_code == ELOOP) return std::nullopt;
        return errors::fail(std::move(opened.error()));
    }
    if (!S_ISREG(opened->status.st_mode)) return std::nullopt;
    const int fd = opened->fd.get();
    // Size and time come from the opened descriptor, not from the earlier lstat, so they describe
    // the same object as the bytes read below.
    const auto size = static_cast<std::uint64_t>(opened->status.st_size);

    std::vector<std::uint8_t> prefix_buffer(static_cast<std::size_t>(std::min(size, kPrefixLimit)));
    auto got = files::read_at(fd, prefix_buffer, 0);
    if (!got) return errors::fail(std::move(got.error()));
    // A view into prefix_buffer cut to the bytes read; the buffer must stay alive and unchanged
    // while it is used.
    const Bytes prefix(prefix_buffer.data(), *got);

    const auto candidates = registry.identify_prefix(prefix);
    const FormatSpec* best = candidates.empty() ? nullptr : candidates.front().format;

    // The format.
    enum class TsCase { None, Text, NotVideo } ts_case = TsCase::None;
    const FormatSpec* format = nullptr;
    // The extension .ts serves both TypeScript source and MPEG transport streams. Without a
    // signature match the content decides: text selects the plain-text row, and anything else
    // leaves the format empty so that the item is not presented as video.
    if (extension == "ts" && !best) {
        const auto sniffed = formats::sniff::sniff_samples(
            prefix, {}, prefix.size() < size ? formats::sniff::HeadEnd::Cut : formats::sniff::HeadEnd::EndOfFile);
        if (formats::sniff::is_text(sniffed.kind)) {
            format = first_row(extension_rows, [](const FormatSpec& r) { return r.id == "plain-text-document"; });
            ts_case = TsCase::Text;
        } else {
            ts_case = TsCase::NotVideo;
        }
    } else if (best) {
        format = preferred_container_subtype(*best, extension_rows);
        if (!format) format = best;
    } else {
        // With no signature the extension is all there is to go by. A row with a specific kind is
        // preferred, and the first row serves if all are Other.
        format = first_row(extension_rows, [](const FormatSpec& r) { return r.kind != FormatKind::Other; });
        if (!format && !extension_rows.empty()) format = extension_rows.front();
    }

    // The evidence and the confidence.
    std::vector<std::string> evidence;
    Confidence confidence = Confidence::Low;
    const bool open_xml = std::any_of(extension_rows.begin(), extension_rows.end(),
                                      [](const FormatSpec* r) { return r->id == "openxml"; });
    // The Office check comes before the general signature branch. Otherwise a .docx would be
    // judged only as the ZIP container its first bytes show, and one without a ZIP signature would
    // not get the Office evidence.
    if (open_xml) {
        auto checked = inspect_open_xml(path, fd, size, prefix, extension, evidence);
        if (!checked) return errors::fail(std::move(checked.error()));
        confidence = *checked;
    } else if (best) {
        const FormatSpec& matched = *best;
        if (matched.evidence == formats::types::EvidenceMode::RepeatedStructure) {
            evidence.push_back("Matched the repeated packet structure used by " + std::string(matched.name));
        } else {
            evidence.push_back("Matched " + std::string(matched.name) + " byte signature");
        }
        using formats::probe::ProbeVerdict;
        const auto report = formats::probe::probe(matched, prefix);
        // Running out of bytes counts against the file only if the prefix was the whole file. When
        // more remains on disk the limit of the sample explains it, and the confidence is Medium;
        // otherwise the verdict falls through to the default below and gives Low.
        if (report.verdict == ProbeVerdict::Truncated && prefix.size() < size) {
            evidence.push_back(std::string(report.message) + "; only the bounded file prefix was inspected");
            confidence = Confidence::Medium;
        } else {
            evidence.emplace_back(report.message);
            switch (report.verdict) {
                case ProbeVerdict::Closed:
                    // High needs the structure to end exactly at the file size, in a format whose
                    // boundary check is marked as validated. A structure closing at 1000 in a
                    // 1000-byte file can be High; in a 1200-byte file the 200 trailing bytes make
                    // it Medium.
                    confidence = report.boundary.kind == formats::probe::BoundaryKind::ClosedAt &&
                                         report.boundary.offset == size && matched.validated_boundary
                                     ? Confidence::High
                                     : Confidence::Medium;
                    break;
                case ProbeVerdict::Plausible:
                case ProbeVerdict::NotImplemented: confidence = Confidence::Medium; break;
                default: confidence = Confidence::Low;
            }
        }
        // One agreeing row is enough, and a file without extension rows cannot disagree.
        const bool disagreement =
            !extension_rows.empty() && std::none_of(extension_rows.begin(), extension_rows.end(),
                                                    [&](const FormatSpec* r) { return agrees(*r, matched); });
        if (disagreement) {
            evidence.emplace_back("The filename extension does not agree with the detected file signature");
            // A contradicting name only takes away High; Medium and Low stay as the probe left
            // them.
            if (confidence == Confidence::High) confidence = Confidence::Medium;
        }
    } else if (artifact) {
        evidence.emplace_back("Located in or named like an application recovery artifact");
        if (format) evidence.emplace_back("Extension matches a supported document family");
        confidence = Confidence::Medium;
    } else if (ts_case == TsCase::Text) {
        evidence.emplace_back(
            "The ambiguous .ts extension contains bounded plain-text content; classified as a source document "
            "rather than MPEG transport-stream video");
        confidence = Confidence::Medium;
    } else if (ts_case == TsCase::NotVideo) {
        evidence.emplace_back(
            "The ambiguous .ts extension was not treated as video because repeated MPEG transport-stream packet "
            "synchronization was not found");
        confidence = Confidence::Low;
    } else if (format) {
        // One row that expects a signature is enough for its absence to count against the file,
        // because the signature match above found nothing.
        const bool needs_signature = std::any_of(extension_rows.begin(), extension_rows.end(), [](const FormatSpec* r) {
            return r->evidence == formats::types::EvidenceMode::Signature;
        });
        if (needs_signature) {
            evidence.emplace_back("Extension matches a supported format, but its required signature is missing");
            confidence = Confidence::Low;
        } else {
            evidence.emplace_back("Extension matches a supported format; structural integrity was not validated");
            confidence = Confidence::Medium;
        }
    } else {
        evidence.emplace_back("Unrecognized file retained because broad scanning was enabled");
        confidence = Confidence::Low;
    }

    const auto modified = system_time_millis(opened->status.st_mtim);
    RecoveryItem item;
    // Hashes the original path bytes, so two names that differ only in invalid UTF-8 keep separate
    // identifiers even if their lossy text is equal. Being relative to the root, the identifier
    // does not change when the whole tree is moved.
    item.id = stable_id(relative_to(path, root), size, modified);
    item.source_path = text::utf8_lossy(path);
    item.display_name = text::is_valid_utf8(file_name) ? std::string(file_name) : "Recovered file";
    item.extension = extension;
    if (format) {
        // The item reports the chosen format, which can be a refinement of the matched signature
        // named in the evidence.
        item.format_id = std::string(format->id);
        item.format_name = std::string(format->name);
        item.kind = formats::types::to_string(format->kind);
        item.preview_kind = preview_kind(format->kind, extension);
    } else {
        item.format_name = extension ? text::ascii_uppercase(*extension) : "Unknown file";
        item.kind = "other";
        item.preview_kind = PreviewKind::Unsupported;
    }
    item.size = size;
    item.modified_unix_ms = modified;
    item.confidence = confidence;
    item.origin = artifact ? RecoveryOrigin::OfficeCheckpoint : RecoveryOrigin::ExistingFile;
    item.recoverable = true;
    item.evidence = std::move(evidence);
    // The prefix length goes along for the scan's count of examined bytes.
    return Inspection{std::move(item), prefix.size()};
}

// ---------------------------------------------------------------------------------------------
// The walker

struct DirectoryWalker::Frame {
    DIR* dir = nullptr;  // the listing while it is read; null once read ahead (or never opened)
    // The directory opened again after its listing was read ahead, only to open children from.
    files::UniqueFd reopened;
    // Device and inode together identify a directory, whatever path leads to it.
    dev_t device = 0;  // what the directory was when first opened, so a reopen can be checked
    ino_t inode = 0;
    // Entries read ahead but not yet returned; next is the index of the first of them.
    std::vector<std::pair<std::string, EntryType>> buffered;
    std::size_t next = 0;
    std::string path;
    std::uint64_t depth = 0;
    std::optional<std::string> error;  // reported once, in place of the directory's entries

    bool is_open() const { return dir != nullptr || reopened.valid(); }
    // Meaningful only while is_open() holds. Children are opened relative to this descriptor.
    int handle() const { return dir ? ::dirfd(dir) : reopened.get(); }
};

namespace {

// Never through a link, and never waiting on something that only looks like a directory.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Some filesystems leave the type unknown in the listing, and then the entry itself is examined
// without following a link. If that fails the entry counts as Other, so it is listed but neither
// entered nor inspected.
EntryType type_of(const struct dirent& d, DIR* dir) {
    unsigned char type = d.d_type;
    if (type == DT_UNKNOWN) {
        struct stat status {};
        if (::fstatat(::dirfd(dir), d.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Other;
        if (S_ISDIR(status.st_mode)) return EntryType::Directory;
        if (S_ISREG(status.st_mode)) return EntryType::File;
        if (S_ISLNK(status.st_mode)) return EntryType::Symlink;
        return EntryType::Other;
    }
    switch (type) {
        case DT_DIR: return EntryType::Directory;
        case DT_REG: return EntryType::File;
        case DT_LNK: return EntryType::Symlink;
        default: return EntryType::Other;
    }
}

std::string child_path(const std::string& parent, std::string_view name) {
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out = parent;
    // Avoids a doubled slash when the parent is "/".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string unreadable(const std::string& path, const std::string& reason) {
    return "could not read directory " + path + ": " + reason;
}

}  // namespace

// Two at least: a child is opened from its parent's handle.
DirectoryWalker::DirectoryWalker(std::string root, std::uint64_t max_depth, std::size_t max_open)
    : root_(std::move(root)), max_depth_(max_depth), max_open_(std::max<std::size_t>(max_open, 2)) {}

// A frame holds a plain DIR pointer with no destructor of its own, so a walk left early, by
// cancellation or the entry limit, releases its handles here.
DirectoryWalker::~DirectoryWalker() {
    for (Frame& frame : stack_) close_frame(frame);
}

// Safe to call again on a closed frame: the first test makes open_ go down once per handle.
// closedir also closes the descriptor under the listing.
void DirectoryWalker::close_frame(Frame& frame) {
    if (!frame.is_open()) return;
    if (frame.dir) {
        ::closedir(frame.dir);
        frame.dir = nullptr;
    }
    frame.reopened.reset();
    --open_;
}

// Frees one handle when the cap is reached, starting from the frame nearest the root, which the
// depth-first walk returns to last. The frame in `keep` is spared because the caller is about to
// open something from it.
void DirectoryWalker::make_room(const Frame* keep) {
    if (open_ < max_open_) return;
    // Read the oldest open directory to its end and close it, as a bounded walk must.
    for (Frame& frame : stack_) {
        if (&frame == keep || !frame.is_open()) continue;
        // A listing must be saved before its handle goes, or the entries not yet visited would be
        // lost. A reopened frame was saved earlier, so it is simply closed.
        if (frame.dir) {
            std::string name;
            EntryType type;
            std::vector<std::pair<std::string, EntryType>> rest;
            while (read_from(frame, name, type)) rest.emplace_back(std::move(name), type);
            frame.buffered = std::move(rest);
            frame.next = 0;
        }
        close_frame(frame);
        return;
    }
}

// Takes ownership of fd. A directory that could not be opened is pushed as well, carrying its
// error and no entries, so that next() reports it and then drops the frame.
void DirectoryWalker::push_frame(int fd, int open_error, const std::string& path, std::uint64_t depth) {
    Frame frame;
    frame.path = path;
    frame.depth = depth;
    int code = open_error;
    struct stat status {};
    if (fd >= 0) {
        if (::fstat(fd, &status) == 0) {
            frame.device = status.st_dev;
            frame.inode = status.st_ino;
            // On success the stream owns the descriptor and closedir will close it. On failure it
            // is still ours and is closed below, after errno has been saved, since close may
            // change it.
            frame.dir = ::fdopendir(fd);
        }
        if (!frame.dir) {
            code = errno;
            ::close(fd);
        }
    }
    if (frame.dir) {
        ++open_;
    } else {
        frame.error = unreadable(path, errors::from_errno(code).message);
    }
    stack_.push_back(std::move(frame));
}

// Opens a frame by path once more so that children can be opened from it. O_NOFOLLOW guards only
// the last component of the path, so the device and inode comparison is what detects a change
// further up. On failure the remaining entries are dropped and false is returned.
bool DirectoryWalker::reopen(Frame& frame) {
    make_room(&frame);
    const int fd = ::open(frame.path.c_str(), kDirectoryFlags);
    std::optional<std::string> failure;
    constexpr std::string_view replaced = "it was replaced during the scan";
    if (fd < 0) {
        const int code = errno;
        // A link or a file now stands where the directory was.
        failure = code == ELOOP || code == ENOTDIR ? std::string(replaced) : errors::from_errno(code).message;
    } else {
        frame.reopened.reset(fd);
        ++open_;
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            failure = errors::from_errno(errno).message;
        } else if (status.st_dev != frame.device || status.st_ino != frame.inode) {
            failure = std::string(replaced);
        }
    }
    if (!failure) return true;
    // What is at the path now is not what was listed: nothing more of it is visited.
    close_frame(frame);
    frame.buffered.clear();
    frame.next = 0;
    // An error kept from reading the listing is not overwritten.
    if (!frame.error) frame.error = unreadable(frame.path, *failure);
    return false;
}

void DirectoryWalker::open_child(const std::string& name, const std::string& path, std::uint64_t depth) {
    // Opened from the parent's own handle, so a parent swapped for a link since it was listed
    // cannot lead the walk elsewhere.
    Frame& parent = stack_.back();
    // If the parent can no longer be trusted to be the listed directory, the child is not entered.
    // The child's own entry is still returned, and the parent's error follows on the next call.
    if (!parent.is_open() && !reopen(parent)) return;
    // Called even after a reopen, because the child needs a handle of its own while the parent's
    // stays open.
    make_room(&parent);
    const int fd = ::openat(parent.handle(), name.c_str(), kDirectoryFlags);
    push_frame(fd, errno, path, depth);
}

// The next name of a directory that is still open, "." and ".." left out; false at its end. A
// read error ends the directory and is kept to be reported.
bool DirectoryWalker::read_from(Frame& frame, std::string& name, EntryType& type) {
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        const struct dirent* d = ::readdir(frame.dir);
        if (!d) {
            if (errno != 0) frame.error = unreadable(frame.path, errors::from_errno(errno).message);
            return false;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        name = d->d_name;
        type = type_of(*d, frame.dir);
        return true;
    }
}

// Advances a depth-first walk by one step. A directory is returned before its contents, because
// its frame is pushed on the stack and becomes the one read next. A failure is given as its own
// step, after which the walk can go on.
DirectoryWalker::Step DirectoryWalker::next() {
    if (!started_) {
        started_ = true;
        // The root is itself the first entry, at depth 0. If it could not be opened, the error
        // comes with the following call.
        entry_ = {root_, EntryType::Directory, 0};
        if (max_depth_ > 0) {
            const int fd = ::open(root_.c_str(), kDirectoryFlags);
            push_frame(fd, errno, root_, 0);
        }
        return Step::Entry;
    }
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        std::string name;
        EntryType type = EntryType::Other;
        bool have = false;
        if (frame.dir) {
            have = read_from(frame, name, type);
            if (!have) close_frame(frame);
        } else if (frame.next < frame.buffered.size()) {
            name = std::move(frame.buffered[frame.next].first);
            type = frame.buffered[frame.next].second;
            ++frame.next;
            have = true;
        }
        // The frame has no more entries. Its error, if there is one, is returned first and
        // cleared; the next call finds nothing left and removes the frame. Entries read before the
        // error are therefore not lost.
        if (!have) {
            if (frame.error) {
                error_.description = std::move(*frame.error);
                frame.error.reset();
                return Step::Error;
            }
            close_frame(frame);
            stack_.pop_back();
            continue;
        }
        const std::uint64_t depth = frame.depth + 1;
        entry_ = {child_path(frame.path, name), type, depth};
        // Directories at the depth limit are listed but not entered.
        if (type == EntryType::Directory && depth < max_depth_) open_child(name, entry_.path, depth);
        return Step::Entry;
    }
    return Step::Done;
}

// ---------------------------------------------------------------------------------------------
// The walk

IoResult<models::DirectoryScanSummary> scan_directory(const std::string& root, const ScanLimits& limits,
                                                      const std::atomic<bool>& cancel, std::uint64_t batch_size,
                                                      const ProgressCallback& progress, const BatchSink& sink,
                                                      std::optional<std::uint64_t> warning_cap) {
    // stat follows links, so a link to a directory is accepted as a root.
    struct stat root_status {};
    const int looked = ::stat(root.c_str(), &root_status);
    if (looked != 0 || !S_ISDIR(root_status.st_mode)) {
        // A root the system would not let us look at keeps its reason, so that a refusal of access
        // reads as one.
        const int os_code = looked != 0 ? errno : 0;
        return errors::fail(errors::IoError{errors::IoErrorKind::InvalidInput, os_code, "scan source must be a directory"});
    }
    if (limits.max_entries == 0 || limits.max_depth == 0) {
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "scan limits must be greater than zero"));
    }
    // The upper bound also limits the memory reserved for the batch below.
    if (batch_size < 1 || batch_size > kMaxBatchSize) {
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput,
                                         "scan batch size must be between 1 and " + std::to_string(kMaxBatchSize)));
    }
    // The walker refuses to open a link, so a root given as one has to be resolved first. The
    // resolved path is also the base for the relative paths in the identifiers.
    auto canonical = base::paths::canonicalize(root);
    if (!canonical) return errors::fail(std::move(canonical.error()));

    models::DirectoryScanSummary summary;
    summary.root = text::utf8_lossy(*canonical);
    // The count covers all warnings, while the list stops growing at the cap. The difference
    // between the two feeds the closing line about omitted warnings.
    auto warn = [&](std::string message) {
        summary.warning_count = saturating_add(summary.warning_count, 1);
        if (!warning_cap || summary.warnings.size() < *warning_cap) summary.warnings.push_back(std::move(message));
    };
    std::vector<RecoveryItem> batch;
    batch.reserve(static_cast<std::size_t>(batch_size));

    DirectoryWalker walker(*canonical, limits.max_depth);
    for (;;) {
        const auto step = walker.next();
        if (step == DirectoryWalker::Step::Done) break;
        // Read once per step, so a cancellation takes effect between files and not in the middle
        // of an inspection. Relaxed order is enough because the flag announces no other data.
        if (cancel.load(std::memory_order_relaxed)) {
            summary.cancelled = true;
            break;
        }
        // Tested before the new entry is counted. With a limit of 3 and exactly 3 entries, the
        // root included, the fourth step is Done and no warning is given; a fourth entry or error
        // stops the scan with one.
        if (summary.scanned_entries == limits.max_entries) {
            warn("Scan stopped at the configured " + std::to_string(limits.max_entries) + " entry safety limit");
            break;
        }
        if (step == DirectoryWalker::Step::Error) {
            warn("Skipped an inaccessible entry: " + walker.error().description);
            continue;
        }
        const WalkEntry& entry = walker.entry();
        // Directories and links count towards the limit too, but error steps do not.
        ++summary.scanned_entries;
        if (summary.scanned_entries % kProgressEvery == 0) {
            progress(models::ScanProgress{.phase = "Scanning files",
                                          .scanned_entries = summary.scanned_entries,
                                          .discovered_items = summary.discovered_items,
                                          .current_path = text::utf8_lossy(entry.path),
                                          .fraction = std::nullopt,
                                          .processed_bytes = summary.bytes_examined,
                                          .total_bytes = std::nullopt,
                                          .estimated_remaining_ms = std::nullopt});
        }
        if (entry.type != EntryType::File) continue;

        auto inspected = inspect_file(entry.path, *canonical, limits.include_unrecognized);
        if (!inspected) {
            if (inspected.error().kind == errors::IoErrorKind::PermissionDenied) {
                warn("Permission denied: " + text::utf8_lossy(entry.path));
            } else {
                warn("Could not inspect " + text::utf8_lossy(entry.path) + ": " + inspected.error().message);
            }
            continue;
        }
        if (!*inspected) continue;
        summary.discovered_items = saturating_add(summary.discovered_items, 1);
        summary.bytes_examined = saturating_add(summary.bytes_examined, (*inspected)->prefix_bytes);
        batch.push_back(std::move((*inspected)->item));
        // The sink gets a full batch and the vector is then emptied for the next one. A sink
        // failure ends the scan at once, without a summary or a final progress report.
        if (batch.size() == batch_size) {
            if (auto stored = sink(batch); !stored) return errors::fail(std::move(stored.error()));
            batch.clear();
        }
    }
    // The last partial batch is delivered after a cancellation or a reached limit too, so items
    // already counted as discovered are not lost.
    if (!batch.empty()) {
        if (auto stored = sink(batch); !stored) return errors::fail(std::move(stored.error()));
    }
    // Keeps the list within the cap with the closing line included. With a cap of 3 and 5
    // warnings, the third is removed and the line reports 3 omitted. With a cap of 0 the list
    // stays empty and only the count tells of them.
    if (warning_cap && *warning_cap > 0 && summary.warning_count > summary.warnings.size()) {
        if (summary.warnings.size() == *warning_cap) summary.warnings.pop_back();
        const std::uint64_t omitted = summary.warning_count - summary.warnings.size();
        summary.warnings.push_back(std::to_string(omitted) + " additional scan warnings omitted");
    }
    // Sent for cancelled scans too, where the fraction of 100 means that work has ended and the
    // phase text tells the difference.
    progress(models::ScanProgress{.phase = summary.cancelled ? "Scan cancelled" : "Scan complete",
                                  .scanned_entries = summary.scanned_entries,
                                  .discovered_items = summary.discovered_items,
                                  .current_path = std::nullopt,
                                  .fraction = 100,
                                  .processed_bytes = summary.bytes_examined,
                                  .total_bytes = std::nullopt,
                                  .estimated_remaining_ms = 0});
    return summary;
}

}  // namespace oskavel_core::found_files::scan
