// Where extent maps are kept between checkpoints: a JSON file replaced whole at every save (the
// application's own imaging runs), and a fixed-size journal of two slots updated in place through
// an open descriptor (the privileged broker's runs, which cannot rename). The JSON store also
// reads a journal, which it recognises by its length.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "imaging/map.hpp"

namespace oskavel_core::imaging {

class AcquisitionMapStore {
public:
    virtual ~AcquisitionMapStore() = default;
    // None when nothing was stored yet.
    virtual MapResult<std::optional<AcquisitionMap>> load_map() = 0;
    virtual MapResult<void> save_map(const AcquisitionMap& map) = 0;
};

// Journal layout: two slots, each a 64-byte header and room for one JSON map.
inline constexpr std::uint64_t kJournalSlotBytes = 67'108'928;
inline constexpr std::uint64_t kJournalBytes = 2 * kJournalSlotBytes;
inline constexpr std::uint64_t kJournalHeaderBytes = 64;
inline constexpr char kJournalMagic[] = "OSK-MAP-SLOT-v1!";  // 16 bytes, without the terminator

// Drawn once per temporary name tried, by every thread of the process.
std::atomic<std::uint64_t>& map_temp_sequence();

// Creates "." + name + "." + pid + "." + nanoseconds + "." + sequence + ".pending" in `directory`,
// exclusively and without following a link; on a name already taken it tries the next sequence
// number, 32 times at most.
base::errors::IoResult<std::pair<base::files::UniqueFd, std::string>> create_map_temporary(
    const std::string& directory, const std::string& name, std::uint64_t nanoseconds);
base::errors::IoResult<std::pair<base::files::UniqueFd, std::string>> create_map_temporary(
    const std::string& directory, const std::string& name);

class FileAcquisitionMapStore final : public AcquisitionMapStore {
public:
    explicit FileAcquisitionMapStore(std::string path) : path_(std::move(path)) {}
    // With the time that names the temporary files fixed, so that a test can take the names first.
    FileAcquisitionMapStore(std::string path, std::uint64_t (*nanoseconds)())
        : path_(std::move(path)), nanoseconds_(nanoseconds) {}

    MapResult<std::optional<AcquisitionMap>> load() const;
    MapResult<void> save(const AcquisitionMap& map) const;

    MapResult<std::optional<AcquisitionMap>> load_map() override { return load(); }
    MapResult<void> save_map(const AcquisitionMap& map) override { return save(map); }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::uint64_t (*nanoseconds_)() = nullptr;
};

// The container check of a journal: a regular file, and for a new journal an empty one that is
// then sized (sparse) and synced, for an existing one exactly the journal's length.
MapResult<void> validate_container_file(int fd, bool new_journal);

class FileHandleAcquisitionMapStore final : public AcquisitionMapStore {
public:
    // Both take the file over, and close it when they fail.
    static MapResult<FileHandleAcquisitionMapStore> initialize(base::files::UniqueFd file);
    static MapResult<FileHandleAcquisitionMapStore> from_existing(base::files::UniqueFd file);

    MapResult<std::optional<AcquisitionMap>> load() const;
    MapResult<void> save(const AcquisitionMap& map) const;

    MapResult<std::optional<AcquisitionMap>> load_map() override { return load(); }
    MapResult<void> save_map(const AcquisitionMap& map) override { return save(map); }

    int fd() const { return file_.get(); }

private:
    explicit FileHandleAcquisitionMapStore(base::files::UniqueFd file) : file_(std::move(file)) {}
    base::files::UniqueFd file_;
};

}  // namespace oskavel_core::imaging
