#include "domain/jobs.hpp"

#include <unistd.h>

#include <charconv>

#include "base/clock.hpp"
#include "domain/imaging/imaging.hpp"

namespace oskavel_desktop::jobs {

namespace {

void append_padded(std::string& out, std::uint64_t value, int base, std::size_t width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    if (length < width) out.append(width - length, '0');
    out.append(digits, length);
}

errors::Result<bool> raise_flag(const state::AppState& state, const std::string& key, std::string_view poisoned_text) {
    auto flags = state.cancel_flags->lock();
    if (!flags) return errors::refuse(errors::Code::Io, poisoned_text);
    const auto found = (*flags)->find(key);
    if (found == (*flags)->end()) return false;
    found->second->store(true, std::memory_order_relaxed);
    return true;
}

// Scans and filesystem analyses, and undeletes too: each may take a source offline, and a start
// still on a worker when the window closes must not do so while the process ends.
bool closed_to(const state::AppState& state, std::string_view key) {
    const bool offline_work = is_scan_cancel_key(key) || key.starts_with(filesystem_recovery_cancel_key(""));
    return offline_work && state.scans_closed->load(std::memory_order_relaxed);
}

}  // namespace

std::string make_job_id(std::string_view prefix, std::uint64_t sequence, std::uint64_t unix_ms, pid_t pid) {
    std::string id;
    id.reserve(prefix.size() + 34);
    id.append(prefix).push_back('-');
    append_padded(id, unix_ms, 10, 13);
    id.push_back('-');
    append_padded(id, static_cast<std::uint32_t>(pid), 16, 8);
    id.push_back('-');
    append_padded(id, sequence, 16, 8);
    return id;
}

std::string make_job_id(std::string_view prefix, std::uint64_t sequence) {
    // The system clock reads 0 before the epoch.
    return make_job_id(prefix, sequence, oskavel_core::base::clock::SystemClock().now_unix_ms(), ::getpid());
}

std::uint64_t next_job_sequence(const state::AppState& state) {
    return state.job_sequence->fetch_add(1, std::memory_order_relaxed);
}

std::string recovery_cancel_key(std::string_view scan_job_id) { return "recovery:" + std::string(scan_job_id); }

std::string filesystem_recovery_cancel_key(std::string_view undelete_job_id) {
    return "filesystem-recovery:" + std::string(undelete_job_id);
}

bool is_scan_cancel_key(std::string_view key) { return key.find(':') == std::string_view::npos; }

std::string_view refusal_text(RegisterRefusal refusal, std::string_view otherwise) {
    return refusal.kind == RegisterRefusal::Kind::Closing ? state::application_closing : otherwise;
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : map_(std::move(other.map_)), key_(std::move(other.key_)), flag_(std::move(other.flag_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        release();
        map_ = std::move(other.map_);
        key_ = std::move(other.key_);
        flag_ = std::move(other.flag_);
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { release(); }

bool CancelRegistration::cancelled() const { return flag_ && flag_->load(std::memory_order_relaxed); }

void CancelRegistration::release() {
    if (!map_) return;
    auto map = std::exchange(map_, nullptr);
    auto flags = map->lock();
    if (!flags) return;
    const auto found = (*flags)->find(key_);
    // Only our own entry: a later owner of the same key keeps its flag.
    if (found != (*flags)->end() && found->second == flag_) (*flags)->erase(found);
}

std::expected<CancelRegistration, RegisterRefusal> register_cancel_flag(const state::AppState& state, std::string key) {
    auto flags = state.cancel_flags->lock();
    if (!flags) return std::unexpected(RegisterRefusal{RegisterRefusal::Kind::Poisoned});
    if (closed_to(state, key)) return std::unexpected(RegisterRefusal{RegisterRefusal::Kind::Closing});
    if ((*flags)->contains(key)) return std::unexpected(RegisterRefusal{RegisterRefusal::Kind::AlreadyRunning});
    CancelRegistration registration;
    registration.flag_ = std::make_shared<std::atomic<bool>>(false);
    (*flags)->emplace(key, registration.flag_);
    registration.key_ = std::move(key);
    registration.map_ = state.cancel_flags;
    return registration;
}

std::expected<CancelRegistration, RegisterRefusal> replace_cancel_flag(const state::AppState& state, std::string key) {
    auto flags = state.cancel_flags->lock();
    if (!flags) return std::unexpected(RegisterRefusal{RegisterRefusal::Kind::Poisoned});
    if (closed_to(state, key)) return std::unexpected(RegisterRefusal{RegisterRefusal::Kind::Closing});
    CancelRegistration registration;
    registration.flag_ = std::make_shared<std::atomic<bool>>(false);
    (*flags)->insert_or_assign(key, registration.flag_);
    registration.key_ = std::move(key);
    registration.map_ = state.cancel_flags;
    return registration;
}

std::expected<void, errors::Failure> create_catalog_job(const state::AppState& state, const std::string& job_id,
                                                        const std::string& source_path, const std::string& source_kind) {
    auto catalog = state.catalog->lock();
    if (!catalog) return errors::refuse(errors::Code::Io, state::catalog_unavailable);
    if (auto created = (*catalog)->create_job({job_id, source_path, source_kind}); !created) {
        return std::unexpected(errors::Failure::catalog(created.error().to_string()));
    }
    if (auto scanning = (*catalog)->set_status(job_id, catalog::JobStatus::Scanning, std::nullopt); !scanning) {
        return std::unexpected(errors::Failure::catalog(scanning.error().to_string()));
    }
    return {};
}

void mark_catalog_failed(oskavel_core::base::sync::Mutex<catalog::Catalog>& catalog, const std::string& job_id,
                         const std::string& message) {
    auto held = catalog.lock();
    if (!held) return;
    (void)(*held)->set_status(job_id, catalog::JobStatus::Failed, message);
}

errors::Result<bool> cancel_scan(const state::AppState& state, const std::string& job_id) {
    return raise_flag(state, job_id, state::scan_state_unavailable);
}

errors::Result<bool> cancel_recovery(const state::AppState& state, const std::string& job_id) {
    return raise_flag(state, recovery_cancel_key(job_id), state::recovery_state_unavailable);
}

errors::Result<bool> delete_scan_job(const volumes::tools::Host& inventory, const state::AppState& state,
                                     const std::string& job_id) {
    std::optional<catalog::JobSummary> job;
    {
        // The check and the hide are one step under the catalog's lock, which a recovery or resumed
        // scan also holds while it registers and finds its job: either it runs and the job stays,
        // or the job is hidden and it finds none.
        auto catalog = state.catalog->lock();
        if (!catalog) return errors::refuse(errors::Code::Io, state::catalog_unavailable);
        {
            auto flags = state.cancel_flags->lock();
            if (!flags) return errors::refuse(errors::Code::Io, state::recovery_state_unavailable);
            if ((*flags)->contains(job_id) || (*flags)->contains(recovery_cancel_key(job_id))) {
                return errors::refuse(errors::Code::Busy, "A running recovery job cannot be deleted");
            }
        }
        auto found = (*catalog)->get_job(job_id);
        if (!found) return std::unexpected(errors::Failure::catalog(found.error().to_string()));
        if (!*found) return false;
        auto hidden = (*catalog)->hide_job_for_deletion(job_id);
        if (!hidden) return std::unexpected(errors::Failure::catalog(hidden.error().to_string()));
        if (!*hidden) return false;
        job = std::move(*found);
    }
    // Outside the catalog lock: removing an image may take a while.
    if (auto removed = imaging::remove_acquisition_artifacts(inventory, *job); !removed) {
        // The job keeps what could not be removed, so it is shown again. Should that fail, it stays
        // hidden and the next start deletes it.
        if (auto catalog = state.catalog->lock()) (void)(*catalog)->show_hidden_job(job_id);
        return std::unexpected(std::move(removed.error()));
    }
    // Nothing of the job is left on disk now; a start after a crash before this shows the job
    // again, with its image. Should it fail, the found files stay (no batch takes a row of a job
    // still bound to an image) and the job is shown again now, whole, for the person to delete
    // again, which removes nothing more.
    if (job->acquisition_binding.image_path) {
        auto catalog = state.catalog->lock();
        if (!catalog) return errors::refuse(errors::Code::Io, state::catalog_unavailable);
        if (auto forgot = (*catalog)->forget_removed_acquisition(job_id); !forgot) {
            (void)(*catalog)->show_hidden_job(job_id);
            return std::unexpected(errors::Failure::catalog(forgot.error().to_string()));
        }
    }
    // Its found files follow in batches that keep no other command waiting long.
    state::finish_deletions(state, {job_id});
    return true;
}

}  // namespace oskavel_desktop::jobs
