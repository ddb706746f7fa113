// Nodes a check must judge without opening, each watched for an open: a FIFO with no writer (a
// blocking open of it waits for ever), a character device, a socket, a directory, and a regular
// read-only file only root can read. A check run through bounded() cannot hang the test on the
// FIFO: one that waits there is released and fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace oskavel_tests {

class UnopenedNodes {
public:
    struct Node {
        std::string what;
        std::string path;
    };

    // Made in `dir`, which must stay while this lives. The character device (the null device's
    // numbers) only where this process may make device nodes.
    explicit UnopenedNodes(const TempDir& dir);
    UnopenedNodes(const UnopenedNodes&) = delete;
    UnopenedNodes& operator=(const UnopenedNodes&) = delete;
    ~UnopenedNodes();

    // Every node but the root-only file, which root itself may legitimately read.
    const std::vector<Node>& special() const { return special_; }
    // The special nodes and the root-only file.
    std::vector<Node> all() const;
    const Node& fifo() const { return special_.front(); }

    // `check` run in a thread; a test failure instead of a hang when it does not end in time (it
    // is then freed by a writer opening the FIFO). Its answer, or "" when it hung.
    std::string bounded(const std::function<std::string()>& check) const;

    // The nodes opened since the last call, by what they are.
    std::vector<std::string> opened();

private:
    std::vector<Node> special_;
    Node root_only_;
    int watch_ = -1;
    std::vector<std::pair<int, std::string>> watched_;
};

}  // namespace oskavel_tests
