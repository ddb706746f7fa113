// The broker's side of the control directory (status publication, the cancel marker, the result
// file) and the hand-back of output trees to the requester.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "records/artifacts.hpp"
#include "records/protocol/frames.hpp"
#include "root_side/broker_context.hpp"
#include "root_side/broker_fixture.hpp"

namespace {

namespace broker = oskavel_desktop::broker;
namespace artifacts = oskavel_desktop::artifacts;
using namespace broker_fixture;

// Uses lstat, so a symbolic link is described itself and not its target; the link tests below
// depend on that. If the path is missing, a test failure is recorded and the struct comes back
// zeroed, which reads as owned by root.
struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// A context over a control directory in a scratch directory; only the full validation (the result)
// needs a workspace, and these tests do not reach it.
class ControlFiles : public ControlDirectory {
protected:
    void SetUp() override {
        ControlDirectory::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so without
        // this check a context would be built over a directory that may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        context = make_context();
    }

    // Takes over the request descriptor and moves it into the context. Called without one, as in
    // SetUp, it passes an empty descriptor; AWithdrawnRequestIsACancel passes an open one.
    std::unique_ptr<broker::BrokerContext> make_context(oskavel_core::base::files::UniqueFd request = {}) {
        return context_over(dir, {
            .request_id = "request-0123456789abcdef01234567",
            .job_id = "job-1",
            .requester = {kRequester, kRequester},
            .request = std::move(request),
            .clock = [this]() -> std::expected<std::uint64_t, std::string> {
                // Read through the captured fixture each time the clock is asked, so a test can
                // break the clock after the context has been built.
                if (!clock_works) return std::unexpected(std::string("The system clock predates the Unix epoch"));
                return 1765548000000;
            },
        });
    }

    // Calls differ only in byte counts and message; state, phase and the two numbers before the
    // message are fixed. An absent message and an empty one are different inputs.
    broker::Step<void> publish(std::uint64_t processed, std::optional<std::uint64_t> total,
                               std::optional<std::string> message = std::nullopt) {
        return context->status_with_estimate(protocol::BrokerJobState::Running, protocol::BrokerJobPhase::Scanning,
                                             processed, total, 2, 500, std::move(message));
    }

    // Reads back what is on disk. With no status there it records a failure and returns a default
    // one, so callers go on comparing without dereferencing an empty optional. The request id is
    // checked on each read.
    protocol::BrokerJobStatus published() {
        auto published = published_status(dir);
        EXPECT_TRUE(published) << "no status was published";
        if (!published) return {};
        EXPECT_EQ(published->request_id, "request-0123456789abcdef01234567");
        return published->status;
    }

    // Turns success into the word "published", so one string comparison covers both outcomes and a
    // mismatch prints the broker's own reason.
    std::string failure_of(const broker::Step<void>& step) { return step ? "published" : step.error().message; }

    bool clock_works = true;
};

TEST_F(ControlFiles, PublicationCreatesThenReplacesTheRequestersStatus) {
    ASSERT_TRUE(publish(150, 100, ""));
    protocol::BrokerJobStatus first = published();
    EXPECT_EQ(first.job_id, "job-1");
    EXPECT_EQ(first.progress.processed_bytes, 100u) << "clamped to the total";
    EXPECT_EQ(first.progress.message, "Privileged recovery failed") << "an empty message is never published";
    EXPECT_EQ(first.updated_at_unix_ms, 1765548000000u);
    // Kept to tell a replacement from a rewrite in place. A file staged beside the old one cannot
    // share its inode number while both exist.
    const ino_t first_inode = status_of(dir + "/status.json").st_ino;

    clock_works = false;
    // A file created with mode 0600 under this umask would end up 0400. The 0600 expected below
    // therefore shows that the mode is set explicitly and not left to creation.
    const mode_t umask_before = ::umask(0277);  // would leave the owner read-only
    // The outcome is stored and asserted only after the umask is restored: a failing ASSERT
    // returns at once and would leave this process-wide setting to later tests. The 2000-character
    // message must come back cut to 1024.
    const bool republished = bool(publish(40, std::nullopt, std::string(2000, 'm')));
    ::umask(umask_before);
    ASSERT_TRUE(republished);
    protocol::BrokerJobStatus second = published();
    EXPECT_EQ(second.progress.processed_bytes, 40u);
    EXPECT_EQ(second.progress.total_bytes, std::nullopt);
    EXPECT_EQ(second.progress.message, std::string(1024, 'm'));
    // A failing clock does not fail the publication; only the time is given up.
    EXPECT_EQ(second.updated_at_unix_ms, 0u) << "a clock that cannot be read publishes 0";

    struct stat status = status_of(dir + "/status.json");
    EXPECT_NE(status.st_ino, first_inode) << "replaced whole";
    EXPECT_EQ(status.st_uid, kRequester);
    EXPECT_EQ(status.st_gid, kRequester);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/.status.tmp"));
}

// Each case puts an entry at one of the two names publication uses, tries twice, then clears it.
// The shared context must recover between cases, because the next case expects its own message.
TEST_F(ControlFiles, ForeignEntriesBlockPublication) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> remove;
        std::string failure;
        // False means the broker removes the staging file it made itself when the destination
        // turns out to be unusable. Were it left, the second attempt would fail with the staging
        // message instead of the destination one.
        bool staging_left;  // the planted staging entry stays
    };
    const std::string staging = dir + "/.status.tmp";
    const std::string status = dir + "/status.json";
    const std::string victim = scratch.write("victim", "victim");
    const Case cases[] = {
        {"stray staging file", [&] { put_file(staging, "x", 0600, kRequester); },
         [&] { std::filesystem::remove(staging); }, "The broker status staging file already exists", true},
        {"staging link", [&] { std::filesystem::create_symlink(victim, staging); },
         [&] { std::filesystem::remove(staging); }, "The broker status staging file already exists", true},
        {"status directory", [&] { std::filesystem::create_directory(status); },
         [&] { std::filesystem::remove(status); }, "The broker status destination is unsafe", false},
    };
    for (const Case& c : cases) {
        c.plant();
        auto step = publish(1, 10);
        ASSERT_FALSE(step) << c.name;
        EXPECT_EQ(step.error().code, protocol::BrokerErrorCode::Io) << c.name;
        EXPECT_EQ(failure_of(step), c.failure) << c.name;
        EXPECT_EQ(failure_of(publish(2, 10)), c.failure) << c.name << ", every time";
        // Looks at the entry itself through symlink_status; a plain exists() would follow the
        // staging link and answer for its target.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(staging)), c.staging_left) << c.name;
        c.remove();
    }
    // The victim was the target of the staging link, so its unchanged content shows that nothing
    // was written through that link.
    EXPECT_EQ(read_file(victim), "victim");
    // A link named status.json is replaced itself; its target is untouched.
    std::filesystem::create_symlink(victim, status);
    // With a link at status.json, publication fails just as it does with a directory there. It
    // goes through only after the link has been removed, and the target keeps its content
    // throughout.
    EXPECT_EQ(failure_of(publish(3, 10)), "The broker status destination is unsafe");
    std::filesystem::remove(status);
    EXPECT_EQ(failure_of(publish(3, 10)), "published");
    EXPECT_EQ(read_file(victim), "victim");
}

// Only a regular file counts as a marker, whatever its content; a directory or a link at that name
// does not cancel.
TEST_F(ControlFiles, CancelMarker) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool cancelled;
    };
    const Case cases[] = {
        {"absent", [](const std::string&) {}, false},
        {"empty file", [](const std::string& p) { put_file(p, "", 0600, kRequester); }, true},
        {"file with content", [](const std::string& p) { put_file(p, "cancel please", 0600, kRequester); }, true},
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, false},
        {"link to a file", [&](const std::string& p) { std::filesystem::create_symlink(scratch.write("f", "x"), p); },
         false},
    };
    const std::string marker = dir + "/cancel";
    // One context serves all cases, and the directory case expects false right after two that
    // expect true. The marker must therefore be looked up on each call and the answer not
    // remembered.
    for (const Case& c : cases) {
        c.make(marker);
        EXPECT_EQ(context->cancelled(), c.cancelled) << c.name;
        // Removing a name that does not exist is no error, so the absent case needs no special
        // handling.
        std::filesystem::remove(marker);
    }
    // The control directory moved away: stop, and publish nothing anywhere.
    std::filesystem::rename(dir, dir + "-moved");
    // No marker exists here: it is enough that the path no longer leads to the directory the
    // context holds.
    EXPECT_TRUE(context->cancelled());
    auto step = publish(1, 10);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().code, protocol::BrokerErrorCode::UnsafeDestination);
    EXPECT_TRUE(step.error().retryable);
    // The context still holds the moved directory and could write into it; the refusal comes from
    // comparing it with the path. The lower-level write functions tested further down make no such
    // comparison.
    EXPECT_FALSE(std::filesystem::exists(dir + "-moved/status.json"));
}

// The application's clean-up after it gave up on a run removes the request (and any marker with it):
// the request gone, or another entry in its place, stops the broker as a marker does. The request
// itself changing its times, mode or links (a backup or indexing tool touching it) does not.
TEST_F(ControlFiles, AWithdrawnRequestIsACancel) {
    const std::string request = dir + "/request.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool cancelled;
    };
    const Case cases[] = {
        {"kept", [] {}, false},
        {"its times changed", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, request.c_str(), nullptr, 0), 0); }, false},
        {"its mode changed", [&] { ASSERT_EQ(::chmod(request.c_str(), 0400), 0); }, false},
        {"another link to it made", [&] { std::filesystem::create_hard_link(request, dir + "/kept.json"); }, false},
        {"removed", [&] { std::filesystem::remove(request); }, true},
        {"written again", [&] {
             // The removed request's inode number cannot be given to the new file while a
             // descriptor to the old one stays open, so the two can be told apart even with the
             // same name, content and owner.
             std::filesystem::remove(request);
             put_file(request, "{}", 0600, kRequester);
         }, true},
        {"moved aside and another put in its place", [&] {
             std::filesystem::rename(request, dir + "/kept.json");
             put_file(request, "{}", 0600, kRequester);
         }, true},
        {"a link to it in its place", [&] {
             // Following the new link would reach the very file the context was given, yet this
             // must cancel: what counts is the entry at request.json, not what it resolves to.
             std::filesystem::rename(request, dir + "/kept.json");
             std::filesystem::create_symlink(dir + "/kept.json", request);
         }, true},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh request and a fresh context, since the context judges the entry
        // against the file that was open when it was built.
        put_file(request, "{}", 0600, kRequester);
        context = make_context(oskavel_core::base::files::UniqueFd(::open(request.c_str(), O_RDONLY | O_CLOEXEC)));
        c.make();
        EXPECT_EQ(context->cancelled(), c.cancelled) << c.name;
        // kept.json exists only after some of the cases; removing it when absent does nothing.
        // Left behind, it would make the later hard link fail.
        for (const char* name : {"request.json", "kept.json"}) std::filesystem::remove(dir + "/" + name);
    }
}

// The requester moved the control directory and put a link to root's directory in its place: the
// files still land in the directory held since intake, and root's stay as they were.
TEST_F(ControlFiles, WritesFollowTheHeldDirectoryNotItsPath) {
    const std::string victim = scratch.mkdirs("victim");
    for (const char* name : {"status.json", "result.json"}) put_file(victim + "/" + name, "root's", 0644, 0);
    const std::string moved = dir + "-moved";
    std::filesystem::rename(dir, moved);
    std::filesystem::create_directory_symlink(victim, dir);
    const broker::Requester requester{kRequester, kRequester};
    // These functions get only the directory descriptor, which a rename does not affect. Built
    // from the path instead, the names would resolve through the new link into the victim.
    EXPECT_TRUE(broker::write_atomic_owned(context->control_fd(), "frame", requester));
    auto created = broker::create_new_owned_file(context->control_fd(), "result.json", requester);
    ASSERT_TRUE(created);
    EXPECT_EQ(read_file(moved + "/status.json"), "frame");
    EXPECT_TRUE(std::filesystem::exists(moved + "/result.json"));
    for (const char* name : {"status.json", "result.json"}) {
        EXPECT_EQ(read_file(victim + "/" + name), "root's") << name;
        EXPECT_EQ(status_of(victim + "/" + name).st_uid, 0u) << name;
    }
    // The staging name is checked too, since a write that went astray could leave that file behind
    // without changing status.json.
    EXPECT_FALSE(std::filesystem::exists(victim + "/.status.tmp"));
}

// ---------------------------------------------------------------------------------------------

class HandBack : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    }
    // A chain of `levels` nested directories below `root`, each holding a file.
    std::string chain(const std::string& root, int levels) {
        // With the root at depth 0, the last directory lies at depth `levels` and its file one
        // deeper: 255 levels put the file at 256, 256 levels put it at 257.
        std::string path = root;
        std::filesystem::create_directory(path);
        for (int i = 0; i < levels; ++i) {
            path += "/d";
            std::filesystem::create_directory(path);
        }
        put_file(path + "/f", "x", 0600, 0);
        return path;
    }
    // Runs the path-based hand-over to the fixture's requester and reduces it to one string:
    // "handed" on success, otherwise the error message.
    std::string failure(const std::string& root) {
        auto handed = broker::normalize_output_ownership(root, requester);
        return handed ? "handed" : handed.error().message;
    }
    // Compares only the user id, and for a link the link's own, because status_of does not follow
    // it.
    bool owned(const std::string& path) { return status_of(path).st_uid == kRequester; }

    oskavel_tests::TempDir scratch;
    broker::Requester requester{kRequester, kRequester};
};

TEST_F(HandBack, DepthLimitIs256LevelsBelowTheRoot) {
    const std::string deepest = chain(scratch.path() + "/ok", 255);  // its file lies at depth 256
    EXPECT_EQ(failure(scratch.path() + "/ok"), "handed");
    EXPECT_TRUE(owned(scratch.path() + "/ok"));
    EXPECT_TRUE(owned(deepest + "/f"));
    // One level more than above puts the file just past the limit. The refusal comes part of the
    // way through the walk, so the root must still be root's.
    chain(scratch.path() + "/deep", 256);  // its file lies at depth 257
    EXPECT_EQ(failure(scratch.path() + "/deep"), "Recovered output exceeded the ownership-normalization depth limit");
    EXPECT_FALSE(owned(scratch.path() + "/deep")) << "a directory is handed over only after its entries";
}

TEST_F(HandBack, SymbolicLinksAreNeverFollowedOrHandedOver) {
    const std::string victim = scratch.write("victim", "root's");
    const std::string root = scratch.mkdirs("out");
    // An ordinary neighbour of the branch holding the link. Its final owner is not asserted, so
    // the test sets no rule for entries handed over before the refusal.
    put_file(root + "/a-first", "x", 0600, 0);
    std::filesystem::create_directories(root + "/b/c");
    std::filesystem::create_symlink(victim, root + "/b/c/link");  // depth 3
    EXPECT_EQ(failure(root), "Recovered output unexpectedly contained a symbolic link");
    EXPECT_EQ(status_of(victim).st_uid, 0u);
    EXPECT_EQ(status_of(root + "/b/c/link").st_uid, 0u);
    EXPECT_FALSE(owned(root + "/b")) << "its entries were not all done";

    const std::string link_root = scratch.path() + "/link-root";
    // Here the root passed in is itself a link, so the check must cover the starting path as well
    // as entries met on the way down.
    std::filesystem::create_symlink(scratch.mkdirs("target"), link_root);
    EXPECT_EQ(failure(link_root), "Recovered output unexpectedly contained a symbolic link");
    EXPECT_FALSE(owned(scratch.path() + "/target"));
    EXPECT_EQ(failure(scratch.path() + "/missing"), "Could not inspect recovered output ownership");

    // A link on the way to the root is not followed either.
    const std::string real = scratch.mkdirs("real/tree");
    // The last component, tree, is a real directory; only via is a link. A check of the final
    // component alone would pass this path and hand over real/tree.
    std::filesystem::create_symlink(scratch.path() + "/real", scratch.path() + "/via");
    EXPECT_EQ(failure(scratch.path() + "/via/tree"), "Recovered output unexpectedly contained a symbolic link");
    EXPECT_FALSE(owned(real));
}

// A second name for a file outside the tree, put there by the requester: the file is not given
// away, nor is the directory holding it.
TEST_F(HandBack, HardLinkedFilesAreNeverHandedOver) {
    const std::string victim = scratch.write("victim", "root's");
    const std::string root = scratch.mkdirs("out");
    std::filesystem::create_directories(root + "/b");
    // Both names share one inode, and ownership belongs to the inode: changing the owner through
    // b/shared would change the victim's as well.
    ASSERT_EQ(::link(victim.c_str(), (root + "/b/shared").c_str()), 0);
    EXPECT_EQ(failure(root), "Recovered output unexpectedly contained a hard-linked file");
    EXPECT_EQ(status_of(victim).st_uid, 0u);
    EXPECT_FALSE(owned(root + "/b"));

    // The same rule holds for entries that are not regular files. A fifo with a single name is
    // handed over in WholeTreeAndASingleFile, so it is the second link that causes the refusal
    // here.
    const std::string fifos = scratch.mkdirs("fifos");
    ASSERT_EQ(::mkfifo((scratch.path() + "/outside-fifo").c_str(), 0600), 0);
    ASSERT_EQ(::link((scratch.path() + "/outside-fifo").c_str(), (fifos + "/fifo").c_str()), 0);
    EXPECT_EQ(failure(fifos), "Recovered output unexpectedly contained a hard-linked file");
    EXPECT_FALSE(owned(scratch.path() + "/outside-fifo"));
}

// The requester swaps the folder root made for something else between the broker's last check and
// the hand-over: whatever now has the name is refused as the changed folder it is (unsafeDestination,
// retryable, as the checks before refuse it), and nothing it leads to is given away.
TEST_F(HandBack, AFolderSwappedBeforeItsHandOverIsRefusedAsChanged) {
    namespace destinations = oskavel_desktop::destinations;
    const std::string victim = scratch.mkdirs("victim");
    put_file(victim + "/f", "root's", 0600, 0);
    struct Case {
        const char* name;
        std::function<void(const std::string& out)> swap;
    };
    const std::vector<Case> cases = {
        {"moved away", [&](const std::string& out) { std::filesystem::rename(out, out + "-moved"); }},
        {"a link to root's folder in its place", [&](const std::string& out) {
             std::filesystem::rename(out, out + "-moved");
             std::filesystem::create_directory_symlink(victim, out);
         }},
        {"a file in its place", [&](const std::string& out) {
             std::filesystem::rename(out, out + "-moved");
             put_file(out, "x", 0600, 0);
         }},
        {"another folder in its place", [&](const std::string& out) {
             std::filesystem::rename(out, out + "-moved");
             // The original still exists under its moved name, so the new folder cannot get its
             // inode number; it differs from the recorded identity though it is an empty directory
             // at the same path.
             std::filesystem::create_directory(out);
         }},
    };
    oskavel_core::base::files::UniqueFd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent.valid());
    for (const Case& c : cases) {
        const std::string out = scratch.mkdirs("out");
        // The identity must be recorded before the swap, as it stands for the folder the broker
        // made. The hand-over then resolves "out" again below the parent and has to notice the
        // difference.
        const struct stat made = status_of(out);
        const destinations::DirectoryIdentity identity{destinations::widen_device_number(made.st_dev),
                                                       static_cast<std::uint64_t>(made.st_ino)};
        c.swap(out);
        auto handed = broker::normalize_output_ownership_at(parent.get(), "out", identity, requester);
        ASSERT_FALSE(handed) << c.name;
        EXPECT_EQ(handed.error().code, oskavel_desktop::protocol::BrokerErrorCode::UnsafeDestination)
            << c.name << ": " << handed.error().message;
        EXPECT_EQ(handed.error().message, destinations::kOutputChanged) << c.name;
        EXPECT_TRUE(handed.error().retryable) << c.name;
        EXPECT_FALSE(owned(victim)) << c.name;
        EXPECT_FALSE(owned(victim + "/f")) << c.name;
        // remove_all deletes a link without entering its target, so the victim survives for the
        // following cases; a name that is absent is passed over.
        for (const std::string& made_path : {out, out + "-moved"}) std::filesystem::remove_all(made_path);
    }
}

TEST_F(HandBack, WholeTreeAndASingleFile) {
    const std::string root = scratch.mkdirs("tree");
    std::filesystem::create_directories(root + "/x/y");
    put_file(root + "/x/y/f", "1", 0600, 0);
    put_file(root + "/g", "2", 0600, 0);
    // Opening a fifo for reading in the ordinary way blocks until a writer appears, so the walk
    // must get past one without hanging.
    ASSERT_EQ(::mkfifo((root + "/x/fifo").c_str(), 0600), 0);
    EXPECT_EQ(failure(root), "handed");
    // The empty entry stands for the root itself, which must be handed over along with everything
    // in it.
    for (const char* entry : {"", "/x", "/x/y", "/x/y/f", "/g", "/x/fifo"}) EXPECT_TRUE(owned(root + entry)) << entry;
    // The path handed over may also be a plain file, with no directory to walk.
    const std::string single = scratch.write("single", "s");
    EXPECT_EQ(failure(single), "handed");
    EXPECT_TRUE(owned(single));
}

// ---------------------------------------------------------------------------------------------
// Through the test broker against a real workspace.

using BrokerRun = Workspace;

TEST_F(BrokerRun, ResultIsWrittenUpToItsSizeLimitAndOnlyOnce) {
    // The number in the job name is the intended result size: 8 × 1024 × 1024 = 8,388,608 bytes.
    // This size is accepted and still decodes, so the limit is inclusive.
    const std::string exact = control_for("result-8388608");
    Outcome run = broker(exact);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string result_path = dir_of(exact) + "/result.json";
    struct stat written = status_of(result_path);
    EXPECT_EQ(written.st_size, 8'388'608);
    EXPECT_EQ(written.st_uid, kRequester);
    EXPECT_EQ(written.st_mode & 07777, 0600u);
    EXPECT_TRUE(artifacts::read_result(read_file(result_path)));

    // One byte over the limit ends with 74, says nothing on either stream and leaves no partial
    // result file.
    const std::string over = control_for("result-8388609");
    run = broker(over);
    EXPECT_EQ(run.code, 74);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir_of(over) + "/result.json"));

    const std::string existing = control_for("status-1");
    // A result already in place is kept as it is. The run ends with the same 74 and silence as an
    // oversized result, so the exit code alone does not tell the two apart.
    put_file(dir_of(existing) + "/result.json", "earlier", 0600, kRequester);
    run = broker(existing);
    EXPECT_EQ(run.code, 74);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(read_file(dir_of(existing) + "/result.json"), "earlier");
}

TEST_F(BrokerRun, StatusesAndCancelReachTheApplication) {
    const std::string statuses = control_for("status-5");
    Outcome run = broker(statuses);
    EXPECT_EQ(run.code, 0) << run.err;
    // Each publication replaces the file, so one frame remains after the run: the last one, which
    // for "status-5" carries 4 processed bytes.
    auto frame = protocol::decode_event_frame(read_file(dir_of(statuses) + "/status.json"));
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::get<protocol::BrokerEvent::Status>(frame->event.value).status.progress.processed_bytes, 4u);
    EXPECT_EQ(status_of(dir_of(statuses) + "/status.json").st_uid, kRequester);

    // The application's cancel arrives once the first status is there.
    const std::string waiting = control_for("cancel-wait");
    process::Child child = start_until_status(waiting);
    // Written only after a status has appeared, so the marker meets an operation already under way
    // and not one about to start. An empty file is enough.
    put_file(dir_of(waiting) + "/cancel", "", 0600, kRequester);
    auto ended = child.communicate(std::chrono::steady_clock::now() + oskavel_tests::hang_guard(20s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status.code, 0) << ended->stderr_bytes;
    auto result = artifacts::read_result(read_file(dir_of(waiting) + "/result.json"));
    ASSERT_TRUE(result);
    // A cancelled run is not a failure: it exits with 0 and its terminal is Success, with
    // Cancelled as the operation's result.
    const auto* success = std::get_if<artifacts::BrokerTerminal::Success>(&result->terminal.value);
    ASSERT_TRUE(success);
    EXPECT_TRUE(std::holds_alternative<artifacts::BrokerOperationResult::Cancelled>(success->result.value));
}

// The deepest tree allowed needs a descriptor per level: a broker started with the 256 descriptors
// a desktop session often allows still hands it all back.
TEST_F(BrokerRun, DeepestTreeIsHandedBackUnderALowDescriptorLimit) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    std::string deepest = root + "/deep";
    std::filesystem::create_directory(deepest);
    // The += lengthens the path before the directory is created, so each parent already exists and
    // deepest ends at the innermost directory, 255 below the root.
    for (int level = 0; level < 255; ++level) std::filesystem::create_directory(deepest += "/d");
    put_file(deepest + "/f", "x", 0600, 0);  // at depth 256
    // The trailing colon sets only the soft limit and leaves the hard one alone. The root and its
    // 255 nested directories make 256 descriptors when held together, and the standard streams
    // already take three, so the soft limit by itself is too small.
    Outcome run = run_program("/usr/bin/prlimit",
                              {"--nofile=256:", kTestBroker, "--privileged-broker", control_for("handback-deep"), token});
    EXPECT_EQ(run.code, 0) << run.err;
    // Directories are handed over after their entries, so the root changing owner marks the end of
    // the walk; the file checks the other extreme.
    EXPECT_EQ(status_of(root + "/deep").st_uid, kRequester);
    EXPECT_EQ(status_of(deepest + "/f").st_uid, kRequester);
}

// The control directory moved away while the operation runs: no result anywhere, 74.
TEST_F(BrokerRun, ControlDirectoryReplacedDuringTheOperationEndsWith74) {
    const std::string waiting = control_for("cancel-wait");
    process::Child child = start_until_status(waiting);
    const std::string moved = dir_of(waiting) + "-moved";
    std::filesystem::rename(dir_of(waiting), moved);
    // A new directory at the old path means the path still resolves, so looking only for its
    // existence would notice nothing. No cancel marker is written in this test.
    std::filesystem::create_directory(dir_of(waiting));
    auto ended = child.communicate(std::chrono::steady_clock::now() + oskavel_tests::hang_guard(20s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status.code, 74);
    EXPECT_EQ(ended->stdout_bytes + ended->stderr_bytes, "");
    // Both places are checked: the moved directory the broker may still hold, and the new one now
    // at the path it was given.
    EXPECT_FALSE(std::filesystem::exists(moved + "/result.json"));
    EXPECT_FALSE(std::filesystem::exists(dir_of(waiting) + "/result.json"));
}

}  // namespace
