#include "page/commands/shutdown.hpp"

#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/jobs.hpp"

namespace oskavel_desktop::commands::shutdown {

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

// The job of a flag whose work may hold a source's volumes offline: scans and resumed scans,
// filesystem analyses and filesystem undeletes. None for a copy-out recovery, which only reads.
std::optional<std::string_view> offline_work_job(std::string_view key) {
    if (jobs::is_scan_cancel_key(key)) return key;
    const std::string undelete = jobs::filesystem_recovery_cancel_key("");
    if (key.starts_with(undelete)) return key.substr(undelete.size());
    return std::nullopt;
}

// Closes the scans and raises the flag of every piece of work that may hold a source offline; the
// jobs of those still there, nothing when the map is poisoned.
std::optional<std::vector<std::string>> raise_running_scans(const state::AppState& state) {
    auto flags = state.cancel_flags->lock();
    if (!flags) return std::nullopt;
    state.scans_closed->store(true, std::memory_order_relaxed);
    std::vector<std::string> running;
    for (const auto& [key, flag] : **flags) {
        const auto job = offline_work_job(key);
        if (!job) continue;
        flag->store(true, std::memory_order_relaxed);
        running.emplace_back(*job);
    }
    return running;
}

std::string joined(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

}  // namespace

bool stop_running_scans(const state::AppState& state, std::chrono::milliseconds limit, const Notice& notice,
                        std::chrono::milliseconds notice_every) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limit;
    auto next_notice = started + notice_every;
    // Every poll raises whatever scan is in the map, so a flag that a setup still in flight put
    // there before the scans closed is stopped as well.
    for (;;) {
        const auto running = raise_running_scans(state);
        if (!running) return false;
        if (running->empty()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (notice) {
                notice("Oskavel stopped waiting for these jobs, which did not stop: " + joined(*running) +
                       ". A source they took offline may still be offline: connect the disk again to mount its "
                       "volumes.");
            }
            return false;
        }
        if (notice && now >= next_notice) {
            notice("Oskavel is waiting for these jobs to stop and put their sources back: " +
                   joined(*running) + ".");
            next_notice = now + notice_every;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace oskavel_desktop::commands::shutdown
