// The X server of the tests' windows: a connection to it, and the windows of the programs a test starts.
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tktest {

// Reaches the X server by retrying, then finds and closes windows with plain Xlib requests on that
// connection, which the caller must close. findWindow walks the window tree and takes a window
// only if both its title and the process id read by windowPid match. closeWindow merely sends a
// message, so the window goes only once its program acts on it.
Display* openDisplay(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto waited = [&] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    for (int tries = 1;; ++tries) {
        if (Display* d = XOpenDisplay(nullptr)) {
            if (tries > 1)
                std::printf("[test] the X server took a connection at try %d, after %lld ms\n", tries, waited());
            return d;
        }
        // Checked only after a failed try, so even a zero limit gets one try, and the wait can
        // overrun by one sleep.
        if (std::chrono::steady_clock::now() - start > limit) {
            const char* display = std::getenv("DISPLAY");
            std::printf("[test] no X server took a connection on DISPLAY=%s: waited %lld ms, %d tries\n",
                        display ? display : "(unset)", waited(), tries);
            std::fflush(stdout);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

long windowPid(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

Window findWindow(Display* d, Window w, const char* title, pid_t pid) {
    return findWindowWhere(d, w, [&](Window c) {
        char* name = nullptr;
        if (!XFetchName(d, c, &name) || !name) return false;
        const bool match = std::strcmp(name, title) == 0;
        XFree(name);
        // The property is asked for only once the title matches, sparing other windows a round
        // trip.
        return match && windowPid(d, c) == pid;
    });
}

void closeWindow(Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    // XSendEvent only queues the request; unflushed, it could stay in the client's buffer.
    XFlush(d);
}

} // namespace tktest
