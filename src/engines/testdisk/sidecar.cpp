#include "engines/testdisk/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace oskavel_core::engines::testdisk {

namespace errors = base::errors;
namespace process = base::process;

namespace {

std::unexpected<TestDiskError> fail(TestDiskError error) { return std::unexpected(std::move(error)); }

// The directory that was checked, opened without following a link; a different directory at the
// same path by now is refused.
TestDiskResult<base::files::UniqueFd> open_checked_directory(const std::string& path, dev_t device, ino_t inode,
                                                             const std::string& label) {
    auto opened = base::files::open_directory(path);
    if (!opened) return fail(io_error(path, "open TestDisk " + label, opened.error()));
    if (opened->status.st_dev != device || opened->status.st_ino != inode)
        return fail(invalid_path(label, path, "directory was replaced after it was checked"));
    return std::move(opened->fd);
}

// The caller's open directory, proved to be the one that was checked, as a descriptor of our own.
TestDiskResult<base::files::UniqueFd> adopt_checked_directory(int fd, const std::string& path, dev_t device,
                                                              ino_t inode, const std::string& label) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return fail(io_error(path, "inspect the caller's TestDisk " + label, errors::from_errno(fd < 0 ? EBADF : errno)));
    if (!S_ISDIR(status.st_mode) || status.st_dev != device || status.st_ino != inode)
        return fail(invalid_path(label, path, "directory was replaced after it was checked"));
    base::files::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own) return fail(io_error(path, "inspect the caller's TestDisk " + label, errors::from_errno(errno)));
    return own;
}

TestDiskResult<base::files::UniqueFd> checked_directory(const std::optional<int>& held, const std::string& path,
                                                        dev_t device, ino_t inode, const std::string& label) {
    if (held) return adopt_checked_directory(*held, path, device, inode, label);
    return open_checked_directory(path, device, inode, label);
}

TestDiskResult<base::files::UniqueFd> create_capture(int directory, const std::string& path, const char* action) {
    const auto name = base::paths::file_name(path);
    base::files::UniqueFd fd(
        ::openat(directory, std::string(name.value_or("")).c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(io_error(path, action, errors::from_errno(errno)));
    return fd;
}

template <typename T>
TestDiskResult<T> wrap(std::expected<T, DiscoveryFailure> result) {
    if (result) return std::move(*result);
    return std::unexpected(std::visit([](auto&& failure) { return TestDiskError(std::move(failure)); },
                                      std::move(result.error())));
}

}  // namespace

TestDiskResult<TestDiskExecutable> validate_executable(std::string_view path, ExecutableOrigin origin) {
    return wrap(validate_engine_executable(testdisk_names, path, origin));
}

TestDiskResult<TestDiskExecutable> discover_testdisk(const TestDiskDiscovery& discovery,
                                                     std::optional<std::string_view> path_variable) {
    return wrap(discover_engine(testdisk_names, discovery, path_variable));
}

TestDiskResult<TestDiskExecutable> discover_testdisk(const TestDiskDiscovery& discovery) {
    return discover_testdisk(discovery, environment_path());
}

TestDiskResult<TestDiskProcess> TestDiskSidecar::launch(const TestDiskJob& job) const {
    // Held directories mean TestDisk runs as root in folders its requester can rename: they are
    // reached through the descriptors alone, never by path (a link swapped in would take root's
    // look-ups and creations wherever it points).
    const bool held = job.job_directory_fd.has_value();
    auto prepared = prepare_job(job, true, device_nodes_);
    if (!prepared) return fail(prepared.error());
    const std::string& program = executable_.path;
    TestDiskInvocation invocation = prepared->invocation(sealed_ ? sealed_->launch_path : program);

    // TestDisk runs as root in the broker and opens its log by name: everything it touches by
    // name is reached through the directories just checked, never through their paths again.
    auto job_directory = checked_directory(job.job_directory_fd, prepared->job_directory,
                                           prepared->job_directory_device, prepared->job_directory_inode,
                                           "job directory");
    if (!job_directory) return fail(job_directory.error());
    std::optional<base::files::UniqueFd> destination;
    if (prepared->recovery_destination) {
        auto opened = checked_directory(job.recovery_destination_fd, *prepared->recovery_destination,
                                        prepared->destination_device, prepared->destination_inode,
                                        "recovery destination");
        if (!opened) return fail(opened.error());
        destination = std::move(*opened);
    }
    auto out = create_capture(job_directory->get(), prepared->stdout_path, "create TestDisk stdout capture");
    if (!out) return fail(out.error());
    auto err = create_capture(job_directory->get(), prepared->stderr_path, "create TestDisk stderr capture");
    if (!err) return fail(err.error());
    std::optional<base::files::UniqueFd> log;
    if (prepared->command_tokens) {
        auto created = create_capture(job_directory->get(), prepared->log_path, "create TestDisk log");
        if (!created) return fail(created.error());
        log = std::move(*created);
    }

    process::Command command;
    command.program = invocation.program;
    command.args = invocation.arguments;
    command.environment = held ? environment_of(invocation.environment) : environment_with(invocation.environment);
    command.working_directory_fd = destination ? destination->get() : job_directory->get();
    command.stdin_source = process::NullDevice{};
    command.stdout_target = process::UseFd{out->get()};
    command.stderr_target = process::UseFd{err->get()};
    if (log) command.pass_fds.push_back({log->get(), log_descriptor});
    // Root's run for a requester: TestDisk parses a disk the requester may have crafted, so it keeps
    // nothing of root's. Root lends it its folder (the destination, or the job directory) and its log
    // and gives it a view in which that folder and a node of its source are all it can write and
    // open of root's; it runs as the engine account.
    const bool for_requester = held && ::geteuid() == 0;
    // The undelete writes each file by a path it builds from getcwd(): run for a requester, only
    // where that path is the folder's alone. The other runs name nothing but the source and
    // descriptors.
    const bool in_view = for_requester || (held && destination);
    const std::optional<std::string> device =
        prepared->source_is_device ? std::optional(prepared->source) : std::nullopt;
    std::optional<LentToEngine> lent;
    if (for_requester) {
        std::vector<int> lend = {*command.working_directory_fd};
        if (log) lend.push_back(log->get());
        auto handed = hand_to_engine_account(command, "TestDisk", account_, *command.working_directory_fd, lend, device);
        if (!handed) return fail(io_error(program, handed.error().action, handed.error().error));
        lent.emplace(std::move(*handed));
    } else if (in_view) {
        if (auto viewed = prepare_private_view(command, *command.working_directory_fd); !viewed)
            return fail(io_error(program, "launch TestDisk in a private view of its folder", viewed.error()));
    }
    // Every run as administrator is confined: the listing and the analysis write only in their job
    // folder, the undelete only beneath its destination and to its log, whatever names the source
    // makes it build. Without rights beyond its requester's, a kernel that cannot confine it leaves
    // the run as it was.
    const bool administrator = held || ::geteuid() == 0;
    std::vector<int> writable;
    if (log) writable.push_back(log_descriptor);
    const auto confined = confine_writes(command, std::move(writable), administrator, device);
    if (!confined && administrator) return fail(io_error(program, "run TestDisk as administrator", confined.error()));
    std::optional<base::files::UniqueFd> image;
    if (confined) {
        auto own = run_program_from_own_descriptor(command);
        if (!own) return fail(io_error(program, "launch TestDisk", own.error()));
        image = std::move(*own);
    }
    auto started = process_tree::start_contained(std::move(command), contain_);
    if (!started) {
        const auto& error = started.error().error;
        if (started.error().stage == process_tree::StartFailure::Stage::Contain)
            return fail(io_error(program, "contain TestDisk process tree", error));
        if (in_view) return fail(io_error(program, "launch TestDisk in a private view of its folder", error));
        if (prepared->source_is_device &&
            (error.kind == errors::IoErrorKind::PermissionDenied || error.os_code == 740))
            return fail(TestDiskError::PermissionRequired{display_path(prepared->source)});
        return fail(io_error(program, "launch TestDisk", error));
    }
    return TestDiskProcess(std::move(*prepared), std::move(*job_directory), std::move(destination),
                           std::move(started->engine), std::move(started->tree), std::move(lent));
}

TestDiskResult<TestDiskSidecar> TestDiskSidecar::discover(const TestDiskDiscovery& discovery) {
    auto executable = discover_testdisk(discovery);
    if (!executable) return std::unexpected(executable.error());
    return TestDiskSidecar(std::move(*executable));
}

}  // namespace oskavel_core::engines::testdisk
