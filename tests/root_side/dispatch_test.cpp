// The frame around the broker's one operation: its first status, and the operation by kind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "records/artifacts.hpp"
#include "records/protocol/frames.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/broker_fixture.hpp"
#include "support/recorded_tools.hpp"

namespace {

namespace broker = oskavel_desktop::broker;
namespace artifacts = oskavel_desktop::artifacts;
using namespace broker_fixture;
using Op = protocol::BrokerOperation;

// A context over a control directory in a scratch directory, with the recorded machine as its
// inventory; the requester is user 65534.
class Dispatch : public ControlDirectory {
protected:
    void SetUp() override {
        ControlDirectory::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        context = context_over(dir, {
            .request_id = "request-1",
            .job_id = "job-1",
            .requester = {kRequester, kRequester},
            .inventory = &machine.host,
            .clock = []() -> std::expected<std::uint64_t, std::string> { return 1765548000000; },
        });
        ASSERT_FALSE(HasFailure());
    }

    std::optional<protocol::BrokerJobStatus> published() {
        auto published = published_status(dir);
        if (!published) return std::nullopt;
        return published->status;
    }

    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
};

// Every operation first says that its source is being validated. A cancel then ends at once,
// resolving nothing; every other operation ends with its own first refusal: the device identifier
// of these requests is not one this machine's inventory can name, and the carving request asks for
// a custom format set.
TEST_F(Dispatch, EveryOperationPublishesTheValidationThenEndsWithItsOwnFirstRefusal) {
    const protocol::BrokerJobStatus validating{
        .job_id = "job-1",
        .state = protocol::BrokerJobState::Running,
        .phase = protocol::BrokerJobPhase::ValidatingSource,
        .progress = {0, std::nullopt, 0, std::nullopt, "Validating the selected volume"},
        .updated_at_unix_ms = 1765548000000,
    };
    const broker::BrokerFailure unknown_device{"The physical-device identifier is invalid", std::nullopt, true,
                                               protocol::BrokerErrorCode::SourceUnavailable};
    const broker::BrokerFailure custom_formats{"Custom PhotoRec format sets are not enabled in this broker version",
                                               std::nullopt, false, protocol::BrokerErrorCode::InvalidRequest};
    for (const protocol::BrokerRequestEnvelope& request : valid_requests::every_operation()) {
        std::filesystem::remove(dir + "/status.json");
        machine.tools->calls.clear();
        const std::size_t kind = request.operation.value.index();
        broker::OperationOutcome outcome = broker::execute_operation(*context, request);
        auto status = published();
        ASSERT_TRUE(status) << kind;
        EXPECT_EQ(*status, validating) << kind;
        if (std::holds_alternative<Op::Cancel>(request.operation.value)) {
            ASSERT_TRUE(outcome) << outcome.error().message;
            EXPECT_EQ(*outcome, artifacts::BrokerOperationResult{artifacts::BrokerOperationResult::Cancelled{}});
            EXPECT_TRUE(machine.tools->calls.empty()) << "a cancel resolves nothing";
            continue;
        }
        ASSERT_FALSE(outcome) << kind;
        const bool carving = std::holds_alternative<Op::PhotoRecScan>(request.operation.value);
        EXPECT_EQ(outcome.error(), carving ? custom_formats : unknown_device) << kind << ": " << outcome.error().message;
    }
}

TEST_F(Dispatch, AFailedFirstPublicationIsTheOutcome) {
    // The requester swapped the control directory after the intake pinned it.
    ASSERT_EQ(::rename(dir.c_str(), (dir + "-moved").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (const protocol::BrokerRequestEnvelope& request : valid_requests::every_operation()) {
        broker::OperationOutcome outcome = broker::execute_operation(*context, request);
        ASSERT_FALSE(outcome) << "even a cancel ends with the publication's failure";
        EXPECT_EQ(outcome.error().code, protocol::BrokerErrorCode::UnsafeDestination) << outcome.error().message;
        EXPECT_FALSE(std::filesystem::exists(dir + "/status.json"));
    }
    EXPECT_TRUE(machine.tools->calls.empty()) << "nothing was resolved";
}

}  // namespace
