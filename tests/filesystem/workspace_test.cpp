/*
 * Checks how a catalog row leads to the directory holding its analysis, and how that row changes
 * when the user selects another workspace. The first tests feed hand-built rows and small
 * directory trees to the path checks and compare results and refusal texts. The later ones open a
 * real catalog in a temporary folder, save a reselected workspace through it and read the row and
 * the analysis cache back. Poisoned locks show which calls need the catalog or the cache, so the
 * order of steps inside those tests matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "domain/catalog/catalog.hpp"
#include "domain/filesystem/analysis.hpp"
#include "domain/filesystem/workspace.hpp"
#include "page/commands/results.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
using oskavel_desktop::catalog::JobSummary;
using namespace filesystem_tests;

// Sets only what the checks under test read; a nullopt working path stands for a row that never
// recorded a workspace.
JobSummary job(std::string kind, std::optional<std::string> working) {
    JobSummary summary;
    summary.id = "filesystem-1";
    summary.source_kind = std::move(kind);
    summary.working_output_path = std::move(working);
    return summary;
}

TEST(AnalysisRoot, ByKindWithItsTextsInOrder) {
    oskavel_tests::TempDir dir;
    const std::string workspace = dir.mkdirs("workspace");
    const std::string real = dir.mkdirs("real");
    // The two links differ in place: "linked" is itself the last component of a saved path, while
    // "parent-link" sits above it. With the second, the last component is a real directory, yet
    // the path resolves to another name, so it gets the refusal about identity instead.
    ASSERT_EQ(::symlink(real.c_str(), dir.file("linked").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("parent-link").c_str()), 0);
    const std::string file = dir.write("file", "x");
    struct Case {
        JobSummary job;
        std::expected<std::string, std::string> root;
    };
    // The first row expects "missing-jobs" back although nothing created it: the plain kind takes
    // the given jobs directory without looking at the disk. The third shows normalising, as
    // "workspace/" comes back as "workspace".
    const Case cases[] = {
        {job("filesystem", std::nullopt), dir.file("missing-jobs")},
        {job("filesystem-device", workspace), workspace},
        {job("filesystem-image", workspace + "/"), workspace},
        {job("scan", workspace), std::unexpected("The catalog job is not a filesystem analysis")},
        {job("filesystem-device", std::nullopt),
         std::unexpected("The external analysis workspace is missing; run filesystem analysis again")},
        {job("filesystem-device", "relative"), std::unexpected("The saved live-device analysis workspace is invalid")},
        {job("filesystem-device", dir.file("linked")),
         std::unexpected("The saved live-device analysis workspace is not a safe directory")},
        {job("filesystem-device", file), std::unexpected("The saved live-device analysis workspace is not a safe directory")},
        {job("filesystem-device", dir.file("parent-link") + "/workspace"),
         std::unexpected("The saved live-device analysis workspace changed identity; run analysis again")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::analysis_root_for_job(dir.file("missing-jobs"), c.job), c.root)
            << c.job.source_kind << " " << c.job.working_output_path.value_or("-");
    }
    // Only the start of the text is compared here, because the reason for the failed lookup
    // follows the colon.
    auto gone = fs::analysis_root_for_job("", job("filesystem-device", dir.file("gone")));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().text().starts_with("The external analysis workspace is unavailable; reconnect it before recovery: "));
}

TEST(AnalysisJobDirectory, ResolvesInsideTheRootOnly) {
    oskavel_tests::TempDir dir;
    const std::string root = dir.mkdirs("root");
    const std::string job_dir = dir.mkdirs("root/filesystem-1");
    dir.mkdirs("root/filesystem-2-target");
    // The link's target is a real directory inside the same root, so the refusal expected for
    // filesystem-2 is about the link itself and not about leaving the root.
    ASSERT_EQ(::symlink(dir.file("root/filesystem-2-target").c_str(), dir.file("root/filesystem-2").c_str()), 0);
    dir.write("root/filesystem-3", "file");
    const std::string file_root = dir.write("file-root", "x");
    struct Case {
        std::string root;
        std::string job_id;
        std::string result;  // the directory, or the start of the refusal
        bool ok;
    };
    // The two long names pin the length limit: 129 characters are refused as an id, while 128 get
    // past that check and fail on the missing root instead. The doubled slash after the root must
    // not appear in the result.
    const Case cases[] = {
        {root, "filesystem-1", job_dir, true},
        {root + "//", "filesystem-1", job_dir, true},
        {root, "", "The filesystem analysis job id is invalid", false},
        {root, std::string(129, 'a'), "The filesystem analysis job id is invalid", false},
        {root, "..", "The filesystem analysis job id is invalid", false},
        {root, "a/b", "The filesystem analysis job id is invalid", false},
        {dir.file("missing"), std::string(128, 'a'), "Could not resolve the recovery work directory: ", false},
        {file_root, "filesystem-1", "The recovery work root is not a directory", false},
        {root, "filesystem-9", "Could not inspect the filesystem-analysis directory: ", false},
        {root, "filesystem-2", "The filesystem-analysis directory is not a safe directory", false},
        {root, "filesystem-3", "The filesystem-analysis directory is not a safe directory", false},
    };
    for (const auto& c : cases) {
        auto resolved = fs::validated_analysis_job_directory(c.root, c.job_id);
        if (c.ok) {
            ASSERT_TRUE(resolved) << c.job_id << ": " << resolved.error();
            EXPECT_EQ(*resolved, c.result);
        } else {
            ASSERT_FALSE(resolved) << c.job_id;
            EXPECT_TRUE(resolved.error().text().starts_with(c.result)) << c.job_id << ": " << resolved.error();
        }
    }
}

TEST(CompletedAnalysisJob, OnlyReadyFilesystemJobs) {
    const std::string refusal = "Only a completed filesystem analysis can be used for undelete; run analysis again";
    for (const char* kind : {"filesystem", "filesystem-device", "filesystem-image", "scan"}) {
        auto summary = job(kind, std::nullopt);
        summary.status = oskavel_desktop::catalog::JobStatus::Ready;
        // Being ready is not enough: the scan row has the same status as the others and is still
        // refused.
        EXPECT_EQ(fs::validate_completed_analysis_job(summary).has_value(), std::string_view(kind) != "scan") << kind;
        summary.status = oskavel_desktop::catalog::JobStatus::Failed;
        EXPECT_EQ(fs::validate_completed_analysis_job(summary).error(), refusal) << kind;
    }
}

TEST(WorkspaceRefusal, CarriesItsCodeAndTheMessageAlone) {
    EXPECT_EQ(fs::workspace_unavailable("Reconnect it").record(),
              oskavel_desktop::errors::FrontendError("workspaceUnavailable", "Reconnect it", true));
}

// The fingerprint is filled in by hand instead of being captured, so no such device has to exist.
fs::StoredFilesystemAnalysis analysis() {
    fs::AnalysisSourceFingerprint fp;
    fp.canonical_path = "/dev/loop1";
    fp.size = 1 << 20;
    fp.sample_sha256 = std::string(64, 'a');
    return fs::StoredFilesystemAnalysis::unvalidated(std::move(fp), {candidate()});
}

TEST(ReselectedWorkspace, SavesOnlyAChangedPathAndAlwaysCaches) {
    oskavel_tests::TempDir dir;
    auto state = oskavel_tests::open_state(dir.path());
    const std::string workspace = dir.mkdirs("workspace");
    std::string job_id;
    {
        auto catalog = state.catalog->lock();
        auto created = (*catalog)->create_job({"filesystem-1", "macos:device:disk3", "filesystem-device"});
        ASSERT_TRUE(created);
        job_id = created->id;
        // Both paths are set so that the test can tell a replaced working path from a final path
        // that must survive the change.
        ASSERT_TRUE((*catalog)->set_output_paths(job_id, std::string("/old"), std::string("/final")));
    }
    // The guard is released when the lambda returns, so current() can be an argument of a call
    // that locks the catalog itself.
    auto current = [&] {
        auto catalog = state.catalog->lock();
        return **(*catalog)->get_job(job_id);
    };
    ASSERT_TRUE(fs::persist_device_analysis_workspace(state, current(), workspace, analysis()));
    EXPECT_EQ(current().working_output_path, workspace);
    EXPECT_EQ(current().final_output_path, "/final");
    EXPECT_TRUE((*state.filesystem_analyses->lock())->contains(job_id));

    // The saved path again: the catalog is not touched (a poisoned catalog would fail otherwise).
    const JobSummary saved = current();
    // The row was copied into saved first, because current() cannot read the catalog from here on.
    oskavel_tests::poison(*state.catalog);
    (*state.filesystem_analyses->lock())->clear();
    ASSERT_TRUE(fs::persist_device_analysis_workspace(state, saved, workspace, analysis()));
    // The cache was emptied after the first save, so this entry can only come from the second one.
    EXPECT_TRUE((*state.filesystem_analyses->lock())->contains(job_id));
    EXPECT_EQ(fs::persist_device_analysis_workspace(state, saved, workspace + "-other", analysis()).error(),
              "Recovery catalog is unavailable");
    // The byte 0xff never occurs in UTF-8. The catalog is already poisoned, so getting this text
    // and not the one above shows that the path is checked before the catalog is needed.
    EXPECT_EQ(fs::persist_device_analysis_workspace(state, saved, "/bad\xff", analysis()).error(),
              "The reselected workspace path is not valid Unicode");

    // A poisoned cache leaves the analysis uncached and still succeeds.
    oskavel_tests::poison(*state.filesystem_analyses);
    EXPECT_TRUE(fs::persist_device_analysis_workspace(state, saved, workspace, analysis()));
}

// A row of an earlier version names its disk by an opaque identifier; once the record known to
// belong to it is read, history names the disk by the record's node, and the row still matches it.
TEST(ReselectedWorkspace, AnEarlierRowTakesTheNodeOfItsRecord) {
    oskavel_tests::TempDir dir;
    auto state = oskavel_tests::open_state(dir.path());
    const std::string workspace = dir.mkdirs("workspace");
    const std::string device_id = "macos:device:0123456789abcdef0123456789abcdef";
    {
        auto catalog = state.catalog->lock();
        ASSERT_TRUE((*catalog)->create_job({"filesystem-1", device_id, "filesystem-device"}));
        // The identity and the size repeat those of the records built by of_disk, so the row and
        // the record describe the same medium.
        ASSERT_TRUE((*catalog)->set_source_media_identity("filesystem-1", std::string(64, 'c'), 1 << 20));
        ASSERT_TRUE((*catalog)->set_status("filesystem-1", oskavel_desktop::catalog::JobStatus::Ready, std::nullopt));
    }
    // Records made here differ in their node alone; volume id, media identity and size stay equal.
    auto of_disk = [&](std::string node) {
        fs::AnalysisSourceFingerprint fp = analysis().fingerprint();
        fp.canonical_path = std::move(node);
        fp.source_kind = fs::PrivilegedSourceKind::PhysicalDevice;
        fp.volume_id = device_id;
        fp.media_identity = std::string(64, 'c');
        return fs::StoredFilesystemAnalysis::unvalidated(std::move(fp), {candidate()});
    };
    // Reads the row the way history does; a failed listing yields an empty summary, so the
    // comparisons fail instead of dereferencing nothing.
    auto listed = [&] {
        auto jobs = oskavel_desktop::commands::results::list_scan_jobs(state, std::nullopt);
        EXPECT_TRUE(jobs && jobs->size() == 1u);
        return jobs ? jobs->front() : JobSummary{};
    };
    const JobSummary earlier = listed();
    ASSERT_EQ(earlier.source_path, device_id);
    // The row holds the identifier and the record's path is /dev/loop1, so this match cannot rest
    // on the node.
    ASSERT_TRUE(fs::validate_analysis_record_against_job(of_disk("/dev/loop1"), earlier));

    ASSERT_TRUE(fs::persist_device_analysis_workspace(state, earlier, workspace, of_disk("/dev/loop1")));
    const JobSummary named = listed();
    EXPECT_EQ(named.source_path, "/dev/loop1");
    EXPECT_NE(oskavel_desktop::catalog::job_summary_json(named).find(R"("sourcePath":"/dev/loop1")"), std::string::npos);
    EXPECT_TRUE(fs::validate_analysis_record_against_job(of_disk("/dev/loop1"), named));
    // The same volume id and media identity no longer suffice once the row carries a node.
    EXPECT_FALSE(fs::validate_analysis_record_against_job(of_disk("/dev/loop2"), named)) << "another disk's record";

    // A named row keeps its name.
    ASSERT_TRUE(fs::persist_device_analysis_workspace(state, named, workspace + "-other", of_disk("/dev/loop2")));
    // The save with the loop2 record succeeded, yet the source path stays: only a row still named
    // by its identifier takes a node.
    EXPECT_EQ(listed().source_path, "/dev/loop1");
}

}  // namespace
