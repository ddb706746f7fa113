/*
 * Checks how the PhotoRec and TestDisk executables are located and how a packaged engine is sealed
 * before it runs. Discovery is tried against scripts in temporary directories, through an explicit
 * path, packaged directories and a PATH string, comparing both the chosen file and the error text.
 * The sealing test replaces the memory-file call and the effective user, then runs whatever engine
 * is accepted to see its output.
 */
#include "engines/photorec/sidecar.hpp"
#include "engines/testdisk/sidecar.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/process.hpp"
#include "domain/packaged_engines.hpp"
#include "support/app_fixture.hpp"
#include "support/engine_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace photorec = oskavel_core::engines::photorec;
namespace testdisk = oskavel_core::engines::testdisk;
using oskavel_core::engines::ExecutableOrigin;
using oskavel_tests::TempDir;
using oskavel_tests::engine_fixtures::write_script;

using oskavel_tests::engine_fixtures::canonical;

// The options are the packaged directories, the explicit path and whether PATH is searched. A
// packaged engine is present throughout, so a fallback from a bad explicit path would show up as a
// success.
TEST(EngineDiscovery, AnExplicitPathIsTheOnlyCandidate) {
    TempDir dir;
    const std::string engine = write_script(dir.file("engine"), "exit 0");
    const std::string packaged = dir.mkdirs("packaged");
    write_script(packaged + "/photorec", "exit 0");
    ::symlink(engine.c_str(), dir.file("link").c_str());

    // The link is resolved: the result carries the path of the script it points to, not that of
    // the link.
    auto linked = photorec::discover_photorec({{packaged}, dir.file("link"), true});
    ASSERT_TRUE(linked) << linked.error().text();
    EXPECT_EQ(linked->path, canonical(engine));
    EXPECT_EQ(linked->origin, ExecutableOrigin::Explicit);

    // A directory given explicitly fails even though a packaged engine exists.
    auto directory = photorec::discover_photorec({{packaged}, dir.path(), true});
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text(),
              "invalid PhotoRec executable \"" + canonical(dir.path()) + "\": path is not a regular file");

    // A path that cannot be resolved gives the system's error, a different failure from the
    // refused directory above.
    auto missing = photorec::discover_photorec({{}, dir.file("missing"), false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "failed to resolve PhotoRec executable at \"" + dir.file("missing") +
                                          "\": No such file or directory (os error 2)");

    auto relative = photorec::discover_photorec({{packaged}, "bin/photorec", false});
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text(), "the explicit PhotoRec path must be absolute");
}

TEST(EngineDiscovery, ValidatesModeBitsOnly) {
    TempDir dir;
    // Mode 0100 sets a single execute bit and no read bit, and that is enough to pass. Mode 0644
    // below has no execute bit and is refused.
    const std::string owner_only = write_script(dir.file("owner"), "exit 0");
    ::chmod(owner_only.c_str(), 0100);
    EXPECT_TRUE(photorec::validate_executable(owner_only, ExecutableOrigin::Packaged));
    const std::string plain = write_script(dir.file("plain"), "exit 0");
    ::chmod(plain.c_str(), 0644);
    auto refused = photorec::validate_executable(plain, ExecutableOrigin::Packaged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid PhotoRec executable \"" + canonical(plain) +
                                          "\": file does not have an executable permission bit");
}

// Covers the order of names within one entry, entries that are files, relative entries and the
// list of paths reported after a failed search.
TEST(EngineDiscovery, SearchesPackagedDirectoriesInOrder) {
    TempDir dir;
    const std::string empty = dir.mkdirs("empty");
    const std::string nested = dir.mkdirs("nested/bin");
    write_script(nested + "/photorec_static", "exit 0");
    write_script(dir.file("nested/photorec_static"), "exit 0");
    ::chmod(dir.file("nested/photorec_static").c_str(), 0644);  // tried before bin/, refused

    // The first entry holds nothing. In the second, photorec and bin/photorec are missing and
    // photorec_static has mode 0644, so the fourth name, bin/photorec_static, wins. An unusable
    // candidate is passed over here, whereas an explicit path would fail.
    auto found = photorec::discover_photorec({{empty, dir.file("nested")}, std::nullopt, false}, std::nullopt);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->path, canonical(nested + "/photorec_static"));
    EXPECT_EQ(found->origin, ExecutableOrigin::Packaged);

    // A packaged entry that is a file is the only candidate of its entry.
    const std::string file_entry = write_script(dir.file("direct"), "exit 0");
    auto direct = photorec::discover_photorec({{file_entry}, std::nullopt, false}, std::nullopt);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->path, canonical(file_entry));
    ::chmod(file_entry.c_str(), 0644);
    // Without its execute bit the file is skipped, and the error lists the entry itself with no
    // engine name appended.
    auto skipped = photorec::discover_photorec({{file_entry}, std::nullopt, false}, std::nullopt);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().text(), "PhotoRec executable was not found (checked " + file_entry + ")");

    // A relative entry ends the search with its own text, not "not found".
    auto relative = photorec::discover_photorec({{empty, "tools"}, std::nullopt, true}, "/usr/bin");
    // The search fails although PATH searching is on and a directory is given for it, so a bad
    // packaged entry is not covered up by a later source.
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text(), "bundled PhotoRec directory must be absolute: tools");

    auto none = photorec::discover_photorec({{empty}, std::nullopt, false}, std::nullopt);
    ASSERT_FALSE(none);
    const auto* not_found = none.error().as<photorec::PhotoRecError::NotFound>();
    // Stops the test before a null pointer would be read. The list below also fixes the order: the
    // plain name is tried in the directory and its bin, then the static name in both.
    ASSERT_NE(not_found, nullptr);
    EXPECT_EQ(not_found->tried, (std::vector<std::string>{empty + "/photorec", empty + "/bin/photorec",
                                                         empty + "/photorec_static", empty + "/bin/photorec_static"}));
}

TEST(EngineDiscovery, SearchesPathOnlyWhenAsked) {
    TempDir dir;
    const std::string a = dir.mkdirs("a");
    const std::string b = dir.mkdirs("b");
    // Splits into a, an empty entry, "tools" and b. An empty PATH entry traditionally means the
    // current directory; here it and the relative one are dropped without an error, so only a and
    // b appear in the tried list. PATH directories get no bin subdirectory either.
    const std::string path = a + "::tools:" + b;
    auto none = photorec::discover_photorec({{}, std::nullopt, true}, path);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().as<photorec::PhotoRecError::NotFound>()->tried,
              (std::vector<std::string>{a + "/photorec", a + "/photorec_static", b + "/photorec", b + "/photorec_static"}));

    write_script(b + "/photorec", "exit 0");
    auto found = photorec::discover_photorec({{}, std::nullopt, true}, path);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->origin, ExecutableOrigin::PathSearch);
    // The engine now exists in b, yet with the flag off PATH is left alone and the error has no
    // "checked" list. With the flag on but no PATH value, the search below fails as well.
    auto not_asked = photorec::discover_photorec({{}, std::nullopt, false}, path);
    ASSERT_FALSE(not_asked);
    EXPECT_EQ(not_asked.error().text(), "PhotoRec executable was not found");
    EXPECT_FALSE(photorec::discover_photorec({{}, std::nullopt, true}, std::nullopt));
}

TEST(EngineDiscovery, TestDiskHasItsOwnNamesAndTexts) {
    TempDir dir;
    const std::string packaged = dir.mkdirs("packaged");
    write_script(packaged + "/testdisk", "exit 0");
    auto found = testdisk::TestDiskSidecar::discover({{packaged}, std::nullopt, false});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->executable().path, canonical(packaged + "/testdisk"));

    // Each result is computed while the table is built, so the files must already be in place. The
    // PATH case searches the temporary directory itself, where nothing matches because the script
    // lies one level down in packaged.
    const std::vector<std::pair<testdisk::TestDiskResult<testdisk::TestDiskExecutable>, std::string>> cases = {
        {testdisk::discover_testdisk({{}, "rel", false}), "the explicit TestDisk path must be absolute"},
        {testdisk::discover_testdisk({{"rel"}, std::nullopt, false}), "bundled TestDisk directory must be absolute: rel"},
        {testdisk::discover_testdisk({{}, std::nullopt, true}, dir.path()),
         "TestDisk executable was not found (checked " + dir.path() + "/testdisk, " + dir.path() + "/testdisk_static)"},
        {testdisk::discover_testdisk({{}, packaged, false}),
         "invalid TestDisk executable \"" + canonical(packaged) + "\": path is not a regular file"},
        {testdisk::discover_testdisk({{}, dir.file("gone"), false}),
         "failed to resolve TestDisk executable at \"" + dir.file("gone") + "\": No such file or directory (os error 2)"},
    };
    for (const auto& [result, text] : cases) {
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().text(), text);
    }
}

// Without a sealed copy the packaged engine could only run from its own file, which whoever may
// write it could rewrite between the digest check and the run: that happens only for a user whom
// no one else can hand code that way, never for root.
TEST(PackagedEngineSealing, WithoutASealedCopyOnlyTheFilesOwnUserRunsIt) {
    namespace packaged = oskavel_desktop::packaged_engines;
    // Giving files to users 1000 and 2000 needs root, so other users skip the whole test.
    if (::geteuid() != 0) GTEST_SKIP() << "the cases need files of other owners";
    TempDir dir;
    const std::string packaged_bytes = "#!/bin/sh\necho packaged\n";
    // Taken from the same bytes that the case files receive, so a refusal in the table comes from
    // ownership or mode and not from a digest mismatch.
    const std::string digest = oskavel_core::base::digest::hex_lower(oskavel_core::base::digest::sha256(packaged_bytes));
    // Stands in for a failed memory-file creation. The errno set here must survive until the
    // refusal is worded, as the text checked further down ends up with "Too many open files (os
    // error 24)".
    const packaged::SealingSeams no_memory_file_for = {.make_memory_file = [] {
        errno = EMFILE;
        return -1;
    }};
    // Only the user ID that the sealing code is told about changes; this helper does not switch
    // the test process to that user.
    const auto seams = [&](uid_t user) {
        packaged::SealingSeams made = no_memory_file_for;
        made.effective_uid = user;
        return made;
    };
    using Kind = packaged::EngineRefusal::Kind;
    // Running from the file is accepted when the user is not root, the owner is that user or root,
    // and neither group nor others may write. For example, 0775 is refused even for the user's own
    // file, because its group could rewrite it.
    const struct {
        const char* name;
        uid_t user;   // whom the engine would run as
        uid_t owner;  // the file's
        mode_t mode;
        std::optional<Kind> refused;  // none: runs from the opened file
    } cases[] = {
        {"root-runs", 0, 0, 0755, Kind::CannotSeal},
        {"users-own", 1000, 1000, 0755, std::nullopt},
        {"roots-for-a-user", 1000, 0, 0755, std::nullopt},
        {"another-users", 1000, 2000, 0755, Kind::CannotSeal},
        {"group-writable", 1000, 1000, 0775, Kind::CannotSeal},
        {"world-writable", 1000, 0, 0757, Kind::CannotSeal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        oskavel_tests::write_file(path, packaged_bytes, c.mode);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        // chmod ignores the umask, so the write bits under test are set exactly. A umask of 022
        // applied at creation would turn 0775 into 0755 and spoil the group-writable case.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        auto engine = packaged::seal_engine(path, digest, seams(c.user));
        if (c.refused) {
            ASSERT_FALSE(engine);
            EXPECT_EQ(engine.error().kind, *c.refused);
            // A sealing refusal is shown in its own words, not replaced by the fallback text.
            EXPECT_EQ(packaged::refusal_text(engine.error(), "unavailable"), engine.error().text);
            continue;
        }
        ASSERT_TRUE(engine) << engine.error().text;
        oskavel_core::base::process::Command command;
        command.program = engine->launch_path();
        const auto ran = oskavel_core::base::process::run(command);
        ASSERT_TRUE(ran) << ran.error().message;
        // The output shows that the launch path leads to the packaged script.
        EXPECT_EQ(ran->stdout_bytes, "packaged\n");
    }

    // The lookup passes the reason on when no other candidate verifies; other bytes are simply not
    // the engine, sealed or not.
    const std::string other = dir.file("other");
    oskavel_tests::write_file(other, "#!/bin/sh\necho other\n", 0755);
    // The first candidate has the wrong digest, the second matches but cannot be sealed, and the
    // third does not exist. The second one's reason must outlast the later miss.
    const std::vector<std::string> candidates = {other, dir.file("root-runs"), dir.file("missing")};
    auto found = packaged::seal_first_engine(candidates, digest, seams(0));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text,
              "Could not make a sealed private copy of the packaged engine " + dir.file("root-runs") +
                  " (Too many open files (os error 24)), and the administrator side does not run it from its file, "
                  "which its owner could change after it was checked. Close other programs, then try again");
    // The memory file fails here too, but with no candidate matching the digest the outcome is
    // NotFound, for which the caller's fallback text is used.
    auto wrong = packaged::seal_first_engine(std::vector<std::string>{other}, digest, seams(0));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Kind::NotFound);
    EXPECT_EQ(packaged::refusal_text(wrong.error(), "unavailable"), "unavailable");
    // With its memory file, root runs the sealed copy of the very same file.
    EXPECT_TRUE(packaged::seal_first_engine(candidates, digest, {.effective_uid = 0}));
}

}  // namespace
