/*
 * Turns the request and status records of the broker exchange into JSON and back. Writing runs top
 * down: write opens an envelope, write_entry puts a key before a member, and the value overloads
 * emit the nested objects. Reading first parses the whole text into a tree under a memory limit,
 * then fills the records from it field by field; a tag picks which variant of an operation, event
 * or format selection is built. The spelling tables and name arrays serve both directions, so
 * their order has to agree with the enumerations and variants they stand for. Content is not
 * judged here: the frame functions run the validation after a successful read.
 */
#include "records/protocol/records.hpp"

#include <array>
#include <utility>

namespace oskavel_desktop::protocol {
namespace {

using json::Spelling;
using json::Value;

// The texts are part of the file format: spelled writes them and the readers match against them,
// so both sides of the exchange have to agree on a change.
constexpr std::array<Spelling<PrivilegedSourceKind>, 2> kSourceKind{{
    {"logicalVolume", PrivilegedSourceKind::LogicalVolume},
    {"physicalDevice", PrivilegedSourceKind::PhysicalDevice},
}};
constexpr std::array<Spelling<PhotoRecScanScope>, 3> kScanScope{{
    {"wholeVolume", PhotoRecScanScope::WholeVolume},
    {"wholeMedia", PhotoRecScanScope::WholeMedia},
    {"deletedSpace", PhotoRecScanScope::DeletedSpace},
}};
// The size is written out, so a row too many does not compile, but a row too few does: the rest of
// the array is value-initialised. Raise the size and add the row together.
constexpr std::array<Spelling<BrokerJobState>, 6> kJobState{{
    {"pending", BrokerJobState::Pending},
    {"running", BrokerJobState::Running},
    {"cancelling", BrokerJobState::Cancelling},
    {"cancelled", BrokerJobState::Cancelled},
    {"completed", BrokerJobState::Completed},
    {"failed", BrokerJobState::Failed},
}};
// The position counts, not just the pairing within a row. Scanning stands at position 5 here, so
// its enumerator has to have the value 5; a phase inserted into the enumeration goes to the same
// place in this table.
constexpr std::array<Spelling<BrokerJobPhase>, 11> kJobPhase{{
    {"authorizing", BrokerJobPhase::Authorizing},
    {"validatingSource", BrokerJobPhase::ValidatingSource},
    {"preparingWorkspace", BrokerJobPhase::PreparingWorkspace},
    {"quiescingSource", BrokerJobPhase::QuiescingSource},
    {"acquiringImage", BrokerJobPhase::AcquiringImage},
    {"scanning", BrokerJobPhase::Scanning},
    {"analyzingPartitions", BrokerJobPhase::AnalyzingPartitions},
    {"recovering", BrokerJobPhase::Recovering},
    {"writingManifest", BrokerJobPhase::WritingManifest},
    {"remountingSource", BrokerJobPhase::RemountingSource},
    {"finalizing", BrokerJobPhase::Finalizing},
}};
constexpr std::array<Spelling<BrokerArtifactKind>, 3> kArtifactKind{{
    {"recoveryManifest", BrokerArtifactKind::RecoveryManifest},
    {"filesystemAnalysis", BrokerArtifactKind::FilesystemAnalysis},
    {"undeleteManifest", BrokerArtifactKind::UndeleteManifest},
}};
// Besides the error records, the public spelling function reads this table, so a changed text
// shows wherever that function is used.
constexpr std::array<Spelling<BrokerErrorCode>, 18> kErrorCode{{
    {"invalidRequest", BrokerErrorCode::InvalidRequest},
    {"unsupportedProtocol", BrokerErrorCode::UnsupportedProtocol},
    {"unauthorized", BrokerErrorCode::Unauthorized},
    {"expiredRequest", BrokerErrorCode::ExpiredRequest},
    {"approvalRequired", BrokerErrorCode::ApprovalRequired},
    {"sourceUnavailable", BrokerErrorCode::SourceUnavailable},
    {"locked", BrokerErrorCode::Locked},
    {"unsupportedSource", BrokerErrorCode::UnsupportedSource},
    {"noMedia", BrokerErrorCode::NoMedia},
    {"volumeUnavailable", BrokerErrorCode::VolumeUnavailable},
    {"sourceChanged", BrokerErrorCode::SourceChanged},
    {"unsafeDestination", BrokerErrorCode::UnsafeDestination},
    {"permissionDenied", BrokerErrorCode::PermissionDenied},
    {"engineUnavailable", BrokerErrorCode::EngineUnavailable},
    {"busy", BrokerErrorCode::Busy},
    {"cancelled", BrokerErrorCode::Cancelled},
    {"io", BrokerErrorCode::Io},
    {"internal", BrokerErrorCode::Internal},
}};

// Positions tie three places together: the writer indexes this array with the variant's index, the
// reader looks a tag up in it, and operation_variant switches on the position found. Moving an
// entry in one of them alone would file one operation under another's name.
constexpr std::array<std::string_view, 5> kOperationNames{"acquireImage", "photoRecScan", "testDiskAnalyze",
                                                          "testDiskUndelete", "cancel"};
// Position 0 is tested by number in format_selection_from_buffered, so allSupported has to stay
// first.
constexpr std::array<std::string_view, 2> kModeNames{"allSupported", "explicit"};
// Same bond as for the operations, here between BrokerEvent's variant, this array and the cases of
// event_variant.
constexpr std::array<std::string_view, 4> kEventNames{"status", "artifactReady", "completed", "failed"};

// Tables are in declaration order: a value's spelling is found by its position.
template <typename Table, typename E>
std::string_view spelled(const Table& table, E value) {
    // The index is not checked, so the value has to be a declared enumerator with a row of its
    // own. For example, BrokerJobState::Cancelled gives "cancelled" because both stand at position
    // 3.
    return table[static_cast<std::size_t>(value)].text;
}

// Records read from the text refuse a value beyond their fields as trailing characters; those
// read from a buffered value by its length.
json::Record from_text(std::string_view name) {
    // A repeated or unknown key is refused instead of being skipped, so a frame cannot carry two
    // values for one field, nor a field that the reading side would silently ignore.
    return {.name = name, .duplicates = json::Duplicates::Refuse, .unknown_keys = json::UnknownKeys::Refuse};
}
// As strict about keys as from_text. The default keeps an array short of its trailing optional
// value refused; a record has to ask for that leeway by name.
json::Record buffered(std::string_view name, bool optional_trailing_values = false) {
    return {.name = name,
            .duplicates = json::Duplicates::Refuse,
            .unknown_keys = json::UnknownKeys::Refuse,
            .optional_trailing_values = optional_trailing_values,
            .buffered = true};
}

// Enumerations inside a tagged record also take {"value":{}}.
template <typename Table>
auto buffered_enum(const Value& value, const Table& table) {
    // The accepted form is wider than the written one: the writers here put out the plain name.
    return json::as_buffered_enum(value, table, json::UnitValue::NullOrEmptyObject);
}

// Reads an identity that is present. The public workspace_identity_from_buffered wraps this
// function to add the case of null.
json::Result<PrivilegedWorkspaceIdentity> workspace_identity_record(const Value& value) {
    PrivilegedWorkspaceIdentity w;
    // read_record reports success or failure only; the values arrive in w through the members
    // named in the field list. So w has to exist before the call and may be moved out only after
    // it.
    auto read = json::read_record(value, buffered("struct PrivilegedWorkspaceIdentity"),
                                  {
                                      json::field("canonicalPath", w.canonical_path),
                                      json::field("directoryIdentity", w.directory_identity),
                                      json::field("mediaIdentity", w.media_identity),
                                      json::field("mediaCapacityBytes", w.media_capacity_bytes),
                                      json::field("volumeUuid", w.volume_uuid),
                                      json::field("volumeCapacityBytes", w.volume_capacity_bytes),
                                  });
    // The error, if there is one, travels on in read, so a partly filled identity is not handed
    // out as a result.
    return json::filled(std::move(read), std::move(w));
}

// Builds the operation whose name stands at index in kOperationNames, from what is left of the
// object once the tag is read. Positions 0 to 3 have their own case and 4, cancel, falls to the
// default, so a sixth operation needs a case before the default or it would be read as a cancel.
json::Result<BrokerOperation> operation_variant(std::size_t index, const Value& rest) {
    // Common ending of the cases: a failed read gives back its error alone, and the partly filled
    // variant is dropped. On success the variant is moved from, so a case must not touch its op
    // after calling this.
    auto done = [](json::Result<void> read, auto&& variant) -> json::Result<BrokerOperation> {
        if (!read) return json::fail(std::move(read.error()));
        return BrokerOperation{std::move(variant)};
    };
    switch (index) {
        case 0: {
            BrokerOperation::AcquireImage op;
            // The list has the keys in the order in which value writes them. Keep the two in step:
            // a key that is written but not listed here is refused as unknown, and the array form
            // has no keys to go by, just positions.
            auto read = json::read_record(
                rest, buffered("struct variant BrokerOperation::AcquireImage"),
                {
                    json::field("job", op.job, job_from_buffered),
                    json::field("destinationRoot", op.destination_root),
                    json::field("destinationIdentity", op.destination_identity, workspace_identity_record),
                    json::field("sourceCapacityBytes", op.source_capacity_bytes),
                    json::field("resume", op.resume),
                    json::field("artifactIdentity", op.artifact_identity),
                    json::field("sourceFingerprint", op.source_fingerprint),
                    json::field("acknowledgeUnknownEncryptionWholeMediaCarve",
                                op.acknowledge_unknown_encryption_whole_media_carve),
                });
            return done(std::move(read), std::move(op));
        }
        case 1: {
            BrokerOperation::PhotoRecScan op;
            // scanScope and formatSelection exist for this operation alone, while the destination
            // keys and the encryption acknowledgement are shared with acquireImage. Each case
            // lists its keys in full, so a change to a shared key has to be made in both.
            auto read = json::read_record(
                rest, buffered("struct variant BrokerOperation::PhotoRecScan"),
                {
                    json::field("job", op.job, job_from_buffered),
                    json::field("destinationRoot", op.destination_root),
                    json::field("destinationIdentity", op.destination_identity, workspace_identity_record),
                    json::field("scanScope", op.scan_scope, scan_scope_from_buffered),
                    json::field("acknowledgeUnknownEncryptionWholeMediaCarve",
                                op.acknowledge_unknown_encryption_whole_media_carve),
                    // The operation's tree is ours: the selection takes its members.
                    json::field("formatSelection", op.format_selection,
                                [](const Value& v) {
                                    // The reader wants a modifiable value because it takes the tag
                                    // out before reading the rest. Casting const away is allowed
                                    // here because the tree behind v is the non-const root that
                                    // read_request parsed; a tree declared const must not be
                                    // passed through operation_variant.
                                    return format_selection_from_buffered(std::move(const_cast<Value&>(v)));
                                }),
                });
            return done(std::move(read), std::move(op));
        }
        case 2: {
            BrokerOperation::TestDiskAnalyze op;
            // An analysis has no destination, and as unknown keys are refused, a destinationRoot
            // given here fails the whole request instead of being ignored.
            auto read = json::read_record(rest, buffered("struct variant BrokerOperation::TestDiskAnalyze"),
                                          {
                                              json::field("job", op.job, job_from_buffered),
                                              json::field("thorough", op.thorough),
                                          });
            return done(std::move(read), std::move(op));
        }
        case 3: {
            // The leeway concerns reading alone. After the tag, an array of five values, from job
            // to destinationRoot, is accepted although six are listed, and destinationIdentity
            // then stays empty. The writer puts the key out in either case, with null for an empty
            // identity.
            BrokerOperation::TestDiskUndelete op;
            // The one record whose trailing optional value may be left out of the array form.
            auto read = json::read_record(
                rest, buffered("struct variant BrokerOperation::TestDiskUndelete", true),
                {
                    json::field("job", op.job, job_from_buffered),
                    json::field("analysisId", op.analysis_id),
                    json::field("candidateId", op.candidate_id),
                    json::field("expectedSourceSampleSha256", op.expected_source_sample_sha256),
                    json::field("destinationRoot", op.destination_root),
                    json::field("destinationIdentity", op.destination_identity, workspace_identity_record),
                });
            return done(std::move(read), std::move(op));
        }
        // A cancel names another job by its id and carries no job of its own, which is why job_of
        // has nothing to return for it.
        default: {
            BrokerOperation::Cancel op;
            auto read = json::read_record(rest, buffered("struct variant BrokerOperation::Cancel"),
                                          {json::field("targetJobId", op.target_job_id)});
            return done(std::move(read), std::move(op));
        }
    }
}

// Counterpart of operation_variant for events: index is the position in kEventNames, and 3,
// failed, falls to the default. A fifth event needs its own case before it.
json::Result<BrokerEvent> event_variant(std::size_t index, const Value& rest) {
    // Same contract as in operation_variant: the error wins over a partly filled event, and e is
    // moved from on success.
    auto done = [](json::Result<void> read, auto&& variant) -> json::Result<BrokerEvent> {
        if (!read) return json::fail(std::move(read.error()));
        return BrokerEvent{std::move(variant)};
    };
    switch (index) {
        // The status event has no jobId beside its tag; the id lies inside the nested status
        // record. The other three events carry it at the top.
        case 0: {
            BrokerEvent::Status e;
            auto read = json::read_record(rest, buffered("struct variant BrokerEvent::Status"),
                                          {json::field("status", e.status, job_status_from_buffered)});
            return done(std::move(read), std::move(e));
        }
        case 1: {
            BrokerEvent::ArtifactReady e;
            auto read = json::read_record(rest, buffered("struct variant BrokerEvent::ArtifactReady"),
                                          {
                                              json::field("jobId", e.job_id),
                                              json::field("artifact", e.artifact, artifact_from_buffered),
                                          });
            return done(std::move(read), std::move(e));
        }
        case 2: {
            BrokerEvent::Completed e;
            // The nested summary is read by its own reader, with its own refusal of unknown keys:
            // a stray key inside summary fails the event just as one beside jobId does.
            auto read = json::read_record(rest, buffered("struct variant BrokerEvent::Completed"),
                                          {
                                              json::field("jobId", e.job_id),
                                              json::field("summary", e.summary, summary_from_buffered),
                                          });
            return done(std::move(read), std::move(e));
        }
        // The broker's failure travels as an ordinary event, so reading one succeeds here; an
        // error result from this function means that the event itself could not be read.
        default: {
            BrokerEvent::Failed e;
            auto read = json::read_record(rest, buffered("struct variant BrokerEvent::Failed"),
                                          {
                                              json::field("jobId", e.job_id),
                                              json::field("error", e.error, error_from_buffered),
                                          });
            return done(std::move(read), std::move(e));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Values, each through its own writer

void value(json::Writer& out, const PrivilegedSourceIdentity& s) {
    // The value overloads write a value without its key, so the caller has to have written the key
    // first. They call write_entry for nested records, and write_entry calls them back; the
    // declarations in records.hpp make that order of definitions possible.
    out.begin_object();
    out.key("backingDeviceId").string(s.backing_device_id);
    out.key("capacityBytes").unsigned_integer(s.capacity_bytes);
    out.key("mediaIdentity").string(s.media_identity);
    // The key is written whether or not there is a UUID, so the object has the same four keys in
    // both cases.
    out.key("volumeUuid").optional_string(s.volume_uuid);
    out.end_object();
}

void value(json::Writer& out, const std::optional<PrivilegedWorkspaceIdentity>& identity) {
    // The key is already out when this runs, so something has to follow it: returning without the
    // null would leave the JSON broken.
    if (!identity) {
        out.null();
        return;
    }
    const PrivilegedWorkspaceIdentity& w = *identity;
    out.begin_object();
    out.key("canonicalPath").string(w.canonical_path);
    out.key("directoryIdentity").string(w.directory_identity);
    out.key("mediaIdentity").string(w.media_identity);
    out.key("mediaCapacityBytes").unsigned_integer(w.media_capacity_bytes);
    out.key("volumeUuid").string(w.volume_uuid);
    out.key("volumeCapacityBytes").unsigned_integer(w.volume_capacity_bytes);
    out.end_object();
}

// Texts, numbers and flags are written directly, while enumerations and nested records go through
// write_entry, whose overload is chosen by the member's type. The keys match the list in
// job_from_buffered.
void value(json::Writer& out, const PrivilegedJob& job) {
    out.begin_object();
    out.key("jobId").string(job.job_id);
    write_entry(out, "sourceKind", job.source_kind);
    out.key("sourceId").string(job.source_id);
    write_entry(out, "sourceIdentity", job.source_identity);
    out.key("workspaceRoot").string(job.workspace_root);
    write_entry(out, "workspaceIdentity", job.workspace_identity);
    out.key("systemVolumeAcknowledged").boolean(job.system_volume_acknowledged);
    out.end_object();
}

void value(json::Writer& out, const PhotoRecFormatSelection& selection) {
    out.begin_object();
    out.key("mode").string(kModeNames[selection.value.index()]);
    // The list is tied to the mode, not to its length: an explicit selection without ids still
    // writes an empty formatIds and so stays distinct from allSupported. Ids jpg and png give
    // {"mode":"explicit","formatIds":["jpg","png"]}.
    if (const auto* chosen = std::get_if<PhotoRecFormatSelection::Explicit>(&selection.value)) {
        out.key("formatIds").begin_array();
        for (const std::string& id : chosen->format_ids) out.string(id);
        out.end_array();
    }
    out.end_object();
}

void value(json::Writer& out, const BrokerOperation& operation) {
    out.begin_object();
    // The variant's keys follow the tag in the same object, with no object of their own around
    // them. A cancel of job X comes out as {"kind":"cancel","targetJobId":"X"}.
    out.key("kind").string(kOperationNames[operation.value.index()]);
    std::visit(
        [&out](const auto& op) {
            using T = std::decay_t<decltype(op)>;
            // The branch is picked at compile time from the type held by the variant, so each
            // branch may name members that the other operations lack.
            if constexpr (std::is_same_v<T, BrokerOperation::AcquireImage>) {
                write_entry(out, "job", op.job);
                out.key("destinationRoot").string(op.destination_root);
                write_entry(out, "destinationIdentity", op.destination_identity);
                out.key("sourceCapacityBytes").unsigned_integer(op.source_capacity_bytes);
                out.key("resume").boolean(op.resume);
                out.key("artifactIdentity").string(op.artifact_identity);
                out.key("sourceFingerprint").string(op.source_fingerprint);
                out.key("acknowledgeUnknownEncryptionWholeMediaCarve")
                    .boolean(op.acknowledge_unknown_encryption_whole_media_carve);
            } else if constexpr (std::is_same_v<T, BrokerOperation::PhotoRecScan>) {
                write_entry(out, "job", op.job);
                out.key("destinationRoot").string(op.destination_root);
                write_entry(out, "destinationIdentity", op.destination_identity);
                write_entry(out, "scanScope", op.scan_scope);
                out.key("acknowledgeUnknownEncryptionWholeMediaCarve")
                    .boolean(op.acknowledge_unknown_encryption_whole_media_carve);
                write_entry(out, "formatSelection", op.format_selection);
            } else if constexpr (std::is_same_v<T, BrokerOperation::TestDiskAnalyze>) {
                write_entry(out, "job", op.job);
                out.key("thorough").boolean(op.thorough);
            } else if constexpr (std::is_same_v<T, BrokerOperation::TestDiskUndelete>) {
                write_entry(out, "job", op.job);
                out.key("analysisId").string(op.analysis_id);
                out.key("candidateId").string(op.candidate_id);
                out.key("expectedSourceSampleSha256").string(op.expected_source_sample_sha256);
                out.key("destinationRoot").string(op.destination_root);
                write_entry(out, "destinationIdentity", op.destination_identity);
            } else {
                // Reached by whatever type the branches above did not name, at present Cancel. A
                // new operation without its own branch fails to compile here unless it happens to
                // have a target_job_id, in which case it would be written with that key alone.
                out.key("targetJobId").string(op.target_job_id);
            }
        },
        operation.value);
    out.end_object();
}

void value(json::Writer& out, const BrokerProgress& p) {
    out.begin_object();
    out.key("processedBytes").unsigned_integer(p.processed_bytes);
    // An unknown total is kept apart from a total of 0: the member is an optional, and the key is
    // written either way. The same holds for the remaining time and the message.
    out.key("totalBytes").optional_unsigned(p.total_bytes);
    out.key("recoveredFiles").unsigned_integer(p.recovered_files);
    out.key("estimatedRemainingMs").optional_unsigned(p.estimated_remaining_ms);
    out.key("message").optional_string(p.message);
    out.end_object();
}

// State and phase are written side by side as they are; whether the two fit together is not looked
// at in writing or in job_status_from_buffered.
void value(json::Writer& out, const BrokerJobStatus& s) {
    out.begin_object();
    out.key("jobId").string(s.job_id);
    write_entry(out, "state", s.state);
    write_entry(out, "phase", s.phase);
    write_entry(out, "progress", s.progress);
    out.key("updatedAtUnixMs").unsigned_integer(s.updated_at_unix_ms);
    out.end_object();
}

// The path and the digest go out as the texts they are, with no check of their form here.
void value(json::Writer& out, const BrokerArtifactDto& a) {
    out.begin_object();
    write_entry(out, "kind", a.kind);
    out.key("relativePath").string(a.relative_path);
    out.key("recordCount").unsigned_integer(a.record_count);
    out.key("sha256Hex").string(a.sha256_hex);
    out.end_object();
}

void value(json::Writer& out, const BrokerCompletionSummary& s) {
    out.begin_object();
    out.key("processedBytes").unsigned_integer(s.processed_bytes);
    out.key("recoveredFiles").unsigned_integer(s.recovered_files);
    // A run without an artifact still gets the key, with null as its value: the overload of
    // write_entry for an optional artifact sees to that.
    write_entry(out, "artifact", s.artifact);
    out.end_object();
}

void value(json::Writer& out, const BrokerEvent& event) {
    out.begin_object();
    out.key("kind").string(kEventNames[event.value.index()]);
    std::visit(
        [&out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // A status is wrapped whole under one key. The branch below relies on the remaining
            // events having a job_id member, and its last else takes whatever is neither
            // ArtifactReady nor Completed for a failure with an error member.
            if constexpr (std::is_same_v<T, BrokerEvent::Status>) {
                write_entry(out, "status", e.status);
            } else {
                out.key("jobId").string(e.job_id);
                if constexpr (std::is_same_v<T, BrokerEvent::ArtifactReady>) write_entry(out, "artifact", e.artifact);
                else if constexpr (std::is_same_v<T, BrokerEvent::Completed>) write_entry(out, "summary", e.summary);
                else write_entry(out, "error", e.error);
            }
        },
        event.value);
    out.end_object();
}

}  // namespace

// Gives callers outside this file the text of a code as the files have it. The view points into
// the constant table and so stays valid for the life of the program.
std::string_view spelling(BrokerErrorCode code) { return spelled(kErrorCode, code); }

// Returns a pointer into the operation itself, or null for one without a job, so callers have to
// test it. The pointer is good only while the operation lives and keeps the same variant;
// assigning another one to it leaves the pointer dangling.
const PrivilegedJob* job_of(const BrokerOperation& operation) {
    return std::visit(
        [](const auto& op) -> const PrivilegedJob* {
            // Asks whether the type has a job member instead of naming the types, so a new
            // operation that carries a job is found without a change here. The test has to be a
            // constexpr one: the branch not taken would not compile for Cancel.
            if constexpr (requires { op.job; }) {
                return &op.job;
            } else {
                return nullptr;
            }
        },
        operation.value);
}

PrivilegedJob* job_of(BrokerOperation& operation) {
    // as_const picks the const overload; without it this function would call itself without end.
    // Taking the const off again is sound because the operation came in as non-const.
    return const_cast<PrivilegedJob*>(job_of(std::as_const(operation)));
}

// ---------------------------------------------------------------------------------------------
// Writing

void write(json::Writer& out, const BrokerErrorDto& e) {
    // Usable on its own as well as behind a key: write_entry for an error calls this, where the
    // other nested records go through a value overload.
    out.begin_object();
    write_entry(out, "code", e.code);
    out.key("message").string(e.message);
    out.key("retryable").boolean(e.retryable);
    out.key("field").optional_string(e.field);
    out.end_object();
}

// Writes what it is given, without a look at the version, the expiry or the encoding of the texts.
// encode_json_frame tests the finished bytes for UTF-8 and size afterwards.
void write(json::Writer& out, const BrokerRequestEnvelope& request) {
    out.begin_object();
    out.key("protocolVersion").unsigned_integer(request.protocol_version);
    out.key("requestId").string(request.request_id);
    out.key("expiresAtUnixMs").unsigned_integer(request.expires_at_unix_ms);
    write_entry(out, "auth", request.auth);
    write_entry(out, "operation", request.operation);
    out.end_object();
}

// Same outline as the request, without expiry and auth: a status answers under the request's id
// and carries one event.
void write(json::Writer& out, const BrokerEventEnvelope& status) {
    out.begin_object();
    out.key("protocolVersion").unsigned_integer(status.protocol_version);
    out.key("requestId").string(status.request_id);
    write_entry(out, "event", status.event);
    out.end_object();
}

std::string to_json(const BrokerRequestEnvelope& request) {
    json::Writer out;
    write(out, request);
    // take hands the finished text over, which is why both to_json functions start from a fresh
    // writer and finish with it here.
    return out.take();
}

std::string to_json(const BrokerEventEnvelope& status) {
    json::Writer out;
    write(out, status);
    return out.take();
}

// key returns the writer, and as an argument it is evaluated before value runs, so the key is out
// by the time the value is written. The one-line overloads below depend on the same order.
void write_entry(json::Writer& out, std::string_view key, const PrivilegedJob& job) { value(out.key(key), job); }
void write_entry(json::Writer& out, std::string_view key, const PrivilegedSourceIdentity& identity) {
    value(out.key(key), identity);
}
void write_entry(json::Writer& out, std::string_view key, const std::optional<PrivilegedWorkspaceIdentity>& identity) {
    value(out.key(key), identity);
}
void write_entry(json::Writer& out, std::string_view key, PrivilegedSourceKind kind) {
    out.key(key).string(spelled(kSourceKind, kind));
}
void write_entry(json::Writer& out, std::string_view key, PhotoRecScanScope scope) {
    out.key(key).string(spelled(kScanScope, scope));
}
// Written in place as one chain, since the record has a single member. The token goes out as it is
// held, so an encoded request contains it in readable form.
void write_entry(json::Writer& out, std::string_view key, const BrokerAuth& auth) {
    out.key(key).begin_object().key("tokenHex").string(auth.token_hex).end_object();
}
void write_entry(json::Writer& out, std::string_view key, const BrokerOperation& operation) {
    value(out.key(key), operation);
}
void write_entry(json::Writer& out, std::string_view key, const PhotoRecFormatSelection& selection) {
    value(out.key(key), selection);
}
void write_entry(json::Writer& out, std::string_view key, const BrokerEvent& event) { value(out.key(key), event); }
void write_entry(json::Writer& out, std::string_view key, const BrokerJobStatus& status) {
    value(out.key(key), status);
}
void write_entry(json::Writer& out, std::string_view key, BrokerJobState state) {
    out.key(key).string(spelled(kJobState, state));
}
void write_entry(json::Writer& out, std::string_view key, BrokerJobPhase phase) {
    out.key(key).string(spelled(kJobPhase, phase));
}
void write_entry(json::Writer& out, std::string_view key, const BrokerProgress& progress) {
    value(out.key(key), progress);
}
void write_entry(json::Writer& out, std::string_view key, const BrokerArtifactDto& artifact) {
    value(out.key(key), artifact);
}
// Kept apart from the overload for a plain artifact so that an absent one becomes null. Dropping
// the key instead would change the set of keys that a completed event has.
void write_entry(json::Writer& out, std::string_view key, const std::optional<BrokerArtifactDto>& artifact) {
    if (artifact) value(out.key(key), *artifact);
    else out.key(key).null();
}
void write_entry(json::Writer& out, std::string_view key, BrokerArtifactKind kind) {
    out.key(key).string(spelled(kArtifactKind, kind));
}
void write_entry(json::Writer& out, std::string_view key, const BrokerCompletionSummary& summary) {
    value(out.key(key), summary);
}
void write_entry(json::Writer& out, std::string_view key, const BrokerErrorDto& error) { write(out.key(key), error); }
void write_entry(json::Writer& out, std::string_view key, BrokerErrorCode code) {
    out.key(key).string(spelled(kErrorCode, code));
}

// ---------------------------------------------------------------------------------------------
// Buffered readers

json::Result<PrivilegedSourceKind> source_kind_from_buffered(const Value& value) {
    // Binding a table to buffered_enum gives a function that can be named as the reader in a field
    // list; the readers below it do the same for their own tables.
    return buffered_enum(value, kSourceKind);
}
json::Result<PhotoRecScanScope> scan_scope_from_buffered(const Value& value) { return buffered_enum(value, kScanScope); }
// A code without a row in kErrorCode cannot be read, and that fails the whole error record around
// it. A code added for one side therefore has to be known to the other.
json::Result<BrokerErrorCode> error_code_from_buffered(const Value& value) { return buffered_enum(value, kErrorCode); }
json::Result<BrokerJobState> job_state_from_buffered(const Value& value) { return buffered_enum(value, kJobState); }
json::Result<BrokerJobPhase> job_phase_from_buffered(const Value& value) { return buffered_enum(value, kJobPhase); }
json::Result<BrokerArtifactKind> artifact_kind_from_buffered(const Value& value) {
    return buffered_enum(value, kArtifactKind);
}

// Differs from source_kind_from_buffered in leaving out the allowance for a null or empty object
// beside the name, so the two accept different input and cannot be swapped freely.
json::Result<PrivilegedSourceKind> read_source_kind(const Value& value) { return json::as_enum(value, kSourceKind); }

json::Result<PrivilegedSourceIdentity> source_identity_from_buffered(const Value& value) {
    PrivilegedSourceIdentity s;
    // capacityBytes goes into the member as a number and is compared with nothing here; whether it
    // fits the device is for the callers to settle.
    auto read = json::read_record(value, buffered("struct PrivilegedSourceIdentity"),
                                  {
                                      json::field("backingDeviceId", s.backing_device_id),
                                      json::field("capacityBytes", s.capacity_bytes),
                                      json::field("mediaIdentity", s.media_identity),
                                      json::field("volumeUuid", s.volume_uuid),
                                  });
    return json::filled(std::move(read), std::move(s));
}

json::Result<std::optional<PrivilegedWorkspaceIdentity>> workspace_identity_from_buffered(const Value& value) {
    // Null stands for no identity, which is also what value writes for an empty optional, so the
    // two round-trip. The field lists in this file name workspace_identity_record directly
    // instead.
    return json::as_optional(value, workspace_identity_record);
}

json::Result<PrivilegedJob> job_from_buffered(const Value& value) {
    PrivilegedJob job;
    // Two nested records and an enumeration are read by their own readers within this one call,
    // and a failure in one of them fails the job, and with it the operation that holds it.
    auto read = json::read_record(value, buffered("struct PrivilegedJob"),
                                  {
                                      json::field("jobId", job.job_id),
                                      json::field("sourceKind", job.source_kind, source_kind_from_buffered),
                                      json::field("sourceId", job.source_id),
                                      json::field("sourceIdentity", job.source_identity, source_identity_from_buffered),
                                      json::field("workspaceRoot", job.workspace_root),
                                      json::field("workspaceIdentity", job.workspace_identity, workspace_identity_record),
                                      json::field("systemVolumeAcknowledged", job.system_volume_acknowledged),
                                  });
    return json::filled(std::move(read), std::move(job));
}

json::Result<PhotoRecFormatSelection> format_selection_from_buffered(Value&& value) {
    // Takes the mode out of value, so the order matters: what is left afterwards is the variant's
    // own content, and value must not be read as a whole selection again. The tag may be given by
    // name or by position, so 1 selects explicit as well.
    auto index = json::take_tag(value, "mode", kModeNames, "internally tagged enum PhotoRecFormatSelection",
                                json::TagSpelling::NameOrPosition);
    if (!index) return json::fail(std::move(index.error()));
    // Position in kModeNames: 0 is allSupported, and the one other mode, explicit, is read below.
    if (*index == 0) {
        // Every other key of the object is passed over; the array form may hold nothing more.
        if (value.kind == json::Kind::Array && !value.items.empty()) {
            // The tag was itself an item and is gone by now. ["allSupported"] leaves no items and
            // passes, while ["allSupported", 5] leaves one and is refused with a length of 1.
            return json::fail(json::invalid_length(value.items.size(), "0 elements in sequence", value.end));
        }
        return PhotoRecFormatSelection{PhotoRecFormatSelection::AllSupported{}};
    }
    PhotoRecFormatSelection::Explicit chosen;
    // Stricter than the other mode: here a key other than formatIds is refused. The ids are taken
    // as texts and are not compared with a list of known formats.
    auto read = json::read_record(value, buffered("struct variant PhotoRecFormatSelection::Explicit"),
                                  {json::field("formatIds", chosen.format_ids)});
    if (!read) return json::fail(std::move(read.error()));
    return PhotoRecFormatSelection{std::move(chosen)};
}

json::Result<BrokerProgress> progress_from_buffered(const Value& value) {
    BrokerProgress p;
    // The numbers are not compared with each other, so a processedBytes above totalBytes passes
    // this reader.
    auto read = json::read_record(value, buffered("struct BrokerProgress"),
                                  {
                                      json::field("processedBytes", p.processed_bytes),
                                      json::field("totalBytes", p.total_bytes),
                                      json::field("recoveredFiles", p.recovered_files),
                                      json::field("estimatedRemainingMs", p.estimated_remaining_ms),
                                      json::field("message", p.message),
                                  });
    return json::filled(std::move(read), std::move(p));
}

json::Result<BrokerJobStatus> job_status_from_buffered(const Value& value) {
    BrokerJobStatus s;
    // state and phase have tables of their own, and a text is looked up in just the one for its
    // key: "scanning" is a phase, and as a state it is refused.
    auto read = json::read_record(value, buffered("struct BrokerJobStatus"),
                                  {
                                      json::field("jobId", s.job_id),
                                      json::field("state", s.state, job_state_from_buffered),
                                      json::field("phase", s.phase, job_phase_from_buffered),
                                      json::field("progress", s.progress, progress_from_buffered),
                                      json::field("updatedAtUnixMs", s.updated_at_unix_ms),
                                  });
    return json::filled(std::move(read), std::move(s));
}

json::Result<BrokerArtifactDto> artifact_from_buffered(const Value& value) {
    BrokerArtifactDto a;
    // kind here is an ordinary enumeration member, not the tag of a variant as in the operation
    // and event records, so it is listed as a field and not taken out beforehand.
    auto read = json::read_record(value, buffered("struct BrokerArtifactDto"),
                                  {
                                      json::field("kind", a.kind, artifact_kind_from_buffered),
                                      json::field("relativePath", a.relative_path),
                                      json::field("recordCount", a.record_count),
                                      json::field("sha256Hex", a.sha256_hex),
                                  });
    return json::filled(std::move(read), std::move(a));
}

json::Result<BrokerCompletionSummary> summary_from_buffered(const Value& value) {
    BrokerCompletionSummary s;
    // The artifact is read by the same function as in an artifactReady event, so both events
    // accept the same form of it.
    auto read = json::read_record(value, buffered("struct BrokerCompletionSummary"),
                                  {
                                      json::field("processedBytes", s.processed_bytes),
                                      json::field("recoveredFiles", s.recovered_files),
                                      json::field("artifact", s.artifact, artifact_from_buffered),
                                  });
    return json::filled(std::move(read), std::move(s));
}

json::Result<BrokerErrorDto> error_from_buffered(const Value& value) {
    BrokerErrorDto e;
    // Used for the error of a failed event. field is optional: an error that concerns no single
    // field has none.
    auto read = json::read_record(value, buffered("struct BrokerErrorDto"),
                                  {
                                      json::field("code", e.code, error_code_from_buffered),
                                      json::field("message", e.message),
                                      json::field("retryable", e.retryable),
                                      json::field("field", e.field),
                                  });
    return json::filled(std::move(read), std::move(e));
}

// ---------------------------------------------------------------------------------------------
// Whole files

json::Result<BrokerRequestEnvelope> read_request(std::string_view text) {
    // The limit is on the memory the tree keeps, not on the length of the text, which
    // decode_request_frame tests before it calls this. A tree can take more room than the text it
    // came from, so the size limit alone would not bound it.
    auto root = json::parse(text, {.max_kept_bytes = max_frame_tree_bytes});
    if (!root) return json::fail(std::move(root.error()));
    // Declared before the field list because the list refers to its members; it is moved out after
    // read_record has finished with them.
    BrokerRequestEnvelope request;
    // The tree is ours: the operation's reader takes its members rather than copying them.
    auto read_operation = [text](const Value& operation) {
        // Finds the tag's position in kOperationNames and passes it to operation_variant with the
        // rest of the object. This works on the parsed tree in place, so root has to stay
        // non-const and alive until the read is over.
        return read_tagged_from_text<BrokerOperation>(text, const_cast<Value&>(operation), "kind", kOperationNames,
                                                      "internally tagged enum BrokerOperation", operation_variant);
    };
    auto read_auth = [](const Value& value) -> json::Result<BrokerAuth> {
        BrokerAuth auth;
        // Read with the from_text rules because auth stands directly in the envelope; the buffered
        // rules begin below the tagged operation.
        auto read = json::read_record(value, from_text("struct BrokerAuth"), {json::field("tokenHex", auth.token_hex)});
        if (!read) return json::fail(std::move(read.error()));
        return auth;
    };
    // The version and the expiry are read as plain numbers here. decode_request_frame hands the
    // filled request to validate_at, so a caller that uses read_request directly has to make those
    // checks itself.
    auto read = json::read_record(*root, from_text("struct BrokerRequestEnvelope"),
                                  {
                                      json::field("protocolVersion", request.protocol_version),
                                      json::field("requestId", request.request_id),
                                      json::field("expiresAtUnixMs", request.expires_at_unix_ms),
                                      json::field("auth", request.auth, read_auth),
                                      json::field("operation", request.operation, read_operation),
                                  });
    return json::filled(std::move(read), std::move(request));
}

json::Result<BrokerEventEnvelope> read_status(std::string_view text) {
    // Shares the request's tree limit. As there, a parse error is returned as it came, because the
    // frame decoder takes the line and column for its message from it.
    auto root = json::parse(text, {.max_kept_bytes = max_frame_tree_bytes});
    if (!root) return json::fail(std::move(root.error()));
    BrokerEventEnvelope status;
    auto read_event = [text](const Value& event) {
        // Same path as for an operation: the tag's position in kEventNames decides which case of
        // event_variant fills the event.
        return read_tagged_from_text<BrokerEvent>(text, const_cast<Value&>(event), "kind", kEventNames,
                                                  "internally tagged enum BrokerEvent", event_variant);
    };
    // Whether the status answers the right request is not looked at: requestId is read as a text,
    // and decode_event_frame runs validate_status on the result.
    auto read = json::read_record(*root, from_text("struct BrokerEventEnvelope"),
                                  {
                                      json::field("protocolVersion", status.protocol_version),
                                      json::field("requestId", status.request_id),
                                      json::field("event", status.event, read_event),
                                  });
    return json::filled(std::move(read), std::move(status));
}

}  // namespace oskavel_desktop::protocol
