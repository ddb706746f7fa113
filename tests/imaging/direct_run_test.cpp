// The direct imaging run over a file that stands in for a device node, with a real catalog and a
// workspace that a recorded machine places on a volume of its own; and its parts: the progress
// event's arithmetic, the throttled progress sink, the guarded target and the presence-checked
// source, with time fixed by a manual clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/imaging/imaging.hpp"
#include "imaging/map_store.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace core = oskavel_core::imaging;
namespace catalog = oskavel_desktop::catalog;
namespace destinations = oskavel_desktop::destinations;
namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
namespace fs = std::filesystem;
using catalog::AcquisitionJobStatus;
using oskavel_core::base::clock::ManualClock;
using oskavel_desktop::volumes::RawDevicePresence;
using oskavel_test::imaging::device;
using oskavel_test::imaging::kMedia;
using oskavel_test::imaging::WorkspaceTest;
using oskavel_tests::read_file;

// That is 3,149,824 bytes: a multiple of 512, as a run demands of a capacity, but not a whole
// number of MiB, so the end of the source is not on a MiB boundary.
constexpr std::uint64_t kCapacity = 3 * 1'048'576 + 4'096;

// The i * 13 part repeats every 256 bytes, and i >> 12 adds one for each 4 KiB block, so
// neighbouring blocks differ: byte 0 is 0 and byte 4096 is 1. A byte depends on its offset and not
// on the size, hence a shorter pattern is a prefix of a longer one.
std::string pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + (i >> 12)) & 0xFF);
    return bytes;
}

// Returns the permission bits without the file type. A failed stat is recorded as a test failure
// but does not end the test.
mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Each run reads an ordinary file through a descriptor, while device() describes the medium it is
// said to be. Runs of one test share the catalog, the cancel flag and the sink, so a flag or
// handler set for one run must be reset before the next.
class DirectRun : public WorkspaceTest {
public:
    void SetUp() override {
        // The base makes the directories that root names, so a fatal failure there must end this
        // set-up before the source is written.
        ASSERT_NO_FATAL_FAILURE(WorkspaceTest::SetUp());
        source_file = root + "/source.bin";
        std::ofstream(source_file, std::ios::binary) << pattern(kCapacity);
    }

    // The medium must be recorded as well as the job: a run cannot bind an acquisition without it,
    // as the "no-medium" case below shows. The lock is released on return, so that the run can
    // take it.
    void create_job(const std::string& id, std::uint64_t capacity = kCapacity) {
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->create_job({id, "/dev/disk9", "device"}));
        ASSERT_TRUE((*held)->set_source_media_identity(id, kMedia, capacity));
    }
    catalog::JobSummary job(const std::string& id) {
        auto held = state.catalog->lock();
        // One value() is for the catalog call, the other for a job that may not be there.
        return (*held)->get_job(id).value().value();
    }

    // With no paused summary the run is a new one; with one it is a resume of that job. The
    // presence callback reads the member when it is called, so a test may change it after the
    // request is made.
    acq::DirectAcquisitionRequest request(const std::string& id, std::optional<catalog::JobSummary> paused = {}) {
        acq::DirectAcquisitionRequest r{oskavel_tests::make_app(sink), id, workspace_identity, cancel, state.catalog,
                                        std::move(paused), machine.host, [this] { return presence; }, nullptr};
        return r;
    }
    // Opens a new descriptor each time because the run takes ownership of it. The capacity here is
    // what the device reports, which may differ from the one create_job recorded.
    acq::Checked<acq::DirectAcquisitionOutcome> run(const std::string& id, std::optional<catalog::JobSummary> paused = {},
                                                    std::optional<std::uint64_t> capacity = kCapacity) {
        files::UniqueFd fd(::open(source_file.c_str(), O_RDONLY | O_CLOEXEC));
        return acq::run_direct_acquisition(device(capacity), std::move(fd), request(id, std::move(paused)));
    }
    std::string image(const std::string& id) const { return workspace + "/" + acq::image_file_name(id); }
    std::string map_path(const std::string& id) const { return workspace + "/" + acq::json_map_file_name(id); }

    // A job paused before its first chunk: bound, its image sized, its map at generation 1.
    catalog::JobSummary paused_job(const std::string& id) {
        create_job(id);
        // Set before the run starts, so that it stops at its first look at the flag, with nothing
        // copied. The flag is shared with later runs and has to be cleared again, or the resume
        // would pause too.
        cancel->store(true);
        auto outcome = run(id);
        cancel->store(false);
        // A default outcome is the paused one; a refusal would compare unequal and have its text
        // printed.
        EXPECT_EQ(outcome, acq::DirectAcquisitionOutcome{}) << (outcome ? "" : outcome.error().text());
        // Read after the run, so the summary carries the image, map path and fingerprint that the
        // run bound. A resume is checked against these.
        return job(id);
    }

    std::string source_file;
    // Member initializers run before SetUp, but the base class is constructed earlier still, so
    // temp is ready here.
    oskavel_desktop::state::AppState state = oskavel_tests::open_state(temp.path());
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::state::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    RawDevicePresence presence = RawDevicePresence::Present;
};

TEST_F(DirectRun, ANewRunCompletesASealedImageEqualToTheSource) {
    create_job("scan-1");
    auto outcome = run("scan-1");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (acq::DirectAcquisitionOutcome{acq::DirectAcquisitionOutcome::Kind::Completed, image("scan-1"), 0}));
    EXPECT_EQ(read_file(image("scan-1")), read_file(source_file));
    // Sealing leaves the owner read permission only. A paused image stays at 0600, since its
    // resume has to write to it.
    EXPECT_EQ(mode_of(image("scan-1")), 0400u);

    const auto done = job("scan-1");
    EXPECT_EQ(done.acquisition_progress.status, AcquisitionJobStatus::Completed);
    EXPECT_EQ(done.acquisition_progress.recovered_bytes, kCapacity);
    EXPECT_EQ(done.acquisition_progress.pending_bytes, 0u);
    // The fingerprint is worked out again from a descriptor of its own. It depends only on the
    // source's content, the kind, the medium and the capacity, which is what lets a resume
    // recognise a reconnected source.
    const files::UniqueFd sampled(::open(source_file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(done.acquisition_binding.source_fingerprint,
              acq::source_fingerprint(sampled.get(), "physical_device", kMedia, kCapacity));
    // The completed image is what the first carve checks.
    auto completed = acq::validate_completed_acquisition(machine.host, done);
    EXPECT_TRUE(completed) << completed.error();

    const auto events = sink->events();
    // The checks below look at the first and the last event, so there must be two different ones.
    ASSERT_GE(events.size(), 2u);
    EXPECT_NE(events.front().payload.find("\"phase\":\"Creating a safe, resumable source image\""), std::string::npos);
    EXPECT_NE(events.back().payload.find("\"processedBytes\":" + std::to_string(kCapacity)), std::string::npos);
}

TEST_F(DirectRun, TheImageSealedIsTheOneWrittenEvenIfItsNameWasTakenMeanwhile) {
    create_job("scan-1");
    const std::string written = root + "/written.img";
    bool swapped = false;
    // Waits for the event that reports the whole source as processed, which comes after the last
    // write and before the seal. It then moves the image away and puts another file at its name.
    // Only a seal through the open descriptor still reaches the file that was written.
    sink->on_event = [&](const auto& event) {
        // More than one event can report the full count. Without the flag a second one would
        // rename the impostor over the real image.
        if (swapped || event.payload.find("\"processedBytes\":" + std::to_string(kCapacity)) == std::string::npos) return;
        swapped = true;
        fs::rename(image("scan-1"), written);
        std::ofstream(image("scan-1")) << "impostor";
        // Sets the mode outright, so that the umask has no say in it and a seal applied by name
        // would show as 0400 instead of 0600.
        fs::permissions(image("scan-1"), fs::perms::owner_read | fs::perms::owner_write);
    };
    auto outcome = run("scan-1");
    // The handler refers to locals of this test, so it is taken off before they go.
    sink->on_event = nullptr;
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(mode_of(written), 0400u);
    EXPECT_EQ(read_file(written), read_file(source_file));
    EXPECT_EQ(mode_of(image("scan-1")), 0600u) << "the file now at the image's name is not ours";
}

TEST_F(DirectRun, ACancelledRunPausesWritableAndItsResumeCompletes) {
    const auto paused = paused_job("scan-1");
    EXPECT_EQ(paused.acquisition_progress.status, AcquisitionJobStatus::Paused);
    EXPECT_EQ(mode_of(image("scan-1")), 0600u);
    auto resumed = run("scan-1", paused);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->kind, acq::DirectAcquisitionOutcome::Kind::Completed);
    EXPECT_EQ(read_file(image("scan-1")), read_file(source_file));
    EXPECT_EQ(job("scan-1").acquisition_progress.status, AcquisitionJobStatus::Completed);
}

TEST_F(DirectRun, SourcesAndResumesThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
    create_job("tiny", 1'024);
    // 1,000 is one sector of 512 bytes and 488 more, so it is refused. The same job then runs as a
    // new one with 1,024, which also shows that the refusal left no image or binding in its way.
    EXPECT_EQ(run("tiny", std::nullopt, 1'000).error(),
              "The selected source did not report a positive sector-aligned acquisition capacity");
    auto accepted = run("tiny", std::nullopt, 1'024);
    ASSERT_TRUE(accepted) << accepted.error();
    // The source file is larger than this device claims to be. Only the first 1,024 bytes may be
    // copied, and pattern() gives the same prefix for either size.
    EXPECT_EQ(read_file(image("tiny")), pattern(1'024));
    {
        files::UniqueFd fd(::open(source_file.c_str(), O_RDONLY | O_CLOEXEC));
        // Calls the run directly because run() has no way to leave out the medium's identity.
        EXPECT_EQ(acq::run_direct_acquisition(device(kCapacity, std::nullopt), std::move(fd), request("tiny")).error(),
                  "The selected source has no stable physical-media identity. Refresh and explicitly reselect it");
    }

    const auto paused = paused_job("scan-1");
    const std::string not_bound = "The paused acquisition is not bound to this exact physical medium and logical volume";
    // Each case alters one field in a copy of the paused summary. The catalog, the image and the
    // map on disk stay as they were, so the refusal can only come from that field.
    struct Case {
        const char* name;
        std::function<void(catalog::JobSummary&)> change;
        std::string refusal;
    };
    const Case cases[] = {
        {"acquiring", [](auto& j) { j.acquisition_progress.status = AcquisitionJobStatus::Acquiring; }, not_bound},
        {"other capacity", [](auto& j) { j.acquisition_binding.source_capacity_bytes = 4'096; }, not_bound},
        {"a volume's uuid", [](auto& j) { j.acquisition_binding.source_volume_uuid = "x"; }, not_bound},
        {"no map path", [](auto& j) { j.acquisition_binding.map_path.reset(); },
         "The paused acquisition has no durable checkpoint path"},
        {"blank map path", [](auto& j) { j.acquisition_binding.map_path = "  "; },
         "The paused acquisition has no durable checkpoint path"},
        {"other fingerprint", [](auto& j) { j.acquisition_binding.source_fingerprint = std::string(64, '0'); },
         "The acquisition checkpoint does not match the reconnected source and image"},
    };
    for (const Case& c : cases) {
        // A new copy for each case, so that changes do not add up.
        catalog::JobSummary changed = paused;
        c.change(changed);
        EXPECT_EQ(run("scan-1", changed).error(), c.refusal) << c.name;
    }

    // A copy of the image put in its place is another file.
    fs::copy_file(image("scan-1"), root + "/x");
    // Copying beside the image and renaming over it gives the name to a new inode with the same
    // length and bytes. Overwriting the image in place would keep the inode and prove nothing
    // about its identity.
    fs::rename(root + "/x", image("scan-1"));
    EXPECT_EQ(run("scan-1", paused).error(), "The acquisition image was replaced after it was checkpointed");
}

// The image is made before the catalog binds it to the job: should the binding fail, nothing would
// ever name the empty file again, so it goes at once.
TEST_F(DirectRun, AnImageTheCatalogDidNotBindIsRemovedAgain) {
    // Three ways for the binding to fail once the image exists: the job is not in the catalog, its
    // medium was never recorded, or the catalog cannot be locked at all.
    const struct {
        const char* job;
        std::function<void()> prepare;
        std::string refusal;
    } cases[] = {
        {"unknown", [] {}, "catalog job not found: unknown"},
        {"no-medium",
         [&] {
             auto held = state.catalog->lock();
             ASSERT_TRUE((*held)->create_job({"no-medium", "/dev/disk9", "device"}));
         },
         "invalid catalog argument: source media identity must be bound before acquisition"},
        {"poisoned",
         [&] {
             create_job("poisoned");
             // This spoils the catalog for the rest of the test, so the case has to stay last.
             oskavel_tests::poison(*state.catalog);
         },
         "Recovery catalog is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        c.prepare();
        EXPECT_EQ(run(c.job).error(), c.refusal);
        EXPECT_FALSE(fs::exists(image(c.job))) << "the unbound image was left behind";
        // The map is saved only after the binding, so a failed binding must not leave one either.
        EXPECT_FALSE(fs::exists(map_path(c.job)));
    }
}

TEST_F(DirectRun, AResumeNeedsRoomForWhatIsPendingAndUnreadable) {
    // A checkpoint of a source far larger than this disk: 10 TiB pending and 1 MiB unreadable.
    constexpr std::uint64_t kHuge = 10ULL * 1024 * 1024 * 1024 * 1024 + 2 * 1'048'576;
    create_job("huge", kHuge);
    // Makes a real, empty image and keeps only its identity; the descriptor closes with the
    // lambda. The map and the catalog must both name this identity, since a resume compares them
    // with the file.
    const auto identity = [&] {
        auto file = acq::create_private_image(image("huge"));
        return acq::image_artifact_identity(file->get()).value();
    }();
    auto map = core::AcquisitionMap::create({kMedia, kHuge, 512, std::string(64, 'f')}, {identity, kHuge},
                                            acq::kImagingOptions)
                   .value();
    // The fields are total, recovered, unreadable, pending and retry pass, so this starts with
    // everything pending.
    core::AcquisitionProgress progress{kHuge, 0, 0, kHuge, 0};
    // The first MiB becomes recovered and the second unreadable. That leaves kHuge less 2 MiB,
    // exactly 10 TiB, pending.
    ASSERT_TRUE(map.set_state_with_progress(0, 1'048'576, core::AcquisitionExtentState::recovered(), progress));
    ASSERT_TRUE(map.set_state_with_progress(1'048'576, 1'048'576, core::AcquisitionExtentState::unreadable(1), progress));
    ASSERT_TRUE(core::FileAcquisitionMapStore(map_path("huge")).save(map));
    {
        auto held = state.catalog->lock();
        // Written by hand to agree with the map: the same image identity, fingerprint and
        // capacity. The counts stored below match the map's extents as well.
        ASSERT_TRUE((*held)->bind_acquisition("huge", {"physical_device", image("huge"), map_path("huge"), identity,
                                                       std::string(64, 'f'), kHuge, std::nullopt}));
        ASSERT_TRUE((*held)->update_acquisition_progress("huge", AcquisitionJobStatus::Paused, 1'048'576, 1'048'576,
                                                         kHuge - 2 * 1'048'576, 0));
    }
    auto refused = run("huge", job("huge"), kHuge);
    ASSERT_FALSE(refused);
    // Only the recovered MiB needs no more room. The unreadable one will be tried again and may
    // still be written, so the sum is 10 TiB and 1 MiB, or 10,995,117,326,336 bytes, before the 64
    // MiB reserve.
    const std::uint64_t needed = kHuge - 1'048'576;
    EXPECT_NE(refused.error().text().find("; " + std::to_string(needed) + " bytes plus a 67108864 byte safety reserve"),
              std::string::npos)
        << refused.error();
}

TEST_F(DirectRun, ARunStoppedBeforeItsFirstCheckpointStartsAgainUnderItsBinding) {
    // Length zero is an image that was bound but not yet sized; the full capacity is one that was
    // sized but holds no data. Both can be started again because nothing copied would be lost.
    for (std::uint64_t length : {std::uint64_t{0}, kCapacity}) {
        SCOPED_TRACE(length);
        const std::string id = "crashed-" + std::to_string(length);
        const auto paused = paused_job(id);
        // The process died after binding and sizing the image, before the first map was saved.
        ASSERT_EQ(::unlink(map_path(id).c_str()), 0);
        ASSERT_EQ(::truncate(image(id).c_str(), static_cast<off_t>(length)), 0);
        auto resumed = run(id, paused);
        ASSERT_TRUE(resumed) << resumed.error();
        EXPECT_EQ(resumed->kind, acq::DirectAcquisitionOutcome::Kind::Completed);
        EXPECT_EQ(read_file(image(id)), read_file(source_file));
        auto map = core::FileAcquisitionMapStore(map_path(id)).load().value().value();
        // The restart keeps the fingerprint stored in the catalog. A map with another one would be
        // refused by the next resume.
        EXPECT_EQ(map.source.fingerprint, *paused.acquisition_binding.source_fingerprint) << "the bound fingerprint";
    }
    // Any other length is not what a run leaves before its first checkpoint.
    const auto paused = paused_job("odd");
    ASSERT_EQ(::unlink(map_path("odd").c_str()), 0);
    // 4,096 is neither zero nor the capacity, so the run cannot take the image for an untouched
    // one.
    ASSERT_EQ(::truncate(image("odd").c_str(), 4'096), 0);
    EXPECT_EQ(run("odd", paused).error(), "The acquisition checkpoint is missing");
    {
        // The map deleted after real data was written: the image keeps what was copied.
        const auto copied = paused_job("copied");
        const std::string data = pattern(65'536);
        {
            files::UniqueFd fd(::open(image("copied").c_str(), O_WRONLY | O_CLOEXEC));
            // The data lies from 1,048,576 to 1,114,112, inside the sized image, so its length
            // stays at the capacity. The length alone therefore cannot tell this image from an
            // untouched one, and the beginning of the file is still empty.
            ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 1'048'576), static_cast<ssize_t>(data.size()));
            ASSERT_EQ(::fsync(fd.get()), 0);
        }
        ASSERT_EQ(::unlink(map_path("copied").c_str()), 0);
        auto refused = run("copied", copied);
        ASSERT_FALSE(refused) << "the copied data was thrown away";
        EXPECT_EQ(refused.error(), "The acquisition checkpoint is missing");
        // Refusing is not enough: the run must not have truncated or resized the image on its way
        // to the refusal.
        const std::string kept = read_file(image("copied"));
        ASSERT_EQ(kept.size(), kCapacity);
        EXPECT_EQ(kept.substr(1'048'576, data.size()), data);
    }
    // A map that is there but cannot be read still refuses.
    std::ofstream(map_path("odd")) << "{";
    // The 43 characters are the fixed beginning of the message; what follows comes from the
    // parser. The odd image length is still there, so this also shows that a broken map is not
    // reported as a missing one.
    EXPECT_EQ(run("odd", paused).error().text().substr(0, 43), "Could not load the acquisition checkpoint: ");
}

TEST_F(DirectRun, StaleCheckpointTemporariesOfTheJobAreSweptBeforeTheEngineStarts) {
    const auto paused = paused_job("scan-1");
    const std::string name = acq::json_map_file_name("scan-1");
    // A temporary has a leading dot, the full name of the map, and a suffix. The sweep has to
    // match the job's whole map name, because other jobs keep their checkpoints in the same
    // workspace.
    const std::string ours = workspace + "/." + name + ".1.2.3.pending";
    const std::string theirs = workspace + "/." + acq::json_map_file_name("scan-2") + ".1.2.3.pending";
    std::ofstream(ours) << "{";
    std::ofstream(theirs) << "{";
    ASSERT_TRUE(run("scan-1", paused));
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(theirs));
}

TEST_F(DirectRun, ACatalogFailureAfterASuccessfulCopyIsReportedAndLeavesTheImageWritable) {
    const auto paused = paused_job("scan-1");
    oskavel_tests::poison(*state.catalog);
    EXPECT_EQ(run("scan-1", paused).error(), "Recovery catalog is unavailable");
    // The job cannot be recorded as completed, so the image must not be sealed. At 0600 a later
    // resume can still open it for writing.
    EXPECT_EQ(mode_of(image("scan-1")), 0600u);
}

TEST_F(DirectRun, AFailedRunPausesForTheSourceAndTheWorkspaceAndFailsForTheMap) {
    using Kind = core::AcquisitionError::Kind;
    const auto io = errors::from_errno(EIO);
    struct Case {
        core::AcquisitionError error;
        AcquisitionJobStatus status;
    };
    // I/O errors of the source, the image or the map pause the job, as the cause may pass: a
    // medium comes back, or a full disk gets room. Errors about what the checkpoint says, or about
    // a source or image that does not match it, fail the job, since a resume would only meet them
    // again.
    const Case cases[] = {
        {core::AcquisitionError::source_unavailable(io), AcquisitionJobStatus::Paused},
        {core::AcquisitionError::source_read(io), AcquisitionJobStatus::Paused},
        {core::AcquisitionError::image_write(io), AcquisitionJobStatus::Paused},
        {core::AcquisitionError::from_map(core::AcquisitionMapError::from_io(errors::from_errno(ENOSPC))),
         AcquisitionJobStatus::Paused},
        {core::AcquisitionError::from_map(core::AcquisitionMapError::invalid("x")), AcquisitionJobStatus::Failed},
        {core::AcquisitionError::from_map(core::AcquisitionMapError::json("x")), AcquisitionJobStatus::Failed},
        {core::AcquisitionError::from_map(core::AcquisitionMapError::unsupported_version(2)), AcquisitionJobStatus::Failed},
        {core::AcquisitionError::of(Kind::SourceMismatch), AcquisitionJobStatus::Failed},
        {core::AcquisitionError::of(Kind::DestinationMismatch), AcquisitionJobStatus::Failed},
        {core::AcquisitionError::of(Kind::NonEmptyImageWithoutCheckpoint), AcquisitionJobStatus::Failed},
        {core::AcquisitionError::image_length_changed(1, 2), AcquisitionJobStatus::Failed},
    };
    for (const Case& c : cases) EXPECT_EQ(acq::status_after_engine_failure(c.error), c.status) << c.error.to_string();

    // The image's length changed under a paused job: the run fails the job.
    const auto paused = paused_job("scan-1");
    // The map is left in place here, unlike in the test of missing checkpoints. The run therefore
    // gets as far as the engine, which compares the length with the one the map records.
    ASSERT_EQ(::truncate(image("scan-1").c_str(), 4'096), 0);
    EXPECT_EQ(run("scan-1", paused).error(),
              "the acquisition image length changed (expected " + std::to_string(kCapacity) + " bytes, found 4096)");
    // The error is returned and the new status is also stored in the catalog, so a later look at
    // the job sees the failure.
    EXPECT_EQ(job("scan-1").acquisition_progress.status, AcquisitionJobStatus::Failed);

    // The workspace renamed right before a checkpoint: its save fails as an invalid map, yet the
    // job only waits for its workspace and resumes once it is back.
    create_job("moved");
    // Outside the workspace but under the same root, so a plain rename moves it there and back.
    // The directory and the files in it keep their inodes, and their identities still hold
    // afterwards.
    const std::string moved = root + "/elsewhere";
    bool renamed = false;
    // Acts on the first event only. With the workspace gone and the cancel flag set, the engine
    // stops and tries to save its checkpoint in a directory that no longer exists.
    sink->on_event = [&](const auto&) {
        if (renamed) return;
        renamed = true;
        fs::rename(workspace, moved);
        cancel->store(true);
    };
    auto failed = run("moved");
    sink->on_event = nullptr;
    cancel->store(false);
    ASSERT_TRUE(renamed);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("acquisition map parent is not an existing directory"), std::string::npos)
        << failed.error();
    // By its kind alone this error would fail the job, as an invalid map does in the table above.
    // The absent workspace takes precedence and makes it a pause.
    EXPECT_EQ(job("moved").acquisition_progress.status, AcquisitionJobStatus::Paused);
    fs::rename(moved, workspace);
    // The job is read again because the paused summary needed here is the one this last run
    // stored.
    auto resumed = run("moved", job("moved"));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(read_file(image("moved")), read_file(source_file));
}

// The engine's read-ahead advice reaches the medium through the wrapper, with its stop.
TEST(PresenceCheckedSource, PassesTheReadAheadAdviceOn) {
    struct AdvisedSource final : core::AcquisitionSource {
        core::AcquisitionSourceIdentity id{kMedia, kCapacity, 512, "f"};
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ahead;
        // Starts as true, so a false afterwards can only be the answer of the callback given to
        // the wrapper.
        bool go_on = true;
        errors::IoResult<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t> buffer) override {
            return buffer.size();
        }
        const core::AcquisitionSourceIdentity& identity() const override { return id; }
        void read_ahead(std::uint64_t offset, std::uint64_t length, const std::function<bool()>& go) override {
            ahead.emplace_back(offset, length);
            go_on = go();
        }
    } inner;
    acq::PresenceCheckedSource checked(inner, [] { return RawDevicePresence::Present; },
                                       std::make_shared<ManualClock>(0));
    checked.read_ahead(512, 4096, [] { return false; });
    EXPECT_EQ(inner.ahead, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{512, 4096}}));
    EXPECT_FALSE(inner.go_on);
}

TEST(PresenceCheckedSource, ADisconnectedMediumFailsTheReadAsNotConnected) {
    // The first read is good and all later ones fail with a plain EIO, which does not say that the
    // medium is gone. Only the presence probe can tell that.
    struct FailingSource final : core::AcquisitionSource {
        core::AcquisitionSourceIdentity id{kMedia, kCapacity, 512, "f"};
        int reads = 0;
        errors::IoResult<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t> buffer) override {
            if (++reads == 1) return buffer.size();
            return errors::fail_errno(EIO);
        }
        const core::AcquisitionSourceIdentity& identity() const override { return id; }
    } inner;
    auto clock = std::make_shared<ManualClock>(0);
    int probes = 0;
    acq::PresenceCheckedSource checked(inner, [&] { ++probes; return RawDevicePresence::Disconnected; }, clock);
    std::vector<std::uint8_t> buffer(512);
    // The probe would already answer Disconnected, but a good read does not ask it; the count at
    // the end proves it.
    EXPECT_TRUE(checked.read_at(0, buffer));
    auto failed = checked.read_at(512, buffer);
    ASSERT_FALSE(failed);
    // Fatal for the engine, which then checkpoints and reports the source unavailable.
    EXPECT_EQ(failed.error().kind, errors::IoErrorKind::NotConnected);
    EXPECT_TRUE(core::source_error_is_fatal(failed.error()));
    // The chain ends in a paused job: the probe turns EIO into NotConnected, that counts as fatal
    // and becomes SourceUnavailable, and status_after_engine_failure maps this to Paused.
    EXPECT_EQ(core::classify_source_error(failed.error()).kind, core::AcquisitionError::Kind::SourceUnavailable);
    EXPECT_EQ(probes, 1);
}

// ---------------------------------------------------------------------------------------------

TEST(PresenceCheckedSource, ProbesTheFirstFailureAfterAGoodReadAndThenOnceASecond) {
    struct Scripted final : core::AcquisitionSource {
        core::AcquisitionSourceIdentity id{kMedia, 1 << 20, 512, "f"};
        std::vector<int> script;  // per read: 0 good, otherwise an errno
        std::size_t next = 0;
        errors::IoResult<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t> buffer) override {
            // Uses one entry per read, and at() throws if the wrapper reads more often than the
            // script provides for.
            const int code = script.at(next++);
            if (code == 0) return buffer.size();
            return errors::fail_errno(code);
        }
        const core::AcquisitionSourceIdentity& identity() const override { return id; }
    } inner;
    auto clock = std::make_shared<ManualClock>(0);
    int probes = 0;
    acq::PresenceCheckedSource source(inner, [&] { ++probes; return RawDevicePresence::Present; }, clock);
    std::vector<std::uint8_t> buffer(512);
    struct Step {
        int code;
        int advance_ms;
        int probes_after;
    };
    // The advances add up, so the steps happen at 0, 500, 1,000, 3,000 four times, and 3,100 ms.
    // EINTR and EACCES come two seconds after the last probe, so it is their code and not the time
    // that spares them a probe. ENODEV follows a probe by 100 ms and has to wait.
    const Step steps[] = {
        {EIO, 0, 1},      // the run's first failure
        {EIO, 500, 1},    // within the second
        {ENXIO, 500, 2},  // a second later
        {EINTR, 2000, 2}, // repeated by the engine, never probed
        {EACCES, 0, 2},   // fatal by itself
        {0, 0, 2},        // a good read
        {EIO, 0, 3},      // the first failure after it
        {ENODEV, 100, 3},
    };
    for (const Step& s : steps) {
        inner.script.push_back(s.code);
        clock->advance(std::chrono::milliseconds(s.advance_ms));
        auto got = source.read_at(0, buffer);
        EXPECT_EQ(got.has_value(), s.code == 0);
        if (!got) {
            // A failure on a medium that is present must not be turned into a disconnection, or
            // the engine would stop instead of going on past the bad region.
            EXPECT_NE(got.error().kind, errors::IoErrorKind::NotConnected) << "present medium";
        }
        EXPECT_EQ(probes, s.probes_after) << s.code;
    }
}

TEST(ImagingProgress, EventArithmeticAndDetailTexts) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        core::AcquisitionProgress progress;
        std::optional<std::uint8_t> fraction;
        std::uint64_t processed, total;
        std::string detail;
    };
    const std::string copying = "Copying the source into a resumable read-only image";
    // Processed is recovered plus unreadable, held at the maximum. The total is twice the source,
    // so a finished image shows 50 percent; if doubling overflows, the source's size is used as it
    // is. The percentage is rounded down: 250,000 of 2,000,000 gives 12. With both counts at the
    // maximum, the product with 100 is capped as well, which gives 1. An empty source has no
    // percentage.
    const Case cases[] = {
        {{1'000'000, 250'000, 0, 750'000, 0}, 12, 250'000, 2'000'000, copying},
        {{1'000'000, 1'000'000, 0, 0, 1}, 50, 1'000'000, 2'000'000, "Retrying difficult regions (pass 1)"},
        {{1'000'000, 0, 0, 1'000'000, 2}, 0, 0, 2'000'000, "Retrying difficult regions (pass 2)"},
        {{1'000'000, 900'000, 100'000, 0, 2}, 50, 1'000'000, 2'000'000,
         "100000 bytes are currently unreadable; the image records those regions explicitly"},
        {{0, 0, 0, 0, 0}, std::nullopt, 0, 0, copying},
        {{kMax, kMax, kMax, 0, 0}, 1, kMax, kMax, std::to_string(kMax) + " bytes are currently unreadable; the image "
                                                                          "records those regions explicitly"},
        {{kMax / 2 + 1, kMax / 200, 0, 0, 0}, 0, kMax / 200, kMax / 2 + 1, copying},
    };
    for (const Case& c : cases) {
        const auto event = acq::imaging_scan_progress(c.progress);
        EXPECT_EQ(event.phase, "Creating a safe, resumable source image");
        EXPECT_EQ(event.fraction, c.fraction) << c.detail;
        EXPECT_EQ(event.processed_bytes, c.processed);
        EXPECT_EQ(event.total_bytes, c.total);
        // The detail text travels in current_path. Unreadable bytes are named once nothing is
        // pending, even on a retry pass; otherwise the pass number decides between the retry text
        // and the copying text.
        EXPECT_EQ(event.current_path, c.detail);
        EXPECT_EQ(event.scanned_entries, 0u);
        EXPECT_EQ(event.estimated_remaining_ms, std::nullopt);
    }
}

// A manual clock that counts its readings, so that a test can tell when a step has begun.
class CountedClock final : public oskavel_core::base::clock::Clock {
public:
    std::optional<std::uint64_t> unix_ms() const override { return manual.unix_ms(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        // Counted once read: a test that moves the clock on after the count must not reach this reading.
        const auto now = manual.steady_now();
        ++reads;
        return now;
    }
    ManualClock manual{0};
    // Mutable because steady_now is const, and atomic because one thread counts while another
    // waits for the count to change.
    mutable std::atomic<int> reads{0};
};

TEST(ImagingProgress, CatalogOnceASecondEventsEveryFifthOfASecondAndTheEndAlways) {
    oskavel_tests::TempDir dir;
    auto state = oskavel_tests::open_state(dir.path());
    constexpr std::uint64_t c = 1'000'000;
    {
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->create_job({"scan-1", "/dev/disk9", "device"}));
        ASSERT_TRUE((*held)->set_source_media_identity("scan-1", kMedia, c));
        ASSERT_TRUE((*held)->bind_acquisition("scan-1", {"physical_device", "/w/i.img", "/w/m.json", "unix:1:2",
                                                         std::string(64, 'f'), c, std::nullopt}));
    }
    // Reads the count back from the catalog, so it shows what was really stored and not what the
    // progress object remembers. The lock is held for this one call only, as the progress object
    // needs it as well.
    auto stored = [&] {
        auto held = state.catalog->lock();
        return (*held)->get_job("scan-1").value()->acquisition_progress.recovered_bytes.value();
    };
    auto sink = std::make_shared<oskavel_tests::RecordingSink>();
    auto counted = std::make_shared<CountedClock>();
    ManualClock* clock = &counted->manual;
    acq::DirectRunProgress progress(oskavel_tests::make_app(sink), "scan-1", state.catalog, counted, c);
    // Before the first report everything counts as pending.
    EXPECT_EQ(progress.latest(), (core::AcquisitionProgress{c, 0, 0, c, 0}));
    struct Step {
        int at_ms;
        std::uint64_t recovered;
        std::uint64_t stored_after;
        std::size_t events_after;
    };
    // Catalog writes fall at 0 and 1,000 ms, events at 0, 200, 999 and 1,199. The two intervals
    // run separately: at 1,000 the catalog is due, but the last event is only 1 ms old. With
    // nothing pending both limits are set aside, so 1,250 and 1,260 each bring an event.
    const Step steps[] = {
        {0, 1'000, 1'000, 1},         // the first of each at once
        {100, 2'000, 1'000, 1},
        {199, 3'000, 1'000, 1},
        {200, 4'000, 1'000, 2},       // an event every 200 ms
        {999, 5'000, 1'000, 3},
        {1'000, 6'000, 6'000, 3},     // the catalog once a second; the event waits
        {1'199, 7'000, 6'000, 4},
        {1'250, c, c, 5},             // nothing pending: written and shown at once
        {1'260, c, c, 6},
    };
    std::int64_t now = 0;
    for (const Step& s : steps) {
        // The table holds absolute times while the clock takes differences.
        clock->advance(std::chrono::milliseconds(s.at_ms - now));
        now = s.at_ms;
        progress({c, s.recovered, 0, c - s.recovered, 0});
        EXPECT_EQ(stored(), s.stored_after) << s.at_ms;
        EXPECT_EQ(sink->events().size(), s.events_after) << s.at_ms;
    }
    EXPECT_EQ(progress.latest().recovered_bytes, c);

    // A write held up 150 ms by a busy catalog: its event goes out after the write, and the next
    // one waits a full fifth of a second from then.
    clock->advance(std::chrono::seconds(1));
    std::thread writer;
    {
        auto busy = state.catalog->lock();
        // Taken before the thread starts, or its reading could be missed. The catalog is already
        // locked here, so once the count rises the writer has noted its start and can get no
        // further than the lock.
        const int reads = counted->reads;
        writer = std::thread([&] { progress({c, 1, 0, c - 1, 0}); });
        EXPECT_TRUE(oskavel_tests::eventually([&] { return counted->reads > reads; }, std::chrono::seconds(60)));
        // Moves the time from 2,260 to 2,410 ms while the writer waits for the lock. The write can
        // finish only when this block ends and releases it.
        clock->advance(std::chrono::milliseconds(150));
    }
    // The event is sent after the write, so the thread must be done before events are counted.
    writer.join();
    EXPECT_EQ(sink->events().size(), 7u);
    // Now 2,460 ms: 200 after the writer began but only 50 after its event. An event here would
    // mean that the interval is measured from before the write.
    clock->advance(std::chrono::milliseconds(50));
    progress({c, 2, 0, c - 2, 0});
    EXPECT_EQ(sink->events().size(), 7u) << "an event 50 ms after the last";
    // At 2,610 ms a full 200 have passed since the event at 2,410, so the next one is due.
    clock->advance(std::chrono::milliseconds(150));
    progress({c, 3, 0, c - 3, 0});
    EXPECT_EQ(sink->events().size(), 8u);

    // A catalog that cannot be locked does not stop the events.
    oskavel_tests::poison(*state.catalog);
    // Makes both the catalog and the event due, so the failed lock happens on the way to an event
    // that must still go out.
    clock->advance(std::chrono::seconds(1));
    progress({c, 1, 0, c - 1, 0});
    EXPECT_EQ(sink->events().size(), 9u);
}

TEST_F(DirectRun, TheGuardedTargetRevalidatesEveryTwoSecondsAndAFailureKeepsItDue) {
    auto clock = std::make_shared<ManualClock>(0);
    const std::string path = workspace + "/guarded.img";
    files::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // The target takes over the descriptor, and its two seconds count from here: the write at time
    // zero is not yet checked.
    acq::GuardedImageTarget target(std::move(file), machine.host, workspace_identity, std::nullopt, clock);
    const std::vector<std::uint8_t> bytes(4'096, 0xAB);
    // Verifying the destination asks the recorded machine for df, so a growing number of these
    // calls shows that a check took place.
    const auto captures = [&] { return machine.tools->calls_of("df").size(); };

    // The set-up may have called df already, so later counts are compared with this one and not
    // with zero.
    const auto before = captures();
    EXPECT_TRUE(target.write_all_at(0, bytes));
    clock->advance(std::chrono::milliseconds(1'999));
    EXPECT_TRUE(target.sync_data());
    EXPECT_EQ(captures(), before) << "not due yet";
    clock->advance(std::chrono::milliseconds(1));
    // Exactly 2,000 ms have passed, which is enough to be due. One check may call df more than
    // once, so the count need only have grown.
    EXPECT_TRUE(target.write_all_at(4'096, bytes));
    const auto checked_once = captures();
    EXPECT_GT(checked_once, before);

    // The workspace is replaced: every operation fails until it is back, and nothing is written.
    clock->advance(std::chrono::seconds(2));
    fs::rename(workspace, root + "/moved");
    fs::create_directories(workspace);
    // The new directory has the same path and volume as the old one, so only its own identity
    // gives it away.
    machine.tools->place(workspace, "/dev/disk4s1", "/Volumes/CAM (A)");
    // The clock stands still between the attempts. If a failed check started the two seconds anew,
    // the second write would go through unchecked.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = target.write_all_at(8'192, bytes);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, errors::IoErrorKind::Other);
        EXPECT_EQ(refused.error().message,
                  "The recovery destination could not be verified as the originally selected directory and volume");
    }
    // The two writes that were accepted, 4,096 bytes each; the refused ones added nothing.
    EXPECT_EQ(target.length(), 8'192u) << "length needs no check";
    fs::remove_all(workspace);
    fs::rename(root + "/moved", workspace);
    machine.tools->place(workspace, "/dev/disk4s1", "/Volumes/CAM (A)");
    // Still no time has passed. The check that stayed due is made now, succeeds, and lets the
    // write through.
    EXPECT_TRUE(target.write_all_at(8'192, bytes));

    // Room for what is about to be written, plus the reserve.
    clock->advance(std::chrono::seconds(2));
    // Half the maximum is more than any volume holds, yet adding the 64 MiB reserve to it does not
    // overflow.
    auto too_big = target.set_len(std::numeric_limits<std::uint64_t>::max() / 2);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message.substr(0, 41), "The recovery destination is low on space ");
}

// Root's image writes stop at the reserve as a recovery copy's do: each must fit what the last
// reading left above it, and a reading is taken every two seconds or when a write needs more.
TEST(SpaceBoundedTarget, EveryWriteFitsTheRoomAboveTheReserve) {
    constexpr std::uint64_t kReserve = destinations::kSafetyReserveBytes;
    // The process id keeps test processes that run side by side out of each other's directory.
    const std::string dir = fs::temp_directory_path() / ("bounded-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    files::UniqueFd file(::open((dir + "/image").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    core::FileAcquisitionTarget inner(std::move(file));
    auto length = [&] { return inner.length().value(); };
    // The filesystem's room for users: what it had, less what the image took and others wrote.
    std::uint64_t room = kReserve + 10'000, others = 0;
    bool readable = true;
    int readings = 0;
    auto now = std::chrono::steady_clock::time_point{};
    // The free space and the time both come from callbacks, so the test decides what a reading
    // finds and when the next one is due. The target writes through inner, which must outlive it.
    acq::SpaceBoundedTarget target(
        inner,
        [&]() -> std::optional<std::uint64_t> {
            ++readings;
            if (!readable) return std::nullopt;
            // The image's own length is taken off, so a reading shows less room after each write,
            // as on a real filesystem.
            return room - length() - others;
        },
        [&] { return now; });
    const std::vector<std::uint8_t> bytes(4'096, 0xAB);

    EXPECT_TRUE(target.write_all_at(0, bytes));
    EXPECT_TRUE(target.write_all_at(4'096, bytes));
    // The first reading finds 10,000 bytes above the reserve. Each write is deducted from that,
    // which leaves 5,904 and then 1,808.
    EXPECT_EQ(readings, 1) << "writes within the room read it once";
    // The third would reach into the reserve: the room is read again, and refuses it.
    auto refused = target.write_all_at(8'192, bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(readings, 2);
    // The new reading agrees with the deductions: 1,808 bytes are left for a write of 4,096. The
    // message is the one any other destination check gives for these numbers.
    EXPECT_EQ(refused.error().message, destinations::free_space_verdict(kReserve + 1'808, 4'096).error().text());
    // The target also keeps the refusal, so the reason can be had apart from the write's own
    // error.
    ASSERT_TRUE(target.refusal());
    EXPECT_EQ(length(), 8'192u) << "nothing written past the room";
    room += 1'000'000;
    // What is left of the last reading is too little, so the room is read again before refusing,
    // although no time has passed. It finds 1,001,808 bytes, and 997,712 remain after this write.
    EXPECT_TRUE(target.write_all_at(8'192, bytes));
    EXPECT_EQ(readings, 3);

    // Another writer takes the room meanwhile: the next reading, at the interval, sees it.
    others = 1'000'000;
    // The last reading still allows 997,712 bytes and is not yet two seconds old, so the other
    // writer goes unnoticed.
    EXPECT_TRUE(target.write_all_at(12'288, bytes)) << "within the interval";
    now += std::chrono::seconds(2);
    // The new reading is 6,384 bytes below the reserve, and the subtraction must not wrap round
    // into a huge amount of room.
    EXPECT_FALSE(target.write_all_at(16'384, bytes));
    EXPECT_EQ(readings, 4);
    readable = false;
    // If the free space cannot be read, the write is refused; an earlier reading is not used in
    // its place.
    refused = target.write_all_at(16'384, bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Oskavel could not verify free space on the recovery destination");
    EXPECT_EQ(length(), 16'384u);
    fs::remove_all(dir);
}

}  // namespace
