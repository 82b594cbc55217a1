// Which particle resource each emitter was made from, the light-table row that names it, the moment
// lightning strikes, and a smoothed lit level per emitter that follows its particle count.
#include "recomp/world_lights/world_lights.h"

#include "recomp/enhanced_lighting/enhanced_lighting.h"
#include "recomp/enhanced_lighting/lighting_data.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/log.h"
#include "recomp/patches/patch_guest.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace recomp {

// Keeps the records that tie a guest emitter to a light, using hooks around three guest functions.
// One hook stores a resource's name and table row under its address, the next stores which
// resource an emitter was made from, and collectWorldLights follows the two maps in turn. The
// third stamps the frame of a lightning strike. emitterLitLevel then turns an emitter's particle
// count into a smoothed brightness, with one record per emitter in the same shared state.
const WorldLightKind kWorldLightKinds[35] = {
    {"candle_vio", 0, {0xC8, 0x82, 0xFF}, 340, 1.1f, 0.8f, 6, 150},
    {"candle", 0, {0xFF, 0xAC, 0x55}, 360, 1.2f, 0.8f, 6, 150},
    {"danro_fire", 1, {0xFF, 0x9B, 0x3C}, 760, 2.2f, 1, 30, 0},
    {"torch", 1, {0xFF, 0xA0, 0x41}, 600, 1.8f, 1, 10, 0},
    {"tc_s", 1, {0xFF, 0xA0, 0x41}, 600, 1.8f, 1, 10, 0},
    {"chandelier", 2, {0xFF, 0xCD, 0x8C}, 900, 1.6f, 0.15f, 0, 0},
    {"shanyb", 2, {0xFF, 0xCD, 0x8C}, 900, 1.6f, 0.15f, 0, 0},
    {"m_light1_y", 2, {0xFF, 0xDC, 0x78}, 500, 1.2f, 0.1f, 0, 0},
    {"m_light1_r", 2, {0xFF, 0x50, 0x46}, 500, 1.2f, 0.1f, 0, 0},
    {"m_light1_b", 2, {0x5A, 0x8C, 0xFF}, 500, 1.2f, 0.1f, 0, 0},
    {"elemh_fire", 3, {0xFF, 0x96, 0x37}, 620, 1, 0.7f, 0, 400},
    {"elemh_wat", 3, {0x46, 0x8C, 0xFF}, 420, 0.35f, 0.2f, 0, 400},
    {"elemh_ice", 3, {0x96, 0xE6, 0xFF}, 420, 0.35f, 0.2f, 0, 400},
    {"fireball", 4, {0xFF, 0x6E, 0x1E}, 450, 1.4f, 0.8f, 0, 0},
    {"firehit", 4, {0xFF, 0x78, 0x28}, 420, 1.6f, 0.9f, 0, 0},
    {"grk_fire", 4, {0xFF, 0x64, 0x19}, 600, 1.8f, 0.9f, 0, 300},
    {"tm_eledmg_f", 4, {0xFF, 0x6E, 0x1E}, 380, 1.2f, 0.9f, 40, 0},
    {"kobk_el_fire", 4, {0xFF, 0x6E, 0x1E}, 450, 1.3f, 0.9f, 0, 0},
    {"kaen_hinoko", 4, {0xFF, 0x78, 0x28}, 300, 0.6f, 1, 0, 200},
    {"iceball", 4, {0x96, 0xE6, 0xFF}, 350, 0.5f, 0.2f, 0, 0},
    {"kira_gold", 6, {0xFF, 0xCD, 0x46}, 200, 0.45f, 0.5f, 0, 120},
    {"kira_ruby", 6, {0xFF, 0x32, 0x46}, 200, 0.45f, 0.5f, 0, 120},
    {"kira_rdia", 6, {0xFF, 0x3C, 0x5A}, 200, 0.45f, 0.5f, 0, 120},
    {"kira_sapphire", 6, {0x3C, 0x6E, 0xFF}, 200, 0.45f, 0.5f, 0, 120},
    {"kira_emerald", 6, {0x32, 0xE6, 0x6E}, 200, 0.45f, 0.5f, 0, 120},
    {"kira_", 6, {0xEB, 0xF0, 0xFF}, 200, 0.4f, 0.5f, 0, 120},
    {"coin_ef", 6, {0xFF, 0xCD, 0x46}, 180, 0.4f, 0.5f, 0, 120},
    {"key_kira", 6, {0xFF, 0xE1, 0x78}, 220, 0.5f, 0.4f, 0, 0},
    {"bkey_y", 6, {0xFF, 0xE1, 0x5A}, 260, 0.6f, 0.3f, 0, 120},
    {"bkey_b", 6, {0x50, 0x8C, 0xFF}, 260, 0.6f, 0.3f, 0, 120},
    {"bkey_g", 6, {0x50, 0xE6, 0x78}, 260, 0.6f, 0.3f, 0, 120},
    {"bkey_p", 6, {0xE6, 0x6E, 0xFF}, 260, 0.6f, 0.3f, 0, 120},
    {"bosm_", 6, {0xD2, 0xEB, 0xFF}, 300, 0.6f, 0.3f, 0, 150},
    {"dancer_kira", 6, {0xFF, 0xB4, 0xF0}, 250, 0.4f, 0.4f, 0, 150},
    {"takarabako", 6, {0xFF, 0xD7, 0x6E}, 300, 0.6f, 0.4f, 0, 0},
};

namespace {
// Other files' static initialisers reach the state: it is built on first use.
WorldLightState& state() {
    static WorldLightState s;
    return s;
}

// Runs at program start and again after a reset, which puts these three back to their defaults.
void readSwitches() {
    state().logLevel = worldLightLogLevel();
    state().forced = envFlag("TK_WORLD_LIGHTS");
    state().ab = envFlag("TK_WORLD_LIGHT_AB");
}

[[maybe_unused]] const bool gRegistered = [] {
    readSwitches();
    registerHle(&gRegistered, lighting::kResourceGetter, &particleResourceHook);
    registerHle(&gRegistered, lighting::kEmitterCreate, &emitterCreateHook);
    registerHle(&gRegistered, lighting::kLightning, &lightningHook);
    return true;
}();
} // namespace

WorldLightState& worldLightState() { return state(); }

// Unset, empty or non-numeric text all give 0, which is no logging.
int worldLightLogLevel() {
    const char* v = std::getenv("TK_WORLD_LIGHT_LOG");
    return v && *v ? std::atoi(v) : 0;
}

// The first row whose name begins the base name wins, so the table's order matters: "candle_vio"
// must stand before "candle", and the longer "kira_" names before plain "kira_". The pointer leads
// into the constant table, and merging compares these pointers to tell rows apart.
const WorldLightKind* lightKindFor(const std::string& base) {
    for (const WorldLightKind& row : kWorldLightKinds)
        if (base.starts_with(row.name)) return &row;
    return nullptr;
}

// The text belongs to the stored entry, so use or copy it before that resource is recorded again.
const char* emitterName(u32 emitter) {
    auto e = state().emitters.find(emitter);
    if (e == state().emitters.end()) return "?";
    auto r = state().resources.find(e->second);
    return r == state().resources.end() ? "?" : r->second.name.c_str();
}

void logWorldLightResource(const char* name, u32 address) {
    if (name && state().logLevel >= 2 && std::strstr(name, "info"))
        log("[worldlight] resource %s -> %08X\n", name, address);
}

void particleResourceHook(Ctx& ctx) {
    // Read before the original runs, since the call may overwrite its argument registers and
    // leaves its result in r3.
    const u32 nameAddr = ctx.r[5];
    callOriginal(ctx, lighting::kResourceGetter);
    const u32 result = ctx.r[3];
    if (!isGuestPointer(nameAddr) || !isGuestPointer(result)) return;
    std::string name;
    // Stops at 64 characters even if no terminator turns up, so a damaged name cannot run on
    // through memory.
    for (u32 i = 0; i < 64; i++) {
        const char ch = static_cast<char>(rd8(nameAddr + i));
        if (!ch) break;
        name += ch;
    }
    logWorldLightResource(name.c_str(), result);
    if (name.size() < 5 || !name.ends_with(".pcr")) return;
    // Strips the extension and any folders: "a/b/torch01.pcr" becomes "torch01", which matches the
    // "torch" row.
    std::string base = name.substr(0, name.size() - 4);
    if (const size_t slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    const WorldLightKind* row = lightKindFor(base);
    // An address used again takes the new name. Entries without a row are kept too, so that the
    // log can still name their emitters. The row is looked up beforehand because base is moved
    // away here.
    state().resources[result] = ResourceEntry{std::move(base), row};
}

void emitterCreateHook(Ctx& ctx) {
    const u32 sp = ctx.r[1], resource = ctx.r[4], lr = ctx.lr;
    callOriginal(ctx, lighting::kEmitterCreate);
    const u32 emitter = ctx.r[3];
    if (!isGuestPointer(emitter)) return;
    state().emitters[emitter] = resource;
    // A new emitter may get the address of an old one and must not inherit its peak and level.
    state().glow.erase(emitter);
    if (state().logLevel >= 3) {
        u32 ret[3] = {};
        // Follows the PowerPC back chain: the first word of a frame points to the caller's frame,
        // and the return address is saved 4 bytes into that one. A bad pointer ends the trace and
        // leaves the rest 0.
        u32 frame = sp;
        for (int i = 0; i < 3; i++) {
            if (!isGuestPointer(frame)) break;
            frame = rd32(frame);
            if (!isGuestPointer(frame)) break;
            ret[i] = rd32(frame + 4);
        }
        log("[worldlight] create emitter %08X %s lr %08X<%08X<%08X<%08X\n", emitter, emitterName(emitter), lr, ret[0],
            ret[1], ret[2]);
    }
}

void lightningHook(Ctx& ctx) {
    const u32 entry = ctx.r[3];
    callOriginal(ctx, lighting::kLightning);
    if (!isGuestPointer(entry)) return;
    // collectWorldLights raises the frame before it compares, so the next pass sees an age of 1.
    state().lightningFrame = state().frame;
    if (state().logLevel >= 1)
        log("[worldlight] f%u lightning strike (thunder entry %08X)\n", state().frame, entry);
}

s32 emitterParticleCount(u32 emitter) {
    // Two damaged counts may sum past the signed range: the sum is taken wide and held at its ends.
    const s64 n = s64{static_cast<s32>(rd32(emitter + 116))} + s64{static_cast<s32>(rd32(emitter + 176))};
    return static_cast<s32>(std::clamp<s64>(n, INT32_MIN, INT32_MAX));
}

float emitterLitLevel(u32 emitter, u16 flags) {
    EmitterGlow& g = state().glow[emitter];
    // Marks the record as used, which spares it from the regular clearing in collectWorldLights.
    g.lastPass = state().passes;
    const s32 n = emitterParticleCount(emitter);
    const float P = static_cast<float>(std::max(n, 0));
    const u32 owner = rd32(emitter + 196);
    bool emitting = (flags & 0x02) != 0;
    // The owner's state counts only if the owner points back at this emitter; otherwise the flag
    // alone decides.
    if (isGuestPointer(owner) && rd32(owner + 48) == emitter) {
        const u32 state = rd8(owner + 16);
        emitting = emitting && state >= 1 && state <= 3;
    }
    // The peak sinks by 0.1% a pass, so one early burst does not dim the light for good. It is
    // held once emission stops, so the dying particles are measured against it.
    if (emitting) g.peak = std::max(P, g.peak * 0.999f);
    // With no peak yet, an emitter that is running counts as fully lit, even before its first
    // particle.
    float v = g.peak > 0.5f ? std::min(P / g.peak, 1.0f) : (emitting ? 1.0f : 0.0f);
    // Half the peak is already full brightness: 10 of 20 particles give 1, and 5 give 0.5.
    v = std::clamp(2 * v, 0.0f, 1.0f);
    // Once emission stops the level may only fall, and with no particles left it heads for 0.
    if (!emitting) {
        v = std::min(v, g.level);
        if (n < 1) v = 0;
    }
    // On first sight the level starts at its target, so an emitter already burning does not fade
    // in.
    if (!g.initialised) {
        g.initialised = true;
        g.level = v;
    }
    // Rises by a fifth of the gap and falls by three tenths: from 1 towards 0 it goes 0.7, 0.49,
    // 0.34.
    g.level += (v - g.level) * (g.level < v ? 0.2f : 0.3f);
    if (g.level < 0.005f) g.level = 0;
    return g.level;
}

namespace testing {
void resetEmitterLights() {
    // Forgets the emitter and resource maps as well, so emitters that already exist give no light
    // until the hooks record them again. The switches must be read after this.
    state() = WorldLightState{};
    readSwitches();
}
} // namespace testing

} // namespace recomp
