// The catalog's hold on SQLite: the one connection with its cache of prepared statements, statement
// use that always resets, column readers that turn bad stored values into row-conversion failures,
// and the transaction rules every multi-statement write follows.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "domain/catalog/errors.hpp"
#include "domain/catalog/results.hpp"

// The row reader of the decoders: assigns a read value to `target`, or returns its error from the
// enclosing function.
#define CATALOG_READ(target, expression)                                \
    do {                                                                \
        auto read_value_ = (expression);                                \
        if (!read_value_) return std::unexpected(read_value_.error()); \
        target = std::move(*read_value_);                              \
    } while (false)

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace oskavel_desktop::catalog::store {

class Connection;

// One prepared statement for the length of one use. Bind errors are kept and reported by the
// first step, so binding reads as a plain list.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    Statement& bind_null(int index);
    // Text that stays unchanged and in place until the statement is reset, which SQLite then reads
    // where it lies instead of copying it.
    Statement& bind_borrowed(int index, std::string_view text);
    Statement& bind_borrowed(int index, const std::string& text) { return bind_borrowed(index, std::string_view(text)); }
    Statement& bind_borrowed(int index, const std::optional<std::string>& text);

    // true while a row is available.
    CatalogResult<bool> step();
    // Runs to completion and returns the number of rows the statement changed.
    CatalogResult<std::uint64_t> execute();

    // --- the current row; `name` is only for error texts
    // SQLite's storage class of a column: "Null", "Integer", "Real", "Text" or "Blob".
    std::string_view storage_type(int index) const;
    CatalogResult<std::string> text(int index) const;
    // The same text where SQLite keeps it, valid until the next step or reset.
    CatalogResult<std::string_view> text_view(int index) const;
    // The text (or its absence) assigned to `out`, which keeps its buffer.
    CatalogResult<void> read_text(int index, std::string& out) const;
    CatalogResult<void> read_optional_text(int index, std::optional<std::string>& out) const;
    CatalogResult<std::optional<std::string>> optional_text(int index) const;
    CatalogResult<std::int64_t> integer(int index) const;
    CatalogResult<std::optional<std::int64_t>> optional_integer(int index) const;

    // A column of the current row as SQLite holds it: its storage class, and its integer or its
    // text (valid until the next step or reset). Nothing is checked; a decoder that reads every
    // column of many rows takes them all at once and reads any value it cannot take again through
    // the checked readers above, which word the failure.
    enum class Storage { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
    struct Column {
        Storage storage = Storage::Null;
        std::int64_t integer = 0;
        std::string_view text;
    };
    // The first out.size() columns.
    void read_columns(std::span<Column> out) const;

private:
    friend class Connection;
    // `in_use` is the cache entry's flag, or null for a statement prepared for one use.
    Statement(Connection& connection, sqlite3_stmt* statement, bool* in_use);
    CatalogError type_error(int index) const;
    CatalogResult<std::string_view> text_of(sqlite3_value* value, int index) const;
    CatalogResult<std::int64_t> integer_of(sqlite3_value* value, int index) const;

    Connection* connection_;
    sqlite3_stmt* statement_;
    bool* in_use_;
    int bind_status_ = 0;
};

// The catalog's one connection. It is opened without SQLite's own mutexes, which would only repeat
// a lock we already take: the application reaches its catalog through one sync::Mutex (the state's
// handle), and every use, from whichever thread (a command, a scan's batch writer), holds that lock
// for its length, so one thread at a time ever uses the connection and its statements.
class Connection {
public:
    // Opens the file with the catalog's flags, creating it unless `create` is false; fails with
    // SQLite's text.
    static CatalogResult<std::unique_ptr<Connection>> open(const std::string& path, bool create = true);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // A statement from the cache keyed by its text, prepared on first use.
    CatalogResult<Statement> cached(std::string_view sql);
    // A statement prepared for this use only.
    CatalogResult<Statement> prepare(std::string_view sql);
    // A batch of statements without parameters.
    CatalogResult<void> execute_batch(const std::string& sql);
    // While another connection holds the file's lock, try again every millisecond for up to
    // `milliseconds` (0: fail at once), or, after wait_while_busy(), for as long as it is held.
    CatalogResult<void> set_busy_timeout_ms(int milliseconds);
    void wait_while_busy();
    bool in_transaction() const;
    // The most parameters one statement may have, as this SQLite was built.
    int max_parameters() const;
    // Where the write-ahead log of the main database lies; empty for a database without a file.
    std::string log_path() const;

    // "BEGIN IMMEDIATE", the body, "COMMIT"; rolled back on the body's first failure, when the body
    // throws (the exception then goes on) and on a failed COMMIT that left the transaction open.
    template <typename Body>
    auto transaction(Body&& body) -> decltype(body()) {
        if (auto begun = execute_batch("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
        // Left open, the transaction would make every later BEGIN fail.
        auto result = [&] {
            try {
                return body();
            } catch (...) {
                rollback_quietly();
                throw;
            }
        }();
        if (!result) {
            rollback_quietly();
            return result;
        }
        if (auto committed = execute_batch("COMMIT"); !committed) {
            rollback_quietly();
            return std::unexpected(committed.error());
        }
        return result;
    }

    CatalogError last_error() const;

private:
    friend class Statement;
    explicit Connection(sqlite3* db) : db_(db) {}
    void rollback_quietly();
    static int on_busy(void* self, int tries);

    struct Cached {
        sqlite3_stmt* statement = nullptr;
        bool in_use = false;
    };

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    sqlite3* db_;
    // The busy wait's limit (none: no limit) and when the wait under way began.
    std::optional<std::chrono::milliseconds> busy_limit_;
    std::chrono::steady_clock::time_point busy_since_;
    std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
};

// A stored value the program cannot take: "Conversion error from type {storage} at index: {i}, {text}".
CatalogError conversion_error(std::string_view storage_type, int index, std::string_view text);

// Stored signed values as the unsigned counts they are; negative ones fail the row.
CatalogResult<std::uint64_t> nonnegative_i64(std::int64_t value, int index, std::string_view column);
CatalogResult<std::optional<std::uint64_t>> nonnegative_i64(std::optional<std::int64_t> value, int index,
                                                            std::string_view column);
// Absent stays absent; a present value below 1 fails the row.
CatalogResult<std::optional<std::int64_t>> optional_positive_i64(std::optional<std::int64_t> value, int index,
                                                                 std::string_view column);

// The value SQLite can store, or IntegerOverflow naming it.
CatalogResult<std::int64_t> to_sql_integer(std::uint64_t value, std::string_view name);

// The evidence as the catalog writes it: a compact array of strings with nothing to unescape, read
// without building a document. None for anything else (escapes, spacing, bad UTF-8, another
// shape), which the full parser then reads the same way and words its errors for. A tampered
// catalog can hold any bytes here.
std::optional<std::vector<std::string>> plain_evidence_lines(std::string_view stored);
// The same into `lines`, which keeps its buffer; false (and `lines` undefined) for anything else.
bool read_plain_evidence_lines(std::string_view stored, std::vector<std::string>& lines);

// The twenty columns, qualified by the alias r, that every query returning found files selects.
std::string_view result_columns();
// One row selected with result_columns().
CatalogResult<CatalogItem> decode_catalog_item(const Statement& row);
// The same into `decoded`, which is left partly filled on failure.
CatalogResult<void> decode_catalog_item_into(const Statement& row, CatalogItem& decoded);

// Nothing but white space (or nothing at all).
bool is_blank(std::string_view value);
// An InvalidArgument failure with one of the fixed reason texts.
std::unexpected<CatalogError> invalid(std::string_view reason);

// `sql` with ?1 bound to the job, stepped onto the job's row; the job was not found when there is
// none.
CatalogResult<Statement> job_row(Connection& connection, std::string_view sql, std::string_view job_id);

// A "SELECT EXISTS(…)" statement with ?1 bound to the job: its answer.
CatalogResult<bool> exists(Connection& connection, std::string_view sql, std::string_view job_id);

// The current row's first N columns as counts; a negative one fails the row under its name.
template <std::size_t N>
CatalogResult<std::array<std::uint64_t, N>> read_counts(const Statement& row,
                                                        const std::array<std::string_view, N>& names) {
    std::array<std::uint64_t, N> counts{};
    for (std::size_t i = 0; i < N; ++i) {
        const int index = static_cast<int>(i);
        std::int64_t value = 0;
        CATALOG_READ(value, row.integer(index));
        CATALOG_READ(counts[i], nonnegative_i64(value, index, names[i]));
    }
    return counts;
}

// Success when exactly one row changed; the job was not found otherwise.
CatalogResult<void> require_updated_job(std::uint64_t changed, std::string_view job_id);

// One UPDATE of one job: ?1 is the job, `values` bind ?2 onwards. Zero changed rows means the job
// does not exist.
template <typename... Values>
CatalogResult<void> update_one_job(Connection& connection, std::string_view sql, std::string_view job_id,
                                   const Values&... values) {
    auto statement = connection.cached(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    int index = 2;
    (statement->bind(index++, values), ...);
    auto changed = statement->execute();
    if (!changed) return std::unexpected(changed.error());
    return require_updated_job(*changed, job_id);
}

}  // namespace oskavel_desktop::catalog::store
