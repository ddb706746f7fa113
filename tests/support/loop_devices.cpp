/*
 * Builds disk images in plain files, attaches them as loop devices, mounts them and takes it all
 * down again, so that tests can work on real disks. Image makers lay out partition tables and
 * filesystems with system tools run as child processes; the attached device and the mount are
 * owned by objects whose destructors undo them. A count with a lock across processes covers the
 * time from the first attach to the last detach, and a list of this process's nodes tells its
 * disks from those of other runs. Expected failures come back as text in the result. Mounts must
 * go before their device, and the device before the lock.
 */
#include "support/loop_devices.hpp"

#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "domain/volumes/discovery.hpp"
#include "platform/linux_host/disk_names.hpp"
#include "platform/linux_host/mount_table.hpp"

namespace oskavel_tests::loop_devices {

namespace fs = std::filesystem;
namespace paths = oskavel_core::base::paths;
namespace process = oskavel_core::base::process;
namespace mount_table = oskavel_desktop::linux_host::mount_table;

namespace {

// Full paths, because access() in the availability checks looks at exactly the path it is given
// and does not search PATH.
constexpr const char* losetup = "/usr/sbin/losetup";
constexpr const char* partx = "/usr/bin/partx";
constexpr const char* sfdisk = "/usr/sbin/sfdisk";
constexpr const char* mkfs_ext4 = "/usr/sbin/mkfs.ext4";
constexpr const char* mount_program = "/bin/mount";
constexpr const char* umount_program = "/bin/umount";
constexpr const char* mkntfs = "/usr/sbin/mkntfs";
constexpr const char* ntfs_3g = "/usr/bin/ntfs-3g";
constexpr const char* mkfs_fat = "/usr/sbin/mkfs.fat";
constexpr const char* mcopy = "/usr/bin/mcopy";
constexpr const char* mdel = "/usr/bin/mdel";

// Bytes that differ from file to file and from block to block, the same on every run.
std::string pattern(std::size_t size, std::uint32_t seed) {
    // The bytes come from a xorshift generator, one step a byte, keeping the low 8 bits of the
    // state. The same seed and size give the same bytes, so a test can compare recovered content
    // with what was written without storing it.
    std::string bytes(size, '\0');
    // Zero is the one state xorshift cannot leave: it would fill the whole file with zero bytes.
    // The multiplier is odd, so just one 32-bit seed leads to 0 here; seed 0 gives state 1.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

Result write_file(const std::string& path, const std::string& bytes, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, because buffered bytes may reach the disk only now: a full
    // filesystem can show up here and not at write().
    out.close();
    if (!out) return std::unexpected("cannot write " + path);
    return {};
}

// A table that cannot be read counts as an empty one. Callers then see nothing mounted:
// is_mount_point answers false and unmount_all does nothing.
std::vector<mount_table::Mount> current_mounts() {
    auto mounts = mount_table::read_mountinfo("/proc/self/mountinfo");
    return mounts ? std::move(*mounts) : std::vector<mount_table::Mount>{};
}

// The first line without its newline, or an empty string when the file does not exist. The sysfs
// lookups below rely on that: they take a line without a colon as "no device here".
std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Unmounts, deepest first, every mount that `pick` chooses; a busy one is detached lazily so
// that the test still leaves nothing behind.
template <typename Pick>
void unmount_all(Pick pick) {
    // The table is read once, before anything is unmounted, and walked backwards: a mount made
    // inside another is listed after it, and the outer one would be busy while the inner one
    // stands.
    auto mounts = current_mounts();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (!pick(*it)) continue;
        if (::umount2(it->mount_point.c_str(), 0) != 0) ::umount2(it->mount_point.c_str(), MNT_DETACH);
    }
}

// Loop devices come and go across the whole machine. A test that only looks at its own devices
// shares it with the others (the inventory copes with a disk that goes while it is being listed); a
// test whose checks would see another's devices appear or vanish holds it alone
// (ExclusiveLoopDevices). A process holds its share from its first loop device until its last one
// is gone. The locks are taken across processes, so that test runs side by side take turns too.
// Everyone passes through the turnstile, which a waiting exclusive holder keeps until its turn
// comes: a stream of sharers cannot keep it waiting. A share is never turned into the whole
// machine: a sharer waiting at the turnstile for that would wait for itself. The count and the
// descriptor are the whole process's, so they change under one mutex: a thread that comes while
// another thread of ours is still taking the lock waits until it holds it.
class MachineLock {
public:
    // Only the first holder takes the file lock; later ones just raise the count. Three devices
    // attached in a row give counts 1, 2 and 3 with one lock. A device attached under an exclusive
    // holder is counted the same way and does not wait for its own process.
    static void acquire(bool exclusive = false) {
        const std::lock_guard hold(mutex_);
        if (holders_++ > 0) {
            // The lock now held is a shared one. Going on would let the caller believe it is alone
            // on the machine, and waiting could not end, so the test is stopped with a message.
            if (exclusive && !exclusive_) {
                std::fputs("ExclusiveLoopDevices must be made before the test's first loop device\n", stderr);
                std::abort();
            }
            return;
        }
        // Close-on-exec matters here: a flock belongs to the open file and not to the process, so
        // a tool that inherited the descriptor would keep the lock after release() closed ours.
        fd_ = ::open("/tmp/oskavel-tests-loop-devices.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        take(exclusive ? LOCK_EX : LOCK_SH);
    }
    // Undoes one acquire. With counts 3, 2, 1 only the third call reaches 0 and closes the file; a
    // call with no holder left changes nothing.
    static void release() {
        const std::lock_guard hold(mutex_);
        if (holders_ == 0 || --holders_ > 0) return;
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
        fd_ = -1;
        exclusive_ = false;
    }

private:
    static void take(int how) {
        // The turnstile is taken before the lock itself and let go once that is held. The other
        // way round, a sharer could sit on its share while it queues behind an exclusive holder
        // that waits for this very share, and neither would go on.
        const int turnstile = ::open("/tmp/oskavel-tests-loop-devices.turnstile", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        lock(turnstile, LOCK_EX);
        lock(fd_, how);
        if (turnstile >= 0) ::close(turnstile);
        exclusive_ = how == LOCK_EX;
    }
    // A wait here lasts as long as another test process on the machine (of any checkout) holds the
    // devices: one that never ends looks like a hang of this test, so the wait names who holds them.
    static void lock(int fd, int how) {
        if (fd < 0) return;
        // Tried without waiting first, so that the message appears only when there is something to
        // wait for.
        if (::flock(fd, how | LOCK_NB) == 0) return;
        std::fprintf(stderr, "Waiting for the machine's loop devices, held or awaited by: %s\n", holders(fd).c_str());
        // A signal can break off the blocking call with EINTR. That does not mean that the lock is
        // held, so the call is made again.
        while (::flock(fd, how) != 0 && errno == EINTR) {
        }
    }
    // The processes that hold or await a lock on the file `fd` is open on, with their command lines.
    static std::string holders(int fd) {
        // Matches the file against the kernel's lock list by device and inode, since that list
        // holds no paths.
        struct stat file {};
        if (::fstat(fd, &file) != 0) return "(unknown)";
        char id[64];
        // Written as /proc/locks writes it, the device numbers in hexadecimal with at least two
        // digits and the inode in decimal: inode 1234 on device 8:17 becomes "08:11:1234". Another
        // format would match no line.
        std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                      static_cast<unsigned long long>(file.st_ino));
        std::ifstream locks("/proc/locks");
        std::string out;
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string number, kind, mode, access, pid, device;
            // A line reads like "1: FLOCK ADVISORY WRITE 4321 08:11:1234 0 EOF". For a blocked
            // process an arrow stands before the kind, so one more field is read to bring the two
            // forms back in step.
            if (!(fields >> number >> kind)) continue;
            const bool waiting = kind == "->";  // a process blocked on the lock
            if (waiting && !(fields >> kind)) continue;
            if (!(fields >> mode >> access >> pid >> device) || device != id) continue;
            // The arguments in cmdline are separated and ended by NUL bytes. They become spaces,
            // as the C string functions that print the message would stop at the first NUL.
            std::string command = read_file("/proc/" + pid + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            while (command.ends_with(' ')) command.pop_back();
            // Gives, for example, "4321 (holding WRITE) ./tests; 4400 (waiting for READ) ./bench".
            // WRITE is an exclusive flock and READ a shared one.
            out += (out.empty() ? "" : "; ") + pid + (waiting ? " (waiting for " : " (holding ") + access + ") " + command;
        }
        return out.empty() ? "(none listed)" : out;
    }
    static inline std::mutex mutex_;
    // Counts loop devices, exclusive holders and a running sweep alike. The descriptor and the
    // exclusive mark below describe the lock taken when this went from 0 to 1, and hold until it
    // is back at 0.
    static inline int holders_ = 0;
    static inline int fd_ = -1;
    static inline bool exclusive_ = false;
};

// The nodes of the loop devices this process attached and has not detached yet.
std::mutex own_nodes_mutex;
// Whole paths such as "/dev/loop3", added by attach and removed by detach, both under the mutex
// above. attached_here reads them to leave out disks that belong to tests running at the same
// time.
std::vector<std::string> own_nodes;

}  // namespace

// Runs a tool to its end, for two minutes at most, and gives what it printed, final newline
// included. A tool that does not start, runs out of time or exits with an error gives a message
// that begins with the whole command line, so a failing test shows which step broke.
std::expected<std::string, std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
    process::Command command;
    command.program = program;
    command.args = args;
    auto ran = process::run(std::move(command), std::chrono::steady_clock::now() + std::chrono::minutes(2));
    std::string name = program;
    for (const auto& arg : args) name += " " + arg;
    if (!ran) return std::unexpected(name + ": " + ran.error().text());
    if (ran->timed_out || !ran->status.success())
        return std::unexpected(name + " failed: " + oskavel_core::base::text::utf8_lossy(ran->stderr_bytes));
    return std::move(ran->stdout_bytes);
}

// Gives the reason why loop devices cannot be used, or nothing when they can. It is worked out at
// the first call and kept for the life of the process; threads that call meanwhile wait for that
// one answer.
std::optional<std::string> unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "loop devices need root";
        if (::access("/dev/loop-control", F_OK) != 0) return "there is no loop device driver (/dev/loop-control)";
        for (const char* tool : {losetup, partx, sfdisk, mkfs_ext4, mount_program})
            if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
        // Having the driver and the tools does not prove that attaching is allowed, in a container
        // for example, so a 1 MiB image is attached as a trial. `loop` is destroyed before
        // `scratch`: the device is detached before its image is deleted, and its share of the
        // machine lock goes with it.
        oskavel_tests::TempDir scratch;
        const std::string image = scratch.path() + "/probe.img";
        if (auto made = make_image(image, 1 << 20); !made) return made.error();
        auto loop = LoopDevice::attach(image);
        if (!loop) return "loop devices cannot be attached here: " + loop.error();
        return std::nullopt;
    }();
    return reason;
}

Result make_image(const std::string& path, std::uint64_t bytes) {
    std::error_code error;
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    // resize_file needs a file that exists, hence the stream opened and closed first. Opening it
    // also cuts an older file to 0 bytes, so nothing of it survives and the whole image reads as
    // zeros. Growing it writes no data, so where the filesystem keeps holes a large image takes
    // little space.
    fs::resize_file(path, bytes, error);
    if (error) return std::unexpected("cannot make " + path + ": " + error.message());
    return {};
}

// Writes whole MiB blocks only: 2.5 MiB asked for gives a file of 2 MiB.
Result write_pattern(const std::string& path, std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1 << 20;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(kMiB, '\0');
    for (std::uint64_t m = 0; m < bytes / kMiB; ++m) {
        // Without the added `m` each MiB would repeat the first, because m * 2^20 * 131 >> 3 is a
        // multiple of 256 and drops out of the byte. With it, byte 5 is 655 >> 3 = 81 in block 0
        // and 656 >> 3 = 82 in block 1.
        for (std::uint64_t i = 0; i < kMiB; ++i) block[i] = static_cast<char>(((m * kMiB + i) * 131 + m) >> 3);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    if (!out) return std::unexpected("cannot write " + path);
    return {};
}

// The table description goes to sfdisk on its standard input, which run_tool does not offer; hence
// the separate call. The three table writers below differ only in the script they pass here.
Result run_sfdisk(const std::string& image, const std::string& script) {
    process::Command command;
    command.program = sfdisk;
    command.args = {"--quiet", image};
    command.stdin_source = process::Bytes{script};
    auto ran = process::run(std::move(command), std::chrono::steady_clock::now() + std::chrono::minutes(1));
    if (!ran || !ran->status.success())
        return std::unexpected("sfdisk failed on " + image + (ran ? ": " + ran->stderr_bytes : ""));
    return {};
}

Result write_partition_table(const std::string& image, const std::vector<std::uint64_t>& sizes_mib) {
    std::string script = "label: gpt\n";
    // The start is left empty, so sfdisk puts each partition in the next free place. Sizes {16,
    // 16} give the lines ",+16M" and ",+16M" after the label: two partitions of 16 MiB, one after
    // the other.
    for (auto size : sizes_mib) script += ",+" + std::to_string(size) + "M\n";
    return run_sfdisk(image, script);
}

// Starts and sizes count sectors, and the type is the MBR type code in hexadecimal. A partition at
// 2048 with 8192 sectors and type "6" becomes "start=2048, size=8192, type=6".
Result write_mbr(const std::string& image, const std::vector<MbrPartition>& partitions) {
    std::string script = "label: dos\n";
    for (const auto& partition : partitions) {
        script += "start=" + std::to_string(partition.start);
        // Without a size, sfdisk lets the partition take the space that is left. Only the last
        // partition should therefore go without one.
        if (partition.sectors) script += ", size=" + std::to_string(*partition.sectors);
        script += ", type=" + partition.type + "\n";
    }
    return run_sfdisk(image, script);
}

Result write_gpt(const std::string& image, const std::vector<GptPartition>& partitions) {
    std::string script = "label: gpt\n";
    for (const auto& partition : partitions) {
        // Here the size is required, so the caller decides where the last partition ends and must
        // leave room for the backup table at the end of the disk.
        script += "start=" + std::to_string(partition.start) + ", size=" + std::to_string(partition.sectors) +
                  ", type=" + partition.type + "\n";
    }
    return run_sfdisk(image, script);
}

Result copy_into(const std::string& image, const std::string& part, std::uint64_t offset) {
    std::ifstream in(part, std::ios::binary);
    // Opened for reading as well as writing, because a stream opened for output alone would empty
    // the image and lose the partition table and the parts copied before.
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    if (!in || !out) return std::unexpected("cannot open " + part + " or " + image);
    out.seekp(static_cast<std::streamoff>(offset));
    // The offset counts bytes, and only the bytes covered by the part change. An empty part is
    // reported as a failure, since this operator marks the stream as failed when it copies
    // nothing.
    out << in.rdbuf();
    out.close();
    if (!out) return std::unexpected("cannot write " + part + " into " + image);
    return {};
}

// Checks for the tools of both image builders, the NTFS one and the one that puts FAT beside it.
// Unlike unavailable(), it makes no trial mount and looks again at each call.
std::optional<std::string> ntfs_unavailable() {
    if (::geteuid() != 0) return "NTFS images with deleted files need root (a FUSE mount)";
    if (::access("/dev/fuse", F_OK) != 0) return "there is no FUSE device (/dev/fuse)";
    for (const char* tool : {mkntfs, ntfs_3g, umount_program, mkfs_fat, mcopy, mdel, sfdisk})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    return std::nullopt;
}

// Finds the running NTFS drivers for a device by the program they run and by their arguments,
// since the mount table does not name the driver's process.
std::vector<pid_t> ntfs_drivers_of(const std::string& node) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string number = entry.path().filename().string();
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code failed;
        // A process that ended since the listing has no link to read; the path is then empty,
        // differs from the driver's and the entry is skipped.
        if (fs::read_symlink(entry.path() / "exe", failed) != ntfs_3g) continue;
        const std::string command = read_file(entry.path().string() + "/cmdline");
        // The NUL that ends an argument is part of the search, so "/dev/loop1" does not match a
        // driver started for "/dev/loop12".
        if (command.find(node + std::string(1, '\0')) != std::string::npos) out.push_back(std::stoi(number));
    }
    return out;
}

// Formats an image, mounts it, writes the files, mounts it afresh, deletes them and unmounts. The
// returned list holds the path and content of each deleted file, for a test to compare with what
// it recovers.
std::expected<std::vector<DeletedFile>, std::string> make_ntfs_with_deleted_files(const std::string& path,
                                                                                   std::uint64_t sectors,
                                                                                   std::uint64_t partition_start,
                                                                                   std::size_t small_files) {
    if (auto made = make_image(path, sectors * 512); !made) return std::unexpected(made.error());
    // A plain file has no geometry or partition start that mkntfs could ask the system for, so
    // they are passed in. The start must be the sector at which the image is later copied into a
    // disk, because it is recorded in the boot sector. -F accepts a target that is not a block
    // device.
    auto formatted = run_tool(mkntfs, {"-F", "-Q", "-q", "-p", std::to_string(partition_start), "-H", "255", "-S",
                                       "63", "-L", "DATA", path});
    if (!formatted) return std::unexpected(formatted.error());
    const std::string mount_point = path + ".mnt";
    fs::create_directory(mount_point);
    // Keeps the mount in step with the function's many early returns: the named calls report their
    // failures, and the destructor detaches what is still marked as mounted, then removes the
    // mount point.
    struct Unmount {
        std::string at;
        bool mounted = false;
        Result mount(const std::string& image) {
            auto done = run_tool(ntfs_3g, {image, at});
            if (!done) return std::unexpected(done.error());
            mounted = true;
            return {};
        }
        Result unmount() {
            if (!mounted) return {};
            mounted = false;
            auto done = run_tool(umount_program, {at});
            if (!done) return std::unexpected(done.error());
            return {};
        }
        // Detached first, because a directory cannot be removed while something is mounted on it.
        // The plain remove takes only an empty directory, so it cannot delete files of the volume.
        ~Unmount() {
            if (mounted) ::umount2(at.c_str(), MNT_DETACH);
            std::error_code ignored;
            fs::remove(at, ignored);
        }
    } mount{mount_point};

    // The contents cover different cases: one of many clusters, one of ten bytes that fits inside
    // its NTFS file record, a name beyond ASCII, one in pieces and one in a folder. The order
    // matters: the code below takes files[3] as the fragmented one.
    std::vector<DeletedFile> files = {
        {"big.bin", pattern(300000, 1)},
        {"tiny.txt", "0123456789"},
        {"\xc3\x89t\xc3\xa9 \xc3\xa0 Paris.jpg", pattern(5000, 2)},
        {"fragmented.bin", pattern(160 * 1024, 3)},
        {"sub/inner.dat", pattern(7000, 4)},
    };
    // Seeds start at 1001, apart from the 1 to 4 above and the 100 to 119 of the fillers, so that
    // each file has content of its own and a mix-up shows.
    for (std::size_t i = 1; i <= small_files; ++i) {
        files.push_back({"many/f" + std::to_string(i) + ".bin", pattern(4096, static_cast<std::uint32_t>(1000 + i))});
    }
    if (auto ok = mount.mount(path); !ok) return std::unexpected(ok.error());
    fs::create_directory(mount_point + "/sub");
    if (small_files > 0) fs::create_directory(mount_point + "/many");
    for (const auto& file : files) {
        // Left for the loop below. Written here in one go, it would already be complete and the
        // pieces would then be appended to it.
        if (file.path == "fragmented.bin") continue;
        if (auto ok = write_file(mount_point + "/" + file.path, file.bytes); !ok) return std::unexpected(ok.error());
    }
    // Written in turns with fillers that stay, so its clusters lie apart.
    const std::string& fragmented = files[3].bytes;
    // 20 turns of 8192 bytes make exactly the 160 * 1024 bytes of the file. Each turn is flushed
    // before the next, so that space is given to the piece and its filler in turn. The fillers are
    // not in `files`: they are neither deleted nor returned.
    for (std::size_t turn = 0; turn < 20; ++turn) {
        const std::string piece = fragmented.substr(turn * 8192, 8192);
        if (auto ok = write_file(mount_point + "/fragmented.bin", piece, true); !ok) return std::unexpected(ok.error());
        if (auto ok = write_file(mount_point + "/filler" + std::to_string(turn), pattern(4096, 100 + turn)); !ok)
            return std::unexpected(ok.error());
        ::sync();
    }
    // Unmounted and mounted again between writing and deleting, so that the deletions work on
    // files that are already in the image and not on ones the same mount has just created.
    if (auto ok = mount.unmount(); !ok) return std::unexpected(ok.error());
    if (auto ok = mount.mount(path); !ok) return std::unexpected(ok.error());
    // A single failed deletion fails the whole image, since each returned file is promised to be a
    // deleted one. The folders "sub" and "many" stay.
    for (const auto& file : files)
        if (::unlink((mount_point + "/" + file.path).c_str()) != 0)
            return std::unexpected("cannot delete " + file.path + " from " + path);
    // Unmounted by name and not left to the destructor, so that a failure is reported before the
    // caller copies or attaches the image.
    if (auto ok = mount.unmount(); !ok) return std::unexpected(ok.error());
    return files;
}

// ImageMagick draws the picture: `size` is its width and height, such as "64x48", `drawing` one of
// its built-in sources, such as "gradient:", and the extension of `path` picks the format. The
// bytes are returned so that a test can compare them later.
std::expected<std::string, std::string> draw_picture(const std::string& path, const std::string& size,
                                                     const std::string& drawing) {
    if (auto drawn = run_tool(tool("convert"), {"-size", size, drawing, path}); !drawn) return std::unexpected(drawn.error());
    return read_file(path);
}

Result make_fat16(const std::string& path, std::uint64_t sectors, const std::vector<DeletedFile>& kept,
                  const std::vector<DeletedFile>& deleted) {
    if (auto made = make_image(path, sectors * 512); !made) return made;
    // Clusters of 2 sectors let a small volume reach the 4085 clusters that FAT16 needs. The 2048
    // hidden sectors are those before the volume, so the image suits a partition that starts at
    // sector 2048.
    auto formatted = run_tool(mkfs_fat, {"-F", "16", "-s", "2", "-h", "2048", "-n", "FATPART", path});
    if (!formatted) return std::unexpected(formatted.error());
    TempDir staging;
    for (const auto* group : {&kept, &deleted})
        for (const auto& file : *group) {
            const std::string local = staging.write(file.path, file.bytes);
            // mtools writes straight into the image, so nothing has to be mounted; "::/" is the
            // root folder of the image named by -i.
            auto copied = run_tool(mcopy, {"-i", path, local, "::/" + file.path});
            if (!copied) return std::unexpected(copied.error());
        }
    // Deleted only once all files are copied. A file copied after a deletion could take over the
    // freed directory entry or clusters, and the deleted content would be lost.
    for (const auto& file : deleted) {
        auto removed = run_tool(mdel, {"-i", path, "::/" + file.path});
        if (!removed) return std::unexpected(removed.error());
    }
    return {};
}

std::expected<FatNtfsDisk, std::string> make_fat_ntfs_disk(const std::string& image, bool gpt,
                                                           std::size_t small_files) {
    // 65536 sectors of 512 bytes are 32 MiB.
    constexpr std::uint64_t disk_sectors = 65536;
    FatNtfsDisk disk;
    // GPT keeps its backup table in the last 33 sectors.
    disk.ntfs_sectors = (gpt ? disk_sectors - 33 : disk_sectors) - disk.ntfs_start;
    if (auto made = make_image(image, disk_sectors * 512); !made) return std::unexpected(made.error());
    // In an MBR, type 6 stands for FAT16 and 7 for NTFS. GPT has one type for both, so there the
    // two partitions can be told apart only by their content.
    Result table = gpt ? write_gpt(image, {{disk.fat_start, disk.fat_sectors, std::string(microsoft_basic_data)},
                                           {disk.ntfs_start, disk.ntfs_sectors, std::string(microsoft_basic_data)}})
                       : write_mbr(image, {{disk.fat_start, disk.fat_sectors, "6"}, {disk.ntfs_start, disk.ntfs_sectors, "7"}});
    if (!table) return std::unexpected(table.error());
    // Each filesystem is made in a file of its own and copied into place afterwards, so the disk
    // is built without a loop device or the machine lock.
    const std::string fat = image + ".fat", ntfs = image + ".ntfs";
    if (auto made = make_fat16(fat, disk.fat_sectors, {{"KEPT.TXT", "kept on the FAT partition"}},
                               {{"GONE.TXT", "deleted from the FAT partition"}});
        !made) {
        return std::unexpected(made.error());
    }
    auto deleted = make_ntfs_with_deleted_files(ntfs, disk.ntfs_sectors, disk.ntfs_start, small_files);
    if (!deleted) return std::unexpected(deleted.error());
    disk.ntfs_deleted = std::move(*deleted);
    // The table counts sectors and copy_into bytes: a partition at sector 2048 goes to byte
    // 1048576.
    if (auto copied = copy_into(image, fat, disk.fat_start * 512); !copied) return std::unexpected(copied.error());
    if (auto copied = copy_into(image, ntfs, disk.ntfs_start * 512); !copied) return std::unexpected(copied.error());
    std::error_code ignored;
    fs::remove(fat, ignored);
    fs::remove(ntfs, ignored);
    return disk;
}

std::expected<Ext4NtfsDisk, std::string> make_ext4_ntfs_disk(const std::string& image, const std::string& ext4_label,
                                                             std::uint64_t sectors) {
    Ext4NtfsDisk disk;
    // Checked before the subtraction, which is unsigned: a smaller disk would wrap round to a huge
    // partition. Equality is refused too, as it would leave the partition no sectors.
    if (sectors <= disk.ntfs_start) return std::unexpected("the disk is too small for its two partitions");
    disk.ntfs_sectors = sectors - disk.ntfs_start;
    if (auto made = make_image(image, sectors * 512); !made) return std::unexpected(made.error());
    if (auto table = write_mbr(image, {{disk.ext4_start, disk.ext4_sectors, "83"}, {disk.ntfs_start, std::nullopt, "7"}});
        !table) {
        return std::unexpected(table.error());
    }
    const std::string ext4 = image + ".ext4", ntfs = image + ".ntfs";
    // As large as its partition, because mkfs.ext4 fills the file it is given: a larger one would
    // run over into the NTFS partition when copied.
    if (auto made = make_image(ext4, disk.ext4_sectors * 512); !made) return std::unexpected(made.error());
    if (auto made = make_ext4(ext4, ext4_label); !made) return std::unexpected(made.error());
    auto deleted = make_ntfs_with_deleted_files(ntfs, disk.ntfs_sectors, disk.ntfs_start);
    if (!deleted) return std::unexpected(deleted.error());
    disk.ntfs_deleted = std::move(*deleted);
    if (auto copied = copy_into(image, ext4, disk.ext4_start * 512); !copied) return std::unexpected(copied.error());
    if (auto copied = copy_into(image, ntfs, disk.ntfs_start * 512); !copied) return std::unexpected(copied.error());
    std::error_code ignored;
    fs::remove(ext4, ignored);
    fs::remove(ntfs, ignored);
    return disk;
}

// Works on an image file as well as on a partition's node; -F keeps mkfs.ext4 from asking whether
// to go on with a target that is no block device.
Result make_ext4(const std::string& target, const std::string& label) {
    auto made = run_tool(mkfs_ext4, {"-q", "-F", "-L", label, target});
    if (!made) return std::unexpected(made.error());
    return {};
}

std::expected<LoopDevice, std::string> LoopDevice::attach(const std::string& image, Options options) {
    std::vector<std::string> args = {"--find", "--show"};
    if (options.read_only) args.push_back("--read-only");
    if (options.partitions) args.push_back("--partscan");
    args.push_back(image);
    // Taken before losetup runs, so that no device appears while another process holds the machine
    // alone. On failure it is given back at once; on success detach() gives it back.
    MachineLock::acquire();
    auto attached = run_tool(losetup, args);
    if (!attached) {
        MachineLock::release();
        return std::unexpected(attached.error());
    }
    // losetup prints the node it chose with a newline, "/dev/loop3\n"; left on, it would spoil
    // each path built from the name.
    std::string node = *attached;
    while (!node.empty() && (node.back() == '\n' || node.back() == ' ')) node.pop_back();
    // From here on the object owns the device, so whatever way this function is left, the device
    // is detached or handed to the caller.
    LoopDevice device(node);
    {
        const std::lock_guard hold(own_nodes_mutex);
        own_nodes.push_back(node);
    }
    // The kernel's own scan may not have run yet; partx adds what is missing.
    if (options.partitions) (void)run_tool(partx, {"--update", node});
    return device;
}

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : node_(std::move(other.node_)), made_nodes_(std::move(other.made_nodes_)) {
    // A string moved from need not be empty. A name left here would make the other object's
    // destructor detach the device now owned by this one and release the machine lock a second
    // time.
    other.node_.clear();
    other.made_nodes_.clear();
}

LoopDevice::~LoopDevice() { detach(); }

// "/dev/loop3" gives "loop3", the name sysfs uses.
std::string LoopDevice::name() const { return node_.substr(node_.rfind('/') + 1); }

// Gives the node of a partition, made by hand where no device manager makes one. sysfs says
// whether the kernel knows the partition and by which numbers: "259:4" in its dev file means major
// 259, minor 4.
std::expected<std::string, std::string> LoopDevice::partition(int number) {
    const std::string part = name() + "p" + std::to_string(number);
    const std::string dev = read_line("/sys/block/" + name() + "/" + part + "/dev");
    auto colon = dev.find(':');
    if (colon == std::string::npos) return std::unexpected(node_ + " has no partition " + std::to_string(number));
    const dev_t number_pair = ::makedev(std::stoul(dev.substr(0, colon)), std::stoul(dev.substr(colon + 1)));
    const std::string path = "/dev/" + part;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        // An existing node is used only when it is a block device with exactly these numbers; one
        // of the same name with others would lead to a different device.
        if (S_ISBLK(status.st_mode) && status.st_rdev == number_pair) return path;
        ::unlink(path.c_str());  // left over from an earlier device of the same name
    }
    if (::mknod(path.c_str(), S_IFBLK | 0600, number_pair) != 0)
        return std::unexpected("mknod " + path + " failed: " + std::to_string(errno));
    // Only nodes made here are remembered, so detach() leaves those alone that it found in place.
    made_nodes_.push_back(path);
    return path;
}

// Takes the device down from the top: mounts, partitions, nodes, the loop device, then the share
// of the lock. A second call finds no name and returns, so an explicit call and the destructor go
// together.
void LoopDevice::detach() {
    if (node_.empty()) return;
    // The numbers are gathered while the partitions are still there, since sysfs no longer lists
    // them once partx has deleted them. Entries without a dev file, such as plain attributes, give
    // an empty line and are passed over.
    std::vector<std::pair<unsigned, unsigned>> numbers;
    const std::string sys = "/sys/block/" + name();
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(sys, ignored)) {
        const std::string dev = read_line(entry.path().string() + "/dev");
        auto colon = dev.find(':');
        if (colon != std::string::npos) numbers.emplace_back(std::stoul(dev.substr(0, colon)), std::stoul(dev.substr(colon + 1)));
    }
    // The whole disk is added as well: a filesystem without a partition table is mounted from it
    // directly.
    const std::string own = read_line(sys + "/dev");
    if (auto colon = own.find(':'); colon != std::string::npos)
        numbers.emplace_back(std::stoul(own.substr(0, colon)), std::stoul(own.substr(colon + 1)));
    // Chosen by device number and not by path, so that mounts made elsewhere by the code under
    // test are found too. A mount left in place would keep the device busy.
    unmount_all([&](const mount_table::Mount& mount) {
        return std::find(numbers.begin(), numbers.end(), std::pair<unsigned, unsigned>(mount.major, mount.minor)) !=
               numbers.end();
    });
    (void)run_tool(partx, {"--delete", node_});
    for (const auto& made : made_nodes_) ::unlink(made.c_str());
    {
        // Forgotten before the device is detached: as soon as its number is free, another process
        // may get the same node, and attached_here must not take that one for ours.
        const std::lock_guard hold(own_nodes_mutex);
        std::erase(own_nodes, node_);
    }
    (void)run_tool(losetup, {"--detach", node_});
    node_.clear();
    made_nodes_.clear();
    // Last of all, because an exclusive holder that waits may start right after this and must not
    // see the device vanish.
    MachineLock::release();
}

// Must come before the test's first loop device. Devices attached later join the same count, so
// the machine stays reserved until this object and the last of them are gone.
ExclusiveLoopDevices::ExclusiveLoopDevices() { MachineLock::acquire(true); }

ExclusiveLoopDevices::~ExclusiveLoopDevices() { MachineLock::release(); }

std::expected<LoopDevice, std::string> ext4_disk(const std::string& image, std::uint64_t bytes, const std::string& label,
                                                 LoopDevice::Options options) {
    // The filesystem is complete before the device appears, so whoever looks at the new disk finds
    // it with its label.
    if (auto made = make_image(image, bytes); !made) return std::unexpected(made.error());
    if (auto made = make_ext4(image, label); !made) return std::unexpected(made.error());
    return LoopDevice::attach(image, options);
}

std::expected<LoopDevice, std::string> ntfs_disk(const std::string& image, std::uint64_t bytes, const std::string& label) {
    if (auto made = make_image(image, bytes); !made) return std::unexpected(made.error());
    // No partition start is passed, since this filesystem begins at the start of the disk.
    if (auto made = run_tool("/usr/sbin/mkntfs", {"-F", "-Q", "-q", "-L", label, image}); !made)
        return std::unexpected(made.error());
    return LoopDevice::attach(image);
}

// The filesystems are made through the partition nodes, hence after attaching. Sizes {16, 16} and
// prefix "part" give two partitions labelled "part1" and "part2".
std::expected<PartitionedDisk, std::string> partitioned_ext4_disk(const std::string& image, std::uint64_t bytes,
                                                                  const std::vector<std::uint64_t>& sizes_mib,
                                                                  const std::string& label_prefix) {
    if (auto made = make_image(image, bytes); !made) return std::unexpected(made.error());
    if (auto written = write_partition_table(image, sizes_mib); !written) return std::unexpected(written.error());
    auto disk = attach_partitioned(image, static_cast<int>(sizes_mib.size()));
    if (!disk) return std::unexpected(disk.error());
    for (std::size_t index = 0; index < disk->partitions.size(); ++index) {
        if (auto made = make_ext4(disk->partitions[index], label_prefix + std::to_string(index + 1)); !made)
            return std::unexpected(made.error());
    }
    return disk;
}

// `count` is the number of partitions the caller knows to be in the table, numbered from 1. If one
// is missing the call fails, and the device is detached as `disk` or `device` goes out of scope.
std::expected<PartitionedDisk, std::string> attach_partitioned(const std::string& image, int count) {
    auto device = LoopDevice::attach(image, {.partitions = true});
    if (!device) return std::unexpected(device.error());
    PartitionedDisk disk{std::move(*device), {}};
    for (int number = 1; number <= count; ++number) {
        auto node = disk.device.partition(number);
        if (!node) return std::unexpected(node.error());
        disk.partitions.push_back(*node);
    }
    return disk;
}

std::expected<Mounted, std::string> Mounted::mount(const std::string& node, const std::string& directory,
                                                   const std::vector<std::string>& options, const std::string& type) {
    // Each option gets its own -o, so type "ext4" and option "ro" give "-t ext4 -o ro node
    // directory". Without a type, mount finds out for itself.
    std::vector<std::string> args;
    if (!type.empty()) args = {"-t", type};
    for (const auto& option : options) {
        args.push_back("-o");
        args.push_back(option);
    }
    args.push_back(node);
    args.push_back(directory);
    auto mounted = run_tool(mount_program, args);
    if (!mounted) return std::unexpected(mounted.error());
    return Mounted(directory);
}

Mounted::~Mounted() {
    // The code under test may have unmounted it already; then there is nothing left to undo.
    if (directory_.empty() || !is_mount_point(directory_)) return;
    if (::umount2(directory_.c_str(), 0) != 0) ::umount2(directory_.c_str(), MNT_DETACH);
}

bool is_mount_point(const std::string& path) {
    for (const auto& mount : current_mounts())
        if (paths::equal(mount.mount_point, path)) return true;
    return false;
}

std::string mount_options(const std::string& path) {
    // The last match wins: when several filesystems are mounted on one path, the one listed later
    // lies on top and is the one in sight.
    std::string options;
    for (const auto& mount : current_mounts())
        if (paths::equal(mount.mount_point, path)) options = mount.options;
    return options;
}

// The options of the filesystem itself, which its mounts share, where mount_options gives those of
// the one mount. They can differ: a read-only bind mount says "ro" there while the filesystem
// still says "rw".
std::string super_options(const std::string& path) {
    std::string options;
    for (const auto& mount : current_mounts())
        if (paths::equal(mount.mount_point, path)) options = mount.super_options;
    return options;
}

// Prints, for example, "ext4 (rw,relatime; rw) [. 0:0 755]", so that a failed comparison of two
// states shows what changed.
std::ostream& operator<<(std::ostream& out, const MountState& state) {
    out << state.type << " (" << state.options << "; " << state.filesystem_options << ")";
    for (const auto& entry : state.owners_and_modes) out << " [" << entry << "]";
    return out;
}

// Records how a volume is mounted and who owns its root and the entries directly in it, so that a
// test can compare before and after. Contents and deeper folders are not looked at.
MountState mount_state(const std::string& path) {
    MountState state;
    for (const auto& mount : current_mounts()) {
        if (!paths::equal(mount.mount_point, path)) continue;
        state.type = mount.fstype;
        state.options = mount.options;
        state.filesystem_options = mount.super_options;
    }
    // Nothing is mounted there. The state stays empty, and the plain directory is not described as
    // if it were the volume.
    if (state.type.empty()) return state;
    auto describe = [](const std::string& name, const struct stat& status) {
        char mode[16];
        // The mask drops the file type and keeps the permissions with the set-id and sticky bits:
        // a regular file of mode 0100644 gives "644".
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.st_mode & 07777));
        return name + " " + std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " " + mode;
    };
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) state.owners_and_modes.push_back(describe(".", status));
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    // A directory is read in no set order; sorted, two states of an unchanged volume compare
    // equal.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        if (::lstat((path + "/" + name).c_str(), &status) == 0) state.owners_and_modes.push_back(describe(name, status));
    return state;
}

std::vector<std::string> mount_points_of(const std::string& node) {
    struct stat status {};
    // Follows links, so any name of the device will do. What is compared is the device number, as
    // the mount table may name the same device by another path.
    if (::stat(node.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return {};
    std::vector<std::string> points;
    for (const auto& mount : current_mounts())
        if (mount.major == ::major(status.st_rdev) && mount.minor == ::minor(status.st_rdev))
            points.push_back(mount.mount_point);
    return points;
}

std::string mount_id(const std::string& path) {
    // The table's identifiers are reused (the lowest free one comes next), so a volume taken down
    // and mounted again can show the same one; the kernel's 64-bit identifier never is.
    constexpr unsigned kUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE, Linux 6.8
    struct statx unique {};
    // A kernel that does not know the flag can let the call succeed without filling the field.
    // Only the returned mask shows that the identifier is there.
    if (is_mount_point(path) && ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kUniqueMountId, &unique) == 0 &&
        (unique.stx_mask & kUniqueMountId) != 0)
        return "unique:" + std::to_string(unique.stx_mnt_id);
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // A line starts like "36 25 7:1 / /mnt/first": the mount's id, its parent's, the device
        // numbers, the root within the filesystem and the mount point. The "unique:" prefix above
        // keeps the two kinds of identifier from being mistaken for each other.
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (point == path) return id;
    }
    return {};
}

// Sets up two mounted partitions of one disk and, beside them, a whole disk with its own
// filesystem.
std::expected<LiveDisks, std::string> live_disks(const std::string& folder) {
    constexpr std::uint64_t MiB = 1 << 20;
    auto other = ext4_disk(folder + "/other.img", 16 * MiB, "other");
    if (!other) return std::unexpected(other.error());
    // Two partitions of 16 MiB on 48 MiB leave room for the GPT at both ends and for aligning the
    // partitions.
    auto source = partitioned_ext4_disk(folder + "/source.img", 48 * MiB, {16, 16}, "part");
    if (!source) return std::unexpected(source.error());
    // The mounts stand after the devices in this type and are destroyed in reverse order, so the
    // volumes are unmounted before their devices are detached. An early return in the loop below
    // takes down what was mounted so far in the same way.
    LiveDisks disks{std::move(*other), std::move(source->device), source->partitions,
                    folder + "/first", folder + "/second", folder + "/other", {}};
    for (const auto& [node, directory] : {std::pair{disks.partitions[0], disks.first_dir},
                                          std::pair{disks.partitions[1], disks.second_dir},
                                          std::pair{disks.other.node(), disks.other_dir}}) {
        std::error_code error;
        fs::create_directories(directory, error);
        if (error) return std::unexpected("could not make " + directory + ": " + error.message());
        auto mounted = Mounted::mount(node, directory);
        if (!mounted) return std::unexpected(mounted.error());
        disks.mounts.push_back(std::move(*mounted));
    }
    return disks;
}

void take_down_abandoned(const std::string& temp_root) {
    // Test binaries built before the sweep locked its folder itself lock this file instead, and
    // still run beside this one from other checkouts: held too, so that two sweepers never detach
    // the same devices, the second one a device a running test has attached since.
    const int older = ::open("/tmp/oskavel-tests-sweep.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const struct Close {
        int fd;
        ~Close() {
            if (fd >= 0) ::close(fd);
        }
    } closing{older};
    // Not waited for: whoever holds the lock is already sweeping, and the folders are left to it.
    if (older >= 0 && ::flock(older, LOCK_EX | LOCK_NB) != 0) return;
    // Devices that vanish are what an exclusive holder must not see: it waits for the share.
    oskavel_leftovers::take_down_abandoned(temp_root, [](const std::function<void()>& detach) {
        // The sweep calls this only when it has found loop devices to detach, so one without any
        // never waits here. If this process already holds devices, the share is merely counted.
        MachineLock::acquire();
        detach();
        MachineLock::release();
    });
}

bool attached_here(std::string_view device_id) {
    const std::lock_guard hold(own_nodes_mutex);
    for (const auto& node : own_nodes) {
        // The kernel gives a new sequence number when a loop device is attached anew, so a reused
        // name such as "loop3" still counts as another disk. A missing or unreadable file leaves 0
        // and the node is skipped.
        std::uint64_t sequence = 0;
        std::ifstream("/sys/block/" + node.substr(node.rfind('/') + 1) + "/diskseq") >> sequence;
        if (sequence == 0) continue;
        // The inventory's id of a whole disk follows from its name alone, whatever it holds.
        const std::string name = oskavel_desktop::linux_host::disk_names::identifier({sequence, std::nullopt});
        if (oskavel_desktop::volumes::macos_inventory::unavailable_device(name).device.id == device_id) return true;
    }
    return false;
}

// Finds a disk of this process through the inventory under test. The label has to occur within the
// device's label, not equal it, and the first match wins. Asking attached_here as well keeps out a
// disk with the same label from a test that runs at the same time.
std::expected<oskavel_desktop::sources::ResolvedLiveSource, std::string> device_labelled(
    const oskavel_desktop::volumes::Host& host, std::string_view label) {
    auto devices = oskavel_desktop::volumes::macos_inventory::list_discovered_devices(host);
    if (!devices) return std::unexpected("the inventory failed: " + devices.error().message);
    for (auto& device : *devices) {
        if (device.device.label.find(label) != std::string::npos && attached_here(device.device.id)) {
            return oskavel_desktop::sources::ResolvedLiveSource(std::move(device));
        }
    }
    return std::unexpected("the inventory does not list a device labelled " + std::string(label));
}

std::optional<oskavel_desktop::sources::ResolvedLiveSource> device_at(const oskavel_desktop::volumes::Host& host,
                                                                      const std::string& directory) {
    // A failed inventory and a directory that no listed volume is mounted on give the same empty
    // result. The path must match the inventory's spelling exactly.
    auto devices = oskavel_desktop::volumes::macos_inventory::list_discovered_devices(host);
    if (!devices) return std::nullopt;
    // The device is moved out while its own volumes are being walked, so the return has to follow
    // at once: going on would read a list that has been moved away.
    for (auto& device : *devices)
        for (const auto& volume : device.device.volumes)
            if (volume.mount_point == directory) return oskavel_desktop::sources::ResolvedLiveSource(std::move(device));
    return std::nullopt;
}

}  // namespace oskavel_tests::loop_devices
