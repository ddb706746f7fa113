// A superblock reader for tests whose reads of chosen nodes hang, as reads of a failing disk do,
// until the test releases them. It counts every read it is asked for, so that a test can tell a
// read that was started from one that was skipped. Its state outlives the test's copy: threads
// left blocked in it may finish after the test has moved on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux_host/superblocks.hpp"

namespace oskavel_tests {

class StuckReads {
public:
    using Answer = std::function<std::optional<oskavel_desktop::linux_host::superblocks::Facts>(const std::string& node)>;

    // Reads of nodes ending with one of `stuck_suffixes` block until release(); every read,
    // blocked or not, is then answered by `answer`.
    StuckReads(std::vector<std::string> stuck_suffixes, Answer answer);
    // Releases what is still blocked, so that no thread outlives the test in a wait.
    ~StuckReads() { release(); }
    StuckReads(const StuckReads&) = delete;
    StuckReads& operator=(const StuckReads&) = delete;

    // The read function to give a BoundedReader.
    oskavel_desktop::linux_host::superblocks::BoundedReader::Read read() const;
    // How many reads of `node` were started.
    int calls(const std::string& node) const;
    // Lets the blocked reads, and every later one, answer.
    void release();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace oskavel_tests
