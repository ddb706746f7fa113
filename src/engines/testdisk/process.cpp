#include "engines/testdisk/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "engines/output_text.hpp"
#include "engines/testdisk/output.hpp"

namespace oskavel_core::engines::testdisk {

namespace errors = base::errors;
namespace text = base::text;

namespace {

const char* const kNoHandle = "TestDisk process handle is no longer available";

std::unexpected<TestDiskError> fail(TestDiskError error) { return std::unexpected(std::move(error)); }

TestDiskRunStatus ended(const base::process::ExitStatus& status) {
    return status.success() ? TestDiskRunStatus::Completed : TestDiskRunStatus::Failed;
}

// The last line of `bytes` that holds anything once screen codes are gone, trimmed and cut.
std::optional<std::string> last_line(std::string_view bytes) {
    auto lines = tail_lines(bytes, 1, max_line_characters);
    if (lines.empty()) return std::nullopt;
    return std::move(lines.back());
}

bool said_syntax_error(std::string_view bytes) {
    bool found = false;
    for (const auto& line : tail_lines(bytes, SIZE_MAX, SIZE_MAX))
        found = found || line.starts_with("Syntax error in command line");
    return found;
}

// Oskavel's notes on partitions left out because they run past the end of the source, one a
// partition up to a few, then one for the rest.
// Only an image can have been cut short; a device's own table may simply be out of date.
std::vector<std::string> past_the_end_notes(const std::vector<TestDiskPartitionCandidate>& left_out,
                                            std::uint64_t source_bytes, bool source_is_device) {
    constexpr std::size_t kNamed = 4;
    std::vector<std::string> notes;
    for (const auto& c : left_out) {
        if (notes.size() == kNamed) {
            const std::size_t rest = left_out.size() - kNamed;
            notes.push_back(std::string(own_note_prefix) + std::to_string(rest) +
                            (rest == 1 ? " more partition that TestDisk reported also runs past the end of this "
                                         "source; it is not listed."
                                       : " more partitions that TestDisk reported also run past the end of this "
                                         "source; they are not listed."));
            break;
        }
        notes.push_back(std::string(own_note_prefix) + "TestDisk reported a partition at sectors " +
                        std::to_string(c.start_sector) + " to " + std::to_string(c.end_sector) +
                        ", past the end of this source (" + std::to_string(source_bytes / *c.sector_size) +
                        " sectors). It cannot be read, so it is not listed" +
                        (source_is_device ? "." : "; the image may be incomplete."));
    }
    return notes;
}

// Up to `length` bytes from `offset`, fewer at end of file; the errno on failure.
std::expected<std::string, int> read_from(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// TestDisk's last "NTFS undelete done (restored/found)": files restored, then files found.
std::optional<std::pair<std::uint64_t, std::uint64_t>> undelete_counts(std::string_view captured) {
    constexpr std::string_view kDone = "NTFS undelete done (";
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
    for (const auto& line : tail_lines(captured, SIZE_MAX, SIZE_MAX)) {
        std::uint64_t restored = 0, found = 0;
        if (line.starts_with(kDone) &&
            std::sscanf(line.c_str() + kDone.size(), "%" SCNu64 "/%" SCNu64 ")", &restored, &found) == 2)
            counts = std::pair{restored, found};
    }
    return counts;
}

}  // namespace

std::vector<std::string> undelete_left_out_notes(std::string_view captured,
                                                 const std::vector<std::string>& working_directories) {
    constexpr std::string_view kFailed = "Couldn't create file ";
    constexpr std::size_t kNamed = 8;
    std::vector<std::string> names;
    const auto counts = undelete_counts(captured);
    for (const auto& line : tail_lines(captured, SIZE_MAX, SIZE_MAX)) {
        if (!line.starts_with(kFailed)) continue;
        std::string_view name = std::string_view(line).substr(kFailed.size());
        for (const auto& directory : working_directories)
            if (name.starts_with(directory) && name.substr(directory.size()).starts_with('/')) {
                name.remove_prefix(directory.size());
                break;
            }
        while (name.starts_with("/") || name.starts_with("./")) name.remove_prefix(name.starts_with('/') ? 1 : 2);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
    std::vector<std::string> notes;
    if (counts && counts->first < counts->second)
        notes.push_back(std::string(own_note_prefix) + "TestDisk restored " + std::to_string(counts->first) + " of the " +
                        std::to_string(counts->second) + " deleted files it found; the others were left out.");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (i == kNamed) {
            const std::size_t rest = names.size() - kNamed;
            notes.push_back(std::string(own_note_prefix) + std::to_string(rest) +
                            (rest == 1 ? " more file was left out." : " more files were left out."));
            break;
        }
        // Lexically: ".." above the folder's top, as the kernel would resolve the built path.
        std::ptrdiff_t depth = 0;
        bool climbs = false;
        for (std::size_t at = 0; at <= name.size();) {
            const std::size_t end = std::min(name.find('/', at), name.size());
            const std::string_view part = std::string_view(name).substr(at, end - at);
            if (part == "..") climbs = climbs || --depth < 0;
            else if (!part.empty() && part != ".") ++depth;
            at = end + 1;
        }
        notes.push_back(std::string(own_note_prefix) + base::text::debug_quoted(name) + " was left out: " +
                        (climbs ? "its name on the source leads outside the destination folder, where nothing is "
                                  "written."
                                : "TestDisk could not create it in the destination folder."));
    }
    return notes;
}

void StatusScreen::feed(std::string_view bytes) {
    for (char byte : bytes) {
        if (byte == '\n' && !after_carriage_return_) terminal_.feed('\r');
        terminal_.feed(byte);
        after_carriage_return_ = byte == '\r';
    }
}

std::optional<std::string> StatusScreen::status_line() const {
    // A copy of the screen with everything below the cursor erased ends in exactly that row.
    photorec::ProgressTerminal view = terminal_;
    const std::size_t row = view.cursor_row();
    if (row + 1 < photorec::ProgressTerminal::rows) view.feed("\x1b[" + std::to_string(row + 2) + ";1H\x1b[J");
    return last_line(view.text());
}

// A capture opened by its name in the job directory, never through a link and only as a regular
// file: the engine runs as root, and a swapped capture must not bring another file's contents in.
TestDiskResult<std::optional<base::files::OpenedFile>> open_capture(int directory, const std::string& path) {
    const auto name = base::paths::file_name(path);
    auto opened = base::files::open_no_follow_at(directory, std::string(name.value_or("")));
    if (!opened) {
        if (opened.error().os_code == ENOENT) return std::optional<base::files::OpenedFile>();
        return fail(io_error(path, "read TestDisk capture", errors::from_errno(opened.error().os_code)));
    }
    if (!S_ISREG(opened->status.st_mode))
        return fail(io_error(path, "read TestDisk capture",
                             errors::from_errno(S_ISDIR(opened->status.st_mode) ? EISDIR : EINVAL)));
    return std::optional<base::files::OpenedFile>(std::move(*opened));
}

TestDiskResult<std::optional<CaptureTail>> read_capture_tail(int directory, const std::string& path) {
    auto opened = open_capture(directory, path);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<CaptureTail>();
    const auto size = static_cast<std::uint64_t>((*opened)->status.st_size);
    std::uint64_t from = 0;
    if (size > capture_tail_bytes) from = size - capture_tail_bytes;
    std::string bytes;
    if (auto read = read_from((*opened)->fd.get(), from, size - from); read) bytes = std::move(*read);
    else return fail(io_error(path, "read TestDisk capture", errors::from_errno(read.error())));
    return std::optional<CaptureTail>(CaptureTail{text::utf8_lossy(bytes), size > capture_tail_bytes});
}

TestDiskProcess::TestDiskProcess(PreparedJob job, base::files::UniqueFd job_directory,
                                 std::optional<base::files::UniqueFd> destination, base::process::Child child,
                                 process_tree::ProcessTree tree, std::optional<LentToEngine> lent)
    : job_(std::move(job)),
      job_directory_(std::move(job_directory)),
      destination_(std::move(destination)),
      child_(std::move(child)),
      tree_(std::move(tree)),
      screen_(std::make_unique<StatusScreen>()),
      lent_(std::move(lent)) {}

TestDiskProcess::TestDiskProcess(TestDiskProcess&& other) noexcept
    : job_(std::move(other.job_)),
      job_directory_(std::move(other.job_directory_)),
      destination_(std::move(other.destination_)),
      child_(std::move(other.child_)),
      tree_(std::move(other.tree_)),
      exit_status_(other.exit_status_),
      screen_(std::move(other.screen_)),
      stdout_offset_(other.stdout_offset_),
      lent_(std::move(other.lent_)) {
    other.child_.reset();
    other.lent_.reset();
}

TestDiskProcess::~TestDiskProcess() { release(); }

void TestDiskProcess::release() noexcept {
    (void)tree_.terminate();
    // Destroying an unreaped child kills what is left of it and reaps it.
    child_.reset();
    if (lent_) lent_->give_back();
}

TestDiskResult<std::optional<std::string>> TestDiskProcess::screen_status_line() {
    auto opened = open_capture(job_directory_.get(), job_.stdout_path);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<std::string>();
    const auto size = static_cast<std::uint64_t>((*opened)->status.st_size);
    if (size < stdout_offset_ || size - stdout_offset_ > capture_tail_bytes) {
        // Shrunk (a new capture), or more appended than one poll reads: start a fresh screen.
        screen_ = std::make_unique<StatusScreen>();
        stdout_offset_ = size > capture_tail_bytes ? size - capture_tail_bytes : 0;
    }
    auto bytes = read_from((*opened)->fd.get(), stdout_offset_, size - stdout_offset_);
    if (!bytes) return fail(io_error(job_.stdout_path, "read TestDisk capture", errors::from_errno(bytes.error())));
    stdout_offset_ += bytes->size();
    screen_->feed(*bytes);
    return screen_->status_line();
}

TestDiskResult<TestDiskProgress> TestDiskProcess::poll() {
    if (!exit_status_) {
        if (!child_) return fail(Runtime{kNoHandle});
        // Observed, not reaped: until the tree is terminated the group id must stay ours.
        auto seen = child_->observe_exit();
        if (!seen) return fail(io_error(std::nullopt, "poll TestDisk process", seen.error()));
        if (*seen) {
            exit_status_ = **seen;
            // The group goes now, while the caller checks and collects: wait() finds it gone.
            tree_.close_now();
        } else if (auto watched = tree_.renew_if_lost(); !watched) {
            return fail(io_error(std::nullopt, "contain TestDisk process tree", watched.error()));
        }
    }
    TestDiskProgress progress;
    if (exit_status_)
        progress.state =
            exit_status_->success() ? TestDiskProcessState::ExitedZero : TestDiskProcessState::ExitedNonZero;

    auto errors_tail = read_capture_tail(job_directory_.get(), job_.stderr_path);
    if (!errors_tail) return fail(errors_tail.error());
    if (*errors_tail) progress.status_line = last_line((*errors_tail)->text);
    if (!progress.status_line) {
        auto screen = screen_status_line();
        if (!screen) return fail(screen.error());
        progress.status_line = std::move(*screen);
    }
    if (!progress.status_line) {
        auto log = read_capture_tail(job_directory_.get(), job_.log_path);
        if (!log) return fail(log.error());
        if (*log) progress.status_line = last_line((*log)->text);
    }
    return progress;
}

TestDiskResult<TestDiskRunResult> TestDiskProcess::wait() && {
    struct Release {
        TestDiskProcess& process;
        ~Release() { process.release(); }
    } release_on_return{*this};
    if (!exit_status_) {
        if (!child_) return fail(Runtime{kNoHandle});
        auto status = child_->wait_observed();
        if (!status) return fail(io_error(std::nullopt, "wait for TestDisk process", status.error()));
        exit_status_ = *status;
    }
    if (auto ok = tree_.terminate(); !ok)
        return fail(io_error(std::nullopt, "contain completed TestDisk process tree", ok.error()));
    // The group is gone: now the engine may be reaped.
    if (child_) {
        if (auto reaped = child_->wait(); !reaped)
            return fail(io_error(std::nullopt, "wait for TestDisk process", reaped.error()));
    }
    child_.reset();
    return finish(ended(*exit_status_), exit_status_->code);
}

TestDiskResult<TestDiskRunResult> TestDiskProcess::cancel() && {
    struct Release {
        TestDiskProcess& process;
        ~Release() { process.release(); }
    } release_on_return{*this};
    if (!child_) return fail(Runtime{kNoHandle});
    TestDiskRunStatus status = TestDiskRunStatus::Cancelled;
    if (!exit_status_) {
        auto seen = child_->observe_exit();
        if (!seen) return fail(io_error(std::nullopt, "poll TestDisk before cancellation", seen.error()));
        if (*seen) exit_status_ = **seen;
    }
    if (exit_status_) {
        status = ended(*exit_status_);
        if (auto ok = tree_.terminate(); !ok)
            return fail(io_error(std::nullopt, "contain completed TestDisk process tree", ok.error()));
        if (auto reaped = child_->wait(); !reaped)
            return fail(io_error(std::nullopt, "wait for TestDisk process", reaped.error()));
    } else {
        if (auto ok = tree_.terminate(); !ok)
            return fail(io_error(std::nullopt, "cancel TestDisk process tree", ok.error()));
        auto reaped = child_->wait();
        if (!reaped) return fail(io_error(std::nullopt, "reap cancelled TestDisk process", reaped.error()));
        exit_status_ = *reaped;
        // It ended on its own between the look above and the kill: what it did stands, as when
        // it had ended before the cancel.
        if (!exit_status_->signal) status = ended(*exit_status_);
    }
    child_.reset();
    return finish(status, exit_status_->code);
}

std::optional<std::uint64_t> TestDiskProcess::source_size_bytes() const {
    if (const auto* image = std::get_if<TestDiskSourceIdentity::Image>(&job_.source_identity.value))
        return image->size_bytes;
    // A block device answers its size to a seek to its end; a node that answers nothing is
    // taken as of unknown size.
    base::files::UniqueFd device(::open(job_.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!device) return std::nullopt;
    const off_t end = ::lseek(device.get(), 0, SEEK_END);
    if (end <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(end);
}

TestDiskResult<TestDiskRunResult> TestDiskProcess::finish(TestDiskRunStatus status, std::optional<int> exit_code) {
    if (const auto* image = std::get_if<TestDiskSourceIdentity::Image>(&job_.source_identity.value)) {
        struct stat now {};
        if (::stat(job_.source.c_str(), &now) != 0)
            return fail(io_error(job_.source, "reinspect TestDisk source image", errors::from_errno(errno)));
        const bool same_time = image->modified && image->modified->tv_sec == now.st_mtim.tv_sec &&
                               image->modified->tv_nsec == now.st_mtim.tv_nsec;
        if (!S_ISREG(now.st_mode) || (now.st_mode & 0222) != 0 ||
            static_cast<std::uint64_t>(now.st_size) != image->size_bytes || !same_time)
            return fail(Runtime{"the source image metadata changed during TestDisk access"});
    } else {
        const auto& device = std::get<TestDiskSourceIdentity::Device>(job_.source_identity.value);
        auto sample = read_device_identity_sample(job_.source);
        if (!sample) return fail(sample.error());
        if (*sample != device.sample)
            return fail(Runtime{
                "the physical source device changed during TestDisk access; reconnect it and run analysis again"});
    }

    std::string combined;
    std::vector<std::string> diagnostics;
    bool truncated = false;
    bool syntax_error = false;
    const std::array<std::pair<const std::string*, std::string_view>, 3> captures{{
        {&job_.log_path, "TestDisk"},
        {&job_.stdout_path, "stdout"},
        {&job_.stderr_path, "stderr"},
    }};
    for (const auto& [path, label] : captures) {
        auto tail = read_capture_tail(job_directory_.get(), *path);
        if (!tail) return fail(tail.error());
        if (!*tail) continue;
        combined += (*tail)->text;
        combined.push_back('\n');
        truncated = truncated || (*tail)->truncated;
        // Diagnostics are read by people: screen codes go, the parser's text keeps them.
        for (auto& line : tail_lines((*tail)->text, diagnostic_lines_per_capture, max_line_characters))
            diagnostics.push_back(std::string(label) + ": " + line);
        // TestDisk exits 0 after refusing its command line, having done nothing.
        if (label != "stderr" && said_syntax_error((*tail)->text)) syntax_error = true;
    }
    if (syntax_error && status == TestDiskRunStatus::Completed) status = TestDiskRunStatus::Failed;

    if (status == TestDiskRunStatus::Failed && job_.source_is_device) {
        const std::string lower = text::ascii_lowercase(combined);
        for (std::string_view phrase : {"permission denied", "access is denied", "access denied",
                                        "operation not permitted", "must be root", "administrator privileges"})
            if (lower.find(phrase) != std::string::npos)
                return fail(TestDiskError::PermissionRequired{display_path(job_.source)});
    }

    if (status == TestDiskRunStatus::Completed && job_.recovery_destination &&
        std::holds_alternative<TestDiskPlan::UndeleteAll>(job_.plan.value)) {
        struct statvfs space {};
        if (!destination_ || ::fstatvfs(destination_->get(), &space) != 0)
            return fail(io_error(*job_.recovery_destination, "inspect TestDisk recovery destination free space",
                                 errors::from_errno(destination_ ? errno : EBADF)));
        const auto free_bytes = static_cast<unsigned __int128>(space.f_bavail) * space.f_frsize;
        if (free_bytes < destination_reserve_bytes) {
            status = TestDiskRunStatus::Failed;
            // The note outranks the log's oldest line when every capture filled its share.
            if (diagnostics.size() >= max_diagnostic_lines)
                diagnostics.erase(diagnostics.begin(), diagnostics.end() - (max_diagnostic_lines - 1));
            diagnostics.push_back(std::string(own_note_prefix) +
                                  "the recovery destination ran short of free space; the recovered files may be incomplete");
        }
    }

    if (job_.recovery_destination && std::holds_alternative<TestDiskPlan::UndeleteAll>(job_.plan.value)) {
        // The run says which files were left out and why, ahead of the captures. The rest are in
        // the destination, so the run stays complete unless TestDisk never said it was done or
        // restored none of what it found.
        auto notes = undelete_left_out_notes(combined, {std::string(private_view_path), *job_.recovery_destination});
        const auto counts = undelete_counts(combined);
        if (!notes.empty() && status == TestDiskRunStatus::Completed && (!counts || counts->first == 0))
            status = TestDiskRunStatus::Failed;
        const std::size_t room = max_diagnostic_lines - std::min(notes.size(), max_diagnostic_lines);
        if (diagnostics.size() > room) diagnostics.erase(diagnostics.begin(), diagnostics.end() - room);
        diagnostics.insert(diagnostics.begin(), std::make_move_iterator(notes.begin()),
                           std::make_move_iterator(notes.end()));
    }

    auto parsed = parse_testdisk_output(combined, job_.plan);
    // A partition that runs past the end of its source cannot be read, and a saved analysis
    // refuses it: the search lists a FAT32 it met through the backup boot sector as starting
    // there, six sectors in, so that it ends beyond a card formatted whole, and an image cut short
    // holds table entries beyond its end. Such a partition is left out, and the person told so
    // first, ahead of the oldest lines of the captures.
    if (const auto size = source_size_bytes()) {
        const auto past_the_end = std::stable_partition(
            parsed.candidates.begin(), parsed.candidates.end(), [&](const TestDiskPartitionCandidate& c) {
                return !c.byte_offset || !c.byte_length ||
                       (*c.byte_length <= *size && *c.byte_offset <= *size - *c.byte_length);
            });
        auto notes = past_the_end_notes({past_the_end, parsed.candidates.end()}, *size, job_.source_is_device);
        parsed.candidates.erase(past_the_end, parsed.candidates.end());
        const std::size_t room = max_diagnostic_lines - std::min(notes.size(), max_diagnostic_lines);
        if (diagnostics.size() > room) diagnostics.erase(diagnostics.begin(), diagnostics.end() - room);
        diagnostics.insert(diagnostics.begin(), std::make_move_iterator(notes.begin()),
                           std::make_move_iterator(notes.end()));
    }
    TestDiskRunResult result;
    result.status = status;
    result.exit_code = exit_code;
    result.plan = job_.plan;
    result.job_directory = display_path(job_.job_directory);
    if (job_.recovery_destination) result.recovery_destination = display_path(*job_.recovery_destination);
    result.detected_partition_table = parsed.detected_partition_table;
    result.sector_size = parsed.sector_size;
    result.candidates = std::move(parsed.candidates);
    result.diagnostics = std::move(diagnostics);
    result.capture_truncated = truncated;
    return result;
}

}  // namespace oskavel_core::engines::testdisk
