// What the catalog tests share: a catalog file in a fresh directory with a clock the test sets, and
// a second, plain connection for writing what the catalog itself would refuse to write.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "domain/catalog/catalog.hpp"
#include "support/temp_dir.hpp"

namespace oskavel_tests::catalog {

namespace cat = oskavel_desktop::catalog;

// A plain SQLite connection to a file, for setting up and inspecting stored state directly.
class RawDb {
public:
    // Through SQLite's own file layer unless `vfs` names another; `path` may be a "file:" URI.
    explicit RawDb(const std::string& path, const char* vfs = nullptr) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, vfs) !=
            SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path;
        }
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    ~RawDb() { sqlite3_close_v2(db_); }

    // Runs a batch; returns SQLite's error text, or none on success.
    std::optional<std::string> try_exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
        std::string text = message != nullptr ? message : "unknown error";
        sqlite3_free(message);
        return text;
    }

    void exec(const std::string& sql) {
        auto failure = try_exec(sql);
        ASSERT_FALSE(failure) << *failure << "\n in: " << sql;
    }

    // The first column of every row, as text ("NULL" for null).
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << "\n in: " << sql;
            return values;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            values.emplace_back(text != nullptr ? text : "NULL");
        }
        sqlite3_finalize(statement);
        return values;
    }

    std::string value(const std::string& sql) {
        auto values = column(sql);
        return values.empty() ? std::string("<no row>") : values.front();
    }

    std::int64_t integer(const std::string& sql) { return std::stoll(value(sql)); }

    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

inline constexpr std::uint64_t kStartMs = 1'700'000'000'000;
// Beyond what SQLite can store.
inline constexpr std::uint64_t kOverI64 = std::uint64_t{1} << 63;
// Identities of the right shapes for binding sources, outputs and acquisitions.
inline const std::string kMedia(64, 'a');
inline const std::string kFingerprint(64, 'b');
inline constexpr const char* kUuid = "0123abcd-4567-89ef-0123-456789abcdef";

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override { catalog_ = open(); }

    cat::Catalog open() {
        auto opened = cat::Catalog::open(path_, clock_);
        if (!opened) {
            ADD_FAILURE() << opened.error().to_string();
            std::abort();
        }
        return std::move(*opened);
    }

    cat::Catalog& catalog() { return *catalog_; }

    cat::JobSummary create(const std::string& id, const std::string& kind = "folder") {
        auto job = catalog().create_job({id, "/Volumes/Data/" + id, kind});
        EXPECT_TRUE(job) << job.error().to_string();
        return job ? *job : cat::JobSummary{};
    }

    cat::JobSummary job(const std::string& id) {
        auto found = catalog().get_job(id);
        EXPECT_TRUE(found && *found) << (found ? "no such job" : found.error().to_string());
        return found && *found ? **found : cat::JobSummary{};
    }

    TempDir dir_;
    std::string path_ = dir_.file("recovery-catalog.sqlite3");
    std::shared_ptr<oskavel_core::base::clock::ManualClock> clock_ =
        std::make_shared<oskavel_core::base::clock::ManualClock>(kStartMs);
    std::optional<cat::Catalog> catalog_;
};

// The display text of a failed result, or "ok".
template <typename T>
std::string outcome(const cat::CatalogResult<T>& result) {
    return result ? std::string("ok") : result.error().to_string();
}

}  // namespace oskavel_tests::catalog
