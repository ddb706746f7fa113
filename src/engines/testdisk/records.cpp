/*
 * Turns a finished TestDisk run into JSON text and reads the same form back. Both directions share
 * the tables at the top: writing indexes them by an enumeration's numeric value, reading searches
 * them for the word, so one entry serves both. A run result nests its plan and its candidates, and
 * each has its own writer and reader. Candidate members are walked by the header's visit_fields(),
 * with only the spelling of enumerations supplied here. The readers refuse keys they don't list,
 * so a key added to a writer must be added to its reader as well.
 */
#include "engines/testdisk/records.hpp"

#include <array>

namespace oskavel_core::engines::testdisk {
namespace {

namespace json = base::json;
using json::Spelling;

// Tables in declaration order: a value's spelling is found by its position.
constexpr std::array<Spelling<TestDiskUndeleteFilesystem>, 6> kUndeleteFilesystem{{
    {"fat12", TestDiskUndeleteFilesystem::Fat12},
    {"fat16", TestDiskUndeleteFilesystem::Fat16},
    {"fat32", TestDiskUndeleteFilesystem::Fat32},
    {"exFat", TestDiskUndeleteFilesystem::ExFat},
    {"ntfs", TestDiskUndeleteFilesystem::Ntfs},
    {"ext2", TestDiskUndeleteFilesystem::Ext2},
}};
constexpr std::array<Spelling<TestDiskRunStatus>, 3> kRunStatus{{
    {"completed", TestDiskRunStatus::Completed},
    {"cancelled", TestDiskRunStatus::Cancelled},
    {"failed", TestDiskRunStatus::Failed},
}};
// "none" is a detected answer of its own, at position 3 like the enumerator; a run that detected
// nothing has an empty optional instead and is written as null.
constexpr std::array<Spelling<TestDiskDetectedPartitionTable>, 7> kPartitionTable{{
    {"mbr", TestDiskDetectedPartitionTable::Mbr},
    {"gpt", TestDiskDetectedPartitionTable::Gpt},
    {"apple", TestDiskDetectedPartitionTable::Apple},
    {"none", TestDiskDetectedPartitionTable::None},
    {"sun", TestDiskDetectedPartitionTable::Sun},
    {"xbox", TestDiskDetectedPartitionTable::Xbox},
    {"humax", TestDiskDetectedPartitionTable::Humax},
}};
// The order must stay that of TestDiskFilesystemKind. Exchanging two rows would still compile and
// still read correctly, but spelling() would then write the wrong word for both.
constexpr std::array<Spelling<TestDiskFilesystemKind>, 16> kFilesystem{{
    {"ntfs", TestDiskFilesystemKind::Ntfs},
    {"exFat", TestDiskFilesystemKind::ExFat},
    {"fat12", TestDiskFilesystemKind::Fat12},
    {"fat16", TestDiskFilesystemKind::Fat16},
    {"fat32", TestDiskFilesystemKind::Fat32},
    {"ext2", TestDiskFilesystemKind::Ext2},
    {"ext3", TestDiskFilesystemKind::Ext3},
    {"ext4", TestDiskFilesystemKind::Ext4},
    {"hfs", TestDiskFilesystemKind::Hfs},
    {"hfsPlus", TestDiskFilesystemKind::HfsPlus},
    {"apfs", TestDiskFilesystemKind::Apfs},
    {"btrfs", TestDiskFilesystemKind::Btrfs},
    {"xfs", TestDiskFilesystemKind::Xfs},
    {"reiserFs", TestDiskFilesystemKind::ReiserFs},
    {"linuxSwap", TestDiskFilesystemKind::LinuxSwap},
    {"unknown", TestDiskFilesystemKind::Unknown},
}};
constexpr std::array<Spelling<TestDiskCandidateStatus>, 6> kCandidateStatus{{
    {"bootable", TestDiskCandidateStatus::Bootable},
    {"primary", TestDiskCandidateStatus::Primary},
    {"logical", TestDiskCandidateStatus::Logical},
    {"extended", TestDiskCandidateStatus::Extended},
    {"deleted", TestDiskCandidateStatus::Deleted},
    {"other", TestDiskCandidateStatus::Other},
}};
constexpr std::array<Spelling<TestDiskCandidateConfidence>, 3> kConfidence{{
    {"low", TestDiskCandidateConfidence::Low},
    {"medium", TestDiskCandidateConfidence::Medium},
    {"high", TestDiskCandidateConfidence::High},
}};
constexpr std::array<Spelling<TestDiskCandidateSource>, 5> kSource{{
    {"partitionList", TestDiskCandidateSource::PartitionList},
    {"analyze", TestDiskCandidateSource::Analyze},
    {"search", TestDiskCandidateSource::Search},
    {"list", TestDiskCandidateSource::List},
    {"undelete", TestDiskCandidateSource::Undelete},
}};
// Positions follow the alternatives of TestDiskPlan's variant: write() picks a name by the
// variant's index() and read_plan() switches on the same number. Reordering the variant means
// reordering this list and those cases together.
constexpr std::array<std::string_view, 5> kPlanNames{"partitionList", "analyze", "search", "list", "undeleteAll"};

// Takes the enumerator's value as the row number, without searching or checking the range: Ext2,
// the sixth undelete filesystem, has the value 5 and gives "ext2". This holds only while the
// enumerations number from 0 without gaps and each has a row in its table.
template <typename Table, typename E>
std::string_view spelling(const Table& table, E value) {
    return table[static_cast<std::size_t>(value)].text;
}

// A candidate's enumerations, each by its table.
const auto& table_of(TestDiskCandidateStatus) { return kCandidateStatus; }
const auto& table_of(TestDiskFilesystemKind) { return kFilesystem; }
const auto& table_of(TestDiskCandidateConfidence) { return kConfidence; }
const auto& table_of(TestDiskCandidateSource) { return kSource; }

// Enumerations inside a run result read their one-key object form with null only.
template <typename Table>
auto enum_reader(const Table& table) {
    // The returned reader keeps a reference to the table, not a copy, so the table must outlive
    // it; the constants above last for the whole program.
    return [&table](const json::Value& value) { return json::as_buffered_enum(value, table, json::UnitValue::Null); };
}

json::Result<TestDiskUndeleteRequest> read_undelete_request(const json::Value& value) {
    // The fields below refer to this object's members and fill them in place, so it is moved out
    // only after read_record() has returned.
    TestDiskUndeleteRequest request;
    auto read = json::read_record(value,
                                  {.name = "struct TestDiskUndeleteRequest",
                                   .unknown_keys = json::UnknownKeys::Refuse,
                                   .buffered = true},
                                  {
                                      json::field("filesystem", request.filesystem, enum_reader(kUndeleteFilesystem)),
                                      json::field("partitionNumber", request.partition_number),
                                  });
    return json::filled(std::move(read), std::move(request));
}

}  // namespace

// These names match the enumerators, not the JSON words: ExFat is "ExFat" here but "exFat" in a
// result. The list is indexed by value, so it must follow the enumeration's order too.
std::string_view debug_name(TestDiskUndeleteFilesystem filesystem) {
    static constexpr std::array<std::string_view, 6> kNames{"Fat12", "Fat16", "Fat32", "ExFat", "Ntfs", "Ext2"};
    return kNames[static_cast<std::size_t>(filesystem)];
}

// ---------------------------------------------------------------------------------------------
// Writing

void write(json::Writer& out, const TestDiskPlan& plan) {
    const std::string_view name = kPlanNames[plan.value.index()];
    const auto* undelete = std::get_if<TestDiskPlan::UndeleteAll>(&plan.value);
    // The four plans that carry no request are written as a bare string, for example "search".
    if (undelete == nullptr) {
        out.string(name);
        return;
    }
    // Undeleting from NTFS partition 2 gives
    // {"undeleteAll":{"filesystem":"ntfs","partitionNumber":2}}.
    out.begin_object().key(name).begin_object();
    out.key("filesystem").string(spelling(kUndeleteFilesystem, undelete->request.filesystem));
    out.key("partitionNumber").unsigned_integer(undelete->request.partition_number);
    out.end_object().end_object();
}

void write(json::Writer& out, const TestDiskPartitionCandidate& candidate) {
    out.begin_object();
    // The generic lambda is instantiated for each enumeration type, and the overloads of
    // table_of() pick the table from that type. CandidateKeys::Result selects keys such as
    // "startSector" rather than the stored record's "start_sector".
    write_fields(out, candidate, CandidateKeys::Result, [](auto value) { return spelling(table_of(value), value); });
    out.end_object();
}

void write(json::Writer& out, const TestDiskRunResult& result) {
    out.begin_object();
    out.key("status").string(spelling(kRunStatus, result.status));
    out.key("exitCode");
    // Tests whether a code is present, not its value: exit code 0 is written as 0, and null means
    // there was none.
    if (result.exit_code) out.integer(*result.exit_code);
    else out.null();
    out.key("plan");
    write(out, result.plan);
    out.key("jobDirectory").string(result.job_directory);
    out.key("recoveryDestination").optional_string(result.recovery_destination);
    out.key("detectedPartitionTable");
    if (result.detected_partition_table) out.string(spelling(kPartitionTable, *result.detected_partition_table));
    else out.null();
    out.key("sectorSize").optional_unsigned(result.sector_size);
    out.key("candidates").begin_array();
    for (const TestDiskPartitionCandidate& candidate : result.candidates) write(out, candidate);
    out.end_array();
    out.key("diagnostics").begin_array();
    for (const std::string& line : result.diagnostics) out.string(line);
    out.end_array();
    out.key("captureTruncated").boolean(result.capture_truncated);
    out.end_object();
}

std::string to_json(const TestDiskRunResult& result) {
    json::Writer out;
    write(out, result);
    return out.take();
}

// ---------------------------------------------------------------------------------------------
// Reading

json::Result<TestDiskPlan> read_plan(const json::Value& value) {
    auto variant = json::buffered_variant(value, kPlanNames);
    if (!variant) return json::fail(std::move(variant.error()));
    TestDiskPlan plan;
    switch (variant->index) {
        case 0: plan.value = TestDiskPlan::PartitionList{}; break;
        case 1: plan.value = TestDiskPlan::Analyze{}; break;
        case 2: plan.value = TestDiskPlan::Search{}; break;
        case 3: plan.value = TestDiskPlan::List{}; break;
        // Only index 4, "undeleteAll", gets here while kPlanNames has five entries. A sixth plan
        // needs its own case, or it would be read as an undelete.
        default: {
            // An undelete can't be read from its bare name, since there would be no filesystem or
            // partition number to use.
            if (variant->content == nullptr) return json::fail(json::newtype_variant_without_value(value));
            auto request = read_undelete_request(*variant->content);
            if (!request) return json::fail(std::move(request.error()));
            plan.value = TestDiskPlan::UndeleteAll{*request};
            return plan;
        }
    }
    // The other four plans take no content: beside the bare string, only null is accepted as the
    // value, as in {"search":null}.
    if (auto unit = json::buffered_unit(*variant, json::UnitValue::Null); !unit) return json::fail(std::move(unit.error()));
    return plan;
}

json::Result<TestDiskPartitionCandidate> read_candidate(const json::Value& value) {
    TestDiskPartitionCandidate c;
    auto read = read_fields(value,
                            {.name = "struct TestDiskPartitionCandidate",
                             .unknown_keys = json::UnknownKeys::Refuse,
                             .buffered = true},
                            c, CandidateKeys::Result, [](const json::Value& v, auto& member) -> json::Result<void> {
                                // Only the member's type matters to table_of(), so its default
                                // value plays no part. The member is assigned once the word is
                                // known, and a failed read leaves it unchanged.
                                auto word = json::as_buffered_enum(v, table_of(member), json::UnitValue::Null);
                                if (!word) return json::fail(std::move(word.error()));
                                member = *word;
                                return {};
                            });
    return json::filled(std::move(read), std::move(c));
}

json::Result<TestDiskRunResult> read_run_result(const json::Value& value) {
    TestDiskRunResult r;
    // The plan and each candidate go through their own readers, so their rules on unknown keys
    // apply inside the result too.
    auto read = json::read_record(
        value, {.name = "struct TestDiskRunResult", .unknown_keys = json::UnknownKeys::Refuse, .buffered = true},
        {
            json::field("status", r.status, enum_reader(kRunStatus)),
            json::field("exitCode", r.exit_code),
            json::field("plan", r.plan, read_plan),
            json::field("jobDirectory", r.job_directory),
            json::field("recoveryDestination", r.recovery_destination),
            json::field("detectedPartitionTable", r.detected_partition_table, enum_reader(kPartitionTable)),
            json::field("sectorSize", r.sector_size),
            json::field("candidates", r.candidates,
                        [](const json::Value& list) { return json::as_array(list, read_candidate); }),
            json::field("diagnostics", r.diagnostics),
            json::field("captureTruncated", r.capture_truncated),
        });
    return json::filled(std::move(read), std::move(r));
}

}  // namespace oskavel_core::engines::testdisk
