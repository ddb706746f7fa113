/*
 * Builds the catalog's error values and turns them into text. A factory fixes the kind and fills
 * just the fields that kind's message reads: a text in `detail_`, a requested number with its
 * maximum, or a schema version. `to_string` later chooses the wording by kind, so a factory and
 * its case must agree on which fields carry the facts. No factory checks its arguments; the caller
 * has already decided that the operation failed.
 */
#include "domain/catalog/errors.hpp"

namespace oskavel_desktop::catalog {

namespace errors = oskavel_core::base::errors;

CatalogError CatalogError::database(std::string message) { return {Kind::Database, std::move(message)}; }
// Keeps the message alone, so a caller can tell one system failure from another only by its text.
CatalogError CatalogError::filesystem(errors::IoError error) { return {Kind::Filesystem, std::move(error.message)}; }
CatalogError CatalogError::serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
CatalogError CatalogError::job_not_found(std::string job_id) { return {Kind::JobNotFound, std::move(job_id)}; }
// Copies the reason, so the error can outlive the characters the view points to.
CatalogError CatalogError::invalid_argument(std::string_view reason) {
    return {Kind::InvalidArgument, std::string(reason)};
}
CatalogError CatalogError::invalid_page_size(std::uint64_t requested, std::uint64_t maximum) {
    CatalogError error(Kind::InvalidPageSize, {});
    error.requested_ = requested;
    error.maximum_ = maximum;
    return error;
}
CatalogError CatalogError::invalid_batch_size(std::uint64_t requested, std::uint64_t maximum) {
    CatalogError error(Kind::InvalidBatchSize, {});
    error.requested_ = requested;
    error.maximum_ = maximum;
    return error;
}
CatalogError CatalogError::invalid_keep_count(std::uint64_t requested, std::uint64_t maximum) {
    CatalogError error(Kind::InvalidKeepCount, {});
    error.requested_ = requested;
    error.maximum_ = maximum;
    return error;
}
// Takes the name of the value, not the number: "time" gives "catalog value does not fit SQLite
// integer: time".
CatalogError CatalogError::integer_overflow(std::string_view value_name) {
    return {Kind::IntegerOverflow, std::string(value_name)};
}
CatalogError CatalogError::unsupported_schema_version(std::int64_t version) {
    CatalogError error(Kind::UnsupportedSchemaVersion, {});
    error.version_ = version;
    return error;
}

std::string CatalogError::to_string() const {
    switch (kind_) {
        case Kind::Database: return "catalog database error: " + detail_;
        case Kind::Filesystem: return "catalog filesystem error: " + detail_;
        case Kind::Serialization: return "catalog serialization error: " + detail_;
        case Kind::JobNotFound: return "catalog job not found: " + detail_;
        case Kind::InvalidArgument: return "invalid catalog argument: " + detail_;
        case Kind::InvalidPageSize:
            return "invalid result page size " + std::to_string(requested_) + "; expected 1..=" +
                   std::to_string(maximum_);
        case Kind::InvalidBatchSize:
            return "invalid recovery batch size " + std::to_string(requested_) + "; expected 1..=" +
                   std::to_string(maximum_);
        // Zero is within the range here, while page and batch sizes start at 1.
        case Kind::InvalidKeepCount:
            return "invalid finished job keep count " + std::to_string(requested_) + "; expected 0..=" +
                   std::to_string(maximum_);
        case Kind::IntegerOverflow: return "catalog value does not fit SQLite integer: " + detail_;
        // A file at version 12, with `kSchemaVersion` at 11, ends as "unsupported catalog schema
        // version 12".
        case Kind::UnsupportedSchemaVersion: return "unsupported catalog schema version " + std::to_string(version_);
    }
    // Reached by a kind without a case above: its detail is returned without a prefix.
    return detail_;
}

}  // namespace oskavel_desktop::catalog
