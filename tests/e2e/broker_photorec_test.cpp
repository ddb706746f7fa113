// Carving by the broker, end to end. No command of the application asks for it, so a test client
// plays the application's side: it runs as nobody (65534), makes the session in the destination
// on a disk nobody owns and asks the test prompt, whose root harness starts the real broker. The
// broker carves a read-only card with PhotoRec into "Oskavel Scan {jobId}" and lists the files
// in the manifest the client reads back.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domain/destinations.hpp"
#include "domain/volumes/discovery.hpp"
#include "e2e/live_journey.hpp"
#include "found_files/models.hpp"
#include "records/artifacts.hpp"
#include "root_side/broker_fixture.hpp"

namespace {

namespace artifacts = oskavel_desktop::artifacts;
namespace destinations = oskavel_desktop::destinations;
namespace fs = std::filesystem;
namespace models = oskavel_core::found_files::models;
using namespace oskavel_tests::journeys;
using Status = artifacts::BrokerTerminalStatus;
using broker_fixture::expect_requesters;

// An ext4 disk with a little more than the destination's 64 MiB reserve free.
constexpr std::uint64_t kSmallDisk = 96 * MiB;
// A sparse card that takes PhotoRec many seconds to read, even when it reads fast.
constexpr std::uint64_t kLargeCard = 64ull << 30;

// What the client printed.
struct Carve {
    std::optional<artifacts::BrokerPhotoRecResult> result;
    std::string error;  // the client's error, or the broker's failure
    std::vector<models::RecoveryItem> manifest;
    int scanning_statuses = 0;
};

class BrokerCarvingJourney : public BrokerJourney {
protected:
    // The destination folder on a disk of `bytes` that nobody owns; requests are taken there.
    void make_destination(std::uint64_t bytes) {
        const std::string disk = nobodys_disk("dest", bytes);
        ASSERT_FALSE(disk.empty());
        destination = disk + "/recovered";
        make_folder(destination);
        harness->accept_requests_under(destination);
    }

    // The inventory's identifier of the device whose label names `image_name`.
    std::string device_id(const std::string& image_name) {
        const auto host = oskavel_desktop::linux_host::disk_tools::host();
        auto devices = oskavel_desktop::volumes::macos_inventory::list_discovered_devices(host);
        EXPECT_TRUE(devices) << devices.error().message;
        for (const auto& device : devices.value_or(std::vector<oskavel_desktop::volumes::DiscoveredDevice>{})) {
            if (device.device.label.find(image_name) != std::string::npos &&
                oskavel_tests::loop_devices::attached_here(device.device.id))
                return device.device.id;
        }
        ADD_FAILURE() << image_name << " is not listed";
        return {};
    }

    Carve carve(const std::string& job, const std::string& image_name, bool cancel_on_scan = false) {
        std::vector<std::string> args = {"--carve-client", destination, job, device_id(image_name), harness->program(),
                                         driver};
        if (cancel_on_scan) args.push_back("cancel-on-scan");
        auto ran = broker_fixture::run_program(broker_fixture::kTestBroker, args, true, std::chrono::seconds(300));
        EXPECT_EQ(ran.code, 0) << ran.err;
        Carve out;
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("status scanning")) {
                ++out.scanning_statuses;
            } else if (line.starts_with("error ")) {
                out.error = line.substr(6);
            } else if (line.starts_with("manifest ")) {
                auto item = models::read_recovery_item(line.substr(9));
                EXPECT_TRUE(item) << line;
                if (item) out.manifest.push_back(std::move(*item));
            } else if (line.starts_with("result-json ")) {
                auto read = artifacts::read_result(line.substr(12));
                EXPECT_TRUE(read) << line;
                if (!read) continue;
                if (const auto* failure = std::get_if<artifacts::BrokerTerminal::Failure>(&read->terminal.value)) {
                    out.error = failure->error.message;
                } else {
                    const auto& success = std::get<artifacts::BrokerTerminal::Success>(read->terminal.value);
                    if (const auto* record = std::get_if<artifacts::BrokerPhotoRecResult>(&success.result.value)) {
                        out.result = *record;
                    }
                }
            }
        }
        EXPECT_TRUE(out.result) << "client said: " << ran.out << ran.err;
        return out;
    }

    std::string folder(const std::string& job) const { return destination + "/Oskavel Scan " + job; }

    // Every carved file under the folder: the manifest's, and the previews it leaves out.
    struct Carved {
        std::set<std::string> listed;
        std::uint64_t previews = 0;
    };
    static Carved carved_below(const std::string& folder) {
        Carved carved;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name == "report.xml" ||
                !entry.path().parent_path().filename().string().starts_with("recovered.")) {
                continue;
            }
            if (name.starts_with("t")) ++carved.previews; else carved.listed.insert(entry.path().string());
        }
        return carved;
    }

    std::string destination;
};

TEST_F(BrokerCarvingJourney, ACardIsCarvedIntoTheDestinationAndListedInTheManifest) {
    make_card("oskavel-carve-card", 32 * MiB, {200, 150, 31});
    make_destination(160 * MiB);
    const Carve run = carve("carve-card", "oskavel-carve-card");
    ASSERT_TRUE(run.result) << run.error;
    EXPECT_EQ(run.result->status, Status::Completed);
    EXPECT_EQ(run.result->output_directory, folder("carve-card"));
    EXPECT_EQ(run.result->processed_bytes, 32 * MiB);

    const Carved carved = carved_below(folder("carve-card"));
    std::set<std::string> listed;
    for (const auto& item : run.manifest) listed.insert(item.source_path);
    EXPECT_EQ(listed, carved.listed);
    EXPECT_EQ(run.manifest.size(), carved.listed.size()) << "one line per file";
    EXPECT_EQ(run.result->recovered_files, carved.listed.size() + carved.previews);
    expect_requesters(folder("carve-card"));
    expect_pictures_carved(folder("carve-card"));
}

// A destination that runs low: the scan stops at the free-space check, failed, with the free-space
// text first, and the manifest lists what was carved until then. The carve takes the destination
// below its reserve but never fills it: PhotoRec runs as root and may use the blocks ext4 keeps for
// root, and on a full disk the broker could not even publish its status. The bitmaps lie at the start
// of a large, empty card, so PhotoRec is still reading when the check comes, however fast it reads.
TEST_F(BrokerCarvingJourney, ADestinationTooSmallEndsFailedWithWhatWasCarvedSoFar) {
    make_destination(kSmallDisk);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(destination.c_str(), &disk), 0);
    const std::uint64_t available = disk.f_bavail * disk.f_frsize;  // what the free-space check sees
    const std::uint64_t for_root = disk.f_bfree * disk.f_frsize;     // what PhotoRec could fill
    ASSERT_GT(available, destinations::kSafetyReserveBytes + 4 * MiB) << "the scan would be refused before it starts";

    const std::string staging = scratch.mkdirs("pictures");
    oskavel_tests::run("convert", {"-size", "1800x1800", "-seed", "5", "plasma:fractal", staging + "/p.bmp"});
    oskavel_tests::run("convert", {"-size", "64x64", "-seed", "5", "plasma:fractal", staging + "/small.jpg"});
    const std::string bitmap = oskavel_tests::read_file(staging + "/p.bmp");
    const std::string small = oskavel_tests::read_file(staging + "/small.jpg");
    ASSERT_GT(bitmap.size(), MiB);
    ASSERT_LT(small.size(), 64 * 1024u);
    // Enough bitmaps to end a few MiB below the reserve, and far from what the disk holds.
    const std::uint64_t below_reserve = available - destinations::kSafetyReserveBytes + 4 * MiB;
    const std::uint64_t count = (below_reserve + bitmap.size() - 1) / bitmap.size();
    ASSERT_LE(count * bitmap.size() + 16 * MiB, for_root) << "the carve would fill the destination";

    const std::string card = scratch.path() + "/oskavel-carve-big.img";
    ASSERT_TRUE(oskavel_tests::loop_devices::make_image(card, kLargeCard));
    {
        // A dozen small pictures first: until PhotoRec has found about ten files it reads the whole
        // card only to learn its block size, and carves nothing.
        std::fstream file(card, std::ios::in | std::ios::out | std::ios::binary);
        auto put = [&](std::uint64_t offset, const std::string& bytes) {
            file.seekp(static_cast<std::streamoff>(offset));
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        };
        for (std::uint64_t i = 0; i < 12; ++i) put(MiB + i * 64 * 1024, small);
        for (std::uint64_t i = 0; i < count; ++i) put((2 + i * (bitmap.size() / MiB + 2)) * MiB, bitmap);
        ASSERT_TRUE(file.good());
    }
    auto attached = oskavel_tests::loop_devices::LoopDevice::attach(card, {.read_only = true});
    ASSERT_TRUE(attached) << attached.error();
    disks.push_back(std::move(*attached));

    const Carve run = carve("carve-full", "oskavel-carve-big");
    ASSERT_TRUE(run.result) << run.error;
    EXPECT_EQ(run.result->status, Status::Failed);
    EXPECT_LT(run.result->processed_bytes, kLargeCard) << "the scan stopped early";
    ASSERT_FALSE(run.result->diagnostics.empty());
    EXPECT_TRUE(run.result->diagnostics.front().starts_with("The recovery destination is low on space ("))
        << run.result->diagnostics.front();
    const Carved carved = carved_below(folder("carve-full"));
    std::set<std::string> listed;
    for (const auto& item : run.manifest) listed.insert(item.source_path);
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(listed, carved.listed);
    EXPECT_EQ(run.manifest.size(), carved.listed.size()) << "one line per file";
    expect_requesters(folder("carve-full"));
}

// A source whose volume the desktop mounted with options of its own: PhotoRec reads the disk with
// the volume offline, and it comes back as the same type, with the same options, owner and modes.
TEST_F(BrokerCarvingJourney, AMountedVolumeComesBackAsItWasAfterTheCarve) {
    const std::string mounted = scratch.mkdirs("carve-ext");
    make_mounted_partition("oskavel-carve-ext", 64 * MiB, 48, mounted, kOwnMountOptions);
    ASSERT_FALSE(HasFatalFailure());
    const auto before = oskavel_tests::loop_devices::mount_state(mounted);
    ASSERT_NE(before.filesystem_options.find("commit=17"), std::string::npos) << before;
    const std::string mount_before = oskavel_tests::loop_devices::mount_id(mounted);
    make_destination(160 * MiB);

    const Carve run = carve("carve-ext", "oskavel-carve-ext");
    ASSERT_TRUE(run.result) << run.error;
    EXPECT_EQ(run.result->status, Status::Completed);
    EXPECT_NE(oskavel_tests::loop_devices::mount_id(mounted), mount_before) << "the volume was never taken offline";
    EXPECT_EQ(oskavel_tests::loop_devices::mount_state(mounted), before);
    for (const auto& entry : fs::directory_iterator(destination))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".Oskavel Restore")) << "left: " << entry.path();
}

TEST_F(BrokerCarvingJourney, ACancelEndsTheRunCancelled) {
    make_sparse_device("oskavel-carve-large", 2048 * MiB);
    make_destination(160 * MiB);
    const Carve run = carve("carve-cancel", "oskavel-carve-large", true);
    ASSERT_TRUE(run.result) << run.error;
    EXPECT_GE(run.scanning_statuses, 1);
    EXPECT_EQ(run.result->status, Status::Cancelled);
    EXPECT_LT(run.result->processed_bytes, 2048 * MiB);
    expect_requesters(folder("carve-cancel"));
}

}  // namespace
