/*
 * Checks what the superblock reader reports as filesystem type, UUID, label and encryption. One
 * test formats image files with the system's mkfs tools and reads them back by path; the other
 * builds header bytes in memory and passes them straight to the parser. Both compare against the
 * same UUID, held here as raw bytes and as text.
 */
#include "linux_host/superblocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace superblocks = oskavel_desktop::linux_host::superblocks;
namespace support = oskavel_tests::loop_devices;

// Does no bounds check, so the vector must already reach at + data.size().
void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::string_view data) {
    std::memcpy(bytes.data() + at, data.data(), data.size());
}

// The length comes from the first NUL, so a zero byte among these sixteen would cut the UUID
// short.
constexpr std::string_view uuid_bytes = "\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef";
constexpr const char* uuid_text = "12345678-9abc-def0-0123-456789abcdef";

// Filesystems made by their own tools, so the offsets are checked against the real layouts.
TEST(Superblocks, FilesystemsMadeByTheirTools) {
    oskavel_tests::TempDir scratch;
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        superblocks::Facts expected;
    };
    const Case cases[] = {
        {"/usr/sbin/mkfs.ext4", {"-q", "-F", "-U", uuid_text, "-L", "Photos 2024"}, {"ext4", uuid_text, "Photos 2024", {}}},
        {"/usr/sbin/mkfs.ext3", {"-q", "-F", "-U", uuid_text}, {"ext3", uuid_text, {}, {}}},
        {"/usr/sbin/mkfs.ext2", {"-q", "-F", "-U", uuid_text, "-L", "old"}, {"ext2", uuid_text, "old", {}}},
        {"/usr/sbin/mkfs.vfat", {"-n", "CARD"}, {"vfat", {}, "CARD", {}}},
        {"/usr/sbin/mkfs.vfat", {"-F", "32"}, {"vfat", {}, {}, {}}},  // "NO NAME" is no label
    };
    int index = 0;
    for (const auto& c : cases) {
        // A new image for each case keeps one tool's signatures from showing up in the next read.
        const std::string image = scratch.path() + "/fs" + std::to_string(index++) + ".img";
        // 40 MiB is 81920 sectors of 512 bytes, enough for the 65525 clusters FAT32 needs at
        // least.
        ASSERT_TRUE(support::make_image(image, 40 << 20));
        auto args = c.args;
        args.push_back(image);
        auto made = support::run_tool(c.tool, args);
        ASSERT_TRUE(made) << made.error();
        auto facts = superblocks::read_facts(image);
        ASSERT_TRUE(facts) << c.tool;
        EXPECT_EQ(facts->type, c.expected.type) << c.tool;
        EXPECT_EQ(facts->uuid, c.expected.uuid) << c.tool;
        EXPECT_EQ(facts->label, c.expected.label) << c.tool;
        EXPECT_EQ(facts->encryption, std::nullopt) << c.tool;
    }
}

TEST(Superblocks, HeadersWrittenByHand) {
    std::vector<std::uint8_t> xfs(superblocks::head_bytes, 0);
    put(xfs, 0, "XFSB");
    put(xfs, 32, uuid_bytes);
    // The explicit length keeps the NUL padding of the 12-byte label field, which must not appear
    // in the reported label.
    put(xfs, 108, std::string_view("backup\0\0\0\0\0\0", 12));

    std::vector<std::uint8_t> btrfs(superblocks::head_bytes, 0);
    // The btrfs superblock starts 64 KiB in, so head_bytes must reach at least 65839 for the label
    // below to fit.
    put(btrfs, 65536 + 0x40, "_BHRfS_M");
    put(btrfs, 65536 + 0x20, uuid_bytes);
    put(btrfs, 65536 + 0x12B, "home");

    std::vector<std::uint8_t> luks(4096, 0);
    // Without the length 8 the view would end at the zero byte and lose the version, 2.
    put(luks, 0, std::string_view("LUKS\xba\xbe\x00\x02", 8));

    std::vector<std::uint8_t> null_uuid(4096, 0);  // ext with an unset UUID
    // The ext magic 0xEF53 is stored little-endian, low byte first. With no feature flags set, the
    // type is ext2.
    null_uuid[1024 + 0x38] = 0x53;
    null_uuid[1024 + 0x39] = 0xEF;

    std::vector<std::uint8_t> journal = null_uuid;  // an external ext journal holds no files
    journal[1024 + 0x60] = 0x08;

    std::vector<std::uint8_t> short_ext(1024 + 0x40, 0);  // cut before the UUID: not read past its end

    const std::pair<std::vector<std::uint8_t>, superblocks::Facts> cases[] = {
        {xfs, {"xfs", uuid_text, "backup", {}}},
        {btrfs, {"btrfs", uuid_text, "home", {}}},
        {luks, {{}, {}, {}, "LUKS"}},
        {null_uuid, {"ext2", {}, {}, {}}},
        {journal, {}},
        {short_ext, {}},
        {{}, {}},
    };
    for (const auto& [bytes, expected] : cases) {
        auto facts = superblocks::identify(bytes);
        EXPECT_EQ(facts.type, expected.type);
        EXPECT_EQ(facts.uuid, expected.uuid);
        EXPECT_EQ(facts.label, expected.label);
        EXPECT_EQ(facts.encryption, expected.encryption);
    }
}

}  // namespace
