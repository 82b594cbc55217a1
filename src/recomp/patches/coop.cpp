// The two-player mode switch, the co-op view layout and the co-op HUD with shared health.
#include "recomp/patches/coop.h"

#include "port/settings/settings.h"
#include "recomp/patches/boss_aids.h"
#include "recomp/patches/coop_internal.h"
#include "recomp/core/hle.h"
#include "recomp/core/hook_chain.h"
#include "recomp/patches/mirror_world.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"
#include "recomp/patches/widescreen.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace recomp {

namespace {

// The word at this address holds the pointer to port 2's pad object; coopOnMapLoad creates an
// object only while the word reads zero.
constexpr u32 kGamePadPort2 = 0x804D807C;
constexpr u32 kTwoPlayerFlag = 0x804D80B0;
constexpr u32 kEntryWord = 0x803D5CD0, kEntryCopy = 0x803D5E3C;
// The game-pad class's constructor that takes a pad-port enumeration.
constexpr const char* kPadConstructor = "__ct__Q24Mirl7GamePadFQ24Mirl7PadPort";

// The camera table holds guest pointers, one word per camera. The view records are 40 bytes each,
// so view 1's record starts at kViewRecords + 40 and its room byte sits 12 bytes further.
constexpr u32 kCameraTable = 0x803A4C80, kCurrentCamera = 0x804D8240, kViewCount = 0x804CFF90;
constexpr u32 kViewRecords = 0x803A3CA0, kMapNo = 0x804D80C8, kScannerMode = 0x804CFFF0, kScannerObject = 0x804D8180;

// kMeterXY addresses two halfwords, x then y. coopHealthMeter overrides these words only while it
// draws player 2's meter.
constexpr u32 kMeter = 0x804D84CC, kMeterShown = 0x804D8490, kMeterState = 0x804D84B0, kMeterXY = 0x804D8496;
constexpr u32 kMeterParts = 0x803CE698;

CoopState gState;

// An empty optional means the variable has not been read yet. After the first use the cached value
// stands, so a later change of the environment is seen only once resetCoop has emptied the cache.
struct CoopEnv {
    std::optional<bool> coop, fixes;
    std::optional<u32> patches, bisect;
} gEnv;

u32 gPadObject = 0; // port 2's pad object, made once
s32 gHold = 0;      // layout calls the scanner layout is still held
bool gInLayout = false;
// The values logged last. They are 64 bits wide so that -1 differs from every 32-bit guest value
// and the first reading is logged.
s64 gLastMode = -1, gLastFramed = -1;
// Camera 1's word at +0xAC, saved when the scanner takes the camera over and written back when it
// is released.
u32 gSavedCameraWord = 0;
// Raised while view 0's HUD is drawn after the last view; coopHudShiftX turns it into the offset
// of -320.
bool gSecondPass = false;
bool gMeterLogged = false;

bool envFlag(std::optional<bool>& cached, const char* name) {
    if (!cached) cached = env::flag(env::get(name));
    return *cached;
}

// Unset or empty text gives the fallback. Text without leading hex digits gives 0 instead, because
// strtoul then converts nothing.
u32 envHex(std::optional<u32>& cached, const char* name, u32 fallback) {
    if (!cached) {
        const char* v = env::get(name);
        cached = v && *v ? static_cast<u32>(std::strtoul(v, nullptr, 16)) : fallback;
    }
    return *cached;
}

u32 camera(u32 index) { return rd32(VA(kCameraTable) + 4 * index); }

} // namespace

CoopState& coopState() { return gState; }

bool coopModeOn() { return gState.modeOn; }
bool coopActive() { return gState.modeOn && gState.improvementsOn; }
bool coopScannerViewActive() { return coopActive() && gState.scannerView; }
s32 coopHudShiftX() { return gSecondPass ? -320 : 0; }

// With the variable unset the mask is 0 and no improvement is switched off. A value of 18, read as
// hex, switches off both 0x008 and 0x010.
bool coopBisect(u32 mask) { return (envHex(gEnv.bisect, "TK_COOP_BISECT", 0) & mask) != 0; }

bool coopFixesActive() { return coopActive() && gState.eventActive; }

// In one-player mode an index above 0 returns before the guest getter runs. A result outside MEM1
// becomes 0, so callers need only test for zero.
u32 coopLookupPlayer(Ctx& c, u32 index) {
    if (index > 0 && !gState.modeOn) return 0;
    static const u32 getter = guestSymbol("fn_800E9750__Q24Mirl9EnManagerFl");
    const u32 actor = callGuestSaved(c, getter, {index});
    return inMem1(actor) ? actor : 0;
}

// Reads what coopFrame stored, without a guest call. It gives 0 between a map load and the first
// frame after it.
u32 coopPlayerActor(u32 index) { return index <= 1 && gState.modeOn ? gState.players[index] : 0; }

// ---- Mode switch ----

void coopOnMapLoad(Ctx& c) {
    // Either the variable or the setting is enough. As modeOn is assigned here, a setting changed
    // during play takes effect at the next map load.
    const bool requested = envFlag(gEnv.coop, "TK_COOP") || port::settings().enhancements.two_player;
    if (requested) {
        const u32 word = VA(kGamePadPort2);
        if (word && rd32(word) == 0) {
            // One object for the process: a game that clears the word gets the same memory again.
            if (!gPadObject) gPadObject = hleAlloc(152, 32);
            static const u32 ctor = guestSymbol(kPadConstructor);
            callGuestSaved(c, ctor, {gPadObject, 1});
            wr32(word, gPadObject);
            log("[coop] controller port 2 pad created at %08X", gPadObject);
        }
    }
    if (requested != gState.modeOn) log("[coop] 2-player mode %s", requested ? "on" : "off");
    gState.modeOn = requested;
    // Built from requested, which keeps the rule that the improvements are never on without the
    // mode.
    gState.improvementsOn =
        requested && (envFlag(gEnv.fixes, "TK_COOP_FIXES") || port::settings().enhancements.coop_improvements);
    if (const u32 flag = VA(kTwoPlayerFlag)) wr32(flag, requested ? 1 : 0);
    // Bit i of the mask governs patch 40 + i. A value of 5 leaves only patches 40 and 42 on; the
    // default FF allows all eight. Without the mode all eight are switched off.
    const u32 mask = envHex(gEnv.patches, "TK_COOP_PATCHES", 0xFF);
    for (u32 i = 0; i < 8; i++) {
        bool on = requested && (mask >> i & 1) != 0;
        if (i == 3) on = on && !gState.improvementsOn; // the frame work copies the event bits instead
        setPatch(40 + i, on);
    }
    coopResetForMap();
}

// Needs modeOn and improvementsOn already decided, because coopActive gates the copy of the entry
// word. The players are zeroed so that no actor of the previous map is handed out.
void coopResetForMap() {
    coopResetActorLists();
    bossMapSetupLog();
    coopResetPulled();
    gState.lastRoom = -1;
    if (coopActive()) {
        const u32 from = VA(kEntryWord), to = VA(kEntryCopy);
        if (from && to) wr32(to, rd32(from));
    }
    // The event flag is left for coopFrame to clear at its next run, before it compares the flag
    // with the new map's state.
    gState.resetPending = true;
    gState.scannerView = false;
    gState.players[0] = gState.players[1] = 0;
}

// ---- View layout ----

u32 viewRoom(u32 view) { return rd8(VA(kViewRecords) + 40 * view + 12); }

// The view counts as up when the framed byte is non-zero or the mode word is 2. An object or
// record outside MEM1 leaves framed at 0. The log line appears only when one of the two values
// changes.
bool coopScannerViewUp() {
    const u32 mode = rd32(VA(kScannerMode));
    u32 framed = 0;
    const u32 object = rd32(VA(kScannerObject));
    if (inMem1(object)) {
        const u32 record = rd32(object + 0x24);
        if (inMem1(record)) framed = rd8(record + 0x89);
    }
    if (static_cast<s64>(mode) != gLastMode || static_cast<s64>(framed) != gLastFramed) {
        log("[coop] PKO view mode %u framed %u (guest frame %u)", mode, framed, skip::frameCounter());
        gLastMode = mode;
        gLastFramed = framed;
    }
    return framed != 0 || mode == 2;
}

// Rewires camera 1: on points it at view 0's record, off at its own record 40 bytes later. Calls
// must alternate, since a second "on" would save the scanner's word over player 2's;
// coopViewLayout ensures this through scannerView.
void coopSetScannerCamera(Ctx& c, bool on) {
    const u32 cam = camera(1);
    if (!inMem1(cam)) return;
    if (on) gSavedCameraWord = rd32(cam + 0xAC);
    wr32(cam + 0xE8, VA(kViewRecords) + (on ? 0 : 40));
    wr32(cam + 0x04, VA(on ? 0x80021DDC : 0x80021844));
    wr32(cam + 0x0C, 0);
    {
        // The guest function is called with camera 1 as the current camera; the guard puts the
        // previous one back when the block ends.
        GuestWordGuard current;
        current.set(VA(kCurrentCamera), cam);
        callGuestSaved(c, VA(on ? 0x80021AF4 : 0x80021618), {});
    }
    // Written after the guest call so that the call cannot replace the restored word.
    if (!on) wr32(cam + 0xAC, gSavedCameraWord);
}

// x0 and x1 are the left and right edges, not a position and a width: the right half is 320, 640.
// The height is fixed at 0 to 480.
void setCameraViewport(u32 cam, s32 x0, s32 x1) {
    wr32(cam + 0xD0, static_cast<u32>(x0));
    wr32(cam + 0xD4, 0);
    wr32(cam + 0xD8, static_cast<u32>(x1));
    wr32(cam + 0xDC, 480);
}

void coopViewLayout(Ctx& c) {
    if (!coopActive() || coopBisect(0x008)) {
        callOriginal(c, "fn_80011150");
        return;
    }
    bool scannerLayout = false;
    if (coopScannerViewUp()) {
        // Each call with the view up refills the hold. Once it is down, ten more calls keep the
        // scanner layout and the eleventh gives camera 1 back, so a short gap in the signal does
        // not switch the camera to and fro.
        gHold = 10;
        if (!gState.scannerView) {
            coopSetScannerCamera(c, true);
            gState.scannerView = true;
            log("[coop] Pokoscope view %s: camera 1 is %s", "up", "the PKO camera");
        }
        scannerLayout = true;
    } else if (gHold != 0 && gState.scannerView) {
        gHold--;
        scannerLayout = true;
    } else if (gState.scannerView) {
        coopSetScannerCamera(c, false);
        gState.scannerView = false;
        log("[coop] Pokoscope view %s: camera 1 is %s", "down", "player 2's again");
    }
    if (scannerLayout) {
        callGuestSaved(c, VA(0x80010F20), {});
        return;
    }
    // During an event or on map 10, view 1 takes over the first 12 bytes of view 0's record. The
    // room byte at +12 lies just behind them and keeps its value.
    if (gState.eventActive || rd32(VA(kMapNo)) == 10) {
        const u32 v0 = VA(kViewRecords);
        for (u32 i = 0; i < 3; i++) wr32(v0 + 40 + 4 * i, rd32(v0 + 4 * i));
    }
    // coopCameraViewport changes viewports only while this is set, so calls from outside the
    // layout keep the game's own.
    gInLayout = true;
    OnExit clear([] { gInLayout = false; });
    callOriginal(c, "fn_80011150");
}

void coopCameraViewport(Ctx& c) {
    if (gInLayout && coopActive()) {
        const u32 cam = rd32(VA(kCurrentCamera));
        const u32 views = rd32(VA(kViewCount));
        // A shift of 320 swaps the halves: camera 0 gets 320 to 640 and camera 1 gets 0 to 320.
        // With one view the shift is 0 and camera 0 spans 0 to 640.
        const s32 shift = views >= 2 && mirrorSwapsCoopViews() ? 320 : 0;
        if (cam == camera(0)) setCameraViewport(cam, shift, views < 2 ? 640 : shift + 320);
        else if (views > 1 && cam == camera(1)) setCameraViewport(cam, 320 - shift, 640 - shift);
    }
    callOriginal(c, "fn_80020654");
}

// ---- HUD and shared health ----

void coopHudPass(Ctx& c) {
    const u32 view = c.r[3];
    mirrorDeferredCopy(c, view);
    if (!coopActive() || gState.scannerView) {
        callOriginal(c, "fn_8003E7B0");
        return;
    }
    const u32 views = rd32(VA(kViewCount));
    if (views <= 1) {
        callOriginal(c, "fn_8003E7B0");
        if (view == 0) coopHealthMeter(c, false);
        return;
    }
    if (view == 0) return; // drawn after the last view, shifted into the left half
    callOriginal(c, "fn_8003E7B0");
    // With two views, the call for view 1 draws its own HUD, then view 0's, then player 2's meter.
    if (view + 1 != views) return;
    {
        gSecondPass = true;
        OnExit clear([] { gSecondPass = false; });
        // The earlier original call may have changed r3, so the view index is set again.
        c.r[3] = 0;
        callOriginal(c, "fn_8003E7B0");
    }
    coopHealthMeter(c, true);
}

void coopHealthMeter(Ctx& c, bool split) {
    const u32 p2 = coopLookupPlayer(c, 1);
    const u32 meter = rd32(VA(kMeter));
    if (!p2 || !inMem1(meter)) return;
    const s32 hp = static_cast<s16>(rd16(p2 + 0xFC));
    // Negative health is shown as 0. Both halfwords get the same number: 75 becomes 0x004B004B.
    const u32 shown = static_cast<u32>(std::max(hp, 0)) & 0xFFFF;
    GuestWordGuard values; // player 1's meter is drawn unchanged afterwards
    values.set(VA(kMeterShown), shown << 16 | shown);
    // Setting the word to its own value enters it in the guard, which then undoes whatever the
    // drawing changes.
    values.set(VA(kMeterState), rd32(VA(kMeterState)));
    if (!gMeterLogged) {
        gMeterLogged = true;
        log("[coop] player 2 health meter (hp %d, %s)", hp, split ? "split" : "shared");
    }
    static const u32 ortho = guestSymbol("TKDefaultOrthoView__Fv");
    static const u32 draw = guestSymbol("fn_800417F8");
    callGuestSaved(c, ortho, {});
    if (split) {
        pushHudScope(320);
        OnExit pop([] { popHudScope(); });
        callGuestSaved(c, draw, {meter});
        return;
    }
    // Beside player 1's meter: the meter's x and its three parts' x moved 150 to the right.
    GuestWordGuard layout;
    const u32 xy = VA(kMeterXY);
    // Only the x halfword moves; y is packed back unchanged into the same word.
    const u32 x = (rd16(xy) + 150) & 0xFFFF;
    layout.set(xy, x << 16 | rd16(xy + 2));
    const u32 parts = VA(kMeterParts) + (isEuropean() ? 0 : 48);
    for (u32 k = 0; k < 3; k++) {
        const u32 e = parts + 24 * k;
        // Written unchanged for the same reason as the meter state: the guard restores it after
        // the draw.
        layout.set(e + 4, rd32(e + 4));
        layout.set(e, rd32(e) + 150);
    }
    callGuestSaved(c, draw, {meter});
}

// Acts only on the step from at least 1 health to 0 or less, so a hero already at 0 is not revived
// here.
void coopReviveOnDown(Ctx& c) {
    const u32 hero = c.r[3];
    const s32 health = static_cast<s16>(c.r[4] & 0xFFFF);
    if (health > 0 || !inMem1(hero) || static_cast<s16>(rd16(hero + 0xFC)) < 1) return;
    const u32 p1 = coopLookupPlayer(c, 0), p2 = coopLookupPlayer(c, 1);
    if (!p1 || !p2 || (hero != p1 && hero != p2)) return;
    const u32 other = hero == p1 ? p2 : p1;
    const s32 e = static_cast<s16>(rd16(other + 0xFC));
    // With 2 or more, both players end with at least 1. From 75 the other keeps 38 and the downed
    // hero gets 37.
    if (e < 2) return;
    wr16(other + 0xFC, static_cast<u32>(e - e / 2));
    // The next step of the hook takes the new health from r4, so the hero is set to this value
    // instead of the fatal one.
    c.r[4] = static_cast<u32>(e / 2);
    log("[coop] player %d was downed: revived with %d health from player %d (%d left)", hero == p1 ? 1 : 2, e / 2,
        hero == p1 ? 2 : 1, e - e / 2);
}

// The damage hook's co-op step: a downed player takes half of the other's health.
void coopDamageLayer(Ctx& c, const HookCall& call) {
    if (coopActive()) coopReviveOnDown(c);
    call.next(c);
}

HLE_AS(coopViewLayout, "fn_80011150");
HLE_AS(coopCameraViewport, "fn_80020654");
HLE_AS(coopHudPass, "fn_8003E7B0");
HOOK_LAYER(coopDamageLayer, "fn_800B9488", kLayerCoop);

namespace testing {
void setCoopSecondHudPass(bool on) { gSecondPass = on; }
// Also drops the pad object's address; a later map load that finds the port word zero allocates a
// new one.
void resetCoop() {
    gState = CoopState{};
    gEnv = CoopEnv{};
    gPadObject = 0;
    gHold = 0;
    gInLayout = false;
    gLastMode = gLastFramed = -1;
    gSavedCameraWord = 0;
    gSecondPass = false;
    gMeterLogged = false;
    resetCoopFixes();
}
} // namespace testing

} // namespace recomp
