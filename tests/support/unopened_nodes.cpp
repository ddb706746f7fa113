/*
 * Lays out nodes of several kinds, puts an inotify watch for opens on each, and later tells which
 * were opened. A check under test runs through bounded(), because opening a FIFO for reading
 * blocks until a writer comes.
 */
#include "support/unopened_nodes.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "support/helpers.hpp"

namespace oskavel_tests {

UnopenedNodes::UnopenedNodes(const TempDir& dir) {
    special_ = {{"a FIFO", dir.file("fifo")}, {"a socket", dir.file("socket")}, {"a directory", dir.mkdirs("folder")}};
    EXPECT_EQ(::mkfifo(special_[0].path.c_str(), 0444), 0);
    EXPECT_EQ(::mknod(special_[1].path.c_str(), S_IFSOCK | 0444, 0), 0);
    const std::string device = dir.file("device");
    // Making a device node needs privilege; without it this kind is left out.
    if (::mknod(device.c_str(), S_IFCHR | 0444, ::makedev(1, 3)) == 0) special_.push_back({"a character device", device});
    root_only_ = {"a file only root can read", dir.write("root-only", std::string(4096, 'r'))};
    EXPECT_EQ(::chmod(root_only_.path.c_str(), 0400), 0);
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch_, 0);
    // Watches come last, so the opens made while writing the files are not recorded.
    for (const Node& node : all()) {
        const int wd = ::inotify_add_watch(watch_, node.path.c_str(), IN_OPEN);
        EXPECT_GE(wd, 0) << node.path;
        watched_.emplace_back(wd, node.what);
    }
}

UnopenedNodes::~UnopenedNodes() {
    if (watch_ >= 0) ::close(watch_);
}

std::vector<UnopenedNodes::Node> UnopenedNodes::all() const {
    std::vector<Node> nodes = special_;
    nodes.push_back(root_only_);
    return nodes;
}

std::string UnopenedNodes::bounded(const std::function<std::string()>& check) const {
    auto answer = std::async(std::launch::async, check);
    if (answer.wait_for(hang_guard(std::chrono::seconds(6))) == std::future_status::ready) return answer.get();
    ADD_FAILURE() << "the check hung, waiting on the FIFO it opened";
    // A writer lets the stuck open return. Without it the wait below, and the future's destructor
    // too, would block forever.
    const int writer = ::open(fifo().path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    answer.wait();
    if (writer >= 0) ::close(writer);
    return "";
}

std::vector<std::string> UnopenedNodes::opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(watch_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an empty queue ends the loop. Events read here are
        // consumed: a second call reports only newer opens.
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            for (const auto& [wd, what] : watched_) {
                if (wd == event->wd && (event->mask & IN_OPEN) != 0) names.push_back(what);
            }
            // Events vary in size: the header is followed by `len` bytes of name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

}  // namespace oskavel_tests
