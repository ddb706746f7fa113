#include "root_side/broker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <limits>

#include "base/digest.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/error_codes.hpp"
#include "platform/inventory_host.hpp"
#ifdef __linux__
#include "platform/linux_host/cgroups.hpp"
#endif
#include "records/protocol/frames.hpp"
#include "root_side/broker_context.hpp"

namespace oskavel_desktop::broker {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
using protocol::BrokerErrorCode;

namespace {

constexpr std::string_view default_failure_text = "Privileged recovery failed";

std::unexpected<BrokerFailure> refuse_request(std::string_view message, BrokerErrorCode code = BrokerErrorCode::InvalidRequest) {
    return std::unexpected(BrokerFailure::make(code, message));
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool valid_control_name(std::string_view name) {
    if (!text::is_valid_utf8(name) || !name.starts_with(control_files::control_directory_prefix)) return false;
    std::string_view digits = name.substr(control_files::control_directory_prefix.size());
    if (digits.size() != 24) return false;
    for (char c : digits)
        if (!is_hex_digit(c)) return false;
    return true;
}

bool same_five(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           a.st_size == b.st_size;
}

// Reads through the descriptor from the start, stopping after `limit` bytes so that a file that
// grew is seen as larger than its snapshot without being read whole.
files::IoResult<std::string> read_bounded(int fd, std::uint64_t expected, std::uint64_t limit) {
    std::string bytes(static_cast<std::size_t>(std::min(expected, limit)), '\0');
    std::uint64_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done >= limit) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, done + 4096)));
        }
        auto span = std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + done, bytes.size() - done);
        auto got = files::read_at(fd, span, done);
        if (!got) return std::unexpected(got.error());
        done += *got;
        if (*got < span.size()) break;  // end of file
    }
    bytes.resize(static_cast<std::size_t>(done));
    return bytes;
}

void print_unusable(const std::string& message) {
    std::string line = "Oskavel could not open the privileged recovery request: " + message + "\n";
    (void)files::write_all(STDERR_FILENO, line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string bounded_message(std::string_view message) {
    if (message.empty()) return std::string(default_failure_text);
    return std::string(text::truncate_code_points(message, max_message_code_points));
}

BrokerFailure BrokerFailure::make(BrokerErrorCode code, std::string_view message) {
    return BrokerFailure{bounded_message(message), std::nullopt, false, code};
}

std::unexpected<BrokerFailure> refuse(BrokerErrorCode code, std::string_view message, bool retryable) {
    BrokerFailure failure = BrokerFailure::make(code, message);
    failure.retryable = retryable;
    return std::unexpected(std::move(failure));
}

std::unexpected<BrokerFailure> refuse_for(errors::Code code, std::string_view message) {
    return refuse(error_codes::broker_code(code), message, errors::retryable_by_default(code));
}

protocol::BrokerErrorDto BrokerFailure::to_error() const {
    return protocol::BrokerErrorDto{code, message, retryable, field};
}

Launch classify(std::span<const std::string> args) {
    if (args.size() < 2) return NotBroker{};
    const std::string& first = args[1];
    if (first == daemon_switch) return ExitWith{exit_daemon_refused};
    if (first != control_files::broker_switch) return NotBroker{};
    if (args.size() != 4) return ExitWith{exit_usage};
    if (!text::is_valid_utf8(args[3])) return ExitWith{exit_usage};
    return OneShot{args[2], args[3]};
}

// ---------------------------------------------------------------------------------------------
// Intake

bool same_unix_request_snapshot(const struct stat& first, const struct stat& second) {
    return S_ISREG(first.st_mode) && S_ISREG(second.st_mode) && (first.st_mode & S_IFMT) == (second.st_mode & S_IFMT) &&
           same_five(first, second) && first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
           first.st_mtim.tv_nsec == second.st_mtim.tv_nsec && first.st_ctim.tv_sec == second.st_ctim.tv_sec &&
           first.st_ctim.tv_nsec == second.st_ctim.tv_nsec;
}

Step<struct stat> validate_control_directory(const std::string& path) {
    auto status = files::status_no_follow(path);
    if (!status) return refuse_request("Invalid broker control folder");
    if (!S_ISDIR(status->st_mode)) return refuse_request("The broker control folder is unsafe");
    auto name = paths::file_name(path);
    if (!name || !valid_control_name(*name)) return refuse_request("The broker control folder name is invalid");
    return *status;
}

Step<Requester> request_owner(uid_t uid, gid_t gid, const std::string& control_directory) {
    auto status = files::status_no_follow(control_directory);
    if (!status) return refuse_request("Invalid broker control folder");
    if (status->st_uid != uid || status->st_gid != gid) {
        return refuse_request("The broker request owner does not match its control folder");
    }
    return Requester{uid, gid};
}

Step<LoadedRequest> load_request(const std::string& request_path, const std::function<void()>& before_read) {
    // The path is absolute and names a file called exactly "request.json".
    auto last = paths::file_name(request_path);
    if (!paths::is_absolute(request_path) || !last || *last != control_files::request_file_name ||
        request_path.ends_with('/')) {
        return refuse_request("The broker request path is invalid");
    }
    // Opened without following a final link and without waiting on a FIFO.
    auto opened = files::open_no_follow(request_path, O_RDONLY);
    if (!opened) {
        const auto& error = opened.error();
        const std::string why = error.os_code != 0 ? oskavel_core::base::errors::from_errno(error.os_code).message
                                                   : error.message;
        return refuse_request("The broker request could not be opened: " + why);
    }
    const struct stat first = opened->status;
    // A regular file, not empty and within the request size limit.
    if (!S_ISREG(first.st_mode) || first.st_size <= 0 || static_cast<std::uint64_t>(first.st_size) > max_request_bytes) {
        return refuse_request("The broker request is not a safe bounded regular file");
    }
    // The path still names the file that was opened.
    auto by_path = files::status_no_follow(request_path);
    if (!by_path || !S_ISREG(by_path->st_mode) || !same_five(*by_path, first)) {
        return refuse_request("The broker request changed while it was being opened");
    }
    // And so does its canonical path.
    auto canonical = paths::canonicalize(request_path);
    if (!canonical) return refuse_request("The broker request could not be resolved");
    auto by_canonical = files::status_no_follow(*canonical);
    if (!by_canonical) return refuse_request("The resolved broker request is unavailable");
    if (!S_ISREG(by_canonical->st_mode) || !same_five(*by_canonical, first)) {
        return refuse_request("The resolved broker request changed identity");
    }
    // The control directory is the folder that holds the canonical request.
    auto parent = paths::parent(*canonical);
    if (!parent || parent->empty()) return refuse_request("Invalid broker request");
    std::string control_directory(*parent);
    // The control directory is a directory, not a link, with a control folder's name, and belongs
    // to the owner of the request, who is the requester.
    auto control_status = validate_control_directory(control_directory);
    if (!control_status) return std::unexpected(std::move(control_status.error()));
    auto requester = request_owner(first.st_uid, first.st_gid, control_directory);
    if (!requester) return std::unexpected(std::move(requester.error()));
    // The control directory is held from here on: it must be the directory just inspected, and the
    // "request.json" inside it the file being read.
    auto control = files::open_directory(control_directory);
    if (!control) return refuse_request("Invalid broker control folder");
    if (control->status.st_dev != control_status->st_dev || control->status.st_ino != control_status->st_ino ||
        control->status.st_uid != first.st_uid || control->status.st_gid != first.st_gid) {
        return refuse_request("The broker control folder is unsafe");
    }
    auto inside = files::status_no_follow_at(control->fd.get(), std::string(control_files::request_file_name));
    if (!inside || !S_ISREG(inside->st_mode) || !same_five(*inside, first)) {
        return refuse_request("The resolved broker request changed identity");
    }
    // Read whole through the descriptor already open, within the limit; the bytes read are as many
    // as the file held when opened, and the file did not change while it was read.
    if (before_read) before_read();
    auto bytes = read_bounded(opened->fd.get(), static_cast<std::uint64_t>(first.st_size), max_request_bytes + 1);
    if (!bytes) return refuse_request("Could not read the broker request");
    struct stat second {};
    if (::fstat(opened->fd.get(), &second) != 0) return refuse_request("The broker request could not be re-inspected");
    if (bytes->size() != static_cast<std::size_t>(first.st_size) || !same_unix_request_snapshot(first, second)) {
        return refuse_request("The broker request changed or exceeded its size limit");
    }
    return LoadedRequest{std::move(*bytes), std::move(*opened), *requester, std::move(control_directory),
                         std::move(*control)};
}

Step<void> validate_control_directory_location(const std::string& control_directory, const std::string& workspace_root,
                                               int control_fd) {
    auto parent = paths::parent(control_directory);
    const bool in_workspace = parent && paths::equal(*parent, workspace_root);
    const bool in_shared = !in_workspace && parent && paths::equal(*parent, control_files::shared_temporary_directory);
    if (!in_workspace && !in_shared) return refuse_request("The broker request is outside its allowed control directory");
    // Private in either place: where others can write into it they could plant a cancel marker, a
    // staging file or a result.
    // Read from the directory held since intake, not from whatever the path names now.
    struct stat status {};
    if (::fstat(control_fd, &status) != 0) return refuse_request("The private broker control directory is unavailable");
    if (!S_ISDIR(status.st_mode) || (status.st_mode & 0077) != 0) {
        return refuse_request("The private broker control directory has unsafe permissions");
    }
    return {};
}

Step<void> validate_control_workspace(const std::string& control_directory, int control_fd,
                                      const protocol::BrokerOperation& operation) {
    const protocol::PrivilegedJob* job = protocol::job_of(operation);
    if (!job) return refuse_request("One-shot cancellation must use the existing job control marker");
    auto workspace = paths::canonicalize(job->workspace_root);
    if (!workspace) return refuse_request("Invalid broker workspace");
    return validate_control_directory_location(control_directory, *workspace, control_fd);
}

Step<ControlIdentities> capture_broker_control_identities(const volumes::tools::Host& inventory,
                                                          const protocol::BrokerOperation& operation,
                                                          const std::string& control_directory, int control_fd) {
    const protocol::PrivilegedJob* job = protocol::job_of(operation);
    if (!job) return refuse_request("One-shot cancellation must use the existing job control marker");
    if (!job->workspace_identity) return refuse_request("The broker request has no workspace identity snapshot");
    // The workspace captured and checked at one moment: both answer from one reading of the machine.
    const destinations::InventoryStep step(inventory);
    auto workspace = destinations::capture_recovery_destination_identity(inventory, job->workspace_root);
    if (!workspace) return refuse_request(workspace.error().text(), BrokerErrorCode::UnsafeDestination);
    auto snapshot = workspace->protocol_snapshot();
    if (!snapshot) return refuse_request(snapshot.error().text(), BrokerErrorCode::UnsafeDestination);
    if (*snapshot != *job->workspace_identity) {
        return refuse_request("The privileged recovery workspace changed identity during administrator approval",
                      BrokerErrorCode::UnsafeDestination);
    }
    destinations::SourceMedium medium{job->source_identity.media_identity, job->source_identity.capacity_bytes};
    if (auto verified = destinations::validate_recovery_destination_identity(inventory, *workspace, medium); !verified) {
        return refuse_request(verified.error().text(), BrokerErrorCode::UnsafeDestination);
    }
    auto control = destinations::capture_output_directory_identity(control_directory);
    if (!control) return refuse_request(control.error().text(), BrokerErrorCode::UnsafeDestination);
    if (auto located = validate_control_directory_location(control_directory, workspace->canonical_path, control_fd);
        !located) {
        return std::unexpected(std::move(located.error()));
    }
    if (auto same = destinations::validate_output_directory_identity(*control); !same) {
        return refuse_request(same.error().text(), BrokerErrorCode::UnsafeDestination);
    }
    return ControlIdentities{std::move(*workspace), std::move(*control), std::move(medium)};
}

Step<std::string> operation_job_id(const protocol::BrokerOperation& operation) {
    const protocol::PrivilegedJob* job = protocol::job_of(operation);
    if (!job) return refuse_request("One-shot cancellation must use the existing job control marker");
    return job->job_id;
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

// The application starts the broker with a pipe as its standard input and keeps the only write
// end; any other standard input (a terminal, the null device) is no link to it.
int application_link() {
    struct stat status {};
    return ::fstat(STDIN_FILENO, &status) == 0 && S_ISFIFO(status.st_mode) ? STDIN_FILENO : -1;
}

struct Intake {
    protocol::BrokerRequestEnvelope request;
    std::unique_ptr<BrokerContext> context;
};

Step<Intake> take_in(const std::string& request_path, const std::string& token, const Services& services) {
    auto loaded = load_request(request_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The request is one well-formed frame that passes every request check, its expiry by the
    // broker's clock among them.
    auto now = services.clock();
    if (!now) return refuse_request(now.error());
    auto request = protocol::decode_request_frame(loaded->bytes, *now);
    if (!request) return refuse_request(request.error().to_string());
    // The token the broker was started with is the request's. Lengths first, then every byte: the
    // time taken does not show where they differ.
    if (!oskavel_core::base::digest::constant_time_equal(token, request->auth.token_hex)) {
        return refuse_request("The broker authorization token does not match", BrokerErrorCode::Unauthorized);
    }
    // The control directory lies directly in the job's workspace or the shared temporary directory
    // and grants nothing to group or others; then the workspace is captured again and must be the
    // one the application recorded before approval and off the source's drive, and the control
    // directory is captured again in it.
    if (auto located = validate_control_workspace(loaded->control_directory, loaded->control.fd.get(), request->operation);
        !located) {
        return std::unexpected(std::move(located.error()));
    }
    if (!services.inventory) return refuse_request("The broker has no volume inventory", BrokerErrorCode::Internal);
    auto identities =
        capture_broker_control_identities(*services.inventory, request->operation, loaded->control_directory,
                                                           loaded->control.fd.get());
    if (!identities) return std::unexpected(std::move(identities.error()));
    // The captured control directory is the pinned one.
    if (identities->control.directory_device != destinations::widen_device_number(loaded->control.status.st_dev) ||
        identities->control.directory_inode != static_cast<std::uint64_t>(loaded->control.status.st_ino)) {
        return refuse_request("The broker control folder is unsafe");
    }
    auto job_id = operation_job_id(request->operation);
    if (!job_id) return std::unexpected(std::move(job_id.error()));
    // The request file stays open for the run: whether it was withdrawn is judged by it.
    auto context = std::make_unique<BrokerContext>(BrokerContext::Parts{
        .workspace = std::move(identities->workspace),
        .control = std::move(identities->control),
        .source_medium = std::move(identities->source_medium),
        .control_fd = std::move(loaded->control.fd),
        .request_id = request->request_id,
        .job_id = std::move(*job_id),
        .requester = loaded->requester,
        .request = std::move(loaded->request.fd),
        .inventory = services.inventory,
        .application_link = application_link(),
        .clock = services.clock,
    });
    return Intake{std::move(*request), std::move(context)};
}

}  // namespace

int run_one_shot(const std::string& request_path, const std::string& token, const Services& services) {
    // A broker that is not root leaves before it touches any file.
    if (::geteuid() != 0) return exit_not_root;
    auto intake = take_in(request_path, token, services);
    if (!intake) {
        print_unusable(intake.error().message);
        return exit_request_unusable;
    }
    BrokerContext& context = *intake->context;
    OperationOutcome outcome = services.execute(context, intake->request);
    artifacts::BrokerResultEnvelope result;
    result.protocol_version = protocol::BROKER_PROTOCOL_VERSION;
    result.request_id = intake->request.request_id;
    const bool failed = !outcome.has_value();
    if (failed) {
        result.terminal.value = artifacts::BrokerTerminal::Failure{outcome.error().to_error()};
    } else {
        result.terminal.value = artifacts::BrokerTerminal::Success{std::move(*outcome)};
    }
    if (!context.write_result(result)) return exit_result_not_written;
    return failed ? exit_failure_result : exit_success;
}

int run_one_shot(const std::string& request_path, const std::string& token) {
    if (::geteuid() != 0) return exit_not_root;
    static const volumes::tools::Host inventory = inventory_host::host();
    return run_one_shot(request_path, token, Services{.inventory = &inventory});
}

// ---------------------------------------------------------------------------------------------
// The process

namespace {

// Descriptor room for the deepest output tree handed over (one per level) and the engines' pipes.
constexpr rlim_t descriptor_limit = 4096;
constexpr rlim_t stack_limit = rlim_t{8} << 20;

// The exit code of a process that ended with `status`, as a shell reports it.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return exit_failure_result;
}

// Makes the process root's own before it touches anything: no value to go on with the run, or
// the exit code this process ends with (its work done by a child, or the set-up failed).
std::optional<int> settle_process() {
    // Ignored signals and the signal mask outlive the exec that started us, so they are the
    // requester's choice: with SIGCHLD ignored, every child (the mount tool, the engines, the
    // worker below) is reaped by the kernel and no exit status is ever seen, so a finished mount
    // reads as failed and the volume stays offline. SIGPIPE stays as it is: it is ignored for
    // our own sake before any child is started.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || signal == SIGPIPE) continue;
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_IGN ||
            (current.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        (void)::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Signals a terminal raises reach every process of its foreground group, whoever owns it: the
    // requester must not end or stop root by typing at the terminal it started the broker from,
    // or by closing it. Ignored, they stay ignored in the tools and engines started from here.
    // A file size limit that could not be lifted makes a write fail rather than end the process,
    // so that the run still ends with its source given back.
    for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGXFSZ}) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)::sigaction(signal, &ignore, nullptr);
    }
    // A closed standard descriptor would be the number the next file opened gets, and the error
    // text meant for the application would be written into that file.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return exit_failure_result;
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved) return exit_failure_result;
        }
    }
    // The requester's umask and limits are not root's: files root makes get exactly their own
    // modes, and no limit the requester chose makes a write, a descriptor or the processor time
    // run out at a point of the requester's choosing. Root may raise the hard limits.
    ::umask(077);
    const struct {
        int resource;
        rlim_t value;
    } limits[] = {
        {RLIMIT_FSIZE, RLIM_INFINITY},  {RLIMIT_CPU, RLIM_INFINITY},        {RLIMIT_DATA, RLIM_INFINITY},
        {RLIMIT_AS, RLIM_INFINITY},     {RLIMIT_NPROC, RLIM_INFINITY},      {RLIMIT_STACK, stack_limit},
        {RLIMIT_NOFILE, descriptor_limit}, {RLIMIT_CORE, 0},  // no core of root's memory
    };
    for (const auto& limit : limits) {
        const struct rlimit value {limit.value, limit.value};
        if (::setrlimit(limit.resource, &value) == 0) continue;
        // Root without the right to raise a hard limit (a confined system) goes as far as it allows.
        struct rlimit held {};
        if (::getrlimit(limit.resource, &held) != 0) continue;
        held.rlim_cur = std::min(limit.value, held.rlim_max);
        (void)::setrlimit(limit.resource, &held);
    }
    if (::chdir("/") != 0) return exit_failure_result;
#ifdef __linux__
    // Out of any control group the requester could freeze, kill or hold to limits: what is started
    // from here (the engines, mount, and a volume's driver that stays after the run) stays out of
    // its reach too. A broker that cannot leave refuses the request before reading it.
    if (auto refused = linux_host::cgroups::leave_others_groups()) {
        print_unusable(*refused);
        return exit_request_unusable;
    }
#endif
    // Out of the requester's session, so that its terminal is no controlling terminal of root's
    // and none of its process groups holds the broker.
    if (::setsid() >= 0) return std::nullopt;
    // A process group leader (a shell's job) cannot make a session. The work goes on in a child
    // that can; this process, which the caller waits for, ends with the child's exit code.
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;  // the ignored signals still hold
    if (child == 0) {
        (void)::setsid();
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return exit_failure_result;
    }
    return exit_code_of(status);
}

}  // namespace

std::optional<int> entry(std::span<const std::string> args) {
    return entry(args, Services{});
}

std::optional<int> entry(std::span<const std::string> args, const Services& services) {
    Launch launch = classify(args);
    if (auto* exit = std::get_if<ExitWith>(&launch)) return exit->code;
    auto* one_shot = std::get_if<OneShot>(&launch);
    if (!one_shot) return std::nullopt;
    if (::geteuid() != 0) return exit_not_root;
    if (auto waited = settle_process()) return *waited;
    if (services.inventory) return run_one_shot(one_shot->request_path, one_shot->token, services);
    return run_one_shot(one_shot->request_path, one_shot->token);
}

}  // namespace oskavel_desktop::broker
