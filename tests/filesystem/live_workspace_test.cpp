// Workspaces and fingerprints against real loop devices through the Linux disk tools: a workspace
// on the source's disk is refused, one on another disk is accepted, and a live source is
// fingerprinted through the node the inventory's raw path names.
#include <gtest/gtest.h>

#include "domain/filesystem/fingerprint.hpp"
#include "domain/filesystem/workspace.hpp"
#include "domain/sources.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
namespace disk_tools = oskavel_desktop::linux_host::disk_tools;
namespace support = oskavel_tests::loop_devices;

// Each test gets first_dir on the disk used as the source and other_dir on a different one. SetUp
// returns early on a skip or a failed assertion, and gtest then does not run the test body, so the
// bodies can dereference disks without checking it.
class LiveWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        auto made = support::live_disks(scratch.path());
        ASSERT_TRUE(made) << made.error();
        disks.emplace(std::move(*made));
        first_dir = disks->first_dir;
        other_dir = disks->other_dir;
    }

    // Declared before disks because members are destroyed in reverse order: the disks are made
    // under this path and must be gone before the directory is removed.
    oskavel_tests::TempDir scratch;
    std::optional<support::LiveDisks> disks;
    std::string first_dir, other_dir;
    oskavel_desktop::volumes::Host host = disk_tools::host();
};

TEST_F(LiveWorkspace, WorkspaceMustLieOffTheSourceDisk) {
    auto device = support::device_at(host, first_dir);
    ASSERT_TRUE(device);
    oskavel_tests::TempDir unused;
    // Given a subdirectory so that the acceptance below covers a workspace that already has
    // contents.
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
                    .text()
                    .starts_with("Could not inspect the analysis workspace: "));
    // None of the trailing components is created, so the answer has to come from what exists above
    // them, first_dir or other_dir.
    EXPECT_EQ(fs::path_is_on_source_device(host, first_dir + "/not/yet/made", *device), true);
    EXPECT_EQ(fs::path_is_on_source_device(host, other_dir + "/not/yet", *device), false);

    // The same two directories go through the second check, whose refusal speaks of the original
    // workspace instead of asking for an empty directory.
    EXPECT_TRUE(fs::verify_analysis_workspace_is_separate(host, busy, *device));
    EXPECT_EQ(fs::verify_analysis_workspace_is_separate(host, on_source, *device).error(),
              "The analysis workspace is on the source physical disk. Choose the original workspace on another drive");
}

TEST_F(LiveWorkspace, LiveFingerprintNamesTheLinuxNodeAndIsFoundAgain) {
    auto device = support::device_at(host, first_dir);
    ASSERT_TRUE(device);
    auto captured = fs::AnalysisSourceFingerprint::capture_live_source(host, *device);
    ASSERT_TRUE(captured) << captured.error();
    // One disk, two names: canonical_path is the loop device's Linux node, while backing_device_id
    // keeps the inventory's locator, which has the macos:disk prefix on Linux too.
    EXPECT_EQ(captured->canonical_path, disks->source.node());
    EXPECT_EQ(captured->backing_device_id, device->native_locator());
    EXPECT_TRUE(captured->backing_device_id->starts_with("macos:disk"));
    EXPECT_EQ(captured->source_kind, fs::PrivilegedSourceKind::PhysicalDevice);
    EXPECT_TRUE(captured->validate_current(host)) << "the medium is found again by identity and capacity";
}

}  // namespace
