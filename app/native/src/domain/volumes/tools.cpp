#include "domain/volumes/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace oskavel_desktop::volumes::tools {

namespace process = oskavel_core::base::process;
namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;

bool mount_option_word(std::string_view word) {
    // The listing's words that describe a mount; none is an option the mount tool takes.
    static constexpr std::string_view kDescriptive[] = {"local",   "journaled",  "asynchronous", "synchronous",
                                                        "automounted", "defwrite", "dovolfs",     "multilabel",
                                                        "protect", "sealed",     "quotas",       "read-only",
                                                        // Read-only or not is its own flag, and the
                                                        // restrictions are given as restrictions, never
                                                        // undone by a word of their opposite.
                                                        "ro", "rw", "rdonly", "atime", "dev", "exec", "suid"};
    // What mount(8) acts on itself: loop devices, helpers, owners and modes of the mount point.
    static constexpr std::string_view kToolOwn[] = {"loop",  "offset", "sizelimit", "encryption", "helper", "uhelper",
                                                    "user",  "users",  "owner",     "group",      "nouser", "defaults",
                                                    "auto",  "noauto", "nofail",    "_netdev",    "comment", "remount",
                                                    "bind",  "rbind",  "move",      "verity"};
    if (word.empty() || word.size() > 256) return false;
    const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == '=' || c == ':' || c == '/' || c == '+' || c == '@';
    });
    if (!plain || word.starts_with("x-") || word.starts_with("X-") || word.starts_with("-")) return false;
    const std::string_view name = word.substr(0, std::min(word.find('='), word.find('.')));
    for (std::string_view own : kToolOwn)
        if (name == own) return false;
    for (std::string_view descriptive : kDescriptive)
        if (word == descriptive) return false;
    return true;
}

bool filesystem_type_word(std::string_view word) {
    return !word.empty() && word.size() <= 64 && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

IoResult<Output> ProcessToolRunner::run(const Invocation& invocation) {
    process::Command command;
    command.program = invocation.program;
    command.args = invocation.args;
    if (invocation.input) command.stdin_source = process::Bytes{*invocation.input};
    if (invocation.directory_fd) command.pass_fds.push_back({*invocation.directory_fd, 3});
    // A tool that forks helpers must not leave them behind when it is killed at its limit.
    command.own_process_group = true;
    std::optional<process::Deadline> deadline;
    if (invocation.time_limit.count() > 0) deadline = std::chrono::steady_clock::now() + invocation.time_limit;
    auto ran = process::run(std::move(command), deadline);
    if (!ran) return errors::fail(std::move(ran.error()));
    Output output;
    output.status = ran->status;
    output.stdout_bytes = std::move(ran->stdout_bytes);
    output.stderr_bytes = std::move(ran->stderr_bytes);
    output.timed_out = ran->timed_out;
    return output;
}

IoResult<files::UniqueFd> DirectDeviceNodes::open_read_only(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "path contains a NUL byte"));
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errors::fail_errno(errno);
    return files::UniqueFd(fd);
}

IoResult<void> DirectDeviceNodes::examine(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "path contains a NUL byte"));
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errors::fail_errno(errno);
    return {};
}

Host system_host() {
    Host host;
    host.tools = std::make_shared<ProcessToolRunner>();
    host.nodes = std::make_shared<DirectDeviceNodes>();
    return host;
}

std::string time_limit_text(const Invocation& invocation) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(invocation.time_limit).count();
    std::string name = invocation.program;
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    return name + " did not finish within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace oskavel_desktop::volumes::tools
