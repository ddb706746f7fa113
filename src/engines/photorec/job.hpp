// A PhotoRec run as a request (PhotoRecJob), as a checked run with its paths (PreparedJob) and
// as the exact command started for it (PhotoRecInvocation). PhotoRec is driven only by its
// scripted command mode; nothing is ever typed into it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/files.hpp"
#include "engines/launch.hpp"
#include "engines/photorec/errors.hpp"

namespace oskavel_core::engines::photorec {

struct PhotoRecFileSelection {
    // Absent: every family PhotoRec knows; otherwise these family identifiers.
    std::optional<std::vector<std::string>> families;

    static PhotoRecFileSelection everything() { return {}; }
    static PhotoRecFileSelection only(std::vector<std::string> families) { return {std::move(families)}; }
};

struct PhotoRecPartition {
    enum class Kind { Automatic, None, Number };
    Kind kind = Kind::Automatic;
    std::uint32_t number = 0;  // one-based, for Kind::Number

    static PhotoRecPartition automatic() { return {}; }
    static PhotoRecPartition none() { return {Kind::None, 0}; }
    static PhotoRecPartition numbered(std::uint32_t number) { return {Kind::Number, number}; }
};

inline constexpr std::size_t max_file_families = 256;

struct PhotoRecJob {
    std::string source;                            // an image file, or the device node of a disk
    std::string output_directory;                  // missing or empty
    std::vector<std::string> source_volume_roots;  // the output must lie in none of them
    PhotoRecFileSelection file_selection;
    PhotoRecPartition partition;
    bool source_is_device = false;
    bool free_space_only = false;
    bool keep_corrupted_files = false;
    // The output directory as the caller holds it open (borrowed, never closed here). Given, it must
    // be the directory the output path names when the job is checked; PhotoRec then starts inside
    // it by descriptor and is given only names relative to it, and its captures are made and read
    // through it, so that a path swapped for a link meanwhile leads nowhere; it gets none of our
    // environment either (root's runs for a requester).
    std::optional<int> output_directory_fd;

    // The scripted command: tokens joined by ",".
    PhotoRecResult<std::string> command_list() const;
};

struct PhotoRecInvocation {
    std::string program;
    std::vector<std::string> arguments;
    std::string working_directory;
    std::vector<EnvironmentEntry> environment;  // set on top of the inherited environment
};

struct PreparedJob {
    std::string source;  // canonical; what PhotoRec is given
    std::string job_directory;
    std::string recovered_base;  // PhotoRec makes recovered.1, recovered.2, … beside it
    std::string log_path;
    std::string stdout_path;
    std::string stderr_path;
    std::string command_tokens;
    bool source_is_device = false;
    // The job directory as it was checked, to prove a held descriptor is the same directory.
    dev_t job_directory_device = 0;
    ino_t job_directory_inode = 0;
    // Set when the run works through the caller's descriptor: the job directory held open.
    std::shared_ptr<const base::files::UniqueFd> held_directory;

    // With a held directory, every path PhotoRec is given except its source is relative to it.
    PhotoRecInvocation invocation(const std::string& program) const;
    // Opens one of the job's own files (a capture or the log) for reading: inside the held
    // directory without following a link when there is one, else by path.
    base::files::UniqueFd open_for_reading(const std::string& path) const;
};

// Checks the job and resolves its paths; with `create_directories` makes the output directory
// (which stays even when a later check fails). `device_nodes` turns a disk path that passed the
// name check into the node the host really has.
PhotoRecResult<PreparedJob> prepare_job(const PhotoRecJob& job, bool create_directories,
                                        const DeviceNodeMapping& device_nodes = identity_device_nodes());

PhotoRecResult<void> ensure_directory_empty(const std::string& path);

// "/dev/diskN" or "/dev/rdiskN", then any number of "sN" groups.
bool is_valid_macos_device_path_syntax(std::string_view path);

}  // namespace oskavel_core::engines::photorec
