/*
 * Turns a requested PhotoRec run into a checked one, and that into the arguments that start it.
 * prepare_job resolves the source, then the output, compares them on resolved paths, creates the
 * directory if asked and checks it again, and last builds the command string. The first failure
 * ends the work and comes back as a PhotoRecError. The resulting PreparedJob then supplies the
 * invocation and opens the run's files, by bare name inside a held directory or by full path
 * without one.
 */
#include "engines/photorec/job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_core::engines::photorec {

namespace paths = base::paths;
namespace errors = base::errors;

namespace {

constexpr const char* kOutput = "output directory";

// Compares with the ASCII digits directly, so the locale plays no part and bytes of a multi-byte
// character are simply not digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The metadata of `path` (links followed), or the errno.
std::expected<struct stat, int> status_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(errno);
    return status;
}

// Refuses an output that is, or lies inside, one of the source's volumes.
PhotoRecResult<void> check_volume_roots(const PhotoRecJob& job, const std::string& output) {
    for (const auto& root : job.source_volume_roots) {
        if (!paths::is_absolute(root)) return std::unexpected(invalid_path("source volume root", root, "path must be absolute"));
        auto canonical = paths::canonicalize(root);
        if (!canonical) return std::unexpected(io_error(root, "resolve source volume root", canonical.error()));
        // The root is resolved first because the output is built from resolved paths. On macOS a
        // root given as /tmp/x resolves to /private/tmp/x, and comparing the unresolved spelling
        // would miss an output below it.
        if (paths::starts_with(output, *canonical))
            return std::unexpected(invalid_path(kOutput, output, "output is inside a source volume"));
    }
    return {};
}

// Brings one identifier to the form used in the command string, or returns nothing when it is
// unfit. The comma is not among the allowed characters, so one family cannot split into several
// tokens: " JPG " becomes "jpg", while "jpg,png" is refused.
std::optional<std::string> family_token(const std::string& given) {
    const std::string family = base::text::ascii_lowercase(base::text::trim(given));
    // Measured after trimming, so surrounding blanks do not count towards the 32 characters.
    if (family.empty() || family.size() > 32) return std::nullopt;
    for (char c : family)
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || c == '+' || c == '-' || c == '_')) return std::nullopt;
    // command_list emits these words itself, so a family spelled like one of them could not be
    // told from an instruction.
    for (std::string_view reserved : {"enable", "disable", "fileopt", "options", "everything", "search"})
        if (family == reserved) return std::nullopt;
    return family;
}

}  // namespace

// Judges the spelling alone and does not touch the file system. "/dev/disk4s1" passes; "/dev/disk"
// lacks the disk number and "/dev/disk4s" lacks the number after its s, so both fail.
bool is_valid_macos_device_path_syntax(std::string_view path) {
    if (!base::text::is_valid_utf8(path)) return false;
    std::string_view rest;
    // The offsets 9 and 10 are the lengths of the two prefixes, so rest begins at the disk number.
    if (path.starts_with("/dev/disk")) rest = path.substr(9);
    else if (path.starts_with("/dev/rdisk")) rest = path.substr(10);
    else return false;
    // Drops the leading digits from rest and tells whether there was at least one.
    auto take_digits = [&]() {
        std::size_t n = 0;
        while (n < rest.size() && is_digit(rest[n])) ++n;
        rest.remove_prefix(n);
        return n > 0;
    };
    if (!take_digits()) return false;
    // Each round takes one "s" and its number: "2s1s3" is "s1s3" after the disk number, then "s3",
    // then empty, which is success.
    while (!rest.empty()) {
        if (rest.front() != 's') return false;
        rest.remove_prefix(1);
        if (!take_digits()) return false;
    }
    return true;
}

// Hidden files count as content; only "." and ".." do not. A path that is missing or is no
// directory fails at opendir and is reported as an I/O error, not as an empty directory.
PhotoRecResult<void> ensure_directory_empty(const std::string& path) {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return std::unexpected(io_error(path, "inspect PhotoRec output contents", errors::from_errno(errno)));
    PhotoRecResult<void> result;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) result = std::unexpected(io_error(path, "inspect PhotoRec output contents", errors::from_errno(errno)));
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // One entry settles the answer. The loop is left with break, not return, so that closedir
        // still runs.
        result = std::unexpected(invalid_path(kOutput, path, "directory must be empty for a new PhotoRec job"));
        break;
    }
    ::closedir(directory);
    return result;
}

// PhotoRec reads the tokens in order, and "search" comes last because it starts the carve.
// Partition 2 with corrupted files kept and the families "PNG" and "jpg" gives
// "2,options,keep_corrupted_file,fileopt,everything,disable,jpg,enable,png,enable,wholespace,search".
PhotoRecResult<std::string> PhotoRecJob::command_list() const {
    std::vector<std::string> tokens;
    switch (partition.kind) {
        case PhotoRecPartition::Kind::Automatic: break;
        case PhotoRecPartition::Kind::None: tokens.emplace_back("partition_none"); break;
        case PhotoRecPartition::Kind::Number:
            // Zero is also the field's default, so a Number partition whose number was not set is
            // refused here.
            if (partition.number == 0) return std::unexpected(InvalidJob{"PhotoRec partition numbers are one-based"});
            tokens.push_back(std::to_string(partition.number));
            break;
    }
    if (keep_corrupted_files) {
        tokens.emplace_back("options");
        tokens.emplace_back("keep_corrupted_file");
    }
    tokens.emplace_back("fileopt");
    if (!file_selection.families) {
        tokens.emplace_back("everything");
        tokens.emplace_back("enable");
    } else {
        const auto& families = *file_selection.families;
        // An empty list differs from an absent one: absent enables every family, while empty would
        // disable them all and enable none.
        if (families.empty()) return std::unexpected(InvalidJob{"at least one PhotoRec file family is required"});
        // The limit applies to the list as given, before duplicates merge, so 257 copies of "jpg"
        // are refused.
        if (families.size() > max_file_families)
            return std::unexpected(
                InvalidJob{"at most " + std::to_string(max_file_families) + " PhotoRec file families are allowed"});
        std::set<std::string> chosen;  // byte order, duplicates merged
        for (const auto& given : families) {
            auto token = family_token(given);
            if (!token)
                return std::unexpected(
                    InvalidJob{"invalid PhotoRec file-family identifier: " + base::text::debug_quoted(given)});
            // Tokens are normalised before they are stored, so "JPG" and "jpg" become one entry.
            chosen.insert(std::move(*token));
        }
        // Everything is switched off first, so that PhotoRec's default selection adds nothing to
        // the chosen families.
        tokens.emplace_back("everything");
        tokens.emplace_back("disable");
        for (const auto& family : chosen) {
            tokens.push_back(family);
            tokens.emplace_back("enable");
        }
    }
    tokens.emplace_back(free_space_only ? "freespace" : "wholespace");
    tokens.emplace_back("search");
    std::string joined;
    for (const auto& token : tokens) {
        if (!joined.empty()) joined.push_back(',');
        joined += token;
    }
    return joined;
}

PhotoRecResult<PreparedJob> prepare_job(const PhotoRecJob& job, bool create_directories,
                                        const DeviceNodeMapping& device_nodes) {
    if (!paths::is_absolute(job.source)) return std::unexpected(invalid_path("source", job.source, "path must be absolute"));
    std::string source;
    if (job.source_is_device) {
        if (!is_valid_macos_device_path_syntax(job.source))
            return std::unexpected(invalid_path("source device", job.source,
                                                "macOS device paths must be /dev/diskN or /dev/rdiskN with optional slice suffixes"));
        // The host's node for the disk; on a system with such nodes the path itself.
        const std::string node = device_nodes ? device_nodes(job.source) : job.source;
        // The check above judged only the spelling of the request. Resolving links may lead
        // elsewhere, so the result is examined again below.
        auto canonical = paths::canonicalize(node);
        if (!canonical) return std::unexpected(io_error(node, "resolve PhotoRec source device", canonical.error()));
        auto status = status_of(*canonical);
        if (!status)
            return std::unexpected(io_error(*canonical, "inspect PhotoRec source device", errors::from_errno(status.error())));
        // A mapped node must be the node itself, not a link to something else.
        const bool named_disk = node == job.source ? is_valid_macos_device_path_syntax(*canonical)
                                                   : paths::equal(*canonical, node);
        if (!named_disk)
            return std::unexpected(invalid_path("source device", *canonical, "resolved macOS device path is not a disk device"));
        // macOS presents /dev/diskN as a block device and /dev/rdiskN as a character device, so
        // either type is accepted.
        if (!S_ISBLK(status->st_mode) && !S_ISCHR(status->st_mode))
            return std::unexpected(
                invalid_path("source device", *canonical, "macOS disk source must be a block or character device"));
        source = std::move(*canonical);
    } else {
        auto canonical = paths::canonicalize(job.source);
        if (!canonical) return std::unexpected(io_error(job.source, "resolve PhotoRec source image", canonical.error()));
        auto status = status_of(*canonical);
        if (!status)
            return std::unexpected(io_error(*canonical, "inspect PhotoRec source image", errors::from_errno(status.error())));
        // A device node given without source_is_device stops here, because only the branch above
        // applies the disk checks.
        if (!S_ISREG(status->st_mode))
            return std::unexpected(invalid_path("source", *canonical, "disk-image source must be a regular file"));
        source = std::move(*canonical);
    }

    const std::string& given = job.output_directory;
    if (!paths::is_absolute(given)) return std::unexpected(invalid_path(kOutput, given, "path must be absolute"));
    std::string output;
    // status_of follows links, so a dangling link lands in this branch as well as a path that does
    // not exist.
    if (!status_of(given)) {
        const auto parent = paths::parent(given);
        if (!parent) return std::unexpected(invalid_path(kOutput, given, "path must have an existing parent directory"));
        const auto name = paths::file_name(given);
        if (!name) return std::unexpected(invalid_path(kOutput, given, "path must name a per-job directory"));
        // Only the parent can be resolved, since the directory itself may not exist yet. On macOS
        // /tmp/a/job becomes /private/tmp/a/job when /tmp/a exists.
        auto canonical_parent = paths::canonicalize(*parent);
        if (!canonical_parent)
            return std::unexpected(io_error(*parent, "resolve PhotoRec output parent", canonical_parent.error()));
        output = paths::join(*canonical_parent, *name);
        struct stat present {};
        // lstat also sees a dangling link, which stat reported as missing. Opening it as a
        // directory then fails, and the job is refused before mkdir is tried.
        if (::lstat(output.c_str(), &present) == 0)
            if (auto empty = ensure_directory_empty(output); !empty) return std::unexpected(empty.error());
    } else {
        auto canonical = paths::canonicalize(given);
        if (!canonical) return std::unexpected(io_error(given, "resolve PhotoRec output directory", canonical.error()));
        auto status = status_of(*canonical);
        if (!status)
            return std::unexpected(
                io_error(*canonical, "inspect PhotoRec output directory", errors::from_errno(status.error())));
        if (!S_ISDIR(status->st_mode)) return std::unexpected(invalid_path(kOutput, *canonical, "path is not a directory"));
        if (auto empty = ensure_directory_empty(*canonical); !empty) return std::unexpected(empty.error());
        output = std::move(*canonical);
    }

    if (paths::equal(output, source))
        return std::unexpected(invalid_path(kOutput, output, "output cannot be the PhotoRec source"));
    // Done before anything is created, so a job refused here leaves no new directory on a source
    // volume.
    if (auto inside = check_volume_roots(job, output); !inside) return std::unexpected(inside.error());

    std::string job_directory = output;
    if (create_directories) {
        // Makes the last component only, with the mode narrowed by the umask. If something else
        // creates the path between the two calls, mkdir fails with EEXIST and the job is refused.
        if (!status_of(output) && ::mkdir(output.c_str(), 0777) != 0)
            return std::unexpected(io_error(output, "create PhotoRec output directory", errors::from_errno(errno)));
        // Resolved and checked a second time, because the path may have changed since the first
        // look and only now has to exist.
        auto canonical = paths::canonicalize(output);
        if (!canonical)
            return std::unexpected(io_error(output, "resolve created PhotoRec output directory", canonical.error()));
        job_directory = std::move(*canonical);
        if (auto empty = ensure_directory_empty(job_directory); !empty) return std::unexpected(empty.error());
        if (auto inside = check_volume_roots(job, job_directory); !inside) return std::unexpected(inside.error());
    }
    // What was checked, so that a directory held by the caller can be proved the same one.
    struct stat checked {};
    // lstat records a link as itself, so a link put at this path does not match the directory a
    // descriptor holds. If nothing exists there, as can happen without create_directories, both
    // numbers stay 0.
    const bool known = ::lstat(job_directory.c_str(), &checked) == 0;

    auto tokens = job.command_list();
    if (!tokens) return std::unexpected(tokens.error());

    PreparedJob prepared;
    prepared.source = std::move(source);
    prepared.recovered_base = paths::join(job_directory, "recovered");
    prepared.log_path = paths::join(job_directory, "photorec.log");
    prepared.stdout_path = paths::join(job_directory, "photorec.stdout.log");
    prepared.stderr_path = paths::join(job_directory, "photorec.stderr.log");
    // Moved only after the joins above, which still read job_directory.
    prepared.job_directory = std::move(job_directory);
    prepared.command_tokens = std::move(*tokens);
    prepared.source_is_device = job.source_is_device;
    if (known) {
        prepared.job_directory_device = checked.st_dev;
        prepared.job_directory_inode = checked.st_ino;
    }
    return prepared;
}

// A failed open gives an empty descriptor with the reason in errno, so a caller must read errno
// before making another call.
base::files::UniqueFd PreparedJob::open_for_reading(const std::string& path) const {
    if (!held_directory) return base::files::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string name(paths::file_name(path).value_or(""));
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting for a writer
    // if a FIFO stands in the file's place.
    return base::files::UniqueFd(
        ::openat(held_directory->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The source and the command string follow "/cmd" as two separate arguments, and the commas stay
// inside the second.
PhotoRecInvocation PreparedJob::invocation(const std::string& program) const {
    PhotoRecInvocation invocation;
    invocation.program = program;
    // PhotoRec writes its log only when "/log" is given; "/logname" alone names a file it never
    // writes, and the run's diagnostics would be empty.
    if (held_directory) {
        // Started inside the held directory: the names resolve there, whatever its path is by now.
        invocation.arguments = {"/logname", std::string(paths::file_name(log_path).value_or("")), "/log", "/d",
                                std::string(paths::file_name(recovered_base).value_or("")), "/cmd", source,
                                command_tokens};
    } else {
        // These paths are absolute, so they do not depend on the directory the child starts in.
        invocation.arguments = {"/logname", log_path, "/log", "/d", recovered_base, "/cmd", source, command_tokens};
    }
    invocation.working_directory = job_directory;
    invocation.environment = engine_environment();
    return invocation;
}

}  // namespace oskavel_core::engines::photorec
