// A TestDisk run as a request (TestDiskJob), as a checked run with its resolved paths
// (PreparedJob) and as the exact command started for it (TestDiskInvocation). TestDisk is driven
// only by its scripted command mode; nothing is typed into it, and nothing here writes to the
// source: an image is opened read-only and closed, a device only has its first bytes read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engines/launch.hpp"
#include "engines/testdisk/errors.hpp"
#include "engines/testdisk/records.hpp"

namespace oskavel_core::engines::testdisk {

// The partition-table type TestDisk is told to assume; Automatic lets it detect the table.
enum class TestDiskTableType { Automatic, I386, Gpt, Mac, None, Sun, Xbox, Humax };

struct TestDiskJob {
    std::string source;  // an image file, or the node of a whole disk
    std::string job_directory;
    std::vector<std::string> source_volume_roots;  // a live device's mounted volumes
    std::optional<std::string> recovery_destination;
    TestDiskPlan plan;
    bool source_is_device = false;
    TestDiskTableType partition_table = TestDiskTableType::Automatic;
    // The directories as the caller already holds them open (borrowed, never closed here): root's
    // runs for a requester who can rename them. Given, TestDisk runs in and writes through these,
    // each must be the directory its path named when it was checked, nothing is made by path, the
    // engine gets none of our environment, and the undelete (which needs both) runs in a private
    // view of the destination (engines/launch.hpp). Otherwise the checked paths are opened afresh.
    std::optional<int> job_directory_fd;
    std::optional<int> recovery_destination_fd;
};

struct TestDiskSourceIdentity {
    struct Image {
        std::uint64_t size_bytes;
        std::optional<struct timespec> modified;
    };
    struct Device {
        std::string sample;  // the first 1 to 4096 bytes
    };
    std::variant<Image, Device> value;
};

struct TestDiskInvocation {
    std::string program;
    std::vector<std::string> arguments;
    std::string working_directory;
    std::vector<EnvironmentEntry> environment;  // set on top of the inherited environment
};

// TestDisk writes its log through this path: the log file is created by us, exclusively, and
// handed over as descriptor 3, so no name in the job directory can redirect it.
inline constexpr int log_descriptor = 3;
inline constexpr std::string_view log_descriptor_path = "/dev/fd/3";

struct PreparedJob {
    TestDiskSourceIdentity source_identity;
    std::string source;  // canonical; what TestDisk is given
    std::string job_directory;
    std::string log_path;
    std::string stdout_path;
    std::string stderr_path;
    std::optional<std::string> recovery_destination;
    std::optional<std::string> command_tokens;  // absent for the partition list
    TestDiskPlan plan;
    bool source_is_device = false;
    // The directories as they were checked, so that what is opened later can be compared.
    dev_t job_directory_device = 0;
    ino_t job_directory_inode = 0;
    dev_t destination_device = 0;
    ino_t destination_inode = 0;

    TestDiskInvocation invocation(const std::string& program) const;
};

// Checks the job in a fixed order and resolves its paths (of held directories only their
// descriptors are looked at); with `create_directories` makes the job directory and the recovery
// destination of a job without held directories (which stay when a later check fails). `device_nodes`
// turns a disk path that passed the name check into the node the host really has.
TestDiskResult<PreparedJob> prepare_job(const TestDiskJob& job, bool create_directories,
                                        const DeviceNodeMapping& device_nodes = identity_device_nodes());

// The scripted command of a plan, vetted; absent for the partition list.
TestDiskResult<std::optional<std::string>> command_tokens(const TestDiskPlan& plan, TestDiskTableType table);
// True for a token TestDisk may be given: one of the known words, or a decimal from 1 to 2^32 − 1.
bool is_safe_command_token(std::string_view token);
// "/dev/diskN" or "/dev/rdiskN", nothing after the number.
bool is_whole_disk_path(std::string_view path);

// The directory resolved (canonical, or for one not made yet its canonical parent and its name),
// checked to be a real, empty, writable directory or a free name in a writable one.
TestDiskResult<std::string> validate_isolated_directory(const std::string& path, const std::string& label);
TestDiskResult<std::vector<std::string>> validate_source_volume_roots(const std::vector<std::string>& roots,
                                                                      bool source_is_device);
// `device`: the directory's, when the caller holds it; its path is then not looked at.
TestDiskResult<void> ensure_directory_is_off_source(const std::string& directory,
                                                    const std::vector<std::string>& roots, const std::string& label,
                                                    std::optional<dev_t> device = std::nullopt);
TestDiskResult<void> ensure_directories_do_not_overlap(const std::string& job_directory,
                                                       const std::string& recovery_destination);
// The device's first 1 to 4096 bytes, read-only.
TestDiskResult<std::string> read_device_identity_sample(const std::string& device);

}  // namespace oskavel_core::engines::testdisk
