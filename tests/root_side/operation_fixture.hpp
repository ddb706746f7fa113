// What the tests of the broker's operations share when they run one in the test process, as root:
// the source on a loop device of its own, the requester's directories on a work disk mounted for
// the test, the broker context over the control directory, the request, and the result record.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/paths.hpp"
#include "domain/destinations.hpp"
#include "domain/source_identity.hpp"
#include "domain/sources.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "records/protocol/errors.hpp"
#include "root_side/broker.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/broker_fixture.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace operation_fixture {

namespace artifacts = oskavel_desktop::artifacts;
namespace broker = oskavel_desktop::broker;
namespace destinations = oskavel_desktop::destinations;
namespace protocol = oskavel_desktop::protocol;
namespace sources = oskavel_desktop::sources;
namespace support = oskavel_tests::loop_devices;
namespace volumes = oskavel_desktop::volumes;
using broker_fixture::expect_requesters;
using broker_fixture::kRequester;
using protocol::BrokerErrorCode;

inline constexpr const char* kRequestId = "request-0123456789abcdef01234567";
inline constexpr const char* kControlName = ".oskavel-broker-0123456789abcdef01234567";

// A new directory of the requester's at `path` with `mode`; a fatal failure when it cannot be made
// so, since nothing the test does afterwards would mean anything.
inline void make_requesters_directory(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), kRequester, kRequester), 0) << path;
}

// The device the inventory lists with `label` in its name, or none (a test failure).
inline std::optional<sources::ResolvedLiveSource> listed_device(const volumes::tools::Host& host,
                                                                const std::string& label) {
    auto listed = support::device_labelled(host, label);
    if (!listed) {
        ADD_FAILURE() << listed.error();
        return std::nullopt;
    }
    return std::move(*listed);
}

// The result record of the kind `Record` an operation succeeded with.
template <typename Record>
Record record_of(const broker::OperationOutcome& outcome) {
    EXPECT_TRUE(outcome) << outcome.error().message;
    if (!outcome) return {};
    const auto* record = std::get_if<Record>(&outcome->value);
    EXPECT_TRUE(record);
    return record ? *record : Record{};
}

inline struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// A refusal by the broker: its text, code and whether it may be retried; `what` names the case.
template <typename Outcome>
void expect_refused(const Outcome& outcome, std::string_view message, BrokerErrorCode code, bool retryable,
                    std::string_view what = {}) {
    ASSERT_FALSE(outcome) << what << " expected: " << message;
    EXPECT_EQ(outcome.error().message, message) << what;
    EXPECT_EQ(outcome.error().code, code) << what << ": " << message;
    EXPECT_EQ(outcome.error().retryable, retryable) << what << ": " << message;
}

// A check of the fresh source on the case `what`: passed where `refused` is none, otherwise
// refused with that text and `code`, for good.
template <typename Checked>
void expect_verdict(const Checked& checked, const char* refused, BrokerErrorCode code, std::string_view what) {
    if (!refused) {
        EXPECT_TRUE(checked) << what << ": " << checked.error().message;
        return;
    }
    expect_refused(checked, refused, code, false, what);
}

// One operation run in the test process: the source's loop device, the requester's root and
// control directories on a work disk of its own, and the broker context over the control
// directory, whose steady clock the test moves on. Each operation's fixture makes its source and
// takes these steps in the order it needs (each under ASSERT_NO_FATAL_FAILURE).
class OperationTest : public ::testing::Test {
protected:
    void attach_source(const std::string& image, support::LoopDevice::Options options) {
        auto attached = support::LoopDevice::attach(image, options);
        ASSERT_TRUE(attached) << attached.error();
        source_loop.emplace(std::move(*attached));
    }

    // An ext4 filesystem of `bytes` on a loop device, mounted at `mount_dir` in the scratch
    // directory, which the requester can then reach.
    void mount_work_disk(std::uint64_t bytes, const std::string& label) {
        auto disk = support::ext4_disk(scratch.path() + "/work.img", bytes, label);
        ASSERT_TRUE(disk) << disk.error();
        work_loop.emplace(std::move(*disk));
        auto mounted = support::Mounted::mount(work_loop->node(), scratch.mkdirs("work"));
        ASSERT_TRUE(mounted) << mounted.error();
        work_mount.emplace(std::move(*mounted));
        ::chmod(scratch.path().c_str(), 0755);
        mount_dir = oskavel_core::base::paths::canonicalize(work_mount->directory()).value();
    }

    // The root as the application pins it before it asks.
    void capture_root_identity() {
        auto identity = destinations::capture_recovery_destination_identity(host, root);
        ASSERT_TRUE(identity) << identity.error();
        root_identity = *identity;
    }

    // A context for `job_id` over the control directory, with the fixture's inventory and steady
    // clock; `parts` give the rest.
    std::unique_ptr<broker::BrokerContext> context_for(std::string job_id, broker::BrokerContext::Parts parts = {}) {
        parts.request_id = kRequestId;
        parts.job_id = std::move(job_id);
        parts.requester = {kRequester, kRequester};
        parts.inventory = &host;
        parts.steady_clock = [this] {
            if (on_clock_read) on_clock_read();
            return std::chrono::steady_clock::now() + (skew += tick);
        };
        return broker_fixture::context_over(control, std::move(parts));
    }

    // A job of `job_id` on the listed source, whose workspace is the root as pinned.
    protocol::PrivilegedJob job_on_source(const std::string& job_id) const {
        protocol::PrivilegedJob job;
        job.job_id = job_id;
        job.source_kind = protocol::PrivilegedSourceKind::PhysicalDevice;
        job.source_id = source->id();
        job.source_identity = oskavel_desktop::source_identity::source_identity_for(*source).value();
        job.workspace_root = root;
        job.workspace_identity = root_identity.protocol_snapshot().value();
        return job;
    }

    // The request for `operation` as intake hands it on.
    static protocol::BrokerRequestEnvelope request_for(protocol::BrokerOperation operation) {
        return {protocol::BROKER_PROTOCOL_VERSION, kRequestId, 0, {"token"}, std::move(operation)};
    }

    broker::OperationOutcome execute(const protocol::BrokerRequestEnvelope& envelope) {
        return broker::execute_operation(*context, envelope);
    }

    // The status last published in the control directory, or none.
    std::optional<protocol::BrokerJobStatus> published() const {
        auto published = broker_fixture::published_status(control);
        if (!published) return std::nullopt;
        return published->status;
    }

    oskavel_tests::TempDir scratch;
    std::optional<support::LoopDevice> source_loop, work_loop;
    std::optional<support::Mounted> work_mount;
    // The work disk's top, the requester's root directory and their control directory.
    std::string mount_dir, root, control;
    volumes::tools::Host host = oskavel_desktop::linux_host::disk_tools::host();
    std::optional<sources::ResolvedLiveSource> source;
    destinations::RecoveryDestinationIdentity root_identity;
    std::unique_ptr<broker::BrokerContext> context;
    // How far the broker's steady clock jumps each time it is read, and how far it has jumped.
    std::chrono::steady_clock::duration tick{}, skew{};
    // Called each time the broker reads its steady clock: once at the start of a run, then with
    // its reports.
    std::function<void()> on_clock_read;
};

// The system's tools, with an action run once, at the first call for which `when` holds; with
// `fail` set, that call answers as a tool that failed, with `start_refused` (an errno) as one the
// system would not start.
class ToolHook final : public volumes::tools::ToolRunner {
public:
    explicit ToolHook(std::shared_ptr<volumes::tools::ToolRunner> inner) : inner_(std::move(inner)) {}
    oskavel_core::base::errors::IoResult<volumes::tools::Output> run(const volumes::tools::Invocation& call) override {
        if (action && when && when(call)) {
            std::exchange(action, {})();
            if (std::exchange(fail, false)) return volumes::tools::Output{{1, std::nullopt}, {}, "unreadable volume\n"};
            if (const int refused = std::exchange(start_refused, 0)) {
                return oskavel_core::base::errors::fail_errno(refused, "spawn " + call.program);
            }
        }
        return inner_->run(call);
    }
    volumes::tools::ViewHold hold_view() override { return inner_->hold_view(); }

    std::function<bool(const volumes::tools::Invocation&)> when;
    std::function<void()> action;
    bool fail = false;
    int start_refused = 0;

private:
    std::shared_ptr<volumes::tools::ToolRunner> inner_;
};

}  // namespace operation_fixture
