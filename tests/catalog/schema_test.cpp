// The schema's own guards, exercised the way another tool would write the file: through the sqlite3
// shell, outside the catalog's checks.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "catalog/catalog_fixture.hpp"
#include "domain/catalog/catalog.hpp"

namespace oskavel_tests::catalog {
namespace {

namespace process = oskavel_core::base::process;

// The path is absolute, so the shell is not looked up through PATH. The schema test checks for
// this exact file first and skips itself when it is absent, so a machine without the shell reports
// a skip and not a string of failed cases.
constexpr const char* kShell = "/usr/bin/sqlite3";
// Sixty-four lower-case hex digits, the form the schema accepts for media identities and
// fingerprints; the upper-case cases below use 64 times 'A' to show that letter case alone gets a
// row refused. It must stay above the SQL strings that concatenate it, because namespace-scope
// objects in one source file are initialised from top to bottom.
const std::string kHex64(64, 'a');

// A job with its source medium, an acquisition and an output bound.
const std::string kBoundJob =
    "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms, source_media_identity, "
    "source_media_capacity_bytes) VALUES ('bound', '/src', 'device', 'failed', 1, 1, '" +
    kHex64 +
    "', 100);"
    "UPDATE jobs SET acquisition_scope = 'physical_device', acquisition_image_path = '/w/a.img', "
    "acquisition_map_path = '/w/a.map', acquisition_artifact_identity = 'pair', acquisition_source_fingerprint = '" +
    kHex64 +
    "', acquisition_source_capacity_bytes = 100, acquisition_status = 'queued', acquisition_recovered_bytes = 0, "
    "acquisition_unreadable_bytes = 0, acquisition_pending_bytes = 100, acquisition_pass = 0 WHERE id = 'bound';"
    "UPDATE jobs SET working_output_path = '/out', output_directory_identity = 'unix:1:2', output_media_identity = '" +
    kHex64 +
    "', output_media_capacity_bytes = 10, output_volume_uuid = '0123abcd-4567-89ef-0123-456789abcdef', "
    "output_volume_capacity_bytes = 10 WHERE id = 'bound';"
    "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms) "
    "VALUES ('plain', '/src', 'folder', 'ready', 1, 1);";

// Every acquisition column of the bound job emptied at once.
const std::string kClearAcquisition =
    "UPDATE jobs SET acquisition_scope = NULL, acquisition_image_path = NULL, acquisition_map_path = NULL, "
    "acquisition_artifact_identity = NULL, acquisition_source_fingerprint = NULL, acquisition_source_capacity_bytes = "
    "NULL, acquisition_status = NULL, acquisition_recovered_bytes = NULL, acquisition_unreadable_bytes = NULL, "
    "acquisition_pending_bytes = NULL, acquisition_pass = NULL WHERE id = 'bound';";

// Runs `sql` with the shell on `path`; returns the exit code and what it wrote to standard error.
std::pair<int, std::string> shell(const std::string& path, const std::string& sql) {
    // Each call starts its own shell process, so nothing but the database file carries over from
    // one call to the next. Two calls on the same path therefore see each other's writes only once
    // they are in that file.
    process::Command command;
    command.program = kShell;
    // With -bail the shell stops at the first statement that fails. Several inputs hold more than
    // one statement, and without it the later ones would still run after a refusal and could add
    // errors of their own to the text being compared.
    command.args = {"-bail", path};
    // The SQL goes in on standard input and not as an argument, so the quotes in it need no
    // escaping and a batch of statements can be passed as one string.
    command.stdin_source = process::Bytes{sql};
    auto ran = process::run(std::move(command));
    // When the process could not be run there is no exit code, so -1 stands in and the error text
    // takes the place of standard error. Callers then print the cause through the same failure
    // message as for an SQL error.
    if (!ran) return {-1, ran.error().text()};
    // A process that ended without an exit code also gives -1, so it can't be taken for the 0 that
    // means every statement was accepted.
    return {ran->status.code.value_or(-1), ran->stderr_bytes};
}

// Each case gets a new catalog with the same two jobs: 'bound', which has its source, acquisition
// and output set, and 'plain', which has none of them. The case's SQL then runs against that
// start, and the outcome is judged by exit code and error text together.
TEST(CatalogSchema, RefusesDirectWritesThatBreakTheBindings) {
    if (!std::filesystem::exists(kShell)) GTEST_SKIP() << "the sqlite3 shell is not installed";
    const std::string output_rule = "output identity must be entirely null or entirely set with a working path";
    const std::string acquisition_rule = "acquisition binding must be entirely null or entirely set";
    // Accepted writes sit beside refused ones to pin both sides of a rule: pass 16 is taken and 17
    // is refused. Where progress moves, the byte counts still add up to the capacity of 100, as in
    // 60 recovered plus 40 pending or 1 unreadable plus 99 pending, so the expected refusal comes
    // from the binding rule.
    const struct {
        const char* name;
        std::string sql;
        std::string refusal;  // empty: the write is accepted
    } cases[] = {
        {"output identity without directory",
         "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms, "
         "output_media_identity) VALUES ('x', '/s', 'folder', 'ready', 1, 1, '" + kHex64 + "');",
         output_rule},
        {"output identity without working path",
         "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms, "
         "output_directory_identity, output_media_identity, output_media_capacity_bytes, output_volume_uuid, "
         "output_volume_capacity_bytes) VALUES ('x', '/s', 'folder', 'ready', 1, 1, 'unix:1:2', '" + kHex64 +
             "', 1, '0123abcd-4567-89ef-0123-456789abcdef', 1);",
         output_rule},
        {"partial output identity by update", "UPDATE jobs SET output_media_capacity_bytes = 5 WHERE id = 'plain';",
         output_rule},
        {"working path alone", "UPDATE jobs SET working_output_path = '/w' WHERE id = 'plain';", ""},
        {"output moved", "UPDATE jobs SET working_output_path = '/elsewhere' WHERE id = 'bound';",
         "output path and identity binding is write-once"},
        {"output identity cleared", "UPDATE jobs SET output_volume_uuid = NULL WHERE id = 'bound';",
         "output path and identity binding is write-once"},
        {"output rewritten unchanged",
         "UPDATE jobs SET working_output_path = '/out', output_media_capacity_bytes = 10 WHERE id = 'bound';", ""},
        {"acquisition without source medium",
         "UPDATE jobs SET acquisition_scope = 'physical_device', acquisition_image_path = '/w/b.img', "
         "acquisition_map_path = '/w/b.map', acquisition_artifact_identity = 'p', acquisition_source_fingerprint = '" +
             kHex64 +
             "', acquisition_source_capacity_bytes = 1, acquisition_status = 'queued', acquisition_recovered_bytes = "
             "0, acquisition_unreadable_bytes = 0, acquisition_pending_bytes = 1, acquisition_pass = 0 WHERE id = "
             "'plain';",
         acquisition_rule},
        {"physical device with volume",
         "UPDATE jobs SET acquisition_source_volume_uuid = '0123abcd-4567-89ef-0123-456789abcdef' WHERE id = "
         "'bound';",
         "acquisition artifact and source binding is write-once"},
        {"logical volume without volume",
         "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms, "
         "source_media_identity, source_media_capacity_bytes, acquisition_scope, acquisition_image_path, "
         "acquisition_map_path, acquisition_artifact_identity, acquisition_source_fingerprint, "
         "acquisition_source_capacity_bytes, acquisition_status, acquisition_recovered_bytes, "
         "acquisition_unreadable_bytes, acquisition_pending_bytes, acquisition_pass) VALUES ('x', '/s', 'device', "
         "'failed', 1, 1, '" + kHex64 + "', 1, 'logical_volume', '/w/c.img', '/w/c.map', 'p', '" + kHex64 +
             "', 1, 'queued', 0, 0, 1, 0);",
         acquisition_rule},
        {"progress after binding",
         "UPDATE jobs SET acquisition_status = 'acquiring', acquisition_recovered_bytes = 60, "
         "acquisition_pending_bytes = 40, acquisition_pass = 16 WHERE id = 'bound';",
         ""},
        {"pass beyond the limit", "UPDATE jobs SET acquisition_pass = 17 WHERE id = 'bound';",
         "CHECK constraint failed: acquisition_pass"},
        {"progress cleared", "UPDATE jobs SET acquisition_pass = NULL WHERE id = 'bound';", acquisition_rule},
        {"map path changed", "UPDATE jobs SET acquisition_map_path = '/w/other.map' WHERE id = 'bound';",
         "acquisition artifact and source binding is write-once"},
        {"source medium cleared", "UPDATE jobs SET source_media_identity = NULL WHERE id = 'bound';", acquisition_rule},
        {"acquisition cleared after it imaged bytes",
         "UPDATE jobs SET acquisition_recovered_bytes = 60, acquisition_pending_bytes = 40 WHERE id = 'bound';" +
             kClearAcquisition,
         "acquisition artifact and source binding is write-once"},
        {"acquisition cleared after it met unreadable bytes",
         "UPDATE jobs SET acquisition_unreadable_bytes = 1, acquisition_pending_bytes = 99 WHERE id = 'bound';" +
             kClearAcquisition,
         "acquisition artifact and source binding is write-once"},
        // A refused approval imaged nothing: there is nothing its binding could still resume.
        {"acquisition cleared that never imaged a byte", kClearAcquisition, ""},
        {"acquisition cleared once its job is being deleted",
         "UPDATE jobs SET deleting = 1 WHERE id = 'bound';" + kClearAcquisition, ""},
        {"acquisition changed while its job is being deleted",
         "UPDATE jobs SET deleting = 1 WHERE id = 'bound';UPDATE jobs SET acquisition_map_path = '/w/other.map' "
         "WHERE id = 'bound';",
         "acquisition artifact and source binding is write-once"},
        {"upper-case output media",
         "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms, working_output_path, "
         "output_directory_identity, output_media_identity, output_media_capacity_bytes, output_volume_uuid, "
         "output_volume_capacity_bytes) VALUES ('x', '/s', 'folder', 'ready', 1, 1, '/w', 'unix:1:2', '" +
             std::string(64, 'A') + "', 1, '0123abcd-4567-89ef-0123-456789abcdef', 1);",
         "CHECK constraint failed: output_media_identity"},
        {"upper-case fingerprint",
         "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms, "
         "source_media_identity, source_media_capacity_bytes, acquisition_scope, acquisition_image_path, "
         "acquisition_map_path, acquisition_artifact_identity, acquisition_source_fingerprint, "
         "acquisition_source_capacity_bytes, acquisition_status, acquisition_recovered_bytes, "
         "acquisition_unreadable_bytes, acquisition_pending_bytes, acquisition_pass) VALUES ('x', '/s', 'device', "
         "'failed', 1, 1, '" + kHex64 + "', 1, 'physical_device', '/w/c.img', '/w/c.map', 'p', '" +
             std::string(64, 'A') + "', 1, 'queued', 0, 0, 1, 0);",
         "CHECK constraint failed: acquisition_source_fingerprint"},
        {"unknown status", "UPDATE jobs SET status = 'done' WHERE id = 'plain';", "CHECK constraint failed"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives case0.sqlite3, case1.sqlite3 and so on. A separate file per case keeps
        // one case's writes from the next, which matters because they change the same 'bound' and
        // 'plain' rows and several insert the same id 'x'.
        const std::string path = dir.file("case" + std::to_string(n++) + ".sqlite3");
        // Opening the catalog has to come first, since it puts the tables and their guards into
        // the file; the shell only writes rows.
        ASSERT_TRUE(cat::Catalog::open(path));
        const auto [setup_code, setup_error] = shell(path, kBoundJob);
        // A failed setup ends the whole test, since no later result would mean anything. The
        // checks on the case itself use EXPECT, so one wrong case doesn't hide the others.
        ASSERT_EQ(setup_code, 0) << setup_error;
        const auto [code, error] = shell(path, c.sql);
        if (c.refusal.empty()) {
            EXPECT_EQ(code, 0) << error;
        } else {
            EXPECT_NE(code, 0);
            // A non-zero code alone would also come from a typing error in the SQL, so the message
            // must name the expected rule. It is searched for as a substring because the shell
            // puts its own words around the schema's text.
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }
}

// What the full-text index holds follows the rows: inserts, renames and deletes, never the
// recovery bookkeeping.
TEST_F(CatalogTest, FullTextIndexFollowsTheIndexedColumnsOnly) {
    create("job");
    RawDb raw(path_);
    // The values are pasted into the SQL, so neither argument may contain a single quote. The name
    // lands in both source_path and display_name, which the rename check below relies on, and the
    // fixed format name gives every row the word "JPEG".
    auto insert = [&raw](const std::string& item, const std::string& name) {
        raw.exec("INSERT INTO results (job_id, item_id, source_path, display_name, format_name, category, size, "
                 "confidence, origin, preview_kind, recoverable, evidence_json) VALUES ('job', '" + item +
                 "', '/Volumes/Data/" + name + "', '" + name + "', 'JPEG image', 'still-image', 1, 'high', 'carved', "
                 "'image', 1, '[]')");
    };
    // The query is passed on as an FTS5 expression, so it may carry a column filter such as
    // display_name:beach as well as a bare word.
    auto matches = [&raw](const std::string& query) {
        return raw.integer("SELECT count(*) FROM result_search WHERE result_search MATCH '" + query + "'");
    };
    insert("a", "Café-Noir.jpg");
    insert("b", "beach.jpg");
    EXPECT_EQ(matches("cafe"), 1);  // diacritics folded
    // Both hits come from the format name 'JPEG image', since the file names only contain "jpg".
    EXPECT_EQ(matches("jpeg"), 2);

    // Reads the index's own storage table as block count and total bytes, joined as "count:bytes".
    // Searches alone couldn't show an index that was rewritten with the same words; this can show
    // that writing took place.
    const std::string segments = "SELECT count(*) || ':' || sum(length(block)) FROM result_search_data";
    const std::string before = raw.value(segments);
    raw.exec("UPDATE results SET recovery_state = 'pending', recovery_attempts = 3 WHERE item_id = 'a'");
    EXPECT_EQ(raw.value(segments), before);

    raw.exec("UPDATE results SET display_name = 'sunset.jpg' WHERE item_id = 'b'");
    EXPECT_EQ(matches("beach"), 1);  // still in the source path
    // The rename has to remove the old word from its column as well as add the new one. The
    // unfiltered search above still finds it through /Volumes/Data/beach.jpg.
    EXPECT_EQ(matches("display_name:beach"), 0);
    EXPECT_EQ(matches("sunset"), 1);

    // Must be read before the delete, while the rows still exist.
    const auto last = raw.integer("SELECT max(row_id) FROM results");
    // Only the job is deleted here. Its results must go with it, and their index entries in turn,
    // which the next three checks confirm.
    raw.exec("DELETE FROM jobs WHERE id = 'job'");
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "0");
    EXPECT_EQ(matches("jpeg"), 0);
    EXPECT_EQ(matches("sunset"), 0);
    raw.exec("INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms) VALUES "
             "('job', '/s', 'folder', 'ready', 1, 1)");
    insert("c", "again.jpg");
    // Row ids must keep growing after the table has been emptied. By default SQLite picks one more
    // than the largest id present, which would start again at 1 here and give a new row the id of
    // a deleted one.
    EXPECT_GT(raw.integer("SELECT row_id FROM results WHERE item_id = 'c'"), last);
    // FTS5 takes commands as an insert into the column named after the table, and this one reports
    // an error if the index is inconsistent. No error means it has stayed sound through the
    // inserts, the rename, the cascade and the new row.
    EXPECT_EQ(raw.try_exec("INSERT INTO result_search(result_search) VALUES ('integrity-check')"), std::nullopt);
}

}  // namespace
}  // namespace oskavel_tests::catalog
