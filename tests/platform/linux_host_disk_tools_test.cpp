// The Linux disk tools over a sysfs tree, a mountinfo file and device nodes laid out in a scratch
// directory: a machine with an NVMe disk holding the running system and a dm-crypt mapping, a
// USB stick, an empty card reader, a loop device over a file, an unbound loop device and a hidden
// disk. The answers are read back through the inventory's own readers.
#include "platform/linux_host/disk_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "domain/volumes/discovery.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "platform/linux_host/superblocks.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/stuck_reads.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace disk_tools = oskavel_desktop::linux_host::disk_tools;
namespace superblocks = oskavel_desktop::linux_host::superblocks;
namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;
namespace tools = oskavel_desktop::volumes::tools;
namespace json = oskavel_core::base::json;
namespace support = oskavel_tests::loop_devices;
namespace fs = std::filesystem;

// Handed to mkfs.ext4 in SetUp and expected back as the VolumeUUID of disk1s1, which proves that
// the value was read from the superblock.
constexpr const char* root_uuid = "0b7e8a46-4c36-4b0e-9f43-6d7f2c2e4a11";

// Every test runs against its own scratch machine. A whole disk is named by its diskseq (sda has
// 3, so it is disk3) and a partition adds its number (sda1 is disk3s1). Mounts are tied to devices
// by the major:minor pair, so the number in a mountinfo line has to match the dev file written
// here. Tests change the machine by rewriting files between calls.
class FakeMachine : public ::testing::Test {
protected:
    // root comes first because the later paths are built from it. The ASSERT lines end SetUp early
    // when the image or mkfs fails, and gtest then skips the test body, so no test runs on a
    // half-built machine.
    void SetUp() override {
        root = scratch.path();
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
        const std::string usb_scsi = usb + "/1-2:1.0/host6/target6:0:0/6:0:0:0";
        const std::string nvme = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
        const std::string reader = "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0";

        // Sizes are counted in sectors of 512 bytes: 1 << 20 sectors are 1 << 29 bytes, the size
        // expected of disk1 further down.
        disk("nvme0n1", "259:0", "1", 1 << 20, nvme);
        // Replaces the 1 that disk() has just written, so it must come after that call; SolidState
        // is expected to be true because of it.
        file("block/nvme0n1/queue/rotational", "0\n");
        file("block/nvme0n1/wwid", "eui.002538b931a0b8c4\n");
        // The padding is deliberate: the model and the serial are expected back without their
        // trailing blanks.
        file(nvme + "/model", "Samsung SSD 980 1TB                     \n");
        file(nvme + "/serial", "S64ANS0T123456      \n");
        partition("nvme0n1", "nvme0n1p1", 1, "259:1", 512 * 1024, "");
        partition("nvme0n1", "nvme0n1p2", 2, "259:2", 256 * 1024, "");

        // The empty device path leaves out the device link, as for the loop and zram disks. 256 *
        // 1024 sectors give 1 << 27 bytes.
        disk("dm-0", "254:0", "5", 256 * 1024, "");
        file("block/dm-0/dm/uuid", "CRYPT-LUKS2-6f2c-cryptdata\n");
        // The name of this entry is what matters, not its empty content: it ties disk5 to
        // nvme0n1p2, and so to disk1s2 and the whole disk1.
        file("block/dm-0/slaves/nvme0n1p2", "");

        disk("sda", "8:0", "3", 2 << 20, usb_scsi);
        file("block/sda/removable", "1\n");
        file(usb_scsi + "/model", "Cruzer Blade    ");
        file(usb_scsi + "/vendor", "SanDisk ");
        // The length 12 is passed because the content starts with a NUL byte, at which a plain C
        // string would end. The literal is split after \x08 because a hex escape takes every hex
        // digit that follows, and 4C53 would be swallowed by it. The serial expected back starts
        // after the first four bytes.
        file(usb_scsi + "/vpd_pg80", std::string("\x00\x80\x00\x08" "4C530001", 12));
        file(usb + "/idVendor", "0781\n");
        // A second serial, on the USB device above the SCSI one. The registry test expects both,
        // the SCSI one first.
        file(usb + "/serial", "20060266531A\n");
        // With no file laid out at dev/sda1 there is no label to read; PARTNAME is where the
        // MediaName "photos" of disk3s1 comes from.
        partition("sda", "sda1", 1, "8:1", 1 << 20, "PARTNAME=photos\n");

        // Zero sectors make a reader without a card: still listed as disk4, with MediaPresent
        // false and size 0. No serial is written for it, which the identity test depends on.
        disk("sdb", "8:16", "4", 0, reader);
        file("block/sdb/removable", "1\n");
        file(reader + "/model", "SD Card Reader");
        file(reader + "/vendor", "Generic");

        // The file has to exist, since the registry test compares the loop disk's identity with
        // the device and inode numbers of this very file.
        backing = root + "/backing.img";
        file("backing.img", "");
        disk("loop3", "7:3", "9", 64 * 1024, "");
        file("block/loop3/loop/backing_file", backing + "\n");
        file("block/loop3/loop/offset", "1048576\n");
        // Its size of zero is not what drops it from the list, for the empty reader sdb has the
        // same size and is listed.
        disk("loop4", "7:4", "2", 0, "");  // no backing file: unbound
        // Carries a full size and shares the NVMe device directory, so the hidden flag is all that
        // sets it apart from a disk that is listed.
        disk("nvme1n1", "259:7", "6", 1 << 20, nvme);
        file("block/nvme1n1/hidden", "1\n");
        disk("zram0", "252:0", "7", 1024, "");

        // The running system's filesystem: its node readable here, as for root on a real machine.
        fs::create_directories(root + "/dev");
        // A regular file of 8 MiB stands where the block device would be. Its length disagrees
        // with the 1 << 28 bytes in sysfs on purpose or not, but the size expected of disk1s1 is
        // the sysfs one.
        ASSERT_TRUE(support::make_image(root + "/dev/nvme0n1p1", 8 << 20));
        // The -F lets mkfs write to something that is not a block device. The label and UUID set
        // here are what the information test reads back.
        auto made = support::run_tool("/usr/sbin/mkfs.ext4", {"-q", "-F", "-U", root_uuid, "-L", "System", root + "/dev/nvme0n1p1"});
        ASSERT_TRUE(made) << made.error();

        // The directories really exist so that df can be asked about paths below them; a path that
        // does not exist gets an error instead.
        for (const char* dir : {"mnt/data", "mnt/usb", "mnt/with space", "mnt/shm", "mnt/fuse", "mnt/bind", "mnt/card"})
            fs::create_directories(root + "/" + dir);
        // In order: the sysfs root, the mountinfo file, the directory of device nodes and the boot
        // id file. These are paths, so a test that rewrites a file afterwards need not touch the
        // settings.
        settings.sources = {root, root + "/mountinfo", root + "/dev", root + "/boot_id"};
        file("boot_id", "0b9c1f0e-5a43-4c55-9a3e-2f1d6c7b8a90\n");
        write_mountinfo({});
    }

    // Writes relative to the scratch directory. The fixture depends on it creating parent
    // directories and on a second write replacing the first, as with rotational and diskseq.
    void file(const std::string& relative, const std::string& content) { scratch.write(relative, content); }

    // The seq argument decides the disk's number in the inventory, so it must be unique among the
    // disks. The device argument is a path below root, or empty for a disk without hardware behind
    // it.
    void disk(const std::string& name, const std::string& dev, const std::string& seq, std::uint64_t sectors,
              const std::string& device) {
        file("block/" + name + "/dev", dev + "\n");
        file("block/" + name + "/diskseq", seq + "\n");
        file("block/" + name + "/size", std::to_string(sectors) + "\n");
        file("block/" + name + "/ro", "0\n");
        file("block/" + name + "/removable", "0\n");
        file("block/" + name + "/queue/logical_block_size", "512\n");
        // Defaults describe a fixed, writable, spinning disk; a caller that wants something else
        // overwrites the file after this call.
        file("block/" + name + "/queue/rotational", "1\n");
        if (!device.empty()) {
            fs::create_directories(fs::path(root) / device);
            // The writes above have already created block/<name>, in which the link is placed. Two
            // disks may share one target, as the NVMe ones do, because create_directories accepts
            // a directory that exists.
            fs::create_directory_symlink(fs::path(root) / device, fs::path(root) / "block" / name / "device");
        }
    }

    // The partition lies inside its disk's directory and has no diskseq of its own: its name takes
    // the parent's. Giving sda the sequence number 12 therefore turns sda1 into disk12s1.
    void partition(const std::string& disk, const std::string& name, int number, const std::string& dev,
                   std::uint64_t sectors, const std::string& uevent) {
        const std::string dir = "block/" + disk + "/" + name;
        file(dir + "/partition", std::to_string(number) + "\n");
        file(dir + "/dev", dev + "\n");
        file(dir + "/size", std::to_string(sectors) + "\n");
        file(dir + "/ro", "0\n");
        // The uevent argument is appended as whole lines, so it must end with a newline or be
        // empty.
        file(dir + "/uevent", "MAJOR=x\nDEVTYPE=partition\n" + uevent);
    }

    // The machine's usual mounts, then `extra` lines.
    void write_mountinfo(const std::string& extra) {
        // The fields are mount id, parent id, major:minor, root, mount point and mount options,
        // then after the dash the type, source and filesystem options. sda1 is mounted twice,
        // first read-only by its mount options although its filesystem says rw. The tmpfs line
        // claims /dev/disk5 as its source, but its number 0:52 belongs to no disk here. The \040
        // is how the kernel writes a space.
        file("mountinfo", "28 1 259:1 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p1 rw\n"
                          "40 28 254:0 / " + root + "/mnt/data rw - ext4 /dev/mapper/cryptdata rw\n"
                          "41 28 8:1 / " + root + "/mnt/usb ro,nosuid - vfat /dev/sda1 rw\n"
                          "42 28 0:52 / " + root + "/mnt/shm rw - tmpfs /dev/disk5 rw\n"
                          "43 28 8:1 / " + root + "/mnt/with\\040space rw - vfat /dev/sda1 rw\n" + extra);
    }

    // Each call builds a new runner, so nothing looked up in one call is carried to the next. A
    // command that fails still yields an Output with its exit code; the expectation here breaks
    // only when the program is not answered at all.
    tools::Output run(const std::string& program, std::vector<std::string> args) {
        disk_tools::LinuxDiskTools runner(settings);
        auto out = runner.run(tools::Invocation{program, std::move(args), std::nullopt, {}});
        EXPECT_TRUE(out) << program;
        return out ? *out : tools::Output{};
    }

    // Goes through the inventory's own reader with a fresh host, so files changed since the last
    // call are seen. An unknown disk fails the test here, which is why refusals are checked with
    // run instead.
    macos_inventory::Record info(const std::string& identifier) {
        auto record = macos_inventory::disk_info(disk_tools::host(settings), identifier);
        EXPECT_TRUE(record) << identifier << ": " << (record ? "" : record.error().message);
        return record ? *record : macos_inventory::Record{};
    }

    // Declared first and so destroyed last, after the settings that point into it.
    oskavel_tests::TempDir scratch;
    std::string root;
    std::string backing;
    disk_tools::Settings settings;
};

// The list is built by the tool as a plist and decoded by the reader the inventory uses, so both
// ends have to agree on the format.
TEST_F(FakeMachine, DiskListNamesEveryDeviceBySequenceNumber) {
    auto host = disk_tools::host(settings);
    auto list = macos_inventory::run_disk_tool(host, tools::diskutil_path, {"list", "-plist"}, "list disk metadata");
    ASSERT_TRUE(list) << list.error().message;
    auto all = macos_inventory::plist_to_json(host, list->stdout_bytes);
    ASSERT_TRUE(all);
    // The numbers are the diskseq values: 1 is nvme0n1, 3 sda, 4 sdb, 5 dm-0, 7 zram0 and 9 loop3.
    // The gaps at 2 and 6 are loop4 and nvme1n1.
    EXPECT_EQ(json::as_strings(*macos_inventory::member(*all, "AllDisks")).value(),
              (std::vector<std::string>{"disk1", "disk1s1", "disk1s2", "disk3", "disk3s1", "disk4", "disk5", "disk7", "disk9"}))
        << "unbound loop4 and hidden nvme1n1 are no disks";

    // WholeDisks leaves out the partitions. The loop device counts as physical even though a file
    // backs it.
    auto physical = macos_inventory::run_disk_tool(host, tools::diskutil_path, {"list", "-plist", "physical"}, "list physical devices");
    ASSERT_TRUE(physical);
    auto whole = macos_inventory::plist_to_json(host, physical->stdout_bytes);
    ASSERT_TRUE(whole);
    EXPECT_EQ(json::as_strings(*macos_inventory::member(*whole, "WholeDisks")).value(),
              (std::vector<std::string>{"disk1", "disk3", "disk4", "disk9"}))
        << "dm-0 and zram0 are virtual";
}

TEST_F(FakeMachine, DiskInformationFromSysfsMountsAndSuperblocks) {
    using macos_inventory::bool_field;
    using macos_inventory::string_field;
    // A nullopt beside a key is an expectation too: the reader must find no value under it, which
    // is different from false or an empty string.
    struct Expectation {
        const char* identifier;
        std::vector<std::pair<const char*, std::optional<std::string>>> strings;
        std::vector<std::pair<const char*, std::optional<bool>>> flags;
        std::optional<std::uint64_t> size;
    };
    // Sizes follow from the sectors in SetUp times 512: disk3 has 2 << 20 sectors, so 1 << 30
    // bytes, and its partition half of that. The spellings vary as well: /dev/rdisk1s1 must come
    // back as disk1s1. disk3s1 is mounted twice, and the first mount supplies both its MountPoint
    // and its read-only flag.
    const Expectation cases[] = {
        {"disk1",
         {{"DeviceIdentifier", "disk1"}, {"VirtualOrPhysical", "Physical"}, {"BusProtocol", "NVMe"},
          {"MediaName", "Samsung SSD 980 1TB"}, {"MountPoint", std::nullopt}, {"VolumeUUID", std::nullopt}},
         {{"Whole", true}, {"Internal", true}, {"SolidState", true}, {"RemovableMedia", false}, {"Ejectable", std::nullopt}},
         std::uint64_t{1} << 29},
        {"/dev/rdisk1s1",
         {{"DeviceIdentifier", "disk1s1"}, {"ParentWholeDisk", "disk1"}, {"MountPoint", "/"}, {"FilesystemType", "ext4"},
          {"VolumeName", "System"}, {"VolumeUUID", root_uuid}},
         {{"Whole", false}, {"VolumeReadOnly", false}, {"MediaPresent", true}},
         std::uint64_t{1} << 28},
        {"disk5",
         {{"VirtualOrPhysical", "Virtual"}, {"Encryption", "dm-crypt"}, {"BusProtocol", std::nullopt}},
         {{"Internal", std::nullopt}},
         std::uint64_t{1} << 27},
        {"disk3",
         {{"MediaName", "SanDisk Cruzer Blade"}, {"BusProtocol", "USB"}},
         {{"RemovableMedia", true}, {"Ejectable", true}, {"Internal", false}},
         std::uint64_t{1} << 30},
        {"/dev/disk3s1",
         {{"MediaName", "photos"}, {"MountPoint", root + "/mnt/usb"}, {"FilesystemType", "vfat"}},
         {{"VolumeReadOnly", true}},
         std::uint64_t{1} << 29},
        {"disk4", {{"MediaName", "Generic SD Card Reader"}}, {{"MediaPresent", false}}, 0},
        {"disk9",
         {{"MediaName", "backing.img"}, {"VirtualOrPhysical", "Physical"}, {"BusProtocol", std::nullopt}},
         {{"Internal", std::nullopt}, {"Ejectable", std::nullopt}},
         std::uint64_t{1} << 25},
    };
    for (const auto& c : cases) {
        const auto record = info(c.identifier);
        for (const auto& [key, value] : c.strings)
            EXPECT_EQ(string_field(record, key), value) << c.identifier << " " << key;
        for (const auto& [key, value] : c.flags) EXPECT_EQ(bool_field(record, key), value) << c.identifier << " " << key;
        EXPECT_EQ(macos_inventory::u64_field(record), c.size) << c.identifier;
    }
    // The slaves entry nvme0n1p2 is partition 2 of the disk with sequence number 1, hence disk1s2;
    // the backing identifier on the next line goes one step further, to the whole disk.
    EXPECT_EQ(macos_inventory::physical_store_identifiers(info("disk5")), std::vector<std::string>{"disk1s2"});
    EXPECT_EQ(macos_inventory::backing_identifier(info("disk5")), "disk1") << "the mapping lives on the NVMe disk";

    // 2 is the sequence number of loop4, so the number exists in sysfs and the refusal comes from
    // the device being unbound.
    auto gone = run(std::string(tools::diskutil_path), {"info", "-plist", "disk2"});
    EXPECT_EQ(gone.status.code, 1) << "an unbound loop device is no disk";
    EXPECT_EQ(gone.stderr_bytes, "Could not find disk: disk2\n");
}

TEST_F(FakeMachine, AFilesystemWithoutAUuidIsGivenOneThatLastsAsLongAsItsMedium) {
    using macos_inventory::string_field;
    // No node is laid out for sda1, so its type is known from mountinfo alone and the UUID has to
    // be made up from other facts.
    const auto first = string_field(info("/dev/disk3s1"), "VolumeUUID");
    ASSERT_TRUE(first) << "a FAT volume has no UUID of its own";
    // The pattern asks for a well-formed UUID of the custom kind: an 8 at the head of the third
    // group and 8, 9, a or b at the head of the fourth.
    EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *first;
    EXPECT_EQ(string_field(info("disk3s1"), "VolumeUUID"), first) << "asked again, the same";
    EXPECT_NE(first, string_field(info("/dev/rdisk1s1"), "VolumeUUID")) << "the system volume keeps its own";
    EXPECT_EQ(string_field(info("disk3"), "VolumeUUID"), std::nullopt) << "a partitioned disk holds no filesystem";

    // Another card in the same reader is a new medium to the kernel.
    file("block/sda/diskseq", "12\n");
    // The partition is asked for as disk12s1 because its name follows the disk's new sequence
    // number; disk3s1 no longer exists at this point.
    const auto other = string_field(info("disk12s1"), "VolumeUUID");
    EXPECT_NE(other, first);

    // After a restart the sequence numbers start again: the same number in another boot is not
    // the same medium, and without a boot to name there is no stand-in at all.
    file("block/sda/diskseq", "3\n");
    // Back at 3 in the same boot the first value returns, so the UUID depends on the number and
    // the boot and is not drawn afresh for each medium change.
    EXPECT_EQ(string_field(info("disk3s1"), "VolumeUUID"), first);
    file("boot_id", "5d2e7a61-0c8f-4b1e-8f3a-6e9d4c2b1a07\n");
    EXPECT_NE(string_field(info("disk3s1"), "VolumeUUID"), first) << "the same number in another boot";
    fs::remove(root + "/boot_id");
    EXPECT_EQ(string_field(info("disk3s1"), "VolumeUUID"), std::nullopt);
}

// Follows the identity values from sysfs through the registry plist to the hashes made from them.
TEST_F(FakeMachine, RegistryCarriesTheStableValuesOfEveryPhysicalDisk) {
    auto host = disk_tools::host(settings);
    auto out = macos_inventory::run_disk_tool(host, tools::ioreg_path, {"-art", "-c", "IOMedia"}, "list the registry");
    ASSERT_TRUE(out);
    auto tree = macos_inventory::plist_to_json(host, out->stdout_bytes);
    ASSERT_TRUE(tree);
    std::map<std::string, std::vector<std::string>> values;
    // Each top entry is a storage device whose first child names the disk. Indexing the map
    // creates the key even when no value is collected, which is how disk4 comes to be present with
    // an empty list.
    for (const auto& storage : tree->items) {
        const auto& media = macos_inventory::member(storage, "IORegistryEntryChildren")->items.at(0);
        macos_inventory::collect_stable_registry_values(storage, values[*macos_inventory::string_field(media, "BSD Name")]);
    }
    // The device and inode numbers depend on where the scratch directory lies, so the expected
    // text is worked out at run time. The offset is the one written for loop3.
    struct stat status {};
    ASSERT_EQ(::stat(backing.c_str(), &status), 0);
    const std::string loop = "backing file " + std::to_string(::major(status.st_dev)) + ":" +
                             std::to_string(::minor(status.st_dev)) + " inode " + std::to_string(status.st_ino) +
                             " offset 1048576";
    // The order inside each list counts, as do the absences: the virtual disks 5 and 7 and the
    // partitions have no entry. The NVMe serial has lost its padding.
    EXPECT_EQ(values, (std::map<std::string, std::vector<std::string>>{
                          {"disk1", {"S64ANS0T123456", "eui.002538b931a0b8c4"}},
                          {"disk3", {"4C530001", "20060266531A"}},
                          {"disk4", {}},
                          {"disk9", {loop}},
                      }));
    auto map = macos_inventory::macos_hardware_identity_hashes(host);
    EXPECT_TRUE(map.contains("disk1") && map.contains("disk3") && map.contains("disk9"));
    EXPECT_FALSE(map.contains("disk4")) << "a reader without a serial has no identity";
    EXPECT_FALSE(map.at("disk3").identity_hash.empty());
}

// Covers both directions: which mounts are left out of the lines, and which options of a listed
// mount are written.
TEST_F(FakeMachine, MountLinesNameOnlyBlockDevicesAtNameableMountPoints) {
    // Of these five only the fuseblk mount is to appear. The others have a newline in the mount
    // point, a byte that is not UTF-8, a number of no block device, and a mount point under /dev.
    write_mountinfo("50 28 8:1 / " + root + "/mnt/fuse rw - fuseblk /dev/sda1 rw\n"
                    "51 28 8:1 / " + root + "/mnt/odd\\012name rw - vfat /dev/sda1 rw\n"
                    "52 28 8:1 / " + root + "/mnt/\xff rw - vfat /dev/sda1 rw\n"
                    "53 28 0:60 / " + root + "/mnt/nfs rw - nfs4 server:/export rw\n"
                    "54 28 8:1 / /dev/usbstick rw - vfat /dev/sda1 rw\n");
    auto out = run(std::string(tools::mount_path), {});
    // After the type and the restrictions, what mount(8) needs to mount each again the same way:
    // its access-time rule (none written is "strictatime") and the filesystem's own options. A
    // FUSE mount of a disk is a mounted volume too, but with no option of its driver's when no
    // ntfs-3g of root's serves it: nothing says how it could be mounted again.
    EXPECT_EQ(out.stdout_bytes, "/dev/disk1s1 on / (ext4, local, relatime)\n"
                                "/dev/disk5 on " + root + "/mnt/data (ext4, local, strictatime)\n"
                                "/dev/disk3s1 on " + root + "/mnt/usb (vfat, local, nosuid, read-only, strictatime)\n"
                                "/dev/disk3s1 on " + root + "/mnt/with space (vfat, local, strictatime)\n"
                                "/dev/disk3s1 on " + root + "/mnt/fuse (fuseblk, local)\n");
    // Options from both sides of the dash are merged: nodev, relatime and nosymfollow belong to
    // the mount, uid and what follows to the filesystem. The rw is dropped, and with relatime
    // written no strictatime is added.
    write_mountinfo("55 28 8:1 / " + root + "/mnt/card rw,nodev,relatime,nosymfollow - vfat /dev/sda1 "
                    "rw,uid=1000,gid=1000,fmask=0022,dmask=0077,codepage=437,iocharset=ascii,errors=remount-ro\n");
    EXPECT_NE(run(std::string(tools::mount_path), {}).stdout_bytes.find(
                  "/dev/disk3s1 on " + root + "/mnt/card (vfat, local, nodev, relatime, nosymfollow, uid=1000, "
                  "gid=1000, fmask=0022, dmask=0077, codepage=437, iocharset=ascii, errors=remount-ro)\n"),
              std::string::npos);
    write_mountinfo({});
    auto inventory = macos_inventory::mounted_disk_inventory(disk_tools::host(settings));
    ASSERT_TRUE(inventory) << inventory.error().message;
    // The system volume, the mapping and the two mounts of sda1 make four; the tmpfs is not
    // counted.
    EXPECT_EQ(inventory->size(), 4u);
    auto on_nvme = macos_inventory::mounted_volumes_for_backing(*inventory, "disk1");
    ASSERT_EQ(on_nvme.size(), 2u) << "the system volume and the mapping over the NVMe partition";
    EXPECT_EQ(on_nvme[0].device_path, "/dev/disk1s1");
    EXPECT_EQ(on_nvme[1].device_path, "/dev/disk5");
}

// Checks the first word of df's answer, which a reader takes as the device, for ordinary and for
// awkward sources.
TEST_F(FakeMachine, DfNamesTheDiskOrTheSourceWithoutForgeableLines) {
    struct Case {
        std::string path;
        std::string device;
    };
    // Decoded, the source of the second line would hold a newline followed by "/dev/disk1s1 1 1 1
    // 1% /", a complete df line of its own. It has to stay escaped so that it remains one word.
    write_mountinfo("50 28 8:1 / " + root + "/mnt/fuse rw - fuseblk /dev/sda1 rw\n"
                    "54 28 0:61 / " + root + "/mnt/bind rw - fuse.x a\\012/dev/disk1s1\\0401\\0401\\0401\\0401%\\040/ rw\n");
    // The path need not be a mount point: backing.img lies under none of the mnt mounts, so it
    // falls to the mount at / and gives disk1s1. A trailing slash makes no difference.
    const Case cases[] = {
        {root + "/mnt/data", "/dev/disk5"},
        {root + "/mnt/with space/", "/dev/disk3s1"},
        {root + "/mnt/shm", "tmpfs"},  // a memory filesystem whose source claims a disk
        {root + "/mnt/fuse", "/dev/disk3s1"},  // fuseblk holds the disk it names by its device number
        {root + "/mnt/bind", "a\\012/dev/disk1s1\\0401\\0401\\0401\\0401%\\040/"},
        {root + "/backing.img", "/dev/disk1s1"},
    };
    for (const auto& c : cases) {
        auto out = run(std::string(tools::df_path), {"-P", c.path});
        ASSERT_EQ(out.status.code, 0) << c.path << out.stderr_bytes;
        // Skips the header, then the next line takes the text up to the first space as the device.
        const std::string last = out.stdout_bytes.substr(out.stdout_bytes.find('\n') + 1);
        EXPECT_EQ(last.substr(0, last.find(' ')), c.device) << c.path;
        // One header and one answer, so exactly two newlines; a decoded source would add a third.
        EXPECT_EQ(std::count(out.stdout_bytes.begin(), out.stdout_bytes.end(), '\n'), 2) << c.path;
    }
    auto missing = run(std::string(tools::df_path), {"-P", root + "/nothing"});
    EXPECT_EQ(missing.status.code, 1);
    EXPECT_EQ(missing.stderr_bytes, "df: " + root + "/nothing: No such file or directory\n");
}

TEST_F(FakeMachine, UnmountDiskRefusesWhatItCouldNotMountAgain) {
    // Each pair is one line added to the usual mounts and the reason expected for it. In the tmpfs
    // case the parent id 41 is the mount at mnt/usb, so the tmpfs covers the volume of disk3
    // although it is not on that disk itself.
    const std::pair<std::string, std::string> cases[] = {
        // No ntfs-3g of root's holds the device: nothing says how to mount it again.
        {"50 28 8:1 / " + root + "/mnt/fuse rw - fuseblk /dev/sda1 rw\n",
         root + "/mnt/fuse is a FUSE mount whose driver is not the system's ntfs-3g or could not be found, so it "
                "cannot be mounted again automatically; unmount it first"},
        {"50 28 8:1 / " + root + "/mnt/fuse rw - fuse.sshfs /dev/sda1 rw\n",
         root + "/mnt/fuse is a FUSE mount that is not on a block device, which cannot be mounted again "
                "automatically; unmount it first"},
        {"51 28 8:1 / " + root + "/mnt/odd\\012name rw - vfat /dev/sda1 rw\n",
         root + "/mnt/odd\\012name has a mount point that cannot be named; unmount it first"},
        {"51 28 8:1 / /dev/usbstick rw - vfat /dev/sda1 rw\n",
         "/dev/usbstick has a mount point that cannot be named; unmount it first"},
        {"52 28 8:1 /DCIM " + root + "/mnt/bind rw - vfat /dev/sda1 rw\n",
         root + "/mnt/bind shows only a folder of its filesystem; unmount it first"},
        {"53 41 0:70 / " + root + "/mnt/usb rw - tmpfs tmpfs rw\n",
         root + "/mnt/usb is hidden under another mount; unmount that first"},
        // An option the kernel wrote with a comma in its value could not be handed back as one, and
        // one not listed for the type (here, another device for the journal) is not handed back.
        {"54 28 8:1 / " + root + "/mnt/card rw - vfat /dev/sda1 rw,context=a\\054b\n",
         root + "/mnt/card has the option context=a\\054b, which cannot be given back when it is mounted again "
                "(its value is not one Oskavel gives back to vfat volumes); unmount it first"},
        {"55 28 8:1 / " + root + "/mnt/card rw - ext4 /dev/sda1 rw,journal_path=/dev/sdb\n",
         root + "/mnt/card has the option journal_path=/dev/sdb, which cannot be given back when it is mounted "
                "again (it is not one of the options Oskavel gives back to ext4 volumes); unmount it first"},
    };
    // The usual mounts of disk3 are there each time as well, so a single mount that cannot be
    // restored is enough to fail the request for the whole disk.
    for (const auto& [extra, why] : cases) {
        write_mountinfo(extra);
        auto out = run(std::string(tools::diskutil_path), {"unmountDisk", "/dev/disk3"});
        EXPECT_EQ(out.status.code, 1) << extra;
        EXPECT_EQ(out.stderr_bytes, "Unmount of disk3 failed: " + why + "\n");
    }
    // The same kinds of mount on another disk do not stand in the way.
    write_mountinfo("50 28 8:1 / " + root + "/mnt/fuse rw - fuseblk /dev/sda1 rw\n");
    // Nothing is mounted from disk9 here, so success means that there was nothing to unmount.
    auto other = run(std::string(tools::diskutil_path), {"unmountDisk", "/dev/disk9"});
    EXPECT_EQ(other.status.code, 0) << other.stderr_bytes;
    EXPECT_EQ(other.stdout_bytes, "Unmount of all volumes on disk9 was successful\n");
}

TEST_F(FakeMachine, InventoryPathsResolveToTheNodesOfTheirDevices) {
    // disk8 has no disk with that sequence number and disk1s9 no such partition; such paths come
    // back unchanged, as does a path that is no disk name.
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/rdisk1", root + "/dev/nvme0n1"}, {"/dev/disk1s2", root + "/dev/nvme0n1p2"},
        {"/dev/rdisk9", root + "/dev/loop3"},   {"/dev/disk8", "/dev/disk8"},
        {"/dev/disk1s9", "/dev/disk1s9"},       {"/tmp/x.img", "/tmp/x.img"},
    };
    // This step works on names alone: no file exists at dev/nvme0n1 or dev/loop3, yet both are
    // returned. Whether a node is really the device is checked on opening.
    for (const auto& [path, node] : cases) EXPECT_EQ(disk_tools::linux_device_node(path, settings.sources), node) << path;

    // The file standing at nvme0n1p1 here is not the device 259:1, so it is not opened as it.
    disk_tools::LinuxDeviceNodes nodes(settings.sources);
    auto opened = nodes.open_read_only("/dev/rdisk1s1");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
    // A disk number that does not exist gives the same error kind as a node that is not the right
    // device.
    EXPECT_EQ(nodes.examine("/dev/rdisk77").error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
}

// The USB stick's partition does not answer its superblock read: the listing answers within the
// tools' time limit with the stick's label unknown, and the next listing is not held by the read
// left hanging; once the disk answers again, its label is back.
TEST_F(FakeMachine, AHangingSuperblockReadLeavesItsVolumeFactsUnknown) {
    using namespace std::chrono_literals;
    // Reads of a node ending in /sda1 hang until release is called. The function then supplies the
    // answer, with a label found nowhere else in the fixture; other nodes are read for real.
    oskavel_tests::StuckReads reads({"/sda1"}, [](const std::string& node) -> std::optional<superblocks::Facts> {
        if (node.ends_with("/sda1")) return superblocks::Facts{.type = "vfat", .label = "HOLIDAYS"};
        return superblocks::read_facts(node);
    });
    // The reader is shared through the settings, so the test can ask it how many reads are stuck
    // while the host uses it.
    settings.superblock_reader = std::make_shared<superblocks::BoundedReader>(reads.read());
    auto host = disk_tools::host(settings);
    // Lists the devices and returns the label of the volume at mnt/usb. The 60 seconds only
    // separate an answer from a hang.
    const auto stick_volume = [&]() -> std::optional<std::string> {
        const auto start = std::chrono::steady_clock::now();
        auto devices = macos_inventory::list_discovered_devices(host);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the listing waited on the hanging read";
        EXPECT_TRUE(devices) << devices.error().message;
        if (!devices) return std::nullopt;
        for (const auto& device : *devices)
            for (const auto& volume : device.device.volumes)
                if (volume.mount_point == root + "/mnt/usb") return volume.label;
        // Recorded as a failure because a nullopt would satisfy the EXPECT_NE checks below, and a
        // volume lost from the listing would pass as one with an unknown label.
        ADD_FAILURE() << "the stick's volume is not listed";
        return std::nullopt;
    };

    // Short enough to run out while the read hangs. This first listing starts the one read that
    // stays stuck for the following ones.
    host.time_limit = 100ms;
    EXPECT_NE(stick_volume(), "HOLIDAYS");
    EXPECT_EQ(reads.calls(root + "/dev/sda1"), 1);
    // Even given the full time, the next listings do not wait for the hanging read or start another.
    host.time_limit = 60s;
    EXPECT_NE(stick_volume(), "HOLIDAYS");
    EXPECT_NE(stick_volume(), "HOLIDAYS");
    EXPECT_EQ(reads.calls(root + "/dev/sda1"), 1);
    EXPECT_EQ(settings.superblock_reader->stuck(), 1u);

    reads.release();
    // The released read finishes on another thread, so the count is waited for; listing at once
    // could still find the read marked as stuck and skip it.
    EXPECT_TRUE(oskavel_tests::eventually([&] { return settings.superblock_reader->stuck() == 0; }))
        << "the released read never returned";
    EXPECT_EQ(stick_volume(), "HOLIDAYS");
    EXPECT_GT(reads.calls(root + "/dev/sda1"), 1) << "read again";
}

// A disk that does not answer holds up only its own devices: a disk listed after it is read side
// by side and keeps its facts, and the listing answers with the hanging disk's volume described
// without its superblock, long before the tools' limit; the next listing does not wait on it again.
TEST_F(FakeMachine, AHangingDiskHoldsUpOnlyItsOwnDevices) {
    using namespace std::chrono_literals;
    // The loop disk needs a real filesystem with a label, since its facts are to be read while
    // sda1 hangs.
    ASSERT_TRUE(support::make_image(root + "/dev/loop3", 8 << 20));
    auto made = support::run_tool("/usr/sbin/mkfs.ext4", {"-q", "-F", "-L", "Backup", root + "/dev/loop3"});
    ASSERT_TRUE(made) << made.error();
    // The number 7:3 ties this mount to loop3, that is disk9.
    write_mountinfo("50 28 7:3 / " + root + "/mnt/card ro - ext4 /dev/loop3 ro\n");
    oskavel_tests::StuckReads reads({"/sda1"}, [](const std::string& node) -> std::optional<superblocks::Facts> {
        if (node.ends_with("/sda1")) return superblocks::Facts{.type = "vfat", .label = "HOLIDAYS"};
        return superblocks::read_facts(node);
    });
    settings.superblock_reader = std::make_shared<superblocks::BoundedReader>(reads.read());
    // Long enough for the answering disk's read however loaded the machine is; the hanging one is
    // still given up on well before the step guard.
    settings.inventory_read_patience = oskavel_tests::hang_guard(1s);
    auto host = disk_tools::host(settings);
    // Far beyond the step guard, so a listing that returns in time was ended by the read patience
    // and not by this limit.
    host.time_limit = 10min;
    // Runs on another thread so that the test can stop waiting for it.
    auto listing = std::async(std::launch::async, [&] { return macos_inventory::list_discovered_devices(host); });
    if (listing.wait_for(oskavel_tests::kStepGuard) != std::future_status::ready) {
        // The release has to precede FAIL: a future from std::async waits for its task when
        // destroyed, so returning with the read still hanging would block the test.
        reads.release();
        FAIL() << "the listing waited for the hanging disk";
    }
    auto devices = listing.get();
    ASSERT_TRUE(devices) << devices.error().message;
    std::map<std::string, std::string> labels;
    for (const auto& device : *devices)
        for (const auto& volume : device.device.volumes)
            if (volume.mount_point) labels[*volume.mount_point] = volume.label;
    EXPECT_EQ(labels[root + "/mnt/card"], "Backup") << "read beside the hanging disk";
    // Has to be asked before the next line, because indexing the map would add the key by itself.
    EXPECT_TRUE(labels.contains(root + "/mnt/usb")) << "the hanging disk's volume is listed";
    EXPECT_NE(labels[root + "/mnt/usb"], "HOLIDAYS") << "without what its superblock says";
    EXPECT_EQ(reads.calls(root + "/dev/sda1"), 1);

    // The read given up on counts as hanging from then on: a later listing, however patient,
    // neither waits for that disk again nor leaves one more thread waiting on it.
    EXPECT_TRUE(oskavel_tests::eventually([&] { return settings.superblock_reader->stuck() == 1; }))
        << "the read the listing gave up on is still waited for";
    // The copy shares the superblock reader, and with it the knowledge that the read of sda1 is
    // stuck.
    auto patient_settings = settings;
    // With ten minutes allowed on both limits, an answer within the step guard can only mean that
    // the hanging disk was not waited for.
    patient_settings.inventory_read_patience = 10min;
    auto patient = disk_tools::host(patient_settings);
    patient.time_limit = 10min;
    auto again = std::async(std::launch::async, [&] { return macos_inventory::list_discovered_devices(patient); });
    if (again.wait_for(oskavel_tests::kStepGuard) != std::future_status::ready) {
        reads.release();
        FAIL() << "the next listing waited for the disk given up on";
    }
    EXPECT_TRUE(again.get());
    EXPECT_EQ(reads.calls(root + "/dev/sda1"), 1);
}

// An inventory asks about the machine many times over: under its hold the answers come from one
// look and each device's head is read once; an action among them (a mount, an unmount) makes the
// next answer look again, and so does the next inventory.
TEST_F(FakeMachine, AHeldViewAnswersFromOneLookUntilAnActionOrItsEnd) {
    // Owned with the reader: a read ahead may still run on its worker after the test's body ends.
    struct Heads {
        // Reads may run on worker threads while the test looks at the counts, so both sides take
        // this mutex.
        std::mutex mutex;
        std::map<std::string, int> reads;
    };
    const auto counted = std::make_shared<Heads>();
    settings.superblock_reader = std::make_shared<superblocks::BoundedReader>(
        [counted](const std::string& node, std::optional<std::uint64_t> sequence) {
            {
                // The lock covers only the count and ends before the read, so reads of different
                // disks can still overlap.
                std::lock_guard hold(counted->mutex);
                ++counted->reads[node];
            }
            return superblocks::read_facts(node, sequence);
        });
    // Returns a copy made under the lock, so the test can go through it while reads go on.
    const auto heads = [&] {
        std::lock_guard hold(counted->mutex);
        return counted->reads;
    };
    auto host = disk_tools::host(settings);
    // Asks through the one host of this test, because the hold is taken on that host's tools.
    auto mounts = [&] {
        auto listed = macos_inventory::run_disk_tool(host, tools::mount_path, {}, "list mounted volumes");
        EXPECT_TRUE(listed);
        return listed ? listed->stdout_bytes : std::string();
    };
    const std::string added = root + "/mnt/bind";
    {
        // The hold lasts as long as this object, so the enclosing braces decide where it ends.
        const tools::ViewHold view = host.tools->hold_view();
        ASSERT_TRUE(view);
        const std::string before = mounts();
        ASSERT_EQ(before.find(added), std::string::npos);
        auto devices = macos_inventory::list_discovered_devices(host);
        ASSERT_TRUE(devices) << devices.error().message;
        // The listing asks about many devices and volumes, yet each node may have been read just
        // once; the check for an empty map keeps the loop from passing without any read.
        const auto read = heads();
        EXPECT_FALSE(read.empty());
        for (const auto& [node, reads] : read) EXPECT_EQ(reads, 1) << node;

        write_mountinfo("60 28 8:1 / " + added + " rw - vfat /dev/sda1 rw\n");
        EXPECT_EQ(mounts(), before) << "still the held look";
        // Nothing is mounted from disk9, so the command changes no mount, but it still counts as
        // an action and ends the look held so far.
        auto action = macos_inventory::run_disk_tool(host, tools::diskutil_path, {"unmountDisk", "/dev/disk9"}, "unmount");
        ASSERT_TRUE(action) << action.error().message;
        EXPECT_NE(mounts().find(added), std::string::npos) << "looked again after the action";
        write_mountinfo({});
        // The file no longer has the mount, so finding it shows that the look taken after the
        // action is held in its turn.
        EXPECT_NE(mounts().find(added), std::string::npos) << "held again";
    }
    EXPECT_EQ(mounts().find(added), std::string::npos) << "a look of its own without a hold";
}

// Tells two refusals apart: a program that is not provided gives an error from the runner, while a
// known program with arguments it does not take gives an exit code and a message.
TEST_F(FakeMachine, OtherProgramsAndArgumentsAreNotAnswered) {
    disk_tools::LinuxDiskTools runner(settings);
    auto missing = runner.run(tools::Invocation{"/usr/bin/hdiutil", {}, std::nullopt, {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
    // The option lists pair something the mount lines can report, nodev or a uid, with exec, loop
    // or X-mount.mkdir, and the command is refused as a whole. The last entry has readOnly after
    // the mount point.
    for (auto args : {std::vector<std::string>{"info", "disk1"}, std::vector<std::string>{"eject", "disk3"},
                      std::vector<std::string>{"mount", "/dev/disk3s1"},
                      std::vector<std::string>{"mount", "-mountOptions", "nodev,exec", "-mountPoint", "/x", "/dev/disk3s1"},
                      std::vector<std::string>{"mount", "-mountOptions", "nodev,loop", "-mountPoint", "/x", "/dev/disk3s1"},
                      std::vector<std::string>{"mount", "-mountOptions", "uid=0,X-mount.mkdir", "-mountPoint", "/x",
                                               "/dev/disk3s1"},
                      std::vector<std::string>{"mount", "-mountPoint", "/x", "readOnly", "/dev/disk3s1"}}) {
        auto out = run(std::string(tools::diskutil_path), args);
        EXPECT_EQ(out.status.code, 1);
        EXPECT_FALSE(out.stderr_bytes.empty());
    }
}

}  // namespace
