// The broker's status as "scan-progress": the phase's words, the carving bar as a share of the
// broker's total, and imaging first filling the first half of twice the capacity.
#include "features/scanning/broker_progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "domain/events.hpp"
#include "support/app_fixture.hpp"

namespace {

namespace broker_progress = oskavel_desktop::scanning::broker_progress;
namespace protocol = oskavel_desktop::protocol;
namespace models = oskavel_core::found_files::models;
using protocol::BrokerJobPhase;

// Checks how a broker status becomes the progress record the page shows, then checks that both
// relays send that same record as an event. status_of builds every input, so a test varies only
// the byte counts and the phase. Table rows cover a missing total, a zero total, a count beyond
// the total and values near the top of the 64-bit range, where multiplying by 100 no longer fits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The fixed 7, 900 and device path are what the tests look for again in the result, so changing
// them here means changing the expected records too.
protocol::BrokerJobStatus status_of(std::uint64_t processed, std::optional<std::uint64_t> total,
                                    BrokerJobPhase phase = BrokerJobPhase::Scanning) {
    return {"job-1", protocol::BrokerJobState::Running, phase,
            protocol::BrokerProgress{processed, total, 7, 900, "/dev/disk4"}, 1};
}

TEST(Relays, DeepScanProgressIsAPercentOfTheBrokersTotal) {
    struct Case {
        std::uint64_t processed;
        std::optional<std::uint64_t> total;
        std::optional<std::uint8_t> fraction;
    };
    // An absent or zero total gives no fraction, as there is nothing to divide by. 199 of 200 is
    // 99.5 and shows 99, so the share is rounded down, and 300 of 200 is held at 100. kMax of kMax
    // expects 1: the product by 100 stops at kMax instead of wrapping, and kMax / kMax is 1.
    const Case cases[] = {
        {5, std::nullopt, std::nullopt}, {5, 0, std::nullopt},   {0, 200, 0},       {50, 200, 25},
        {199, 200, 99},                  {200, 200, 100},        {300, 200, 100},   {kMax, kMax, 1},
        {kMax / 50, kMax / 100, 100},    {kMax / 200, kMax, 0},
    };
    for (const Case& c : cases) {
        const models::ScanProgress progress = broker_progress::deep_scan_progress(status_of(c.processed, c.total));
        EXPECT_EQ(progress.fraction, c.fraction) << c.processed << " of " << c.total.value_or(0);
        EXPECT_EQ(progress.processed_bytes, c.processed);
        EXPECT_EQ(progress.total_bytes, c.total);
    }
    const models::ScanProgress progress = broker_progress::deep_scan_progress(status_of(50, 200));
    EXPECT_EQ(progress, (models::ScanProgress{"Recovering by file signature", 7, 7, "/dev/disk4", 25, 50, 200, 900}));
    EXPECT_EQ(broker_progress::scan_phase_text(BrokerJobPhase::Authorizing), "Waiting for administrator approval");
    EXPECT_EQ(broker_progress::scan_phase_text(BrokerJobPhase::RemountingSource), "Reconnecting the source volume");
    EXPECT_EQ(broker_progress::scan_phase_text(BrokerJobPhase::Finalizing), "Finalizing recovery");
}

TEST(Relays, SourcePreparationFillsTheFirstHalfOfTwiceTheCapacity) {
    struct Case {
        std::uint64_t capacity;
        std::uint64_t processed;
        std::uint64_t total;
        std::uint64_t shown;
        std::optional<std::uint8_t> fraction;
    };
    // A capacity of 1000 gives a total of 2000, so 500 copied is 25 percent, and 5000 copied is
    // cut to 1000, which is 50. Zero capacity gives zeros and no fraction. (kMax / 2) + 1 is the
    // first capacity whose double does not fit, while kMax / 2 still doubles to kMax - 1.
    const Case cases[] = {
        {0, 10, 0, 0, std::nullopt},
        {1000, 0, 2000, 0, 0},
        {1000, 500, 2000, 500, 25},
        {1000, 1000, 2000, 1000, 50},
        {1000, 5000, 2000, 1000, 50},
        // 2C does not fit: the total is C, and the fraction still stops at 50.
        {kMax, kMax, kMax, kMax, 1},
        {(kMax / 2) + 1, kMax / 4, (kMax / 2) + 1, kMax / 4, 1},
        {kMax / 2, kMax / 2, kMax - 1, kMax / 2, 1},
    };
    for (const Case& c : cases) {
        // The broker's own total is never used.
        const models::ScanProgress progress =
            broker_progress::source_preparation_progress(status_of(c.processed, 77, BrokerJobPhase::AcquiringImage), c.capacity);
        EXPECT_EQ(progress.total_bytes, c.total) << c.capacity << " " << c.processed;
        EXPECT_EQ(progress.processed_bytes, c.shown) << c.capacity << " " << c.processed;
        EXPECT_EQ(progress.fraction, c.fraction) << c.capacity << " " << c.processed;
        // The status carries 7 items, yet imaging shows none: the broker's item count is not
        // passed on in this stage.
        EXPECT_EQ(progress.scanned_entries, 0u);
        EXPECT_EQ(progress.discovered_items, 0u);
        EXPECT_EQ(progress.phase, "Creating a safe source image");
        EXPECT_EQ(progress.estimated_remaining_ms, 900u);
    }
}

TEST(Relays, EachScanRelaySendsItsEvent) {
    auto sink = std::make_shared<oskavel_tests::RecordingSink>();
    const auto app = oskavel_tests::make_app(sink);
    // One status serves both relays but gives different bars: 500 of 200 is capped at 100 for the
    // deep scan, while 500 of twice 1000 is 25 for the preparation. Swapped conversions would
    // therefore show.
    const auto status = status_of(500, 200);
    broker_progress::DeepScanRelay{app, "deep-1"}.send(status);
    broker_progress::SourcePreparationRelay{app, "prep-1", 1000}.send(status);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "scan-progress");
    EXPECT_EQ(events[0].payload,
              (oskavel_desktop::events::ScanProgressEvent{"deep-1", broker_progress::deep_scan_progress(status)}
                   .payload()));
    EXPECT_EQ(events[1].payload,
              (oskavel_desktop::events::ScanProgressEvent{
                   "prep-1", broker_progress::source_preparation_progress(status, 1000)}
                   .payload()));
}

}  // namespace
