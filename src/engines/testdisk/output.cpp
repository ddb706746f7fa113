#include "engines/testdisk/output.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace oskavel_core::engines::testdisk {

namespace text = base::text;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The text's lines: split at line feeds, a carriage return before a line feed dropped.
template <typename Visit>
void for_each_line(std::string_view whole, Visit&& visit) {
    std::size_t start = 0;
    while (start <= whole.size()) {
        std::size_t end = whole.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = whole.size();
        std::string_view line = whole.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (last && line.empty()) break;
        if (!visit(line)) return;
        if (last) break;
        start = end + 1;
    }
}

std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

template <typename T>
std::optional<T> digits_value(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string_view leading_digits(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return text.substr(0, n);
}

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::optional<TestDiskCandidateStatus> status_from(std::string_view token) {
    if (token.size() != 1) return std::nullopt;
    switch (token[0]) {
        case '*': return TestDiskCandidateStatus::Bootable;
        case 'P':
        case 'p': return TestDiskCandidateStatus::Primary;
        case 'L':
        case 'l': return TestDiskCandidateStatus::Logical;
        case 'E':
        case 'e': return TestDiskCandidateStatus::Extended;
        case 'D':
        case 'd': return TestDiskCandidateStatus::Deleted;
        case 'X':
        case 'x': return TestDiskCandidateStatus::Other;
        default: return std::nullopt;
    }
}

TestDiskCandidateSource source_of(const TestDiskPlan& plan) {
    switch (plan.value.index()) {
        case 0: return TestDiskCandidateSource::PartitionList;
        case 1: return TestDiskCandidateSource::Analyze;
        case 2: return TestDiskCandidateSource::Search;
        case 3: return TestDiskCandidateSource::List;
        default: return TestDiskCandidateSource::Undelete;
    }
}

std::optional<std::uint64_t> checked_multiply(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
    return a + b;
}

std::string joined(const std::vector<std::string_view>& tokens, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out.push_back(' ');
        out.append(tokens[i]);
    }
    return out;
}

struct Row {
    std::optional<std::uint32_t> index;
    TestDiskCandidateStatus status = TestDiskCandidateStatus::Other;
    std::string description;
    std::optional<std::string> label;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t count = 0;
};

// How a line's bracketed run reads. A row of the current partition table carries the table entry's
// name and then the filesystem's label, each in brackets and either one missing, with nothing
// escaped: where the run holds "] [", nothing tells where the name ends (a name or a label may hold
// "] [" itself), so the row gives no label and the search's reading at the same place supplies it.
// A lone group is kept, as the name by which the volume is known. Lines of a search, and the rows
// TestDisk lists after one, carry the filesystem's label alone: their whole run is the label.
enum class BracketedRun { NameAndLabel, LabelOnly };

std::optional<std::string> label_of_run(const std::string& run, BracketedRun kind) {
    if (kind == BracketedRun::NameAndLabel && run.find("] [") != std::string::npos) return std::nullopt;
    return bracketed_label(run);
}

// A partition line from `body` on: a description, three or seven numbers and a bracketed run.
// Without `with_status` the line is one of the search's own lines, which name no number and no
// status.
std::optional<Row> parse_row(std::string_view line, const std::optional<TestDiskGeometry>& geometry,
                             BracketedRun run, bool with_status = true) {
    const auto tokens = tokens_of(line);
    Row row;
    std::size_t body = 0;
    if (with_status) {
        if (tokens.size() < 5) return std::nullopt;
        std::size_t status_at = 0;
        if (auto number = parse_decimal(tokens[0]); number && *number <= std::numeric_limits<std::uint32_t>::max()) {
            row.index = static_cast<std::uint32_t>(*number);
            status_at = 1;
        }
        const auto status = status_from(tokens[status_at]);
        if (!status) return std::nullopt;
        row.status = *status;
        body = status_at + 1;
    }
    if (tokens.size() < body + 4) return std::nullopt;

    std::size_t label_at = tokens.size();
    if (tokens.back().ends_with(']')) {
        // The numbers end right before the bracketed run: at its first "[" that follows a number.
        label_at = body + 1;
        while (label_at < tokens.size() && !(tokens[label_at].starts_with('[') && parse_decimal(tokens[label_at - 1])))
            ++label_at;
        if (label_at == tokens.size()) return std::nullopt;
    } else {
        for (auto token : tokens)
            if (token.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    }

    std::size_t numbers_at = label_at;
    while (numbers_at > body && parse_decimal(tokens[numbers_at - 1])) --numbers_at;
    if (numbers_at == body) return std::nullopt;  // no description left
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = numbers_at; i < label_at; ++i) numbers.push_back(*parse_decimal(tokens[i]));

    if (numbers.size() == 3) {
        row.start = numbers[0];
        row.end = numbers[1];
        row.count = numbers[2];
    } else if (numbers.size() == 7 && geometry) {
        auto start = chs_to_sector(numbers[0], numbers[1], numbers[2], *geometry);
        auto end = chs_to_sector(numbers[3], numbers[4], numbers[5], *geometry);
        if (!start || !end) return std::nullopt;
        row.start = *start;
        row.end = *end;
        row.count = numbers[6];
    } else {
        return std::nullopt;
    }
    if (row.end < row.start || row.count == 0 || row.end - row.start != row.count - 1) return std::nullopt;

    row.description = joined(tokens, body, numbers_at);
    // Tokens split only at ASCII white space; a description of other white space is none at all.
    if (text::trim(text::utf8_lossy(row.description)).empty()) return std::nullopt;
    if (text::ascii_equal_ignore_case(row.description, "partition")) return std::nullopt;
    if (label_at < tokens.size()) row.label = label_of_run(joined(tokens, label_at, tokens.size()), run);
    return row;
}

// What the search read from a filesystem it found: the filesystem its line below names, and the
// label in its brackets, which can only be the filesystem's (the search knows no table entry).
struct FoundFilesystem {
    TestDiskFilesystemKind filesystem = TestDiskFilesystemKind::Unknown;
    std::optional<std::string> label;
};

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view token) {
    std::string digits;
    for (char c : token) {
        if (c == ',') continue;
        if (!is_digit(c)) return std::nullopt;
        digits.push_back(c);
    }
    return digits_value<std::uint64_t>(digits);
}

std::optional<std::uint64_t> decimal_after_marker(std::string_view text, std::string_view marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return digits_value<std::uint64_t>(leading_digits(text.substr(at + marker.size())));
}

std::optional<std::string> bracketed_label(std::string_view text) {
    const std::size_t open = text.find('[');
    const std::size_t close = text.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const std::string inner = text::utf8_lossy(text.substr(open + 1, close - open - 1));
    const std::string_view trimmed = text::trim(inner);
    if (trimmed.empty()) return std::nullopt;
    return std::string(text::truncate_code_points(trimmed, 256));
}

TestDiskFilesystemKind filesystem_from_text(std::string_view text) {
    using K = TestDiskFilesystemKind;
    static constexpr std::pair<std::string_view, K> rules[] = {
        {"exfat", K::ExFat},   {"ntfs", K::Ntfs},         {"fat32", K::Fat32},      {"fat16", K::Fat16},
        {"fat12", K::Fat12},   {"ext4", K::Ext4},         {"ext3", K::Ext3},        {"ext2", K::Ext2},
        {"hfs+", K::HfsPlus},  {"hfs plus", K::HfsPlus},  {"apfs", K::Apfs},        {"hfs", K::Hfs},
        {"btrfs", K::Btrfs},   {"reiser", K::ReiserFs},   {"linux swap", K::LinuxSwap}, {"swap", K::LinuxSwap},
        {"xfs", K::Xfs},
    };
    const std::string lower = text::ascii_lowercase(text);
    for (const auto& [word, kind] : rules)
        if (lower.find(word) != std::string::npos) return kind;
    return K::Unknown;
}

std::optional<std::uint32_t> parse_sector_size(std::string_view whole) {
    std::optional<std::uint32_t> found;
    for_each_line(whole, [&](std::string_view line) {
        const std::string lower = text::ascii_lowercase(line);
        for (std::string_view marker : {"sector size:", "sector size=", "sectorsize="}) {
            const std::size_t at = lower.find(marker);
            if (at == std::string::npos) continue;
            std::string_view rest = std::string_view(lower).substr(at + marker.size());
            while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
            const auto value = digits_value<std::uint32_t>(leading_digits(rest));
            if (!value) break;
            if (is_power_of_two(*value) && *value >= 128 && *value <= 65536) {
                found = value;
                return false;
            }
        }
        return true;
    });
    return found;
}

std::optional<TestDiskDetectedPartitionTable> parse_partition_table(std::string_view whole) {
    using T = TestDiskDetectedPartitionTable;
    static constexpr std::pair<std::string_view, T> words[] = {
        {"gpt", T::Gpt},     {"efi", T::Gpt},   {"i386", T::Mbr}, {"intel", T::Mbr},
        {"mbr", T::Mbr},     {"apple", T::Apple}, {" mac", T::Apple}, {"sun", T::Sun},
        {"xbox", T::Xbox},   {"humax", T::Humax}, {"none", T::None}, {"unpartitioned", T::None},
    };
    std::optional<T> found;
    for_each_line(whole, [&](std::string_view line) {
        const std::string lower = text::ascii_lowercase(line);
        if (lower.find("partition table type") == std::string::npos &&
            lower.find("partition table:") == std::string::npos &&
            lower.find("detected partition table") == std::string::npos)
            return true;
        // "Partition table type defaults to Intel" is TestDisk's guess for a disk without a
        // table, not something it found; the lines after it only repeat the guess.
        if (lower.find("defaults to") != std::string::npos) return false;
        for (const auto& [word, table] : words)
            if (lower.find(word) != std::string::npos) {
                found = table;
                return false;
            }
        return true;
    });
    return found;
}

std::optional<TestDiskGeometry> parse_geometry(std::string_view whole) {
    std::set<TestDiskGeometry> seen;
    bool invalid = false;
    for_each_line(whole, [&](std::string_view line) {
        const std::string lower = text::ascii_lowercase(line);
        const std::size_t at = lower.rfind(" - chs ");
        if (at == std::string::npos) return true;
        const auto tokens = tokens_of(std::string_view(lower).substr(at + 7));
        if (tokens.size() < 3) return true;
        // "CHS 5 255 63" ends a line or comes before ", sector size=512".
        std::string_view numbers[3];
        for (std::size_t i = 0; i < 3; ++i) {
            numbers[i] = leading_digits(tokens[i]);
            const std::string_view rest = tokens[i].substr(numbers[i].size());
            if (numbers[i].empty() || !(rest.empty() || (i == 2 && rest == ","))) return true;  // not a geometry
        }
        const auto heads = digits_value<std::uint64_t>(numbers[1]);
        const auto sectors = digits_value<std::uint64_t>(numbers[2]);
        if (!heads || !sectors || *heads < 1 || *heads > 255 || *sectors < 1 || *sectors > 63) {
            invalid = true;
            return false;
        }
        seen.insert({*heads, *sectors});
        return true;
    });
    if (invalid || seen.size() != 1) return std::nullopt;
    return *seen.begin();
}

std::optional<std::uint64_t> chs_to_sector(std::uint64_t cylinder, std::uint64_t head, std::uint64_t sector,
                                           const TestDiskGeometry& geometry) {
    if (head >= geometry.heads || sector < 1 || sector > geometry.sectors_per_track) return std::nullopt;
    auto track = checked_multiply(cylinder, geometry.heads);
    if (!track) return std::nullopt;
    track = checked_add(*track, head);
    if (!track) return std::nullopt;
    auto first = checked_multiply(*track, geometry.sectors_per_track);
    if (!first) return std::nullopt;
    return checked_add(*first, sector - 1);
}

TestDiskParseResult parse_testdisk_output(std::string_view whole, const TestDiskPlan& plan) {
    TestDiskParseResult result;
    result.sector_size = parse_sector_size(whole);
    result.detected_partition_table = parse_partition_table(whole);
    const auto geometry = parse_geometry(whole);
    const auto found_by = source_of(plan);

    using Extent = std::pair<std::uint64_t, std::uint64_t>;  // start, count
    std::set<Extent> seen;
    std::map<std::uint32_t, std::size_t> index_uses;
    std::map<Extent, FoundFilesystem> searched;
    bool after_row = false;
    bool after_search = false;
    std::optional<std::pair<Extent, std::optional<std::string>>> after_search_line;
    for_each_line(whole, [&](std::string_view line) {
        if (result.candidates.size() >= max_candidates) return false;
        const bool follows_row = std::exchange(after_row, false);
        const auto follows_search_line = std::exchange(after_search_line, std::nullopt);
        // TestDisk's own line, never a row: a name or label holding the word must not turn the rows
        // after it into search rows.
        if (line.starts_with("search_part()")) after_search = true;
        auto row = parse_row(line, geometry, after_search ? BracketedRun::LabelOnly : BracketedRun::NameAndLabel);
        if (!row) {
            if (line.empty() || !is_space(line.front())) return true;
            if (auto found = parse_row(line, geometry, BracketedRun::LabelOnly, false)) {
                after_search_line.emplace(Extent{found->start, found->count}, std::move(found->label));
                return true;
            }
            // The line under a partition names the filesystem TestDisk read there, which outranks
            // the type the table gives it: type 7 of an MBR is "HPFS - NTFS" for exFAT as well.
            const auto named = filesystem_from_text(line);
            if (named == TestDiskFilesystemKind::Unknown) return true;
            if (follows_row) {
                auto& last = result.candidates.back();
                last.filesystem = named;
                last.confidence = TestDiskCandidateConfidence::Medium;
            }
            if (follows_search_line)
                searched.try_emplace(follows_search_line->first, FoundFilesystem{named, follows_search_line->second});
            return true;
        }
        if (!seen.insert({row->start, row->count}).second) return true;
        TestDiskPartitionCandidate candidate;
        candidate.id = "testdisk:" + std::to_string(row->start) + ":" + std::to_string(row->count);
        candidate.index = row->index;
        candidate.status = row->status;
        candidate.filesystem = filesystem_from_text(row->description);
        candidate.label = std::move(row->label);
        candidate.start_sector = row->start;
        candidate.end_sector = row->end;
        candidate.sector_count = row->count;
        candidate.sector_size = result.sector_size;
        if (result.sector_size) {
            candidate.byte_offset = checked_multiply(row->start, *result.sector_size);
            candidate.byte_length = checked_multiply(row->count, *result.sector_size);
        }
        // NTFS named by the table's type alone is a guess: MBR type 7 is exFAT's and HPFS's too, and
        // TestDisk names it so even where it cannot read the partition's boot sector. It stays low
        // until a line below or the search reads NTFS there.
        candidate.confidence = candidate.filesystem == TestDiskFilesystemKind::Unknown ||
                                       candidate.filesystem == TestDiskFilesystemKind::Ntfs
                                   ? TestDiskCandidateConfidence::Low
                                   : TestDiskCandidateConfidence::Medium;
        candidate.found_by = found_by;
        candidate.virtual_only = true;
        candidate.description = std::string(
            text::truncate_code_points(text::trim(text::utf8_lossy(row->description)), 256));
        if (row->index) ++index_uses[*row->index];
        result.candidates.push_back(std::move(candidate));
        after_row = true;
        return true;
    });
    // A row of a log names its partition by the table's type ("MS Data" on GPT) and may carry the
    // entry's name in its brackets; where the search read a filesystem at the same place, that
    // filesystem and its label are the partition's.
    for (auto& candidate : result.candidates) {
        const auto found = searched.find({candidate.start_sector, candidate.sector_count});
        if (found == searched.end()) continue;
        candidate.filesystem = found->second.filesystem;
        candidate.label = found->second.label;
        candidate.confidence = TestDiskCandidateConfidence::Medium;
    }
    for (auto& candidate : result.candidates)
        if (candidate.index && index_uses[*candidate.index] > 1) candidate.index.reset();
    return result;
}

}  // namespace oskavel_core::engines::testdisk
