// The broker runs as root inside directories its requester (user 65534 here) can write. These runs
// play that requester for real: swapping the control directory or a tree being handed back for
// links to root's files while the broker works, and handing it requests it must refuse. Nothing of
// root's may change, whatever exit code a run ends with.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "base/text.hpp"
#include "domain/source_identity.hpp"
#include "root_side/broker_fixture.hpp"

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

// ---------------------------------------------------------------------------------------------
// What the requester's own process gives the broker: its terminal, its umask and limits, its end.
// The scripted broker's "offline-…" run takes a source disk offline as the raw operations do, with
// its remount record in the workspace, and mounts it again once cancelled.

// A live process's state letter ('R', 'S', 'T' …); none when it is gone.
std::optional<char> process_state(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string line(4096, '\0');
    const ssize_t got = ::read(fd, line.data(), line.size());
    ::close(fd);
    line.resize(got > 0 ? got : 0);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

// The broker processes of requests below `root`, zombies left out.
std::vector<pid_t> brokers_under(const std::string& root) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read by hand: a process that ends meanwhile fails the read, which a stream would throw.
        const int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) cmdline.append(buffer, got);
        ::close(fd);
        if (cmdline.find(std::string("--privileged-broker") + '\0' + root) == std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (auto state = process_state(pid); state && *state != 'Z') found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Polls `done` until it holds or `quiet` (hang-guarded) has passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds quiet) {
    const auto until = std::chrono::steady_clock::now() + oskavel_tests::hang_guard(quiet);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class RequesterReach : public Workspace {
protected:
    void SetUp() override {
        Workspace::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto disk = loops::partitioned_ext4_disk(scratch.path() + "/source.img", 24 << 20, {16}, "reach");
        ASSERT_TRUE(disk) << disk.error();
        source.emplace(std::move(*disk));
        source_dir = std::filesystem::canonical(scratch.mkdirs("source")).string();
        // Options of its own, which every way back must give back.
        auto mounted = loops::Mounted::mount(source->partitions[0], source_dir,
                                             {"ro,nosuid,nodev,commit=17,nodelalloc,noauto_da_alloc"});
        ASSERT_TRUE(mounted) << mounted.error();
        source_mount.emplace(std::move(*mounted));
        as_mounted = loops::mount_state(source_dir);
        auto device = loops::device_at(inventory, source_dir);
        ASSERT_TRUE(device) << "the inventory does not list the source disk";
        job.source_kind = protocol::PrivilegedSourceKind::PhysicalDevice;
        job.source_id = device->id();
        job.source_identity = oskavel_desktop::source_identity::source_identity_for(*device).value();
        job.workspace_root = root;
        job.workspace_identity = workspace_snapshot;
        record = root + "/.Oskavel Restore " + device->media_identity().value() + ".json";
        canonical_root = std::filesystem::canonical(root).string();
    }

    // The envelope of an "offline-…" run of the source.
    protocol::BrokerRequestEnvelope offline_request(const std::string& job_id) {
        protocol::PrivilegedJob offline = job;
        offline.job_id = "offline-" + job_id;
        return protocol::BrokerRequestEnvelope{protocol::BROKER_PROTOCOL_VERSION, "request-" + token.substr(0, 24),
                                               now_ms() + 600'000, {token},
                                               {protocol::BrokerOperation::TestDiskAnalyze{offline, false}}};
    }

    // The source is offline, as the run holding it took it down, its record root's alone.
    bool held_offline() const {
        struct stat kept {};
        return !loops::is_mount_point(source_dir) && ::lstat(record.c_str(), &kept) == 0 && kept.st_uid == 0 &&
               (kept.st_mode & 0777) == 0600;
    }
    bool given_back() const {
        return loops::mount_state(source_dir) == as_mounted && !std::filesystem::exists(record);
    }
    // The brokers of this workspace's requests, by the path they were given or its canonical form.
    std::vector<pid_t> brokers() const {
        auto found = brokers_under(root);
        if (canonical_root != root) std::ranges::copy(brokers_under(canonical_root), std::back_inserter(found));
        return found;
    }

    std::optional<loops::PartitionedDisk> source;
    std::optional<loops::Mounted> source_mount;
    std::string source_dir, record, canonical_root;
    loops::MountState as_mounted;
    protocol::PrivilegedJob job;
};

// Whether root here may raise a hard resource limit (CAP_SYS_RESOURCE); a confined machine's root
// may not, and there a requester's lowered hard limit binds the broker too.
bool may_raise_hard_limits() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string status(16384, '\0');
    const ssize_t got = ::read(fd, status.data(), status.size());
    ::close(fd);
    status.resize(got > 0 ? got : 0);
    const auto at = status.find("CapEff:\t");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> 24 & 1) != 0;
}

// A shell's foreground job on a terminal the test holds: a session leader owns the terminal and
// starts the broker in a process group of its own, made the terminal's foreground group, with the
// umask and limits `set_up` gives it. Closing `master` hangs the terminal up.
struct TerminalJob {
    int master = -1;
    pid_t shell = -1;
};

TerminalJob start_on_terminal(const std::vector<std::string>& args, const std::function<void()>& set_up) {
    TerminalJob job;
    job.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(job.master, 0);
    EXPECT_EQ(::grantpt(job.master), 0);
    EXPECT_EQ(::unlockpt(job.master), 0);
    const std::string slave_path = ::ptsname(job.master);
    std::vector<char*> argv;
    std::vector<std::string> owned = args;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string path_env = "PATH=/usr/bin:/bin", asan_env = "ASAN_OPTIONS=detect_leaks=0";
    char* envp[] = {path_env.data(), asan_env.data(), nullptr};
    job.shell = ::fork();
    if (job.shell != 0) return job;
    // The shell: only calls that are safe after a fork from here on. Only the test holds the
    // terminal's other side, so that closing it there hangs the terminal up.
    ::close(job.master);
    ::setsid();
    const int slave = ::open(slave_path.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(120);
    const pid_t broker = ::fork();
    if (broker == 0) {
        ::setpgid(0, 0);
        ::signal(SIGTTOU, SIG_IGN);
        ::tcsetpgrp(slave, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
        set_up();
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::setpgid(broker, broker);
    int status = 0;
    while (::waitpid(broker, &status, 0) < 0) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 121);
}

// Reads what the terminal shows until `wanted` is all there.
bool terminal_shows(int master, const std::string& wanted) {
    std::string shown;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    return eventually(
        [&] {
            char buffer[256];
            for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, got);
            return shown.find(wanted) != std::string::npos;
        },
        5s);
}

// Interrupt, quit and suspend typed at the terminal the broker was started from, then the terminal
// hung up (its shell ends): the run goes on holding the source offline, ends when cancelled, and
// mounts the source again. Started with the requester's umask 000 and limits low enough to stop a
// run that kept them (64-byte files, 16 descriptors), it behaves the same.
TEST_F(RequesterReach, TheTerminalsSignalsAndHangUpNeitherStopTheBrokerNorKeepTheSourceOffline) {
    struct Case {
        std::string name;
        std::function<void()> set_up;
    };
    const Case cases[] = {
        {"the defaults", [] {}},
        {"umask 000 and low limits",
         [hard = may_raise_hard_limits()] {
             ::umask(0);
             for (auto [resource, value] : {std::pair{RLIMIT_FSIZE, rlim_t{64}}, {RLIMIT_NOFILE, rlim_t{16}}}) {
                 struct rlimit low {};
                 ::getrlimit(resource, &low);
                 low.rlim_cur = value;
                 if (hard) low.rlim_max = value;
                 ::setrlimit(resource, &low);
             }
         }},
        // Children reaped by the kernel would leave no exit status to see: the worker's, the
        // mount tool's.
        {"SIGCHLD ignored and every signal blocked",
         [] {
             ::signal(SIGCHLD, SIG_IGN);
             sigset_t all;
             sigfillset(&all);
             ::sigprocmask(SIG_SETMASK, &all, nullptr);
         }},
    };
    // The broker outlives the shell it was started from; its end comes back here to be reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = control(protocol::to_json(offline_request("terminal-" + std::to_string(++run))));
        const std::string dir = dir_of(request);
        TerminalJob terminal = start_on_terminal({kTestBroker, "--privileged-broker", request, token}, c.set_up);
        ASSERT_GT(terminal.shell, 0);
        ASSERT_TRUE(eventually([&] { return held_offline() && std::filesystem::exists(dir + "/status.json"); }, 20s))
            << read_file(dir + "/result.json") << [&] {
                   int status = -1;
                   (void)::waitpid(terminal.shell, &status, WNOHANG);
                   return " shell status " + std::to_string(status) + " ";
               }() << [&] {
                   std::string shown(4096, '\0');
                   ::fcntl(terminal.master, F_SETFL, O_NONBLOCK);
                   const ssize_t got = ::read(terminal.master, shown.data(), shown.size());
                   shown.resize(got > 0 ? got : 0);
                   return shown;
               }();

        // Each typed character is echoed once the terminal has sent its signal.
        for (const auto& [typed, echo] : {std::pair{"\x03", "^C"}, {"\x1c", "^\\"}, {"\x1a", "^Z"}}) {
            ASSERT_EQ(::write(terminal.master, typed, 1), 1);
            EXPECT_TRUE(terminal_shows(terminal.master, echo)) << echo;
        }
        auto running = [&] {
            const auto pids = brokers();
            return !pids.empty() && std::ranges::none_of(pids, [](pid_t pid) { return process_state(pid) == 'T'; });
        };
        EXPECT_TRUE(running()) << "a typed signal ended or stopped the broker";
        EXPECT_TRUE(held_offline());

        ::close(terminal.master);
        int shell_status = 0;
        ASSERT_EQ(::waitpid(terminal.shell, &shell_status, 0), terminal.shell);
        EXPECT_TRUE(WIFSIGNALED(shell_status) && WTERMSIG(shell_status) == SIGHUP)
            << "the terminal did not hang up: " << shell_status << read_file(dir + "/result.json");
        EXPECT_TRUE(running()) << "the hang-up ended or stopped the broker";
        EXPECT_TRUE(held_offline());

        put_file(dir + "/cancel", "", 0600, kRequester);
        EXPECT_TRUE(eventually([&] { return brokers().empty(); }, 20s)) << "the broker did not end";
        EXPECT_TRUE(given_back()) << "the source stayed offline";
        int broker_status = 0;
        ASSERT_GT(::waitpid(-1, &broker_status, 0), 0);
        EXPECT_TRUE(WIFEXITED(broker_status) && WEXITSTATUS(broker_status) == 0) << broker_status;
        EXPECT_NE(read_file(dir + "/result.json").find("\"cancelled\""), std::string::npos)
            << read_file(dir + "/result.json");
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The application killed while the broker holds the source offline: the broker sees its link to
// the application break, stops within seconds, and mounts the source again.
TEST_F(RequesterReach, KillingTheApplicationStopsTheBrokerWithTheSourceBack) {
    const std::string request_file = scratch.path() + "/kill.request.json";
    put_file(request_file, protocol::to_json(offline_request("killed")), 0600, 0);
    // Root plays the application: it starts the broker itself, without a prompt.
    process::Command command{.program = kTestBroker, .args = {"--operation-client", request_file, "/nonexistent"}};
    command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    auto application = process::spawn(std::move(command));
    ASSERT_TRUE(application) << application.error().message;
    if (!eventually([&] { return held_offline() && !brokers().empty(); }, 20s)) {
        auto ended = application->communicate(std::chrono::steady_clock::now() + 1s);
        FAIL() << "the broker never held the source: " << (ended ? ended->stdout_bytes + ended->stderr_bytes : "");
    }

    ASSERT_EQ(::kill(application->pid(), SIGKILL), 0);
    (void)application->wait();
    EXPECT_TRUE(eventually([&] { return brokers().empty(); }, 4s)) << "the broker went on without it";
    EXPECT_TRUE(eventually([&] { return given_back(); }, 4s)) << "the source stayed offline";
}

// A broker that dies with the source offline (killed here as a crash would end it) leaves its
// remount record; the next run on that medium in the workspace mounts the source again first.
TEST_F(RequesterReach, TheNextRunGivesBackWhatAnEndedBrokerLeftOffline) {
    const std::string first = control(protocol::to_json(offline_request("crashed")));
    process::Child crashed = start_until_status(first);
    ASSERT_TRUE(eventually([&] { return held_offline(); }, 20s)) << read_file(dir_of(first) + "/result.json");
    for (pid_t pid : brokers()) ::kill(pid, SIGKILL);
    (void)crashed.wait();
    ASSERT_TRUE(eventually([&] { return brokers().empty(); }, 5s));
    ASSERT_TRUE(held_offline()) << "nothing was left to give back";

    // A run that is cancelled as soon as it holds the source.
    const std::string next = control(protocol::to_json(offline_request("next")));
    put_file(dir_of(next) + "/cancel", "", 0600, kRequester);
    Outcome ran = broker(next);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_NE(read_file(dir_of(next) + "/result.json").find("\"cancelled\""), std::string::npos)
        << read_file(dir_of(next) + "/result.json");
    EXPECT_TRUE(given_back());
}

}  // namespace
