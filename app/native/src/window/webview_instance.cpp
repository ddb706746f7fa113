/*
 * Decides which process is the one running instance, using a Unix socket in the runtime directory.
 * acquire tries to connect: an answer means another instance takes the launch, otherwise this
 * process binds the socket itself, or returns the reason why it cannot. A lock file spans the look
 * and the take. The winner then drains launches with accept_handover and finally gives the socket
 * up with release or retire, which identify it by the device and inode that acquire recorded.
 */
#include "window/webview_instance.hpp"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::webview_instance {

namespace {

namespace files = oskavel_core::base::files;
namespace errors = oskavel_core::base::errors;

bool fill_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path has 108 bytes on Linux, so 107 is the longest path accepted; the cleared last byte
    // terminates it.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

files::UniqueFd new_socket() { return files::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

std::string failure(std::string_view what, int code) {
    return std::string(what) + ": " + errors::from_errno(code).message;
}

// The launch lock, held; not held when the file cannot be opened.
files::UniqueFd locked(const std::string& lock_path) {
    files::UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock) {
        // A signal can interrupt the wait for the lock; the call is then repeated.
        while (flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return lock;
}

}  // namespace

std::string socket_path(std::string_view runtime_dir, std::string_view app_id) {
    return oskavel_core::base::paths::join(runtime_dir, std::string(app_id) + ".sock");
}

Guard acquire(const std::string& runtime_dir, std::string_view app_id, std::string_view message) {
    std::string path = socket_path(runtime_dir, app_id);
    sockaddr_un address;
    if (!fill_address(path, address)) return NotListening{"the instance socket path is too long: " + path};
    if (mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST) return NotListening{failure(runtime_dir, errno)};

    // Two launches at the same moment must not both remove the socket and listen: the lock makes
    // the look-and-take one step.
    std::string lock_path = oskavel_core::base::paths::join(runtime_dir, std::string(app_id) + ".lock");
    // Stays open until this function returns, after listen, so a second launch that was waiting
    // finds a socket it can connect to.
    files::UniqueFd lock = locked(lock_path);

    files::UniqueFd client = new_socket();
    if (!client) return NotListening{failure("socket", errno)};
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The running instance ignores what it is told, so a short write changes nothing.
        (void)send(client.get(), message.data(), message.size(), MSG_NOSIGNAL);
        return HandedOver{};
    }
    // Saved at once, because later calls may overwrite errno.
    int connect_error = errno;
    // ENOENT means there is no socket file, and ECONNREFUSED that nobody listens behind it, as
    // after a crash. Any other error leaves open whether an instance is running, so the path is
    // not touched.
    if (connect_error != ENOENT && connect_error != ECONNREFUSED) {
        return NotListening{failure("connect " + path, connect_error)};
    }
    if (connect_error == ECONNREFUSED) {
        struct stat status {};
        // Linux also refuses a connection to an ordinary file, so the type is checked before
        // anything is deleted. lstat looks at the entry itself and does not follow a symbolic
        // link.
        if (lstat(path.c_str(), &status) != 0) return NotListening{failure("lstat " + path, errno)};
        if (!S_ISSOCK(status.st_mode)) return NotListening{path + " is not a socket"};
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return NotListening{failure("unlink " + path, errno)};
    }

    files::UniqueFd listener = new_socket();
    if (!listener) return NotListening{failure("socket", errno)};
    // bind creates the socket file with the mode left by the umask, here 0700, so other users
    // cannot connect. The umask belongs to the whole process and is restored right away, with
    // bind's errno saved first.
    mode_t previous = umask(0077);
    int bound = bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    int bind_error = errno;
    umask(previous);
    if (bound != 0) return NotListening{failure("bind " + path, bind_error)};
    if (listen(listener.get(), 16) != 0) return NotListening{failure("listen " + path, errno)};
    struct stat status {};
    // Device and inode identify this very socket, so that release can tell it from a later one at
    // the same path.
    if (lstat(path.c_str(), &status) != 0) return NotListening{failure("lstat " + path, errno)};
    int flags = fcntl(listener.get(), F_GETFL);
    // A launch may have gone away before it is accepted; without this flag accept4 would then
    // block the calling thread.
    if (flags >= 0) fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    return Listening{std::move(listener), path, std::move(lock_path), status.st_dev, status.st_ino};
}

// Gives, for example, {"cwd":"/tmp","args":["app","x"]}. Linux paths and arguments may hold any
// bytes, so invalid UTF-8 is replaced to keep the text valid JSON.
std::string handover_message(std::string_view working_directory, std::span<const std::string> args) {
    namespace json = oskavel_core::base::json;
    namespace text = oskavel_core::base::text;
    json::Writer writer;
    writer.begin_object().key("cwd").string(text::utf8_lossy(working_directory)).key("args").begin_array();
    for (const std::string& arg : args) writer.string(text::utf8_lossy(arg));
    writer.end_array().end_object();
    return writer.take();
}

// Takes one waiting connection and closes it unread; the launch itself is the signal. False means
// none was waiting or accept4 failed.
bool accept_handover(int listener) {
    files::UniqueFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    return connection.valid();
}

void release(const Listening& listening) {
    struct stat status {};
    if (lstat(listening.socket_path.c_str(), &status) != 0) return;
    // Another instance may have put its own socket at this path since; removing that one would cut
    // it off from later launches.
    if (status.st_dev != listening.device || status.st_ino != listening.inode) return;
    unlink(listening.socket_path.c_str());
}

// Hands the lock to the caller still held: a new launch waits in acquire until the descriptor is
// closed, then finds no socket and takes over. If the lock file cannot be opened, the socket is
// removed all the same and the returned descriptor is empty.
files::UniqueFd retire(const Listening& listening) {
    files::UniqueFd lock = locked(listening.lock_path);
    release(listening);
    return lock;
}

}  // namespace oskavel_desktop::webview_instance
