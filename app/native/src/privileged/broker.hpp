// The privileged broker: the same executable started a second time, with administrator rights, to
// carry out one request the application wrote. This module recognises the broker command line and
// turns it into the process exit code.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace oskavel_desktop::privileged::broker {

// Exit codes of a broker process.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure_result = 1;
inline constexpr int exit_usage = 64;
inline constexpr int exit_request_unusable = 65;
inline constexpr int exit_result_not_written = 74;
inline constexpr int exit_not_root = 77;
inline constexpr int exit_daemon_refused = 78;

inline constexpr std::string_view broker_switch = "--privileged-broker";
inline constexpr std::string_view daemon_switch = "--privileged-broker-daemon";

struct NotBroker {
    bool operator==(const NotBroker&) const = default;
};
struct ExitWith {
    int code;
    bool operator==(const ExitWith&) const = default;
};
struct OneShot {
    std::string request_path;  // raw bytes: any path the system accepts
    std::string token;         // valid UTF-8
    bool operator==(const OneShot&) const = default;
};
using Launch = std::variant<NotBroker, ExitWith, OneShot>;

// What a command line asks for; `args` includes the program path, which is ignored. The switches
// compare as raw bytes, exactly.
Launch classify(std::span<const std::string> args);

// The whole broker run for one request; returns the exit code.
int run_one_shot(const std::string& request_path, const std::string& token);

// What `main` does with the process arguments (argv) first: no value when this is no broker
// launch, otherwise the exit code of the finished broker run, which the caller ends the process
// with before anything else.
std::optional<int> entry(std::span<const std::string> args);

}  // namespace oskavel_desktop::privileged::broker
