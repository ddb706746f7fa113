// The broker as tests start it: the real entry, intake, status, cancel and result code, with a
// scripted operation in place of the real one, chosen by the request's job identifier:
//   "status-N"       publishes N running statuses 10 ms apart, then completes;
//   "churn-N"        the same, but goes on through failed publications and asks for the cancel
//                    marker after each, then completes;
//   "cancel-wait"    publishes one status and polls for the cancel marker (20 s at most);
//   "after-cancel-…" publishes one status of source validation, waits for the cancel marker as
//                    "cancel-wait" does, then runs the build's own operation step, which finds
//                    the marker at its first check however fast the engine is;
//   "offline-…"      takes the request's source offline as the raw operations do (giving back
//                    what an ended run left offline first, and writing the remount record),
//                    publishes one status, waits for a cancel as "cancel-wait" does, then mounts
//                    the source again and ends cancelled;
//   "result-N"       completes with a result whose file is exactly N bytes;
//   "handback-NAME"  hands the workspace's entry NAME back to the requester;
//   "imaging-failed-CODE"  ends an imaging request as a failed run over the job's image and journal
//                    in the destination, as they are, with a message that names other causes and
//                    the broker code CODE ("none": no code, as an older broker wrote it);
//   anything else    the build's own operation step.
// Built with the tests, never installed. It also plays the requester's attacks, as that user:
//   --attack-swap [--paced REAL_US LINK_US] [--once-written] PATH... VICTIM READY
//                                        while the first PATH is a directory (with --once-written,
//                                        one in which something was made since it appeared), moves
//                                        each PATH aside and puts a link to VICTIM in its place, and
//                                        back, until killed; paced, each PATH stays in place REAL_US
//                                        and the links LINK_US microseconds;
//   --attack-tree ROOT VICTIM_DIR READY  swaps every entry it can reach below ROOT (and ROOT
//                                        itself) for links to the files in VICTIM_DIR, and back,
//                                        until killed.
// An attack first creates the file READY, so that the test knows it runs, and as whom.
//   --client WORKSPACE JOB APPROVAL [cancel-on-status]   the application's side of a run (below).
//   --operation-client REQUEST APPROVAL [cancel-at-phase N]   the same for the operation of the
//                                        request file REQUEST, printing the whole result (below).
//   --carve-client DESTINATION JOB DEVICE APPROVAL BROKER [cancel-on-scan]   the same for a carving
//                                        run of the broker executable BROKER.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "client/client.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/source_identity.hpp"
#include "domain/sources.hpp"
#include "imaging/map_store.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "records/protocol/errors.hpp"
#include "records/valid_requests.hpp"
#include "root_side/broker.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/revalidation.hpp"
#include "support/helpers.hpp"

namespace {

namespace broker = oskavel_desktop::broker;
namespace artifacts = oskavel_desktop::artifacts;
namespace protocol = oskavel_desktop::protocol;
namespace client = oskavel_desktop::client;
using namespace std::chrono_literals;

std::uint64_t number_after(const std::string& text, std::string_view prefix) {
    return std::stoull(text.substr(prefix.size()));
}

artifacts::BrokerOperationResult completed_carving() {
    artifacts::BrokerPhotoRecResult photorec;
    photorec.status = artifacts::BrokerTerminalStatus::Completed;
    photorec.exit_code = 0;
    photorec.output_directory = "/scripted";
    return {photorec};
}

// A completed result whose file, as the run writes it, is exactly `size` bytes: one diagnostic line
// takes up what the rest leaves.
artifacts::BrokerOperationResult padded_to(const broker::BrokerContext& context, std::uint64_t size) {
    artifacts::BrokerOperationResult result = completed_carving();
    auto& photorec = std::get<artifacts::BrokerPhotoRecResult>(result.value);
    photorec.diagnostics = {""};
    artifacts::BrokerResultEnvelope envelope{protocol::BROKER_PROTOCOL_VERSION, context.request_id(),
                                             {artifacts::BrokerTerminal::Success{result}}};
    const std::size_t base = artifacts::to_json(envelope).size();
    if (size > base) photorec.diagnostics[0].assign(size - base, 'x');
    return result;
}

// The words of a failed imaging run that name causes (a lock, a denial, a busy disk) its code does not.
constexpr std::string_view kMisleadingFailure =
    "The volume Locked Archive reported permission denied while busy; the acquisition stopped";

// A failed imaging run over what the destination holds for the job: its accounting read from the
// journal, so that the application believes it.
broker::OperationOutcome failed_imaging(const protocol::BrokerRequestEnvelope& request, const std::string& code) {
    namespace acq = oskavel_desktop::imaging;
    const auto* operation = std::get_if<protocol::BrokerOperation::AcquireImage>(&request.operation.value);
    if (!operation) {
        return std::unexpected(broker::BrokerFailure::make(protocol::BrokerErrorCode::Internal, "Not imaging"));
    }
    const std::string& job = operation->job.job_id;
    artifacts::BrokerAcquisitionResult result;
    result.status = artifacts::BrokerTerminalStatus::Failed;
    result.image_path = operation->destination_root + "/" + acq::image_file_name(job);
    result.map_path = operation->destination_root + "/" + acq::journal_file_name(job);
    result.source_capacity_bytes = operation->source_capacity_bytes;
    auto image = oskavel_core::base::files::open_no_follow(result.image_path, O_RDONLY);
    auto map = oskavel_core::imaging::FileAcquisitionMapStore(result.map_path).load();
    if (!image || !map || !*map) {
        return std::unexpected(broker::BrokerFailure::make(protocol::BrokerErrorCode::Internal, "No artifacts"));
    }
    result.artifact_identity = acq::image_artifact_identity(image->fd.get()).value_or("");
    result.source_fingerprint = (*map)->source.fingerprint;
    const auto counted = acq::map_progress(**map);
    result.recovered_bytes = counted.recovered_bytes;
    result.unreadable_bytes = counted.unreadable_bytes;
    result.pending_bytes = counted.pending_bytes;
    result.pass = counted.pass;
    result.error_message = std::string(kMisleadingFailure);
    if (code != "none") {
        auto parsed = oskavel_core::base::json::parse("\"" + code + "\"");
        if (!parsed) return std::unexpected(broker::BrokerFailure::make(protocol::BrokerErrorCode::Internal, code));
        auto named = protocol::error_code_from_buffered(*parsed);
        if (!named) return std::unexpected(broker::BrokerFailure::make(protocol::BrokerErrorCode::Internal, code));
        result.error_code = *named;
    }
    return artifacts::BrokerOperationResult{std::move(result)};
}

broker::OperationOutcome scripted(broker::BrokerContext& context, const protocol::BrokerRequestEnvelope& request) {
    const std::string& job = context.job_id();
    auto publish = [&](std::uint64_t processed) {
        return context.status_with_estimate(protocol::BrokerJobState::Running, protocol::BrokerJobPhase::Scanning,
                                            processed, 1000, 0, std::nullopt, "scripted");
    };
    if (job.starts_with("status-")) {
        const std::uint64_t count = number_after(job, "status-");
        for (std::uint64_t i = 0; i < count; ++i) {
            if (auto published = publish(i); !published) return std::unexpected(published.error());
            std::this_thread::sleep_for(10ms);
        }
        return completed_carving();
    }
    if (job.starts_with("churn-")) {
        const std::uint64_t count = number_after(job, "churn-");
        for (std::uint64_t i = 0; i < count; ++i) {
            (void)publish(i);
            (void)context.cancelled();
            std::this_thread::sleep_for(10ms);
        }
        return completed_carving();
    }
    auto wait_for_cancel = [&] {
        const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(20s);
        while (std::chrono::steady_clock::now() < until) {
            if (context.cancelled()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    const auto no_cancel = [] {
        return std::unexpected(broker::BrokerFailure::make(protocol::BrokerErrorCode::Internal, "No cancel arrived"));
    };
    if (job == "cancel-wait") {
        if (auto published = publish(0); !published) return std::unexpected(published.error());
        if (!wait_for_cancel()) return no_cancel();
        return artifacts::BrokerOperationResult{artifacts::BrokerOperationResult::Cancelled{}};
    }
    if (job.starts_with("after-cancel-")) {
        if (auto published = context.status_with_estimate(protocol::BrokerJobState::Running,
                                                          protocol::BrokerJobPhase::ValidatingSource, 0, std::nullopt,
                                                          0, std::nullopt, "scripted");
            !published) {
            return std::unexpected(published.error());
        }
        if (!wait_for_cancel()) return no_cancel();
    }
    if (job.starts_with("offline-")) {
        const auto fail = [](std::string_view why) {
            return std::unexpected(broker::BrokerFailure::make(protocol::BrokerErrorCode::Internal, why));
        };
        const protocol::PrivilegedJob* privileged = protocol::job_of(request.operation);
        if (!privileged || !context.inventory()) return fail("No source");
        auto source = broker::resolve_and_validate_source(*context.inventory(), *privileged);
        if (!source) return std::unexpected(source.error());
        const auto& workspace = context.workspace();
        if (auto gave = broker::give_back_left_offline(*context.inventory(), workspace, *privileged, *source); !gave) {
            return std::unexpected(gave.error());
        }
        auto offline = broker::take_source_offline(*context.inventory(), workspace, *source);
        if (!offline) return std::unexpected(offline.error());
        const bool published = publish(0).has_value();
        const bool cancelled = published && wait_for_cancel();
        if (auto restored = offline->guard.restore(); !restored) return fail(restored.error().message);
        if (!published) return fail("No status");
        if (!cancelled) return no_cancel();
        return artifacts::BrokerOperationResult{artifacts::BrokerOperationResult::Cancelled{}};
    }
    if (job.starts_with("result-")) return padded_to(context, number_after(job, "result-"));
    if (job.starts_with("imaging-failed-")) {
        return failed_imaging(request, job.substr(std::string("imaging-failed-").size()));
    }
    if (job.starts_with("handback-")) {
        const std::string root = context.workspace().canonical_path + "/" + job.substr(std::string("handback-").size());
        if (auto handed = broker::normalize_output_ownership(root, context.requester()); !handed) {
            return std::unexpected(handed.error());
        }
        return completed_carving();
    }
    return broker::execute_operation(context, request);
}

// ---------------------------------------------------------------------------------------------
// Attacks, run as the requester.

void announce(const std::string& ready) {
    const int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Holds the state it made for `hold`, or only yields when that is zero.
void hold_for(std::chrono::microseconds hold) {
    if (hold.count() == 0) std::this_thread::yield();
    else std::this_thread::sleep_for(hold);
}

struct SwapAttack {
    std::vector<std::string> swapped;
    std::string victim, ready;
    std::chrono::microseconds real{}, linked{};
    bool once_written = false;
};

// The attack of --attack-swap, parsed from the arguments after the switch; none when they do not
// fit.
std::optional<SwapAttack> swap_attack(std::vector<std::string> args) {
    SwapAttack attack;
    while (!args.empty() && args.front().starts_with("--")) {
        if (args.front() == "--paced" && args.size() > 2) {
            attack.real = std::chrono::microseconds(std::stoll(args[1]));
            attack.linked = std::chrono::microseconds(std::stoll(args[2]));
            args.erase(args.begin(), args.begin() + 3);
        } else if (args.front() == "--once-written") {
            attack.once_written = true;
            args.erase(args.begin());
        } else {
            return std::nullopt;
        }
    }
    if (args.size() < 3) return std::nullopt;
    attack.ready = args.back();
    attack.victim = args[args.size() - 2];
    attack.swapped.assign(args.begin(), args.end() - 2);
    return attack;
}

// Whether the directory at `path` is one to swap now. Each new directory (a new run's) is first
// watched: with `once_written`, only after something was made in it, which its owner (the engine)
// does only once it knows where it is, are swaps due. The directory itself is out of reach, but its
// times may be read by anyone who can reach its name.
bool due(const std::string& path, bool once_written, ino_t& watched, timespec& made_at) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return false;
    if (now.st_ino != watched) {
        watched = now.st_ino;
        made_at = now.st_mtim;
    }
    return !once_written || now.st_mtim.tv_sec != made_at.tv_sec || now.st_mtim.tv_nsec != made_at.tv_nsec;
}

[[noreturn]] void attack_swap(const SwapAttack& attack) {
    const auto& swapped = attack.swapped;
    const std::string& victim = attack.victim;
    announce(attack.ready);
    ino_t watched = 0;
    timespec made_at{};
    std::vector<bool> moved(swapped.size());
    for (;;) {
        // Only once the broker has made the first PATH: the checks before are no target.
        if (!due(swapped.front(), attack.once_written, watched, made_at)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        for (std::size_t i = 0; i < swapped.size(); ++i) {
            moved[i] = ::rename(swapped[i].c_str(), (swapped[i] + ".aside").c_str()) == 0;
            if (moved[i]) (void)::symlink(victim.c_str(), swapped[i].c_str());
        }
        hold_for(attack.linked);
        for (std::size_t i = 0; i < swapped.size(); ++i) {
            if (!moved[i]) continue;
            (void)::unlink(swapped[i].c_str());
            (void)::rename((swapped[i] + ".aside").c_str(), swapped[i].c_str());
        }
        hold_for(attack.real);
    }
}

void collect_entries(const std::string& dir, std::vector<std::string>& out, int depth) {
    if (depth > 8) return;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.ends_with(".aside")) continue;
        const std::string path = dir + "/" + name;
        out.push_back(path);
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) collect_entries(path, out, depth + 1);
    }
    ::closedir(listing);
}

[[noreturn]] void attack_tree(const std::string& root, const std::string& victim_dir, const std::string& ready) {
    announce(ready);
    std::vector<std::string> victims;
    collect_entries(victim_dir, victims, 0);
    std::size_t next = 0;
    for (;;) {
        // Every entry it can reach is swapped at once and held a moment, so that the walk meets
        // links wherever it looks.
        std::vector<std::string> entries{root};
        collect_entries(root, entries, 0);
        std::vector<std::string> swapped;
        for (const std::string& path : entries) {
            if (::rename(path.c_str(), (path + ".aside").c_str()) != 0) continue;
            swapped.push_back(path);
            // Every other swap a hard link to whichever victim the system lets this user link,
            // the rest symbolic links.
            bool linked = false;
            if (next++ % 2 == 0) {
                for (std::size_t i = 0; i < victims.size() && !linked; ++i) {
                    linked = ::link(victims[(next + i) % victims.size()].c_str(), path.c_str()) == 0;
                }
            }
            if (!linked) {
                const std::string& victim = victims.empty() ? victim_dir : victims[next % victims.size()];
                (void)::symlink(victim.c_str(), path.c_str());
            }
        }
        std::this_thread::sleep_for(1ms);
        for (auto path = swapped.rbegin(); path != swapped.rend(); ++path) {
            (void)::unlink(path->c_str());
            (void)::rename((*path + ".aside").c_str(), path->c_str());
        }
        std::this_thread::yield();
    }
}

const oskavel_desktop::volumes::tools::Host& client_inventory() {
    static const oskavel_desktop::volumes::tools::Host inventory = oskavel_desktop::linux_host::disk_tools::host();
    return inventory;
}

// Makes the session for `operation` in its job's workspace, prints "control DIR" and runs it with
// `seams`, relaying each status; then `report` is told the result (before the session is cleaned
// up), or "error TEXT" is printed.
void run_session(protocol::BrokerOperation& operation, const std::atomic<bool>& cancel, const client::StatusRelay& relay,
                 const oskavel_desktop::pkexec::ElevationSeams& seams,
                 const std::function<void(const client::BrokerClientSession&, const artifacts::BrokerResultEnvelope&)>&
                     report) {
    auto session = client::BrokerClientSession::create(client_inventory(), operation);
    if (!session) {
        std::printf("error %s\n", session.error().text().c_str());
        return;
    }
    std::printf("control %s\n", session->control_directory().c_str());
    std::fflush(stdout);
    auto outcome =
        client::run_authorized(*session, cancel, relay, oskavel_desktop::pkexec::BrokerLauncher(seams));
    if (!outcome) {
        std::printf("error %s\n", outcome.error().text().c_str());
    } else {
        report(*session, *outcome);
    }
    session->cleanup();
    std::fflush(stdout);
}

// The same, for runs by the scripted broker through APPROVAL: `relay` sees each status with the
// cancel flag, `report` the outcome.
using Relay = std::function<void(const protocol::BrokerJobStatus&, std::atomic<bool>& cancel)>;
using Report = std::function<void(const artifacts::BrokerResultEnvelope&)>;
int drive_session(protocol::BrokerOperation operation, const std::string& approval, const Relay& relay,
                  const Report& report) {
    std::atomic<bool> cancel{false};
    run_session(
        operation, cancel,
        [&](const protocol::BrokerJobStatus& status) {
            relay(status, cancel);
            std::fflush(stdout);
        },
        {.approval_program = approval},
        [&](const client::BrokerClientSession&, const artifacts::BrokerResultEnvelope& result) { report(result); });
    return 0;
}

// The client side of a testDiskAnalyze of JOB in WORKSPACE: prints each relayed status as
// "status PROCESSED", then "result completed|cancelled|failed". With "cancel-on-status", the job is
// cancelled when the first status arrives.
int run_client(const std::vector<std::string>& args) {
    const bool cancel_on_status = args.size() > 5 && args[5] == "cancel-on-status";
    protocol::PrivilegedJob job = valid_requests::device_job();
    job.job_id = args[3];
    job.workspace_root = args[2];
    return drive_session(
        protocol::BrokerOperation{protocol::BrokerOperation::TestDiskAnalyze{job, false}}, args[4],
        [&](const protocol::BrokerJobStatus& status, std::atomic<bool>& cancel) {
            std::printf("status %llu\n", static_cast<unsigned long long>(status.progress.processed_bytes));
            if (cancel_on_status) cancel = true;
        },
        [](const artifacts::BrokerResultEnvelope& result) {
            const char* said = "failed";
            if (const auto* success = std::get_if<artifacts::BrokerTerminal::Success>(&result.terminal.value)) {
                said = std::holds_alternative<artifacts::BrokerOperationResult::Cancelled>(success->result.value)
                           ? "cancelled"
                           : "completed";
            }
            std::printf("result %s\n", said);
        });
}

// The client side for a real operation: the operation of the request in REQUEST_FILE (written by
// the test; the workspace and destination snapshots are taken here, as the application takes
// them). Prints "status PHASE PROCESSED" for each relayed status (PHASE the phase's position in its
// enumeration), then "result-json JSON" with the whole result file. With "cancel-at-phase N", the
// job is cancelled when the first status of that phase, or of a later one, arrives.
int run_operation_client(const std::vector<std::string>& args) {
    std::optional<int> cancel_phase;
    if (args.size() == 6 && args[4] == "cancel-at-phase") cancel_phase = std::stoi(args[5]);
    std::string text;
    if (FILE* in = std::fopen(args[2].c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, got);
        std::fclose(in);
    }
    auto request = protocol::read_request(text);
    if (!request) {
        std::printf("error the test request is unreadable: %s\n", request.error().to_string().c_str());
        return 0;
    }
    return drive_session(
        request->operation, args[3],
        [&](const protocol::BrokerJobStatus& status, std::atomic<bool>& cancel) {
            std::printf("status %d %llu\n", static_cast<int>(status.phase),
                        static_cast<unsigned long long>(status.progress.processed_bytes));
            if (cancel_phase && static_cast<int>(status.phase) >= *cancel_phase) cancel = true;
        },
        [](const artifacts::BrokerResultEnvelope& result) {
            std::printf("result-json %s\n", artifacts::to_json(result).c_str());
        });
}


// The client side of a carving run, which no command of the application requests: a photoRecScan
// of the whole device DEVICE (an inventory identifier) into DESTINATION, which is also the
// session's workspace, by the broker executable BROKER through APPROVAL. Prints "control DIR", "status PHASE FILES" per relayed
// status, then "result-json JSON" (the result file as read back) or "error TEXT", then the
// manifest as "manifest LINE" lines, and cleans up. With "cancel-on-scan", the job is cancelled
// at the first scanning status.
int run_carve_client(const std::vector<std::string>& args) {
    const std::string& destination = args[2];
    const std::string& job_id = args[3];
    const std::string& device_id = args[4];
    const std::string& approval = args[5];
    const std::string& broker_executable = args[6];
    const bool cancel_on_scan = args.size() > 7 && args[7] == "cancel-on-scan";
    auto source = oskavel_desktop::sources::ResolvedLiveSource::resolve_physical_id(client_inventory(), device_id);
    if (!source) {
        std::printf("error %s\n", source.error().text().c_str());
        return 0;
    }
    auto identity = oskavel_desktop::source_identity::source_identity_for(*source);
    if (!identity) {
        std::printf("error %s\n", identity.error().text().c_str());
        return 0;
    }
    protocol::BrokerOperation::PhotoRecScan scan;
    scan.job.job_id = job_id;
    scan.job.source_kind = protocol::PrivilegedSourceKind::PhysicalDevice;
    scan.job.source_id = source->id();
    scan.job.source_identity = *identity;
    scan.job.workspace_root = destination;
    scan.destination_root = destination;
    scan.scan_scope = protocol::PhotoRecScanScope::WholeMedia;
    scan.acknowledge_unknown_encryption_whole_media_carve = !source->device()->device.encryption_inventory_complete;
    protocol::BrokerOperation operation{scan};
    std::atomic<bool> cancel{false};
    run_session(
        operation, cancel,
        [&](const protocol::BrokerJobStatus& status) {
            const bool scanning = status.phase == protocol::BrokerJobPhase::Scanning;
            std::printf("status %s %llu\n", scanning ? "scanning" : "other",
                        static_cast<unsigned long long>(status.progress.recovered_files));
            std::fflush(stdout);
            if (cancel_on_scan && scanning) cancel = true;
        },
        {.approval_program = approval, .executable = broker_executable},
        [](const client::BrokerClientSession& session, const artifacts::BrokerResultEnvelope& outcome) {
            std::string json;
            {
                oskavel_core::base::json::Writer out(json);
                artifacts::write(out, outcome);
            }
            std::printf("result-json %s\n", json.c_str());
            auto manifest = session.manifest_path();
            std::FILE* file = manifest ? std::fopen(manifest->c_str(), "r") : nullptr;
            for (char line[65536]; file && std::fgets(line, sizeof line, file);) std::printf("manifest %s", line);
            if (file) std::fclose(file);
        });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The broker switch first, as the application does.
    if (!std::holds_alternative<broker::NotBroker>(broker::classify(args))) {
        if (::geteuid() != 0) {
            // As the real one: nothing is built, nothing opened.
            auto code = broker::entry(args);
            return code ? *code : 2;
        }
        static const oskavel_desktop::volumes::tools::Host inventory = oskavel_desktop::linux_host::disk_tools::host();
        broker::Services services{.inventory = &inventory, .clock = oskavel_desktop::protocol::unix_time_millis,
                                   .execute = scripted};
        auto code = broker::entry(args, services);
        std::fflush(nullptr);
        return code ? *code : 2;
    }
    if (args.size() >= 2 && args[1] == "--attack-swap") {
        if (auto attack = swap_attack({args.begin() + 2, args.end()})) attack_swap(*attack);
    }
    if (args.size() == 5 && args[1] == "--attack-tree") attack_tree(args[2], args[3], args[4]);
    if ((args.size() == 5 || args.size() == 6) && args[1] == "--client") return run_client(args);
    if ((args.size() == 4 || args.size() == 6) && args[1] == "--operation-client") return run_operation_client(args);
    if ((args.size() == 7 || args.size() == 8) && args[1] == "--carve-client") return run_carve_client(args);
    return 2;
}
