/*
 * Picks at build time which Host the inventory runs on, so callers need no platform test
 * themselves.
 */
#include "platform/inventory_host.hpp"

#ifdef __linux__
#include "platform/linux_host/disk_tools.hpp"
#endif

namespace oskavel_desktop::inventory_host {

volumes::tools::Host host() {
#ifdef __linux__
    return linux_host::disk_tools::host();
#else
    return volumes::tools::system_host();
#endif
}

}  // namespace oskavel_desktop::inventory_host
