// The broker's error codes and the page's, both ways, in one place: a failure the root side makes
// from a domain refusal keeps the cause the domain named, and the application reads the broker's
// code back as the page's. The two sets differ, so a trip there and back is not always the same
// code: the broker has no word for a destination or workspace it could not verify, and the page
// has none for a refused request.
#pragma once

#include "domain/errors.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::error_codes {

// The broker's code for a failure the domain made with `code`. A destination or workspace that
// could not be verified is an unsafe destination to the broker, as its own checks call it.
protocol::BrokerErrorCode broker_code(errors::Code code);

// The page's code for the broker's. A refused, outdated or expired request and the broker's own
// faults are "unknown" to the page; an unauthorized requester or a missing approval is a denied
// permission; a volume that is unavailable is an unavailable source.
errors::Code page_code(protocol::BrokerErrorCode code);

}  // namespace oskavel_desktop::error_codes
