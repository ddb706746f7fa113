#include "page/commands/results.hpp"

#include "domain/carved_files.hpp"
#include "domain/destinations.hpp"
#include "domain/live_sources.hpp"
#include "found_files/preview.hpp"

namespace oskavel_desktop::commands::results {

namespace json = oskavel_core::base::json;
namespace models = oskavel_core::found_files::models;

namespace {

constexpr std::string_view kJobNotFound = "Recovery job was not found";

using errors::Code;
using errors::refuse;

// Runs one catalog call under the lock.
template <typename Call>
auto with_catalog(const state::AppState& state, Call&& call) -> decltype(call(std::declval<catalog::Catalog&>())) {
    auto held = state.catalog->lock();
    if (!held) return refuse(Code::Io, state::catalog_unavailable);
    return call(**held);
}

template <typename T>
Checked<T> from_catalog(catalog::CatalogResult<T> result) {
    if (!result) return std::unexpected(errors::Failure::catalog(result.error().to_string()));
    return std::move(*result);
}

// A file that changed while its preview read it is a changed source; otherwise the failed call
// decides, never a name in the text.
std::unexpected<errors::Failure> preview_failure(const oskavel_core::base::errors::IoError& error) {
    if (error.kind == oskavel_core::base::errors::IoErrorKind::InvalidData) return refuse(Code::SourceChanged, error.message);
    return errors::refuse_system(Code::Io, error.message, error.os_code);
}

// The found files of a deep scan are the files it carved into its kept folder: with that folder
// gone or emptied, listing them would offer files that can no longer be previewed or saved. The
// files are looked at outside the catalog lock, which is taken for each page read. The job when
// it is a deep scan whose files are still kept, at least in part.
Checked<std::optional<catalog::JobSummary>> kept_deep_scan(const state::AppState& state, const std::string& job_id) {
    auto job = with_catalog(state, [&](catalog::Catalog& store) { return from_catalog(store.get_job(job_id)); });
    if (!job) return std::unexpected(std::move(job.error()));
    // No such job: the listing itself says so.
    if (!*job || ((*job)->source_kind != "device" && (*job)->source_kind != "disk_image")) {
        return std::optional<catalog::JobSummary>();
    }
    if (auto kept = carved_files::require_kept_files(**job, carved_files::locked_pages(*state.catalog, job_id)); !kept) {
        return std::unexpected(std::move(kept.error()));
    }
    return std::move(*job);
}

}  // namespace

json::Result<ListScanResultsRequest> ListScanResultsRequest::read(const json::Value& value) {
    ListScanResultsRequest request;
    static constexpr json::Record kRecord{.name = "struct ListScanResultsRequest",
                                          .duplicates = json::Duplicates::KeepLast,
                                          .unknown_keys = json::UnknownKeys::Ignore,
                                          .optional_trailing_values = true};
    auto read = json::read_record(value, kRecord,
                                  {json::field("jobId", request.job_id),
                                   json::defaulted_field("filter", request.filter, catalog::read_result_filter),
                                   json::defaulted_field("cursor", request.cursor, catalog::read_result_cursor),
                                   json::defaulted_field("limit", request.limit)});
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

json::Result<SummarizeScanResultsRequest> SummarizeScanResultsRequest::read(const json::Value& value) {
    SummarizeScanResultsRequest request;
    static constexpr json::Record kRecord{.name = "struct SummarizeScanResultsRequest",
                                          .duplicates = json::Duplicates::KeepLast,
                                          .unknown_keys = json::UnknownKeys::Ignore,
                                          .optional_trailing_values = true};
    auto read = json::read_record(value, kRecord, {json::field("jobId", request.job_id),
                                   json::defaulted_field("filter", request.filter, catalog::read_result_filter)});
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

Checked<std::vector<catalog::JobSummary>> list_scan_jobs(const state::AppState& state, std::optional<std::uint64_t> limit) {
    return with_catalog(state, [&](catalog::Catalog& store) {
        return from_catalog(store.list_jobs(limit.value_or(kDefaultJobListLimit)));
    });
}

Checked<catalog::JobSummary> get_scan_summary(const state::AppState& state, const std::string& job_id) {
    return with_catalog(state, [&](catalog::Catalog& store) -> Checked<catalog::JobSummary> {
        auto job = from_catalog(store.get_job(job_id));
        if (!job) return std::unexpected(std::move(job.error()));
        if (!*job) return refuse(Code::Io, kJobNotFound);
        return std::move(**job);
    });
}

Checked<catalog::ResultPage> list_scan_results(const state::AppState& state, const ListScanResultsRequest& request) {
    auto deep = kept_deep_scan(state, request.job_id);
    if (!deep) return std::unexpected(std::move(deep.error()));
    auto page = with_catalog(state, [&](catalog::Catalog& store) {
        return from_catalog(store.page_results(request.job_id, request.filter, request.cursor, request.limit));
    });
    if (!page || !*deep) return page;
    // Some files gone and others still there: all are listed, and the gone ones cannot be chosen.
    for (catalog::CatalogItem& result : page->results) {
        if (!carved_files::carved_file_gone(result.item.source_path)) continue;
        result.item.recoverable = false;
        result.unavailable = std::string(carved_files::kCarvedFileGone);
    }
    return page;
}

Checked<catalog::ResultSummary> summarize_scan_results(const state::AppState& state,
                                                       const SummarizeScanResultsRequest& request) {
    if (auto kept = kept_deep_scan(state, request.job_id); !kept) return std::unexpected(std::move(kept.error()));
    return with_catalog(state, [&](catalog::Catalog& store) {
        return from_catalog(store.summarize_results(request.job_id, request.filter));
    });
}

Checked<models::Preview> preview_recovery_file_inner(const volumes::tools::Host& host, const state::AppState& state,
                                                     const std::string& job_id, const std::string& item_id) {
    struct Found {
        catalog::JobSummary job;
        models::RecoveryItem item;
    };
    // Nothing is read from the source while the catalog is locked.
    auto found = with_catalog(state, [&](catalog::Catalog& store) -> Checked<Found> {
        auto job = from_catalog(store.get_job(job_id));
        if (!job) return std::unexpected(std::move(job.error()));
        if (!*job) return refuse(Code::Io, kJobNotFound);
        auto item = from_catalog(store.get_item(job_id, item_id));
        if (!item) return std::unexpected(std::move(item.error()));
        if (!*item) return refuse(Code::Io, "The requested file is not part of this scan");
        return Found{std::move(**job), std::move((*item)->item)};
    });
    if (!found) return std::unexpected(std::move(found.error()));

    const std::string& kind = found->job.source_kind;
    if (kind == "folder") {
        auto source = live_sources::stored_live_source(found->job);
        if (!source) return std::unexpected(std::move(source.error()));
        if (auto same = live_sources::validate_live_source_path(host, *source); !same) {
            return std::unexpected(std::move(same.error()));
        }
    } else if (kind == "device" || kind == "disk_image") {
        auto output = destinations::required_output_identity(host, found->job);
        if (!output) return std::unexpected(std::move(output.error()));
        auto path = carved_files::validate_output_item_path(*output, found->item.source_path);
        if (!path) return std::unexpected(std::move(path.error()));
        auto preview = oskavel_core::found_files::preview::preview_file(*path);
        // What was read counts only if the file is still the one checked: a file moved or
        // swapped during the read gives the check's text instead of its content.
        if (auto same = destinations::validate_recovery_destination_identity(host, *output, std::nullopt); !same) {
            return std::unexpected(std::move(same.error()));
        }
        if (auto again = carved_files::validate_output_item_path(*output, found->item.source_path); !again) {
            return std::unexpected(std::move(again.error()));
        }
        if (!preview) return preview_failure(preview.error());
        return std::move(*preview);
    }
    auto preview = oskavel_core::found_files::preview::preview_file(found->item.source_path);
    if (!preview) return preview_failure(preview.error());
    return std::move(*preview);
}

}  // namespace oskavel_desktop::commands::results
