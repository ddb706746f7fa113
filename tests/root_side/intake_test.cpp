// The broker's intake: the snapshot comparison, bounded failure texts, the checks of the request
// file and its control directory in their order, and whole runs refused or accepted by the checks
// that need a real workspace.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/text.hpp"
#include "records/artifacts.hpp"
#include "root_side/broker_fixture.hpp"

namespace {

namespace broker = oskavel_desktop::broker;
namespace artifacts = oskavel_desktop::artifacts;
using namespace broker_fixture;

TEST(RequestSnapshot, EveryComparedFieldAloneMakesADifference) {
    struct stat base {};
    base.st_mode = S_IFREG | 0600;
    base.st_dev = 7;
    base.st_ino = 42;
    base.st_uid = 501;
    base.st_gid = 20;
    base.st_size = 900;
    base.st_mtim = {1700000000, 5};
    base.st_ctim = {1700000001, 6};
    struct Case {
        const char* name;
        std::function<void(struct stat&)> change;
        bool same;
    };
    const Case cases[] = {
        {"equal", [](struct stat&) {}, true},
        {"mode bits only", [](struct stat& s) { s.st_mode = S_IFREG | 0644; }, true},
        {"type", [](struct stat& s) { s.st_mode = S_IFIFO | 0600; }, false},
        {"device", [](struct stat& s) { s.st_dev = 8; }, false},
        {"inode", [](struct stat& s) { s.st_ino = 43; }, false},
        {"owner", [](struct stat& s) { s.st_uid = 502; }, false},
        {"group", [](struct stat& s) { s.st_gid = 21; }, false},
        {"size", [](struct stat& s) { s.st_size = 901; }, false},
        {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec += 1; }, false},
        {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }, false},
        {"status-change seconds", [](struct stat& s) { s.st_ctim.tv_sec += 1; }, false},
        {"status-change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }, false},
    };
    for (const Case& c : cases) {
        struct stat other = base;
        c.change(other);
        EXPECT_EQ(broker::same_unix_request_snapshot(base, other), c.same) << c.name;
        EXPECT_EQ(broker::same_unix_request_snapshot(other, base), c.same) << c.name;
    }
    struct stat directory = base;
    directory.st_mode = S_IFDIR | 0700;
    EXPECT_FALSE(broker::same_unix_request_snapshot(directory, directory)) << "only regular files compare";
}

TEST(BrokerFailureText, CutAfter1024ScalarValuesAndNeverEmpty) {
    const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
    std::string long_text;
    for (int i = 0; i < 1025; ++i) long_text += four_byte;
    const std::string kept = broker::bounded_message(long_text);
    EXPECT_EQ(kept.size(), 4096u);
    EXPECT_EQ(kept, long_text.substr(0, 4096));
    EXPECT_EQ(broker::bounded_message(std::string(1024, 'a')), std::string(1024, 'a'));
    EXPECT_EQ(broker::bounded_message(""), "Privileged recovery failed");

    auto failure = broker::BrokerFailure::make(protocol::BrokerErrorCode::Io, "");
    EXPECT_EQ(failure.message, "Privileged recovery failed");
    EXPECT_FALSE(failure.retryable);
    EXPECT_EQ(failure.field, std::nullopt);
    failure.field = "operation.job";
    EXPECT_EQ(failure.to_error(), (protocol::BrokerErrorDto{protocol::BrokerErrorCode::Io, "Privileged recovery failed",
                                                           false, "operation.job"}));
}

// The request file checks alone, in a scratch directory: no workspace is involved before step 15.
class RequestFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
        ::chmod(scratch.path().c_str(), 0755);
    }
    std::string control(const std::string& name = ".oskavel-broker-0123456789abcdef01234567", uid_t owner = kRequester) {
        const std::string dir = scratch.path() + "/" + name;
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
        return dir;
    }
    std::string request_in(const std::string& dir, std::string_view bytes = "{}", uid_t owner = kRequester) {
        const std::string path = dir + "/request.json";
        put_file(path, bytes, 0600, owner);
        return path;
    }
    std::string failure(const std::string& path, const std::function<void()>& before_read = {}) {
        auto loaded = broker::load_request(path, before_read);
        return loaded ? std::string("accepted") : loaded.error().message;
    }
    oskavel_tests::TempDir scratch;
};

TEST_F(RequestFile, ChecksRunInOrderWithTheirTexts) {
    const std::string good = control();
    const std::string request = request_in(good);
    const std::string other_case = control(".oskavel-broker-0123456789ABCDEF01234567");
    request_in(other_case);
    const std::string linked = control(".oskavel-broker-aaaaaaaaaaaaaaaaaaaaaaaa");
    ASSERT_EQ(::symlink(request.c_str(), (linked + "/request.json").c_str()), 0);
    const std::string fifo_dir = control(".oskavel-broker-bbbbbbbbbbbbbbbbbbbbbbbb");
    ASSERT_EQ(::mkfifo((fifo_dir + "/request.json").c_str(), 0600), 0);
    const std::string empty = control(".oskavel-broker-cccccccccccccccccccccccc");
    request_in(empty, "");
    const std::string too_big = control(".oskavel-broker-dddddddddddddddddddddddd");
    request_in(too_big, std::string(1'048'577, ' '));
    const std::string at_limit = control(".oskavel-broker-eeeeeeeeeeeeeeeeeeeeeeee");
    request_in(at_limit, std::string(1'048'576, ' '));
    const std::string short_name = control(".oskavel-broker-0123456789abcdef0123456");
    request_in(short_name);
    const std::string long_name = control(".oskavel-broker-0123456789abcdef012345678");
    request_in(long_name);
    const std::string not_hex = control(".oskavel-broker-0123456789abcdef0123456g");
    request_in(not_hex);
    const std::string plain_name = control("control");
    request_in(plain_name);
    const std::string foreign = control(".oskavel-broker-ffffffffffffffffffffffff", 0);
    request_in(foreign);
    const std::string group_differs = control(".oskavel-broker-999999999999999999999999");
    const std::string group_request = request_in(group_differs);
    ASSERT_EQ(::chown(group_request.c_str(), kRequester, 0), 0);
    const std::string link_dir = scratch.path() + "/.oskavel-broker-888888888888888888888888";
    ASSERT_EQ(::symlink(good.c_str(), link_dir.c_str()), 0);

    const std::string opened = "The broker request could not be opened: ";
    struct Case {
        std::string path;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"request.json", "The broker request path is invalid"},
        {good + "/Request.json", "The broker request path is invalid"},
        {good + "/request.json.bak", "The broker request path is invalid"},
        {good + "/missing/request.json", opened + "No such file or directory (os error 2)"},
        {linked + "/request.json", opened + "Too many levels of symbolic links (os error 40)"},
        {fifo_dir + "/request.json", "The broker request is not a safe bounded regular file"},
        {empty + "/request.json", "The broker request is not a safe bounded regular file"},
        {too_big + "/request.json", "The broker request is not a safe bounded regular file"},
        {short_name + "/request.json", "The broker control folder name is invalid"},
        {long_name + "/request.json", "The broker control folder name is invalid"},
        {not_hex + "/request.json", "The broker control folder name is invalid"},
        {plain_name + "/request.json", "The broker control folder name is invalid"},
        {foreign + "/request.json", "The broker request owner does not match its control folder"},
        {group_request, "The broker request owner does not match its control folder"},
        {request, "accepted"},
        {other_case + "/request.json", "accepted"},
        {at_limit + "/request.json", "accepted"},
        // Resolved through the link to the real directory: its name and owner are checked there.
        {link_dir + "/request.json", "accepted"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.path), c.failure) << c.path;

    auto loaded = broker::load_request(request);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->bytes, "{}");
    EXPECT_EQ(loaded->requester, (broker::Requester{kRequester, kRequester}));
    EXPECT_EQ(loaded->control_directory, good);
    struct stat directory {};
    ASSERT_EQ(::lstat(good.c_str(), &directory), 0);
    EXPECT_EQ(loaded->control.status.st_ino, directory.st_ino) << "the control directory is held open";
}

TEST_F(RequestFile, AFileChangedWhileItIsReadIsRefused) {
    const std::string request = request_in(control(), std::string(100, ' '));
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"rewritten in place with the same size",
         [&] {
             int fd = ::open(request.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "xx", 2, 0), 2);
             struct timespec times[2] = {{0, UTIME_OMIT}, {1, 1}};  // a new modification time for certain
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         }},
        {"growing", [&] {
             int fd = ::open(request.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "    ", 4), 4);
             ::close(fd);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure(request, c.change), "The broker request changed or exceeded its size limit") << c.name;
    }
    EXPECT_EQ(failure(request), "accepted");
}

// ---------------------------------------------------------------------------------------------
// Whole runs of the test broker against a real workspace.

using Intake = Workspace;

TEST_F(Intake, RefusedRequestsEndWith65AndOneLine) {
    auto frame_of = [&](const std::function<void(protocol::BrokerRequestEnvelope&)>& change) {
        auto r = request("status-1");
        change(r);
        return protocol::to_json(r);
    };
    oskavel_tests::TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);
    struct Case {
        std::string name;
        std::string request_path;
        std::string token;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"cancel", control(frame_of([](auto& r) { r.operation = {protocol::BrokerOperation::Cancel{"job-1"}}; })),
         token, "One-shot cancellation must use the existing job control marker"},
        {"workspace missing",
         control(frame_of([&](auto& r) {
             std::get<protocol::BrokerOperation::TestDiskAnalyze>(r.operation.value).job.workspace_root = root + "/gone";
         })),
         token, "Invalid broker workspace"},
        {"outside", control(protocol::to_json(request("status-1")), elsewhere.path()), token,
         "The broker request is outside its allowed control directory"},
        {"no workspace snapshot",
         control(frame_of([&](auto& r) {
             std::get<protocol::BrokerOperation::TestDiskAnalyze>(r.operation.value).job.workspace_identity.reset();
         })),
         token, "operation.job.workspaceIdentity: the privileged workspace identity snapshot is required"},
        {"workspace changed",
         control(frame_of([&](auto& r) {
             std::get<protocol::BrokerOperation::TestDiskAnalyze>(r.operation.value)
                 .job.workspace_identity->directory_identity = "0000000000000001:0000000000000002";
         })),
         token, "The privileged recovery workspace changed identity during administrator approval"},
    };
    for (const Case& c : cases) {
        Outcome run = broker(c.request_path, c.token);
        EXPECT_EQ(run.code, 65) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, kUnusable + c.message + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir_of(c.request_path) + "/status.json")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir_of(c.request_path) + "/result.json")) << c.name;
    }
}

TEST_F(Intake, AcceptedControlDirectories) {
    // Upper-case digits; and a private directory in the shared temporary directory.
    const std::string upper = control(protocol::to_json(request("status-1")), std::nullopt,
                                      oskavel_core::base::text::ascii_uppercase(random_hex(12)));
    const std::string shared = control(protocol::to_json(request("status-1")), "/tmp");
    for (const std::string& path : {upper, shared}) {
        Outcome run = broker(path);
        EXPECT_EQ(run.code, 0) << path << run.err;
        EXPECT_EQ(run.err, "");
        auto result = artifacts::read_result(read_file(dir_of(path) + "/result.json"));
        ASSERT_TRUE(result) << path;
        EXPECT_TRUE(std::holds_alternative<artifacts::BrokerTerminal::Success>(result->terminal.value));
    }
    std::filesystem::remove_all(dir_of(shared));
}

// The shipped executable: a request that passes the intake ends with its operation's failure
// result, exit 1, nothing printed; a result that cannot be written, 74; a refused request, 65 and
// one line.
TEST_F(Intake, ShippedBrokerEndsWithTheAnalysisRefusalOfAnUnknownDevice) {
    const std::string path = control_for("job-1");
    Outcome run = run_program(kApp, {"--privileged-broker", path, token});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    auto result = artifacts::read_result(read_file(dir_of(path) + "/result.json"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->protocol_version, 6);
    EXPECT_EQ(result->request_id, "request-" + token.substr(0, 24));
    const auto* failure = std::get_if<artifacts::BrokerTerminal::Failure>(&result->terminal.value);
    ASSERT_TRUE(failure);
    // The analysis it asks for names a device identifier this machine's inventory cannot have.
    EXPECT_EQ(failure->error, (protocol::BrokerErrorDto{protocol::BrokerErrorCode::SourceUnavailable,
                                                        "The physical-device identifier is invalid", true, std::nullopt}));
    struct stat status {};
    ASSERT_EQ(::stat((dir_of(path) + "/result.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kRequester);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // The other outcomes of a root broker, from the same executable.
    const std::string written = control_for("job-1");
    put_file(dir_of(written) + "/result.json", "earlier", 0600, kRequester);
    struct Launch {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Launch launches[] = {
        {{"--privileged-broker", written, token}, 74, ""},
        {{"--privileged-broker", control_for("job-1"), random_hex(32)}, 65,
         kUnusable + "The broker authorization token does not match\n"},
        {{"--privileged-broker", root + "/\xff/request.json", token}, 65,
         kUnusable + "The broker request could not be opened: No such file or directory (os error 2)\n"},
        {{"--privileged-broker", path, token}, 74, ""},  // its result is there already
    };
    for (const Launch& launch : launches) {
        Outcome again = run_program(kApp, launch.args);
        EXPECT_EQ(again.code, launch.code) << launch.args[1];
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(again.err, launch.err) << launch.args[1];
    }
    EXPECT_EQ(read_file(dir_of(written) + "/result.json"), "earlier");
}

}  // namespace
