// Workspaces and fingerprints against real loop devices through the Linux disk tools: a workspace
// on the source's disk is refused, one on another disk is accepted, and a live source is
// fingerprinted through the node the inventory's raw path names.
#include <gtest/gtest.h>

#include "filesystem/fingerprint.hpp"
#include "filesystem/workspace.hpp"
#include "linux_host/disk_tools.hpp"
#include "sources.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"
#include "volumes/discovery.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
namespace disk_tools = oskavel_desktop::linux_host::disk_tools;
namespace platform = oskavel_desktop::volumes::platform;
namespace sources = oskavel_desktop::sources;
namespace support = oskavel_tests::loop_devices;

constexpr std::uint64_t MiB = 1 << 20;

class LiveWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        auto other_loop = support::ext4_disk(scratch.path() + "/other.img", 16 * MiB, "other");
        ASSERT_TRUE(other_loop) << other_loop.error();
        other.emplace(std::move(*other_loop));
        auto disk = support::partitioned_ext4_disk(scratch.path() + "/source.img", 48 * MiB, {16, 16}, "part");
        ASSERT_TRUE(disk) << disk.error();
        source.emplace(std::move(disk->device));
        first_dir = scratch.mkdirs("first");
        other_dir = scratch.mkdirs("other");
        mount(disk->partitions[0], first_dir);
        mount(other->node(), other_dir);
    }

    void mount(const std::string& node, const std::string& directory) {
        auto mounted = support::Mounted::mount(node, directory);
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.push_back(std::move(*mounted));
    }

    std::optional<sources::ResolvedLiveSource> device_at(const std::string& directory) {
        auto devices = platform::list_discovered_devices(host);
        if (!devices) return std::nullopt;
        for (auto& device : *devices)
            for (const auto& volume : device.device.volumes)
                if (volume.mount_point == directory) return sources::ResolvedLiveSource(std::move(device));
        return std::nullopt;
    }

    oskavel_tests::TempDir scratch;
    std::optional<support::LoopDevice> other;
    std::optional<support::LoopDevice> source;
    std::string first_dir, other_dir;
    std::vector<support::Mounted> mounts;
    oskavel_desktop::volumes::Host host = disk_tools::host();
};

TEST_F(LiveWorkspace, WorkspaceMustLieOffTheSourceDisk) {
    auto device = device_at(first_dir);
    ASSERT_TRUE(device);
    oskavel_tests::TempDir unused;
    const std::string busy = other_dir + "/busy";
    ASSERT_EQ(::mkdir(busy.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((busy + "/inside").c_str(), 0700), 0);
    const std::string on_source = first_dir + "/ws";
    ASSERT_EQ(::mkdir(on_source.c_str(), 0700), 0);

    EXPECT_EQ(fs::validated_external_workspace(host, busy, *device), busy) << "a non-empty workspace is accepted";
    EXPECT_EQ(fs::validated_external_workspace(host, on_source, *device).error(),
              "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so "
              "deleted data is not overwritten");
    EXPECT_TRUE(fs::validated_external_workspace(host, other_dir + "/missing", *device)
                    .error()
                    .starts_with("Could not inspect the analysis workspace: "));
    EXPECT_EQ(fs::path_is_on_source_device(host, first_dir + "/not/yet/made", *device), true);
    EXPECT_EQ(fs::path_is_on_source_device(host, other_dir + "/not/yet", *device), false);

    EXPECT_TRUE(fs::verify_analysis_workspace_is_separate(host, busy, *device));
    EXPECT_EQ(fs::verify_analysis_workspace_is_separate(host, on_source, *device).error(),
              "The analysis workspace is on the source physical disk. Choose the original workspace on another drive");
}

TEST_F(LiveWorkspace, LiveFingerprintNamesTheLinuxNodeAndIsFoundAgain) {
    auto device = device_at(first_dir);
    ASSERT_TRUE(device);
    auto captured = fs::AnalysisSourceFingerprint::capture_live_source(host, *device);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->canonical_path, source->node());
    EXPECT_EQ(captured->backing_device_id, device->native_locator());
    EXPECT_TRUE(captured->backing_device_id->starts_with("macos:disk"));
    EXPECT_EQ(captured->source_kind, fs::PrivilegedSourceKind::PhysicalDevice);
    EXPECT_TRUE(captured->validate_current(host)) << "the medium is found again by identity and capacity";
}

}  // namespace
