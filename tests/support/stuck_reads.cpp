/*
 * Hands out a read function that counts each call per node, waits on a condition variable if the
 * node's suffix is listed, and then asks the test's answer function.
 */
#include "support/stuck_reads.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace oskavel_tests {

struct StuckReads::State {
    std::vector<std::string> stuck_suffixes;
    Answer answer;
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    std::map<std::string, int> calls;
};

StuckReads::StuckReads(std::vector<std::string> stuck_suffixes, Answer answer) : state_(std::make_shared<State>()) {
    state_->stuck_suffixes = std::move(stuck_suffixes);
    state_->answer = std::move(answer);
}

oskavel_desktop::linux_host::superblocks::BoundedReader::Read StuckReads::read() const {
    // The function shares ownership of the state, so a blocked thread never refers back to the
    // StuckReads object.
    return [state = state_](const std::string& node, std::optional<std::uint64_t>) {
        {
            std::unique_lock hold(state->mutex);
            // Counted before the wait, so calls() already sees a read that is still stuck.
            ++state->calls[node];
            for (const auto& suffix : state->stuck_suffixes)
                if (node.ends_with(suffix)) state->released_changed.wait(hold, [&] { return state->released; });
        }
        // Runs outside the lock, so answers may run on several threads at once.
        return state->answer(node);
    };
}

int StuckReads::calls(const std::string& node) const {
    std::lock_guard hold(state_->mutex);
    auto found = state_->calls.find(node);
    return found == state_->calls.end() ? 0 : found->second;
}

void StuckReads::release() {
    std::lock_guard hold(state_->mutex);
    state_->released = true;
    state_->released_changed.notify_all();
}

}  // namespace oskavel_tests
