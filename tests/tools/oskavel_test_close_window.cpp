// What a window manager does to a top-level window, which the window tests do themselves: they run
// under Xvfb, where no window manager runs.
//
//   oskavel_test_close_window DISPLAY TITLE
//     Closes the window as its close button does: a WM_DELETE_WINDOW message, which the toolkit
//     turns into its delete event. Exit 0 once sent.
//   oskavel_test_close_window --ping SECONDS DISPLAY TITLE
//     Asks the window whether its application still answers (_NET_WM_PING), as a window manager
//     does before it marks the window "not responding". Exit 0 when the answer came within SECONDS,
//     2 when it did not.
//
// Exit 1, with the reason on standard error, when the display cannot be opened or not exactly one
// shown window has the title ("no shown window is titled …" when none has, also when the window
// went while it was asked).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool x_failed = false;

// A window that goes while it is asked makes the server refuse what names it; that is no reason
// to end the program.
int note_x_error(Display*, XErrorEvent*) {
    x_failed = true;
    return 0;
}

std::string none_titled(const std::string& title) { return "no shown window is titled \"" + title + "\""; }

int fail(const std::string& why) {
    std::fprintf(stderr, "oskavel_test_close_window: %s\n", why.c_str());
    return 1;
}

std::string title_of(Display* display, Window window) {
    XTextProperty property{};
    if (XGetWMName(display, window, &property) == 0 || property.value == nullptr) return {};
    std::string title(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
    return title;
}

bool takes(Display* display, Window window, Atom protocol) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) == 0) return false;
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || protocols[i] == protocol;
    XFree(protocols);
    return found;
}

// The shown top-level windows titled `wanted` that take `protocol`. Without a window manager
// nothing reparents them: they are the root's children.
std::vector<Window> shown_windows(Display* display, const std::string& wanted, Atom protocol) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> matches;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return matches;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
        if (title_of(display, children[i]) == wanted && takes(display, children[i], protocol)) matches.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return matches;
}

void send_protocol(Display* display, Window window, Atom protocols, Atom protocol, long stamp) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(protocol);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

// The toolkit answers a ping by sending it on to the root window, where a window manager listens.
bool answered(Display* display, Atom protocols, Atom ping, long stamp, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == protocols &&
                static_cast<Atom>(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] == stamp) {
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(left.count()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    long ping_seconds = 0;
    if (args.size() == 4 && args[0] == "--ping") {
        ping_seconds = std::strtol(args[1].c_str(), nullptr, 10);
        if (ping_seconds <= 0) return fail("--ping takes a number of seconds");
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) return fail("usage: oskavel_test_close_window [--ping SECONDS] DISPLAY TITLE");
    Display* display = XOpenDisplay(args[0].c_str());
    if (display == nullptr) return fail("cannot open display " + args[0]);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom protocol = XInternAtom(display, ping_seconds > 0 ? "_NET_WM_PING" : "WM_DELETE_WINDOW", False);

    XSetErrorHandler(note_x_error);
    const std::vector<Window> matches = shown_windows(display, args[1], protocol);
    if (matches.size() != 1) {
        XCloseDisplay(display);
        return fail(matches.empty() ? none_titled(args[1])
                                    : std::to_string(matches.size()) + " shown windows are titled \"" + args[1] + "\"");
    }
    // From here on only the window found is named: a window of another program that went while the
    // list was read does not count.
    x_failed = false;
    if (ping_seconds == 0) {
        send_protocol(display, matches.front(), protocols, protocol, CurrentTime);
        XCloseDisplay(display);
        return x_failed ? fail(none_titled(args[1]) + ": it went while it was asked") : 0;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    const long stamp = static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff);
    send_protocol(display, matches.front(), protocols, protocol, stamp);
    const bool alive = answered(display, protocols, protocol, stamp,
                                std::chrono::steady_clock::now() + std::chrono::seconds(ping_seconds));
    // Unanswered because it went: it has nothing left to answer with.
    const bool gone = !alive && (x_failed || shown_windows(display, args[1], protocol).empty());
    XCloseDisplay(display);
    if (gone) return fail(none_titled(args[1]) + ": it went while it was asked");
    if (!alive) std::fprintf(stderr, "oskavel_test_close_window: no answer to the ping within %ld s\n", ping_seconds);
    return alive ? 0 : 2;
}
