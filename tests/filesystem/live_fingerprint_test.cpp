/*
 * Captures fingerprints of live disks from loop devices that stand behind macOS-style disk names.
 * Each test attaches the fixture's image, builds a host that maps a raw name to the loop node and
 * a source that carries the same raw name, and passes both to capture_live_source. The tests cover
 * a capture that still matches after the disk returns under another name, the refusals for
 * unusable sources, and the wording when the node may not be read. The raw name given to the host
 * and the disk name given to the source have to agree, or the node is not found.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "domain/filesystem/fingerprint.hpp"
#include "domain/sources.hpp"
#include "fixtures.hpp"
#include "support/loop_devices.hpp"

namespace {

namespace tools = oskavel_desktop::volumes::tools;
namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
using oskavel_desktop::filesystem::AnalysisSourceFingerprint;
using oskavel_desktop::sources::ResolvedLiveSource;
using oskavel_tests::loop_devices::LoopDevice;
using namespace filesystem_tests;

// The inventory's "/dev/rdiskN" names mapped to real nodes, as the Linux host maps them. The
// preflight's open always passes, so that what follows it is what a test sees.
class MappedNodes final : public tools::DeviceNodes {
public:
    explicit MappedNodes(std::map<std::string, std::string> names) : names_(std::move(names)) {}
    // Hands out a descriptor of /dev/null whatever is asked for, so a refusal seen by a test comes
    // from a later step that opens the mapped node.
    errors::IoResult<files::UniqueFd> open_read_only(const std::string&) override {
        return files::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    errors::IoResult<void> examine(const std::string&) override { return {}; }
    // A name without a mapping comes back unchanged, which leaves a path that does not exist on
    // Linux and makes a later open fail.
    std::string node_path(const std::string& path) override {
        auto found = names_.find(path);
        return found == names_.end() ? path : found->second;
    }

private:
    std::map<std::string, std::string> names_;
};

// The host has no tool runner, so these tests hold only while a capture runs no disk command.
tools::Host mapped_host(const std::string& raw, const std::string& node) {
    return tools::Host{nullptr, std::make_shared<MappedNodes>(std::map<std::string, std::string>{{raw, node}})};
}

// Derives every name from the disk: "disk9" gives the raw path "/dev/rdisk9" and the locator
// "macos:disk9". The media identity is the same for each disk unless a test passes another, so two
// disk numbers can stand for one medium.
ResolvedLiveSource device(const std::string& disk, std::optional<std::uint64_t> capacity,
                          std::optional<std::string> media = std::string(64, '7')) {
    oskavel_desktop::volumes::DiscoveredDevice d;
    d.device.id = "macos:device:" + disk;
    d.device.label = "Test disk";
    d.device.recovery_ready = true;
    d.device.analysis_supported = true;
    d.media_capacity_bytes = capacity;
    d.raw_device_path = "/dev/r" + disk;
    d.native_locator = "macos:" + disk;
    d.whole_disk_identifier = disk;
    d.media_identity = std::move(media);
    return ResolvedLiveSource(std::move(d));
}

// Gives each test a fresh image of 8 MiB whose first 70000 bytes hold a pattern, so a sample of
// the start has content to digest.
class LiveFingerprint : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
        image_ = dir_.file("disk.img");
        ASSERT_TRUE(oskavel_tests::loop_devices::make_image(image_, kSize));
        const int fd = ::open(image_.c_str(), O_WRONLY);
        const std::string head = pattern(70000);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ::close(fd);
    }
    static constexpr std::uint64_t kSize = 8 << 20;
    oskavel_tests::TempDir dir_;
    std::string image_;
};

TEST_F(LiveFingerprint, CapturesTheLinuxNodeAndMatchesAfterReattaching) {
    std::string expected_digest;
    {
        const int fd = ::open(image_.c_str(), O_RDONLY);
        // Taken from the image file itself, so the digest read through the loop node is compared
        // with one that did not pass through it.
        expected_digest = *oskavel_desktop::filesystem::source_sample_sha256(fd, kSize);
        ::close(fd);
    }
    std::optional<AnalysisSourceFingerprint> stored;
    {
        // The device lives only in this block, so it is gone before the image is attached again.
        auto loop = LoopDevice::attach(image_, {.read_only = true});
        ASSERT_TRUE(loop) << loop.error();
        auto captured = AnalysisSourceFingerprint::capture_live_source(mapped_host("/dev/rdisk9", loop->node()),
                                                                       device("disk9", kSize));
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_EQ(captured->canonical_path, loop->node());
        EXPECT_EQ(captured->backing_device_id, "macos:disk9");
        EXPECT_EQ(captured->volume_id, "macos:device:disk9");
        EXPECT_EQ(captured->size, kSize);
        // A live disk has no modification time to compare, and the fingerprint holds zero for it.
        EXPECT_TRUE(captured->modified_unix_nanos == 0);
        EXPECT_EQ(captured->sample_sha256, expected_digest);
        stored = std::move(*captured);
    }
    // Detached and attached again under another disk number: the same medium still matches.
    auto loop = LoopDevice::attach(image_, {.read_only = true});
    ASSERT_TRUE(loop) << loop.error();
    auto again = AnalysisSourceFingerprint::capture_live_source(mapped_host("/dev/rdisk12", loop->node()),
                                                                device("disk12", kSize));
    ASSERT_TRUE(again) << again.error();
    // The backing device and volume names now say disk12 and not disk9, so a match cannot depend
    // on them.
    EXPECT_TRUE(stored->matches_current(*again));
}

TEST_F(LiveFingerprint, RefusalsBeforeAndAfterOpening) {
    auto loop = LoopDevice::attach(image_, {.read_only = true});
    ASSERT_TRUE(loop) << loop.error();
    // Both hosts are named locals because the cases below hold them by reference.
    const tools::Host host = mapped_host("/dev/rdisk9", loop->node());
    // Without a capacity nothing is resolved or opened: the unmapped name would fail otherwise.
    const tools::Host unmapped = mapped_host("/dev/rdisk-none", "/dev/none");
    struct Case {
        const tools::Host& host;
        ResolvedLiveSource source;
        std::string text;
    };
    // The sources fail at successively later points. A size of kSize + 1 asks for one byte more
    // than the loop device has, so the node opens but the read fails; the last source has the
    // right size and lacks only its media identity.
    const Case cases[] = {
        {unmapped, device("disk9", std::nullopt),
         "The physical disk size is unavailable, so its identity cannot be checked safely"},
        {unmapped, device("disk9", 0), "The physical disk reported an invalid zero-byte size"},
        {unmapped, device("disk9", kSize), "Could not resolve the physical disk: "},
        {host, device("disk9", kSize + 1), "Could not read the disk image: "},
        {host, device("disk9", kSize, std::nullopt),
         "The physical disk did not report a stable media identity; reconnect it and refresh the device list"},
    };
    for (const auto& c : cases) {
        auto captured = AnalysisSourceFingerprint::capture_live_source(c.host, c.source);
        ASSERT_FALSE(captured) << c.text;
        // Only the beginning is compared, because some of these messages go on with the system's
        // own words.
        EXPECT_TRUE(captured.error().text().starts_with(c.text)) << captured.error();
    }
}

TEST_F(LiveFingerprint, PermissionRefusalKeepsItsWords) {
    auto loop = LoopDevice::attach(image_, {.read_only = true});
    ASSERT_TRUE(loop) << loop.error();
    ::chmod(loop->node().c_str(), 0600);
    // The node was just limited to its owner, so the capture made as another user is refused by
    // the system. The result is passed back as text, with a fixed word for an unexpected success.
    const std::string answer = as_nobody([&] {
        auto captured = AnalysisSourceFingerprint::capture_live_source(mapped_host("/dev/rdisk9", loop->node()),
                                                                       device("disk9", kSize));
        return captured ? std::string("captured") : captured.error().text();
    });
    EXPECT_TRUE(answer.starts_with(
        "macOS denied read-only access to the physical disk. Enable Oskavel in System Settings > Privacy & Security > "
        "Full Disk Access, quit the app, and try again ("))
        << answer;
    // The prefix above ends with an open bracket; the system's reason, error 13 on Linux, must
    // follow and close it, so the cause is kept beside the advice.
    EXPECT_TRUE(answer.ends_with("Permission denied (os error 13))")) << answer;
}

}  // namespace
