// Mirror mode's state, per-frame step and hooks.
#include "recomp/patches/mirror_world.h"

#include "recomp/patches/coop.h"
#include "recomp/patches/gameplay_hooks.h"
#include "recomp/core/guest_calls.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/core/hle.h"
#include "recomp/core/library_symbols.h"
#include "recomp/log.h"
#include "recomp/core/mmio.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"
#include "recomp/patches/widescreen.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace recomp {

namespace {

// Decides whether the picture is mirrored and carries that into drawing and input. The European
// game runs its own code with the flag from runWithFlagMirror, while the US game has values
// flipped on their way into or out of the original functions. mirrorFrame publishes the state once
// a frame; the hooks ask hostActive afresh and raise flags in gState for the length of one call,
// which inner hooks then read. For the scanner map these flags advance in order: mapDraw, pending,
// done.
constexpr u32 kScene = 0x804CFF98, kGameScene = 0x8021DB68, kViewCount = 0x804CFF90;
constexpr u32 kPalStereoSwap = 0x804C6A21, kPalMapSign = 0x804C5A10;
constexpr u32 kMapMatrix = 0x803A39AC;

bool validPtr(u32 p) { return inMem1(p); }
// The unsigned subtraction makes one compare cover both ends: addresses below 0x80000000 wrap to
// large numbers and fail, as do those from 0x84000000 up.
bool stickRecord(u32 p) { return p - 0x80000000u < 0x04000000u; }

struct State {
    // -2 means not read yet, which keeps it apart from -1, the cached answer for an unset
    // variable.
    std::atomic<int> env{-2};
    std::atomic<int> hkMirror{-1}; // TK_HK_MIRROR: 0 off, 1 default
    bool last = false;
    // Set for one hooked call; the GX and HUD code read them on the same thread, the menu may peek.
    std::atomic<bool> hudMirror{false}, wipeMirror{false};
    // mapDraw spans the map function, pending marks a mirrored matrix handed over, and done says
    // that its draw has finished.
    std::atomic<bool> mapDraw{false}, pending{false}, done{false};
    std::atomic<bool> deferred{false}, making{false};
    std::atomic<bool> snapshot{false}; // hostActive at the last frame, for other threads
    u32 previousSize = 0;
    // Records whose fields are negated at the moment, so that a nested stick hook doesn't flip
    // them back.
    std::vector<u32> sticks;
    u32 scratch = 0;
    bool loggedCopy = false, loggedMap = false, loggedDefer = false;
};
State gState;

bool hkMirrorAllowed() {
    int v = gState.hkMirror.load();
    if (v < 0) {
        const char* e = env::get("TK_HK_MIRROR");
        v = e && e[0] == '0' ? 0 : 1;
        gState.hkMirror.store(v);
    }
    return v == 1;
}

// Allocated at first use and then kept. viewMatrixArg fills bytes 0 to 47 and hookMapEffect bytes
// 48 to 59, so the two don't overlap.
u32 scratchBlock() {
    if (!gState.scratch) gState.scratch = hleAlloc(64, 32);
    return gState.scratch;
}

bool hookDone(bool& flag) { return firstTime(flag); }

// Flips the sign bit alone, so doing it twice gives back the exact bits, whatever the float holds.
void negFloat(u32 a) { wr32(a, rd32(a) ^ 0x80000000u); }

// Negates a float for the length of the body and flips it back when the body left it alone.
void negateAround(Ctx& c, const char* symbol, u32 a) {
    negFloat(a);
    const u32 flipped = rd32(a);
    OnExit back([a, flipped] {
        if (rd32(a) == flipped) negFloat(a);
    });
    callOriginal(c, symbol);
}

} // namespace

int mirrorWorldEnv() {
    int v = gState.env.load();
    if (v != -2) return v;
    const char* e = env::get("TK_MIRROR");
    if (!e || !*e) v = -1;
    else {
        log("[mirror] TK_MIRROR=%s", e);
        v = e[0] == '0' ? 0 : 1;
    }
    gState.env.store(v);
    return v;
}

bool mirrorWorldActive() {
    if (isJapanese() || !g_mem) return false;
    const int e = mirrorWorldEnv();
    // The variable beats the setting in both directions; the setting counts only while the
    // variable is unset or empty.
    const bool option = e >= 0 ? e == 1 : gameplaySettings().mirror_world;
    if (!option) return false;
    const u32 scene = VA(kScene), game = VA(kGameScene);
    return scene && game && rd32(scene) == game;
}

bool mirrorNeeded() { return (europeanHiddenRulesInForce() && hkMirrorAllowed()) || mirrorWorldActive(); }

bool mirrorSwapsCoopViews() { return coopActive() && mirrorNeeded(); }

namespace mirror {
bool hostActive() { return isUsa() && mirrorNeeded(); }
} // namespace mirror

void mirrorFrame() {
    const bool host = mirror::hostActive();
    // The snapshot and the patch state are refreshed on every frame; the steps below the early
    // return run only on a change.
    gState.snapshot.store(host);
    if (isUsa()) setPatch(60, host);
    const bool a = mirrorNeeded();
    if (a == gState.last) return;
    gState.last = a;
    log("[mirror] %s at guest frame %u (%s)", a ? "on" : "off", skip::frameCounter(),
        mirrorWorldActive() ? "mirror world" : a ? "European Hidden Korvath" : "-");
    if (isEuropean()) {
        // Both variables are written only when the state changes. As last starts out false, a game
        // that is never mirrored keeps its own values.
        wr8(kPalStereoSwap, a ? 1 : 0);
        wr32(kPalMapSign, a ? 0xFFFFFFFFu : 1u);
        log("[mirror] European game: stereo swap and map sign %s", a ? "mirrored" : "normal");
    }
}

// Mirrors the first 2-byte value after a 4-byte one: 0x2000 becomes 0x6000, and 0 becomes 0x8000.
// The size is recorded before the test, so a second halfword in a row passes unchanged, as does a
// value above 0x8000.
u32 mirrorGatherFilter(u32 value, u32 size) {
    const u32 previous = gState.previousSize;
    gState.previousSize = size;
    if (size == 2 && previous == 4 && value <= 0x8000) return 0x8000 - value;
    return value;
}

bool deferMirroredCopy() {
    // The making test comes first because the deferred copy runs through hookScreenCopy too and
    // would otherwise be put off again.
    if (gState.making.load() || !mirrorNeeded() || !coopModeOn() || coopScannerViewActive()) return false;
    const u32 views = VA(kViewCount);
    if (!views || rd32(views) <= 1) return false;
    gState.deferred.store(true);
    if (hookDone(gState.loggedDefer)) log("[mirror] 2-player views: the mirrored scene copy is made after the last view");
    return true;
}

void mirrorDeferredCopy(Ctx& c, u32 viewIndex) {
    const u32 views = VA(kViewCount);
    // With two views, index 0 returns here and index 1 goes on.
    if (!gState.deferred.load() || !views || viewIndex + 1 < rd32(views)) return;
    // Cleared before the work, so that one postponed copy is made once.
    gState.deferred.store(false);
    gState.making.store(true);
    OnExit done([] { gState.making.store(false); });
    for (const char* name : {"fn_8005F8B8", "fn_80009B80__Fv", "TKDefaultOrthoView__Fv", "fn_8005DF84"}) {
        // The guest functions overwrite registers, so each one starts from the caller's context
        // and hands it back unchanged.
        const Ctx saved = c;
        c.call(guestSymbol(name));
        c = saved;
    }
}

namespace {

// ---- Hooks ----

void hookScreenCopy(Ctx& c) {
    if (deferMirroredCopy()) return;
    if (isEuropean()) {
        runWithFlagMirror(c, "fn_8005F8B8");
        return;
    }
    if (!mirror::hostActive()) {
        callOriginal(c, "fn_8005F8B8");
        return;
    }
    if (hookDone(gState.loggedCopy)) log("[hk] PAL rule applied: %s", "fn_8005F8B8 mirrored screen copy");
    // Forgets the last write of an earlier copy; a leftover 4 would make the filter flip this
    // copy's first halfword.
    gState.previousSize = 0;
    GatherPipeFilterFn before = gatherPipeFilter;
    gatherPipeFilter = &mirrorGatherFilter;
    OnExit off([before] { gatherPipeFilter = before; });
    callOriginal(c, "fn_8005F8B8");
}

// Negates two floats of the stick record for the length of the call. The three hooks can run
// inside each other on one record, and a second flip would cancel the first, so only the outermost
// call flips.
void stickMirror(Ctx& c, const char* symbol, u32 record) {
    if (isEuropean()) {
        runWithFlagMirror(c, symbol);
        return;
    }
    auto& set = gState.sticks;
    if (!mirror::hostActive() || !stickRecord(record) || std::find(set.begin(), set.end(), record) != set.end()) {
        callOriginal(c, symbol);
        return;
    }
    set.push_back(record);
    negFloat(record + 0x44);
    negFloat(record + 0x54);
    // Unlike negateAround, this flips back whatever the body did, so a value the body stores there
    // comes out negated.
    OnExit back([record] {
        negFloat(record + 0x44);
        negFloat(record + 0x54);
        auto& s = gState.sticks;
        s.erase(std::find(s.begin(), s.end(), record));
    });
    callOriginal(c, symbol);
}

// Here the record lies one pointer deeper; a bad pointer gives 0, which stickRecord refuses.
void hookStickA(Ctx& c) { stickMirror(c, "fn_8007F9B8", stickRecord(c.r[4]) ? rd32(c.r[4]) : 0); }
void hookStickB(Ctx& c) { stickMirror(c, "fn_800807EC", c.r[3]); }
void hookStickC(Ctx& c) { stickMirror(c, "fn_800809CC", c.r[4]); }

void hookHudProjection(Ctx& c) {
    pushEdgeAnchor(0);
    OnExit pop([] { popEdgeAnchor(); });
    if (isEuropean()) {
        runWithFlagMirror(c, "fn_80041214");
        return;
    }
    // Raised just for this call, so that hookHudPosition leaves positions computed outside the HUD
    // pass alone.
    gState.hudMirror.store(mirror::hostActive());
    OnExit off([] { gState.hudMirror.store(false); });
    callOriginal(c, "fn_80041214");
}

void hookHudPosition(Ctx& c) {
    const u32 p = c.r[5];
    callOriginal(c, "fn_80009148");
    // An x of 100 becomes 540. The pointer was taken from r5 before the call, which may reuse the
    // register.
    if (gState.hudMirror.load() && validPtr(p)) wr16(p, static_cast<u16>(640 - static_cast<s16>(rd16(p))));
}

void hookWipe(Ctx& c) {
    beginFullWidthScope();
    OnExit end([] { endFullWidthScope(); });
    if (isEuropean()) {
        runWithFlagMirror(c, "fn_80055C54");
        return;
    }
    gState.wipeMirror.store(mirror::hostActive());
    OnExit off([] { gState.wipeMirror.store(false); });
    callOriginal(c, "fn_80055C54");
}

void hookPalMirrorA(Ctx& c) { runWithFlagMirror(c, "fn_80029A74"); }
void hookPalMirrorB(Ctx& c) { runWithFlagMirror(c, "fn_8018865C"); }
void hookPalMirrorC(Ctx& c) { runWithFlagMirror(c, "fn_80189054"); }

void scannerMap(Ctx& c, const char* symbol) {
    if (isEuropean()) {
        runWithFlagMirror(c, symbol);
        return;
    }
    if (!mirror::hostActive()) {
        callOriginal(c, symbol);
        return;
    }
    if (hookDone(gState.loggedMap)) log("[mirror] Pokoscope map drawn mirrored (%s)", symbol);
    gState.mapDraw.store(true);
    // All three go down together, or a leftover done would change markers drawn outside the map.
    OnExit clear([] {
        gState.mapDraw.store(false);
        gState.pending.store(false);
        gState.done.store(false);
    });
    callOriginal(c, symbol);
}
void hookMapA(Ctx& c) { scannerMap(c, "fn_80029DD4"); }
void hookMapB(Ctx& c) { scannerMap(c, "fn_8002A01C"); }

// Once the mirrored matrix has been drawn, the marker function runs with its flag byte at 1; the
// old byte returns afterwards.
void hookMapMarker(Ctx& c) {
    if (!gState.done.load()) {
        callOriginal(c, "fn_8001D894");
        return;
    }
    constexpr u32 kMarkerFlag = 0x804D8230;
    const u32 old = rd8(kMarkerFlag);
    wr8(kMarkerFlag, 1);
    OnExit back([old] { wr8(kMarkerFlag, old); });
    callOriginal(c, "fn_8001D894");
}

void hookMapFloatA(Ctx& c) {
    const u32 p = rd32(0x804D833C);
    if (mirror::hostActive() && validPtr(p)) negateAround(c, "fn_8002A5A0", p);
    else callOriginal(c, "fn_8002A5A0");
}

// The float has a fixed address here, while hookMapFloatA reaches its own through a pointer word.
void hookMapFloatB(Ctx& c) {
    if (mirror::hostActive()) negateAround(c, "fn_8002A74C", 0x803CD138);
    else callOriginal(c, "fn_8002A74C");
}

void hookMapEffect(Ctx& c) {
    // The return address singles out one call site; for other callers the hook returns without
    // doing anything.
    if (!isUsa() || c.lr != 0x8002B038) return;
    const u32 block = scratchBlock();
    if (block && validPtr(c.r[4])) {
        // The three words are copied and the first is negated in the copy, so the caller's own
        // data stays as it was.
        for (int i = 0; i < 3; i++) wr32(block + 48 + 4 * i, rd32(c.r[4] + 4 * i));
        negFloat(block + 48);
        c.r[4] = block + 48;
    }
    c.call(0x80164F5C);
}

} // namespace

namespace mirror {

void hookRectSet(Ctx& c) {
    // Mirroring about 320 turns the edges l and r into 640 - r and 640 - l. When l + r = 624, that
    // equals adding 16 to both: 100 and 524 become 116 and 540.
    if (gState.wipeMirror.load() && static_cast<s32>(c.r[4]) + static_cast<s32>(c.r[6]) == 624) {
        c.r[4] += 16;
        c.r[6] += 16;
    }
    callOriginal(c, librarySymbol(LibraryRole::RectSet));
}

void viewMatrixArg(Ctx& c) {
    if (!gState.mapDraw.load() || !isUsa() || c.r[3] != kMapMatrix) return;
    const u32 block = scratchBlock();
    for (int i = 0; i < 12; i++) wr32(block + 4 * i, rd32(kMapMatrix + 4 * i));
    // Negating the first element of each of the three rows flips the matrix's first column, and
    // with it the x axis of what is drawn. The game's own matrix is not touched.
    for (int row = 0; row < 3; row++) negFloat(block + 16 * row);
    c.r[3] = block;
    gState.pending.store(true);
}

void finishMatrixDraw() {
    // The exchange takes the pending mark down as it reads it, so draws without a mirrored matrix
    // change nothing.
    if (gState.pending.exchange(false)) gState.done.store(true);
}

} // namespace mirror

namespace testing {
// The scratch block is kept, since the next use can take it over.
void resetMirror() {
    gState.env.store(-2);
    gState.hkMirror.store(-1);
    gState.last = false;
    gState.hudMirror.store(false);
    gState.wipeMirror.store(false);
    gState.mapDraw.store(false);
    gState.pending.store(false);
    gState.done.store(false);
    gState.deferred.store(false);
    gState.making.store(false);
    gState.snapshot.store(false);
    gState.previousSize = 0;
    gState.sticks.clear();
    gState.loggedCopy = gState.loggedMap = gState.loggedDefer = false;
}
void setMirrorSnapshot(bool on) { gState.snapshot.store(on); }
} // namespace testing

namespace {

void registerRectSet() {
    static const void* token;
    // The name comes from the library table at run time, so it can't be a literal in an HLE_AS
    // line; without a name nothing is registered.
    if (const char* name = librarySymbol(LibraryRole::RectSet)) registerHle(&token, name, &mirror::hookRectSet);
}

[[maybe_unused]] const bool gRegistered = [] {
    registerRectSet();
    return true;
}();

} // namespace

bool mirrorSnapshot() { return gState.snapshot.load(); }

HLE_AS(hookScreenCopy, "fn_8005F8B8");
HLE_AS(hookStickA, "fn_8007F9B8");
HLE_AS(hookStickB, "fn_800807EC");
HLE_AS(hookStickC, "fn_800809CC");
HLE_AS(hookHudProjection, "fn_80041214");
HLE_AS(hookHudPosition, "fn_80009148");
HLE_AS(hookWipe, "fn_80055C54");
HLE_AS(hookPalMirrorA, "fn_80029A74");
HLE_AS(hookPalMirrorB, "fn_8018865C");
HLE_AS(hookPalMirrorC, "fn_80189054");
HLE_AS(hookMapA, "fn_80029DD4");
HLE_AS(hookMapB, "fn_8002A01C");
HLE_AS(hookMapMarker, "fn_8001D894");
HLE_AS(hookMapFloatA, "fn_8002A5A0");
HLE_AS(hookMapFloatB, "fn_8002A74C");
HLE_AS(hookMapEffect, "fn_80164F58");

} // namespace recomp
