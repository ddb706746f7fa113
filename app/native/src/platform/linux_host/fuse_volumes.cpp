/*
 * Finds the one ntfs-3g process serving a mount, recovers the options it was started with, and
 * holds that process so a caller can tell when it has let go of the device. served_by_ntfs3g
 * checks the program's path, scans the proc folder for processes that run that file and hold the
 * device, and passes a sole match to driver_options. Its result carries a bare process number, so
 * hold_driver repeats the look and the judgement before returning a hold. That hold must be taken
 * before the unmount and then goes to wait_for_driver_end. Doubt at a step ends in a refusal or an
 * empty result, not a guess.
 */
#include "platform/linux_host/fuse_volumes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::linux_host::fuse_volumes {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

namespace {

bool all_of(std::string_view word, auto allowed) { return std::all_of(word.begin(), word.end(), allowed); }

// An empty word is refused explicitly, because all_of is true for one. The length bound keeps the
// later stoul and stol calls to at most ten digits.
bool digits(std::string_view word, std::size_t most, char highest = '9') {
    return !word.empty() && word.size() <= most && all_of(word, [&](char c) { return c >= '0' && c <= highest; });
}

// A status on a path under /proc that never waits on a filesystem: a process's executable or
// open file may lie on a FUSE volume whose driver does not answer, and only cached attributes
// are asked for.
std::optional<struct statx> cached_status(const std::string& path) {
    struct statx status {};
    // Without AT_SYMLINK_NOFOLLOW the call follows the link, so for /proc/PID/exe it describes the
    // executable itself.
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &status) != 0) return std::nullopt;
    return status;
}

// Inode numbers repeat across filesystems, so the device must match too. statx gives it as a major
// and minor pair, which is packed again to compare with st_dev.
bool same_file(const struct statx& a, const struct stat& b) {
    return ::makedev(a.stx_dev_major, a.stx_dev_minor) == b.st_dev && a.stx_ino == b.st_ino;
}

std::optional<std::string> read_small(const std::string& path) {
    auto opened = files::open_no_follow(path);
    if (!opened) return std::nullopt;
    auto bytes = files::read_to_end(opened->fd.get(), 65536);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Neighbouring separators give an empty part, but a trailing one does not: "a,,b," gives "a", ""
// and "b". Empty input gives no parts. Callers skip empty parts where they carry no meaning.
std::vector<std::string> split(std::string_view bytes, char separator) {
    std::vector<std::string> parts;
    while (!bytes.empty()) {
        const auto at = bytes.find(separator);
        parts.emplace_back(bytes.substr(0, at));
        if (at == std::string_view::npos) break;
        bytes.remove_prefix(at + 1);
    }
    return parts;
}

// The process's four user ids from its status; none when it cannot be read.
std::optional<std::array<uid_t, 4>> user_ids(const std::string& process) {
    const auto status = read_small(process + "/status");
    if (!status) return std::nullopt;
    for (const auto& line : split(*status, '\n')) {
        if (!line.starts_with("Uid:")) continue;
        std::array<uid_t, 4> ids{};
        std::size_t count = 0;
        // For "Uid:\t1000\t0\t0\t0" the text after the colon starts with a tab, so the first part
        // is empty and is skipped, leaving 1000, 0, 0, 0.
        for (const auto& field : split(line.substr(4), '\t')) {
            if (field.empty()) continue;
            // The count is tested before the write below, so a fifth field gives none instead of
            // running past the array.
            if (count == ids.size() || !digits(field, 10)) return std::nullopt;
            ids[count++] = static_cast<uid_t>(std::stoul(field));
        }
        if (count == ids.size()) return ids;
    }
    return std::nullopt;
}

// Whether the process holds the block device open.
bool holds_device(const std::string& process, dev_t device) {
    const std::string folder = process + "/fd";
    DIR* listing = ::opendir(folder.c_str());
    // A descriptor folder that cannot be opened, because the process ended or belongs to another
    // user, counts as not holding the device.
    if (listing == nullptr) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        struct statx status {};
        const std::string link = folder + "/" + entry->d_name;
        // A descriptor may be closed between the listing and this call; it is skipped and the
        // search goes on.
        if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &status) != 0) continue;
        // stx_rdev is the device a node stands for, while stx_dev would be the filesystem the node
        // lies on. Comparing numbers finds the device under whatever path it was opened.
        if (S_ISBLK(status.stx_mode) && ::makedev(status.stx_rdev_major, status.stx_rdev_minor) == device) {
            held = true;
            break;
        }
    }
    ::closedir(listing);
    return held;
}

// Whether the process at `process` runs the program and holds the device.
bool drives(const std::string& process, const struct stat& program, dev_t device) {
    const auto exe = cached_status(process + "/exe");
    // The executable is compared first, so the descriptor folder is walked only for processes that
    // run the program.
    return exe && same_file(*exe, program) && holds_device(process, device);
}

// Whether the held process has ended.
bool ended(const files::UniqueFd& held) {
    // A process descriptor becomes readable when its process ends. The zero timeout makes this a
    // check without waiting, and a failing poll also counts as ended, so look_at then refuses.
    pollfd watched{.fd = held.get(), .events = POLLIN, .revents = 0};
    return ::poll(&watched, 1, 0) != 0;
}

// A process that runs the program and holds the device, as /proc shows it, and a hold on it taken
// before anything is read: the number cannot name another process meanwhile, so that the owner and
// the command line read are that very process's. None when it is not such a process or ended.
struct Looked {
    Daemon daemon;
    files::UniqueFd held;
};
std::optional<Looked> look_at(const Settings& settings, pid_t pid, const struct stat& program, dev_t device) {
    Looked looked;
    looked.held = files::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!looked.held) return std::nullopt;
    const std::string process = settings.proc + "/" + std::to_string(pid);
    if (!drives(process, program, device)) return std::nullopt;
    const auto ids = user_ids(process);
    const auto cmdline = read_small(process + "/cmdline");
    // The check for an end must follow the reads: a process still running here has kept its number
    // throughout, so what was read under that number is its own.
    if (!ids || !cmdline || ended(looked.held)) return std::nullopt;
    looked.daemon.pid = pid;
    looked.daemon.runs_program = true;
    looked.daemon.uids = *ids;
    std::string_view args = *cmdline;
    if (args.ends_with('\0')) args.remove_suffix(1);
    looked.daemon.argv = split(args, '\0');
    return looked;
}

}  // namespace

// Walks the path from the root down, so "/usr/bin/ntfs-3g" has "/", "/usr", "/usr/bin" and the
// file examined in turn. The first failing part gives the reason; none means the path passed.
std::optional<std::string> untrusted_program(const std::string& path) {
    if (!paths::is_absolute(path)) return path + " is not an absolute path";
    const auto parts = paths::components(path);
    std::string here;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") return path + " climbs out of a folder";
        here = parts[i] == "/" ? "/" : (here == "/" ? "/" : here + "/") + std::string(parts[i]);
        struct stat status {};
        // lstat does not follow links, so a link is neither a folder nor a regular file and fails
        // the type test below.
        if (::lstat(here.c_str(), &status) != 0) return here + " cannot be examined";
        const bool last = i + 1 == parts.size();
        if (last ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode))
            return here + (last ? " is not a regular file" : " is not a folder");
        if (status.st_uid != 0) return here + " is not owned by the administrator";
        // Folders are tested as well as the file, since whoever can write a folder can replace
        // what it contains. Mode 0755 passes; 0775 is refused for its group write bit.
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return here + " can be changed by other users";
    }
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> driver_options(const Daemon& daemon) {
    if (!daemon.runs_program) return std::unexpected("whose driver is not the system's ntfs-3g");
    // All four ids are needed: a set-user-id start by user 1000 has effective id 0 but real id
    // 1000. The message names the real one.
    for (uid_t id : daemon.uids)
        if (id != 0)
            return std::unexpected("whose driver was started by user " + std::to_string(daemon.uids[0]) +
                                   ", not by the administrator, so its options cannot be trusted to mount it again");
    const std::string unread = "whose driver was started with arguments that cannot be read back";
    std::vector<std::string> words;
    std::size_t positional = 0;
    for (std::size_t i = 1; i < daemon.argv.size(); ++i) {
        const std::string& arg = daemon.argv[i];
        // For "ntfs-3g -o rw,uid=1000 /dev/sdb1 /mnt" this collects "rw" and "uid=1000" and counts
        // two positional arguments. An "-o" with nothing after it falls to the next branch and is
        // refused, as is any other word starting with a dash.
        if (arg == "-o" && i + 1 < daemon.argv.size()) {
            for (auto& word : split(daemon.argv[++i], ',')) words.push_back(std::move(word));
        } else if (arg.starts_with("-") || ++positional > 2) {
            return std::unexpected(unread);
        }
    }
    if (positional != 2) return std::unexpected(unread);
    std::vector<std::string> options;
    for (const auto& word : words) {
        if (word.empty()) continue;
        // Read-only and the restrictions are the mount's, as the mount table keeps them.
        const bool mount_flag = word == "ro" || word == "rw" ||
                                std::find(std::begin(volumes::tools::mount_restrictions),
                                          std::end(volumes::tools::mount_restrictions),
                                          word) != std::end(volumes::tools::mount_restrictions);
        if (mount_flag) continue;
        // One refused option refuses the whole volume; dropping it instead would bring the volume
        // back mounted differently.
        if (auto why = volumes::tools::mount_option_refusal(ntfs3g_type, word))
            return std::unexpected("with the option " + text::utf8_lossy(word) +
                                   ", which cannot be given back when it is mounted again (" + *why + ")");
        if (std::find(options.begin(), options.end(), word) == options.end()) options.push_back(word);
    }
    return options;
}

std::expected<Served, std::string> served_by_ntfs3g(const mount_table::Mount& mount, const Settings& settings) {
    // For "fuseblk" the mount's device number is that of the block device, which the search below
    // compares with open descriptors.
    if (mount.fstype != "fuseblk")
        return std::unexpected("that is not on a block device, which cannot be mounted again automatically");
    if (auto why = untrusted_program(settings.program))
        return std::unexpected("whose driver " + settings.program + " cannot be run by the administrator: " + *why);
    struct stat program {};
    if (::stat(settings.program.c_str(), &program) != 0)
        return std::unexpected("whose driver " + settings.program + " cannot be examined");
    const dev_t device = ::makedev(mount.major, mount.minor);

    std::vector<Daemon> found;
    DIR* listing = ::opendir(settings.proc.c_str());
    if (listing == nullptr) return std::unexpected("whose driver could not be looked for");
    while (const dirent* entry = ::readdir(listing)) {
        if (!digits(entry->d_name, 10)) continue;
        // A first look without a hold, which most processes fail.
        if (!drives(settings.proc + "/" + entry->d_name, program, device)) continue;
        // Gone meanwhile: no driver of this mount.
        if (auto looked = look_at(settings, static_cast<pid_t>(std::stol(entry->d_name)), program, device))
            found.push_back(std::move(looked->daemon));
    }
    ::closedir(listing);
    if (found.empty())
        return std::unexpected("whose driver is not the system's ntfs-3g or could not be found, so it cannot be "
                               "mounted again automatically");
    // With two matches nothing here tells whose options belong to the mount, so neither is judged.
    if (found.size() > 1) return std::unexpected("held by more than one driver");
    auto options = driver_options(found.front());
    if (!options) return std::unexpected(std::move(options.error()));
    // The holds taken during the scan are already closed, so this number may go stale; hold_driver
    // looks again for that reason.
    return Served{found.front().pid, std::move(*options)};
}

files::UniqueFd hold_driver(const mount_table::Mount& mount, const Served& served, const Settings& settings) {
    // Looked at again under a hold of its own: the number may name another process by now, and
    // only what was judged is held.
    struct stat program {};
    if (::stat(settings.program.c_str(), &program) != 0) return {};
    auto looked = look_at(settings, served.pid, program, ::makedev(mount.major, mount.minor));
    if (!looked) return {};
    const auto options = driver_options(looked->daemon);
    // The options are compared in order as well as content, so a driver started differently under
    // the same number gives an empty hold.
    if (!options || *options != served.options) return {};
    return std::move(looked->held);
}

bool wait_for_driver_end(const files::UniqueFd& held, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so interruptions do not lengthen the wait: with a limit of 5000
    // ms and a signal after 2000, the next poll waits about 3000.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd watched{.fd = held.get(), .events = POLLIN, .revents = 0};
        // The remaining time is kept at zero or above because poll takes a negative timeout as
        // waiting without end.
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        // Only an interrupted poll is retried. Another error returns false, so false means the end
        // was not seen, not that the driver surely still runs.
        if (errno != EINTR) return false;
    }
}

}  // namespace oskavel_desktop::linux_host::fuse_volumes
