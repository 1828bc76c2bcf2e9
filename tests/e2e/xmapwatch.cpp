// SPDX-License-Identifier: MIT
// Reports every window mapped on the screen from now on, as a window
// manager's frame or as a window of its own: one line each, "mapped WINDOW
// CLASS NAME" for each client window inside it that names its class
// (WM_CLASS; "-" when none does), so that a test can tell whose windows
// appeared. Prints "watching" once it watches; runs until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>

namespace {

// Windows may be gone by the time they are looked at.
int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

// The client windows (those with WM_CLASS) in window's tree, depth first.
bool report(Display *display, Window mapped, Window window, int depth)
{
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) != 0) {
        char *name = nullptr;
        XFetchName(display, window, &name);
        std::printf("mapped 0x%lx %s %s\n", mapped, hint.res_class ? hint.res_class : "", name ? name : "");
        if (name)
            XFree(name);
        XFree(hint.res_name);
        XFree(hint.res_class);
        return true;
    }
    if (depth > 4)
        return false;
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count; ++i)
            found = report(display, mapped, children[i], depth + 1) || found;
        if (children)
            XFree(children);
    }
    return found;
}

} // namespace

int main()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xmapwatch: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(&ignoreErrors);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    std::printf("watching\n");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify || event.xmap.event != DefaultRootWindow(display))
            continue;
        // A frame is mapped once its client is inside it; give the client a
        // moment when it is not yet.
        XSync(display, False);
        if (!report(display, event.xmap.window, event.xmap.window, 0))
            std::printf("mapped 0x%lx - \n", event.xmap.window);
        std::fflush(stdout);
    }
}
