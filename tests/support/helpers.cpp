/*
 * Shared test plumbing: polling waits, whole-file reads, digests, text conversions, system tools
 * and bodies run in a forked child. The waits sample a condition and sleep between samples, since
 * nothing signals them. Programs are looked up by tool() and started through run_tool, whose
 * result is passed on as text, a boolean or a test failure. Child bodies hand their answer back as
 * one string through a pipe, and problems in the child come back as that string too.
 */
#include "support/helpers.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/digest.hpp"
#include "support/loop_devices.hpp"

namespace oskavel_tests {

namespace digest = oskavel_core::base::digest;
namespace json = oskavel_core::base::json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is asked before the clock, so it is tested at least once even with a zero
    // limit, and a change during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool eventually_while_moving(const std::function<bool()>& done, const std::function<std::string()>& progress,
                             std::chrono::milliseconds stall) {
    std::string seen = progress();
    auto moved = std::chrono::steady_clock::now();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        // Any difference in the text counts as movement, backwards too. The stall is measured from
        // the last sample that differed, so total running time has no bound while the text keeps
        // changing.
        if (std::string now_seen = progress(); now_seen != seen) {
            seen = std::move(now_seen);
            moved = now;
        } else if (now - moved >= stall) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string kernel_wait_of(pid_t tid) {
    std::string where;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/wchan"), where);
    // The kernel writes "0" for a thread that is not sleeping. A file that cannot be opened, as
    // for a thread that has ended, also gives "".
    return where == "0" ? "" : where;
}

bool waits_on_lock(pid_t tid) { return kernel_wait_of(tid).starts_with("futex"); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Copied through the stream, a read that fails part of the way (a /proc file of a process that
    // ends meanwhile) is an unreadable file, not an exception that ends the test program.
    std::ostringstream out;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file
    // takes this path too and looks the same as an unreadable one.
    if (!(out << in.rdbuf())) return {};
    return std::move(out).str();
}

std::string sha256(std::string_view bytes) { return digest::hex_lower(digest::sha256(bytes)); }

std::expected<std::string, std::string> sha256_of(const std::string& path) {
    auto out = loop_devices::run_tool(tool("sha256sum"), {path});
    if (!out) return std::unexpected(out.error());
    // sha256sum prints the digest first and the file name after it. Shorter output gives a shorter
    // substring, which the length check turns into an error.
    std::string hex = out->substr(0, 64);
    if (hex.size() != 64 || !digest::is_lower_hex(hex)) return std::unexpected("sha256sum printed no digest: " + *out);
    return hex;
}

std::string base64_decode(std::string_view text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto at = kAlphabet.find(c);
        if (at == std::string::npos) return {};
        // Each character adds 6 bits and a byte leaves once 8 are held. For "TW", 19 and 22 make
        // 19 * 64 + 22 = 1238 with 12 bits held; shifting by 4 gives 77, 'M', and 4 bits wait.
        // Older bits fall off the top or are masked away.
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::string json_text(std::string_view text) {
    json::Writer out;
    out.string(text);
    return out.take();
}

std::string dump(const json::Value& value) {
    json::Writer out;
    out.value(value);
    return out.take();
}

std::string tool(const std::string& name) {
    for (const char* directory : {"/usr/local/bin/", "/usr/bin/", "/usr/sbin/", "/sbin/", "/bin/"}) {
        const std::string path = directory + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

void run(const std::string& name, const std::vector<std::string>& args) {
    auto ran = loop_devices::run_tool(tool(name), args);
    // ASSERT_TRUE returns from this function only, so the calling test carries on after the
    // failure unless it checks for it.
    ASSERT_TRUE(ran) << ran.error();
}

bool same_bytes(const std::string& a, const std::string& b) {
    return loop_devices::run_tool(tool("cmp"), {"-s", a, b}).has_value();
}

std::set<std::string> names_in(const std::string& directory) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) out.insert(entry.path().filename().string());
    return out;
}

std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    // Close-on-exec: what the body starts must not hold the answer's pipe open after the child ends.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe failed: ") + std::strerror(errno);
    // The child inherits the failures recorded so far; this flag keeps an earlier one from being
    // blamed on the body.
    const bool failed_before = ::testing::Test::HasFailure();
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::string("fork failed: ") + std::strerror(error);
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Whatever goes wrong in the child is its answer: an exception must not unwind into the
        // test's own code, running its clean-ups in the child.
        std::string out;
        try {
            out = body();
        } catch (const std::exception& error) {
            out = std::string("the child threw: ") + error.what();
        } catch (...) {
            out = "the child threw";
        }
        // Failures recorded in the child vanish with its memory, so the parent learns of them only
        // through the answer. Text the body returned itself takes precedence.
        if (out.empty() && !failed_before && ::testing::Test::HasFailure()) out = "an expectation failed in the child";
        if (::write(pipe_fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    // Read to end of file before waiting: an answer larger than the pipe holds would block the
    // child in write() while the parent blocked in waitpid(). End of file comes only because the
    // parent closed its own write end above.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return "the child was lost";
    // This prints the raw wait status, not the exit code: _exit(3) shows as 768 (3 * 256), and
    // death by SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
    return out;
}

std::string as_nobody(const std::function<std::string()>& body) {
    return in_child([&] {
        // Groups go first and the user last, because without root the process could no longer
        // change its groups. Setting real, effective and saved ids leaves no way back to root.
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                ::setresuid(65534, 65534, 65534) != 0)) {
            ::_exit(3);
        }
        return body();
    });
}

bool says_the_destination_is_full(std::string_view reason) {
    if (reason == "The recovery destination does not have enough free space for the next recovered file") return true;
    constexpr std::string_view head = "The recovery destination is low on space (";
    constexpr std::string_view tail = " bytes available; 0 bytes plus a 67108864 byte safety reserve required)";
    // The length test keeps head and tail from overlapping and demands at least one character
    // between them.
    if (reason.size() <= head.size() + tail.size() || !reason.starts_with(head) || !reason.ends_with(tail)) return false;
    const std::string_view available = reason.substr(head.size(), reason.size() - head.size() - tail.size());
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(available.data(), available.data() + available.size(), bytes);
    // The number must fill the whole gap and lie below the reserve of 64 * 1024 * 1024 = 67108864:
    // "1048576" passes, while "12 MB", "67108864" or a value too large for 64 bits does not.
    return error == std::errc{} && end == available.data() + available.size() && bytes < 67108864;
}

}  // namespace oskavel_tests
