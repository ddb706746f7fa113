// The application's half of broker imaging: what it checks in the broker's result before it
// believes it, and how a run through a real (scripted) broker process ends when the broker answers
// with something other than an imaging result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "client/client_fixture.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/imaging/imaging.hpp"
#include "features/scanning/broker_imaging.hpp"
#include "features/scanning/deep_scan.hpp"
#include "features/scanning/deep_scan_run.hpp"
#include "imaging/map_store.hpp"
#include "records/valid_requests.hpp"
#include "root_side/broker_fixture.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace core = oskavel_core::imaging;
namespace catalog = oskavel_desktop::catalog;
namespace broker_imaging = oskavel_desktop::scanning::broker_imaging;
namespace deep_scan = oskavel_desktop::scanning::deep_scan;
namespace deep_scan_run = oskavel_desktop::scanning::deep_scan_run;
namespace destinations = oskavel_desktop::destinations;
namespace protocol = oskavel_desktop::protocol;
namespace artifacts = oskavel_desktop::artifacts;
namespace fs = std::filesystem;

constexpr std::uint64_t kCapacity = 1 << 20;
const std::string kMedia(64, 'c');
const std::string kFingerprint(64, 'f');

TEST(ApprovalWait, TheFirstEventCountsTwiceTheCapacityWhileThatFits) {
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::uint64_t capacity;
        std::optional<std::uint64_t> total;
    } cases[] = {{kCapacity, 2 * kCapacity}, {largest, 2 * largest}, {largest + 1, std::nullopt}};
    for (const auto& c : cases) {
        const auto progress = broker_imaging::approval_wait_progress(c.capacity);
        EXPECT_EQ(progress.total_bytes, c.total) << c.capacity;
        EXPECT_EQ(progress.phase, "Waiting for administrator approval");
        EXPECT_EQ(progress.current_path, "Administrator access is limited to read-only source imaging");
        EXPECT_EQ(progress.fraction, 0);
        EXPECT_EQ(progress.processed_bytes, 0u);
        EXPECT_EQ(progress.estimated_remaining_ms, std::nullopt);
    }
}

class BrokerResult : public broker_fixture::Workspace {
protected:
    void SetUp() override {
        broker_fixture::Workspace::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        workspace = destinations::capture_recovery_destination_identity(inventory, root).value();
    }

    // A deep scan of `job` (the scripted broker's part) imaging `capacity` bytes through a real
    // broker process, with the job in the catalog as a scan start leaves it, its image named
    // `artifact`; how it ended.
    std::expected<oskavel_core::found_files::models::ScanReport, oskavel_desktop::errors::Failure> image_through(
        const std::string& job, std::uint64_t capacity, const std::string& artifact, bool cancel = false) {
        constexpr std::uint64_t kDisk = valid_requests::kDiskCapacity;
        {
            auto held = state.catalog->lock();
            EXPECT_TRUE((*held)->create_job({job, "Card", "device"}));
            EXPECT_TRUE((*held)->set_source_media_identity(job, kMedia, kDisk));
            EXPECT_TRUE((*held)->bind_acquisition(job, {"physical_device", root + "/" + acq::image_file_name(job),
                                                        root + "/" + acq::journal_file_name(job), artifact,
                                                        kFingerprint, capacity, std::nullopt}));
        }
        protocol::PrivilegedJob request_job = valid_requests::device_job();
        request_job.job_id = job;
        request_job.workspace_root = root;
        request_job.workspace_identity.reset();
        auto operation = valid_requests::acquire(request_job);
        operation.destination_root = root;
        operation.destination_identity.reset();
        operation.source_capacity_bytes = capacity;

        deep_scan::DeepScanSetup setup;
        setup.source_capacity_bytes = capacity;
        setup.workspace_identity = workspace;
        setup.output_identity = workspace;
        setup.image_first = true;
        setup.privileged_operation = protocol::BrokerOperation{operation};
        setup.broker_launcher = std::make_shared<const oskavel_desktop::pkexec::BrokerLauncher>(
            client_fixture::direct(broker_fixture::kTestBroker));
        oskavel_desktop::volumes::DiscoveredDevice device;
        device.native_locator = request_job.source_identity.backing_device_id;
        setup.live_source.emplace(device);
        std::atomic<bool> cancelled{cancel};
        auto ran = deep_scan_run::run_deep_scan(app, inventory, job, setup, cancelled, *state.catalog);
        EXPECT_FALSE(setup.privileged_operation) << "the request is used once";
        return ran;
    }

    // The job's acquisition as the catalog keeps it.
    catalog::JobSummary stored(const std::string& job) {
        auto held = state.catalog->lock();
        return (*held)->get_job(job).value().value();
    }

    // The image of `capacity` bytes and its journal of `job` as a broker leaves them: half copied, or
    // with no checkpoint at all. Returns the result that describes them.
    artifacts::BrokerAcquisitionResult write_artifacts(bool checkpoint = true, std::string_view job = kJob,
                                                       std::uint64_t capacity = kCapacity) {
        image = root + "/" + acq::image_file_name(job);
        journal = root + "/" + acq::journal_file_name(job);
        fs::remove(image);
        fs::remove(journal);
        auto file = acq::create_private_image(image);
        EXPECT_TRUE(file) << file.error();
        EXPECT_EQ(::ftruncate(file->get(), capacity), 0);
        const std::string identity = acq::image_artifact_identity(file->get()).value();
        auto created = oskavel_core::base::files::create_exclusive(journal, 0600, O_RDWR);
        EXPECT_TRUE(created);
        auto store = core::FileHandleAcquisitionMapStore::initialize(std::move(*created));
        EXPECT_TRUE(store);
        auto map = core::AcquisitionMap::create({kMedia, capacity, 512, kFingerprint}, {identity, capacity},
                                                acq::kImagingOptions)
                       .value();
        core::AcquisitionProgress progress{capacity, 0, 0, capacity, 0};
        EXPECT_TRUE(map.set_state_with_progress(0, capacity / 2, core::AcquisitionExtentState::recovered(), progress));
        EXPECT_TRUE(map.set_state_with_progress(0, 4096, core::AcquisitionExtentState::unreadable(3), progress));
        if (checkpoint) {
            EXPECT_TRUE(store->save(map));
        }
        artifacts::BrokerAcquisitionResult result;
        result.status = artifacts::BrokerTerminalStatus::Cancelled;
        result.image_path = image;
        result.map_path = journal;
        result.artifact_identity = identity;
        result.source_fingerprint = kFingerprint;
        result.source_capacity_bytes = capacity;
        result.recovered_bytes = capacity / 2 - 4096;
        result.unreadable_bytes = 4096;
        result.pending_bytes = capacity / 2;
        return result;
    }

    static constexpr std::string_view kJob = "scan-7";
    destinations::RecoveryDestinationIdentity workspace;
    std::string image, journal;
    oskavel_tests::TempDir data_dir;
    oskavel_desktop::state::AppState state = oskavel_tests::open_state(data_dir.path());
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::host::AppHandle app = oskavel_tests::make_app(sink);
};

TEST_F(BrokerResult, IsBelievedOnlyWhenTheFilesAgreeWithIt) {
    const std::string artifacts_text = "The privileged broker returned unexpected acquisition artifacts";
    const std::string accounting_text = "The acquired image, map, and broker accounting do not match";
    const struct Case {
        std::string name;
        std::function<void(artifacts::BrokerAcquisitionResult&)> change;
        std::string refusal;  // empty: believed
    } cases[] = {
        {"as written", [](auto&) {}, ""},
        {"doubled separator", [&](auto& r) { r.image_path = root + "//" + acq::image_file_name(kJob); }, ""},
        {"trailing separator", [&](auto& r) { r.map_path = journal + "/"; }, ""},
        {"another directory", [&](auto& r) { r.image_path = root + "/sub/" + acq::image_file_name(kJob); }, artifacts_text},
        {"another job's journal", [&](auto& r) { r.map_path = root + "/" + acq::journal_file_name("scan-8"); },
         artifacts_text},
        {"another capacity", [](auto& r) { r.source_capacity_bytes += 512; }, artifacts_text},
        {"another image", [](auto& r) { r.artifact_identity = "unix:1:2"; },
         "The acquired image identity does not match the broker result"},
        {"another fingerprint", [](auto& r) { r.source_fingerprint = std::string(64, 'e'); }, accounting_text},
        {"recovered bytes", [](auto& r) { r.recovered_bytes += 1; }, accounting_text},
        {"unreadable bytes", [](auto& r) { r.unreadable_bytes = 0; }, accounting_text},
        {"pending bytes", [](auto& r) { r.pending_bytes = 0; }, accounting_text},
    };
    const artifacts::BrokerAcquisitionResult written = write_artifacts();
    for (const Case& c : cases) {
        artifacts::BrokerAcquisitionResult result = written;
        c.change(result);
        auto checked = broker_imaging::verify_broker_acquisition(inventory, std::string(kJob), workspace, kCapacity, result);
        if (c.refusal.empty()) {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error().text();
            EXPECT_EQ(checked->recovered_bytes, written.recovered_bytes) << c.name;
            EXPECT_EQ(checked->unreadable_bytes, 4096u) << c.name;
            EXPECT_EQ(checked->pending_bytes, kCapacity / 2) << c.name;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().text(), c.refusal) << c.name;
        }
    }

    // The broker's counters alone are not enough: the journal must hold them.
    const artifacts::BrokerAcquisitionResult unsaved = write_artifacts(false);
    auto missing = broker_imaging::verify_broker_acquisition(inventory, std::string(kJob), workspace, kCapacity, unsaved);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "The acquisition map is missing");
    fs::remove(image);
    auto gone = broker_imaging::verify_broker_acquisition(inventory, std::string(kJob), workspace, kCapacity, unsaved);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().text().starts_with("Could not verify the acquired image: ")) << gone.error().text();
}

// A real broker process that answers the imaging request with another operation's result, or with
// the bare cancelled result: neither is taken for an image and the control directory goes. Nothing
// was imaged, so the job lets go of its acquisition rather than offer a resume of nothing.
TEST_F(BrokerResult, AnythingButAnImagingResultIsRefused) {
    constexpr std::uint64_t kDisk = valid_requests::kDiskCapacity;
    const struct {
        std::string job;  // the scripted broker's part, chosen by the job identifier
        bool cancel;
    } cases[] = {{"status-3", false}, {"cancel-wait", true}};
    for (const auto& c : cases) {
        auto ran = image_through(c.job, kDisk, "unix:1:2", c.cancel);
        ASSERT_FALSE(ran) << c.job;
        EXPECT_EQ(ran.error().text(), "The privileged broker returned the wrong acquisition result") << c.job;
        EXPECT_TRUE(fs::is_empty(root)) << c.job << ": the control directory is left";
        EXPECT_FALSE(stored(c.job).acquisition_progress.status) << c.job;
        EXPECT_FALSE(stored(c.job).acquisition_binding.image_path) << c.job;
    }
    const auto first = sink->wait_for("scan-progress");
    ASSERT_TRUE(first);
    EXPECT_NE(first->payload.find(R"("phase":"Waiting for administrator approval")"), std::string::npos)
        << first->payload;
}

// A real broker process whose imaging run failed: the scan fails with the cause the broker gave,
// whatever the words of its message name (a lock, a denial, a busy disk), and the acquisition is
// left paused for a resume. A result without a cause, as an older broker wrote it, is io.
TEST_F(BrokerResult, AFailedImagingRunKeepsTheCauseTheBrokerGave) {
    constexpr std::uint64_t kDisk = valid_requests::kDiskCapacity;
    const std::string message =
        "The volume Locked Archive reported permission denied while busy; the acquisition stopped";
    const struct {
        std::string broker_code;  // "none": the result names no cause
        oskavel_desktop::errors::FrontendError expected;
    } cases[] = {
        {"io", {"io", message, true}},
        {"sourceChanged", {"sourceChanged", message, true}},
        {"unsafeDestination", {"unsafeDestination", message, true}},
        {"unsupportedSource", {"sourceUnsupported", message, false}},
        {"none", {"io", message, true}},
    };
    for (const auto& c : cases) {
        const std::string job = "imaging-failed-" + c.broker_code;
        const artifacts::BrokerAcquisitionResult written = write_artifacts(true, job, kDisk);
        auto ran = image_through(job, kDisk, written.artifact_identity);
        ASSERT_FALSE(ran) << job;
        EXPECT_EQ(ran.error().record(), c.expected) << job << ": " << ran.error();
        EXPECT_EQ(stored(job).acquisition_progress.status, catalog::AcquisitionJobStatus::Paused) << job;
        EXPECT_EQ(stored(job).acquisition_progress.pending_bytes, kDisk / 2) << job;
    }
}

// A run that ended before the catalog heard of any byte is let go of only when its files agree:
// a helper left running may have imaged, and checkpointed, since the counts were last read.
TEST_F(BrokerResult, AnAcquisitionIsLetGoOfOnlyWhenItsFilesHoldNothingImaged) {
    const struct {
        std::string job;
        bool checkpointed;  // the checkpoint records imaged and unreadable bytes
        bool written;       // the image holds data
        bool released;
    } cases[] = {
        {"scan-checkpointed", true, false, false},
        {"scan-written", false, true, false},
        {"scan-untouched", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        const artifacts::BrokerAcquisitionResult written = write_artifacts(true, c.job);
        if (!c.checkpointed) {
            // The same files with a checkpoint that records nothing.
            fs::remove(journal);
            auto created = oskavel_core::base::files::create_exclusive(journal, 0600, O_RDWR);
            ASSERT_TRUE(created);
            auto store = core::FileHandleAcquisitionMapStore::initialize(std::move(*created));
            ASSERT_TRUE(store);
            auto map = core::AcquisitionMap::create({kMedia, kCapacity, 512, kFingerprint},
                                                    {written.artifact_identity, kCapacity}, acq::kImagingOptions);
            ASSERT_TRUE(map);
            ASSERT_TRUE(store->save(*map));
        }
        if (c.written) {
            auto file = oskavel_core::base::files::open_no_follow(image, O_WRONLY);
            ASSERT_TRUE(file);
            ASSERT_EQ(::pwrite(file->fd.get(), "imaged", 6, 0), 6);
        }
        {
            auto held = state.catalog->lock();
            ASSERT_TRUE((*held)->create_job({c.job, "Card", "device"}));
            ASSERT_TRUE((*held)->set_source_media_identity(c.job, kMedia, kCapacity));
            ASSERT_TRUE((*held)->bind_acquisition(c.job, {"physical_device", image, journal, written.artifact_identity,
                                                          kFingerprint, kCapacity, std::nullopt}));
            ASSERT_TRUE((*held)->update_acquisition_progress(c.job, catalog::AcquisitionJobStatus::Paused, 0, 0,
                                                             kCapacity, 0));
        }
        deep_scan::release_unimaged_acquisition(inventory, *state.catalog, c.job);
        EXPECT_EQ(fs::exists(image), !c.released);
        EXPECT_EQ(fs::exists(journal), !c.released);
        EXPECT_EQ(stored(c.job).acquisition_binding.image_path.has_value(), !c.released);
    }
}

}  // namespace
