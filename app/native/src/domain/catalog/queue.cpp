// The recovery queue: which found files a recovery copies, who holds them while it does, and what
// came of each. An outcome lands only on a row still claimed with the same token, so a claimer
// whose claims were handed back cannot overwrite what happened since.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/catalog/store.hpp"

namespace oskavel_desktop::catalog {

using store::invalid;
using store::is_blank;

namespace {

// A count of zero is an error here, for the calls that take a count. The calls that take a list of
// items check its size themselves and answer an empty list with empty counts.
CatalogResult<void> check_batch_size(std::uint64_t count) {
    if (count == 0 || count > kMaxRecoveryBatchSize) {
        return std::unexpected(CatalogError::invalid_batch_size(count, kMaxRecoveryBatchSize));
    }
    return {};
}

// Every way back to the queue (or out of it) forgets the last attempt's error, destination and claim.
#define CLEARED_RECOVERY \
    "recovery_error = NULL, recovery_destination_path = NULL, recovery_claim_token = NULL, recovery_claimed_at_ms = NULL"

// The rows are chosen by a subquery because SQLite accepts LIMIT directly on an UPDATE only when
// built with that option. Moved rows leave the state the subquery looks for, so repeated calls
// advance by themselves: with 5 matching rows and a limit of 2, successive calls move 2, 2, 1 and
// then 0.
constexpr std::string_view kQueueAll =
    "UPDATE results SET recovery_state = 'pending', " CLEARED_RECOVERY
    " WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ?1 AND recoverable = 1 AND recovery_state = "
    "'not_requested' ORDER BY row_id LIMIT ?2)";
// Failed rows only. A skipped row is not picked up by this or by kQueueAll; it returns to the
// queue only when queue_recovery_items names it.
constexpr std::string_view kRequeueFailed =
    "UPDATE results SET recovery_state = 'pending', " CLEARED_RECOVERY
    " WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ?1 AND recovery_state = 'failed' ORDER BY row_id "
    "LIMIT ?2)";
// Claimed rows are left alone, so an item someone is already copying keeps its claim and its
// outcome can still land.
constexpr std::string_view kUnqueuePending =
    "UPDATE results SET recovery_state = 'not_requested', " CLEARED_RECOVERY
    " WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ?1 AND recovery_state = 'pending' ORDER BY row_id "
    "LIMIT ?2)";
// Puts no condition on the row's state, so the caller must have read and judged that state in the
// same transaction. As in the other statements built here, recovery_attempts is not reset and
// keeps counting across requeues.
constexpr std::string_view kQueueOne = "UPDATE results SET recovery_state = 'pending', " CLEARED_RECOVERY
                                       " WHERE row_id = ?1";
// Deliberately left open: reset_claimed_recovery_batch appends its optional conditions, the order,
// the limit and the closing parenthesis. The parameters are plain "?" because their number varies,
// so they must be bound in the order in which their conditions were appended.
constexpr std::string_view kResetClaimedHead =
    "UPDATE results SET recovery_state = 'pending', " CLEARED_RECOVERY
    " WHERE row_id IN (SELECT row_id FROM results WHERE job_id = ? AND recovery_state = 'claimed'";

#undef CLEARED_RECOVERY

}  // namespace

// Each requested id ends in exactly one of three counters, so on success queued, already_queued
// and unavailable add up to requested. For four ids, of which one is unknown, one not recoverable,
// one failed and one claimed, the result is requested 4, unavailable 2, queued 1, already_queued
// 1.
CatalogResult<QueueRecoveryCounts> Catalog::queue_recovery_items(std::string_view job_id,
                                                                 std::span<const std::string> item_ids) {
    if (item_ids.empty()) return QueueRecoveryCounts{};
    if (item_ids.size() > kMaxRecoveryBatchSize) {
        return std::unexpected(CatalogError::invalid_batch_size(item_ids.size(), kMaxRecoveryBatchSize));
    }
    // The set holds views into the caller's strings, which outlive it. Without this check a
    // repeated id would be queued the first time, found pending the second, and counted under both
    // queued and already_queued.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : item_ids) {
        if (!seen.insert(id).second) return invalid("recovery queue contains duplicate item ids");
    }
    return connection_->transaction([&]() -> CatalogResult<QueueRecoveryCounts> {
        if (auto exists = require_transaction_job(job_id); !exists) return std::unexpected(exists.error());
        QueueRecoveryCounts counts;
        counts.requested = item_ids.size();
        for (const std::string& item_id : item_ids) {
            std::int64_t row_id = 0;
            bool recoverable = false;
            RecoveryState state = RecoveryState::NotRequested;
            {
                // The statement lives only inside this block and is gone before the update below
                // runs on the same row, so what the decision needs is copied into the three
                // variables declared above.
                auto select = connection_->cached(
                    "SELECT row_id, recoverable, recovery_state FROM results WHERE job_id = ?1 AND item_id = ?2");
                if (!select) return std::unexpected(select.error());
                select->bind(1, job_id).bind(2, item_id);
                auto row = select->step();
                if (!row) return std::unexpected(row.error());
                // An id that belongs to another job also ends here, because the query is tied to
                // job_id. It is counted and the rest of the list goes on.
                if (!*row) {
                    ++counts.unavailable;
                    continue;
                }
                auto id = select->integer(0);
                if (!id) return std::unexpected(id.error());
                row_id = *id;
                auto flag = select->integer(1);
                if (!flag) return std::unexpected(flag.error());
                recoverable = *flag != 0;
                auto state_text = select->text(2);
                if (!state_text) return std::unexpected(state_text.error());
                // A state text that does not decode stops the whole call with a conversion error;
                // guessing a state could queue a row that is claimed or already recovered.
                auto decoded = recovery_state_from_database_value(*state_text);
                if (!decoded) {
                    return std::unexpected(store::conversion_error("Text", 2, "invalid recovery state " + *state_text));
                }
                state = *decoded;
            }
            // Tested before the state, so a row that is not recoverable counts as unavailable even
            // if its state would allow queueing.
            if (!recoverable) {
                ++counts.unavailable;
            } else if (state == RecoveryState::NotRequested || state == RecoveryState::Failed ||
                       state == RecoveryState::Skipped) {
                auto update = connection_->cached(kQueueOne);
                if (!update) return std::unexpected(update.error());
                update->bind(1, row_id);
                if (auto changed = update->execute(); !changed) return std::unexpected(changed.error());
                ++counts.queued;
            } else {
                // Pending and claimed rows come here, and so do recovered ones: naming a recovered
                // item again does not queue a second copy.
                ++counts.already_queued;
            }
        }
        // The job is touched only when a row really changed, so a call that finds nothing to queue
        // leaves it as it was. The other changing calls below keep the same rule.
        if (counts.queued > 0) {
            if (auto touched = touch_transaction_job(job_id); !touched) return std::unexpected(touched.error());
        }
        return counts;
    });
}

// Shared body of the three batch moves that follow. The statement passed in must take the job id
// as ?1 and the row limit as ?2. The result is the number of rows moved; a result below count
// means that no matching row was left when the statement ran.
CatalogResult<std::uint64_t> Catalog::move_batch(std::string_view job_id, std::uint64_t count, std::string_view sql) {
    if (auto checked = check_batch_size(count); !checked) return std::unexpected(checked.error());
    return connection_->transaction([&]() -> CatalogResult<std::uint64_t> {
        if (auto exists = require_transaction_job(job_id); !exists) return std::unexpected(exists.error());
        auto statement = connection_->prepare(sql);
        if (!statement) return std::unexpected(statement.error());
        statement->bind(1, job_id).bind(2, static_cast<std::int64_t>(count));
        auto changed = statement->execute();
        if (!changed) return std::unexpected(changed.error());
        if (*changed > 0) {
            if (auto touched = touch_transaction_job(job_id); !touched) return std::unexpected(touched.error());
        }
        return *changed;
    });
}

CatalogResult<std::uint64_t> Catalog::queue_all_recoverable_batch(std::string_view job_id, std::uint64_t count) {
    return move_batch(job_id, count, kQueueAll);
}

CatalogResult<std::uint64_t> Catalog::requeue_failed_recovery_batch(std::string_view job_id, std::uint64_t count) {
    return move_batch(job_id, count, kRequeueFailed);
}

CatalogResult<std::uint64_t> Catalog::unqueue_pending_recovery_batch(std::string_view job_id, std::uint64_t count) {
    return move_batch(job_id, count, kUnqueuePending);
}

// Works in three passes inside one transaction: collect the ids of pending rows, mark each as
// claimed, then read them back for the caller. When nothing is pending the batch comes back empty
// with has_more false, which is not an error.
CatalogResult<RecoveryClaimBatch> Catalog::claim_recovery_batch(std::string_view job_id, std::string_view claim_token,
                                                                std::uint64_t count) {
    if (is_blank(claim_token)) return invalid("recovery claim token cannot be empty");
    if (auto checked = check_batch_size(count); !checked) return std::unexpected(checked.error());
    // Taken once, so all rows of a batch carry the same claim time and a reset by cutoff judges
    // them alike.
    auto claimed_at = now_ms("claim time");
    if (!claimed_at) return std::unexpected(claimed_at.error());
    return connection_->transaction([&]() -> CatalogResult<RecoveryClaimBatch> {
        if (auto exists = require_transaction_job(job_id); !exists) return std::unexpected(exists.error());
        // The ids are collected in full and the select is finished before the first update,
        // because SQLite does not define whether a running select sees rows changed underneath it.
        std::vector<std::int64_t> row_ids;
        {
            auto select = connection_->cached(
                "SELECT row_id FROM results WHERE job_id = ?1 AND recoverable = 1 AND recovery_state = 'pending' ORDER "
                "BY row_id LIMIT ?2");
            if (!select) return std::unexpected(select.error());
            select->bind(1, job_id).bind(2, static_cast<std::int64_t>(count));
            for (;;) {
                auto row = select->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                auto id = select->integer(0);
                if (!id) return std::unexpected(id.error());
                row_ids.push_back(*id);
            }
        }
        for (std::int64_t row_id : row_ids) {
            // The attempt is counted when the claim is made, not when an outcome arrives: a row
            // claimed, handed back and claimed again stands at 2 even though no outcome was
            // reported.
            auto claim = connection_->cached(
                "UPDATE results SET recovery_state = 'claimed', recovery_error = NULL, recovery_destination_path = "
                "NULL, recovery_claim_token = ?2, recovery_claimed_at_ms = ?3, recovery_attempts = recovery_attempts + "
                "1 WHERE row_id = ?1 AND recovery_state = 'pending'");
            if (!claim) return std::unexpected(claim.error());
            claim->bind(1, row_id).bind(2, claim_token).bind(3, *claimed_at);
            auto changed = claim->execute();
            if (!changed) return std::unexpected(changed.error());
            // The row was read as pending in this same transaction, so anything but one changed
            // row breaks an assumption of the queue, and the claim fails instead of handing out an
            // item it does not hold.
            if (*changed != 1) return invalid("recovery claim changed inside an immediate transaction");
        }
        RecoveryClaimBatch batch;
        for (std::int64_t row_id : row_ids) {
            // Read after the updates, so the items describe the rows as claimed. The order is
            // still that of row_id, since row_ids was filled in that order.
            auto read = connection_->cached("SELECT " + std::string(store::result_columns()) +
                                            " FROM results r WHERE r.row_id = ?1");
            if (!read) return std::unexpected(read.error());
            read->bind(1, row_id);
            auto row = read->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected(CatalogError::database("claimed result row vanished"));
            auto item = store::decode_catalog_item(*read);
            if (!item) return std::unexpected(item.error());
            batch.items.push_back(std::move(*item));
        }
        {
            // Asked after the updates, when this batch's rows are no longer pending, so it speaks
            // only of rows beyond the batch. With 5 pending rows and a count of 2, three calls
            // return 2, 2 and 1 items with has_more true, true and false.
            auto more = store::exists(*connection_,
                                      "SELECT EXISTS(SELECT 1 FROM results WHERE job_id = ?1 AND recoverable = 1 AND "
                                      "recovery_state = 'pending')",
                                      job_id);
            if (!more) return std::unexpected(more.error());
            batch.has_more = *more;
        }
        if (!row_ids.empty()) {
            if (auto touched = touch_transaction_job(job_id); !touched) return std::unexpected(touched.error());
        }
        return batch;
    });
}

// On success updated and stale add up to submitted, and recovered, failed and skipped add up to
// updated. If three outcomes are sent and one row was handed back meanwhile, the result is
// submitted 3, updated 2, stale 1.
CatalogResult<RecoveryUpdateCounts> Catalog::update_recovery_batch(std::string_view job_id,
                                                                   std::string_view claim_token,
                                                                   std::span<const RecoveryOutcome> outcomes) {
    if (is_blank(claim_token)) return invalid("recovery claim token cannot be empty");
    if (outcomes.empty()) return RecoveryUpdateCounts{};
    if (outcomes.size() > kMaxRecoveryBatchSize) {
        return std::unexpected(CatalogError::invalid_batch_size(outcomes.size(), kMaxRecoveryBatchSize));
    }
    // The first outcome for an item clears its claim, so a second one in the same list would match
    // no row and be miscounted as stale.
    std::unordered_set<std::string_view> seen;
    for (const RecoveryOutcome& outcome : outcomes) {
        if (!seen.insert(outcome.item_id).second) return invalid("recovery outcomes contain duplicate item ids");
    }
    // All outcomes are checked before the transaction starts, so one bad entry refuses the list
    // before any row is touched. A missing text counts as blank; only a skipped item may come
    // without one.
    for (const RecoveryOutcome& outcome : outcomes) {
        const bool blank = !outcome.text || is_blank(*outcome.text);
        if (outcome.kind == RecoveryOutcome::Kind::Recovered && blank) {
            return invalid("recovered destination path cannot be empty");
        }
        if (outcome.kind == RecoveryOutcome::Kind::Failed && blank) return invalid("recovery error cannot be empty");
    }
    return connection_->transaction([&]() -> CatalogResult<RecoveryUpdateCounts> {
        if (auto exists = require_transaction_job(job_id); !exists) return std::unexpected(exists.error());
        RecoveryUpdateCounts counts;
        counts.submitted = outcomes.size();
        for (const RecoveryOutcome& outcome : outcomes) {
            // The state and token are tested in the same statement that clears them, so no
            // separate read is needed, and sending the same outcome twice changes nothing the
            // second time.
            auto update = connection_->cached(
                "UPDATE results SET recovery_state = ?4, recovery_error = ?5, recovery_destination_path = ?6, "
                "recovery_claim_token = NULL, recovery_claimed_at_ms = NULL WHERE job_id = ?1 AND item_id = ?2 AND "
                "recovery_state = 'claimed' AND recovery_claim_token = ?3");
            if (!update) return std::unexpected(update.error());
            // At most one of these two is filled, so a row does not end up with both an error and
            // a destination from one outcome.
            std::optional<std::string> error;
            std::optional<std::string> destination;
            RecoveryState state = RecoveryState::Skipped;
            switch (outcome.kind) {
                case RecoveryOutcome::Kind::Recovered:
                    state = RecoveryState::Recovered;
                    destination = outcome.text;
                    break;
                case RecoveryOutcome::Kind::Failed:
                    state = RecoveryState::Failed;
                    error = outcome.text;
                    break;
                // The state already starts as Skipped. The reason for skipping, if given, is kept
                // in the recovery_error column.
                case RecoveryOutcome::Kind::Skipped: error = outcome.text; break;
            }
            update->bind(1, job_id)
                .bind(2, outcome.item_id)
                .bind(3, claim_token)
                .bind(4, database_value(state))
                .bind(5, error)
                .bind(6, destination);
            auto changed = update->execute();
            if (!changed) return std::unexpected(changed.error());
            // No match is not a failure: the item may be unknown to the job, no longer claimed, or
            // claimed under another token. It is counted and the remaining outcomes are still
            // applied.
            if (*changed != 1) {
                ++counts.stale;
                continue;
            }
            ++counts.updated;
            if (state == RecoveryState::Recovered) ++counts.recovered;
            else if (state == RecoveryState::Failed) ++counts.failed;
            else ++counts.skipped;
        }
        if (counts.updated > 0) {
            if (auto touched = touch_transaction_job(job_id); !touched) return std::unexpected(touched.error());
        }
        return counts;
    });
}

// Hands claimed rows back to the queue, lowest row_id first. The token and the cutoff each narrow
// the choice and must both hold when both are given; with neither, claims of every holder in the
// job qualify, up to count.
CatalogResult<std::uint64_t> Catalog::reset_claimed_recovery_batch(std::string_view job_id,
                                                                   const std::optional<std::string>& claim_token,
                                                                   std::optional<std::uint64_t> cutoff_ms,
                                                                   std::uint64_t count) {
    // An absent token means "any holder", so a blank one is refused and not treated as absent.
    if (claim_token && is_blank(*claim_token)) return invalid("recovery claim token cannot be empty");
    if (auto checked = check_batch_size(count); !checked) return std::unexpected(checked.error());
    return connection_->transaction([&]() -> CatalogResult<std::uint64_t> {
        if (auto exists = require_transaction_job(job_id); !exists) return std::unexpected(exists.error());
        std::string sql(kResetClaimedHead);
        if (claim_token) sql += " AND recovery_claim_token = ?";
        // The cutoff is inclusive: a claim made at 1000 is reset by a cutoff of 1000 but not by
        // 999. A row without a claim time does not match, as a comparison with NULL is not true in
        // SQL.
        if (cutoff_ms) sql += " AND recovery_claimed_at_ms <= ?";
        sql += " ORDER BY row_id LIMIT ?)";
        std::optional<std::int64_t> cutoff;
        if (cutoff_ms) {
            auto value = store::to_sql_integer(*cutoff_ms, "claim reset cutoff");
            if (!value) return std::unexpected(value.error());
            cutoff = *value;
        }
        auto statement = connection_->prepare(sql);
        if (!statement) return std::unexpected(statement.error());
        // Positions follow the conditions present. With both filters they are job 1, token 2,
        // cutoff 3, count 4; with the cutoff alone they are job 1, cutoff 2, count 3.
        int index = 1;
        statement->bind(index++, job_id);
        if (claim_token) statement->bind(index++, *claim_token);
        if (cutoff) statement->bind(index++, *cutoff);
        statement->bind(index, static_cast<std::int64_t>(count));
        auto changed = statement->execute();
        if (!changed) return std::unexpected(changed.error());
        if (*changed > 0) {
            if (auto touched = touch_transaction_job(job_id); !touched) return std::unexpected(touched.error());
        }
        return *changed;
    });
}

// All eight figures come from one statement, so they describe the same moment. The sums without
// GROUP BY yield one row even for a job with no results, where coalesce turns the NULL sums into
// zeros.
CatalogResult<RecoveryCounts> Catalog::recovery_counts(std::string_view job_id) {
    if (auto exists = require_job(job_id); !exists) return std::unexpected(exists.error());
    std::string sql = "SELECT coalesce(sum(CASE WHEN recoverable = 1 THEN 1 ELSE 0 END), 0)";
    // The order of this list fixes columns 1 to 6, between the recoverable count in column 0 and
    // the recovered bytes in column 7. The names and targets arrays below must keep the same
    // order, or a count lands in the wrong field.
    for (std::string_view state : {"not_requested", "pending", "claimed", "recovered", "failed", "skipped"}) {
        sql += ", coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = '" + std::string(state) +
               "' THEN 1 ELSE 0 END), 0)";
    }
    sql += ", coalesce(sum(CASE WHEN recoverable = 1 AND recovery_state = 'recovered' THEN size ELSE 0 END), 0) FROM "
           "results WHERE job_id = ?1";
    auto statement = connection_->prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, job_id);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    const std::array<std::string_view, 8> names{"recoverable count", "not requested count", "pending count",
                                                "claimed count",     "recovered count",     "failed count",
                                                "skipped count",     "recovered bytes"};
    RecoveryCounts counts;
    const std::array<std::uint64_t*, 8> targets{&counts.recoverable, &counts.not_requested, &counts.pending,
                                                &counts.claimed,     &counts.recovered,     &counts.failed,
                                                &counts.skipped,     &counts.recovered_bytes};
    // The targets are unsigned, and a plain cast would turn a sum of -1 into 18446744073709551615,
    // so each value goes through a check that is given its column and name for the error.
    for (int i = 0; i < 8; ++i) {
        auto value = statement->integer(i);
        if (!value) return std::unexpected(value.error());
        auto checked = store::nonnegative_i64(*value, i, names[i]);
        if (!checked) return std::unexpected(checked.error());
        *targets[i] = *checked;
    }
    return counts;
}

}  // namespace oskavel_desktop::catalog
