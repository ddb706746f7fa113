/*
 * Tests the in-memory acquisition map: its validation rules, its creation from options, the update
 * that marks a byte range with a new state, and the list that holds the extents. An update takes
 * the byte counters along with the map, so the tests check both and, where an update is refused,
 * that neither has moved. Expected errors are compared as complete text, which also shows which
 * check came first. A random run compares the map with Reference, a plain array with one code per
 * byte, while the extent cap and the list's own edits have separate tests.
 */
#include "imaging/map.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imaging/map_fixtures.hpp"

namespace acq = oskavel_core::imaging;
using oskavel_test::imaging::fresh_map;
using oskavel_test::imaging::progress_of;
using oskavel_test::imaging::source_of;
using oskavel_test::imaging::striped_map;
using State = acq::AcquisitionExtentState;

namespace {

// Turns a result into text, so that one EXPECT_EQ handles accepted and refused cases alike and a
// mismatch prints the message.
std::string failure(const acq::MapResult<void>& result) { return result ? "" : result.error().to_string(); }

std::string invalid(const std::string& text) { return "acquisition map is invalid: " + text; }

TEST(AcquisitionMapRules, EachRuleInOrderWithItsText) {
    struct Case {
        const char* name;
        void (*change)(acq::AcquisitionMap&);
        std::string expected;
    };
    // The gap and overlap rows still end at the capacity, so that coverage is not at fault as
    // well: 200 + 1,048,376 and 50 + 1,048,526 are both 1,048,576. Pairs such as 1024 bytes
    // against 1025 and 16 passes against 17 pin a limit from both sides.
    const Case cases[] = {
        {"valid", [](acq::AcquisitionMap&) {}, ""},
        // The version is judged before anything else, even a broken identity.
        {"version", [](acq::AcquisitionMap& m) { m.format_version = 2; m.source.media_id.clear(); },
         "acquisition map version 2 is unsupported"},
        {"empty media id", [](acq::AcquisitionMap& m) { m.source.media_id.clear(); },
         invalid("source media ID is empty, too long, or contains control characters")},
        {"long media id", [](acq::AcquisitionMap& m) { m.source.media_id = std::string(1025, 'a'); },
         invalid("source media ID is empty, too long, or contains control characters")},
        {"C1 control in media id", [](acq::AcquisitionMap& m) { m.source.media_id = "a\xC2\x85" "b"; },
         invalid("source media ID is empty, too long, or contains control characters")},
        {"DEL in media id", [](acq::AcquisitionMap& m) { m.source.media_id = "a\x7F"; },
         invalid("source media ID is empty, too long, or contains control characters")},
        {"invalid UTF-8 in media id", [](acq::AcquisitionMap& m) { m.source.media_id = "a\xC4"; },
         invalid("source media ID is empty, too long, or contains control characters")},
        // Decoded, not bytes: U+0101 is C4 81 and U+2028 is E2 80 A8, neither a control character.
        {"non-ASCII media id", [](acq::AcquisitionMap& m) { m.source.media_id = "\xC4\x81\xE2\x80\xA8"; }, ""},
        {"1024-byte media id", [](acq::AcquisitionMap& m) { m.source.media_id = std::string(1024, 'a'); }, ""},
        {"fingerprint", [](acq::AcquisitionMap& m) { m.source.fingerprint = "tab\there"; },
         invalid("source fingerprint is empty, too long, or contains control characters")},
        {"capacity", [](acq::AcquisitionMap& m) { m.source.capacity_bytes = 0; },
         invalid("source capacity must be greater than zero")},
        {"sector 0", [](acq::AcquisitionMap& m) { m.source.logical_sector_size = 0; },
         invalid("source logical sector size is invalid")},
        {"sector 3", [](acq::AcquisitionMap& m) { m.source.logical_sector_size = 3; },
         invalid("source logical sector size is invalid")},
        {"sector 128 MiB", [](acq::AcquisitionMap& m) { m.source.logical_sector_size = 134'217'728; },
         invalid("source logical sector size is invalid")},
        {"artifact id", [](acq::AcquisitionMap& m) { m.destination.artifact_id.clear(); },
         invalid("destination artifact ID is empty, too long, or contains control characters")},
        {"expected size 0", [](acq::AcquisitionMap& m) { m.destination.expected_size_bytes = 0; },
         invalid("destination expected size must be greater than zero")},
        {"sizes differ", [](acq::AcquisitionMap& m) { m.destination.expected_size_bytes += 1; },
         invalid("destination size does not match source capacity")},
        {"block not a power of two", [](acq::AcquisitionMap& m) { m.block_size = 3 * 512; },
         invalid("acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB")},
        {"block 256", [](acq::AcquisitionMap& m) { m.block_size = 256; },
         invalid("acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB")},
        {"block 128 MiB", [](acq::AcquisitionMap& m) { m.block_size = 134'217'728; },
         invalid("acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB")},
        {"block below sector",
         [](acq::AcquisitionMap& m) { m.source.logical_sector_size = 8192; m.block_size = 4096; },
         invalid("acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB")},
        {"retry size below sector",
         [](acq::AcquisitionMap& m) { m.source.logical_sector_size = 4096; m.minimum_retry_size = 512; },
         invalid("minimum retry size must be a sector-aligned power of two no larger than the acquisition block size")},
        {"retry size above block", [](acq::AcquisitionMap& m) { m.minimum_retry_size = 2 * m.block_size; },
         invalid("minimum retry size must be a sector-aligned power of two no larger than the acquisition block size")},
        {"retry size not a power of two", [](acq::AcquisitionMap& m) { m.minimum_retry_size = 1536; },
         invalid("minimum retry size must be a sector-aligned power of two no larger than the acquisition block size")},
        {"17 passes", [](acq::AcquisitionMap& m) { m.configured_retry_passes = 17; },
         invalid("retry pass count exceeds the safety limit")},
        {"16 passes", [](acq::AcquisitionMap& m) { m.configured_retry_passes = 16; }, ""},
        {"completed passes", [](acq::AcquisitionMap& m) { m.completed_retry_passes = 4; },
         invalid("completed retry passes exceed the configured retry limit")},
        {"no extents", [](acq::AcquisitionMap& m) { m.extents.clear(); },
         invalid("acquisition map has an invalid number of extents")},
        {"gap", [](acq::AcquisitionMap& m) { m.extents = {{0, 100, State::pending()}, {200, 1048376, State::recovered()}}; },
         invalid("acquisition extents must be non-empty and contiguous")},
        {"overlap", [](acq::AcquisitionMap& m) { m.extents = {{0, 100, State::pending()}, {50, 1048526, State::recovered()}}; },
         invalid("acquisition extents must be non-empty and contiguous")},
        {"not from 0", [](acq::AcquisitionMap& m) { m.extents = {{1, 1048575, State::pending()}}; },
         invalid("acquisition extents must be non-empty and contiguous")},
        {"empty extent",
         [](acq::AcquisitionMap& m) { m.extents = {{0, 0, State::recovered()}, {0, 1048576, State::pending()}}; },
         invalid("acquisition extents must be non-empty and contiguous")},
        {"0 attempts", [](acq::AcquisitionMap& m) { m.extents = {{0, 1048576, State::unreadable(0)}}; },
         invalid("an unreadable extent must record at least one attempt")},
        {"attempts 1 beside 2",
         [](acq::AcquisitionMap& m) { m.extents = {{0, 10, State::unreadable(1)}, {10, 1048566, State::unreadable(2)}}; },
         ""},
        {"equal neighbours",
         [](acq::AcquisitionMap& m) { m.extents = {{0, 10, State::unreadable(2)}, {10, 1048566, State::unreadable(2)}}; },
         invalid("adjacent acquisition extents with the same state must be coalesced")},
        {"end overflows",
         [](acq::AcquisitionMap& m) {
             // The second extent starts where the first ends, so contiguity holds and the sum is
             // what fails: 10 plus the largest u64 wraps to 9, which an unchecked addition would
             // take for a small end.
             m.extents = {{0, 10, State::pending()}, {10, std::numeric_limits<std::uint64_t>::max(), State::recovered()}};
         },
         invalid("acquisition extent overflows u64")},
        {"short of capacity", [](acq::AcquisitionMap& m) { m.extents = {{0, 1048575, State::pending()}}; },
         invalid("acquisition extents do not cover the complete source")},
    };
    for (const Case& c : cases) {
        // A new map for each case, since a change carried over from one could hide the fault of
        // the next.
        acq::AcquisitionMap map = fresh_map(1'048'576);
        c.change(map);
        EXPECT_EQ(failure(map.validate()), c.expected) << c.name;
    }
}

TEST(AcquisitionMapRules, NewMapAndOptions) {
    // The capacity is not a whole number of 512-byte sectors (1,000,000 / 512 = 1953.125), and
    // creation accepts it.
    const acq::AcquisitionMap map = fresh_map(1'000'000);
    EXPECT_EQ(map.generation, 0u);
    EXPECT_EQ(map.completed_retry_passes, 0u);
    EXPECT_EQ(map.extents.to_vector(), (std::vector<acq::AcquisitionExtent>{{0, 1'000'000, State::pending()}}));

    struct Case {
        std::uint64_t expected_size;
        acq::AcquisitionOptions options;
        std::string expected;
    };
    // The options are block size, minimum retry size, checkpoint interval and retry passes, in
    // that order. Each refused row spoils one value and leaves the others usable.
    const Case cases[] = {
        {1'000'001, {}, invalid("destination size does not match source capacity")},
        {1'000'000, {1'048'576, 4'096, 0, 3}, invalid("checkpoint interval must be greater than zero")},
        {1'000'000, {1'048'576, 4'096, 1, 17}, invalid("retry pass count exceeds the safety limit")},
        {1'000'000, {1'048'576, 4'096, 1, 16}, ""},
    };
    for (const Case& c : cases) {
        auto created = acq::AcquisitionMap::create(source_of(1'000'000), {"image", c.expected_size}, c.options);
        EXPECT_EQ(created ? "" : created.error().to_string(), c.expected) << c.expected_size;
    }
    // The source is judged before the options.
    auto bad_source = acq::AcquisitionOptions{0, 0, 0, 99}.validate(source_of(0));
    // All four options are unusable here as well, so the capacity message shows which check came
    // first.
    EXPECT_EQ(failure(bad_source), invalid("source capacity must be greater than zero"));
}

TEST(AcquisitionMapUpdate, SplitsMergesAndMovesCounters) {
    acq::AcquisitionMap map = fresh_map(1'000'000);
    acq::AcquisitionProgress progress = progress_of(map);

    ASSERT_TRUE(map.set_state_with_progress(4096, 4096, State::recovered(), progress));
    // Marking the middle of one extent leaves three: 4096 bytes pending, 4096 recovered and
    // 991,808 pending.
    EXPECT_EQ(map.extents.to_vector(), (std::vector<acq::AcquisitionExtent>{
                                           {0, 4096, State::pending()},
                                           {4096, 4096, State::recovered()},
                                           {8192, 1'000'000 - 8192, State::pending()}}));
    EXPECT_EQ(progress.recovered_bytes, 4096u);
    EXPECT_EQ(progress.pending_bytes, 1'000'000u - 4096);

    ASSERT_TRUE(map.set_state_with_progress(0, 4096, State::recovered(), progress));
    // The new range touches the recovered extent at 4096, and equal neighbours must be one extent,
    // so three extents become two.
    EXPECT_EQ(map.extents.to_vector(), (std::vector<acq::AcquisitionExtent>{
                                           {0, 8192, State::recovered()}, {8192, 1'000'000 - 8192, State::pending()}}));

    // Re-marking an unreadable range with other attempts moves bytes from unreadable to unreadable.
    ASSERT_TRUE(map.set_state_with_progress(8192, 100, State::unreadable(1), progress));
    // Attempts belong to the state, so 1 and 2 differ and the extent is rewritten. The counter
    // loses 100 and gains 100, and stays at 100 instead of reaching 200.
    ASSERT_TRUE(map.set_state_with_progress(8192, 100, State::unreadable(2), progress));
    EXPECT_EQ(map.extents[1], (acq::AcquisitionExtent{8192, 100, State::unreadable(2)}));
    EXPECT_EQ(map.extents.size(), 3u);
    EXPECT_EQ(progress.unreadable_bytes, 100u);
    EXPECT_EQ(progress, progress_of(map));

    // A fully recovered map is one extent.
    ASSERT_TRUE(map.set_state_with_progress(0, 1'000'000, State::recovered(), progress));
    EXPECT_EQ(map.extents.to_vector(), (std::vector<acq::AcquisitionExtent>{{0, 1'000'000, State::recovered()}}));
    EXPECT_EQ(progress.recovered_bytes, 1'000'000u);
    EXPECT_EQ(progress.pending_bytes + progress.unreadable_bytes, 0u);

    const auto ranges = fresh_map(10'000).ranges_with_state(false);
    EXPECT_EQ(ranges, (std::vector<acq::AcquisitionRange>{{0, 10'000, 0}}));
}

TEST(AcquisitionMapUpdate, RefusedUpdatesChangeNothing) {
    struct Case {
        std::uint64_t offset, length;
        State state;
        std::string expected;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The first row has zero attempts too, yet passes because its length is 0. In the third, the
    // largest u64 plus 2 wraps to 1, which would look well inside the capacity if overflow were
    // not checked. In the last, 999,999 plus 2 is 1,000,001, one byte too many.
    const Case cases[] = {
        {10, 0, State::unreadable(0), ""},  // an empty range is accepted before any other check
        {10, 5, State::unreadable(0), invalid("an unreadable extent must record at least one attempt")},
        {max, 2, State::recovered(), invalid("acquisition update overflows u64")},
        {999'999, 2, State::recovered(), invalid("acquisition update exceeds source capacity")},
    };
    for (const Case& c : cases) {
        acq::AcquisitionMap map = fresh_map(1'000'000);
        acq::AcquisitionProgress progress = progress_of(map);
        const acq::AcquisitionMap before = map;
        const acq::AcquisitionProgress counted = progress;
        EXPECT_EQ(failure(map.set_state_with_progress(c.offset, c.length, c.state, progress)), c.expected) << c.offset;
        EXPECT_EQ(map, before);
        EXPECT_EQ(progress, counted);
    }

    // Counters that disagree with the map: the update is refused and neither the counters nor the
    // extents move, even where an earlier move of the same update would have succeeded.
    acq::AcquisitionMap map = fresh_map(1'000);
    acq::AcquisitionProgress progress = progress_of(map);
    ASSERT_TRUE(map.set_state_with_progress(100, 100, State::recovered(), progress));
    const acq::AcquisitionMap before = map;
    progress.recovered_bytes = 50;
    const acq::AcquisitionProgress wrong = progress;
    // The range takes in 100 pending, 100 recovered and 100 pending bytes. The first move fits the
    // pending counter of 900, but the second would take 100 from a recovered counter of 50. An
    // update that stored its counters as it went would stop half done here.
    EXPECT_EQ(failure(map.set_state_with_progress(0, 300, State::unreadable(1), progress)),
              invalid("incremental acquisition progress underflowed"));
    EXPECT_EQ(map, before);
    EXPECT_EQ(progress, wrong);
    progress = progress_of(map);
    // Moving 10 pending bytes onto a counter already at the top of u64 has to fail rather than
    // wrap to 9.
    progress.unreadable_bytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(failure(map.set_state_with_progress(0, 10, State::unreadable(1), progress)),
              invalid("incremental acquisition progress overflowed"));
    EXPECT_EQ(map, before);

    acq::AcquisitionMap empty = fresh_map(1'000);
    // The capacity stays at 1,000, so the range is within bounds and the missing extents are what
    // the update runs into.
    empty.extents.clear();
    EXPECT_EQ(failure(empty.set_state_with_progress(0, 10, State::recovered(), progress)),
              invalid("acquisition update does not overlap the extent map"));
}

// The map against a byte array of states: after every call the extents are the array's
// run-length encoding, the counters its sums, and the map valid.
class Reference {
public:
    static constexpr std::uint64_t kSize = 64 * 1024;
    // A code is an index into this table. The entries differ from one another, so equal codes mean
    // equal states and different codes different ones, which the run checks in matches() depend
    // on.
    static constexpr State kStates[] = {State::pending(), State::recovered(), State::unreadable(1),
                                        State::unreadable(2), State::unreadable(3), State::unreadable(65535)};

    // Code 0 is pending, so a new Reference agrees with a fresh map of kSize bytes before any
    // call.
    Reference() : codes_(kSize, 0) {}

    // Does no bounds check: the range must lie within kSize, and the random test calls this only
    // after the map has accepted the same range.
    void set(std::uint64_t offset, std::uint64_t length, std::uint8_t code) {
        std::memset(codes_.data() + offset, code, length);
    }

    // Every extent a maximal run of one code: equal inside, different across each boundary.
    ::testing::AssertionResult matches(const acq::AcquisitionMap& map, const acq::AcquisitionProgress& progress) const {
        // The offset at which the next extent has to begin. Together with the final check against
        // kSize it shows that the extents cover the array without gap or overlap.
        std::uint64_t at = 0;
        std::size_t index = 0;
        for (const auto& extent : map.extents) {
            // Comes before the reads below because they rely on it: run[0] needs a length of at
            // least 1, and the comparison needs an end within the array.
            if (extent.offset != at || extent.length == 0 || extent.offset + extent.length > kSize) {
                return ::testing::AssertionFailure() << "extent " << index << " is not the next run";
            }
            const std::uint8_t* run = codes_.data() + extent.offset;
            // Comparing the run with itself shifted by one byte tests each byte against the next,
            // so a match means that all are equal. Codes 1, 1, 2 compare 1 with 1, then 1 with 2,
            // and fail. A run of one byte compares nothing and passes.
            if (!(kStates[run[0]] == extent.state) || std::memcmp(run, run + 1, extent.length - 1) != 0) {
                return ::testing::AssertionFailure() << "extent " << index << " differs from the bytes";
            }
            at = extent.offset + extent.length;
            // The same code after the end means that two extents should have been one. An extent
            // that ends at kSize has no next byte to read.
            if (at < kSize && codes_[at] == run[0]) {
                return ::testing::AssertionFailure() << "extent " << index << " ends inside a run";
            }
            ++index;
        }
        // Also catches an empty list, for which the loop does not run and the offset stays 0.
        if (at != kSize) return ::testing::AssertionFailure() << "the extents stop at " << at;
        if (progress != progress_of(map)) return ::testing::AssertionFailure() << "the counters differ from the sums";
        if (auto ok = map.validate(); !ok) return ::testing::AssertionFailure() << ok.error().to_string();
        return ::testing::AssertionSuccess();
    }

private:
    std::vector<std::uint8_t> codes_;
};

TEST(AcquisitionMapUpdate, RandomCallsAgreeWithAByteArray) {
    // The fixed seed repeats the same calls in each run, so the call number in a failure message
    // is enough to find the case again.
    std::mt19937_64 random(20261212);
    acq::AcquisitionMap map = fresh_map(Reference::kSize);
    acq::AcquisitionProgress progress = progress_of(map);
    Reference reference;
    std::size_t refused = 0, most_extents = 0;
    for (int call = 0; call < 100'000; ++call) {
        const std::uint64_t offset = random() % (Reference::kSize + 64);
        std::uint64_t length = 0;
        switch (random() % 8) {
            case 0: length = 0; break;
            case 1: length = random() % 65'536 + 1; break;  // often past the end
            case 2: length = 1; break;
            default: length = random() % 2048 + 1; break;
        }
        std::uint8_t code = static_cast<std::uint8_t>(random() % 6);
        State state = Reference::kStates[code];
        // About one call in twenty asks for zero attempts. The code then no longer matches the
        // state, but such a call is refused or has length 0, so the code does not reach the
        // reference.
        if (random() % 20 == 0) state = State::unreadable(0);

        // Restates the update's rules independently: length 0 passes before anything else, then an
        // unreadable state needs an attempt and the end must fit. The sum cannot wrap, being at
        // most 65,599 plus 65,536.
        const bool accepted = length == 0 || ((state.kind != State::Kind::Unreadable || state.attempts > 0) &&
                                              offset + length <= Reference::kSize);
        const bool unchanged = !accepted || length == 0;
        // Copied only when the call should change nothing; otherwise the reference does the
        // checking and this copy is not read.
        const acq::AcquisitionMap before = unchanged ? map : acq::AcquisitionMap{};
        const acq::AcquisitionProgress counted = progress;
        auto result = map.set_state_with_progress(offset, length, state, progress);
        ASSERT_EQ(result.has_value(), accepted) << "call " << call << ": " << failure(result);
        if (unchanged) {
            ++refused;
            ASSERT_EQ(map, before) << "call " << call;
            ASSERT_EQ(progress, counted) << "call " << call;
            continue;
        }
        reference.set(offset, length, code);
        ASSERT_TRUE(reference.matches(map, progress)) << "call " << call;
        most_extents = std::max(most_extents, map.extents.size());
    }
    // These two guard against a run that proves little: about 12,500 of the 100,000 calls have
    // length 0 alone, and the map must at some point have held more than 50 extents.
    EXPECT_GT(refused, 1000u);
    EXPECT_GT(most_extents, 50u);
}

TEST(AcquisitionMapUpdate, AtTheExtentCapASplitFailsAndAMergeSucceeds) {
    // Stripes of 2 bytes fill the list to its cap while leaving each extent one inner boundary at
    // which it can still be split.
    acq::AcquisitionMap map = striped_map(acq::kMaxExtents);
    ASSERT_TRUE(map.validate());
    acq::AcquisitionProgress progress = progress_of(map);
    const acq::AcquisitionMap before = map;

    // Extent 0 is [0, 2) pending; its second byte alone would make one extent more.
    EXPECT_EQ(failure(map.set_state_with_progress(1, 1, State::recovered(), progress)), "");
    EXPECT_EQ(map.extents.size(), acq::kMaxExtents);  // [1,2) joined the recovered neighbour: no new extent
    map = before;
    progress = progress_of(map);
    // Nine attempts match neither neighbour, so [0, 1), [1, 2) and [2, 4) would stand where two
    // extents stood, one above the cap.
    EXPECT_EQ(failure(map.set_state_with_progress(1, 1, State::unreadable(9), progress)),
              invalid("acquisition map exceeded the extent safety limit"));
    EXPECT_EQ(map, before);
    EXPECT_EQ(progress, progress_of(before));

    // Extent 1 [2, 4) recovered between two pending ones: marking it pending merges three into one.
    ASSERT_TRUE(map.set_state_with_progress(2, 2, State::pending(), progress));
    EXPECT_EQ(map.extents.size(), acq::kMaxExtents - 2);
    EXPECT_EQ(map.extents[0], (acq::AcquisitionExtent{0, 6, State::pending()}));

    // Updates deep inside keep the map exact.
    std::mt19937_64 random(7);
    for (int call = 0; call < 300; ++call) {
        // The 64 held back keep the range inside: the highest offset is the capacity less 65, and
        // 64 bytes from there end one byte short of the capacity.
        const std::uint64_t offset = random() % (map.source.capacity_bytes - 64);
        const State state = Reference::kStates[random() % 6];
        // A range of 64 bytes can swallow 32 of the 2-byte extents, so the count tends to fall
        // away from the cap; the table holds no state with zero attempts either, and each update
        // has to pass.
        ASSERT_TRUE(map.set_state_with_progress(offset, random() % 64 + 1, state, progress)) << call;
    }
    EXPECT_EQ(progress, progress_of(map));
    EXPECT_TRUE(map.validate());
}

// Uses the list as a bare sequence: equal neighbours and repeated offsets, which the map's rules
// would refuse, are taken as given.
TEST(ExtentList, KeepsTheGivenOrderThroughEdits) {
    std::vector<acq::AcquisitionExtent> model;
    acq::ExtentList list;
    std::mt19937 random(3);
    for (std::uint64_t i = 0; i < 500; ++i) {
        // Attempts run from 1 to 500, so no two of these extents are equal and one out of place
        // shows.
        model.push_back({i, 1, State::unreadable(static_cast<std::uint16_t>(i + 1))});
        list.push_back(model.back());
    }
    for (int step = 0; step < 2000; ++step) {
        const std::size_t first = random() % (model.size() + 1);
        // Both ends may equal the size and each other, so appends and pure insertions occur along
        // with removals. The + 1 also keeps the divisor above zero when the model is empty.
        const std::size_t last = first + random() % (model.size() - first + 1);
        std::vector<acq::AcquisitionExtent> replacement(random() % 4, {static_cast<std::uint64_t>(step), 2, State::recovered()});
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(first), model.begin() + static_cast<std::ptrdiff_t>(last));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(first), replacement.begin(), replacement.end());
        list.replace(first, last, replacement);
        ASSERT_EQ(list.size(), model.size());
        // A step can empty both sequences, and a remainder by zero is undefined. A step removes
        // about a quarter of the list on average and adds at most three, so the list tends to
        // become short.
        if (!model.empty()) {
            const std::size_t probe = random() % model.size();
            ASSERT_EQ(list[probe], model[probe]);
            ASSERT_EQ(*list.at(probe), model[probe]);
        }
    }
    EXPECT_EQ(list.to_vector(), model);

    acq::ExtentList moved = std::move(list);
    EXPECT_EQ(moved.to_vector(), model);
    EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is usable and empty
    list.push_back({0, 1, State::pending()});
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
