// Sessions made for real in a workspace on a mounted loop device, and the files the broker would
// write into their control directories.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client/client.hpp"
#include "records/artifacts.hpp"
#include "records/protocol/records.hpp"
#include "records/valid_requests.hpp"
#include "root_side/broker_fixture.hpp"

namespace session_fixture {

namespace protocol = oskavel_desktop::protocol;
namespace artifacts = oskavel_desktop::artifacts;
namespace client = oskavel_desktop::client;

// The session helpers start from `root` and `inventory`, while the static frame helpers need only
// a request id, so a test can pass a foreign id to get a file meant for another request.
class SessionWorkspace : public broker_fixture::Workspace {
protected:
    protocol::BrokerOperation analysis(const std::string& job_id = "job-1") const {
        protocol::PrivilegedJob job = valid_requests::device_job();
        job.job_id = job_id;
        job.workspace_root = root;
        return {protocol::BrokerOperation::TestDiskAnalyze{job, false}};
    }

    client::BrokerClientSession session(const std::string& job_id = "job-1") {
        protocol::BrokerOperation operation = analysis(job_id);
        // `create` fills identities into the operation it is given. This one is a local that goes
        // away, so a test that inspects the bound operation must call `create` itself.
        auto made = client::BrokerClientSession::create(inventory, operation);
        EXPECT_TRUE(made) << (made ? "" : made.error().text());
        // ASSERT_TRUE needs a function returning void, so after EXPECT_TRUE has recorded the
        // failure the throw is what stops the test here.
        if (!made) throw std::runtime_error(made.error().text());
        return std::move(*made);
    }

    static std::string status_frame(const std::string& request_id, std::uint64_t processed,
                                    protocol::BrokerJobPhase phase = protocol::BrokerJobPhase::Scanning) {
        // `processed` also moves the timestamp: 5 gives 1765548000005, so frames with different
        // counts differ in both places.
        protocol::BrokerJobStatus status{"job-1", protocol::BrokerJobState::Running, phase,
                                         protocol::BrokerProgress{processed, 1000, 0, std::nullopt, "working"},
                                         1765548000000 + processed};
        return protocol::to_json(protocol::BrokerEventEnvelope{protocol::BROKER_PROTOCOL_VERSION, request_id,
                                                               {protocol::BrokerEvent::Status{status}}});
    }

    static std::string completed_frame(const std::string& request_id) {
        return protocol::to_json(protocol::BrokerEventEnvelope{
            protocol::BROKER_PROTOCOL_VERSION, request_id,
            {protocol::BrokerEvent::Completed{"job-1", protocol::BrokerCompletionSummary{10, 0, std::nullopt}}}});
    }

    // A cancelled result; with `size`, padded to exactly that many bytes.
    static std::string result_json(const std::string& request_id, std::uint16_t version = 6,
                                   std::optional<std::size_t> size = std::nullopt) {
        artifacts::BrokerPhotoRecResult photorec;
        photorec.status = artifacts::BrokerTerminalStatus::Cancelled;
        photorec.output_directory = "/out";
        // One empty entry is there from the start, so its quotes are already counted in `base` and
        // padding adds only its own characters.
        photorec.diagnostics = {""};
        artifacts::BrokerResultEnvelope envelope{version, request_id,
                                                 {artifacts::BrokerTerminal::Success{{photorec}}}};
        // With a base of 400 and a size of 1000, 600 letters are added. A size at or below the
        // base changes nothing, so callers that need an exact length check it.
        const std::size_t base = artifacts::to_json(envelope).size();
        if (size && *size > base) {
            // The envelope holds its own copy of `photorec`, so the padding has to go in there. An
            // `x` needs no JSON escape and takes exactly one byte.
            std::get<artifacts::BrokerPhotoRecResult>(
                std::get<artifacts::BrokerTerminal::Success>(envelope.terminal.value).result.value)
                .diagnostics[0]
                .assign(*size - base, 'x');
        }
        return artifacts::to_json(envelope);
    }
};

}  // namespace session_fixture
