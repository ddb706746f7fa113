#include "domain/volumes/guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/volumes/macos_inventory.hpp"

namespace oskavel_desktop::volumes {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace errors = oskavel_core::base::errors;
using macos_inventory::system_text;

namespace {

constexpr std::string_view kLimits = "The durable mount cleanup record has invalid source binding or limits";

bool lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool known_restriction(std::string_view word) {
    return std::find(std::begin(tools::mount_restrictions), std::end(tools::mount_restrictions), word) !=
           std::end(tools::mount_restrictions);
}

// One option word as any version of the program recorded it: no comma or space that could carry
// a second option, nothing the mount tool would take for a switch of its own. Whether it is given
// back is asked when its volume is mounted again (refused_option): an earlier version gave back
// words this one does not, and its record must still bring the rest of its volumes back.
bool recorded_option_word(std::string_view word) {
    return !word.empty() && word.size() <= 256 && word.front() != '-' &&
           std::all_of(word.begin(), word.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.' || c == '=' || c == ':' || c == '/' || c == '+' || c == '@';
           });
}

void write_remount_volume(json::Writer& out, const RemountVolume& volume) {
    out.begin_object().key("devicePath").string(volume.device_path).key("mountPoint").string(volume.mount_point);
    if (volume.read_only) out.key("readOnly").boolean(*volume.read_only);
    if (volume.restrictions) {
        out.key("mountOptions").begin_array();
        for (const auto& restriction : *volume.restrictions) out.string(restriction);
        out.end_array();
    }
    if (volume.mount_point_identity) out.key("mountPointIdentity").string(*volume.mount_point_identity);
    if (volume.filesystem_type) out.key("filesystemType").string(*volume.filesystem_type);
    if (volume.filesystem_options) {
        out.key("filesystemOptions").begin_array();
        for (const auto& option : *volume.filesystem_options) out.string(option);
        out.end_array();
    }
    out.end_object();
}

json::Result<RemountVolume> read_remount_volume(const json::Value& value) {
    RemountVolume volume;
    static constexpr json::Record kRecord{.name = "struct MountedVolume",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Refuse,
                                          .optional_trailing_values = true};
    return json::filled(json::read_record(value, kRecord,
                                          {json::field("devicePath", volume.device_path),
                                           json::field("mountPoint", volume.mount_point),
                                           json::field("readOnly", volume.read_only),
                                           json::field("mountOptions", volume.restrictions),
                                           json::field("mountPointIdentity", volume.mount_point_identity),
                                           json::field("filesystemType", volume.filesystem_type),
                                           json::field("filesystemOptions", volume.filesystem_options)}),
                        std::move(volume));
}

// "unix:{device}:{inode}" in lowercase hexadecimal, as directory identities are written.
std::string directory_identity(const struct stat& status) {
    char buffer[64];
    std::string out = "unix:";
    auto hex = [&](std::uint64_t value) {
        const auto written = std::to_chars(std::begin(buffer), std::end(buffer), value, 16);
        out.append(buffer, written.ptr);
    };
    hex(static_cast<std::uint64_t>(status.st_dev));
    out.push_back(':');
    hex(static_cast<std::uint64_t>(status.st_ino));
    return out;
}

// The identity of the directory `name` in `folder` as the folder's own entry gives it: while a
// volume is mounted over that directory, only the entry still tells the directory beneath.
std::optional<std::string> covered_directory_identity(const files::OpenedFile& folder, const std::string& name) {
    const int listing_fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return std::nullopt;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return std::nullopt;
    }
    std::optional<std::string> identity;
    while (const dirent* entry = ::readdir(listing)) {
        if (name != entry->d_name) continue;
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            struct stat status = folder.status;
            status.st_ino = entry->d_ino;
            identity = directory_identity(status);
        }
        break;
    }
    ::closedir(listing);
    return identity;
}

// Every volume the mount tool lists as mounted now, as it lists it; nothing is left out.
VolumeResult<std::vector<macos_inventory::MountRecord>> listed_mounts(const Host& host) {
    auto listed = macos_inventory::run_disk_tool(host, tools::mount_path, {}, "list mounted volumes");
    if (!listed) return fail(std::move(listed.error()));
    return macos_inventory::parse_mount_records(text::utf8_lossy(listed->stdout_bytes));
}

enum class Placement { Unmounted, InPlace, Elsewhere };

// Where the volume's device is mounted now: nowhere, where it was (whatever else it is mounted
// on), or only elsewhere. A volume in place was never taken down, or is back already.
Placement placement(const std::vector<macos_inventory::MountRecord>& mounts, const RemountVolume& volume) {
    bool mounted = false;
    for (const macos_inventory::MountRecord& mount : mounts) {
        if (!paths::equal(mount.device, volume.device_path)) continue;
        if (paths::equal(mount.mount_point, volume.mount_point)) return Placement::InPlace;
        mounted = true;
    }
    return mounted ? Placement::Elsewhere : Placement::Unmounted;
}

// Each volume with how the mount tool lists it as mounted now and the identity of the directory
// it is mounted over: what mounting it again the same way, and there only, needs. A volume the
// listing does not show is mounted again the safe way; one whose directory cannot be reached
// without a link keeps that unknown, and only a directory reached without a link takes it back.
VolumeResult<std::vector<RemountVolume>> describe_mounts(const Host& host, const std::vector<MountedVolume>& volumes) {
    auto records = listed_mounts(host);
    if (!records) return fail(std::move(records.error()));
    std::vector<RemountVolume> described;
    for (const MountedVolume& volume : volumes) {
        RemountVolume entry{volume.device_path, volume.mount_point, std::nullopt, std::nullopt, std::nullopt};
        const auto shown = std::find_if(records->begin(), records->end(), [&](const macos_inventory::MountRecord& record) {
            return paths::equal(record.device, volume.device_path) && paths::equal(record.mount_point, volume.mount_point);
        });
        if (shown != records->end()) {
            entry.read_only = shown->flags.read_only;
            entry.restrictions = shown->flags.restrictions;
            if (tools::filesystem_type_word(shown->flags.filesystem_type)) {
                entry.filesystem_type = shown->flags.filesystem_type;
                entry.filesystem_options = shown->flags.filesystem_options;
            }
        }
        const auto parent = paths::parent(volume.mount_point);
        const auto name = paths::file_name(volume.mount_point);
        if (parent && !parent->empty() && name) {
            if (auto folder = files::open_directory_without_links(std::string(*parent)))
                entry.mount_point_identity = covered_directory_identity(*folder, std::string(*name));
        }
        described.push_back(std::move(entry));
    }
    return described;
}

// The volume's mount point, opened without following a link anywhere on its path and checked to
// be the very directory the volume was mounted over; otherwise why the volume stays off.
std::expected<files::UniqueFd, std::string> open_mount_point(const RemountVolume& volume) {
    const std::string refusal = "The source volume " + text::utf8_lossy(volume.device_path) +
                                " was left unmounted: the folder " + text::utf8_lossy(volume.mount_point) +
                                " is not the one it was mounted on before it was taken offline. Check that folder, "
                                "then mount the volume yourself";
    if (!paths::is_absolute(volume.mount_point)) return std::unexpected(refusal);
    auto point = files::open_directory_without_links(volume.mount_point);
    if (!point) return std::unexpected(refusal);
    if (volume.mount_point_identity && directory_identity(point->status) != *volume.mount_point_identity)
        return std::unexpected(refusal);
    return std::move(point->fd);
}

// Why the volume is not mounted again with the options its record keeps, when one is not given
// back for its type (a record of an earlier version): it stays off for the user, named.
std::optional<std::string> refused_option(const RemountVolume& volume) {
    if (!volume.filesystem_options) return std::nullopt;
    for (const std::string& option : *volume.filesystem_options) {
        if (auto why = tools::mount_option_refusal(volume.filesystem_type.value_or(""), option))
            return "The source volume " + text::utf8_lossy(volume.device_path) +
                   " was left unmounted: it was mounted with the option " + text::utf8_lossy(option) +
                   ", which is not given back when it is mounted again (" + *why + "). Mount the volume yourself";
    }
    return std::nullopt;
}

// `diskutil mount` as the volume was mounted: its restrictions, then its filesystem's options,
// and the type it was mounted as; what is not known, the safe way.
tools::Invocation remount_invocation(const RemountVolume& volume) {
    tools::Invocation invocation;
    invocation.program = std::string(tools::diskutil_path);
    invocation.args = {"mount"};
    if (volume.read_only.value_or(true)) invocation.args.emplace_back("readOnly");
    static const std::vector<std::string> kSafe{"nodev", "noexec", "nosuid"};
    std::string joined;
    for (const auto* words : {volume.restrictions ? &*volume.restrictions : &kSafe,
                              volume.filesystem_options ? &*volume.filesystem_options : nullptr}) {
        if (words == nullptr) continue;
        for (const auto& word : *words) joined += (joined.empty() ? "" : ",") + word;
    }
    if (!joined.empty()) {
        invocation.args.emplace_back("-mountOptions");
        invocation.args.push_back(std::move(joined));
    }
    invocation.args.insert(invocation.args.end(), {"-mountPoint", volume.mount_point, volume.device_path});
    invocation.filesystem_type = volume.filesystem_type;
    return invocation;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record

std::expected<std::string, std::string> encode_restore_record(const DurableRestoreRecord& record) {
    auto check = [](const std::string& s) { return text::is_valid_utf8(s); };
    bool valid = check(record.platform) && check(record.backing_device_id) && check(record.media_identity);
    for (const auto& v : record.mounted_volumes)
        valid = valid && check(v.device_path) && check(v.mount_point) && check(v.mount_point_identity.value_or("")) &&
                check(v.filesystem_type.value_or("")) &&
                (!v.filesystem_options ||
                 std::all_of(v.filesystem_options->begin(), v.filesystem_options->end(), check));
    for (const auto& root : record.reconnect_roots) valid = valid && check(root);
    if (!valid) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    json::Writer out;
    out.begin_object();
    out.key("version").unsigned_integer(record.version);
    out.key("platform").string(record.platform);
    out.key("backingDeviceId").string(record.backing_device_id);
    out.key("mediaIdentity").string(record.media_identity);
    out.key("mediaCapacityBytes").unsigned_integer(record.media_capacity_bytes);
    out.key("mountedVolumes").begin_array();
    for (const auto& volume : record.mounted_volumes) write_remount_volume(out, volume);
    out.end_array();
    out.key("reconnectRoots").begin_array();
    for (const auto& root : record.reconnect_roots) out.string(root);
    out.end_array();
    out.end_object();
    return out.take();
}

json::Result<DurableRestoreRecord> parse_restore_record(std::string_view text) {
    // Root reads it: its tree is bounded like the broker's other files (a real record keeps a few
    // kilobytes; 64 KiB of small values would keep several megabytes).
    auto value = json::parse(text, {.max_kept_bytes = 1 << 20});
    if (!value) return json::fail(std::move(value.error()));
    DurableRestoreRecord record;
    static constexpr json::Record kRecord{.name = "struct DurableRestoreRecord",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Refuse};
    auto read = json::read_record(
        *value, kRecord,
        {json::field("version", record.version), json::field("platform", record.platform),
         json::field("backingDeviceId", record.backing_device_id), json::field("mediaIdentity", record.media_identity),
         json::field("mediaCapacityBytes", record.media_capacity_bytes),
         json::field("mountedVolumes", record.mounted_volumes,
                     [](const json::Value& v) { return json::as_array(v, read_remount_volume); }),
         json::field("reconnectRoots", record.reconnect_roots)});
    if (!read) return json::fail(std::move(read.error()));
    return record;
}

VolumeResult<void> validate_restore_record(const DurableRestoreRecord& record) {
    const bool ok = record.version == 1 && record.media_capacity_bytes != 0 && !record.backing_device_id.empty() &&
                    record.backing_device_id.size() <= 1024 && record.media_identity.size() == 64 &&
                    lower_hex(record.media_identity) && record.mounted_volumes.size() <= 64 &&
                    record.reconnect_roots.size() <= 64 &&
                    std::all_of(record.mounted_volumes.begin(), record.mounted_volumes.end(), [](const RemountVolume& v) {
                        return !v.restrictions ||
                               std::all_of(v.restrictions->begin(), v.restrictions->end(), known_restriction);
                    }) &&
                    std::all_of(record.mounted_volumes.begin(), record.mounted_volumes.end(), [](const RemountVolume& v) {
                        // Options belong to a type: without one, the mount tool would apply them to
                        // whatever it finds.
                        return (!v.filesystem_type || tools::filesystem_type_word(*v.filesystem_type)) &&
                               (!v.filesystem_options ||
                                (v.filesystem_type && v.filesystem_options->size() <= 64 &&
                                 std::all_of(v.filesystem_options->begin(), v.filesystem_options->end(),
                                             recorded_option_word)));
                    });
    if (!ok) return fail(Code::Io, std::string(kLimits));
    return {};
}

VolumeResult<DurableRestoreRecord> durable_restore_record(std::string backing_device_id,
                                                          std::optional<std::string> media_identity,
                                                          std::optional<std::uint64_t> media_capacity_bytes,
                                                          std::vector<MountedVolume> mounted_volumes) {
    if (!media_identity) return fail(Code::SourceUnavailable, "The source media identity is unavailable");
    if (!media_capacity_bytes || *media_capacity_bytes == 0)
        return fail(Code::SourceUnavailable, "The source media capacity is unavailable");
    DurableRestoreRecord record;
    record.backing_device_id = std::move(backing_device_id);
    record.media_identity = std::move(*media_identity);
    record.media_capacity_bytes = *media_capacity_bytes;
    for (MountedVolume& volume : mounted_volumes)
        record.mounted_volumes.push_back({std::move(volume.device_path), std::move(volume.mount_point), {}, {}, {}});
    if (auto valid = validate_restore_record(record); !valid) return fail(std::move(valid.error()));
    return record;
}

// ---------------------------------------------------------------------------------------------
// The record's place

VolumeResult<RestoreRecordPlace> RestoreRecordPlace::within(int directory_fd, std::string name, std::string path) {
    const int own = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return fail(Code::Io, "The mount cleanup record parent is unavailable");
    RestoreRecordPlace place(std::move(path));
    place.directory_ = std::make_shared<const files::UniqueFd>(own);
    place.name_ = std::move(name);
    return place;
}

int RestoreRecordPlace::directory_fd() const { return directory_ ? directory_->get() : AT_FDCWD; }

errors::IoResult<void> RestoreRecordPlace::sync_directory() const {
    if (directory_) return files::sync_all(directory_->get());
    const auto parent = paths::parent(path_);
    return files::sync_directory(parent ? std::string(*parent) : std::string("."));
}

VolumeResult<files::UniqueFd> write_durable_restore_record(const RestoreRecordPlace& place,
                                                          const DurableRestoreRecord& record) {
    if (auto valid = validate_restore_record(record); !valid) return fail(std::move(valid.error()));
    auto encoded = encode_restore_record(record);
    if (!encoded) return fail(Code::Io, "Could not encode mount cleanup state: " + encoded.error());
    if (encoded->empty() || encoded->size() > restore_record_max_bytes)
        return fail(Code::Io, "The mount cleanup state exceeds its safety limit");
    if (place.directory_fd() == AT_FDCWD) {
        const auto parent = paths::parent(place.path());
        if (!parent) return fail(Code::Io, "The mount cleanup record has no parent directory");
        struct stat parent_status {};
        if (parent->empty() || ::stat(std::string(*parent).c_str(), &parent_status) != 0 ||
            !S_ISDIR(parent_status.st_mode))
            return fail(Code::Io, "The mount cleanup record parent is unavailable");
    }

    auto exclusive = place.directory_fd() == AT_FDCWD
                         ? files::create_exclusive(place.path(), 0600)
                         : files::create_exclusive_at(place.directory_fd(), place.entry(), 0600);
    if (!exclusive)
        return fail_system(Code::Io,
                           "Could not create the durable mount cleanup record: " + system_text(exclusive.error()),
                           exclusive.error().os_code);
    files::UniqueFd created = std::move(*exclusive);
    // Locked before it says anything: the requester can rename root's file in their folder, so
    // only this descriptor, never the name, tells that this run still has the disk offline. New
    // and root's alone, nothing else can hold it yet.
    (void)::flock(created.get(), LOCK_EX | LOCK_NB);
    // The record exists to survive a power loss while the disk is offline: its name in the
    // directory must be as durable as its bytes.
    auto persisted = files::write_all(created.get(), *encoded);
    if (persisted) persisted = files::sync_all(created.get());
    if (persisted) persisted = place.sync_directory();
    if (!persisted) {
        created.reset();
        ::unlinkat(place.directory_fd(), place.entry().c_str(), 0);
        return fail_system(Code::Io,
                           "Could not persist the durable mount cleanup record: " + system_text(persisted.error()),
                           persisted.error().os_code);
    }
    return created;
}

VolumeResult<std::vector<RemountVolume>> restore_interrupted_acquisition(const Host& host, const RestoreRecordPlace& place,
                                                   std::string_view backing_device_id,
                                                   const std::optional<std::string>& media_identity,
                                                   std::optional<std::uint64_t> media_capacity_bytes) {
    // One descriptor, opened without following a link and without blocking on a FIFO, is what
    // every check and the read look at: the directory is writable by the user, so a path checked
    // first and opened later could be swapped in between.
    auto record_file = place.directory_fd() == AT_FDCWD ? files::open_no_follow(place.path())
                                                         : files::open_no_follow_at(place.directory_fd(), place.entry());
    if (!record_file) {
        const int code = record_file.error().os_code;
        if (code == ENOENT) return std::vector<RemountVolume>{};
        if (code == ELOOP) return fail(Code::Io, "The durable mount cleanup record is not a safe bounded regular file");
        return fail_system(Code::Io,
                           "Could not inspect the durable mount cleanup record: " + system_text(record_file.error()),
                           code);
    }
    files::UniqueFd opened = std::move(record_file->fd);
    const struct stat& status = record_file->status;
    if (!S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > restore_record_max_bytes)
        return fail(Code::Io, "The durable mount cleanup record is not a safe bounded regular file");
    if (status.st_uid != 0 || (status.st_mode & 077) != 0)
        return fail(Code::Io, "The durable mount cleanup record is not protected by the privileged broker");
    // Root writes its record with one name. Another one (a hard link from elsewhere) means it may
    // be another run's, which replaying and removing here would take from that run.
    if (status.st_nlink != 1)
        return fail(Code::Io, "The durable mount cleanup record has another name besides this one, so it may not be "
                              "this workspace's own; it was left in place. Remove it, and mount the source's volumes "
                              "again yourself if they are still offline");
    // A running broker holds its record locked until it has mounted the volumes again.
    if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(Code::Busy,
                        "Another recovery run has this source's disk offline. Wait for it to end, then try again");
        return fail_system(Code::Io, "Could not lock the durable mount cleanup record: " +
                                         system_text(errors::from_errno(errno)), errno);
    }
    auto bytes = files::read_to_end(opened.get(), restore_record_max_bytes);
    if (!bytes)
        return fail_system(Code::Io, "Could not read the mount cleanup record: " + system_text(bytes.error()),
                           bytes.error().os_code);
    auto record = parse_restore_record(*bytes);
    if (!record) return fail(Code::Io, "The mount cleanup record is invalid: " + record.error().plain());
    if (auto valid = validate_restore_record(*record); !valid) return fail(std::move(valid.error()));
    if (record->backing_device_id != backing_device_id || !media_identity || *media_identity != record->media_identity ||
        !media_capacity_bytes || *media_capacity_bytes != record->media_capacity_bytes)
        return fail(Code::Io, "The interrupted mount cleanup record belongs to different physical media");
    return macos_inventory::restore_durable_acquisition(host, std::move(*record), place, std::move(opened));
}

// ---------------------------------------------------------------------------------------------
// The guard

DeviceAccessGuard::DeviceAccessGuard(Host host, std::vector<RemountVolume> mounted_volumes,
                                     std::optional<RestoreRecordPlace> record, bool quiesced)
    : host_(std::move(host)),
      mounted_volumes_(std::move(mounted_volumes)),
      record_(std::move(record)),
      quiesced_(quiesced) {}

DeviceAccessGuard::DeviceAccessGuard(DeviceAccessGuard&& other) noexcept
    : host_(std::exchange(other.host_, std::nullopt)),
      mounted_volumes_(std::exchange(other.mounted_volumes_, {})),
      record_(std::exchange(other.record_, std::nullopt)),
      record_held_(std::move(other.record_held_)),
      device_held_(std::move(other.device_held_)),
      quiesced_(other.quiesced_) {}

DeviceAccessGuard& DeviceAccessGuard::operator=(DeviceAccessGuard&& other) noexcept {
    if (this != &other) {
        restore_quietly();
        host_ = std::exchange(other.host_, std::nullopt);
        mounted_volumes_ = std::exchange(other.mounted_volumes_, {});
        record_ = std::exchange(other.record_, std::nullopt);
        record_held_ = std::move(other.record_held_);
        device_held_ = std::move(other.device_held_);
        quiesced_ = other.quiesced_;
    }
    return *this;
}

DeviceAccessGuard::~DeviceAccessGuard() { restore_quietly(); }

void DeviceAccessGuard::restore_quietly() noexcept {
    try {
        if (host_) (void)restore();
    } catch (...) {
        // A destructor must not throw; what is left stays for the durable record's replay.
    }
}

std::optional<std::string> DeviceAccessGuard::record_path() const {
    if (!record_) return std::nullopt;
    return record_->path();
}

void DeviceAccessGuard::mark_source_disconnected() { mounted_volumes_.clear(); }

VolumeResult<void> DeviceAccessGuard::restore() {
    device_held_.reset();
    if (!host_) return {};
    std::vector<RemountVolume> pending = std::exchange(mounted_volumes_, {});
    // A volume mounted inside another's mount point must come back after it, or the outer mount
    // would hide it; the list is in device order, so put shallower mount points first.
    std::stable_sort(pending.begin(), pending.end(), [](const RemountVolume& a, const RemountVolume& b) {
        return paths::components(a.mount_point).size() < paths::components(b.mount_point).size();
    });
    std::size_t failed = 0;
    std::string still_offline;  // what the user would mount back by hand, and where
    std::vector<std::string> refused;
    for (RemountVolume& volume : pending) {
        if (auto why = refused_option(volume)) {
            refused.push_back(std::move(*why));
            mounted_volumes_.push_back(std::move(volume));
            continue;
        }
        auto point = open_mount_point(volume);
        if (!point) {
            refused.push_back(std::move(point.error()));
            mounted_volumes_.push_back(std::move(volume));
            continue;
        }
        tools::Invocation invocation = remount_invocation(volume);
        invocation.time_limit = host_->time_limit;
        invocation.directory_fd = point->get();
        auto ran = host_->tools->run(invocation);
        if (!ran || !ran->success()) {
            ++failed;
            still_offline += (still_offline.empty() ? "" : ", ") + text::utf8_lossy(volume.device_path) +
                             " (was at " + text::utf8_lossy(volume.mount_point) + ")";
            mounted_volumes_.push_back(std::move(volume));
        }
    }
    if (!mounted_volumes_.empty()) {
        std::string message;
        if (failed > 0)
            message = "The operating system could not restore " + std::to_string(failed) +
                      " original source mount point(s). Reconnect or remount the source before using it again. Still "
                      "offline: " + still_offline;
        for (const std::string& why : refused) message += (message.empty() ? "" : ". ") + why;
        return fail(Code::Io, std::move(message));
    }

    if (!record_) return {};
    RestoreRecordPlace place = std::exchange(record_, std::nullopt).value();
    const int directory = place.directory_fd();
    const char* entry = place.entry().c_str();
    std::string problem;
    int os_code = 0;
    struct stat status {};
    if (::fstatat(directory, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            record_held_.reset();
            return {};
        }
        os_code = errno;
        problem = system_text(errors::from_errno(os_code));
    } else if (!S_ISREG(status.st_mode)) {
        problem = "mount cleanup record was replaced by a non-regular file";
    } else if (status.st_uid != 0) {
        problem = "mount cleanup record ownership changed";
    } else if (struct stat held {}; record_held_ && (::fstat(record_held_.get(), &held) != 0 ||
                                                      held.st_dev != status.st_dev || held.st_ino != status.st_ino)) {
        // Moved away and something else, another run's record perhaps, put under its name.
        problem = "mount cleanup record was moved, and another file is in its place";
    } else if (::unlinkat(directory, entry, 0) != 0 && errno != ENOENT) {
        os_code = errno;
        problem = system_text(errors::from_errno(os_code));
    }
    if (problem.empty()) {
        record_held_.reset();
        return {};
    }
    record_ = std::move(place);
    return fail_system(Code::Io,
                       "The source mount state was restored, but its durable cleanup record could not be removed: " +
                           problem,
                       os_code);
}

VolumeError merge_restore_failure(VolumeError error, const VolumeResult<void>& restored) {
    if (restored) return error;
    error.message += ". Oskavel also could not restore the original source mount state: " + restored.error().message;
    return error;
}

// ---------------------------------------------------------------------------------------------
// Preparing a source

namespace macos_inventory {

VolumeResult<DeviceAccessGuard> prepare_macos_device(const Host& host, bool system, std::string_view raw_device_path,
                                                     const std::vector<MountedVolume>& mounted_volumes,
                                                     std::optional<std::pair<RestoreRecordPlace, DurableRestoreRecord>> record) {
    if (system) return DeviceAccessGuard(host, {}, std::nullopt, false);
    if (mounted_volumes.empty()) return DeviceAccessGuard(host, {}, std::nullopt, true);
    const std::string raw = text::utf8_lossy(raw_device_path);
    constexpr std::string_view kRaw = "/dev/rdisk";
    if (!raw.starts_with(kRaw) || raw.size() == kRaw.size() ||
        !std::all_of(raw.begin() + kRaw.size(), raw.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }))
        return fail(Code::Io, "The source whole-disk identifier is invalid");
    const std::string target = "/dev/disk" + raw.substr(kRaw.size());

    auto described = describe_mounts(host, mounted_volumes);
    if (!described) return fail(std::move(described.error()));

    std::optional<RestoreRecordPlace> written;
    files::UniqueFd held;
    if (record) {
        // The record names the same volumes; it keeps how each was mounted, and where, too.
        record->second.mounted_volumes = *described;
        // Not written: nothing was taken down, so there is no guard to mount anything again.
        auto wrote = write_durable_restore_record(record->first, record->second);
        if (!wrote) return fail(std::move(wrote.error()));
        held = std::move(*wrote);
        written = std::move(record->first);
    }
    // From here every failure drops the guard, and dropping it mounts the volumes again.
    DeviceAccessGuard guard(host, std::move(*described), std::move(written), false);
    guard.hold_record(std::move(held));

    tools::Invocation invocation;
    invocation.program = std::string(tools::diskutil_path);
    invocation.args = {"unmountDisk", target};
    invocation.time_limit = host.time_limit;
    auto ran = host.tools->run(invocation);
    std::string message;
    // Not taken offline: the disk is taken to be in use (busy), whatever the tool's words (they name
    // the user's volumes), also when the tool ran out of time or could not be started; only a start
    // the system denied or cancelled says so instead.
    int os_code = 0;
    if (!ran) {
        os_code = ran.error().os_code;
        message = "Could not temporarily unmount the source: " + system_text(ran.error());
    } else if (ran->timed_out) {
        message = "Could not temporarily unmount the source: " + tools::time_limit_text(invocation);
    } else if (ran->status.success()) {
        guard.quiesced_ = true;
        return guard;
    } else {
        const std::string detail =
            redact_native_device_locators(text::trim(text::utf8_lossy(ran->stderr_bytes)));
        message = "Could not temporarily unmount the source. Close files and apps using it, then try again";
        if (!detail.empty()) message += ": " + detail;
    }
    // A refused unmount may have taken some volumes down before it stopped, or none: put back only
    // those no longer where they were. Without a listing, every one is tried, as after a success;
    // so too after a tool stopped at its limit, whose unmount the system may still be carrying out.
    if (!ran || !ran->timed_out) {
        if (auto mounts = listed_mounts(host))
            std::erase_if(guard.mounted_volumes_,
                          [&](const RemountVolume& volume) { return placement(*mounts, volume) == Placement::InPlace; });
    }
    auto restored = guard.restore();
    return fail(merge_restore_failure(VolumeError::system(Code::Busy, std::move(message), os_code), restored));
}

VolumeResult<std::vector<RemountVolume>> restore_durable_acquisition(const Host& host, DurableRestoreRecord record,
                                                                     RestoreRecordPlace place, files::UniqueFd held) {
    if (record.platform != "macos" || !record.reconnect_roots.empty())
        return fail(Code::Io, "The durable mount cleanup record does not match macOS");
    if (!record.backing_device_id.starts_with("macos:") ||
        !is_whole_disk_identifier(std::string_view(record.backing_device_id).substr(6)))
        return fail(Code::Io, "The mount cleanup record has an invalid backing device");
    const std::string whole = record.backing_device_id.substr(6);

    // The plain listing, not the inventory: the inventory leaves out a disk whose volumes change
    // while it is read, and a volume of it still mounted would look unmounted.
    auto mounts = listed_mounts(host);
    if (!mounts) return fail(std::move(mounts.error()));
    std::vector<RemountVolume> to_mount;
    for (const RemountVolume& volume : record.mounted_volumes) {
        if (!paths::is_absolute(volume.device_path) || !paths::is_absolute(volume.mount_point) ||
            paths::equal(volume.mount_point, "/") || text::utf8_lossy(volume.device_path).size() > 1024 ||
            text::utf8_lossy(volume.mount_point).size() > 4096)
            return fail(Code::Io, "The mount cleanup record contains an unsafe mount entry");
        auto info = disk_info(host, volume.device_path);
        if (!info) return fail(std::move(info.error()));
        if (backing_identifier(*info) != whole)
            return fail(Code::Io, "The interrupted mount entry no longer belongs to the bound physical media");
        switch (placement(*mounts, volume)) {
            case Placement::Unmounted:
                to_mount.push_back(volume);
                break;
            case Placement::InPlace:
                break;
            case Placement::Elsewhere:
                return fail(Code::Io,
                            "An interrupted source volume is mounted at a different location; unmount it before "
                            "retrying restoration");
        }
    }
    DeviceAccessGuard guard(host, to_mount, std::move(place), true);
    guard.hold_record(std::move(held));
    if (auto restored = guard.restore(); !restored) return fail(std::move(restored.error()));
    return to_mount;
}

}  // namespace macos_inventory

VolumeResult<DeviceAccessGuard> prepare_live_device_for_acquisition(const Host& host, const DiscoveredVolume& volume) {
    auto record = durable_restore_record(volume.backing_locator, volume.media_identity, volume.media_capacity_bytes,
                                         volume.mounted_volumes);
    if (!record) return fail(std::move(record.error()));
    return DeviceAccessGuard(host, {}, std::nullopt, false);
}

VolumeResult<DeviceAccessGuard> prepare_physical_device_for_acquisition(const Host& host, const DiscoveredDevice& device,
                                                                        const RestoreRecordPlace& record_place) {
    if (!device.device.recovery_ready)
        return fail(device_unavailable(device.device));
    auto record = durable_restore_record(device.native_locator, device.media_identity, device.media_capacity_bytes,
                                         device.mounted_volumes);
    if (!record) return fail(std::move(record.error()));
    return macos_inventory::prepare_macos_device(host, device.device.system_disk, device.raw_device_path, device.mounted_volumes,
                                          std::pair{record_place, std::move(*record)});
}

}  // namespace oskavel_desktop::volumes
