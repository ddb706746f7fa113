#include "engines/process_tree.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace oskavel_core::engines::process_tree {

namespace errors = base::errors;
namespace process = base::process;

namespace {

// The signals a terminal or a session sends to a whole group are ignored, and the watchdog leads
// a group of its own: a Ctrl-C or a kill of the owner's group must not take the watchdog down
// before the engine, which would leave the engine running uncontained. The shell's own read and
// kill keep the watchdog one process, so starting it and hearing back from it costs one fork.
constexpr const char* kScript =
    "trap '' INT TERM HUP QUIT; while read -r _; do :; done; kill -KILL -\"$1\" 2>/dev/null || true";

}  // namespace

IoResult<ProcessTree> ProcessTree::attach(const process::Child& engine) {
    if (engine.process_group() == 0 || engine.process_group() != engine.pid())
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput,
                                         "engine does not lead a process group of its own"));
    return attach(static_cast<std::int64_t>(engine.pid()));
}

IoResult<ProcessTree> ProcessTree::attach(std::int64_t engine_process_id) {
    if (engine_process_id < std::numeric_limits<std::int32_t>::min() ||
        engine_process_id > std::numeric_limits<std::int32_t>::max())
        return errors::fail(errors::make(errors::IoErrorKind::InvalidData, "child process ID is out of range"));
    const auto group = static_cast<std::int32_t>(engine_process_id);

    int ends[2];
    // Close-on-exec from the start: a copy of our end in any later child would keep the
    // watchdog from ever seeing end of file.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errors::fail_errno(errno);
    base::files::UniqueFd watchdog_end(ends[0]);
    base::files::UniqueFd owner_end(ends[1]);

    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", kScript, "oskavel-engine-watchdog", std::to_string(group)};
    command.stdin_source = process::UseFd{watchdog_end.get()};
    command.stdout_target = process::NullDevice{};
    command.stderr_target = process::NullDevice{};
    command.own_process_group = true;
    auto watchdog = process::spawn(std::move(command));
    watchdog_end.reset();
    if (!watchdog) return errors::fail(watchdog.error());

    ProcessTree tree;
    tree.group_id_ = group;
    tree.watchdog_.emplace(std::move(*watchdog));
    tree.watchdog_socket_ = std::move(owner_end);
    tree.armed_ = true;
    return tree;
}

ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : group_id_(other.group_id_),
      watchdog_(std::move(other.watchdog_)),
      watchdog_socket_(std::move(other.watchdog_socket_)),
      armed_(std::exchange(other.armed_, false)) {
    other.watchdog_.reset();
}

ProcessTree& ProcessTree::operator=(ProcessTree&& other) noexcept {
    if (this != &other) {
        (void)terminate();
        group_id_ = other.group_id_;
        watchdog_ = std::move(other.watchdog_);
        other.watchdog_.reset();
        watchdog_socket_ = std::move(other.watchdog_socket_);
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

ProcessTree::~ProcessTree() { (void)terminate(); }

IoResult<void> ProcessTree::renew_if_lost() {
    if (!armed_ || !watchdog_socket_ || !watchdog_) return {};
    auto ended = watchdog_->try_wait();
    if (!ended) return errors::fail(ended.error());
    if (!*ended) return {};
    // The group id is still the engine's: its driver reaps it only after terminate().
    auto fresh = attach(static_cast<std::int64_t>(group_id_));
    if (!fresh) return errors::fail(fresh.error());
    watchdog_ = std::move(fresh->watchdog_);
    fresh->watchdog_.reset();
    watchdog_socket_ = std::move(fresh->watchdog_socket_);
    fresh->armed_ = false;
    return {};
}

IoResult<void> ProcessTree::terminate() {
    if (!armed_) return {};
    armed_ = false;
    watchdog_socket_.reset();
    if (!watchdog_) return {};
    process::Child watchdog = std::move(*watchdog_);
    watchdog_.reset();
    auto status = watchdog.wait();
    if (!status) return errors::fail(status.error());
    return {};
}

Containment watchdog_containment() {
    return [](const process::Child& engine) { return ProcessTree::attach(engine); };
}

namespace {

// How this platform binds a child to its starter before exec. Everywhere it waits for its
// watchdog; Linux also has the kernel kill it when the thread that forked it ends (the starter's
// below, which lasts as long as the process), which holds even after something has killed the
// watchdog.
void bind_to_owner(process::Command& command) {
    command.own_process_group = true;
    command.held = true;
#ifdef __linux__
    command.parent_death_signal = SIGKILL;
#endif
}

// Forks every engine on one thread that lasts as long as the process. On Linux the kernel kills an
// engine when the thread that forked it ends, and the threads that ask for engines (a scan's, a
// command's worker) may end while their engine should go on; this one never ends. A process that
// cannot have the thread, or a child forked from the process that made it (the thread is not
// copied into it), forks on the asking thread instead, as before.
class EngineStarter {
public:
    using Task = std::packaged_task<IoResult<process::Child>()>;

    static EngineStarter& instance() {
        // Never destroyed: the thread must outlive whatever is left running at exit.
        static EngineStarter* const starter = new EngineStarter;
        return *starter;
    }

    IoResult<process::Child> run(Task task) {
        auto forked = task.get_future();
        if (!ready()) {
            task();
            return forked.get();
        }
        {
            std::lock_guard hold(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return forked.get();
    }

private:
    bool ready() {
        std::lock_guard hold(mutex_);
        if (owner_ == ::getpid()) return true;
        if (owner_ != 0) return false;
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        owner_ = ::getpid();
        return true;
    }

    [[noreturn]] void serve() {
        for (;;) {
            Task task;
            {
                std::unique_lock hold(mutex_);
                wake_.wait(hold, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    pid_t owner_ = 0;  // the process whose thread serves, once there is one
};

}  // namespace

std::expected<ContainedEngine, StartFailure> start_contained(process::Command command, const Containment& contain,
                                                            std::chrono::milliseconds limit) {
    using Stage = StartFailure::Stage;
    bind_to_owner(command);
    // Only the fork happens on the shared thread: the child does any set-up of its own itself.
    auto engine = EngineStarter::instance().run(EngineStarter::Task([&] { return process::spawn(std::move(command)); }));
    if (!engine) return std::unexpected(StartFailure{Stage::Launch, std::move(engine.error())});
    auto tree = contain(*engine);
    if (!tree) {
        // Held, it has run nothing; its group holds only itself.
        (void)engine->kill_group(SIGKILL);
        (void)engine->wait();
        return std::unexpected(StartFailure{Stage::Contain, std::move(tree.error())});
    }
    if (auto ran = engine->release_hold(std::chrono::steady_clock::now() + limit); !ran) {
        // The child gave up before exec, or is stuck short of it; the tree kills its group before
        // the child is reaped.
        (void)tree->terminate();
        (void)engine->wait();
        if (ran.error().kind == errors::IoErrorKind::TimedOut) {
            ran = errors::fail(errors::make(
                errors::IoErrorKind::TimedOut,
                "it did not start within " + std::to_string(limit.count() / 1000) +
                    " s: a disk it needs may have stopped answering. Check that the source and the destination "
                    "respond, then try again"));
        }
        return std::unexpected(StartFailure{Stage::Launch, std::move(ran.error())});
    }
    return ContainedEngine{std::move(*engine), std::move(*tree)};
}

}  // namespace oskavel_core::engines::process_tree
