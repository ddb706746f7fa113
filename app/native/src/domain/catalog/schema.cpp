/*
 * Holds the catalog's SQLite schema as eleven SQL scripts, to be run in order, and hands them out
 * without running them. Each script takes the database from one version to the next and sets
 * user_version as its last statement: the script at index 0 leaves 1, the one at index 10 leaves
 * 11, so a database at version n still needs the scripts from index n on. The order matters
 * because later scripts alter tables, and drop and recreate triggers, that earlier ones made.
 * Trigger conditions needed more than once are kept as fragments and spliced into the scripts that
 * use them.
 */
#include "domain/catalog/schema.hpp"

#include <array>
#include <initializer_list>
#include <string>

namespace oskavel_desktop::catalog::schema {

namespace {

// When a new row breaks a binding's all-or-none rule; the insert and update triggers of one
// binding share it.
constexpr std::string_view kOutputBindingInvalid = R"sql(WHEN NOT (
    (new.output_directory_identity IS NULL AND new.output_media_identity IS NULL
        AND new.output_media_capacity_bytes IS NULL AND new.output_volume_uuid IS NULL
        AND new.output_volume_capacity_bytes IS NULL)
    OR (new.working_output_path IS NOT NULL AND new.output_directory_identity IS NOT NULL
        AND new.output_media_identity IS NOT NULL AND new.output_media_capacity_bytes IS NOT NULL
        AND new.output_volume_uuid IS NOT NULL AND new.output_volume_capacity_bytes IS NOT NULL)))sql";
// True when a job's acquisition columns are neither all null nor a full set. The full set also
// needs the job's source media identity and capacity, while the null case ignores those two, so a
// job without an acquisition may still have them. The volume UUID follows the scope: a
// 'logical_volume' needs one and a 'physical_device' must not have one, so a physical device with
// a UUID matches neither arm and is refused. The tests use IS and IS NOT, which give 0 or 1 even
// for nulls; a condition that came out NULL would not fire the trigger.
constexpr std::string_view kAcquisitionBindingInvalid = R"sql(WHEN NOT (
    (new.acquisition_scope IS NULL AND new.acquisition_image_path IS NULL AND new.acquisition_map_path IS NULL
        AND new.acquisition_artifact_identity IS NULL AND new.acquisition_source_fingerprint IS NULL
        AND new.acquisition_source_capacity_bytes IS NULL AND new.acquisition_source_volume_uuid IS NULL
        AND new.acquisition_status IS NULL AND new.acquisition_recovered_bytes IS NULL
        AND new.acquisition_unreadable_bytes IS NULL AND new.acquisition_pending_bytes IS NULL
        AND new.acquisition_pass IS NULL)
    OR (new.source_media_identity IS NOT NULL AND new.source_media_capacity_bytes IS NOT NULL
        AND new.acquisition_scope IS NOT NULL AND new.acquisition_image_path IS NOT NULL
        AND new.acquisition_map_path IS NOT NULL AND new.acquisition_artifact_identity IS NOT NULL
        AND new.acquisition_source_fingerprint IS NOT NULL AND new.acquisition_source_capacity_bytes IS NOT NULL
        AND ((new.acquisition_scope IS 'logical_volume' AND new.acquisition_source_volume_uuid IS NOT NULL)
            OR (new.acquisition_scope IS 'physical_device' AND new.acquisition_source_volume_uuid IS NULL))
        AND new.acquisition_status IS NOT NULL AND new.acquisition_recovered_bytes IS NOT NULL
        AND new.acquisition_unreadable_bytes IS NOT NULL AND new.acquisition_pending_bytes IS NOT NULL
        AND new.acquisition_pass IS NOT NULL)))sql";

// Any of the seven bound values changed, for the write-once trigger (a condition without its parentheses).
constexpr std::string_view kAcquisitionBindingChanged = R"sql(    new.acquisition_scope IS NOT old.acquisition_scope
    OR new.acquisition_image_path IS NOT old.acquisition_image_path
    OR new.acquisition_map_path IS NOT old.acquisition_map_path
    OR new.acquisition_artifact_identity IS NOT old.acquisition_artifact_identity
    OR new.acquisition_source_fingerprint IS NOT old.acquisition_source_fingerprint
    OR new.acquisition_source_capacity_bytes IS NOT old.acquisition_source_capacity_bytes
    OR new.acquisition_source_volume_uuid IS NOT old.acquisition_source_volume_uuid)sql";

// The base tables. AUTOINCREMENT keeps a deleted row's row_id from being given out again, which
// lets row_id serve as a paging cursor, and the unique pair of job and item stops a found file
// from being stored twice in a job. result_search keeps only the index and reads its text from
// results, so the triggers must mirror each change. Its 'delete' command has to be given exactly
// the text that was indexed, hence the same coalesce of a null extension on both sides. The
// cascade from jobs works only on connections with foreign keys switched on.
constexpr std::string_view kStep0 = R"sql(
CREATE TABLE jobs (
    id TEXT PRIMARY KEY NOT NULL,
    source_path TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('queued', 'scanning', 'indexing', 'ready', 'recovering', 'completed', 'cancelled', 'failed')),
    created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0),
    updated_at_ms INTEGER NOT NULL CHECK (updated_at_ms >= 0),
    finished_at_ms INTEGER CHECK (finished_at_ms >= 0),
    scanned_entries INTEGER NOT NULL DEFAULT 0 CHECK (scanned_entries >= 0),
    bytes_examined INTEGER NOT NULL DEFAULT 0 CHECK (bytes_examined >= 0),
    warning_count INTEGER NOT NULL DEFAULT 0 CHECK (warning_count >= 0),
    item_count INTEGER NOT NULL DEFAULT 0 CHECK (item_count >= 0),
    recoverable_count INTEGER NOT NULL DEFAULT 0 CHECK (recoverable_count >= 0),
    total_bytes INTEGER NOT NULL DEFAULT 0 CHECK (total_bytes >= 0),
    error_message TEXT
);
CREATE INDEX jobs_status_updated_idx ON jobs(status, updated_at_ms DESC, id);
CREATE TABLE results (
    row_id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    item_id TEXT NOT NULL,
    source_path TEXT NOT NULL,
    display_name TEXT NOT NULL,
    extension TEXT,
    format_id TEXT,
    format_name TEXT NOT NULL,
    category TEXT NOT NULL,
    size INTEGER NOT NULL CHECK (size >= 0),
    modified_unix_ms INTEGER CHECK (modified_unix_ms >= 0),
    confidence TEXT NOT NULL CHECK (confidence IN ('high', 'medium', 'low')),
    origin TEXT NOT NULL CHECK (origin IN ('existing_file', 'office_checkpoint', 'carved', 'filesystem_undelete')),
    preview_kind TEXT NOT NULL CHECK (preview_kind IN ('image', 'video', 'text', 'document', 'unsupported')),
    recoverable INTEGER NOT NULL CHECK (recoverable IN (0, 1)),
    evidence_json TEXT NOT NULL,
    UNIQUE(job_id, item_id)
);
CREATE INDEX results_job_cursor_idx ON results(job_id, row_id);
CREATE INDEX results_job_category_cursor_idx ON results(job_id, category, row_id);
CREATE INDEX results_job_confidence_cursor_idx ON results(job_id, confidence, row_id);
CREATE INDEX results_job_recoverable_cursor_idx ON results(job_id, recoverable, row_id);
CREATE INDEX results_job_filter_cursor_idx ON results(job_id, recoverable, confidence, category, row_id);
CREATE VIRTUAL TABLE result_search USING fts5(
    display_name,
    source_path,
    extension,
    format_name,
    content='results',
    content_rowid='row_id',
    tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER results_search_insert AFTER INSERT ON results BEGIN
    INSERT INTO result_search(rowid, display_name, source_path, extension, format_name)
    VALUES (new.row_id, new.display_name, new.source_path, coalesce(new.extension, ''), new.format_name);
END;
CREATE TRIGGER results_search_delete AFTER DELETE ON results BEGIN
    INSERT INTO result_search(result_search, rowid, display_name, source_path, extension, format_name)
    VALUES ('delete', old.row_id, old.display_name, old.source_path, coalesce(old.extension, ''), old.format_name);
END;
CREATE TRIGGER results_search_update AFTER UPDATE ON results BEGIN
    INSERT INTO result_search(result_search, rowid, display_name, source_path, extension, format_name)
    VALUES ('delete', old.row_id, old.display_name, old.source_path, coalesce(old.extension, ''), old.format_name);
    INSERT INTO result_search(rowid, display_name, source_path, extension, format_name)
    VALUES (new.row_id, new.display_name, new.source_path, coalesce(new.extension, ''), new.format_name);
END;
PRAGMA user_version = 1;
)sql";

// Adds output paths to jobs and recovery tracking to results. A NOT NULL column can be added to a
// filled table only with a non-null default, so existing rows become 'not_requested' with 0
// attempts. The search trigger is replaced because the first one fired on any update of a row:
// each change of a recovery state would have deleted and rewritten an unchanged index entry. Now
// it fires only when one of the four indexed columns is set, so a column added to the search table
// must be added to this list too.
constexpr std::string_view kStep1 = R"sql(
ALTER TABLE jobs ADD COLUMN working_output_path TEXT;
ALTER TABLE jobs ADD COLUMN final_output_path TEXT;
ALTER TABLE results ADD COLUMN recovery_state TEXT NOT NULL DEFAULT 'not_requested'
    CHECK (recovery_state IN ('not_requested', 'pending', 'claimed', 'recovered', 'failed', 'skipped'));
ALTER TABLE results ADD COLUMN recovery_error TEXT;
ALTER TABLE results ADD COLUMN recovery_destination_path TEXT;
ALTER TABLE results ADD COLUMN recovery_claim_token TEXT;
ALTER TABLE results ADD COLUMN recovery_claimed_at_ms INTEGER CHECK (recovery_claimed_at_ms >= 0);
ALTER TABLE results ADD COLUMN recovery_attempts INTEGER NOT NULL DEFAULT 0 CHECK (recovery_attempts >= 0);
CREATE INDEX results_job_recovery_state_cursor_idx ON results(job_id, recovery_state, recoverable, row_id);
CREATE INDEX results_job_recovery_claim_idx ON results(job_id, recovery_claim_token, row_id);
DROP TRIGGER IF EXISTS results_search_update;
CREATE TRIGGER results_search_update AFTER UPDATE OF display_name, source_path, extension, format_name ON results BEGIN
    INSERT INTO result_search(result_search, rowid, display_name, source_path, extension, format_name)
    VALUES ('delete', old.row_id, old.display_name, old.source_path, coalesce(old.extension, ''), old.format_name);
    INSERT INTO result_search(rowid, display_name, source_path, extension, format_name)
    VALUES (new.row_id, new.display_name, new.source_path, coalesce(new.extension, ''), new.format_name);
END;
PRAGMA user_version = 2;
)sql";

// A partial index over the rows that a listing without existing files shows. Within a job its
// entries are in row_id order, so a page can continue after its cursor without sorting or stepping
// over hidden rows. SQLite considers it only for a query whose own conditions imply origin !=
// 'existing_file'; a listing that includes existing files has to use the other indexes.
constexpr std::string_view kStep2 = R"sql(
CREATE INDEX results_job_non_existing_cursor_idx ON results(job_id, row_id) WHERE origin != 'existing_file';
PRAGMA user_version = 3;
)sql";

// Both columns stay null for jobs made before this step. A CHECK that evaluates to null passes, so
// the capacity may be null or positive, while 0 and negative values are refused. Nothing here ties
// the two together; the acquisition triggers of a later step require both once a job has an
// acquisition.
constexpr std::string_view kStep3 = R"sql(
ALTER TABLE jobs ADD COLUMN source_media_identity TEXT;
ALTER TABLE jobs ADD COLUMN source_media_capacity_bytes INTEGER CHECK (source_media_capacity_bytes > 0);
PRAGMA user_version = 4;
)sql";

// Follows the same pattern for the source volume: null for older jobs, and a capacity that is
// either null or above 0. No trigger in these scripts links the UUID to the capacity, so whoever
// writes a job keeps the two consistent.
constexpr std::string_view kStep4 = R"sql(
ALTER TABLE jobs ADD COLUMN source_volume_uuid TEXT;
ALTER TABLE jobs ADD COLUMN source_volume_capacity_bytes INTEGER CHECK (source_volume_capacity_bytes > 0);
PRAGMA user_version = 5;
)sql";

// Binds a job to its output folder. The GLOB tests refuse text with any character outside 0-9 and
// a-f, so capital letters fail too. A UUID needs 36 characters with hyphens at places 9, 14, 19
// and 24, and 32 must remain once hyphens are removed, which rules out a fifth one. The five
// identity columns must be set in one statement, as a partly filled row aborts. Until then the
// working path may change freely; afterwards path and identity are frozen, clearing included,
// though writing the same values again passes. Existing rows start with all five null, which the
// rule accepts.
const std::initializer_list<std::string_view> kStep5{R"sql(
ALTER TABLE jobs ADD COLUMN output_directory_identity TEXT
    CHECK (output_directory_identity IS NULL OR length(output_directory_identity) BETWEEN 1 AND 128);
ALTER TABLE jobs ADD COLUMN output_media_identity TEXT
    CHECK (output_media_identity IS NULL OR (length(output_media_identity) = 64 AND output_media_identity NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE jobs ADD COLUMN output_media_capacity_bytes INTEGER CHECK (output_media_capacity_bytes > 0);
ALTER TABLE jobs ADD COLUMN output_volume_uuid TEXT
    CHECK (output_volume_uuid IS NULL OR (
        length(output_volume_uuid) = 36
        AND substr(output_volume_uuid, 9, 1) = '-'
        AND substr(output_volume_uuid, 14, 1) = '-'
        AND substr(output_volume_uuid, 19, 1) = '-'
        AND substr(output_volume_uuid, 24, 1) = '-'
        AND length(replace(output_volume_uuid, '-', '')) = 32
        AND replace(output_volume_uuid, '-', '') NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE jobs ADD COLUMN output_volume_capacity_bytes INTEGER CHECK (output_volume_capacity_bytes > 0);
CREATE TRIGGER jobs_output_binding_valid_insert BEFORE INSERT ON jobs
)sql", kOutputBindingInvalid, R"sql(
BEGIN
    SELECT RAISE(ABORT, 'output identity must be entirely null or entirely set with a working path');
END;
CREATE TRIGGER jobs_output_binding_valid_update BEFORE UPDATE OF
    working_output_path, output_directory_identity, output_media_identity, output_media_capacity_bytes,
    output_volume_uuid, output_volume_capacity_bytes ON jobs
)sql", kOutputBindingInvalid, R"sql(
BEGIN
    SELECT RAISE(ABORT, 'output identity must be entirely null or entirely set with a working path');
END;
CREATE TRIGGER jobs_output_binding_write_once BEFORE UPDATE OF
    working_output_path, output_directory_identity, output_media_identity, output_media_capacity_bytes,
    output_volume_uuid, output_volume_capacity_bytes ON jobs
WHEN old.output_directory_identity IS NOT NULL AND (
    new.working_output_path IS NOT old.working_output_path
    OR new.output_directory_identity IS NOT old.output_directory_identity
    OR new.output_media_identity IS NOT old.output_media_identity
    OR new.output_media_capacity_bytes IS NOT old.output_media_capacity_bytes
    OR new.output_volume_uuid IS NOT old.output_volume_uuid
    OR new.output_volume_capacity_bytes IS NOT old.output_volume_capacity_bytes)
BEGIN
    SELECT RAISE(ABORT, 'output path and identity binding is write-once');
END;
PRAGMA user_version = 6;
)sql"};

// Binds a job to its disk image in the same way. The write-once trigger covers only the values
// that say what was imaged and where it lies; status, byte counts and pass stay out of it so that
// progress can be saved while the image grows. The validity trigger also watches the two source
// media columns, so they cannot be cleared under a bound acquisition. The changed-values fragment
// has no parentheses of its own: the piece before it opens one and the piece after it closes it.
// Later steps replace this write-once trigger to let some bindings go.
const std::initializer_list<std::string_view> kStep6{R"sql(
ALTER TABLE jobs ADD COLUMN acquisition_scope TEXT
    CHECK (acquisition_scope IS NULL OR acquisition_scope IN ('logical_volume', 'physical_device'));
ALTER TABLE jobs ADD COLUMN acquisition_image_path TEXT
    CHECK (acquisition_image_path IS NULL OR length(acquisition_image_path) BETWEEN 1 AND 4096);
ALTER TABLE jobs ADD COLUMN acquisition_map_path TEXT
    CHECK (acquisition_map_path IS NULL OR length(acquisition_map_path) BETWEEN 1 AND 4096);
ALTER TABLE jobs ADD COLUMN acquisition_artifact_identity TEXT
    CHECK (acquisition_artifact_identity IS NULL OR length(acquisition_artifact_identity) BETWEEN 1 AND 256);
ALTER TABLE jobs ADD COLUMN acquisition_source_fingerprint TEXT
    CHECK (acquisition_source_fingerprint IS NULL OR (length(acquisition_source_fingerprint) = 64
        AND acquisition_source_fingerprint NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE jobs ADD COLUMN acquisition_source_capacity_bytes INTEGER
    CHECK (acquisition_source_capacity_bytes IS NULL OR acquisition_source_capacity_bytes > 0);
ALTER TABLE jobs ADD COLUMN acquisition_source_volume_uuid TEXT
    CHECK (acquisition_source_volume_uuid IS NULL OR (
        length(acquisition_source_volume_uuid) = 36
        AND substr(acquisition_source_volume_uuid, 9, 1) = '-'
        AND substr(acquisition_source_volume_uuid, 14, 1) = '-'
        AND substr(acquisition_source_volume_uuid, 19, 1) = '-'
        AND substr(acquisition_source_volume_uuid, 24, 1) = '-'
        AND length(replace(acquisition_source_volume_uuid, '-', '')) = 32
        AND replace(acquisition_source_volume_uuid, '-', '') NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE jobs ADD COLUMN acquisition_status TEXT
    CHECK (acquisition_status IS NULL OR acquisition_status IN
        ('queued', 'acquiring', 'paused', 'completed', 'completed_with_unreadable_regions', 'failed'));
ALTER TABLE jobs ADD COLUMN acquisition_recovered_bytes INTEGER
    CHECK (acquisition_recovered_bytes IS NULL OR acquisition_recovered_bytes >= 0);
ALTER TABLE jobs ADD COLUMN acquisition_unreadable_bytes INTEGER
    CHECK (acquisition_unreadable_bytes IS NULL OR acquisition_unreadable_bytes >= 0);
ALTER TABLE jobs ADD COLUMN acquisition_pending_bytes INTEGER
    CHECK (acquisition_pending_bytes IS NULL OR acquisition_pending_bytes >= 0);
ALTER TABLE jobs ADD COLUMN acquisition_pass INTEGER
    CHECK (acquisition_pass IS NULL OR acquisition_pass BETWEEN 0 AND 16);
CREATE TRIGGER jobs_acquisition_binding_valid_insert BEFORE INSERT ON jobs
)sql", kAcquisitionBindingInvalid, R"sql(
BEGIN
    SELECT RAISE(ABORT, 'acquisition binding must be entirely null or entirely set');
END;
CREATE TRIGGER jobs_acquisition_binding_valid_update BEFORE UPDATE OF
    source_media_identity, source_media_capacity_bytes,
    acquisition_scope, acquisition_image_path, acquisition_map_path, acquisition_artifact_identity,
    acquisition_source_fingerprint, acquisition_source_capacity_bytes, acquisition_source_volume_uuid,
    acquisition_status, acquisition_recovered_bytes, acquisition_unreadable_bytes, acquisition_pending_bytes,
    acquisition_pass ON jobs
)sql", kAcquisitionBindingInvalid, R"sql(
BEGIN
    SELECT RAISE(ABORT, 'acquisition binding must be entirely null or entirely set');
END;
CREATE TRIGGER jobs_acquisition_binding_write_once BEFORE UPDATE OF
    acquisition_scope, acquisition_image_path, acquisition_map_path, acquisition_artifact_identity,
    acquisition_source_fingerprint, acquisition_source_capacity_bytes, acquisition_source_volume_uuid ON jobs
WHEN old.acquisition_image_path IS NOT NULL AND (
)sql", kAcquisitionBindingChanged, R"sql()
BEGIN
    SELECT RAISE(ABORT, 'acquisition artifact and source binding is write-once');
END;
PRAGMA user_version = 7;
)sql"};

// A job being deleted: hidden from every lookup from the moment its deletion starts, while its found
// files go in batches; a deletion cut short is finished at the next start.
constexpr std::string_view kStep7 = R"sql(
ALTER TABLE jobs ADD COLUMN deleting INTEGER NOT NULL DEFAULT 0 CHECK (deleting IN (0, 1));
PRAGMA user_version = 8;
)sql";

// Why a scan stopped before its end while what it found stands; older jobs ran to their end or failed.
constexpr std::string_view kStep8 = R"sql(
ALTER TABLE jobs ADD COLUMN stop_reason TEXT
    CHECK (stop_reason IS NULL OR length(CAST(stop_reason AS BLOB)) BETWEEN 1 AND 4096);
PRAGMA user_version = 9;
)sql";

// A job being deleted lets go of its image's binding once the image is gone, and only then: a
// start after a crash tells a removal that finished (no binding left) from one that did not (the
// job is shown again with its image). Any other change of a bound acquisition is still refused.
const std::initializer_list<std::string_view> kStep9{R"sql(
DROP TRIGGER jobs_acquisition_binding_write_once;
CREATE TRIGGER jobs_acquisition_binding_write_once BEFORE UPDATE OF
    acquisition_scope, acquisition_image_path, acquisition_map_path, acquisition_artifact_identity,
    acquisition_source_fingerprint, acquisition_source_capacity_bytes, acquisition_source_volume_uuid ON jobs
WHEN old.acquisition_image_path IS NOT NULL
    AND NOT (old.deleting = 1 AND new.deleting = 1 AND new.acquisition_image_path IS NULL)
    AND (
)sql", kAcquisitionBindingChanged, R"sql()
BEGIN
    SELECT RAISE(ABORT, 'acquisition artifact and source binding is write-once');
END;
PRAGMA user_version = 10;
)sql"};

// An acquisition that never imaged a byte (its approval was declined, or the helper refused before
// reading) lets go of its binding too, once its empty image and checkpoint are removed: there is
// nothing to resume. Any other change of a bound acquisition is still refused.
const std::initializer_list<std::string_view> kStep10{R"sql(
DROP TRIGGER jobs_acquisition_binding_write_once;
CREATE TRIGGER jobs_acquisition_binding_write_once BEFORE UPDATE OF
    acquisition_scope, acquisition_image_path, acquisition_map_path, acquisition_artifact_identity,
    acquisition_source_fingerprint, acquisition_source_capacity_bytes, acquisition_source_volume_uuid ON jobs
WHEN old.acquisition_image_path IS NOT NULL
    AND NOT (new.acquisition_image_path IS NULL AND (
        (old.deleting = 1 AND new.deleting = 1)
        OR (old.acquisition_recovered_bytes = 0 AND old.acquisition_unreadable_bytes = 0)))
    AND (
)sql", kAcquisitionBindingChanged, R"sql()
BEGIN
    SELECT RAISE(ABORT, 'acquisition artifact and source binding is write-once');
END;
PRAGMA user_version = 11;
)sql"};

// Puts the pieces together in order with nothing between them, so each neighbour must bring its
// own white space. The raw strings around a fragment do: one ends with a line break after "ON
// jobs" and the next begins with one before "BEGIN". Without these, a fragment's "WHEN" would run
// into the table name.
std::string join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view piece : pieces) out += piece;
    return out;
}

}  // namespace

// A change to an existing script reaches only databases that have not run it yet; one already past
// that version keeps the old schema. Schema changes therefore go into a new script at the end, as
// the last two do when they drop and recreate a trigger instead of editing the step that first
// made it. A script is not made to run twice: adding a column that exists is an error in SQLite.
std::span<const std::string> migration_steps() {
    // Built once, on the first call, and safe when several threads make that call together. A
    // script's place is its meaning: the one at index 9 must be the one that sets user_version to
    // 10, so entries cannot be swapped or left out. The array's size is written by hand and has to
    // grow with each new step. Too small a number does not compile, but too large a one does, and
    // leaves an empty script at the end.
    static const std::array<std::string, 11> steps{std::string(kStep0), std::string(kStep1), std::string(kStep2),
                                                   std::string(kStep3), std::string(kStep4), join(kStep5),
                                                   join(kStep6),        std::string(kStep7), std::string(kStep8),
                                                   join(kStep9),        join(kStep10)};
    // The span only points at the static array, so no script is copied and callers may keep it
    // after the call returns, for as long as the program's static objects live.
    return steps;
}

}  // namespace oskavel_desktop::catalog::schema
