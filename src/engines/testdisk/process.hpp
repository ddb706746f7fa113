// A running TestDisk: the record that owns the engine from its launch until its run result. No
// thread or timer of its own: the caller polls it (about every 250 ms) and ends the run by waiting
// or cancelling. However the record goes away, the engine's whole process group is killed and
// reaped, and its exit is only observed, never reaped, while the group may still need a kill.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "engines/photorec/terminal.hpp"
#include "engines/process_tree.hpp"
#include "engines/testdisk/errors.hpp"
#include "engines/testdisk/job.hpp"
#include "engines/testdisk/records.hpp"

namespace oskavel_core::engines::testdisk {

enum class TestDiskProcessState { Running, ExitedZero, ExitedNonZero };

struct TestDiskProgress {
    TestDiskProcessState state = TestDiskProcessState::Running;
    std::optional<std::string> status_line;
};

// The last bytes of one capture file.
struct CaptureTail {
    std::string text;  // invalid UTF-8 replaced
    bool truncated = false;
};

inline constexpr std::size_t capture_tail_bytes = 65536;
inline constexpr std::size_t diagnostic_lines_per_capture = 40;
inline constexpr std::size_t max_diagnostic_lines = 120;
inline constexpr std::size_t max_line_characters = 512;
// How Oskavel's own lines among a run's diagnostics begin, told apart from what TestDisk printed.
inline constexpr std::string_view own_note_prefix = "Oskavel: ";
// The notes that tell which files an undelete left out, and why, from TestDisk's `captured` words:
// "Couldn't create file " and the path it built (its working directory, one of
// `working_directories`, then "/" and the names the source holds) for each, and at the end "NTFS
// undelete done (restored/found)". A name that climbs out of the folder was refused by the run's
// confinement; anything else TestDisk could not create there itself. Eight are named at most.
std::vector<std::string> undelete_left_out_notes(std::string_view captured,
                                                 const std::vector<std::string>& working_directories);
// Undeleted files land in the destination with their sizes even when TestDisk's writes into it
// failed; below this much free space the run cannot be trusted.
inline constexpr std::uint64_t destination_reserve_bytes = 67108864;

// TestDisk's screen as its scripted mode draws it, with cursor addressing: the status is the
// cursor's row, or the nearest row above it that holds text; a cleared screen has none.
class StatusScreen {
public:
    // A line feed without a carriage return before it (listings write bare line feeds) also
    // returns to the first column, as TestDisk's terminal would.
    void feed(std::string_view bytes);
    // Trimmed, at most 512 characters, printable ASCII only.
    std::optional<std::string> status_line() const;

private:
    photorec::ProgressTerminal terminal_;
    bool after_carriage_return_ = false;
};

// The capture named by `path`'s last component in `directory`; absent when it does not exist. A
// link or anything but a regular file is refused.
TestDiskResult<std::optional<CaptureTail>> read_capture_tail(int directory, const std::string& path);

class TestDiskProcess {
public:
    TestDiskProcess(TestDiskProcess&& other) noexcept;
    TestDiskProcess& operator=(TestDiskProcess&&) = delete;
    TestDiskProcess(const TestDiskProcess&) = delete;
    TestDiskProcess& operator=(const TestDiskProcess&) = delete;
    // Kills the engine's group, then the engine, and reaps it.
    ~TestDiskProcess();

    // Never blocks on the engine; observes an exit without reaping it, and from then on lets the
    // watchdog kill what is left of the group, so that wait() need not wait for that.
    TestDiskResult<TestDiskProgress> poll();
    // Both end the record on every path.
    TestDiskResult<TestDiskRunResult> wait() &&;
    TestDiskResult<TestDiskRunResult> cancel() &&;
    // The common end of wait and cancel; `exit_code` is present when TestDisk exited normally.
    TestDiskResult<TestDiskRunResult> finish(TestDiskRunStatus status, std::optional<int> exit_code);

    const PreparedJob& job() const { return job_; }
    // The engine's process id (also its group), -1 once released.
    pid_t engine_id() const { return child_ ? child_->pid() : -1; }

private:
    friend class TestDiskSidecar;
    TestDiskProcess(PreparedJob job, base::files::UniqueFd job_directory,
                    std::optional<base::files::UniqueFd> destination, base::process::Child child,
                    process_tree::ProcessTree tree, std::optional<LentToEngine> lent);

    TestDiskResult<std::optional<std::string>> screen_status_line();
    // The source's length in bytes, when it can be told.
    std::optional<std::uint64_t> source_size_bytes() const;
    // Terminates the tree before reaping, so the group id cannot be reused in between; then takes
    // back what the engine was lent.
    void release() noexcept;

    PreparedJob job_;
    // The directories checked at launch: captures and free space are read through these.
    base::files::UniqueFd job_directory_;
    std::optional<base::files::UniqueFd> destination_;
    std::optional<base::process::Child> child_;
    process_tree::ProcessTree tree_;
    std::optional<base::process::ExitStatus> exit_status_;
    std::unique_ptr<StatusScreen> screen_;
    std::uint64_t stdout_offset_ = 0;
    // The folder and log of an engine run without root's rights, the engine's while it runs.
    std::optional<LentToEngine> lent_;
};

}  // namespace oskavel_core::engines::testdisk
