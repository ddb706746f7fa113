// Requests and statuses that pass every check, one per operation and event kind, for tests that
// change one value and look at the first failure.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "records/protocol/errors.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::protocol {
// Failures print as their display text and kind.
inline void PrintTo(const ProtocolError& error, std::ostream* out) {
    *out << "[" << static_cast<int>(error.kind) << "] " << error.to_string();
}
}  // namespace oskavel_desktop::protocol

namespace valid_requests {

namespace protocol = oskavel_desktop::protocol;

// Fixed so that results do not vary between runs. request() derives its expiry from it and the
// Status event carries it, so a test that validates at a given time should pass this same value.
inline constexpr std::uint64_t kNow = 1765548000000;
inline const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
inline const std::string kSourceMedia = "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304";
inline const std::string kWorkspaceMedia = "52d65e1b6e2419991e11fd4eb9d57c674d2c20b577e80d1e0d94bc71af3ae994";
// 64 lowercase hexadecimal characters, the strictest form the digest checks accept. The validator
// tests build their bad digests from it by cutting, extending or changing case, so a replacement
// must keep that length and case.
inline const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// It is 62,500,000 sectors of 512 bytes. device_job() binds it as the medium's capacity and
// acquire() sends it as the source capacity, so the two agree until a test changes one.
inline constexpr std::uint64_t kDiskCapacity = 32'000'000'000;  // a multiple of 512

// The path is the only part that varies, so workspace and destination snapshots share one
// directory, medium and volume. That medium differs from kSourceMedia, which keeps the output off
// the disk being read. Both capacities must stay above zero to pass validation.
inline protocol::PrivilegedWorkspaceIdentity snapshot(std::string path) {
    return {std::move(path), "0000000001000004:0000000000001234", kWorkspaceMedia, 500107862016,
            "0A1B2C3D-4E5F-6071-8293-a4b5c6d7e8f9", 494384795648};
}

// Some values appear twice and have to be changed together: the source id matches the backing
// device in the identity, and the workspace root matches the path in its snapshot.
inline protocol::PrivilegedJob device_job() {
    return {
        .job_id = "job-1",
        .source_kind = protocol::PrivilegedSourceKind::PhysicalDevice,
        .source_id = "macos:disk4",
        .source_identity = {"macos:disk4", kDiskCapacity, kSourceMedia, std::nullopt},
        .workspace_root = "/Volumes/Work",
        .workspace_identity = snapshot("/Volumes/Work"),
        .system_volume_acknowledged = false,
    };
}

// The source id now names the volume, while the identity keeps "macos:disk4", the disk behind it,
// along with that disk's capacity and media identity.
inline protocol::PrivilegedJob volume_job() {
    protocol::PrivilegedJob job = device_job();
    job.source_kind = protocol::PrivilegedSourceKind::LogicalVolume;
    job.source_id = "macos:disk4s1";
    job.source_identity.volume_uuid = "6E1F2A3B-0000-4C5D-8E9F-0123456789AB";
    return job;
}

// The expiry lies 60'000 after kNow, so the request is still current when it is validated at kNow.
inline protocol::BrokerRequestEnvelope request(protocol::BrokerOperation operation) {
    return {protocol::BROKER_PROTOCOL_VERSION, "request-1", kNow + 60'000, {kToken}, std::move(operation)};
}

// The capacity is kDiskCapacity whatever job is given. A caller that binds another identity or
// images a smaller volume must set source_capacity_bytes itself. The destination path is repeated
// inside its snapshot, so change both together.
inline protocol::BrokerOperation::AcquireImage acquire(protocol::PrivilegedJob job) {
    return {job, "/Volumes/Out", snapshot("/Volumes/Out"), kDiskCapacity, false, "unix:1000009:77", kDigest, false};
}

inline protocol::BrokerOperation::PhotoRecScan photorec(protocol::PrivilegedJob job, protocol::PhotoRecScanScope scope) {
    return {job, "/Volumes/Out", snapshot("/Volumes/Out"), scope, false,
            {protocol::PhotoRecFormatSelection::Explicit{{"jpg", "png"}}}};
}

// The earlier job's id, "job-0", differs from "job-1", the id of the job being requested.
inline protocol::BrokerOperation::TestDiskUndelete undelete() {
    return {device_job(), "job-0", "testdisk-2048-16384", kDigest, "/Volumes/Out", snapshot("/Volumes/Out")};
}

// Each call builds fresh envelopes, so a test can alter one without affecting another. The
// PhotoRec entry uses the volume job, so both source kinds are covered.
inline std::vector<protocol::BrokerRequestEnvelope> every_operation() {
    using Op = protocol::BrokerOperation;
    return {
        request({acquire(device_job())}),
        request({photorec(volume_job(), protocol::PhotoRecScanScope::DeletedSpace)}),
        request({Op::TestDiskAnalyze{device_job(), true}}),
        request({undelete()}),
        request({Op::Cancel{"job-1"}}),
    };
}

// The request id is the one request() uses, so a status made here matches a request made there.
inline protocol::BrokerEventEnvelope status(protocol::BrokerEvent event) {
    return {protocol::BROKER_PROTOCOL_VERSION, "request-1", std::move(event)};
}

inline protocol::BrokerArtifactDto artifact() {
    return {protocol::BrokerArtifactKind::RecoveryManifest, "manifests/recovered-files.jsonl", 12, kDigest};
}

inline std::vector<protocol::BrokerEventEnvelope> every_event() {
    using Ev = protocol::BrokerEvent;
    return {
        status({Ev::Status{{"job-1", protocol::BrokerJobState::Running, protocol::BrokerJobPhase::Scanning,
                            {1024, 4096, 3, 5000, "Scanning"}, kNow}}}),
        status({Ev::ArtifactReady{"job-1", artifact()}}),
        status({Ev::Completed{"job-1", {4096, 3, artifact()}}}),
        status({Ev::Failed{"job-1", {protocol::BrokerErrorCode::SourceChanged, "The source changed.", false,
                                     "operation.job.sourceIdentity"}}}),
    };
}

}  // namespace valid_requests
