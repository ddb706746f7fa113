/*
 * Exercises the life of a job from its id to its deletion. Ids take their number from a sequence
 * in the shared state, and running work holds an entry in a shared map of cancel flags, which the
 * cancel commands look up by key and which deletion consults too. The catalog tests use a catalog
 * opened in a temporary directory. The last group cuts a deletion short by ending a child process,
 * or makes one step of it refuse, and then checks which of job, image and checkpoint are left.
 */
#include "domain/jobs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/imaging/imaging.hpp"
#include "imaging/map_store.hpp"
#include "imaging/workspace_fixture.hpp"
#include "startup/state_repair.hpp"
#include "support/app_fixture.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace jobs = oskavel_desktop::jobs;

// "code: text" of a refusal, as the page's record would carry it; "no refusal" for an answer.
template <typename T>
std::string refusal(const oskavel_desktop::errors::Result<T>& result) {
    if (result) return "no refusal";
    std::ostringstream out;
    out << result.error();
    return out.str();
}

TEST(JobId, FormatsEveryPartWithItsMinimumWidth) {
    struct Case {
        const char* prefix;
        std::uint64_t sequence;
        std::uint64_t unix_ms;
        pid_t pid;
        const char* expected;
    };
    // The time is decimal, padded to 13 digits; process id and sequence are lower-case hex, padded
    // to 8. The widths are minimums: sequence 11 becomes 0000000b, while 0x100000000 keeps its
    // nine digits and a 14-digit time is not cut.
    const Case cases[] = {
        {"scan", 1, 1'700'000'000'123, 0xa1b2, "scan-1700000000123-0000a1b2-00000001"},
        {"scan", 11, 1'700'000'000'123, 0xa1b2, "scan-1700000000123-0000a1b2-0000000b"},
        {"filesystem", 2, 0, 1, "filesystem-0000000000000-00000001-00000002"},
        {"filesystem-recovery", 0x1'0000'0000, 42, 0x7fffffff, "filesystem-recovery-0000000000042-7fffffff-100000000"},
        {"scan", 3, 99'999'999'999'999, 0x12345, "scan-99999999999999-00012345-00000003"},
    };
    for (const auto& c : cases) EXPECT_EQ(jobs::make_job_id(c.prefix, c.sequence, c.unix_ms, c.pid), c.expected);

    // The short form fills in the current time and process id itself, so only their shape can be
    // checked; milliseconds since 1970 have 13 digits until the year 2286.
    EXPECT_TRUE(std::regex_match(jobs::make_job_id("scan", 1), std::regex("scan-[0-9]{13}-[0-9a-f]{8}-00000001")));
}

TEST(JobId, SequenceStartsAtOneAndIsSharedByCopiesAndThreads) {
    const auto state = oskavel_tests::make_state_without_catalog();
    // Copying the state must share the counter, not duplicate it; a copied counter would answer 1
    // again below.
    const auto copy = state;
    EXPECT_EQ(jobs::next_job_sequence(state), 1u);
    EXPECT_EQ(jobs::next_job_sequence(copy), 2u);

    std::vector<std::thread> threads;
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // appends to a vector of its own and needs no lock.
    std::vector<std::vector<std::uint64_t>> taken(4);
    for (auto& mine : taken) {
        threads.emplace_back([&state, &mine] {
            for (int i = 0; i < 250; ++i) mine.push_back(jobs::next_job_sequence(state));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> distinct;
    for (const auto& mine : taken) distinct.insert(mine.begin(), mine.end());
    // Four threads take 250 numbers each. A number handed out twice would leave fewer than 1000 in
    // the set, and the smallest must be 3 because 1 and 2 went to the calls above.
    EXPECT_EQ(distinct.size(), 1000u);
    EXPECT_EQ(*distinct.begin(), 3u);
}

TEST(CancelFlags, CancelCommandsFindOnlyTheirOwnKey) {
    const auto state = oskavel_tests::make_state_without_catalog();
    const std::string scan = "scan-1700000000123-0000a1b2-00000001";
    // The returned registration owns the map entry: the key can be found until release() is called
    // or the registration is destroyed.
    auto scan_flag = jobs::register_cancel_flag(state, scan);
    ASSERT_TRUE(scan_flag);

    // Only the scan runs: a recovery of it is not found.
    EXPECT_EQ(jobs::cancel_recovery(state, scan), false);
    EXPECT_FALSE(scan_flag->cancelled());
    // Identifiers are used as received: surrounding spaces match nothing.
    EXPECT_EQ(jobs::cancel_scan(state, " " + scan), false);
    EXPECT_EQ(jobs::cancel_scan(state, "unknown"), false);
    // Twice true, and the entry stays for its owner to remove.
    EXPECT_EQ(jobs::cancel_scan(state, scan), true);
    EXPECT_EQ(jobs::cancel_scan(state, scan), true);
    EXPECT_TRUE(scan_flag->cancelled());

    // A recovery is registered under a key derived from the scan's id, so both can be in the map
    // at once and be cancelled apart.
    auto recovery = jobs::register_cancel_flag(state, jobs::recovery_cancel_key(scan));
    ASSERT_TRUE(recovery);
    // Releasing the scan's entry must leave the recovery's alone, which the next two calls tell
    // apart.
    scan_flag->release();
    EXPECT_EQ(jobs::cancel_scan(state, scan), false) << "after its owner let go";
    EXPECT_EQ(jobs::cancel_recovery(state, scan), true);
    EXPECT_TRUE(recovery->cancelled());
}

TEST(CancelFlags, SecondRegistrationOfARunningKeyIsRefusedAndTheEntryGoesWithItsOwner) {
    const auto state = oskavel_tests::make_state_without_catalog();
    const auto other_clone = state;
    {
        auto first = jobs::register_cancel_flag(state, "recovery:scan-1");
        ASSERT_TRUE(first);
        // Registering through the copy meets the same map. The refusal must not replace or drop
        // the first flag, or the cancel below would find nothing.
        auto second = jobs::register_cancel_flag(other_clone, "recovery:scan-1");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, jobs::RegisterRefusal::Kind::AlreadyRunning);
        EXPECT_EQ(jobs::cancel_recovery(other_clone, "scan-1"), true) << "clones share the map";
    }
    // Leaving the block destroyed the first registration, and with it the entry, though release()
    // was not called.
    EXPECT_TRUE((*state.cancel_flags->lock())->empty());
    EXPECT_TRUE(jobs::register_cancel_flag(state, "recovery:scan-1"));
}

// A start still on a worker when the window closes must not go on to take a source offline while
// the process ends: only a copy-out, which reads its source as it is, still registers then.
TEST(CancelFlags, OnceTheWindowClosedOnlyWorkThatLeavesItsSourceMountedRegisters) {
    const auto state = oskavel_tests::make_state_without_catalog();
    // Set by hand in place of a closing window; from here on register_cancel_flag decides by the
    // kind of key.
    state.scans_closed->store(true);
    const std::pair<std::string, bool> cases[] = {
        {"scan-0000000000001-00000001-00000001", false},
        {"filesystem-0000000000001-00000001-00000002", false},
        {jobs::filesystem_recovery_cancel_key("filesystem-recovery-0000000000001-00000001-00000003"), false},
        {jobs::recovery_cancel_key("scan-0000000000001-00000001-00000001"), true},
    };
    for (const auto& [key, registers] : cases) {
        auto registered = jobs::register_cancel_flag(state, key);
        EXPECT_EQ(registered.has_value(), registers) << key;
        if (!registered) {
            // The reason must be Closing and not AlreadyRunning, since nothing else holds these
            // keys.
            EXPECT_EQ(registered.error().kind, jobs::RegisterRefusal::Kind::Closing) << key;
        }
    }
}

TEST(CancelFlags, PoisonedMapGivesEachCommandItsTextAndRemovalIsSkipped) {
    const auto state = oskavel_tests::make_state_without_catalog();
    // Registered before the lock is poisoned, so that the release at the end has an entry it can
    // no longer remove.
    auto registration = jobs::register_cancel_flag(state, "scan-1");
    ASSERT_TRUE(registration);
    oskavel_tests::poison(*state.cancel_flags);
    // The same poisoned map is reported in the words of the command that met it; registration
    // gives only a kind and leaves the wording to its caller.
    EXPECT_EQ(refusal(jobs::cancel_scan(state, "scan-1")), "io: Scan state is unavailable");
    EXPECT_EQ(refusal(jobs::cancel_recovery(state, "scan-1")), "io: Recovery state is unavailable");
    auto refused = jobs::register_cancel_flag(state, "scan-2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, jobs::RegisterRefusal::Kind::Poisoned);
    registration->release();  // must not throw or hang
}

}  // namespace

namespace {

namespace cat = oskavel_desktop::catalog;

// Gives each test a fresh catalog in its own directory and a recorded host to hand to the
// deletion. The helpers take the catalog lock themselves and let it go on return, so a test should
// not call them while it holds that lock.
class CatalogJobs : public testing::Test {
protected:
    cat::JobSummary job(const std::string& id) {
        auto catalog = state_.catalog->lock();
        // The outer layer tells whether the lookup worked, the inner one whether the job exists.
        // Either failing is reported, and an empty summary is returned so the test can go on.
        auto found = (*catalog)->get_job(id);
        EXPECT_TRUE(found && *found) << id;
        return found && *found ? **found : cat::JobSummary{};
    }
    bool exists(const std::string& id) {
        auto catalog = state_.catalog->lock();
        // A failed lookup is folded into "not there", the same answer as for a missing job.
        return (*catalog)->get_job(id).value_or(std::nullopt).has_value();
    }

    // Declared before the state: the directory must exist when the catalog is opened in it, and
    // members are destroyed in reverse, so the state goes before its directory.
    oskavel_tests::TempDir dir_;
    oskavel_desktop::state::AppState state_ = oskavel_tests::open_state(dir_.path());
    oskavel_desktop::volumes::tools::Host inventory_ = oskavel_test::recorded_machine().host;
};

TEST_F(CatalogJobs, CreateStartsScanningAndMarkFailedRecordsTheMessage) {
    ASSERT_TRUE(jobs::create_catalog_job(state_, "scan-1", "/Volumes/Data", "folder"));
    EXPECT_EQ(job("scan-1").status, cat::JobStatus::Scanning);
    // An id of blanks counts as empty. The error is a bare string here, without the code that the
    // page's refusals carry.
    EXPECT_EQ(jobs::create_catalog_job(state_, " ", "/Volumes/Data", "folder"),
              std::unexpected(std::string("invalid catalog argument: job id cannot be empty")));

    jobs::mark_catalog_failed(*state_.catalog, "scan-1", "The source is no longer mounted");
    EXPECT_EQ(job("scan-1").status, cat::JobStatus::Failed);
    EXPECT_EQ(job("scan-1").error_message, "The source is no longer mounted");
    jobs::mark_catalog_failed(*state_.catalog, "no-such-job", "ignored");  // nothing to report
}

TEST_F(CatalogJobs, DeleteIsRefusedWhileTheJobRunsAndOtherwiseDeletesOnce) {
    ASSERT_TRUE(jobs::create_catalog_job(state_, "scan-1", "/src", "folder"));
    // Either the scan itself or a recovery from it holds the job back. The registration ends with
    // each pass, so the second key is tested alone and the deletion after the loop is free to run.
    for (const std::string key : {"scan-1", "recovery:scan-1"}) {
        auto running = jobs::register_cancel_flag(state_, key);
        ASSERT_TRUE(running);
        EXPECT_EQ(refusal(jobs::delete_scan_job(inventory_, state_, "scan-1")),
                  "busy: A running recovery job cannot be deleted")
            << key;
        EXPECT_TRUE(exists("scan-1"));
    }
    EXPECT_EQ(jobs::delete_scan_job(inventory_, state_, "scan-1 "), false) << "no trimming";
    EXPECT_EQ(jobs::delete_scan_job(inventory_, state_, "scan-1"), true);
    // Deleting a job that is already gone answers false and is not an error.
    EXPECT_EQ(jobs::delete_scan_job(inventory_, state_, "scan-1"), false);
    EXPECT_FALSE(exists("scan-1"));
}

TEST_F(CatalogJobs, DeleteKeepsAJobWhoseAcquisitionImageCannotBeRemoved) {
    ASSERT_TRUE(jobs::create_catalog_job(state_, "deep-1", "/dev/disk4", "device"));
    const std::string workspace = dir_.mkdirs("w");
    {
        // The block lets go of the catalog lock before delete_scan_job, which needs it as well.
        auto catalog = state_.catalog->lock();
        ASSERT_TRUE((*catalog)->set_source_media_identity("deep-1", std::string(64, 'a'), 1 << 20));
        // Neither the image nor the map named here is ever written, so the restoration record
        // below is the one thing in the workspace that can hold the deletion back.
        ASSERT_TRUE((*catalog)->bind_acquisition(
            "deep-1", {"physical_device", workspace + "/.Oskavel Acquisition deep-1.img",
                       workspace + "/.Oskavel Acquisition deep-1.map.bin", "unix:1:2", std::string(64, 'b'), 1 << 20,
                       std::nullopt}));
    }
    // A source taken offline by a broker run must be restored before its job may go.
    dir_.write("w/.Oskavel Restore deep-1.json", "{}");
    EXPECT_EQ(refusal(jobs::delete_scan_job(inventory_, state_, "deep-1")),
              "io: This job still has a protected source-mount restoration record. Reconnect the exact source and "
              "resume once so Oskavel can restore it before removing the job");
    EXPECT_TRUE(exists("deep-1"));
    // Taking the record away by hand stands for a finished restoration; the same call then
    // succeeds even though the bound files do not exist.
    ASSERT_EQ(::unlink((workspace + "/.Oskavel Restore deep-1.json").c_str()), 0);
    EXPECT_EQ(jobs::delete_scan_job(inventory_, state_, "deep-1"), true) << "nothing left to remove";
}

TEST_F(CatalogJobs, PoisonedLocksGiveTheirTexts) {
    ASSERT_TRUE(jobs::create_catalog_job(state_, "scan-1", "/src", "folder"));
    oskavel_tests::poison(*state_.cancel_flags);
    EXPECT_EQ(refusal(jobs::delete_scan_job(inventory_, state_, "scan-1")), "io: Recovery state is unavailable");
    // Has to be asked before the catalog is poisoned below, since it reads through that lock.
    EXPECT_TRUE(exists("scan-1"));

    oskavel_tests::poison(*state_.catalog);
    // Both locks are poisoned by now and the catalog's text is the one returned, so a failed
    // catalog is reported ahead of failed cancel flags.
    EXPECT_EQ(refusal(jobs::delete_scan_job(inventory_, state_, "scan-1")), "io: Recovery catalog is unavailable");
    EXPECT_EQ(jobs::create_catalog_job(state_, "scan-2", "/src", "folder"),
              std::unexpected(std::string("Recovery catalog is unavailable")));
    // This call has no result to carry an error, so on a poisoned catalog it just has to return.
    jobs::mark_catalog_failed(*state_.catalog, "scan-1", "skipped quietly");
}

// A deep-scan job whose image lies in the workspace, deleted by a process of its own that ends at a
// given moment, as a crash would end it. The start after it finds the job as the person last saw it,
// image and all, or finds nothing of it; never the image left with nothing pointing to it.
class DeleteAcrossACrash : public oskavel_test::imaging::WorkspaceTest {
protected:
    void SetUp() override {
        // A fatal assertion only leaves the function it stands in; without this wrapper the setup
        // would go on with a workspace that was not made.
        ASSERT_NO_FATAL_FAILURE(WorkspaceTest::SetUp());
        namespace acq = oskavel_desktop::imaging;
        namespace core = oskavel_core::imaging;
        constexpr std::uint64_t kCapacity = 1 << 20;
        const std::string media(64, 'd'), fingerprint(64, 'f');
        image = workspace + "/" + acq::image_file_name("deep-1");
        map_path = workspace + "/" + acq::json_map_file_name("deep-1");
        auto file = acq::create_private_image(image);
        ASSERT_TRUE(file) << file.error();
        // Gives the image its full length of 1048576 bytes without writing data; the content plays
        // no part in these tests.
        ASSERT_EQ(::ftruncate(file->get(), kCapacity), 0);
        // Read from the open file and used in both the map and the catalog binding. Deletion
        // compares the two records, so they must agree on media, capacity, fingerprint and this
        // identity.
        const std::string identity = acq::image_artifact_identity(file->get()).value();
        auto map = core::AcquisitionMap::create({media, kCapacity, 512, fingerprint}, {identity, kCapacity},
                                                acq::kImagingOptions)
                       .value();
        core::AcquisitionProgress progress{kCapacity, 0, 0, kCapacity, 0};
        // The whole range from 0 to the capacity is marked recovered, so the checkpoint describes
        // a finished image.
        ASSERT_TRUE(map.set_state_with_progress(0, kCapacity, core::AcquisitionExtentState::recovered(), progress));
        ASSERT_TRUE(core::FileAcquisitionMapStore(map_path).save(map));
        // The image is left read-only, and the deletion has to be able to remove it in that state.
        ASSERT_TRUE(acq::make_image_handle_read_only(file->get()));

        data = temp.mkdirs("data");
        // Closed again before any child is forked: the child opens the catalog as a start does.
        auto state = oskavel_tests::open_state(data);
        auto held = state.catalog->lock();
        ASSERT_TRUE((*held)->create_job({"deep-1", "/dev/disk9", "device"}));
        ASSERT_TRUE((*held)->set_source_media_identity("deep-1", media, kCapacity));
        ASSERT_TRUE((*held)->bind_acquisition(
            "deep-1", {"physical_device", image, map_path, identity, fingerprint, kCapacity, std::nullopt}));
        ASSERT_TRUE((*held)->update_acquisition_progress("deep-1", cat::AcquisitionJobStatus::Completed, kCapacity,
                                                         0, 0, 3));
        // Imaging completed but the scan after it did not, so the job is a failed one that still
        // owns an image.
        ASSERT_TRUE((*held)->set_status("deep-1", cat::JobStatus::Failed, "The scan was interrupted"));
    }

    // Deletes the job in a child process, which is killed at the removal's first look at the
    // workspace when `killed_in_removal`, and otherwise ends the moment the command has answered,
    // its found files not yet gone. Returns the child's wait status.
    int delete_in_child(bool killed_in_removal) {
        // The child gets its own copy of memory: the hook it sets on the recorded tools does not
        // reach the parent, which can use the same machine for a normal deletion afterwards.
        const pid_t child = ::fork();
        if (child == 0) {
            auto state = oskavel_desktop::state_repair::open_state(data + "/recovery-catalog.sqlite3");
            // Exit code 2 means the catalog did not open, 3 that the job was not deleted, 0 that
            // it was. _exit runs no destructors, so the child cannot tidy up on its way out.
            if (!state) ::_exit(2);
            // SIGKILL cannot be caught, so the child stops inside the tool call with no chance to
            // roll back or to write anything more.
            if (killed_in_removal) machine.tools->on_call = [](const std::string&) { ::raise(SIGKILL); };
            const auto deleted = jobs::delete_scan_job(machine.host, *state, "deep-1");
            ::_exit(deleted == true ? 0 : 3);
        }
        EXPECT_GT(child, 0);
        int status = 0;
        // waitpid with WNOHANG answers 0 while the child still runs, so the loop polls every 10 ms
        // and a child that hangs costs two minutes, not the whole test run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                // After the kill the status looks just like the crash some tests ask for; the
                // failure recorded here keeps a time-out from passing as one.
                ADD_FAILURE() << "the deleting process did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    static bool present(const std::string& path) { return std::filesystem::exists(path); }

    std::string image, map_path, data;
};

TEST_F(DeleteAcrossACrash, AJobWhoseImageWasNotRemovedIsShownAgainWithIt) {
    const int status = delete_in_child(true);
    // Proves that the child died at the hook. An exit code instead would mean the removal never
    // reached a tool call or the catalog did not open.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // Opening the state again plays the start after the crash, and it is this start that must
    // bring the half-deleted job back into the list.
    auto state = oskavel_tests::open_state(data);
    {
        auto held = state.catalog->lock();
        auto listed = (*held)->list_jobs(10);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u) << "the job is back for the person to delete again";
        EXPECT_EQ(listed->front().acquisition_binding.image_path, image);
    }
    EXPECT_TRUE(present(image));
    EXPECT_TRUE(present(map_path));

    // The second try runs in the parent, where no hook is set, and must get through to the end: an
    // interrupted deletion can be repeated.
    EXPECT_EQ(jobs::delete_scan_job(machine.host, state, "deep-1"), true);
    EXPECT_FALSE(present(image));
    EXPECT_FALSE(present(map_path));
}

// The image is gone but the catalog refuses to let go of its binding: the job's found files stay,
// and the job is shown again at once, whole, with the refusal, for the person to delete again.
TEST_F(DeleteAcrossACrash, AJobWhoseImageBindingStaysIsShownAgainWhole) {
    auto state = oskavel_tests::open_state(data);
    {
        // The lock is given back at the end of this block, before a second connection changes the
        // database and before the deletion needs the catalog.
        auto held = state.catalog->lock();
        std::vector<oskavel_core::found_files::models::RecoveryItem> items(3);
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i].id = "f" + std::to_string(i);
            items[i].source_path = "/src/" + items[i].id;
            items[i].display_name = items[i].id;
            items[i].kind = "still-image";
            items[i].format_name = "JPEG";
            items[i].size = 1;
            items[i].origin = oskavel_core::found_files::models::RecoveryOrigin::Carved;
        }
        ASSERT_TRUE((*held)->insert_items("deep-1", items));
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/recovery-catalog.sqlite3").c_str(), &raw), SQLITE_OK);
    // The trigger lives in the database file, so it also binds the connection the catalog already
    // has open. It fires only when the image path is being set to NULL, and ABORT undoes that
    // statement and returns the given text, which is where the "disk I/O error" in the refusal
    // comes from.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER keep_image BEFORE UPDATE OF acquisition_image_path ON jobs WHEN "
                           "new.acquisition_image_path IS NULL BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    EXPECT_EQ(refusal(jobs::delete_scan_job(machine.host, state, "deep-1")), "io: catalog database error: disk I/O error");
    // The image goes first and the binding is cleared after it, so a refusal at the second step
    // leaves a job whose image is already gone.
    EXPECT_FALSE(present(image));
    auto held = state.catalog->lock();
    auto listed = (*held)->list_jobs(10);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The count in the listing and the rows themselves are read separately, so a count that
    // outlived its rows would show.
    EXPECT_EQ(listed->front().item_count, 3u);
    auto page = (*held)->page_results("deep-1", {}, {0}, 10);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->results.size(), 3u);
}

// A checkpoint that now describes another source's imaging is not removed, nor the image beside it;
// the refusal keeps the code it was made with.
TEST_F(DeleteAcrossACrash, AJobWhoseCheckpointIsNotItsOwnKeepsBothFiles) {
    namespace acq = oskavel_desktop::imaging;
    namespace core = oskavel_core::imaging;
    // The identity is taken from the image already in place, so the new checkpoint differs from
    // the binding in nothing but the fingerprint.
    auto opened = oskavel_core::base::files::open_no_follow(image);
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string identity = acq::image_artifact_identity(opened->fd.get()).value();
    // The fingerprint is 64 times 'e' where the setup used 'f'; media, capacity and image identity
    // are the same as before. That one difference must be enough to refuse.
    const auto other = core::AcquisitionMap::create({std::string(64, 'd'), 1 << 20, 512, std::string(64, 'e')},
                                                    {identity, 1 << 20}, acq::kImagingOptions);
    ASSERT_TRUE(other);
    // Saved over the checkpoint from the setup, at the path the catalog still points to.
    ASSERT_TRUE(core::FileAcquisitionMapStore(map_path).save(*other));

    auto state = oskavel_tests::open_state(data);
    EXPECT_EQ(refusal(jobs::delete_scan_job(machine.host, state, "deep-1")),
              "sourceChanged: The acquisition checkpoint no longer matches its catalog binding and will not be removed");
    EXPECT_TRUE(present(image));
    EXPECT_TRUE(present(map_path));
    auto held = state.catalog->lock();
    auto listed = (*held)->list_jobs(10);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u) << "shown again";
}

TEST_F(DeleteAcrossACrash, AJobDeletedBeforeItsFoundFilesWentStaysDeleted) {
    // The child ends right after the command has answered, so whatever the command promised must
    // already be on disk by then.
    const int status = delete_in_child(false);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(present(image));
    EXPECT_FALSE(present(map_path));

    auto state = oskavel_tests::open_state(data);
    auto held = state.catalog->lock();
    auto found = (*held)->get_job("deep-1");
    ASSERT_TRUE(found);
    // A lookup by id and the listing must agree: a deleted job may not be reached through either
    // after the next start.
    EXPECT_FALSE(found->has_value()) << "not shown again";
    auto listed = (*held)->list_jobs(10);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

}  // namespace
