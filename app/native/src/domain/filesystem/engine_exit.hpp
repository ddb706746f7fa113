// The pause between two rounds of a TestDisk supervision loop, cut short when the engine ends: a
// run that is over goes straight to its last round instead of sleeping out the interval.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "base/files.hpp"

namespace oskavel_desktop::filesystem {

class EngineExitWatch {
public:
    // Watches the running, unreaped process `pid`; where it cannot be watched, waits are plain sleeps.
    explicit EngineExitWatch(pid_t pid);
    // Returns once `interval` has passed or the process has ended, whichever comes first. Never
    // reaps it.
    void wait(std::chrono::milliseconds interval);

private:
    oskavel_core::base::files::UniqueFd pidfd_;
};

}  // namespace oskavel_desktop::filesystem
