// How the inventory reaches the disk tools on this system, for the application and for the
// privileged broker alike: the tools themselves where they exist, on Linux the provider that
// answers the same invocations from the kernel.
#pragma once

#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::inventory_host {

volumes::tools::Host host();

}  // namespace oskavel_desktop::inventory_host
