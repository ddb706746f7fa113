// Jobs on real catalog files: start-up maintenance, the job members, their summaries and the
// output binding.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/sync.hpp"
#include "catalog/catalog_fixture.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/catalog/deletion_steps.hpp"
#include "support/helpers.hpp"

namespace oskavel_tests::catalog {
namespace {

using cat::AcquisitionJobStatus;
using cat::CatalogError;
using cat::JobStatus;

// ---------------------------------------------------------------------------------------------
// Start-up maintenance

TEST_F(CatalogTest, StartupRepairFailsActiveJobsReleasesTheirClaimsAndPausesTheirAcquisitions) {
    // Each job's identifier names the status it is put in, so the later checks can be read by
    // identifier alone. All eight statuses get a row, so the repair has to tell active jobs from
    // finished ones within one catalog.
    const std::vector<std::pair<std::string, JobStatus>> jobs{
        {"queued", JobStatus::Queued},       {"scanning", JobStatus::Scanning},   {"indexing", JobStatus::Indexing},
        {"recovering", JobStatus::Recovering}, {"ready", JobStatus::Ready},       {"completed", JobStatus::Completed},
        {"cancelled", JobStatus::Cancelled}, {"failed", JobStatus::Failed}};
    // Jobs are moved on through set_status, not written raw, so finished ones get their finish
    // time the ordinary way, here kStartMs because the clock has not moved yet.
    for (const auto& [id, status] : jobs) {
        create(id);
        ASSERT_TRUE(catalog().set_status(id, status, std::nullopt));
    }
    // An active job that already carries a message is the special case here: the repair must fail
    // it without writing its own message over "disk vanished".
    ASSERT_TRUE(catalog().set_status("indexing", JobStatus::Indexing, "disk vanished"));
    ASSERT_TRUE(catalog().set_status("failed", JobStatus::Failed, "earlier failure"));
    // Three acquisitions cover the three outcomes: "scanning" is active and unfinished, "ready" is
    // unfinished but its job is not active, and "indexing" is active but its acquisition will be
    // complete.
    for (const char* id : {"scanning", "ready", "indexing"}) {
        ASSERT_TRUE(catalog().set_source_media_identity(id, kMedia, 1000));
        ASSERT_TRUE(catalog().bind_acquisition(
            id, {"physical_device", std::string("/w/") + id + ".img", std::string("/w/") + id + ".map", "pair",
                 kFingerprint, 1000, std::nullopt}));
    }
    // Recovered, unreadable and pending bytes add up to the bound capacity: 10 + 0 + 990 = 1000.
    // "scanning" gets no progress at all, so its later Paused comes from the repair acting on a
    // freshly bound acquisition.
    ASSERT_TRUE(catalog().update_acquisition_progress("ready", AcquisitionJobStatus::Acquiring, 10, 0, 990, 0));
    ASSERT_TRUE(catalog().update_acquisition_progress("indexing", AcquisitionJobStatus::Completed, 1000, 0, 0, 0));
    {
        // The claimed rows are written by SQL so that token, claim time, attempts and error have
        // known values. One belongs to an active job and one to a ready job; only the first claim
        // may be released. The inner scope closes this connection before the repair runs.
        RawDb raw(path_);
        for (const char* id : {"recovering", "ready"}) {
            raw.exec(std::string("INSERT INTO results (job_id, item_id, source_path, display_name, format_name, "
                                 "category, size, confidence, origin, preview_kind, recoverable, evidence_json, "
                                 "recovery_state, recovery_claim_token, recovery_claimed_at_ms, recovery_attempts, "
                                 "recovery_error) VALUES ('") +
                     id + "', 'item', '/a', 'a', 'JPEG', 'still-image', 1, 'high', 'carved', 'image', 1, '[]', "
                          "'claimed', 'run-1', 5, 2, 'old error')");
        }
    }
    // Moving the clock separates times written by the repair from those of the set-up, which are
    // all kStartMs.
    clock_->set_unix_ms(kStartMs + 5000);

    auto marked = catalog().mark_interrupted_jobs();
    ASSERT_TRUE(marked) << marked.error().to_string();
    // The four are queued, scanning, indexing and recovering. Ready counts as finished here,
    // although recovery may still follow it.
    EXPECT_EQ(*marked, 4u);

    // "indexing" is left out of this loop because it keeps its own message; it is checked on its
    // own just below.
    for (const char* id : {"queued", "scanning", "recovering"}) {
        const auto summary = job(id);
        EXPECT_EQ(summary.status, JobStatus::Failed) << id;
        EXPECT_EQ(summary.error_message, std::string(cat::kInterruptedJobMessage)) << id;
        EXPECT_EQ(summary.finished_at_ms, kStartMs + 5000) << id;
        EXPECT_EQ(summary.updated_at_ms, kStartMs + 5000) << id;
    }
    EXPECT_EQ(job("indexing").error_message, "disk vanished");
    EXPECT_EQ(job("ready").status, JobStatus::Ready);
    EXPECT_EQ(job("failed").error_message, "earlier failure");
    // A job that had already failed keeps its old finish time; kStartMs + 5000 here would mean the
    // repair had touched it.
    EXPECT_EQ(job("failed").finished_at_ms, kStartMs);

    // Pausing needs both an active job and an unfinished acquisition. "indexing" was failed too,
    // yet its completed acquisition stays completed, and "ready" keeps Acquiring because its job
    // was not interrupted.
    EXPECT_EQ(job("scanning").acquisition_progress.status, AcquisitionJobStatus::Paused);
    EXPECT_EQ(job("indexing").acquisition_progress.status, AcquisitionJobStatus::Completed);
    EXPECT_EQ(job("ready").acquisition_progress.status, AcquisitionJobStatus::Acquiring);

    RawDb raw(path_);
    // In SQL, joining NULL to a text gives NULL, so the two columns expected to be cleared go
    // through coalesce. Releasing a claim clears the token and the time but keeps the attempt
    // count and the last error, so the row goes back to pending with its history.
    EXPECT_EQ(raw.value("SELECT recovery_state || '|' || coalesce(recovery_claim_token, 'NULL') || '|' || "
                        "coalesce(recovery_claimed_at_ms, 'NULL') || '|' || recovery_attempts || '|' || "
                        "recovery_error FROM results WHERE job_id = 'recovering'"),
              "pending|NULL|NULL|2|old error");
    EXPECT_EQ(raw.value("SELECT recovery_state || '|' || recovery_claim_token FROM results WHERE job_id = 'ready'"),
              "claimed|run-1");

    // Of the three bound acquisitions only the one paused by the repair is listed; Acquiring under
    // a ready job and Completed are both left out.
    auto paused = catalog().list_paused_acquisition_jobs();
    ASSERT_TRUE(paused);
    ASSERT_EQ(paused->size(), 1u);
    EXPECT_EQ(paused->front().id, "scanning");
}

// Pruning has two separate triggers, a keep count and an age cutoff, and two exemptions, an image
// binding and an unfinished status. The test applies the triggers one at a time and leaves the
// exempt jobs in place until the end.
TEST_F(CatalogTest, PruneKeepsTheNewestFinishedJobsAndEveryImageBoundOrActiveJob) {
    // Identifiers run from job-1000 to job-1149, one millisecond apart. Starting at 1000 keeps
    // them all the same length, so sorting them as text gives the same order as sorting by age.
    for (int i = 0; i < 150; ++i) {
        clock_->set_unix_ms(kStartMs + static_cast<std::uint64_t>(i));
        const std::string id = "job-" + std::to_string(1000 + i);
        create(id);
        ASSERT_TRUE(catalog().set_status(id, JobStatus::Completed, std::nullopt));
    }
    // The clock goes back so that the two exempt jobs are far older than the 150 others. By age
    // alone they would be the first to go, so their survival can only come from the exemptions.
    clock_->set_unix_ms(1000);
    create("old-image");
    ASSERT_TRUE(catalog().set_source_media_identity("old-image", kMedia, 10));
    ASSERT_TRUE(catalog().bind_acquisition("old-image", {"physical_device", "/w/i.img", "/w/i.map", "pair",
                                                         kFingerprint, 10, std::nullopt}));
    ASSERT_TRUE(catalog().set_status("old-image", JobStatus::Failed, std::nullopt));
    // Never given a status after creation, this job stays queued and so has no finish time to
    // prune by.
    create("old-active");
    // The found file belongs to job-1000, the oldest of the batch and so certain to be pruned. Its
    // distinctive name lets the search index be checked later for a leftover entry.
    RawDb(path_).exec(
        "INSERT INTO results (job_id, item_id, source_path, display_name, format_name, category, size, confidence, "
        "origin, preview_kind, recoverable, evidence_json) VALUES ('job-1000', 'x', '/x', 'unique-name', 'JPEG', "
        "'still-image', 1, 'high', 'carved', 'image', 1, '[]')");

    // Refused arguments must prune nothing: the run that follows still finds all 150 jobs.
    EXPECT_EQ(outcome(catalog().prune_finished_jobs(0, 101)), "invalid finished job keep count 101; expected 0..=100");
    EXPECT_EQ(outcome(catalog().prune_finished_jobs(kOverI64, 100)),
              "catalog value does not fit SQLite integer: retention cutoff");

    // None of the 150 finished before the cutoff of 1000, so only the keep count acts: 150 - 100 =
    // 50, the oldest ones, job-1000 to job-1049.
    auto pruned = catalog().prune_finished_jobs(1000, 100);
    ASSERT_TRUE(pruned) << pruned.error().to_string();
    EXPECT_EQ(*pruned, 50u);
    // Pruned jobs are hidden at once and leave their found files to the deletion's bounded batches,
    // so that a start never holds the catalog for the whole of a large job.
    RawDb raw(path_);
    auto hidden = catalog().jobs_being_deleted();
    ASSERT_TRUE(hidden);
    ASSERT_EQ(hidden->size(), 50u);
    EXPECT_EQ(hidden->front(), "job-1000");
    EXPECT_EQ(hidden->back(), "job-1049");
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "1") << "left to the batches";
    // Each call takes at most 200 found files and answers true once the job is finished with, so a
    // caller has to repeat it until then, even for a job without any found files.
    for (const std::string& id : *hidden) {
        for (;;) {
            auto done = catalog().delete_hidden_job_batch(id, 200);
            ASSERT_TRUE(done) << done.error().to_string();
            if (*done) break;
        }
    }
    EXPECT_EQ(raw.value("SELECT min(id) FROM jobs WHERE id LIKE 'job-%'"), "job-1050");
    // 100 kept jobs plus old-image and old-active make 102.
    EXPECT_EQ(raw.value("SELECT count(*) FROM jobs"), "102");
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'unique'"), "0");

    // The cutoff takes finished jobs however few remain; keep 0 is allowed.
    auto by_age = catalog().prune_finished_jobs(kStartMs + 100, 100);
    ASSERT_TRUE(by_age);
    EXPECT_EQ(*by_age, 50u);
    // With a cutoff of 0 age takes nothing, so the 50 jobs left go through the keep count alone.
    auto rest = catalog().prune_finished_jobs(0, 0);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, 50u);
    // The last 100 pruned jobs were only hidden, not run through the batches, so their rows are
    // still in the table and have to be filtered out by the deleting flag.
    EXPECT_EQ(raw.column("SELECT id FROM jobs WHERE deleting = 0 ORDER BY id"),
              (std::vector<std::string>{"old-active", "old-image"}));
}

// Ninety days are 90 * 86,400,000 = 7,776,000,000 ms. A clock that reads less than that gives 0
// and not a wrapped unsigned value, which would be a cutoff far in the future and would prune
// every finished job.
TEST(CatalogStartup, PruneCutoffIsNinetyDaysBack) {
    EXPECT_EQ(cat::startup_prune_cutoff_ms(0), 0u);
    EXPECT_EQ(cat::startup_prune_cutoff_ms(7'775'999'999), 0u);
    EXPECT_EQ(cat::startup_prune_cutoff_ms(7'776'000'000), 0u);
    EXPECT_EQ(cat::startup_prune_cutoff_ms(kStartMs + 7), kStartMs + 7 - 7'776'000'000);
}

// ---------------------------------------------------------------------------------------------
// Jobs

TEST_F(CatalogTest, CreateJobRefusesBlankFieldsAndStoresTextsUntrimmed) {
    // One field is blank in each row and the others are valid, so the message shows which check
    // answered. The second row mixes a tab with a wide Unicode space: blank does not mean ASCII
    // spaces only.
    const struct {
        cat::CreateJob job;
        const char* expected;
    } refused[] = {
        {{"  ", "/src", "folder"}, "invalid catalog argument: job id cannot be empty"},
        {{"id", "\t\u3000", "folder"}, "invalid catalog argument: job source path cannot be empty"},
        {{"id", "/src", ""}, "invalid catalog argument: job source kind cannot be empty"},
    };
    for (const auto& c : refused) EXPECT_EQ(outcome(catalog().create_job(c.job)), c.expected);
    // Refusals leave no row behind, so a failed creation can be tried again with the same
    // identifier.
    EXPECT_TRUE(catalog().list_jobs(100)->empty());

    // Trimming serves only the blank test. The stored identifier keeps its leading space and the
    // path its trailing one, since a path with a space at its end is a different path.
    auto created = catalog().create_job({" scan-1", "/src ", "folder"});
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->id, " scan-1");
    EXPECT_EQ(created->source_path, "/src ");
    // The whole text is compared, so key order, null for absent values and the camel-case names
    // are all fixed here. A new or renamed key has to be changed in this expectation too.
    EXPECT_EQ(job_summary_json(*created),
              R"({"id":" scan-1","sourcePath":"/src ","sourceKind":"folder","status":"queued",)"
              R"("createdAtMs":1700000000000,"updatedAtMs":1700000000000,"finishedAtMs":null,"scannedEntries":0,)"
              R"("bytesExamined":0,"warningCount":0,"itemCount":0,"recoverableCount":0,"totalBytes":0,)"
              R"("errorMessage":null,"workingOutputPath":null,"finalOutputPath":null,"acquisitionStatus":null,)"
              R"("acquisitionRecoveredBytes":null,"acquisitionUnreadableBytes":null,"acquisitionPendingBytes":null,)"
              R"("acquisitionPass":null,"acquisitionResumeAvailable":false,"stopReason":null})");

    // Nothing looks for the duplicate first in a message of its own: the error passed on is that
    // of the table's unique constraint.
    auto duplicate = catalog().create_job({" scan-1", "/other", "folder"});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().to_string(), "catalog database error: UNIQUE constraint failed: jobs.id");
}

// Every part of a job that can reach the JSON is filled in, next to identities that must not.
// Because the full text is compared, an identity that slipped in under any key would fail the
// test.
TEST_F(CatalogTest, JobSummaryJsonCarriesAcquisitionAndNeverTheNativeIdentities) {
    create("deep");
    ASSERT_TRUE(catalog().set_source_media_identity("deep", kMedia, 4096));
    ASSERT_TRUE(catalog().bind_acquisition("deep", {"logical_volume", "/w/deep.img", "/w/deep.map", "pair",
                                                    kFingerprint, 4096, kUuid}));
    // The figures cover the bound capacity exactly, 4000 + 96 + 0 = 4096. This status still
    // reports a resume as available although nothing is pending, as the JSON below shows.
    ASSERT_TRUE(catalog().update_acquisition_progress("deep", AcquisitionJobStatus::CompletedWithUnreadableRegions,
                                                      4000, 96, 0, 3));
    // The double quotes in the path make the JSON writer escape them; unescaped they would end the
    // string early.
    ASSERT_TRUE(catalog().set_output_paths("deep", std::nullopt, "/out/Oskavel Scan \"1\""));
    ASSERT_TRUE(catalog().set_stop_reason("deep", "out of room"));
    // The clock moves only now, so the finish and update times ending in 009 come from the status
    // and progress calls below, while createdAtMs keeps the start value.
    clock_->set_unix_ms(kStartMs + 9);
    // A later status, with or without a message, keeps why the scan ended early.
    ASSERT_TRUE(catalog().set_status("deep", JobStatus::Completed, std::nullopt));
    ASSERT_TRUE(catalog().set_status("deep", JobStatus::Failed, "stopped"));
    ASSERT_TRUE(catalog().update_progress("deep", 12, 34, 5));
    const auto summary = job("deep");
    EXPECT_EQ(job_summary_json(summary),
              R"({"id":"deep","sourcePath":"/Volumes/Data/deep","sourceKind":"folder","status":"failed",)"
              R"("createdAtMs":1700000000000,"updatedAtMs":1700000000009,"finishedAtMs":1700000000009,)"
              R"("scannedEntries":12,"bytesExamined":34,"warningCount":5,"itemCount":0,"recoverableCount":0,)"
              R"("totalBytes":0,"errorMessage":"stopped","workingOutputPath":null,)"
              R"("finalOutputPath":"/out/Oskavel Scan \"1\"","acquisitionStatus":"completedWithUnreadableRegions",)"
              R"("acquisitionRecoveredBytes":4000,"acquisitionUnreadableBytes":96,"acquisitionPendingBytes":0,)"
              R"("acquisitionPass":3,"acquisitionResumeAvailable":true,"stopReason":"out of room"})");
    // The struct does hold the identities, so their absence above is the JSON writer's doing and
    // not data lost on the way through the catalog.
    EXPECT_EQ(summary.source_identity.media_identity, kMedia);
    EXPECT_EQ(summary.acquisition_binding.source_volume_uuid, kUuid);
    EXPECT_EQ(summary.acquisition_binding.source_capacity_bytes, 4096);
    EXPECT_EQ(cat::job_summaries_json({}), "[]");
}

// The limit is checked from both sides: 0 and 4097 bytes are refused, 4096 are stored whole and
// not cut.
TEST_F(CatalogTest, AStopReasonNeedsATextAndAJob) {
    create("job");
    EXPECT_EQ(outcome(catalog().set_stop_reason("job", "")), "invalid catalog argument: stop reason must be 1 to 4096 bytes");
    EXPECT_EQ(outcome(catalog().set_stop_reason("job", std::string(4097, 'x'))),
              "invalid catalog argument: stop reason must be 1 to 4096 bytes");
    // A refused reason leaves the field unset; in particular the overlong one is not stored in a
    // shortened form.
    EXPECT_EQ(job("job").stop_reason, std::nullopt);
    EXPECT_EQ(outcome(catalog().set_stop_reason("none", "out of room")), "catalog job not found: none");
    ASSERT_TRUE(catalog().set_stop_reason("job", std::string(4096, 'x')));
    EXPECT_EQ(job("job").stop_reason, std::string(4096, 'x'));
}

// set_status treats its three values differently: the message is replaced on each call, the update
// time follows the clock, and the finish time is written once and then kept.
TEST_F(CatalogTest, StatusChangesKeepTheFirstFinishTime) {
    create("job");
    // Scanning at +1 sets no finish time; Ready at +2 sets it. The later steps, even the return to
    // Scanning, still expect +2. The message "copy failed" is gone one step later because passing
    // no message clears the old one.
    const struct {
        JobStatus status;
        std::optional<std::string> error;
        std::optional<std::uint64_t> finished;
    } steps[] = {
        {JobStatus::Scanning, std::nullopt, std::nullopt},
        {JobStatus::Ready, std::nullopt, kStartMs + 2},
        {JobStatus::Recovering, "copy failed", kStartMs + 2},
        {JobStatus::Completed, std::nullopt, kStartMs + 2},
        {JobStatus::Scanning, std::nullopt, kStartMs + 2},
    };
    std::uint64_t now = kStartMs;
    for (const auto& step : steps) {
        // The clock advances before each step, so step n runs at kStartMs + n and a finish time
        // that was wrongly renewed would show as +3 or later.
        clock_->set_unix_ms(++now);
        ASSERT_TRUE(catalog().set_status("job", step.status, step.error));
        const auto summary = job("job");
        EXPECT_EQ(summary.status, step.status);
        EXPECT_EQ(summary.error_message, step.error);
        EXPECT_EQ(summary.finished_at_ms, step.finished);
        EXPECT_EQ(summary.updated_at_ms, now);
    }
    EXPECT_EQ(outcome(catalog().set_status("nope", JobStatus::Ready, std::nullopt)), "catalog job not found: nope");
}

TEST_F(CatalogTest, ListJobsIsNewestFirstWithinItsLimit) {
    for (const char* id : {"b", "a", "c"}) create(id);  // same update time: identifier descending
    // Only "a" is updated later, which puts it first; the other two tie and fall back to
    // descending identifiers, giving a, c, b. That differs from the creation order b, a, c, so
    // neither rule can be missing unnoticed.
    clock_->set_unix_ms(kStartMs + 1);
    ASSERT_TRUE(catalog().update_progress("a", 1, 1, 0));
    auto listed = catalog().list_jobs(3);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& summary : *listed) ids.push_back(summary.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(catalog().list_jobs(1)->size(), 1u);
    // The limit is refused outside 1 to 100 and not clamped, and the message speaks of a result
    // page because the wording is the one for page sizes.
    EXPECT_EQ(outcome(catalog().list_jobs(0)), "invalid result page size 0; expected 1..=100");
    EXPECT_EQ(outcome(catalog().list_jobs(101)), "invalid result page size 101; expected 1..=100");
    EXPECT_EQ(cat::job_summaries_json(*catalog().list_jobs(1)).front(), '[');
}

// Deleting in one go has to clear three places: the job, its found files and their entries in the
// full-text index.
TEST_F(CatalogTest, DeleteJobTakesItsResultsAndReportsWhetherItExisted) {
    create("job");
    RawDb(path_).exec(
        "INSERT INTO results (job_id, item_id, source_path, display_name, format_name, category, size, confidence, "
        "origin, preview_kind, recoverable, evidence_json) VALUES ('job', 'x', '/x', 'holiday', 'JPEG', "
        "'still-image', 1, 'high', 'carved', 'image', 1, '[]')");
    // The answer says whether there was a job to delete; a second call is not an error.
    EXPECT_EQ(catalog().delete_job("job"), true);
    EXPECT_EQ(catalog().delete_job("job"), false);
    RawDb raw(path_);
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'holiday'"), "0");
}

// A job with many found files goes in steps: hidden from every lookup at once, then its found files
// batch by batch, then the job; another job's rows are never touched.
TEST_F(CatalogTest, AHiddenJobGoesBatchByBatchAndNoLookupSeesIt) {
    create("big");
    create("other");
    RawDb raw(path_);
    // The recursive part counts from 1 to 1200 and is joined with two job names, which makes 2400
    // rows. The job name is part of each display name, so the search index can be counted per job
    // afterwards.
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) INSERT INTO results "
             "(job_id, item_id, source_path, display_name, format_name, category, size, confidence, origin, "
             "preview_kind, recoverable, evidence_json) SELECT j.id, 'i' || n.i, '/x', 'holiday ' || j.id, 'JPEG', "
             "'still-image', 1, 'high', 'carved', 'image', 1, '[]' FROM n, (SELECT 'big' AS id UNION ALL SELECT "
             "'other') j");
    ASSERT_TRUE(catalog().set_status("big", cat::JobStatus::Ready, std::nullopt));

    // The answer true means that there is nothing left to do, not that something was deleted. A
    // visible job is never taken by a batch; it has to be hidden first.
    EXPECT_EQ(catalog().delete_hidden_job_batch("big", 500), true) << "nothing hidden: nothing to do";
    EXPECT_EQ(raw.value("SELECT count(*) FROM results WHERE job_id = 'big'"), "1200");

    // The answer says whether this very call hid the job, so of two callers only one is told true.
    EXPECT_EQ(catalog().hide_job_for_deletion("big"), true);
    EXPECT_EQ(catalog().hide_job_for_deletion("big"), false) << "hidden already";
    EXPECT_EQ(catalog().hide_job_for_deletion("none"), false);
    // A lookup by identifier succeeds with no job in it, while paging the results, just below,
    // reports an error. A caller has to handle both forms for a hidden job.
    EXPECT_FALSE(catalog().get_job("big").value());
    auto listed = catalog().list_jobs(10);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, "other");
    EXPECT_EQ(outcome(catalog().page_results("big", {}, {0}, 10)), "catalog job not found: big");
    EXPECT_EQ(catalog().jobs_being_deleted(), (std::vector<std::string>{"big"}));

    // A batch of none could never make progress, so a caller looping until done would not end; it
    // is refused as a bad argument.
    EXPECT_EQ(outcome(catalog().delete_hidden_job_batch("big", 0)),
              "invalid catalog argument: a deletion batch must take at least one found file");
    EXPECT_EQ(raw.value("SELECT count(*) FROM jobs WHERE id = 'big'"), "1") << "not taken whole by a batch of none";

    // The remaining count is taken after each call, the last one included, so the list has one
    // entry per call.
    std::vector<std::string> left;
    for (;;) {
        auto done = catalog().delete_hidden_job_batch("big", 500);
        ASSERT_TRUE(done) << done.error().to_string();
        left.push_back(raw.value("SELECT count(*) FROM results WHERE job_id = 'big'"));
        if (*done) break;
    }
    // 1200 - 500 = 700, then 200, then 0. The third call takes the last 200 files but does not yet
    // answer true; it needs a fourth to finish. Running out of found files is therefore not the
    // end of a deletion.
    EXPECT_EQ(left, (std::vector<std::string>{"700", "200", "0", "0"}));
    EXPECT_EQ(raw.value("SELECT count(*) FROM jobs WHERE id = 'big'"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'big'"), "0");
    // The other job has the same item identifiers i1 to i1200, so a delete that matched by item
    // alone would show up here.
    EXPECT_EQ(raw.value("SELECT count(*) FROM results WHERE job_id = 'other'"), "1200");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'other'"), "1200");
    EXPECT_EQ(catalog().jobs_being_deleted(), std::vector<std::string>());
    // This reads the full-text module's own settings table. 4 is the FTS5 default for automerge;
    // left at another value, the index would go on with changed merging for every later write.
    EXPECT_EQ(raw.value("SELECT v FROM result_search_config WHERE k = 'automerge'"), "4")
        << "the search index merges by itself again";
    // A batch for a job that no longer exists answers like one for a finished deletion, so a
    // repeated call after the end does no harm.
    EXPECT_EQ(catalog().delete_hidden_job_batch("big", 500), true) << "gone already";
}

// A deletion's batches and merge steps are sized by what the last one took against the budget.
TEST(CatalogDeletion, AStepSizeFollowsWhatTheLastStepsTook) {
    using std::chrono::milliseconds;
    // The two lists run in step: entry n of the sizes is what is expected after entry n of the
    // times, so they must be equally long.
    struct Case {
        const char* name;
        std::uint64_t start, least, most;
        std::vector<int> spent_ms;
        std::vector<std::uint64_t> sizes;
    };
    // All cases use a budget of 20 ms. Over it: 200 * 20 / 40 = 100, then 100 * 20 / 80 = 25.
    // Under half: 100 + 25 = 125, then 125 + 31 = 156, the quarter rounded down. A quarter of 1
    // rounds to nothing, so growth is at least one, or a size of 1 could never recover.
    const std::vector<Case> cases{
        {"over the budget: cut in proportion", 200, 10, 5000, {40, 80}, {100, 25}},
        {"far over: never below the least", 200, 10, 5000, {100000}, {10}},
        {"between half and the budget: kept", 100, 10, 5000, {15, 20}, {100, 100}},
        {"under half: grown back by a quarter", 100, 10, 5000, {5, 0}, {125, 156}},
        {"grown back from one", 1, 1, 5000, {1, 1, 1, 1, 1}, {2, 3, 4, 5, 6}},
        {"never above the most", 4900, 10, 5000, {1, 1}, {5000, 5000}},
        {"never zero, whatever the least", 0, 0, 0, {100000, 1}, {1, 1}},
        {"never wrapped round at the top", UINT64_MAX - 1, 1, UINT64_MAX, {1}, {UINT64_MAX}},
    };
    for (const Case& c : cases) {
        // The size object carries its value from one step to the next, so each case needs a fresh
        // one; took() adjusts it and value() then gives the size for the next step.
        cat::StepSize size(c.start, c.least, c.most);
        std::vector<std::uint64_t> sizes;
        for (int spent : c.spent_ms) {
            size.took(milliseconds(spent), milliseconds(20));
            sizes.push_back(size.value());
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
}

// `count` found files of `job` named "holiday N", written past the catalog.
void add_found_files(RawDb& raw, const std::string& job, int count) {
    // The counting part always yields its first row, so the count has to be at least 1, and the
    // job name goes into the SQL as it is, so it must not contain a quote. Item identifiers are
    // the same for every job. The full-text index follows these raw inserts, which the tests rely
    // on when they search for "holiday".
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
             ") INSERT INTO results (job_id, item_id, source_path, display_name, format_name, category, size, "
             "confidence, origin, preview_kind, recoverable, evidence_json) SELECT '" + job +
             "', 'i' || i, '/x', 'holiday ' || i, 'JPEG', 'still-image', 1, 'high', 'carved', 'image', 1, '[]' FROM n");
}

// A job hidden while its image is still bound (its removal failed, or clearing the binding did)
// loses none of its found files to the batches: the next start shows it again whole, not with part
// of what it found gone.
TEST_F(CatalogTest, ABatchTakesNothingOfAJobStillBoundToItsImage) {
    create("imaged");
    ASSERT_TRUE(catalog().set_source_media_identity("imaged", kMedia, 10));
    ASSERT_TRUE(catalog().bind_acquisition("imaged", {"physical_device", "/w/i.img", "/w/i.map", "pair", kFingerprint,
                                                      10, std::nullopt}));
    RawDb raw(path_);
    add_found_files(raw, "imaged", 300);
    // Hiding does not ask about the image binding; it is the batches that refuse. That gap is the
    // state this test needs.
    ASSERT_EQ(catalog().hide_job_for_deletion("imaged"), true);

    EXPECT_EQ(outcome(catalog().delete_hidden_job_batch("imaged", 100)),
              "invalid catalog argument: the job being deleted still has its acquisition image bound");
    // The deletion works on a catalog behind a mutex because the application shares it between
    // threads. The fixture's catalog is moved from here on, so the rest of the test has to go
    // through the lock and must not call catalog() again.
    oskavel_core::base::sync::Mutex<cat::Catalog> shared(std::move(*catalog_));
    // No result comes back to check; the rows counted afterwards through the separate connection
    // show that it took nothing.
    cat::finish_job_deletion(shared, "imaged");
    EXPECT_EQ(raw.value("SELECT count(*) FROM results WHERE job_id = 'imaged'"), "300");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'holiday'"), "300");

    // Taken only after the deletion has returned, since that works with the same mutex.
    auto held = shared.lock();
    ASSERT_TRUE(held);
    // The answer is the number of jobs made visible again. With all 300 files still there, the job
    // comes back complete.
    EXPECT_EQ((*held)->show_jobs_with_unremoved_images(), 1u);
    auto shown = (*held)->get_job("imaged");
    ASSERT_TRUE(shown && *shown);
    // The binding survives too, so the image can still be found and its removal tried again.
    EXPECT_EQ((*shown)->acquisition_binding.image_path, "/w/i.img");
}

// A lock held past the catalog's own busy limit (a scan's last checkpoint on a slow disk) holds the
// deletion up; it does not end it, leaving the job to the next start.
TEST_F(CatalogTest, ADeletionWaitsOutALockHeldLongerThanTheBusyLimit) {
    create("old");
    RawDb raw(path_);
    add_found_files(raw, "old", 500);
    ASSERT_EQ(catalog().hide_job_for_deletion("old"), true);
    oskavel_core::base::sync::Mutex<cat::Catalog> shared(std::move(*catalog_));

    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. Until the
    // COMMIT no other connection can write to this file.
    raw.exec("BEGIN IMMEDIATE");
    // Both values are written by the deletion thread and read by this one, hence atomics. A zero
    // in the second means that the thread has not started yet.
    std::atomic<bool> ended{false};
    std::atomic<pid_t> deleting{0};
    std::thread deletion([&] {
        // The kernel's thread identifier is needed because the wait is looked up in the kernel's
        // own record of that one thread, not of the process.
        deleting = ::gettid();
        cat::finish_job_deletion(shared, "old");
        ended = true;
    });
    // Held up by the lock, the deletion sleeps a millisecond at a time between tries. From then on,
    // past the 5 s at which the catalog's own connection gives up: a loaded machine may start the
    // deletion late, but not the limit before its first try.
    EXPECT_TRUE(oskavel_tests::eventually(
        [&] { return deleting != 0 && oskavel_tests::kernel_wait_of(deleting) == "hrtimer_nanosleep"; }))
        << "the deletion never waited for the lock";
    // Six seconds, counted from a moment when the deletion was already waiting, go past the 5 s
    // limit however late the thread started.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_FALSE(ended) << "the deletion gave up while the lock was held";
    // Giving up the lock is what lets the deletion finish, so it has to come before the join, or
    // the test would wait for ever.
    raw.exec("COMMIT");
    deletion.join();
    EXPECT_EQ(raw.value("SELECT count(*) FROM results WHERE job_id = 'old'"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM jobs WHERE id = 'old'"), "0");
}

// The deletion's batches go through a connection of their own while the application goes on with
// the catalog under its lock: a scan storing batches, a recovery claiming and settling rows, the
// window paging, searching and listing. None of that fails (a write waits for the batch under way,
// never gives up), and both jobs come out whole, their full-text index included.
TEST_F(CatalogTest, ADeletionBesideTheApplicationsWritesAndReadsFailsNoneAndLeavesBothWhole) {
    create("old");
    create("live");
    RawDb raw(path_);
    // These files are named "holiday" and those stored below "picnic", so each job's entries in
    // the shared index can be counted apart.
    add_found_files(raw, "old", 2000);
    ASSERT_EQ(catalog().hide_job_for_deletion("old"), true);
    oskavel_core::base::sync::Mutex<cat::Catalog> shared(std::move(*catalog_));

    std::atomic<bool> deleted{false};
    // From here two threads use the database file. The flag is set only after the whole deletion
    // has returned, so the loop below overlaps with all of it.
    std::thread deletion([&] {
        cat::finish_job_deletion(shared, "old");
        deleted = true;
    });
    std::vector<std::string> failures;
    // Failures are collected and not asserted one by one, so a run shows every kind that occurred.
    // Only the main thread calls this, so the vector needs no lock.
    auto check = [&](const char* what, const auto& result) {
        if (!result) failures.push_back(std::string(what) + ": " + result.error().to_string());
    };
    // These tallies are kept apart from the database and compared with it at the end, so a batch
    // lost without an error would still be noticed.
    std::uint64_t stored = 0, recovered = 0;
    int rounds = 0;
    {
        auto held = shared.lock();
        ASSERT_TRUE(held);
        // Bulk mode stays on for all rounds and is ended after the join. The block gives the lock
        // back before the first round asks for it again.
        check("begin bulk inserts", (*held)->begin_bulk_inserts());
    }
    // The rounds go on while the deletion runs, but for at least ten, so that a deletion that ends
    // quickly still leaves a fair number of writes to check.
    for (; !deleted || rounds < 10; ++rounds) {
        {
            // The lock is held for a whole round and released before the pause at its end, which
            // gives the deletion thread its chance whenever it needs the shared catalog.
            auto held = shared.lock();
            ASSERT_TRUE(held);
            cat::Catalog& c = **held;
            std::vector<oskavel_core::found_files::models::RecoveryItem> items(50);
            for (auto& item : items) {
                // The counter doubles as the identifier, so no two rounds share one: the first
                // stores f0 to f49, the second starts at f50. It counts items as sent, so a failed
                // insert would also show as a difference in the final counts.
                item.id = "f" + std::to_string(stored++);
                item.display_name = "picnic " + item.id;
                item.source_path = "/Volumes/Data/" + item.id;
                item.format_name = "JPEG";
                item.kind = "still-image";
                item.size = 1;
                item.origin = oskavel_core::found_files::models::RecoveryOrigin::Carved;
            }
            check("insert found files", c.insert_items("live", items));
            check("progress", c.update_progress("live", stored, stored, 0));
            check("status", c.set_status("live", JobStatus::Recovering, std::nullopt));
            // Each step feeds the next: rows have to be stored before they can be queued, and
            // queued before they can be claimed. Up to 50 are queued a round but at most 25
            // claimed, so pending rows pile up while the deletion runs.
            check("queue", c.queue_all_recoverable_batch("live", 50));
            auto claimed = c.claim_recovery_batch("live", "run-1", 25);
            check("claim", claimed);
            // A failed claim has been recorded already; there is then nothing to settle, and
            // reading its rows would not be valid.
            if (claimed) {
                std::vector<cat::RecoveryOutcome> outcomes;
                for (const auto& row : claimed->items) {
                    outcomes.push_back(cat::RecoveryOutcome::recovered(row.item.id, "/out/" + row.item.id));
                }
                // Settling uses the same token as the claim, and gives one outcome for each
                // claimed row.
                auto settled = c.update_recovery_batch("live", "run-1", outcomes);
                check("settle", settled);
                recovered += outcomes.size();
            }
            check("page", c.page_results("live", {}, {0}, 200));
            cat::ResultFilter search;
            // The search goes through the full-text index, the part both threads change at the
            // same time.
            search.search = "picnic";
            check("search", c.page_results("live", search, {0}, 200));
            check("summary", c.summarize_results("live", search));
            auto listed = c.list_jobs(10);
            check("list", listed);
            // Only "live" may show up. The old job is hidden before the first round, so a second
            // entry would mean that a half-deleted job was visible.
            if (listed && listed->size() != 1) failures.push_back("the hidden job was listed");
        }
        // The pause is outside the lock, so the other thread can get it between two rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After the join nothing else writes, so the counts below are final.
    deletion.join();
    {
        auto held = shared.lock();
        ASSERT_TRUE(held);
        check("end bulk inserts", (*held)->end_bulk_inserts());
    }
    EXPECT_EQ(failures, std::vector<std::string>()) << "in " << rounds << " rounds";

    EXPECT_EQ(raw.value("SELECT count(*) FROM jobs WHERE id = 'old'"), "0") << "the deletion finished";
    EXPECT_EQ(raw.value("SELECT count(*) FROM results WHERE job_id = 'old'"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'holiday'"), "0");
    // The number of rows, the job's own counter and the index entries have to agree with the same
    // tally. A difference in only one of them tells which was left behind.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM results WHERE job_id = 'live'"), static_cast<std::int64_t>(stored));
    EXPECT_EQ(raw.integer("SELECT item_count FROM jobs WHERE id = 'live'"), static_cast<std::int64_t>(stored));
    EXPECT_EQ(raw.integer("SELECT count(*) FROM result_search WHERE result_search MATCH 'picnic'"),
              static_cast<std::int64_t>(stored));
    // No job filter is needed: no row of the old job was ever claimed, and all its rows are gone.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM results WHERE recovery_state = 'recovered'"),
              static_cast<std::int64_t>(recovered));
    EXPECT_EQ(raw.try_exec("INSERT INTO result_search(result_search) VALUES ('integrity-check')"), std::nullopt);
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
}

// The deletion's own connection never starts a catalog: with the catalog's folder gone meanwhile it
// goes on through the catalog itself, and no folder or file comes back where the catalog was.
TEST_F(CatalogTest, ADeletionMakesNoCatalogWhereTheCatalogWasRemoved) {
    create("old");
    ASSERT_EQ(catalog().hide_job_for_deletion("old"), true);
    oskavel_core::base::sync::Mutex<cat::Catalog> shared(std::move(*catalog_));
    // The shared catalog still has its files open, and on a POSIX system an open file stays usable
    // after its name is gone. A new connection by path, however, finds nothing there.
    std::filesystem::remove_all(dir_.path());
    cat::finish_job_deletion(shared, "old");
    // Opening a database by path can create the file, so this is where a connection that started a
    // catalog of its own would be seen.
    EXPECT_FALSE(std::filesystem::exists(dir_.path()));
    auto held = shared.lock();
    ASSERT_TRUE(held);
    // Read through the still open catalog: the job is no longer waiting, so the deletion really
    // ran and did not just stop when its own connection failed.
    EXPECT_EQ((*held)->jobs_being_deleted(), std::vector<std::string>()) << "deleted through the catalog itself";
}

// A job being deleted takes no more writes: a scan or recovery still finishing would otherwise put
// rows and states back under a job that is on its way out.
TEST_F(CatalogTest, WritesToAJobBeingDeletedAreRefusedAndChangeNothing) {
    // The job gets an identity, a bound image and a paused acquisition first, so that the later
    // writes, resuming included, meet a job with something to act on and are refused for its being
    // deleted.
    create("gone");
    ASSERT_TRUE(catalog().set_source_media_identity("gone", kMedia, 1000));
    ASSERT_TRUE(catalog().bind_acquisition(
        "gone", {"physical_device", "/w/gone.img", "/w/gone.map", "pair", kFingerprint, 1000, std::nullopt}));
    ASSERT_TRUE(catalog().update_acquisition_progress("gone", AcquisitionJobStatus::Paused, 10, 0, 990, 0));
    ASSERT_TRUE(catalog().set_status("gone", JobStatus::Failed, "cut short"));
    ASSERT_EQ(catalog().hide_job_for_deletion("gone"), true);
    // With the clock moved on, a write that only touched the update time would still be caught by
    // the comparison at the end.
    clock_->set_unix_ms(kStartMs + 1000);

    oskavel_core::found_files::models::RecoveryItem item;
    item.id = "late";
    item.display_name = item.source_path = "late.jpg";
    item.format_name = "JPEG";
    item.kind = "still-image";
    // Every write is kept as a function that gives its outcome as text, so one loop can hold them
    // all to the same answer. A new method that writes to a job belongs in this list.
    const std::vector<std::pair<const char*, std::function<std::string()>>> writes{
        {"status", [&] { return outcome(catalog().set_status("gone", JobStatus::Ready, std::nullopt)); }},
        {"progress", [&] { return outcome(catalog().update_progress("gone", 5, 5, 0)); }},
        {"output paths", [&] { return outcome(catalog().set_output_paths("gone", "/out", "/final")); }},
        {"media identity", [&] { return outcome(catalog().set_source_media_identity("gone", kMedia, 2000)); }},
        {"volume identity", [&] { return outcome(catalog().set_source_volume_identity("gone", kUuid, 2000)); }},
        {"output binding",
         [&] {
             // The fields are all well formed, so the refusal cannot come from their validation.
             return outcome(catalog().bind_output_identity(
                 "gone", "/out", {"unix:1:2", std::string(64, 'c'), 500, kUuid, 250}));
         }},
        {"acquisition binding",
         [&] {
             return outcome(catalog().bind_acquisition(
                 "gone", {"physical_device", "/w/b.img", "/w/b.map", "pair", kFingerprint, 1000, std::nullopt}));
         }},
        {"acquisition progress",
         [&] {
             // 20 + 0 + 980 matches the bound capacity of 1000, so the figures themselves give no
             // reason to refuse.
             return outcome(
                 catalog().update_acquisition_progress("gone", AcquisitionJobStatus::Acquiring, 20, 0, 980, 0));
         }},
        {"resume", [&] { return outcome(catalog().resume_acquisition_job("gone")); }},
        {"found files", [&] { return outcome(catalog().insert_items("gone", std::vector{item})); }},
        {"recovery queue", [&] { return outcome(catalog().queue_all_recoverable_batch("gone", 10)); }},
    };
    // A job being deleted is reported exactly like one that never existed, so callers need only
    // one way to handle it.
    for (const auto& [name, write] : writes) EXPECT_EQ(write(), "catalog job not found: gone") << name;

    RawDb raw(path_);
    // The row is still in the table and is read past the catalog, which no longer shows it. Every
    // column here was either set before hiding (paused, 10 bytes, "cut short") or never set, and
    // is therefore NULL.
    EXPECT_EQ(raw.value("SELECT status || '|' || updated_at_ms || '|' || error_message || '|' || "
                        "coalesce(working_output_path, 'NULL') || '|' || coalesce(source_volume_uuid, 'NULL') || "
                        "'|' || acquisition_status || '|' || acquisition_recovered_bytes FROM jobs WHERE id = 'gone'"),
              "failed|" + std::to_string(kStartMs) + "|cut short|NULL|NULL|paused|10");
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "0");
}

TEST_F(CatalogTest, CountsThatSqliteCannotHoldAreRefusedBeforeAnyWrite) {
    create("job");
    // Each count is too large on its own in turn, so the message has to name the right column.
    // SQLite integers are signed 64-bit, so an unsigned value above that range has to be refused
    // and not wrapped to a negative one.
    EXPECT_EQ(outcome(catalog().update_progress("job", kOverI64, 0, 0)),
              "catalog value does not fit SQLite integer: scanned_entries");
    EXPECT_EQ(outcome(catalog().update_progress("job", 0, kOverI64, 0)),
              "catalog value does not fit SQLite integer: bytes_examined");
    EXPECT_EQ(outcome(catalog().update_progress("job", 0, 0, kOverI64)),
              "catalog value does not fit SQLite integer: warning_count");
    EXPECT_EQ(outcome(catalog().update_progress("nope", 1, 2, 3)), "catalog job not found: nope");
    // The time goes through the same conversion as the counts, so a clock out of range stops both
    // an update and a creation.
    clock_->set_unix_ms(kOverI64);
    EXPECT_EQ(outcome(catalog().update_progress("job", 1, 2, 3)), "catalog value does not fit SQLite integer: time");
    EXPECT_EQ(outcome(catalog().create_job({"late", "/src", "folder"})),
              "catalog value does not fit SQLite integer: time");
    // The last attempts carried valid counts of 1 and 2, yet the row still shows 0 and the first
    // time: a call that fails on one value stores none of the others.
    const auto summary = job("job");
    EXPECT_EQ(summary.scanned_entries, 0u);
    EXPECT_EQ(summary.updated_at_ms, kStartMs);
}

// The setters accept only identities already in normal form. They neither trim nor change case, so
// a caller has to normalise first.
TEST_F(CatalogTest, SourceIdentitiesMustHaveTheirExactShape) {
    create("job");
    const std::string upper(64, 'A');
    // Each bad row has a single fault. The second replaces the first character by a space and so
    // keeps the length of 64. A capacity of 0 is reported as a bad identity, while one beyond the
    // signed range gets the conversion message. The accepted row comes last.
    const struct {
        std::string identity;
        std::uint64_t capacity;
        const char* expected;
    } media[] = {
        {upper, 1, "invalid catalog argument: source media identity is invalid"},
        {" " + kMedia.substr(1), 1, "invalid catalog argument: source media identity is invalid"},
        {kMedia, 0, "invalid catalog argument: source media identity is invalid"},
        {kMedia, kOverI64, "catalog value does not fit SQLite integer: source media capacity"},
        {kMedia, 1, "ok"},
    };
    for (const auto& c : media) {
        EXPECT_EQ(outcome(catalog().set_source_media_identity("job", c.identity, c.capacity)), c.expected)
            << c.identity;
    }
    // The second value has the right length of 36 but lacks the last hyphen, so checking length
    // and characters alone would let it pass.
    const struct {
        std::string uuid;
        std::uint64_t capacity;
        const char* expected;
    } volumes[] = {
        {"0123ABCD-4567-89EF-0123-456789ABCDEF", 1, "invalid catalog argument: source volume identity is invalid"},
        {"0123abcd-4567-89ef-0123456789abcdef0", 1, "invalid catalog argument: source volume identity is invalid"},
        {kUuid, 0, "invalid catalog argument: source volume identity is invalid"},
        {kUuid, kOverI64, "catalog value does not fit SQLite integer: source volume capacity"},
        {kUuid, 1, "ok"},
    };
    for (const auto& c : volumes) {
        EXPECT_EQ(outcome(catalog().set_source_volume_identity("job", c.uuid, c.capacity)), c.expected) << c.uuid;
    }
    // Media and volume identity are separate fields; setting the second leaves the first as it
    // was.
    const auto summary = job("job");
    EXPECT_EQ(summary.source_identity.media_identity, kMedia);
    EXPECT_EQ(summary.source_identity.media_capacity_bytes, 1u);
    EXPECT_EQ(summary.source_identity.volume_uuid, kUuid);
    EXPECT_EQ(outcome(catalog().set_source_volume_identity("nope", kUuid, 1)), "catalog job not found: nope");
}

// Normalising trims and lowers the case but repairs nothing else: 63 digits or a letter beyond f
// give no value at all. The check for volume identifiers does no trimming, so a leading space is
// enough to fail it.
TEST(CatalogIdentities, MediaIdentityNormalisation) {
    EXPECT_EQ(cat::normalize_media_identity(" \t" + std::string(64, 'F') + "\n"), std::string(64, 'f'));
    EXPECT_EQ(cat::normalize_media_identity(std::string(63, 'a')), std::nullopt);
    EXPECT_EQ(cat::normalize_media_identity(std::string(63, 'a') + "g"), std::nullopt);
    EXPECT_TRUE(cat::valid_normalized_volume_uuid(kUuid));
    EXPECT_FALSE(cat::valid_normalized_volume_uuid(std::string(" ") + kUuid));
}

TEST_F(CatalogTest, SetOutputPathsRefusesBlankPathsAndWritesBoth) {
    create("job");
    // Blank and absent differ: an empty text is an error, while passing no value is a valid way to
    // say that there is no path.
    EXPECT_EQ(outcome(catalog().set_output_paths("job", " ", "/final")),
              "invalid catalog argument: working output path cannot be empty");
    EXPECT_EQ(outcome(catalog().set_output_paths("job", std::nullopt, "")),
              "invalid catalog argument: final output path cannot be empty");
    ASSERT_TRUE(catalog().set_output_paths("job", "/work", "/final"));
    // Both columns are written on every call. Passing no working path therefore clears "/work" and
    // does not keep it, so a caller who wants to change one path has to pass the other again.
    ASSERT_TRUE(catalog().set_output_paths("job", std::nullopt, "/final2"));
    const auto summary = job("job");
    EXPECT_EQ(summary.working_output_path, std::nullopt);
    EXPECT_EQ(summary.final_output_path, "/final2");
}

// An undelete's files are kept on its analysis's row, which has no found files of its own to
// count; a scan's row keeps its own counts.
TEST_F(CatalogTest, RestoredFilesAreKeptOnlyOnAnAnalysisRowAndTheLastUndeleteWins) {
    // What makes this an analysis row is its source kind, "filesystem"; the scan made by the
    // helper has the kind "folder".
    ASSERT_TRUE(catalog().create_job({"analysis", "/disk.img", "filesystem"}));
    create("scan");
    EXPECT_EQ(outcome(catalog().record_restored_files("analysis", 3, " ")),
              "invalid catalog argument: restored files folder cannot be empty");
    // An existing job of the wrong kind gets the same answer as a missing one, and its count stays
    // as it was.
    EXPECT_EQ(outcome(catalog().record_restored_files("scan", 3, "/restored")), "catalog job not found: scan");
    EXPECT_EQ(outcome(catalog().record_restored_files("none", 3, "/restored")), "catalog job not found: none");
    EXPECT_EQ(job("scan").recoverable_count, 0u);
    // The second call replaces both values of the first. The count ends at 3 and not at 15, and
    // the folder is that of the last undelete, so the two always belong together.
    ASSERT_TRUE(catalog().record_restored_files("analysis", 12, "/restored/Oskavel Recovery a"));
    ASSERT_TRUE(catalog().record_restored_files("analysis", 3, "/restored/Oskavel Recovery b"));
    const auto summary = job("analysis");
    EXPECT_EQ(summary.recoverable_count, 3u);
    EXPECT_EQ(summary.final_output_path, "/restored/Oskavel Recovery b");
    EXPECT_EQ(summary.item_count, 0u);
    EXPECT_NE(cat::job_summary_json(summary).find(R"("recoverableCount":3,)"), std::string::npos);
}

// Stored values the program cannot take fail the read with the column that holds them.
TEST_F(CatalogTest, DecodingRefusesBadStoredValuesInOrder) {
    // The index is the column's position in the query that reads a job, so adding or moving a
    // column changes these numbers. Where two values are bad the lower index is reported: column 3
    // before 32, column 6 for the finish time before the total. Status names are matched with
    // their case, and a pass above 255 does not fit its eight bits.
    const struct {
        const char* assignments;
        const char* expected;
    } cases[] = {
        {"status = 'done'", "Conversion error from type Text at index: 3, invalid job status done"},
        {"status = 'Done', acquisition_status = 'bogus'",
         "Conversion error from type Text at index: 3, invalid job status Done"},
        {"acquisition_status = 'bogus'", "Conversion error from type Text at index: 32, invalid acquisition status bogus"},
        {"acquisition_pass = -1", "Conversion error from type Integer at index: 36, negative acquisition_pass"},
        {"acquisition_pass = 256", "Conversion error from type Integer at index: 36, acquisition pass exceeds u8"},
        {"created_at_ms = -5", "Conversion error from type Integer at index: 4, negative created_at_ms"},
        {"total_bytes = -1, finished_at_ms = -1",
         "Conversion error from type Integer at index: 6, negative finished_at_ms"},
        {"acquisition_pending_bytes = -1",
         "Conversion error from type Integer at index: 35, negative acquisition_pending_bytes"},
        {"source_media_capacity_bytes = -1",
         "Conversion error from type Integer at index: 17, negative source_media_capacity_bytes"},
        {"output_volume_capacity_bytes = 0",
         "Conversion error from type Integer at index: 24, non-positive output_volume_capacity_bytes"},
        {"acquisition_source_capacity_bytes = 0",
         "Conversion error from type Integer at index: 30, non-positive acquisition_source_capacity_bytes"},
        {"scanned_entries = 'many'", "Invalid column type Text at index: 7, name: scanned_entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignments);
        // This checks only that the call succeeded, not its answer: in the first round there is no
        // job to delete. Starting from a fresh row keeps the damage of one case out of the next.
        ASSERT_TRUE(catalog().delete_job("job"));
        create("job");
        RawDb raw(path_);
        // Bypass the schema's own guards, as a damaged or foreign-written file might.
        raw.exec(std::string("PRAGMA ignore_check_constraints = ON; DROP TRIGGER IF EXISTS "
                             "jobs_acquisition_binding_valid_update; DROP TRIGGER IF EXISTS "
                             "jobs_output_binding_valid_update; UPDATE jobs SET ") +
                 c.assignments + " WHERE id = 'job'");
        EXPECT_EQ(outcome(catalog().get_job("job")), std::string("catalog database error: ") + c.expected);
        // One damaged row fails the whole listing; it is not left out silently.
        EXPECT_EQ(outcome(catalog().list_jobs(10)), std::string("catalog database error: ") + c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Output binding

cat::OutputIdentityFields output_fields() {
    // The values are valid but not in normal form, with capitals in all three identities and
    // spaces around the media one. The tests can so tell that the binding stores the normalised
    // text.
    return {"UNIX:1F:2A", " " + std::string(64, 'C') + " ", 500, "0123ABCD-4567-89EF-0123-456789ABCDEF", 250};
}

// Validation comes before the job is looked up, which the test uses in both directions: bad fields
// never reach an existing job, and good ones get as far as a missing one.
TEST_F(CatalogTest, OutputBindingValidatesEveryFieldBeforeTouchingTheJob) {
    using Fields = cat::OutputIdentityFields;
    // Each row spoils a single field of an otherwise valid set. The path with a NUL inside needs
    // its length of 6 given, or the string would end at "/out". The long identity is 7 + 122 = 129
    // bytes once its trailing space is trimmed, one over the limit, and a no-break space at the
    // end is not trimmed away.
    const struct {
        std::string working;
        void (*change)(Fields&);
        const char* expected;
    } cases[] = {
        {" \t", [](Fields&) {}, "working output path is invalid"},
        {std::string("/out\0x", 6), [](Fields&) {}, "working output path is invalid"},
        {"/out", [](Fields& f) { f.directory_identity = "unix:1f"; }, "output directory identity is invalid"},
        {"/out", [](Fields& f) { f.directory_identity = "unix:1f:2a:3"; }, "output directory identity is invalid"},
        {"/out", [](Fields& f) { f.directory_identity = "unix::2a"; }, "output directory identity is invalid"},
        {"/out", [](Fields& f) { f.directory_identity = "unix:1g:2a"; }, "output directory identity is invalid"},
        {"/out", [](Fields& f) { f.directory_identity = "mac:1:2"; }, "output directory identity is invalid"},
        {"/out", [](Fields& f) { f.directory_identity = "unix:1:" + std::string(122, '2') + " "; },
         "output directory identity is invalid"},
        {"/out", [](Fields& f) { f.directory_identity = "unix:1:2\u00a0"; }, "output directory identity is invalid"},
        {"/out", [](Fields& f) { f.media_identity = std::string(63, 'a'); }, "output media identity is invalid"},
        {"/out", [](Fields& f) { f.media_capacity_bytes = 0; }, "output media capacity must be positive"},
        {"/out", [](Fields& f) { f.volume_uuid = "0123abcd"; }, "output volume UUID is invalid"},
        {"/out", [](Fields& f) { f.volume_capacity_bytes = 0; }, "output volume capacity must be positive"},
    };
    create("job");
    for (const auto& c : cases) {
        // A fresh set for every case, so that one change cannot carry over into the next.
        Fields fields = output_fields();
        c.change(fields);
        EXPECT_EQ(outcome(catalog().bind_output_identity("job", c.working, fields)),
                  std::string("invalid catalog argument: ") + c.expected)
            << c.expected;
    }
    // With both capacities too large the media one is reported first; once that is mended, the
    // volume one is.
    Fields huge = output_fields();
    huge.media_capacity_bytes = kOverI64;
    huge.volume_capacity_bytes = kOverI64;
    EXPECT_EQ(outcome(catalog().bind_output_identity("job", "/out", huge)),
              "catalog value does not fit SQLite integer: output media capacity");
    huge.media_capacity_bytes = 1;
    EXPECT_EQ(outcome(catalog().bind_output_identity("job", "/out", huge)),
              "catalog value does not fit SQLite integer: output volume capacity");
    // A 128-byte identity is accepted once trimmed.
    Fields longest = output_fields();
    // 7 + 121 = 128 bytes, just within the limit. The job does not exist, so getting the "not
    // found" answer means that the fields passed validation without anything having to be written.
    longest.directory_identity = "unix:1:" + std::string(121, '2');
    EXPECT_EQ(outcome(catalog().bind_output_identity("nope", "/out", longest)), "catalog job not found: nope");
    EXPECT_EQ(job("job").working_output_path, std::nullopt);
}

TEST_F(CatalogTest, OutputBindingIsWriteOnceAndRepeatableWithTheSameValues) {
    create("job");
    ASSERT_TRUE(catalog().bind_output_identity("job", "/out/work", output_fields()));
    auto summary = job("job");
    EXPECT_EQ(summary.working_output_path, "/out/work");
    // All three identities come back trimmed and in lower case, which is what lets a later call
    // with differently written but equal values count as the same binding.
    EXPECT_EQ(summary.output_binding.directory_identity, "unix:1f:2a");
    EXPECT_EQ(summary.output_binding.media_identity, std::string(64, 'c'));
    EXPECT_EQ(summary.output_binding.volume_uuid, kUuid);
    EXPECT_EQ(summary.output_binding.media_capacity_bytes, 500);
    EXPECT_EQ(summary.output_binding.volume_capacity_bytes, 250);

    // The clock moves so that a rewrite would be visible. The repeated binding succeeds, but the
    // update time stays at kStartMs, so a caller may safely repeat it after an interruption
    // without the job moving up the list.
    clock_->set_unix_ms(kStartMs + 50);
    ASSERT_TRUE(catalog().bind_output_identity("job", "/out/work", output_fields()));
    EXPECT_EQ(job("job").updated_at_ms, kStartMs);

    // A single differing field is enough for a refusal, and so is a different path with the same
    // identity: path and identity are bound as one unit.
    auto other = output_fields();
    other.volume_uuid = "ffffffff-4567-89ef-0123-456789abcdef";
    EXPECT_EQ(outcome(catalog().bind_output_identity("job", "/out/work", other)),
              "invalid catalog argument: output path and identity are already partially or fully bound");
    EXPECT_EQ(outcome(catalog().bind_output_identity("job", "/out/elsewhere", output_fields())),
              "invalid catalog argument: output path and identity are already partially or fully bound");

    // The database guards the binding against the plain path setter too.
    EXPECT_EQ(outcome(catalog().set_output_paths("job", "/out/elsewhere", "/final")),
              "catalog database error: output path and identity binding is write-once");
    // Passing the bound working path unchanged is allowed, and the final path is not part of the
    // binding, so it can still be set afterwards.
    EXPECT_EQ(outcome(catalog().set_output_paths("job", "/out/work", "/final")), "ok");

    // A working path set without any identity already counts as partly bound, so a binding to
    // another folder is refused and the first path is not replaced.
    create("preset");
    ASSERT_TRUE(catalog().set_output_paths("preset", "/out/first", std::nullopt));
    EXPECT_EQ(outcome(catalog().bind_output_identity("preset", "/out/second", output_fields())),
              "invalid catalog argument: output path and identity are already partially or fully bound");
}

}  // namespace
}  // namespace oskavel_tests::catalog
