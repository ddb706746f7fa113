#include "features/copy_out/copy_loop.hpp"

#include <unistd.h>

#include <limits>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/carved_files.hpp"
#include "domain/events.hpp"
#include "features/copy_out/recovery_selection.hpp"
#include "found_files/recover.hpp"

namespace oskavel_desktop::copy_out::copy_loop {

namespace json = oskavel_core::base::json;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace recover = oskavel_core::found_files::recover;
namespace io = oskavel_core::base::errors;
using Clock = std::chrono::steady_clock;
using errors::Code;

namespace {

constexpr std::string_view kOverBudget = "The recovered file exceeded the verified destination space budget";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t elapsed_ms(Clock::time_point since, Clock::time_point now) {
    if (now <= since) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    return static_cast<std::uint64_t>(ms);
}

class CopyRun {
public:
    explicit CopyRun(const CopyLoopInputs& in) : in_(in) {}

    std::expected<RecoveryRunReport, errors::Failure> run() {
        const Clock::time_point start = Clock::now();
        if (auto checked = full_check(); !checked) return std::unexpected(std::move(checked.error()));

        auto available = destinations::ensure_destination_free_space(in_.destination.canonical_path, 0);
        if (!available) return std::unexpected(std::move(available.error()));
        Clock::time_point now = Clock::now();
        if (auto refreshed = budget_.refreshed(*available, now); !refreshed) return std::unexpected(std::move(refreshed.error()));
        next_full_check_ = now + kFullCheckInterval;

        auto session = recover::RecoverySession::create(in_.destination.canonical_path, in_.source_root);
        if (!session) return errors::refuse_system(Code::Io, session.error().message, session.error().os_code);
        if (!paths::equal(session->destination(), in_.destination.canonical_path)) {
            return errors::refuse(Code::DestinationUnverified,
                                  "The recovery destination could not be verified after opening it");
        }
        token_ = in_.job_id + ":" + std::to_string(::getpid());
        now = Clock::now();
        last_event_ = now.time_since_epoch() >= std::chrono::seconds(1) ? now - std::chrono::seconds(1) : now;

        std::optional<errors::Failure> failure;
        if (!cancelled()) {
            try {
                if (auto looped = main_loop(*session); !looped) failure = std::move(looped.error());
            } catch (...) {
                // The copies made before the fault are in the destination: record them and free
                // the claims, or the next run copies them again under new names. The fault that
                // ended the loop is the one that goes on.
                try {
                    (void)settle(*session);
                } catch (...) {
                }
                throw;
            }
        }
        if (in_.output && !failure) {
            if (auto same = destinations::validate_recovery_destination_identity(in_.inventory, *in_.output, std::nullopt);
                !same) {
                failure = std::move(same.error());
            }
        }
        if (auto settled = settle(*session); !settled && !failure) failure = std::move(settled.error());
        if (!failure && noted_) failure = std::move(*noted_);
        if (failure) return std::unexpected(std::move(*failure));
        return RecoveryRunReport{
            .job_id = in_.job_id,
            .destination_path = text::utf8_lossy(session->destination()),
            .recovered_count = recovered_,
            .failed_count = failed_,
            .skipped_count = 0,
            .total_bytes = bytes_written_,
            .cancelled = cancelled(),
            .duration_ms = elapsed_ms(start, Clock::now()),
            .first_failure = first_failure_,
            .first_failure_count = first_failure_count_,
        };
    }

private:
    bool cancelled() const { return in_.cancel->load(std::memory_order_relaxed); }

    errors::Result<void> full_check() {
        if (in_.live_source) {
            if (auto same = live_sources::validate_live_source_path(in_.inventory, *in_.live_source); !same) return same;
        }
        if (in_.output) {
            if (auto same = destinations::validate_recovery_destination_identity(in_.inventory, *in_.output, std::nullopt);
                !same) {
                return same;
            }
        }
        return destinations::validate_recovery_destination_identity(in_.inventory, in_.destination, in_.source_medium);
    }

    // Directory numbers only: the output folder's (deep scans), then the destination's.
    errors::Result<void> cheap_check() const {
        if (in_.output) {
            if (auto same = destinations::validate_recovery_destination_directory(*in_.output); !same) return same;
        }
        return destinations::validate_recovery_destination_directory(in_.destination);
    }

    // A failure here ends the run at once, one noted inside a batch once the batch is reported;
    // settle() follows either way.
    std::expected<void, errors::Failure> main_loop(recover::RecoverySession& session) {
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= next_full_check_) {
                if (auto checked = full_check(); !checked) return checked;
                next_full_check_ = Clock::now() + kFullCheckInterval;
            } else if (auto same = cheap_check(); !same) {
                return same;
            }

            catalog::RecoveryClaimBatch batch;
            {
                auto held = in_.catalog->lock();
                if (!held) return errors::refuse(Code::Io, state::catalog_unavailable);
                auto claimed = (*held)->claim_recovery_batch(in_.job_id, token_, kClaimBatch);
                if (!claimed) return std::unexpected(errors::Failure::catalog(claimed.error().to_string()));
                batch = std::move(*claimed);
            }
            if (batch.items.empty()) return {};

            for (const catalog::CatalogItem& claimed : batch.items) {
                if (cancelled()) break;
                if (!copy_one(session, claimed.item)) break;
            }
            if (auto reported = report_batch(session); !reported) return reported;
            if (noted_ || cancelled() || !batch.has_more) return {};
        }
    }

    // A batch is reported once the destination is still the one chosen and the copies' names are
    // durable. A failed step ends the run, and settle() writes the outcomes all the same.
    std::expected<void, errors::Failure> report_batch(recover::RecoverySession& session) {
        if (outcomes_.empty()) return {};
        if (auto fault = injected(BatchStep::RecheckDestination)) return errors::refuse(Code::Io, *fault);
        if (auto same = cheap_check(); !same) return same;
        if (auto durable = sync_names(session); !durable) return durable;
        return write_back();
    }

    std::expected<void, errors::Failure> sync_names(recover::RecoverySession& session) {
        if (auto fault = injected(BatchStep::SyncNames)) return errors::refuse(Code::Io, *fault);
        if (auto durable = session.sync_names(); !durable) {
            return errors::refuse_system(Code::Io, durable.error().message, durable.error().os_code);
        }
        names_durable_ = true;
        return {};
    }

    std::expected<void, errors::Failure> write_back() {
        if (auto fault = injected(BatchStep::WriteBack)) return errors::refuse(Code::Io, *fault);
        auto held = in_.catalog->lock();
        if (!held) return errors::refuse(Code::Io, state::catalog_unavailable);
        if (auto written = (*held)->update_recovery_batch(in_.job_id, token_, outcomes_); !written) {
            return std::unexpected(errors::Failure::catalog(written.error().to_string()));
        }
        outcomes_.clear();
        return {};
    }

    // Every way out of the loop ends here. A copy that was made is in the destination whatever
    // failed after it: its outcome is written even when the batch could not be reported, since a
    // row left claimed would be copied again, under a new name, by the next run. Claims without an
    // outcome go back to the queue. Names not yet made durable get one more try first; if that
    // fails too the copies are still recorded, though a power loss may yet take their names.
    std::expected<void, errors::Failure> settle(recover::RecoverySession& session) {
        std::expected<void, errors::Failure> written;
        if (!outcomes_.empty()) {
            if (!names_durable_) (void)sync_names(session);
            written = write_back();
        }
        auto held = in_.catalog->lock();
        if (!held) return errors::refuse(Code::Io, state::catalog_unavailable);
        if (auto released = copy_out::recovery_selection::repeat_until_none([&] {
                return (*held)->reset_claimed_recovery_batch(in_.job_id, token_, std::nullopt, 1000);
            });
            !released) {
            return released;
        }
        return written;
    }

    std::optional<std::string> injected(BatchStep step) const {
        return in_.fail_step ? in_.fail_step(step) : std::nullopt;
    }

    // One claimed result; false stops the batch.
    bool copy_one(recover::RecoverySession& session, const oskavel_core::found_files::models::RecoveryItem& claimed) {
        auto directory = destinations::destination_directory_identity(in_.destination.canonical_path);
        if (!directory) return note(std::move(directory.error()));
        if (*directory != in_.destination.directory()) return note(destination_changed());

        const Clock::time_point now = Clock::now();
        if (now >= budget_.next_refresh || claimed.size > budget_.remaining_bytes) {
            auto available = destinations::ensure_destination_free_space(in_.destination.canonical_path, claimed.size);
            if (!available) return note(std::move(available.error()));
            if (auto refreshed = budget_.refreshed(*available, now); !refreshed) return note(std::move(refreshed.error()));
        }

        // A carved file is read only as a plain file inside the output folder the scan made.
        oskavel_core::found_files::models::RecoveryItem item = claimed;
        if (in_.output && carved_files::carved_file_gone(item.source_path)) {
            // Gone from a folder that is still the one the scan made: this file's failure alone, as
            // the others may still be there. A folder gone or swapped ends the run.
            if (auto same = output_unchanged(); !same) return note(std::move(same.error()));
            fail_one(item, std::string(carved_files::kCarvedFileGone));
            return done_one(item);
        }
        if (in_.output) {
            auto checked = carved_files::validate_output_item_path(*in_.output, item.source_path);
            if (!checked) return note(std::move(checked.error()));
            item.source_path = text::utf8_lossy(*checked);
        }

        // The budget is a hard limit: a file larger than it says is stopped before it eats into
        // the reserve, and goes back to the queue.
        // The copies' names are made durable once per batch, before the batch is reported.
        auto copied = in_.copy_file ? in_.copy_file(session, item, *in_.cancel, budget_.remaining_bytes)
                                    : session.recover(item, in_.cancel.get(), budget_.remaining_bytes,
                                                      recover::RecoverySession::NameSync::Deferred);
        if (in_.output) {
            // The output folder must still be the one checked before the copy, or the copy may
            // hold bytes of something else: it gets no outcome.
            if (auto same = output_unchanged(); !same) return note(std::move(same.error()));
        }
        if (!copied) {
            if (recover::exceeded_byte_limit(copied.error())) return note({Code::Io, std::string(kOverBudget)});
            // Only the user's cancel leaves a file without an outcome. An interruption of any
            // other cause is this file's failure: stopping here would leave it, and the rest of
            // the batch, uncopied in a run that still reports success.
            if (copied.error().kind == io::IoErrorKind::Interrupted && cancelled()) return false;
            fail_one(item, copied.error().message);
        } else {
            recovered_ = saturating_add(recovered_, 1);
            bytes_written_ = saturating_add(bytes_written_, copied->bytes_copied);
            budget_.remaining_bytes -= std::min(copied->bytes_copied, budget_.remaining_bytes);
            outcomes_.push_back(catalog::RecoveryOutcome::recovered(item.id, copied->path));
            names_durable_ = false;
        }
        return done_one(item);
    }

    errors::Result<void> output_unchanged() const {
        auto output = destinations::destination_directory_identity(in_.output->canonical_path);
        if (!output) return std::unexpected(std::move(output.error()));
        if (*output != in_.output->directory()) return std::unexpected(destination_changed());
        return {};
    }

    void fail_one(const oskavel_core::found_files::models::RecoveryItem& item, const std::string& why) {
        failed_ = saturating_add(failed_, 1);
        if (!first_failure_) first_failure_ = why;
        if (*first_failure_ == why) first_failure_count_ = saturating_add(first_failure_count_, 1);
        outcomes_.push_back(catalog::RecoveryOutcome::failed(item.id, why));
    }

    // A file with its outcome: counted, and the progress told at most every event interval.
    bool done_one(const oskavel_core::found_files::models::RecoveryItem& item) {
        completed_ = saturating_add(completed_, 1);
        const Clock::time_point after = Clock::now();
        if (completed_ == in_.total || after - last_event_ >= kEventInterval) {
            events::RecoveryProgressEvent{in_.job_id, completed_, in_.total, bytes_written_, in_.total_bytes, item.id,
                                          item.display_name}
                .send(in_.app);
            last_event_ = after;
        }
        return true;
    }

    bool note(errors::Failure failure) {
        noted_ = std::move(failure);
        return false;
    }

    static errors::Failure destination_changed() {
        return {Code::DestinationUnverified, std::string(destinations::kDestinationDirectoryChanged)};
    }

    const CopyLoopInputs& in_;
    destinations::DestinationSpaceBudget budget_;
    Clock::time_point next_full_check_{};
    Clock::time_point last_event_{};
    std::string token_;
    std::uint64_t recovered_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t completed_ = 0;
    std::optional<std::string> first_failure_;
    std::uint64_t first_failure_count_ = 0;
    std::optional<errors::Failure> noted_;
    std::vector<catalog::RecoveryOutcome> outcomes_;  // copies not yet written back
    bool names_durable_ = true;                       // no copy made since the last sync of the names
};

}  // namespace

std::string RecoveryRunReport::to_json() const {
    json::Writer out;
    out.begin_object();
    out.key("jobId").string(job_id);
    out.key("destinationPath").string(destination_path);
    out.key("recoveredCount").unsigned_integer(recovered_count);
    out.key("failedCount").unsigned_integer(failed_count);
    out.key("skippedCount").unsigned_integer(skipped_count);
    out.key("totalBytes").unsigned_integer(total_bytes);
    out.key("cancelled").boolean(cancelled);
    out.key("durationMs").unsigned_integer(duration_ms);
    out.key("firstFailure");
    if (first_failure) {
        out.begin_object();
        out.key("message").string(*first_failure);
        out.key("count").unsigned_integer(first_failure_count);
        out.end_object();
    } else {
        out.null();
    }
    out.end_object();
    return out.take();
}

std::expected<RecoveryRunReport, errors::Failure> run_copy_loop(const CopyLoopInputs& inputs) { return CopyRun(inputs).run(); }

}  // namespace oskavel_desktop::copy_out::copy_loop
