// What tests of the shell and the commands share: an event sink that records what it is sent,
// and an application handle and state to run commands against.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "domain/host.hpp"
#include "domain/state.hpp"
#include "support/helpers.hpp"

namespace oskavel_tests {

void write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);

struct SentEvent {
    std::string name;
    std::string payload;
};

class RecordingSink final : public oskavel_desktop::host::EventSink {
public:
    // Called on the sending thread before the event is recorded, so a test can act at that moment.
    std::function<void(const SentEvent&)> on_event;

    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override;

    std::vector<SentEvent> events() const;
    // The `index`-th event of that name (0 = first), waiting up to `timeout` for it.
    std::optional<SentEvent> wait_for(std::string_view name, std::size_t index = 0,
                                      std::chrono::milliseconds timeout = kStepGuard) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<SentEvent> events_;
};

// An application handle whose events go to `sink`, with the given directories (none by default,
// so no packaged engine is found).
oskavel_desktop::host::AppHandle make_app(std::shared_ptr<RecordingSink> sink,
                                          oskavel_desktop::host::Directories directories = {});

// A state with every handle but the catalog, for tests of what needs no catalog.
oskavel_desktop::state::AppState make_state_without_catalog();

// The application state opened on "recovery-catalog.sqlite3" in `dir` (fails the test otherwise).
oskavel_desktop::state::AppState open_state(const std::string& dir);

// Throws inside a held guard of `mutex`, as a worker that dies holding a lock does.
template <typename T>
void poison(oskavel_core::base::sync::Mutex<T>& mutex) {
    try {
        auto held = mutex.lock();
        throw std::runtime_error("worker ended while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace oskavel_tests
