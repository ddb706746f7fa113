/*
 * Checks how a recovery source is read from JSON, bound to a selection token, found again on the
 * machine and prepared for reading. Resolving a reference against a machine with recorded tool
 * answers yields a live source, from which the tests take tokens, media identity, capacities, the
 * carve decision and the guard that takes a disk offline. Tests change the recorded answers before
 * the call that should see them, and clear the call list first where they check which tools ran.
 * The last test follows refusals through to the record of message, code and retry flag.
 */
#include "domain/sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/digest.hpp"
#include "base/paths.hpp"
#include "domain/volumes/discovery.hpp"
#include "domain/volumes/resolution.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sources = oskavel_desktop::sources;
namespace volumes = oskavel_desktop::volumes;
namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;
namespace json = oskavel_core::base::json;
namespace digest = oskavel_core::base::digest;
using oskavel_test::recorded_machine;
using oskavel_test::Reply;
using sources::RecoverySourceRef;

// ---------------------------------------------------------------------------------------------
// References

struct RefCase {
    const char* name;
    // Raw JSON, so that key order, repeated keys and wrong types reach the reader exactly as
    // written here.
    std::string text;
    std::optional<RecoverySourceRef> read;  // none: refused
    // Compared as a prefix only, so a case can stop before the part that says what was expected
    // instead.
    std::string error = "";                 // the start of the refusal
};

class SourceReference : public testing::TestWithParam<RefCase> {};

// The text must parse as JSON in both kinds of case; what is judged is the step from a JSON value
// to a reference. A case with an expected value must read equal to it, and one without must fail
// with the given beginning.
TEST_P(SourceReference, IsReadOrRefused) {
    auto value = json::parse(GetParam().text);
    ASSERT_TRUE(value.has_value());
    auto read = RecoverySourceRef::read(*value);
    if (GetParam().read) {
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(*read, *GetParam().read);
    } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().description.starts_with(GetParam().error)) << read.error().description;
    }
}

// Shared by four cases, to show that key order, the array form and a repeated key all lead to one
// equal value.
const RecoverySourceRef kDevice(sources::PhysicalDeviceSource{"macos:device:abc", "tok"});

// The kind is judged first, then the keys in byte order: with volumeId 3 and an extra key, "extra"
// sorts before "volumeId", so the unknown field is reported and not the wrong type. Null counts as
// absent for a folder's optional token but is refused for a volume's required one, and the spaces
// in " /a " are kept. Array lengths leave out the tag: ["diskImage"] has length 0 and
// ["diskImage","/a","/b"] has length 2, while a folder may stop after its path, since its other
// two fields are optional.
INSTANTIATE_TEST_SUITE_P(
    Json, SourceReference,
    testing::Values(
        RefCase{"KindFirst", R"({"kind":"physicalDevice","deviceId":"macos:device:abc","selectionToken":"tok"})", kDevice},
        RefCase{"KindLast", R"({"deviceId":"macos:device:abc","selectionToken":"tok","kind":"physicalDevice"})", kDevice},
        RefCase{"ArrayForm", R"(["physicalDevice","macos:device:abc","tok"])", kDevice},
        RefCase{"RepeatedKeyKeepsTheLast",
                R"({"kind":"physicalDevice","deviceId":"x","deviceId":"macos:device:abc","selectionToken":"tok"})", kDevice},
        RefCase{"FolderAlone", R"({"kind":"folder","path":"/Users/a"})",
                RecoverySourceRef(sources::FolderSource{"/Users/a", std::nullopt, std::nullopt})},
        RefCase{"FolderNullToken", R"({"kind":"folder","path":" /a ","expectedSelectionToken":null,"expectedVolumeId":"v"})",
                RecoverySourceRef(sources::FolderSource{" /a ", "v", std::nullopt})},
        RefCase{"FolderArrayShort", R"(["folder","/a"])", RecoverySourceRef(sources::FolderSource{"/a", std::nullopt, std::nullopt})},
        RefCase{"DiskImage", R"({"kind":"diskImage","path":"/a.img"})", RecoverySourceRef(sources::DiskImageSource{"/a.img"})},
        RefCase{"NotATaggedValue", R"("folder")", std::nullopt, "invalid type: string \"folder\""},
        RefCase{"NoKind", R"({"path":"/a"})", std::nullopt, "missing field `kind`"},
        RefCase{"EmptyArray", R"([])", std::nullopt, "missing field `kind`"},
        RefCase{"KindNotText", R"({"kind":3,"path":"/a"})", std::nullopt, "invalid type: integer `3`"},
        RefCase{"WrongCaseKind", R"({"kind":"Folder","path":"/a"})", std::nullopt, "unknown variant `Folder`"},
        RefCase{"KindBeforeUnknownKey", R"({"extra":1,"kind":"Folder"})", std::nullopt, "unknown variant `Folder`"},
        RefCase{"UnknownKey", R"({"kind":"folder","path":"/a","extra":1})", std::nullopt, "unknown field `extra`"},
        RefCase{"KeysInByteOrder", R"({"kind":"logicalVolume","volumeId":3,"extra":1})", std::nullopt, "unknown field `extra`"},
        RefCase{"MissingPath", R"({"kind":"diskImage"})", std::nullopt, "missing field `path`"},
        RefCase{"NullToken", R"({"kind":"logicalVolume","volumeId":"v","selectionToken":null})", std::nullopt,
                "invalid type: null"},
        RefCase{"ImageArrayTooShort", R"(["diskImage"])", std::nullopt, "invalid length 0"},
        RefCase{"ImageArrayTooLong", R"(["diskImage","/a","/b"])", std::nullopt, "invalid length 2"},
        RefCase{"FolderArrayTooLong", R"(["folder","/a",null,"t","x"])", std::nullopt,
                "invalid length 4, expected 3 elements in sequence"},
        // Fields are read in order before the array's length is judged.
        RefCase{"ArrayFieldTypeBeforeShortness", R"(["logicalVolume",5])", std::nullopt, "invalid type: integer `5`"},
        RefCase{"ArrayFieldTypeBeforeLength", R"(["diskImage",5,"/b"])", std::nullopt, "invalid type: integer `5`"}),
    [](const testing::TestParamInfo<RefCase>& info) { return std::string(info.param.name); });

// A folder's token is optional and a disk image has none. The folder with volume "v" but no token
// must give nothing, so the expected volume identifier is never passed off as a token.
TEST(SourceReference, CarriedToken) {
    EXPECT_EQ(kDevice.expected_selection_token(), "tok");
    EXPECT_EQ(RecoverySourceRef(sources::FolderSource{"/a", std::nullopt, "t"}).expected_selection_token(), "t");
    EXPECT_EQ(RecoverySourceRef(sources::FolderSource{"/a", "v", std::nullopt}).expected_selection_token(), std::nullopt);
    EXPECT_EQ(RecoverySourceRef(sources::DiskImageSource{"/a"}).expected_selection_token(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Tokens, hashed here independently

sources::SourceTokenKey key_of(std::uint8_t seed) {
    sources::SourceTokenKey key{};
    // Consecutive bytes from the seed, wrapping at 256: seed 7 gives 7, 8, 9 and so on. Keys from
    // neighbouring seeds differ in each byte.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

// Eight bytes, least significant first, whatever the byte order of the host: 4096 is 0x1000, so it
// becomes 00 10 followed by six zero bytes.
std::string le64(std::uint64_t n) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out;
}

// Pins the exact bytes under the hash, since another layout would turn down tokens already handed
// out. Texts are preceded by their length, so characters cannot move between neighbouring fields
// and still give the same digest.
TEST(SelectionToken, DigestOfTheListedFields) {
    const auto key = key_of(7);
    // The order is a fixed prefix, the raw key, one byte for the kind of source (01 for this
    // volume), then the framed texts and last the capacity. "macos:disk4" has 11 characters, hence
    // le64(11), and the le64(0) before the capacity is the absent last text, framed as a length
    // with nothing after it.
    const std::string input = std::string("oskavel/source-selection/v1") +
                              std::string(reinterpret_cast<const char*>(key.data()), key.size()) + std::string(1, '\x01') +
                              le64(3) + "vol" + le64(11) + "macos:disk4" + le64(2) + "id" + le64(0) + le64(4096);
    // The capacity is the fifth argument but the last field hashed, so the argument order is no
    // guide to the layout.
    EXPECT_EQ(sources::source_selection_token(key, false, "vol", "macos:disk4", 4096, "id", std::nullopt),
              digest::hex_lower(digest::sha256(input)));
    // Absent and empty, absent and zero, frame the same.
    EXPECT_EQ(sources::source_selection_token(key, true, "d", "macos:disk4", std::nullopt, std::nullopt, std::nullopt),
              sources::source_selection_token(key, true, "d", "macos:disk4", 0, std::string(), std::string()));
    // Each variant differs from the base in one input: the capacity, the locator, the media text,
    // the device flag or the key. If one of these fell out of the hash, its variant would equal
    // the base.
    const auto base = sources::source_selection_token(key, true, "d", "macos:disk4", 10, "m", std::nullopt);
    for (const auto& other : {sources::source_selection_token(key, true, "d", "macos:disk4", 11, "m", std::nullopt),
                              sources::source_selection_token(key, true, "d", "macos:disk5", 10, "m", std::nullopt),
                              sources::source_selection_token(key, true, "d", "macos:disk4", 10, "n", std::nullopt),
                              sources::source_selection_token(key, false, "d", "macos:disk4", 10, "m", std::nullopt),
                              sources::source_selection_token(key_of(8), true, "d", "macos:disk4", 10, "m", std::nullopt)})
        EXPECT_NE(other, base);
}

// ---------------------------------------------------------------------------------------------
// Live sources on the recorded machine

const std::string kReaderId = volumes::opaque_physical_device_id("macos", "macos:disk4");
// The card is the first partition of the disk behind kReaderId, so a test can resolve the same
// medium as a device or as a volume.
const std::string kCardId = volumes::opaque_volume_id("macos", "disk4s1");

TEST(LiveSource, ResolvesReferencesAndChecksTheirTokens) {
    auto machine = recorded_machine();
    const auto key = key_of(1);
    // The empty token does not stop the resolve: finding the source and checking its token are
    // separate steps, and a caller that needs the check must call validate_selection_token itself.
    auto device = sources::ResolvedLiveSource::resolve(machine.host, RecoverySourceRef(sources::PhysicalDeviceSource{kReaderId, ""}));
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_TRUE(device->is_device());
    const std::string token = device->selection_token(key);
    EXPECT_TRUE(device->validate_selection_token(token, key).has_value());
    // The token is lowercase hex and is compared with its case, so the same digits in capitals
    // must fail.
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // One character short, one too long, capitals, empty, a leading space, and a well-formed token
    // made with another key. They share one refusal, which does not tell the caller what was wrong
    // with the token.
    for (const std::string& bad : {token.substr(1), token + "0", upper, std::string(), " " + token,
                                   device->selection_token(key_of(2))}) {
        auto refused = device->validate_selection_token(bad, key);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  "The selected source contains replacement media or changed since it was selected. Refresh the device "
                  "list and explicitly reselect it");
    }

    // A volume mixes two levels. Its locator and media capacity belong to the whole disk, its
    // token capacity and raw path to the partition.
    auto volume = sources::ResolvedLiveSource::resolve(machine.host, RecoverySourceRef(sources::LogicalVolumeSource{kCardId, ""}));
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(volume->native_locator(), "macos:disk4");
    // The volume's own size, 2097152 bytes less than the medium's below. Mixing up the two would
    // bind the token to the wrong extent.
    EXPECT_EQ(volume->token_capacity_bytes(), 63862472704ull);
    EXPECT_EQ(volume->media_capacity_bytes(), 63864569856ull);
    EXPECT_EQ(volume->raw_device_path(), "/dev/rdisk4s1");

    // Cleared so that the check for no calls covers just the two refusals below: a folder or an
    // image must be turned away before a tool is run.
    machine.tools->calls.clear();
    EXPECT_EQ(sources::ResolvedLiveSource::resolve(machine.host, RecoverySourceRef(sources::FolderSource{"/a", {}, {}})).error(),
              "The selected source is not a live storage device");
    EXPECT_EQ(sources::ResolvedLiveSource::resolve(machine.host, RecoverySourceRef(sources::DiskImageSource{"/a"})).error(),
              "The selected source is not a live storage device");
    EXPECT_TRUE(machine.tools->calls.empty());
    // Only the part after the first 13 characters, the length of "macos:device:", is put in
    // capitals. The prefix stays valid, so the refusal must come from the rest of the identifier.
    std::string upper_id = kReaderId;
    std::transform(upper_id.begin() + 13, upper_id.end(), upper_id.begin() + 13, [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_physical_id(machine.host, upper_id).error(),
              "The physical-device identifier is invalid");
    // Now the identifier is well formed but the system lists no disks, which has to give a
    // different message from a malformed one. This comes last because it empties the device list
    // for later calls on this machine.
    machine.tools->physical.out = "<plist><dict/></plist>";
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_physical_id(machine.host, kReaderId).error(),
              "That physical device is no longer available. Refresh the device list and try again");
}

// A stored analysis knows its medium by identity and capacity, not by the identifier in the device
// list. The flag says whether the whole device or a volume on it is wanted.
TEST(LiveSource, ReFindsRecordedMediaByIdentity) {
    auto machine = recorded_machine();
    auto reader = sources::ResolvedLiveSource::resolve_physical_id(machine.host, kReaderId);
    ASSERT_TRUE(reader.has_value());
    const std::string identity = *reader->media_identity();
    const std::uint64_t media = *reader->media_capacity_bytes();

    auto found = sources::ResolvedLiveSource::resolve_analysis_media(machine.host, true, identity, media);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->id(), kReaderId);
    // The identity alone is not enough: a capacity one byte off counts as another medium.
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_analysis_media(machine.host, true, identity, media + 1).error(),
              "The physical medium from this analysis is not connected");
    // The volume search takes the same two values, read here from the whole device, so a volume is
    // matched by its backing medium and not by its own size.
    auto volume = sources::ResolvedLiveSource::resolve_analysis_media(machine.host, false, identity, media);
    ASSERT_TRUE(volume.has_value());
    EXPECT_EQ(volume->id(), kCardId);

    // A second mounted volume on the same disk: the smaller opaque identifier wins.
    machine.tools->info["disk4s2"].out = oskavel_test::read_fixture("inventory/machine/info/disk4s1.plist");
    auto& plist = machine.tools->info["disk4s2"].out;
    // Only the first "disk4s1" in the copied answer is renamed; the rest still describes the same
    // medium, which is what makes the new volume a second match.
    plist.replace(plist.find("disk4s1"), 7, "disk4s2");
    machine.tools->mount.out += "/dev/disk4s2 on /Volumes/CAM2 (msdos, local)\n";
    volume = sources::ResolvedLiveSource::resolve_analysis_media(machine.host, false, identity, media);
    ASSERT_TRUE(volume.has_value()) << volume.error();
    // The expected value is computed, because the order of opaque identifiers need not follow the
    // partition numbers. A fixed rule keeps the choice independent of the order of the mount
    // table.
    EXPECT_EQ(volume->id(), std::min(kCardId, volumes::opaque_volume_id("macos", "disk4s2")));

    // A fresh machine drops the second volume. With just the startup volume mounted, the disk is
    // still attached but offers no volume to return, and the message for a volume covers both
    // situations.
    machine = recorded_machine();
    machine.tools->mount.out = "/dev/disk3s1s1 on / (apfs)\n";
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_analysis_media(machine.host, false, identity, media).error(),
              "The physical medium from this analysis is not connected or has no visible logical volume");
}

// A paused acquisition is bound by scope, media identity, media capacity, the source's own
// capacity and, for a volume, its UUID. The values are taken from the live card, so each refusal
// below comes from the argument that was changed.
TEST(LiveSource, PausedAcquisitionBindings) {
    auto machine = recorded_machine();
    auto card = sources::ResolvedLiveSource::resolve_logical_id(machine.host, kCardId);
    ASSERT_TRUE(card.has_value());
    const std::string identity = *card->media_identity();
    const auto media = *card->media_capacity_bytes();
    const auto own = *card->token_capacity_bytes();
    const auto uuid = card->volume_uuid();

    // The next three bindings contradict themselves: a volume without a UUID, a device with one,
    // and a scope word in the wrong case. They must be refused on their arguments alone, before a
    // tool is run.
    machine.tools->calls.clear();
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_acquisition_media(machine.host, "logical_volume", identity, media, own, std::nullopt).error(),
              "The paused logical-volume acquisition has no durable volume UUID");
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_acquisition_media(machine.host, "physical_device", identity, media, media, uuid).error(),
              "The paused acquisition has an invalid source scope binding");
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_acquisition_media(machine.host, "Physical_Device", identity, media, media, std::nullopt).error(),
              "The paused acquisition has an invalid source scope binding");
    EXPECT_TRUE(machine.tools->calls.empty());

    auto found = sources::ResolvedLiveSource::resolve_acquisition_media(machine.host, "logical_volume", identity, media, own, uuid);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id(), kCardId);
    // A well-formed UUID that is not the card's. Identity and both capacities still match, so the
    // UUID alone must rule the volume out.
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_acquisition_media(machine.host, "logical_volume", identity, media, own,
                                                                     std::string("11111111-2222-3333-4444-555555555555")).error(),
              "The exact medium and volume for this paused acquisition are not connected");
    EXPECT_TRUE(sources::ResolvedLiveSource::resolve_acquisition_media(machine.host, "physical_device", identity, media, media, std::nullopt).has_value());
    // For a whole device the source's own capacity is the medium's. The volume's smaller size in
    // that place must match nothing, even though the medium is connected.
    EXPECT_EQ(sources::ResolvedLiveSource::resolve_acquisition_media(machine.host, "physical_device", identity, media, own, std::nullopt).error(),
              "The exact medium and volume for this paused acquisition are not connected");
}

// Consent to unknown encryption must fit the state just inspected: it is required when the
// inventory is incomplete and refused when the device is known to be unencrypted.
TEST(LiveSource, WholeMediaCarvePolicy) {
    // Starts from a device that may be carved without consent and applies one edit, so that a case
    // shows only what it changes.
    auto device = [](auto edit) {
        volumes::DiscoveredDevice d;
        d.device.recovery_ready = true;
        d.device.encryption_inventory_complete = true;
        d.device.whole_device_carve_supported = true;
        edit(d.device);
        return sources::ResolvedLiveSource(d);
    };
    const std::string unavailable = "Whole-media recovery is unavailable for the freshly inspected physical device state";
    struct Case {
        sources::ResolvedLiveSource source;
        bool consent;
        // None when the policy lets the carve go ahead.
        std::optional<std::string> refusal;
    };
    const auto no_edit = [](volumes::SourceDevice&) {};
    // The state that consent is meant for: the encryption inventory is unfinished, so carving is
    // not marked as supported, and no volume is listed.
    const auto incomplete = [](volumes::SourceDevice& d) { d.encryption_inventory_complete = false; d.whole_device_carve_supported = false; };
    // Here a volume is listed although the inventory is incomplete, and the carve flag stays set.
    // Consent does not help, and the answer is the general refusal.
    const auto incomplete_with_volume = [](volumes::SourceDevice& d) {
        d.encryption_inventory_complete = false;
        d.volumes.emplace_back();
    };
    for (const Case& c : std::vector<Case>{
             {sources::ResolvedLiveSource(volumes::DiscoveredVolume{}), false, "Whole-media recovery requires an explicitly selected physical device"},
             {sources::ResolvedLiveSource(volumes::DiscoveredVolume{}), true,
              "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device"},
             {device(no_edit), false, std::nullopt},
             {device(no_edit), true, "Unknown-encryption consent does not match this freshly inspected, known-unencrypted device"},
             {device([](volumes::SourceDevice& d) { d.failing_media = true; }), false, unavailable},
             {device([](volumes::SourceDevice& d) { d.recovery_ready = false; }), true, unavailable},
             {device([](volumes::SourceDevice& d) { d.contains_encrypted_volume = true; }), false,
              "Whole-media carving cannot recover file contents from known encrypted physical blocks. Unlock and scan a "
              "logical volume instead"},
             {device(incomplete), true, std::nullopt},
             {device(incomplete), false, "Confirm that encryption status is unknown before carving this entire physical device"},
             {device(incomplete_with_volume), true, unavailable},
             {device([](volumes::SourceDevice& d) { d.whole_device_carve_supported = false; }), false, unavailable},
         }) {
        // The outcome is compared first, and the message is read only if both sides are refusals,
        // since there is no error to read on a pass.
        auto checked = c.source.validate_whole_media_carve_policy(c.consent);
        EXPECT_EQ(checked.has_value(), !c.refusal.has_value()) << c.refusal.value_or("<pass>");
        if (!checked && c.refusal) {
            EXPECT_EQ(checked.error(), *c.refusal);
        }
    }
}

// A successful preparation may still leave the source mounted, so a caller has to ask quiesced()
// rather than take success to mean that the disk is offline.
TEST(LiveSource, PreparationOfDevicesAndVolumes) {
    auto machine = recorded_machine();
    auto internal = sources::ResolvedLiveSource::resolve_physical_id(
        machine.host, volumes::opaque_physical_device_id("macos", "macos:disk0"));
    ASSERT_TRUE(internal.has_value());
    auto guard = internal->prepare_for_scan(machine.host);
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(guard->quiesced());  // the startup disk cannot be taken offline
    // The same holds for a volume, here through the preparation for an acquisition instead of a
    // scan.
    auto root = sources::ResolvedLiveSource::resolve_logical_id(machine.host, volumes::opaque_volume_id("macos", "disk3s5"));
    ASSERT_TRUE(root.has_value());
    EXPECT_FALSE(root->prepare_for_acquisition(machine.host)->quiesced());

    // A device that was listed but could not be inspected still becomes a source. It is refused
    // only when prepared, with its stored reason placed after the general sentence.
    auto gone = sources::ResolvedLiveSource(macos_inventory::unavailable_device("disk7"));
    EXPECT_EQ(gone.prepare_for_scan(machine.host).error().message,
              "Unavailable physical device is unavailable for physical-device recovery: macOS listed this physical "
              "attachment but could not inspect its media. Reconnect it, then refresh");

    // A volume takes its whole backing disk offline, to be mounted again as the mount table shows it.
    auto card = sources::ResolvedLiveSource::resolve_logical_id(machine.host, kCardId);
    ASSERT_TRUE(card.has_value());
    // Resolving the card runs tools too; clearing here leaves only the calls made by the
    // preparation.
    machine.tools->calls.clear();
    auto offline = card->prepare_for_scan(machine.host);
    ASSERT_TRUE(offline.has_value()) << offline.error().message;
    EXPECT_TRUE(offline->quiesced());
    // Exactly one call, and it names the whole disk4 and not the card's partition disk4s1.
    EXPECT_EQ(machine.tools->calls_of("diskutil"), std::vector<std::string>{"diskutil unmountDisk /dev/disk4"});
    // The guard keeps what a later mount needs: the mount point, whether it was read-only, and the
    // restrictions.
    ASSERT_EQ(offline->mounted_volumes().size(), 1u);
    EXPECT_EQ(offline->mounted_volumes()[0].mount_point, "/Volumes/CAM (A)");
    EXPECT_EQ(offline->mounted_volumes()[0].read_only, false);
    EXPECT_EQ(offline->mounted_volumes()[0].restrictions, (std::vector<std::string>{"noatime", "nodev", "nosuid"}));
    offline->mark_source_disconnected();  // its mount point is not on this machine
    // The partition's own raw node is the one made readable, matching the raw path that the volume
    // reports.
    machine.nodes->readable = {"/dev/rdisk4s1"};
    EXPECT_TRUE(card->open_for_acquisition(machine.host).has_value());
}

// ---------------------------------------------------------------------------------------------
// Inventory refusals on their way to the page

// Each refusal reaches the page with the code it was made with. A volume label or a folder name is
// the user's own word: inside a message it must not pick the code ("Locked Photos" is no locked
// volume).
TEST(VolumeFailure, ReachesThePageWithTheCodeItWasMadeWith) {
    oskavel_tests::TempDir temp;
    // Made canonical because the path serves both as the key of the recorded df answer and as part
    // of the expected message. Temporary folders on macOS are often reached through a link, and
    // the two spellings would then differ. The folder's name holds "lock" on purpose, while the
    // expected code is "io".
    const std::string unlock = oskavel_core::base::paths::canonicalize(temp.mkdirs("Unlock later")).value();
    using Machine = oskavel_test::RecordedMachine;
    struct Case {
        const char* name;
        // Takes the machine so that a case can change the recorded answers before it provokes its
        // refusal.
        std::function<volumes::VolumeError(Machine&)> refusal;
        std::string message;
        std::string code;
        // True unless a case says otherwise; only the device that could not be inspected is not
        // worth another try.
        bool retryable = true;
    };
    // The refusal, or a text no case expects when there was none.
    const auto error_of = [](const auto& result) {
        return result ? volumes::VolumeError::of(volumes::Code::Unknown, "<no refusal>") : result.error();
    };
    // Resolved inside the case, after its edits, so the source carries the changed disk state. A
    // reader without a card or with locked storage still resolves, and the refusal comes from the
    // preparation.
    const auto reader = [](Machine& m) {
        return sources::ResolvedLiveSource(volumes::resolve_device_id(m.host, kReaderId).value());
    };
    const Case cases[] = {
        {"a tool complaint naming the user's folder",
         [&](Machine& m) {
             // The tool's line ends in a newline, and the expected message has none.
             m.tools->df[unlock] = Reply{.code = 1, .err = "df: " + unlock + ": Input/output error\n"};
             return error_of(volumes::resolve_source_path(m.host, unlock));
         },
         "Could not inspect the selected volume: df: " + unlock + ": Input/output error", "io"},
        {"a device gone since it was listed",
         [&](Machine& m) {
             m.tools->physical.out = "<plist><dict/></plist>";
             return error_of(volumes::resolve_device_id(m.host, kReaderId));
         },
         "That physical device is no longer available. Refresh the device list and try again", "sourceUnavailable"},
        {"a folder now on another volume",
         [&](Machine&) { return error_of(volumes::validate_resolved_volume_id(kCardId, kReaderId)); },
         "The selected folder now maps to a different volume. Reselect it before scanning", "sourceChanged"},
        {"raw reading refused on a volume labelled Locked",
         [&](Machine& m) {
             // Built by hand with only what the check needs: a label with "Locked" in it, raw
             // scanning allowed, and a node that is denied. The code must follow the denial and
             // not the label.
             volumes::DiscoveredVolume volume;
             volume.volume.label = "Locked Photos";
             volume.volume.raw_scan_supported = true;
             volume.raw_device_path = "/dev/rdisk4s1";
             m.nodes->denied = {"/dev/rdisk4s1"};
             return error_of(volumes::preflight_raw_read(m.host, volume));
         },
         "macOS denied read-only access to deleted sectors from Locked Photos. Enable Oskavel in System Settings > "
         "Privacy & Security > Full Disk Access, quit the app, and try again",
         "permissionDenied"},
        {"a device the system cannot inspect",
         [&](Machine& m) {
             const sources::ResolvedLiveSource gone(macos_inventory::unavailable_device("disk7"));
             return error_of(gone.prepare_for_scan(m.host));
         },
         "Unavailable physical device is unavailable for physical-device recovery: macOS listed this physical "
         "attachment but could not inspect its media. Reconnect it, then refresh",
         "sourceUnsupported", false},
        {"a reader with no card",
         [&](Machine& m) {
             m.tools->set_info("disk4", "MediaPresent", "<false/>");
             return error_of(reader(m).prepare_for_scan(m.host));
         },
         "SDXC Reader is unavailable for physical-device recovery: The reader is present, but macOS reports no media "
         "in it",
         "noMedia"},
        {"a device with locked storage",
         [&](Machine& m) {
             // Here the lock is real, set in the disk's own state, so this case does expect
             // "sourceLocked".
             m.tools->set_info("disk4", "Locked", "<true/>");
             return error_of(reader(m).prepare_for_scan(m.host));
         },
         "SDXC Reader is unavailable for physical-device recovery: This device contains locked storage. Unlock it in "
         "macOS, then refresh",
         "sourceLocked"},
        {"a volume named Locked Photos that will not unmount",
         [&](Machine& m) {
             auto& mounts = m.tools->mount.out;
             // Replaces the 16 characters of "/Volumes/CAM (A)" in the mount table. It has to
             // happen before the card is resolved below, so that the volume is seen under its new
             // name.
             mounts.replace(mounts.find("/Volumes/CAM (A)"), 16, "/Volumes/Locked Photos");
             // Makes the unmount fail with a text that names disk4; the expected message shows
             // "[physical device]" in its place.
             m.tools->action = [](const std::vector<std::string>&) {
                 return Reply{1, "", "Unmount of disk4 failed: at least one volume could not be unmounted\n"};
             };
             auto card = sources::ResolvedLiveSource::resolve_logical_id(m.host, kCardId).value();
             return error_of(card.prepare_for_scan(m.host));
         },
         "Could not temporarily unmount the source. Close files and apps using it, then try again: Unmount of "
         "[physical device] failed: at least one volume could not be unmounted",
         "busy"},
        {"a destination that is gone",
         [&](Machine& m) {
             // The card resolves normally; only the destination, a path that was never created, is
             // at fault.
             auto card = volumes::resolve_volume_id(m.host, kCardId).value();
             return error_of(volumes::destination_is_on_source(m.host, temp.file("gone"), card));
         },
         "The recovery destination is unavailable: No such file or directory (os error 2)", "destinationUnverified"},
    };
    for (const Case& c : cases) {
        // A new machine for each case, since the refusals edit the recorded answers and would
        // otherwise affect the cases after them.
        auto machine = recorded_machine();
        const auto record = sources::volume_failure(c.refusal(machine)).record();
        EXPECT_EQ(record.message, c.message) << c.name;
        EXPECT_EQ(record.code, c.code) << c.name << ": " << record.message;
        EXPECT_EQ(record.retryable, c.retryable) << c.name;
    }
}

}  // namespace
