/*
 * Renders a protocol error as text, led by its field when set.
 */
#include "privileged/protocol/errors.hpp"

namespace oskavel_desktop::privileged::protocol {

std::string ProtocolError::to_string() const {
    if (!field) return message;
    return *field + ": " + message;
}

}  // namespace oskavel_desktop::privileged::protocol
