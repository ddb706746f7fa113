/*
 * Runs PhotoRec over the setup's source and reports what it recovered. One object carries the run:
 * it prepares a private output directory, records it in the catalog, launches the engine and polls
 * it, handing new files to a sink tied to that catalog. The directory is checked repeatedly, since
 * it can be moved or replaced during a long carve. Cancel, a full destination and a normal exit
 * share one ending that flushes the sink and builds the report, while a failed check or an engine
 * error returns at once.
 */
#include "features/scanning/carving.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "domain/carved_files.hpp"
#include "domain/destinations.hpp"
#include "domain/events.hpp"
#include "engines/photorec/overall.hpp"
#include "engines/photorec/sidecar.hpp"

namespace oskavel_desktop::scanning::carving {

namespace models = oskavel_core::found_files::models;
namespace photorec = oskavel_core::engines::photorec;
using deep_scan::CatalogMutex;
using deep_scan::DeepScanSetup;
using deep_scan::kPeriodicCheckInterval;
using deep_scan::kPollInterval;
using deep_scan::redaction_paths;
using Clock = std::chrono::steady_clock;
using Report = std::expected<models::ScanReport, errors::Failure>;

namespace {

// Stays at the largest 64-bit value instead of wrapping to a small count.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view phase_text(photorec::PhotoRecPhase phase) {
    switch (phase) {
        case photorec::PhotoRecPhase::Starting: return "Starting PhotoRec";
        case photorec::PhotoRecPhase::Running: return "Recovering by file signature";
        case photorec::PhotoRecPhase::Succeeded: return "Deep scan complete";
        case photorec::PhotoRecPhase::Failed: return "Deep scan stopped";
    }
    return "Deep scan stopped";
}

// A failed engine has exited just as a successful one has, so the poll loop stops on both and
// leaves the verdict to the run summary.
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
    // Half a medium is no use for a comparison, so a missing identity or capacity gives none at
    // all, the same as a setup without a live source.
    if (!identity || !capacity) return std::nullopt;
    return destinations::SourceMedium{*identity, *capacity};
}

// One carving run from discovery to report. Each failure drops the engine on the way out (its
// process group is killed) and becomes the run's error.
class CarvingRun {
public:
    // Keeps references to its arguments, which must outlive the object. Only the redaction paths
    // are computed and owned here.
    CarvingRun(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
               const DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog)
        : app_(app), inventory_(inventory), job_id_(job_id), setup_(setup), cancel_(cancel), catalog_(catalog),
          redaction_(redaction_paths(setup, inventory)) {}

    // The order is fixed: find the engine, create and check the output, bind it in the catalog,
    // launch, then poll until exit or stop. The engine starts only after the binding, so it cannot
    // write files into a directory the catalog does not know.
    Report run() {
        photorec::PhotoRecDiscovery discovery;
        discovery.explicit_path = setup_.photorec.path();
        auto sidecar = photorec::PhotoRecSidecar::discover(discovery);
        if (!sidecar) return fail(sidecar.error());
        // The bytes hashed at the start run, whatever lies at the path now.
        sidecar->use_sealed_image({setup_.photorec.launch_path(), setup_.photorec.image()});

        const auto medium = source_medium(setup_);
        const auto& destination = setup_.output_identity;
        // The source's medium is passed along because output written onto it could overwrite the
        // very data being recovered.
        auto output = destinations::create_private_output_child(inventory_, destination, setup_.output_path, medium);
        if (!output) return std::unexpected(std::move(output.error()));
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }
        // Before the launch a lack of room is a plain error. Once files may exist, the same check
        // in the loop leads to a stop with a report instead.
        if (auto room = destinations::ensure_destination_free_space(output->canonical_path, 0); !room) {
            return std::unexpected(std::move(room.error()));
        }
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
        job.free_space_only = setup_.deleted_space_only;
        job.keep_corrupted_files = true;
        auto process = sidecar->launch(job);
        if (!process) return fail(process.error());
        // The directory could have changed while the engine was being started, so the full check
        // is repeated before any of its output is accepted.
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }

        // `driver_sink` is made from `sink`, so `sink` is declared first and lives through the
        // ending below. `fail_stream` also asks it for the refusal behind a driver error.
        carved_files::CarvingSink sink(catalog_, job_id_, destination, *output);
        photorec::PhotoRecSink driver_sink = sink.as_driver_sink();
        next_check_ = Clock::now() + kPeriodicCheckInterval;

        // Set only when the run is stopped for want of space. A user's cancel also ends with
        // `Cancel` but leaves this empty, so its report carries no early-stop text.
        std::optional<std::string> stop_message;
        enum class End { Exited, Cancel } end = End::Exited;
        for (;;) {
            // The path check runs on each pass; the runtime check, which also consults the
            // inventory, waits for the interval.
            if (auto same = destinations::validate_output_path_lifecycle(destination, *output); !same) {
                return std::unexpected(std::move(same.error()));
            }
            if (Clock::now() >= next_check_) {
                if (auto same = destinations::validate_output_runtime_lifecycle(inventory_, destination, *output); !same) {
                    return std::unexpected(std::move(same.error()));
                }
                // Running out of room does not return an error here: the loop ends with a message,
                // so the files already recovered are still reported.
                if (auto room = destinations::ensure_destination_free_space(output->canonical_path, 0); !room) {
                    stop_message = room.error().text();
                    end = End::Cancel;
                    break;
                }
                next_check_ = Clock::now() + kPeriodicCheckInterval;
            }
            // Read once per pass, so a cancel waits for the current drain and sleep to finish.
            if (cancel_.load(std::memory_order_relaxed)) {
                end = End::Cancel;
                break;
            }
            // The state is polled before the files are drained. If it says the engine has exited,
            // the drain that follows still collects what was written up to then, and only
            // afterwards does the loop end. Polling after the drain could miss the last files.
            auto progress = process->poll();
            if (!progress) return fail(progress.error());
            // PhotoRec asks for another destination when the next file does not fit, and then
            // waits for an answer that never comes.
            if (progress->waiting_for_destination) {
                stop_message = std::string(carved_files::kDestinationFull);
                end = End::Cancel;
                break;
            }
            // Takes the files in batches until the driver has caught up. The checks are repeated
            // between batches because a large backlog can hold up the outer loop for longer than
            // the interval.
            for (;;) {
                auto drained = process->drain_recovered_files(driver_sink);
                if (!drained) return fail_stream(drained.error(), sink);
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
            send_progress(*progress);
            if (exited(progress->phase)) break;
            std::this_thread::sleep_for(kPollInterval);
        }

        std::optional<photorec::PhotoRecStreamResult<photorec::PhotoRecRunSummary>> ended;
        // Either ending consumes the process and is given the sink, so files not yet drained can
        // still be handed over. A cancel goes straight to stopping the engine without a check of
        // the directory; the check after the ending covers both.
        if (end == End::Cancel) {
            ended = std::move(*process).cancel_with_sink(driver_sink);
        } else {
            if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
                return std::unexpected(std::move(same.error()));
            }
            ended = std::move(*process).wait_with_sink(driver_sink);
        }
        // The optional is filled on both branches, so this tests the stream result inside it and
        // not whether there is one.
        if (!*ended) return fail_stream(ended->error(), sink);
        photorec::PhotoRecRunSummary summary = std::move(**ended);

        // Engine output can name device paths, so each line is redacted before it enters the
        // report.
        for (std::string& line : summary.diagnostics) line = redact(line);
        if (auto same = destinations::validate_output_lifecycle(inventory_, destination, *output, medium); !same) {
            return std::unexpected(std::move(same.error()));
        }
        // Has to come before `examined` is computed: a run stopped for space must not claim the
        // whole capacity, whatever outcome the engine gave.
        if (stop_message) summary.outcome = photorec::PhotoRecOutcome::Failed;
        // A refusal while flushing fails the run, so no report is returned for files the sink
        // could not hand on.
        if (auto stored = sink.flush(); !stored) return std::unexpected(std::move(stored.error()));
        // A completed run counts the whole source, any other only up to the last known percentage.
        // With a capacity of 1000 and a stop at 40 percent, 400 bytes are reported.
        const std::uint64_t examined =
            summary.outcome == photorec::PhotoRecOutcome::Completed && setup_.source_capacity_bytes
                ? *setup_.source_capacity_bytes
                : last_examined_;
        models::ScanReport report = carved_files::photorec_report(setup_.source_label, examined, summary);
        // Stopped here for a reason of ours: that reason, and what was kept, come first. PhotoRec's
        // captured screen follows as it was; its exit code only tells of our stop.
        if (stop_message) {
            report.warnings = summary.diagnostics;
            report.warnings.insert(report.warnings.begin(),
                                   carved_files::stopped_early_text(*stop_message, output->canonical_path));
            // Moved last, because the warning built above still reads the message.
            report.stopped_early = std::move(*stop_message);
        }
        return report;
    }

private:
    std::string redact(std::string_view message) const { return carved_files::redact_device_paths(message, redaction_); }

    // The driver's failure by its kind, never by its words, which carry the user's paths: a failed
    // system call keeps what its errno says, anything else is io.
    Report fail(const photorec::PhotoRecError& error, std::string_view lead = {}) const {
        // `lead` is joined on before redaction, so the whole text passes through it once.
        std::string text = redact(std::string(lead) + error.text());
        if (const auto* io = error.as<photorec::PhotoRecError::Io>()) {
            return errors::refuse_system(errors::Code::Io, text, io->error.os_code);
        }
        return errors::refuse(errors::Code::Io, text);
    }

    Report fail_stream(const photorec::PhotoRecStreamError& error, const carved_files::CarvingSink& sink) const {
        // Either the sink refused a file or the engine's stream broke. For a refusal, the failure
        // kept by the sink is preferred, retold with redacted text; a plain io error is the
        // fallback. Without a sink error the engine's must be present, as it is dereferenced
        // unchecked.
        if (const auto* refused = error.sink()) {
            std::string text = redact("recovered-file sink failed: " + refused->text);
            if (sink.refusal()) return std::unexpected(sink.refusal()->retold(std::move(text)));
            return errors::refuse(errors::Code::Io, text);
        }
        return fail(*error.engine(), "PhotoRec streaming failed: ");
    }

    // Besides sending the event, this updates `last_examined_`, from which `run` later fills the
    // report of an unfinished carve.
    void send_progress(const photorec::PhotoRecProgress& progress) {
        models::ScanProgress record;
        record.phase = std::string(phase_text(progress.phase));
        // The driver counts what it finds on disk; the bar's count never goes back.
        scanned_ = std::max(scanned_, progress.recovered_files);
        record.scanned_entries = scanned_;
        record.discovered_items = scanned_;
        if (progress.status_line) record.current_path = redact(*progress.status_line);
        // One share of the whole carve across PhotoRec's passes, which never goes back.
        const photorec::OverallProgress::Reading reading = overall_.update(progress);
        const std::optional<double> percent = reading.percent;
        // Without a percentage the fraction keeps its default and the byte count repeats the last
        // known one.
        if (percent) {
            // The cast drops the decimals, so 41.9 shows as 41.
            record.fraction = static_cast<std::uint8_t>(*percent);
            if (setup_.source_capacity_bytes) {
                const double bytes = *percent * static_cast<double>(*setup_.source_capacity_bytes) / 100.0;
                // The product is worked out in floating point, where a large capacity can round
                // upwards, so it is capped at the exact value.
                last_examined_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes), *setup_.source_capacity_bytes);
            }
        }
        // The base places the carve behind work already counted. With a base of 1000, a total of
        // 2000 and a 1000-byte source, 25 percent gives 250 examined and 1250 processed.
        record.processed_bytes = saturating_add(setup_.progress_base_bytes, last_examined_);
        record.total_bytes = setup_.progress_total_bytes ? setup_.progress_total_bytes : setup_.source_capacity_bytes;
        // The total may be the bare capacity, without the base, so the sum is cut to keep the bar
        // from passing its end.
        if (record.total_bytes) record.processed_bytes = std::min(record.processed_bytes, *record.total_bytes);
        record.estimated_remaining_ms = reading.remaining_ms;
        events::ScanProgressEvent{job_id_, std::move(record)}.send(app_);
    }

    // Borrowed from the caller of `carve` for the length of the run.
    const host::AppHandle& app_;
    const volumes::tools::Host& inventory_;
    const std::string& job_id_;
    const DeepScanSetup& setup_;
    const std::atomic<bool>& cancel_;
    CatalogMutex& catalog_;
    std::vector<std::string> redaction_;
    Clock::time_point next_check_{};
    // Highest file count seen so far: after 12, a poll that says 10 still shows 12.
    std::uint64_t scanned_ = 0;
    // Source bytes covered at the last known percentage. It stays 0 until both a percentage and a
    // capacity are available.
    std::uint64_t last_examined_ = 0;
    photorec::OverallProgress overall_;
};

}  // namespace

// Occupies the calling thread for the whole carve. The run object lives for this call only, so its
// counters start from zero each time.
Report carve(const host::AppHandle& app, const volumes::tools::Host& inventory, const std::string& job_id,
             const DeepScanSetup& setup, const std::atomic<bool>& cancel, CatalogMutex& catalog) {
    return CarvingRun(app, inventory, job_id, setup, cancel, catalog).run();
}

}  // namespace oskavel_desktop::scanning::carving
