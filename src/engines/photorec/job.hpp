// A PhotoRec run as a request (PhotoRecJob), as a checked run with its paths (PreparedJob) and
// as the exact command started for it (PhotoRecInvocation). PhotoRec is driven only by its
// scripted command mode; nothing is ever typed into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

    PhotoRecInvocation invocation(const std::string& program) const;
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
