// The end of the application while work still runs. A scan that images a live source has taken
// the source's volumes offline; left to die with the process, it would leave them unmounted with
// nothing to mount them again. So the running scans are told to stop and given a little time to
// checkpoint, pause and put their sources back before the process ends.
#pragma once

#include <chrono>

#include "state.hpp"

namespace oskavel_desktop::commands::shutdown {

inline constexpr std::chrono::seconds kScanStopWait{10};

// Closes the state to new scans and filesystem analyses, then raises the cancel flag of every one
// running (recoveries are left alone) and waits until no such flag is left in the map, which their
// threads let go of last, or until `limit` has passed. True when all of them ended in time. A
// poisoned map stops nothing and waits for nothing.
bool stop_running_scans(const state::AppState& state, std::chrono::milliseconds limit = kScanStopWait);

}  // namespace oskavel_desktop::commands::shutdown
