// Acquisition artifacts in a real directory that a recorded machine places on a volume of its own:
// creation and sealing, the checks against the verified directory, completed images, and removal
// that refuses to delete anything not provably the job's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/paths.hpp"
#include "domain/imaging/imaging.hpp"
#include "imaging/map_store.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace core = oskavel_core::imaging;
namespace catalog = oskavel_desktop::catalog;
namespace destinations = oskavel_desktop::destinations;
namespace fs = std::filesystem;
using oskavel_test::imaging::WorkspaceTest;

// 1 << 20 is 1,048,576 bytes, or 2,048 sectors of 512, so the default 4,096 unreadable bytes cover
// exactly eight sectors.
constexpr std::uint64_t kCapacity = 1 << 20;
// The saved map and the catalog job are both built from these two strings, so a test breaks their
// agreement by changing one side alone.
const std::string kMedia(64, 'd');
const std::string kFingerprint(64, 'f');

// lstat reports on the path itself, so a link is not followed to its target. The mask drops the
// file type and leaves the permission, set-id and sticky bits, which can then be compared with
// plain octal values.
mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A link counts as present even when its target is gone, because lstat does not follow it. Any
// lstat failure reads as absent.
bool present(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Fixes one image path and one map path for the job id deep-1 inside the workspace that the base
// fixture sets up. completed_job() fills both paths on request, so a test that needs an empty
// workspace simply does not call it.
class Artifacts : public WorkspaceTest {
public:
    void SetUp() override {
        // A fatal failure inside the base SetUp returns from that function only. The macro makes
        // this one return as well, before paths are built on a workspace that was not set up.
        ASSERT_NO_FATAL_FAILURE(WorkspaceTest::SetUp());
        image = workspace + "/" + acq::image_file_name("deep-1");
        map_path = workspace + "/" + acq::json_map_file_name("deep-1");
    }

    // A job whose image and map are as a finished run leaves them: image sealed 0400, map with
    // everything recovered but `unreadable` bytes, the catalog's counters agreeing.
    catalog::JobSummary completed_job(std::uint64_t unreadable = 4'096) {
        // Creation refuses a name that exists, so a second call in one test works only after the
        // first image has been removed or the workspace emptied.
        auto file = acq::create_private_image(image);
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // job, so failures here are recorded with EXPECT and the code goes on.
        EXPECT_TRUE(file) << file.error();
        // Gives the image its full length without writing data. The completed checks compare this
        // length with the catalog's capacity.
        EXPECT_EQ(::ftruncate(file->get(), kCapacity), 0);
        // Taken from the open descriptor, so it names the file just made. The same string goes
        // into the map's destination and the catalog binding, which is how a copy at the same path
        // is told apart later.
        const std::string identity = acq::image_artifact_identity(file->get()).value();
        auto map = core::AcquisitionMap::create({kMedia, kCapacity, 512, kFingerprint}, {identity, kCapacity},
                                                acq::kImagingOptions)
                       .value();
        core::AcquisitionProgress progress{kCapacity, 0, 0, kCapacity, 0};
        // The whole range is marked first and the start of it is then overridden. With the
        // default, bytes 0 to 4,096 end as unreadable and the other 1,044,480 stay recovered; in
        // the opposite order the wide call would cover the unreadable part again.
        EXPECT_TRUE(map.set_state_with_progress(0, kCapacity, core::AcquisitionExtentState::recovered(), progress));
        // With zero there is no extent to mark, and the job below gets the plain Completed status.
        if (unreadable > 0) {
            EXPECT_TRUE(map.set_state_with_progress(0, unreadable, core::AcquisitionExtentState::unreadable(4), progress));
        }
        EXPECT_TRUE(core::FileAcquisitionMapStore(map_path).save(map));
        // Sealing comes last and goes through the descriptor that made the file, not through its
        // path.
        EXPECT_TRUE(acq::make_image_handle_read_only(file->get()));

        catalog::JobSummary job;
        job.id = "deep-1";
        job.source_identity.media_identity = kMedia;
        // Image path, map path, identity, fingerprint and capacity repeat what was written to disk
        // above. The validation tests change one of them in a copy of the job to provoke one
        // refusal.
        job.acquisition_binding = {"physical_device", image, map_path, identity, kFingerprint,
                                   static_cast<std::int64_t>(kCapacity), std::nullopt};
        job.acquisition_progress.status = unreadable > 0 ? catalog::AcquisitionJobStatus::CompletedWithUnreadableRegions
                                                         : catalog::AcquisitionJobStatus::Completed;
        // The counters must add up to the capacity: 1,044,480 + 4,096 + 0 = 1,048,576 by default.
        // Pending is stored as an explicit zero because an absent count is refused as an
        // accounting mismatch.
        job.acquisition_progress.recovered_bytes = kCapacity - unreadable;
        job.acquisition_progress.unreadable_bytes = unreadable;
        job.acquisition_progress.pending_bytes = 0;
        job.acquisition_progress.pass = 3;
        return job;
    }

    std::string image, map_path;
};

TEST_F(Artifacts, ImagesAreCreatedPrivatelyIdentifiedAndSealed) {
    // The mask belongs to the whole process, so it is put back right after the creation and before
    // an assertion can leave the test early.
    const mode_t mask = ::umask(077);
    auto file = acq::create_private_image(image);
    ::umask(mask);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(mode_of(image), 0600u);
    // Error 17 is EEXIST: an image already under that name is neither reused nor emptied, even
    // though its descriptor is still open here.
    EXPECT_EQ(acq::create_private_image(image).error(),
              "Could not create the private acquisition image: File exists (os error 17)");

    struct stat status {};
    ASSERT_EQ(::fstat(file->get(), &status), 0);
    char expected[64];
    // The identity is the device and inode number in lower-case hex. Device 2049 and inode 42
    // would give unix:801:2a. Two 16-digit numbers, the prefix, the colon and the terminator need
    // 39 characters, so the buffer of 64 is ample.
    std::snprintf(expected, sizeof expected, "unix:%llx:%llx", static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    EXPECT_EQ(acq::image_artifact_identity(file->get()), std::string(expected));

    EXPECT_TRUE(acq::make_image_read_only(image));
    EXPECT_EQ(mode_of(image), 0400u);
    // The link leads to the very image sealed above and is still refused, so sealing by path
    // judges the path itself and not what it points to. A directory gets the same refusal.
    const std::string link = workspace + "/link.img";
    ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);
    EXPECT_EQ(acq::make_image_read_only(link).error(), "The completed acquisition image changed identity");
    EXPECT_EQ(acq::make_image_read_only(workspace).error(), "The completed acquisition image changed identity");
    // The form that takes a handle has no path to compare, so it refuses by file type and with a
    // message of its own.
    const int directory = ::open(workspace.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(acq::make_image_handle_read_only(directory).error(),
              "The completed image handle is not a regular non-reparse file");
    ::close(directory);
}

// A file made for a job that never came to name it goes again, but only the file that was made:
// whatever took its name, or its folder's path, meanwhile is someone else's and stays.
TEST_F(Artifacts, AnUnboundImageGoesAgainButNothingSwappedInForIt) {
    // Both places lie outside the workspace. Emptying the workspace between cases does not reach
    // them, which is why the loop clears them separately.
    const std::string set_aside = root + "/ours.img";
    const std::string moved = root + "/moved";
    const struct {
        const char* name;
        bool kept;
        std::function<void()> meanwhile;
        std::string ours;  // where the file made is by then
        // The two swaps expect different ends. A file renamed out of its folder stays, because its
        // old name now belongs to another file. A file whose whole folder moved still goes, so the
        // removal has to follow the folder it was made in and not the path.
        bool ours_left;
    } cases[] = {
        {"dropped", false, [] {}, image, false},
        {"kept", true, [] {}, image, true},
        {"name taken by another file", false,
         [&] {
             // A rename keeps the inode, so the file made is now at set_aside while the path leads
             // to a different file.
             fs::rename(image, set_aside);
             std::ofstream(image) << "not the job's";
         },
         set_aside, true},
        {"folder moved and another put in its place", false,
         [&] {
             fs::rename(workspace, moved);
             fs::create_directories(workspace);
             std::ofstream(image) << "not the job's";
         },
         moved + "/" + acq::image_file_name("deep-1"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(workspace);
        fs::remove_all(moved);
        fs::remove(set_aside);
        fs::create_directories(workspace);
        {
            auto file = acq::create_private_image(image);
            ASSERT_TRUE(file) << file.error();
            // Declared after the file and so destroyed before it: when the block ends, the guard
            // does its work while the descriptor it was given is still open. The checks stand
            // outside the block for that reason.
            acq::UnboundArtifact unbound(image, file->get());
            c.meanwhile();
            if (c.kept) unbound.keep();
        }
        EXPECT_EQ(present(c.ours), c.ours_left);
        // Where the made file ended up elsewhere, the path holds the stranger's file, and its
        // content must be untouched.
        if (c.ours != image) {
            std::ifstream in(image);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the job's");
        }
    }
}

TEST_F(Artifacts, NewAndExistingArtifactsMustBeDirectChildrenOfTheVerifiedDirectory) {
    fs::create_directories(root + "/elsewhere");
    const std::string linked_parent = root + "/linked";
    ASSERT_EQ(::symlink(workspace.c_str(), linked_parent.c_str()), 0);
    // The target does not exist, so an existence check that followed links would call this name
    // free. It must be reported as taken.
    ASSERT_EQ(::symlink((workspace + "/nowhere").c_str(), (workspace + "/dangling.img").c_str()), 0);
    fs::create_directories(workspace + "/sub");

    const std::string outside = "The acquisition artifact is outside its verified destination";
    // An empty refusal means the path must be accepted. Both tables below use this type.
    struct NewCase {
        std::string path;
        std::optional<std::string> refusal;
    };
    // Doubled slashes and a dot are tolerated, since the path still names a direct child. A link
    // to the same directory, a subdirectory and a relative path are not. The check creates
    // nothing, so a.img is still a new name in every row.
    const NewCase new_cases[] = {
        {workspace + "/a.img", std::nullopt},
        {workspace + "//./a.img", std::nullopt},
        {linked_parent + "/a.img", outside},
        {root + "/elsewhere/a.img", outside},
        {workspace + "/sub/a.img", outside},
        {"a.img", outside},
        {workspace + "/dangling.img", "The acquisition artifact path already exists"},
        {workspace + "/sub", "The acquisition artifact path already exists"},
    };
    for (const NewCase& c : new_cases) {
        auto checked = acq::validate_new_artifact(machine.host, workspace_identity, c.path);
        EXPECT_EQ(checked.has_value(), !c.refusal) << c.path;
        // error() is read only when there is one. If the outcome itself was wrong, the line above
        // has already reported it.
        if (c.refusal && !checked) {
            EXPECT_EQ(checked.error(), *c.refusal) << c.path;
        }
    }

    std::ofstream(workspace + "/real.img") << "x";
    // The link sits directly in the workspace and leads to an accepted file, so what the row for
    // it tests is the link and not the location.
    ASSERT_EQ(::symlink((workspace + "/real.img").c_str(), (workspace + "/alias.img").c_str()), 0);
    const NewCase existing_cases[] = {
        {workspace + "/real.img", std::nullopt},
        {workspace + "/alias.img", "The acquisition image is not a safe regular file"},
        {workspace + "/sub", "The acquisition image is not a safe regular file"},
        {workspace + "/gone.img", "Could not inspect the acquisition image: No such file or directory (os error 2)"},
        {linked_parent + "/real.img", "The acquisition image is outside its verified destination"},
    };
    for (const NewCase& c : existing_cases) {
        // The last argument is the noun used in the messages, as in "Could not inspect the
        // acquisition image".
        auto checked = acq::validate_existing_artifact(machine.host, workspace_identity, c.path, "acquisition image");
        EXPECT_EQ(checked.has_value(), !c.refusal) << c.path;
        if (c.refusal && !checked) {
            EXPECT_EQ(checked.error(), *c.refusal) << c.path;
        }
    }

    // A directory replaced after it was verified is refused before anything else.
    fs::rename(workspace, root + "/moved");
    // The verified directory still exists under its new name, so this one cannot have been given
    // the same inode number. The path is equal and the identity is not.
    fs::create_directories(workspace);
    EXPECT_EQ(acq::validate_new_artifact(machine.host, workspace_identity, workspace + "/a.img").error(),
              "The recovery destination could not be verified as the originally selected directory and volume");
}

TEST_F(Artifacts, ResumeBindingsMustHoldMoreThanWhiteSpace) {
    const std::string missing = "The paused acquisition has no durable checkpoint path";
    // Absent, empty and blank values get one and the same refusal. The last value ends in U+3000,
    // the ideographic space, so the test for white space must reach beyond ASCII.
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                    std::optional<std::string>{"   "},
                                                    std::optional<std::string>{"\t\n\u3000"}}) {
        EXPECT_EQ(acq::validate_resume_binding(value, "checkpoint path").error(), missing);
    }
    // An accepted value comes back with its outer spaces, which may be part of a real file name.
    EXPECT_EQ(acq::validate_resume_binding(" /w/m.json ", "checkpoint path"), " /w/m.json ");
}

TEST_F(Artifacts, ACompletedImageMustBeReadOnlyAndAgreeWithItsCheckpointAndCatalog) {
    const catalog::JobSummary job = completed_job();
    EXPECT_EQ(acq::validate_completed_artifacts(job, image, map_path), (acq::CompletedImage{image, 4'096}));
    // Starts from the job alone: the paths come from its binding, and the destination is captured
    // from the host, so it can be compared with the identity the fixture holds.
    auto completed = acq::validate_completed_acquisition(machine.host, job);
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(completed->unreadable_bytes, 4'096u);
    EXPECT_EQ(completed->destination, workspace_identity);

    const std::string accounting = "The completed acquisition image, checkpoint, and catalog accounting do not match";
    struct Case {
        const char* name;
        std::function<void(catalog::JobSummary&)> change;
        std::string refusal;
    };
    // Each row changes one catalog field in a copy of a valid job while the files stay as they
    // are, so the refusal can be traced to that field. Disagreements in accounting, fingerprint
    // and medium share one message; identity and capacity have their own.
    const Case cases[] = {
        {"pending absent", [](auto& j) { j.acquisition_progress.pending_bytes.reset(); }, accounting},
        {"recovered differs", [](auto& j) { j.acquisition_progress.recovered_bytes = 1; }, accounting},
        {"foreign fingerprint", [](auto& j) { j.acquisition_binding.source_fingerprint = "x"; }, accounting},
        {"other medium", [](auto& j) { j.source_identity.media_identity.reset(); }, accounting},
        {"identity missing", [](auto& j) { j.acquisition_binding.artifact_identity.reset(); },
         "The completed acquisition image identity is missing"},
        {"identity differs", [](auto& j) { j.acquisition_binding.artifact_identity = "unix:1:2"; },
         "The completed acquisition image was replaced"},
        {"capacity missing", [](auto& j) { j.acquisition_binding.source_capacity_bytes.reset(); },
         "The completed acquisition capacity is missing"},
        {"capacity differs", [](auto& j) { j.acquisition_binding.source_capacity_bytes = 512; },
         "The completed acquisition image length changed"},
    };
    for (const Case& c : cases) {
        catalog::JobSummary changed = job;
        c.change(changed);
        EXPECT_EQ(acq::validate_completed_artifacts(changed, image, map_path).error(), c.refusal) << c.name;
    }

    ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
    EXPECT_EQ(acq::validate_completed_artifacts(job, image, map_path).error(),
              "The completed acquisition image is no longer read-only");
    // Sealed again so that the checks below fail for their own reason and not for the mode.
    ASSERT_EQ(::chmod(image.c_str(), 0400), 0);

    catalog::JobSummary carved = job;
    // A job that already has a working output path is past the point of awaiting its first scan,
    // although its image and map are still valid.
    carved.working_output_path = workspace + "/out";
    EXPECT_EQ(acq::validate_completed_acquisition(machine.host, carved).error(),
              "This job does not have a completed source image awaiting its first recovery scan");
    catalog::JobSummary apart = job;
    // No file exists at this path, yet the refusal is about the parents: they are compared before
    // a missing map is reported.
    apart.acquisition_binding.map_path = root + "/" + acq::json_map_file_name("deep-1");
    EXPECT_EQ(acq::validate_completed_acquisition(machine.host, apart).error(),
              "The completed acquisition artifacts have different parents");

    // Comes last because it destroys the map that the earlier checks depend on.
    ASSERT_EQ(::unlink(map_path.c_str()), 0);
    EXPECT_EQ(acq::validate_completed_artifacts(job, image, map_path).error(),
              "The completed acquisition checkpoint is missing");
}

TEST_F(Artifacts, RemovalTakesTheImageTheMapAndOurOwnTemporariesOnly) {
    const catalog::JobSummary job = completed_job();
    const std::string map_name = acq::json_map_file_name("deep-1");
    // A temporary is recognised by its whole name: a dot, this job's map name, three decimal
    // numbers and the pending suffix. The numbers here are 4242, 1700000000000000000 and 7.
    const std::string ours = workspace + "/." + map_name + ".4242.1700000000000000000.7.pending";
    const std::string others[] = {
        workspace + "/." + map_name + ".4242.17.pending",           // two numbers
        workspace + "/." + map_name + ".4242.1x.7.pending",         // not decimal
        workspace + "/." + acq::json_map_file_name("deep-2") + ".1.2.3.pending",  // another job's
        workspace + "/notes.txt",
    };
    std::ofstream(ours) << "{";
    for (const std::string& other : others) std::ofstream(other) << "keep";
    // The name fits the pattern completely, with the numbers 1, 2 and 3, but a directory is not a
    // temporary file and must stay.
    const std::string shaped_directory = workspace + "/." + map_name + ".1.2.3.pending";
    fs::create_directories(shaped_directory);

    auto removed = acq::remove_acquisition_artifacts(machine.host, job);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(present(image));
    EXPECT_FALSE(present(map_path));
    EXPECT_FALSE(present(ours));
    for (const std::string& other : others) EXPECT_TRUE(present(other)) << other;
    EXPECT_TRUE(present(shaped_directory));

    // A removal that stopped after both were gone, before its sweep: the retry still sweeps.
    std::ofstream(ours) << "{";
    // The job still names an image and a map that no longer exist. That must count as a removal
    // already under way and not as an error.
    auto retried = acq::remove_acquisition_artifacts(machine.host, job);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_FALSE(present(ours));
    for (const std::string& other : others) EXPECT_TRUE(present(other)) << other;

    // Both already gone: nothing to verify, nothing to do.
    machine.tools->calls.clear();
    EXPECT_TRUE(acq::remove_acquisition_artifacts(machine.host, job));
    EXPECT_TRUE(machine.tools->calls.empty()) << "no capture without artifacts";
}

TEST_F(Artifacts, AnImageSwappedInAfterItsChecksSurvivesTheRemoval) {
    // How many tool calls a whole removal makes: its last one verifies the workspace for the map,
    // after the image's identity was taken and before anything is unlinked.
    machine.tools->calls.clear();
    // A rehearsal on a first job, run only to count the calls. It holds for the second job as long
    // as both removals make the same sequence of calls. It also frees the image and map names so
    // that completed_job() can create them again.
    ASSERT_TRUE(acq::remove_acquisition_artifacts(machine.host, completed_job()));
    const std::size_t last_call = machine.tools->calls.size();

    const catalog::JobSummary job = completed_job();
    // Counting has to start from nothing again, or the size would pass last_call before the second
    // removal began.
    machine.tools->calls.clear();
    machine.tools->on_call = [&](const std::string&) {
        if (machine.tools->calls.size() != last_call) return;
        // Renaming instead of deleting keeps the checked image alive, so the file written in its
        // place cannot be given the same inode number.
        fs::rename(image, root + "/checked.img");
        std::ofstream(image) << "not the job's";
    };
    auto refused = acq::remove_acquisition_artifacts(machine.host, job);
    // The hook refers to locals of this test, so it is taken off before an assertion can return
    // and leave it dangling.
    machine.tools->on_call = nullptr;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The acquisition image was replaced and will not be removed");
    std::ifstream in(image);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the job's");
    // The map survives too, so the refusal came before either file was unlinked.
    EXPECT_TRUE(present(map_path));
}

TEST_F(Artifacts, RemovalRefusesAnythingNotProvablyTheJobsOwn) {
    struct Case {
        const char* name;
        // Receives the fixture and the job, so a row can damage the files on disk or the catalog
        // record.
        std::function<void(Artifacts&, catalog::JobSummary&)> change;
        std::string refusal;
    };
    const Case cases[] = {
        {"remount record",
         [](Artifacts& t, auto&) { std::ofstream(t.workspace + "/" + acq::restore_record_file_name("deep-1")) << "{}"; },
         "This job still has a protected source-mount restoration record. Reconnect the exact source and resume once "
         "so Oskavel can restore it before removing the job"},
        {"image replaced by a copy",
         [](Artifacts& t, auto&) {
             // Yields the same bytes at the same path under a new inode, so content and name agree
             // and only the identity differs.
             fs::copy_file(t.image, t.image + ".copy");
             fs::rename(t.image + ".copy", t.image);
         },
         "The acquisition image was replaced and will not be removed"},
        {"image is a link",
         [](Artifacts& t, auto&) {
             // The link leads to the genuine image. Following it would find the right identity, so
             // the refusal must come from looking at the link itself.
             fs::rename(t.image, t.root + "/real.img");
             fs::create_symlink(t.root + "/real.img", t.image);
         },
         "The acquisition image is not a safe regular file"},
        {"map of another image",
         [](Artifacts& t, auto&) {
             // The outer value() unwraps the load result and the inner one the map that may be
             // absent. What is saved again is a well-formed map that names another image.
             auto map = core::FileAcquisitionMapStore(t.map_path).load().value().value();
             map.destination.artifact_id = "unix:1:2";
             ASSERT_TRUE(core::FileAcquisitionMapStore(t.map_path).save(map));
         },
         "The acquisition checkpoint no longer matches its catalog binding and will not be removed"},
        {"map unreadable",
         [](Artifacts& t, auto&) { std::ofstream(t.map_path, std::ios::trunc) << "{not json"; },
         "Could not validate the acquisition checkpoint: acquisition map is not valid JSON"},
        {"map path missing", [](Artifacts&, auto& j) { j.acquisition_binding.map_path.reset(); },
         "The acquisition checkpoint path is missing"},
        {"apart", [](Artifacts& t, auto& j) { j.acquisition_binding.map_path = t.root + "/m.json"; },
         "The acquisition artifacts do not share one verified directory"},
        {"fingerprint missing", [](Artifacts&, auto& j) { j.acquisition_binding.source_fingerprint.reset(); },
         "The acquisition source fingerprint is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts every row from an empty directory. The file real.img lies outside it and is
        // removed separately.
        fs::remove_all(workspace);
        fs::create_directories(workspace);
        fs::remove(root + "/real.img");
        // The directory was made anew, so the identity held by the fixture may no longer describe
        // it and is taken again.
        auto captured = destinations::capture_recovery_destination_identity(machine.host, workspace);
        ASSERT_TRUE(captured);
        workspace_identity = *captured;
        catalog::JobSummary job = completed_job();
        c.change(*this, job);
        auto refused = acq::remove_acquisition_artifacts(machine.host, job);
        ASSERT_FALSE(refused);
        // Compares the start of the message only, because a refusal may carry further detail after
        // the text listed.
        EXPECT_EQ(refused.error().text().substr(0, c.refusal.size()), c.refusal);
        // These are the fixture's own paths, so they hold even in the rows where the job's binding
        // was changed. In the link row it is the link that has to be present.
        EXPECT_TRUE(present(image));
        EXPECT_TRUE(present(map_path));
    }
}

}  // namespace
