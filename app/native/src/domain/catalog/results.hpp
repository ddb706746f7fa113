// Found files as the catalog keeps them: their recovery state, the texts their enumerations are
// stored as, their JSON forms, and the filters, cursors and full-text search that page through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "domain/catalog/errors.hpp"
#include "found_files/models.hpp"

namespace oskavel_desktop::catalog {

namespace models = oskavel_core::found_files::models;

inline constexpr std::uint64_t kMaxResultPageSize = 1000;
inline constexpr std::size_t kMaxSearchWords = 16;

enum class RecoveryState { NotRequested, Pending, Claimed, Recovered, Failed, Skipped };

// The texts the catalog stores ("not_requested", "existing_file", …); they differ from the JSON
// spellings for the origin and the recovery state.
std::string_view database_value(RecoveryState state);
std::string_view database_value(models::Confidence confidence);
std::string_view database_value(models::RecoveryOrigin origin);
std::string_view database_value(models::PreviewKind kind);
std::optional<RecoveryState> recovery_state_from_database_value(std::string_view text);
std::optional<models::Confidence> confidence_from_database(std::string_view text);
std::optional<models::RecoveryOrigin> origin_from_database(std::string_view text);
std::optional<models::PreviewKind> preview_from_database(std::string_view text);
// "notRequested", "pending", …
std::string_view json_spelling(RecoveryState state);

// A row's place in its job's results: its row_id, which only grows. 0 is the start.
struct ResultCursor {
    std::uint64_t row_id = 0;
    bool operator==(const ResultCursor&) const = default;
};

struct ResultRecovery {
    RecoveryState state = RecoveryState::NotRequested;
    std::optional<std::string> error;
    std::optional<std::string> destination_path;
    std::uint64_t attempts = 0;
    std::optional<std::uint64_t> claimed_at_ms;
    bool operator==(const ResultRecovery&) const = default;
};

// One stored found file as the catalog hands it out.
struct CatalogItem {
    ResultCursor cursor;
    models::RecoveryItem item;
    ResultRecovery recovery;
    // Why the found file can no longer be saved, set by a reader that found it gone; never stored,
    // as the drive that holds it may come back.
    std::optional<std::string> unavailable;
    bool operator==(const CatalogItem&) const = default;
};

struct InsertItemsCounts {
    std::uint64_t attempted = 0;
    std::uint64_t inserted = 0;     // found files the job did not have yet
    std::uint64_t recoverable = 0;  // inserted ones that may be recovered
    std::uint64_t total_bytes = 0;  // sizes of the inserted ones
    bool operator==(const InsertItemsCounts&) const = default;
};

// A found file as its row stores it: the integers SQLite can hold and the evidence as JSON.
struct ItemRow {
    std::int64_t size = 0;
    std::optional<std::int64_t> modified_unix_ms;
    std::string evidence_json;
};

// Fills `row` from `item`, reusing its buffer; refused when a value cannot be stored.
CatalogResult<void> encode_item_row(const models::RecoveryItem& item, ItemRow& row);

struct ResultFilter {
    std::optional<std::string> category;
    std::optional<models::Confidence> confidence;
    std::optional<std::string> search;
    std::optional<bool> recoverable;
    // Files a quick scan found where they still lie are hidden unless asked for.
    bool include_existing_files = false;
    bool operator==(const ResultFilter&) const = default;
};

struct ResultPage {
    std::vector<CatalogItem> results;
    ResultCursor next_cursor;
    bool has_more = false;
};

struct ResultSummary {
    std::uint64_t item_count = 0;
    std::uint64_t recoverable_count = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const ResultSummary&) const = default;
};

void write_json(oskavel_core::base::json::Writer& out, const ResultRecovery& recovery);
void write_json(oskavel_core::base::json::Writer& out, const CatalogItem& item);
std::string to_json(const ResultRecovery& recovery);
std::string to_json(const CatalogItem& item);
std::string to_json(const ResultPage& page);
std::string to_json(const ResultSummary& summary);

// From a request: an object (unknown keys skipped, repeated keys refused) or an array of four or
// five values in field order.
oskavel_core::base::json::Result<ResultFilter> read_result_filter(const oskavel_core::base::json::Value& value);
// A non-negative integer of at most 64 bits.
oskavel_core::base::json::Result<ResultCursor> read_result_cursor(const oskavel_core::base::json::Value& value);

// The full-text query for a search: its first 16 words (runs of non-white-space), each a quoted
// prefix term, joined by AND; none when the text has no word. No character can act as an operator,
// and none ends the expression early: a NUL inside a word is written as the space the tokenizer
// would split it at anyway.
std::optional<std::string> build_fts_query(std::string_view search);

// A statement being built: its text and its positional parameters in order.
struct SqlStatement {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t>> parameters;
};

// The stored format kinds that a category of the results screen shows: "photo" is still and raw
// images, "other" is other and project files, and any other word is the kind of that name.
std::vector<std::string_view> category_kinds(std::string_view category);

// Appends the filter's conditions other than its search.
void append_result_filters(SqlStatement& statement, const ResultFilter& filter);
// The page and summary statements exactly as the catalog runs them.
CatalogResult<SqlStatement> result_page_statement(std::string_view job_id, const ResultFilter& filter,
                                                  ResultCursor cursor, std::uint64_t limit);
SqlStatement result_summary_statement(std::string_view job_id, const ResultFilter& filter);

}  // namespace oskavel_desktop::catalog
