// Whole requests and statuses: each row changes one value of a request or status that passes and
// names the first failure the checks must report (kind, message, field), or none.
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/protocol/validation.hpp"
#include "records/valid_requests.hpp"

namespace {

namespace protocol = oskavel_desktop::protocol;
using namespace valid_requests;
using protocol::BrokerOperation;
using protocol::BrokerRequestEnvelope;
using protocol::PhotoRecScanScope;
using protocol::ProtocolError;
using protocol::ProtocolErrorKind;
using Kind = ProtocolErrorKind;

// Takes the field first and the message second, the reverse of the order in which ProtocolError is
// filled. Both are strings, so swapped arguments at a call would compile and show up only in the
// comparison.
ProtocolError invalid(std::string field, std::string message) {
    return {std::move(message), std::move(field), Kind::InvalidField};
}

template <typename Record>
struct Row {
    std::string name;
    Record record;
    std::optional<ProtocolError> error;  // none: passes
};

// Runs each row through validate_at at one fixed time. A row with an error must match it whole, so
// a refusal for another reason fails the row too. The time is an argument so that a test can stand
// at the end of the number range.
void expect_rows(const std::vector<Row<BrokerRequestEnvelope>>& rows, std::uint64_t now = kNow) {
    for (const auto& row : rows) {
        const protocol::Checked checked = protocol::validate_at(row.record, now);
        if (!row.error) {
            // error() is reached only when the expectation fails: the streamed part of a
            // GoogleTest assertion is not evaluated on success.
            EXPECT_TRUE(checked.has_value()) << row.name << ": " << checked.error().to_string();
            continue;
        }
        // error() below needs a failed check, so this stops. It leaves only expect_rows: the
        // remaining rows of this call are skipped, but the calling test goes on.
        ASSERT_FALSE(checked.has_value()) << row.name << " passed";
        EXPECT_EQ(checked.error(), *row.error) << row.name << ": " << checked.error().to_string();
    }
}

// Edits the operation inside a copy of the request, so the caller's base stays as it was. T cannot
// be deduced from a lambda and has to be written out, as in changed<Op>. std::get throws
// std::bad_variant_access when the request holds another kind of operation.
template <typename T>
BrokerRequestEnvelope changed(BrokerRequestEnvelope request, const std::function<void(T&)>& change) {
    change(std::get<T>(request.operation.value));
    return request;
}

// Wraps a changed job in testDiskAnalyze, whose only other member is a boolean. The job is then
// the only part of the operation that can be at fault, and one table of job faults needs no values
// specific to an operation.
BrokerRequestEnvelope analyze(const std::function<void(protocol::PrivilegedJob&)>& change) {
    protocol::PrivilegedJob job = device_job();
    change(job);
    return request({BrokerOperation::TestDiskAnalyze{job, false}});
}

// The baseline for the tables below: they change values in requests that pass, and mean little if
// the unchanged ones are refused.
TEST(ProtocolRequests, EveryOperationThatIsWellFormedPasses) {
    for (const auto& r : every_operation()) {
        const protocol::Checked checked = protocol::validate_at(r, kNow);
        EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
    }
}

// The order is version, request id, token, expiry, then operation. Four rows carry two faults, one
// row for each step of that order, and expect only the earlier fault to be reported.
TEST(ProtocolRequests, EnvelopeChecksInOrder) {
    const BrokerRequestEnvelope fine = request({BrokerOperation::Cancel{"job-1"}});
    auto with = [&](const std::function<void(BrokerRequestEnvelope&)>& change) {
        BrokerRequestEnvelope r = fine;
        change(r);
        return r;
    };
    const std::string bits = "the authorization token must encode exactly 256 bits as 64 hexadecimal characters";
    const std::string placeholder = "the authorization token cannot be a repeated placeholder value";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    // Token rows separate length from alphabet: substr(1) leaves 63 digits, and adding a g
    // restores 64 with one character that is no hexadecimal digit. The placeholder rule tells
    // upper from lower case, so 32 a's followed by 32 A's pass although both stand for the same
    // digit. For the expiry, kNow itself is already too late, kNow + 1 and kNow + 1'800'000, which
    // is 30 minutes, are accepted, and one millisecond more is too far.
    expect_rows({
        {"version 5", with([](auto& r) { r.protocol_version = 5; }),
         ProtocolError{"unsupported privileged-broker protocol version 5; expected 6", "protocolVersion",
                       Kind::UnsupportedVersion}},
        {"version 7 and a bad request id: the version only",
         with([](auto& r) {
             r.protocol_version = 7;
             r.request_id = "";
         }),
         ProtocolError{"unsupported privileged-broker protocol version 7; expected 6", "protocolVersion",
                       Kind::UnsupportedVersion}},
        {"request id before token",
         with([](auto& r) {
             r.request_id = "req:1";
             r.auth.token_hex = "";
         }),
         invalid("requestId", "contains characters outside the identifier allowlist")},
        {"token of 63 digits", with([&](auto& r) { r.auth.token_hex = upper.substr(1); }), invalid("auth.tokenHex", bits)},
        {"token with a g", with([&](auto& r) { r.auth.token_hex = upper.substr(1) + "g"; }),
         invalid("auth.tokenHex", bits)},
        {"token of one repeated digit", with([](auto& r) { r.auth.token_hex = std::string(64, 'a'); }),
         invalid("auth.tokenHex", placeholder)},
        {"token of a and A is no repetition", with([](auto& r) { r.auth.token_hex = std::string(32, 'a') + std::string(32, 'A'); }),
         std::nullopt},
        {"upper-case token", with([&](auto& r) { r.auth.token_hex = upper; }), std::nullopt},
        {"token before expiry",
         with([](auto& r) {
             r.auth.token_hex = "x";
             r.expires_at_unix_ms = 0;
         }),
         invalid("auth.tokenHex", bits)},
        {"expiry now", with([](auto& r) { r.expires_at_unix_ms = kNow; }),
         ProtocolError{"the privileged request has expired", "expiresAtUnixMs", Kind::Expired}},
        {"expiry in the past", with([](auto& r) { r.expires_at_unix_ms = 0; }),
         ProtocolError{"the privileged request has expired", "expiresAtUnixMs", Kind::Expired}},
        {"expiry one ms ahead", with([](auto& r) { r.expires_at_unix_ms = kNow + 1; }), std::nullopt},
        {"expiry the whole lifetime ahead", with([](auto& r) { r.expires_at_unix_ms = kNow + 1'800'000; }),
         std::nullopt},
        {"expiry one ms too far", with([](auto& r) { r.expires_at_unix_ms = kNow + 1'800'001; }),
         ProtocolError{"the privileged request expiry cannot be more than 1800000 milliseconds in the future",
                       "expiresAtUnixMs", Kind::ExpiryTooFar}},
        {"expiry at the end of time", with([](auto& r) { r.expires_at_unix_ms = std::numeric_limits<std::uint64_t>::max(); }),
         ProtocolError{"the privileged request expiry cannot be more than 1800000 milliseconds in the future",
                       "expiresAtUnixMs", Kind::ExpiryTooFar}},
        {"expiry before the operation", with([](auto& r) {
             r.expires_at_unix_ms = kNow;
             r.operation = BrokerOperation{BrokerOperation::Cancel{""}};
         }),
         ProtocolError{"the privileged request has expired", "expiresAtUnixMs", Kind::Expired}},
    });

    // At the last representable time every request has expired; nothing wraps.
    constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
    BrokerRequestEnvelope last = fine;
    last.expires_at_unix_ms = kEnd;
    // Expiry and clock are equal here, and equal counts as expired.
    expect_rows({{"at the end of time", last,
                  ProtocolError{"the privileged request has expired", "expiresAtUnixMs", Kind::Expired}}},
                kEnd);
    last.expires_at_unix_ms = kEnd;
    // Adding the lifetime to this clock would overflow: 2^64 - 2 plus 1800000 wraps to 1799998,
    // and the expiry would then look too far ahead. The row passes when the check looks at the
    // distance between the two, 1 millisecond.
    expect_rows({{"one ms before the end of time", last, std::nullopt}}, kEnd - 1);
}

// Reaches the job's checks through analyze(), so each expected field starts with operation.job.
// Two rows hold two faults to pin the order: the source id is reported ahead of the capacity, and
// the workspace root ahead of a missing snapshot.
TEST(ProtocolRequests, JobChecksInOrder) {
    using Job = protocol::PrivilegedJob;
    // The job id is one byte over its limit of 128. The media identity keeps its length but gains
    // an upper-case A, which a digest refuses although the token in the envelope test accepts
    // upper case. An absent volume UUID passes while an empty one does not, so an optional that is
    // set must hold a proper value.
    expect_rows({
        {"job id", analyze([](Job& j) { j.job_id = std::string(129, 'j'); }),
         invalid("operation.job.jobId", "must contain between 1 and 128 bytes")},
        {"source id", analyze([](Job& j) { j.source_id = "linux:sdb"; }),
         invalid("operation.job.sourceId", "source identifiers must be opaque macOS or Windows inventory IDs")},
        {"backing device", analyze([](Job& j) { j.source_identity.backing_device_id = "macos:_disk4"; }),
         invalid("operation.job.sourceIdentity.backingDeviceId",
                 "the opaque source identifier has an invalid platform component")},
        {"capacity", analyze([](Job& j) { j.source_identity.capacity_bytes = 0; }),
         invalid("operation.job.sourceIdentity.capacityBytes", "the captured source capacity must be greater than zero")},
        {"media identity", analyze([](Job& j) { j.source_identity.media_identity = kSourceMedia.substr(1) + "A"; }),
         invalid("operation.job.sourceIdentity.mediaIdentity",
                 "must be a 32-byte digest encoded as 64 lowercase hexadecimal characters")},
        {"volume uuid absent", analyze([](Job& j) { j.source_identity.volume_uuid.reset(); }), std::nullopt},
        {"volume uuid empty", analyze([](Job& j) { j.source_identity.volume_uuid = ""; }),
         invalid("operation.job.sourceIdentity.volumeUuid", "must be a canonical hyphenated UUID")},
        {"workspace root", analyze([](Job& j) { j.workspace_root = "/dev/fd"; }),
         invalid("operation.job.workspaceRoot", "device and kernel magic-link namespaces are not accepted")},
        {"workspace root before a missing snapshot",
         analyze([](Job& j) {
             j.workspace_root = "relative";
             j.workspace_identity.reset();
         }),
         invalid("operation.job.workspaceRoot",
                 "must be an absolute local POSIX path or local drive-letter Windows path")},
        {"snapshot missing", analyze([](Job& j) { j.workspace_identity.reset(); }),
         invalid("operation.job.workspaceIdentity", "the privileged workspace identity snapshot is required")},
        {"snapshot directory identity", analyze([](Job& j) { j.workspace_identity->directory_identity = ""; }),
         invalid("operation.job.workspaceIdentity.directoryIdentity", "the workspace directory identity is invalid")},
        {"the first of two faults", analyze([](Job& j) {
             // The capacity is changed first here, yet the source id is reported: what counts is
             // the order of the checks, not of the edits.
             j.source_identity.capacity_bytes = 0;
             j.source_id = "macos:";
         }),
         invalid("operation.job.sourceId", "must begin and end with an ASCII letter or number")},
    });
}

TEST(ProtocolRequests, AcquireImage) {
    using Op = BrokerOperation::AcquireImage;
    const std::string capacity =
        "the acquisition capacity must be positive, sector aligned, and within the bound source medium";
    const std::string identity = "the acquisition image identity is invalid";
    std::vector<Row<BrokerRequestEnvelope>> rows;
    // The capacity rule for both kinds: a volume may be smaller than its medium, a device may not.
    struct Capacity {
        std::uint64_t bytes;
        bool device_passes, volume_passes;
    };
    // The full kDiskCapacity passes for both kinds. One sector less, or just 512, passes only on a
    // volume, since a device has to be acquired whole. 0, 511 and kDiskCapacity - 1 fail for both,
    // being zero or not a multiple of 512, and one sector more fails because it exceeds the
    // medium.
    for (const Capacity& c : std::vector<Capacity>{{kDiskCapacity, true, true},
                                                   {kDiskCapacity - 512, false, true},
                                                   {512, false, true},
                                                   {0, false, false},
                                                   {511, false, false},
                                                   {kDiskCapacity - 1, false, false},
                                                   {kDiskCapacity + 512, false, false}}) {
        for (const bool device : {true, false}) {
            Op op = acquire(device ? device_job() : volume_job());
            op.source_capacity_bytes = c.bytes;
            const bool passes = device ? c.device_passes : c.volume_passes;
            // Wrapping the error in std::optional gives both branches of the conditional a common
            // type; std::nullopt and a bare ProtocolError have none.
            rows.push_back({std::to_string(c.bytes) + (device ? " on a device" : " on a volume"), request({op}),
                            passes ? std::nullopt
                                   : std::optional(invalid("operation.sourceCapacityBytes", capacity))});
        }
    }
    // Based on a device job, which is why the consent row for a volume builds its own request
    // instead of using with().
    const BrokerRequestEnvelope fine = request({acquire(device_job())});
    auto with = [&](const std::function<void(Op&)>& change) { return changed<Op>(fine, change); };
    // A zero media capacity is reported against destinationIdentity as a whole, whereas a bad
    // directory identity names its own member. The artifact identity passes with 128 bytes and
    // fails with 0 or 129; the one ending in é is only 7 bytes long, so it fails for its bytes
    // above 127, not for its length.
    const std::vector<Row<BrokerRequestEnvelope>> more = {
        {"job first", with([](Op& op) {
             op.job.job_id = "";
             op.destination_root = "";
         }),
         invalid("operation.job.jobId", "must contain between 1 and 128 bytes")},
        {"destination root", with([](Op& op) { op.destination_root = "/Volumes/Out/"; }),
         invalid("operation.destinationRoot", "filesystem roots and repeated or trailing separators are not accepted")},
        {"destination missing", with([](Op& op) { op.destination_identity.reset(); }),
         invalid("operation.destinationIdentity", "the recovery destination identity snapshot is required")},
        {"destination capacity 0", with([](Op& op) { op.destination_identity->media_capacity_bytes = 0; }),
         invalid("operation.destinationIdentity", "workspace media capacities must be greater than zero")},
        {"destination directory identity", with([](Op& op) { op.destination_identity->directory_identity = ""; }),
         invalid("operation.destinationIdentity.directoryIdentity", "the workspace directory identity is invalid")},
        {"128 ASCII bytes", with([](Op& op) { op.artifact_identity = std::string(128, 'a'); }), std::nullopt},
        {"129 bytes", with([](Op& op) { op.artifact_identity = std::string(129, 'a'); }),
         invalid("operation.artifactIdentity", identity)},
        {"empty identity", with([](Op& op) { op.artifact_identity = ""; }),
         invalid("operation.artifactIdentity", identity)},
        {"a byte above 127", with([](Op& op) { op.artifact_identity = "unix:\xc3\xa9"; }),
         invalid("operation.artifactIdentity", identity)},
        {"fingerprint", with([](Op& op) { op.source_fingerprint = "fp-1"; }),
         invalid("operation.sourceFingerprint", "must be a 32-byte digest encoded as 64 lowercase hexadecimal characters")},
        {"consent on a device", with([](Op& op) { op.acknowledge_unknown_encryption_whole_media_carve = true; }),
         std::nullopt},
        {"consent on a volume", changed<Op>(request({acquire(volume_job())}),
                                            [](Op& op) { op.acknowledge_unknown_encryption_whole_media_carve = true; }),
         invalid("operation.acknowledgeUnknownEncryptionWholeMediaCarve",
                 "unknown-encryption consent applies only to physical whole-media acquisition")},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    expect_rows(rows);
}

TEST(ProtocolRequests, PhotoRecScan) {
    using Op = BrokerOperation::PhotoRecScan;
    using Selection = protocol::PhotoRecFormatSelection;
    const std::string scope =
        "wholeMedia is valid only for a physicalDevice source; wholeVolume and deletedSpace are valid only for a "
        "logicalVolume source";
    const std::string consent =
        "unknown-encryption consent is valid only for a wholeMedia scan of an explicitly selected physicalDevice";
    auto scan = [](bool device, PhotoRecScanScope s, bool consent_given = false) {
        Op op = photorec(device ? device_job() : volume_job(), s);
        op.acknowledge_unknown_encryption_whole_media_carve = consent_given;
        return request({op});
    };
    const BrokerRequestEnvelope fine = scan(false, PhotoRecScanScope::WholeVolume);
    auto with = [&](const std::function<void(Op&)>& change) { return changed<Op>(fine, change); };
    // The first six rows are the full table of three scopes and two source kinds: wholeMedia goes
    // with a device, wholeVolume and deletedSpace with a volume, and the other three pairs fail.
    // The consent row for a volume uses a scope that is valid there, so the consent is what gets
    // refused. A format id may have 64 bytes; at 65 the error names formatIds[] without an index,
    // so it does not tell which entry was wrong.
    expect_rows({
        {"wholeMedia on a device", scan(true, PhotoRecScanScope::WholeMedia), std::nullopt},
        {"wholeVolume on a volume", scan(false, PhotoRecScanScope::WholeVolume), std::nullopt},
        {"deletedSpace on a volume", scan(false, PhotoRecScanScope::DeletedSpace), std::nullopt},
        {"wholeMedia on a volume", scan(false, PhotoRecScanScope::WholeMedia), invalid("operation.scanScope", scope)},
        {"deletedSpace on a device", scan(true, PhotoRecScanScope::DeletedSpace), invalid("operation.scanScope", scope)},
        {"wholeVolume on a device", scan(true, PhotoRecScanScope::WholeVolume), invalid("operation.scanScope", scope)},
        {"consent for a whole device", scan(true, PhotoRecScanScope::WholeMedia, true), std::nullopt},
        {"consent for a volume", scan(false, PhotoRecScanScope::WholeVolume, true),
         invalid("operation.acknowledgeUnknownEncryptionWholeMediaCarve", consent)},
        {"destination root", with([](Op& op) { op.destination_root = "C:\\"; }),
         invalid("operation.destinationRoot", "a drive root alone is not an accepted workspace or destination")},
        {"destination missing", with([](Op& op) { op.destination_identity.reset(); }),
         invalid("operation.destinationIdentity", "the recovery destination identity snapshot is required")},
        {"destination before formats", with([](Op& op) {
             // Replaces the format list as well, with an explicit one that names no format; the
             // missing destination is still what gets reported.
             op.destination_identity.reset();
             op.format_selection = {Selection::Explicit{}};
         }),
         invalid("operation.destinationIdentity", "the recovery destination identity snapshot is required")},
        {"format list", with([](Op& op) { op.format_selection = {Selection::Explicit{{"jpg", std::string(65, 'x')}}}; }),
         invalid("operation.formatSelection.formatIds[]", "must contain between 1 and 64 bytes")},
        {"all formats", with([](Op& op) { op.format_selection = {Selection::AllSupported{}}; }), std::nullopt},
    });
}

// Undelete names an analysis, a candidate and a source digest besides its job and destination, and
// each has a rule of its own. Cancel holds only a target job id, so it passes without a source, a
// workspace or a destination.
TEST(ProtocolRequests, TestDiskUndeleteAndCancel) {
    using Op = BrokerOperation::TestDiskUndelete;
    const BrokerRequestEnvelope fine = request({undelete()});
    auto with = [&](const std::function<void(Op&)>& change) { return changed<Op>(fine, change); };
    // The analysis id fails for its two dots in a row. A candidate id may contain colons, as
    // testdisk:2048:16384 does, but no slash. Job ids are stricter: the status test below refuses
    // job:1. The first row empties the analysis id as well, behind the fault in the job.
    expect_rows({
        {"job first", with([](Op& op) {
             op.job.workspace_identity.reset();
             op.analysis_id = "";
         }),
         invalid("operation.job.workspaceIdentity", "the privileged workspace identity snapshot is required")},
        {"analysis id", with([](Op& op) { op.analysis_id = "job..0"; }),
         invalid("operation.analysisId", "cannot contain a traversal-like double-dot sequence")},
        {"candidate id as the analysis writes it", with([](Op& op) { op.candidate_id = "testdisk:2048:16384"; }),
         std::nullopt},
        {"candidate id", with([](Op& op) { op.candidate_id = "testdisk/2048:16384"; }),
         invalid("operation.candidateId", "contains characters outside the identifier allowlist")},
        {"sample digest", with([](Op& op) { op.expected_source_sample_sha256 = "s1"; }),
         invalid("operation.expectedSourceSampleSha256",
                 "must be a 32-byte digest encoded as 64 lowercase hexadecimal characters")},
        {"destination root", with([](Op& op) { op.destination_root = "/proc/self"; }),
         invalid("operation.destinationRoot", "device and kernel magic-link namespaces are not accepted")},
        {"destination missing", with([](Op& op) { op.destination_identity.reset(); }),
         invalid("operation.destinationIdentity", "the recovery destination identity snapshot is required")},
        {"cancel carries no job", request({BrokerOperation::Cancel{"job-9"}}), std::nullopt},
        {"cancel target", request({BrokerOperation::Cancel{"job 9"}}),
         invalid("operation.targetJobId", "contains characters outside the identifier allowlist")},
    });
}

// Statuses are checked without a clock: validate_status takes the envelope alone, so no row here
// concerns expiry. The builders below each make one kind of event from the values that their rows
// vary.
TEST(ProtocolStatuses, ChecksByEventKind) {
    using Ev = protocol::BrokerEvent;
    for (const auto& s : every_event()) {
        const protocol::Checked checked = protocol::validate_status(s);
        EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
    }
    // message is unset by default, which is allowed; one that is set must obey the length rule.
    auto progress = [](std::uint64_t processed, std::optional<std::uint64_t> total,
                       std::optional<std::string> message = std::nullopt) {
        return status({Ev::Status{{"job-1", protocol::BrokerJobState::Running, protocol::BrokerJobPhase::Scanning,
                                   {processed, total, 0, std::nullopt, std::move(message)}, kNow}}});
    };
    // Here the message is required, so an empty text is a fault, while field is optional and may
    // be left out.
    auto failed = [](std::string message, std::optional<std::string> field) {
        return status({Ev::Failed{"job-1", {protocol::BrokerErrorCode::Io, std::move(message), true, std::move(field)}}});
    };
    auto completed = [](std::optional<protocol::BrokerArtifactDto> artifact) {
        return status({Ev::Completed{"job-1", {0, 0, std::move(artifact)}}});
    };
    // A passing artifact with one changed path, used in both an artifactReady and a completed
    // event, to show that the path rule runs for each.
    protocol::BrokerArtifactDto escaping = artifact();
    escaping.relative_path = "../manifest.jsonl";
    protocol::BrokerEventEnvelope old_version = progress(0, 0);
    old_version.protocol_version = 5;
    protocol::BrokerEventEnvelope bad_request = progress(0, 0);
    bad_request.request_id = "request-1.";
    const std::string message = "must contain between 1 and 4096 bytes and no NUL";
    const std::string field_name = "contains an invalid protocol field name";
    // The field path depends on the event: a bad job id is status.jobId in a status event but
    // event.jobId in artifactReady and failed. Without a total there is nothing to compare, so
    // even the largest processed count passes; with a total of 4096, 4096 passes and 4097 does
    // not. The NUL text is built with its length of 3, as the plain literal would stop after the
    // a. An error's field name may have 256 bytes and may hold brackets, since the request checks
    // themselves report formatIds[].
    const std::vector<Row<protocol::BrokerEventEnvelope>> rows = {
        {"version", old_version,
         ProtocolError{"unsupported privileged-broker protocol version 5; expected 6", "protocolVersion",
                       Kind::UnsupportedVersion}},
        {"request id", bad_request, invalid("requestId", "must begin and end with an ASCII letter or number")},
        {"status job id", status({Ev::Status{{"", {}, {}, {}, 0}}}),
         invalid("status.jobId", "must contain between 1 and 128 bytes")},
        {"no total", progress(std::numeric_limits<std::uint64_t>::max(), std::nullopt), std::nullopt},
        {"processed equals total", progress(4096, 4096), std::nullopt},
        {"processed above total", progress(4097, 4096),
         invalid("status.progress.processedBytes", "processed bytes cannot exceed total bytes")},
        {"message of 4096 bytes", progress(0, std::nullopt, std::string(4096, 'm')), std::nullopt},
        {"message of 4097 bytes", progress(0, std::nullopt, std::string(4097, 'm')),
         invalid("status.progress.message", message)},
        {"empty message", progress(0, std::nullopt, ""), invalid("status.progress.message", message)},
        {"message with NUL", progress(0, std::nullopt, std::string("a\0b", 3)),
         invalid("status.progress.message", message)},
        {"artifact job id", status({Ev::ArtifactReady{"job:1", artifact()}}),
         invalid("event.jobId", "contains characters outside the identifier allowlist")},
        {"artifact path", status({Ev::ArtifactReady{"job-1", escaping}}),
         invalid("artifact.relativePath", "dot and parent-directory components are not accepted")},
        {"completed without artifact", completed(std::nullopt), std::nullopt},
        {"completed with an escaping artifact", completed(escaping),
         invalid("artifact.relativePath", "dot and parent-directory components are not accepted")},
        {"failed job id", status({Ev::Failed{"", {}}}), invalid("event.jobId", "must contain between 1 and 128 bytes")},
        {"failed message empty", failed("", std::nullopt), invalid("error.message", message)},
        {"failed message of 4097 bytes", failed(std::string(4097, 'e'), std::nullopt), invalid("error.message", message)},
        {"field absent", failed("x", std::nullopt), std::nullopt},
        {"list field", failed("x", "operation.formatSelection.formatIds[]"), std::nullopt},
        {"field of 256 bytes", failed("x", std::string(256, 'f')), std::nullopt},
        {"field of 257 bytes", failed("x", std::string(257, 'f')), invalid("error.field", field_name)},
        {"field with a space", failed("x", "auth. tokenHex"), invalid("error.field", field_name)},
        {"empty field", failed("x", ""), invalid("error.field", field_name)},
    };
    // The same steps as expect_rows, repeated because that helper is tied to request envelopes and
    // validate_at.
    for (const auto& row : rows) {
        const protocol::Checked checked = protocol::validate_status(row.record);
        if (!row.error) {
            EXPECT_TRUE(checked.has_value()) << row.name << ": " << checked.error().to_string();
            continue;
        }
        // Ends the whole test at the first row that wrongly passes, as there is no helper to
        // return from.
        ASSERT_FALSE(checked.has_value()) << row.name << " passed";
        EXPECT_EQ(checked.error(), *row.error) << row.name << ": " << checked.error().to_string();
    }
}

}  // namespace
