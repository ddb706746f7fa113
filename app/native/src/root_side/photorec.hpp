// Nothing in the application sends this operation: a deep scan of a disk the user cannot read has
// the broker image it and carves the image with the user's own rights. It is kept, with its checks
// and tests, as part of what the broker accepts.
//
// The broker's carving operation: PhotoRec, as root, carves a source the application cannot read
// into a new folder "Oskavel Scan {jobId}" in the requester's verified destination, and every
// carved file becomes one found-file line of the manifest "recovered-files.jsonl" in the control
// directory.
//
// The folder lies inside a directory the requester can rename and replace with a link at any
// moment, so root never writes there by path: PhotoRec starts inside the folder by descriptor and
// is given names relative to it, and the path checks of every cycle only turn a swap into a stop.
// The manifest is created and written through the pinned control directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "domain/destinations.hpp"
#include "domain/packaged_engines.hpp"
#include "domain/sources.hpp"
#include "domain/volumes/inventory.hpp"
#include "engines/photorec/streaming.hpp"
#include "records/protocol/records.hpp"
#include "root_side/broker.hpp"

namespace oskavel_desktop::broker {

class BrokerContext;

inline constexpr std::string_view preparing_scan_text = "Preparing the source for a read-only scan";
inline constexpr std::string_view reconnecting_source_text = "Reconnecting the source volume";
inline constexpr std::string_view finalizing_disconnected_text = "Source disconnected; finalizing partial results";
inline constexpr std::string_view finalizing_files_text = "Finalizing recovered files";
inline constexpr std::string_view source_disconnected_text =
    "The source drive was disconnected. The scan stopped safely and partial recovered files remain available";

inline constexpr std::chrono::milliseconds photorec_poll_interval{200};
inline constexpr std::chrono::seconds photorec_check_interval{3};
inline constexpr std::size_t manifest_buffer_bytes = 8192;
inline constexpr std::uint64_t manifest_check_every = 128;
inline constexpr std::uint64_t manifest_flush_every = 500;
inline constexpr std::size_t max_diagnostics = 120;
inline constexpr std::size_t max_diagnostic_characters = 512;

// What the approved scope lets PhotoRec search on the freshly resolved source.
enum class PhotoRecScanArea { WholeSource, DeletedSpace };

// The approved scope against the source's kind now: never widened from deleted space to the
// whole source.
Step<PhotoRecScanArea> validated_photorec_scan_area(protocol::PhotoRecScanScope scope, bool source_is_device,
                                                    bool deleted_space_supported);

// The freshly resolved source may be carved for this request: not failing, and for a device the
// whole-media policy with the request's consent; for a volume no such consent, and raw scanning.
Step<void> check_source_for_carving(const sources::ResolvedLiveSource& source,
                                    const protocol::BrokerOperation::PhotoRecScan& request);

// The share of `total` PhotoRec's percentage stands for, cut to whole bytes; 0 when either is
// unknown.
std::uint64_t photorec_processed_bytes(std::optional<float> percent, std::optional<std::uint64_t> total);

// The result's diagnostics: the stop message first, then PhotoRec's lines through `redact`, each
// decoded with replacement and cut to 512 characters, 120 entries at most.
std::vector<std::string> photorec_result_diagnostics(const std::optional<std::string>& stop_message,
                                                     const std::vector<std::string>& lines,
                                                     const std::function<std::string(std::string_view)>& redact);

// Bytes gathered in memory and written to a file descriptor (owned) when 8192 are held, on flush
// and on close.
class ManifestWriter {
public:
    explicit ManifestWriter(oskavel_core::base::files::UniqueFd file) : file_(std::move(file)) {}
    oskavel_core::base::errors::IoResult<void> write(std::string_view bytes);
    oskavel_core::base::errors::IoResult<void> flush();
    // Flushes, then closes the file.
    oskavel_core::base::errors::IoResult<void> close();

private:
    oskavel_core::base::files::UniqueFd file_;
    std::string buffer_;
};

// The manifest side of the streaming: one compact found-file line per carved file, embedded
// previews left out; the output path and the control directory checked every 128 lines, the
// writer flushed every 500. A refusal is a complete text.
class ManifestSink {
public:
    ManifestSink(ManifestWriter& writer, const destinations::RecoveryDestinationIdentity& destination,
                 const destinations::OutputDirectoryIdentity& output,
                 const destinations::OutputDirectoryIdentity& control)
        : writer_(writer), destination_(destination), output_(output), control_(control) {}

    std::expected<void, std::string> accept(const oskavel_core::engines::photorec::PhotoRecRecoveredFile& file);
    // The driver's view of this sink; valid while the sink lives.
    oskavel_core::engines::photorec::PhotoRecSink as_driver_sink();

private:
    ManifestWriter& writer_;
    const destinations::RecoveryDestinationIdentity& destination_;
    const destinations::OutputDirectoryIdentity& output_;
    const destinations::OutputDirectoryIdentity& control_;
    std::uint64_t since_check_ = 0;
    std::uint64_t since_flush_ = 0;
};

// What a run asks of the world beyond the inventory and the context; tests replace a part.
struct PhotoRecWorld {
    // The room on the output folder's filesystem for `needed` bytes and the reserve, read through
    // the folder held open: the requester can rename the folder or put a link at its path, which
    // must not point the check at another filesystem while PhotoRec writes to this one.
    std::function<destinations::Checked<std::uint64_t>(int folder_fd, std::uint64_t needed)> free_space =
        destinations::ensure_destination_free_space_of;
    // Whether the source is still attached; none asks the inventory.
    std::function<volumes::RawDevicePresence(const sources::ResolvedLiveSource&)> presence;
    // The engine to run; none looks for the build's pinned copy.
    std::optional<packaged_engines::VerifiedEngine> engine;
    // Told the number of files of every drain while PhotoRec runs.
    std::function<void(std::uint64_t)> drained;
};

// Runs a photoRecScan request after the dispatch's first status was published.
OperationOutcome execute_photorec_scan(BrokerContext& context, const protocol::BrokerRequestEnvelope& request,
                                       const PhotoRecWorld& world = {});

}  // namespace oskavel_desktop::broker
