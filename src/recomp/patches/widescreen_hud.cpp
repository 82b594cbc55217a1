// Widescreen HUD and 2D anchoring: the scopes the HUD hooks open around the game's HUD and screen
// drawing (HUD offset, screen edge, anchor suppression, full width, picture extension), the hooks
// themselves, and the result-screen blink kept working under the model-draw chain.
#include "recomp/patches/widescreen.h"

#include "recomp/patches/coop.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/hook_chain.h"
#include "recomp/interp/identity.h"
#include "recomp/interp/markers.h"
#include "recomp/core/library_symbols.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/tags/tag_hooks.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace recomp {

void resetWidescreenProjection();

namespace {

// Guest threads only: the hooks push and pop within one call.
constexpr int kHudSlots = 8;
constexpr int kEdgeSlots = 16;
s32 gHud[kHudSlots];
int gHudDepth = 0;
s32 gEdge[kEdgeSlots];
int gEdgeDepth = 0;
int gSuppress = 0;
int gFullWidth = 0;
int gIrisDepth = 0;
int gPictureExtension = 0;
bool gViewSetup = false;
bool gPortraitLatch = false;
s64 gPortraitFrame = -1;
u32 gBlinkModel = 0;
s64 gBlinkFrame = -1;

// Text-group identities: plain numbers, never translated.
constexpr int kScannerGroup = static_cast<int>(0x8003D634u);
constexpr int kRoomNameGroup = static_cast<int>(0x80045BDCu);

bool wide() { return ws::factor() < 0.9999f; }

// ---- Interpolation ----

bool capturing() { return interp::gxCapture().isCapturing(); }
void mark(const char* text) { interp::gxCapture().mark(text); }
int lockMode() { return interp::textboxLockMode(); }
bool justChanged() { return interp::textboxJustChanged(); }

// An interpolation section opened by a hook and closed on every way out.
class Section {
public:
    Section() = default;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() { close(); }
    void locked() {
        interp::beginLocked();
        lock_ = true;
    }
    void textGroup(int id, bool flag) {
        interp::beginTextGroup(id, flag);
        group_ = true;
    }
    void reopenTextGroup(int id) {
        interp::reopenTextGroup(id);
        group_ = true;
    }
    void groupOwner(int id) {
        interp::pushGroupOwner(id);
        owner_ = true;
    }
    void tagScope(u8 kind, u32 object, u32 site, u32 extra) {
        interp::pushScope(kind, object, site, extra);
        scope_ = true;
    }
    // Closes what is open, the latest first.
    void close() {
        if (owner_) interp::popGroupOwner();
        if (group_) interp::endTextGroup();
        if (lock_) interp::endLocked();
        if (scope_) interp::popScope();
        owner_ = group_ = lock_ = scope_ = false;
    }

private:
    bool lock_ = false, group_ = false, owner_ = false, scope_ = false;
};

// Scope pushes undone on every way out.
struct EdgeScope {
    explicit EdgeScope(s32 anchor) { pushEdgeAnchor(anchor); }
    ~EdgeScope() { popEdgeAnchor(); }
};
struct HudScope {
    explicit HudScope(s32 offset) { pushHudScope(offset); }
    ~HudScope() { popHudScope(); }
};
struct Counter {
    explicit Counter(int& n) : n_(n) { ++n_; }
    ~Counter() { --n_; }
    int& n_;
};

// The scanner screen's draw and its noise: edge anchor 1 with player 2's HUD offset, and the text
// box kept whole while interpolated.
void scannerDraw(Ctx& c, const char* name, const char* begin, const char* end, bool reopen) {
    EdgeScope edge(1);
    HudScope hud(coopHudShiftX());
    const bool cap = capturing();
    const bool changed = cap && justChanged();
    const int mode = lockMode();
    mark(begin);
    {
        Section s;
        if (mode == 1 && changed) s.locked();
        if (mode == 2 && cap) {
            if (reopen) s.reopenTextGroup(kScannerGroup);
            else s.textGroup(kScannerGroup, true);
        }
        callOriginal(c, name);
    }
    mark(end);
}

// Extends a fill box to the display edges: a box from the left edge starts m units beyond it, one
// reaching the right edge ends m units beyond that.
void extendFillBox(Ctx& c) {
    const s32 m = ws::edgeMargin();
    const s32 x = static_cast<s32>(c.r[3]);
    const s32 width = static_cast<s32>(c.r[5]);
    const s32 x2 = x <= 0 ? -m : x;
    s32 w2 = width;
    if (static_cast<s64>(x) + width >= 640) w2 = m - x2 + 640;
    else if (x <= 0) w2 = width + m + x;
    c.r[3] = static_cast<u32>(x2);
    c.r[5] = static_cast<u32>(w2);
}

// Moves a picture's sides and texture coordinates out to the display edges when they touch the 4:3
// edges; pictures with shear or no scale are left alone.
void extendPicture(Ctx& c) {
    const u32 picture = c.r[3];
    const u32 mtx = c.r[8];
    const double e = rdf(mtx), f = rdf(mtx + 4), g = rdf(mtx + 8), h = rdf(mtx + 12);
    auto P = [&](int row, int col) { return static_cast<double>(rdf(picture + 0x84 + 16 * row + 4 * col)); };
    const double sx = e * P(0, 0) + f * P(1, 0) + g * P(2, 0);
    const double shear = e * P(0, 1) + f * P(1, 1) + g * P(2, 1);
    const double ox = e * P(0, 3) + f * P(1, 3) + g * P(2, 3) + h;
    const s32 x = static_cast<s16>(c.r[4]);
    const s32 width = static_cast<s16>(c.r[6]);
    if (width <= 0 || !(sx > 0.001) || !(std::fabs(shear) < 0.0001)) return;
    const double m = ws::edgeMargin();
    const double left = x * sx + ox;
    const double right = (x + width) * sx + ox;
    // A side already beyond the display's edge needs no more (the steps would pull it back in).
    auto steps = [](double v) { return static_cast<s32>(std::clamp(std::ceil(v), 0.0, 65535.0)); };
    // x and width travel as signed 16-bit values: the steps stop where either would wrap.
    const s32 F = std::min({left <= 0.5 ? steps((left + m) / sx) : 0, x + 32768, 32767 - width});
    const s32 G = std::min(right >= 639.5 ? steps((m + 640 - right) / sx) : 0, 32767 - width - F);
    if (F <= 0 && G <= 0) return;
    for (int edge = 0; edge < 2; edge++) {
        const int l = 1 + 4 * edge, r = 3 + 4 * edge; // f1/f2 with f3/f4, then f5/f6 with f7/f8
        const double ds = (c.f[r] - c.f[l]) / width, dt = (c.f[r + 1] - c.f[l + 1]) / width;
        const double ls = c.f[l] - F * ds, lt = c.f[l + 1] - F * dt;
        const double rs = c.f[r] + G * ds, rt = c.f[r + 1] + G * dt;
        setFloatReg(c, l, ls);
        setFloatReg(c, l + 1, lt);
        setFloatReg(c, r, rs);
        setFloatReg(c, r + 1, rt);
    }
    c.r[4] = static_cast<u32>(x - F);
    c.r[6] = static_cast<u32>(width + F + G);
}

const char* symbolOf(LibraryRole role) {
    const char* name = librarySymbol(role);
    if (!name) fatal("widescreen: no symbol name for a library hook");
    return name;
}

} // namespace

// ---- Queries ----

namespace ws {

s32 hudAnchorTop() { return gHudDepth < 1 ? 0 : gHud[std::min(gHudDepth, kHudSlots) - 1]; }

s32 currentEdgeAnchor() {
    if (hudAnchorTop() != 0 || gEdgeDepth < 1 || !hudWidening() || !wide()) return 0;
    return gEdge[std::min(gEdgeDepth, kEdgeSlots) - 1];
}

bool inEdgeAnchoredScope() {
    if (gSuppress > 0) return false;
    if (gEdgeDepth > 0 && wide()) return true;
    return hudAnchorTop() != 0;
}

bool inFullWidthScope() { return gFullWidth > 0 && wide(); }

bool hudPassFlag() { return gViewSetup; }

s32 edgeMargin() { return static_cast<s32>(std::ceil(320.0f / factor() - 320.0f)) + 2; }

} // namespace ws

// ---- Scope operations ----

void pushHudScope(s32 offset) {
    if (gHudDepth < kHudSlots) gHud[gHudDepth] = offset;
    gHudDepth++;
}
void popHudScope() {
    if (gHudDepth > 0) gHudDepth--;
}
void pushEdgeAnchor(s32 anchor) {
    if (gEdgeDepth < kEdgeSlots) gEdge[gEdgeDepth] = anchor;
    gEdgeDepth++;
}
void popEdgeAnchor() {
    if (gEdgeDepth > 0) gEdgeDepth--;
}
void pushEdgeSuppress() { gSuppress++; }
void popEdgeSuppress() {
    if (gSuppress > 0) gSuppress--;
}
void beginFullWidthScope() { gFullWidth++; }
void endFullWidthScope() {
    if (gFullWidth > 0) gFullWidth--;
}

// ---- Hooks ----

void hookScannerScreen(Ctx& c) { scannerDraw(c, "fn_8003D634", "pko begin", "pko end", false); }

void hookScannerNoise(Ctx& c) { scannerDraw(c, "fn_8003BE9C", "pkonoise begin", "pkonoise end", true); }

void hookViewSetup(Ctx& c) {
    if (coopActive() && !coopScannerViewActive()) {
        callOriginal(c, "fn_800115F8");
        return;
    }
    const u32 mode = c.r[3];
    const bool single = !coopModeOn();
    EdgeScope edge(mode == 1 && single ? 1 : 0);
    const bool flag = mode == 0 && single;
    if (flag) gViewSetup = true;
    OnExit clear([flag] {
        if (flag) gViewSetup = false;
    });
    callOriginal(c, "fn_800115F8");
}

void hookEventPortrait(Ctx& c) {
    static const u32 stateWord = VA(0x804D846C);
    static const u32 self = VA(0x80114E18);
    const s64 frame = gxFrameCount();
    if (stateWord && rd32(stateWord) == 3) gPortraitLatch = true;
    else if (!(gPortraitFrame == frame || gPortraitFrame + 1 == frame)) gPortraitLatch = false;
    gPortraitFrame = frame;
    Section tag;
    tag.tagScope(7, self, self, c.r[3]);
    EdgeScope edge(gPortraitLatch ? 1 : 0);
    bool lock = false, owner = false;
    if (capturing() && justChanged()) {
        const int mode = lockMode();
        lock = mode == 1;
        owner = mode == 2 && gPortraitLatch;
    }
    mark("portrait begin");
    {
        Section s;
        if (lock) s.locked();
        if (owner) s.groupOwner(kScannerGroup);
        callOriginal(c, "fn_80114E18");
    }
    mark("portrait end");
}

void hookPortraitTexturePass(Ctx& c) {
    pushEdgeSuppress();
    OnExit pop([] { popEdgeSuppress(); });
    callOriginal(c, "fn_801142C4");
}

void hookScannerMapScene(Ctx& c) {
    EdgeScope edge(0);
    callOriginal(c, "fn_8000C598");
}

void hookRoomName(Ctx& c) {
    EdgeScope edge(2);
    const int mode = lockMode();
    mark("roomname begin");
    {
        Section s;
        if (mode == 1) s.locked();
        if (mode == 2) s.textGroup(kRoomNameGroup, false);
        callOriginal(c, "fn_80045BDC");
    }
    mark("roomname end");
}

void hookHealthMeter(Ctx& c) {
    EdgeScope edge(-1);
    callOriginal(c, "fn_800417F8");
}

void hookIrisWipe(Ctx& c) {
    Section lock;
    lock.locked();
    Counter iris(gIrisDepth);
    const bool full = rd8(c.r[3] + 1) == 0;
    if (full) beginFullWidthScope();
    OnExit end([full] {
        if (full) endFullWidthScope();
    });
    callOriginal(c, "fn_80050524");
}

void hookScreenDraw(Ctx& c) {
    static const u32 hudPass = VA(0x8003E778);
    static const u32 areaClear = VA(0x803CFA50);
    const bool fromHud = hudPass != 0 && c.lr == hudPass;
    std::optional<EdgeScope> edge;
    std::optional<HudScope> hud;
    if (fromHud) {
        edge.emplace(1);
        hud.emplace(coopHudShiftX());
    }
    std::optional<Counter> extend;
    if (gIrisDepth > 0 && wide() && areaClear != 0 && c.r[3] == rd32(areaClear)) extend.emplace(gPictureExtension);
    callOriginal(c, symbolOf(LibraryRole::ScreenDraw));
}

void hookPictureDraw(Ctx& c) {
    if (gPictureExtension > 0 && wide()) extendPicture(c);
    callOriginal(c, symbolOf(LibraryRole::PictureDraw));
}

void hookFillBox(Ctx& c) {
    if (ws::inFullWidthScope()) extendFillBox(c);
    callOriginal(c, symbolOf(LibraryRole::FillBox));
}

namespace {

// The result screen's model draw: the hero's eye-blink update, which that screen never runs, once
// per model and game frame, inside the chain's other layers and around the same original.
void resultModelBlink(Ctx& c, const HookCall& call) {
    static const u32 resultDraw = VA(0x8000F374);
    if (resultDraw != 0 && c.lr == resultDraw) {
        static const bool blink = env::defaultOn(env::get("TK_ACCT_BLINK"));
        static const std::optional<double> eyeFrame = env::number(env::get("TK_ACCT_EYEFRAME"));
        const u32 model = c.r[3];
        const s64 frame = gxFrameCount();
        if (rd32(model + 0x2C) != 0 && (model != gBlinkModel || frame != gBlinkFrame)) {
            if (model != gBlinkModel && eyeFrame) {
                static const u32 setEyes = VA(0x8005CBBC);
                wrf(model + 0x30, static_cast<float>(*eyeFrame));
                if (setEyes) callGuestSaved(c, setEyes, {model});
            }
            if (blink) {
                static const u32 blinkUpdate = VA(0x8005C9E4);
                if (blinkUpdate) callGuestSaved(c, blinkUpdate, {model});
            }
            gBlinkModel = model;
            gBlinkFrame = frame;
        }
    }
    call.next(c);
}

void registerLibraryHooks() {
    static const void* tokens[3];
    const struct {
        LibraryRole role;
        HleFn fn;
    } hooks[] = {{LibraryRole::ScreenDraw, &hookScreenDraw},
                 {LibraryRole::PictureDraw, &hookPictureDraw},
                 {LibraryRole::FillBox, &hookFillBox}};
    for (int i = 0; i < 3; i++) {
        if (const char* name = librarySymbol(hooks[i].role)) registerHle(&tokens[i], name, hooks[i].fn);
    }
}

} // namespace

HLE_AS(hookScannerScreen, "fn_8003D634");
HLE_AS(hookScannerNoise, "fn_8003BE9C");
HLE_AS(hookViewSetup, "fn_800115F8");
HLE_AS(hookEventPortrait, "fn_80114E18");
HLE_AS(hookPortraitTexturePass, "fn_801142C4");
HLE_AS(hookScannerMapScene, "fn_8000C598");
HLE_AS(hookRoomName, "fn_80045BDC");
HLE_AS(hookHealthMeter, "fn_800417F8");
HLE_AS(hookIrisWipe, "fn_80050524");
HOOK_LAYER(resultModelBlink, "fn_80059C54", kLayerWidescreen);
[[maybe_unused]] static const bool kLibraryHooks = (registerLibraryHooks(), true);

namespace testing {
void resetWidescreen() {
    resetWidescreenProjection();
    gHudDepth = gEdgeDepth = gSuppress = gFullWidth = gIrisDepth = gPictureExtension = 0;
    gViewSetup = false;
    gPortraitLatch = false;
    gPortraitFrame = -1;
    gBlinkModel = 0;
    gBlinkFrame = -1;
}
} // namespace testing

} // namespace recomp
