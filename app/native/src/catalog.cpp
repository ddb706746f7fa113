/*
 * Keeps the job side of a SQLite catalog: it opens the database, raises its schema to
 * kSchemaVersion, then reads and writes rows of the jobs table through one owned connection.
 * Failures travel back as CatalogError values inside CatalogResult, and numbers are range-checked
 * before they are bound to SQL. Reads select kJobColumns and pass through decode_job_summary,
 * whose result the JSON functions can print; many writes go through update_one_job, which reports
 * a missing job. Order matters for a job's life: create it, set its source media identity, bind
 * the acquisition, then report acquisition progress, and resume only after it was cancelled or
 * failed.
 */
#include "catalog.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "catalog/schema.hpp"
#include "catalog/store.hpp"

namespace oskavel_desktop::catalog {

namespace text = oskavel_core::base::text;
namespace json = oskavel_core::base::json;
namespace errors = oskavel_core::base::errors;
namespace clock = oskavel_core::base::clock;
using store::Statement;
using store::invalid;
using store::is_blank;

// ---------------------------------------------------------------------------------------------
// Errors

CatalogError CatalogError::database(std::string message) { return {Kind::Database, std::move(message)}; }
// Moves the message text out of the I/O error, so callers see a readable reason but not the error
// object itself.
CatalogError CatalogError::filesystem(errors::IoError error) { return {Kind::Filesystem, std::move(error.message)}; }
CatalogError CatalogError::serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
CatalogError CatalogError::job_not_found(std::string job_id) { return {Kind::JobNotFound, std::move(job_id)}; }
CatalogError CatalogError::invalid_argument(std::string_view reason) {
    return {Kind::InvalidArgument, std::string(reason)};
}
// The rejected number and the limit are kept as numbers and detail_ stays empty; to_string builds
// the sentence. A request of 0 with a maximum of 500 reads "invalid result page size 0; expected
// 1..=500".
CatalogError CatalogError::invalid_page_size(std::uint64_t requested, std::uint64_t maximum) {
    CatalogError error(Kind::InvalidPageSize, {});
    error.requested_ = requested;
    error.maximum_ = maximum;
    return error;
}
CatalogError CatalogError::invalid_batch_size(std::uint64_t requested, std::uint64_t maximum) {
    CatalogError error(Kind::InvalidBatchSize, {});
    error.requested_ = requested;
    error.maximum_ = maximum;
    return error;
}
// The argument names the quantity that did not fit, such as "scanned_entries"; the number itself
// is not recorded.
CatalogError CatalogError::integer_overflow(std::string_view value_name) {
    return {Kind::IntegerOverflow, std::string(value_name)};
}
CatalogError CatalogError::unsupported_schema_version(std::int64_t version) {
    CatalogError error(Kind::UnsupportedSchemaVersion, {});
    error.version_ = version;
    return error;
}

// What detail_ holds depends on the kind: a message for most, the job id for JobNotFound and the
// name of the value for IntegerOverflow. The size and version kinds ignore it and use their
// numeric fields. The return after the switch is reached only when kind_ matches none of the
// cases.
std::string CatalogError::to_string() const {
    switch (kind_) {
        case Kind::Database: return "catalog database error: " + detail_;
        case Kind::Filesystem: return "catalog filesystem error: " + detail_;
        case Kind::Serialization: return "catalog serialization error: " + detail_;
        case Kind::JobNotFound: return "catalog job not found: " + detail_;
        case Kind::InvalidArgument: return "invalid catalog argument: " + detail_;
        case Kind::InvalidPageSize:
            return "invalid result page size " + std::to_string(requested_) + "; expected 1..=" +
                   std::to_string(maximum_);
        case Kind::InvalidBatchSize:
            return "invalid recovery batch size " + std::to_string(requested_) + "; expected 1..=" +
                   std::to_string(maximum_);
        case Kind::IntegerOverflow: return "catalog value does not fit SQLite integer: " + detail_;
        case Kind::UnsupportedSchemaVersion: return "unsupported catalog schema version " + std::to_string(version_);
    }
    return detail_;
}

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An empty string passes, because the loop finds nothing to reject. Callers therefore need their
// own length or emptiness test beside this one.
bool all_lower_hex(std::string_view value) {
    for (char c : value) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

// Upper-case digits and surrounding blanks fail here. Input that may contain them has to go
// through normalize_media_identity first.
bool valid_media_identity(std::string_view value) { return value.size() == 64 && all_lower_hex(value); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace {

// The position of each text must equal the numeric value of its JobStatus enumerator, since the
// functions below cast between index and enumerator in both directions. The same spellings appear
// in the SQL of this namespace and in stored rows, so changing one means changing the SQL and
// migrating old data.
constexpr std::array<std::string_view, 8> kJobStatusTexts{"queued",     "scanning",  "indexing",  "ready",
                                                          "recovering", "completed", "cancelled", "failed"};
// Same index rule as the job status table, here for AcquisitionJobStatus. The database and the
// JSON output differ in one spelling, "completed_with_unreadable_regions" against
// "completedWithUnreadableRegions", so both tables must keep the same order and length.
constexpr std::array<std::string_view, 6> kAcquisitionColumnTexts{
    "queued", "acquiring", "paused", "completed", "completed_with_unreadable_regions", "failed"};
constexpr std::array<std::string_view, 6> kAcquisitionJsonTexts{
    "queued", "acquiring", "paused", "completed", "completedWithUnreadableRegions", "failed"};

}  // namespace

// The status is used directly as an array index, so it must be one of the eight declared values.
std::string_view job_status_text(JobStatus status) { return kJobStatusTexts[static_cast<std::size_t>(status)]; }

// The match is exact and case-sensitive. An unknown text gives nullopt, which decode_job_summary
// turns into a conversion error rather than a default status.
std::optional<JobStatus> job_status_from_text(std::string_view value) {
    for (std::size_t i = 0; i < kJobStatusTexts.size(); ++i) {
        if (kJobStatusTexts[i] == value) return static_cast<JobStatus>(i);
    }
    return std::nullopt;
}

// Ready counts as finished although a later status may follow it. set_status uses this to decide
// when to stamp finished_at_ms, and kFinishedStatuses repeats the same four values for SQL, so the
// two must change together.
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

// Accepts the column spelling only; the camel-case JSON form of the last-but-one status gives
// nullopt.
std::optional<AcquisitionJobStatus> acquisition_status_from_column(std::string_view value) {
    for (std::size_t i = 0; i < kAcquisitionColumnTexts.size(); ++i) {
        if (kAcquisitionColumnTexts[i] == value) return static_cast<AcquisitionJobStatus>(i);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Identity shapes

std::optional<std::string> normalize_media_identity(std::string_view value) {
    // Trimming and lower-casing come before the check, so 64 hex digits in capitals with blanks
    // around them are accepted and come back in the one form that can be compared byte by byte.
    std::string normalized = text::ascii_lowercase(text::trim(value));
    if (!valid_media_identity(normalized)) return std::nullopt;
    return normalized;
}

// Accepts the 8-4-4-4-12 layout in lower case. The version and variant digits of the UUID are not
// examined, and capitals are refused, so callers with raw input must lower-case it first.
bool valid_normalized_volume_uuid(std::string_view value) {
    if (value.size() != 36) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        // At the four dash positions the character must be a dash; at the other 32 it must be a
        // hex digit. A dash in the wrong place therefore fails as a non-hex character.
        if (dash_position ? value[i] != '-' : !is_lower_hex(value[i])) return false;
    }
    return true;
}

// Stops at 0 when the clock is earlier than the retention period, because the unsigned subtraction
// would otherwise wrap to a huge cutoff and make nearly every finished job look expired. With a
// cutoff of 0 the age test in prune_finished_jobs matches no time of zero or later.
std::uint64_t startup_prune_cutoff_ms(std::uint64_t now_unix_ms) {
    return now_unix_ms < kRetentionMs ? 0 : now_unix_ms - kRetentionMs;
}

// ---------------------------------------------------------------------------------------------
// Job summaries

namespace {

// The 37 job columns in table order; the decoder reads them by these indexes.
constexpr std::string_view kJobColumns =
    "id, source_path, source_kind, status, created_at_ms, updated_at_ms, finished_at_ms, scanned_entries, "
    "bytes_examined, warning_count, item_count, recoverable_count, total_bytes, error_message, "
    "working_output_path, final_output_path, source_media_identity, source_media_capacity_bytes, "
    "source_volume_uuid, source_volume_capacity_bytes, output_directory_identity, output_media_identity, "
    "output_media_capacity_bytes, output_volume_uuid, output_volume_capacity_bytes, acquisition_scope, "
    "acquisition_image_path, acquisition_map_path, acquisition_artifact_identity, acquisition_source_fingerprint, "
    "acquisition_source_capacity_bytes, acquisition_source_volume_uuid, acquisition_status, "
    "acquisition_recovered_bytes, acquisition_unreadable_bytes, acquisition_pending_bytes, acquisition_pass";

// Decides whether a stopped job can continue its acquisition. A paused acquisition qualifies
// whatever the output path is; a complete image qualifies only while no working output path is
// set. So failed + completed + no path gives true, the same with a path gives false, and a failed
// acquisition gives false. resume_acquisition_job repeats this rule in its SQL, and both must stay
// equal.
bool resume_available(JobStatus status, std::optional<AcquisitionJobStatus> acquisition,
                      const std::optional<std::string>& working_output_path) {
    if (status != JobStatus::Cancelled && status != JobStatus::Failed) return false;
    if (!acquisition) return false;
    if (*acquisition == AcquisitionJobStatus::Paused) return true;
    const bool image_complete = *acquisition == AcquisitionJobStatus::Completed ||
                                *acquisition == AcquisitionJobStatus::CompletedWithUnreadableRegions;
    return image_complete && !working_output_path;
}

// Assigns a read value or returns its error from the enclosing decoder.
#define CATALOG_READ(target, expression)                                \
    do {                                                                \
        auto read_value_ = (expression);                                \
        if (!read_value_) return std::unexpected(read_value_.error()); \
        target = std::move(*read_value_);                              \
    } while (false)

// The row must come from a SELECT of kJobColumns and the statement must stand on a row, because
// columns are fetched by fixed position. The first column that fails to read or convert ends the
// decoding with its error, so a half-filled summary is not returned.
CatalogResult<JobSummary> decode_job_summary(const Statement& row) {
    JobSummary job;
    std::string status_text;
    CATALOG_READ(status_text, row.text(3));
    auto status = job_status_from_text(status_text);
    // An unknown status is an error that names the column index and the offending text, which
    // makes a bad row traceable.
    if (!status) return std::unexpected(store::conversion_error("Text", 3, "invalid job status " + status_text));
    job.status = *status;

    std::optional<std::string> acquisition_text;
    CATALOG_READ(acquisition_text, row.optional_text(32));
    if (acquisition_text) {
        auto acquisition = acquisition_status_from_column(*acquisition_text);
        if (!acquisition) {
            return std::unexpected(
                store::conversion_error("Text", 32, "invalid acquisition status " + *acquisition_text));
        }
        job.acquisition_status = *acquisition;
    }

    std::optional<std::int64_t> pass;
    CATALOG_READ(pass, row.optional_integer(36));
    if (pass) {
        if (*pass < 0) return std::unexpected(store::conversion_error("Integer", 36, "negative acquisition_pass"));
        // The range is tested before the narrowing cast. Without it a stored 256 would turn into
        // pass 0 without notice.
        if (*pass > 255) return std::unexpected(store::conversion_error("Integer", 36, "acquisition pass exceeds u8"));
        job.acquisition_pass = static_cast<std::uint8_t>(*pass);
    }

    CATALOG_READ(job.working_output_path, row.optional_text(14));
    // This flag is not a column; it is worked out from the two statuses and the working output
    // path. That is why those columns are read before the rest of the row.
    job.acquisition_resume_available = resume_available(job.status, job.acquisition_status, job.working_output_path);

    CATALOG_READ(job.id, row.text(0));
    CATALOG_READ(job.source_path, row.text(1));
    CATALOG_READ(job.source_kind, row.text(2));

    struct Count {
        int index;
        std::string_view name;
        std::uint64_t* target;
    };
    // Each entry ties a column index to its name for error messages and to the field that receives
    // it. When kJobColumns changes, these indexes have to move with it.
    const std::array<Count, 2> times{{{4, "created_at_ms", &job.created_at_ms}, {5, "updated_at_ms", &job.updated_at_ms}}};
    for (const Count& count : times) {
        std::int64_t value = 0;
        CATALOG_READ(value, row.integer(count.index));
        // SQLite integers are signed while the summary fields are unsigned, so the value passes
        // through nonnegative_i64 with its index and name instead of a plain cast.
        CATALOG_READ(*count.target, store::nonnegative_i64(value, count.index, count.name));
    }
    std::optional<std::int64_t> finished;
    CATALOG_READ(finished, row.optional_integer(6));
    CATALOG_READ(job.finished_at_ms, store::nonnegative_i64(finished, 6, "finished_at_ms"));
    const std::array<Count, 6> counts{{{7, "scanned_entries", &job.scanned_entries},
                                       {8, "bytes_examined", &job.bytes_examined},
                                       {9, "warning_count", &job.warning_count},
                                       {10, "item_count", &job.item_count},
                                       {11, "recoverable_count", &job.recoverable_count},
                                       {12, "total_bytes", &job.total_bytes}}};
    for (const Count& count : counts) {
        std::int64_t value = 0;
        CATALOG_READ(value, row.integer(count.index));
        CATALOG_READ(*count.target, store::nonnegative_i64(value, count.index, count.name));
    }

    CATALOG_READ(job.error_message, row.optional_text(13));
    CATALOG_READ(job.final_output_path, row.optional_text(15));

    struct OptionalCount {
        int index;
        std::string_view name;
        std::optional<std::uint64_t>* target;
    };
    // CATALOG_READ returns from the function it is expanded in, which here is the lambda and not
    // the decoder. The lambda therefore has its own CatalogResult, and the caller must test it and
    // pass the error on.
    auto read_optional_counts = [&row](std::span<const OptionalCount> list) -> CatalogResult<void> {
        for (const OptionalCount& count : list) {
            std::optional<std::int64_t> value;
            CATALOG_READ(value, row.optional_integer(count.index));
            CATALOG_READ(*count.target, store::nonnegative_i64(value, count.index, count.name));
        }
        return {};
    };
    const std::array<OptionalCount, 3> acquisition_counts{
        {{33, "acquisition_recovered_bytes", &job.acquisition_recovered_bytes},
         {34, "acquisition_unreadable_bytes", &job.acquisition_unreadable_bytes},
         {35, "acquisition_pending_bytes", &job.acquisition_pending_bytes}}};
    if (auto read = read_optional_counts(acquisition_counts); !read) return std::unexpected(read.error());

    CATALOG_READ(job.source_media_identity, row.optional_text(16));
    const std::array<OptionalCount, 1> media{{{17, "source_media_capacity_bytes", &job.source_media_capacity_bytes}}};
    if (auto read = read_optional_counts(media); !read) return std::unexpected(read.error());
    CATALOG_READ(job.source_volume_uuid, row.optional_text(18));
    const std::array<OptionalCount, 1> volume{{{19, "source_volume_capacity_bytes", &job.source_volume_capacity_bytes}}};
    if (auto read = read_optional_counts(volume); !read) return std::unexpected(read.error());

    // Capacities read through this helper may be absent but are held to a stricter check than the
    // plain counts. As above, the macro returns from the lambda, and the outer CATALOG_READ around
    // each call forwards the error.
    auto positive = [&row](int index, std::string_view name) -> CatalogResult<std::optional<std::int64_t>> {
        std::optional<std::int64_t> value;
        CATALOG_READ(value, row.optional_integer(index));
        return store::optional_positive_i64(value, index, name);
    };
    CATALOG_READ(job.output_directory_identity, row.optional_text(20));
    CATALOG_READ(job.output_media_identity, row.optional_text(21));
    CATALOG_READ(job.output_media_capacity_bytes, positive(22, "output_media_capacity_bytes"));
    CATALOG_READ(job.output_volume_uuid, row.optional_text(23));
    CATALOG_READ(job.output_volume_capacity_bytes, positive(24, "output_volume_capacity_bytes"));

    CATALOG_READ(job.acquisition_scope, row.optional_text(25));
    CATALOG_READ(job.acquisition_image_path, row.optional_text(26));
    CATALOG_READ(job.acquisition_map_path, row.optional_text(27));
    CATALOG_READ(job.acquisition_artifact_identity, row.optional_text(28));
    CATALOG_READ(job.acquisition_source_fingerprint, row.optional_text(29));
    CATALOG_READ(job.acquisition_source_capacity_bytes, positive(30, "acquisition_source_capacity_bytes"));
    CATALOG_READ(job.acquisition_source_volume_uuid, row.optional_text(31));
    return job;
}

#undef CATALOG_READ

// Writes the fields in a fixed order with camel-case keys. The source, output and acquisition
// identities, the image and map paths and their capacities are not written, so a reader of the
// JSON sees the progress of an acquisition but not what it is bound to.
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
    out.key("acquisitionStatus");
    // Uses the JSON spelling, not the column spelling. A job without an acquisition still gets the
    // key, with null as its value, so the shape of the object does not vary.
    if (job.acquisition_status) out.string(acquisition_status_json_text(*job.acquisition_status));
    else out.null();
    out.key("acquisitionRecoveredBytes").optional_unsigned(job.acquisition_recovered_bytes);
    out.key("acquisitionUnreadableBytes").optional_unsigned(job.acquisition_unreadable_bytes);
    out.key("acquisitionPendingBytes").optional_unsigned(job.acquisition_pending_bytes);
    out.key("acquisitionPass").optional_unsigned(job.acquisition_pass);
    out.key("acquisitionResumeAvailable").boolean(job.acquisition_resume_available);
    out.end_object();
}

}  // namespace

std::string job_summary_json(const JobSummary& summary) {
    json::Writer out;
    write_job_summary(out, summary);
    return out.take();
}

// One writer serves the whole array, and an empty list gives an empty JSON array.
std::string job_summaries_json(const std::vector<JobSummary>& summaries) {
    json::Writer out;
    out.begin_array();
    for (const JobSummary& summary : summaries) write_job_summary(out, summary);
    out.end_array();
    return out.take();
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

// SQLite keeps these settings per connection and not in the database file, so they have to be
// applied on each open. Foreign key enforcement in particular is normally off until a connection
// asks for it.
constexpr std::string_view kConnectionPragmas =
    "PRAGMA foreign_keys = ON;PRAGMA temp_store = MEMORY;PRAGMA synchronous = NORMAL;PRAGMA wal_autocheckpoint = "
    "1000;";

// A path without a parent, such as a bare file name, is a success with nothing to create. A
// directory that already exists is also a success, because create_directories does not report that
// as an error.
CatalogResult<void> create_parent_directory(const std::string& path) {
    const auto parent = oskavel_core::base::paths::parent(path);
    if (!parent || parent->empty()) return {};
    // The system would read the name only up to a NUL byte and create a directory nobody asked for.
    if (parent->find('\0') != std::string_view::npos) {
        return std::unexpected(CatalogError::filesystem(errors::from_errno(EINVAL)));
    }
    std::error_code error;
    // The overload with an error_code reports a failed creation through that argument instead of
    // an exception, so it can be returned as a CatalogError like other failures.
    std::filesystem::create_directories(std::filesystem::path(std::string(*parent)), error);
    if (error) return std::unexpected(CatalogError::filesystem(errors::from_errno(error.value())));
    return {};
}

// user_version is an integer that SQLite stores in the database file and leaves at 0 in a new one,
// so a fresh database starts with the first migration step.
CatalogResult<std::int64_t> read_user_version(store::Connection& connection) {
    auto statement = connection.prepare("PRAGMA user_version");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(CatalogError::database("PRAGMA user_version returned no row"));
    return statement->integer(0);
}

// steps[v] takes the schema from version v to v + 1. A database at version 2 with a target of 4
// runs steps[2] and then steps[3]; one already at the target runs nothing. The loop does not write
// user_version itself, so recording the new version is up to the SQL of the step.
CatalogResult<void> migrate(store::Connection& connection) {
    auto version = read_user_version(connection);
    if (!version) return std::unexpected(version.error());
    const auto steps = schema::migration_steps();
    for (std::int64_t v = *version; v != kSchemaVersion; ++v) {
        // The loop tests for inequality, not for "less than", so that a database newer than this
        // program also enters the body and is refused here before any step runs. A negative
        // version is refused in the same way, which keeps the index below within range.
        if (v < 0 || v > kSchemaVersion) return std::unexpected(CatalogError::unsupported_schema_version(v));
        const std::string& step = steps[static_cast<std::size_t>(v)];
        // Each step has a transaction of its own, so when a later step fails the earlier ones stay
        // applied and the next open continues from there.
        auto applied = connection.transaction([&]() { return connection.execute_batch(step); });
        if (!applied) return std::unexpected(applied.error());
    }
    return {};
}

}  // namespace

// Takes over a connection that must already be configured and migrated; open does that work before
// it calls this constructor. The clock is shared and read-only.
Catalog::Catalog(std::unique_ptr<store::Connection> connection, std::shared_ptr<const clock::Clock> clock)
    : connection_(std::move(connection)), clock_(std::move(clock)) {}

// Defined here, where store.hpp makes store::Connection a complete type, which unique_ptr needs in
// order to destroy it.
Catalog::Catalog(Catalog&&) noexcept = default;
Catalog& Catalog::operator=(Catalog&&) noexcept = default;
Catalog::~Catalog() = default;

CatalogResult<Catalog> Catalog::open(const std::string& path) {
    return open(path, std::make_shared<clock::SystemClock>());
}

// The order of the steps matters: the directory must exist before SQLite can create the file, the
// settings must be in place before the schema is touched, and the Catalog is built only once
// migration has succeeded.
CatalogResult<Catalog> Catalog::open(const std::string& path, std::shared_ptr<const clock::Clock> clock) {
    if (auto created = create_parent_directory(path); !created) return std::unexpected(created.error());
    auto connection = store::Connection::open(path);
    if (!connection) return std::unexpected(connection.error());
    // From here on every failure drops the connection, which closes it.
    store::Connection& db = **connection;
    // Set first, so that the statements after it wait up to 5 seconds for a lock held by another
    // connection instead of failing at once.
    if (auto set = db.set_busy_timeout_ms(5000); !set) return std::unexpected(set.error());
    if (auto set = db.execute_batch(std::string(kConnectionPragmas)); !set) return std::unexpected(set.error());
    {
        auto journal = db.prepare("PRAGMA journal_mode = WAL");
        if (!journal) return std::unexpected(journal.error());
        if (auto stepped = journal->step(); !stepped) return std::unexpected(stepped.error());
    }
    if (auto migrated = migrate(db); !migrated) return std::unexpected(migrated.error());
    return Catalog(std::move(*connection), std::move(clock));
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

CatalogResult<std::int64_t> Catalog::now_ms(std::string_view overflow_name) const {
    // The clock gives an unsigned value and SQLite stores a signed one. The name is used only to
    // label the error when the time does not fit.
    return store::to_sql_integer(clock_->now_unix_ms(), overflow_name);
}

namespace {

constexpr std::string_view kJobExists = "SELECT EXISTS(SELECT 1 FROM jobs WHERE id = ?1)";

// SELECT EXISTS yields one row holding 0 or 1 whether or not the job is there, so column 0 can be
// read without first testing for a missing row.
CatalogResult<bool> job_exists(store::Connection& connection, std::string_view job_id) {
    auto statement = connection.cached(kJobExists);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    auto exists = statement->integer(0);
    if (!exists) return std::unexpected(exists.error());
    return *exists != 0;
}

// One UPDATE of one job: ?1 is the job, `values` bind ?2 onwards. Zero changed rows means the job
// does not exist.
template <typename... Values>
CatalogResult<void> update_one_job(store::Connection& connection, std::string_view sql, std::string_view job_id,
                                   const Values&... values) {
    auto statement = connection.cached(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    // The fold below runs from left to right, so parameter numbers follow the order of the
    // arguments. In set_status the status text becomes ?2, the time ?3, the finish time ?4 and the
    // message ?5. Reordering arguments at a call site without changing its SQL would write values
    // to the wrong columns.
    int index = 2;
    (statement->bind(index++, values), ...);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(changed.error());
    return store::require_updated_job(*changed, job_id);
}

}  // namespace

// Turns a missing row into JobNotFound while a failing query keeps its own error, so callers can
// tell the two apart.
CatalogResult<void> Catalog::require_job(std::string_view job_id) {
    auto exists = job_exists(*connection_, job_id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
    return {};
}

// Runs the same query on the same connection, so if the caller has a transaction open, the check
// is part of it. It does not open one itself.
CatalogResult<void> Catalog::require_transaction_job(std::string_view job_id) { return require_job(job_id); }

// Moves the job up in lists ordered by updated_at_ms. It opens no transaction of its own, and an
// unknown job gives JobNotFound, so it also serves as an existence check.
CatalogResult<void> Catalog::touch_transaction_job(std::string_view job_id) {
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_, "UPDATE jobs SET updated_at_ms = ?2 WHERE id = ?1", job_id, *now);
}

// ---------------------------------------------------------------------------------------------
// Start-up maintenance

namespace {

// Together with kFinishedStatuses this divides the eight status texts into two groups without
// overlap. A new status must be added to one of them, or start-up maintenance and pruning will
// both pass it by.
constexpr std::string_view kActiveStatuses = "('queued', 'scanning', 'indexing', 'recovering')";
constexpr std::string_view kFinishedStatuses = "('ready', 'completed', 'cancelled', 'failed')";

}  // namespace

// Treats each job in an active status as cut off by an earlier exit, so it must run before this or
// another process starts work on the catalog. A job left at scanning with an acquisition at
// acquiring ends as failed and paused, which is a pair that resume_available accepts. The result
// counts the failed jobs, not the released claims.
CatalogResult<std::uint64_t> Catalog::mark_interrupted_jobs() {
    // Read once before the transaction, so an unusable time stops the call before anything is
    // written, and the jobs handled together share the same timestamp.
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    const std::string active(kActiveStatuses);
    return connection_->transaction([&]() -> CatalogResult<std::uint64_t> {
        // Claims and acquisitions are selected by the active status, which the last statement
        // changes: they go first.
        const std::string release_claims =
            "UPDATE results SET recovery_state = 'pending', recovery_claim_token = NULL, recovery_claimed_at_ms = "
            "NULL WHERE recovery_state = 'claimed' AND job_id IN (SELECT id FROM jobs WHERE status IN " +
            active + ")";
        const std::string pause_acquisitions =
            "UPDATE jobs SET acquisition_status = 'paused' WHERE acquisition_status IN ('queued', 'acquiring') AND "
            "status IN " +
            active;
        // The first statement puts claimed results back to pending and clears their token and
        // time; the second pauses acquisitions that were queued or running. Acquisitions already
        // completed or failed keep their status. The counts of changed rows are not used.
        for (const std::string* sql : {&release_claims, &pause_acquisitions}) {
            auto statement = connection_->prepare(*sql);
            if (!statement) return std::unexpected(statement.error());
            if (auto run = statement->execute(); !run) return std::unexpected(run.error());
        }
        // coalesce keeps a message that the job already carries, so the general interruption text
        // is filled in only where there was none.
        auto fail_jobs = connection_->prepare(
            "UPDATE jobs SET status = 'failed', updated_at_ms = ?1, finished_at_ms = ?1, error_message = "
            "coalesce(error_message, ?2) WHERE status IN " +
            active);
        if (!fail_jobs) return std::unexpected(fail_jobs.error());
        fail_jobs->bind(1, *now).bind(2, kInterruptedJobMessage);
        return fail_jobs->execute();
    });
}

// Deletes finished jobs for either of two reasons: they ended before the cutoff, or they fall
// outside the keep most recently updated ones. With keep at 2 and five candidates, the three
// oldest go even if they are newer than the cutoff. Jobs with an acquisition image path are exempt
// and do not use up places in the kept set.
CatalogResult<std::uint64_t> Catalog::prune_finished_jobs(std::uint64_t cutoff_ms, std::uint64_t keep) {
    if (keep > kMaxPruneKeep) return std::unexpected(CatalogError::invalid_page_size(keep, kMaxPruneKeep));
    auto cutoff = store::to_sql_integer(cutoff_ms, "retention cutoff");
    if (!cutoff) return std::unexpected(cutoff.error());
    const std::string finished(kFinishedStatuses);
    // SQLite allows OFFSET only after a LIMIT, and LIMIT -1 means no limit, so the inner query
    // returns everything after the first ?2 rows. The id settles ties between equal update times,
    // which keeps the choice repeatable. A finished job without a finish time can be removed only
    // by this second rule. With keep at 0 all candidates are removed.
    auto statement = connection_->prepare(
        "DELETE FROM jobs WHERE status IN " + finished +
        " AND acquisition_image_path IS NULL AND ((finished_at_ms IS NOT NULL AND finished_at_ms < ?1) OR id IN "
        "(SELECT id FROM jobs WHERE status IN " +
        finished +
        " AND acquisition_image_path IS NULL ORDER BY updated_at_ms DESC, id DESC LIMIT -1 OFFSET ?2))");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, *cutoff).bind(2, static_cast<std::int64_t>(keep));
    return statement->execute();
}

// ---------------------------------------------------------------------------------------------
// Jobs

CatalogResult<std::vector<JobSummary>> Catalog::query_jobs(std::string_view sql_tail,
                                                           std::optional<std::int64_t> limit) {
    // sql_tail becomes part of the statement text, so it must be fixed program text and not user
    // input. It must contain ?1 exactly when a limit is passed, because that is the only value
    // bound here.
    auto statement = connection_->cached("SELECT " + std::string(kJobColumns) + " FROM jobs " + std::string(sql_tail));
    if (!statement) return std::unexpected(statement.error());
    if (limit) statement->bind(1, *limit);
    std::vector<JobSummary> jobs;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto job = decode_job_summary(*statement);
        // One row that cannot be decoded fails the whole list; the rows decoded before it are
        // dropped.
        if (!job) return std::unexpected(job.error());
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

// The new row is read back through get_job, so the returned summary contains the values the
// database filled in for columns the INSERT does not name.
CatalogResult<JobSummary> Catalog::create_job(const CreateJob& job) {
    if (is_blank(job.id)) return invalid("job id cannot be empty");
    if (is_blank(job.source_path)) return invalid("job source path cannot be empty");
    if (is_blank(job.source_kind)) return invalid("job source kind cannot be empty");
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    {
        // ?4 is used twice, so a new job has equal creation and update times. The block ends the
        // INSERT statement before the read below begins.
        auto statement = connection_->cached(
            "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms) VALUES (?1, ?2, "
            "?3, 'queued', ?4, ?4)");
        if (!statement) return std::unexpected(statement.error());
        statement->bind(1, job.id).bind(2, job.source_path).bind(3, job.source_kind).bind(4, *now);
        if (auto inserted = statement->execute(); !inserted) return std::unexpected(inserted.error());
    }
    auto created = get_job(job.id);
    if (!created) return std::unexpected(created.error());
    // Covers the case that the row is no longer there when it is read back.
    if (!*created) return std::unexpected(CatalogError::job_not_found(job.id));
    return std::move(**created);
}

// Has three outcomes: an error, an empty optional for an unknown id, or the job. A missing job is
// not an error here, unlike in the methods that update one, so callers have to test the optional
// as well.
CatalogResult<std::optional<JobSummary>> Catalog::get_job(std::string_view job_id) {
    auto statement = connection_->cached("SELECT " + std::string(kJobColumns) + " FROM jobs WHERE id = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<JobSummary>();
    auto job = decode_job_summary(*statement);
    if (!job) return std::unexpected(job.error());
    return std::optional<JobSummary>(std::move(*job));
}

// A limit of 0 or above the maximum is refused and not clamped, so the caller learns that the page
// would differ from what was asked. Jobs with equal update times are ordered by id, which keeps
// the list stable.
CatalogResult<std::vector<JobSummary>> Catalog::list_jobs(std::uint64_t limit) {
    if (limit == 0 || limit > kMaxJobListLimit) {
        return std::unexpected(CatalogError::invalid_page_size(limit, kMaxJobListLimit));
    }
    return query_jobs("ORDER BY updated_at_ms DESC, id DESC LIMIT ?1", static_cast<std::int64_t>(limit));
}

// An unknown id gives false, not JobNotFound. The status is not looked at, so an active job is
// deleted just like a finished one.
CatalogResult<bool> Catalog::delete_job(std::string_view job_id) {
    auto statement = connection_->cached("DELETE FROM jobs WHERE id = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto deleted = statement->execute();
    if (!deleted) return std::unexpected(deleted.error());
    return *deleted == 1;
}

// Any status may follow any other; transitions are not checked. The message is replaced on each
// call, so passing none clears an older one.
CatalogResult<void> Catalog::set_status(std::string_view job_id, JobStatus status,
                                        const std::optional<std::string>& error_message) {
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    // Stays empty for an active status, which makes the CASE leave finished_at_ms alone. For a
    // finished status coalesce keeps the first finish time: ready at 1000 followed by completed at
    // 2000 leaves finished_at_ms at 1000 and sets updated_at_ms to 2000.
    const std::optional<std::int64_t> finished = is_finished(status) ? std::optional(*now) : std::nullopt;
    return update_one_job(*connection_,
                          "UPDATE jobs SET status = ?2, updated_at_ms = ?3, finished_at_ms = CASE WHEN ?4 IS NULL "
                          "THEN finished_at_ms ELSE coalesce(finished_at_ms, ?4) END, error_message = ?5 WHERE id = ?1",
                          job_id, job_status_text(status), *now, finished, error_message);
}

// The numbers are running totals that replace the stored ones, not amounts to add. All three are
// converted before the UPDATE, so one value that does not fit leaves the row as it was.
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
                          "updated_at_ms = ?5 WHERE id = ?1",
                          job_id, *scanned, *examined, *warnings, *now);
}

// Both columns are replaced on each call, so a missing path is stored as NULL and does not mean
// "keep the old one". Storing a working path has two effects elsewhere: a job with a complete
// image is no longer resumable, and bind_output_identity sees the output as partly bound and
// refuses it.
CatalogResult<void> Catalog::set_output_paths(std::string_view job_id,
                                              const std::optional<std::string>& working_output_path,
                                              const std::optional<std::string>& final_output_path) {
    if (working_output_path && is_blank(*working_output_path)) return invalid("working output path cannot be empty");
    if (final_output_path && is_blank(*final_output_path)) return invalid("final output path cannot be empty");
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(
        *connection_,
        "UPDATE jobs SET working_output_path = ?2, final_output_path = ?3, updated_at_ms = ?4 WHERE id = ?1", job_id,
        working_output_path, final_output_path, *now);
}

// The identity must already be in normalized form, because nothing is trimmed or lower-cased here.
// Unlike the bind methods, a second call overwrites the earlier value. bind_acquisition depends on
// the capacity stored here.
CatalogResult<void> Catalog::set_source_media_identity(std::string_view job_id, std::string_view media_identity,
                                                       std::uint64_t capacity_bytes) {
    if (!valid_media_identity(media_identity) || capacity_bytes == 0) return invalid("source media identity is invalid");
    auto capacity = store::to_sql_integer(capacity_bytes, "source media capacity");
    if (!capacity) return std::unexpected(capacity.error());
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_,
                          "UPDATE jobs SET source_media_identity = ?2, source_media_capacity_bytes = ?3, "
                          "updated_at_ms = ?4 WHERE id = ?1",
                          job_id, media_identity, *capacity, *now);
}

// Expects a UUID that is already lower case; one with capitals is refused and not converted. The
// UUID and its capacity are written in one UPDATE, so they always belong together.
CatalogResult<void> Catalog::set_source_volume_identity(std::string_view job_id, std::string_view volume_uuid,
                                                        std::uint64_t capacity_bytes) {
    if (!valid_normalized_volume_uuid(volume_uuid) || capacity_bytes == 0) {
        return invalid("source volume identity is invalid");
    }
    auto capacity = store::to_sql_integer(capacity_bytes, "source volume capacity");
    if (!capacity) return std::unexpected(capacity.error());
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_,
                          "UPDATE jobs SET source_volume_uuid = ?2, source_volume_capacity_bytes = ?3, "
                          "updated_at_ms = ?4 WHERE id = ?1",
                          job_id, volume_uuid, *capacity, *now);
}

// ---------------------------------------------------------------------------------------------
// Output and acquisition bindings

namespace {

// "unix:DEV:INODE" (or "windows:A:B"), trimmed and lower-cased; none when it has another shape.
std::optional<std::string> normalize_directory_identity(std::string_view value) {
    // Counted in bytes before trimming, so surrounding blanks use up part of the 128.
    if (value.size() > 128) return std::nullopt;
    for (char c : value) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    std::string normalized = text::ascii_lowercase(text::trim(value));
    const std::size_t first = normalized.find(':');
    if (first == std::string::npos) return std::nullopt;
    // Exactly two colons are required. In "unix:1A:2F" they are at 4 and 7, so after lower-casing
    // the device is the two characters from 5, "1a", and the node is the rest from 8, "2f". A
    // third colon makes the shape invalid.
    const std::size_t second = normalized.find(':', first + 1);
    if (second == std::string::npos || normalized.find(':', second + 1) != std::string::npos) return std::nullopt;
    const std::string_view platform = std::string_view(normalized).substr(0, first);
    const std::string_view device = std::string_view(normalized).substr(first + 1, second - first - 1);
    const std::string_view node = std::string_view(normalized).substr(second + 1);
    if (platform != "unix" && platform != "windows") return std::nullopt;
    // Emptiness is tested separately because all_lower_hex accepts an empty part, as in
    // "unix::2f".
    if (device.empty() || node.empty() || !all_lower_hex(device) || !all_lower_hex(node)) return std::nullopt;
    return normalized;
}

// A NUL byte is refused because system calls would read the path only up to it, and a relative
// path because its meaning would change with the working directory. Whether the file exists is not
// checked here.
bool valid_artifact_path(std::string_view path) {
    return !path.empty() && path.size() <= 4096 && path.find('\0') == std::string_view::npos &&
           oskavel_core::base::paths::is_absolute(path);
}

// 1 to 256 bytes of UTF-8 without C0 or C1 control characters or DEL.
bool valid_artifact_identity(std::string_view identity) {
    if (identity.empty() || identity.size() > 256) return false;
    // Steps by whole characters, not bytes, because bytes 0x80 to 0x9F also occur inside valid
    // longer characters. U+00C0 is stored as C3 80 and passes, while the control character U+0085,
    // stored as C2 85, is refused.
    for (std::size_t offset = 0; offset < identity.size();) {
        const text::Decoded decoded = text::decode_at(identity, offset);
        if (!decoded.valid) return false;
        if (decoded.code_point < 0x20 || (decoded.code_point >= 0x7F && decoded.code_point <= 0x9F)) return false;
        offset += decoded.length;
    }
    return true;
}

}  // namespace

// Binds the output path and identity once. Repeating the call with the same values succeeds
// without a write, different values are refused, and the fields are written only when none of the
// six columns is set. Reading and writing share one transaction, so the decision rests on the row
// that is then updated.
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
    // The normalized text is what gets checked, compared with the stored value and written, so a
    // repeat that differs only in case or outer blanks still counts as the same volume.
    const std::string volume = text::ascii_lowercase(text::trim(fields.volume_uuid));
    if (!valid_normalized_volume_uuid(volume)) return invalid("output volume UUID is invalid");
    if (fields.volume_capacity_bytes == 0) return invalid("output volume capacity must be positive");
    auto media_capacity = store::to_sql_integer(fields.media_capacity_bytes, "output media capacity");
    if (!media_capacity) return std::unexpected(media_capacity.error());
    auto volume_capacity = store::to_sql_integer(fields.volume_capacity_bytes, "output volume capacity");
    if (!volume_capacity) return std::unexpected(volume_capacity.error());

    return connection_->transaction([&]() -> CatalogResult<void> {
        std::array<std::optional<std::string>, 4> stored_texts;
        std::array<std::optional<std::int64_t>, 2> stored_capacities;
        {
            // The block ends the SELECT before the UPDATE on the same row is run.
            auto current = connection_->prepare(
                "SELECT working_output_path, output_directory_identity, output_media_identity, "
                "output_media_capacity_bytes, output_volume_uuid, output_volume_capacity_bytes FROM jobs WHERE id = "
                "?1");
            if (!current) return std::unexpected(current.error());
            current->bind(1, job_id);
            auto row = current->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
            // These are positions in the SELECT above, not in kJobColumns. The capacities at 3 and
            // 5 are integers and are read by the second loop.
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
        // A NULL column arrives as an empty optional, which is unequal to any value, so a partly
        // bound row cannot pass as the same and falls through to the test below.
        const bool same = stored_texts[0] == std::string(working_output_path) && stored_texts[1] == *directory &&
                          stored_texts[2] == *media && stored_texts[3] == volume &&
                          stored_capacities[0] == *media_capacity && stored_capacities[1] == *volume_capacity;
        // Leaves updated_at_ms untouched, so a repeated call does not move the job in the lists.
        if (same) return {};
        // One filled column is enough to refuse, which prevents a mix of an old path and a new
        // identity.
        bool any_bound = stored_capacities[0] || stored_capacities[1];
        for (const auto& value : stored_texts) any_bound = any_bound || value.has_value();
        if (any_bound) return invalid("output path and identity are already partially or fully bound");

        auto now = now_ms();
        if (!now) return std::unexpected(now.error());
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

// Ties a job to one image file, map file and source, with the same bind-once rule as
// bind_output_identity. The source media identity has to be set first. Binding also puts the
// acquisition into its starting state, from which update_acquisition_progress goes on.
CatalogResult<void> Catalog::bind_acquisition(std::string_view job_id, const AcquisitionBindingFields& fields) {
    if (fields.scope != "physical_device" && fields.scope != "logical_volume") {
        return invalid("acquisition scope is invalid");
    }
    if (!valid_artifact_path(fields.image_path) || !valid_artifact_path(fields.map_path)) {
        return invalid("acquisition artifact path is invalid");
    }
    if (fields.image_path == fields.map_path) return invalid("acquisition image and map paths must differ");
    if (!valid_artifact_identity(fields.artifact_identity)) return invalid("acquisition artifact identity is invalid");
    // Here the fingerprint must already be normalized. A malformed one gives nullopt and one with
    // capitals or blanks gives a different text, so both compare unequal and are refused instead
    // of being corrected.
    if (normalize_media_identity(fields.source_fingerprint) != fields.source_fingerprint) {
        return invalid("acquisition source fingerprint is invalid");
    }
    if (fields.source_capacity_bytes == 0) return invalid("acquisition source capacity must be positive");
    // The volume UUID and the scope have to agree: a physical device must come without one, and a
    // logical volume must have one in normalized form.
    const bool volume_ok = fields.scope == "physical_device"
                               ? !fields.source_volume_uuid.has_value()
                               : fields.source_volume_uuid && valid_normalized_volume_uuid(*fields.source_volume_uuid);
    if (!volume_ok) return invalid("acquisition logical-volume identity is invalid");

    return connection_->transaction([&]() -> CatalogResult<void> {
        std::optional<std::int64_t> media_capacity;
        std::array<std::optional<std::string>, 6> stored_texts;  // scope, image, map, identity, fingerprint, uuid
        std::optional<std::int64_t> stored_capacity;
        {
            auto current = connection_->prepare(
                "SELECT source_media_capacity_bytes, acquisition_scope, acquisition_image_path, acquisition_map_path, "
                "acquisition_artifact_identity, acquisition_source_fingerprint, acquisition_source_capacity_bytes, "
                "acquisition_source_volume_uuid FROM jobs WHERE id = ?1");
            if (!current) return std::unexpected(current.error());
            current->bind(1, job_id);
            auto row = current->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
            auto capacity = current->optional_integer(0);
            if (!capacity) return std::unexpected(capacity.error());
            media_capacity = *capacity;
            // Column 6 is the bound capacity and is read separately as an integer, so the text
            // positions skip from 5 to 7. The order matches the note on stored_texts.
            const std::array<int, 6> text_columns{1, 2, 3, 4, 5, 7};
            for (std::size_t i = 0; i < text_columns.size(); ++i) {
                auto value = current->optional_text(text_columns[i]);
                if (!value) return std::unexpected(value.error());
                stored_texts[i] = std::move(*value);
            }
            auto bound_capacity = current->optional_integer(6);
            if (!bound_capacity) return std::unexpected(bound_capacity.error());
            stored_capacity = *bound_capacity;
        }
        // An empty capacity is taken as the sign that set_source_media_identity has not been
        // called for this job.
        if (!media_capacity) return invalid("source media identity must be bound before acquisition");
        if (*media_capacity < 1) return invalid("source media capacity must be positive");
        auto capacity = store::to_sql_integer(fields.source_capacity_bytes, "acquisition source capacity");
        if (!capacity) return std::unexpected(capacity.error());

        // The last comparison is between two optionals, so a physical device with no UUID stored
        // and none given still counts as equal.
        const bool same = stored_texts[0] == fields.scope && stored_texts[1] == fields.image_path &&
                          stored_texts[2] == fields.map_path && stored_texts[3] == fields.artifact_identity &&
                          stored_texts[4] == fields.source_fingerprint && stored_capacity == *capacity &&
                          stored_texts[5] == fields.source_volume_uuid;
        // Returning here keeps the progress of an acquisition that is already under way; the
        // UPDATE below would reset it to queued with nothing recovered.
        if (same) return {};
        bool any_bound = stored_capacity.has_value();
        for (const auto& value : stored_texts) any_bound = any_bound || value.has_value();
        if (any_bound) return invalid("acquisition artifacts are already partially or fully bound");

        auto now = now_ms();
        if (!now) return std::unexpected(now.error());
        // ?7 fills both the source capacity and the pending bytes. For a source of 1000 bytes the
        // row starts with 0 recovered, 0 unreadable and 1000 pending, so the three add up to the
        // capacity, which is the rule each later progress update has to meet.
        auto update = connection_->prepare(
            "UPDATE jobs SET acquisition_scope = ?2, acquisition_image_path = ?3, acquisition_map_path = ?4, "
            "acquisition_artifact_identity = ?5, acquisition_source_fingerprint = ?6, "
            "acquisition_source_capacity_bytes = ?7, acquisition_source_volume_uuid = ?8, acquisition_status = "
            "'queued', acquisition_recovered_bytes = 0, acquisition_unreadable_bytes = 0, acquisition_pending_bytes = "
            "?7, acquisition_pass = 0, updated_at_ms = ?9 WHERE id = ?1");
        if (!update) return std::unexpected(update.error());
        update->bind(1, job_id)
            .bind(2, fields.scope)
            .bind(3, fields.image_path)
            .bind(4, fields.map_path)
            .bind(5, fields.artifact_identity)
            .bind(6, fields.source_fingerprint)
            .bind(7, *capacity)
            .bind(8, fields.source_volume_uuid)
            .bind(9, *now);
        auto changed = update->execute();
        if (!changed) return std::unexpected(changed.error());
        return store::require_updated_job(*changed, job_id);
    });
}

// Replaces the acquisition's counters, status and pass as one set. The job's own status is not
// changed; that is done with set_status.
CatalogResult<void> Catalog::update_acquisition_progress(std::string_view job_id, AcquisitionJobStatus status,
                                                         std::uint64_t recovered_bytes, std::uint64_t unreadable_bytes,
                                                         std::uint64_t pending_bytes, std::uint8_t pass) {
    // Accepts passes 0 to 16.
    if (pass >= 17) return invalid("acquisition pass exceeds the safety limit");
    std::uint64_t accounted = 0;
    // The sum is checked for overflow because a wrapped total could happen to equal the capacity
    // and pass the comparison below.
    if (__builtin_add_overflow(recovered_bytes, unreadable_bytes, &accounted) ||
        __builtin_add_overflow(accounted, pending_bytes, &accounted)) {
        return std::unexpected(CatalogError::integer_overflow("acquisition accounted bytes"));
    }
    std::int64_t capacity = 0;
    {
        // The condition on the image path means that a job without a bound acquisition is reported
        // as JobNotFound, just like an unknown id. The UPDATE at the end repeats it, so a job that
        // disappears in between is noticed there.
        auto statement = connection_->cached(
            "SELECT acquisition_source_capacity_bytes FROM jobs WHERE id = ?1 AND acquisition_image_path IS NOT "
            "NULL");
        if (!statement) return std::unexpected(statement.error());
        statement->bind(1, job_id);
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
        auto value = statement->integer(0);
        if (!value) return std::unexpected(value.error());
        capacity = *value;
    }
    if (capacity < 1) return invalid("acquisition source capacity must be positive");
    // Each byte of the source must be recovered, unreadable or pending. With a capacity of 1000,
    // 700 + 50 + 250 is accepted, while 700 + 50 + 200 gives 950 and is refused. The cast follows
    // the check for a capacity of at least 1, so a negative number cannot turn into a large
    // unsigned one.
    if (accounted != static_cast<std::uint64_t>(capacity)) {
        return invalid("acquisition progress does not cover the complete source");
    }
    // Each part is at most the sum, and the sum equals a positive signed capacity, so the three
    // values are already known to fit; the conversions give the signed form needed for binding.
    auto recovered = store::to_sql_integer(recovered_bytes, "acquisition recovered bytes");
    if (!recovered) return std::unexpected(recovered.error());
    auto unreadable = store::to_sql_integer(unreadable_bytes, "acquisition unreadable bytes");
    if (!unreadable) return std::unexpected(unreadable.error());
    auto pending = store::to_sql_integer(pending_bytes, "acquisition pending bytes");
    if (!pending) return std::unexpected(pending.error());
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    return update_one_job(*connection_,
                          "UPDATE jobs SET acquisition_status = ?2, acquisition_recovered_bytes = ?3, "
                          "acquisition_unreadable_bytes = ?4, acquisition_pending_bytes = ?5, acquisition_pass = ?6, "
                          "updated_at_ms = ?7 WHERE id = ?1 AND acquisition_image_path IS NOT NULL",
                          job_id, acquisition_status_column_text(status), *recovered, *unreadable, *pending,
                          static_cast<std::int64_t>(pass), *now);
}

// Selects by the acquisition status alone, so a listed job is not necessarily resumable: right
// after resume_acquisition_job it is at scanning with its acquisition still paused. Callers should
// look at acquisition_resume_available. The query has no parameter, hence no limit to bind.
CatalogResult<std::vector<JobSummary>> Catalog::list_paused_acquisition_jobs() {
    return query_jobs("WHERE acquisition_status = 'paused' ORDER BY updated_at_ms DESC, id DESC", std::nullopt);
}

// Puts a stopped job back to scanning. The acquisition status is left as it is, so whoever
// continues the work can still see whether to go on reading a paused source or to use a complete
// image.
CatalogResult<void> Catalog::resume_acquisition_job(std::string_view job_id) {
    auto job = get_job(job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
    // Checked on the decoded summary first, so that a job that exists but cannot continue gets a
    // clear reason instead of JobNotFound from the UPDATE.
    if (!(*job)->acquisition_resume_available) return invalid("this acquisition has no safely resumable stage");
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    // The WHERE clause tests the resume rule again on the current row, so a job that changed since
    // it was read is not restarted; zero rows change and the call fails. Clearing finished_at_ms
    // matters because set_status keeps an existing finish time, and the resumed run would
    // otherwise end with the old one.
    return update_one_job(*connection_,
                          "UPDATE jobs SET status = 'scanning', updated_at_ms = ?2, finished_at_ms = NULL, "
                          "error_message = NULL WHERE id = ?1 AND status IN ('cancelled', 'failed') AND "
                          "(acquisition_status = 'paused' OR (acquisition_status IN ('completed', "
                          "'completed_with_unreadable_regions') AND working_output_path IS NULL))",
                          job_id, *now);
}

}  // namespace oskavel_desktop::catalog
