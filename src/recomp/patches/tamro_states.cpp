// Poison, crawling fear and vacuum overheat: the hero message hook decides the triggers, the frame
// driver runs the states, and the element meter shows the heat.
#include "recomp/patches/tamro_states.h"

#include "port/settings/settings.h"
#include "recomp/devtools/dev_tools.h"
#include "recomp/patches/gameplay_hooks.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/restored.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace recomp {

namespace {

constexpr u32 kVoicePitch = 0x804D783C, kFearTable = 0x804D2428, kMeterX = 0x804D858C, kMeterY = 0x804D858E;

// The unsigned subtraction wraps for addresses below 0x80000000, so one comparison checks both
// ends: 0x80000000 to 0x81EFFFFF pass, and 0 fails. Only the given address is tested, not the
// fields read beyond it.
bool inWindow(u32 p) { return p - 0x80000000u < 0x01F00000u; }

TamroStates gS;
// Unlike gS, this survives resetTamroStates, so the guest record and the applied crawl switch
// carry over from map to map. Only resetTamroStatesAll clears it.
struct Process {
    // -1 means not applied yet, which makes the first applyCrawlSwitch write the patch whether the
    // state is on or off.
    int crawlSwitch = -1;
    u32 shake = 0;
    u32 record = 0;
    std::string meterLine;
    u32 stateLine[7] = {};
    bool stateLogged = false;
};
Process gP;

// A cache below 0 means unread. After the first call the answer is fixed, and later changes to the
// variable go unseen until resetTamroStatesAll.
bool envFlag(const char* name, int& cache) {
    if (cache < 0) cache = env::flag(env::get(name)) ? 1 : 0;
    return cache == 1;
}
int gPoisonEnv = -1, gCrawlEnv = -1, gHeatEnv = -1, gMeterLog = -1, gMeterForce = -1, gStateLog = -1;

const port::Unused2Settings& opts() { return port::settings().unused2; }

u32 fn(const char* name) { return guestSymbol(name); }

// One 512-byte guest block serves every message, and it goes through fn_800AD3C0 again on each
// request. Fill and send a record before asking for the next, as both are the same memory. Returns
// 0 when the allocation fails, and the next call tries again.
u32 statusRecord(Ctx& c) {
    if (!gP.record) gP.record = unused2::allocExtraGuestMemory(512, 32);
    if (gP.record) callGuestSaved(c, fn("fn_800AD3C0"), {gP.record});
    return gP.record;
}

u32 statesHero(Ctx& c) {
    const u32 h = callGuestSaved(c, fn("fn_800E9750__Q24Mirl9EnManagerFl"), {0});
    return inMem1(h) && rd32(h + 0x3C) == 0 ? h : 0;
}

// Without an address for the pitch this reads as 1.0 and setVoicePitch does nothing, so
// checkVoicePitch finds nothing to reset.
float voicePitch() {
    static const u32 a = VA(kVoicePitch);
    return a ? rdf(a) : 1.0f;
}
void setVoicePitch(float v) {
    static const u32 a = VA(kVoicePitch);
    if (a) wrf(a, v);
}

// Health is a signed 16-bit value; the cast keeps a negative one below zero instead of reading it
// as a large number.
s32 health(u32 hero) { return static_cast<s16>(rd16(hero + 0xFC)); }

void clearPoison() {
    gS.poisonedHero = 0;
    gS.poisonLeft = gS.poisonPerFrame = gS.poisonCarry = 0;
    gS.poisonFrames = 0;
}

// Spreads the damage evenly over the frames: 75 health over 10 seconds is 300 frames at 0.25 each.
// A duration of 0 gives 0 frames, so the divisor is held at 1 and the next poisonTick ends the
// poison without taking health.
void startPoison(u32 hero) {
    const float damage = opts().poison_damage;
    gS.poisonedHero = hero;
    gS.poisonLeft = damage;
    gS.poisonFrames = poisonFramesFor(opts().poison_seconds);
    gS.poisonPerFrame = damage / static_cast<float>(gS.poisonFrames > 1 ? gS.poisonFrames : 1);
    gS.poisonCarry = 0;
    log("[states] poisoned: %.0f health over %u frames", static_cast<double>(damage), gS.poisonFrames);
}

// Runs once per game frame. Health is a whole number, so the loss per frame gathers in poisonCarry
// and only its whole part is taken: at 0.25 per frame, every fourth tick takes 1 and keeps the
// remainder. Ends when the frames run out or health reaches 0.
void poisonTick(u32 hero, u32 m) {
    if (!gS.poisonedHero) return;
    // The poison belongs to one hero object. When another takes its place, the state is dropped
    // without writing to either hero.
    if (hero != gS.poisonedHero || !inMem1(m)) {
        clearPoison();
        return;
    }
    if (gS.poisonFrames > 0 && health(hero) > 0) {
        wr32(m + 0x360, 65);
        gS.poisonFrames--;
        gS.poisonCarry += gS.poisonPerFrame;
        if (gS.poisonCarry >= 1 && gS.poisonLeft > 0) {
            const float l = std::trunc(gS.poisonCarry);
            gS.poisonCarry -= l;
            gS.poisonLeft -= l;
            const s32 h = health(hero);
            // Poison alone cannot take the last point: with health 3 and a loss of 5 the result is
            // 1, and at 1 nothing more is written.
            if (h >= 2) wr16(hero + 0xFC, static_cast<u16>(std::max(1, h - static_cast<s32>(l))));
        }
        return;
    }
    // Clears the word only if it still holds the 65 written above, so a value set by something
    // else in the meantime stays.
    if (rd32(m + 0x360) == 65) wr32(m + 0x360, 0);
    log("[states] poison over (health %d)", health(hero));
    clearPoison();
}

// A pitch other than 1 is left alone while either float at 0x1170 or 0x1174 is above 0; only with
// both at or below 0 is it put back.
void checkVoicePitch(u32 hero) {
    const float p = voicePitch();
    if (p != 1.0f && rdf(hero + 0x1170) <= 0 && rdf(hero + 0x1174) <= 0) {
        log("[states] voice pitch %.2f with Tamro not shrunk: reset to 1.0", static_cast<double>(p));
        setVoicePitch(1.0f);
    }
}

u32 fearMode(u32 hero) {
    const u32 f = rd32(hero + 0x7E8);
    return inMem1(f) ? rd32(f) : 0;
}

// Does nothing when the fear mode is already 4, so a second startle does not restart it. crawlHero
// is set whatever mode the call leaves; if that is not 4, the next crawlFearTick clears it.
void startCrawlFear(Ctx& c, u32 hero) {
    const u32 f = rd32(hero + 0x7E8);
    if (!inMem1(f) || rd32(f) == 4) return;
    const u32 rec = statusRecord(c);
    if (!rec) return;
    wr32(rec + 0x4, 0);
    wr32(rec + 0x8, 0);
    wr32(rec + 0xC, 2);
    callGuestSaved(c, fn("fn_8007CE04"), {f, 0, rec});
    gS.crawlHero = hero;
    log("[states] crawling fear: fear mode -> %u", rd32(f));
}

// While crawlHero is set, applyCrawlSwitch keeps the patch and table value on even if the setting
// is turned off, so a running fear can finish first.
void crawlFearTick(u32 hero) {
    if (!gS.crawlHero) return;
    const u32 f = rd32(hero + 0x7E8);
    if (inMem1(f) && hero == gS.crawlHero && rd32(f) == 4) return;
    log("[states] crawling fear over");
    gS.crawlHero = 0;
}

// Heat runs from 0 to 1. It rises only in mode 1 and only before an overheat; otherwise it falls,
// faster or slower in modes 2, 3, 4 and 6 by overheat_blow_cool. With a fill time of 10 seconds
// each frame adds 1/300, so a cold start overheats after about 300 frames.
void overheatTick(Ctx& c, u32 hero) {
    const port::Unused2Settings& o = opts();
    if (hero != gS.overheatHero) {
        gS.heat = 0;
        gS.overheated = false;
        gS.overheatHero = hero;
    }
    const u32 mode = rd32(hero + 0x1180);
    if (mode == 1 && !gS.overheated) {
        gS.heat += heatStep(o.overheat_fill_seconds);
    } else {
        float step = heatStep(o.overheat_cool_seconds);
        if (mode == 2 || mode == 3 || mode == 4 || mode == 6) step *= o.overheat_blow_cool;
        gS.heat -= step;
    }
    gS.heat = std::max(gS.heat, 0.0f);
    const u32 lockout = hero + 0x1008;
    if (!gS.overheated && gS.heat >= 1) {
        gS.heat = 1;
        gS.overheated = true;
        wrf(lockout, 90.0f);
        const s32 damage = o.overheat_damage;
        bool refused = false;
        // Without a record the damage message is skipped, but the overheat still holds. The same
        // goes for a refused message.
        if (const u32 rec = statusRecord(c)) {
            wr32(rec + 0xAC, 0);
            wr32(rec + 0xB0, static_cast<u32>(damage));
            refused = callGuestSaved(c, fn("fn_800AEEA8"), {hero, 42, rec}) == 0;
        }
        log("[states] Draftmaw overheated: Tamro catches fire (%d damage) %s", damage, refused ? "(refused)" : "");
    }
    // Holds the value at 1 or more while overheated, so it cannot run out before the heat has
    // fallen far enough.
    if (gS.overheated && rdf(lockout) < 1.0f) wrf(lockout, 1.0f);
    // Release comes at half heat, not just below full, so the state cannot flip on and off around
    // 1. With a cool time of 5 seconds that is about 75 frames at the plain rate.
    if (gS.overheated && gS.heat < 0.5f) {
        gS.overheated = false;
        wrf(lockout, 0.0f);
    }
}

void applyCrawlSwitch() {
    const int s = (crawlFearOn() || gS.crawlHero) ? 1 : 0;
    if (s == gP.crawlSwitch) return;
    gP.crawlSwitch = s;
    setPatch(51, s == 1);
    static const u32 tableWord = VA(kFearTable);
    const u32 table = tableWord ? rd32(tableWord) : 0;
    if (!inMem1(table)) return;
    const u32 at = table + 0xA4;
    const float v = rdf(at);
    // Both expected values are exact in binary, so comparing with == is reliable. Anything else
    // means the table is not as expected, and overwriting it could damage other data.
    if (v == 0.5f || v == 1.0f) wrf(at, s ? 1.0f : 0.5f);
    else log("[states] fear table value %08X unexpected, left alone", rd32(at));
}

} // namespace

const TamroStates& tamroStates() { return gS; }

// The variable or the setting is enough, so the variable can turn a state on but not off. The next
// two work alike.
bool poisonOn() { return envFlag("TK_POISON", gPoisonEnv) || opts().poison_state; }
bool crawlFearOn() { return envFlag("TK_CRAWL_FEAR", gCrawlEnv) || opts().crawl_fear; }
bool overheatOn() { return envFlag("TK_OVERHEAT", gHeatEnv) || opts().overheat; }
bool tamroStatesActive() { return gS.poisonedHero != 0; }
void resetTamroStates() { gS = TamroStates{}; }

u32 poisonFramesFor(float seconds) {
    // A negative or unreadable duration still poisons for one frame rather than for ever.
    if (std::isnan(seconds) || seconds < 0) return 1;
    // Adding 0.5 rounds to the nearest frame: 0.25 seconds is 7.5 frames and gives 8. The next
    // line caps the result because converting a float too large for u32 is undefined.
    const float f = seconds * 30.0f + 0.5f;
    return f >= 4294967040.0f ? 0xFFFFFF00u : static_cast<u32>(f);
}

float heatStep(float seconds) {
    // A zero (or unreadable) duration takes one frame, not an infinite step.
    const float frames = seconds * 30.0f;
    return 1.0f / (frames >= 1.0f ? frames : 1.0f);
}

MeterValue overheatMeter() {
    if (!overheatOn() || !(gS.heat > 0)) return {};
    // Rounding up keeps the smallest heat visible as 1 of 10; a heat of 0.31 shows 4. The meter
    // returns to the game's own value only at exactly 0.
    return {true, std::clamp(static_cast<s32>(std::ceil(gS.heat * 10.0f)), 1, 10), gS.overheated};
}

// The crawl switch comes before the early returns so that a settings change also applies outside
// play. The probes run before the ticks, so an effect they start is handled in the same frame.
void tamroStatesFrame(Ctx& c) {
    applyCrawlSwitch();
    if (!isInGame()) return;
    const u32 hero = statesHero(c);
    if (!hero) return;
    const u32 m = rd32(hero + 0x7E4);
    if (!inMem1(m)) return;
    tamroStatesProbe(c, hero);
    poisonTick(hero, m);
    if (poisonOn()) checkVoicePitch(hero);
    crawlFearTick(hero);
    if (overheatOn()) {
        overheatTick(c, hero);
    } else if (gS.heat > 0 || gS.overheated) {
        // overheatTick no longer runs once the option is off, so the lockout must be released
        // here. Without an overheat the value is not ours and stays.
        if (gS.overheated) wrf(hero + 0x1008, 0.0f);
        gS.heat = 0;
        gS.overheated = false;
        gS.overheatHero = 0;
    }
}

void hookHeroMessage(Ctx& c) {
    // Copied first because the calls below change the registers; r3 also carries the result back.
    const u32 hero = c.r[3], msg = c.r[4], data = c.r[5];
    if (msg == 56 && poisonOn() && inWindow(data) && rdf(data + 0xFC) < 1.0f && inMem1(hero) && rd32(hero + 0x3C) == 0) {
        // From here the message counts as accepted and the original does not see it, even when a
        // check below declines to poison.
        c.r[3] = 1;
        if (rd8(hero + 0x1142) != 0) return;
        if (callGuestSaved(c, fn("fn_80074D60"), {rd32(hero + 0x7E4)}) != 0) return;
        if (rdf(hero + 0x1170) != 0.0f) return;
        // A further hit during poison neither adds damage nor restarts the time.
        if (gS.poisonedHero) return;
        startPoison(hero);
        // The pitch is put back after sound 0x847, whatever the call did to it.
        const float pitch = voicePitch();
        callGuestSaved(c, fn("fn_80189F78"), {0x847, hero + 0x44, 0});
        setVoicePitch(pitch);
        if (const u32 rec = statusRecord(c)) {
            wr32(rec + 0x90, 10);
            callGuestSaved(c, fn("fn_800AEEA8"), {hero, 37, rec});
        }
        c.r[3] = 1;
        return;
    }
    gameplayHeroMessage(c);
    // Crawling fear follows only a message 2 that was accepted, so the result is read after the
    // normal handling.
    if (msg != 2 || c.r[3] == 0 || !crawlFearOn() || !inWindow(data) || !inMem1(hero)) return;
    const u32 p = callGuestSaved(c, fn("fn_800AD504"), {rd32(data + 4), rd32(data + 8)});
    if (!inWindow(p)) return;
    const float dx = rdf(p) - rdf(hero + 0x44), dz = rdf(p + 8) - rdf(hero + 0x4C);
    // The sign of the dot product with the hero's facing tells front from behind; height is
    // ignored. Facing (0, 1) with the source 150 units back gives -150 and starts the fear, while
    // a source exactly to the side gives 0 and does not.
    if (dx * rdf(hero + 0xF48) + dz * rdf(hero + 0xF50) < 0) startCrawlFear(c, hero);
}

void hookElementMeter(Ctx& c) {
    const u32 meter = c.r[3];
    const bool logOn = gMeterLog < 0 ? (gMeterLog = env::presence(env::get("TK_METER_LOG"))) : gMeterLog;
    const char* force = env::get("TK_METER_FORCE");
    if (gMeterForce < 0) gMeterForce = force != nullptr;
    if (logOn || gMeterForce) {
        const u32 s = callGuestSaved(c, fn("fn_800AD39C"), {0});
        const bool ok = inMem1(s);
        static const u32 y = VA(0x804D8434);
        char line[257];
        std::snprintf(line, sizeof line, "obj %08X +4 %u +5 %u +10 %d +14 %d +1E %d | st+52 %d st+58 %d | hudA %u y %d",
                      meter, rd8(meter + 4), rd8(meter + 5), static_cast<s32>(rd32(meter + 0x10)),
                      static_cast<s32>(rd32(meter + 0x14)), static_cast<s16>(rd16(meter + 0x1E)),
                      ok ? static_cast<s16>(rd16(s + 0x52)) : -1, ok ? static_cast<s32>(rd32(s + 0x58)) : -1,
                      rd8(c.r[13] - 0x7A32), y ? static_cast<s16>(rd16(y)) : 0);
        if (gP.meterLine != line) {
            gP.meterLine = line;
            log("[meter] %s", line);
        }
        // This write is not undone after the draw. Text that is not a number gives 0.
        if (gMeterForce && force && ok) wr16(s + 0x52, static_cast<u16>(std::atoi(force)));
    }
    const MeterValue v = overheatMeter();
    if (v.shown) {
        const u32 s = callGuestSaved(c, fn("fn_800AD39C"), {0});
        if (inMem1(s)) {
            GuestWordGuard words;
            // The heat is lent to the meter for this one draw. The real value goes back on every
            // way out, or the game would go on with the heat as its own count.
            const u32 fill = rd16(s + 0x52);
            words.set(s + 0x58, 2);
            wr16(s + 0x52, static_cast<u16>(v.value));
            OnExit back([s, fill] { wr16(s + 0x52, fill); });
            callOriginal(c, "fn_80045F58");
            return;
        }
    }
    callOriginal(c, "fn_80045F58");
}

void hookMeterShake(Ctx& c) {
    const MeterValue v = overheatMeter();
    static const u32 xa = VA(kMeterX), ya = VA(kMeterY);
    if (!v.shown || !v.overheated || !xa || !ya) {
        callOriginal(c, "fn_80046120");
        return;
    }
    const u32 n = gP.shake++;
    const s16 x = static_cast<s16>(rd16(xa)), y = static_cast<s16>(rd16(ya));
    // The sideways offset repeats every five draws as 0, 2, -1, 1, -2, which averages to no drift.
    // Both coordinates are restored afterwards; otherwise y would move by one more on each draw.
    wr16(xa, static_cast<u16>(x + static_cast<s32>((7 * (n + 1)) % 5) - 2));
    wr16(ya, static_cast<u16>(y - 1));
    OnExit back([x, y] {
        wr16(xa, static_cast<u16>(x));
        wr16(ya, static_cast<u16>(y));
    });
    callOriginal(c, "fn_80046120");
}

// ---- Test probes ----

std::vector<ProbeItem> parseProbeSchedule(const char* text) {
    std::vector<ProbeItem> out;
    if (!text || !*text) return out;
    // Items are separated by commas: "3:7@100-120,5@40" gives value 3 with argument 7 for frames
    // 100 to 120, then value 5 with argument 0 at frame 40. The range forms must be tried before
    // the short ones, which would also match and lose the last frame.
    for (const char* p = text;;) {
        ProbeItem it;
        int a = 0, b = 0, f = 0, l = 0;
        if (std::sscanf(p, "%d:%d@%d-%d", &a, &b, &f, &l) == 4) it = {a, b, static_cast<u32>(f), static_cast<u32>(l)};
        else if (std::sscanf(p, "%d@%d-%d", &a, &f, &l) == 3) it = {a, 0, static_cast<u32>(f), static_cast<u32>(l)};
        else if (std::sscanf(p, "%d:%d@%d", &a, &b, &f) == 3) it = {a, b, static_cast<u32>(f), static_cast<u32>(f)};
        else if (std::sscanf(p, "%d@%d", &a, &f) == 2) it = {a, 0, static_cast<u32>(f), static_cast<u32>(f)};
        else it.first = it.last = 0xFFFFFFFFu, it.value = -1;
        // An item that fits no form is dropped and the rest still count. Both marks are needed,
        // since -1 alone is a valid value.
        if (!(it.value == -1 && it.first == 0xFFFFFFFFu)) out.push_back(it);
        const char* comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

namespace {
std::mutex gListsMu;
std::map<std::string, std::vector<ProbeItem>> gLists; // read once per variable
} // namespace

// The reference stays valid after the lock is released, because adding to a std::map does not move
// its entries; only resetTamroStatesAll invalidates it. An unset variable is remembered as an
// empty list.
const std::vector<ProbeItem>& readProbeSchedule(const char* variable) {
    std::lock_guard lock(gListsMu);
    auto it = gLists.find(variable);
    if (it == gLists.end()) it = gLists.emplace(variable, parseProbeSchedule(env::get(variable))).first;
    return it->second;
}

void tamroStatesProbe(Ctx& c, u32 hero) {
    const u32 t = skip::frameCounter();
    const u32 m = rd32(hero + 0x7E4);
    // The value is written on each frame of the range except the last, which writes 0:
    // "65@100-130" holds 65 through frame 129 and clears at 130. A single-frame item therefore
    // only clears.
    for (const ProbeItem& it : readProbeSchedule("TK_TEST_SLOT"))
        if (it.first <= t && t <= it.last) wr32(m + 0x360, t == it.last ? 0 : static_cast<u32>(it.value));
    // This and the lists below fire once, on the first frame; the end of a range has no effect.
    for (const ProbeItem& it : readProbeSchedule("TK_TEST_DAMAGE")) {
        if (it.first != t) continue;
        const u32 rec = statusRecord(c);
        if (!rec) continue;
        wr32(rec + 0x18, static_cast<u32>(it.argument));
        wr32(rec + 0x20, static_cast<u32>(it.value));
        const u32 r = callGuestSaved(c, fn("fn_800B9124"), {hero, rec, 0});
        log("[states] test damage type %d (%d): %u", it.value, it.argument, r);
    }
    for (const ProbeItem& it : readProbeSchedule("TK_TEST_FEAR")) {
        if (it.first != t) continue;
        const u32 rec = statusRecord(c);
        if (!rec) continue;
        wrf(rec + 0x8, 0.0f);
        wr32(rec + 0xC, static_cast<u32>(it.value));
        callGuestSaved(c, fn("fn_8007CE04"), {rd32(hero + 0x7E8), 0, rec});
        gS.crawlHero = hero;
        log("[states] test fear event %d: mode %u", it.value, fearMode(hero));
    }
    // Uses the same fields as the overheat damage, so "0:15@600" sends what an overheat of 15
    // damage would.
    for (const ProbeItem& it : readProbeSchedule("TK_TEST_ELEM")) {
        if (it.first != t) continue;
        const u32 rec = statusRecord(c);
        if (!rec) continue;
        wr32(rec + 0xAC, static_cast<u32>(it.value));
        wr32(rec + 0xB0, static_cast<u32>(it.argument));
        const u32 r = callGuestSaved(c, fn("fn_800AEEA8"), {hero, 42, rec});
        log("[states] test element hit %d (%d): %u", it.value, it.argument, r);
    }
    for (const ProbeItem& it : readProbeSchedule("TK_TEST_POISON")) {
        if (it.first != t) continue;
        // Value 1 plays the sound without restoring the pitch, unlike hookHeroMessage, so its
        // effect on the pitch shows in the log.
        if (it.value == 1) {
            callGuestSaved(c, fn("fn_80189F78"), {0x847, hero + 0x44, 0});
            log("[states] test: sound 0x847 alone, voice pitch %.2f", static_cast<double>(voicePitch()));
            continue;
        }
        const u32 rec = statusRecord(c);
        if (!rec) continue;
        // Must be below 1.0, or hookHeroMessage would not treat the message as poison.
        wrf(rec + 0xFC, 0.5f);
        wr32(rec + 0x100, 300);
        const u32 r = callGuestSaved(c, fn("fn_800AEEA8"), {hero, 56, rec});
        log("[states] test mushroom: %u", r);
    }
    for (const ProbeItem& it : readProbeSchedule("TK_TEST_STARTLE")) {
        if (it.first != t) continue;
        const u32 rec = statusRecord(c);
        if (!rec) continue;
        // Puts the source 150 units along the facing, or behind for a value other than 0, to try
        // both outcomes of the test in hookHeroMessage. The point lies inside the record itself,
        // at 0x180.
        const float d = it.value != 0 ? -150.0f : 150.0f;
        wrf(rec + 0x180, rdf(hero + 0x44) + rdf(hero + 0xF48) * d);
        wrf(rec + 0x184, rdf(hero + 0x48));
        wrf(rec + 0x188, rdf(hero + 0x4C) + rdf(hero + 0xF50) * d);
        wr32(rec + 0x4, rec + 0x180);
        wr32(rec + 0x8, 0xFFFFFFFFu);
        const u32 r = callGuestSaved(c, fn("fn_800AEEA8"), {hero, 2, rec});
        log("[states] test startle (%s): %u", it.value != 0 ? "behind" : "front", r);
    }
    if (!envFlag("TK_STATE_LOG", gStateLog)) return;
    const u32 now[7] = {rd32(m + 0x310), rd32(m + 0x314), rd32(hero + 0xC4), fearMode(hero),
                        static_cast<u32>(health(hero)), rd32(hero + 0x1180), bits32(voicePitch())};
    // Logs only when one of these seven words changes. Heat and the shrink value are printed but
    // not compared, so a change in them alone adds no line.
    if (std::equal(now, now + 7, gP.stateLine)) return;
    std::copy(now, now + 7, gP.stateLine);
    log("[states] f%u ctrl %u/%u motion %u fear %u hp %d mode %u heat %.2f voice pitch %.2f shrink %.0f", t, now[0],
        now[1], now[2], now[3], static_cast<s32>(now[4]), now[5], static_cast<double>(gS.heat),
        static_cast<double>(flt(now[6])), static_cast<double>(rdf(hero + 0x1170)));
}

namespace testing {
void resetTamroStatesAll() {
    gS = TamroStates{};
    gP = Process{};
    {
        std::lock_guard lock(gListsMu);
        gLists.clear();
    }
    gPoisonEnv = gCrawlEnv = gHeatEnv = gMeterLog = gMeterForce = gStateLog = -1;
}
} // namespace testing

HLE_AS(hookHeroMessage, "fn_800AEEA8");
HLE_AS(hookElementMeter, "fn_80045F58");
HLE_AS(hookMeterShake, "fn_80046120");

} // namespace recomp
