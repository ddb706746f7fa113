/*
 * Translates failure codes between the domain and the broker with two pure switches that share no
 * state and need no call order. Both merge several codes into one, so neither undoes the other:
 * WorkspaceUnavailable goes out as UnsafeDestination and page_code brings it back as
 * UnsafeDestination. Neither switch has a default label, which lets a compiler that warns about
 * unhandled enumerators point at a code added later.
 */
#include "domain/error_codes.hpp"

namespace oskavel_desktop::error_codes {

using errors::Code;
using protocol::BrokerErrorCode;

BrokerErrorCode broker_code(Code code) {
    switch (code) {
        case Code::NoMedia: return BrokerErrorCode::NoMedia;
        case Code::SourceLocked: return BrokerErrorCode::Locked;
        case Code::SourceChanged: return BrokerErrorCode::SourceChanged;
        case Code::UnsafeDestination:
        case Code::DestinationUnverified:
        case Code::WorkspaceUnavailable: return BrokerErrorCode::UnsafeDestination;
        case Code::PermissionDenied: return BrokerErrorCode::PermissionDenied;
        case Code::SourceUnsupported: return BrokerErrorCode::UnsupportedSource;
        case Code::SourceUnavailable: return BrokerErrorCode::SourceUnavailable;
        case Code::Busy: return BrokerErrorCode::Busy;
        case Code::EngineUnavailable: return BrokerErrorCode::EngineUnavailable;
        case Code::Cancelled: return BrokerErrorCode::Cancelled;
        case Code::Io: return BrokerErrorCode::Io;
        case Code::Unknown: return BrokerErrorCode::Internal;
    }
    // Reached only by a value that no case lists, such as one cast from an integer; it then
    // travels like Unknown.
    return BrokerErrorCode::Internal;
}

// Takes in the codes broker_code produces and also ones it never does, such as VolumeUnavailable,
// which would go back out as SourceUnavailable.
Code page_code(BrokerErrorCode code) {
    switch (code) {
        case BrokerErrorCode::InvalidRequest:
        case BrokerErrorCode::UnsupportedProtocol:
        case BrokerErrorCode::ExpiredRequest:
        case BrokerErrorCode::Internal: return Code::Unknown;
        case BrokerErrorCode::Unauthorized:
        case BrokerErrorCode::ApprovalRequired:
        case BrokerErrorCode::PermissionDenied: return Code::PermissionDenied;
        case BrokerErrorCode::SourceUnavailable:
        case BrokerErrorCode::VolumeUnavailable: return Code::SourceUnavailable;
        case BrokerErrorCode::Locked: return Code::SourceLocked;
        case BrokerErrorCode::UnsupportedSource: return Code::SourceUnsupported;
        case BrokerErrorCode::NoMedia: return Code::NoMedia;
        case BrokerErrorCode::SourceChanged: return Code::SourceChanged;
        case BrokerErrorCode::UnsafeDestination: return Code::UnsafeDestination;
        case BrokerErrorCode::EngineUnavailable: return Code::EngineUnavailable;
        case BrokerErrorCode::Busy: return Code::Busy;
        case BrokerErrorCode::Cancelled: return Code::Cancelled;
        case BrokerErrorCode::Io: return Code::Io;
    }
    // A broker value outside the cases still yields a valid page code, and one that
    // retryable_by_default counts as retryable.
    return Code::Unknown;
}

}  // namespace oskavel_desktop::error_codes
