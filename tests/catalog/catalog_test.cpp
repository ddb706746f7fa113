// Opening the catalog file, its error texts and its transactions, on real files.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_fixture.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/catalog/schema.hpp"
#include "domain/catalog/store.hpp"

namespace oskavel_tests::catalog {
namespace {

using cat::CatalogError;

// ---------------------------------------------------------------------------------------------
// Opening

TEST(CatalogOpen, CreatesMissingDirectoriesAndEndsAtCurrentVersionInWal) {
    TempDir dir;
    const std::string path = dir.file("a/b/recovery-catalog.sqlite3");
    auto catalog = cat::Catalog::open(path);
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    // Both values live in the database file itself, not in the connection that set them, so this
    // second, plain connection sees what the catalog left behind. A file no migration had touched
    // would read version 0 here.
    RawDb raw(path);
    EXPECT_EQ(raw.value("PRAGMA user_version"), std::to_string(cat::kSchemaVersion));
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

TEST(CatalogOpen, BareFileNameCreatesNoDirectory) {
    TempDir dir;
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // because a failed ASSERT returns from the test at once and would leave later tests running in
    // a scratch directory.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto catalog = cat::Catalog::open("recovery-catalog.sqlite3");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    std::vector<std::string> entries;
    // A bare name has an empty parent path, so there is nothing to create. Directories alone are
    // collected, because the database and the files SQLite keeps beside it are expected here.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.is_directory()) entries.push_back(entry.path().filename());
    }
    EXPECT_TRUE(entries.empty());
}

TEST(CatalogOpen, ReportsUnusablePaths) {
    TempDir dir;
    // The temporary connection leaves a regular file called "file" and closes at the end of the
    // statement. The next path uses that file as a directory, so making the parent directory has
    // to fail before SQLite is involved.
    RawDb(dir.file("file")).exec("CREATE TABLE t(x)");
    auto below_file = cat::Catalog::open(dir.file("file/recovery-catalog.sqlite3"));
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().kind(), CatalogError::Kind::Filesystem);
    EXPECT_TRUE(below_file.error().to_string().starts_with("catalog filesystem error: ")) << outcome(below_file);

    // The explicit length 8 keeps the NUL and the four letters after it; a plain literal would end
    // at "bad". Here the NUL is in the file name, so the error is expected from the database side,
    // while the next case has it in the directory part.
    auto with_nul = cat::Catalog::open(dir.file(std::string("bad\0name", 8)));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().kind(), CatalogError::Kind::Database);

    // The system would stop reading the name at the NUL byte and create "cut" instead.
    auto nul_in_directory = cat::Catalog::open(dir.file(std::string("cut\0off/recovery-catalog.sqlite3", 32)));
    ASSERT_FALSE(nul_in_directory);
    EXPECT_EQ(nul_in_directory.error().kind(), CatalogError::Kind::Filesystem) << outcome(nul_in_directory);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cut")));

    // This directory and its parent exist, so the directory step has nothing to object to and the
    // failure must come from opening the database.
    auto directory = cat::Catalog::open(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), CatalogError::Kind::Database);
}

// Every stored object's definition, to compare a migrated file with a fresh one.
std::vector<std::string> schema_of(const std::string& path) {
    // Indexes that SQLite makes for itself have a null sql, and joining null to text gives null,
    // which would hide the object's type and name; hence the coalesce. Sorting makes the list
    // independent of the order of creation, but the definitions must still match character for
    // character.
    return RawDb(path).column(
        "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
}

// A file built by the first `steps` migration steps, as an older release left it.
void build_at_version(const std::string& path, int steps) {
    // `steps` must lie between 0 and the number of migration steps, as the index is not checked.
    // With 0 no step runs and the file has no tables.
    RawDb raw(path);
    const auto all = cat::schema::migration_steps();
    // Each step gets a transaction of its own. The version number is not set here, so it has to
    // come from the step's own SQL. A failing step is reported as a test failure, but the loop
    // goes on, since the ASSERT inside exec leaves exec alone.
    for (int i = 0; i < steps; ++i) raw.exec("BEGIN;" + std::string(all[i]) + "COMMIT;");
}

TEST(CatalogOpen, MigratesFromEveryEarlierVersionToTheSameSchema) {
    TempDir dir;
    const std::string fresh = dir.file("fresh.sqlite3");
    ASSERT_TRUE(cat::Catalog::open(fresh));
    const auto expected = schema_of(fresh);
    // Both ends count: version 0 makes open run every step on an empty file, and the last round
    // opens a file that is already current, which must come through unchanged.
    for (int version = 0; version <= cat::kSchemaVersion; ++version) {
        SCOPED_TRACE(version);
        const std::string path = dir.file("v" + std::to_string(version) + ".sqlite3");
        build_at_version(path, version);
        auto catalog = cat::Catalog::open(path);
        ASSERT_TRUE(catalog) << catalog.error().to_string();
        EXPECT_EQ(schema_of(path), expected);
        EXPECT_EQ(RawDb(path).value("PRAGMA user_version"), std::to_string(cat::kSchemaVersion));
    }
}

TEST(CatalogOpen, OlderRowsTakeTheDefaultsOfLaterColumns) {
    TempDir dir;
    const std::string path = dir.file("v1.sqlite3");
    build_at_version(path, 1);
    {
        // The block closes this connection before the migration starts. The job goes in first
        // because RawDb turns foreign keys on and the result row refers to it.
        RawDb raw(path);
        raw.exec("INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms) "
                 "VALUES ('j', '/src', 'folder', 'ready', 1, 2)");
        raw.exec("INSERT INTO results (job_id, item_id, source_path, display_name, format_name, category, size, "
                 "confidence, origin, preview_kind, recoverable, evidence_json) VALUES ('j', 'i', '/src/a.jpg', "
                 "'a.jpg', 'JPEG', 'still-image', 3, 'high', 'carved', 'image', 1, '[]')");
    }
    ASSERT_TRUE(cat::Catalog::open(path));
    RawDb raw(path);
    // The insert above names neither recovery_state nor recovery_attempts, so both values read
    // here come from the column defaults.
    EXPECT_EQ(raw.value("SELECT recovery_state || '/' || recovery_attempts FROM results"), "not_requested/0");
    // The step-1 trigger only follows the four indexed columns; the row is still searchable.
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'jpeg'"), "1");
    // This write bypasses the catalog, so the search table can follow it solely through triggers
    // stored in the migrated file.
    raw.exec("UPDATE results SET display_name = 'renamed.jpg'");
    EXPECT_EQ(raw.value("SELECT count(*) FROM result_search WHERE result_search MATCH 'renamed'"), "1");
}

TEST(CatalogOpen, RefusesVersionsItDoesNotKnowAndLeavesThemAlone) {
    TempDir dir;
    // One above the current version is the nearest unknown one. -1 guards against a check for "too
    // new" alone, which would take a negative version for an old file and migrate it.
    for (const std::int64_t version : {cat::kSchemaVersion + 1, std::int64_t{-1}, std::int64_t{1000}}) {
        SCOPED_TRACE(version);
        const std::string path = dir.file("future" + std::to_string(version) + ".sqlite3");
        RawDb(path).exec("CREATE TABLE keep(x); PRAGMA user_version = " + std::to_string(version) + ";");
        // Taken before the open, so that a refusal coming after some migration step had already
        // run would show up as a changed schema.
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
    // This runs all[0] to all[4] and leaves the file at version 5, so the next step to run is
    // all[5], the "step 5" meant below.
    build_at_version(path, 5);
    // A column that step 5 adds after others makes its batch fail part-way.
    RawDb(path).exec("ALTER TABLE jobs ADD COLUMN output_media_capacity_bytes INTEGER");
    auto failed = cat::Catalog::open(path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "catalog database error: duplicate column name: output_media_capacity_bytes");
    {
        RawDb raw(path);
        // Still 5 means the failed step's version change did not outlive its tables. The zero
        // count that follows shows that a column from the same batch was undone too, not just the
        // statement that failed.
        EXPECT_EQ(raw.value("PRAGMA user_version"), "5");
        EXPECT_EQ(raw.value("SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'output_directory_identity'"),
                  "0");
        // Removing the planted column clears the way for the same step to succeed, and the end of
        // the block closes this connection before the catalog is opened again.
        raw.exec("ALTER TABLE jobs DROP COLUMN output_media_capacity_bytes");
    }
    auto reopened = cat::Catalog::open(path);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(RawDb(path).value("PRAGMA user_version"), std::to_string(cat::kSchemaVersion));
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(CatalogError, DisplayTexts) {
    // The texts carry their arguments unchanged: the leading space of " scan-1" gives two spaces
    // after the colon. A filesystem error shows just its message; the kind and the number 5 are
    // not added to it.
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
// The clock

// A clock set before 1970 is refused by every step that stamps a time, before anything is written:
// no job is created, touched, claimed or marked with a made-up time.
TEST_F(CatalogTest, AClockBeforeTheEpochStampsNothing) {
    // While the clock is still valid, the job gets one file in state "pending", so the unqueue and
    // claim steps below have something they could change.
    create("job");
    oskavel_core::found_files::models::RecoveryItem item;
    item.id = "f0";
    item.source_path = "/Volumes/Data/f0";
    item.display_name = "f0";
    item.format_name = "JPEG image";
    item.kind = "still-image";
    item.size = 10;
    item.recoverable = true;
    ASSERT_TRUE(catalog().insert_items("job", std::vector{item}));
    ASSERT_TRUE(catalog().queue_all_recoverable_batch("job", 10));
    ASSERT_TRUE(catalog().set_source_media_identity("job", kMedia, 2000));
    const auto before = job("job");

    clock_->set_before_epoch();
    // A new id makes a wrongly accepted insert visible as a second file; with "f0" again the item
    // count could stay at 1 either way.
    item.id = "f1";
    const cat::AcquisitionBindingFields binding{"physical_device", "/w/scan.img", "/w/scan.map.bin", "pair-1",
                                                kFingerprint, 1000, std::nullopt};
    // The calls return results of different types, so each is wrapped to give its text through
    // outcome(). Nothing runs until the loop below, after the clock has been set back.
    const struct {
        const char* step;
        std::function<std::string()> run;
    } steps[] = {
        {"start-up repair", [&] { return outcome(catalog().mark_interrupted_jobs()); }},
        {"new job", [&] { return outcome(catalog().create_job({"late", "/src", "folder"})); }},
        {"status", [&] { return outcome(catalog().set_status("job", cat::JobStatus::Ready, std::nullopt)); }},
        {"progress", [&] { return outcome(catalog().update_progress("job", 1, 2, 3)); }},
        {"output paths", [&] { return outcome(catalog().set_output_paths("job", std::nullopt, "/out")); }},
        {"acquisition binding", [&] { return outcome(catalog().bind_acquisition("job", binding)); }},
        {"found files", [&] { return outcome(catalog().insert_items("job", std::vector{item})); }},
        {"queue", [&] { return outcome(catalog().unqueue_pending_recovery_batch("job", 10)); }},
        {"claim", [&] { return outcome(catalog().claim_recovery_batch("job", "run-1", 10)); }},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.run(), "invalid catalog argument: system clock is before Unix epoch") << s.step;
    }

    const auto after = job("job");
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.updated_at_ms, before.updated_at_ms);
    EXPECT_EQ(after.item_count, 1u);
    EXPECT_EQ(after.acquisition_binding.image_path, std::nullopt);
    EXPECT_FALSE(*catalog().get_job("late"));
    // One joined string checks three steps: a second stored file would add a comma and another
    // state, and a successful unqueue or claim would replace "pending".
    EXPECT_EQ(RawDb(path_).value("SELECT group_concat(recovery_state) FROM results"), "pending");
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST(CatalogTransactions, EveryFailureRollsBackAndLeavesNoTransactionOpen) {
    TempDir dir;
    const std::string path = dir.file("recovery-catalog.sqlite3");
    // This catalog exists just to create the tables and is closed at once. The rest of the test
    // works one layer lower, on a bare store connection.
    ASSERT_TRUE(cat::Catalog::open(path));
    auto connection = cat::store::Connection::open(path);
    ASSERT_TRUE(connection);
    auto& db = **connection;
    // SQLite keeps this setting per connection and ignores changes to it inside a transaction, so
    // it must come before the first one.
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
    // SQLite leaves the transaction open when a COMMIT fails on a deferred foreign key, so this
    // holds only if transaction() rolls back explicitly. The count below cannot show that, as
    // another connection does not see uncommitted rows.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(RawDb(path).value("SELECT count(*) FROM results"), "0");

    // A failing body is rolled back; the connection is usable again at once.
    auto failed = db.transaction([&]() -> cat::CatalogResult<void> {
        if (auto ok = db.execute_batch("INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, "
                                       "updated_at_ms) VALUES ('j', '/s', 'folder', 'queued', 1, 1)");
            !ok) {
            return ok;
        }
        // This insert repeats id 'j' and gives no other column, so it fails after a good one.
        // SQLite undoes just the failing statement by itself; the first row goes away only through
        // the rollback of the whole transaction.
        return db.execute_batch("INSERT INTO jobs (id) VALUES ('j')");
    });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(RawDb(path).value("SELECT count(*) FROM jobs"), "0");

    // So is a body that throws after writing; the exception still reaches the caller.
    EXPECT_THROW((void)db.transaction([&]() -> cat::CatalogResult<void> {
        if (auto ok = db.execute_batch("INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, "
                                       "updated_at_ms) VALUES ('t', '/s', 'folder', 'queued', 1, 1)");
            !ok) {
            return ok;
        }
        // No result is returned on this path, so the rollback has to happen while the exception
        // passes through transaction().
        throw std::bad_alloc();
    }),
                 std::bad_alloc);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(RawDb(path).value("SELECT count(*) FROM jobs"), "0");
    // A transaction left over from the cases above would make this one fail to begin.
    EXPECT_TRUE(db.transaction([&]() { return db.execute_batch("SELECT 1"); }));
}

}  // namespace
}  // namespace oskavel_tests::catalog
