// Screenshots of an X window taken after each of its presents, which the DAMAGE extension's events
// mark, and the flickers among them.
#include "whole_picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace tktest {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t pictureHash(const Image& img) {
    uint64_t h = 0xcbf29ce484222325ull ^ (uint64_t{img.width} << 32 | img.height);
    for (uint32_t px : img.rgb) h = (h ^ px) * 0x100000001b3ull;
    return h;
}

bool samePicture(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// A present that the X server copied while the program was drawing the next frame into it: the picture
// around it with black (the present pass's clear) wholly or in bands, and in what was drawn already the
// next frame's few changes (a moved marker, an overlay not drawn yet). A loaded machine makes them often.
bool lateCopy(const Image& odd, const Image& around) {
    if (odd.width != around.width || odd.height != around.height) return false;
    size_t differ = 0, black = 0;
    for (size_t i = 0; i < odd.rgb.size(); i++) {
        if (odd.rgb[i] == around.rgb[i]) continue;
        differ++;
        black += odd.rgb[i] == 0;
    }
    return black >= differ - differ / 10;
}

// "0x808080 (93%), 0x20C040 (6%)": the picture's two commonest colours and their shares.
std::string mainColours(const Image& img) {
    if (img.empty()) return "nothing";
    std::unordered_map<uint32_t, size_t> counts;
    for (uint32_t px : img.rgb) counts[px]++;
    std::vector<std::pair<size_t, uint32_t>> byCount;
    for (const auto& [colour, n] : counts) byCount.push_back({n, colour});
    std::sort(byCount.rbegin(), byCount.rend());
    std::string out;
    for (size_t i = 0; i < byCount.size() && i < 2; i++) {
        char text[40];
        std::snprintf(text, sizeof text, "%s0x%06X (%zu%%)", i ? ", " : "", byCount[i].second,
                      byCount[i].first * 100 / img.rgb.size());
        out += text;
    }
    return out;
}

// A picture the window showed in one look, by its hash; the pictures of the flicks are kept to be shown.
struct Seen {
    int captures = 0;
    int flicks = 0; // captures that lasted one present between two of another picture
    Image picture;
};

// Where the pictures of a flicker go: `shots`, else $TK_TEST_SHOTS, else a new temporary folder.
std::filesystem::path flickerFolder(const std::filesystem::path& shots) {
    if (!shots.empty()) return shots;
    if (const char* env = std::getenv("TK_TEST_SHOTS"); env && *env) return env;
    std::string made = (std::filesystem::temp_directory_path() / "tk-flicker-XXXXXX").string();
    return mkdtemp(made.data()) ? std::filesystem::path(made) : std::filesystem::path();
}

std::string describeFlicker(const std::map<uint64_t, Seen>& seen, const std::vector<uint64_t>& firstSeen,
                            size_t captures, int flicks, const std::filesystem::path& shots) {
    std::ostringstream why;
    why << "the window flickers: of " << captures << " pictures captured after its successive presents, " << flicks
        << " lasted one present between two of another picture. The pictures, in the order they came:";
    const std::filesystem::path dir = flickerFolder(shots);
    static int looks = 0;
    const int look = ++looks;
    int index = 0;
    const Image* first = nullptr;
    for (uint64_t h : firstSeen) {
        const Seen& p = seen.at(h);
        if (p.picture.empty()) continue;
        why << "\n  " << mainColours(p.picture);
        // Pictures of one scene can share their main colours: how far each is from the first.
        if (!first) {
            first = &p.picture;
        } else if (first->width == p.picture.width && first->height == p.picture.height) {
            size_t differ = 0;
            for (size_t i = 0; i < p.picture.rgb.size(); i++) differ += p.picture.rgb[i] != first->rgb[i];
            why << ", " << differ << " pixels unlike the first";
        }
        why << ": " << p.captures << " captures";
        if (p.flicks) why << ", " << p.flicks << " of them one present long";
        char name[64];
        std::snprintf(name, sizeof name, "flicker-%d-%d-%d.png", int(getpid()), look, ++index);
        std::string error;
        if (dir.empty())
            why << ", not saved (no folder for it)";
        else if (writePng(p.picture, dir / name, &error))
            why << ", saved as " << (dir / name).string();
        else
            why << ", not saved as " << (dir / name).string() << " (" << error << ")";
    }
    return why.str();
}

} // namespace

struct WholePictures::X {
    Display* display = nullptr;
    Damage damage = 0;
    int eventBase = 0;

    // Drops the events of the presents before the last capture, which its reply brought in: one left
    // behind would count as a present after it, and two captures of one present always agree.
    void dropQueued() {
        XEvent ev;
        for (int n = XEventsQueued(display, QueuedAlready); n > 0; --n) XNextEvent(display, &ev);
    }

    // Waits for a present after the last capture; false when none comes before `end`.
    bool presentBefore(Clock::time_point end) {
        XEvent ev;
        for (;;) {
            while (XPending(display) > 0) {
                XNextEvent(display, &ev);
                if (ev.type == eventBase + XDamageNotify) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
        }
    }

    // The part of the window on the screen, as xwd takes it; empty when the window is not mapped.
    Image capture(Window window) {
        Image img;
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable) return img;
        int rx = 0, ry = 0;
        Window child;
        if (!XTranslateCoordinates(display, window, a.root, 0, 0, &rx, &ry, &child)) return img;
        const Screen* s = a.screen;
        const int x0 = std::max(rx, 0), y0 = std::max(ry, 0);
        const int x1 = std::min(rx + a.width, WidthOfScreen(s)), y1 = std::min(ry + a.height, HeightOfScreen(s));
        if (x1 <= x0 || y1 <= y0) return img;
        XImage* xi = XGetImage(display, window, x0 - rx, y0 - ry, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
        if (!xi) return img;
        img.width = uint32_t(x1 - x0);
        img.height = uint32_t(y1 - y0);
        img.rgb.resize(size_t{img.width} * img.height);
        const auto shift = [](unsigned long mask) { return mask ? __builtin_ctzl(mask) : 0; };
        const int rs = shift(xi->red_mask), gs = shift(xi->green_mask), bs = shift(xi->blue_mask);
        const bool direct = xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst;
        for (uint32_t y = 0; y < img.height; y++) {
            for (uint32_t x = 0; x < img.width; x++) {
                unsigned long v;
                if (direct) {
                    uint32_t word;
                    std::memcpy(&word, xi->data + size_t(y) * size_t(xi->bytes_per_line) + size_t{x} * 4, 4);
                    v = word;
                } else {
                    v = XGetPixel(xi, int(x), int(y));
                }
                const uint32_t r = uint32_t((v & xi->red_mask) >> rs), g = uint32_t((v & xi->green_mask) >> gs),
                               b = uint32_t((v & xi->blue_mask) >> bs);
                img.rgb[size_t{y} * img.width + x] = (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
            }
        }
        XDestroyImage(xi);
        return img;
    }
};

WholePictures::WholePictures(uint64_t window, std::filesystem::path shots)
    : x_(std::make_unique<X>()), window_(window), shots_(std::move(shots)) {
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
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto looked = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLookSeconds));
    std::map<uint64_t, Seen> pictures;
    std::vector<uint64_t> order, firstSeen;
    int flicks = 0;
    Image last, beforeLast;
    for (;;) {
        Image img = x_->capture(Window(window_));
        x_->dropQueued();
        const uint64_t h = pictureHash(img);
        if (pictures[h].captures++ == 0) firstSeen.push_back(h);
        order.push_back(h);
        const size_t n = order.size();
        // A flick: one capture between two of another picture, a present that the next one undid.
        // Either may be the late copy: on a loaded machine they can outnumber the whole pictures.
        if (n >= 3 && order[n - 3] == h && order[n - 2] != h && !lateCopy(last, img) && !lateCopy(img, last)) {
            Seen& odd = pictures[order[n - 2]];
            odd.flicks++;
            if (odd.picture.empty()) odd.picture = last;
            if (pictures[h].picture.empty()) pictures[h].picture = img;
            if (++flicks >= 2) throw Flickering(describeFlicker(pictures, firstSeen, n, flicks, shots_));
        }
        beforeLast = std::move(last);
        last = std::move(img);
        const bool agree = !last.empty() && samePicture(last, beforeLast);
        if ((agree && (int(n) >= kPresents || Clock::now() >= looked)) || !x_->presentBefore(end)) {
            // A late copy let pass is said, for a test that fails later on the picture.
            if (flicks == 1) {
                for (uint64_t key : firstSeen)
                    if (pictures[key].flicks)
                        std::fprintf(stderr, "[whole picture] one picture lasted a single present and was let pass: %s\n",
                                     mainColours(pictures[key].picture).c_str());
            }
            return agree ? last : Image{};
        }
    }
}

} // namespace tktest
