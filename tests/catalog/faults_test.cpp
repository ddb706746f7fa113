// The catalog on a disk that fails. Each write an operation makes fails in turn, once, as a failing
// disk (EIO) or a full one (ENOSPC) reports it; and power is cut at random points, losing every
// write not yet synced. Whatever happens the catalog must open again, pass SQLite's integrity check
// and hold every transaction it reported as committed whole, and nothing of one that failed.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "found_files/models.hpp"
#include "support/temp_dir.hpp"

namespace oskavel_tests::catalog {
namespace {

namespace models = oskavel_core::found_files::models;

// ---------------------------------------------------------------------------------------------
// The disk: a file layer under SQLite, installed as the default for this test program, that is the
// platform's own until a test arms it. The catalog's own layer, which gathers its log's writes,
// registers over the default as the catalog first opens, so it sits over this one, as over the
// platform's in the application. It counts the writes of every file; it can fail one of them,
// or cut the power at one, after which every write, truncation, sync and deletion fails until the
// test puts back what each file held at its last sync.
namespace disk {

struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the platform's, in the same slot after ours
    std::string* path;   // none for a file without a name
};
constexpr std::size_t kOwnBytes = (sizeof(File) + 7) / 8 * 8;

sqlite3_vfs* platform = nullptr;
sqlite3_vfs layer;

std::uint64_t writes = 0;  // since the program started
int largest_log_write = 0;  // since a test last set it to 0
std::uint64_t fail_at = 0;  // the write that fails; 0 for none
int fail_code = SQLITE_OK;
bool failed = false;
// The part of the log the failed write should have written that no later write has written again,
// and how far later writes reached past it: a commit while both hold is a commit over a hole.
struct Lost {
    std::string path;
    sqlite3_int64 from = 0, to = 0;
    sqlite3_int64 written_past = 0;
} lost;
std::uint64_t cut_at = 0;  // the write the power is cut at; 0 for none
bool cut = false;
bool keep_synced = false;
// What each file changed since its last sync held at that sync.
std::map<std::string, std::string> at_last_sync;

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

File& own(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }

void remember_synced(const File& file) {
    if (keep_synced && file.path != nullptr && !at_last_sync.contains(*file.path)) {
        at_last_sync.emplace(*file.path, read_whole(*file.path));
    }
}

template <auto Method, typename... Args>
auto forward(sqlite3_file* file, Args... args) {
    sqlite3_file* real = own(file).real;
    return (real->pMethods->*Method)(real, args...);
}

int write(sqlite3_file* file, const void* bytes, int size, sqlite3_int64 offset) {
    ++writes;
    cut = cut || writes == cut_at;
    if (cut) return SQLITE_IOERR_WRITE;
    File& file_of = own(file);
    if (file_of.path != nullptr && file_of.path->ends_with("-wal")) largest_log_write = std::max(largest_log_write, size);
    if (writes == fail_at) {
        failed = true;
        if (file_of.path != nullptr && file_of.path->ends_with("-wal")) lost = {*file_of.path, offset, offset + size, 0};
        return fail_code;
    }
    if (file_of.path != nullptr && *file_of.path == lost.path && lost.from < lost.to) {
        // Only a write that covers the lost bytes' start narrows them; SQLite writes frames whole.
        if (offset <= lost.from && offset + size > lost.from) lost.from = std::min<sqlite3_int64>(offset + size, lost.to);
        if (offset + size > lost.to) lost.written_past = std::max(lost.written_past, offset + size);
    }
    remember_synced(file_of);
    return forward<&sqlite3_io_methods::xWrite>(file, bytes, size, offset);
}

int truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (cut) return SQLITE_IOERR_TRUNCATE;
    remember_synced(own(file));
    return forward<&sqlite3_io_methods::xTruncate>(file, size);
}

int sync(sqlite3_file* file, int flags) {
    if (cut) return SQLITE_IOERR_FSYNC;
    const int status = forward<&sqlite3_io_methods::xSync>(file, flags);
    if (status == SQLITE_OK && own(file).path != nullptr) at_last_sync.erase(*own(file).path);
    return status;
}

int close(sqlite3_file* file) {
    delete own(file).path;
    return forward<&sqlite3_io_methods::xClose>(file);
}

constexpr sqlite3_io_methods methods_of_version(int version) {
    return {
        version,
        close,
        forward<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
        write,
        truncate,
        sync,
        forward<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
        forward<&sqlite3_io_methods::xLock, int>,
        forward<&sqlite3_io_methods::xUnlock, int>,
        forward<&sqlite3_io_methods::xCheckReservedLock, int*>,
        forward<&sqlite3_io_methods::xFileControl, int, void*>,
        forward<&sqlite3_io_methods::xSectorSize>,
        forward<&sqlite3_io_methods::xDeviceCharacteristics>,
        version >= 2 ? forward<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**> : nullptr,
        version >= 2 ? forward<&sqlite3_io_methods::xShmLock, int, int, int> : nullptr,
        version >= 2 ? forward<&sqlite3_io_methods::xShmBarrier> : nullptr,
        version >= 2 ? forward<&sqlite3_io_methods::xShmUnmap, int> : nullptr,
        version >= 3 ? forward<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**> : nullptr,
        version >= 3 ? forward<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*> : nullptr,
    };
}
const sqlite3_io_methods methods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    File& ours = own(file);
    ours.base.pMethods = nullptr;
    ours.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kOwnBytes);
    const int status = platform->xOpen(platform, name, ours.real, flags, out_flags);
    if (ours.real->pMethods == nullptr) return status;
    ours.path = name != nullptr ? new std::string(name) : nullptr;
    ours.base.pMethods = &methods[std::clamp(ours.real->pMethods->iVersion, 1, 3) - 1];
    return status;
}

int remove(sqlite3_vfs*, const char* name, int sync_directory) {
    if (cut) return SQLITE_IOERR_DELETE;
    at_last_sync.erase(name);
    return platform->xDelete(platform, name, sync_directory);
}

// Before main, so that every connection of the program, the catalog's included, opens through it.
const bool installed = [] {
    platform = sqlite3_vfs_find(nullptr);
    layer = *platform;
    layer.zName = "test-failing-disk";
    layer.szOsFile = static_cast<int>(kOwnBytes) + platform->szOsFile;
    layer.xOpen = open;
    layer.xDelete = remove;
    return sqlite3_vfs_register(&layer, 1) == SQLITE_OK;
}();

// While set, every connection opened keeps only a few pages in memory, so that a transaction
// writes its pages to the log as its statements run, not only as it commits.
bool small_cache = false;
const bool small_cache_hook = [] {
    const auto hook = +[](sqlite3* db, char**, const sqlite3_api_routines*) -> int {
        return small_cache ? sqlite3_exec(db, "PRAGMA cache_size = 5", nullptr, nullptr, nullptr) : SQLITE_OK;
    };
    return sqlite3_auto_extension(reinterpret_cast<void (*)()>(hook)) == SQLITE_OK;
}();

// Connections opened while one lives have the small page cache.
struct SmallCache {
    SmallCache() { small_cache = true; }
    ~SmallCache() { small_cache = false; }
    SmallCache(const SmallCache&) = delete;
    SmallCache& operator=(const SmallCache&) = delete;
};

// The `k`-th write from now fails once with `code`.
void fail_write(std::uint64_t k, int code) {
    fail_at = writes + k;
    fail_code = code;
    failed = false;
}

// Whether the write set to fail was reached; no write fails after this.
bool disarm() {
    fail_at = 0;
    return failed;
}

// Whether the log was written past bytes of it that a failed write lost and nothing wrote again.
bool log_has_a_hole() {
    const bool hole = lost.from < lost.to && lost.written_past > 0;
    lost = {};
    return hole;
}

// The power goes at the `k`-th write from now; keeps what each file held at its last sync.
void cut_power_at(std::uint64_t k) {
    cut_at = writes + k;
    cut = false;
    keep_synced = true;
    at_last_sync.clear();
}

// As the disk is once the power is back: every file as it was at its last sync. Call with every
// connection closed.
void restore_power() {
    for (const auto& [path, bytes] : at_last_sync) std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    at_last_sync.clear();
    cut_at = 0;
    cut = false;
    keep_synced = false;
}

}  // namespace disk

// ---------------------------------------------------------------------------------------------

// Every row of every stored table (the full-text index's own tables included), as text to compare.
std::string content(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> tables;
    std::ostringstream all;
    auto each_row = [&](const std::string& sql, auto&& take) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) take(statement);
        sqlite3_finalize(statement);
    };
    each_row("SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
             [&](sqlite3_stmt* row) { tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 0))); });
    for (const std::string& table : tables) {
        std::vector<std::string> rows;
        each_row("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* row) {
            std::string text;
            for (int i = 0; i < sqlite3_column_count(row); ++i) {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row, i));
                text += std::to_string(sqlite3_column_type(row, i)) + ":" +
                        std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row, i))) +
                        "|";
            }
            rows.push_back(std::move(text));
        });
        std::sort(rows.begin(), rows.end());
        all << table << "\n";
        for (const std::string& row : rows) all << row << "\n";
    }
    sqlite3_close_v2(db);
    return all.str();
}

void expect_intact(const std::string& path) {
    RawDb db(path);
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(db.try_exec("INSERT INTO result_search(result_search) VALUES('integrity-check')"));
}

std::optional<cat::Catalog> open_catalog(const std::string& path) {
    auto opened = cat::Catalog::open(path, std::make_shared<oskavel_core::base::clock::ManualClock>(kStartMs));
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// `count` found files named "<prefix>-0" onwards, each as a scan stores it.
std::vector<models::RecoveryItem> found_files(const std::string& prefix, int count) {
    std::vector<models::RecoveryItem> items;
    for (int i = 0; i < count; ++i) {
        models::RecoveryItem item;
        item.id = prefix + "-" + std::to_string(i);
        item.source_path = "/Volumes/Data/" + prefix + "/photo " + std::to_string(i) + ".jpg";
        item.display_name = "photo " + std::to_string(i) + ".jpg";
        item.extension = "jpg";
        item.format_id = "jpeg";
        item.format_name = "JPEG image";
        item.kind = "still-image";
        item.size = 1000 + static_cast<std::uint64_t>(i);
        item.evidence = {"JPEG start of image marker", "extension .jpg"};
        items.push_back(std::move(item));
    }
    return items;
}

void copy_catalog(const std::string& from, const std::string& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(to + suffix);
        if (std::filesystem::exists(from + suffix)) std::filesystem::copy_file(from + suffix, to + suffix);
    }
}

struct Operation {
    const char* name;
    // What is committed before it, on a disk that does not fail.
    void (*prepare)(cat::Catalog&);
    // Whether it reported success.
    bool (*run)(cat::Catalog&);
};

void a_job_with_files(cat::Catalog& catalog) {
    ASSERT_TRUE(catalog.create_job({"job", "/Volumes/Data", "folder"}));
    ASSERT_TRUE(catalog.insert_items("job", found_files("old", 30)));
}

void a_job_with_queued_files(cat::Catalog& catalog) {
    a_job_with_files(catalog);
    ASSERT_TRUE(catalog.queue_all_recoverable_batch("job", 100));
}

const Operation kOperations[] = {
    {"a scan's batch of found files", a_job_with_files,
     [](cat::Catalog& catalog) { return catalog.insert_items("job", found_files("new", 20)).has_value(); }},
    {"a recovery claim", a_job_with_queued_files,
     [](cat::Catalog& catalog) { return catalog.claim_recovery_batch("job", "claim-1", 10).has_value(); }},
    {"a job's progress", a_job_with_files,
     [](cat::Catalog& catalog) { return catalog.update_progress("job", 5000, 1 << 20, 2).has_value(); }},
};

class CatalogOnAFailingDisk : public ::testing::TestWithParam<int> {};

// SQLite's own way of testing its file errors: the first write of the operation fails, then the
// second, and so on until the operation makes no more writes than those that went through. The
// operation runs on a small page cache, so that writes fail under its statements as well as under
// its commit.
TEST_P(CatalogOnAFailingDisk, AnOperationWhoseWriteFailsLeavesNothingAndOneThatReturnedIsWhole) {
    ASSERT_TRUE(disk::installed && disk::small_cache_hook);
    TempDir dir;
    const std::string prepared = dir.file("prepared.sqlite3");
    const std::string path = dir.file("catalog.sqlite3");
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        {
            auto catalog = open_catalog(prepared);
            ASSERT_TRUE(catalog);
            operation.prepare(*catalog);
        }
        const std::string before = content(prepared);
        copy_catalog(prepared, path);
        {
            disk::SmallCache small;
            auto catalog = open_catalog(path);
            disk::largest_log_write = 0;
            ASSERT_TRUE(catalog && operation.run(*catalog));
        }
        EXPECT_GT(disk::largest_log_write, 24 + 4096) << "the catalog's log was not written gathered";
        const std::string after = content(path);
        ASSERT_NE(before, after);

        bool reached = true;
        for (std::uint64_t k = 1; reached; ++k) {
            SCOPED_TRACE("write " + std::to_string(k) + " failed");
            ASSERT_LT(k, 1000u) << "the operation never ends";
            copy_catalog(prepared, path);
            bool done = false;
            {
                disk::SmallCache small;
                auto catalog = open_catalog(path);
                ASSERT_TRUE(catalog);
                disk::fail_write(k, GetParam());
                done = operation.run(*catalog);
                reached = disk::disarm();
            }
            EXPECT_FALSE(disk::log_has_a_hole() && done) << "committed over log bytes the failed write lost";
            EXPECT_TRUE(done || reached) << "failed with every write done";
            expect_intact(path);
            EXPECT_EQ(content(path), done ? after : before) << (done ? "reported done, but not whole" : "failed, but left a part");
        }
        std::filesystem::remove(prepared);
    }
}

INSTANTIATE_TEST_SUITE_P(FailingAndFull, CatalogOnAFailingDisk, ::testing::Values(SQLITE_IOERR_WRITE, SQLITE_FULL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SQLITE_FULL ? std::string("DiskFull") : std::string("WriteError");
                         });

// A scan as the application runs it: a job, batches of found files each followed by the job's
// progress, a bulk run whose end checkpoints the log, and more batches after it.
constexpr int kBatches = 8;
constexpr int kBatchFiles = 5;

// How many steps returned before the first that failed.
int run_scan(const std::string& path) {
    int done = 0;
    auto opened = open_catalog(path);
    if (!opened) return done;
    cat::Catalog& catalog = *opened;
    if (!catalog.create_job({"job", "/Volumes/Data", "folder"})) return done;
    ++done;
    if (!catalog.begin_bulk_inserts()) return done;
    for (int batch = 1; batch <= kBatches; ++batch) {
        if (!catalog.insert_items("job", found_files("b" + std::to_string(batch), kBatchFiles))) return done;
        ++done;
        if (!catalog.update_progress("job", static_cast<std::uint64_t>(batch), 0, 0)) return done;
        ++done;
        if (batch == kBatches / 2 && !catalog.end_bulk_inserts()) return done;
    }
    return done;
}

// With the catalog's synchronous = NORMAL a commit is not synced on its own, so the latest ones may
// be lost; what is left must be where the scan stood after one of its steps that returned.
TEST(CatalogOnPowerLoss, KeepsAPrefixOfWhatItCommittedWhole) {
    ASSERT_TRUE(disk::installed);
    TempDir dir;
    const std::string path = dir.file("catalog.sqlite3");
    const std::uint64_t first = disk::writes;
    disk::largest_log_write = 0;
    ASSERT_EQ(run_scan(path), 1 + 2 * kBatches);
    const std::uint64_t writes = disk::writes - first;
    EXPECT_GT(disk::largest_log_write, 24 + 4096) << "the catalog's log was not written gathered";

    std::mt19937_64 random(20261215);
    for (int trial = 0; trial < 30; ++trial) {
        const std::uint64_t cut_at = std::uniform_int_distribution<std::uint64_t>(1, writes)(random);
        SCOPED_TRACE("power cut at write " + std::to_string(cut_at) + " of " + std::to_string(writes));
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        disk::cut_power_at(cut_at);
        const int returned = run_scan(path);
        disk::restore_power();

        ASSERT_TRUE(open_catalog(path)) << "the catalog no longer opens";
        expect_intact(path);
        RawDb db(path);
        // The step the catalog stands at: the job, then each batch and its progress.
        int at = 0;
        if (db.integer("SELECT count(*) FROM jobs WHERE id = 'job'") == 1) {
            int batches = 0;
            for (int batch = 1; batch <= kBatches; ++batch) {
                const auto files = db.integer("SELECT count(*) FROM results WHERE item_id LIKE 'b" +
                                              std::to_string(batch) + "-%'");
                EXPECT_TRUE(files == 0 || files == kBatchFiles) << "batch " << batch << " holds " << files << " files";
                if (files == 0) break;
                batches = batch;
            }
            EXPECT_EQ(db.integer("SELECT count(*) FROM results"), batches * kBatchFiles) << "a batch after a lost one";
            EXPECT_EQ(db.integer("SELECT item_count FROM jobs"), batches * kBatchFiles);
            const auto progress = db.integer("SELECT scanned_entries FROM jobs");
            EXPECT_TRUE(progress == batches || progress == batches - 1) << progress << " after " << batches;
            at = 1 + batches + static_cast<int>(progress);
        } else {
            EXPECT_EQ(db.integer("SELECT count(*) FROM results"), 0);
        }
        EXPECT_LE(at, returned) << "holds a step that never returned";
        // The end of the bulk run checkpoints the log, syncing the database: a step after it that
        // returned means what stood there survives.
        if (returned > 1 + kBatches) {
            EXPECT_GE(at, 1 + kBatches) << "lost steps a checkpoint had synced";
        }
    }
}

}  // namespace
}  // namespace oskavel_tests::catalog
