/*
 * Opens, creates, renames, removes, reads and writes files through owned descriptors, and returns
 * failures as error values. Callers' paths and names are refused when empty or holding a NUL byte.
 * Whole-file writes go to a temporary name beside the target, are synced, renamed into place and
 * followed by a sync of the directory. Functions that take a directory descriptor work inside that
 * directory even if its path changes meanwhile. Where a file must stay the same between two steps,
 * its device and inode numbers are compared.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "base/text.hpp"

namespace oskavel_core::base::files {

namespace {

namespace text = base::text;
using errors::IoErrorKind;

std::unexpected<errors::IoError> invalid(std::string message) {
    return errors::fail(errors::make(IoErrorKind::InvalidInput, std::move(message)));
}

// A path with a NUL byte would be cut short by the system call and name another file.
IoResult<void> check_path(const std::string& path) {
    if (path.empty()) return invalid("empty path");
    if (path.find('\0') != std::string::npos) return invalid("path contains a NUL byte");
    return {};
}

// A slash or ".." could lead out of the directory the descriptor stands for, so names used with
// one must be a single component.
IoResult<void> check_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return invalid("not a single path component: " + name);
    return {};
}

IoResult<void> check_range(std::uint64_t offset, std::size_t length) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // The offset is tested first so that max - offset cannot wrap, and the sum, which could
    // overflow, is never formed. At offset max, a length of 0 passes and a length of 1 is refused.
    if (offset > max || length > max - offset) return invalid("offset beyond the largest file position");
    return {};
}

IoResult<OpenedFile> stat_opened(int fd, const std::string& context) {
    // Takes ownership at once, so the descriptor is closed if fstat fails; callers must not close
    // it themselves.
    OpenedFile opened{UniqueFd(fd), {}};
    if (::fstat(fd, &opened.status) != 0) return errors::fail_errno(errno, "fstat " + context);
    return opened;
}

IoResult<void> retry_sync(int (*call)(int), int fd, const char* what) {
    while (call(fd) != 0) {
        // A signal only interrupted the wait, so the sync is asked for again; any other error ends
        // the loop.
        if (errno == EINTR) continue;
        return errors::fail_errno(errno, what);
    }
    return {};
}

#if defined(__APPLE__)
// fsync leaves the data in the drive's cache; only F_FULLFSYNC asks the drive to write it out.
// File systems that refuse the request (network and some external ones) get fsync. Any other
// failure, an I/O error above all, is the sync's failure: fsync succeeding after it would report
// unwritten data as durable.
int full_sync(int fd) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return -1;
    return ::fsync(fd);
}
#endif

// The parent directory and final component of a write target. "name" lives in ".", "/name" in
// "/"; a trailing slash or a final "." or ".." names no file.
IoResult<std::pair<std::string, std::string>> split_target(const std::string& path) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The name's own error would show only the last component, so it is replaced by one with the
    // whole path. "a/b" splits into "a" and "b"; "a/" leaves an empty name and is refused.
    if (auto ok = check_name(name); !ok) return invalid("not a file path: " + path);
    return std::pair{std::move(dir), std::move(name)};
}

// ".{name}.tmp-{pid}-{random}". Long names are shortened (at a UTF-8 boundary, as some file
// systems insist on valid UTF-8) so that the temporary name stays within NAME_MAX.
std::string temporary_name(const std::string& name) {
    // The dot, 180 bytes, ".tmp-", at most 20 characters of process number, a dash and 16 hex
    // digits make at most 223 bytes, below the usual limit of 255.
    constexpr std::size_t keep = 180;
    // The exclusive create catches any collision; randomness only makes one unlikely, so a write
    // early after boot does not wait for it: the counter alone will do.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    if (!base::random::fill_if_ready({reinterpret_cast<std::uint8_t*>(&random), sizeof random})) random = 0;
    // Without random bytes the counter still gives each call in this process its own name, and the
    // process number keeps processes apart.
    random ^= counter.fetch_add(1, std::memory_order_relaxed);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%016llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(random));
    std::string out(".");  // built in steps: g++ 12 misjudges "." + std::string&& (-Wrestrict)
    out += text::truncate_bytes(name, keep);
    out += suffix;
    return out;
}

errors::IoError with_context(errors::IoError error, const std::string& context) {
    // Kind and errno value stay as they were; only the message gets the prefix.
    error.message = context + ": " + error.message;
    return error;
}

// Readers of the path see either the old file or the complete new one, never a part. The new file
// gets `mode` less the umask, not the permissions of a file it replaces.
IoResult<void> write_through_temporary(const std::string& path, std::span<const std::uint8_t> bytes,
                                       mode_t mode, bool replace) {
    auto target = split_target(path);
    if (!target) return errors::fail(target.error());
    const auto& [dir, name] = *target;

    // The directory stays open throughout, so creating, renaming, unlinking and syncing all act on
    // the same one even if its path is renamed meanwhile.
    int raw_dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw_dir < 0) return errors::fail_errno(errno, "open directory " + dir);
    UniqueFd dir_fd(raw_dir);

    std::string temp;
    UniqueFd file;
    // Only a name that is already taken leads to another try; after eight of them the write gives
    // up. Any other error, such as a missing permission, would come back with every name and ends
    // the write at once.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temp = temporary_name(name);
        int fd = ::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            file.reset(fd);
        } else if (errno != EEXIST) {
            return errors::fail_errno(errno, "create " + dir + "/" + temp);
        }
    }
    if (!file) return errors::fail_errno(EEXIST, "create temporary file beside " + path);

    const std::string temp_path = dir + "/" + temp;
    // The steps that can fail once the temporary file exists run in one lambda, so that a single
    // place below removes the file whichever step failed.
    auto written = [&]() -> IoResult<void> {
        if (auto ok = write_all(file.get(), bytes); !ok) return errors::fail(with_context(ok.error(), temp_path));
        // Synced before the rename: otherwise a crash could leave the final name on a file whose
        // contents were never written out.
        if (auto ok = sync_all(file.get()); !ok) return errors::fail(with_context(ok.error(), temp_path));
        // Closed by hand because some file systems report a failed write only here, and the
        // destructor would drop that error.
        if (auto ok = file.close(); !ok) return errors::fail(with_context(ok.error(), temp_path));
        if (replace) {
            // Replaces an existing file in one step. If the target is a symbolic link, the link
            // itself is replaced and the file it leads to stays as it is.
            if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0)
                return errors::fail_errno(errno, "rename into " + path);
        } else if (auto moved = rename_no_replace(dir_fd.get(), temp, dir_fd.get(), name); !moved) {
            return errors::fail(with_context(moved.error(), "rename into " + path));
        }
        return {};
    }();
    // The result of the unlink is ignored, so the caller sees the error that stopped the write.
    if (!written) {
        ::unlinkat(dir_fd.get(), temp.c_str(), 0);
        return written;
    }
    // The file is in place; a failure here means the rename may not survive a crash.
    if (auto ok = sync_all(dir_fd.get()); !ok) return errors::fail(with_context(ok.error(), dir));
    return {};
}

// A view of the same memory, valid only as long as the text it was made from.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Resetting to the descriptor already held keeps it open instead of closing it and then holding a
// dead number.
void UniqueFd::reset(int fd) noexcept {
    // Linux releases the descriptor even when close reports EINTR; retrying could close a
    // descriptor another thread has just been given.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

IoResult<void> UniqueFd::close() {
    // The object gives up the descriptor before closing it, so a failed close is not repeated by
    // the destructor. An empty object closes with success, and EINTR counts as closed, as in
    // reset.
    int fd = release();
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return errors::fail_errno(errno, "close");
    return {};
}

// `flags` brings the access mode. Anything already at the path makes this fail, even a link that
// leads nowhere, so the caller knows the file is its own.
IoResult<UniqueFd> create_exclusive(const std::string& path, mode_t mode, int flags) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errors::fail_errno(errno, "create " + path);
    return UniqueFd(fd);
}

IoResult<OpenedFile> open_no_follow(const std::string& path, int flags) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    // O_TMPFILE shares bits with O_DIRECTORY, so all its bits are compared; testing for any of
    // them would also refuse a plain O_DIRECTORY. Creating needs a mode argument, which the open
    // below does not pass.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return invalid("open cannot create: " + path);
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open. O_NOFOLLOW covers the last
    // component only; links earlier in the path are still followed.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errors::fail_errno(errno, "open " + path);
    return stat_opened(fd, path);
}

IoResult<OpenedFile> hold_no_follow(const std::string& path) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
#ifdef O_PATH
    // O_PATH names the file without opening it for reading, so it needs no read permission and
    // does not wake a device or wait on a FIFO. A link at the end is held itself and shows as a
    // link in the status.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errors::fail_errno(errno, "open " + path);
    return stat_opened(fd, path);
#else
    OpenedFile looked;
    if (::lstat(path.c_str(), &looked.status) != 0) return errors::fail_errno(errno, "inspect " + path);
    // Other kinds, links among them, come back with their status but without a descriptor, since
    // opening them could block or have side effects.
    if (!S_ISREG(looked.status.st_mode) && !S_ISBLK(looked.status.st_mode)) return looked;
    auto opened = open_no_follow(path, O_RDONLY | O_NOCTTY);
    // The file may have been swapped between lstat and open; the same device and inode show that
    // the status looked at belongs to the file opened.
    if (opened && (opened->status.st_dev != looked.status.st_dev || opened->status.st_ino != looked.status.st_ino)) {
        return errors::fail(errors::make(IoErrorKind::InvalidData, "changed while opened: " + path));
    }
    return opened;
#endif
}

// Turns a held file into one that can be read, without going through its path again, so a rename
// since then does not matter.
IoResult<OpenedFile> reopen_for_reading(const OpenedFile& held) {
    if (!S_ISREG(held.status.st_mode) && !S_ISBLK(held.status.st_mode)) {
        return invalid("only a regular file or a block device is opened for reading");
    }
    if (!held.fd) return invalid("nothing is held");
#ifdef O_PATH
    // Opening this entry reaches the held file itself and checks read permission now. O_NOFOLLOW
    // must stay out, as the entry is itself a link. It needs /proc to be mounted.
    const std::string through = "/proc/self/fd/" + std::to_string(held.fd.get());
    const int fd = ::open(through.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
#else
    // Here the held descriptor was already opened for reading, so a duplicate is enough; the two
    // share one file position.
    const int fd = ::fcntl(held.fd.get(), F_DUPFD_CLOEXEC, 0);
#endif
    if (fd < 0) return errors::fail_errno(errno, "open for reading");
    auto opened = stat_opened(fd, "the held file");
    if (opened && (opened->status.st_dev != held.status.st_dev || opened->status.st_ino != held.status.st_ino)) {
        return errors::fail(errors::make(IoErrorKind::InvalidData, "another file was reached through the held one"));
    }
    return opened;
}

// As the name is a single component, O_NOFOLLOW covers the whole lookup, unlike with a path.
IoResult<OpenedFile> open_no_follow_at(int dir_fd, const std::string& name, int flags) {
    if (auto ok = check_name(name); !ok) return errors::fail(ok.error());
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return invalid("open cannot create: " + name);
    int fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errors::fail_errno(errno, "open " + name);
    return stat_opened(fd, name);
}

IoResult<UniqueFd> create_exclusive_at(int dir_fd, const std::string& name, mode_t mode, int flags) {
    if (auto ok = check_name(name); !ok) return errors::fail(ok.error());
    int fd = ::openat(dir_fd, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errors::fail_errno(errno, "create " + name);
    return UniqueFd(fd);
}

IoResult<struct stat> status_no_follow_at(int dir_fd, const std::string& name) {
    if (auto ok = check_name(name); !ok) return errors::fail(ok.error());
    struct stat status {};
    // A link is described itself, not what it leads to, so callers can tell it from a regular
    // file.
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errors::fail_errno(errno, "stat " + name);
    return status;
}

IoResult<struct stat> status_no_follow(const std::string& path) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errors::fail_errno(errno, "stat " + path);
    return status;
}

IoResult<void> rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (auto ok = check_name(from); !ok) return errors::fail(ok.error());
    if (auto ok = check_name(to); !ok) return errors::fail(ok.error());
    // Replaces an existing target, unlike rename_no_replace. Nothing is synced here; a rename that
    // must survive a crash needs a sync of the directory as well.
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return errors::fail_errno(errno, "rename " + from);
    return {};
}

IoResult<void> unlink_at(int dir_fd, const std::string& name) {
    if (auto ok = check_name(name); !ok) return errors::fail(ok.error());
    // Without AT_REMOVEDIR a directory is refused, and a link is removed without touching what it
    // leads to.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return errors::fail_errno(errno, "unlink " + name);
    return {};
}

namespace {

// Empties the directory from the bottom up and then removes it. The first error ends the work, and
// what was removed before it stays removed.
IoResult<void> remove_tree_below(int dir_fd, const std::string& name, std::size_t depth_left,
                                 const struct stat* expected = nullptr) {
    // A link put in the directory's place makes this fail instead of leading the removal into
    // another tree.
    const int raw = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return errors::fail_errno(errno, "open " + name);
    UniqueFd directory(raw);
    if (expected) {
        struct stat opened {};
        if (::fstat(directory.get(), &opened) != 0) return errors::fail_errno(errno, "inspect " + name);
        // Compared on the opened descriptor and before anything is removed, so a directory swapped
        // in under the same name keeps its contents.
        if (opened.st_dev != expected->st_dev || opened.st_ino != expected->st_ino) {
            return errors::fail(errors::make(IoErrorKind::Other, "The directory " + name + " was replaced"));
        }
    }
    // The listing reads through its own descriptor, so that closing it leaves `directory` open.
    const int listing_fd = ::dup(directory.get());
    if (listing_fd < 0) return errors::fail_errno(errno, "list " + name);
    // From here closedir also closes listing_fd; only when fdopendir fails must it be closed by
    // hand.
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        const int error = errno;
        ::close(listing_fd);
        return errors::fail_errno(error, "list " + name);
    }
    std::vector<std::pair<std::string, bool>> entries;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string child = entry->d_name;
        if (child == "." || child == "..") continue;
        struct stat status {};
        if (::fstatat(directory.get(), child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::closedir(listing);
            return errors::fail_errno(error, "inspect " + child);
        }
        // The entries are collected first, so nothing is removed while readdir is still running,
        // and the listing is closed before going deeper, which leaves one open descriptor per
        // level.
        entries.emplace_back(child, S_ISDIR(status.st_mode));
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    const int listing_error = errno;
    ::closedir(listing);
    if (listing_error != 0) return errors::fail_errno(listing_error, "list " + name);
    for (const auto& [child, is_directory] : entries) {
        if (is_directory) {
            // Limits both the recursion and the descriptors held open. With a limit of 0 a
            // directory of plain files can be removed, but one with a subdirectory cannot.
            if (depth_left == 0) return errors::fail(errors::make(IoErrorKind::Other, "The directory tree is too deep to remove"));
            if (auto removed = remove_tree_below(directory.get(), child, depth_left - 1); !removed) return removed;
        } else if (::unlinkat(directory.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
            return errors::fail_errno(errno, "unlink " + child);
        }
    }
    // Works only on an empty directory, so an entry added since the listing makes this fail with
    // DirectoryNotEmpty instead of being lost.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return errors::fail_errno(errno, "remove " + name);
    return {};
}

}  // namespace

IoResult<void> remove_tree_at(int dir_fd, const std::string& name, std::size_t max_depth) {
    if (auto ok = check_name(name); !ok) return errors::fail(ok.error());
    return remove_tree_below(dir_fd, name, max_depth);
}

// `expected` is an earlier status of the directory. Only the top directory is compared with it;
// those below are taken as they are found.
IoResult<void> remove_same_tree_at(int dir_fd, const std::string& name, const struct stat& expected,
                                   std::size_t max_depth) {
    if (auto ok = check_name(name); !ok) return errors::fail(ok.error());
    return remove_tree_below(dir_fd, name, max_depth, &expected);
}

IoResult<OpenedFile> open_directory(const std::string& path) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    // Only the last component must not be a link; open_directory_without_links refuses them along
    // the whole path.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errors::fail_errno(errno, "open directory " + path);
    return stat_opened(fd, path);
}

namespace {

#ifdef O_PATH
// With O_PATH a folder on the way needs only search permission, not permission to list it.
constexpr int kFolderAccess = O_PATH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif
constexpr int kFolderFlags = kFolderAccess | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder `folders` (absolute) leads to, reached from "/" one folder at a time, none of them a
// link. ".." steps up from the folder reached so far where `climb` allows it; `whole` names the
// path in errors.
IoResult<UniqueFd> walk_folders(std::string_view folders, bool climb, const std::string& whole) {
    const int fd = ::open("/", kFolderFlags);
    if (fd < 0) return errors::fail_errno(errno, "open directory " + whole);
    UniqueFd current(fd);
    while (!folders.empty()) {
        const std::size_t slash = folders.find('/');
        const std::string name(folders.substr(0, slash));
        // Takes the name and its slash off the front: "/a//b" gives "", "a", "" and "b", and the
        // empty ones are skipped.
        folders.remove_prefix(slash == std::string_view::npos ? folders.size() : slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == ".." && !climb) return invalid("a path that climbs with \"..\" is not followed: " + whole);
        // Each call looks up a single component, so O_NOFOLLOW applies to every folder on the way,
        // not just the last.
        const int next = ::openat(current.get(), name.c_str(), kFolderFlags);
        // A link is refused whichever way the system words it: ELOOP, or ENOTDIR for O_PATH.
        if (next < 0) return errors::fail_errno(errno == ELOOP ? ENOTDIR : errno, "open directory " + whole);
        // The old folder is closed only now, since the lookup above started from it.
        current.reset(next);
    }
    return current;
}

}  // namespace

IoResult<OpenedFile> open_directory_without_links(const std::string& path) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    if (path.front() != '/') return invalid("a relative path is not followed: " + path);
    auto reached = walk_folders(path, false, path);
    if (!reached) return errors::fail(std::move(reached.error()));
    // Where O_PATH exists, the descriptor serves as a starting point for the functions that take a
    // directory descriptor, but it cannot be listed or synced itself.
    return stat_opened(reached->release(), path);
}

// Like hold_no_follow, but a link in any folder before the last component is refused too, while
// ".." is allowed.
IoResult<OpenedFile> hold_without_links(const std::string& path) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    if (path.front() != '/') return invalid("a relative path is not followed: " + path);
    std::string_view folders = path;
    while (folders.size() > 1 && folders.back() == '/') folders.remove_suffix(1);
    // "/a/b/" has become "/a/b" and splits into "/a/" and "b"; "/" splits into "/" and an empty
    // name, which means the root itself.
    const std::size_t slash = folders.rfind('/');
    const std::string last(folders.substr(slash + 1));
    folders = folders.substr(0, slash + 1);
    auto folder = walk_folders(folders, true, path);
    if (!folder) return errors::fail(std::move(folder.error()));
    if (last.empty()) return stat_opened(folder->release(), path);
#ifdef O_PATH
    const int fd = ::openat(folder->get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errors::fail_errno(errno, "open " + path);
    return stat_opened(fd, path);
#else
    OpenedFile looked;
    if (::fstatat(folder->get(), last.c_str(), &looked.status, AT_SYMLINK_NOFOLLOW) != 0)
        return errors::fail_errno(errno, "inspect " + path);
    // As in hold_no_follow, only files and block devices are opened, here by name from the folder
    // already reached.
    if (!S_ISREG(looked.status.st_mode) && !S_ISBLK(looked.status.st_mode)) return looked;
    const int fd = ::openat(folder->get(), last.c_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errors::fail_errno(errno, "open " + path);
    auto opened = stat_opened(fd, path);
    if (opened && (opened->status.st_dev != looked.status.st_dev || opened->status.st_ino != looked.status.st_ino)) {
        return errors::fail(errors::make(IoErrorKind::InvalidData, "changed while opened: " + path));
    }
    return opened;
#endif
}

IoResult<void> write_whole(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    return write_through_temporary(path, bytes, mode, true);
}

IoResult<void> write_whole(const std::string& path, std::string_view bytes, mode_t mode) {
    return write_through_temporary(path, as_bytes(bytes), mode, true);
}

IoResult<void> write_whole_no_replace(const std::string& path, std::span<const std::uint8_t> bytes,
                                      mode_t mode) {
    // An existing target is left as it is and the call fails.
    return write_through_temporary(path, bytes, mode, false);
}

IoResult<void> write_whole_no_replace(const std::string& path, std::string_view bytes, mode_t mode) {
    return write_through_temporary(path, as_bytes(bytes), mode, false);
}

// Makes names created, renamed or removed in the directory survive a crash; syncing a file alone
// does not promise that for its name.
IoResult<void> sync_directory(const std::string& path) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errors::fail_errno(errno, "open directory " + path);
    UniqueFd dir(fd);
    if (auto ok = sync_all(dir.get()); !ok) return errors::fail(with_context(ok.error(), path));
    return {};
}

// Both names are checked as paths, not as single components, so they may hold slashes.
IoResult<void> rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (auto ok = check_path(from); !ok) return errors::fail(ok.error());
    if (auto ok = check_path(to); !ok) return errors::fail(ok.error());
    // The first call renames in one step and fails if the target exists. The second and third do
    // it in two: link under the new name, then unlink the old one. linkat also fails on an
    // existing target, so neither way overwrites it.
    return detail::rename_no_replace_with(
        [&] {
#if defined(__APPLE__)
            return ::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCL);
#else
            return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE);
#endif
        },
        [&] { return ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0); },
        [&] { ::unlinkat(from_dir, from.c_str(), 0); });
}

IoResult<Pipe> open_pipe() {
    int ends[2];
#if defined(__APPLE__)
    if (::pipe(ends) != 0) return errors::fail_errno(errno, "pipe");
    // Owned before the flags are set, so a failure below closes both ends.
    Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0)
        return errors::fail_errno(errno, "pipe");
    return pipe;
#else
    // The flag is set as the pipe is made, so a program started by another thread at that moment
    // does not inherit the ends.
    if (::pipe2(ends, O_CLOEXEC) != 0) return errors::fail_errno(errno, "pipe");
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
#endif
}

#if defined(__APPLE__)
IoResult<void> sync_all(int fd) { return retry_sync(full_sync, fd, "fsync"); }

// Both syncs do the same here; only the name in the error differs.
IoResult<void> sync_data(int fd) { return retry_sync(full_sync, fd, "fdatasync"); }
#else
IoResult<void> sync_all(int fd) { return retry_sync(::fsync, fd, "fsync"); }

// fdatasync may skip metadata that is not needed to read the data back, such as the modification
// time.
IoResult<void> sync_data(int fd) { return retry_sync(::fdatasync, fd, "fdatasync"); }
#endif

IoResult<std::size_t> read_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    if (auto ok = check_range(offset, buffer.size()); !ok) return errors::fail(ok.error());
    return detail::read_loop(
        [fd](std::uint8_t* data, std::size_t length, std::uint64_t at) {
            // pread leaves the file position alone, and the cast cannot overflow because
            // check_range has passed.
            return ::pread(fd, data, length, static_cast<off_t>(at));
        },
        buffer, offset);
}

IoResult<void> read_exact_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    // read_at reports a file that ends early as a short count, which becomes an error here; the
    // buffer may then be partly filled.
    auto count = read_at(fd, buffer, offset);
    if (!count) return errors::fail(count.error());
    if (*count < buffer.size())
        return errors::fail(errors::make(IoErrorKind::UnexpectedEof,
                                         "end of file after " + std::to_string(*count) + " of " +
                                             std::to_string(buffer.size()) + " bytes"));
    return {};
}

IoResult<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (auto ok = check_range(offset, bytes.size()); !ok) return errors::fail(ok.error());
    return detail::write_loop(
        [fd](const std::uint8_t* data, std::size_t length, std::uint64_t at) {
            return ::pwrite(fd, data, length, static_cast<off_t>(at));
        },
        bytes, offset);
}

IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    // write goes on from the descriptor's own position, so the offset the loop passes is ignored
    // and starts at 0.
    return detail::write_loop(
        [fd](const std::uint8_t* data, std::size_t length, std::uint64_t) { return ::write(fd, data, length); },
        bytes, 0);
}

IoResult<void> write_all(int fd, std::string_view bytes) { return write_all(fd, as_bytes(bytes)); }

IoResult<std::string> read_to_end(int fd, std::optional<std::size_t> max_bytes) {
    constexpr std::size_t chunk = 64 * 1024;
    std::string out;
    for (;;) {
        // With a cap of 100, the first read asks for 101 bytes. If 100 arrive, the next asks for 1
        // and gets the end; if 101 arrive, the cap is exceeded. The size never passes the cap at
        // this point, so the subtraction cannot wrap.
        std::size_t want = chunk;
        // One byte beyond the cap tells "exactly the cap" from "more than the cap".
        if (max_bytes && *max_bytes - out.size() < chunk) want = *max_bytes - out.size() + 1;
        std::size_t old = out.size();
        out.resize(old + want);
        ssize_t got;
        do {
            got = ::read(fd, out.data() + old, want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return errors::fail_errno(errno, "read");
        // Cuts off the part of the enlarged string that the read did not fill.
        out.resize(old + static_cast<std::size_t>(got));
        if (got == 0) break;
        if (max_bytes && out.size() > *max_bytes)
            return errors::fail(errors::make(IoErrorKind::InvalidData,
                                             "more than " + std::to_string(*max_bytes) + " bytes to read"));
    }
    return out;
}

IoResult<void> mkdir_exclusive(const std::string& path, mode_t mode) {
    if (auto ok = check_path(path); !ok) return errors::fail(ok.error());
    // Fails if anything is already there, even a link, so success means the directory is new.
    // Missing parents are not created.
    if (::mkdir(path.c_str(), mode) != 0) return errors::fail_errno(errno, "mkdir " + path);
    return {};
}

IoResult<void> mkdir_exclusive_at(int dir_fd, const std::string& name, mode_t mode) {
    if (auto ok = check_name(name); !ok) return errors::fail(ok.error());
    if (::mkdirat(dir_fd, name.c_str(), mode) != 0) return errors::fail_errno(errno, "mkdir " + name);
    return {};
}

}  // namespace oskavel_core::base::files
