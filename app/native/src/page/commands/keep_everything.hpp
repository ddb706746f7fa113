// keep_everything: a deep scan's whole output folder becomes the recovered result. Nothing is
// copied, moved or deleted; the folder is proved to be the one the scan made and the job is
// marked completed with it as its final output.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "domain/errors.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::commands::keep_everything {

struct KeepEverythingReport {
    std::string job_id;
    std::string destination_path;  // the deep scan's output folder
    // The found files still in the folder, and their bytes: files gone from it are not kept.
    std::uint64_t recovered_count = 0;
    std::uint64_t total_bytes = 0;

    // {"jobId","destinationPath","recoveredCount","totalBytes"}
    std::string to_json() const;
    bool operator==(const KeepEverythingReport&) const = default;
};

errors::Result<KeepEverythingReport> keep_everything_inner(const volumes::tools::Host& inventory,
                                                           const state::AppState& state, const std::string& job_id);

}  // namespace oskavel_desktop::commands::keep_everything
