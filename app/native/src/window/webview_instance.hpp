// One running instance per user: the first launch listens on a Unix socket in the user's runtime
// directory; a later launch that reaches it hands over and ends, and the running window comes to
// the front instead.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/files.hpp"

namespace oskavel_desktop::webview_instance {

// A running instance took the hand-over: this launch ends with code 0.
struct HandedOver {};
// This launch is the running instance and listens for later ones.
struct Listening {
    oskavel_core::base::files::UniqueFd listener;
    std::string socket_path;
    std::string lock_path;  // the lock that makes each launch's look-and-take one step
    dev_t device = 0;
    ino_t inode = 0;
};
// The hand-over failed for another reason than nobody listening: the application starts, but
// later launches cannot reach it.
struct NotListening {
    std::string reason;
};
using Guard = std::variant<HandedOver, Listening, NotListening>;

std::string socket_path(std::string_view runtime_dir, std::string_view app_id);

// Hands `message` to a running instance, or becomes the running instance. A socket that nobody
// listens on (left by a crash) is removed and replaced; anything else in its place is left alone.
Guard acquire(const std::string& runtime_dir, std::string_view app_id, std::string_view message);

// What a later launch tells the running one: its working directory and arguments.
std::string handover_message(std::string_view working_directory, std::span<const std::string> args);

// Takes one pending hand-over from the listener; false when none was waiting.
bool accept_handover(int listener);

// Removes the socket, unless another instance has put its own in its place since.
void release(const Listening& listening);

// Ends the instance while its process still has work to finish (scans putting their sources
// back): takes the launch lock, then releases the socket. A later launch waits in `acquire` until
// the returned descriptor closes, at the end of the process, rather than start beside it on the
// same catalog. No descriptor when the lock file cannot be opened.
oskavel_core::base::files::UniqueFd retire(const Listening& listening);

}  // namespace oskavel_desktop::webview_instance
