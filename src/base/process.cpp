#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

namespace oskavel_core::base::process {

namespace {

using errors::IoErrorKind;
using files::UniqueFd;

std::unexpected<errors::IoError> invalid(std::string message) {
    return errors::fail(errors::make(IoErrorKind::InvalidInput, std::move(message)));
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

ExitStatus decode(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

// waitpid on this one pid, retrying EINTR. Returns 0 while it runs (WNOHANG).
pid_t wait_for(pid_t pid, int* raw, int options) {
    pid_t got;
    do {
        got = ::waitpid(pid, raw, options);
    } while (got < 0 && errno == EINTR);
    return got;
}

IoResult<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errors::fail_errno(errno, "fcntl");
    return {};
}

// Both ends close-on-exec; the child's end reaches it only through dup2 in the file actions.
// The parent's end is non-blocking so that one poll loop can serve every stream.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
IoResult<Pipe> make_pipe(bool parent_reads) {
    auto ends = files::open_pipe();
    if (!ends) return errors::fail(std::move(ends.error()));
    Pipe pipe{std::move(ends->read), std::move(ends->write)};
    if (auto ok = set_nonblocking(parent_reads ? pipe.read.get() : pipe.write.get()); !ok)
        return errors::fail(ok.error());
    return pipe;
}

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

IoResult<void> check(int code, const char* what) {
    if (code != 0) return errors::fail_errno(code, what);
    return {};
}

IoResult<void> validate(const Command& command) {
    if (command.program.empty() || command.program.front() != '/')
        return invalid("program must be an absolute path: " + command.program);
    if (has_nul(command.program)) return invalid("program path contains a NUL byte");
    for (const auto& arg : command.args)
        if (has_nul(arg)) return invalid("argument contains a NUL byte");
    if (command.environment)
        for (const auto& entry : *command.environment)
            if (has_nul(entry)) return invalid("environment entry contains a NUL byte");
    if (command.working_directory && (command.working_directory->empty() || has_nul(*command.working_directory)))
        return invalid("working directory must be a non-empty path without NUL bytes");
    if (command.working_directory_fd && *command.working_directory_fd < 0)
        return invalid("working directory descriptor must be open");
#ifndef __linux__
    if (command.parent_death_signal)
        return errors::fail(errors::make(IoErrorKind::Unsupported, "parent-death signals are not available here"));
#endif
    for (std::size_t i = 0; i < command.pass_fds.size(); ++i) {
        const auto& mapping = command.pass_fds[i];
        if (mapping.parent < 0 || mapping.child < 3)
            return invalid("descriptor mapping " + std::to_string(mapping.parent) + " -> " +
                           std::to_string(mapping.child) + ": the child number must be 3 or more");
        for (std::size_t j = 0; j < i; ++j)
            if (command.pass_fds[j].child == mapping.child)
                return invalid("child descriptor " + std::to_string(mapping.child) + " mapped twice");
    }
    return {};
}

// The dead-or-alive child's process group, or the child alone.
void kill_target(pid_t pid, pid_t group, int signal) { ::kill(group > 0 ? -group : pid, signal); }

}  // namespace

void ignore_sigpipe() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

namespace {

// What a forked child does before exec, all of it prepared before the fork: after it the child may
// only make system calls, as another thread of ours may hold any lock, the allocator's included.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::optional<int> directory_fd;
    const char* directory = nullptr;
    const FdMapping* dups = nullptr;  // `parent`: a close-on-exec copy above every target
    std::size_t dup_count = 0;
    int highest = 2;  // the highest target; everything above it but `gate` and `report` is closed
    bool new_group = false;
    std::optional<int> death_signal;
    pid_t parent = 0;
    int gate = -1;    // read end of the hold, above every target; -1 when not held
    int report = -1;  // write end of the report, above every target
    const std::function<int()>* setup = nullptr;
};

// Tells the parent why the child gives up (the error, and the number of the set-up step that
// failed or 0), then ends it. One write of a few bytes: the pipe takes it whole.
[[noreturn]] void give_up(int report, int code, int step = 0) {
    const int words[2] = {code, step};
    const ssize_t ignored = ::write(report, words, sizeof words);
    (void)ignored;
    ::_exit(127);
}

// Closes every descriptor from `first` up except `keep_a` and `keep_b` (which lie at or above it,
// or are -1).
void close_from(int first, int keep_a, int keep_b) {
    const int low = std::min(keep_a, keep_b) < 0 ? std::max(keep_a, keep_b) : std::min(keep_a, keep_b);
    const int high = std::max(keep_a, keep_b);
#ifdef __linux__
    auto close_span = [](int from, int to) {
        if (from > to) return;
        if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
        for (int fd = from; fd <= to && fd < 65536; ++fd) ::close(fd);
    };
    constexpr int kLast = std::numeric_limits<int>::max();
    if (low < 0) return close_span(first, kLast);
    close_span(first, low - 1);
    if (high != low) close_span(low + 1, high - 1);
    close_span(high + 1, kLast);
#else
    const int limit = static_cast<int>(::getdtablesize());
    for (int fd = first; fd < limit; ++fd)
        if (fd != low && fd != high) ::close(fd);
#endif
}

[[noreturn]] void run_child(const ChildPlan& plan) {
#ifdef __linux__
    if (plan.death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, *plan.death_signal) != 0) give_up(plan.report, errno);
        // A starter that died before the request sends nothing: we were handed to another parent.
        if (::getppid() != plan.parent) ::_exit(127);
    }
#endif
    // Our handlers would run our code in the child; the signals we ignore for ourselves (SIGPIPE)
    // it takes as any program does. The parent blocked every signal until this is done.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                             (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (!handled && !(signal == SIGPIPE && current.sa_handler == SIG_IGN)) continue;
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.new_group && ::setpgid(0, 0) != 0) give_up(plan.report, errno);
    // First, while the descriptor still has its own number: the dup2s below may reuse it.
    if (plan.directory_fd && ::fchdir(*plan.directory_fd) != 0) give_up(plan.report, errno);
    for (std::size_t i = 0; i < plan.dup_count; ++i)
        if (::dup2(plan.dups[i].parent, plan.dups[i].child) < 0) give_up(plan.report, errno);
    for (int fd = 3; fd <= plan.highest; ++fd) {
        bool wanted = false;
        for (std::size_t i = 0; i < plan.dup_count; ++i) wanted = wanted || plan.dups[i].child == fd;
        if (!wanted) ::close(fd);
    }
    // Nothing else of ours stays with the child while it waits: a copy of a watchdog's socket in
    // it would keep that watchdog from hearing its owner go.
    close_from(plan.highest + 1, plan.gate, plan.report);
    if (plan.directory && ::chdir(plan.directory) != 0) give_up(plan.report, errno);
    if (plan.setup != nullptr) {
        if (const int step = (*plan.setup)(); step != 0) give_up(plan.report, errno, step);
    }
    if (plan.gate >= 0) {
        char go = 0;
        ssize_t got;
        do {
            got = ::read(plan.gate, &go, 1);
        } while (got < 0 && errno == EINTR);
        // End of file: the starter let go of us, or died.
        if (got != 1) ::_exit(127);
        ::close(plan.gate);
    }
    ::execve(plan.program, plan.argv, plan.envp);
    give_up(plan.report, errno);
}

// The child's report: end of file once it runs the program, else the error of the step that failed,
// worded by `steps` for a step of its set-up. Past `deadline` the child is still short of its
// program: TimedOut.
IoResult<void> read_report(UniqueFd& report, const std::string& program, const std::vector<std::string>& steps,
                           std::optional<Deadline> deadline = std::nullopt) {
    if (deadline) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd watched{report.get(), POLLIN, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return errors::fail_errno(errno, "spawn " + program);
            if (ready == 0) {
                report.reset();
                return errors::fail(
                    errors::make(errors::IoErrorKind::TimedOut, "spawn " + program + ": not started by its deadline"));
            }
        }
    }
    int words[2] = {0, 0};
    ssize_t got;
    do {
        got = ::read(report.get(), words, sizeof words);
    } while (got < 0 && errno == EINTR);
    const int read_error = errno;
    report.reset();
    if (got == 0) return {};
    if (got == static_cast<ssize_t>(sizeof words)) {
        const auto step = static_cast<std::size_t>(words[1]);
        if (step >= 1 && step <= steps.size()) {
            // A step that found something wrong without the system saying so.
            if (words[0] == 0) return errors::fail(errors::make(errors::IoErrorKind::Other, steps[step - 1]));
            return errors::fail_errno(words[0], steps[step - 1]);
        }
        return errors::fail_errno(words[0], "spawn " + program);
    }
    return errors::fail_errno(got < 0 ? read_error : EIO, "spawn " + program);
}

// A descriptor's close-on-exec copy above `highest`, so that no dup2 in the child lands on it.
IoResult<UniqueFd> copy_above(int fd, int highest) {
    UniqueFd high(::fcntl(fd, F_DUPFD_CLOEXEC, highest + 1));
    if (!high) return errors::fail_errno(errno, "descriptor " + std::to_string(fd) + " for the child");
    return high;
}

struct Forked {
    pid_t pid = -1;
    UniqueFd gate;    // write end, while held
    UniqueFd report;  // read end
};

IoResult<Forked> fork_child(const Command& command, const std::vector<FdMapping>& dups, int highest,
                            char* const* argv, char* const* envp) {
    auto report = files::open_pipe();
    if (!report) return errors::fail(report.error());
    auto report_end = copy_above(report->write.get(), highest);
    if (!report_end) return errors::fail(report_end.error());
    report->write.reset();
    std::optional<files::Pipe> gate;
    UniqueFd gate_end;
    if (command.held) {
        auto made = files::open_pipe();
        if (!made) return errors::fail(made.error());
        auto high = copy_above(made->read.get(), highest);
        if (!high) return errors::fail(high.error());
        made->read.reset();
        gate = std::move(*made);
        gate_end = std::move(*high);
    }

    ChildPlan plan;
    plan.program = command.program.c_str();
    plan.argv = argv;
    plan.envp = envp;
    plan.directory_fd = command.working_directory_fd;
    if (command.working_directory && !command.working_directory_fd) plan.directory = command.working_directory->c_str();
    plan.dups = dups.data();
    plan.dup_count = dups.size();
    plan.highest = highest;
    plan.new_group = command.own_process_group;
    plan.death_signal = command.parent_death_signal;
    plan.parent = ::getpid();
    plan.gate = gate_end ? gate_end.get() : -1;
    plan.report = report_end->get();
    if (command.child_setup) plan.setup = &command.child_setup;

    // No handler of ours may run in the child before it has put them all back to their defaults.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return errors::fail_errno(fork_error, "fork for " + command.program);
    // The child makes its group too; made here as well, it exists before the caller can signal it.
    if (command.own_process_group) (void)::setpgid(pid, pid);
    Forked forked;
    forked.pid = pid;
    forked.report = std::move(report->read);
    if (gate) forked.gate = std::move(gate->write);
    return forked;
}

}  // namespace

IoResult<Child> spawn(Command command) {
    if (auto ok = validate(command); !ok) return errors::fail(ok.error());
    ignore_sigpipe();

    UniqueFd null_device;
    auto null_fd = [&]() -> IoResult<int> {
        if (!null_device) {
            int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) return errors::fail_errno(errno, "open /dev/null");
            null_device.reset(fd);
        }
        return null_device.get();
    };

    Child child;
    std::vector<UniqueFd> child_ends;  // our copies of the child's pipe ends, closed after the spawn
    std::vector<FdMapping> plan;       // what the child gets at which number

    auto route = [&](int target, auto&& source) -> IoResult<void> {
        using Source = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<Source, NullDevice>) {
            auto fd = null_fd();
            if (!fd) return errors::fail(fd.error());
            plan.push_back({*fd, target});
        } else if constexpr (std::is_same_v<Source, UseFd>) {
            plan.push_back({source.fd, target});
        } else {
            const bool parent_reads = target != 0;
            auto pipe = make_pipe(parent_reads);
            if (!pipe) return errors::fail(pipe.error());
            UniqueFd& ours = target == 0 ? child.stdin_ : target == 1 ? child.stdout_ : child.stderr_;
            ours = std::move(parent_reads ? pipe->read : pipe->write);
            plan.push_back({parent_reads ? pipe->write.get() : pipe->read.get(), target});
            child_ends.push_back(std::move(parent_reads ? pipe->write : pipe->read));
            if constexpr (std::is_same_v<Source, Bytes>) child.input_ = std::move(source.data);
        }
        return {};
    };
    if (auto ok = std::visit([&](auto& source) { return route(0, source); }, command.stdin_source); !ok)
        return errors::fail(ok.error());
    if (auto ok = std::visit([&](auto& target) { return route(1, target); }, command.stdout_target); !ok)
        return errors::fail(ok.error());
    if (auto ok = std::visit([&](auto& target) { return route(2, target); }, command.stderr_target); !ok)
        return errors::fail(ok.error());
    plan.insert(plan.end(), command.pass_fds.begin(), command.pass_fds.end());

    // Every source is first copied above the highest child number, so no dup2 in the child can
    // overwrite a source that a later dup2 still needs. The copies are close-on-exec and are
    // closed with everything else above the highest number.
    int highest = 2;
    for (const auto& step : plan) highest = std::max(highest, step.child);
    std::vector<UniqueFd> sources;
    std::vector<FdMapping> dups;
    for (const auto& step : plan) {
        auto high = copy_above(step.parent, highest);
        if (!high) return errors::fail(high.error());
        dups.push_back({high->get(), step.child});
        sources.push_back(std::move(*high));
    }

    std::vector<char*> argv;
    argv.push_back(command.program.data());
    for (auto& arg : command.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (command.environment) {
        for (auto& entry : *command.environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    char* const* environment = command.environment ? envp.data() : environ;

    if (command.held || command.parent_death_signal || command.child_setup) {
        auto forked = fork_child(command, dups, highest, argv.data(), environment);
        if (!forked) return errors::fail(forked.error());
        child.pid_ = forked->pid;
        child.process_group_ = command.own_process_group ? forked->pid : 0;
        child.program_ = command.program;
        child.setup_steps_ = std::move(command.child_setup_steps);
        if (command.held) {
            child.gate_ = std::move(forked->gate);
            child.exec_report_ = std::move(forked->report);
        } else if (auto ran = read_report(forked->report, command.program, child.setup_steps_); !ran) {
            // The child has given up; dropping it reaps it.
            return errors::fail(ran.error());
        }
    } else {
        FileActions actions;
        if (command.working_directory_fd)
            if (auto ok = check(::posix_spawn_file_actions_addfchdir_np(actions.get(), *command.working_directory_fd),
                                "spawn actions");
                !ok)
                return errors::fail(ok.error());
        for (const auto& step : dups)
            if (auto ok = check(::posix_spawn_file_actions_adddup2(actions.get(), step.parent, step.child),
                                "spawn actions");
                !ok)
                return errors::fail(ok.error());
        for (int fd = 3; fd <= highest; ++fd) {
            bool wanted = std::any_of(plan.begin(), plan.end(), [fd](const FdMapping& step) { return step.child == fd; });
            if (wanted) continue;
            if (auto ok = check(::posix_spawn_file_actions_addclose(actions.get(), fd), "spawn actions"); !ok)
                return errors::fail(ok.error());
        }
        if (auto ok = check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), highest + 1), "spawn actions");
            !ok)
            return errors::fail(ok.error());
        if (command.working_directory && !command.working_directory_fd)
            if (auto ok = check(::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_directory->c_str()),
                                "spawn actions");
                !ok)
                return errors::fail(ok.error());

        SpawnAttributes attributes;
        sigset_t empty;
        sigset_t defaults;
        sigemptyset(&empty);
        sigemptyset(&defaults);
        // We ignore SIGPIPE for our own sake; the child should die of it like any program would.
        sigaddset(&defaults, SIGPIPE);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (command.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
        if (auto ok = check(::posix_spawnattr_setflags(attributes.get(), flags), "spawn attributes"); !ok)
            return errors::fail(ok.error());
        ::posix_spawnattr_setsigmask(attributes.get(), &empty);
        ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
        ::posix_spawnattr_setpgroup(attributes.get(), 0);

        pid_t pid = -1;
        int code = ::posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(),
                                 environment);
        if (code != 0) return errors::fail_errno(code, "spawn " + command.program);
        child.pid_ = pid;
        child.process_group_ = command.own_process_group ? pid : 0;
    }
    // Without input to give, the child reads end of file at once.
    if (child.stdin_ && child.input_.empty()) child.stdin_.reset();
    return child;
}

IoResult<void> Child::release_hold(std::optional<Deadline> deadline) {
    if (!gate_) return {};
    const char go = 1;
    ssize_t put;
    do {
        put = ::write(gate_.get(), &go, 1);
    } while (put < 0 && errno == EINTR);
    const int write_error = errno;
    gate_.reset();
    // Not let go: the child ended while it waited, and ran nothing. One whose set-up failed said
    // why before it ended, however soon after that the release came; one killed said nothing.
    if (put != 1) {
        if (auto reported = read_report(exec_report_, program_, setup_steps_); !reported) return reported;
        return errors::fail_errno(write_error, "spawn " + program_);
    }
    return read_report(exec_report_, program_, setup_steps_, deadline);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_group_(std::exchange(other.process_group_, 0)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      input_(std::move(other.input_)),
      gate_(std::move(other.gate_)),
      exec_report_(std::move(other.exec_report_)),
      program_(std::move(other.program_)),
      setup_steps_(std::move(other.setup_steps_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        process_group_ = std::exchange(other.process_group_, 0);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        input_ = std::move(other.input_);
        gate_ = std::move(other.gate_);
        exec_report_ = std::move(other.exec_report_);
        program_ = std::move(other.program_);
        setup_steps_ = std::move(other.setup_steps_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
    // A held child that is let go of ends without running its program.
    gate_.reset();
    exec_report_.reset();
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !status_) {
        kill_now();
        int raw = 0;
        if (wait_for(pid_, &raw, 0) == pid_) status_ = decode(raw);
    }
    pid_ = -1;
}

void Child::kill_now() noexcept {
    if (pid_ > 0 && !status_) kill_target(pid_, process_group_, SIGKILL);
}

IoResult<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return invalid("no child");
    int raw = 0;
    pid_t got = wait_for(pid_, &raw, WNOHANG);
    if (got < 0) return errors::fail_errno(errno, "waitpid " + std::to_string(pid_));
    if (got == 0) return std::optional<ExitStatus>{};
    status_ = decode(raw);
    return status_;
}

namespace {

// waitid with WNOWAIT on one pid, retrying EINTR; empty while it runs (with WNOHANG).
IoResult<std::optional<ExitStatus>> observe(pid_t pid, int options) {
    siginfo_t info{};
    int result;
    do {
        info = siginfo_t{};
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return errors::fail_errno(errno, "waitid " + std::to_string(pid));
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    ExitStatus status;
    if (info.si_code == CLD_EXITED) status.code = info.si_status;
    else status.signal = info.si_status;
    return std::optional<ExitStatus>{status};
}

}  // namespace

IoResult<std::optional<ExitStatus>> Child::observe_exit() {
    if (status_) return status_;
    if (pid_ <= 0) return invalid("no child");
    return observe(pid_, WNOHANG);
}

IoResult<ExitStatus> Child::wait_observed() {
    if (status_) return *status_;
    if (pid_ <= 0) return invalid("no child");
    auto seen = observe(pid_, 0);
    if (!seen) return errors::fail(seen.error());
    if (!*seen) return errors::fail(errors::make(IoErrorKind::Other, "waitid reported no exit"));
    return **seen;
}

IoResult<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return invalid("no child");
    int raw = 0;
    if (wait_for(pid_, &raw, 0) < 0) return errors::fail_errno(errno, "waitpid " + std::to_string(pid_));
    status_ = decode(raw);
    return *status_;
}

IoResult<void> Child::kill(int signal) {
    if (status_) return {};
    if (pid_ <= 0) return invalid("no child");
    if (::kill(pid_, signal) != 0) return errors::fail_errno(errno, "kill " + std::to_string(pid_));
    return {};
}

IoResult<void> Child::kill_group(int signal) {
    if (process_group_ <= 0) return invalid("the child has no process group of its own");
    // The leader is reaped: with no member left the id may have been given to another group.
    if (status_) return {};
    if (::kill(-process_group_, signal) != 0)
        return errors::fail_errno(errno, "kill group " + std::to_string(process_group_));
    return {};
}

IoResult<RunResult> Child::communicate(std::optional<Deadline> deadline) {
    if (pid_ <= 0) return invalid("no child");
    RunResult result;
    std::size_t written = 0;
    auto expired = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    auto time_out = [&]() -> IoResult<RunResult> {
        // Kill before reaping: while the leader is unreaped its group id cannot be reused.
        kill_now();
        stdin_.reset();
        stdout_.reset();
        stderr_.reset();
        auto status = wait();
        if (!status) return errors::fail(status.error());
        result.status = *status;
        result.timed_out = true;
        return std::move(result);
    };
    // Appends what the pipe holds; closes our end once the child's side is closed.
    auto drain = [](UniqueFd& fd, std::string& into) -> IoResult<void> {
        constexpr std::size_t chunk = 64 * 1024;
        std::size_t old = into.size();
        into.resize(old + chunk);
        ssize_t got = ::read(fd.get(), into.data() + old, chunk);
        into.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got == 0) fd.reset();
        if (got < 0 && errno != EAGAIN && errno != EINTR) return errors::fail_errno(errno, "read from child");
        return {};
    };

    while (stdin_ || stdout_ || stderr_) {
        if (expired()) return time_out();
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
        }
        pollfd fds[3];
        nfds_t count = 0;
        int in_slot = -1, out_slot = -1, err_slot = -1;
        if (stdin_) {
            in_slot = static_cast<int>(count);
            fds[count++] = {stdin_.get(), POLLOUT, 0};
        }
        if (stdout_) {
            out_slot = static_cast<int>(count);
            fds[count++] = {stdout_.get(), POLLIN, 0};
        }
        if (stderr_) {
            err_slot = static_cast<int>(count);
            fds[count++] = {stderr_.get(), POLLIN, 0};
        }
        int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errors::fail_errno(errno, "poll");
        }
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            std::size_t want = std::min<std::size_t>(input_.size() - written, 64 * 1024);
            ssize_t put = ::write(stdin_.get(), input_.data() + written, want);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 && errno == EPIPE) {
                // The child closed its input or exited: it wants no more.
                stdin_.reset();
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                return errors::fail_errno(errno, "write to child");
            } else if (written == input_.size()) {
                stdin_.reset();
            }
        }
        if (out_slot >= 0 && fds[out_slot].revents != 0)
            if (auto ok = drain(stdout_, result.stdout_bytes); !ok) return errors::fail(ok.error());
        if (err_slot >= 0 && fds[err_slot].revents != 0)
            if (auto ok = drain(stderr_, result.stderr_bytes); !ok) return errors::fail(ok.error());
    }
    input_.clear();

    if (!deadline) {
        auto status = wait();
        if (!status) return errors::fail(status.error());
        result.status = *status;
        return result;
    }
    // The streams are closed but the child may still run; look again every few milliseconds.
    for (;;) {
        auto status = try_wait();
        if (!status) return errors::fail(status.error());
        if (*status) {
            result.status = **status;
            return result;
        }
        if (expired()) return time_out();
        auto left = *deadline - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    }
}

IoResult<RunResult> run(Command command, std::optional<Deadline> deadline) {
    auto child = spawn(std::move(command));
    if (!child) return errors::fail(child.error());
    return child->communicate(deadline);
}

}  // namespace oskavel_core::base::process
