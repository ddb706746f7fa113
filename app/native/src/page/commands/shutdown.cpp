#include "commands/shutdown.hpp"

#include <optional>
#include <thread>

#include "jobs.hpp"

namespace oskavel_desktop::commands::shutdown {

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

// Closes the scans and raises the flag of every one in the map; false when none is left,
// nothing when the map is poisoned.
std::optional<bool> raise_running_scans(const state::AppState& state) {
    auto flags = state.cancel_flags->lock();
    if (!flags) return std::nullopt;
    state.scans_closed->store(true, std::memory_order_relaxed);
    bool running = false;
    for (const auto& [key, flag] : **flags) {
        // Filesystem analyses stop with the scans: they too may have taken a source's volumes offline.
        if (!jobs::is_scan_cancel_key(key)) continue;
        flag->store(true, std::memory_order_relaxed);
        running = true;
    }
    return running;
}

}  // namespace

bool stop_running_scans(const state::AppState& state, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Every poll raises whatever scan is in the map, so a flag that a setup still in flight put
    // there before the scans closed is stopped as well.
    for (;;) {
        const auto running = raise_running_scans(state);
        if (!running) return false;
        if (!*running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace oskavel_desktop::commands::shutdown
