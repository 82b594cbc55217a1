// Screenshots of an X window taken as whole pictures, with the DAMAGE extension's events marking
// the window's presents.
#include "whole_picture.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

namespace tktest {

struct WholePictures::X {
    Display* display = nullptr;
    Damage damage = 0;
    int eventBase = 0;

    // Waits for a present that the X server carried out after everything it did before this call
    // (the last screenshot among it); false when none comes before `end`.
    bool presentAfter(std::chrono::steady_clock::time_point end) {
        // After the round trip the queue holds the events of every earlier present: drop them.
        XSync(display, False);
        XEvent ev;
        for (int n = XEventsQueued(display, QueuedAlready); n > 0; --n) XNextEvent(display, &ev);
        for (;;) {
            while (XPending(display) > 0) {
                XNextEvent(display, &ev);
                if (ev.type == eventBase + XDamageNotify) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
        }
    }
};

WholePictures::WholePictures(uint64_t window) : x_(std::make_unique<X>()), window_(window) {
    x_->display = XOpenDisplay(nullptr);
    if (!x_->display) return;
    int errorBase = 0, major = 1, minor = 1;
    if (!XDamageQueryExtension(x_->display, &x_->eventBase, &errorBase) ||
        !XDamageQueryVersion(x_->display, &major, &minor))
        return;
    // An event for every drawing into the window: none is held back until a region is cleared, so
    // dropping the queued ones never loses a later present.
    x_->damage = XDamageCreate(x_->display, Window(window), XDamageReportRawRectangles);
    XSync(x_->display, False);
}

// Closing the connection frees the damage object; destroying it by hand would be an X error once the
// window has gone.
WholePictures::~WholePictures() {
    if (x_->display) XCloseDisplay(x_->display);
}

Image WholePictures::next(double seconds) {
    if (!x_->damage) return {};
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    Image before = screenshotX11(window_);
    while (x_->presentAfter(end)) {
        Image after = screenshotX11(window_);
        if (!after.empty() && after.width == before.width && after.height == before.height && after.rgb == before.rgb)
            return after;
        before = std::move(after);
    }
    return {};
}

} // namespace tktest
