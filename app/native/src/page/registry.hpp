// The command registry: the only way from the page into the native side. The host's bridge (the
// window, or the headless driver in tests) hands it a command name, the JSON arguments and a
// reply callback; the registry recognises the name among its 22 commands, reads the arguments the
// command declares, runs the body on the right thread and sends exactly one reply.
//
// Threads: invoke() is called on the host's event-loop thread. The 7 synchronous commands, which
// touch no disk and run no disk tool, run there and have replied when invoke() returns. The 15
// asynchronous ones return at once; their arguments are read on a task thread of the runtime,
// their work runs on its pool of blocking worker threads, and their reply arrives later from a
// task thread, so a disk that takes minutes to answer holds only its own command. The callback
// must therefore be callable from any thread; the window posts the reply back to its main loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admin_prompt/pkexec.hpp"
#include "base/json.hpp"
#include "domain/errors.hpp"
#include "domain/host.hpp"
#include "domain/state.hpp"
#include "domain/volumes/tools.hpp"
#include "page/runtime.hpp"

namespace oskavel_desktop::registry {

// One reply: the command's value on success, its failure otherwise; in both cases one JSON value
// as text. A failure is a JSON string (plain errors, argument errors, unknown commands) or the
// user-facing error record {"code","message","retryable"} of the commands that fail with it.
struct Reply {
    bool ok = false;
    std::string json;
};
using Responder = std::move_only_function<void(Reply)>;

// Arguments that arrived as raw bytes instead of JSON.
struct RawBytes {
    std::string bytes;
};
using Payload = std::variant<oskavel_core::base::json::Value, RawBytes>;

// How a command's own failures reach the page: as a plain text, or as the user-facing error record
// the failure carries (its code made where it arose).
enum class FailureForm { Plain, Record };

// What an asynchronous command's work returns: its reply value as JSON text, or its failure.
using BodyResult = std::expected<std::string, errors::Failure>;

// Hands `work` to the runtime's pool of blocking workers and replies with its outcome from a task
// thread once it has ended; no thread waits meanwhile. Work that ended without a result (an
// exception, or cancelled by a shutdown) is a failure whose text is `lost_prefix` followed by the
// runtime's description, e.g. "The scan setup worker stopped: the work ended by a fatal error: …".
void reply_after_pool_work(runtime::Runtime& runtime, std::string lost_prefix, FailureForm form,
                           std::move_only_function<BodyResult()> work, Responder respond);

// Whether `name` is one of the 22 commands: whole names, byte for byte.
bool is_command(std::string_view name);
// The bridge's reply for any other name: "Command {name} not found".
std::string not_found_message(std::string_view name);

class CommandRegistry {
public:
    // `inventory` is how the source and destination commands reach the disk tools; start-up
    // chooses it for the system the program runs on.
    CommandRegistry(runtime::Runtime& runtime, host::AppHandle app, volumes::tools::Host inventory);

    // Registers the application state once the setup step has opened it. Commands that take the
    // state are refused with an argument error until then.
    void manage(state::AppState state);
    // How the scans and filesystem jobs start the privileged broker: unset, the system's
    // administrator prompt; a test driver puts its approval program in place.
    void use_broker_launcher(std::shared_ptr<const pkexec::BrokerLauncher> launcher);

    // Runs one invocation and replies exactly once through `respond`, from this thread for
    // synchronous commands and for names that are not commands (without looking at the
    // arguments), from a task thread for asynchronous ones.
    void invoke(std::string_view command, Payload args, Responder respond);
    // The same with the arguments as JSON text; text that is not one JSON value counts as a raw
    // bytes payload.
    void invoke_json(std::string_view command, std::string_view args_json, Responder respond);

    // The state manage() registered, if any; the end of the application stops its running scans.
    std::optional<state::AppState> managed_state();

private:

    runtime::Runtime& runtime_;
    host::AppHandle app_;
    volumes::tools::Host inventory_;
    std::mutex state_mutex_;
    std::optional<state::AppState> state_;
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher_;  // under state_mutex_
};

}  // namespace oskavel_desktop::registry
