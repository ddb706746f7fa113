#include "page/commands/recovery.hpp"

#include <utility>

#include "base/text.hpp"
#include "domain/carved_files.hpp"
#include "domain/destinations.hpp"
#include "domain/live_sources.hpp"

namespace oskavel_desktop::commands::recovery {

namespace json = oskavel_core::base::json;
namespace text = oskavel_core::base::text;
using Reply = std::expected<RecoveryRunReport, errors::Failure>;

namespace {

constexpr std::string_view kWorkerStopped = "Recovery worker stopped unexpectedly: ";

using errors::Code;
using errors::refuse;

void set_final_status(const state::AppState& state, const std::string& job_id, catalog::JobStatus status,
                      const std::optional<std::string>& message) {
    auto held = state.catalog->lock();
    if (!held) return;
    (void)(*held)->set_status(job_id, status, message);
}

}  // namespace

json::Result<RecoverRequest> RecoverRequest::read(const json::Value& value) {
    RecoverRequest request;
    static constexpr json::Record kRecord{.name = "struct RecoverRequest",
                                          .duplicates = json::Duplicates::KeepLast,
                                          .unknown_keys = json::UnknownKeys::Ignore};
    if (value.kind == json::Kind::Array && value.items.size() != 3) {
        return json::fail(json::invalid_length(value.items.size(), "struct RecoverRequest with 3 elements", value.end));
    }
    auto read = json::read_record(value, kRecord,
                                  {json::field("jobId", request.job_id),
                                   json::field("selection", request.selection, copy_out::recovery_selection::RecoverSelection::read),
                                   json::field("destinationPath", request.destination_path)});
    if (!read) return json::fail(std::move(read.error()));
    return request;
}

std::expected<PreparedRecovery, errors::Failure> prepare_recovery(const host::AppHandle& app,
                                                                  const volumes::tools::Host& inventory,
                                                                  const state::AppState& state,
                                                                  const RecoverRequest& request) {
    if (text::trim(request.destination_path).empty()) return refuse(Code::Io, "Choose a recovery destination");
    auto destination = destinations::capture_recovery_destination_identity(inventory, request.destination_path);
    if (!destination) return std::unexpected(std::move(destination.error()));

    // Every way out from here removes the key again: the registration owns it.
    std::optional<jobs::CancelRegistration> registration;
    copy_out::copy_loop::CopyLoopInputs inputs{.app = app,
                                     .inventory = inventory,
                                     .destination = *destination,
                                     .job_id = request.job_id,
                                     .catalog = state.catalog};
    {
        // Held from the checks of running work until the job is marked recovering, so that other
        // commands see the queue rebuilt in one step, and a delete, which checks and hides under
        // this lock too, either finds this recovery registered or has hidden the job before it is
        // looked up.
        auto held = state.catalog->lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        catalog::Catalog& store = **held;

        // A scan still running adds found files and sets the job's status when it ends: a recovery
        // started meanwhile would copy a changing selection and have its own status overwritten.
        {
            auto flags = state.cancel_flags->lock();
            if (!flags) return refuse(Code::Io, state::scan_state_unavailable);
            if ((*flags)->contains(request.job_id)) return refuse(Code::Io, "This recovery job is already running");
        }
        auto registered = jobs::register_cancel_flag(state, jobs::recovery_cancel_key(request.job_id));
        if (!registered) {
            return refuse(Code::Io, registered.error().kind == jobs::RegisterRefusal::Kind::Poisoned
                                        ? state::recovery_state_unavailable
                                        : std::string_view("A recovery is already running for this scan"));
        }
        registration = std::move(*registered);
        inputs.cancel = registration->flag();

        auto found = store.get_job(request.job_id);
        if (!found) return std::unexpected(errors::Failure::catalog(found.error().to_string()));
        if (!*found) return refuse(Code::Io, "Recovery job was not found");
        const catalog::JobSummary& job = **found;
        const std::string& kind = job.source_kind;

        if (kind == "device" || kind == "disk_image") {
            if (auto kept = carved_files::require_kept_output_folder(job); !kept) return std::unexpected(std::move(kept.error()));
            auto output = destinations::required_output_identity(inventory, job);
            if (!output) return std::unexpected(std::move(output.error()));
            // The folder is the one the scan made: from an emptied one nothing can be saved.
            if (auto kept = carved_files::require_kept_files(job, carved_files::held_pages(store, request.job_id)); !kept) {
                return std::unexpected(std::move(kept.error()));
            }
            inputs.output = std::move(*output);
        }
        if (kind == "folder") {
            auto source = live_sources::stored_live_source(job);
            if (!source) return std::unexpected(std::move(source.error()));
            if (auto same = live_sources::validate_live_source_path(inventory, *source); !same) {
                return std::unexpected(std::move(same.error()));
            }
            inputs.source_medium = destinations::SourceMedium{source->media_identity, source->media_capacity_bytes};
            inputs.live_source = std::move(*source);
        }
        if (auto verified =
                destinations::validate_recovery_destination_identity(inventory, *destination, inputs.source_medium);
            !verified) {
            return std::unexpected(std::move(verified.error()));
        }
        // A folder that cannot take a file would fail every copy: refused before anything is
        // queued, and only once it is known not to lie on the source, where not even a trial
        // file may be written.
        if (auto writable = destinations::probe_writable(destination->canonical_path, "the recovery destination");
            !writable) {
            return std::unexpected(std::move(writable.error()));
        }

        // Start from a clean queue: what an earlier run left claimed or pending is no longer asked for.
        const auto unqueue_pending = [&] { return store.unqueue_pending_recovery_batch(request.job_id, 1000); };
        if (auto reset = copy_out::recovery_selection::repeat_until_none([&] {
                return store.reset_claimed_recovery_batch(request.job_id, std::nullopt, std::nullopt, 1000);
            });
            !reset) {
            return std::unexpected(std::move(reset.error()));
        }
        if (auto cleared = copy_out::recovery_selection::repeat_until_none(unqueue_pending); !cleared) {
            return std::unexpected(std::move(cleared.error()));
        }
        if (auto queued = copy_out::recovery_selection::queue_recovery_selection(store, request.job_id, request.selection);
            !queued) {
            if (auto undone = copy_out::recovery_selection::repeat_until_none(unqueue_pending); !undone) {
                return std::unexpected(std::move(undone.error()));
            }
            return std::unexpected(std::move(queued.error()));
        }
        auto counts = store.recovery_counts(request.job_id);
        if (!counts) return std::unexpected(errors::Failure::catalog(counts.error().to_string()));
        inputs.total = counts->pending;
        inputs.total_bytes = job.total_bytes;
        // Carved files are read from the output folder, which the copies must stay out of.
        inputs.source_root = inputs.output ? inputs.output->canonical_path : job.source_path;
        if (auto paths = store.set_output_paths(request.job_id, job.working_output_path, request.destination_path); !paths) {
            return std::unexpected(errors::Failure::catalog(paths.error().to_string()));
        }
        if (auto recovering = store.set_status(request.job_id, catalog::JobStatus::Recovering, std::nullopt); !recovering) {
            return std::unexpected(errors::Failure::catalog(recovering.error().to_string()));
        }
    }

    if (inputs.total == 0) {
        registration->release();
        set_final_status(state, request.job_id, catalog::JobStatus::Completed, std::nullopt);
        return PreparedRecovery{std::move(*registration),
                                RecoveryRunReport{.job_id = request.job_id, .destination_path = request.destination_path}};
    }
    return PreparedRecovery{std::move(*registration), std::move(inputs)};
}

Reply finish_recovery(const state::AppState& state, const std::string& job_id, jobs::CancelRegistration registration,
                      runtime::WorkResult<Reply> outcome) {
    Reply reply = outcome ? std::move(*outcome)
                          : Reply(std::unexpected(outcome.error().failure(kWorkerStopped)));
    registration.release();
    if (reply) {
        set_final_status(state, job_id, reply->cancelled ? catalog::JobStatus::Cancelled : catalog::JobStatus::Completed,
                         std::nullopt);
    } else {
        set_final_status(state, job_id, catalog::JobStatus::Failed, reply.error().text());
    }
    return reply;
}

void recover_selected(runtime::Runtime& runtime, host::AppHandle app, volumes::tools::Host inventory,
                      state::AppState state, RecoverRequest request, std::move_only_function<void(Reply)> done) {
    std::expected<PreparedRecovery, errors::Failure> prepared = errors::refuse(errors::Code::Io, "");
    try {
        prepared = prepare_recovery(app, inventory, state, request);
    } catch (...) {
        // The page waits for this reply: a set-up that ends by a fault still answers, as lost
        // work does. Its flag has gone with the unwinding.
        prepared = std::unexpected(runtime::lost_by_exception(std::current_exception()).failure(kWorkerStopped));
    }
    if (!prepared) {
        done(std::unexpected(std::move(prepared.error())));
        return;
    }
    if (auto* report = std::get_if<RecoveryRunReport>(&prepared->next)) {
        done(std::move(*report));
        return;
    }
    auto inputs = std::make_shared<copy_out::copy_loop::CopyLoopInputs>(std::get<copy_out::copy_loop::CopyLoopInputs>(std::move(prepared->next)));
    runtime.spawn_blocking<Reply>(
        [inputs]() { return copy_out::copy_loop::run_copy_loop(*inputs); },
        [state = std::move(state), job_id = request.job_id, registration = std::move(prepared->registration),
         done = std::move(done)](runtime::WorkResult<Reply> outcome) mutable {
            done(finish_recovery(state, job_id, std::move(registration), std::move(outcome)));
        });
}

}  // namespace oskavel_desktop::commands::recovery
