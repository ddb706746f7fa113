// The recovery queue's inputs and counts: what a recovery reports for each claimed file, a claimed
// batch, and the tallies of queuing, outcomes and the queue's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/catalog/results.hpp"

namespace oskavel_desktop::catalog {

inline constexpr std::uint64_t kMaxRecoveryBatchSize = 1000;

struct RecoveryOutcome {
    enum class Kind { Recovered, Failed, Skipped };
    Kind kind = Kind::Skipped;
    std::string item_id;
    // The destination path, the error text or the skip reason.
    std::optional<std::string> text;

    static RecoveryOutcome recovered(std::string item_id, std::string destination_path) {
        return {Kind::Recovered, std::move(item_id), std::move(destination_path)};
    }
    static RecoveryOutcome failed(std::string item_id, std::string error) {
        return {Kind::Failed, std::move(item_id), std::move(error)};
    }
    static RecoveryOutcome skipped(std::string item_id, std::optional<std::string> reason = std::nullopt) {
        return {Kind::Skipped, std::move(item_id), std::move(reason)};
    }
};

struct RecoveryClaimBatch {
    std::vector<CatalogItem> items;
    bool has_more = false;  // recoverable pending rows remain after this claim
};

struct QueueRecoveryCounts {
    std::uint64_t requested = 0;
    std::uint64_t queued = 0;
    std::uint64_t already_queued = 0;  // pending, claimed or recovered already
    std::uint64_t unavailable = 0;     // not in the job, or not recoverable
    bool operator==(const QueueRecoveryCounts&) const = default;
};

struct RecoveryUpdateCounts {
    std::uint64_t submitted = 0;
    std::uint64_t updated = 0;
    std::uint64_t recovered = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t stale = 0;  // not applied: the row was no longer claimed with the token
    bool operator==(const RecoveryUpdateCounts&) const = default;
};

// Over the job's recoverable rows only.
struct RecoveryCounts {
    std::uint64_t recoverable = 0;
    std::uint64_t not_requested = 0;
    std::uint64_t pending = 0;
    std::uint64_t claimed = 0;
    std::uint64_t recovered = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t recovered_bytes = 0;
    bool operator==(const RecoveryCounts&) const = default;
};

}  // namespace oskavel_desktop::catalog
