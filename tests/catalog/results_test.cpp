// Found-file rows, result pages, filters, search and summaries, on real catalog files.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "catalog/catalog_fixture.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/catalog/store.hpp"

namespace oskavel_tests::catalog {
namespace {

namespace json = oskavel_core::base::json;
namespace models = oskavel_core::found_files::models;
using cat::CatalogItem;
using cat::ResultCursor;
using cat::ResultFilter;

// Stores found files in a real catalog file and reads them back singly, in pages, through filters
// and searches, and as totals. Most tests build items with found, store them with insert and read
// them with page or ids, whose filters start from all or searching. Where a test needs values that
// the catalog would not write itself, or wants to see the stored text, it goes to the same file
// through RawDb. The search expression builder and the readers for filters and cursors are called
// directly, with no file behind them.
constexpr std::uint64_t kOverI64 = std::uint64_t{1} << 63;

// Gives a complete item whose texts follow from the id, so a test changes just the fields it is
// about. Id "a" becomes a.jpg in the Photos folder.
models::RecoveryItem found(const std::string& id, std::uint64_t size = 10,
                           models::RecoveryOrigin origin = models::RecoveryOrigin::Carved, bool recoverable = true) {
    models::RecoveryItem item;
    item.id = id;
    item.display_name = id + ".jpg";
    // The path is put together here once; a test that later changes display_name leaves the old
    // name in the path.
    item.source_path = "/Volumes/Data/Photos/" + item.display_name;
    item.extension = "jpg";
    item.format_id = "jpeg";
    item.format_name = "JPEG image";
    item.kind = "still-image";
    item.size = size;
    item.modified_unix_ms = 1'600'000'000'000;
    item.confidence = models::Confidence::High;
    item.origin = origin;
    item.preview_kind = models::PreviewKind::Image;
    item.recoverable = recoverable;
    item.evidence = {"JPEG signature at offset 0"};
    return item;
}

class ResultsTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        create("job");
    }

    cat::InsertItemsCounts insert(const std::vector<models::RecoveryItem>& items, const std::string& job_id = "job") {
        auto counts = catalog().insert_items(job_id, items);
        // The message is built only when the check fails, so error() is not read on a result that
        // holds a value.
        EXPECT_TRUE(counts) << counts.error().to_string();
        return counts ? *counts : cat::InsertItemsCounts{};
    }

    // The cursor is the row id after which the page starts, so 0 begins at the first row. A failed
    // read fails the test and comes back as an empty page.
    cat::ResultPage page(const ResultFilter& filter, std::uint64_t cursor = 0, std::uint64_t limit = 200) {
        auto result = catalog().page_results("job", filter, {cursor}, limit);
        EXPECT_TRUE(result) << result.error().to_string();
        return result ? *result : cat::ResultPage{};
    }

    std::vector<std::string> ids(const ResultFilter& filter) {
        std::vector<std::string> out;
        // Reads a single page of 1000, the largest size allowed; in a job with more matches the
        // rest would be missing from the list.
        for (const CatalogItem& item : page(filter, 0, 1000).results) out.push_back(item.item.id);
        return out;
    }
};

ResultFilter all() {
    ResultFilter filter;
    // The default filter hides files that are still in place, so a test that wants all rows has to
    // ask for them.
    filter.include_existing_files = true;
    return filter;
}

ResultFilter searching(const std::string& text) {
    // Starts from all, so the search text alone decides what is found.
    ResultFilter filter = all();
    filter.search = text;
    return filter;
}

// ---------------------------------------------------------------------------------------------
// Inserting

TEST_F(ResultsTest, InsertCountsOnlyNewRowsAndKeepsTheJobTotals) {
    auto not_recoverable = found("b", 7);
    not_recoverable.recoverable = false;
    const std::vector<models::RecoveryItem> batch{found("a", 5), not_recoverable, found("a", 99)};
    clock_->set_unix_ms(kStartMs + 1);
    // Three items offered, two stored, one of them recoverable, and 5 + 7 = 12 bytes. The second
    // "a" with its 99 bytes adds to none of the last three.
    EXPECT_EQ(insert(batch), (cat::InsertItemsCounts{3, 2, 1, 12}));
    auto summary = job("job");
    EXPECT_EQ(summary.item_count, 2u);
    EXPECT_EQ(summary.recoverable_count, 1u);
    EXPECT_EQ(summary.total_bytes, 12u);
    EXPECT_EQ(summary.updated_at_ms, kStartMs + 1);
    EXPECT_EQ(catalog().get_item("job", "a").value()->item.size, 5u);  // the first of a repeated id stays

    clock_->set_unix_ms(kStartMs + 2);
    // Sending the same batch again stores nothing and leaves the totals alone, but the job's time
    // still moves.
    EXPECT_EQ(insert(batch), (cat::InsertItemsCounts{3, 0, 0, 0}));
    summary = job("job");
    EXPECT_EQ(summary.item_count, 2u);
    EXPECT_EQ(summary.total_bytes, 12u);
    EXPECT_EQ(summary.updated_at_ms, kStartMs + 2);

    clock_->set_unix_ms(kStartMs + 3);
    // Even an empty batch stamps the job.
    EXPECT_EQ(insert({}), (cat::InsertItemsCounts{}));
    EXPECT_EQ(job("job").updated_at_ms, kStartMs + 3);
}

TEST_F(ResultsTest, LargeBatchesKeepTheFirstOfARepeatedIdInBatchOrder) {
    // 1111 rows go in as statements of 1000, 100, 10 and 1 rows; repeats fall inside one
    // statement and across them. Every row has texts of its own, so a row stored with another
    // row's texts shows.
    auto numbered = [](int n, std::uint64_t size) {
        auto item = found("f" + std::to_string(n), size);
        item.display_name = "name-" + std::to_string(n) + ".jpg";
        item.source_path = "/Volumes/Data/Photos/" + std::to_string(n) + "/" + item.display_name;
        item.evidence = {"signature at offset " + std::to_string(n), "row " + std::to_string(n)};
        return item;
    };
    std::vector<models::RecoveryItem> batch;
    for (int i = 0; i < 1111; ++i) batch.push_back(numbered(i, 1));
    // Pairs of first place and repeat. The statements hold the places 0 to 999, 1000 to 1099, 1100
    // to 1109 and 1110. So 5 and 999 meet inside the first one, 998 and 1001 cross from the first
    // to the second, 1000 and 1105 from the second to the third, 1101 and 1110 from the third to
    // the last, and 3 and 4 are neighbours.
    const std::pair<int, int> repeats[] = {{5, 999}, {998, 1001}, {1000, 1105}, {1101, 1110}, {3, 4}};
    for (auto [original, repeat] : repeats) {
        // The repeats are larger and not recoverable, so if one were stored or counted, both the
        // recoverable count and the byte total would be off.
        batch[repeat] = numbered(repeat, 100);
        batch[repeat].id = "f" + std::to_string(original);
        batch[repeat].recoverable = false;
    }
    // 1111 items less five repeats leaves 1106, all recoverable and one byte each.
    EXPECT_EQ(insert(batch), (cat::InsertItemsCounts{1111, 1106, 1106, 1106}));
    std::vector<models::RecoveryItem> expected;
    // Works out the expected rows with a plain scan that keeps the first item of each id,
    // independent of how the catalog finds repeats.
    for (const auto& item : batch) {
        auto same_id = [&](const models::RecoveryItem& kept) { return kept.id == item.id; };
        if (std::none_of(expected.begin(), expected.end(), same_id)) expected.push_back(item);
    }
    std::vector<models::RecoveryItem> stored;
    // The largest page holds 1000 rows, so reading 1106 takes two pages, each starting at the
    // cursor that the one before gave back.
    for (std::uint64_t cursor = 0;;) {
        const auto result = page(all(), cursor, 1000);
        for (const auto& row : result.results) stored.push_back(row.item);
        cursor = result.next_cursor.row_id;
        if (!result.has_more) break;
    }
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], expected[i]) << i;
    // A second batch adds only its new ids.
    EXPECT_EQ(insert({found("f7"), found("new", 4)}), (cat::InsertItemsCounts{2, 1, 1, 4}));
    EXPECT_EQ(job("job").item_count, 1107u);
}

// How many of this process's descriptors are open on the file at `path`, compared by identity:
// SQLite opens the log by its resolved name, which a symbolic link on the way would change.
int descriptors_on(const std::string& path) {
    struct stat wanted {};
    // A file that is not there, or a listing that cannot be read, gives -1, which the caller's
    // check for exactly one descriptor does not accept.
    if (::stat(path.c_str(), &wanted) != 0) return -1;
    std::error_code error;
    // /dev/fd lists the descriptors of the process that reads it. The listing has one open itself,
    // but on another file, so it does not count.
    std::filesystem::directory_iterator listing("/dev/fd", error);
    if (error) return -1;
    int count = 0;
    for (const auto& entry : listing) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        // Entries whose names are not numbers are passed over.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
        struct stat status {};
        // Device and inode together identify a file whatever name it was opened by. A descriptor
        // that has been closed since the listing fails fstat and is left out.
        if (::fstat(fd, &status) == 0 && status.st_dev == wanted.st_dev && status.st_ino == wanted.st_ino) ++count;
    }
    return count;
}

TEST_F(ResultsTest, BulkRunsNestStoreEveryBatchAndLetGoOfTheLogOnlyAtTheOutermostEnd) {
    // SQLite keeps its write-ahead log beside the database under this suffix.
    const std::string log = path_ + "-wal";
    const int sqlite_own = descriptors_on(log);
    // The counts below are measured from this one, so the test stops here if the log is not open
    // exactly once.
    ASSERT_EQ(sqlite_own, 1) << "descriptors on the log, counted through /dev/fd";
#ifdef __linux__
    const int during = sqlite_own + 1;  // the log opened for its writeback hints
#else
    const int during = sqlite_own;
#endif
    ASSERT_TRUE(catalog().begin_bulk_inserts());
    // Begun twice on purpose: the run must last until the second end, and the inner begin must not
    // open the log once more.
    ASSERT_TRUE(catalog().begin_bulk_inserts());
    EXPECT_EQ(descriptors_on(log), during);
    EXPECT_EQ(insert({found("a"), found("b")}).inserted, 2u);
    // A failed batch neither ends the run nor keeps the rows of the batches around it out.
    EXPECT_EQ(outcome(catalog().insert_items("nope", std::vector{found("x")})), "catalog job not found: nope");
    EXPECT_EQ(insert({found("c")}).inserted, 1u);
    // Ends the inner run only, so the log stays as it is and the next batch still belongs to the
    // outer run.
    ASSERT_TRUE(catalog().end_bulk_inserts());
    EXPECT_EQ(descriptors_on(log), during);
    EXPECT_EQ(insert({found("d")}).inserted, 1u);
    ASSERT_TRUE(catalog().end_bulk_inserts());
    EXPECT_EQ(descriptors_on(log), sqlite_own);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);  // checkpointed down to nothing
    EXPECT_TRUE(catalog().end_bulk_inserts());       // one end too many changes nothing
    EXPECT_EQ(descriptors_on(log), sqlite_own);
    // Inserting goes on as usual after the run, which also shows that the surplus end did not
    // upset the count of open runs.
    EXPECT_EQ(insert({found("e")}).inserted, 1u);
    // The ids joined in row order show the five batches complete and in sequence, with no x from
    // the refused one.
    EXPECT_EQ(RawDb(path_).value("SELECT group_concat(item_id, '') FROM (SELECT item_id FROM results ORDER BY row_id)"), "abcde");
    EXPECT_EQ(job("job").item_count, 5u);
}

TEST_F(ResultsTest, AFailingBatchLeavesNothingBehind) {
    auto too_big = found("big");
    // kOverI64 is 2^63, one more than the largest signed 64-bit integer, which is the largest that
    // SQLite stores.
    too_big.size = kOverI64;
    auto too_late = found("late");
    too_late.modified_unix_ms = kOverI64;
    // Each size fits; only their sum, the job's new total, does not.
    constexpr std::uint64_t kHalfTooMuch = 6'000'000'000'000'000'000;
    // A line that is not UTF-8 would be stored as JSON no reader accepts, and every page holding
    // the row would fail from then on.
    auto unreadable = found("unreadable");
    // The bytes FF and FE do not occur in UTF-8. They are in the second line, and the error counts
    // lines from 1.
    unreadable.evidence = {"ok", "name \xff\xfe.jpg"};
    // In the batches for the existing job a good item comes first, so a batch stored in part would
    // leave a row. The two halves add up to 12,000,000,000,000,000,000, which is over SQLite's
    // limit but still fits an unsigned 64-bit sum, so the sum is caught by its size and not by
    // wrapping round.
    const struct {
        std::string job;
        std::vector<models::RecoveryItem> batch;
        const char* expected;
    } cases[] = {
        {"nope", {found("a")}, "catalog job not found: nope"},
        {"job", {found("a"), too_big}, "catalog value does not fit SQLite integer: item size"},
        {"job", {found("a"), too_late}, "catalog value does not fit SQLite integer: modified time"},
        {"job", {found("a", kHalfTooMuch), found("b", kHalfTooMuch)},
         "catalog value does not fit SQLite integer: job total bytes"},
        {"job", {found("a"), unreadable}, "catalog serialization error: evidence line 2 is not valid UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(catalog().insert_items(c.job, c.batch)), c.expected);
    RawDb raw(path_);
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "0");
    // The totals must be as untouched as the rows, since both belong to the same batch.
    EXPECT_EQ(job("job").item_count, 0u);

    // Totals that SQLite could not hold are refused as well.
    raw.exec("UPDATE jobs SET total_bytes = 9223372036854775800 WHERE id = 'job'");
    EXPECT_EQ(outcome(catalog().insert_items("job", std::vector{found("a", 100)})),
              "catalog value does not fit SQLite integer: job total bytes");
    EXPECT_EQ(raw.value("SELECT count(*) FROM results"), "0");
}

TEST_F(ResultsTest, RowsReadBackAsTheyWereFound) {
    // Leaves out whatever an item may lack, so the row holds NULLs and an empty evidence list.
    auto bare = found("bare");
    bare.extension.reset();
    bare.format_id.reset();
    bare.modified_unix_ms.reset();
    bare.evidence.clear();
    auto quoted = found("quoted");
    // A quotation mark and a tab have to be escaped in JSON, so they test both the writing and the
    // reading of evidence.
    quoted.evidence = {"name says \"report\"", "tab\there"};
    quoted.origin = models::RecoveryOrigin::FilesystemUndelete;
    quoted.confidence = models::Confidence::Low;
    quoted.preview_kind = models::PreviewKind::Unsupported;
    insert({bare, quoted});
    RawDb raw(path_);
    // No evidence is stored as an empty JSON list, not as NULL.
    EXPECT_EQ(raw.value("SELECT evidence_json FROM results WHERE item_id = 'bare'"), "[]");
    EXPECT_EQ(raw.value("SELECT evidence_json FROM results WHERE item_id = 'quoted'"),
              R"(["name says \"report\"","tab\there"])");
    // Pins the words under which the enum values are stored; files already written depend on them.
    EXPECT_EQ(raw.value("SELECT origin || ' ' || confidence || ' ' || preview_kind FROM results WHERE item_id = "
                        "'quoted'"),
              "filesystem_undelete low unsupported");
    for (const auto& original : {bare, quoted}) {
        auto stored = catalog().get_item("job", original.id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->item, original);
        // A row that was just inserted has the default recovery: not requested, no attempts.
        EXPECT_EQ((*stored)->recovery, cat::ResultRecovery{});
    }
    // Read as a page, one after another, rows whose evidence repeats, changes and comes back.
    auto twin = quoted;
    twin.id = "twin";
    auto bare_again = bare;
    bare_again.id = "bare-again";
    // In row order the evidence now runs: empty, two lines, the same two lines, one line, empty
    // again. A reader that carried lines over from the row before would be caught by the
    // comparison below.
    insert({twin, found("plain"), bare_again});
    const auto listed = catalog().page_results("job", all(), {}, 10);
    ASSERT_TRUE(listed) << outcome(listed);
    std::vector<models::RecoveryItem> items;
    for (const auto& row : listed->results) items.push_back(row.item);
    EXPECT_EQ(items, (std::vector<models::RecoveryItem>{bare, quoted, twin, found("plain"), bare_again}));
    auto fresh = catalog().get_item("job", "bare").value().value();
    // Values that are not set are written as null and not left out.
    EXPECT_EQ(cat::to_json(fresh.recovery),
              R"({"state":"notRequested","error":null,"destinationPath":null,"attempts":0,"claimedAtMs":null})");
    // In JSON the cursor is a plain number, the row id, and the item is written just as it would
    // be by itself.
    EXPECT_EQ(cat::to_json(fresh), "{\"cursor\":" + std::to_string(fresh.cursor.row_id) +
                                       ",\"item\":" + models::to_json(bare) + ",\"recovery\":" +
                                       cat::to_json(fresh.recovery) + "}");

    create("other");
    // An item is found through its own job only. An unknown job simply has no such item here,
    // while page_results and summarize_results report it as an error.
    EXPECT_EQ(catalog().get_item("other", "bare").value(), std::nullopt);
    EXPECT_EQ(catalog().get_item("nope", "bare").value(), std::nullopt);
}

TEST_F(ResultsTest, StoredValuesThatCannotBeDecodedFailTheRead) {
    // Each line spoils the stored row in one way. The second spoils two columns and expects the
    // error of the one with the lower index, so the order of decoding is fixed too. The stored
    // words are matched by case: High is refused where high is valid.
    const struct {
        const char* assignments;
        const char* expected;
    } cases[] = {
        {"confidence = 'High'", "Conversion error from type Text at index: 10, invalid confidence High"},
        {"origin = 'lost', confidence = 'sure'", "Conversion error from type Text at index: 10, invalid confidence sure"},
        {"origin = 'lost'", "Conversion error from type Text at index: 11, invalid origin lost"},
        {"preview_kind = 'audio'", "Conversion error from type Text at index: 12, invalid preview kind audio"},
        {"recovery_state = 'done'", "Conversion error from type Text at index: 15, invalid recovery state done"},
        {"size = -1", "Conversion error from type Integer at index: 8, negative size"},
        {"recovery_attempts = -2", "Conversion error from type Integer at index: 18, negative recovery_attempts"},
        {"display_name = x'00'", "Invalid column type Blob at index: 3, name: display_name"},
    };
    RawDb raw(path_);
    raw.exec("PRAGMA ignore_check_constraints = ON");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignments);
        // A fresh row for each case, deleted at its end, so the damage of one case does not reach
        // the next.
        insert({found("a")});
        raw.exec("UPDATE results SET " + std::string(c.assignments));
        const std::string expected = std::string("catalog database error: ") + c.expected;
        EXPECT_EQ(outcome(catalog().get_item("job", "a")), expected);
        // Reading one item and reading a page must fail with the same message, and a page does not
        // leave the bad row out.
        EXPECT_EQ(outcome(catalog().page_results("job", all(), {}, 10)), expected);
        raw.exec("DELETE FROM results");
    }
    insert({found("a")});
    // This is valid JSON, but one element is a number. Just the start of the message is compared,
    // as the rest is worded by the JSON reader.
    raw.exec("UPDATE results SET evidence_json = '[\"ok\", 3]'");
    const std::string evidence = outcome(catalog().get_item("job", "a"));
    EXPECT_TRUE(evidence.starts_with("catalog database error: Conversion error from type Text at index: 14, "))
        << evidence;
}

// Evidence the catalog wrote itself is read without the full parser; whatever else a file holds
// must still read (or fail) exactly as the parser reads it.
TEST_F(ResultsTest, StoredEvidenceReadsAsTheParserReadsIt) {
    using namespace std::string_view_literals;
    // The groups show how a text is expected to be read. The sv suffix keeps the whole length of
    // the one with a NUL; without it the view would end at that byte.
    const std::string_view stored[] = {
        "[]", "[\"one\"]", "[\"one\",\"two\"]", "[\"caf\xc3\xa9\",\"\"]", "[\"\x7f\"]",  // read in place
        "[ \"spaced\" ]", "[\"tab\\there\",\"quote \\\" \\u00e9\"]", "[\"a\",\"b\"] ",  // read by the parser
        "[\"one\",]", "[\"one\"", "[\"one\"\"two\"]", "[3]", "[\"one\",3]", "\"one\"", "{}", "[\"\xff\"]",
        "[\"line\nbreak\"]", "[\"]", "[,]", "[\"a\"]]", "[\"\xed\xa0\x80\"]", "[\"\xc0\xaf\"]",
        "[\"a\0b\"]"sv,  // refused
        // Longer lines, read eight bytes at a time, with what stops them deep inside.
        "[\"a line of more than eight bytes\",\"and another one, caf\xc3\xa9 too\"]",  // read in place
        "[\"a long line with a tab\\there\",\"more\"]", "[\"a long line, then \\u00e9 escaped\"]",  // by the parser
        "[\"a long line with a raw\x01 byte\"]", "[\"a long line with a bad \xff byte\"]",           // refused
        "[\"a long line that never closes]", "[\"sixteen bytes!!\"\"then more\"]",
    };
    RawDb raw(path_);
    insert({found("a")});
    for (const std::string_view text : stored) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        // As bytes, so that a NUL is stored too.
        std::string hex;
        for (const char c : text) {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            // Writes each byte as two hex digits, high half first, so "a", which is 0x61, becomes
            // 61. The cast is needed because a char above 0x7F may be negative and would index
            // outside the table.
            hex += kDigits[static_cast<unsigned char>(c) >> 4];
            hex += kDigits[static_cast<unsigned char>(c) & 0xF];
        }
        // The cast takes the bytes over as text without changing them, even where they are not
        // valid UTF-8.
        raw.exec("UPDATE results SET evidence_json = CAST(X'" + hex + "' AS TEXT)");
        // The full parser gives the answer that the catalog is held to. A text that does not parse
        // and one that parses to something other than a list of strings both end up as an error in
        // `lines`.
        auto parsed = json::parse(text);
        auto lines = parsed ? json::as_strings(*parsed)
                            : json::Result<std::vector<std::string>>(std::unexpected(parsed.error()));
        // The short way may decline any text, and the parser then takes over. Where it does
        // answer, the parser must accept the text too and give the same lines.
        if (auto plain = cat::store::plain_evidence_lines(text)) {
            ASSERT_TRUE(lines) << "read in place what the parser refuses";
            EXPECT_EQ(*plain, *lines);
        }
        auto item = catalog().get_item("job", "a");
        // Whichever way was taken, the stored row must give the parser's lines or carry the
        // parser's own error.
        if (lines) {
            ASSERT_TRUE(item && *item) << outcome(item);
            EXPECT_EQ((*item)->item.evidence, *lines);
        } else {
            EXPECT_EQ(outcome(item), "catalog database error: Conversion error from type Text at index: 14, " +
                                         lines.error().to_string());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Paging

TEST_F(ResultsTest, KeysetPagesFollowTheCursor) {
    std::vector<models::RecoveryItem> items;
    for (int i = 0; i < 450; ++i) items.push_back(found("f" + std::to_string(1000 + i)));
    insert(items);
    // The row ids are read from the table, so the test does not assume where they start or that
    // they have no gaps.
    const auto row_ids = RawDb(path_).column("SELECT row_id FROM results ORDER BY row_id");
    // 450 rows in pages of 200 give 200, 200 and 50, which end at the places 199, 399 and 449.
    const struct {
        std::size_t size;
        bool has_more;
        std::size_t last_index;
    } expected[] = {{200, true, 199}, {200, true, 399}, {50, false, 449}};
    std::uint64_t cursor = 0;
    for (const auto& e : expected) {
        const auto result = page({}, cursor);
        ASSERT_EQ(result.results.size(), e.size);
        EXPECT_EQ(result.has_more, e.has_more);
        EXPECT_EQ(std::to_string(result.next_cursor.row_id), row_ids[e.last_index]);
        // The cursor's own row is not part of the next page; if it were, rows would come twice.
        EXPECT_GT(result.results.front().cursor.row_id, cursor);
        cursor = result.next_cursor.row_id;
    }
    const auto end = page({}, cursor);
    EXPECT_TRUE(end.results.empty());
    EXPECT_FALSE(end.has_more);
    // A page past the end gives back the cursor it was asked with, so a caller can keep it and ask
    // again later.
    EXPECT_EQ(end.next_cursor.row_id, cursor);
    EXPECT_EQ(cat::to_json(end), "{\"results\":[],\"nextCursor\":" + std::to_string(cursor) + ",\"hasMore\":false}");

    // Exactly a page left: no promise of more.
    const auto exact = page({}, std::stoull(row_ids[249]));
    EXPECT_EQ(exact.results.size(), 200u);
    EXPECT_FALSE(exact.has_more);
}

TEST_F(ResultsTest, PageSizeAndJobAreCheckedFirst) {
    // The job is missing as well, but the page size is reported: it is checked first.
    EXPECT_EQ(outcome(catalog().page_results("nope", {}, {}, 0)), "invalid result page size 0; expected 1..=1000");
    EXPECT_EQ(outcome(catalog().page_results("nope", {}, {}, 1001)),
              "invalid result page size 1001; expected 1..=1000");
    EXPECT_EQ(outcome(catalog().page_results("nope", {}, {}, 1000)), "catalog job not found: nope");
    EXPECT_EQ(outcome(catalog().page_results("job", {}, {}, 1)), "ok");
    // Row ids are signed in SQLite, so a cursor of 2^63 is refused.
    EXPECT_EQ(outcome(catalog().page_results("job", {}, {kOverI64}, 1)),
              "catalog value does not fit SQLite integer: result cursor");
    EXPECT_EQ(outcome(catalog().summarize_results("nope", {})), "catalog job not found: nope");
    // A search SQLite fails before any row (its full-text table is gone) still names the missing
    // job, and for one that exists fails as the database's own error, not as a missing job.
    const ResultFilter search = searching("a");
    EXPECT_EQ(outcome(catalog().page_results("nope", search, {}, 10)), "catalog job not found: nope");
    // Removes the full-text table from the file, so that a search fails inside SQLite.
    RawDb(path_).exec("DROP TABLE result_search");
    EXPECT_EQ(outcome(catalog().page_results("nope", search, {}, 10)), "catalog job not found: nope");
    const auto existing = catalog().page_results("job", search, {}, 10);
    ASSERT_FALSE(existing);
    // The kind is checked besides the text, since callers can tell errors apart by it.
    EXPECT_EQ(existing.error().kind(), cat::CatalogError::Kind::Database);
    EXPECT_EQ(outcome(existing), "catalog database error: no such table: result_search");
}

TEST_F(ResultsTest, FiltersNarrowPagesAndSummariesAlike) {
    // The sizes 100, 200, 400 and 800 give a different sum for every choice of rows, so the byte
    // total alone tells which rows a summary counted.
    auto existing = found("existing", 100, models::RecoveryOrigin::ExistingFile);
    auto checkpoint = found("checkpoint", 200, models::RecoveryOrigin::OfficeCheckpoint);
    checkpoint.kind = "document";
    checkpoint.confidence = models::Confidence::Medium;
    auto carved = found("carved", 400, models::RecoveryOrigin::Carved, false);
    auto undeleted = found("undeleted", 800, models::RecoveryOrigin::FilesystemUndelete);
    insert({existing, checkpoint, carved, undeleted});
    create("other");
    // This row must show up in none of the lists or totals below, which all ask for the first job.
    insert({found("elsewhere")}, "other");

    auto with = [](auto change) {
        ResultFilter filter;
        change(filter);
        return filter;
    };
    // Each filter comes with the ids it should list and its totals: rows, recoverable rows, bytes.
    // The default filter leaves out the existing file, so 200 + 400 + 800 = 1400 bytes, and two of
    // the three rows are recoverable. High confidence also fits the existing file, but that stays
    // hidden because the filter does not ask for it.
    const struct {
        const char* name;
        ResultFilter filter;
        std::vector<std::string> ids;
        cat::ResultSummary summary;
    } cases[] = {
        {"default hides files still in place", {}, {"checkpoint", "carved", "undeleted"}, {3, 2, 1400}},
        {"existing files asked for", all(), {"existing", "checkpoint", "carved", "undeleted"}, {4, 3, 1500}},
        {"category", with([](ResultFilter& f) { f.category = "document"; }), {"checkpoint"}, {1, 1, 200}},
        {"empty category matches nothing", with([](ResultFilter& f) { f.category = ""; }), {}, {0, 0, 0}},
        {"confidence", with([](ResultFilter& f) { f.confidence = models::Confidence::High; }), {"carved", "undeleted"},
         {2, 1, 1200}},
        {"not recoverable", with([](ResultFilter& f) { f.recoverable = false; }), {"carved"}, {1, 0, 400}},
        {"recoverable and in place", with([](ResultFilter& f) {
             f.recoverable = true;
             f.include_existing_files = true;
         }),
         {"existing", "checkpoint", "undeleted"}, {3, 3, 1100}},
        {"search with other filters", with([](ResultFilter& f) {
             f.search = "undel";
             f.recoverable = true;
         }),
         {"undeleted"}, {1, 1, 800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(c.filter), c.ids);
        // Pages and totals take the same filter and must agree, or a screen would show a count
        // that does not fit its list.
        EXPECT_EQ(catalog().summarize_results("job", c.filter), c.summary);
    }
    create("empty");
    // A job without rows has totals of zero, not an error.
    EXPECT_EQ(catalog().summarize_results("empty", all()), cat::ResultSummary{});
    EXPECT_EQ(cat::to_json(cat::ResultSummary{3, 2, 1400}), R"({"itemCount":3,"recoverableCount":2,"totalBytes":1400})");
}

TEST_F(ResultsTest, CategoriesOfTheResultsScreenMatchTheirKinds) {
    std::vector<models::RecoveryItem> items;
    for (const char* kind : {"still-image", "raw-image", "video", "audio", "document", "archive", "project", "other",
                             "mystery"}) {
        // The id is the kind itself, so the lists below read as kinds. Sizes run from 1 to 9 in
        // this order.
        auto item = found(kind, 1 + items.size());
        item.kind = kind;
        items.push_back(item);
    }
    insert(items);
    // Two categories stand for more than one kind: photo covers both image kinds, and other covers
    // project as well as other. An unknown kind such as mystery does not fall under other, and a
    // name that is neither a category nor a stored kind finds nothing.
    const struct {
        const char* category;
        std::vector<std::string> ids;
    } cases[] = {
        {"photo", {"still-image", "raw-image"}},
        {"other", {"project", "other"}},
        {"video", {"video"}},
        {"archive", {"archive"}},
        // A stored kind's own name still matches that kind alone.
        {"still-image", {"still-image"}},
        {"mystery", {"mystery"}},
        {"image", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        ResultFilter filter = all();
        filter.category = c.category;
        EXPECT_EQ(ids(filter), c.ids);
        // Adds up the sizes of the expected ids: photo is 1 + 2 = 3, other is 7 + 8 = 15. All the
        // items are recoverable, so the row count serves for both counts.
        std::uint64_t bytes = 0;
        for (const auto& id : c.ids) {
            for (const auto& item : items) bytes += item.id == id ? item.size : 0;
        }
        EXPECT_EQ(catalog().summarize_results("job", filter), (cat::ResultSummary{c.ids.size(), c.ids.size(), bytes}));
    }
}

// ---------------------------------------------------------------------------------------------
// Search

TEST(CatalogSearch, QueryIsQuotedPrefixTermsOfTheFirstSixteenWords) {
    std::string twenty;
    std::string sixteen_terms;
    // Twenty words go in, but the expected expression stops after w16; the last four are dropped
    // without an error.
    for (int i = 1; i <= 20; ++i) {
        twenty += "w" + std::to_string(i) + " ";
        if (i <= 16) sixteen_terms += (i > 1 ? " AND \"w" : "\"w") + std::to_string(i) + "\"*";
    }
    // No expression at all means no search. Each word is put in quotation marks with a star behind
    // them, which makes FTS5 take it as the start of a word, and marks inside a word are doubled.
    // Within the quotes NEAR, OR, brackets and hyphens lose their meaning as operators. Blanks
    // outside ASCII separate words too.
    const struct {
        std::string search;
        std::optional<std::string> query;
    } cases[] = {
        {"", std::nullopt},
        {" \t\n\u00a0\u3000", std::nullopt},
        {"beach", "\"beach\"*"},
        {"  beach\u2003 2023\n", "\"beach\"* AND \"2023\"*"},
        {"say \"hi\"", "\"say\"* AND \"\"\"hi\"\"\"*"},
        {"NEAR(a b) OR -c*", "\"NEAR(a\"* AND \"b)\"* AND \"OR\"* AND \"-c*\"*"},
        // A NUL would end the expression where it stands; it is split at like punctuation instead.
        {std::string("holi\0day\0 \0", 11), "\"holi day \"* AND \" \"*"},
        {twenty, sixteen_terms},
    };
    for (const auto& c : cases) EXPECT_EQ(cat::build_fts_query(c.search), c.query) << c.search;
}

TEST_F(ResultsTest, SearchMatchesWordStartsInAnyIndexedColumn) {
    auto item = [](const std::string& id, const std::string& name, const std::string& path,
                   std::optional<std::string> extension, const std::string& format) {
        auto f = found(id);
        f.display_name = name;
        f.source_path = path;
        f.extension = std::move(extension);
        f.format_name = format;
        return f;
    };
    // Row 2 has quotation marks in its name, row 3 has no extension, and row 4 is named after one
    // search operator and lies in a folder named after another.
    insert({item("1", "Café-Noir.JPG", "/Volumes/Data/Holiday 2023/Café-Noir.JPG", "jpg", "JPEG image"),
            item("2", "say \"hi\".txt", "/Volumes/Data/Notes/say \"hi\".txt", "txt", "Plain text"),
            item("3", "budget.xlsx", "/Volumes/Data/Work/budget.xlsx", std::nullopt, "Spreadsheet"),
            item("4", "NEAR.txt", "/Volumes/Data/OR/NEAR.txt", "txt", "Plain text")});
    const struct {
        std::string search;
        std::vector<std::string> ids;
    } cases[] = {
        {"cafe", {"1"}},                 // diacritics and case folded
        {"holi 2023", {"1"}},            // prefixes, in the path
        {"jpeg", {"1"}},                 // format name
        {"TXT", {"2", "4"}},             // extension
        {"spread budg", {"3"}},          // a row without extension still matches
        {"café-noir", {"1"}},            // split by the tokenizer: a phrase
        {"\"hi\"", {"2"}},               // quotation marks are text
        {"NEAR OR", {"4"}},              // operators are words
        {"   ", {"1", "2", "3", "4"}},   // blanks: no search
        {"holiday beach", {}},           // every word must match
        {std::string("cafe\0noir", 9), {"1"}},    // a NUL splits a word as the hyphen does
        {std::string("say\0", 4), {"2"}},         // and ends none early
        {std::string("\0 \0", 3), {}},            // a word of no letters matches nothing
    };
    // The ids come in row order, not by how well they match.
    for (const auto& c : cases) EXPECT_EQ(ids(searching(c.search)), c.ids) << c.search;
    // The totals read the same expression.
    auto summary = catalog().summarize_results("job", searching(std::string("cafe\0noir", 9)));
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->item_count, 1u);
}

TEST_F(ResultsTest, SearchAsksTheFullTextIndexOncePerStatement) {
    insert({found("a"), found("b")});
    ResultFilter filter = searching("a.jpg");
    filter.category = "still-image";
    // The test takes the SQL that the catalog itself builds, so the plans below belong to the real
    // statements.
    auto page_statement = cat::result_page_statement("job", filter, {}, 200);
    ASSERT_TRUE(page_statement);
    const auto summary_statement = cat::result_summary_statement("job", filter);
    auto plan_of = [&](const std::string& sql) {
        std::string joined;
        sqlite3* db = nullptr;
        // A read-only connection of its own on the same file. The statement's parameters can stay
        // unbound, since the plan is asked for and the query is not run.
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* explain = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &explain, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        // Column 3 is the plan row's detail text.
        while (explain != nullptr && sqlite3_step(explain) == SQLITE_ROW) {
            joined += reinterpret_cast<const char*>(sqlite3_column_text(explain, 3)) + std::string("\n");
        }
        sqlite3_finalize(explain);
        sqlite3_close_v2(db);
        return joined;
    };
    auto count = [](const std::string& text, std::string_view part) {
        std::size_t found = 0;
        // Searches on from one character after the last hit, so the part looked for must not be
        // empty.
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    };
    // A page walks the matches in row order from the cursor, looking each row up, and stops when
    // it is full: nothing is collected or sorted first.
    const std::string page_plan = plan_of(page_statement->sql);
    // The texts compared here are SQLite's own wording of a plan, so a different SQLite library
    // may need them adapted even when the query has not changed.
    EXPECT_EQ(count(page_plan, "VIRTUAL TABLE"), 1u) << page_plan;
    EXPECT_NE(page_plan.find("SEARCH r USING INTEGER PRIMARY KEY"), std::string::npos) << page_plan;
    // SQLite names a temporary B-tree when it has to sort, which would mean reading all matches
    // before the first row comes out.
    EXPECT_EQ(page_plan.find("TEMP B-TREE"), std::string::npos) << page_plan;
    EXPECT_EQ(page_plan.find("LIST SUBQUERY"), std::string::npos) << page_plan;
    // A correlated subquery would be run again for each row.
    EXPECT_EQ(page_plan.find("CORRELATED"), std::string::npos) << page_plan;
    // The job's first and last rows bound the walk at both ends inside the full-text index.
    EXPECT_NE(page_plan.find("VIRTUAL TABLE INDEX 64:M4><"), std::string::npos) << page_plan;
    // A summary walks the same matches between the job's first and last rows, each looked up once
    // by its row id: no list of them is collected first.
    const std::string summary_plan = plan_of(summary_statement.sql);
    EXPECT_EQ(count(summary_plan, "VIRTUAL TABLE"), 1u) << summary_plan;
    EXPECT_NE(summary_plan.find("SEARCH r USING INTEGER PRIMARY KEY"), std::string::npos) << summary_plan;
    EXPECT_EQ(summary_plan.find("LIST SUBQUERY"), std::string::npos) << summary_plan;
    EXPECT_EQ(summary_plan.find("CORRELATED"), std::string::npos) << summary_plan;
    // The part before the colon is left out here, so the check covers the match and its two row
    // bounds but not the rest of the plan's index text.
    EXPECT_NE(summary_plan.find(":M4><"), std::string::npos) << summary_plan;
    const auto page_json = page(filter);
    // The filter also has to work when it is run: "a.jpg" finds the first row and not b.
    EXPECT_EQ(page_json.results.size(), 1u);
}

TEST_F(ResultsTest, SearchPagesFollowTheCursorInRowOrder) {
    // Another job's matches lie before, between and after the job's own rows; one of the job's
    // matches was deleted. Pages from every cursor and the totals agree with the job's own rows.
    auto numbered = [](const std::string& prefix, int i) {
        // The remainders mix the properties: every third item is an existing file, the items 1, 5
        // and 9 are not recoverable, and the even ones are called holiday. The path still has the
        // name that found gave, so the word appears in display_name alone.
        auto item = found(prefix + std::to_string(i), 1 + i,
                          i % 3 == 0 ? models::RecoveryOrigin::ExistingFile : models::RecoveryOrigin::Carved,
                          i % 4 != 1);
        item.display_name = (i % 2 == 0 ? "holiday-" : "work-") + std::to_string(i) + ".jpg";
        return item;
    };
    create("other");
    create("empty");
    // The order of these inserts sets the row ids: the other job's early rows first, then the rows
    // of both jobs in turn, then its late rows.
    for (int i = 0; i < 3; ++i) insert({numbered("early", i)}, "other");
    for (int i = 0; i < 12; ++i) {
        insert({numbered("f", i)});
        insert({numbered("o", i)}, "other");
    }
    for (int i = 0; i < 3; ++i) insert({numbered("late", i)}, "other");
    // f4 is even, so it was a match until now; eleven of the job's twelve rows are left.
    RawDb(path_).exec("DELETE FROM results WHERE item_id = 'f4'");

    // Every row of each job, with its cursor, in row order.
    auto rows_of = [&](const std::string& job_id) {
        auto result = catalog().page_results(job_id, all(), {}, 1000);
        EXPECT_TRUE(result);
        return result ? result->results : std::vector<CatalogItem>{};
    };
    const auto job_rows = rows_of("job");
    ASSERT_EQ(job_rows.size(), 11u);
    const std::uint64_t last_row = rows_of("other").back().cursor.row_id;

    // States the expected rule in plain C++ on the rows themselves, so the full-text index is
    // checked against something that does not use it.
    auto matching = [](const ResultFilter& filter, const CatalogItem& row) {
        return row.item.display_name.starts_with("holiday") &&
               (filter.include_existing_files || row.item.origin != models::RecoveryOrigin::ExistingFile) &&
               (!filter.recoverable || row.item.recoverable == *filter.recoverable);
    };
    ResultFilter hiding_existing = searching("holi");
    hiding_existing.include_existing_files = false;
    ResultFilter recoverable_only = searching("holi");
    recoverable_only.recoverable = true;
    ResultFilter not_recoverable = searching("holi");
    not_recoverable.recoverable = false;
    const std::pair<std::string, ResultFilter> filters[] = {{"every match", searching("holi")},
                                                            {"existing files hidden", hiding_existing},
                                                            {"recoverable", recoverable_only},
                                                            {"not recoverable", not_recoverable}};
    // The same cursors are used for all three jobs, so a page often starts at a row id that
    // belongs to a different job or to no row.
    const std::pair<std::string, std::uint64_t> cursors[] = {{"start", 0},
                                                             {"mid", job_rows[5].cursor.row_id},
                                                             {"past the job's rows", job_rows.back().cursor.row_id},
                                                             {"past every row", last_row + 10}};
    const std::string jobs[] = {"job", "other", "empty"};
    for (const auto& job_id : jobs) {
        const auto rows = rows_of(job_id);
        for (const auto& [filter_name, filter] : filters) {
            for (const auto& [cursor_name, cursor] : cursors) {
                for (std::uint64_t limit : {1u, 2u, 4u}) {
                    SCOPED_TRACE(job_id + ", " + filter_name + ", from " + cursor_name + ", pages of " +
                                 std::to_string(limit));
                    std::vector<CatalogItem> expected;
                    for (const auto& row : rows) {
                        if (row.cursor.row_id > cursor && matching(filter, row)) expected.push_back(row);
                    }
                    std::vector<CatalogItem> paged;
                    std::uint64_t at = cursor;
                    // The most matches in any job are ten, the even rows of the other job, so ten
                    // pages of one row are enough. The limit of 20 ends the loop if a cursor
                    // should fail to move on.
                    for (int pages = 0; pages < 20; ++pages) {
                        auto result = catalog().page_results(job_id, filter, {at}, limit);
                        ASSERT_TRUE(result) << result.error().to_string();
                        EXPECT_LE(result->results.size(), limit);
                        paged.insert(paged.end(), result->results.begin(), result->results.end());
                        if (!result->has_more) break;
                        at = result->next_cursor.row_id;
                    }
                    // Compares whole rows in order, so a match that is lost, doubled or out of
                    // place between two pages is seen.
                    EXPECT_EQ(paged, expected);
                }
            }
            // The totals are those of the job's own matching rows, whatever other jobs hold around them.
            SCOPED_TRACE(job_id + ", " + filter_name + ", totals");
            // Totals have no cursor, so they are worked out once per filter from all the job's
            // rows.
            cat::ResultSummary expected;
            for (const auto& row : rows) {
                if (!matching(filter, row)) continue;
                ++expected.item_count;
                expected.recoverable_count += row.item.recoverable ? 1 : 0;
                expected.total_bytes += row.item.size;
            }
            auto summary = catalog().summarize_results(job_id, filter);
            ASSERT_TRUE(summary) << summary.error().to_string();
            EXPECT_EQ(summary->item_count, expected.item_count);
            EXPECT_EQ(summary->recoverable_count, expected.recoverable_count);
            EXPECT_EQ(summary->total_bytes, expected.total_bytes);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reading filters and cursors from requests

TEST(CatalogRequests, ResultFilterReader) {
    ResultFilter full;
    full.category = "document";
    full.confidence = models::Confidence::Medium;
    full.search = "tax 2023";
    full.recoverable = true;
    full.include_existing_files = true;
    // What an array of four values should give: the fifth place, for existing files, may be left
    // out and then counts as false.
    ResultFilter four = full;
    four.include_existing_files = false;
    // A filter may be an object or an array with its values in fixed places. In an object unknown
    // fields are ignored, and null means not set, except for includeExistingFiles, which must be
    // true or false if given. An array needs four or five values. Repeated fields, wrong types and
    // a confidence in the wrong case are refused.
    const struct {
        const char* text;
        std::optional<ResultFilter> expected;  // none: refused
    } cases[] = {
        {"{}", ResultFilter{}},
        {R"({"search":"tax 2023","category":"document","confidence":"medium","recoverable":true,"includeExistingFiles":true,"extra":{"a":[1]}})",
         full},
        {R"({"category":null,"confidence":null,"search":null,"recoverable":null})", ResultFilter{}},
        {R"(["document","medium","tax 2023",true,true])", full},
        {R"(["document","medium","tax 2023",true])", four},
        {"[null,null,null,null]", ResultFilter{}},
        {"[null,null,null]", std::nullopt},
        {"[null,null,null,null,false,null]", std::nullopt},
        {R"({"includeExistingFiles":null})", std::nullopt},
        {"[null,null,null,null,null]", std::nullopt},
        {R"({"confidence":"High"})", std::nullopt},
        {R"({"category":"a","category":"b"})", std::nullopt},
        {R"({"recoverable":"yes"})", std::nullopt},
        {R"({"category":3})", std::nullopt},
        {"\"document\"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text);
        // All the texts are valid JSON, even the one with a repeated field, so what is refused
        // below is refused by the filter reader.
        ASSERT_TRUE(parsed) << c.text;
        auto read = cat::read_result_filter(*parsed);
        if (c.expected) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
            EXPECT_EQ(*read, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
    // The message has to name the repeated field, or the length that was found, so that a caller
    // can see what was wrong with the request.
    auto duplicate = cat::read_result_filter(*json::parse(R"({"category":"a","category":"b"})"));
    EXPECT_NE(duplicate.error().description.find("duplicate field `category`"), std::string::npos);
    auto short_array = cat::read_result_filter(*json::parse("[null,null,null]"));
    EXPECT_NE(short_array.error().description.find("invalid length 3"), std::string::npos);
}

TEST(CatalogRequests, ResultCursorReader) {
    // Any whole number from 0 to 2^64 - 1 is read, and one more is refused. That is wider than
    // what a page accepts: page_results turns down a cursor of 2^63 later on.
    const struct {
        const char* text;
        std::optional<std::uint64_t> row_id;
    } cases[] = {
        {"0", 0}, {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}, {"-1", std::nullopt},
        {"1.5", std::nullopt}, {"null", std::nullopt}, {"\"7\"", std::nullopt}, {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = cat::read_result_cursor(*json::parse(c.text));
        if (c.row_id) {
            ASSERT_TRUE(read) << c.text;
            EXPECT_EQ(read->row_id, *c.row_id);
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
    // A negative number has the right type but a bad value, while null has the wrong type; the
    // messages keep the two apart.
    EXPECT_NE(cat::read_result_cursor(*json::parse("-1")).error().description.find("invalid value"), std::string::npos);
    EXPECT_NE(cat::read_result_cursor(*json::parse("null")).error().description.find("invalid type"), std::string::npos);
}

}  // namespace
}  // namespace oskavel_tests::catalog
