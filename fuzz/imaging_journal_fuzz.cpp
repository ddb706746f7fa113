// Arbitrary bytes as the two slots of a checkpoint journal: the first two bytes say how many of the
// rest go to slot 0 (a header and a payload at offset 0); the others go to slot 1. The load returns
// a valid map, absent or an error, never crashes, and leaves the file as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/files.hpp"
#include "fuzz_checks.hpp"
#include "imaging/map_store.hpp"

namespace acq = oskavel_core::imaging;
namespace files = oskavel_core::base::files;

using fuzz_checks::require;

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t split = std::min<std::size_t>(size - 2, static_cast<std::size_t>(data[0] << 8 | data[1]));
    const std::span<const std::uint8_t> slot0(data + 2, split);
    const std::span<const std::uint8_t> slot1(data + 2 + split, size - 2 - split);

    const int fd = ::memfd_create("journal", MFD_CLOEXEC);
    require(fd >= 0);
    require(::ftruncate(fd, static_cast<off_t>(acq::kJournalBytes)) == 0);  // sparse
    require(files::write_all_at(fd, slot0, 0).has_value());
    require(files::write_all_at(fd, slot1, acq::kJournalSlotBytes).has_value());

    const int reader = ::dup(fd);
    auto store = acq::FileHandleAcquisitionMapStore::from_existing(files::UniqueFd(reader));
    require(store.has_value());
    auto loaded = store->load();
    if (loaded && *loaded) require((*loaded)->validate().has_value());
    if (!loaded) require(loaded.error().kind == acq::AcquisitionMapError::Kind::Invalid);

    std::string back(slot0.size() + slot1.size(), '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(back.data());
    require(files::read_exact_at(fd, std::span(bytes, slot0.size()), 0).has_value());
    require(files::read_exact_at(fd, std::span(bytes + slot0.size(), slot1.size()), acq::kJournalSlotBytes).has_value());
    require(std::memcmp(back.data(), data + 2, back.size()) == 0);
    ::close(fd);
    return 0;
}
