// TestDisk's output through the partition parser, with the plan taken from the first byte, and the
// same bytes through the undelete's notes on files left out and through the status screen in chunks
// sized by the input: candidates stay within their limits and agree with themselves, notes are few
// and plain, and a status line is short, trimmed text without control bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "engines/testdisk/output.hpp"
#include "engines/testdisk/process.hpp"

namespace testdisk = oskavel_core::engines::testdisk;
namespace text = oskavel_core::base::text;

namespace {

testdisk::TestDiskPlan plan_of(std::uint8_t byte) {
    switch (byte % 5) {
        case 0: return {testdisk::TestDiskPlan::PartitionList{}};
        case 1: return {testdisk::TestDiskPlan::Analyze{}};
        case 2: return {testdisk::TestDiskPlan::Search{}};
        case 3: return {testdisk::TestDiskPlan::List{}};
        default: return {testdisk::TestDiskPlan::UndeleteAll{{testdisk::TestDiskUndeleteFilesystem::Ntfs, 1}}};
    }
}

void check_candidates(const testdisk::TestDiskParseResult& result) {
    if (result.candidates.size() > testdisk::max_candidates) std::abort();
    std::set<std::pair<std::uint64_t, std::uint64_t>> extents;
    std::set<std::uint32_t> indexes;
    for (const auto& c : result.candidates) {
        if (c.end_sector < c.start_sector || c.sector_count != c.end_sector - c.start_sector + 1) std::abort();
        if (!extents.insert({c.start_sector, c.sector_count}).second) std::abort();
        if (c.id != "testdisk:" + std::to_string(c.start_sector) + ":" + std::to_string(c.sector_count)) std::abort();
        const std::size_t length = text::code_point_count(c.description);
        if (length < 1 || length > 256 || !text::is_valid_utf8(c.description)) std::abort();
        if (c.index && !indexes.insert(*c.index).second) std::abort();
        if (c.label && (c.label->empty() || text::code_point_count(*c.label) > 256)) std::abort();
        if (c.sector_size != result.sector_size) std::abort();
        if (c.byte_offset && (!c.sector_size || *c.byte_offset / *c.sector_size != c.start_sector ||
                              *c.byte_offset % *c.sector_size != 0))
            std::abort();
        if (c.byte_length && (!c.sector_size || *c.byte_length / *c.sector_size != c.sector_count ||
                              *c.byte_length % *c.sector_size != 0))
            std::abort();
        if (!c.virtual_only) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
    check_candidates(testdisk::parse_testdisk_output(output, plan_of(data[0])));

    // The undelete's notes: at most a count, eight names and one line for the rest, each Oskavel's,
    // valid UTF-8 and one line.
    const auto notes = testdisk::undelete_left_out_notes(output, {"/tmp/oskavel-output", "/restored"});
    if (notes.size() > 10) std::abort();
    for (const auto& note : notes)
        if (!note.starts_with(testdisk::own_note_prefix) || !text::is_valid_utf8(note) ||
            note.find('\n') != std::string::npos)
            std::abort();

    // About 64 polls per input, as a capture is read a few times a second.
    const std::size_t chunk = std::max<std::size_t>(1 + data[0] % 89, output.size() / 64);
    testdisk::StatusScreen screen;
    for (std::size_t at = 0; at < output.size(); at += chunk) {
        screen.feed(output.substr(at, chunk));
        const auto line = screen.status_line();
        if (!line) continue;
        if (line->empty() || text::code_point_count(*line) > testdisk::max_line_characters) std::abort();
        for (char c : *line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    return 0;
}
