/*
 * Runs SQL on the catalog's SQLite database and turns SQLite's status codes and column values into
 * results or catalog errors. A connection hands out statements, either from a cache keyed by their
 * text or prepared for one use; the caller binds values, steps, reads the row and lets the
 * statement go, which gives it back or finalises it. The two share the cache entry's in-use flag,
 * and a statement keeps a pointer to its connection, so no statement may outlive the connection it
 * came from. The helpers at the end range-check integers and turn a missing row or an unexpected
 * change count into a job-not-found error.
 */
#include "domain/catalog/store.hpp"

#include <sqlite3.h>

#include "base/text.hpp"
#include "domain/catalog/log_writes.hpp"

#include <limits>
#include <thread>
#include <utility>

namespace oskavel_desktop::catalog::store {

namespace {

// The top of SQLite's signed 64-bit range, 9223372036854775807; to_sql_integer compares with it
// before it casts.
constexpr std::int64_t kMaxSqlInteger = std::numeric_limits<std::int64_t>::max();

// The names end up in error texts. SQLITE_NULL has no case of its own and takes the default.
std::string_view storage_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& connection, sqlite3_stmt* statement, bool* in_use)
    : connection_(&connection), statement_(statement), in_use_(in_use) {}

// Taking the pointer away from `other` makes its destructor return at once. Otherwise both objects
// would reset the statement, and the first to go would mark the cache entry free while the second
// still used it.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      in_use_(other.in_use_),
      bind_status_(other.bind_status_) {}

// A null `in_use_` means the statement belongs to this object alone and is finalised. A cached one
// stays prepared and is only made ready for its next user.
Statement::~Statement() {
    if (statement_ == nullptr) return;
    if (in_use_ == nullptr) {
        sqlite3_finalize(statement_);
        return;
    }
    // Reset ends the run, so an unfinished SELECT no longer holds its read open. Its status
    // repeats the last step's failure, which step() has already reported, so it is ignored.
    sqlite3_reset(statement_);
    // Reset keeps the bindings. Clearing them drops pointers to borrowed text that may soon be
    // gone, and keeps a value from leaking into the next use of the same SQL.
    sqlite3_clear_bindings(statement_);
    *in_use_ = false;
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may change
// or disappear straight afterwards.
Statement& Statement::bind(int index, std::string_view text) {
    const int status = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    // Only the first failure is kept: if parameter 2 fails and parameter 3 succeeds, step() still
    // reports the failure of 2.
    if (bind_status_ == SQLITE_OK) bind_status_ = status;
    return *this;
}

Statement& Statement::bind_borrowed(int index, std::string_view text) {
    // An empty view may have no data at all, which SQLite would take for NULL.
    const char* bytes = text.data() != nullptr ? text.data() : "";
    const int status = sqlite3_bind_text64(statement_, index, bytes, text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (bind_status_ == SQLITE_OK) bind_status_ = status;
    return *this;
}

// The string inside the optional is what gets borrowed, so the optional itself has to stay
// unchanged until the reset.
Statement& Statement::bind_borrowed(int index, const std::optional<std::string>& text) {
    return text ? bind_borrowed(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, std::int64_t value) {
    const int status = sqlite3_bind_int64(statement_, index, value);
    if (bind_status_ == SQLITE_OK) bind_status_ = status;
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
    const int status = sqlite3_bind_null(statement_, index);
    if (bind_status_ == SQLITE_OK) bind_status_ = status;
    return *this;
}

// A failed bind stops the statement from running at all. Its text comes from the stored code,
// because the connection's own message may by now describe a later call.
CatalogResult<bool> Statement::step() {
    if (bind_status_ != SQLITE_OK) return std::unexpected(CatalogError::database(sqlite3_errstr(bind_status_)));
    const int status = sqlite3_step(statement_);
    if (status == SQLITE_ROW) return true;
    if (status == SQLITE_DONE) return false;
    return std::unexpected(connection_->last_error());
}

// Rows produced on the way, such as those of a RETURNING clause, are stepped over and dropped. The
// count is the connection's figure for its latest INSERT, UPDATE or DELETE, so it means something
// only when this statement is one of those; after a SELECT it would still be an earlier
// statement's number.
CatalogResult<std::uint64_t> Statement::execute() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
    }
    return static_cast<std::uint64_t>(sqlite3_changes64(connection_->db_));
}

std::string_view Statement::storage_type(int index) const {
    return storage_type_name(sqlite3_column_type(statement_, index));
}

// For text in an integer column called size at index 2 this gives "Invalid column type Text at
// index: 2, name: size". The readers call it before any conversion of the value, while the stored
// type can still be asked for.
CatalogError Statement::type_error(int index) const {
    const char* name = sqlite3_column_name(statement_, index);
    return CatalogError::database("Invalid column type " + std::string(storage_type(index)) + " at index: " +
                                  std::to_string(index) + ", name: " + (name != nullptr ? name : ""));
}

CatalogResult<std::string> Statement::text(int index) const {
    auto view = text_view(index);
    if (!view) return std::unexpected(view.error());
    return std::string(*view);
}

// The readers take each column's value once and read it through the value: every column accessor
// of SQLite's would look the column up again. SQLite calls such values unprotected, which matters
// only to a connection that several threads use at once, and this one never is (see Connection).
CatalogResult<std::string_view> Statement::text_view(int index) const {
    return text_of(sqlite3_column_value(statement_, index), index);
}

// The type is checked first because sqlite3_value_text would quietly turn a number into text. The
// size is asked for after the text, since fetching the text may convert its encoding and so change
// the byte count. Building the view from that size keeps NUL bytes inside the text.
CatalogResult<std::string_view> Statement::text_of(sqlite3_value* value, int index) const {
    if (sqlite3_value_type(value) != SQLITE_TEXT) return std::unexpected(type_error(index));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const int size = sqlite3_value_bytes(value);
    if (bytes == nullptr) return std::string_view();
    return std::string_view(bytes, static_cast<std::size_t>(size));
}

// On failure `out` keeps its former content.
CatalogResult<void> Statement::read_text(int index, std::string& out) const {
    auto view = text_view(index);
    if (!view) return std::unexpected(view.error());
    out.assign(*view);
    return {};
}

// NULL empties `out` and counts as success; a value that is neither NULL nor text fails and leaves
// `out` as it was.
CatalogResult<void> Statement::read_optional_text(int index, std::optional<std::string>& out) const {
    sqlite3_value* value = sqlite3_column_value(statement_, index);
    if (sqlite3_value_type(value) == SQLITE_NULL) {
        out.reset();
        return {};
    }
    auto view = text_of(value, index);
    if (!view) return std::unexpected(view.error());
    // Assigning to a string that is already there reuses its capacity, which saves allocations
    // when one object is filled row after row.
    if (out) {
        out->assign(*view);
    } else {
        out.emplace(*view);
    }
    return {};
}

CatalogResult<std::optional<std::string>> Statement::optional_text(int index) const {
    std::optional<std::string> out;
    if (auto read = read_optional_text(index, out); !read) return std::unexpected(read.error());
    return out;
}

CatalogResult<std::int64_t> Statement::integer(int index) const {
    return integer_of(sqlite3_column_value(statement_, index), index);
}

// No conversion is made: a stored Real of 3.0 fails just as text does.
CatalogResult<std::int64_t> Statement::integer_of(sqlite3_value* value, int index) const {
    if (sqlite3_value_type(value) != SQLITE_INTEGER) return std::unexpected(type_error(index));
    return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

// NULL is a successful, empty result; the error is kept for values of another type.
CatalogResult<std::optional<std::int64_t>> Statement::optional_integer(int index) const {
    sqlite3_value* value = sqlite3_column_value(statement_, index);
    if (sqlite3_value_type(value) == SQLITE_NULL) return std::optional<std::int64_t>();
    auto read = integer_of(value, index);
    if (!read) return std::unexpected(read.error());
    return std::optional<std::int64_t>(*read);
}

// read_columns casts SQLite's type number straight to Storage, so the two numberings have to
// agree.
static_assert(static_cast<int>(Statement::Storage::Integer) == SQLITE_INTEGER &&
              static_cast<int>(Statement::Storage::Real) == SQLITE_FLOAT &&
              static_cast<int>(Statement::Storage::Text) == SQLITE_TEXT &&
              static_cast<int>(Statement::Storage::Blob) == SQLITE_BLOB &&
              static_cast<int>(Statement::Storage::Null) == SQLITE_NULL);

// Only the field that matches the storage class is written. In a span reused from row to row the
// other fields still hold an earlier row's values, and an old text view may point at memory SQLite
// has released, so look at `storage` before reading either. The span must not be longer than the
// row.
void Statement::read_columns(std::span<Column> out) const {
    for (std::size_t i = 0; i < out.size(); ++i) {
        sqlite3_value* value = sqlite3_column_value(statement_, static_cast<int>(i));
        Column& column = out[i];
        const int type = sqlite3_value_type(value);
        column.storage = static_cast<Storage>(type);
        if (type == SQLITE_INTEGER) {
            column.integer = sqlite3_value_int64(value);
        } else if (type == SQLITE_TEXT) {
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
            const int size = sqlite3_value_bytes(value);
            column.text = bytes == nullptr ? std::string_view() : std::string_view(bytes, static_cast<std::size_t>(size));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Connection

CatalogResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, bool create) {
    // c_str() ends at the first NUL, so a path of "a", NUL, "b" would otherwise open the file "a".
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(CatalogError::database("catalog path contains a NUL byte"));
    }
    sqlite3* db = nullptr;
    // Read-write, create, URI file names, and no mutex of SQLite's own: the application's lock
    // already serialises every use of the connection. Opened through the catalog's file layer,
    // which gathers the log's writes (log_writes.hpp).
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    auto layer = log_writes::vfs_name();
    if (!layer) return std::unexpected(layer.error());
    const int status = sqlite3_open_v2(path.c_str(), &db, flags, *layer);
    if (status != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. Its message belongs to
        // that connection, so it is copied before the close; closing a null pointer does nothing.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(status);
        sqlite3_close_v2(db);
        return std::unexpected(CatalogError::database(std::move(message)));
    }
    // Failures now carry their detailed codes. OK, ROW and DONE, which the checks here compare
    // with, keep their values.
    sqlite3_extended_result_codes(db, 1);
    // The constructor is private, out of reach of std::make_unique.
    return std::unique_ptr<Connection>(new Connection(db));
}

// Cached statements are finalised first, because sqlite3_close_v2 keeps a connection alive for as
// long as one of its statements exists.
Connection::~Connection() {
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.statement);
    sqlite3_close_v2(db_);
}

CatalogError Connection::last_error() const { return CatalogError::database(sqlite3_errmsg(db_)); }

// The lookup takes the view as it is, without building a string, and the text must match exactly:
// a different space makes another entry.
CatalogResult<Statement> Connection::cached(std::string_view sql) {
    auto found = cache_.find(sql);
    if (found != cache_.end()) {
        // A statement is never shared between two uses at once; a nested use of the same text
        // gets a statement of its own.
        if (found->second.in_use) return prepare(sql);
        found->second.in_use = true;
        return Statement(*this, found->second.statement, &found->second.in_use);
    }
    sqlite3_stmt* statement = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long and used often.
    // With no tail pointer asked for, anything after the first statement in `sql` is ignored.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK) {
        return std::unexpected(last_error());
    }
    // The entry starts out in use, since the statement returned here is its first user. That
    // statement keeps the address of the flag inside the map, which stays valid as the map grows
    // because unordered_map does not move its elements on a rehash.
    auto [entry, inserted] = cache_.emplace(std::string(sql), Cached{statement, true});
    return Statement(*this, statement, &entry->second.in_use);
}

CatalogResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
        return std::unexpected(last_error());
    }
    return Statement(*this, statement, nullptr);
}

// SQLite stops at the first statement that fails. Earlier ones keep their effect unless a
// surrounding transaction is rolled back.
CatalogResult<void> Connection::execute_batch(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

CatalogResult<void> Connection::set_busy_timeout_ms(int milliseconds) {
    // Without a handler SQLite reports a held lock as busy straight away.
    if (milliseconds <= 0) {
        if (sqlite3_busy_handler(db_, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_error());
        return {};
    }
    busy_limit_ = std::chrono::milliseconds(milliseconds);
    if (sqlite3_busy_handler(db_, &Connection::on_busy, this) != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

// With no limit set, on_busy never gives up, so the calling thread can block for as long as the
// other connection keeps its lock.
void Connection::wait_while_busy() {
    busy_limit_.reset();
    sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

// SQLite passes the number of earlier calls for the same wait, so 0 marks a new one and restarts
// the clock. Returning 1 asks for another try, 0 lets the statement fail as busy. With a limit of
// 5 ms it sleeps about 1 ms per call until 5 ms have passed; time is measured instead of counting
// tries because a sleep may last longer than asked.
int Connection::on_busy(void* self, int tries) {
    // SQLite's own wait sleeps ever longer between tries, up to 100 ms, so a writer beside a run of
    // short transactions on another connection (a deletion's batches) kept missing the gaps between
    // them and waited for several. A try costs a few microseconds; every millisecond finds a gap
    // soon after it opens.
    auto& connection = *static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) connection.busy_since_ = now;
    if (connection.busy_limit_ && now - connection.busy_since_ >= *connection.busy_limit_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

// A new limit of -1 asks for the current one and changes nothing.
int Connection::max_parameters() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

std::string Connection::log_path() const {
    const char* database = sqlite3_db_filename(db_, "main");
    if (database == nullptr || *database == '\0') return {};
    // sqlite3_filename_wal accepts only a name that SQLite itself supplied, so it gets the pointer
    // from sqlite3_db_filename and not a copy. The result is a path; the log need not exist there.
    const char* log = sqlite3_filename_wal(database);
    return log == nullptr ? std::string() : std::string(log);
}

// SQLite turns autocommit off at BEGIN and on again when the transaction ends, including when an
// error ends it.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The outcome of ROLLBACK is dropped: transaction() already holds the error or exception it will
// pass on.
void Connection::rollback_quietly() {
    // A failed statement may already have ended the transaction; ROLLBACK outside one would only
    // add a second error.
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Helpers

CatalogError conversion_error(std::string_view storage_type, int index, std::string_view text) {
    return CatalogError::database("Conversion error from type " + std::string(storage_type) +
                                  " at index: " + std::to_string(index) + ", " + std::string(text));
}

// 0 passes and -1 fails; the column's name appears in the message, as in "negative size".
CatalogResult<std::uint64_t> nonnegative_i64(std::int64_t value, int index, std::string_view column) {
    if (value < 0) return std::unexpected(conversion_error("Integer", index, "negative " + std::string(column)));
    return static_cast<std::uint64_t>(value);
}

CatalogResult<std::optional<std::uint64_t>> nonnegative_i64(std::optional<std::int64_t> value, int index,
                                                            std::string_view column) {
    if (!value) return std::optional<std::uint64_t>();
    auto checked = nonnegative_i64(*value, index, column);
    if (!checked) return std::unexpected(checked.error());
    return std::optional<std::uint64_t>(*checked);
}

// Both 0 and -1 fail, while 1 is the smallest value let through.
CatalogResult<std::optional<std::int64_t>> optional_positive_i64(std::optional<std::int64_t> value, int index,
                                                                 std::string_view column) {
    if (value && *value < 1) {
        return std::unexpected(conversion_error("Integer", index, "non-positive " + std::string(column)));
    }
    return value;
}

CatalogResult<std::int64_t> to_sql_integer(std::uint64_t value, std::string_view name) {
    // The comparison is made unsigned, before the cast: 9223372036854775808 is refused here, where
    // a cast would have made it negative.
    if (value > static_cast<std::uint64_t>(kMaxSqlInteger)) return std::unexpected(CatalogError::integer_overflow(name));
    return static_cast<std::int64_t>(value);
}

bool is_blank(std::string_view value) { return oskavel_core::base::text::trim(value).empty(); }

std::unexpected<CatalogError> invalid(std::string_view reason) {
    return std::unexpected(CatalogError::invalid_argument(reason));
}

// The statement comes back already standing on its first row, so the caller reads columns without
// stepping; another step would leave that row. The id is bound as a copy, so it need not outlive
// the call. On a failure the statement is destroyed here and its cache entry becomes free again.
CatalogResult<Statement> job_row(Connection& connection, std::string_view sql, std::string_view job_id) {
    auto statement = connection.cached(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
    return std::move(*statement);
}

CatalogResult<bool> exists(Connection& connection, std::string_view sql, std::string_view job_id) {
    // EXISTS answers with a row whether or not the job is there.
    auto statement = job_row(connection, sql, job_id);
    if (!statement) return std::unexpected(statement.error());
    auto answer = statement->integer(0);
    if (!answer) return std::unexpected(answer.error());
    // A job that is absent gives a row holding 0, hence false. The job-not-found error of job_row
    // would appear only if `sql` returned no row at all.
    return *answer != 0;
}

// This looks at the count after the write has run and undoes nothing itself. Inside
// Connection::transaction, returning the error from the body is what rolls the write back.
CatalogResult<void> require_updated_job(std::uint64_t changed, std::string_view job_id) {
    if (changed != 1) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
    return {};
}

}  // namespace oskavel_desktop::catalog::store
