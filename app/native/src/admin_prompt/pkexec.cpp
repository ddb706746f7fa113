#include "admin_prompt/pkexec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/errors.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/running_executable.hpp"
#include "records/control_files.hpp"

extern char** environ;

namespace oskavel_desktop::pkexec {

namespace {

namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

constexpr auto poll_interval = std::chrono::milliseconds(40);
// How long the error output of an ended process is still read for.
constexpr auto stderr_grace = std::chrono::seconds(1);

std::unexpected<ElevationError> message(std::string_view what) {
    return std::unexpected(ElevationError{ElevationError::Kind::Message, std::string(what)});
}
std::unexpected<ElevationError> authorization(std::string_view what) {
    return std::unexpected(ElevationError{ElevationError::Kind::Authorization, std::string(what)});
}
std::unexpected<ElevationError> approval_failure(int code) {
    return std::unexpected(ElevationError{ElevationError::Kind::Approval, errors::from_errno(code).message});
}

bool valid_request_path(const std::string& path) {
    if (!paths::is_absolute(path) || path.ends_with('/')) return false;
    const auto name = paths::file_name(path);
    return name && *name == control_files::request_file_name;
}

bool valid_token(const std::string& token) {
    if (token.size() != 64) return false;
    for (const char c : token) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Whatever the pipe holds now, without waiting. False at end of file.
enum class Drained { More, End };
std::expected<Drained, int> drain_available(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return Drained::End;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::More;
        return std::unexpected(errno);
    }
}

// Reads to end of file, or until `limit` has passed: a descendant of the ended process that still
// holds the pipe must not hold up the caller.
std::expected<void, int> drain_until_end(int fd, std::string& into, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto drained = drain_available(fd, into);
        if (!drained) return std::unexpected(drained.error());
        if (*drained == Drained::End) return {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::unexpected(errno);
    }
}

// The background end of a released, still running process: its error output is read and dropped
// (so that it never dies of a closed pipe) and it is reaped once it ends. The descriptor is only
// given up once the thread holds it, so a thread that cannot be made closes it.
void reap_in_background(pid_t pid, files::UniqueFd stderr_read, files::UniqueFd link) {
    std::thread([pid, stderr_read = std::move(stderr_read), link = std::move(link)] {
        std::string ignored;
        for (;;) {
            int status = 0;
            const pid_t seen = ::waitpid(pid, &status, WNOHANG);
            if (seen < 0 && errno == EINTR) continue;
            if (seen != 0) break;
            if (!stderr_read) {
                std::this_thread::sleep_for(poll_interval);
                continue;
            }
            ignored.clear();
            auto drained = drain_available(stderr_read.get(), ignored);
            if (!drained || *drained == Drained::End) {
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            pollfd ready{stderr_read.get(), POLLIN, 0};
            (void)::poll(&ready, 1, static_cast<int>(poll_interval.count()));
        }
        if (stderr_read) {
            ignored.clear();
            (void)drain_until_end(stderr_read.get(), ignored, stderr_grace);
        }
    }).detach();
}

// ---------------------------------------------------------------------------------------------
// The executable the system's prompt runs as root

// A folder on the way only needs to be looked up, never read.
#ifdef O_PATH
constexpr int kLookUp = O_PATH;
#else
constexpr int kLookUp = O_RDONLY;
#endif

std::unexpected<ElevationError> not_installed(const std::string& path, std::string_view why) {
    return message("Administrator work needs Oskavel's administrator side installed where only the administrator can "
                   "change it, and " + path + " " + std::string(why) +
                   ". Install it with ./scripts/install-broker in Oskavel's folder, which ./scripts/run also does "
                   "each time it builds Oskavel, then try again");
}

// How `status` lets someone other than root change the file or folder, or nothing.
std::optional<std::string> changeable_by_others(const struct stat& status) {
    if (status.st_uid != 0) return "belongs to user " + std::to_string(status.st_uid) + ", not the administrator";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be changed by users other than the administrator";
    return std::nullopt;
}

// Opens the canonical `path` for reading, one component at a time without following links, and
// requires that root owns the file and every folder from "/" down, none writable by others. Only
// root can then change what the path names, so the prompt, which is given the path, runs the bytes
// checked here: a descriptor held across the prompt would add nothing.
std::expected<files::UniqueFd, ElevationError> open_root_owned(const std::string& path) {
    files::UniqueFd folder(::open("/", kLookUp | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0) {
        return not_installed(path, "cannot be checked: " + errors::from_errno(errno).message);
    }
    if (auto why = changeable_by_others(status)) return not_installed(path, "is in /, which " + *why);
    std::string shown;
    std::size_t begin = 1;
    for (;;) {
        const std::size_t end = path.find('/', begin);
        const std::string name = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        shown += "/" + name;
        const bool last = end == std::string::npos;
        files::UniqueFd next(::openat(folder.get(), name.c_str(),
                                      last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                           : kLookUp | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int code = errno;
            if (code == ENOENT) return not_installed(path, "does not exist");
            if (code == ELOOP || code == ENOTDIR) {
                return not_installed(path, last ? "is a link" : "is in " + shown + ", which is not a folder");
            }
            return not_installed(path, "cannot be checked: " + errors::from_errno(code).message);
        }
        if (::fstat(next.get(), &status) != 0) {
            return not_installed(path, "cannot be checked: " + errors::from_errno(errno).message);
        }
        if (last) {
            if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
                return not_installed(path, "is not an executable file");
            }
            if (auto why = changeable_by_others(status)) return not_installed(path, *why);
            return next;
        }
        if (auto why = changeable_by_others(status)) return not_installed(path, "is in " + shown + ", which " + *why);
        folder = std::move(next);
        begin = end + 1;
    }
}

// Whether the two open files hold the same bytes; the errno of a failed read otherwise.
std::expected<bool, int> same_bytes(int a, int b) {
    struct stat first {};
    struct stat second {};
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return std::unexpected(errno);
    if (first.st_size != second.st_size) return false;
    std::array<char, 65536> left;
    std::array<char, 65536> right;
    for (off_t offset = 0; offset < first.st_size;) {
        const ssize_t got = ::pread(a, left.data(), left.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::unexpected(got < 0 ? errno : EIO);
        for (ssize_t have = 0; have < got;) {
            const ssize_t more = ::pread(b, right.data() + have, static_cast<std::size_t>(got - have), offset + have);
            if (more < 0 && errno == EINTR) continue;
            if (more <= 0) return std::unexpected(more < 0 ? errno : EIO);
            have += more;
        }
        if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) != 0) return false;
        offset += got;
    }
    return true;
}

// The installed broker, by its canonical path, once it is root's alone and the same build as the
// running executable: an older copy would not understand this build's requests.
std::expected<std::string, ElevationError> checked_installed_broker(const std::string& path) {
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        if (canonical.error().os_code == ENOENT) return not_installed(path, "does not exist");
        return not_installed(path, "cannot be checked: " + canonical.error().message);
    }
    auto installed = open_root_owned(*canonical);
    if (!installed) return std::unexpected(std::move(installed.error()));
    auto running = running_executable::open();
    if (!running) {
        return std::unexpected(
            ElevationError{ElevationError::Kind::Executable, running.error().message, running.error().os_code});
    }
    auto same = same_bytes(installed->get(), running->get());
    if (!same) return not_installed(path, "cannot be checked: " + errors::from_errno(same.error()).message);
    if (!*same) return not_installed(path, "is from another build of Oskavel than the one running");
    return std::move(*canonical);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The process handle

ElevatedBrokerProcess::ElevatedBrokerProcess(pid_t pid, files::UniqueFd stderr_read, files::UniqueFd link)
    : child_(Child{pid, std::move(stderr_read), std::move(link), {}}) {}

ElevatedBrokerProcess::ElevatedBrokerProcess(ElevatedBrokerProcess&& other) noexcept
    : exit_code_(other.exit_code_),
      terminal_detail_(std::move(other.terminal_detail_)),
      child_(std::move(other.child_)) {
    other.child_.reset();
}

ElevatedBrokerProcess& ElevatedBrokerProcess::operator=(ElevatedBrokerProcess&& other) noexcept {
    if (this != &other) {
        release();
        exit_code_ = other.exit_code_;
        terminal_detail_ = std::move(other.terminal_detail_);
        child_ = std::move(other.child_);
        other.child_.reset();
    }
    return *this;
}

ElevatedBrokerProcess::~ElevatedBrokerProcess() { release(); }

void ElevatedBrokerProcess::release() noexcept {
    if (!child_) return;
    try {
        reap_in_background(child_->pid, std::move(child_->stderr_read), std::move(child_->link));
    } catch (...) {
        // No thread could be made: the process is left as it is, still never signalled.
    }
    child_.reset();
}

std::expected<std::optional<int>, ElevationError> ElevatedBrokerProcess::wait(std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    if (terminal_detail_) return exit_code_;
    if (!child_) return authorization("the authorization process is unavailable");
    for (;;) {
        if (child_->stderr_read) {
            auto drained = drain_available(child_->stderr_read.get(), child_->collected);
            if (!drained) return approval_failure(drained.error());
            if (*drained == Drained::End) child_->output_ended = true;
        }
        int status = 0;
        pid_t seen = ::waitpid(child_->pid, &status, WNOHANG);
        if (seen < 0 && errno == EINTR) continue;
        if (seen < 0) return approval_failure(errno);
        if (seen == child_->pid) {
            Child ended = std::move(*child_);
            child_.reset();
            if (ended.stderr_read) {
                if (auto rest = drain_until_end(ended.stderr_read.get(), ended.collected, stderr_grace); !rest) {
                    return approval_failure(rest.error());
                }
            }
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
            terminal_detail_ = std::string(text::trim(text::utf8_lossy(ended.collected)));
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() - start >= timeout) return std::nullopt;
        if (const int failed = pause(*child_); failed != 0) return approval_failure(failed);
    }
}

int ElevatedBrokerProcess::pause(Child& child) {
    // The error output closes when the process ends: waiting on it rather than sleeping notices the
    // end at once. After it closed, the process is asked again soon, then at the usual pace.
    if (child.stderr_read && !child.output_ended) {
        pollfd ready{child.stderr_read.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(poll_interval.count()));
        // A poll that keeps failing would turn the wait into a spin: it is a failure to follow the
        // process, as a failed question about it is.
        if (polled < 0) return errno == EINTR ? 0 : errno;
        if (polled > 0 && (ready.revents & (POLLHUP | POLLERR))) child.output_ended = true;
        return 0;
    }
    child.quiet_pause = child.quiet_pause.count() == 0 ? std::chrono::milliseconds(1)
                                                       : std::min(child.quiet_pause * 2, poll_interval);
    std::this_thread::sleep_for(child.quiet_pause);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Launching

std::vector<std::string> prompt_arguments(const std::string& executable, const std::string& request_path,
                                          const std::string& token) {
    return {"-e",
            "on run argv",
            "-e",
            "if (count of argv) is not 3 then error number -1701",
            "-e",
            "set brokerPath to item 1 of argv",
            "-e",
            "set requestPath to item 2 of argv",
            "-e",
            "set requestToken to item 3 of argv",
            "-e",
            "set brokerCommand to (quoted form of brokerPath) & \" --privileged-broker \" & (quoted form of "
            "requestPath) & \" \" & (quoted form of requestToken) & \" 2>&1\"",
            "-e",
            "do shell script brokerCommand with administrator privileges",
            "-e",
            "end run",
            "--",
            executable,
            request_path,
            token};
}

std::expected<LaunchPlan, ElevationError> BrokerLauncher::plan(const std::string& request_path,
                                                               const std::string& token) const {
    if (!valid_request_path(request_path)) return message("the broker request path is invalid");
    if (!valid_token(token)) return authorization("the broker authorization token is invalid");
    const uid_t uid = seams_.effective_uid.value_or(::geteuid());
    const bool system_prompt_runs_it = uid != 0 && !seams_.approval_program;
    std::string executable;
    if (seams_.executable) {
        executable = *seams_.executable;
    } else if (system_prompt_runs_it) {
        executable = std::string(installed_broker_path);
    } else {
        // Root runs its own file, which it already trusts by running it; a test's approval program
        // is given the same and vets it itself.
        auto found = running_executable::path();
        if (!found) {
            return std::unexpected(ElevationError{ElevationError::Kind::Executable, std::move(found.error().message),
                                                  found.error().os_code});
        }
        executable = std::move(*found);
    }
    if (!paths::is_absolute(executable)) return message("the Oskavel executable path is not absolute");
    if (uid == 0) return LaunchPlan{executable, {std::string(control_files::broker_switch), request_path, token}};
    if (seams_.approval_program) return LaunchPlan{*seams_.approval_program, {executable, request_path, token}};
    auto installed = checked_installed_broker(executable);
    if (!installed) return std::unexpected(std::move(installed.error()));
#ifdef __APPLE__
    return LaunchPlan{system_prompt(), prompt_arguments(*installed, request_path, token)};
#else
    return LaunchPlan{system_prompt(), {*installed, std::string(control_files::broker_switch), request_path, token}};
#endif
}

std::string BrokerLauncher::system_prompt() const {
#ifdef __APPLE__
    return seams_.prompt_program.value_or(std::string(osascript_program));
#else
    return seams_.prompt_program.value_or(std::string(pkexec_program));
#endif
}

std::expected<ElevatedBrokerProcess, ElevationError> BrokerLauncher::launch(const std::string& request_path,
                                                                            const std::string& token) const {
    auto planned = plan(request_path, token);
    if (!planned) return std::unexpected(std::move(planned.error()));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return approval_failure(errno);
    files::UniqueFd read_end(pipe_fds[0]);
    files::UniqueFd write_end(pipe_fds[1]);
    if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return approval_failure(errno);
    // The broker's standard input: only this process holds the write end (close-on-exec keeps it
    // from every other program started here), so the pipe hangs up when this process ends.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return approval_failure(errno);
    files::UniqueFd link_read(pipe_fds[0]);
    files::UniqueFd link_write(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int code = posix_spawn_file_actions_init(&actions); code != 0) return approval_failure(code);
    if (int code = posix_spawnattr_init(&attributes); code != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return approval_failure(code);
    }
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int code = posix_spawn_file_actions_adddup2(&actions, link_read.get(), 0);
    if (code == 0) code = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (code == 0) code = posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
#ifndef __APPLE__
    if (code == 0) code = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    if (code == 0) code = posix_spawnattr_setsigmask(&attributes, &empty);
    if (code == 0) code = posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__) && defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    // Only the three standard descriptors reach the prompt, whatever else this process has open.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (code == 0) code = posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> argv_text;
    argv_text.push_back(planned->program);
    argv_text.insert(argv_text.end(), planned->args.begin(), planned->args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (code == 0) code = ::posix_spawn(&pid, planned->program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
#ifndef __APPLE__
    // Debian leaves the prompt out unless asked for it; say which package brings it.
    if (code == ENOENT && !seams_.approval_program && planned->program == system_prompt()) {
        return std::unexpected(ElevationError{
            ElevationError::Kind::Approval,
            planned->program + " is not installed. Install the pkexec package, then try again"});
    }
#endif
    if (code != 0) return approval_failure(code);
    write_end.reset();
    return ElevatedBrokerProcess(pid, std::move(read_end), std::move(link_write));
}

PromptEnd prompt_end(int exit_code, std::string_view detail) {
#ifdef __APPLE__
    (void)exit_code;
    (void)detail;
    return PromptEnd::None;
#else
    const std::string lowered = text::ascii_lowercase(detail);
    const auto says = [&](std::string_view words) { return lowered.find(words) != std::string::npos; };
    if (exit_code == 126 && says("request dismissed")) return PromptEnd::Declined;
    if (exit_code != 127 || lowered.empty()) return PromptEnd::None;
    return says("not authorized") ? PromptEnd::Declined : PromptEnd::CouldNotAsk;
#endif
}

std::string could_not_ask_text(std::string_view detail) {
    // The prompt's words are for programmers ("Error creating textual authentication agent: Error
    // opening current controlling terminal…"): the user reads what is missing and what to do, and
    // the words themselves go with the failure as its detail.
    const std::string lowered = text::ascii_lowercase(detail);
    const auto says = [&](std::string_view words) { return lowered.find(words) != std::string::npos; };
    std::string why;
    if (says("authentication agent") || says("controlling terminal")) {
        why = "no authentication agent is running in your desktop session to ask for the administrator's password. "
              "Log in to a desktop session that starts one, or start your desktop's polkit authentication agent, "
              "then try again";
    } else if (says("authority") || says("policykit")) {
        why = "the system's policy service (polkit) is not running. Start it, or ask your administrator to, then try "
              "again";
    } else {
        why = "the system's prompt ended without asking. Check that polkit and a polkit authentication agent are "
              "running in your desktop session, then try again";
    }
    return std::string(approval_failure_lead) + why;
}

std::expected<ElevatedBrokerProcess, ElevationError> launch_elevated_broker(const std::string& request_path,
                                                                            const std::string& token) {
    return BrokerLauncher{}.launch(request_path, token);
}

}  // namespace oskavel_desktop::pkexec
