// Child processes: started from an argv vector (never a shell string) with exactly the
// descriptors we mean to give them, fed and drained without deadlocks, and stopped and reaped
// reliably, whole process groups included, when a deadline passes or the handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace oskavel_core::base::process {

using errors::IoResult;
using Deadline = std::chrono::steady_clock::time_point;

// Where a standard stream of the child goes or comes from.
struct NullDevice {};  // /dev/null
struct Capture {};     // a pipe that communicate()/run() drain into the result
struct Bytes {         // standard input only: these bytes, written while the outputs are drained
    std::string data;
};
struct UseFd {  // a descriptor of ours, duplicated onto the child's; we keep ownership
    int fd = -1;
};
using InputSource = std::variant<NullDevice, Bytes, UseFd>;
using OutputTarget = std::variant<Capture, NullDevice, UseFd>;

// A descriptor handed to the child on purpose: our `parent` appears there as `child` (>= 3).
struct FdMapping {
    int parent = -1;
    int child = -1;
};

struct Command {
    std::string program;            // absolute path of the executable; no PATH search
    std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
    std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; unset inherits ours
    std::optional<std::string> working_directory;         // unset keeps ours
    // A directory we hold open, entered by descriptor before any other step (takes precedence over
    // working_directory): the child starts in the directory that was checked, whatever its path
    // names by then.
    std::optional<int> working_directory_fd;
    InputSource stdin_source = NullDevice{};
    OutputTarget stdout_target = Capture{};
    OutputTarget stderr_target = Capture{};
    std::vector<FdMapping> pass_fds;  // every other descriptor is closed in the child
    bool own_process_group = false;   // the child leads a new group that kill_group() and deadlines reach
    // Ties the child to the thread that starts it, from before its first instruction: the child asks
    // the kernel for this signal once that thread has ended, and gives up without running the program
    // when its starter is already gone. Linux only: elsewhere spawn() refuses it as unsupported.
    std::optional<int> parent_death_signal;
    // The child is set up (descriptors, directory, group) and then waits, before it runs the program,
    // for release_hold(). One whose starter lets go of it first, or dies, ends without running it:
    // whatever must watch the child can be in place before its first instruction.
    bool held = false;
    // What the child does for itself once its descriptors, group and directory are in place, before
    // it waits to be released or runs the program: a change that must stay its own (a mount table of
    // its own) or that may block (a mount), neither of which the starting thread should take on. It
    // runs between fork and exec, so it may only make system calls on what was prepared before the
    // fork: nothing that allocates or locks. It returns 0, or the number (from 1) of the step of
    // `child_setup_steps` that failed, with errno set; the start then fails with that step's text and
    // the system's error.
    std::function<int()> child_setup;
    std::vector<std::string> child_setup_steps;
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal terminated it
    bool success() const { return code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

struct RunResult {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;  // the deadline passed and the child (or its group) was killed
};

// A started child. Not thread-safe: one owner polls, waits and signals it.
//
// Destruction of a child that has not been reaped sends SIGKILL (to its whole group when it
// has one) and then reaps it, blocking until it is gone. A handle dropped on an error path
// therefore never leaves a running engine or a zombie behind; to let a child finish, wait()
// for it first. Once reaped, kill() and kill_group() do nothing: the ids may already belong
// to other processes.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The child's own process group, or 0 when it stayed in ours.
    pid_t process_group() const { return process_group_; }

    // Reaps the child if it has finished; empty while it runs. Never blocks.
    IoResult<std::optional<ExitStatus>> try_wait();
    // Reports the child's end without reaping it: the zombie keeps its process and group id
    // reserved, so its group can still be signalled safely until try_wait() or wait() reaps it.
    // Empty while it runs; never blocks.
    IoResult<std::optional<ExitStatus>> observe_exit();
    // The same, blocking until the child finishes.
    IoResult<ExitStatus> wait_observed();
    // Lets a child started `held` run its program, and waits until it has (or could not: the error
    // then is the system's, and the child has ended). Does nothing for a child not held. A child
    // still short of its program at `deadline` (its set-up blocked) fails with TimedOut and is left
    // running for its owner to kill.
    IoResult<void> release_hold(std::optional<Deadline> deadline = std::nullopt);

    // Blocks until the child finishes. With captured or piped streams use communicate():
    // a child whose output nobody drains blocks once the pipe is full.
    IoResult<ExitStatus> wait();
    IoResult<void> kill(int signal);
    // Signals the child's whole group; InvalidInput when it has none (that would be ours).
    IoResult<void> kill_group(int signal);

    // Writes the standard input bytes, drains captured output and reaps the child, all at
    // once. When `deadline` passes first, the child (its group when it has one) is killed with
    // SIGKILL and reaped, and the result says timed_out with the output gathered so far.
    IoResult<RunResult> communicate(std::optional<Deadline> deadline = std::nullopt);

private:
    friend IoResult<Child> spawn(Command command);
    Child() = default;
    void kill_now() noexcept;
    void release() noexcept;

    pid_t pid_ = -1;
    pid_t process_group_ = 0;
    std::optional<ExitStatus> status_;
    files::UniqueFd stdin_;
    files::UniqueFd stdout_;
    files::UniqueFd stderr_;
    std::string input_;
    // A child started by fork: held open until it runs the program. `gate_` lets a held child go on;
    // `exec_report_` brings back the error of a set-up step or of exec, and end of file once the
    // program runs.
    files::UniqueFd gate_;
    files::UniqueFd exec_report_;
    std::string program_;
    std::vector<std::string> setup_steps_;  // Command::child_setup_steps, to word a failed step
};

// Starts `command` with posix_spawn, or by fork where it asks for a parent-death signal or a hold
// (the child must run code of ours before exec). Only the standard streams and `pass_fds` reach the
// child, whatever close-on-exec flags our descriptors carry; it starts with an empty signal mask and
// SIGPIPE at its default. Calls ignore_sigpipe().
IoResult<Child> spawn(Command command);

// spawn + communicate.
IoResult<RunResult> run(Command command, std::optional<Deadline> deadline = std::nullopt);

// Ignores SIGPIPE for this process, so that writing to a child that has gone away is an EPIPE
// error instead of our death. Leaves an installed handler alone; safe to call any number of times.
void ignore_sigpipe();

}  // namespace oskavel_core::base::process
