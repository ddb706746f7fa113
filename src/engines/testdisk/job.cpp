/*
 * Turns a requested TestDisk job into a checked PreparedJob, and that into the command line to
 * run. prepare_job drives the rest: it builds the command tokens, resolves the source and records
 * its identity, checks the job directory and recovery destination, compares both with the source's
 * volumes, and only then creates directories. Checks on created directories are repeated
 * afterwards, since the first pass may have seen only their parents. The device and inode kept in
 * the result come from the caller's descriptors or from that second pass.
 */
#include "engines/testdisk/job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_core::engines::testdisk {

namespace paths = base::paths;
namespace errors = base::errors;

namespace {

// Write permission for owner, group or others. The tests look at the mode alone, not at what this
// process may do: an image with mode 0644 counts as writable (0644 & 0222 = 0200) even for a user
// who cannot write to it, and a directory with mode 0555 is refused even for root.
constexpr mode_t kWriteBits = 0222;
constexpr const char* kOnSource = "directory is on the live source device; choose storage on another physical disk";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<TestDiskError> fail(TestDiskError error) { return std::unexpected(std::move(error)); }

std::unexpected<TestDiskError> bad_path(const std::string& label, std::string_view path, const std::string& reason) {
    return fail(invalid_path(label, path, reason));
}

std::unexpected<TestDiskError> io_failure(std::string_view path, const std::string& action, int code) {
    return fail(io_error(path, action, errors::from_errno(code)));
}

// Follows symlinks and hands back the raw errno, so callers can either wrap it in a message or
// test its value.
std::expected<struct stat, int> status_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(errno);
    return status;
}

// Does not follow a link in the last component, which lets validate_isolated_directory see a
// symlink itself, even one whose target is gone.
std::expected<struct stat, int> link_status_of(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(errno);
    return status;
}

// Automatic has no token: the empty string must not reach the command list, where
// is_safe_command_token would refuse it. Every other spelling here must also be in that function's
// word list, or jobs with that table type fail.
std::string table_token(TestDiskTableType table) {
    switch (table) {
        case TestDiskTableType::Automatic: return {};
        case TestDiskTableType::I386: return "partition_i386";
        case TestDiskTableType::Gpt: return "partition_gpt";
        case TestDiskTableType::Mac: return "partition_mac";
        case TestDiskTableType::None: return "partition_none";
        case TestDiskTableType::Sun: return "partition_sun";
        case TestDiskTableType::Xbox: return "partition_xbox";
        case TestDiskTableType::Humax: return "partition_humax";
    }
    return {};
}

// Only the first entry is read: one is enough to refuse the directory. `listing` is closed here.
TestDiskResult<void> ensure_listing_is_empty(DIR* listing, const std::string& path, const std::string& label) {
    // Null means that the caller's opendir or fdopendir failed, so callers pass the result on
    // without checking it first.
    if (listing == nullptr) return io_failure(path, "inspect TestDisk isolated directory contents", errno);
    TestDiskResult<void> result;
    for (;;) {
        // readdir returns null both at the end of the directory and on an error. Only errno tells
        // them apart, so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) result = io_failure(path, "inspect TestDisk isolated directory contents", errno);
            break;
        }
        const std::string_view name(entry->d_name);
        // These two entries are present even in an empty directory and do not count as contents.
        if (name == "." || name == "..") continue;
        result = bad_path(label, path, "directory must be empty for a new TestDisk operation");
        break;
    }
    ::closedir(listing);
    return result;
}

TestDiskResult<void> ensure_empty_writable_isolated_directory(const std::string& path, const struct stat& status,
                                                              const std::string& label) {
    if ((status.st_mode & kWriteBits) == 0) return bad_path(label, path, "directory permissions are not writable");
    return ensure_listing_is_empty(::opendir(path.c_str()), path, label);
}

// A directory the caller holds open as `fd`, looked at through the descriptor alone (`path` only
// names it in messages): a real, empty, writable directory. Its status.
TestDiskResult<struct stat> held_directory(std::optional<int> fd, const std::string& path, const std::string& label) {
    if (!paths::is_absolute(path)) return bad_path(label, path, "path must be absolute");
    struct stat status {};
    // Without a descriptor the fstat is skipped and errno means nothing, so EBADF is reported in
    // its place.
    if (!fd || ::fstat(*fd, &status) != 0) return io_failure(path, "inspect TestDisk " + label, fd ? errno : EBADF);
    if (!S_ISDIR(status.st_mode)) return bad_path(label, path, "path is not a directory");
    if ((status.st_mode & kWriteBits) == 0) return bad_path(label, path, "directory permissions are not writable");
    // closedir closes the descriptor its listing was made from, so the listing gets a duplicate
    // and the caller's own stays open. The lower bound of 3 keeps the duplicate off the standard
    // streams, and close-on-exec keeps it out of engines started meanwhile.
    const int copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return io_failure(path, "inspect TestDisk isolated directory contents", errno);
    DIR* listing = ::fdopendir(copy);
    // A failed fdopendir has not taken over the duplicate, so it still has to be closed here.
    if (listing == nullptr) ::close(copy);
    if (auto empty = ensure_listing_is_empty(listing, path, label); !empty) return fail(empty.error());
    return status;
}

// Returns the canonical source path and fills `identity` on success: the first bytes of a device,
// or the size and modification time of an image. Nothing is written to the source, and a device
// that needs more privileges is reported here, before prepare_job creates any directory.
TestDiskResult<std::string> resolve_source(const TestDiskJob& job, const DeviceNodeMapping& device_nodes,
                                           TestDiskSourceIdentity& identity) {
    if (!paths::is_absolute(job.source)) return bad_path("source", job.source, "path must be absolute");
    if (job.source_is_device) {
        // The whole-disk rule applies to the name given in the job. The node that `device_nodes`
        // maps it to may be named differently and need only be a block or character device.
        if (!is_whole_disk_path(job.source))
            return bad_path("source device", job.source,
                            "macOS TestDisk sources must be whole disks named /dev/diskN or /dev/rdiskN");
        // Without a mapping the job's own path is opened. Later messages about a failed resolve
        // still name the job's path, which is the one the user knows.
        const std::string node = device_nodes ? device_nodes(job.source) : job.source;
        auto canonical = paths::canonicalize(node);
        if (!canonical) return fail(io_error(job.source, "resolve TestDisk source device", canonical.error()));
        auto status = status_of(*canonical);
        if (!status) return io_failure(*canonical, "inspect TestDisk source device", status.error());
        // Both kinds are accepted because macOS offers a disk as a block device (/dev/diskN) and
        // as a raw character device (/dev/rdiskN).
        if (!S_ISBLK(status->st_mode) && !S_ISCHR(status->st_mode))
            return bad_path("source device", *canonical, "path is not a raw or block device");
        auto sample = read_device_identity_sample(*canonical);
        if (!sample) return fail(sample.error());
        identity.value = TestDiskSourceIdentity::Device{std::move(*sample)};
        return std::move(*canonical);
    }
    auto canonical = paths::canonicalize(job.source);
    if (!canonical) return fail(io_error(job.source, "resolve TestDisk source image", canonical.error()));
    auto status = status_of(*canonical);
    if (!status) return io_failure(*canonical, "inspect TestDisk source image", status.error());
    if (!S_ISREG(status->st_mode)) return bad_path("source image", *canonical, "source must be a regular file");
    // One write bit of any class is enough to refuse: 0644 and 0464 fail, 0444 passes.
    if ((status->st_mode & kWriteBits) != 0)
        return bad_path("source image", *canonical,
                        "the image is writable. To protect the source, make a separate image copy and mark that copy "
                        "read-only with `chmod a-w \"/path/to/image.img\"`, then retry. Oskavel will not change "
                        "source permissions automatically");
    // O_NONBLOCK: a file swapped for a FIFO since the check must not hang us here.
    base::files::UniqueFd probe(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // The open only proves that the image can be read, and the descriptor is closed at once.
    // TestDisk is later given the path, not this descriptor.
    if (!probe) return io_failure(*canonical, "open TestDisk source image read-only", errno);
    probe.reset();
    TestDiskSourceIdentity::Image image{};
    // Size and time come from the same stat call that passed the type and permission checks.
    image.size_bytes = static_cast<std::uint64_t>(status->st_size);
    image.modified = status->st_mtim;
    identity.value = image;
    return std::move(*canonical);
}

// Creates the directory unless something already answers at its path.
TestDiskResult<void> create_if_missing(const std::string& path, const char* action) {
    struct stat status {};
    // Whatever answers here, even a plain file, counts as present; the validation that prepare_job
    // runs next is what refuses a wrong type. A dangling symlink fails this stat, and mkdir then
    // fails with EEXIST instead of creating its target.
    if (::stat(path.c_str(), &status) == 0) return {};
    // The process umask narrows 0777, so the usual umask of 022 gives 0755.
    if (::mkdir(path.c_str(), 0777) != 0) return io_failure(path, action, errno);
    return {};
}

}  // namespace

// Accepts "/dev/disk2" and "/dev/rdisk2". Refuses "/dev/disk2s1", since a partition suffix is not
// all digits, and "/dev/disk", which has no number. The 9 and 10 below are the lengths of the two
// prefixes.
bool is_whole_disk_path(std::string_view path) {
    if (!base::text::is_valid_utf8(path)) return false;
    std::string_view rest;
    if (path.starts_with("/dev/disk")) rest = path.substr(9);
    else if (path.starts_with("/dev/rdisk")) rest = path.substr(10);
    else return false;
    if (rest.empty()) return false;
    for (char c : rest)
        if (!is_digit(c)) return false;
    return true;
}

// A token is one of the fixed words or a decimal number from 1 to 4294967295. As TestDisk takes
// the tokens as one comma-separated argument, a comma inside a token would add commands of its
// own; "1,2" therefore fails the digit test. "0" is refused, and so is "4294967296", which
// overflows 32 bits.
bool is_safe_command_token(std::string_view token) {
    static constexpr std::string_view words[] = {
        "analyze",        "search",        "list",           "advanced",       "undelete",
        "allundelete",    "partition_i386", "partition_gpt", "partition_mac",  "partition_none",
        "partition_sun",  "partition_xbox", "partition_humax"};
    if (token.empty()) return false;
    for (auto word : words)
        if (token == word) return true;
    for (char c : token)
        if (!is_digit(c)) return false;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // A number too large for `value` comes back as an error code, not as a wrapped value, so it
    // cannot pass as a smaller partition number.
    return error == std::errc() && end == token.data() + token.size() && value != 0;
}

// Builds the argument that follows /cmd, the table type first when one is set. An empty optional
// means that there is no scripted command at all, and invocation() then uses the listing form.
// NTFS undelete of partition 2 on a GPT disk gives
// "partition_gpt,advanced,2,undelete,allundelete".
TestDiskResult<std::optional<std::string>> command_tokens(const TestDiskPlan& plan, TestDiskTableType table) {
    if (std::holds_alternative<TestDiskPlan::PartitionList>(plan.value)) {
        // The listing form has no place for a table type, so a chosen one is refused instead of
        // being silently dropped.
        if (table != TestDiskTableType::Automatic)
            return fail(InvalidJob{"partition-list mode always uses TestDisk auto-detection"});
        return std::optional<std::string>();
    }
    std::vector<std::string> tokens;
    if (table != TestDiskTableType::Automatic) tokens.push_back(table_token(table));
    if (std::holds_alternative<TestDiskPlan::Analyze>(plan.value)) {
        tokens.emplace_back("analyze");
    } else if (std::holds_alternative<TestDiskPlan::Search>(plan.value)) {
        tokens.emplace_back("analyze");
        tokens.emplace_back("search");
    } else if (std::holds_alternative<TestDiskPlan::List>(plan.value)) {
        tokens.emplace_back("list");
    } else {
        const auto& request = std::get<TestDiskPlan::UndeleteAll>(plan.value).request;
        // The filesystem is tested before the partition number, so a FAT request with number 0 is
        // reported as unavailable, not as badly numbered.
        if (request.filesystem != TestDiskUndeleteFilesystem::Ntfs)
            return fail(TestDiskError::UndeleteUnavailable{
                request.filesystem,
                "TestDisk documents undelete for this filesystem only through interactive file and destination "
                "selection; Oskavel will not synthesize terminal input"});
        if (request.partition_number == 0)
            return fail(InvalidJob{"TestDisk undelete partition numbers are one-based"});
        tokens.emplace_back("advanced");
        // Without a partition table there is no partition to select, so the number is left out:
        // "partition_none,advanced,undelete,allundelete". It must still have been at least 1 to
        // get this far.
        if (table != TestDiskTableType::None) tokens.push_back(std::to_string(request.partition_number));
        tokens.emplace_back("undelete");
        tokens.emplace_back("allundelete");
    }
    std::string joined;
    for (const auto& token : tokens) {
        // Each token is tested before it is joined, the built-in words included, so nothing enters
        // the command string without passing the same rule.
        if (!is_safe_command_token(token))
            return fail(InvalidJob{"unsafe or unsupported TestDisk command token: " + base::text::debug_quoted(token)});
        if (!joined.empty()) joined.push_back(',');
        joined += token;
    }
    return std::optional<std::string>(std::move(joined));
}

// Returns the path to use and creates nothing. For an existing directory that is its canonical
// path, once it is found empty and writable; for a missing one it is the canonical parent joined
// with the last name, once the parent is found to be a writable directory. A caller that needs the
// directory to exist creates it and calls this again, as prepare_job does.
TestDiskResult<std::string> validate_isolated_directory(const std::string& path, const std::string& label) {
    if (!paths::is_absolute(path)) return bad_path(label, path, "path must be absolute");
    auto link = link_status_of(path);
    if (!link) {
        // Only ENOENT means that the directory is still to be made. Other failures, such as EACCES
        // on a parent, say nothing about whether it exists and are returned.
        if (link.error() != ENOENT) return io_failure(path, "inspect TestDisk isolated directory link", link.error());
        const auto parent = paths::parent(path);
        if (!parent) return bad_path(label, path, "path must have an existing parent directory");
        const auto name = paths::file_name(path);
        if (!name) return bad_path(label, path, "path must name an isolated directory");
        auto canonical_parent = paths::canonicalize(*parent);
        if (!canonical_parent)
            return fail(io_error(*parent, "resolve TestDisk isolated directory parent", canonical_parent.error()));
        auto parent_status = status_of(*canonical_parent);
        if (!parent_status)
            return io_failure(*canonical_parent, "inspect TestDisk isolated directory parent", parent_status.error());
        if (!S_ISDIR(parent_status->st_mode) || (parent_status->st_mode & kWriteBits) == 0)
            return bad_path(label, *canonical_parent, "parent must be a writable directory");
        // Links in the parent are resolved, so later comparisons with the source's roots see where
        // the directory will really be.
        return paths::join(*canonical_parent, *name);
    }
    // Only the last component is refused as a link. Links further up the path are resolved by
    // canonicalize, and the checks that follow use the result.
    if (S_ISLNK(link->st_mode)) return bad_path(label, path, "symlink directories are not allowed");
    auto canonical = paths::canonicalize(path);
    if (!canonical) return fail(io_error(path, "resolve TestDisk isolated directory", canonical.error()));
    auto status = status_of(*canonical);
    if (!status) return io_failure(*canonical, "inspect TestDisk isolated directory", status.error());
    if (!S_ISDIR(status->st_mode)) return bad_path(label, *canonical, "path is not a directory");
    if (auto ok = ensure_empty_writable_isolated_directory(*canonical, *status, label); !ok) return fail(ok.error());
    return std::move(*canonical);
}

// Returns the canonical mount directories of a live source, in the order given and without
// repeats: two spellings of one directory become a single entry. For an image the list must be
// empty, and ensure_directory_is_off_source then has nothing to compare and succeeds.
TestDiskResult<std::vector<std::string>> validate_source_volume_roots(const std::vector<std::string>& roots,
                                                                      bool source_is_device) {
    if (!source_is_device && !roots.empty())
        return fail(InvalidJob{"source-volume roots are valid only for a live TestDisk device"});
    std::vector<std::string> result;
    for (const auto& root : roots) {
        if (!paths::is_absolute(root)) return bad_path("source volume root", root, "path must be absolute");
        auto canonical = paths::canonicalize(root);
        if (!canonical) return fail(io_error(root, "resolve TestDisk source volume root", canonical.error()));
        auto status = status_of(*canonical);
        if (!status) return io_failure(*canonical, "inspect TestDisk source volume root", status.error());
        if (!S_ISDIR(status->st_mode)) return bad_path("source volume root", *canonical, "path is not a directory");
        bool seen = false;
        for (const auto& kept : result) seen = seen || kept == *canonical;
        if (!seen) result.push_back(std::move(*canonical));
    }
    return result;
}

// Refuses a directory that lies on one of the source's volumes, where writing could overwrite the
// data to be recovered. An ordinary root is matched by path prefix. The root "/" would match every
// absolute path, other mounted disks included, so there the filesystem device numbers are
// compared. `device` is the directory's own number when the caller already has it; without it the
// number is looked up by path.
TestDiskResult<void> ensure_directory_is_off_source(const std::string& directory,
                                                    const std::vector<std::string>& roots, const std::string& label,
                                                    std::optional<dev_t> device) {
    for (const auto& root : roots) {
        // With a number taken from an open descriptor, the directory's path is not looked up
        // again, so renaming a folder on the way cannot change the answer.
        if (paths::equal(root, "/") && device) {
            auto source = status_of(root);
            if (!source) return io_failure(root, "inspect TestDisk source filesystem", source.error());
            if (*device == source->st_dev) return bad_path(label, directory, kOnSource);
        } else if (paths::equal(root, "/")) {
            std::optional<std::string> ancestor = directory;
            // The directory may not exist yet, so the nearest existing ancestor stands for it, as
            // a new directory starts on its parent's filesystem. For /a/b/c with only /a present,
            // the walk tries /a/b/c, then /a/b, and takes the device of /a.
            while (ancestor && !status_of(*ancestor)) {
                const auto up = paths::parent(*ancestor);
                ancestor = up ? std::optional<std::string>(std::string(*up)) : std::nullopt;
                // An empty parent counts as no parent, which ends the walk.
                if (ancestor && ancestor->empty()) ancestor.reset();
            }
            if (!ancestor) return bad_path("output directory", directory, "path has no existing ancestor");
            auto output = status_of(*ancestor);
            if (!output) return io_failure(*ancestor, "inspect TestDisk output filesystem", output.error());
            auto source = status_of(root);
            if (!source) return io_failure(root, "inspect TestDisk source filesystem", source.error());
            if (output->st_dev == source->st_dev) return bad_path(label, directory, kOnSource);
        } else if (paths::starts_with(directory, root)) {
            return bad_path(label, directory, kOnSource);
        }
    }
    return {};
}

TestDiskResult<void> ensure_directories_do_not_overlap(const std::string& job_directory,
                                                       const std::string& recovery_destination) {
    // Tested in both directions, as either directory could contain the other. Recovered files
    // would otherwise mix with the logs kept in the job directory.
    if (paths::starts_with(job_directory, recovery_destination) || paths::starts_with(recovery_destination, job_directory))
        return bad_path("recovery destination", recovery_destination,
                        "recovery destination and job directory must be separate and non-nested");
    return {};
}

// Reads up to the first 4096 bytes of the device as a sample by which it can be recognized. A
// device that ends sooner gives a shorter sample, and one that gives no bytes is an error because
// there would be nothing to compare.
TestDiskResult<std::string> read_device_identity_sample(const std::string& device) {
    base::files::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A refusal for want of privileges gets its own kind, so that callers can tell it from a
        // failing disk. The read below makes the same distinction.
        if (errno == EACCES || errno == EPERM) return fail(TestDiskError::PermissionRequired{display_path(device)});
        return io_failure(device, "open TestDisk source device read-only", errno);
    }
    std::string sample(4096, '\0');
    std::size_t filled = 0;
    while (filled < sample.size()) {
        // A read may return less than was asked for. If 512 bytes arrive first, the next call asks
        // for 3584 bytes at offset 512.
        const ssize_t got = ::pread(fd.get(), sample.data() + filled, sample.size() - filled, static_cast<off_t>(filled));
        if (got < 0) {
            // A signal interrupted the call before any data arrived, so the same range is read
            // again.
            if (errno == EINTR) continue;
            if (errno == EACCES || errno == EPERM) return fail(TestDiskError::PermissionRequired{display_path(device)});
            return io_failure(device, "read TestDisk source-device identity", errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled == 0)
        return bad_path("source device", device, "device returned no data while its identity was checked");
    // Cuts off the zero fill after the last byte read, which would otherwise pass for data from
    // the device.
    sample.resize(filled);
    return sample;
}

// Runs every check that needs no new directory first, so a job refused by them leaves the disk as
// it was. A failure after creation has begun does not remove what was made. With
// `create_directories` false, missing directories are accepted by their parents, and the result
// carries their paths without a device and inode.
TestDiskResult<PreparedJob> prepare_job(const TestDiskJob& job, bool create_directories,
                                        const DeviceNodeMapping& device_nodes) {
    // Comes first because it depends on the plan alone: an impossible request fails before the
    // source is opened.
    auto tokens = command_tokens(job.plan, job.partition_table);
    if (!tokens) return fail(tokens.error());

    PreparedJob prepared;
    auto source = resolve_source(job, device_nodes, prepared.source_identity);
    if (!source) return fail(source.error());

    // Directories the caller holds are looked at through their descriptors only: their paths pass
    // through folders someone else may rename, and only name them in messages.
    const bool held = job.job_directory_fd.has_value();
    // Filled at once for held directories, otherwise only after creation. While they are empty,
    // the off-source check below finds the device by path.
    std::optional<struct stat> job_status, destination_status;  // as checked
    // A held directory keeps the caller's spelling, since resolving it would mean walking the path
    // again. Otherwise the validated canonical path replaces it.
    TestDiskResult<std::string> job_directory = job.job_directory;
    if (held) {
        auto status = held_directory(job.job_directory_fd, job.job_directory, "job directory");
        if (!status) return fail(status.error());
        job_status = *status;
    } else {
        job_directory = validate_isolated_directory(job.job_directory, "job directory");
        if (!job_directory) return fail(job_directory.error());
    }

    const bool undelete = std::holds_alternative<TestDiskPlan::UndeleteAll>(job.plan.value);
    std::optional<std::string> destination;
    // The two tests make the destination present exactly when the plan is an undelete, so the code
    // below can rely on either condition.
    if (!undelete && job.recovery_destination)
        return fail(InvalidJob{"a recovery destination is valid only for TestDisk undelete"});
    if (undelete && !job.recovery_destination)
        return fail(InvalidJob{"TestDisk undelete requires a separate recovery destination"});
    if (undelete && held) {
        // Once the job directory is held, the destination must come with a descriptor too:
        // held_directory fails without one, which is why the descriptor can be dereferenced right
        // after.
        auto status = held_directory(job.recovery_destination_fd, *job.recovery_destination, "recovery destination");
        if (!status) return fail(status.error());
        // The undelete creates its files and folders there by name, following any link it meets.
        if (auto open = entries_open_to_others(*job.recovery_destination_fd))
            return bad_path("recovery destination", *job.recovery_destination, *open);
        destination_status = *status;
        destination = *job.recovery_destination;
    } else if (undelete) {
        auto checked = validate_isolated_directory(*job.recovery_destination, "recovery destination");
        if (!checked) return fail(checked.error());
        destination = std::move(*checked);
    }

    if (paths::equal(*job_directory, *source))
        return bad_path("job directory", *job_directory, "directory cannot be the source image");
    if (destination) {
        if (paths::equal(*destination, *source))
            return bad_path("recovery destination", *destination, "directory cannot be the source image");
        if (auto ok = ensure_directories_do_not_overlap(*job_directory, *destination); !ok) return fail(ok.error());
    }

    auto roots = validate_source_volume_roots(job.source_volume_roots, job.source_is_device);
    if (!roots) return fail(roots.error());
    // Carries a missing status over as a missing device number, which is how
    // ensure_directory_is_off_source is told to look at the path.
    auto device_of = [](const std::optional<struct stat>& status) {
        return status ? std::optional<dev_t>(status->st_dev) : std::nullopt;
    };
    if (auto ok = ensure_directory_is_off_source(*job_directory, *roots, "job directory", device_of(job_status)); !ok)
        return fail(ok.error());
    if (destination)
        if (auto ok = ensure_directory_is_off_source(*destination, *roots, "recovery destination",
                                                     device_of(destination_status));
            !ok)
            return fail(ok.error());

    // Held directories already exist and were checked through their descriptors, so neither
    // creation nor the second pass applies to them.
    if (create_directories && !held) {
        if (auto ok = create_if_missing(*job_directory, "create TestDisk job directory"); !ok) return fail(ok.error());
        // The first pass may have judged only the parent. This one sees the directory itself and
        // refuses it if another program has meanwhile put a link, a file or a filled directory
        // there.
        job_directory = validate_isolated_directory(*job_directory, "job directory");
        if (!job_directory) return fail(job_directory.error());
        if (destination) {
            if (auto ok = create_if_missing(*destination, "create TestDisk recovery destination"); !ok)
                return fail(ok.error());
            auto checked = validate_isolated_directory(*destination, "recovery destination");
            if (!checked) return fail(checked.error());
            destination = std::move(*checked);
            // Both paths may have changed in the second validation, so the earlier comparison no
            // longer vouches for them.
            if (auto ok = ensure_directories_do_not_overlap(*job_directory, *destination); !ok)
                return fail(ok.error());
            // No device number is passed, so it is looked up by path, and the directory itself now
            // normally answers instead of an ancestor.
            if (auto ok = ensure_directory_is_off_source(*destination, *roots, "recovery destination"); !ok)
                return fail(ok.error());
        }
        if (auto ok = ensure_directory_is_off_source(*job_directory, *roots, "job directory"); !ok)
            return fail(ok.error());
        // What was checked, so that the directories opened at launch can be proved the same.
        if (auto status = link_status_of(*job_directory)) job_status = *status;
        if (destination)
            if (auto status = link_status_of(*destination)) destination_status = *status;
    }
    // Device and inode together identify a directory whatever its name, so another directory moved
    // to the same path will not match.
    if (job_status) {
        prepared.job_directory_device = job_status->st_dev;
        prepared.job_directory_inode = job_status->st_ino;
    }
    if (destination_status) {
        prepared.destination_device = destination_status->st_dev;
        prepared.destination_inode = destination_status->st_ino;
    }

    prepared.source = std::move(*source);
    // The log paths are built before `job_directory` is moved from below; the other way round they
    // would be joined to an emptied string.
    prepared.log_path = paths::join(*job_directory, "testdisk.log");
    prepared.stdout_path = paths::join(*job_directory, "testdisk.stdout.log");
    prepared.stderr_path = paths::join(*job_directory, "testdisk.stderr.log");
    prepared.job_directory = std::move(*job_directory);
    prepared.recovery_destination = std::move(destination);
    prepared.command_tokens = std::move(*tokens);
    prepared.plan = job.plan;
    prepared.source_is_device = job.source_is_device;
    return prepared;
}

// There are two command forms: a plain listing (-lu and the source), or a scripted run in which
// the joined tokens are a single argument after the source. The scripted log goes to
// `log_descriptor_path`, not to `log_path`.
TestDiskInvocation PreparedJob::invocation(const std::string& program) const {
    TestDiskInvocation invocation;
    invocation.program = program;
    // Testing the optional as well as the plan guarantees that the scripted form never
    // dereferences missing tokens.
    if (std::holds_alternative<TestDiskPlan::PartitionList>(plan.value) || !command_tokens)
        invocation.arguments = {"-lu", source};
    else
        invocation.arguments = {"/logname", std::string(log_descriptor_path), "/log", "/cmd", source, *command_tokens};
    // Undelete creates its files relative to the directory it runs in, so that run starts in the
    // recovery destination. The other plans have no destination and run in the job directory.
    invocation.working_directory = recovery_destination ? *recovery_destination : job_directory;
    // An inherited LINES below 24 makes TestDisk's scripted mode spin forever on "need 24 lines".
    invocation.environment = engine_environment();
    return invocation;
}

}  // namespace oskavel_core::engines::testdisk
