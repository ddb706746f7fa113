// oskavel_test_slow_disk IMAGE MOUNTPOINT [RATE]: a disk that is slow to answer, or does not
// answer at all, for tests and for trying the program by hand. It serves the bytes of IMAGE,
// read-only, as the file MOUNTPOINT/disk of a FUSE filesystem of its own (root only); a loop
// device attached to that file is then a disk whose reads take as long as this program makes them.
//
// RATE, in bytes per second, slows every read as a failing drive that retries each sector does: a
// read is answered once the reads before it, at that rate, would have arrived. Without it reads are
// answered at once. The line "hold" on standard input makes the disk hang: no read is answered
// until the line "release". Each line is acknowledged with "held" or "released" on standard output,
// "ready" is printed once the file can be opened, and "waiting" each time a read arrives while the
// disk hangs. At the end of standard input the filesystem is taken away and the program ends;
// reads still unanswered fail.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kRootNode = FUSE_ROOT_ID;
constexpr std::uint64_t kDiskNode = 2;
constexpr std::uint32_t kMaxWrite = 128 * 1024;

struct PendingRead {
    std::uint64_t unique = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

int fuse_fd = -1;
int image_fd = -1;
std::uint64_t image_size = 0;

void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t length = 0) {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + length);
    header.error = error == 0 ? 0 : -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), length}};
    // A request the kernel gave up on (ENOENT) needs no answer.
    (void)::writev(fuse_fd, parts, length > 0 ? 2 : 1);
}

fuse_attr attributes(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.nlink = 1;
    if (node == kRootNode) {
        attr.mode = S_IFDIR | 0555;
        attr.nlink = 2;
    } else {
        attr.mode = S_IFREG | 0444;
        attr.size = image_size;
        attr.blocks = (image_size + 511) / 512;
    }
    attr.blksize = 4096;
    return attr;
}

void answer_read(const PendingRead& read) {
    std::vector<char> data;
    if (read.offset < image_size) {
        data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(read.size, image_size - read.offset)));
        const ssize_t got = ::pread(image_fd, data.data(), data.size(), static_cast<off_t>(read.offset));
        if (got < 0) {
            reply(read.unique, EIO);
            return;
        }
        data.resize(static_cast<std::size_t>(got));
    }
    reply(read.unique, 0, data.data(), data.size());
}

// One request; reads are queued for the caller to answer when their time comes.
void serve(const char* request, std::size_t length, std::deque<PendingRead>& reads) {
    const auto* in = reinterpret_cast<const fuse_in_header*>(request);
    const char* body = request + sizeof(fuse_in_header);
    (void)length;
    switch (in->opcode) {
        case FUSE_INIT: {
            const auto* init = reinterpret_cast<const fuse_init_in*>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<std::uint32_t>(init->minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init->max_readahead;
            out.flags = FUSE_ASYNC_READ;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = kMaxWrite;
            reply(in->unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_LOOKUP: {
            if (in->nodeid != kRootNode || std::strcmp(body, "disk") != 0) return reply(in->unique, ENOENT);
            fuse_entry_out out{};
            out.nodeid = kDiskNode;
            out.attr = attributes(kDiskNode);
            out.entry_valid = out.attr_valid = 3600;
            return reply(in->unique, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = attributes(in->nodeid);
            out.attr_valid = 3600;
            return reply(in->unique, 0, &out, sizeof out);
        }
        case FUSE_OPEN: {
            if (in->nodeid != kDiskNode) return reply(in->unique, EISDIR);
            const auto* open = reinterpret_cast<const fuse_open_in*>(body);
            if ((open->flags & O_ACCMODE) != O_RDONLY) return reply(in->unique, EROFS);
            fuse_open_out out{};
            // Every read reaches this program: none is answered from the kernel's cache.
            out.open_flags = FOPEN_DIRECT_IO;
            return reply(in->unique, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            const auto* read = reinterpret_cast<const fuse_read_in*>(body);
            reads.push_back(PendingRead{in->unique, read->offset, read->size});
            return;
        }
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = out.st.frsize = 4096;
            out.st.namelen = 255;
            return reply(in->unique, 0, &out, sizeof out);
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_DESTROY:
            return reply(in->unique, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;  // no answer is expected
        default:
            return reply(in->unique, ENOSYS);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: oskavel_test_slow_disk IMAGE MOUNTPOINT [RATE]\n");
        return 64;
    }
    const std::string mount_point = argv[2];
    const unsigned long long rate = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0;
    image_fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (image_fd < 0 || ::fstat(image_fd, &status) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    image_size = static_cast<std::uint64_t>(status.st_size);
    fuse_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_fd < 0) {
        std::perror("/dev/fuse");
        return 1;
    }
    const std::string options = "fd=" + std::to_string(fuse_fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("oskavel-slow-disk", mount_point.c_str(), "fuse.oskavel-slow-disk", MS_NOSUID | MS_NODEV | MS_RDONLY,
                options.c_str()) != 0) {
        std::perror("mount");
        return 1;
    }

    std::vector<char> buffer(kMaxWrite + 64 * 1024);
    std::deque<PendingRead> reads;
    bool held = false;
    bool announced = false;
    const auto say = [](const char* line) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    };
    std::string input;
    auto next_answer = std::chrono::steady_clock::now();
    for (;;) {
        // The first read the rate allows is due now or later; a held read waits for "release".
        int timeout = -1;
        if (!held && !reads.empty()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_answer - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        pollfd watched[2] = {{fuse_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(watched, 2, timeout) < 0 && errno != EINTR) break;
        if (watched[0].revents & (POLLERR | POLLHUP)) break;
        if (watched[0].revents & POLLIN) {
            const ssize_t got = ::read(fuse_fd, buffer.data(), buffer.size());
            if (got < 0 && errno == ENODEV) break;  // unmounted
            if (got >= static_cast<ssize_t>(sizeof(fuse_in_header))) {
                const std::size_t before = reads.size();
                serve(buffer.data(), static_cast<std::size_t>(got), reads);
                if (held && reads.size() > before) say("waiting");
                if (!announced) {
                    // INIT has been answered: the file can be opened from now on.
                    announced = true;
                    say("ready");
                }
            }
        }
        if (watched[1].revents & (POLLIN | POLLHUP)) {
            char chunk[256];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) break;
            input.append(chunk, static_cast<std::size_t>(got));
            for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
                const std::string line = input.substr(0, end);
                input.erase(0, end + 1);
                if (line == "hold") {
                    held = true;
                    say("held");
                } else if (line == "release") {
                    held = false;
                    say("released");
                }
            }
        }
        while (!held && !reads.empty() && std::chrono::steady_clock::now() >= next_answer) {
            const PendingRead read = reads.front();
            reads.pop_front();
            answer_read(read);
            if (rate > 0) {
                next_answer = std::max(next_answer, std::chrono::steady_clock::now()) +
                              std::chrono::microseconds(read.size * 1'000'000ULL / rate);
            }
        }
    }
    ::umount2(mount_point.c_str(), MNT_DETACH);
    return 0;
}
