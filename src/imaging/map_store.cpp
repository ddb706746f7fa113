/*
 * Keeps an extent map in a file that is replaced whole at each save. Loading tells a journal from
 * a JSON map by the file's length, hands a journal to the other store, and otherwise reads a
 * bounded amount, decodes it and validates the result. Saving validates and encodes first, writes
 * a temporary file beside the target, syncs it and renames it over the old map, so the final name
 * refers to either the old map or the new one. Temporary names draw on one counter shared by the
 * whole process.
 */
#include "imaging/map_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "imaging/map_json.hpp"

namespace oskavel_core::imaging {

namespace files = base::files;
namespace errors = base::errors;

namespace {

// Serves only to make temporary names differ. A clock set back does no harm, since a name already
// taken is refused and the next one tried.
std::uint64_t system_nanoseconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);  // a clock before the epoch gives 0
}

constexpr int kTemporaryAttempts = 32;
constexpr char kSizeLimit[] = "acquisition map is empty or exceeds the size limit";

// Bytes read from a file; left uninitialised before the read, as a map can be 64 MiB.
struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    // The bytes have no terminator, so the size is the only end mark. The view is valid as long as
    // the buffer is.
    std::string_view view() const { return {bytes.get(), size}; }
};

// The file to its end, never more than one byte past the limit.
errors::IoResult<Buffer> read_limited(int fd, std::uint64_t size_hint) {
    // The extra byte shows whether the file ended: with a hint of 1000 the room is 1001, and a
    // file of 1000 bytes leaves one byte free. The hint is cut to the limit, so the first
    // allocation is at most 67,108,865 bytes.
    std::size_t capacity = static_cast<std::size_t>(std::min(size_hint, kMaxMapBytes)) + 1;
    Buffer buffer{std::make_unique_for_overwrite<char[]>(capacity), 0};
    while (true) {
        auto span = std::span(reinterpret_cast<std::uint8_t*>(buffer.bytes.get()) + buffer.size, capacity - buffer.size);
        auto got = files::read_at(fd, span, buffer.size);
        if (!got) return errors::fail(std::move(got.error()));
        buffer.size += *got;
        // Free room left means the end was reached. A full buffer of one byte over the limit also
        // stops the loop, and the caller recognises the oversized file by that size.
        if (buffer.size < capacity || capacity > kMaxMapBytes) break;
        // The file grew since its length was read.
        capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity * 2, kMaxMapBytes + 1));
        auto larger = std::make_unique_for_overwrite<char[]>(capacity);
        std::memcpy(larger.get(), buffer.bytes.get(), buffer.size);
        buffer.bytes = std::move(larger);
    }
    return buffer;
}

}  // namespace

std::atomic<std::uint64_t>& map_temp_sequence() {
    static std::atomic<std::uint64_t> sequence{0};
    return sequence;
}

errors::IoResult<std::pair<files::UniqueFd, std::string>> create_map_temporary(const std::string& directory,
                                                                               const std::string& name,
                                                                               std::uint64_t nanoseconds) {
    const std::string stem = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(nanoseconds) + ".";
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        // A number is used up even when the attempt fails, so two threads saving at once never try
        // the same one.
        const std::uint64_t sequence = map_temp_sequence().fetch_add(1);
        std::string path = base::paths::join(directory, stem + std::to_string(sequence) + ".pending");
        auto created = files::create_exclusive(path, 0666, O_WRONLY);
        if (created) return std::pair{std::move(*created), std::move(path)};
        // Only a taken name is worth another number. Other errors, such as a missing permission,
        // would come back each time and are returned at once.
        if (created.error().os_code != EEXIST) return errors::fail(std::move(created.error()));
    }
    return errors::fail(
        errors::make(errors::IoErrorKind::AlreadyExists, "could not allocate a unique acquisition checkpoint file"));
}

errors::IoResult<std::pair<files::UniqueFd, std::string>> create_map_temporary(const std::string& directory,
                                                                               const std::string& name) {
    return create_map_temporary(directory, name, system_nanoseconds());
}

MapResult<std::optional<AcquisitionMap>> FileAcquisitionMapStore::load() const {
    auto opened = files::open_no_follow(path_, O_RDONLY);
    if (!opened) {
        // Only a missing file counts as nothing stored. Other failures are errors, so a map that
        // cannot be opened is not mistaken for a fresh start.
        if (opened.error().os_code == ENOENT) return std::nullopt;
        return map_io_failure(std::move(opened.error()));
    }
    if (!S_ISREG(opened->status.st_mode)) return invalid_map("acquisition map is not a regular non-link file");
    const auto size = static_cast<std::uint64_t>(opened->status.st_size);
    // Must come before the limit test: a journal is 2 * 67,108,928 = 134,217,856 bytes, which that
    // test would refuse. The descriptor moves to the journal store.
    if (size == kJournalBytes) {
        auto journal = FileHandleAcquisitionMapStore::from_existing(std::move(opened->fd));
        if (!journal) return std::unexpected(std::move(journal.error()));
        return journal->load();
    }
    if (size == 0 || size > kMaxMapBytes) return invalid_map(kSizeLimit);
    auto bytes = read_limited(opened->fd.get(), size);
    if (!bytes) return map_io_failure(std::move(bytes.error()));
    // Tested again because the file may have grown after its length was taken.
    if (bytes->size > kMaxMapBytes) return invalid_map(kSizeLimit);
    auto map = decode_map(bytes->view());
    if (!map) return std::unexpected(std::move(map.error()));
    if (auto ok = map->validate(); !ok) return std::unexpected(std::move(ok.error()));
    return std::optional<AcquisitionMap>(std::move(*map));
}

MapResult<void> FileAcquisitionMapStore::save(const AcquisitionMap& map) const {
    // Done before the disk is touched, so an invalid map cannot replace a good one.
    if (auto ok = map.validate(); !ok) return ok;
    const std::string encoded = encode_map(map);
    // The same limit as in load, so that a map too large to be read back is never stored.
    if (encoded.size() > kMaxMapBytes) return invalid_map("acquisition map exceeds the size limit");
    const auto parent = base::paths::parent(path_);
    if (!parent) return invalid_map("acquisition map has no parent directory");
    const auto name = base::paths::file_name(path_);
    if (!name || !base::text::is_valid_utf8(*name)) return invalid_map("acquisition map filename is invalid");
    const std::string directory(*parent);
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return invalid_map("acquisition map parent is not an existing directory");
    }
    // The temporary file goes into the target's own directory because a rename cannot cross file
    // systems.
    auto temporary = create_map_temporary(directory, std::string(*name),
                                          nanoseconds_ ? nanoseconds_() : system_nanoseconds());
    if (!temporary) return map_io_failure(std::move(temporary.error()));
    auto& [file, temporary_path] = *temporary;

    // The order of the steps matters. The content is synced before the rename, or a crash could
    // leave the final name on an incomplete file, and the directory is synced last to make the
    // rename itself durable. The lambda gives all failures one cleanup path.
    auto written = [&]() -> errors::IoResult<void> {
        if (auto ok = files::write_all(file.get(), encoded); !ok) return ok;
        if (auto ok = files::sync_all(file.get()); !ok) return ok;
        if (auto ok = file.close(); !ok) return ok;
        if (::rename(temporary_path.c_str(), path_.c_str()) != 0) return errors::fail_errno(errno, "rename " + path_);
        return files::sync_directory(directory);
    }();
    // If only the directory sync failed, the new map is already in place although the save reports
    // an error.
    if (!written) {
        ::unlink(temporary_path.c_str());  // already gone when only the directory sync failed
        return map_io_failure(std::move(written.error()));
    }
    return {};
}

}  // namespace oskavel_core::imaging
