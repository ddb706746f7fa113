/*
 * Decides where a filesystem analysis keeps its files, and refuses directories that fail its
 * checks. A new external workspace is checked against the source's disk, while a saved one is
 * checked again from the catalog job's record. Either yields a canonical root, under which one
 * directory per job id is then resolved. Every check reports through `std::expected` with text for
 * the user, and the first failed check ends the call. Apart from the step that records a
 * reselected workspace in the catalog and the analysis cache, nothing here changes stored state.
 */
#include "filesystem/workspace.hpp"

#include <sys/stat.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "filesystem/analysis.hpp"
#include "sources.hpp"
#include "volumes/resolution.hpp"

namespace oskavel_desktop::filesystem {

namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

namespace {

// Returning `std::unexpected` rather than a full result lets one helper serve functions whose
// success type is a string, a bool or void.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The entry's own status, a final symbolic link not followed.
errors::IoResult<struct stat> look(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errors::fail_errno(errno);
    return status;
}

// Unlike `look`, this follows a final symbolic link, so a link whose target is gone counts as a
// failure.
errors::IoResult<struct stat> look_through(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errors::fail_errno(errno);
    return status;
}

}  // namespace

// The prefix marks the refusal, so a receiver can tell it from the plain ones by how the text
// starts.
std::string workspace_unavailable(std::string_view message) {
    return std::string(kWorkspaceUnavailablePrefix) + std::string(message);
}

// The id becomes a directory name below the work root, so neither a slash nor a dot may pass:
// "job-7_a" is accepted, "../x" fails at its first character. Letters and digits are ASCII only,
// and the length must be 1 to 128 bytes.
bool is_valid_analysis_job_id(std::string_view job_id) {
    if (job_id.empty() || job_id.size() > 128) return false;
    for (char c : job_id) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!fits) return false;
    }
    return true;
}

// A "filesystem" job uses `jobs_dir` as given, without touching the disk. The device and image
// kinds use the workspace saved with the job, which must still be there and still be the same
// path.
std::expected<std::string, std::string> analysis_root_for_job(const std::string& jobs_dir,
                                                              const catalog::JobSummary& job) {
    if (job.source_kind == "filesystem") return jobs_dir;
    if (job.source_kind != "filesystem-device" && job.source_kind != "filesystem-image")
        return refuse("The catalog job is not a filesystem analysis");
    if (!job.working_output_path) return refuse("The external analysis workspace is missing; run filesystem analysis again");
    const std::string& saved = *job.working_output_path;
    if (!paths::is_absolute(saved)) return refuse("The saved live-device analysis workspace is invalid");
    auto status = look(saved);
    if (!status)
        return refuse("The external analysis workspace is unavailable; reconnect it before recovery: " + status.error().text());
    if (!S_ISDIR(status->st_mode)) return refuse("The saved live-device analysis workspace is not a safe directory");
    auto canonical = paths::canonicalize(saved);
    if (!canonical) return refuse("Could not revalidate the external analysis workspace: " + canonical.error().text());
    // `look` judges only the last component, so a link higher up shows only here. If /mnt/a has
    // become a link to /mnt/b, a saved /mnt/a/work resolves to /mnt/b/work and is refused. The
    // saved path must therefore be canonical already, as `validated_external_workspace` returns
    // it.
    if (!paths::equal(*canonical, saved))
        return refuse("The saved live-device analysis workspace changed identity; run analysis again");
    return std::move(*canonical);
}

// Returns the canonical form of the chosen directory. The link check runs on the path as given,
// because canonicalizing first would resolve a final link and hide it.
std::expected<std::string, std::string> validated_external_workspace(const volumes::tools::Host& host,
                                                                     const std::string& path,
                                                                     const sources::ResolvedLiveSource& source) {
    if (!paths::is_absolute(path)) return refuse("The filesystem-analysis workspace path must be absolute");
    auto status = look(path);
    if (!status) return refuse("Could not inspect the analysis workspace: " + status.error().text());
    if (!S_ISDIR(status->st_mode)) return refuse("Choose a real, existing directory for the analysis workspace");
    auto canonical = paths::canonicalize(path);
    if (!canonical) return refuse("Could not resolve the analysis workspace: " + canonical.error().text());
    auto on_source = path_is_on_source_device(host, *canonical, source);
    if (!on_source) return refuse(std::move(on_source.error()));
    if (*on_source) {
        return refuse(
            "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so "
            "deleted data is not overwritten");
    }
    // Opened only to prove that the directory can be read; the handle is dropped on return.
    auto listing = files::open_directory(*canonical);
    if (!listing) return refuse("Could not read the analysis workspace: " + listing.error().text());
    return std::move(*canonical);
}

// Resolves the existing directory of one job and creates nothing. The root may be reached through
// a link, as it is canonicalized first, but the job's own entry may not be one.
std::expected<std::string, std::string> validated_analysis_job_directory(const std::string& root,
                                                                         std::string_view job_id) {
    if (!is_valid_analysis_job_id(job_id)) return refuse("The filesystem analysis job id is invalid");
    auto canonical_root = paths::canonicalize(root);
    if (!canonical_root) return refuse("Could not resolve the recovery work directory: " + canonical_root.error().text());
    auto root_status = look_through(*canonical_root);
    if (!root_status) return refuse("Could not inspect the recovery work directory: " + root_status.error().text());
    if (!S_ISDIR(root_status->st_mode)) return refuse("The recovery work root is not a directory");
    const std::string joined = paths::join(*canonical_root, job_id);
    auto status = look(joined);
    if (!status) return refuse("Could not inspect the filesystem-analysis directory: " + status.error().text());
    if (!S_ISDIR(status->st_mode)) return refuse("The filesystem-analysis directory is not a safe directory");
    auto canonical = paths::canonicalize(joined);
    if (!canonical) return refuse("Could not resolve the filesystem-analysis directory: " + canonical.error().text());
    // The resolved directory must sit directly below the root: for root /work and id job-7, the
    // parent of the result has to be /work again.
    const auto parent = paths::parent(*canonical);
    if (!parent || !paths::equal(*parent, *canonical_root))
        return refuse("The filesystem-analysis directory escapes the work root");
    return std::move(*canonical);
}

// The path need not exist yet, so its nearest ancestor that can be examined stands in for it. For
// /mnt/usb/out/new with only /mnt/usb present, the loop climbs twice and asks about /mnt/usb.
std::expected<bool, std::string> path_is_on_source_device(const volumes::tools::Host& host, const std::string& path,
                                                          const sources::ResolvedLiveSource& source) {
    std::string existing = path;
    while (!look_through(existing)) {
        const auto parent = paths::parent(existing);
        if (!parent) return refuse("The selected output path has no existing parent directory");
        existing = std::string(*parent);
    }
    // A source is either a whole device or a volume, and only the accessor matching `is_device()`
    // is read.
    auto answer = source.is_device() ? volumes::destination_is_on_device(host, existing, *source.device())
                                     : volumes::destination_is_on_source(host, existing, *source.volume());
    if (!answer) return refuse(std::move(answer.error().message));
    return *answer;
}

std::expected<void, std::string> verify_analysis_workspace_is_separate(const volumes::tools::Host& host,
                                                                       const std::string& workspace,
                                                                       const sources::ResolvedLiveSource& source) {
    auto resolved = volumes::resolve_source_path(host, workspace);
    if (!resolved) {
        // The inventory's own wording would not tell the user what to do; the marker offers a new choice.
        return refuse(workspace_unavailable(
            "Oskavel could not verify that the analysis workspace is on a local physical disk"));
    }
    // Compares the locator behind the workspace's volume with the source's own. This refusal
    // carries no marker, unlike the one above.
    if (resolved->discovered_volume.backing_locator == source.native_locator())
        return refuse("The analysis workspace is on the source physical disk. Choose the original workspace on another drive");
    return {};
}

// Records the workspace with the job first and caches the analysis second, so a failed catalog
// write leaves the cache untouched.
std::expected<void, std::string> persist_device_analysis_workspace(const state::AppState& state,
                                                                   const catalog::JobSummary& job,
                                                                   const std::string& workspace,
                                                                   const StoredFilesystemAnalysis& analysis) {
    if (!text::is_valid_utf8(workspace)) return refuse("The reselected workspace path is not valid Unicode");
    // An unset saved path also differs from `workspace` and is written. The final output path is
    // passed back as it stands, since the call takes both. The catalog lock ends with this block,
    // before the cache lock is taken.
    if (job.working_output_path != workspace) {
        auto catalog = state.catalog->lock();
        if (!catalog) return refuse(std::string(state::catalog_unavailable));
        auto saved = (*catalog)->set_output_paths(job.id, workspace, job.final_output_path);
        if (!saved) return refuse(saved.error().to_string());
    }
    StoredFilesystemAnalysis copy = analysis;
    // A cache that cannot be locked is passed over and the call still succeeds, as the catalog
    // already holds the path by now.
    if (auto cache = state.filesystem_analyses->lock()) insert_analysis_cache(**cache, job.id, std::move(copy));
    return {};
}

// Accepts the same three source kinds as `analysis_root_for_job`, but only with status Ready.
std::expected<void, std::string> validate_completed_analysis_job(const catalog::JobSummary& job) {
    const bool kind = job.source_kind == "filesystem-device" || job.source_kind == "filesystem-image" ||
                      job.source_kind == "filesystem";
    if (!kind || job.status != catalog::JobStatus::Ready)
        return refuse("Only a completed filesystem analysis can be used for undelete; run analysis again");
    return {};
}

}  // namespace oskavel_desktop::filesystem
