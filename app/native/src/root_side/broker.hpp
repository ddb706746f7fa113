// The privileged broker: the same executable started a second time, with administrator rights, to
// carry out one request the application wrote. This module recognises the broker command line,
// takes the request in (trusting nothing the requester could have changed), runs the operation and
// turns the outcome into the process exit code.
//
// The request file and its control directory live where the requesting user can write. The intake
// pins the request by descriptor and the control directory by descriptor too; every file the
// broker later creates, replaces or inspects there is named relative to that directory descriptor,
// so swapping the directory for a symbolic link can at worst make the path checks fail, never make
// root act somewhere else.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/files.hpp"
#include "domain/destinations.hpp"
#include "domain/errors.hpp"
#include "domain/volumes/tools.hpp"
#include "records/artifacts.hpp"
#include "records/control_files.hpp"
#include "records/protocol/clock.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::broker {

// Exit codes of a broker process.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure_result = 1;
inline constexpr int exit_usage = 64;
inline constexpr int exit_request_unusable = 65;
inline constexpr int exit_result_not_written = 74;
inline constexpr int exit_not_root = 77;
inline constexpr int exit_daemon_refused = 78;

inline constexpr std::string_view daemon_switch = "--privileged-broker-daemon";

inline constexpr std::uint64_t max_request_bytes = 1'048'576;
inline constexpr std::uint64_t max_result_bytes = 8'388'608;
inline constexpr std::size_t max_message_code_points = 1024;
inline constexpr std::size_t max_ownership_depth = 256;

inline constexpr std::string_view operation_unavailable_text = "This privileged operation is not available in this build";

// ---------------------------------------------------------------------------------------------
// Failures

// The text cut after its first 1024 Unicode scalar values; an empty text becomes "Privileged
// recovery failed".
std::string bounded_message(std::string_view text);

// The failure of any broker step. An operation's failure becomes the result's error record.
struct BrokerFailure {
    std::string message;  // bounded, never empty
    std::optional<std::string> field;
    bool retryable = false;
    protocol::BrokerErrorCode code = protocol::BrokerErrorCode::Internal;

    // That code, not retryable, no field.
    static BrokerFailure make(protocol::BrokerErrorCode code, std::string_view message);
    protocol::BrokerErrorDto to_error() const;
    bool operator==(const BrokerFailure&) const = default;
};

template <typename T>
using Step = std::expected<T, BrokerFailure>;

// A step's failure with that code and text, retryable or not.
std::unexpected<BrokerFailure> refuse(protocol::BrokerErrorCode code, std::string_view message, bool retryable = false);
// A domain refusal passed on with the cause it was made with (a destination that moved stays a
// destination fault, not io), in the broker's words for that cause and retryable as that cause is.
// Where a step fixes its own code, such as busy for a source that cannot be taken offline, that
// step uses refuse() instead.
std::unexpected<BrokerFailure> refuse_for(errors::Code code, std::string_view message);

// ---------------------------------------------------------------------------------------------
// Command line

struct NotBroker {
    bool operator==(const NotBroker&) const = default;
};
struct ExitWith {
    int code;
    bool operator==(const ExitWith&) const = default;
};
struct OneShot {
    std::string request_path;  // raw bytes: any path the system accepts
    std::string token;         // valid UTF-8
    bool operator==(const OneShot&) const = default;
};
using Launch = std::variant<NotBroker, ExitWith, OneShot>;

// What a command line asks for; `args` includes the program path, which is ignored. The switches
// compare as raw bytes, exactly.
Launch classify(std::span<const std::string> args);

// ---------------------------------------------------------------------------------------------
// Intake

// The user the broker works for: the owner of the request file and of its control directory.
struct Requester {
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const Requester&) const = default;
};

// The request as the intake read it, with its control directory held open.
struct LoadedRequest {
    std::string bytes;
    // The request file, held open for the run, with its status from before the read.
    oskavel_core::base::files::OpenedFile request;
    Requester requester;
    std::string control_directory;  // canonical
    oskavel_core::base::files::OpenedFile control;  // the pinned control directory
};

// Opens, checks and reads the request file, and pins its control directory. `before_read` runs
// between the checks of the open file and the read, for tests that change the file there.
Step<LoadedRequest> load_request(const std::string& request_path, const std::function<void()>& before_read = {});

// True only when both are regular files with the same type, device, inode, owner, group, size,
// modification time and status-change time (seconds and nanoseconds).
bool same_unix_request_snapshot(const struct stat& first, const struct stat& second);

// The control directory's own status (not followed): a directory named ".oskavel-broker-" and 24
// hexadecimal digits of either case.
Step<struct stat> validate_control_directory(const std::string& path);
// The requester, when the request's owner and group are the control directory's.
Step<Requester> request_owner(uid_t uid, gid_t gid, const std::string& control_directory);
// Refuses a cancel operation and a control directory outside the job's workspace root.
Step<void> validate_control_workspace(const std::string& control_directory, int control_fd,
                                      const protocol::BrokerOperation& operation);
// The control directory must lie directly in the workspace root or in the shared temporary
// directory, and grant nothing to group or others (read through `control_fd`, the directory held
// since intake).
Step<void> validate_control_directory_location(const std::string& control_directory, const std::string& workspace_root,
                                               int control_fd);

// What the intake verified afresh: the workspace, the control directory and the medium the
// workspace must not lie on.
struct ControlIdentities {
    destinations::RecoveryDestinationIdentity workspace;
    destinations::OutputDirectoryIdentity control;
    destinations::SourceMedium source_medium;
};
Step<ControlIdentities> capture_broker_control_identities(const volumes::tools::Host& inventory,
                                                          const protocol::BrokerOperation& operation,
                                                          const std::string& control_directory, int control_fd);
Step<std::string> operation_job_id(const protocol::BrokerOperation& operation);

// Milliseconds since the Unix epoch, or why the clock cannot say.
using UnixClock = std::function<std::expected<std::uint64_t, std::string>()>;

}  // namespace oskavel_desktop::broker
namespace oskavel_desktop::broker {

// ---------------------------------------------------------------------------------------------
// The run

class BrokerContext;
using OperationOutcome = std::expected<artifacts::BrokerOperationResult, BrokerFailure>;
using ExecuteOperation =
    std::function<OperationOutcome(BrokerContext& context, const protocol::BrokerRequestEnvelope& request)>;

// Runs the request's one operation: publishes that the source is being validated, then hands the
// request to its operation. Operations this build does not carry fail with
// "This privileged operation is not available in this build".
OperationOutcome execute_operation(BrokerContext& context, const protocol::BrokerRequestEnvelope& request);

// What a run uses of the world; the test broker replaces the operation.
struct Services {
    const volumes::tools::Host* inventory = nullptr;
    UnixClock clock = protocol::unix_time_millis;
    ExecuteOperation execute = execute_operation;
};

// The whole broker run for one request; returns the exit code. The first form leaves before it
// builds anything when the process is not root.
int run_one_shot(const std::string& request_path, const std::string& token);
int run_one_shot(const std::string& request_path, const std::string& token, const Services& services);

// What `main` does with the process arguments (argv) first: no value when this is no broker
// launch, otherwise the exit code of the finished broker run, which the caller ends the process
// with before anything else. A broker run as root first leaves the session and process group it
// was started in, ignores the signals a terminal raises, and takes umask 077, "/" as its working
// folder and resource limits of its own, whatever the requester's were.
std::optional<int> entry(std::span<const std::string> args);
std::optional<int> entry(std::span<const std::string> args, const Services& services);

}  // namespace oskavel_desktop::broker
