#include "privileged/broker.hpp"

#include <unistd.h>

#include "base/text.hpp"

namespace oskavel_desktop::privileged::broker {

Launch classify(std::span<const std::string> args) {
    if (args.size() < 2) return NotBroker{};
    const std::string& first = args[1];
    if (first == daemon_switch) return ExitWith{exit_daemon_refused};
    if (first != broker_switch) return NotBroker{};
    if (args.size() != 4) return ExitWith{exit_usage};
    if (!oskavel_core::base::text::is_valid_utf8(args[3])) return ExitWith{exit_usage};
    return OneShot{args[2], args[3]};
}

int run_one_shot(const std::string& request_path, const std::string& token) {
    (void)request_path;
    (void)token;
    // A broker that is not root must leave before it touches any file.
    if (geteuid() != 0) return exit_not_root;
    // Request intake and the operations are not part of this build: no result file can be
    // written, and 74 tells the client exactly that.
    return exit_result_not_written;
}

std::optional<int> entry(std::span<const std::string> args) {
    Launch launch = classify(args);
    if (auto* exit = std::get_if<ExitWith>(&launch)) return exit->code;
    if (auto* one_shot = std::get_if<OneShot>(&launch)) return run_one_shot(one_shot->request_path, one_shot->token);
    return std::nullopt;
}

}  // namespace oskavel_desktop::privileged::broker
