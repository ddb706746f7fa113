// What the end-to-end journeys over real loop devices share: the disks and mounts a test makes, a
// FAT card with known pictures, the driver's view of a device and a job, and, for the journeys
// through the administrator's broker, a driver that runs as nobody with a work disk nobody owns,
// beside the test prompt's root harness or the system's own prompt.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "client/approval_harness.hpp"
#include "generated/oskavel_build_config.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace oskavel_tests::journeys {

inline constexpr std::uint64_t MiB = 1 << 20;
inline constexpr uid_t kNobody = 65534;
// Options of a volume's own that a broker run must give back as they were: the mount's flags and
// the filesystem's options both.
inline constexpr const char* kOwnMountOptions = "ro,nosuid,nodev,commit=17,nodelalloc,noauto_da_alloc";

// Why the journeys cannot run here: no loop devices, no pinned PhotoRec, or a missing tool; none
// when they can.
inline std::optional<std::string> unavailable(std::initializer_list<const char*> tools) {
    if (auto why = loop_devices::unavailable()) return why;
    if (oskavel_desktop::build_config::photorec_sha256.empty()) return "no pinned PhotoRec in this build";
    for (const char* needed : tools) {
        if (tool(needed).empty()) return std::string(needed) + " is not installed";
    }
    return std::nullopt;
}

// The arguments of a command that takes a job identifier.
inline std::string job_args(const std::string& job) { return R"({"jobId":)" + json_text(job) + "}"; }

// The listed device whose label names its image file.
inline oskavel_core::base::json::Value device_named(InvokeSession& session, std::string_view image_name) {
    const auto listed = session.call("list_recovery_sources", "{}");
    EXPECT_TRUE(listed.ok) << listed.text;
    for (const oskavel_core::base::json::Value& device : listed.value.items) {
        if (member(device, "label").text.find(image_name) != std::string::npos &&
            loop_devices::attached_here(member(device, "id").text))
            return device;
    }
    ADD_FAILURE() << image_name << " is not listed: " << listed.text;
    return {};
}

// A deep-scan request for a listed device, with the consent the page asks for when its encryption
// status cannot be known.
inline std::string deep_request(const oskavel_core::base::json::Value& device, const std::string& output,
                                const std::string& workspace) {
    const bool unknown_encryption = !member(device, "encryptionInventoryComplete").boolean;
    return R"({"request":{"source":{"kind":"physicalDevice","deviceId":)" + json_text(member(device, "id").text) +
           R"(,"selectionToken":)" + json_text(member(device, "selectionToken").text) +
           R"(},"scanKind":"deep","outputPath":)" + json_text(output) + R"(,"imageWorkspacePath":)" +
           json_text(workspace) + R"(,"acknowledgeUnknownEncryptionWholeMediaCarve":)" +
           (unknown_encryption ? "true" : "false") + "}}";
}

inline oskavel_core::base::json::Value job_summary(InvokeSession& session, const std::string& job) {
    const auto summary = session.call("get_scan_summary", job_args(job));
    EXPECT_TRUE(summary.ok) << summary.text;
    return summary.value;
}

// Waits for the end of the scan; its completion when it came without an error, and otherwise a
// test failure that says what came instead, and none.
inline std::optional<oskavel_core::base::json::Value> wait_for_success(InvokeSession& session,
                                                                       std::chrono::seconds timeout) {
    auto complete = session.wait_event("scan-complete", timeout);
    if (!complete) {
        ADD_FAILURE() << "the scan did not complete";
        return std::nullopt;
    }
    if (member(*complete, "error").kind != oskavel_core::base::json::Kind::Null) {
        ADD_FAILURE() << "the scan failed: " << dump(*complete);
        return std::nullopt;
    }
    return complete;
}

// How the card's pictures are drawn: the first picture's size and seed; each next one is 40 pixels
// wider, 30 taller and seeded one more.
struct Drawing {
    int width = 0;
    int height = 0;
    int seed = 0;
};

// The disks and mounts of one journey, released when it ends (mounts first).
class LiveJourney : public testing::Test {
protected:
    void mount(const std::string& node, const std::string& directory, const std::vector<std::string>& options = {}) {
        auto mounted = loop_devices::Mounted::mount(node, directory, options);
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.emplace(directory, std::move(*mounted));
    }

    // A read-only card of `capacity` bytes with FAT on the whole device and three pictures, its image
    // named `image_name` in the scratch folder; the device's node, or empty when it could not be
    // attached.
    std::string make_card(const std::string& image_name, std::uint64_t capacity, Drawing drawing) {
        const std::string staging = scratch.mkdirs("staging");
        const std::string card = scratch.path() + "/" + image_name + ".img";
        run("mkfs.vfat", {"-C", card, std::to_string(capacity / 1024)});
        for (int i = 0; i < 3; ++i) {
            const std::string name = "IMG_" + std::to_string(i) + ".jpg";
            const std::string path = staging + "/" + name;
            run("convert", {"-size", std::to_string(drawing.width + 40 * i) + "x" + std::to_string(drawing.height + 30 * i),
                            "-seed", std::to_string(drawing.seed + i), "plasma:fractal", path});
            pictures[name] = read_file(path);
            run("mcopy", {"-i", card, path, "::/" + name});
        }
        auto attached = loop_devices::LoopDevice::attach(card, {.read_only = true});
        [&] { ASSERT_TRUE(attached) << attached.error(); }();  // fatal for the test, as a failed set-up is
        if (!attached) return {};
        disks.push_back(std::move(*attached));
        return disks.back().node();
    }

    // Each of the card's pictures is among the .jpg files below `folder`, exactly once.
    void expect_pictures_carved(const std::string& folder) {
        std::multiset<std::string> carved;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".jpg") {
                carved.insert(sha256(read_file(entry.path())));
            }
        }
        for (const auto& [name, bytes] : pictures) EXPECT_EQ(carved.count(sha256(bytes)), 1u) << name;
    }

    TempDir scratch;
    std::vector<loop_devices::LoopDevice> disks;
    std::map<std::string, loop_devices::Mounted> mounts;
    std::map<std::string, std::string> pictures;  // the card's pictures by name
};

// Journeys of a user who may not read the source: the command driver runs as nobody through
// setpriv, with a data folder and a work disk nobody owns.
class NobodysJourney : public LiveJourney {
protected:
    void SetUp() override {
        if (auto why = unavailable({"setpriv", "mkfs.vfat", "mcopy", "convert", "cmp", "findmnt", "fallocate"})) {
            GTEST_SKIP() << *why;
        }
        // Nobody must reach the data folder, the work disk and a test prompt beside its socket.
        ::chmod(scratch.path().c_str(), 0755);
        data = scratch.mkdirs("app-data");
        ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
        driver = std::filesystem::canonical(std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_invoke").string();
    }

    // A mounted ext4 disk that nobody owns.
    std::string nobodys_disk(const std::string& name, std::uint64_t bytes) {
        auto disk = loop_devices::ext4_disk(scratch.path() + "/" + name + ".img", bytes, name);
        EXPECT_TRUE(disk) << disk.error();
        if (!disk) return {};
        const std::string directory = scratch.mkdirs(name);
        mount(disk->node(), directory);
        disks.push_back(std::move(*disk));
        EXPECT_EQ(::chown(directory.c_str(), kNobody, kNobody), 0);
        ::chmod(directory.c_str(), 0755);
        return directory;
    }

    void make_folder(const std::string& directory) {
        std::filesystem::create_directories(directory);
        ASSERT_EQ(::chown(directory.c_str(), kNobody, kNobody), 0);
        ::chmod(directory.c_str(), 0755);
    }

    // The work disk: the output folder and the image workspace on one ext4 volume.
    void make_work_disk(std::uint64_t bytes) {
        work = nobodys_disk("work", bytes);
        ASSERT_FALSE(work.empty());
        output = work + "/out";
        workspace = work + "/images";
        make_folder(output);
        make_folder(workspace);
    }

    // A sparse device of `capacity` bytes, read-only, its image named `image_name`; the source.
    void make_sparse_device(const std::string& image_name, std::uint64_t capacity) {
        const std::string image = scratch.path() + "/" + image_name + ".img";
        ASSERT_TRUE(loop_devices::make_image(image, capacity));
        // A few marks, so that a copy that skipped or shifted a block cannot compare equal.
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        for (std::uint64_t offset = 0; offset < capacity; offset += 97 * MiB) {
            file.seekp(static_cast<std::streamoff>(offset));
            file << "oskavel mark at " << offset;
        }
        file.close();
        auto attached = loop_devices::LoopDevice::attach(image, {.read_only = true});
        ASSERT_TRUE(attached) << attached.error();
        source_node = attached->node();
        disks.push_back(std::move(*attached));
    }

    // A writable device of `capacity` bytes with one ext4 partition of `partition_mib`, mounted at
    // `directory` with `options`; the partition's node. The device is the source.
    std::string make_mounted_partition(const std::string& image_name, std::uint64_t capacity, std::uint64_t partition_mib,
                                       const std::string& directory, const std::string& options) {
        auto made = loop_devices::partitioned_ext4_disk(scratch.path() + "/" + image_name + ".img", capacity,
                                                        {partition_mib}, image_name.substr(image_name.size() - 3));
        [&] { ASSERT_TRUE(made) << made.error(); }();
        if (!made) return {};
        const std::string partition = made->partitions[0];
        mount(partition, directory, {options});
        source_node = made->device.node();
        disks.push_back(std::move(made->device));
        return partition;
    }

    // Starts the deep scan of the named device, which nobody may read, into the work disk; the job.
    std::string start_deep_scan(InvokeSession& session, std::string_view image_name) {
        const oskavel_core::base::json::Value device = device_named(session, image_name);
        EXPECT_FALSE(member(device, "canReadRawDevice").boolean) << "nobody reads the device: " << dump(device);
        const auto started = session.call("start_scan", deep_request(device, output, workspace));
        EXPECT_TRUE(started.ok) << started.text;
        return started.value.text;
    }

    std::string data, driver, work, output, workspace, source_node;
};

// Journeys through the broker with the test prompt: its root harness starts the broker as root.
class BrokerJourney : public NobodysJourney {
protected:
    void SetUp() override {
        NobodysJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        harness.emplace(scratch, driver, kNobody);
    }

    // The work disk, its workspace the one the harness takes requests for.
    void make_work_disk(std::uint64_t bytes) {
        NobodysJourney::make_work_disk(bytes);
        harness->accept_requests_under(workspace);
    }

    InvokeSession start_driver() {
        return InvokeSession::start(data, {tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"},
                                    {"--approval-program", harness->program()})
            .value();
    }

    std::optional<approval_harness::Harness> harness;
};

}  // namespace oskavel_tests::journeys
