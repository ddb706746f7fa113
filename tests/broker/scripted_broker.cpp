// The broker as tests start it: the real entry, intake, status, cancel and result code, with a
// scripted operation in place of the real one, chosen by the request's job identifier:
//   "status-N"       publishes N running statuses 10 ms apart, then completes;
//   "churn-N"        the same, but goes on through failed publications and asks for the cancel
//                    marker after each, then completes;
//   "cancel-wait"    publishes one status and polls for the cancel marker (20 s at most);
//   "result-N"       completes with a result whose file is exactly N bytes;
//   "handback-NAME"  hands the workspace's entry NAME back to the requester;
//   anything else    the build's own operation step.
// Built with the tests, never installed. It also plays the requester's attacks, as that user:
//   --attack-swap CONTROL VICTIM READY   moves CONTROL aside and puts a link to VICTIM in its
//                                        place, and back, until killed;
//   --attack-tree ROOT VICTIM_DIR READY  swaps every entry it can reach below ROOT (and ROOT
//                                        itself) for links to the files in VICTIM_DIR, and back,
//                                        until killed.
// An attack first creates the file READY, so that the test knows it runs, and as whom.
//   --client WORKSPACE JOB APPROVAL [cancel-on-status]   the application's side of a run (below).
//   --operation-client REQUEST APPROVAL [cancel-at-phase N]   the same for the operation of the
//                                        request file REQUEST, printing the whole result (below).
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

#include "linux_host/disk_tools.hpp"
#include "privileged/broker.hpp"
#include "privileged/broker_context.hpp"
#include "privileged/client.hpp"
#include "privileged/protocol/errors.hpp"
#include "protocol/valid_requests.hpp"

namespace {

namespace broker = oskavel_desktop::privileged::broker;
namespace artifacts = oskavel_desktop::privileged::artifacts;
namespace protocol = oskavel_desktop::privileged::protocol;
namespace client = oskavel_desktop::privileged::client;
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
    if (job == "cancel-wait") {
        if (auto published = publish(0); !published) return std::unexpected(published.error());
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (context.cancelled()) return artifacts::BrokerOperationResult{artifacts::BrokerOperationResult::Cancelled{}};
            std::this_thread::sleep_for(20ms);
        }
        return std::unexpected(broker::BrokerFailure::make(protocol::BrokerErrorCode::Internal, "No cancel arrived"));
    }
    if (job.starts_with("result-")) return padded_to(context, number_after(job, "result-"));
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

[[noreturn]] void attack_swap(const std::string& control, const std::string& victim, const std::string& ready) {
    announce(ready);
    const std::string aside = control + ".aside";
    for (;;) {
        if (::rename(control.c_str(), aside.c_str()) == 0) {
            (void)::symlink(victim.c_str(), control.c_str());
            std::this_thread::yield();
            (void)::unlink(control.c_str());
            (void)::rename(aside.c_str(), control.c_str());
        }
        std::this_thread::yield();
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

// Makes the session for `operation` as the application's job thread would, prints "control PATH",
// runs it through APPROVAL (the prompt's stand-in; root starts this executable directly) with
// `relay` seeing each status and the cancel flag, prints what `report` makes of the outcome, and
// cleans up.
using Relay = std::function<void(const protocol::BrokerJobStatus&, std::atomic<bool>& cancel)>;
using Report = std::function<void(const artifacts::BrokerResultEnvelope&)>;
int drive_session(protocol::BrokerOperation operation, const std::string& approval, const Relay& relay,
                  const Report& report) {
    static const oskavel_desktop::volumes::tools::Host inventory = oskavel_desktop::linux_host::disk_tools::host();
    auto session = client::BrokerClientSession::create(inventory, operation);
    if (!session) {
        std::printf("error %s\n", session.error().c_str());
        return 0;
    }
    std::printf("control %s\n", session->control_directory().c_str());
    std::fflush(stdout);
    std::atomic<bool> cancel{false};
    auto outcome = client::run_authorized(
        *session, cancel,
        [&](const protocol::BrokerJobStatus& status) {
            relay(status, cancel);
            std::fflush(stdout);
        },
        oskavel_desktop::privileged::macos::BrokerLauncher({.approval_program = approval}));
    if (!outcome) {
        std::printf("error %s\n", outcome.error().c_str());
    } else {
        report(*outcome);
    }
    session->cleanup();
    std::fflush(stdout);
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
// job is cancelled when the first status of that phase arrives.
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
            if (cancel_phase && static_cast<int>(status.phase) == *cancel_phase) cancel = true;
        },
        [](const artifacts::BrokerResultEnvelope& result) {
            std::printf("result-json %s\n", artifacts::to_json(result).c_str());
        });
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
        broker::Services services{.inventory = &inventory, .clock = oskavel_desktop::privileged::client::unix_time_millis,
                                   .execute = scripted};
        auto code = broker::entry(args, services);
        std::fflush(nullptr);
        return code ? *code : 2;
    }
    if (args.size() == 5 && args[1] == "--attack-swap") attack_swap(args[2], args[3], args[4]);
    if (args.size() == 5 && args[1] == "--attack-tree") attack_tree(args[2], args[3], args[4]);
    if ((args.size() == 5 || args.size() == 6) && args[1] == "--client") return run_client(args);
    if ((args.size() == 4 || args.size() == 6) && args[1] == "--operation-client") return run_operation_client(args);
    return 2;
}
