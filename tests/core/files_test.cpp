/*
 * Exercises the file functions on real files, links, FIFOs and pipes, and their retry loops on
 * scripted calls. The fixture gives each test a fresh directory; its put and slurp helpers go
 * through the library as well, so a break in exclusive creation or no-follow opening shows in many
 * tests at once. Calls that might wait on a FIFO run in another thread under a time limit, and a
 * late one is released by opening the FIFO. Several tests of refused calls also look at what is
 * left on disk, since the right error with a changed directory is still a failure.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"

namespace {

namespace files = oskavel_core::base::files;
using oskavel_core::base::errors::IoErrorKind;

// What the process umask leaves of `mode`.
mode_t masked(mode_t mode) {
    // The umask can only be read by setting it, so it is cleared and put back at once. It belongs
    // to the whole process: a file created by another thread in between would get no mask. With a
    // umask of 077, 0640 comes out as 0600.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

// Gives each test a directory of its own. Since nothing else writes there, a listing of it can
// prove that a call left no stray temporary file behind.
class FilesTest : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and it holds the real path only after the call succeeds.
        std::string pattern = (std::filesystem::temp_directory_path() / "oskavel-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all deletes a symbolic link itself and does not follow it, so links made by a test
    // never lead the cleanup elsewhere.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Creation is exclusive, so a name can be put only once per test. The name may hold a slash,
    // as in "sub/inner", if the parent exists already. A failed ASSERT leaves only this helper;
    // the calling test runs on.
    void put(const std::string& name, const std::string& content) const {
        auto fd = files::create_exclusive(path(name), 0644);
        ASSERT_TRUE(fd) << fd.error().text();
        ASSERT_TRUE(files::write_all(fd->get(), content));
    }

    // Opens without following links, so a link under the name is a failure and not the target's
    // contents. ASSERT needs a void function, hence EXPECT with an early return of an empty
    // string.
    std::string slurp(const std::string& name) const {
        auto opened = files::open_no_follow(path(name));
        EXPECT_TRUE(opened) << opened.error().text();
        if (!opened) return {};
        auto bytes = files::read_to_end(opened->fd.get());
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : std::string();
    }

    // Lists the top level only, not what is inside subdirectories. Dangling links count as
    // entries, and the set makes the order of the directory irrelevant.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string dir_;
};

TEST_F(FilesTest, UniqueFdClosesOnceAndMovesOwnership) {
    // A duplicate of standard input gives a live descriptor that may be closed without taking
    // descriptor 0 away from the process.
    int raw = ::dup(0);
    ASSERT_GE(raw, 0);
    {
        // Ownership passes from first to second by construction and to third by assignment. At the
        // end of the block only third still has something to close.
        files::UniqueFd first(raw);
        files::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        files::UniqueFd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        // F_GETFD succeeds only on an open descriptor, so neither of the moves has closed it.
        EXPECT_GE(::fcntl(raw, F_GETFD), 0);
    }
    // Leaving the block must have closed the number. The check relies on no other thread opening a
    // descriptor meanwhile, which could be handed the same number.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST_F(FilesTest, CreateExclusiveRefusesWhateverIsThere) {
    // The name is both the trace label and the path to create, so a setup has to put its obstacle
    // under exactly that name.
    struct Case {
        const char* name;
        std::function<void(FilesTest&)> setup;
        bool created;
    };
    const std::vector<Case> cases = {
        {"fresh", [](FilesTest&) {}, true},
        {"existing_file", [](FilesTest& t) { t.put("existing_file", "keep"); }, false},
        {"link_to_file",
         [](FilesTest& t) {
             t.put("linked", "keep");
             ASSERT_EQ(::symlink(t.path("linked").c_str(), t.path("link_to_file").c_str()), 0);
         },
         false},
        // Following a dangling link would create its target wherever it points.
        {"dangling_link",
         [](FilesTest& t) { ASSERT_EQ(::symlink(t.path("nowhere").c_str(), t.path("dangling_link").c_str()), 0); },
         false},
    };
    // All setups run in the same directory without cleanup in between, so each row needs names
    // that no other row uses.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(*this);
        auto fd = files::create_exclusive(path(c.name), 0600);
        if (c.created) {
            ASSERT_TRUE(fd) << fd.error().text();
            struct stat st {};
            ASSERT_EQ(::fstat(fd->get(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the
            // file type, which is checked separately above.
            EXPECT_EQ(st.st_mode & 07777, masked(0600));
        } else {
            ASSERT_FALSE(fd);
            EXPECT_EQ(fd.error().kind, IoErrorKind::AlreadyExists) << fd.error().text();
        }
    }
    // The refused creations must not have worked through the links either: the dangling one still
    // points at nothing and the linked file keeps its text.
    EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
    EXPECT_EQ(slurp("linked"), "keep");
}

TEST_F(FilesTest, OpenNoFollowJudgesTheObjectWithoutBlocking) {
    put("file", "data");
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

    // A type of 0 marks a row that must fail; only then are os_code and kind looked at, so their
    // values in the other rows are fillers.
    struct Case {
        const char* name;
        int flags;
        mode_t type;  // expected S_IFMT, or 0 for a failure
        int os_code;
        IoErrorKind kind;
    };
    // A lone reader opens a FIFO at once when not blocking, while a lone writer gets ENXIO. The
    // O_CREAT row expects os_code 0, a refusal of the flags themselves and not an answer from the
    // system.
    const Case cases[] = {
        {"file", O_RDONLY, S_IFREG, 0, IoErrorKind::Other},
        {"link", O_RDONLY, 0, ELOOP, IoErrorKind::Other},
        // Neither direction may wait for the other end of a FIFO.
        {"fifo", O_RDONLY, S_IFIFO, 0, IoErrorKind::Other},
        {"fifo", O_WRONLY, 0, ENXIO, IoErrorKind::Other},
        {"absent", O_RDONLY | O_CREAT, 0, 0, IoErrorKind::InvalidInput},
        {"absent", O_RDONLY, 0, ENOENT, IoErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        // If the open waits for the other end of the FIFO, opening that end releases it.
        auto pending = std::async(std::launch::async, [&] { return files::open_no_follow(path(c.name), c.flags); });
        // On Linux, opening a FIFO with O_RDWR and O_NONBLOCK does not wait and counts as both
        // ends, so it frees a stuck reader as well as a stuck writer.
        if (pending.wait_for(oskavel_tests::kStepGuard) == std::future_status::timeout) {
            files::UniqueFd release(::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK));
            ADD_FAILURE() << "open blocked";
            // The release descriptor closes at the end of this block, so the wait keeps both ends
            // present until the stuck open has returned.
            pending.wait();
            continue;
        }
        auto opened = pending.get();
        if (c.type != 0) {
            ASSERT_TRUE(opened) << opened.error().text();
            EXPECT_EQ(opened->status.st_mode & S_IFMT, c.type);
        } else {
            ASSERT_FALSE(opened);
            // ELOOP has no kind of its own and arrives as Other, so the errno is compared too; the
            // kind alone would let any unnamed failure pass.
            EXPECT_EQ(opened.error().os_code, c.os_code) << opened.error().text();
            EXPECT_EQ(opened.error().kind, c.kind);
        }
    }
    // Checked last because the O_CREAT row must not have made the file that the row after it
    // expects to be missing.
    EXPECT_FALSE(std::filesystem::exists(path("absent")));
}

// A held node is judged before anything opens it, and the later open reaches that very node: a
// file moved over the name in between is not what is read, and a link or a FIFO is never opened.
TEST_F(FilesTest, HoldJudgesTheNodeAndReopenReadsOnlyWhatWasHeld) {
    put("file", "held");
    put("other", "swapped in");
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

    // For the row where holding itself fails, the reopened field carries the kind of that first
    // failure instead, as no reopen takes place.
    struct Case {
        const char* name;
        mode_t type;  // expected S_IFMT, or 0 where holding fails
        IoErrorKind reopened;  // Other where the reopen succeeds
    };
    const Case cases[] = {
        {"file", S_IFREG, IoErrorKind::Other},
        {"link", S_IFLNK, IoErrorKind::InvalidInput},
        {"fifo", S_IFIFO, IoErrorKind::InvalidInput},
        {"absent", 0, IoErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both steps run in the other thread, since a hold or a reopen that really opened the FIFO
        // could wait for a writer that never comes.
        auto pending = std::async(std::launch::async, [&] {
            auto held = files::hold_no_follow(path(c.name));
            // The swap happens between hold and reopen, the very gap under test. Only the regular
            // file row does it, because "other" can be renamed just once.
            if (held && c.type == S_IFREG) {
                EXPECT_EQ(::rename(path("other").c_str(), path(c.name).c_str()), 0);
            }
            // Without a held node there is nothing to reopen. The default result only fills the
            // pair and is not looked at, as the absent row ends earlier.
            auto reopened = held ? files::reopen_for_reading(*held) : files::IoResult<files::OpenedFile>{};
            return std::pair{std::move(held), std::move(reopened)};
        });
        if (pending.wait_for(oskavel_tests::kStepGuard) == std::future_status::timeout) {
            files::UniqueFd release(::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK));
            ADD_FAILURE() << "blocked on the FIFO";
            pending.wait();
            continue;
        }
        auto [held, reopened] = pending.get();
        if (c.type == 0) {
            ASSERT_FALSE(held);
            // The kind stored as reopened is here the kind of the failed hold, NotFound for the
            // absent name.
            EXPECT_EQ(held.error().kind, c.reopened);
            continue;
        }
        ASSERT_TRUE(held) << held.error().text();
        EXPECT_EQ(held->status.st_mode & S_IFMT, c.type);
        if (c.reopened != IoErrorKind::Other) {
            ASSERT_FALSE(reopened);
            EXPECT_EQ(reopened.error().kind, c.reopened);
            continue;
        }
        ASSERT_TRUE(reopened) << reopened.error().text();
        // The rename took the name away from the first file, but the held descriptor keeps that
        // file alive. The reopen therefore reads "held", while a new lookup of the name reads
        // "swapped in".
        EXPECT_EQ(files::read_to_end(reopened->fd.get()).value_or(""), "held");
        EXPECT_EQ(slurp(c.name), "swapped in");
    }
}

TEST_F(FilesTest, OpenAtStaysInsideTheDirectory) {
    // This file sits one level above "sub", so "../file" names something that exists: its refusal
    // below cannot be mistaken for a missing file.
    put("file", "data");
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
    put("sub/inner", "inner");
    auto sub = files::open_directory(path("sub"));
    ASSERT_TRUE(sub) << sub.error().text();

    struct Case {
        const char* name;
        bool opens;
        int os_code;
    };
    // Only a single plain name is accepted. An os_code of 0 in a failing row means that the name
    // itself is refused with InvalidInput; "missing" is a proper name, so it gets as far as
    // ENOENT.
    const Case cases[] = {
        {"inner", true, 0},   {"../file", false, 0}, {"..", false, 0}, {".", false, 0},
        {"", false, 0},       {"a/b", false, 0},     {"missing", false, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = files::open_no_follow_at(sub->fd.get(), c.name);
        if (c.opens) {
            ASSERT_TRUE(opened) << opened.error().text();
            EXPECT_TRUE(S_ISREG(opened->status.st_mode));
        } else {
            ASSERT_FALSE(opened);
            if (c.os_code == 0) EXPECT_EQ(opened.error().kind, IoErrorKind::InvalidInput) << opened.error().text();
            else EXPECT_EQ(opened.error().os_code, c.os_code);
        }
    }

    // A link is a valid single name, so it passes the check of names and has to be stopped by the
    // open itself, with ELOOP.
    auto top = files::open_directory(dir_);
    ASSERT_TRUE(top);
    auto link = files::open_no_follow_at(top->fd.get(), "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().os_code, ELOOP);
}

TEST_F(FilesTest, OpenDirectoryRefusesLinksAndFiles) {
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path("dir").c_str(), path("dir_link").c_str()), 0);
    put("file", "");
    auto dir = files::open_directory(path("dir"));
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_TRUE(S_ISDIR(dir->status.st_mode));
    // The link leads to a real directory and is refused all the same, with the same kind as a
    // plain file; open_no_follow reports a link as ELOOP instead.
    for (const char* name : {"dir_link", "file"}) {
        SCOPED_TRACE(name);
        auto refused = files::open_directory(path(name));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, IoErrorKind::NotADirectory) << refused.error().text();
    }
}

TEST_F(FilesTest, OpenDirectoryWithoutLinksRefusesALinkAnywhereOnTheWay) {
    // The temporary directory may itself lie behind a link, which the walk would refuse. Resolving
    // it first leaves only the links made here on the way.
    const std::string root = std::filesystem::canonical(dir_).string();
    std::filesystem::create_directories(root + "/a/b/c");
    ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/a_link").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/a/b/c").c_str(), (root + "/a/b/c_link").c_str()), 0);
    put("file", "");
    struct stat real {};
    ASSERT_EQ(::stat((root + "/a/b/c").c_str(), &real), 0);
    // Doubled slashes, "." and a trailing slash change nothing about the place reached. The inode
    // compared below shows it is the same directory that stat finds.
    auto reached = files::open_directory_without_links(root + "//a/./b/c/");
    ASSERT_TRUE(reached) << reached.error().text();
    EXPECT_EQ(reached->status.st_ino, real.st_ino);

    struct Case {
        std::string path;
        IoErrorKind kind;
    };
    // The link is refused midway as well as at the end. The ".." row names a directory that
    // exists, and the relative path is refused for its form, so both give InvalidInput and not
    // NotFound.
    for (const Case& c : std::vector<Case>{{root + "/a_link/b/c", IoErrorKind::NotADirectory},
                                           {root + "/a/b/c_link", IoErrorKind::NotADirectory},
                                           {root + "/file", IoErrorKind::NotADirectory},
                                           {root + "/a/missing", IoErrorKind::NotFound},
                                           {root + "/a/b/../b/c", IoErrorKind::InvalidInput},
                                           {"a/b/c", IoErrorKind::InvalidInput}}) {
        auto refused = files::open_directory_without_links(c.path);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error().kind, c.kind) << c.path << ": " << refused.error().text();
    }
}

// The same walk for any last component, which is held, not opened: a link there is held itself,
// a link as a folder on the way is refused, and ".." steps up from the folder reached so far.
TEST_F(FilesTest, HoldWithoutLinksHoldsWhatThePathsOwnNamesReach) {
    // As in the test before, links above the temporary directory must be resolved first, or each
    // row would be refused for them.
    const std::string root = std::filesystem::canonical(dir_).string();
    std::filesystem::create_directories(root + "/a/b");
    put("a/b/file", "x");
    ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/a_link").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/a/b/file").c_str(), (root + "/a/b/file_link").c_str()), 0);
    // The kind matters only in rows without a type; accepted rows leave it at its default.
    struct Case {
        std::string path;
        std::optional<mode_t> type;  // none: refused
        IoErrorKind kind = IoErrorKind::Other;
    };
    // Unlike open_directory_without_links, this walk accepts "..". The file_link row expects
    // S_IFLNK, which shows that the last name is not followed, while a_link in the middle is
    // NotADirectory. So is a regular file used as a folder, as in "file/x".
    for (const Case& c : std::vector<Case>{{root + "/a/b/file", S_IFREG},
                                           {root + "/a/b/../b/file", S_IFREG},
                                           {root + "//a/./b/", S_IFDIR},
                                           {root + "/a/b/file_link", S_IFLNK},
                                           {root + "/a_link/b/file", std::nullopt, IoErrorKind::NotADirectory},
                                           {root + "/a/b/file/x", std::nullopt, IoErrorKind::NotADirectory},
                                           {root + "/a/missing", std::nullopt, IoErrorKind::NotFound},
                                           {"a/b/file", std::nullopt, IoErrorKind::InvalidInput}}) {
        auto held = files::hold_without_links(c.path);
        if (!c.type) {
            ASSERT_FALSE(held) << c.path;
            EXPECT_EQ(held.error().kind, c.kind) << c.path << ": " << held.error().text();
            continue;
        }
        ASSERT_TRUE(held) << c.path << ": " << held.error().text();
        EXPECT_EQ(held->status.st_mode & S_IFMT, *c.type) << c.path;
    }
}

TEST_F(FilesTest, WriteWholeReplacesByRename) {
    put("target", "old contents");
    // Opened before the replacement, so this descriptor stays on the old file after the name has
    // moved on to the new one.
    auto before = files::open_no_follow(path("target"));
    ASSERT_TRUE(before);

    ASSERT_TRUE(files::write_whole(path("target"), std::string_view("new"), 0640));
    EXPECT_EQ(slurp("target"), "new");
    // A reader holding the old file still sees all of it: the file was swapped, not rewritten.
    auto old = files::read_to_end(before->fd.get());
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, "old contents");
    struct stat st {};
    ASSERT_EQ(::stat(path("target").c_str(), &st), 0);
    // The mode comes from the argument and the umask, not from the file replaced: put made the old
    // one with 0644, and 0640 is expected now.
    EXPECT_EQ(st.st_mode & 07777, masked(0640));
    // The target as the only entry shows that no temporary file was left beside it.
    EXPECT_EQ(entries(), (std::set<std::string>{"target"}));
}

TEST_F(FilesTest, WriteWholeReplacesALinkNotItsTarget) {
    put("elsewhere", "untouched");
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("target").c_str()), 0);
    ASSERT_TRUE(files::write_whole(path("target"), std::string_view("mine"), 0600));
    struct stat st {};
    // lstat looks at the name itself. With stat, a surviving link to "elsewhere" would look like a
    // regular file too and the check would prove nothing.
    ASSERT_EQ(::lstat(path("target").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp("target"), "mine");
    EXPECT_EQ(slurp("elsewhere"), "untouched");
}

TEST_F(FilesTest, WriteWholeNoReplaceCreatesAFreshTarget) {
    // A zero byte and 255 would expose any handling as a C string or as signed text.
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
    ASSERT_TRUE(files::write_whole_no_replace(path("fresh"), bytes, 0600));
    // The length is given because the literal begins with a NUL, at which a string built from the
    // bare pointer would end at once.
    EXPECT_EQ(slurp("fresh"), std::string("\0\1\2\xff", 4));
    EXPECT_EQ(entries(), (std::set<std::string>{"fresh"}));
}

TEST_F(FilesTest, WriteWholeAcceptsANameAtTheLengthLimit) {
    // Common Linux file systems allow 255 bytes in a name, so 250 leaves room for five more. A
    // temporary name made by adding a longer ending to the target's name would not fit.
    const std::string name(250, 'n');
    ASSERT_TRUE(files::write_whole(path(name), std::string_view("x"), 0600));
    EXPECT_EQ(slurp(name), "x");
    EXPECT_EQ(entries(), (std::set<std::string>{name}));
}

TEST_F(FilesTest, WriteWholeFailuresLeaveEverythingAsItWas) {
    // The replace flag picks the function: write_whole when true, write_whole_no_replace when
    // false.
    struct Case {
        const char* label;
        std::string target;
        bool replace;
        IoErrorKind kind;
    };
    put("existing", "original");
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
    // A dangling link counts as an existing name although nothing is behind it. A directory is
    // refused in both modes but with different kinds: AlreadyExists when any name blocks,
    // IsADirectory when only its type does.
    const std::vector<Case> cases = {
        {"no-replace over a file", path("existing"), false, IoErrorKind::AlreadyExists},
        {"no-replace over a dangling link", path("dangling"), false, IoErrorKind::AlreadyExists},
        {"no-replace over a directory", path("dir"), false, IoErrorKind::AlreadyExists},
        {"replace over a directory", path("dir"), true, IoErrorKind::IsADirectory},
        {"missing parent", path("absent/file"), true, IoErrorKind::NotFound},
        {"trailing slash", path("existing") + "/", true, IoErrorKind::InvalidInput},
        {"dot-dot", path(".."), true, IoErrorKind::InvalidInput},
    };
    // Taken after the setup and compared after each row, so a leftover temporary file is blamed on
    // the row that made it.
    const auto before = entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto written = c.replace ? files::write_whole(c.target, std::string_view("new"), 0600)
                                 : files::write_whole_no_replace(c.target, std::string_view("new"), 0600);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, c.kind) << written.error().text();
        EXPECT_EQ(entries(), before);
    }
    // The listing holds only top-level names, so contents need checks of their own: the old text,
    // the link's missing target, and the directory, where a stray temporary file would not show in
    // the listing.
    EXPECT_EQ(slurp("existing"), "original");
    EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
    EXPECT_TRUE(std::filesystem::is_empty(path("dir")));
}

TEST_F(FilesTest, RenameNoReplaceMovesOnlyOntoAFreeName) {
    put("from", "moving");
    put("taken", "kept");
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    // A plain rename would silently replace either of these names. The dangling link is the harder
    // one, since a check that follows links would call the name free.
    for (const char* target : {"taken", "dangling"}) {
        SCOPED_TRACE(target);
        // With absolute paths the directory argument has no effect, so AT_FDCWD merely fills the
        // place.
        auto refused = files::rename_no_replace(AT_FDCWD, path("from"), AT_FDCWD, path(target));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, IoErrorKind::AlreadyExists);
    }
    EXPECT_EQ(slurp("taken"), "kept");
    EXPECT_FALSE(std::filesystem::exists(path("nowhere")));

    auto dir = files::open_directory(dir_);
    ASSERT_TRUE(dir);
    // Here the names are relative to the descriptors, which covers the other way of calling it.
    ASSERT_TRUE(files::rename_no_replace(dir->fd.get(), "from", dir->fd.get(), "free"));
    EXPECT_EQ(entries(), (std::set<std::string>{"dangling", "free", "taken"}));
    EXPECT_EQ(slurp("free"), "moving");
}

TEST_F(FilesTest, PositionalReadsStopAtEndOfFile) {
    // O_RDWR is asked for because the same descriptor is read back below.
    auto fd = files::create_exclusive(path("data"), 0600, O_RDWR);
    ASSERT_TRUE(fd);
    const std::string text = "hello";
    // Writing five bytes at offset 10 of an empty file leaves a hole at 0 to 9 that reads as
    // zeros, and makes the file 15 bytes long.
    ASSERT_TRUE(files::write_all_at(fd->get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 10));

    // Filled with 0xAA so that the zeros checked below must have come from the file and not from a
    // fresh buffer.
    std::vector<std::uint8_t> buffer(100, 0xAA);
    auto count = files::read_at(fd->get(), buffer, 0);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 15u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 10), std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(std::string(buffer.begin() + 10, buffer.begin() + 15), "hello");

    std::vector<std::uint8_t> exact(5);
    ASSERT_TRUE(files::read_exact_at(fd->get(), exact, 10));
    EXPECT_EQ(std::string(exact.begin(), exact.end()), "hello");
    // From offset 11 only four bytes are left, 11 to 14, for a buffer of five. The exact read
    // makes that an error, where read_at would return a short count.
    auto past = files::read_exact_at(fd->get(), exact, 11);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, IoErrorKind::UnexpectedEof);

    // Starting beyond the end is no error for read_at: it reports zero bytes, the same as reaching
    // the end.
    auto beyond = files::read_at(fd->get(), exact, 1000);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(*beyond, 0u);
    // The offset plus the buffer's five bytes passes the 64-bit range and would wrap round to 2,
    // so the call has to be refused.
    auto overflow = files::read_at(fd->get(), exact, UINT64_MAX - 2);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().kind, IoErrorKind::InvalidInput);
}

// A source that hands out at most three bytes per call and is interrupted every other call.
TEST(FilesLoops, ReadLoopResumesAtTheRightOffset) {
    const std::string source = "abcdefghijklmnopqrstuvwxyz";
    int calls = 0;
    std::vector<std::uint64_t> offsets;
    auto op = [&](std::uint8_t* data, std::size_t length, std::uint64_t at) -> ssize_t {
        // Every second call fails with EINTR before its offset is noted, so offsets lists only the
        // calls that were really served.
        if (++calls % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        offsets.push_back(at);
        if (at >= source.size()) return 0;
        std::size_t n = std::min({length, std::size_t{3}, source.size() - static_cast<std::size_t>(at)});
        std::copy_n(source.data() + at, n, data);
        return static_cast<ssize_t>(n);
    };
    std::vector<std::uint8_t> buffer(20);
    auto got = files::detail::read_loop(op, buffer, 4);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 20u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), source.substr(4, 20));
    // Each served call moves on by three, and an interrupted one is repeated at the same offset.
    // From 4, six calls give 18 bytes; the seventh, at 22, is asked for the last two.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{4, 7, 10, 13, 16, 19, 22}));

    // Starting the count again makes the first call of the second run a served one, as in the
    // first run.
    calls = 0;
    offsets.clear();
    std::vector<std::uint8_t> tail(20);
    auto short_read = files::detail::read_loop(op, tail, 20);
    ASSERT_TRUE(short_read);
    // The source has 26 bytes, so from offset 20 it serves three, then three more, then 0 at
    // offset 26. That 0 ends the loop with a short count, not an error.
    EXPECT_EQ(*short_read, 6u);
    EXPECT_EQ(std::string(tail.begin(), tail.begin() + 6), "uvwxyz");
}

TEST(FilesLoops, WriteLoopOutcomes) {
    struct Case {
        const char* label;
        std::vector<ssize_t> script;  // per call: bytes accepted, or -errno
        bool ok;
        IoErrorKind kind;
        int os_code;
    };
    // The first script accepts 2 + 3 + 5 bytes, all ten, with two interruptions to retry. A call
    // that accepts nothing must end in WriteZero, as repeating it could go on for ever.
    const std::vector<Case> cases = {
        {"short and interrupted", {2, -EINTR, 3, -EINTR, 5}, true, IoErrorKind::Other, 0},
        {"accepts nothing", {4, 0}, false, IoErrorKind::WriteZero, 0},
        {"device error", {4, -EIO}, false, IoErrorKind::Other, EIO},
        {"disk full", {-ENOSPC}, false, IoErrorKind::StorageFull, ENOSPC},
    };
    const std::string bytes = "0123456789";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::size_t call = 0;
        // Dots mark places not yet written, so a gap or a wrong offset remains visible in the
        // comparison.
        std::string sink(bytes.size(), '.');
        auto op = [&](const std::uint8_t* data, std::size_t length, std::uint64_t at) -> ssize_t {
            // at() throws when the loop makes more calls than the script has steps, which catches
            // a retry after a final error.
            ssize_t step = c.script.at(call++);
            if (step < 0) {
                errno = static_cast<int>(-step);
                return -1;
            }
            std::size_t n = std::min(length, static_cast<std::size_t>(step));
            // The write starts at offset 100, so taking 100 off gives the position in the sink:
            // after two accepted bytes the next call should come with 102 and land at index 2.
            std::copy_n(data, n, sink.begin() + static_cast<std::ptrdiff_t>(at - 100));
            return static_cast<ssize_t>(n);
        };
        auto written = files::detail::write_loop(op, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 100);
        // The loop must use up the whole script: fewer calls would mean that it gave up at an
        // interruption or a short write.
        EXPECT_EQ(call, c.script.size());
        if (c.ok) {
            ASSERT_TRUE(written) << written.error().text();
            EXPECT_EQ(sink, bytes);
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().kind, c.kind);
            EXPECT_EQ(written.error().os_code, c.os_code);
        }
    }
}

// The no-replace rename falls back to link and unlink only where the file system refuses the flag,
// and never lets the fallback replace anything either.
TEST(FilesLoops, RenameNoReplaceFallsBackOnlyWhereTheFlagIsRefused) {
    struct Case {
        const char* label;
        int rename_errno;  // 0: the rename succeeds
        int link_errno;    // 0: the link succeeds; unused when no link is tried
        bool linked;       // whether the link was tried
        bool unlinked;     // whether the old name was removed by unlink
        bool ok;
        IoErrorKind kind;
    };
    // Only EINVAL, ENOSYS and EOPNOTSUPP lead on to the link. EEXIST and EACCES are real answers
    // about the names and end the attempt at once.
    const std::vector<Case> cases = {
        {"renamed", 0, 0, false, false, true, IoErrorKind::Other},
        {"target exists", EEXIST, 0, false, false, false, IoErrorKind::AlreadyExists},
        {"not allowed", EACCES, 0, false, false, false, IoErrorKind::PermissionDenied},
        {"refused: invalid flag", EINVAL, 0, true, true, true, IoErrorKind::Other},
        {"refused: no such call", ENOSYS, 0, true, true, true, IoErrorKind::Other},
        {"refused: not supported", EOPNOTSUPP, 0, true, true, true, IoErrorKind::Other},
        {"refused, and the target appeared", EOPNOTSUPP, EEXIST, true, false, false, IoErrorKind::AlreadyExists},
        {"refused, and no hard links either", EINVAL, EPERM, true, false, false, IoErrorKind::PermissionDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool linked = false;
        bool unlinked = false;
        // The three callables stand for the flagged rename, the hard link to the new name and the
        // removal of the old one. The old name may go only after the link succeeded; otherwise a
        // failed link would lose the file.
        auto renamed = files::detail::rename_no_replace_with(
            [&] {
                errno = c.rename_errno;
                return c.rename_errno == 0 ? 0 : -1;
            },
            [&] {
                linked = true;
                errno = c.link_errno;
                return c.link_errno == 0 ? 0 : -1;
            },
            [&] { unlinked = true; });
        EXPECT_EQ(linked, c.linked);
        EXPECT_EQ(unlinked, c.unlinked);
        if (c.ok) {
            EXPECT_TRUE(renamed) << renamed.error().text();
        } else {
            ASSERT_FALSE(renamed);
            EXPECT_EQ(renamed.error().kind, c.kind);
            // The error reported is that of the last step tried. When EOPNOTSUPP is followed by
            // EEXIST from the link, the caller must see EEXIST, not the refusal of the flag.
            EXPECT_EQ(renamed.error().os_code, c.link_errno != 0 ? c.link_errno : c.rename_errno);
        }
    }
}

// A pipe delivers whatever the writer has produced so far, and signals without SA_RESTART
// interrupt both ends part-way: the sequential loops must still move every byte in order.
TEST(FilesPipe, SequentialIoSurvivesShortAndInterruptedTransfers) {
    struct sigaction quiet {};
    // The handler does nothing but has to be there, because the default action of SIGUSR1 ends the
    // process. The previous action is saved and put back after both threads are done.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    files::UniqueFd reader(ends[0]);
    files::UniqueFd writer_end(ends[1]);

    // Four MiB is far more than a Linux pipe holds by default, so the writer has to block again
    // and again, and a signal can catch it part-way.
    std::string payload(4 << 20, '\0');
    // Adding i / 7 breaks the period of 256 that i * 131 alone would have in its low byte, so a
    // block lost or repeated in that size shows up.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);

    // These flags are atomic because done is polled while the threads run. The plain read_ok and
    // received are read only after the join.
    std::atomic<bool> done{false};
    std::atomic<bool> write_ok{false};
    std::thread writer([&] {
        // Pieces of uneven sizes, the way a producer would hand them over.
        std::size_t at = 0, piece = 1;
        bool ok = true;
        while (ok && at < payload.size()) {
            std::size_t n = std::min(payload.size() - at, piece);
            ok = files::write_all(writer_end.get(), std::string_view(payload).substr(at, n)).has_value();
            at += n;
            // Sizes run 1, 4, 13, 40, 121 and so on, and the remainder keeps them at 200003 or
            // less.
            piece = piece * 3 % 200003 + 1;
        }
        write_ok = ok;
        // read_to_end returns only when the last write end is closed. Without this reset the
        // reader would wait for ever and the loop below would not end.
        writer_end.reset();
    });
    std::string received;
    bool read_ok = false;
    std::thread reading([&] {
        auto got = files::read_to_end(reader.get());
        read_ok = got.has_value();
        if (got) received = std::move(*got);
        done = true;
    });
    // Signals go to both threads until the reader has everything. Neither thread is joined before
    // the loop ends, because a thread's handle may not be signalled after its join.
    while (!done) {
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        if (!done) ::pthread_kill(reading.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.join();
    reading.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(write_ok);
    ASSERT_TRUE(read_ok);
    // The comparison is made outside the macro, so a failure prints the two sizes and not four MiB
    // of bytes.
    EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size() << " bytes";
}

TEST_F(FilesTest, ReadToEndCapIsExactOrAnError) {
    put("hundred", std::string(100, 'h'));
    struct Case {
        std::optional<std::size_t> cap;
        bool ok;
    };
    // A cap equal to the size passes; 99 for 100 bytes is InvalidData, not the first 99 bytes. A
    // cap of 0 is a real limit, unlike no cap.
    const Case cases[] = {{std::nullopt, true}, {100, true}, {1000, true}, {99, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap ? std::to_string(*c.cap) : "no cap");
        // Opened anew for each row, since reading to the end leaves the descriptor's position
        // there.
        auto opened = files::open_no_follow(path("hundred"));
        ASSERT_TRUE(opened);
        auto bytes = files::read_to_end(opened->fd.get(), c.cap);
        if (c.ok) {
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, std::string(100, 'h'));
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().kind, IoErrorKind::InvalidData);
        }
    }
}

TEST_F(FilesTest, MkdirExclusiveMakesOneLevelOnly) {
    ASSERT_TRUE(files::mkdir_exclusive(path("one"), 0700));
    struct stat st {};
    ASSERT_EQ(::lstat(path("one").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, masked(0700));
    // The link leads to an existing directory, yet making a directory under its name must report
    // AlreadyExists like any other taken name.
    ASSERT_EQ(::symlink(path("one").c_str(), path("link").c_str()), 0);

    struct Case {
        std::string path;
        IoErrorKind kind;
    };
    const std::vector<Case> cases = {
        {path("one"), IoErrorKind::AlreadyExists},
        {path("link"), IoErrorKind::AlreadyExists},
        {path("absent/two"), IoErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto made = files::mkdir_exclusive(c.path, 0700);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, c.kind);
    }

    auto one = files::open_directory(path("one"));
    ASSERT_TRUE(one);
    ASSERT_TRUE(files::mkdir_exclusive_at(one->fd.get(), "inner", 0700));
    EXPECT_TRUE(std::filesystem::is_directory(path("one/inner")));
    // The _at form takes a single name only: "inner/deeper" is refused as InvalidInput even though
    // "inner" exists by now and could hold it.
    for (const char* name : {"inner/deeper", "..", ""}) {
        auto made = files::mkdir_exclusive_at(one->fd.get(), name, 0700);
        ASSERT_FALSE(made) << name;
        EXPECT_EQ(made.error().kind, IoErrorKind::InvalidInput);
    }
    EXPECT_TRUE(files::sync_directory(path("one")));
}

TEST_F(FilesTest, RemoveSameTreeLeavesADirectorySwappedInUnderTheName) {
    ASSERT_TRUE(files::mkdir_exclusive(path("work"), 0700));
    put("work/listing", "old");
    // This record says which directory is meant, whatever name it has later.
    struct stat checked {};
    ASSERT_EQ(::lstat(path("work").c_str(), &checked), 0);
    // Someone moves the checked directory aside and puts another one, with contents, in its place.
    ASSERT_EQ(::rename(path("work").c_str(), path("aside").c_str()), 0);
    // The old directory lives on as "aside", so the new "work" cannot have received its inode
    // number: same name, different directory.
    ASSERT_TRUE(files::mkdir_exclusive(path("work"), 0700));
    put("work/precious", "keep");

    auto root = files::open_directory(dir_);
    ASSERT_TRUE(root);
    // The name matches but the directory does not, so the call has to report false and delete
    // nothing in either tree.
    EXPECT_FALSE(files::remove_same_tree_at(root->fd.get(), "work", checked));
    EXPECT_EQ(slurp("work/precious"), "keep");
    EXPECT_EQ(slurp("aside/listing"), "old");

    // The checked directory itself goes, contents and all.
    ASSERT_EQ(::rename(path("aside").c_str(), path("again").c_str()), 0);
    ASSERT_TRUE(files::mkdir_exclusive(path("again/inner"), 0700));
    put("again/inner/deep", "x");
    // The record still fits after two renames, and the removal goes down into "inner", which was
    // added after the record was taken.
    EXPECT_TRUE(files::remove_same_tree_at(root->fd.get(), "again", checked));
    EXPECT_EQ(entries(), (std::set<std::string>{"work"}));
}

}  // namespace
