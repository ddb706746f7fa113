/*
 * Drives prepare_job and the small checks beside it with real files, directories, mounts and loop
 * devices, and compares refusals by their exact text. The token and disk-name checks need no file
 * system and stand first. The fixture tests then start from a search job that would succeed,
 * change what a case is about, and look at the result and at what was left on disk. A successful
 * preparation yields resolved paths, a source identity and an invocation, and the tests read these
 * without starting the program. The device tests pass a function that maps a macOS disk name to a
 * host node; those that need root or loop devices are skipped where these are not available.
 */
#include "engines/testdisk/job.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/engine_fixtures.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace oskavel_core::engines::testdisk;
using oskavel_tests::TempDir;
using oskavel_tests::engine_fixtures::canonical;

// Wraps the request in the nested braces that TestDiskPlan::UndeleteAll takes. The partition
// number goes through unchecked, so a case can ask for 0 and leave the refusal to prepare_job.
TestDiskPlan undelete(TestDiskUndeleteFilesystem filesystem, std::uint32_t partition) {
    return {TestDiskPlan::UndeleteAll{{filesystem, partition}}};
}

// Holds the part of the refusal that follows the quoted path; the case that uses it puts the
// resolved path in front.
const std::string kWritable =
    "the image is writable. To protect the source, make a separate image copy and mark that copy read-only with "
    "`chmod a-w \"/path/to/image.img\"`, then retry. Oskavel will not change source permissions automatically";

// command_tokens takes just a plan and a table type, so the tokens can be compared without a
// source or a job directory.
TEST(TestDiskCommand, BuildsAndVetsTheScriptedTokens) {
    using T = TestDiskTableType;
    struct Case {
        TestDiskPlan plan;
        T table;
        // An unset value means that the plan is valid but has no scripted command, as for the
        // partition listing. A refused plan is something else and would fail the ASSERT in the
        // loop.
        std::optional<std::string> tokens;
    };
    // A table type other than Automatic puts its partition_ token first, and a search is analyze
    // followed by search. For undelete the partition number stands after advanced, except with
    // table None, where the 7 is dropped because there is no table to number. 4294967295 is the
    // largest 32-bit value and must come out without a sign or a cut.
    const std::vector<Case> cases = {
        {{TestDiskPlan::PartitionList{}}, T::Automatic, std::nullopt},
        {{TestDiskPlan::Analyze{}}, T::Automatic, "analyze"},
        {{TestDiskPlan::Search{}}, T::Automatic, "analyze,search"},
        {{TestDiskPlan::Search{}}, T::Gpt, "partition_gpt,analyze,search"},
        {{TestDiskPlan::List{}}, T::Humax, "partition_humax,list"},
        {undelete(TestDiskUndeleteFilesystem::Ntfs, 2), T::Automatic, "advanced,2,undelete,allundelete"},
        {undelete(TestDiskUndeleteFilesystem::Ntfs, 2), T::I386, "partition_i386,advanced,2,undelete,allundelete"},
        {undelete(TestDiskUndeleteFilesystem::Ntfs, 7), T::None, "partition_none,advanced,undelete,allundelete"},
        {undelete(TestDiskUndeleteFilesystem::Ntfs, 4294967295u), T::Automatic,
         "advanced,4294967295,undelete,allundelete"},
    };
    for (const auto& c : cases) {
        // Two layers come back: the outer one tells success from an error, the inner optional
        // tells whether there are tokens. The first must be tested before the second is read.
        auto tokens = command_tokens(c.plan, c.table);
        ASSERT_TRUE(tokens) << tokens.error().text();
        EXPECT_EQ(*tokens, c.tokens);
    }

    // A token passes as one of the known words or as a decimal number from 1 to 4294967295.
    for (const char* good : {"analyze", "partition_xbox", "1", "4294967295", "allundelete"})
        EXPECT_TRUE(is_safe_command_token(good)) << good;
    // The match is exact: a capital letter or a trailing blank is enough to refuse a known word,
    // and write is refused although it looks like one. Among numbers 0, signs and 4294967296, one
    // past the 32-bit range, fail.
    for (const char* bad : {"write", "", "+1", "0", "4294967296", "-1", "00x", "Analyze", "analyze "})
        EXPECT_FALSE(is_safe_command_token(bad)) << bad;

    // A whole disk is /dev/disk or /dev/rdisk followed by digits and nothing more. Disk 0 is valid
    // here, unlike the token 0 above.
    for (const char* good : {"/dev/disk12", "/dev/rdisk3", "/dev/disk0"}) EXPECT_TRUE(is_whole_disk_path(good)) << good;
    // The last name ends in a byte above 0x7f, which is negative where plain char is signed, so
    // the digit test has to cope with such a value.
    for (const char* bad : {"/dev/disk", "/dev/disk3s1", "/dev/rdisk3a", "/dev/loop0", "/dev/sda", "/dev/disk\xff"})
        EXPECT_FALSE(is_whole_disk_path(bad)) << bad;
}

// Gives each test its own directory with one read-only image and a job that prepare_job accepts,
// so that a refusal can be put down to what the test changed.
class TestDiskPrepare : public ::testing::Test {
protected:
    void SetUp() override {
        base = canonical(dir.path());
        // The image loses its write bits right after it is written, because prepare_job refuses a
        // source image that is writable. Its 4096 bytes are the size that the identity check
        // expects later.
        image = dir.write("disk.img", std::string(4096, 'x'));
        ::chmod(image.c_str(), 0444);
    }
    // The job directory named here does not exist yet but its parent does, which is the ordinary
    // case for creation. Nothing is made until prepare_job is called with true.
    TestDiskJob search_job(const std::string& source) const {
        TestDiskJob job;
        job.source = source;
        job.job_directory = base + "/job";
        job.plan = {TestDiskPlan::Search{}};
        return job;
    }
    TempDir dir;
    // Expected paths and messages are built from the canonical form, since prepare_job reports
    // resolved paths; a temporary directory reached through a link would otherwise not match.
    std::string base;
    std::string image;
};

// Each step of the preparation in order, with the label, the path each step names and the reason.
TEST_F(TestDiskPrepare, RefusesEachStepWithItsText) {
    const std::string writable = dir.write("open.img", "x");
    ::chmod(writable.c_str(), 0644);
    // The folder and the FIFO are sources that exist but are not regular files. The FIFO has no
    // writer, so an ordinary blocking open for reading would hang the test, and its mode 0444
    // keeps the writable-image refusal out of the way.
    dir.mkdirs("folder");
    ::mkfifo((base + "/fifo").c_str(), 0444);
    // A name with a leading dot still counts as content, so this directory is not empty for a new
    // job.
    dir.write("busy/.hidden", "x");
    dir.mkdirs("empty");
    ::symlink((base + "/empty").c_str(), (base + "/linked").c_str());
    // Mode 0555 has no write bit for anyone. Root could still create an entry there, so when the
    // tests run as root this refusal has to come from the mode bits and not from an attempt to
    // write.
    dir.mkdirs("locked");
    ::chmod((base + "/locked").c_str(), 0555);
    dir.mkdirs("Data");
    dir.write("plain", "x");

    // The function changes a fresh, valid job in place; text is the whole message, so a change of
    // wording or of the reported path fails the case.
    struct Case {
        std::string name;
        std::function<void(TestDiskJob&)> change;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"undelete of exFat before any path",
         [&](TestDiskJob& job) {
             // Both relative paths, the relative destination and partition 0 would be refused too.
             // Getting the exFat text shows that the filesystem is judged before the partition
             // number and before the paths.
             job.source = "a.img";
             job.job_directory = "rel";
             job.recovery_destination = "also-rel";
             job.plan = undelete(TestDiskUndeleteFilesystem::ExFat, 0);
         },
         "noninteractive TestDisk undelete is unavailable for ExFat: TestDisk documents undelete for this filesystem "
         "only through interactive file and destination selection; Oskavel will not synthesize terminal input"},
        {"fat16 undelete", [&](TestDiskJob& job) { job.plan = undelete(TestDiskUndeleteFilesystem::Fat16, 1); },
         "noninteractive TestDisk undelete is unavailable for Fat16: TestDisk documents undelete for this filesystem "
         "only through interactive file and destination selection; Oskavel will not synthesize terminal input"},
        {"partition zero",
         [&](TestDiskJob& job) {
             // The relative source is left in on purpose: the answer is about the partition
             // number, so the plan is checked before the source path.
             job.source = "a.img";
             job.plan = undelete(TestDiskUndeleteFilesystem::Ntfs, 0);
         },
         "TestDisk undelete partition numbers are one-based"},
        {"partition zero without a table",
         [&](TestDiskJob& job) {
             // With table None the number does not reach the command, as the token test shows, yet
             // 0 is still refused.
             job.plan = undelete(TestDiskUndeleteFilesystem::Ntfs, 0);
             job.partition_table = TestDiskTableType::None;
         },
         "TestDisk undelete partition numbers are one-based"},
        {"forced table for a listing",
         [&](TestDiskJob& job) {
             // This conflict between plan and table is also reported ahead of the relative source.
             job.source = "a.img";
             job.plan = {TestDiskPlan::PartitionList{}};
             job.partition_table = TestDiskTableType::Gpt;
         },
         "partition-list mode always uses TestDisk auto-detection"},
        {"relative source", [&](TestDiskJob& job) { job.source = "a.img"; },
         "invalid source \"a.img\": path must be absolute"},
        {"missing source", [&](TestDiskJob& job) { job.source = base + "/gone.img"; },
         "failed to resolve TestDisk source image at \"" + base +
             "/gone.img\": No such file or directory (os error 2)"},
        {"directory source", [&](TestDiskJob& job) { job.source = base + "/folder/."; },
         "invalid source image \"" + base + "/folder\": source must be a regular file"},
        {"fifo source", [&](TestDiskJob& job) { job.source = base + "/fifo"; },
         "invalid source image \"" + base + "/fifo\": source must be a regular file"},
        {"writable image", [&](TestDiskJob& job) { job.source = base + "/./open.img"; },
         "invalid source image \"" + base + "/open.img\": " + kWritable},
        {"device slice",
         [&](TestDiskJob& job) {
             // No mapping function is passed in this loop, and none is needed: the name of a slice
             // is refused before a node is looked up.
             job.source = "/dev/disk3s1";
             job.source_is_device = true;
         },
         "invalid source device \"/dev/disk3s1\": macOS TestDisk sources must be whole disks named /dev/diskN or "
         "/dev/rdiskN"},
        {"host node as a device",
         [&](TestDiskJob& job) {
             // A Linux host may well have this node, but the check is about the name the caller
             // gave, so the answer does not depend on the host.
             job.source = "/dev/loop0";
             job.source_is_device = true;
         },
         "invalid source device \"/dev/loop0\": macOS TestDisk sources must be whole disks named /dev/diskN or "
         "/dev/rdiskN"},
        {"relative job directory", [&](TestDiskJob& job) { job.job_directory = "job"; },
         "invalid job directory \"job\": path must be absolute"},
        {"job directory holding a hidden file", [&](TestDiskJob& job) { job.job_directory = base + "/busy"; },
         "invalid job directory \"" + base + "/busy\": directory must be empty for a new TestDisk operation"},
        {"link to an empty directory", [&](TestDiskJob& job) { job.job_directory = base + "/linked"; },
         "invalid job directory \"" + base + "/linked\": symlink directories are not allowed"},
        {"file as job directory", [&](TestDiskJob& job) { job.job_directory = base + "/plain"; },
         "invalid job directory \"" + base + "/plain\": path is not a directory"},
        {"job directory under a missing parent", [&](TestDiskJob& job) { job.job_directory = base + "/no/job"; },
         "failed to resolve TestDisk isolated directory parent at \"" + base +
             "/no\": No such file or directory (os error 2)"},
        {"job directory under a read-only parent", [&](TestDiskJob& job) { job.job_directory = base + "/locked/job"; },
         "invalid job directory \"" + base + "/locked\": parent must be a writable directory"},
        {"job directory naming no directory", [&](TestDiskJob& job) { job.job_directory = base + "/no/.."; },
         "invalid job directory \"" + base + "/no/..\": path must name an isolated directory"},
        {"destination for a search", [&](TestDiskJob& job) { job.recovery_destination = base + "/out"; },
         "a recovery destination is valid only for TestDisk undelete"},
        {"undelete without destination",
         [&](TestDiskJob& job) { job.plan = undelete(TestDiskUndeleteFilesystem::Ntfs, 2); },
         "TestDisk undelete requires a separate recovery destination"},
        {"destination inside the job directory",
         [&](TestDiskJob& job) {
             // The overlap has to be tested in both directions. Here the destination lies in the
             // job directory; the next case turns the two round, and neither inner directory
             // exists yet.
             job.job_directory = base + "/empty";
             job.recovery_destination = base + "/empty/out";
             job.plan = undelete(TestDiskUndeleteFilesystem::Ntfs, 2);
         },
         "invalid recovery destination \"" + base +
             "/empty/out\": recovery destination and job directory must be separate and non-nested"},
        {"job directory inside the destination",
         [&](TestDiskJob& job) {
             job.job_directory = base + "/empty/job";
             job.recovery_destination = base + "/empty";
             job.plan = undelete(TestDiskUndeleteFilesystem::Ntfs, 2);
         },
         "invalid recovery destination \"" + base +
             "/empty\": recovery destination and job directory must be separate and non-nested"},
        {"destination equal to the job directory",
         [&](TestDiskJob& job) {
             // Neither path exists at this point, so their equality has to be seen from the
             // resolved names rather than from the directories themselves.
             job.recovery_destination = base + "/job";
             job.plan = undelete(TestDiskUndeleteFilesystem::Ntfs, 2);
         },
         "invalid recovery destination \"" + base +
             "/job\": recovery destination and job directory must be separate and non-nested"},
        {"roots for an image", [&](TestDiskJob& job) { job.source_volume_roots = {base + "/Data"}; },
         "source-volume roots are valid only for a live TestDisk device"},
    };
    for (const auto& c : cases) {
        // Starting again from the valid job keeps the changes of one case out of the next.
        TestDiskJob job = search_job(image);
        c.change(job);
        // Passing true asks for the directories to be made, which gives the check for a leftover
        // job directory below its meaning.
        auto prepared = prepare_job(job, true);
        // The assertion ends the test on an unexpected success, because the next line reads the
        // error of the result.
        ASSERT_FALSE(prepared) << c.name;
        EXPECT_EQ(prepared.error().text(), c.text) << c.name;
        // An empty job directory left by one case would be accepted by the following ones, so its
        // absence is checked on every pass.
        EXPECT_FALSE(std::filesystem::exists(base + "/job")) << c.name << ": created before a check failed";
    }
    // The caller named the disk, not the node it maps to here.
    TestDiskJob missing_disk = search_job(image);
    missing_disk.source = "/dev/disk9";
    missing_disk.source_is_device = true;
    // The name passes the whole-disk check first, then the function turns it into a path that
    // leads nowhere and resolving fails with error 2.
    auto unmapped = prepare_job(missing_disk, true, [&](const std::string&) { return base + "/no-node"; });
    ASSERT_FALSE(unmapped);
    EXPECT_EQ(unmapped.error().text(),
              "failed to resolve TestDisk source device at \"/dev/disk9\": No such file or directory (os error 2)");
    struct stat status {};
    ::stat(writable.c_str(), &status);
    // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
    // also carries.
    EXPECT_EQ(status.st_mode & 07777, 0644u) << "the refused image keeps its mode";
}

// Follows the successful path through a search, a listing and an undelete, and ends with a
// preparation that creates nothing. The parts build on each other: the listing reuses the job
// directory that the search made.
TEST_F(TestDiskPrepare, ResolvesCreatesAndBuildsTheInvocation) {
    ::symlink(image.c_str(), (base + "/link.img").c_str());
    TestDiskJob job = search_job(base + "/link.img");
    auto prepared = prepare_job(job, true);
    ASSERT_TRUE(prepared) << prepared.error().text();
    // The link is replaced by its target here, and the invocation below therefore names the image
    // itself.
    EXPECT_EQ(prepared->source, image);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/job"));
    EXPECT_EQ(prepared->log_path, base + "/job/testdisk.log");
    EXPECT_EQ(prepared->stdout_path, base + "/job/testdisk.stdout.log");
    EXPECT_EQ(prepared->stderr_path, base + "/job/testdisk.stderr.log");
    // The identity is a variant; an image file gives the Image form with size and modification
    // time, while a device gives a sample of its bytes instead.
    const auto* identity = std::get_if<TestDiskSourceIdentity::Image>(&prepared->source_identity.value);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->size_bytes, 4096u);
    EXPECT_TRUE(identity->modified);

    const auto search = prepared->invocation("/opt/testdisk");
    EXPECT_EQ(search.program, "/opt/testdisk");
    // The log is named as /dev/fd/3, which is descriptor 3 of the program itself, and not as
    // log_path. Whoever starts the program must therefore hand it an open descriptor 3. The source
    // stands at index 4, right after /cmd, and the tokens come last as one argument.
    EXPECT_EQ(search.arguments,
              (std::vector<std::string>{"/logname", "/dev/fd/3", "/log", "/cmd", image, "analyze,search"}));
    EXPECT_EQ(search.working_directory, base + "/job");
    // Whatever the caller's terminal says: the scripted mode needs a 24-line screen.
    EXPECT_EQ(search.environment, (std::vector<oskavel_core::engines::EnvironmentEntry>{
                                      {"LC_ALL", "C"}, {"LANG", "C"}, {"TERM", "vt100"}, {"COLUMNS", "80"}, {"LINES", "24"}}));

    // An existing empty job directory is used as it is; the listing takes "-lu" and the source.
    job.plan = {TestDiskPlan::PartitionList{}};
    // This succeeds because the first preparation left the directory empty: the log and output
    // paths it returned were names, not files it had made.
    auto listing = prepare_job(job, true);
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_FALSE(listing->command_tokens);
    EXPECT_EQ(listing->invocation("/t").arguments, (std::vector<std::string>{"-lu", image}));

    // The undelete runs in its destination.
    TestDiskJob restore = search_job(image);
    // Job directory and destination are siblings that do not exist yet, which satisfies the rule
    // against nesting; the preparation makes both.
    restore.job_directory = base + "/job2";
    restore.recovery_destination = base + "/restored";
    restore.plan = undelete(TestDiskUndeleteFilesystem::Ntfs, 2);
    auto undeleting = prepare_job(restore, true);
    ASSERT_TRUE(undeleting) << undeleting.error().text();
    EXPECT_EQ(undeleting->recovery_destination, base + "/restored");
    EXPECT_TRUE(std::filesystem::is_directory(base + "/restored"));
    EXPECT_EQ(undeleting->invocation("/t").working_directory, base + "/restored");
    EXPECT_EQ(undeleting->invocation("/t").arguments.back(), "advanced,2,undelete,allundelete");

    // Without creation the resolved paths are reported and nothing is made.
    TestDiskJob later = search_job(image);
    later.job_directory = base + "/later";
    auto planned = prepare_job(later, false);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->job_directory, base + "/later");
    EXPECT_FALSE(std::filesystem::exists(base + "/later"));
}

// Tests the two helpers apart from prepare_job: the first resolves and vets the roots, the second
// compares an output directory with them.
TEST_F(TestDiskPrepare, KeepsOutputOffTheSourceVolumes) {
    dir.mkdirs("Data");
    dir.mkdirs("Data2");
    // The second entry is another spelling of the first. After resolving, the duplicate goes and
    // the order stays, so three entries become two.
    auto roots = validate_source_volume_roots({base + "/Data", base + "/./Data", base + "/Data2"}, true);
    ASSERT_TRUE(roots) << roots.error().text();
    EXPECT_EQ(*roots, (std::vector<std::string>{base + "/Data", base + "/Data2"}));
    EXPECT_EQ(validate_source_volume_roots({"Data"}, true).error().text(),
              "invalid source volume root \"Data\": path must be absolute");
    EXPECT_EQ(validate_source_volume_roots({base + "/disk.img"}, true).error().text(),
              "invalid source volume root \"" + base + "/disk.img\": path is not a directory");
    // An empty list is fine with the flag false as well; it is a root given for an image that
    // prepare_job refuses.
    EXPECT_TRUE(validate_source_volume_roots({}, false));

    // Data2 begins with the same letters as Data but lies beside it, so a plain comparison of
    // string prefixes would wrongly refuse Data2/job.
    const std::vector<std::string> data{base + "/Data"};
    EXPECT_TRUE(ensure_directory_is_off_source(base + "/Data2/job", data, "job directory"));
    EXPECT_EQ(ensure_directory_is_off_source(base + "/Data/job", data, "job directory").error().text(),
              "invalid job directory \"" + base +
                  "/Data/job\": directory is on the live source device; choose storage on another physical disk");
    // The directory refused just above is accepted once there are no roots to compare it with.
    EXPECT_TRUE(ensure_directory_is_off_source(base + "/Data/job", {}, "job directory"));

    // "/" as a root: the nearest existing ancestor of a directory not made yet decides.
    EXPECT_EQ(ensure_directory_is_off_source(base + "/not/made/yet", {"/"}, "recovery destination").error().text(),
              "invalid recovery destination \"" + base +
                  "/not/made/yet\": directory is on the live source device; choose storage on another physical disk");
    // By its path this lies below "/", yet it is accepted: /proc is a file system of its own, so
    // being under a root by name is not enough.
    EXPECT_TRUE(ensure_directory_is_off_source("/proc/self", {"/"}, "job directory"));
}

// Step 9 makes directories that stay when a later check fails.
TEST_F(TestDiskPrepare, DirectoriesStayAfterALaterFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only file system";
    dir.mkdirs("ro");
    // Mode 0777 sets the write bits while the mount is read-only. The check of the parent's mode
    // thus passes, and the failure comes when the directory is actually made, as error 30.
    if (::mount("tmpfs", (base + "/ro").c_str(), "tmpfs", MS_RDONLY, "mode=0777") != 0)
        GTEST_SKIP() << "cannot mount tmpfs here";
    TestDiskJob job = search_job(image);
    job.recovery_destination = base + "/ro/out";
    job.plan = undelete(TestDiskUndeleteFilesystem::Ntfs, 1);
    // The mount is undone before the first assertion on the result, because a failing ASSERT
    // returns from the test and would leave the tmpfs in the temporary directory.
    auto prepared = prepare_job(job, true);
    ::umount((base + "/ro").c_str());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), "failed to create TestDisk recovery destination at \"" + base +
                                           "/ro/out\": Read-only file system (os error 30)");
    // The job directory is made before the destination, so it already exists when the destination
    // fails, and it is not taken back.
    EXPECT_TRUE(std::filesystem::is_directory(base + "/job"));
}

// Shows that a name accepted as a macOS disk is replaced by the mapped node for everything that
// follows: the resolved source, the sample and the command line.
TEST(TestDiskDevice, MapsTheDiskNameToTheHostNodeAndSamplesIt) {
    if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
    TempDir dir;
    std::string bytes(8192, '\0');
    // The values wrap at 256, so byte 37 is 259 - 256 = 3, and the pattern repeats after 256
    // bytes. A sample shifted by less than that would not match.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    const std::string image = dir.write("disk.img", bytes);
    auto device = oskavel_tests::loop_devices::LoopDevice::attach(image, {.read_only = true});
    ASSERT_TRUE(device) << device.error();
    const std::string node = device->node();

    TestDiskJob job;
    job.source = "/dev/rdisk9";
    job.source_is_device = true;
    job.job_directory = canonical(dir.path()) + "/job";
    job.plan = {TestDiskPlan::Analyze{}};
    // Only the given disk name is mapped. With false no directory is made, since this test is
    // about the source.
    auto prepared = prepare_job(job, false, [&](const std::string& path) { return path == "/dev/rdisk9" ? node : path; });
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->source, node);
    const auto* identity = std::get_if<TestDiskSourceIdentity::Device>(&prepared->source_identity.value);
    ASSERT_NE(identity, nullptr);
    // The image has 8192 bytes, twice the sample, so this also fixes the sample's length at 4096.
    EXPECT_EQ(identity->sample, bytes.substr(0, 4096));
    EXPECT_EQ(prepared->invocation("/t").arguments[4], node);

    // A regular file behind the name is no device.
    auto file = prepare_job(job, false, [&](const std::string&) { return image; });
    ASSERT_FALSE(file);
    // The name passed its check, so the message is about what it led to and carries the resolved
    // path of the file instead of /dev/rdisk9.
    EXPECT_EQ(file.error().text(), "invalid source device \"" + canonical(image) + "\": path is not a raw or block device");
}

// What a user without privileges meets: a device only root may read, and an image only its owner
// may read. The checks run in a child that gave up root.
TEST(TestDiskDevice, RefusesWhatAnUnprivilegedUserCannotRead) {
    if (auto why = oskavel_tests::loop_devices::unavailable()) GTEST_SKIP() << *why;
    // The directory gets mode 0755 so that the child can still walk into it without root.
    // Otherwise the image would fail on its path, before its own mode 0400 came into play.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string image = dir.write("mine.img", std::string(4096, 'x'));
    ::chmod(image.c_str(), 0400);
    const std::string disk = dir.write("disk.img", std::string(4096, 'd'));
    auto device = oskavel_tests::loop_devices::LoopDevice::attach(disk, {.read_only = true});
    ASSERT_TRUE(device) << device.error();
    const std::string node = device->node();
    ::chmod(node.c_str(), 0600);

    TestDiskJob on_device;
    on_device.source = "/dev/disk4";
    on_device.source_is_device = true;
    on_device.job_directory = canonical(dir.path()) + "/job";
    on_device.plan = {TestDiskPlan::Analyze{}};
    // The second job is a copy that differs in its source alone, so the two refusals can be
    // compared directly.
    TestDiskJob on_image = on_device;
    on_image.source = image;
    on_image.source_is_device = false;

    // The privileges are given up for good, so this happens in a forked child. Assertions made
    // there would be lost with its memory, and the texts come back through a pipe instead.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_ends[0]);
        // Groups go first and the user last, because a process that is no longer root may not
        // change its groups. Setting the real, effective and saved ids together leaves no way
        // back. The child leaves by _exit, so it does not run the cleanup of the parent's
        // directory and device.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        std::string texts;
        for (const auto* job : {&on_device, &on_image}) {
            // The mapping function is passed for both jobs, but the image's message below still
            // names the image: a source that is not a device is not mapped.
            auto prepared = prepare_job(*job, false, [&](const std::string&) { return node; });
            texts += (prepared ? std::string("prepared") : prepared.error().text()) + "\n";
        }
        (void)!::write(pipe_ends[1], texts.data(), texts.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string texts;
    char buffer[4096];
    // read returns 0 once no write end is open, which is why the parent closed its own first.
    // Reading to the end before waitpid also keeps the child from blocking on a full pipe.
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) texts.append(buffer, got);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 2 means that the child kept its privileges, in which case the texts would prove
    // nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not give up root";
    // The device gets a message of its own that asks for administrator permission and names the
    // mapped node, while the image passes on the system's error 13.
    EXPECT_EQ(texts, "administrator permission is required to read physical device \"" + node + "\"\n" +
                         "failed to open TestDisk source image read-only at \"" + canonical(image) +
                         "\": Permission denied (os error 13)\n");
}

}  // namespace
