// Where an analysis keeps its files: the analysis root of a job (the application's jobs directory
// for a disk image, the user's workspace on another drive for a live disk), the job's directory
// under it resolved without escaping it, and the checks that keep a workspace off the source disk.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/errors.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::catalog {
struct JobSummary;
}
namespace oskavel_desktop::sources {
class ResolvedLiveSource;
}

namespace oskavel_desktop::filesystem {

class StoredFilesystemAnalysis;

// A workspace problem the user can mend by choosing the workspace again.
errors::Failure workspace_unavailable(std::string_view message);

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_analysis_job_id(std::string_view job_id);

errors::Result<std::string> analysis_root_for_job(const std::string& jobs_dir,
                                                  const catalog::JobSummary& job);
errors::Result<std::string> validated_external_workspace(const volumes::tools::Host& host,
                                                         const std::string& path,
                                                         const sources::ResolvedLiveSource& source);
errors::Result<std::string> validated_analysis_job_directory(const std::string& root,
                                                             std::string_view job_id);
errors::Result<bool> path_is_on_source_device(const volumes::tools::Host& host, const std::string& path,
                                              const sources::ResolvedLiveSource& source);
errors::Result<void> verify_analysis_workspace_is_separate(const volumes::tools::Host& host,
                                                           const std::string& workspace,
                                                           const sources::ResolvedLiveSource& source);
// Saves a reselected workspace as the job's and caches the analysis; the catalog is written only
// when the path differs, and a poisoned cache only leaves the analysis uncached. A row still naming
// its disk by an opaque identifier takes the node of `analysis`, which must already be known to
// belong to `job`.
errors::Result<void> persist_device_analysis_workspace(const state::AppState& state,
                                                       const catalog::JobSummary& job,
                                                       const std::string& workspace,
                                                       const StoredFilesystemAnalysis& analysis);
errors::Result<void> validate_completed_analysis_job(const catalog::JobSummary& job);

}  // namespace oskavel_desktop::filesystem
