// The acquisition a job may carry: its write-once binding to the image and map, its progress, and
// resuming it after a stop.
#include <array>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/catalog/store.hpp"

namespace oskavel_desktop::catalog {

namespace text = oskavel_core::base::text;
using store::invalid;
using store::update_one_job;

namespace {

// The length limit counts bytes, so 4096 passes and 4097 does not. The NUL test matters because a
// string_view can carry one in its middle, where a call that takes a C string would stop and name
// a different file.
bool valid_artifact_path(std::string_view path) {
    return !path.empty() && path.size() <= 4096 && path.find('\0') == std::string_view::npos &&
           oskavel_core::base::paths::is_absolute(path);
}

// 1 to 256 bytes of UTF-8 without C0 or C1 control characters or DEL.
bool valid_artifact_identity(std::string_view identity) {
    if (identity.empty() || identity.size() > 256) return false;
    // The loop header has no step of its own: the offset moves on by the length of the character
    // just decoded, so a character of several bytes is passed over whole and never decoded from
    // its middle.
    for (std::size_t offset = 0; offset < identity.size();) {
        const text::Decoded decoded = text::decode_at(identity, offset);
        if (!decoded.valid) return false;
        // The test is on the code point and not on the bytes. U+0085 is stored as C2 85 and is
        // refused as a C1 control, while U+00E9, stored as C3 A9, passes.
        if (decoded.code_point < 0x20 || (decoded.code_point >= 0x7F && decoded.code_point <= 0x9F)) return false;
        offset += decoded.length;
    }
    return true;
}

}  // namespace

// The fields are checked first, without touching the database. The transaction then reads the row
// and takes one of three ways: the same binding is already there and nothing is written, nothing
// is bound and the binding is written, or something else is bound and the call is refused.
// Repeating a call with the same values is therefore harmless.
CatalogResult<void> Catalog::bind_acquisition(std::string_view job_id, const AcquisitionBindingFields& fields) {
    if (fields.scope != "physical_device" && fields.scope != "logical_volume") {
        return invalid("acquisition scope is invalid");
    }
    if (!valid_artifact_path(fields.image_path) || !valid_artifact_path(fields.map_path)) {
        return invalid("acquisition artifact path is invalid");
    }
    if (fields.image_path == fields.map_path) return invalid("acquisition image and map paths must differ");
    if (!valid_artifact_identity(fields.artifact_identity)) return invalid("acquisition artifact identity is invalid");
    // Normalizing gives an optional, and an empty one equals no string, so this refuses a
    // malformed fingerprint as well as one that is only upper-case or padded. The caller has to
    // pass the normalized form; it is not corrected here.
    if (normalize_media_identity(fields.source_fingerprint) != fields.source_fingerprint) {
        return invalid("acquisition source fingerprint is invalid");
    }
    if (fields.source_capacity_bytes == 0) return invalid("acquisition source capacity must be positive");
    // The two scopes ask for opposite things: a physical device must come without a volume UUID,
    // and a logical volume must come with one already in lower case.
    const bool volume_ok = fields.scope == "physical_device"
                               ? !fields.source_volume_uuid.has_value()
                               : fields.source_volume_uuid && valid_normalized_volume_uuid(*fields.source_volume_uuid);
    if (!volume_ok) return invalid("acquisition logical-volume identity is invalid");

    return connection_->transaction([&]() -> CatalogResult<void> {
        // These are declared outside the block below because the row's statement ends with that
        // block, before the update is prepared. What is needed later has to be moved out first.
        std::optional<std::int64_t> media_capacity;
        std::array<std::optional<std::string>, 6> stored_texts;  // scope, image, map, identity, fingerprint, uuid
        std::optional<std::int64_t> stored_capacity;
        {
            auto current = store::job_row(
                *connection_,
                "SELECT source_media_capacity_bytes, acquisition_scope, acquisition_image_path, acquisition_map_path, "
                "acquisition_artifact_identity, acquisition_source_fingerprint, acquisition_source_capacity_bytes, "
                "acquisition_source_volume_uuid FROM jobs WHERE id = ?1 AND deleting = 0",
                job_id);
            if (!current) return std::unexpected(current.error());
            auto capacity = current->optional_integer(0);
            if (!capacity) return std::unexpected(capacity.error());
            media_capacity = *capacity;
            // Column 6 is missing here because it is the integer capacity, read after the loop.
            // The last slot, stored_texts[5], therefore holds column 7, the volume UUID.
            const std::array<int, 6> text_columns{1, 2, 3, 4, 5, 7};
            for (std::size_t i = 0; i < text_columns.size(); ++i) {
                auto value = current->optional_text(text_columns[i]);
                if (!value) return std::unexpected(value.error());
                stored_texts[i] = std::move(*value);
            }
            auto bound_capacity = current->optional_integer(6);
            if (!bound_capacity) return std::unexpected(bound_capacity.error());
            stored_capacity = *bound_capacity;
        }
        // The media capacity is written by set_source_media_identity, so that call has to come
        // before this one.
        if (!media_capacity) return invalid("source media identity must be bound before acquisition");
        if (*media_capacity < 1) return invalid("source media capacity must be positive");
        auto capacity = store::to_sql_integer(fields.source_capacity_bytes, "acquisition source capacity");
        if (!capacity) return std::unexpected(capacity.error());

        // A NULL column equals no given text, but two absent volume UUIDs do compare equal. That
        // is what lets a repeated physical-device binding count as the same.
        const bool same = stored_texts[0] == fields.scope && stored_texts[1] == fields.image_path &&
                          stored_texts[2] == fields.map_path && stored_texts[3] == fields.artifact_identity &&
                          stored_texts[4] == fields.source_fingerprint && stored_capacity == *capacity &&
                          stored_texts[5] == fields.source_volume_uuid;
        // Returning before the update keeps the progress: the statement below sets the counters
        // back to zero, which would lose what an acquisition under way has recorded.
        if (same) return {};
        // One filled column is enough to refuse, so a half-written binding is never completed or
        // overwritten here.
        bool any_bound = stored_capacity.has_value();
        for (const auto& value : stored_texts) any_bound = any_bound || value.has_value();
        if (any_bound) return invalid("acquisition artifacts are already partially or fully bound");

        auto now = now_ms();
        if (!now) return std::unexpected(now.error());
        // ?7 is used twice, as the capacity and as the pending bytes. A source of 1000 bytes
        // starts as 0 recovered, 0 unreadable and 1000 pending, which already meets the sum
        // update_acquisition_progress insists on. The id alone is enough in the WHERE, since the
        // row was read as not hidden in this same transaction.
        auto update = connection_->prepare(
            "UPDATE jobs SET acquisition_scope = ?2, acquisition_image_path = ?3, acquisition_map_path = ?4, "
            "acquisition_artifact_identity = ?5, acquisition_source_fingerprint = ?6, "
            "acquisition_source_capacity_bytes = ?7, acquisition_source_volume_uuid = ?8, acquisition_status = "
            "'queued', acquisition_recovered_bytes = 0, acquisition_unreadable_bytes = 0, acquisition_pending_bytes = "
            "?7, acquisition_pass = 0, updated_at_ms = ?9 WHERE id = ?1");
        if (!update) return std::unexpected(update.error());
        update->bind(1, job_id)
            .bind(2, fields.scope)
            .bind(3, fields.image_path)
            .bind(4, fields.map_path)
            .bind(5, fields.artifact_identity)
            .bind(6, fields.source_fingerprint)
            .bind(7, *capacity)
            .bind(8, fields.source_volume_uuid)
            .bind(9, *now);
        auto changed = update->execute();
        if (!changed) return std::unexpected(changed.error());
        return store::require_updated_job(*changed, job_id);
    });
}

// The three counts must split the bound capacity without gap or overlap. For a source of 1000
// bytes, 700 recovered, 50 unreadable and 250 pending are taken; with 200 pending the sum is 950
// and the update is refused.
CatalogResult<void> Catalog::update_acquisition_progress(std::string_view job_id, AcquisitionJobStatus status,
                                                         std::uint64_t recovered_bytes, std::uint64_t unreadable_bytes,
                                                         std::uint64_t pending_bytes, std::uint8_t pass) {
    // Passes 0 to 16 are accepted.
    if (pass >= 17) return invalid("acquisition pass exceeds the safety limit");
    std::uint64_t accounted = 0;
    // Both additions are checked because a sum that wrapped round could happen to equal the
    // capacity and pass the comparison below.
    if (__builtin_add_overflow(recovered_bytes, unreadable_bytes, &accounted) ||
        __builtin_add_overflow(accounted, pending_bytes, &accounted)) {
        return std::unexpected(CatalogError::integer_overflow("acquisition accounted bytes"));
    }
    std::int64_t capacity = 0;
    {
        auto statement = store::job_row(
            *connection_,
            "SELECT acquisition_source_capacity_bytes FROM jobs WHERE id = ?1 AND deleting = 0 AND acquisition_image_path "
            "IS NOT NULL",
            job_id);
        if (!statement) return std::unexpected(statement.error());
        auto value = statement->integer(0);
        if (!value) return std::unexpected(value.error());
        capacity = *value;
    }
    // This has to come before the cast in the next test, which would turn a negative stored value
    // into a huge unsigned one.
    if (capacity < 1) return invalid("acquisition source capacity must be positive");
    if (accounted != static_cast<std::uint64_t>(capacity)) {
        return invalid("acquisition progress does not cover the complete source");
    }
    auto recovered = store::to_sql_integer(recovered_bytes, "acquisition recovered bytes");
    if (!recovered) return std::unexpected(recovered.error());
    auto unreadable = store::to_sql_integer(unreadable_bytes, "acquisition unreadable bytes");
    if (!unreadable) return std::unexpected(unreadable.error());
    auto pending = store::to_sql_integer(pending_bytes, "acquisition pending bytes");
    if (!pending) return std::unexpected(pending.error());
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    // The capacity was read outside a transaction, so the statement repeats the conditions on the
    // row: a job hidden in the meantime is not updated.
    return update_one_job(*connection_,
                          "UPDATE jobs SET acquisition_status = ?2, acquisition_recovered_bytes = ?3, "
                          "acquisition_unreadable_bytes = ?4, acquisition_pending_bytes = ?5, acquisition_pass = ?6, "
                          "updated_at_ms = ?7 WHERE id = ?1 AND deleting = 0 AND acquisition_image_path IS NOT NULL",
                          job_id, acquisition_status_column_text(status), *recovered, *unreadable, *pending,
                          static_cast<std::int64_t>(pass), *now);
}

CatalogResult<std::vector<JobSummary>> Catalog::list_paused_acquisition_jobs() {
    // The clauses have no ?1, so no limit is passed to be bound.
    return query_jobs("WHERE acquisition_status = 'paused' AND deleting = 0 ORDER BY updated_at_ms DESC, id DESC",
                      std::nullopt);
}

// This only changes the row; it starts no work. The rule for what can resume is tested twice:
// first through the flag get_job derives, which gives a clear refusal, then again in the WHERE, so
// a job that changed between the two is left alone. The SQL spells out the same rule as
// resume_available() in jobs.cpp, and the two must change together.
CatalogResult<void> Catalog::resume_acquisition_job(std::string_view job_id) {
    auto job = get_job(job_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return std::unexpected(CatalogError::job_not_found(std::string(job_id)));
    if (!(*job)->acquisition_progress.resume_available) {
        return invalid("this acquisition has no safely resumable stage");
    }
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    // A job that runs again no longer carries why an earlier run ended.
    return update_one_job(*connection_,
                          "UPDATE jobs SET status = ?3, updated_at_ms = ?2, finished_at_ms = NULL, "
                          "error_message = NULL, stop_reason = NULL WHERE id = ?1 AND deleting = 0 AND "
                          "status IN (?4, ?5) AND (acquisition_status = 'paused' OR (acquisition_status IN "
                          "('completed', 'completed_with_unreadable_regions') AND working_output_path IS NULL))",
                          job_id, *now, job_status_text(JobStatus::Scanning), job_status_text(JobStatus::Cancelled),
                          job_status_text(JobStatus::Failed));
}

}  // namespace oskavel_desktop::catalog
