/*
 * Checks the way from a chosen folder or a stored identifier to the disk behind it, and the checks
 * made before that disk is read. The SourcePaths tests pair real folders in a temporary directory
 * with recorded df replies, so path handling runs against the file system while the device names
 * come from the recording. From there the tests cover whether a destination shares the source's
 * medium, whether an expected identifier still matches, and whether the raw node can be opened.
 * The closing tests cover free space and the parsing of the resolve request.
 */
#include "domain/volumes/resolution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/recorded_tools.hpp"

namespace {

namespace volumes = oskavel_desktop::volumes;
namespace fs = std::filesystem;
using oskavel_test::recorded_machine;
using oskavel_test::Reply;

// Builds a reply with a header, one data line and a trailing blank line. The device is the first
// field and the mount point the last, where it may contain spaces, as "/Volumes/CAM (A)" does.
std::string df_line(const std::string& device, const std::string& mounted_on) {
    return "Filesystem 1024-blocks Used Available Capacity Mounted on\n" + device + " 62366 1 2 1% " + mounted_on + "\n\n";
}

class SourcePaths : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side out of each other's folders.
        root = fs::temp_directory_path() / ("inventory-paths-" + std::to_string(::getpid()));
        fs::create_directories(root / "card" / "DCIM");
        fs::create_directories(root / "data");
        std::ofstream(root / "card" / "photo.jpg") << "x";
        fs::create_symlink(root / "card" / "DCIM", root / "link");
        // Replies are keyed by the exact path handed to df. The link has no entry of its own, so a
        // lookup through it succeeds only if the link is resolved to card/DCIM first.
        machine.tools->df[(root / "card" / "DCIM").string()].out = df_line("/dev/disk4s1", "/Volumes/CAM (A)");
        machine.tools->df[(root / "data").string()].out = df_line("/dev/disk3s5", "/System/Volumes/Data");
        machine.tools->df["/"].out = df_line("/dev/disk3s1s1", "/");
        // On disk this is the parent of DCIM, yet the recording places it on a network share. The
        // reply decides, not the folder's real location.
        machine.tools->df[(root / "card").string()].out = df_line("//user@nas.local/share", "/Volumes/share");
    }
    // The next test in this process uses the same root, and create_symlink throws if the link is
    // still there.
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    oskavel_test::RecordedMachine machine = recorded_machine();
};

TEST_F(SourcePaths, FolderResolvesToTheVolumeThatHoldsIt) {
    auto resolved = volumes::resolve_source_path(machine.host, (root / "link").string());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    // The caller gets the link's target back, not the path it passed in.
    EXPECT_EQ(resolved->selected_path, (root / "card" / "DCIM").string());
    EXPECT_EQ(resolved->discovered_volume.native_locator, "disk4s1");

    auto reply = volumes::ResolvedSourceVolume::from(*resolved);
    EXPECT_EQ(reply.folder_hint, reply.selected_path);
    EXPECT_FALSE(reply.path_filter_available);
    EXPECT_TRUE(reply.available_bytes.has_value());
    const std::string body = reply.body();
    // Only the start and the end of the body are fixed, because the number of available bytes
    // between them changes from run to run.
    EXPECT_TRUE(body.starts_with(R"({"selectedPath":")" + reply.selected_path + R"(","folderHint":")" +
                                 reply.selected_path + R"(","pathFilterAvailable":false,"availableBytes":)"))
        << body;
    EXPECT_TRUE(body.ends_with(",\"volume\":" + resolved->discovered_volume.volume.to_json() + "}")) << body;
}

TEST_F(SourcePaths, RefusalsBeforeAndAfterTheTools) {
    struct Case {
        std::string path, message;
    };
    // A relative path, a missing one and a plain file are all refused by looking at the path
    // alone. The empty call log below proves that no tool ran for them.
    for (const Case& c : std::vector<Case>{
             {"relative/folder", "The selected source path must be absolute"},
             {(root / "missing").string(), "The selected source is unavailable or unreadable: No such file or directory (os error 2)"},
             {(root / "card" / "photo.jpg").string(), "Select a mounted folder to resolve its recovery volume"},
         }) {
        auto resolved = volumes::resolve_source_path(machine.host, c.path);
        ASSERT_FALSE(resolved.has_value()) << c.path;
        EXPECT_EQ(resolved.error().message, c.message);
    }
    EXPECT_TRUE(machine.tools->calls.empty());

    auto share = volumes::resolve_source_path(machine.host, (root / "card").string());
    ASSERT_FALSE(share.has_value());
    EXPECT_EQ(share.error(), volumes::VolumeError::not_local_disk(
                                 "The selected folder is not on a local disk that supports deleted-file scanning"));

    // A successful run with blank output names no device and must not be mistaken for a failed
    // run, which is reported with the tool's own text.
    machine.tools->df[(root / "data").string()] = Reply{.out = " \n\t\n"};
    EXPECT_EQ(volumes::resolve_source_path(machine.host, (root / "data").string()).error().message,
              "Could not identify the disk containing this folder");
    // The device path is masked before the text reaches the user: "/dev/disk3s5:" turns into
    // "[physical device]" together with its colon, and the rest of the line is kept.
    machine.tools->df[(root / "data").string()] = Reply{.code = 1, .err = "df: /dev/disk3s5: Operation not permitted"};
    EXPECT_EQ(volumes::resolve_source_path(machine.host, (root / "data").string()).error().message,
              "Could not inspect the selected volume: df: [physical device] Operation not permitted");
}

TEST_F(SourcePaths, UnmountedDeviceIsAskedAboutDirectly) {
    // The recording reports disk6s1 as the holder of the folder, although it is not among the
    // mounted volumes. The resolver then has to query that one device, and the count of 1 shows
    // that it does so once.
    machine.tools->df[(root / "data").string()].out = df_line("/dev/disk6s1", "/Volumes/EFI");
    auto resolved = volumes::resolve_source_path(machine.host, (root / "data").string());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    EXPECT_EQ(resolved->discovered_volume.native_locator, "disk6s1");
    EXPECT_EQ(machine.tools->calls_of("diskutil info -plist /dev/disk6s1").size(), 1u);
}

TEST_F(SourcePaths, DestinationOnTheSourceMedium) {
    // The source is the data folder, recorded on /dev/disk3s5; the destinations below are judged
    // against that volume.
    auto source = volumes::resolve_source_path(machine.host, (root / "data").string());
    ASSERT_TRUE(source.has_value());
    // The startup volume is a sibling of the data volume on the same physical disk.
    EXPECT_EQ(volumes::destination_is_on_source(machine.host, "/", source->discovered_volume), true);
    EXPECT_EQ(volumes::destination_is_on_source(machine.host, (root / "card" / "DCIM").string(), source->discovered_volume), false);
    // A network share cannot be the source medium, so the answer is a plain false. When a folder
    // is resolved as a source, the same reply is an error.
    EXPECT_EQ(volumes::destination_is_on_source(machine.host, (root / "card").string(), source->discovered_volume), false);
    // A destination that cannot be checked must give an error, never false, or a caller could take
    // it for a separate disk.
    EXPECT_EQ(volumes::destination_is_on_source(machine.host, (root / "missing").string(), source->discovered_volume).error().message,
              "The recovery destination is unavailable: No such file or directory (os error 2)");
    // A destination path may be a file.
    machine.tools->df[(root / "card" / "photo.jpg").string()].out = df_line("/dev/disk4s1", "/Volumes/CAM (A)");
    EXPECT_EQ(volumes::destination_is_on_source(machine.host, (root / "card" / "photo.jpg").string(), source->discovered_volume),
              false);

    // Only the locator is filled in. The data folder is on disk3s5, whose name has nothing in
    // common with disk0, so the true result has to come from the recorded link between disk3 and
    // the physical disk that backs it.
    volumes::DiscoveredDevice disk0;
    disk0.native_locator = "macos:disk0";
    EXPECT_EQ(volumes::destination_is_on_device(machine.host, (root / "data").string(), disk0), true);
    EXPECT_EQ(volumes::destination_is_on_device(machine.host, (root / "link").string(), disk0), false);
}

TEST(ExpectedVolume, MustBeWellFormedAndEqual) {
    const std::string id = volumes::opaque_volume_id("macos", "disk4s1");
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // No expectation means nothing to compare, so any resolved identifier passes.
    EXPECT_TRUE(volumes::validate_resolved_volume_id(std::nullopt, id).has_value());
    EXPECT_TRUE(volumes::validate_resolved_volume_id(id, id).has_value());
    // The comparison is exact. The upper-case copy, the neighbouring partition and the empty
    // string all get the same refusal, and an empty string does not count as "no expectation".
    for (const std::string& expected : {upper, volumes::opaque_volume_id("macos", "disk4s2"), std::string()}) {
        auto checked = volumes::validate_resolved_volume_id(expected, id);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message,
                  "The selected folder now maps to a different volume. Reselect it before scanning");
    }
}

TEST(FindById, SyntaxThenAFreshInventory) {
    auto machine = recorded_machine();
    // This identifier ends in 31 hexadecimal digits and the volume one below in a single letter.
    // Both fail on their form, before an inventory is taken, as the empty call log shows.
    EXPECT_EQ(volumes::resolve_device_id(machine.host, "macos:device:0123456789abcdef0123456789abcde").error().message,
              "The physical-device identifier is invalid");
    EXPECT_EQ(volumes::resolve_volume_id(machine.host, "macos:volume:x").error().message,
              "The recovery volume identifier is invalid");
    EXPECT_TRUE(machine.tools->calls.empty());
    // Well formed, but no recorded device has this identifier, so the message asks for a refresh
    // instead of calling it invalid.
    EXPECT_EQ(volumes::resolve_device_id(machine.host, volumes::opaque_physical_device_id("macos", "macos:disk9")).error().message,
              "That physical device is no longer available. Refresh the device list and try again");
    // A device identifier passes the syntax check but names no volume.
    EXPECT_EQ(volumes::resolve_volume_id(machine.host, volumes::opaque_physical_device_id("macos", "macos:disk4")).error().message,
              "That recovery volume is no longer mounted. Refresh the drive list and try again");
    auto device = volumes::resolve_device_id(machine.host, volumes::opaque_physical_device_id("macos", "macos:disk4"));
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->whole_disk_identifier, "disk4");
    auto volume = volumes::resolve_volume_id(machine.host, volumes::opaque_volume_id("macos", "disk6s2"));
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(volume->volume.label, "Backup");
    // The same identifier was found a moment ago. That it now fails shows each lookup lists the
    // volumes anew, and that a failed listing is not reported as a volume that went away.
    machine.tools->mount = Reply{.code = 1};
    EXPECT_EQ(volumes::resolve_volume_id(machine.host, volumes::opaque_volume_id("macos", "disk6s2")).error().message,
              "Could not list mounted volumes");
}

TEST(Preflight, OpensTheRawNodeReadOnly) {
    auto machine = recorded_machine();
    volumes::DiscoveredVolume volume;
    volume.volume.label = "CAM (A)";
    volume.raw_device_path = "/dev/rdisk4s1";
    // raw_scan_supported is still false, so the refusal comes from the volume's own record and the
    // node must not be opened.
    auto refused = volumes::preflight_raw_read(machine.host, volume);
    EXPECT_EQ(refused.error().message, "Raw deleted-file scanning is unavailable for CAM (A)");
    EXPECT_TRUE(machine.nodes->opened.empty());

    volume.volume.raw_scan_supported = true;
    // The node is listed neither as readable nor as denied, which acts like a missing file and
    // gives the general Io code.
    auto missing = volumes::preflight_raw_read(machine.host, volume);
    EXPECT_EQ(missing.error(), volumes::VolumeError::of(volumes::Code::Io,
                                   "Could not open CAM (A) for read-only recovery: No such file or directory (os error 2)"));
    // A denial has its own code and a message that tells the user which macOS setting to change,
    // so it must not be folded into the other open errors.
    machine.nodes->denied = {"/dev/rdisk4s1"};
    EXPECT_EQ(volumes::preflight_raw_read(machine.host, volume).error(),
              volumes::VolumeError::of(volumes::Code::PermissionDenied,
                  "macOS denied read-only access to deleted sectors from CAM (A). Enable Oskavel in System Settings > "
                  "Privacy & Security > Full Disk Access, quit the app, and try again"));
    machine.nodes->denied.clear();
    machine.nodes->readable = {"/dev/rdisk4s1"};
    EXPECT_TRUE(volumes::preflight_raw_read(machine.host, volume).has_value());

    volumes::DiscoveredDevice device;
    device.device.label = "SDXC Reader";
    device.device.availability_detail = "The reader is present, but macOS reports no media in it";
    device.raw_device_path = "/dev/rdisk4";
    // Neither readiness flag is set yet, so the message is built from the label and
    // availability_detail, without mention of the node.
    EXPECT_EQ(volumes::preflight_physical_device_read(machine.host, device).error().message,
              "SDXC Reader is unavailable for physical-device recovery: The reader is present, but macOS reports no "
              "media in it");
    // With both flags set the check goes on to the node, which is then tried as denied, missing
    // and readable, as for the volume above.
    device.device.recovery_ready = true;
    device.device.analysis_supported = true;
    machine.nodes->denied = {"/dev/rdisk4"};
    EXPECT_EQ(volumes::preflight_physical_device_read(machine.host, device).error().code,
              volumes::Code::PermissionDenied);
    machine.nodes->denied.clear();
    EXPECT_EQ(volumes::preflight_physical_device_read(machine.host, device).error().message,
              "Could not open SDXC Reader for read-only physical-device recovery: No such file or directory (os error 2)");
    machine.nodes->readable = {"/dev/rdisk4"};
    EXPECT_TRUE(volumes::preflight_physical_device_read(machine.host, device).has_value());
}

TEST(FreeSpace, FromStatvfs) {
    EXPECT_TRUE(volumes::available_space_bytes("/").has_value());
    EXPECT_FALSE(volumes::available_space_bytes("/no/such/place").has_value());
    // The length of 6 keeps the zero byte and the x after it in the string. A C call would stop at
    // the zero and measure /tmp instead, so such a path has to be refused.
    EXPECT_FALSE(volumes::available_space_bytes(std::string("/tmp\0x", 6)).has_value());
}

TEST(ResolveRequest, ObjectOrOneElementArray) {
    namespace json = oskavel_core::base::json;
    struct Case {
        std::string text;
        std::optional<std::string> path;  // none: refused
        std::string error = "";           // the start of the refusal
        // Three states: an absent checkWritable stays empty and is not turned into false.
        std::optional<bool> check_writable = std::nullopt;
    };
    // The path may come as an object field or as the single element of an array; a bare string is
    // refused, and unknown fields such as extra are ignored. Elements are read before the length
    // is judged, so [3,"/b"] complains about the integer 3, while ["/a","/b"] gets as far as
    // "invalid length 2".
    for (const Case& c : std::vector<Case>{{R"({"sourcePath":"/Volumes/A","extra":1})", "/Volumes/A"},
                                           {R"(["/Volumes/A"])", "/Volumes/A"},
                                           {R"({"sourcePath":"/a","checkWritable":true})", "/a", "", true},
                                           {R"({"sourcePath":"/a","checkWritable":"yes"})", std::nullopt, "invalid type: string"},
                                           {R"({"sourcePath":"/a","sourcePath":"/b"})", std::nullopt, "duplicate field"},
                                           {R"({})", std::nullopt, "missing field `sourcePath`"},
                                           {R"({"sourcePath":3})", std::nullopt, "invalid type: integer `3`"},
                                           {R"([])", std::nullopt, "invalid length 0"},
                                           {R"(["/a","/b"])", std::nullopt, "invalid length 2"},
                                           {R"([3,"/b"])", std::nullopt, "invalid type: integer `3`"},
                                           {R"([3])", std::nullopt, "invalid type: integer `3`"},
                                           {R"("/a")", std::nullopt, "invalid type: string"}}) {
        auto value = json::parse(c.text);
        // Each text is valid JSON, the one with the repeated sourcePath included, so the parser
        // has to hand both entries on for read() to report the duplicate.
        ASSERT_TRUE(value.has_value());
        auto request = volumes::ResolveSourceVolumeRequest::read(*value);
        EXPECT_EQ(request.has_value(), c.path.has_value()) << c.text;
        if (request && c.path) {
            EXPECT_EQ(request->source_path, *c.path);
            EXPECT_EQ(request->check_writable, c.check_writable) << c.text;
        }
        if (!request) {
            EXPECT_TRUE(request.error().description.starts_with(c.error)) << c.text << ": " << request.error().description;
        }
    }
}

}  // namespace
