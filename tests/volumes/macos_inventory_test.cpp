/*
 * Checks the macOS disk inventory code against scripted replies from diskutil, plutil, mount and
 * ioreg instead of a real machine. Tests that need tools take a fresh recorded machine, overwrite
 * some of its replies and compare the records, error texts and logged calls that come back; the
 * rest feed JSON or text straight to the parsing, hashing and classification functions. The
 * disk-removal tests go further and change the replies while an inventory is running, through a
 * hook that sees each call. The replies are shared mutable state of one machine, so a reply
 * altered early in a test still holds for its later steps unless a new machine is taken.
 */
#include "domain/volumes/macos_inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "support/recorded_tools.hpp"

namespace {

namespace volumes = oskavel_desktop::volumes;
namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;
namespace json = oskavel_core::base::json;
namespace digest = oskavel_core::base::digest;
using oskavel_test::recorded_machine;
using oskavel_test::Reply;
using volumes::DeviceAvailability;
using volumes::EncryptionState;

// Malformed text is recorded as a failure that quotes the input, but the test goes on with a
// default value. That keeps helper calls usable inside larger expressions, where an aborting
// assertion could not be used because the function returns a value.
json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value{};
}

// The order of the texts is kept, and callers rely on it: the encryption test takes element 0 as
// the whole disk's own record.
std::vector<json::Value> parse_all(const std::vector<std::string>& texts) {
    std::vector<json::Value> out;
    for (const auto& text : texts) out.push_back(parse(text));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Running the tools

struct ToolFailure {
    // Becomes the suffix of the test name through the generator lambda, so it has to be unique
    // within the suite and made of letters and digits.
    const char* name;
    Reply reply;
    // The whole expected message, compared for equality, so the step's prefix, the trimming and
    // the redaction are checked together.
    std::string message;
};

class DiskInfoFailure : public testing::TestWithParam<ToolFailure> {};

// The reply is stored under disk9 before the call, so asking for that disk yields exactly this
// failure. Whatever went wrong, a refusal, a timeout, a failed start or undecodable output, the
// error code stays Io and the difference shows in the message alone.
TEST_P(DiskInfoFailure, IsReportedInTheStepsFrame) {
    auto machine = recorded_machine();
    machine.tools->info["disk9"] = GetParam().reply;
    auto info = macos_inventory::disk_info(machine.host, "disk9");
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, GetParam().message);
    EXPECT_EQ(info.error().code, volumes::Code::Io);
}

// The tool's error output is trimmed before it is appended: " \n\t " trims to nothing, so that
// message ends without a colon, while "  Could not find disk: /dev/disk9\n" loses its outer blanks
// and its device path. The byte 0xFF cannot occur in UTF-8 and turns into the three bytes EF BF
// BD, the replacement character. Exit status 0 with no output is not an error of diskutil, so the
// empty text travels on to the converter and the failure carries the decoding prefix instead.
INSTANTIATE_TEST_SUITE_P(
    Replies, DiskInfoFailure,
    testing::Values(
        ToolFailure{"BlankErrorOutput", Reply{.code = 1, .err = " \n\t "}, "Could not inspect the source disk"},
        ToolFailure{"DevicePathIsRedacted", Reply{.code = 1, .err = "  Could not find disk: /dev/disk9\n"},
                    "Could not inspect the source disk: Could not find disk: [physical device]"},
        ToolFailure{"InvalidUtf8IsReplaced", Reply{.code = 1, .err = "bad \xff byte"},
                    "Could not inspect the source disk: bad \xEF\xBF\xBD byte"},
        ToolFailure{"HangsPastItsLimit", Reply{.hangs = true},
                    "Could not inspect the source disk: diskutil did not finish within 120 seconds"},
        ToolFailure{"CannotStart", Reply{.cannot_start = true},
                    "Could not inspect the source disk: No such file or directory (os error 2)"},
        ToolFailure{"EmptyOutputGoesToTheConverter", Reply{.code = 0},
                    "Could not decode disk metadata: <stdin>: Property List error: No document element found at "
                    "offset 0"}),
    [](const testing::TestParamInfo<ToolFailure>& info) { return std::string(info.param.name); });

// Covers the three ways conversion can fail: the converter succeeds but prints broken JSON, it
// refuses the input, or it cannot be started. The first has its own wording, the other two share a
// prefix.
TEST(PlistToJson, ConverterFailuresAndMalformedOutput) {
    auto machine = recorded_machine();
    // Makes plutil answer with the fixed reply set below rather than with a conversion of its
    // input, which is why the input text passed in these calls does not matter.
    machine.tools->override_plutil = true;
    machine.tools->plutil_override = Reply{.code = 0, .out = "{\"a\":"};
    auto out = macos_inventory::plist_to_json(machine.host, "<plist/>");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Disk metadata was malformed: EOF while parsing a value at line 1 column 5");

    // Converter errors are redacted as well: disk2s1 is replaced, while the "<stdin>:" in front of
    // it stays.
    machine.tools->plutil_override = Reply{.code = 1, .err = "<stdin>: disk2s1 is not a list\n"};
    out = macos_inventory::plist_to_json(machine.host, "x");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Could not decode disk metadata: <stdin>: [physical device] is not a list");

    machine.tools->plutil_override = Reply{.cannot_start = true};
    out = macos_inventory::plist_to_json(machine.host, "x");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Could not decode disk metadata: No such file or directory (os error 2)");
}

// A field of the wrong JSON type reads as absent rather than being converted, so a caller cannot
// mistake the string "4096" or the number 1.5 for a size.
TEST(RecordFields, ReadOnlyTheirOwnJsonTypes) {
    struct Case {
        std::string record;
        // Zero and absent are different answers: a TotalSize of 0 gives 0, while a missing or
        // unusable one gives no value. Classification depends on that difference, reporting no
        // media for the first and an unknown capacity for the second.
        std::optional<std::uint64_t> size;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits, and must come through without
    // rounding. 1e3 is refused although it equals 1000, because it is not written as an integer.
    // When a key is repeated the last one wins, so 1 then 2 reads as 2; the classification cases
    // use that to override members. An array holding a record is not a record.
    for (const Case& c : std::vector<Case>{{R"({"TotalSize":0})", 0},
                                           {R"({"TotalSize":18446744073709551615})", 18446744073709551615ull},
                                           {R"({"TotalSize":-1})", std::nullopt},
                                           {R"({"TotalSize":1.5})", std::nullopt},
                                           {R"({"TotalSize":1e3})", std::nullopt},
                                           {R"({"TotalSize":"4096"})", std::nullopt},
                                           {R"({"TotalSize":1,"TotalSize":2})", 2},
                                           {R"([{"TotalSize":1}])", std::nullopt}}) {
        EXPECT_EQ(macos_inventory::u64_field(parse(c.record)), c.size) << c.record;
    }
    auto record = parse(R"({"A":"x","B":true,"C":1,"D":null})");
    EXPECT_EQ(macos_inventory::string_field(record, "A"), "x");
    EXPECT_EQ(macos_inventory::string_field(record, "C"), std::nullopt);
    EXPECT_EQ(macos_inventory::bool_field(record, "B"), true);
    EXPECT_EQ(macos_inventory::bool_field(record, "A"), std::nullopt);
    // A lookup in an array must give no value even though "A" occurs among its elements.
    EXPECT_EQ(macos_inventory::string_field(parse(R"(["A","x"])"), "A"), std::nullopt);
}

// The text shown is the message alone, with no kind or prefix added; the kind is kept separately
// for code that has to branch on it.
TEST(VolumeErrorDisplay, IsTheMessageWhateverTheKind) {
    auto error = volumes::VolumeError::not_local_disk("The selected folder is not on a local disk that supports deleted-file scanning");
    EXPECT_EQ(error.to_string(), "The selected folder is not on a local disk that supports deleted-file scanning");
    EXPECT_EQ(error.kind, volumes::VolumeErrorKind::NotLocalDisk);
}

// ---------------------------------------------------------------------------------------------
// Redaction

TEST(Redaction, ReplacesEveryLocatorSpelling) {
    // Input first, then the expected text; the input is also printed when a case fails.
    struct Case {
        std::string in, out;
    };
    // A bare name needs a digit after its prefix, so "disk image" and a final "disk" stay, while
    // "Disk4" goes whatever its case. The match takes partition suffixes and a directly following
    // colon with it: "/dev/rdisk4: Resource busy" becomes "[physical device] Resource busy". The
    // colon after /mnt stays, since /mnt is not a device. Paths under /dev/disk/by-id and
    // /dev/mapper are taken whole, with their dots, dashes and colons, because the rest of such a
    // name could still identify the disk.
    for (const Case& c : std::vector<Case>{
             {"Could not open /dev/rdisk4s2", "Could not open [physical device]"},
             {"Disk4 is busy", "[physical device] is busy"},
             {"/dev/rdisk4: Resource busy", "[physical device] Resource busy"},
             {"mount disk image failed", "mount disk image failed"},
             {"no locators here", "no locators here"},
             {"ends with disk", "ends with disk"},
             {"\\\\.\\PhysicalDrive2 failed", "[physical device] failed"},
             {"open //./C: denied", "open [physical device] denied"},
             {"rdisk10s3 and physicaldrive0", "[physical device] and [physical device]"},
             {"/dev/disk3s1s1 on /", "[physical device] on /"},
             // The host's own names.
             {"mount: /mnt: /dev/loop0 already mounted", "mount: /mnt: [physical device] already mounted"},
             {"loop3p2 busy", "[physical device] busy"},
             {"/dev/sda1 and /dev/sdb", "[physical device] and [physical device]"},
             {"/dev/nvme0n1p2: I/O error", "[physical device] I/O error"},
             {"/dev/mapper/vg0-root_lv.x busy", "[physical device] busy"},
             {"see /dev/disk/by-id/usb-Generic_Flash_Disk_1.0-0:0-part1 now", "see [physical device] now"},
             {"/dev/disk/by-uuid/5f1c-22ab", "[physical device]"},
             {"/dev/mmcblk0p1 gone", "[physical device] gone"},
         }) {
        EXPECT_EQ(macos_inventory::redact_native_device_locators(c.in), c.out) << c.in;
    }
}

// The family function gets a prefix and a test for the character that must follow it. "RDISK2"
// passes because 2 is a digit, "rdiskx" fails on the x and is copied unchanged, and a lone "rdisk"
// has no following character to test, so the end of the text must not be read past.
TEST(Redaction, OneFamilyMatchesIgnoringCaseButCopiesTheInput) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer.
    EXPECT_EQ(macos_inventory::redact_identifier_family("RDISK2 and rdiskx", "rdisk", +digit), "[physical device] and rdiskx");
    EXPECT_EQ(macos_inventory::redact_identifier_family("rdisk", "rdisk", +digit), "rdisk");
}

// ---------------------------------------------------------------------------------------------
// Disk inventory and whole-disk helpers

TEST(AllDiskInventory, QueriesEachListedIdentifierOnceInOrder) {
    // Seven entries are listed: disk4s1 twice, disk4 once, and four that must be dropped before
    // any query is made, namely a bare "disk", a name with a space, an integer and a path. Two
    // distinct names remain.
    auto machine = recorded_machine();
    machine.tools->list.out =
        R"(<plist><dict><key>AllDisks</key><array><string>disk4s1</string><string>disk</string><string>disk4</string>)"
        R"(<string>disk4s1</string><string>disk4 x</string><integer>3</integer><string>/dev/disk5</string></array></dict></plist>)";
    auto records = macos_inventory::all_disk_info_inventory(machine.host);
    ASSERT_TRUE(records.has_value()) << records.error().message;
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(macos_inventory::string_field((*records)[0], "DeviceIdentifier"), "disk4");
    // The queries follow the sorted names, not the listing, where disk4s1 stands ahead of disk4.
    // Sorting puts a whole disk in front of its partitions.
    EXPECT_EQ(machine.tools->calls_of("diskutil info"),
              (std::vector<std::string>{"diskutil info -plist disk4", "diskutil info -plist disk4s1"}));
}

// Separates an empty answer from a failed one: a listing without the AllDisks key is a valid
// inventory of nothing, while one failing disk or a failing listing makes the whole call an error
// instead of returning a partial result.
TEST(AllDiskInventory, MissingListIsEmptyAndAnyFailureFailsTheWhole) {
    auto machine = recorded_machine();
    machine.tools->list.out = "<plist><dict/></plist>";
    auto records = macos_inventory::all_disk_info_inventory(machine.host);
    ASSERT_TRUE(records.has_value());
    EXPECT_TRUE(records->empty());

    // A fresh machine brings back the recorded listing, which the step above replaced with an
    // empty one. Without it no disk would be queried and the scripted failure of disk4 would not
    // be reached.
    machine = recorded_machine();
    machine.tools->info["disk4"] = Reply{.code = 1, .err = "timeout on disk4"};
    records = macos_inventory::all_disk_info_inventory(machine.host);
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().message, "Could not inspect the source disk: timeout on [physical device]");

    // The failing disk4 reply is still in place, but the listing is run first, so its error is the
    // one reported. With empty error output the message stops after the prefix.
    machine.tools->list = Reply{.code = 1, .err = ""};
    EXPECT_EQ(macos_inventory::all_disk_info_inventory(machine.host).error().message, "Could not list disk metadata");
}

// Finding the physical disk behind a record and cutting a partition name down to its disk are
// tested together, since the first gives its answer in the form the second produces.
TEST(WholeDiskHelpers, BackingDiskAndPartitionSuffix) {
    struct Case {
        std::string record, backing;
    };
    // The sources are tried in a fixed order: the APFS physical store, then the parent disk, then
    // the record's own identifier, then "unknown". In the first case the store disk0s2 wins over
    // the parent disk3 and is cut to disk0. A store entry without the expected key is passed over,
    // so the second case goes on to disk10s2s1 and gives disk10.
    for (const Case& c : std::vector<Case>{
             {R"({"DeviceIdentifier":"disk3s1","APFSPhysicalStore":"disk0s2","ParentWholeDisk":"disk3"})", "disk0"},
             {R"({"DeviceIdentifier":"disk3s1","APFSPhysicalStores":[{"X":1},{"APFSPhysicalStore":"disk10s2s1"}]})",
              "disk10"},
             {R"({"DeviceIdentifier":"disk7s1","ParentWholeDisk":"disk5"})", "disk5"},
             {R"({"DeviceIdentifier":"disk7s1"})", "disk7"},
             {R"({"Content":"EFI"})", "unknown"},
         }) {
        EXPECT_EQ(macos_inventory::backing_identifier(parse(c.record)), c.backing) << c.record;
    }
    // The single store and the list of stores are merged in order without repeats: disk0s2 appears
    // in both places but comes back once.
    EXPECT_EQ(macos_inventory::physical_store_identifiers(parse(
                  R"({"APFSPhysicalStore":"disk0s2","APFSPhysicalStores":[{"APFSPhysicalStore":"disk0s2"},{"APFSPhysicalStore":"disk1s2"}]})")),
              (std::vector<std::string>{"disk0s2", "disk1s2"}));
    // Cutting starts at the digits right after "disk" and drops what follows them: disk10s2s1
    // gives disk10. Text without such digits comes back unchanged, not empty, so the function can
    // be applied to names of any form.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"disk3s1", "disk3"}, {"disk10s2s1", "disk10"}, {"diskA1", "diskA1"}, {"disk", "disk"}, {"dis", "dis"}}) {
        EXPECT_EQ(macos_inventory::strip_partition_suffix(in), out) << in;
    }
}

// Two spellings of one UUID must normalise to the same text, or comparing them would treat one
// volume as two.
TEST(VolumeUuid, NormalisesBracesSpacesAndCase) {
    struct Case {
        std::optional<std::string> in, out;
    };
    // The text inside braces is used when there are braces, even with words around them or with
    // the closing brace missing. What is left must be hexadecimal digits with dashes in the
    // 8-4-4-4-12 places. The case starting A7C9D0E211-F3 has the right length of 36 but a
    // misplaced dash, so a length check alone would let it through; the two before it are one
    // character short and one too long.
    for (const Case& c : std::vector<Case>{
             {" {A7C9D0E2-11F3-4C4B-9A62-0C1D2E3F4A5B} ", "a7c9d0e2-11f3-4c4b-9a62-0c1d2e3f4a5b"},
             {"prefix {a7c9d0e2-11f3-4c4b-9a62-0c1d2e3f4a5b} suffix", "a7c9d0e2-11f3-4c4b-9a62-0c1d2e3f4a5b"},
             {"{{A7C9D0E2-11F3-4C4B-9A62-0C1D2E3F4A5B", "a7c9d0e2-11f3-4c4b-9a62-0c1d2e3f4a5b"},
             {"A7C9D0E2-11F3-4C4B-9A62-0C1D2E3F4A5", std::nullopt},
             {"A7C9D0E2-11F3-4C4B-9A62-0C1D2E3F4A5BC", std::nullopt},
             {"A7C9D0E211-F3-4C4B-9A62-0C1D2E3F4A5B", std::nullopt},
             {"G7C9D0E2-11F3-4C4B-9A62-0C1D2E3F4A5B", std::nullopt},
             {"   ", std::nullopt},
             {std::nullopt, std::nullopt},
         }) {
        // The function takes an optional view, so the optional string is converted by hand. The
        // view points into the case itself, which outlives the call.
        EXPECT_EQ(volumes::normalize_volume_uuid(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt), c.out)
            << c.in.value_or("<none>");
    }
}

// ---------------------------------------------------------------------------------------------
// Mount inventory

TEST(MountLines, SplitAtTheFirstOnAndTheLastParenthesis) {
    // No record means the line is to be skipped, which differs from a record whose mount point is
    // empty.
    struct Case {
        std::string line;
        std::optional<macos_inventory::MountRecord> record;
    };
    // Splitting at the first " on " and the last parenthesis lets a mount point contain both:
    // "/Volumes/a on b (x)" survives whole. Of the words in parentheses the first is the
    // filesystem and read-only becomes a flag. The restricting options nodev, noexec, nosuid and
    // noatime are sorted and kept once, so the doubled nosuid appears a single time; the other
    // options, such as noowners or uid=1000, keep their order in a list of their own. Lines whose
    // device does not begin with /dev/disk give no record.
    for (const Case& c : std::vector<Case>{
             {"/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)",
              macos_inventory::MountRecord{"/dev/disk3s1s1", "/", {true, {}, "apfs"}}},
             {"/dev/disk5s1 on /Volumes/Cam (A) (msdos, local, nosuid, noexec, nodev, nosuid, noatime, noowners)",
              macos_inventory::MountRecord{"/dev/disk5s1", "/Volumes/Cam (A)",
                                    {false, {"noatime", "nodev", "noexec", "nosuid"}, "msdos", {"noowners"}}}},
             {"/dev/disk5s2 on /Volumes/R (hfs,read-only,nodev)",
              macos_inventory::MountRecord{"/dev/disk5s2", "/Volumes/R", {true, {"nodev"}, "hfs"}}},
             {"/dev/disk6s1 on /Volumes/a on b (x) (hfs)", macos_inventory::MountRecord{"/dev/disk6s1", "/Volumes/a on b (x)", {false, {}, "hfs"}}},
             {"/dev/disk7 on  (apfs)", macos_inventory::MountRecord{"/dev/disk7", "", {false, {}, "apfs"}}},
             {"/dev/disk on /x (apfs)", macos_inventory::MountRecord{"/dev/disk", "/x", {false, {}, "apfs"}}},
             // A card the desktop mounted for its user: its owner and masks are kept, in order; the
             // words that only describe the mount are not options.
             {"/dev/disk4s1 on /Volumes/CAM (exfat, local, nodev, nosuid, noowners, mounted by alice)",
              macos_inventory::MountRecord{"/dev/disk4s1", "/Volumes/CAM", {false, {"nodev", "nosuid"}, "exfat", {"noowners"}}}},
             {"/dev/disk4s1 on /media/u/CAM (vfat, local, nodev, nosuid, relatime, uid=1000, gid=1000, fmask=0022, "
              "dmask=0077, codepage=437, iocharset=ascii, shortname=mixed, showexec, utf8, flush, errors=remount-ro)",
              macos_inventory::MountRecord{"/dev/disk4s1", "/media/u/CAM",
                                    {false, {"nodev", "nosuid"}, "vfat",
                                     {"relatime", "uid=1000", "gid=1000", "fmask=0022", "dmask=0077", "codepage=437",
                                      "iocharset=ascii", "shortname=mixed", "showexec", "utf8", "flush",
                                      "errors=remount-ro"}}}},
             {"/dev/disk7 on /x", std::nullopt},
             {"map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)", std::nullopt},
             {"devfs on /dev (devfs, local, nobrowse)", std::nullopt},
             {"/dev/sda1 on / (ext4)", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(macos_inventory::parse_mount_line(c.line), c.record) << c.line;
    }
    // A carriage return before the newline must not end up in a record, a line that is not a mount
    // is skipped without failing the others, and the last line counts even without a newline.
    EXPECT_EQ(macos_inventory::parse_mount_records("/dev/disk1 on /a (x)\r\nnone\n/dev/disk2 on /b (y)"),
              (std::vector<macos_inventory::MountRecord>{{"/dev/disk1", "/a", {false, {}, "x"}},
                                                  {"/dev/disk2", "/b", {false, {}, "y"}}}));
}

// Follows the mount table through to the volumes of one physical disk, which is the path that
// decides which mounts belong to a disk.
TEST(MountInventory, PairsEachMountWithItsRecordAndListsVolumesOfOneDisk) {
    auto machine = recorded_machine();
    // Adds three mounts of one partition to the recorded table. Two paths differ, while the third
    // is the first again with a doubled and a trailing slash.
    machine.tools->mount.out += "/dev/disk6s2 on /Volumes/Backup (exfat)\n/dev/disk6s2 on /Volumes/Backup2 (exfat)\n"
                                "/dev/disk6s2 on /Volumes//Backup/ (exfat)\n";
    auto inventory = macos_inventory::mounted_disk_inventory(machine.host);
    ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
    // The inventory keeps one entry for each mount, five recorded and three added, without merging
    // repeats.
    EXPECT_EQ(inventory->size(), 8u);
    EXPECT_EQ((*inventory)[0].first, (macos_inventory::MountRecord{"/dev/disk3s1s1", "/", {true, {}, "apfs"}}));
    // Here repeats are merged: the four mounts of disk6s2 come down to two, because
    // /Volumes//Backup/ and /Volumes/Backup name the same place.
    EXPECT_EQ(macos_inventory::mounted_volumes_for_backing(*inventory, "disk6"),
              (std::vector<volumes::MountedVolume>{{"/dev/disk6s2", "/Volumes/Backup"}, {"/dev/disk6s2", "/Volumes/Backup2"}}));
    // Volumes are filed under the physical disk that stores them. The APFS volumes of disk3 live
    // on disk0, so asking for disk0 finds both of them and asking for disk3 finds none.
    EXPECT_EQ(macos_inventory::mounted_volumes_for_backing(*inventory, "disk0"),
              (std::vector<volumes::MountedVolume>{{"/dev/disk3s1s1", "/"}, {"/dev/disk3s5", "/System/Volumes/Data"}}));
    EXPECT_TRUE(macos_inventory::mounted_volumes_for_backing(*inventory, "disk3").empty());
    // Asserted before the next line follows the pointer, since a missing record is reported as
    // null.
    ASSERT_NE(macos_inventory::find_mount_record(*inventory, "/dev/disk4s1"), nullptr);
    EXPECT_EQ(macos_inventory::find_mount_record(*inventory, "/dev/disk4s1")->first.mount_point, "/Volumes/CAM (A)");
    // The lookup compares the full device path, so the bare identifier finds nothing.
    EXPECT_EQ(macos_inventory::find_mount_record(*inventory, "disk4s1"), nullptr);
}

TEST(MountInventory, FailsWholeOnAnyFailure) {
    auto machine = recorded_machine();
    // The mount stays in the table while its record is gone, so the query is refused for a device
    // that a fresh mount table still shows. That counts as a failure, not as a removed disk.
    machine.tools->info.erase("disk5s1");
    auto inventory = macos_inventory::mounted_disk_inventory(machine.host);
    ASSERT_FALSE(inventory.has_value());
    EXPECT_EQ(inventory.error().message, "Could not inspect the source disk: Could not find disk: [physical device]");

    // The record of disk5s1 is still missing, yet the mount error is reported: the table is read
    // before any disk is queried.
    machine.tools->mount = Reply{.code = 1, .err = "mount: sysctl failed\n"};
    EXPECT_EQ(macos_inventory::mounted_disk_inventory(machine.host).error().message,
              "Could not list mounted volumes: mount: sysctl failed");
    machine.tools->mount = Reply{.cannot_start = true};
    EXPECT_EQ(macos_inventory::mounted_disk_inventory(machine.host).error().message,
              "Could not list mounted volumes: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------------------------
// Identifiers and media identity, hashed here independently of the code under test

std::string sha256_hex(const std::string& bytes) { return digest::hex_lower(digest::sha256(bytes)); }

// Takes a whole disk away as an ejection (or another program detaching a loop device) does: its
// records, its entries in both listings and its mounts go. Given a partition, only that partition
// goes, as when a detach or an erase takes a disk's partitions down before the disk itself.
void remove_disk(oskavel_test::RecordedTools& tools, const std::string& disk) {
    // The second comparison catches the partitions of a whole disk, as disk6s1 is cut to disk6.
    // For a partition argument it cannot match, because a cut name has no suffix left, so just the
    // exact entry goes.
    std::erase_if(tools.info, [&](const auto& entry) {
        return entry.first == disk || macos_inventory::strip_partition_suffix(entry.first) == disk;
    });
    // Works on the raw reply text line by line, so the listing stays in the form the tool printed
    // and goes through the real parsing again.
    auto drop_lines = [](std::string& text, const std::string& marker) {
        std::string kept;
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            // The end is placed after the newline, so kept lines are copied with it; a last line
            // without one runs to the end of the text.
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(at, end - at);
            // The character after the name tells disk1 from disk10: "<" closes the name in the
            // plist, "s" starts a partition suffix and a space ends the device in the mount table.
            // A plain search for the name would also remove disks whose names merely begin with
            // it.
            if (line.find(marker + "<") == std::string::npos && line.find(marker + "s") == std::string::npos &&
                line.find(marker + " ") == std::string::npos)
                kept += line;
            at = end;
        }
        text = kept;
    };
    drop_lines(tools.list.out, disk);
    drop_lines(tools.physical.out, disk);
    // The /dev/ prefix ties the match to the device column of the mount table.
    drop_lines(tools.mount.out, "/dev/" + disk);
}

// Each (asked, disk): the first question about `asked` finds `disk` already gone, after which
// `then` runs, once.
void eject_when_asked(oskavel_test::RecordedTools& tools, std::vector<std::pair<std::string, std::string>> ejections,
                      std::function<void(oskavel_test::RecordedTools&)> then = {}) {
    // The hook is stored in the same object it changes, so it holds a reference to the tools,
    // which must stay where they are while the hook is set. It is mutable because it uses up its
    // list of ejections as they happen.
    tools.on_call = [&tools, ejections = std::move(ejections), then = std::move(then)](const std::string& call) mutable {
        bool ejected = false;
        // The predicate does the work as well as the selecting: a matching entry removes its disk
        // and is then erased, so it fires once. Several entries may wait for the same question,
        // which is how two disks vanish in one step.
        std::erase_if(ejections, [&](const auto& ejection) {
            const auto& [asked, disk] = ejection;
            // The all-disk inventory asks by bare identifier and the mount inventory by device
            // path, so both spellings have to trigger the ejection.
            if (call != "diskutil info -plist " + asked && call != "diskutil info -plist /dev/" + asked) return false;
            remove_disk(tools, disk);
            return ejected = true;
        });
        // The exchange empties the stored function before the old one is called, so later
        // ejections do not run it again.
        if (ejected && then) std::exchange(then, nullptr)(tools);
    };
}

// A valid listing whose AllDisks array is present but empty.
const char* const kNoDisks =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>AllDisks</key>\n"
    "\t<array/>\n</dict>\n</plist>\n";
// A valid listing without the AllDisks key. Both forms parse without an error, so the inventory
// has to notice for itself that they name no disk.
const char* const kNoAllDisks = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict/>\n</plist>\n";
// The message of the original refusal. Cases that end in failure expect it even when a later
// listing is what went wrong.
const char* const kGone = "Could not inspect the source disk: Could not find disk: [physical device]";

// One scenario of a disk disappearing while an inventory runs, with the result, the log output and
// the number of listings it must lead to.
struct Vanishing {
    const char* name;
    bool mounts;  // the mount inventory, else the all-disk inventory
    // Runs on the fresh machine before the inventory starts; it can change replies at once or
    // install a hook that changes them later.
    std::function<void(oskavel_test::RecordedTools&)> arrange;
    std::vector<std::string> whole_disks;  // of the records, in order; none when the inventory fails
    std::size_t records = 0;
    // Empty means the inventory is expected to succeed, which decides whether the disks and
    // records or the message are compared.
    std::string error{};
    // One listing starts the inventory and each one after it is a check made after a refusal, so
    // the count shows whether the code looked again or gave up at once.
    std::size_t listings = 0;  // `diskutil list` or `mount` runs
    std::vector<std::string> left_out{};  // whole disks named in the log as left out, in order
    std::vector<std::string> changed{};   // of those, the ones still listed: logged as changed
};

// Lets GoogleTest print a case by its name; without it the framework would dump the raw bytes of
// the structure.
void PrintTo(const Vanishing& c, std::ostream* out) { *out << c.name; }

class DiskGoneDuringInventory : public testing::TestWithParam<Vanishing> {};

// Runs the chosen inventory under the scenario, reduces the result to the order of whole disks and
// a record count, and then checks log, result and listing count. Both inventories share one body
// because they follow the same rule for a disk that goes away.
TEST_P(DiskGoneDuringInventory, LeavesOutWholeDisksThatWentAndFailsOtherwise) {
    const Vanishing& c = GetParam();
    auto machine = recorded_machine();
    c.arrange(*machine.tools);
    std::vector<std::string> whole_disks;
    std::size_t records = 0;
    std::optional<std::string> error;
    // Capturing has to begin before the inventory call, since the notices are written while it
    // runs.
    testing::internal::CaptureStderr();
    if (c.mounts) {
        auto inventory = macos_inventory::mounted_disk_inventory(machine.host);
        if (!inventory) error = inventory.error().message;
        else
            for (const auto& [record, info] : *inventory) {
                ++records;
                // Skips the five characters of "/dev/", so /dev/disk3s1s1 becomes disk3s1s1 and is
                // then cut to disk3.
                const auto whole = macos_inventory::strip_partition_suffix(record.device.substr(5));
                // Merges neighbouring records of one disk only. If a disk's records were
                // scattered, its name would come up twice and the comparison with the expected
                // list would fail, so grouping and order are tested too.
                if (whole_disks.empty() || whole_disks.back() != whole) whole_disks.push_back(whole);
                // Makes sure that each mount is still paired with its own record after entries
                // have been left out.
                EXPECT_EQ(macos_inventory::string_field(info, "DeviceIdentifier"), record.device.substr(5));
            }
    } else {
        auto inventory = macos_inventory::all_disk_info_inventory(machine.host);
        if (!inventory) error = inventory.error().message;
        else
            for (const auto& record : *inventory) {
                ++records;
                const auto whole = macos_inventory::strip_partition_suffix(macos_inventory::string_field(record, "DeviceIdentifier").value_or(""));
                if (whole_disks.empty() || whole_disks.back() != whole) whole_disks.push_back(whole);
            }
    }
    std::string logged;
    // The expected log is built in the order of the left-out disks. It stays empty when none are
    // named, so failing scenarios also check that nothing was announced.
    for (const std::string& disk : c.left_out)
        logged += "Oskavel: " + disk +
                  (std::find(c.changed.begin(), c.changed.end(), disk) != c.changed.end() ? " changed" : " went away") +
                  " while the disks were being listed and is left out of the list\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), logged);
    if (c.error.empty()) {
        // The message is read only when the assertion fails, that is, when there is one.
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(whole_disks, c.whole_disks);
        EXPECT_EQ(records, c.records);
    } else {
        // An inventory that wrongly succeeded leaves the optional empty, which does not equal the
        // expected text and so fails here.
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(machine.tools->calls_of(c.mounts ? "mount" : "diskutil list").size(), c.listings);
}

using Tools = oskavel_test::RecordedTools;

// The recorded machine has 14 disk records: three for disk0, six for disk3 and disk4 together, two
// for disk5 and three for disk6. Losing disk6 leaves 11; losing disk0 and disk5 leaves 9. Listings
// are one plus the number of refusals looked into: three disks going in turn take 4, but two going
// at one question take 2, since a single fresh listing shows both missing.
INSTANTIATE_TEST_SUITE_P(
    Inventories, DiskGoneDuringInventory,
    testing::Values(
        Vanishing{"GoneBeforeItsOwnQuestion", false, [](Tools& t) { eject_when_asked(t, {{"disk6", "disk6"}}); },
                  {"disk0", "disk3", "disk4", "disk5"}, 11, "", 2, {"disk6"}},
        // Its whole-disk record was read already: half a disk is not kept.
        Vanishing{"GoneAfterItsWholeDiskWasRead", false, [](Tools& t) { eject_when_asked(t, {{"disk6s1", "disk6"}}); },
                  {"disk0", "disk3", "disk4", "disk5"}, 11, "", 2, {"disk6"}},
        Vanishing{"AnotherWentWithIt", false,
                  [](Tools& t) { eject_when_asked(t, {{"disk5s1", "disk5"}, {"disk5s1", "disk0"}}); },
                  {"disk3", "disk4", "disk6"}, 9, "", 2, {"disk0", "disk5"}},
        // The tool's words are not read: any refusal whose disk is gone from a fresh listing counts.
        Vanishing{"RefusedInOtherWords", false,
                  [](Tools& t) {
                      // After disk6 has gone, its query is given a differently worded refusal with
                      // the same exit status. The result must be the same as with the usual words.
                      eject_when_asked(t, {{"disk6", "disk6"}},
                                       [](Tools& t) { t.info["disk6"] = Reply{.code = 1, .err = "Unable to get info\n"}; });
                  },
                  {"disk0", "disk3", "disk4", "disk5"}, 11, "", 2, {"disk6"}},
        Vanishing{"ThreeGoInTurn", false,
                  [](Tools& t) { eject_when_asked(t, {{"disk0", "disk0"}, {"disk3", "disk3"}, {"disk4", "disk4"}}); },
                  {"disk5", "disk6"}, 5, "", 4, {"disk0", "disk3", "disk4"}},
        // However many go, each is left out: every fresh listing takes one off the list.
        Vanishing{"FourGoInTurn", false,
                  [](Tools& t) {
                      // Each ejection waits for the first question about its own disk, so the
                      // disks fall one after another and each refusal calls for another listing.
                      eject_when_asked(t, {{"disk0", "disk0"}, {"disk3", "disk3"}, {"disk4", "disk4"}, {"disk5", "disk5"}});
                  },
                  {"disk6"}, 3, "", 5, {"disk0", "disk3", "disk4", "disk5"}},
        // Its partition goes first, its disk still listed: the disk is left out all the same.
        Vanishing{"APartitionGoesBeforeItsDisk", false, [](Tools& t) { eject_when_asked(t, {{"disk6s1", "disk6s1"}}); },
                  {"disk0", "disk3", "disk4", "disk5"}, 11, "", 2, {"disk6"}, {"disk6"}},
        Vanishing{"StillListed", false, [](Tools& t) { t.info.erase("disk6s1"); }, {}, 0, kGone, 2},
        // A fresh listing that names nothing is no proof that everything went.
        Vanishing{"FreshListingEmpty", false,
                  [](Tools& t) { eject_when_asked(t, {{"disk6s1", "disk6"}}, [](Tools& t) { t.list.out = kNoDisks; }); },
                  {}, 0, kGone, 2},
        Vanishing{"FreshListingWithoutAllDisks", false,
                  [](Tools& t) { eject_when_asked(t, {{"disk6s1", "disk6"}}, [](Tools& t) { t.list.out = kNoAllDisks; }); },
                  {}, 0, kGone, 2},
        Vanishing{"FreshListingFails", false,
                  [](Tools& t) {
                      // The check itself fails here. Without a usable fresh listing there is no
                      // evidence that the disk went, so the first refusal is reported, not the
                      // "busy" of the second listing.
                      eject_when_asked(t, {{"disk6s1", "disk6"}},
                                       [](Tools& t) { t.list = Reply{.code = 1, .err = "busy\n"}; });
                  },
                  {}, 0, kGone, 2},
        Vanishing{"FreshListingMalformed", false,
                  [](Tools& t) { eject_when_asked(t, {{"disk6s1", "disk6"}}, [](Tools& t) { t.list.out = "<plist"; }); },
                  {}, 0, kGone, 2},
        // Only a refusal (exit status 1) can mean the disk went; other failures end it at once.
        Vanishing{"OtherStatus", false,
                  [](Tools& t) { t.info["disk6s1"] = Reply{.code = 2, .err = "Could not find disk: disk6s1\n"}; }, {}, 0,
                  kGone, 1},
        Vanishing{"Hangs", false, [](Tools& t) { t.info["disk6s1"] = Reply{.hangs = true}; }, {}, 0,
                  "Could not inspect the source disk: diskutil did not finish within 120 seconds", 1},

        Vanishing{"MountGoneAfterAnotherVolumeOfItsDiskWasRead", true,
                  [](Tools& t) {
                      // Appended at the end, so disk6s2 from the recorded table is queried first
                      // and disk6s1 after it. The record already read for disk6s2 then has to be
                      // dropped along with the disk.
                      t.mount.out += "/dev/disk6s1 on /Volumes/Other (msdos, local)\n";
                      eject_when_asked(t, {{"disk6s1", "disk6"}});
                  },
                  {"disk3", "disk4", "disk5"}, 4, "", 2, {"disk6"}},
        Vanishing{"MountsGoInTurn", true,
                  [](Tools& t) {
                      // The three removals each cost one fresh mount table, which with the first
                      // makes 4, and leave the two mounts of disk3.
                      eject_when_asked(t, {{"disk4s1", "disk4"}, {"disk5s1", "disk5"}, {"disk6s2", "disk6"}});
                  },
                  {"disk3"}, 2, "", 4, {"disk4", "disk5", "disk6"}},
        Vanishing{"AVolumeGoesBeforeItsDisk", true,
                  [](Tools& t) {
                      t.mount.out += "/dev/disk6s1 on /Volumes/Other (msdos, local)\n";
                      // Only the partition goes; disk6s1 remains in the mount table. The whole
                      // disk is still left out, and the log says it changed rather than went away.
                      eject_when_asked(t, {{"disk6s2", "disk6s2"}});
                  },
                  {"disk3", "disk4", "disk5"}, 4, "", 2, {"disk6"}, {"disk6"}},
        Vanishing{"StillMounted", true, [](Tools& t) { t.info.erase("disk5s1"); }, {}, 0, kGone, 2},
        // Mounted again elsewhere meanwhile, the device is still there: its refusal is a failure.
        Vanishing{"RemountedMeanwhile", true,
                  [](Tools& t) {
                      // The query for this device is refused from the start, while its mount line
                      // stays in the table under a new path.
                      t.info.erase("disk5s1");
                      t.on_call = [&t](const std::string& call) {
                          // Moves the mount at the moment the device is asked about, so the fresh
                          // table differs from the first. The 18 is the length of
                          // "/Volumes/Installer". A comparison of mount points would take the old
                          // mount for gone; the device has to be compared.
                          if (call == "diskutil info -plist /dev/disk5s1")
                              t.mount.out.replace(t.mount.out.find("/Volumes/Installer"), 18, "/Volumes/Installer 1");
                      };
                  },
                  {}, 0, kGone, 2},
        Vanishing{"FreshMountTableEmpty", true,
                  [](Tools& t) {
                      // The fresh table is not blank, but its one line is no disk mount, so it
                      // names no disk and proves nothing about disk6.
                      eject_when_asked(t, {{"disk6s2", "disk6"}}, [](Tools& t) { t.mount.out = "devfs on /dev (devfs)\n"; });
                  },
                  {}, 0, kGone, 2},
        Vanishing{"FreshMountTableFails", true,
                  [](Tools& t) {
                      eject_when_asked(t, {{"disk6s2", "disk6"}}, [](Tools& t) { t.mount = Reply{.code = 1}; });
                  },
                  {}, 0, kGone, 2}),
    [](const testing::TestParamInfo<Vanishing>& info) { return std::string(info.param.name); });

// Recomputes the identifiers from their written-out input, so a change of label, separator or
// length is caught; such a change would give known volumes and devices new identifiers.
TEST(OpaqueIdentifiers, AreTaggedDigestsOfTheNativeNames) {
    using namespace std::string_literals;
    // The s suffix makes a string that keeps the embedded zero bytes; a plain literal would end at
    // the first one. The zeros separate label, platform and native name. The first 32 hexadecimal
    // digits are kept, which is 16 of the 32 digest bytes.
    const std::string volume = sha256_hex("Oskavel logical volume attachment id v1\0macos\0disk3s1"s).substr(0, 32);
    EXPECT_EQ(volumes::opaque_volume_id("macos", "disk3s1"), "macos:volume:" + volume);
    // A label of its own keeps device identifiers apart from volume identifiers even if the native
    // names were the same.
    const std::string device = sha256_hex("Oskavel physical attachment id v1\0macos\0macos:disk4"s).substr(0, 32);
    EXPECT_EQ(volumes::opaque_physical_device_id("macos", "macos:disk4"), "macos:device:" + device);
}

// The form is platform, kind and exactly 32 lower-case hexadecimal digits, joined by colons. 31 or
// 33 digits, capitals, a trailing colon, another platform and another kind are each refused.
TEST(OpaqueIdentifiers, SyntaxCheck) {
    const std::string hex32 = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(volumes::valid_volume_id("macos:volume:" + hex32));
    EXPECT_TRUE(volumes::valid_volume_id("macos:device:" + hex32));
    EXPECT_TRUE(volumes::valid_volume_id("windows:volume:" + hex32));
    EXPECT_FALSE(volumes::valid_volume_id("macos:volume:" + hex32.substr(1)));
    EXPECT_FALSE(volumes::valid_volume_id("macos:volume:" + hex32 + "0"));
    EXPECT_FALSE(volumes::valid_volume_id("macos:volume:0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(volumes::valid_volume_id("macos:volume:" + hex32 + ":"));
    EXPECT_FALSE(volumes::valid_volume_id("linux:volume:" + hex32));
    EXPECT_FALSE(volumes::valid_volume_id("macos:disk:" + hex32));
    EXPECT_FALSE(volumes::valid_volume_id(hex32));
    EXPECT_FALSE(volumes::valid_volume_id(""));
}

// Spells out the hashed bytes by hand, so that the layout, and with it the identity of known
// media, cannot shift unnoticed.
TEST(MediaIdentity, WorkedExampleAndNormalisation) {
    using namespace std::string_literals;
    // After label and platform comes the capacity as eight bytes, lowest first: 500107862016 is
    // 0x7470C06000, hence 00 60 C0 70 74 and three zeros. Each value follows its own length in the
    // same form, here 6 and 6, so two lists cannot run together into the same bytes. "abc123"
    // stands in a separate literal because a hexadecimal escape would take its leading characters
    // as further digits.
    const std::string input = "Oskavel physical media identity v1\0macos\0"s + "\x00\x60\xc0\x70\x74\x00\x00\x00"s +
                              "\x06\x00\x00\x00\x00\x00\x00\x00"s + "abc123" + "\x06\x00\x00\x00\x00\x00\x00\x00"s + "wd-xyz";
    // Trimming and lower-casing make the first two values equal, so they are hashed once and two
    // values remain.
    const std::vector<std::string> values = {" ABC123 ", "abc123", "WD-XYZ"};
    EXPECT_EQ(volumes::stable_media_identity_hash("macos", 500107862016ull, values), sha256_hex(input));

    // The order and number of repeats must not matter: the values are sorted after being cleaned.
    // U+3000 is a space outside ASCII, so trimming has to know more than the ordinary blanks.
    const std::vector<std::string> reordered = {"wd-xyz", "WD-XYZ", "\u3000abc123", "abc123"};
    EXPECT_EQ(volumes::stable_media_identity_hash("macos", 500107862016ull, reordered), sha256_hex(input));
    // With no value left after trimming there is no identity. Hashing the capacity alone would
    // give equal-sized disks the same one.
    const std::vector<std::string> blank = {"  ", ""};
    EXPECT_EQ(volumes::stable_media_identity_hash("macos", 42, blank), std::nullopt);
    // An unknown capacity is hashed as 0, so the two calls agree.
    EXPECT_EQ(volumes::stable_media_identity_hash("macos", std::nullopt, values),
              volumes::stable_media_identity_hash("macos", 0, values));
}

// Filters out placeholders that many devices could share, since such a value would make different
// disks look alike. A row of zeros, "None", "UNKNOWN" and "null" go. Length is bounded at both
// ends: "abc" is dropped and "abcd" kept, 256 characters are kept and 257 dropped. The number 4660
// is taken as the text "4660", a boolean is not taken, and keys outside the known ones are
// ignored.
TEST(RegistryValues, KeepOnlyPlausibleStableValues) {
    auto node = parse(R"({"Serial Number":" S3Z9NB0K ","USB Serial Number":"000000000000","Product Serial Number":"None",)"
                      R"("NamespaceUUID":"UNKNOWN","Namespace UUID":"abc","DeviceUUID":4660,"Device UUID":"abcd",)"
                      R"("DeviceGUID":true,"GUID":")" + std::string(256, 'g') + R"(","WWN":")" + std::string(257, 'w') +
                      R"(","World Wide Name":"null","Other":"ignored"})");
    std::vector<std::string> values;
    macos_inventory::collect_stable_registry_values(node, values);
    EXPECT_EQ(values, (std::vector<std::string>{"S3Z9NB0K", "4660", "abcd", std::string(256, 'g')}));
}

// Runs the recorded registry through the map of disk hashes and then through the final identity,
// which combines a disk's own record with its registry entry.
TEST(HardwareIdentities, FromTheRecordedRegistry) {
    auto machine = recorded_machine();
    auto map = macos_inventory::macos_hardware_identity_hashes(machine.host);
    // Whole disks alone get an entry, which is why the partition disk0s1 is checked to be missing
    // further down.
    ASSERT_EQ(map.size(), 3u);
    const std::vector<std::string> nvme = {"0ba0129e4c3a7e21"};
    EXPECT_EQ(map.at("disk0"), (macos_inventory::IoregMediaIdentity{*volumes::stable_media_identity_hash("macos", 500277790720ull, nvme), true}));
    EXPECT_FALSE(map.at("disk4").direct_attachment);  // its product name says Reader
    EXPECT_TRUE(map.at("disk6").direct_attachment);   // reached through its SCSI device
    EXPECT_FALSE(map.contains("disk0s1"));

    // A reader's disk without primary values hashes its fallback names with the registry digest.
    auto disk4 = macos_inventory::disk_info(machine.host, "disk4");
    ASSERT_TRUE(disk4.has_value());
    // The registry digest goes in as one more value among the names. The order here is free,
    // because the hash sorts its input.
    const std::vector<std::string> fallback = {"IODeviceTree:/arm-io/sdhc", "SDXC Reader Media", "SDXC Reader",
                                               "Secure Digital", map.at("disk4").identity_hash};
    EXPECT_EQ(macos_inventory::macos_media_identity(*disk4, 63864569856ull, &map.at("disk4")),
              volumes::stable_media_identity_hash("macos", 63864569856ull, fallback));
    // A directly attached device never falls back to names.
    macos_inventory::IoregMediaIdentity direct{map.at("disk4").identity_hash, true};
    const std::vector<std::string> registry_only = {map.at("disk4").identity_hash};
    EXPECT_EQ(macos_inventory::macos_media_identity(*disk4, 63864569856ull, &direct),
              volumes::stable_media_identity_hash("macos", 63864569856ull, registry_only));
    // With neither names nor a registry entry there is nothing to hash, and the missing entry is
    // passed as null.
    EXPECT_EQ(macos_inventory::macos_media_identity(parse("{}"), 1, nullptr), std::nullopt);

    // Registry trouble gives an empty map instead of an error, both when the tool fails and when
    // its output holds no device tree. Disks are then without a registry digest but can still be
    // listed.
    machine.tools->ioreg = Reply{.code = 1};
    EXPECT_TRUE(macos_inventory::macos_hardware_identity_hashes(machine.host).empty());
    machine.tools->ioreg = Reply{.out = "<plist><string>x</string></plist>"};
    EXPECT_TRUE(macos_inventory::macos_hardware_identity_hashes(machine.host).empty());
}

// Fixes how far the search climbs from a disk towards a device with a serial number, and which
// classes end it. Climbing too far would give a disk the serial number of something it merely
// hangs under.
TEST(HardwareIdentities, AncestorLimitAndStopClasses) {
    // Builds a registry with the disk innermost, the given number of plain nodes around it and a
    // top node that carries the serial number. The plain nodes hold their children in an array
    // while the top node holds a single object, so both forms are exercised.
    auto chain = [](int plain_levels, const std::string& top_class) {
        std::string media = R"({"IOObjectClass":"IOMedia","BSD Name":"disk9","Whole":true,"Size":100})";
        for (int i = 0; i < plain_levels; ++i)
            media = R"({"IOObjectClass":"IOService","IORegistryEntryChildren":[)" + media + "]}";
        return "[{\"IOObjectClass\":\"" + top_class + R"(","Serial Number":"SER12345","IORegistryEntryChildren":)" + media + "}]";
    };
    // With 11 plain nodes the controller is the twelfth ancestor and is still reached; with 12 it
    // is the thirteenth and out of reach.
    EXPECT_TRUE(macos_inventory::hardware_identity_hashes_from(parse(chain(11, "IONVMeController"))).contains("disk9"));
    EXPECT_FALSE(macos_inventory::hardware_identity_hashes_from(parse(chain(12, "IONVMeController"))).contains("disk9"));
    // The serial number sits directly above the disk, yet the class IOResources keeps it from
    // being used.
    EXPECT_FALSE(macos_inventory::hardware_identity_hashes_from(parse(chain(0, "IOResources"))).contains("disk9"));
    // A stop class between the disk and its storage device ends the search.
    auto blocked = parse(R"({"IOObjectClass":"IOSCSIDevice","Serial Number":"SER12345","IORegistryEntryChildren":)"
                         R"({"IOObjectClass":"IORegistryEntry","IORegistryEntryChildren":)"
                         R"({"IOObjectClass":"IOMedia","BSD Name":"disk9","Whole":true}}})");
    EXPECT_TRUE(macos_inventory::hardware_identity_hashes_from(blocked).empty());
    // disk9s1 and non-whole media get nothing; USB alone is not direct attachment.
    auto usb = parse(R"([{"IOObjectClass":"IOUSBHostDevice","USB Serial Number":"USB12345","IORegistryEntryChildren":[)"
                     R"({"IOObjectClass":"IOMedia","BSD Name":"disk9s1","Whole":true},)"
                     R"({"IOObjectClass":"IOMedia","BSD Name":"disk8","Whole":false},)"
                     R"({"IOObjectClass":"IOMedia","BSD Name":"disk9","Whole":true}]}])");
    auto map = macos_inventory::hardware_identity_hashes_from(usb);
    // Of three media nodes under the USB device one qualifies: disk9s1 is a partition name even
    // though it is marked whole, and disk8 is marked as not whole.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_FALSE(map.at("disk9").direct_attachment);
}

// ---------------------------------------------------------------------------------------------
// Classification

const std::string kReady =
    R"("DeviceIdentifier":"disk4","Whole":true,"MediaPresent":true,"DevicePresent":true,"VirtualOrPhysical":"Physical")";

// Inputs and expected outcomes for one disk, written by position in the table, so the order of the
// members matters.
struct ClassCase {
    const char* name;
    std::string extra;  // more members of the disk's record
    // No value stands for a capacity that could not be read, which is judged differently from a
    // capacity of 0.
    std::optional<std::uint64_t> capacity = 1000;
    bool composite = false;
    bool locked = false;
    // Whether a stable identity is passed in; the test makes up its text.
    bool identity = true;
    DeviceAvailability with_policy;
    DeviceAvailability without_policy;
    // The name the caller asks for. It has to agree with the record, so cases with another name
    // change both.
    std::string identifier = "disk4";
};

class Classify : public testing::TestWithParam<ClassCase> {};

// Classifies the same record twice, with the health policy on and off, so a case shows at once
// whether its outcome depends on that policy.
TEST_P(Classify, WithAndWithoutTheHealthPolicy) {
    const ClassCase& c = GetParam();
    // The extra members are appended to the ready record, so each begins with a comma. Repeating a
    // key replaces its earlier value, because the last one wins when the text is parsed.
    auto record = parse("{" + kReady + c.extra + "}");
    std::optional<std::string> identity;
    // 64 characters is the length of a SHA-256 digest in hexadecimal.
    if (c.identity) identity = std::string(64, 'a');
    auto with = macos_inventory::classify_macos_device_with_health_policy(c.identifier, record, c.capacity, c.composite,
                                                                   c.locked, identity, true);
    auto without = macos_inventory::classify_macos_device_with_health_policy(c.identifier, record, c.capacity, c.composite,
                                                                      c.locked, identity, false);
    EXPECT_EQ(with.code, c.with_policy) << with.text;
    EXPECT_EQ(without.code, c.without_policy) << without.text;
}

// Where two conditions hold, the table fixes which is reported. A failing and locked disk is
// Unsupported under the policy and Locked without it, so health comes before the lock; a locked
// composite disk is Locked. "MediaPresent":"yes" is not a boolean and does not count as absent
// media, so that case rests on its capacity of 0. In the same way a BusProtocol of 7 is no string,
// and Protocol is read in its place.
INSTANTIATE_TEST_SUITE_P(
    Disks, Classify,
    testing::Values(
        ClassCase{"Ready", "", 1000, false, false, true, DeviceAvailability::Ready, DeviceAvailability::Ready},
        ClassCase{"PartitionRecord", R"(,"DeviceIdentifier":"disk4s1")", 1000, false, false, true,
                  DeviceAvailability::Unsupported, DeviceAvailability::Unsupported},
        ClassCase{"BareDiskName", R"(,"DeviceIdentifier":"disk")", 1000, false, false, true,
                  DeviceAvailability::Unsupported, DeviceAvailability::Unsupported, "disk"},
        ClassCase{"LetterAfterDigits", R"(,"DeviceIdentifier":"disk4a")", 1000, false, false, true,
                  DeviceAvailability::Unsupported, DeviceAvailability::Unsupported, "disk4a"},
        ClassCase{"NotWhole", R"(,"Whole":false)", 1000, false, false, true, DeviceAvailability::Unsupported,
                  DeviceAvailability::Unsupported},
        ClassCase{"EmptyReader", R"(,"MediaPresent":false)", std::nullopt, false, false, true,
                  DeviceAvailability::NoMedia, DeviceAvailability::NoMedia},
        ClassCase{"ZeroCapacity", R"(,"MediaPresent":"yes")", 0, false, false, true, DeviceAvailability::NoMedia,
                  DeviceAvailability::NoMedia},
        ClassCase{"UnknownCapacity", "", std::nullopt, false, false, true, DeviceAvailability::CapacityUnknown,
                  DeviceAvailability::CapacityUnknown},
        ClassCase{"Offline", R"(,"DevicePresent":false)", 1000, false, false, true, DeviceAvailability::Offline,
                  DeviceAvailability::Offline},
        ClassCase{"Failing", R"(,"SMARTStatus":"  Failing  ")", 1000, false, false, true,
                  DeviceAvailability::Unsupported, DeviceAvailability::Ready},
        ClassCase{"FailingAndLocked", R"(,"SMARTStatus":"Failing")", 1000, false, true, true,
                  DeviceAvailability::Unsupported, DeviceAvailability::Locked},
        ClassCase{"LockedBeatsComposite", "", 1000, true, true, true, DeviceAvailability::Locked,
                  DeviceAvailability::Locked},
        ClassCase{"Composite", "", 1000, true, false, true, DeviceAvailability::Composite, DeviceAvailability::Composite},
        ClassCase{"AttachedImage", R"(,"DiskImage":true)", 1000, false, false, true, DeviceAvailability::Virtual,
                  DeviceAvailability::Virtual},
        ClassCase{"ImageProtocol", R"(,"VirtualOrPhysical":"Unknown","BusProtocol":"Disk Image")", 1000, false, false,
                  true, DeviceAvailability::Virtual, DeviceAvailability::Virtual},
        ClassCase{"ProtocolFallback", R"(,"BusProtocol":7,"Protocol":"iSCSI")", 1000, false, false, true,
                  DeviceAvailability::Virtual, DeviceAvailability::Virtual},
        ClassCase{"VirtualWord", R"(,"VirtualOrPhysical":"VIRTUAL")", 1000, false, false, true,
                  DeviceAvailability::Virtual, DeviceAvailability::Virtual},
        ClassCase{"UnknownKind", R"(,"VirtualOrPhysical":"Unknown","BusProtocol":"USB")", 1000, false, false, true,
                  DeviceAvailability::Unsupported, DeviceAvailability::Unsupported},
        ClassCase{"NoIdentity", "", 1000, false, false, false, DeviceAvailability::NoStableIdentity,
                  DeviceAvailability::NoStableIdentity}),
    [](const testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// Three different reasons share the code Unsupported, so the text is what tells the user which one
// applies.
TEST(Classify, TextsOfTheThreeUnsupportedCases) {
    std::optional<std::string> identity = std::string(64, 'a');
    auto record = parse("{" + kReady + R"(,"SMARTStatus":"Failing"})");
    EXPECT_EQ(macos_inventory::classify_macos_device_with_health_policy("disk4", record, 1, false, false, identity, true).text,
              "macOS reports that this media is failing, critical, or at predictive-failure risk. Do not run a direct "
              "full-device scan; create a fault-tolerant resumable image first");
    // The record is still the failing one, but disk5 was asked for and disk4 described. The
    // mismatch is reported first, as the health of some other disk says nothing about this one.
    EXPECT_EQ(macos_inventory::classify_macos_device_with_health_policy("disk5", record, 1, false, false, identity, true).text,
              "macOS did not confirm a valid whole physical device");
    // Members that are missing altogether are not read as a refusal: the record without Whole or
    // DevicePresent passes those checks and stops at the one that wants proof of a physical
    // device.
    record = parse(R"({"DeviceIdentifier":"disk4"})");
    EXPECT_EQ(macos_inventory::classify_macos_device_with_health_policy("disk4", record, 1, false, false, identity, true).text,
              "macOS did not confirm that this is a directly attached physical device");
}

// Case and outer blanks are ignored. "Not Supported" means the status is unknown, not bad, and a
// value that is no string is not interpreted, so neither warns the user.
TEST(FailingHealth, MatchesTheFailureWordsOnly) {
    for (auto [status, failing] : std::vector<std::pair<std::string, bool>>{
             {R"({"SMARTStatus":" Failing "})", true}, {R"({"SMARTStatus":"FAILED"})", true},
             {R"({"SMARTStatus":"Critical"})", true}, {R"({"SMARTStatus":"Predictive Failure"})", true},
             {R"({"SMARTStatus":"Verified"})", false}, {R"({"SMARTStatus":"Not Supported"})", false},
             {R"({"SMARTStatus":true})", false}, {"{}", false}}) {
        EXPECT_EQ(macos_inventory::macos_reports_failing_health(parse(status)), failing) << status;
    }
}

// Locks and spanning are properties of volumes and containers with other disk numbers, so the
// questions about disk0 are answered from the records that are stored on it.
TEST(LockedAndComposite, LookThroughApfsPhysicalStores) {
    const std::string whole = R"({"DeviceIdentifier":"disk0"})";
    struct Case {
        std::vector<std::string> inventory;
        bool locked, composite;
    };
    // A volume counts as locked when it is encrypted and shows no sign of being open, either a
    // mount point or an unlocked flag; an explicit unlocked flag of false is enough by itself. A
    // locked volume on disk9 has no effect on disk0. In the two-disk container disk0 is named
    // second, so each store has to be looked at rather than just the first.
    for (const Case& c : std::vector<Case>{
             // An encrypted APFS volume that is not mounted and not unlocked locks its physical disk.
             {{R"({"DeviceIdentifier":"disk3s5","APFSPhysicalStore":"disk0s2","Encrypted":true})"}, true, false},
             {{R"({"DeviceIdentifier":"disk3s5","APFSPhysicalStore":"disk0s2","Encrypted":true,"MountPoint":"/x"})"}, false, false},
             {{R"({"DeviceIdentifier":"disk3s5","APFSPhysicalStore":"disk0s2","FileVault":true,"APFSVolumeUnlocked":true})"}, false, false},
             {{R"({"DeviceIdentifier":"disk3s5","APFSPhysicalStore":"disk0s2","Encryption":"AES-XTS"})"}, false, false},
             {{R"({"DeviceIdentifier":"disk3s6","APFSPhysicalStore":"disk0s2","APFSVolumeUnlocked":false})"}, true, false},
             {{R"({"DeviceIdentifier":"disk0s3","ParentWholeDisk":"disk0","Locked":true})"}, true, false},
             {{R"({"DeviceIdentifier":"disk9s1","ParentWholeDisk":"disk9","Locked":true})"}, false, false},
             // A container spread over two disks makes each of them composite.
             {{R"({"DeviceIdentifier":"disk3","APFSPhysicalStores":[{"APFSPhysicalStore":"disk1s2"},{"APFSPhysicalStore":"disk0s2"}]})"}, false, true},
             {{R"({"DeviceIdentifier":"disk3","APFSPhysicalStores":[{"APFSPhysicalStore":"disk0s2"}]})"}, false, false},
         }) {
        auto inventory = parse_all(c.inventory);
        EXPECT_EQ(macos_inventory::macos_locked_media(parse(whole), "disk0", inventory), c.locked) << c.inventory[0];
        EXPECT_EQ(macos_inventory::macos_composite_media(parse(whole), "disk0", inventory), c.composite) << c.inventory[0];
    }
    // The disk's own record can settle the matter, so these hold with an empty inventory too.
    EXPECT_TRUE(macos_inventory::macos_composite_media(parse(R"({"Content":"Apple_RAID_Set"})"), "disk0", {}));
    EXPECT_TRUE(macos_inventory::macos_composite_media(parse(R"({"Fusion":true})"), "disk0", {}));
    EXPECT_TRUE(macos_inventory::macos_locked_media(parse(R"({"Locked":true})"), "disk0", {}));
}

// Three separate questions are tested: what one record says, whether a disk holds an encrypted
// volume, and whether enough was listed to trust a negative answer.
TEST(Encryption, ExplicitStateInventoryAndCompleteness) {
    // A yes in one field outweighs a no in another, as with Encrypted false and FileVault true.
    // Fields that are empty or "Unknown" are passed over, so "None" next to "Unknown" still gives
    // No. If nothing usable is left, as with "not supported" or the number 1, the state is
    // Undetermined and not No.
    for (auto [entry, state] : std::vector<std::pair<std::string, EncryptionState>>{
             {R"({"Encryption":"None","FileVault":"Unknown"})", EncryptionState::No},
             {R"({"Encrypted":"Yes"})", EncryptionState::Yes},
             {R"({"Encrypted":false,"FileVault":true})", EncryptionState::Yes},
             {R"({"Encrypted":" fully decrypted ","Encryption":""})", EncryptionState::No},
             {R"({"Encrypted":"not supported"})", EncryptionState::Undetermined},
             {R"({"Encrypted":1})", EncryptionState::Undetermined},
             {"{}", EncryptionState::Undetermined}}) {
        EXPECT_EQ(macos_inventory::macos_explicit_encryption_state(parse(entry)), state) << entry;
    }
    auto inventory = parse_all({R"({"DeviceIdentifier":"disk0"})",
                                R"({"DeviceIdentifier":"disk3s5","APFSPhysicalStore":"disk0s2","FileVault":"Unknown"})"});
    // The volume's state is unknown, yet the inventory is complete, because a volume belonging to
    // the disk was listed. No encrypted volume is found in it at this point.
    EXPECT_TRUE(macos_inventory::macos_encryption_inventory_complete("disk0", inventory));
    EXPECT_FALSE(macos_inventory::macos_contains_encrypted_volume(inventory[0], "disk0", inventory));
    inventory.push_back(parse(R"({"DeviceIdentifier":"disk3s6","APFSPhysicalStore":"disk0s2","Encrypted":true})"));
    EXPECT_TRUE(macos_inventory::macos_contains_encrypted_volume(inventory[0], "disk0", inventory));
    // The disk's own record alone is not enough, nor is an empty inventory: without any volume
    // record, finding no encryption proves nothing.
    EXPECT_FALSE(macos_inventory::macos_encryption_inventory_complete("disk0", parse_all({R"({"DeviceIdentifier":"disk0"})"})));
    EXPECT_FALSE(macos_inventory::macos_encryption_inventory_complete("disk0", {}));
}

TEST(DeletedSpaceScan, KnownFilesystemNames) {
    // Names are compared without regard to case and outer blanks. "MS-DOS FAT32" is accepted while
    // the short mount name "msdos" is not, so callers must pass the descriptive name for such
    // volumes. A missing name counts as unsupported.
    for (auto [name, supported] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"NTFS", true}, {"ExFAT", true}, {"MS-DOS FAT32", true}, {" FAT ", true}, {"vfat", true},
             {"ext4", true}, {"msdos", false}, {"apfs", false}, {"HFS+", false}, {std::nullopt, false}}) {
        EXPECT_EQ(volumes::deleted_space_scan_supported(name), supported) << name.value_or("<none>");
    }
}

}  // namespace
