// What a TestDisk run is to do, and what a finished run found. The broker sends a finished run to
// the application inside its result file, so these records have one JSON form: written compactly
// with every optional field as null, and read back from the result file's buffered values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
