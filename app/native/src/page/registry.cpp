/*
 * Answers the commands the page sends by name. The name selects a row of a fixed table, and that
 * row holds either a function run on the calling thread or one run as a task. Task adapters check
 * the state and arguments first, then hand the slow work to the runtime's pool, whose continuation
 * sends the reply. Each invocation works on its own copy of the application state and broker
 * launcher, both kept behind one mutex, so later changes to them reach only later invocations. The
 * state has to be registered before the commands that need it can succeed.
 */
#include "page/registry.hpp"

#include <array>
#include <exception>
#include <span>
#include <utility>

#include "base/text.hpp"
#include "domain/errors.hpp"
#include "domain/jobs.hpp"
#include "features/filesystem/requests.hpp"
#include "page/commands/filesystem_jobs.hpp"
#include "page/commands/keep_everything.hpp"
#include "page/commands/recovery.hpp"
#include "page/commands/results.hpp"
#include "page/commands/resume_scan.hpp"
#include "page/commands/scan_start.hpp"
#include "page/commands/source_listing.hpp"
#include "page/commands/status.hpp"

namespace oskavel_desktop::registry {

namespace json = oskavel_core::base::json;
using errors::FrontendError;

namespace {

constexpr std::string_view kHelperMissing = "This build does not include the signed macOS recovery helper";

// Gives a complete JSON value with quotes and escapes. Job ids and plain failures reach the page
// in this form.
std::string json_string(std::string_view text) {
    json::Writer out;
    out.string(text);
    return out.take();
}

// Takes text that is already JSON. Raw text such as a job id must go through json_string first, or
// the page would receive something it cannot parse.
Reply success(std::string json_value) { return Reply{true, std::move(json_value)}; }
Reply plain_failure(std::string_view text) { return Reply{false, json_string(text)}; }
Reply record_failure(const FrontendError& error) { return Reply{false, error.to_json()}; }

std::string json_bool(bool value) { return value ? "true" : "false"; }

// Plain sends just the message as a JSON string, while Record sends the JSON of the whole error
// record. The page has to know which form a command uses.
Reply failure(FailureForm form, const errors::Failure& failed) {
    return form == FailureForm::Plain ? plain_failure(failed.text()) : record_failure(failed.record());
}

Reply reply_from(BodyResult result, FailureForm form) {
    if (result) return success(std::move(*result));
    return failure(form, std::move(result.error()));
}

// ---------------------------------------------------------------------------------------------
// Arguments

class Arguments {
public:
    // Keeps a view of the name and a reference to the payload, copying neither, so the object must
    // not outlive the call it was made from.
    Arguments(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

    // Only a missing key is caught by required. A key that is present with null gets past it, and
    // json::as_string decides what to make of the value.
    std::expected<std::string, std::string> text(std::string_view key) const {
        auto value = required(key);
        if (!value) return std::unexpected(std::move(value.error()));
        auto read = json::as_string(**value);
        if (!read) return std::unexpected(error(key, read.error().description));
        return std::move(*read);
    }

    // Absent or null: none. Otherwise an unsigned 64-bit integer.
    std::expected<std::optional<std::uint64_t>, std::string> optional_count(std::string_view key) const {
        // This test has to come first. find returns nullptr for a bytes payload as well, so
        // without it such a call would pass for one that left the key out, and the command would
        // run with no limit instead of failing.
        if (raw()) return std::unexpected(error(key, bytes_reason(key)));
        const json::Value* value = find(key);
        if (value == nullptr || value->kind == json::Kind::Null) return std::optional<std::uint64_t>{};
        auto read = json::as_u64(*value);
        if (!read) return std::unexpected(error(key, read.error().description));
        return std::optional<std::uint64_t>(*read);
    }

    // A request record, read by its owner's reader (Value → json::Result<T>).
    template <typename Reader>
    auto record(std::string_view key, const Reader& read) const
        -> std::expected<typename std::invoke_result_t<const Reader&, const json::Value&>::value_type, std::string> {
        // The return type is taken from the reader's own result, so a new request type needs only
        // a read function to be usable here. The reader's description of what went wrong becomes
        // the reason in the message.
        auto value = required(key);
        if (!value) return std::unexpected(std::move(value.error()));
        auto parsed = read(**value);
        if (!parsed) return std::unexpected(error(key, parsed.error().description));
        return std::move(*parsed);
    }

    std::string error(std::string_view key, std::string_view reason) const {
        std::string out = "invalid args `";
        out.append(key).append("` for command `").append(command_).append("`: ").append(reason);
        return out;
    }

private:
    bool raw() const { return std::holds_alternative<RawBytes>(payload_); }

    std::string bytes_reason(std::string_view key) const {
        std::string out = "command ";
        out.append(command_).append(" expected a value for key ").append(key);
        out.append(" but the IPC call used a bytes payload");
        return out;
    }

    // The member's value; a repeated key counts by its last occurrence. A value that is not an
    // object has no members.
    const json::Value* find(std::string_view key) const {
        // A payload of raw bytes gives nullptr here, just as an object without the key does.
        // Callers that must tell the two apart ask raw() beforehand.
        const auto* value = std::get_if<json::Value>(&payload_);
        if (value == nullptr || value->kind != json::Kind::Object) return nullptr;
        const json::Value* found = nullptr;
        for (const json::Member& member : value->members) {
            // The loop must not stop at the first match: with members limit 1 and then limit 5,
            // the pointer has to end on 5.
            if (member.key == key) found = &member.value;
        }
        return found;
    }

    // The pointer leads into the payload, so it is valid only while the payload stays in place.
    // The readers above use it at once and return values of their own.
    std::expected<const json::Value*, std::string> required(std::string_view key) const {
        if (raw()) return std::unexpected(error(key, bytes_reason(key)));
        const json::Value* value = find(key);
        if (value == nullptr) {
            // For cancel_scan without its id the reason reads: command cancel_scan missing
            // required key jobId. error() then sets the general text about invalid args, with the
            // key and the command, in front of it.
            std::string reason = "command ";
            reason.append(command_).append(" missing required key ").append(key);
            return std::unexpected(error(key, reason));
        }
        return value;
    }

    std::string_view command_;
    const Payload& payload_;
};

// ---------------------------------------------------------------------------------------------
// One invocation as the command adapters see it.

struct Call {
    std::string_view name;  // the table's own copy of the name
    Payload payload;
    host::AppHandle app;
    // Empty when the command was invoked before manage supplied a state. Commands that do not need
    // the state still work then.
    std::optional<state::AppState> state;
    // This and the inventory pointer lead to objects the registry was using when the call was
    // made, so those must still exist while a task runs. Adapters copy the inventory into the pool
    // work for that reason.
    runtime::Runtime* runtime;
    const volumes::tools::Host* inventory;
    std::shared_ptr<const pkexec::BrokerLauncher> broker_launcher;
    std::string_view lost_prefix;  // asynchronous commands
    FailureForm form = FailureForm::Plain;

    Arguments args() const { return Arguments(name, payload); }

    // Despite the name nothing is taken away: the caller gets a copy and the call keeps its own.
    // The error is worded like a bad argument with the key "state".
    std::expected<state::AppState, std::string> take_state() const {
        if (!state) return std::unexpected(args().error("state", "the application state is not registered"));
        return *state;
    }
};

// Replies once: the adapters hand the responder on to a continuation, and the task wrapper
// still needs to reply when something throws before that.
class Once {
public:
    explicit Once(Responder respond) : respond_(std::move(respond)) {}
    bool pending() const { return !done_; }
    void operator()(Reply reply) {
        if (done_) return;
        // Set before the responder runs, so if the responder itself throws, the task wrapper finds
        // nothing pending and does not reply a second time.
        done_ = true;
        respond_(std::move(reply));
    }
    // Counts as replied from here on, although nothing has been sent yet. Whoever receives the
    // responder now owes the page its answer, because the wrapper will stay silent.
    Responder take() {
        done_ = true;
        return std::move(respond_);
    }

private:
    Responder respond_;
    bool done_ = false;
};

// ---------------------------------------------------------------------------------------------
// Synchronous commands

Reply sync_get_app_status(Call& call) { return success(commands::status::get_app_status(call.app).to_json()); }

Reply sync_get_macos_helper_status(Call&) { return success(commands::status::get_macos_helper_status().to_json()); }

Reply sync_helper_missing(Call&) { return plain_failure(kHelperMissing); }

// cancel_scan, cancel_recovery and cancel_filesystem_operation: "state", "jobId".
template <errors::Result<bool> (*Body)(const state::AppState&, const std::string&)>
Reply sync_job_command(Call& call) {
    // The state is checked before the id, so a call that lacks both reports the state. Body is a
    // template argument, which gives every instance the plain function type the table needs.
    auto state = call.take_state();
    if (!state) return plain_failure(state.error());
    auto job_id = call.args().text("jobId");
    if (!job_id) return plain_failure(job_id.error());
    auto answer = Body(*state, *job_id);
    if (!answer) return failure(call.form, answer.error());
    return success(json_bool(*answer));
}

// ---------------------------------------------------------------------------------------------
// Asynchronous commands: run on a task thread, with the responder.

// Hands `work` (returning its value as JSON text, or a failure text) to the pool and replies
// with its outcome.
template <typename Work>
void reply_with(Call& call, Once& respond, Work work) {
    // Copying the prefix and taking the responder leaves the continuation with nothing that
    // belongs to call, which ends with the task while the work may still be running.
    reply_after_pool_work(*call.runtime, std::string(call.lost_prefix), call.form, std::move(work), respond.take());
}

// Joins a command's result to the reply path. A failure passes through unchanged in content,
// whatever its type, as long as BodyResult's error can be built from it. to_json runs only on
// success, and must return finished JSON text.
template <typename T, typename E, typename Json>
BodyResult as_body(std::expected<T, E> result, Json&& to_json) {
    if (!result) return std::unexpected(std::move(result.error()));
    return to_json(*result);
}

void async_start_scan(Call& call, Once& respond) {
    auto state = call.take_state();
    // State and argument errors go out as plain strings even though this command's row asks for
    // Record. The form applies to failures of the work itself, so the page can meet both kinds
    // from one command.
    if (!state) return respond(plain_failure(state.error()));
    auto request = call.args().record("request", &scanning::scan_start::StartScanRequest::read);
    if (!request) return respond(plain_failure(request.error()));
    reply_with(call, respond,
               [app = call.app, inventory = *call.inventory, state = std::move(*state), request = std::move(*request),
                launcher = call.broker_launcher]() mutable -> BodyResult {
                   // The enclosing lambda is mutable so that the request and the launcher can be
                   // moved out of it, which means the work can run only once.
                   return as_body(commands::scan_start::start_scan(app, inventory, std::move(request), state,
                                                                   std::move(launcher)),
                                  [](const std::string& job_id) { return json_string(job_id); });
               });
}

void async_resume_scan(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto job_id = call.args().text("jobId");
    if (!job_id) return respond(plain_failure(job_id.error()));
    reply_with(call, respond,
               [app = call.app, inventory = *call.inventory, state = std::move(*state), job_id = std::move(*job_id),
                launcher = call.broker_launcher]() -> BodyResult {
                   // The way to start a thread is passed in as an argument, so this call is where
                   // it is chosen for resumed scans.
                   return as_body(commands::resume_scan::resume_scan_inner(app, inventory, state, job_id,
                                                                           commands::resume_scan::start_detached_thread,
                                                                           launcher),
                                  [](const std::string& resumed) { return json_string(resumed); });
               });
}

void async_preview_recovery_file(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto job_id = call.args().text("jobId");
    if (!job_id) return respond(plain_failure(job_id.error()));
    // Arguments are read one at a time and the first bad one ends the call, so a request lacking
    // both ids mentions only jobId.
    auto item_id = call.args().text("itemId");
    if (!item_id) return respond(plain_failure(item_id.error()));
    reply_with(call, respond,
               [inventory = *call.inventory, state = std::move(*state), job_id = std::move(*job_id),
                item_id = std::move(*item_id)]() -> BodyResult {
                   return as_body(commands::results::preview_recovery_file_inner(inventory, state, job_id, item_id),
                                  [](const auto& preview) { return oskavel_core::found_files::models::to_json(preview); });
               });
}

void async_list_scan_jobs(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto limit = call.args().optional_count("limit");
    if (!limit) return respond(plain_failure(limit.error()));
    // The star removes the outer expected only. What the lambda captures is still an optional, so
    // an absent or null limit reaches list_scan_jobs as none rather than as zero.
    reply_with(call, respond, [state = std::move(*state), limit = *limit]() -> BodyResult {
        return as_body(commands::results::list_scan_jobs(state, limit),
                       [](const auto& jobs) { return catalog::job_summaries_json(jobs); });
    });
}

void async_get_scan_summary(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto job_id = call.args().text("jobId");
    if (!job_id) return respond(plain_failure(job_id.error()));
    reply_with(call, respond, [state = std::move(*state), job_id = std::move(*job_id)]() -> BodyResult {
        return as_body(commands::results::get_scan_summary(state, job_id),
                       [](const auto& job) { return catalog::job_summary_json(job); });
    });
}

void async_list_scan_results(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto request = call.args().record("request", &commands::results::ListScanResultsRequest::read);
    if (!request) return respond(plain_failure(request.error()));
    // The lambda owns both the state copy and the parsed request, since call and its payload are
    // gone once the task returns.
    reply_with(call, respond, [state = std::move(*state), request = std::move(*request)]() -> BodyResult {
        return as_body(commands::results::list_scan_results(state, request),
                       [](const auto& page) { return catalog::to_json(page); });
    });
}

void async_summarize_scan_results(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto request = call.args().record("request", &commands::results::SummarizeScanResultsRequest::read);
    if (!request) return respond(plain_failure(request.error()));
    reply_with(call, respond, [state = std::move(*state), request = std::move(*request)]() -> BodyResult {
        return as_body(commands::results::summarize_scan_results(state, request),
                       [](const auto& summary) { return catalog::to_json(summary); });
    });
}

void async_keep_everything(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto job_id = call.args().text("jobId");
    if (!job_id) return respond(plain_failure(job_id.error()));
    reply_with(call, respond,
               [inventory = *call.inventory, state = std::move(*state), job_id = std::move(*job_id)]() -> BodyResult {
                   return as_body(commands::keep_everything::keep_everything_inner(inventory, state, job_id),
                                  [](const auto& report) { return report.to_json(); });
               });
}

// The commands below reach the disk tools or a disk, which may take minutes to answer: on the
// pool, so that the window never waits for them.

void async_delete_scan_job(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto job_id = call.args().text("jobId");
    if (!job_id) return respond(plain_failure(job_id.error()));
    reply_with(call, respond,
               [inventory = *call.inventory, state = std::move(*state), job_id = std::move(*job_id)]() -> BodyResult {
                   // The answer is a plain true or false, so json_bool serves directly as the
                   // converter.
                   return as_body(jobs::delete_scan_job(inventory, state, job_id), json_bool);
               });
}

// list_recovery_sources and list_source_volumes: "state".
template <auto List, auto ToJson>
void async_source_listing(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    reply_with(call, respond, [inventory = *call.inventory, state = std::move(*state)]() -> BodyResult {
        // List and ToJson are template arguments and not captured values, so one adapter serves
        // both listings and the table can still hold it as an ordinary function pointer.
        return as_body(List(inventory, state), [](const auto& listed) { return ToJson(listed); });
    });
}

void async_resolve_source_volume(Call& call, Once& respond) {
    // Here the request is read before the state, the reverse of the other adapters, so a bad
    // request is reported even when no state is registered.
    auto request = call.args().record("request", &volumes::ResolveSourceVolumeRequest::read);
    if (!request) return respond(plain_failure(request.error()));
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    reply_with(call, respond,
               [inventory = *call.inventory, state = std::move(*state), request = std::move(*request)]() -> BodyResult {
                   // body() is sent as it stands, so it must already be JSON text.
                   return as_body(commands::source_listing::resolve_source_volume(inventory, request, state),
                                  [](const auto& resolved) { return resolved.body(); });
               });
}

// start_filesystem_analysis and start_filesystem_undelete: "app", "state", "request".
template <typename Request,
          errors::Result<std::string> (*Body)(const host::AppHandle&, const volumes::tools::Host&,
                                              const state::AppState&, const Request&,
                                              std::shared_ptr<const pkexec::BrokerLauncher>)>
void async_filesystem_start(Call& call, Once& respond) {
    // Request supplies the reader and Body the operation, so the two kinds of start differ only in
    // their table rows.
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto request = call.args().record("request", &Request::read);
    if (!request) return respond(plain_failure(request.error()));
    reply_with(call, respond,
               [app = call.app, inventory = *call.inventory, state = std::move(*state), request = std::move(*request),
                launcher = call.broker_launcher]() mutable -> BodyResult {
                   return as_body(Body(app, inventory, state, request, std::move(launcher)),
                                  [](const std::string& job_id) { return json_string(job_id); });
               });
}

// The set-up runs here, on the task; only the copy loop goes to the pool.
void async_recover_selected(Call& call, Once& respond) {
    auto state = call.take_state();
    if (!state) return respond(plain_failure(state.error()));
    auto request = call.args().record("request", &commands::recovery::RecoverRequest::read);
    if (!request) return respond(plain_failure(request.error()));
    // The callback takes the responder with it, so from this call on the page hears back only
    // through the callback.
    commands::recovery::recover_selected(
        *call.runtime, call.app, *call.inventory, std::move(*state), std::move(*request),
        [respond = respond.take()](std::expected<commands::recovery::RecoveryRunReport, errors::Failure> outcome) mutable {
            // The reply is built here and not by reply_after_pool_work, so a failure goes out as a
            // record whatever the table row says. The row's form and prefix serve only the task
            // wrapper in invoke.
            respond(outcome ? success(outcome->to_json()) : record_failure(outcome.error().record()));
        });
}

// ---------------------------------------------------------------------------------------------
// The table

struct Command {
    std::string_view name;
    // Each row sets exactly one of the two function pointers. invoke tests this one and, when it
    // is null, calls the other without a further check.
    Reply (*sync)(Call&);          // synchronous commands
    void (*task)(Call&, Once&);    // asynchronous commands
    std::string_view lost_prefix;  // asynchronous: text before the pool's description
    FailureForm form = FailureForm::Plain;
};

// The size must match the number of rows. Too many rows fail to compile, but too few leave an
// entry with an empty name and two null pointers, which an empty command name would then match.
constexpr std::array<Command, 22> kCommands{{
    {"get_app_status", &sync_get_app_status, nullptr, {}},
    {"get_macos_helper_status", &sync_get_macos_helper_status, nullptr, {}},
    {"register_macos_helper", &sync_helper_missing, nullptr, {}},
    {"open_macos_login_items_settings", &sync_helper_missing, nullptr, {}},
    {"list_recovery_sources", nullptr,
     &async_source_listing<&commands::source_listing::list_recovery_sources, &commands::source_listing::devices_json>,
     "The source listing worker stopped: "},
    {"list_source_volumes", nullptr,
     &async_source_listing<&commands::source_listing::list_source_volumes, &commands::source_listing::volumes_json>,
     "The volume listing worker stopped: "},
    {"resolve_source_volume", nullptr, &async_resolve_source_volume, "The folder resolution worker stopped: "},
    {"cancel_scan", &sync_job_command<&jobs::cancel_scan>, nullptr, {}},
    {"cancel_recovery", &sync_job_command<&jobs::cancel_recovery>, nullptr, {}},
    {"delete_scan_job", nullptr, &async_delete_scan_job, "The job deletion worker stopped: "},
    {"start_filesystem_analysis", nullptr,
     &async_filesystem_start<filesystem::StartFilesystemAnalysisRequest, &commands::filesystem_jobs::start_filesystem_analysis>,
     "The filesystem analysis setup worker stopped: ", FailureForm::Record},
    {"start_filesystem_undelete", nullptr,
     &async_filesystem_start<filesystem::StartFilesystemUndeleteRequest, &commands::filesystem_jobs::start_filesystem_undelete>,
     "The filesystem undelete setup worker stopped: ", FailureForm::Record},
    {"cancel_filesystem_operation", &sync_job_command<&commands::filesystem_jobs::cancel_filesystem_operation>, nullptr, {}},
    {"start_scan", nullptr, &async_start_scan,
     "The scan setup worker stopped: ", FailureForm::Record},
    {"resume_scan", nullptr, &async_resume_scan,
     "The resume setup worker stopped: ", FailureForm::Record},
    {"preview_recovery_file", nullptr, &async_preview_recovery_file,
     "The preview worker stopped: ", FailureForm::Record},
    {"list_scan_jobs", nullptr, &async_list_scan_jobs, "The job-history worker stopped: "},
    {"get_scan_summary", nullptr, &async_get_scan_summary, "The recovery catalog worker stopped: "},
    {"list_scan_results", nullptr, &async_list_scan_results, "The result-page worker stopped: "},
    {"summarize_scan_results", nullptr, &async_summarize_scan_results, "The result-summary worker stopped: "},
    {"keep_everything", nullptr, &async_keep_everything, "The recovery finalization worker stopped: "},
    {"recover_selected", nullptr, &async_recover_selected,
     "Recovery worker stopped unexpectedly: ", FailureForm::Record},
}};

// Whole names only; comparing lengths first keeps a miss cheap and allocation-free.
const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands) {
        // The pointer leads into a table that exists for the whole run, so tasks may keep it, and
        // the views of names and prefixes taken from it stay valid.
        if (command.name.size() == name.size() && command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

// Two layers of result arrive here. The outer one tells whether the work ran to its end, the inner
// one whether the command succeeded. Lost work is described with the command's own prefix, while
// an ordinary failure keeps its own text, and both go out in the same form.
void reply_after_pool_work(runtime::Runtime& runtime, std::string lost_prefix, FailureForm form,
                           std::move_only_function<BodyResult()> work, Responder respond) {
    runtime.spawn_blocking<BodyResult>(
        std::move(work), [lost = std::move(lost_prefix), form, respond = std::move(respond)](
                             runtime::WorkResult<BodyResult> outcome) mutable {
            if (!outcome) {
                respond(failure(form, outcome.error().failure(lost)));
                return;
            }
            respond(reply_from(std::move(*outcome), form));
        });
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string not_found_message(std::string_view name) { return "Command " + std::string(name) + " not found"; }

CommandRegistry::CommandRegistry(runtime::Runtime& runtime, host::AppHandle app, volumes::tools::Host inventory)
    : runtime_(runtime), app_(std::move(app)), inventory_(std::move(inventory)) {}

void CommandRegistry::manage(state::AppState state) {
    std::lock_guard hold(state_mutex_);
    // Calls already under way keep the copy they were given; only later invocations see the new
    // state.
    state_ = std::move(state);
}

void CommandRegistry::use_broker_launcher(std::shared_ptr<const pkexec::BrokerLauncher> launcher) {
    std::lock_guard hold(state_mutex_);
    // Shared ownership keeps a replaced launcher alive until the last call that holds it has
    // ended.
    broker_launcher_ = std::move(launcher);
}

std::optional<state::AppState> CommandRegistry::managed_state() {
    std::lock_guard hold(state_mutex_);
    // The copy is made while the lock is held, so the caller can use it without locking.
    return state_;
}

void CommandRegistry::invoke(std::string_view command, Payload args, Responder unchecked) {
    // Replies carry names and paths; the page must still get valid JSON text when they are not
    // UTF-8. JSON's structure is ASCII, so replacing invalid sequences keeps it intact.
    Responder respond = [unchecked = std::move(unchecked)](Reply reply) mutable {
        namespace text = oskavel_core::base::text;
        // Every reply below passes through this wrapper, those sent later from a task or the pool
        // included. Valid text, the usual case, is passed on without being rewritten.
        if (!text::is_valid_utf8(reply.json)) reply.json = text::utf8_lossy(reply.json);
        unchecked(std::move(reply));
    };
    const Command* found = find_command(command);
    if (found == nullptr) {
        respond(plain_failure(not_found_message(command)));
        return;
    }
    std::shared_ptr<const pkexec::BrokerLauncher> launcher;
    {
        // The inner block releases the lock before managed_state takes the same mutex below.
        // Holding it across that call would lock it twice on one thread.
        std::lock_guard hold(state_mutex_);
        launcher = broker_launcher_;
    }
    // The name comes from the table and not from the parameter, whose text may be gone by the time
    // a task uses it. The values must follow the order of the fields in Call.
    Call call{found->name, std::move(args), app_, managed_state(), &runtime_, &inventory_, std::move(launcher),
              found->lost_prefix, found->form};
    // A synchronous command runs right here and holds up the caller until it returns, so work that
    // may wait for a disk belongs in the task column.
    if (found->sync != nullptr) {
        Reply reply;
        try {
            reply = found->sync(call);
        } catch (const std::exception& e) {
            // A fault in a body must not take the window's thread down with it.
            reply = plain_failure("The " + std::string(found->name) + " command stopped unexpectedly: " + e.what());
        }
        // Sent outside the try block, so an exception from the responder is not taken for a
        // failure of the command and answered again.
        respond(std::move(reply));
        return;
    }
    // The task owns the call and the responder, and invoke returns without waiting for them. The
    // reply therefore comes later, from another thread of control than the caller's.
    runtime_.spawn([found, call = std::move(call), respond = std::move(respond)]() mutable {
        Once once(std::move(respond));
        try {
            found->task(call, once);
            // An adapter that neither replied nor handed its reply on would leave the page waiting.
            if (once.pending()) {
                // For start_scan the page gets a record whose text starts with that row's prefix,
                // followed by this description.
                once(failure(found->form, runtime::LostWork{"the work ended without a result"}.failure(found->lost_prefix)));
            }
        } catch (...) {
            // Until the work is handed over, a throw here is the task's own loss.
            if (once.pending()) {
                // Once the responder has been handed on, the pool's continuation is the one to
                // answer, and replying here as well would give the page two answers.
                once(failure(found->form,
                             runtime::lost_by_exception(std::current_exception()).failure(found->lost_prefix)));
            }
        }
    });
}

void CommandRegistry::invoke_json(std::string_view command, std::string_view args_json, Responder respond) {
    if (!is_command(command)) {
        invoke(command, Payload{}, std::move(respond));  // answered without looking at the arguments
        return;
    }
    // Text that does not parse is not rejected here but passed on as raw bytes. Commands that read
    // arguments then fail with the message about a bytes payload, while those that read none, such
    // as get_app_status, still run.
    auto parsed = json::parse(args_json);
    Payload payload = parsed ? Payload(std::move(*parsed)) : Payload(RawBytes{std::string(args_json)});
    invoke(command, std::move(payload), std::move(respond));
}

}  // namespace oskavel_desktop::registry
