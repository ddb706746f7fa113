// The checkpoint journal: two slots written alternately by generation, each payload synced before
// the header that vouches for it, so the newest complete checkpoint survives a save cut short.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "base/digest.hpp"
#include "imaging/map_json.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_core::imaging {

namespace files = base::files;
namespace errors = base::errors;

namespace {

using Header = std::array<std::uint8_t, kJournalHeaderBytes>;

errors::IoResult<void> read_exact_file_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    if (buffer.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "checkpoint read offset overflow"));
    }
    auto got = files::detail::read_loop(
        [fd](std::uint8_t* p, std::size_t n, std::uint64_t at) { return ::pread(fd, p, n, static_cast<off_t>(at)); },
        buffer, offset);
    if (!got) return errors::fail(std::move(got.error()));
    if (*got < buffer.size()) {
        return errors::fail(
            errors::make(errors::IoErrorKind::UnexpectedEof, "checkpoint journal ended before the requested range"));
    }
    return {};
}

errors::IoResult<void> write_all_file_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "checkpoint write offset overflow"));
    }
    auto put = files::detail::write_loop(
        [fd](const std::uint8_t* p, std::size_t n, std::uint64_t at) {
            return ::pwrite(fd, p, n, static_cast<off_t>(at));
        },
        bytes, offset);
    if (!put && put.error().kind == errors::IoErrorKind::WriteZero) {
        return errors::fail(errors::make(errors::IoErrorKind::WriteZero, "could not write checkpoint journal"));
    }
    return put;
}

std::uint64_t read_u64_le(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

void write_u64_le(std::uint8_t* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

enum class Slot { Empty, Invalid, Valid };

// One slot: empty, invalid, or valid with its map. Only an I/O failure is an error.
MapResult<std::pair<Slot, std::optional<AcquisitionMap>>> load_slot(int fd, std::uint64_t base) {
    using Outcome = std::pair<Slot, std::optional<AcquisitionMap>>;
    Header header{};
    if (auto ok = read_exact_file_at(fd, header, base); !ok) return map_io_failure(std::move(ok.error()));
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) return Outcome{Slot::Empty, {}};
    const std::uint64_t generation = read_u64_le(header.data() + 16);
    const std::uint64_t length = read_u64_le(header.data() + 24);
    if (std::memcmp(header.data(), kJournalMagic, 16) != 0 || length == 0 || length > kMaxMapBytes) {
        return Outcome{Slot::Invalid, {}};
    }
    std::string payload(static_cast<std::size_t>(length), '\0');
    if (auto ok = read_exact_file_at(fd, std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()),
                                     base + kJournalHeaderBytes);
        !ok) {
        return map_io_failure(std::move(ok.error()));
    }
    const base::digest::Sha256Digest digest = base::digest::sha256(payload);
    if (std::memcmp(digest.data(), header.data() + 32, digest.size()) != 0) return Outcome{Slot::Invalid, {}};
    auto map = decode_map(payload);
    if (!map || map->generation != generation || !map->validate()) return Outcome{Slot::Invalid, {}};
    return Outcome{Slot::Valid, std::move(*map)};
}

}  // namespace

MapResult<void> validate_container_file(int fd, bool new_journal) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return map_io_failure(errors::from_errno(errno, "fstat checkpoint journal"));
    if (!S_ISREG(status.st_mode)) {
        return invalid_map("the handle-bound acquisition checkpoint is not a regular non-link file");
    }
    if (new_journal) {
        if (status.st_size != 0) return invalid_map("a new handle-bound acquisition checkpoint must be empty");
        // Sparse: the slots read as zeros, that is empty, without a block written.
        if (::ftruncate(fd, static_cast<off_t>(kJournalBytes)) != 0) {
            return map_io_failure(errors::from_errno(errno, "size checkpoint journal"));
        }
        if (auto ok = files::sync_all(fd); !ok) return map_io_failure(std::move(ok.error()));
        return {};
    }
    if (static_cast<std::uint64_t>(status.st_size) != kJournalBytes) {
        return invalid_map("the handle-bound acquisition checkpoint has an invalid length");
    }
    return {};
}

MapResult<FileHandleAcquisitionMapStore> FileHandleAcquisitionMapStore::initialize(files::UniqueFd file) {
    if (auto ok = validate_container_file(file.get(), true); !ok) return std::unexpected(std::move(ok.error()));
    return FileHandleAcquisitionMapStore(std::move(file));
}

MapResult<FileHandleAcquisitionMapStore> FileHandleAcquisitionMapStore::from_existing(files::UniqueFd file) {
    if (auto ok = validate_container_file(file.get(), false); !ok) return std::unexpected(std::move(ok.error()));
    return FileHandleAcquisitionMapStore(std::move(file));
}

MapResult<std::optional<AcquisitionMap>> FileHandleAcquisitionMapStore::load() const {
    std::optional<AcquisitionMap> best;
    bool any_invalid = false;
    for (std::uint64_t slot = 0; slot < 2; ++slot) {
        auto loaded = load_slot(file_.get(), slot * kJournalSlotBytes);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        if (loaded->first == Slot::Invalid) any_invalid = true;
        if (loaded->first != Slot::Valid) continue;
        // Slot 1 wins a tie: it is read last.
        if (!best || loaded->second->generation >= best->generation) best = std::move(loaded->second);
    }
    if (best) return best;
    if (any_invalid) return invalid_map("the handle-bound acquisition checkpoint has no valid journal slot");
    return std::nullopt;
}

MapResult<void> FileHandleAcquisitionMapStore::save(const AcquisitionMap& map) const {
    if (auto ok = map.validate(); !ok) return ok;
    const std::string payload = encode_map(map);
    if (payload.empty() || payload.size() > kMaxMapBytes) return invalid_map("acquisition map exceeds the handle-bound slot size");
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) return map_io_failure(errors::from_errno(errno, "fstat checkpoint journal"));
    if (static_cast<std::uint64_t>(status.st_size) != kJournalBytes) {
        return invalid_map("the handle-bound acquisition checkpoint changed length");
    }
    const std::uint64_t base = (map.generation % 2) * kJournalSlotBytes;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    if (auto ok = write_all_file_at(file_.get(), bytes, base + kJournalHeaderBytes); !ok) return map_io_failure(std::move(ok.error()));
    if (auto ok = files::sync_all(file_.get()); !ok) return map_io_failure(std::move(ok.error()));
    Header header{};
    std::memcpy(header.data(), kJournalMagic, 16);
    write_u64_le(header.data() + 16, map.generation);
    write_u64_le(header.data() + 24, payload.size());
    const base::digest::Sha256Digest digest = base::digest::sha256(payload);
    std::memcpy(header.data() + 32, digest.data(), digest.size());
    if (auto ok = write_all_file_at(file_.get(), header, base); !ok) return map_io_failure(std::move(ok.error()));
    if (auto ok = files::sync_all(file_.get()); !ok) return map_io_failure(std::move(ok.error()));
    return {};
}

}  // namespace oskavel_core::imaging
