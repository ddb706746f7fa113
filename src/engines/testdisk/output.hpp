// TestDisk's free-text report (log, screen capture, error output) read into partition candidates
// and the two disk facts, the sector size and the partition-table type. A pure function of the
// text and the run's plan: it reads no file and never fails; lines that fit no rule are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/testdisk/records.hpp"

namespace oskavel_core::engines::testdisk {

inline constexpr std::size_t max_candidates = 4096;

struct TestDiskParseResult {
    std::vector<TestDiskPartitionCandidate> candidates;  // in the order of their lines
    std::optional<TestDiskDetectedPartitionTable> detected_partition_table;
    std::optional<std::uint32_t> sector_size;
};

struct TestDiskGeometry {
    std::uint64_t heads = 0;
    std::uint64_t sectors_per_track = 0;
    auto operator<=>(const TestDiskGeometry&) const = default;
};

TestDiskParseResult parse_testdisk_output(std::string_view text, const TestDiskPlan& plan);

// A decimal with its commas removed, fitting 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view token);
// The digits right after the first occurrence of `marker`.
std::optional<std::uint64_t> decimal_after_marker(std::string_view text, std::string_view marker);
// The text between the first "[" and the last "]", trimmed, at most 256 characters, not empty.
std::optional<std::string> bracketed_label(std::string_view text);
TestDiskFilesystemKind filesystem_from_text(std::string_view text);

std::optional<std::uint32_t> parse_sector_size(std::string_view text);
std::optional<TestDiskDetectedPartitionTable> parse_partition_table(std::string_view text);
// The disk's heads and sectors per track, from its "… - CHS c h s" lines; absent unless exactly
// one valid geometry is named.
std::optional<TestDiskGeometry> parse_geometry(std::string_view text);
// A cylinder/head/sector address as a sector number in `geometry`; absent outside it or on overflow.
std::optional<std::uint64_t> chs_to_sector(std::uint64_t cylinder, std::uint64_t head, std::uint64_t sector,
                                           const TestDiskGeometry& geometry);

}  // namespace oskavel_core::engines::testdisk
