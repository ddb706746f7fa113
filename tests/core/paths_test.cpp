/*
 * Checks path handling that works on components instead of raw characters: names, equality,
 * prefix, order, parent and join are decided from the text alone. Only the last test touches the
 * file system, where links are resolved and failures come back as error kinds. The textual
 * functions never resolve "..", since with links involved that could name a different place.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace paths = oskavel_core::base::paths;

namespace {

using Opt = std::optional<std::string_view>;

TEST(Paths, NamesStemsAndExtensions) {
    struct Case {
        const char* path;
        Opt name, stem, ext;
    };
    // A leading dot belongs to the name, so ".profile" has no extension, while "a." has an empty
    // one; the two results are distinct. Trailing separators and a final "." are skipped to find
    // the last component. A path that ends in ".." or has no component has no name at all.
    const Case cases[] = {
        {"photos/a.jpg", "a.jpg", "a", "jpg"},
        {"/x/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz"},
        {".profile", ".profile", ".profile", std::nullopt},
        {"a.", "a.", "a", ""},
        {"README", "README", "README", std::nullopt},
        {"dir/sub/", "sub", "sub", std::nullopt},
        {"dir/sub/.", "sub", "sub", std::nullopt},
        {"/", std::nullopt, std::nullopt, std::nullopt},
        {"a/..", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"..hidden.txt", "..hidden.txt", "..hidden", "txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::file_name(c.path), c.name) << c.path;
        EXPECT_EQ(paths::file_stem(c.path), c.stem) << c.path;
        EXPECT_EQ(paths::extension(c.path), c.ext) << c.path;
    }
}

TEST(Paths, ComponentWiseEqualityIgnoresSeparatorsAndInnerDots) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"a//./b/", "a/b", true},
        {"/Volumes/Data/", "/Volumes//Data", true},
        {"./a", "a", false},  // a leading "." is kept
        {"/a", "a", false},
        {"a/../b", "b", false},  // ".." is never resolved textually
        {"/Volumes/Data2", "/Volumes/Data", false},
    };
    for (const auto& [a, b, equal] : cases) {
        EXPECT_EQ(paths::equal(a, b), equal) << a << " vs " << b;
        // compare() must return 0 exactly when equal() is true, or sorted containers and direct
        // comparison would disagree about the same path.
        EXPECT_EQ(paths::compare(a, b) == 0, equal) << a << " vs " << b;
    }
}

TEST(Paths, PrefixIsByComponentsNotCharacters) {
    EXPECT_TRUE(paths::starts_with("/Volumes/Data/x", "/Volumes/Data"));
    EXPECT_TRUE(paths::starts_with("/Volumes/Data", "/Volumes/Data/"));
    EXPECT_TRUE(paths::starts_with("/a/./b//c", "/a/b"));
    // The characters match as far as "Data", but the component "Data2" is a different one. A plain
    // string prefix test would wrongly accept it.
    EXPECT_FALSE(paths::starts_with("/Volumes/Data2", "/Volumes/Data"));
    EXPECT_FALSE(paths::starts_with("/a", "/a/b"));
    EXPECT_TRUE(paths::starts_with("/anything", "/"));
}

TEST(Paths, OrderIsByComponents) {
    // Byte order would put "/a/b" after "/a-b" ('/' > '-'); component order puts it first.
    EXPECT_TRUE(paths::compare("/a/b", "/a-b") < 0);
    EXPECT_TRUE(paths::compare("/a", "/a/b") < 0);
    // The first component decides, so "b" comes after "a/z" although it has fewer components. In
    // the next line an absolute path sorts ahead of a relative one.
    EXPECT_TRUE(paths::compare("b", "a/z") > 0);
    EXPECT_TRUE(paths::compare("/x", "x") < 0);
}

TEST(Paths, ParentAndJoin) {
    EXPECT_EQ(paths::parent("/a/b/"), Opt("/a"));
    EXPECT_EQ(paths::parent("/a"), Opt("/"));
    // A lone relative name has an empty parent, while the root has none, so a loop that climbs
    // upward can tell the two apart.
    EXPECT_EQ(paths::parent("a"), Opt(""));
    EXPECT_EQ(paths::parent("/"), std::nullopt);
    EXPECT_EQ(paths::join("/dest", "file.jpg"), "/dest/file.jpg");
    EXPECT_EQ(paths::join("/dest/", "file.jpg"), "/dest/file.jpg");
    // An absolute second part replaces the first altogether.
    EXPECT_EQ(paths::join("/dest", "/abs"), "/abs");
}

TEST(Paths, CanonicalizeResolvesLinksAndReportsMissing) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "oskavel-paths-canon";
    // The directory name is fixed, so leftovers of an interrupted run are removed before links are
    // created again.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // The temporary directory may itself lie behind a link, so the expected path is resolved too
    // instead of being put together from dir.
    const auto real = std::filesystem::canonical(dir / "real").string();
    EXPECT_EQ(paths::canonicalize((dir / "link" / ".").string()).value(), real);
    const auto missing = paths::canonicalize((dir / "missing").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
    // A NUL ends the path early for the system: the directory before it must not be what comes back.
    const auto cut = paths::canonicalize((dir / "real").string() + std::string("\0/more", 6));
    // The suffix was built with an explicit length of 6, which keeps its leading NUL; from a plain
    // literal it would have been empty and the case would test nothing.
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, oskavel_core::base::errors::IoErrorKind::InvalidInput);
    std::filesystem::remove_all(dir);
}

}  // namespace
