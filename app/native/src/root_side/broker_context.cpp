#include "root_side/broker_context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "domain/imaging/imaging.hpp"
#include "records/protocol/frames.hpp"
#include "root_side/revalidation.hpp"

namespace oskavel_desktop::broker {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
using protocol::BrokerErrorCode;

namespace {

std::unexpected<BrokerFailure> fail_io(std::string_view message) {
    return std::unexpected(BrokerFailure::make(BrokerErrorCode::Io, message));
}

constexpr std::string_view tree_too_deep = "Recovered output exceeded the ownership-normalization depth limit";
constexpr std::string_view tree_uninspectable = "Could not inspect recovered output ownership";
constexpr std::string_view tree_link = "Recovered output unexpectedly contained a symbolic link";
constexpr std::string_view tree_unlistable = "Could not inspect recovered output";
constexpr std::string_view tree_hard_link = "Recovered output unexpectedly contained a hard-linked file";
constexpr rlim_t min_descriptor_room = 1024;
constexpr std::string_view owner_failed = "Could not assign the broker artifact owner";

// Removes the staging file only while it is still the one this publication created: a foreign
// entry of that name keeps blocking every publication.
void remove_own_staging(int dir_fd, const struct stat& own) {
    auto now = files::status_no_follow_at(dir_fd, std::string(control_files::status_staging_name));
    if (now && now->st_dev == own.st_dev && now->st_ino == own.st_ino) {
        (void)files::unlink_at(dir_fd, std::string(control_files::status_staging_name));
    }
}

bool is_dot_entry(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// The names in an open directory; the descriptor itself stays open.
files::IoResult<std::vector<std::string>> list_names(int dir_fd) {
    int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return oskavel_core::base::errors::fail_errno(errno);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int code = errno;
        ::close(copy);
        return oskavel_core::base::errors::fail_errno(code);
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (!is_dot_entry(entry->d_name)) names.emplace_back(entry->d_name);
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) return oskavel_core::base::errors::fail_errno(code);
    return names;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A regular file is opened without following links and given away through its descriptor, and
// only while it has no other name: the requester may have put a hard link to someone else's file
// in the tree, and no link protection stops that on every system.
Step<void> hand_over_file(int parent_fd, const std::string& name, const struct stat& inspected,
                          const Requester& requester) {
    const int raw = ::openat(parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) return fail_io(errno == ELOOP ? tree_link : tree_uninspectable);
    files::UniqueFd file(raw);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !same_file(opened, inspected)) {
        return fail_io(tree_uninspectable);
    }
    if (opened.st_nlink != 1) return fail_io(tree_hard_link);
    if (::fchown(file.get(), requester.uid, requester.gid) != 0) return fail_io(owner_failed);
    return {};
}

// Everything in the open directory `dir`, then the directory itself, to the requester.
Step<void> hand_over_entries(int dir, std::size_t depth, const Requester& requester);

// Hands the entry `name` of the open directory `parent_fd`, and everything below it, to the
// requester. A directory is opened without following links, must be the directory inspected, and
// is given away through its descriptor after its entries; a regular file through its descriptor;
// anything else, when it has a single name, through fchownat without following a link that may
// have replaced it meanwhile.
Step<void> hand_over(int parent_fd, const std::string& name, std::size_t depth, const Requester& requester) {
    if (depth > max_ownership_depth) return fail_io(tree_too_deep);
    auto status = files::status_no_follow_at(parent_fd, name);
    if (!status) return fail_io(tree_uninspectable);
    if (S_ISLNK(status->st_mode)) return fail_io(tree_link);
    if (S_ISREG(status->st_mode)) return hand_over_file(parent_fd, name, *status, requester);
    if (!S_ISDIR(status->st_mode)) {
        if (status->st_nlink != 1) return fail_io(tree_hard_link);
        return set_owner(parent_fd, name, requester);
    }
    auto dir = files::open_no_follow_at(parent_fd, name, O_RDONLY | O_DIRECTORY);
    if (!dir) return fail_io(dir.error().os_code == ELOOP ? tree_link : tree_unlistable);
    if (!same_file(dir->status, *status)) return fail_io(tree_uninspectable);
    return hand_over_entries(dir->fd.get(), depth, requester);
}

Step<void> hand_over_entries(int dir, std::size_t depth, const Requester& requester) {
    auto names = list_names(dir);
    if (!names) return fail_io(tree_unlistable);
    for (const std::string& child : *names) {
        if (auto done = hand_over(dir, child, depth + 1, requester); !done) return done;
    }
    if (::fchown(dir, requester.uid, requester.gid) != 0) return fail_io(owner_failed);
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Step<files::UniqueFd> create_new_owned_file(int dir_fd, const std::string& name, const Requester& requester) {
    auto created = files::create_exclusive_at(dir_fd, name, 0600, O_WRONLY);
    if (!created) return fail_io("Could not create a private broker artifact");
    // 0600 whatever the umask took away or left.
    if (::fchmod(created->get(), 0600) != 0) return fail_io("Could not create a private broker artifact");
    if (::fchown(created->get(), requester.uid, requester.gid) != 0) return fail_io(owner_failed);
    return std::move(*created);
}

Step<void> set_owner(int dir_fd, const std::string& name, const Requester& requester) {
    if (::fchownat(dir_fd, name.c_str(), requester.uid, requester.gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail_io(owner_failed);
    }
    return {};
}

namespace {

// The directory `name` of `parent_fd` and its tree, while it is `expected`; anything else under the
// name, or nothing, is refused as `changed` says.
Step<void> hand_over_expected(int parent_fd, const std::string& name, const destinations::DirectoryIdentity& expected,
                              const Requester& requester, std::unexpected<BrokerFailure> changed) {
    // One descriptor per level is held open: make room for the deepest tree allowed.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < min_descriptor_room) {
        limit.rlim_cur = std::min<rlim_t>(min_descriptor_room, limit.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    auto dir = files::open_no_follow_at(parent_fd, name, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        // Nothing under the name any more (the folder was moved away), or something that is not a
        // directory in its place (a link, which opening without following gives as ENOTDIR, or a
        // file): the folder was swapped like one that another directory took the place of.
        const int code = dir.error().os_code;
        if (code == ENOENT || code == ENOTDIR || code == ELOOP) return changed;
        return fail_io(tree_unlistable);
    }
    // Whatever now has the name, only the directory that was made and checked is given away.
    if (destinations::DirectoryIdentity{destinations::widen_device_number(dir->status.st_dev),
                                        static_cast<std::uint64_t>(dir->status.st_ino)} != expected) {
        return changed;
    }
    return hand_over_entries(dir->fd.get(), 0, requester);
}

}  // namespace

Step<void> normalize_output_ownership_at(int parent_fd, const std::string& name,
                                         const destinations::DirectoryIdentity& expected, const Requester& requester) {
    return hand_over_expected(parent_fd, name, expected, requester, unsafe(destinations::kOutputChanged));
}

Step<void> OutputHandOver::hand_over() {
    if (std::exchange(tried_, true)) return {};
    return normalize_output_ownership_at(parent_fd_, name_, directory_, requester_);
}

OperationOutcome OutputHandOver::handing_back(OperationOutcome outcome) {
    if (!outcome) (void)hand_over();
    return outcome;
}

Step<void> normalize_output_ownership(const std::string& root, const Requester& requester) {
    auto name = paths::file_name(root);
    auto parent = paths::parent(root);
    if (!name || !parent) return fail_io(tree_uninspectable);
    // The root's parent is reached one directory at a time, never through a link, so the tree
    // handed over is the one below the path given.
    const bool absolute = root.starts_with('/');
    int raw = ::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return fail_io(tree_uninspectable);
    files::UniqueFd parent_fd(raw);
    std::string_view rest = *parent;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string component(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        raw = ::openat(parent_fd.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) {
            auto status = files::status_no_follow_at(parent_fd.get(), component);
            return fail_io(status && S_ISLNK(status->st_mode) ? tree_link : tree_uninspectable);
        }
        parent_fd = files::UniqueFd(raw);
    }
    const std::string entry(*name);
    auto status = files::status_no_follow_at(parent_fd.get(), entry);
    if (!status) return fail_io(tree_uninspectable);
    // A single file or a link is judged as an entry of a tree would be.
    if (!S_ISDIR(status->st_mode)) return hand_over(parent_fd.get(), entry, 0, requester);
    // A directory swapped in after the status read is a failure of the tree like any other here.
    return hand_over_expected(parent_fd.get(), entry,
                              {destinations::widen_device_number(status->st_dev),
                               static_cast<std::uint64_t>(status->st_ino)},
                              requester, fail_io(tree_uninspectable));
}

Step<void> write_atomic_owned(int dir_fd, std::string_view bytes, const Requester& requester) {
    const std::string staging(control_files::status_staging_name);
    const std::string target(control_files::status_file_name);
    if (files::status_no_follow_at(dir_fd, staging)) return fail_io("The broker status staging file already exists");
    auto file = create_new_owned_file(dir_fd, staging, requester);
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat own {};
    const bool known = ::fstat(file->get(), &own) == 0;
    auto forget_staging = [&] {
        if (known) remove_own_staging(dir_fd, own);
    };
    if (!files::write_all(file->get(), bytes) || !file->close()) {
        forget_staging();
        return fail_io("Could not write broker status");
    }
    // One rename over a regular status file: a reader sees the old frame or the new one.
    if (auto existing = files::status_no_follow_at(dir_fd, target); existing && !S_ISREG(existing->st_mode)) {
        forget_staging();
        return fail_io("The broker status destination is unsafe");
    }
    if (!files::rename_at(dir_fd, staging, dir_fd, target)) {
        forget_staging();
        return fail_io("Could not publish broker status");
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

Step<void> BrokerContext::validate_control_directory_identity() const {
    if (auto same = destinations::validate_output_directory_identity(parts_.control); !same) {
        return unsafe(same.error().text());
    }
    return {};
}

Step<void> BrokerContext::status_with_estimate(protocol::BrokerJobState state, protocol::BrokerJobPhase phase,
                                               std::uint64_t processed_bytes, std::optional<std::uint64_t> total_bytes,
                                               std::uint64_t recovered_files,
                                               std::optional<std::uint64_t> estimated_remaining_ms,
                                               std::optional<std::string> message) {
    if (auto same = validate_control_directory_identity(); !same) return same;
    if (total_bytes) processed_bytes = std::min(processed_bytes, *total_bytes);
    if (message) message = bounded_message(*message);
    auto now = parts_.clock();
    protocol::BrokerEventEnvelope envelope{
        .protocol_version = protocol::BROKER_PROTOCOL_VERSION,
        .request_id = parts_.request_id,
        .event = {protocol::BrokerEvent::Status{protocol::BrokerJobStatus{
            .job_id = parts_.job_id,
            .state = state,
            .phase = phase,
            .progress = {processed_bytes, total_bytes, recovered_files, estimated_remaining_ms, std::move(message)},
            .updated_at_unix_ms = now ? *now : 0,
        }}},
    };
    auto frame = protocol::encode_json_frame(envelope);
    if (!frame) return std::unexpected(BrokerFailure::make(BrokerErrorCode::Internal, frame.error().to_string()));
    if (auto published = write_atomic_owned(control_fd(), *frame, parts_.requester); !published) return published;
    return validate_control_directory_identity();
}

bool BrokerContext::cancelled() const {
    if (!validate_control_directory_identity()) return true;
    // The application withdraws its request when it gives up on a run: its clean-up removes the
    // request and any marker, and an entry it may not remove keeps the control directory in place.
    // Withdrawn means "request.json" no longer leads to the file held open since intake. While it
    // is open, that file's inode number can be neither given to another file nor, on FAT,
    // renumbered; a change to its own status (times, mode, another link) is no withdrawal.
    if (parts_.request) {
        struct stat held {};
        if (::fstat(parts_.request.get(), &held) != 0) return true;
        auto named = files::status_no_follow_at(control_fd(), std::string(control_files::request_file_name));
        if (!named || named->st_dev != held.st_dev || named->st_ino != held.st_ino) return true;
    }
    if (parts_.application_link >= 0) {
        // A hang-up is reported whatever is asked for; the application never writes.
        pollfd link{parts_.application_link, 0, 0};
        if (::poll(&link, 1, 0) > 0 && (link.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    }
    auto marker = files::status_no_follow_at(control_fd(), std::string(control_files::cancel_file_name));
    return marker && S_ISREG(marker->st_mode);
}

Step<void> BrokerContext::validate_control_full() const {
    if (!parts_.inventory) return unsafe("The broker has no volume inventory");
    if (auto verified = destinations::validate_recovery_destination_identity(*parts_.inventory, parts_.workspace,
                                                                            parts_.source_medium);
        !verified) {
        return unsafe(verified.error().text());
    }
    return validate_control_directory_identity();
}

Step<void> BrokerContext::write_result(const artifacts::BrokerResultEnvelope& result) const {
    if (auto valid = validate_control_full(); !valid) return valid;
    std::string bytes;
    bytes.reserve(128);
    {
        oskavel_core::base::json::Writer out(bytes);
        artifacts::write(out, result);
    }
    if (bytes.size() > max_result_bytes) return fail_io("The broker result is too large");
    auto file = create_new_owned_file(control_fd(), std::string(control_files::result_file_name), parts_.requester);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!files::write_all(file->get(), bytes)) return fail_io("Could not write the broker result");
    if (!files::sync_all(file->get()) || !file->close()) return fail_io("Could not write the broker result");
    return validate_control_full();
}

std::unexpected<BrokerFailure> unsafe_handing_back(int parent_fd, const destinations::ChildRefusal& refused,
                                                   const Requester& requester) {
    if (parent_fd >= 0 && refused.made) {
        (void)normalize_output_ownership_at(parent_fd, refused.made->name, refused.made->directory, requester);
    }
    return unsafe(refused.failure.text());
}

// ---------------------------------------------------------------------------------------------
// Taking a source offline

namespace {

constexpr std::string_view workspace_busy_text =
    "Another recovery run is taking a source offline from this workspace. Try again in a moment";
constexpr std::string_view record_held_text =
    "Another recovery run has this source's disk offline. Wait for it to end, then try again";

// The workspace, held and locked while a run reads or writes a remount record in it: a run that
// writes its record and unmounts is not taken, half way, for one that ended and left its record.
// Only tried: the requester can lock their own folder, and the broker does not wait on them.
class LockedWorkspace {
public:
    static Step<LockedWorkspace> take(const destinations::RecoveryDestinationIdentity& root) {
        auto pinned = PinnedOutputRoot::pin(root);
        if (!pinned) return std::unexpected(std::move(pinned.error()));
        files::UniqueFd held(::fcntl(pinned->fd(), F_DUPFD_CLOEXEC, 0));
        if (!held) return fail_io("The recovery workspace could not be held");
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return refuse(BrokerErrorCode::Busy, workspace_busy_text, true);
        return LockedWorkspace(std::move(held), root.canonical_path);
    }

    int fd() const { return fd_.get(); }
    // The record of `source`'s medium in the workspace; none without a media identity.
    Step<std::optional<volumes::RestoreRecordPlace>> record_of(const sources::ResolvedLiveSource& source) const {
        const auto& media = source.media_identity();
        if (!media) return std::optional<volumes::RestoreRecordPlace>();
        // The acquisition record's name, with the medium where a job's identifier stands.
        std::string name = imaging::restore_record_file_name(*media);
        auto place = volumes::RestoreRecordPlace::within(fd_.get(), name, paths::join(path_, name));
        if (!place) return refuse_for(place.error().code, place.error().message);
        return std::optional(std::move(*place));
    }

private:
    LockedWorkspace(files::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    files::UniqueFd fd_;
    std::string path_;
};

}  // namespace

Step<void> give_back_left_offline(const volumes::tools::Host& host, const destinations::RecoveryDestinationIdentity& root,
                                  const protocol::PrivilegedJob& job, sources::ResolvedLiveSource& source) {
    auto workspace = LockedWorkspace::take(root);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto place = workspace->record_of(source);
    if (!place) return std::unexpected(std::move(place.error()));
    if (!*place) return {};
    // The replay locks the record by the descriptor it reads: one a running broker holds is busy.
    auto replayed = source.restore_interrupted_acquisition(host, **place);
    if (!replayed && replayed.error().code == volumes::Code::Busy)
        return refuse(BrokerErrorCode::Busy, record_held_text, true);
    if (!replayed) {
        return refuse(BrokerErrorCode::Busy,
                      "The source volumes an earlier run left offline could not be mounted again safely: " +
                          replayed.error().message,
                      true);
    }
    if (replayed->empty()) return {};
    // Resolved while its volumes were offline: what came back must be seen, to be taken offline
    // again before the run reads.
    auto fresh = resolve_and_validate_source(host, job);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    source = std::move(*fresh);
    return {};
}

Step<OfflineSource> take_source_offline(const volumes::tools::Host& host,
                                        const destinations::RecoveryDestinationIdentity& root,
                                        const sources::ResolvedLiveSource& source) {
    auto workspace = LockedWorkspace::take(root);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto place = workspace->record_of(source);
    if (!place) return std::unexpected(std::move(place.error()));
    if (!*place) return refuse(BrokerErrorCode::SourceUnavailable, "The source media identity is unavailable", true);
    auto guard = source.prepare_for_scan(host, **place);
    if (!guard) return refuse(BrokerErrorCode::Busy, guard.error().message, true);
    // The guard keeps the record locked by the descriptor that wrote it.
    OfflineSource offline{std::move(*guard)};
    // Held exclusively while the engine reads: nothing mounts the disk meanwhile, and a volume the
    // inventory cannot list (a FUSE mount, which holds the disk itself) is refused, not read under
    // its driver's writes. The startup disk is never offline and is read live.
    if (offline.guard.quiesced()) {
        auto held = source.open_for_acquisition(host, true);
        if (!held) {
            auto restored = offline.guard.restore();
            auto error = volumes::merge_restore_failure(
                volumes::VolumeError::of(volumes::Code::Busy,
                                         "The source disk could not be held for this run: " + held.error().message),
                restored);
            return refuse(BrokerErrorCode::Busy, error.message, true);
        }
        offline.guard.hold_device(std::move(*held));
    }
    return offline;
}

}  // namespace oskavel_desktop::broker
