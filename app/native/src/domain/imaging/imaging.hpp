// The application side of resumable device imaging: the files an imaging run leaves in a verified
// directory (the image and the extent map that describes it), how they are named, created,
// identified, checked, made read-only and removed; the fingerprints that bind an acquisition to
// its source; start-up reconciliation of paused acquisitions with their checkpoints; and the files
// prepared for the privileged broker's imaging runs.
//
// Every failure is a complete English sentence that callers pass on unchanged. Checks change
// nothing on disk; removal refuses rather than delete a file that is not provably the job's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/destinations.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "found_files/models.hpp"
#include "imaging/engine.hpp"
#include "imaging/map.hpp"

namespace oskavel_desktop::imaging {

template <typename T>
using Checked = errors::Result<T>;
using destinations::RecoveryDestinationIdentity;
using destinations::SourceMedium;
namespace core = oskavel_core::imaging;

// A core imaging failure (after `prefix`) with the code the page has always shown for it: a failed
// system call keeps what it says, a source or image that no longer matches is "sourceChanged".
errors::Failure failure_of(const core::AcquisitionMapError& error, std::string_view prefix = {});
errors::Failure failure_of(const core::AcquisitionError& error);

inline constexpr std::string_view kLogicalVolumeScope = "logical_volume";
inline constexpr std::string_view kPhysicalDeviceScope = "physical_device";

// Options of every imaging run, the application's and the broker's.
inline constexpr core::AcquisitionOptions kImagingOptions{1'048'576, 4'096, 268'435'456, 3};
inline constexpr std::uint32_t kImagingSectorSize = 512;

// Artifact names in the verified directory; all begin with a dot.
std::string image_file_name(std::string_view job_id);    // ".Oskavel Acquisition {}.img"
std::string json_map_file_name(std::string_view job_id); // ".Oskavel Acquisition {}.map.json"
std::string journal_file_name(std::string_view job_id);  // ".Oskavel Acquisition {}.map.bin"
std::string restore_record_file_name(std::string_view job_id);  // ".Oskavel Restore {}.json"

// The scope text of a resolved source: a volume or a whole device.
std::string_view source_scope(const sources::ResolvedLiveSource& source);

// ---------------------------------------------------------------------------------------------
// Artifacts

// Created exclusively (an existing name or any link fails), read-write, mode 0600.
Checked<oskavel_core::base::files::UniqueFd> create_private_image(const std::string& path);

// A file just created at `path` (open as `fd`) that its job does not name yet: unless kept, it is
// removed when this goes, while the name still leads to that file. A set-up that stops half way
// must not leave a file behind that no job names, and that no deletion would ever find. The
// directory is held from the start, so a folder swapped in under the workspace's path is never
// touched.
class UnboundArtifact {
public:
    UnboundArtifact(const std::string& path, int fd);
    UnboundArtifact(const UnboundArtifact&) = delete;
    UnboundArtifact& operator=(const UnboundArtifact&) = delete;
    ~UnboundArtifact();
    // The job names the file now, or its caller answers for it.
    void keep() { directory_.reset(); }

private:
    // Closed once kept, or when the name did not lead to the file when this was made.
    oskavel_core::base::files::UniqueFd directory_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// "unix:{device}:{inode}" of the open file, as the catalog and the map keep it.
Checked<std::string> image_artifact_identity(int fd);
// Whether any block of the open file was ever written: a sized image that is all holes was never
// written to.
bool holds_data(int fd, const struct stat& status);
// Mode 0400 through the descriptor; only a regular file.
Checked<void> make_image_handle_read_only(int fd);
// The same for a path whose last component must not be a link.
Checked<void> make_image_read_only(const std::string& path);
// Whether anything (a dangling link too) is at the path; only "not found" is false.
Checked<bool> artifact_exists(const std::string& path, std::string_view label);

Checked<void> validate_new_artifact(const volumes::tools::Host& host, const RecoveryDestinationIdentity& destination,
                                    const std::string& path);
Checked<void> validate_existing_artifact(const volumes::tools::Host& host,
                                         const RecoveryDestinationIdentity& destination, const std::string& path,
                                         std::string_view label);

struct CompletedImage {
    std::string image_path;
    std::uint64_t unreadable_bytes = 0;
    bool operator==(const CompletedImage&) const = default;
};
struct CompletedAcquisition {
    std::string image_path;
    std::uint64_t unreadable_bytes = 0;
    RecoveryDestinationIdentity destination;  // the image's directory
};

// A completed, read-only image of the bound length whose checkpoint agrees with the catalog.
Checked<CompletedImage> validate_completed_artifacts(const catalog::JobSummary& job, const std::string& image_path,
                                                     const std::string& map_path);
// The above for a job whose image was completed and has not been carved yet.
Checked<CompletedAcquisition> validate_completed_acquisition(const volumes::tools::Host& host,
                                                             const catalog::JobSummary& job);

// Removes the job's image, then its map, and this job's own leftover checkpoint temporaries. Every
// removal goes through one descriptor of the verified directory, and the entry's device and inode
// are compared again right before it is unlinked, so that a file swapped in after the checks
// survives. Refused while a remount record of the job exists. With `OnlyUnimaged`, refused too when
// the image opened for the removal holds any data or the checkpoint read for it records any byte:
// what the catalog last heard may lag behind a helper that went on imaging.
enum class ArtifactRemoval { Any, OnlyUnimaged };
Checked<void> remove_acquisition_artifacts(const volumes::tools::Host& host, const catalog::JobSummary& job,
                                          ArtifactRemoval removal = ArtifactRemoval::Any);

// Removes the regular files of the directory named "." + `map_name` + ".N.N.N.pending" (N decimal):
// the temporaries a checkpoint save leaves when the process stops before its rename. Nothing else.
Checked<void> sweep_map_temporaries(int directory_fd, std::string_view map_name);

// The text itself when it holds more than white space, else "The paused acquisition has no
// durable {label}".
Checked<std::string> validate_resume_binding(const std::optional<std::string>& value, std::string_view label);

// ---------------------------------------------------------------------------------------------
// Fingerprints

// One positional read of up to buffer.size() bytes at the offset; may return fewer.
using SampleRead = std::function<oskavel_core::base::errors::IoResult<std::size_t>(std::uint64_t offset,
                                                                                     std::span<std::uint8_t> buffer)>;

inline constexpr std::uint64_t kFingerprintWindowBytes = 65'536;

// The sampled fingerprint of a source: the tag, scope, media identity and capacity, then up to
// three 64 KiB windows (start, middle, end, 512-aligned) with their bytes or a code for the read
// failure. Never fails: the same failure on the same window gives the same fingerprint.
std::string source_fingerprint(const SampleRead& read, std::string_view scope, std::string_view media_identity,
                               std::uint64_t capacity);
std::string source_fingerprint(int fd, std::string_view scope, std::string_view media_identity,
                               std::uint64_t capacity);
// The window offsets the fingerprint samples, ascending and distinct.
std::vector<std::uint64_t> fingerprint_window_offsets(std::uint64_t capacity);

// The binding fingerprint of a broker run; nothing is read from the source.
std::string bound_source_fingerprint(std::string_view scope, std::string_view media_identity, std::uint64_t capacity,
                                     const std::optional<std::string>& volume_uuid);

// ---------------------------------------------------------------------------------------------
// Start-up reconciliation and the broker's preparation

// Brings the counters of paused acquisitions in line with their checkpoints (newest first); fails
// an acquisition whose map was read and is invalid or foreign. A map that cannot be read for an
// I/O reason leaves its job as it is, so a disk that is slow to appear costs no resumable job.
// Stops at the first catalog error. Touches no file.
catalog::CatalogResult<void> reconcile_interrupted_acquisitions(catalog::Catalog& catalog);

// Whether the path's filesystem has room for `needed` bytes plus the reserve; a seam for tests.
using FreeSpaceCheck = std::function<Checked<std::uint64_t>(const std::string& path, std::uint64_t needed)>;

// Stores the binding of the files just made to their job.
using BindArtifacts = std::function<Checked<void>(const catalog::AcquisitionBindingFields& binding)>;

// Creates the empty image and an initialised checkpoint journal in the workspace for a broker
// imaging run, and returns the binding. Given `bind`, they are bound before this returns, and
// removed again should it refuse; without it, the caller answers for them.
Checked<catalog::AcquisitionBindingFields> prepare_privileged_acquisition_artifacts(
    const volumes::tools::Host& host, const std::string& job_id, const sources::ResolvedLiveSource& source,
    const RecoveryDestinationIdentity& workspace,
    const FreeSpaceCheck& free_space = destinations::ensure_destination_free_space, const BindArtifacts& bind = {});

// The counters a map records; each sum saturates.
core::AcquisitionProgress map_progress(const core::AcquisitionMap& map);

// ---------------------------------------------------------------------------------------------
// The application's own imaging run

namespace clock = oskavel_core::base::clock;
using CatalogHandle = std::shared_ptr<oskavel_core::base::sync::Mutex<catalog::Catalog>>;

inline constexpr std::string_view kImagingPhase = "Creating a safe, resumable source image";

// The image target of a direct run: before every write, resize and sync (at most every 2 seconds)
// it verifies that the workspace is still the directory and volume that was chosen, off the
// source's medium, with room for what is about to be written. A failed check fails the operation
// and is checked again at the next one.
class GuardedImageTarget final : public core::AcquisitionTarget {
public:
    static constexpr std::chrono::seconds kRevalidationInterval{2};

    GuardedImageTarget(oskavel_core::base::files::UniqueFd image, volumes::tools::Host host,
                       RecoveryDestinationIdentity workspace, std::optional<SourceMedium> source_medium,
                       std::shared_ptr<const clock::Clock> clock);

    oskavel_core::base::errors::IoResult<void> revalidate_if_due(std::uint64_t bytes);

    oskavel_core::base::errors::IoResult<void> write_all_at(std::uint64_t offset,
                                                            std::span<const std::uint8_t> bytes) override;
    oskavel_core::base::errors::IoResult<std::uint64_t> length() override;
    oskavel_core::base::errors::IoResult<void> set_len(std::uint64_t length) override;
    oskavel_core::base::errors::IoResult<void> sync_data() override;

    // The image written to, for sealing exactly that file whatever its path names by then.
    int image_fd() const { return image_.fd(); }
    // The check that stopped the writes: the engine is told only its text.
    const std::optional<errors::Failure>& refusal() const { return refusal_; }

private:
    core::FileAcquisitionTarget image_;
    volumes::tools::Host host_;
    RecoveryDestinationIdentity workspace_;
    std::optional<SourceMedium> source_medium_;
    std::shared_ptr<const clock::Clock> clock_;
    std::chrono::steady_clock::time_point due_;
    std::optional<errors::Failure> refusal_;
};

// The image target of a run as root, which may write on into the blocks a filesystem keeps back
// for root: every write must fit the room the last reading left above the safety reserve, as a
// recovery copy's must (destinations::DestinationSpaceBudget). The room is read again every
// refresh interval and whenever a write needs more than is left; a reading that cannot be
// taken, or one without room for the write and the reserve, fails the write.
class SpaceBoundedTarget final : public core::AcquisitionTarget {
public:
    // The bytes users may still write where the image is.
    using Reading = std::function<std::optional<std::uint64_t>()>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    SpaceBoundedTarget(core::AcquisitionTarget& inner, Reading available, Now now);

    oskavel_core::base::errors::IoResult<void> write_all_at(std::uint64_t offset,
                                                            std::span<const std::uint8_t> bytes) override;
    oskavel_core::base::errors::IoResult<std::uint64_t> length() override { return inner_.length(); }
    // A longer image gains holes, not blocks.
    oskavel_core::base::errors::IoResult<void> set_len(std::uint64_t length) override { return inner_.set_len(length); }
    oskavel_core::base::errors::IoResult<void> sync_data() override { return inner_.sync_data(); }

    // The check that stopped the writes: the engine is told only its text.
    const std::optional<errors::Failure>& refusal() const { return refusal_; }

private:
    core::AcquisitionTarget& inner_;
    Reading available_;
    Now now_;
    destinations::DestinationSpaceBudget budget_;
    std::optional<errors::Failure> refusal_;
};

// Whether the source's medium is still attached.
using PresenceProbe = std::function<volumes::RawDevicePresence()>;

// A source whose failed reads ask whether the medium is still there: a removed disk must pause the
// run, not be read as bad sectors to the end. The probe is asked at the run's first failed read and
// the first after a good one, then at most once a second while reads keep failing; a medium found
// disconnected fails the read as "not connected", which ends the run for a later resume.
class PresenceCheckedSource final : public core::AcquisitionSource {
public:
    static constexpr std::chrono::seconds kProbeInterval{1};

    PresenceCheckedSource(core::AcquisitionSource& inner, PresenceProbe probe, std::shared_ptr<const clock::Clock> clock)
        : inner_(inner), probe_(std::move(probe)), clock_(std::move(clock)) {}

    oskavel_core::base::errors::IoResult<std::size_t> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) override;
    const core::AcquisitionSourceIdentity& identity() const override { return inner_.identity(); }
    void read_ahead(std::uint64_t offset, std::uint64_t length, const std::function<bool()>& go_on) override {
        inner_.read_ahead(offset, length, go_on);
    }

private:
    core::AcquisitionSource& inner_;
    PresenceProbe probe_;
    std::shared_ptr<const clock::Clock> clock_;
    bool probe_next_failure_ = true;
    std::chrono::steady_clock::time_point last_probe_{};
};

// The imaging progress as the "scan-progress" event carries it, and the event itself.
oskavel_core::found_files::models::ScanProgress imaging_scan_progress(const core::AcquisitionProgress& progress);
void emit_progress(const host::AppHandle& app, std::string_view job_id, const core::AcquisitionProgress& progress);

// The engine's progress sink of a direct run: the catalog at most once a second, events at most
// every 200 milliseconds, the first of each at once, and a snapshot with nothing pending always
// written and shown. Catalog failures are ignored here.
class DirectRunProgress {
public:
    static constexpr std::chrono::seconds kCatalogInterval{1};
    static constexpr std::chrono::milliseconds kEventInterval{200};

    DirectRunProgress(host::AppHandle app, std::string job_id, CatalogHandle catalog,
                      std::shared_ptr<const clock::Clock> clock, std::uint64_t capacity);

    void operator()(const core::AcquisitionProgress& progress);
    const core::AcquisitionProgress& latest() const { return latest_; }

private:
    host::AppHandle app_;
    std::string job_id_;
    CatalogHandle catalog_;
    std::shared_ptr<const clock::Clock> clock_;
    core::AcquisitionProgress latest_;
    std::chrono::steady_clock::time_point last_catalog_;
    std::chrono::steady_clock::time_point last_event_;
};

struct DirectAcquisitionOutcome {
    enum class Kind { Completed, Paused };
    Kind kind = Kind::Paused;
    std::string image_path;             // Completed
    std::uint64_t unreadable_bytes = 0;  // Completed
    bool operator==(const DirectAcquisitionOutcome&) const = default;
};

struct DirectAcquisitionRequest {
    host::AppHandle app;
    std::string job_id;
    RecoveryDestinationIdentity workspace;  // the verified image workspace
    state::CancelFlag cancel;
    CatalogHandle catalog;
    std::optional<catalog::JobSummary> paused_job;  // a resume
    volumes::tools::Host inventory;
    // Seams, for tests: the medium's presence (by default the source's own probe) and the clock
    // (by default the system's).
    PresenceProbe presence;
    std::shared_ptr<const clock::Clock> clock;
};

// The job's acquisition status after a failed run. Problems of the source or the workspace during
// the copy pause it, and so does a checkpoint that could not be written for an I/O reason (the
// previous checkpoint is intact, so the job can resume); anything wrong with the map, the
// identities or the image length fails it. The run itself still pauses such a failure when the
// workspace no longer validates, since a moved workspace looks like a broken map by path.
catalog::AcquisitionJobStatus status_after_engine_failure(const core::AcquisitionError& error);

// Images a live source in-process: a new acquisition, or the resume of the paused one of the same
// job, into the workspace; the run owns and closes `source_fd`. A complete image is left read-only.
Checked<DirectAcquisitionOutcome> run_direct_acquisition(const sources::ResolvedLiveSource& source,
                                                        oskavel_core::base::files::UniqueFd source_fd,
                                                        const DirectAcquisitionRequest& request);

}  // namespace oskavel_desktop::imaging
