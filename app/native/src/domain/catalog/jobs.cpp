// Job rows: the status and acquisition spellings, identity shapes, the summary decoder and its JSON
// form, start-up maintenance, the job members and the output binding.
#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/catalog/deletion_steps.hpp"
#include "domain/catalog/store.hpp"

namespace oskavel_desktop::catalog {

namespace text = oskavel_core::base::text;
namespace json = oskavel_core::base::json;
using store::Statement;
using store::invalid;
using store::is_blank;
using store::update_one_job;

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An empty value passes, since no character fails. Callers therefore test the length or emptiness
// themselves.
bool all_lower_hex(std::string_view value) {
    for (char c : value) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

// Upper-case digits fail here. Input that may be padded or in upper case has to go through
// normalize_media_identity first.
bool valid_media_identity(std::string_view value) { return value.size() == 64 && all_lower_hex(value); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace {

// The enumerator's number is the index, in both directions, so the order here must be that of
// JobStatus. These texts are also what the status column holds: changing one would make rows
// already stored with the old text fail to decode.
constexpr std::array<std::string_view, 8> kJobStatusTexts{"queued",     "scanning",  "indexing",  "ready",
                                                          "recovering", "completed", "cancelled", "failed"};
// The spelling in the database, in the order of AcquisitionJobStatus. The queries in this
// directory that name an acquisition status in their SQL use these texts literally and have to
// follow a change here.
constexpr std::array<std::string_view, 6> kAcquisitionColumnTexts{
    "queued", "acquiring", "paused", "completed", "completed_with_unreadable_regions", "failed"};
// Same order as the column texts. Only the fifth entry differs, being written in camel case for
// the JSON form.
constexpr std::array<std::string_view, 6> kAcquisitionJsonTexts{
    "queued", "acquiring", "paused", "completed", "completedWithUnreadableRegions", "failed"};

}  // namespace

// There is no range check: the status must be one of the named enumerators, or the index runs past
// the table.
std::string_view job_status_text(JobStatus status) { return kJobStatusTexts[static_cast<std::size_t>(status)]; }

// The match is exact, case included: "ready" gives index 3 and so that enumerator, while "Ready"
// gives none.
std::optional<JobStatus> job_status_from_text(std::string_view value) {
    for (std::size_t i = 0; i < kJobStatusTexts.size(); ++i) {
        if (kJobStatusTexts[i] == value) return static_cast<JobStatus>(i);
    }
    return std::nullopt;
}

// This one test decides several things: set_status stamps a finish time for these statuses,
// prune_finished_jobs may hide such jobs, and mark_interrupted_jobs leaves them as they are. Ready
// is among them, so a job that has reached it is not failed at the next start.
bool is_finished(JobStatus status) {
    return status == JobStatus::Ready || status == JobStatus::Completed || status == JobStatus::Cancelled ||
           status == JobStatus::Failed;
}

std::string_view acquisition_status_column_text(AcquisitionJobStatus status) {
    return kAcquisitionColumnTexts[static_cast<std::size_t>(status)];
}

std::string_view acquisition_status_json_text(AcquisitionJobStatus status) {
    return kAcquisitionJsonTexts[static_cast<std::size_t>(status)];
}

// Knows the column spelling only; the camel-case text of the JSON form is not recognised and gives
// none.
std::optional<AcquisitionJobStatus> acquisition_status_from_column(std::string_view value) {
    for (std::size_t i = 0; i < kAcquisitionColumnTexts.size(); ++i) {
        if (kAcquisitionColumnTexts[i] == value) return static_cast<AcquisitionJobStatus>(i);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Identity shapes

std::optional<std::string> normalize_media_identity(std::string_view value) {
    // Trimming and lower-casing come before the shape test, so the result is always 64 lower-case
    // hex digits. Normalizing a result again changes nothing, and bind_acquisition relies on this
    // when it compares a fingerprint with its own normalized form.
    std::string normalized = text::ascii_lowercase(text::trim(value));
    if (!valid_media_identity(normalized)) return std::nullopt;
    return normalized;
}

// Checks the shape without correcting it: an upper-case UUID is refused, so callers with raw input
// lower-case it first, as bind_output_identity does.
bool valid_normalized_volume_uuid(std::string_view value) {
    if (value.size() != 36) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Dashes at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 digits, which with the four
        // dashes make the 36 characters.
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? value[i] != '-' : !is_lower_hex(value[i])) return false;
    }
    return true;
}

// The subtraction is unsigned, so a clock that reads less than the retention period would wrap to
// a cutoff far in the future and let pruning hide finished jobs of any age. It gives 0 instead,
// and no finish time lies before 0.
std::uint64_t startup_prune_cutoff_ms(std::uint64_t now_unix_ms) {
    return now_unix_ms < kRetentionMs ? 0 : now_unix_ms - kRetentionMs;
}

// ---------------------------------------------------------------------------------------------
// Job summaries

namespace {

// Where a job column is decoded to. The target's type says how the stored value is read and
// checked: counts and times must not be negative, the signed capacities must be positive, the
// acquisition pass must fit a byte, and statuses must be one of their stored texts.
using JobField = std::variant<std::string*, std::optional<std::string>*, JobStatus*, std::uint64_t*,
                              std::optional<std::uint64_t>*, std::optional<std::int64_t>*,
                              std::optional<AcquisitionJobStatus>*, std::optional<std::uint8_t>*>;

// One table row ties a column's name to the member it fills. The function returns a pointer into
// the given job, wrapped in the variant, and the pointer's type later picks the reader. The
// lambdas below capture nothing, which is what lets them convert to a plain function pointer.
struct JobColumn {
    std::string_view name;
    JobField (*field)(JobSummary& job);
};

// The job columns in table order, as every job query selects them: a column a later migration adds
// is one more row here.
constexpr std::array kJobColumns{
    JobColumn{"id", [](JobSummary& j) -> JobField { return &j.id; }},
    JobColumn{"source_path", [](JobSummary& j) -> JobField { return &j.source_path; }},
    JobColumn{"source_kind", [](JobSummary& j) -> JobField { return &j.source_kind; }},
    JobColumn{"status", [](JobSummary& j) -> JobField { return &j.status; }},
    JobColumn{"created_at_ms", [](JobSummary& j) -> JobField { return &j.created_at_ms; }},
    JobColumn{"updated_at_ms", [](JobSummary& j) -> JobField { return &j.updated_at_ms; }},
    JobColumn{"finished_at_ms", [](JobSummary& j) -> JobField { return &j.finished_at_ms; }},
    JobColumn{"scanned_entries", [](JobSummary& j) -> JobField { return &j.scanned_entries; }},
    JobColumn{"bytes_examined", [](JobSummary& j) -> JobField { return &j.bytes_examined; }},
    JobColumn{"warning_count", [](JobSummary& j) -> JobField { return &j.warning_count; }},
    JobColumn{"item_count", [](JobSummary& j) -> JobField { return &j.item_count; }},
    JobColumn{"recoverable_count", [](JobSummary& j) -> JobField { return &j.recoverable_count; }},
    JobColumn{"total_bytes", [](JobSummary& j) -> JobField { return &j.total_bytes; }},
    JobColumn{"error_message", [](JobSummary& j) -> JobField { return &j.error_message; }},
    JobColumn{"working_output_path", [](JobSummary& j) -> JobField { return &j.working_output_path; }},
    JobColumn{"final_output_path", [](JobSummary& j) -> JobField { return &j.final_output_path; }},
    JobColumn{"source_media_identity", [](JobSummary& j) -> JobField { return &j.source_identity.media_identity; }},
    JobColumn{"source_media_capacity_bytes",
              [](JobSummary& j) -> JobField { return &j.source_identity.media_capacity_bytes; }},
    JobColumn{"source_volume_uuid", [](JobSummary& j) -> JobField { return &j.source_identity.volume_uuid; }},
    JobColumn{"source_volume_capacity_bytes",
              [](JobSummary& j) -> JobField { return &j.source_identity.volume_capacity_bytes; }},
    JobColumn{"output_directory_identity",
              [](JobSummary& j) -> JobField { return &j.output_binding.directory_identity; }},
    JobColumn{"output_media_identity", [](JobSummary& j) -> JobField { return &j.output_binding.media_identity; }},
    JobColumn{"output_media_capacity_bytes",
              [](JobSummary& j) -> JobField { return &j.output_binding.media_capacity_bytes; }},
    JobColumn{"output_volume_uuid", [](JobSummary& j) -> JobField { return &j.output_binding.volume_uuid; }},
    JobColumn{"output_volume_capacity_bytes",
              [](JobSummary& j) -> JobField { return &j.output_binding.volume_capacity_bytes; }},
    JobColumn{"acquisition_scope", [](JobSummary& j) -> JobField { return &j.acquisition_binding.scope; }},
    JobColumn{"acquisition_image_path", [](JobSummary& j) -> JobField { return &j.acquisition_binding.image_path; }},
    JobColumn{"acquisition_map_path", [](JobSummary& j) -> JobField { return &j.acquisition_binding.map_path; }},
    JobColumn{"acquisition_artifact_identity",
              [](JobSummary& j) -> JobField { return &j.acquisition_binding.artifact_identity; }},
    JobColumn{"acquisition_source_fingerprint",
              [](JobSummary& j) -> JobField { return &j.acquisition_binding.source_fingerprint; }},
    JobColumn{"acquisition_source_capacity_bytes",
              [](JobSummary& j) -> JobField { return &j.acquisition_binding.source_capacity_bytes; }},
    JobColumn{"acquisition_source_volume_uuid",
              [](JobSummary& j) -> JobField { return &j.acquisition_binding.source_volume_uuid; }},
    JobColumn{"acquisition_status", [](JobSummary& j) -> JobField { return &j.acquisition_progress.status; }},
    JobColumn{"acquisition_recovered_bytes",
              [](JobSummary& j) -> JobField { return &j.acquisition_progress.recovered_bytes; }},
    JobColumn{"acquisition_unreadable_bytes",
              [](JobSummary& j) -> JobField { return &j.acquisition_progress.unreadable_bytes; }},
    JobColumn{"acquisition_pending_bytes",
              [](JobSummary& j) -> JobField { return &j.acquisition_progress.pending_bytes; }},
    JobColumn{"acquisition_pass", [](JobSummary& j) -> JobField { return &j.acquisition_progress.pass; }},
    JobColumn{"stop_reason", [](JobSummary& j) -> JobField { return &j.stop_reason; }},
};

// "SELECT id, source_path, … FROM jobs " followed by the query's own clauses.
std::string select_jobs(std::string_view sql_tail) {
    // The select list is built from the table, so result column i belongs to kJobColumns[i], which
    // is the assumption decode_job_summary works on. The tail is spliced in as SQL text; values in
    // it have to be bound parameters.
    std::string sql = "SELECT ";
    for (const JobColumn& column : kJobColumns) {
        // Comparing addresses tells the first column from the others, so the separator comes only
        // between names and none is left before FROM.
        if (&column != &kJobColumns.front()) sql += ", ";
        sql += column.name;
    }
    sql += " FROM jobs ";
    sql += sql_tail;
    return sql;
}

// Stores a read value in `target`, or passes its failure on.
template <typename T, typename Target>
CatalogResult<void> assign(CatalogResult<T> read, Target& target) {
    if (!read) return std::unexpected(read.error());
    target = std::move(*read);
    return {};
}

// The same for a value that `check` converts first, which may refuse it.
template <typename T, typename Check, typename Target>
CatalogResult<void> assign(CatalogResult<T> read, Check check, Target& target) {
    if (!read) return std::unexpected(read.error());
    // Hands the converted value to the overload above, so a refusal by the check returns before
    // the target is written.
    return assign(check(std::move(*read)), target);
}

// One reader per target type; `name` is the column's, for error texts.
CatalogResult<void> read_column(const Statement& row, int index, std::string_view, std::string& target) {
    return assign(row.text(index), target);
}

CatalogResult<void> read_column(const Statement& row, int index, std::string_view,
                                std::optional<std::string>& target) {
    return assign(row.optional_text(index), target);
}

CatalogResult<void> read_column(const Statement& row, int index, std::string_view, JobStatus& target) {
    // An unknown text fails the row instead of falling back to some default status, which would
    // let a damaged row pass for a real state.
    return assign(row.text(index), [index](const std::string& text) -> CatalogResult<JobStatus> {
        if (auto status = job_status_from_text(text)) return *status;
        return std::unexpected(store::conversion_error("Text", index, "invalid job status " + text));
    }, target);
}

CatalogResult<void> read_column(const Statement& row, int index, std::string_view name, std::uint64_t& target) {
    return assign(row.integer(index), [&](std::int64_t value) {
        return store::nonnegative_i64(value, index, name);
    }, target);
}

CatalogResult<void> read_column(const Statement& row, int index, std::string_view name,
                                std::optional<std::uint64_t>& target) {
    return assign(row.optional_integer(index), [&](std::optional<std::int64_t> value) {
        return store::nonnegative_i64(value, index, name);
    }, target);
}

// The signed columns are capacities, stored only when positive.
CatalogResult<void> read_column(const Statement& row, int index, std::string_view name,
                                std::optional<std::int64_t>& target) {
    return assign(row.optional_integer(index), [&](std::optional<std::int64_t> value) {
        return store::optional_positive_i64(value, index, name);
    }, target);
}

CatalogResult<void> read_column(const Statement& row, int index, std::string_view,
                                std::optional<AcquisitionJobStatus>& target) {
    using Read = CatalogResult<std::optional<AcquisitionJobStatus>>;
    // NULL means the job has no acquisition and is a valid value; an unknown text is an error. The
    // return type is spelled out because the three returns have different types, from which none
    // could be deduced.
    return assign(row.optional_text(index), [index](const std::optional<std::string>& text) -> Read {
        if (!text) return std::nullopt;
        if (auto status = acquisition_status_from_column(*text)) return status;
        return std::unexpected(store::conversion_error("Text", index, "invalid acquisition status " + *text));
    }, target);
}

// The acquisition pass, which fits a byte.
CatalogResult<void> read_column(const Statement& row, int index, std::string_view name,
                                std::optional<std::uint8_t>& target) {
    // Read through the unsigned reader first, so the refusal of negative numbers is shared and
    // only the upper bound is left to test here.
    std::optional<std::uint64_t> value;
    if (auto read = read_column(row, index, name, value); !read) return read;
    // An empty optional orders below any number, so NULL passes this test. 255 is kept and 256 is
    // refused; without the test the cast below would turn 256 into 0.
    if (value > 255u) return std::unexpected(store::conversion_error("Integer", index, "acquisition pass exceeds u8"));
    target = value.transform([](std::uint64_t pass) { return static_cast<std::uint8_t>(pass); });
    return {};
}

// A job must have stopped as cancelled or failed before it can resume. Then a paused acquisition
// can go on, and so can a job whose image is complete but which has no working output yet. The
// UPDATE in resume_acquisition_job states the same rule in SQL, so a change here needs one there.
bool resume_available(JobStatus status, std::optional<AcquisitionJobStatus> acquisition,
                      const std::optional<std::string>& working_output_path) {
    if (status != JobStatus::Cancelled && status != JobStatus::Failed) return false;
    if (!acquisition) return false;
    if (*acquisition == AcquisitionJobStatus::Paused) return true;
    const bool image_complete = *acquisition == AcquisitionJobStatus::Completed ||
                                *acquisition == AcquisitionJobStatus::CompletedWithUnreadableRegions;
    // A failed job with a completed image and no working output path gives true; once the path is
    // set, the same job gives false.
    return image_complete && !working_output_path;
}

// One row selected with select_jobs(); the first column that cannot be taken fails the row.
CatalogResult<JobSummary> decode_job_summary(const Statement& row) {
    JobSummary job;
    for (std::size_t i = 0; i < kJobColumns.size(); ++i) {
        const int index = static_cast<int>(i);
        // The visit picks the read_column overload by the pointer's type, so a new target type in
        // JobField does not compile until it has a reader. The index serves both as the place in
        // the table and as the result column.
        auto read = std::visit([&](auto* target) { return read_column(row, index, kJobColumns[i].name, *target); },
                               kJobColumns[i].field(job));
        if (!read) return std::unexpected(read.error());
    }
    // This flag has no column. It is worked out after the loop because it depends on three fields
    // decoded from different columns, and a change to any of them shows at the next read without a
    // further update.
    job.acquisition_progress.resume_available =
        resume_available(job.status, job.acquisition_progress.status, job.working_output_path);
    return job;
}

// The keys are written by hand, not from the column table, so a new column does not appear in the
// JSON until it is added here. The source identity, the output binding and the acquisition binding
// are not written.
void write_job_summary(json::Writer& out, const JobSummary& job) {
    out.begin_object();
    out.key("id").string(job.id);
    out.key("sourcePath").string(job.source_path);
    out.key("sourceKind").string(job.source_kind);
    out.key("status").string(job_status_text(job.status));
    out.key("createdAtMs").unsigned_integer(job.created_at_ms);
    out.key("updatedAtMs").unsigned_integer(job.updated_at_ms);
    out.key("finishedAtMs").optional_unsigned(job.finished_at_ms);
    out.key("scannedEntries").unsigned_integer(job.scanned_entries);
    out.key("bytesExamined").unsigned_integer(job.bytes_examined);
    out.key("warningCount").unsigned_integer(job.warning_count);
    out.key("itemCount").unsigned_integer(job.item_count);
    out.key("recoverableCount").unsigned_integer(job.recoverable_count);
    out.key("totalBytes").unsigned_integer(job.total_bytes);
    out.key("errorMessage").optional_string(job.error_message);
    out.key("workingOutputPath").optional_string(job.working_output_path);
    out.key("finalOutputPath").optional_string(job.final_output_path);
    const JobAcquisitionProgress& acquisition = job.acquisition_progress;
    // Uses the JSON spelling: a row stored as completed_with_unreadable_regions comes out as
    // completedWithUnreadableRegions. An absent status stays absent through the transform.
    out.key("acquisitionStatus").optional_string(acquisition.status.transform(
        [](AcquisitionJobStatus status) { return std::string(acquisition_status_json_text(status)); }));
    out.key("acquisitionRecoveredBytes").optional_unsigned(acquisition.recovered_bytes);
    out.key("acquisitionUnreadableBytes").optional_unsigned(acquisition.unreadable_bytes);
    out.key("acquisitionPendingBytes").optional_unsigned(acquisition.pending_bytes);
    out.key("acquisitionPass").optional_unsigned(acquisition.pass);
    out.key("acquisitionResumeAvailable").boolean(acquisition.resume_available);
    out.key("stopReason").optional_string(job.stop_reason);
    out.end_object();
}

}  // namespace

std::string job_summary_json(const JobSummary& summary) {
    json::Writer out;
    write_job_summary(out, summary);
    return out.take();
}

// The objects have the same form as those of job_summary_json; an empty list gives an array
// without elements.
std::string job_summaries_json(const std::vector<JobSummary>& summaries) {
    json::Writer out;
    out.begin_array();
    for (const JobSummary& summary : summaries) write_job_summary(out, summary);
    out.end_array();
    return out.take();
}

// ---------------------------------------------------------------------------------------------
// Job lookups

CatalogResult<void> Catalog::require_job(std::string_view job_id) {
    // A hidden job counts as not found, so work on a job stops being accepted as soon as its
    // deletion has begun.
    auto exists = store::exists(*connection_, "SELECT EXISTS(SELECT 1 FROM jobs WHERE id = ?1 AND deleting = 0)", job_id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
    return {};
}

// The check runs on the catalog's own connection, so inside an open transaction it also sees that
// transaction's uncommitted changes.
CatalogResult<void> Catalog::require_transaction_job(std::string_view job_id) { return require_job(job_id); }

// Moves the job to the front of lists ordered by updated_at_ms. The statement does not test the
// deleting flag; that test is require_transaction_job's.
CatalogResult<void> Catalog::touch_transaction_job(std::string_view job_id) {
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_, "UPDATE jobs SET updated_at_ms = ?2 WHERE id = ?1", job_id, *now);
}

// ---------------------------------------------------------------------------------------------
// Start-up maintenance

namespace {

// The stored texts of the finished (or of the active) statuses as an SQL list: "('ready', …)".
std::string status_list(bool finished) {
    // Both lists come from is_finished, so a status is in exactly one of them. status_list(false)
    // gives "('queued', 'scanning', 'indexing', 'recovering')". The texts are this file's
    // constants and contain no quotes, which is why they can be put into the SQL directly.
    std::string list = "(";
    for (std::size_t i = 0; i < kJobStatusTexts.size(); ++i) {
        if (is_finished(static_cast<JobStatus>(i)) != finished) continue;
        // The opening parenthesis alone has size 1, so the first entry gets no comma before it.
        if (list.size() > 1) list += ", ";
        list += '\'';
        list += kJobStatusTexts[i];
        list += '\'';
    }
    return list + ")";
}

}  // namespace

// Takes each job with an active status for one whose run has ended. It must therefore run before
// this process starts work of its own: a job really running would be marked failed and its claims
// released. The number returned is that of the jobs failed, not of the claims or acquisitions.
CatalogResult<std::uint64_t> Catalog::mark_interrupted_jobs() {
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    const std::string active = status_list(false);
    // One transaction holds the three statements, so claims, acquisitions and job statuses change
    // together.
    return connection_->transaction([&]() -> CatalogResult<std::uint64_t> {
        // Claims and acquisitions are selected by the active status, which the last statement
        // changes: they go first.
        const std::string release_claims =
            "UPDATE results SET recovery_state = 'pending', recovery_claim_token = NULL, recovery_claimed_at_ms = "
            "NULL WHERE recovery_state = 'claimed' AND job_id IN (SELECT id FROM jobs WHERE status IN " +
            active + ")";
        // Pausing is what keeps the work usable: a job found scanning with its acquisition at
        // 'acquiring' ends as failed and paused, a pair for which resume_available gives true.
        const std::string pause_acquisitions =
            "UPDATE jobs SET acquisition_status = 'paused' WHERE acquisition_status IN ('queued', 'acquiring') AND "
            "status IN " +
            active;
        for (const std::string* sql : {&release_claims, &pause_acquisitions}) {
            auto statement = connection_->prepare(*sql);
            if (!statement) return std::unexpected(statement.error());
            if (auto run = statement->execute(); !run) return std::unexpected(run.error());
        }
        auto fail_jobs = connection_->prepare(
            "UPDATE jobs SET status = ?3, updated_at_ms = ?1, finished_at_ms = ?1, error_message = "
            "coalesce(error_message, ?2) WHERE status IN " +
            active);
        if (!fail_jobs) return std::unexpected(fail_jobs.error());
        // The message in ?2 is used only where none is stored, so a more specific error recorded
        // earlier survives. The finish time is set to now in any case.
        fail_jobs->bind(1, *now).bind(2, kInterruptedJobMessage).bind(3, job_status_text(JobStatus::Failed));
        return fail_jobs->execute();
    });
}

// A finished job is hidden for either of two reasons: it finished before the cutoff, or it is not
// among the most recently updated ones to keep. With five such jobs and keep at 2, the three least
// recently updated go whatever their age, and the other two go only if they are older than the
// cutoff. Jobs with an acquisition image bound are never hidden here and do not use up places
// among those kept.
CatalogResult<std::uint64_t> Catalog::prune_finished_jobs(std::uint64_t cutoff_ms, std::uint64_t keep) {
    if (keep > kMaxPruneKeep) return std::unexpected(CatalogError::invalid_keep_count(keep, kMaxPruneKeep));
    auto cutoff = store::to_sql_integer(cutoff_ms, "retention cutoff");
    if (!cutoff) return std::unexpected(cutoff.error());
    const std::string finished = status_list(true);
    // Hidden, not deleted: one statement over a job of many found files would hold the catalog for
    // seconds at every start. The rows go afterwards in the deletion's bounded batches.
    auto statement = connection_->prepare(
        "UPDATE jobs SET deleting = 1 WHERE deleting = 0 AND status IN " + finished +
        " AND acquisition_image_path IS NULL AND ((finished_at_ms IS NOT NULL AND finished_at_ms < ?1) OR id IN "
        "(SELECT id FROM jobs WHERE deleting = 0 AND status IN " +
        finished +
        " AND acquisition_image_path IS NULL ORDER BY updated_at_ms DESC, id DESC LIMIT -1 OFFSET ?2))");
    if (!statement) return std::unexpected(statement.error());
    // ?2 is the OFFSET, the number of newest jobs skipped. SQLite accepts OFFSET only after a
    // LIMIT, and -1 there means no limit.
    statement->bind(1, *cutoff).bind(2, static_cast<std::int64_t>(keep));
    return statement->execute();
}

// ---------------------------------------------------------------------------------------------
// Jobs

CatalogResult<std::vector<JobSummary>> Catalog::query_jobs(std::string_view sql_tail,
                                                           std::optional<std::int64_t> limit) {
    // The tail and the limit belong together: a limit is bound to ?1, so the tail must contain ?1
    // exactly when a limit is given.
    auto statement = connection_->cached(select_jobs(sql_tail));
    if (!statement) return std::unexpected(statement.error());
    if (limit) statement->bind(1, *limit);
    std::vector<JobSummary> jobs;
    // Each step gives an error, a row or the end. A row that cannot be decoded fails the whole
    // query; it is not left out of the list, which would hide the damage.
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto job = decode_job_summary(*statement);
        if (!job) return std::unexpected(job.error());
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

// The row is inserted and then read back through get_job, so the summary returned carries the
// column defaults and has passed the same decoding as in later reads.
CatalogResult<JobSummary> Catalog::create_job(const CreateJob& job) {
    if (is_blank(job.id)) return invalid("job id cannot be empty");
    if (is_blank(job.source_path)) return invalid("job source path cannot be empty");
    if (is_blank(job.source_kind)) return invalid("job source kind cannot be empty");
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    {
        auto statement = connection_->cached(
            "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms) VALUES (?1, ?2, "
            "?3, ?5, ?4, ?4)");
        if (!statement) return std::unexpected(statement.error());
        // ?4 fills both the created and the updated time, so a new job starts with the two equal.
        statement->bind(1, job.id)
            .bind(2, job.source_path)
            .bind(3, job.source_kind)
            .bind(4, *now)
            .bind(5, job_status_text(JobStatus::Queued));
        if (auto inserted = statement->execute(); !inserted) return std::unexpected(inserted.error());
    }
    auto created = get_job(job.id);
    if (!created) return std::unexpected(created.error());
    if (!*created) return std::unexpected(CatalogError::job_not_found(job.id));
    return std::move(**created);
}

CatalogResult<std::optional<JobSummary>> Catalog::get_job(std::string_view job_id) {
    // A job that does not exist or is hidden gives an empty optional and not an error. Callers
    // have to test twice: for the failure, then for the job.
    auto statement = connection_->cached(select_jobs("WHERE id = ?1 AND deleting = 0"));
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<JobSummary>();
    auto job = decode_job_summary(*statement);
    if (!job) return std::unexpected(job.error());
    return std::optional<JobSummary>(std::move(*job));
}

// A limit of 0 is refused and does not give an empty list. Rows updated in the same millisecond
// are ordered by id, so their order stays the same from one call to the next.
CatalogResult<std::vector<JobSummary>> Catalog::list_jobs(std::uint64_t limit) {
    if (limit == 0 || limit > kMaxJobListLimit) {
        return std::unexpected(CatalogError::invalid_page_size(limit, kMaxJobListLimit));
    }
    return query_jobs("WHERE deleting = 0 ORDER BY updated_at_ms DESC, id DESC LIMIT ?1",
                      static_cast<std::int64_t>(limit));
}

// Removes the job in one statement, whether hidden or not. For a job with many found files, hiding
// it and deleting in batches avoids one long transaction. False means there was no such job.
CatalogResult<bool> Catalog::delete_job(std::string_view job_id) {
    auto statement = connection_->cached("DELETE FROM jobs WHERE id = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto deleted = statement->execute();
    if (!deleted) return std::unexpected(deleted.error());
    return *deleted == 1;
}

namespace {

// One job's hidden flag set by `sql` (?1 the job); whether it changed.
CatalogResult<bool> change_hidden_flag(store::Connection& connection, std::string_view sql, std::string_view job_id) {
    auto statement = connection.cached(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(changed.error());
    // The statements passed in also test the flag's present value, so false covers a job that does
    // not exist and one that already was in the wanted state.
    return *changed == 1;
}

}  // namespace

// Of two callers hiding the same job only one gets true, so the result can decide who goes on with
// the deletion.
CatalogResult<bool> Catalog::hide_job_for_deletion(std::string_view job_id) {
    return change_hidden_flag(*connection_, "UPDATE jobs SET deleting = 1 WHERE id = ?1 AND deleting = 0", job_id);
}

// Brings back the job's row only. Found files that a deletion batch has already removed stay
// removed.
CatalogResult<bool> Catalog::show_hidden_job(std::string_view job_id) {
    return change_hidden_flag(*connection_, "UPDATE jobs SET deleting = 0 WHERE id = ?1 AND deleting = 1", job_id);
}

// Called again and again until it returns true. With 450 found files and a count of 200, the calls
// delete 200, 200 and 50 rows and return false; the fourth finds none, deletes the job itself and
// returns true. A job that is gone or no longer hidden also gives true, with nothing deleted,
// because each statement tests the flag again.
CatalogResult<bool> Catalog::delete_hidden_job_batch(std::string_view job_id, std::uint64_t count) {
    // No rows deleted is how the last batch is told: a batch of none would take the job, and its
    // found files with it, in one statement.
    if (count == 0) return invalid("a deletion batch must take at least one found file");
    auto limit = store::to_sql_integer(count, "deletion batch size");
    if (!limit) return std::unexpected(limit.error());
    return connection_->transaction([&]() -> CatalogResult<bool> {
        // Each batch turns it off again: another deletion that ended meanwhile turned it back on.
        if (auto off = connection_->execute_batch(
                "INSERT INTO result_search(result_search, rank) VALUES ('automerge', 0)");
            !off) {
            return std::unexpected(off.error());
        }
        // Only ever rows of a job that is hidden, and whose image no longer needs it: a visible
        // job is never emptied by this.
        auto rows = connection_->cached(
            "DELETE FROM results WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ?1 AND EXISTS (SELECT 1 "
            "FROM jobs WHERE id = ?1 AND deleting = 1 AND acquisition_image_path IS NULL) ORDER BY row_id LIMIT ?2)");
        if (!rows) return std::unexpected(rows.error());
        // The limit stands in the inner SELECT because DELETE itself takes a LIMIT only in SQLite
        // builds compiled with that option.
        rows->bind(1, job_id).bind(2, *limit);
        auto deleted = rows->execute();
        if (!deleted) return std::unexpected(deleted.error());
        // Even a batch smaller than the count returns here. The job's own row is left to a call
        // that found no files, so its deletion never adds to a full batch.
        if (*deleted > 0) return false;
        // No rows deleted can also mean that the bound image held the DELETE back. Without telling
        // the two apart, the statement below would remove the job with its found files and the
        // only record here of where the image is.
        auto bound = store::exists(
            *connection_, "SELECT EXISTS(SELECT 1 FROM jobs WHERE id = ?1 AND deleting = 1 AND acquisition_image_path IS NOT NULL)",
            job_id);
        if (!bound) return std::unexpected(bound.error());
        if (*bound) return invalid("the job being deleted still has its acquisition image bound");
        auto job = connection_->cached("DELETE FROM jobs WHERE id = ?1 AND deleting = 1");
        if (!job) return std::unexpected(job.error());
        job->bind(1, job_id);
        if (auto gone = job->execute(); !gone) return std::unexpected(gone.error());
        // FTS5's own default, which the catalog never changes otherwise.
        if (auto on = connection_->execute_batch(
                "INSERT INTO result_search(result_search, rank) VALUES ('automerge', 4)");
            !on) {
            return std::unexpected(on.error());
        }
        return true;
    });
}

// The command is FTS5's own: it does a limited amount of merging, measured in pages, per call. It
// makes up for the automatic merging that delete_hidden_job_batch switches off while it works.
CatalogResult<void> Catalog::merge_search_index(std::uint64_t pages) {
    auto count = store::to_sql_integer(pages, "merge pages");
    if (!count) return std::unexpected(count.error());
    auto statement = connection_->cached("INSERT INTO result_search(result_search, rank) VALUES ('merge', ?1)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, *count);
    if (auto merged = statement->execute(); !merged) return std::unexpected(merged.error());
    return {};
}

namespace {

// The text ends in AND, so each user has to append a condition of its own. The binding and the
// progress are cleared together: a single binding column left filled would make bind_acquisition
// refuse the job from then on.
constexpr std::string_view kClearAcquisition =
    "UPDATE jobs SET acquisition_scope = NULL, acquisition_image_path = NULL, acquisition_map_path = NULL, "
    "acquisition_artifact_identity = NULL, acquisition_source_fingerprint = NULL, "
    "acquisition_source_capacity_bytes = NULL, acquisition_source_volume_uuid = NULL, acquisition_status = NULL, "
    "acquisition_recovered_bytes = NULL, acquisition_unreadable_bytes = NULL, acquisition_pending_bytes = NULL, "
    "acquisition_pass = NULL WHERE id = ?1 AND ";

}  // namespace

// Works only on a hidden job and lifts the refusal of delete_hidden_job_batch. The row loses the
// paths of the image and the map, so whoever still needs them must read them before this call.
CatalogResult<void> Catalog::forget_removed_acquisition(std::string_view job_id) {
    auto statement = connection_->cached(std::string(kClearAcquisition) + "deleting = 1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(changed.error());
    return store::require_updated_job(*changed, job_id);
}

// Applies only while nothing has been recovered or found unreadable, which is the state
// bind_acquisition leaves. After the first recorded progress the condition no longer matches and
// the binding stays.
CatalogResult<void> Catalog::forget_unimaged_acquisition(std::string_view job_id) {
    auto statement = connection_->cached(std::string(kClearAcquisition) +
                                         "acquisition_image_path IS NOT NULL AND acquisition_recovered_bytes = 0 AND "
                                         "acquisition_unreadable_bytes = 0");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(changed.error());
    return store::require_updated_job(*changed, job_id);
}

// These are the hidden jobs that delete_hidden_job_batch would refuse for good. Showing them again
// puts them back into the lists; the result is how many there were.
CatalogResult<std::uint64_t> Catalog::show_jobs_with_unremoved_images() {
    auto statement =
        connection_->cached("UPDATE jobs SET deleting = 0 WHERE deleting = 1 AND acquisition_image_path IS NOT NULL");
    if (!statement) return std::unexpected(statement.error());
    return statement->execute();
}

// Covers jobs hidden one by one and those hidden by pruning, since both set the same flag.
// Deletions cut short can be found and taken up again this way.
CatalogResult<std::vector<std::string>> Catalog::jobs_being_deleted() {
    auto statement = connection_->cached("SELECT id FROM jobs WHERE deleting = 1 ORDER BY id");
    if (!statement) return std::unexpected(statement.error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return ids;
        auto id = statement->text(0);
        if (!id) return std::unexpected(id.error());
        ids.push_back(std::move(*id));
    }
}

// Each member uses the one before it, so they have to be declared in this order. Raising the least
// to 1 and the most to at least the least keeps the range valid for clamp, whose behaviour is
// undefined when the bounds are reversed. Given 0, 0 and 0, the size is 1 throughout.
StepSize::StepSize(std::uint64_t start, std::uint64_t least, std::uint64_t most)
    : least_(std::max<std::uint64_t>(least, 1)),
      most_(std::max(most, least_)),
      value_(std::clamp(start, least_, most_)) {}

// A step over budget shrinks the size in proportion, one under half the budget grows it by a
// quarter, and anything between leaves it alone, so the size does not swing back and forth. From
// 200, a step that took four times the budget gives 50, and one that took a quarter of it gives
// 250, within the limits set.
void StepSize::took(std::chrono::steady_clock::duration spent, std::chrono::steady_clock::duration budget) {
    if (spent > budget) {
        // Worked out in floating point because the product of a size and a count of clock ticks
        // could overflow 64 bits.
        const auto scaled = static_cast<double>(value_) * static_cast<double>(budget.count()) /
                            static_cast<double>(spent.count());
        // The least keeps a very slow step from shrinking the size to 0, which
        // delete_hidden_job_batch refuses and which could not be scaled up again.
        value_ = std::max(least_, static_cast<std::uint64_t>(scaled));
    } else if (spent < budget / 2) {
        // Added no further than the most: near the top of the range the sum would wrap round.
        value_ += std::min(most_ - value_, std::max<std::uint64_t>(1, value_ / 4));
    }
}

// Runs the deletion to its end on the calling thread, resting between transactions, so it belongs
// on a thread that may block for long. It reports nothing: on a failure it returns, and the job
// stays hidden with whatever files are left, where jobs_being_deleted still lists it.
void finish_job_deletion(oskavel_core::base::sync::Mutex<Catalog>& catalog, const std::string& job_id) {
    std::string path;
    {
        // The lock is held only long enough to copy the path. Keeping it further would block the
        // catalog's other users for the whole deletion.
        auto held = catalog.lock();
        if (!held) return;
        path = (*held)->path();
    }
    // The batches go through a connection of their own, without the catalog's lock: a batch's commit
    // can stall for most of a second on a busy disk (measured: a few milliseconds of work, the rest
    // waiting for the log's writes), and commands that only read never wait for it; one that writes
    // waits at the file's own lock for the transaction under way. Without that connection they take
    // the catalog's lock, batch by batch.
    auto own = Catalog::open_existing(path);
    // Opening this may fail, and the deletion then goes on without it; hence the test before each
    // run.
    auto checkpoints = LogCheckpoints::open(path);
    // Neither lock is handed over in order: a caller woken as it was let go may not have taken it
    // yet. Resting as long as the transaction took (a checkpoint counts) leaves it ample time to,
    // up to a tenth of a second: a transaction that first waited seconds for the lock did not hold
    // it that long.
    auto rest_after = [](std::chrono::steady_clock::time_point started) {
        // A transaction of 40 milliseconds is followed by a rest of 40, one of half a millisecond
        // by 2, and one of three seconds by 100.
        const auto ended = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(ended + std::clamp<std::chrono::steady_clock::duration>(
                                                  ended - started, std::chrono::milliseconds(2),
                                                  std::chrono::milliseconds(100)));
    };
    // A batch's cost follows its rows (each takes its row, its indexes' entries and its words out of
    // the search index). A merge step's follows its pages, but for a word of most rows (a folder
    // every path shares), which a step takes whole however few pages it was given: after one, the
    // next steps are small. They grow back to no more than the first: a step that found nothing to
    // merge took no time, which says nothing of the next one's cost.
    StepSize rows(200, 10, 5000);
    // Starts at the top of its range, so it can only shrink at first, down to 4 pages.
    StepSize pages(kDeletionMergePages, 4, kDeletionMergePages);
    // Times one step and adjusts the size for the next. The time includes any wait for the file's
    // lock inside the step, so a busy database also makes the steps smaller. The step's result is
    // handed back untouched, failed or not.
    auto sized = [](StepSize& size, auto&& step) {
        const auto started = std::chrono::steady_clock::now();
        auto result = step(size.value());
        size.took(std::chrono::steady_clock::now() - started, kDeletionStepBudget);
        return result;
    };
    // The catalog is a parameter so that the same code serves both the connection opened here and
    // the shared catalog under its lock. The sizes are kept across calls because they live outside
    // the lambda.
    auto batch = [&](Catalog& on) {
        return sized(rows, [&](std::uint64_t count) { return on.delete_hidden_job_batch(job_id, count); });
    };
    // The merging the batches' commits no longer do, in steps of its own. A failed step is made up
    // by the next ones.
    auto merge = [&](Catalog& on) {
        (void)sized(pages, [&](std::uint64_t count) { return on.merge_search_index(count); });
    };
    // Each round is a deletion batch followed by a merge step. On its own connection the two are
    // separate turns, each followed by a rest; under the shared lock they run together and the
    // rest comes once, after the lock is released.
    for (;;) {
        auto started = std::chrono::steady_clock::now();
        if (own) {
            auto done = batch(*own);
            // Ends the loop for both a failed batch and a finished job. The failure is tested
            // first, since the value may be read only when there is one.
            if (!done || *done) return;
            if (checkpoints) checkpoints->run();
            rest_after(started);
            // The clock starts afresh, so the second rest is measured on the merge alone and not
            // on the batch and the rest before it.
            started = std::chrono::steady_clock::now();
            merge(*own);
        } else {
            // The lock is held by this variable, which ends with the branch. The checkpoint and
            // the rest below therefore happen with the lock free.
            auto held = catalog.lock();
            if (!held) return;
            auto done = batch(**held);
            if (!done || *done) return;
            merge(**held);
        }
        if (checkpoints) checkpoints->run();
        rest_after(started);
    }
}

// The finish time is set by the first finished status and kept by later ones: a job Ready at 100
// and Completed at 200 keeps 100. Going back to an active status does not clear it either. The
// error message is different: it is replaced on each call, so passing none erases the old one.
CatalogResult<void> Catalog::set_status(std::string_view job_id, JobStatus status,
                                        const std::optional<std::string>& error_message) {
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    // For an active status this is empty and is bound as NULL, which selects the branch of the
    // CASE that leaves the column as it is.
    const std::optional<std::int64_t> finished = is_finished(status) ? std::optional(*now) : std::nullopt;
    return update_one_job(*connection_,
                          "UPDATE jobs SET status = ?2, updated_at_ms = ?3, finished_at_ms = CASE WHEN ?4 IS NULL "
                          "THEN finished_at_ms ELSE coalesce(finished_at_ms, ?4) END, error_message = ?5 WHERE id = ?1 AND "
                          "deleting = 0",
                          job_id, job_status_text(status), *now, finished, error_message);
}

// The numbers are totals that replace the stored ones, not amounts to add. They are all converted
// before the statement runs, so one that does not fit leaves the row as it was.
CatalogResult<void> Catalog::update_progress(std::string_view job_id, std::uint64_t scanned_entries,
                                             std::uint64_t bytes_examined, std::uint64_t warning_count) {
    auto scanned = store::to_sql_integer(scanned_entries, "scanned_entries");
    if (!scanned) return std::unexpected(scanned.error());
    auto examined = store::to_sql_integer(bytes_examined, "bytes_examined");
    if (!examined) return std::unexpected(examined.error());
    auto warnings = store::to_sql_integer(warning_count, "warning_count");
    if (!warnings) return std::unexpected(warnings.error());
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_,
                          "UPDATE jobs SET scanned_entries = ?2, bytes_examined = ?3, warning_count = ?4, "
                          "updated_at_ms = ?5 WHERE id = ?1 AND deleting = 0",
                          job_id, *scanned, *examined, *warnings, *now);
}

// The limit counts bytes, not characters. The text stays until it is replaced or until
// resume_acquisition_job clears it.
CatalogResult<void> Catalog::set_stop_reason(std::string_view job_id, std::string_view reason) {
    if (reason.empty() || reason.size() > 4096) return invalid("stop reason must be 1 to 4096 bytes");
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_, "UPDATE jobs SET stop_reason = ?2, updated_at_ms = ?3 WHERE id = ?1", job_id,
                          reason, *now);
}

// Both columns are written on each call, so leaving one path out clears it. Two other places
// depend on the working path: once it is set, a job with a complete image no longer counts as
// resumable, and bind_output_identity refuses a job that has a path but no identity.
CatalogResult<void> Catalog::set_output_paths(std::string_view job_id,
                                              const std::optional<std::string>& working_output_path,
                                              const std::optional<std::string>& final_output_path) {
    if (working_output_path && is_blank(*working_output_path)) return invalid("working output path cannot be empty");
    if (final_output_path && is_blank(*final_output_path)) return invalid("final output path cannot be empty");
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(
        *connection_,
        "UPDATE jobs SET working_output_path = ?2, final_output_path = ?3, updated_at_ms = ?4 WHERE id = ?1 AND "
        "deleting = 0",
        job_id, working_output_path, final_output_path, *now);
}

// The count replaces the stored one, so it has to be the total and not the latest addition. The
// folder goes into the column that holds a job's final output path.
CatalogResult<void> Catalog::record_restored_files(std::string_view job_id, std::uint64_t count,
                                                   std::string_view folder) {
    if (is_blank(folder)) return invalid("restored files folder cannot be empty");
    auto stored_count = store::to_sql_integer(count, "restored file count");
    if (!stored_count) return std::unexpected(stored_count.error());
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    // Only an analysis has no found files of its own: its counts are free to hold the restored files.
    return update_one_job(*connection_,
                          "UPDATE jobs SET recoverable_count = ?2, final_output_path = ?3, updated_at_ms = ?4 WHERE id = "
                          "?1 AND deleting = 0 AND source_kind LIKE 'filesystem%' AND item_count = 0",
                          job_id, *stored_count, folder, *now);
}

// Matches one source kind exactly, narrower than the pattern in record_restored_files. The updated
// time is left alone, so renaming the source does not move the job in the lists.
CatalogResult<void> Catalog::name_device_analysis_source(std::string_view job_id, std::string_view node) {
    if (is_blank(node)) return invalid("job source path cannot be empty");
    return update_one_job(*connection_,
                          "UPDATE jobs SET source_path = ?2 WHERE id = ?1 AND deleting = 0 AND source_kind = "
                          "'filesystem-device'",
                          job_id, node);
}

// Takes only the normalized form and does not correct it. A later call may replace the values,
// unlike the write-once bindings. It has to come before bind_acquisition, which refuses a job
// without a media capacity.
CatalogResult<void> Catalog::set_source_media_identity(std::string_view job_id, std::string_view media_identity,
                                                       std::uint64_t capacity_bytes) {
    if (!valid_media_identity(media_identity) || capacity_bytes == 0) return invalid("source media identity is invalid");
    auto capacity = store::to_sql_integer(capacity_bytes, "source media capacity");
    if (!capacity) return std::unexpected(capacity.error());
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_,
                          "UPDATE jobs SET source_media_identity = ?2, source_media_capacity_bytes = ?3, "
                          "updated_at_ms = ?4 WHERE id = ?1 AND deleting = 0",
                          job_id, media_identity, *capacity, *now);
}

CatalogResult<void> Catalog::set_source_volume_identity(std::string_view job_id, std::string_view volume_uuid,
                                                        std::uint64_t capacity_bytes) {
    // Zero is refused because the reader accepts only positive capacities: a stored 0 would make
    // the row fail to decode, and with it any list the job is in.
    if (!valid_normalized_volume_uuid(volume_uuid) || capacity_bytes == 0) {
        return invalid("source volume identity is invalid");
    }
    auto capacity = store::to_sql_integer(capacity_bytes, "source volume capacity");
    if (!capacity) return std::unexpected(capacity.error());
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_,
                          "UPDATE jobs SET source_volume_uuid = ?2, source_volume_capacity_bytes = ?3, "
                          "updated_at_ms = ?4 WHERE id = ?1 AND deleting = 0",
                          job_id, volume_uuid, *capacity, *now);
}

// ---------------------------------------------------------------------------------------------
// Output and acquisition bindings

namespace {

// "unix:DEV:INODE" (or "windows:A:B"), trimmed and lower-cased; none when it has another shape.
std::optional<std::string> normalize_directory_identity(std::string_view value) {
    // The limit applies to the value as given, before trimming, so surrounding spaces count
    // towards the 128 bytes.
    if (value.size() > 128) return std::nullopt;
    for (char c : value) {
        // The cast is needed where char is signed: such bytes would be negative there and never
        // reach 0x80.
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    std::string normalized = text::ascii_lowercase(text::trim(value));
    const std::size_t first = normalized.find(':');
    if (first == std::string::npos) return std::nullopt;
    const std::size_t second = normalized.find(':', first + 1);
    // Exactly two colons are allowed. In "unix:1a:2f" they stand at 4 and 7, which gives the parts
    // "unix", "1a" and "2f"; a third colon gives none.
    if (second == std::string::npos || normalized.find(':', second + 1) != std::string::npos) return std::nullopt;
    const std::string_view platform = std::string_view(normalized).substr(0, first);
    const std::string_view device = std::string_view(normalized).substr(first + 1, second - first - 1);
    const std::string_view node = std::string_view(normalized).substr(second + 1);
    if (platform != "unix" && platform != "windows") return std::nullopt;
    // The emptiness tests are needed because all_lower_hex accepts an empty text, so "unix::2f"
    // would pass without them. A space next to a colon is refused too, as only the outer ends were
    // trimmed.
    if (device.empty() || node.empty() || !all_lower_hex(device) || !all_lower_hex(node)) return std::nullopt;
    return normalized;
}

}  // namespace

// Sets the working path and the identity of the place it lies in together, once. Unlike
// bind_acquisition it normalizes the identities itself, so the same output given in another letter
// case still counts as the same binding.
CatalogResult<void> Catalog::bind_output_identity(std::string_view job_id, std::string_view working_output_path,
                                                  const OutputIdentityFields& fields) {
    if (is_blank(working_output_path) || working_output_path.find('\0') != std::string_view::npos) {
        return invalid("working output path is invalid");
    }
    auto directory = normalize_directory_identity(fields.directory_identity);
    if (!directory) return invalid("output directory identity is invalid");
    auto media = normalize_media_identity(fields.media_identity);
    if (!media) return invalid("output media identity is invalid");
    if (fields.media_capacity_bytes == 0) return invalid("output media capacity must be positive");
    const std::string volume = text::ascii_lowercase(text::trim(fields.volume_uuid));
    if (!valid_normalized_volume_uuid(volume)) return invalid("output volume UUID is invalid");
    if (fields.volume_capacity_bytes == 0) return invalid("output volume capacity must be positive");
    auto media_capacity = store::to_sql_integer(fields.media_capacity_bytes, "output media capacity");
    if (!media_capacity) return std::unexpected(media_capacity.error());
    auto volume_capacity = store::to_sql_integer(fields.volume_capacity_bytes, "output volume capacity");
    if (!volume_capacity) return std::unexpected(volume_capacity.error());

    // The stored values are read, compared and, if nothing is bound, written within one
    // transaction, so the update rests on the row that was checked. The inner block ends the
    // reading statement before the update is prepared.
    return connection_->transaction([&]() -> CatalogResult<void> {
        std::array<std::optional<std::string>, 4> stored_texts;
        std::array<std::optional<std::int64_t>, 2> stored_capacities;
        {
            auto current = store::job_row(
                *connection_,
                "SELECT working_output_path, output_directory_identity, output_media_identity, "
                "output_media_capacity_bytes, output_volume_uuid, output_volume_capacity_bytes FROM jobs WHERE id = ?1 AND "
                "deleting = 0",
                job_id);
            if (!current) return std::unexpected(current.error());
            // Columns 3 and 5 are the integer capacities, read by the second loop, so
            // stored_texts[3] holds column 4, the volume UUID.
            const std::array<int, 4> text_columns{0, 1, 2, 4};
            for (std::size_t i = 0; i < text_columns.size(); ++i) {
                auto value = current->optional_text(text_columns[i]);
                if (!value) return std::unexpected(value.error());
                stored_texts[i] = std::move(*value);
            }
            const std::array<int, 2> capacity_columns{3, 5};
            for (std::size_t i = 0; i < capacity_columns.size(); ++i) {
                auto value = current->optional_integer(capacity_columns[i]);
                if (!value) return std::unexpected(value.error());
                stored_capacities[i] = *value;
            }
        }
        // The identities are compared in normalized form, but the path is compared byte for byte:
        // another spelling of the same folder counts as a different binding. A NULL column equals
        // none of the values.
        const bool same = stored_texts[0] == std::string(working_output_path) && stored_texts[1] == *directory &&
                          stored_texts[2] == *media && stored_texts[3] == volume &&
                          stored_capacities[0] == *media_capacity && stored_capacities[1] == *volume_capacity;
        // An identical repeat succeeds without a write, so the job's updated time and its place in
        // the lists do not change.
        if (same) return {};
        bool any_bound = stored_capacities[0] || stored_capacities[1];
        for (const auto& value : stored_texts) any_bound = any_bound || value.has_value();
        // A working path stored earlier by set_output_paths is enough to end up here, even with no
        // identity beside it.
        if (any_bound) return invalid("output path and identity are already partially or fully bound");

        auto now = now_ms();
        if (!now) return std::unexpected(now.error());
        // The id alone is enough in the WHERE, because the row was read as not hidden earlier in
        // this transaction.
        auto update = connection_->prepare(
            "UPDATE jobs SET working_output_path = ?2, output_directory_identity = ?3, output_media_identity = ?4, "
            "output_media_capacity_bytes = ?5, output_volume_uuid = ?6, output_volume_capacity_bytes = ?7, "
            "updated_at_ms = ?8 WHERE id = ?1");
        if (!update) return std::unexpected(update.error());
        update->bind(1, job_id)
            .bind(2, working_output_path)
            .bind(3, *directory)
            .bind(4, *media)
            .bind(5, *media_capacity)
            .bind(6, volume)
            .bind(7, *volume_capacity)
            .bind(8, *now);
        auto changed = update->execute();
        if (!changed) return std::unexpected(changed.error());
        return store::require_updated_job(*changed, job_id);
    });
}

}  // namespace oskavel_desktop::catalog
