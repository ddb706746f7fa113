// Which results of one scan a recovery copies: the results the user ticked one by one, or every
// result matching the current filter except the ones unticked afterwards. Queueing turns the
// selection into pending results in the catalog's recovery queue, never more than 1000 per call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"

namespace oskavel_desktop::copy_out::recovery_selection {

inline constexpr std::size_t kMaxSelectionIds = 10'000;
inline constexpr std::uint64_t kQueueChunk = 1000;

struct ExplicitSelection {
    std::vector<std::string> ids;
};

struct AllMatchingSelection {
    catalog::ResultFilter filter;  // absent: no condition, existing files left out
    std::vector<std::string> excluded_ids;
};

// Tagged by "kind" ("explicit" or "allMatching"); keys a variant does not define are ignored, a
// repeated key counts with its last value. Also read as an array: the kind, then the variant's
// values in order (the optional ones may be left off the end).
struct RecoverSelection {
    std::variant<ExplicitSelection, AllMatchingSelection> value;

    static oskavel_core::base::json::Result<RecoverSelection> read(const oskavel_core::base::json::Value& value);
};

// Runs one batch step of the recovery queue again and again until it moves nothing.
std::expected<void, errors::Failure> repeat_until_none(const std::function<catalog::CatalogResult<std::uint64_t>()>& step);

// Makes the selected results pending. The caller holds the catalog lock and undoes what was queued
// when this fails.
std::expected<void, errors::Failure> queue_recovery_selection(catalog::Catalog& catalog, const std::string& job_id,
                                                              const RecoverSelection& selection);

}  // namespace oskavel_desktop::copy_out::recovery_selection
