/*
 * Checks how a volume or device found earlier is judged when it is looked for again: Present,
 * Disconnected or Unknown. Each test starts from a Recorded fixture, which takes a card and its
 * reader from a recorded inventory, then alters one side, either the tool's replies and device
 * nodes or the remembered card and reader, and asks for a verdict. Disconnected needs evidence
 * that the medium is gone or is another one, while a tool that fails or answers unreadably leaves
 * Unknown. The last tests swap in real child processes to check the time limit and the reading of
 * large output.
 */
#include "domain/volumes/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "domain/volumes/discovery.hpp"
#include "support/recorded_tools.hpp"

namespace {

namespace volumes = oskavel_desktop::volumes;
namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;
namespace tools = oskavel_desktop::volumes::tools;
using oskavel_test::recorded_machine;
using oskavel_test::Reply;
using volumes::RawDevicePresence;
using namespace std::chrono_literals;

// The remembered state comes from the same recorded machine that later answers the presence
// checks, so an untouched fixture describes one unchanged medium. A test that needs a clean start
// builds a new one, because changes made through set() stay in the machine.
struct Recorded {
    oskavel_test::RecordedMachine machine = recorded_machine();
    volumes::DiscoveredVolume card;
    volumes::DiscoveredDevice reader;

    Recorded() {
        auto listed = macos_inventory::list_discovered_volumes(machine.host);
        card = *std::find_if(listed->begin(), listed->end(), [](const auto& v) { return v.native_locator == "disk4s1"; });
        auto devices = macos_inventory::list_discovered_devices(machine.host);
        reader = *std::find_if(devices->begin(), devices->end(), [](const auto& d) { return d.whole_disk_identifier == "disk4"; });
        // The checks look for these raw nodes first; without them each verdict would be
        // Disconnected before a tool is asked.
        machine.nodes->present = {"/dev/rdisk4s1", "/dev/rdisk4"};
        // The two listings above ran tools of their own. Emptying the log lets tests compare just
        // the calls that a presence check makes.
        machine.tools->calls.clear();
    }
    // Changes one key of a recorded disk's information.
    void set(const std::string& id, const std::string& key, const std::string& element) {
        machine.tools->set_info(id, key, element);
    }
};

TEST(VolumePresence, SameMediumIsPresent) {
    Recorded r;
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Present);
    // The order and spelling are part of the check: first the volume through its raw node, then
    // the whole disk behind it through the plain node. The second answer is what exposes a
    // different card with an equal volume.
    EXPECT_EQ(r.machine.tools->calls_of("diskutil info"),
              (std::vector<std::string>{"diskutil info -plist /dev/rdisk4s1", "diskutil info -plist /dev/disk4"}));
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(r.machine.host, r.reader), RawDevicePresence::Present);
}

TEST(VolumePresence, MissingNodeIsDisconnectedWithoutRunningATool) {
    Recorded r;
    r.machine.nodes->present.clear();
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Disconnected);
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(r.machine.host, r.reader), RawDevicePresence::Disconnected);
    EXPECT_TRUE(r.machine.tools->calls.empty());
}

// One deviation from the recording: id picks the disk whose information is altered, key the entry
// and element its new plist value. The volume field is the verdict expected for the card.
struct Change {
    const char* name;
    std::string id, key, element;
    RawDevicePresence volume;
};

class VolumeChanges : public testing::TestWithParam<Change> {};

TEST_P(VolumeChanges, AreJudged) {
    Recorded r;
    r.set(GetParam().id, GetParam().key, GetParam().element);
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), GetParam().volume);
}

// A readable value that differs from the recording proves another medium and gives Disconnected.
// An unreadable one depends on the key: a bad identifier or UUID leaves Unknown, but a missing
// capacity is passed over and the card stays Present. The last row alters disk4 rather than
// disk4s1, so the volume's own details all match and only the whole disk's device path gives the
// swap away.
INSTANTIATE_TEST_SUITE_P(
    Recorded, VolumeChanges,
    testing::Values(
        Change{"ReattachedUnderAnotherName", "disk4s1", "DeviceIdentifier", "<string>disk5s1</string>",
               RawDevicePresence::Disconnected},
        Change{"DevPrefixIsIgnored", "disk4s1", "DeviceIdentifier", "<string>/dev/disk4s1</string>",
               RawDevicePresence::Present},
        Change{"IdentifierNotAText", "disk4s1", "DeviceIdentifier", "<integer>4</integer>", RawDevicePresence::Unknown},
        Change{"OtherBackingDisk", "disk4s1", "ParentWholeDisk", "<string>disk9</string>", RawDevicePresence::Disconnected},
        Change{"OtherCapacity", "disk4s1", "TotalSize", "<integer>1</integer>", RawDevicePresence::Disconnected},
        Change{"CapacityNotReported", "disk4s1", "TotalSize", "<string>n/a</string>", RawDevicePresence::Present},
        Change{"Reformatted", "disk4s1", "VolumeUUID", "<string>11111111-2222-3333-4444-555555555555</string>",
               RawDevicePresence::Disconnected},
        Change{"UuidUnreadable", "disk4s1", "VolumeUUID", "<string>n/a</string>", RawDevicePresence::Unknown},
        Change{"AnotherCardOfTheSameSize", "disk4", "DeviceTreePath", "<string>IODeviceTree:/arm-io/sdhc2</string>",
               RawDevicePresence::Disconnected}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST(VolumePresence, ToolFailuresAndMissingIdentity) {
    Recorded r;
    // A failed query counts as Disconnected only when its text says the disk was not found,
    // whether on standard error or standard output and whatever the capitals. "Resource busy", a
    // hang or output that is no plist says nothing about the medium, hence Unknown.
    r.machine.tools->info["disk4s1"] = Reply{.code = 1, .err = "Could Not Find Disk: /dev/rdisk4s1"};
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Disconnected);
    r.machine.tools->info["disk4s1"] = Reply{.code = 1, .out = "Unable to find disk"};
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Disconnected);
    r.machine.tools->info["disk4s1"] = Reply{.code = 1, .err = "Resource busy"};
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Unknown);
    r.machine.tools->info["disk4s1"] = Reply{.hangs = true};
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Unknown);
    r.machine.tools->info["disk4s1"] = Reply{.out = "not a plist"};
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Unknown);

    Recorded fresh;
    // With no recorded identity there is nothing to compare against, so even a medium that is
    // still attached cannot be confirmed.
    fresh.card.media_identity.reset();
    EXPECT_EQ(macos_inventory::raw_device_presence(fresh.machine.host, fresh.card), RawDevicePresence::Unknown);
    fresh.reader.media_identity.reset();
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(fresh.machine.host, fresh.reader), RawDevicePresence::Unknown);
    // The whole disk cannot be asked about: undecided, even when it "could not be found".
    fresh = Recorded();
    fresh.machine.tools->info["disk4"] = Reply{.code = 1, .err = "Could not find disk: /dev/disk4"};
    EXPECT_EQ(macos_inventory::raw_device_presence(fresh.machine.host, fresh.card), RawDevicePresence::Unknown);
}

// The device check is stricter than the volume check. A reported name with the /dev/ prefix or a
// capacity that is no number gives Disconnected here, whereas the same changes on a volume leave
// it Present. A capacity that was never recorded also counts as a mismatch.
TEST(DevicePresence, NameAndCapacityRules) {
    Recorded r;
    r.set("disk4", "DeviceIdentifier", "<string>/dev/disk4</string>");
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(r.machine.host, r.reader), RawDevicePresence::Disconnected);
    Recorded lost;
    lost.set("disk4", "TotalSize", "<string>gone</string>");
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(lost.machine.host, lost.reader), RawDevicePresence::Disconnected);
    Recorded unrecorded;
    unrecorded.reader.media_capacity_bytes.reset();
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(unrecorded.machine.host, unrecorded.reader),
              RawDevicePresence::Disconnected);
    Recorded renamed;
    renamed.reader.native_locator = "macos:disk5";
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(renamed.machine.host, renamed.reader), RawDevicePresence::Disconnected);
}

TEST(VolumePresence, RecordedNameMustBeADiskName) {
    Recorded r;
    // The prefix is tolerated in the tool's reply, but not in the name that was recorded.
    r.card.native_locator = "/dev/disk4s1";
    EXPECT_EQ(macos_inventory::presence_from_disk_info(r.machine.host, oskavel_core::base::json::Value{}, r.card),
              RawDevicePresence::Unknown);
}

// The disk tool as a real process, run by a script, for the limits that only a real child shows.
class ScriptedDiskutil final : public tools::ToolRunner {
public:
    ScriptedDiskutil(std::string script, std::shared_ptr<tools::ToolRunner> rest)
        : script_(std::move(script)), rest_(std::move(rest)) {}
    oskavel_core::base::errors::IoResult<tools::Output> run(const tools::Invocation& invocation) override {
        // Only the disk tool is replaced; other programs still get their recorded replies.
        if (invocation.program != tools::diskutil_path) return rest_->run(invocation);
        // Copying the invocation keeps its remaining settings in force for the shell.
        tools::Invocation shell = invocation;
        shell.program = "/bin/sh";
        // After -c and the script, sh takes "diskutil" as $0 and the last argument, the disk's
        // node, as $1, which lets a script answer by disk.
        shell.args = {"-c", script_, "diskutil", invocation.args.back()};
        return real_.run(shell);
    }

private:
    std::string script_;
    std::shared_ptr<tools::ToolRunner> rest_;
    tools::ProcessToolRunner real_;
};

TEST(PresenceWithRealChildren, AHungToolIsKilledWithinTheBound) {
    Recorded r;
    r.machine.host.tools = std::make_shared<ScriptedDiskutil>("sleep 30", r.machine.tools);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Unknown);
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(r.machine.host, r.reader), RawDevicePresence::Unknown);
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Covers both checks together, so each may take its full time limit. The script sleeps 30
    // seconds per call, so reaching 30 would mean that a child was left to finish.
    EXPECT_GE(elapsed, 4s);
    EXPECT_LT(elapsed, 30s) << "waited for the tool's own end";
}

TEST(PresenceWithRealChildren, AToolThatFillsItsPipeBeforeExitingIsStillRead) {
    Recorded r;
    const std::string fixtures = std::string(OSKAVEL_FIXTURES_DIR) + "/inventory/machine/info/";
    // 256 KiB of trailing white space: more than a pipe holds before anyone reads it.
    const std::string script = "case \"$1\" in *disk4s1) cat '" + fixtures + "disk4s1.plist';; *) cat '" + fixtures +
                               "disk4.plist';; esac; head -c 262144 /dev/zero | tr '\\0' ' '";
    r.machine.host.tools = std::make_shared<ScriptedDiskutil>(script, r.machine.tools);
    EXPECT_EQ(macos_inventory::raw_device_presence(r.machine.host, r.card), RawDevicePresence::Present);
    EXPECT_EQ(macos_inventory::physical_device_presence_impl(r.machine.host, r.reader), RawDevicePresence::Present);
}

}  // namespace
