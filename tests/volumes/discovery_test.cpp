/*
 * Pins what the macOS volume and device listings make of recorded tool replies. A test takes a
 * recorded_machine, overwrites the reply texts or the set of readable device nodes it cares about,
 * and then hands machine.host to list_discovered_volumes or list_discovered_devices. The edits
 * have to come before that call, because the listing works from the replies it is given at that
 * moment. The VolumeListing tests look volumes up by locator, while the DeviceListing tests lean
 * on the sort order and index into the result.
 */
#include "domain/volumes/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/recorded_tools.hpp"

namespace {

namespace volumes = oskavel_desktop::volumes;
namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;
using oskavel_test::recorded_machine;
using oskavel_test::Reply;

// Keeps the listing's order, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> labels(const std::vector<volumes::DiscoveredVolume>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.volume.label);
    return out;
}

// The locator must be in the list, since the search result is dereferenced straight away. The
// reference points into the caller's list, so that list has to stay alive and unchanged while the
// reference is in use.
const volumes::DiscoveredVolume& by_locator(const std::vector<volumes::DiscoveredVolume>& list, const std::string& id) {
    return *std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.native_locator == id; });
}

// Walks through the volumes of the recorded machine by kind: system disk, card, disk image and
// failing backup disk. Making just /dev/rdisk6s2 readable splits the outcome: the backup volume
// can be read without elevation, while the card and the startup volume still need it.
TEST(VolumeListing, RecordedMachine) {
    auto machine = recorded_machine();
    machine.nodes->readable = {"/dev/rdisk6s2"};
    auto listed = macos_inventory::list_discovered_volumes(machine.host);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    // Removable first (the backup disk is ejectable), then by label byte-wise.
    EXPECT_EQ(labels(*listed), (std::vector<std::string>{"Backup", "CAM (A)", "Installer", "Data", "Macintosh HD"}));

    // The startup volume sits on container disk3, but its identity and raw backing path must
    // resolve to the physical disk0. If the container were taken for the medium, this volume would
    // not be matched with the disk that really holds it.
    const auto& root = by_locator(*listed, "disk3s1s1");
    EXPECT_EQ(root.backing_locator, "macos:disk0");  // through the container's physical store, not disk3
    EXPECT_EQ(root.raw_device_path, "/dev/rdisk3s1s1");
    EXPECT_EQ(root.backing_raw_device_path, "/dev/rdisk0");
    EXPECT_EQ(root.volume.physical_device_id, volumes::opaque_physical_device_id("macos", "macos:disk0"));
    EXPECT_EQ(root.volume.id, volumes::opaque_volume_id("macos", "disk3s1s1"));
    EXPECT_TRUE(root.volume.system_volume);
    EXPECT_EQ(root.volume.mount_points, (std::vector<std::string>{"/", "/System/Volumes/Data"}));
    // mount_points names both places where this disk is mounted, while mount_paths leaves out "/".
    EXPECT_EQ(root.mount_paths, (std::vector<std::string>{"/System/Volumes/Data"}));
    EXPECT_EQ(root.volume.trim_risk, volumes::TrimRisk::Likely);
    EXPECT_EQ(root.volume.encrypted, false);
    EXPECT_TRUE(root.volume.raw_scan_supported);
    EXPECT_TRUE(root.volume.requires_elevation);
    EXPECT_EQ(root.volume.volume_uuid, "b18c2a3d-44e5-4f60-8172-93a4b5c6d7e8");
    // Encryption is judged for the whole backing disk as well as for the volume. This volume
    // reports encrypted as false, yet its neighbour disk3s5 on the same disk is encrypted, so the
    // backing counts as Present.
    EXPECT_EQ(root.backing_encryption, volumes::BackingEncryption::Present);
    EXPECT_TRUE(root.media_identity.has_value());
    EXPECT_EQ(root.media_capacity_bytes, 500277790720ull);
    EXPECT_TRUE(root.volume.safety_detail.starts_with("This is the live startup disk."));
    // Lists the mounts of the whole backing disk and not just this volume's own: disk3s5 appears
    // here although the entry is for disk3s1s1.
    EXPECT_EQ(root.mounted_volumes, (std::vector<volumes::MountedVolume>{{"/dev/disk3s1s1", "/"},
                                                                          {"/dev/disk3s5", "/System/Volumes/Data"}}));

    const auto& data = by_locator(*listed, "disk3s5");
    EXPECT_TRUE(data.volume.system_volume);
    EXPECT_EQ(data.volume.encrypted, true);
    EXPECT_EQ(data.volume_uuid, "c0ffee00-1234-4abc-9def-00112233aabb");

    // The raw node of this card is not in the readable set. It is fit for scanning but cannot be
    // opened yet, so the permission text announces the administrator prompt.
    const auto& card = by_locator(*listed, "disk4s1");
    EXPECT_EQ(card.volume.trim_risk, volumes::TrimRisk::Unknown);  // solid state, but removable
    EXPECT_TRUE(card.volume.deleted_space_scan_supported);
    EXPECT_EQ(card.backing_encryption, volumes::BackingEncryption::None);
    EXPECT_EQ(card.volume.permission_detail,
              "Oskavel will ask macOS for administrator approval when raw recovery starts");

    // A disk image takes no part in raw recovery. Elevation is not requested either, because
    // approval would not make a scan possible.
    const auto& image = by_locator(*listed, "disk5s1");
    EXPECT_FALSE(image.volume.acquisition_supported);
    EXPECT_FALSE(image.volume.raw_scan_supported);
    EXPECT_FALSE(image.volume.requires_elevation);
    EXPECT_TRUE(image.volume.read_only);
    EXPECT_EQ(image.volume.trim_risk, volumes::TrimRisk::Unlikely);
    EXPECT_TRUE(image.volume.permission_detail.starts_with("Raw recovery is disabled"));

    // Failing media separates two abilities that go together on the healthy card: the source may
    // be imaged, but it may not be scanned directly. That holds even though its raw node can be
    // opened, so readability alone must not turn raw_scan_supported on.
    const auto& failing = by_locator(*listed, "disk6s2");
    EXPECT_TRUE(failing.volume.failing_media);
    EXPECT_TRUE(failing.volume.acquisition_supported);
    EXPECT_FALSE(failing.volume.raw_scan_supported);
    EXPECT_TRUE(failing.volume.can_read_raw_device);
    EXPECT_FALSE(failing.volume.requires_elevation);
    EXPECT_EQ(failing.volume.permission_detail,
              "Oskavel will create a fault-tolerant resumable image before scanning this source");
    EXPECT_TRUE(failing.volume.scan_scope_description.starts_with("Oskavel first creates a fault-tolerant resumable image"));
}

// Compares the complete text, so key order, number format and missing spaces are all part of the
// contract. The R"j( delimiter is needed because the label CAM (A) is followed by a quote, and
// that pair of characters would end a plain R"( literal.
TEST(VolumeListing, InterfaceRecordIsWrittenByteExact) {
    auto machine = recorded_machine();
    auto listed = macos_inventory::list_discovered_volumes(machine.host);
    ASSERT_TRUE(listed.has_value());
    // A copy of the volume, so setting the token leaves the listed entry as it was.
    auto card = by_locator(*listed, "disk4s1").volume;
    card.selection_token = "tok";
    EXPECT_EQ(card.to_json(),
              R"j({"id":")j" + volumes::opaque_volume_id("macos", "disk4s1") + R"j(","physicalDeviceId":")j" +
                  volumes::opaque_physical_device_id("macos", "macos:disk4") +
                  R"j(","selectionToken":"tok","label":"CAM (A)","mountPoint":"/Volumes/CAM (A)",)j"
                  R"j("mountPoints":["/Volumes/CAM (A)"],"filesystem":"MS-DOS FAT32","capacityBytes":63862472704,)j"
                  R"j("removable":true,"internal":true,"solidState":true,"systemVolume":false,"readOnly":false,)j"
                  R"j("encrypted":false,"failingMedia":false,"acquisitionSupported":true,"rawScanSupported":true,)j"
                  R"j("deletedSpaceScanSupported":true,"canReadRawDevice":false,"requiresElevation":true,)j"
                  R"j("permissionDetail":"Oskavel will ask macOS for administrator approval when raw recovery starts",)j"
                  R"j("trimRisk":"unknown","scanScopeDescription":"Deep recovery scans unallocated space across the )j"
                  R"j(entire containing volume. The selected folder is only a source hint because carved deleted files )j"
                  R"j(usually no longer retain a reliable folder path","safetyDetail":"The selected recovery workflow does )j"
                  R"j(not request source writes. Save working files and recovered files to a different physical drive"})j");
    // A default record still writes its full set of keys. Values that are not known, such as
    // internal, capacityBytes or encrypted, become null, which a reader can tell apart from false
    // or 0.
    volumes::SourceVolume empty;
    EXPECT_EQ(empty.to_json(),
              R"({"id":"","physicalDeviceId":"","selectionToken":null,"label":"","mountPoint":null,"mountPoints":[],)"
              R"("filesystem":null,"capacityBytes":null,"removable":false,"internal":null,"solidState":null,)"
              R"("systemVolume":false,"readOnly":false,"encrypted":null,"failingMedia":false,)"
              R"("acquisitionSupported":false,"rawScanSupported":false,"deletedSpaceScanSupported":false,)"
              R"("canReadRawDevice":false,"requiresElevation":false,"permissionDetail":"","trimRisk":"unknown",)"
              R"("scanScopeDescription":"","safetyDetail":""})");
}

// The recorded table already has disk4s1 at /Volumes/CAM (A), and the added line mounts it a
// second time. The count stays at the five volumes of RecordedMachine. The first place in the
// table remains mount_point and both are kept in mount_points, in table order.
TEST(VolumeListing, AVolumeMountedTwiceIsListedOnceWithBothPlaces) {
    auto machine = recorded_machine();
    machine.tools->mount.out += "/dev/disk4s1 on /private/var/cam (msdos, local)\n";
    auto listed = macos_inventory::list_discovered_volumes(machine.host);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 5u);
    EXPECT_EQ(by_locator(*listed, "disk4s1").volume.mount_points,
              (std::vector<std::string>{"/Volumes/CAM (A)", "/private/var/cam"}));
    EXPECT_EQ(by_locator(*listed, "disk4s1").volume.mount_point, "/Volumes/CAM (A)");
}

// One unusable metadata reply fails the whole result instead of dropping that volume quietly. The
// identifier must be the bare name: "disk4s1" is accepted, "/dev/disk4s1" is not. A reply without
// the key has its own message, so the two causes can be told apart.
TEST(VolumeListing, FailuresEndTheWholeListing) {
    auto machine = recorded_machine();
    machine.tools->info["disk4s1"].out = R"(<plist><dict><key>DeviceIdentifier</key><string>/dev/disk4s1</string></dict></plist>)";
    EXPECT_EQ(macos_inventory::list_discovered_volumes(machine.host).error().message,
              "Disk metadata contained an invalid device identifier");
    EXPECT_EQ(macos_inventory::list_discovered_devices(machine.host).error().message,
              "Disk metadata contained an invalid device identifier");
    machine.tools->info["disk4s1"].out = "<plist><dict/></plist>";
    EXPECT_EQ(macos_inventory::list_discovered_volumes(machine.host).error().message,
              "Disk metadata did not include a device identifier");

    // Starts again from a fresh machine to get rid of the broken reply above. With just devfs
    // mounted, the volume listing is an error, but the device listing still succeeds with its four
    // disks, because a disk does not need a mounted volume to be listed.
    machine = recorded_machine();
    machine.tools->mount.out = "devfs on /dev (devfs, local, nobrowse)\n";
    EXPECT_EQ(macos_inventory::list_discovered_volumes(machine.host).error().message, "No mounted local recovery volumes were found");
    auto devices = macos_inventory::list_discovered_devices(machine.host);
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ(devices->size(), 4u);
    for (const auto& device : *devices) EXPECT_TRUE(device.device.volumes.empty());
}

// Takes away the records that tie volumes to disks and leaves the mounts alone. The volume must
// still be shown, with its unknowns marked as unknown and raw recovery turned off.
TEST(VolumeListing, VolumeWithoutBackingRecordIsListedButNeverReady) {
    auto machine = recorded_machine();
    machine.tools->list.out = "<plist><dict/></plist>";  // no all-disk records at all
    machine.nodes->readable = {"/dev/rdisk6s2"};
    auto listed = macos_inventory::list_discovered_volumes(machine.host);
    ASSERT_TRUE(listed.has_value());
    const auto& v = by_locator(*listed, "disk6s2");
    // The same volume is reported as failing in RecordedMachine. Without a backing record there is
    // nothing to base that on, so the flag stays false, and imaging is not offered either.
    EXPECT_FALSE(v.volume.failing_media);
    EXPECT_FALSE(v.volume.acquisition_supported);
    EXPECT_FALSE(v.volume.raw_scan_supported);
    EXPECT_FALSE(v.volume.requires_elevation);
    EXPECT_TRUE(v.volume.can_read_raw_device);  // the open is tried whatever the readiness
    EXPECT_FALSE(v.media_identity.has_value());
    EXPECT_EQ(v.backing_encryption, volumes::BackingEncryption::Undetermined);
    EXPECT_EQ(v.media_capacity_bytes, 2000189177856ull);  // falls back to the volume's own size
    EXPECT_TRUE(v.volume.permission_detail.starts_with("Raw recovery is disabled"));
}

// Identifiers in listing order, used to check the sort without depending on labels.
std::vector<std::string> device_order(const std::vector<volumes::DiscoveredDevice>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.whole_disk_identifier);
    return out;
}

// The expected order also fixes the indexes used below: 0 is disk4, 1 is disk6, 2 is disk0 and 3
// is disk7. The removable disks come first, as in the volume listing.
TEST(DeviceListing, RecordedMachine) {
    auto machine = recorded_machine();
    machine.nodes->readable = {"/dev/rdisk4", "/dev/rdisk7"};
    auto listed = macos_inventory::list_discovered_devices(machine.host);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(device_order(*listed), (std::vector<std::string>{"disk4", "disk6", "disk0", "disk7"}));
    // Only disks ready without the health policy are opened.
    EXPECT_EQ(std::count(machine.nodes->opened.begin(), machine.nodes->opened.end(), "/dev/rdisk7"), 0);

    // One encrypted volume rules out carving the whole disk. The encryption text then also serves
    // as the availability and permission text, so the user reads the same reason in all three
    // places.
    const auto& internal = (*listed)[2].device;
    EXPECT_TRUE(internal.system_disk);
    EXPECT_EQ(internal.volumes.size(), 2u);
    EXPECT_EQ(internal.mount_points, (std::vector<std::string>{"/", "/System/Volumes/Data"}));
    EXPECT_EQ((*listed)[2].mount_paths, (std::vector<std::string>{"/System/Volumes/Data"}));
    EXPECT_TRUE(internal.contains_encrypted_volume);
    EXPECT_FALSE(internal.whole_device_carve_supported);
    EXPECT_TRUE(internal.encryption_detail.starts_with("This disk contains FileVault-encrypted storage."));
    EXPECT_EQ(internal.availability_detail, internal.encryption_detail);
    EXPECT_EQ(internal.permission_detail, internal.encryption_detail);
    EXPECT_TRUE(internal.safety_detail.starts_with("This device contains the live macOS startup volume."));
    // A device and its volumes carry the same opaque id, which is what lets a volume be matched to
    // its disk.
    EXPECT_EQ(internal.id, (*listed)[2].device.volumes[0].physical_device_id);

    // The healthy, readable case: rdisk4 opens, so the permission text says ready and does not
    // mention approval. The safety text still warns of an unmount, because disk4s1 is mounted.
    const auto& reader = (*listed)[0];
    EXPECT_TRUE(reader.device.removable);
    EXPECT_TRUE(reader.device.whole_device_carve_supported);
    EXPECT_TRUE(reader.device.can_read_raw_device);
    EXPECT_EQ(reader.device.permission_detail, "Ready for a raw recovery scan that does not request source writes");
    EXPECT_EQ(reader.device.encryption_detail, "macOS reports no FileVault-encrypted volumes on this disk");
    EXPECT_TRUE(reader.device.safety_detail.starts_with("Mounted volumes on this device will be temporarily unmounted"));
    EXPECT_EQ(reader.mounted_volumes, (std::vector<volumes::MountedVolume>{{"/dev/disk4s1", "/Volumes/CAM (A)"}}));
    EXPECT_EQ(reader.raw_device_path, "/dev/rdisk4");
    EXPECT_EQ(reader.native_locator, "macos:disk4");

    // A failing disk counts as ready because it can be imaged first, although analysing it
    // directly is not supported. Whole-device carving remains on offer for the same reason.
    const auto& failing = (*listed)[1].device;
    EXPECT_TRUE(failing.acquisition_supported);
    EXPECT_FALSE(failing.analysis_supported);
    EXPECT_TRUE(failing.recovery_ready);
    EXPECT_TRUE(failing.whole_device_carve_supported);
    EXPECT_EQ(failing.availability, 8);
    EXPECT_TRUE(failing.requires_elevation);

    // A disk macOS cannot inspect keeps its place in the list as an entry with nothing enabled.
    // One such disk must not hide the others, unlike a broken volume record, which ends the
    // listing.
    const auto& gone = (*listed)[3];
    EXPECT_EQ(gone.device.label, "Unavailable physical device");
    EXPECT_EQ(gone.device.availability, 3);
    // One check over three flags: it passes when all of them are false.
    EXPECT_FALSE(gone.device.recovery_ready || gone.device.removable || gone.device.can_read_raw_device);
    EXPECT_TRUE(gone.device.volumes.empty());
    EXPECT_FALSE(gone.media_identity.has_value());
    EXPECT_EQ(gone.device.safety_detail, "Recovery is disabled until macOS can inspect this physical media");
}

// An APFS container can lie on more than one physical disk. Its volumes then belong to no single
// medium, so binding them to one disk would misstate what a recovery has to read.
TEST(DeviceListing, CompositeDiskKeepsItsIdentityButItsVolumesAttachNowhere) {
    auto machine = recorded_machine();
    // The container now spans disk0s2 and disk6s1: both disks become composite.
    machine.tools->info["disk3"].out =
        R"(<plist><dict><key>DeviceIdentifier</key><string>disk3</string><key>APFSPhysicalStores</key><array>)"
        R"(<dict><key>APFSPhysicalStore</key><string>disk0s2</string></dict>)"
        R"(<dict><key>APFSPhysicalStore</key><string>disk6s1</string></dict></array></dict></plist>)";
    auto volumes_listed = macos_inventory::list_discovered_volumes(machine.host);
    ASSERT_TRUE(volumes_listed.has_value());
    // The volume is still listed, but it has no media identity, since disk0 and disk6 both hold
    // parts of it.
    EXPECT_FALSE(by_locator(*volumes_listed, "disk3s1s1").media_identity.has_value());
    auto devices = macos_inventory::list_discovered_devices(machine.host);
    ASSERT_TRUE(devices.has_value());
    const auto& internal = *std::find_if(devices->begin(), devices->end(),
                                         [](const auto& d) { return d.whole_disk_identifier == "disk0"; });
    // disk0 itself is still one identifiable medium. What it loses is its volumes, which are not
    // attached to a disk that holds just a part of them.
    EXPECT_TRUE(internal.media_identity.has_value());
    EXPECT_TRUE(internal.device.volumes.empty());
    EXPECT_EQ(internal.device.availability, 5);
}

// Labels are compared byte by byte, so "Backup" on disk11 sorts before "backup". The two equal
// labels then fall back to the identifier, also as text: "disk10" comes before "disk2" because '1'
// is less than '2'. The tool names disk2 first, so keeping its order would fail here.
TEST(DeviceListing, EqualLabelsKeepIdentifierOrder) {
    auto machine = recorded_machine();
    machine.tools->physical.out =
        "<plist><dict><key>WholeDisks</key><array><string>disk2</string><string>disk10</string>"
        "<string>disk11</string></array></dict></plist>";
    // Builds the smallest metadata reply this test needs, an identifier and a media name, so that
    // the disks differ in nothing but those two.
    auto disk = [](const std::string& id, const std::string& label) {
        return "<plist><dict><key>DeviceIdentifier</key><string>" + id + "</string><key>MediaName</key><string>" + label +
               "</string></dict></plist>";
    };
    machine.tools->info["disk2"].out = disk("disk2", "backup");
    machine.tools->info["disk10"].out = disk("disk10", "backup");
    machine.tools->info["disk11"].out = disk("disk11", "Backup");
    machine.tools->list.out =
        "<plist><dict><key>AllDisks</key><array><string>disk2</string><string>disk10</string><string>disk11</string>"
        "</array></dict></plist>";
    auto listed = macos_inventory::list_discovered_devices(machine.host);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(device_order(*listed), (std::vector<std::string>{"disk11", "disk10", "disk2"}));
}

// A failing tool is an error, and its own words are passed on with the disk's name replaced:
// "disk7 timed out" becomes "[physical device] timed out".
TEST(DeviceListing, PhysicalListFailuresAndEmptyList) {
    auto machine = recorded_machine();
    machine.tools->physical = Reply{.code = 1, .err = "diskutil: disk7 timed out"};
    EXPECT_EQ(macos_inventory::list_discovered_devices(machine.host).error().message,
              "Could not list physical devices: diskutil: [physical device] timed out");
    // A reply without a WholeDisks key means no disks and not a failure. The volume listing
    // differs, as it reports an error when it finds nothing to list.
    machine.tools->physical = Reply{.out = "<plist><dict/></plist>"};
    auto listed = macos_inventory::list_discovered_devices(machine.host);
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
}

}  // namespace
