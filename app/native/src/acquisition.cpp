#include "acquisition.hpp"

namespace oskavel_desktop::acquisition {

catalog::CatalogResult<void> reconcile_interrupted_acquisitions(catalog::Catalog&) {
    // No checkpoint can be read back yet, so paused acquisitions keep the counters they have.
    return {};
}

std::expected<void, std::string> remove_acquisition_artifacts(const catalog::JobSummary& job) {
    if (!job.acquisition_binding.image_path) return {};
    // Deleting the row would orphan an image that nothing could then verify and remove.
    return std::unexpected(std::string("This job's acquisition image cannot be removed by this version of Oskavel"));
}

}  // namespace oskavel_desktop::acquisition
