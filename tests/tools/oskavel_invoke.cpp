// oskavel_invoke [--approval-program PATH] [--unreadable-node NODE] DATA_DIR: a headless stand-in for the window's command bridge, for end-to-end tests
// below the window. It opens the application state on DATA_DIR/recovery-catalog.sqlite3 and reads
// standard input line by line:
//
//   COMMAND JSON          runs the command through the registry (JSON defaults to {}) and prints
//                         {"reply":…} or {"error":…} when it answers; asynchronous commands answer
//                         later, while the next lines are read
//   wait EVENT SECONDS    blocks until an event of that name arrives that no earlier wait took, or
//                         prints {"timeout":"EVENT"}
//
// Every event is printed when it is sent, as {"event":"NAME","payload":…}. Output lines are compact
// JSON, flushed one by one. At the end of input the driver waits for the commands still running,
// then exits 0. Started with the broker switch, it is the privileged broker, as the application is.
// With --approval-program, the commands ask that program (the test prompt) for administrator
// approval instead of the system's prompt. With --unreadable-node, the application's inventory is
// refused that device node (and the nodes of its partitions) as a user without disk access is,
// while a broker it starts sees the system as it is.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_prompt/pkexec.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "domain/host.hpp"
#include "domain/state.hpp"
#include "startup/state_repair.hpp"
#include "domain/volumes/tools.hpp"
#include "page/registry.hpp"
#include "page/runtime.hpp"
#include "platform/inventory_host.hpp"
#include "root_side/broker.hpp"

namespace {

namespace json = oskavel_core::base::json;
namespace desktop = oskavel_desktop;

class Output {
public:
    void line(const std::string& text) {
        std::lock_guard hold(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

std::string wrapped(std::string_view key, std::string_view json_value) {
    json::Writer out;
    out.begin_object().key(key).raw(json_value).end_object();
    return out.take();
}

std::string string_line(std::string_view key, std::string_view text) {
    json::Writer out;
    out.begin_object().key(key).string(text).end_object();
    return out.take();
}

class PrintingSink final : public desktop::host::EventSink {
public:
    explicit PrintingSink(std::shared_ptr<Output> output) : output_(std::move(output)) {}

    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
        json::Writer out;
        out.begin_object().key("event").string(event).key("payload").raw(payload_json).end_object();
        {
            // Printed under the same lock that counts it, so a wait never returns before its
            // event is on the output.
            std::lock_guard hold(mutex_);
            output_->line(out.str());
            ++sent_[std::string(event)];
        }
        arrived_.notify_all();
        return {};
    }

    bool wait(const std::string& event, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        const bool arrived = arrived_.wait_for(lock, timeout, [&] { return sent_[event] > taken_[event]; });
        if (arrived) ++taken_[event];
        return arrived;
    }

private:
    std::shared_ptr<Output> output_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, std::size_t> sent_;
    std::map<std::string, std::size_t> taken_;
};

// The system's nodes, except that one disk and its partitions cannot be opened.
class UnreadableNode final : public desktop::volumes::tools::DeviceNodes {
public:
    UnreadableNode(std::shared_ptr<desktop::volumes::tools::DeviceNodes> real, std::string node)
        : real_(std::move(real)), node_(std::move(node)) {}
    oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> open_read_only(
        const std::string& path) override {
        if (is_disk_or_partition(real_->node_path(path))) return oskavel_core::base::errors::fail_errno(EACCES);
        return real_->open_read_only(path);
    }
    oskavel_core::base::errors::IoResult<void> examine(const std::string& path) override { return real_->examine(path); }
    std::string node_path(const std::string& path) override { return real_->node_path(path); }

private:
    // The disk itself, or a partition as Linux names it: a number after the disk's name, with a "p"
    // between when that name ends in a digit (/dev/sda1, /dev/loop3p1, /dev/nvme0n1p2).
    bool is_disk_or_partition(const std::string& named) const {
        if (named == node_) return true;
        if (node_.empty() || !named.starts_with(node_)) return false;
        std::string_view number = std::string_view(named).substr(node_.size());
        if (std::isdigit(static_cast<unsigned char>(node_.back()))) {
            if (!number.starts_with('p')) return false;
            number.remove_prefix(1);
        }
        return !number.empty() &&
               std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }

    std::shared_ptr<desktop::volumes::tools::DeviceNodes> real_;
    std::string node_;
};

bool parse_seconds(const std::string& text, double& seconds) {
    auto value = json::parse(text);
    if (!value) return false;
    switch (value->kind) {
        case json::Kind::Unsigned: seconds = static_cast<double>(value->unsigned_integer); return true;
        case json::Kind::Float: seconds = value->floating; return seconds >= 0;
        default: return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The broker switch first, as the application does: a broker started from this driver is this
    // driver's own executable.
    const std::vector<std::string> args(argv, argv + argc);
    if (auto code = desktop::broker::entry(args)) return *code;
    std::optional<std::string> approval_program, installed_broker, unreadable_node;
    std::size_t next = 1;
    while (next + 2 < args.size()) {
        if (args[next] == "--approval-program") {
            approval_program = args[next + 1];
        } else if (args[next] == "--installed-broker") {
            installed_broker = args[next + 1];
        } else if (args[next] == "--unreadable-node") {
            unreadable_node = args[next + 1];
        } else {
            break;
        }
        next += 2;
    }
    if (args.size() != next + 1) {
        std::fprintf(stderr, "usage: oskavel_invoke [--approval-program PATH] [--installed-broker PATH] [--unreadable-node NODE] "
                             "DATA_DIR\n");
        return 64;
    }
    const std::string catalog_path = oskavel_core::base::paths::join(args[next], "recovery-catalog.sqlite3");
    auto opened = desktop::state_repair::open_state(catalog_path);
    if (!opened) {
        const auto& failure = opened.error();
        if (failure.kind == desktop::state_repair::OpenFailure::Kind::Catalog) {
            std::fprintf(stderr, "Could not open the recovery catalog: %s\n", failure.message.c_str());
        } else {
            std::fprintf(stderr, "%s\n", failure.message.c_str());
        }
        return 1;
    }
    std::shared_ptr<const desktop::pkexec::BrokerLauncher> launcher;
    if (approval_program || installed_broker) {
        launcher = std::make_shared<const desktop::pkexec::BrokerLauncher>(
            desktop::pkexec::ElevationSeams{.approval_program = std::move(approval_program),
                                                       .executable = std::move(installed_broker)});
    }

    auto output = std::make_shared<Output>();
    auto sink = std::make_shared<PrintingSink>(output);
    desktop::runtime::Runtime runtime;
    desktop::volumes::tools::Host inventory = desktop::inventory_host::host();
    if (unreadable_node) inventory.nodes = std::make_shared<UnreadableNode>(inventory.nodes, *unreadable_node);
    desktop::registry::CommandRegistry registry(runtime, desktop::host::AppHandle(sink, desktop::host::program_directories()),
                                                inventory);
    registry.manage(std::move(*opened));
    registry.use_broker_launcher(std::move(launcher));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);

        if (command == "wait") {
            const auto gap = rest.find(' ');
            double seconds = 0;
            if (gap == std::string::npos || gap == 0 || !parse_seconds(rest.substr(gap + 1), seconds)) {
                output->line(string_line("error", "usage: wait EVENT SECONDS"));
                continue;
            }
            const std::string event = rest.substr(0, gap);
            const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
            if (!sink->wait(event, timeout)) output->line(string_line("timeout", event));
            continue;
        }

        registry.invoke_json(command, rest.empty() ? std::string_view("{}") : std::string_view(rest),
                             [output](desktop::registry::Reply reply) {
                                 output->line(wrapped(reply.ok ? "reply" : "error", reply.json));
                             });
    }
    runtime.wait_idle();
    return 0;
}
