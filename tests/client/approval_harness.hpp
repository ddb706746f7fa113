// The root side of the test prompt: a copy of oskavel_test_approval in a directory of the test's
// own, and, beside it, the Unix socket it asks. Only the requester can reach the socket, and only
// the copied program running as the requester is answered. The harness runs, as root, exactly one
// command line for each request (through the launcher a test gives, which execs it): the broker
// executable it was made for, with the broker switch, a request.json in a directory directly
// below the workspace it was told, and a 64-digit hex token.
// Anything else is refused without running. It can also play a dismissed prompt, or damage the
// request first (for a broker that cannot take it in).
//
// Beside it, a folder of root's own where the tests install a broker as the set-up does, for the
// system's prompt, which runs only such a copy.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/helpers.hpp"
#include "support/root_folder.hpp"
#include "support/temp_dir.hpp"

namespace approval_harness {

inline const std::string kApprovalProgram = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_test_approval";

class Harness {
public:
    enum class Mode { Run, Dismiss, DamageRequest };

    Harness(const oskavel_tests::TempDir& scratch, std::string executable, uid_t requester = 65534)
        : executable_(std::move(executable)), requester_(requester) {
        const std::string dir = scratch.mkdirs("approval");
        // Closed to everyone while the socket is made, so that no one reaches it before its owner
        // and mode are set; root's afterwards, so that the program beside it cannot be replaced.
        ::chmod(dir.c_str(), 0700);
        program_ = dir + "/oskavel_test_approval";
        std::filesystem::copy_file(kApprovalProgram, program_);
        ::chmod(program_.c_str(), 0755);
        const std::string socket_path = dir + "/approval.sock";
        sockaddr_un address{};
        if (socket_path.size() >= sizeof address.sun_path) {
            ADD_FAILURE() << "the approval socket path is too long: " << socket_path;
            return;
        }
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        EXPECT_EQ(::chmod(socket_path.c_str(), 0600), 0);
        EXPECT_EQ(::chown(socket_path.c_str(), requester_, requester_), 0);
        ::chmod(dir.c_str(), 0755);
        EXPECT_EQ(::listen(listener_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~Harness() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    const std::string& program() const { return program_; }
    void set_mode(Mode mode) { mode_ = mode; }
    // Requests are taken only for a request.json in a directory directly below `root`.
    void accept_requests_under(std::string root) {
        std::lock_guard hold(mutex_);
        root_ = std::move(root);
    }
    // Brokers started from now on run through `launcher`, a command that execs the rest of its
    // arguments (to put them in a control group, say).
    void run_brokers_with(std::vector<std::string> launcher) {
        std::lock_guard hold(mutex_);
        launcher_ = std::move(launcher);
    }
    // Runs before the broker is started, for changes made while the prompt is open.
    void before_run(std::function<void()> step) { before_run_ = std::move(step); }

    int requests() const { return requests_; }
    std::vector<int> exit_codes() const {
        std::lock_guard hold(mutex_);
        return exit_codes_;
    }

private:
    // One request at a time, each from the copied program running as the requester.
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            const std::string answer = from_the_prompt(connection) ? answer_for(read_all(connection))
                                                                   : "run 1\nthe harness answers only its own prompt";
            (void)oskavel_core::base::files::write_all(connection, answer);
            ::close(connection);
        }
    }

    bool from_the_prompt(int connection) const {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
        if (peer.uid != requester_) return false;
        std::error_code error;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
        return !error && exe == program_;
    }

    // The request, up to the writer's end, 64 KiB or a hang guard's time, whichever comes first.
    static std::string read_all(int fd) {
        const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(std::chrono::seconds(5));
        std::string bytes;
        char buffer[4096];
        while (bytes.size() < 65536) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {};
            if (n == 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return {};
    }

    static bool hex_token(const std::string& token) {
        return token.size() == 64 &&
               token.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    }

    // The name of the control directory when `path` is request.json directly inside one below the
    // workspace, else empty.
    std::string control_name(const std::string& path) const {
        std::lock_guard hold(mutex_);
        const std::string prefix = root_ + "/";
        const std::string suffix = "/request.json";
        if (root_.empty() || !path.starts_with(prefix) || !path.ends_with(suffix) ||
            path.size() <= prefix.size() + suffix.size()) {
            return {};
        }
        const std::string name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
        if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
        return name;
    }

    // Cuts the request to one byte, reaching it without following a link at any step, and only
    // when it is the requester's own single-linked regular file.
    bool damage(const std::string& control) const {
        std::string root;
        {
            std::lock_guard hold(mutex_);
            root = root_;
        }
        oskavel_core::base::files::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!top) return false;
        oskavel_core::base::files::UniqueFd dir(
            ::openat(top.get(), control.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return false;
        oskavel_core::base::files::UniqueFd file(
            ::openat(dir.get(), "request.json", O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) return false;
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != requester_ ||
            status.st_nlink != 1) {
            return false;
        }
        return ::ftruncate(file.get(), 1) == 0;
    }

    std::string answer_for(const std::string& request) {
        ++requests_;
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t end; (end = request.find('\0', start)) != std::string::npos; start = end + 1) {
            parts.push_back(request.substr(start, end - start));
        }
        if (start != request.size() || parts.size() != 3 || parts[0] != executable_) {
            return "run 1\nthe harness runs only its broker executable";
        }
        const std::string control = control_name(parts[1]);
        if (control.empty() || !hex_token(parts[2])) return "run 1\nthe harness runs only its workspace's requests";
        if (mode_ == Mode::Dismiss) return "dismiss";
        if (before_run_) before_run_();
        if (mode_ == Mode::DamageRequest && !damage(control)) return "run 1\nthe harness could not damage the request";
        std::vector<std::string> line;
        {
            std::lock_guard hold(mutex_);
            line = launcher_;
        }
        for (const std::string& part : {executable_, std::string("--privileged-broker"), parts[1], parts[2]}) {
            line.push_back(part);
        }
        oskavel_core::base::process::Command command{.program = line.front(),
                                                     .args = std::vector<std::string>(line.begin() + 1, line.end())};
        command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
        command.stdout_target = oskavel_core::base::process::NullDevice{};
        // Only a hung broker is stopped: a busy machine may take many times a quiet one's minute.
        auto ran = oskavel_core::base::process::run(
            std::move(command), std::chrono::steady_clock::now() + oskavel_tests::hang_guard(std::chrono::seconds(60)));
        if (!ran) return "run 1\n" + ran.error().message;
        if (ran->timed_out) return "run 1\nthe harness stopped a broker that did not end\n" + ran->stderr_bytes;
        const int code = ran->status.code.value_or(1);
        {
            std::lock_guard hold(mutex_);
            exit_codes_.push_back(code);
        }
        return "run " + std::to_string(code) + "\n" + ran->stderr_bytes;
    }

    std::string executable_;
    uid_t requester_;
    std::string program_;
    std::string root_;
    std::vector<std::string> launcher_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::Run};
    std::function<void()> before_run_;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<int> exit_codes_;
    std::thread thread_;
};

// The folder of root's own the tests install a broker in.
using RootFolder = oskavel_tests::RootFolder;

}  // namespace approval_harness
