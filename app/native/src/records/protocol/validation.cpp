/*
 * Decides whether a request or event envelope is well formed, from its own text and numbers plus a
 * time given by the caller; no path is looked up on disk and no state outlives a call. Whole
 * messages enter through validate_at or validate_status, which check the shared envelope fields
 * and then use std::visit to reach the validate_operation or validate_event overload for the
 * payload. Those overloads are built from the small value checks for identifiers, digests, UUIDs
 * and paths. Failures are built by fail and handed up unchanged. Order matters inside the checks:
 * length tests come before indexing, and an operation's job is checked before its values are used
 * as bounds.
 */
#include "records/protocol/validation.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"

namespace oskavel_desktop::protocol {

namespace {

namespace text = oskavel_core::base::text;

// The byte limits are inclusive and are compared with size(), so a character that takes several
// UTF-8 bytes counts several times.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxFormatIdBytes = 64;
// The platform prefix counts towards this limit: 160 bytes leave 154 after "macos:" and 152 after
// "windows:".
constexpr std::size_t kMaxInventoryIdBytes = 160;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxDirectoryIdentityBytes = 80;
// Counts list entries, not bytes; each entry is also held to kMaxFormatIdBytes.
constexpr std::size_t kMaxFormatIds = 1024;
constexpr std::size_t kMaxMessageBytes = 4096;
constexpr std::size_t kMaxFieldNameBytes = 256;

constexpr std::string_view kDigestMessage = "must be a 32-byte digest encoded as 64 lowercase hexadecimal characters";
constexpr std::string_view kUuidMessage = "must be a canonical hyphenated UUID";
// Shared by the POSIX, Windows and artifact path checks, so the same mistake reads the same in
// each.
constexpr std::string_view kDotMessage = "dot and parent-directory components are not accepted";
constexpr std::string_view kDestinationRequired = "the recovery destination identity snapshot is required";

// Copies the field name into the error, so callers may pass a temporary such as base +
// ".canonicalPath". The kind defaults to InvalidField; only expiry, version and item-count
// failures choose another.
std::unexpected<ProtocolError> fail(std::string_view field, std::string message,
                                    ProtocolErrorKind kind = ProtocolErrorKind::InvalidField) {
    return std::unexpected(ProtocolError{std::move(message), std::string(field), kind});
}

// Plain ranges instead of std::isalnum keep the result independent of the locale, and a byte above
// 127 is simply false whether char is signed or not.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// Covers the C0 range, DEL and the C1 range, so U+007F to U+009F are refused but U+00A0 is not.
bool is_control(char32_t code_point) { return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F); }

// Control code points are decoded, so that U+0085 (two bytes) counts and a lone 0x85 byte does not.
bool has_control_code_point(std::string_view value) {
    for (std::size_t i = 0; i < value.size();) {
        // Only a valid sequence is tested against the control range; invalid bytes are stepped
        // over. The loop ends only if the decoded length is at least 1 for invalid input too.
        const text::Decoded decoded = text::decode_at(value, i);
        if (decoded.valid && is_control(decoded.code_point)) return true;
        i += decoded.length;
    }
    return false;
}

// Keeps empty parts, and callers depend on that to notice repeated or trailing separators: "a//b"
// gives "a", "", "b", and "a/" gives "a", "". An empty value gives one empty part, so the result
// is never empty and components[0] can be read. The parts are views into value and must not
// outlive it.
std::vector<std::string_view> split(std::string_view value, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = value.find(separator, start);
        parts.push_back(value.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool is_dot_component(std::string_view component) { return component == "." || component == ".."; }

bool is_all_hex(std::string_view value) {
    for (char c : value) {
        if (!is_hex(c)) return false;
    }
    return true;
}

// Expects a value that starts with '/', as validate_absolute_local_root ensures; substr(1) then
// drops that slash. For "/" alone the remainder is empty and splits into one empty component, so
// the root is refused by the same loop that refuses "/a//b" and "/a/".
Checked validate_posix_root(std::string_view field, std::string_view value) {
    if (value.starts_with("//") || value.find('\\') != std::string_view::npos) {
        return fail(field, "network-style and mixed-separator paths are not accepted");
    }
    const std::vector<std::string_view> components = split(value.substr(1), '/');
    for (std::string_view component : components) {
        if (component.empty()) return fail(field, "filesystem roots and repeated or trailing separators are not accepted");
    }
    for (std::string_view component : components) {
        if (is_dot_component(component)) return fail(field, std::string(kDotMessage));
    }
    // Whole components are compared, not prefixes: "/dev/disk4" and "/private/dev/x" are refused,
    // while "/developer/x" and "/private/tmp/x" pass. The dot check has to come first, or
    // "/tmp/../dev" would show "tmp" as its first component here.
    const std::string_view first = components[0];
    const bool magic = first == "dev" || first == "sys" || first == "proc" ||
                       (first == "private" && components.size() > 1 && components[1] == "dev");
    if (magic) return fail(field, "device and kernel magic-link namespaces are not accepted");
    return {};
}

// Expects an upper-case stem with any extension already cut off. The length test comes before
// stem[3] is read and also limits the match to one digit: "COM1" is reserved, "COM10" and "COM0"
// are not.
bool is_reserved_device_stem(const std::string& stem) {
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// The snapshot is optional in the record but mandatory for these callers, so its absence is an
// error under the snapshot's own path. Each caller supplies the text for a missing one, since
// workspace and destination share this check.
Checked validate_snapshot_required(const std::optional<PrivilegedWorkspaceIdentity>& identity, std::string_view path,
                                   std::string_view missing) {
    if (!identity) return fail(path, std::string(missing));
    return validate(*identity, path);
}

// Checks only the form of the token; whether it is the expected one is for the caller to decide.
Checked validate_token(std::string_view token) {
    constexpr std::string_view kField = "auth.tokenHex";
    if (token.size() != 64 || !is_all_hex(token)) {
        return fail(kField, "the authorization token must encode exactly 256 bits as 64 hexadecimal characters");
    }
    // Reading token[0] relies on the length check above. The search finds nothing when every
    // character equals the first, so 64 times "a" is refused, while one differing character is
    // enough to pass.
    if (token.find_first_not_of(token[0]) == std::string_view::npos) {
        return fail(kField, "the authorization token cannot be a repeated placeholder value");
    }
    return {};
}

Checked validate_expiry(std::uint64_t expires_at, std::uint64_t now) {
    constexpr std::string_view kField = "expiresAtUnixMs";
    // The expiry moment itself counts as expired: with now at 1000, an expiry of 1000 fails and
    // 1001 passes. Returning here is also what keeps the subtraction below from wrapping.
    if (now >= expires_at) return fail(kField, "the privileged request has expired", ProtocolErrorKind::Expired);
    // expires_at > now here, so the difference cannot wrap.
    if (expires_at - now > MAX_REQUEST_LIFETIME_MS) {
        return fail(kField,
                    "the privileged request expiry cannot be more than " + std::to_string(MAX_REQUEST_LIFETIME_MS) +
                        " milliseconds in the future",
                    ProtocolErrorKind::ExpiryTooFar);
    }
    return {};
}

bool is_physical(const PrivilegedJob& job) { return job.source_kind == PrivilegedSourceKind::PhysicalDevice; }

Checked validate_operation(const BrokerOperation::AcquireImage& op) {
    if (auto checked = validate(op.job); !checked) return checked;
    if (auto checked = validate_absolute_local_root("operation.destinationRoot", op.destination_root); !checked) {
        return checked;
    }
    if (auto checked = validate_required_output_identity(op.destination_identity); !checked) return checked;
    // The bound comes from the job, which has already passed and so has a capacity above zero. A
    // physical device must be acquired at exactly that size; another source may use less, in whole
    // 512-byte sectors. With a bound of 4096, a physical job accepts only 4096, a logical one also
    // accepts 512 or 1024, and 700 fails for both because it leaves a remainder of 188.
    const std::uint64_t bound = op.job.source_identity.capacity_bytes;
    const std::uint64_t capacity = op.source_capacity_bytes;
    const bool capacity_ok = capacity > 0 && capacity % 512 == 0 && capacity <= bound &&
                             (!is_physical(op.job) || capacity == bound);
    if (!capacity_ok) {
        return fail("operation.sourceCapacityBytes",
                    "the acquisition capacity must be positive, sector aligned, and within the bound source medium");
    }
    const std::string_view artifact = op.artifact_identity;
    bool artifact_ok = !artifact.empty() && artifact.size() <= kMaxIdBytes;
    // The cast is needed because char may be signed: a byte such as 0xC3 would then be negative
    // and pass a plain "less than 128" test.
    for (char c : artifact) artifact_ok = artifact_ok && static_cast<unsigned char>(c) < 128;
    if (!artifact_ok) return fail("operation.artifactIdentity", "the acquisition image identity is invalid");
    if (auto checked = validate_lowercase_digest("operation.sourceFingerprint", op.source_fingerprint); !checked) {
        return checked;
    }
    if (op.acknowledge_unknown_encryption_whole_media_carve && !is_physical(op.job)) {
        return fail("operation.acknowledgeUnknownEncryptionWholeMediaCarve",
                    "unknown-encryption consent applies only to physical whole-media acquisition");
    }
    return {};
}

Checked validate_operation(const BrokerOperation::PhotoRecScan& op) {
    if (auto checked = validate(op.job); !checked) return checked;
    // Scope and source kind must agree in both directions: a whole-media scan needs a physical
    // device, and a physical device allows no other scope. One inequality of two booleans refuses
    // both mismatches.
    const bool whole_media = op.scan_scope == PhotoRecScanScope::WholeMedia;
    if (whole_media != is_physical(op.job)) {
        return fail("operation.scanScope",
                    "wholeMedia is valid only for a physicalDevice source; wholeVolume and deletedSpace are valid only "
                    "for a logicalVolume source");
    }
    if (op.acknowledge_unknown_encryption_whole_media_carve && !(whole_media && is_physical(op.job))) {
        return fail("operation.acknowledgeUnknownEncryptionWholeMediaCarve",
                    "unknown-encryption consent is valid only for a wholeMedia scan of an explicitly selected "
                    "physicalDevice");
    }
    if (auto checked = validate_absolute_local_root("operation.destinationRoot", op.destination_root); !checked) {
        return checked;
    }
    if (auto checked = validate_required_output_identity(op.destination_identity); !checked) return checked;
    return validate(op.format_selection);
}

Checked validate_operation(const BrokerOperation::TestDiskAnalyze& op) { return validate(op.job); }

Checked validate_operation(const BrokerOperation::TestDiskUndelete& op) {
    if (auto checked = validate(op.job); !checked) return checked;
    if (auto checked = validate_id("operation.analysisId", op.analysis_id, kMaxIdBytes, false); !checked) return checked;
    // Candidate identifiers are "testdisk:{start}:{count}": the colons are theirs.
    if (auto checked = validate_id("operation.candidateId", op.candidate_id, kMaxIdBytes, true); !checked) {
        return checked;
    }
    if (auto checked = validate_lowercase_digest("operation.expectedSourceSampleSha256",
                                                 op.expected_source_sample_sha256);
        !checked) {
        return checked;
    }
    if (auto checked = validate_absolute_local_root("operation.destinationRoot", op.destination_root); !checked) {
        return checked;
    }
    return validate_required_output_identity(op.destination_identity);
}

// The one operation here without a job: it only names the job to stop, so there is no source,
// workspace or destination to check.
Checked validate_operation(const BrokerOperation::Cancel& op) {
    return validate_id("operation.targetJobId", op.target_job_id, kMaxIdBytes, false);
}

// The limit is in bytes, and of the control characters only NUL is refused, so line breaks in a
// message pass.
Checked validate_message(std::string_view field, std::string_view message) {
    if (message.empty() || message.size() > kMaxMessageBytes || message.find('\0') != std::string_view::npos) {
        return fail(field, "must contain between 1 and " + std::to_string(kMaxMessageBytes) + " bytes and no NUL");
    }
    return {};
}

Checked validate_event(const BrokerEvent::Status& event) {
    const BrokerJobStatus& status = event.status;
    if (auto checked = validate_id("status.jobId", status.job_id, kMaxIdBytes, false); !checked) return checked;
    const BrokerProgress& progress = status.progress;
    // The total is optional. Without one, any processed count passes; with a total of 100, a count
    // of 100 passes and 101 fails.
    if (progress.total_bytes && progress.processed_bytes > *progress.total_bytes) {
        return fail("status.progress.processedBytes", "processed bytes cannot exceed total bytes");
    }
    if (progress.message) return validate_message("status.progress.message", *progress.message);
    return {};
}

Checked validate_event(const BrokerEvent::ArtifactReady& event) {
    if (auto checked = validate_id("event.jobId", event.job_id, kMaxIdBytes, false); !checked) return checked;
    return validate(event.artifact);
}

Checked validate_event(const BrokerEvent::Completed& event) {
    if (auto checked = validate_id("event.jobId", event.job_id, kMaxIdBytes, false); !checked) return checked;
    if (event.summary.artifact) return validate(*event.summary.artifact);
    return {};
}

Checked validate_event(const BrokerEvent::Failed& event) {
    if (auto checked = validate_id("event.jobId", event.job_id, kMaxIdBytes, false); !checked) return checked;
    if (auto checked = validate_message("error.message", event.error.message); !checked) return checked;
    // The field is optional in an error. When present it is held to the characters that dotted
    // field paths use; the brackets let a list entry such as
    // "operation.formatSelection.formatIds[]" through.
    if (!event.error.field) return {};
    const std::string_view field = *event.error.field;
    bool ok = !field.empty() && field.size() <= kMaxFieldNameBytes;
    for (char c : field) ok = ok && (is_alnum(c) || c == '.' || c == '[' || c == ']' || c == '_');
    if (!ok) return fail("error.field", "contains an invalid protocol field name");
    return {};
}

// Demands an exact match, so an older version is refused just as a newer one is.
Checked validate_version(std::uint16_t version) {
    if (version == BROKER_PROTOCOL_VERSION) return {};
    return fail("protocolVersion",
                "unsupported privileged-broker protocol version " + std::to_string(version) + "; expected " +
                    std::to_string(BROKER_PROTOCOL_VERSION),
                ProtocolErrorKind::UnsupportedVersion);
}

}  // namespace

// The length test comes first because front() and back() must not be called on an empty view. The
// double-dot test is separate because the character loop accepts each dot by itself: "a.b" passes,
// "a..b" gets as far as that last test and fails there.
Checked validate_id(std::string_view field, std::string_view value, std::size_t max_bytes, bool colon_allowed) {
    if (value.empty() || value.size() > max_bytes) {
        return fail(field, "must contain between 1 and " + std::to_string(max_bytes) + " bytes");
    }
    if (!is_alnum(value.front()) || !is_alnum(value.back())) {
        return fail(field, "must begin and end with an ASCII letter or number");
    }
    for (char c : value) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && !(colon_allowed && c == ':')) {
            return fail(field, "contains characters outside the identifier allowlist");
        }
    }
    if (value.find("..") != std::string_view::npos) {
        return fail(field, "cannot contain a traversal-like double-dot sequence");
    }
    return {};
}

// validate_id runs on the whole value with colons allowed, prefix included, and then the part
// after the prefix is looked at alone. For "macos:disk4" that part is "disk4"; "macos:-disk"
// satisfies validate_id but fails here, because its name begins with a hyphen.
Checked validate_platform_inventory_id(std::string_view field, std::string_view value) {
    if (auto checked = validate_id(field, value, kMaxInventoryIdBytes, true); !checked) return checked;
    std::string_view rest;
    if (value.starts_with("macos:")) {
        rest = value.substr(6);
    } else if (value.starts_with("windows:")) {
        rest = value.substr(8);
    } else {
        return fail(field, "source identifiers must be opaque macOS or Windows inventory IDs");
    }
    if (rest.empty() || !is_alnum(rest.front())) {
        return fail(field, "the opaque source identifier has an invalid platform component");
    }
    return {};
}

Checked validate_uuid(std::string_view field, std::string_view value) {
    bool ok = value.size() == 36;
    // The loop runs only while ok holds, so a value of the wrong length is never indexed, and the
    // first bad character ends it.
    for (std::size_t i = 0; ok && i < value.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        ok = hyphen_place ? value[i] == '-' : is_hex(value[i]);
    }
    if (!ok) return fail(field, std::string(kUuidMessage));
    return {};
}

// Accepting a single case gives each digest one spelling, so two equal digests are also equal as
// strings.
Checked validate_lowercase_digest(std::string_view field, std::string_view value) {
    bool ok = value.size() == 64;
    for (char c : value) ok = ok && is_lower_hex(c);
    if (!ok) return fail(field, std::string(kDigestMessage));
    return {};
}

Checked validate_absolute_local_root(std::string_view field, std::string_view value) {
    if (value.empty() || value.size() > kMaxPathBytes) {
        return fail(field, "must contain between 1 and " + std::to_string(kMaxPathBytes) + " UTF-8 bytes");
    }
    if (has_control_code_point(value)) return fail(field, "cannot contain NUL or control characters");
    // The first byte picks the rule set. Everything that does not start with '/' goes to the
    // Windows check, including a relative path such as "data/x", which fails its drive test with a
    // message that names both accepted forms.
    if (value.front() == '/') return validate_posix_root(field, value);
    return validate_windows_root(field, value);
}

Checked validate_windows_root(std::string_view field, std::string_view value) {
    constexpr std::string_view kMixed = "mixed separators, alternate data streams, and device namespaces are not accepted";
    std::string_view rest = value;
    // Only the verbatim prefix is removed, and a drive letter must follow it. "\\?\C:\data" is
    // therefore judged as "C:\data", while "\\server\share", "\\.\C:" and "\\?\UNC\server" fail
    // the drive test. The size test guards the three indexed reads.
    if (rest.starts_with("\\\\?\\")) rest.remove_prefix(4);
    const bool drive = rest.size() >= 3 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
                       rest[1] == ':' && rest[2] == '\\';
    if (!drive) return fail(field, "must be an absolute local POSIX path or local drive-letter Windows path");
    if (rest.find('/') != std::string_view::npos) return fail(field, std::string(kMixed));
    if (rest.size() == 3) return fail(field, "a drive root alone is not an accepted workspace or destination");
    // The tail starts after the drive's own colon and backslash, so a colon found in it, as in
    // "C:\data:stream", belongs to a component. The tail is not empty here, because a bare "C:\"
    // has just been refused; an empty component therefore means a doubled or trailing separator.
    const std::string_view tail = rest.substr(3);
    if (tail.find(':') != std::string_view::npos) return fail(field, std::string(kMixed));
    const std::vector<std::string_view> components = split(tail, '\\');
    for (std::string_view component : components) {
        if (component.empty()) return fail(field, "repeated or trailing separators are not accepted");
    }
    // Runs before the trailing-dot test below, which would also catch "." and ".." but report them
    // with a less precise message.
    for (std::string_view component : components) {
        if (is_dot_component(component)) return fail(field, std::string(kDotMessage));
    }
    // Ordinary Win32 path handling strips trailing dots and spaces while the verbatim form keeps
    // them, so "C:\data." could name two different directories depending on how it is opened.
    for (std::string_view component : components) {
        if (component.ends_with(' ') || component.ends_with('.') ||
            component.find_first_of("\"*<>?|") != std::string_view::npos) {
            return fail(field, "Windows path components cannot use ambiguous verbatim-only names");
        }
    }
    for (std::string_view component : components) {
        // Device names are reserved with an extension and in any case, so the stem is cut at the
        // first dot and upper-cased: "nul.txt" becomes "NUL" and is refused. Without a dot, find
        // returns npos and the whole component is the stem. A name such as ".config" has an empty
        // stem and passes.
        const std::string stem = text::ascii_uppercase(component.substr(0, component.find('.')));
        if (!stem.empty() && is_reserved_device_stem(stem)) {
            return fail(field, "Windows reserved device-name components are not accepted");
        }
    }
    return {};
}

// The path argument is the prefix for reported fields, so one check serves both workspace and
// destination. The two capacities share one test, and a failure there is reported under the prefix
// itself, not under either member.
Checked validate(const PrivilegedWorkspaceIdentity& identity, std::string_view path) {
    const std::string base(path);
    if (auto checked = validate_absolute_local_root(base + ".canonicalPath", identity.canonical_path); !checked) {
        return checked;
    }
    const std::string_view directory = identity.directory_identity;
    bool directory_ok = !directory.empty() && directory.size() <= kMaxDirectoryIdentityBytes;
    for (char c : directory) directory_ok = directory_ok && (is_hex(c) || c == ':');
    if (!directory_ok) return fail(base + ".directoryIdentity", "the workspace directory identity is invalid");
    if (auto checked = validate_lowercase_digest(base + ".mediaIdentity", identity.media_identity); !checked) {
        return checked;
    }
    if (identity.media_capacity_bytes == 0 || identity.volume_capacity_bytes == 0) {
        return fail(path, "workspace media capacities must be greater than zero");
    }
    return validate_uuid(base + ".volumeUuid", identity.volume_uuid);
}

Checked validate_required_output_identity(const std::optional<PrivilegedWorkspaceIdentity>& identity) {
    return validate_snapshot_required(identity, "operation.destinationIdentity", kDestinationRequired);
}

Checked validate(const PhotoRecFormatSelection& selection) {
    constexpr std::string_view kField = "operation.formatSelection.formatIds";
    // Only the Explicit alternative carries a list to check; any other selection is accepted as it
    // is.
    const auto* explicit_ids = std::get_if<PhotoRecFormatSelection::Explicit>(&selection.value);
    if (!explicit_ids) return {};
    const std::vector<std::string>& ids = explicit_ids->format_ids;
    if (ids.empty()) return fail(kField, "an explicit format selection cannot be empty");
    // Tested before the loop, so at most 1024 identifiers are ever examined; 1025 fail with
    // TooManyItems, the kind that sets this apart from a malformed entry.
    if (ids.size() > kMaxFormatIds) {
        return fail(kField, "cannot contain more than " + std::to_string(kMaxFormatIds) + " items",
                    ProtocolErrorKind::TooManyItems);
    }
    // The set holds views into the selection's own strings, which stay unchanged for the whole
    // loop, so nothing is copied. insert reports false for a value already present, and the
    // comparison is case-sensitive.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        if (auto checked = validate_id("operation.formatSelection.formatIds[]", id, kMaxFormatIdBytes, false); !checked) {
            return checked;
        }
        if (!seen.insert(id).second) return fail(kField, "format identifiers must be unique");
    }
    return {};
}

Checked validate(const BrokerArtifactDto& artifact) {
    constexpr std::string_view kField = "artifact.relativePath";
    const std::string_view path = artifact.relative_path;
    if (path.empty() || path.size() > kMaxPathBytes || has_control_code_point(path)) {
        return fail(kField, "must be a non-empty bounded path without control characters");
    }
    // Refusing every backslash and colon, not just a leading one, leaves '/' as the only separator
    // and rules out drive forms: "C:/x" fails on its colon, while "photos/a.jpg" goes on to be
    // split into two components.
    if (path.front() == '/' || path.front() == '\\' || path.find_first_of("\\:") != std::string_view::npos) {
        return fail(kField, "must be a normalized slash-separated relative path");
    }
    const std::vector<std::string_view> components = split(path, '/');
    for (std::string_view component : components) {
        if (component.empty()) return fail(kField, "repeated or trailing separators are not accepted");
    }
    if (auto checked = validate_path_components(components); !checked) return checked;
    // Unlike validate_lowercase_digest, this accepts either case, so code that compares the value
    // as text has to allow for that.
    if (artifact.sha256_hex.size() != 64 || !is_all_hex(artifact.sha256_hex)) {
        return fail("artifact.sha256Hex", "must be a 32-byte SHA-256 digest encoded as hexadecimal");
    }
    return {};
}

Checked validate_path_components(std::span<const std::string_view> components) {
    for (std::string_view component : components) {
        if (is_dot_component(component)) return fail("artifact.relativePath", std::string(kDotMessage));
    }
    return {};
}

// Passing guarantees what the operation checks build on: a source capacity above zero and a
// workspace snapshot that is present. The volume UUID may be absent, but has to be well formed
// when given.
Checked validate(const PrivilegedJob& job) {
    if (auto checked = validate_id("operation.job.jobId", job.job_id, kMaxIdBytes, false); !checked) return checked;
    if (auto checked = validate_platform_inventory_id("operation.job.sourceId", job.source_id); !checked) return checked;
    const PrivilegedSourceIdentity& source = job.source_identity;
    if (auto checked =
            validate_platform_inventory_id("operation.job.sourceIdentity.backingDeviceId", source.backing_device_id);
        !checked) {
        return checked;
    }
    if (source.capacity_bytes == 0) {
        return fail("operation.job.sourceIdentity.capacityBytes", "the captured source capacity must be greater than zero");
    }
    if (auto checked = validate_lowercase_digest("operation.job.sourceIdentity.mediaIdentity", source.media_identity);
        !checked) {
        return checked;
    }
    if (source.volume_uuid) {
        if (auto checked = validate_uuid("operation.job.sourceIdentity.volumeUuid", *source.volume_uuid); !checked) {
            return checked;
        }
    }
    if (auto checked = validate_absolute_local_root("operation.job.workspaceRoot", job.workspace_root); !checked) {
        return checked;
    }
    return validate_snapshot_required(job.workspace_identity, "operation.job.workspaceIdentity",
                                      "the privileged workspace identity snapshot is required");
}

// The version is checked first, so a message from another protocol version is reported as
// UnsupportedVersion and not as some malformed field. The time is a parameter, so the caller's
// clock decides expiry and one reading serves the whole check.
Checked validate_at(const BrokerRequestEnvelope& request, std::uint64_t now_unix_ms) {
    if (auto checked = validate_version(request.protocol_version); !checked) return checked;
    if (auto checked = validate_id("requestId", request.request_id, kMaxIdBytes, false); !checked) return checked;
    if (auto checked = validate_token(request.auth.token_hex); !checked) return checked;
    if (auto checked = validate_expiry(request.expires_at_unix_ms, now_unix_ms); !checked) return checked;
    // Overload resolution picks the check for the operation held, so an alternative added to the
    // variant without a matching validate_operation does not compile.
    return std::visit([](const auto& operation) { return validate_operation(operation); }, request.operation.value);
}

// Follows the same order as validate_at, but a status is held to neither a token nor an expiry.
Checked validate_status(const BrokerEventEnvelope& status) {
    if (auto checked = validate_version(status.protocol_version); !checked) return checked;
    if (auto checked = validate_id("requestId", status.request_id, kMaxIdBytes, false); !checked) return checked;
    return std::visit([](const auto& event) { return validate_event(event); }, status.event.value);
}

}  // namespace oskavel_desktop::protocol
