// Starting the privileged broker with administrator approval, and following the started process.
// The broker is this program's executable run with the broker switch. When the application already
// runs as root, its own file is started directly. Otherwise the system's administrator prompt
// ("/usr/bin/osascript" on macOS, "/usr/bin/pkexec" on Linux) runs the copy the set-up installed
// under installed_broker_path: the application's own file may sit in a folder its user can write,
// and anything running as that user could replace it while the prompt waits for the administrator.
//
// A released handle never signals, kills or waits in the caller's thread: a broker that is still
// running finishes its work on its own, and is reaped in the background so that it leaves no zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace oskavel_desktop::pkexec {

inline constexpr std::string_view osascript_program = "/usr/bin/osascript";
inline constexpr std::string_view pkexec_program = "/usr/bin/pkexec";

// Where scripts/install-broker puts the copy of the executable that the prompt runs as root.
inline constexpr std::string_view installed_broker_path = "/usr/local/libexec/oskavel/oskavel_desktop";

// How the session begins the text of a failure to ask for approval, naming whom it asked.
#ifdef __APPLE__
inline constexpr std::string_view approval_failure_lead = "Could not ask macOS for administrator approval: ";
#else
inline constexpr std::string_view approval_failure_lead = "Could not ask the system for administrator approval: ";
#endif

struct ElevationError {
    // Message: a fixed message about the request; Authorization: one about its token or the
    // process that carries it; Executable and Approval: a system error locating the executable or
    // asking for approval.
    enum class Kind { Message, Authorization, Executable, Approval };
    Kind kind = Kind::Message;
    std::string text;  // the fixed message, or the system error of the other kinds
    int os_code = 0;   // the errno value behind an Executable error
    bool operator==(const ElevationError&) const = default;
};

// The handle of a started broker (or of the prompt that runs it). Move-only.
class ElevatedBrokerProcess {
public:
    // `link` is the write end of the pipe the process has as its standard input, held for as long
    // as the process runs (released, too) and closed only by this process's end: the broker stops
    // when the application is gone.
    ElevatedBrokerProcess(pid_t pid, oskavel_core::base::files::UniqueFd stderr_read,
                          oskavel_core::base::files::UniqueFd link = {});
    ElevatedBrokerProcess(ElevatedBrokerProcess&& other) noexcept;
    ElevatedBrokerProcess& operator=(ElevatedBrokerProcess&& other) noexcept;
    ElevatedBrokerProcess(const ElevatedBrokerProcess&) = delete;
    ElevatedBrokerProcess& operator=(const ElevatedBrokerProcess&) = delete;
    // A process still running is left to finish; a background thread drains its error output and
    // reaps it when it ends. Never sends a signal.
    ~ElevatedBrokerProcess();

    // Waits about `timeout` at most, asking every 40 ms, and sooner when the process writes to its
    // error output or closes it, as it does when it ends. The exit code once the process has ended
    // (a signal counts as 1), on every later call too; none while it still runs. The error output
    // is drained while waiting, so that a broker writing much there never blocks on the pipe.
    std::expected<std::optional<int>, ElevationError> wait(std::chrono::milliseconds timeout);

    // The process's whole error output, UTF-8 with replacement, trimmed; present once it ended.
    const std::optional<std::string>& terminal_detail() const { return terminal_detail_; }
    // The process id while it has not been reaped, else -1.
    pid_t pid() const { return child_ ? child_->pid : -1; }

private:
    struct Child {
        pid_t pid = -1;
        oskavel_core::base::files::UniqueFd stderr_read;
        oskavel_core::base::files::UniqueFd link;
        std::string collected;
        bool output_ended = false;  // the error output's write end is closed
        std::chrono::milliseconds quiet_pause{0};
    };
    void release() noexcept;
    // Until the next question about the process: at most the 40 ms between questions. The errno
    // of a failed wait on the error output, else 0.
    static int pause(Child& child);

    std::int32_t exit_code_ = 0;
    std::optional<std::string> terminal_detail_;
    std::optional<Child> child_;
};

// A program started and its arguments (argv[1..]).
struct LaunchPlan {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const LaunchPlan&) const = default;
};

// The prompt's arguments: the script that runs the broker's command line with administrator
// privileges, then "--", the executable, the request path and the token.
std::vector<std::string> prompt_arguments(const std::string& executable, const std::string& request_path,
                                          const std::string& token);

// What a test puts in place of the system: an approval program that takes the executable, the
// request path and the token (and has them run as root, or refuses); a broker executable other than
// this one (for the system's prompt: in place of the installed copy, and checked as that is); the
// effective user; and a path for the system's prompt itself, which is given the system prompt's own
// arguments.
struct ElevationSeams {
    std::optional<std::string> approval_program;
    std::optional<std::string> executable;
    std::optional<uid_t> effective_uid;
    std::optional<std::string> prompt_program;
};

class BrokerLauncher {
public:
    // The system's prompt, this process's executable and user.
    BrokerLauncher() = default;
    explicit BrokerLauncher(ElevationSeams seams) : seams_(std::move(seams)) {}

    // The checks of the request path, token and executable, then the program to start. The system's
    // prompt is only ever given an executable that root owns and no one else can write, in folders
    // the same holds for from the root down, and whose bytes are those of the running executable.
    std::expected<LaunchPlan, ElevationError> plan(const std::string& request_path, const std::string& token) const;
    // Starts the plan with standard input and output on the null device and standard error a pipe.
    std::expected<ElevatedBrokerProcess, ElevationError> launch(const std::string& request_path,
                                                                const std::string& token) const;

private:
    // osascript on macOS, pkexec elsewhere, unless a test put another in place.
    std::string system_prompt() const;

    ElevationSeams seams_;
};

// How the system's prompt ended when it never ran the broker, from its exit code and its error
// output. macOS's prompt says so only in words, which the session reads itself (None there);
// Linux's prompt ends with codes of its own, which the broker never uses: 126 when the user
// dismissed it, 127 when the system's policy refused the user (both Declined) or when it could not
// ask at all, for want of its policy service or of an agent to ask with (CouldNotAsk).
enum class PromptEnd { None, Declined, CouldNotAsk };
PromptEnd prompt_end(int exit_code, std::string_view detail);

// What the user reads when the prompt could not ask, from the prompt's error output: whom it could
// not ask, what is missing (an agent to ask with, or the policy service) and what to do next. The
// output itself is the failure's detail.
std::string could_not_ask_text(std::string_view detail);

// BrokerLauncher{}.launch.
std::expected<ElevatedBrokerProcess, ElevationError> launch_elevated_broker(const std::string& request_path,
                                                                            const std::string& token);

}  // namespace oskavel_desktop::pkexec
