// The catalog's file layer gathers the write-ahead log's appends. What it must never change: what
// another connection reads after each commit, the log's bytes as SQLite's own layer recovers them,
// and a failed write failing the commit that made it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "domain/catalog/log_writes.hpp"
#include "domain/catalog/store.hpp"
#include "support/temp_dir.hpp"

namespace oskavel_tests::catalog {
namespace {

namespace store = oskavel_desktop::catalog::store;

// The catalog's journal settings, with small caches and checkpoints, so that transactions spill
// pages into the log before they commit, read them back from it, and the log restarts from its
// start over and over. Random keys spread each transaction's index pages over the whole index.
constexpr const char* kSettings =
    "PRAGMA synchronous = NORMAL;PRAGMA cache_size = 8;PRAGMA wal_autocheckpoint = 40;";
constexpr const char* kSetUp =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE rows(id INTEGER PRIMARY KEY, key BLOB NOT NULL, body BLOB NOT NULL);"
    "CREATE INDEX rows_by_key ON rows(key);";

std::unique_ptr<store::Connection> open_through_layer(const std::string& path) {
    auto opened = store::Connection::open(path);
    if (!opened) {
        ADD_FAILURE() << opened.error().to_string();
        return nullptr;
    }
    return std::move(*opened);
}

std::int64_t count_through(store::Connection& connection) {
    auto statement = connection.prepare("SELECT count(*) FROM rows");
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->integer(0).value_or(-1);
}

// A test layer's methods for the logs it opens: those of the layer below, copied once, with one
// of them its own.
struct LogMethods {
    const sqlite3_io_methods* below = nullptr;
    sqlite3_io_methods ours{};

    void take(sqlite3_file* file, int flags, void (*own)(sqlite3_io_methods&)) {
        if (file->pMethods == nullptr || (flags & SQLITE_OPEN_WAL) == 0) return;
        if (below == nullptr) {
            below = file->pMethods;
            ours = *below;
            own(ours);
        }
        if (file->pMethods == below) file->pMethods = &ours;
    }
};

// A layer below the catalog's that fails one write of the log, while armed: the write of a commit
// frame's header made again, as a call of its own, where the log already holds a frame since it
// last started; or the next write of the log, or the next made while SQLite reads the log.
namespace failing {
enum class Armed { Nothing, RewrittenCommitHeader, NextWrite, NextWriteWithinARead };
Armed armed = Armed::Nothing;
int code = SQLITE_IOERR_WRITE;
bool failed = false;
bool reading = false;  // SQLite is reading the log, as the layer over the catalog's sees
sqlite3_vfs* platform = nullptr;
sqlite3_vfs layer;
LogMethods log_methods;
sqlite3_int64 log_end = 0;  // of what the log holds since it last started
int writes = 0;              // of logs, since the program started
int largest_write = 0;       // of a log, since a test last set it to 0

bool fails(const void* bytes, int size, sqlite3_int64 offset) {
    const auto* header = static_cast<const unsigned char*>(bytes);
    switch (armed) {
        case Armed::Nothing: return false;
        case Armed::RewrittenCommitHeader:
            return size == 24 && (header[4] | header[5] | header[6] | header[7]) != 0 && offset + size <= log_end;
        case Armed::NextWrite: return true;
        case Armed::NextWriteWithinARead: return reading;
    }
    return false;
}

int write(sqlite3_file* file, const void* bytes, int size, sqlite3_int64 offset) {
    if (fails(bytes, size, offset)) {
        if (armed != Armed::RewrittenCommitHeader) armed = Armed::Nothing;
        failed = true;
        return code;
    }
    log_end = offset == 0 ? size : std::max(log_end, offset + size);
    ++writes;
    largest_write = std::max(largest_write, size);
    return log_methods.below->xWrite(file, bytes, size, offset);
}

int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    const int status = platform->xOpen(platform, name, file, flags, out_flags);
    log_methods.take(file, flags, [](sqlite3_io_methods& methods) { methods.xWrite = write; });
    return status;
}

void arm(Armed what, int with_code = SQLITE_IOERR_WRITE) {
    armed = what;
    code = with_code;
    failed = false;
}

// Whether a write failed since arming; none fails after this.
bool disarm() {
    armed = Armed::Nothing;
    return failed;
}

// Over the catalog's layer: marks SQLite's reads of the log.
namespace watching {
sqlite3_vfs* gathering = nullptr;
sqlite3_vfs layer;
LogMethods log_methods;

int read(sqlite3_file* file, void* bytes, int size, sqlite3_int64 offset) {
    reading = true;
    const int status = log_methods.below->xRead(file, bytes, size, offset);
    reading = false;
    return status;
}

int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    const int status = gathering->xOpen(gathering, name, file, flags, out_flags);
    log_methods.take(file, flags, [](sqlite3_io_methods& methods) { methods.xRead = read; });
    return status;
}
}  // namespace watching

// SQLite over the watching layer, over the catalog's layer, over the failing one; registered once.
const char* gathered_over_failing() {
    static const bool registered = [] {
        platform = sqlite3_vfs_find(nullptr);
        layer = *platform;
        layer.zName = "test-failing";
        layer.xOpen = open;
        if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK ||
            !oskavel_desktop::catalog::log_writes::register_over(&layer, "test-gathered-over-failing"))
            return false;
        watching::gathering = sqlite3_vfs_find("test-gathered-over-failing");
        watching::layer = *watching::gathering;
        watching::layer.zName = "test-watched";
        watching::layer.xOpen = watching::open;
        return sqlite3_vfs_register(&watching::layer, 0) == SQLITE_OK;
    }();
    return registered ? "test-watched" : nullptr;
}
}  // namespace failing

// A copy of the database and its log, taken while a writer holds them open, is what a crash would
// leave: SQLite's own layer recovers it from the log's frames alone. Returns the copy's path.
std::string copy_as_a_crash_leaves_it(const TempDir& dir, const std::string& path) {
    const std::string copy = dir.file("copy.sqlite3");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy + suffix);
    std::filesystem::copy_file(path, copy);
    std::filesystem::copy_file(path + "-wal", copy + "-wal");
    return copy;
}

// What another connection reads, and what SQLite's own layer recovers from a copy as a crash
// would leave it: `count` rows, in a database that passes the integrity check.
void expect_read_back(const TempDir& dir, const std::string& path, std::int64_t count) {
    RawDb reader(path);
    EXPECT_EQ(reader.value("SELECT count(*) FROM rows"), std::to_string(count));
    EXPECT_EQ(reader.value("PRAGMA integrity_check"), "ok");
    RawDb recovered(copy_as_a_crash_leaves_it(dir, path));
    EXPECT_EQ(recovered.value("SELECT count(*) FROM rows"), std::to_string(count));
    EXPECT_EQ(recovered.value("PRAGMA integrity_check"), "ok");
}

// The connection's database file and log, for calling their methods as SQLite would.
struct Files {
    sqlite3_file* database = nullptr;
    sqlite3_file* log = nullptr;
};

Files files_of(RawDb& connection) {
    Files files;
    EXPECT_EQ(sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &files.database), SQLITE_OK);
    EXPECT_EQ(sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &files.log), SQLITE_OK);
    return files;
}

// `count` rows of `bytes` random bytes each, in one statement.
std::string rows(int count, int bytes) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
           ") INSERT INTO rows(key, body) SELECT randomblob(16), randomblob(" + std::to_string(bytes) + ") FROM n;";
}

// The same in one transaction that commits or is rolled back.
std::string insert(int count, int bytes, bool commit) {
    return "BEGIN;" + rows(count, bytes) + (commit ? "COMMIT;" : "ROLLBACK;");
}

TEST(CatalogLogWrites, EveryCommitReadsBackWholeThroughSqlitesOwnLayer) {
    TempDir dir;
    const std::string path = dir.file("c.sqlite3");
    auto writer = open_through_layer(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute_batch(kSetUp));
    ASSERT_TRUE(writer->execute_batch(kSettings));
    RawDb reader(path);

    struct Step {
        const char* what;
        int rows;
        int bytes;
        bool commit;
        bool by_reader;  // written by the plain connection, over the log's space the layer wrote
    };
    const Step steps[] = {
        {"one small row", 1, 100, true, false},
        {"rows well past the gathered size", 300, 3000, true, false},
        {"a spilled transaction rolled back", 300, 3000, false, false},
        {"the other connection writes over all the log's space the rollback used", 400, 3000, true, true},
        {"rows whose pages overflow", 10, 20000, true, false},
        {"small commits after the other writer", 1, 10, true, false},
        {"another spilled transaction that commits", 500, 2000, true, false},
    };
    std::int64_t expected = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.by_reader) {
            reader.exec(insert(step.rows, step.bytes, step.commit));
        } else {
            ASSERT_TRUE(writer->execute_batch(insert(step.rows, step.bytes, step.commit)));
        }
        if (step.commit) expected += step.rows;
        // After a rollback the writer touches nothing, so that the other writer's pages come first.
        if (step.commit) {
            EXPECT_EQ(count_through(*writer), expected);
        }
        EXPECT_EQ(reader.integer("SELECT count(*) FROM rows"), expected);
        expect_read_back(dir, path, expected);
    }
}

// A commit small enough to be gathered whole must still fail when its log cannot grow: the
// process may not make any file larger, so the gathered frames' write fails.
TEST(CatalogLogWrites, AFailedWriteFailsTheCommitThatMadeIt) {
    TempDir dir;
    const std::string path = dir.file("c.sqlite3");
    {
        auto writer = open_through_layer(path);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->execute_batch(kSetUp));
        ASSERT_TRUE(writer->execute_batch(insert(1, 100, true)));
    }
    // In a child of its own, so that the limit on file sizes binds nothing else.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto writer = store::Connection::open(path);
        if (!writer || !(*writer)->execute_batch(std::string(kSettings) + "PRAGMA wal_autocheckpoint = 0;")) ::_exit(10);
        // A log in use, which the next commit extends: a new log's header is synced on its own.
        if (!(*writer)->execute_batch(insert(1, 100, true)) || count_through(**writer) != 2) ::_exit(11);
        struct stat log {};
        if (::stat((path + "-wal").c_str(), &log) != 0) ::_exit(12);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(log.st_size), static_cast<rlim_t>(log.st_size)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(13);
        if ((*writer)->execute_batch(insert(1, 100, true))) ::_exit(20);  // reported as done
        if ((*writer)->in_transaction()) (void)(*writer)->execute_batch("ROLLBACK");
        if (count_through(**writer) != 2) ::_exit(21);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "20: the commit was reported as done; 21: its row was seen";
    RawDb reader(path);
    EXPECT_EQ(reader.integer("SELECT count(*) FROM rows"), 2);
    EXPECT_EQ(reader.value("PRAGMA integrity_check"), "ok");
}

// A transaction larger than the cache logs some pages more than once and, as it commits, SQLite
// writes its frames' headers again with new checksums, the commit's last: a header that no page
// follows, whose failed write must fail the commit as it would without the layer.
TEST(CatalogLogWrites, ACommitWhoseHeadersAreWrittenAgainFailsWithTheirWrite) {
    const char* vfs = failing::gathered_over_failing();
    ASSERT_NE(vfs, nullptr);
    TempDir dir;
    const std::string path = dir.file("c.sqlite3");
    RawDb writer(path, vfs);
    writer.exec(kSetUp);
    writer.exec(kSettings);
    writer.exec(insert(1, 100, true));

    failing::arm(failing::Armed::RewrittenCommitHeader);
    const auto failure = writer.try_exec(insert(500, 3000, true));
    EXPECT_TRUE(failing::disarm()) << "no header was written again";
    EXPECT_TRUE(failure) << "the commit was reported as done";
    (void)writer.try_exec("ROLLBACK");  // a failed commit may leave its transaction open
    expect_read_back(dir, path, 1);
}

// Frames gathered while a transaction spills its pages are written when some other call needs the
// log as SQLite would see it. When that write fails, the transaction has lost frames that SQLite
// counts as logged: whatever the call reports, and whether or not its caller heeds it, the
// transaction must not commit, and the log must take the next one once it is over.
struct Trigger {
    const char* what;
    // The call, made on the connection's files as SQLite would make it, and what it must report;
    // none where the failure waits for a read SQLite makes itself.
    int (*call)(sqlite3_file* database, sqlite3_file* log);
    int reports;
};

const Trigger kTriggers[] = {
    {"SQLite reads a logged page back within a statement", nullptr, SQLITE_OK},
    {"a read of the log", [](sqlite3_file*, sqlite3_file* log) {
         char bytes[24];
         return log->pMethods->xRead(log, bytes, sizeof bytes, 32);
     }, SQLITE_IOERR_READ},
    {"the log's size", [](sqlite3_file*, sqlite3_file* log) {
         sqlite3_int64 size = 0;
         return log->pMethods->xFileSize(log, &size);
     }, SQLITE_IOERR_FSTAT},
    {"a file control of the log", [](sqlite3_file*, sqlite3_file* log) {
         int moved = 0;
         return log->pMethods->xFileControl(log, SQLITE_FCNTL_HAS_MOVED, &moved);
     }, SQLITE_IOERR_WRITE},
    {"a sync of the log", [](sqlite3_file*, sqlite3_file* log) { return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); },
     SQLITE_IOERR_FSYNC},
    {"a lock of the shared memory", [](sqlite3_file* database, sqlite3_file*) {
         // The last reader's slot, which this connection does not hold.
         const int locked = database->pMethods->xShmLock(database, 7, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED);
         (void)database->pMethods->xShmLock(database, 7, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED);
         return locked;
     }, SQLITE_IOERR_SHMLOCK},
    {"a barrier of the shared memory, which reports nothing", [](sqlite3_file* database, sqlite3_file*) {
         database->pMethods->xShmBarrier(database);
         return SQLITE_OK;
     }, SQLITE_OK},
};

TEST(CatalogLogWrites, ATransactionThatLostGatheredFramesNeverCommits) {
    const char* vfs = failing::gathered_over_failing();
    ASSERT_NE(vfs, nullptr);
    for (const int code : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
        for (const Trigger& trigger : kTriggers) {
            SCOPED_TRACE(std::string(trigger.what) + (code == SQLITE_FULL ? ", disk full" : ", write error"));
            TempDir dir;
            const std::string path = dir.file("c.sqlite3");
            RawDb writer(path, vfs);
            writer.exec(kSetUp);
            writer.exec(kSettings);
            writer.exec(insert(50, 100, true));
            const std::int64_t committed = 50;

            writer.exec("BEGIN");
            writer.exec(rows(300, 3000));
            const Files files = files_of(writer);
            if (trigger.call != nullptr) {
                // A statement may end on a read, which leaves nothing gathered: a few more rows
                // until the call finds frames to write.
                bool lost = false;
                for (int attempt = 0; attempt < 20 && !lost; ++attempt) {
                    if (attempt > 0) writer.exec(rows(5, 3000));
                    failing::arm(failing::Armed::NextWrite, code);
                    const int reported = trigger.call(files.database, files.log);
                    lost = failing::disarm();
                    if (lost) {
                        EXPECT_EQ(reported, trigger.reports);
                    }
                }
                ASSERT_TRUE(lost) << "the call never found frames gathered";
            } else {
                failing::arm(failing::Armed::NextWriteWithinARead, code);
            }
            // A caller that goes on after a failed statement, and commits.
            const auto failure = writer.try_exec(rows(300, 3000));
            const int reported = sqlite3_extended_errcode(writer.handle());
            if (trigger.call == nullptr) {
                ASSERT_TRUE(failing::disarm()) << "no gathered write failed under a read";
            }
            EXPECT_TRUE(failure) << "the statement after the lost frames went on";
            EXPECT_EQ(reported & 0xff, SQLITE_IOERR) << failure.value_or("no error");
            EXPECT_TRUE(sqlite3_get_autocommit(writer.handle())) << "the transaction was not rolled back whole";
            EXPECT_TRUE(writer.try_exec("COMMIT")) << "committed over frames its log lost";
            (void)writer.try_exec("ROLLBACK");

            // The log takes the next transaction.
            EXPECT_FALSE(writer.try_exec(insert(20, 100, true)));
            EXPECT_EQ(writer.value("SELECT count(*) FROM rows"), std::to_string(committed + 20));
            expect_read_back(dir, path, committed + 20);
        }
    }
}

// A log this layer cannot show it knows how SQLite writes is written as it comes, one call a call:
// SQLite's writing changed is then only slower.
TEST(CatalogLogWrites, ALogWrittenOtherwiseIsWrittenAsItComes) {
    const char* vfs = failing::gathered_over_failing();
    ASSERT_NE(vfs, nullptr);
    struct Case {
        const char* what;
        bool may_tear;  // the database file may tear a sector around a write
        // Made within a transaction that has gathered frames; none for none.
        void (*event)(sqlite3_file* database, sqlite3_file* log);
        bool gathered;  // whether the log is still gathered after it
    };
    const Case cases[] = {
        {"a log written as SQLite writes it", false, nullptr, true},
        {"the log of a database that may tear a sector around a write", true, nullptr, false},
        {"a write that fits no frame", false,
         [](sqlite3_file*, sqlite3_file* log) {
             sqlite3_int64 end = 0;
             ASSERT_EQ(log->pMethods->xFileSize(log, &end), SQLITE_OK);
             const char bytes[100] = {};
             ASSERT_EQ(log->pMethods->xWrite(log, bytes, sizeof bytes, end), SQLITE_OK);
         },
         false},
        {"a barrier that finds frames gathered", false,
         [](sqlite3_file* database, sqlite3_file*) { database->pMethods->xShmBarrier(database); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("c.sqlite3");
        RawDb writer(c.may_tear ? "file:" + path + "?psow=0" : path, vfs);
        writer.exec(kSetUp);
        writer.exec(kSettings);
        writer.exec("BEGIN");
        writer.exec(rows(300, 3000));
        if (c.event != nullptr) {
            const Files files = files_of(writer);
            // A statement may end on a read, which leaves nothing gathered: a few more rows until
            // the event writes gathered frames.
            bool wrote = false;
            for (int attempt = 0; attempt < 20 && !wrote; ++attempt) {
                writer.exec(rows(5, 3000));
                const int before = failing::writes;
                c.event(files.database, files.log);
                wrote = failing::writes > before;
            }
            ASSERT_TRUE(wrote) << "the event never found frames gathered";
        }
        writer.exec("COMMIT");

        failing::largest_write = 0;
        for (int i = 0; i < 3; ++i) writer.exec(insert(300, 3000, true));
        if (c.gathered) {
            EXPECT_GT(failing::largest_write, 24 + 4096);
        } else {
            EXPECT_LE(failing::largest_write, 4096);
        }
        const std::int64_t count = writer.integer("SELECT count(*) FROM rows");
        EXPECT_GE(count, 4 * 300);
        expect_read_back(dir, path, count);
    }
}

}  // namespace
}  // namespace oskavel_tests::catalog
