/*
 * Answers an acquisition request with an Internal failure carrying operation_unavailable_text;
 * neither the context nor the request is read.
 */
#include "privileged/imaging.hpp"

#include "privileged/broker_context.hpp"

namespace oskavel_desktop::privileged::broker {

OperationOutcome execute_acquisition(BrokerContext&, const protocol::BrokerRequestEnvelope&) {
    return std::unexpected(BrokerFailure::make(protocol::BrokerErrorCode::Internal, operation_unavailable_text));
}

}  // namespace oskavel_desktop::privileged::broker
