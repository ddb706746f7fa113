// File primitives every module writes and reads through: descriptors that close themselves,
// opens that refuse symbolic links and never block on a FIFO, whole-file writes that land
// atomically and durably, and I/O loops that survive short and interrupted transfers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace oskavel_core::base::files {

using errors::IoResult;

// Owns one descriptor and closes it when destroyed. Move-only.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the current descriptor (errors ignored) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports the error; for files just written, where close can be the first
    // place a deferred write error shows. The descriptor is gone whatever the result.
    IoResult<void> close();

private:
    int fd_ = -1;
};

// A descriptor together with what fstat said about it, so callers judge the object they
// actually opened rather than a path that may have changed since.
struct OpenedFile {
    UniqueFd fd;
    struct stat status {};
};

// Creates `path` exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC): an existing file or any
// symbolic link, dangling or not, is refused with AlreadyExists. `flags` adds the access mode
// and anything else; the process umask applies to `mode` as with open(2).
IoResult<UniqueFd> create_exclusive(const std::string& path, mode_t mode, int flags = O_WRONLY);

// Opens with O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC plus `flags` (access mode and the like; O_CREAT is
// refused, use create_exclusive) and fstats the result. A symbolic link as the last component
// fails with os_code ELOOP; a FIFO opens at once instead of waiting for a writer. O_NONBLOCK
// stays set on the descriptor: it changes nothing for regular files and block devices.
IoResult<OpenedFile> open_no_follow(const std::string& path, int flags = O_RDONLY);

// Reaches `path` without opening what it names for reading or writing (O_PATH|O_NOFOLLOW|O_CLOEXEC)
// and fstats it: no device's, FIFO's or socket's open runs and nothing is read, so the caller can
// judge the node by its type before anything opens it. A symbolic link as the last component is
// held itself, never followed. Where the system has no O_PATH, a regular file or block device is
// opened read-only instead and anything else is only looked at (lstat), with no descriptor; a
// node swapped in between the look and that open is refused (InvalidData) but has been opened.
IoResult<OpenedFile> hold_no_follow(const std::string& path);

// Opens the regular file or block device `held` reaches for reading (O_RDONLY|O_NOCTTY|O_CLOEXEC,
// through /proc/self/fd, so no name is looked up again) and requires the same device and inode at
// the new descriptor, else InvalidData. Any other type is InvalidInput and nothing is opened.
// Without O_PATH the held descriptor is already open for reading and is duplicated.
IoResult<OpenedFile> reopen_for_reading(const OpenedFile& held);

// The same relative to an open directory. `name` must be a single component (no '/', not
// "." or ".."), so the open cannot leave the directory the caller verified.
IoResult<OpenedFile> open_no_follow_at(int dir_fd, const std::string& name, int flags = O_RDONLY);

// Creates `name` inside an open directory exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC): any
// existing entry, a symbolic link included, is AlreadyExists, so the new descriptor is always a
// fresh file in that directory. `name` must be a single component; the umask applies to `mode`.
IoResult<UniqueFd> create_exclusive_at(int dir_fd, const std::string& name, mode_t mode, int flags = O_WRONLY);

// The status of `name` inside an open directory, or of `path`, without following a final symbolic
// link (fstatat AT_SYMLINK_NOFOLLOW, lstat). Nothing there is NotFound.
IoResult<struct stat> status_no_follow_at(int dir_fd, const std::string& name);
IoResult<struct stat> status_no_follow(const std::string& path);

// Renames within or between open directories (renameat). Replaces an existing `to` as rename(2)
// does: a symbolic link there is itself replaced, never followed. Single components only.
IoResult<void> rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Removes the non-directory entry `name` inside an open directory (unlinkat); a symbolic link is
// removed itself.
IoResult<void> unlink_at(int dir_fd, const std::string& name);

// Removes the directory `name` inside an open directory with everything in it, all by descriptor:
// a symbolic link anywhere in the tree is removed itself, never followed, and a tree deeper than
// `max_depth` levels below `name` is refused before anything in its deepest level goes.
IoResult<void> remove_tree_at(int dir_fd, const std::string& name, std::size_t max_depth = 256);
// remove_tree_at, but only if the directory opened under `name` is still the one `expected`
// describes (same device and inode); anything else swapped in under the name fails untouched. A
// directory swapped in after its contents went is only removed if it is empty.
IoResult<void> remove_same_tree_at(int dir_fd, const std::string& name, const struct stat& expected,
                                   std::size_t max_depth = 256);

// Opens a directory (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC, read-only) and fstats it. A symbolic link,
// even to a directory, fails with NotADirectory.
IoResult<OpenedFile> open_directory(const std::string& path);

// Opens a directory of an absolute path one component at a time from "/", each with
// O_DIRECTORY|O_NOFOLLOW: a symbolic link anywhere on the way, not only at the end, fails
// (NotADirectory), so the directory reached is the one the path's own names lead to. ".." and a
// relative path are refused as invalid input. The descriptor is O_PATH where the system has it:
// only the right to search the directories is needed, and no filesystem's open runs.
IoResult<OpenedFile> open_directory_without_links(const std::string& path);

// Reaches `path` as hold_no_follow does, but from "/" one component at a time with no link
// followed anywhere: a link as a folder on the way fails (NotADirectory), and one as the last
// component is held itself, for the caller to refuse by its type. ".." steps up from the folder
// reached so far, which no link can redirect. A relative path is refused as invalid input.
IoResult<OpenedFile> hold_without_links(const std::string& path);

// Replaces `path` with `bytes` atomically: a fresh temporary file beside it (created
// exclusively with `mode`), fsync, rename over the target, fsync of the directory. Readers see
// either the old file or the new one, never a mix. A symbolic link at `path` is itself replaced,
// its target is left alone. The temporary file never survives a failure.
IoResult<void> write_whole(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);
IoResult<void> write_whole(const std::string& path, std::string_view bytes, mode_t mode);

// As write_whole, but never replaces: an existing target (file, link or anything else) fails
// with AlreadyExists and is left untouched.
IoResult<void> write_whole_no_replace(const std::string& path, std::span<const std::uint8_t> bytes,
                                      mode_t mode);
IoResult<void> write_whole_no_replace(const std::string& path, std::string_view bytes, mode_t mode);

// Renames `from` to `to` (each relative to its directory descriptor, or AT_FDCWD) without ever
// replacing: when `to` exists, whatever it is (a dangling link too), the rename fails with
// AlreadyExists and both names stay as they were. Atomic where the file system offers a
// no-replace rename (renameat2 RENAME_NOREPLACE on Linux, renameatx_np RENAME_EXCL on macOS).
// Where it refuses the flag (EINVAL, ENOSYS, EOPNOTSUPP/ENOTSUP), a hard link and an unlink of
// `from` keep the same promise, as link never replaces; a crash between the two leaves the file
// under both names. Not durable by itself: sync the directory afterwards.
IoResult<void> rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// A pipe, both ends close-on-exec. On Linux pipe2(O_CLOEXEC) sets the flag as the ends are made;
// macOS has no pipe2, so there it is set just after, and a process another thread spawns in
// between can inherit the ends.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
IoResult<Pipe> open_pipe();

// Makes the directory's entries (creations, renames, removals) durable.
IoResult<void> sync_directory(const std::string& path);
// Durable sync of data and metadata: on return they are on stable storage, not merely handed to
// the drive. On Linux that is fsync. On macOS fsync stops at the drive's volatile cache, so this
// is fcntl F_FULLFSYNC there, with fsync only on file systems that refuse it.
IoResult<void> sync_all(int fd);
// The same for the data and the metadata needed to read it back (size): fdatasync on Linux,
// F_FULLFSYNC on macOS as for sync_all.
IoResult<void> sync_data(int fd);

// Reads at `offset` until the buffer is full or end of file; returns the count read.
IoResult<std::size_t> read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);
// Fills the buffer from `offset`; end of file first is UnexpectedEof.
IoResult<void> read_exact_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);
// Writes all of `bytes` at `offset`.
IoResult<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// Writes all of `bytes` at the current position.
IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);
IoResult<void> write_all(int fd, std::string_view bytes);
// Reads from the current position to end of file. With `max_bytes`, more data than that is
// InvalidData rather than a silently shortened result.
IoResult<std::string> read_to_end(int fd, std::optional<std::size_t> max_bytes = std::nullopt);

// Creates one directory; an existing entry of any kind is AlreadyExists. Never creates parents.
// The umask applies to `mode`.
IoResult<void> mkdir_exclusive(const std::string& path, mode_t mode);
// The same inside an open directory; `name` must be a single component.
IoResult<void> mkdir_exclusive_at(int dir_fd, const std::string& name, mode_t mode);

namespace detail {

// Largest request handed to one system call; Linux caps a transfer just under 2 GiB anyway.
inline constexpr std::size_t max_transfer = std::size_t{1} << 30;

// The transfer loops behind the functions above, parameterised by the call doing one transfer:
// `op(pointer, length, offset)` returns what read/pread or write/pwrite returns and sets errno.
// They retry EINTR, continue after short transfers and pass the offset reached so far.
template <typename ReadOp>
IoResult<std::size_t> read_loop(ReadOp&& op, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        std::size_t want = buffer.size() - done;
        if (want > max_transfer) want = max_transfer;
        auto got = op(buffer.data() + done, want, offset + done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errors::fail_errno(errno, "read");
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

template <typename WriteOp>
IoResult<void> write_loop(WriteOp&& op, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t want = bytes.size() - done;
        if (want > max_transfer) want = max_transfer;
        auto put = op(bytes.data() + done, want, offset + done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errors::fail_errno(errno, "write");
        }
        // A write that accepts nothing would loop forever.
        if (put == 0) return errors::fail(errors::make(errors::IoErrorKind::WriteZero, "write accepted no bytes"));
        done += static_cast<std::size_t>(put);
    }
    return {};
}

// The no-replace rename behind rename_no_replace, parameterised by its calls so that tests can
// make each fail: `rename_exclusive()` and `link()` return 0, or -1 with errno set; `unlink()`
// runs only once the link holds the new name, and its failure leaves only a second name behind.
template <typename RenameOp, typename LinkOp, typename UnlinkOp>
IoResult<void> rename_no_replace_with(RenameOp&& rename_exclusive, LinkOp&& link, UnlinkOp&& unlink) {
    if (rename_exclusive() == 0) return {};
    const int code = errno;
    // ENOTSUP and EOPNOTSUPP are one value on Linux and two on macOS.
    const bool flag_refused = code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP;
    if (!flag_refused) return errors::fail_errno(code);
    if (link() != 0) return errors::fail_errno(errno);
    unlink();
    return {};
}

}  // namespace detail

}  // namespace oskavel_core::base::files
