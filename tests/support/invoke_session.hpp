// A live conversation with the headless command driver: commands are sent one line at a time and
// their replies read back as they come, so that a test can use what one reply said (a selection
// token, a job identifier) in the next command of the same run.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"

namespace oskavel_tests {

class InvokeSession {
public:
    struct Answer {
        bool ok = false;
        oskavel_core::base::json::Value value;  // the reply, or the error (a string or an error record)
        std::string text;                       // the reply line as printed
    };

    // Starts the driver on DATA_DIR (its catalog lives there).
    static std::expected<InvokeSession, std::string> start(const std::string& data_dir);
    // The same through a launcher given as its program and arguments (setpriv and its options, to
    // run the driver as another user).
    static std::expected<InvokeSession, std::string> start(const std::string& data_dir,
                                                           const std::vector<std::string>& launcher);
    // The same with the driver's own options before DATA_DIR ("--approval-program PATH").
    static std::expected<InvokeSession, std::string> start(const std::string& data_dir,
                                                           const std::vector<std::string>& launcher,
                                                           const std::vector<std::string>& driver_options);

    InvokeSession(InvokeSession&&) noexcept = default;
    InvokeSession& operator=(InvokeSession&&) noexcept = default;
    ~InvokeSession();

    // Sends one command and waits for its answer; events printed meanwhile are kept for later.
    // A driver that prints nothing for `timeout` fails the calling test and gives an error answer.
    Answer call(std::string_view command, std::string_view args_json,
                std::chrono::seconds timeout = std::chrono::seconds(60));
    // The payload of the next event of that name that no earlier wait took.
    std::optional<oskavel_core::base::json::Value> wait_event(std::string_view name,
                                                              std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Every payload of that name seen so far.
    std::vector<oskavel_core::base::json::Value> events(std::string_view name) const;
    // Sends the commands in one write, so that asynchronous ones run side by side, and waits for
    // as many answers; they come in the order the commands finished.
    std::vector<Answer> call_together(const std::vector<std::pair<std::string, std::string>>& commands,
                                      std::chrono::seconds timeout = std::chrono::seconds(60));
    // Ends the driver at once with SIGKILL, as a crash would, and reaps it.
    void kill();
    // The driver's process id; -1 once it was killed.
    pid_t pid() const { return child_ ? child_->pid() : -1; }

private:
    InvokeSession() = default;
    std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);
    void keep_event(const oskavel_core::base::json::Value& line);

    std::optional<oskavel_core::base::process::Child> child_;
    oskavel_core::base::files::UniqueFd to_driver_;
    oskavel_core::base::files::UniqueFd from_driver_;
    std::string buffer_;
    struct Event {
        std::string name;
        oskavel_core::base::json::Value payload;
        bool taken = false;
    };
    std::vector<Event> events_;
};

// The member of a parsed object (last of repeated keys); a null value when it is absent.
const oskavel_core::base::json::Value& member(const oskavel_core::base::json::Value& object, std::string_view key);

}  // namespace oskavel_tests
