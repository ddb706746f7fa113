/*
 * Checks that a PhotoRec job description becomes the expected command string, paths and argument
 * list, and that bad input is refused with an exact error text. The first tests call command_list
 * and the device name check on made-up paths and need no files. The fixture tests pass jobs to
 * prepare_job, which resolves source, output and volume roots, creates the job directory if asked,
 * and returns a prepared job that builds the invocation. Error texts are compared whole, so
 * rewording a message in the engine means changing it here too.
 */
#include "engines/photorec/job.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/engine_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace oskavel_core::engines::photorec;
using oskavel_tests::TempDir;

using oskavel_tests::engine_fixtures::canonical;

// Gives the baseline that tests then change field by field. The selection and the kept corrupted
// files both show up in the command string, so changing a default here shifts the expected strings
// below.
PhotoRecJob image_job(const std::string& source, const std::string& output) {
    PhotoRecJob job;
    job.source = source;
    job.output_directory = output;
    job.file_selection = PhotoRecFileSelection::everything();
    job.keep_corrupted_files = true;
    return job;
}

TEST(PhotoRecJob, BuildsTheScriptedCommand) {
    PhotoRecJob everything = image_job("/s", "/o");
    EXPECT_EQ(everything.command_list(), "options,keep_corrupted_file,fileopt,everything,enable,wholespace,search");

    PhotoRecJob chosen = image_job("/s", "/o");
    // The names are trimmed, lowercased and stripped of duplicates: " JPG" and "jpg" become a
    // single jpg. Everything is disabled first, then each remaining family is enabled.
    chosen.file_selection = PhotoRecFileSelection::only({" JPG", "png", "jpg"});
    chosen.partition = PhotoRecPartition::numbered(2);
    // This swaps wholespace for freespace near the end of the string, while turning off corrupted
    // files removes the options,keep_corrupted_file pair altogether.
    chosen.free_space_only = true;
    chosen.keep_corrupted_files = false;
    EXPECT_EQ(chosen.command_list(), "2,fileopt,everything,disable,jpg,enable,png,enable,freespace,search");

    PhotoRecJob whole = image_job("/s", "/o");
    whole.partition = PhotoRecPartition::none();
    // The largest 32-bit unsigned number must be printed in full and stay distinct from the choice
    // of no partition, which has its own word.
    whole.partition = PhotoRecPartition::numbered(4294967295u);
    EXPECT_TRUE(whole.command_list()->starts_with("4294967295,options"));
    whole.partition = PhotoRecPartition::none();
    EXPECT_TRUE(whole.command_list()->starts_with("partition_none,options"));

    // The job still carries partition 2, free space only and no corrupted files from above, so
    // only the family part of the string can differ.
    chosen.file_selection = PhotoRecFileSelection::only({"  Jpg  ", "jpg"});
    EXPECT_EQ(chosen.command_list(), "2,fileopt,everything,disable,jpg,enable,freespace,search");
}

TEST(PhotoRecJob, RefusesBadSelections) {
    struct Case {
        std::vector<std::string> families;
        std::string text;
    };
    // The count is limited before duplicates are merged: 257 copies of jpg would be one family,
    // yet they are refused. A comma would split the command string, and "Search" is refused
    // although it has only letters, since search is itself a command there. An identifier of 33
    // characters is one too long. Messages quote the name as it was given, with a newline shown
    // escaped.
    const std::vector<Case> cases = {
        {{}, "at least one PhotoRec file family is required"},
        {std::vector<std::string>(257, "jpg"), "at most 256 PhotoRec file families are allowed"},
        {{"jpg,png"}, "invalid PhotoRec file-family identifier: \"jpg,png\""},
        {{"Search"}, "invalid PhotoRec file-family identifier: \"Search\""},
        {{std::string(33, 'a')}, "invalid PhotoRec file-family identifier: \"" + std::string(33, 'a') + "\""},
        {{"  "}, "invalid PhotoRec file-family identifier: \"  \""},
        {{"a\nb"}, "invalid PhotoRec file-family identifier: \"a\\nb\""},
    };
    for (const auto& c : cases) {
        PhotoRecJob job = image_job("/s", "/o");
        job.file_selection = PhotoRecFileSelection::only(c.families);
        auto tokens = job.command_list();
        // Stops the test here on an unexpected success, because error() may only be read when
        // there is no value.
        ASSERT_FALSE(tokens) << c.text;
        EXPECT_EQ(tokens.error().text(), c.text);
    }
    // The limits themselves are allowed: 256 entries and 32 characters, as well as a leading digit
    // and the signs plus, minus and underscore.
    PhotoRecJob fine = image_job("/s", "/o");
    fine.file_selection = PhotoRecFileSelection::only(std::vector<std::string>(256, "jpg"));
    EXPECT_TRUE(fine.command_list());
    fine.file_selection = PhotoRecFileSelection::only({std::string(32, 'a'), "7z", "a+b-c_d"});
    EXPECT_TRUE(fine.command_list());
    // The families set just above are valid, so the error can only come from the partition number.
    fine.partition = PhotoRecPartition::numbered(0);
    EXPECT_EQ(fine.command_list().error().text(), "PhotoRec partition numbers are one-based");
}

TEST(PhotoRecJob, NamesOnlyDiskNodes) {
    // A whole disk, its raw form and nested slices all count as disk names; disk10s2s1 has two
    // slice suffixes.
    for (const char* good : {"/dev/disk4", "/dev/rdisk4s1", "/dev/disk10s2s1"})
        EXPECT_TRUE(is_valid_macos_device_path_syntax(good)) << good;
    // Each name misses the pattern in one way, such as no disk number, an "s" without a number, a
    // Linux style name, a trailing space or no leading slash.
    for (const char* bad : {"/dev/disk", "/dev/disk4s", "/dev/disk4p1", "/dev/sda", "/dev/loop0", "/dev/disk4 ", "dev/disk4"})
        EXPECT_FALSE(is_valid_macos_device_path_syntax(bad)) << bad;
}

// Every test gets its own temporary directory holding a 4096-byte image of zeros, so directories
// made by one test cannot make another fail the emptiness check.
class PreparedJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir.write("card.img", std::string(4096, '\0'));
        // Paths that prepare_job has resolved are compared with this canonical form. Messages
        // about a path that could not be resolved use dir.file instead, because they repeat the
        // path as given.
        base = canonical(dir.path());
    }
    TempDir dir;
    std::string image;
    std::string base;
};

TEST_F(PreparedJobTest, PreparesAndCreatesTheJobDirectory) {
    PhotoRecJob job = image_job(image, dir.file("job"));
    job.source_volume_roots = {base + "/vol"};  // /…/vol is not a prefix of /…/volume
    // The root must exist, since prepare_job resolves source volume roots and fails on a missing
    // one.
    std::filesystem::create_directory(base + "/vol");
    auto prepared = prepare_job(job, true);
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->source, base + "/card.img");
    EXPECT_EQ(prepared->job_directory, base + "/job");
    EXPECT_TRUE(std::filesystem::is_directory(base + "/job"));
    // This is a name stem and not a directory: PhotoRec adds a number to it, giving recovered.1,
    // recovered.2 and so on.
    EXPECT_EQ(prepared->recovered_base, base + "/job/recovered");
    EXPECT_EQ(prepared->log_path, base + "/job/photorec.log");
    EXPECT_EQ(prepared->stdout_path, base + "/job/photorec.stdout.log");
    EXPECT_EQ(prepared->stderr_path, base + "/job/photorec.stderr.log");

    const auto invocation = prepared->invocation("/opt/photorec");
    EXPECT_EQ(invocation.program, "/opt/photorec");
    // The source and the command string follow /cmd as two separate arguments, so a path with
    // spaces needs no quoting.
    EXPECT_EQ(invocation.arguments,
              (std::vector<std::string>{"/logname", base + "/job/photorec.log", "/log", "/d", base + "/job/recovered",
                                        "/cmd", base + "/card.img", prepared->command_tokens}));
    EXPECT_EQ(invocation.working_directory, base + "/job");
    // The whole list is compared, so a variable added to the engine's environment fails this test
    // until it is listed here.
    EXPECT_EQ(invocation.environment,
              (std::vector<oskavel_core::engines::EnvironmentEntry>{
                  {"LC_ALL", "C"}, {"LANG", "C"}, {"TERM", "vt100"}, {"COLUMNS", "80"}, {"LINES", "24"}}));

    // Without creation the resolved path is the job directory and nothing is made.
    auto planned = prepare_job(image_job(image, dir.file("later")), false);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->job_directory, base + "/later");
    EXPECT_FALSE(std::filesystem::exists(base + "/later"));
}

TEST_F(PreparedJobTest, RefusesEachBadPathWithItsText) {
    // A dot file alone must make the directory count as not empty.
    dir.write("full/.hidden", "x");
    dir.mkdirs("empty");
    dir.mkdirs("volume/data");
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    struct Case {
        std::string name;
        PhotoRecJob job;
        std::string text;
    };
    auto with_roots = [&](std::string output, std::vector<std::string> roots) {
        PhotoRecJob job = image_job(image, std::move(output));
        job.source_volume_roots = std::move(roots);
        return job;
    };
    // The path exists and resolves, but source_is_device stays false, so the regular file rule
    // applies and refuses it.
    PhotoRecJob device_as_image = image_job("/dev/null", dir.file("out"));
    PhotoRecJob relative_source = image_job("card.img", dir.file("out"));
    // The cases are built so that one rule decides each. The volume itself, for example, is an
    // existing empty directory, which would pass as output if it were not also a source root. A
    // root of "/" contains every path, so no output can pass beside it.
    const std::vector<Case> cases = {
        {"relative source", relative_source, "invalid source \"card.img\": path must be absolute"},
        {"missing source", image_job(dir.file("missing.img"), dir.file("out")),
         "failed to resolve PhotoRec source image at \"" + dir.file("missing.img") + "\": No such file or directory (os error 2)"},
        {"fifo source", image_job(dir.file("fifo"), dir.file("out")),
         "invalid source \"" + base + "/fifo\": disk-image source must be a regular file"},
        {"directory source", image_job(dir.file("empty"), dir.file("out")),
         "invalid source \"" + base + "/empty\": disk-image source must be a regular file"},
        {"device as image", device_as_image, "invalid source \"/dev/null\": disk-image source must be a regular file"},
        {"relative output", image_job(image, "out"), "invalid output directory \"out\": path must be absolute"},
        {"hidden file", image_job(image, dir.file("full")),
         "invalid output directory \"" + base + "/full\": directory must be empty for a new PhotoRec job"},
        {"output is a file", image_job(image, image), "invalid output directory \"" + base + "/card.img\": path is not a directory"},
        {"missing parent", image_job(image, dir.file("no/such")),
         "failed to resolve PhotoRec output parent at \"" + dir.file("no") + "\": No such file or directory (os error 2)"},
        {"ends in ..", image_job(image, dir.file("missing/..")),
         "invalid output directory \"" + dir.file("missing/..") + "\": path must name a per-job directory"},
        {"root", image_job(image, "/"), "invalid output directory \"/\": directory must be empty for a new PhotoRec job"},
        {"inside a volume", with_roots(dir.file("volume/data/scan"), {dir.file("volume")}),
         "invalid output directory \"" + base + "/volume/data/scan\": output is inside a source volume"},
        {"the volume itself", with_roots(dir.file("empty"), {dir.file("empty")}),
         "invalid output directory \"" + base + "/empty\": output is inside a source volume"},
        {"root volume", with_roots(dir.file("out"), {"/"}),
         "invalid output directory \"" + base + "/out\": output is inside a source volume"},
        {"relative volume", with_roots(dir.file("out"), {"vol"}), "invalid source volume root \"vol\": path must be absolute"},
        {"missing volume", with_roots(dir.file("out"), {dir.file("gone")}),
         "failed to resolve source volume root at \"" + dir.file("gone") + "\": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_job(c.job, true);
        ASSERT_FALSE(prepared) << c.name;
        EXPECT_EQ(prepared.error().text(), c.text) << c.name;
    }
    // Creation was on and several refused jobs named this directory, so their checks must all run
    // before anything is made.
    EXPECT_FALSE(std::filesystem::exists(base + "/out"));
}

// Unlike the path checks, a bad family is found after the directory has been created, and the
// failure does not remove it.
TEST_F(PreparedJobTest, KeepsTheCreatedDirectoryWhenTheSelectionFails) {
    PhotoRecJob job = image_job(image, dir.file("made"));
    job.file_selection = PhotoRecFileSelection::only({"jpg,png"});
    auto prepared = prepare_job(job, true);
    ASSERT_FALSE(prepared);
    // is_empty throws for a missing path, so this also proves that the directory exists.
    EXPECT_TRUE(std::filesystem::is_empty(base + "/made"));
}

TEST_F(PreparedJobTest, DeviceSourcesGoThroughTheHostsNodes) {
    ::symlink("/dev/null", dir.file("disk-link").c_str());
    // The requested name is refused by its syntax alone, whether or not the host has such a node.
    PhotoRecJob job = image_job("/dev/loop0", dir.file("out"));
    job.source_is_device = true;
    auto named = prepare_job(job, false);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().text(),
              "invalid source device \"/dev/loop0\": macOS device paths must be /dev/diskN or /dev/rdiskN with optional "
              "slice suffixes");

    job.source = "/dev/disk7";
    // Builds a mapper that answers with the same node whatever path it is asked for.
    const auto to = [](std::string node) {
        return [node](const std::string&) { return node; };
    };
    // The mapped node need not look like a macOS disk name. It is accepted because it is a
    // character device and resolves to itself.
    auto mapped = prepare_job(job, false, to("/dev/null"));
    ASSERT_TRUE(mapped) << mapped.error().text();
    EXPECT_EQ(mapped->source, "/dev/null");
    EXPECT_TRUE(mapped->source_is_device);

    // This ends at the same device, but through a link: the resolved path differs from the node
    // the mapper named, and that is refused.
    auto through_link = prepare_job(job, false, to(dir.file("disk-link")));
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().text(),
              "invalid source device \"/dev/null\": resolved macOS device path is not a disk device");
    auto not_a_device = prepare_job(job, false, to(image));
    ASSERT_FALSE(not_a_device);
    EXPECT_EQ(not_a_device.error().text(),
              "invalid source device \"" + base + "/card.img\": macOS disk source must be a block or character device");
    // Without a mapper the requested name itself is looked up.
    auto missing = prepare_job(job, false);  // no such node on this host
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "failed to resolve PhotoRec source device at \"/dev/disk7\": No such file or directory (os error 2)");
}

}  // namespace
