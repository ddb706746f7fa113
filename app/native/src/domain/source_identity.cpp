#include "domain/source_identity.hpp"

namespace oskavel_desktop::source_identity {

errors::Result<protocol::PrivilegedSourceIdentity> source_identity_for(
    const sources::ResolvedLiveSource& source) {
    // The medium's capacity for a volume too: the broker compares it with the capacity of the disk
    // that holds the volume, and a volume's own capacity would never match it. The request carries
    // the volume's extent separately (an acquisition's sourceCapacityBytes).
    const std::optional<std::uint64_t> capacity = source.media_capacity_bytes();
    if (!capacity) {
        return errors::refuse(
            errors::Code::Io,
            "The selected source did not report a stable capacity. Refresh the device list and reselect it before "
            "requesting administrator access");
    }
    if (*capacity == 0) {
        return errors::refuse(
            errors::Code::Io,
            "The selected source reported an invalid zero-byte capacity. Refresh the device list and reselect it");
    }
    const std::optional<std::string>& media_identity = source.media_identity();
    if (!media_identity) {
        return errors::refuse(
            errors::Code::Io,
            "The selected source did not report a stable media identity. Oskavel cannot safely request administrator "
            "access for this device");
    }
    return protocol::PrivilegedSourceIdentity{
        .backing_device_id = source.native_locator(),
        .capacity_bytes = *capacity,
        .media_identity = *media_identity,
        .volume_uuid = source.volume_uuid(),
    };
}

}  // namespace oskavel_desktop::source_identity
