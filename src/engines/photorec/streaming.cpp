/*
 * Finds the directories PhotoRec leaves in a job directory, walks them and hands one record per
 * regular file to a caller's sink in batches. ResultStreamer::drain drives this: it asks
 * next_streamable_result_directory for a directory that may be read, opens a
 * RecoveredDirectoryIter on it and offers its records one by one. The open iterator, the next
 * index, the totals and a refused record stay in the streamer, so one streamer has to serve all
 * drains of a job. A directory without a successor comes out only when drain is called with exited
 * set. collect_diagnostics stands apart and reads the ends of the job's logs.
 */
#include "engines/photorec/streaming.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "engines/output_text.hpp"

namespace oskavel_core::engines::photorec {

namespace errors = base::errors;
namespace paths = base::paths;
namespace text = base::text;

namespace {

// Serves as the highest directory index and as the ceiling of the file and byte totals. The code
// compares against it before adding, because unsigned addition would wrap to a small value.
constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();
const char* const kIndexExceeded = "PhotoRec result-directory index exceeded its supported range";

std::string result_name(std::uint64_t index) { return "recovered." + std::to_string(index); }

// What `path`, an entry of the job directory, is opened as from `job_directory_fd`: its name in
// a held directory, the path itself otherwise.
const char* entry_name(int job_directory_fd, const std::string& path) {
    // With a held directory the bare name is looked up in it, so "/job/recovered.3" becomes
    // "recovered.3"; this fits direct children alone. The result points into path, which must
    // outlive its use.
    if (job_directory_fd == AT_FDCWD) return path.c_str();
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// The number of a "recovered.<digits>" name, leading zeros allowed; none for anything else.
std::optional<std::uint64_t> result_number(std::string_view name) {
    constexpr std::string_view prefix = "recovered.";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits beyond 64 bits fail here, and the name then counts as foreign rather than as an
    // error. "recovered.007" gives 7.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> unix_seconds(const struct stat& status) {
    // A time before 1970 does not fit the unsigned field, where the cast would turn -1 into a huge
    // number, so it is reported as absent.
    if (status.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_mtim.tv_sec);
}

}  // namespace

PhotoRecResult<std::optional<std::string>> result_directory_at(const std::string& job_directory, std::uint64_t index,
                                                               int job_directory_fd) {
    const std::string path = paths::join(job_directory, result_name(index));
    struct stat status {};
    if (::fstatat(job_directory_fd, entry_name(job_directory_fd, path), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Absence is an ordinary answer while directories are still appearing, so it gives an
        // empty value; other failures, such as a denied permission, reach the caller as errors.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return std::unexpected(io_error(path, "inspect PhotoRec result directory", errors::from_errno(errno)));
    }
    // The status is that of the entry itself, so a link named recovered.N counts as no directory
    // even when it points to one.
    if (!S_ISDIR(status.st_mode)) return std::optional<std::string>{};
    return std::optional<std::string>{path};
}

// With next_index 3 during the run, recovered.3 is returned once recovered.4 exists too; alone it
// has to wait. After the exit, with 3 missing and 5 and 9 present, the listing gives 5. An empty
// value means that nothing can be read now and is no error.
PhotoRecResult<std::optional<StreamableDirectory>> next_streamable_result_directory(const std::string& job_directory,
                                                                                    std::uint64_t next_index,
                                                                                    bool exited,
                                                                                    int job_directory_fd) {
    using Found = std::optional<StreamableDirectory>;
    auto at = result_directory_at(job_directory, next_index, job_directory_fd);
    if (!at) return std::unexpected(at.error());
    if (*at) {
        // After the exit no successor is needed as proof that the directory is complete, and the
        // listing below is spared.
        if (exited) return Found{StreamableDirectory{**at, next_index}};
        // The highest index has no successor to look for: next_index + 1 would wrap to 0.
        if (next_index == kMaxIndex) return std::unexpected(runtime_error(kIndexExceeded));
        auto successor = result_directory_at(job_directory, next_index + 1, job_directory_fd);
        if (!successor) return std::unexpected(successor.error());
        if (*successor) return Found{StreamableDirectory{**at, next_index}};
        return Found{};
    }
    // A missing next_index is waited for during the run, since it may still be created; moving on
    // to a higher number now would pass it over for good.
    if (!exited) return Found{};

    // After the exit a gap in the numbering is crossed: the lowest number from next_index on.
    base::files::UniqueFd listed(job_directory_fd == AT_FDCWD
                                     ? base::files::UniqueFd(::open(job_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                                     : base::files::UniqueFd(::fcntl(job_directory_fd, F_DUPFD_CLOEXEC, 0)));
    // fdopendir takes the descriptor over when it succeeds, hence the release below; when it
    // fails, listed still owns it.
    DIR* directory = listed ? ::fdopendir(listed.get()) : nullptr;
    if (directory == nullptr)
        return std::unexpected(io_error(job_directory, "enumerate PhotoRec output directory", errors::from_errno(errno)));
    listed.release();
    // A duplicate shares its offset with the held descriptor: start from the top.
    ::rewinddir(directory);
    // readdir promises no order, so the whole listing is read and the lowest number kept.
    Found best;
    // Failures inside the loop are stored here and leave by break, so that closedir runs on each
    // way out.
    PhotoRecResult<Found> result = Found{};
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno beforehand tells the
        // two apart.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0)
                result = std::unexpected(
                    io_error(job_directory, "enumerate PhotoRec output directory", errors::from_errno(errno)));
            else
                result = best;
            break;
        }
        const auto number = result_number(entry->d_name);
        // Numbers below next_index were streamed or passed earlier. The entries "." and ".." drop
        // out here as well, having no number.
        if (!number || *number < next_index) continue;
        const std::string path = paths::join(job_directory, entry->d_name);
        struct stat status {};
        // The lookup goes through the listing's own descriptor, so it concerns the directory being
        // listed even if its path names another one by now.
        if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            result = std::unexpected(io_error(path, "inspect PhotoRec result entry", errors::from_errno(errno)));
            break;
        }
        if (!S_ISDIR(status.st_mode)) continue;
        if (!best || *number < best->index) best = StreamableDirectory{path, *number};
    }
    ::closedir(directory);
    return result;
}

// Bytes that are not UTF-8 are replaced, so the result is text for a record and not necessarily a
// name that can be opened.
std::string serializable_relative_path(std::string_view relative) {
    std::string out;
    for (const auto component : paths::components(relative)) {
        if (!out.empty()) out.push_back('/');
        out += text::utf8_lossy(component);
    }
    return out;
}

// O_NOFOLLOW guards just the final component of name, which is why the walk passes single entry
// names relative to a held parent.
base::files::UniqueFd open_directory_at(int parent, const char* name) {
    return base::files::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Reads the complete listing before returning, so the walk depends neither on readdir's order nor
// on a directory stream kept open between calls.
PhotoRecResult<std::vector<RecoveredDirectoryIter::Entry>> sorted_directory_entries(int directory_fd,
                                                                                    const std::string& directory) {
    // The listing gets a copy: closedir closes it, the caller keeps its own descriptor.
    base::files::UniqueFd copy(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(io_error(directory, "enumerate PhotoRec result directory", errors::from_errno(errno)));
    DIR* listing = ::fdopendir(copy.get());
    if (listing == nullptr)
        return std::unexpected(io_error(directory, "enumerate PhotoRec result directory", errors::from_errno(errno)));
    // From here closedir is responsible for the descriptor; without the release it would be closed
    // twice.
    copy.release();
    ::rewinddir(listing);
    std::vector<RecoveredDirectoryIter::Entry> entries;
    int failure = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            // Saved at once, because closedir may change errno before it is reported.
            failure = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // The type is stored as the file system gave it; next_file asks fstatat when it is
        // DT_UNKNOWN.
        entries.push_back({std::string(name), paths::join(directory, name), entry->d_type});
    }
    ::closedir(listing);
    if (failure != 0)
        return std::unexpected(io_error(directory, "enumerate PhotoRec result directory", errors::from_errno(failure)));
    // This is byte order, not numeric order: "f10" comes before "f9". Sorting makes the walk
    // repeatable whatever order readdir gave.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

// root is what record paths are made relative to, and directory is the result directory to walk.
// The latter has to lie below root, or recovered_file_record refuses its files.
PhotoRecResult<RecoveredDirectoryIter> RecoveredDirectoryIter::create(std::string root, const std::string& directory,
                                                                      int job_directory_fd) {
    RecoveredDirectoryIter iterator;
    iterator.root_ = std::move(root);
    base::files::UniqueFd opened = open_directory_at(job_directory_fd, entry_name(job_directory_fd, directory));
    if (!opened) {
        // Replaced by a link or a file since it was found: nothing of it is walked.
        if (errno == ELOOP || errno == ENOTDIR) return iterator;
        return std::unexpected(io_error(directory, "enumerate PhotoRec result directory", errors::from_errno(errno)));
    }
    auto entries = sorted_directory_entries(opened.get(), directory);
    if (!entries) return std::unexpected(entries.error());
    // The walk starts with this one level. On the early return above the stack stays empty, and
    // next_file then reports the end at once.
    iterator.stack_.push_back(Level{std::move(opened), std::move(*entries), 0});
    return iterator;
}

// Works from the strings and metadata it is given and touches no file. For "f0012345.JPG" in
// recovered.1 the record gets relative_path "recovered.1/f0012345.JPG", kind F, sector 12345 and
// extension "jpg".
PhotoRecResult<PhotoRecRecoveredFile> recovered_file_record(const std::string& root, const std::string& path,
                                                            std::uint64_t size, std::optional<std::uint64_t> modified) {
    std::string_view relative(path);
    if (!paths::starts_with(path, root) || paths::equal(path, root))
        return std::unexpected(runtime_error("PhotoRec result escaped output directory: " + display_path(path)));
    // This cuts by the text length of root, so path has to begin with root spelled the same way;
    // the separators left in front are dropped next.
    relative.remove_prefix(root.size());
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);

    PhotoRecRecoveredFile record;
    record.relative_path = serializable_relative_path(relative);
    record.id = "photorec:" + record.relative_path;
    record.path = display_path(path);
    const std::string_view name = paths::file_name(path).value_or(std::string_view());
    record.file_name = text::utf8_lossy(name);
    // A dot at the start or at the end makes no extension, so ".cache" and "f12." have none.
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
        const std::string_view extension = name.substr(dot + 1);
        // An extension that is not valid UTF-8 is left out, whereas file_name keeps its readable
        // part.
        if (text::is_valid_utf8(extension)) record.extension = text::ascii_lowercase(extension);
    }
    record.size_bytes = size;
    record.modified_unix_seconds = modified;
    if (!name.empty()) {
        switch (name.front()) {
            case 'f': case 'F': record.kind = PhotoRecNamePrefix::F; break;
            case 'b': case 'B': record.kind = PhotoRecNamePrefix::B; break;
            case 't': case 'T': record.kind = PhotoRecNamePrefix::T; break;
            default: record.kind = PhotoRecNamePrefix::Other; break;
        }
        // The digits are looked for after the first character, however many bytes it takes, so a
        // multi-byte character is skipped whole.
        const std::size_t first = text::decode_at(name, 0).length;
        std::size_t end = first;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        std::uint64_t sector = 0;
        // Without digits, or with a number beyond 64 bits, sector stays absent and the record is
        // still returned.
        if (end > first) {
            const auto [stop, error] = std::from_chars(name.data() + first, name.data() + end, sector);
            if (error == std::errc() && stop == name.data() + end) record.sector = sector;
        }
    }
    return record;
}

// Continues the walk from an explicit stack and returns one file per call. The last level is the
// directory being walked, and each level remembers its next entry, so a subdirectory is finished
// before its parent goes on. With a directory "a" and a file "b", the files below a come first,
// then b.
PhotoRecResult<std::optional<PhotoRecRecoveredFile>> RecoveredDirectoryIter::next_file() {
    using Next = std::optional<PhotoRecRecoveredFile>;
    while (!stack_.empty()) {
        Level& top = stack_.back();
        if (top.next >= top.entries.size()) {
            stack_.pop_back();
            continue;
        }
        // Copied, not referenced: the push_back below can reallocate stack_, which would leave top
        // and anything reached through it dangling.
        const Entry entry = top.entries[top.next++];
        const int parent = top.directory.get();
        unsigned char type = entry.type;
        // Some file systems give no type in the listing, so it is asked for here, again without
        // following a link.
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(io_error(entry.path, "inspect PhotoRec recovered entry", errors::from_errno(errno)));
            // DT_LNK stands for whatever is neither a directory nor a regular file; it just has to
            // differ from the two types handled below.
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            base::files::UniqueFd opened = open_directory_at(parent, entry.name.c_str());
            if (!opened) {
                if (errno == ELOOP || errno == ENOTDIR) continue;  // no longer a directory
                return std::unexpected(io_error(entry.path, "enumerate PhotoRec result directory", errors::from_errno(errno)));
            }
            auto entries = sorted_directory_entries(opened.get(), entry.path);
            if (!entries) return std::unexpected(entries.error());
            stack_.push_back(Level{std::move(opened), std::move(*entries), 0});
            continue;
        }
        // PhotoRec's own report lands among the results; it is not a recovered file.
        if (type != DT_REG || entry.name == "report.xml") continue;
        // Size and time are not in the listing and come from here. The type is checked again
        // because the entry may have been replaced since.
        struct stat status {};
        if (::fstatat(parent, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(io_error(entry.path, "inspect PhotoRec recovered file", errors::from_errno(errno)));
        if (!S_ISREG(status.st_mode)) continue;
        auto record = recovered_file_record(root_, entry.path, static_cast<std::uint64_t>(status.st_size),
                                            unix_seconds(status));
        if (!record) return std::unexpected(record.error());
        return Next{std::move(*record)};
    }
    return Next{};
}

// Runs until limit records were accepted or nothing more is streamable. Each round picks a
// directory if none is open, fetches a record if none is pending, and offers it. With 700 files
// ready and a limit of 500, the first call delivers 500 with caught_up false and the second 200
// with caught_up true.
PhotoRecStreamResult<PhotoRecStreamBatch> ResultStreamer::drain(const std::string& job_directory, bool exited,
                                                                std::uint64_t limit, PhotoRecSink& sink,
                                                                int job_directory_fd) {
    PhotoRecStreamBatch batch;
    auto finish = [&](bool caught_up) {
        batch.total_files = streamed_files_;
        batch.total_bytes = streamed_bytes_;
        batch.caught_up = caught_up;
        return batch;
    };
    // batch.files is compared after it was raised, so a limit of 0 would never match and the call
    // would run without a bound.
    limit = std::max<std::uint64_t>(limit, 1);
    for (;;) {
        if (!current_) {
            auto next = next_streamable_result_directory(job_directory, next_index_, exited, job_directory_fd);
            if (!next) return std::unexpected(next.error());
            if (!*next) return finish(true);
            auto iterator = RecoveredDirectoryIter::create(job_directory, (*next)->path, job_directory_fd);
            if (!iterator) return std::unexpected(iterator.error());
            current_.emplace(StreamingDirectory{std::move(*iterator), (*next)->index, std::nullopt});
        }
        // A record left by a refusal is offered before the iterator moves on, so it is not lost.
        if (!current_->pending) {
            auto record = current_->iterator.next_file();
            if (!record) return std::unexpected(record.error());
            if (!*record) {
                if (current_->index == kMaxIndex) return std::unexpected(runtime_error(kIndexExceeded));
                // Counts on from the directory just finished, not from the old next_index_, which
                // may lie before a gap: after recovered.5 the search continues at 6.
                next_index_ = current_->index + 1;
                current_.reset();
                continue;
            }
            current_->pending = std::move(*record);
        }
        const PhotoRecRecoveredFile& record = *current_->pending;
        // Both totals are tested before the sink sees the record, so a record it accepts can also
        // be counted.
        if (streamed_files_ == kMaxIndex) return std::unexpected(runtime_error("streamed recovered-file count overflowed"));
        if (record.size_bytes > kMaxIndex - streamed_bytes_)
            return std::unexpected(runtime_error("streamed recovered-byte count overflowed"));
        // A refusal returns with pending still set and this record uncounted. Files accepted
        // earlier in the same call stay in the totals, although their batch is not returned.
        if (auto accepted = sink(record); !accepted) return std::unexpected(SinkRefusal{accepted.error()});
        // record refers into pending, so the size is copied before the reset destroys it.
        const std::uint64_t size = record.size_bytes;
        current_->pending.reset();
        streamed_files_ += 1;
        streamed_bytes_ += size;
        if (size > kMaxIndex - batch.bytes) return std::unexpected(runtime_error("stream batch byte count overflowed"));
        batch.bytes += size;
        batch.files += 1;
        // The limit can fall on the very last file; caught_up is then false, and a further drain
        // finds out that nothing is left.
        if (batch.files == limit) return finish(false);
    }
}

PhotoRecResult<std::vector<std::string>> collect_diagnostics(const PreparedJob& job) {
    const std::pair<const char*, const std::string*> sources[] = {
        {"PhotoRec", &job.log_path}, {"stdout", &job.stdout_path}, {"stderr", &job.stderr_path}};
    std::vector<std::string> lines;
    for (const auto& [label, path] : sources) {
        base::files::UniqueFd fd = job.open_for_reading(*path);
        if (!fd) {
            // A log that was never created is no failure and adds no lines; any other error gives
            // up the whole collection.
            if (errno == ENOENT) continue;
            return std::unexpected(io_error(*path, "read PhotoRec log", errors::from_errno(errno)));
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0)
            return std::unexpected(io_error(*path, "inspect PhotoRec log", errors::from_errno(errno)));
        if (status.st_size > static_cast<off_t>(diagnostic_tail_bytes) &&
            ::lseek(fd.get(), status.st_size - static_cast<off_t>(diagnostic_tail_bytes), SEEK_SET) < 0)
            return std::unexpected(io_error(*path, "seek PhotoRec log", errors::from_errno(errno)));
        // At most the tail's length: a file still growing is read as far as it was.
        std::string bytes(diagnostic_tail_bytes, '\0');
        std::size_t filled = 0;
        // read may return fewer bytes than asked for or be interrupted by a signal, so the loop
        // goes on until the buffer is full or the file ends.
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(io_error(*path, "read PhotoRec log", errors::from_errno(errno)));
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        // Cuts off the unused zero bytes, so tail_lines sees just what was read.
        bytes.resize(filled);
        for (auto& line : tail_lines(bytes, diagnostic_lines_per_file, diagnostic_line_characters))
            lines.push_back(std::string(label) + ": " + line);
    }
    return lines;
}

}  // namespace oskavel_core::engines::photorec
