/*
 * Runs PhotoRec over one source, streams the files it carves into the catalog and ends with a scan
 * report. run_deep_scan refuses a plan marked for imaging first, leaves the carving to CarvingRun
 * and adds warnings to the report that comes back. CarvingRun makes the private output folder,
 * binds it in the catalog and only then launches the engine; its loop polls, drains new files and
 * sends progress until the engine exits or must be stopped. The destination is checked again
 * around these steps because it could be swapped meanwhile. A cancel or a full disk can still
 * yield a report, while a failed check or driver call yields an error.
 */
#include "commands/deep_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "commands/carved_files.hpp"
#include "commands/events.hpp"
#include "engines/photorec/sidecar.hpp"

namespace oskavel_desktop::commands::deep_scan {

namespace models = oskavel_core::mvp::models;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace photorec = oskavel_core::engines::photorec;
using Clock = std::chrono::steady_clock;
using Report = std::expected<models::ScanReport, errors::Failure>;

namespace {

// Added by run_deep_scan to a finished report when the plan says encryption_assumed_unknown; it
// explains why such a scan may find little or only noise.
constexpr std::string_view kUnknownEncryptionWarning =
    "This explicit-consent scan treated encryption status as unknown because no logical partition was visible. It "
    "read the physical source without writing to it, but encrypted blocks cannot be decrypted and may produce no "
    "useful files or noisy false positives";

// Compares before adding because unsigned addition would wrap round to a small number. With a at
// the maximum less 5 and b = 10, 10 exceeds the 5 left, so the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The switch has no default, so a compiler can warn when a phase is added; the return below it
// serves a value outside the named phases.
std::string_view phase_text(photorec::PhotoRecPhase phase) {
    switch (phase) {
        case photorec::PhotoRecPhase::Starting: return "Starting PhotoRec";
        case photorec::PhotoRecPhase::Running: return "Recovering by file signature";
        case photorec::PhotoRecPhase::Succeeded: return "Deep scan complete";
        case photorec::PhotoRecPhase::Failed: return "Deep scan stopped";
    }
    return "Deep scan stopped";
}

// Success and failure both end the polling loop; which of the two it was comes later, from the
// summary's outcome.
bool exited(photorec::PhotoRecPhase phase) {
    return phase == photorec::PhotoRecPhase::Succeeded || phase == photorec::PhotoRecPhase::Failed;
}

// The medium the output must stay off: the live source's, when it reports both halves.
std::optional<destinations::SourceMedium> source_medium(const DeepScanSetup& setup) {
    if (!setup.live_source) return std::nullopt;
    std::optional<std::string> identity;
    std::optional<std::uint64_t> capacity;
    if (const auto* volume = setup.live_source->volume()) {
        identity = volume->media_identity;
        capacity = volume->media_capacity_bytes;
    } else if (const auto* device = setup.live_source->device()) {
        identity = device->media_identity;
        capacity = device->media_capacity_bytes;
    }
    if (!identity || !capacity) return std::nullopt;
    return destinations::SourceMedium{*identity, *capacity};
}

// One carving run from discovery to report. Each failure drops the engine on the way out (its
// process group is killed) and becomes the run's error.
class CarvingRun {
public:
    // Most members are references, so the arguments must outlive the run. The paths to redact are
    // worked out once here, as every progress message and error needs them.
    CarvingRun(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
               const DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog)
        : app_(app), inventory_(inventory), job_id_(job_id), setup_(setup), cancel_(cancel), catalog_(catalog),
          redaction_(redaction_paths(setup, inventory)) {}

    // The order matters: find the engine, create the folder, check it, bind it in the catalog,
    // launch, follow, then collect the rest. A return in between leaves the later steps undone.
    Report run() {
        photorec::PhotoRecDiscovery discovery;
        discovery.explicit_path = setup_.photorec.path();
        auto sidecar = photorec::PhotoRecSidecar::discover(discovery);
        if (!sidecar) return fail(sidecar.error().text());
        // The bytes hashed at the start run, whatever lies at the path now.
        sidecar->use_sealed_image({setup_.photorec.launch_path(), setup_.photorec.image()});

        const auto medium = source_medium(setup_);
        const auto& destination = setup_.output_identity;
        // The folder is a new child of the approved destination. The medium goes along so that the
        // output can be kept off the source; for a disk image there is no live source and so no
        // medium.
        auto output = destinations::create_private_output_child(inventory_, destination, setup_.output_path, medium);
        if (!output) return std::unexpected(std::move(output.error()));
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }
        if (auto room = destinations::ensure_destination_free_space(output->canonical_path, 0); !room) {
            return std::unexpected(std::move(room.error()));
        }
        // Bound before the launch, so the catalog knows which folder belongs to the job before
        // PhotoRec can put a file in it.
        if (auto bound = destinations::bind_catalog_output_identity(inventory_, catalog_, job_id_, destination, *output);
            !bound) {
            return std::unexpected(std::move(bound.error()));
        }

        photorec::PhotoRecJob job;
        job.source = setup_.source_path;
        job.output_directory = output->canonical_path;
        job.source_volume_roots = setup_.source_roots;
        job.file_selection = photorec::PhotoRecFileSelection::everything();
        // The whole source, every partition and the space between and after them: without this
        // PhotoRec carves only the first partition it finds.
        job.partition = photorec::PhotoRecPartition::none();
        job.source_is_device = false;
        // True limits the carve to free space; the corrupted files kept by the next setting reach
        // the catalog like the others.
        job.free_space_only = setup_.deleted_space_only;
        job.keep_corrupted_files = true;
        auto process = sidecar->launch(job);
        if (!process) return fail(process.error().text());
        // Checked again because the destination may have changed while the engine was starting;
        // returning here drops the process just launched.
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }

        // The same sink serves the loop, the ending and the final flush, so files found after the
        // loop join those stored during it.
        carved_files::CarvingSink sink(catalog_, job_id_, destination, *output);
        photorec::PhotoRecSink driver_sink = sink.as_driver_sink();
        next_check_ = Clock::now() + kPeriodicCheckInterval;

        std::optional<std::string> stop_message;
        // Chooses the ending after the loop: Exited waits for the engine, Cancel stops it. A
        // cancel with a stop_message is a failure of the run, one without it is the user's.
        enum class End { Exited, Cancel } end = End::Exited;
        for (;;) {
            // The path check needs no inventory and runs on each turn, about every 200 ms; the
            // wider check that asks the inventory waits for the 3 second interval.
            if (auto same = destinations::validate_output_path_lifecycle(destination, *output); !same) {
                return std::unexpected(std::move(same.error()));
            }
            if (Clock::now() >= next_check_) {
                if (auto same = destinations::validate_output_runtime_lifecycle(inventory_, destination, *output); !same) {
                    return std::unexpected(std::move(same.error()));
                }
                // Too little room breaks out instead of returning, so the files already carved are
                // still drained and reported, with the reason in the diagnostics.
                if (auto room = destinations::ensure_destination_free_space(output->canonical_path, 0); !room) {
                    stop_message = std::move(room.error());
                    end = End::Cancel;
                    break;
                }
                next_check_ = Clock::now() + kPeriodicCheckInterval;
            }
            // Relaxed order is enough: the flag stands alone and publishes no other data to this
            // thread.
            if (cancel_.load(std::memory_order_relaxed)) {
                end = End::Cancel;
                break;
            }
            // Polled before the drain, so an exit seen here is acted on only after the files found
            // so far have been drained.
            auto progress = process->poll();
            if (!progress) return fail(progress.error().text());
            // PhotoRec asks for another destination when the next file does not fit, and then
            // waits for an answer that never comes.
            if (progress->waiting_for_destination) {
                stop_message = std::string(kDestinationFull);
                end = End::Cancel;
                break;
            }
            // One drain may leave files waiting, so it repeats until caught_up. A long backlog
            // could keep the loop here for a while, which is why the destination checks are
            // repeated between batches.
            for (;;) {
                auto drained = process->drain_recovered_files(driver_sink);
                if (!drained) return fail_stream(drained.error());
                if (auto same = destinations::validate_output_path_lifecycle(destination, *output); !same) {
                    return std::unexpected(std::move(same.error()));
                }
                if (Clock::now() >= next_check_) {
                    if (auto same = destinations::validate_output_runtime_lifecycle(inventory_, destination, *output);
                        !same) {
                        return std::unexpected(std::move(same.error()));
                    }
                    next_check_ = Clock::now() + kPeriodicCheckInterval;
                }
                if (drained->caught_up) break;
            }
            if (auto same = destinations::validate_output_path_lifecycle(destination, *output); !same) {
                return std::unexpected(std::move(same.error()));
            }
            // Sent before the exit test, so the page also gets the closing phase, such as "Deep
            // scan complete".
            send_progress(*progress);
            if (exited(progress->phase)) break;
            std::this_thread::sleep_for(kPollInterval);
        }

        std::optional<photorec::PhotoRecStreamResult<photorec::PhotoRecRunSummary>> ended;
        // Both endings consume the process and take the same sink. The full check precedes the
        // wait after a normal exit; on a cancel the engine is stopped first and the check below
        // follows.
        if (end == End::Cancel) {
            ended = std::move(*process).cancel_with_sink(driver_sink);
        } else {
            if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
                return std::unexpected(std::move(same.error()));
            }
            ended = std::move(*process).wait_with_sink(driver_sink);
        }
        // The first star opens the optional, filled by either branch above; the second, below,
        // opens the result itself.
        if (!*ended) return fail_stream(ended->error());
        photorec::PhotoRecRunSummary summary = std::move(**ended);

        // Only the engine's lines need redacting; the stop message is added afterwards.
        for (std::string& line : summary.diagnostics) line = redact(line);
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }
        // Without this the report would show the outcome of the cancel call, and a full
        // destination would look like a scan the user stopped.
        if (stop_message) {
            summary.diagnostics.push_back(*stop_message);
            summary.outcome = photorec::PhotoRecOutcome::Failed;
        }
        // The flush comes before the report, so a catalog that refuses the last rows turns the run
        // into an error instead of a report that claims them.
        if (auto stored = sink.flush(); !stored) return std::unexpected(std::move(stored.error()));
        // A completed run counts the whole source when its size is known; otherwise the last
        // percentage decides. A 1,000-byte source stopped at 25 percent gives 250.
        const std::uint64_t examined =
            summary.outcome == photorec::PhotoRecOutcome::Completed && setup_.source_capacity_bytes
                ? *setup_.source_capacity_bytes
                : last_examined_;
        return carved_files::photorec_report(setup_.source_label, examined, summary);
    }

private:
    std::string redact(std::string_view message) const { return carved_files::redact_device_paths(message, redaction_); }

    Report fail(std::string_view message) const { return std::unexpected(errors::Failure(redact(message))); }

    // Tells a refusal by the catalog's sink from trouble in the driver, since both arrive as one
    // error type.
    Report fail_stream(const photorec::PhotoRecStreamError& error) const {
        if (const auto* refused = error.sink()) return fail("recovered-file sink failed: " + refused->text);
        return fail("PhotoRec streaming failed: " + error.text());
    }

    void send_progress(const photorec::PhotoRecProgress& progress) {
        models::ScanProgress record;
        record.phase = std::string(phase_text(progress.phase));
        // The driver counts what it finds on disk; the bar's count never goes back.
        scanned_ = std::max(scanned_, progress.recovered_files);
        record.scanned_entries = scanned_;
        record.discovered_items = scanned_;
        if (progress.status_line) record.current_path = redact(*progress.status_line);
        std::uint64_t carved_bytes = 0;
        // NaN is kept out first: clamp would hand it on, and converting it to an integer is
        // undefined.
        if (progress.percent && !std::isnan(*progress.percent)) {
            const double percent = std::clamp(static_cast<double>(*progress.percent), 0.0, 100.0);
            // The fraction is cut, not rounded: 99.9 shows as 99, so 100 appears only at a full
            // 100 percent.
            record.fraction = static_cast<std::uint8_t>(percent);
            if (setup_.source_capacity_bytes) {
                const double bytes = percent * static_cast<double>(*setup_.source_capacity_bytes) / 100.0;
                // The cap is needed because a double cannot hold every large byte count and may
                // round above the capacity.
                carved_bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes), *setup_.source_capacity_bytes);
            }
            last_examined_ = carved_bytes;
        }
        // The base counts work done before this carve. With base 500, 250 carved and a total of
        // 700, the sum 750 is cut to 700 below, so the bar cannot pass its end.
        record.processed_bytes = saturating_add(setup_.progress_base_bytes, carved_bytes);
        record.total_bytes = setup_.progress_total_bytes ? setup_.progress_total_bytes : setup_.source_capacity_bytes;
        if (record.total_bytes) record.processed_bytes = std::min(record.processed_bytes, *record.total_bytes);
        record.estimated_remaining_ms = progress.estimated_remaining_ms;
        events::ScanProgressEvent{job_id_, std::move(record)}.send(app_);
    }

    const host::AppHandle& app_;
    const volumes::tools::Host& inventory_;
    const std::string& job_id_;
    const DeepScanSetup& setup_;
    const std::atomic<bool>& cancel_;
    CatalogMutex& catalog_;
    std::vector<std::string> redaction_;
    Clock::time_point next_check_{};
    std::uint64_t scanned_ = 0;
    std::uint64_t last_examined_ = 0;
};

}  // namespace

// For 1700000000 and sequence 7 the folder is "Oskavel Scan 1700000000-00000007". The sequence
// keeps apart two scans planned in the same second; one longer than 8 digits is printed whole, and
// the buffer holds the 20 digits of the largest value.
std::string planned_output_path(const std::string& destination, std::uint64_t unix_seconds, std::uint64_t sequence) {
    char sequence_digits[32];
    std::snprintf(sequence_digits, sizeof sequence_digits, "%08llu", static_cast<unsigned long long>(sequence));
    return paths::join(destination, "Oskavel Scan " + std::to_string(unix_seconds) + "-" + sequence_digits);
}

// Leaves live_source empty, which later means no medium to avoid and no device paths to redact.
// The plan only names the output folder; the run creates it.
DeepScanSetup disk_image_setup(engines::VerifiedEngine photorec, const std::string& image,
                               const destinations::RecoveryDestinationIdentity& output, std::uint64_t sequence) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, as a negative number would become a huge one when made
    // unsigned.
    const auto seconds = now.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(now).count() : 0;
    DeepScanSetup setup;
    struct stat status {};
    // A failed stat leaves the size empty and the scan still goes ahead, with progress that has a
    // percentage but no byte total.
    if (::stat(image.c_str(), &status) == 0) setup.source_capacity_bytes = static_cast<std::uint64_t>(status.st_size);
    setup.progress_total_bytes = setup.source_capacity_bytes;
    setup.photorec = std::move(photorec);
    setup.source_path = image;
    setup.source_label = text::utf8_lossy(image);
    setup.workspace_identity = output;
    setup.output_identity = output;
    setup.output_path = planned_output_path(output.canonical_path, static_cast<std::uint64_t>(seconds), sequence);
    return setup;
}

std::vector<std::string> redaction_paths(const DeepScanSetup& setup, const volumes::tools::Host& inventory) {
    if (!setup.live_source) return {};
    std::vector<std::string> out;
    if (const auto* volume = setup.live_source->volume()) {
        out = {volume->raw_device_path, volume->backing_raw_device_path};
    } else if (const auto* device = setup.live_source->device()) {
        out = {device->raw_device_path, device->raw_device_path};
    }
    // On this host the engine is handed the node itself, and may name it.
    if (inventory.nodes) {
        // The count is fixed before the loop because the loop appends to the same list; the added
        // node names are not translated again.
        const std::size_t named = out.size();
        for (std::size_t i = 0; i < named; ++i) {
            std::string node = inventory.nodes->node_path(out[i]);
            if (node != out[i]) out.push_back(std::move(node));
        }
    }
    return out;
}

std::string redact_deep_scan_message(std::string_view message, const DeepScanSetup& setup,
                                     const volumes::tools::Host& inventory) {
    return carved_files::redact_device_paths(message, redaction_paths(setup, inventory));
}

Report run_deep_scan_inner(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
                           const DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    return CarvingRun(app, inventory, job_id, setup, cancel, catalog).run();
}

// Warnings go onto any report, also that of a stopped or failed carve; an error passes through
// unchanged.
Report run_deep_scan(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
                     DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    // Only disk images are carved in this build: a live source would have to be imaged first.
    if (setup.image_first) return std::unexpected(errors::Failure(std::string(kLiveDeepScansUnavailable)));
    auto report = run_deep_scan_inner(app, inventory, job_id, setup, cancel, catalog);
    if (!report) return report;
    if (setup.encryption_assumed_unknown) report->warnings.emplace_back(kUnknownEncryptionWarning);
    if (setup.carried_warning) report->warnings.push_back(*setup.carried_warning);
    return report;
}

}  // namespace oskavel_desktop::commands::deep_scan
