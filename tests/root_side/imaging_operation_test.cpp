// The broker's imaging operation in the test process, as root: the checks of the freshly resolved
// source on records the inventory can report (a startup disk, encryption states, a failing disk),
// and real runs of a read-only loop device imaged into the prepared image and journal on an ext4
// filesystem of another loop device: completed, cancelled, a destination replaced during the run,
// an engine stopped before its first checkpoint, and the bindings that are refused or recovered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "domain/destinations.hpp"
#include "domain/imaging/imaging.hpp"
#include "domain/volumes/discovery.hpp"
#include "domain/volumes/guard.hpp"
#include "imaging/map_store.hpp"
#include "records/protocol/errors.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/imaging.hpp"
#include "root_side/operation_fixture.hpp"
#include "support/loop_devices.hpp"

namespace {

using namespace operation_fixture;
namespace acq = oskavel_desktop::imaging;
namespace core = oskavel_core::imaging;
namespace files = oskavel_core::base::files;
namespace fs = std::filesystem;
using Status = artifacts::BrokerTerminalStatus;

constexpr std::uint64_t MiB = 1 << 20;

// ---------------------------------------------------------------------------------------------
// The fresh source

struct Flags {
    bool system = false;
    bool supported = true;
    std::optional<std::uint64_t> capacity = 64 * MiB;
    bool failing = false;
    bool inventory_complete = true;
    bool encrypted = false;
};

sources::ResolvedLiveSource device_with(const Flags& f) {
    volumes::DiscoveredDevice d;
    d.device.system_disk = f.system;
    d.device.acquisition_supported = f.supported;
    d.device.capacity_bytes = f.capacity;
    d.device.failing_media = f.failing;
    d.device.encryption_inventory_complete = f.inventory_complete;
    d.device.contains_encrypted_volume = f.encrypted;
    return sources::ResolvedLiveSource(d);
}

sources::ResolvedLiveSource volume_with(const Flags& f) {
    volumes::DiscoveredVolume v;
    v.volume.system_volume = f.system;
    v.volume.acquisition_supported = f.supported;
    v.volume.capacity_bytes = f.capacity;
    v.volume.failing_media = f.failing;
    return sources::ResolvedLiveSource(v);
}

TEST(ImagingSourceCheck, StartupDiskEligibilityAndEncryptionConsent) {
    constexpr auto kStartup = "Image-first recovery of the running startup disk is not supported";
    constexpr auto kNotEligible = "The freshly resolved source is not eligible for the bound acquisition";
    constexpr auto kEncrypted = "Known encrypted physical blocks cannot be recovered by whole-media carving";
    constexpr auto kConsent = "Unknown-encryption physical acquisition requires explicit consent";
    constexpr auto kVolumeConsent = "Unknown-encryption consent is valid only for physical acquisition";
    struct Case {
        const char* what;
        sources::ResolvedLiveSource source;
        std::uint64_t bound = 64 * MiB;
        bool consent = false;
        const char* refused = nullptr;
        BrokerErrorCode code = BrokerErrorCode::Internal;
    };
    const Case cases[] = {
        {"the startup disk, even acknowledged", device_with({.system = true}), 64 * MiB, false, kStartup,
         BrokerErrorCode::UnsupportedSource},
        {"a system volume", volume_with({.system = true}), 64 * MiB, false, kStartup, BrokerErrorCode::UnsupportedSource},
        {"a failing disk is imaged", device_with({.failing = true})},
        {"one sector smaller than the fresh capacity", device_with({}), 64 * MiB - 512, false, kNotEligible,
         BrokerErrorCode::UnsupportedSource},
        {"no acquisition support", device_with({.supported = false}), 64 * MiB, false, kNotEligible,
         BrokerErrorCode::UnsupportedSource},
        {"an unknown capacity", device_with({.capacity = std::nullopt}), 64 * MiB, false, kNotEligible,
         BrokerErrorCode::UnsupportedSource},
        {"known encrypted, no consent", device_with({.encrypted = true}), 64 * MiB, false, kEncrypted,
         BrokerErrorCode::UnsupportedSource},
        {"known encrypted, with consent", device_with({.encrypted = true}), 64 * MiB, true, kEncrypted,
         BrokerErrorCode::UnsupportedSource},
        {"known unencrypted, with consent", device_with({}), 64 * MiB, true},
        {"unknown encryption, no consent", device_with({.inventory_complete = false}), 64 * MiB, false, kConsent,
         BrokerErrorCode::InvalidRequest},
        {"unknown encryption, with consent", device_with({.inventory_complete = false}), 64 * MiB, true},
        {"a volume with consent", volume_with({}), 64 * MiB, true, kVolumeConsent, BrokerErrorCode::InvalidRequest},
        {"a volume without consent", volume_with({})},
    };
    for (const Case& c : cases) {
        protocol::BrokerOperation::AcquireImage request;
        request.source_capacity_bytes = c.bound;
        request.acknowledge_unknown_encryption_whole_media_carve = c.consent;
        request.job.system_volume_acknowledged = true;
        expect_verdict(broker::check_source_for_imaging(c.source, request), c.refused, c.code, c.what);
    }
}

// ---------------------------------------------------------------------------------------------
// Real runs

// The system's device nodes, with an action run once, at the first open after the broker said it
// is preparing the source for imaging: the open of the run itself.
class NodesAtRun final : public volumes::tools::DeviceNodes {
public:
    NodesAtRun(std::shared_ptr<volumes::tools::DeviceNodes> inner, std::string status_path)
        : inner_(std::move(inner)), status_path_(std::move(status_path)) {}

    oskavel_core::base::errors::IoResult<files::UniqueFd> open_read_only(const std::string& path) override {
        if (at_run) {
            std::ifstream in(status_path_);
            const std::string status((std::istreambuf_iterator<char>(in)), {});
            if (status.find("quiescingSource") != std::string::npos) std::exchange(at_run, {})();
        }
        return inner_->open_read_only(path);
    }
    oskavel_core::base::errors::IoResult<void> examine(const std::string& path) override { return inner_->examine(path); }
    std::string node_path(const std::string& path) override { return inner_->node_path(path); }

    std::function<void()> at_run;

private:
    std::shared_ptr<volumes::tools::DeviceNodes> inner_;
    std::string status_path_;
};

bool same_bytes(const std::string& a, const std::string& b) {
    return support::run_tool("/usr/bin/cmp", {"-s", a, b}).has_value();
}


// Writes of this process beyond `bytes` fail (EFBIG) while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = before_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit before_ {};
    sighandler_t previous_ = SIG_DFL;
};

class BrokerImaging : public OperationTest {
protected:
    static constexpr std::uint64_t kCapacity = 8 * MiB;
    static constexpr const char* kJob = "scan-1";

    void SetUp() override {
        if (auto why = support::unavailable()) GTEST_SKIP() << *why;
        const std::string label = "oskavel-broker-imaging-" + std::to_string(::getpid());
        const std::string backing = scratch.path() + "/" + label + ".img";
        ASSERT_TRUE(support::write_pattern(backing, kCapacity));
        ASSERT_NO_FATAL_FAILURE(attach_source(backing, {.read_only = true}));
        ASSERT_NO_FATAL_FAILURE(mount_work_disk(320 * MiB, "work"));
        root = mount_dir + "/images";
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(root, 0755));
        control = mount_dir + "/" + kControlName;
        ASSERT_NO_FATAL_FAILURE(make_requesters_directory(control, 0700));

        auto nodes = std::make_shared<NodesAtRun>(host.nodes, control + "/status.json");
        at_run_nodes = nodes;
        host.nodes = nodes;
        source = listed_device(host, label);
        ASSERT_TRUE(source);
        ASSERT_EQ(source->token_capacity_bytes(), kCapacity);

        ASSERT_NO_FATAL_FAILURE(capture_root_identity());
        bind();
        context = context_for(kJob);
    }

    // The empty image and journal the application prepares before it asks.
    void bind() {
        auto binding = acq::prepare_privileged_acquisition_artifacts(host, kJob, *source, root_identity);
        ASSERT_TRUE(binding) << binding.error();
        bound = *binding;
        // The application makes them as the requesting user.
        ASSERT_EQ(::chown(bound.image_path.c_str(), kRequester, kRequester), 0);
        ASSERT_EQ(::chown(bound.map_path.c_str(), kRequester, kRequester), 0);
    }

    protocol::BrokerRequestEnvelope request(bool resume = false) const {
        protocol::BrokerOperation::AcquireImage operation;
        // The workspace is the work disk's top, named without its identity.
        operation.job = job_on_source(kJob);
        operation.job.workspace_root = mount_dir;
        operation.job.workspace_identity.reset();
        operation.destination_root = root;
        operation.destination_identity = root_identity.protocol_snapshot().value();
        operation.source_capacity_bytes = kCapacity;
        operation.resume = resume;
        operation.artifact_identity = bound.artifact_identity;
        operation.source_fingerprint = bound.source_fingerprint;
        operation.acknowledge_unknown_encryption_whole_media_carve =
            !source->device()->device.encryption_inventory_complete;
        return request_for({operation});
    }

    using OperationTest::execute;
    broker::OperationOutcome execute(bool resume = false) { return execute(request(resume)); }

    static artifacts::BrokerAcquisitionResult record_of(const broker::OperationOutcome& outcome) {
        return operation_fixture::record_of<artifacts::BrokerAcquisitionResult>(outcome);
    }

    void at_run(std::function<void()> action) { at_run_nodes->at_run = std::move(action); }

    std::string image() const { return bound.image_path; }
    std::string journal() const { return bound.map_path; }
    std::uint64_t image_length() const { return static_cast<std::uint64_t>(status_of(image()).st_size); }

    std::shared_ptr<NodesAtRun> at_run_nodes;
    oskavel_desktop::catalog::AcquisitionBindingFields bound;
};

// What a refusal must leave as it was.
struct Untouched {
    off_t size;
    blkcnt_t blocks;
    struct timespec modified;

    explicit Untouched(const struct stat& status)
        : size(status.st_size), blocks(status.st_blocks), modified(status.st_mtim) {}
    bool operator==(const Untouched& other) const {
        return size == other.size && blocks == other.blocks && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(BrokerImaging, CompletedImageIsTheSourceSealedReadOnly) {
    auto record = record_of(execute());
    EXPECT_EQ(record.status, Status::Completed);
    EXPECT_EQ(record.image_path, image());
    EXPECT_EQ(record.map_path, journal());
    EXPECT_EQ(record.artifact_identity, bound.artifact_identity);
    EXPECT_EQ(record.source_fingerprint, bound.source_fingerprint);
    EXPECT_EQ(record.source_capacity_bytes, kCapacity);
    EXPECT_EQ(record.recovered_bytes, kCapacity);
    EXPECT_EQ(record.unreadable_bytes + record.pending_bytes, 0u);
    EXPECT_FALSE(record.error_message);
    EXPECT_FALSE(record.error_code);
    EXPECT_EQ(status_of(image()).st_mode & 07777, 0400u);
    EXPECT_TRUE(same_bytes(image(), source_loop->node()));
    std::ifstream in(control + "/status.json");
    const std::string status((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(status.find("acquiringImage"), std::string::npos) << status;
    EXPECT_NE(status.find("Creating a safe, resumable source image"), std::string::npos) << status;

    // The checkpoint of the completed run binds the next run too, whatever it says about resuming.
    ASSERT_EQ(::chmod(image().c_str(), 0600), 0);
    record = record_of(execute(false));
    EXPECT_EQ(record.status, Status::Completed);
    EXPECT_EQ(record.recovered_bytes, kCapacity);
}

TEST_F(BrokerImaging, CancelFilePausesTheRunWithoutSealing) {
    // The cancel comes after a few reports, once some of the source is copied.
    int reads = 0;
    on_clock_read = [&] {
        if (++reads == 6) std::ofstream(control + "/cancel").flush();
    };
    auto record = record_of(execute());
    on_clock_read = nullptr;
    EXPECT_EQ(record.status, Status::Cancelled);
    EXPECT_FALSE(record.error_message);
    EXPECT_EQ(record.recovered_bytes + record.unreadable_bytes + record.pending_bytes, kCapacity);
    EXPECT_GT(record.pending_bytes, 0u);
    EXPECT_EQ(status_of(image()).st_mode & 07777, 0600u);

    EXPECT_GT(record.recovered_bytes, 0u);

    // An engine failure once checkpoints exist is a failed record with the checkpoint's counters:
    // the image cannot be written past its first chunk.
    ASSERT_EQ(::unlink((control + "/cancel").c_str()), 0);
    {
        FileSizeLimit limited(MiB);
        record = record_of(execute(true));
    }
    EXPECT_EQ(record.status, Status::Failed);
    EXPECT_EQ(record.error_message,
              "could not write the acquisition image: " + oskavel_core::base::errors::from_errno(EFBIG).message);
    EXPECT_EQ(record.error_code, BrokerErrorCode::Io);
    {
        auto opened = files::open_no_follow(journal(), O_RDWR);
        ASSERT_TRUE(opened);
        auto store = core::FileHandleAcquisitionMapStore::from_existing(std::move(opened->fd));
        ASSERT_TRUE(store);
        auto map = store->load();
        ASSERT_TRUE(map && *map);
        const core::AcquisitionProgress saved = acq::map_progress(**map);
        EXPECT_GT(saved.recovered_bytes, 0u);
        EXPECT_GT(saved.pending_bytes, 0u);
        EXPECT_EQ(record.recovered_bytes, saved.recovered_bytes);
        EXPECT_EQ(record.unreadable_bytes, saved.unreadable_bytes);
        EXPECT_EQ(record.pending_bytes, saved.pending_bytes);
        EXPECT_EQ(record.pass, saved.pass);
    }
    EXPECT_EQ(status_of(image()).st_mode & 07777, 0600u);

    // The paused binding resumes to the same copy.
    record = record_of(execute(true));
    EXPECT_EQ(record.status, Status::Completed);
    EXPECT_TRUE(same_bytes(image(), source_loop->node()));
}

TEST_F(BrokerImaging, ReplacedDestinationFailsTheRunWithTheCheckText) {
    // Every report comes after the re-validation interval: the destination is checked while bytes
    // are still pending, not only once the first pass is over.
    tick = broker::imaging_revalidation_interval + std::chrono::seconds(1);
    at_run([&] {
        fs::rename(root, root + ".moved");
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::chown(root.c_str(), kRequester, kRequester), 0);
    });
    auto record = record_of(execute());
    EXPECT_EQ(record.status, Status::Failed);
    EXPECT_GT(record.pending_bytes, 0u);
    EXPECT_EQ(record.error_message,
              "The recovery destination could not be verified as the originally selected directory and volume");
    EXPECT_EQ(record.error_code, BrokerErrorCode::UnsafeDestination);
    // The run went on writing the adopted image, which moved with its directory; nothing was made
    // in the directory now at the path.
    const std::string moved = root + ".moved/" + acq::image_file_name(kJob);
    EXPECT_EQ(status_of(moved).st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(BrokerImaging, EngineFailureBeforeTheFirstCheckpointKeepsTheEmptyBinding) {
    // The image cannot be sized: the file-size limit stops the engine before its first checkpoint.
    std::optional<FileSizeLimit> limited;
    at_run([&] { limited.emplace(MiB); });
    auto outcome = execute();
    limited.reset();
    expect_refused(outcome,
                   "The acquisition failed before its first durable checkpoint; the empty image binding was preserved "
                   "for retry",
                   BrokerErrorCode::Io, true);
    EXPECT_EQ(image_length(), 0u);

    // The same request again images the source.
    EXPECT_EQ(record_of(execute()).status, Status::Completed);
    EXPECT_TRUE(same_bytes(image(), source_loop->node()));
}

// Root may write on into the blocks the filesystem keeps for it: the copy stops at the safety
// reserve instead, whatever was free when it was approved, and says so in the reserve's words.
TEST_F(BrokerImaging, TheCopyStopsAtTheReserveAndSaysSo) {
    constexpr std::uint64_t kReserve = 67'108'864;
    // Room left above the reserve for half the source, and for its first block alone.
    for (const std::uint64_t left : {kCapacity / 2, std::uint64_t{4096}}) {
        SCOPED_TRACE(left);
        at_run([&] {
            // Someone else fills the disk while the copy starts.
            const std::uint64_t available = oskavel_desktop::volumes::available_space_bytes(root).value();
            ASSERT_GT(available, kReserve + kCapacity);
            files::UniqueFd fd(::open((mount_dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::fallocate(fd.get(), 0, 0, static_cast<off_t>(available - kReserve - left)), 0);
        });
        auto outcome = execute();
        const std::string words = outcome ? record_of(outcome).error_message.value_or("") : outcome.error().message;
        if (outcome) {
            EXPECT_EQ(record_of(outcome).status, Status::Failed);
        }
        EXPECT_TRUE(words.starts_with("The recovery destination is low on space (") ||
                    words == "The recovery destination is below its safety reserve")
            << words;
        EXPECT_GE(oskavel_desktop::volumes::available_space_bytes(root).value_or(0), kReserve - MiB)
            << "the copy wrote into the reserve";
        fs::remove(mount_dir + "/filler");
    }
}

TEST_F(BrokerImaging, SizedImageWithoutCheckpointStartsAgain) {
    // A broker killed after the engine sized the image and before its first checkpoint.
    ASSERT_EQ(::truncate(image().c_str(), static_cast<off_t>(kCapacity)), 0);
    // Too little room refuses the run before the image is emptied.
    auto no_room = [](const std::string&, std::uint64_t need) { return destinations::free_space_verdict(0, need); };
    ASSERT_FALSE(broker::execute_acquisition(*context, request(), no_room));
    EXPECT_EQ(image_length(), kCapacity);
    for (bool resume : {true, false}) {
        auto record = record_of(execute(resume));
        EXPECT_EQ(record.status, Status::Completed) << resume;
        EXPECT_TRUE(same_bytes(image(), source_loop->node())) << resume;
        // Back to a sized image that is all holes, with an empty journal, for the second round.
        ASSERT_EQ(::chmod(image().c_str(), 0600), 0);
        ASSERT_EQ(::truncate(image().c_str(), 0), 0);
        ASSERT_EQ(::truncate(image().c_str(), static_cast<off_t>(kCapacity)), 0);
        ASSERT_EQ(::truncate(journal().c_str(), 0), 0);
        ASSERT_EQ(::truncate(journal().c_str(), 134'217'856), 0);
    }
}

TEST_F(BrokerImaging, BindingsThatAreRefused) {
    struct Case {
        const char* what;
        std::function<void()> change;
        bool resume;
        std::string message;
        BrokerErrorCode code;
    };
    const std::string other = root + "/other";
    // One block written into a sized image: data the lost checkpoint once recorded.
    auto one_written_block = [&] {
        ASSERT_EQ(::truncate(image().c_str(), static_cast<off_t>(kCapacity)), 0);
        const std::string block(4096, 'x');
        const int fd = ::open(image().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, block.data(), block.size(), 3 * MiB), static_cast<ssize_t>(block.size()));
        ::close(fd);
    };
    const Case cases[] = {
        {"a sized image with one written block, new", one_written_block, false,
         "The new acquisition binding is not empty", BrokerErrorCode::InvalidRequest},
        {"a sized image with one written block, resumed", one_written_block, true,
         "The paused acquisition image has data but no checkpoint", BrokerErrorCode::SourceChanged},
        {"one byte and no checkpoint, new", [&] { ASSERT_EQ(::truncate(image().c_str(), 1), 0); }, false,
         "The new acquisition binding is not empty", BrokerErrorCode::InvalidRequest},
        {"one byte and no checkpoint, resumed", [&] { ASSERT_EQ(::truncate(image().c_str(), 1), 0); }, true,
         "The paused acquisition image has data but no checkpoint", BrokerErrorCode::SourceChanged},
        {"a link as image",
         [&] {
             fs::rename(image(), other);
             fs::create_symlink(other, image());
         },
         false, "The catalog-bound acquisition image is not a regular file", BrokerErrorCode::InvalidRequest},
        {"an image made again under its name",
         [&] {
             std::ofstream(other).flush();
             fs::rename(other, image());
         },
         false, "The catalog-bound acquisition image was replaced", BrokerErrorCode::SourceChanged},
        {"a journal one byte short", [&] { ASSERT_EQ(::truncate(journal().c_str(), 134'217'855), 0); }, false,
         "The prebound acquisition checkpoint is invalid", BrokerErrorCode::InvalidRequest},
        {"a checkpoint of another fingerprint",
         [&] {
             auto opened = files::open_no_follow(journal(), O_RDWR);
             ASSERT_TRUE(opened);
             auto store = core::FileHandleAcquisitionMapStore::from_existing(std::move(opened->fd));
             ASSERT_TRUE(store);
             auto map = core::AcquisitionMap::create(
                 {*source->media_identity(), kCapacity, 512, "another fingerprint"},
                 {bound.artifact_identity, kCapacity}, acq::kImagingOptions);
             ASSERT_TRUE(map);
             ASSERT_TRUE(store->save(*map));
         },
         true, "The acquisition checkpoint no longer matches its source image", BrokerErrorCode::SourceChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& path : {image(), journal(), other}) fs::remove(path);
        bind();
        c.change();
        const std::string before = contents_of(image());
        expect_refused(execute(c.resume), c.message, c.code, false);
        EXPECT_EQ(contents_of(image()), before);
        EXPECT_FALSE(fs::exists(control + "/cancel"));
    }
}

TEST_F(BrokerImaging, FilesOfOthersLinkedIntoTheRootAreNotAdopted) {
    // Root's own files elsewhere on the volume, each one the broker would otherwise image into or
    // checkpoint in: an empty file as the image, an empty journal as the journal.
    struct Case {
        const char* what;
        bool is_image;
        std::uint64_t size;
        std::string message;
        BrokerErrorCode code;
    };
    const Case cases[] = {
        {"the image", true, 0, "The catalog-bound acquisition image was replaced", BrokerErrorCode::SourceChanged},
        {"the journal", false, 134'217'856, "The prebound acquisition checkpoint is invalid",
         BrokerErrorCode::InvalidRequest},
    };
    const std::string roots_own = mount_dir + "/roots-own";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& path : {image(), journal(), roots_own}) fs::remove(path);
        bind();
        std::ofstream(roots_own).flush();
        ASSERT_EQ(::truncate(roots_own.c_str(), static_cast<off_t>(c.size)), 0);
        const std::string linked = c.is_image ? image() : journal();
        fs::remove(linked);
        ASSERT_EQ(::link(roots_own.c_str(), linked.c_str()), 0);
        const Untouched before(status_of(roots_own));

        auto envelope = request();
        if (c.is_image) {
            auto opened = files::open_no_follow(roots_own);
            ASSERT_TRUE(opened);
            std::get<protocol::BrokerOperation::AcquireImage>(envelope.operation.value).artifact_identity =
                acq::image_artifact_identity(opened->fd.get()).value();
        }
        expect_refused(execute(envelope), c.message, c.code, false);
        EXPECT_TRUE(Untouched(status_of(roots_own)) == before);
    }
}

TEST_F(BrokerImaging, MissingDestinationIdentityIsRefusedFirst) {
    auto envelope = request();
    std::get<protocol::BrokerOperation::AcquireImage>(envelope.operation.value).destination_identity.reset();
    expect_refused(execute(envelope), "The acquisition destination identity is missing", BrokerErrorCode::InvalidRequest,
                   false);
}

TEST_F(BrokerImaging, FreeSpaceNeedIsTwiceTheCapacityForANewBinding) {
    constexpr std::uint64_t kReserve = 67'108'864;
    std::vector<std::uint64_t> asked;
    std::uint64_t available = 0;
    auto free_space = [&](const std::string& path, std::uint64_t need) {
        EXPECT_EQ(path, root);
        asked.push_back(need);
        return destinations::free_space_verdict(available, need);
    };
    available = 2 * kCapacity + kReserve - 1;
    auto refused = broker::execute_acquisition(*context, request(), free_space);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, BrokerErrorCode::Io);
    EXPECT_EQ(refused.error().message, destinations::free_space_verdict(available, 2 * kCapacity).error());
    available = 2 * kCapacity + kReserve;
    EXPECT_EQ(record_of(broker::execute_acquisition(*context, request(), free_space)).status, Status::Completed);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{2 * kCapacity, 2 * kCapacity}));
}

TEST_F(BrokerImaging, InterruptedRemountRecordIsReplayedFirst) {
    const std::string record = root + "/" + acq::restore_record_file_name(kJob);
    auto write_record = [&](const std::string& media) {
        auto made = volumes::durable_restore_record(source->native_locator(), media, *source->media_capacity_bytes(), {});
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE(volumes::write_durable_restore_record(record, *made));
    };
    // A record of other media is refused before anything else is touched.
    write_record(std::string(64, 'e'));
    expect_refused(execute(),
                   "The previous acquisition mount state could not be restored safely: The interrupted mount cleanup "
                   "record belongs to different physical media",
                   BrokerErrorCode::Busy, true);
    EXPECT_TRUE(fs::exists(record));
    EXPECT_EQ(image_length(), 0u);
    fs::remove(record);

    // The job's own record is replayed and removed before the run.
    write_record(*source->media_identity());
    EXPECT_EQ(record_of(execute()).status, Status::Completed);
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
