// Helpers of the engine-driver tests: stand-in engines written as shell scripts, process checks
// that ignore zombies, and the check of status lines read from a real capture.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace oskavel_tests::engine_fixtures {

// Writes an executable "#!/bin/sh" script with `body` at `path`; returns the path.
std::string write_script(const std::string& path, const std::string& body);

// realpath(3) of `path`, empty when it does not resolve.
std::string canonical(const std::string& path);

// True while `pid` exists and is not a zombie.
bool running(pid_t pid);
// Waits up to `limit` for `pid` to stop running.
bool stops_within(pid_t pid, std::chrono::milliseconds limit);
// Process ids of the members of process group `group` that are still running.
std::vector<pid_t> running_members(pid_t group);
// The single-letter state of `pid` from /proc, or 0 when it is gone.
char process_state(pid_t pid);

// Feeds `capture` to a terminal `poll_bytes` at a time and checks every status line read: well
// formed, its sector within the total and its pass never going back; at least `minimum_states`
// different lines.
void expect_only_drawn_states(const std::string& capture, std::size_t poll_bytes, std::size_t minimum_states);

}  // namespace oskavel_tests::engine_fixtures
