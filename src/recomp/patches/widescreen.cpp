// Widescreen aspect, factor and projection: the target aspect, the factor the GX replacements widen
// the 3D picture by, the FOV scale, and the hook that widens the camera's culling planes to match.
#include "recomp/patches/widescreen.h"

#include "easel/easel.h"
#include "easel/gx/easel_gx.h"
#include "port/launch_options.h"
#include "port/settings/settings.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace recomp {

namespace {

constexpr float kFourThirds = 1.3333334f;

// Written whole on the main thread, read by guest threads and the GX replacements.
std::atomic<u32> gFactorBits{bits32(1.0f)};
std::atomic<u32> gFovBits{bits32(1.0f)};
std::atomic<bool> gHudWidening{false};

// Main thread only.
bool gFourByThree = false;
bool gApplied = false;

// Guest thread only.
bool gSuspended = false;

void (*gRenderSize)(u32*, u32*) = nullptr;

void renderSize(u32* w, u32* h) {
    if (gRenderSize) gRenderSize(w, h);
    else easel_get_display_scale(w, h);
}

float aspectOfMode(s32 mode) {
    switch (mode) {
    case 0: return kFourThirds;
    case 2: return 1.7777778f;
    case 3: return 1.6f;
    case 4: return 2.3333333f;
    case 5: return 3.5555556f;
    default: return 0.0f; // the window's (1) and anything unknown
    }
}

float factorFor(float aspect) { return aspect > kFourThirds ? kFourThirds / aspect : 1.0f; }

void applyAspectFor(float a) {
    const bool fourByThree = a > 0 && a <= 1.3343334f;
    // A fixed ratio is drawn at that shape, with bars where the window has another: the 3D view is widened
    // for that ratio, not the window's. 4:3 keeps the video's shape through the viewport policy instead.
    easel_set_fixed_aspect(fourByThree ? 0.0f : a);
    if (fourByThree == gFourByThree && gApplied) return;
    gFourByThree = fourByThree;
    gApplied = true;
    easel_gx_set_viewport_policy(fourByThree ? 0 : 1);
    log("[ws] aspect %s", fourByThree ? "4:3 (original)" : a > 0 ? "fixed" : "auto (window)");
}

} // namespace

float targetAspect() {
    const float launch = port::launchOptions().aspect;
    if (launch > 0) return launch;
    return aspectOfMode(static_cast<s32>(port::settings().video.aspect.load()));
}

void applyAspectMode() { applyAspectFor(targetAspect()); }

void updateWidescreenFactor() {
    const float a = targetAspect();
    applyAspectFor(a);
    float factor = 1.0f;
    if (!gFourByThree) {
        if (a > 0) {
            factor = factorFor(a);
        } else {
            u32 w = 0, h = 0;
            renderSize(&w, &h);
            if (w != 0 && h != 0) factor = factorFor(static_cast<float>(w) / static_cast<float>(h));
        }
    }
    if (flt(gFactorBits.exchange(bits32(factor))) != factor)
        log("[ws] widescreen factor %.4f (aspect %.4f)", factor, kFourThirds / factor);
    float fov = port::settings().video.fov_scale;
    fov = std::isfinite(fov) ? std::clamp(fov, 0.5f, 2.0f) : 1.0f;
    gFovBits.store(bits32(fov));
    gHudWidening.store(!port::settings().video.hud_keep_4x3);
}

void suspendWidescreenProjection(bool on) { gSuspended = on; }

namespace ws {

float factor() { return flt(gFactorBits.load()); }
float fovScale() { return flt(gFovBits.load()); }
bool hudWidening() { return gHudWidening.load(); }
bool projectionWidened() { return factor() < 0.9999f || fovScale() != 1.0f; }

float horizontalFovScale(float x) {
    const float scale = fovScale();
    if (!(x > 0) || scale == 1.0f) return 1.0f;
    const double h = std::atan(1.0 / x);
    const double g = std::clamp(static_cast<double>(scale) * h, 0.01, 1.5);
    return static_cast<float>(std::tan(h) / std::tan(g));
}

int backgroundsMode() { return port::launchOptions().wsBackgrounds; }

bool isCoopHalfViewport(float x, float width) {
    return coopActive() && std::fabs(width - 320.0f) <= 1.0f &&
           (std::fabs(x) <= 1.0f || std::fabs(x - 320.0f) <= 1.0f);
}

} // namespace ws

void hookProjection(Ctx& c) {
    const u32 camera = c.r[3];
    const bool eu = isEuropean();
    const u32 x = rd32(camera + (eu ? 0x1F8 : 0x1EC));
    const u32 width = rd32(camera + (eu ? 0x200 : 0x1F4));
    const bool counts = (x == 0 && width >= 640) ||
                        ws::isCoopHalfViewport(static_cast<float>(x), static_cast<float>(width));
    if (counts && ws::projectionWidened() && !gSuspended) {
        const double m = static_cast<double>(rdf(camera + 0x90)) * 3.1415927 / 180.0;
        const double k = m > 0 ? 1.0 / ws::horizontalFovScale(static_cast<float>(1.0 / std::tan(m / 2))) : 1.0;
        setFloatReg(c, 1, c.f[1] * k);
        setFloatReg(c, 3, c.f[3] * k / ws::factor());
    }
    callOriginal(c, "fn_80008D58");
}

HLE_AS(hookProjection, "fn_80008D58");

namespace testing {
void setRenderSizeSource(void (*source)(u32*, u32*)) { gRenderSize = source; }
} // namespace testing

// The HUD side resets its own scopes in resetWidescreen (widescreen_hud.cpp).
void resetWidescreenProjection() {
    gFactorBits.store(bits32(1.0f));
    gFovBits.store(bits32(1.0f));
    gHudWidening.store(false);
    gFourByThree = false;
    gApplied = false;
    gSuspended = false;
    easel_set_fixed_aspect(0.0f);
}

} // namespace recomp
