/*
 * Supports tests that run engine processes: it writes and opens the programs, attaches strace to
 * one, watches processes through /proc, and replays captured terminal output through the PhotoRec
 * progress parser. The process checks build on each other: stat_fields parses a stat line, running
 * judges its state letter, running_members filters a process group with both, and the waiting
 * functions poll these until a limit passes. No state is kept between calls, so each answer is a
 * fresh snapshot that may be outdated at once.
 */
#include "support/engine_fixtures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "engines/photorec/terminal.hpp"
#include "support/helpers.hpp"

namespace oskavel_tests::engine_fixtures {

using namespace oskavel_core::engines::photorec;

std::string write_script(const std::string& path, const std::string& body) {
    {
        // The inner scope closes the stream before the script is used: its text is flushed by
        // then, and Linux refuses to execute a file that is still open for writing.
        std::ofstream out(path, std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(path.c_str(), 0755);
    return path;
}

oskavel_core::engines::SealedImage sealed(const std::string& path) {
    auto held = std::make_shared<oskavel_core::base::files::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(*held) << path;
    // The path names this process's pid because /proc/self would mean whichever process resolves
    // it, and the descriptor is closed on exec. Returning held as well keeps the descriptor open,
    // without which the path would stop resolving.
    return {"/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held->get()), held};
}

std::expected<oskavel_core::engines::EngineAccount, std::string> engine_account() {
    auto account = oskavel_core::engines::system_engine_account();
    if (!account) return std::unexpected(account.error() + " (scripts/engine-account makes it)");
    return account;
}

oskavel_core::engines::process_tree::Containment traced_containment(
    const std::string& options, const std::string& trace,
    std::shared_ptr<std::optional<oskavel_core::base::process::Child>> tracer) {
    namespace process = oskavel_core::base::process;
    // The captures are copies, since the callback may run after this function has returned; tracer
    // is shared so that the caller sees the child stored in it.
    return [options, trace, tracer](const process::Child& held)
               -> oskavel_core::base::errors::IoResult<oskavel_core::engines::process_tree::ProcessTree> {
        process::Command command;
        command.program = tool("strace");
        std::istringstream words(options);
        for (std::string word; words >> word;) command.args.push_back(word);
        for (const std::string& word : {std::string("-o"), trace, std::string("-p"), std::to_string(held.pid())})
            command.args.push_back(word);
        command.stdout_target = process::NullDevice{};
        command.stderr_target = process::NullDevice{};
        auto started = process::spawn(std::move(command));
        if (!started) return std::unexpected(started.error());
        tracer->emplace(std::move(*started));
        // Spawning strace does not mean it has attached yet, so the kernel's view of the held
        // process is polled before the containment goes on.
        const bool attached = eventually(
            [&] {
                std::ifstream status("/proc/" + std::to_string(held.pid()) + "/status");
                // For "TracerPid:\t4321", substr(10) drops the label and stol skips the tab,
                // giving 4321; 0 means that nothing traces the process.
                for (std::string line; std::getline(status, line);)
                    if (line.starts_with("TracerPid:")) return std::stol(line.substr(10)) != 0;
                return false;
            },
            kProcessGuard);
        EXPECT_TRUE(attached) << "strace did not attach to the engine";
        return oskavel_core::engines::process_tree::ProcessTree::attach(held);
    };
}

std::string without_shell_entries(const std::string& environment) {
    std::istringstream lines(environment);
    // The set sorts the lines and drops repeated ones, so the order in which variables were
    // printed does not matter. A value with a line break in it counts as several lines.
    std::set<std::string> kept;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("PWD=")) kept.insert(line);
    std::string out;
    for (const auto& line : kept) out += line + "\n";
    return out;
}

std::string canonical(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? buffer : "";
}

namespace {

// The fields of /proc/<pid>/stat after the command name: state first.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return {};
    // The command name may itself contain spaces and parentheses, so the last ')' marks its end.
    // For "7 (sh) S 1 7" the fields become "S", "1" and "7".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::vector<std::string> fields;
    std::string field;
    // Running one step past the last character pushes the final field, which no space follows.
    for (std::size_t i = close + 2; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(line[i]);
        }
    }
    return fields;
}

}  // namespace

char process_state(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

bool running(pid_t pid) {
    const char state = process_state(pid);
    // A zombie still has a /proc entry until its parent reaps it, so the entry existing is not
    // enough to count as running.
    return state != 0 && state != 'Z' && state != 'X';
}

bool stops_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The state is looked at before the clock, so a process that has already stopped gives true
    // even with a limit of zero.
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<pid_t> running_members(pid_t group) {
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return members;
    while (const dirent* entry = ::readdir(proc)) {
        // Names that do not start with a number, such as "self" or "meminfo", convert to 0 and are
        // skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        // A process can vanish between the directory read and this one; it then has no fields and
        // is left out.
        const auto fields = stat_fields(pid);
        // state, ppid, pgrp
        if (fields.size() > 2 && std::atoi(fields[2].c_str()) == group && running(pid)) members.push_back(pid);
    }
    ::closedir(proc);
    return members;
}

bool wait_for_members(pid_t group, std::size_t count) {
    return eventually([&] { return running_members(group).size() >= count; }, kProcessGuard);
}

bool group_gone(pid_t group) {
    return eventually([&] { return running_members(group).empty(); }, kProcessGuard);
}

// A poll may end inside one of PhotoRec's writes, so a line may be cut short; what it shows must
// still be this run's state, never digits an earlier screen left behind.
void expect_only_drawn_states(const std::string& capture, std::size_t poll_bytes, std::size_t minimum_states) {
    // The later parts are optional so that a line cut short still matches: "Pass 1 - Reading
    // sector 512/20" sets groups 1, 3 and 5. Group 6 needs the comma, which shows that the digits
    // of the total did not end early.
    static const std::regex status(R"(Pass (\d+) - Reading sector( +(\d+)(/(\d*)(,.*)?)?)?)");
    static const std::regex complete(R"(Pass \d+ - Reading sector +\d+/\d+, \d+(/\d+)? (headers|files?) found)");
    ProgressTerminal terminal;
    ProgressLogReader reader;
    std::set<std::string> seen;
    std::uint64_t last_pass = 0;
    std::optional<std::uint64_t> run_total;
    // The terminal and reader persist across pieces, so a sequence split between two polls is
    // completed by the next. poll_bytes must be above zero, or the position never advances.
    for (std::size_t at = 0; at < capture.size(); at += poll_bytes) {
        terminal.feed(std::string_view(capture).substr(at, poll_bytes));
        reader.update(parse_progress_text(terminal.text()));
        if (!reader.status_line) continue;
        const std::string& line = *reader.status_line;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, status)) << line;
        const std::uint64_t pass = std::stoull(match[1]);
        EXPECT_GE(pass, last_pass) << line;
        last_pass = pass;
        if (match[6].matched) {  // the total is whole: a comma follows it
            const std::uint64_t sector = std::stoull(match[3]);
            const std::uint64_t total = std::stoull(match[5]);
            // The first whole total becomes the reference for the rest of the capture.
            if (!run_total) run_total = total;
            EXPECT_EQ(total, *run_total) << line;
            EXPECT_LE(sector, total) << line;
        }
        // Cut lines are checked above but not counted; the set counts a line that stays on screen
        // over several polls once.
        if (std::regex_match(line, complete)) seen.insert(line);
    }
    EXPECT_GE(seen.size(), minimum_states);
}

}  // namespace oskavel_tests::engine_fixtures
