/*
 * Drives recovery sessions against real temporary directories: regular files are copied from a
 * source folder into a destination through a hidden partial file, and the tests look at both
 * directories afterwards. A session remembers the names it has used, so the order of copies within
 * one session decides the expected names, and a second session starts afresh. Where a test must
 * catch a copy halfway, it copies a 512 MiB sparse file and polls the destination for the partial
 * file, from a watcher thread or from the parent of a forked child. Refusals are told apart by
 * error kind and message.
 */
#include "found_files/recover.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace recover = oskavel_core::found_files::recover;
namespace models = oskavel_core::found_files::models;
namespace errors = oskavel_core::base::errors;

namespace {

using oskavel_tests::read_file;
models::RecoveryItem item_for(const std::string& path, std::string id = "file-1") {
    models::RecoveryItem item;
    item.id = std::move(id);
    item.source_path = path;
    item.display_name = path.substr(path.rfind('/') + 1);
    item.format_name = "x";
    item.kind = "other";
    return item;
}

// A sparse file: large to copy, cheap to make.
void make_sparse(const std::string& path, off_t size) {
    // truncate() needs an existing file, so an empty one is made first and then stretched into a
    // hole that reads back as zeros.
    std::ofstream(path).close();
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// With no slash in the path, rfind gives npos and npos + 1 wraps to 0, so the whole string is the
// name.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Leftover partial files in a directory.
std::vector<std::string> partials(const std::string& directory) {
    // The iterator throws when the directory is missing, so call this only once a session or the
    // test itself has created the destination.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".oskavel-partial")) found.push_back(name);
    }
    return found;
}

// Members are initialised in order of declaration: `dir` must stay first, because the two paths
// below are built from it.
struct Fixture {
    oskavel_tests::TempDir dir;
    std::string source = dir.mkdirs("source");
    std::string destination = dir.file("out");

    std::string source_file(const std::string& name, std::string_view contents) {
        return dir.write("source/" + name, contents);
    }
    // Creating the session also creates the destination directory, so tests that plant files there
    // beforehand make it themselves. EXPECT is used because the ASSERT macros cannot return from a
    // function that has a result.
    recover::RecoverySession session() {
        auto made = recover::RecoverySession::create(destination, source);
        EXPECT_TRUE(made) << made.error().message;
        return std::move(*made);
    }
};

TEST(RecoverySession, NamesNeverCollide) {
    Fixture f;
    std::filesystem::create_directories(f.destination);
    std::ofstream(f.destination + "/taken.txt") << "already here";
    std::ofstream(f.destination + "/a (recovered 1).txt") << "already here";
    std::ofstream(f.destination + "/a.txt") << "already here";
    struct Case {
        std::string source;
        std::string expected;
    };
    // The rows share one session and depend on their order: x/taken.txt gets number 2 only because
    // the row before it took number 1. For a.txt both the plain name and number 1 were planted
    // above, so it starts at 2. The number goes before the last extension only, and a leading dot
    // starts no extension, so .profile is numbered at its end.
    const Case cases[] = {
        {"one/IMG_0001.JPG", "IMG_0001.JPG"},
        {"two/IMG_0001.JPG", "IMG_0001 (recovered 1).JPG"},
        {"three/IMG_0001.JPG", "IMG_0001 (recovered 2).JPG"},
        {"taken.txt", "taken (recovered 1).txt"},
        {"x/taken.txt", "taken (recovered 2).txt"},
        {"a.txt", "a (recovered 2).txt"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"y/archive.tar.gz", "archive.tar (recovered 1).gz"},
        {".profile", ".profile"},
        {"y/.profile", ".profile (recovered 1)"},
        {"README", "README"},
        {"y/README", "README (recovered 1)"},
        {"empty.bin", "empty.bin"},
    };
    auto session = f.session();
    for (const Case& c : cases) {
        // One source is left empty, so that a copy of zero bytes has to succeed as well.
        const std::string contents = c.source == "empty.bin" ? "" : "contents of " + c.source;
        const std::string path = f.source_file(c.source, contents);
        auto copied = session.recover(item_for(path, c.source));
        ASSERT_TRUE(copied) << c.source << ": " << copied.error().message;
        EXPECT_EQ(name_of(copied->path), c.expected) << c.source;
        EXPECT_EQ(copied->item_id, c.source);
        EXPECT_EQ(copied->bytes_copied, contents.size());
        EXPECT_EQ(read_file(copied->path), contents) << c.source;
    }
    EXPECT_EQ(read_file(f.destination + "/a.txt"), "already here");
    EXPECT_TRUE(partials(f.destination).empty());
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Names near the 255-byte limit of the usual file systems.
TEST(RecoverySession, LongNamesKeepWithinTheNameLimit) {
    Fixture f;
    const std::string stem(246, 'x');                   // 250 bytes with ".jpg"
    const std::string accented = repeated("\xC3\xA9", 124);  // 248 bytes of two-byte characters
    // An extension so long that stem, number and extension can never fit together: the name has
    // 252 bytes, of which 251 are the extension.
    const std::string long_extension = "a." + std::string(250, 'e');
    struct Case {
        std::string source;
        std::string expected;
    };
    // The suffix " (recovered 1)" takes 14 bytes. With a four-byte extension, 255 - 14 - 4 leaves
    // 237 for the stem; 118 two-byte characters fill 236 of these, for a name of 254 bytes. The
    // oversized extension is not kept whole: the name is cut to 241 bytes and the number goes
    // last, 241 + 14 = 255.
    const Case cases[] = {
        {"one/" + stem + ".jpg", stem + ".jpg"},
        // The stem gives way so that the number and the extension fit: 237 + 14 + 4 bytes.
        {"two/" + stem + ".jpg", stem.substr(0, 237) + " (recovered 1).jpg"},
        {"one/" + accented + ".txt", accented + ".txt"},
        // 237 bytes of room hold 118 whole characters, never half of one.
        {"two/" + accented + ".txt", repeated("\xC3\xA9", 118) + " (recovered 1).txt"},
        {"one/" + long_extension, long_extension},
        {"two/" + long_extension, long_extension.substr(0, 241) + " (recovered 1)"},
    };
    auto session = f.session();
    for (const Case& c : cases) {
        const std::string path = f.source_file(c.source, "contents");
        auto copied = session.recover(item_for(path));
        ASSERT_TRUE(copied) << c.source.size() << " bytes: " << copied.error().message;
        EXPECT_EQ(name_of(copied->path), c.expected);
        EXPECT_EQ(read_file(copied->path), "contents");
    }
    EXPECT_TRUE(partials(f.destination).empty());
}

// The partial file of a long name is shortened, yet stays its own and is found again after a crash.
TEST(RecoverySession, LongNamesHaveTheirOwnPartialFile) {
    Fixture f;
    // With "-a.bin" the name has 246 bytes and is allowed, but the leading dot and the 16 bytes of
    // ".oskavel-partial" would make 263. Only 238 bytes of room remain, and the two names first
    // differ after byte 240, so cutting alone would give both the same partial file.
    const std::string shared(240, 'v');
    const std::string large = f.dir.file("source/" + shared + "-a.bin");
    make_sparse(large, 512LL << 20);
    const std::string alike = f.source_file(shared + "-b.bin", "small");

    // Seen while the copy runs, then cancelled.
    auto session = f.session();
    std::atomic<bool> cancel{false};
    std::atomic<bool> returned{false};
    // Needs no lock: only the watcher touches it until the join, and the main thread reads it
    // afterwards.
    std::vector<std::string> seen;
    std::thread watcher([&] {
        // Ends at the first sighting, or when the copy has returned without one; otherwise the
        // join below would never finish.
        while (!returned && seen.empty()) {
            seen = partials(f.destination);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        cancel = true;
    });
    auto cancelled = session.recover(item_for(large), &cancel);
    returned = true;
    watcher.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "recovery cancelled");
    ASSERT_EQ(seen.size(), 1u);
    const std::string partial = seen.front();
    EXPECT_LE(partial.size(), 255u);
    EXPECT_TRUE(partial.starts_with("." + shared.substr(0, 100))) << partial;

    // Left behind by a crash, it stands in the way of the same name only.
    const std::string leftover = f.destination + "/" + partial;
    // The cancelled copy took its partial file with it, so one is planted again under the very
    // name that was seen.
    std::ofstream(leftover) << "half a copy";
    auto other = session.recover(item_for(alike));
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(name_of(other->path), shared + "-b.bin");
    EXPECT_TRUE(std::filesystem::exists(leftover));

    // A new session is needed: the old one has already used this name and would move on to a
    // numbered one, with another partial file. The fresh one picks the same name, meets the
    // leftover, fails and removes it.
    auto next_run = f.session();
    auto collided = next_run.recover(item_for(large));
    ASSERT_FALSE(collided);
    EXPECT_EQ(collided.error().kind, errors::IoErrorKind::AlreadyExists);
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(RecoverySession, RefusedItemsStillUseTheirName) {
    Fixture f;
    auto session = f.session();
    // The refused item and the last copy of this test share this file: the refusal uses up
    // "photo.jpg", so the copy becomes number 1 although no photo.jpg was ever written.
    const std::string photo = f.source_file("photo.jpg", "jpeg bytes");
    models::RecoveryItem refused = item_for(photo);
    refused.recoverable = false;
    auto denied = session.recover(refused);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "item is not marked recoverable");
    EXPECT_EQ(denied.error().kind, errors::IoErrorKind::PermissionDenied);

    // The link points to a regular file and must be refused all the same. The pipe has no writer,
    // so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::symlink(photo.c_str(), (f.source + "/link.jpg").c_str()), 0);
    ASSERT_EQ(::mkfifo((f.source + "/pipe.jpg").c_str(), 0600), 0);
    f.dir.mkdirs("source/folder.jpg");
    // A socket cannot even be opened: it must still be named for what it is.
    const std::string socket_path = f.source + "/sock.jpg";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating NUL: copy() adds none, but the address was
    // zeroed above.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    socket_path.copy(address.sun_path, socket_path.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding is what creates the socket's entry in the source folder.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    for (const char* name : {"link.jpg", "pipe.jpg", "folder.jpg", "sock.jpg"}) {
        auto not_regular = session.recover(item_for(f.source + "/" + name));
        ASSERT_FALSE(not_regular) << name;
        EXPECT_EQ(not_regular.error().message, "recovery source must be a regular file, not a link") << name;
        EXPECT_EQ(not_regular.error().kind, errors::IoErrorKind::InvalidInput);
    }
    ::close(listener);

    auto copied = session.recover(item_for(photo));
    ASSERT_TRUE(copied);
    EXPECT_EQ(name_of(copied->path), "photo (recovered 1).jpg");
    EXPECT_FALSE(std::filesystem::exists(f.destination + "/photo.jpg"));
    EXPECT_TRUE(partials(f.destination).empty());
}

TEST(RecoverySession, NeverReplacesAnEntryAtTheChosenName) {
    Fixture f;
    // Comes before the symlink below, which needs the destination directory to exist.
    auto session = f.session();
    // A dangling link reads as free when the name is chosen, but the rename must not replace it.
    ASSERT_EQ(::symlink("/nonexistent/target", (f.destination + "/notes.txt").c_str()), 0);
    // The collision is settled within this one call: the copy moves on to the next number instead
    // of failing.
    auto copied = session.recover(item_for(f.source_file("notes.txt", "my notes")));
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(name_of(copied->path), "notes (recovered 1).txt");
    EXPECT_EQ(read_file(copied->path), "my notes");
    struct stat status {};
    // lstat looks at the link itself; stat would follow it to the missing target and fail.
    ASSERT_EQ(::lstat((f.destination + "/notes.txt").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST(RecoverySession, LeftoverPartialFiles) {
    Fixture f;
    auto session = f.session();
    const std::string photo = f.source_file("photo.jpg", "jpeg bytes");
    // A short name gets its partial name unshortened: a dot, the full name, then the suffix.
    const std::string stale = f.destination + "/.photo.jpg.oskavel-partial";

    // A leftover of an attempt that died: the collision fails the copy and clears the way.
    std::ofstream(stale) << "half a copy";
    auto collided = session.recover(item_for(photo));
    ASSERT_FALSE(collided);
    EXPECT_EQ(collided.error().kind, errors::IoErrorKind::AlreadyExists);
    EXPECT_FALSE(std::filesystem::exists(stale));
    // The failed attempt used up "photo.jpg", so the retry in the same session succeeds under
    // number 1.
    auto next = session.recover(item_for(photo));
    ASSERT_TRUE(next);
    EXPECT_EQ(name_of(next->path), "photo (recovered 1).jpg");

    // A partial file another recovery is still writing is left alone.
    const std::string busy = f.destination + "/.clip.mov.oskavel-partial";
    std::ofstream(busy) << "being written";
    const int holder = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to the open file description, so this one conflicts with a lock taken
    // through another open of the file, even within this process. The lock is what sets this file
    // apart from the stale one above, which was removed.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto blocked = session.recover(item_for(f.source_file("clip.mov", "video")));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, errors::IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(busy), "being written");
    ::close(holder);
}

TEST(RecoverySession, Cancellation) {
    Fixture f;
    auto session = f.session();
    // Already raised before the call, so even a three-byte file must not be copied.
    std::atomic<bool> cancel{true};
    const std::string small = f.source_file("small.txt", "abc");
    auto before = session.recover(item_for(small), &cancel);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message, "recovery cancelled");
    EXPECT_EQ(before.error().kind, errors::IoErrorKind::Interrupted);
    EXPECT_TRUE(partials(f.destination).empty());

    // Raised while a large copy runs: it stops after a chunk and leaves nothing behind.
    const std::string large = f.dir.file("source/large.bin");
    make_sparse(large, 512LL << 20);
    // The flag is shared with the first half of the test and must be lowered before the watcher
    // and the copy start.
    cancel = false;
    std::atomic<bool> returned{false}, seen{false};
    std::thread watcher([&] {
        while (!returned) {
            if (!partials(f.destination).empty()) {
                seen = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        cancel = true;
    });
    auto during = session.recover(item_for(large), &cancel);
    // Set before the join, so that a watcher that saw no partial file still leaves its loop.
    returned = true;
    watcher.join();
    // Without this check, a copy that finished too early would show up only as a puzzling failure
    // further down.
    ASSERT_TRUE(seen) << "the copy ended before its partial file was seen";
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().message, "recovery cancelled");
    EXPECT_TRUE(partials(f.destination).empty());
    EXPECT_FALSE(std::filesystem::exists(f.destination + "/large.bin"));
}

TEST(RecoverySession, ByteLimitIsNeverCrossed) {
    Fixture f;
    auto session = f.session();
    const std::string exact = f.source_file("exact.txt", "12345");
    // The limit is inclusive: five bytes pass a limit of 5, while the six-byte file below is
    // refused.
    auto fits = session.recover(item_for(exact), nullptr, 5);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->bytes_copied, 5u);

    const std::string larger = f.source_file("larger.txt", "123456");
    auto refused = session.recover(item_for(larger), nullptr, 5);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(recover::exceeded_byte_limit(refused.error()));
    EXPECT_FALSE(std::filesystem::exists(f.destination + "/larger.txt"));

    // A file whose size says less than it holds (it grew since it was measured) stops at the
    // chunk that would cross the limit; nothing of it stays.
    auto grown = session.recover(item_for("/proc/self/status"), nullptr, 10);
    // Files under /proc report a size of 0, so a check of the size alone would let this one
    // through; the bytes have to be counted as they are read.
    ASSERT_FALSE(grown);
    EXPECT_TRUE(recover::exceeded_byte_limit(grown.error()));
    EXPECT_TRUE(partials(f.destination).empty());
    EXPECT_FALSE(std::filesystem::exists(f.destination + "/status"));

    // A full disk is not mistaken for the limit.
    EXPECT_FALSE(recover::exceeded_byte_limit(errors::from_errno(ENOSPC)));
}

TEST(RecoverySession, KilledCopyLeavesNothingUnderTheFinalName) {
    Fixture f;
    const std::string large = f.dir.file("source/large.bin");
    make_sparse(large, 512LL << 20);
    std::filesystem::create_directories(f.destination);
    const pid_t child = ::fork();
    // The child makes its own session and leaves through _exit, which runs no destructors, so its
    // copy of the fixture does not clean up the directories the parent still uses.
    if (child == 0) {
        auto session = recover::RecoverySession::create(f.destination, f.source);
        if (session) (void)session->recover(item_for(large));
        ::_exit(0);
    }
    const std::string partial = f.destination + "/.large.bin.oskavel-partial";
    // A size above 0 shows that the copy is under way, not merely that its file was created.
    auto copying = [&] {
        struct stat status {};
        return ::stat(partial.c_str(), &status) == 0 && status.st_size > 0;
    };
    // At most 200000 waits of 50 microseconds, so at least ten seconds before giving up.
    for (int i = 0; i < 200000 && !copying(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that finished first exits with code 0 instead of by signal, and the checks below
    // would then say nothing about a killed copy.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy finished before it could be killed";
    EXPECT_FALSE(std::filesystem::exists(f.destination + "/large.bin"));
    // SIGKILL gives the process no chance to clean up, so the partial file has to be there still.
    EXPECT_TRUE(std::filesystem::exists(partial));

    // The next run clears the dead copy's leftover and then copies under the next name.
    auto session = f.session();
    // The child has been reaped, so any lock it held is gone and its file counts as a leftover,
    // not as a copy in progress.
    auto collided = session.recover(item_for(large));
    ASSERT_FALSE(collided);
    EXPECT_TRUE(partials(f.destination).empty());
}

TEST(RecoverySession, DestinationChecks) {
    oskavel_tests::TempDir dir;
    const std::string source = dir.mkdirs("Volumes/Data");
    // Its path begins with the text of the source path without lying inside it: comparing plain
    // strings would wrongly refuse it.
    dir.mkdirs("Volumes/Data2");
    // A way into the source that its spelling does not show: the link has to be resolved before
    // the paths are compared.
    ASSERT_EQ(::symlink(source.c_str(), dir.file("into-source").c_str()), 0);
    // Makes "relative/out" land inside the temporary directory. The working directory belongs to
    // the whole process, so the end of the test moves it back to the root, before `dir` goes away.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const std::string file = dir.write("plain-file", "x");
    struct Case {
        std::string destination;
        std::string expected;  // "ok" or the error text
    };
    const Case cases[] = {
        {source, "recovery destination cannot be inside the scanned source"},
        {source + "/", "recovery destination cannot be inside the scanned source"},
        {source + "/sub/dir", "recovery destination cannot be inside the scanned source"},
        {dir.file("into-source/new"), "recovery destination cannot be inside the scanned source"},
        {dir.file("Volumes/Data2"), "ok"},
        {dir.file("new/nested/out"), "ok"},
        {"relative/out", "ok"},
        {file, "recovery destination must be a directory"},
        {file + "/below", "Not a directory (os error 20)"},
        {"/nonexistent-root-dir/..", "destination has no existing ancestor"},
    };
    for (const Case& c : cases) {
        auto made = recover::RecoverySession::create(c.destination, source);
        EXPECT_EQ(made ? "ok" : made.error().message, c.expected) << c.destination;
        if (made) {
            EXPECT_TRUE(std::filesystem::is_directory(made->destination())) << c.destination;
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("relative/out")));
    // A refused destination must leave no trace: its folders may be created only after the check
    // has passed.
    EXPECT_FALSE(std::filesystem::exists(source + "/sub"));
    // With no value as its first argument the check passes, even for the source folder itself.
    EXPECT_TRUE(recover::reject_destination_inside_source(std::nullopt, source).has_value());
    ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
