/*
 * Pins the JSON form of TestDisk run results: the exact text written, the values read back, and
 * the wording of refusals. Sample records built in memory go through to_json, and the text comes
 * back through read_text, which parses it and hands the value to read_run_result. The reading
 * tests start instead from JSON text assembled by run_result and candidate, which swap single
 * members of a valid record so that a case differs from it in the place under test. Field order
 * matters throughout, because the golden strings, the expected messages and the array form of a
 * record depend on it.
 */
#include "engines/testdisk/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json = oskavel_core::base::json;
using namespace oskavel_core::engines::testdisk;

namespace {

// The numbers agree with one another: the end sector is inclusive, so 65535 - 18432 + 1 = 47104
// sectors, and at 512 bytes per sector the offset is 18432 * 512 = 9437184 and the length 47104 *
// 512 = 24117248. The id joins the start sector and the count. The quotes inside the label force
// the writer to escape them.
TestDiskPartitionCandidate full_candidate() {
    return {
        .id = "testdisk:18432:47104",
        .index = 2,
        .status = TestDiskCandidateStatus::Primary,
        .filesystem = TestDiskFilesystemKind::Ntfs,
        .label = "Data \"2\"",
        .start_sector = 18432,
        .end_sector = 65535,
        .sector_count = 47104,
        .sector_size = 512,
        .byte_offset = 9437184,
        .byte_length = 24117248,
        .confidence = TestDiskCandidateConfidence::High,
        .found_by = TestDiskCandidateSource::Search,
        .virtual_only = true,
        .description = "2 P HPFS - NTFS  18432  65535  47104 [Data]",
    };
}

// Fills the optional members too, so a test can clear what it wants absent. The tab in the second
// diagnostic makes the writer produce an escape inside an array of strings.
TestDiskRunResult full_result() {
    return {
        .status = TestDiskRunStatus::Completed,
        .exit_code = 0,
        .plan = {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, 2}}},
        .job_directory = "/w/jobs/a1",
        .recovery_destination = "/Volumes/Out/Oskavel Recovery a1",
        .detected_partition_table = TestDiskDetectedPartitionTable::Mbr,
        .sector_size = 512,
        .candidates = {full_candidate()},
        .diagnostics = {"NTFS undelete done (5/5)", "tab\there"},
        .capture_truncated = true,
    };
}

// Joins the two stages that can fail. A parse error is moved into a result of the record type, so
// callers see malformed text and a refused record through the same error().description.
json::Result<TestDiskRunResult> read_text(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return json::fail(std::move(value.error()));
    return read_run_result(*value);
}

// Compares whole strings, so member order, spacing and escaping are all fixed: a reordered field
// fails here even though a JSON reader would accept it. The raw strings use the delimiter j
// because the text contains a closing parenthesis followed by a quote, in "(5/5)", which would end
// a plain raw string early.
TEST(TestDiskRecords, WriteGoldenBytes) {
    EXPECT_EQ(to_json(full_result()),
              R"j({"status":"completed","exitCode":0,"plan":{"undeleteAll":{"filesystem":"ntfs","partitionNumber":2}},)j"
              R"j("jobDirectory":"/w/jobs/a1","recoveryDestination":"/Volumes/Out/Oskavel Recovery a1",)j"
              R"j("detectedPartitionTable":"mbr","sectorSize":512,"candidates":[{"id":"testdisk:18432:47104","index":2,)j"
              R"j("status":"primary","filesystem":"ntfs","label":"Data \"2\"","startSector":18432,"endSector":65535,)j"
              R"j("sectorCount":47104,"sectorSize":512,"byteOffset":9437184,"byteLength":24117248,"confidence":"high",)j"
              R"j("foundBy":"search","virtualOnly":true,"description":"2 P HPFS - NTFS  18432  65535  47104 [Data]"}],)j"
              R"j("diagnostics":["NTFS undelete done (5/5)","tab\there"],"captureTruncated":true})j");

    // Members not named here keep their defaults. The expected text shows that an unset optional
    // is written as null and an empty list as [], so no key is left out of the output.
    TestDiskRunResult bare{.status = TestDiskRunStatus::Failed, .plan = {TestDiskPlan::Search{}}, .job_directory = "/j"};
    EXPECT_EQ(to_json(bare),
              R"({"status":"failed","exitCode":null,"plan":"search","jobDirectory":"/j","recoveryDestination":null,)"
              R"("detectedPartitionTable":null,"sectorSize":null,"candidates":[],"diagnostics":[],"captureTruncated":false})");

    // Clears the candidate's five optional members and writes it by itself through a Writer, which
    // checks the nulls at candidate level without the enclosing run result.
    TestDiskPartitionCandidate sparse = full_candidate();
    sparse.index.reset();
    sparse.label.reset();
    sparse.sector_size.reset();
    sparse.byte_offset.reset();
    sparse.byte_length.reset();
    json::Writer out;
    write(out, sparse);
    EXPECT_EQ(out.str(),
              R"({"id":"testdisk:18432:47104","index":null,"status":"primary","filesystem":"ntfs","label":null,)"
              R"("startSector":18432,"endSector":65535,"sectorCount":47104,"sectorSize":null,"byteOffset":null,)"
              R"("byteLength":null,"confidence":"high","foundBy":"search","virtualOnly":true,)"
              R"("description":"2 P HPFS - NTFS  18432  65535  47104 [Data]"})");
}

// Collects records that between them cover the enum ranges and numeric limits, then checks that
// writing and reading is lossless. The loops cast plain integers to enums, so their bounds decide
// what is covered: an enumerator outside a bound goes untested until that bound is raised.
TEST(TestDiskRecords, EveryValueReadsBackAsWritten) {
    std::vector<TestDiskRunResult> results;
    // These four plans carry no data and are written as a bare string, such as "search". The
    // undelete plan holds a request and has its own loop below.
    for (const TestDiskPlan& plan : {TestDiskPlan{TestDiskPlan::PartitionList{}}, TestDiskPlan{TestDiskPlan::Analyze{}},
                                     TestDiskPlan{TestDiskPlan::Search{}}, TestDiskPlan{TestDiskPlan::List{}}}) {
        TestDiskRunResult r = full_result();
        r.plan = plan;
        results.push_back(r);
    }
    for (int i = 0; i < 6; ++i) {
        TestDiskRunResult r = full_result();
        // 4294967295 is the largest 32-bit unsigned value, so a partition number passed through a
        // signed 32-bit type would not come back equal.
        r.plan = {TestDiskPlan::UndeleteAll{{static_cast<TestDiskUndeleteFilesystem>(i), 4294967295u}}};
        results.push_back(r);
    }
    for (int i = 0; i < 3; ++i) {
        // Exercises both ends of the 32-bit signed range: the lowest value for i = 0, the highest
        // for the other two. The lowest is spelled as a subtraction because 2147483648 does not
        // fit an int literal. Plan, lists and the other optionals stay at their defaults, so a
        // nearly empty record makes the round trip as well.
        TestDiskRunResult r{.status = static_cast<TestDiskRunStatus>(i), .exit_code = i == 0 ? -2147483647 - 1 : 2147483647};
        results.push_back(r);
    }
    for (int i = 0; i < 7; ++i) {
        TestDiskRunResult r = full_result();
        r.detected_partition_table = static_cast<TestDiskDetectedPartitionTable>(i);
        results.push_back(r);
    }
    TestDiskRunResult many = full_result();
    many.candidates.clear();
    // Sixteen passes cover the filesystem values, while the remainders cycle through the shorter
    // enums: i = 7 gives status 1, confidence 1 and source 2.
    for (int i = 0; i < 16; ++i) {
        TestDiskPartitionCandidate c = full_candidate();
        c.filesystem = static_cast<TestDiskFilesystemKind>(i);
        c.status = static_cast<TestDiskCandidateStatus>(i % 6);
        c.confidence = static_cast<TestDiskCandidateConfidence>(i % 3);
        c.found_by = static_cast<TestDiskCandidateSource>(i % 5);
        // The empty optional is spelled out so that both branches of the conditional share one
        // type. Candidate 0 has no index, and the others use their position.
        c.index = i == 0 ? std::optional<std::uint32_t>{} : i;
        // The largest 64-bit value shows that sector numbers are not squeezed through a double or
        // a signed type. The end sector and count stay as they were, so the round trip also relies
        // on the reader not checking them against the start.
        c.start_sector = i == 1 ? UINT64_MAX : c.start_sector;
        c.virtual_only = i % 2 == 0;
        // Mixes a control character, two-byte UTF-8 letters, a backslash, a slash and the delete
        // character, which JSON strings treat differently: the control character and the backslash
        // must be escaped, the others may stand as they are.
        c.description = i == 2 ? std::string("\x01 \xc3\xa9t\xc3\xa9 \\ / \x7f") : c.description;
        many.candidates.push_back(c);
    }
    results.push_back(many);

    for (const TestDiskRunResult& r : results) {
        const std::string written = to_json(r);
        auto back = read_text(written);
        // Stops the test on a refusal, since the lines below dereference the result, which holds
        // no record in that case.
        ASSERT_TRUE(back.has_value()) << written << ": " << back.error().description;
        EXPECT_EQ(*back, r) << written;
        // Writing the record a second time must give the same bytes, which does not depend on how
        // thorough the record's equality operator is.
        EXPECT_EQ(to_json(*back), written);
    }
}

// A complete run result whose members can be replaced, dropped or repeated.
std::string run_result(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    // Values are raw JSON text, so strings bring their own quotes. A list of pairs rather than a
    // map keeps the order and permits a repeated key.
    std::vector<std::pair<std::string, std::string>> members = {
        {"status", R"("completed")"},
        {"exitCode", "0"},
        {"plan", R"("analyze")"},
        {"jobDirectory", R"("/j")"},
        {"recoveryDestination", "null"},
        {"detectedPartitionTable", R"("gpt")"},
        {"sectorSize", "512"},
        {"candidates", "[]"},
        {"diagnostics", "[]"},
        {"captureTruncated", "false"},
    };
    // Edits apply in order, and later ones see the result of earlier ones. A replaced member keeps
    // its position, while a new key goes to the end.
    for (const auto& [key, value] : edits) {
        if (key.starts_with('+')) {  // appended, even when the key is there already
            members.emplace_back(key.substr(1), value);
            continue;
        }
        auto found = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        // An empty value removes a member that is present: {"diagnostics", ""} leaves nine
        // members. To get an empty JSON string, pass two quote characters instead.
        if (found == members.end()) members.emplace_back(key, value);
        else if (value.empty()) members.erase(found);
        else found->second = value;
    }
    std::string text = "{";
    // The text holds just the opening brace before the first member, so a size above 1 means a
    // comma is due.
    for (const auto& [key, value] : members) text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
    return text + "}";
}

// Returns a valid candidate with at most one value swapped. The key has to be one of those in the
// text, because the result of the search is used unchecked.
std::string candidate(const std::string& replace_key = "", const std::string& value = "") {
    std::string text = R"({"id":"testdisk:1:2","index":1,"status":"deleted","filesystem":"fat16","label":null,)"
                       R"("startSector":1,"endSector":2,"sectorCount":2,"sectorSize":512,"byteOffset":512,)"
                       R"("byteLength":1024,"confidence":"low","foundBy":"analyze","virtualOnly":true,"description":"d"})";
    if (replace_key.empty()) return text;
    // The quotes and colon belong to the needle so that it matches a whole key, not a string value
    // or part of a longer name.
    const std::string needle = "\"" + replace_key + "\":";
    const std::size_t at = text.find(needle) + needle.size();
    // The old value runs up to the next comma or closing brace. That works because the template is
    // flat and none of its values contains either character. For "index" and "0", the 1 between
    // the colon and the comma is replaced. The new value may be nested, since it is not scanned.
    const std::size_t end = text.find_first_of(",}", at);
    return text.replace(at, end - at, value);
}

// Expected messages are compared in full, so a change of wording or of field order in the reader
// shows up here. A case expecting "ok" checks acceptance alone; the values read are examined in
// the next test.
TEST(TestDiskRecords, ReadingRefusesWithTheBufferedReadersDescription) {
    const std::string fields = "`status`, `exitCode`, `plan`, `jobDirectory`, `recoveryDestination`, "
                               "`detectedPartitionTable`, `sectorSize`, `candidates`, `diagnostics`, `captureTruncated`";
    const std::string plans = "one of `partitionList`, `analyze`, `search`, `list`, `undeleteAll`";
    // The ten members by position, in the same order as the field names above. The array cases use
    // it as it is and with one value added.
    const std::string ten = R"("completed",0,"analyze","/j",null,"gpt",512,[],[],false)";
    struct Case {
        std::string name;
        std::string text;
        std::string expected;  // "ok" or the description
    };
    // Several cases mark boundaries that are easy to shift. A null or missing optional passes, but
    // an unknown key is refused even when null, and a repeated key even when its value is equal.
    // Arrays that are too short and too long get different messages. Integer cases sit one step
    // outside the range, such as 2147483648 for the exit code. Variants without data may be a
    // string or a one-key object holding null, whereas undeleteAll needs its request.
    const Case cases[] = {
        {"optional values null",
         run_result({{"exitCode", "null"}, {"recoveryDestination", "null"}, {"detectedPartitionTable", "null"},
                     {"sectorSize", "null"}}),
         "ok"},
        {"optional values missing",
         run_result({{"exitCode", ""}, {"recoveryDestination", ""}, {"detectedPartitionTable", ""}, {"sectorSize", ""}}),
         "ok"},
        {"no diagnostics", run_result({{"diagnostics", ""}}), "missing field `diagnostics`"},
        {"extra key", run_result({{"warnings", "[]"}}), "unknown field `warnings`, expected one of " + fields},
        {"extra key null", run_result({{"warnings", "null"}}), "unknown field `warnings`, expected one of " + fields},
        {"key repeated with an equal value", run_result({{"+captureTruncated", "false"}}),
         "duplicate field `captureTruncated`"},
        {"required null", run_result({{"jobDirectory", "null"}}), "invalid type: null, expected a string"},
        {"not a record", R"("completed")", R"(invalid type: string "completed", expected struct TestDiskRunResult)"},
        {"array of ten", "[" + ten + "]", "ok"},
        {"array of nine", R"(["completed",0,"analyze","/j",null,"gpt",512,[],[]])",
         "invalid length 9, expected struct TestDiskRunResult with 10 elements"},
        {"array of eleven", "[" + ten + ",1]", "invalid length 11, expected 10 elements in sequence"},
        {"exit code lowest", run_result({{"exitCode", "-2147483648"}}), "ok"},
        {"exit code below", run_result({{"exitCode", "-2147483649"}}),
         "invalid value: integer `-2147483649`, expected i32"},
        {"exit code above", run_result({{"exitCode", "2147483648"}}),
         "invalid value: integer `2147483648`, expected i32"},
        {"exit code fraction", run_result({{"exitCode", "1.0"}}), "invalid type: floating point `1`, expected i32"},
        {"sector size above u32", run_result({{"sectorSize", "4294967296"}}),
         "invalid value: integer `4294967296`, expected u32"},
        {"status capitalised", run_result({{"status", R"("Completed")"}}),
         "unknown variant `Completed`, expected one of `completed`, `cancelled`, `failed`"},
        {"status as one-key object", run_result({{"status", R"({"failed":null})"}}), "ok"},
        {"status one-key object holding a map", run_result({{"status", R"({"failed":{}})"}}),
         "invalid type: map, expected unit"},
        {"status as number", run_result({{"status", "2"}}), "invalid type: integer `2`, expected string or map"},
        {"plan partition list", run_result({{"plan", R"("partitionList")"}}), "ok"},
        {"plan capitalised", run_result({{"plan", R"("PartitionList")"}}),
         "unknown variant `PartitionList`, expected " + plans},
        {"plan as one-key object", run_result({{"plan", R"({"analyze":null})"}}), "ok"},
        {"plan undelete without request", run_result({{"plan", R"("undeleteAll")"}}),
         "invalid type: unit variant, expected newtype variant"},
        {"plan undelete", run_result({{"plan", R"({"undeleteAll":{"filesystem":"ntfs","partitionNumber":3}})"}}), "ok"},
        {"plan undelete upper-case filesystem",
         run_result({{"plan", R"({"undeleteAll":{"filesystem":"NTFS","partitionNumber":3}})"}}),
         "unknown variant `NTFS`, expected one of `fat12`, `fat16`, `fat32`, `exFat`, `ntfs`, `ext2`"},
        {"plan undelete without number", run_result({{"plan", R"({"undeleteAll":{"filesystem":"ntfs"}})"}}),
         "missing field `partitionNumber`"},
        {"plan undelete null request", run_result({{"plan", R"({"undeleteAll":null})"}}),
         "invalid type: null, expected struct TestDiskUndeleteRequest"},
        {"plan undelete request of three values", run_result({{"plan", R"({"undeleteAll":["ntfs",2,3]})"}}),
         "invalid length 3, expected 2 elements in sequence"},
        {"plan as number", run_result({{"plan", "4"}}), "invalid type: integer `4`, expected string or map"},
        {"plan with two keys", run_result({{"plan", R"({"analyze":null,"search":null})"}}),
         "invalid value: map, expected map with a single key"},
        {"plan empty object", run_result({{"plan", "{}"}}), "invalid value: map, expected map with a single key"},
        {"plan unit variant holding a value", run_result({{"plan", R"({"analyze":1})"}}),
         "invalid type: integer `1`, expected unit"},
        {"candidate", run_result({{"candidates", "[" + candidate() + "]"}}), "ok"},
        {"candidate index 0", run_result({{"candidates", "[" + candidate("index", "0") + "]"}}), "ok"},
        {"candidate filesystem as one-key object",
         run_result({{"candidates", "[" + candidate("filesystem", R"({"ntfs":null})") + "]"}}), "ok"},
        {"candidate sector size above u32",
         run_result({{"candidates", "[" + candidate("sectorSize", "4294967296") + "]"}}),
         "invalid value: integer `4294967296`, expected u32"},
        {"candidate start sector negative", run_result({{"candidates", "[" + candidate("startSector", "-1") + "]"}}),
         "invalid value: integer `-1`, expected u64"},
        {"candidate of sixteen values",
         run_result({{"candidates", R"([["i",1,"primary","ntfs",null,1,1,1,512,512,512,"low","list",true,"d",0]])"}}),
         "invalid length 16, expected 15 elements in sequence"},
        {"candidates not a list", run_result({{"candidates", "{}"}}), "invalid type: map, expected a sequence"},
        {"diagnostics holding a number", run_result({{"diagnostics", "[1]"}}),
         "invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        auto read = read_text(c.text);
        // The name and input text are printed on a mismatch, and the loop goes on to the remaining
        // cases.
        EXPECT_EQ(read ? "ok" : read.error().description, c.expected) << c.name << ": " << c.text;
    }
}

TEST(TestDiskRecords, AcceptedShapesGiveTheirValues) {
    // Two optionals are left out and two are null, and both must read as empty. The template holds
    // 0, "gpt" and 512 for three of them, so an edit that failed to apply would be noticed.
    auto absent = read_text(run_result({{"exitCode", ""}, {"recoveryDestination", "null"},
                                        {"detectedPartitionTable", ""}, {"sectorSize", "null"}}));
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(absent->exit_code, std::nullopt);
    EXPECT_EQ(absent->recovery_destination, std::nullopt);
    EXPECT_EQ(absent->detected_partition_table, std::nullopt);
    EXPECT_EQ(absent->sector_size, std::nullopt);

    // The object form of a variant must give the same value as the string form, for the plan and
    // for a filesystem inside a candidate.
    auto shapes = read_text(run_result({{"plan", R"({"list":null})"}, {"exitCode", "-2147483648"},
                                        {"candidates", "[" + candidate("filesystem", R"({"ntfs":null})") + "]"}}));
    ASSERT_TRUE(shapes.has_value());
    EXPECT_EQ(shapes->plan, TestDiskPlan{TestDiskPlan::List{}});
    EXPECT_EQ(shapes->exit_code, -2147483647 - 1);
    // An assertion rather than an expectation, because the next line indexes the first candidate.
    ASSERT_EQ(shapes->candidates.size(), 1u);
    EXPECT_EQ(shapes->candidates[0].filesystem, TestDiskFilesystemKind::Ntfs);

    // The request may also be an array, read by position as filesystem and then partition number.
    auto undelete = read_text(run_result({{"plan", R"({"undeleteAll":["ext2",7]})"}}));
    ASSERT_TRUE(undelete.has_value());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(undelete->plan, (TestDiskPlan{TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ext2, 7}}}));
}

}  // namespace
