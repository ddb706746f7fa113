/*
 * Runs the command driver as a child process and talks to it over two pipes, one JSON text per
 * output line. Reading goes through next_line(), which cuts lines out of a buffer that outlives
 * each call, so bytes read too far serve the next reader. Events met while waiting for an answer
 * are stored in events_, where wait_event() and events() find them later. Answers carry nothing
 * here that ties them to a command, so the answers to earlier commands must have been read before
 * the next call.
 */
#include "support/invoke_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/helpers.hpp"

namespace oskavel_tests {

namespace json = oskavel_core::base::json;
namespace process = oskavel_core::base::process;
namespace files = oskavel_core::base::files;
using Clock = std::chrono::steady_clock;

// The result refers into `object`, which must outlive it; an absent key gives a shared static
// null, so lookups can be chained without checks.
const json::Value& member(const json::Value& object, std::string_view key) {
    static const json::Value null_value;
    const json::Value* found = &null_value;
    for (const json::Member& m : object.members)
        if (m.key == key) found = &m.value;
    return *found;
}

std::expected<InvokeSession, std::string> InvokeSession::start(const std::string& data_dir) { return start(data_dir, {}); }

std::expected<InvokeSession, std::string> InvokeSession::start(const std::string& data_dir,
                                                               const std::vector<std::string>& launcher) {
    return start(data_dir, launcher, {});
}

std::expected<InvokeSession, std::string> InvokeSession::start(const std::string& data_dir,
                                                               const std::vector<std::string>& launcher,
                                                               const std::vector<std::string>& driver_options) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of other programs the test starts: a stray copy of the
    // driver's input end would keep it from ever seeing end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    // The driver's ends close here when start() returns. Were the write end kept, reading would
    // never report end of file after the driver exits.
    files::UniqueFd child_in(in[0]), child_out(out[1]);
    InvokeSession session;
    session.to_driver_.reset(in[1]);
    session.from_driver_.reset(out[0]);
    process::Command command;
    const std::string driver = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_invoke";
    if (launcher.empty()) {
        command.program = driver;
    } else {
        // The driver becomes an argument of the launcher: {"setpriv", "--clear-groups"} runs
        // setpriv --clear-groups, then the driver path, its options and the data directory.
        command.program = launcher.front();
        command.args.assign(launcher.begin() + 1, launcher.end());
        command.args.push_back(driver);
    }
    command.args.insert(command.args.end(), driver_options.begin(), driver_options.end());
    command.args.push_back(data_dir);
    command.stdin_source = process::UseFd{child_in.get()};
    command.stdout_target = process::UseFd{child_out.get()};
    command.stderr_target = process::NullDevice{};
    auto child = process::spawn(std::move(command));
    if (!child) return std::unexpected(child.error().message);
    session.child_.emplace(std::move(*child));
    return session;
}

InvokeSession::~InvokeSession() {
    // End of input: the driver waits for what still runs and exits.
    to_driver_.reset();
    // After kill() there is no child left to wait for. A moved-from session still holds an engaged
    // optional, so the pid is tested as well.
    if (child_ && child_->pid() > 0) (void)child_->wait();
}

std::optional<std::string> InvokeSession::next_line(Clock::time_point deadline) {
    for (;;) {
        // Buffered lines are served before the clock is looked at, so one that has already arrived
        // is returned even past the deadline.
        if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd ready{from_driver_.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the remaining time is worked
        // out afresh.
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        const ssize_t got = ::read(from_driver_.get(), chunk, sizeof chunk);
        // End of file and a read error look like a timeout to the caller; an unfinished last line
        // stays in the buffer.
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

void InvokeSession::keep_event(const json::Value& line) {
    events_.push_back({member(line, "event").text, member(line, "payload"), false});
}

InvokeSession::Answer InvokeSession::call(std::string_view command, std::string_view args_json, std::chrono::seconds timeout) {
    // The newline ends the command, so `args_json` must not contain a raw one.
    std::string line = std::string(command) + " " + std::string(args_json) + "\n";
    if (auto written = files::write_all(to_driver_.get(), line); !written) {
        // ADD_FAILURE does not stop the test: the caller goes on with an answer whose `ok` is
        // false and whose value is empty.
        ADD_FAILURE() << "the driver no longer reads: " << written.error().message;
        return {};
    }
    // A long command that still reports progress is working, however slow the machine: the
    // limit runs from the driver's last word, so that only a driver gone quiet fails the test.
    // Events may be another job's, which can go on for ever: five times the limit bounds the call.
    const auto last_resort = Clock::now() + oskavel_tests::hang_guard(timeout);
    auto deadline = Clock::now() + timeout;
    while (auto text = next_line(deadline)) {
        auto parsed = json::parse(*text);
        if (!parsed) {
            ADD_FAILURE() << "not JSON from the driver: " << *text;
            return {};
        }
        if (parsed->members.empty()) continue;
        const std::string& key = parsed->members.front().key;
        if (key == "event") {
            keep_event(*parsed);
            // With a 60 s timeout the last resort is 300 s: an event at 100 s moves the deadline
            // to 160 s, but one at 290 s moves it only to 300 s.
            deadline = std::min(Clock::now() + timeout, last_resort);
            continue;
        }
        // The first member's key alone decides the kind of line: "event" was handled above,
        // "reply" is success, and any other key counts as an error answer.
        return Answer{key == "reply", parsed->members.front().value, *text};
    }
    ADD_FAILURE() << command << " got no answer (nothing for " << timeout.count() << " s, or no answer within "
                  << oskavel_tests::hang_guard(timeout).count() / 1000 << " s)";
    return {};
}

std::optional<json::Value> InvokeSession::wait_event(std::string_view name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Stored events are searched first, oldest first, so one that arrived during an earlier
        // call() is found without reading. Taking it only marks it, and events() still lists it.
        for (Event& event : events_) {
            if (!event.taken && event.name == name) {
                event.taken = true;
                return event.payload;
            }
        }
        auto text = next_line(deadline);
        if (!text) return std::nullopt;
        auto parsed = json::parse(*text);
        // Only events are kept; a reply read here is dropped, so wait only after the answers to
        // the commands sent have been read.
        if (parsed && !parsed->members.empty() && parsed->members.front().key == "event") keep_event(*parsed);
    }
}

std::vector<InvokeSession::Answer> InvokeSession::call_together(
    const std::vector<std::pair<std::string, std::string>>& commands, std::chrono::seconds timeout) {
    std::string lines;
    for (const auto& [command, args] : commands) lines += command + " " + args + "\n";
    std::vector<Answer> answers;
    if (auto written = files::write_all(to_driver_.get(), lines); !written) {
        ADD_FAILURE() << "the driver no longer reads: " << written.error().message;
        return answers;
    }
    // Unlike in call(), this deadline is fixed: events do not extend it, so `timeout` must cover
    // the whole batch.
    const auto deadline = Clock::now() + timeout;
    while (answers.size() < commands.size()) {
        auto text = next_line(deadline);
        if (!text) break;
        auto parsed = json::parse(*text);
        // Lines that are not JSON are skipped here without failing the test.
        if (!parsed || parsed->members.empty()) continue;
        const std::string& key = parsed->members.front().key;
        if (key == "event") {
            keep_event(*parsed);
            continue;
        }
        // Answers are stored as they arrive, so an index here need not match the one in
        // `commands`.
        answers.push_back(Answer{key == "reply", parsed->members.front().value, *text});
    }
    if (answers.size() < commands.size()) ADD_FAILURE() << "only " << answers.size() << " answers came";
    return answers;
}

void InvokeSession::kill() {
    if (!child_ || child_->pid() <= 0) return;
    (void)child_->kill(SIGKILL);
    (void)child_->wait();
    // Dropping the child makes a second kill() do nothing, keeps the destructor from waiting again
    // and lets pid() give -1.
    child_.reset();
}

std::vector<json::Value> InvokeSession::events(std::string_view name) const {
    std::vector<json::Value> out;
    // Nothing is read from the driver here, so this sees only events that an earlier call or wait
    // has already stored.
    for (const Event& event : events_)
        if (event.name == name) out.push_back(event.payload);
    return out;
}

}  // namespace oskavel_tests
