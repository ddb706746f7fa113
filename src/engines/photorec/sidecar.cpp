#include "engines/photorec/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace oskavel_core::engines::photorec {

namespace errors = base::errors;
namespace process = base::process;

namespace {

template <typename T>
PhotoRecResult<T> wrap(std::expected<T, DiscoveryFailure> result) {
    if (result) return std::move(*result);
    return std::unexpected(std::visit([](auto&& failure) { return PhotoRecError(std::move(failure)); },
                                      std::move(result.error())));
}

// A capture file of the job: by path, or, in a held directory, created there afresh and never
// through a link.
PhotoRecResult<base::files::UniqueFd> create_capture(const PreparedJob& job, const std::string& path,
                                                     const char* action) {
    base::files::UniqueFd fd;
    if (job.held_directory) {
        const std::string name(base::paths::file_name(path).value_or(""));
        fd = base::files::UniqueFd(::openat(job.held_directory->get(), name.c_str(),
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    } else {
        fd = base::files::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    }
    if (!fd) return std::unexpected(io_error(path, action, errors::from_errno(errno)));
    return fd;
}

// The caller's open output directory, proved to be the one that was checked, as our own descriptor.
PhotoRecResult<std::shared_ptr<const base::files::UniqueFd>> adopt_directory(int fd, const PreparedJob& job) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return std::unexpected(io_error(job.job_directory, "inspect the held PhotoRec output directory",
                                        errors::from_errno(fd < 0 ? EBADF : errno)));
    if (!S_ISDIR(status.st_mode) || status.st_dev != job.job_directory_device ||
        status.st_ino != job.job_directory_inode)
        return std::unexpected(
            invalid_path("output directory", job.job_directory, "directory was replaced after it was checked"));
    // PhotoRec creates its folders and files there by name, following any link it meets.
    if (auto open = entries_open_to_others(fd)) return std::unexpected(invalid_path("output directory", job.job_directory, *open));
    base::files::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own)
        return std::unexpected(
            io_error(job.job_directory, "inspect the held PhotoRec output directory", errors::from_errno(errno)));
    return std::make_shared<const base::files::UniqueFd>(std::move(own));
}

}  // namespace

PhotoRecResult<PhotoRecExecutable> validate_executable(std::string_view path, ExecutableOrigin origin) {
    return wrap(validate_engine_executable(photorec_names, path, origin));
}

PhotoRecResult<PhotoRecExecutable> discover_photorec(const PhotoRecDiscovery& discovery,
                                                     std::optional<std::string_view> path_variable) {
    return wrap(discover_engine(photorec_names, discovery, path_variable));
}

PhotoRecResult<PhotoRecExecutable> discover_photorec(const PhotoRecDiscovery& discovery) {
    return discover_photorec(discovery, environment_path());
}

PhotoRecResult<PhotoRecSidecar> PhotoRecSidecar::discover(const PhotoRecDiscovery& discovery) {
    auto executable = discover_photorec(discovery);
    if (!executable) return std::unexpected(executable.error());
    return PhotoRecSidecar(std::move(*executable));
}

PhotoRecResult<PhotoRecProcess> PhotoRecSidecar::launch(const PhotoRecJob& job) const {
    // With a held folder nothing is made by path: a path swapped for a link would have root create
    // a folder wherever the link points, before the held folder is compared with what was checked.
    auto prepared = prepare_job(job, !job.output_directory_fd, device_nodes_);
    if (!prepared) return std::unexpected(prepared.error());
    const std::string& program = executable_.path;
    if (job.output_directory_fd) {
        auto held = adopt_directory(*job.output_directory_fd, *prepared);
        if (!held) return std::unexpected(held.error());
        prepared->held_directory = std::move(*held);
    }
    PhotoRecInvocation invocation = prepared->invocation(sealed_ ? sealed_->launch_path : program);

    auto out = create_capture(*prepared, prepared->stdout_path, "create PhotoRec stdout log");
    if (!out) return std::unexpected(out.error());
    auto err = create_capture(*prepared, prepared->stderr_path, "create PhotoRec stderr log");
    if (!err) return std::unexpected(err.error());
    std::optional<base::files::UniqueFd> log;
    if (prepared->held_directory) {
        // PhotoRec opens its log by name: it finds this file, made here, in place of anything else.
        auto made = create_capture(*prepared, prepared->log_path, "create PhotoRec log");
        if (!made) return std::unexpected(made.error());
        log = std::move(*made);
    }

    process::Command command;
    command.program = invocation.program;
    command.args = invocation.arguments;
    // A held folder means PhotoRec runs for its requester with rights they lack: no settings of
    // theirs reach it. Every name it is given is relative, and it never asks where it is (it builds
    // no paths of its own), so starting in the held folder is enough.
    command.environment = prepared->held_directory ? environment_of(invocation.environment)
                                                   : environment_with(invocation.environment);
    command.working_directory = invocation.working_directory;
    if (prepared->held_directory) command.working_directory_fd = prepared->held_directory->get();
    command.stdin_source = process::NullDevice{};
    command.stdout_target = process::UseFd{out->get()};
    command.stderr_target = process::UseFd{err->get()};
    // Root's carve for a requester: PhotoRec parses a disk the requester may have crafted, so it keeps
    // nothing of root's. It is lent its folder and its log, sees a node of its source as its only
    // device, and runs as the engine account.
    const bool for_requester = prepared->held_directory && ::geteuid() == 0;
    const std::optional<std::string> device =
        prepared->source_is_device ? std::optional(prepared->source) : std::nullopt;
    std::optional<LentToEngine> lent;
    if (for_requester) {
        const int folder = prepared->held_directory->get();
        const int lend[] = {folder, log->get()};
        auto handed = hand_to_engine_account(command, "PhotoRec", account_, folder, lend, device);
        if (!handed) return std::unexpected(io_error(program, handed.error().action, handed.error().error));
        lent.emplace(std::move(*handed));
    }
    // PhotoRec writes nothing but beneath the folder it starts in; as administrator it is held to
    // that, whatever the source leads it to. Without rights beyond its requester's, a kernel that
    // cannot confine it leaves the run as it was.
    const bool administrator = prepared->held_directory || ::geteuid() == 0;
    const auto confined = confine_writes(command, {}, administrator, device);
    if (!confined && administrator)
        return std::unexpected(io_error(program, "run PhotoRec as administrator", confined.error()));
    std::optional<base::files::UniqueFd> image;
    if (confined) {
        auto own = run_program_from_own_descriptor(command);
        if (!own) return std::unexpected(io_error(program, "launch PhotoRec", own.error()));
        image = std::move(*own);
    }
    auto started = process_tree::start_contained(std::move(command), contain_);
    if (!started) {
        const bool contain = started.error().stage == process_tree::StartFailure::Stage::Contain;
        return std::unexpected(io_error(program,
                                        contain ? "contain PhotoRec process tree"
                                        : for_requester ? "launch PhotoRec in a private view of its folder"
                                                        : "launch PhotoRec",
                                        started.error().error));
    }
    return PhotoRecProcess(std::move(*prepared), std::move(started->engine), std::move(started->tree), std::move(lent));
}

}  // namespace oskavel_core::engines::photorec
