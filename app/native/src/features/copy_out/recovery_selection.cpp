/*
 * Reads a recovery request's selection from parsed JSON and turns it into pending entries of the
 * catalog's recovery queue. Reading yields one of two variants, and queueing picks its path by
 * that variant: a list of ids is checked and queued in chunks, while a filter is either handed to
 * the catalog as whole-job batches or walked page by page with the excluded ids taken out. Both
 * paths write as they go and undo nothing themselves, so a refusal can come after earlier chunks
 * have been queued.
 */
#include "features/copy_out/recovery_selection.hpp"

#include <span>
#include <string_view>
#include <unordered_set>

namespace oskavel_desktop::copy_out::recovery_selection {

namespace json = oskavel_core::base::json;

namespace {

// RecoverSelection::read picks the variant by position in this array, so the order must match its
// two branches. The error for an unknown kind is built from the same list.
constexpr std::string_view kKinds[] = {"explicit", "allMatching"};

using errors::Code;
using errors::refuse;

// The value of the last member named `key`, as a parsed object keeps repeats.
const json::Value* last_member(const json::Value& object, std::string_view key) {
    // There is no early exit: with "kind" given twice, the later value replaces the earlier one.
    // The pointer leads into `object` and lasts only as long as that value does.
    const json::Value* found = nullptr;
    for (const json::Member& member : object.members)
        if (member.key == key) found = &member.value;
    return found;
}

bool has_duplicates(const std::vector<std::string>& ids) {
    // The set holds views into `ids`, so nothing is copied. For a, b, a it ends with 2 entries
    // against 3 ids, which means a duplicate.
    const std::unordered_set<std::string_view> distinct(ids.begin(), ids.end());
    return distinct.size() < ids.size();
}

// The whole job, not a page at a time: every recoverable result, failed ones again, nothing left out.
bool selects_whole_job(const AllMatchingSelection& selection) {
    // An absent `recoverable` counts as true and an empty search as no search. A filter with
    // recoverable = false does not qualify and takes the paged walk, which sets it to true.
    const catalog::ResultFilter& filter = selection.filter;
    return selection.excluded_ids.empty() && filter.include_existing_files && !filter.category &&
           !filter.confidence && (!filter.search || filter.search->empty()) && filter.recoverable.value_or(true);
}

std::expected<void, errors::Failure> queue_explicit(catalog::Catalog& catalog, const std::string& job_id,
                                                    const ExplicitSelection& selection) {
    const auto& ids = selection.ids;
    if (ids.empty()) return refuse(Code::Io, "Select at least one file to recover");
    // Exactly 10,000 ids still pass. The size is checked before the duplicates, so the set is not
    // built over a longer list.
    if (ids.size() > kMaxSelectionIds) {
        return refuse(Code::Io,
                      "Explicit selections are limited to 10,000 files; use Select all matching for larger recoveries");
    }
    if (has_duplicates(ids)) return refuse(Code::Io, "The recovery selection contains duplicate files");
    std::uint64_t unavailable = 0;
    const std::span<const std::string> all(ids);
    // 2,500 ids go to the catalog as 1,000, 1,000 and 500; the min keeps the last chunk from
    // reaching past the end of the list.
    for (std::size_t start = 0; start < all.size(); start += kQueueChunk) {
        const auto chunk = all.subspan(start, std::min<std::size_t>(kQueueChunk, all.size() - start));
        auto counts = catalog.queue_recovery_items(job_id, chunk);
        if (!counts) return std::unexpected(errors::Failure::catalog(counts.error().to_string()));
        // The sum stops at the largest 64-bit value instead of wrapping round to a small count or
        // to zero, which would pass as nothing unavailable.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - unavailable;
        unavailable += std::min(counts->unavailable, room);
    }
    // Judged after the last chunk, so that the message counts the unavailable files of the whole
    // selection and not just those of the first chunk that had some.
    if (unavailable > 0)
        return refuse(Code::Io, std::to_string(unavailable) + " selected files are unavailable or not recoverable");
    return {};
}

std::expected<void, errors::Failure> queue_all_matching(catalog::Catalog& catalog, const std::string& job_id,
                                                        const AllMatchingSelection& selection) {
    if (selection.excluded_ids.size() > kMaxSelectionIds) {
        return refuse(Code::Io, "Too many select-all exclusions; narrow the filters and try again");
    }
    if (has_duplicates(selection.excluded_ids))
        return refuse(Code::Io, "The select-all exclusions contain duplicate files");
    if (selects_whole_job(selection)) {
        // The catalog picks the results itself here, so no ids are loaded. The second loop starts
        // only once the first has moved everything it can.
        if (auto queued = repeat_until_none([&] { return catalog.queue_all_recoverable_batch(job_id, kQueueChunk); });
            !queued) {
            return queued;
        }
        return repeat_until_none([&] { return catalog.requeue_failed_recovery_batch(job_id, kQueueChunk); });
    }
    const std::unordered_set<std::string_view> excluded(selection.excluded_ids.begin(), selection.excluded_ids.end());
    catalog::ResultFilter filter = selection.filter;
    filter.recoverable = true;  // only what can be copied is queued, whatever the page showed
    catalog::ResultCursor cursor;
    // The default cursor starts at the first page. A page whose results are all excluded queues
    // nothing but still moves the cursor on; only has_more ends the walk.
    for (;;) {
        auto page = catalog.page_results(job_id, filter, cursor, kQueueChunk);
        if (!page) return std::unexpected(errors::Failure::catalog(page.error().to_string()));
        std::vector<std::string> ids;
        for (const catalog::CatalogItem& result : page->results) {
            if (!excluded.contains(result.item.id)) ids.push_back(result.item.id);
        }
        if (!ids.empty()) {
            if (auto queued = catalog.queue_recovery_items(job_id, ids); !queued) {
                return std::unexpected(errors::Failure::catalog(queued.error().to_string()));
            }
        }
        if (!page->has_more) return {};
        cursor = page->next_cursor;
    }
}

}  // namespace

std::expected<void, errors::Failure> repeat_until_none(const std::function<catalog::CatalogResult<std::uint64_t>()>& step) {
    // The end is a step that reports 0, so 2,500 results in batches of 1,000 take four calls. A
    // step must shrink what is left, or this does not end.
    for (;;) {
        auto moved = step();
        if (!moved) return std::unexpected(errors::Failure::catalog(moved.error().to_string()));
        if (*moved == 0) return {};
    }
}

json::Result<RecoverSelection> RecoverSelection::read(const json::Value& value) {
    const json::Value* tag = nullptr;
    json::Value values;  // the variant's own values: the object itself, or the array after the kind
    if (value.kind == json::Kind::Object) {
        tag = last_member(value, "kind");
        values = value;
    } else if (value.kind == json::Kind::Array) {
        if (!value.items.empty()) tag = &value.items.front();
        // ["explicit", ["a", "b"]] leaves one value, the id list, for the record reader. An empty
        // array leaves the tag null and is refused as a missing kind.
        values.kind = json::Kind::Array;
        values.begin = value.begin;
        values.end = value.end;
        if (value.items.size() > 1) values.items.assign(value.items.begin() + 1, value.items.end());
    } else {
        return json::fail(json::invalid_type(value, "internally tagged enum RecoverSelection"));
    }
    if (tag == nullptr) return json::fail(json::missing_field("kind", value.end));
    if (tag->kind != json::Kind::String) return json::fail(json::invalid_type(*tag, "variant identifier"));

    // For an object the "kind" member is still among the values passed on, so unknown keys have to
    // be ignored: refusing them would refuse every tagged object.
    static constexpr json::Record kExplicit{.name = "struct variant RecoverSelection::Explicit",
                                            .duplicates = json::Duplicates::KeepLast,
                                            .unknown_keys = json::UnknownKeys::Ignore};
    static constexpr json::Record kAllMatching{.name = "struct variant RecoverSelection::AllMatching",
                                               .duplicates = json::Duplicates::KeepLast,
                                               .unknown_keys = json::UnknownKeys::Ignore,
                                               .optional_trailing_values = true};
    if (tag->text == kKinds[0]) {
        ExplicitSelection selection;
        auto read = json::read_record(values, kExplicit, {json::field("ids", selection.ids)});
        if (!read) return json::fail(std::move(read.error()));
        return RecoverSelection{std::move(selection)};
    }
    if (tag->text == kKinds[1]) {
        AllMatchingSelection selection;
        // Absent or null: no conditions, nothing excluded.
        std::optional<catalog::ResultFilter> filter;
        std::optional<std::vector<std::string>> excluded;
        auto read = json::read_record(values, kAllMatching,
                                      {json::field("filter", filter, catalog::read_result_filter),
                                       json::field("excludedIds", excluded)});
        if (!read) return json::fail(std::move(read.error()));
        if (filter) selection.filter = std::move(*filter);
        if (excluded) selection.excluded_ids = std::move(*excluded);
        return RecoverSelection{std::move(selection)};
    }
    return json::fail(json::unknown_variant(tag->text, kKinds, tag->end));
}

std::expected<void, errors::Failure> queue_recovery_selection(catalog::Catalog& catalog, const std::string& job_id,
                                                              const RecoverSelection& selection) {
    if (const auto* chosen = std::get_if<ExplicitSelection>(&selection.value)) return queue_explicit(catalog, job_id, *chosen);
    return queue_all_matching(catalog, job_id, std::get<AllMatchingSelection>(selection.value));
}

}  // namespace oskavel_desktop::copy_out::recovery_selection
