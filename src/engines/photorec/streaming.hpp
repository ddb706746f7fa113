// PhotoRec's carved files as a stream of records for a caller's sink. PhotoRec fills result
// directories recovered.1, recovered.2, … one after another; a directory is read only once its
// successor exists or PhotoRec has exited, so nothing is read while PhotoRec may still write it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files.hpp"
#include "engines/photorec/errors.hpp"
#include "engines/photorec/job.hpp"

namespace oskavel_core::engines::photorec {

enum class PhotoRecNamePrefix { F, B, T, Other };

// One file PhotoRec wrote, as every sink receives it.
struct PhotoRecRecoveredFile {
    std::string id;             // "photorec:" and relative_path
    std::string relative_path;  // below the job directory, "/"-joined
    std::string path;
    std::string file_name;
    std::optional<std::string> extension;  // lower-cased
    std::uint64_t size_bytes = 0;
    std::optional<std::uint64_t> modified_unix_seconds;
    PhotoRecNamePrefix kind = PhotoRecNamePrefix::Other;
    std::optional<std::uint64_t> sector;  // the digits after the name's first character
    bool operator==(const PhotoRecRecoveredFile&) const = default;
};

// Takes a lent record; an error text refuses it, and the same record is offered again first
// by the next drain.
using PhotoRecSink = std::function<std::expected<void, std::string>(const PhotoRecRecoveredFile&)>;

struct PhotoRecStreamBatch {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    bool caught_up = false;  // nothing more is streamable now (false: the call's limit was reached)
};

struct SinkRefusal {
    std::string text;
    bool operator==(const SinkRefusal&) const = default;
};

class PhotoRecStreamError {
public:
    PhotoRecStreamError(PhotoRecError engine) : value_(std::move(engine)) {}
    PhotoRecStreamError(SinkRefusal refusal) : value_(std::move(refusal)) {}
    const PhotoRecError* engine() const { return std::get_if<PhotoRecError>(&value_); }
    const SinkRefusal* sink() const { return std::get_if<SinkRefusal>(&value_); }
    std::string text() const { return engine() ? engine()->text() : sink()->text; }

private:
    std::variant<PhotoRecError, SinkRefusal> value_;
};

template <typename T>
using PhotoRecStreamResult = std::expected<T, PhotoRecStreamError>;

inline constexpr std::uint64_t running_drain_limit = 500;
inline constexpr std::uint64_t final_drain_limit = 1024;

// The job directory's "recovered.N" entries are looked at through `job_directory_fd` when the
// directory is held open (AT_FDCWD: by path), so a job directory swapped since is never read.

// "recovered.N" below the job directory when it is a directory (links not followed).
PhotoRecResult<std::optional<std::string>> result_directory_at(const std::string& job_directory, std::uint64_t index,
                                                               int job_directory_fd = AT_FDCWD);

struct StreamableDirectory {
    std::string path;
    std::uint64_t index = 0;
};
// The next directory that may be read now: sealed by a successor while PhotoRec runs; after its
// exit any directory numbered `next_index` or higher, gaps crossed.
PhotoRecResult<std::optional<StreamableDirectory>> next_streamable_result_directory(const std::string& job_directory,
                                                                                    std::uint64_t next_index,
                                                                                    bool exited,
                                                                                    int job_directory_fd = AT_FDCWD);

// The components of a relative path as text, joined by "/".
std::string serializable_relative_path(std::string_view relative);

class RecoveredDirectoryIter {
public:
    // Entries of one directory, sorted by name bytes, with their type when the listing gave it.
    struct Entry {
        std::string name;
        std::string path;
        unsigned char type = 0;  // DT_* from the listing, DT_UNKNOWN when it gave none
    };

    static PhotoRecResult<RecoveredDirectoryIter> create(std::string root, const std::string& directory,
                                                         int job_directory_fd = AT_FDCWD);
    // The next regular file of the depth-first, name-ordered walk; report.xml, links and other
    // entries skipped. Absent when the walk is over.
    PhotoRecResult<std::optional<PhotoRecRecoveredFile>> next_file();

private:
    // Each level is walked through its own descriptor, so a directory swapped for a link after
    // it was listed is never followed.
    struct Level {
        base::files::UniqueFd directory;
        std::vector<Entry> entries;
        std::size_t next = 0;
    };
    std::string root_;
    std::vector<Level> stack_;
};

// Opens directory `name` inside the directory open as `parent` (AT_FDCWD for a path) without
// following a link in its place; invalid, with errno set (ELOOP or ENOTDIR for anything but a
// directory), when it cannot.
base::files::UniqueFd open_directory_at(int parent, const char* name);

// The entries of the directory open as `directory_fd`, whose path is `directory`.
PhotoRecResult<std::vector<RecoveredDirectoryIter::Entry>> sorted_directory_entries(int directory_fd,
                                                                                    const std::string& directory);

// Builds the record of a regular file below `root` from its metadata.
PhotoRecResult<PhotoRecRecoveredFile> recovered_file_record(const std::string& root, const std::string& path,
                                                            std::uint64_t size, std::optional<std::uint64_t> modified);

class ResultStreamer {
public:
    PhotoRecStreamResult<PhotoRecStreamBatch> drain(const std::string& job_directory, bool exited, std::uint64_t limit,
                                                    PhotoRecSink& sink, int job_directory_fd = AT_FDCWD);

    std::uint64_t next_index() const { return next_index_; }
    std::uint64_t streamed_files() const { return streamed_files_; }
    std::uint64_t streamed_bytes() const { return streamed_bytes_; }

private:
    struct StreamingDirectory {
        RecoveredDirectoryIter iterator;
        std::uint64_t index = 0;
        std::optional<PhotoRecRecoveredFile> pending;
    };
    std::optional<StreamingDirectory> current_;
    std::uint64_t next_index_ = 1;
    std::uint64_t streamed_files_ = 0;
    std::uint64_t streamed_bytes_ = 0;
};

// The last lines of PhotoRec's log, standard output and standard error, labelled "PhotoRec",
// "stdout" and "stderr": at most 20 non-empty lines of each from its last 65,536 bytes, each cut
// to 512 characters, escape sequences removed.
PhotoRecResult<std::vector<std::string>> collect_diagnostics(const PreparedJob& job);

inline constexpr std::size_t diagnostic_tail_bytes = 65536;
inline constexpr std::size_t diagnostic_lines_per_file = 20;
inline constexpr std::size_t diagnostic_line_characters = 512;

}  // namespace oskavel_core::engines::photorec
