// The imaging tests' workspace: a real directory that a recorded machine places on a volume of its
// own, with the identity captured for it as the user's choice would be; and the device they image.
// The commands tests that resume imaging jobs use them too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/paths.hpp"
#include "domain/destinations.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/inventory.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace oskavel_test::imaging {

inline const std::string kMedia(64, '7');

// The recorded whole disk disk9 (raw node /dev/rdisk9) with `capacity` bytes of media `media`.
inline oskavel_desktop::sources::ResolvedLiveSource device(std::optional<std::uint64_t> capacity,
                                                           std::optional<std::string> media = kMedia) {
    oskavel_desktop::volumes::DiscoveredDevice d;
    d.device.id = "macos:device:00000000000000000000000000000009";
    d.media_capacity_bytes = capacity;
    d.media_identity = std::move(media);
    d.raw_device_path = "/dev/rdisk9";
    d.native_locator = "macos:disk9";
    d.whole_disk_identifier = "disk9";
    return oskavel_desktop::sources::ResolvedLiveSource(d);
}

// work/ below a temporary directory, placed on /dev/disk4s1 ("/Volumes/CAM (A)") unless the test
// places it elsewhere.
class WorkspaceTest : public testing::Test {
public:
    void SetUp() override { place_workspace("/dev/disk4s1", "/Volumes/CAM (A)"); }

    // Makes work/ and places it on the volume `node` mounted at `mount_point`, its identity captured.
    void place_workspace(const std::string& node, const std::string& mount_point) {
        root = oskavel_core::base::paths::canonicalize(temp.path()).value();
        workspace = root + "/work";
        std::filesystem::create_directories(workspace);
        machine.tools->place(workspace, node, mount_point);
        auto captured = oskavel_desktop::destinations::capture_recovery_destination_identity(machine.host, workspace);
        ASSERT_TRUE(captured) << captured.error();
        workspace_identity = *captured;
    }

    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    oskavel_tests::TempDir temp;
    std::string root, workspace;
    oskavel_desktop::destinations::RecoveryDestinationIdentity workspace_identity;
};

}  // namespace oskavel_test::imaging
