// The broker's status as "filesystem-progress": every phase's word, and the message carried as is.
#include "features/filesystem/broker_progress.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "support/app_fixture.hpp"

namespace {

namespace filesystem = oskavel_desktop::filesystem;
namespace protocol = oskavel_desktop::protocol;
using protocol::BrokerJobPhase;

// Builds a running status whose message is "/dev/disk4". The tests vary the counts and the phase,
// the latter scanning unless given.
protocol::BrokerJobStatus status_of(std::uint64_t processed, std::optional<std::uint64_t> total,
                                    BrokerJobPhase phase = BrokerJobPhase::Scanning) {
    return {"job-1", protocol::BrokerJobState::Running, phase,
            protocol::BrokerProgress{processed, total, 7, 900, "/dev/disk4"}, 1};
}

TEST(Relays, FilesystemProgressCarriesThePhaseWordAndMessage) {
    // The words are a fixed vocabulary and do not follow from the enumerator names, such as
    // "undelete" for Recovering, so each pair is spelled out.
    const std::pair<BrokerJobPhase, std::string_view> words[] = {
        {BrokerJobPhase::Authorizing, "authorizing"},     {BrokerJobPhase::ValidatingSource, "validating"},
        {BrokerJobPhase::PreparingWorkspace, "preparing"}, {BrokerJobPhase::QuiescingSource, "preparing-source"},
        {BrokerJobPhase::AcquiringImage, "imaging"},       {BrokerJobPhase::Scanning, "scan"},
        {BrokerJobPhase::AnalyzingPartitions, "analysis"}, {BrokerJobPhase::Recovering, "undelete"},
        {BrokerJobPhase::WritingManifest, "indexing"},     {BrokerJobPhase::RemountingSource, "remounting"},
        {BrokerJobPhase::Finalizing, "complete"},
    };
    for (const auto& [phase, word] : words) EXPECT_EQ(filesystem::filesystem_phase_word(phase), word);
    auto status = status_of(1, 2, BrokerJobPhase::AnalyzingPartitions);
    // The exact text shows that the counts, here 1 of 2, are left out of the payload.
    EXPECT_EQ(filesystem::filesystem_progress_payload("job-9", status),
              R"({"jobId":"job-9","phase":"analysis","message":"/dev/disk4"})");
    // A status without a message sends null and keeps the key, so the payload has the same three
    // members either way.
    status.progress.message.reset();
    EXPECT_EQ(filesystem::filesystem_progress_payload("job-9", status),
              R"({"jobId":"job-9","phase":"analysis","message":null})");
}

TEST(Relays, FilesystemRelaySendsItsEvent) {
    auto sink = std::make_shared<oskavel_tests::RecordingSink>();
    const auto app = oskavel_tests::make_app(sink);
    // The processed count exceeds the total on purpose; one event must still go out.
    const auto status = status_of(500, 200);
    filesystem::FilesystemRelay{app, "fs-1"}.send(status);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "filesystem-progress");
    // The payload's text is pinned by the test above, so here it is enough that the relay sends
    // the same payload under its own job id.
    EXPECT_EQ(events[0].payload, filesystem::filesystem_progress_payload("fs-1", status));
}

}  // namespace
