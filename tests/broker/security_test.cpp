// The broker runs as root inside directories its requester (user 65534 here) can write. These runs
// play that requester for real: swapping the control directory or a tree being handed back for
// links to root's files while the broker works, and handing it requests it must refuse. Nothing of
// root's may change, whatever exit code a run ends with.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/text.hpp"
#include "broker/broker_fixture.hpp"

namespace {

using namespace broker_fixture;

using Attacks = Workspace;

// About a minute of runs, each publishing statuses for about two seconds and writing its result
// while the requester swaps the control directory for a link to root's directory and back. Half
// the runs stop at the first failed publication, half go on publishing and asking for the cancel
// marker, giving the race more chances.
TEST_F(Attacks, SwappedControlDirectoryNeverReachesRootsFiles) {
    const std::string victim = make_victim(dir_of(root) + "/victim");
    const std::string ready = root + "/attack-ready";
    const Tree before = snapshot(victim);
    std::map<int, int> codes;
    const auto until = std::chrono::steady_clock::now() + 60s;
    int runs = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::string request = control_for((runs / 2) % 2 == 0 ? "status-200" : "churn-200");
        const std::string dir = dir_of(request);
        // Every other run is attacked from its start, the rest once the intake has passed and
        // statuses are being published.
        std::optional<process::Child> attack;
        std::optional<process::Child> running;
        if (runs % 2 == 0) {
            attack.emplace(start_attack({"--attack-swap", dir, victim}, ready));
        }
        running.emplace(start_until_status(request));
        if (!attack) attack.emplace(start_attack({"--attack-swap", dir, victim}, ready));
        auto ended = running->communicate(std::chrono::steady_clock::now() + oskavel_tests::hang_guard(10s));
        stop(*attack);
        put_back(dir);
        ++runs;
        ASSERT_TRUE(ended);
        EXPECT_FALSE(ended->timed_out) << "a run did not end";
        const int code = ended->status.code.value_or(-1);
        ++codes[code];
        EXPECT_EQ(ended->stdout_bytes, "");
        EXPECT_TRUE(code == 0 || code == 1 || code == 65 || code == 74) << code << ended->stderr_bytes;
    }
    std::string summary;
    for (auto [code, count] : codes) summary += " exit " + std::to_string(code) + " x" + std::to_string(count);
    RecordProperty("exit_codes", summary);
    std::printf("%d runs:%s\n", runs, summary.c_str());
    EXPECT_GT(codes[0] + codes[1] + codes[74], 0) << "no run got past its intake";
    EXPECT_EQ(snapshot(victim), before);
}

// The requester swaps every entry it can reach of a tree being handed back (and the tree itself)
// for hard and symbolic links to root's files on the same filesystem: none of them changes owner.
// In every other round the tree's root is the requester's, so its entries can be swapped from the
// start; in the others only a directory already handed over would open up the tree.
TEST_F(Attacks, SwappedTreeEntriesNeverGiveAwayRootsFiles) {
    const std::string victim = make_victim(dir_of(root) + "/victim");
    const std::string ready = root + "/attack-ready";
    const Tree before = snapshot(victim);
    std::map<int, int> codes;
    for (int round = 0; round < 4; ++round) {
        const std::string tree = root + "/out";
        std::filesystem::remove_all(tree);
        std::filesystem::remove_all(tree + ".aside");
        for (int d = 0; d < 30; ++d) {
            const std::string sub = tree + "/d" + std::to_string(d) + "/inner";
            std::filesystem::create_directories(sub);
            for (int f = 0; f < 20; ++f) put_file(sub + "/f" + std::to_string(f), "carved", 0600, 0);
        }
        const bool requesters = round % 2 == 1;
        for (int f = 0; f < 100; ++f) put_file(tree + "/top" + std::to_string(f), "carved", 0600, 0);
        ASSERT_EQ(::chmod(tree.c_str(), requesters ? 0755 : 0700), 0);
        if (requesters) {
            ASSERT_EQ(::chown(tree.c_str(), kRequester, kRequester), 0);
        }
        process::Child attack = start_attack({"--attack-tree", tree, victim}, ready);
        Outcome run = run_program(kTestBroker, {"--privileged-broker", control_for("handback-out"), token});
        stop(attack);
        ++codes[run.code];
        EXPECT_TRUE(run.code == 0 || run.code == 1) << run.code << run.err;
        // Whatever was swapped back and forth, nothing outside the tree changed.
        EXPECT_EQ(snapshot(victim), before) << "round " << round;
    }
    std::string summary;
    for (auto [code, count] : codes) summary += " exit " + std::to_string(code) + " x" + std::to_string(count);
    RecordProperty("exit_codes", summary);
}

// Requests the requester could hand over that must be refused before any work: 65, one line, no
// status or result, nothing written anywhere.
TEST_F(Attacks, RefusedRequestsLeaveNoTrace) {
    const std::string frame = protocol::to_json(request("status-1"));
    auto frame_with = [&](const std::function<void(protocol::BrokerRequestEnvelope&)>& change) {
        auto r = request("status-1");
        change(r);
        return protocol::to_json(r);
    };
    oskavel_tests::TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);
    std::string upper_token = oskavel_core::base::text::ascii_uppercase(token);

    struct Case {
        std::string name;
        std::function<std::string()> make;  // returns the request path
        std::string message;
        std::string with_token = "";
        std::optional<std::chrono::milliseconds> within = std::nullopt;
    };
    const std::string unsafe = "The private broker control directory has unsafe permissions";
    const std::string unbounded = "The broker request is not a safe bounded regular file";
    const std::vector<Case> cases = {
        {"workspace control 0750", [&] { return control(frame, std::nullopt, "", 0750); }, unsafe},
        {"workspace control 0770", [&] { return control(frame, std::nullopt, "", 0770); }, unsafe},
        {"shared control 0750", [&] { return control(frame, "/tmp", "", 0750); }, unsafe},
        {"control owned by root",
         [&] {
             std::string path = control(frame);
             EXPECT_EQ(::chown(dir_of(path).c_str(), 0, 0), 0);
             return path;
         },
         "The broker request owner does not match its control folder"},
        {"control directory is a link",
         [&] {
             const std::string digits = random_hex(12);
             std::string real = control(frame, elsewhere.path(), digits);
             const std::string link = root + "/.oskavel-broker-" + digits;
             EXPECT_EQ(::symlink(dir_of(real).c_str(), link.c_str()), 0);
             EXPECT_EQ(::lchown(link.c_str(), kRequester, kRequester), 0);
             return link + "/request.json";
         },
         "The broker request is outside its allowed control directory"},
        {"request is a link",
         [&] {
             std::string real = control(frame);
             std::string path = control(frame);
             std::filesystem::remove(path);
             EXPECT_EQ(::symlink(real.c_str(), path.c_str()), 0);
             return path;
         },
         "The broker request could not be opened: Too many levels of symbolic links (os error 40)"},
        {"request is a FIFO",
         [&] {
             std::string path = control(frame);
             std::filesystem::remove(path);
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             EXPECT_EQ(::chown(path.c_str(), kRequester, kRequester), 0);
             return path;
         },
         unbounded, "", 5000ms},
        {"request of 1,048,577 bytes", [&] { return control(frame + std::string(1'048'577 - frame.size(), ' ')); },
         unbounded},
        {"expired", [&] { return control(frame_with([](auto& r) { r.expires_at_unix_ms = now_ms() - 1; })); },
         "expiresAtUnixMs: the privileged request has expired"},
        {"expiring too late",
         [&] { return control(frame_with([](auto& r) { r.expires_at_unix_ms = now_ms() + 1'800'000 + 60'000; })); },
         "expiresAtUnixMs: the privileged request expiry cannot be more than 1800000 milliseconds in the future"},
        {"forged token", [&] { return control(frame); }, "The broker authorization token does not match",
         random_hex(32)},
        {"token in other letter case", [&] { return control(frame); }, "The broker authorization token does not match",
         upper_token},
    };
    for (const Case& c : cases) {
        const std::string request_path = c.make();
        const Tree workspace_before = snapshot(root);
        const Tree shared_before = snapshot(dir_of(request_path));
        Outcome run = broker(request_path, c.with_token.empty() ? token : c.with_token);
        EXPECT_EQ(run.code, 65) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, kUnusable + c.message + "\n") << c.name;
        if (c.within) {
            EXPECT_LT(run.took, oskavel_tests::hang_guard(*c.within)) << c.name;
        }
        EXPECT_EQ(snapshot(root), workspace_before) << c.name;
        EXPECT_EQ(snapshot(dir_of(request_path)), shared_before) << c.name;
        if (request_path.starts_with("/tmp/.oskavel-broker-")) std::filesystem::remove_all(dir_of(request_path));
    }
}

}  // namespace
