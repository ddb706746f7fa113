// What the broker says to the application while and after its operation runs, all through files
// in the control directory, and how it hands what it made back to the requesting user.
//
// Root works here inside directories the requester can write. Every entry of the control directory
// is therefore named relative to the directory descriptor pinned at intake (exclusive no-follow
// creates, renames, removals and status reads), never through its path; the path checks still run
// and turn a moved or replaced control directory into a failure or a cancel. Output trees are walked
// by descriptor too, and a directory is handed over only once everything in it has been.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/guard.hpp"
#include "root_side/broker.hpp"

namespace oskavel_desktop::broker {

class BrokerContext {
public:
    struct Parts {
        destinations::RecoveryDestinationIdentity workspace;
        destinations::OutputDirectoryIdentity control;
        destinations::SourceMedium source_medium;
        oskavel_core::base::files::UniqueFd control_fd;  // the control directory, pinned at intake
        std::string request_id;
        std::string job_id;
        Requester requester;
        // "request.json" as intake read it, held open. The application withdraws its request by
        // removing the file, as its clean-up does when it gives up on a run; none skips that check.
        oskavel_core::base::files::UniqueFd request;
        const volumes::tools::Host* inventory = nullptr;
        // The read end of a pipe whose only writer is the application that asked for the run, or
        // -1. It hangs up when the application ends, however it ends: a crashed or killed
        // application does not leave root working on for it.
        int application_link = -1;
        UnixClock clock = protocol::unix_time_millis;
        // What paces the periodic checks of a long run.
        std::function<std::chrono::steady_clock::time_point()> steady_clock = std::chrono::steady_clock::now;
    };
    explicit BrokerContext(Parts parts) : parts_(std::move(parts)) {}

    const std::string& control_directory() const { return parts_.control.canonical_path; }
    // The control directory as approved, for the cheap identity checks of a long run.
    const destinations::OutputDirectoryIdentity& control_identity() const { return parts_.control; }
    int control_fd() const { return parts_.control_fd.get(); }
    const std::string& request_id() const { return parts_.request_id; }
    const std::string& job_id() const { return parts_.job_id; }
    const Requester& requester() const { return parts_.requester; }
    const destinations::RecoveryDestinationIdentity& workspace() const { return parts_.workspace; }
    const destinations::SourceMedium& source_medium() const { return parts_.source_medium; }
    // The inventory the broker resolves sources and checks directories with; none only in tests
    // that build a context without one.
    const volumes::tools::Host* inventory() const { return parts_.inventory; }
    std::chrono::steady_clock::time_point steady_now() const { return parts_.steady_clock(); }

    // Publishes one status as "status.json", staged in ".status.tmp" and renamed into place.
    Step<void> status_with_estimate(protocol::BrokerJobState state, protocol::BrokerJobPhase phase,
                                    std::uint64_t processed_bytes, std::optional<std::uint64_t> total_bytes,
                                    std::uint64_t recovered_files, std::optional<std::uint64_t> estimated_remaining_ms,
                                    std::optional<std::string> message);
    // True when the application asked to stop (a regular file "cancel"), withdrew its request, has
    // ended (its link hung up), or the control directory can no longer be verified.
    bool cancelled() const;
    // The workspace and the control directory are still the approved ones.
    Step<void> validate_control_full() const;
    // Writes "result.json" once: created exclusively, written, synchronised.
    Step<void> write_result(const artifacts::BrokerResultEnvelope& result) const;

private:
    Step<void> validate_control_directory_identity() const;
    Parts parts_;
};

// Creates `name` in the open directory exclusively with mode 0600, never through a symbolic link,
// and gives the new file to the requester through its descriptor. On a failed hand-over the file
// stays on disk.
Step<oskavel_core::base::files::UniqueFd> create_new_owned_file(int dir_fd, const std::string& name,
                                                                const Requester& requester);

// Gives the entry `name` of an open directory to the requester without following a symbolic link.
Step<void> set_owner(int dir_fd, const std::string& name, const Requester& requester);

// Gives the directory `name` of the open directory `parent_fd`, and the tree below it, to the
// requester, but only while it is the directory `expected` (device and inode, as the directory
// checks record them): the requester can rename entries of the parent between the broker's checks
// and this hand-over, and root must not give away what was swapped in. Anything else under the
// name (another directory, a link, a file, nothing) is the output-changed refusal
// (unsafeDestination, retryable). In the tree: at most 256 levels below the directory, no symbolic
// link anywhere, no file with a second name (it may be someone else's), each directory handed over
// after its entries. Stops at the first failure; what was handed over stays handed over.
Step<void> normalize_output_ownership_at(int parent_fd, const std::string& name,
                                         const destinations::DirectoryIdentity& expected,
                                         const Requester& requester);

// A refusal of a directory check or creation: unsafeDestination, retryable.
inline std::unexpected<BrokerFailure> unsafe(std::string_view message) {
    return refuse(protocol::BrokerErrorCode::UnsafeDestination, message, true);
}

// A creation refused as `unsafe`. A directory it made before a check refused goes to the requester
// first, found through `parent_fd` (the held directory it was made in, or -1 for none) and only
// while the name still holds it: what root made in the requester's folder, and anything written
// into it, is the requester's to read and remove.
std::unexpected<BrokerFailure> unsafe_handing_back(int parent_fd, const destinations::ChildRefusal& refused,
                                                   const Requester& requester);

// A directory root made, mode 0700, inside a directory the requester can rename entries of, and
// owed to the requester whatever ends the operation. It is found again only through the parent held
// since before it was made, and walked (normalize_output_ownership_at) once at most, whatever that
// walk gave: after it the requester may own part of the tree and could race a second walk's changes
// of ownership by name.
class OutputHandOver {
public:
    // `parent_fd` stays open, and owned by the caller, while this lives.
    OutputHandOver(int parent_fd, std::string name, destinations::DirectoryIdentity directory,
                   Requester requester)
        : parent_fd_(parent_fd), name_(std::move(name)), directory_(directory), requester_(requester) {}
    // One flag per folder: a copy would walk it again.
    OutputHandOver(const OutputHandOver&) = delete;
    OutputHandOver& operator=(const OutputHandOver&) = delete;

    // The walk, the first time it is asked for; nothing, and success, afterwards.
    Step<void> hand_over();
    // `outcome`, after the walk when it failed and no walk was tried yet; a failed walk does not
    // hide the failure itself.
    OperationOutcome handing_back(OperationOutcome outcome);

private:
    int parent_fd_;
    std::string name_;
    destinations::DirectoryIdentity directory_;
    Requester requester_;
    bool tried_ = false;
};

// normalize_output_ownership_at for the tree at `root` (which must not be a symbolic link, and may be a single file),
// for callers that hold no directory of it: its parent is reached from "/" one component at a
// time without following a link, and the directory found there is the one handed over. Every
// failure of the tree here, a directory swapped in under the name included, is io, not retryable.
Step<void> normalize_output_ownership(const std::string& root, const Requester& requester);

// The staged publication behind status_with_estimate: ".status.tmp" created, written and renamed
// over a regular "status.json", all inside the open control directory.
Step<void> write_atomic_owned(int dir_fd, std::string_view bytes, const Requester& requester);

// ---------------------------------------------------------------------------------------------
// Taking a source offline

// A source's disk taken offline for a raw run, with its durable remount record in the run's
// verified output root (never on the source's medium), named for the medium: a broker that ends
// before it mounts the volumes again (a crash, a lost power supply) leaves the record, and the
// next run on that medium into that root gives them back first. The guard keeps the record
// locked while it lives, so that no other run takes it for one left behind. A disk taken offline is
// also held exclusively (O_EXCL) until the guard mounts it again, so that nothing mounts it during
// the run.
struct OfflineSource {
    volumes::DeviceAccessGuard guard;
};

// Mounts again what an ended run left offline of the source's medium, as its record in `root`
// says, and removes the record; `source` is then resolved again for `job`
// (resolve_and_validate_source), so that what came back is seen. A record a running broker holds
// is refused as busy, as is one that cannot be replayed safely.
Step<void> give_back_left_offline(const volumes::tools::Host& host, const destinations::RecoveryDestinationIdentity& root,
                                  const protocol::PrivilegedJob& job, sources::ResolvedLiveSource& source);

// Unmounts the source's whole disk, its record written in `root` first (none when nothing was
// mounted). Refused as busy, retryable, when it cannot be done.
Step<OfflineSource> take_source_offline(const volumes::tools::Host& host,
                                        const destinations::RecoveryDestinationIdentity& root,
                                        const sources::ResolvedLiveSource& source);

}  // namespace oskavel_desktop::broker
