#include "engines/photorec/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "base/files.hpp"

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

PhotoRecResult<base::files::UniqueFd> create_capture(const std::string& path, const char* action) {
    base::files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(io_error(path, action, errors::from_errno(errno)));
    return fd;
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
    auto prepared = prepare_job(job, true, device_nodes_);
    if (!prepared) return std::unexpected(prepared.error());
    const std::string& program = executable_.path;
    PhotoRecInvocation invocation = prepared->invocation(sealed_ ? sealed_->launch_path : program);

    auto out = create_capture(prepared->stdout_path, "create PhotoRec stdout log");
    if (!out) return std::unexpected(out.error());
    auto err = create_capture(prepared->stderr_path, "create PhotoRec stderr log");
    if (!err) return std::unexpected(err.error());

    process::Command command;
    command.program = invocation.program;
    command.args = invocation.arguments;
    command.environment = environment_with(invocation.environment);
    command.working_directory = invocation.working_directory;
    command.stdin_source = process::NullDevice{};
    command.stdout_target = process::UseFd{out->get()};
    command.stderr_target = process::UseFd{err->get()};
    command.own_process_group = true;
    auto child = process::spawn(std::move(command));
    if (!child) return std::unexpected(io_error(program, "launch PhotoRec", child.error()));

    auto tree = process_tree::ProcessTree::attach(*child);
    if (!tree) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return std::unexpected(io_error(program, "contain PhotoRec process tree", tree.error()));
    }
    return PhotoRecProcess(std::move(*prepared), std::move(*child), std::move(*tree));
}

}  // namespace oskavel_core::engines::photorec
