// A running PhotoRec: the record that owns the engine from its launch until its results are
// streamed. No thread or timer of its own: the caller polls it (about every 200 ms), drains
// carved files into its sink, and ends the run by waiting or cancelling. However the record
// goes away, the engine's whole process group is killed and reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "engines/photorec/errors.hpp"
#include "engines/photorec/job.hpp"
#include "engines/photorec/streaming.hpp"
#include "engines/photorec/terminal.hpp"
#include "engines/process_tree.hpp"

namespace oskavel_core::engines::photorec {

using base::process::ExitStatus;

enum class PhotoRecPhase { Starting, Running, Succeeded, Failed };
enum class PhotoRecOutcome { Completed, Cancelled, Failed };

struct PhotoRecExit {
    PhotoRecOutcome outcome = PhotoRecOutcome::Completed;
    std::optional<int> exit_code;  // when PhotoRec exited (not killed by a signal)
};

struct PhotoRecProgress {
    PhotoRecPhase phase = PhotoRecPhase::Starting;
    std::optional<float> percent;
    std::optional<std::uint32_t> pass;
    std::optional<std::string> status_line;
    std::optional<std::uint64_t> estimated_remaining_ms;
    std::uint64_t recovered_files = 0;
    std::uint64_t recovered_bytes = 0;
    // PhotoRec shows "Please select a destination" when its output cannot take the next file and
    // then waits for a key that never comes, spinning forever: the caller has to stop the run.
    bool waiting_for_destination = false;
};

struct DirectoryTally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool exact = true;  // false when the walk was cut short or something vanished under it
    bool operator==(const DirectoryTally&) const = default;
};

struct ProgressInventory {
    std::optional<std::pair<std::string, DirectoryTally>> active_directory;
    std::uint64_t next_index = 1;
    std::uint64_t sealed_files = 0;
    std::uint64_t sealed_bytes = 0;
};

inline constexpr std::size_t max_tally_entries = 2048;

// Files and bytes below one result directory: at most 2048 entries per walk; report.xml is
// examined but not counted. `job_directory_fd` as for the streamer's look-ups.
PhotoRecResult<DirectoryTally> scan_progress_directory(const std::string& directory, int job_directory_fd = AT_FDCWD);

class PhotoRecProcess {
public:
    PhotoRecProcess(PhotoRecProcess&&) noexcept;
    PhotoRecProcess& operator=(PhotoRecProcess&&) = delete;
    PhotoRecProcess(const PhotoRecProcess&) = delete;
    PhotoRecProcess& operator=(const PhotoRecProcess&) = delete;
    // Kills the engine's group, then the engine, and reaps it.
    ~PhotoRecProcess();

    // Never blocks on the engine; streams nothing.
    PhotoRecResult<PhotoRecProgress> poll();
    PhotoRecResult<ExitStatus> wait_for_exit();
    PhotoRecResult<PhotoRecExit> cancel_for_exit();
    // A non-blocking exit check whose failure names `action`.
    PhotoRecResult<void> refresh_terminal_status(std::string_view action);

    // One bounded drain (500 records) while the run goes on.
    PhotoRecStreamResult<PhotoRecStreamBatch> drain_recovered_files(PhotoRecSink& sink);

    struct Summary {
        std::string job_directory;
        std::vector<std::string> diagnostics;
        std::optional<int> exit_code;
        PhotoRecOutcome outcome = PhotoRecOutcome::Completed;
        std::uint64_t recovered_files = 0;
        std::uint64_t recovered_bytes = 0;
    };
    // End the run by waiting for PhotoRec or by stopping it, drain what is left and read the
    // diagnostics. Both release the engine on every path.
    PhotoRecStreamResult<Summary> wait_with_sink(PhotoRecSink& sink) &&;
    PhotoRecStreamResult<Summary> cancel_with_sink(PhotoRecSink& sink) &&;
    PhotoRecStreamResult<Summary> finish_with_sink(PhotoRecOutcome outcome, std::optional<int> exit_code,
                                                   PhotoRecSink& sink);

    const PreparedJob& job() const { return job_; }
    const ProgressInventory& inventory() const { return inventory_; }
    const ResultStreamer& streamer() const { return streamer_; }
    // The engine's process id (also its group), -1 once released.
    pid_t engine_id() const { return engine_ ? engine_->pid() : -1; }
    // Replaces the time source of the inventory's rescan throttle.
    void use_clock(const base::clock::Clock& clock) { clock_ = &clock; }

private:
    friend class PhotoRecSidecar;
    PhotoRecProcess(PreparedJob job, base::process::Child engine, process_tree::ProcessTree tree,
                    std::optional<LentToEngine> lent = std::nullopt);

    PhotoRecResult<base::process::Child*> engine();
    // The job directory as the carved folders are looked up from: held open, or by path.
    int job_directory_fd() const { return job_.held_directory ? job_.held_directory->get() : AT_FDCWD; }
    PhotoRecResult<void> rescan_inventory();
    PhotoRecResult<void> read_capture();
    // Terminates the tree before reaping, so the group id cannot be reused in between; then takes
    // back what the engine was lent.
    void release() noexcept;

    PreparedJob job_;
    std::optional<base::process::Child> engine_;
    process_tree::ProcessTree tree_;
    std::optional<ExitStatus> exit_status_;
    std::uint64_t log_offset_ = 0;
    std::unique_ptr<ProgressTerminal> terminal_;
    ProgressLogReader reader_;
    bool waiting_for_destination_ = false;
    ProgressInventory inventory_;
    std::optional<std::chrono::steady_clock::time_point> last_inventory_scan_;
    ResultStreamer streamer_;
    const base::clock::Clock* clock_;
    // The folder and log of an engine run without root's rights, the engine's while it runs.
    std::optional<LentToEngine> lent_;
};

using PhotoRecRunSummary = PhotoRecProcess::Summary;

}  // namespace oskavel_core::engines::photorec
