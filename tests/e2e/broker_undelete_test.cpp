// The broker's undelete end to end, as root on loop devices: a client run as nobody (65534) asks
// for the analysis of a disk nobody may read and then for the undelete of its NTFS partition; the
// test prompt's root harness starts the broker for each request, whose real operation runs the
// real TestDisk found by digest. The workspace and the destination are ext4 disks of their own that nobody owns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "domain/source_identity.hpp"
#include "e2e/filesystem_disks.hpp"
#include "e2e/live_journey.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "records/artifacts.hpp"
#include "root_side/broker_fixture.hpp"

namespace {

namespace artifacts = oskavel_desktop::artifacts;
namespace protocol = oskavel_desktop::protocol;
namespace fs = std::filesystem;
namespace loops = oskavel_tests::loop_devices;
namespace disks = oskavel_tests::filesystem_disks;
namespace testdisk = oskavel_core::engines::testdisk;
using oskavel_tests::journeys::kNobody;
using oskavel_tests::journeys::MiB;

using broker_fixture::kTestBroker;

// What the client printed: the result file, or what came instead.
struct ClientRun {
    std::optional<artifacts::BrokerResultEnvelope> result;
    std::string said;
};

class BrokerUndeleteJourney : public oskavel_tests::journeys::LiveJourney {
protected:
    void SetUp() override {
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
        if (oskavel_tests::tool("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
        ::chmod(scratch.path().c_str(), 0755);
        workspace = nobodys_directory(nobodys_disk("work") + "/workspace");
        destination = nobodys_directory(nobodys_disk("rescue") + "/restored");
        harness.emplace(scratch, kTestBroker, kNobody);
        harness->accept_requests_under(workspace);
    }

    std::string nobodys_disk(const std::string& name) {
        auto disk = loops::ext4_disk(scratch.path() + "/" + name + ".img", 160 * MiB, name);
        EXPECT_TRUE(disk) << disk.error();
        if (!disk) return {};
        const std::string directory = scratch.mkdirs(name);
        mount(disk->node(), directory);
        disks.push_back(std::move(*disk));
        return directory;
    }
    static std::string nobodys_directory(const std::string& path) {
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
        return path;
    }

    // Attaches `image` as the source, writable so that a test can change its layout through the
    // node, and with its partitions, so that the inventory can tell that nothing on it is encrypted.
    void attach_source(const std::string& image) {
        auto attached = loops::LoopDevice::attach(image, {.read_only = false, .partitions = true});
        ASSERT_TRUE(attached) << attached.error();
        source_node = attached->node();
        disks.push_back(std::move(*attached));
    }

    // Runs `operation` for the listed source whose label names `image_name` through the client,
    // as nobody, to its end.
    ClientRun client(const std::string& image_name, protocol::BrokerOperation operation) {
        auto source = loops::device_labelled(inventory, image_name);
        EXPECT_TRUE(source) << source.error();
        if (!source) return {};
        protocol::PrivilegedJob* job = protocol::job_of(operation);
        job->source_kind = protocol::PrivilegedSourceKind::PhysicalDevice;
        job->source_id = source->id();
        job->source_identity = oskavel_desktop::source_identity::source_identity_for(*source).value();
        job->workspace_root = workspace;
        const std::string path = scratch.path() + "/" + job->job_id + ".request.json";
        broker_fixture::put_file(path,
                                 protocol::to_json(protocol::BrokerRequestEnvelope{protocol::BROKER_PROTOCOL_VERSION,
                                                                                   "request-0123456789abcdef01234567",
                                                                                   0,
                                                                                   {"unused"},
                                                                                   std::move(operation)}),
                                 0644, 0);
        const auto ran = broker_fixture::run_program(kTestBroker, {"--operation-client", path, harness->program()},
                                                     true, std::chrono::seconds(180));
        EXPECT_EQ(ran.code, 0) << ran.err;
        ClientRun run;
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("result-json ")) {
                auto read = artifacts::read_result(line.substr(12));
                EXPECT_TRUE(read) << line;
                if (read) run.result = std::move(*read);
            } else if (!line.starts_with("status ") && !line.starts_with("control ")) {
                run.said += line;
            }
        }
        return run;
    }

    template <typename Record>
    static std::optional<Record> success(const ClientRun& run) {
        EXPECT_TRUE(run.result) << run.said;
        if (!run.result) return std::nullopt;
        const auto* done = std::get_if<artifacts::BrokerTerminal::Success>(&run.result->terminal.value);
        if (!done) {
            const auto& failure = std::get<artifacts::BrokerTerminal::Failure>(run.result->terminal.value);
            ADD_FAILURE() << "the broker failed: " << failure.error.message;
            return std::nullopt;
        }
        const auto* record = std::get_if<Record>(&done->result.value);
        EXPECT_TRUE(record);
        if (!record) return std::nullopt;
        return *record;
    }

    static std::optional<artifacts::BrokerErrorDto> failure(const ClientRun& run) {
        EXPECT_TRUE(run.result) << run.said;
        if (!run.result) return std::nullopt;
        const auto* failed = std::get_if<artifacts::BrokerTerminal::Failure>(&run.result->terminal.value);
        EXPECT_TRUE(failed) << "the broker succeeded";
        if (!failed) return std::nullopt;
        return failed->error;
    }

    // The analysis through the broker: its sample digest and the id of the NTFS candidate the
    // partition listing found at `start`.
    std::pair<std::string, std::string> analyse(const std::string& image_name, std::uint64_t start) {
        protocol::PrivilegedJob job;
        job.job_id = kAnalysis;
        const auto record = success<artifacts::BrokerTestDiskAnalysisResult>(
            client(image_name, {protocol::BrokerOperation::TestDiskAnalyze{job, false}}));
        if (!record) return {};
        EXPECT_EQ(record->result.status, testdisk::TestDiskRunStatus::Completed);
        std::string candidate;
        for (const auto& c : record->result.candidates) {
            if (c.start_sector == start && c.found_by == testdisk::TestDiskCandidateSource::PartitionList &&
                c.filesystem == testdisk::TestDiskFilesystemKind::Ntfs) {
                candidate = c.id;
            }
        }
        EXPECT_FALSE(candidate.empty()) << "no NTFS partition at sector " << start;
        return {record->fingerprint.sample_sha256, candidate};
    }

    ClientRun undelete(const std::string& image_name, const std::string& sample, const std::string& candidate) {
        protocol::PrivilegedJob job;
        job.job_id = kJob;
        return client(image_name,
                      {protocol::BrokerOperation::TestDiskUndelete{job, kAnalysis, candidate, sample, destination, {}}});
    }

    std::string output_folder() const { return destination + "/Oskavel Recovery " + kJob; }
    std::string transient() const {
        return workspace + "/" + kAnalysis + "/.undelete-partition-validation-" + kJob;
    }

    // Analyses the disk `make` lays out in a new image through the broker, undeletes its NTFS
    // partition and finds every deleted file back, nobody's, with the source unchanged.
    void expect_undeleted(const std::string& kind, const std::function<std::expected<disks::Disk, std::string>(const std::string&)>& make) {
        const std::string name = "oskavel-undelete-" + kind + "-" + std::to_string(::getpid());
        const std::string image = scratch.path() + "/" + name + ".img";
        auto disk = make(image);
        ASSERT_TRUE(disk) << disk.error();
        attach_source(image);
        const auto before = oskavel_tests::sha256_of(source_node);
        ASSERT_TRUE(before) << before.error();

        const auto [sample, candidate] = analyse(name, disk->ntfs_start);
        ASSERT_FALSE(candidate.empty());
        const auto record = success<artifacts::BrokerTestDiskUndeleteResult>(undelete(name, sample, candidate));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->result.status, testdisk::TestDiskRunStatus::Completed);
        EXPECT_EQ(record->destination, output_folder());

        std::map<std::string, std::string> restored;
        for (const auto& entry : fs::recursive_directory_iterator(output_folder())) {
            struct stat status {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, kNobody) << entry.path();
            if (entry.is_regular_file()) {
                restored[fs::relative(entry.path(), output_folder()).string()] = oskavel_tests::read_file(entry.path());
            }
        }
        EXPECT_EQ(restored.size(), disk->ntfs_deleted.size());
        for (const auto& file : disk->ntfs_deleted) {
            const auto found = restored.find(file.path);
            ASSERT_NE(found, restored.end()) << file.path;
            EXPECT_TRUE(found->second == file.bytes) << file.path << " differs";
        }
        struct stat folder {};
        ASSERT_EQ(::lstat(output_folder().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_uid, kNobody);
        EXPECT_FALSE(fs::exists(fs::symlink_status(transient())));
        const auto after = oskavel_tests::sha256_of(source_node);
        EXPECT_EQ(after.value_or(""), *before) << "the source was written to";
    }

    static constexpr const char* kAnalysis = "filesystem-analysis-e2e";
    static constexpr const char* kJob = "filesystem-recovery-e2e";
    const oskavel_desktop::volumes::tools::Host inventory = oskavel_desktop::linux_host::disk_tools::host();
    std::optional<approval_harness::Harness> harness;
    std::string workspace, destination, source_node;
};

TEST_F(BrokerUndeleteJourney, DeletedFilesOfPartitionTwoComeBackToTheirOwner) {
    expect_undeleted("mbr", disks::mbr_disk);
}

// GPT entries named as Windows names them: the listing shows the name before the label.
TEST_F(BrokerUndeleteJourney, DeletedFilesOfANamedGptPartitionComeBackToTheirOwner) {
    expect_undeleted("gpt", disks::gpt_disk);
}

// Deleted files whose names on the source climb out ("../" many times to a file under /var/tmp, a
// directory named ".."), hold a "/" or start with one: root's TestDisk changes nothing outside the
// output folder, the plain files come back as they were, and the completed result names each file
// left out, and why.
TEST_F(BrokerUndeleteJourney, NamesOnTheSourceWriteNothingOutsideTheOutputFolder) {
    const disks::MarkedFolder under_var_tmp("/var/tmp"), beside(fs::path(destination).parent_path().string());
    ASSERT_FALSE(under_var_tmp.path().empty());
    const std::string name = "oskavel-crafted-e2e-" + std::to_string(::getpid());
    const std::string image = scratch.path() + "/" + name + ".img";
    auto crafted = disks::crafted_names_disk(image, under_var_tmp.path() + "/pwned.txt");
    ASSERT_TRUE(crafted) << crafted.error();
    attach_source(image);
    const auto before = disks::snapshot({under_var_tmp.path(), beside.path(), destination});

    const auto [sample, candidate] = analyse(name, crafted->disk.ntfs_start);
    ASSERT_FALSE(candidate.empty());
    const auto record = success<artifacts::BrokerTestDiskUndeleteResult>(undelete(name, sample, candidate));
    ASSERT_TRUE(record);

    EXPECT_EQ(disks::snapshot({under_var_tmp.path(), beside.path(), destination}), before);
    auto expected = crafted->disk.ntfs_deleted;
    // A "/" inside a name or in front of it leads to a folder inside: the file comes back there.
    expected.push_back({"in/side.txt", "slash inside"});
    expected.push_back({"abs.txt", "from the root"});
    std::map<std::string, std::string> restored;
    for (const auto& entry : fs::recursive_directory_iterator(output_folder()))
        if (entry.is_regular_file())
            restored[fs::relative(entry.path(), output_folder()).string()] = oskavel_tests::read_file(entry.path());
    std::map<std::string, std::string> wanted;
    for (const auto& file : expected) wanted[file.path] = file.bytes;
    EXPECT_EQ(restored, wanted);
    EXPECT_EQ(record->result.status, testdisk::TestDiskRunStatus::Completed);
    const auto& notes = record->result.diagnostics;
    for (const std::string& note :
         {std::string("Oskavel: TestDisk restored 5 of the 7 deleted files it found; the others were left out."),
          "Oskavel: \"" + crafted->climbing +
              "\" was left out: its name on the source leads outside the destination folder, where nothing is written.",
          std::string("Oskavel: \"../escape.txt\" was left out: its name on the source leads outside the destination "
                      "folder, where nothing is written.")})
        EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << note;
}

TEST_F(BrokerUndeleteJourney, APartitionMovedAfterTheAnalysisIsNotUndeleted) {
    // NTFS in a logical partition, whose entry lies in the extended partition's own table, far
    // from the disk's first and last sectors that the analysis fingerprint samples.
    constexpr std::uint64_t extended = 26624, logical = 28672, disk_sectors = 65536;
    const std::string name = "oskavel-moved-e2e-" + std::to_string(::getpid());
    const std::string image = scratch.path() + "/" + name + ".img";
    ASSERT_TRUE(loops::make_image(image, disk_sectors * 512));
    ASSERT_TRUE(loops::run_sfdisk(image, "label: dos\nstart=2048, size=24576, type=83\nstart=" +
                                             std::to_string(extended) + ", type=5\nstart=" + std::to_string(logical) +
                                             ", type=7\n"));
    const std::string part = scratch.path() + "/moved.ntfs";
    auto deleted = loops::make_ntfs_with_deleted_files(part, disk_sectors - logical, logical);
    ASSERT_TRUE(deleted) << deleted.error();
    ASSERT_TRUE(loops::copy_into(image, part, logical * 512));
    attach_source(image);

    const auto [sample, candidate] = analyse(name, logical);
    ASSERT_FALSE(candidate.empty());

    // The logical partition now starts eight sectors later: its entry in the extended table holds
    // the start relative to the table and the length, little-endian, at bytes 454 and 458.
    {
        const int fd = ::open(source_node.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::uint32_t moved[2] = {static_cast<std::uint32_t>(logical - extended + 8),
                                        static_cast<std::uint32_t>(disk_sectors - logical - 8)};
        EXPECT_EQ(::pwrite(fd, moved, sizeof moved, static_cast<off_t>(extended * 512 + 454)),
                  static_cast<ssize_t>(sizeof moved));
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
    }

    const auto refused = failure(undelete(name, sample, candidate));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "The selected partition is no longer present in the current disk layout");
    EXPECT_EQ(refused->code, oskavel_desktop::protocol::BrokerErrorCode::SourceChanged);
    EXPECT_FALSE(refused->retryable);
    EXPECT_TRUE(fs::is_empty(destination)) << "something was made in the destination";
    EXPECT_FALSE(fs::exists(fs::symlink_status(transient())));
}

}  // namespace
