// The medium a privileged request binds, from a device or a volume the inventory resolved.
#include "domain/source_identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/protocol/validation.hpp"
#include "records/valid_requests.hpp"

namespace {

namespace source_identity = oskavel_desktop::source_identity;
namespace volumes = oskavel_desktop::volumes;
using oskavel_desktop::sources::ResolvedLiveSource;

// Both sizes are whole multiples of 512: 62,533,296 sectors here and 62,498,048 for kVolume. The
// last test relies on that when it sends kVolume as a sector-aligned image size.
constexpr std::uint64_t kDisk = 32'017'047'552;
constexpr std::uint64_t kVolume = 31'999'000'576;  // smaller than the disk that holds it
const std::string kMedia = valid_requests::kSourceMedia;

// One argument fills both the device's own capacity and its media capacity, so a device row cannot
// show which of the two is read. An empty optional means the capacity was not reported, while 0
// means it was reported as zero, and the tests expect a different refusal for each.
ResolvedLiveSource device(std::optional<std::uint64_t> capacity, std::optional<std::string> media) {
    volumes::DiscoveredDevice d;
    d.device.capacity_bytes = capacity;
    d.device.id = "macos:disk4";
    d.media_capacity_bytes = capacity;
    d.native_locator = "macos:disk4";
    d.whole_disk_identifier = "disk4";
    d.raw_device_path = "/dev/rdisk4";
    d.media_identity = std::move(media);
    return ResolvedLiveSource(d);
}

// The volume's own capacity stays at kVolume whatever is passed in, so a capacity refusal for a
// volume must come from the medium behind it. The media identity is fixed too, which means no
// volume row reaches the missing-identity refusal.
ResolvedLiveSource volume(std::optional<std::uint64_t> media_capacity, std::optional<std::string> uuid) {
    volumes::DiscoveredVolume v;
    v.volume.capacity_bytes = kVolume;
    v.native_locator = "disk4s1";
    v.raw_device_path = "/dev/rdisk4s1";
    v.backing_locator = "macos:disk4";
    v.volume_uuid = std::move(uuid);
    v.media_identity = kMedia;
    v.media_capacity_bytes = media_capacity;
    return ResolvedLiveSource(v);
}

// Rows with two defects pin the order of the checks: a missing or zero capacity is reported before
// a missing media identity.
TEST(PrivilegedSourceIdentity, RefusesSourcesThatCannotBeBoundInOrder) {
    const std::string no_capacity =
        "The selected source did not report a stable capacity. Refresh the device list and reselect it before "
        "requesting administrator access";
    const std::string zero = "The selected source reported an invalid zero-byte capacity. Refresh the device list and "
                             "reselect it";
    const std::string no_identity = "The selected source did not report a stable media identity. Oskavel cannot safely "
                                    "request administrator access for this device";
    struct Row {
        std::string name;
        ResolvedLiveSource source;
        std::string refusal;
    };
    const std::vector<Row> rows = {
        {"neither capacity nor identity", device(std::nullopt, std::nullopt), no_capacity},
        {"no capacity", device(std::nullopt, kMedia), no_capacity},
        {"zero capacity and no identity", device(0, std::nullopt), zero},
        {"no identity", device(kDisk, std::nullopt), no_identity},
        {"volume on a medium of unknown size", volume(std::nullopt, "U"), no_capacity},
        {"volume on a medium of zero bytes", volume(0, "U"), zero},
    };
    for (const Row& row : rows) {
        auto identity = source_identity::source_identity_for(row.source);
        // A fatal assertion leaves the test here, so error() below is read only from a result that
        // holds a refusal.
        ASSERT_FALSE(identity.has_value()) << row.name;
        EXPECT_EQ(identity.error(), row.refusal) << row.name;
    }
}

TEST(PrivilegedSourceIdentity, BindsTheWholeDiskAndItsCapacity) {
    auto from_device = source_identity::source_identity_for(device(kDisk, kMedia));
    ASSERT_TRUE(from_device.has_value()) << from_device.error();
    EXPECT_EQ(*from_device, (oskavel_desktop::protocol::PrivilegedSourceIdentity{
                                "macos:disk4", kDisk, kMedia, std::nullopt}));

    // The letters are in mixed case on purpose for the comparison below: folding the UUID to
    // either case would change it and fail the test.
    const std::string uuid = "6e1f2a3b-0000-4c5d-8E9F-0123456789AB";
    auto from_volume = source_identity::source_identity_for(volume(kDisk, uuid));
    ASSERT_TRUE(from_volume.has_value()) << from_volume.error();
    EXPECT_EQ(from_volume->backing_device_id, "macos:disk4") << "the disk behind the volume, not the volume";
    EXPECT_EQ(from_volume->capacity_bytes, kDisk) << "the medium's capacity, which the broker compares with the disk";
    EXPECT_EQ(from_volume->volume_uuid, uuid) << "unchanged, in the case the inventory reports";
    // A volume without a UUID is still bound. The missing value is carried through as an empty
    // optional and is not refused the way a missing capacity is.
    EXPECT_EQ(source_identity::source_identity_for(volume(kDisk, std::nullopt))->volume_uuid, std::nullopt);

    // A volume smaller than its disk can then be imaged: its own sector-aligned size lies within the
    // bound medium. With the volume's own capacity bound instead, the broker would find the medium
    // changed for every volume.
    auto acquire = valid_requests::acquire(valid_requests::volume_job());
    // This replaces the job's stock identity, so the bound capacity becomes kDisk instead of
    // kDiskCapacity. The backing device and the media identity keep the same values.
    acquire.job.source_identity = *from_volume;
    // acquire() filled in kDiskCapacity. The volume's 31,999,000,576 bytes take its place and stay
    // below the bound 32,017,047,552.
    acquire.source_capacity_bytes = kVolume;
    // The time is passed in as kNow, the base from which request() sets its expiry, so the result
    // does not depend on the clock of the machine running the test.
    const auto checked = oskavel_desktop::protocol::validate_at(valid_requests::request({acquire}),
                                                                           valid_requests::kNow);
    EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
}

}  // namespace
