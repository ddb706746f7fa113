/*
 * Decides which directory holds the files of a filesystem analysis and whether that directory may
 * be used. The root for a job comes from its catalog row, the job's own directory is resolved
 * below a root, and a further group of checks compares a candidate directory with the live source,
 * so that a run does not write over the data it should recover. Path checks look at the entry
 * itself first, without following a link, and only then at its canonical form. Only the step that
 * saves a reselected workspace changes shared state: the catalog first, then the analysis cache.
 */
#include "domain/filesystem/workspace.hpp"

#include <sys/stat.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/resolution.hpp"

namespace oskavel_desktop::filesystem {

namespace io = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

namespace {

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// The entry's own status, a final symbolic link not followed.
io::IoResult<struct stat> look(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return io::fail_errno(errno);
    return status;
}

// Follows a final symbolic link, for the places where the target counts and not the entry. A
// dangling link therefore fails here although `look` would succeed on it.
io::IoResult<struct stat> look_through(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return io::fail_errno(errno);
    return status;
}

}  // namespace

errors::Failure workspace_unavailable(std::string_view message) {
    return {errors::Code::WorkspaceUnavailable, std::string(message)};
}

// With no dot and no slash allowed, an id such as `..` or `a/b` fails, so an accepted id is one
// plain path component when it is joined to a root.
bool is_valid_analysis_job_id(std::string_view job_id) {
    if (job_id.empty() || job_id.size() > 128) return false;
    for (char c : job_id) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!fits) return false;
    }
    return true;
}

// Chooses the root by the kind of source. Device and image jobs carry their workspace in the
// catalog row, and that saved path is checked again on each call because the drive may be gone or
// the directory replaced since it was stored.
errors::Result<std::string> analysis_root_for_job(const std::string& jobs_dir,
                                                  const catalog::JobSummary& job) {
    if (job.source_kind == "filesystem") return jobs_dir;
    if (job.source_kind != "filesystem-device" && job.source_kind != "filesystem-image")
        return refuse(Code::Io, "The catalog job is not a filesystem analysis");
    if (!job.working_output_path) {
        return refuse(Code::Io, "The external analysis workspace is missing; run filesystem analysis again");
    }
    const std::string& saved = *job.working_output_path;
    if (!paths::is_absolute(saved)) return refuse(Code::Io, "The saved live-device analysis workspace is invalid");
    // The entry's own status is read, so a symbolic link put in place of the workspace is seen as
    // a link and fails the directory test below, even if it points to a directory.
    auto status = look(saved);
    if (!status)
        return refuse_system(
            Code::Io,
            "The external analysis workspace is unavailable; reconnect it before recovery: " + status.error().text(),
            status.error().os_code);
    if (!S_ISDIR(status->st_mode)) {
        return refuse(Code::Io, "The saved live-device analysis workspace is not a safe directory");
    }
    auto canonical = paths::canonicalize(saved);
    if (!canonical) {
        return refuse_system(Code::Io,
                             "Could not revalidate the external analysis workspace: " + canonical.error().text(),
                             canonical.error().os_code);
    }
    // The status above covers only the last component. A link higher up, say `/mnt/a` now leading
    // to `/mnt/b`, gives a canonical path that differs from the saved one, and the job is refused
    // as changed.
    if (!paths::equal(*canonical, saved))
        return refuse(Code::SourceChanged,
                      "The saved live-device analysis workspace changed identity; run analysis again");
    return std::move(*canonical);
}

// Checks a workspace the user picks for a live source and returns its canonical path, which
// callers should store: `analysis_root_for_job` later accepts only a path equal to its own
// canonical form.
errors::Result<std::string> validated_external_workspace(const volumes::tools::Host& host,
                                                         const std::string& path,
                                                         const sources::ResolvedLiveSource& source) {
    if (!paths::is_absolute(path)) return refuse(Code::Io, "The filesystem-analysis workspace path must be absolute");
    auto status = look(path);
    if (!status) {
        return refuse_system(Code::Io,
                             "Could not inspect the analysis workspace: " + status.error().text(),
                             status.error().os_code);
    }
    if (!S_ISDIR(status->st_mode)) {
        return refuse(Code::Io, "Choose a real, existing directory for the analysis workspace");
    }
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        return refuse_system(Code::Io,
                             "Could not resolve the analysis workspace: " + canonical.error().text(),
                             canonical.error().os_code);
    }
    // The canonical path is tested, so the drive that is judged is the one the directory really
    // lies on, whatever links the typed path went through.
    auto on_source = path_is_on_source_device(host, *canonical, source);
    if (!on_source) return std::unexpected(std::move(on_source.error()));
    if (*on_source) {
        return refuse(Code::UnsafeDestination,
            "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so "
            "deleted data is not overwritten");
    }
    // Opened only to prove that the directory can be opened; the handle is dropped on return.
    auto listing = files::open_directory(*canonical);
    if (!listing) {
        return refuse_system(Code::Io,
                             "Could not read the analysis workspace: " + listing.error().text(),
                             listing.error().os_code);
    }
    return std::move(*canonical);
}

// Resolves root and job directory separately and then requires the first to be the direct parent
// of the second. The directory must already exist; nothing is created here.
errors::Result<std::string> validated_analysis_job_directory(const std::string& root,
                                                             std::string_view job_id) {
    if (!is_valid_analysis_job_id(job_id)) return refuse(Code::Io, "The filesystem analysis job id is invalid");
    auto canonical_root = paths::canonicalize(root);
    if (!canonical_root) {
        return refuse_system(Code::Io,
                             "Could not resolve the recovery work directory: " + canonical_root.error().text(),
                             canonical_root.error().os_code);
    }
    auto root_status = look_through(*canonical_root);
    if (!root_status) {
        return refuse_system(Code::Io,
                             "Could not inspect the recovery work directory: " + root_status.error().text(),
                             root_status.error().os_code);
    }
    if (!S_ISDIR(root_status->st_mode)) return refuse(Code::Io, "The recovery work root is not a directory");
    // The id is joined to the canonical root, not to `root` as passed, so the parent comparison
    // below has the same form on both sides.
    const std::string joined = paths::join(*canonical_root, job_id);
    auto status = look(joined);
    if (!status) {
        return refuse_system(Code::Io,
                             "Could not inspect the filesystem-analysis directory: " + status.error().text(),
                             status.error().os_code);
    }
    if (!S_ISDIR(status->st_mode)) return refuse(Code::Io, "The filesystem-analysis directory is not a safe directory");
    auto canonical = paths::canonicalize(joined);
    if (!canonical) {
        return refuse_system(Code::Io,
                             "Could not resolve the filesystem-analysis directory: " + canonical.error().text(),
                             canonical.error().os_code);
    }
    // With root `/w` and id `j1`, only `/w/j1` passes; a result such as `/other/j1` has another
    // parent and is refused.
    const auto parent = paths::parent(*canonical);
    if (!parent || !paths::equal(*parent, *canonical_root))
        return refuse(Code::Io, "The filesystem-analysis directory escapes the work root");
    return std::move(*canonical);
}

// Answers for paths that do not exist yet by judging the nearest ancestor whose status can be
// read.
errors::Result<bool> path_is_on_source_device(const volumes::tools::Host& host, const std::string& path,
                                              const sources::ResolvedLiveSource& source) {
    std::string existing = path;
    // If only `/a` exists, `/a/b/c` is tried as `/a/b/c`, `/a/b` and then `/a`. The loop ends
    // because each round shortens the path, and running out of parents is a refusal, not a "no".
    while (!look_through(existing)) {
        const auto parent = paths::parent(existing);
        if (!parent) return refuse(Code::Io, "The selected output path has no existing parent directory");
        existing = std::string(*parent);
    }
    // A whole device and a single volume need different questions; `is_device()` guards the
    // dereference of `device()` or `volume()`.
    auto answer = source.is_device() ? volumes::destination_is_on_device(host, existing, *source.device())
                                     : volumes::destination_is_on_source(host, existing, *source.volume());
    if (!answer) return std::unexpected(sources::volume_failure(std::move(answer.error())));
    return *answer;
}

// Works from the workspace to the disk behind it and compares that locator with the source's. A
// workspace whose disk cannot be determined is refused, never assumed to be separate.
errors::Result<void> verify_analysis_workspace_is_separate(const volumes::tools::Host& host,
                                                           const std::string& workspace,
                                                           const sources::ResolvedLiveSource& source) {
    auto resolved = volumes::resolve_source_path(host, workspace);
    if (!resolved) {
        // The inventory's own wording would not tell the user what to do; the code offers a new choice.
        return std::unexpected(
            workspace_unavailable("Oskavel could not verify that the analysis workspace is on a local physical disk"));
    }
    if (resolved->discovered_volume.backing_locator == source.native_locator())
        return refuse(
            Code::UnsafeDestination,
            "The analysis workspace is on the source physical disk. Choose the original workspace on another drive");
    return {};
}

errors::Result<void> persist_device_analysis_workspace(const state::AppState& state,
                                                       const catalog::JobSummary& job,
                                                       const std::string& workspace,
                                                       const StoredFilesystemAnalysis& analysis) {
    // Checked before either lock is taken, so a refused path leaves catalog and cache untouched.
    if (!text::is_valid_utf8(workspace)) return refuse(Code::Io, "The reselected workspace path is not valid Unicode");
    // A row of an earlier build names its disk by an opaque identifier; the record, just found to
    // belong to it, knows the node. Only history's wording hangs on it, so a failure is let go.
    const std::string& node = analysis.fingerprint().canonical_path;
    // True only if the row's source path is not absolute while the record offers an absolute,
    // valid UTF-8 node to replace it with.
    const bool unnamed = !paths::is_absolute(job.source_path) && paths::is_absolute(node) && text::is_valid_utf8(node);
    if (job.working_output_path != workspace || unnamed) {
        // The guard lives only to the end of this block, so the catalog lock is released before
        // the cache lock is taken.
        auto catalog = state.catalog->lock();
        if (!catalog) return refuse(Code::Io, std::string(state::catalog_unavailable));
        if (job.working_output_path != workspace) {
            // The final output path is passed back as it was, since the call takes both paths and
            // only the working one should change. A failed save returns before the cache is
            // touched.
            auto saved = (*catalog)->set_output_paths(job.id, workspace, job.final_output_path);
            if (!saved) return std::unexpected(errors::Failure::catalog(saved.error().to_string()));
        }
        if (unnamed) (void)(*catalog)->name_device_analysis_source(job.id, node);
    }
    StoredFilesystemAnalysis copy = analysis;
    if (auto cache = state.filesystem_analyses->lock()) insert_analysis_cache(**cache, job.id, std::move(copy));
    return {};
}

// Accepts the same three source kinds as `analysis_root_for_job`, and only in the ready state.
errors::Result<void> validate_completed_analysis_job(const catalog::JobSummary& job) {
    const bool kind = job.source_kind == "filesystem-device" || job.source_kind == "filesystem-image" ||
                      job.source_kind == "filesystem";
    if (!kind || job.status != catalog::JobStatus::Ready)
        return refuse(Code::Io, "Only a completed filesystem analysis can be used for undelete; run analysis again");
    return {};
}

}  // namespace oskavel_desktop::filesystem
