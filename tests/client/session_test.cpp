// The client session: its private control directory and request, reading the broker's files back,
// the cancel marker and the cleanup, against a real workspace.
#include "client/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "base/files.hpp"
#include "client/client_fixture.hpp"
#include "client/session_fixture.hpp"
#include "records/protocol/clock.hpp"
#include "records/protocol/frames.hpp"
#include "support/loop_devices.hpp"

namespace {

namespace client = oskavel_desktop::client;
namespace protocol = oskavel_desktop::protocol;
namespace destinations = oskavel_desktop::destinations;
namespace files = oskavel_core::base::files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client_fixture::slurp;

// The system's text for ENOENT, as it ends the messages that quote a failed call.
constexpr std::string_view kNotFound = "No such file or directory (os error 2)";

// ASSERT_TRUE returns from this helper only: a failed write is recorded, but the calling test
// carries on.
void put(const std::string& path, std::string_view bytes) {
    ASSERT_TRUE(files::write_whole(path, bytes, 0600)) << path;
}

class Session : public session_fixture::SessionWorkspace {};

// The machine's disk tools, with the workspace's disk grown once a session's request is on disk,
// just before the next look at the machine.
class GrowsOnceTheRequestIsWritten final : public oskavel_desktop::volumes::tools::ToolRunner {
public:
    GrowsOnceTheRequestIsWritten(std::shared_ptr<ToolRunner> inner, std::string root, std::string image,
                                 std::string node)
        : inner_(std::move(inner)), root_(std::move(root)), image_(std::move(image)), node_(std::move(node)) {}

    // The look for the request comes before the call is passed on, so the call that first finds it
    // already reports the grown disk. Calls made earlier see the old size.
    oskavel_core::base::errors::IoResult<oskavel_desktop::volumes::tools::Output> run(
        const oskavel_desktop::volumes::tools::Invocation& call) override {
        if (!grown && request_written()) {
            // 48 << 20 is 50,331,648 bytes, or 48 MiB. Growing the image alone does not change the
            // loop device: `losetup -c` makes the kernel take up the new size.
            fs::resize_file(image_, 48 << 20);
            auto told = oskavel_tests::loop_devices::run_tool("/usr/sbin/losetup", {"-c", node_});
            EXPECT_TRUE(told) << (told ? "" : told.error());
            // Set even when losetup failed, which EXPECT_TRUE has recorded by then, so the growth
            // is tried once and not on each later call.
            grown = true;
        }
        return inner_->run(call);
    }
    // Holding goes straight to the wrapped runner. This class keeps no view of its own, so the
    // sharing of one reading works as it does without it.
    oskavel_desktop::volumes::tools::ViewHold hold_view() override { return inner_->hold_view(); }
    std::optional<std::uint64_t> held_look() override { return inner_->held_look(); }

    bool grown = false;

private:
    // The control directory's name comes from a random token and cannot be known ahead, so each
    // entry directly under the root is tried. For an entry that is a plain file, `exists` simply
    // answers false.
    bool request_written() const {
        for (const auto& entry : fs::directory_iterator(root_)) {
            if (fs::exists(entry.path() / "request.json")) return true;
        }
        return false;
    }

    std::shared_ptr<ToolRunner> inner_;
    std::string root_, image_, node_;
};

TEST_F(Session, EachSessionGetsItsOwnPrivateDirectoryAndRequest) {
    // The two clock readings enclose both creations, so an expiry can be held between bounds
    // without knowing the exact moment it was computed.
    const std::uint64_t before = broker_fixture::now_ms();
    auto first = session();
    auto second = session();
    const std::uint64_t after = broker_fixture::now_ms();
    EXPECT_NE(first.control_directory(), second.control_directory());
    // Pointers let the loop work on the two sessions themselves, so that `cleanup` below acts on
    // the real ones and not on copies.
    for (const auto* made : {&first, &second}) {
        const std::string digits = made->request_id().substr(std::string("request-").size());
        EXPECT_TRUE(made->request_id().starts_with("request-"));
        // The first 24 characters of the token serve as the request's number and as the
        // directory's suffix: a token starting "ab12" gives "request-ab12..." and
        // ".oskavel-broker-ab12...".
        EXPECT_EQ(digits, made->token().substr(0, 24));
        EXPECT_EQ(made->control_directory(), root + "/.oskavel-broker-" + digits);
        EXPECT_EQ(made->request_path(), made->control_directory() + "/request.json");
        EXPECT_TRUE(made->bound_outputs().empty());

        struct stat dir {};
        // lstat does not follow links, so a link to a directory would fail the S_ISDIR check
        // instead of passing as one.
        ASSERT_EQ(::lstat(made->control_directory().c_str(), &dir), 0);
        EXPECT_TRUE(S_ISDIR(dir.st_mode));
        // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so
        // the mode must be 0700 with nothing added.
        EXPECT_EQ(dir.st_mode & 07777, 0700u);
        struct stat request {};
        ASSERT_EQ(::lstat(made->request_path().c_str(), &request), 0);
        EXPECT_TRUE(S_ISREG(request.st_mode));
        EXPECT_EQ(request.st_mode & 07777, 0600u);

        auto decoded = protocol::decode_request_frame(slurp(made->request_path()), after);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(decoded->protocol_version, 6);
        EXPECT_EQ(decoded->request_id, made->request_id());
        EXPECT_EQ(decoded->auth.token_hex, made->token());
        // A request lasts 1,800,000 ms, which is 30 minutes, counted from some moment between
        // `before` and `after`.
        EXPECT_GE(decoded->expires_at_unix_ms, before + 1'800'000);
        EXPECT_LE(decoded->expires_at_unix_ms, after + 1'800'000);
        const auto& job = std::get<protocol::BrokerOperation::TestDiskAnalyze>(decoded->operation.value).job;
        EXPECT_EQ(job.workspace_identity, workspace_snapshot);
        made->cleanup();
        EXPECT_FALSE(fs::exists(made->control_directory()));
    }
}

TEST_F(Session, RefusesAWorkspaceItCannotTrust) {
    const std::string link = scratch.path() + "/link";
    ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
    // Here the link is in the middle of the path and the last component is a real directory. That
    // passes the check which stops `link`, and is refused by its identity instead.
    const std::string mount_link = scratch.path() + "/mount-link";
    ASSERT_EQ(::symlink((scratch.path() + "/mnt").c_str(), mount_link.c_str()), 0);
    struct Case {
        std::string root;
        std::string expected;
    };
    const Case cases[] = {
        {"work", "The privileged recovery workspace must be absolute"},
        {"", "The privileged recovery workspace must be absolute"},
        {link, "Choose a real, existing recovery workspace directory"},
        {mount_link + "/work", "The recovery workspace changed identity; choose it again"},
        {root + "/missing", "Could not inspect the recovery workspace: " + std::string(kNotFound)},
    };
    for (const Case& c : cases) {
        // A fresh operation for each case, since `create` may write into the one it gets and must
        // not carry anything into the next.
        auto operation = analysis();
        std::get<protocol::BrokerOperation::TestDiskAnalyze>(operation.value).job.workspace_root = c.root;
        auto made = client::BrokerClientSession::create(inventory, operation);
        ASSERT_FALSE(made) << c.root;
        EXPECT_EQ(made.error(), c.expected) << c.root;
    }
    // This Cancel is built from a job id alone and names no workspace, so each way of creating a
    // session must turn it away as it does an empty root.
    protocol::BrokerOperation cancel{protocol::BrokerOperation::Cancel{"job-1"}};
    EXPECT_EQ(client::BrokerClientSession::create(inventory, cancel).error(),
              "The privileged recovery workspace must be absolute");
    auto workspace = destinations::capture_recovery_destination_identity(inventory, root);
    ASSERT_TRUE(workspace);
    EXPECT_EQ(client::BrokerClientSession::create_prevalidated_photo_scan(inventory, cancel, *workspace).error(),
              "The privileged recovery workspace must be absolute");
    // Both values of the last flag must give the same refusal: the workspace check does not depend
    // on it.
    for (const bool bound : {true, false}) {
        EXPECT_EQ(client::BrokerClientSession::create_bound(inventory, cancel, *workspace, {}, "media", 1, bound).error(),
                  "The privileged recovery workspace must be absolute");
    }
    // Nothing was made anywhere.
    for (const auto& entry : fs::directory_iterator(root)) ADD_FAILURE() << entry.path();
}

TEST_F(Session, WithoutARandomSourceNothingIsMade) {
    struct Broken final : oskavel_core::base::random::RandomSource {
        // ENOSYS is error 38 on Linux, which is where the number in the expected message comes
        // from.
        oskavel_core::base::errors::IoResult<void> fill(std::span<std::uint8_t>) override {
            return oskavel_core::base::errors::fail_errno(ENOSYS);
        }
    } broken;
    auto workspace = destinations::capture_recovery_destination_identity(inventory, root);
    ASSERT_TRUE(workspace);
    auto made = client::BrokerClientSession::create_bound(inventory, analysis(), *workspace, {}, "media", 1, true,
                                                          &broken);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Could not generate a broker authorization token: Function not implemented (os error 38)");
    // The control directory is named after the token, so a token that cannot be drawn must leave
    // the workspace as empty as it was.
    EXPECT_TRUE(fs::is_empty(root));
}

// The checks up to the request's write share one reading of the machine; the check after the write,
// which waited for its sync, reads the machine again and refuses a workspace disk changed meanwhile.
TEST_F(Session, AWorkspaceThatChangesWhileTheRequestIsWrittenIsRefused) {
    // The wrapper needs the image's path to grow the file and the loop node to tell the kernel
    // about it. The fixture's own tools still do the work underneath.
    auto growing = std::make_shared<GrowsOnceTheRequestIsWritten>(inventory.tools, root,
                                                                  scratch.path() + "/workspace.img", loop->node());
    // A copy of the inventory takes the wrapped tools, so the fixture keeps its own runner for
    // whatever it does later.
    auto host = inventory;
    host.tools = growing;
    auto operation = analysis();
    auto made = client::BrokerClientSession::create(host, operation);
    // Checked before the refusal: if the disk had never grown, a refusal would come from something
    // else and prove nothing about the check after the write.
    ASSERT_TRUE(growing->grown);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(),
              "The recovery destination could not be verified as the originally selected directory and volume");
}

// The workspace replaced right after its own check, before the control directory's: that one's path
// then no longer resolves, but what the user is told about is the workspace they chose.
TEST_F(Session, AWorkspaceReplacedBetweenItsCheckAndTheControlDirectorysIsWhatIsReported) {
    // The stand-by directory sits beside the workspace, on the same filesystem, because a rename
    // cannot cross from one filesystem to another.
    const std::string other = root + ".other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    auto exchange = [&] {
        // RENAME_EXCHANGE swaps the two names in one step, so the root's path always leads to some
        // directory. A second call puts everything back.
        ASSERT_EQ(::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    };
    bool armed = false;
    auto workspace = destinations::capture_recovery_destination_identity(inventory, root);
    ASSERT_TRUE(workspace) << workspace.error();
    // The last argument is the hook that runs between the two checks. It is not armed yet, so
    // creating the session swaps nothing.
    auto made = client::BrokerClientSession::create_bound(inventory, analysis(), *workspace, {}, "media", 1, true,
                                                          nullptr, nullptr, [&] {
                                                              if (!armed) return;
                                                              // Disarmed before the swap, so a step that reaches
                                                              // the hook twice does not swap the directories back
                                                              // in the middle of its checks.
                                                              armed = false;
                                                              exchange();
                                                          });
    ASSERT_TRUE(made) << made.error();
    const std::string changed(destinations::kDestinationDirectoryChanged);
    struct Case {
        const char* name;
        std::function<std::string()> step;
        std::string expected;
    };
    // The steps return different types, so one generic lambda turns each into text. A step that
    // wrongly succeeds shows up as "passed" against the expected message.
    auto failure = [](const auto& outcome) { return outcome ? std::string("passed") : outcome.error().text(); };
    // The first four steps give the short message of a changed directory, while the full check
    // words the same swap in its own way.
    const Case cases[] = {
        {"path check", [&] { return failure(made->validate_path()); }, changed},
        {"status", [&] { return failure(made->read_status()); }, changed},
        {"cancel", [&] { return failure(made->request_cancel()); }, changed},
        {"manifest", [&] { return failure(made->manifest_path()); }, changed},
        {"full check", [&] { return failure(made->validate_full()); },
         "The recovery destination could not be verified as the originally selected directory and volume"},
    };
    for (const Case& c : cases) {
        armed = true;
        EXPECT_EQ(c.step(), c.expected) << c.name;
        // `armed` is cleared only inside the hook. Still set, it means the step stopped before the
        // second check, and its message would say nothing about the order of the two.
        ASSERT_FALSE(armed) << c.name << ": the step never reached the control directory's check";
        exchange();
    }
    // Five cases made ten swaps, an even number, so the original directory is back under its name
    // and the full check must pass again.
    EXPECT_TRUE(made->validate_full());
    made->cleanup();
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(Session, AnOperationWithADestinationBindsIt) {
    const std::string out = root + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    protocol::PrivilegedJob job = valid_requests::device_job();
    job.workspace_root = root;
    auto scan = valid_requests::photorec(job, protocol::PhotoRecScanScope::WholeMedia);
    scan.destination_root = out;
    // Cleared so that the identity found after `create` can only have been put there by `create`.
    scan.destination_identity.reset();
    protocol::BrokerOperation operation{scan};
    auto made = client::BrokerClientSession::create(inventory, operation);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->bound_outputs().size(), 1u);
    EXPECT_EQ(made->bound_outputs()[0].canonical_path, out);
    // Read from the caller's operation, not from the session: `create` changes its argument in
    // place, and the request is to carry the same identity.
    const auto& bound = std::get<protocol::BrokerOperation::PhotoRecScan>(operation.value);
    ASSERT_TRUE(bound.destination_identity);
    EXPECT_EQ(bound.destination_identity->canonical_path, out);
    EXPECT_EQ(bound.job.workspace_identity, workspace_snapshot);
    // The output bound is checked in full: a replaced output fails the session's checks.
    ASSERT_EQ(::rename(out.c_str(), (out + ".old").c_str()), 0);
    // The path is the same but the directory behind it is a new one, so only a check of identity
    // can tell them apart.
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    EXPECT_FALSE(made->validate_full());
    // The path check still passes because it looks at the workspace and the control directory, not
    // at the outputs. Code that relies on an output needs `validate_full`.
    EXPECT_TRUE(made->validate_path());
}

TEST_F(Session, ThePrevalidatedPathTakesOnlyAPhotoRecScanIntoTheSharedTemporaryDirectory) {
    auto workspace = destinations::capture_recovery_destination_identity(inventory, root);
    ASSERT_TRUE(workspace) << workspace.error();
    protocol::PrivilegedJob job = valid_requests::device_job();
    job.workspace_root = root;
    auto scan = valid_requests::photorec(job, protocol::PhotoRecScanScope::WholeMedia);
    // On this path the destination has to be the workspace itself; the "destination elsewhere"
    // case below shows what another directory gets.
    scan.destination_root = root;

    protocol::BrokerOperation operation{scan};
    auto made = client::BrokerClientSession::create_prevalidated_photo_scan(inventory, operation, *workspace);
    ASSERT_TRUE(made) << made.error();
    // The other sessions keep their control directory inside the workspace, but this one is made
    // directly under /tmp, so a test that fails before its cleanup leaves the directory there.
    EXPECT_EQ(fs::path(made->control_directory()).parent_path(), fs::path("/tmp"));
    EXPECT_EQ(made->bound_outputs().size(), 1u);
    EXPECT_EQ(std::get<protocol::BrokerOperation::PhotoRecScan>(operation.value).destination_identity,
              workspace_snapshot);
    EXPECT_TRUE(fs::exists(made->request_path()));
    made->cleanup_path_bound();
    EXPECT_FALSE(fs::exists(made->control_directory()));

    struct Case {
        std::string name;
        protocol::BrokerOperation operation;
        std::string expected;
    };
    auto same_drive = scan;
    // The source is given the workspace's own medium and capacity, so that it looks like the very
    // drive the recovery would write to.
    same_drive.job.source_identity.media_identity = workspace->media_identity;
    same_drive.job.source_identity.capacity_bytes = workspace->media_capacity_bytes;
    auto elsewhere = scan;
    elsewhere.destination_root = root + "/other";
    auto moved = scan;
    // Only the job's root is changed, while the destination stays at `root`, so the refusal comes
    // from comparing the job with the captured workspace.
    moved.job.workspace_root = scratch.path();
    // Not const, because `create_prevalidated_photo_scan` takes the operation by a reference it
    // can write through.
    std::vector<Case> cases = {
        {"imaging", {valid_requests::acquire(job)}, "The prevalidated authorization path accepts only a PhotoRec scan"},
        {"same drive", {same_drive}, "Choose a recovery destination on a different physical drive from the source"},
        {"destination elsewhere", {elsewhere}, "The recovery destination does not match the privileged workspace"},
        {"workspace elsewhere", {moved}, "The privileged recovery workspace changed before authorization"},
    };
    for (Case& c : cases) {
        auto refused = client::BrokerClientSession::create_prevalidated_photo_scan(inventory, c.operation, *workspace);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.expected) << c.name;
    }
}

TEST_F(Session, ReadsTheStatusOnlyWhenItIsSafeAndItsOwn) {
    auto made = session();
    const std::string status = made.control_directory() + "/status.json";
    // No status yet is a success that holds nothing, not an error, since the broker may not have
    // written one so far.
    EXPECT_EQ(made.read_status().value(), std::nullopt);

    const std::string own = status_frame(made.request_id(), 5);
    put(status, own);
    auto read = made.read_status();
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    // The frame is encoded again and compared byte for byte, so a field lost or altered in
    // decoding would show.
    EXPECT_EQ(protocol::to_json(**read), own);

    struct Case {
        std::string name;
        std::string bytes;
        std::string expected_prefix;
    };
    // The limit is 1 MiB, so 1,048,577 bytes is one too many. Blanks alone are not JSON either,
    // yet the message is about the file, so size is judged before content. "running" and "dancing"
    // are equally long, so that case changes nothing but the word.
    const Case cases[] = {
        {"empty", "", "The broker file is not a safe bounded regular file"},
        {"one byte too large", std::string(1'048'577, ' '), "The broker file is not a safe bounded regular file"},
        {"another request", status_frame("request-000000000000000000000000", 5),
         "The privileged recovery status belongs to another request"},
        {"malformed", "{\"protocolVersion\":6,", "The privileged recovery status is invalid: "},
        {"an unknown state", std::string(own).replace(own.find("\"running\""), 9, "\"dancing\""),
         "The privileged recovery status is invalid: "},
    };
    for (const Case& c : cases) {
        put(status, c.bytes);
        auto refused = made.read_status();
        ASSERT_FALSE(refused) << c.name;
        EXPECT_TRUE(refused.error().text().starts_with(c.expected_prefix)) << c.name << ": " << refused.error();
    }

    // A link or a FIFO in the status's place is refused at once, never followed or waited on.
    const std::string elsewhere = scratch.path() + "/elsewhere.json";
    // The link's target holds a valid status for this very request, so the link itself is the only
    // reason left to refuse it.
    put(elsewhere, own);
    fs::remove(status);
    ASSERT_EQ(::symlink(elsewhere.c_str(), status.c_str()), 0);
    EXPECT_EQ(made.read_status().error(), "The broker file is not a safe bounded regular file");
    fs::remove(status);
    ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, so the read runs on a thread of its
    // own, where the test can time it.
    auto fifo = std::async(std::launch::async, [&] { return made.read_status(); });
    // The future from std::async waits for its task when it is destroyed. Leaving the test with
    // the read still blocked would hang it, so the writer is opened first.
    if (fifo.wait_for(oskavel_tests::kStepGuard) != std::future_status::ready) {
        // A writer lets the blocked read end, so that the test can.
        files::UniqueFd writer(::open(status.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        FAIL() << "reading the status blocked on a FIFO";
    }
    EXPECT_EQ(fifo.get().error(), "The broker file is not a safe bounded regular file");
    fs::remove(status);
    made.cleanup();
}

// The broker renames a new status over the old one while the application reads: a read that meets
// the replacement gives no status, never a failure or a mix, and one that had opened the old status
// gives it whole.
TEST_F(Session, AStatusBeingReplacedReadsAsNoneOrWhole) {
    auto made = session();
    const std::string dir = made.control_directory();
    const std::string status = dir + "/status.json";
    // The two frames differ in count, phase and length, so a mix of them, or one cut short,
    // matches neither. Trailing blanks are allowed in JSON, so the padding keeps the large one
    // valid.
    const std::string small = status_frame(made.request_id(), 5);
    const std::string large =
        status_frame(made.request_id(), 999, protocol::BrokerJobPhase::AnalyzingPartitions) + std::string(4096, ' ');
    // Written unsynced: only the rename matters here, and a busy disk makes every sync slow.
    auto replace = [&](const std::string& bytes) {
        // The temporary file is in the same directory, so the rename replaces the status in one
        // step, and its own name keeps its opening from being taken for a read of the status.
        const std::string next = dir + "/.status.tmp";
        files::UniqueFd out(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        (void)files::write_all(out.get(), bytes);
        // Closed before the rename, so nothing is still open for writing once the file has become
        // the status.
        out.reset();
        ::rename(next.c_str(), status.c_str());
    };
    // The frame a read gave, without the padding the large one carries; "" for none.
    auto frame_of = [&](const auto& read) -> std::string {
        if (!*read) return "";
        const std::string bytes = protocol::to_json(**read);
        // Encoding drops the padding, so it is put back before comparing with `large`. Anything
        // else is returned as it is and matches `small` only if it really is the small frame.
        return bytes + std::string(4096, ' ') == large ? large : bytes;
    };

    // Each replacement waits until a read has opened the status, so that it lands within that read:
    // the read gives the status it opened, whole.
    replace(small);
    files::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    // The watch is on the directory because the status is a new file after each rename, and a
    // watch on the file would stay with the old one. It is set before the reads begin, so no
    // opening is missed.
    ASSERT_GE(::inotify_add_watch(watch.get(), dir.c_str(), IN_OPEN), 0);
    auto status_opened = [&] {
        // The kernel fills the buffer with event records that are read in place through a cast, so
        // it must be aligned like one.
        alignas(inotify_event) char events[4096];
        pollfd ready{watch.get(), POLLIN, 0};
        // Only a hang waits this long.
        while (::poll(&ready, 1, 60'000) == 1) {
            const ssize_t got = ::read(watch.get(), events, sizeof events);
            if (got <= 0) return false;
            for (const char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // An event about the directory itself has no name, hence the test of `len`. The
                // rest of the batch is dropped, which is harmless because the reader starts its
                // next round only after this replacement.
                if (event->len > 0 && std::string_view(event->name) == "status.json") return true;
                // Records vary in length: a header of 16 bytes, then the name with its padding.
                // "status.json" with its closing zero takes 12 bytes, padded to 16, so the next
                // record starts 32 bytes on.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return false;
    };
    constexpr int kHeldRounds = 50;
    // The writer's half of the handshake: it holds the number of the last finished replacement,
    // and the reader waits for it before going on to the next round.
    std::atomic<int> replaced{0};
    std::atomic<bool> stop{false};
    std::thread held_writer([&] {
        // `stop` is looked at only after `status_opened` returns, so setting it does not end a
        // waiting writer until the status is opened once more.
        for (int round = 1; round <= kHeldRounds && status_opened() && !stop; ++round) {
            // The writer counts from 1 and the reader from 0. Round 1 puts the large frame in
            // place during the reader's round 0, which still gets the small one; the reader's
            // round 1 then gets the large.
            replace(round % 2 ? large : small);
            replaced = round;
        }
    });
    for (int round = 0; round < kHeldRounds; ++round) {
        auto read = made.read_status();
        const bool whole = read && *read;
        // The thread must be joined before the test ends, so failures in this loop are recorded
        // without returning. An ASSERT here would destroy a running std::thread and end the
        // process.
        if (!read) {
            ADD_FAILURE() << read.error();
        } else if (!whole) {
            ADD_FAILURE() << "a status opened before its replacement read as none";
        } else {
            EXPECT_EQ(frame_of(read), round % 2 ? large : small) << "round " << round;
        }
        // Without this wait the next read could open the status before it was replaced, and the
        // expected frame would be off by one round.
        if (!whole || !oskavel_tests::eventually([&] { return replaced == round + 1; })) {
            // Set before the opening below, so that the writer, once woken by it, finds the flag
            // already raised.
            stop = true;
            files::UniqueFd wake(::open(status.c_str(), O_RDONLY | O_CLOEXEC));  // for the writer to see the stop
            break;
        }
    }
    // The first writer must be gone before the second starts, since both use the same temporary
    // name.
    held_writer.join();

    // Replaced as fast as it can be, the status is sometimes met between the look at it and its
    // opening: then it reads as none.
    std::thread writer([&] {
        // `stop` is still false here unless the held rounds broke off. In that case this writer
        // ends at once and the reads below meet a status that stays put.
        for (int i = 0; !stop; ++i) replace(i % 2 ? large : small);
    });
    for (int i = 0; i < 2000; ++i) {
        auto read = made.read_status();
        if (!read) {
            ADD_FAILURE() << read.error();
            break;
        }
        // A read that gives none is accepted without being counted, because how often one meets a
        // replacement depends on timing.
        if (*read) EXPECT_TRUE(frame_of(read) == small || frame_of(read) == large) << protocol::to_json(**read);
    }
    stop = true;
    writer.join();
    // `fs::remove` accepts a file that is not there. One left behind would matter, as `cleanup`
    // keeps a directory that holds a file it does not know.
    fs::remove(dir + "/.status.tmp");
    made.cleanup();
}

// A missing file reads as none. One replaced while it is read reads as none only where the writer
// replaces it by design (the status); the result is written once, and a result that changes under
// the reader is refused, never taken for a broker that left none.
TEST(BoundedRead, AFileReplacedWhileReadIsNoneOnlyWhereReplacingIsExpected) {
    oskavel_tests::TempDir dir;
    const std::string path = dir.file("result.json");
    // While nothing is there, both settings agree: a missing file is none. The flag matters only
    // once a file has been seen and then changes.
    for (const bool replaced_reads_as_none : {false, true}) {
        SCOPED_TRACE(replaced_reads_as_none ? "status" : "result");
        auto missing = client::read_bounded_regular_file(path, 1 << 20, replaced_reads_as_none);
        ASSERT_TRUE(missing) << missing.error();
        EXPECT_FALSE(*missing);
    }
    // Different letters and lengths, so a read that mixed the two files, or stopped halfway,
    // equals neither.
    const std::string small(100, 's'), large(5000, 'L');
    put(path, small);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            (void)files::write_whole(path + ".tmp", i % 2 ? large : small, 0600);
            ::rename((path + ".tmp").c_str(), path.c_str());
        }
    });
    int none = 0, changed = 0;
    // The loop ends early once both outcomes have been seen. Neither is required, since 20,000
    // reads may pass without meeting a replacement at the right moment.
    for (int i = 0; i < 20000 && (none == 0 || changed == 0); ++i) {
        // Even rounds read as for the result and odd ones as for the status, so both settings face
        // the same writer.
        const bool replaced_reads_as_none = i % 2;
        auto read = client::read_bounded_regular_file(path, 1 << 20, replaced_reads_as_none);
        if (!read) {
            // Only the strict setting may fail, and only with this message; with the flag set, the
            // same event has to come out as none.
            EXPECT_FALSE(replaced_reads_as_none) << read.error();
            EXPECT_EQ(read.error(), "The broker file changed while it was being read");
            ++changed;
        } else if (!*read) {
            EXPECT_TRUE(replaced_reads_as_none) << "a file that was there all along read as none";
            ++none;
        } else {
            EXPECT_TRUE(**read == small || **read == large);
        }
    }
    stop = true;
    writer.join();
}

TEST_F(Session, ReadsTheResultOnlyWhenItAnswersThisRequest) {
    auto made = session();
    const std::string result = made.control_directory() + "/result.json";
    auto none = made.read_result();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << "a result read where the broker left none";

    // 8,388,608 bytes is 8 MiB, the largest result accepted; the first case below is one byte
    // longer.
    const std::string largest = result_json(made.request_id(), 6, 8'388'608);
    // `result_json` ignores a size it cannot reach by padding, so the length is confirmed before
    // the limit is tested with it.
    ASSERT_EQ(largest.size(), 8'388'608u);
    put(result, largest);
    auto read = made.read_result();
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().text());
    EXPECT_EQ((*read)->request_id, made.request_id());

    std::string misspelled = result_json(made.request_id());
    // The quotes are part of the search, and both words take 11 bytes with them, so the text keeps
    // its length and only the capital letter is wrong.
    misspelled.replace(misspelled.find("\"cancelled\""), 11, "\"Cancelled\"");
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    };
    // For the text cut short, the second line is "requestId" in its quotes and a colon, 9 + 2 + 1
    // characters, so the input ends at column 12.
    const Case cases[] = {
        {"one byte too large", result_json(made.request_id(), 6, 8'388'609),
         "The broker file is not a safe bounded regular file"},
        {"version 5", result_json(made.request_id(), 5), "The privileged recovery result does not match this request"},
        {"another request", result_json("request-000000000000000000000000"),
         "The privileged recovery result does not match this request"},
        {"cut short", "{\"protocolVersion\":6,\n\"requestId\":",
         "The privileged recovery result is invalid: it is not well-formed JSON at line 2 column 12"},
        // Placed where the reader stood after the tagged terminal: before the envelope's brace.
        {"a status spelled otherwise", misspelled,
         "The privileged recovery result is invalid: \"status\" is not one of the values allowed at line 1 column " +
             std::to_string(misspelled.size() - 1)},
    };
    for (const Case& c : cases) {
        put(result, c.bytes);
        auto refused = made.read_result();
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.expected) << c.name;
    }
    // 8 MiB of small values: refused once its tree holds what a result can, long before its end.
    std::string zeros = largest.substr(0, largest.find("\"diagnostics\":[") + 15) + "0";
    while (zeros.size() + 5 < largest.size()) zeros += ",0";
    // These close the array and the three objects around it. The loop stops 5 or 4 bytes below the
    // full size and this adds 4, so the text is at most 8,388,608 bytes and is not refused for its
    // length.
    zeros += "]}}}";
    put(result, zeros);
    auto refused = made.read_result();
    ASSERT_FALSE(refused);
    // The column is left open, because it depends on how many values fit before the reader gives
    // up.
    EXPECT_TRUE(refused.error().text().starts_with(
        "The privileged recovery result is invalid: it holds too much data to read at line 1 column "))
        << refused.error();
    made.cleanup();
}

TEST_F(Session, CancelTwiceLeavesOneMarker) {
    auto made = session();
    EXPECT_TRUE(made.request_cancel());
    // The marker already exists at the second call, which must count as success: the cancellation
    // is in place either way.
    EXPECT_TRUE(made.request_cancel());
    const std::string marker = made.control_directory() + "/cancel";
    // The whole content is compared, so a second call that appended to the marker would show as
    // two lines.
    EXPECT_EQ(slurp(marker), "cancel\n");
    struct stat status {};
    ASSERT_EQ(::lstat(marker.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The path is given although no manifest has been written, so a caller must still expect the
    // file to be missing.
    EXPECT_EQ(made.manifest_path().value(), made.control_directory() + "/recovered-files.jsonl");
    made.cleanup();
    EXPECT_FALSE(fs::exists(made.control_directory()));
}

TEST_F(Session, CleanupRemovesOnlyItsOwnFilesAndOnlyWhereItWasMade) {
    // Every known file, then the directory.
    auto whole = session();
    // The request is not in the list because creating the session has already written it.
    for (const char* name : {"status.json", "result.json", "recovered-files.jsonl", "cancel"}) {
        put(whole.control_directory() + "/" + name, "x");
    }
    whole.cleanup();
    EXPECT_FALSE(fs::exists(whole.control_directory()));

    // Something the broker left, or a directory under a known name: the directory stays with it.
    auto leftover = session();
    put(leftover.control_directory() + "/.status.tmp", "x");
    // Removing a file does not remove a directory, so this stays under its known name and, like
    // the unknown file, keeps the control directory from being empty.
    ASSERT_EQ(::mkdir((leftover.control_directory() + "/result.json").c_str(), 0700), 0);
    put(leftover.control_directory() + "/status.json", "x");
    leftover.cleanup();
    EXPECT_TRUE(fs::exists(leftover.control_directory() + "/.status.tmp"));
    EXPECT_TRUE(fs::is_directory(leftover.control_directory() + "/result.json"));
    // The known files still go, so one name that cannot be removed does not stop the others from
    // being cleaned up.
    EXPECT_FALSE(fs::exists(leftover.control_directory() + "/status.json"));
    EXPECT_FALSE(fs::exists(leftover.request_path()));

    // The control directory swapped for another of the same name: nothing in it is touched.
    auto swapped = session();
    const std::string aside = swapped.control_directory() + ".aside";
    // Moved aside, not deleted, so the test can see afterwards that the original was left alone as
    // well.
    ASSERT_EQ(::rename(swapped.control_directory().c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(swapped.control_directory().c_str(), 0700), 0);
    put(swapped.control_directory() + "/request.json", "other");
    swapped.cleanup_path_bound();
    EXPECT_EQ(slurp(swapped.control_directory() + "/request.json"), "other");
    // The session does not go after its own directory under the new name either: once the path
    // leads elsewhere, it removes nothing.
    EXPECT_TRUE(fs::exists(aside + "/request.json"));

    // The workspace replaced by another directory of the same name: nothing is removed anywhere.
    auto moved = session();
    const std::string old_root = root + ".old";
    ASSERT_EQ(::rename(root.c_str(), old_root.c_str()), 0);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    // The last component alone, so the same control directory can be looked up under both the new
    // root and the old one.
    const std::string name = fs::path(moved.control_directory()).filename();
    ASSERT_EQ(::mkdir((root + "/" + name).c_str(), 0700), 0);
    put(root + "/" + name + "/request.json", "other");
    // Both cleanups are tried on the same session, since each has to notice by itself that the
    // workspace is a different directory.
    moved.cleanup();
    moved.cleanup_path_bound();
    EXPECT_EQ(slurp(root + "/" + name + "/request.json"), "other");
    EXPECT_TRUE(fs::exists(old_root + "/" + name + "/request.json"));
}

TEST(SessionHelpers, DismissedApprovalIsRecognised) {
    struct Case {
        int code;
        std::optional<std::string> text;
        bool cancelled;
    };
    // Code 1223 is enough without any text. Elsewhere the text decides, in either letter case,
    // with one "l" or two, and even with code 0. For the last group code and text must agree:
    // "dismissed" counts with 126 but not 127, "Not authorized" with 127 but not 126.
    const Case cases[] = {
        {1223, std::nullopt, true},
        {1, "USER CANCELLED", true},
        {1, "execution error: User canceled. (-128)", true},
        {1, "0:1: execution error: something (-128) went wrong", true},
        {1, "user canceled", true},
        {0, "The user cancelled it", true},
        {1, std::nullopt, false},
        {1, "", false},
        {1, "permission denied", false},
        {65, "Oskavel could not open the privileged recovery request", false},
        // The Linux prompt's dismissal.
        {126, "Error executing command as another user: Request dismissed", true},
        {127, "Error executing command as another user: Request dismissed", false},
        {126, "Error executing command as another user: Not authorized", false},
        // Refused by the system's policy: the user may not, which ends like a refusal.
        {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.", true},
        {127, "Error getting authority: Error initializing authority: Could not connect", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client::authorization_was_cancelled(c.code, c.text), c.cancelled)
            << c.code << " " << c.text.value_or("(none)");
    }
}

TEST(SessionHelpers, UnixTimeIsReadFromTheClockItself) {
    using Millis = std::chrono::duration<long double, std::milli>;
    EXPECT_EQ(protocol::unix_time_millis_since_epoch(Millis(0)).value(), 0u);
    // The fraction is cut off, not rounded: .9 of a millisecond after 123 still gives 123.
    EXPECT_EQ(protocol::unix_time_millis_since_epoch(Millis(1765548000123.9L)).value(), 1765548000123u);
    EXPECT_EQ(protocol::unix_time_millis_since_epoch(Millis(-1)).error(), "The system clock predates the Unix epoch");
    // Half a millisecond before the epoch is before it too, not time zero.
    EXPECT_EQ(protocol::unix_time_millis_since_epoch(Millis(-0.5L)).error(), "The system clock predates the Unix epoch");
    // This is 2^64 - 1, the largest value the result can hold. A double would round it up to 2^64,
    // but the long double of x86-64 keeps it exact, so it can be told from the next case.
    EXPECT_EQ(protocol::unix_time_millis_since_epoch(Millis(18446744073709551615.0L)).value(),
              18446744073709551615u);
    // 2^64 is one more than fits, and it must be refused, because converting it to the integer
    // would be undefined.
    EXPECT_EQ(protocol::unix_time_millis_since_epoch(Millis(18446744073709551616.0L)).error(),
              "The system clock is out of range");
    const auto now = protocol::unix_time_millis();
    ASSERT_TRUE(now);
    // The two clocks are read one after the other, so 5 seconds are allowed between them.
    // Millisecond counts of this size are exact in a double.
    EXPECT_NEAR(static_cast<double>(*now), static_cast<double>(broker_fixture::now_ms()), 5000.0);
}

}  // namespace
