// The gameplay multipliers' hooks and the answers other patches ask of them.
#include "recomp/patches/gameplay_hooks.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/core/hook_chain.h"

#include "port/settings/settings.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/hidden_korvath.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace recomp {

namespace {

// Written into heart items by hookHeartSetup and looked for by gameplayHeroMessage, which then
// swallows the heal.
constexpr u32 kHealMarker = 0x4E4F4845; // "NOHE"
constexpr u32 kMapNo = 0x804D80C8;
constexpr u32 kPortraitRecord = 0x803D5CD0;

// Unsigned wrap-around turns each range test into one comparison. Accepted are 0x80000000 to
// 0x817FFFFF and 0x81820000 to 0x81EFFFFF; null fails both.
bool dataPtr(u32 p) { return p - 0x80000000u < 0x01800000u || p - 0x81820000u < 0x006E0000u; }
bool neutral(float f) { return f == 1.0f; }
s32 s16At(u32 a) { return static_cast<s16>(rd16(a)); }
void setS16(u32 a, s32 v) { wr16(a, static_cast<u16>(v)); }

// Factors are remembered per guest object because health already multiplied must later be divided
// by the same factor, even if the setting has changed since. Address 0 marks an empty slot.
struct Tables {
    u32 heroAddr[4] = {};
    float heroFactor[4] = {1, 1, 1, 1};
    u32 heroNext = 0;
    u32 ghostAddr[64] = {};
    float ghostFactor[64] = {};
    u32 ghostNext = 0;
    u32 lastDrained = 0;
    // Fraction of a health point left over from earlier drain ticks on lastDrained.
    float carry = 0;
    // Last value logged per portrait ghost, which keeps an unchanged value from being logged
    // again.
    s32 portraitLogged[23] = {};
    // log-once flags
    bool jpDouble = false, damage = false, heal = false, scripted = false, starts = false, restored = false,
         ghostHp = false, vacuum = false, tableItem = false, spawn = false, mapHeart = false;
};
Tables gT;

bool presence(const char* name) { return env::presence(env::get(name)); }
bool gameplayLog() {
    static const bool on = presence("TK_GAMEPLAY_LOG");
    return on;
}
bool heartLog() {
    static const bool on = presence("TK_HEART_LOG");
    return on;
}
bool heartTables() {
    static const bool on = env::defaultOn(env::get("TK_HEART_TABLES"));
    return on;
}

const GameplayOverrides& overrides() {
    static const GameplayOverrides o = [] {
        const char* text = env::get("TK_GAMEPLAY");
        GameplayOverrides r = parseGameplayOverrides(text);
        if (r.any) log("[gameplay] TK_GAMEPLAY overrides: %s", text);
        return r;
    }();
    return o;
}

// A multiplier that is not a number or infinite would turn every result into nonsense.
float finiteOr1(float f) { return std::isfinite(f) ? f : 1.0f; }

} // namespace

// Parses "key=value" items separated by commas. Items without "=" and unknown keys are ignored,
// and a value that is not a number reads as 0. given[] records which settings were named, so that
// gameplaySettings() replaces only those.
GameplayOverrides parseGameplayOverrides(const char* text) {
    GameplayOverrides o;
    if (!text || !*text) return o;
    const char* p = text;
    while (true) {
        const char* end = std::strchr(p, ',');
        const std::string item(p, end ? static_cast<size_t>(end - p) : std::strlen(p));
        const size_t eq = item.find('=');
        if (!item.empty() && eq != std::string::npos) {
            const std::string key = item.substr(0, eq);
            const float v = static_cast<float>(std::atof(item.c_str() + eq + 1));
            int idx = -1;
            GameplaySettings& s = o.values;
            if (key == "dark") s.pal_darkness_everywhere = v != 0, idx = 0;
            else if (key == "ambient") s.ambient_scale = v, idx = 1;
            else if (key == "damage") s.damage_scale = v, idx = 2;
            else if (key == "health") s.health_scale = v, idx = 3;
            else if (key == "ghosthp") s.ghost_health_scale = v, idx = 4;
            else if (key == "hearts") s.no_heart_drops = v == 0, idx = 5;
            else if (key == "vacuum") s.vacuum_strength = v, idx = 6;
            else if (key == "ride") s.always_ride = v != 0, idx = 7;
            else if (key == "mirror") s.mirror_world = v != 0, idx = 8;
            if (idx >= 0) o.given[idx] = o.any = true;
        }
        if (!end) break;
        p = end + 1;
    }
    // The settings file's ranges hold for the variable too: damage=-2 would heal with every hit.
    port::Settings ranged;
    GameplaySettings& v = o.values;
    ranged.gameplay.ambient_scale = v.ambient_scale;
    ranged.gameplay.damage_scale = v.damage_scale;
    ranged.gameplay.health_scale = v.health_scale;
    ranged.gameplay.ghost_health_scale = v.ghost_health_scale;
    ranged.gameplay.vacuum_strength = v.vacuum_strength;
    port::clampSettings(ranged);
    v.ambient_scale = ranged.gameplay.ambient_scale;
    v.damage_scale = ranged.gameplay.damage_scale;
    v.health_scale = ranged.gameplay.health_scale;
    v.ghost_health_scale = ranged.gameplay.ghost_health_scale;
    v.vacuum_strength = ranged.gameplay.vacuum_strength;
    return o;
}

// Built anew on each call, so a changed setting takes effect at the next hook that asks, while the
// TK_GAMEPLAY overrides are parsed once and win over the settings they name.
GameplaySettings gameplaySettings() {
    const port::GameplaySettings& g = port::settings().gameplay;
    // Filled by position, so the order here must match the field order of GameplaySettings.
    GameplaySettings s{g.pal_darkness_everywhere, g.ambient_scale,   g.damage_scale,
                       g.health_scale,            g.ghost_health_scale, g.no_heart_drops,
                       g.vacuum_strength,         g.always_ride,     g.mirror_world};
    const GameplayOverrides& o = overrides();
    const GameplaySettings& v = o.values;
    if (o.given[0]) s.pal_darkness_everywhere = v.pal_darkness_everywhere;
    if (o.given[1]) s.ambient_scale = v.ambient_scale;
    if (o.given[2]) s.damage_scale = v.damage_scale;
    if (o.given[3]) s.health_scale = v.health_scale;
    if (o.given[4]) s.ghost_health_scale = v.ghost_health_scale;
    if (o.given[5]) s.no_heart_drops = v.no_heart_drops;
    if (o.given[6]) s.vacuum_strength = v.vacuum_strength;
    if (o.given[7]) s.always_ride = v.always_ride;
    if (o.given[8]) s.mirror_world = v.mirror_world;
    for (float* f : {&s.ambient_scale, &s.damage_scale, &s.health_scale, &s.ghost_health_scale, &s.vacuum_strength})
        *f = finiteOr1(*f);
    s.ambient_scale = std::max(s.ambient_scale, 0.0f);
    // A negative strength would make hookVacuumDrain add health to the ghost.
    s.vacuum_strength = std::max(s.vacuum_strength, 0.0f);
    return s;
}

// Zero and negative health pass unchanged, so the dead stay dead, and a living value never falls
// below 1. With f = 1.5, 5 becomes 7.5 and rounds to 8; with f = 0.1, 3 becomes 0.3 and is kept at
// 1.
s32 scaleHealthUp(s32 v, float f, s32 cap) {
    if (v <= 0) return v;
    const double c = std::round(static_cast<double>(f * static_cast<float>(v)));
    if (c > cap) return cap;
    return c >= 2 ? static_cast<s32>(c) : 1;
}

// The inverse of scaleHealthUp, apart from rounding and caps: 8 at f = 1.5 gives 5.33 and so 5. A
// positive value stays between 1 and 0x7FFF. Division by a zero factor gives infinity and ends at
// the upper limit, as does a NaN result.
s32 scaleHealthDown(s32 v, float f) {
    if (v <= 0) return v;
    const double c = std::round(static_cast<double>(static_cast<float>(v) / f));
    if (!(c >= 1)) return c != c ? 0x7FFF : 1;
    return c > 0x7FFF ? 0x7FFF : static_cast<s32>(c);
}

// A known hero is updated in place. A new one takes the next of four slots in turn, so the fifth
// address replaces the first.
void rememberHeroHealthFactor(u32 hero, float f) {
    for (int i = 0; i < 4; i++)
        if (gT.heroAddr[i] == hero) {
            gT.heroFactor[i] = f;
            return;
        }
    const u32 i = gT.heroNext++ % 4;
    gT.heroAddr[i] = hero;
    gT.heroFactor[i] = f;
}

float heroHealthFactor(u32 hero) {
    // The test for a non-zero hero keeps address 0 from matching an empty slot.
    for (int i = 0; i < 4; i++)
        if (gT.heroAddr[i] == hero && hero) return gT.heroFactor[i];
    return 1.0f;
}

// Only factors other than 1 occupy a slot. A neutral factor frees the slot of a known object, so
// an address used again for another ghost does not inherit the old factor.
void rememberGhostFactor(u32 object, float f) {
    int at = -1;
    for (int i = 0; i < 64; i++)
        if (gT.ghostAddr[i] == object && object) at = i;
    if (at < 0 && neutral(f)) return;
    if (at < 0)
        for (int i = 63; i >= 0 && at < 0; i--)
            if (gT.ghostAddr[i] == 0) at = i;
    // With all 64 slots taken, the oldest position in the rotation is overwritten, and that ghost
    // then reads as factor 1.
    if (at < 0) at = static_cast<int>(gT.ghostNext++ % 64);
    gT.ghostAddr[at] = neutral(f) ? 0 : object;
    gT.ghostFactor[at] = f;
}

// Empty slots hold factor 0, so without the test for a non-zero object a null would return 0
// instead of 1.
float ghostFactor(u32 object) {
    for (int i = 0; i < 64; i++)
        if (gT.ghostAddr[i] == object && object) return gT.ghostFactor[i];
    return 1.0f;
}

// Allocated once in guest memory, since the game needs a guest address. The eight bytes hold the
// seven letters and the terminator.
u32 nothingString() {
    static const u32 s = [] {
        const u32 a = hleAlloc(8, 4);
        const char text[] = "nothing";
        for (u32 i = 0; i < sizeof text; i++) wr8(a + i, static_cast<u8>(text[i]));
        return a;
    }();
    return s;
}

bool isHeartItemType(u32 type) { return type == 205 || type == 206; }

bool isHeartItemName(const std::string& n) {
    for (const char* h : {"sheart", "mheart", "lheart", "move_sheart", "move_mheart", "move_lheart"})
        if (n == h) return true;
    return false;
}

// For logs: the link register, then up to six return addresses from the guest stack. Each frame
// begins with a pointer to its caller's frame, and the return address is saved at +4 there. The
// walk stops at the first pointer outside guest data.
std::string guestCallChain(const Ctx& c) {
    char buf[161];
    int len = std::snprintf(buf, sizeof buf, "%08X", c.lr);
    u32 frame = c.r[1];
    for (int i = 0; i < 6 && len < 160; i++) {
        if (!dataPtr(frame)) break;
        frame = rd32(frame);
        if (!dataPtr(frame)) break;
        len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), " %08X", rd32(frame + 4));
    }
    return std::string(buf, static_cast<size_t>(std::min(len, 160)));
}

// The base is 0.2 under the European hidden rules or with darkness everywhere, else 1. A European
// release with those rules in force stays at 1, whatever the darkness setting. With darkness on
// elsewhere and an ambient scale of 1.5 the result is 0.3.
float roomAmbientFactor() {
    const GameplaySettings s = gameplaySettings();
    const bool rule = europeanHiddenRulesInForce();
    float base = rule || s.pal_darkness_everywhere ? 0.2f : 1.0f;
    if (isEuropean() && rule) base = 1.0f;
    return base * s.ambient_scale;
}

// Limited to four map numbers and to a hero with health left. If the map number has no address in
// this release, the map counts as 0 and the answer is false.
bool alwaysRideAllowed(u32 hero) {
    const u32 mapAt = VA(kMapNo);
    const u32 map = mapAt ? rd32(mapAt) : 0;
    if (map != 2 && map != 9 && map != 10 && map != 11) return false;
    return dataPtr(hero) && s16At(hero + 0xFC) > 0;
}

// ---- Hooks ----

namespace {
// The rest of a chained hook: the inner layers and the game's function, or only the game's function
// when a test calls the hook directly.
void runInner(Ctx& c, const HookCall* call, const char* symbol) {
    if (call)
        call->next(c);
    else
        callOriginal(c, symbol);
}
} // namespace

namespace {
// r4 carries the new health, not the damage, so the hit is the difference from the health still
// stored in the hero. Both changes rewrite r4 before the inner layers and the game's function run.
void hookDamageStep(Ctx& c, const HookCall* call) {
    static const u32 handler = guestSymbol("fn_800AEEA8");
    const u32 span = isJapanese() ? 0x26AC : 0x2884;
    const u32 hero = c.r[3];
    // Only calls returning into the hero message handler are scaled. The unsigned difference also
    // rejects callers below the handler, because it wraps to a huge number.
    if (c.lr - handler < span || !dataPtr(hero)) {
        runInner(c, call, "fn_800B9488");
        return;
    }
    const s32 h = s16At(hero + 0xFC);
    if (isJapanese() && hiddenKorvathFlag() && rulesFor(activeRulesRelease(), true).doubleDamage) {
        const s32 n = static_cast<s16>(c.r[4] & 0xFFFF);
        if (n < h) {
            // Takes the loss a second time: from health 20 to 15 the result is 2 * 15 - 20 = 10.
            c.r[4] = static_cast<u32>(2 * n - h) & 0xFFFF;
            if (firstTime(gT.jpDouble))
                log("[gameplay] (%s Hidden Korvath rules on the Japanese game) damage x2", releaseName(activeRulesRelease()));
        }
    }
    const float x = gameplaySettings().damage_scale;
    if (!neutral(x)) {
        const s32 n = static_cast<s16>(c.r[4] & 0xFFFF);
        const s32 d = h - n;
        // An unchanged or higher health is no hit, so healing is not scaled.
        if (d > 0) {
            // Clamped to the game's 16-bit health: a huge multiplier kills, never wraps into a heal.
            double l = std::round(static_cast<double>(static_cast<float>(d) * x));
            // A hit still costs at least one point when a small multiplier rounds it to 0; only a
            // multiplier of 0 removes damage. With health 20, new health 15 and x = 1.5, the loss
            // of 7.5 rounds to 8 and leaves 12.
            if (x > 0 && l == 0) l = 1;
            const s32 now = static_cast<s32>(std::clamp(static_cast<double>(h) - l, -32768.0, 32767.0));
            c.r[4] = static_cast<u32>(now) & 0xFFFF;
            if (firstTime(gT.damage))
                log("[gameplay] damage x%.2f: hit %d -> %d", static_cast<double>(x), d, static_cast<s32>(h - now));
        }
    }
    runInner(c, call, "fn_800B9488");
}
} // namespace

void hookDamage(Ctx& c) { hookDamageStep(c, nullptr); }
void gameplayDamageLayer(Ctx& c, const HookCall& call) { hookDamageStep(c, &call); }

// Wraps the hero's message handler so that the game works with scaled health while its record
// keeps unscaled values. Messages 14 and 15 are scaled up on the way in, 21 sees health scaled
// down, and after 59 the record is divided by the hero's factor. Registers are copied first
// because the original may overwrite them.
void gameplayHeroMessage(Ctx& c) {
    const u32 hero = c.r[3], msg = c.r[4], data = c.r[5];
    // The test reads only the marker and not the setting. r3 = 1 is the result handed back in
    // place of the original's.
    if (msg == 13 && dataPtr(data) && rd32(data + 0x44) == kHealMarker) {
        if (firstTime(gT.heal)) log("[gameplay] hearts disabled: heart heals nothing");
        c.r[3] = 1;
        return;
    }
    if (!dataPtr(hero)) {
        callOriginal(c, "fn_800AEEA8");
        return;
    }
    const float f = heroHealthFactor(hero);
    if (!neutral(f)) {
        if ((msg == 14 || msg == 15) && dataPtr(data)) {
            const u32 at = data + (msg == 14 ? 0x48 : 0x4C);
            const s32 v = static_cast<s32>(rd32(at));
            if (v <= 0) {
                callOriginal(c, "fn_800AEEA8");
                return;
            }
            const s32 scaled = scaleHealthUp(v, f, 999);
            if (firstTime(gT.scripted))
                log("[gameplay] health x%.2f: scripted %s %d -> %d", static_cast<double>(f),
                    msg == 14 ? "health" : "maximum", v, scaled);
            wr32(at, static_cast<u32>(scaled));
            // The message block belongs to the caller, so its value is put back once the original
            // has used it; otherwise reading the block again would scale it twice.
            OnExit back([at, v] { wr32(at, static_cast<u32>(v)); });
            callOriginal(c, "fn_800AEEA8");
            return;
        }
        if (msg == 21) {
            const s32 h = s16At(hero + 0xFC);
            // The original sees unscaled health for this message only. The saved value is written
            // back afterwards, replacing anything the call stored there.
            setS16(hero + 0xFC, scaleHealthDown(h, f));
            OnExit back([hero, h] { setS16(hero + 0xFC, h); });
            callOriginal(c, "fn_800AEEA8");
            return;
        }
    }
    callOriginal(c, "fn_800AEEA8");
    if (msg != 59) return;
    // The record was filled by the original call just made, so the division must come after it.
    // hookHeroRestored multiplies these values again.
    const u32 r = rd32(hero + 0x79C);
    if (!dataPtr(r)) return;
    if (!neutral(f)) {
        setS16(r, scaleHealthDown(s16At(r), f));
        setS16(r + 2, scaleHealthDown(s16At(r + 2), f));
    }
    if (gameplayLog())
        log("[gameplay] Tamro %08X leaves: hp %d max %d (x%.2f) -> record %08X hp %d max %d", hero, s16At(hero + 0xFC),
            s16At(hero + 0xFFC), static_cast<double>(f), r, s16At(r), s16At(r + 2));
}

// Scales after the original has set the starting maximum, then fills current health to it: a
// maximum of 100 at factor 2 starts at 200 of 200, with 999 as the limit.
void hookHeroCreated(Ctx& c) {
    const u32 hero = c.r[3];
    callOriginal(c, "fn_800AD5AC");
    if (!dataPtr(hero)) return;
    const float f = gameplaySettings().health_scale;
    // Remembered even when neutral, so that an old factor for the same address does not survive.
    rememberHeroHealthFactor(hero, f);
    if (neutral(f)) return;
    const s32 m = scaleHealthUp(s16At(hero + 0xFFC), f, 999);
    setS16(hero + 0xFFC, m);
    setS16(hero + 0xFC, m);
    if (firstTime(gT.starts)) log("[gameplay] health x%.2f: Tamro starts with %d", static_cast<double>(f), m);
}

// Recomputes both values from the record and not from the actor, so the factor is applied to
// unscaled numbers once. The record itself is left unchanged.
void hookHeroRestored(Ctx& c) {
    const u32 hero = c.r[3];
    callOriginal(c, "fn_800AE1A4");
    if (!dataPtr(hero)) return;
    const float f = gameplaySettings().health_scale;
    rememberHeroHealthFactor(hero, f);
    const u32 r = rd32(hero + 0x79C);
    const bool rec = dataPtr(r);
    if (!neutral(f) && rec) {
        const s32 rh = s16At(r), rm = s16At(r + 2);
        const s32 g = scaleHealthUp(rm, f, 999);
        // A record with no health left restores to 1, and current health never exceeds the scaled
        // maximum.
        const s32 h = rh <= 0 ? 1 : std::min(g, scaleHealthUp(rh, f, 999));
        setS16(hero + 0xFFC, g);
        setS16(hero + 0xFC, h);
        static const u32 meter = VA(0x80188D04);
        // Called because health was changed after the original ran; callGuestSaved is used so that
        // the hook's own guest call stays apart from the registers of the game.
        if (meter) callGuestSaved(c, meter, {static_cast<u32>(h), 0, 0, 0});
        if (firstTime(gT.restored))
            log("[gameplay] health x%.2f: restored Tamro %d / %d (record %d / %d)", static_cast<double>(f), h, g, rh, rm);
    }
    if (gameplayLog())
        log("[gameplay] restore Tamro %08X hp %d max %d (x%.2f; record %08X hp %d max %d)", hero, s16At(hero + 0xFC),
            s16At(hero + 0xFFC), static_cast<double>(f), r, rec ? s16At(r) : 0, rec ? s16At(r + 2) : 0);
}

namespace {

// Returns -1 when the actor is no portrait ghost or the release lacks either function. Only the
// low byte of the first answer counts, as it is a guest boolean.
s32 portraitGhostIndex(Ctx& c, u32 actor) {
    static const u32 isPortrait = VA(0x800E9E48), index = VA(0x800553FC);
    if (!isPortrait || !index) return -1;
    const u32 type = rd32(actor + 0x3C);
    if ((callGuestSaved(c, isPortrait, {type}) & 0xFF) == 0) return -1;
    return static_cast<s32>(callGuestSaved(c, index, {type}));
}

} // namespace

namespace {
// Scales a ghost's health after messages 6 and 7, once the inner layers have run and the starting
// value is in the actor. The object, block and message are read beforehand, since the call may
// change the registers.
void hookGhostMessageStep(Ctx& c, const HookCall* call) {
    const u32 o = c.r[3];
    const u32 block = c.r[4];
    const u32 msg = dataPtr(block) ? rd32(block) : 0;
    if (!dataPtr(o)) {
        runInner(c, call, "fn_800C0F08");
        return;
    }
    const u32 actor = rd32(o + 0x808);
    inspectGhostAi(actor, msg, o, block);
    if (msg == 2) beamFlareCheck(actor);
    runInner(c, call, "fn_800C0F08");
    // Replaces the game's answer, so this must follow the inner call.
    if (msg == 21 && isHuntTarget(actor)) c.r[3] = 1;
    if (msg != 6 && msg != 7) return;
    if (!dataPtr(actor) || rd32(actor + 0x3C) == 0) return;
    const float f = gameplaySettings().ghost_health_scale;
    // Stored before the neutral test so that a factor of 1 clears an old entry for this address.
    // hookPortraitRecord uses the entry to undo the scaling.
    rememberGhostFactor(o, f);
    if (neutral(f)) return;
    const char* suffix = msg == 7 && portraitGhostIndex(c, actor) >= 0 ? " (portrait, HP from the record)" : "";
    const s32 hp = s16At(actor + 0xFC);
    if (hp <= 0) return;
    const s32 m = scaleHealthUp(hp, f, 0x7FFF);
    if (gameplayLog())
        log("[gameplay] ghost HP msg %u thought %08X actor %08X type %u%s: %d -> %d", msg, o, actor, rd32(actor + 0x3C),
            suffix, hp, m);
    // The scaled health goes to the actor and also to the copy at +0x89C of the object, so the two
    // agree.
    setS16(actor + 0xFC, m);
    wr32(o + 0x89C, static_cast<u32>(m));
    if (firstTime(gT.ghostHp)) log("[gameplay] ghost HP x%.2f: %d -> %d", static_cast<double>(f), hp, m);
}
} // namespace

void hookGhostMessage(Ctx& c) { hookGhostMessageStep(c, nullptr); }
void gameplayGhostMessageLayer(Ctx& c, const HookCall& call) { hookGhostMessageStep(c, &call); }

// Rewrites the record entry after the original with health divided by the ghost's factor. Storing
// scaled health would multiply it again at the next message 7.
void hookPortraitRecord(Ctx& c) {
    const u32 o = c.r[3];
    callOriginal(c, "fn_800C08DC");
    if (!dataPtr(o)) return;
    const float f = ghostFactor(o);
    if (neutral(f)) return;
    const u32 actor = rd32(o + 0x808);
    if (!dataPtr(actor)) return;
    const s32 i = portraitGhostIndex(c, actor);
    // The record has room for 23 entries here, matching portraitLogged; a larger index would write
    // past both.
    if (i < 0 || i > 22) return;
    static const u32 record = VA(kPortraitRecord);
    if (!record) return;
    // Entries are 16-bit and start after four bytes, so ghost 3 is at offset 10.
    const u32 at = record + 4 + 2 * static_cast<u32>(i);
    const s32 hp = s16At(actor + 0xFC);
    const s32 g = scaleHealthDown(hp, f);
    if (gameplayLog() && g != s16At(at) && g != gT.portraitLogged[i]) {
        log("[gameplay] portrait ghost %d HP %d (x%.2f) -> record %d", i, hp, static_cast<double>(f), g);
        gT.portraitLogged[i] = g;
    }
    setS16(at, g);
}

// Lets the game drain first, then replaces its one-point loss with the scaled one. The new health
// is taken from s + 0x98, while the ghost still supplies the value before the tick.
void hookVacuumDrain(Ctx& c) {
    const u32 s = c.r[3];
    const float x = gameplaySettings().vacuum_strength;
    const u32 ghost = dataPtr(s) ? rd32(s + 0x18) : 0;
    if (dataPtr(ghost)) logVacuumHold(ghost);
    if (!dataPtr(ghost) || neutral(x)) {
        runWithRealFlag(c, "fn_80081BCC");
        return;
    }
    const s32 before = s16At(ghost + 0xFC);
    runWithRealFlag(c, "fn_80081BCC");
    const s32 after = s16At(s + 0x98);
    // Only a tick that took exactly one point is rescaled; any other outcome keeps the game's
    // value.
    if (before <= 0 || after != before - 1) return;
    if (ghost != gT.lastDrained) {
        gT.lastDrained = ghost;
        gT.carry = 0;
    }
    // Whole points are removed and the fraction is carried on. At x = 1.5 the ticks take 1, 2, 1,
    // 2; at 0.25 three ticks take nothing and the fourth takes 1.
    const float acc = gT.carry + x;
    const float m = std::trunc(acc);
    gT.carry = acc - m;
    const s32 now = static_cast<s32>(std::max(0.0f, static_cast<float>(before) - m));
    setS16(s + 0x98, now);
    if (firstTime(gT.vacuum))
        log("[gameplay] vacuum x%.2f: drain tick removes %d (ghost HP %d)", static_cast<double>(x), static_cast<s32>(m), before);
    if (gameplayLog()) log("[gameplay] vacuum x%.2f: ghost %08X HP %d -> %d", static_cast<double>(x), ghost, before, now);
}

// The output address comes from r6 before the call, which may overwrite that register. Only the
// returned pointer is exchanged, so the string in the game's table stays as it was.
void hookTableValue(Ctx& c) {
    const u32 out = c.r[6];
    callOriginal(c, "getValue__Q24Mirl8ToolDataCFiPCcPPCc");
    if (!heartTables() || !gameplaySettings().no_heart_drops || !dataPtr(out)) return;
    const u32 str = rd32(out);
    if (!dataPtr(str)) return;
    std::string name;
    // Sixteen characters are enough, as the longest heart name has eleven; a longer string is cut
    // and matches none.
    for (u32 i = 0; i < 16; i++) {
        const u8 ch = static_cast<u8>(rd8(str + i));
        if (!ch) break;
        name += static_cast<char>(ch);
    }
    if (!isHeartItemName(name)) return;
    wr32(out, nothingString());
    if (firstTime(gT.tableItem)) log("[gameplay] hearts disabled: table item %s -> nothing", name.c_str());
}

void hookItemSpawn(Ctx& c) {
    const u32 type = c.r[3];
    if (isHeartItemType(type) && gameplaySettings().no_heart_drops) {
        if (heartLog()) log("[hearts] blocked item spawn type %u: %s", type, guestCallChain(c).c_str());
        if (firstTime(gT.spawn)) log("[gameplay] hearts disabled: heart item (type %u) not spawned", type);
        // Returns -1 to the caller without running the original, so no item is spawned.
        c.r[3] = 0xFFFFFFFFu;
        return;
    }
    callOriginal(c, "fn_800E8904");
}

// Refuses hearts placed by the map, recognized by a return address inside the placement function.
// Heart creation from elsewhere still goes through, because the spawn hook and the marker deal
// with those.
void hookEnemyCreate(Ctx& c) {
    const u32 type = c.r[4];
    const bool block = gameplaySettings().no_heart_drops;
    if (isHeartItemType(type) && (heartLog() || block)) {
        static const u32 placer = guestSymbol("vt_0C__Q24Mirl9EnManagerFP11ToolDataRef");
        const bool placement = c.lr - placer < 0x3BC;
        if (heartLog())
            log("[hearts] create type %u (%s)%s: %s", type, placement ? "map placement" : "pool",
                block ? (placement ? ", refused" : ", NOT through fn_800E8904") : "", guestCallChain(c).c_str());
        if (placement && block) {
            if (firstTime(gT.mapHeart)) log("[gameplay] hearts disabled: map-placed heart not created");
            // The caller receives a null object in place of the heart.
            c.r[3] = 0;
            return;
        }
    }
    callOriginal(c, "fn_800E58D4__Q24Mirl9EnManagerFUlPQ24Mirl8ToolDatal");
}

// The last barrier, for hearts that were set up despite the other hooks. The marker is written
// after the original so that its setup cannot overwrite it.
void hookHeartSetup(Ctx& c) {
    const u32 item = c.r[3];
    callOriginal(c, "fn_800D1458");
    if (!gameplaySettings().no_heart_drops || !dataPtr(item)) return;
    wr32(item + 0x238, kHealMarker);
    log("[gameplay] hearts disabled, but a heart item was set up (%08X): it heals nothing", item);
}

namespace testing {
// Forgets the remembered factors, the drain carry and the log-once flags; the environment switches
// cached in function statics stay as first read.
void resetGameplay() { gT = Tables{}; }
} // namespace testing

HOOK_LAYER(gameplayDamageLayer, "fn_800B9488", kLayerGameplay);
HLE_AS(hookHeroCreated, "fn_800AD5AC");
HLE_AS(hookHeroRestored, "fn_800AE1A4");
HOOK_LAYER(gameplayGhostMessageLayer, "fn_800C0F08", kLayerGameplay);
HLE_AS(hookPortraitRecord, "fn_800C08DC");
HLE_AS(hookVacuumDrain, "fn_80081BCC");
HLE_AS(hookTableValue, "getValue__Q24Mirl8ToolDataCFiPCcPPCc");
HLE_AS(hookItemSpawn, "fn_800E8904");
HLE_AS(hookEnemyCreate, "fn_800E58D4__Q24Mirl9EnManagerFUlPQ24Mirl8ToolDatal");
HLE_AS(hookHeartSetup, "fn_800D1458");

} // namespace recomp
