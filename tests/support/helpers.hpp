// Small helpers the test programs share: whole files, digests, JSON texts for messages and
// requests, and the system tools the end-to-end tests drive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace oskavel_tests {

// A limit that only stops a test that hangs, from what the step needs at most on a quiet machine:
// a busy or 2-core machine runs it several times slower, and only a hang may fail the test.
constexpr std::chrono::milliseconds hang_guard(std::chrono::milliseconds quiet) { return quiet * 5; }

// The default bound of the waits below: a step of a few seconds on a quiet machine, as most are,
// passes it however loaded the machine is; only a hang reaches it.
inline constexpr std::chrono::milliseconds kStepGuard = hang_guard(std::chrono::seconds(12));

// Whether `done` came to hold within `limit`, asked every 10 ms: for a test that waits for a state
// or a file nothing tells it of.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kStepGuard);
// Whether `done` came to hold, asked every 10 ms, for as long as `progress` keeps changing: for
// work that goes on in the background at the pace the machine allows, where only work that has not
// moved for `stall` is a fault.
bool eventually_while_moving(const std::function<bool()>& done, const std::function<std::string()>& progress,
                             std::chrono::milliseconds stall);

// Where thread `tid` of this process sleeps in the kernel ("do_wait", "futex_do_wait"…), "" while it
// runs: how a test sees that a thread it started has reached the wait it means.
std::string kernel_wait_of(pid_t tid);
// Whether thread `tid` of this process sleeps on a lock or a condition variable.
bool waits_on_lock(pid_t tid);

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::string& path);

// The SHA-256 of `bytes` in lowercase hex.
std::string sha256(std::string_view bytes);
// The SHA-256 of the file or device at `path` in lowercase hex, read by sha256sum so that a whole
// disk need not fit in memory; or why it could not be had: a failure must never compare equal to
// another.
std::expected<std::string, std::string> sha256_of(const std::string& path);

// Standard Base64 back to bytes; empty on any character outside the alphabet.
std::string base64_decode(std::string_view text);

// A JSON (and JavaScript) string literal of `text`.
std::string json_text(std::string_view text);
// A JSON value as compact text, for messages and comparisons.
std::string dump(const oskavel_core::base::json::Value& value);

// The path of the system tool `name` in the usual program folders, or "" when none holds it.
std::string tool(const std::string& name);
// Runs the system tool `name` with `args`; a test failure, naming the tool and its error output,
// when it cannot be found or run or when it fails.
void run(const std::string& name, const std::vector<std::string>& args);
// Whether the two files or devices hold the same bytes, compared by cmp.
bool same_bytes(const std::string& a, const std::string& b);
// The names directly in `directory`.
std::set<std::string> names_in(const std::string& directory);

// Whether `reason` is one of the two stops of a deep scan whose destination filled: PhotoRec asking
// for another destination when the next file does not fit, or the application's own look at the
// room left finding it below the 64 MiB reserve. Which comes first is the machine's timing: a busy
// one can let the application's look come first.
bool says_the_destination_is_full(std::string_view reason);

// Runs `body` in a child process and answers what it returned; the child ends without running
// this process's destructors, as a test process that is killed does.
std::string in_child(const std::function<std::string()>& body);
// Runs `body` in a child process, as user and group 65534 when this process is root, and answers
// what it returned, so that permission cases mean something when the tests run as root.
std::string as_nobody(const std::function<std::string()>& body);

}  // namespace oskavel_tests
