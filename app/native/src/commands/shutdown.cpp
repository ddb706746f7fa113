/*
 * Raises the cancel flag of each job whose key has no colon, then waits up to a limit for those
 * jobs to leave the shared flag map. The lock is released between polls, so jobs can take their
 * entries out meanwhile. False means that time ran out or the lock was refused.
 */
#include "commands/shutdown.hpp"

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oskavel_desktop::commands::shutdown {

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

// Scans and filesystem analyses are keyed by their bare job identifier; recoveries by a prefix
// and a colon.
bool is_scan_key(const std::string& key) { return key.find(':') == std::string::npos; }

}  // namespace

bool stop_running_scans(const state::AppState& state, std::chrono::milliseconds limit) {
    std::vector<std::pair<std::string, state::CancelFlag>> stopping;
    {
        auto flags = state.cancel_flags->lock();
        if (!flags) return false;
        for (const auto& [key, flag] : **flags) {
            if (!is_scan_key(key)) continue;
            flag->store(true, std::memory_order_relaxed);
            stopping.emplace_back(key, flag);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            auto flags = state.cancel_flags->lock();
            if (!flags) return false;
            // A key now mapped to a different flag belongs to a newer job, so the one being waited
            // for counts as ended.
            std::erase_if(stopping, [&](const auto& entry) {
                const auto found = (*flags)->find(entry.first);
                return found == (*flags)->end() || found->second != entry.second;
            });
        }
        if (stopping.empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace oskavel_desktop::commands::shutdown
