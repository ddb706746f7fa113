/*
 * Carves a disk or volume with PhotoRec running for the broker and streams a record of the
 * recovered files into a manifest. Control enters at execute_photorec_scan and passes to
 * prepare_and_run, which checks the request, resolves the source again, creates the output folder
 * and manifest and takes the source offline; PhotoRecRun then launches the engine, polls it and
 * builds the result. Recovered files flow from the engine's drain through ManifestSink into the
 * buffering ManifestWriter. On a run that yields a result, the manifest is closed first, then
 * device access is restored, then the folder is handed over, and the closing status is published
 * last.
 */
#include "root_side/photorec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <variant>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/carved_files.hpp"
#include "engines/photorec/overall.hpp"
#include "engines/photorec/sidecar.hpp"
#include "found_files/models.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/revalidation.hpp"

namespace oskavel_desktop::broker {

namespace files = oskavel_core::base::files;
namespace errors = oskavel_core::base::errors;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace photorec = oskavel_core::engines::photorec;
using protocol::BrokerErrorCode;
using protocol::BrokerJobPhase;
using protocol::BrokerJobState;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view manifest_name = "recovered-files.jsonl";

// Counts code points rather than bytes, so a multi-byte character is not split and the result can
// be longer in bytes than `characters`.
std::string cut(std::string_view text, std::size_t characters) {
    return std::string(text::truncate_code_points(text, characters));
}

// As in the two helpers below, is_device() picks the accessor: device() is dereferenced only for a
// device and volume() only for a volume.
bool failing(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? source.device()->device.failing_media : source.volume()->volume.failing_media;
}

// The source's own capacity: the disk's, or the volume's.
std::optional<std::uint64_t> own_capacity(const sources::ResolvedLiveSource& source) {
    return source.is_device() ? source.device()->device.capacity_bytes : source.volume()->volume.capacity_bytes;
}

// Removable, or not known to be internal: such a source can be pulled while it is read.
bool external(const sources::ResolvedLiveSource& source) {
    const auto [removable, internal] =
        source.is_device() ? std::pair(source.device()->device.removable, source.device()->device.internal)
                           : std::pair(source.volume()->volume.removable, source.volume()->volume.internal);
    // An empty `internal` differs from optional(true), so an unknown location counts as external.
    // For a source that is not removable, internal = true gives false, while internal = false or
    // empty gives true.
    return removable || internal != std::optional<bool>(true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pieces

Step<PhotoRecScanArea> validated_photorec_scan_area(protocol::PhotoRecScanScope scope, bool source_is_device,
                                                    bool deleted_space_supported) {
    using Scope = protocol::PhotoRecScanScope;
    // A scope that does not fit the source's kind breaks out to the shared refusal at the end:
    // WholeVolume on a device, for instance, or WholeMedia on a volume. No scope is converted into
    // another.
    switch (scope) {
        case Scope::WholeVolume:
            if (!source_is_device) return PhotoRecScanArea::WholeSource;
            break;
        case Scope::WholeMedia:
            if (source_is_device) return PhotoRecScanArea::WholeSource;
            break;
        case Scope::DeletedSpace:
            // Needs a volume whose support flag is still set. This case has its own refusal
            // instead of a break, because a scope that was valid when approved can stop being
            // available once the source is resolved again.
            if (!source_is_device && deleted_space_supported) return PhotoRecScanArea::DeletedSpace;
            return refuse(BrokerErrorCode::SourceChanged,
                          "Deleted-space scanning is no longer supported for the freshly resolved source. Refresh the "
                          "drive list, reselect the source, and retry; Oskavel did not widen the approved scan to the "
                          "whole volume",
                          true);
    }
    return refuse(BrokerErrorCode::InvalidRequest,
                  "The approved PhotoRec scope does not match the freshly resolved source kind");
}

std::uint64_t photorec_processed_bytes(std::optional<float> percent, std::optional<std::uint64_t> total) {
    // NaN has to be caught here: it compares false with both bounds, so clamp would let it
    // through, and converting NaN to an integer is undefined.
    if (!percent || !total || std::isnan(*percent)) return 0;
    // A percentage outside the range is pulled to its nearest bound: -5 becomes 0 and 130 becomes
    // 100.
    const long double share = std::clamp(static_cast<long double>(*percent), 0.0L, 100.0L);
    // Multiplies before dividing and rounds down, so progress is not overstated: 12.5 percent of
    // 1000 gives 125, and 33.3 percent of 10 gives 3.33, which is cut to 3.
    const long double bytes = std::floor(share * static_cast<long double>(*total) / 100.0L);
    // A large total can be rounded up when it is converted to floating point, so the result is
    // capped at the exact integer.
    return std::min(static_cast<std::uint64_t>(bytes), *total);
}

std::vector<std::string> photorec_result_diagnostics(const std::optional<std::string>& stop_message,
                                                     const std::vector<std::string>& lines,
                                                     const std::function<std::string(std::string_view)>& redact) {
    std::vector<std::string> out;
    if (stop_message) out.push_back(cut(*stop_message, max_diagnostic_characters));
    for (const std::string& line : lines) {
        // The stop message takes up a slot, so at most 119 engine lines follow it. The earliest
        // lines are kept and the later ones dropped.
        if (out.size() == max_diagnostics) break;
        // Decoded first: the client's reader refuses text that is not UTF-8.
        out.push_back(cut(redact(text::utf8_lossy(line)), max_diagnostic_characters));
    }
    return out;
}

Step<void> check_source_for_carving(const sources::ResolvedLiveSource& source,
                                    const protocol::BrokerOperation::PhotoRecScan& request) {
    // Tested before the split by kind, so neither a device nor a volume with failing media gets
    // through, whatever consent the request carries.
    if (failing(source)) {
        return refuse(BrokerErrorCode::UnsupportedSource,
                      "The source now reports a failing, critical, or predictive-failure health state; create a "
                      "fault-tolerant resumable image before recovery");
    }
    if (source.is_device()) {
        // The consent flag is passed to the policy and does not grant anything by itself; when the
        // policy refuses, its own text becomes the refusal.
        if (auto allowed = source.validate_whole_media_carve_policy(request.acknowledge_unknown_encryption_whole_media_carve);
            !allowed) {
            return refuse(BrokerErrorCode::UnsupportedSource, allowed.error().text());
        }
        return {};
    }
    // For a volume the consent has no meaning, so a request that carries it contradicts the source
    // and is refused rather than having the flag ignored.
    if (request.acknowledge_unknown_encryption_whole_media_carve) {
        return refuse(BrokerErrorCode::InvalidRequest,
                      "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device");
    }
    if (!source.volume()->volume.raw_scan_supported) {
        return refuse(BrokerErrorCode::UnsupportedSource,
                      "Whole-source signature recovery is unavailable for the freshly resolved source");
    }
    return {};
}

errors::IoResult<void> ManifestWriter::write(std::string_view bytes) {
    // The buffer may fill to exactly the limit: with 8000 bytes held, 192 more are appended, while
    // 193 more first flush the 8000 and are then held alone.
    if (buffer_.size() + bytes.size() > manifest_buffer_bytes) {
        if (auto flushed = flush(); !flushed) return flushed;
        // The held bytes have already gone out, so writing a large chunk directly keeps the order.
        // A chunk of exactly 8192 bytes that meets an empty buffer does not get here; it is
        // buffered.
        if (bytes.size() >= manifest_buffer_bytes) return files::write_all(file_.get(), bytes);
    }
    buffer_.append(bytes);
    return {};
}

errors::IoResult<void> ManifestWriter::flush() {
    // With nothing held this succeeds even when the file is closed; the closed-file error below
    // arises only when bytes are waiting that can no longer be written.
    if (buffer_.empty()) return {};
    if (!file_) return std::unexpected(errors::make(errors::IoErrorKind::Other, "the manifest is closed"));
    auto written = files::write_all(file_.get(), buffer_);
    // What was written is not written again; on a failure nothing more is.
    buffer_.clear();
    return written;
}

// If writing fails in the flush, the file stays open but the buffer has been emptied, so a second
// close() gets past the flush and closes the descriptor. PhotoRecRun::run() makes such a second
// call after a failed run.
errors::IoResult<void> ManifestWriter::close() {
    if (auto flushed = flush(); !flushed) return flushed;
    if (!file_.close()) return std::unexpected(errors::from_errno(errno));
    return {};
}

std::expected<void, std::string> ManifestSink::accept(const photorec::PhotoRecRecoveredFile& file) {
    // Kind T is accepted without a record. It returns before the counters, so it brings neither
    // the next path check nor the next flush closer.
    if (file.kind == photorec::PhotoRecNamePrefix::T) return {};
    const std::string line = oskavel_core::found_files::models::to_json(carved_files::photorec_item(file));
    if (auto written = writer_.write(line); !written) {
        return std::unexpected("Could not encode a recovered-file record: " + written.error().text());
    }
    // The newline is a separate write, so a buffer flush can fall between a record and its line
    // end, and a failure here can leave the last record without one.
    if (auto written = writer_.write("\n"); !written) {
        return std::unexpected("Could not write the recovery manifest: " + written.error().text());
    }
    ++since_check_;
    ++since_flush_;
    if (since_check_ == manifest_check_every) {
        if (auto same = destinations::validate_output_path_lifecycle(destination_, output_); !same) {
            return std::unexpected(same.error().text());
        }
        if (auto same = destinations::validate_output_directory_identity(control_); !same) {
            return std::unexpected(bounded_message(same.error().text()));
        }
        since_check_ = 0;
    }
    // The writer also flushes by itself when its buffer would overflow; this count limits how many
    // short records can wait in memory.
    if (since_flush_ == manifest_flush_every) {
        if (auto flushed = writer_.flush(); !flushed) {
            return std::unexpected("Could not flush the recovery manifest: " + flushed.error().text());
        }
        since_flush_ = 0;
    }
    return {};
}

// The returned function captures `this`, so it stays tied to this very object and would not follow
// a copy or a move of the sink.
photorec::PhotoRecSink ManifestSink::as_driver_sink() {
    return [this](const photorec::PhotoRecRecoveredFile& file) { return accept(file); };
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

// What the preparation hands the run.
struct RunInputs {
    // The references point to objects that prepare_and_run keeps alive for the whole run; only the
    // manifest writer, the source roots and the plain values belong to this struct.
    BrokerContext& context;
    const volumes::tools::Host& host;
    const PhotoRecWorld& world;
    const packaged_engines::VerifiedEngine& engine;
    const destinations::OutputDirectoryIdentity& output;
    int output_fd;  // the output folder held open
    OutputHandOver& hand_over;  // the output folder's, through its held parent
    const destinations::RecoveryDestinationIdentity& destination;
    const destinations::SourceMedium& media;
    ManifestWriter manifest;
    PhotoRecScanArea area;
    // Empty when the source's capacity is unknown; the processed byte count then stays at 0
    // throughout the run, even on completion.
    std::optional<std::uint64_t> total;
    bool external;
    const sources::ResolvedLiveSource& source;
    volumes::DeviceAccessGuard& guard;
    std::vector<std::string> source_roots;
};

// One carve, used for a single run() call: carve() launches the engine, supervise() loops until it
// ends or must stop, and finish() turns its summary into the result. stop_message_ and processed_
// carry what the loop learned into finish().
class PhotoRecRun {
public:
    explicit PhotoRecRun(RunInputs inputs)
        : in_(std::move(inputs)),
          sink_(in_.manifest, in_.destination, in_.output, in_.context.control_identity()),
          driver_sink_(sink_.as_driver_sink()) {}

    Step<artifacts::BrokerPhotoRecResult> run() {
        auto result = carve();
        // The lines already streamed name files that stay in the folder: a failed run still
        // leaves them in the manifest. Whatever becomes of that, the failure is the outcome.
        if (!result) (void)in_.manifest.close();
        return result;
    }

private:
    Step<artifacts::BrokerPhotoRecResult> carve() {
        photorec::PhotoRecDiscovery discovery;
        // The path is set explicitly to the engine that prepare_and_run obtained, so discovery
        // checks that one.
        discovery.explicit_path = in_.engine.path();
        auto sidecar = photorec::PhotoRecSidecar::discover(discovery);
        if (!sidecar) return refuse(BrokerErrorCode::EngineUnavailable, "The packaged PhotoRec engine failed its launch checks");
        // The bytes that were hashed run, whatever lies at the path by now.
        sidecar->use_sealed_image({in_.engine.launch_path(), in_.engine.image()});
        // Settled before the launch: without an account for the requester the run ends here and no
        // engine is started.
        auto account = engine_account(in_.context.requester());
        if (!account) return std::unexpected(std::move(account.error()));
        sidecar->use_account(*account);
        if (in_.host.nodes) {
            sidecar->use_device_nodes([nodes = in_.host.nodes](const std::string& path) { return nodes->node_path(path); });
        }

        photorec::PhotoRecJob job;
        job.source = in_.source.is_device() ? in_.source.device()->raw_device_path : in_.source.volume()->raw_device_path;
        job.output_directory = in_.output.canonical_path;
        job.source_volume_roots = in_.source_roots;
        job.file_selection = photorec::PhotoRecFileSelection::everything();
        job.partition = photorec::PhotoRecPartition::none();
        // True for a volume as well, since both branches above supply a raw device path as the
        // source.
        job.source_is_device = true;
        job.free_space_only = in_.area == PhotoRecScanArea::DeletedSpace;
        job.keep_corrupted_files = true;
        job.output_directory_fd = in_.output_fd;
        // Checked just before the launch and again just after it, because the folder can be
        // swapped while the engine is starting. If the second check fails, the early return drops
        // the process.
        if (auto valid = output_checked(); !valid) return std::unexpected(std::move(valid.error()));

        auto process = sidecar->launch(job);
        if (!process) return refuse(BrokerErrorCode::EngineUnavailable, redact(process.error().text()));
        if (auto valid = output_checked(); !valid) return std::unexpected(std::move(valid.error()));

        auto summary = supervise(*process);
        if (!summary) return std::unexpected(std::move(summary.error()));
        return finish(std::move(*summary), job.free_space_only);
    }

    std::string redact(std::string_view message) const { return redact_source(message, in_.source, in_.host); }

    // The output is checked at three levels. This one also takes the source's medium and runs
    // around the launch, when the engine reports its end and between the steps of finish();
    // path_checked() runs in every cycle, and runtime_checked() when the three-second interval is
    // due.
    Step<void> output_checked() const { return validate_broker_output(in_.host, in_.destination, in_.output, in_.media); }

    Step<void> path_checked() const {
        if (auto same = destinations::validate_output_path_lifecycle(in_.destination, in_.output); !same) {
            return unsafe(same.error().text());
        }
        return {};
    }

    Step<void> runtime_checked() const {
        if (auto same = destinations::validate_output_runtime_lifecycle(in_.host, in_.destination, in_.output); !same) {
            return unsafe(same.error().text());
        }
        return {};
    }

    std::unexpected<BrokerFailure> stream_failure(const photorec::PhotoRecStreamError& error) const {
        // error.sink() is set when the sink refused a file, and its text is then the one
        // ManifestSink::accept() returned; otherwise the engine's stream itself failed. Both end
        // the run as an Io failure.
        const std::string message = error.sink() ? "recovered-file sink failed: " + error.sink()->text
                                                 : "PhotoRec streaming failed: " + error.text();
        return refuse(BrokerErrorCode::Io, redact(message));
    }

    // The stop message of a carve that ran out of room: the same words as a carve in the application.
    std::string stopped_early(std::string_view reason) const {
        return carved_files::stopped_early_text(reason, in_.output.canonical_path);
    }

    volumes::RawDevicePresence presence() const {
        return in_.world.presence ? in_.world.presence(in_.source) : in_.source.presence(in_.host);
    }

    // The cycle of the running engine, until PhotoRec ends or is stopped; its summary.
    Step<photorec::PhotoRecRunSummary> supervise(photorec::PhotoRecProcess& process) {
        BrokerContext& context = in_.context;
        const auto launched = context.steady_now();
        // The first timed check of the output is due one interval after the launch, since carve()
        // has just checked it; the first presence probe is due at once.
        Clock::time_point revalidate_at = launched + photorec_check_interval;
        Clock::time_point probe_at = launched;
        std::uint32_t absent = 0;
        // Selects how the process is ended after the loop. Cancel covers both a cancellation by
        // the requester and a stop by the broker; only the latter sets stop_message_.
        enum class Stop { Ended, Cancel } stop = Stop::Ended;
        for (;;) {
            if (auto same = path_checked(); !same) return std::unexpected(std::move(same.error()));
            if (context.steady_now() >= revalidate_at) {
                if (auto same = runtime_checked(); !same) return std::unexpected(std::move(same.error()));
                // Asks for 0 further bytes, so just the reserve has to be free. Running short is a
                // stop rather than an error: the loop breaks and finish() still delivers what was
                // recovered.
                if (auto room = in_.world.free_space(in_.output_fd, 0); !room) {
                    stop_message_ = stopped_early(room.error().text());
                    stop = Stop::Cancel;
                    break;
                }
                // The clock is read again after the checks, so a slow check does not make the next
                // one due immediately.
                revalidate_at = context.steady_now() + photorec_check_interval;
            }
            if (context.cancelled()) {
                // No stop message is set here, which lets finish() report the job as cancelled
                // instead of failed.
                stop = Stop::Cancel;
                break;
            }
            if (in_.external && context.steady_now() >= probe_at) {
                // An unknown answer neither counts nor resets. Disconnected, Unknown,
                // Disconnected, Disconnected reaches 3 and stops the run, while Disconnected,
                // Disconnected, Present starts again from 0.
                switch (presence()) {
                    case volumes::RawDevicePresence::Present: absent = 0; break;
                    case volumes::RawDevicePresence::Disconnected: ++absent; break;
                    case volumes::RawDevicePresence::Unknown: break;
                }
                probe_at = context.steady_now() + photorec_check_interval;
                // A single missed probe may be passing, so three are required; at one probe per
                // interval, at least six seconds lie between the first and the third.
                if (absent >= 3) {
                    stop_message_ = std::string(source_disconnected_text);
                    // Recorded before the engine is cancelled, because finish() hands this same
                    // guard to restore_device_access().
                    in_.guard.mark_source_disconnected();
                    stop = Stop::Cancel;
                    break;
                }
            }
            auto progress = process.poll();
            if (!progress) return refuse(BrokerErrorCode::Io, redact(progress.error().text()));
            // PhotoRec asks for another destination when the next file does not fit, and then
            // waits for an answer that never comes.
            if (progress->waiting_for_destination) {
                stop_message_ = stopped_early(carved_files::kDestinationFull);
                stop = Stop::Cancel;
                break;
            }
            // Files arrive in batches until the engine's output is caught up. The checks sit
            // between batches so that a long backlog does not put them off until the next cycle.
            for (;;) {
                auto batch = process.drain_recovered_files(driver_sink_);
                if (!batch) return stream_failure(batch.error());
                if (in_.world.drained) in_.world.drained(batch->files);
                if (auto same = path_checked(); !same) return std::unexpected(std::move(same.error()));
                if (auto same = destinations::validate_output_directory_identity(context.control_identity()); !same) {
                    return unsafe(same.error().text());
                }
                // The full control check happens here and not in the outer loop; the cheaper
                // identity check above covers the control directory after every batch.
                if (context.steady_now() >= revalidate_at) {
                    if (auto same = runtime_checked(); !same) return std::unexpected(std::move(same.error()));
                    if (auto same = context.validate_control_full(); !same) return std::unexpected(std::move(same.error()));
                    revalidate_at = context.steady_now() + photorec_check_interval;
                }
                if (batch->caught_up) break;
            }
            if (auto same = path_checked(); !same) return std::unexpected(std::move(same.error()));
            // The same share of the whole carve across PhotoRec's passes as a carve in the application.
            const auto reading = overall_.update(*progress);
            // Stays empty while no percentage is known, which makes photorec_processed_bytes()
            // return 0 instead of a guess.
            std::optional<float> share;
            if (reading.percent) share = static_cast<float>(*reading.percent);
            processed_ = photorec_processed_bytes(share, in_.total);
            std::optional<std::string> line;
            // Decoded before redaction, as for the result's diagnostics, so the published status
            // text is valid UTF-8.
            if (progress->status_line) line = redact(text::utf8_lossy(*progress->status_line));
            if (auto published = context.status_with_estimate(BrokerJobState::Running, BrokerJobPhase::Scanning,
                                                              processed_, in_.total, progress->recovered_files,
                                                              reading.remaining_ms, std::move(line));
                !published) {
                return std::unexpected(std::move(published.error()));
            }
            // Looked at only after the drain and the status update, so the last poll's files and
            // counts are dealt with before the loop ends, and without a further sleep.
            if (progress->phase == photorec::PhotoRecPhase::Succeeded ||
                progress->phase == photorec::PhotoRecPhase::Failed) {
                if (auto valid = output_checked(); !valid) return std::unexpected(std::move(valid.error()));
                break;
            }
            std::this_thread::sleep_for(photorec_poll_interval);
        }
        // Both calls consume the process and take the sink, so files reported while the engine is
        // ending still reach the manifest. This is also why the manifest must stay open until
        // finish().
        auto ended = stop == Stop::Cancel ? std::move(process).cancel_with_sink(driver_sink_)
                                          : std::move(process).wait_with_sink(driver_sink_);
        if (!ended) return stream_failure(ended.error());
        return std::move(*ended);
    }

    Step<artifacts::BrokerPhotoRecResult> finish(photorec::PhotoRecRunSummary summary, bool free_space_only) {
        BrokerContext& context = in_.context;
        if (auto valid = output_checked(); !valid) return std::unexpected(std::move(valid.error()));
        // Closed before the source is restored and the folder handed over, so a failure in those
        // later steps cannot leave records sitting in the buffer.
        if (auto closed = in_.manifest.close(); !closed) {
            return refuse(BrokerErrorCode::Io, "Could not finalize the recovery manifest");
        }
        // An empty stop message compares unequal, so this holds only for the disconnect stop and
        // not for a full destination or a cancellation.
        const bool disconnected = stop_message_ == source_disconnected_text;
        if (auto published = context.status_with_estimate(
                BrokerJobState::Running, disconnected ? BrokerJobPhase::Finalizing : BrokerJobPhase::RemountingSource,
                processed_, in_.total, summary.recovered_files, std::nullopt,
                std::string(disconnected ? finalizing_disconnected_text : reconnecting_source_text));
            !published) {
            return std::unexpected(std::move(published.error()));
        }
        // A failure here replaces the result with an error although the carve itself is over; the
        // manifest is already complete by then.
        if (auto restored = restore_device_access(in_.host, in_.source, in_.guard); !restored) {
            return std::unexpected(std::move(restored.error()));
        }
        if (auto valid = output_checked(); !valid) return std::unexpected(std::move(valid.error()));
        // Marked as tried before it walks: whatever fails after this, the folder is not walked again.
        if (auto handed = in_.hand_over.hand_over(); !handed) return std::unexpected(std::move(handed.error()));
        if (auto valid = output_checked(); !valid) return std::unexpected(std::move(valid.error()));

        using Status = artifacts::BrokerTerminalStatus;
        // Starts as Failed and improves only without a stop message. When the broker stops a carve
        // for lack of room, the engine may well report Cancelled, yet the job ends as Failed with
        // the reason in its diagnostics.
        Status status = Status::Failed;
        if (!stop_message_) {
            if (summary.outcome == photorec::PhotoRecOutcome::Completed) {
                status = Status::Completed;
                // The last percentage seen may lie below 100, so a completed carve is set to the
                // full size.
                if (in_.total) processed_ = *in_.total;
            } else if (summary.outcome == photorec::PhotoRecOutcome::Cancelled) {
                status = Status::Cancelled;
            }
        }
        const BrokerJobState state = status == Status::Completed   ? BrokerJobState::Completed
                                     : status == Status::Cancelled ? BrokerJobState::Cancelled
                                                                   : BrokerJobState::Failed;
        if (auto published = context.status_with_estimate(state, BrokerJobPhase::Finalizing, processed_, in_.total,
                                                          summary.recovered_files, std::nullopt,
                                                          std::string(finalizing_files_text));
            !published) {
            return std::unexpected(std::move(published.error()));
        }

        artifacts::BrokerPhotoRecResult result;
        result.status = status;
        result.exit_code = summary.exit_code;
        // The path may hold bytes that are not UTF-8; they are replaced here, so this text can
        // differ from the real path.
        result.output_directory = text::utf8_lossy(in_.output.canonical_path);
        // The counts come from the engine's summary, not from the manifest lines, and accept()
        // leaves kind T out of the manifest.
        result.recovered_files = summary.recovered_files;
        result.recovered_bytes = summary.recovered_bytes;
        result.processed_bytes = processed_;
        result.source_size = in_.total;
        // Also true for a whole disk: it says only that the scan was not limited to deleted space.
        result.scanned_whole_volume = !free_space_only;
        result.diagnostics = photorec_result_diagnostics(stop_message_, summary.diagnostics,
                                                         [this](std::string_view line) { return redact(line); });
        return result;
    }

    // Declaration order matters: sink_ keeps a reference to in_.manifest and driver_sink_ points
    // to sink_, so each must be built after the one it uses. Copying or moving the run would leave
    // those links on the old object.
    RunInputs in_;
    ManifestSink sink_;
    photorec::PhotoRecSink driver_sink_;
    std::optional<std::string> stop_message_;
    std::uint64_t processed_ = 0;
    photorec::OverallProgress overall_;
};

// The folder just created, opened inside the held destination without following a link, and
// proved to be the folder whose identity was captured.
Step<files::UniqueFd> hold_output(const PinnedOutputRoot& root, const std::string& name,
                                  const destinations::OutputDirectoryIdentity& output) {
    files::UniqueFd held(::openat(root.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // O_NOFOLLOW rejects a link, but another real directory under the same name would still open;
    // comparing the device and inode numbers catches that. fstat is reached only with a valid
    // descriptor.
    if (!held || ::fstat(held.get(), &status) != 0 ||
        destinations::widen_device_number(status.st_dev) != output.directory_device ||
        static_cast<std::uint64_t>(status.st_ino) != output.directory_inode) {
        return unsafe(destinations::kDestinationDirectoryChanged);
    }
    return held;
}

OperationOutcome prepare_and_run(BrokerContext& context, const volumes::tools::Host& host,
                                 const protocol::BrokerOperation::PhotoRecScan& request, const PhotoRecWorld& world) {
    // Faults in the request itself are refused first, before the source is resolved or anything is
    // created on disk.
    if (!request.destination_identity) {
        return refuse(BrokerErrorCode::InvalidRequest, "The recovery destination identity is missing");
    }
    // carve() selects every file format, so an explicit set is refused here rather than silently
    // widened to all of them.
    if (std::holds_alternative<protocol::PhotoRecFormatSelection::Explicit>(request.format_selection.value)) {
        return refuse(BrokerErrorCode::InvalidRequest, "Custom PhotoRec format sets are not enabled in this broker version");
    }
    auto source = resolve_and_validate_source(host, request.job);
    if (!source) return std::unexpected(std::move(source.error()));
    if (auto allowed = check_source_for_carving(*source, request); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto media = source_output_media(*source);
    if (!media) return std::unexpected(std::move(media.error()));
    auto destination = capture_verified_output_root(host, request.destination_root, *request.destination_identity,
                                                    *source, context.requester().uid);
    if (!destination) return std::unexpected(std::move(destination.error()));
    if (auto gave = give_back_left_offline(host, *destination, request.job, *source); !gave) {
        return std::unexpected(std::move(gave.error()));
    }
    // From here on hold_output() and the hand-over reach the destination through this descriptor,
    // so renaming its path does not redirect them.
    auto pinned = PinnedOutputRoot::pin(*destination);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    // Looked up before the output folder is made, so a missing engine leaves no empty folder
    // behind.
    auto engine = world.engine ? packaged_engines::EngineLookup(*world.engine) : find_packaged_photorec();
    if (!engine) {
        return refuse(BrokerErrorCode::EngineUnavailable,
                      packaged_engines::refusal_text(engine.error(), "The signed packaged PhotoRec engine is unavailable"));
    }

    const std::string folder_name = "Oskavel Scan " + request.job.job_id;
    auto output = destinations::make_private_output_child(
        host, *destination, paths::join(destination->canonical_path, folder_name), *media);
    // The hand-over object below needs the created folder's identity, which does not exist on this
    // path, so this failure takes a separate route.
    if (!output) return unsafe_handing_back(pinned->fd(), output.error(), context.requester());
    // Made by root with mode 0700: whatever ends the operation from here, the folder and what
    // PhotoRec carved into it go to the requester, who could otherwise neither read nor remove
    // them; but only while the held destination still has that folder under its name, or root
    // would give away what a swapped link or directory reaches; and once, the run's own hand-over
    // included.
    OutputHandOver hand_over(pinned->fd(), folder_name, output->directory(), context.requester());
    auto handing_back = [&](OperationOutcome outcome) { return hand_over.handing_back(std::move(outcome)); };
    auto held = hold_output(*pinned, folder_name, *output);
    if (!held) return handing_back(std::unexpected(std::move(held.error())));
    // The same reserve check as in the running loop, but with nothing carved yet a shortage is a
    // plain refusal instead of a stop with partial results.
    if (auto room = world.free_space(held->get(), 0); !room) {
        return handing_back(refuse(BrokerErrorCode::Io, room.error().text()));
    }
    const std::optional<std::uint64_t> total = own_capacity(*source);
    const bool is_external = external(*source);
    auto area = validated_photorec_scan_area(request.scan_scope, source->is_device(),
                                             !source->is_device() && source->volume()->volume.deleted_space_scan_supported);
    if (!area) return handing_back(std::unexpected(std::move(area.error())));

    // The control directory is validated before and after the manifest is created in it, so a
    // change during the creation is noticed before any record is written.
    if (auto valid = context.validate_control_full(); !valid) {
        return handing_back(std::unexpected(std::move(valid.error())));
    }
    auto manifest = create_new_owned_file(context.control_fd(), std::string(manifest_name), context.requester());
    if (!manifest) return handing_back(std::unexpected(std::move(manifest.error())));
    if (auto valid = context.validate_control_full(); !valid) {
        return handing_back(std::unexpected(std::move(valid.error())));
    }
    ManifestWriter writer(std::move(*manifest));

    if (auto published = context.status_with_estimate(BrokerJobState::Running, BrokerJobPhase::QuiescingSource, 0,
                                                      total, 0, std::nullopt, std::string(preparing_scan_text));
        !published) {
        return handing_back(std::unexpected(std::move(published.error())));
    }
    // Left until the checks, the folder and the manifest have succeeded, so the refusals above
    // have no source to bring back.
    auto offline = take_source_offline(host, *destination, *source);
    if (!offline) return handing_back(std::unexpected(std::move(offline.error())));
    volumes::DeviceAccessGuard& guard = offline->guard;
    std::vector<std::string> roots;
    // Mount paths are passed to the engine only when the guard did not quiesce the source;
    // otherwise the list stays empty.
    if (!guard.quiesced()) roots = source->is_device() ? source->device()->mount_paths : source->volume()->mount_paths;

    PhotoRecRun run(RunInputs{context, host, world, *engine, *output, held->get(), hand_over, *destination, *media,
                              std::move(writer), *area, total, is_external, *source, guard, std::move(roots)});
    auto result = run.run();
    OperationOutcome outcome = result ? OperationOutcome(artifacts::BrokerOperationResult{std::move(*result)})
                                      : OperationOutcome(std::unexpected(std::move(result.error())));
    // PhotoRec is gone by now (a failed run drops it), so nothing is carved after the hand-over.
    return handing_back(finish_with_restoration(std::move(outcome), host, *source, guard));
}

}  // namespace

OperationOutcome execute_photorec_scan(BrokerContext& context, const protocol::BrokerRequestEnvelope& request,
                                       const PhotoRecWorld& world) {
    // An envelope that holds another operation, or a context without an inventory, is reported as
    // Internal: it is not treated as a mistake in the requester's scan options.
    const auto* operation = std::get_if<protocol::BrokerOperation::PhotoRecScan>(&request.operation.value);
    if (!operation) return refuse(BrokerErrorCode::Internal, operation_unavailable_text);
    const volumes::tools::Host* host = context.inventory();
    if (!host) return refuse(BrokerErrorCode::Internal, "The broker has no volume inventory");
    return prepare_and_run(context, *host, *operation, world);
}

}  // namespace oskavel_desktop::broker
