// Job identifiers, the catalog job of running work, cancel flags, and the commands that cancel or
// delete a job.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"

namespace oskavel_desktop::jobs {

// "{prefix}-{unix ms, 13 digits}-{pid, 8 hex digits}-{sequence, 8 hex digits}"; the widths are
// minimums. Prefixes: "scan", "filesystem", "filesystem-recovery".
std::string make_job_id(std::string_view prefix, std::uint64_t sequence);
std::string make_job_id(std::string_view prefix, std::uint64_t sequence, std::uint64_t unix_ms, pid_t pid);

// Takes the next value of the state's job sequence (the first job of a run gets 1).
std::uint64_t next_job_sequence(const state::AppState& state);

std::string recovery_cancel_key(std::string_view scan_job_id);
std::string filesystem_recovery_cancel_key(std::string_view undelete_job_id);
// Scans, resumed scans and filesystem analyses: the keys without a prefix.
bool is_scan_cancel_key(std::string_view key);

struct RegisterRefusal {
    // Closing: the key of a scan, filesystem analysis or undelete once the state's scans are closed.
    enum class Kind { Poisoned, AlreadyRunning, Closing } kind;
};
// The text of a refusal: "The application is closing" when closing, else `otherwise`.
std::string_view refusal_text(RegisterRefusal refusal, std::string_view otherwise);

// A cancel flag held in the state's map for as long as the registration lives: the owner of a
// piece of work inserts it before the work starts, and the entry goes when the owner lets go,
// on every path out. A poisoned map is skipped silently at removal.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();

    const state::CancelFlag& flag() const { return flag_; }
    bool cancelled() const;  // relaxed load
    const std::string& key() const { return key_; }
    // Removes the entry now (only if it is still this registration's flag).
    void release();

private:
    friend std::expected<CancelRegistration, RegisterRefusal> register_cancel_flag(const state::AppState&, std::string);
    friend std::expected<CancelRegistration, RegisterRefusal> replace_cancel_flag(const state::AppState&, std::string);
    std::shared_ptr<oskavel_core::base::sync::Mutex<state::CancelFlagMap>> map_;
    std::string key_;
    state::CancelFlag flag_;
};

// Inserts a fresh, lowered flag under `key`; refuses when the key is present (the same work
// already runs), the map's lock is poisoned, or `key` is a scan or undelete key and the scans are
// closed.
// Check and insertion happen under one lock.
std::expected<CancelRegistration, RegisterRefusal> register_cancel_flag(const state::AppState& state, std::string key);
// The same, but a flag already under `key` is replaced (its owner's release then leaves ours);
// refused only when the map's lock is poisoned or the scans are closed.
std::expected<CancelRegistration, RegisterRefusal> replace_cancel_flag(const state::AppState& state, std::string key);

// Creates the job in the catalog and moves it to scanning, under one holding of the catalog lock.
// Fails with "Recovery catalog is unavailable" or the catalog's failure; a job whose status update
// failed stays queued.
std::expected<void, errors::Failure> create_catalog_job(const state::AppState& state, const std::string& job_id,
                                                    const std::string& source_path, const std::string& source_kind);

// Marks the job failed with `message`. Never fails: a poisoned lock or a catalog error is skipped,
// as befits a step that only records a failure.
void mark_catalog_failed(oskavel_core::base::sync::Mutex<catalog::Catalog>& catalog, const std::string& job_id,
                         const std::string& message);

// The commands. Identifiers are used exactly as received.
// True when a running scan or resumed scan with that identifier was told to stop.
errors::Result<bool> cancel_scan(const state::AppState& state, const std::string& job_id);
// True when a running recovery of that scan was told to stop.
errors::Result<bool> cancel_recovery(const state::AppState& state, const std::string& job_id);
// True when the job was deleted, false when the catalog has no such job; refused while a scan,
// resumed scan or recovery of the job runs. The job's acquisition image goes with it; its output
// folders and recovered files stay; `inventory` verifies the directory they are removed from. The
// job is gone for every command at once; its found files are removed afterwards, in the background.
errors::Result<bool> delete_scan_job(const volumes::tools::Host& inventory, const state::AppState& state,
                                     const std::string& job_id);

}  // namespace oskavel_desktop::jobs
