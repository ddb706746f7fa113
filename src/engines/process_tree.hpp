// Containment of one engine's process group: whichever way its owner lets go (terminate, close_now,
// release or the owner's own death), every process of the group is killed. A small watchdog shell holds
// one end of a socket pair; when the owner's end closes, even by the kernel at the owner's exit,
// it sees end of file and kills the group. No thread, timer or signal handler in the owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/process.hpp"

namespace oskavel_core::engines::process_tree {

using base::errors::IoResult;

class ProcessTree {
public:
    // Contains the group of an engine just started as the leader of its own group. Call it
    // right after starting the engine. An engine in our group is refused: the kill would miss it.
    static IoResult<ProcessTree> attach(const base::process::Child& engine);
    // The same for the group led by `engine_process_id`; an id beyond 32 bits is invalid data.
    static IoResult<ProcessTree> attach(std::int64_t engine_process_id);

    ProcessTree(ProcessTree&& other) noexcept;
    ProcessTree& operator=(ProcessTree&& other) noexcept;
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;
    // Runs terminate() and drops its error.
    ~ProcessTree();

    // Closes our end, which makes the watchdog kill the group, and waits for the watchdog.
    // Returns once the kill was sent; the engine itself is still for its driver to reap. Later
    // calls do nothing.
    IoResult<void> terminate();
    // Closes our end now, so that the watchdog kills the group while its owner goes on, without
    // waiting for it: for an engine seen to have exited, whose group has no reason to live longer.
    // terminate() still waits for the watchdog, before the engine may be reaped: the tree stays
    // armed until then.
    void close_now() { watchdog_socket_.reset(); }
    // While armed: a watchdog that ended on its own (something killed it) leaves the group
    // uncontained, so another one takes its place. Callers run it as they poll their engine.
    IoResult<void> renew_if_lost();

    std::int32_t group_id() const { return group_id_; }
    bool armed() const { return armed_; }
    // The watchdog's process id while armed, for tests and listings; -1 after terminate.
    pid_t watchdog_id() const { return watchdog_ ? watchdog_->pid() : -1; }

private:
    ProcessTree() = default;
    std::int32_t group_id_ = 0;
    std::optional<base::process::Child> watchdog_;
    base::files::UniqueFd watchdog_socket_;
    bool armed_ = false;
};

// What contains a started engine's group: the watchdog (attach); tests may stand in for it.
using Containment = std::function<IoResult<ProcessTree>(const base::process::Child& engine)>;
Containment watchdog_containment();

// An engine bound to its owner from its first instruction: started as the leader of a group of its
// own, it waits before exec until its group is contained, and where the system offers it (Linux)
// it is also killed when the owning process ends (it is forked on a thread that lasts as long as the
// process, so the thread that asked for it may end first). So there is no moment, from the fork on,
// at which the owner's death would leave it running.
struct ContainedEngine {
    base::process::Child engine;
    ProcessTree tree;
};
struct StartFailure {
    enum class Stage { Launch, Contain };
    Stage stage = Stage::Launch;
    base::errors::IoError error;
};
// Starting takes milliseconds; an engine still short of its program after `limit` is stuck in its
// set-up (a disk it needs stopped answering): it is killed and the start fails with TimedOut
// instead of waiting for ever.
inline constexpr std::chrono::milliseconds kStartLimit{30'000};
std::expected<ContainedEngine, StartFailure> start_contained(base::process::Command command,
                                                            const Containment& contain,
                                                            std::chrono::milliseconds limit = kStartLimit);

}  // namespace oskavel_core::engines::process_tree
