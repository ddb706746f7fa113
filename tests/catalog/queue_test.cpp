// The recovery queue on a real catalog file: queuing, claims under a token, outcomes, hand-backs
// and counts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_fixture.hpp"
#include "domain/catalog/catalog.hpp"

namespace oskavel_tests::catalog {
namespace {

namespace models = oskavel_core::found_files::models;
using cat::RecoveryOutcome;
using cat::RecoveryState;

// Takes the recovery queue of a real catalog file through its states: rows are queued as pending,
// claimed under a token, and then end as recovered, failed or skipped, or are handed back. SetUp
// makes the job, insert_files fills it, and set_state writes starting states straight into the
// table, past the catalog. Results are checked by what the calls return, by recovery, which reads
// through the catalog, and by ids_in, which reads the table with SQL. The clock stands still until
// a test moves it, so updated_at shows whether a call touched the job.
class QueueTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // The helpers below name this job themselves or take it as their default, so it has to
        // exist before they run.
        create("job");
    }

    // Found files "f0" … with size 10 + i; those in `not_recoverable` may not be recovered.
    void insert_files(int count, const std::vector<int>& not_recoverable = {}, const std::string& job_id = "job") {
        std::vector<models::RecoveryItem> items;
        for (int i = 0; i < count; ++i) {
            models::RecoveryItem item;
            // Numbering starts again at f0 on every call, so a second call in one test goes to
            // another job; two jobs may hold the same item id.
            item.id = "f" + std::to_string(i);
            item.source_path = "/Volumes/Data/" + item.id;
            item.display_name = item.id;
            item.format_name = "JPEG image";
            item.kind = "still-image";
            // Sizes differ from row to row, so a byte total shows which rows went into it.
            item.size = 10 + static_cast<std::uint64_t>(i);
            item.origin = models::RecoveryOrigin::Carved;
            item.recoverable = std::find(not_recoverable.begin(), not_recoverable.end(), i) == not_recoverable.end();
            items.push_back(item);
        }
        // A failed ASSERT leaves this helper, not the test that called it; the test then goes on
        // without the rows.
        ASSERT_TRUE(catalog().insert_items(job_id, items));
    }

    // Puts rows straight into a state, as an earlier run would have left them.
    void set_state(const std::string& item_id, const std::string& state, const std::string& extra = "") {
        // The update names no job, so it changes the item in each job that holds the id; tests
        // call it before a second job gets the same ids. The arguments become part of the SQL
        // text, and `extra` starts with a comma because it continues the SET list.
        RawDb(path_).exec("UPDATE results SET recovery_state = '" + state + "'" + extra + " WHERE item_id = '" +
                          item_id + "'");
    }

    cat::ResultRecovery recovery(const std::string& item_id) {
        auto item = catalog().get_item("job", item_id);
        // The result has two layers: the call can fail, or it can succeed and find no row. Either
        // one fails the test, and a default value goes back so that later checks still run without
        // reading an empty result.
        EXPECT_TRUE(item && *item) << item_id;
        return item && *item ? (*item)->recovery : cat::ResultRecovery{};
    }

    std::vector<std::string> ids_in(const std::string& state) {
        // Row id order is the order of insertion, so the lists can be compared as they are.
        return RawDb(path_).column("SELECT item_id FROM results WHERE job_id = 'job' AND recovery_state = '" + state +
                                   "' ORDER BY row_id");
    }

    std::uint64_t updated_at() { return job("job").updated_at_ms; }
    // Without this step a call that wrongly stamped the job would write the time already there,
    // and the check on updated_at would not see it.
    void tick() { clock_->advance(std::chrono::milliseconds(1)); }
};

TEST_F(QueueTest, QueueingByNameMovesOnlyWhatIsNotAlreadyUnderway) {
    insert_files(8, {6});
    set_state("f1", "failed", ", recovery_error = 'disk full'");
    set_state("f2", "skipped", ", recovery_error = 'too small'");
    set_state("f3", "pending");
    set_state("f4", "claimed", ", recovery_claim_token = 't', recovery_claimed_at_ms = 1");
    set_state("f5", "recovered", ", recovery_destination_path = '/out/f5'");
    create("other");
    insert_files(1, {}, "other");
    tick();
    // Nine names that meet each case: f0 and f7 are fresh, f1 failed, f2 was skipped, f3 is
    // pending, f4 claimed, f5 recovered, f6 may not be recovered, and one has no row.
    const std::vector<std::string> request{"f0", "f1", "f2", "f3", "f4", "f5", "f6", "missing", "f7"};
    auto counts = catalog().queue_recovery_items("job", request);
    ASSERT_TRUE(counts) << counts.error().to_string();
    // Nine asked for, four queued (f0, f1, f2, f7), three already underway or done (f3, f4, f5),
    // two that cannot be queued (f6 and the missing one).
    EXPECT_EQ(*counts, (cat::QueueRecoveryCounts{9, 4, 3, 2}));
    EXPECT_EQ(ids_in("pending"), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f7"}));
    // Queuing a failed row again clears the error of the earlier try.
    EXPECT_EQ(recovery("f1").error, std::nullopt);
    EXPECT_EQ(recovery("f4").state, RecoveryState::Claimed);
    EXPECT_EQ(recovery("f5").destination_path, "/out/f5");
    EXPECT_EQ(updated_at(), kStartMs + 1);

    // Nothing queued: the job is not touched.
    tick();
    EXPECT_EQ(catalog().queue_recovery_items("job", std::vector<std::string>{"f0", "f6"}),
              (cat::QueueRecoveryCounts{2, 0, 1, 1}));
    EXPECT_EQ(updated_at(), kStartMs + 1);
}

TEST_F(QueueTest, QueueingByNameRefusesBadListsBeforeLookingAtTheJob) {
    insert_files(2);
    // An empty list gives zero counts even for a job that does not exist, so it returns before the
    // job is looked up.
    EXPECT_EQ(catalog().queue_recovery_items("nope", std::vector<std::string>{}), cat::QueueRecoveryCounts{});
    EXPECT_EQ(outcome(catalog().queue_recovery_items("nope", std::vector<std::string>{"f0"})),
              "catalog job not found: nope");
    // The 1001 ids are all equal, yet the size is what gets reported: it is checked before
    // duplicates are.
    EXPECT_EQ(outcome(catalog().queue_recovery_items("job", std::vector<std::string>(1001, "x"))),
              "invalid recovery batch size 1001; expected 1..=1000");
    EXPECT_EQ(outcome(catalog().queue_recovery_items("job", std::vector<std::string>{"f0", "f1", "f0"})),
              "invalid catalog argument: recovery queue contains duplicate item ids");
    EXPECT_TRUE(ids_in("pending").empty());
    // A stored state the program does not know fails the call and rolls it back.
    RawDb raw(path_);
    raw.exec("PRAGMA ignore_check_constraints = ON; UPDATE results SET recovery_state = 'lost' WHERE item_id = 'f1'");
    EXPECT_EQ(outcome(catalog().queue_recovery_items("job", std::vector<std::string>{"f0", "f1"})),
              "catalog database error: Conversion error from type Text at index: 2, invalid recovery state lost");
    EXPECT_TRUE(ids_in("pending").empty());
}

TEST_F(QueueTest, BulkMovesTakeTheFirstRowsAndRefuseBadCounts) {
    insert_files(5, {1});
    set_state("f2", "failed", ", recovery_error = 'boom'");
    set_state("f3", "skipped");
    // The two counts just outside the allowed range, tried on all three bulk moves.
    for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1001}}) {
        const std::string expected = "invalid recovery batch size " + std::to_string(count) + "; expected 1..=1000";
        EXPECT_EQ(outcome(catalog().queue_all_recoverable_batch("job", count)), expected);
        EXPECT_EQ(outcome(catalog().requeue_failed_recovery_batch("job", count)), expected);
        EXPECT_EQ(outcome(catalog().unqueue_pending_recovery_batch("job", count)), expected);
    }
    EXPECT_EQ(outcome(catalog().queue_all_recoverable_batch("nope", 1)), "catalog job not found: nope");

    EXPECT_EQ(catalog().queue_all_recoverable_batch("job", 1), 1u);  // f0
    // The count is an upper limit: 1000 are asked for and one row moves. The failed f2 and the
    // skipped f3 are not taken by this call either.
    EXPECT_EQ(catalog().queue_all_recoverable_batch("job", 1000), 1u);  // f4; f1 is not recoverable
    EXPECT_EQ(catalog().queue_all_recoverable_batch("job", 1000), 0u);
    tick();
    EXPECT_EQ(catalog().requeue_failed_recovery_batch("job", 1000), 1u);  // f2; skipped f3 stays
    EXPECT_EQ(updated_at(), kStartMs + 1);
    EXPECT_EQ(ids_in("pending"), (std::vector<std::string>{"f0", "f2", "f4"}));
    EXPECT_EQ(ids_in("skipped"), (std::vector<std::string>{"f3"}));
    EXPECT_EQ(recovery("f2").error, std::nullopt);

    // Three rows are pending, so batches of two move 2, then 1, then 0. The last call comes after
    // a tick and leaves the job's time as it was.
    EXPECT_EQ(catalog().unqueue_pending_recovery_batch("job", 2), 2u);
    EXPECT_EQ(catalog().unqueue_pending_recovery_batch("job", 2), 1u);
    tick();
    EXPECT_EQ(catalog().unqueue_pending_recovery_batch("job", 2), 0u);
    EXPECT_EQ(updated_at(), kStartMs + 1);
    // f2 had failed before it was requeued; taking it off the queue makes it not requested and
    // does not bring the failure back. f1 never moved.
    EXPECT_EQ(ids_in("not_requested"), (std::vector<std::string>{"f0", "f1", "f2", "f4"}));
}

TEST_F(QueueTest, ClaimsComeInRowOrderUntilThePendingRowsRunOut) {
    insert_files(301, {300});
    ASSERT_EQ(catalog().queue_recovery_items("job", std::vector<std::string>{"f300"}),
              (cat::QueueRecoveryCounts{1, 0, 0, 1}));
    // Runs until a call moves nothing: the first moves the 300 recoverable rows, the second
    // returns 0.
    while (*catalog().queue_all_recoverable_batch("job", 1000) > 0) {
    }
    clock_->set_unix_ms(kStartMs + 77);
    // 300 pending rows in batches of 128 give 128, 128 and 44, starting at f0, f128 and f256. The
    // third takes the last row, so it must not promise more.
    const struct {
        std::size_t size;
        bool has_more;
        std::string first;
    } expected[] = {{128, true, "f0"}, {128, true, "f128"}, {44, false, "f256"}};
    for (const auto& e : expected) {
        auto batch = catalog().claim_recovery_batch("job", "run-1", 128);
        ASSERT_TRUE(batch) << batch.error().to_string();
        ASSERT_EQ(batch->items.size(), e.size);
        EXPECT_EQ(batch->has_more, e.has_more);
        EXPECT_EQ(batch->items.front().item.id, e.first);
        for (std::size_t i = 1; i < batch->items.size(); ++i) {
            EXPECT_GT(batch->items[i].cursor.row_id, batch->items[i - 1].cursor.row_id);
        }
        const auto& recovery = batch->items.front().recovery;
        EXPECT_EQ(recovery.state, RecoveryState::Claimed);
        // The attempt is counted when the row is claimed, before any outcome is known.
        EXPECT_EQ(recovery.attempts, 1u);
        EXPECT_EQ(recovery.claimed_at_ms, kStartMs + 77);
    }
    EXPECT_EQ(updated_at(), kStartMs + 77);
    tick();
    // With nothing left to claim, the call succeeds with an empty batch and does not stamp the
    // job.
    auto empty = catalog().claim_recovery_batch("job", "run-1", 128);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(empty->has_more);
    EXPECT_EQ(updated_at(), kStartMs + 77);
    // count(DISTINCT) passes over NULL, so the unclaimed f300 does not add to the one token that
    // the three batches share.
    EXPECT_EQ(RawDb(path_).value("SELECT count(DISTINCT recovery_claim_token) FROM results"), "1");
}

TEST_F(QueueTest, ClaimsRefuseBadArguments) {
    insert_files(1);
    // A token of blanks counts as empty.
    EXPECT_EQ(outcome(catalog().claim_recovery_batch("job", " \t", 1)),
              "invalid catalog argument: recovery claim token cannot be empty");
    EXPECT_EQ(outcome(catalog().claim_recovery_batch("job", "t", 0)), "invalid recovery batch size 0; expected 1..=1000");
    EXPECT_EQ(outcome(catalog().claim_recovery_batch("nope", "t", 1)), "catalog job not found: nope");
    // The claim time is stored in the row, and SQLite integers are signed 64-bit, so a clock
    // beyond that range refuses the claim.
    clock_->set_unix_ms(kOverI64);
    EXPECT_EQ(outcome(catalog().claim_recovery_batch("job", "t", 1)),
              "catalog value does not fit SQLite integer: claim time");
}

TEST_F(QueueTest, OutcomesLandOnlyOnRowsStillClaimedWithTheSameToken) {
    insert_files(6);
    ASSERT_TRUE(catalog().queue_all_recoverable_batch("job", 1000));
    ASSERT_TRUE(catalog().claim_recovery_batch("job", "run-1", 4));  // f0 … f3
    ASSERT_TRUE(catalog().claim_recovery_batch("job", "run-2", 1));  // f4
    ASSERT_EQ(catalog().reset_claimed_recovery_batch("job", "run-1", std::nullopt, 1), 1u);  // f0 back to pending
    tick();
    // For run-1 only f1, f2 and f3 are still claimed. f0 was handed back, f4 belongs to run-2, f5
    // was never claimed and the last id has no row.
    const std::vector<RecoveryOutcome> outcomes{
        RecoveryOutcome::recovered("f1", "/out/f1"), RecoveryOutcome::failed("f2", "Permission denied"),
        RecoveryOutcome::skipped("f3"),              RecoveryOutcome::recovered("f0", "/out/f0"),
        RecoveryOutcome::recovered("f4", "/out/f4"), RecoveryOutcome::recovered("f5", "/out/f5"),
        RecoveryOutcome::recovered("missing", "/out/x")};
    auto counts = catalog().update_recovery_batch("job", "run-1", outcomes);
    ASSERT_TRUE(counts) << counts.error().to_string();
    // Seven sent, three stored (one recovered, one failed, one skipped) and four stale.
    EXPECT_EQ(*counts, (cat::RecoveryUpdateCounts{7, 3, 1, 1, 1, 4}));
    // Storing an outcome clears the claim time and keeps the attempt count.
    EXPECT_EQ(recovery("f1"), (cat::ResultRecovery{RecoveryState::Recovered, std::nullopt, "/out/f1", 1, std::nullopt}));
    EXPECT_EQ(recovery("f2"),
              (cat::ResultRecovery{RecoveryState::Failed, "Permission denied", std::nullopt, 1, std::nullopt}));
    EXPECT_EQ(recovery("f3"), (cat::ResultRecovery{RecoveryState::Skipped, std::nullopt, std::nullopt, 1, std::nullopt}));
    EXPECT_EQ(recovery("f0").state, RecoveryState::Pending);
    EXPECT_EQ(recovery("f4").state, RecoveryState::Claimed);
    EXPECT_EQ(updated_at(), kStartMs + 1);

    // Sent again: stale, and the job is not touched.
    tick();
    // f1 is no longer claimed, so a late failure cannot overwrite its recovery, even under the
    // right token.
    EXPECT_EQ(catalog().update_recovery_batch("job", "run-1", std::vector{RecoveryOutcome::failed("f1", "late")}),
              (cat::RecoveryUpdateCounts{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(updated_at(), kStartMs + 1);
    // Recovered is final: queuing it again leaves it alone.
    EXPECT_EQ(catalog().queue_recovery_items("job", std::vector<std::string>{"f1"}),
              (cat::QueueRecoveryCounts{1, 0, 1, 0}));
    EXPECT_EQ(recovery("f1").state, RecoveryState::Recovered);
}

TEST_F(QueueTest, OutcomeListsAreCheckedBeforeTheTransaction) {
    insert_files(1);
    // All cases name a job that does not exist. An error about the token or the list therefore
    // shows that these are checked before the job. In the last case both outcomes are bad, and the
    // first in list order is reported.
    const struct {
        std::string token;
        std::vector<RecoveryOutcome> outcomes;
        std::string expected;
    } cases[] = {
        {" ", {}, "invalid catalog argument: recovery claim token cannot be empty"},
        {"t", std::vector<RecoveryOutcome>(1001, RecoveryOutcome::skipped("x")),
         "invalid recovery batch size 1001; expected 1..=1000"},
        {"t", {RecoveryOutcome::skipped("a"), RecoveryOutcome::failed("a", "e")},
         "invalid catalog argument: recovery outcomes contain duplicate item ids"},
        {"t", {RecoveryOutcome::failed("a", "e"), RecoveryOutcome::recovered("b", " \n")},
         "invalid catalog argument: recovered destination path cannot be empty"},
        {"t", {RecoveryOutcome::failed("a", ""), RecoveryOutcome::recovered("b", "")},
         "invalid catalog argument: recovery error cannot be empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(catalog().update_recovery_batch("nope", c.token, c.outcomes)), c.expected);
    // With a good token an empty list returns zero counts, again without looking for the job.
    EXPECT_EQ(catalog().update_recovery_batch("nope", "t", std::vector<RecoveryOutcome>{}), cat::RecoveryUpdateCounts{});
    EXPECT_EQ(outcome(catalog().update_recovery_batch("nope", "t", std::vector{RecoveryOutcome::skipped("f0")})),
              "catalog job not found: nope");
}

TEST_F(QueueTest, ResetsHandBackClaimsByTokenAndAgeAndKeepTheAttempts) {
    insert_files(4);
    ASSERT_TRUE(catalog().queue_all_recoverable_batch("job", 1000));
    clock_->set_unix_ms(kStartMs + 10);
    ASSERT_TRUE(catalog().claim_recovery_batch("job", "old", 2));  // f0, f1 at +10
    clock_->set_unix_ms(kStartMs + 20);
    ASSERT_TRUE(catalog().claim_recovery_batch("job", "new", 2));  // f2, f3 at +20

    // Leaving the token out means claims of any token; a blank one is refused and not read as left
    // out.
    EXPECT_EQ(outcome(catalog().reset_claimed_recovery_batch("job", " ", std::nullopt, 1)),
              "invalid catalog argument: recovery claim token cannot be empty");
    EXPECT_EQ(outcome(catalog().reset_claimed_recovery_batch("job", std::nullopt, std::nullopt, 1001)),
              "invalid recovery batch size 1001; expected 1..=1000");
    EXPECT_EQ(outcome(catalog().reset_claimed_recovery_batch("job", std::nullopt, kOverI64, 10)),
              "catalog value does not fit SQLite integer: claim reset cutoff");

    // The cutoff includes its own time: claims made at exactly +10 are handed back, those at +20
    // stay.
    EXPECT_EQ(catalog().reset_claimed_recovery_batch("job", std::nullopt, kStartMs + 10, 1000), 2u);
    EXPECT_EQ(ids_in("pending"), (std::vector<std::string>{"f0", "f1"}));
    // A token that no row carries is no error; it just matches nothing.
    EXPECT_EQ(catalog().reset_claimed_recovery_batch("job", "other", std::nullopt, 1000), 0u);
    // Token and cutoff must both match. f2 and f3 do, and the limit of one takes f2, leaving f3
    // for the next call.
    EXPECT_EQ(catalog().reset_claimed_recovery_batch("job", "new", kStartMs + 20, 1), 1u);
    EXPECT_EQ(catalog().reset_claimed_recovery_batch("job", std::nullopt, std::nullopt, 1000), 1u);

    auto again = catalog().claim_recovery_batch("job", "third", 1);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->items.size(), 1u);
    // All four rows are pending again and claims go by row, so f0 comes first; its second claim
    // makes two attempts.
    EXPECT_EQ(again->items.front().item.id, "f0");
    EXPECT_EQ(again->items.front().recovery.attempts, 2u);
    const auto handed_back = recovery("f2");
    EXPECT_EQ(handed_back, (cat::ResultRecovery{RecoveryState::Pending, std::nullopt, std::nullopt, 1, std::nullopt}));
    // Handing a row back also removes its token, so f0, just claimed again, is the one row that
    // has any.
    EXPECT_EQ(RawDb(path_).value("SELECT count(*) FROM results WHERE recovery_claim_token IS NOT NULL"), "1");
}

TEST_F(QueueTest, CountsCoverRecoverableRowsOnly) {
    insert_files(5, {4});
    set_state("f0", "recovered");
    set_state("f4", "recovered");
    set_state("f1", "failed");
    set_state("f2", "claimed");
    auto counts = catalog().recovery_counts("job");
    ASSERT_TRUE(counts) << counts.error().to_string();
    // Four recoverable rows: f3 not requested and one each claimed, recovered and failed. The 10
    // bytes are those of f0; f4 is recovered too, but its 14 bytes stay out because it is not
    // recoverable.
    EXPECT_EQ(*counts, (cat::RecoveryCounts{4, 1, 0, 1, 1, 1, 0, 10}));
    create("unrecoverable");
    insert_files(3, {0, 1, 2}, "unrecoverable");
    EXPECT_EQ(catalog().recovery_counts("unrecoverable"), cat::RecoveryCounts{});
    EXPECT_EQ(outcome(catalog().recovery_counts("nope")), "catalog job not found: nope");
}

}  // namespace
}  // namespace oskavel_tests::catalog
