// Closes a window the way a window manager does when its close button is pressed: a
// WM_DELETE_WINDOW message to the top-level window with the given title, which the toolkit turns
// into its delete event. The window tests run under Xvfb, where no window manager would send it.
// Usage: oskavel_test_close_window DISPLAY TITLE. Exit 0 once sent; 1, with the reason on standard
// error, when the display cannot be opened or not exactly one such window is shown.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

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

bool takes_delete(Display* display, Window window, Atom delete_window) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) == 0) return false;
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || protocols[i] == delete_window;
    XFree(protocols);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: oskavel_test_close_window DISPLAY TITLE");
    const std::string wanted = argv[2];
    Display* display = XOpenDisplay(argv[1]);
    if (display == nullptr) return fail(std::string("cannot open display ") + argv[1]);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

    // Without a window manager nothing reparents the top-level windows: they are the root's children.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> matches;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
            if (title_of(display, children[i]) == wanted && takes_delete(display, children[i], delete_window)) {
                matches.push_back(children[i]);
            }
        }
        if (children != nullptr) XFree(children);
    }
    if (matches.size() != 1) {
        XCloseDisplay(display);
        return fail(std::to_string(matches.size()) + " shown windows are titled \"" + wanted + "\"");
    }

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = matches.front();
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, matches.front(), False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
