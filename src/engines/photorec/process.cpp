/*
 * Follows a started PhotoRec, adds up what it has recovered, and ends it. A poll looks for an exit
 * first, then tallies the recovered.N directories, then feeds new stdout bytes to a terminal whose
 * text yields percent, pass and status line. Once exit_status_ is set, later calls rely on it and
 * do not ask the child again. The two calls that take a sink and consume the process end the tree
 * and release the engine before they drain the remaining files and gather diagnostics.
 */
#include "engines/photorec/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "engines/output_text.hpp"

namespace oskavel_core::engines::photorec {

namespace errors = base::errors;
namespace paths = base::paths;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const char* const kNoHandle = "PhotoRec process handle is no longer available";

// One clock serves every process object. Its static lifetime keeps the clock_ pointer valid, also
// after a move.
const base::clock::SystemClock& system_clock() {
    static const base::clock::SystemClock clock;
    return clock;
}

// Compares with the room left before adding, since an unsigned sum would wrap: kMax + 1 would give
// 0. Here the result stays at kMax instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Here overflow is an error, and the total is left unchanged.
PhotoRecResult<void> add_checked(std::uint64_t& into, std::uint64_t value, const char* overflow) {
    if (value > kMax - into) return std::unexpected(runtime_error(overflow));
    into += value;
    return {};
}

// Files are added before bytes, so an overflow of the bytes leaves the inventory half updated.
// Callers must pass a copy they can drop, as rescan_inventory does.
PhotoRecResult<void> add_tally(ProgressInventory& inventory, const DirectoryTally& tally) {
    if (auto ok = add_checked(inventory.sealed_files, tally.files, "recovered-file count overflowed"); !ok) return ok;
    return add_checked(inventory.sealed_bytes, tally.bytes, "recovered-byte count overflowed");
}

// A directory tallied again: an exact tally replaces the counts, an inexact one never lowers them.
DirectoryTally merge(const DirectoryTally& stored, const DirectoryTally& fresh) {
    // With 40 files stored, an inexact tally of 25 keeps 40, while an exact 25 replaces it, so the
    // count can fall when files are removed.
    if (fresh.exact) return fresh;
    return {std::max(stored.files, fresh.files), std::max(stored.bytes, fresh.bytes), false};
}

// A successful exit is Completed whatever the caller passes; the second argument names only the
// other case.
PhotoRecExit exit_of(const ExitStatus& status, PhotoRecOutcome when_not_success) {
    return {status.success() ? PhotoRecOutcome::Completed : when_not_success, status.code};
}

}  // namespace

// Walks the tree with an explicit stack and adds up its regular files. PhotoRec may be writing
// there meanwhile, so entries that vanish only mark the tally inexact, while other errors end the
// scan without a tally.
PhotoRecResult<DirectoryTally> scan_progress_directory(const std::string& directory, int job_directory_fd) {
    DirectoryTally tally;
    // Each directory is opened inside the one that listed it, never by path, so one swapped for
    // a link after it was examined is not followed; the parent stays open until its last
    // subdirectory is.
    struct Pending {
        std::shared_ptr<base::files::UniqueFd> parent;
        std::string name;
        std::string path;
    };
    // With a job directory descriptor only the last component is used: /jobs/a/recovered.3 is
    // opened as recovered.3 inside the held directory.
    const std::string first = job_directory_fd == AT_FDCWD
                                  ? directory
                                  : std::string(paths::file_name(directory).value_or(directory));
    std::vector<Pending> stack{{nullptr, first, directory}};
    std::size_t examined = 0;
    while (!stack.empty()) {
        // Moved out before pop_back destroys the slot. current refers to this object and not to
        // the stack, whose storage may move when subdirectories are pushed.
        const Pending pending = std::move(stack.back());
        const std::string& current = pending.path;
        stack.pop_back();
        auto opened = std::make_shared<base::files::UniqueFd>(
            open_directory_at(pending.parent ? pending.parent->get() : job_directory_fd, pending.name.c_str()));
        if (!*opened) {
            // The directory is gone, or a link or another kind of file is in its place. The rest
            // is still counted, but the tally is no longer exact.
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
                tally.exact = false;
                continue;
            }
            return std::unexpected(io_error(current, "enumerate PhotoRec progress directory", errors::from_errno(errno)));
        }
        // closedir also closes the descriptor under the listing, while opened is still needed for
        // fstatat and for opening subdirectories later. The listing therefore gets a duplicate.
        base::files::UniqueFd copy(::fcntl(opened->get(), F_DUPFD_CLOEXEC, 0));
        DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
        if (listing == nullptr)
            return std::unexpected(io_error(current, "enumerate PhotoRec progress directory", errors::from_errno(errno)));
        // The listing owns the duplicate from here on; without the release it would be closed
        // twice.
        copy.release();
        PhotoRecResult<void> failure;
        bool cut = false;
        for (;;) {
            // fstatat below can leave an old errno behind, which would make the normal end of the
            // listing look like a failure.
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0)
                    failure = std::unexpected(
                        io_error(current, "enumerate PhotoRec progress directory", errors::from_errno(errno)));
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            // The limit covers the whole walk, not each directory, and subdirectories and
            // report.xml count towards it. Exactly max_tally_entries entries still give an exact
            // tally; one more cuts it.
            if (examined == max_tally_entries) {
                cut = true;
                break;
            }
            ++examined;
            const std::string path = paths::join(current, name);
            struct stat status {};
            // Links are not followed, so a link is neither a regular file nor a directory here: it
            // adds nothing and is not entered.
            if (::fstatat(opened->get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    tally.exact = false;
                    continue;
                }
                failure = std::unexpected(io_error(path, "inspect PhotoRec progress entry", errors::from_errno(errno)));
                break;
            }
            if (S_ISREG(status.st_mode)) {
                // This is PhotoRec's own report, not a recovered file.
                if (name == "report.xml") continue;
                if (tally.files == kMax) {
                    failure = std::unexpected(runtime_error("recovered-file count overflowed"));
                    break;
                }
                const auto size = static_cast<std::uint64_t>(status.st_size);
                // Tested before either total changes, and against the room left, so the sum itself
                // cannot wrap.
                if (size > kMax - tally.bytes) {
                    failure = std::unexpected(runtime_error("recovered-byte count overflowed"));
                    break;
                }
                tally.files += 1;
                tally.bytes += size;
            } else if (S_ISDIR(status.st_mode)) {
                stack.push_back({opened, std::string(name), path});
            }
        }
        ::closedir(listing);
        // Failures inside the loop only break out of it, so that the listing is closed before the
        // error is returned.
        if (!failure) return std::unexpected(failure.error());
        if (cut) {
            tally.exact = false;
            return tally;
        }
    }
    return tally;
}

PhotoRecProcess::PhotoRecProcess(PreparedJob job, base::process::Child engine, process_tree::ProcessTree tree,
                                 std::optional<LentToEngine> lent)
    : job_(std::move(job)),
      engine_(std::move(engine)),
      tree_(std::move(tree)),
      terminal_(std::make_unique<ProgressTerminal>()),
      clock_(&system_clock()),
      lent_(std::move(lent)) {}

PhotoRecProcess::PhotoRecProcess(PhotoRecProcess&& other) noexcept
    : job_(std::move(other.job_)),
      engine_(std::move(other.engine_)),
      tree_(std::move(other.tree_)),
      exit_status_(other.exit_status_),
      log_offset_(other.log_offset_),
      terminal_(std::move(other.terminal_)),
      reader_(std::move(other.reader_)),
      waiting_for_destination_(other.waiting_for_destination_),
      inventory_(std::move(other.inventory_)),
      last_inventory_scan_(other.last_inventory_scan_),
      streamer_(std::move(other.streamer_)),
      clock_(other.clock_),
      lent_(std::move(other.lent_)) {
    // A moved-from optional still counts as holding a value. Both are cleared so that the
    // destructor of other has no engine to destroy and nothing to give back.
    other.engine_.reset();
    other.lent_.reset();
}

PhotoRecProcess::~PhotoRecProcess() { release(); }

// The tree is terminated while the engine may still be unreaped, and what was lent goes back only
// after the engine is gone. One object can pass through here several times, from wait_with_sink,
// its guard and the destructor, so each step must bear repetition.
void PhotoRecProcess::release() noexcept {
    (void)tree_.terminate();
    // Destroying an unreaped child kills what is left of it and reaps it.
    engine_.reset();
    if (lent_) lent_->give_back();
}

// The pointer is borrowed and holds only until release() resets engine_; after that the call
// returns an error.
PhotoRecResult<base::process::Child*> PhotoRecProcess::engine() {
    if (!engine_) return std::unexpected(runtime_error(kNoHandle));
    return &*engine_;
}

// Stores an exit once one is seen. An engine that still runs leaves exit_status_ empty, which is
// not an error.
PhotoRecResult<void> PhotoRecProcess::refresh_terminal_status(std::string_view action) {
    if (exit_status_) return {};
    auto child = engine();
    if (!child) return std::unexpected(child.error());
    // Observed, not reaped: until the tree is terminated the group id must stay ours.
    auto seen = (*child)->observe_exit();
    if (!seen) return std::unexpected(io_error(std::nullopt, std::string(action), seen.error()));
    if (*seen) exit_status_ = **seen;
    return {};
}

// The exit is looked for before the files and the capture are read, so a progress marked Succeeded
// or Failed carries figures taken after PhotoRec ended.
PhotoRecResult<PhotoRecProgress> PhotoRecProcess::poll() {
    if (auto ok = refresh_terminal_status("poll PhotoRec process"); !ok) return std::unexpected(ok.error());
    if (!exit_status_)
        if (auto watched = tree_.renew_if_lost(); !watched)
            return std::unexpected(io_error(std::nullopt, "contain PhotoRec process tree", watched.error()));
    const auto now = clock_->steady_now();
    // A scan walks whole directories, so a running PhotoRec is scanned at most once a second: of
    // polls at 0, 400 and 1100 ms, the first and the last scan. After the exit each poll scans, so
    // the final figures are not out of date.
    if (exit_status_ || !last_inventory_scan_ || now - *last_inventory_scan_ >= std::chrono::seconds(1)) {
        if (auto ok = rescan_inventory(); !ok) return std::unexpected(ok.error());
        last_inventory_scan_ = now;
    }
    if (auto ok = read_capture(); !ok) return std::unexpected(ok.error());

    PhotoRecProgress progress;
    progress.percent = reader_.percent;
    progress.pass = reader_.pass;
    progress.status_line = reader_.status_line;
    progress.estimated_remaining_ms = reader_.estimated_remaining_ms;
    progress.waiting_for_destination = waiting_for_destination_;
    progress.recovered_files = inventory_.sealed_files;
    progress.recovered_bytes = inventory_.sealed_bytes;
    // Finished directories and the one still being filled are kept apart: 1000 sealed files and
    // 120 active ones are reported as 1120.
    if (inventory_.active_directory) {
        progress.recovered_files = saturating_add(progress.recovered_files, inventory_.active_directory->second.files);
        progress.recovered_bytes = saturating_add(progress.recovered_bytes, inventory_.active_directory->second.bytes);
    }
    // An exit outranks everything else. Without one, Starting lasts until there is a status line
    // or a recovered file, whichever comes first.
    if (exit_status_) progress.phase = exit_status_->success() ? PhotoRecPhase::Succeeded : PhotoRecPhase::Failed;
    else if (!reader_.status_line && progress.recovered_files == 0) progress.phase = PhotoRecPhase::Starting;
    else progress.phase = PhotoRecPhase::Running;
    return progress;
}

// Reads only what was added since the last call; log_offset_ is the position of the first unread
// byte.
PhotoRecResult<void> PhotoRecProcess::read_capture() {
    base::files::UniqueFd fd = job_.open_for_reading(job_.stdout_path);
    if (!fd) {
        // No capture yet is not an error, and the earlier readings stand.
        if (errno == ENOENT) return {};
        return std::unexpected(io_error(job_.stdout_path, "read PhotoRec progress log", errors::from_errno(errno)));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(io_error(job_.stdout_path, "inspect PhotoRec progress log", errors::from_errno(errno)));
    if (static_cast<std::uint64_t>(status.st_size) < log_offset_) {
        // Truncated or replaced: start again from its first byte.
        log_offset_ = 0;
        terminal_ = std::make_unique<ProgressTerminal>();
        reader_.reset();
    }
    if (::lseek(fd.get(), static_cast<off_t>(log_offset_), SEEK_SET) < 0)
        return std::unexpected(io_error(job_.stdout_path, "seek PhotoRec progress log", errors::from_errno(errno)));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return std::unexpected(io_error(job_.stdout_path, "read PhotoRec progress log", errors::from_errno(errno)));
        if (got == 0) break;
        // Advanced with each chunk, so if a later read fails, the next poll goes on after the
        // bytes already fed and does not feed them twice.
        log_offset_ = saturating_add(log_offset_, static_cast<std::uint64_t>(got));
        terminal_->feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    // Parsed once after the last chunk, so a redraw split between two reads of this call is not
    // judged half drawn.
    const std::string screen = terminal_->text();
    reader_.update(parse_progress_text(screen));
    // Set anew on each read, so it clears once the prompt has left the text.
    waiting_for_destination_ = screen.find("Please select a destination") != std::string::npos;
    return {};
}

// Treats only the newest recovered.N as still growing; older ones are sealed and not tallied
// again. With recovered.1 active and 2 and 3 newly found, 1 is tallied once more and sealed, 2 is
// tallied and sealed, and 3 becomes the active one.
PhotoRecResult<void> PhotoRecProcess::rescan_inventory() {
    // Works on a copy that is stored only at the end. A failure midway leaves the old inventory
    // and its index intact, so the next scan starts over without counting a directory twice.
    ProgressInventory next = inventory_;
    std::vector<std::string> found;
    std::uint64_t index = next.next_index;
    for (;;) {
        const std::string name = "recovered." + std::to_string(index);
        const std::string path = paths::join(job_.job_directory, name);
        struct stat status {};
        if (::fstatat(job_directory_fd(), job_.held_directory ? name.c_str() : path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // The first missing number ends the search, and next_index stays on it, so the next
            // scan begins there.
            if (errno != ENOENT && errno != ENOTDIR)
                return std::unexpected(io_error(path, "inspect PhotoRec progress directory", errors::from_errno(errno)));
            break;
        }
        // Something else under this name, a link included, is not counted but still uses up its
        // number.
        if (S_ISDIR(status.st_mode)) found.push_back(path);
        if (index == kMax) return std::unexpected(runtime_error("PhotoRec result-directory index exceeded its supported range"));
        ++index;
    }
    next.next_index = index;

    if (next.active_directory) {
        auto tally = scan_progress_directory(next.active_directory->first, job_directory_fd());
        if (!tally) return std::unexpected(tally.error());
        next.active_directory->second = merge(next.active_directory->second, *tally);
        // A newer directory means PhotoRec has moved on. The old one is sealed with the tally just
        // taken, which includes files written since the previous scan.
        if (!found.empty()) {
            if (auto ok = add_tally(next, next.active_directory->second); !ok) return ok;
            next.active_directory.reset();
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto tally = scan_progress_directory(found[i], job_directory_fd());
        if (!tally) return std::unexpected(tally.error());
        if (i + 1 < found.size()) {
            if (auto ok = add_tally(next, *tally); !ok) return ok;
        } else {
            next.active_directory.emplace(found[i], *tally);
        }
    }
    inventory_ = std::move(next);
    return {};
}

// Uses wait_observed and not wait, so that the tree can still be terminated afterwards while the
// engine's group id is its own.
PhotoRecResult<ExitStatus> PhotoRecProcess::wait_for_exit() {
    if (exit_status_) return *exit_status_;
    auto child = engine();
    if (!child) return std::unexpected(child.error());
    auto status = (*child)->wait_observed();
    if (!status) return std::unexpected(io_error(std::nullopt, "wait for PhotoRec process", status.error()));
    exit_status_ = *status;
    return *status;
}

// An exit that came first wins over the cancel: such a run is reported as Completed or Failed, and
// only one that a signal ended after this call stepped in is Cancelled.
PhotoRecResult<PhotoRecExit> PhotoRecProcess::cancel_for_exit() {
    if (exit_status_) return exit_of(*exit_status_, PhotoRecOutcome::Failed);
    auto child = engine();
    if (!child) return std::unexpected(child.error());
    auto seen = (*child)->observe_exit();
    if (!seen) return std::unexpected(io_error(std::nullopt, "poll PhotoRec before cancellation", seen.error()));
    if (*seen) {
        exit_status_ = **seen;
        return exit_of(*exit_status_, PhotoRecOutcome::Failed);
    }
    if (auto ok = tree_.terminate(); !ok)
        return std::unexpected(io_error(std::nullopt, "cancel PhotoRec process tree", ok.error()));
    // A watchdog that was killed before us sends nothing, and the wait would last as long as
    // PhotoRec does. The engine is not reaped yet, so its group id is still ours to signal.
    if (auto killed = (*child)->kill_group(SIGKILL); !killed && killed.error().os_code != ESRCH)
        return std::unexpected(io_error(std::nullopt, "cancel PhotoRec process tree", killed.error()));
    // This wait reaps the engine, so it must follow both kills, which need its group id.
    auto status = (*child)->wait();
    if (!status) return std::unexpected(io_error(std::nullopt, "reap cancelled PhotoRec process", status.error()));
    exit_status_ = *status;
    // It ended on its own between the look above and the kill: what it did stands, as when it had
    // ended before the cancel.
    if (!status->signal) return exit_of(*status, PhotoRecOutcome::Failed);
    return PhotoRecExit{PhotoRecOutcome::Cancelled, status->code};
}

// Hands over one batch of at most running_drain_limit per call. The exit state is refreshed first
// because the streamer is told whether PhotoRec has ended.
PhotoRecStreamResult<PhotoRecStreamBatch> PhotoRecProcess::drain_recovered_files(PhotoRecSink& sink) {
    if (auto ok = refresh_terminal_status("poll PhotoRec before draining recovered files"); !ok)
        return std::unexpected(ok.error());
    return streamer_.drain(job_.job_directory, exit_status_.has_value(), running_drain_limit, sink, job_directory_fd());
}

PhotoRecStreamResult<PhotoRecProcess::Summary> PhotoRecProcess::wait_with_sink(PhotoRecSink& sink) && {
    // The guard releases the process on the early error returns as well.
    struct Release {
        PhotoRecProcess& process;
        ~Release() { process.release(); }
    } release_on_return{*this};
    auto status = wait_for_exit();
    if (!status) return std::unexpected(status.error());
    // release() drops the result of terminate, so it is called here on its own: a tree that could
    // not be ended must be reported before the files are taken as final.
    if (auto ok = tree_.terminate(); !ok)
        return std::unexpected(io_error(std::nullopt, "contain completed PhotoRec process tree", ok.error()));
    release();
    return finish_with_sink(status->success() ? PhotoRecOutcome::Completed : PhotoRecOutcome::Failed, status->code,
                            sink);
}

PhotoRecStreamResult<PhotoRecProcess::Summary> PhotoRecProcess::cancel_with_sink(PhotoRecSink& sink) && {
    struct Release {
        PhotoRecProcess& process;
        ~Release() { process.release(); }
    } release_on_return{*this};
    auto ended = cancel_for_exit();
    if (!ended) return std::unexpected(ended.error());
    // Released before the draining, so the engine is gone while the sink works. Files recovered
    // before the cancel are still handed over.
    release();
    return finish_with_sink(ended->outcome, ended->exit_code, sink);
}

PhotoRecStreamResult<PhotoRecProcess::Summary> PhotoRecProcess::finish_with_sink(PhotoRecOutcome outcome,
                                                                                  std::optional<int> exit_code,
                                                                                  PhotoRecSink& sink) {
    // Each drain is bounded, so it repeats until the streamer has caught up. An error ends the
    // call without a summary.
    for (;;) {
        auto batch = streamer_.drain(job_.job_directory, true, final_drain_limit, sink, job_directory_fd());
        if (!batch) return std::unexpected(batch.error());
        if (batch->caught_up) break;
    }
    auto diagnostics = collect_diagnostics(job_);
    if (!diagnostics) return std::unexpected(diagnostics.error());
    // PhotoRec exits 0 after refusing its command line, having carved nothing.
    for (const auto& line : *diagnostics) {
        // The phrase must follow one of these labels directly. "stdout: Syntax error in command
        // line" turns even a Completed outcome into Failed, while the same words later in a line
        // change nothing.
        for (std::string_view label : {"PhotoRec: ", "stdout: "}) {
            if (!std::string_view(line).starts_with(label)) continue;
            const std::string_view said = std::string_view(line).substr(label.size());
            if (said.starts_with("Syntax error in command line") || said.starts_with("PhotoRec syntax error"))
                outcome = PhotoRecOutcome::Failed;
        }
    }
    Summary summary;
    summary.job_directory = display_path(job_.job_directory);
    summary.diagnostics = std::move(*diagnostics);
    summary.exit_code = exit_code;
    summary.outcome = outcome;
    // These totals come from the streamer and not from the polled inventory, whose tallies may be
    // inexact.
    summary.recovered_files = streamer_.streamed_files();
    summary.recovered_bytes = streamer_.streamed_bytes();
    return summary;
}

}  // namespace oskavel_core::engines::photorec
