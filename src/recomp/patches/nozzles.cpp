// The air and water nozzles the game's data holds but never shows.
#include "recomp/patches/nozzles.h"

#include "port/settings/settings.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"

#include <string>

namespace recomp {

namespace {

// Gives the hero's nozzle type 8 or 9 in two of the modes once the matching model is loaded, and
// takes it back to 6 or 7 otherwise. hookNozzleMode lets the game choose first, polls
// nozzleModelReady, which asks for a missing model, and then has the game change the type.
s32 gRetyped = 0;

std::string guestString(u32 a) {
    std::string s;
    if (!inMem1(a)) return s;
    // Stops after 64 characters in case no terminator follows.
    for (u32 i = 0; i < 64; i++) {
        const u8 ch = static_cast<u8>(rd8(a + i));
        if (!ch) break;
        s += static_cast<char>(ch);
    }
    return s;
}

} // namespace

bool nozzlesOn() {
    static const bool forced = env::flag(env::get("TK_NOZZLES"));
    return forced || port::settings().enhancements.air_water_nozzles;
}

u32 nozzleTypeRecord(u32 type) {
    static const u32 types = VA(0x8033B590), models = VA(0x8034E46C);
    if (!types || !models) return 0;
    // The first word of the 28-byte type entry is the index of a 52-byte model record.
    return models + 52 * rd32(types + 28 * type);
}

bool nozzleModelReady(Ctx& c, u32 type) {
    static const u32 types = VA(0x8033B590);
    const u32 r = nozzleTypeRecord(type);
    if (!r) return false;
    if (rd32(r + 0x8) != 0) return true;
    // A non-zero word here holds back a second load request.
    if (rd32(r + 0x30) != 0) return false;
    static const u32 loader = guestSymbol("fn_800620F4__Fi");
    callGuestSaved(c, loader, {rd32(types + 28 * type)});
    log("[nozzle] loading %s", guestString(rd32(r)).c_str());
    return false;
}

void hookNozzleMode(Ctx& c) {
    const u32 hero = c.r[3];
    const u32 n = inMem1(hero) ? rd32(hero + 0x7A4) : 0;
    const u32 heroType = inMem1(hero) ? rd32(hero + 0x3C) : 0;
    if (!inMem1(hero) || !inMem1(n) || heroType == 179 || heroType == 1) {
        callOriginal(c, "fn_800B36B8");
        return;
    }
    const bool on = nozzlesOn();
    callOriginal(c, "fn_800B36B8");
    const u32 mode = rd32(hero + 0x1180);
    const u32 t = rd32(n + 0x3C);
    u32 w = mode == 5 ? 7 : 6;
    const bool restored = t == 8 || t == 9;
    if (on) {
        // Both models are polled whatever the mode, so loading starts before they are needed.
        const bool air = nozzleModelReady(c, 8);
        const bool water = nozzleModelReady(c, 9);
        if (mode == 3 && air) w = 8;
        else if (mode == 6 && water) w = 9;
        else if (!restored) return;
    } else if (!restored) {
        return;
    }
    if (t == w) return;
    static const u32 retype = guestSymbol("fn_800B9064");
    callGuestSaved(c, retype, {hero, w, 0, 0});
    if (gRetyped < 40) {
        gRetyped++;
        log("[nozzle] mode %u: nozzle type %u -> %u", mode, t, w);
    }
}

namespace testing {
void resetNozzles() { gRetyped = 0; }
} // namespace testing

HLE_AS(hookNozzleMode, "fn_800B36B8");

} // namespace recomp
