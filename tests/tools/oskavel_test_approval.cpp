// oskavel_test_approval EXECUTABLE REQUEST_PATH TOKEN: the administrator prompt as tests play it.
// It asks the root test harness listening on "approval.sock" beside this program (tests place a
// copy of it in a directory of their own) to run EXECUTABLE --privileged-broker REQUEST_PATH TOKEN
// as root. When the harness ran it, the broker's error output and exit code are passed on; when
// the harness plays a dismissed prompt, it prints "execution error: User canceled. (-128)" and
// exits 1, as the system's prompt does.
//
// Request: the three arguments, each ended by a NUL byte. Answer: "dismiss", or "run CODE" and a
// line feed followed by the broker's error output, up to the end of the connection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int fail(const std::string& why) {
    std::fprintf(stderr, "oskavel_test_approval: %s\n", why.c_str());
    return 1;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("expected EXECUTABLE REQUEST_PATH TOKEN");
    const std::string socket_path =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "approval.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return fail("socket path too long");
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail("cannot reach the harness: " + std::string(std::strerror(errno)));
    }
    std::string request;
    for (int i = 1; i < 4; ++i) {
        request += argv[i];
        request.push_back('\0');
    }
    if (!send_all(fd, request)) return fail("cannot send the request");
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (answer == "dismiss") {
        std::fputs("execution error: User canceled. (-128)\n", stderr);
        return 1;
    }
    const std::size_t line_end = answer.find('\n');
    if (!answer.starts_with("run ") || line_end == std::string::npos) return fail("unexpected answer");
    const int code = std::stoi(answer.substr(4, line_end - 4));
    const std::string error_output = answer.substr(line_end + 1);
    std::fwrite(error_output.data(), 1, error_output.size(), stderr);
    return code;
}
