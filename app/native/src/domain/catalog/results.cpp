// Found-file rows of the catalog: the batch insert with the job's totals, the row decoder, the
// result pages, filters, full-text search and summaries, and their JSON forms.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/catalog/store.hpp"

namespace oskavel_desktop::catalog {

namespace json = oskavel_core::base::json;
namespace text = oskavel_core::base::text;
using store::Statement;

// ---------------------------------------------------------------------------------------------
// Stored enumeration texts

namespace {

constexpr std::array<std::string_view, 6> kRecoveryStateValues{"not_requested", "pending", "claimed",
                                                               "recovered",     "failed",  "skipped"};
constexpr std::array<std::string_view, 6> kRecoveryStateSpellings{"notRequested", "pending", "claimed",
                                                                  "recovered",    "failed",  "skipped"};
constexpr std::array<std::string_view, 3> kConfidenceValues{"high", "medium", "low"};
constexpr std::array<std::string_view, 4> kOriginValues{"existing_file", "office_checkpoint", "carved",
                                                        "filesystem_undelete"};
constexpr std::array<std::string_view, 5> kPreviewValues{"image", "video", "text", "document", "unsupported"};

template <typename E, std::size_t N>
std::optional<E> from_values(const std::array<std::string_view, N>& values, std::string_view stored) {
    for (std::size_t i = 0; i < N; ++i) {
        if (values[i] == stored) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view database_value(RecoveryState state) { return kRecoveryStateValues[static_cast<std::size_t>(state)]; }
std::string_view database_value(models::Confidence confidence) {
    return kConfidenceValues[static_cast<std::size_t>(confidence)];
}
std::string_view database_value(models::RecoveryOrigin origin) {
    return kOriginValues[static_cast<std::size_t>(origin)];
}
std::string_view database_value(models::PreviewKind kind) { return kPreviewValues[static_cast<std::size_t>(kind)]; }

std::optional<RecoveryState> recovery_state_from_database_value(std::string_view stored) {
    return from_values<RecoveryState>(kRecoveryStateValues, stored);
}
std::optional<models::Confidence> confidence_from_database(std::string_view stored) {
    return from_values<models::Confidence>(kConfidenceValues, stored);
}
std::optional<models::RecoveryOrigin> origin_from_database(std::string_view stored) {
    return from_values<models::RecoveryOrigin>(kOriginValues, stored);
}
std::optional<models::PreviewKind> preview_from_database(std::string_view stored) {
    return from_values<models::PreviewKind>(kPreviewValues, stored);
}

std::string_view json_spelling(RecoveryState state) {
    return kRecoveryStateSpellings[static_cast<std::size_t>(state)];
}

// ---------------------------------------------------------------------------------------------
// JSON forms

void write_json(json::Writer& out, const ResultRecovery& recovery) {
    out.begin_object();
    out.key("state").string(json_spelling(recovery.state));
    out.key("error").optional_string(recovery.error);
    out.key("destinationPath").optional_string(recovery.destination_path);
    out.key("attempts").unsigned_integer(recovery.attempts);
    out.key("claimedAtMs").optional_unsigned(recovery.claimed_at_ms);
    out.end_object();
}

void write_json(json::Writer& out, const CatalogItem& item) {
    out.begin_object();
    out.key("cursor").unsigned_integer(item.cursor.row_id);
    out.key("item");
    models::write_json(out, item.item);
    out.key("recovery");
    write_json(out, item.recovery);
    if (item.unavailable) out.key("unavailable").string(*item.unavailable);
    out.end_object();
}

std::string to_json(const ResultRecovery& recovery) {
    json::Writer out;
    write_json(out, recovery);
    return out.take();
}

std::string to_json(const CatalogItem& item) {
    json::Writer out;
    write_json(out, item);
    return out.take();
}

std::string to_json(const ResultPage& page) {
    json::Writer out;
    out.begin_object().key("results").begin_array();
    for (const CatalogItem& item : page.results) write_json(out, item);
    out.end_array();
    out.key("nextCursor").unsigned_integer(page.next_cursor.row_id);
    out.key("hasMore").boolean(page.has_more);
    out.end_object();
    return out.take();
}

std::string to_json(const ResultSummary& summary) {
    json::Writer out;
    out.begin_object();
    out.key("itemCount").unsigned_integer(summary.item_count);
    out.key("recoverableCount").unsigned_integer(summary.recoverable_count);
    out.key("totalBytes").unsigned_integer(summary.total_bytes);
    out.end_object();
    return out.take();
}

json::Result<ResultFilter> read_result_filter(const json::Value& value) {
    ResultFilter filter;
    // Arrays of four leave "includeExistingFiles" off; shorter ones are refused below.
    const json::Record record{"struct ResultFilter", json::Duplicates::Refuse, json::UnknownKeys::Ignore, true};
    auto confidence = [](const json::Value& v) { return models::read_optional_confidence(v); };
    // May be left out (false), but null is no answer.
    const json::Field include_existing{"includeExistingFiles", true, [&filter](const json::Value& v) -> json::Result<void> {
                                           auto flag = json::as_bool(v);
                                           if (!flag) return json::fail(std::move(flag.error()));
                                           filter.include_existing_files = *flag;
                                           return {};
                                       }};
    if (value.kind == json::Kind::Array && (value.items.size() < 4 || value.items.size() > 5)) {
        return json::fail(json::invalid_length(value.items.size(), "struct ResultFilter with 4 or 5 elements", value.end));
    }
    auto read = json::read_record(value, record,
                                  {json::field("category", filter.category),
                                   json::field("confidence", filter.confidence, confidence),
                                   json::field("search", filter.search), json::field("recoverable", filter.recoverable),
                                   include_existing});
    if (!read) return json::fail(std::move(read.error()));
    return filter;
}

json::Result<ResultCursor> read_result_cursor(const json::Value& value) {
    auto row_id = json::as_u64(value);
    if (!row_id) return json::fail(std::move(row_id.error()));
    return ResultCursor{*row_id};
}

// ---------------------------------------------------------------------------------------------
// Search and filters

std::optional<std::string> build_fts_query(std::string_view search) {
    std::string query;
    std::size_t words = 0;
    std::size_t offset = 0;
    while (offset < search.size() && words < kMaxSearchWords) {
        // Skip white space, then take the run up to the next white space.
        const text::Decoded first = text::decode_at(search, offset);
        if (first.valid && text::is_unicode_whitespace(first.code_point)) {
            offset += first.length;
            continue;
        }
        std::size_t end = offset;
        while (end < search.size()) {
            const text::Decoded next = text::decode_at(search, end);
            if (next.valid && text::is_unicode_whitespace(next.code_point)) break;
            end += next.length;
        }
        if (words++ > 0) query += " AND ";
        query += '"';
        for (char c : search.substr(offset, end - offset)) {
            if (c == '"') query += '"';
            // The full-text parser ends its text at a NUL; the tokenizer splits a word there as it
            // does at a space, so a space stands in for it and the term means the same.
            query += c == '\0' ? ' ' : c;
        }
        query += "\"*";
        offset = end;
    }
    if (words == 0) return std::nullopt;
    return query;
}

std::vector<std::string_view> category_kinds(std::string_view category) {
    if (category == "photo") return {"still-image", "raw-image"};
    if (category == "other") return {"other", "project"};
    return {category};
}

void append_result_filters(SqlStatement& statement, const ResultFilter& filter) {
    if (!filter.include_existing_files) statement.sql += " AND r.origin != 'existing_file'";
    if (filter.category) {
        // The list, its totals and a select-all recovery all come through here, so a file counted
        // under a category is also listed and recovered under it.
        const auto kinds = category_kinds(*filter.category);
        statement.sql += kinds.size() == 1 ? " AND r.category = ?" : " AND r.category IN (?";
        for (std::size_t i = 1; i < kinds.size(); ++i) statement.sql += i + 1 < kinds.size() ? ", ?" : ", ?)";
        for (std::string_view kind : kinds) statement.parameters.emplace_back(std::string(kind));
    }
    if (filter.confidence) {
        statement.sql += " AND r.confidence = ?";
        statement.parameters.emplace_back(std::string(database_value(*filter.confidence)));
    }
    if (filter.recoverable) {
        statement.sql += " AND r.recoverable = ?";
        statement.parameters.emplace_back(std::int64_t{*filter.recoverable ? 1 : 0});
    }
}

namespace {

// Every query that returns found files selects exactly these columns; the decoder reads them by
// these indexes.
constexpr std::string_view kResultColumns =
    "\n    r.row_id,\n    r.item_id,\n    r.source_path,\n    r.display_name,\n    r.extension,\n    r.format_id,"
    "\n    r.format_name,\n    r.category,\n    r.size,\n    r.modified_unix_ms,\n    r.confidence,\n    r.origin,"
    "\n    r.preview_kind,\n    r.recoverable,\n    r.evidence_json,\n    r.recovery_state,\n    r.recovery_error,"
    "\n    r.recovery_destination_path,\n    r.recovery_attempts,\n    r.recovery_claimed_at_ms\n";

std::optional<std::string> fts_query_of(const ResultFilter& filter) {
    return filter.search ? build_fts_query(*filter.search) : std::nullopt;
}

void bind_all(Statement& statement, const SqlStatement& built) {
    int index = 1;
    for (const auto& parameter : built.parameters) {
        std::visit([&](const auto& value) { statement.bind(index, value); }, parameter);
        ++index;
    }
}

// The rows of a search: the full-text matches in row order, each looked up in `results` by its row
// id, from the cursor on. Joined the other way round, SQLite would walk the job's rows and evaluate
// MATCH for each of them; asked for the set of matches first, it would collect them all and look
// each up in an index before the table. The walk is kept within the job's first and last rows, so
// that other jobs' matches before and after them are skipped in the index instead of looked up one
// by one.
void append_search_rows(SqlStatement& statement, std::string_view job_id, std::string fts_query, std::int64_t after) {
    statement.sql +=
        " FROM result_search s CROSS JOIN results r ON r.row_id = s.rowid WHERE result_search MATCH ?"
        " AND s.rowid > max(?, (SELECT min(row_id) FROM results WHERE job_id = ?) - 1)"
        " AND s.rowid <= (SELECT max(row_id) FROM results WHERE job_id = ?) AND r.job_id = ?";
    statement.parameters.emplace_back(std::move(fts_query));
    statement.parameters.emplace_back(after);
    statement.parameters.emplace_back(std::string(job_id));
    statement.parameters.emplace_back(std::string(job_id));
    statement.parameters.emplace_back(std::string(job_id));
}

}  // namespace

CatalogResult<SqlStatement> result_page_statement(std::string_view job_id, const ResultFilter& filter,
                                                  ResultCursor cursor, std::uint64_t limit) {
    auto after = store::to_sql_integer(cursor.row_id, "result cursor");
    if (!after) return std::unexpected(after.error());
    SqlStatement statement;
    auto fts_query = fts_query_of(filter);
    const bool fts_order = fts_query.has_value();
    statement.sql = "SELECT " + std::string(kResultColumns);
    if (fts_query) {
        // A search page stops once it is full, having looked at no match past its last row.
        append_search_rows(statement, job_id, std::move(*fts_query), *after);
    } else {
        statement.sql += " FROM results r WHERE r.job_id = ? AND r.row_id > ?";
        statement.parameters.emplace_back(std::string(job_id));
        statement.parameters.emplace_back(*after);
    }
    append_result_filters(statement, filter);
    // Rows come only while the job is there, in the same read: the page needs no read of its own
    // to find the job unless it comes back empty or fails before its first row (a search's match
    // can fail before this is tested, so such errors look for the job first).
    statement.sql += " AND EXISTS (SELECT 1 FROM jobs WHERE id = ? AND deleting = 0)";
    statement.parameters.emplace_back(std::string(job_id));
    statement.sql += fts_order ? " ORDER BY s.rowid ASC LIMIT ?" : " ORDER BY r.row_id ASC LIMIT ?";
    statement.parameters.emplace_back(static_cast<std::int64_t>(limit + 1));
    return statement;
}

SqlStatement result_summary_statement(std::string_view job_id, const ResultFilter& filter) {
    SqlStatement statement;
    statement.sql =
        "SELECT count(*), coalesce(sum(CASE WHEN r.recoverable = 1 THEN 1 ELSE 0 END), 0), coalesce(sum(r.size), 0)";
    if (auto fts_query = fts_query_of(filter)) {
        append_search_rows(statement, job_id, std::move(*fts_query), 0);  // from the start
    } else {
        statement.sql += " FROM results r WHERE r.job_id = ?";
        statement.parameters.emplace_back(std::string(job_id));
    }
    append_result_filters(statement, filter);
    return statement;
}

// ---------------------------------------------------------------------------------------------
// Rows

std::string_view store::result_columns() { return kResultColumns; }

std::optional<std::vector<std::string>> store::plain_evidence_lines(std::string_view stored) {
    std::vector<std::string> lines;
    if (!read_plain_evidence_lines(stored, lines)) return std::nullopt;
    return lines;
}

namespace {

// Bytes a plain line may not hold, eight at a time: control characters and backslashes (and
// quotes, which end it), and whether any byte is outside ASCII.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }
std::uint64_t stops(std::uint64_t word) {
    // Bytes below 0x20 (ASCII bytes only; the others are reported apart), quotes, backslashes.
    const std::uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHighs;
    return below_space | zero_bytes(word ^ ('"' * kOnes)) | zero_bytes(word ^ ('\\' * kOnes));
}

}  // namespace

bool store::read_plain_evidence_lines(std::string_view stored, std::vector<std::string>& lines) {
    if (stored.size() < 2 || stored.front() != '[' || stored.back() != ']') return false;
    lines.clear();
    if (stored.size() == 2) return true;
    // Each line has its two quotes and no others, so the list is sized once.
    lines.reserve(static_cast<std::size_t>(std::count(stored.begin(), stored.end(), '"')) / 2);
    const char* const end = stored.data() + stored.size() - 1;  // the closing bracket
    const char* at = stored.data() + 1;
    for (;;) {
        if (*at != '"') return false;
        const char* const start = ++at;
        // Up to the first byte that is not plain text, whole words at a time while they fit.
        std::uint64_t high = 0;
        while (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, 8);
            if (stops(word) != 0) break;
            high |= word;
            at += 8;
        }
        for (; at < end; ++at) {
            const auto c = static_cast<unsigned char>(*at);
            if (c == '"') break;
            if (c < 0x20 || c == '\\') return false;
            high |= c;
        }
        if (at == end) return false;
        const std::string_view line(start, static_cast<std::size_t>(at - start));
        // A line of ASCII alone needs no UTF-8 check.
        if ((high & kHighs) != 0 && !text::is_valid_utf8(line)) return false;
        lines.emplace_back(line);
        // Past the closing quote: the closing bracket, or a comma and the next string.
        if (++at == end) return true;
        if (*at != ',') return false;
        ++at;
    }
}

CatalogResult<CatalogItem> store::decode_catalog_item(const Statement& row) {
    CatalogItem decoded;
    if (auto read = decode_catalog_item_into(row, decoded); !read) return std::unexpected(read.error());
    return decoded;
}

namespace {

constexpr std::size_t kResultColumnCount = 20;

// The evidence of the row read before on a page, as stored, and the lines read from it: files of
// one kind share their evidence, and a row with the same text takes a copy of those lines instead
// of reading them again. The lines stay where they are while the page is read.
struct EvidenceMemo {
    std::string text;
    const std::vector<std::string>* lines = nullptr;
};

// A row as the catalog writes it, read without any check that could fail being worded: false as
// soon as a value is not what the catalog stores (another storage class, a negative count, an
// unknown word, evidence that is not a list of strings), for the checked reading to find and word.
// A page reads every column of its rows, and this is most of its time.
bool decode_stored_row(const Statement& row, CatalogItem& decoded, EvidenceMemo* memo) {
    using Storage = Statement::Storage;
    std::array<Statement::Column, kResultColumnCount> columns;
    row.read_columns(columns);
    auto text = [&](std::size_t i, std::string& out) {
        if (columns[i].storage != Storage::Text) return false;
        out.assign(columns[i].text);
        return true;
    };
    auto optional_text = [&](std::size_t i, std::optional<std::string>& out) {
        if (columns[i].storage == Storage::Null) {
            out.reset();
            return true;
        }
        if (columns[i].storage != Storage::Text) return false;
        if (out) {
            out->assign(columns[i].text);
        } else {
            out.emplace(columns[i].text);
        }
        return true;
    };
    auto count = [&](std::size_t i, std::uint64_t& out) {
        if (columns[i].storage != Storage::Integer || columns[i].integer < 0) return false;
        out = static_cast<std::uint64_t>(columns[i].integer);
        return true;
    };
    auto optional_count = [&](std::size_t i, std::optional<std::uint64_t>& out) {
        if (columns[i].storage == Storage::Null) {
            out.reset();
            return true;
        }
        std::uint64_t value = 0;
        if (!count(i, value)) return false;
        out = value;
        return true;
    };
    auto word = [&]<typename E>(std::size_t i, std::optional<E> (*from)(std::string_view), E& out) {
        if (columns[i].storage != Storage::Text) return false;
        const auto value = from(columns[i].text);
        if (!value) return false;
        out = *value;
        return true;
    };

    models::RecoveryItem& item = decoded.item;
    if (!count(0, decoded.cursor.row_id) || !text(1, item.id) || !text(2, item.source_path) ||
        !text(3, item.display_name) || !optional_text(4, item.extension) || !optional_text(5, item.format_id) ||
        !text(6, item.format_name) || !text(7, item.kind) || !count(8, item.size) ||
        !optional_count(9, item.modified_unix_ms) || !word(10, confidence_from_database, item.confidence) ||
        !word(11, origin_from_database, item.origin) || !word(12, preview_from_database, item.preview_kind) ||
        columns[13].storage != Storage::Integer || columns[14].storage != Storage::Text ||
        !word(15, recovery_state_from_database_value, decoded.recovery.state) ||
        !optional_text(16, decoded.recovery.error) || !optional_text(17, decoded.recovery.destination_path) ||
        !count(18, decoded.recovery.attempts) || !optional_count(19, decoded.recovery.claimed_at_ms)) {
        return false;
    }
    item.recoverable = columns[13].integer != 0;
    const std::string_view evidence = columns[14].text;
    if (memo != nullptr && memo->lines != nullptr && evidence == memo->text) {
        item.evidence = *memo->lines;
    } else if (!store::read_plain_evidence_lines(evidence, item.evidence)) {
        auto parsed = json::parse(evidence);
        if (!parsed) return false;
        auto lines = json::as_strings(*parsed);
        if (!lines) return false;
        item.evidence = std::move(*lines);
    }
    if (memo != nullptr) {
        if (memo->lines == nullptr || evidence != memo->text) memo->text.assign(evidence);
        memo->lines = &item.evidence;
    }
    return true;
}

// The same row with every value checked in turn, the first failure worded.
CatalogResult<void> decode_checked_row(const Statement& row, CatalogItem& decoded) {
    using store::conversion_error;
    using store::nonnegative_i64;
    using store::plain_evidence_lines;
    // Read in place: these texts are only looked up, never kept.
    std::string_view confidence_text, origin_text, preview_text, evidence_text, state_text;
    CATALOG_READ(confidence_text, row.text_view(10));
    CATALOG_READ(origin_text, row.text_view(11));
    CATALOG_READ(preview_text, row.text_view(12));
    CATALOG_READ(evidence_text, row.text_view(14));
    CATALOG_READ(state_text, row.text_view(15));

    models::RecoveryItem& item = decoded.item;
    auto confidence = confidence_from_database(confidence_text);
    if (!confidence) {
        return std::unexpected(conversion_error("Text", 10, "invalid confidence " + std::string(confidence_text)));
    }
    item.confidence = *confidence;
    auto origin = origin_from_database(origin_text);
    if (!origin) return std::unexpected(conversion_error("Text", 11, "invalid origin " + std::string(origin_text)));
    item.origin = *origin;
    auto preview = preview_from_database(preview_text);
    if (!preview) {
        return std::unexpected(conversion_error("Text", 12, "invalid preview kind " + std::string(preview_text)));
    }
    item.preview_kind = *preview;
    if (auto plain = plain_evidence_lines(evidence_text)) {
        item.evidence = std::move(*plain);
    } else {
        auto evidence = json::parse(evidence_text);
        auto evidence_lines = evidence ? json::as_strings(*evidence)
                                       : json::Result<std::vector<std::string>>(std::unexpected(evidence.error()));
        if (!evidence_lines) {
            return std::unexpected(conversion_error("Text", 14, evidence_lines.error().to_string()));
        }
        item.evidence = std::move(*evidence_lines);
    }
    auto state = recovery_state_from_database_value(state_text);
    if (!state) {
        return std::unexpected(conversion_error("Text", 15, "invalid recovery state " + std::string(state_text)));
    }
    decoded.recovery.state = *state;

    std::int64_t row_id = 0;
    CATALOG_READ(row_id, row.integer(0));
    CATALOG_READ(decoded.cursor.row_id, nonnegative_i64(row_id, 0, "row_id"));
    // Texts go straight into their fields.
    if (auto r = row.read_text(1, item.id); !r) return r;
    if (auto r = row.read_text(2, item.source_path); !r) return r;
    if (auto r = row.read_text(3, item.display_name); !r) return r;
    if (auto r = row.read_optional_text(4, item.extension); !r) return r;
    if (auto r = row.read_optional_text(5, item.format_id); !r) return r;
    if (auto r = row.read_text(6, item.format_name); !r) return r;
    if (auto r = row.read_text(7, item.kind); !r) return r;
    std::int64_t size = 0;
    CATALOG_READ(size, row.integer(8));
    CATALOG_READ(item.size, nonnegative_i64(size, 8, "size"));
    std::optional<std::int64_t> modified;
    CATALOG_READ(modified, row.optional_integer(9));
    CATALOG_READ(item.modified_unix_ms, nonnegative_i64(modified, 9, "modified_unix_ms"));
    std::int64_t recoverable = 0;
    CATALOG_READ(recoverable, row.integer(13));
    item.recoverable = recoverable != 0;
    if (auto r = row.read_optional_text(16, decoded.recovery.error); !r) return r;
    if (auto r = row.read_optional_text(17, decoded.recovery.destination_path); !r) return r;
    std::int64_t attempts = 0;
    CATALOG_READ(attempts, row.integer(18));
    CATALOG_READ(decoded.recovery.attempts, nonnegative_i64(attempts, 18, "recovery_attempts"));
    std::optional<std::int64_t> claimed;
    CATALOG_READ(claimed, row.optional_integer(19));
    CATALOG_READ(decoded.recovery.claimed_at_ms, nonnegative_i64(claimed, 19, "recovery_claimed_at_ms"));
    return {};
}

// A row of a page: `memo` carries the evidence from one row to the next.
CatalogResult<void> decode_page_row(const Statement& row, CatalogItem& decoded, EvidenceMemo& memo) {
    if (decode_stored_row(row, decoded, &memo)) return {};
    return decode_checked_row(row, decoded);
}

}  // namespace

CatalogResult<void> store::decode_catalog_item_into(const Statement& row, CatalogItem& decoded) {
    if (decode_stored_row(row, decoded, nullptr)) return {};
    return decode_checked_row(row, decoded);
}

namespace {

// A line that is not UTF-8 would be written as JSON that no reader accepts, and the row could never
// be read back: refused instead.
CatalogResult<void> write_evidence_json(const std::vector<std::string>& lines, std::string& out) {
    out.clear();
    json::Writer writer(out);
    writer.begin_array();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!text::is_valid_utf8(lines[i])) {
            return std::unexpected(
                CatalogError::serialization("evidence line " + std::to_string(i + 1) + " is not valid UTF-8"));
        }
        writer.string(lines[i]);
    }
    writer.end_array();
    return {};
}

// `total` + `amount`, refused with `name` when the sum overflows 64 bits.
CatalogResult<std::uint64_t> checked_add(std::uint64_t total, std::uint64_t amount, std::string_view name) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(total, amount, &sum)) return std::unexpected(CatalogError::integer_overflow(name));
    return sum;
}

// The same, and also refused when SQLite could not store the sum.
CatalogResult<std::uint64_t> checked_sql_add(std::uint64_t total, std::uint64_t amount, std::string_view name) {
    auto sum = checked_add(total, amount, name);
    if (sum && *sum > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(CatalogError::integer_overflow(name));
    }
    return sum;
}

// Found files go in by statements of many rows. Every statement that writes through the
// triggers runs under a statement savepoint, and the full-text table writes its pending terms out
// as a new index segment at each savepoint: one statement per row would write (and later merge)
// one segment per row. Statements of 1000, 100, 10 and 1 rows cover any batch with few segments;
// a SQLite that allows fewer parameters gets its largest statement as big as it allows instead.
constexpr std::array<std::size_t, 4> kInsertChunkRows{1000, 100, 10, 1};
constexpr int kInsertRowParameters = 15;

std::string build_insert_items_sql(std::size_t rows) {
    std::string sql =
        "INSERT INTO results (job_id, item_id, source_path, display_name, extension, format_id, format_name, "
        "category, size, modified_unix_ms, confidence, origin, preview_kind, recoverable, evidence_json) "
        "VALUES ";
    // Plain "?" numbers itself; a numbered "?N" would be looked up in a list, for every one.
    for (std::size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    }
    // Only the rows the job did not have yet come back.
    sql += " ON CONFLICT(job_id, item_id) DO NOTHING RETURNING recoverable, size";
    return sql;
}

// The text of the statement that inserts `rows` rows; `rows` is one of kInsertChunkRows or the
// largest statement a lower parameter limit allows, which is built again each time.
std::string_view insert_items_sql(std::size_t rows, std::string& built) {
    static const std::array<std::string, kInsertChunkRows.size()> texts = [] {
        std::array<std::string, kInsertChunkRows.size()> all;
        for (std::size_t c = 0; c < kInsertChunkRows.size(); ++c) all[c] = build_insert_items_sql(kInsertChunkRows[c]);
        return all;
    }();
    for (std::size_t c = 0; c < kInsertChunkRows.size(); ++c) {
        if (kInsertChunkRows[c] == rows) return texts[c];
    }
    built = build_insert_items_sql(rows);
    return built;
}

// The rows of the next statement: the largest size that fits both what is left and the limit.
std::size_t insert_chunk_rows(std::size_t left, std::size_t most_rows) {
    // Under a lower limit its own size comes first, while that many rows are left.
    if (most_rows < kInsertChunkRows.front() && most_rows <= left) return most_rows;
    for (std::size_t rows : kInsertChunkRows) {
        if (rows <= left && rows <= most_rows) return rows;
    }
    return 1;
}

}  // namespace

CatalogResult<void> encode_item_row(const models::RecoveryItem& item, ItemRow& row) {
    if (auto evidence = write_evidence_json(item.evidence, row.evidence_json); !evidence) return evidence;
    auto size = store::to_sql_integer(item.size, "item size");
    if (!size) return std::unexpected(size.error());
    row.size = *size;
    row.modified_unix_ms.reset();
    if (item.modified_unix_ms) {
        auto value = store::to_sql_integer(*item.modified_unix_ms, "modified time");
        if (!value) return std::unexpected(value.error());
        row.modified_unix_ms = *value;
    }
    return {};
}

CatalogResult<InsertItemsCounts> Catalog::insert_items(std::string_view job_id,
                                                       std::span<const models::RecoveryItem> items) {
    auto stored_batch = connection_->transaction([&]() -> CatalogResult<InsertItemsCounts> {
        std::array<std::uint64_t, 3> stored{};
        {
            auto totals = store::job_row(
                *connection_, "SELECT item_count, recoverable_count, total_bytes FROM jobs WHERE id = ?1 AND deleting = 0",
                job_id);
            if (!totals) return std::unexpected(totals.error());
            CATALOG_READ(stored, store::read_counts<3>(*totals, {"item_count", "recoverable_count", "total_bytes"}));
        }

        InsertItemsCounts counts;
        if (items.size() == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(CatalogError::integer_overflow("attempted item count"));
        }
        counts.attempted = items.size();
        const std::size_t most_rows =
            std::max<std::size_t>(1, static_cast<std::size_t>(std::max(connection_->max_parameters(), 0)) /
                                         kInsertRowParameters);
        std::vector<ItemRow> rows(std::min({items.size(), kInsertChunkRows.front(), most_rows}));
        std::string built_sql;
        std::size_t done = 0;
        while (done < items.size()) {
            const std::size_t chunk = insert_chunk_rows(items.size() - done, most_rows);
            const auto slice = items.subspan(done, chunk);
            for (std::size_t i = 0; i < chunk; ++i) {
                if (auto encoded = encode_item_row(slice[i], rows[i]); !encoded) {
                    return std::unexpected(encoded.error());
                }
            }
            auto insert = connection_->cached(insert_items_sql(chunk, built_sql));
            if (!insert) return std::unexpected(insert.error());
            // Every text bound here stays in place until the statement is reset.
            for (std::size_t i = 0; i < chunk; ++i) {
                const models::RecoveryItem& item = slice[i];
                const ItemRow& row = rows[i];
                const int first = 1 + static_cast<int>(i) * kInsertRowParameters;
                insert->bind_borrowed(first, job_id)
                    .bind_borrowed(first + 1, item.id)
                    .bind_borrowed(first + 2, item.source_path)
                    .bind_borrowed(first + 3, item.display_name)
                    .bind_borrowed(first + 4, item.extension)
                    .bind_borrowed(first + 5, item.format_id)
                    .bind_borrowed(first + 6, item.format_name)
                    .bind_borrowed(first + 7, item.kind)
                    .bind(first + 8, row.size)
                    .bind(first + 9, row.modified_unix_ms)
                    .bind_borrowed(first + 10, database_value(item.confidence))
                    .bind_borrowed(first + 11, database_value(item.origin))
                    .bind_borrowed(first + 12, database_value(item.preview_kind))
                    .bind(first + 13, std::int64_t{item.recoverable ? 1 : 0})
                    .bind_borrowed(first + 14, row.evidence_json);
            }
            for (;;) {
                auto returned = insert->step();
                if (!returned) return std::unexpected(returned.error());
                if (!*returned) break;
                std::int64_t recoverable = 0;
                std::int64_t size = 0;
                CATALOG_READ(recoverable, insert->integer(0));
                CATALOG_READ(size, insert->integer(1));
                auto inserted = checked_add(counts.inserted, 1, "inserted item count");
                if (!inserted) return std::unexpected(inserted.error());
                counts.inserted = *inserted;
                if (recoverable != 0) {
                    auto recoverable_count = checked_add(counts.recoverable, 1, "recoverable item count");
                    if (!recoverable_count) return std::unexpected(recoverable_count.error());
                    counts.recoverable = *recoverable_count;
                }
                auto bytes = checked_add(counts.total_bytes, static_cast<std::uint64_t>(size), "total result bytes");
                if (!bytes) return std::unexpected(bytes.error());
                counts.total_bytes = *bytes;
            }
            done += chunk;
        }

        auto item_count = checked_sql_add(stored[0], counts.inserted, "job item count");
        if (!item_count) return std::unexpected(item_count.error());
        auto recoverable_count = checked_sql_add(stored[1], counts.recoverable, "job recoverable count");
        if (!recoverable_count) return std::unexpected(recoverable_count.error());
        auto total_bytes = checked_sql_add(stored[2], counts.total_bytes, "job total bytes");
        if (!total_bytes) return std::unexpected(total_bytes.error());
        auto now = now_ms();
        if (!now) return std::unexpected(now.error());
        auto update = connection_->prepare(
            "UPDATE jobs SET item_count = ?2, recoverable_count = ?3, total_bytes = ?4, updated_at_ms = ?5 WHERE id = "
            "?1");
        if (!update) return std::unexpected(update.error());
        update->bind(1, job_id)
            .bind(2, static_cast<std::int64_t>(*item_count))
            .bind(3, static_cast<std::int64_t>(*recoverable_count))
            .bind(4, static_cast<std::int64_t>(*total_bytes))
            .bind(5, *now);
        if (auto updated = update->execute(); !updated) return std::unexpected(updated.error());
        return counts;
    });
    if (stored_batch) start_log_writeback();
    return stored_batch;
}

CatalogResult<std::optional<CatalogItem>> Catalog::get_item(std::string_view job_id, std::string_view item_id) {
    auto statement = connection_->prepare("SELECT " + std::string(kResultColumns) +
                                          " FROM results r WHERE r.job_id = ?1 AND r.item_id = ?2");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id).bind(2, item_id);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<CatalogItem>();
    auto item = store::decode_catalog_item(*statement);
    if (!item) return std::unexpected(item.error());
    return std::optional<CatalogItem>(std::move(*item));
}

CatalogResult<ResultPage> Catalog::page_results(std::string_view job_id, const ResultFilter& filter,
                                                ResultCursor cursor, std::uint64_t limit) {
    if (limit == 0 || limit > kMaxResultPageSize) {
        return std::unexpected(CatalogError::invalid_page_size(limit, kMaxResultPageSize));
    }
    auto built = result_page_statement(job_id, filter, cursor, limit);
    if (!built) {
        // A missing job is reported first, whatever else is wrong with the request.
        if (auto exists = require_job(job_id); !exists) return std::unexpected(exists.error());
        return std::unexpected(built.error());
    }
    // Until a row has come, any error may stand for a missing job, which is reported first.
    auto missing_job_or = [&](CatalogError error) -> CatalogResult<ResultPage> {
        if (auto exists = require_job(job_id); !exists) return std::unexpected(exists.error());
        return std::unexpected(std::move(error));
    };
    auto statement = connection_->cached(built->sql);
    if (!statement) return missing_job_or(statement.error());
    bind_all(*statement, *built);
    ResultPage page;
    // Sized once: the rows stay in place while the page is read, as the evidence memo needs.
    page.results.reserve(limit + 1);
    EvidenceMemo memo;
    for (;;) {
        auto row = statement->step();
        if (!row) return page.results.empty() ? missing_job_or(row.error()) : std::unexpected(row.error());
        if (!*row) break;
        if (auto read = decode_page_row(*statement, page.results.emplace_back(), memo); !read) {
            return std::unexpected(read.error());
        }
    }
    // No row: the job may be missing, which its own read then says.
    if (page.results.empty()) {
        if (auto exists = require_job(job_id); !exists) return std::unexpected(exists.error());
    }
    if (page.results.size() > limit) {
        page.results.resize(limit);
        page.has_more = true;
    }
    page.next_cursor = page.results.empty() ? cursor : page.results.back().cursor;
    return page;
}

CatalogResult<ResultSummary> Catalog::summarize_results(std::string_view job_id, const ResultFilter& filter) {
    if (auto exists = require_job(job_id); !exists) return std::unexpected(exists.error());
    const SqlStatement built = result_summary_statement(job_id, filter);
    auto statement = connection_->prepare(built.sql);
    if (!statement) return std::unexpected(statement.error());
    bind_all(*statement, built);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    auto values =
        store::read_counts<3>(*statement, {"summary item count", "summary recoverable count", "summary total bytes"});
    if (!values) return std::unexpected(values.error());
    return ResultSummary{(*values)[0], (*values)[1], (*values)[2]};
}

}  // namespace oskavel_desktop::catalog
