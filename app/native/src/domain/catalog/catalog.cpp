// Opening the catalog file: its directory, the connection's settings and the schema migrations.
#include "domain/catalog/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "domain/catalog/schema.hpp"
#include "domain/catalog/store.hpp"

namespace oskavel_desktop::catalog {

namespace errors = oskavel_core::base::errors;
namespace clock = oskavel_core::base::clock;

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kConnectionPragmas =
    "PRAGMA foreign_keys = ON;PRAGMA temp_store = MEMORY;PRAGMA synchronous = NORMAL;PRAGMA wal_autocheckpoint = "
    "1000;";
// A bounded 32 MiB of cache and checkpoints every 10,000 pages while a scan stores its batches.
constexpr std::string_view kBulkPragmas = "PRAGMA cache_size = -32768;PRAGMA wal_autocheckpoint = 10000;";

CatalogResult<void> create_parent_directory(const std::string& path) {
    const auto parent = oskavel_core::base::paths::parent(path);
    if (!parent || parent->empty()) return {};
    // The system would read the name only up to a NUL byte and create a directory nobody asked for.
    if (parent->find('\0') != std::string_view::npos) {
        return std::unexpected(CatalogError::filesystem(errors::from_errno(EINVAL)));
    }
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(std::string(*parent)), error);
    if (error) return std::unexpected(CatalogError::filesystem(errors::from_errno(error.value())));
    return {};
}

CatalogResult<std::int64_t> read_pragma(store::Connection& connection, const std::string& name) {
    auto statement = connection.prepare("PRAGMA " + name);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(CatalogError::database("PRAGMA " + name + " returned no row"));
    return statement->integer(0);
}

CatalogResult<std::int64_t> read_user_version(store::Connection& connection) {
    return read_pragma(connection, "user_version");
}

CatalogResult<void> migrate(store::Connection& connection) {
    auto version = read_user_version(connection);
    if (!version) return std::unexpected(version.error());
    const auto steps = schema::migration_steps();
    for (std::int64_t v = *version; v != kSchemaVersion; ++v) {
        if (v < 0 || v > kSchemaVersion) return std::unexpected(CatalogError::unsupported_schema_version(v));
        const std::string& step = steps[static_cast<std::size_t>(v)];
        auto applied = connection.transaction([&]() { return connection.execute_batch(step); });
        if (!applied) return std::unexpected(applied.error());
    }
    return {};
}

}  // namespace

Catalog::Catalog(std::unique_ptr<store::Connection> connection, std::string path,
                 std::shared_ptr<const clock::Clock> clock)
    : connection_(std::move(connection)), path_(std::move(path)), clock_(std::move(clock)) {}

Catalog::Catalog(Catalog&&) noexcept = default;
Catalog& Catalog::operator=(Catalog&&) noexcept = default;
Catalog::~Catalog() = default;

CatalogResult<Catalog> Catalog::open(const std::string& path) {
    return open(path, std::make_shared<clock::SystemClock>());
}

CatalogResult<Catalog> Catalog::open(const std::string& path, std::shared_ptr<const clock::Clock> clock) {
    if (auto created = create_parent_directory(path); !created) return std::unexpected(created.error());
    auto connection = store::Connection::open(path);
    if (!connection) return std::unexpected(connection.error());
    // From here on every failure drops the connection, which closes it.
    store::Connection& db = **connection;
    if (auto set = db.set_busy_timeout_ms(kBusyTimeoutMs); !set) return std::unexpected(set.error());
    if (auto set = db.execute_batch(std::string(kConnectionPragmas)); !set) return std::unexpected(set.error());
    {
        auto journal = db.prepare("PRAGMA journal_mode = WAL");
        if (!journal) return std::unexpected(journal.error());
        if (auto stepped = journal->step(); !stepped) return std::unexpected(stepped.error());
    }
    if (auto migrated = migrate(db); !migrated) return std::unexpected(migrated.error());
    return Catalog(std::move(*connection), path, std::move(clock));
}

CatalogResult<Catalog> Catalog::open_existing(const std::string& path) {
    auto connection = store::Connection::open(path, false);
    if (!connection) return std::unexpected(connection.error());
    store::Connection& db = **connection;
    db.wait_while_busy();
    if (auto set = db.execute_batch(std::string(kConnectionPragmas)); !set) return std::unexpected(set.error());
    auto version = read_user_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version != kSchemaVersion) return std::unexpected(CatalogError::unsupported_schema_version(*version));
    return Catalog(std::move(*connection), path, std::make_shared<clock::SystemClock>());
}

LogCheckpoints::LogCheckpoints(std::unique_ptr<store::Connection> connection) : connection_(std::move(connection)) {}
LogCheckpoints::LogCheckpoints(LogCheckpoints&&) noexcept = default;
LogCheckpoints& LogCheckpoints::operator=(LogCheckpoints&&) noexcept = default;
LogCheckpoints::~LogCheckpoints() = default;

std::optional<LogCheckpoints> LogCheckpoints::open(const std::string& path) {
    // Without a busy handler: a checkpoint that would wait for another connection gives up at once.
    auto connection = store::Connection::open(path, false);
    if (!connection) return std::nullopt;
    return LogCheckpoints(std::move(*connection));
}

void LogCheckpoints::run() { (void)connection_->execute_batch("PRAGMA wal_checkpoint(PASSIVE)"); }

CatalogResult<void> Catalog::begin_bulk_inserts() {
    // Scans that overlap share the settings: the first one puts them on, the last one takes them off.
    if (bulk_users_ > 0) {
        ++bulk_users_;
        return {};
    }
    auto cache_size = read_pragma(*connection_, "cache_size");
    if (!cache_size) return std::unexpected(cache_size.error());
    auto autocheckpoint = read_pragma(*connection_, "wal_autocheckpoint");
    if (!autocheckpoint) return std::unexpected(autocheckpoint.error());
    restore_pragmas_ = "PRAGMA cache_size = " + std::to_string(*cache_size) +
                       ";PRAGMA wal_autocheckpoint = " + std::to_string(*autocheckpoint) + ";";
    if (auto set = connection_->execute_batch(std::string(kBulkPragmas)); !set) {
        (void)connection_->execute_batch(restore_pragmas_);
        return set;
    }
    bulk_users_ = 1;
#ifdef __linux__
    // The log may not exist yet, or be anything but a regular file: then there are no hints.
    if (const std::string log = connection_->log_path(); !log.empty()) {
        if (auto opened = oskavel_core::base::files::open_no_follow(log, O_RDONLY);
            opened && S_ISREG(opened->status.st_mode)) {
            log_writeback_ = std::move(opened->fd);
        }
    }
#endif
    return {};
}

void Catalog::start_log_writeback() const {
#ifdef __linux__
    // Committed batches can wait in the page cache until the next checkpoint syncs the log, and
    // that sync then stalls the writer for up to a whole interval's pages. The last, partly filled
    // page is written again by the next batch: one page more per batch. A failed hint changes
    // nothing: the checkpoint's own sync still decides.
    if (log_writeback_) (void)::sync_file_range(log_writeback_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

CatalogResult<void> Catalog::end_bulk_inserts() {
    if (bulk_users_ == 0) return {};
    if (--bulk_users_ > 0) return {};
    log_writeback_.reset();
    if (auto restored = connection_->execute_batch(restore_pragmas_); !restored) return restored;
    // The log grew further than usual; it is checkpointed now and its file emptied. This runs under
    // the catalog's lock, so it must not wait: while another connection reads an old snapshot the
    // checkpoint would wait for it, so it gives up at once and the log is emptied by a later one.
    if (auto set = connection_->set_busy_timeout_ms(0); !set) return set;
    CatalogResult<void> checkpointed = [&]() -> CatalogResult<void> {
        auto checkpoint = connection_->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!checkpoint) return std::unexpected(checkpoint.error());
        if (auto stepped = checkpoint->step(); !stepped) return std::unexpected(stepped.error());
        return {};
    }();
    if (auto set = connection_->set_busy_timeout_ms(kBusyTimeoutMs); !set) return set;
    return checkpointed;
}

CatalogResult<std::int64_t> Catalog::now_ms(std::string_view overflow_name) const {
    const auto now = clock_->unix_ms();
    if (!now) return std::unexpected(CatalogError::invalid_argument("system clock is before Unix epoch"));
    return store::to_sql_integer(*now, overflow_name);
}

}  // namespace oskavel_desktop::catalog
