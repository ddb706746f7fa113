/*
 * Supplies tests with a file writer, an event recorder that other threads can feed, and
 * application handles and states with or without a catalog. Senders append to the recorder under
 * its mutex and then wake the waiters, who search the whole list again, so an event that came
 * before the wait began is found too. Writing a file or opening a state throws on failure, which
 * ends the test at its set-up.
 */
#include "support/app_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "startup/state_repair.hpp"

namespace oskavel_tests {

// The mode is set again with fchmod because open() filters it through the umask and ignores it for
// a file that already exists. A short write counts as a failure.
void write_file(const std::string& path, std::string_view bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::fchmod(fd, mode);
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

std::expected<void, std::string> RecordingSink::emit(std::string_view event, std::string payload_json) {
    SentEvent sent{std::string(event), std::move(payload_json)};
    // Runs before the mutex is taken, so the callback may call events() or wait_for() without
    // deadlock; the event in hand is not in the list yet.
    if (on_event) on_event(sent);
    {
        std::lock_guard hold(mutex_);
        events_.push_back(std::move(sent));
    }
    arrived_.notify_all();
    return {};
}

std::vector<SentEvent> RecordingSink::events() const {
    std::lock_guard hold(mutex_);
    return events_;
}

std::optional<SentEvent> RecordingSink::wait_for(std::string_view name, std::size_t index,
                                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<SentEvent> found;
    arrived_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const SentEvent& event : events_) {
            // The counter moves only on a matching name: for the events a, b, a, index 1 of "a" is
            // the third entry.
            if (event.name == name && seen++ == index) {
                found = event;
                return true;
            }
        }
        return false;
    });
    // Still empty if the time ran out first.
    return found;
}

oskavel_desktop::host::AppHandle make_app(std::shared_ptr<RecordingSink> sink,
                                          oskavel_desktop::host::Directories directories) {
    return oskavel_desktop::host::AppHandle(std::move(sink), std::move(directories));
}

oskavel_desktop::state::AppState make_state_without_catalog() {
    namespace state = oskavel_desktop::state;
    state::AppState s;
    s.cancel_flags = std::make_shared<oskavel_core::base::sync::Mutex<state::CancelFlagMap>>();
    s.filesystem_analyses = std::make_shared<oskavel_core::base::sync::Mutex<state::FilesystemAnalysisMap>>();
    s.live_sources = std::make_shared<oskavel_core::base::sync::Mutex<state::LiveSourceMap>>();
    s.jobs_dir = std::make_shared<const std::string>("/nonexistent/recovery-jobs");
    s.job_sequence = std::make_shared<std::atomic<std::uint64_t>>(1);
    s.source_token_secret = std::make_shared<const state::SourceTokenSecret>();
    return s;
}

oskavel_desktop::state::AppState open_state(const std::string& dir) {
    auto opened = oskavel_desktop::state_repair::open_state(dir + "/recovery-catalog.sqlite3");
    if (!opened) throw std::runtime_error("cannot open the state: " + opened.error().message);
    return std::move(*opened);
}

}  // namespace oskavel_tests
