// The quick scan: a walk over a mounted tree that classifies each candidate file from its
// extension and a bounded look at its content, handing found files to the caller in batches.
// Nothing in the tree is ever written; files are only opened for reading.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "formats/types.hpp"
#include "found_files/models.hpp"

namespace oskavel_core::found_files::scan {

using base::errors::IoResult;
using models::Confidence;
using models::RecoveryItem;

inline constexpr std::uint64_t kPrefixLimit = 262144;    // bytes classified from a file's start
inline constexpr std::uint64_t kOpenXmlTailLimit = 65557;  // end-of-central-directory record + largest comment
inline constexpr std::uint64_t kMaxBatchSize = 1000;
inline constexpr std::uint64_t kProgressEvery = 128;

// ---------------------------------------------------------------------------------------------
// One file

struct Inspection {
    RecoveryItem item;
    std::uint64_t prefix_bytes = 0;  // what the walk counts as examined
};

// Classifies one regular file met by the walk: nothing when it is not reported (not a regular
// file, or an extension the registry does not know and no reason to look), else the found file.
IoResult<std::optional<Inspection>> inspect_file(const std::string& path, const std::string& root,
                                                 bool include_unrecognized);

// The Open XML check: ZIP signature, central directory found from the tail and walked, and the
// package type sniffed from the members against what the extension promises. Never high.
IoResult<Confidence> inspect_open_xml(const std::string& path, int fd, std::uint64_t size,
                                      formats::types::Bytes prefix, const std::optional<std::string>& extension,
                                      std::vector<std::string>& evidence);

// For a generic container signature (ISO media, ZIP, TIFF), the more specific row the extension
// names, if any: a video row, an office package, a camera raw format built on TIFF.
const formats::types::FormatSpec* preferred_container_subtype(
    const formats::types::FormatSpec& best, std::span<const formats::types::FormatSpec* const> extension_rows);

models::PreviewKind preview_kind(formats::types::FormatKind kind, const std::optional<std::string>& extension);

// "file-" and 16 hex digits, stable across scans while the relative path, size and time stay.
std::string stable_id(std::string_view relative_path, std::uint64_t size, std::optional<std::uint64_t> modified_ms);

// Milliseconds since the epoch; none before it or when it does not fit.
std::optional<std::uint64_t> system_time_millis(const struct timespec& time);

// ---------------------------------------------------------------------------------------------
// The walk

struct ScanLimits {
    std::uint64_t max_entries = 250000;  // the walk stops with a warning when more arrive
    std::uint64_t max_depth = 64;        // levels below the root that are visited
    bool include_unrecognized = false;   // report files whose extension no format lists
};

using ProgressCallback = std::function<void(const models::ScanProgress&)>;
// The sink may move the batch's items out: the walk drops them once the sink returns.
using BatchSink = std::function<IoResult<void>(std::span<RecoveryItem>)>;

// Walks `root`, inspects each regular file, hands found files to `sink` in batches of
// `batch_size` (1 to 1000), reports progress every 128th entry and once at the end, and stops
// when `cancel` is raised. A sink error ends the walk with that error.
IoResult<models::DirectoryScanSummary> scan_directory(const std::string& root, const ScanLimits& limits,
                                                      const std::atomic<bool>& cancel, std::uint64_t batch_size,
                                                      const ProgressCallback& progress, const BatchSink& sink,
                                                      std::optional<std::uint64_t> warning_cap);

// The same, taking any callables; they are used by reference for the length of the walk.
template <typename Progress, typename Sink>
IoResult<models::DirectoryScanSummary> scan_directory_impl(const std::string& root, const ScanLimits& limits,
                                                           const std::atomic<bool>& cancel, std::uint64_t batch_size,
                                                           Progress&& progress, Sink&& sink,
                                                           std::optional<std::uint64_t> warning_cap) {
    const ProgressCallback progress_ref = std::ref(progress);
    const BatchSink sink_ref = std::ref(sink);
    return scan_directory(root, limits, cancel, batch_size, progress_ref, sink_ref, warning_cap);
}

// ---------------------------------------------------------------------------------------------
// The directory walker the scan runs on: no links followed, no sorting, a depth limit, and at
// most `max_open` directory handles at once (older directories are read ahead and closed). Each
// directory is opened from its parent's handle, so that a parent swapped for a link mid-walk
// cannot lead the walker out of the tree; one reopened by path must still be the same directory.

enum class EntryType : std::uint8_t { Directory, File, Symlink, Other };

struct WalkEntry {
    std::string path;
    EntryType type = EntryType::Other;
    std::uint64_t depth = 0;
};

struct WalkError {
    std::string description;
};

class DirectoryWalker {
public:
    DirectoryWalker(std::string root, std::uint64_t max_depth, std::size_t max_open = 10);
    ~DirectoryWalker();
    DirectoryWalker(const DirectoryWalker&) = delete;
    DirectoryWalker& operator=(const DirectoryWalker&) = delete;

    enum class Step { Entry, Error, Done };
    // Advances to the next entry (or error); the entry stays valid until the next call.
    Step next();
    const WalkEntry& entry() const { return entry_; }
    const WalkError& error() const { return error_; }
    std::size_t open_handles() const { return open_; }

private:
    struct Frame;
    bool read_from(Frame& frame, std::string& name, EntryType& type);
    // Takes `fd` (an opened directory, or -1 and the open's errno) as the new innermost directory.
    void push_frame(int fd, int open_error, const std::string& path, std::uint64_t depth);
    void open_child(const std::string& name, const std::string& path, std::uint64_t depth);
    // Opens a read-ahead directory again by its path, if it is still the directory once listed.
    bool reopen(Frame& frame);
    void close_frame(Frame& frame);
    // Closes the oldest open directory other than `keep` when the handle bound is reached.
    void make_room(const Frame* keep);

    std::string root_;
    std::uint64_t max_depth_;
    std::size_t max_open_;
    std::size_t open_ = 0;
    bool started_ = false;
    std::vector<Frame> stack_;
    WalkEntry entry_;
    WalkError error_;
};

}  // namespace oskavel_core::found_files::scan
