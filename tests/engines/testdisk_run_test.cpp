// Real TestDisk runs through the driver, on 32 MiB disks made here: FAT16 at sector 2048 and NTFS
// with five deleted files at sector 18432, behind an MBR or a GPT, and the same NTFS on a whole disk.
#include "engines/testdisk/sidecar.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "e2e/filesystem_disks.hpp"
#include "support/engine_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/loop_devices.hpp"
#include "support/root_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace oskavel_core::engines::testdisk;
using oskavel_core::engines::ExecutableOrigin;
using oskavel_tests::TempDir;
using namespace oskavel_tests::loop_devices;
using oskavel_tests::engine_fixtures::canonical;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using oskavel_tests::sha256_of;

const std::string kTestDisk = std::string(OSKAVEL_BUILD_DIR) + "/resources/engines/macos/testdisk";
constexpr std::uint64_t kDiskSectors = 65536;

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The GPT disk: FAT16 at 2048 as on the MBR disk, NTFS from 18432 to just before the backup table.
Result write_gpt(const std::string& image) {
    return run_sfdisk(image,
                      "label: gpt\nstart=2048, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
                      "start=18432, size=47071, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
}

struct Disks {
    TempDir dir;
    std::string mbr, gpt, plain;
    std::vector<DeletedFile> deleted;
};

std::unique_ptr<Disks> disks;
std::string unavailable_reason;

class RealTestDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) unavailable_reason = "real TestDisk runs need root";
        else if (::access(kTestDisk.c_str(), X_OK) != 0) unavailable_reason = "the packaged TestDisk is missing";
        else if (auto why = ntfs_unavailable()) unavailable_reason = *why;
        if (!unavailable_reason.empty() || disks != nullptr) return;
        auto made = std::make_unique<Disks>();
        auto build = [&]() -> Result {
            const std::string fat = made->dir.file("fat.part");
            if (auto ok = make_fat16(fat, 16384, {{"kept.txt", "kept\n"}}, {{"gone.bin", std::string(3000, 'g')}}); !ok)
                return ok;
            const std::string ntfs = made->dir.file("ntfs.part");
            auto files = make_ntfs_with_deleted_files(ntfs, kDiskSectors - 18432, 18432);
            if (!files) return std::unexpected(files.error());
            made->deleted = *files;
            made->mbr = made->dir.file("mbr.img");
            if (auto ok = make_image(made->mbr, kDiskSectors * 512); !ok) return ok;
            if (auto ok = write_mbr(made->mbr, {{2048, 16384, "6"}, {18432, std::nullopt, "7"}}); !ok) return ok;
            if (auto ok = copy_into(made->mbr, fat, 2048 * 512); !ok) return ok;
            if (auto ok = copy_into(made->mbr, ntfs, 18432 * 512); !ok) return ok;
            // GPT keeps a backup header in the last 33 sectors: its NTFS is shorter.
            const std::string gpt_ntfs = made->dir.file("gpt-ntfs.part");
            auto gpt_files = make_ntfs_with_deleted_files(gpt_ntfs, 47071, 18432);
            if (!gpt_files) return std::unexpected(gpt_files.error());
            made->gpt = made->dir.file("gpt.img");
            if (auto ok = make_image(made->gpt, kDiskSectors * 512); !ok) return ok;
            if (auto ok = write_gpt(made->gpt); !ok) return ok;
            if (auto ok = copy_into(made->gpt, fat, 2048 * 512); !ok) return ok;
            if (auto ok = copy_into(made->gpt, gpt_ntfs, 18432 * 512); !ok) return ok;
            made->plain = made->dir.file("plain.img");
            auto plain_files = make_ntfs_with_deleted_files(made->plain, kDiskSectors, 0);
            if (!plain_files) return std::unexpected(plain_files.error());
            for (const auto& image : {made->mbr, made->gpt, made->plain}) ::chmod(image.c_str(), 0444);
            return {};
        };
        if (auto ok = build(); !ok) {
            unavailable_reason = "cannot build the test disks: " + ok.error();
            return;
        }
        disks = std::move(made);
    }
    // The images are a few dozen MiB a run: a suite that ends must take its folder with it.
    static void TearDownTestSuite() { disks.reset(); }
    void SetUp() override {
        if (!unavailable_reason.empty()) GTEST_SKIP() << unavailable_reason;
    }
    TestDiskSidecar engine() const {
        auto found = TestDiskSidecar::discover({{}, kTestDisk, false});
        EXPECT_TRUE(found) << found.error().text();
        return std::move(*found);
    }
    TestDiskResult<TestDiskRunResult> run(const TestDiskJob& job, const TestDiskSidecar& sidecar) const {
        auto process = sidecar.launch(job);
        if (!process) return std::unexpected(process.error());
        return std::move(*process).wait();
    }
    TestDiskJob job(const std::string& source, TestDiskPlan plan) const {
        TestDiskJob job;
        job.source = source;
        job.job_directory = work.file("job" + std::to_string(++jobs));
        job.plan = std::move(plan);
        return job;
    }
    // Root's undelete of the loop disk's NTFS (as /dev/rdisk5) into `destination`, with the job's
    // folder and the destination held open as the broker holds them.
    struct HeldUndelete {
        TestDiskJob job;
        oskavel_core::base::files::OpenedFile held_job, held_destination;
    };
    std::expected<HeldUndelete, std::string> held_undelete(const std::string& destination,
                                                           const std::string& source = "/dev/rdisk5",
                                                           std::uint32_t partition = 2) const {
        HeldUndelete held{job(source, {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, partition}}}), {}, {}};
        held.job.source_is_device = source.starts_with("/dev/");
        held.job.recovery_destination = destination;
        fs::create_directory(held.job.job_directory);
        auto held_job = oskavel_core::base::files::open_directory(held.job.job_directory);
        auto held_destination = oskavel_core::base::files::open_directory(destination);
        if (!held_job || !held_destination) return std::unexpected(std::string("cannot hold the undelete's folders"));
        held.held_job = std::move(*held_job);
        held.held_destination = std::move(*held_destination);
        held.job.job_directory_fd = held.held_job.fd.get();
        held.job.recovery_destination_fd = held.held_destination.fd.get();
        return held;
    }
    TempDir work;
    mutable int jobs = 0;
};

struct Seen {
    std::string id;
    std::optional<std::uint32_t> index;
    TestDiskFilesystemKind filesystem;
    std::optional<std::string> label;
    std::optional<std::uint64_t> byte_offset;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const TestDiskRunResult& result) {
    std::vector<Seen> out;
    for (const auto& c : result.candidates) out.push_back({c.id, c.index, c.filesystem, c.label, c.byte_offset});
    return out;
}

void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.id << " #" << (s.index ? std::to_string(*s.index) : "-") << " fs " << static_cast<int>(s.filesystem)
        << " [" << s.label.value_or("") << "] @" << (s.byte_offset ? std::to_string(*s.byte_offset) : "-");
}

TEST_F(RealTestDisk, ListsAnalysesAndSearchesEachDisk) {
    using FS = TestDiskFilesystemKind;
    using T = TestDiskDetectedPartitionTable;
    const Seen fat{"testdisk:2048:16384", 1, FS::Fat16, "FATPART", 1048576};
    const Seen ntfs{"testdisk:18432:47104", 2, FS::Ntfs, "DATA", 9437184};
    const Seen gpt_fat{"testdisk:2048:16384", 1, FS::Fat16, "FATPART", 1048576};
    const Seen gpt_ntfs{"testdisk:18432:47071", 2, FS::Ntfs, "DATA", 9437184};
    const Seen whole{"testdisk:0:65536", std::nullopt, FS::Ntfs, "DATA", 0};
    const TestDiskPlan list{TestDiskPlan::PartitionList{}}, analyze{TestDiskPlan::Analyze{}},
        search{TestDiskPlan::Search{}};
    struct Case {
        std::string name;
        std::string image;
        TestDiskPlan plan;
        std::vector<Seen> candidates;
        std::optional<T> table;
    };
    const std::vector<Case> cases = {
        {"mbr listing", disks->mbr, list, {fat, ntfs}, std::nullopt},
        {"mbr analysis", disks->mbr, analyze, {fat, ntfs}, T::Mbr},
        {"mbr search", disks->mbr, search, {fat, ntfs}, T::Mbr},
        {"gpt listing", disks->gpt, list, {gpt_fat, gpt_ntfs}, std::nullopt},
        // The rows say "MS Data"; the search's own lines name the filesystem at each place.
        {"gpt analysis", disks->gpt, analyze, {gpt_fat, gpt_ntfs}, T::Gpt},
        {"gpt search", disks->gpt, search, {gpt_fat, gpt_ntfs}, T::Gpt},
        {"whole-disk listing", disks->plain, list, {whole}, std::nullopt},
        {"whole-disk analysis", disks->plain, analyze, {whole}, T::None},
        {"whole-disk search", disks->plain, search, {whole}, T::None},
    };
    const auto sidecar = engine();
    for (const auto& c : cases) {
        const auto before = sha256_of(c.image);
        ASSERT_TRUE(before) << before.error();
        auto result = run(job(c.image, c.plan), sidecar);
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        EXPECT_EQ(result->status, TestDiskRunStatus::Completed) << c.name;
        EXPECT_EQ(result->exit_code, 0) << c.name;
        EXPECT_EQ(seen(*result), c.candidates) << c.name;
        EXPECT_EQ(result->detected_partition_table, c.table) << c.name;
        EXPECT_EQ(result->sector_size, 512u) << c.name;
        EXPECT_EQ(sha256_of(c.image).value_or("(unreadable)"), *before) << c.name;
    }
}

TEST_F(RealTestDisk, UndeletesTheNtfsFilesByteForByte) {
    struct Case {
        std::string name;
        std::string image;
        TestDiskTableType table;
        std::uint32_t partition;
    };
    const std::vector<Case> cases = {
        {"mbr", disks->mbr, TestDiskTableType::Automatic, 2},
        {"gpt", disks->gpt, TestDiskTableType::Automatic, 2},
        {"whole disk", disks->plain, TestDiskTableType::None, 1},
    };
    const auto sidecar = engine();
    for (const auto& c : cases) {
        const auto before = sha256_of(c.image);
        ASSERT_TRUE(before) << before.error();
        TestDiskJob restore = job(c.image, {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, c.partition}}});
        restore.partition_table = c.table;
        restore.recovery_destination = work.file(c.name + " restored");
        auto result = run(restore, sidecar);
        ASSERT_TRUE(result) << c.name << ": " << result.error().text();
        EXPECT_EQ(result->status, TestDiskRunStatus::Completed) << c.name;
        std::map<std::string, std::string> restored;
        for (const auto& entry : fs::recursive_directory_iterator(*restore.recovery_destination))
            if (entry.is_regular_file())
                restored[fs::relative(entry.path(), *restore.recovery_destination).string()] = slurp(entry.path());
        std::map<std::string, std::string> expected;
        for (const auto& file : disks->deleted) expected[file.path] = file.bytes;
        EXPECT_EQ(restored.size(), expected.size()) << c.name;
        for (const auto& [path, bytes] : expected) {
            auto found = restored.find(path);
            ASSERT_NE(found, restored.end()) << c.name << ": " << path;
            EXPECT_TRUE(found->second == bytes) << c.name << ": " << path << " differs";
        }
        EXPECT_EQ(sha256_of(c.image).value_or("(unreadable)"), *before) << c.name;
    }
}

TEST_F(RealTestDisk, SearchesAReadOnlyLoopDeviceAsADisk) {
    if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
    auto device = LoopDevice::attach(disks->mbr, {.read_only = true});
    ASSERT_TRUE(device) << device.error();
    const auto before = sha256_of(device->node());
    ASSERT_TRUE(before) << before.error();
    TestDiskSidecar sidecar = engine();
    const std::string node = device->node();
    sidecar.use_device_nodes([node](const std::string& path) { return path == "/dev/rdisk5" ? node : path; });
    TestDiskJob search = job("/dev/rdisk5", {TestDiskPlan::Search{}});
    search.source_is_device = true;
    auto result = run(search, sidecar);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
    using FS = TestDiskFilesystemKind;
    EXPECT_EQ(seen(*result), (std::vector<Seen>{{"testdisk:2048:16384", 1, FS::Fat16, "FATPART", 1048576},
                                                {"testdisk:18432:47104", 2, FS::Ntfs, "DATA", 9437184}}));
    EXPECT_EQ(sha256_of(device->node()).value_or("(unreadable)"), *before);
}

// Root's undelete for a requester who can rename the folder it writes into (the broker's): the
// held destination is all TestDisk's writes reach. strace stops TestDisk just after its getcwd(),
// the path it builds every restored file's path from, and while it is stopped the destination's
// name is swapped for a link to another folder: getcwd() named the private view, not that name.
TEST_F(RealTestDisk, AHeldDestinationIsWrittenOnlyThroughItsPrivateView) {
    if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
    const std::string strace = oskavel_tests::tool("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    auto device = LoopDevice::attach(disks->mbr, {.read_only = true});
    ASSERT_TRUE(device) << device.error();

    // The wrapper by a descriptor, as the view covers /tmp where it lies; TestDisk by a path outside
    // it (a confined engine cannot reach this process's descriptors).
    const oskavel_tests::RootFolder engines;
    ASSERT_FALSE(engines.path().empty());
    const std::string traced = oskavel_tests::engine_fixtures::write_script(
        work.file("testdisk"), "exec " + strace + " -f -qq -e trace=getcwd,openat,mkdir -e inject=getcwd:signal=SIGSTOP:when=1 " +
                                   engines.install(kTestDisk, "testdisk") + " \"$@\"");
    TestDiskSidecar sidecar(TestDiskExecutable{traced, ExecutableOrigin::Explicit});
    sidecar.use_sealed_image(oskavel_tests::engine_fixtures::sealed(traced));
    const std::string node = device->node();
    sidecar.use_device_nodes([node](const std::string& path) { return path == "/dev/rdisk5" ? node : path; });

    const std::string destination = work.file("destination") + "/restored";
    const std::string victim = work.file("victim");
    for (const auto& directory : {work.file("destination"), destination, victim}) fs::create_directory(directory);
    auto restore = held_undelete(destination);
    ASSERT_TRUE(restore) << restore.error();

    auto process = sidecar.launch(restore->job);
    ASSERT_TRUE(process) << process.error().text();
    // The stop is delivered once getcwd() has returned; TestDisk stays stopped until told to go on.
    const std::string trace = restore->job.job_directory + "/testdisk.stderr.log";
    const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(20s);
    while (slurp(trace).find("stopped by SIGSTOP") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    const bool stopped = slurp(trace).find("stopped by SIGSTOP") != std::string::npos;
    std::string swap_failure;
    if (stopped && (::rename(destination.c_str(), (destination + ".moved").c_str()) != 0 ||
                    ::symlink(victim.c_str(), destination.c_str()) != 0))
        swap_failure = std::strerror(errno);
    // Never left stopped: one that did not stop in time would stop later and hang the wait.
    ::kill(-process->engine_id(), stopped ? SIGCONT : SIGKILL);
    auto result = std::move(*process).wait();
    ASSERT_TRUE(stopped) << slurp(trace);
    ASSERT_EQ(swap_failure, "");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, TestDiskRunStatus::Completed);

    EXPECT_TRUE(fs::is_empty(victim)) << "TestDisk wrote through the swapped name";
    const std::string said = slurp(trace);
    EXPECT_NE(said.find("getcwd(\"/tmp/oskavel-output\""), std::string::npos) << said;
    EXPECT_EQ(said.find(destination), std::string::npos) << said;
    for (const auto& file : disks->deleted) {
        EXPECT_TRUE(slurp(destination + ".moved/" + file.path) == file.bytes) << file.path;
    }
}

// Names a crafted source holds ("../" up to a file outside, a directory named "..") make TestDisk
// open getcwd() + "/" + the name, creating and truncating, as root: the kernel refuses just those
// opens (EACCES, which root never meets otherwise), whether the folders are held as the broker holds
// them or the application runs it in its own. The plain files come back and the run names the
// files it left out.
TEST_F(RealTestDisk, NamesOnTheSourceLeadTestDiskNowhereOutsideItsDestination) {
    if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
    const std::string strace = oskavel_tests::tool("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    const oskavel_tests::filesystem_disks::MarkedFolder outside("/var/tmp");
    ASSERT_FALSE(outside.path().empty());
    const std::string image = work.file("crafted.img");
    auto crafted = oskavel_tests::filesystem_disks::crafted_names_disk(image, outside.path() + "/pwned.txt");
    ASSERT_TRUE(crafted) << crafted.error();
    // A disk, as root's undelete reads one: the engine's view covers /tmp, where the image lies.
    auto device = LoopDevice::attach(image, {.read_only = true});
    ASSERT_TRUE(device) << device.error();
    // TestDisk by a path the engine's view of /tmp does not cover, wherever the build lies.
    const oskavel_tests::RootFolder engines;
    ASSERT_FALSE(engines.path().empty());
    const std::string traced = oskavel_tests::engine_fixtures::write_script(
        work.file("traced-testdisk"),
        "exec " + strace + " -f -qq -s 4096 -e trace=openat,mkdir " + engines.install(kTestDisk, "testdisk") + " \"$@\"");
    TestDiskSidecar sidecar(TestDiskExecutable{traced, ExecutableOrigin::Explicit});
    sidecar.use_sealed_image(oskavel_tests::engine_fixtures::sealed(traced));
    const std::string node = device->node();
    sidecar.use_device_nodes([node](const std::string& path) { return path == "/dev/rdisk5" ? node : path; });

    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held as the broker holds them" : "the application's own");
        const std::string parent = work.mkdirs(held ? "held" : "own");
        const std::string destination = parent + "/Oskavel Recovery test";  // what snapshot() leaves out
        fs::create_directory(destination);
        auto restore = held_undelete(destination, "/dev/rdisk5", 1);
        ASSERT_TRUE(restore) << restore.error();
        if (!held) {
            restore->job.job_directory_fd.reset();
            restore->job.recovery_destination_fd.reset();
        }
        const auto before = oskavel_tests::filesystem_disks::snapshot({outside.path(), parent});
        auto result = run(restore->job, sidecar);
        ASSERT_TRUE(result) << result.error().text();

        const std::string trace = slurp(restore->job.job_directory + "/testdisk.stderr.log");
        const std::string cwd = held ? "/tmp/oskavel-output" : destination;
        for (const std::string& refused : {cwd + "/./" + crafted->climbing, cwd + "//../escape.txt"})
            EXPECT_NE(trace.find("openat(AT_FDCWD, \"" + refused + "\", O_RDWR|O_CREAT|O_TRUNC, 0600) = -1 EACCES"),
                      std::string::npos)
                << refused << "\n" << trace;
        EXPECT_NE(trace.find("openat(AT_FDCWD, \"" + cwd + "/./plain.txt\", O_RDWR|O_CREAT|O_TRUNC, 0600) = "),
                  std::string::npos);
        // TestDisk asks for its source read-write first; it reads it as it may, read-only.
        EXPECT_NE(trace.find("openat(AT_FDCWD, \"" + node + "\", O_RDWR|O_EXCL) = -1 EACCES"), std::string::npos);
        EXPECT_EQ(oskavel_tests::filesystem_disks::snapshot({outside.path(), parent}), before);
        for (const auto& file : crafted->disk.ntfs_deleted)
            EXPECT_TRUE(slurp(destination + "/" + file.path) == file.bytes) << file.path;
        EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
        ASSERT_GE(result->diagnostics.size(), 3u);
        const std::vector<std::string> notes(result->diagnostics.begin(), result->diagnostics.begin() + 3);
        EXPECT_EQ(notes, (std::vector<std::string>{
                             "Oskavel: TestDisk restored 5 of the 7 deleted files it found; the others were left out.",
                             "Oskavel: \"" + crafted->climbing +
                                 "\" was left out: its name on the source leads outside the destination folder, where "
                                 "nothing is written.",
                             "Oskavel: \"../escape.txt\" was left out: its name on the source leads outside the "
                             "destination folder, where nothing is written."}));
    }
}

// The private view keeps root's undelete off names above the destination; the entries inside it
// are the engine's own only where no one else can make them. On a volume that ignores ownership
// (NTFS mounted for its user) the folder root made is its user's to change: a link put in place of a
// sub-folder TestDisk is about to make would have root write that sub-folder's files wherever it
// points. Such a destination is refused before TestDisk starts.
TEST_F(RealTestDisk, AHeldDestinationOthersCanChangeIsRefused) {
    if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
    auto device = LoopDevice::attach(disks->mbr, {.read_only = true});
    ASSERT_TRUE(device) << device.error();
    TestDiskSidecar sidecar = engine();
    const std::string node = device->node();
    sidecar.use_device_nodes([node](const std::string& path) { return path == "/dev/rdisk5" ? node : path; });
    struct Case {
        std::string name;
        uid_t owner;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"another user's", 65534, 0700},
        {"root's, writable by all", 0, 0777},
    };
    // Outside /tmp, which the engine's view covers: where a link could really lead.
    struct Victims {
        std::string path = std::string(OSKAVEL_BUILD_DIR) + "/held-destination-victims-" + std::to_string(::getpid());
        ~Victims() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } victims;
    fs::create_directory(victims.path);
    for (const auto& c : cases) {
        const std::string destination = work.file(c.name + " destination");
        const std::string victim = victims.path + "/" + c.name;
        fs::create_directory(destination);
        fs::create_directory(victim);
        ASSERT_EQ(::chown(destination.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(destination.c_str(), c.mode), 0);
        auto restore = held_undelete(destination);
        ASSERT_TRUE(restore) << c.name << ": " << restore.error();

        auto process = sidecar.launch(restore->job);
        if (process) {
            // What the folder's user does while the engine runs.
            (void)::symlink(victim.c_str(), (destination + "/sub").c_str());
            (void)std::move(*process).wait();
        }
        EXPECT_TRUE(fs::is_empty(victim)) << c.name << ": TestDisk wrote through a link in its destination";
        ASSERT_FALSE(process) << c.name;
        EXPECT_NE(process.error().text().find("other users can change what is in it"), std::string::npos)
            << c.name << ": " << process.error().text();
    }
}

TEST_F(RealTestDisk, CancelsASearchInItsFirstSecond) {
    const std::string big = work.file("big.img");
    ASSERT_TRUE(run_tool("/bin/cp", {"--sparse=always", disks->mbr, big}));
    ::chmod(big.c_str(), 0644);
    ASSERT_TRUE(run_tool("/usr/bin/truncate", {"-s", "16G", big}));
    ::chmod(big.c_str(), 0444);
    TestDiskJob search = job(big, {TestDiskPlan::Search{}});
    auto process = engine().launch(search);
    ASSERT_TRUE(process) << process.error().text();
    const pid_t pid = process->engine_id();
    std::this_thread::sleep_for(250ms);
    auto progress = process->poll();
    ASSERT_TRUE(progress) << progress.error().text();
    EXPECT_EQ(progress->state, TestDiskProcessState::Running);
    auto result = std::move(*process).cancel();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, TestDiskRunStatus::Cancelled);
    EXPECT_EQ(result->exit_code, std::nullopt);
    EXPECT_TRUE(oskavel_tests::engine_fixtures::running_members(pid).empty());
    EXPECT_TRUE(fs::exists(search.job_directory + "/testdisk.log"));
    EXPECT_TRUE(fs::exists(search.job_directory + "/testdisk.stdout.log"));
}

// A card formatted whole as cameras format it: the search also meets FAT32's backup boot sector six
// sectors in and lists a partition starting there, which runs past the card's end. It cannot be
// read, so it is left out, and the run says so first; only an image is said to be perhaps cut short.
TEST_F(RealTestDisk, TellsOfAPartitionPastTheEndOfTheSource) {
    const std::string card = work.file("card.img");
    ASSERT_TRUE(make_image(card, 81920 * 512));
    ASSERT_TRUE(run_tool("/usr/sbin/mkfs.fat", {"-F", "32", "-s", "1", "-n", "CAMERA", card}));
    ::chmod(card.c_str(), 0444);
    auto result = run(job(card, {TestDiskPlan::Search{}}), engine());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
    EXPECT_EQ(seen(*result), (std::vector<Seen>{{"testdisk:0:81920", std::nullopt, TestDiskFilesystemKind::Fat32, "CAMERA", 0}}));
    ASSERT_FALSE(result->diagnostics.empty());
    EXPECT_EQ(result->diagnostics.front(),
              "Oskavel: TestDisk reported a partition at sectors 6 to 81925, past the end of this source (81920 "
              "sectors). It cannot be read, so it is not listed; the image may be incomplete.");
    EXPECT_LE(result->diagnostics.size(), max_diagnostic_lines);
}

TEST_F(RealTestDisk, ReportsImagesItCannotReadOrThatHoldNothing) {
    const std::string empty = work.write("empty.img", "");
    const std::string zero = work.write("zero.img", std::string(1 << 20, '\0'));
    const std::string one = work.write("one.img", "x");
    for (const auto& image : {empty, zero, one}) ::chmod(image.c_str(), 0444);
    const auto sidecar = engine();

    auto failed = run(job(empty, {TestDiskPlan::Search{}}), sidecar);
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_EQ(failed->status, TestDiskRunStatus::Failed);
    EXPECT_EQ(failed->exit_code, 1);
    bool said = false;
    for (const auto& line : failed->diagnostics)
        said = said || (line.starts_with("stdout: Unable to open file or device ") &&
                        line.ends_with(": Inappropriate ioctl for device"));
    EXPECT_TRUE(said);

    for (const auto& image : {zero, one}) {
        auto result = run(job(image, {TestDiskPlan::Search{}}), sidecar);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->status, TestDiskRunStatus::Completed) << image;
        EXPECT_TRUE(result->candidates.empty()) << image;
        EXPECT_EQ(result->detected_partition_table, std::nullopt) << image;
    }

    // No partition 9: TestDisk refuses the command line, says so and exits 0.
    auto refused = run(job(disks->mbr, {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, 9}}}),
                       sidecar);
    EXPECT_FALSE(refused) << "needs a destination";
    TestDiskJob nine = job(disks->mbr, {TestDiskPlan::UndeleteAll{{TestDiskUndeleteFilesystem::Ntfs, 9}}});
    nine.recovery_destination = work.file("nine");
    auto syntax = run(nine, sidecar);
    ASSERT_TRUE(syntax) << syntax.error().text();
    EXPECT_EQ(syntax->status, TestDiskRunStatus::Failed);
    EXPECT_EQ(syntax->exit_code, 0);
    EXPECT_TRUE(fs::is_empty(*nine.recovery_destination));
}

}  // namespace
