// Where Oskavel may write, and proof that it still writes there. A chosen directory is captured as
// an identity (canonical path, the physical medium and logical volume that hold it, its device and
// inode) and compared again before and while work writes into it, so that nothing lands on the
// medium being recovered or in a directory that was swapped, moved or remounted after the user
// chose it. Free space is guarded with a fixed reserve.
//
// Three strengths of re-check: a full one (a fresh volume inventory, refused on the source's
// medium) where work is set up or handed over; a periodic one (the same without the source test)
// every few seconds; a cheap one (directory metadata only) in tight loops. The full checks of one
// step share one inventory (see InventoryStep); the directory numbers are always read afresh.
//
// Every failure is a complete English sentence that callers pass on unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "records/protocol/errors.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::destinations {

template <typename T>
using Checked = errors::Result<T>;

// Kept free beyond every free-space need.
inline constexpr std::uint64_t kSafetyReserveBytes = 67'108'864;
// Two checkpoint-journal slots, added when an image and a deep-scan output share a volume.
inline constexpr std::uint64_t kCheckpointJournalBytes = 134'217'856;

inline constexpr std::string_view kDestinationDirectoryChanged =
    "The recovery destination directory could not be verified as the originally selected directory";
// An output directory the checks find no longer the one that was made.
inline constexpr std::string_view kOutputChanged = "The output directory no longer matches the originally created directory";

// The device and inode numbers of a directory.
struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const DirectoryIdentity&) const = default;
};

// A device number as the identity texts write it: a signed platform value widened with its sign.
std::uint64_t widen_device_number(dev_t device);

// "unix:{device}:{inode}", both lowercase hexadecimal without leading zeros, as the catalog keeps it.
std::string catalog_directory_identity(std::uint64_t device, std::uint64_t inode);
// "{device}:{inode}", each exactly 16 lowercase hexadecimal digits, as the broker's records carry it.
std::string protocol_directory_identity(std::uint64_t device, std::uint64_t inode);

// The medium a destination must not lie on: a scanned source's media identity and capacity.
struct SourceMedium {
    std::string media_identity;
    std::uint64_t capacity_bytes = 0;
};

// A verified directory: a recovery destination, a deep-scan output parent, an image workspace, or
// the bound deep-scan output itself.
struct RecoveryDestinationIdentity {
    std::string canonical_path;
    std::string media_identity;
    std::string volume_uuid;
    std::uint64_t directory_device = 0;
    std::uint64_t directory_inode = 0;
    std::uint64_t media_capacity_bytes = 0;
    std::uint64_t volume_capacity_bytes = 0;  // never 0

    DirectoryIdentity directory() const { return {directory_device, directory_inode}; }
    // The identity as the broker's requests carry it, with the protocol form of the directory
    // identity; refused when the canonical path is not UTF-8.
    Checked<protocol::PrivilegedWorkspaceIdentity> protocol_snapshot() const;
    bool operator==(const RecoveryDestinationIdentity&) const = default;
};

// A directory this system created below a verified one.
struct OutputDirectoryIdentity {
    std::string canonical_path;
    std::uint64_t directory_device = 0;
    std::uint64_t directory_inode = 0;

    DirectoryIdentity directory() const { return {directory_device, directory_inode}; }
    bool operator==(const OutputDirectoryIdentity&) const = default;
};

// One look at the machine's storage for the checks of one step. While it lives, the volume
// inventories this thread takes answer from the first one's reading of the machine (an action
// among them, a mount or an unmount, makes the next one read again), so that a step which checks
// the same directories several times pays for one inventory. The directory numbers, canonical
// paths and free space are still read by every check. Take one only for checks that stand for one
// moment, with nothing of the step's own in between that could change the storage; never across
// an engine run, the source's unmount or remount, or from one periodic check to the next: each of
// those must see the machine as it is then. A step may be handed down to the code that continues
// it on the same thread, which ends it before such a moment and begins the next one after it.
class InventoryStep {
public:
    explicit InventoryStep(const volumes::tools::Host& host);
    // The shared reading belongs to the thread that took it: a step never travels.
    InventoryStep(const InventoryStep&) = delete;
    InventoryStep& operator=(const InventoryStep&) = delete;
    // Ends the step early; the next inventory reads the machine again.
    void end() { hold_.reset(); }
    // Ends the step and begins the next at once: the next inventory reads the machine again, and
    // the ones after it share that reading.
    void begin_next();

private:
    std::shared_ptr<volumes::tools::ToolRunner> tools_;
    volumes::tools::ViewHold hold_;
};

// The metadata of the path itself (a final link is not followed); it must be a directory.
Checked<DirectoryIdentity> destination_directory_identity(const std::string& path);

// Canonical path, directory identity and the volume inventory's identities of the volume holding it.
Checked<RecoveryDestinationIdentity> capture_recovery_destination_identity(const volumes::tools::Host& host,
                                                                          const std::string& path);

// The identity taken from the volume the page was last shown for this path (the longest cached
// mount point that leads it) and fresh directory numbers, with no fresh inventory; none when no
// cached volume holds it or the cache lock is poisoned, so that the caller captures afresh.
Checked<std::optional<RecoveryDestinationIdentity>> preselected_recovery_destination_identity(
    const state::AppState& state, const std::string& path);

// Full re-check: captured again and compared field by field; with a source medium, refused when
// the destination now lies on it.
Checked<void> validate_recovery_destination_identity(const volumes::tools::Host& host,
                                                     const RecoveryDestinationIdentity& identity,
                                                     const std::optional<SourceMedium>& source_medium);
// Cheap re-check: only the directory's device and inode.
Checked<void> validate_recovery_destination_directory(const RecoveryDestinationIdentity& identity);

Checked<OutputDirectoryIdentity> capture_output_directory_identity(const std::string& path);
Checked<void> validate_output_directory_identity(const OutputDirectoryIdentity& output);

// A directory made by one of the creations below: the parent it was made in, its name there, and
// its numbers as read through the parent just after it was made.
struct MadeChild {
    std::string parent_path;
    std::string name;
    DirectoryIdentity directory;
};

// A creation's refusal. When a check refused after the directory was made, `made` names it: it is
// left in place, and a caller that made it as another user than the one who asked (the broker) is
// the one to hand it over.
struct ChildRefusal {
    errors::Failure failure;
    std::optional<MadeChild> made;
};

// Creates `child_path` (a direct child of the destination) with mode 0700, verifying before and
// after. The directory is made through a descriptor of the verified destination, never by path.
std::expected<OutputDirectoryIdentity, ChildRefusal> make_private_output_child(
    const volumes::tools::Host& host, const RecoveryDestinationIdentity& destination, const std::string& child_path,
    const std::optional<SourceMedium>& source_medium);
// The same with the refusal's text alone, for callers that make the directory as the user.
Checked<OutputDirectoryIdentity> create_private_output_child(const volumes::tools::Host& host,
                                                             const RecoveryDestinationIdentity& destination,
                                                             const std::string& child_path,
                                                             const std::optional<SourceMedium>& source_medium);
// The post-creation checks alone, for a private directory that already exists below the destination.
Checked<OutputDirectoryIdentity> capture_created_output_child(const volumes::tools::Host& host,
                                                              const RecoveryDestinationIdentity& destination,
                                                              const std::string& child_path,
                                                              const std::optional<SourceMedium>& source_medium);
// The same one level further down, inside an output directory made by the calls above.
std::expected<OutputDirectoryIdentity, ChildRefusal> make_private_nested_output_child(
    const volumes::tools::Host& host, const RecoveryDestinationIdentity& destination,
    const OutputDirectoryIdentity& output, const std::string& nested_path,
    const std::optional<SourceMedium>& source_medium);
Checked<OutputDirectoryIdentity> create_private_nested_output_child(const volumes::tools::Host& host,
                                                                    const RecoveryDestinationIdentity& destination,
                                                                    const OutputDirectoryIdentity& output,
                                                                    const std::string& nested_path,
                                                                    const std::optional<SourceMedium>& source_medium);

// Lifecycle checks of a destination and the output made in it: full, cheap and periodic.
Checked<void> validate_output_lifecycle(const volumes::tools::Host& host, const RecoveryDestinationIdentity& destination,
                                        const OutputDirectoryIdentity& output,
                                        const std::optional<SourceMedium>& source_medium);
Checked<void> validate_output_path_lifecycle(const RecoveryDestinationIdentity& destination,
                                             const OutputDirectoryIdentity& output);
Checked<void> validate_output_runtime_lifecycle(const volumes::tools::Host& host,
                                                const RecoveryDestinationIdentity& destination,
                                                const OutputDirectoryIdentity& output);
Checked<void> validate_nested_output_lifecycle(const volumes::tools::Host& host,
                                               const RecoveryDestinationIdentity& destination,
                                               const OutputDirectoryIdentity& output,
                                               const OutputDirectoryIdentity& nested,
                                               const std::optional<SourceMedium>& source_medium);
Checked<void> validate_nested_output_path_lifecycle(const RecoveryDestinationIdentity& destination,
                                                    const OutputDirectoryIdentity& output,
                                                    const OutputDirectoryIdentity& nested);
Checked<void> validate_nested_output_runtime_lifecycle(const volumes::tools::Host& host,
                                                       const RecoveryDestinationIdentity& destination,
                                                       const OutputDirectoryIdentity& output,
                                                       const OutputDirectoryIdentity& nested);

// Stores a deep-scan output and its identity on the job, once.
Checked<void> bind_catalog_output_identity(const volumes::tools::Host& host,
                                           oskavel_core::base::sync::Mutex<catalog::Catalog>& catalog,
                                           const std::string& job_id, const RecoveryDestinationIdentity& destination,
                                           const OutputDirectoryIdentity& output);
// The job's bound deep-scan output as it is found now, compared with what was bound.
Checked<RecoveryDestinationIdentity> required_output_identity(const volumes::tools::Host& host,
                                                              const catalog::JobSummary& job);

// Whether a file can be saved in the directory at `path`: a private entry is created there
// exclusively (mode 0600, a random hidden name) and removed again through a descriptor of the
// directory, so nothing is left behind and nothing of the same name is touched. A refusal says
// "Oskavel can’t save files in {folder}: {reason}. Choose another folder." with `folder` naming the
// directory as the caller's reader knows it ("this folder", "the recovery destination").
Checked<void> probe_writable(const std::string& path, std::string_view folder);

// The bytes available on the path's filesystem, when they cover `needed` plus the reserve.
Checked<std::uint64_t> ensure_destination_free_space(const std::string& path, std::uint64_t needed);
// The same for the filesystem of an open file or folder, whatever its path names by now.
Checked<std::uint64_t> ensure_destination_free_space_of(int fd, std::uint64_t needed);
// The same judgement on one reading (none when it could not be taken).
Checked<std::uint64_t> free_space_verdict(std::optional<std::uint64_t> available, std::uint64_t needed);

// The running allowance of a copy loop between free-space readings.
struct DestinationSpaceBudget {
    std::uint64_t remaining_bytes = 0;
    std::chrono::steady_clock::duration refresh_interval = std::chrono::seconds(2);
    std::chrono::steady_clock::time_point next_refresh{};

    // From a fresh reading: the reading minus the reserve, valid for one interval. A reading below
    // the reserve fails and leaves the budget as it was.
    Checked<void> refreshed(std::uint64_t available_bytes, std::chrono::steady_clock::time_point now);
};

// What a deep scan's output destination must hold for a source of `source_capacity` bytes.
Checked<std::uint64_t> deep_scan_output_space_requirement(std::uint64_t source_capacity,
                                                          const RecoveryDestinationIdentity& image_workspace,
                                                          const RecoveryDestinationIdentity& output_destination);
// What the broker exchange puts in a workspace before the broker counts its room there: the
// control directory with the request, the status and the status's staged copy, each at most one
// frame.
inline constexpr std::uint64_t kBrokerExchangeBytes = 4 * protocol::MAX_PROTOCOL_FRAME_BYTES;
// What a workspace must hold before the broker is asked to image into it, so that the broker,
// which counts what is still to image plus a full copy's worth, never refuses it for room after
// approval: that, and what this application puts there before the broker looks: the exchange, and
// for a new binding its empty image and its checkpoint journal, counted whole since a filesystem
// without sparse files allocates all of it.
Checked<std::uint64_t> acquisition_workspace_requirement(std::uint64_t still_to_image, std::uint64_t source_capacity,
                                                         bool new_binding);
// True when the two paths differ component by component.
bool deep_scan_output_path_must_be_persisted(std::string_view a, std::string_view b);

}  // namespace oskavel_desktop::destinations
