#include "page/commands/keep_everything.hpp"

#include "base/json.hpp"
#include "domain/carved_files.hpp"
#include "domain/destinations.hpp"

namespace oskavel_desktop::commands::keep_everything {

namespace json = oskavel_core::base::json;

namespace {

using errors::Code;
using errors::refuse;

errors::Result<catalog::JobSummary> read_job(const state::AppState& state, const std::string& job_id) {
    auto held = state.catalog->lock();
    if (!held) return refuse(Code::Io, state::catalog_unavailable);
    auto found = (*held)->get_job(job_id);
    if (!found) return std::unexpected(errors::Failure::catalog(found.error().to_string()));
    if (!*found) return refuse(Code::Io, "Recovery job was not found");
    return std::move(**found);
}

}  // namespace

std::string KeepEverythingReport::to_json() const {
    json::Writer out;
    out.begin_object();
    out.key("jobId").string(job_id);
    out.key("destinationPath").string(destination_path);
    out.key("recoveredCount").unsigned_integer(recovered_count);
    out.key("totalBytes").unsigned_integer(total_bytes);
    out.end_object();
    return out.take();
}

errors::Result<KeepEverythingReport> keep_everything_inner(const volumes::tools::Host& inventory,
                                                           const state::AppState& state, const std::string& job_id) {
    auto first = read_job(state, job_id);
    if (!first) return std::unexpected(std::move(first.error()));
    if (first->source_kind != "device" && first->source_kind != "disk_image") {
        return refuse(Code::Io, "Keep Everything is available only for deep recovery scans");
    }
    // PhotoRec writes into the folder until its scan ends: a folder kept now would go on changing
    // after the user was told it is final, and the scan would then overwrite the status.
    {
        auto flags = state.cancel_flags->lock();
        if (!flags) return refuse(Code::Io, state::scan_state_unavailable);
        if ((*flags)->contains(job_id)) return refuse(Code::Io, "This recovery job is already running");
    }
    // Read again: a scan that ended since the first look has stored its final counts.
    auto job = read_job(state, job_id);
    if (!job) return std::unexpected(std::move(job.error()));
    if (auto kept = carved_files::require_kept_output_folder(*job); !kept) return std::unexpected(std::move(kept.error()));
    auto output = destinations::required_output_identity(inventory, *job);
    if (!output) return std::unexpected(std::move(output.error()));
    // The folder is the one the scan made: what it still holds is what is kept, and an emptied
    // one keeps nothing.
    auto kept = carved_files::count_kept_files(*job, carved_files::locked_pages(*state.catalog, job_id));
    if (!kept) return std::unexpected(std::move(kept.error()));
    {
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto stored = (*held)->set_output_paths(job_id, job->working_output_path, job->working_output_path); !stored) {
            return std::unexpected(errors::Failure::catalog(stored.error().to_string()));
        }
    }
    if (auto same = destinations::validate_recovery_destination_identity(inventory, *output, std::nullopt); !same) {
        return std::unexpected(std::move(same.error()));
    }
    {
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        if (auto completed = (*held)->set_status(job_id, catalog::JobStatus::Completed, std::nullopt); !completed) {
            return std::unexpected(errors::Failure::catalog(completed.error().to_string()));
        }
    }
    return KeepEverythingReport{job_id, *job->working_output_path, kept->count, kept->bytes};
}

}  // namespace oskavel_desktop::commands::keep_everything
