// The catalog store, start-up maintenance, jobs and the write-once bindings, on real files.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "catalog/catalog_fixture.hpp"
#include "catalog/schema.hpp"
#include "catalog/store.hpp"

namespace oskavel_tests::catalog {
namespace {

using cat::AcquisitionJobStatus;
using cat::CatalogError;
using cat::JobStatus;

constexpr std::uint64_t kOverI64 = std::uint64_t{1} << 63;
const std::string kMedia(64, 'a');
const std::string kFingerprint(64, 'b');
constexpr const char* kUuid = "0123abcd-4567-89ef-0123-456789abcdef";

// ---------------------------------------------------------------------------------------------
// Opening

TEST(CatalogOpen, CreatesMissingDirectoriesAndEndsAtCurrentVersionInWal) {
    TempDir dir;
    const std::string path = dir.file("a/b/recovery-catalog.sqlite3");
    auto catalog = cat::Catalog::open(path);
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    RawDb raw(path);
    EXPECT_EQ(raw.value("PRAGMA user_version"), "7");
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

TEST(CatalogOpen, BareFileNameCreatesNoDirectory) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto catalog = cat::Catalog::open("recovery-catalog.sqlite3");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.is_directory()) entries.push_back(entry.path().filename());
    }
    EXPECT_TRUE(entries.empty());
}

TEST(CatalogOpen, ReportsUnusablePaths) {
    TempDir dir;
    RawDb(dir.file("file")).exec("CREATE TABLE t(x)");
    auto below_file = cat::Catalog::open(dir.file("file/recovery-catalog.sqlite3"));
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().kind(), CatalogError::Kind::Filesystem);
    EXPECT_TRUE(below_file.error().to_string().starts_with("catalog filesystem error: ")) << outcome(below_file);

    auto with_nul = cat::Catalog::open(dir.file(std::string("bad\0name", 8)));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().kind(), CatalogError::Kind::Database);

    // The system would stop reading the name at the NUL byte and create "cut" instead.
    auto nul_in_directory = cat::Catalog::open(dir.file(std::string("cut\0off/recovery-catalog.sqlite3", 32)));
    ASSERT_FALSE(nul_in_directory);
    EXPECT_EQ(nul_in_directory.error().kind(), CatalogError::Kind::Filesystem) << outcome(nul_in_directory);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cut")));

    auto directory = cat::Catalog::open(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), CatalogError::Kind::Database);
}

// Every stored object's definition, to compare a migrated file with a fresh one.
std::vector<std::string> schema_of(const std::string& path) {
    return RawDb(path).column(
        "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
}

// A file built by the first `steps` migration steps, as an older release left it.
void build_at_version(const std::string& path, int steps) {
    RawDb raw(path);
    const auto all = cat::schema::migration_steps();
    for (int i = 0; i < steps; ++i) raw.exec("BEGIN;" + std::string(all[i]) + "COMMIT;");
}

TEST(CatalogOpen, MigratesFromEveryEarlierVersionToTheSameSchema) {
    TempDir dir;
    const std::string fresh = dir.file("fresh.sqlite3");
    ASSERT_TRUE(cat::Catalog::open(fresh));
    const auto expected = schema_of(fresh);
    for (int version = 0; version <= 7; ++version) {
        SCOPED_TRACE(version);
        const std::string path = dir.file("v" + std::to_string(version) + ".sqlite3");
        build_at_version(path, version);
        auto catalog = cat::Catalog::open(path);
        ASSERT_TRUE(catalog) << catalog.error().to_string();
        EXPECT_EQ(schema_of(path), expected);
        EXPECT_EQ(RawDb(path).value("PRAGMA user_version"), "7");
    }
}

TEST(CatalogOpen, OlderRowsTakeTheDefaultsOfLaterColumns) {
    TempDir dir;
    const std::string path = dir.file("v1.sqlite3");
    build_at_version(path, 1);
    {
        RawDb raw(path);
        raw.exec("INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms) "
                 "VALUES ('j', '/src', 'folder', 'ready', 1, 2)");
        raw.exec("INSERT INTO results (job_id, item_id, source_path, display_name, format_name, category, size, "
                 "confidence, origin, preview_kind, recoverable, evidence_json) VALUES ('j', 'i', '/src/a.jpg', "
                 "'a.jpg', 'JPEG', 'still-image', 3, 'high', 'carved', 'image', 1, '[]')");
    }
    ASSERT_TRUE(cat::Catalog::open(path));
    RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT recovery_state || '/' || recovery_attempts FROM results"), "not_requested/0");
    // The step-1 trigger only follows the four indexed columns; the row is still searchable.
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'jpeg'"), "1");
    raw.exec("UPDATE results SET display_name = 'renamed.jpg'");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'renamed'"), "1");
}

TEST(CatalogOpen, RefusesVersionsItDoesNotKnowAndLeavesThemAlone) {
    TempDir dir;
    for (const std::int64_t version : {std::int64_t{8}, std::int64_t{-1}, std::int64_t{1000}}) {
        SCOPED_TRACE(version);
        const std::string path = dir.file("future" + std::to_string(version) + ".sqlite3");
        RawDb(path).exec("CREATE TABLE keep(x); PRAGMA user_version = " + std::to_string(version) + ";");
        const auto before = schema_of(path);
        auto catalog = cat::Catalog::open(path);
        ASSERT_FALSE(catalog);
        EXPECT_EQ(catalog.error(), CatalogError::unsupported_schema_version(version));
        EXPECT_EQ(catalog.error().to_string(), "unsupported catalog schema version " + std::to_string(version));
        EXPECT_EQ(schema_of(path), before);
        EXPECT_EQ(RawDb(path).value("PRAGMA user_version"), std::to_string(version));
    }
}

TEST(CatalogOpen, AFailedStepRollsBackOnlyItselfAndReopeningResumesThere) {
    TempDir dir;
    const std::string path = dir.file("v5.sqlite3");
    build_at_version(path, 5);
    // A column that step 5 adds after others makes its batch fail part-way.
    RawDb(path).exec("ALTER TABLE jobs ADD COLUMN output_media_capacity_bytes INTEGER");
    auto failed = cat::Catalog::open(path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "catalog database error: duplicate column name: output_media_capacity_bytes");
    {
        RawDb raw(path);
        EXPECT_EQ(raw.value("PRAGMA user_version"), "5");
        EXPECT_EQ(raw.value("SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'output_directory_identity'"),
                  "0");
        raw.exec("ALTER TABLE jobs DROP COLUMN output_media_capacity_bytes");
    }
    auto reopened = cat::Catalog::open(path);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(RawDb(path).value("PRAGMA user_version"), "7");
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(CatalogError, DisplayTexts) {
    const struct {
        CatalogError error;
        const char* text;
    } cases[] = {
        {CatalogError::database("disk I/O error"), "catalog database error: disk I/O error"},
        {CatalogError::filesystem({oskavel_core::base::errors::IoErrorKind::Other, 5, "Input/output error (os error 5)"}),
         "catalog filesystem error: Input/output error (os error 5)"},
        {CatalogError::serialization("expected value"), "catalog serialization error: expected value"},
        {CatalogError::job_not_found(" scan-1"), "catalog job not found:  scan-1"},
        {CatalogError::invalid_argument("job id cannot be empty"), "invalid catalog argument: job id cannot be empty"},
        {CatalogError::invalid_page_size(0, 1000), "invalid result page size 0; expected 1..=1000"},
        {CatalogError::invalid_batch_size(1001, 1000), "invalid recovery batch size 1001; expected 1..=1000"},
        {CatalogError::invalid_keep_count(101, 100), "invalid finished job keep count 101; expected 0..=100"},
        {CatalogError::integer_overflow("time"), "catalog value does not fit SQLite integer: time"},
        {CatalogError::unsupported_schema_version(-3), "unsupported catalog schema version -3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// ---------------------------------------------------------------------------------------------
// Start-up maintenance

TEST_F(CatalogTest, StartupRepairFailsActiveJobsReleasesTheirClaimsAndPausesTheirAcquisitions) {
    const std::vector<std::pair<std::string, JobStatus>> jobs{
        {"queued", JobStatus::Queued},       {"scanning", JobStatus::Scanning},   {"indexing", JobStatus::Indexing},
        {"recovering", JobStatus::Recovering}, {"ready", JobStatus::Ready},       {"completed", JobStatus::Completed},
        {"cancelled", JobStatus::Cancelled}, {"failed", JobStatus::Failed}};
    for (const auto& [id, status] : jobs) {
        create(id);
        ASSERT_TRUE(catalog().set_status(id, status, std::nullopt));
    }
    ASSERT_TRUE(catalog().set_status("indexing", JobStatus::Indexing, "disk vanished"));
    ASSERT_TRUE(catalog().set_status("failed", JobStatus::Failed, "earlier failure"));
    for (const char* id : {"scanning", "ready", "indexing"}) {
        ASSERT_TRUE(catalog().set_source_media_identity(id, kMedia, 1000));
        ASSERT_TRUE(catalog().bind_acquisition(
            id, {"physical_device", std::string("/w/") + id + ".img", std::string("/w/") + id + ".map", "pair",
                 kFingerprint, 1000, std::nullopt}));
    }
    ASSERT_TRUE(catalog().update_acquisition_progress("ready", AcquisitionJobStatus::Acquiring, 10, 0, 990, 0));
    ASSERT_TRUE(catalog().update_acquisition_progress("indexing", AcquisitionJobStatus::Completed, 1000, 0, 0, 0));
    {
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
    clock_->set_unix_ms(kStartMs + 5000);

    auto marked = catalog().mark_interrupted_jobs();
    ASSERT_TRUE(marked) << marked.error().to_string();
    EXPECT_EQ(*marked, 4u);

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
    EXPECT_EQ(job("failed").finished_at_ms, kStartMs);

    EXPECT_EQ(job("scanning").acquisition_progress.status, AcquisitionJobStatus::Paused);
    EXPECT_EQ(job("indexing").acquisition_progress.status, AcquisitionJobStatus::Completed);
    EXPECT_EQ(job("ready").acquisition_progress.status, AcquisitionJobStatus::Acquiring);

    RawDb raw(path_);
    EXPECT_EQ(raw.value("SELECT recovery_state || '|' || coalesce(recovery_claim_token, 'NULL') || '|' || "
                        "coalesce(recovery_claimed_at_ms, 'NULL') || '|' || recovery_attempts || '|' || "
                        "recovery_error FROM results WHERE job_id = 'recovering'"),
              "pending|NULL|NULL|2|old error");
    EXPECT_EQ(raw.value("SELECT recovery_state || '|' || recovery_claim_token FROM results WHERE job_id = 'ready'"),
              "claimed|run-1");

    auto paused = catalog().list_paused_acquisition_jobs();
    ASSERT_TRUE(paused);
    ASSERT_EQ(paused->size(), 1u);
    EXPECT_EQ(paused->front().id, "scanning");
}

TEST_F(CatalogTest, PruneKeepsTheNewestFinishedJobsAndEveryImageBoundOrActiveJob) {
    for (int i = 0; i < 150; ++i) {
        clock_->set_unix_ms(kStartMs + static_cast<std::uint64_t>(i));
        const std::string id = "job-" + std::to_string(1000 + i);
        create(id);
        ASSERT_TRUE(catalog().set_status(id, JobStatus::Completed, std::nullopt));
    }
    clock_->set_unix_ms(1000);
    create("old-image");
    ASSERT_TRUE(catalog().set_source_media_identity("old-image", kMedia, 10));
    ASSERT_TRUE(catalog().bind_acquisition("old-image", {"physical_device", "/w/i.img", "/w/i.map", "pair",
                                                         kFingerprint, 10, std::nullopt}));
    ASSERT_TRUE(catalog().set_status("old-image", JobStatus::Failed, std::nullopt));
    create("old-active");
    RawDb(path_).exec(
        "INSERT INTO results (job_id, item_id, source_path, display_name, format_name, category, size, confidence, "
        "origin, preview_kind, recoverable, evidence_json) VALUES ('job-1000', 'x', '/x', 'unique-name', 'JPEG', "
        "'still-image', 1, 'high', 'carved', 'image', 1, '[]')");

    EXPECT_EQ(outcome(catalog().prune_finished_jobs(0, 101)), "invalid finished job keep count 101; expected 0..=100");
    EXPECT_EQ(outcome(catalog().prune_finished_jobs(kOverI64, 100)),
              "catalog value does not fit SQLite integer: retention cutoff");

    auto pruned = catalog().prune_finished_jobs(1000, 100);
    ASSERT_TRUE(pruned) << pruned.error().to_string();
    EXPECT_EQ(*pruned, 50u);
    RawDb raw(path_);
    EXPECT_EQ(raw.value("SELECT min(id) FROM jobs WHERE id LIKE 'job-%'"), "job-1050");
    EXPECT_EQ(raw.value("SELECT count(*) FROM jobs"), "102");
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'unique'"), "0");

    // The cutoff takes finished jobs however few remain; keep 0 is allowed.
    auto by_age = catalog().prune_finished_jobs(kStartMs + 100, 100);
    ASSERT_TRUE(by_age);
    EXPECT_EQ(*by_age, 50u);
    auto rest = catalog().prune_finished_jobs(0, 0);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, 50u);
    EXPECT_EQ(raw.column("SELECT id FROM jobs ORDER BY id"), (std::vector<std::string>{"old-active", "old-image"}));
}

TEST(CatalogStartup, PruneCutoffIsNinetyDaysBack) {
    EXPECT_EQ(cat::startup_prune_cutoff_ms(0), 0u);
    EXPECT_EQ(cat::startup_prune_cutoff_ms(7'775'999'999), 0u);
    EXPECT_EQ(cat::startup_prune_cutoff_ms(7'776'000'000), 0u);
    EXPECT_EQ(cat::startup_prune_cutoff_ms(kStartMs + 7), kStartMs + 7 - 7'776'000'000);
}

// ---------------------------------------------------------------------------------------------
// Jobs

TEST_F(CatalogTest, CreateJobRefusesBlankFieldsAndStoresTextsUntrimmed) {
    const struct {
        cat::CreateJob job;
        const char* expected;
    } refused[] = {
        {{"  ", "/src", "folder"}, "invalid catalog argument: job id cannot be empty"},
        {{"id", "\t\u3000", "folder"}, "invalid catalog argument: job source path cannot be empty"},
        {{"id", "/src", ""}, "invalid catalog argument: job source kind cannot be empty"},
    };
    for (const auto& c : refused) EXPECT_EQ(outcome(catalog().create_job(c.job)), c.expected);
    EXPECT_TRUE(catalog().list_jobs(100)->empty());

    auto created = catalog().create_job({" scan-1", "/src ", "folder"});
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->id, " scan-1");
    EXPECT_EQ(created->source_path, "/src ");
    EXPECT_EQ(job_summary_json(*created),
              R"({"id":" scan-1","sourcePath":"/src ","sourceKind":"folder","status":"queued",)"
              R"("createdAtMs":1700000000000,"updatedAtMs":1700000000000,"finishedAtMs":null,"scannedEntries":0,)"
              R"("bytesExamined":0,"warningCount":0,"itemCount":0,"recoverableCount":0,"totalBytes":0,)"
              R"("errorMessage":null,"workingOutputPath":null,"finalOutputPath":null,"acquisitionStatus":null,)"
              R"("acquisitionRecoveredBytes":null,"acquisitionUnreadableBytes":null,"acquisitionPendingBytes":null,)"
              R"("acquisitionPass":null,"acquisitionResumeAvailable":false})");

    auto duplicate = catalog().create_job({" scan-1", "/other", "folder"});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().to_string(), "catalog database error: UNIQUE constraint failed: jobs.id");
}

TEST_F(CatalogTest, JobSummaryJsonCarriesAcquisitionAndNeverTheNativeIdentities) {
    create("deep");
    ASSERT_TRUE(catalog().set_source_media_identity("deep", kMedia, 4096));
    ASSERT_TRUE(catalog().bind_acquisition("deep", {"logical_volume", "/w/deep.img", "/w/deep.map", "pair",
                                                    kFingerprint, 4096, kUuid}));
    ASSERT_TRUE(catalog().update_acquisition_progress("deep", AcquisitionJobStatus::CompletedWithUnreadableRegions,
                                                      4000, 96, 0, 3));
    ASSERT_TRUE(catalog().set_output_paths("deep", std::nullopt, "/out/Oskavel Scan \"1\""));
    clock_->set_unix_ms(kStartMs + 9);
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
              R"("acquisitionPass":3,"acquisitionResumeAvailable":true})");
    EXPECT_EQ(summary.source_identity.media_identity, kMedia);
    EXPECT_EQ(summary.acquisition_binding.source_volume_uuid, kUuid);
    EXPECT_EQ(summary.acquisition_binding.source_capacity_bytes, 4096);
    EXPECT_EQ(cat::job_summaries_json({}), "[]");
}

TEST_F(CatalogTest, StatusChangesKeepTheFirstFinishTime) {
    create("job");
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
    clock_->set_unix_ms(kStartMs + 1);
    ASSERT_TRUE(catalog().update_progress("a", 1, 1, 0));
    auto listed = catalog().list_jobs(3);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& summary : *listed) ids.push_back(summary.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(catalog().list_jobs(1)->size(), 1u);
    EXPECT_EQ(outcome(catalog().list_jobs(0)), "invalid result page size 0; expected 1..=100");
    EXPECT_EQ(outcome(catalog().list_jobs(101)), "invalid result page size 101; expected 1..=100");
    EXPECT_EQ(cat::job_summaries_json(*catalog().list_jobs(1)).front(), '[');
}

TEST_F(CatalogTest, DeleteJobTakesItsResultsAndReportsWhetherItExisted) {
    create("job");
    RawDb(path_).exec(
        "INSERT INTO results (job_id, item_id, source_path, display_name, format_name, category, size, confidence, "
        "origin, preview_kind, recoverable, evidence_json) VALUES ('job', 'x', '/x', 'holiday', 'JPEG', "
        "'still-image', 1, 'high', 'carved', 'image', 1, '[]')");
    EXPECT_EQ(catalog().delete_job("job"), true);
    EXPECT_EQ(catalog().delete_job("job"), false);
    RawDb raw(path_);
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'holiday'"), "0");
}

TEST_F(CatalogTest, CountsThatSqliteCannotHoldAreRefusedBeforeAnyWrite) {
    create("job");
    EXPECT_EQ(outcome(catalog().update_progress("job", kOverI64, 0, 0)),
              "catalog value does not fit SQLite integer: scanned_entries");
    EXPECT_EQ(outcome(catalog().update_progress("job", 0, kOverI64, 0)),
              "catalog value does not fit SQLite integer: bytes_examined");
    EXPECT_EQ(outcome(catalog().update_progress("job", 0, 0, kOverI64)),
              "catalog value does not fit SQLite integer: warning_count");
    EXPECT_EQ(outcome(catalog().update_progress("nope", 1, 2, 3)), "catalog job not found: nope");
    clock_->set_unix_ms(kOverI64);
    EXPECT_EQ(outcome(catalog().update_progress("job", 1, 2, 3)), "catalog value does not fit SQLite integer: time");
    EXPECT_EQ(outcome(catalog().create_job({"late", "/src", "folder"})),
              "catalog value does not fit SQLite integer: time");
    const auto summary = job("job");
    EXPECT_EQ(summary.scanned_entries, 0u);
    EXPECT_EQ(summary.updated_at_ms, kStartMs);
}

TEST_F(CatalogTest, SourceIdentitiesMustHaveTheirExactShape) {
    create("job");
    const std::string upper(64, 'A');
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
    const auto summary = job("job");
    EXPECT_EQ(summary.source_identity.media_identity, kMedia);
    EXPECT_EQ(summary.source_identity.media_capacity_bytes, 1u);
    EXPECT_EQ(summary.source_identity.volume_uuid, kUuid);
    EXPECT_EQ(outcome(catalog().set_source_volume_identity("nope", kUuid, 1)), "catalog job not found: nope");
}

TEST(CatalogIdentities, MediaIdentityNormalisation) {
    EXPECT_EQ(cat::normalize_media_identity(" \t" + std::string(64, 'F') + "\n"), std::string(64, 'f'));
    EXPECT_EQ(cat::normalize_media_identity(std::string(63, 'a')), std::nullopt);
    EXPECT_EQ(cat::normalize_media_identity(std::string(63, 'a') + "g"), std::nullopt);
    EXPECT_TRUE(cat::valid_normalized_volume_uuid(kUuid));
    EXPECT_FALSE(cat::valid_normalized_volume_uuid(std::string(" ") + kUuid));
}

TEST_F(CatalogTest, SetOutputPathsRefusesBlankPathsAndWritesBoth) {
    create("job");
    EXPECT_EQ(outcome(catalog().set_output_paths("job", " ", "/final")),
              "invalid catalog argument: working output path cannot be empty");
    EXPECT_EQ(outcome(catalog().set_output_paths("job", std::nullopt, "")),
              "invalid catalog argument: final output path cannot be empty");
    ASSERT_TRUE(catalog().set_output_paths("job", "/work", "/final"));
    ASSERT_TRUE(catalog().set_output_paths("job", std::nullopt, "/final2"));
    const auto summary = job("job");
    EXPECT_EQ(summary.working_output_path, std::nullopt);
    EXPECT_EQ(summary.final_output_path, "/final2");
}

// Stored values the program cannot take fail the read with the column that holds them.
TEST_F(CatalogTest, DecodingRefusesBadStoredValuesInOrder) {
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
        ASSERT_TRUE(catalog().delete_job("job"));
        create("job");
        RawDb raw(path_);
        // Bypass the schema's own guards, as a damaged or foreign-written file might.
        raw.exec(std::string("PRAGMA ignore_check_constraints = ON; DROP TRIGGER IF EXISTS "
                             "jobs_acquisition_binding_valid_update; DROP TRIGGER IF EXISTS "
                             "jobs_output_binding_valid_update; UPDATE jobs SET ") +
                 c.assignments + " WHERE id = 'job'");
        EXPECT_EQ(outcome(catalog().get_job("job")), std::string("catalog database error: ") + c.expected);
        EXPECT_EQ(outcome(catalog().list_jobs(10)), std::string("catalog database error: ") + c.expected);
    }
}

TEST_F(CatalogTest, ResumeAvailabilityFollowsStatusAcquisitionAndWorkingOutput) {
    const struct {
        JobStatus status;
        AcquisitionJobStatus acquisition;
        bool working_output;
        bool available;
    } cases[] = {
        {JobStatus::Failed, AcquisitionJobStatus::Paused, true, true},
        {JobStatus::Cancelled, AcquisitionJobStatus::Paused, false, true},
        {JobStatus::Failed, AcquisitionJobStatus::Completed, false, true},
        {JobStatus::Failed, AcquisitionJobStatus::CompletedWithUnreadableRegions, false, true},
        {JobStatus::Failed, AcquisitionJobStatus::Completed, true, false},
        {JobStatus::Failed, AcquisitionJobStatus::Acquiring, false, false},
        {JobStatus::Failed, AcquisitionJobStatus::Failed, false, false},
        {JobStatus::Ready, AcquisitionJobStatus::Paused, false, false},
        {JobStatus::Scanning, AcquisitionJobStatus::Paused, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "job-" + std::to_string(n++);
        SCOPED_TRACE(id);
        create(id);
        ASSERT_TRUE(catalog().set_source_media_identity(id, kMedia, 100));
        ASSERT_TRUE(catalog().bind_acquisition(id, {"physical_device", "/w/" + id + ".img", "/w/" + id + ".map",
                                                    "pair", kFingerprint, 100, std::nullopt}));
        ASSERT_TRUE(catalog().update_acquisition_progress(id, c.acquisition, 100, 0, 0, 1));
        if (c.working_output) {
            ASSERT_TRUE(catalog().set_output_paths(id, "/work/" + id, std::nullopt));
        }
        ASSERT_TRUE(catalog().set_status(id, c.status, "stopped"));
        EXPECT_EQ(job(id).acquisition_progress.resume_available, c.available);

        auto resumed = catalog().resume_acquisition_job(id);
        if (!c.available) {
            EXPECT_EQ(outcome(resumed), "invalid catalog argument: this acquisition has no safely resumable stage");
            continue;
        }
        ASSERT_TRUE(resumed) << resumed.error().to_string();
        const auto summary = job(id);
        EXPECT_EQ(summary.status, JobStatus::Scanning);
        EXPECT_EQ(summary.finished_at_ms, std::nullopt);
        EXPECT_EQ(summary.error_message, std::nullopt);
        EXPECT_EQ(summary.acquisition_progress.status, c.acquisition);
    }
    EXPECT_EQ(outcome(catalog().resume_acquisition_job("nope")), "catalog job not found: nope");
    create("plain");
    ASSERT_TRUE(catalog().set_status("plain", JobStatus::Failed, std::nullopt));
    EXPECT_EQ(outcome(catalog().resume_acquisition_job("plain")),
              "invalid catalog argument: this acquisition has no safely resumable stage");
}

// ---------------------------------------------------------------------------------------------
// Output binding

cat::OutputIdentityFields output_fields() {
    return {"UNIX:1F:2A", " " + std::string(64, 'C') + " ", 500, "0123ABCD-4567-89EF-0123-456789ABCDEF", 250};
}

TEST_F(CatalogTest, OutputBindingValidatesEveryFieldBeforeTouchingTheJob) {
    using Fields = cat::OutputIdentityFields;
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
        Fields fields = output_fields();
        c.change(fields);
        EXPECT_EQ(outcome(catalog().bind_output_identity("job", c.working, fields)),
                  std::string("invalid catalog argument: ") + c.expected)
            << c.expected;
    }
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
    longest.directory_identity = "unix:1:" + std::string(121, '2');
    EXPECT_EQ(outcome(catalog().bind_output_identity("nope", "/out", longest)), "catalog job not found: nope");
    EXPECT_EQ(job("job").working_output_path, std::nullopt);
}

TEST_F(CatalogTest, OutputBindingIsWriteOnceAndRepeatableWithTheSameValues) {
    create("job");
    ASSERT_TRUE(catalog().bind_output_identity("job", "/out/work", output_fields()));
    auto summary = job("job");
    EXPECT_EQ(summary.working_output_path, "/out/work");
    EXPECT_EQ(summary.output_binding.directory_identity, "unix:1f:2a");
    EXPECT_EQ(summary.output_binding.media_identity, std::string(64, 'c'));
    EXPECT_EQ(summary.output_binding.volume_uuid, kUuid);
    EXPECT_EQ(summary.output_binding.media_capacity_bytes, 500);
    EXPECT_EQ(summary.output_binding.volume_capacity_bytes, 250);

    clock_->set_unix_ms(kStartMs + 50);
    ASSERT_TRUE(catalog().bind_output_identity("job", "/out/work", output_fields()));
    EXPECT_EQ(job("job").updated_at_ms, kStartMs);

    auto other = output_fields();
    other.volume_uuid = "ffffffff-4567-89ef-0123-456789abcdef";
    EXPECT_EQ(outcome(catalog().bind_output_identity("job", "/out/work", other)),
              "invalid catalog argument: output path and identity are already partially or fully bound");
    EXPECT_EQ(outcome(catalog().bind_output_identity("job", "/out/elsewhere", output_fields())),
              "invalid catalog argument: output path and identity are already partially or fully bound");

    // The database guards the binding against the plain path setter too.
    EXPECT_EQ(outcome(catalog().set_output_paths("job", "/out/elsewhere", "/final")),
              "catalog database error: output path and identity binding is write-once");
    EXPECT_EQ(outcome(catalog().set_output_paths("job", "/out/work", "/final")), "ok");

    create("preset");
    ASSERT_TRUE(catalog().set_output_paths("preset", "/out/first", std::nullopt));
    EXPECT_EQ(outcome(catalog().bind_output_identity("preset", "/out/second", output_fields())),
              "invalid catalog argument: output path and identity are already partially or fully bound");
}

// ---------------------------------------------------------------------------------------------
// Acquisition binding and progress

cat::AcquisitionBindingFields acquisition_fields() {
    return {"physical_device", "/w/scan.img", "/w/scan.map.bin", "pair-1", kFingerprint, 1000, std::nullopt};
}

TEST_F(CatalogTest, AcquisitionBindingValidatesItsFieldsFirst) {
    using Fields = cat::AcquisitionBindingFields;
    const struct {
        void (*change)(Fields&);
        const char* expected;
    } cases[] = {
        {[](Fields& f) { f.scope = "Physical_Device"; }, "acquisition scope is invalid"},
        {[](Fields& f) { f.image_path = "scan.img"; }, "acquisition artifact path is invalid"},
        {[](Fields& f) { f.map_path = ""; }, "acquisition artifact path is invalid"},
        {[](Fields& f) { f.map_path = "/" + std::string(4096, 'm'); }, "acquisition artifact path is invalid"},
        {[](Fields& f) { f.image_path = std::string("/w/a\0b", 6); }, "acquisition artifact path is invalid"},
        {[](Fields& f) { f.map_path = f.image_path; }, "acquisition image and map paths must differ"},
        {[](Fields& f) { f.artifact_identity = ""; }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.artifact_identity = std::string(257, 'x'); }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.artifact_identity = "pair\n"; }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.artifact_identity = "pair\x7f"; }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.artifact_identity = "pair\u0085"; }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.source_fingerprint = " " + std::string(64, 'B') + " "; },
         "acquisition source fingerprint is invalid"},
        {[](Fields& f) { f.source_capacity_bytes = 0; }, "acquisition source capacity must be positive"},
        {[](Fields& f) { f.source_volume_uuid = kUuid; }, "acquisition logical-volume identity is invalid"},
        {[](Fields& f) { f.scope = "logical_volume"; }, "acquisition logical-volume identity is invalid"},
        {[](Fields& f) {
             f.scope = "logical_volume";
             f.source_volume_uuid = "0123ABCD-4567-89EF-0123-456789ABCDEF";
         },
         "acquisition logical-volume identity is invalid"},
    };
    // No job exists: every refusal comes before the database is asked.
    for (const auto& c : cases) {
        Fields fields = acquisition_fields();
        c.change(fields);
        EXPECT_EQ(outcome(catalog().bind_acquisition("nope", fields)),
                  std::string("invalid catalog argument: ") + c.expected)
            << c.expected;
    }
    Fields accepted = acquisition_fields();
    accepted.artifact_identity = "pair é " + std::string(200, 'x');
    EXPECT_EQ(outcome(catalog().bind_acquisition("nope", accepted)), "catalog job not found: nope");

    create("job");
    EXPECT_EQ(outcome(catalog().bind_acquisition("job", acquisition_fields())),
              "invalid catalog argument: source media identity must be bound before acquisition");
    ASSERT_TRUE(catalog().set_source_media_identity("job", kMedia, 10));
    Fields huge = acquisition_fields();
    huge.source_capacity_bytes = kOverI64;
    EXPECT_EQ(outcome(catalog().bind_acquisition("job", huge)),
              "catalog value does not fit SQLite integer: acquisition source capacity");
    EXPECT_EQ(job("job").acquisition_binding.image_path, std::nullopt);
}

TEST_F(CatalogTest, AcquisitionBindingIsWriteOnceAndKeepsProgressWhenRepeated) {
    create("job");
    ASSERT_TRUE(catalog().set_source_media_identity("job", kMedia, 2000));
    clock_->set_unix_ms(kStartMs + 1);
    ASSERT_TRUE(catalog().bind_acquisition("job", acquisition_fields()));
    auto summary = job("job");
    EXPECT_EQ(summary.acquisition_progress.status, AcquisitionJobStatus::Queued);
    EXPECT_EQ(summary.acquisition_progress.recovered_bytes, 0u);
    EXPECT_EQ(summary.acquisition_progress.unreadable_bytes, 0u);
    EXPECT_EQ(summary.acquisition_progress.pending_bytes, 1000u);
    EXPECT_EQ(summary.acquisition_progress.pass, 0);
    EXPECT_EQ(summary.updated_at_ms, kStartMs + 1);

    ASSERT_TRUE(catalog().update_acquisition_progress("job", AcquisitionJobStatus::Acquiring, 400, 0, 600, 0));
    clock_->set_unix_ms(kStartMs + 2);
    ASSERT_TRUE(catalog().bind_acquisition("job", acquisition_fields()));
    summary = job("job");
    EXPECT_EQ(summary.acquisition_progress.status, AcquisitionJobStatus::Acquiring);
    EXPECT_EQ(summary.acquisition_progress.recovered_bytes, 400u);
    EXPECT_EQ(summary.updated_at_ms, kStartMs + 1);

    auto other = acquisition_fields();
    other.map_path = "/w/other.map";
    EXPECT_EQ(outcome(catalog().bind_acquisition("job", other)),
              "invalid catalog argument: acquisition artifacts are already partially or fully bound");
    // Clearing the source medium under a binding is refused by the database.
    RawDb raw(path_);
    EXPECT_EQ(raw.try_exec("UPDATE jobs SET source_media_identity = NULL"),
              "acquisition binding must be entirely null or entirely set");
}

TEST_F(CatalogTest, AcquisitionProgressMustAccountForTheWholeSource) {
    create("job");
    EXPECT_EQ(outcome(catalog().update_acquisition_progress("job", AcquisitionJobStatus::Acquiring, 0, 0, 1000, 0)),
              "catalog job not found: job");
    ASSERT_TRUE(catalog().set_source_media_identity("job", kMedia, 1000));
    ASSERT_TRUE(catalog().bind_acquisition("job", acquisition_fields()));
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t recovered, unreadable, pending;
        std::uint8_t pass;
        const char* expected;
    } cases[] = {
        {400, 0, 600, 0, "ok"},
        {400, 0, 500, 0, "invalid catalog argument: acquisition progress does not cover the complete source"},
        {400, 100, 500, 16, "ok"},
        {400, 100, 500, 17, "invalid catalog argument: acquisition pass exceeds the safety limit"},
        {max, 1, 0, 0, "catalog value does not fit SQLite integer: acquisition accounted bytes"},
        {1, 1, max - 1, 0, "catalog value does not fit SQLite integer: acquisition accounted bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(catalog().update_acquisition_progress("job", AcquisitionJobStatus::Acquiring, c.recovered,
                                                                c.unreadable, c.pending, c.pass)),
                  c.expected);
    }
    const auto summary = job("job");
    EXPECT_EQ(summary.acquisition_progress.unreadable_bytes, 100u);
    EXPECT_EQ(summary.acquisition_progress.pass, 16);
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST(CatalogTransactions, AFailedCommitRollsBackAndLeavesNoTransactionOpen) {
    TempDir dir;
    const std::string path = dir.file("recovery-catalog.sqlite3");
    ASSERT_TRUE(cat::Catalog::open(path));
    auto connection = cat::store::Connection::open(path);
    ASSERT_TRUE(connection);
    auto& db = **connection;
    ASSERT_TRUE(db.execute_batch("PRAGMA foreign_keys = ON"));
    // A deferred foreign-key fault passes every statement and only fails the COMMIT.
    auto committed = db.transaction([&]() -> cat::CatalogResult<void> {
        return db.execute_batch(
            "PRAGMA defer_foreign_keys = ON; INSERT INTO results (job_id, item_id, source_path, display_name, "
            "format_name, category, size, confidence, origin, preview_kind, recoverable, evidence_json) VALUES "
            "('missing', 'i', '/a', 'a', 'JPEG', 'still-image', 1, 'high', 'carved', 'image', 1, '[]')");
    });
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().to_string(), "catalog database error: FOREIGN KEY constraint failed");
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(RawDb(path).value("SELECT count(*) FROM results"), "0");

    // A failing body is rolled back; the connection is usable again at once.
    auto failed = db.transaction([&]() -> cat::CatalogResult<void> {
        if (auto ok = db.execute_batch("INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, "
                                       "updated_at_ms) VALUES ('j', '/s', 'folder', 'queued', 1, 1)");
            !ok) {
            return ok;
        }
        return db.execute_batch("INSERT INTO jobs (id) VALUES ('j')");
    });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(RawDb(path).value("SELECT count(*) FROM jobs"), "0");
}

}  // namespace
}  // namespace oskavel_tests::catalog
