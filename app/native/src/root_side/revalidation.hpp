// The broker's own checks of the world before it reads a raw device or writes anything. The
// request was true when the user approved it; since then disks can have been pulled, swapped,
// remounted or reformatted and directories renamed. So the source is resolved again from a fresh
// inventory, every root the operation writes into is verified again (and can be held by
// descriptor), the engines are found again by digest and kept as the verified bytes, and the
// device is always given back to the system afterwards.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "domain/destinations.hpp"
#include "domain/filesystem/fingerprint.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/guard.hpp"
#include "engines/account.hpp"
#include "records/protocol/records.hpp"
#include "root_side/broker.hpp"

namespace oskavel_desktop::broker {

inline constexpr std::string_view source_changed_text =
    "The selected media changed identity while administrator approval was pending. Refresh the device list, "
    "reselect the source, and retry";
inline constexpr std::string_view analysis_of_other_disk_text =
    "The saved filesystem analysis belongs to another physical disk";
inline constexpr std::string_view output_root_changed_text =
    "The recovery output changed identity during administrator approval";

// ---------------------------------------------------------------------------------------------
// The source

// The source resolved from a fresh inventory and found equal to what the request names: same
// backing disk, capacity, media identity and volume UUID; acknowledged when it is the system's;
// its raw node readable now.
Step<sources::ResolvedLiveSource> resolve_and_validate_source(const volumes::tools::Host& host,
                                                              const protocol::PrivilegedJob& job);

// The source a saved analysis records, checked against `source`, the request's source resolved
// from a fresh inventory: its fingerprint taken now must match the record's (media identity, kind,
// size and sample). The record lies in a folder the requester writes to, so nothing it names is
// opened: a record of anything but a live disk (an image path, or any node edited in) is refused
// with the same words as another disk's.
Step<filesystem::AnalysisSourceFingerprint> check_recorded_source(const volumes::tools::Host& host,
                                                                  const filesystem::AnalysisSourceFingerprint& recorded,
                                                                  const sources::ResolvedLiveSource& source);

// The media identity and capacity of the physical disk behind the source, which every output
// check is given so that nothing is written to the drive being recovered.
Step<destinations::SourceMedium> source_output_media(const sources::ResolvedLiveSource& source);

// ---------------------------------------------------------------------------------------------
// Output roots

// `root` verified afresh: an absolute path naming a real directory of the requester, canonical as
// given, not on the source's drive, and equal in all six fields to the approved snapshot.
Step<destinations::RecoveryDestinationIdentity> capture_verified_output_root(
    const volumes::tools::Host& host, const std::string& root, const protocol::PrivilegedWorkspaceIdentity& expected,
    const sources::ResolvedLiveSource& source, uid_t requester);

// A verified root held open. The requester can rename or replace the directory behind its path at
// any time; what root opens, creates or removes inside it goes through this descriptor, which
// stays on the directory that was verified.
class PinnedOutputRoot {
public:
    // Opens the root's canonical path as a directory without following a final link and requires
    // the device and inode captured when it was verified; anything else is the identity-changed
    // failure (unsafeDestination, retryable).
    static Step<PinnedOutputRoot> pin(const destinations::RecoveryDestinationIdentity& root);

    int fd() const { return fd_.get(); }
    const destinations::RecoveryDestinationIdentity& identity() const { return identity_; }

private:
    PinnedOutputRoot(destinations::RecoveryDestinationIdentity identity,
                     oskavel_core::base::files::UniqueFd fd)
        : identity_(std::move(identity)), fd_(std::move(fd)) {}
    destinations::RecoveryDestinationIdentity identity_;
    oskavel_core::base::files::UniqueFd fd_;
};

// A directory created below a verified root is still where it was made, and the root still
// verifies; failures are unsafeDestination, retryable.
Step<void> validate_broker_output(const volumes::tools::Host& host,
                                  const destinations::RecoveryDestinationIdentity& root,
                                  const destinations::OutputDirectoryIdentity& output,
                                  const destinations::SourceMedium& media);

// ---------------------------------------------------------------------------------------------
// Engines

// Where the packaged engine `name` may be, in search order: only at the subpaths of the running
// executable's own folder where the set-up and the build lay the engines out (joined as they are,
// ".." kept), never in a folder named when the program was built, which may belong to anyone.
// None when the executable's path is unknown or has no parent.
std::vector<std::string> engine_candidates(std::string_view name);
std::vector<std::string> engine_candidates(std::string_view name, const std::optional<std::string>& executable_path);

// The first candidate whose bytes hash to `expected_hex`, as a sealed private copy of those bytes:
// root runs what was hashed, never the file that is at the path later. Each candidate is reached
// from "/" without following a link and opened only once it is known to be a regular file, so a
// link, a FIFO or a device node put in its place is skipped, never followed or opened. Its path()
// is the candidate as built, for reports. When no sealed copy can be made the refusal says so:
// root never runs the file itself, which its owner could rewrite after the check.
packaged_engines::EngineLookup find_packaged_engine(std::span<const std::string> candidates,
                                                   std::string_view expected_hex);
packaged_engines::EngineLookup find_packaged_photorec();
packaged_engines::EngineLookup find_packaged_testdisk();

// The account the broker's engines run as, without any of root's rights, or why there is none to
// run them as and how to set it up (engineUnavailable, not retryable): an engine is never run as
// root instead. One whose user or group is the requester's would be theirs to signal and trace.
Step<oskavel_core::engines::EngineAccount> engine_account(const Requester& requester);

// ---------------------------------------------------------------------------------------------
// Texts

// `text` with every spelling of the source's raw node paths (as is, with "\" as "/", with "/" as
// "\") replaced by "[physical device]", longest first so a volume's node goes before its disk's.
// The nodes are taken as the inventory names them and as the system opens them (`host`'s nodes),
// since the engines are handed the latter.
std::string redact_source(std::string_view text, const sources::ResolvedLiveSource& source,
                          const volumes::tools::Host& host);

// ---------------------------------------------------------------------------------------------
// Giving the device back

// Remounts what the guard took offline and removes its durable record. A removable or
// not-known-internal source that is gone is not remounted (its volume names may now be another
// disk's): only the record is removed.
Step<void> restore_device_access(const volumes::tools::Host& host, const sources::ResolvedLiveSource& source,
                                 volumes::DeviceAccessGuard& guard);

// Restores device access, then combines: a restoration failure replaces a result and is appended
// to an operation failure.
OperationOutcome finish_with_restoration(OperationOutcome outcome, const volumes::tools::Host& host,
                                         const sources::ResolvedLiveSource& source, volumes::DeviceAccessGuard& guard);

}  // namespace oskavel_desktop::broker
