// PhotoRec's carved files as found files: the record each carved file becomes, the sink that
// stores them in the catalog in batches while PhotoRec still runs, the report of a finished run,
// the check every later reader of a carved file makes first, and the removal of device paths
// from the texts PhotoRec writes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "engines/photorec/process.hpp"
#include "engines/photorec/streaming.hpp"
#include "found_files/models.hpp"

namespace oskavel_desktop::carved_files {

using CatalogMutex = oskavel_core::base::sync::Mutex<catalog::Catalog>;
namespace photorec = oskavel_core::engines::photorec;

inline constexpr std::size_t kCarvingBatch = 500;
// Carved files accepted between two checks of the output directory's path.
inline constexpr std::uint64_t kPathCheckEvery = 128;
// Found files read at a time when looking for one still kept.
inline constexpr std::uint64_t kKeptCheckPage = 500;

inline constexpr std::string_view kDeviceReplacement = "[physical device]";
// Why a carve stops when PhotoRec asks for another destination.
inline constexpr std::string_view kDestinationFull =
    "The recovery destination does not have enough free space for the next recovered file";

// The found file a carved file becomes. Needs nothing of the application: the broker builds the
// same records.
oskavel_core::found_files::models::RecoveryItem photorec_item(const photorec::PhotoRecRecoveredFile& file);

// Stores the buffer in one catalog transaction and empties it; a refused insert leaves it as it was.
errors::Result<void> persist_photorec_items(CatalogMutex& catalog, const std::string& job_id,
                                            std::vector<oskavel_core::found_files::models::RecoveryItem>& buffer);

// What a carve stopped for `reason` says first, in either route: why, and where what it found is kept.
std::string stopped_early_text(std::string_view reason, std::string_view output_path);

// The report of a PhotoRec run from its summary, whose diagnostics are already redacted.
oskavel_core::found_files::models::ScanReport photorec_report(std::string source, std::uint64_t bytes_examined,
                                                      const photorec::PhotoRecRunSummary& summary);

// The sink the carving run hands the driver: previews PhotoRec extracted ("t" files) are skipped,
// the rest buffered and stored 500 at a time, the output path re-checked every 128 files.
class CarvingSink {
public:
    CarvingSink(CatalogMutex& catalog, std::string job_id, destinations::RecoveryDestinationIdentity destination,
                destinations::OutputDirectoryIdentity output);

    errors::Result<void> accept(const photorec::PhotoRecRecoveredFile& file);
    // What is still buffered, stored now.
    errors::Result<void> flush() { return persist_photorec_items(catalog_, job_id_, buffer_); }
    std::size_t buffered() const { return buffer_.size(); }
    // The driver's view of this sink; valid while the sink lives. The driver passes on only the
    // text of a refusal; the refusal itself is kept for refusal().
    photorec::PhotoRecSink as_driver_sink();
    const std::optional<errors::Failure>& refusal() const { return refusal_; }

private:
    CatalogMutex& catalog_;
    std::string job_id_;
    destinations::RecoveryDestinationIdentity destination_;
    destinations::OutputDirectoryIdentity output_;
    std::vector<oskavel_core::found_files::models::RecoveryItem> buffer_;
    std::uint64_t since_check_ = 0;
    std::optional<errors::Failure> refusal_;
};

// The canonical path of a found file of a deep scan, once it is proved to be a plain regular file
// with one link strictly inside the verified output directory.
errors::Result<std::string> validate_output_item_path(const destinations::RecoveryDestinationIdentity& output,
                                                      const std::string& path);

// Why one found file of a deep scan cannot be saved when the folder still holds the others.
inline constexpr std::string_view kCarvedFileGone = "This file is no longer in the folder where the scan kept it";

// Whether nothing is left at `path`: the file or a folder above it gone. A file that cannot be
// looked at for another reason is not called gone; the checks that read it say what is wrong.
bool carved_file_gone(const std::string& path);

// A page of a job's found files from `cursor`, at most `limit` of them. The caller decides how the
// catalog is held: the whole check, or each page on its own.
using ResultPageReader =
    std::function<errors::Result<catalog::ResultPage>(catalog::ResultCursor cursor, std::uint64_t limit)>;

// A reader that holds the catalog for each page alone, and one for a caller that holds it already.
ResultPageReader locked_pages(CatalogMutex& mutex, std::string job_id);
ResultPageReader held_pages(catalog::Catalog& store, std::string job_id);

// Refused, naming where they were, when the folder a deep scan kept its carved files in is gone
// (the drive that held it replaced, say): nothing about a destination could explain that.
errors::Result<void> require_kept_output_folder(const catalog::JobSummary& job);

// The same refusal when the folder is gone or holds none of the files any more (emptied). Files
// are read until one is still there; with only some gone, the rest can still be saved.
errors::Result<void> require_kept_files(const catalog::JobSummary& job, const ResultPageReader& read_page);

// The found files still in a deep scan's kept folder: how many can be saved, and the bytes of
// all of them.
struct KeptFiles {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    bool operator==(const KeptFiles&) const = default;
};

// Every found file looked at, with the same refusal as require_kept_files when none is left.
errors::Result<KeptFiles> count_kept_files(const catalog::JobSummary& job, const ResultPageReader& read_page);

// Every form of the given device paths in `text` (as written, with "/" as "\" and the other way)
// replaced by "[physical device]", longest first so that a whole disk's path never eats the
// start of one of its partitions' paths.
std::string redact_device_paths(std::string_view text, const std::vector<std::string>& paths);

}  // namespace oskavel_desktop::carved_files
