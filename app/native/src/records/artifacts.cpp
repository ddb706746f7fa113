/*
 * Turns the result envelope of a broker run into JSON text and reads such text back. Writing
 * descends from the envelope to its terminal to the operation result; the latter two are objects
 * that open with a "kind", and the members of the chosen alternative follow beside it. Reading
 * descends the same way: the kind is taken off first, and its position in a name table picks the
 * reader for what remains. Both directions share these tables, and the keys they use must agree,
 * because the records read here refuse keys they do not know.
 */
#include "records/artifacts.hpp"

#include <array>

#include "base/text.hpp"

namespace oskavel_desktop::artifacts {
namespace {

using json::Spelling;
using json::Value;
namespace testdisk = oskavel_core::engines::testdisk;

// Row order is part of the contract: write_entry indexes this table with the numeric value of the
// status, so row 2, "failed", must belong to the enumerator whose value is 2. The reader looks
// spellings up in the same table, which keeps both directions in step.
constexpr std::array<Spelling<BrokerTerminalStatus>, 3> kTerminalStatus{{
    {"completed", BrokerTerminalStatus::Completed},
    {"cancelled", BrokerTerminalStatus::Cancelled},
    {"failed", BrokerTerminalStatus::Failed},
}};
// Ordered as the alternatives of BrokerTerminal's variant, since the writer indexes by
// value.index(). terminal_variant relies on the same order and takes position 0 for success.
constexpr std::array<std::string_view, 2> kTerminalNames{"success", "failure"};
// Ordered as the alternatives of BrokerOperationResult's variant and as the cases of the switch in
// operation_result_from_buffered. "testDiskAnalyze" stands at 2, so it is written for alternative
// 2 and read by case 2; a new kind has to take the same position in all three places.
constexpr std::array<std::string_view, 5> kResultNames{"acquireImage", "photoRecScan", "testDiskAnalyze",
                                                       "testDiskUndelete", "cancelled"};

// The strict settings shared by the records below the envelope. Because unknown keys are refused,
// a key added to a writer must be added to its reader as well, or files written with it no longer
// read back.
json::Record buffered(std::string_view name) {
    return {.name = name,
            .duplicates = json::Duplicates::Refuse,
            .unknown_keys = json::UnknownKeys::Refuse,
            .buffered = true};
}

// `index` is a position in kTerminalNames and `rest` is the terminal without its kind. Each branch
// accepts a single key, so a success that also carries "error", or a failure that also carries
// "result", is refused. On success the members of `rest` are moved out, so it must not be read
// again afterwards, and the tree behind it must not be a const object.
json::Result<BrokerTerminal> terminal_variant(std::size_t index, const Value& rest) {
    if (index == 0) {
        BrokerTerminal::Success success;
        // The rest of the terminal is ours: the operation result takes its members.
        auto read_result = [](const Value& v) { return operation_result_from_buffered(std::move(const_cast<Value&>(v))); };
        auto read = json::read_record(rest, buffered("struct variant BrokerTerminal::Success"),
                                      {json::field("result", success.result, read_result)});
        if (!read) return json::fail(std::move(read.error()));
        return BrokerTerminal{std::move(success)};
    }
    BrokerTerminal::Failure failure;
    auto read = json::read_record(rest, buffered("struct variant BrokerTerminal::Failure"),
                                  {json::field("error", failure.error, protocol::error_from_buffered)});
    if (!read) return json::fail(std::move(read.error()));
    return BrokerTerminal{std::move(failure)};
}

// ---------------------------------------------------------------------------------------------
// Values

void value(json::Writer& out, const BrokerAcquisitionResult& r) {
    // The value overloads write members only: the calling write_entry has already opened the
    // object and put the kind in it, and closes it afterwards.
    write_entry(out, "status", r.status);
    out.key("imagePath").string(r.image_path);
    out.key("mapPath").string(r.map_path);
    out.key("artifactIdentity").string(r.artifact_identity);
    out.key("sourceFingerprint").string(r.source_fingerprint);
    out.key("sourceCapacityBytes").unsigned_integer(r.source_capacity_bytes);
    out.key("recoveredBytes").unsigned_integer(r.recovered_bytes);
    out.key("unreadableBytes").unsigned_integer(r.unreadable_bytes);
    out.key("pendingBytes").unsigned_integer(r.pending_bytes);
    out.key("pass").unsigned_integer(r.pass);
    out.key("errorMessage").optional_string(r.error_message);
    // protocol::write_entry puts out key and value together, so the other branch has to write the
    // key itself. A result without a code therefore holds a null errorCode rather than lacking the
    // key.
    if (r.error_code) protocol::write_entry(out, "errorCode", *r.error_code);
    else out.key("errorCode").null();
}

void value(json::Writer& out, const BrokerPhotoRecResult& r) {
    write_entry(out, "status", r.status);
    // The key goes out ahead of the choice, so each branch owes exactly one value: the number, or
    // null when there is no exit code.
    out.key("exitCode");
    if (r.exit_code) out.integer(*r.exit_code);
    else out.null();
    out.key("outputDirectory").string(r.output_directory);
    out.key("recoveredFiles").unsigned_integer(r.recovered_files);
    out.key("recoveredBytes").unsigned_integer(r.recovered_bytes);
    out.key("processedBytes").unsigned_integer(r.processed_bytes);
    out.key("sourceSize").optional_unsigned(r.source_size);
    out.key("scannedWholeVolume").boolean(r.scanned_whole_volume);
    out.key("diagnostics").begin_array();
    // Lines may hold bytes that are not UTF-8; they pass through here as they are and are mended
    // once, in write().
    for (const std::string& line : r.diagnostics) out.string(line);
    out.end_array();
}

void value(json::Writer& out, const BrokerTestDiskAnalysisResult& r) {
    // testdisk::write supplies just the value and needs the key written before it, whereas
    // write_entry takes the key as an argument and writes both.
    testdisk::write(out.key("result"), r.result);
    write_entry(out, "fingerprint", r.fingerprint);
}

void value(json::Writer& out, const BrokerTestDiskUndeleteResult& r) {
    testdisk::write(out.key("result"), r.result);
    out.key("destination").string(r.destination);
}

// A cancelled run has nothing beyond its kind, giving {"kind":"cancelled"}. The overload still has
// to exist, because std::visit needs one for every alternative.
void value(json::Writer&, const BrokerOperationResult::Cancelled&) {}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

void write_entry(json::Writer& out, std::string_view key, BrokerTerminalStatus status) {
    // The cast is not range-checked: a status value above 2 would index past the table, so a new
    // enumerator needs its row first.
    out.key(key).string(kTerminalStatus[static_cast<std::size_t>(status)].text);
}

void write_entry(json::Writer& out, std::string_view key, const BrokerSourceFingerprint& f) {
    // These keys are matched one for one by fingerprint_from_buffered, which refuses any other.
    out.key(key).begin_object();
    out.key("canonicalPath").string(f.canonical_path);
    out.key("size").unsigned_integer(f.size);
    out.key("sampleSha256").string(f.sample_sha256);
    protocol::write_entry(out, "sourceKind", f.source_kind);
    out.key("sourceId").string(f.source_id);
    out.key("backingDeviceId").string(f.backing_device_id);
    out.key("mediaIdentity").string(f.media_identity);
    out.end_object();
}

void write_entry(json::Writer& out, std::string_view key, const BrokerOperationResult& result) {
    out.key(key).begin_object();
    out.key("kind").string(kResultNames[result.value.index()]);
    // The members land in the same object as the kind, not in a nested one. That is why the reader
    // must take the kind off before it hands the rest to a strict record.
    std::visit([&out](const auto& r) { value(out, r); }, result.value);
    out.end_object();
}

void write_entry(json::Writer& out, std::string_view key, const BrokerTerminal& terminal) {
    out.key(key).begin_object();
    out.key("kind").string(kTerminalNames[terminal.value.index()]);
    if (const auto* success = std::get_if<BrokerTerminal::Success>(&terminal.value)) {
        write_entry(out, "result", success->result);
    } else {
        // The variant has two alternatives, so whatever is not a success is a failure; with a
        // third one std::get would throw here.
        protocol::write_entry(out, "error", std::get<BrokerTerminal::Failure>(terminal.value).error);
    }
    out.end_object();
}

void write(json::Writer& out, const BrokerResultEnvelope& result) {
    // The mending below needs finished text, so the envelope is built in a writer of its own and
    // reaches `out` as one raw piece.
    json::Writer whole;
    whole.begin_object();
    whole.key("protocolVersion").unsigned_integer(result.protocol_version);
    whole.key("requestId").string(result.request_id);
    write_entry(whole, "terminal", result.terminal);
    whole.end_object();
    // Paths and tool output are bytes, but the reader takes only UTF-8, and a run that ended must
    // never read back as an invalid file. Outside its strings the text is ASCII, and an ill-formed
    // sequence never takes in an ASCII byte, so this mends the strings and nothing else.
    out.raw(oskavel_core::base::text::utf8_lossy(whole.str()));
}

std::string to_json(const BrokerResultEnvelope& result) {
    json::Writer out;
    write(out, result);
    return out.take();
}

// ---------------------------------------------------------------------------------------------
// Reading

json::Result<BrokerTerminalStatus> terminal_status_from_buffered(const Value& value) {
    return json::as_buffered_enum(value, kTerminalStatus, json::UnitValue::NullOrEmptyObject);
}

json::Result<BrokerSourceFingerprint> fingerprint_from_buffered(const Value& value) {
    // The fields refer to members of `f` and fill them while the record is read. A failed read can
    // leave `f` partly filled, so `filled` is given the outcome of the read along with it; the
    // readers below work the same way.
    BrokerSourceFingerprint f;
    auto read = json::read_record(value, buffered("struct BrokerSourceFingerprint"),
                                  {
                                      json::field("canonicalPath", f.canonical_path),
                                      json::field("size", f.size),
                                      json::field("sampleSha256", f.sample_sha256),
                                      json::field("sourceKind", f.source_kind, protocol::source_kind_from_buffered),
                                      json::field("sourceId", f.source_id),
                                      json::field("backingDeviceId", f.backing_device_id),
                                      json::field("mediaIdentity", f.media_identity),
                                  });
    return json::filled(std::move(read), std::move(f));
}

json::Result<BrokerAcquisitionResult> acquisition_result_from_buffered(const Value& value) {
    BrokerAcquisitionResult r;
    auto read = json::read_record(value, buffered("struct BrokerAcquisitionResult"),
                                  {
                                      json::field("status", r.status, terminal_status_from_buffered),
                                      json::field("imagePath", r.image_path),
                                      json::field("mapPath", r.map_path),
                                      json::field("artifactIdentity", r.artifact_identity),
                                      json::field("sourceFingerprint", r.source_fingerprint),
                                      json::field("sourceCapacityBytes", r.source_capacity_bytes),
                                      json::field("recoveredBytes", r.recovered_bytes),
                                      json::field("unreadableBytes", r.unreadable_bytes),
                                      json::field("pendingBytes", r.pending_bytes),
                                      json::field("pass", r.pass),
                                      json::field("errorMessage", r.error_message),
                                      // Optional: absent in a file from a broker that gave no code.
                                      json::field("errorCode", r.error_code, protocol::error_code_from_buffered),
                                  });
    return json::filled(std::move(read), std::move(r));
}

json::Result<BrokerPhotoRecResult> photorec_result_from_buffered(const Value& value) {
    BrokerPhotoRecResult r;
    // processedBytes is the one defaulted field here, so a result without that key can still be
    // read. The writer puts out exitCode and sourceSize even when they are empty, as null.
    auto read = json::read_record(value, buffered("struct BrokerPhotoRecResult"),
                                  {
                                      json::field("status", r.status, terminal_status_from_buffered),
                                      json::field("exitCode", r.exit_code),
                                      json::field("outputDirectory", r.output_directory),
                                      json::field("recoveredFiles", r.recovered_files),
                                      json::field("recoveredBytes", r.recovered_bytes),
                                      json::defaulted_field("processedBytes", r.processed_bytes),
                                      json::field("sourceSize", r.source_size),
                                      json::field("scannedWholeVolume", r.scanned_whole_volume),
                                      json::field("diagnostics", r.diagnostics),
                                  });
    return json::filled(std::move(read), std::move(r));
}

json::Result<BrokerTestDiskAnalysisResult> analysis_result_from_buffered(const Value& value) {
    BrokerTestDiskAnalysisResult r;
    // Both members are objects with readers of their own; the strictness set here covers only the
    // two keys at this level.
    auto read = json::read_record(value, buffered("struct BrokerTestDiskAnalysisResult"),
                                  {
                                      json::field("result", r.result, testdisk::read_run_result),
                                      json::field("fingerprint", r.fingerprint, fingerprint_from_buffered),
                                  });
    return json::filled(std::move(read), std::move(r));
}

json::Result<BrokerTestDiskUndeleteResult> undelete_result_from_buffered(const Value& value) {
    BrokerTestDiskUndeleteResult r;
    auto read = json::read_record(value, buffered("struct BrokerTestDiskUndeleteResult"),
                                  {
                                      json::field("result", r.result, testdisk::read_run_result),
                                      json::field("destination", r.destination),
                                  });
    return json::filled(std::move(read), std::move(r));
}

json::Result<BrokerOperationResult> operation_result_from_buffered(Value&& value) {
    // Taking the tag changes `value`: afterwards it holds only the other members. This must come
    // before the readers below, which would refuse "kind" as an unknown key. The tag may be a name
    // or a position, so reordering kResultNames would also change what a number in a file means.
    auto index = json::take_tag(value, "kind", kResultNames, "internally tagged enum BrokerOperationResult",
                                json::TagSpelling::NameOrPosition);
    if (!index) return json::fail(std::move(index.error()));
    // Each reader returns a Result of its own type, hence the generic parameter. An error passes
    // through unchanged, and a value becomes the matching alternative of the variant.
    auto wrap = [](auto read) -> json::Result<BrokerOperationResult> {
        if (!read) return json::fail(std::move(read.error()));
        return BrokerOperationResult{std::move(*read)};
    };
    // The positions are those of kResultNames: "photoRecScan" is 1 and goes to the PhotoRec
    // reader. The default branch serves position 4, "cancelled".
    switch (*index) {
        case 0: return wrap(acquisition_result_from_buffered(value));
        case 1: return wrap(photorec_result_from_buffered(value));
        case 2: return wrap(analysis_result_from_buffered(value));
        case 3: return wrap(undelete_result_from_buffered(value));
        default:
            // Other keys beside the tag are passed over; the array form may hold nothing more.
            if (value.kind == json::Kind::Array && !value.items.empty()) {
                // The tag is gone by now, so ["cancelled"] leaves no items and is accepted, while
                // ["cancelled", 5] leaves one and fails with a length of 1. An object such as
                // {"kind":"cancelled","x":1} passes.
                return json::fail(json::invalid_length(value.items.size(), "0 elements in sequence", value.end));
            }
            return BrokerOperationResult{BrokerOperationResult::Cancelled{}};
    }
}

json::Result<BrokerResultEnvelope> read_result(std::string_view text) {
    // Parsing runs under max_result_tree_bytes, and text that fails to parse is turned away before
    // any member is looked at.
    auto root = json::parse(text, {.max_kept_bytes = max_result_tree_bytes});
    if (!root) return json::fail(std::move(root.error()));
    BrokerResultEnvelope result;
    // The tree is ours: the terminal's reader takes its members rather than copying them.
    auto read_terminal = [text](const Value& terminal) {
        // Casting const away is allowed because `root` is a plain local. The members are moved
        // out, so the terminal can be read only once and `root` is of no further use after this
        // record.
        return protocol::read_tagged_from_text<BrokerTerminal>(text, const_cast<Value&>(terminal), "kind",
                                                               kTerminalNames, "internally tagged enum BrokerTerminal",
                                                               terminal_variant);
    };
    // Only the shape is judged here: protocolVersion and requestId are handed back as found,
    // without being compared with an expected version or request.
    auto read = json::read_record(*root,
                                  {.name = "struct BrokerResultEnvelope",
                                   .duplicates = json::Duplicates::Refuse,
                                   .unknown_keys = json::UnknownKeys::Refuse},
                                  {
                                      json::field("protocolVersion", result.protocol_version),
                                      json::field("requestId", result.request_id),
                                      json::field("terminal", result.terminal, read_terminal),
                                  });
    return json::filled(std::move(read), std::move(result));
}

}  // namespace oskavel_desktop::artifacts
