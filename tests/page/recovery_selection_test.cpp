/*
 * Checks the path from a selection sent as JSON to results queued for recovery in the catalog. The
 * first tests look only at the reader: which spellings it accepts, what absent parts become and
 * how it words its refusals. The others open a real catalog in a temporary directory, fill one job
 * with results and put a selection through the reader and then the queueing. They judge the
 * outcome by the error text, the pending count and the state of single results. Where a result
 * must already be settled, it is queued, claimed under a token and updated with the same token, in
 * that order.
 */
#include "features/copy_out/recovery_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "domain/catalog/catalog.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace selection = oskavel_desktop::copy_out::recovery_selection;
namespace catalog = oskavel_desktop::catalog;
namespace json = oskavel_core::base::json;
namespace models = oskavel_core::found_files::models;
using catalog::RecoveryState;

// Text that is not JSON throws at value(), so an error returned from here is always the reader's
// own.
json::Result<selection::RecoverSelection> read(std::string_view text) { return selection::RecoverSelection::read(json::parse(text).value()); }

TEST(RecoverSelectionReader, ObjectAndArrayForms) {
    // The order of keys is free, an unknown key is ignored and the later of two equal keys wins,
    // so "a" is replaced by "b" and "c".
    auto explicit_object = read(R"({"ids":["a"],"kind":"explicit","other":1,"ids":["b","c"]})");
    ASSERT_TRUE(explicit_object) << explicit_object.error().to_string();
    EXPECT_EQ(std::get<selection::ExplicitSelection>(explicit_object->value).ids, (std::vector<std::string>{"b", "c"}));

    // In the array form the kind comes first and its fields follow by position.
    auto explicit_array = read(R"(["explicit",["x"]])");
    ASSERT_TRUE(explicit_array) << explicit_array.error().to_string();
    EXPECT_EQ(std::get<selection::ExplicitSelection>(explicit_array->value).ids, (std::vector<std::string>{"x"}));

    // An absent field, a null and an array that stops early all mean the same: the default filter
    // and no exclusions.
    for (std::string_view text : {R"({"kind":"allMatching"})", R"({"kind":"allMatching","filter":null,"excludedIds":null})",
                                  R"(["allMatching"])"}) {
        auto all = read(text);
        ASSERT_TRUE(all) << text << ": " << all.error().to_string();
        const auto& chosen = std::get<selection::AllMatchingSelection>(all->value);
        EXPECT_EQ(chosen.filter, catalog::ResultFilter{}) << text;
        EXPECT_TRUE(chosen.excluded_ids.empty()) << text;
    }
    auto with_filter = read(R"(["allMatching",{"category":"photo","includeExistingFiles":true},["z"]])");
    ASSERT_TRUE(with_filter) << with_filter.error().to_string();
    const auto& chosen = std::get<selection::AllMatchingSelection>(with_filter->value);
    EXPECT_EQ(chosen.filter.category, "photo");
    EXPECT_TRUE(chosen.filter.include_existing_files);
    EXPECT_EQ(chosen.excluded_ids, (std::vector<std::string>{"z"}));
}

TEST(RecoverSelectionReader, Refusals) {
    struct Case {
        std::string_view text, error;
    };
    // The kind is matched with its exact case, and an empty array counts as an object without its
    // kind.
    const Case cases[] = {
        {R"({"ids":["a"]})", "missing field `kind`"},
        {R"({"kind":"explicit"})", "missing field `ids`"},
        {R"({"kind":"Explicit","ids":[]})", "unknown variant `Explicit`, expected `explicit` or `allMatching`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"("explicit")", "invalid type: string \"explicit\", expected internally tagged enum RecoverSelection"},
        {R"([])", "missing field `kind`"},
        {R"({"kind":"explicit","ids":[1]})", "invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        auto refused = read(c.text);
        ASSERT_FALSE(refused.has_value()) << c.text;
        // Only the start is compared, so the description may go on after the quoted text.
        EXPECT_TRUE(refused.error().description.starts_with(c.error)) << c.text << ": " << refused.error().description;
    }
}

// One catalog with one job, "scan-1", for the queueing tests. The store is optional because it can
// be opened only once the directory exists, and it is declared after the directory so that it
// closes first.
class Queueing : public testing::Test {
protected:
    void SetUp() override {
        store.emplace(catalog::Catalog::open(dir.file("catalog.sqlite3")).value());
        ASSERT_TRUE(store->create_job({"scan-1", "/src", "folder"}));
    }

    // `count` results named r0…; every `existing_every`-th one is an existing file, the rest carved.
    void add_results(int count, int existing_every = 0, int unrecoverable_every = 0) {
        std::vector<models::RecoveryItem> items;
        for (int i = 0; i < count; ++i) {
            models::RecoveryItem item;
            item.id = "r" + std::to_string(i);
            item.source_path = "/src/" + item.id;
            item.display_name = item.id;
            item.kind = "still-image";
            item.format_name = "JPEG";
            item.size = 1;
            // A step of 0 switches the rule off and also keeps the remainder from dividing by
            // zero. Counting starts at r0, so a step of 10 picks r0, r10, r20 and so on.
            item.origin = existing_every && i % existing_every == 0 ? models::RecoveryOrigin::ExistingFile
                                                                     : models::RecoveryOrigin::Carved;
            item.recoverable = !(unrecoverable_every && i % unrecoverable_every == 0);
            items.push_back(item);
        }
        ASSERT_TRUE(store->insert_items("scan-1", items));
    }

    RecoveryState state_of(const std::string& id) { return store->get_item("scan-1", id).value()->recovery.state; }
    std::uint64_t pending() { return store->recovery_counts("scan-1").value().pending; }

    std::expected<void, oskavel_desktop::errors::Failure> queue(std::string_view text) {
        // The selection must be readable: one the reader refuses throws here instead of coming
        // back as a Failure.
        return selection::queue_recovery_selection(*store, "scan-1", read(text).value());
    }

    oskavel_tests::TempDir dir;
    std::optional<catalog::Catalog> store;
};

// {"kind":…,"<key>":["r0","r1",…]} with `count` names.
std::string selection_of(std::string_view kind, std::string_view key, int count) {
    std::string text = "{\"kind\":\"" + std::string(kind) + "\",\"" + std::string(key) + "\":[";
    // Each name after the first brings its own comma, so a count of 2 gives "r0","r1" and a count
    // of 0 an empty array.
    for (int i = 0; i < count; ++i) text += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
    return text + "]}";
}
std::string explicit_of(int count) { return selection_of("explicit", "ids", count); }

TEST_F(Queueing, ExplicitSelectionsAreCheckedBeforeTheyAreQueued) {
    add_results(3);
    EXPECT_EQ(queue(R"({"kind":"explicit","ids":[]})").error(), "Select at least one file to recover");
    EXPECT_EQ(queue(explicit_of(10'001)).error(),
              "Explicit selections are limited to 10,000 files; use Select all matching for larger recoveries");
    EXPECT_EQ(queue(R"({"kind":"explicit","ids":["r0","r1","r0"]})").error(),
              "The recovery selection contains duplicate files");
    // The three refusals above happen before the catalog is touched.
    EXPECT_EQ(pending(), 0u);
    // Exactly 10,000 is accepted and looked up, in chunks; three of them exist.
    EXPECT_EQ(queue(explicit_of(10'000)).error(), "9997 selected files are unavailable or not recoverable");
    // The error does not undo the queueing: 10,000 − 3 = 9997 names are reported, while r0, r1 and
    // r2 stay queued.
    EXPECT_EQ(pending(), 3u);
}

TEST_F(Queueing, UnknownAndUnrecoverableCountAsUnavailableButRecoveredIsDone) {
    add_results(4, 0, 4);  // r0 cannot be recovered
    ASSERT_TRUE(queue(R"({"kind":"explicit","ids":["r1"]})"));
    // Only queued results can be claimed, and the outcome below is written under the same token as
    // the claim.
    auto claimed = store->claim_recovery_batch("scan-1", "token", 10).value();
    ASSERT_EQ(claimed.items.size(), 1u);
    const catalog::RecoveryOutcome done[] = {catalog::RecoveryOutcome::recovered("r1", "/dest/r1")};
    ASSERT_TRUE(store->update_recovery_batch("scan-1", "token", done));

    // Counts "nope" and r0. r1 is already recovered and is no fault, and r2 is queued in spite of
    // the error.
    EXPECT_EQ(queue(R"({"kind":"explicit","ids":["r1","r2","nope","r0"]})").error(),
              "2 selected files are unavailable or not recoverable");
    EXPECT_EQ(state_of("r1"), RecoveryState::Recovered);
    EXPECT_EQ(state_of("r2"), RecoveryState::Pending);
    EXPECT_EQ(state_of("r0"), RecoveryState::NotRequested);
}

TEST_F(Queueing, AllMatchingPagesThroughTheFilterWithoutTheExclusions) {
    add_results(2500, 10);  // every tenth is an existing file
    // None of the three exclusions is a multiple of 10, so each takes away a carved file: 2500 −
    // 250 existing − 3 = 2247.
    ASSERT_TRUE(queue(R"({"kind":"allMatching","excludedIds":["r1","r1201","r2499"]})"));
    // Existing files are left out by default; the exclusions span three pages.
    EXPECT_EQ(pending(), 2250u - 3u);
    for (const char* id : {"r0", "r1", "r1201", "r2499", "r10"}) EXPECT_EQ(state_of(id), RecoveryState::NotRequested) << id;
    EXPECT_EQ(state_of("r2"), RecoveryState::Pending);

    // Duplicates are refused by name alone; no result called "a" exists.
    EXPECT_EQ(queue(R"({"kind":"allMatching","excludedIds":["a","a"]})").error(),
              "The select-all exclusions contain duplicate files");
    EXPECT_EQ(queue(selection_of("allMatching", "excludedIds", 10'001)).error(),
              "Too many select-all exclusions; narrow the filters and try again");
}

TEST_F(Queueing, AllMatchingQueuesOnlyRecoverableResults) {
    add_results(6, 0, 3);  // r0 and r3 cannot be recovered
    // The filter's recoverable value of false does not bring in r0 and r3: r1, r2, r4 and r5 are
    // queued, which makes 4.
    ASSERT_TRUE(queue(R"({"kind":"allMatching","filter":{"recoverable":false}})"));
    EXPECT_EQ(pending(), 4u);
    EXPECT_EQ(state_of("r0"), RecoveryState::NotRequested);
}

TEST_F(Queueing, WholeJobRequeuesFailuresButNotSkips) {
    add_results(4, 2);  // r0 and r2 are existing files
    ASSERT_TRUE(queue(R"({"kind":"explicit","ids":["r0","r1","r2"]})"));
    ASSERT_EQ(store->claim_recovery_batch("scan-1", "token", 10).value().items.size(), 3u);
    const catalog::RecoveryOutcome outcomes[] = {catalog::RecoveryOutcome::failed("r0", "gone"),
                                                 catalog::RecoveryOutcome::skipped("r1"),
                                                 catalog::RecoveryOutcome::recovered("r2", "/dest/r2")};
    ASSERT_TRUE(store->update_recovery_batch("scan-1", "token", outcomes));

    // Existing files must be included here, or r0 would be filtered out before its failure could
    // be queued again. An empty search narrows nothing.
    ASSERT_TRUE(queue(R"({"kind":"allMatching","filter":{"includeExistingFiles":true,"search":""}})"));
    EXPECT_EQ(state_of("r0"), RecoveryState::Pending);
    // Skipped and recovered are settled outcomes that a new select-all leaves alone, while a
    // failure and a result never asked for both become pending.
    EXPECT_EQ(state_of("r1"), RecoveryState::Skipped);
    EXPECT_EQ(state_of("r2"), RecoveryState::Recovered);
    EXPECT_EQ(state_of("r3"), RecoveryState::Pending);
}

}  // namespace
