/*
 * Carries one privileged job from request to result by exchanging files with a separately launched
 * broker process. Creating a session records the identity of each destination directory, makes a
 * private control directory and writes the encoded request into it. Later calls compare what is on
 * disk with those recorded identities before using a path, and the readers do so again after the
 * read. run_authorized ties this together: it launches the broker, polls the status file, forwards
 * a cancel as a marker file and, once the process has ended, turns the result file or the exit
 * details into one outcome. Cleanup removes the known files by name and then the directory, and
 * stops as soon as an identity no longer matches.
 */
#include "client/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/digest.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/error_codes.hpp"
#include "records/control_files.hpp"
#include "records/protocol/clock.hpp"
#include "records/protocol/frames.hpp"
#include "records/protocol/validation.hpp"

namespace oskavel_desktop::client {

namespace {

namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

using Failure = oskavel_desktop::errors::Failure;
using oskavel_desktop::errors::Code;
using oskavel_desktop::errors::refuse;
using oskavel_desktop::errors::refuse_system;

// An error without an errno keeps its own message; with one, the text is derived from the number,
// so the same system failure reads alike wherever it is reported.
std::string system_text(const errors::IoError& error) {
    return error.os_code != 0 ? errors::from_errno(error.os_code).message : error.message;
}
std::string system_text(int code) { return errors::from_errno(code).message; }

// The comparison happens before the addition, so the sum never wraps. With b = 10 and a = u64_max
// - 5, a exceeds u64_max - 10 and the result is u64_max; a = 7 gives 17.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

// Device and inode together name a directory, whatever path led to it. The device number goes
// through the same widening as the recorded one, so both sides compare in one form, and a
// non-directory never matches.
bool same_directory(const struct stat& status, const destinations::DirectoryIdentity& identity) {
    return S_ISDIR(status.st_mode) && destinations::widen_device_number(status.st_dev) == identity.device &&
           static_cast<std::uint64_t>(status.st_ino) == identity.inode;
}

}  // namespace

// Only the code is translated; the broker's message and its retryable flag pass through unchanged.
Failure failure_of(const protocol::BrokerErrorDto& error) {
    return Failure(error_codes::page_code(error.code), error.message, error.retryable);
}

oskavel_desktop::errors::FrontendError frontend_error(const protocol::BrokerErrorDto& error) {
    return failure_of(error).record();
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::string hex_encode(std::span<const std::uint8_t> bytes) { return oskavel_core::base::digest::hex_lower(bytes); }

// The pointer refers into the operation itself, so writing through it changes the request that is
// encoded later. It is null for an operation that carries no job, which callers must handle before
// dereferencing it.
protocol::PrivilegedJob* operation_job_mut(protocol::BrokerOperation& operation) { return protocol::job_of(operation); }

// Creation is exclusive: a file already at the path is a failure and is left as it was. The bytes
// are synchronized before success is reported, so a reader started afterwards finds the whole
// file. A failure after creation leaves the new file behind, to be removed by the session's
// cleanup.
Outcome<void> write_new_private_file(const std::string& path, std::string_view bytes) {
    auto created = files::create_exclusive(path, 0600);
    if (!created)
        return refuse_system(Code::Io, "Could not create the private broker file: " + system_text(created.error()),
                             created.error().os_code);
    if (auto written = files::write_all(created->get(), bytes); !written) {
        return refuse_system(Code::Io, "Could not write the private broker file: " + system_text(written.error()),
                             written.error().os_code);
    }
    if (auto synced = files::sync_all(created->get()); !synced) {
        return refuse_system(Code::Io, "Could not synchronize the private broker file: " + system_text(synced.error()),
                             synced.error().os_code);
    }
    // Closed by hand because close can still report a write error, which a destructor would have
    // no way to return.
    if (auto closed = created->close(); !closed) {
        return refuse_system(Code::Io, "Could not write the private broker file: " + system_text(closed.error()),
                             closed.error().os_code);
    }
    return {};
}

// Accepts only an absolute path that names an existing directory and is already in canonical form.
// Session creation relies on this to refuse an operation without a job, which it passes here as an
// empty, hence relative, path.
Outcome<void> validate_workspace_root(const std::string& path) {
    if (!paths::is_absolute(path)) return refuse(Code::Io, "The privileged recovery workspace must be absolute");
    // Read without following a link, so a symbolic link as the last component shows up as a link
    // and fails the directory test below.
    auto status = files::status_no_follow(path);
    if (!status)
        return refuse_system(Code::Io, "Could not inspect the recovery workspace: " + system_text(status.error()),
                             status.error().os_code);
    if (!S_ISDIR(status->st_mode)) return refuse(Code::Io, "Choose a real, existing recovery workspace directory");
    auto canonical = paths::canonicalize(path);
    if (!canonical)
        return refuse_system(Code::Io, "Could not resolve the recovery workspace: " + system_text(canonical.error()),
                             canonical.error().os_code);
    // Links in the earlier components are caught here: if /mnt/a is a link to /mnt/b, then
    // /mnt/a/work resolves to /mnt/b/work and is refused.
    if (!paths::equal(*canonical, path))
        return refuse(Code::SourceChanged, "The recovery workspace changed identity; choose it again");
    return {};
}

// Returns the complete file, nullopt when there is none yet, or a failure. With
// replaced_reads_as_none set, a file swapped or resized between inspection and read also gives
// nullopt, so a poller can simply try again; without it, such a change is a failure.
Outcome<std::optional<std::string>> read_bounded_regular_file(const std::string& path, std::uint64_t limit,
                                                              bool replaced_reads_as_none) {
    auto first = files::status_no_follow(path);
    if (!first) {
        if (first.error().kind == errors::IoErrorKind::NotFound) return std::nullopt;
        return refuse_system(Code::Io, "Could not inspect the broker file: " + system_text(first.error()),
                             first.error().os_code);
    }
    // A negative size is treated as zero before the cast, which would otherwise turn it into a
    // huge number. Zero is then refused: an empty file is an error here, not a missing one.
    const std::uint64_t size = first->st_size > 0 ? static_cast<std::uint64_t>(first->st_size) : 0;
    if (!S_ISREG(first->st_mode) || size == 0 || size > limit) {
        return refuse(Code::Io, "The broker file is not a safe bounded regular file");
    }
    // Opened without following a link and without waiting on a FIFO, and only read when it is the
    // very file inspected above: whatever was put there in between is never read or waited on.
    auto opened = files::open_no_follow(path, O_RDONLY);
    if (!opened) {
        // The file existed a moment ago, so its absence now means it went away between the two
        // calls. Only a caller that expects replacement takes that as nothing to read.
        if (replaced_reads_as_none && opened.error().kind == errors::IoErrorKind::NotFound) return std::nullopt;
        return refuse_system(Code::Io, "Could not open the broker file: " + system_text(opened.error()),
                             opened.error().os_code);
    }
    if (!S_ISREG(opened->status.st_mode) || opened->status.st_dev != first->st_dev ||
        opened->status.st_ino != first->st_ino) {
        // The broker replaces its status by renaming a new file over it.
        if (replaced_reads_as_none) return std::nullopt;
        return refuse(Code::SourceChanged, "The broker file changed while it was being read");
    }
    // The buffer has exactly the inspected size, and one spare byte detects growth. For a size of
    // 10, once 10 bytes are in, the next read goes to extra: end of file leaves count at 10, while
    // one more byte makes it 11 and ends the loop.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t count = 0;
    char extra = 0;
    for (;;) {
        char* into = count < bytes.size() ? bytes.data() + count : &extra;
        const std::size_t room = count < bytes.size() ? bytes.size() - count : 1;
        const ssize_t got = ::read(opened->fd.get(), into, room);
        // A read interrupted by a signal has transferred nothing, so it is repeated with the same
        // position and room.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refuse_system(Code::Io, "Could not read the broker file: " + system_text(errno), errno);
        if (got == 0) break;
        count += static_cast<std::size_t>(got);
        if (count > bytes.size()) break;
    }
    // At most size + 1 bytes are counted, so this holds only when the inspected size was the limit
    // itself and the file has grown since. It is refused even for a caller that accepts
    // replacement.
    if (count > limit) return refuse(Code::SourceChanged, "The broker file changed while it was being read");
    // Covers a file that shrank as well as one that grew within the limit. Partial bytes are never
    // returned.
    if (count != size) {
        if (replaced_reads_as_none) return std::nullopt;
        return refuse(Code::SourceChanged, "The broker file changed while it was being read");
    }
    return bytes;
}

// Makes the control directory for sessions that keep it outside the recovery destination. Only a
// direct child of the shared temporary root is accepted; a deeper path has a different parent and
// is refused before anything is created.
Outcome<destinations::OutputDirectoryIdentity> create_private_control_directory(const std::string& path) {
    const std::string root(control_files::shared_temporary_directory);
    const auto parent = paths::parent(path);
    if (!parent || !paths::equal(*parent, root)) {
        return refuse(Code::Io, "The privileged control directory is outside its fixed local root");
    }
    auto status = files::status_no_follow(root);
    if (!status)
        return refuse_system(Code::Io, "Could not inspect the local broker directory: " + system_text(status.error()),
                             status.error().os_code);
    if (!S_ISDIR(status->st_mode)) return refuse(Code::Io, "The local broker directory is unavailable");
    // An existing entry of that name makes this fail, so a directory or link put there earlier is
    // not adopted. Mode 0700 keeps other ordinary users out.
    if (auto made = files::mkdir_exclusive(path, 0700); !made) {
        return refuse_system(Code::Io, "Could not create the private broker directory: " + system_text(made.error()),
                             made.error().os_code);
    }
    // The identity can only be taken once the directory exists, and it is checked again at once. A
    // failed check is moved into captured so that both failures reach the single removal below.
    auto captured = destinations::capture_output_directory_identity(path);
    if (captured) {
        if (auto same = destinations::validate_output_directory_identity(*captured); !same) {
            captured = std::unexpected(std::move(same.error()));
        }
    }
    // Undoes the creation on failure. rmdir removes only an empty directory, so nothing placed
    // inside is deleted, and its own error is dropped in favour of the one already held.
    if (!captured) (void)::rmdir(path.c_str());
    return captured;
}

// ---------------------------------------------------------------------------------------------
// Creating a session

Outcome<BrokerClientSession> BrokerClientSession::create(const volumes::tools::Host& host,
                                                         protocol::BrokerOperation& operation) {
    protocol::PrivilegedJob* job = operation_job_mut(operation);
    // A missing job becomes an empty path, which the check refuses. Past this point job is
    // therefore not null and is dereferenced without another test.
    if (auto valid = validate_workspace_root(job ? job->workspace_root : std::string()); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The destinations are captured and checked, and the control directory made beside them, at one
    // moment: one reading of the machine answers them all. The check after the request's write
    // reads it again.
    destinations::InventoryStep step(host);
    // The source's identity and capacity travel as a pair, and the workspace and every bound
    // destination are validated against that same pair.
    const destinations::SourceMedium medium{job->source_identity.media_identity, job->source_identity.capacity_bytes};
    auto workspace = destinations::capture_recovery_destination_identity(host, job->workspace_root);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (auto valid = destinations::validate_recovery_destination_identity(host, *workspace, medium); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The snapshot is stored in the operation itself, so it has to be in place before create_bound
    // copies and encodes the request.
    auto snapshot = workspace->protocol_snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    job->workspace_identity = std::move(*snapshot);

    std::vector<destinations::RecoveryDestinationIdentity> bound;
    // One capture serves two holders: its snapshot goes into the operation for the broker, and the
    // full identity goes into bound for the session's later checks. The identity is moved last,
    // after the snapshot has been taken from it.
    auto bind_destination = [&](const std::string& root,
                                std::optional<protocol::PrivilegedWorkspaceIdentity>& slot) -> Outcome<void> {
        auto destination = destinations::capture_recovery_destination_identity(host, root);
        if (!destination) return std::unexpected(std::move(destination.error()));
        if (auto valid = destinations::validate_recovery_destination_identity(host, *destination, medium); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        auto taken = destination->protocol_snapshot();
        if (!taken) return std::unexpected(std::move(taken.error()));
        slot = std::move(*taken);
        bound.push_back(std::move(*destination));
        return {};
    };
    Outcome<void> outputs = std::visit(
        [&](auto& op) -> Outcome<void> {
            // Chosen at compile time: an operation type with a destination_identity member has its
            // destination bound, and any other type succeeds with nothing added to bound. A new
            // operation type with that member also needs a destination_root, or this does not
            // compile.
            if constexpr (requires { op.destination_identity; }) {
                return bind_destination(op.destination_root, op.destination_identity);
            } else {
                return {};
            }
        },
        operation.value);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    return create_bound(host, operation, std::move(*workspace), std::move(bound), medium.media_identity,
                        medium.capacity_bytes, true, nullptr, &step);
}

Outcome<BrokerClientSession> BrokerClientSession::create_prevalidated_photo_scan(
    const volumes::tools::Host& host, protocol::BrokerOperation& operation,
    const destinations::RecoveryDestinationIdentity& destination) {
    protocol::PrivilegedJob* job = operation_job_mut(operation);
    if (auto valid = validate_workspace_root(job ? job->workspace_root : std::string()); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // The caller's identity stands in for a fresh capture, so it must describe the very workspace
    // the job names.
    if (!paths::equal(destination.canonical_path, job->workspace_root)) {
        return refuse(Code::PermissionDenied, "The privileged recovery workspace changed before authorization");
    }
    // Reads which directory is at the path now and compares it with the recorded one, so a
    // replacement made since the caller's validation is noticed even though the path is unchanged.
    auto directory = destinations::destination_directory_identity(destination.canonical_path);
    if (!directory) return std::unexpected(std::move(directory.error()));
    if (*directory != destination.directory())
        return refuse(Code::DestinationUnverified, destinations::kDestinationDirectoryChanged);
    // Identity and capacity must both match for the destination to count as the source medium.
    if (destination.media_identity == job->source_identity.media_identity &&
        destination.media_capacity_bytes == job->source_identity.capacity_bytes) {
        return refuse(Code::UnsafeDestination,
                      "Choose a recovery destination on a different physical drive from the source");
    }
    auto snapshot = destination.protocol_snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    job->workspace_identity = *snapshot;
    auto* scan = std::get_if<protocol::BrokerOperation::PhotoRecScan>(&operation.value);
    if (!scan)
        return refuse(Code::PermissionDenied, "The prevalidated authorization path accepts only a PhotoRec scan");
    if (!paths::equal(scan->destination_root, destination.canonical_path)) {
        return refuse(Code::Io, "The recovery destination does not match the privileged workspace");
    }
    // The scan's destination was just shown to equal the canonical workspace path, so one snapshot
    // describes both.
    scan->destination_identity = *snapshot;
    // The false selects the path-bound variant: the control directory goes under the shared
    // temporary root, and the checks around the request's write use validate_path. The destination
    // is also listed as the one bound output, which validate_full checks later.
    return create_bound(host, operation, destination, {destination}, job->source_identity.media_identity,
                        job->source_identity.capacity_bytes, false);
}

// Everything that can be refused without touching the disk comes first: drawing the secret,
// building the request, validating and encoding it. Only then is the control directory made. With
// bound set it lies in the workspace and full checks apply; otherwise it lies under the shared
// temporary root with path checks. A null random uses the system source, and a null continuing
// starts a step of its own.
Outcome<BrokerClientSession> BrokerClientSession::create_bound(
    const volumes::tools::Host& host, const protocol::BrokerOperation& operation,
    destinations::RecoveryDestinationIdentity destination,
    std::vector<destinations::RecoveryDestinationIdentity> bound_outputs, std::string source_media_identity,
    std::uint64_t source_capacity, bool bound, oskavel_core::base::random::RandomSource* random,
    destinations::InventoryStep* continuing, std::function<void()> between_checks) {
    // A cancel carries no job and so no workspace: it is never a session of its own.
    const protocol::PrivilegedJob* job = protocol::job_of(operation);
    if (!job) return refuse(Code::Io, "The privileged recovery workspace must be absolute");
    std::array<std::uint8_t, 32> secret{};
    oskavel_core::base::random::SystemRandom system;
    // A failed draw ends the creation; otherwise the zeroed array would become the token.
    if (auto drawn = (random ? *random : system).fill(secret); !drawn) {
        return refuse_system(Code::PermissionDenied,
                             "Could not generate a broker authorization token: " + system_text(drawn.error()),
                             drawn.error().os_code);
    }
    const std::string token = hex_encode(secret);
    const std::string request_id = "request-" + hex_encode(std::span(secret).first(12));
    auto now = protocol::unix_time_millis();
    if (!now) return refuse(Code::Io, now.error());
    // The deadline is the current time plus the request lifetime, held at the maximum instead of
    // wrapping to a time in the past. The same now is used for the validation below, so the two
    // cannot disagree.
    const protocol::BrokerRequestEnvelope request{protocol::BROKER_PROTOCOL_VERSION, request_id,
                                                  saturating_add(*now, request_lifetime_ms), {token}, operation};
    if (auto valid = protocol::validate_at(request, *now); !valid) {
        return refuse(Code::Io, "The privileged request is invalid: " + valid.error().to_string());
    }
    auto frame = protocol::encode_json_frame(request);
    if (!frame) return refuse(Code::Io, "Could not encode the privileged request: " + frame.error().to_string());

    // "request-" is eight characters long, so substr(8) leaves the 24 hex digits made from 12
    // random bytes. Directory and request thus share one suffix.
    const std::string name = std::string(control_files::control_directory_prefix) + request_id.substr(8);
    const destinations::SourceMedium medium{source_media_identity, source_capacity};
    // The checks around the control directory's making are one step (the caller's, when it hands
    // one down); the check after the request's write, which syncs it, reads the machine again.
    std::optional<destinations::InventoryStep> own;
    // The optional is declared outside this expression so that a step made here lives until the
    // function returns; a caller's step is only borrowed.
    destinations::InventoryStep& step = continuing ? *continuing : own.emplace(host);
    Outcome<destinations::OutputDirectoryIdentity> control =
        bound ? destinations::create_private_output_child(host, destination, paths::join(job->workspace_root, name),
                                                          medium)
              : create_private_control_directory(paths::join(control_files::shared_temporary_directory, name));
    if (!control) return std::unexpected(std::move(control.error()));

    BrokerClientSession session;
    // The session keeps a pointer, not a copy, so the host must outlive every session made from
    // it.
    session.host_ = &host;
    session.destination_ = std::move(destination);
    session.control_ = std::move(*control);
    session.bound_outputs_ = std::move(bound_outputs);
    session.source_media_identity_ = std::move(source_media_identity);
    session.source_capacity_ = source_capacity;
    // All later file paths are built from the canonical path recorded with the control directory's
    // identity, so the checks and the file accesses concern the same place.
    session.control_directory_ = session.control_.canonical_path;
    session.request_path_ = paths::join(session.control_directory_, control_files::request_file_name);
    session.request_id_ = request_id;
    session.token_ = token;
    session.between_checks_ = std::move(between_checks);

    auto check = [&] { return bound ? session.validate_full() : session.validate_path(); };
    // The request is written only if the first check passes, and the second check confirms that
    // the directories were still the recorded ones afterwards. The step is advanced between them;
    // without that, the second check could be answered from the earlier reading.
    Outcome<void> written = check();
    if (written) written = write_new_private_file(session.request_path_, *frame);
    step.begin_next();
    if (written) written = check();
    // The control directory exists by now, so a failure has to try to remove it. The matching
    // cleanup repeats its own checks and may leave everything in place if the destination is what
    // changed; the original failure is returned either way.
    if (!written) {
        if (bound) {
            session.cleanup();
        } else {
            session.cleanup_path_bound();
        }
        return std::unexpected(std::move(written.error()));
    }
    return session;
}

// ---------------------------------------------------------------------------------------------
// Checks

std::optional<destinations::SourceMedium> BrokerClientSession::source_medium() const {
    return destinations::SourceMedium{source_media_identity_, source_capacity_};
}

// Checks the control directory, and on failure runs the destination check once more to choose the
// error. If the destination fails too, its error is returned; if it still holds, the control
// directory's own error is.
Outcome<void> BrokerClientSession::control_after(const std::function<Outcome<void>()>& destination_check) const {
    if (between_checks_) between_checks_();
    auto same = destinations::validate_output_directory_identity(control_);
    if (same) return same;
    // The control directory usually lies in the destination: when that was replaced after its own
    // check, the control directory's path no longer resolves, and the destination's failure is the
    // one that names what the user chose.
    if (auto destination = destination_check(); !destination) return destination;
    return same;
}

// The thorough check: destination first, then control directory, then each bound output, ending at
// the first failure. It consults the host about the media, which validate_path does not do.
Outcome<void> BrokerClientSession::validate_full() const {
    // The destination and every bound output at one moment: one reading of the machine.
    const destinations::InventoryStep step(*host_);
    const auto medium = source_medium();
    auto destination = [&] {
        return destinations::validate_recovery_destination_identity(*host_, destination_, medium);
    };
    if (auto valid = destination(); !valid) return valid;
    if (auto valid = control_after(destination); !valid) return valid;
    for (const auto& output : bound_outputs_) {
        if (auto valid = destinations::validate_recovery_destination_identity(*host_, output, medium); !valid) {
            return valid;
        }
    }
    return {};
}

// Compares only the directory now at the path with the recorded one. No host is involved, so it
// says nothing about the medium below.
Outcome<void> BrokerClientSession::validate_destination_path() const {
    auto directory = destinations::destination_directory_identity(destination_.canonical_path);
    if (!directory) return std::unexpected(std::move(directory.error()));
    if (*directory != destination_.directory())
        return refuse(Code::DestinationUnverified, destinations::kDestinationDirectoryChanged);
    return {};
}

// The lighter check, used around each status read in the polling loop. Bound outputs are not
// looked at; validate_full covers them.
Outcome<void> BrokerClientSession::validate_path() const {
    if (auto valid = validate_destination_path(); !valid) return valid;
    return control_after([this] { return validate_destination_path(); });
}

// ---------------------------------------------------------------------------------------------
// Reading back and asking to stop

Outcome<std::optional<protocol::BrokerEventEnvelope>> BrokerClientSession::read_status() const {
    // Checked before and after the read: the first check covers the path about to be used, the
    // second rejects bytes read while a directory was being replaced.
    if (auto valid = validate_path(); !valid) return std::unexpected(std::move(valid.error()));
    auto bytes = read_bounded_regular_file(paths::join(control_directory_, control_files::status_file_name),
                                           max_status_bytes, true);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Nothing written yet, or a file replaced in mid-read. Neither is an error; the polling loop
    // asks again on its next round.
    if (!*bytes) return std::nullopt;
    auto status = protocol::decode_event_frame(**bytes);
    if (!status) return refuse(Code::Io, "The privileged recovery status is invalid: " + status.error().to_string());
    // A well-formed status is still refused unless it carries this session's request id.
    if (status->request_id != request_id_)
        return refuse(Code::Io, "The privileged recovery status belongs to another request");
    if (auto valid = validate_path(); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*status);
}

Outcome<std::optional<artifacts::BrokerResultEnvelope>> BrokerClientSession::read_result() const {
    // Reading the result changes no volume: the checks around it are one step.
    const destinations::InventoryStep step(*host_);
    // The result decides the outcome of the job, so both checks around it are the full ones, bound
    // outputs included.
    if (auto valid = validate_full(); !valid) return std::unexpected(std::move(valid.error()));
    // Written once, never replaced: a result that changes while it is read is not a missing one.
    auto bytes = read_bounded_regular_file(paths::join(control_directory_, control_files::result_file_name),
                                           max_result_bytes, false);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::nullopt;
    auto result = artifacts::read_result(**bytes);
    if (!result) return refuse(Code::Io, "The privileged recovery result is invalid: " + result.error().plain());
    // Decoding alone does not tie the result to this session; the protocol version and the request
    // id must both agree.
    if (result->protocol_version != protocol::BROKER_PROTOCOL_VERSION || result->request_id != request_id_) {
        return refuse(Code::Io, "The privileged recovery result does not match this request");
    }
    if (auto valid = validate_full(); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*result);
}

Outcome<void> BrokerClientSession::request_cancel() const {
    if (auto valid = validate_path(); !valid) return valid;
    const std::string path = paths::join(control_directory_, control_files::cancel_file_name);
    // The file is created exclusively, so a second cancel fails here and is then accepted below
    // because the marker is present as a regular file.
    Outcome<void> made = write_new_private_file(path, "cancel\n");
    if (!made) {
        // A marker already there (from an earlier request) is the request made.
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) made = {};
    }
    // A failed check outranks the marker's own outcome: even a marker that was written is reported
    // as a failure if the destination, the control directory or an output no longer matches.
    if (auto valid = validate_full(); !valid) return valid;
    return made;
}

Outcome<std::string> BrokerClientSession::manifest_path() const {
    // Only the location is vouched for. Whether a manifest exists there is for the caller to find
    // out.
    if (auto valid = validate_path(); !valid) return std::unexpected(std::move(valid.error()));
    return paths::join(control_directory_, manifest_file_name);
}

// ---------------------------------------------------------------------------------------------
// Cleaning up

void BrokerClientSession::cleanup_path_bound() const {
    // Removals go through a descriptor of the control directory that was checked to be the one
    // created, so a swap after a check cannot redirect them.
    auto still_ours = [&]() -> std::optional<files::OpenedFile> {
        auto directory = destinations::destination_directory_identity(destination_.canonical_path);
        if (!directory || *directory != destination_.directory()) return std::nullopt;
        if (!destinations::validate_output_directory_identity(control_)) return std::nullopt;
        auto opened = files::open_directory(control_directory_);
        // The descriptor's own status is compared, not the path's, so what is returned is the
        // recorded directory even if the path is changed right afterwards.
        if (!opened || !same_directory(opened->status, control_.directory())) return std::nullopt;
        return std::move(*opened);
    };
    // Only these names are ever unlinked. Any other entry stays, and the final removal of the then
    // non-empty directory fails without notice, so a new control file has to be added here.
    constexpr std::array<std::string_view, 5> names = {
        control_files::request_file_name, control_files::status_file_name, control_files::result_file_name,
        manifest_file_name, control_files::cancel_file_name};
    for (std::string_view name : names) {
        // The identity is proved afresh for each name, so a replacement during the loop stops the
        // remaining removals.
        auto control = still_ours();
        if (!control) return;
        const std::string entry(name);
        auto status = files::status_no_follow_at(control->fd.get(), entry);
        // Links and directories under a known name are left alone. A failed unlink is ignored and
        // the next name is still tried.
        if (status && S_ISREG(status->st_mode)) (void)files::unlink_at(control->fd.get(), entry);
    }
    if (!still_ours()) return;
    // The directory is removed through a descriptor of its parent, and only while the name there
    // still is the control directory made.
    const auto parent = paths::parent(control_directory_);
    const auto name = paths::file_name(control_directory_);
    if (!parent || !name) return;
    auto holder = files::open_directory(std::string(*parent));
    if (!holder) return;
    // When the control directory lies directly in the destination, the opened parent must be the
    // recorded destination. Under the shared temporary root there is no recorded parent, and the
    // check on the entry below has to suffice.
    if (paths::equal(*parent, destination_.canonical_path) && !same_directory(holder->status, destination_.directory())) {
        return;
    }
    const std::string entry(*name);
    auto status = files::status_no_follow_at(holder->fd.get(), entry);
    if (!status || !same_directory(*status, control_.directory())) return;
    (void)::unlinkat(holder->fd.get(), entry.c_str(), AT_REMOVEDIR);
}

// Removes nothing unless the full check passes, so files may remain after a destination was
// replaced or detached. Callers get no report of that.
void BrokerClientSession::cleanup() const {
    if (validate_full()) cleanup_path_bound();
}

// ---------------------------------------------------------------------------------------------
// Starting and following the broker

namespace {

// Maps each kind of launch or wait error to a page code. Message has no case of its own and leaves
// the switch for the plain Io failure at the end.
std::unexpected<Failure> elevation_failure(const pkexec::ElevationError& error) {
    switch (error.kind) {
        case pkexec::ElevationError::Kind::Message:
            break;
        case pkexec::ElevationError::Kind::Authorization:
            return refuse(Code::PermissionDenied, error.text);
        case pkexec::ElevationError::Kind::Executable:
            return refuse_system(Code::Io, "Could not locate the Oskavel executable: " + error.text, error.os_code);
        case pkexec::ElevationError::Kind::Approval:
            return refuse(Code::PermissionDenied, std::string(pkexec::approval_failure_lead) + error.text);
    }
    return refuse(Code::Io, error.text);
}

}  // namespace

Outcome<pkexec::ElevatedBrokerProcess> launch_platform_broker(const pkexec::BrokerLauncher& launcher,
                                                             const std::string& request_path,
                                                             const std::string& token) {
    auto launched = launcher.launch(request_path, token);
    if (!launched) return elevation_failure(launched.error());
    return std::move(*launched);
}

// Waits in slices of 200 milliseconds, which also paces the polling loop. An empty value means the
// process has not ended yet; otherwise it holds the exit code.
Outcome<std::optional<int>> wait_platform_broker(pkexec::ElevatedBrokerProcess& process) {
    auto waited = process.wait(std::chrono::milliseconds(200));
    if (!waited) return elevation_failure(waited.error());
    return *waited;
}

std::optional<std::string> platform_terminal_detail(const pkexec::ElevatedBrokerProcess& process) {
    const auto& detail = process.terminal_detail();
    // Empty text counts as no detail, so callers can use the optional's presence alone to decide
    // whether there is something to show.
    if (!detail || detail->empty()) return std::nullopt;
    return detail;
}

// Exit code 1223 is enough by itself. Otherwise the text decides, compared in lower case: "User
// Canceled" matches with any exit code. Whatever these phrases miss is left to prompt_end.
bool authorization_was_cancelled(int exit_code, const std::optional<std::string>& detail) {
    if (exit_code == 1223) return true;
    if (!detail) return false;
    const std::string lowered = text::ascii_lowercase(*detail);
    if (lowered.find("user canceled") != std::string::npos || lowered.find("user cancelled") != std::string::npos ||
        lowered.find("(-128)") != std::string::npos) {
        return true;
    }
    return pkexec::prompt_end(exit_code, *detail) == pkexec::PromptEnd::Declined;
}

// Launches the broker and polls until it ends, on the calling thread, with relay called from
// inside the loop. Each round forwards a pending cancel, reads the status, then waits one slice.
// The session's files are not removed here.
Outcome<artifacts::BrokerResultEnvelope> run_authorized(const BrokerClientSession& session,
                                                        const std::atomic<bool>& cancel, const StatusRelay& relay,
                                                        const pkexec::BrokerLauncher& launcher) {
    if (auto valid = session.validate_path(); !valid) return std::unexpected(std::move(valid.error()));
    auto process = launch_platform_broker(launcher, session.request_path(), session.token());
    if (!process) return std::unexpected(std::move(process.error()));
    // From here on an early return leaves the broker running: the handle never stops it.
    if (auto valid = session.validate_path(); !valid) return std::unexpected(std::move(valid.error()));
    std::optional<std::string> last;
    bool cancel_forwarded = false;
    for (;;) {
        // The marker is written once, and the loop keeps running afterwards because the broker
        // still has to end by itself. Relaxed order is enough, since no other data is read on the
        // strength of the flag.
        if (!cancel_forwarded && cancel.load(std::memory_order_relaxed)) {
            if (auto asked = session.request_cancel(); !asked) return std::unexpected(std::move(asked.error()));
            cancel_forwarded = true;
        }
        auto status = session.read_status();
        if (!status) return std::unexpected(std::move(status.error()));
        if (*status) {
            std::string bytes = protocol::to_json(**status);
            // The same status file is read on many rounds, so its serialized form is compared with
            // the last one and only a change is relayed. Events other than Status are remembered
            // but not passed on.
            if (!last || *last != bytes) {
                if (const auto* running = std::get_if<protocol::BrokerEvent::Status>(&(*status)->event.value)) {
                    relay(running->status);
                }
                last = std::move(bytes);
            }
        }
        auto waited = wait_platform_broker(*process);
        if (!waited) return std::unexpected(std::move(waited.error()));
        if (!*waited) continue;
        // Read only after the process has ended. A valid result wins whatever the exit code was; a
        // read failure is held back, because the exit details below may explain it better.
        auto result = session.read_result();
        if (result && *result) return std::move(**result);
        const auto detail = platform_terminal_detail(*process);
        // The prompt's own words stay with the failure: a refusal by the system's policy reads like
        // a cancel, and only they tell the two apart.
        if (authorization_was_cancelled(**waited, detail)) {
            Failure failure(Code::PermissionDenied, std::string(approval_cancelled_text));
            return std::unexpected(detail ? failure.with_detail(*detail) : std::move(failure));
        }
        if (detail && pkexec::prompt_end(**waited, *detail) == pkexec::PromptEnd::CouldNotAsk) {
            return std::unexpected(
                Failure(Code::PermissionDenied, pkexec::could_not_ask_text(*detail)).with_detail(*detail));
        }
        // The broker's last words are its own (and may name the user's files): they do not pick the code.
        if (detail) return refuse(Code::Io, "The privileged recovery broker stopped before returning a result: " + *detail);
        // Reached only without any terminal text. A result that could not be read reports its own
        // error, and a missing one gets the general message.
        if (!result) return std::unexpected(std::move(result.error()));
        return refuse(Code::Io, broker_left_no_result_text);
    }
}

}  // namespace oskavel_desktop::client
