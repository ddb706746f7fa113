/*
 * Checks how the application state is opened over a catalog that an earlier run left behind. The
 * tests that need such a catalog write it in an inner scope, so that handle is gone before
 * open_state reads the same path. Opening first repairs the catalog and only then draws the token
 * key, so a failed repair leaves the random source untouched. A manual clock and scripted random
 * sources make job ages, key bytes and failures predictable.
 */
#include "startup/state_repair.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "catalog/catalog_fixture.hpp"
#include "domain/catalog/catalog.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace state = oskavel_desktop::state;
namespace state_repair = oskavel_desktop::state_repair;
namespace cat = oskavel_desktop::catalog;
namespace clock = oskavel_core::base::clock;
namespace errors = oskavel_core::base::errors;
using oskavel_tests::TempDir;

// 24 x 60 x 60 x 1000 milliseconds.
constexpr std::uint64_t kDayMs = 86'400'000;
// A fixed present in Unix milliseconds, so that job ages do not depend on the day the tests run.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

// Fills a request with 1, 2, 3 and so on and counts the requests, so a test can foretell the key
// and see how often it was drawn. A 32-byte key becomes 1 to 32.
class CountingRandom final : public oskavel_core::base::random::RandomSource {
public:
    errors::IoResult<void> fill(std::span<std::uint8_t> out) override {
        ++calls;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
        return {};
    }
    int calls = 0;
};

// Fails each request with ENOSYS, which Linux numbers 38; the last check of the failure test
// expects that number and its text.
class FailingRandom final : public oskavel_core::base::random::RandomSource {
public:
    errors::IoResult<void> fill(std::span<std::uint8_t>) override { return errors::fail_errno(ENOSYS); }
};

TEST(AppStateOpen, RepairsAndPrunesWhatTheLastRunLeftAndStartsFresh) {
    TempDir dir;
    const std::string path = dir.file("data/recovery-catalog.sqlite3");
    // The first two jobs are stamped 91 days before the present, one day past the 90-day limit.
    auto clock = std::make_shared<clock::ManualClock>(kNowMs - 91 * kDayMs);
    {
        auto catalog = cat::Catalog::open(path, clock);
        ASSERT_TRUE(catalog) << catalog.error().to_string();
        for (const char* id : {"old-ready", "interrupted"}) ASSERT_TRUE(catalog->create_job({id, "/src", "folder"}));
        ASSERT_TRUE(catalog->set_status("old-ready", cat::JobStatus::Ready, std::nullopt));
        // Left in the middle of a scan with no process to end it, which is the state that opening
        // has to repair.
        ASSERT_TRUE(catalog->set_status("interrupted", cat::JobStatus::Scanning, std::nullopt));
        // One day inside the limit: together with the 91-day job this pins the cut-off from both
        // sides.
        clock->set_unix_ms(kNowMs - 89 * kDayMs);
        ASSERT_TRUE(catalog->create_job({"recent-ready", "/src", "folder"}));
        ASSERT_TRUE(catalog->set_status("recent-ready", cat::JobStatus::Ready, std::nullopt));
    }
    // The same clock object is passed to open_state, so the jobs are now 91 and 89 days old.
    clock->set_unix_ms(kNowMs);
    CountingRandom random;
    auto opened = state_repair::open_state(path, clock, random);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& s = *opened;

    auto catalog = s.catalog->lock();
    ASSERT_TRUE(catalog);
    // The leading star unwraps the call's result; what remains is an optional, and an empty one
    // means the job is gone.
    EXPECT_FALSE(*(*catalog)->get_job("old-ready")) << "finished more than 90 days ago";
    EXPECT_TRUE(*(*catalog)->get_job("recent-ready"));
    // As old as the pruned job but never finished, so it is kept and marked as failed instead of
    // being removed.
    const auto interrupted = *(*catalog)->get_job("interrupted");
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->status, cat::JobStatus::Failed);
    EXPECT_EQ(interrupted->error_message, std::string(cat::kInterruptedJobMessage));

    // The folder for job data sits beside the database file, and at this point it is only a path.
    EXPECT_EQ(*s.jobs_dir, dir.file("data/recovery-jobs"));
    struct stat ignored {};
    EXPECT_NE(::stat(s.jobs_dir->c_str(), &ignored), 0) << "created only when a job needs it";
    EXPECT_EQ(s.job_sequence->load(), 1u);
    EXPECT_EQ(random.calls, 1) << "the key is drawn in one request";
    // The first and the last of the 32 bytes show that the whole key was filled from the source,
    // in order.
    EXPECT_EQ((*s.source_token_secret)[0], 1);
    EXPECT_EQ((*s.source_token_secret)[31], 32);
    EXPECT_TRUE((*s.cancel_flags->lock())->empty());
    EXPECT_TRUE((*s.live_sources->lock())->empty());
    EXPECT_TRUE((*s.filesystem_analyses->lock())->empty());
}

// A deletion the last run was cut off in finishes after the start, while the job stays hidden.
TEST(AppStateOpen, FinishesADeletionTheLastRunDidNotEnd) {
    TempDir dir;
    const std::string path = dir.file("recovery-catalog.sqlite3");
    {
        auto catalog = cat::Catalog::open(path);
        ASSERT_TRUE(catalog) << catalog.error().to_string();
        for (const char* id : {"half-deleted", "kept"}) ASSERT_TRUE(catalog->create_job({id, "/src", "folder"}));
        // The recursive query counts from 1 to 2000 and is crossed with the two job names, which
        // gives 4000 rows, 2000 for each job.
        oskavel_tests::catalog::RawDb(path).exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO results "
            "(job_id, item_id, source_path, display_name, format_name, category, size, confidence, origin, "
            "preview_kind, recoverable, evidence_json) SELECT j.id, 'i' || n.i, '/x', 'a.jpg', 'JPEG', 'still-image', "
            "1, 'high', 'carved', 'image', 1, '[]' FROM n, (SELECT 'half-deleted' AS id UNION ALL SELECT 'kept') j");
        // Hides the job, then deletes one batch with a limit of 500. Against 2000 rows that cannot
        // finish, hence the expected false, and the job is left hidden with rows remaining, as
        // after a run that was cut off.
        ASSERT_TRUE(catalog->hide_job_for_deletion("half-deleted"));
        ASSERT_EQ(catalog->delete_hidden_job_batch("half-deleted", 500), false);
    }
    auto opened = state_repair::open_state(path);
    ASSERT_TRUE(opened) << opened.error().message;
    // Reads the database directly, so counting the remaining rows does not go through the state's
    // catalog lock.
    oskavel_tests::catalog::RawDb raw(path);
    // The deletion goes on behind start-up as fast as the disk lets it: it is waited for as long as
    // its rows keep going, and the job stays hidden throughout.
    const bool finished = oskavel_tests::eventually_while_moving(
        [&] {
            // Taken anew for each poll and released on return, so the test does not keep other
            // users of the catalog out while it waits.
            auto catalog = opened->catalog->lock();
            if (!catalog) {
                ADD_FAILURE() << "the catalog's lock is poisoned";
                // Ends the waiting at once; the failure is already recorded.
                return true;
            }
            EXPECT_FALSE(*(*catalog)->get_job("half-deleted"));
            return (*catalog)->jobs_being_deleted()->empty();
        },
        [&] { return raw.value("SELECT count(*) FROM results WHERE job_id = 'half-deleted'"); }, std::chrono::seconds(60));
    ASSERT_TRUE(finished) << "the deletion stopped with "
                          << raw.value("SELECT count(*) FROM results WHERE job_id = 'half-deleted'") << " rows left";
    // One job and 2000 of the 4000 rows are left: the deletion took the hidden job's own record
    // along with its results and touched nothing of the other job.
    EXPECT_EQ(raw.value("SELECT group_concat(id) FROM jobs"), "kept");
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "2000");
}

TEST(AppStateOpen, EachStartDrawsANewKeyAndClonesShareEveryHandle) {
    TempDir dir;
    const auto first = oskavel_tests::open_state(dir.path());
    // Copied out as bytes, to be compared with the second state's key below.
    const std::string key = std::string(first.source_token_secret->begin(), first.source_token_secret->end());
    const auto clone = first;
    // These compare the handles themselves, so the clone must refer to the same objects and not to
    // equal copies.
    EXPECT_EQ(clone.catalog, first.catalog);
    EXPECT_EQ(clone.cancel_flags, first.cancel_flags);
    EXPECT_EQ(clone.live_sources, first.live_sources);
    EXPECT_EQ(clone.source_token_secret, first.source_token_secret);
    (*clone.cancel_flags->lock())->emplace("scan-1", std::make_shared<std::atomic<bool>>(false));
    // The flag was added through the clone and is found through the original.
    EXPECT_TRUE((*first.cancel_flags->lock())->contains("scan-1"));

    TempDir other;
    const auto restarted = oskavel_tests::open_state(other.path());
    EXPECT_NE(std::string(restarted.source_token_secret->begin(), restarted.source_token_secret->end()), key);
}

TEST(AppStateOpen, FailuresNameTheirCause) {
    TempDir dir;
    // A page's worth of the letter x has no SQLite header, so the file exists but cannot be read
    // as a database.
    oskavel_tests::write_file(dir.file("recovery-catalog.sqlite3"), std::string(4096, 'x'));
    auto broken = state_repair::open_state(dir.file("recovery-catalog.sqlite3"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, state_repair::OpenFailure::Kind::Catalog);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the database's own wording open.
    EXPECT_EQ(broken.error().message.rfind("catalog database error: ", 0), 0u) << broken.error().message;

    // A clock before 1970 stops start-up at the repair, before any job is stamped with a made-up time.
    const std::string early = dir.file("early/recovery-catalog.sqlite3");
    {
        auto catalog = cat::Catalog::open(early);
        ASSERT_TRUE(catalog) << catalog.error().to_string();
        ASSERT_TRUE(catalog->create_job({"interrupted", "/src", "folder"}));
    }
    auto before_epoch = std::make_shared<clock::ManualClock>(0);
    before_epoch->set_before_epoch();
    CountingRandom unused;
    auto too_early = state_repair::open_state(early, before_epoch, unused);
    ASSERT_FALSE(too_early);
    EXPECT_EQ(too_early.error().kind, state_repair::OpenFailure::Kind::Catalog);
    EXPECT_EQ(too_early.error().message, "invalid catalog argument: system clock is before Unix epoch");
    // The key is drawn after the repair, so a failed repair must not have asked for random bytes.
    EXPECT_EQ(unused.calls, 0);
    // Opened again without the broken clock, to show that the job kept the status it was created
    // with.
    auto untouched = cat::Catalog::open(early);
    ASSERT_TRUE(untouched);
    EXPECT_EQ((*untouched->get_job("interrupted"))->status, cat::JobStatus::Queued);

    FailingRandom random;
    // A path with no catalog yet, so the catalog opens without trouble and the failure can only
    // come from drawing the key.
    auto no_key = state_repair::open_state(dir.file("fresh/recovery-catalog.sqlite3"),
                                        std::make_shared<clock::SystemClock>(), random);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().kind, state_repair::OpenFailure::Kind::TokenSecret);
    EXPECT_EQ(no_key.error().message,
              "initialize the source-selection token secret: Function not implemented (os error 38)");
}

}  // namespace
