// The frame around the broker's one operation: the first status, then the operation by kind.
#include <type_traits>
#include <variant>

#include "root_side/broker.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/imaging.hpp"
#include "root_side/photorec.hpp"
#include "root_side/testdisk.hpp"
#include "root_side/undelete.hpp"

namespace oskavel_desktop::broker {

using protocol::BrokerErrorCode;

namespace {
constexpr std::string_view validating_source_text = "Validating the selected volume";
}  // namespace

// Publishes the first status, then hands the request to the one executor that matches its kind. An
// executor's outcome, success or failure, is returned unchanged.
OperationOutcome execute_operation(BrokerContext& context, const protocol::BrokerRequestEnvelope& request) {
    // The total is left empty because no capacity has been looked at yet; imaging later publishes
    // its own status with the source's capacity. If this status can't be published, no executor
    // runs.
    if (auto published = context.status_with_estimate(protocol::BrokerJobState::Running,
                                                      protocol::BrokerJobPhase::ValidatingSource, 0, std::nullopt, 0,
                                                      std::nullopt, std::string(validating_source_text));
        !published) {
        return std::unexpected(std::move(published.error()));
    }
    // The explicit return type matters: std::visit needs the same result type for every
    // alternative, while the branches return different ones.
    return std::visit(
        [&](const auto& operation) -> OperationOutcome {
            using Operation = std::decay_t<decltype(operation)>;
            if constexpr (std::is_same_v<Operation, protocol::BrokerOperation::AcquireImage>) {
                // Takes the whole envelope and picks the AcquireImage alternative out of it again,
                // refusing with Internal if another is held.
                return execute_acquisition(context, request);
            } else if constexpr (std::is_same_v<Operation, protocol::BrokerOperation::TestDiskAnalyze>) {
                return execute_testdisk_analysis(context, request);
            } else if constexpr (std::is_same_v<Operation, protocol::BrokerOperation::TestDiskUndelete>) {
                return execute_testdisk_undelete(context, operation);
            } else if constexpr (std::is_same_v<Operation, protocol::BrokerOperation::PhotoRecScan>) {
                return execute_photorec_scan(context, request);
            } else if constexpr (std::is_same_v<Operation, protocol::BrokerOperation::Cancel>) {
                // Nothing is signalled or stopped here; the request simply ends with a Cancelled
                // result.
                return artifacts::BrokerOperationResult{artifacts::BrokerOperationResult::Cancelled{}};
            } else {
                // A kind added to the variant without a branch above still compiles and fails here
                // at run time.
                return std::unexpected(BrokerFailure::make(BrokerErrorCode::Internal, operation_unavailable_text));
            }
        },
        request.operation.value);
}

}  // namespace oskavel_desktop::broker
