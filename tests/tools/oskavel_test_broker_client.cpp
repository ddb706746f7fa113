// The real broker with a client beside it, for end-to-end runs of the broker's TestDisk operations
// before the application has commands that ask for them. Run as the requesting user, the client
// makes the session the application would make for a listed device, starts this same executable
// as the broker through the approval program, and prints what came back; started by the approval
// program's root side with the broker switch, it is the shipped broker, unchanged.
//
//   oskavel_test_broker_client analyze APPROVAL IMAGE_NAME WORKSPACE JOB [thorough]
//   oskavel_test_broker_client undelete APPROVAL IMAGE_NAME WORKSPACE JOB ANALYSIS CANDIDATE SAMPLE DESTINATION
//
// IMAGE_NAME picks the listed device whose label names it. Prints "status PROCESSED MESSAGE" for
// every relayed status, then "result " and the result file as the broker wrote it, or "error TEXT".
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "linux_host/disk_tools.hpp"
#include "privileged/artifacts.hpp"
#include "privileged/broker.hpp"
#include "privileged/client.hpp"
#include "privileged/macos.hpp"
#include "privileged/protocol.hpp"
#include "privileged/source_identity.hpp"
#include "sources.hpp"
#include "volumes/discovery.hpp"

namespace {

namespace broker = oskavel_desktop::privileged::broker;
namespace client = oskavel_desktop::privileged::client;
namespace protocol = oskavel_desktop::privileged::protocol;

int fail(const std::string& text) {
    std::printf("error %s\n", text.c_str());
    return 0;
}

int run_client(const std::vector<std::string>& args) {
    const bool analyze = args[1] == "analyze" && (args.size() == 6 || (args.size() == 7 && args[6] == "thorough"));
    const bool undelete = args[1] == "undelete" && args.size() == 10;
    if (!analyze && !undelete) return 2;
    const std::string& approval = args[2];
    static const oskavel_desktop::volumes::tools::Host inventory = oskavel_desktop::linux_host::disk_tools::host();

    auto devices = oskavel_desktop::volumes::platform::list_discovered_devices(inventory);
    if (!devices) return fail(devices.error().message);
    std::optional<oskavel_desktop::sources::ResolvedLiveSource> source;
    for (auto& device : *devices) {
        if (device.device.label.find(args[3]) != std::string::npos) source.emplace(std::move(device));
    }
    if (!source) return fail("no listed device is named after " + args[3]);
    auto identity = oskavel_desktop::privileged::source_identity_for(*source);
    if (!identity) return fail(identity.error());

    protocol::PrivilegedJob job;
    job.job_id = args[5];
    job.source_kind = protocol::PrivilegedSourceKind::PhysicalDevice;
    job.source_id = source->id();
    job.source_identity = std::move(*identity);
    job.workspace_root = args[4];
    protocol::BrokerOperation operation{protocol::BrokerOperation::TestDiskAnalyze{job, args.size() == 7}};
    if (undelete) {
        operation.value = protocol::BrokerOperation::TestDiskUndelete{job, args[6], args[7], args[8], args[9], {}};
    }

    auto session = client::BrokerClientSession::create(inventory, operation);
    if (!session) return fail(session.error());
    std::atomic<bool> cancel{false};
    auto outcome = client::run_authorized(
        *session, cancel,
        [](const protocol::BrokerJobStatus& status) {
            std::printf("status %llu %s\n", static_cast<unsigned long long>(status.progress.processed_bytes),
                        status.progress.message.value_or("").c_str());
            std::fflush(stdout);
        },
        oskavel_desktop::privileged::macos::BrokerLauncher({.approval_program = approval}));
    session->cleanup();
    if (!outcome) return fail(outcome.error());
    std::printf("result %s\n", oskavel_desktop::privileged::artifacts::to_json(*outcome).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (auto code = broker::entry(args)) {
        std::fflush(nullptr);
        return *code;
    }
    if (args.size() < 6) return 2;
    return run_client(args);
}
