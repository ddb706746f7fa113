// What the desktop host gives the native side: a way to broadcast events to the page, and the
// application's directories. The window implements the event sink; the headless command driver
// used by tests implements it too, so nothing below the window knows which one it talks to.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace oskavel_desktop::host {

// Receives every broadcast event. Called from any thread (the event-loop thread, worker threads,
// scan threads), possibly at the same time; an implementation must deliver the events of one
// sender in the order it sent them, and must never block the sender on the page.
class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is one compact JSON value. A failure text means the event was dropped.
    virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

// The directories the host resolves for the application.
struct Directories {
    // Where the packaged engines are looked up first; none when it cannot be determined.
    std::optional<std::string> resource_dir;
    // The build tree's directory searched last for the engines, fixed when the program is built;
    // none leaves it out (tests do that to see what an installation without engines reports).
    std::optional<std::string> build_tree_dir;
};

// The directories of this program: the resource directory is the directory of the running
// executable, the build-tree directory the one compiled in.
Directories program_directories();

// The application handle given to commands and copied into workers and job threads. Copies share
// the sink.
class AppHandle {
public:
    AppHandle(std::shared_ptr<EventSink> sink, Directories directories);

    // Broadcasts one event to the page. Every caller ignores the result: a payload that cannot be
    // delivered is dropped and the work goes on. Bytes that are not UTF-8 (file names) are
    // replaced so that the page always receives valid JSON text.
    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) const;

    const std::optional<std::string>& resource_dir() const { return directories_.resource_dir; }
    const std::optional<std::string>& build_tree_dir() const { return directories_.build_tree_dir; }

private:
    std::shared_ptr<EventSink> sink_;
    Directories directories_;
};

}  // namespace oskavel_desktop::host
