/*
 * Joins an error's optional field and its message into one text.
 */
#include "records/protocol/errors.hpp"

namespace oskavel_desktop::protocol {

std::string ProtocolError::to_string() const {
    if (!field) return message;
    return *field + ": " + message;
}

}  // namespace oskavel_desktop::protocol
