// The application's side of one exchange with the privileged broker: a private control directory
// next to the work holding the request and its token, the broker's status and result read back
// from it, the cancel marker, and the run that starts the broker with administrator approval and
// follows it to its end. Every step first re-checks that the approved directories are still the
// same directories, so that nothing is read from, written to or removed in a place swapped
// meanwhile. Failures are complete sentences for the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_prompt/pkexec.hpp"
#include "base/random.hpp"
#include "domain/destinations.hpp"
#include "domain/errors.hpp"
#include "domain/volumes/tools.hpp"
#include "records/artifacts.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::client {

template <typename T>
using Outcome = errors::Result<T>;


inline constexpr std::uint64_t max_status_bytes = 1'048'576;
inline constexpr std::uint64_t max_result_bytes = 8'388'608;
inline constexpr std::uint64_t request_lifetime_ms = 1'800'000;
inline constexpr std::string_view manifest_file_name = "recovered-files.jsonl";
inline constexpr std::string_view approval_cancelled_text = "Administrator approval was cancelled";
// A broker that ended with neither a result nor a word on its error output.
inline constexpr std::string_view broker_left_no_result_text =
    "The privileged recovery broker stopped without leaving a result or saying why. Try again; if it stops the same "
    "way, quit and reopen Oskavel, then try once more";

class BrokerClientSession {
public:
    // For a job's workspace root, verified and captured here; the operation's job and destination
    // get their snapshots.
    static Outcome<BrokerClientSession> create(const volumes::tools::Host& host, protocol::BrokerOperation& operation);
    // For a PhotoRec scan whose destination, captured and validated by the caller, is the job's
    // workspace; the control directory lies in the shared temporary directory.
    static Outcome<BrokerClientSession> create_prevalidated_photo_scan(
        const volumes::tools::Host& host, protocol::BrokerOperation& operation,
        const destinations::RecoveryDestinationIdentity& destination);
    // The common builder: `bound` for a session in the workspace, clear for the prevalidated path.
    // `random` replaces the system's random source. `continuing` is the caller's step, whose
    // reading the checks around the control directory's making share; it begins its next reading
    // after the request's write. `between_checks`, for tests, runs between every check of the
    // destination and the check of the control directory after it.
    static Outcome<BrokerClientSession> create_bound(
        const volumes::tools::Host& host, const protocol::BrokerOperation& operation,
        destinations::RecoveryDestinationIdentity destination,
        std::vector<destinations::RecoveryDestinationIdentity> bound_outputs, std::string source_media_identity,
        std::uint64_t source_capacity, bool bound, oskavel_core::base::random::RandomSource* random = nullptr,
        destinations::InventoryStep* continuing = nullptr, std::function<void()> between_checks = {});

    // None before the broker wrote one and while it is being replaced.
    Outcome<std::optional<protocol::BrokerEventEnvelope>> read_status() const;
    // None when the broker left no result file.
    Outcome<std::optional<artifacts::BrokerResultEnvelope>> read_result() const;
    Outcome<void> request_cancel() const;
    Outcome<std::string> manifest_path() const;

    Outcome<void> validate_full() const;
    Outcome<void> validate_path() const;
    // Remove the known files, then the directory when empty; nothing once a check fails.
    void cleanup_path_bound() const;
    void cleanup() const;

    const std::string& control_directory() const { return control_directory_; }
    const std::string& request_path() const { return request_path_; }
    const std::string& request_id() const { return request_id_; }
    const std::string& token() const { return token_; }
    const std::vector<destinations::RecoveryDestinationIdentity>& bound_outputs() const { return bound_outputs_; }

private:
    BrokerClientSession() = default;
    std::optional<destinations::SourceMedium> source_medium() const;
    // The destination directory's path still names the directory captured.
    Outcome<void> validate_destination_path() const;
    // The control directory's check, after `destination_check` (the one just passed) held.
    Outcome<void> control_after(const std::function<Outcome<void>()>& destination_check) const;

    const volumes::tools::Host* host_ = nullptr;
    destinations::RecoveryDestinationIdentity destination_;
    destinations::OutputDirectoryIdentity control_;
    std::vector<destinations::RecoveryDestinationIdentity> bound_outputs_;
    std::string source_media_identity_;
    std::string control_directory_;
    std::string request_path_;
    std::string request_id_;
    std::string token_;
    std::uint64_t source_capacity_ = 0;
    std::function<void()> between_checks_;
};

// The privileged broker's failure as the application's: the code is translated, the message and
// the retryable flag are the broker's, the field is dropped.
errors::Failure failure_of(const protocol::BrokerErrorDto& error);
// The same as the page's error record.
errors::FrontendError frontend_error(const protocol::BrokerErrorDto& error);

// ---------------------------------------------------------------------------------------------
// Helpers

std::string hex_encode(std::span<const std::uint8_t> bytes);
protocol::PrivilegedJob* operation_job_mut(protocol::BrokerOperation& operation);
Outcome<void> write_new_private_file(const std::string& path, std::string_view bytes);
Outcome<void> validate_workspace_root(const std::string& path);
// Bytes of a regular file of 1 to `limit` bytes, read without following a link or waiting on a FIFO;
// none when it is missing. One replaced while it is read is a failure, or none with
// `replaced_reads_as_none` (for a file its writer renames new versions over: the caller reads again).
Outcome<std::optional<std::string>> read_bounded_regular_file(const std::string& path, std::uint64_t limit,
                                                              bool replaced_reads_as_none);
Outcome<destinations::OutputDirectoryIdentity> create_private_control_directory(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Starting and following the broker

Outcome<pkexec::ElevatedBrokerProcess> launch_platform_broker(const pkexec::BrokerLauncher& launcher,
                                                             const std::string& request_path, const std::string& token);
Outcome<std::optional<int>> wait_platform_broker(pkexec::ElevatedBrokerProcess& process);
std::optional<std::string> platform_terminal_detail(const pkexec::ElevatedBrokerProcess& process);
// True when the administrator prompt was dismissed: code 1223, or a text holding "user canceled",
// "user cancelled" or "(-128)" in any case, or an end the platform's prompt marks as declined
// (pkexec::prompt_end).
bool authorization_was_cancelled(int exit_code, const std::optional<std::string>& text);

// Called with each status the broker writes that differs from the one before; the feature that
// started the run turns it into its own progress event.
using StatusRelay = std::function<void(const protocol::BrokerJobStatus&)>;

// Starts the broker for the session's request and follows it until it ends; returns its result.
// Returns early (leaving the broker running) when a check, read or wait fails.
Outcome<artifacts::BrokerResultEnvelope> run_authorized(const BrokerClientSession& session,
                                                        const std::atomic<bool>& cancel, const StatusRelay& relay,
                                                        const pkexec::BrokerLauncher& launcher = {});

}  // namespace oskavel_desktop::client
