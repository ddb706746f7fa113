/*
 * Turns the files PhotoRec carves into catalog records and later checks that those files are still
 * on disk. During a run, the sink builds a record per file, buffers it and inserts whole batches
 * under the catalog lock; the caller must flush what remains at the end. Afterwards, page readers
 * walk a job's stored rows so that the checks can compare them with the disk, and a single path
 * can be validated before it is read. Failures travel as results, so each step stops at the first
 * refusal.
 */
#include "domain/carved_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "domain/state.hpp"
#include "domain/volumes/macos_inventory.hpp"
#include "formats/matcher.hpp"

namespace oskavel_desktop::carved_files {

namespace models = oskavel_core::found_files::models;
namespace paths = oskavel_core::base::paths;
namespace text = oskavel_core::base::text;
namespace io = oskavel_core::base::errors;
using oskavel_core::formats::types::FormatKind;

namespace {

using errors::Code;
using errors::refuse;
using errors::refuse_system;

// Carved documents shown as text: the plain-text formats PhotoRec recognises by extension.
models::PreviewKind carved_preview_kind(FormatKind kind, const std::string& extension) {
    static constexpr std::string_view kTextExtensions[] = {"md", "json", "txt", "csv", "tsv", "xml", "log"};
    switch (kind) {
        case FormatKind::StillImage:
        case FormatKind::RawImage: return models::PreviewKind::Image;
        case FormatKind::Video:
        case FormatKind::Audio: return models::PreviewKind::Video;
        case FormatKind::Document:
            return std::ranges::find(kTextExtensions, extension) != std::end(kTextExtensions)
                       ? models::PreviewKind::Text
                       : models::PreviewKind::Document;
        default: return models::PreviewKind::Unsupported;
    }
}

// Takes no lock itself: the caller must already have the store to itself. Catalog errors are
// turned into this application's failure type here, so both page readers report them alike.
errors::Result<catalog::ResultPage> page_of(catalog::Catalog& store, const std::string& job_id,
                                            catalog::ResultCursor cursor, std::uint64_t limit) {
    catalog::ResultFilter every;
    every.include_existing_files = true;
    auto page = store.page_results(job_id, every, cursor, limit);
    if (!page) return std::unexpected(errors::Failure::catalog(page.error().to_string()));
    return std::move(*page);
}

// Each found file a reader gives, in row order, until `visit` says to stop; the first page
// holds `first_limit` of them, the others kKeptCheckPage.
errors::Result<void> each_found(const ResultPageReader& read_page, std::uint64_t first_limit,
                                const std::function<bool(const catalog::CatalogItem&)>& visit) {
    catalog::ResultCursor cursor;
    std::uint64_t limit = first_limit;
    for (;;) {
        auto page = read_page(cursor, limit);
        if (!page) return std::unexpected(std::move(page.error()));
        for (const catalog::CatalogItem& result : page->results) {
            // Stopping early is also a success, so a visitor has to leave its finding in variables
            // it captured.
            if (!visit(result)) return {};
        }
        if (!page->has_more) return {};
        cursor = page->next_cursor;
        // Only the first page has the caller's size. With a first limit of 1, the reads ask for 1
        // row, then 500, then 500.
        limit = kKeptCheckPage;
    }
}

// Returning the bare unexpected value lets callers with different result types, void and
// KeptFiles, pass it straight on.
std::unexpected<errors::Failure> kept_files_gone(const std::string& folder) {
    return refuse(Code::Io, "The files this scan recovered are no longer where it kept them: " + folder +
                                ". Reconnect the drive that held that folder and try again, or scan the source again "
                                "to find the files anew.");
}

}  // namespace

models::RecoveryItem photorec_item(const photorec::PhotoRecRecoveredFile& file) {
    models::RecoveryItem item;
    item.id = file.id;
    item.source_path = file.path;
    item.display_name = file.file_name;
    item.extension = file.extension;
    item.format_name = "Recovered file";
    item.kind = "other";
    item.preview_kind = models::PreviewKind::Unsupported;
    // A file without an extension keeps the generic values set above. An extension the registry
    // doesn't know changes the format name alone: "xyz" is shown as "XYZ", its kind stays "other"
    // and it gets no format id.
    if (file.extension) {
        const oskavel_core::formats::matcher::FormatRegistry registry;
        const auto rows = registry.by_extension(*file.extension);
        if (rows.empty()) {
            item.format_name = text::ascii_uppercase(*file.extension);
        } else {
            // Where several formats share an extension, the registry's first row decides the name,
            // kind and preview.
            const auto& row = *rows.front();
            item.format_id = std::string(row.id);
            item.format_name = std::string(row.name);
            item.kind = std::string(oskavel_core::formats::types::text(row.kind));
            item.preview_kind = carved_preview_kind(row.kind, *file.extension);
        }
    }
    item.size = file.size_bytes;
    // The bound keeps the multiplication from wrapping: 1700000000 seconds become 1700000000000
    // ms, while a value above 18446744073709551 leaves the time unset.
    if (file.modified_unix_seconds && *file.modified_unix_seconds <= std::numeric_limits<std::uint64_t>::max() / 1000) {
        item.modified_unix_ms = *file.modified_unix_seconds * 1000;
    }
    item.origin = models::RecoveryOrigin::Carved;
    item.recoverable = true;
    // The name prefix affects only confidence and evidence; even a damaged candidate stays marked
    // recoverable. Files with the T prefix don't reach this switch through the sink, which drops
    // them earlier.
    switch (file.kind) {
        case photorec::PhotoRecNamePrefix::F:
            item.confidence = models::Confidence::Medium;
            item.evidence = {"PhotoRec recovered a complete candidate by file signature"};
            break;
        case photorec::PhotoRecNamePrefix::B:
            item.confidence = models::Confidence::Low;
            item.evidence = {"PhotoRec marked this candidate as damaged or incomplete"};
            break;
        default:
            item.confidence = models::Confidence::Low;
            item.evidence = {"PhotoRec produced a candidate with an unknown result marker"};
            break;
    }
    return item;
}

errors::Result<void> persist_photorec_items(CatalogMutex& catalog, const std::string& job_id,
                                            std::vector<models::RecoveryItem>& buffer) {
    // An empty buffer succeeds without touching the lock, so a final flush works even when nothing
    // is waiting.
    if (buffer.empty()) return {};
    auto held = catalog.lock();
    if (!held) return refuse(Code::Io, state::catalog_unavailable);
    if (auto inserted = (*held)->insert_items(job_id, buffer); !inserted) {
        return std::unexpected(errors::Failure::catalog(inserted.error().to_string()));
    }
    // Clearing a vector keeps its capacity, so the sink's one reservation serves each later batch.
    buffer.clear();
    return {};
}

std::string stopped_early_text(std::string_view reason, std::string_view output_path) {
    // The reason must come without a closing full stop, because the sentence goes on after it with
    // a comma.
    return std::string(reason) + ", so the deep scan stopped early. The files found before it stopped are kept in “" +
           text::utf8_lossy(output_path) + "”.";
}

models::ScanReport photorec_report(std::string source, std::uint64_t bytes_examined,
                                   const photorec::PhotoRecRunSummary& summary) {
    models::ScanReport report;
    report.source = std::move(source);
    // Diagnostics become warnings only for a failed run; a cancelled one is told by its flag
    // below. An exit code of 1 reads "Some(1)", and a run without a code reads "None".
    if (summary.outcome == photorec::PhotoRecOutcome::Failed) {
        report.warnings = summary.diagnostics;
        const std::string code =
            summary.exit_code ? "Some(" + std::to_string(*summary.exit_code) + ")" : std::string("None");
        report.warnings.push_back("PhotoRec stopped with exit code " + code + "; partial results remain available");
    }
    report.scanned_entries = summary.recovered_files;
    report.bytes_examined = bytes_examined;
    report.cancelled = summary.outcome == photorec::PhotoRecOutcome::Cancelled;
    return report;
}

CarvingSink::CarvingSink(CatalogMutex& catalog, std::string job_id, destinations::RecoveryDestinationIdentity destination,
                         destinations::OutputDirectoryIdentity output)
    : catalog_(catalog), job_id_(std::move(job_id)), destination_(std::move(destination)), output_(std::move(output)) {
    buffer_.reserve(kCarvingBatch);
}

errors::Result<void> CarvingSink::accept(const photorec::PhotoRecRecoveredFile& file) {
    // An embedded preview PhotoRec extracted beside its picture: counted, never a result.
    if (file.kind == photorec::PhotoRecNamePrefix::T) return {};
    buffer_.push_back(photorec_item(file));
    // Counts buffered files only, not skipped previews. Files 1 to 127 pass unchecked and the
    // 128th triggers the check. The file is already buffered by then, so a refusal does not lose
    // it, and the counter is not reset, so the next accepted file checks again.
    if (++since_check_ >= kPathCheckEvery) {
        if (auto same = destinations::validate_output_path_lifecycle(destination_, output_); !same) return same;
        since_check_ = 0;
    }
    if (buffer_.size() >= kCarvingBatch) return flush();
    return {};
}

photorec::PhotoRecSink CarvingSink::as_driver_sink() {
    return [this](const photorec::PhotoRecRecoveredFile& file) -> std::expected<void, std::string> {
        auto accepted = accept(file);
        if (accepted) return {};
        // Keeps the whole failure before it is reduced to text for the driver; a later refusal
        // would replace it.
        refusal_ = accepted.error();
        return std::unexpected(accepted.error().text());
    };
}

errors::Result<std::string> validate_output_item_path(const destinations::RecoveryDestinationIdentity& output,
                                                      const std::string& path) {
    // The directory's identity is compared before anything is learned about the file and validated
    // once more at the end, so a directory swapped in between is noticed.
    auto directory = destinations::destination_directory_identity(output.canonical_path);
    if (!directory || *directory != output.directory()) {
        return refuse(Code::DestinationUnverified, destinations::kDestinationDirectoryChanged);
    }
    struct stat status {};
    // lstat does not follow a symbolic link in the last component, so a link fails the
    // regular-file test below instead of being judged by its target.
    if (::lstat(path.c_str(), &status) != 0) {
        // Saved at once, since building the message may call functions that change errno.
        const int code = errno;
        return refuse_system(
            Code::Io, "The recovered file is unavailable: " + volumes::macos_inventory::system_text(io::from_errno(code)), code);
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse(Code::Io, "The recovered file is not a regular file inside the verified deep-scan output");
    }
    // A second hard link means the same file also has another name, which may lie outside the
    // output directory.
    if (status.st_nlink != 1) {
        return refuse(Code::Io, "The recovered file has an unexpected hard-link count and cannot be read safely");
    }
    auto canonical = paths::canonicalize(path);
    if (!canonical) {
        return refuse_system(
            Code::Io, "The recovered file could not be resolved: " + volumes::macos_inventory::system_text(canonical.error()),
            canonical.error().os_code);
    }
    // lstat does follow links in the parent folders, so only the resolved path shows where the
    // file really is. With output /out, /out/a/f1.jpg passes, while /out itself and /other/f1.jpg
    // are refused.
    if (!paths::starts_with(*canonical, output.canonical_path) || paths::equal(*canonical, output.canonical_path)) {
        return refuse(Code::Io, "The recovered file is outside the verified deep-scan output");
    }
    if (auto same = destinations::validate_recovery_destination_directory(output); !same) {
        return std::unexpected(std::move(same.error()));
    }
    return std::move(*canonical);
}

bool carved_file_gone(const std::string& path) {
    struct stat status {};
    // errno is read only after lstat has failed. ENOTDIR covers a parent in the path that is no
    // longer a directory; a permission error, for example, yields false.
    return ::lstat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

ResultPageReader held_pages(catalog::Catalog& store, std::string job_id) {
    // The store is captured by reference and must outlive the reader, while the job id is owned by
    // it.
    return [&store, job_id = std::move(job_id)](catalog::ResultCursor cursor, std::uint64_t limit) {
        return page_of(store, job_id, cursor, limit);
    };
}

ResultPageReader locked_pages(CatalogMutex& mutex, std::string job_id) {
    return [&mutex, job_id = std::move(job_id)](catalog::ResultCursor cursor,
                                                std::uint64_t limit) -> errors::Result<catalog::ResultPage> {
        // The lock lasts for one page, so other users of the catalog get their turn between pages
        // of a long walk.
        auto held = mutex.lock();
        if (!held) return refuse(Code::Io, state::catalog_unavailable);
        return page_of(**held, job_id, cursor, limit);
    };
}

errors::Result<void> require_kept_output_folder(const catalog::JobSummary& job) {
    // A job without a recorded output folder passes, as there is nothing to look for.
    if (!job.working_output_path || !carved_file_gone(*job.working_output_path)) return {};
    return kept_files_gone(*job.working_output_path);
}

errors::Result<void> require_kept_files(const catalog::JobSummary& job, const ResultPageReader& read_page) {
    // Returns the refusal if the folder is gone, or success if the job has no folder; rows are
    // read in neither case.
    if (auto folder = require_kept_output_folder(job); !folder || !job.working_output_path) return folder;
    // Most often the first file is there: one row settles it, and only a folder emptied is read through.
    bool any = false;
    bool kept = false;
    // The walk ends at the first file still present, so the last value of `kept` is the answer.
    // `any` tells a scan that found nothing, which passes, from a folder that lost all its files,
    // which is refused.
    auto read = each_found(read_page, 1, [&](const catalog::CatalogItem& result) {
        any = true;
        kept = !carved_file_gone(result.item.source_path);
        return !kept;
    });
    if (!read) return read;
    if (any && !kept) return kept_files_gone(*job.working_output_path);
    return {};
}

errors::Result<KeptFiles> count_kept_files(const catalog::JobSummary& job, const ResultPageReader& read_page) {
    if (auto folder = require_kept_output_folder(job); !folder) return std::unexpected(std::move(folder.error()));
    KeptFiles kept;
    bool any = false;
    bool present = false;
    // This visitor never stops the walk, because the totals need each row.
    auto read = each_found(read_page, kKeptCheckPage, [&](const catalog::CatalogItem& result) {
        any = true;
        if (carved_file_gone(result.item.source_path)) return true;
        present = true;
        // The two totals differ on purpose: a present file that isn't recoverable adds to the
        // bytes but not to the count.
        if (result.item.recoverable) ++kept.count;
        // Adds at most the room left, so the sum stops at the maximum instead of wrapping: with 10
        // bytes of room, a size of 25 adds 10.
        kept.bytes += std::min(result.item.size, std::numeric_limits<std::uint64_t>::max() - kept.bytes);
        return true;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Without a recorded folder there is no place to name, so a job whose files are all gone gets
    // zero totals instead of a refusal.
    if (any && !present && job.working_output_path) return kept_files_gone(*job.working_output_path);
    return kept;
}

std::string redact_device_paths(std::string_view input, const std::vector<std::string>& device_paths) {
    std::vector<std::string> forms;
    for (const std::string& path : device_paths) {
        std::string plain = text::utf8_lossy(path);
        std::string forward = plain;
        std::ranges::replace(forward, '\\', '/');
        std::string backward = plain;
        std::ranges::replace(backward, '/', '\\');
        for (std::string* form : {&plain, &forward, &backward}) {
            // An empty form must not get in: searching for it matches at once without moving
            // forward, and the replacement loop below would never end.
            if (!form->empty()) forms.push_back(std::move(*form));
        }
    }
    std::ranges::stable_sort(forms, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Removes neighbouring duplicates. "/dev/disk4" gives itself twice and "\dev\disk4" once, all
    // equally long; the stable sort keeps the twins together, so two forms remain.
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());

    std::string out(input);
    for (const std::string& form : forms) {
        std::string replaced;
        std::size_t from = 0;
        // Each search resumes behind the previous match, and the result is built in a separate
        // string, so inserted replacement text isn't searched again in the same pass. "open
        // /dev/disk4s1 failed" becomes "open [physical device] failed" when that partition is
        // listed; if "/dev/disk4" went first, a stray "s1" would remain.
        for (std::size_t at = out.find(form); at != std::string::npos; at = out.find(form, from)) {
            replaced.append(out, from, at - from);
            replaced.append(kDeviceReplacement);
            from = at + form.size();
        }
        replaced.append(out, from);
        out = std::move(replaced);
    }
    return out;
}

}  // namespace oskavel_desktop::carved_files
