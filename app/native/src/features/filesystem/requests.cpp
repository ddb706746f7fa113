/*
 * Reads the page's two start requests from JSON and forwards the undelete request to
 * start_undelete. Reading settles the shape only; for an undelete, the job id, candidate, paths
 * and acknowledgement are judged by start_undelete.
 */
#include "features/filesystem/requests.hpp"

#include "features/filesystem/undelete.hpp"

namespace oskavel_desktop::filesystem {

namespace json = oskavel_core::base::json;

// The result is filled in place, so the two fields read with defaulted_field begin with the
// struct's own initializers: no acknowledgement, and a thorough analysis.
json::Result<StartFilesystemAnalysisRequest> StartFilesystemAnalysisRequest::read(const json::Value& value) {
    StartFilesystemAnalysisRequest request;
    // Unlike the stored analysis record, a request may carry keys this code does not know. A
    // repeated key is still refused, because it would be unclear which value was meant.
    static constexpr json::Record kRecord{.name = "struct StartFilesystemAnalysisRequest",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Ignore,
                                          .optional_trailing_values = true};
    auto read = json::read_record(
        value, kRecord,
        {json::field("source", request.source, sources::RecoverySourceRef::read),
         json::field("workspacePath", request.workspace_path),
         json::defaulted_field("acknowledgeSystemVolumeRisk", request.acknowledge_system_volume_risk),
         json::defaulted_field("thorough", request.thorough)});
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

// A successful read does not mean that the analysis or the candidate exists. Both ids are plain
// strings until start_undelete looks them up in the catalog and in the loaded analysis.
json::Result<StartFilesystemUndeleteRequest> StartFilesystemUndeleteRequest::read(const json::Value& value) {
    StartFilesystemUndeleteRequest request;
    static constexpr json::Record kRecord{.name = "struct StartFilesystemUndeleteRequest",
                                          .duplicates = json::Duplicates::Refuse,
                                          .unknown_keys = json::UnknownKeys::Ignore,
                                          .optional_trailing_values = true};
    auto read = json::read_record(
        value, kRecord,
        {json::field("analysisJobId", request.analysis_job_id), json::field("candidateId", request.candidate_id),
         json::field("destinationPath", request.destination_path), json::field("workspacePath", request.workspace_path),
         json::defaulted_field("acknowledgeSystemVolumeRisk", request.acknowledge_system_volume_risk)});
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

// Mind the argument order: the host comes before the state here and after it in start_undelete.
errors::Result<std::string> start_filesystem_undelete_inner(const host::AppHandle& app,
                                                            const volumes::tools::Host& host,
                                                            const state::AppState& state,
                                                            const StartFilesystemUndeleteRequest& request,
                                                            const UndeleteSeam& seam) {
    return start_undelete(app, state, host, request, seam);
}

}  // namespace oskavel_desktop::filesystem
