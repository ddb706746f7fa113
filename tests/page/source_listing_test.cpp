// The source listings over a recorded machine, and the cache of live sources they keep.
#include "page/commands/source_listing.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/paths.hpp"
#include "domain/volumes/discovery.hpp"
#include "support/app_fixture.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace listing = oskavel_desktop::commands::source_listing;
namespace volumes = oskavel_desktop::volumes;
namespace sources = oskavel_desktop::sources;
namespace state_ns = oskavel_desktop::state;

// The approval text expected in permission_detail. It is compared whole, so a change of wording in
// the listing has to be made here too.
constexpr std::string_view kElevation = "Oskavel will ask macOS for administrator approval when raw recovery starts";

// Which kinds the cache holds now, by identifier.
std::map<std::string, bool> cached_kinds(const state_ns::AppState& state) {
    std::map<std::string, bool> out;
    // The lock is held until the map has been copied, so a caller must not hold it already. The
    // tests take this snapshot only before the cache is poisoned.
    auto cache = state.live_sources->lock();
    for (const auto& [id, source] : **cache) out[id] = source->is_device();
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own state
// and none sees sources cached by another.
class Listing : public testing::Test {
protected:
    state_ns::AppState state = oskavel_tests::make_state_without_catalog();
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
};

// The volumes are listed first, so that the device listing meets a cache that already holds
// entries; only then can the counts below show that it replaces devices and leaves volumes alone.
TEST_F(Listing, DevicesCarryTokensAndReplaceOnlyTheCachedDevices) {
    auto volumes_listed = listing::list_source_volumes(machine.host, state);
    ASSERT_TRUE(volumes_listed) << volumes_listed.error();
    auto devices = listing::list_recovery_sources(machine.host, state);
    ASSERT_TRUE(devices) << devices.error();
    // The expected values come straight from the inventory of the same host. Records are compared
    // by index, so the listing has to keep the inventory's order.
    auto inventory = volumes::macos_inventory::list_discovered_devices(machine.host).value();
    ASSERT_EQ(devices->size(), inventory.size());
    for (std::size_t i = 0; i < inventory.size(); ++i) {
        const auto& dto = (*devices)[i];
        EXPECT_EQ(dto.id, inventory[i].device.id);
        // The token is derived again from the inventory entry with the state's own secret; a
        // listing that signed with another key, or over other fields, would differ here.
        EXPECT_EQ(dto.selection_token, sources::ResolvedLiveSource(inventory[i]).selection_token(*state.source_token_secret));
        // A volume under its device is bound to the device's disk and medium, as the volume list binds it.
        for (const auto& volume : dto.volumes) {
            const auto listed = std::find_if(volumes_listed->begin(), volumes_listed->end(),
                                             [&](const volumes::SourceVolume& v) { return v.id == volume.id; });
            // A volume that only the device record shows is passed over; the tokens are compared
            // where both listings have the volume.
            if (listed != volumes_listed->end()) {
                EXPECT_EQ(volume.selection_token, listed->selection_token) << volume.id;
            }
        }
    }
    // Every device and every volume listed, each once, under its own identifier.
    const auto cached = cached_kinds(state);
    // The map is keyed by identifier, so a device and a volume sharing one would make the count
    // fall short: two devices and three volumes must give five keys.
    EXPECT_EQ(cached.size(), inventory.size() + volumes_listed->size());

    // A listing without devices removes the cached devices and keeps the volumes.
    machine.tools->physical.out = R"(<plist version="1.0"><dict><key>WholeDisks</key><array/></dict></plist>)";
    // An empty WholeDisks array is a successful answer with nothing in it, not an error, and it
    // must still clear the devices cached before.
    auto none = listing::list_recovery_sources(machine.host, state);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(listing::devices_json(*none), "[]");
    for (const auto& [id, is_device] : cached_kinds(state)) EXPECT_FALSE(is_device) << id;
    // The loop above would also pass on an empty cache; this count shows that the volumes are
    // still there.
    EXPECT_EQ(cached_kinds(state).size(), volumes_listed->size());

    // A poisoned cache does not fail the listing.
    oskavel_tests::poison(*state.live_sources);
    // This comes last because the poisoning lasts for the rest of the test, and cached_kinds needs
    // a lock it can take.
    EXPECT_TRUE(listing::list_source_volumes(machine.host, state));
}

// Each case starts from a default device and sets just the flags it is about. Approval is expected
// where acquisition or whole-device carving is supported without a raw read being possible, and
// its text then stands as the detail.
TEST(DeviceRecord, ElevationDetailsAndEncryptionEligibility) {
    struct Case {
        std::string name;
        void (*arrange)(volumes::SourceDevice&);
        bool requires_elevation;
        std::optional<std::string> permission_detail;
        // Expected true only for a device that is ready or can be acquired, with no volumes
        // listed, nothing known to be encrypted and the encryption inventory incomplete.
        bool carve_eligible;
    };
    const Case cases[] = {
        {"raw read possible keeps its own detail",
         [](volumes::SourceDevice& d) {
             // Compared with the case that sets acquisition_supported alone, the two further flags
             // turn both the approval and the carve eligibility from true to false.
             d.acquisition_supported = d.can_read_raw_device = d.encryption_inventory_complete = true;
             d.permission_detail = "Ready";
         },
         false, "Ready", false},
        {"blank own detail is null",
         [](volumes::SourceDevice& d) {
             d.acquisition_supported = d.can_read_raw_device = d.encryption_inventory_complete = true;
             // A detail of nothing but a space and a tab counts as none, so the page gets null
             // instead of a blank line.
             d.permission_detail = " \t";
         },
         false, std::nullopt, false},
        {"whole-device carving alone needs approval",
         [](volumes::SourceDevice& d) { d.whole_device_carve_supported = true; }, true, std::string(kElevation), false},
        {"unknown encryption, nothing encrypted",
         [](volumes::SourceDevice& d) { d.acquisition_supported = true; }, true, std::string(kElevation), true},
        {"an encrypted volume",
         [](volumes::SourceDevice& d) { d.acquisition_supported = d.contains_encrypted_volume = true; }, true,
         std::string(kElevation), false},
        {"eligible whole medium without volumes",
         [](volumes::SourceDevice& d) { d.recovery_ready = true; }, false, std::nullopt, true},
        {"eligible whole medium with a volume",
         [](volumes::SourceDevice& d) {
             d.recovery_ready = true;
             // One default volume is enough: the case before differs only in having none, and is
             // eligible.
             d.volumes.emplace_back();
         },
         false, std::nullopt, false},
    };
    // Both sides of the token comparison below use this same key, so the outcome does not depend
    // on its value.
    const state_ns::SourceTokenSecret key{};
    for (const Case& c : cases) {
        volumes::DiscoveredDevice device;
        device.device.id = "macos:device:00000000000000000000000000000000";
        device.native_locator = "macos:disk4";
        c.arrange(device.device);
        const auto dto = listing::physical_device_for_frontend(device, key);
        EXPECT_EQ(dto.requires_elevation, c.requires_elevation) << c.name;
        EXPECT_EQ(dto.permission_detail, c.permission_detail) << c.name;
        EXPECT_EQ(dto.unknown_encryption_carve_eligible, c.carve_eligible) << c.name;
    }

    volumes::DiscoveredDevice device;
    device.device.id = "macos:device:0";
    device.device.label = "Card";
    // The number 5 has to come out as the word unsupportedComposite in the JSON below.
    device.device.availability = 5;
    // Blank text becomes null here as well, while the availability detail, which has content, is
    // passed on.
    device.device.encryption_detail = "  ";
    device.device.availability_detail = "Composite";
    device.device.internal = true;
    device.device.mount_points = {"/Volumes/A"};
    oskavel_core::base::json::Writer out;
    listing::physical_device_for_frontend(device, key).write_json(out);
    // The token is computed and spliced into the expected text. The rest is compared character by
    // character, so the order of the keys and the explicit nulls are part of what the page relies
    // on.
    const std::string token = sources::ResolvedLiveSource(device).selection_token(key);
    EXPECT_EQ(out.str(),
              R"({"id":"macos:device:0","selectionToken":")" + token +
                  R"(","label":"Card","model":null,"capacityBytes":null,"removable":false,"internal":true,)"
                  R"("solidState":null,"systemDisk":false,"readOnly":false,"containsEncryptedVolume":false,)"
                  R"("encryptionInventoryComplete":false,"encryptionDetail":null,"failingMedia":false,)"
                  R"("acquisitionSupported":false,"unknownEncryptionCarveEligible":false,"connection":null,)"
                  R"("availability":"unsupportedComposite","availabilityDetail":"Composite","analysisSupported":false,)"
                  R"("wholeDeviceCarveSupported":false,"canReadRawDevice":false,"requiresElevation":false,)"
                  R"("permissionDetail":null,"mountPoints":["/Volumes/A"],"volumes":[]})");
}

TEST_F(Listing, ResolvingAFolderTwiceGivesOneTokenAndOneEntry) {
    oskavel_tests::TempDir temp;
    // The path is made canonical first because selected_path is compared with it; a symbolic link
    // on the way to the temporary directory would otherwise make them differ.
    const std::string folder = oskavel_core::base::paths::canonicalize(temp.mkdirs("DCIM")).value();
    machine.tools->place(folder, "/dev/disk4s1", "/Volumes/CAM (A)");
    // The first call has a trailing slash and the second has none; both must lead to the same
    // token, and selected_path drops the slash.
    auto first = listing::resolve_source_volume(machine.host, {folder + "/"}, state);
    ASSERT_TRUE(first) << first.error();
    auto second = listing::resolve_source_volume(machine.host, {folder}, state);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->selected_path, folder);
    ASSERT_TRUE(first->volume.selection_token);
    EXPECT_EQ(first->volume.selection_token, second->volume.selection_token);
    // The whole map is compared: one entry after two calls, under the volume's identifier, with
    // false because it is not a device.
    EXPECT_EQ(cached_kinds(state), (std::map<std::string, bool>{{first->volume.id, false}}));

    // A refusal keeps the code the inventory made it with.
    struct Refusal {
        std::string path, shown;
    };
    for (const Refusal& c : {Refusal{"relative", "io: The selected source path must be absolute"},
                             Refusal{folder + "/gone", "sourceUnavailable: The selected source is unavailable or "
                                                       "unreadable: No such file or directory (os error 2)"}}) {
        const auto refused = listing::resolve_source_volume(machine.host, {c.path}, state);
        ASSERT_FALSE(refused) << c.path;
        const auto record = refused.error().record();
        EXPECT_EQ(record.code + ": " + record.message, c.shown);
    }
}

TEST_F(Listing, TheWriteCheckIsMadeOnlyInAFolderOffTheSourceDisk) {
    oskavel_tests::TempDir temp;
    const std::string folder = oskavel_core::base::paths::canonicalize(temp.mkdirs("Recovered")).value();
    machine.tools->place(folder, "/dev/disk5s1", "/Volumes/BACKUP");
    const auto plain = listing::resolve_source_volume(machine.host, {folder}, state);
    ASSERT_TRUE(plain) << plain.error();
    // The disk's identifier is taken from a first resolve without a write check, so that the last
    // case can name the very disk the folder lies on.
    const std::string disk = plain->volume.physical_device_id;
    ASSERT_FALSE(disk.empty());

    struct Case {
        std::string name;
        std::optional<std::string> source_disk;
        bool tried;  // whether a trial file was made (and removed) in the folder
    };
    for (const Case& c : {Case{"no source named", std::nullopt, true}, Case{"another disk is the source", "disk-other", true},
                          Case{"the folder lies on the source's disk", disk, false}}) {
        // The trial file is gone again before the call returns, so only a watch can tell that it
        // existed. Non-blocking, because in the last case no event comes and a blocking read would
        // hang. Each case opens its own watch, so events of an earlier one do not count.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
        const auto resolved = listing::resolve_source_volume(machine.host, {folder, true, c.source_disk}, state);
        char events[4096];
        const bool created = read(watch, events, sizeof events) > 0;
        close(watch);
        ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
        EXPECT_EQ(created, c.tried) << c.name;
        // A check that was skipped is not reported as a refusal either: the field stays empty in
        // all three cases.
        EXPECT_FALSE(resolved->write_refusal) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name;
    }
}

// Two entries share a mount point apart from the trailing slash, and the later identifier is
// expected to win. The entry without a mount point and the device must never be the answer.
TEST(CachedVolume, LongestMountPointComponentWise) {
    state_ns::LiveSourceMap cache;
    auto add = [&](const std::string& id, std::optional<std::string> mount_point) {
        volumes::DiscoveredVolume volume;
        volume.volume.id = id;
        volume.volume.mount_point = std::move(mount_point);
        cache[id] = std::make_shared<const sources::ResolvedLiveSource>(volume);
    };
    add("a-root", "/");
    add("b-data", "/Volumes/Data");
    add("c-none", std::nullopt);
    add("d-data-again", "/Volumes/Data/");
    volumes::DiscoveredDevice device;
    device.device.id = "e-device";
    cache["e-device"] = std::make_shared<const sources::ResolvedLiveSource>(device);

    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    // "/Volumes/Data2/x" begins with the text "/Volumes/Data" but has a different second
    // component, so it falls back to the volume mounted at "/".
    for (const Case& c : {Case{"/Volumes/Data/x", "d-data-again"}, Case{"/Volumes/Data2/x", "a-root"},
                          Case{"/Volumes/Data", "d-data-again"}, Case{"/tmp", "a-root"}}) {
        auto found = sources::cached_volume_for_path(cache, c.path);
        EXPECT_EQ(found ? std::optional(found->volume.id) : std::nullopt, c.id) << c.path;
    }
    // With the root volume gone, nothing covers "/tmp", and the lookup gives null instead of some
    // other entry.
    cache.erase("a-root");
    EXPECT_FALSE(sources::cached_volume_for_path(cache, "/tmp"));
}

}  // namespace
