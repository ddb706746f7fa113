#include "domain/catalog/log_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace oskavel_desktop::catalog::log_writes {

namespace {

constexpr const char* kName = "oskavel-catalog";
// One write per 64 KiB gathered. The platform layer takes at most 128 KiB less one byte per call.
constexpr int kGatherBytes = 64 * 1024;
// The log's own header, written at its start when it starts again; its bytes 8 to 11 are the page
// size, big-endian, 1 standing for 65536.
constexpr int kLogHeaderBytes = 32;
// A log frame's header, written by SQLite as a call of its own before the page. Its bytes 4 to 7,
// the database's size in pages after a commit, are not zero only in a commit's last frame.
constexpr int kFrameHeaderBytes = 24;
// The shared memory's lock that makes its holder the database's only writer.
constexpr int kWriteLock = 0;

struct LogFile;

// The database file: the platform's, plus the shared-memory calls, which first write its log's
// gathered frames and follow the write lock.
struct DatabaseFile {
    sqlite3_file base;
    LogFile* log;  // while both are open
    bool write_locked;
};

struct LogFile {
    sqlite3_file base;
    DatabaseFile* database;  // while both are open
    // Only for a log opened for a database of this layer that keeps sectors whole around a write
    // (power-safe overwrite), and until a write fits no frame or a barrier finds frames gathered.
    bool gathers;
    // A gathered write failed: the transaction that made it may not commit.
    bool failed;
    int page_size;                  // 0 until the log's header or a first frame shows it
    sqlite3_int64 header_end;       // where the page of the last 24-byte write would start; -1 for none
    char* gathered;                 // kGatherBytes, from the first write that is gathered
    int gathered_bytes;
    sqlite3_int64 gathered_offset;
    bool awaits_page;               // what is gathered ends with a frame's header
};

// The platform's file lies after ours, 8-byte aligned as SQLite aligns the whole.
constexpr std::size_t kOwnBytes = (std::max(sizeof(DatabaseFile), sizeof(LogFile)) + 7) / 8 * 8;

sqlite3_file* platform_file(void* own) { return reinterpret_cast<sqlite3_file*>(static_cast<char*>(own) + kOwnBytes); }
sqlite3_file* platform_file(sqlite3_file* own) { return platform_file(static_cast<void*>(own)); }
const sqlite3_io_methods& platform_methods(sqlite3_file* own) { return *platform_file(own)->pMethods; }
DatabaseFile& database_of(sqlite3_file* file) { return *reinterpret_cast<DatabaseFile*>(file); }
LogFile& log_of(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }

// What is gathered is written, and forgotten even when the write fails: it belongs to the
// transaction the failure then fails, and must not land later over what another writer wrote.
// A failure latches the log failed.
int write_gathered(LogFile& log) {
    if (log.gathered_bytes == 0) return SQLITE_OK;
    sqlite3_file* file = platform_file(&log);
    const int status = file->pMethods->xWrite(file, log.gathered, log.gathered_bytes, log.gathered_offset);
    log.gathered_bytes = 0;
    log.awaits_page = false;
    if (status != SQLITE_OK) log.failed = true;
    return status;
}

// The same, for a call that did not make the write: its failure is that call's I/O error.
int write_gathered_for(LogFile& log, int io_error) {
    return write_gathered(log) == SQLITE_OK ? SQLITE_OK : io_error;
}

// ---------------------------------------------------------------------------------------------
// The log

bool is_page_size(sqlite3_int64 size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

std::uint32_t big_endian(const void* bytes, int at) {
    const auto* b = static_cast<const unsigned char*>(bytes) + at;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Whether the write at `offset` of `size` bytes starts a frame, or its page, of the log's page size.
bool at_frame(const LogFile& log, sqlite3_int64 offset, int page_offset) {
    const sqlite3_int64 frame = kFrameHeaderBytes + log.page_size;
    const sqlite3_int64 from = kLogHeaderBytes + page_offset;
    return offset >= from && (offset - from) % frame == 0;
}

// Learns the page size from the log's header or from a header and page written through; a log
// whose frames do not agree with it is no longer gathered.
void learn_page_size(LogFile& log, const void* bytes, int size, sqlite3_int64 offset) {
    sqlite3_int64 shown = 0;
    if (offset == 0 && size == kLogHeaderBytes) {
        const std::uint32_t field = big_endian(bytes, 8);
        shown = field == 1 ? 65536 : field;
    } else if (log.page_size == 0 && offset == log.header_end && is_page_size(size) &&
               (offset - kFrameHeaderBytes - kLogHeaderBytes) % (kFrameHeaderBytes + size) == 0) {
        shown = size;
    } else {
        return;
    }
    if (!is_page_size(shown) || (log.page_size != 0 && log.page_size != shown)) {
        log.gathers = false;
        return;
    }
    log.page_size = static_cast<int>(shown);
}

bool is_commit_header(const void* bytes) { return big_endian(bytes, 4) != 0; }

int write_through(LogFile& log, const void* bytes, int size, sqlite3_int64 offset) {
    if (write_gathered(log) != SQLITE_OK) return SQLITE_IOERR_WRITE;
    sqlite3_file* file = platform_file(&log);
    return file->pMethods->xWrite(file, bytes, size, offset);
}

// Adds a frame's header or page to what is gathered; a commit's header is written at once with the
// frames before it, so that the commit fails with their write.
int gather(LogFile& log, const void* bytes, int size, sqlite3_int64 offset, bool header) {
    if (log.gathered == nullptr) {
        log.gathered = static_cast<char*>(std::malloc(kGatherBytes));
        if (log.gathered == nullptr) return write_through(log, bytes, size, offset);
    }
    const bool follows = offset == log.gathered_offset + log.gathered_bytes && size <= kGatherBytes - log.gathered_bytes;
    if (log.gathered_bytes > 0 && !follows && write_gathered(log) != SQLITE_OK) return SQLITE_IOERR_WRITE;
    if (log.gathered_bytes == 0) log.gathered_offset = offset;
    std::memcpy(log.gathered + log.gathered_bytes, bytes, static_cast<std::size_t>(size));
    log.gathered_bytes += size;
    log.awaits_page = header;
    if (header && is_commit_header(bytes)) return write_gathered(log);
    return SQLITE_OK;
}

int log_write(sqlite3_file* file, const void* bytes, int size, sqlite3_int64 offset) {
    LogFile& log = log_of(file);
    if (log.failed) return SQLITE_IOERR_WRITE;
    learn_page_size(log, bytes, size, offset);
    const bool header = size == kFrameHeaderBytes;
    const bool page_of_gathered_header =
        log.awaits_page && offset == log.gathered_offset + log.gathered_bytes && size == log.page_size;
    log.header_end = header ? offset + size : -1;
    const bool gathering = log.gathers && log.page_size != 0 && log.database != nullptr && log.database->write_locked;
    if (!gathering) return write_through(log, bytes, size, offset);
    if (header && at_frame(log, offset, 0)) return gather(log, bytes, size, offset, true);
    if (size == log.page_size && at_frame(log, offset, kFrameHeaderBytes)) {
        if (page_of_gathered_header) return gather(log, bytes, size, offset, false);
        // A page logged again in place, or the page of a commit's last frame: as it comes.
        return write_through(log, bytes, size, offset);
    }
    // The log starting again writes its header through; anything else is a way of writing the log
    // this layer does not know.
    if (offset != 0 || size != kLogHeaderBytes) log.gathers = false;
    return write_through(log, bytes, size, offset);
}

int log_close(sqlite3_file* file) {
    LogFile& log = log_of(file);
    const int written = write_gathered_for(log, SQLITE_IOERR_CLOSE);
    if (log.database != nullptr) log.database->log = nullptr;
    std::free(log.gathered);
    log.gathered = nullptr;
    const int closed = platform_methods(file).xClose(platform_file(file));
    return written != SQLITE_OK ? written : closed;
}

// Every other call on the log first writes what is gathered, and reports its failure as its own
// kind of I/O error.
template <auto Method, int IoError, typename... Args>
int log_after_writing(sqlite3_file* file, Args... args) {
    if (const int status = write_gathered_for(log_of(file), IoError); status != SQLITE_OK) return status;
    return (platform_methods(file).*Method)(platform_file(file), args...);
}

// The same for the calls that change the log, which a failed log refuses.
template <auto Method, int IoError, typename... Args>
int log_change_after_writing(sqlite3_file* file, Args... args) {
    if (log_of(file).failed) return IoError;
    return log_after_writing<Method, IoError>(file, args...);
}

int log_sector_size(sqlite3_file* file) { return platform_methods(file).xSectorSize(platform_file(file)); }
int log_device_characteristics(sqlite3_file* file) {
    return platform_methods(file).xDeviceCharacteristics(platform_file(file));
}

// SQLite calls nothing beyond the first version's methods on a log.
const sqlite3_io_methods log_methods = {
    1,
    log_close,
    log_after_writing<&sqlite3_io_methods::xRead, SQLITE_IOERR_READ, void*, int, sqlite3_int64>,
    log_write,
    log_change_after_writing<&sqlite3_io_methods::xTruncate, SQLITE_IOERR_TRUNCATE, sqlite3_int64>,
    log_change_after_writing<&sqlite3_io_methods::xSync, SQLITE_IOERR_FSYNC, int>,
    log_after_writing<&sqlite3_io_methods::xFileSize, SQLITE_IOERR_FSTAT, sqlite3_int64*>,
    log_after_writing<&sqlite3_io_methods::xLock, SQLITE_IOERR_LOCK, int>,
    log_after_writing<&sqlite3_io_methods::xUnlock, SQLITE_IOERR_UNLOCK, int>,
    log_after_writing<&sqlite3_io_methods::xCheckReservedLock, SQLITE_IOERR_CHECKRESERVEDLOCK, int*>,
    // No kind of its own: what failed is a write.
    log_after_writing<&sqlite3_io_methods::xFileControl, SQLITE_IOERR_WRITE, int, void*>,
    log_sector_size,
    log_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// The database

int database_close(sqlite3_file* file) {
    DatabaseFile& database = database_of(file);
    if (database.log != nullptr) database.log->database = nullptr;
    database.log = nullptr;
    database.write_locked = false;
    return platform_methods(file).xClose(platform_file(file));
}

template <auto Method, typename... Args>
auto database_call(sqlite3_file* file, Args... args) {
    return (platform_methods(file).*Method)(platform_file(file), args...);
}

// A lock is not taken when the log's write fails; a lock that is let go is let go all the same.
// Letting go of the write lock ends the transaction that held it, committed or rolled back, and
// with it a failed log's refusals.
int database_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    DatabaseFile& database = database_of(file);
    const int written = database.log != nullptr ? write_gathered_for(*database.log, SQLITE_IOERR_SHMLOCK) : SQLITE_OK;
    if (written != SQLITE_OK && (flags & SQLITE_SHM_LOCK) != 0) return written;
    const int locked = platform_methods(file).xShmLock(platform_file(file), offset, count, flags);
    const bool write_lock = offset <= kWriteLock && kWriteLock < offset + count && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    if (write_lock && (flags & SQLITE_SHM_LOCK) != 0 && locked == SQLITE_OK) database.write_locked = true;
    if (write_lock && (flags & SQLITE_SHM_UNLOCK) != 0) {
        database.write_locked = false;
        if (database.log != nullptr) database.log->failed = false;
    }
    return written != SQLITE_OK ? written : locked;
}

void database_shm_barrier(sqlite3_file* file) {
    // The index publishes a commit's frames between the two copies of its header, which this
    // barrier separates, so it should find nothing gathered: a commit's frames were written with
    // its last header. Should it find some, the log is written as it comes from now on; the failed
    // log's refusals stand for a write that fails here, which cannot be reported.
    if (LogFile* log = database_of(file).log; log != nullptr && log->gathered_bytes > 0) {
        log->gathers = false;
        (void)write_gathered(*log);
    }
    platform_methods(file).xShmBarrier(platform_file(file));
}

constexpr sqlite3_io_methods database_methods_of_version(int version) {
    return {
        version,
        database_close,
        database_call<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
        database_call<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>,
        database_call<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
        database_call<&sqlite3_io_methods::xSync, int>,
        database_call<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
        database_call<&sqlite3_io_methods::xLock, int>,
        database_call<&sqlite3_io_methods::xUnlock, int>,
        database_call<&sqlite3_io_methods::xCheckReservedLock, int*>,
        database_call<&sqlite3_io_methods::xFileControl, int, void*>,
        database_call<&sqlite3_io_methods::xSectorSize>,
        database_call<&sqlite3_io_methods::xDeviceCharacteristics>,
        version >= 2 ? database_call<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**> : nullptr,
        version >= 2 ? database_shm_lock : nullptr,
        version >= 2 ? database_shm_barrier : nullptr,
        version >= 2 ? database_call<&sqlite3_io_methods::xShmUnmap, int> : nullptr,
        version >= 3 ? database_call<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**> : nullptr,
        version >= 3 ? database_call<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*> : nullptr,
    };
}
// One table per version the platform's file may have: SQLite asks a file's version before it
// calls the methods a version adds.
const sqlite3_io_methods database_methods[] = {database_methods_of_version(1), database_methods_of_version(2),
                                               database_methods_of_version(3)};

bool is_ours(const sqlite3_file* file) {
    return file != nullptr && std::ranges::any_of(database_methods, [file](const sqlite3_io_methods& methods) {
               return file->pMethods == &methods;
           });
}

// ---------------------------------------------------------------------------------------------
// The layer

sqlite3_vfs* below(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }

int open_file(sqlite3_vfs* layer, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* platform = below(layer);
    if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) {
        // Ours is only a larger slot: the platform's file takes it whole.
        return platform->xOpen(platform, name, file, flags, out_flags);
    }
    // Ours is closed exactly when the platform's file asks to be: SQLite closes a file that has
    // methods even when its opening failed.
    file->pMethods = nullptr;
    const int status = platform->xOpen(platform, name, platform_file(file), flags, out_flags);
    const sqlite3_io_methods* methods = platform_file(file)->pMethods;
    if (methods == nullptr) return status;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        DatabaseFile& database = database_of(file);
        database.log = nullptr;
        database.write_locked = false;
        database.base.pMethods = &database_methods[std::clamp(methods->iVersion, 1, 3) - 1];
        return status;
    }
    LogFile& log = log_of(file);
    log.database = nullptr;
    log.gathers = false;
    log.failed = false;
    log.page_size = 0;
    log.header_end = -1;
    log.gathered = nullptr;
    log.gathered_bytes = 0;
    log.gathered_offset = 0;
    log.awaits_page = false;
    log.base.pMethods = &log_methods;
    if (sqlite3_file* main = sqlite3_database_file_object(name); status == SQLITE_OK && is_ours(main)) {
        log.database = &database_of(main);
        log.database->log = &log;
        // SQLite decides on padding from the database's file.
        log.gathers = (main->pMethods->xDeviceCharacteristics(main) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
    }
    return status;
}

// Everything but opening a file is the platform layer's, called as itself.
int relay_delete(sqlite3_vfs* layer, const char* name, int sync_directory) {
    return below(layer)->xDelete(below(layer), name, sync_directory);
}
int relay_access(sqlite3_vfs* layer, const char* name, int flags, int* result) {
    return below(layer)->xAccess(below(layer), name, flags, result);
}
int relay_full_pathname(sqlite3_vfs* layer, const char* name, int size, char* out) {
    return below(layer)->xFullPathname(below(layer), name, size, out);
}
void* relay_dl_open(sqlite3_vfs* layer, const char* name) { return below(layer)->xDlOpen(below(layer), name); }
void relay_dl_error(sqlite3_vfs* layer, int size, char* out) { below(layer)->xDlError(below(layer), size, out); }
void (*relay_dl_sym(sqlite3_vfs* layer, void* handle, const char* symbol))(void) { return below(layer)->xDlSym(below(layer), handle, symbol); }
void relay_dl_close(sqlite3_vfs* layer, void* handle) { below(layer)->xDlClose(below(layer), handle); }
int relay_randomness(sqlite3_vfs* layer, int size, char* out) { return below(layer)->xRandomness(below(layer), size, out); }
int relay_sleep(sqlite3_vfs* layer, int microseconds) { return below(layer)->xSleep(below(layer), microseconds); }
int relay_current_time(sqlite3_vfs* layer, double* now) { return below(layer)->xCurrentTime(below(layer), now); }
int relay_last_error(sqlite3_vfs* layer, int size, char* out) {
    return below(layer)->xGetLastError != nullptr ? below(layer)->xGetLastError(below(layer), size, out) : 0;
}
int relay_current_time_ms(sqlite3_vfs* layer, sqlite3_int64* now) { return below(layer)->xCurrentTimeInt64(below(layer), now); }

int register_layer(sqlite3_vfs* platform, const char* name) {
    // A second layer of one name would hide the first; one over another would link each log to the
    // outer database file.
    if (platform == nullptr || name == nullptr || sqlite3_vfs_find(name) != nullptr || platform->xOpen == open_file)
        return SQLITE_MISUSE;
    // Registered layers live as long as the process.
    auto* layer = new sqlite3_vfs{};
    // The second version's clock is the last method relayed; nothing calls the third's on a
    // layer that does not offer it.
    layer->iVersion = std::min(platform->iVersion, 2);
    layer->szOsFile = static_cast<int>(kOwnBytes) + platform->szOsFile;
    layer->mxPathname = platform->mxPathname;
    layer->zName = name;
    layer->pAppData = platform;
    layer->xOpen = open_file;
    layer->xDelete = relay_delete;
    layer->xAccess = relay_access;
    layer->xFullPathname = relay_full_pathname;
    layer->xDlOpen = relay_dl_open;
    layer->xDlError = relay_dl_error;
    layer->xDlSym = relay_dl_sym;
    layer->xDlClose = relay_dl_close;
    layer->xRandomness = relay_randomness;
    layer->xSleep = relay_sleep;
    layer->xCurrentTime = relay_current_time;
    layer->xGetLastError = relay_last_error;
    if (layer->iVersion >= 2) layer->xCurrentTimeInt64 = relay_current_time_ms;
    return sqlite3_vfs_register(layer, 0);
}

}  // namespace

CatalogResult<const char*> vfs_name() {
    static const int registered = register_layer(sqlite3_vfs_find(nullptr), kName);
    if (registered != SQLITE_OK) return std::unexpected(CatalogError::database(sqlite3_errstr(registered)));
    return kName;
}

CatalogResult<void> register_over(sqlite3_vfs* platform, const char* name) {
    if (const int registered = register_layer(platform, name); registered != SQLITE_OK)
        return std::unexpected(CatalogError::database(sqlite3_errstr(registered)));
    return {};
}

}  // namespace oskavel_desktop::catalog::log_writes
