// The application side of resumable device imaging: what start-up and job deletion need of the
// acquisition artifacts a job may own.
#pragma once

#include <expected>
#include <string>

#include "catalog/catalog.hpp"

namespace oskavel_desktop::acquisition {

// Brings the counters of paused acquisitions back in line with their checkpoints at start-up.
catalog::CatalogResult<void> reconcile_interrupted_acquisitions(catalog::Catalog& catalog);

// Removes the image and checkpoint a job owns before its row is deleted; a job without an
// acquisition image passes at once.
std::expected<void, std::string> remove_acquisition_artifacts(const catalog::JobSummary& job);

}  // namespace oskavel_desktop::acquisition
