// Playful world options: ghost size and colours, disco, voice pitch, moon gravity and confetti.
#include "recomp/patches/silly_world.h"

#include "port/settings/settings.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/log.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_env.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"
#include "recomp/unused2/restored.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace recomp {

namespace {

// Bends the game's look and physics by wrapping its functions and by offering colour helpers to
// the lighting code. The hooks scale gravity values or a ghost's view matrix around the original
// call, while the tint functions derive a hue from the actor and, with disco on, from a frame
// count that sillyWorldFrame advances. tintGhostColor also remembers its actor, which
// ghostTintLight relies on later. Small guest buffers are allocated on demand, and where none can
// be had the option is skipped.
constexpr u32 kActorCount = 0x804D8750;
constexpr u32 kActorTable = 0x803D48A0;
constexpr u32 kTypeTable = 0x8033B590;
// Bounds the type index; a type record is 28 bytes, with flags at +8 and a name pointer at +24.
constexpr u32 kTypeCount = 382;
constexpr u32 kViewMatrixCopy = 0x803CFAB0;

port::SillyWorldSettings& sw() { return port::settings().silly_world; }

// Guest threads only.
u32 gFrame = 0;
// The actor last given to tintGhostColor, tinted or not; ghostTintLight gets no actor of its own
// and uses this one.
u32 gCurrentGhost = 0;
u32 gCalcViews = 0, gGhostViews = 0, gScaledViews = 0, gTints = 0, gTinted = 0;
u32 gCoinCalls = 0, gFallCalls = 0;

// The index passed to buffer() follows the order of the fields, matrix 0 to treasure 4. A set
// tried flag means that the allocation is not attempted again, even if it failed.
struct Buffers {
    u32 matrix = 0, ambient = 0, confetti = 0, fx = 0, treasure = 0;
    bool tried[5] = {};
};
Buffers gBuffers;

// One of the feature's guest buffers, allocated at its first use and kept; 0 when none was had.
u32 buffer(u32& slot, int index, u32 size) {
    if (!gBuffers.tried[index]) {
        gBuffers.tried[index] = true;
        slot = unused2::allocExtraGuestMemory(size, 32);
    }
    return slot;
}

struct FxItem {
    u32 frame, effect;
};
struct TreasureItem {
    u32 frame;
    float dx, dz;
};
struct Schedules {
    bool read = false;
    std::vector<FxItem> fx;
    std::vector<TreasureItem> treasure;
};
Schedules gSchedules;

bool logOn() {
    static const bool on = env::number(env::get("TK_SW_LOG")).value_or(0) != 0;
    return on;
}
bool soundLogOn() {
    static const bool on = env::number(env::get("TK_SW_SE_LOG")).value_or(0) != 0;
    return on;
}

void readSchedules() {
    if (gSchedules.read) return;
    gSchedules.read = true;
    for (const env::ScheduleItem& s : env::schedule(env::get("TK_SW_FX"))) {
        char* end = nullptr;
        const unsigned long effect = std::strtoul(s.value.c_str(), &end, 10);
        // A value without leading digits leaves end at its start and is dropped.
        if (end != s.value.c_str()) gSchedules.fx.push_back({s.frame, static_cast<u32>(std::min(effect, 0xFFFFFFFFul))});
    }
    for (const env::ScheduleItem& s : env::schedule(env::get("TK_SW_TREASURE"))) {
        // The second number is optional: "50" gives dx 50 and keeps dz at -350, while "50:-100"
        // sets both.
        TreasureItem t{s.frame, 0, -350};
        if (std::sscanf(s.value.c_str(), "%f:%f", &t.dx, &t.dz) >= 1) gSchedules.treasure.push_back(t);
    }
}

// Scrambles the bits with wrapping 32-bit arithmetic, so that close inputs give unrelated results
// while equal inputs keep giving the same one.
u32 mix(u32 x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Cuts off the fraction and caps at 255. Callers pass values that are not negative and add 0.5 to
// round: 99.6 + 0.5 gives 100.
u8 clampByte(double v) { return static_cast<u8>(std::min(255.0, std::trunc(v))); }

// The colour bytes at addr lie wholly in the guest window the tints may write.
bool colourRange(u32 addr, u32 size) { return guestRangeWithin(addr, size, 0x80000000u, 0x84000000ull); }

u32 heroActor(Ctx& c) {
    static const u32 fn = guestSymbol("fn_800E9750__Q24Mirl9EnManagerFl");
    const u32 hero = callGuestSaved(c, fn, {0});
    // The 0x50 bytes cover the position floats at 0x44 to 0x4C that the schedules read.
    return inMem1(hero) && mem1Range(hero, 0x50) ? hero : 0;
}

void effectStart(Ctx& c, u32 effect, u32 position, u32 parameters) {
    static const u32 fn = guestSymbol("fn_80164F5C");
    callGuestSaved(c, fn, {effect, position, parameters});
}

} // namespace

// ---- Classification and colours ----

u32 actorOfModel(u32 model) {
    // Searches the actor table for the first actor whose word at +4 is this model; 0 when none
    // matches. The count is capped at 128 so that a bad value cannot run the search far past the
    // table.
    static const u32 countAt = VA(kActorCount);
    static const u32 table = VA(kActorTable);
    if (!countAt || !table) return 0;
    const u32 n = std::min<u32>(rd32(countAt), 128);
    for (u32 i = 0; i < n; i++) {
        const u32 actor = rd32(table + 4 * i);
        if (inMem1(actor) && rd32(actor + 0x04) == model) return actor;
    }
    return 0;
}

bool isGhostType(u32 type) {
    static const u32 table = VA(kTypeTable);
    return table && type < kTypeCount && (rd16(table + 28 * type + 8) & 0x0008) != 0;
}

const char* actorTypeName(u32 type) {
    static const u32 table = VA(kTypeTable);
    // The returned pointer stays valid until the next call on the same thread, which reuses the
    // string.
    thread_local std::string name;
    if (!table || type >= kTypeCount) return "?";
    const u32 p = rd32(table + 28 * type + 24);
    if (!inMem1(p)) return "?";
    name.clear();
    for (u32 i = 0; i < 64 && inMem1(p + i); i++) {
        const char ch = static_cast<char>(rd8(p + i));
        if (ch == '\0') break;
        name += ch;
    }
    return name.c_str();
}

float ghostSizeFor(u32 actor) {
    const float s = std::clamp(sw().ghost_size.load(), 0.5f, 3.0f);
    // The default size leaves before the actor's type is read; callers take exactly 1.0 as "do not
    // scale".
    if (s == 1.0f || !inMem1(actor)) return 1.0f;
    const u32 type = rd32(actor + 0x3C);
    if (!isGhostType(type)) return 1.0f;
    // With target setting 1, just the types whose name contains "osme" are resized.
    if (sw().ghost_size_targets == 1 && !std::strstr(actorTypeName(type), "osme")) return 1.0f;
    return s;
}

bool shouldTintGhost(u32 actor) {
    return inMem1(actor) && (sw().ghost_color_shuffle || sw().disco) && isGhostType(rd32(actor + 0x3C));
}

float ghostHue(u32 actor) {
    const u32 type = rd32(actor + 0x3C);
    // Hashing type and address gives an actor the same hue on every frame. The low 16 bits divided
    // by 65536 stay below 1: 0x8000 gives 0.5.
    return static_cast<float>(mix(type ^ (actor * 0x9E3779B1u)) & 0xFFFF) / 65536.0f;
}

// One turn of the colour wheel takes 300 frames at speed 1 and 60 at speed 5. The value keeps
// growing; hueToRgb uses its fraction.
float discoPhase() { return static_cast<float>(gFrame) / 300.0f * std::clamp(sw().disco_speed.load(), 0.1f, 5.0f); }

float ghostHueNow(u32 actor) { return ghostHue(actor) + (sw().disco ? discoPhase() : 0.0f); }

void hueToRgb(float h, float out[3]) {
    // Maps the fraction of h to six sectors, each channel being a clamped ramp: h = 0 gives 1, 0,
    // 0 (red), and h = 1/3 gives x = 2 and 0, 1, 0 (green).
    const float x = (h - std::floor(h)) * 6.0f;
    out[0] = std::clamp(std::fabs(x - 3.0f) - 1.0f, 0.0f, 1.0f);
    out[1] = std::clamp(2.0f - std::fabs(x - 2.0f), 0.0f, 1.0f);
    out[2] = std::clamp(2.0f - std::fabs(x - 4.0f), 0.0f, 1.0f);
}

void tintGhostColor(u32 actor, u32 c) {
    // Set before the checks, so that a following actor that gets no tint replaces the previous
    // ghost.
    gCurrentGhost = actor;
    gTints++;
    if (!shouldTintGhost(actor) || !colourRange(c, 3)) return;
    float rgb[3];
    hueToRgb(ghostHueNow(actor), rgb);
    // The brightest channel carries the brightness over, so black stays black. With m = 100 a hue
    // channel of 0.5 gives 150 and a full one is capped at 255.
    const u32 m = std::max({rd8(c), rd8(c + 1), rd8(c + 2)});
    for (int i = 0; i < 3; i++) wr8(c + i, clampByte(m * rgb[i] * 3.0 + 0.5));
    gTinted++;
}

bool ghostShuffleColor(u32 actor, int out[3]) {
    if (!shouldTintGhost(actor)) return false;
    float rgb[3];
    hueToRgb(ghostHueNow(actor), rgb);
    // Keeps the channels between 40 and 255, so none goes fully dark.
    for (int i = 0; i < 3; i++) out[i] = static_cast<int>(std::lround(rgb[i] * 215.0 + 40.0));
    return true;
}

bool discoOn() { return sw().disco; }

void discoLightColor(float out[3]) {
    hueToRgb(discoPhase(), out);
    for (int i = 0; i < 3; i++) out[i] = out[i] * 0.92f + 0.08f;
}

float discoTint(u32 rgb) {
    if (!colourRange(rgb, 3)) return 0.0f;
    float h[3];
    hueToRgb(discoPhase(), h);
    // Averaged before the bytes are overwritten, and returned to the caller. An average of 100
    // becomes 200 in a full hue channel and 15 in an empty one.
    const float avg = static_cast<float>(rd8(rgb) + rd8(rgb + 1) + rd8(rgb + 2)) / 3.0f;
    for (int i = 0; i < 3; i++) wr8(rgb + i, clampByte(avg * (h[i] * 1.85 + 0.15) + 0.5));
    return avg;
}

namespace silly {

void tintAmbientColor(Ctx& c, u32 actor) {
    if (!shouldTintGhost(actor)) return;
    const u32 buf = buffer(gBuffers.ambient, 1, 8);
    if (!buf) return;
    float rgb[3];
    hueToRgb(ghostHueNow(actor), rgb);
    // Channels run from 30 to 230, leaving some ambient light in each.
    for (int i = 0; i < 3; i++) wr8(buf + i, static_cast<u32>(std::lround(rgb[i] * 200.0 + 30.0)));
    wr8(buf + 3, 255);
    static const u32 setAmbient = guestSymbol("GXSetChanAmbColor");
    // 4 and 5 are GX's combined colour and alpha channels, GX_COLOR0A0 and GX_COLOR1A1.
    callGuestSaved(c, setAmbient, {4, buf});
    callGuestSaved(c, setAmbient, {5, buf});
}

void ghostTintLight(u8* rgba) {
    if (gCurrentGhost == 0 || drawClass() == 0 || !shouldTintGhost(gCurrentGhost)) return;
    const u32 m = std::max({rgba[0], rgba[1], rgba[2]});
    float rgb[3];
    hueToRgb(ghostHueNow(gCurrentGhost), rgb);
    // The factor runs from 0.2 to 1.5: a brightest channel of 100 gives between 20 and 150.
    for (int i = 0; i < 3; i++) rgba[i] = clampByte(m * (rgb[i] * 1.3 + 0.2) + 0.5);
}

void voicePitch(Ctx& c, u32 id, u32 h) {
    const u32 sound = inMem1(h) ? rd32(h) : 0;
    // Ignores the low byte and the bits above the low 20, so 0x2812 counts as a voice and 0x2912
    // does not.
    const bool voice = (id & 0xFFF00) == 0x2800;
    if (soundLogOn())
        log("[silly-se] f%u id %08X sound %08X%s", skip::frameCounter(), id, sound, voice ? " (Tamro voice)" : "");
    const float p = std::clamp(sw().tamro_voice_pitch.load(), 0.5f, 2.0f);
    // The sound must still carry this id; otherwise the handle refers to a different one, whose
    // pitch must not change.
    if (!inMem1(sound) || !voice || p == 1.0f || rd32(sound + 8) != id) return;
    static const u32 setPitch = guestSymbol("setPitch__8SNVSoundFfUlUc");
    callGuestSaved(c, setPitch, {sound, 0, 0}, {p});
}

} // namespace silly

float moonGravityScale() {
    if (!sw().moon_gravity) return 1.0f;
    return std::clamp(sw().moon_gravity_scale.load(), 0.05f, 1.0f);
}

void spawnConfetti(Ctx& c, u32 p) {
    if (!sw().confetti_coins || !colourRange(p, 12)) return;
    const u32 buf = buffer(gBuffers.confetti, 2, 16);
    if (!buf) return;
    // The buffer is shared by all confetti calls, so its contents are written anew each time.
    for (u32 i = 0; i < 16; i += 4) wr32(buf + i, 0);
    wrf(buf + 4, 1.0f);
    for (u32 effect : {62u, 64u, 66u, 68u}) effectStart(c, effect, p, buf);
    if (logOn()) log("[silly] confetti at %.0f,%.0f,%.0f", rdf(p), rdf(p + 4), rdf(p + 8));
}

// ---- Hooks ----

void hookCoinGrain(Ctx& c) {
    const float k = moonGravityScale();
    // Logs one call in 200; the counter moves just while logging is on. The range reaches past the
    // last word read, at 0x74.
    if (logOn() && gCoinCalls++ % 200 == 0 && mem1Range(c.r[5], 0x78)) {
        const u32 g = c.r[5];
        log("[silly] coin grain %08X pos %.0f,%.0f,%.0f vel %.2f,%.2f,%.2f state %u life %d", g, rdf(g + 0x20),
            rdf(g + 0x24), rdf(g + 0x28), rdf(g + 0x14), rdf(g + 0x18), rdf(g + 0x1C), rd32(g + 0x74),
            static_cast<s16>(rd16(g + 0x48)));
    }
    GuestWordGuard words;
    // The two floats lie at a fixed distance below r13, the small data base, and that distance
    // depends on the release.
    const u32 at = c.r[13] - (isEuropean() ? 0x16B0 : 0x16A8);
    if (k != 1.0f && mem1Range(at, 8)) {
        words.setFloat(at, rdf(at) * k);
        // Raises the second float as gravity falls, up to 0.9: k = 0.5 adds 0.085.
        words.setFloat(at + 4, std::min(0.9f, rdf(at + 4) + (1.0f - k) * 0.17f));
    }
    callOriginal(c, "fn_80157030");
}

void hookBillGrain(Ctx& c) {
    const float k = moonGravityScale();
    GuestWordGuard words;
    const u32 at = c.r[13] - (isEuropean() ? 0x196C : isJapanese() ? 0x1968 : 0x1964);
    // Bills feel half of the change: k = 0.5 scales by 0.75, and the factor stays above one half.
    if (k != 1.0f && mem1Range(at, 4)) words.setFloat(at, rdf(at) * (0.5f + 0.5f * k));
    callOriginal(c, "fn_8015066C");
}

void hookTreasureFall(Ctx& c) {
    const float k = moonGravityScale();
    const u32 state = c.r[3];
    if (logOn() && gFallCalls++ % 60 == 0 && mem1Range(state, 0x34)) {
        const u32 actor = rd32(state + 4);
        const u32 body = inMem1(actor) ? rd32(actor + 0x808) : 0;
        if (mem1Range(body, 0x74))
            log("[silly] item fall %08X type %s grav %.2f vel y %.2f pos y %.1f", body, actorTypeName(rd32(body + 0x3C)),
                rdf(state + 0x30), rdf(body + 0x70), rdf(body + 0x48));
    }
    GuestWordGuard words;
    // Changed before the original call, so that this step already works with the scaled value.
    if (k != 1.0f && mem1Range(state + 0x30, 4)) words.setFloat(state + 0x30, rdf(state + 0x30) * k);
    callOriginal(c, "fn_800CD1F4");
}

void hookCoinBurst(Ctx& c) {
    // Saved first because the original may overwrite the argument registers. The count is in r5
    // here and in r6 for bills; a low byte of 0 means no confetti.
    const u32 position = c.r[3], count = c.r[5];
    callOriginal(c, "fn_801589A8");
    if ((count & 0xFF) != 0) spawnConfetti(c, position);
}

void hookBillBurst(Ctx& c) {
    const u32 position = c.r[3], count = c.r[6];
    callOriginal(c, "fn_80151CC8");
    if ((count & 0xFF) != 0) spawnConfetti(c, position);
}

void hookGhostCalcView(Ctx& c) {
    gCalcViews++;
    const u32 model = c.r[3], view = c.r[4];
    if (!mem1Range(model, 0x20) || !mem1Range(view, 48)) {
        callOriginal(c, "fn_80059710");
        return;
    }
    const u32 actor = actorOfModel(model);
    if (actor) gGhostViews += isGhostType(rd32(actor + 0x3C));
    const float s = ghostSizeFor(actor);
    // At normal size, or without a buffer, the original runs with the caller's own matrix.
    const u32 buf = s == 1.0f ? 0 : buffer(gBuffers.matrix, 0, 48);
    if (!buf) {
        callOriginal(c, "fn_80059710");
        return;
    }
    gScaledViews++;
    u32 words[12];
    for (u32 i = 0; i < 12; i++) words[i] = rd32(view + 4 * i);
    // Every fourth word is the translation of a 3x4 row and is kept, so the ghost grows around its
    // own origin instead of moving in the view.
    for (u32 i = 0; i < 12; i++) wr32(buf + 4 * i, i % 4 == 3 ? words[i] : bits32(flt(words[i]) * s));
    // The scaled matrix is a separate copy; the caller's view matrix stays as it was.
    c.r[4] = buf;
    callOriginal(c, "fn_80059710");
    // Puts the unscaled view back into the global copy after the original ran, so that code
    // reading it later does not pick up the ghost's scale.
    static const u32 copyAt = VA(kViewMatrixCopy);
    if (copyAt && mem1Range(copyAt + 4, 48))
        for (u32 i = 0; i < 12; i++) wr32(copyAt + 4 + 4 * i, words[i]);
    // The model's own matrices, when their whole range lies in MEM1.
    const u32 data = rd32(model + 0x04), matrices = rd32(model + 0x1C);
    if (!mem1Range(data, 0x10) || !inMem1(matrices)) return;
    // The matrix count is the sum of two 16-bit counts, at 48 bytes a matrix; the product is
    // 64-bit for the range check.
    const u32 n = rd16(data + 0x0C) + rd16(data + 0x08);
    if (!mem1Range(matrices, u64{n} * 48)) return;
    for (u32 m = 0; m < n; m++)
        for (u32 row = 0; row < 3; row++)
            for (u32 col = 0; col < 3; col++) {
                // The column loop stops before the fourth float of a row, leaving the translation
                // alone.
                const u32 at = matrices + 48 * m + 16 * row + 4 * col;
                wrf(at, rdf(at) * s);
            }
}

// ---- Per game frame ----

void sillyWorldFrame(Ctx& c) {
    gFrame++;
    if (logOn() && gFrame % 60 == 0) {
        log("[silly] f%u calcView %u (ghosts %u, scaled %u), ghost lighting %u (tinted %u)", skip::frameCounter(),
            gCalcViews, gGhostViews, gScaledViews, gTints, gTinted);
        // Cleared after each report, so a line covers the calls since the previous one.
        gCalcViews = gGhostViews = gScaledViews = gTints = gTinted = 0;
    }
    readSchedules();
    const u32 now = skip::frameCounter();
    for (const FxItem& f : gSchedules.fx) {
        if (f.frame != now || f.effect > 141) continue;
        const u32 hero = heroActor(c);
        const u32 buf = buffer(gBuffers.fx, 3, 32);
        // Without a hero or a buffer the item is dropped: its frame number will have passed by the
        // next call.
        if (!hero || !buf) continue;
        // Position at +0, 100 above the hero and 350 towards negative z; the second vector starts
        // at +16, so +20 is its middle component.
        wrf(buf, rdf(hero + 0x44));
        wrf(buf + 4, rdf(hero + 0x48) + 100.0f);
        wrf(buf + 8, rdf(hero + 0x4C) - 350.0f);
        wrf(buf + 20, 1.0f);
        effectStart(c, f.effect, buf, buf + 16);
        log("[silly] f%u effect %u", now, f.effect);
    }
    for (const TreasureItem& t : gSchedules.treasure) {
        if (t.frame != now) continue;
        const u32 hero = heroActor(c);
        const u32 buf = buffer(gBuffers.treasure, 4, 32);
        if (!hero || !buf) continue;
        const float x = rdf(hero + 0x44) + t.dx, y = rdf(hero + 0x48) + 100.0f, z = rdf(hero + 0x4C) + t.dz;
        wrf(buf, x);
        wrf(buf + 4, y);
        wrf(buf + 8, z);
        wrf(buf + 16, 0.0f);
        wrf(buf + 20, 0.95f);
        wrf(buf + 24, 0.3f);
        static const u32 coinBurst = guestSymbol("fn_801589A8");
        static const u32 billBurst = guestSymbol("fn_80151CC8");
        static const u32 drop = guestSymbol("fn_800E8904");
        // Both bursts and the drop share the position at buf; the bursts also take the vector at
        // buf + 16, which is why it is filled first.
        callGuestSaved(c, coinBurst, {buf, buf + 16, 15, 30, 0}, {25.0});
        callGuestSaved(c, billBurst, {buf, buf + 16, 30, 9, 480}, {25.0});
        callGuestSaved(c, drop, {203, buf, 0});
        log("[silly] f%u treasure thrown at %.0f,%.0f,%.0f", now, x, y, z);
    }
}

HLE_AS(hookCoinGrain, "fn_80157030");
HLE_AS(hookBillGrain, "fn_8015066C");
HLE_AS(hookTreasureFall, "fn_800CD1F4");
HLE_AS(hookCoinBurst, "fn_801589A8");
HLE_AS(hookBillBurst, "fn_80151CC8");
HLE_AS(hookGhostCalcView, "fn_80059710");

namespace testing {
void resetSillyWorld() {
    gFrame = 0;
    gCurrentGhost = 0;
    gCalcViews = gGhostViews = gScaledViews = gTints = gTinted = 0;
    gCoinCalls = gFallCalls = 0;
    // Clears the read flag too, so the schedules are parsed again at the next frame. The guest
    // buffers are kept and reused.
    gSchedules = Schedules{};
}
} // namespace testing

} // namespace recomp
