// The X server of the tests' windows: a connection to it, and the windows of the programs a test starts.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>

namespace tktest {

// A connection to the tests' X server. On a machine loaded by a second suite the server has refused a
// new client now and then for a moment; it is asked again for up to `limit`, and a wait is said, also
// one that found no server at all.
Display* openDisplay(std::chrono::milliseconds limit = std::chrono::seconds(60));

// The process that made a window (_NET_WM_PID), or -1.
long windowPid(Display* d, Window w);

// The first window at or below w that `match` takes.
template <typename Match>
Window findWindowWhere(Display* d, Window w, const Match& match) {
    if (match(w)) return w;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = findWindowWhere(d, children[i], match);
    if (children) XFree(children);
    return found;
}

// Finds the window with this title that the given process made, below w.
Window findWindow(Display* d, Window w, const char* title, pid_t pid);

// Asks the window to close, as its title bar's close button does.
void closeWindow(Display* d, Window w);

} // namespace tktest
