// Restored scanner features: the scanner's live camera, its clock and radar screen and the ghost
// tracker, switched with the D-pad through the screen-mode word and runtime patches 1-3; two
// ghost-shading hooks and the teleport test aid. The scanner HUD hook is also a per-frame entry of
// the test hooks, the nozzle dump and the green Moply pass.
#include "recomp/unused2/scanner_features.h"

#include "port/settings/settings.h"
#include "recomp/devtools/dev_test_hooks.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/hle/hle_pad.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/restored_assets.h"
#include "recomp/unused2/unused_models.h"

#include <cstdio>
#include <cstdlib>

namespace recomp::unused2 {

namespace {

// The word that selects the scanner's screen: hookScannerHud() writes 2 for the live camera, 1 for
// the clock and 4 for neither. Like the other guest addresses here it goes through VA() first, and
// its use is skipped when the result is 0.
constexpr u32 kScreenMode = 0x804D846C;
constexpr u32 kActorTable = 0x803D48A0;
constexpr u32 kGhostLightCall = 0x80058290;
constexpr u16 kDpadLeft = 0x0001, kDpadDown = 0x0004, kDpadUp = 0x0008;
constexpr u32 kPatchFar = 1, kPatchClose = 2, kPatchClock = 3;

struct Teleport {
    bool set = false;
    float x = 0, y = 0, z = 0;
    // Counted in hook calls, not seconds: the move happens on the n-th call.
    int n = 300;
};

Teleport parseTeleport(const char* v) {
    Teleport t;
    if (!v || !*v) return t;
    t.set = true;
    // Fields missing at the end keep their defaults: "100,0,-50" sets the position and leaves n at
    // 300.
    std::sscanf(v, "%f,%f,%f,%d", &t.x, &t.y, &t.z, &t.n);
    return t;
}

// The variables are read once, when the state is made (at the first hook call).
struct Scanner {
    bool camEnv = env::flag(std::getenv("TK_PKO_CAM"));
    bool camEnvTwo = [] {
        const char* v = std::getenv("TK_PKO_CAM");
        return v && v[0] == '2';
    }();
    bool earlyGhosts = env::flag(std::getenv("TK_EARLY_GHOSTS"));
    Teleport teleport = parseTeleport(std::getenv("TK_TELEPORT"));
    // Must stay declared after camEnv, because members are initialised in declaration order. The
    // variable starts the camera switched on, while the setting only lets the D-pad switch it.
    bool camera = camEnv;
    bool clock = env::flag(std::getenv("TK_PKO_CLOCK"));
    // 0 off, 1 far mode, 2 close mode; at most one of the two tracker patches is on.
    int tracker = 0;
    u16 previous = 0;
    u32 teleportCalls = 0;
};
Scanner& scanner() {
    static Scanner s;
    return s;
}

bool cameraEnabled() { return scanner().camEnv || port::settings().enhancements.pko_camera; }
// This variable is read at every call.
bool clockEnabled() { return port::settings().enhancements.pko_clock || env::flag(std::getenv("TK_PKO_CLOCK")); }

void teleportAid() {
    Scanner& s = scanner();
    const Teleport& t = s.teleport;
    if (!t.set) return;
    const u32 call = ++s.teleportCalls;
    // Equality and not >=, so there is a single attempt and Tamro can walk away afterwards.
    if (call != static_cast<u32>(t.n)) return;
    static const u32 slots = VA(kActorTable);
    const u32 hero = slots ? rd32(slots) : 0;
    if (!inMem1(hero)) return;
    wrf(hero + 68, t.x);
    wrf(hero + 72, t.y);
    wrf(hero + 76, t.z);
    log("[unused] teleported Tamro to %.0f,%.0f,%.0f", t.x, t.y, t.z);
}

// True only on the call where the button goes down: with now 0x0009 and before 0x0008, Left counts
// as pressed and the held Up does not.
bool pressed(u16 now, u16 before, u16 bit) { return (now & bit) && !(before & bit); }

} // namespace

void hookScannerHud(Ctx& c) {
    Scanner& s = scanner();
    const u16 b = lastPadButtons();
    const u16 p = s.previous;

    // Switching the option off also drops the state, so the screen mode written below goes back in
    // this same call.
    if (!cameraEnabled()) {
        s.camera = false;
    } else if (pressed(b, p, kDpadUp)) {
        s.camera = !s.camera;
        // Camera and clock exclude each other when toggled. If Up and Left go down in the same
        // call, the clock wins, because its block runs second.
        if (s.camera) s.clock = false;
        log("[unused] Pokoscope camera %s", s.camera ? "on" : "off");
    }
    if (!clockEnabled()) {
        s.clock = false;
    } else if (pressed(b, p, kDpadLeft)) {
        s.clock = !s.clock;
        if (s.clock) s.camera = false;
        log("[unused] Pokoscope clock %s", s.clock ? "on" : "off");
    }
    setPatch(kPatchClock, s.clock);
    if (!port::settings().enhancements.pko_tracker) {
        s.tracker = 0;
    } else if (pressed(b, p, kDpadDown)) {
        s.tracker = (s.tracker + 1) % 3;
        static const char* const kNames[3] = {"off", "far mode", "close mode"};
        log("[unused] Pokoscope ghost tracker: %s", kNames[s.tracker]);
    }
    setPatch(kPatchFar, s.tracker == 1);
    setPatch(kPatchClose, s.tracker == 2);
    s.previous = b;

    if (s.camEnvTwo) {
        static const u32 fn = guestSymbol("fn_800AD39C");
        const u32 r = fn ? callGuestSaved(c, fn, {0}) : 0;
        if (inMem1(r)) wr8(r + 85, 1);
    }

    static const u32 modeAt = VA(kScreenMode);
    if (modeAt) {
        const u32 mode = rd32(modeAt);
        // Only the three values written here are replaced. Under any other mode the word is left
        // alone, and the chosen screen is applied once it is back at 1, 2 or 4.
        if (mode == 1 || mode == 2 || mode == 4) {
            const u32 wanted = s.camera ? 2 : s.clock ? 1 : 4;
            if (wanted != mode) wr32(modeAt, wanted);
        }
    }

    // The game's update runs after the patches and the mode word are set, so it sees this frame's
    // choice; the test aids follow it.
    callOriginal(c, "fn_8003CFC0");
    testHooksFrame(c);
    nozzleStateDump();
    greenMoplyActor();
    teleportAid();
}

void hookActorDrawPass(Ctx& c) {
    // Taken before the early-ghost remap below, so the draw class follows the flags the game
    // passed and not the changed ones.
    const u32 f = c.r[3] & 0x30;
    const u8 keptClass = drawClass();
    const bool keptMaterial = materialFlag();
    setDrawClass(f == 0x30 ? 1 : 0);
    setMaterialFlag(f != 0x30);
    // Clears bit 0x10 and keeps the rest of r3: 0x11 becomes 0x01 and 0x31 becomes 0x21. Flag
    // values 0x00 and 0x20 pass unchanged.
    if (scanner().earlyGhosts) {
        if (f == 0x10) c.r[3] &= ~0x30u;
        else if (f == 0x30) c.r[3] = (c.r[3] & ~0x30u) | 0x20u;
    }
    // Puts back the values found on entry and not fixed defaults, so a pass inside another one
    // does not disturb the outer one.
    OnExit restore([&] {
        setDrawClass(keptClass);
        setMaterialFlag(keptMaterial);
    });
    callOriginal(c, "fn_80060E70");
}

void hookGhostLight(Ctx& c) {
    static const u32 site = VA(kGhostLightCall);
    // The function can be called from several places; the link register holds the address after
    // the call instruction, so only a call made at 0x80058290, returning to 0x80058294, gets the
    // changed arguments.
    if (site && c.lr == site + 4 && port::settings().enhancements.early_ghost_lighting) {
        c.r[7] = 64;
        c.r[9] = 2;
    }
    callOriginal(c, "fn_8005A5D4");
}

HLE_AS(hookScannerHud, "fn_8003CFC0");
HLE_AS(hookActorDrawPass, "fn_80060E70");
HLE_AS(hookGhostLight, "fn_8005A5D4");

namespace testing {
void resetScanner() {
    Scanner& s = scanner();
    // A fresh Scanner runs the member initialisers again, which rereads the variables. The patches
    // live outside it and are cleared separately.
    s = Scanner{};
    for (u32 id : {kPatchFar, kPatchClose, kPatchClock}) setPatch(id, false);
}
} // namespace testing

} // namespace recomp::unused2
