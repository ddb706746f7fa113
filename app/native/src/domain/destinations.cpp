/*
 * Records what identifies a recovery destination and the private directories made beneath it
 * (canonical path, device and inode, medium and volume), and refuses with a coded failure when a
 * later reading differs. The capture functions read these facts and the validate functions capture
 * again and compare, so a check is only as fresh as its last call. Creating a directory runs such
 * checks on both sides of the mkdir, and a refusal afterwards can carry what was made. Checks that
 * take a Host look up the volume again, while the path variants compare only paths and directory
 * numbers. The same facts are stored with a catalog job and compared again before its output is
 * used. Separate helpers try out whether a folder can be written and do the free-space arithmetic
 * with overflow checks.
 */
#include "domain/destinations.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#if !defined(__APPLE__)
#include <linux/fs.h>
#endif

#include <cerrno>
#include <charconv>
#include <limits>
#include <type_traits>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/inventory.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "domain/volumes/resolution.hpp"

namespace oskavel_desktop::destinations {

namespace paths = oskavel_core::base::paths;
namespace files = oskavel_core::base::files;
namespace errors = oskavel_core::base::errors;
namespace text = oskavel_core::base::text;
namespace random = oskavel_core::base::random;
using volumes::tools::Host;

namespace {

constexpr std::string_view kDestinationChanged =
    "The recovery destination could not be verified as the originally selected directory and volume";
constexpr std::string_view kOnSourceMedium = "Choose a recovery destination on a different physical drive from the source";

using ::oskavel_desktop::errors::Code;
using ::oskavel_desktop::errors::refuse;
using ::oskavel_desktop::errors::refuse_system;

std::string system_text(const errors::IoError& error) { return volumes::macos_inventory::system_text(error); }

// Writes lowercase hex, padded on the left with zeros up to `width`: 255 with width 4 gives 00ff,
// with width 0 just ff. A value longer than `width` is written whole, not cut. Sixteen digits hold
// the largest 64-bit value, so the conversion cannot run out of room and its error result is not
// looked at.
void append_hex(std::string& out, std::uint64_t value, std::size_t width) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    if (length < width) out.append(width - length, '0');
    out.append(digits, length);
}

// Both numbers are brought to 64 bits here, so a fresh reading and a recorded identity are
// compared in the same widened form.
DirectoryIdentity identity_of(const struct stat& status) {
    return {widen_device_number(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The path's directory numbers must still be those recorded.
Checked<void> same_directory(const std::string& path, DirectoryIdentity expected) {
    // A path that cannot be read, or that now holds a link or a file, comes back with the
    // reading's own failure. The text about a changed directory is kept for a real directory with
    // other numbers.
    auto fresh = destination_directory_identity(path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (*fresh != expected) return refuse(Code::DestinationUnverified, kDestinationDirectoryChanged);
    return {};
}

// Which of the two creation steps speaks: the texts name the direct or the nested directory.
struct ChildTexts {
    std::string_view outside_parent;
    std::string_view exists;
    // This text and `create_failed` end in a colon and a space because the system's message is
    // appended to them; the others are used whole.
    std::string_view inspect_failed;
    std::string_view create_failed;
    std::string_view moved;
};

constexpr ChildTexts kDirectChild{
    "The private output directory is outside its verified parent",
    "The private output directory already exists",
    "The private output directory could not be inspected: ",
    "Could not create the private output directory: ",
    "The private output directory changed location after creation",
};

constexpr ChildTexts kNestedChild{
    "The nested output directory is outside its verified parent",
    "The nested output directory already exists",
    "The nested output directory could not be inspected: ",
    "Could not create the nested output directory: ",
    "The nested output directory changed location after creation",
};

// The last component of `child_path`, when its parent is exactly `parent`.
std::optional<std::string> child_name(const std::string& child_path, const std::string& parent) {
    // Only a direct child passes. With parent /d/r, the path /d/r/out gives out, while /d/r/x/out
    // has the parent /d/r/x and gives nothing. The callers then create by this bare name relative
    // to an open descriptor, so the rest of the child path plays no part in where the directory is
    // made.
    const auto up = paths::parent(child_path);
    const auto name = paths::file_name(child_path);
    if (!up || !name || up->empty() || !paths::equal(*up, parent)) return std::nullopt;
    return std::string(*name);
}

// Opens `parent_path` as a directory without following a final link and checks that it is the
// directory recorded, then makes `name` inside it through that descriptor: whatever happens to the
// path meanwhile, the new directory lands in the directory that was verified. Gives what was made,
// unless the name no longer held a directory when it was read back.
Checked<std::optional<MadeChild>> make_child_at(const std::string& parent_path, DirectoryIdentity expected,
                                                Code changed_code, std::string_view changed_text,
                                                const std::string& name, const ChildTexts& texts) {
    // A failed open and an open that reaches another directory give the same refusal, with the
    // code and text the caller chose. No system error is attached in either case.
    auto parent = files::open_directory(parent_path);
    if (!parent || identity_of(parent->status) != expected) return refuse(changed_code, changed_text);

    struct stat existing {};
    // Links are not followed, so a dangling link under this name counts as something that exists.
    // Followed, it would report ENOENT and look like a free name.
    if (::fstatat(parent->fd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return refuse(Code::Io, texts.exists);
    }
    // errno is copied before anything else can overwrite it. ENOENT is the one good answer here:
    // any other error leaves open whether the name is taken, so creation stops.
    if (const int code = errno; code != ENOENT) {
        return refuse_system(Code::Io, std::string(texts.inspect_failed) + errors::from_errno(code).message, code);
    }

    // The look above only gives a clearer text; mkdir itself decides. Should the name appear in
    // between, mkdir fails with EEXIST and the refusal uses the creation text instead. Mode 0700
    // keeps the directory to its owner.
    if (auto made = files::mkdir_exclusive_at(parent->fd.get(), name, 0700); !made) {
        return refuse_system(Code::Io,
                             std::string(texts.create_failed) + system_text(made.error()),
                             made.error().os_code);
    }
    // The numbers are read back through the same parent descriptor, so they are not affected by a
    // change to the parent's path. An empty result is not a refusal: the mkdir succeeded, there is
    // merely nothing to record, and the checks that follow decide the outcome.
    auto made = files::status_no_follow_at(parent->fd.get(), name);
    if (!made || !S_ISDIR(made->st_mode)) return std::nullopt;
    return MadeChild{parent_path, name, identity_of(*made)};
}

// The checks that follow a creation, their refusal carrying what the creation made.
std::expected<OutputDirectoryIdentity, ChildRefusal> checked_after(std::optional<MadeChild> made,
                                                                   Checked<OutputDirectoryIdentity> checked) {
    // On success the record is dropped, since the returned identity already describes the
    // directory. On refusal it travels with the failure, because nothing here removes the
    // directory again.
    if (!checked) return std::unexpected(ChildRefusal{std::move(checked.error()), std::move(made)});
    return std::move(*checked);
}

// Used for refusals that come before a successful mkdir. The reverse does not hold: a refusal
// without a record can also come from `checked_after`, when the name held no directory at
// read-back.
std::unexpected<ChildRefusal> refused_before(::oskavel_desktop::errors::Failure failure) {
    return std::unexpected(ChildRefusal{std::move(failure), std::nullopt});
}

// Reduces the result for the create_ functions, whose callers learn why the call was refused but
// not that a directory may remain. Callers that need the record use the make_ functions.
Checked<OutputDirectoryIdentity> text_only(std::expected<OutputDirectoryIdentity, ChildRefusal> created) {
    if (!created) return std::unexpected(std::move(created.error().failure));
    return std::move(*created);
}

// The sign is tested before the cast, since a stored -1 would otherwise turn into the largest
// unsigned value and could equal a fresh one. A missing stored capacity matches nothing, not even
// zero.
bool same_capacity(std::optional<std::int64_t> stored, std::uint64_t fresh) {
    return stored && *stored >= 0 && static_cast<std::uint64_t>(*stored) == fresh;
}

}  // namespace

// Without tools in the host, the step simply has no hold. `hold_` is computed from `tools_`, and
// members are initialised in the order the class declares them, so `tools_` has to stay declared
// before `hold_`.
InventoryStep::InventoryStep(const Host& host) : tools_(host.tools), hold_(tools_ ? tools_->hold_view() : nullptr) {}

void InventoryStep::begin_next() {
    // The old hold goes first: taken while it lived, the new one would share its reading.
    hold_.reset();
    if (tools_) hold_ = tools_->hold_view();
}

// With a signed 32-bit dev_t, 0x01000004 keeps its value, while 0x81000004 becomes
// 0xffffffff81000004. Going through the signed type of the same width gives this result on one
// platform and leaves 64-bit numbers alone on the other.
std::uint64_t widen_device_number(dev_t device) {
    // macOS numbers devices with a signed 32-bit value; widening keeps its sign so that the texts
    // stay what they were when they were bound. Linux's unsigned 64-bit numbers pass unchanged.
    return static_cast<std::uint64_t>(static_cast<std::make_signed_t<dev_t>>(device));
}

// Unpadded form: device 16 and inode 255 give unix:10:ff. `required_output_identity` compares this
// text exactly with the stored one, so a change of format would make bindings already in a catalog
// stop matching.
std::string catalog_directory_identity(std::uint64_t device, std::uint64_t inode) {
    std::string out = "unix:";
    append_hex(out, device, 0);
    out.push_back(':');
    append_hex(out, inode, 0);
    return out;
}

// Padded form without a prefix: device 16 and inode 255 give 0000000000000010:00000000000000ff. It
// cannot be compared with the catalog form, even for the same directory.
std::string protocol_directory_identity(std::uint64_t device, std::uint64_t inode) {
    std::string out;
    append_hex(out, device, 16);
    out.push_back(':');
    append_hex(out, inode, 16);
    return out;
}

Checked<protocol::PrivilegedWorkspaceIdentity> RecoveryDestinationIdentity::protocol_snapshot() const {
    // A Unix path may hold arbitrary bytes. Such a path is refused rather than converted, because
    // a converted text could name another directory than the one whose numbers go with it.
    if (!text::is_valid_utf8(canonical_path)) {
        return refuse(Code::Io, "The privileged workspace path is not valid Unicode");
    }
    return protocol::PrivilegedWorkspaceIdentity{
        .canonical_path = canonical_path,
        .directory_identity = protocol_directory_identity(directory_device, directory_inode),
        .media_identity = media_identity,
        .media_capacity_bytes = media_capacity_bytes,
        .volume_uuid = volume_uuid,
        .volume_capacity_bytes = volume_capacity_bytes,
    };
}

Checked<DirectoryIdentity> destination_directory_identity(const std::string& path) {
    struct stat status {};
    // c_str() ends at the first NUL, so a path with one inside would have its shorter front part
    // examined instead. It is caught before the system call. lstat does not follow a link in the
    // last component, though links earlier in the path are still followed.
    if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &status) != 0) {
        // With an embedded NUL lstat was not called and errno says nothing about this path, so
        // EINVAL takes its place.
        const int code = path.find('\0') != std::string::npos ? EINVAL : errno;
        return refuse(Code::DestinationUnverified,
                      "The recovery destination directory could not be verified: " + errors::from_errno(code).message);
    }
    // A link as the last component ends up here, since lstat describes the link and not its
    // target.
    if (!S_ISDIR(status.st_mode)) {
        return refuse(Code::DestinationUnverified,
                      "The recovery destination directory could not be verified as a real directory");
    }
    return identity_of(status);
}

// Gives a complete identity or a refusal, never a partial one, so later comparisons need not deal
// with absent facts. The directory numbers and the volume are both looked up from the canonical
// path, which is moved into the result only at the end.
Checked<RecoveryDestinationIdentity> capture_recovery_destination_identity(const Host& host, const std::string& path) {
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        return refuse(Code::DestinationUnverified,
                      "The recovery destination could not be verified: " + system_text(canonical.error()));
    }
    auto directory = destination_directory_identity(*canonical);
    if (!directory) return std::unexpected(std::move(directory.error()));
    auto resolved = volumes::resolve_source_path(host, *canonical);
    if (!resolved) {
        return refuse(Code::DestinationUnverified,
                      "The recovery destination's local volume identity could not be verified: " +
                      resolved.error().to_string());
    }
    // Refers into `resolved`, which therefore has to stay alive until the result has been built.
    const volumes::DiscoveredVolume& volume = resolved->discovered_volume;
    if (!volume.media_identity) {
        return refuse(Code::DestinationUnverified,
                      "The recovery destination's physical-media identity could not be verified");
    }
    if (!volume.media_capacity_bytes) {
        return refuse(Code::DestinationUnverified,
                      "The recovery destination's physical-media capacity could not be verified");
    }
    if (!volume.volume_uuid) {
        return refuse(Code::DestinationUnverified,
                      "The recovery destination's logical-volume identity could not be verified");
    }
    // A capacity of zero is treated like an unknown one: it would say nothing when compared later.
    if (!volume.volume.capacity_bytes || *volume.volume.capacity_bytes == 0) {
        return refuse(Code::DestinationUnverified,
                      "The recovery destination's logical-volume capacity could not be verified");
    }
    return RecoveryDestinationIdentity{
        .canonical_path = std::move(*canonical),
        .media_identity = *volume.media_identity,
        .volume_uuid = *volume.volume_uuid,
        .directory_device = directory->device,
        .directory_inode = directory->inode,
        .media_capacity_bytes = *volume.media_capacity_bytes,
        .volume_capacity_bytes = *volume.volume.capacity_bytes,
    };
}

// Answers from the list of live sources instead of asking the system for the volume. An empty
// result means the cache could not tell, because it could not be locked, is empty or has no volume
// for this path. A volume that is found but lacks a needed fact is a refusal instead.
Checked<std::optional<RecoveryDestinationIdentity>> preselected_recovery_destination_identity(
    const state::AppState& state, const std::string& path) {
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        return refuse(Code::DestinationUnverified,
                      "The recovery destination could not be verified: " + system_text(canonical.error()));
    }
    std::optional<volumes::DiscoveredVolume> volume;
    {
        // The lock covers only the lookup. The volume is held in a local of its own, so the checks
        // and the directory reading below run after the lock is released.
        auto cache = state.live_sources->lock();
        if (!cache || (*cache)->empty()) return std::nullopt;
        volume = sources::cached_volume_for_path(**cache, *canonical);
    }
    if (!volume) return std::nullopt;
    if (!volume->media_identity) {
        return refuse(Code::Io, "The preselected recovery destination has no physical-media identity");
    }
    if (!volume->media_capacity_bytes) {
        return refuse(Code::Io, "The preselected recovery destination has no physical-media capacity");
    }
    if (!volume->volume_uuid) {
        return refuse(Code::Io, "The preselected recovery destination has no logical-volume identity");
    }
    if (!volume->volume.capacity_bytes || *volume->volume.capacity_bytes == 0) {
        return refuse(Code::Io, "The preselected recovery destination has no logical-volume capacity");
    }
    // The directory numbers are read from the file system now, while the medium and volume facts
    // are as old as the cache entry. Only the full validation compares those with a fresh lookup.
    auto directory = destination_directory_identity(*canonical);
    if (!directory) return std::unexpected(std::move(directory.error()));
    return RecoveryDestinationIdentity{
        .canonical_path = std::move(*canonical),
        .media_identity = *volume->media_identity,
        .volume_uuid = *volume->volume_uuid,
        .directory_device = directory->device,
        .directory_inode = directory->inode,
        .media_capacity_bytes = *volume->media_capacity_bytes,
        .volume_capacity_bytes = *volume->volume.capacity_bytes,
    };
}

Checked<void> validate_recovery_destination_identity(const Host& host, const RecoveryDestinationIdentity& identity,
                                                     const std::optional<SourceMedium>& source_medium) {
    // Starts from the recorded canonical path, not from what the user once typed, and goes through
    // the whole capture again, volume lookup included.
    auto fresh = capture_recovery_destination_identity(host, identity.canonical_path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // Each part can change alone. Another drive mounted at the same place keeps the path but not
    // the medium or volume, and a directory replaced on the same volume keeps everything except
    // its inode.
    const bool same = fresh->media_capacity_bytes == identity.media_capacity_bytes &&
                      fresh->volume_capacity_bytes == identity.volume_capacity_bytes &&
                      paths::equal(fresh->canonical_path, identity.canonical_path) &&
                      fresh->directory_device == identity.directory_device &&
                      fresh->directory_inode == identity.directory_inode &&
                      fresh->media_identity == identity.media_identity && fresh->volume_uuid == identity.volume_uuid;
    if (!same) return refuse(Code::DestinationUnverified, kDestinationChanged);
    // Comes after the comparison, so a destination that changed is reported as changed even if it
    // now lies on the source drive. Identity and capacity must both match to count as the same
    // drive, and without a source medium the test is skipped.
    if (source_medium && fresh->media_identity == source_medium->media_identity &&
        fresh->media_capacity_bytes == source_medium->capacity_bytes) {
        return refuse(Code::UnsafeDestination, kOnSourceMedium);
    }
    return {};
}

// The light check: it needs no Host and looks up no volume, so it sees a replaced directory but
// does not compare the medium or volume facts.
Checked<void> validate_recovery_destination_directory(const RecoveryDestinationIdentity& identity) {
    return same_directory(identity.canonical_path, identity.directory());
}

Checked<OutputDirectoryIdentity> capture_output_directory_identity(const std::string& path) {
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        return refuse_system(Code::Io, "The output directory could not be resolved: " + system_text(canonical.error()),
                             canonical.error().os_code);
    }
    // The caller's path must already be canonical. On macOS, for example, a path under /var
    // resolves to /private/var and is refused here, even though both lead to the same directory.
    if (!paths::equal(*canonical, path)) return refuse(Code::SourceChanged, "The output directory changed identity");
    auto directory = destination_directory_identity(*canonical);
    if (!directory) return std::unexpected(std::move(directory.error()));
    return OutputDirectoryIdentity{std::move(*canonical), directory->device, directory->inode};
}

// If the output directory is moved away and another is put at its path, the path still matches but
// the device and inode do not, and that gives the refusal about a changed output.
Checked<void> validate_output_directory_identity(const OutputDirectoryIdentity& output) {
    auto fresh = capture_output_directory_identity(output.canonical_path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!paths::equal(fresh->canonical_path, output.canonical_path) || fresh->directory() != output.directory()) {
        return refuse(Code::SourceChanged, kOutputChanged);
    }
    return {};
}

std::expected<OutputDirectoryIdentity, ChildRefusal> make_private_output_child(
    const Host& host, const RecoveryDestinationIdentity& destination, const std::string& child_path,
    const std::optional<SourceMedium>& source_medium) {
    // Making the directory changes no volume: the checks before and after it are one step.
    const InventoryStep step(host);
    // Until the mkdir inside `make_child_at`, a refusal leaves the disk as it was. The destination
    // is verified first because its recorded path and numbers are what the name check and the
    // creation rely on.
    if (auto verified = validate_recovery_destination_identity(host, destination, source_medium); !verified) {
        return refused_before(std::move(verified.error()));
    }
    auto name = child_name(child_path, destination.canonical_path);
    if (!name) return refused_before({Code::Io, std::string(kDirectChild.outside_parent)});
    auto made = make_child_at(destination.canonical_path, destination.directory(), Code::DestinationUnverified,
                              kDestinationDirectoryChanged, *name, kDirectChild);
    if (!made) return refused_before(std::move(made.error()));
    // From here on the directory exists. It is examined through its path again, which shows
    // whether that path really leads to what was made through the descriptor, and a refusal takes
    // the record along.
    return checked_after(std::move(*made), capture_created_output_child(host, destination, child_path, source_medium));
}

Checked<OutputDirectoryIdentity> create_private_output_child(const Host& host,
                                                             const RecoveryDestinationIdentity& destination,
                                                             const std::string& child_path,
                                                             const std::optional<SourceMedium>& source_medium) {
    return text_only(make_private_output_child(host, destination, child_path, source_medium));
}

// Reads in the order destination, output, destination, output. Each is thus looked at again after
// the other, and a swap of one while the other was being examined shows up, unless it was undone
// before the second look.
Checked<OutputDirectoryIdentity> capture_created_output_child(const Host& host,
                                                              const RecoveryDestinationIdentity& destination,
                                                              const std::string& child_path,
                                                              const std::optional<SourceMedium>& source_medium) {
    const InventoryStep step(host);
    if (auto verified = validate_recovery_destination_identity(host, destination, source_medium); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    auto output = capture_output_directory_identity(child_path);
    if (!output) return std::unexpected(std::move(output.error()));
    const auto parent = paths::parent(output->canonical_path);
    // The canonical parent is compared, not the text the caller passed, so the directory must
    // really sit directly in the destination.
    if (!parent || !paths::equal(*parent, destination.canonical_path)) return refuse(Code::Io, kDirectChild.moved);
    if (auto verified = validate_recovery_destination_identity(host, destination, source_medium); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    if (auto same = validate_output_directory_identity(*output); !same) return std::unexpected(std::move(same.error()));
    return output;
}

std::expected<OutputDirectoryIdentity, ChildRefusal> make_private_nested_output_child(
    const Host& host, const RecoveryDestinationIdentity& destination, const OutputDirectoryIdentity& output,
    const std::string& nested_path, const std::optional<SourceMedium>& source_medium) {
    const InventoryStep step(host);
    // Checks destination and output together, since the nested directory depends on both: the
    // output is its parent, and the destination carries the medium and volume facts.
    if (auto checked = validate_output_lifecycle(host, destination, output, source_medium); !checked) {
        return refused_before(std::move(checked.error()));
    }
    auto name = child_name(nested_path, output.canonical_path);
    if (!name) return refused_before({Code::Io, std::string(kNestedChild.outside_parent)});
    // Here the parent is the output directory, so a mismatch is reported as SourceChanged; for a
    // direct child the same mismatch is DestinationUnverified.
    auto made = make_child_at(output.canonical_path, output.directory(), Code::SourceChanged, kOutputChanged, *name,
                              kNestedChild);
    if (!made) return refused_before(std::move(made.error()));
    // Wrapped in a lambda so that its early returns all end up in `checked_after`, which adds the
    // record of the new directory. Returned directly from the function, these refusals would lose
    // it. The order is the same as for a direct child, with destination and output checked
    // together on both sides of the nested reading.
    auto checks = [&]() -> Checked<OutputDirectoryIdentity> {
        if (auto checked = validate_output_lifecycle(host, destination, output, source_medium); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        auto nested = capture_output_directory_identity(nested_path);
        if (!nested) return std::unexpected(std::move(nested.error()));
        const auto parent = paths::parent(nested->canonical_path);
        if (!parent || !paths::equal(*parent, output.canonical_path)) return refuse(Code::Io, kNestedChild.moved);
        if (auto checked = validate_output_lifecycle(host, destination, output, source_medium); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        if (auto same = validate_output_directory_identity(*nested); !same) return std::unexpected(std::move(same.error()));
        return nested;
    };
    return checked_after(std::move(*made), checks());
}

Checked<OutputDirectoryIdentity> create_private_nested_output_child(const Host& host,
                                                                    const RecoveryDestinationIdentity& destination,
                                                                    const OutputDirectoryIdentity& output,
                                                                    const std::string& nested_path,
                                                                    const std::optional<SourceMedium>& source_medium) {
    return text_only(make_private_nested_output_child(host, destination, output, nested_path, source_medium));
}

// Full check of the destination, then the output, then the destination's directory numbers once
// more. The last step catches a swap during the output check without the cost of a second volume
// lookup.
Checked<void> validate_output_lifecycle(const Host& host, const RecoveryDestinationIdentity& destination,
                                        const OutputDirectoryIdentity& output,
                                        const std::optional<SourceMedium>& source_medium) {
    if (auto verified = validate_recovery_destination_identity(host, destination, source_medium); !verified) return verified;
    if (auto same = validate_output_directory_identity(output); !same) return same;
    return same_directory(destination.canonical_path, destination.directory());
}

// For callers without a Host. It compares paths and directory numbers only, so it does not confirm
// that the medium and volume facts still hold.
Checked<void> validate_output_path_lifecycle(const RecoveryDestinationIdentity& destination,
                                             const OutputDirectoryIdentity& output) {
    auto first = destination_directory_identity(destination.canonical_path);
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first != destination.directory()) return refuse(Code::DestinationUnverified, kDestinationDirectoryChanged);
    if (auto same = validate_output_directory_identity(output); !same) return same;
    // Read again: the destination must not have been swapped while the output was examined.
    return same_directory(destination.canonical_path, *first);
}

Checked<void> validate_output_runtime_lifecycle(const Host& host, const RecoveryDestinationIdentity& destination,
                                                const OutputDirectoryIdentity& output) {
    // Passing no source medium skips the test that destination and source are on different drives;
    // the rest is checked in full.
    return validate_output_lifecycle(host, destination, output, std::nullopt);
}

Checked<void> validate_nested_output_lifecycle(const Host& host, const RecoveryDestinationIdentity& destination,
                                               const OutputDirectoryIdentity& output,
                                               const OutputDirectoryIdentity& nested,
                                               const std::optional<SourceMedium>& source_medium) {
    // Works inwards and back out: destination, output, nested, output, destination. The volume is
    // looked up only in the first step, and the closing look at the destination compares its
    // directory numbers alone.
    if (auto verified = validate_recovery_destination_identity(host, destination, source_medium); !verified) return verified;
    if (auto same = validate_output_directory_identity(output); !same) return same;
    if (auto same = validate_output_directory_identity(nested); !same) return same;
    if (auto same = validate_output_directory_identity(output); !same) return same;
    return validate_recovery_destination_directory(destination);
}

Checked<void> validate_nested_output_path_lifecycle(const RecoveryDestinationIdentity& destination,
                                                    const OutputDirectoryIdentity& output,
                                                    const OutputDirectoryIdentity& nested) {
    // The same nesting without volume lookups: destination and output are examined both before and
    // after the nested directory, so neither can be exchanged unnoticed while it is read and stay
    // exchanged.
    if (auto checked = validate_output_path_lifecycle(destination, output); !checked) return checked;
    if (auto same = validate_output_directory_identity(nested); !same) return same;
    return validate_output_path_lifecycle(destination, output);
}

Checked<void> validate_nested_output_runtime_lifecycle(const Host& host, const RecoveryDestinationIdentity& destination,
                                                       const OutputDirectoryIdentity& output,
                                                       const OutputDirectoryIdentity& nested) {
    return validate_nested_output_lifecycle(host, destination, output, nested, std::nullopt);
}

Checked<void> bind_catalog_output_identity(const Host& host, oskavel_core::base::sync::Mutex<catalog::Catalog>& catalog,
                                           const std::string& job_id, const RecoveryDestinationIdentity& destination,
                                           const OutputDirectoryIdentity& output) {
    // The identities may have been captured long before, so they are verified once more right
    // before they become the durable record. What is stored below is the passed-in values, which
    // this check has just found to match.
    if (auto checked = validate_output_lifecycle(host, destination, output, std::nullopt); !checked) return checked;
    if (!text::is_valid_utf8(output.canonical_path)) {
        return refuse(Code::Io, "The deep-scan output path is not valid Unicode and cannot be stored safely");
    }
    // The directory numbers are those of the output, while medium and volume come from the
    // destination. `required_output_identity` later captures all of them from the output path, so
    // the match relies on the output lying on the destination's volume.
    const catalog::OutputIdentityFields fields{
        .directory_identity = catalog_directory_identity(output.directory_device, output.directory_inode),
        .media_identity = destination.media_identity,
        .media_capacity_bytes = destination.media_capacity_bytes,
        .volume_uuid = destination.volume_uuid,
        .volume_capacity_bytes = destination.volume_capacity_bytes,
    };
    // Locked only after the checks, so other users of the catalog do not wait for a volume lookup.
    // The lock is then held until the function returns.
    auto held = catalog.lock();
    if (!held) return refuse(Code::Io, state::catalog_unavailable);
    if (auto bound = (*held)->bind_output_identity(job_id, output.canonical_path, fields); !bound) {
        return std::unexpected(::oskavel_desktop::errors::Failure::catalog(bound.error().to_string()));
    }
    return {};
}

Checked<RecoveryDestinationIdentity> required_output_identity(const Host& host, const catalog::JobSummary& job) {
    if (!job.working_output_path) {
        return refuse(Code::Io,
                      "This deep scan has no durable output binding. Start a new scan before reading recovered files");
    }
    const catalog::JobOutputBinding& binding = job.output_binding;
    // One absent field is enough to refuse. A binding cannot be completed from a fresh reading, as
    // that would vouch for whatever is at the path now.
    if (!binding.directory_identity || !binding.media_identity || !binding.media_capacity_bytes ||
        !binding.volume_uuid || !binding.volume_capacity_bytes) {
        return refuse(
            Code::Io,
            "This deep scan has an incomplete output binding. Start a new scan before reading recovered files");
    }
    // The output directory itself is captured as if it were a destination, which yields its
    // directory numbers together with its medium and volume in one go.
    auto fresh = capture_recovery_destination_identity(host, *job.working_output_path);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // Medium and volume identities are compared without regard to ASCII case, so the same UUID in
    // upper and lower case still matches. The directory text is produced by one function on both
    // sides and has to match exactly. Stored capacities are signed and go through `same_capacity`.
    const bool same =
        paths::equal(fresh->canonical_path, *job.working_output_path) &&
        catalog_directory_identity(fresh->directory_device, fresh->directory_inode) == *binding.directory_identity &&
        text::ascii_equal_ignore_case(fresh->media_identity, *binding.media_identity) &&
        same_capacity(binding.media_capacity_bytes, fresh->media_capacity_bytes) &&
        text::ascii_equal_ignore_case(fresh->volume_uuid, *binding.volume_uuid) &&
        same_capacity(binding.volume_capacity_bytes, fresh->volume_capacity_bytes);
    if (!same) {
        return refuse(Code::SourceChanged,
                      "The deep-scan output no longer matches the originally created directory and storage media");
    }
    return fresh;
}

namespace {

// A folder that takes new entries but lets none go (append-only): the trial file could not be
// removed, and the copy-out, which renames what it writes, could not finish a file there either.
bool keeps_every_entry(const files::OpenedFile& directory) {
#if defined(__APPLE__)
    // Either flag is enough: one is set by the owner, the other by the superuser.
    return (directory.status.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#else
    int flags = 0;
    // A file system that does not answer this request counts as not append-only. The probe then
    // goes on, and its attempt to remove the trial file shows whether entries can go.
    return ::ioctl(directory.fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
#endif
}

}  // namespace

// Tries the real operations, creating and removing a file, instead of reading permission bits,
// which do not tell of a read-only mount, for example. No bytes are written, so success says
// nothing about free space.
Checked<void> probe_writable(const std::string& path, std::string_view folder) {
    // The folder's name is the user's: only the system's answer decides the code.
    const auto refused = [&](std::string_view reason, int os_code) {
        return refuse_system(
            Code::Io, "Oskavel can’t save files in " + std::string(folder) + ": " + std::string(reason) + ". Choose another folder.",
            os_code);
    };
    auto directory = files::open_directory(path);
    if (!directory) return refused(system_text(directory.error()), directory.error().os_code);
    // Asked before the trial file is created, since in such a folder it would stay behind for
    // good. The 0 states that no system error lies behind this refusal.
    if (keeps_every_entry(*directory)) return refused("it lets files be added but never removed or renamed", 0);
    std::uint8_t bytes[8];
    if (auto drawn = random::fill_from_system(bytes); !drawn) {
        return refused(system_text(drawn.error()), drawn.error().os_code);
    }
    std::string name = ".oskavel-write-check-";
    // Two digits for each byte, so 0x0a adds 0a and the eight bytes make a suffix of sixteen
    // digits. A random name keeps simultaneous probes of one folder out of each other's way.
    for (std::uint8_t byte : bytes) append_hex(name, byte, 2);
    // Exclusive creation fails if the name is taken, so the removal below does not hit a file that
    // was there before.
    auto created = files::create_exclusive_at(directory->fd.get(), name, 0600);
    if (!created) return refused(system_text(created.error()), created.error().os_code);
    // Closed before it is removed: on NFS, unlinking a file that is still open leaves a hidden
    // placeholder until it is closed.
    created->reset();
    // A failed removal refuses the folder although the creation worked, because finishing a
    // recovered file needs a rename there. The trial file then remains in the folder.
    if (auto removed = files::unlink_at(directory->fd.get(), name); !removed) {
        return refused(system_text(removed.error()), removed.error().os_code);
    }
    return {};
}

Checked<std::uint64_t> ensure_destination_free_space(const std::string& path, std::uint64_t needed) {
    return free_space_verdict(volumes::available_space_bytes(path), needed);
}

// Measures through an open descriptor, so the answer does not depend on where a path leads by now.
// The verdict is the same as for the path form.
Checked<std::uint64_t> ensure_destination_free_space_of(int fd, std::uint64_t needed) {
    return free_space_verdict(volumes::available_space_bytes_of(fd), needed);
}

Checked<std::uint64_t> free_space_verdict(std::optional<std::uint64_t> available, std::uint64_t needed) {
    if (!available) return refuse(Code::Io, "Oskavel could not verify free space on the recovery destination");
    // Tested before the addition. Without it a huge `needed` would wrap around to a small sum and
    // pass the comparison below.
    if (needed > std::numeric_limits<std::uint64_t>::max() - kSafetyReserveBytes) {
        return refuse(Code::Io, "The next recovery file size is invalid");
    }
    // An exact fit passes: for 100 needed bytes, the reserve plus 100 is enough and the reserve
    // plus 99 is refused.
    if (*available < needed + kSafetyReserveBytes) {
        return refuse(Code::Io, "The recovery destination is low on space (" + std::to_string(*available) +
                                    " bytes available; " + std::to_string(needed) + " bytes plus a " +
                                    std::to_string(kSafetyReserveBytes) + " byte safety reserve required)");
    }
    // The whole figure is returned, with the reserve still in it.
    // `DestinationSpaceBudget::refreshed` expects such a figure, as it takes the reserve off
    // itself.
    return *available;
}

Checked<void> DestinationSpaceBudget::refreshed(std::uint64_t available_bytes, std::chrono::steady_clock::time_point now) {
    // Guards the unsigned subtraction below. Exactly the reserve is accepted and leaves a budget
    // of 0; on a refusal the earlier budget and refresh time stay as they were.
    if (available_bytes < kSafetyReserveBytes) {
        return refuse(Code::Io, "The recovery destination is below its safety reserve");
    }
    remaining_bytes = available_bytes - kSafetyReserveBytes;
    next_refresh = now + refresh_interval;
    return {};
}

Checked<std::uint64_t> deep_scan_output_space_requirement(std::uint64_t source_capacity,
                                                          const RecoveryDestinationIdentity& image_workspace,
                                                          const RecoveryDestinationIdentity& output_destination) {
    // UUID and capacity must both agree. If either differs, the two count as separate volumes and
    // the output volume needs room for one source capacity only.
    const bool same_volume = image_workspace.volume_uuid == output_destination.volume_uuid &&
                             image_workspace.volume_capacity_bytes == output_destination.volume_capacity_bytes;
    if (!same_volume) return source_capacity;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Dividing the limit avoids the overflow that doubling first could cause. Whatever passes
    // satisfies twice the capacity plus the journal within 64 bits, rounding included.
    if (source_capacity > (max - kCheckpointJournalBytes) / 2) {
        return refuse(Code::Io, "The deep-scan workspace size is too large to verify");
    }
    // Both copies share one volume here: a source of 1000 bytes needs 2000 bytes plus the journal.
    return source_capacity * 2 + kCheckpointJournalBytes;
}

Checked<std::uint64_t> acquisition_workspace_requirement(std::uint64_t still_to_image, std::uint64_t source_capacity,
                                                         bool new_binding) {
    // The exchange space is counted on each call, the journal only for a new binding. With 300
    // bytes still to image from a source of 1000, an existing binding needs 1300 plus the
    // exchange, and a new one adds the journal to that.
    const std::uint64_t created = kBrokerExchangeBytes + (new_binding ? kCheckpointJournalBytes : 0);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The order matters: the first test proves that the sum used in the second cannot wrap, and
    // the second is evaluated only when the first found room.
    if (still_to_image > max - source_capacity || still_to_image + source_capacity > max - created) {
        return refuse(Code::Io, "The acquisition workspace size overflowed");
    }
    return still_to_image + source_capacity + created;
}

// Uses the same comparison as the identity checks, so two texts that count as one path there do
// not ask for persisting here.
bool deep_scan_output_path_must_be_persisted(std::string_view a, std::string_view b) { return !paths::equal(a, b); }

}  // namespace oskavel_desktop::destinations
