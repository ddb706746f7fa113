// Start-up reconciliation against a real catalog file and real maps, and the broker's image
// preparation in a directory a recorded machine places on a volume of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/imaging/imaging.hpp"
#include "imaging/map_store.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace core = oskavel_core::imaging;
namespace catalog = oskavel_desktop::catalog;
namespace destinations = oskavel_desktop::destinations;
namespace fs = std::filesystem;
using catalog::AcquisitionJobStatus;
using oskavel_test::imaging::device;
using oskavel_test::imaging::kMedia;
using oskavel_test::imaging::WorkspaceTest;

// One mebibyte is 2,048 sectors of 512 bytes, so it passes the sector alignment check in the
// preparation tests as well as serving as the size of the maps here.
constexpr std::uint64_t kCapacity = 1 << 20;
// The parentheses matter: they give 64 copies of the letter, while braces would build a
// two-character string from an initializer list.
const std::string kFingerprint(64, 'f');

// The stored status and counters of one job as a single value, so that one comparison covers them
// all. The field order is the one used by the braced initialisers in the tests and by counters().
struct Counters {
    AcquisitionJobStatus status;
    std::uint64_t recovered, unreadable, pending;
    std::uint8_t pass;
    bool operator==(const Counters&) const = default;
};

class Reconciliation : public testing::Test {
protected:
    // A paused job bound to an image and map in the temporary directory; the map is saved when given.
    std::string paused_job(const std::string& id, const std::optional<core::AcquisitionMap>& map, Counters stored) {
        // The catalog row is built in steps: the job, then its medium, then the binding to image
        // and map, and last the counters. The status comes from the argument, so the job is paused
        // because the callers pass Paused.
        EXPECT_TRUE(store.create_job({id, "/dev/disk4", "device"}));
        EXPECT_TRUE(store.set_source_media_identity(id, kMedia, kCapacity));
        const std::string map_path = temp.path() + "/" + acq::json_map_file_name(id);
        EXPECT_TRUE(store.bind_acquisition(id, {"physical_device", temp.path() + "/" + acq::image_file_name(id), map_path,
                                                "unix:10:20", kFingerprint, kCapacity, std::nullopt}));
        EXPECT_TRUE(store.update_acquisition_progress(id, stored.status, stored.recovered, stored.unreadable,
                                                      stored.pending, stored.pass));
        // Without a map the binding still names the path but nothing exists there. That is the
        // state of a deleted checkpoint, and it leaves the returned path free for a test to write
        // bytes of its own.
        if (map) {
            EXPECT_TRUE(core::FileAcquisitionMapStore(map_path).save(*map));
        }
        return map_path;
    }

    // Builds a map that agrees with the binding paused_job makes: same medium, capacity,
    // fingerprint and artifact identity. Recovered bytes come first, unreadable ones follow
    // directly, and the rest stays pending. With 600,000 and 8,192 the pending tail is 1,048,576 -
    // 608,192 = 440,384 bytes. Tests that need a mismatch change one field of the result.
    static core::AcquisitionMap map_with(std::uint64_t recovered, std::uint64_t unreadable, std::uint8_t passes) {
        auto map = core::AcquisitionMap::create({kMedia, kCapacity, 512, kFingerprint}, {"unix:10:20", kCapacity},
                                                acq::kImagingOptions)
                       .value();
        // The counters begin with the whole capacity pending, to match a new map with no extent
        // marked. Both calls below update this same object, so it has to be carried from one to
        // the next.
        core::AcquisitionProgress progress{kCapacity, 0, 0, kCapacity, 0};
        EXPECT_TRUE(map.set_state_with_progress(0, recovered, core::AcquisitionExtentState::recovered(), progress));
        EXPECT_TRUE(map.set_state_with_progress(recovered, unreadable, core::AcquisitionExtentState::unreadable(2),
                                                progress));
        map.completed_retry_passes = passes;
        map.generation = 7;
        return map;
    }

    // Reads the job back from the catalog, so a test compares what was stored and not what it
    // passed in. A missing job or an unset counter makes value() throw, which fails the test
    // instead of comparing as zero.
    Counters counters(const std::string& id) {
        const auto job = store.get_job(id).value().value();
        const auto& p = job.acquisition_progress;
        return {p.status.value(), p.recovered_bytes.value(), p.unreadable_bytes.value(), p.pending_bytes.value(),
                p.pass.value()};
    }
    // The time of the row's last update serves as a write detector: with the manual clock moved on
    // beforehand, a changed value means that the job was written.
    std::uint64_t updated_at(const std::string& id) { return store.get_job(id).value().value().updated_at_ms; }

    oskavel_tests::TempDir temp;
    // Member order matters here. The catalog is opened inside the temporary directory and with
    // this clock, so both must be constructed before it, and it is destroyed before either of
    // them.
    std::shared_ptr<oskavel_core::base::clock::ManualClock> clock =
        std::make_shared<oskavel_core::base::clock::ManualClock>(1'700'000'000'000);
    catalog::Catalog store = catalog::Catalog::open(temp.path() + "/catalog.sqlite3", clock).value();
};

// One call handles six jobs, and each shows a different outcome: a matching map replaces the
// counters, a missing one resets them, a map that is foreign or unparsable fails the job, and one
// that cannot be read at the moment changes nothing.
TEST_F(Reconciliation, PausedJobsTakeTheirCheckpointsCounters) {
    const Counters stale{AcquisitionJobStatus::Paused, 0, 0, kCapacity, 0};
    // The stored row claims no progress, so the values expected later can only have come from the
    // map.
    paused_job("match", map_with(600'000, 8'192, 2), stale);
    paused_job("deleted-map", std::nullopt, {AcquisitionJobStatus::Paused, 4'096, 0, kCapacity - 4'096, 1});
    auto foreign = map_with(4'096, 0, 0);
    // The job is bound to unix:10:20, so this map is well formed but describes a different image
    // file.
    foreign.destination.artifact_id = "unix:10:21";
    paused_job("foreign", foreign, stale);
    auto other_medium = map_with(4'096, 0, 0);
    other_medium.source.media_id = std::string(64, '0');
    paused_job("other-medium", other_medium, stale);
    // The returned path is where the job expects its map. The stream is a temporary object, so the
    // truncated JSON is flushed and closed by the end of the next statement, before reconciliation
    // reads it.
    const std::string garbage = paused_job("garbage", std::nullopt, stale);
    std::ofstream(garbage) << "{\"formatVersion\":";
    // A map behind something that is not a directory cannot be read now: an I/O failure.
    ASSERT_TRUE(store.create_job({"unreachable", "/dev/disk4", "device"}));
    ASSERT_TRUE(store.set_source_media_identity("unreachable", kMedia, kCapacity));
    // A regular file stands where the bound paths need a directory. Opening anything beneath it
    // fails with a "not a directory" error, which differs from the "no such file" error of a
    // deleted map. The job is built by hand because paused_job puts its paths directly in the
    // temporary directory.
    std::ofstream(temp.path() + "/not-a-directory") << "x";
    ASSERT_TRUE(store.bind_acquisition("unreachable", {"physical_device", temp.path() + "/not-a-directory/i.img",
                                                       temp.path() + "/not-a-directory/m.json", "unix:10:20",
                                                       kFingerprint, kCapacity, std::nullopt}));
    ASSERT_TRUE(store.update_acquisition_progress("unreachable", AcquisitionJobStatus::Paused, 512, 0,
                                                  kCapacity - 512, 0));

    ASSERT_TRUE(acq::reconcile_interrupted_acquisitions(store));
    EXPECT_EQ(counters("match"), (Counters{AcquisitionJobStatus::Paused, 600'000, 8'192, kCapacity - 608'192, 2}));
    // The row had 4,096 recovered bytes and pass 1. With no map to support them they fall back to
    // zero with everything pending, but the job stays paused and is not failed.
    EXPECT_EQ(counters("deleted-map"), stale);
    // A failed job also loses its progress: nothing counts as recovered and the full capacity is
    // pending again.
    const Counters failed{AcquisitionJobStatus::Failed, 0, 0, kCapacity, 0};
    EXPECT_EQ(counters("foreign"), failed);
    EXPECT_EQ(counters("other-medium"), failed);
    EXPECT_EQ(counters("garbage"), failed);
    // An I/O failure says nothing about the checkpoint's content, so the 512 recovered bytes and
    // the paused status are kept as they were.
    EXPECT_EQ(counters("unreachable"), (Counters{AcquisitionJobStatus::Paused, 512, 0, kCapacity - 512, 0}));
}

// The two jobs share the same map and differ only in the stored pass, 2 against 1. That single
// difference has to be enough to cause a write, and its absence enough to prevent one.
TEST_F(Reconciliation, WritesOnlyWhereAValueDiffers) {
    const auto map = map_with(600'000, 8'192, 2);
    paused_job("same", map, {AcquisitionJobStatus::Paused, 600'000, 8'192, kCapacity - 608'192, 2});
    paused_job("pass-differs", map, {AcquisitionJobStatus::Paused, 600'000, 8'192, kCapacity - 608'192, 1});
    const std::uint64_t before = updated_at("same");
    // Without this step a needless write would stamp the same millisecond as before and go
    // unnoticed.
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(acq::reconcile_interrupted_acquisitions(store));
    EXPECT_EQ(updated_at("same"), before);
    EXPECT_EQ(updated_at("pass-differs"), before + 5'000);
    EXPECT_EQ(counters("pass-differs").pass, 2);
}

// Reconciliation returns the first catalog error and leaves the remaining jobs alone. The newer
// job is made to fail, and the older one then shows whether the loop went on.
TEST_F(Reconciliation, ACatalogErrorStopsAtTheJobItHappenedOn) {
    const Counters stale{AcquisitionJobStatus::Paused, 0, 0, kCapacity, 0};
    paused_job("older", map_with(4'096, 0, 0), stale);
    // The gap gives the two jobs different timestamps, so their visiting order does not depend on
    // a tie.
    clock->advance(std::chrono::seconds(1));
    paused_job("newer", map_with(8'192, 0, 0), stale);
    // The database itself refuses to update the newest job, which is visited first.
    sqlite3* raw = nullptr;
    // A second connection to the same file can add the trigger because SQLite keeps triggers in
    // the database itself, where the catalog's own connection also obeys them.
    ASSERT_EQ(sqlite3_open((temp.path() + "/catalog.sqlite3").c_str(), &raw), SQLITE_OK);
    // It is added after both jobs are set up, since it aborts any update of the newer row. RAISE
    // passes its text on as the SQLite error message, which the test later looks for in the
    // returned error.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse_newer BEFORE UPDATE ON jobs WHEN OLD.id = 'newer' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    auto refused = acq::reconcile_interrupted_acquisitions(store);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("refused"), std::string::npos) << refused.error().to_string();
    // The older job's map records 4,096 recovered bytes, so unchanged counters prove that it was
    // never reconciled.
    EXPECT_EQ(counters("older"), stale) << "not visited";
}

// ---------------------------------------------------------------------------------------------

class Preparation : public WorkspaceTest {
protected:
    std::string image() const { return workspace + "/" + acq::image_file_name("scan-1"); }
    std::string journal() const { return workspace + "/" + acq::journal_file_name("scan-1"); }
};

// Checks the returned binding against the files on disk, then repeats the preparation to show that
// existing names are never reused.
TEST_F(Preparation, CreatesAPrivateEmptyImageAndAnInitialisedJournal) {
    auto binding = acq::prepare_privileged_acquisition_artifacts(machine.host, "scan-1", device(kCapacity),
                                                                 workspace_identity);
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(binding->scope, "physical_device");
    EXPECT_EQ(binding->image_path, image());
    EXPECT_EQ(binding->map_path, journal());
    EXPECT_EQ(binding->source_capacity_bytes, kCapacity);
    EXPECT_EQ(binding->source_volume_uuid, std::nullopt);
    EXPECT_EQ(binding->source_fingerprint, acq::bound_source_fingerprint("physical_device", kMedia, kCapacity, std::nullopt));
    struct stat status {};
    ASSERT_EQ(::stat(image().c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    // The mask 07777 also covers the set-id and sticky bits, so the comparison rules those out
    // along with access for group and others.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    char identity[64];
    // The artifact identity is the image's device and inode number in lowercase hexadecimal. It
    // must be formatted here, because the same stat buffer is refilled for the journal below.
    std::snprintf(identity, sizeof identity, "unix:%llx:%llx", static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    EXPECT_EQ(binding->artifact_identity, identity);
    ASSERT_EQ(::stat(journal().c_str(), &status), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), 134'217'856u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // A new journal has its full length but holds no checkpoint. Loading it therefore succeeds
    // with an empty optional, which is neither an error nor a map.
    auto loaded = core::FileAcquisitionMapStore(journal()).load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded) << "both slots empty";

    // A second preparation of the same job finds the journal's name taken.
    ASSERT_EQ(::unlink(image().c_str()), 0);
    EXPECT_EQ(acq::prepare_privileged_acquisition_artifacts(machine.host, "scan-1", device(kCapacity), workspace_identity)
                  .error(),
              "The acquisition artifact path already exists");
    EXPECT_FALSE(fs::exists(image())) << "nothing created";
}

// Each case passes the checks that refuse the cases before it, apart from the three capacity
// variants that share one refusal. Only a source with a valid capacity and identity leads to a
// question about free space.
TEST_F(Preparation, CapacityChecksComeBeforeAnyFreeSpaceQuery) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::optional<std::uint64_t> capacity;
        std::optional<std::string> media;
        std::string refusal;
    };
    // 1,000 is no multiple of 512, while 1,024 is and so reaches the identity check. The largest
    // multiple of 512 below 2^64 is aligned too, but adding the journal's 134,217,856 bytes would
    // overflow 64 bits. The last capacity, 10^12, is exactly 1,953,125,000 sectors.
    const Case cases[] = {
        {std::nullopt, kMedia, "The source has no sector-aligned acquisition capacity"},
        {0, kMedia, "The source has no sector-aligned acquisition capacity"},
        {1'000, kMedia, "The source has no sector-aligned acquisition capacity"},
        {1'024, std::nullopt, "The source has no stable physical-media identity for acquisition"},
        {max / 512 * 512, kMedia, "The source is too large to calculate a safe acquisition workspace"},
        {1'000'000'000'000, kMedia,
         "The recovery destination is low on space ("},
    };
    std::vector<std::uint64_t> queried;
    // Records the size asked for and then calls the real check, so the last case is still refused
    // for its actual reason.
    const acq::FreeSpaceCheck counted = [&](const std::string& path, std::uint64_t needed) {
        queried.push_back(needed);
        return destinations::ensure_destination_free_space(path, needed);
    };
    for (const Case& c : cases) {
        queried.clear();
        auto refused = acq::prepare_privileged_acquisition_artifacts(machine.host, "scan-1", device(c.capacity, c.media),
                                                                     workspace_identity, counted);
        ASSERT_FALSE(refused) << c.refusal;
        // Only the beginning is compared, because the free-space message goes on with figures
        // after the opening bracket.
        EXPECT_EQ(refused.error().text().substr(0, c.refusal.size()), c.refusal);
        EXPECT_FALSE(fs::exists(image()));
        // Only the last case gets as far as asking, for the capacity plus the journal.
        const bool asks = c.capacity == 1'000'000'000'000;
        // The amount asked for is 1,000,000,000,000 + 134,217,856 = 1,000,134,217,856 bytes. For
        // the other cases the list must be empty.
        EXPECT_EQ(queried, asks ? std::vector<std::uint64_t>{1'000'134'217'856} : std::vector<std::uint64_t>{})
            << c.refusal;
    }
    // The free-space check adds its own reserve.
    auto refused = acq::prepare_privileged_acquisition_artifacts(machine.host, "scan-1", device(1'000'000'000'000),
                                                                 workspace_identity);
    EXPECT_NE(refused.error().text().find("; 1000134217856 bytes plus a 67108864 byte safety reserve required)"),
              std::string::npos)
        << refused.error();
}

// An empty journal is acceptable for removal only as long as the image is empty too, since bytes
// in the image without a checkpoint mean that the record of them was lost.
TEST_F(Preparation, AJobWhoseHelperNeverCheckpointedCanBeRemovedWhileItsImageIsEmpty) {
    // Rebuilds the job summary from a binding as the catalog would hold it, with the capacity as a
    // signed integer. Each preparation creates new files with their own identity, so the job must
    // be made from the latest binding.
    const auto job_of = [](const catalog::AcquisitionBindingFields& fields) {
        catalog::JobSummary job;
        job.id = "scan-1";
        job.acquisition_binding = {fields.scope, fields.image_path, fields.map_path, fields.artifact_identity,
                                   fields.source_fingerprint, static_cast<std::int64_t>(fields.source_capacity_bytes),
                                   fields.source_volume_uuid};
        return job;
    };
    // An image that holds something beside a journal with nothing in it is not removed.
    auto prepared = acq::prepare_privileged_acquisition_artifacts(machine.host, "scan-1", device(kCapacity),
                                                                  workspace_identity);
    ASSERT_TRUE(prepared) << prepared.error();
    // Append mode keeps the existing file, and with it the identity in the binding. Only its
    // length changes, from 0 to 512.
    std::ofstream(image(), std::ios::binary | std::ios::app) << std::string(512, 'x');
    auto refused = acq::remove_acquisition_artifacts(machine.host, job_of(*prepared));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The acquisition checkpoint disappeared");
    EXPECT_TRUE(fs::exists(image()));
    EXPECT_TRUE(fs::exists(journal()));

    // As prepared: both go.
    ASSERT_TRUE(fs::remove(image()) && fs::remove(journal()));
    prepared = acq::prepare_privileged_acquisition_artifacts(machine.host, "scan-1", device(kCapacity),
                                                             workspace_identity);
    ASSERT_TRUE(prepared) << prepared.error();
    auto removed = acq::remove_acquisition_artifacts(machine.host, job_of(*prepared));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(image()));
    EXPECT_FALSE(fs::exists(journal()));
}

// The catalog refusing to bind them leaves no file behind that no job names.
TEST_F(Preparation, FilesTheCatalogRefusedToBindAreRemovedAgain) {
    // The fields handed to this callback include the image's device and inode, so the image must
    // already exist when it runs. A refusal at this point therefore has files to clean up.
    const acq::BindArtifacts refusing = [](const catalog::AcquisitionBindingFields&) -> acq::Checked<void> {
        return std::unexpected(oskavel_desktop::errors::Failure::catalog("catalog job not found: scan-1"));
    };
    // The free-space check is written out only because the callback is the argument after it. The
    // callback's error must come back unchanged.
    auto refused = acq::prepare_privileged_acquisition_artifacts(machine.host, "scan-1", device(kCapacity),
                                                                 workspace_identity,
                                                                 destinations::ensure_destination_free_space, refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "catalog job not found: scan-1");
    EXPECT_FALSE(fs::exists(image()));
    EXPECT_FALSE(fs::exists(journal()));
}

// A workspace whose medium changed since it was chosen is refused by the preparation before
// anything is made.
TEST_F(Preparation, AWorkspaceWhoseMediumChangedIsRefusedBeforeAnythingIsMade) {
    // The recorded disk now reports 1,048,576 bytes, while workspace_identity still describes the
    // medium as it was when chosen. The next verification sees the two disagree.
    machine.tools->set_info("disk4", "TotalSize", "<integer>1048576</integer>");
    auto refused = acq::prepare_privileged_acquisition_artifacts(machine.host, "scan-1", device(kCapacity),
                                                                 workspace_identity);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The recovery destination could not be verified as the originally selected directory and volume");
    EXPECT_FALSE(fs::exists(image()));
    EXPECT_FALSE(fs::exists(journal()));
}

// The source is given the workspace's own medium identity and capacity, so both appear to be the
// same physical drive and the image would be written to the disk being recovered.
TEST_F(Preparation, AWorkspaceOnTheSourcesMediumIsRefused) {
    auto refused = acq::prepare_privileged_acquisition_artifacts(
        machine.host, "scan-1",
        device(workspace_identity.media_capacity_bytes, workspace_identity.media_identity), workspace_identity);
    EXPECT_EQ(refused.error(), "Choose a recovery destination on a different physical drive from the source");
    EXPECT_FALSE(fs::exists(image()));
}

}  // namespace
