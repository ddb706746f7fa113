/*
 * Exercises the file store for acquisition maps on real files: what a load makes of whatever lies
 * at the path, and how a save puts a new map in place. A save checks the map and the path, writes
 * a uniquely named temporary file beside the target and renames it over the old one. The tests
 * therefore compare file contents and directory listings as well as returned errors. Temporary
 * names draw on a counter outside the store objects, so the test of those names reads it
 * immediately before each use.
 */
#include "imaging/map_store.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/map_fixtures.hpp"
#include "imaging/map_json.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace acq = oskavel_core::imaging;
using oskavel_test::imaging::fresh_map;
using oskavel_tests::TempDir;
using State = acq::AcquisitionExtentState;

namespace {

using oskavel_tests::read_file;
// Lists a directory in sorted order, because readdir promises none. Names starting with a dot are
// kept, since both the maps and their temporary files have such names.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// truncate sets the length without writing data, so even the 10 GB case costs almost nothing on
// file systems with sparse files. The added range reads as zeros.
std::string sized_file(const TempDir& dir, const std::string& name, off_t size) {
    const std::string path = dir.write(name, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
}

// Folds the three outcomes of a load into one string: the error text, "map" for a map, or "absent"
// for a successful load that found none.
std::string shown(const acq::MapResult<std::optional<acq::AcquisitionMap>>& loaded) {
    if (!loaded) return loaded.error().to_string();
    return *loaded ? "map" : "absent";
}

TEST(FileAcquisitionMapStore, LoadDecidesByWhatIsAtThePath) {
    TempDir dir;
    const std::string too_long = "acquisition map is invalid: acquisition map is empty or exceeds the size limit";
    const std::string not_regular = "acquisition map is invalid: acquisition map is not a regular non-link file";
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    ::symlink(dir.write("target.json", acq::encode_map(fresh_map(4096))).c_str(), dir.file("link").c_str());
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {dir.file("missing.json"), "absent"},
        {dir.file("target.json"), "map"},
        {dir.mkdirs("directory"), not_regular},
        {dir.file("fifo"), not_regular},  // refused at once, not waited on for a writer
        {"/dev/null", not_regular},
        {dir.write("empty", ""), too_long},
        {sized_file(dir, "over", 67'108'865), too_long},
        {sized_file(dir, "huge", 10'000'000'000), too_long},
        {sized_file(dir, "journal", 134'217'856), "absent"},  // a journal with both slots empty
        {sized_file(dir, "journal-1", 134'217'855), too_long},
        {dir.write("blank.json", "   \n"), "acquisition map is not valid JSON: EOF while parsing a value at line 2 column 0"},
        {dir.write("pending.json", acq::encode_map(fresh_map(4096)) + " "), "map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(acq::FileAcquisitionMapStore(c.path).load()), c.expected) << c.path;
    }
    // The link points to target.json, which loads as a map above, so the refusal is due to the
    // link itself. It is reported as an I/O error and not as an invalid map, unlike the other
    // irregular files.
    auto link = acq::FileAcquisitionMapStore(dir.file("link")).load();
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, acq::AcquisitionMapError::Kind::Io);

    // A map that reads but breaks a rule is not returned.
    acq::AcquisitionMap broken = fresh_map(4096);
    // The encoder writes the excessive count without objection, so the rule is enforced by the
    // load after the JSON has been parsed.
    broken.configured_retry_passes = 17;
    auto judged = acq::FileAcquisitionMapStore(dir.write("broken.json", acq::encode_map(broken))).load();
    EXPECT_EQ(shown(judged), "acquisition map is invalid: retry pass count exceeds the safety limit");
}

// Saves twice to the same path to show that the second map replaces the first completely, then
// tries an invalid one to show that the last good map survives.
TEST(FileAcquisitionMapStore, SaveReplacesTheFileWhole) {
    TempDir dir;
    const std::string path = dir.file(".Oskavel Acquisition 42.map.json");
    acq::FileAcquisitionMapStore store(path);
    acq::AcquisitionMap map = fresh_map(1 << 20);
    ASSERT_TRUE(store.save(map));
    acq::AcquisitionProgress progress;
    // The counters must start with the full capacity pending, because marking 8,192 bytes
    // unreadable moves them out of that amount.
    progress.pending_bytes = 1 << 20;
    ASSERT_TRUE(map.set_state_with_progress(4096, 8192, State::unreadable(2), progress));
    map.generation = 1;
    ASSERT_TRUE(store.save_map(map));

    EXPECT_EQ(read_file(path), acq::encode_map(map));
    auto loaded = store.load_map();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, map);
    // The target is the only entry left, so neither save left its temporary file behind.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{".Oskavel Acquisition 42.map.json"});

    // A map that breaks a rule is never written.
    map.extents = {{0, 10, State::pending()}};
    EXPECT_EQ(store.save(map).error().to_string(),
              "acquisition map is invalid: acquisition extents do not cover the complete source");
    EXPECT_EQ((**store.load()).generation, 1u);
}

TEST(FileAcquisitionMapStore, SaveRefusesPathsWithoutAPlace) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string expected;
    };
    // A bare name has no directory part and is not taken to mean the working directory. A path
    // ending in two dots names no file, and the byte FF cannot occur in valid UTF-8. The last case
    // has a regular file as its parent.
    const Case cases[] = {
        {"bare-name.json", "acquisition map parent is not an existing directory"},
        {"/", "acquisition map has no parent directory"},
        {dir.path() + "/..", "acquisition map filename is invalid"},
        {dir.path() + "/bad\xFF.json", "acquisition map filename is invalid"},
        {dir.file("missing/map.json"), "acquisition map parent is not an existing directory"},
        {dir.write("file", "") + "/map.json", "acquisition map parent is not an existing directory"},
    };
    for (const Case& c : cases) {
        auto saved = acq::FileAcquisitionMapStore(c.path).save(fresh_map(4096));
        ASSERT_FALSE(saved) << c.path;
        EXPECT_EQ(saved.error().to_string(), "acquisition map is invalid: " + c.expected) << c.path;
    }
    EXPECT_EQ(::access("bare-name.json", F_OK), -1);
}

// Replaces the store's time source, which leaves the sequence number as the only part of a
// temporary name that changes within this process.
std::uint64_t fixed_nanoseconds() { return 1234567890123456789ull; }

TEST(FileAcquisitionMapStore, TemporaryNamesAndTheirExhaustion) {
    TempDir dir;
    const std::string name = ".Oskavel Acquisition 7.map.json";
    // The map's own name already starts with a dot and the temporary name puts another in front,
    // hence the two dots checked below.
    const std::string expected_stem =
        "/." + name + "." + std::to_string(::getpid()) + "." + std::to_string(fixed_nanoseconds()) + ".";

    // This mask removes write access for the group and all access for others, so mode 0640 shows
    // that the umask is respected. The old mask is restored straight after the call because it
    // applies to the whole process.
    const mode_t old_mask = ::umask(027);
    const std::uint64_t next = acq::map_temp_sequence().load();
    auto created = acq::create_map_temporary(dir.path(), name, fixed_nanoseconds());
    ::umask(old_mask);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->second, dir.path() + expected_stem + std::to_string(next) + ".pending");
    EXPECT_TRUE(created->second.find("/..Oskavel Acquisition 7.map.json.") != std::string::npos);
    struct stat status {};
    ASSERT_EQ(::fstat(created->first.get(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    ::unlink(created->second.c_str());

    // Every name the next 32 draws would give is taken: the save gives up, the old map stays.
    const std::string path = dir.file(name);
    acq::FileAcquisitionMapStore store(path, fixed_nanoseconds);
    ASSERT_TRUE(store.save(fresh_map(4096)));
    const std::string before = read_file(path);
    // Read after the first save, which drew a number itself. The loop then occupies the numbers
    // from first to first + 31, and substr(1) drops the slash because dir.write takes a name
    // relative to the directory.
    const std::uint64_t first = acq::map_temp_sequence().load();
    for (std::uint64_t s = first; s < first + 32; ++s) dir.write(expected_stem.substr(1) + std::to_string(s) + ".pending", "");
    acq::AcquisitionMap newer = fresh_map(4096);
    newer.generation = 9;
    auto saved = store.save(newer);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, acq::AcquisitionMapError::Kind::Io);
    EXPECT_EQ(saved.error().io.kind, oskavel_core::base::errors::IoErrorKind::AlreadyExists);
    EXPECT_EQ(saved.error().to_string(),
              "acquisition map I/O failed: could not allocate a unique acquisition checkpoint file");
    EXPECT_EQ(read_file(path), before);
    // Each failed attempt used up one number, 32 in all, so the next save draws first + 32, which
    // no file occupies.
    EXPECT_EQ(acq::map_temp_sequence().load(), first + 32);
    // The next draw is free again.
    EXPECT_TRUE(store.save(newer));
}

TEST(FileAcquisitionMapStore, AFailedWriteLeavesNoTemporaryFile) {
    TempDir dir;
    // The rename onto a non-empty directory fails after the temporary file was written and synced.
    const std::string path = dir.mkdirs("occupied.json");
    dir.write("occupied.json/keep", "x");
    auto saved = acq::FileAcquisitionMapStore(path).save(fresh_map(4096));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, acq::AcquisitionMapError::Kind::Io);
    // Only the directory remains, so the temporary file was deleted when the rename failed.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"occupied.json"});
}

}  // namespace
