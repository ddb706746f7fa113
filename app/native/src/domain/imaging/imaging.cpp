/*
 * Maps core imaging errors to application failures, brings paused jobs in line with their
 * checkpoints, and prepares the files of a privileged run. Preparation checks the workspace,
 * creates an image and a journal, and returns a binding with their paths, the artifact identity,
 * the fingerprint and the capacity. Reconciliation later reads such a binding from the catalog and
 * compares it with what the checkpoint holds. The catalog's counters are therefore a copy that the
 * checkpoint overrules.
 */
#include "domain/imaging/imaging.hpp"

#include <unistd.h>

#include <limits>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_desktop::imaging {

namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;

namespace {

struct Reconciled {
    catalog::AcquisitionJobStatus status = catalog::AcquisitionJobStatus::Paused;
    std::uint64_t recovered = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t pending = 0;
    std::uint8_t pass = 0;
};

// What the job's checkpoint says now; none when it cannot be read at the moment, which is no reason
// to give up a resumable job.
std::optional<Reconciled> reconciled_values(const catalog::JobSummary& job, std::uint64_t capacity) {
    using catalog::AcquisitionJobStatus;
    const catalog::JobAcquisitionBinding& binding = job.acquisition_binding;
    // With no checkpoint to go by, no byte counts as done and the whole capacity is pending, so
    // the job stays resumable from the start.
    const Reconciled nothing_read{AcquisitionJobStatus::Paused, 0, 0, capacity, 0};
    const Reconciled unusable{AcquisitionJobStatus::Failed, 0, 0, capacity, 0};
    if (!binding.map_path) return nothing_read;
    auto loaded = core::FileAcquisitionMapStore(*binding.map_path).load();
    if (!loaded) {
        // Only an I/O error yields no values, which makes the caller skip the job. Other load
        // errors mean the map was reached but cannot be used, and the job fails.
        if (loaded.error().kind == core::AcquisitionMapError::Kind::Io) return std::nullopt;
        return unusable;
    }
    if (!*loaded) return nothing_read;
    const core::AcquisitionMap& map = **loaded;
    // Source and destination must both agree, and the image's expected size must equal the source
    // capacity. One difference is enough to treat the map as belonging to another acquisition, so
    // its counters are not taken over.
    const bool matches = map.source.media_id == job.source_identity.media_identity.value_or("") &&
                         map.source.capacity_bytes == capacity &&
                         map.source.fingerprint == binding.source_fingerprint.value_or("") &&
                         map.destination.artifact_id == binding.artifact_identity.value_or("") &&
                         map.destination.expected_size_bytes == capacity;
    if (!matches) return unusable;
    const core::AcquisitionProgress sums = map_progress(map);
    // The status stays Paused even when nothing is pending: finished counters alone do not
    // complete a job here.
    return Reconciled{AcquisitionJobStatus::Paused, sums.recovered_bytes, sums.unreadable_bytes, sums.pending_bytes,
                      map.completed_retry_passes};
}

// Compares every field the update would write, so a job already in line costs no catalog write.
bool stored_equal(const catalog::JobAcquisitionProgress& stored, const Reconciled& values) {
    return stored.status == values.status && stored.recovered_bytes == values.recovered &&
           stored.unreadable_bytes == values.unreadable && stored.pending_bytes == values.pending &&
           stored.pass == values.pass;
}

using errors::Code;
using errors::refuse;
using errors::refuse_system;

}  // namespace

errors::Failure failure_of(const core::AcquisitionMapError& error, std::string_view prefix) {
    std::string text = std::string(prefix) + error.to_string();
    using Kind = core::AcquisitionMapError::Kind;
    // Only this kind carries a system error code, which is passed on beside the text.
    if (error.kind == Kind::Io) return refuse_system(Code::Io, text, error.io.os_code).error();
    // A checkpoint written by a later version has always been refused as unsupported, not retried.
    if (error.kind == Kind::UnsupportedVersion) return errors::Failure(Code::SourceUnsupported, std::move(text));
    return errors::Failure(Code::Io, std::move(text));
}

errors::Failure failure_of(const core::AcquisitionError& error) {
    using Kind = core::AcquisitionError::Kind;
    // There is no default label, so a compiler can warn when a new kind is not handled. The last
    // two cases leave the switch for the plain I/O failure below it.
    switch (error.kind) {
        case Kind::Map:
            return failure_of(error.map);
        case Kind::SourceMismatch:
        case Kind::DestinationMismatch:
            return errors::Failure(Code::SourceChanged, error.to_string());
        case Kind::SourceUnavailable:
        case Kind::SourceRead:
        case Kind::ImageWrite:
            return refuse_system(Code::Io, error.to_string(), error.io.os_code).error();
        case Kind::NonEmptyImageWithoutCheckpoint:
        case Kind::ImageLengthChanged:
            break;
    }
    return errors::Failure(Code::Io, error.to_string());
}

catalog::CatalogResult<void> reconcile_interrupted_acquisitions(catalog::Catalog& catalog) {
    auto jobs = catalog.list_paused_acquisition_jobs();
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    for (const catalog::JobSummary& job : *jobs) {
        const auto stored_capacity = job.acquisition_binding.source_capacity_bytes;
        // The catalog only binds positive capacities; anything else is not a binding to judge here.
        if (!stored_capacity || *stored_capacity <= 0) continue;
        // The check above has ruled out zero and negative values, so this cast cannot turn a
        // negative number into a huge capacity.
        const auto capacity = static_cast<std::uint64_t>(*stored_capacity);
        const auto values = reconciled_values(job, capacity);
        if (!values || stored_equal(job.acquisition_progress, *values)) continue;
        auto updated = catalog.update_acquisition_progress(job.id, values->status, values->recovered,
                                                           values->unreadable, values->pending, values->pass);
        // Jobs updated earlier in the loop keep their new values; the rest wait for another call.
        if (!updated) return updated;
    }
    return {};
}

// Works in three stages: checks that create nothing, creation of both files under removal guards,
// then binding. A return between creation and the keep() calls lets the guards' destructors take
// the files away again, so new steps that can fail belong before those calls.
Checked<catalog::AcquisitionBindingFields> prepare_privileged_acquisition_artifacts(
    const volumes::tools::Host& host, const std::string& job_id, const sources::ResolvedLiveSource& source,
    const RecoveryDestinationIdentity& workspace, const FreeSpaceCheck& free_space, const BindArtifacts& bind) {
    const auto capacity = source.token_capacity_bytes();
    // Capacity must be a non-zero multiple of 512: 1,024 passes, while 1,000 leaves 488 and is
    // refused.
    if (!capacity || *capacity == 0 || *capacity % kImagingSectorSize != 0) {
        return refuse(Code::Io, "The source has no sector-aligned acquisition capacity");
    }
    const auto& media_identity = source.media_identity();
    if (!media_identity) return refuse(Code::Io, "The source has no stable physical-media identity for acquisition");
    // Stays empty when the media capacity is unknown; the destination check then runs without a
    // source medium to compare with.
    std::optional<SourceMedium> medium;
    if (const auto media_capacity = source.media_capacity_bytes()) medium = SourceMedium{*media_identity, *media_capacity};
    // The workspace and the two free names are checked at one moment, before anything is made:
    // one reading of the machine answers the three checks.
    destinations::InventoryStep checking(host);
    if (auto ok = destinations::validate_recovery_destination_identity(host, workspace, medium); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Must come before the sum below: a wrapped sum would be a small number, and the space check
    // would ask for far too little.
    if (*capacity > std::numeric_limits<std::uint64_t>::max() - core::kJournalBytes) {
        return refuse(Code::Io, "The source is too large to calculate a safe acquisition workspace");
    }
    if (auto space = free_space(workspace.canonical_path, *capacity + core::kJournalBytes); !space) {
        return std::unexpected(std::move(space.error()));
    }
    const std::string image_path = paths::join(workspace.canonical_path, image_file_name(job_id));
    const std::string journal_path = paths::join(workspace.canonical_path, journal_file_name(job_id));
    if (auto ok = validate_new_artifact(host, workspace, image_path); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_new_artifact(host, workspace, journal_path); !ok) return std::unexpected(std::move(ok.error()));
    // Ends the shared reading before the first file is made, so it covers the checks alone.
    checking.end();

    auto image = create_private_image(image_path);
    if (!image) return std::unexpected(std::move(image.error()));
    // The guard is given the descriptor's number while `image` goes on owning the file, which is
    // needed open again for its identity.
    UnboundArtifact unbound_image(image_path, image->get());
    auto journal_file = create_private_image(journal_path);
    if (!journal_file) return std::unexpected(std::move(journal_file.error()));
    // The guard has to be made before the next statement, which moves the descriptor out of
    // `journal_file` into the store.
    UnboundArtifact unbound_journal(journal_path, journal_file->get());
    auto journal = core::FileHandleAcquisitionMapStore::initialize(std::move(*journal_file));
    if (!journal) {
        return std::unexpected(
            failure_of(journal.error(), "Could not initialize the private acquisition checkpoint: "));
    }

    auto canonical_image = paths::canonicalize(image_path);
    if (!canonical_image) {
        return refuse_system(
            Code::Io,
            "Could not resolve the acquisition image: " + volumes::macos_inventory::system_text(canonical_image.error()),
            canonical_image.error().os_code);
    }
    auto canonical_journal = paths::canonicalize(journal_path);
    if (!canonical_journal) {
        return refuse_system(
            Code::Io,
            "Could not resolve the acquisition checkpoint: " + volumes::macos_inventory::system_text(canonical_journal.error()),
            canonical_journal.error().os_code);
    }
    // Resolving the paths again after creation shows whether a link or a moved folder now leads
    // elsewhere. The canonical path must equal the requested one, and its parent must be the
    // workspace itself.
    const auto in_workspace = [&](const std::string& canonical, const std::string& path) {
        const auto parent = paths::parent(canonical);
        return paths::equal(canonical, path) && parent && paths::equal(*parent, workspace.canonical_path);
    };
    if (!in_workspace(*canonical_image, image_path) || !in_workspace(*canonical_journal, journal_path)) {
        return refuse(Code::Io, "The acquisition image or checkpoint changed location during creation");
    }
    // Taken from the open descriptor, so it describes the file created above even if the path has
    // since come to name another.
    auto identity = image_artifact_identity(image->get());
    if (!identity) return std::unexpected(std::move(identity.error()));

    const std::string_view scope = source_scope(source);
    std::optional<std::string> volume_uuid;
    // Stays empty for a whole device, in the fingerprint as well as in the binding.
    if (!source.is_device()) volume_uuid = source.volume_uuid();
    catalog::AcquisitionBindingFields binding;
    binding.scope = std::string(scope);
    binding.image_path = text::utf8_lossy(image_path);
    binding.map_path = text::utf8_lossy(journal_path);
    binding.artifact_identity = std::move(*identity);
    // Has to run before `volume_uuid` is moved into the binding below, or the hash would be made
    // from a moved-from value.
    binding.source_fingerprint = bound_source_fingerprint(scope, *media_identity, *capacity, volume_uuid);
    binding.source_capacity_bytes = *capacity;
    binding.source_volume_uuid = std::move(volume_uuid);
    // Called while both guards are still active, so a refusal removes the image and the journal on
    // return.
    if (bind) {
        if (auto bound = bind(binding); !bound) return std::unexpected(std::move(bound.error()));
    }
    // From here on the destructors leave both files in place, and nothing after this point can
    // refuse.
    unbound_image.keep();
    unbound_journal.keep();
    return binding;
}

}  // namespace oskavel_desktop::imaging
