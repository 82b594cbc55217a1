// The hooks that carry the chosen rules into the game's code: heart thresholds, the damage
// doubling, the European game's own second-quest code held off under other rules, the European
// second quest's tuning and boss mechanics on the US game, riding, the room ambient and the lab
// menu's choice box.
#include "recomp/patches/hidden_korvath_hooks.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/hook_chain.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/devtools/lightning_test.h"
#include "recomp/log.h"
#include "recomp/patches/gameplay_hooks.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/silly_world.h"
#include "recomp/release.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace recomp {

namespace {

// Wraps single game functions so that the rules in force, not the running release, decide what
// those functions see or leave behind. A hook edits guest memory before the original runs,
// corrects fields after it, or runs it with a chosen second-quest flag; short-lived edits are
// undone when an OnExit scope ends. The Grakon hooks pass state along by guest address: the volley
// hook flips a bit in gAlternation, the throw hook uses that bit to put bombs into gFastBombs, and
// the bomb hook takes them out again. The registrations at the end tie the hooks to guest
// functions.
constexpr u32 kMapNo = 0x804D80C8;

bool valid(u32 p) { return inMem1(p); }
s32 rdS32(u32 a) { return static_cast<s32>(rd32(a)); }
// A release without an address for this word gives 0, so the tests for map 11 fail there.
u32 mapNumber() {
    static const u32 a = VA(kMapNo);
    return a ? rd32(a) : 0;
}

// One flag per log message, so that hooks running again and again report themselves once.
struct Logs {
    bool heartPredicate = false, heartValue = false, noDouble = false, bibwickDist = false, bibwickSpeed = false,
         stateTimer = false, floor = false, ambient = false, gorvanth = false, palNoGorvanth = false, lab = false,
         ball = false, horse = false, volley = false, fastBomb = false, bomb90 = false;
};
Logs gLogs;

struct Riding {
    u32 lastHero = 0;
    // Updates in a row for lastHero on map 11 under the European rules; another hero restarts it
    // at 1, and leaving that state sets it to 0.
    u32 count = 0;
    bool held = false;    // US and Japanese hook
    bool palHeld = false; // European twin
    u32 traceCalls = 0;
};
Riding gRide;

// Boss mechanics: cleared at every map load, so a record or bomb address the game reuses later
// never finds a stale entry.
std::map<u32, bool> gAlternation;
std::set<u32> gFastBombs;

bool traceOn() {
    static const bool on = env::presence(env::get("TK_HK_TRACE_TAMRO"));
    return on;
}

// Asks the game for the record whose word at +0x6C8 the heart hooks compare. The result can be a
// bad pointer, so both callers check it.
u32 heartRecord(Ctx& c) {
    static const u32 fn = guestSymbol("fn_800AD39C");
    return callGuestSaved(c, fn, {});
}

void pal(bool& flag, const char* what) {
    if (firstTime(flag)) log("[hk] PAL rule applied: %s", what);
}

} // namespace

// ---- Hearts and damage ----

void hookHeartPredicate(Ctx& c) {
    runWithRealFlag(c, "fn_800E70BC");
    const bool flag = hiddenKorvathFlag();
    const int active = activeRulesRelease();
    const s32 b = rulesFor(active, flag).heartThreshold;
    const s32 own = rulesFor(static_cast<s32>(runningRelease()), flag).heartThreshold;
    if (b == own) return;
    const u32 p = heartRecord(c);
    if (valid(p)) c.r[3] = rdS32(p + 0x6C8) >= b ? 1 : 0;
    if (firstTime(gLogs.heartPredicate))
        log("[rules] fn_800E70BC heart threshold %d (%s rules; this game %d)", b, releaseName(active), own);
}

// The original is steered through its input here: the heart field is moved to the side of this
// game's own threshold on which it lies under the active one, and put back after the call.
void hookHeartValue(Ctx& c) {
    const bool flag = hiddenKorvathFlag();
    const int active = activeRulesRelease();
    const s32 b = rulesFor(active, flag).heartThreshold;
    const s32 own = rulesFor(static_cast<s32>(runningRelease()), flag).heartThreshold;
    if (b == own) {
        runWithRealFlag(c, "fn_800E7698");
        return;
    }
    const u32 p = heartRecord(c);
    if (!valid(p)) {
        runWithRealFlag(c, "fn_800E7698");
        return;
    }
    const u32 at = p + 0x6C8;
    const s32 f = rdS32(at);
    // With b = 6 and own = 4, a field of 5 is below b and becomes min(5, 3) = 3. With b = 4 and
    // own = 6, the same 5 has reached b and becomes max(5, 6) = 6. A field already on the right
    // side keeps its value, and no write is needed.
    const s32 g = f < b ? std::min(f, own - 1) : std::max(f, own);
    if (g == f) {
        runWithRealFlag(c, "fn_800E7698");
        return;
    }
    wr32(at, static_cast<u32>(g));
    {
        // The old value returns only if the field still holds the substitute; anything the
        // original stored there itself must survive.
        OnExit back([at, f, g] {
            if (rdS32(at) == g) wr32(at, static_cast<u32>(f));
        });
        runWithRealFlag(c, "fn_800E7698");
    }
    if (firstTime(gLogs.heartValue))
        log("[rules] fn_800E7698 heart threshold %d (%s rules; this game %d)", b, releaseName(active), own);
}

// The doubling is switched off by showing the function a flag of 0, and just when the quest is on
// and the active rules lack it.
void hookDoubleDamage(Ctx& c) {
    const int active = activeRulesRelease();
    if (hiddenKorvathFlag() && !rulesFor(active, true).doubleDamage) {
        if (firstTime(gLogs.noDouble))
            log("[rules] fn_800B9680 no damage x2 (%s Hidden Korvath rules)", releaseName(active));
        runWithFlagValue(c, "fn_800B9680", 0);
        return;
    }
    runWithRealFlag(c, "fn_800B9680");
}

// ---- The European game's own second-quest code ----

#define TK_FLAG_HIDDEN(fn, symbol) \
    void fn(Ctx& c) { runWithFlagHidden(c, symbol); }
#define TK_FLAG_REAL(fn, symbol) \
    void fn(Ctx& c) { runWithRealFlag(c, symbol); }
namespace {
TK_FLAG_HIDDEN(hidden6CFBC, "fn_8006CFBC")
TK_FLAG_HIDDEN(hidden6D0DC, "fn_8006D0DC")
TK_FLAG_HIDDEN(hidden6D4B8, "fn_8006D4B8")
TK_FLAG_HIDDEN(hidden6E414, "fn_8006E414")
TK_FLAG_HIDDEN(hiddenA09D0, "fn_800A09D0")
TK_FLAG_HIDDEN(hiddenA1BCC, "fn_800A1BCC")
TK_FLAG_REAL(real3DF88, "fn_8003DF88")
TK_FLAG_REAL(realDBE8C, "fn_800DBE8C")
} // namespace
#undef TK_FLAG_HIDDEN
#undef TK_FLAG_REAL

// ---- European second-quest tuning on the US game ----

void hookBibwickDistance(Ctx& c) {
    if (isEuropean()) {
        runWithFlagHidden(c, "fn_8009FD54");
        return;
    }
    if (!europeanRulesOnUsGame()) {
        callOriginal(c, "fn_8009FD54");
        return;
    }
    // The guard is declared in the function's own scope so that it spans the original call below.
    // The two addresses are written without VA(), so they must stay behind the US-game test above.
    GuestWordGuard words;
    words.setFloat(0x804DB240, 40.0f);
    words.setFloat(0x804DB234, 40.0f);
    pal(gLogs.bibwickDist, "fn_8009FD54 Bibwick distance/speed 40");
    callOriginal(c, "fn_8009FD54");
}

void hookBibwickSpeed(Ctx& c) {
    if (isEuropean()) {
        runWithFlagHidden(c, "fn_8009FCA8");
        return;
    }
    // Taken before the call, because r3 no longer has to hold the argument once the original has
    // run.
    const u32 o = c.r[3];
    callOriginal(c, "fn_8009FCA8");
    if (!europeanRulesOnUsGame() || !valid(o)) return;
    const u32 p = rd32(o + 4);
    if (!valid(p)) return;
    const u32 q = rd32(p + 0x808);
    if (!valid(q)) return;
    // Written after the original so that nothing it stores at +0xD8 in this call can override the
    // 2.0.
    wrf(q + 0xD8, 2.0f);
    pal(gLogs.bibwickSpeed, "fn_8009FCA8 Bibwick +0xD8 = 2.0");
}

void hookStateTimer(Ctx& c) {
    if (isEuropean()) {
        runWithFlagHidden(c, "fn_8006D1B8");
        return;
    }
    const u32 o = c.r[3];
    callOriginal(c, "fn_8006D1B8");
    // Exactly 400 is replaced, so a timer that holds any other value, including the 250 written
    // here, is left alone on later calls.
    if (!europeanRulesOnUsGame() || !valid(o) || rdS32(o + 0x1CC) != 400) return;
    wr32(o + 0x1CC, 250);
    pal(gLogs.stateTimer, "fn_8006D1B8 state timer 250");
}

// Gives the original a step counter whose low bit follows an eight-step pattern, then translates
// the result back so that the real count goes on undisturbed.
void hookDamagingFloor(Ctx& c) {
    if (isEuropean()) {
        runWithFlagHidden(c, "fn_800B41E0");
        return;
    }
    const u32 h = c.r[3];
    if (!europeanRulesOnUsGame() || !valid(h)) {
        callOriginal(c, "fn_800B41E0");
        return;
    }
    const u32 at = h + 0x11CC;
    const float s = rdf(at);
    // Zero, negative and NaN counters all become 0, which keeps k % 8 within 0 to 7 for the shift
    // below.
    const s32 k = s > 0 ? static_cast<s32>(s) : 0;
    // Bits 2, 5 and 7 of 0xA4 are set, so k = 0 to 7 gives d = 0, 0, 3, 2, 4, 5, 6, 7. Since d
    // differs from k in the low bit at most, the two stay within one of each other.
    const s32 d = (k & ~1) | ((0xA4 >> (k % 8)) & 1);
    wrf(at, static_cast<float>(d));
    callOriginal(c, "fn_800B41E0");
    const float t = rdf(at);
    // One step taken by the original counts as one step of the real counter: k = 2 is shown as 3,
    // comes back as 4 and is stored as 3.
    if (t == static_cast<float>(d + 1)) {
        wrf(at, static_cast<float>(k + 1));
        if ((d & 1) != (k & 1)) pal(gLogs.floor, "fn_800B41E0 damaging-floor pattern");
    } else if (d != 0 && t == static_cast<float>(d)) {
        wrf(at, s);
    }
}

// Scales the current room's ambient colour for one call. The original bytes must come back
// afterwards, or the factor would compound: at 0.2 a byte of 200 would be 40, then 8, then 1.
void hookRoomAmbient(Ctx& c) {
    const float x = roomAmbientFactor();
    const bool disco = discoOn();
    if (x == 1.0f && !disco) {
        callOriginal(c, "fn_800168EC");
        return;
    }
    static const u32 roomWord = VA(0x803A3CA0), tableWord = VA(0x804D8178);
    const u32 table = tableWord ? rd32(tableWord) : 0;
    if (!roomWord || !valid(table)) {
        callOriginal(c, "fn_800168EC");
        return;
    }
    // The room number is the top byte of the word; it selects a 332-byte table entry, whose
    // pointer at +24 leads to the record with the colour.
    const u32 room = rd32(roomWord + 12) >> 24;
    const u32 record = rd32(table + 24 + room * 332);
    if (!valid(record)) {
        callOriginal(c, "fn_800168EC");
        return;
    }
    const u32 rgb = record + 0x2C;
    u8 saved[3];
    for (u32 i = 0; i < 3; i++) {
        saved[i] = static_cast<u8>(rd8(rgb + i));
        // A factor above 1 is capped at 255, so that 200 at a factor of 2 doesn't wrap around in
        // the byte.
        wr8(rgb + i, static_cast<u32>(std::min(255.0f, static_cast<float>(saved[i]) * x)));
    }
    // The tint works on the scaled bytes, while the saved copy was taken before both changes.
    if (disco) discoTint(rgb);
    if (europeanRulesOnUsGame()) pal(gLogs.ambient, "fn_800168EC room ambient x0.2");
    OnExit back([rgb, saved] {
        for (u32 i = 0; i < 3; i++) wr8(rgb + i, saved[i]);
    });
    callOriginal(c, "fn_800168EC");
}

void hookRoomUpdate(Ctx& c) {
    const bool strike = lightningBeforeRoomUpdate();
    // The value from the first step is handed to the closing one, which runs after every path of
    // hookRoomAmbient.
    OnExit after([strike] { lightningAfterRoomUpdate(strike); });
    hookRoomAmbient(c);
}

namespace {

void heroTrace(u32 h, u32 rideByte) {
    // Tested from left to right: calls are counted only while tracing is on, and each 30th one is
    // logged if the hero pointer is good.
    if (!traceOn() || (++gRide.traceCalls % 30) != 0 || !valid(h)) return;
    log("[hk] tamro map %u pos %.1f %.1f %.1f mode %u", mapNumber(), static_cast<double>(rdf(h + 0x44)),
        static_cast<double>(rdf(h + 0x48)), static_cast<double>(rdf(h + 0x4C)), rd8(h + rideByte));
}

// Layered after the developer tools' hero switches.
void heroStateLayer(Ctx& c, const HookCall& call) {
    const u32 h = c.r[3];
    if (isEuropean() || !valid(h)) {
        call.next(c);
        heroTrace(h, 0x1350);
        return;
    }
    const bool g = gameplaySettings().always_ride && alwaysRideAllowed(h);
    const bool e = europeanRulesOnUsGame();
    const u32 byte = h + 0x134C;
    if (e && mapNumber() == 11) {
        if (h == gRide.lastHero) gRide.count++;
        else {
            gRide.lastHero = h;
            gRide.count = 1;
        }
        // The option rides at once; without it the 16th update in a row for the same hero starts
        // the ride, and the first 15 write 0.
        const bool ride = g || gRide.count >= 16;
        wr8(byte, ride ? 1 : 0);
        if (ride) pal(gLogs.gorvanth, "fn_800B783C Gorvanth movement mode");
    } else {
        gRide.count = 0;
        if (g) {
            if (!gRide.held) log("[gameplay] always ride the Draftmaw: on");
            wr8(byte, 1);
            gRide.held = true;
        } else if (gRide.held || e) {
            if (gRide.held) log("[gameplay] always ride the Draftmaw: suspended/off");
            wr8(byte, 0);
            gRide.held = false;
        }
    }
    call.next(c);
    heroTrace(h, 0x134C);
}

} // namespace

void hookPalHeroUpdate(Ctx& c) {
    const u32 h = c.r[3];
    if (!valid(h)) {
        callOriginal(c, "fn_800B84E4");
        return;
    }
    const bool u = usaRulesOnEuropeanGame();
    if (gameplaySettings().always_ride && alwaysRideAllowed(h)) {
        if (!gRide.palHeld) log("[gameplay] always ride the Draftmaw: on");
        wr8(h + 0x1350, 1);
        gRide.palHeld = true;
    } else {
        if (gRide.palHeld) log("[gameplay] always ride the Draftmaw: suspended/off");
        // Under the USA rules the byte is cleared on each update before the original runs; without
        // them it is cleared once, when the option lets go.
        if (gRide.palHeld || u) wr8(h + 0x1350, 0);
        if (u && mapNumber() == 11) pal(gLogs.palNoGorvanth, "(USA rules on the European game) no Gorvanth movement mode");
        gRide.palHeld = false;
    }
    callOriginal(c, "fn_800B84E4");
}

// Moves the choice box left for one call when its right edge would pass 580. The positions are
// shared guest data, so both are put back afterwards.
void hookLabMenu(Ctx& c) {
    static const u32 xs = VA(0x804D0558), widthAt = VA(0x804D851C);
    if (!hiddenVariantChoiceEnabled() || !xs || !widthAt) {
        callOriginal(c, "fn_80043104");
        return;
    }
    const s32 w = rdS32(widthAt);
    const s32 x0 = static_cast<s16>(rd16(xs)), x1 = static_cast<s16>(rd16(xs + 4));
    if (w < 1 || w > 599) {
        callOriginal(c, "fn_80043104");
        return;
    }
    // A width of 300 at x = 320 would end at 620, so the box moves to 280. For 590 the difference
    // is -10, and the floor of 8 applies.
    const s32 safe = std::max(580 - w, 8);
    bool moved = false;
    if (w + x0 > 580) wr16(xs, static_cast<u16>(safe)), moved = true;
    if (w + x1 > 580) wr16(xs + 4, static_cast<u16>(safe)), moved = true;
    if (!moved) {
        callOriginal(c, "fn_80043104");
        return;
    }
    if (firstTime(gLogs.lab))
        log("[hk] lab menu: choice box width %d moved left to stay on screen (x %d -> %d)", w, x0,
            static_cast<s16>(rd16(xs)));
    OnExit back([x0, x1] {
        wr16(xs, static_cast<u16>(x0));
        wr16(xs + 4, static_cast<u16>(x1));
    });
    callOriginal(c, "fn_80043104");
}

// ---- Boss mechanics ----

void hookBibwickBall(Ctx& c) {
    if (isEuropean()) {
        runWithFlagHidden(c, "fn_8009F1DC");
        return;
    }
    const u32 o = c.r[3];
    if (!europeanRulesOnUsGame() || !valid(o)) {
        callOriginal(c, "fn_8009F1DC");
        return;
    }
    const s32 k = rdS32(o + 0x1F4);
    callOriginal(c, "fn_8009F1DC");
    const s32 k2 = rdS32(o + 0x1F4);
    // Goes on only if the original lowered the counter by exactly one during this call.
    if (k == 0 || k != k2 + 1) return;
    // Counter values 5, 4, 3, 2, 1 give i = 0, 1, 2, 0, 1. The two pointers from +0x21C are thus
    // used in turn, and the step with i = 2 is passed over.
    const u32 i = static_cast<u32>(5 - k) % 3;
    if (i == 2) return;
    const u32 b = rd32(o + 0x21C + 4 * i);
    if (!valid(b)) return;
    static const u32 spawn = guestSymbol("fn_80067CB0");
    callGuestSaved(c, spawn, {b}, {rdf(b + 0x44), rdf(b + 0x48), 700.0});
    pal(gLogs.ball, "fn_8009F1DC Bibwick ball spawn z = +700");
}

void hookRockingHorse(Ctx& c) {
    if (isEuropean()) {
        runWithFlagHidden(c, "fn_800A184C");
        return;
    }
    const u32 o = c.r[3];
    const u32 p = europeanRulesOnUsGame() && valid(o) ? rd32(o + 4) : 0;
    // A failed link in the pointer chain becomes 0 and ends in the plain call below.
    const u32 q = valid(p) ? rd32(p + 0x808) : 0;
    if (!valid(q)) {
        callOriginal(c, "fn_800A184C");
        return;
    }
    const float t = rdf(0x804D8BF8);
    // Turns t into a 16-bit angle at 20 degrees per unit. For t = 4.5 that is 90 degrees or 16384,
    // and the next line makes it byte offset 0x1000, entry 1024 of 4096; the mask wraps whole
    // turns.
    const s32 i = static_cast<s32>(t * 20.0f * 65536.0f / 360.0f);
    const float x = 100.0f * rdf(0x80218238 + ((static_cast<u32>(i) >> 2) & 0x3FFC));
    wrf(q + 0x6C, x);
    static const u32 angle = guestSymbol("fn_8000965C");
    const u32 a = callGuestSaved(c, angle, {0}, {rdf(q + 0x74), x, 0.0}) & 0xFFFF;
    wr16(q + 0x88, a);
    wr16(q + 0x8A, a);
    static const u32 shapes = guestSymbol("fn_800AC2B4");
    const u32 s = callGuestSaved(c, shapes, {q});
    u32 list = 0, count = 0;
    if (valid(s)) {
        const u32 kind = rd32(s);
        // The record's kind decides where the float list hangs and how long it is; other kinds
        // leave the list at 0, and nothing is doubled.
        if (kind == 2) list = rd32(s + 8), count = 6;
        else if (kind == 1) list = rd32(s + 4), count = 2;
    }
    // The loop doubles whatever it finds, so the old sizes have to be back before the next call.
    // The guard lives until the function ends and so covers the original.
    GuestWordGuard saved;
    if (valid(list))
        for (u32 n = 0; n < count; n++) saved.setFloat(list + 4 * n, rdf(list + 4 * n) * 2.0f);
    pal(gLogs.horse, "fn_800A184C rocking horse weave + hit shapes x2");
    callOriginal(c, "fn_800A184C");
}

void hookGrakonVolley(Ctx& c) {
    if (isEuropean()) {
        runWithFlagHidden(c, "fn_800A441C");
        return;
    }
    const u32 o = c.r[3];
    const s32 before = valid(o) ? static_cast<s16>(rd16(o + 0x0C)) : 0;
    callOriginal(c, "fn_800A441C");
    if (!europeanRulesOnUsGame() || !valid(o)) return;
    const s32 after = static_cast<s16>(rd16(o + 0x0C));
    // Entering state 18 flips the bit, staying in it does not. A new record starts at false, so
    // its first volley is the marked one, then every second.
    if (before != 18 && after == 18) {
        bool& bit = gAlternation[o];
        bit = !bit;
    }
    pal(gLogs.volley, "fn_800A441C Grakon volley alternation");
}

void hookGrakonThrow(Ctx& c) {
    const u32 o = c.r[3];
    const s32 k = valid(o) ? rdS32(o + 0x22C) : 0;
    callOriginal(c, "fn_800A5BA0");
    if (!europeanRulesOnUsGame() || !valid(o)) return;
    const s32 k2 = rdS32(o + 0x22C);
    // A throw shows as the counter dropping by one without reaching 0. From 3 to 2, the bomb
    // pointer is read at 0x1B8 - 8 = 0x1B0.
    if (k2 != 0 && k == k2 + 1 && gAlternation[o]) {
        const u32 bomb = rd32(o + 0x1B8 - 4 * static_cast<u32>(k2));
        if (valid(bomb)) gFastBombs.insert(bomb);
    }
}

void hookGrakonBomb(Ctx& c) {
    const u32 b = c.r[3];
    callOriginal(c, "fn_800A926C");
    if (!valid(b)) return;
    if (europeanRulesOnUsGame()) {
        // Erasing doubles as the test, so a mark works for one call and a later bomb at the same
        // address doesn't inherit it.
        if (gFastBombs.erase(b)) {
            wrf(b + 0x1D0, 100.0f);
            wrf(b + 0x1D4, 30.0f);
            if (firstTime(gLogs.fastBomb)) log("[hk] PAL rule applied: %s", "fn_800A926C Grakon fast bomb");
        } else {
            wrf(b + 0x1D4, 90.0f);
        }
        return;
    }
    // Drops a mark left from before the rules changed.
    gFastBombs.erase(b);
    if (rulesFor(activeRulesRelease(), hiddenKorvathFlag()).grakonFastBombs) {
        wrf(b + 0x1D4, 90.0f);
        if (firstTime(gLogs.bomb90)) log("[rules] fn_800A926C Grakon bomb +0x1D4 = 90 (PAL rules)");
    }
}

void hookGrakonGone(Ctx& c) {
    const u32 o = c.r[3];
    callOriginal(c, "fn_800A47BC");
    gAlternation.erase(o);
}

void bossMechanicsMapLoad() {
    gAlternation.clear();
    gFastBombs.clear();
}

size_t bossTableEntries() { return gAlternation.size() + gFastBombs.size(); }

namespace testing {
// Static caches, such as traceOn's answer and the looked-up symbols, outlive this reset.
void resetHiddenKorvathHooks() {
    gLogs = Logs{};
    gRide = Riding{};
    bossMechanicsMapLoad();
}
} // namespace testing

HLE_AS(hookHeartPredicate, "fn_800E70BC");
HLE_AS(hookHeartValue, "fn_800E7698");
HLE_AS(hookDoubleDamage, "fn_800B9680");
HLE_AS(hidden6CFBC, "fn_8006CFBC");
HLE_AS(hidden6D0DC, "fn_8006D0DC");
HLE_AS(hidden6D4B8, "fn_8006D4B8");
HLE_AS(hidden6E414, "fn_8006E414");
HLE_AS(hiddenA09D0, "fn_800A09D0");
HLE_AS(hiddenA1BCC, "fn_800A1BCC");
HLE_AS(real3DF88, "fn_8003DF88");
HLE_AS(realDBE8C, "fn_800DBE8C");
HLE_AS(hookBibwickDistance, "fn_8009FD54");
HLE_AS(hookBibwickSpeed, "fn_8009FCA8");
HLE_AS(hookStateTimer, "fn_8006D1B8");
HLE_AS(hookDamagingFloor, "fn_800B41E0");
// hookRoomAmbient has no entry of its own, because hookRoomUpdate calls it for this function.
HLE_AS(hookRoomUpdate, "fn_800168EC");
HOOK_LAYER(heroStateLayer, "fn_800B783C", kLayerRules);
HLE_AS(hookPalHeroUpdate, "fn_800B84E4");
HLE_AS(hookLabMenu, "fn_80043104");
HLE_AS(hookBibwickBall, "fn_8009F1DC");
HLE_AS(hookRockingHorse, "fn_800A184C");
HLE_AS(hookGrakonVolley, "fn_800A441C");
HLE_AS(hookGrakonThrow, "fn_800A5BA0");
HLE_AS(hookGrakonBomb, "fn_800A926C");
HLE_AS(hookGrakonGone, "fn_800A47BC");

} // namespace recomp
