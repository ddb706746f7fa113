// The end of the application while work still runs. A scan that images a live source has taken
// the source's volumes offline; left to die with the process, it would leave them unmounted with
// nothing to mount them again. So the running scans are told to stop, and the process waits for
// them to checkpoint, pause and put their sources back, however long a busy machine makes that.
// Only a scan that no longer answers at all is given up on, and the log says which.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "domain/state.hpp"

namespace oskavel_desktop::commands::shutdown {

// A scan still running this long after its stop was asked is taken to be stuck (a read that
// never returns): the process ends without it rather than hang unseen.
inline constexpr std::chrono::minutes kStuckScanWait{5};
// How often the log hears what is still being waited for.
inline constexpr std::chrono::seconds kWaitNoticeInterval{10};

// One line for the log.
using Notice = std::function<void(const std::string&)>;

// Closes the state to new scans and filesystem analyses, then raises the cancel flag of every one
// running, and of every filesystem undelete (which takes a live source offline as they do; copy-out
// recoveries are left alone), and waits until no such flag is left in the map, which their
// threads let go of last, or until `limit` has passed. While it waits, `notice` hears every
// `notice_every` which jobs it waits for, and once more, at the limit, which it gave up on. True
// when all of them ended in time. A poisoned map stops nothing and waits for nothing.
bool stop_running_scans(const state::AppState& state, std::chrono::milliseconds limit = kStuckScanWait,
                        const Notice& notice = {}, std::chrono::milliseconds notice_every = kWaitNoticeInterval);

}  // namespace oskavel_desktop::commands::shutdown
