// The root side of the test prompt: a copy of oskavel_test_approval in a directory of the test's
// own, and, beside it, the Unix socket it asks. The harness runs, as root, exactly one command line
// for each request: the broker executable it was made for, with the broker switch, the request path
// and the token it was given. Anything else is refused without running. It can also play a
// dismissed prompt, or damage the request first (for a broker that cannot take it in).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace approval_harness {

inline const std::string kApprovalProgram = std::string(OSKAVEL_BUILD_DIR) + "/tests/oskavel_test_approval";

class Harness {
public:
    enum class Mode { Run, Dismiss, DamageRequest };

    Harness(const oskavel_tests::TempDir& scratch, std::string executable) : executable_(std::move(executable)) {
        const std::string dir = scratch.mkdirs("approval");
        ::chmod(dir.c_str(), 0755);
        program_ = dir + "/oskavel_test_approval";
        std::filesystem::copy_file(kApprovalProgram, program_);
        ::chmod(program_.c_str(), 0755);
        const std::string socket_path = dir + "/approval.sock";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        ::chmod(socket_path.c_str(), 0777);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~Harness() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    const std::string& program() const { return program_; }
    void set_mode(Mode mode) { mode_ = mode; }
    // Runs before the broker is started, for changes made while the prompt is open.
    void before_run(std::function<void()> step) { before_run_ = std::move(step); }

    int requests() const { return requests_; }
    std::vector<int> exit_codes() const {
        std::lock_guard hold(mutex_);
        return exit_codes_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            const std::string answer = answer_for(read_all(connection));
            (void)oskavel_core::base::files::write_all(connection, answer);
            ::close(connection);
        }
    }

    static std::string read_all(int fd) {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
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
        if (mode_ == Mode::Dismiss) return "dismiss";
        if (before_run_) before_run_();
        if (mode_ == Mode::DamageRequest) (void)::truncate(parts[1].c_str(), 1);
        oskavel_core::base::process::Command command{.program = executable_,
                                                     .args = {"--privileged-broker", parts[1], parts[2]}};
        command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
        command.stdout_target = oskavel_core::base::process::NullDevice{};
        auto ran = oskavel_core::base::process::run(std::move(command),
                                                    std::chrono::steady_clock::now() + std::chrono::seconds(60));
        if (!ran) return "run 1\n" + ran.error().message;
        const int code = ran->status.code.value_or(1);
        {
            std::lock_guard hold(mutex_);
            exit_codes_.push_back(code);
        }
        return "run " + std::to_string(code) + "\n" + ran->stderr_bytes;
    }

    std::string executable_;
    std::string program_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::Run};
    std::function<void()> before_run_;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<int> exit_codes_;
    std::thread thread_;
};

}  // namespace approval_harness
