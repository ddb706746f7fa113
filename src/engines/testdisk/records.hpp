// What a TestDisk run is to do, and what a finished run found. The broker sends a finished run to
// the application inside its result file, so these records have one JSON form: written compactly
// with every optional field as null, and read back from the result file's buffered values.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace oskavel_core::engines::testdisk {

enum class TestDiskUndeleteFilesystem { Fat12, Fat16, Fat32, ExFat, Ntfs, Ext2 };
enum class TestDiskRunStatus { Completed, Cancelled, Failed };
enum class TestDiskDetectedPartitionTable { Mbr, Gpt, Apple, None, Sun, Xbox, Humax };
enum class TestDiskFilesystemKind {
    Ntfs,
    ExFat,
    Fat12,
    Fat16,
    Fat32,
    Ext2,
    Ext3,
    Ext4,
    Hfs,
    HfsPlus,
    Apfs,
    Btrfs,
    Xfs,
    ReiserFs,
    LinuxSwap,
    Unknown,
};
enum class TestDiskCandidateStatus { Bootable, Primary, Logical, Extended, Deleted, Other };
enum class TestDiskCandidateConfidence { Low, Medium, High };
enum class TestDiskCandidateSource { PartitionList, Analyze, Search, List, Undelete };

// The name an error message gives the filesystem: "Fat12", …, "ExFat", "Ntfs", "Ext2".
std::string_view debug_name(TestDiskUndeleteFilesystem filesystem);

struct TestDiskUndeleteRequest {
    TestDiskUndeleteFilesystem filesystem = TestDiskUndeleteFilesystem::Ntfs;
    std::uint32_t partition_number = 0;  // TestDisk's numbering, from 1
    bool operator==(const TestDiskUndeleteRequest&) const = default;
};

struct TestDiskPlan {
    struct PartitionList {
        bool operator==(const PartitionList&) const = default;
    };
    struct Analyze {
        bool operator==(const Analyze&) const = default;
    };
    struct Search {
        bool operator==(const Search&) const = default;
    };
    struct List {
        bool operator==(const List&) const = default;
    };
    struct UndeleteAll {
        TestDiskUndeleteRequest request;
        bool operator==(const UndeleteAll&) const = default;
    };
    std::variant<PartitionList, Analyze, Search, List, UndeleteAll> value;
    bool operator==(const TestDiskPlan&) const = default;
};

// One partition candidate. The engine's result, the stored analysis record and the page's view are
// all written from this record through visit_fields() below, so a new field is its member here and
// one line there.
struct TestDiskPartitionCandidate {
    std::string id;  // "testdisk:{start}:{count}"
    std::optional<std::uint32_t> index;
    TestDiskCandidateStatus status = TestDiskCandidateStatus::Other;
    TestDiskFilesystemKind filesystem = TestDiskFilesystemKind::Unknown;
    std::optional<std::string> label;
    std::uint64_t start_sector = 0;
    std::uint64_t end_sector = 0;
    std::uint64_t sector_count = 0;
    std::optional<std::uint32_t> sector_size;
    std::optional<std::uint64_t> byte_offset;
    std::optional<std::uint64_t> byte_length;
    TestDiskCandidateConfidence confidence = TestDiskCandidateConfidence::Low;
    TestDiskCandidateSource found_by = TestDiskCandidateSource::PartitionList;
    bool virtual_only = true;
    std::string description;
    bool operator==(const TestDiskPartitionCandidate&) const = default;
};

// Every field of a candidate once, in the order each form of the record lists them:
// `visit(key, stored_key, member)`, where `key` is the engine result's and the page's spelling and
// `stored_key` the stored analysis record's.
template <typename Candidate, typename Visit>
    requires std::same_as<std::remove_const_t<Candidate>, TestDiskPartitionCandidate>
void visit_fields(Candidate& c, Visit&& visit) {
    visit("id", "id", c.id);
    visit("index", "index", c.index);
    visit("status", "status", c.status);
    visit("filesystem", "filesystem", c.filesystem);
    visit("label", "label", c.label);
    visit("startSector", "start_sector", c.start_sector);
    visit("endSector", "end_sector", c.end_sector);
    visit("sectorCount", "sector_count", c.sector_count);
    visit("sectorSize", "sector_size", c.sector_size);
    visit("byteOffset", "byte_offset", c.byte_offset);
    visit("byteLength", "byte_length", c.byte_length);
    visit("confidence", "confidence", c.confidence);
    visit("foundBy", "found_by", c.found_by);
    visit("virtualOnly", "virtual_only", c.virtual_only);
    visit("description", "description", c.description);
}

enum class CandidateKeys { Result, Stored };

// The candidate's members, without the braces around them, so that a form may add its own.
// `word(value)` spells each enumeration the way that form does.
template <typename Words>
void write_fields(base::json::Writer& out, const TestDiskPartitionCandidate& candidate, CandidateKeys keys,
                  const Words& word) {
    visit_fields(candidate, [&](std::string_view key, std::string_view stored_key, const auto& value) {
        using T = std::remove_cvref_t<decltype(value)>;
        out.key(keys == CandidateKeys::Stored ? stored_key : key);
        if constexpr (std::is_enum_v<T>) out.string(word(value));
        else if constexpr (std::is_same_v<T, std::string>) out.string(value);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) out.optional_string(value);
        else if constexpr (std::is_same_v<T, bool>) out.boolean(value);
        else if constexpr (std::is_same_v<T, std::uint64_t>) out.unsigned_integer(value);
        else out.optional_unsigned(value);
    });
}

// Reads a candidate written by write_fields(); `read_word(value, member)` reads each enumeration
// into its member the way that form spells it.
template <typename ReadWord>
base::json::Result<void> read_fields(const base::json::Value& value, const base::json::Record& record,
                                     TestDiskPartitionCandidate& candidate, CandidateKeys keys,
                                     const ReadWord& read_word) {
    std::vector<base::json::Field> fields;
    visit_fields(candidate, [&](std::string_view key, std::string_view stored_key, auto& member) {
        const std::string_view name = keys == CandidateKeys::Stored ? stored_key : key;
        if constexpr (std::is_enum_v<std::remove_cvref_t<decltype(member)>>) {
            fields.push_back(base::json::Field{
                name, false, [&member, &read_word](const base::json::Value& v) { return read_word(v, member); }});
        } else {
            fields.push_back(base::json::field(name, member));
        }
    });
    return base::json::read_record(value, record, fields);
}

struct TestDiskRunResult {
    TestDiskRunStatus status = TestDiskRunStatus::Failed;
    std::optional<std::int32_t> exit_code;
    TestDiskPlan plan;
    std::string job_directory;
    std::optional<std::string> recovery_destination;
    std::optional<TestDiskDetectedPartitionTable> detected_partition_table;
    std::optional<std::uint32_t> sector_size;
    std::vector<TestDiskPartitionCandidate> candidates;
    std::vector<std::string> diagnostics;
    bool capture_truncated = false;
    bool operator==(const TestDiskRunResult&) const = default;
};

// Writing: one compact object (the plan a string or {"undeleteAll":{…}}), keys in field order.
void write(base::json::Writer& out, const TestDiskRunResult& result);
void write(base::json::Writer& out, const TestDiskPartitionCandidate& candidate);
void write(base::json::Writer& out, const TestDiskPlan& plan);
std::string to_json(const TestDiskRunResult& result);

// Reading from the values the broker's result reader buffered. Failures carry the description;
// the caller places them in the file.
base::json::Result<TestDiskRunResult> read_run_result(const base::json::Value& value);
base::json::Result<TestDiskPartitionCandidate> read_candidate(const base::json::Value& value);
base::json::Result<TestDiskPlan> read_plan(const base::json::Value& value);

}  // namespace oskavel_core::engines::testdisk
