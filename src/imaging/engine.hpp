// The imaging engine: copies a source block by block into an image of the same size, at the same
// offsets, keeping an extent map of what is pending, recovered and unreadable and checkpointing it
// into a map store, so that a run stopped for any reason resumes from its last checkpoint. The
// caller hands in the source, the image target, the store, a cancel test and a progress sink; the
// engine does not know whether it runs in the application or in the privileged broker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "imaging/map.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_core::imaging {

// The source being imaged. Used from the calling thread only.
class AcquisitionSource {
public:
    virtual ~AcquisitionSource() = default;
    // One positional read; it may return fewer bytes than asked (0 to buffer.size()).
    virtual base::errors::IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
    virtual const AcquisitionSourceIdentity& identity() const = 0;
    // Advice that [offset, offset + length) is read next, so that the medium can fetch it while
    // the engine waits on the image: no buffer of the engine's is filled and nothing can fail.
    // It may wait for its reads (a medium that takes one command at a time does), so it asks a
    // step at a time and stops before any step once `go_on` says false (valid only during the
    // call). A source that takes no advice ignores it; a wrapping source passes it on.
    virtual void read_ahead(std::uint64_t /*offset*/, std::uint64_t /*length*/,
                            const std::function<bool()>& /*go_on*/) {}
};

// A source over an open descriptor of the source node, which it owns.
class FileAcquisitionSource final : public AcquisitionSource {
public:
    // Validates the identity; on failure the descriptor is closed.
    static MapResult<FileAcquisitionSource> create(base::files::UniqueFd fd, AcquisitionSourceIdentity identity);

    // Exactly one pread: a short count or an error is the engine's to judge, so a good prefix
    // followed by a failing sector is never thrown away here.
    base::errors::IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
    const AcquisitionSourceIdentity& identity() const override { return identity_; }
    void read_ahead(std::uint64_t offset, std::uint64_t length, const std::function<bool()>& go_on) override;
    int fd() const { return fd_.get(); }

private:
    FileAcquisitionSource(base::files::UniqueFd fd, AcquisitionSourceIdentity identity)
        : identity_(std::move(identity)), fd_(std::move(fd)) {}
    AcquisitionSourceIdentity identity_;
    base::files::UniqueFd fd_;
};

// The image being written. During the first pass every call comes from the engine's writer
// thread, otherwise from the calling thread; never from both at once.
class AcquisitionTarget {
public:
    virtual ~AcquisitionTarget() = default;
    virtual base::errors::IoResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual base::errors::IoResult<std::uint64_t> length() = 0;
    virtual base::errors::IoResult<void> set_len(std::uint64_t length) = 0;
    // Data (and the length needed to read it back) on stable storage, through the drive's cache.
    virtual base::errors::IoResult<void> sync_data() = 0;
};

// The file target's write loop over any positional write (pwrite's contract, errno on -1): writes
// until nothing is left, repeating an interrupted call; a call that writes nothing is WriteZero.
using PositionalWrite = std::function<ssize_t(const std::uint8_t* data, std::size_t length, std::uint64_t offset)>;
base::errors::IoResult<void> write_image_at(const PositionalWrite& write, std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes);

// A target over an open image descriptor, which it owns.
class FileAcquisitionTarget final : public AcquisitionTarget {
public:
    explicit FileAcquisitionTarget(base::files::UniqueFd fd) : fd_(std::move(fd)) {}

    base::errors::IoResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    base::errors::IoResult<std::uint64_t> length() override;
    base::errors::IoResult<void> set_len(std::uint64_t length) override;
    base::errors::IoResult<void> sync_data() override;
    int fd() const { return fd_.get(); }

private:
    base::files::UniqueFd fd_;
};

enum class AcquisitionReportStatus : std::uint8_t {
    Completed = 0,                       // nothing pending, nothing unreadable
    CompletedWithUnreadableRegions = 1,  // nothing pending, some bytes unreadable after the last retry pass
    Paused = 2,                          // cancelled; pending or unreadable bytes may remain
};

// The outcome of a run that ended without a failure.
struct AcquisitionReport {
    std::uint64_t capacity_bytes = 0;
    std::uint64_t recovered_bytes = 0;
    std::uint64_t unreadable_bytes = 0;
    std::uint64_t pending_bytes = 0;
    std::uint8_t pass = 0;
    std::uint64_t generation = 0;  // the map's generation after the last checkpoint
    AcquisitionReportStatus status = AcquisitionReportStatus::Completed;
    bool operator==(const AcquisitionReport&) const = default;
};

// The failure of a run. The first five kinds are problems of the map, its store, the identities
// or the image length; the last three failures of the source or the image during the copy.
struct AcquisitionError {
    enum class Kind {
        Map,
        SourceMismatch,
        DestinationMismatch,
        NonEmptyImageWithoutCheckpoint,
        ImageLengthChanged,
        SourceUnavailable,
        SourceRead,
        ImageWrite,
    };

    Kind kind = Kind::Map;
    AcquisitionMapError map;       // Map
    base::errors::IoError io;      // SourceUnavailable, SourceRead, ImageWrite
    std::uint64_t expected = 0;    // ImageLengthChanged
    std::uint64_t found = 0;       // ImageLengthChanged

    static AcquisitionError from_map(AcquisitionMapError error);
    static AcquisitionError of(Kind kind);  // the kinds that carry nothing
    static AcquisitionError image_length_changed(std::uint64_t expected, std::uint64_t found);
    static AcquisitionError source_unavailable(base::errors::IoError error);
    static AcquisitionError source_read(base::errors::IoError error);
    static AcquisitionError image_write(base::errors::IoError error);

    std::string to_string() const;
    bool operator==(const AcquisitionError&) const = default;
};

template <typename T>
using AcquisitionResult = std::expected<T, AcquisitionError>;

// Called before every chunk, and before a checkpoint asks the source to read ahead; true stops the
// run with a checkpoint and a paused report.
using AcquisitionCancel = std::function<bool()>;
// Called once before the first pass and after every chunk; it cannot stop the run.
using AcquisitionProgressSink = std::function<void(const AcquisitionProgress&)>;

// Runs or resumes the imaging of `source` into `target`, checkpointing into `store`.
AcquisitionResult<AcquisitionReport> acquire(AcquisitionSource& source, AcquisitionTarget& target,
                                             AcquisitionMapStore& store,
                                             const AcquisitionDestinationIdentity& destination,
                                             const AcquisitionOptions& options, const AcquisitionCancel& cancel,
                                             const AcquisitionProgressSink& progress);

// One chunk read whole: full, partial with the good prefix, or fatal.
struct ChunkRead {
    enum class Kind { Full, Partial, Fatal };
    Kind kind = Kind::Full;
    std::size_t good = 0;       // Partial: the bytes read before the failing read
    base::errors::IoError error;  // Fatal
    bool whole = false;           // Full: no read of it returned less than it was asked
};
ChunkRead read_chunk(AcquisitionSource& source, std::uint64_t offset, std::span<std::uint8_t> buffer);

// The read errors that end the run instead of marking the chunk unreadable.
bool source_error_is_fatal(const base::errors::IoError& error);
// SourceUnavailable or SourceRead for a fatal read error.
AcquisitionError classify_source_error(base::errors::IoError error);

AcquisitionProgress progress_with_pass(const AcquisitionMap& map, std::uint8_t pass);
AcquisitionReport report_for(const AcquisitionMap& map, AcquisitionReportStatus status, std::uint8_t pass);

// Syncs the image, raises the generation and saves the map. The raised generation stays in memory
// when the save fails.
AcquisitionResult<void> checkpoint(AcquisitionTarget& target, AcquisitionMapStore& store, AcquisitionMap& map);

}  // namespace oskavel_core::imaging
