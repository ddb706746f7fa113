// How the catalog fails: one error type whose display text is how catalog failures travel through
// the application.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.hpp"

namespace oskavel_desktop::catalog {

class CatalogError {
public:
    enum class Kind {
        Database,
        Filesystem,
        Serialization,
        JobNotFound,
        InvalidArgument,
        InvalidPageSize,
        InvalidBatchSize,
        InvalidKeepCount,
        IntegerOverflow,
        UnsupportedSchemaVersion,
    };

    // SQLite's failure text, or a row-conversion failure.
    static CatalogError database(std::string message);
    static CatalogError filesystem(oskavel_core::base::errors::IoError error);
    static CatalogError serialization(std::string message);
    static CatalogError job_not_found(std::string job_id);
    static CatalogError invalid_argument(std::string_view reason);
    static CatalogError invalid_page_size(std::uint64_t requested, std::uint64_t maximum);
    static CatalogError invalid_batch_size(std::uint64_t requested, std::uint64_t maximum);
    // How many finished jobs a prune keeps; 0 is allowed.
    static CatalogError invalid_keep_count(std::uint64_t requested, std::uint64_t maximum);
    static CatalogError integer_overflow(std::string_view value_name);
    static CatalogError unsupported_schema_version(std::int64_t version);

    Kind kind() const { return kind_; }
    // The payload text: SQLite's or the I/O error's text, the job identifier, the reason or the
    // value name; empty for the size and version variants.
    const std::string& detail() const { return detail_; }
    std::uint64_t requested() const { return requested_; }
    std::uint64_t maximum() const { return maximum_; }
    std::int64_t schema_version() const { return version_; }

    // The display text, which is how catalog failures travel through the application.
    std::string to_string() const;

    bool operator==(const CatalogError&) const = default;

private:
    CatalogError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::uint64_t requested_ = 0;
    std::uint64_t maximum_ = 0;
    std::int64_t version_ = 0;
};

template <typename T>
using CatalogResult = std::expected<T, CatalogError>;

}  // namespace oskavel_desktop::catalog
