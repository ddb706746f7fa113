#include "window/webview.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <csignal>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "base/paths.hpp"
#include "window/webview_assets.hpp"
#include "window/webview_instance.hpp"

namespace oskavel_desktop::webview {

namespace bridge = webview_bridge;
namespace assets = webview_assets;
namespace paths = oskavel_core::base::paths;

namespace {

void write_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool is_own_page(std::string_view uri) {
    std::string prefix = std::string(assets::origin) + "/";
    return uri.starts_with(prefix);
}

// A page call's answer travels back on the window's thread, whichever thread gave it: WebKit
// objects belong to that thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

struct ReplyDelivery {
    std::shared_ptr<PendingReply> pending;
    std::string envelope;
};

gboolean deliver_reply(gpointer data) {
    auto* delivery = static_cast<ReplyDelivery*>(data);
    PendingReply& pending = *delivery->pending;
    JSCValue* value = jsc_value_new_string(pending.context, delivery->envelope.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
    delete delivery;
    return G_SOURCE_REMOVE;
}

bridge::Reply make_reply(const std::string& command, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(
        PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
    // The sink runs exactly once (the first answer, or the unanswered-call error).
    return bridge::Reply(command, [pending](std::string envelope) {
        g_main_context_invoke(nullptr, deliver_reply, new ReplyDelivery{pending, std::move(envelope)});
    });
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Only the one host serves assets; any other is as unknown as a missing path.
    std::string_view wanted = is_own_page(uri) && path != nullptr ? std::string_view(path) : std::string_view();
    assets::Response answer = assets::respond(wanted);

    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

class GtkHost final : public Host {
public:
    explicit GtkHost(Options options) : options_(std::move(options)) {}

    int run(SetupStep setup, bridge::CommandHandler handler) override;
    void emit(std::string_view event, std::string_view payload_json) override;
    std::expected<std::string, std::string> app_data_dir() const override;
    void present_main_window() override;
    void hide_main_window() override;

private:
    friend struct HostCallbacks;  // the GLib signal and source callbacks
    void create_main_window();
    void flush_events();

    Options options_;
    SetupStep setup_;
    bridge::CommandHandler handler_;
    std::shared_ptr<webview_dialog::OpenDialog> dialog_;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    int exit_code_ = 0;
    std::optional<webview_instance::Listening> instance_;
    oskavel_core::base::files::UniqueFd launch_lock_;  // held from the window's end to the process's
    bool close_asked_ = false;  // the page was asked about a close and has not answered yet

    std::mutex events_mutex_;
    std::deque<std::string> events_;
    bool flush_scheduled_ = false;

    // The page's process may end (a crash, its bus connection gone): the page is loaded again,
    // but a page that ends again right away is not reloaded in a loop.
    void page_ended(WebKitWebProcessTerminationReason reason);
    static std::string stopped_page_address();
    bool restoring_ = false;        // a page loaded after an end has not finished loading yet
    bool showing_stopped_ = false;  // the view shows, or loads, the message that the page stopped
    gint64 restored_at_ = 0;        // when it finished (monotonic microseconds), 0 before any end
    // The page's last address, its fragment included: the view forgets it when the process ends.
    std::string page_uri_;
};

struct HostCallbacks {
    static gboolean on_ready(gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        host->create_main_window();
        auto setup = host->setup_(*host);
        if (!setup) {
            write_line(setup.error().raised
                            ? setup.error().text
                            : "Failed to setup app: error encountered during setup hook: " + setup.error().text);
            host->exit_code_ = 1;
            gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
    }

    static gboolean on_flush(gpointer data) {
        static_cast<GtkHost*>(data)->flush_events();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_handover(gint fd, GIOCondition, gpointer data) {
        bool arrived = false;
        while (webview_instance::accept_handover(fd)) arrived = true;
        if (arrived) static_cast<GtkHost*>(data)->present_main_window();
        return G_SOURCE_CONTINUE;
    }

    // The window goes first: the process may then wait a while for its scans to stop, and a
    // window left on screen meanwhile would answer nothing.
    static gboolean on_quit_signal(gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        if (host->window_ != nullptr) {
            gtk_widget_destroy(host->window_);
        } else {
            gtk_main_quit();
        }
        return G_SOURCE_CONTINUE;
    }

    // A driver closed the page (window.close()).
    static void on_close(WebKitWebView*, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        if (host->window_ != nullptr) gtk_widget_destroy(host->window_);
    }

    // The page closed its window, once the user confirmed and what ran has stopped.
    static gboolean on_close_asked(gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        if (host->window_ != nullptr) gtk_widget_destroy(host->window_);
        return G_SOURCE_REMOVE;
    }

    // The user closes the window: the page is asked first, so that running work is not ended
    // without the question its own Cancel asks. A page that does not answer, cannot be asked, or
    // is asked a second time before it answered lets the window close.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        if (host->view_ == nullptr || host->close_asked_) return FALSE;
        host->close_asked_ = true;
        const std::string_view script = bridge::close_request_script();
        webkit_web_view_evaluate_javascript(host->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_close_answer, host);
        return TRUE;
    }

    static void on_close_answer(GObject* view, GAsyncResult* result, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        host->close_asked_ = false;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        const bool page_asks = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        if (!page_asks && host->window_ != nullptr) gtk_widget_destroy(host->window_);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        host->window_ = nullptr;
        host->view_ = nullptr;
        gtk_main_quit();
    }

    // Only the embedded page may be shown: a link or script cannot take the view, and with it the
    // command bridge, elsewhere.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_own_page(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        const char* uri = host->view_ != nullptr ? webkit_web_view_get_uri(host->view_) : nullptr;
        gchar* raw = jsc_value_to_string(value);
        std::string text = raw != nullptr ? raw : "";
        g_free(raw);

        if (uri == nullptr || !is_own_page(uri)) {
            make_reply("", value, reply).error_text("The command bridge only serves the application's own page");
            return TRUE;
        }
        auto message = bridge::parse_message(text);
        if (!message) {
            make_reply("", value, reply).error_text(message.error());
            return TRUE;
        }
        if (auto* invoke = std::get_if<bridge::InvokeMessage>(&*message)) {
            bridge::Reply answer = make_reply(invoke->command, value, reply);
            bool handled = host->handler_ && host->handler_(invoke->command, invoke->args, answer);
            if (!handled) answer.error_text(bridge::command_not_found(invoke->command));
            return TRUE;
        }
        if (std::holds_alternative<bridge::CloseMessage>(*message)) {
            make_reply("window.close", value, reply).ok("null");
            // After this message's handler has returned to WebKit, which still holds the view.
            g_idle_add(on_close_asked, host);
            return TRUE;
        }
        auto& dialog = std::get<bridge::DialogMessage>(*message);
        bridge::Reply answer = make_reply("dialog.open", value, reply);
        host->dialog_->open(dialog.options, host->window_ != nullptr ? GTK_WINDOW(host->window_) : nullptr,
                            [answer](bridge::DialogAnswer chosen) {
                                auto json = bridge::dialog_answer_json(chosen);
                                if (json) {
                                    answer.ok(*json);
                                } else {
                                    answer.error_text(json.error());
                                }
                            });
        return TRUE;
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        static_cast<GtkHost*>(data)->page_ended(reason);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        if (event == WEBKIT_LOAD_STARTED) {
            const char* uri = webkit_web_view_get_uri(view);
            if (uri != nullptr && !std::string_view(uri).starts_with(host->stopped_page_address())) {
                host->showing_stopped_ = false;
            }
        }
        if (event != WEBKIT_LOAD_FINISHED || !host->restoring_) return;
        host->restoring_ = false;
        host->restored_at_ = g_get_monotonic_time();
    }

    // Taken once the loop is idle: when the page's process ends, the view first forgets the
    // address's fragment, then tells of the end, which must still find the address as it was.
    static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer data) {
        g_idle_add(on_uri_settled, data);
    }

    static gboolean on_uri_settled(gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        const char* uri = host->view_ != nullptr ? webkit_web_view_get_uri(host->view_) : nullptr;
        if (uri != nullptr && is_own_page(uri) && !std::string_view(uri).starts_with(host->stopped_page_address())) {
            host->page_uri_ = uri;
        }
        return G_SOURCE_REMOVE;
    }

    // WebDriver drives the window "main" itself rather than a window of its own.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<GtkHost*>(data)->view_;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
    }
};

int GtkHost::run(SetupStep setup, bridge::CommandHandler handler) {
    setup_ = std::move(setup);
    handler_ = std::move(handler);
    dialog_ = options_.dialog ? options_.dialog : std::make_shared<webview_dialog::GtkOpenDialog>();

    std::string runtime_dir = options_.runtime_dir ? *options_.runtime_dir : std::string(g_get_user_runtime_dir());
    std::vector<char> cwd(4096);
    std::string working_directory = getcwd(cwd.data(), cwd.size()) != nullptr ? cwd.data() : "";
    auto guard = webview_instance::acquire(
        runtime_dir, options_.app_id,
        webview_instance::handover_message(working_directory, options_.process_args));
    if (std::holds_alternative<webview_instance::HandedOver>(guard)) return 0;
    if (auto* listening = std::get_if<webview_instance::Listening>(&guard)) instance_ = std::move(*listening);

    if (!gtk_init_check(nullptr, nullptr)) {
        if (instance_) webview_instance::release(*instance_);
        write_line("Oskavel desktop runtime failed: cannot open the display");
        return 1;
    }
    if (instance_) {
        g_unix_fd_add(instance_->listener.get(), G_IO_IN, HostCallbacks::on_handover, this);
    }
    // Asked to stop (logout, Ctrl+C in a terminal), the application quits as from its window, so
    // the instance socket goes with it.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, HostCallbacks::on_quit_signal, this);

    // Ephemeral: the page keeps nothing on disk, and the program writes no files of WebKit's.
    context_ = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    std::string scheme(assets::scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_asset, this, nullptr);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(HostCallbacks::on_automation_started), this);
    }

    // Ahead of everything else the loop has to do: a WebDriver session asks for the window "main"
    // as soon as it connects, and no page message may be taken before setup has returned.
    g_idle_add_full(G_PRIORITY_HIGH, HostCallbacks::on_ready, this, nullptr);
    gtk_main();

    // The process may still wait for its scans to put their sources back: a later launch waits
    // for it to end instead of opening the catalog beside it.
    if (instance_) launch_lock_ = webview_instance::retire(*instance_);
    return exit_code_;
}

void GtkHost::create_main_window() {
    const WindowConfig& config = options_.window;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string allowed = std::string(assets::origin) + "/*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    std::string source(bridge::host_script());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string handler_name(bridge::handler_name);
    std::string signal = "script-message-with-reply-received::" + handler_name;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(HostCallbacks::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "is-controlled-by-automation", options_.automation, nullptr));
    g_object_unref(content);
    g_signal_connect(view_, "close", G_CALLBACK(HostCallbacks::on_close), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(HostCallbacks::on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(HostCallbacks::on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(HostCallbacks::on_load_changed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(HostCallbacks::on_uri_changed), this);
    gtk_widget_set_size_request(GTK_WIDGET(view_), config.min_width, config.min_height);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(HostCallbacks::on_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(HostCallbacks::on_delete), this);

    webkit_web_view_load_uri(view_, config.url.c_str());
    gtk_widget_show_all(window_);
}

// Shown in the view when the page ended again as soon as it was loaded. It is plain HTML with no
// script of its own; its button is a link to the page as it was, which the view may load.
constexpr std::string_view stopped_page_html = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Oskavel</title>
<style>
body { font: 15px/1.5 system-ui, sans-serif; color: #1d2433; background: #f5f6f8; margin: 0; }
main { max-width: 34rem; margin: 18vh auto 0; padding: 0 1.5rem; }
h1 { font-size: 1.4rem; margin: 0 0 .75rem; }
a.restart { display: inline-block; margin-top: 1rem; padding: .55rem 1.1rem; border-radius: 8px;
            background: #2456d6; color: #fff; text-decoration: none; font-weight: 600; }
</style></head>
<body><main data-window-stopped>
<h1>Oskavel's window stopped working</h1>
<p>The page in this window ended unexpectedly, and again right after it was reloaded.
Scans and recoveries that were running go on, and everything Oskavel found is kept.</p>
<p>Reload the window to continue. If it stops again, quit Oskavel and open it again.</p>
<a class="restart" data-action="reload-window" href="@PAGE@">Reload window</a>
</main></body></html>
)";

std::string attribute_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

void GtkHost::page_ended(WebKitWebProcessTerminationReason reason) {
    if (view_ == nullptr) return;
    const bool again = restoring_ || (restored_at_ != 0 && g_get_monotonic_time() - restored_at_ < 10 * G_USEC_PER_SEC);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used more memory than allowed"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "it was ended on request"
                                                                       : "it crashed or lost its connection";
    // A process that ends each time it starts would otherwise be started again without end.
    if (again && showing_stopped_) {
        write_line(std::string("Oskavel's window: the page process ended again (") + why +
                    ") while the window said so; the window is left as it is, close it to quit");
        return;
    }
    write_line(std::string("Oskavel's window: the page process ended (") + why + "); " +
                (again ? "it ended right after a reload, so the window says so" : "the page is loaded again"));
    restoring_ = true;
    // The page as it was, its fragment included, or the start page.
    const std::string page = page_uri_.empty() ? options_.window.url : page_uri_;
    if (!again) {
        webkit_web_view_load_uri(view_, page.c_str());
        return;
    }
    showing_stopped_ = true;
    std::string html(stopped_page_html);
    html.replace(html.find("@PAGE@"), 6, attribute_text(page));
    // Under an address of its own, so that the link to the page is a new load and not a jump
    // within the same document.
    webkit_web_view_load_alternate_html(view_, html.c_str(), stopped_page_address().c_str(), nullptr);
}

std::string GtkHost::stopped_page_address() { return std::string(assets::origin) + "/window-stopped"; }

void GtkHost::emit(std::string_view event, std::string_view payload_json) {
    std::string script = bridge::deliver_script(event, payload_json);
    std::lock_guard hold(events_mutex_);
    events_.push_back(std::move(script));
    if (!flush_scheduled_) {
        flush_scheduled_ = true;
        // At the loop's default priority, as replies are: an idle source waits for as long as the
        // loop has anything else to do, and progress could stand still while the window is busy.
        g_idle_add_full(G_PRIORITY_DEFAULT, HostCallbacks::on_flush, this, nullptr);
    }
}

void GtkHost::flush_events() {
    std::deque<std::string> batch;
    {
        std::lock_guard hold(events_mutex_);
        batch.swap(events_);
        flush_scheduled_ = false;
    }
    if (view_ == nullptr) return;
    for (const std::string& script : batch) {
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

std::expected<std::string, std::string> GtkHost::app_data_dir() const {
    if (options_.data_dir) return *options_.data_dir;
    const char* base = g_get_user_data_dir();
    if (base == nullptr || !paths::is_absolute(base)) {
        return std::unexpected(std::string("the per-user data directory is unknown"));
    }
    return paths::join(base, options_.app_id);
}

void GtkHost::present_main_window() {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkHost::hide_main_window() {
    if (window_ != nullptr) gtk_widget_hide(window_);
}

}  // namespace

std::unique_ptr<Host> create_host(Options options) { return std::make_unique<GtkHost>(std::move(options)); }

}  // namespace oskavel_desktop::webview

// What the program looks up once it has loaded the module.
extern "C" __attribute__((visibility("default"))) oskavel_desktop::webview::Host* OSKAVEL_WINDOW_ENTRY(
    oskavel_desktop::webview::Options* options) {
    return oskavel_desktop::webview::create_host(std::move(*options)).release();
}
