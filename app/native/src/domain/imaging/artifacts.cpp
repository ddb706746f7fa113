/*
 * Creates, seals, validates and removes the files of one disk acquisition: the image, its
 * checkpoint map and the map's temporaries. A file is recognised by device and inode, compared
 * with the identity in the catalog, and not by its name alone. Creation is undone by a guard
 * unless it completes, and sealing takes away write permission, which the validation of a
 * completed image later requires. Validation goes from the directory to the two paths and then to
 * their contents and byte counts. Removal finishes its checks of image and map before it unlinks
 * either, and works through one descriptor of the verified directory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_desktop::imaging {

namespace files = oskavel_core::base::files;
namespace errors = oskavel_core::base::errors;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

namespace {

using ::oskavel_desktop::errors::Code;
using ::oskavel_desktop::errors::refuse;
using ::oskavel_desktop::errors::refuse_system;

// Adds no separators of its own, so the spaces around the label belong in `before` and `after`.
std::string with_label(std::string_view before, std::string_view label, std::string_view after) {
    std::string out(before);
    out.append(label).append(after);
    return out;
}

std::string system_text(const errors::IoError& error) { return volumes::macos_inventory::system_text(error); }

// `text` followed by the system's words for `code`; a denied, busy or cancelled call says so.
std::unexpected<::oskavel_desktop::errors::Failure> refuse_errno(std::string_view text, int code) {
    return refuse_system(Code::Io, std::string(text) + system_text(errors::from_errno(code)), code);
}

// Builds the text form in which the catalog keeps a file's identity. Device and inode stay the
// same when the file is renamed within its file system or its mode changes, while a copy gets
// another inode.
std::string identity_of(const struct stat& status) {
    return destinations::catalog_directory_identity(destinations::widen_device_number(status.st_dev),
                                                    static_cast<std::uint64_t>(status.st_ino));
}

// Accepts direct children only: for `/d`, `/d/a.img` passes and `/d/sub/a.img` does not.
bool parent_is(const std::string& path, const std::string& directory) {
    const auto parent = paths::parent(path);
    return parent && !parent->empty() && paths::equal(*parent, directory);
}

// The identity an entry of an open directory has right now, without following a link.
struct EntryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const EntryIdentity&) const = default;
};

// Fails for anything but a regular file. The link flag makes a symbolic link show its own type, so
// it is refused here and its target is never looked at.
errors::IoResult<EntryIdentity> entry_identity(int directory_fd, const std::string& name) {
    struct stat status {};
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errors::fail_errno(errno);
    if (!S_ISREG(status.st_mode)) return errors::fail(errors::make(errors::IoErrorKind::InvalidData, "not a regular file"));
    return EntryIdentity{status.st_dev, status.st_ino};
}

// Unlinks `name` only while it is still the file that was checked.
errors::IoResult<bool> unlink_if_same(int directory_fd, const std::string& name, EntryIdentity expected) {
    auto now = entry_identity(directory_fd, name);
    if (!now) return errors::fail(std::move(now.error()));
    // A different file gives `false`, not an error, so that callers can word the replacement
    // themselves; a name that has vanished is an error from the lookup above.
    if (!(*now == expected)) return false;
    if (::unlinkat(directory_fd, name.c_str(), 0) != 0) return errors::fail_errno(errno);
    return true;
}

// Empty text is refused, which is what rejects two dots in a row when the parts of a temporary's
// name are tested. Signs and spaces fail as well.
bool is_decimal(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The leading dot hides the file in ordinary listings. Job `a1` gives `.Oskavel Acquisition
// a1.img`.
std::string image_file_name(std::string_view job_id) { return ".Oskavel Acquisition " + std::string(job_id) + ".img"; }
std::string json_map_file_name(std::string_view job_id) {
    return ".Oskavel Acquisition " + std::string(job_id) + ".map.json";
}
std::string journal_file_name(std::string_view job_id) {
    return ".Oskavel Acquisition " + std::string(job_id) + ".map.bin";
}
// `remove_acquisition_artifacts` looks for a pending record under exactly this name beside the
// image, so changing the format would make it miss records already on disk.
std::string restore_record_file_name(std::string_view job_id) {
    return ".Oskavel Restore " + std::string(job_id) + ".json";
}

std::string_view source_scope(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? kPhysicalDeviceScope : kLogicalVolumeScope;
}

// Takes the pass number from the map itself, so the totals depend on the map alone. Validation and
// removal both count through here.
core::AcquisitionProgress map_progress(const core::AcquisitionMap& map) {
    return core::progress_with_pass(map, map.completed_retry_passes);
}

// ---------------------------------------------------------------------------------------------
// Creating, identifying and sealing images

Checked<files::UniqueFd> create_private_image(const std::string& path) {
    // Read-write for the owner only; the image holds raw contents of the source.
    auto created = files::create_exclusive(path, 0600, O_RDWR);
    if (!created) {
        return refuse_system(Code::Io,
                             "Could not create the private acquisition image: " + system_text(created.error()),
                             created.error().os_code);
    }
    // From here on an early return deletes the new file. The guard is declared after `created` and
    // so is destroyed before it, while the image's descriptor is still open on a failure.
    UnboundArtifact made(path, created->get());
    // The umask may only have narrowed the mode; make it exactly owner read-write.
    if (::fchmod(created->get(), 0600) != 0) {
        return refuse_errno("Could not create the private acquisition image: ", errno);
    }
    // Nothing after this can refuse, so the file is handed to the caller and must outlive the
    // guard.
    made.keep();
    return std::move(*created);
}

// Arms the guard only if the name in the parent directory is still the very file behind `fd`. Any
// failure on the way leaves the object without a directory, and its destructor then does nothing:
// a file may be left behind, but one that could not be identified is not deleted.
UnboundArtifact::UnboundArtifact(const std::string& path, int fd) {
    const auto parent = paths::parent(path);
    const auto name = paths::file_name(path);
    if (!parent || parent->empty() || !name) return;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    auto directory = files::open_directory(std::string(*parent));
    if (!directory) return;
    name_ = std::string(*name);
    auto entry = entry_identity(directory->fd.get(), name_);
    if (!entry || !(*entry == EntryIdentity{status.st_dev, status.st_ino})) return;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // Set last, because a valid `directory_` is what tells the destructor to act; name, device and
    // inode must be complete by then. Holding the descriptor also keeps the removal in this
    // directory if its path is later renamed.
    directory_ = std::move(directory->fd);
}

UnboundArtifact::~UnboundArtifact() {
    if (!directory_) return;
    // A destructor must not let an exception out, since that would end the program, and it has no
    // way to report a failed removal. Both are therefore dropped.
    try {
        (void)unlink_if_same(directory_.get(), name_, {device_, inode_});
    } catch (...) {
    }
}

// Asks the open descriptor, not a path, so the answer belongs to the file the caller holds even if
// its name now leads elsewhere.
Checked<std::string> image_artifact_identity(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return refuse_errno("Could not inspect the acquisition image handle: ", errno);
    }
    return identity_of(status);
}

// A file system that cannot tell holes from data reports all of it as data, which keeps it.
bool holds_data(int fd, const struct stat& status) {
    if (status.st_blocks == 0) return false;
    // `ENXIO` from a search starting at offset 0 means that no data lies anywhere up to the end of
    // the file. Any other failure counts as data, so an unclear answer blocks a removal. The
    // search may move the descriptor's offset, so seek again before reading through it.
    return !(::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO);
}

Checked<void> make_image_handle_read_only(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return refuse_errno("Could not inspect the completed image handle: ", errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse(Code::Io, "The completed image handle is not a regular non-reparse file");
    }
    // The new mode governs later opens; descriptors already open for writing can still write.
    // `validate_completed_artifacts` refuses an image that has any write bit set.
    if (::fchmod(fd, 0400) != 0) {
        return refuse_errno("Could not make the completed image read-only: ", errno);
    }
    return {};
}

Checked<void> make_image_read_only(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return refuse_errno("Could not inspect the completed acquisition image: ", errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse(Code::SourceChanged, "The completed acquisition image changed identity");
    }
    // The final link is not followed, so a link swapped in after the status check is not opened.
    // Because write access is requested, an image already at mode 0400 cannot be opened this way
    // by an unprivileged process.
    auto opened = files::open_no_follow(path, O_RDWR);
    if (!opened) {
        return refuse_system(Code::Io,
                             "Could not reopen the completed image: " + system_text(opened.error()),
                             opened.error().os_code);
    }
    return make_image_handle_read_only(opened->fd.get());
}

// Looks at the entry itself, so a dangling symbolic link counts as present. Only `ENOENT` means
// absent; other failures, such as a denied directory, are refusals, because callers treat "absent"
// as leave to go on.
Checked<bool> artifact_exists(const std::string& path, std::string_view label) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return true;
    const int code = errno;
    if (code == ENOENT) return false;
    return refuse_errno(with_label("Could not inspect the ", label, ": "), code);
}

// ---------------------------------------------------------------------------------------------
// Checks against the verified directory

Checked<void> validate_new_artifact(const volumes::tools::Host& host, const RecoveryDestinationIdentity& destination,
                                    const std::string& path) {
    // The directory is verified first, since a free name means nothing if the directory is no
    // longer the one that was chosen.
    if (auto ok = destinations::validate_recovery_destination_identity(host, destination, std::nullopt); !ok) return ok;
    if (!parent_is(path, destination.canonical_path)) {
        return refuse(Code::Io, "The acquisition artifact is outside its verified destination");
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return refuse(Code::Io, "The acquisition artifact path already exists");
    const int code = errno;
    // Here the missing entry is the success case; one that exists, whatever its type, is refused
    // above.
    if (code == ENOENT) return {};
    return refuse_errno("Could not inspect the acquisition artifact path: ", code);
}

// Confirms that the path is a regular file lying directly in the verified directory. It says
// nothing about whose file it is; callers compare identity and contents afterwards.
Checked<void> validate_existing_artifact(const volumes::tools::Host& host,
                                         const RecoveryDestinationIdentity& destination, const std::string& path,
                                         std::string_view label) {
    if (auto ok = destinations::validate_recovery_destination_identity(host, destination, std::nullopt); !ok) return ok;
    if (!parent_is(path, destination.canonical_path)) {
        return refuse(Code::Io, with_label("The ", label, " is outside its verified destination"));
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return refuse_errno(with_label("Could not inspect the ", label, ": "), errno);
    }
    if (!S_ISREG(status.st_mode)) return refuse(Code::Io, with_label("The ", label, " is not a safe regular file"));
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        return refuse_system(Code::Io,
                             with_label("Could not resolve the ", label, ": ") + system_text(canonical.error()),
                             canonical.error().os_code);
    }
    // The status above judged only the last component, so a link among the parents shows up only
    // here, as a canonical path that differs from the given one.
    if (!paths::equal(*canonical, path) || !parent_is(*canonical, destination.canonical_path)) {
        return refuse(Code::Io, with_label("The ", label, " changed location"));
    }
    return {};
}

// Blank text counts as missing, so a value of spaces is refused. A good value is returned as
// stored, not trimmed.
Checked<std::string> validate_resume_binding(const std::optional<std::string>& value, std::string_view label) {
    if (value && !text::trim(*value).empty()) return *value;
    return refuse(Code::Io, with_label("The paused acquisition has no durable ", label, ""));
}

// ---------------------------------------------------------------------------------------------
// Completed images

Checked<CompletedImage> validate_completed_artifacts(const catalog::JobSummary& job, const std::string& image_path,
                                                     const std::string& map_path) {
    const catalog::JobAcquisitionBinding& binding = job.acquisition_binding;
    // Opened once, and identity, length and mode are all read from this descriptor, so they
    // describe one file even if the name is changed meanwhile.
    auto opened = files::open_no_follow(image_path, O_RDONLY);
    if (!opened) {
        return refuse_system(Code::Io,
                             "Could not open the completed acquisition image: " + system_text(opened.error()),
                             opened.error().os_code);
    }
    if (!binding.artifact_identity) return refuse(Code::Io, "The completed acquisition image identity is missing");
    auto identity = image_artifact_identity(opened->fd.get());
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (*identity != *binding.artifact_identity) {
        return refuse(Code::Io, "The completed acquisition image was replaced");
    }
    if (!binding.source_capacity_bytes) return refuse(Code::Io, "The completed acquisition capacity is missing");
    const std::int64_t stored_capacity = *binding.source_capacity_bytes;
    struct stat status {};
    if (::fstat(opened->fd.get(), &status) != 0) {
        return refuse_errno("Could not inspect the completed image: ", errno);
    }
    // The catalog's capacity is signed. Ruling out zero and negatives here makes the cast below
    // exact; without it, -1 would become 18446744073709551615.
    if (stored_capacity <= 0 || status.st_size != stored_capacity) {
        return refuse(Code::Io, "The completed acquisition image length changed");
    }
    const auto capacity = static_cast<std::uint64_t>(stored_capacity);
    // The mask covers the write bits of owner, group and others. The sealed mode 0400 gives 0 and
    // passes; 0600 gives 0200 and is refused.
    if ((status.st_mode & 0222) != 0) return refuse(Code::Io, "The completed acquisition image is no longer read-only");

    auto loaded = core::FileAcquisitionMapStore(map_path).load();
    if (!loaded) return std::unexpected(failure_of(loaded.error(), "Could not validate the completed checkpoint: "));
    // A load that succeeds without a map is a case of its own, apart from a load error, and must
    // be ruled out before the double dereference.
    if (!*loaded) return refuse(Code::Io, "The completed acquisition checkpoint is missing");
    const core::AcquisitionMap& map = **loaded;
    const core::AcquisitionProgress sums = map_progress(map);
    const catalog::JobAcquisitionProgress& stored = job.acquisition_progress;
    // Image, checkpoint and catalog must tell the same story. Unreadable bytes are allowed but
    // pending ones are not: for a capacity of 1000, 990 recovered and 10 unreadable pass if the
    // catalog holds the same counts, while 980 recovered, 10 unreadable and 10 pending fail.
    const bool matches = map.source.media_id == job.source_identity.media_identity.value_or("") &&
                         map.source.capacity_bytes == capacity &&
                         map.source.fingerprint == binding.source_fingerprint.value_or("") &&
                         map.destination.artifact_id == *binding.artifact_identity &&
                         map.destination.expected_size_bytes == capacity && sums.pending_bytes == 0 &&
                         stored.recovered_bytes == sums.recovered_bytes &&
                         stored.unreadable_bytes == sums.unreadable_bytes && stored.pending_bytes == std::uint64_t{0};
    if (!matches) {
        return refuse(Code::Io, "The completed acquisition image, checkpoint, and catalog accounting do not match");
    }
    return CompletedImage{image_path, sums.unreadable_bytes};
}

// Checks the job's state, then the location of both files, then their contents, and returns the
// image together with the identity of its directory.
Checked<CompletedAcquisition> validate_completed_acquisition(const volumes::tools::Host& host,
                                                             const catalog::JobSummary& job) {
    using catalog::AcquisitionJobStatus;
    const auto status = job.acquisition_progress.status;
    const bool completed = status == AcquisitionJobStatus::Completed ||
                           status == AcquisitionJobStatus::CompletedWithUnreadableRegions;
    // A working output path means that a recovery scan has already been given its place, so the
    // job no longer awaits its first one.
    if (!completed || job.working_output_path) {
        return refuse(Code::Io, "This job does not have a completed source image awaiting its first recovery scan");
    }
    const auto& image_path = job.acquisition_binding.image_path;
    const auto& map_path = job.acquisition_binding.map_path;
    if (!image_path) return refuse(Code::Io, "The completed acquisition image path is missing");
    if (!map_path) return refuse(Code::Io, "The completed acquisition checkpoint path is missing");
    const auto image_parent = paths::parent(*image_path);
    if (!image_parent || image_parent->empty()) {
        return refuse(Code::Io, "The completed acquisition image has no parent directory");
    }
    const auto map_parent = paths::parent(*map_path);
    // One shared parent lets a single captured directory identity cover both files.
    if (!map_parent || map_parent->empty() || !paths::equal(*map_parent, *image_parent)) {
        return refuse(Code::Io, "The completed acquisition artifacts have different parents");
    }
    // Captured now from the stored path, then used as the reference for both artifact checks.
    // These compare against its canonical path, so a stored path that runs through a link is
    // refused.
    auto destination = destinations::capture_recovery_destination_identity(host, std::string(*image_parent));
    if (!destination) return std::unexpected(std::move(destination.error()));
    if (auto ok = validate_existing_artifact(host, *destination, *image_path, "completed acquisition image"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = validate_existing_artifact(host, *destination, *map_path, "completed acquisition checkpoint"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    auto image = validate_completed_artifacts(job, *image_path, *map_path);
    if (!image) return std::unexpected(std::move(image.error()));
    return CompletedAcquisition{std::move(image->image_path), image->unreadable_bytes, std::move(*destination)};
}

// ---------------------------------------------------------------------------------------------
// Removal

namespace {

// The names in the directory shaped like a checkpoint temporary of `map_name`.
Checked<std::vector<std::string>> map_temporaries(int directory_fd, std::string_view map_name) {
    // Opening `.` gives the listing its own read position. A duplicate of `directory_fd` would
    // share the position with the caller's descriptor, and closing the stream would not leave the
    // two independent.
    const int listing_fd = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) {
        return refuse_errno("Could not list the acquisition directory: ", errno);
    }
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        // Saved before the close, which may overwrite `errno`. The descriptor is closed by hand
        // only on this path; once `fdopendir` succeeds, the stream owns it and `closedir` closes
        // it.
        const int code = errno;
        ::close(listing_fd);
        return refuse_errno("Could not list the acquisition directory: ", code);
    }
    // For map `m.map.bin` a temporary looks like `.m.map.bin.4711.22.0.pending`. The dot at the
    // end of the prefix keeps out names that merely begin with the same letters.
    const std::string prefix = "." + std::string(map_name) + ".";
    constexpr std::string_view suffix = ".pending";
    // Names are collected first and unlinked by the caller after the listing is closed, so the
    // directory is not changed by this code while it is being read.
    std::vector<std::string> ours;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        std::string_view numbers = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Exactly three decimal numbers: pid, nanoseconds, sequence.
        int parts = 0;
        bool shaped = true;
        // Each round tests the text up to the next dot. `4711.22.0` gives three numbers and ends
        // at the missing dot; `4711..0` stops at the empty second part; `4711.22` is well formed
        // but has only two parts and is skipped below.
        while (shaped) {
            const auto dot = numbers.find('.');
            shaped = is_decimal(numbers.substr(0, dot));
            ++parts;
            if (dot == std::string_view::npos) break;
            numbers.remove_prefix(dot + 1);
        }
        if (!shaped || parts != 3) continue;
        struct stat status {};
        // A name that vanished since it was read, or that is a link or a directory, is passed
        // over.
        if (::fstatat(directory_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        // Copied into a string, because the next `readdir` may overwrite the entry's buffer.
        ours.emplace_back(name);
    }
    ::closedir(listing);
    return ours;
}

}  // namespace

// Removes what interrupted checkpoint writes left beside the map. It can be repeated, as names
// already gone are no error, but the caller must have verified the directory and must not run it
// while the map is being written.
Checked<void> sweep_map_temporaries(int directory_fd, std::string_view map_name) {
    auto ours = map_temporaries(directory_fd, map_name);
    if (!ours) return std::unexpected(std::move(ours.error()));
    for (const std::string& name : *ours) {
        struct stat status {};
        // Looked up again because time has passed since the listing; an entry that disappeared or
        // changed type in between is left alone.
        if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode)) continue;
        if (::unlinkat(directory_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return refuse_errno("Could not remove a stale acquisition checkpoint file: ", errno);
        }
    }
    return {};
}

namespace {

// A removal that stopped after the image and the map were gone may have left checkpoint
// temporaries behind: sweep them once the directory verifies again. Nothing of the job's data is
// left there, so a directory that does not verify is left alone without a refusal.
Checked<void> sweep_after_removal(const volumes::tools::Host& host, const std::string& directory,
                                  std::string_view map_name) {
    auto opened = files::open_directory(directory);
    if (!opened) return {};
    auto leftovers = map_temporaries(opened->fd.get(), map_name);
    // With nothing to sweep, the directory need not be verified at all.
    if (!leftovers || leftovers->empty()) return {};
    auto destination = destinations::capture_recovery_destination_identity(host, directory);
    if (!destination) return {};
    // Ties the open descriptor to the directory just verified by path. Without this the sweep
    // could run in a directory that was swapped before or after the capture.
    if (destinations::widen_device_number(opened->status.st_dev) != destination->directory_device ||
        static_cast<std::uint64_t>(opened->status.st_ino) != destination->directory_inode) {
        return {};
    }
    if (auto swept = sweep_map_temporaries(opened->fd.get(), map_name); !swept) return swept;
    // Unlinking changes the directory, so it is the directory that must be synced for the removal
    // to last through a power loss.
    if (::fsync(opened->fd.get()) != 0) {
        return refuse_errno("Could not remove the acquisition checkpoint: ", errno);
    }
    return {};
}

}  // namespace

// Runs in three stages: refuse while a restore record is pending, verify directory, image and map
// without changing anything, then unlink and sync. With `OnlyUnimaged` it also refuses once the
// image or the map shows imaging work.
Checked<void> remove_acquisition_artifacts(const volumes::tools::Host& host, const catalog::JobSummary& job,
                                          ArtifactRemoval removal) {
    const catalog::JobAcquisitionBinding& binding = job.acquisition_binding;
    // A job that never got an image path has nothing on disk to remove, which counts as success.
    if (!binding.image_path) return {};
    if (!binding.map_path) return refuse(Code::Io, "The acquisition checkpoint path is missing");
    const std::string& image_path = *binding.image_path;
    const std::string& map_path = *binding.map_path;
    const auto image_parent = paths::parent(image_path);
    const auto image_name = paths::file_name(image_path);
    const auto map_name = paths::file_name(map_path);
    if (!image_parent || image_parent->empty() || !image_name) {
        return refuse(Code::Io, "The acquisition image has no parent directory");
    }
    const auto map_parent = paths::parent(map_path);
    if (!map_parent || map_parent->empty() || !map_name || !paths::equal(*map_parent, *image_parent)) {
        return refuse(Code::Io, "The acquisition artifacts do not share one verified directory");
    }
    const std::string directory(*image_parent);

    // Looked for before anything else on disk, since the record is still needed to restore the
    // source's mount; deleting the job first would leave nothing to resume from.
    auto record = artifact_exists(paths::join(directory, restore_record_file_name(job.id)),
                                  "pending source-mount cleanup record");
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) {
        return refuse(Code::Io,
                      "This job still has a protected source-mount restoration record. Reconnect the exact source and "
                      "resume once so Oskavel can restore it before removing the job");
    }
    auto image_exists = artifact_exists(image_path, "acquisition image");
    if (!image_exists) return std::unexpected(std::move(image_exists.error()));
    auto map_exists = artifact_exists(map_path, "acquisition checkpoint");
    if (!map_exists) return std::unexpected(std::move(map_exists.error()));
    // Both files gone means an earlier removal got at least that far, so a repeated call succeeds.
    // If only one is left, the checks below run for that one alone.
    if (!*image_exists && !*map_exists) return sweep_after_removal(host, directory, *map_name);

    auto destination = destinations::capture_recovery_destination_identity(host, directory);
    if (!destination) return std::unexpected(std::move(destination.error()));
    if (!binding.artifact_identity) return refuse(Code::Io, "The acquisition image identity is missing");
    if (!binding.source_fingerprint) return refuse(Code::Io, "The acquisition source fingerprint is missing");
    if (!binding.source_capacity_bytes) return refuse(Code::Io, "The acquisition source capacity is missing");
    const std::int64_t stored_capacity = *binding.source_capacity_bytes;

    // Every later step works on the directory that was just verified, through this descriptor.
    auto opened_directory = files::open_directory(destination->canonical_path);
    if (!opened_directory) {
        return refuse(Code::DestinationUnverified, std::string(destinations::kDestinationDirectoryChanged));
    }
    const int directory_fd = opened_directory->fd.get();
    // The directory was verified by path and opened by path in two steps; equal device and inode
    // show that both reached the same one.
    if (destinations::widen_device_number(opened_directory->status.st_dev) != destination->directory_device ||
        static_cast<std::uint64_t>(opened_directory->status.st_ino) != destination->directory_inode) {
        return refuse(Code::DestinationUnverified, std::string(destinations::kDestinationDirectoryChanged));
    }

    constexpr std::string_view kImageReplaced = "The acquisition image was replaced and will not be removed";
    constexpr std::string_view kMapForeign =
        "The acquisition checkpoint no longer matches its catalog binding and will not be removed";
    constexpr std::string_view kImaged = "The acquisition holds imaged data and will not be removed";
    const bool only_unimaged = removal == ArtifactRemoval::OnlyUnimaged;
    // Stays zero if the image is absent. It is read only under the same `image_exists` test that
    // fills it, and `map_identity` follows the same rule.
    EntryIdentity image_identity;
    off_t image_length = 0;
    if (*image_exists) {
        if (auto ok = validate_existing_artifact(host, *destination, image_path, "acquisition image"); !ok) return ok;
        auto image = files::open_no_follow_at(directory_fd, std::string(*image_name), O_RDONLY);
        if (!image) {
            return refuse_system(Code::Io,
                                 "Could not reopen the acquisition image: " + system_text(image.error()),
                                 image.error().os_code);
        }
        auto identity = image_artifact_identity(image->fd.get());
        if (!identity) return std::unexpected(std::move(identity.error()));
        // Compared with the identity the catalog recorded, so another file under the expected name
        // is never deleted as the job's image.
        if (*identity != *binding.artifact_identity) return refuse(Code::Io, kImageReplaced);
        if (only_unimaged && holds_data(image->fd.get(), image->status)) return refuse(Code::Io, kImaged);
        // Taken from the descriptor that was just checked; the unlink below happens only if the
        // name still leads to this device and inode.
        image_identity = {image->status.st_dev, image->status.st_ino};
        image_length = image->status.st_size;
    }
    EntryIdentity map_identity;
    if (*map_exists) {
        if (auto ok = validate_existing_artifact(host, *destination, map_path, "acquisition checkpoint"); !ok) return ok;
        // The map is loaded by path, not through a descriptor, so its identity is taken before and
        // after the load. Equal values tie the contents that were read to this entry.
        auto before = entry_identity(directory_fd, std::string(*map_name));
        if (!before) {
            return refuse_system(Code::Io,
                                 "Could not validate the acquisition checkpoint: " + system_text(before.error()),
                                 before.error().os_code);
        }
        auto loaded = core::FileAcquisitionMapStore(map_path).load();
        if (!loaded) {
            return std::unexpected(failure_of(loaded.error(), "Could not validate the acquisition checkpoint: "));
        }
        if (*loaded) {
            const core::AcquisitionMap& map = **loaded;
            // The positive test comes first so that the casts to unsigned are exact. The artifact
            // id ties the map to this image even when the image itself is already gone.
            const bool matches = stored_capacity > 0 &&
                                 map.source.capacity_bytes == static_cast<std::uint64_t>(stored_capacity) &&
                                 map.source.fingerprint == *binding.source_fingerprint &&
                                 map.destination.artifact_id == *binding.artifact_identity &&
                                 map.destination.expected_size_bytes == static_cast<std::uint64_t>(stored_capacity);
            if (!matches) return refuse(Code::SourceChanged, kMapForeign);
            if (only_unimaged) {
                const core::AcquisitionProgress sums = map_progress(map);
                // Unreadable bytes count as imaging too: a region that was tried and failed is a
                // result that removal would throw away.
                if (sums.recovered_bytes != 0 || sums.unreadable_bytes != 0) return refuse(Code::Io, kImaged);
            }
        } else if (!*image_exists || image_length != 0) {
            // Only a job prepared for the privileged helper that never checkpointed has a journal
            // with nothing in it, and then its own image is still empty; anything else may hold data.
            return refuse(Code::Io, "The acquisition checkpoint disappeared");
        }
        // The map that was read must be the one that will be removed.
        auto after = entry_identity(directory_fd, std::string(*map_name));
        if (!after || !(*after == *before)) return refuse(Code::SourceChanged, kMapForeign);
        map_identity = *before;
    }

    // Both files have passed their checks by now. The image goes first, so a removal that stops
    // here leaves the map, which a later call can still match against the catalog by itself.
    if (*image_exists) {
        auto removed = unlink_if_same(directory_fd, std::string(*image_name), image_identity);
        if (!removed) {
            return refuse_system(Code::Io,
                                 "Could not remove the acquisition image: " + system_text(removed.error()),
                                 removed.error().os_code);
        }
        // The name led to another file by the time of the unlink. Nothing has been deleted yet,
        // and the map is left in place.
        if (!*removed) return refuse(Code::Io, kImageReplaced);
    }
    if (*map_exists) {
        auto removed = unlink_if_same(directory_fd, std::string(*map_name), map_identity);
        if (!removed) {
            return refuse_system(Code::Io,
                                 "Could not remove the acquisition checkpoint: " + system_text(removed.error()),
                                 removed.error().os_code);
        }
        if (!*removed) return refuse(Code::SourceChanged, kMapForeign);
    }
    // Only after the map itself is gone, so a refusal above leaves the temporaries as they were.
    if (auto swept = sweep_map_temporaries(directory_fd, *map_name); !swept) return swept;
    // One sync covers all the unlinks in this directory. If it fails, the names may already be
    // gone; a repeated call then takes the path for two missing files and succeeds.
    if (::fsync(directory_fd) != 0) {
        return refuse_errno("Could not remove the acquisition checkpoint: ", errno);
    }
    return {};
}

}  // namespace oskavel_desktop::imaging
