/*
 * Checks how the readers of broker requests, statuses and results treat unusual JSON: what they
 * accept, how a refusal is worded and at which line and column it is placed. Many inputs are
 * known-good fixture texts with one small edit, so a case differs from an accepted text by the
 * fault it names. The table from cases() feeds a test that compares whole outcome strings, while
 * the remaining tests look at the records produced, nesting depth, size bounds and fault positions
 * in result files. Expected columns are mostly computed from the edited text, so they follow it
 * when a fixture changes length. The fixture lists are addressed by index, so their order matters
 * here.
 */
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "records/records_fixtures.hpp"

namespace {

using namespace protocol_fixtures;
namespace json = oskavel_core::base::json;

// Selects the read function a case goes through. A new enumerator needs a branch in name(), in
// outcome() and in the refusal lambda of the size test, because their fallbacks return "?" or
// nullopt and do not call a reader.
enum class Reader { Request, Status, Result };

const char* name(Reader reader) {
    switch (reader) {
        case Reader::Request: return "request";
        case Reader::Status: return "status";
        case Reader::Result: return "result";
    }
    // The switch has no default, so this is reached only by a value outside the enumerators.
    return "?";
}

// "ok" or the whole failure text, description and place.
std::string outcome(Reader reader, const std::string& text) {
    // A generic lambda because the readers return different result types; what it relies on is
    // that each converts to bool and offers error().to_string().
    auto say = [](const auto& read) { return read ? std::string("ok") : read.error().to_string(); };
    switch (reader) {
        case Reader::Request: return say(protocol::read_request(text));
        case Reader::Status: return say(protocol::read_status(text));
        case Reader::Result: return say(artifacts::read_result(text));
    }
    return "?";
}

// `text` with the first occurrence of `from` (which must be there) replaced by `to`.
std::string edit(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is replaced, so `from` has to be long enough to hit the intended
    // record. EXPECT_NE does not stop the function, hence the guard below: replace() at npos would
    // throw, whereas now the mismatch is reported and the text comes back unedited.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// One-line texts: a fault inside a tagged record is placed after it, that is before the
// envelope's closing brace.
std::string after_tagged(const std::string& text) { return " at line 1 column " + std::to_string(text.size() - 1); }

// Just after the `occurrence`-th `needle`.
std::string after(const std::string& text, const std::string& needle, int occurrence = 1) {
    // npos doubles as "not searched yet": the first search starts at 0 and the next one a
    // character past the last match. For text `aXbX`, needle `X` and occurrence 2, the searches
    // give 1 and then 3, so the result is column 4. That equals the number of characters up to the
    // needle's end, which is how the readers count columns.
    std::size_t at = std::string::npos;
    for (int i = 0; i < occurrence; ++i) at = text.find(needle, at == std::string::npos ? 0 : at + 1);
    EXPECT_NE(at, std::string::npos) << needle;
    return " at line 1 column " + std::to_string(at + needle.size());
}

// One row of the table. `expected` is compared verbatim with outcome(), so it is either "ok" or
// the description together with its " at line … column …" ending. Names may repeat across rows,
// since the failure message also prints the reader and the text.
struct Case {
    std::string name;
    Reader reader;
    std::string text;
    std::string expected;
};

// These lists are pasted into expected messages, so names, order and punctuation must match the
// readers' wording exactly. The wording depends on the number of choices: a single one is named
// alone, two are joined by "or", and longer lists begin with "one of".
const std::string kRequestFields = "`protocolVersion`, `requestId`, `expiresAtUnixMs`, `auth`, `operation`";
const std::string kJobFields = "`jobId`, `sourceKind`, `sourceId`, `sourceIdentity`, `workspaceRoot`, "
                               "`workspaceIdentity`, `systemVolumeAcknowledged`";
const std::string kAcquireFields = "`job`, `destinationRoot`, `destinationIdentity`, `sourceCapacityBytes`, `resume`, "
                                   "`artifactIdentity`, `sourceFingerprint`, "
                                   "`acknowledgeUnknownEncryptionWholeMediaCarve`";
const std::string kProgressFields = "`processedBytes`, `totalBytes`, `recoveredFiles`, `estimatedRemainingMs`, `message`";
const std::string kAcquisitionResultFields = "`status`, `imagePath`, `mapPath`, `artifactIdentity`, "
                                             "`sourceFingerprint`, `sourceCapacityBytes`, `recoveredBytes`, "
                                             "`unreadableBytes`, `pendingBytes`, `pass`, `errorMessage`, `errorCode`";
const std::string kOperations = "one of `acquireImage`, `photoRecScan`, `testDiskAnalyze`, `testDiskUndelete`, `cancel`";
// The order carries meaning beyond the message: a result's tag may also be given as a position in
// this list, so 4 stands for `cancelled` and 5 is out of range.
const std::string kResults = "one of `acquireImage`, `photoRecScan`, `testDiskAnalyze`, `testDiskUndelete`, `cancelled`";

std::vector<Case> cases() {
    // The edits below search for literal pieces of these fixture texts, such as `"jobId":"job-1"`.
    // Changing a fixture value makes edit() report a missing piece instead of quietly testing the
    // wrong thing.
    const std::string acquire = requests()[0].bytes;
    const std::string photorec = requests()[1].bytes;
    const std::string analyze = requests()[3].bytes;
    const std::string undelete = requests()[4].bytes;
    const std::string status = statuses()[0].bytes;
    const std::string artifact = statuses()[1].bytes;
    const std::string acquired = results()[0].bytes;
    const std::string carved = results()[1].bytes;
    const std::string analysed = results()[2].bytes;
    const std::string cancelled = results()[4].bytes;
    const std::string failure = results()[5].bytes;
    std::vector<Case> all;
    // For faults inside the tagged record: the place is appended here, so callers pass just the
    // description. It is computed from `text` before the push_back below moves that string away.
    // An "ok" stays bare, because an accepted text has no place.
    auto add = [&](std::string name, Reader reader, std::string text, std::string description, bool tagged = true) {
        std::string expected = description;
        if (description != "ok" && tagged) expected += after_tagged(text);
        all.push_back({std::move(name), reader, std::move(text), std::move(expected)});
    };
    // For faults met while the text itself is being scanned, such as those in the envelope or in
    // an outer tag. Their place depends on the offending token, so the caller supplies the full
    // expected string, usually with after().
    auto add_placed = [&](std::string name, Reader reader, std::string text, std::string expected) {
        all.push_back({std::move(name), reader, std::move(text), std::move(expected)});
    };

    // Kinds: one unsigned 64-bit value inside each file's tagged record.
    const struct {
        Reader reader;
        std::string text;
        std::string slot;
    } u64_slots[] = {
        {Reader::Request, acquire, R"("sourceCapacityBytes":32000000000)"},
        {Reader::Status, status, R"("processedBytes":1048576)"},
        {Reader::Result, acquired, R"("recoveredBytes":31999991808)"},
    };
    // The written form decides, not the numeric value. 18446744073709551615 is 2^64-1 and fits;
    // one more no longer fits, turns into a floating point number and is reported rounded. `1.0`
    // and `1e3` are refused although they are whole, and `-0` counts as floating point while `-1`
    // counts as an integer.
    const std::pair<std::string, std::string> u64_values[] = {
        {"18446744073709551615", "ok"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000`, expected u64"},
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"-0", "invalid type: floating point `-0`, expected u64"},
        {"1.0", "invalid type: floating point `1`, expected u64"},
        {"1e3", "invalid type: floating point `1000`, expected u64"},
        {R"("512")", R"(invalid type: string "512", expected u64)"},
        {"null", "invalid type: null, expected u64"},
    };
    for (const auto& slot : u64_slots) {
        // Cuts the slot just after its first colon, which gives the key with its quotes, for
        // example `"processedBytes":`. Appending a value from the table then gives the
        // replacement, so `"processedBytes":1048576` becomes `"processedBytes":-1`.
        const std::string key = slot.slot.substr(0, slot.slot.find(':') + 1);
        for (const auto& [value, description] : u64_values) {
            add("u64 " + value, slot.reader, edit(slot.text, slot.slot, key + value), description);
        }
        // The envelope is read from the text: its faults are placed where they are.
        const std::string wide = edit(slot.text, R"("protocolVersion":6)", R"("protocolVersion":65536)");
        // 65536 is one more than an unsigned 16-bit value holds. The fault lies outside the tagged
        // record, so it is placed right behind the number and not near the end of the text.
        add_placed("version 65536", slot.reader, wide,
                   "invalid value: integer `65536`, expected u16" + after(wide, "65536"));
        // 65535 is the largest value that fits. Its acceptance shows that the readers check the
        // range of the version, not whether that version is supported.
        add("version 65535", slot.reader, edit(slot.text, R"("protocolVersion":6)", R"("protocolVersion":65535)"), "ok");
        // The added key stands first in the envelope. The expectation is limited to the request
        // reader; for status and result texts the table states nothing about an extra envelope
        // key.
        const std::string extra = edit(slot.text, R"({"protocolVersion")", R"({"extra":null,"protocolVersion")");
        if (slot.reader == Reader::Request) {
            add_placed("envelope with a key of its own", slot.reader, extra,
                       "unknown field `extra`, expected one of " + kRequestFields + after(extra, R"("extra")"));
        }
    }
    // Narrower kinds of the result records.
    add("pass 255", Reader::Result, edit(acquired, R"("pass":2)", R"("pass":255)"), "ok");
    // An unsigned 8-bit field ends at 255, so 256 is still an integer but an invalid value.
    // Compare the exit code below, where a signed 32-bit field takes -2147483648 and refuses
    // 2147483648, one above its maximum.
    add("pass 256", Reader::Result, edit(acquired, R"("pass":2)", R"("pass":256)"),
        "invalid value: integer `256`, expected u8");
    add("exit code lowest", Reader::Result, edit(carved, R"("exitCode":null)", R"("exitCode":-2147483648)"), "ok");
    add("exit code -1", Reader::Result, edit(carved, R"("exitCode":null)", R"("exitCode":-1)"), "ok");
    add("exit code above", Reader::Result, edit(carved, R"("exitCode":null)", R"("exitCode":2147483648)"),
        "invalid value: integer `2147483648`, expected i32");
    add("exit code fraction", Reader::Result, edit(carved, R"("exitCode":null)", R"("exitCode":1.0)"),
        "invalid type: floating point `1`, expected i32");
    add("diagnostics empty", Reader::Result, edit(carved, R"(["line 1","line 2"])", "[]"), "ok");
    add("diagnostics null", Reader::Result, edit(carved, R"(["line 1","line 2"])", "null"),
        "invalid type: null, expected a sequence");
    add("diagnostics holding a number", Reader::Result, edit(carved, R"(["line 1","line 2"])", "[1]"),
        "invalid type: integer `1`, expected a string");

    // Keys.
    add("undefined key, null", Reader::Request, edit(acquire, R"("jobId":"job-1")", R"("jobId":"job-1","JobId":null)"),
        "unknown field `JobId`, expected one of " + kJobFields);
    add("undefined key, null", Reader::Status, edit(status, R"("processedBytes":1048576)", R"("processedBytes":1048576,"x":null)"),
        "unknown field `x`, expected one of " + kProgressFields);
    add("undefined key, null", Reader::Result, edit(acquired, R"("pass":2)", R"("pass":2,"x":null)"),
        "unknown field `x`, expected one of " + kAcquisitionResultFields);
    // Repeating a key is an error even when both values are equal, so neither the first nor the
    // last one silently wins.
    add("repeated equal key", Reader::Request, edit(acquire, R"("sourceId":"disk4")", R"("sourceId":"disk4","sourceId":"disk4")"),
        "duplicate field `sourceId`");
    add("repeated equal key", Reader::Status, edit(status, R"("jobId":"job-1")", R"("jobId":"job-1","jobId":"job-1")"),
        "duplicate field `jobId`");
    add("repeated equal key", Reader::Result, edit(acquired, R"("pass":2)", R"("pass":2,"pass":2)"),
        "duplicate field `pass`");
    // With two keys gone, the one named is the first in the record's field order that is required.
    add("first missing key named", Reader::Request,
        edit(edit(acquire, R"("jobId":"job-1",)", ""), R"("sourceId":"disk4",)", ""), "missing field `jobId`");
    // `totalBytes` comes before `recoveredFiles` in the field order and is removed as well, yet
    // the message names `recoveredFiles`. A missing `totalBytes` is therefore accepted.
    add("first missing key named", Reader::Status,
        edit(edit(status, R"("totalBytes":32000000000,)", ""), R"("recoveredFiles":0,)", ""),
        "missing field `recoveredFiles`");
    add("first missing key named", Reader::Result,
        edit(edit(acquired, R"("status":"completed",)", ""), R"("imagePath":"/w/.img",)", ""), "missing field `status`");
    // Leaving the key out and writing null are different things: the missing key falls back to a
    // default, 0 as the record test below confirms, while null is refused as a wrong type.
    add("processed bytes left out", Reader::Result, edit(carved, R"("processedBytes":1000,)", ""), "ok");
    add("processed bytes null", Reader::Result, edit(carved, R"("processedBytes":1000)", R"("processedBytes":null)"),
        "invalid type: null, expected u64");

    // Tags.
    const std::string kind_last =
        kRequestHead + R"({"job":)" + kJob + R"(,"thorough":true,"kind":"testDiskAnalyze"}})";
    // The tag may follow the keys it governs, so the reader has to hold those keys until it knows
    // the variant. This fits the placing of faults behind the whole record instead of at the
    // faulty key.
    add("tag last", Reader::Request, kind_last, "ok");
    add("tag last", Reader::Status,
        kStatusHead + R"({"jobId":"job-1","artifact":{"kind":"recoveryManifest","relativePath":"r","recordCount":1,)"
                      R"("sha256Hex":"h"},"kind":"artifactReady"}})",
        "ok");
    add("tag last", Reader::Result,
        kResultHead + R"({"error":{"code":"io","message":"m","retryable":true,"field":null},"kind":"failure"}})", "ok");
    const std::string no_tag = edit(analyze, R"("kind":"testDiskAnalyze",)", "");
    add("tag missing", Reader::Request, no_tag, "missing field `kind`");
    const std::string two_tags = edit(analyze, R"("kind":"testDiskAnalyze")", R"("kind":"testDiskAnalyze","kind":"testDiskAnalyze")");
    // The outer tag is checked during the scan, so its repetition is placed right behind the
    // second `"kind"`. The needle includes the quotes, which keeps it from matching inside
    // `"sourceKind"`.
    add_placed("tag repeated", Reader::Request, two_tags, "duplicate field `kind`" + after(two_tags, R"("kind")", 2));
    const std::string status_tags = edit(status, R"("kind":"status")", R"("kind":"status","kind":"status")");
    add_placed("tag repeated", Reader::Status, status_tags, "duplicate field `kind`" + after(status_tags, R"("kind")", 2));
    const std::string unknown = edit(analyze, R"("kind":"testDiskAnalyze")", R"("kind":"scan")");
    add_placed("tag unknown", Reader::Request, unknown,
               "unknown variant `scan`, expected " + kOperations + after(unknown, R"("kind":"scan")"));
    const std::string numbered = edit(analyze, R"("kind":"testDiskAnalyze")", R"("kind":2)");
    // The tags of the operation, the event and the terminal have to be strings; a number is
    // refused on the spot. The nested tags further down, `mode` and the result's `kind`, do accept
    // a position.
    add_placed("operation tag by position", Reader::Request, numbered,
               "invalid type: integer `2`, expected variant identifier" + after(numbered, R"("kind":2)"));
    const std::string event_numbered = edit(status, R"("kind":"status")", R"("kind":0)");
    add_placed("event tag by position", Reader::Status, event_numbered,
               "invalid type: integer `0`, expected variant identifier" + after(event_numbered, R"("kind":0)"));
    const std::string terminal_numbered = edit(failure, R"("kind":"failure")", R"("kind":1)");
    add_placed("terminal tag by position", Reader::Result, terminal_numbered,
               "invalid type: integer `1`, expected variant identifier" + after(terminal_numbered, R"("kind":1)"));
    const std::string unwrapped = kResultHead + R"({"kind":"acquireImage","status":"completed"}})";
    // The terminal first says success or failure, and the operation's result sits one level deeper
    // under `result`. An operation's name directly in the terminal is therefore an unknown
    // variant.
    add_placed("result without its outcome", Reader::Result, unwrapped,
               "unknown variant `acquireImage`, expected `success` or `failure`" +
                   after(unwrapped, R"("kind":"acquireImage")"));
    // Positions count from 0 in declaration order: 0 is allSupported and 1 is explicit, which is
    // why the next case also supplies `formatIds`. With two variants, 2 is the first position out
    // of range.
    add("mode by position 0", Reader::Request, edit(photorec, R"("mode":"allSupported")", R"("mode":0)"), "ok");
    add("mode by position 1", Reader::Request,
        edit(photorec, R"("mode":"allSupported")", R"("formatIds":["jpg"],"mode":1)"), "ok");
    add("mode by position 2", Reader::Request, edit(photorec, R"("mode":"allSupported")", R"("mode":2)"),
        "invalid value: integer `2`, expected variant index 0 <= i < 2");
    add("mode explicit without ids", Reader::Request, edit(photorec, R"("mode":"allSupported")", R"("mode":"explicit")"),
        "missing field `formatIds`");
    add("mode capitalised", Reader::Request, edit(photorec, R"("mode":"allSupported")", R"("mode":"Explicit")"),
        "unknown variant `Explicit`, expected `allSupported` or `explicit`");
    add("result tag by position 4", Reader::Result, edit(cancelled, R"("kind":"cancelled")", R"("kind":4)"), "ok");
    add("result tag by position 5", Reader::Result, edit(cancelled, R"("kind":"cancelled")", R"("kind":5)"),
        "invalid value: integer `5`, expected variant index 0 <= i < 5");
    // A negative number is not treated as a position out of range but as the wrong type
    // altogether, so its message differs from the one for 5.
    add("result tag negative", Reader::Result, edit(cancelled, R"("kind":"cancelled")", R"("kind":-1)"),
        "invalid type: integer `-1`, expected variant identifier");
    // Unlike a repeated outer tag, this one sits in a nested record that is already held in
    // memory, so the fault is placed behind the whole terminal.
    add("result tag repeated", Reader::Result,
        edit(cancelled, R"("kind":"cancelled")", R"("kind":"cancelled","kind":"cancelled")"), "duplicate field `kind`");
    add("result tag missing", Reader::Result, edit(cancelled, R"({"kind":"cancelled"})", "{}"), "missing field `kind`");
    // The job has no variants of its own, so a `kind` inside it is just another unknown key and
    // does not disturb the operation's tag around it.
    add("job holding a tag", Reader::Request, edit(acquire, R"("jobId":"job-1")", R"("kind":"acquireImage","jobId":"job-1")"),
        "unknown field `kind`, expected one of " + kJobFields);
    add("another variant's key", Reader::Request, edit(acquire, R"("resume":true)", R"("resume":true,"thorough":true)"),
        "unknown field `thorough`, expected one of " + kAcquireFields);
    // A status event keeps its content under the key `status`. Writing the content's keys directly
    // beside the tag is refused, and the message offers `status` as the one possible key.
    add("status keys beside the tag", Reader::Status,
        kStatusHead + R"({"kind":"status","jobId":"j","state":"running"}})", "unknown field `jobId`, expected `status`");
    add("success beside another key", Reader::Result,
        edit(cancelled, R"("result":{"kind":"cancelled"})", R"("result":{"kind":"cancelled"},"error":null)"),
        "unknown field `error`, expected `result`");
    add("success without result", Reader::Result, kResultHead + R"({"kind":"success"}})", "missing field `result`");
    add("failure carrying a result", Reader::Result,
        edit(failure, R"("field":null})", R"("field":null},"result":null)"), "unknown field `result`, expected `error`");
    add("failure without error", Reader::Result, kResultHead + R"({"kind":"failure"}})", "missing field `error`");

    // Variants without keys.
    add("all formats beside ids", Reader::Request,
        edit(photorec, R"("mode":"allSupported")", R"("mode":"allSupported","formatIds":["jpg"])"), "ok");
    add("cancelled beside a status", Reader::Result,
        edit(cancelled, R"("kind":"cancelled")", R"("kind":"cancelled","status":"completed")"), "ok");
    add("all formats as a bare string", Reader::Request,
        edit(photorec, R"({"mode":"allSupported"})", R"("allSupported")"),
        R"(invalid type: string "allSupported", expected internally tagged enum PhotoRecFormatSelection)");
    add("cancelled as a bare string", Reader::Result, edit(cancelled, R"({"kind":"cancelled"})", R"("cancelled")"),
        R"(invalid type: string "cancelled", expected internally tagged enum BrokerOperationResult)");
    add("cancelled capitalised", Reader::Result, edit(cancelled, R"("kind":"cancelled")", R"("kind":"Cancelled")"),
        "unknown variant `Cancelled`, expected " + kResults);
    // In array form the first element is the tag and the rest are the fields in order. The
    // reported length leaves out the tag: `["allSupported",["jpg"]]` has two elements but is
    // refused with length 1, where 0 are expected.
    add("all formats as an array", Reader::Request, edit(photorec, R"({"mode":"allSupported"})", R"(["allSupported"])"),
        "ok");
    add("all formats as an array with more", Reader::Request,
        edit(photorec, R"({"mode":"allSupported"})", R"(["allSupported",["jpg"]])"),
        "invalid length 1, expected 0 elements in sequence");
    add("cancelled as an array with more", Reader::Result, edit(cancelled, R"({"kind":"cancelled"})", R"(["cancelled",1])"),
        "invalid length 1, expected 0 elements in sequence");

    // Enumerations.
    add("source kind capitalised", Reader::Request,
        edit(acquire, R"("sourceKind":"physicalDevice")", R"("sourceKind":"PhysicalDevice")"),
        "unknown variant `PhysicalDevice`, expected `logicalVolume` or `physicalDevice`");
    // Plain enumerations differ from the tags above: they take a name or a map with that name as
    // its single key, but no position.
    add("source kind as a position", Reader::Request, edit(acquire, R"("sourceKind":"physicalDevice")", R"("sourceKind":1)"),
        "invalid type: integer `1`, expected string or map");
    // In the one-key form the value has to be empty, written as null or as `{}`. A map with
    // content is refused, and so are maps with no key or with two.
    add("source kind one-key null", Reader::Request,
        edit(acquire, R"("sourceKind":"physicalDevice")", R"("sourceKind":{"logicalVolume":null})"), "ok");
    add("source kind one-key empty", Reader::Request,
        edit(acquire, R"("sourceKind":"physicalDevice")", R"("sourceKind":{"logicalVolume":{}})"), "ok");
    add("source kind one-key holding a map", Reader::Request,
        edit(acquire, R"("sourceKind":"physicalDevice")", R"("sourceKind":{"logicalVolume":{"a":1}})"),
        "invalid type: map, expected unit");
    add("state capitalised", Reader::Status, edit(status, R"("state":"running")", R"("state":"Running")"),
        "unknown variant `Running`, expected one of `pending`, `running`, `cancelling`, `cancelled`, `completed`, "
        "`failed`");
    add("state with two keys", Reader::Status,
        edit(status, R"("state":"running")", R"("state":{"running":null,"failed":null})"),
        "invalid value: map, expected map with a single key");
    add("phase empty map", Reader::Status, edit(status, R"("phase":"acquiringImage")", R"("phase":{})"),
        "invalid value: map, expected map with a single key");
    add("artifact kind one-key empty", Reader::Status,
        edit(artifact, R"("kind":"recoveryManifest")", R"("kind":{"undeleteManifest":{}})"), "ok");
    add("terminal status capitalised", Reader::Result, edit(acquired, R"("status":"completed")", R"("status":"Completed")"),
        "unknown variant `Completed`, expected one of `completed`, `cancelled`, `failed`");
    add("error code one-key null", Reader::Result, edit(failure, R"("code":"permissionDenied")", R"("code":{"busy":null})"),
        "ok");
    add("fingerprint source kind null", Reader::Result,
        edit(analysed, R"("sourceKind":"physicalDevice")", R"("sourceKind":null)"),
        "invalid type: null, expected string or map");
    add("fingerprint without media identity", Reader::Result, edit(analysed, R"(,"mediaIdentity":"m1")", ""),
        "missing field `mediaIdentity`");
    // The run record nested in a result takes only null in its one-key form.
    add("run record table one-key empty", Reader::Result,
        edit(analysed, R"("detectedPartitionTable":"mbr")", R"("detectedPartitionTable":{"mbr":{}})"),
        "invalid type: map, expected unit");
    // The edit swaps the whole run record for an array. The record carries no tag, so the reported
    // length counts all eleven elements, against the ten it expects.
    add("run record with eleven values", Reader::Result,
        edit(analysed, kRun, R"(["completed",0,"search","/j",null,"mbr",512,[],[],false,1])"),
        "invalid length 11, expected 10 elements in sequence");

    // Array forms.
    const std::string array_request = R"([6,"request-0123456789abcdef01234567",1765548000000,{"tokenHex":"t0"},)"
                                      R"(["testDiskAnalyze",)" + kJob + ",true]]";
    add("envelope and operation as arrays", Reader::Request, array_request, "ok");
    // Drops the closing bracket and appends a sixth value. Because the envelope is scanned
    // directly from the text, the surplus shows up as trailing characters at the `7` and not as an
    // invalid length.
    const std::string sixth = array_request.substr(0, array_request.size() - 1) + ",7]";
    add_placed("envelope array of six", Reader::Request, sixth, "trailing characters" + after(sixth, ",7"));
    add("operation array with more", Reader::Request, edit(array_request, ",true]]", ",true,1]]"),
        "invalid length 3, expected 2 elements in sequence");
    // Here the last field may simply be missing from the array. The acquire case after it stops in
    // the middle of its fields, with two of eight given, and is refused.
    add("undelete array without its destination identity", Reader::Request,
        kRequestHead + R"(["testDiskUndelete",)" + kJob + R"(,"job-0","c","s1","/Volumes/Out"]})", "ok");
    add("acquire array stopping after the destination", Reader::Request,
        kRequestHead + R"(["acquireImage",)" + kJob + R"(,"/Volumes/Out"]})",
        "invalid length 2, expected struct variant BrokerOperation::AcquireImage with 8 elements");
    const std::string identity = R"({"backingDeviceId":"macos:disk4","capacityBytes":32000000000,"mediaIdentity":"m1","volumeUuid":null})";
    // `volumeUuid` may be left out when the identity is an object but not when it is an array:
    // three of four elements is an invalid length, even though the missing one may be null.
    add("source identity array of four", Reader::Request, edit(acquire, identity, R"(["macos:disk4",1,"m1",null])"), "ok");
    add("source identity array of three", Reader::Request, edit(acquire, identity, R"(["macos:disk4",1,"m1"])"),
        "invalid length 3, expected struct PrivilegedSourceIdentity with 4 elements");
    add("source identity without volume", Reader::Request, edit(acquire, R"(,"volumeUuid":null})", "}"), "ok");
    const std::string workspace = R"({"canonicalPath":"/w","directoryIdentity":"0000000001000004:0000000000001234",)"
                                  R"("mediaIdentity":"m2","mediaCapacityBytes":500107862016,"volumeUuid":"U2",)"
                                  R"("volumeCapacityBytes":494384795648})";
    // The workspace identity as a whole is optional, but once present it must be complete: its
    // `volumeUuid` can be neither left out nor null, unlike the one in the source identity.
    add("workspace identity left out", Reader::Request, edit(acquire, R"("workspaceIdentity":)" + workspace + ",", ""),
        "ok");
    add("workspace identity without volume", Reader::Request, edit(acquire, R"("volumeUuid":"U2",)", ""),
        "missing field `volumeUuid`");
    add("workspace identity with null volume", Reader::Request, edit(acquire, R"("volumeUuid":"U2")", R"("volumeUuid":null)"),
        "invalid type: null, expected a string");
    add("status event as an array", Reader::Status,
        kStatusHead + R"(["completed","job-1",[1,2,null]]})", "ok");
    add("failed event as an array with more", Reader::Status,
        kStatusHead + R"(["failed","job-1",["io","m",true,null],1]})", "invalid length 3, expected 2 elements in sequence");
    return all;
}

TEST(ProtocolReading, RulesHoldAcrossTheRequestStatusAndResultReaders) {
    // The label repeats the full text, so a failing row can be reproduced from the test output
    // alone.
    for (const Case& c : cases()) {
        EXPECT_EQ(outcome(c.reader, c.text), c.expected) << name(c.reader) << ", " << c.name << ": " << c.text;
    }
}

TEST(ProtocolReading, AcceptedShapesGiveTheSameRecords) {
    // An "ok" in the table says merely that a text was accepted. Here the unusual spellings are
    // compared with the records they should give, so a value put in the wrong field or dropped
    // would show.
    const auto analyze = requests()[3];
    auto kind_last = protocol::read_request(kRequestHead + R"({"thorough":true,"job":)" + kJob +
                                            R"(,"kind":"testDiskAnalyze"}})");
    ASSERT_TRUE(kind_last.has_value());
    EXPECT_EQ(*kind_last, analyze.record);
    // Goes one step further than the table's array case: auth is an array as well, so no field of
    // the envelope depends on a key name.
    auto as_array = protocol::read_request(R"([6,"request-0123456789abcdef01234567",1765548000000,["t0"],)"
                                           R"(["testDiskAnalyze",)" +
                                           kJob + ",true]]");
    ASSERT_TRUE(as_array.has_value()) << as_array.error().to_string();
    EXPECT_EQ(*as_array, analyze.record);

    const std::string photorec = requests()[1].bytes;
    auto all = protocol::read_request(edit(photorec, R"("mode":"allSupported")", R"("mode":"allSupported","formatIds":["jpg"])"));
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(std::get<protocol::BrokerOperation::PhotoRecScan>(all->operation.value).format_selection,
              protocol::PhotoRecFormatSelection{protocol::PhotoRecFormatSelection::AllSupported{}});
    auto chosen = protocol::read_request(edit(photorec, R"("mode":"allSupported")", R"("formatIds":["jpg"],"mode":1)"));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(std::get<protocol::BrokerOperation::PhotoRecScan>(chosen->operation.value).format_selection,
              protocol::PhotoRecFormatSelection{protocol::PhotoRecFormatSelection::Explicit{{"jpg"}}});

    auto undelete = protocol::read_request(kRequestHead + R"(["testDiskUndelete",)" + kJob +
                                           R"(,"job-0","c","s1","/Volumes/Out"]})");
    ASSERT_TRUE(undelete.has_value());
    EXPECT_EQ(std::get<protocol::BrokerOperation::TestDiskUndelete>(undelete->operation.value).destination_identity,
              std::nullopt);

    auto carved = artifacts::read_result(edit(results()[1].bytes, R"("processedBytes":1000,)", ""));
    ASSERT_TRUE(carved.has_value());
    const auto& success = std::get<artifacts::BrokerTerminal::Success>(carved->terminal.value);
    EXPECT_EQ(std::get<artifacts::BrokerPhotoRecResult>(success.result.value).processed_bytes, 0u);

    // A broker that gave no code for a failed imaging run wrote no key for it.
    auto uncoded = artifacts::read_result(edit(results()[6].bytes, R"(,"errorCode":"io")", ""));
    ASSERT_TRUE(uncoded.has_value()) << uncoded.error().to_string();
    auto expected = results()[6].record;
    // A reference into `expected`, so resetting the code below changes the record that is
    // compared. The rest of the fixture record must then match what was read without the key.
    auto& acquired = std::get<artifacts::BrokerAcquisitionResult>(
        std::get<artifacts::BrokerTerminal::Success>(expected.terminal.value).result.value);
    acquired.error_code.reset();
    EXPECT_EQ(*uncoded, expected);

    auto cancelled = artifacts::read_result(
        edit(results()[4].bytes, R"("kind":"cancelled")", R"("status":"completed","kind":4)"));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, results()[4].record);

    auto volume = protocol::read_request(
        edit(requests()[0].bytes, R"("sourceKind":"physicalDevice")", R"("sourceKind":{"logicalVolume":{}})"));
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(std::get<protocol::BrokerOperation::AcquireImage>(volume->operation.value).job.source_kind,
              protocol::PrivilegedSourceKind::LogicalVolume);
}

// Arrays nested in the request id: the envelope is the first level.
TEST(ProtocolReading, NestingCountsFromTheOutermostValue) {
    const std::pair<Reader, std::string> heads[] = {
        {Reader::Request, requests()[5].bytes},
        {Reader::Status, statuses()[2].bytes},
        {Reader::Result, results()[4].bytes},
    };
    for (const auto& [reader, text] : heads) {
        const std::string id = R"("request-0123456789abcdef01234567")";
        // The envelope is level 1, so 126 arrays reach level 127, which is still allowed. The
        // reader gets as far as the type check and complains about a sequence where a string
        // belongs, placed just before the first bracket.
        const std::string deepest = edit(text, id, std::string(126, '[') + std::string(126, ']'));
        EXPECT_EQ(outcome(reader, deepest),
                  "invalid type: sequence, expected a string at line 1 column " + std::to_string(text.find(id)))
            << name(reader);
        // One array more reaches level 128 and trips the limit at the 127th opening bracket, hence
        // the column find(id) + 127. The text before the identifier is unchanged by the edit, so
        // searching the original text gives the right offset.
        const std::string deeper = edit(text, id, std::string(127, '[') + std::string(127, ']'));
        EXPECT_EQ(outcome(reader, deeper),
                  "recursion limit exceeded at line 1 column " + std::to_string(text.find(id) + 127))
            << name(reader);
    }
}

// A tree costs far more than its text, so each file's is bounded: a file at its size limit that is
// nothing but small values (the request identifier as a list of zeros) is refused near its start.
TEST(ProtocolReading, AFileOfManySmallValuesIsRefusedNearItsStart) {
    const std::string id = R"("request-0123456789abcdef01234567")";
    // Returns the error itself rather than its text, because the test needs the problem kind and
    // the byte offset. It is returned by value, since `r` ends with its if statement; nullopt
    // means the text was accepted.
    auto refusal = [](Reader reader, const std::string& text) -> std::optional<json::ReadError> {
        switch (reader) {
            case Reader::Request: if (auto r = protocol::read_request(text); !r) return r.error(); break;
            case Reader::Status: if (auto r = protocol::read_status(text); !r) return r.error(); break;
            case Reader::Result: if (auto r = artifacts::read_result(text); !r) return r.error(); break;
        }
        return std::nullopt;
    };
    const std::tuple<Reader, std::string, std::size_t> files[] = {
        {Reader::Request, requests()[5].bytes, 1'048'576},
        {Reader::Status, statuses()[2].bytes, 1'048'576},
        {Reader::Result, results()[1].bytes, 8'388'608},
    };
    for (const auto& [reader, text, limit] : files) {
        std::string zeros = "[0";
        // What is left for the list once the identifier's own text is taken out of the file.
        const std::size_t room = limit - (text.size() - id.size());
        zeros.reserve(room);
        while (zeros.size() + 3 <= room) zeros += ",0";
        const std::string forged = edit(text, id, zeros + "]");
        ASSERT_LE(forged.size(), limit) << name(reader);
        ASSERT_GT(forged.size(), limit - 3) << name(reader);
        const auto refused = refusal(reader, forged);
        ASSERT_TRUE(refused) << name(reader);
        EXPECT_EQ(refused->problem, json::Problem::TooLarge) << name(reader) << ": " << refused->to_string();
        // The refusal has to come within the first eighth of the file, roughly 131,000 characters
        // for a 1 MiB file. A reader that built the whole tree before checking would fail here
        // even if it reported the right problem.
        EXPECT_LT(refused->position.offset, forged.size() / 8) << name(reader);
    }
}

// The most a broker's result holds: an analysis of 4096 partitions, the file at its 8 MiB limit.
TEST(ProtocolReading, TheLargestResultABrokerWritesIsRead) {
    testdisk::TestDiskRunResult run{.status = testdisk::TestDiskRunStatus::Completed,
                                    .exit_code = 0,
                                    .plan = {testdisk::TestDiskPlan::Search{}},
                                    .job_directory = "/w/job-1/analysis",
                                    .sector_size = 512,
                                    .diagnostics = std::vector<std::string>(120, std::string(512, 'd'))};
    for (std::uint64_t i = 0; i < 4096; ++i) {
        // The partitions lie back to back: the first covers sectors 2048 to 6143 and the second
        // starts at 6144. The end sector is inclusive, so start + 4095 matches a count of 4096,
        // and byte values are sectors times 512.
        const std::uint64_t start = 2048 + i * 4096;
        run.candidates.push_back({.id = "testdisk:" + std::to_string(start) + ":4096",
                                  .index = static_cast<std::uint32_t>(i + 1),
                                  .status = testdisk::TestDiskCandidateStatus::Deleted,
                                  .filesystem = testdisk::TestDiskFilesystemKind::Ntfs,
                                  .label = std::string(256, 'L'),
                                  .start_sector = start,
                                  .end_sector = start + 4095,
                                  .sector_count = 4096,
                                  .sector_size = 512,
                                  .byte_offset = start * 512,
                                  .byte_length = 4096 * 512,
                                  .description = std::string(256, 'D')});
    }
    const artifacts::BrokerSourceFingerprint fingerprint{
        "/dev/disk4", 32000000000, "s1", protocol::PrivilegedSourceKind::PhysicalDevice, "disk4", "macos:disk4", "m1"};
    auto envelope = success({artifacts::BrokerTestDiskAnalysisResult{run, fingerprint}});
    // A reference into the envelope, so the padding added below ends up in the text that to_json
    // writes.
    auto& analysis = std::get<artifacts::BrokerTestDiskAnalysisResult>(
        std::get<artifacts::BrokerTerminal::Success>(envelope.terminal.value).result.value);
    // The longest texts fill what the candidates leave of the limit.
    const std::size_t room = 8'388'608 - artifacts::to_json(envelope).size();
    // Spreads the padding evenly and puts the remainder in the first diagnostic. With a room of
    // 10000, 2 characters go to each of the 4096 descriptions, 8192 in total, and 1808 to the
    // diagnostic. This hits the limit exactly because a plain letter takes one byte in JSON and
    // needs no escaping.
    for (std::size_t i = 0; i < 4096; ++i) analysis.result.candidates[i].description += std::string(room / 4096, 'D');
    analysis.result.diagnostics[0] += std::string(room % 4096, 'd');
    const std::string text = artifacts::to_json(envelope);
    ASSERT_EQ(text.size(), 8'388'608u);
    auto read = artifacts::read_result(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, envelope);
}

// The one reader whose descriptions reach the user ("The privileged recovery result is invalid: …").
TEST(ProtocolReading, ResultFileFaultsAreDescribedAndPlaced) {
    const std::string analysed = results()[2].bytes;
    const std::string no_kind = edit(analysed, R"("sourceKind":"physicalDevice",)", "");
    const std::string pretty_fault =
        "{\n  \"protocolVersion\": 6,\n  \"requestId\": \"r\",\n  \"terminal\": "
        "{\"kind\": \"success\", \"result\": {\"kind\": \"cancelled\"}, \"x\": 1}  \n}\n";
    // Covers empty and blank input, text after the envelope and a value that is no envelope.
    // Whitespace behind it is accepted, while `{}` is refused at its first character, one column
    // past the end. Versions 5 and 7 pass, so comparing the version is not this reader's job. The
    // bare string ends at column 11: nine letters and two quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
        {analysed + "\n", "ok"},
        {analysed + "{}", "trailing characters at line 1 column " + std::to_string(analysed.size() + 1)},
        {edit(analysed, R"("protocolVersion":6)", R"("protocolVersion":5)"), "ok"},
        {edit(analysed, R"("protocolVersion":6)", R"("protocolVersion":7)"), "ok"},
        {no_kind, "missing field `sourceKind` at line 1 column " + std::to_string(no_kind.size() - 1)},
        {R"("cancelled")", R"(invalid type: string "cancelled", expected struct BrokerResultEnvelope at line 1 column 11)"},
        // After the terminal and the whitespace behind it: where the envelope's brace stands.
        {pretty_fault, "unknown field `x`, expected `result` at line 5 column 0"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(Reader::Result, text), expected) << text;
}

}  // namespace
