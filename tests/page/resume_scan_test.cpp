// Resuming deep scans at the commands level: jobs whose acquisition a direct imaging run of a file
// completed or paused (the file stands in for a device node), the real catalog, the pinned
// PhotoRec, and the recorded machine as the inventory the paused sources are found again in.
#include "page/commands/resume_scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/jobs.hpp"
#include "domain/volumes/discovery.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "features/scanning/scan_start.hpp"
#include "generated/oskavel_build_config.hpp"
#include "imaging/map_store.hpp"
#include "imaging/workspace_fixture.hpp"
#include "page/commands/shutdown.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace core = oskavel_core::imaging;
namespace catalog = oskavel_desktop::catalog;
namespace resume = oskavel_desktop::commands::resume_scan;
namespace files = oskavel_core::base::files;
namespace json = oskavel_core::base::json;
namespace volumes = oskavel_desktop::volumes;
namespace fs = std::filesystem;
using catalog::AcquisitionJobStatus;
using catalog::JobStatus;
using oskavel_test::imaging::device;
using oskavel_test::imaging::kMedia;
using oskavel_test::imaging::WorkspaceTest;
using oskavel_tests::member;
using oskavel_tests::read_file;

// 4 MiB, which is 4194304 bytes or 8192 sectors of 512 bytes.
constexpr std::uint64_t kCapacity = 4 << 20;

// Returns the bytes of the drawn picture, which are later planted in the source and compared with
// the carved files. A failed drawing is recorded as a test failure and yields an empty string, so
// the caller still goes on.
std::string picture(const std::string& directory, const std::string& name, const std::string& drawing) {
    auto drawn = oskavel_tests::loop_devices::draw_picture(directory + "/" + name, "96x64", drawing);
    EXPECT_TRUE(drawn) << drawn.error();
    return drawn.value_or("");
}

// Each test starts with a source file holding two pictures, an empty catalog and a workspace on a
// recorded volume. A job is first imaged with imaged_job and then resumed, and the sink collects
// the events of both runs.
class ResumeScan : public WorkspaceTest {
protected:
    void SetUp() override {
        if (oskavel_desktop::build_config::photorec_sha256.empty()) GTEST_SKIP() << "no pinned PhotoRec in this build";
        // A fatal assertion inside a helper only leaves the helper. This wrapper makes it end
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(place_workspace("/dev/disk5s1", "/Volumes/Installer"));
        state = oskavel_tests::open_state(temp.mkdirs("data"));
        const std::string pictures = temp.mkdirs("pictures");
        png = picture(pictures, "a.png", "plasma:fractal");
        jpeg = picture(pictures, "b.jpg", "gradient:red-blue");
        source_file = root + "/source.bin";
        std::string bytes(kCapacity, '\0');
        // The pictures start at sectors 128 and 2048, that is at bytes 65536 and 1048576, with
        // zeros around them. As many bytes are replaced as are put in, so the file keeps its
        // length of kCapacity.
        bytes.replace(128 * 512, png.size(), png);
        bytes.replace(2048 * 512, jpeg.size(), jpeg);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything opens it.
        std::ofstream(source_file, std::ios::binary) << bytes;
    }

    // A device job whose imaging ran to the end (or was stopped at once) and whose process then
    // ended before the carve: failed, with its acquisition as the run left it. A complete run may
    // have given up on its first `unreadable` bytes, recorded in the map and the catalog alike.
    catalog::JobSummary imaged_job(const std::string& id, bool complete, std::uint64_t unreadable = 0) {
        {
            // The lock lives in its own scope, because the imaging run below is handed the same
            // catalog.
            auto held = state.catalog->lock();
            EXPECT_TRUE((*held)->create_job({id, "/dev/disk9", "device"}));
            EXPECT_TRUE((*held)->set_status(id, JobStatus::Scanning, std::nullopt));
            EXPECT_TRUE((*held)->set_source_media_identity(id, kMedia, kCapacity));
        }
        // For an incomplete image the flag is already set when the run begins, so it stops at once
        // and leaves the acquisition paused.
        auto cancel = std::make_shared<std::atomic<bool>>(!complete);
        acq::DirectAcquisitionRequest request{oskavel_tests::make_app(sink), id, workspace_identity, cancel,
                                              state.catalog, std::nullopt, machine.host,
                                              [] { return volumes::RawDevicePresence::Present; }, nullptr};
        // The source is opened read-only, and ownership of the descriptor passes to the run with
        // the move.
        files::UniqueFd fd(::open(source_file.c_str(), O_RDONLY | O_CLOEXEC));
        auto outcome = acq::run_direct_acquisition(device(kCapacity), std::move(fd), request);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().text());
        // The gap is written afterwards: the map left by the complete run is loaded, its first
        // bytes are marked unreadable, and it is saved again. With 4096 bytes this covers the
        // first 8 sectors, well before the first picture at byte 65536, so both pictures stay
        // outside it.
        if (unreadable > 0) {
            const core::FileAcquisitionMapStore store(job(id).acquisition_binding.map_path.value());
            core::AcquisitionMap map = store.load().value().value();
            core::AcquisitionProgress progress = acq::map_progress(map);
            // The same progress record accompanies the change to the map and then supplies the
            // catalog's counts, which keeps the two in agreement.
            EXPECT_TRUE(map.set_state_with_progress(0, unreadable, core::AcquisitionExtentState::unreadable(4), progress));
            EXPECT_TRUE(store.save(map));
            auto held = state.catalog->lock();
            EXPECT_TRUE((*held)->update_acquisition_progress(id, AcquisitionJobStatus::CompletedWithUnreadableRegions,
                                                             progress.recovered_bytes, progress.unreadable_bytes,
                                                             progress.pending_bytes, progress.pass));
        }
        {
            auto held = state.catalog->lock();
            // Marking the job failed stands for the process that ended before the carve. The
            // acquisition's own status is separate and stays as the run left it.
            EXPECT_TRUE((*held)->set_status(id, JobStatus::Failed, "The scan was interrupted"));
        }
        return job(id);
    }

    // Takes the catalog lock itself, so it is called after a caller's own lock has gone out of
    // scope. An unknown job makes value() throw.
    catalog::JobSummary job(const std::string& id) {
        auto held = state.catalog->lock();
        return (*held)->get_job(id).value().value();
    }
    // A job counts as running while it has an entry in the map, whatever the flag's value: a
    // cancelled run still counts until its entry is removed.
    bool running(const std::string& id) {
        auto flags = state.cancel_flags->lock();
        return (*flags)->contains(id);
    }
    // The run lets go of the job just after its last event.
    void wait_until_released(const std::string& id) {
        EXPECT_TRUE(oskavel_tests::eventually([&] { return !running(id); })) << "the run never let go of " << id;
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& event : sink->events()) n += event.name == name;
        return n;
    }
    // Uses the default way of starting the thread; tests that need control over that moment call
    // resume_scan_inner with a starter of their own.
    std::expected<std::string, oskavel_desktop::errors::Failure> resume_now(const std::string& id) {
        return resume::resume_scan_inner(app, machine.host, state, id);
    }

    std::string source_file, png, jpeg;
    oskavel_desktop::state::AppState state;
    // Declared before the app, whose initializer already uses it; members are initialized in the
    // order of their declaration.
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    // The build directory is what lets this app find PhotoRec. An app made without it is refused
    // for want of the engine, as the refusal table shows.
    oskavel_desktop::host::AppHandle app = oskavel_tests::make_app(sink, {std::nullopt, OSKAVEL_BUILD_DIR});
};

// A completed image is carved as it is: the run sends no imaging event and its bar starts at the
// image's length. A hand-over whose thread cannot start leaves the job failed and resumable, and
// of two resumes at once exactly one runs.
TEST_F(ResumeScan, ACompletedImageIsCarvedWithoutImagingAgain) {
    const std::string id = "scan-completed";
    const catalog::JobSummary before = imaged_job(id, true);
    ASSERT_EQ(before.acquisition_progress.status, AcquisitionJobStatus::Completed);
    ASSERT_TRUE(before.acquisition_progress.resume_available);
    // Used further down as an index into the list of all events, to skip those of the imaging run.
    // That works as long as the imaging run sent only scan-progress events.
    const std::size_t imaging_events = count("scan-progress");

    // The thread cannot be created: the setup worker is lost, and the job does not stay scanning.
    const resume::ThreadStarter refused = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // std::system_error derives from std::runtime_error, so the check accepts the starter's own
    // exception as well as another runtime error raised in its place.
    EXPECT_THROW((void)resume::resume_scan_inner(app, machine.host, state, id, refused), std::runtime_error);
    catalog::JobSummary failed = job(id);
    EXPECT_EQ(failed.status, JobStatus::Failed);
    EXPECT_EQ(failed.error_message, "failed to spawn thread");
    EXPECT_EQ(failed.acquisition_progress.status, AcquisitionJobStatus::Completed);
    EXPECT_TRUE(failed.acquisition_progress.resume_available);
    // The entry in the map has to go as well, or the resumes that follow would be refused as
    // already running.
    EXPECT_FALSE(running(id));

    // Two resumes at once: one run.
    auto first = std::async(std::launch::async, [&] { return resume_now(id); });
    auto second = std::async(std::launch::async, [&] { return resume_now(id); });
    auto a = first.get();
    auto b = second.get();
    // Exactly one of the two must succeed, and which one is left open.
    ASSERT_NE(a.has_value(), b.has_value()) << (a ? "" : a.error().text()) << " / " << (b ? "" : b.error().text());
    const auto& refusal = a ? b.error().text() : a.error().text();
    // Which message the loser gets depends on how far it came. Either it finds the winner's flag,
    // or it has passed that check and is refused when the catalog will not return the job to
    // scanning a second time.
    EXPECT_TRUE(refusal == "This recovery job is already running" ||
                refusal == "invalid catalog argument: this acquisition has no safely resumable stage")
        << refusal;
    EXPECT_EQ(a ? *a : *b, id);

    // The 0 asks for the first scan-complete event; the refused starter and the losing resume must
    // not have sent one.
    auto complete = sink->wait_for("scan-complete", 0, std::chrono::seconds(120));
    ASSERT_TRUE(complete);
    wait_until_released(id);
    EXPECT_FALSE(running(id));
    EXPECT_EQ(count("scan-complete"), 1u);
    const json::Value payload = json::parse(complete->payload).value();
    EXPECT_EQ(member(payload, "error").kind, json::Kind::Null) << complete->payload;
    EXPECT_EQ(member(payload, "warnings").items.size(), 0u) << "an image without unreadable bytes carries no warning";

    bool first_carving = true;
    const auto events = sink->events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& event = events[i];
        if (event.name != "scan-progress") continue;
        if (i < imaging_events) continue;
        const json::Value progress = json::parse(event.payload).value();
        const json::Value& record = member(progress, "progress");
        // Holds for each progress event after the imaging run: none may report the imaging phase
        // again.
        EXPECT_NE(json::as_string(member(record, "phase")).value_or(""), acq::kImagingPhase) << event.payload;
        if (first_carving) {
            // Imaging and carving each count the full capacity, so the total is 8388608 bytes.
            // With the image already complete, the first event has to start at 4194304 or later,
            // halfway along the bar.
            EXPECT_GE(json::as_u64(member(record, "processedBytes")).value_or(0), kCapacity) << event.payload;
            EXPECT_EQ(json::as_u64(member(record, "totalBytes")).value_or(0), 2 * kCapacity) << event.payload;
            first_carving = false;
        }
    }

    const catalog::JobSummary done = job(id);
    EXPECT_EQ(done.status, JobStatus::Ready) << done.error_message.value_or("");
    // The job has no recorded final output, so the folder is made beside the image in the
    // workspace.
    EXPECT_EQ(done.working_output_path, workspace + "/Oskavel Scan " + id);
    // A lower bound, so a carve that finds more than the two planted pictures still passes.
    EXPECT_GE(done.item_count, 2u);
    EXPECT_FALSE(done.acquisition_progress.resume_available);
    // The carved pictures are the ones on the source.
    std::set<std::string> carved;
    // The files are compared by content, because the names given by the carve are not known
    // beforehand.
    for (const auto& entry : fs::recursive_directory_iterator(*done.working_output_path)) {
        if (entry.is_regular_file()) carved.insert(read_file(entry.path().string()));
    }
    EXPECT_TRUE(carved.contains(png));
    EXPECT_TRUE(carved.contains(jpeg));
}

// A resumed scan is cancelled like any other: its report is stored as cancelled and its flag goes.
TEST_F(ResumeScan, ACancelledResumeEndsCancelled) {
    const std::string id = "scan-cancelled";
    imaged_job(id, true);
    auto resumed = resume_now(id);
    ASSERT_TRUE(resumed) << resumed.error().text();
    // True means that the flag was found, so the resumed run had registered itself by the time the
    // resume returned.
    EXPECT_EQ(oskavel_desktop::jobs::cancel_scan(state, id), true);
    auto complete = sink->wait_for("scan-complete", 0, std::chrono::seconds(120));
    ASSERT_TRUE(complete);
    // The event comes before the release, so waiting only for the event would leave the check of
    // the flag to chance.
    wait_until_released(id);
    EXPECT_FALSE(running(id));
    EXPECT_EQ(job(id).status, JobStatus::Cancelled) << complete->payload;
}

// A stop asked before the carve of a complete image began leaves the image uncarved: the job ends
// cancelled with no output bound and its resume still offered, and the next resume carves it.
TEST_F(ResumeScan, AStopBeforeTheCarveBeganKeepsTheResume) {
    const std::string id = "scan-uncarved";
    imaged_job(id, true);
    // Cancelling inside the starter fixes the order: the job's flag is already in the map at this
    // point but its thread does not exist yet, so the run sees the stop from its first step. The
    // thread is detached, and the test learns of its end through the event and the removed flag.
    const resume::ThreadStarter stopped_first = [&](std::function<void()> body) {
        EXPECT_TRUE(oskavel_desktop::jobs::cancel_scan(state, id).value_or(false));
        std::thread(std::move(body)).detach();
    };
    auto resumed = resume::resume_scan_inner(app, machine.host, state, id, stopped_first);
    ASSERT_TRUE(resumed) << resumed.error().text();
    auto stopped = sink->wait_for("scan-complete", 0, std::chrono::seconds(120));
    ASSERT_TRUE(stopped);
    wait_until_released(id);
    const json::Value payload = json::parse(stopped->payload).value();
    // Being stopped is not an error; the single warning tells the user that the image is kept.
    EXPECT_EQ(member(payload, "error").kind, json::Kind::Null) << stopped->payload;
    const auto& warnings = member(payload, "warnings").items;
    ASSERT_EQ(warnings.size(), 1u) << stopped->payload;
    EXPECT_EQ(json::as_string(warnings[0]).value_or(""),
              "The source image is complete and safely kept; resume the scan to search it for files");
    EXPECT_TRUE(member(member(payload, "summary"), "acquisitionResumeAvailable").boolean) << stopped->payload;
    const catalog::JobSummary kept = job(id);
    EXPECT_EQ(kept.status, JobStatus::Cancelled);
    // With no output bound and no folder made, the next resume can plan and create the output as
    // if for the first time.
    EXPECT_FALSE(kept.working_output_path);
    EXPECT_TRUE(kept.acquisition_progress.resume_available);
    EXPECT_FALSE(fs::exists(workspace + "/Oskavel Scan " + id)) << "the stopped run made its output folder";

    resumed = resume_now(id);
    ASSERT_TRUE(resumed) << resumed.error().text();
    // The stopped run has already sent one scan-complete event, so index 1 waits for the second
    // run's.
    auto carved = sink->wait_for("scan-complete", 1, std::chrono::seconds(120));
    ASSERT_TRUE(carved);
    wait_until_released(id);
    const catalog::JobSummary done = job(id);
    EXPECT_EQ(done.status, JobStatus::Ready) << carved->payload;
    EXPECT_GE(done.item_count, 2u);
}

// An image with unreadable regions is carved as well, and the report says what was zero-filled.
TEST_F(ResumeScan, AnImageWithUnreadableRegionsIsCarvedWithItsWarning) {
    const std::string id = "scan-gaps";
    // The map and the catalog both record the first 4096 bytes as unreadable, and this number
    // returns in the warning below.
    const catalog::JobSummary before = imaged_job(id, true, 4096);
    ASSERT_EQ(before.acquisition_progress.status, AcquisitionJobStatus::CompletedWithUnreadableRegions);
    ASSERT_TRUE(before.acquisition_progress.resume_available);
    auto resumed = resume_now(id);
    ASSERT_TRUE(resumed) << resumed.error().text();
    auto complete = sink->wait_for("scan-complete", 0, std::chrono::seconds(120));
    ASSERT_TRUE(complete);
    wait_until_released(id);
    const json::Value payload = json::parse(complete->payload).value();
    EXPECT_EQ(member(payload, "error").kind, json::Kind::Null) << complete->payload;
    const auto& warnings = member(payload, "warnings").items;
    ASSERT_EQ(warnings.size(), 1u) << complete->payload;
    EXPECT_EQ(json::as_string(warnings[0]).value_or(""),
              "The source image contains 4096 unreadable bytes recorded as explicit zero-filled gaps; recovered files "
              "that cross those regions may be incomplete");
    // Gaps are a warning only: the job still ends ready, not failed.
    EXPECT_EQ(job(id).status, JobStatus::Ready);
}

// The setup runs without any lock; when, meanwhile, the window closes or the map of cancel flags
// becomes unusable, the hand-over is refused after the job went back to scanning. The job is left
// failed with the reason, its image still resumable, and nothing runs.
TEST_F(ResumeScan, AHandOverRefusedAfterTheSetupLeavesTheJobResumable) {
    using namespace std::chrono_literals;
    // The action runs in the middle of the setup, from inside a recorded tool call. map_usable is
    // false where the action poisons the map, since running() could not read it afterwards.
    struct Case {
        std::string name, id, error;
        std::function<void()> during_setup;
        bool map_usable;
    };
    // In this order: poisoning is for good.
    const Case cases[] = {
        {"window closed", "scan-closing", "The application is closing",
         [&] { EXPECT_TRUE(oskavel_desktop::commands::shutdown::stop_running_scans(state, 0ms)); }, true},
        {"map poisoned", "scan-poisoned", "Scan state is unavailable", [&] { oskavel_tests::poison(*state.cancel_flags); },
         false},
    };
    for (const Case& c : cases) {
        imaged_job(c.id, true);
        bool armed = true;
        // The first df call marks a moment inside the setup, after the early checks and before the
        // hand-over. Clearing armed first makes the action run once, even if more df calls follow.
        machine.tools->on_call = [&](const std::string& call) {
            if (!armed || !call.starts_with("df ")) return;
            armed = false;
            c.during_setup();
        };
        auto refused = resume_now(c.id);
        // The hook refers to locals of this loop pass, so it must be removed before they go out of
        // scope.
        machine.tools->on_call = nullptr;
        // If armed is still set, the action did not run and the checks below would prove nothing
        // about a refused hand-over.
        ASSERT_FALSE(armed) << c.name << ": the setup looked at no volume";
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().text(), c.error) << c.name;
        const catalog::JobSummary after = job(c.id);
        EXPECT_EQ(after.status, JobStatus::Failed) << c.name;
        EXPECT_EQ(after.error_message, c.error) << c.name;
        EXPECT_EQ(after.acquisition_progress.status, AcquisitionJobStatus::Completed) << c.name;
        EXPECT_TRUE(after.acquisition_progress.resume_available) << c.name;
        if (c.map_usable) {
            EXPECT_FALSE(running(c.id)) << c.name << ": no flag is left";
        }
    }
    EXPECT_EQ(count("scan-complete"), 0u) << "nothing ran";
}

// A second resume whose setup ran while the first took the job over is refused by the job's
// return to scanning, and leaves the running scan its flag: it can still be cancelled, and no
// delete takes its job away.
TEST_F(ResumeScan, AResumeRefusedAsAnotherRunsLeavesThatRunItsFlag) {
    const std::string id = "scan-twice";
    imaged_job(id, true);
    std::function<void()> held_run;  // the first resume's thread, never started: its flag stays
    // Keeps the thread's body instead of running it, so the first resume counts as started for as
    // long as held_run exists.
    const resume::ThreadStarter hold = [&](std::function<void()> body) { held_run = std::move(body); };
    bool armed = true;
    std::optional<std::expected<std::string, oskavel_desktop::errors::Failure>> first;
    // The first resume runs whole inside the setup of the second, which puts the second past its
    // early check of the flags when the job is taken. As armed is cleared beforehand, the df calls
    // of the inner setup do not start a third.
    machine.tools->on_call = [&](const std::string& call) {
        if (!armed || !call.starts_with("df ")) return;
        armed = false;
        first = resume::resume_scan_inner(app, machine.host, state, id, hold);
    };
    auto second = resume_now(id);
    machine.tools->on_call = nullptr;
    // The outer optional tells whether the hook fired, the inner expected whether that resume
    // succeeded.
    ASSERT_TRUE(first) << "the setup looked at no volume";
    ASSERT_TRUE(*first) << first->error().text();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "invalid catalog argument: this acquisition has no safely resumable stage");
    EXPECT_TRUE(running(id)) << "the running scan lost its flag";
    // Cancelling sets the flag but leaves the entry, so the delete that follows still finds a
    // running job.
    EXPECT_EQ(oskavel_desktop::jobs::cancel_scan(state, id), true);
    EXPECT_EQ(oskavel_desktop::jobs::delete_scan_job(machine.host, state, id),
              std::unexpected(std::string("A running recovery job cannot be deleted")));
    // The body has not run, so nothing has moved the job on from the status set by the first
    // resume.
    EXPECT_EQ(job(id).status, JobStatus::Scanning);
    // Dropping the unstarted body destroys what it captured, and that takes the job's entry out of
    // the map without the thread having run.
    held_run = nullptr;
    EXPECT_FALSE(running(id));
}

// Gives both outcomes as text, so a resume that succeeds unexpectedly shows up in the failure
// message and error() is not called on a value.
std::string text_of(const std::expected<std::string, oskavel_desktop::errors::Failure>& result) {
    return result ? "started " + *result : result.error().text();
}

// Every refusal before the hand-over changes nothing: not the job, not the map of cancel flags.
TEST_F(ResumeScan, RefusalsLeaveTheJobAsItWas) {
    const catalog::JobSummary completed = imaged_job("scan-image", true);
    const catalog::JobSummary paused = imaged_job("scan-paused", false);
    ASSERT_EQ(paused.acquisition_progress.status, AcquisitionJobStatus::Paused);
    {
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->create_job({"scan-quick", "/Users/me", "folder"}));
        ASSERT_TRUE((*held)->set_status("scan-quick", JobStatus::Ready, std::nullopt));
    }
    // The pointers chosen below point into this vector, so it must stay alive and unchanged until
    // the table has run.
    auto devices = volumes::macos_inventory::list_discovered_devices(machine.host).value();

    // Paused jobs bound to the recorded machine's media, their image in the workspace.
    auto bind_paused = [&](const std::string& id, const volumes::DiscoveredDevice& device) {
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->create_job({id, device.device.label, "device"}));
        ASSERT_TRUE((*held)->set_source_media_identity(id, *device.media_identity, *device.media_capacity_bytes));
        // Only the names of image and map are recorded; no files are made. The cases using these
        // jobs expect refusals about the source disk or the destination, not about the image.
        ASSERT_TRUE((*held)->bind_acquisition(
            id, {"physical_device", workspace + "/" + acq::image_file_name(id), workspace + "/" + acq::json_map_file_name(id),
                 "unix:1:2", std::string(64, 'a'), *device.media_capacity_bytes, std::nullopt}));
        // Nothing is recovered or unreadable and the whole capacity is pending, as for a pass that
        // was paused before its first read.
        ASSERT_TRUE((*held)->update_acquisition_progress(id, AcquisitionJobStatus::Paused, 0, 0,
                                                         *device.media_capacity_bytes, 1));
        ASSERT_TRUE((*held)->set_status(id, JobStatus::Cancelled, std::nullopt));
    };
    const volumes::DiscoveredDevice* startup = nullptr;
    const volumes::DiscoveredDevice* external = nullptr;
    for (const auto& device : devices) {
        // bind_paused dereferences both values, so devices lacking either are passed over.
        if (!device.media_identity || !device.media_capacity_bytes) continue;
        if (device.device.system_disk && startup == nullptr) startup = &device;
        if (!device.device.system_disk && device.device.acquisition_supported && external == nullptr) external = &device;
    }
    ASSERT_NE(startup, nullptr);
    ASSERT_NE(external, nullptr);
    bind_paused("scan-startup", *startup);
    bind_paused("scan-external", *external);
    // A job that is running now.
    {
        // This job has a flag but no catalog entry. Its refusal as already running therefore shows
        // that the flags are looked at first; otherwise it would be reported as not found.
        auto flags = state.cancel_flags->lock();
        (*flags)->emplace("scan-running", std::make_shared<std::atomic<bool>>(false));
    }

    // 64 spaces, the 10 characters of the identifier and 55 more spaces make 129 bytes. Trimmed,
    // it would name an existing job, so the refusal shows that the length is taken before any
    // trimming.
    const std::string padded = std::string(64, ' ') + "scan-image" + std::string(55, ' ');
    ASSERT_EQ(padded.size(), 129u);
    struct Case {
        std::string name, id, error;
        bool without_photorec = false;
        std::function<void()> arrange = {};
    };
    // The order matters, because what a case arranges stays in place for those after it. The
    // workspace is moved to the source's disk near the end, and the image is removed only in the
    // last case.
    const Case cases[] = {
        {"129 bytes as received", padded, "The paused recovery job identifier is invalid"},
        {"only white space", " \t ", "The paused recovery job identifier is invalid"},
        {"empty", "", "The paused recovery job identifier is invalid"},
        {"looked up with its spaces", " scan-image ", "The paused recovery job was not found"},
        {"unknown", "scan-gone", "The paused recovery job was not found"},
        {"running, before the catalog is read", "scan-running", "This recovery job is already running"},
        {"no acquisition", "scan-quick", "This recovery job has no safely resumable acquisition stage"},
        {"no PhotoRec", "scan-image", "The packaged PhotoRec recovery engine is unavailable", true},
        {"medium not connected", "scan-paused", "The exact medium and volume for this paused acquisition are not connected"},
        {"now the startup disk", "scan-startup",
         "The paused source is now part of the running startup disk. Attach it to another machine before resuming"},
        {"image directory now on the source's drive", "scan-external",
         "Choose a recovery destination on a different physical drive from the source",
         false,
         [&] {
             // The workspace's volume now belongs to the source's own disk.
             std::string disk = external->whole_disk_identifier;
             // Placing the workspace on a partition of the external disk makes source and
             // destination share one physical drive, though their paths have not changed.
             machine.tools->place(workspace, "/dev/" + disk + "s1", "/Volumes/Elsewhere");
         }},
        {"image gone", "scan-image",
         "Could not inspect the completed acquisition image: No such file or directory (os error 2)", false,
         [&] {
             // Undoes the placement of the case before, so that the refusal comes from the removed
             // image and not from the shared drive.
             machine.tools->place(workspace, "/dev/disk5s1", "/Volumes/Installer");
             fs::remove(completed.acquisition_binding.image_path.value());
         }},
    };
    // Made without the build directory, so it has no PhotoRec to offer.
    const auto no_engine = oskavel_tests::make_app(sink);
    for (const Case& c : cases) {
        if (c.arrange) c.arrange();
        std::optional<catalog::JobSummary> stored;
        {
            // Identifiers that name no job leave stored empty, and the comparison after the resume
            // is skipped for them.
            auto held = state.catalog->lock();
            auto found = (*held)->get_job(c.id).value();
            if (found) stored = *found;
        }
        auto refused = resume::resume_scan_inner(c.without_photorec ? no_engine : app, machine.host, state, c.id);
        ASSERT_FALSE(refused) << c.name << ": " << text_of(refused);
        EXPECT_EQ(refused.error().text(), c.error) << c.name;
        if (stored) {
            // Compares the whole summary, so a changed status, message, binding or progress would
            // show.
            EXPECT_EQ(job(c.id), *stored) << c.name;
        }
        auto map = state.cancel_flags->lock();
        // The one entry is scan-running, put in above; a refused resume must neither leave an
        // entry of its own nor remove this one.
        EXPECT_EQ((*map)->size(), 1u) << c.name;
    }

    // A poisoned map of cancel flags is reported before the catalog is read.
    oskavel_tests::poison(*state.cancel_flags);
    EXPECT_EQ(text_of(resume_now("scan-image")), "Scan state is unavailable");
}

// Without a recorded final output, the resumed run writes into "Oskavel Scan {job}" in the image
// directory; a recorded one must still be where it was planned.
TEST_F(ResumeScan, ThePlannedOutputFolder) {
    // Built by hand and not stored: the function is given the job and does not need it in the
    // catalog.
    catalog::JobSummary job;
    job.id = "scan-1";
    auto own = resume::resume_deep_scan_output(machine.host, job, workspace_identity, job.id);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->first, workspace_identity);
    EXPECT_EQ(own->second, workspace + "/Oskavel Scan scan-1");

    const std::string out = root + "/out";
    fs::create_directories(out);
    machine.tools->place(out, "/dev/disk4s1", "/Volumes/CAM (A)");
    // The recorded folder name differs from the one made from the job's identifier, so the result
    // shows which of the two was used.
    job.final_output_path = out + "/Oskavel Scan 1700000000-00000001";
    auto planned = resume::resume_deep_scan_output(machine.host, job, workspace_identity, job.id);
    ASSERT_TRUE(planned) << planned.error();
    // The recorded path is split: its parent is verified as the destination, and the full path
    // comes back unchanged as the output.
    EXPECT_EQ(planned->first.canonical_path, out);
    EXPECT_EQ(planned->second, *job.final_output_path);

    fs::create_directories(root + "/real");
    fs::create_symlink(root + "/real", root + "/link");
    // The link's target is given a valid volume, so the refusal can only come from the resolved
    // parent: root/link resolves to root/real, which is not the parent that was recorded.
    machine.tools->place(root + "/real", "/dev/disk4s1", "/Volumes/CAM (A)");
    struct Case {
        std::string name, recorded, error;
    };
    // The three rows fail at different steps: no parent to look at, a parent that resolves to
    // another path, and a parent that cannot be resolved at all.
    const Case cases[] = {
        {"a bare name", "Oskavel Scan 1", "The planned deep-scan output has no parent directory"},
        {"parent now a link", root + "/link/Oskavel Scan 1", "The planned deep-scan output changed location"},
        {"parent gone", root + "/gone/Oskavel Scan 1",
         "The recovery destination could not be verified: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        job.final_output_path = c.recorded;
        auto refused = resume::resume_deep_scan_output(machine.host, job, workspace_identity, job.id);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
    }
}

}  // namespace
