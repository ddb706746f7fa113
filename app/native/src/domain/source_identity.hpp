// The physical medium a privileged request binds its job to, taken from the source the inventory
// resolved for the user's selection: the domain's source as the broker's record, for every command
// and feature that builds a request. A source that cannot be bound safely is refused before any
// administrator prompt is shown.
#pragma once

#include <expected>
#include <string>

#include "domain/sources.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::source_identity {

// The whole disk behind the source, the medium's capacity and media identity, and a volume's UUID
// when it reports one (never for a device). The values are copied as the inventory reports them;
// their syntax is checked when the request is validated. A refusal is a sentence for the user.
errors::Result<protocol::PrivilegedSourceIdentity> source_identity_for(
    const sources::ResolvedLiveSource& source);

}  // namespace oskavel_desktop::source_identity
