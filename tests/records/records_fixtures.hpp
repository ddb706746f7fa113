// One request per operation, one status per event kind and one result per outcome, each as a record
// and as the exact bytes it is written as.
#pragma once

#include <string>
#include <vector>

#include "records/artifacts.hpp"
#include "records/protocol/records.hpp"

namespace protocol_fixtures {

namespace protocol = oskavel_desktop::protocol;
namespace artifacts = oskavel_desktop::artifacts;
namespace testdisk = oskavel_core::engines::testdisk;

// The tests go both ways: the record must write exactly these bytes, and the bytes must read back
// as an equal record. The whole string is compared, so key order, spacing and explicit nulls
// count. A change to a record needs the same change made by hand in its bytes.
template <typename Record>
struct Golden {
    std::string name;
    Record record;
    std::string bytes;
};

// The JSON of job(), shared by four request rows, so an edit here reaches each of them. An unset
// volumeUuid is written as null instead of being left out.
inline const std::string kJob =
    R"({"jobId":"job-1","sourceKind":"physicalDevice","sourceId":"disk4","sourceIdentity":{"backingDeviceId":)"
    R"("macos:disk4","capacityBytes":32000000000,"mediaIdentity":"m1","volumeUuid":null},"workspaceRoot":"/w",)"
    R"("workspaceIdentity":{"canonicalPath":"/w","directoryIdentity":"0000000001000004:0000000000001234",)"
    R"("mediaIdentity":"m2","mediaCapacityBytes":500107862016,"volumeUuid":"U2","volumeCapacityBytes":494384795648},)"
    R"("systemVolumeAcknowledged":false})";
// The JSON of volume_job(), which takes the branches job() does not: a volumeUuid that is set, a
// whole workspaceIdentity that is null, and an acknowledgement that is true.
inline const std::string kVolumeJob =
    R"({"jobId":"job-2","sourceKind":"logicalVolume","sourceId":"disk4s1","sourceIdentity":{"backingDeviceId":)"
    R"("macos:disk4","capacityBytes":1000,"mediaIdentity":"m1","volumeUuid":"U1"},"workspaceRoot":"/w",)"
    R"("workspaceIdentity":null,"systemVolumeAcknowledged":true})";
// The JSON of destination(). It has the keys of workspaceIdentity in kJob because both are a
// PrivilegedWorkspaceIdentity; a new member there changes both strings.
inline const std::string kDestination =
    R"({"canonicalPath":"/Volumes/Out","directoryIdentity":"0000000001000009:0000000000000002","mediaIdentity":"m3",)"
    R"("mediaCapacityBytes":64000000000,"volumeUuid":"U3","volumeCapacityBytes":63999000000})";
// Stops right after the operation key with the envelope object still open. A row appends the
// operation and one more brace: the cancel row ends in two, closing the operation and then the
// envelope. The values must match those in request().
inline const std::string kRequestHead =
    R"({"protocolVersion":6,"requestId":"request-0123456789abcdef01234567","expiresAtUnixMs":1765548000000,)"
    R"("auth":{"tokenHex":"t0"},"operation":)";
// Has no expiry and no auth, unlike a request. A row appends the event object and the brace that
// closes the envelope.
inline const std::string kStatusHead = R"({"protocolVersion":6,"requestId":"request-0123456789abcdef01234567","event":)";
inline const std::string kResultHead =
    R"({"protocolVersion":6,"requestId":"request-0123456789abcdef01234567","terminal":)";

// Must stay equal to kJob. The two identities are filled by position and hold several strings, so
// two swapped values would still compile and only the byte comparison would show it.
inline protocol::PrivilegedJob job() {
    return {
        .job_id = "job-1",
        .source_kind = protocol::PrivilegedSourceKind::PhysicalDevice,
        .source_id = "disk4",
        .source_identity = {"macos:disk4", 32000000000, "m1", std::nullopt},
        .workspace_root = "/w",
        .workspace_identity = protocol::PrivilegedWorkspaceIdentity{"/w", "0000000001000004:0000000000001234", "m2",
                                                                    500107862016, "U2", 494384795648},
        .system_volume_acknowledged = false,
    };
}

inline protocol::PrivilegedJob volume_job() {
    return {
        .job_id = "job-2",
        .source_kind = protocol::PrivilegedSourceKind::LogicalVolume,
        .source_id = "disk4s1",
        .source_identity = {"macos:disk4", 1000, "m1", "U1"},
        .workspace_root = "/w",
        .workspace_identity = std::nullopt,
        .system_volume_acknowledged = true,
    };
}

// Filled by position. The two capacities differ, 64000000000 for the medium and 63999000000 for
// the volume, so writing one for the other changes the bytes.
inline protocol::PrivilegedWorkspaceIdentity destination() {
    return {"/Volumes/Out", "0000000001000009:0000000000000002", "m3", 64000000000, "U3", 63999000000};
}

// Repeats the values of kRequestHead, so the two change together. The token t0 is far shorter than
// the 64 hexadecimal digits validate_at asks for: these envelopes are for writing and reading, not
// for validation.
inline protocol::BrokerRequestEnvelope request(protocol::BrokerOperation operation) {
    return {6, "request-0123456789abcdef01234567", 1765548000000, {"t0"}, std::move(operation)};
}

// photoRecScan has two rows because its format selection has two shapes: allSupported writes the
// mode alone, explicit adds formatIds. The pair also covers both job kinds and a
// destinationIdentity that is null or present.
inline std::vector<Golden<protocol::BrokerRequestEnvelope>> requests() {
    using Op = protocol::BrokerOperation;
    // Each row ends with the braces its nesting needs. The all-formats row closes three objects,
    // formatSelection, operation and envelope, while testDiskAnalyze, whose last value is a plain
    // boolean, closes two.
    return {
        {"acquireImage",
         request({Op::AcquireImage{job(), "/Volumes/Out", destination(), 32000000000, true, "unix:1000009:77", "fp-1",
                                   false}}),
         kRequestHead + R"({"kind":"acquireImage","job":)" + kJob +
             R"(,"destinationRoot":"/Volumes/Out","destinationIdentity":)" + kDestination +
             R"(,"sourceCapacityBytes":32000000000,"resume":true,"artifactIdentity":"unix:1000009:77",)"
             R"("sourceFingerprint":"fp-1","acknowledgeUnknownEncryptionWholeMediaCarve":false}})"},
        {"photoRecScan all formats",
         request({Op::PhotoRecScan{volume_job(), "/Volumes/Out", std::nullopt, protocol::PhotoRecScanScope::DeletedSpace,
                                   true, {protocol::PhotoRecFormatSelection::AllSupported{}}}}),
         kRequestHead + R"({"kind":"photoRecScan","job":)" + kVolumeJob +
             R"(,"destinationRoot":"/Volumes/Out","destinationIdentity":null,"scanScope":"deletedSpace",)"
             R"("acknowledgeUnknownEncryptionWholeMediaCarve":true,"formatSelection":{"mode":"allSupported"}}})"},
        {"photoRecScan chosen formats",
         request({Op::PhotoRecScan{job(), "/Volumes/Out", destination(), protocol::PhotoRecScanScope::WholeMedia, false,
                                   {protocol::PhotoRecFormatSelection::Explicit{{"jpg", "png"}}}}}),
         kRequestHead + R"({"kind":"photoRecScan","job":)" + kJob +
             R"(,"destinationRoot":"/Volumes/Out","destinationIdentity":)" + kDestination +
             R"(,"scanScope":"wholeMedia","acknowledgeUnknownEncryptionWholeMediaCarve":false,)"
             R"("formatSelection":{"mode":"explicit","formatIds":["jpg","png"]}}})"},
        {"testDiskAnalyze", request({Op::TestDiskAnalyze{job(), true}}),
         kRequestHead + R"({"kind":"testDiskAnalyze","job":)" + kJob + R"(,"thorough":true}})"},
        {"testDiskUndelete",
         request({Op::TestDiskUndelete{job(), "job-0", "testdisk:2048:16384", "s1", "/Volumes/Out", destination()}}),
         kRequestHead + R"({"kind":"testDiskUndelete","job":)" + kJob +
             R"(,"analysisId":"job-0","candidateId":"testdisk:2048:16384","expectedSourceSampleSha256":"s1",)"
             R"("destinationRoot":"/Volumes/Out","destinationIdentity":)" +
             kDestination + "}}"},
        {"cancel", request({Op::Cancel{"job-1"}}), kRequestHead + R"({"kind":"cancel","targetJobId":"job-1"}})"},
    };
}

inline protocol::BrokerEventEnvelope status(protocol::BrokerEvent event) {
    return {6, "request-0123456789abcdef01234567", std::move(event)};
}

// The order matters: records_test.cpp takes entry 3 as the failed event and calls std::get on it,
// which throws if another kind stands there. Add new rows after it.
inline std::vector<Golden<protocol::BrokerEventEnvelope>> statuses() {
    using Ev = protocol::BrokerEvent;
    using protocol::BrokerErrorCode;
    // The status message holds a quote and a newline, single characters in the record but
    // two-character JSON escapes in the raw string, so this row also checks escaping. The
    // completed row has an unset artifact, which must appear as null.
    return {
        {"status",
         status({Ev::Status{{"job-1", protocol::BrokerJobState::Running, protocol::BrokerJobPhase::AcquiringImage,
                             {1048576, 32000000000, 0, 61000, "Imaging \"disk4\"\n"}, 1765546200000}}}),
         kStatusHead + R"({"kind":"status","status":{"jobId":"job-1","state":"running","phase":"acquiringImage",)"
                       R"("progress":{"processedBytes":1048576,"totalBytes":32000000000,"recoveredFiles":0,)"
                       R"("estimatedRemainingMs":61000,"message":"Imaging \"disk4\"\n"},"updatedAtUnixMs":1765546200000}}})"},
        {"artifactReady",
         status({Ev::ArtifactReady{
             "job-1", {protocol::BrokerArtifactKind::RecoveryManifest, "manifests/recovered-files.jsonl", 12, "h1"}}}),
         kStatusHead + R"({"kind":"artifactReady","jobId":"job-1","artifact":{"kind":"recoveryManifest",)"
                       R"("relativePath":"manifests/recovered-files.jsonl","recordCount":12,"sha256Hex":"h1"}}})"},
        {"completed", status({Ev::Completed{"job-1", {32000000000, 12, std::nullopt}}}),
         kStatusHead + R"({"kind":"completed","jobId":"job-1","summary":{"processedBytes":32000000000,)"
                       R"("recoveredFiles":12,"artifact":null}}})"},
        {"failed",
         status({Ev::Failed{"job-1",
                            {BrokerErrorCode::SourceChanged, "The source changed.", false, "operation.job.sourceIdentity"}}}),
         kStatusHead + R"({"kind":"failed","jobId":"job-1","error":{"code":"sourceChanged","message":)"
                       R"("The source changed.","retryable":false,"field":"operation.job.sourceIdentity"}}})"},
    };
}

// The bytes of run in results(). Members that run leaves unset still appear: recoveryDestination
// as null, candidates and diagnostics as empty lists, captureTruncated as false. A plan without
// data, like search, is a bare string.
inline const std::string kRun =
    R"({"status":"completed","exitCode":0,"plan":"search","jobDirectory":"/w/job-1/analysis",)"
    R"("recoveryDestination":null,"detectedPartitionTable":"mbr","sectorSize":512,"candidates":[],"diagnostics":[],)"
    R"("captureTruncated":false})";
// The bytes of undelete_run. A plan that carries data becomes an object with one key, undeleteAll,
// around its filesystem and partition number. Here the partition table and sector size are the
// unset members, written as null.
inline const std::string kUndeleteRun =
    R"({"status":"completed","exitCode":0,"plan":{"undeleteAll":{"filesystem":"ntfs","partitionNumber":2}},)"
    R"("jobDirectory":"/w/job-1/job-3","recoveryDestination":"/Volumes/Out/Oskavel Recovery job-3",)"
    R"("detectedPartitionTable":null,"sectorSize":null,"candidates":[],"diagnostics":["NTFS undelete done"],)"
    R"("captureTruncated":false})";
inline const std::string kFingerprint =
    R"({"canonicalPath":"/dev/disk4","size":32000000000,"sampleSha256":"s1","sourceKind":"physicalDevice",)"
    R"("sourceId":"disk4","backingDeviceId":"macos:disk4","mediaIdentity":"m1"})";

inline artifacts::BrokerResultEnvelope result(artifacts::BrokerTerminal terminal) {
    return {6, "request-0123456789abcdef01234567", std::move(terminal)};
}

// Wraps an operation result in a Success terminal. That says only that the operation delivered a
// result: the cancelled scan and the failed acquisition below both travel this way, with the
// outcome in their own status.
inline artifacts::BrokerResultEnvelope success(artifacts::BrokerOperationResult operation_result) {
    return result({artifacts::BrokerTerminal::Success{std::move(operation_result)}});
}

// records_test.cpp picks entries by position: 0 acquireImage, 1 photoRecScan, 2 testDiskAnalyze, 3
// testDiskUndelete, 5 the failure. A row put in before one of these shifts it to another record,
// so new rows belong at the end.
inline std::vector<Golden<artifacts::BrokerResultEnvelope>> results() {
    using artifacts::BrokerTerminalStatus;
    testdisk::TestDiskRunResult run{.status = testdisk::TestDiskRunStatus::Completed,
                                    .exit_code = 0,
                                    .plan = {testdisk::TestDiskPlan::Search{}},
                                    .job_directory = "/w/job-1/analysis",
                                    .detected_partition_table = testdisk::TestDiskDetectedPartitionTable::Mbr,
                                    .sector_size = 512};
    testdisk::TestDiskRunResult undelete_run{
        .status = testdisk::TestDiskRunStatus::Completed,
        .exit_code = 0,
        .plan = {testdisk::TestDiskPlan::UndeleteAll{{testdisk::TestDiskUndeleteFilesystem::Ntfs, 2}}},
        .job_directory = "/w/job-1/job-3",
        .recovery_destination = "/Volumes/Out/Oskavel Recovery job-3",
        .diagnostics = {"NTFS undelete done"}};
    const artifacts::BrokerSourceFingerprint fingerprint{
        "/dev/disk4", 32000000000, "s1", protocol::PrivilegedSourceKind::PhysicalDevice, "disk4", "macos:disk4", "m1"};
    // Opens the terminal object and stops after the result key, so a success row ends in three
    // braces: result, terminal, envelope.
    const std::string success_head = R"({"kind":"success","result":)";
    // Both acquisition rows add up to the capacity of 32000000000: the completed one as
    // 31999991808 recovered plus 8192 unreadable, the failed one as 1048576 recovered plus
    // 31998951424 pending. The failed row also sets errorMessage and errorCode, which the
    // completed row writes as null.
    return {
        {"acquireImage",
         success({artifacts::BrokerAcquisitionResult{BrokerTerminalStatus::Completed, "/w/.img", "/w/.map", "unix:1:2",
                                                     "fp-1", 32000000000, 31999991808, 8192, 0, 2, std::nullopt}}),
         kResultHead + success_head +
             R"({"kind":"acquireImage","status":"completed","imagePath":"/w/.img","mapPath":"/w/.map",)"
             R"("artifactIdentity":"unix:1:2","sourceFingerprint":"fp-1","sourceCapacityBytes":32000000000,)"
             R"("recoveredBytes":31999991808,"unreadableBytes":8192,"pendingBytes":0,"pass":2,"errorMessage":null,)"
             R"("errorCode":null}}})"},
        {"photoRecScan",
         success({artifacts::BrokerPhotoRecResult{BrokerTerminalStatus::Cancelled, std::nullopt, "/Volumes/Out/recup_dir",
                                                  3, 4096, 1000, 2000, false, {"line 1", "line 2"}}}),
         kResultHead + success_head +
             R"({"kind":"photoRecScan","status":"cancelled","exitCode":null,"outputDirectory":"/Volumes/Out/recup_dir",)"
             R"("recoveredFiles":3,"recoveredBytes":4096,"processedBytes":1000,"sourceSize":2000,)"
             R"("scannedWholeVolume":false,"diagnostics":["line 1","line 2"]}}})"},
        {"testDiskAnalyze", success({artifacts::BrokerTestDiskAnalysisResult{run, fingerprint}}),
         kResultHead + success_head + R"({"kind":"testDiskAnalyze","result":)" + kRun + R"(,"fingerprint":)" +
             kFingerprint + "}}}"},
        {"testDiskUndelete",
         success({artifacts::BrokerTestDiskUndeleteResult{undelete_run, "/Volumes/Out/Oskavel Recovery job-3"}}),
         kResultHead + success_head + R"({"kind":"testDiskUndelete","result":)" + kUndeleteRun +
             R"(,"destination":"/Volumes/Out/Oskavel Recovery job-3"}}})"},
        {"cancelled", success({artifacts::BrokerOperationResult::Cancelled{}}),
         kResultHead + success_head + R"({"kind":"cancelled"}}})"},
        {"failure",
         result({artifacts::BrokerTerminal::Failure{
             {protocol::BrokerErrorCode::PermissionDenied, "Administrator permission was denied.", true, std::nullopt}}}),
         kResultHead + R"({"kind":"failure","error":{"code":"permissionDenied","message":)"
                       R"("Administrator permission was denied.","retryable":true,"field":null}}})"},
        {"acquireImage failed",
         success({artifacts::BrokerAcquisitionResult{BrokerTerminalStatus::Failed, "/w/.img", "/w/.map", "unix:1:2",
                                                     "fp-1", 32000000000, 1048576, 0, 31998951424, 1,
                                                     "The image folder is locked", protocol::BrokerErrorCode::Io}}),
         kResultHead + success_head +
             R"({"kind":"acquireImage","status":"failed","imagePath":"/w/.img","mapPath":"/w/.map",)"
             R"("artifactIdentity":"unix:1:2","sourceFingerprint":"fp-1","sourceCapacityBytes":32000000000,)"
             R"("recoveredBytes":1048576,"unreadableBytes":0,"pendingBytes":31998951424,"pass":1,)"
             R"("errorMessage":"The image folder is locked","errorCode":"io"}}})"},
    };
}

}  // namespace protocol_fixtures
