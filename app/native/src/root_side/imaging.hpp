// The broker's imaging operation: a read-only, resumable image of the approved source written
// into the requester's verified workspace.
//
// The application prepares the empty image and the checkpoint journal before it asks; the broker
// only adopts them. It opens both relative to the verified root held by descriptor, checks that
// the image is the one the request names, takes the source offline and drives the imaging engine
// with its own cancel test and progress sink, then gives the source back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "domain/destinations.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/sources.hpp"
#include "imaging/engine.hpp"
#include "imaging/map_store.hpp"
#include "records/artifacts.hpp"
#include "records/protocol/records.hpp"
#include "root_side/broker.hpp"

namespace oskavel_desktop::broker {

class BrokerContext;

inline constexpr std::string_view preparing_source_text = "Preparing the source for read-only imaging";
inline constexpr std::string_view creating_image_text = "Creating a safe, resumable source image";

// While bytes are pending, the destination is checked at most this often and the status file
// replaced at most this often, so that a fast engine is not slowed by file-system checks.
inline constexpr std::chrono::seconds imaging_revalidation_interval{2};
inline constexpr std::chrono::milliseconds imaging_status_interval{200};

// Runs an acquireImage request after the dispatch's first status was published.
OperationOutcome execute_acquisition(BrokerContext& context, const protocol::BrokerRequestEnvelope& request);
// The same with the free-space check given: the need it is asked about is what the binding still
// has to image plus a full copy of the source.
OperationOutcome execute_acquisition(BrokerContext& context, const protocol::BrokerRequestEnvelope& request,
                                     const imaging::FreeSpaceCheck& free_space);

// The freshly resolved source may be imaged for this request: not the startup disk, eligible and
// of the bound capacity, and with the consent its encryption state calls for.
Step<void> check_source_for_imaging(const sources::ResolvedLiveSource& source,
                                    const protocol::BrokerOperation::AcquireImage& request);

// What one imaging run works on once the binding was checked.
struct AcquisitionRun {
    oskavel_core::imaging::AcquisitionSourceIdentity source_identity;
    oskavel_core::base::files::UniqueFd image;
    oskavel_core::imaging::FileHandleAcquisitionMapStore& journal;
    std::string image_identity;
    const sources::ResolvedLiveSource& source;
    std::uint64_t source_capacity = 0;
    const destinations::RecoveryDestinationIdentity& destination;
    destinations::SourceMedium source_media;
    std::string image_path;
    std::string journal_path;
    // The source was taken offline: its device is held for the copy, so nothing mounts it meanwhile.
    bool hold_source = false;
};

// Images the source into the adopted image. A run that ends with a report is a result record
// (completed, cancelled, or failed with the recorded failure); an engine error becomes a failed
// record with the last checkpoint's counters, or, before any checkpoint, a retryable failure
// after the image was emptied again.
Step<artifacts::BrokerAcquisitionResult> run_acquisition(BrokerContext& context, AcquisitionRun run);

}  // namespace oskavel_desktop::broker
