// The broker's imaging operation: a read-only, resumable image of the approved source written
// into the requester's verified workspace.
#pragma once

#include "privileged/broker.hpp"
#include "privileged/protocol.hpp"

namespace oskavel_desktop::privileged::broker {

class BrokerContext;

// Runs an acquireImage request after the dispatch's first status was published.
OperationOutcome execute_acquisition(BrokerContext& context, const protocol::BrokerRequestEnvelope& request);

}  // namespace oskavel_desktop::privileged::broker
