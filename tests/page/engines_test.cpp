/*
 * Exercises how packaged photorec and testdisk binaries are located, checked and launched.
 * Candidate paths are built from an app's directories, each candidate is compared with an expected
 * SHA-256 digest, and the first match becomes an engine object that can be run through its launch
 * path. Most tests build their own files in a temporary directory and compute the expected digest
 * from the same literal bytes, so they need no real engine. The last test runs the copies in the
 * build directory and is skipped when the build has no digest for them.
 */
#include "domain/packaged_engines.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/digest.hpp"
#include "base/process.hpp"
#include "generated/oskavel_build_config.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/unopened_nodes.hpp"

namespace {

namespace engines = oskavel_desktop::packaged_engines;
namespace digest = oskavel_core::base::digest;
namespace process = oskavel_core::base::process;
using oskavel_tests::TempDir;
using oskavel_tests::write_file;

// Returns 64 lowercase hex digits, the form that file_matches_sha256 compares against.
std::string sha_hex(std::string_view bytes) { return digest::hex_lower(digest::sha256(bytes)); }

// mkdir creates one level only, so a parent must be listed before its child. A failed assertion
// returns from this helper alone; the calling test carries on.
void make_dirs(const TempDir& root, std::initializer_list<const char*> dirs) {
    for (const char* dir : dirs) ASSERT_EQ(::mkdir(root.file(dir).c_str(), 0755), 0) << dir;
}

// The paths are compared as text, so /R and /B need not exist. Order is part of the contract
// because the first match wins: under /R, photorec looks in engines before resources/engines,
// while testdisk does the reverse.
TEST(EngineCandidates, FollowTheSearchOrderAndLeaveOutUnknownDirectories) {
    auto sink = std::make_shared<oskavel_tests::RecordingSink>();
    const auto both = oskavel_tests::make_app(sink, {"/R", "/B"});
    EXPECT_EQ(engines::photorec_candidates(both),
              (std::vector<std::string>{"/R/engines/photorec", "/R/engines/macos/photorec",
                                        "/R/resources/engines/photorec", "/R/resources/engines/macos/photorec",
                                        "/B/resources/engines/photorec", "/B/resources/engines/macos/photorec"}));
    EXPECT_EQ(engines::testdisk_candidates(both),
              (std::vector<std::string>{"/R/resources/engines/macos/testdisk", "/R/engines/macos/testdisk",
                                        "/B/resources/engines/macos/testdisk"}));
    // Without the first directory its entries vanish rather than turning into paths with an empty
    // prefix: photorec drops from six candidates to two, testdisk from three to one.
    const auto build_only = oskavel_tests::make_app(sink, {std::nullopt, "/B"});
    EXPECT_EQ(engines::photorec_candidates(build_only),
              (std::vector<std::string>{"/B/resources/engines/photorec", "/B/resources/engines/macos/photorec"}));
    EXPECT_EQ(engines::testdisk_candidates(build_only), (std::vector<std::string>{"/B/resources/engines/macos/testdisk"}));
}

TEST(FileMatchesSha256, ComparesTheExactLowercaseDigest) {
    TempDir dir;
    write_file(dir.file("engine"), "packaged bytes");
    write_file(dir.file("empty"), "");
    const std::string right = sha_hex("packaged bytes");
    std::string upper = right;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_TRUE(engines::file_matches_sha256(dir.file("engine"), right));
    EXPECT_FALSE(engines::file_matches_sha256(dir.file("engine"), upper));
    // 63 and 65 digits: neither a prefix of the right digest nor the digest with a digit appended
    // may pass.
    EXPECT_FALSE(engines::file_matches_sha256(dir.file("engine"), right.substr(0, 63)));
    EXPECT_FALSE(engines::file_matches_sha256(dir.file("engine"), right + "0"));
    EXPECT_FALSE(engines::file_matches_sha256(dir.file("engine"), ""));
    EXPECT_FALSE(engines::file_matches_sha256(dir.file("missing"), right));
    // The digest of empty input is used on purpose here: if a failed read were taken for end of
    // file, the directory would hash as zero bytes and match.
    EXPECT_FALSE(engines::file_matches_sha256(dir.path(), sha_hex("")) ) << "a directory fails its first read";
    // An empty file is hashed and matches only the digest of empty input.
    EXPECT_TRUE(engines::file_matches_sha256(dir.file("empty"), sha_hex("")));
    EXPECT_FALSE(engines::file_matches_sha256(dir.file("empty"), right));
}

// Each directory holds one kind of candidate, and a/engine is left missing at first. The search
// must get past five unusable entries, a to e, before it reaches the link in f.
TEST(FindEngine, SkipsWhatIsNotTheVerifiedFileAndReportsTheCandidatePath) {
    TempDir r;
    make_dirs(r, {"a", "b", "c", "d", "e", "f"});
    const std::string good = "#!/bin/sh\necho packaged\n";
    write_file(r.file("good"), good, 0755);
    write_file(r.file("b/engine"), "#!/bin/sh\necho tampered\n", 0755);  // executable, wrong digest
    ASSERT_EQ(::mkdir((r.file("c/engine")).c_str(), 0755), 0);           // a directory
    ASSERT_EQ(::symlink((r.file("nowhere")).c_str(), (r.file("d/engine")).c_str()), 0);  // dangling
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo((r.file("e/engine")).c_str(), 0644), 0);                       // must not hang
    ASSERT_EQ(::symlink((r.file("good")).c_str(), (r.file("f/engine")).c_str()), 0);      // passes

    const std::vector<std::string> candidates = {r.file("a/engine"), r.file("b/engine"), r.file("c/engine"),
                                                 r.file("d/engine"), r.file("e/engine"), r.file("f/engine")};
    const auto found = engines::find_engine(candidates, sha_hex(good));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), r.file("f/engine")) << "the link's path, not its target's";

    // Now a/engine and f/engine both match, and the earlier one must win. Mode 0644 shows that
    // selection depends on the digest and not on permissions.
    write_file(r.file("a/engine"), good, 0644);  // right bytes: found first, execute bit or not
    EXPECT_EQ(engines::find_engine(candidates, sha_hex(good))->path(), r.file("a/engine"));
    EXPECT_FALSE(engines::find_engine(std::vector<std::string>{}, sha_hex(good)));
}

// The application follows links to its packaged copies but opens only a regular file: a FIFO, a
// socket, a device node or a directory at a candidate, or a link to one, is judged by its type and
// never opened. The null device would otherwise hash as empty input.
TEST(FindEngine, OpensOnlyARegularFile) {
    TempDir dir;
    oskavel_tests::UnopenedNodes nodes(dir);
    std::vector<std::string> candidates;
    // Every node is tried twice, directly and through a symlink, so a type check that looked only
    // at the link itself would be caught.
    for (const auto& node : nodes.special()) {
        candidates.push_back(node.path);
        candidates.push_back(dir.file("link to " + node.what));
        ASSERT_EQ(::symlink(node.path.c_str(), candidates.back().c_str()), 0);
    }
    for (const std::string& candidate : candidates) {
        EXPECT_EQ(nodes.bounded([&] { return engines::file_matches_sha256(candidate, sha_hex("")) ? "match" : "none"; }),
                  "none")
            << candidate;
    }
    EXPECT_EQ(nodes.bounded([&] { return engines::find_engine(candidates, sha_hex("")) ? "found" : "none"; }), "none");
    // A result of "none" can't tell a node that was skipped from one that was opened and then
    // rejected, so the opens are checked separately.
    EXPECT_EQ(nodes.opened(), std::vector<std::string>{});
}

TEST(VerifiedEngine, RunsTheBytesThatWereHashedEvenAfterTheFileIsReplaced) {
    TempDir dir;
    const std::string path = dir.file("engine");
    const std::string packaged = "#!/bin/sh\necho packaged\n";
    write_file(path, packaged, 0755);
    const auto engine = engines::verify_engine(path, sha_hex(packaged));
    ASSERT_TRUE(engine);

    // Replaced in place (same inode) and then swapped for another file altogether.
    write_file(path, "#!/bin/sh\necho swapped-in-place\n", 0755);
    // The two replacements cover different mistakes. Launching by the original path would print
    // swapped-by-rename, while keeping the original inode open would print swapped-in-place. Only
    // bytes captured at verification still print packaged.
    write_file(dir.file("other"), "#!/bin/sh\necho swapped-by-rename\n", 0755);
    ASSERT_EQ(::rename((dir.file("other")).c_str(), path.c_str()), 0);

    const auto copy = *engine;  // copies share the verified bytes
    process::Command command;
    // launch_path leads to the verified bytes, whereas path still reports where the engine was
    // found, which by now names a different file.
    command.program = copy.launch_path();
    const auto ran = process::run(command);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->stdout_bytes, "packaged\n");
    EXPECT_EQ(engine->path(), path);
    // Nothing in this process can write the verified copy.
    EXPECT_LT(::write(engine->descriptor(), "x", 1), 0);
}

TEST(PackagedEngines, TheBuildCopiesArePinnedAndRun) {
    // One missing digest skips the checks for both engines.
    if (oskavel_desktop::build_config::photorec_sha256.empty() ||
        oskavel_desktop::build_config::testdisk_sha256.empty()) {
        GTEST_SKIP() << "the testdisk package was missing when the build was configured";
    }
    auto sink = std::make_shared<oskavel_tests::RecordingSink>();
    // With no first directory, only candidates under the build directory remain. For photorec the
    // expected path is the second of two, so a matching copy directly under resources/engines
    // would fail the path check below.
    const auto app = oskavel_tests::make_app(sink, {std::nullopt, OSKAVEL_BUILD_DIR});
    const auto photorec = engines::find_photorec(app);
    const auto testdisk = engines::find_testdisk(app);
    ASSERT_TRUE(photorec);
    ASSERT_TRUE(testdisk);
    EXPECT_EQ(photorec->path(), std::string(OSKAVEL_BUILD_DIR) + "/resources/engines/macos/photorec");
    EXPECT_EQ(testdisk->path(), std::string(OSKAVEL_BUILD_DIR) + "/resources/engines/macos/testdisk");
    // Pointers to the found engines avoid copying them into the list; both engines outlive the
    // loop.
    for (const auto* engine : {&*photorec, &*testdisk}) {
        process::Command command;
        command.program = engine->launch_path();
        command.args = {"/version"};
        const auto ran = process::run(command);
        ASSERT_TRUE(ran) << ran.error().message;
        // Only the label is matched, so a different engine version doesn't break the test.
        EXPECT_NE(ran->stdout_bytes.find("Version: "), std::string::npos) << ran->stdout_bytes;
    }
}

}  // namespace
