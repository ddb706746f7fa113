#include "found_files/recover.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_core::found_files::recover {

namespace errors = base::errors;
namespace files = base::files;
namespace paths = base::paths;
namespace text = base::text;
using errors::IoErrorKind;

namespace {

constexpr std::string_view kFallbackName = "Recovered file";
constexpr std::string_view kPartialSuffix = ".oskavel-partial";
// What POSIX promises at least, and what the usual file systems allow.
constexpr std::size_t kDefaultNameMax = 255;

// The longest name the directory's file system accepts, in bytes. A file system that will not
// say, or names a limit too short for a shortened partial name, gets the usual one.
std::size_t name_max_of(const std::string& directory) {
    const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return limit < 64 ? kDefaultNameMax : static_cast<std::size_t>(limit);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

errors::IoError cancelled() { return errors::make(IoErrorKind::Interrupted, "recovery cancelled"); }

constexpr std::string_view kOverLimit = "the file is larger than the space allowed for it";

errors::IoError over_limit() { return errors::make(IoErrorKind::StorageFull, std::string(kOverLimit)); }

bool is_cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// Whether `path` still names the file open on `fd`.
bool names_file(const std::string& path, int fd) {
    struct stat at_path {};
    struct stat opened {};
    return ::lstat(path.c_str(), &at_path) == 0 && ::fstat(fd, &opened) == 0 && at_path.st_dev == opened.st_dev &&
           at_path.st_ino == opened.st_ino;
}

// Removes a partial file another attempt left behind, but only one that no running copy holds:
// every copy keeps its partial file locked until the file has its final name.
void remove_stale_partial(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        names_file(path, fd)) {
        ::unlink(path.c_str());
    }
    ::close(fd);
}

}  // namespace

bool exceeded_byte_limit(const errors::IoError& error) {
    return error.kind == IoErrorKind::StorageFull && error.os_code == 0 && error.message == kOverLimit;
}

IoResult<void> reject_destination_inside_source(const std::optional<std::string>& source_root,
                                                const std::string& destination) {
    if (source_root && paths::starts_with(destination, *source_root)) {
        return errors::fail(
            errors::make(IoErrorKind::InvalidInput, "recovery destination cannot be inside the scanned source"));
    }
    return {};
}

IoResult<RecoverySession> RecoverySession::create(const std::string& destination,
                                                  const std::optional<std::string>& source_root) {
    std::optional<std::string> source;
    if (source_root) {
        auto canonical = paths::canonicalize(*source_root);
        if (!canonical) return errors::fail(std::move(canonical.error()));
        source = std::move(*canonical);
    }

    std::string absolute = destination;
    if (!paths::is_absolute(absolute)) {
        std::vector<char> cwd(4096);
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) return errors::fail_errno(errno);
            cwd.resize(cwd.size() * 2);
        }
        absolute = paths::join(cwd.data(), absolute);
    }

    // The nearest ancestor that exists, made canonical, with the missing names put back.
    std::vector<std::string> missing;  // deepest first
    std::string probe = absolute;
    std::string ancestor;
    for (;;) {
        if (exists(probe)) {
            auto canonical = paths::canonicalize(probe);
            if (!canonical) return errors::fail(std::move(canonical.error()));
            ancestor = std::move(*canonical);
            break;
        }
        const auto name = paths::file_name(probe);
        const auto parent = paths::parent(probe);
        if (!name || !parent || parent->empty()) {
            return errors::fail(errors::make(IoErrorKind::InvalidInput, "destination has no existing ancestor"));
        }
        missing.emplace_back(*name);
        probe = std::string(*parent);
    }
    std::string resolved = ancestor;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved = paths::join(resolved, *it);

    if (auto inside = reject_destination_inside_source(source, resolved); !inside) return errors::fail(inside.error());

    // Create what is missing, top down; a directory that appears meanwhile is fine, anything
    // else in the way is not.
    std::string built = ancestor;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        built = paths::join(built, *it);
        if (::mkdir(built.c_str(), 0777) == 0) continue;
        const int code = errno;
        struct stat status {};
        if (code != EEXIST || ::stat(built.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return errors::fail_errno(code);
        }
    }

    auto canonical = paths::canonicalize(resolved);
    if (!canonical) return errors::fail(std::move(canonical.error()));
    struct stat status {};
    if (::stat(canonical->c_str(), &status) != 0) return errors::fail_errno(errno);
    if (!S_ISDIR(status.st_mode)) {
        return errors::fail(errors::make(IoErrorKind::InvalidInput, "recovery destination must be a directory"));
    }
    if (auto inside = reject_destination_inside_source(source, *canonical); !inside) return errors::fail(inside.error());
    const std::size_t name_max = name_max_of(*canonical);
    return RecoverySession(std::move(*canonical), name_max);
}

IoResult<std::string> RecoverySession::choose_name(const std::string& base_name) {
    std::uint32_t& counter = used_names_[base_name];
    // A name longer than the destination allows cannot be kept; it is numbered and shortened.
    if (counter == 0 && base_name.size() <= name_max_) {
        const std::string plain = paths::join(destination_, base_name);
        if (!exists(plain)) {
            counter = 1;
            return plain;
        }
    }
    const auto raw_stem = paths::file_stem(base_name);
    const std::string stem =
        raw_stem && text::is_valid_utf8(*raw_stem) ? std::string(*raw_stem) : std::string(kFallbackName);
    std::optional<std::string> extension;
    if (auto raw = paths::extension(base_name); raw && text::is_valid_utf8(*raw)) extension = std::string(*raw);

    std::uint32_t number = counter < 2 ? 1 : counter;
    for (;;) {
        const std::string marker = " (recovered " + std::to_string(number) + ")";
        const std::string ending = extension ? marker + "." + *extension : marker;
        std::string name;
        if (stem.size() + ending.size() <= name_max_) {
            name = stem + ending;
        } else if (ending.size() < name_max_) {
            // Too long with its number: the stem gives way, the number and extension stay.
            name = std::string(text::truncate_bytes(stem, name_max_ - ending.size())) + ending;
        } else {
            // An "extension" that leaves no room for any stem is cut along with the stem.
            name = std::string(text::truncate_bytes(stem + "." + *extension, name_max_ - marker.size())) + marker;
        }
        const std::string candidate = paths::join(destination_, name);
        const bool last = number == std::numeric_limits<std::uint32_t>::max();
        if (!last) ++number;
        if (!exists(candidate)) {
            counter = number;
            return candidate;
        }
        if (last) {
            counter = number;
            return errors::fail(errors::make(IoErrorKind::AlreadyExists,
                                             "every numbered name for " + text::utf8_lossy(base_name) + " is taken"));
        }
    }
}

std::string RecoverySession::partial_path(const std::string& final_name) const {
    const std::string shown = text::is_valid_utf8(final_name) ? final_name : std::string("recovered");
    // Built in steps: g++ 12 misjudges "." + std::string&& (-Wrestrict).
    std::string name(".");
    name += shown;
    name += kPartialSuffix;
    if (name.size() > name_max_) {
        // A long name is shortened; a tag of the whole name keeps two long names that begin
        // alike from meeting at one partial file, and the same name always at the same one.
        const auto digest = base::digest::sha256(final_name);
        std::string tag("~");
        tag += base::digest::hex_lower(std::span<const std::uint8_t>(digest).first(8));
        const std::size_t room = name_max_ - 1 - tag.size() - kPartialSuffix.size();
        name.resize(1);  // keep the leading "."
        name += text::truncate_bytes(shown, room);
        name += tag;
        name += kPartialSuffix;
    }
    return paths::join(destination_, name);
}

IoResult<models::RecoveredFile> RecoverySession::recover(const models::RecoveryItem& item,
                                                         const std::atomic<bool>* cancel,
                                                         std::optional<std::uint64_t> max_bytes, NameSync name_sync) {
    const auto source_name = paths::file_name(item.source_path);
    const std::string base_name = source_name && !source_name->empty() ? std::string(*source_name)
                                                                         : std::string(kFallbackName);
    auto final_path = choose_name(base_name);
    if (!final_path) return errors::fail(std::move(final_path.error()));

    if (!item.recoverable) {
        return errors::fail(errors::make(IoErrorKind::PermissionDenied, "item is not marked recoverable"));
    }
    const errors::IoError not_regular =
        errors::make(IoErrorKind::InvalidInput, "recovery source must be a regular file, not a link");
    // Judged before any open: opening a socket fails with a system error that hides what it is,
    // and opening a device or terminal is not free of effects.
    struct stat listed {};
    if (::lstat(item.source_path.c_str(), &listed) != 0) return errors::fail_errno(errno);
    if (!S_ISREG(listed.st_mode)) return errors::fail(not_regular);
    // One open, never through a link and never waiting on a FIFO; only that object is copied.
    auto source = files::open_no_follow(item.source_path);
    if (!source) {
        if (source.error().os_code == ELOOP) return errors::fail(not_regular);
        return errors::fail(std::move(source.error()));
    }
    if (!S_ISREG(source->status.st_mode)) return errors::fail(not_regular);
    if (max_bytes && static_cast<std::uint64_t>(source->status.st_size) > *max_bytes) return errors::fail(over_limit());

    const std::string partial = partial_path(std::string(*paths::file_name(*final_path)));
    auto created = files::create_exclusive(partial, 0666, O_WRONLY);
    if (!created) {
        if (created.error().os_code == EEXIST) remove_stale_partial(partial);
        return errors::fail(std::move(created.error()));
    }
    files::UniqueFd out = std::move(*created);
    // Held until the copy has its final name, so that no other attempt takes it for a leftover.
    if (::flock(out.get(), LOCK_EX | LOCK_NB) != 0 || !names_file(partial, out.get())) {
        // Another attempt removed it in the instant before the lock: the path is not ours.
        return errors::fail(errors::make(IoErrorKind::Interrupted,
                                         "the partial copy was removed by another recovery before it was locked"));
    }
    auto abandon = [&](errors::IoError error) -> IoResult<models::RecoveredFile> {
        ::unlink(partial.c_str());
        out.reset();
        return errors::fail(std::move(error));
    };

    if (is_cancelled(cancel)) return abandon(cancelled());
    // One buffer for the session, and transfers small enough to stay in the processor's cache: a
    // fresh 1 MiB buffer per file, or 1 MiB transfers, cost more than the copying itself. The
    // cancel flag is still read once per 1 MiB chunk.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kTransferSize);
    std::uint64_t copied = 0;
    std::uint64_t since_check = 0;
    for (;;) {
        ssize_t got;
        do {
            got = ::read(source->fd.get(), buffer_.get(), kTransferSize);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return abandon(errors::from_errno(errno));
        if (got == 0) break;
        const auto count = static_cast<std::uint64_t>(got);
        // A file that grew since it was measured stops before the limit is crossed.
        if (max_bytes && count > *max_bytes - copied) return abandon(over_limit());
        if (auto written = files::write_all(out.get(), std::span<const std::uint8_t>(buffer_.get(), static_cast<std::size_t>(got)));
            !written) {
            return abandon(std::move(written.error()));
        }
        copied = count > std::numeric_limits<std::uint64_t>::max() - copied ? std::numeric_limits<std::uint64_t>::max()
                                                                            : copied + count;
        since_check += count;
        if (since_check >= kCopyChunk) {
            since_check = 0;
            if (is_cancelled(cancel)) return abandon(cancelled());
        }
    }
    if (auto synced = files::sync_all(out.get()); !synced) return abandon(std::move(synced.error()));
    if (is_cancelled(cancel)) return abandon(cancelled());

    // A file that appeared at the chosen name meanwhile is never replaced: the copy takes the
    // next free name instead.
    for (;;) {
        auto renamed = files::rename_no_replace(AT_FDCWD, partial, AT_FDCWD, *final_path);
        if (renamed) break;
        if (renamed.error().os_code != EEXIST) return abandon(std::move(renamed.error()));
        final_path = choose_name(base_name);
        if (!final_path) return abandon(std::move(final_path.error()));
    }
    out.reset();
    // The new name must survive a power loss before the copy is reported done.
    if (name_sync == NameSync::Immediate) {
        if (auto synced = sync_names(); !synced) return errors::fail(std::move(synced.error()));
    }
    return models::RecoveredFile{item.id, text::utf8_lossy(*final_path), copied};
}

IoResult<void> RecoverySession::sync_names() { return files::sync_directory(destination_); }

}  // namespace oskavel_core::found_files::recover
