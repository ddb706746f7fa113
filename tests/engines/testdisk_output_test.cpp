/*
 * Checks how the printed text of TestDisk becomes partition candidates, a detected table type and
 * a sector size. Short texts written in the tests probe one rule at a time, and recorded captures
 * then show the rules working together on real output. Both go through parse_testdisk_output with
 * the plan that the text belongs to; found cuts the candidates down to a comparable form, and
 * equality and printing for that form let whole lists be compared at once. The remaining tests
 * cover the fields left out there, the limit on candidates and the text helpers.
 */
#include "engines/testdisk/output.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace oskavel_core::engines::testdisk;
using FS = TestDiskFilesystemKind;
using Table = TestDiskDetectedPartitionTable;

// Reads in binary mode so that line ends and odd bytes reach the parser as recorded. A file that
// cannot be opened fails the test with its name, but the function goes on and returns an empty
// string.
std::string capture(const std::string& name) {
    std::ifstream in(std::string(OSKAVEL_FIXTURES_DIR) + "/testdisk/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The parser is told the plan beside the text because the origin it notes in a candidate follows
// the plan: the same kind of row is marked as found by an undelete or by a partition listing.
const TestDiskPlan kSearch{TestDiskPlan::Search{}};

// The facts of a candidate a table can state in one line.
struct Found {
    // Built from the first sector and the sector count, so sectors 8 to 107 give testdisk:8:100.
    std::string id;
    // Unset when the row has no number, and also when two rows claim the same one.
    std::optional<std::uint32_t> index;
    TestDiskCandidateStatus status;
    FS filesystem;
    std::optional<std::string> label;
    // The last sector belongs to the partition: start 8 and count 100 end at 107, not 108.
    std::uint64_t end;
};

// The order of the candidates is kept, so a comparison of two lists also checks the order in which
// rows are reported.
std::vector<Found> found(const TestDiskParseResult& result) {
    std::vector<Found> out;
    for (const auto& c : result.candidates) out.push_back({c.id, c.index, c.status, c.filesystem, c.label, c.end_sector});
    return out;
}

// EXPECT_EQ on vectors of Found needs this. A field added to the struct must be added here too, or
// a difference in it goes unseen.
bool operator==(const Found& a, const Found& b) {
    return a.id == b.id && a.index == b.index && a.status == b.status && a.filesystem == b.filesystem &&
           a.label == b.label && a.end == b.end;
}

// GoogleTest finds this by argument type and uses it in failure messages. The enums appear as
// their numbers, and an unset index or label as a dash.
void PrintTo(const Found& f, std::ostream* os) {
    *os << f.id << " index " << (f.index ? std::to_string(*f.index) : "-") << " status "
        << static_cast<int>(f.status) << " fs " << static_cast<int>(f.filesystem) << " label "
        << f.label.value_or("-") << " end " << f.end;
}

using S = TestDiskCandidateStatus;

// Most cases are near misses: they differ in one detail from a line that is accepted, and show
// that the parser drops the line without an error.
TEST(TestDiskOutput, ReadsRowsTablesAndSectorSizes) {
    struct Case {
        std::string name;
        std::string text;
        // An empty list means that the text must give no candidate, which is how rejected rows are
        // expressed.
        std::vector<Found> rows;
        // This and the sector size default to unset, so a case that leaves them out still requires
        // that the parser detects neither.
        std::optional<Table> table = std::nullopt;
        std::optional<std::uint32_t> sector_size = std::nullopt;
    };
    // Gives 4 heads and 8 sectors per track, so a cylinder has 32 sectors. A position is (cylinder
    // * 4 + head) * 8 + sector - 1, as sectors count from 1. The row 0 1 1 to 1 3 8 thus runs from
    // 8 to (4 + 3) * 8 + 7 = 63, which agrees with its printed count of 56.
    const std::string disk_4_8 = "Disk /x - 1 MB - CHS 9 4 8\n";
    // A row counts only if its numbers agree: 8 to 107 is 100 sectors, so a count of 101 drops it.
    // The size 4294967808 is 2^32 + 512 and would look like a valid 512 if it were cut to 32 bits.
    // In the case with the MBR geometry, the disk's own 255 heads and 63 sectors apply: 0 32 33
    // gives 32 * 63 + 32 = 2048, and 1 37 36 gives 292 * 63 + 35 = 18431, which fits the count of
    // 16384.
    const std::vector<Case> cases = {
        {"sector size", "Sector size: 512\n", {}, std::nullopt, 512},
        {"bad size then next marker", "sector size: 520 sector size=4096\n", {}, std::nullopt, 4096},
        {"too small a size", "Sector size: 64\n", {}, std::nullopt, std::nullopt},
        {"sectorsize", "x sectorsize=4096\n", {}, std::nullopt, 4096},
        {"a letter gives up the line", "sector size: a sectorsize=4096\nsector size=1024\n", {}, std::nullopt, 1024},
        {"size beyond 32 bits", "sector size: 4294967808\n", {}, std::nullopt, std::nullopt},
        {"intel", "Partition table type (auto): Intel\n", {}, Table::Mbr},
        {"efi gpt", "Partition table type: EFI GPT\n", {}, Table::Gpt},
        {"none", "Partition table type: None\n", {}, Table::None},
        {"unknown word passed over", "Partition table type:\nPartition table type: Sun\n", {}, Table::Sun},
        {"a default is no detection",
         "Partition table type defaults to Intel\nPartition table type: Intel\n", {}, std::nullopt},
        {"labelled LBA row",
         "Sector size:512\n1 P FAT32 LBA 8 107 100 [NO NAME]\n",
         {{"testdisk:8:100", 1, S::Primary, FS::Fat32, "NO NAME", 107}},
         std::nullopt,
         512},
        {"count that does not add up", "1 P FAT32 LBA 8 107 101 [NO NAME]\n", {}},
        {"same row twice", "1 P FAT32 LBA 8 107 100\n1 P FAT32 LBA 8 107 100\n",
         {{"testdisk:8:100", 1, S::Primary, FS::Fat32, std::nullopt, 107}}},
        {"CHS row and its continuation",
         disk_4_8 + "* Linux 0 1 1 1 3 8 56\n     ext4 blocksize=4096\n",
         {{"testdisk:8:56", std::nullopt, S::Bootable, FS::Ext4, std::nullopt, 63}}},
        {"continuation only right after the row",
         disk_4_8 + "* Linux 0 1 1 1 3 8 56\nnote\n     ext4\n",
         {{"testdisk:8:56", std::nullopt, S::Bootable, FS::Unknown, std::nullopt, 63}}},
        {"CHS outside the geometry", disk_4_8 + "P Linux 0 4 1 1 3 8 56\n", {}},
        {"disk line with its sector size", "Disk /x - CHS 9 4 8, sector size=512\nP Linux 0 1 1 1 3 8 56\n",
         {{"testdisk:8:56", std::nullopt, S::Primary, FS::Unknown, std::nullopt, 63}}, std::nullopt, 512},
        {"two disk geometries mean none",
         "Disk /x - CHS 5 255 63\nDisk /x - CHS 5 16 63\nP Linux 0 1 1 0 1 1 1\n", {}},
        {"geometry from the MBR is not the disk's",
         "Disk /x - CHS 5 255 63\nGeometry from i386 MBR: head=38 sector=36\n 1 P FAT16 >32M 0 32 33 1 37 36 16384\n",
         {{"testdisk:2048:16384", 1, S::Primary, FS::Fat16, std::nullopt, 18431}}},
        {"heads out of range ends the geometry", "Disk /x - CHS 5 256 63\nP Linux 0 1 1 0 1 1 1\n", {}},
        {"seven numbers without geometry", "P Linux 0 1 1 0 1 1 1\n", {}},
        {"index beyond 32 bits", "4294967296 P NTFS 8 107 100\n", {}},
        {"duplicate numbers lose their index", "1 P NTFS 8 107 100\n1 L NTFS 200 299 100\n",
         {{"testdisk:8:100", std::nullopt, S::Primary, FS::Ntfs, std::nullopt, 107},
          {"testdisk:200:100", std::nullopt, S::Logical, FS::Ntfs, std::nullopt, 299}}},
        {"table heading", "     Partition 1 2 3\n   P Partition 1 2 2\n", {}},
        {"no description", "1 P 5 8 107 100\n", {}},
        {"description of non-ASCII white space only", "P \xC2\xA0 1 2 2\n1 P \xE2\x80\x83\xC2\xA0 8 107 100\n", {}},
        {"bracket outside the label", "1 P NT[FS 8 107 100\n", {}},
        {"label without opening bracket", "1 P NTFS 8 107 100 DATA]\n", {}},
        {"commas in numbers", "2 D HFS+ 1,000 1,999 1,000 [ Mac  HD ]\n",
         {{"testdisk:1000:1000", 2, S::Deleted, FS::HfsPlus, "Mac HD", 1999}}},
        {"status letters", "x other 1 2 2\nE ext 3 4 2\n",
         {{"testdisk:1:2", std::nullopt, S::Other, FS::Unknown, std::nullopt, 2},
          {"testdisk:3:2", std::nullopt, S::Extended, FS::Unknown, std::nullopt, 4}}},
        {"carriage returns", "1 P NTFS 8 107 100\r\n", {{"testdisk:8:100", 1, S::Primary, FS::Ntfs, std::nullopt, 107}}},
        // Where a row's run holds "] [", nothing tells where the entry's name ends: no label.
        {"entry name then filesystem label", "1 P MS Data 8 107 100 [SMALLVOL] [SMALLVOL]\n",
         {{"testdisk:8:100", 1, S::Primary, FS::Unknown, std::nullopt, 107}}},
        {"name with blanks, brackets and a number", "2 P MS Data 8 107 100 [Disk 2 [old] x] [DATA]\n",
         {{"testdisk:8:100", 2, S::Primary, FS::Unknown, std::nullopt, 107}}},
        {"after a search, a row's run is the filesystem's label alone",
         "search_part()\n2 P MS Data 8 107 100 [Disk 2] [old]\n",
         {{"testdisk:8:100", 2, S::Primary, FS::Unknown, "Disk 2] [old", 107}}},
        {"a name holding the search's word is no search",
         "1 P MS Data 8 107 100 [search_part()]\n2 P MS Data 200 299 100 [Disk 2] [old]\n",
         {{"testdisk:8:100", 1, S::Primary, FS::Unknown, "search_part()", 107},
          {"testdisk:200:100", 2, S::Primary, FS::Unknown, std::nullopt, 299}}},
        {"lone group with brackets inside", "2 P MS Data 8 107 100 [Backup [copy]]\n",
         {{"testdisk:8:100", 2, S::Primary, FS::Unknown, "Backup [copy]", 107}}},
        {"the line below outranks the type", "1 P HPFS - NTFS 8 107 100\n     exFAT, blocksize=4096\n",
         {{"testdisk:8:100", 1, S::Primary, FS::ExFat, std::nullopt, 107}}},
        {"the search's filesystem and label at the same place",
         "1 P MS Data 8 107 100 [Entry name]\n     MS Data 8 107 100 [VOL]\n     ext4 blocksize=1024\n"
         "     MS Data 200 299 100\n     NTFS, blocksize=4096\n2 P MS Data 200 299 100 [Entry]\n",
         {{"testdisk:8:100", 1, S::Primary, FS::Ext4, "VOL", 107},
          {"testdisk:200:100", 2, S::Primary, FS::Ntfs, std::nullopt, 299}}},
        {"a search line names nothing without its line below",
         "1 P MS Data 8 107 100\n     MS Data 8 107 100\nnote ext4\n     MS Data 8 107 100\n     MS Data 1 2 2\n     ext4\n",
         {{"testdisk:8:100", 1, S::Primary, FS::Unknown, std::nullopt, 107}}},
    };
    for (const auto& c : cases) {
        const auto result = parse_testdisk_output(c.text, kSearch);
        // EXPECT lets the loop go on, so one broken rule does not hide the results of the later
        // cases.
        EXPECT_EQ(found(result), c.rows) << c.name;
        EXPECT_EQ(result.detected_partition_table, c.table) << c.name;
        EXPECT_EQ(result.sector_size, c.sector_size) << c.name;
    }
}

TEST(TestDiskOutput, FillsEveryCandidateField) {
    // The plan asks for NTFS on partition 1, yet the FAT32 row is still reported: the plan marks
    // where a candidate came from and does not filter the rows.
    const auto result = parse_testdisk_output("Sector size: 512\n1 P FAT32 LBA 8 107 100 [NO NAME]\n",
                                              {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, 1}}});
    ASSERT_EQ(result.candidates.size(), 1u);
    const auto& c = result.candidates[0];
    EXPECT_EQ(c.start_sector, 8u);
    EXPECT_EQ(c.sector_count, 100u);
    EXPECT_EQ(c.sector_size, 512u);
    // Both byte values need the sector size, which comes from the line before the row. Here they
    // are 4096 and 51200.
    EXPECT_EQ(c.byte_offset, 8u * 512u);
    EXPECT_EQ(c.byte_length, 100u * 512u);
    EXPECT_EQ(c.confidence, TestDiskCandidateConfidence::Medium);
    EXPECT_EQ(c.found_by, TestDiskCandidateSource::Undelete);
    EXPECT_TRUE(c.virtual_only);
    EXPECT_EQ(c.description, "FAT32 LBA");

    // A byte offset that would overflow is left out; the candidate stays.
    const auto huge = parse_testdisk_output("Sector size: 65536\nP NTFS 18446744073709551000 18446744073709551001 2\n",
                                            kSearch);
    ASSERT_EQ(huge.candidates.size(), 1u);
    EXPECT_FALSE(huge.candidates[0].byte_offset);
    // Offset and length are worked out separately. Two sectors of 65536 bytes are 131072, which
    // fits in 64 bits although the product for the start sector does not.
    EXPECT_EQ(huge.candidates[0].byte_length, 131072u);
    EXPECT_EQ(huge.candidates[0].confidence, TestDiskCandidateConfidence::Low) << "NTFS by its type alone";
}

TEST(TestDiskOutput, StopsAtTheCandidateLimit) {
    std::string text;
    // Each row covers ten sectors, i * 10 to i * 10 + 9, and starts somewhere new. All 5000 are
    // valid and distinct, so the result of 4096 comes from the limit alone and not from dropped or
    // repeated rows; the surplus is left out without an error.
    for (int i = 0; i < 5000; ++i) text += "P NTFS " + std::to_string(i * 10) + " " + std::to_string(i * 10 + 9) + " 10\n";
    EXPECT_EQ(parse_testdisk_output(text, kSearch).candidates.size(), 4096u);
}

TEST(TestDiskOutput, NamesFilesystemsInOrder) {
    // The names overlap, so the longer ones must be tried first: exFAT contains FAT, and HFS+ and
    // HFS Plus both contain HFS. FAT without a size is not enough to choose a kind, and a
    // partition type such as MS Data says nothing about the filesystem.
    const std::vector<std::pair<std::string, FS>> cases = {
        {"exFAT", FS::ExFat},      {"HPFS - NTFS", FS::Ntfs}, {"FAT32 LBA", FS::Fat32}, {"FAT16 >32M", FS::Fat16},
        {"FAT12", FS::Fat12},      {"ext4", FS::Ext4},        {"ext3", FS::Ext3},       {"ext2", FS::Ext2},
        {"HFS+", FS::HfsPlus},     {"HFS Plus", FS::HfsPlus}, {"APFS", FS::Apfs},       {"HFS", FS::Hfs},
        {"btrfs", FS::Btrfs},      {"ReiserFS 3.6", FS::ReiserFs}, {"Linux Swap", FS::LinuxSwap},
        {"swap", FS::LinuxSwap},   {"XFS 5", FS::Xfs},        {"FAT", FS::Unknown},     {"MS Data", FS::Unknown},
    };
    for (const auto& [description, kind] : cases) EXPECT_EQ(filesystem_from_text(description), kind) << description;
    // The label runs from the first opening bracket to the last closing one, with the blanks at
    // its ends removed, so the bracket inside it stays.
    EXPECT_EQ(bracketed_label("x [ a ] b ]"), "a ] b");
    // Both brackets are there, but the closing one stands before the opening one and nothing lies
    // between them.
    EXPECT_EQ(bracketed_label("] ["), std::nullopt);
    // A label of blanks is treated as no label rather than as an empty one.
    EXPECT_EQ(bracketed_label("[   ]"), std::nullopt);
    // A longer label is cut to 256 characters and not refused.
    EXPECT_EQ(bracketed_label("[" + std::string(300, 'a') + "]"), std::string(256, 'a'));
    // The number has to follow the marker directly; in the next check a letter stands there and
    // the result is unset.
    EXPECT_EQ(decimal_after_marker("head=38 sector=36", "sector="), 36u);
    EXPECT_EQ(decimal_after_marker("head=x", "head="), std::nullopt);
    // Commas are taken as digit grouping and skipped.
    EXPECT_EQ(parse_decimal("1,024"), 1024u);
    // This is 2^64, one more than a 64-bit value can hold, and it must be refused rather than wrap
    // to 0.
    EXPECT_EQ(parse_decimal("18446744073709551616"), std::nullopt);
    // Skipping the comma leaves no digit, which is not the same as zero.
    EXPECT_EQ(parse_decimal(","), std::nullopt);
}

// Captures of TestDisk 7.1 on disks made for the tests (capture.sh beside them makes them again):
// every shape of row it prints for GPT, MBR and table-less disks, as its partition listing and as
// the log of a deep search.
TEST(TestDiskOutput, ReadsRecordedCaptures) {
    const TestDiskPlan list{TestDiskPlan::PartitionList{}};
    const TestDiskPlan analyze{TestDiskPlan::Analyze{}};
    const TestDiskPlan restore{TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, 2}}};
    // One constant serves for a missing index, label and table type, since it converts to each of
    // these optionals.
    const std::nullopt_t none = std::nullopt;
    // A 32 MiB disk with FAT16 at sector 2048 and NTFS at 18432, by MBR or GPT, and the NTFS alone.
    const Found fat{"testdisk:2048:16384", 1, S::Primary, FS::Fat16, "FATPART", 18431};
    // 32 MiB are 65536 sectors of 512 bytes, so this partition reaches the last sector of the
    // disk, 65535.
    const Found ntfs{"testdisk:18432:47104", 2, S::Primary, FS::Ntfs, "DATA", 65535};
    const Found gpt_fat{"testdisk:2048:16384", 1, S::Primary, FS::Fat16, "FATPART", 18431};
    // Ends 33 sectors earlier than its MBR twin, at 65502, because GPT keeps its backup entries
    // and header at the end of the disk.
    const Found gpt_ntfs{"testdisk:18432:47071", 2, S::Primary, FS::Ntfs, "DATA", 65502};
    // Without a table the filesystem starts at sector 0 and covers the whole disk, and its row has
    // no number.
    const Found whole{"testdisk:0:65536", none, S::Primary, FS::Ntfs, "DATA", 65535};
    // One shape a disk (capture.sh): GPT partitions of 14 MiB unless said otherwise.
    const std::string gpt14 = "testdisk:2048:28672";
    const Found gpt_ntfs_named{"testdisk:2048:45056", 1, S::Primary, FS::Ntfs, "WINDATA", 47103};
    // A listing prints a GPT entry's name and the filesystem's label in brackets alike: a run of
    // both gives no label, and the search's own lines, which print the label alone, supply it.
    const auto unlabelled = [](Found found) {
        // The argument is a copy, so the shared constant keeps its label for the search case that
        // expects it.
        found.label.reset();
        return found;
    };
    const Found gpt_fat32{"testdisk:2048:77824", 1, S::Primary, FS::Fat32, "PHOTOS", 79871};
    const Found gpt_fat16{gpt14, 1, S::Primary, FS::Fat16, "SMALLVOL", 30719};
    // Expected without a label from the listing and from the search alike.
    const Found gpt_exfat{gpt14, 1, S::Primary, FS::ExFat, none, 30719};
    const Found names_fat{"testdisk:2048:16384", 1, S::Primary, FS::Fat16, "NOTES", 18431};
    const Found kept{"testdisk:2048:16384", 1, S::Primary, FS::Fat16, "KEEP", 18431};
    // The bootable flag takes the place of the primary status; a row has one status, not both.
    const Found boot_fat{"testdisk:2048:16384", 1, S::Bootable, FS::Fat16, "BOOTFAT", 18431};
    // These rows overlap and are all kept. The extended partition, 18432 to 98303, contains the
    // two logical ones, whose numbers start at 5 because an MBR has four primary slots. The row
    // without a number, 36864 to 55295, ends together with the logical partition inside it, and
    // its status letter gives Other.
    const std::vector<Found> logical{
        {"testdisk:2048:16384", 1, S::Primary, FS::Fat16, "FATPRIM", 18431},
        {"testdisk:18432:79872", 2, S::Extended, FS::Unknown, none, 98303},
        {"testdisk:20480:16384", 5, S::Logical, FS::Ntfs, "LOGNTFS", 36863},
        {"testdisk:36864:18432", none, S::Other, FS::Unknown, none, 55295},
        {"testdisk:38912:16384", 6, S::Logical, FS::Ext4, "logext4", 55295},
    };
    // A row without a table still has the primary status here, but no index.
    const Found card32{"testdisk:0:81920", none, S::Primary, FS::Fat32, "CAMERA", 81919};
    const Found cardx{"testdisk:0:81920", none, S::Primary, FS::ExFat, none, 81919};
    struct Case {
        std::string file;
        TestDiskPlan plan;
        std::vector<Found> rows;
        // Unset for the listings, whose output yields no table type, and for the search on a disk
        // where nothing was found.
        std::optional<Table> table;
    };
    // Listing and search of one disk stand side by side so that their differences show, above all
    // in labels and filesystems. The parser does not compare rows with the size of the disk: the
    // second FAT32 row runs from 6 to 6 + 81920 - 1 = 81925, past the last sector 81919, and is
    // still expected here.
    const std::vector<Case> cases = {
        {"mbr-lu.stdout", list, {fat, ntfs}, none},
        {"gpt-lu.stdout", list, {gpt_fat, gpt_ntfs}, none},
        {"plain-lu.stdout", list, {whole}, none},
        {"mbr-analyze.log", analyze, {fat, ntfs}, Table::Mbr},
        {"mbr-search.log", kSearch, {fat, ntfs}, Table::Mbr},
        // The rows say "MS Data"; the search's own lines say what it found there.
        {"gpt-search.log", kSearch, {gpt_fat, gpt_ntfs}, Table::Gpt},
        {"plain-search.log", kSearch, {whole}, Table::None},
        {"loop-search.log", kSearch, {fat, ntfs}, Table::Mbr},
        {"mbr-undelete.log", restore, {fat, ntfs}, Table::Mbr},
        {"mbrdel-search.log", kSearch, {fat, ntfs}, Table::Mbr},
        {"zero-search.log", kSearch, {}, none},
        // GPT: the entry's name, where there is one, stands before the filesystem's label.
        {"gpt-ntfs-lu.stdout", list, {unlabelled(gpt_ntfs_named)}, none},
        {"gpt-ntfs-search.log", kSearch, {gpt_ntfs_named}, Table::Gpt},
        {"gpt-fat32-lu.stdout", list, {gpt_fat32}, none},
        {"gpt-fat32-search.log", kSearch, {gpt_fat32}, Table::Gpt},
        {"gpt-fat16-lu.stdout", list, {unlabelled(gpt_fat16)}, none},
        {"gpt-fat16-search.log", kSearch, {gpt_fat16}, Table::Gpt},
        {"gpt-exfat-lu.stdout", list, {gpt_exfat}, none},
        {"gpt-exfat-search.log", kSearch, {gpt_exfat}, Table::Gpt},
        // The listing reads no filesystem behind these types, and its brackets hold the entry's
        // name; the search reads the filesystem.
        {"gpt-ext4-lu.stdout", list, {{gpt14, 1, S::Primary, FS::Unknown, "home", 30719}}, none},
        {"gpt-ext4-search.log", kSearch, {{gpt14, 1, S::Primary, FS::Ext4, "linuxdata", 30719}}, Table::Gpt},
        {"gpt-efi-lu.stdout", list, {{gpt14, 1, S::Primary, FS::Unknown, "EFI system partition", 30719}}, none},
        {"gpt-efi-search.log", kSearch, {{gpt14, 1, S::Primary, FS::Fat12, "ESP", 30719}}, Table::Gpt},
        // "My [old] files" and then NOTES; "Backup 2 [copy]" alone, on an NTFS without a label.
        {"gpt-names-lu.stdout", list,
         {unlabelled(names_fat), {"testdisk:18432:45056", 2, S::Primary, FS::Ntfs, "Backup 2 [copy]", 63487}}, none},
        {"gpt-names-search.log", kSearch,
         {names_fat, {"testdisk:18432:45056", 2, S::Primary, FS::Ntfs, none, 63487}}, Table::Gpt},
        // An unlabelled NTFS named "Photos] [2019", and one named N whose label is "A] [B".
        {"gpt-brackets-lu.stdout", list,
         {{"testdisk:2048:16384", 1, S::Primary, FS::Ntfs, none, 18431},
          {"testdisk:18432:45056", 2, S::Primary, FS::Ntfs, none, 63487}}, none},
        {"gpt-brackets-search.log", kSearch,
         {{"testdisk:2048:16384", 1, S::Primary, FS::Ntfs, none, 18431},
          {"testdisk:18432:45056", 2, S::Primary, FS::Ntfs, "A] [B", 63487}}, Table::Gpt},
        // The second entry was deleted: only the search finds its NTFS.
        {"gpt-deleted-lu.stdout", list, {kept}, none},
        {"gpt-deleted-search.log", kSearch, {kept, {"testdisk:18432:45056", 2, S::Primary, FS::Ntfs, "LOST", 63487}},
         Table::Gpt},
        // MBR: a bootable primary, logical partitions behind an extended one, a deleted entry.
        {"mbr-primary-lu.stdout", list, {boot_fat, ntfs}, none},
        {"mbr-primary-search.log", kSearch, {boot_fat, ntfs}, Table::Mbr},
        {"mbr-logical-lu.stdout", list, logical, none},
        {"mbr-logical-search.log", kSearch, logical, Table::Mbr},
        {"mbr-deleted-lu.stdout", list, {kept}, none},
        {"mbr-deleted-search.log", kSearch, {kept, {"testdisk:18432:47104", 2, S::Primary, FS::Ntfs, "LOST", 65535}},
         Table::Mbr},
        // Type 7 twice: NTFS with its boot sector wiped, which the search finds by its backup, and
        // a sound NTFS.
        {"mbr-unread-lu.stdout", list, {{"testdisk:2048:16384", 1, S::Primary, FS::Ntfs, none, 18431}, ntfs}, none},
        {"mbr-unread-search.log", kSearch, {{"testdisk:2048:16384", 1, S::Primary, FS::Ntfs, "WIPED", 18431}, ntfs},
         Table::Mbr},
        // No table: a card formatted whole. The search also meets FAT32's backup boot sector and
        // lists a partition starting there, past the card's end (the run drops it).
        {"none-fat32-lu.stdout", list, {card32}, none},
        {"none-fat32-search.log", kSearch,
         {card32, {"testdisk:6:81920", none, S::Primary, FS::Fat32, "CAMERA", 81925}}, Table::None},
        {"none-exfat-lu.stdout", list, {cardx}, none},
        {"none-exfat-search.log", kSearch, {cardx}, Table::None},
    };
    for (const auto& c : cases) {
        const auto result = parse_testdisk_output(capture(c.file), c.plan);
        EXPECT_EQ(found(result), c.rows) << c.file;
        EXPECT_EQ(result.detected_partition_table, c.table) << c.file;
        // The size is read from the text itself, so it is expected even from the capture that has
        // no candidates.
        EXPECT_EQ(result.sector_size, 512u) << c.file;
        for (const auto& candidate : result.candidates) {
            // The expected rows do not carry byte values, so these are checked here for each
            // candidate; an offset left unset would fail the comparison too.
            EXPECT_EQ(candidate.byte_offset, candidate.start_sector * 512) << c.file;
            EXPECT_EQ(candidate.byte_length, candidate.sector_count * 512) << c.file;
        }
    }
    // NTFS that MBR type 7 names is low until TestDisk reads NTFS there: the listing reads only the
    // sound one.
    const auto unread = parse_testdisk_output(capture("mbr-unread-lu.stdout"), list);
    // The size is asserted first because the lines below index into the list.
    ASSERT_EQ(unread.candidates.size(), 2u);
    EXPECT_EQ(unread.candidates[0].confidence, TestDiskCandidateConfidence::Low);
    EXPECT_EQ(unread.candidates[1].confidence, TestDiskCandidateConfidence::Medium);

    const auto listing = parse_testdisk_output(capture("mbr-lu.stdout"), list);
    ASSERT_EQ(listing.candidates.size(), 2u);
    // Fixed numbers check the multiplication independently: 2048 * 512 is 1 MiB, and 18432 * 512
    // is 9 MiB.
    EXPECT_EQ(listing.candidates[0].byte_offset, 1048576u);
    EXPECT_EQ(listing.candidates[1].byte_offset, 9437184u);
    EXPECT_EQ(listing.candidates[1].found_by, TestDiskCandidateSource::PartitionList);
}

}  // namespace
