/*
 * Pins the JSON that scan and recovery events carry and the names they are sent under. The first
 * two tests call payload() alone and compare whole strings, so key order, written nulls and
 * escaping all count. The last one sends events through an app wired to a recording sink and reads
 * back what arrived, in sending order.
 */
#include "domain/events.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/app_fixture.hpp"

namespace {

namespace events = oskavel_desktop::events;
using oskavel_desktop::errors::FrontendError;

TEST(ScanEvents, PayloadsAreByteExactWithNullsWritten) {
    oskavel_core::found_files::models::ScanProgress walking;
    walking.phase = "Scanning files";
    walking.scanned_entries = 128;
    walking.discovered_items = 3;
    walking.processed_bytes = 4096;
    EXPECT_EQ((events::ScanProgressEvent{"scan-1", walking}.payload()),
              R"({"jobId":"scan-1","progress":{"phase":"Scanning files","scannedEntries":128,"discoveredItems":3,)"
              R"("currentPath":null,"fraction":null,"processedBytes":4096,"totalBytes":null,"estimatedRemainingMs":null}})");

    oskavel_desktop::catalog::JobSummary summary;
    summary.id = "scan-1";
    summary.source_path = "/Volumes/Data";
    summary.source_kind = "folder";
    summary.status = oskavel_desktop::catalog::JobStatus::Ready;
    // The summary's JSON is spliced in from its own writer, so only the envelope around it is
    // pinned here and a new summary field does not break this test.
    const std::string summary_json = oskavel_desktop::catalog::job_summary_json(summary);
    EXPECT_EQ(events::ScanCompleteEvent::finished("scan-1", summary, {"Skipped \"a\"", "b"}).payload(),
              R"({"jobId":"scan-1","summary":)" + summary_json + R"(,"warnings":["Skipped \"a\"","b"],"error":null})");
    // No warnings are written as an empty array, not as null, so a reader can walk the list
    // without a special case.
    EXPECT_EQ(events::ScanCompleteEvent::finished("scan-1", summary, {}).payload(),
              R"({"jobId":"scan-1","summary":)" + summary_json + R"(,"warnings":[],"error":null})");
    EXPECT_EQ(events::ScanCompleteEvent::failed("scan-1", FrontendError(oskavel_desktop::errors::Code::SourceUnavailable, "The source is unavailable")).payload(),
              R"({"jobId":"scan-1","summary":null,"warnings":[],"error":{"code":"sourceUnavailable",)"
              R"("message":"The source is unavailable","retryable":true}})");
}

TEST(RecoveryEvents, PayloadIsByteExact) {
    // 18446744073709551615 is the largest 64-bit unsigned value; a detour through a signed or
    // floating-point number would change its digits.
    const events::RecoveryProgressEvent event{"scan-1", 1, 1, 18446744073709551615ULL, 5, "file-00ff", "Café.jpg"};
    EXPECT_EQ(event.payload(),
              R"({"jobId":"scan-1","completed":1,"total":1,"bytesWritten":18446744073709551615,"totalBytes":5,)"
              R"("itemId":"file-00ff","displayName":"Café.jpg"})");
}

TEST(Events, SentUnderTheirNamesAndInvalidBytesReplaced) {
    auto sink = std::make_shared<oskavel_tests::RecordingSink>();
    const auto app = oskavel_tests::make_app(sink);
    // Byte 0xFF cannot occur in UTF-8, so it must arrive as U+FFFD, the bytes EF BF BD, with the
    // text around it kept.
    events::RecoveryProgressEvent{"scan-1", 1, 2, 3, 4, "file-1", "bad\xff.jpg"}.send(app);
    events::ScanCompleteEvent::finished("scan-1", oskavel_desktop::catalog::JobSummary{}, {}).send(app);
    const auto sent = sink->events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].name, "recovery-progress");
    EXPECT_NE(sent[0].payload.find("\"bad\xEF\xBF\xBD.jpg\""), std::string::npos) << sent[0].payload;
    EXPECT_EQ(sent[1].name, "scan-complete");
}

}  // namespace
